/*
 * Stands up a whole print path in one process and drives a job through it: registry values, a
 * simulated printer, a spooler engine and the monitor, whose function table is called directly.
 * StartJob builds these in dependency order and leaves a document started on the port. The write
 * and next-job helpers then feed that port, and the readers look at what arrived in the simulator,
 * the logs and the spooler. The helpers share handle_, port_ and job_, so StartJob must have
 * succeeded before they are used. TearDown takes everything apart again, also after a setup that
 * stopped halfway.
 */
#include "tests/gr_job_fixture.h"

#include <cstring>

#include "engine/gr_kind.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/folders.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/xcv/xcv_record.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/testing/spooling_job.h"
#include "platform/testing/helpers.h"

namespace ktr::grtest {

// A failed ASSERT leaves only this function, not the test that called it, so callers test
// HasFatalFailure() before going on. Members are filled as each part comes up, which lets TearDown
// release just what exists.
void GrJobFixture::StartJob(const GrJobOptions& o) {
  checkAreasReleased_ = o.checkAreasReleased;
  ktr::sim::PrinterSimulator::Options options;
  options.folder = ktr::SystemRoot() / "sim";
  options.script = ktr::sim::ParseScript(o.script);
  sim_ = std::make_unique<ktr::sim::PrinterSimulator>(std::move(options));
  sim_->Start();

  InstallProduct();
  // The operator's messages are answered by a stand-in sender: continue
  // three times, then delete.
  if (o.replyPeer) ktr::convtest::InstallReplyPeer(o.replies);
  SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
  // GR01 is the spooler's (its own copy of the monitor); GR02 is the port
  // of the monitor in this process, aimed at the simulator.
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.10");
  SetValue(PortKey(u"GR02"), u"IP Address", u"127.0.0.1");
  // The simulator is already running here, so its port number can be written before the monitor
  // starts.
  SetValue(PortKey(u"GR02"), u"Port Number", U16(std::to_string(sim_->Port())));
  if (o.trace) SetValue(PortKey(u"GR02"), u"TrcOn", 3);
  // The receive time-out of the printer exchanges, as an installation
  // writes it (without the value a port waits 0 seconds for a reply).
  SetValue(PortKey(u"GR02"), u"ResetTime", o.resetTime);
  // Written after the address, port number, trace and ResetTime values, so an entry of the same
  // name replaces those. PrtRelsDelayTime and FormCode follow and win over an entry here when
  // their own options are set.
  for (const auto& [name, value] : o.portNumbers) SetValue(PortKey(u"GR02"), name.c_str(), value);
  for (const auto& [name, value] : o.portTexts) SetValue(PortKey(u"GR02"), name.c_str(), value);
  if (!o.relsDelay.empty()) SetValue(PortKey(u"GR02"), u"PrtRelsDelayTime", o.relsDelay);
  if (o.formCode != 0) SetValue(PortKey(u"GR02"), u"FormCode", o.formCode);
  DWORD error = 0;
  spooler_ = ktr::spooler::Engine::Start({}, error);
  ASSERT_TRUE(spooler_) << error;

  // The spooler's printer and a job still being spooled, so that the
  // spooler's own worker leaves it alone.
  const auto made =
      ktr::spooler::testing::AddPrinterWithSpoolingJob(kPrinter, u"GR01", u"KTR GR", o.attributes, o.document);
  printer_ = made.printer;
  ASSERT_NE(printer_, nullptr) << GetLastError();
  job_ = made.job;
  ASSERT_NE(job_, 0u);
  std::u16string type = u"RAW";

  ASSERT_TRUE(monitor_.Start());
  const MONITOR2& t = *monitor_.table();
  std::u16string name = u"GR02";
  if (o.portFromBareRecord) {
    name = u"GR30";
    std::vector<BYTE> record(ktr::xcv::kConfigRecordSize, 0);
    auto& r = *reinterpret_cast<ktr::xcv::PortConfigRecord*>(record.data());
    namespace Ofs = ktr::xcv::Ofs;
    namespace Width = ktr::xcv::Width;
    r.SetText(Ofs::PortName, Width::PortName, name);
    r.SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.1");
    r.SetWord(Ofs::PortNumber, sim_->Port());
    // The working folder the monitor already uses (a record's folder is
    // always given).
    const ktr::mon::PortInfo* gr02 = monitor_.Port(u"GR02");
    ASSERT_NE(gr02, nullptr);
    r.SetText(Ofs::SpoolDir, Width::SpoolDir, ktr::mon::TextOf(gr02->Common().SpoolDir, 256));
    HANDLE xcv = nullptr;
    ASSERT_TRUE(t.pfnXcvOpenPort(monitor_.mon(), u"", SERVER_ACCESS_ADMINISTER, &xcv));
    std::vector<BYTE> out(520, 0);
    DWORD needed = 0;
    const DWORD added = t.pfnXcvDataPort(xcv, u"AddPort", record.data(), static_cast<DWORD>(record.size()),
                                         out.data(), static_cast<DWORD>(out.size()), &needed);
    t.pfnXcvClosePort(xcv);
    ASSERT_EQ(added, 0u);
  }
  // For a bare-record job this opens GR30, so checkPort, which expects GR02, cannot be combined
  // with portFromBareRecord.
  ASSERT_TRUE(t.pfnOpenPort(monitor_.mon(), name.data(), &handle_));
  port_ = static_cast<ktr::mon::PortInfo*>(handle_);
  if (o.checkPort) {
    ASSERT_EQ(port_, monitor_.Port(u"GR02"));
  }
  if (o.monitorFolder) {
    ASSERT_TRUE(ktr::mon::CreateFolder(ktr::mon::MonitorFolder(port_)));
  }
  std::u16string target = o.startPrinter;
  std::u16string portDocName = o.portDocument.empty() ? o.document : o.portDocument;
  DOC_INFO_1W portDoc{portDocName.data(), nullptr, type.data()};
  // The job id belongs to a printer on GR01, while the document is started on the port opened
  // here; the id is what ties the port's job to the spooler's.
  ASSERT_TRUE(t.pfnStartDocPort(handle_, target.data(), job_, 1, reinterpret_cast<LPBYTE>(&portDoc)));
}

// The sizes are used cyclically and the last piece is cut to what remains: 2500 bytes with {20,
// 1000} go out as 20, 1000, 20, 1000, 20, 440. The list needs at least one entry that is not 0, or
// the loop could not advance. Empty data make no call.
void GrJobFixture::Write(const std::string& data, const std::vector<std::size_t>& sizes) {
  const MONITOR2& t = *monitor_.table();
  std::size_t at = 0, i = 0;
  while (at < data.size()) {
    const std::size_t n = std::min(sizes[i++ % sizes.size()], data.size() - at);
    std::string piece = data.substr(at, n);
    DWORD written = 0;
    ASSERT_TRUE(t.pfnWritePort(handle_, reinterpret_cast<LPBYTE>(piece.data()), static_cast<DWORD>(n), &written));
    ASSERT_EQ(written, n);
    at += n;
  }
}

// These three setters write the port's state directly, so they need the port_ that StartJob sets.
// Pending is a set of flags, hence the OR that keeps the others.
void GrJobFixture::MarkJobHeldByTheHoldCheck() { port_->State.Pending |= ktr::mon::Pending::HoldJob; }
void GrJobFixture::MarkSendBufferFlushed() { ktr::gr::Part(port_).SendFlush = 1; }
void GrJobFixture::MarkConnectionBrokenWhileTheFileIsOpen() {
  port_->State.Pending |= ktr::mon::Pending::ConnectionBroken;
}

DWORD GrJobFixture::SpoolStatus(DWORD job) {
  if (job == 0) job = job_;
  DWORD needed = 0;
  // The first call has no buffer and only asks for the size; a size too small for the structure is
  // taken as no such job.
  GetJobW(printer_, job, 1, nullptr, 0, &needed);
  if (needed < sizeof(JOB_INFO_1W)) return ~DWORD{0};
  std::vector<BYTE> buf(needed);
  if (!GetJobW(printer_, job, 1, buf.data(), needed, &needed)) return ~DWORD{0};
  JOB_INFO_1W info;
  std::memcpy(&info, buf.data(), sizeof info);
  return info.Status;
}

// The same document record goes to the spooler and to the port, under the id the spooler has just
// given. The port's previous document must have ended, since handle_ is reused. job_ keeps the
// first job's id.
void GrJobFixture::StartNextJob(std::u16string document, HANDLE* spooling, DWORD* job) {
  std::u16string type = u"RAW", target = kPrinter;
  DOC_INFO_1W di{document.data(), nullptr, type.data()};
  *spooling = nullptr;
  ASSERT_TRUE(OpenPrinterW(target.data(), spooling, nullptr)) << GetLastError();
  *job = StartDocPrinterW(*spooling, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(*job, 0u) << GetLastError();
  ASSERT_TRUE(monitor_.table()->pfnStartDocPort(handle_, target.data(), *job, 1, reinterpret_cast<LPBYTE>(&di)));
}

void GrJobFixture::FirstThenNextJob(const std::string& first, std::u16string document, const std::string& next,
                                    HANDLE* spooling, DWORD* job) {
  Write(first, {first.size()});
  ASSERT_FALSE(HasFatalFailure());
  // ended_ stays false on purpose: the port soon has a second document open, which the test or
  // TearDown must still end.
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  StartNextJob(std::move(document), spooling, job);
  ASSERT_FALSE(HasFatalFailure());
  Write(next, {next.size()});
}

// Files count from 1, by their OPEN requests. For OPEN, WRT, WRT, X and file 1, the first loop
// stops behind OPEN, the next two pass the writes, and X is returned.
std::string GrJobFixture::RequestAfterWrites(std::size_t file) {
  std::vector<std::string> names;
  for (const auto& r : sim_->Log()) names.push_back(r.Name());
  std::size_t i = 0, seen = 0;
  while (i < names.size() && seen < file)
    if (names[i++] == "OPEN") ++seen;
  if (seen < file) return {};
  while (i < names.size() && names[i] != "WRT") ++i;
  while (i < names.size() && names[i] == "WRT") ++i;
  return i < names.size() ? names[i] : std::string();
}

std::string GrJobFixture::MonitorAcctLog() {
  return ktr::testing::ReadFile(
      ktr::MapWindowsPath(ktr::mon::AcctLogPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON"), 0)));
}

std::string GrJobFixture::PortTrace() {
  return ktr::testing::ReadFile(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\GR02\\KTRTRC.LOG")));
}

std::string GrJobFixture::PrinterData() {
  const auto jobs = sim_->Jobs();
  return jobs.empty() ? std::string() : ktr::testing::ReadFile(jobs.back().dataFile);
}

void GrJobFixture::TearDown() {
  if (port_) {
    const MONITOR2& t = *monitor_.table();
    if (!ended_) {
      // A test that stopped early may leave the connection open, so it is closed before the
      // document is ended.
      ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CLOSE);
      EXPECT_TRUE(t.pfnEndDocPort(handle_));
    }
    EXPECT_TRUE(t.pfnClosePort(handle_));
    if (checkAreasReleased_) {
      EXPECT_EQ(port_->JobWorkArea, nullptr);
      EXPECT_EQ(port_->PageArea, nullptr);
      EXPECT_EQ(port_->CountArea, nullptr);
    }
  }
  // The monitor stops before the spooler engine goes, the printer handle is closed while that
  // engine still exists, and the simulator goes last.
  monitor_.Stop();
  if (printer_) ClosePrinter(printer_);
  spooler_.reset();
  if (sim_) sim_->Stop();
}

}  // namespace ktr::grtest
