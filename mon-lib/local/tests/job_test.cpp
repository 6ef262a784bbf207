// Jobs on a local port from StartDocPort to EndDocPort: the monitor library
// linked with the local kind engine, the spooler engine, the device library
// stand-in playing the printer on LPT1 and a stand-in sender answering the
// operator's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/converse/tests/sender_pace.h"
#include "platform/base/time.h"
#include "mon-lib/entry.h"
#include "mon-lib/folders.h"
#include "Mon/ktrsndmg/nt/tests/service_peer.h"
#include "platform/process/process.h"
#include "mon-lib/local/local_internal.h"
#include "mon-lib/local/local_kind.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/profile.h"
#include "mon-lib/protocol/np_records.h"
#include "outside/common/standin.h"
#include "outside/install.h"
#include "outside/lptdev/lptdev.h"
#include "outside/tests/standin_log.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/eventlog/eventlog.h"
#include "platform/net/net.h"
#include "platform/base/module.h"
#include "platform/registry/registry.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/testing/spooling_job.h"
#include "platform/spooler/winspool.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"
#include "tests/monitor_host.h"

namespace {

using namespace ktr::local;
using ktr::grtest::LinkedMonitor;

constexpr char16_t kLocalMonitorKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR/MW Local Port";
constexpr char16_t kPrinter[] = u"Local Printer";

std::u16string PortKey(std::u16string_view port) {
  return std::u16string(kLocalMonitorKey) + u"\\Port\\" + std::u16string(port);
}

// ---- the job data: a record stream --------------------------------------------

std::string Record(std::uint8_t type, const std::string& body) {
  std::string r;
  r.push_back('\0');
  r.push_back(static_cast<char>(type));
  const std::size_t n = body.size() + 2;
  r.push_back(static_cast<char>(n >> 8));
  r.push_back(static_cast<char>(n & 0xFF));
  return r + body;
}

// A control record: PCODE kind 2, the PCODE text, the client address text.
std::string Control(const std::string& pcode, const std::string& client = "") {
  std::string body(96, '\0');
  body[0] = 2;
  std::memcpy(body.data() + 1, pcode.data(), std::min<std::size_t>(pcode.size(), 64));
  std::memcpy(body.data() + 65, client.data(), std::min<std::size_t>(client.size(), 15));
  return Record(0xFF, body);
}

std::string Text(char c, std::size_t n) {
  std::string s(n, c);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(c + i % 7);
  return s;
}

// The job: a control record, a set-up record, then `pages` pages each of a
// page start and two data records. `printed` gets what the printer must
// print of it: every data byte once, in order.
// With `switchAt`, the pages from that one on have the PCODE `to`.
std::string RecordJob(int pages, std::string* printed, int switchAt = 0, const std::string& to = "") {
  std::string job = Control("A4");
  const std::string setup = "\x1b@SETUP";
  job += Record(0xFE, setup);
  *printed = setup;
  for (int p = 1; p <= pages; ++p) {
    if (p == switchAt) job += Control(to);
    const std::string start = "\x1b" "P" + std::to_string(p);
    const std::string a = Text(static_cast<char>('A' + p), 700), b = Text(static_cast<char>('a' + p), 1500);
    job += Record(0x02, start) + Record(0x00, a) + Record(0x00, b);
    *printed += start + a + b;
  }
  return job;
}

class LocalJob : public ::testing::Test {
 protected:
  struct Options {
    std::string script;
    const char* replies = "10000";
    std::u16string document = u"report.prn";
    DWORD attributes = 0;
    bool realSender = false;  // the installed sender ktrsndwa, with the message service's stand-in
    // The PCODE the port's PCODE file holds (the printer was last given),
    // as the jobs' control records name it.
    std::string pcode = "A4";
    bool accounting = false;  // the job accounting log (LogOn 1) in C:\KTR\LOG
  };

  void SetUp() override {
    ktr::mon::SetMonitorProfile(ktr::mon::MonitorProfile::LanLocal);
    ktr::grtest::InstallProduct();
    const std::filesystem::path install = ktr::MapWindowsPath(std::string_view("C:\\KTR"));
    std::filesystem::create_directories(install);
    const std::filesystem::path bin = ktr::testing::BinDir();
    std::error_code ec;
    std::filesystem::create_symlink(bin / "outside" / "RB2WMWC.so", install / "RB2WMWC.so", ec);
    ASSERT_FALSE(ec) << ec.message() << " " << bin;
    ktr::grtest::SetValue(kLocalMonitorKey, u"Driver", u"mwlocalm.dll");
    ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"TrcOn", 2);
    ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"MsgPrtEnd", 0);
  }

  // The installed sender ktrsndwa; the port's messages go to the message service.
  void InstallRealSender() {
    const std::string args[] = {"--dir", "C:\\KTR"};
    ktr::Process setup = ktr::Process::Start(ktr::testing::BinDir() / "ktrsetup", args);
    ASSERT_TRUE(setup.Valid());
    ASSERT_EQ(setup.Wait(60000), WAIT_OBJECT_0);
    ASSERT_EQ(setup.ExitCode(), 0u);
    ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"Msgkind", 0x0B);
    ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"PrivateFunc", 0x20000);
    ktr::grtest::SetValue(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4", u"x", u"1");
  }
  void StartJob(const Options& o) {
    if (!o.script.empty()) {
      std::filesystem::create_directories(ktr::outside::Folder());
      std::ofstream(ktr::lptdev::ScriptFile("RB2WMWC"), std::ios::binary) << o.script;
    }
    if (o.realSender) {
      InstallRealSender();
      if (HasFatalFailure()) return;
    } else {
      ktr::convtest::InstallReplyPeer(o.replies);
    }
    DWORD error = 0;
    spooler_ = ktr::spooler::Engine::Start({}, error);
    ASSERT_TRUE(spooler_) << error;
    const auto made = ktr::spooler::testing::AddPrinterWithSpoolingJob(kPrinter, u"MW_LPT1", u"Generic Local",
                                                                       o.attributes, o.document);
    printer_ = made.printer;
    ASSERT_NE(printer_, nullptr) << GetLastError();
    job_ = made.job;
    ASSERT_NE(job_, 0u);
    std::u16string doc = o.document, type = u"RAW";
    ASSERT_TRUE(monitor_.Start());
    if (o.accounting) {
      ktr::mon::CommonSetting& common = Port()->Common();
      common.LogOn = 1;
      ktr::mon::CopyText(common.LogDir, 256, u"C:\\KTR\\LOG");
      std::filesystem::create_directories(ktr::MapWindowsPath(std::string_view("C:\\KTR\\LOG")));
    }
    if (!o.pcode.empty()) {
      const std::filesystem::path file = PcodeFile();
      std::filesystem::create_directories(file.parent_path());
      std::string value(65, '\0');
      value[0] = 2;
      value.replace(1, o.pcode.size(), o.pcode);
      std::ofstream(file, std::ios::binary) << "PORTNUM=1\nPCODE=" << value << "\n";
    }
    const MONITOR2& t = *monitor_.table();
    std::u16string portName = u"MW_LPT1";
    ASSERT_TRUE(t.pfnOpenPort(monitor_.mon(), portName.data(), &handle_));
    std::u16string target = kPrinter;
    DOC_INFO_1W portDoc{doc.data(), nullptr, type.data()};
    ASSERT_TRUE(t.pfnStartDocPort(handle_, target.data(), job_, 1, reinterpret_cast<LPBYTE>(&portDoc)));
  }

  void Write(const std::string& data, std::size_t piece) {
    const MONITOR2& t = *monitor_.table();
    for (std::size_t at = 0; at < data.size(); at += piece) {
      std::string part = data.substr(at, piece);
      DWORD written = 0;
      ASSERT_TRUE(t.pfnWritePort(handle_, reinterpret_cast<LPBYTE>(part.data()), static_cast<DWORD>(part.size()),
                                 &written));
      ASSERT_EQ(written, part.size());
    }
  }
  void End() {
    ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
    ended_ = true;
  }
  void TearDown() override {
    if (handle_) {
      if (!ended_) monitor_.table()->pfnEndDocPort(handle_);
      monitor_.table()->pfnClosePort(handle_);
    }
    monitor_.Stop();
    if (printer_) ClosePrinter(printer_);
    spooler_.reset();
  }

  // The spooler's status of the job; ~0 when it no longer has it.
  DWORD SpoolStatus() {
    DWORD needed = 0;
    GetJobW(printer_, job_, 1, nullptr, 0, &needed);
    if (needed < sizeof(JOB_INFO_1W)) return ~DWORD{0};
    std::vector<BYTE> buf(needed);
    if (!GetJobW(printer_, job_, 1, buf.data(), needed, &needed)) return ~DWORD{0};
    JOB_INFO_1W info;
    std::memcpy(&info, buf.data(), sizeof info);
    return info.Status;
  }
  std::string Printed() { return ktr::testing::ReadFile(ktr::lptdev::PortFile("LPT1:")); }
  static std::string EventsText() {
    std::string out;
    for (const auto& e : ktr::grtest::Events()) {
      out += std::to_string(e.id & 0xFFFF);
      for (const auto& t : e.strings) out += " " + ktr::WideToUtf8(t);
      out += "\n";
    }
    return out;
  }
  std::string DeviceLog() { return ktr::testing::ReadFile(ktr::outside::LogPath("RB2WMWC")); }
  // A text field of the record the (stand-in) sender was last given.
  static std::string SenderText(std::size_t offset, std::size_t chars) {
    const std::string rec = ktr::testing::ReadFile(ktr::SystemRoot() / "convpeer.rec");
    if (rec.size() < offset + 2 * chars) return "?";
    std::u16string text(chars, u'\0');
    std::memcpy(text.data(), rec.data() + offset, 2 * chars);
    return ktr::WideToUtf8(text.substr(0, text.find(u'\0')));
  }
  // The job accounting log in `folder` (Windows path).
  static std::string AcctLog(std::u16string_view folder) {
    return ktr::testing::ReadFile(ktr::MapWindowsPath(std::u16string(folder) + u"\\KTRACCT.LOG"));
  }
  ktr::mon::PortInfo* Port() { return monitor_.Port(u"MW_LPT1"); }
  std::filesystem::path PcodeFile() { return ktr::MapWindowsPath(ktr::mon::PcodeFilePath(Port())); }
  // The PCODE text of the port's PCODE file.
  std::string PcodeOfFile() {
    const std::string text = ktr::testing::ReadFile(PcodeFile());
    const std::size_t at = text.find("PCODE=");
    if (at == std::string::npos || text.size() < at + 6 + 65) return "?";
    const std::string value = text.substr(at + 7, 64);
    return value.substr(0, value.find('\0'));
  }

  LinkedMonitor monitor_{TheLocalKindEngine(), TRUE, u"", kLocalMonitorKey};
  std::unique_ptr<ktr::spooler::Engine> spooler_;
  HANDLE printer_ = nullptr;
  DWORD job_ = 0;
  HANDLE handle_ = nullptr;
  bool ended_ = false;
};

class LocalJobPieces : public LocalJob, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LocalJobPieces, ARecordJobIsPrintedByteForByte) {
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({.accounting = true});
  Write(job, GetParam());
  End();
  EXPECT_EQ(Printed(), printed);
  // The job's accounting: its three pages, its PCODE at the end and at the
  // start, and the bytes of print data it sent.
  const std::string log = AcctLog(u"C:\\KTR\\LOG");
  // (the page group: pages, sheets, images, pages a side, paper width and
  // length, copies, letter, PCODE now and at the start, bytes)
  EXPECT_NE(log.find(",3,0,0,1,0,0,1,F,A4,A4," + std::to_string(printed.size()) + ","), std::string::npos) << log;
  // Ended at the printer and in the spooler: sent to the printer, then cancelled.
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), JOB_STATUS_DELETING) << std::hex << SpoolStatus();
  EXPECT_NE(DeviceLog().find("Term1\t1\t1\nClose\t1\t1\n"), std::string::npos) << DeviceLog();
}
INSTANTIATE_TEST_SUITE_P(Pieces, LocalJobPieces, ::testing::Values(4096, 1000, 37));

TEST_F(LocalJob, PassThroughDataArePrintedAsTheyCome) {
  const std::string data = "\x1b@plain text job\r\n" + Text('0', 9000) + "\x0c";
  StartJob({});
  Write(data, 4096);
  End();
  EXPECT_EQ(Printed(), data) << DeviceLog() << EventsText();
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), JOB_STATUS_DELETING) << std::hex << SpoolStatus();
}

// Pass-through data hold no pages the monitor could find: after a continue
// on a paper out the job is sent again whole from its record file, so the
// page printed before the error comes out twice and nothing is lost.
TEST_F(LocalJob, APassThroughJobIsResentWholeAfterAPagePrinted) {
  std::string pages[3];
  for (int p = 0; p < 3; ++p) pages[p] = "\x1b@page " + std::to_string(p + 1) + Text('0', 5000) + "\x0c";
  const std::string data = pages[0] + pages[1] + pages[2];
  StartJob({.script = "pages form-feed\nat page 2 paper-out for 6\n", .replies = "10000"});
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  ktr::convtest::SenderPace pace(clock, Port());
  Write(data, 4096);
  End();
  SCOPED_TRACE(DeviceLog());
  EXPECT_EQ(ktr::mon::MessagesAsked(Port()), std::vector<DWORD>{1060});
  EXPECT_TRUE(Printed() == pages[0] + data) << Printed().size() << " bytes printed, " << (pages[0] + data).size()
                                            << " expected";
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), JOB_STATUS_DELETING) << std::hex << SpoolStatus();
}

// A printer error raised to the operator while the device is polled: the
// job ends as the answer says, and the port file holds exactly the pages
// the printer printed (after a continue: every page once).
struct Answer {
  const char* name;
  const char* reply;
  const char* script;
  int pagesPrinted;  // of 3; 3 with the whole job
  DWORD statusSet, statusClear;
  bool fromStart;  // the whole job was sent again
};
class LocalJobPaperOut : public LocalJob, public ::testing::WithParamInterface<Answer> {};

TEST_P(LocalJobPaperOut, TheOperatorsAnswerDecidesAndThePagesAgree) {
  const Answer& a = GetParam();
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({a.script, a.reply});
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  ktr::convtest::SenderPace pace(clock, Port());
  Write(job, 1000);
  End();
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(Port());
  SCOPED_TRACE(DeviceLog());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 1060u);  // paper out
  // The pages printed before the paper ran out, then (after a continue)
  // the rest from the record file: the job's set-up records first, as a
  // resend always sends them, then each page not yet printed, once.
  std::string before;
  RecordJob(1, &before);
  const std::string setup = "\x1b@SETUP";
  if (a.fromStart)
    EXPECT_EQ(Printed(), before + printed);
  else
    EXPECT_EQ(Printed(), a.pagesPrinted == 3 ? before + setup + printed.substr(before.size()) : before);
  const DWORD status = SpoolStatus();
  EXPECT_EQ(status & a.statusSet, a.statusSet) << std::hex << status;
  EXPECT_EQ(status & a.statusClear, 0u) << std::hex << status;
}
INSTANTIATE_TEST_SUITE_P(Answers, LocalJobPaperOut,
                         // After a continue the printer's own status ends the wait: the
                         // operator has loaded paper, and the paper-out status is gone
                         // some polls later. A hold or delete answers a printer that
                         // stays out of paper until it is opened anew.
                         // A resend whose restart page lies past the page the
                         // message stood at, counted backwards (page kind 3: 1 - 5 - 1),
                         // starts at the first page, never below it.
                         ::testing::Values(Answer{"Continue", "10000", "at page 2 paper-out for 6\n", 3,
                                                  JOB_STATUS_DELETING, JOB_STATUS_PAUSED, false},
                                           Answer{"Hold", "10003", "at page 2 paper-out until ICTL/INIT\n", 1,
                                                  JOB_STATUS_PAUSED, JOB_STATUS_DELETING, false},
                                           Answer{"Delete", "10001", "at page 2 paper-out until ICTL/INIT\n", 1,
                                                  JOB_STATUS_DELETING, JOB_STATUS_PAUSED, false},
                                           Answer{"ResendCountedBackwards", "10005@5/3", "at page 2 paper-out for 6\n",
                                                  3, JOB_STATUS_DELETING, JOB_STATUS_PAUSED, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer naming another printer: a local port cannot move its job, so
// message 3100 says so for as long as the operator names one; after a
// continue the job goes on on this printer from its record file.
struct SwitchCase {
  const char* name;
  const char* script;
  const char* replies;
  std::vector<DWORD> asked;
  bool whole;  // every page printed (else only the pages before the error)
  DWORD statusSet;
};
class LocalJobOtherPrinter : public LocalJob, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(LocalJobOtherPrinter, AnAnswerNamingAnotherPrinterEndsInMessage3100) {
  const SwitchCase& c = GetParam();
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({c.script, c.replies});
  Write(job, 4096);
  End();
  SCOPED_TRACE(DeviceLog());
  EXPECT_EQ(ktr::mon::MessagesAsked(Port()), c.asked);
  std::string before;
  RecordJob(1, &before);
  const std::string expected = c.whole ? before + "\x1b@SETUP" + printed.substr(before.size()) : before;
  EXPECT_TRUE(Printed() == expected) << Printed().size() << " bytes printed, " << expected.size() << " expected";
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), c.statusSet) << std::hex << SpoolStatus();
}
INSTANTIATE_TEST_SUITE_P(
    Answers, LocalJobOtherPrinter,
    ::testing::Values(
        // A printer error polled while the operator is asked (resend naming a printer).
        SwitchCase{"PrinterError", "at page 2 paper-out until ICTL/INIT\n", "10005:Other Printer,10000",
                   {1060, 3100}, true, JOB_STATUS_DELETING},
        SwitchCase{"NamedTwice", "at page 2 paper-out until ICTL/INIT\n",
                   "10005:Other Printer,10005:Third Printer,10000", {1060, 3100, 3100}, true, JOB_STATUS_DELETING},
        SwitchCase{"HeldAt3100", "at page 2 paper-out until ICTL/INIT\n", "10005:Other Printer,10003",
                   {1060, 3100}, false, JOB_STATUS_PAUSED},
        // A printer fault (off line) that ends the conversation.
        SwitchCase{"PrinterFault", "at page 2 status 0x1002 0x0500 0 0 flags 0x20000000 0x00000100 0 until ICTL/INIT\n",
                   "10005:Other Printer,10000", {2000, 3100}, true, JOB_STATUS_DELETING}),
    [](const auto& info) { return std::string(info.param.name); });

// The same through the installed sender and the message service's mailslot
// side: the operator's answer comes back from the service.
// The stand-in service's answer of `kind` (1: restart, from page 2).
ktr::sndtest::PeerScript AnswerScript(std::uint8_t kind) {
  ktr::sndtest::PeerScript script;
  script.kind = kind;
  script.sub = kind == 1 ? 1 : 0;
  script.page = kind == 1 ? 2 : 0;
  return script;
}

struct ServiceAnswer {
  const char* name;
  std::uint8_t kind;
  const char* script;
  bool whole;
  DWORD statusSet;
};
class LocalJobServiceAnswer : public LocalJob, public ::testing::WithParamInterface<ServiceAnswer> {};

TEST_P(LocalJobServiceAnswer, TheAnswerComesThroughTheSenderAndTheService) {
  const ServiceAnswer& a = GetParam();
  ktr::sndtest::ServicePeer service(AnswerScript(a.kind));
  ASSERT_TRUE(service.Ok());
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({.script = a.script, .realSender = true});
  ASSERT_FALSE(HasFatalFailure());
  Write(job, 1000);
  End();
  EXPECT_FALSE(service.Seen().sndm.empty()) << "the message reached the service";
  std::string before;
  RecordJob(1, &before);
  EXPECT_EQ(Printed(), a.whole ? before + "\x1b@SETUP" + printed.substr(before.size()) : before) << DeviceLog();
  EXPECT_EQ(SpoolStatus() & a.statusSet, a.statusSet) << std::hex << SpoolStatus();
}
INSTANTIATE_TEST_SUITE_P(Answers, LocalJobServiceAnswer,
                         ::testing::Values(ServiceAnswer{"Continue", 1, "at page 2 paper-out for 6\n", true,
                                                         JOB_STATUS_DELETING},
                                           ServiceAnswer{"Hold", 4, "at page 2 paper-out until ICTL/INIT\n", false,
                                                         JOB_STATUS_PAUSED},
                                           ServiceAnswer{"Delete", 3, "at page 2 paper-out until ICTL/INIT\n", false,
                                                         JOB_STATUS_DELETING}),
                         [](const auto& info) { return std::string(info.param.name); });

// ExAutoRetryTimeOut on a printer error of the device: a paper-out nobody
// answers holds the job once the time-out has passed on the monitor's clock,
// with event 301 "TimeOut"; the device is polled meanwhile.
TEST_F(LocalJob, AnUnansweredDeviceErrorTimesOutAsAHold) {
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetry", 1);
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetryTimeOut", 2);
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({.script = "at page 2 paper-out\n", .replies = "0"});
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  ktr::convtest::SenderPace pace(clock, Port());
  const ULONGLONG start = clock.TickCount64();
  Write(job, 4096);
  EXPECT_GE(clock.TickCount64() - start, 120000u);
  End();
  std::string before;
  RecordJob(1, &before);
  EXPECT_EQ(Printed(), before);
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED) << std::hex << SpoolStatus();
  const auto events = ktr::grtest::EventsWithCode(301);
  ASSERT_EQ(events.size(), 1u) << EventsText();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[0].data.data())), "TimeOut 1060-00");
  EXPECT_NE(DeviceLog().find("Poll\t1\t1\n"), std::string::npos) << DeviceLog();
}

// While the message of a device error is up, the device is polled with ICTL
// POLL of a 10-second wait every 500 ms of the monitor's clock, every 10 s
// while the printer information is still to come (the open is pending and
// each poll opens again); an unanswered error times out after two minutes.
struct PollCase {
  const char* name;
  const char* script;
  const char* entry;  // the device entry each poll calls
  int polls;          // about two minutes over the spacing
};
class LocalJobPolls : public LocalJob, public ::testing::WithParamInterface<PollCase> {};

// The device entries called, by the log's first field.
int Calls(const std::string& log, const std::string& entry) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += line.rfind(entry + "\t", 0) == 0;
  return n;
}

TEST_P(LocalJobPolls, TheDeviceIsPolledAtTheLocalSpacingWhileTheMessageIsUp) {
  const PollCase& c = GetParam();
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetry", 1);
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetryTimeOut", 2);
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({.script = c.script, .replies = "0"});
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  // The POLL requests the monitor composed, seen at its waits: their wait.
  std::vector<std::uint32_t> waits;
  ktr::convtest::SenderPace pace(clock, Port(), [&](DWORD) {
    const auto* wa = Port()->JobWorkArea;
    if (!wa) return;
    const BYTE* req = wa->ReqBuffer.data();
    if (std::memcmp(req + 8, "ICTLPOLL", 8) == 0) waits.push_back(ktr::bytes::GetBe32(req + 64));
  });
  Write(job, 4096);
  End();
  const std::string log = DeviceLog();
  const auto events = ktr::grtest::EventsWithCode(301);
  ASSERT_EQ(events.size(), 1u) << EventsText();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[0].data.data()), 7), "TimeOut");
  const int polls = Calls(log, c.entry) - (std::string(c.entry) == "Open" ? 1 : 0);
  EXPECT_GE(polls, c.polls - 3) << log.substr(0, 2000);
  EXPECT_LE(polls, c.polls + 3) << log.substr(0, 2000);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 10u), static_cast<std::ptrdiff_t>(waits.size()));
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED) << std::hex << SpoolStatus();
}
INSTANTIATE_TEST_SUITE_P(
    Spacings, LocalJobPolls,
    ::testing::Values(PollCase{"PaperOut", "at page 2 paper-out\n", "Poll", 240},
                      // The printer answers its open as not ready ("?"), with a
                      // printer error: message 3010 while the open is pending.
                      PollCase{"OpenPending",
                               "at ASGN status 0x1002 0x40A0 0x3F 0x01 flags 0x20000000 0x40000000 0x01000000\n",
                               "Open", 12}),
    [](const auto& info) { return std::string(info.param.name); });

// A poll whose status stands but whose sense word 0 shows bit 7 ends the
// wait as a recovery: nobody answers, and the job goes on by itself from
// its record file (the printer dropped the page it held) and prints whole.
// The printer stays out of paper until it is started again.
TEST_F(LocalJob, ASenseBit7EndsTheWaitWithoutAnAnswer) {
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetry", 1);
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetryTimeOut", 2);
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({.script = "at page 2 paper-out until OPEN\n"
                      "at ICTL/POLL#3 flags 0x20000000 0x40000080 0x04000000\n",
            .replies = "0"});
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  ktr::convtest::SenderPace pace(clock, Port());
  Write(job, 4096);
  End();
  SCOPED_TRACE(DeviceLog());
  EXPECT_EQ(ktr::mon::MessagesAsked(Port()), std::vector<DWORD>{1060});
  EXPECT_TRUE(ktr::grtest::EventsWithCode(301).empty()) << EventsText();
  std::string before;
  RecordJob(1, &before);
  const std::string expected = before + "\x1b@SETUP" + printed.substr(before.size());
  EXPECT_TRUE(Printed() == expected) << Printed().size() << " bytes printed, " << expected.size() << " expected";
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), JOB_STATUS_DELETING) << std::hex << SpoolStatus();
}

// The reply's status goes to the sender record with its data-purge byte
// (sense word 1 bit 26: the printer drops the job's data). Without
// ExAutoRetry a purging printer is not judged by its polls unless
// ExAutoRetryPurge is 2: the job waits for the operator (here until the
// spooler deletes it); otherwise the printer's recovery ends the wait and
// the job prints whole (a purging printer gets the rest again from the
// record file, any other keeps what it was sent).
struct PurgeCase {
  const char* name;
  DWORD purgeSetting;
  const char* script;
  std::uint8_t purgeByte;
  bool waitsForTheOperator;
  bool resent;  // the printer dropped the job's data: the rest is sent again from the record file
};
class LocalJobPurge : public LocalJob, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(LocalJobPurge, ThePurgeByteDecidesWhetherThePrintersRecoveryEndsTheWait) {
  const PurgeCase& c = GetParam();
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetry", 0);
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetryPurge", c.purgeSetting);
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({.script = c.script, .replies = "0"});
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  const ULONGLONG start = clock.TickCount64();
  bool deleted = false;
  // Half a minute of the monitor's time on, the spooler deletes the job.
  ktr::convtest::SenderPace pace(clock, Port(), [&](DWORD) {
    if (!deleted && clock.TickCount64() - start > 30000) {
      deleted = true;
      SetJobW(printer_, job_, 0, nullptr, JOB_CONTROL_CANCEL);
    }
  });
  Write(job, 4096);
  End();
  SCOPED_TRACE(DeviceLog());
  EXPECT_EQ(ktr::mon::MessagesAsked(Port()), std::vector<DWORD>{1060});
  const std::string rec = ktr::testing::ReadFile(ktr::SystemRoot() / "convpeer.rec");
  ASSERT_GT(rec.size(), ktr::mon::SndMsgOfs::PrinterStatus + 1);
  EXPECT_EQ(ktr::bytes::GetLe32(reinterpret_cast<const std::uint8_t*>(rec.data()) + ktr::mon::SndMsgOfs::StatusLength),
            8u);
  EXPECT_EQ(static_cast<std::uint8_t>(rec[ktr::mon::SndMsgOfs::DataPurge]), c.purgeByte);
  EXPECT_EQ(static_cast<std::uint8_t>(rec[ktr::mon::SndMsgOfs::PrinterStatus]), 0x01);  // the detail bytes
  EXPECT_EQ(static_cast<std::uint8_t>(rec[ktr::mon::SndMsgOfs::PrinterStatus + 1]), 0x01);
  std::string before;
  RecordJob(1, &before);
  const std::string expected = c.waitsForTheOperator ? before
                                : c.resent            ? before + "\x1b@SETUP" + printed.substr(before.size())
                                                      : printed;
  EXPECT_TRUE(Printed() == expected) << Printed().size() << " bytes printed, " << expected.size() << " expected";
  EXPECT_EQ(deleted, c.waitsForTheOperator);
}
INSTANTIATE_TEST_SUITE_P(
    Settings, LocalJobPurge,
    ::testing::Values(PurgeCase{"PurgingWaits", 1, "at page 2 paper-out for 6\n", 1, true, false},
                      PurgeCase{"PurgingRetriedByTheSetting", 2, "at page 2 paper-out for 6\n", 1, false, true},
                      PurgeCase{"NotPurging", 1,
                                "at page 2 status 0x1002 0x3A00 0x01 0x01 flags 0x20000000 0x40000000 0x01000000 "
                                "for 6\n",
                                0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A device fault under the automatic retry of ExAutoRetry3020 (message
// 2000, the printer off line; with bit 4 any other message too): the job
// goes on by itself after each interval on the monitor's clock, and once
// the retries are used up it is held, with event 301 "CntOver". Event 400
// of the fault is written once: not again while its retry runs.
struct RetryCase {
  const char* name;
  DWORD exAutoRetry3020;
  const char* script;
  DWORD message;
};
class LocalJobFaultRetry : public LocalJob, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(LocalJobFaultRetry, AFaultRetriedAutomaticallyIsHeldWhenTheRetriesAreUsedUp) {
  const RetryCase& c = GetParam();
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetry3020", c.exAutoRetry3020);
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetry3020Interval", 30);
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetry3020Times", 2);
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({.script = c.script, .replies = "0"});
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  ktr::convtest::SenderPace pace(clock, Port());
  const ULONGLONG start = clock.TickCount64();
  Write(job, 4096);
  EXPECT_GE(clock.TickCount64() - start, 60000u);
  End();
  const auto events = ktr::grtest::EventsWithCode(301);
  ASSERT_EQ(events.size(), 1u) << EventsText();
  char cntOver[32];
  std::snprintf(cntOver, sizeof cntOver, "CntOver %04u-00", static_cast<unsigned>(c.message));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[0].data.data())), cntOver);
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED) << std::hex << SpoolStatus();
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(Port());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), c.message), 3) << "the first time and two retries";
  EXPECT_EQ(ktr::grtest::EventsWithCode(400).size(), 1u) << EventsText();
}
INSTANTIATE_TEST_SUITE_P(
    Messages, LocalJobFaultRetry,
    ::testing::Values(RetryCase{"Offline", 1, "at page 2 status 0x1002 0x0500 0 0 flags 0x20000000 0x00000100 0\n", 2000},
                      RetryCase{"AnyMessageWithBit4", 0x11,
                                "at page 2 status 0x1002 0x3A00 0x31 0 flags 0x20000000 0x00000100 0\n", 1060}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalJob, ADirectPrintingJobIsDiscarded) {
  const std::u16string marked = std::u16string(u"direct") + char16_t{1} + char16_t{9} + char16_t{9} + char16_t{6};
  std::string printed;
  const std::string job = RecordJob(2, &printed);
  StartJob({.document = marked, .attributes = PRINTER_ATTRIBUTE_DIRECT});
  Write(job, 4096);
  End();
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(DeviceLog().find("Open"), std::string::npos) << DeviceLog();
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_DELETING, JOB_STATUS_DELETING);
}

TEST_F(LocalJob, AJobWithoutDataWritesTheStartEndWarning) {
  StartJob({});
  End();
  const auto events = ktr::grtest::EventsWithCode(1002);
  ASSERT_EQ(events.size(), 1u) << EventsText();
  EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
  const std::vector<BYTE> data = {'N', 'X', 4, '!', 4, 1, 1, 0, 'S', 't', 'a', 'r', 't', 'E', 'n', 'd', 0, 0, 0, 0};
  EXPECT_EQ(events[0].data, data);
  EXPECT_EQ(DeviceLog().find("Start"), std::string::npos) << DeviceLog();
}

// Job data that are no record stream, or records beyond the engine's areas,
// end the job with event 1002 and message 4010 "DATA-0004".
struct Unreadable {
  const char* name;
  std::string data;
};
class LocalJobUnreadable : public LocalJob, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(LocalJobUnreadable, EndsWithData0004) {
  StartJob({});
  Write(GetParam().data, 4096);
  End();
  const auto events = ktr::grtest::EventsWithCode(1002);
  ASSERT_EQ(events.size(), 1u) << EventsText();
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  ASSERT_GE(events[0].data.size(), 8u);
  EXPECT_EQ(events[0].data[4], 8);
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(Port());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), 4010u);
  EXPECT_EQ(ktr::WideToUtf8(ktr::mon::TextOf(Port()->MsgRec->Text(ktr::mon::SndMsgOfs::DetailCode), 16)), "DATA-0004");
}
INSTANTIATE_TEST_SUITE_P(
    Data, LocalJobUnreadable,
    ::testing::Values(Unreadable{"Byte0NotZero", Control("A4") + std::string("\x01\x00\x00\x04" "ab", 6)},
                      Unreadable{"UnknownType", Control("A4") + Record(0x05, "xy")},
                      Unreadable{"FirstControlPastItsArea", Record(0xFF, std::string(9000, 'c'))},
                      Unreadable{"ControlPastItsBuffer",
                                 Control("A4") + Record(0x02, "p") + Record(0xFF, std::string(40000, 'c'))}),
    [](const auto& info) { return std::string(info.param.name); });


// A job whose PCODE changes at its third page: the printer prints what it
// has, the operator is asked (message 1110 naming the new PCODE) and the job
// goes on from the third page out of its record file; the port's PCODE file
// keeps what the printer was last given. FormCode 3 never asks, nor does
// FormCode 1 for a printer this computer used last (the printer information
// of a local port names this computer).
struct PcodeCase {
  const char* name;
  DWORD formCode;
  int switchAt;
  const char* reply;
  std::vector<DWORD> asked;
  int resumedAt;  // the page from which the job was sent again (0: not sent again)
  bool held;
  const char* fileAfter;
};
class LocalJobPcode : public LocalJob, public ::testing::WithParamInterface<PcodeCase> {};

TEST_P(LocalJobPcode, AChangedPcodeAsksTheOperatorAndThePagesAgree) {
  const PcodeCase& c = GetParam();
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"FormCode", c.formCode);
  std::string printed;
  const std::string job = RecordJob(4, &printed, c.switchAt, "B5");
  StartJob({.replies = c.reply});
  Write(job, 4096);
  End();
  SCOPED_TRACE(DeviceLog());
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(Port());
  EXPECT_EQ(asked, c.asked);
  if (!c.asked.empty()) EXPECT_EQ(SenderText(ktr::sndmsg::Ofs::PaperName, 256), "B5");
  std::string before;
  RecordJob(c.resumedAt ? c.resumedAt - 1 : 2, &before);
  if (c.held)
    EXPECT_EQ(Printed(), before);
  else if (c.resumedAt)
    EXPECT_EQ(Printed(), before + "\x1b@SETUP" + printed.substr(before.size()));
  else
    EXPECT_EQ(Printed(), printed);
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_PAUSED, c.held ? JOB_STATUS_PAUSED : 0u) << std::hex << SpoolStatus();
  EXPECT_EQ(PcodeOfFile(), c.fileAfter);
}
INSTANTIATE_TEST_SUITE_P(Cases, LocalJobPcode,
                         ::testing::Values(PcodeCase{"Continue", 0, 3, "10000", {1110}, 3, false, "B5"},
                                           PcodeCase{"Hold", 0, 3, "10003", {1110}, 0, true, "A4"},
                                           PcodeCase{"FormCode3", 3, 3, "10000", {}, 0, false, "B5"},
                                           PcodeCase{"FormCode1SamePcode", 1, 0, "10000", {}, 0, false, "A4"},
                                           PcodeCase{"FormCode1Changed", 1, 3, "10000", {1110}, 3, false, "B5"},
                                           // A restart from a page past the job's end: the job ends
                                           // before it (message 1200), and the printer never got the
                                           // new PCODE.
                                           PcodeCase{"RestartPastTheEnd", 0, 3, "10004@9,10000", {1110, 1200}, 0,
                                                     true, "A4"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A control record that names a client address: the job's messages go to
// the machine the spooler took the job from, never to an address the job
// data name; with an accounting log that machine is the job's client there.
TEST_F(LocalJob, TheJobsMessagesGoToTheSpoolersClientNotToTheDatasAddress) {
  ktr::winsock::WSADATA wsa{};
  ASSERT_EQ(ktr::winsock::WSAStartup(0x0101, &wsa), 0);
  char host[256] = {};
  ASSERT_EQ(ktr::winsock::gethostname(host, sizeof host), 0);
  const ktr::winsock::hostent* entry = ktr::winsock::gethostbyname(host);
  ASSERT_TRUE(entry && entry->h_addr_list && entry->h_addr_list[0]);
  ktr::winsock::in_addr in{};
  std::memcpy(&in, entry->h_addr_list[0], 4);
  const std::string machine = ktr::winsock::inet_ntoa(in);
  std::string printed;
  std::string job = RecordJob(1, &printed);
  // A loopback address that is not this machine's: only data, never a destination.
  job.replace(0, Control("A4").size(), Control("A4", "127.9.9.9"));
  StartJob({.accounting = true});
  Write(job, 4096);
  EXPECT_EQ(ktr::WideToUtf8(ktr::mon::TextOf(Port()->MsgRec->Text(ktr::sndmsg::Ofs::PrtClt), 128)), machine);
  End();
  EXPECT_EQ(Printed(), printed);
  const std::string log = AcctLog(u"C:\\KTR\\LOG");
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("127.9.9.9"), std::string::npos) << log;
}

// Request 0 of the kind callback: on a cluster spooler the local monitor
// does not load; on a local one its ports may only delete a changed-address
// file. The keep-awake requests 10 and 20 are not the local kind's.
TEST(LocalKindCallback, ServesOnlyANonClusterSpoolerAndOnlyDeletesChangedAddresses) {
  ktr::mon::SetMonitorProfile(ktr::mon::MonitorProfile::LanLocal);
  ktr::grtest::InstallProduct();
  {
    LinkedMonitor cluster{TheLocalKindEngine(), FALSE, u"", kLocalMonitorKey};
    EXPECT_FALSE(cluster.Start());
  }
  LinkedMonitor local{TheLocalKindEngine(), TRUE, u"", kLocalMonitorKey};
  ASSERT_TRUE(local.Start());
  const ktr::mon::RegOpsTable& ops = ktr::mon::RegOps();
  EXPECT_EQ(ops.ReadChangedAddress, nullptr);
  EXPECT_EQ(ops.WriteChangedAddress, nullptr);
  EXPECT_EQ(ops.ExistChangedAddress, nullptr);
  EXPECT_NE(ops.DeleteChangedAddress, nullptr);
  ktr::mon::PortInfo port{u"MW_LPT1"};
  port.Engine = &TheLocalKindEngine();
  port.IsLocal = TRUE;
  EXPECT_TRUE(port.InitializeOwnInfo(ktr::mon::KindRequest::Install));
  EXPECT_EQ(port.PortKind, 3);
  for (DWORD request : {ktr::mon::KindRequest::KeepAwake, ktr::mon::KindRequest::MaySleep}) {
    EXPECT_FALSE(port.InitializeOwnInfo(request));
    const auto events = ktr::grtest::EventsWithCode(1000);
    ASSERT_FALSE(events.empty());
    ASSERT_FALSE(events.back().strings.empty());
    EXPECT_EQ(ktr::WideToUtf8(events.back().strings[0]), std::to_string(request));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(events.back().data.data())),
              "InitializeOwnInfo unknown parameter ");
  }
}

// A restart from a page: the page is printed first, then message 1100 asks
// the operator about it, and after a continue the job goes on from the
// page after it out of the record file: at the next page start while the
// job is written, or at the job's end when the restart page was its last.
struct RestartCase {
  const char* name;
  const char* replies;
  int restartPage;
};
class LocalJobRestartPage : public LocalJob, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(LocalJobRestartPage, TheRestartPageIsShownThenTheJobGoesOn) {
  const RestartCase& c = GetParam();
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({.script = "at page 2 paper-out until ICTL/INIT\n", .replies = c.replies});
  Write(job, 4096);
  End();
  SCOPED_TRACE(DeviceLog());
  EXPECT_EQ(ktr::mon::MessagesAsked(Port()), (std::vector<DWORD>{1060, 1100}));
  // Page 1 before the paper ran out; then from the restart page on, each
  // time with the job's set-up first.
  std::string page1, upTo2, upTo3;
  RecordJob(1, &page1);
  RecordJob(2, &upTo2);
  RecordJob(3, &upTo3);
  const std::string setup = "\x1b@SETUP";
  const std::string page2 = upTo2.substr(page1.size()), page3 = upTo3.substr(upTo2.size());
  EXPECT_EQ(Printed(), c.restartPage == 2 ? page1 + setup + page2 + setup + page3 : page1 + setup + page3);
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), JOB_STATUS_DELETING) << std::hex << SpoolStatus();
}
INSTANTIATE_TEST_SUITE_P(Pages, LocalJobRestartPage,
                         ::testing::Values(RestartCase{"WhileWriting", "10004@2,10000", 2},
                                           RestartCase{"AtTheEnd", "10004@3,10000", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A job the spooler pauses or deletes before its end: the printer is not
// asked to finish the job (no Term1) but to drop it (Term2), and the job
// is held or deleted in the spooler; what the printer printed stays.
struct EndCase {
  const char* name;
  DWORD command;
  DWORD status;
};
class LocalJobStoppedBySpooler : public LocalJob, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LocalJobStoppedBySpooler, TheFinalTermDropsTheRest) {
  const EndCase& c = GetParam();
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({});
  Write(job, 4096);
  ASSERT_TRUE(SetJobW(printer_, job_, 0, nullptr, c.command)) << GetLastError();
  End();
  const std::string log = DeviceLog();
  EXPECT_NE(log.find("Term2\t1\t1\nClose\t1\t1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Term1"), std::string::npos) << log;
  std::string upTo2;
  RecordJob(2, &upTo2);
  EXPECT_EQ(Printed(), upTo2);
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), c.status) << std::hex << SpoolStatus();
}
INSTANTIATE_TEST_SUITE_P(Commands, LocalJobStoppedBySpooler,
                         ::testing::Values(EndCase{"Paused", JOB_CONTROL_PAUSE, JOB_STATUS_PAUSED},
                                           EndCase{"Deleted", JOB_CONTROL_CANCEL, JOB_STATUS_DELETING}),
                         [](const auto& info) { return std::string(info.param.name); });

// A restart the spooler asks for while the job's end waits on a busy
// printer: the job ends held, not deleted, and the printer drops what it
// holds (Term2), so that the restart asked for is not lost. The spooler
// runs this job itself, through the monitor it loaded.
TEST_F(LocalJob, ARestartWhileTheJobEndsHoldsIt) {
  std::filesystem::create_directories(ktr::outside::Folder());
  std::ofstream(ktr::lptdev::ScriptFile("RB2WMWC"), std::ios::binary)
      << "at ICTL/TERM status 0x1002 0x0000 0 0 flags 0x20000000 0x80000000 0 for 3\n";
  ktr::convtest::InstallReplyPeer("10000");
  DWORD error = 0;
  spooler_ = ktr::spooler::Engine::Start({}, error);
  ASSERT_TRUE(spooler_) << error;
  std::u16string name = kPrinter, port = u"MW_LPT1", driver = u"Generic Local", type = u"RAW", doc = u"job";
  PRINTER_INFO_2W info{};
  info.pPrinterName = name.data();
  info.pPortName = port.data();
  info.pDriverName = driver.data();
  info.pDatatype = type.data();
  printer_ = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(printer_, nullptr) << GetLastError();
  // The restart comes at the monitor's first wait on the busy printer.
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  std::atomic<bool> restarted{false};
  clock.SetSleepHook([&](DWORD) {
    if (restarted || DeviceLog().find("Term1") == std::string::npos) return;
    restarted = true;
    SetJobW(printer_, job_, 0, nullptr, JOB_CONTROL_RESTART);
  });
  std::string printed;
  std::string data = RecordJob(2, &printed);
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  job_ = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(job_, 0u);
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(printer_, data.data(), static_cast<DWORD>(data.size()), &written));
  ASSERT_TRUE(EndDocPrinter(printer_));
  // (~0: the spooler does not have the job, which is no pause.)
  EXPECT_TRUE(ktr::testing::WaitUntil([&] {
    const DWORD status = SpoolStatus();
    return status != ~DWORD{0} && (status & JOB_STATUS_PAUSED) != 0;
  })) << std::hex << SpoolStatus() << DeviceLog();
  clock.SetSleepHook(nullptr);
  EXPECT_TRUE(restarted);
  const std::string log = DeviceLog();
  EXPECT_NE(log.find("Term1\t1\t1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Term2\t1\t1\nClose\t1\t1\n"), std::string::npos) << log;
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_DELETING, 0u) << std::hex << SpoolStatus();
  // The spooler's thread may still be ending the job on this test's clock:
  // the spooler stops before the clock goes.
  ClosePrinter(printer_);
  printer_ = nullptr;
  spooler_.reset();
}

// A printer whose device library is not there: the first data raise
// message 4030 with the binding's error, nothing is sent, the job ends in
// error, and the release at its end fails too (event 1000, code 0AF0).
TEST_F(LocalJob, WithoutItsDeviceLibraryTheJobRaises4030) {
  std::filesystem::remove(ktr::MapWindowsPath(std::string_view("C:\\KTR")) / "RB2WMWC.so");
  std::string printed;
  const std::string job = RecordJob(2, &printed);
  StartJob({.replies = "10000"});
  Write(job, 4096);
  EXPECT_EQ(ktr::mon::MessagesAsked(Port()), std::vector<DWORD>{4030});
  EXPECT_EQ(SenderText(ktr::sndmsg::Ofs::DetailCode, 16).substr(0, 5), "0A00-");
  End();
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED) << std::hex << SpoolStatus();
  bool unload = false;
  for (const auto& e : ktr::grtest::EventsWithCode(1000))
    if (!e.strings.empty() && ktr::WideToUtf8(e.strings[0]).rfind("0AF0-", 0) == 0) unload = true;
  EXPECT_TRUE(unload) << EventsText();
}

// A device call that fails while the job prints: event 1000 and message
// 4020 with the wrapper's code and the device's error as their key; the
// session is given up (no further device call) and the job ends in error.
struct DeviceFailure {
  const char* name;
  const char* script;
  const char* key;
};
class LocalJobDeviceFailure : public LocalJob, public ::testing::WithParamInterface<DeviceFailure> {};

TEST_P(LocalJobDeviceFailure, IsReportedAndTheSessionGivenUp) {
  const DeviceFailure& c = GetParam();
  std::string printed;
  const std::string job = RecordJob(2, &printed);
  StartJob({c.script, "10000"});
  Write(job, 4096);
  End();
  EXPECT_EQ(ktr::mon::MessagesAsked(Port()), std::vector<DWORD>{4020});
  EXPECT_EQ(SenderText(ktr::sndmsg::Ofs::DetailCode, 16), c.key);
  bool reported = false;
  for (const auto& e : ktr::grtest::EventsWithCode(1000))
    if (!e.strings.empty() && ktr::WideToUtf8(e.strings[0]) == c.key) reported = true;
  EXPECT_TRUE(reported) << EventsText();
  const std::string log = DeviceLog();
  EXPECT_EQ(log.find("Close"), std::string::npos) << log;
  EXPECT_EQ(log.find("Term"), std::string::npos) << log;
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED) << std::hex << SpoolStatus();
}
INSTANTIATE_TEST_SUITE_P(Calls, LocalJobDeviceFailure,
                         ::testing::Values(DeviceFailure{"Write", "at WRT#3 drop\n", "0A34-0000048F"},
                                           DeviceFailure{"Init", "at ICTL/INIT silence\n", "0A33-00000079"},
                                           DeviceFailure{"Start", "at OPEN drop\n", "0A32-0000048F"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With MsgPrtEnd 1 the job's end is told without waiting for an answer:
// 100 printed, 101 deleted, 102 held, 103 held by an automatic retry that
// ran out (here the time-out of an unanswered printer error).
struct EndMessageCase {
  const char* name;
  const char* script;
  const char* reply;
  DWORD timeOut;  // ExAutoRetryTimeOut (minutes; with ExAutoRetry 1), 0 none
  DWORD message;
};
class LocalJobEndMessage : public LocalJob, public ::testing::WithParamInterface<EndMessageCase> {};

TEST_P(LocalJobEndMessage, TheJobsEndIsTold) {
  const EndMessageCase& c = GetParam();
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"MsgPrtEnd", 1);
  if (c.timeOut) {
    ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetry", 1);
    ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ExAutoRetryTimeOut", c.timeOut);
  }
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({c.script, c.reply});
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  ktr::convtest::SenderPace pace(clock, Port());
  Write(job, 4096);
  End();
  std::vector<DWORD> given;
  std::istringstream in(ktr::testing::ReadFile(ktr::SystemRoot() / "convpeer.messages"));
  for (DWORD m = 0; in >> m;) given.push_back(m);
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(given.back(), c.message);
  EXPECT_EQ(std::count_if(given.begin(), given.end(), [](DWORD m) { return m >= 100 && m <= 103; }), 1);
}
INSTANTIATE_TEST_SUITE_P(
    Ends, LocalJobEndMessage,
    ::testing::Values(EndMessageCase{"Printed", "", "10000", 0, 100},
                      EndMessageCase{"Deleted", "at page 2 paper-out until ICTL/INIT\n", "10001", 0, 101},
                      EndMessageCase{"Held", "at page 2 paper-out until ICTL/INIT\n", "10003", 0, 102},
                      EndMessageCase{"TimedOut", "at page 2 paper-out\n", "0,10000", 2, 103}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply that could not be decoded (an encoding that failed leaves it
// empty) raises message 4010 with the request code and the parser's error
// as its key, "%04d-%04d"; a hold answer ends the job.
TEST_F(LocalJob, AnUndecodableReplyRaises4010WithTheRequestAndTheParserError) {
  std::string printed;
  const std::string job = RecordJob(1, &printed);
  StartJob({.replies = "10003"});
  Write(job, 4096);
  JobOf(Port()).ReplyLength = 0;
  EXPECT_EQ(LocalPrtRunCommand(Port(), ktr::protocol::PRT_REQ_ICTL), 0u);
  EXPECT_EQ(ktr::mon::MessagesAsked(Port()), std::vector<DWORD>{4010});
  char key[16];
  std::snprintf(key, sizeof key, "0005-%04d", -ktr::protocol::NPERR_PKUPPROTLN);
  EXPECT_EQ(SenderText(ktr::sndmsg::Ofs::DetailCode, 16), key);
  End();
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED) << std::hex << SpoolStatus();
}

// With JobLogOn the job's record also goes to the port's own job log.
TEST_F(LocalJob, TheJobLogOfThePortTakesTheJob) {
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"JobLogOn", 1);
  std::string printed;
  const std::string job = RecordJob(2, &printed);
  StartJob({});
  Write(job, 4096);
  End();
  EXPECT_EQ(Printed(), printed);
  const std::string log =
      ktr::testing::ReadFile(ktr::MapWindowsPath(ktr::mon::PortFolder(Port()) + u"\\KTRPACCT.LOG"));
  EXPECT_NE(log.find(",2,0,0,1,0,0,1,F,A4,A4," + std::to_string(printed.size()) + ","), std::string::npos) << log;
}

// The print-status service is told how the job ended (printed 0x80,
// deleted 0x100, held 0x1), then that its job is over; afterwards the port
// holds no job and its event texts read "unknown".
struct PsprCase {
  const char* name;
  const char* script;
  const char* reply;
  const char* endMark;
};
class LocalJobPspr : public LocalJob, public ::testing::WithParamInterface<PsprCase> {};

TEST_P(LocalJobPspr, ThePrintStatusServiceIsToldTheJobsEnd) {
  const PsprCase& c = GetParam();
  std::error_code ec;
  ASSERT_TRUE(ktr::outside::PlaceStandIn(ktr::testing::BinDir(), ktr::outside::StandInNamed("ZT4KPSPR.so"),
                                         ktr::MapWindowsPath(std::string_view("C:\\KTR")), ec))
      << ec.message();
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"PsprStatus", ktr::mon::PsprSetting::Used);
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({c.script, c.reply});
  Write(job, 4096);
  End();
  std::vector<std::string> ends;
  for (const std::string& line : ktr::outside::testing::LoggedCalls("ZT4KPSPR", "PsprSvcCom")) {
    const std::vector<std::string> f = ktr::outside::testing::TabFields(line);
    if (f.at(1) == "6" || f.at(1) == "4") ends.push_back(f.at(1) + ":" + f.at(3));
  }
  EXPECT_EQ(ends, (std::vector<std::string>{std::string("6:") + c.endMark, "4:00000000"}));
  ktr::mon::PortInfo* port = Port();
  EXPECT_EQ(ktr::WideToUtf8(port->CodeText), "unknown");
  EXPECT_EQ(ktr::WideToUtf8(port->JobIdText), "unknown");
  EXPECT_EQ(ktr::WideToUtf8(ktr::mon::TextOf(port->MsgRec->Text(ktr::sndmsg::Ofs::PrinterName), 260)), "unknown");
  EXPECT_EQ(ktr::WideToUtf8(ktr::mon::TextOf(port->MsgRec->Text(ktr::sndmsg::Ofs::DocumentName), 256)), "unknown");
}
INSTANTIATE_TEST_SUITE_P(Ends, LocalJobPspr,
                         ::testing::Values(PsprCase{"Printed", "", "10000", "00000080"},
                                           PsprCase{"Deleted", "at page 2 paper-out until ICTL/INIT\n", "10001",
                                                    "00000100"},
                                           PsprCase{"Held", "at page 2 paper-out until ICTL/INIT\n", "10003",
                                                    "00000001"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the status notice library the job's notice runs: a job that ends
// normally sends the printing and print-end notices; a raw job the spooler
// pauses is held at its end (the printer drops the rest, Term2) and the
// notice tells it prints no more.
class LocalJobNotice : public LocalJob, public ::testing::WithParamInterface<bool> {};

TEST_P(LocalJobNotice, TheNoticeFollowsTheJobsEnd) {
  const bool paused = GetParam();
  std::error_code ec;
  ASSERT_TRUE(ktr::outside::PlaceStandIn(ktr::testing::BinDir(), ktr::outside::StandInNamed("YP9DPSTD.so"),
                                         ktr::MapWindowsPath(std::string_view("C:\\KTR")), ec))
      << ec.message();
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({});
  ASSERT_TRUE(Port()->NoticeState.NoticeFlags & ktr::mon::NoticeFlag::Running);
  Write(job, 4096);
  if (paused) ASSERT_TRUE(SetJobW(printer_, job_, 0, nullptr, JOB_CONTROL_PAUSE));
  End();
  std::vector<std::string> statuses;
  bool ended = false;
  std::istringstream log(ktr::testing::ReadFile(ktr::outside::LogPath("YP9DPSTD")));
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("PrStatusSendExD\t", 0) == 0) {
      std::istringstream fields(line);
      std::string f[4];
      for (std::string& x : f) std::getline(fields, x, '\t');
      statuses.push_back(f[3]);
    }
    if (line.rfind("PrStatusNoticeEndD\t", 0) == 0) ended = true;
  }
  EXPECT_TRUE(ended);
  ASSERT_FALSE(statuses.empty());
  if (paused) {
    EXPECT_EQ(statuses.back(), "00000400");
    EXPECT_NE(DeviceLog().find("Term2"), std::string::npos) << DeviceLog();
    EXPECT_EQ(SpoolStatus() & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED) << std::hex << SpoolStatus();
  } else {
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[statuses.size() - 2], "00000400");
    EXPECT_EQ(statuses.back(), "10000000");
    EXPECT_EQ(Printed(), printed);
  }
}
INSTANTIATE_TEST_SUITE_P(Ends, LocalJobNotice, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Paused" : "Printed"); });

}  // namespace

// A printer status asking for another printer (sense word 0 bit 7 on the
// close) restarts the conversation on this printer when printer switching
// is off (ChgPrtValid 2), and goes on through the release when it is on:
// either way the device is closed before it is opened again and the job
// prints whole from its record file.
class LocalJobChgPrtValid : public LocalJob, public ::testing::WithParamInterface<DWORD> {};

TEST_P(LocalJobChgPrtValid, TheDeviceIsReleasedBeforeItIsOpenedAgain) {
  ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"ChgPrtValid", GetParam());
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({"at page 2 paper-out until ICTL/INIT\n", "10005:Other Printer,10000"});
  Write(job, 4096);
  End();
  const std::string log = DeviceLog();
  SCOPED_TRACE(log);
  EXPECT_EQ(ktr::mon::MessagesAsked(Port()), (std::vector<DWORD>{1060, 3100}));
  EXPECT_EQ(Calls(log, "Open"), 2);
  EXPECT_EQ(Calls(log, "Close"), 2);
  EXPECT_NE(log.find("Close\t1\t1\nOpen\t"), std::string::npos);
  std::string before;
  RecordJob(1, &before);
  const std::string expected = before + "\x1b@SETUP" + printed.substr(before.size());
  EXPECT_TRUE(Printed() == expected) << Printed().size() << " bytes printed, " << expected.size() << " expected";
}
INSTANTIATE_TEST_SUITE_P(Settings, LocalJobChgPrtValid, ::testing::Values(1u, 2u),
                         [](const auto& info) { return "ChgPrtValid" + std::to_string(info.param); });

// A resend reads the record file against the PCODE the reader last compared
// with, and the port takes that one: a port value changed meanwhile (here
// by hand) does not survive it, and the job's own PCODE raises no message.
TEST_F(LocalJob, AResendTakesTheReadersPcodeForThePort) {
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({});
  Write(job.substr(0, 4096), 4096);
  ktr::mon::PortInfo* port = Port();
  ktr::local::LocalJobState& j = ktr::local::JobOf(port);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(j.Work.PrevPcode.data()) + 1), "A4");
  std::memset(port->State.PrinterCode, 0, ktr::mon::kPrinterCodeSize);
  port->State.PrinterCode[0] = std::byte{2};
  std::memcpy(port->State.PrinterCode + 1, "ZZ", 2);
  EXPECT_EQ(ktr::local::LocalResendFromRecFile(port), ktr::mon::ResendResult::Done);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(port->State.PrinterCode) + 1), "A4");
  EXPECT_EQ(std::memcmp(j.Work.PrevPcode.data(), port->State.PrinterCode, ktr::mon::kPrinterCodeSize), 0);
  Write(job.substr(4096), 4096);
  End();
  EXPECT_TRUE(ktr::mon::MessagesAsked(Port()).empty());
  EXPECT_EQ(PcodeOfFile(), "A4");
}

// The same jobs through the spooler daemon, which loads the local monitor
// itself: a device error answered through the installed sender and the
// message service (a continue resends the record file from the page the
// printer lost), and a direct-printing job discarded.
class LocalDaemon : public LocalJob {
 protected:
  void StartDaemon(const char* script, bool realSender) {
    std::filesystem::create_directories(ktr::outside::Folder());
    std::ofstream(ktr::lptdev::ScriptFile("RB2WMWC"), std::ios::binary) << script;
    // The port has no PCODE file yet: the job's form is not asked for.
    ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"FormCode", 3);
    if (realSender) {
      InstallRealSender();
      if (HasFatalFailure()) return;
    }
    daemon_ = ktr::Process::Start(ktr::testing::BinDir() / "ktrspoold", std::vector<std::string>{});
    ASSERT_TRUE(daemon_.Valid());
    ASSERT_TRUE(ktr::testing::WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));
  }
  void Submit(const std::string& data, DWORD attributes, std::u16string document) {
    PRINTER_INFO_2W info{};
    std::u16string name = kPrinter, portName = u"MW_LPT1", driver = u"Generic Local", type = u"RAW";
    info.pPrinterName = name.data();
    info.pPortName = portName.data();
    info.pDriverName = driver.data();
    info.pDatatype = type.data();
    info.Attributes = attributes;
    printer_ = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(printer_, nullptr) << GetLastError();
    DOC_INFO_1W di{document.data(), nullptr, type.data()};
    job_ = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&di));
    ASSERT_NE(job_, 0u);
    for (std::size_t at = 0; at < data.size(); at += 1000) {
      std::string part = data.substr(at, 1000);
      DWORD written = 0;
      ASSERT_TRUE(WritePrinter(printer_, part.data(), static_cast<DWORD>(part.size()), &written));
    }
    ASSERT_TRUE(EndDocPrinter(printer_));
  }
  // Waits until the spooler has ended the job (gone or being deleted, or
  // held) and, when the job used the device, the monitor has released it
  // (the device's last call is its Close).
  void WaitForTheEnd(bool held, bool deviceUsed = true) {
    EXPECT_TRUE(ktr::testing::WaitUntil([&] {
      const DWORD s = SpoolStatus();
      const bool ended = held ? s != ~DWORD{0} && (s & JOB_STATUS_PAUSED)
                              : s == ~DWORD{0} || (s & (JOB_STATUS_DELETING | JOB_STATUS_DELETED));
      if (!ended || !deviceUsed) return ended;
      const std::string log = DeviceLog();
      const std::size_t last = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
      return log.compare(last == std::string::npos ? 0 : last + 1, 6, "Close\t") == 0;
    })) << std::hex << SpoolStatus() << "\n" << DeviceLog();
  }
  void TearDown() override {
    if (printer_) ClosePrinter(printer_);
    printer_ = nullptr;
    if (daemon_.Valid()) {
      EXPECT_TRUE(ktr::spooler::ShutdownSpooler());
      EXPECT_EQ(daemon_.Wait(60000), WAIT_OBJECT_0);
    }
    LocalJob::TearDown();
  }
  ktr::Process daemon_;
};

struct DaemonAnswer {
  const char* name;
  std::uint8_t kind;  // the service's answer
  const char* script;
  bool whole;
  bool held;
};
class LocalDaemonAnswer : public LocalDaemon, public ::testing::WithParamInterface<DaemonAnswer> {};

TEST_P(LocalDaemonAnswer, TheDevicesErrorIsAnsweredAndTheJobEndsAsAnswered) {
  const DaemonAnswer& a = GetParam();
  ktr::sndtest::ServicePeer service(AnswerScript(a.kind));
  ASSERT_TRUE(service.Ok());
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartDaemon(a.script, true);
  ASSERT_FALSE(HasFatalFailure());
  Submit(job, 0, u"report.prn");
  ASSERT_FALSE(HasFatalFailure());
  WaitForTheEnd(a.held);
  EXPECT_FALSE(service.Seen().sndm.empty()) << "the message reached the service";
  std::string before;
  RecordJob(1, &before);
  EXPECT_EQ(Printed(), a.whole ? before + "\x1b@SETUP" + printed.substr(before.size()) : before)
      << DeviceLog() << EventsText();
}
INSTANTIATE_TEST_SUITE_P(Answers, LocalDaemonAnswer,
                         ::testing::Values(DaemonAnswer{"Continue", 1, "at page 2 paper-out for 6\n", true, false},
                                           DaemonAnswer{"Hold", 4, "at page 2 paper-out until ICTL/INIT\n", false, true},
                                           DaemonAnswer{"Delete", 3, "at page 2 paper-out until ICTL/INIT\n", false,
                                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalDaemon, ADirectPrintingJobIsDiscarded) {
  const std::u16string marked = std::u16string(u"direct") + char16_t{1} + char16_t{9} + char16_t{9} + char16_t{6};
  std::string printed;
  const std::string job = RecordJob(2, &printed);
  StartDaemon("", false);
  ASSERT_FALSE(HasFatalFailure());
  Submit(job, PRINTER_ATTRIBUTE_DIRECT, marked);
  ASSERT_FALSE(HasFatalFailure());
  WaitForTheEnd(false, false);
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(DeviceLog().find("Open"), std::string::npos) << DeviceLog();
}
