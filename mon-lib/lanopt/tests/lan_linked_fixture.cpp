/*
 * Drives one job through the monitor's own function table in the test process, while a spooler
 * engine beside it holds the matching printer and job. StartJob sets up the clock, simulator,
 * registry and spooler before it starts the monitor, opens LAN01 and starts the document there
 * under the spooler's job number. A test then calls Write and End, and looks at the spooler's job
 * status and the simulator's log. TearDown also copes with a job that was never ended or a start
 * that failed partway.
 */
#include "mon-lib/lanopt/tests/lan_linked_fixture.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/lanopt/lan_kind.h"
#include "mon-lib/profile.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/process/process.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/testing/spooling_job.h"
#include "platform/testing/helpers.h"

namespace ktr::lantest {

using namespace ktr::grtest;

namespace {
// Called while the constructor initialises monitor_, so the profile is already set when the engine
// is first fetched for it.
ktr::lanopt::LanKindEngine& EngineForTheTest() {
  // The profile of mwlanmon, set before the library starts.
  ktr::mon::SetMonitorProfile(ktr::mon::MonitorProfile::LanLocal);
  return ktr::lanopt::TheLanKindEngine();
}
}  // namespace

LanLinkedJob::LanLinkedJob() : monitor_(EngineForTheTest(), TRUE, u"", kLanMonitorKey) {}
// The profile is shared by the whole process, so it is put back to Network for whatever test runs
// next.
LanLinkedJob::~LanLinkedJob() { ktr::mon::SetMonitorProfile(ktr::mon::MonitorProfile::Network); }

void LanLinkedJob::StartJob(const LanJobOptions& o) {
  // The clock is replaced before the simulator, spooler and monitor start. scope_ refers to
  // *clock_, so clock_ has to outlive it.
  if (o.testClock) {
    clock_ = std::make_unique<ktr::ManualClock>(1000, 0);
    scope_ = std::make_unique<ktr::ScopedTestClock>(*clock_);
    // Each wait of the monitor gives the senders and the simulator a little
    // real time; the waits for a sender to post give more.
    clock_->SetSleepHook(
        [](DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms == 300 ? 20 : 1)); });
  }
  ktr::sim::PrinterSimulator::Options options;
  options.folder = ktr::SystemRoot() / "sim";
  options.mode = ktr::sim::PrinterSimulator::Mode::Lan;
  options.script = ktr::sim::ParseScript("pages form-feed\n" + o.script);
  sim_ = std::make_unique<ktr::sim::PrinterSimulator>(std::move(options));
  sim_->Start();

  InstallProduct();
  if (o.realSender) {
    const std::string args[] = {"--dir", "C:\\KTR"};
    // Setup has to end within 60 seconds and with exit code 0; otherwise the ASSERTs leave
    // StartJob before any port is configured.
    ktr::Process setup = ktr::Process::Start(ktr::testing::BinDir() / "ktrsetup", args);
    ASSERT_TRUE(setup.Valid());
    ASSERT_EQ(setup.Wait(60000), WAIT_OBJECT_0);
    ASSERT_EQ(setup.ExitCode(), 0u);
    // The port's messages go to the message service.
    SetValue(LanPortKey(u"LAN01"), u"Msgkind", 0x0B);
    SetValue(LanPortKey(u"LAN01"), u"PrivateFunc", 0x20000);
    SetValue(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4", u"x", u"1");
  } else {
    ktr::convtest::InstallReplyPeer(o.replies);
  }
  SetValue(kLanMonitorKey, u"Driver", u"mwlanmon.dll");
  // LAN00 is the spooler's (its own copy of the monitor, aimed at nobody);
  // LAN01 is the port of the monitor in this process, aimed at the simulator.
  SetValue(LanPortKey(u"LAN00"), u"IP Address", u"127.0.0.10");
  SetValue(LanPortKey(u"LAN01"), u"IP Address", u"127.0.0.1");
  SetValue(LanPortKey(u"LAN01"), u"Port Number", U16(std::to_string(sim_->Port())));
  SetValue(LanPortKey(u"LAN01"), u"ResetTime", o.resetTime);
  SetValue(LanPortKey(u"LAN01"), u"MsgPrtEnd", 0);
  // The test's own values follow the fixed ones, and all are in place before the spooler and the
  // monitor start.
  for (const auto& [name, value] : o.portNumbers) SetValue(LanPortKey(u"LAN01"), name.c_str(), value);
  for (const auto& [name, value] : o.portTexts) SetValue(LanPortKey(u"LAN01"), name.c_str(), value);
  DWORD error = 0;
  spooler_ = ktr::spooler::Engine::Start({}, error);
  ASSERT_TRUE(spooler_) << error;

  // The printer sits on LAN00 while the job is written to LAN01 below, so the data reaches the
  // simulator only through this process's monitor.
  const auto made =
      ktr::spooler::testing::AddPrinterWithSpoolingJob(kPrinter, u"LAN00", u"KTR LAN", o.attributes, u"lan.prn");
  printer_ = made.printer;
  ASSERT_NE(printer_, nullptr) << GetLastError();
  job_ = made.job;
  ASSERT_NE(job_, 0u);
  std::u16string doc = u"lan.prn", type = u"RAW";

  ASSERT_TRUE(monitor_.Start());
  const MONITOR2& t = *monitor_.table();
  std::u16string portName = u"LAN01";
  ASSERT_TRUE(t.pfnOpenPort(monitor_.mon(), portName.data(), &handle_));
  // The handle is the port's PortInfo itself, which lets tests look at its state and TearDown
  // close its connection directly.
  port_ = static_cast<ktr::mon::PortInfo*>(handle_);
  std::u16string target = kPrinter;
  DOC_INFO_1W portDoc{doc.data(), nullptr, type.data()};
  // The printer name and job number tie this document to the spooler's job, the one SpoolStatus
  // asks about.
  ASSERT_TRUE(t.pfnStartDocPort(handle_, target.data(), job_, 1, reinterpret_cast<LPBYTE>(&portDoc)));
}

// With the default piece, 150000 bytes go as 65536, 65536 and 18928. `piece` must not be 0, or the
// loop would not advance. Empty data makes no call.
void LanLinkedJob::Write(const Bytes& data, std::size_t piece) {
  const MONITOR2& t = *monitor_.table();
  for (std::size_t at = 0; at < data.size(); at += piece) {
    Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + piece)));
    DWORD written = 0;
    ASSERT_TRUE(t.pfnWritePort(handle_, part.data(), static_cast<DWORD>(part.size()), &written));
    ASSERT_EQ(written, part.size());
  }
}

void LanLinkedJob::End() {
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  // Set only after EndDocPort has succeeded; after a failure TearDown still treats the job as
  // open.
  ended_ = true;
}

void LanLinkedJob::TearDown() {
  if (handle_) {
    const MONITOR2& t = *monitor_.table();
    if (!ended_) {
      // An unfinished job has its connection closed first, then EndDocPort is called without
      // checking its result.
      ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CLOSE);
      t.pfnEndDocPort(handle_);
    }
    t.pfnClosePort(handle_);
  }
  // The monitor stops while the spooler and its job still exist, and the simulator outlasts both.
  // The test clock is given up last, when nothing that waits on it is left running.
  monitor_.Stop();
  if (printer_) ClosePrinter(printer_);
  spooler_.reset();
  if (sim_) sim_->Stop();
  scope_.reset();
}

DWORD LanLinkedJob::SpoolStatus() {
  DWORD needed = 0;
  // The first call, without a buffer, only asks for the size. A size below the structure means
  // there is no job, and the second call can still fail if the job goes in between.
  GetJobW(printer_, job_, 1, nullptr, 0, &needed);
  if (needed < sizeof(JOB_INFO_1W)) return ~DWORD{0};
  std::vector<BYTE> buf(needed);
  if (!GetJobW(printer_, job_, 1, buf.data(), needed, &needed)) return ~DWORD{0};
  JOB_INFO_1W info;
  std::memcpy(&info, buf.data(), sizeof info);
  return info.Status;
}

std::vector<std::string> LanLinkedJob::Commands() const {
  std::vector<std::string> names;
  for (const auto& r : sim_->Log()) names.push_back(r.Name());
  return names;
}

// Each name is followed by a comma, the last one too: "ASGN,OPEN,".
std::string LanLinkedJob::CommandsText() const {
  std::string s;
  for (const std::string& n : Commands()) s += n + ",";
  return s;
}

}  // namespace ktr::lantest
