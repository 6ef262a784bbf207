// A J job printed end to end in this process: the spooler's job on a port of
// the monitor aimed at the printer simulator playing a J printer, through
// StartDocPort, WritePort and EndDocPort. The printer gets exactly the blocks
// the parser makes of the job, one "WRT " each, and the job ends in the
// spooler by its outcome; the operator's answers come from a stand-in
// sender.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/j_job.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "sim/printer_sim.h"
#include "tests/host_stream.h"
#include "tests/j_monitor.h"
#include "tests/monitor_host.h"

using namespace ktr::grtest;
using namespace ktr::jtest;
using namespace ktr::j::test;
using ktr::mon::PortInfo;

namespace {

constexpr char16_t kPrinter[] = u"J Printer";
constexpr DWORD kGone = ~DWORD{0};

struct JobOptions {
  DWORD attributes = 0;                 // the spooler printer's attributes
  std::u16string document = u"ledger.dat";
  const char* replies = nullptr;        // the stand-in sender's answers (none: no sender)
  std::vector<std::pair<std::u16string, DWORD>> portNumbers{};
};

class JJobFlow : public ::testing::Test {
 protected:
  void Start(const JobOptions& o = {}) {
    ktr::sim::PrinterSimulator::Options options;
    options.folder = ktr::SystemRoot() / "sim";
    options.mode = ktr::sim::PrinterSimulator::Mode::J;
    sim = std::make_unique<ktr::sim::PrinterSimulator>(std::move(options));
    sim->Start();
    InstallProduct();
    if (o.replies) ktr::convtest::InstallReplyPeer(o.replies);
    SetValue(kJMonitorKey, u"Driver", u"ktrmon.dll");
    SetValue(JPortKey(u"J01"), u"IP Address", u"127.0.0.10");
    SetValue(JPortKey(u"J02"), u"IP Address", u"127.0.0.1");
    SetValue(JPortKey(u"J02"), u"Port Number", U16(std::to_string(sim->Port())));
    SetValue(JPortKey(u"J02"), u"ResetTime", u"300");
    SetValue(JPortKey(u"J02"), u"TrcOn", 3);
    for (const auto& [name, value] : o.portNumbers) SetValue(JPortKey(u"J02"), name.c_str(), value);
    DWORD error = 0;
    spooler = ktr::spooler::Engine::Start({}, error);
    ASSERT_TRUE(spooler) << error;
    PRINTER_INFO_2W info{};
    std::u16string printerName = kPrinter, spoolerPort = u"J01", driver = u"KTR J", type = u"RAW";
    info.pPrinterName = printerName.data();
    info.pPortName = spoolerPort.data();
    info.pDriverName = driver.data();
    info.pDatatype = type.data();
    info.Attributes = o.attributes;
    printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(printer, nullptr) << GetLastError();
    std::u16string doc = o.document;
    DOC_INFO_1W di{doc.data(), nullptr, type.data()};
    job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(monitor.Start());
    std::u16string name = u"J02";
    ASSERT_TRUE(monitor.table()->pfnOpenPort(monitor.mon(), name.data(), &handle));
    port = static_cast<PortInfo*>(handle);
    std::u16string portDoc = o.document;
    DOC_INFO_1W pd{portDoc.data(), nullptr, type.data()};
    std::u16string target = kPrinter;
    ASSERT_TRUE(monitor.table()->pfnStartDocPort(handle, target.data(), job, 1, reinterpret_cast<LPBYTE>(&pd)));
  }
  void TearDown() override {
    if (handle) {
      if (!ended) EXPECT_TRUE(monitor.table()->pfnEndDocPort(handle));
      EXPECT_TRUE(monitor.table()->pfnClosePort(handle));
    }
    monitor.Stop();
    if (printer) ClosePrinter(printer);
    spooler.reset();
    if (sim) sim->Stop();
  }
  void Write(const Bytes& data, std::size_t piece) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const std::size_t n = std::min(piece, data.size() - at);
      Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
      DWORD written = 0;
      ASSERT_TRUE(monitor.table()->pfnWritePort(handle, part.data(), static_cast<DWORD>(n), &written));
      ASSERT_EQ(written, n);
    }
  }
  void End() {
    ended = true;
    EXPECT_TRUE(monitor.table()->pfnEndDocPort(handle));
  }
  DWORD SpoolStatus() {
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    if (!GetJobW(printer, job, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return kGone;
    JOB_INFO_1W info;
    std::memcpy(&info, buf.data(), sizeof info);
    return info.Status;
  }
  // Sent to the printer, then cancelled: the job, still being spooled here,
  // is gone or on its way out, never paused.
  bool EndedAsPrinted() {
    const DWORD status = SpoolStatus();
    return status == kGone || ((status & JOB_STATUS_DELETING) && !(status & JOB_STATUS_PAUSED));
  }
  std::vector<std::string> Requests() {
    std::vector<std::string> names;
    for (const auto& r : sim->Log()) names.push_back(r.Name());
    return names;
  }
  std::size_t Count(const std::string& name) {
    const auto names = Requests();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  std::string Printed() {
    const auto jobs = sim->Jobs();
    return jobs.empty() ? std::string() : ktr::testing::ReadFile(jobs.back().dataFile);
  }
  static std::string Joined(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += n + " ";
    return s;
  }

  ktr::net::WinsockSession winsock;
  std::unique_ptr<ktr::sim::PrinterSimulator> sim;
  std::unique_ptr<ktr::spooler::Engine> spooler;
  StaticJMonitor monitor;
  HANDLE printer = nullptr;
  HANDLE handle = nullptr;
  PortInfo* port = nullptr;
  DWORD job = 0;
  bool ended = false;
};

// A job of several pages, some records cut over blocks, larger than one
// WritePort slice.
Bytes PagedJob(int pages) {
  Stream s;
  s.Lead();
  for (int p = 0; p < pages; ++p) {
    s.Code1(Filler(900 + 37 * static_cast<std::size_t>(p)), kOnly, 0x02);
    s.Code1(Filler(2500), kFirst);
    s.Code1(Filler(1200), kLast);
  }
  s.End();
  return s.bytes();
}

// What the parser makes of the stream: the blocks the printer is to get.
std::vector<ktr::j::ParsedBlock> SentBlocks(const Bytes& data) {
  ktr::j::JParseState s;
  auto buffers = std::make_unique<ktr::j::JParseBuffers>();
  ktr::j::ResetParseState(s, *buffers);
  s.RestartPage = 1;  // a job's first page
  std::vector<ktr::j::ParsedBlock> blocks, sent;
  EXPECT_TRUE(ktr::j::ParseToBlocks(s, data, ktr::j::kSliceSize, blocks));
  for (auto& b : blocks)
    if (b.SendFlag == 1) sent.push_back(std::move(b));
  return sent;
}

class JJobPieces : public JJobFlow, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(JJobPieces, ThePrinterGetsTheParsersBlocksAndThePrintedJobLeavesTheQueue) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = PagedJob(5);
  Write(data, GetParam());
  ASSERT_FALSE(HasFatalFailure());
  End();
  const auto blocks = SentBlocks(data);
  ASSERT_FALSE(blocks.empty());
  std::string expected;
  for (const auto& b : blocks) expected.append(b.Bytes.begin(), b.Bytes.end());
  EXPECT_EQ(Count("WRT"), blocks.size()) << Joined(Requests());
  EXPECT_EQ(Printed(), expected);
  // The session: ASGN first; the end of the job, CLOS and RELS last.
  const auto names = Requests();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "ASGN") << Joined(names);
  EXPECT_EQ(names[names.size() - 3], "ICTL TERM") << Joined(names);
  EXPECT_EQ(names[names.size() - 2], "CLOS") << Joined(names);
  EXPECT_EQ(names.back(), "RELS") << Joined(names);
  // Sent to the printer, then removed: the printer keeps no printed jobs.
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
  EXPECT_EQ(port->State.SessionFlags, 0u);
}

// One call of the whole job (sliced by the worker), and calls that cut
// records and slices anywhere.
INSTANTIATE_TEST_SUITE_P(Calls, JJobPieces, ::testing::Values(std::size_t{40000}, std::size_t{777}));

TEST_F(JJobFlow, APrinterThatKeepsPrintedJobsHasTheJobOnlyMarkedSent) {
  Start({.attributes = PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS});
  ASSERT_FALSE(HasFatalFailure());
  Write(PagedJob(1), 4096);
  End();
  // Marked sent to the printer (the spooler prints it once it is spooled), never cancelled.
  const DWORD status = SpoolStatus();
  ASSERT_NE(status, kGone);
  EXPECT_EQ(status & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_DELETED), 0u) << std::hex << status;
}

TEST_F(JJobFlow, AJobWithoutDataWritesItsStartEndWarningAndEndsNormally) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t before = EventsWithCode(1002).size();
  End();
  const auto events = EventsWithCode(1002);
  ASSERT_EQ(events.size(), before + 1);
  const auto& raw = events.back().data;
  ASSERT_EQ(raw.size(), 20u);
  EXPECT_EQ(raw[0], 0x4E);
  EXPECT_EQ(raw[3], 0x21);
  EXPECT_EQ(raw[4], 0x04);
  EXPECT_EQ(raw[6], 1);
  EXPECT_EQ(std::string(raw.begin() + 8, raw.begin() + 16), "StartEnd");
  EXPECT_EQ(Count("WRT"), 0u);
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
}

TEST_F(JJobFlow, AnIgnoredJobOnADirectPrinterSendsNothingAndIsRemoved) {
  std::u16string marked = u"X";
  marked += {char16_t{1}, char16_t{9}, char16_t{9}, char16_t{6}};
  Start({.attributes = PRINTER_ATTRIBUTE_DIRECT, .document = marked});
  ASSERT_FALSE(HasFatalFailure());
  Write(PagedJob(2), 4096);
  End();
  EXPECT_EQ(Count("WRT"), 0u) << Joined(Requests());
  EXPECT_EQ(Count("ASGN"), 0u);
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
}

TEST_F(JJobFlow, AStreamThatCannotBeParsedIsReportedWith1002And4010AndHeld) {
  Start({.replies = "10000"});
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t before = EventsWithCode(1002).size();
  // A good page, then a record prefix with an unknown flag byte.
  Bytes data = Stream().Lead().Code1(Filler(5000), kOnly, 0x02).bytes();
  const Bytes bad = B({0x77, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6});
  data.insert(data.end(), bad.begin(), bad.end());
  Write(data, 8192);
  EXPECT_NE(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);
  // Further data of the failed job go nowhere.
  const std::size_t writes = Count("WRT");
  Write(PagedJob(1), 4096);
  EXPECT_EQ(Count("WRT"), writes);
  const auto events = EventsWithCode(1002);
  ASSERT_EQ(events.size(), before + 1);
  const auto& raw = events.back().data;
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ(raw[4], 0x0E);
  EXPECT_EQ(raw[5], 1);
  const auto asked = ktr::mon::MessagesAsked(port);
  End();
  const auto after = ktr::mon::MessagesAsked(port);
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after.back() == 4010 || after.back() == 4021) << after.back();
  (void)asked;
  const DWORD status = SpoolStatus();
  ASSERT_NE(status, kGone);
  EXPECT_NE(status & JOB_STATUS_PAUSED, 0u);
}

TEST_F(JJobFlow, AJobDeletedInTheSpoolerBeforeItsEndIsCancelledNotPrinted) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  Write(PagedJob(2), 4096);
  const std::size_t before = EventsWithCode(2000).size();
  ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_CANCEL));
  End();
  EXPECT_EQ(EventsWithCode(2000).size(), before);
  const DWORD status = SpoolStatus();
  EXPECT_TRUE(status == kGone || (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED))) << std::hex << status;
  EXPECT_EQ(status & JOB_STATUS_PAUSED, 0u);
}

}  // namespace

namespace {

// A job whose form record names the paper "A4": the printer holds another.
Bytes PaperJob() {
  const Bytes a4 = B({0xC1, 0xF4, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40});
  return Stream().Lead().Form(PaperNameItem(a4)).Code1(Filler(3000), kOnly, 0x02).Code1(Filler(2000), kOnly, 0x02)
      .End().bytes();
}

struct PaperCase {
  const char* name;
  const char* reply;
  bool printed;       // every block reaches the printer and the job ends as printed
  DWORD spoolStatus;  // else: the status bit the job ends with
};

class JPaperChange : public JJobFlow, public ::testing::WithParamInterface<PaperCase> {};

TEST_P(JPaperChange, TheOperatorIsAskedForThePaperAndTheAnswerDecides) {
  const PaperCase& c = GetParam();
  Start({.replies = c.reply});
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = PaperJob();
  Write(data, 4096);
  const auto asked = ktr::mon::MessagesAsked(port);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 1110u);
  // The message names the paper the data ask for.
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(port->MsgRec->Text(ktr::mon::SndMsg::PaperName), 8)).substr(0, 2), u"A4");
  End();
  const auto blocks = SentBlocks(data);
  if (c.printed) {
    std::string expected;
    for (const auto& b : blocks) expected.append(b.Bytes.begin(), b.Bytes.end());
    EXPECT_EQ(Printed(), expected) << Joined(Requests());
    EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus() << " " << ktr::testing::ReadFile(
        ktr::MapWindowsPath(u"C:\\KTR\\COMP\\KTRMON\\J02\\KTRTRC.LOG")).substr(0, 20000);
  } else {
    // The form block went; the page blocks did not.
    EXPECT_LT(Count("WRT"), blocks.size()) << Joined(Requests());
    const DWORD status = SpoolStatus();
    EXPECT_TRUE(status == kGone || (status & c.spoolStatus)) << std::hex << status;
    EXPECT_EQ(status == kGone ? 0u : status & JOB_STATUS_PRINTED, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, JPaperChange,
                         ::testing::Values(PaperCase{"Continue", "10000", true, 0},
                                           PaperCase{"Hold", "10003", false, JOB_STATUS_PAUSED},
                                           PaperCase{"Delete", "10001", false, JOB_STATUS_DELETING}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
