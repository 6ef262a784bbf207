// A GR job started through the spooler's StartDocPort on the in-process
// spooler, its record file in the port's folder, and its data going to the
// printer simulator in blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/gr_block.h"
#include "engine/gr_recfile.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/recovery.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "sim/printer_sim.h"
#include "tests/gr_job_fixture.h"
#include "tests/page_check.h"
#include "sim/page_model.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

using namespace ktr::grtest;
using ktr::mon::PortInfo;
namespace SessionFlags = ktr::mon::SessionFlags;
namespace Pending = ktr::mon::Pending;
namespace SndMsg = ktr::mon::SndMsg;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

class GrJobStart : public GrJobFixture {
 protected:
  // Starts the simulator with `script`, the spooler with its printer and a
  // job, the monitor with port GR02 aimed at the simulator, and the job on
  // the port through StartDocPort with the spooler's printer `startPrinter`.
  void Begin(const std::string& script, std::u16string startPrinter = kPrinter) {
    StartJob({.script = script,
              .trace = true,
              .relsDelay = relsDelay_,
              .formCode = formCode_,
              .document = kDocument,
              .portDocument = u"from-docinfo.prn",
              .startPrinter = startPrinter,
              .monitorFolder = monitorFolder_});
  }

  void OpenConversation() {
    ASSERT_EQ(ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CONNECT), 1) << port_->Conn.SockError;
    ASSERT_EQ(ktr::mon::PrtRunCommand(port_, ktr::mon::kRunFirstOpen), ktr::mon::RunResult::Rebuilt);
  }
  std::u16string Text(std::size_t ofs, std::size_t chars) {
    return std::u16string(ktr::mon::TextOf(port_->MsgRec->Text(ofs), chars));
  }

  static constexpr char16_t kDocument[] = u"invoice.prn";
  std::u16string relsDelay_;  // the port's release delay (seconds), when set
  DWORD formCode_ = 0;        // the port's FormCode, when not 0
  bool monitorFolder_ = false;  // the port's folder made before the job (its record file can be made)
  // One block of a printer with a 4,096-byte buffer.
  static constexpr DWORD kBlock = 4096 - 128;
  // The job's send buffer (made by the job's first data).
  ktr::mon::PrtSendBlock& Send() { return ktr::gr::LayoutOf(port_).Data->Send; }
  // What the send buffer holds for the next block or the end.
  std::string Held() {
    const ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
    return std::string(reinterpret_cast<const char*>(Send().BlockBuffer.data()) + part.SendPos, part.SendLen);
  }
  // The requests the printer received after the first `from`.
  Names RequestsFrom(std::size_t from) {
    Names names;
    const auto log = sim_->Log();
    for (std::size_t i = from; i < log.size(); ++i) names.push_back(log[i].Name());
    return names;
  }
  void FailedWriteAsks3020(const std::string& fault, WORD eventCode, std::size_t dataSize);
};

TEST_F(GrJobStart, TheStartReadsTheSpoolersJobIntoTheMessageJobAndPrintStatusRecords) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  const ktr::gr::GrJobLayout l = ktr::gr::LayoutOf(port_);

  EXPECT_EQ(port_->State.SessionFlags & (SessionFlags::Started | SessionFlags::NoDataYet),
            SessionFlags::Started | SessionFlags::NoDataYet);
  EXPECT_EQ(port_->State.Pending, 0u);
  ASSERT_TRUE(port_->PrinterName.has_value());
  EXPECT_EQ(*port_->PrinterName, kPrinter);
  EXPECT_TRUE(port_->PrinterHandle);
  EXPECT_EQ(port_->JobId, job_);

  // The spooler's document name, not the one of the port's document info.
  EXPECT_EQ(Text(SndMsg::PrinterName, 260), kPrinter);
  EXPECT_EQ(Text(SndMsg::DocumentName, 256), kDocument);
  EXPECT_EQ(port_->MsgRec->Word(SndMsg::JobID), job_);
  // The spooler's job has not counted pages yet: one page per copy.
  EXPECT_EQ(port_->MsgRec->Word(SndMsg::AllPage), 1u);
  EXPECT_EQ(Text(SndMsg::SubmitTime, 9).size(), 8u);

  const ktr::gr::GrJobInfo& info = *l.JobInfo;
  EXPECT_EQ(info.JobId, job_);
  EXPECT_EQ(ktr::mon::TextOf(info.DocumentName, 260), kDocument);
  EXPECT_EQ(ktr::mon::TextOf(info.PrinterName, 260), kPrinter);
  EXPECT_EQ(ktr::mon::TextOf(info.UserName, 44), ktr::gr::StripMachineName(Text(SndMsg::UserName, 57)) == u"unknown"
                                                      ? std::u16string(u"unknown")
                                                      : Text(SndMsg::UserName, 57));
  EXPECT_EQ(info.Flags, 0xFFFFFFFFu);

  const ktr::gr::PsprRecord& pspr = *l.Pspr;
  EXPECT_EQ(pspr.Kind, 8u);
  EXPECT_EQ(pspr.JobId, job_);
  EXPECT_EQ(ktr::mon::TextOf(pspr.DocumentName, 256), kDocument);
  EXPECT_FALSE(ktr::mon::TextOf(pspr.LocalHost, 256).empty());
  // This host's name for the messages and the print-status service.
  char host[256] = {};
  ASSERT_EQ(ktr::winsock::gethostname(host, sizeof host), 0);
  EXPECT_EQ(Text(SndMsg::PrtClt, 256), ktr::Utf8ToWide(host));
  EXPECT_EQ(ktr::mon::TextOf(pspr.LocalHost, 256), ktr::Utf8ToWide(host));
  EXPECT_EQ(port_->MsgRec->Word(SndMsg::NoticeActive), 0u);

  // The job's printer target is the port's.
  EXPECT_EQ(port_->Job->Target.TargetPortNumber, sim_->Port());
  EXPECT_EQ(port_->Job->Target.TargetResetTime, 300u);
  EXPECT_EQ(ktr::gr::LayoutOf(port_).Data->InBufSize, 32768u);
}

// A job that starts while the printer connection is still open keeps the
// connection's send buffer; the failure marks of the job before are gone.
TEST_F(GrJobStart, ASecondJobOnAnOpenConnectionKeepsTheSendBufferAndStartsClean) {
  // The first job's header names a paper form, which the port (FormCode 4)
  // asks the operator for, and WritePort cuts it: nothing of the job goes
  // to the send buffer before its paper is checked, and the operator holds
  // the job at the paper message.
  formCode_ = 4;
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  OpenConversation();
  ASSERT_FALSE(HasFatalFailure());
  ktr::convtest::InstallReplyPeer("10003");
  const std::string job = Header("%%%=PjI,JOB,SJIS\nFRM=A3\n") + Body(50);
  Write(job, {10, job.size()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ktr::mon::MessagesAsked(port_), std::vector<DWORD>{1110});
  ASSERT_EQ(port_->State.Pending, Pending::AbortJob);
  ASSERT_EQ(ktr::gr::Part(port_).SendLen, 0u);
  ktr::mon::PrtSendBlock& send = ktr::gr::LayoutOf(port_).Data->Send;
  std::uint8_t* const buffer = send.BlockBuffer.data();
  ASSERT_NE(buffer, nullptr);

  const MONITOR2& t = *monitor_.table();
  std::u16string printer = kPrinter, doc = u"second.prn", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  ASSERT_TRUE(t.pfnStartDocPort(handle_, printer.data(), job_, 1, reinterpret_cast<LPBYTE>(&di)));
  EXPECT_EQ(send.BlockBuffer.data(), buffer);
  EXPECT_EQ(ktr::gr::Part(port_).SendLen, 0u);
  EXPECT_EQ(port_->State.Pending, 0u);
  EXPECT_NE(port_->State.SessionFlags & SessionFlags::Connected, 0u);
  EXPECT_NE(port_->State.SessionFlags & SessionFlags::Started, 0u);

  // Without the connection the send buffer goes with the job.
  ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CLOSE);
  ASSERT_EQ(port_->State.SessionFlags & SessionFlags::Connected, 0u);
  ASSERT_TRUE(t.pfnStartDocPort(handle_, printer.data(), job_, 1, reinterpret_cast<LPBYTE>(&di)));
  EXPECT_FALSE(send.BlockBuffer);
}

TEST(GrMachineName, TheBannerNameLosesItsLeadingBackslashes) {
  const struct {
    std::u16string in, out;
  } cases[] = {{u"\\\\CLIENT7", u"CLIENT7"}, {u"CLIENT7", u"CLIENT7"}, {u"", u"unknown"},
               {u"\\\\", u"unknown"}, {u"\\ONE", u"\\ONE"}};
  for (const auto& c : cases) EXPECT_EQ(ktr::gr::StripMachineName(c.in), c.out) << ktr::WideToUtf8(c.in);
}

TEST_F(GrJobStart, APrinterTheSpoolerDoesNotKnowFailsTheJobButNotTheCall) {
  Begin("model KTR-GR7\n", u"No Such Printer");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(port_->State.Pending & Pending::AbortJob, 0u);
  EXPECT_EQ(port_->State.SessionFlags & SessionFlags::Started, 0u);
  EXPECT_FALSE(port_->PrinterName.has_value());
  EXPECT_FALSE(port_->PrinterHandle);
  // The error dump names the failed open, the printer and the job.
  int opens = 0;
  for (const auto& e : EventsWithCode(1000)) {
    if (e.strings.size() < 4 || e.strings[0].rfind(u"STD-OP-", 0) != 0) continue;
    ++opens;
    EXPECT_EQ(e.strings[1], u"No Such Printer");
    EXPECT_EQ(e.strings[3], ktr::mon::Fmt("%08x", job_));
  }
  EXPECT_EQ(opens, 1);
  // The message record still names the job, with the substitute record's page.
  EXPECT_EQ(port_->MsgRec->Word(SndMsg::AllPage), 1u);
  EXPECT_EQ(Text(SndMsg::DocumentName, 256), u"from-docinfo.prn");
}

TEST_F(GrJobStart, TheRecordFileKeepsTheJobsBytesInThePortsFolderAndGoesAtTheEnd) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  char16_t name[ktr::gr::kRecFileNameChars];
  ASSERT_TRUE(ktr::gr::MakeRecFileName(name, port_));
  std::u16string expected = ktr::mon::MonitorFolder(port_);
  if (expected.back() != u'\\') expected += u'\\';
  expected += ktr::mon::Fmt("GR02%05d.rec", static_cast<int>(job_));
  EXPECT_EQ(ktr::mon::TextOf(name), expected);
  ASSERT_TRUE(ktr::mon::CreateFolder(ktr::mon::MonitorFolder(port_)));

  ASSERT_TRUE(ktr::gr::CreateJobRecFile(port_));
  EXPECT_EQ(port_->State.RecFileFlags, ktr::gr::RecFileFlags::Open);
  const std::string a = "\x1b%-12345X@PJL JOB\r\n", b(5000, 'x');
  ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(a.data()), static_cast<DWORD>(a.size()));
  ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(b.data()), static_cast<DWORD>(b.size()));
  const fs::path file = ktr::MapWindowsPath(expected);
  // Small pieces are gathered for one large write; a flush writes them.
  EXPECT_EQ(ktr::testing::ReadFile(file), "");
  ktr::gr::FlushRecFile(port_);
  EXPECT_EQ(ktr::testing::ReadFile(file), a + b);
  // A large write's worth goes to the file without a flush (the record
  // file's writer takes it while the job goes on), gathered pieces too.
  const std::string large(ktr::gr::kRecFileWriteBytes, 'L');
  ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(large.data()), static_cast<DWORD>(large.size()));
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return ktr::testing::ReadFile(file) == a + b + large; }))
      << ktr::testing::ReadFile(file).size();
  const std::string half(ktr::gr::kRecFileWriteBytes / 2, 'h');
  for (int i = 0; i < 2; ++i)
    ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(half.data()), static_cast<DWORD>(half.size()));
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return ktr::testing::ReadFile(file) == a + b + large + half + half; }));
  // Many large pieces one after the other keep their order; after a flush
  // the file holds every byte handed over.
  std::string all = a + b + large + half + half;
  for (char c = 'A'; c < 'A' + 12; ++c) {
    const std::string piece(ktr::gr::kRecFileWriteBytes + 7, c);
    ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(piece.data()), static_cast<DWORD>(piece.size()));
    all += piece;
  }
  ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(a.data()), static_cast<DWORD>(a.size()));
  all += a;
  ktr::gr::FlushRecFile(port_);
  EXPECT_EQ(ktr::testing::ReadFile(file), all);
  // The writer behind the port's thread runs at its priority: the port's
  // thread waits for it whenever two pieces wait.
  EXPECT_EQ(ktr::testing::ThreadsBelowCallersPriority(), 0);
  // The send buffer was made for the printer's block size.
  EXPECT_TRUE(ktr::gr::LayoutOf(port_).Data->Send.BlockBuffer);

  // Without the release delay the file goes with the job.
  ktr::gr::CloseRecFile(port_);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(port_->RecFile, nullptr);
}

// Large pieces lent to the record file's writer (WritePort's own buffer) are
// recorded as they were handed over, in order with the gathered pieces
// around them, whatever becomes of the caller's buffer once the loan ended.
TEST_F(GrJobStart, ALentPieceIsRecordedAsHandedOverWhateverItsBufferBecomesAfterwards) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::CreateFolder(ktr::mon::MonitorFolder(port_)));
  ASSERT_TRUE(ktr::gr::CreateJobRecFile(port_));
  const fs::path file = ktr::MapWindowsPath(ktr::gr::RecFileName(port_));
  std::string all;
  for (int round = 0; round < 12; ++round) {
    // A small piece (copied, gathered) ahead of a large lent one.
    const std::string small(100 + round, static_cast<char>('0' + round));
    ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(small.data()), static_cast<DWORD>(small.size()),
                              true);
    all += small;
    auto lent = std::make_unique<std::string>(ktr::gr::kRecFileWriteBytes * (1 + round % 3) + 11,
                                              static_cast<char>('a' + round));
    ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(lent->data()), static_cast<DWORD>(lent->size()),
                              true);
    all += *lent;
    ktr::gr::EndRecFileLoan(port_);
    // The caller's buffer changes and goes: the writer no longer reads it.
    std::fill(lent->begin(), lent->end(), '#');
    lent.reset();
  }
  ktr::gr::FlushRecFile(port_);
  const std::string recorded = ktr::testing::ReadFile(file);
  EXPECT_EQ(recorded.size(), all.size());
  EXPECT_TRUE(recorded == all);
  EXPECT_EQ(port_->State.RecFileFlags, ktr::gr::RecFileFlags::Open);
  ktr::gr::CloseRecFile(port_);
}

// A port name that would put the file outside the port's folder gets no
// record file; a folder that is missing fails both tries with their events.
TEST_F(GrJobStart, ARecordFileOutsideThePortsFolderIsRefused) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  const std::u16string own = port_->PortName;
  for (const char16_t* bad : {u"..\\..\\evil", u"a\\b", u"..", u"x:y"}) {
    std::u16string n = bad;
    port_->PortName = n;
    char16_t name[ktr::gr::kRecFileNameChars];
    EXPECT_FALSE(ktr::gr::MakeRecFileName(name, port_)) << ktr::WideToUtf8(n);
    const std::size_t before = EventsWithCode(1001).size();
    EXPECT_FALSE(ktr::gr::CreateJobRecFile(port_));
    EXPECT_EQ(port_->State.RecFileFlags, ktr::gr::RecFileFlags::GivenUp);
    const auto events = EventsWithCode(1001);
    ASSERT_EQ(events.size(), before + 2);
    // "RC" then "RO", each with error 122 (no name could be built).
    for (int i = 0; i < 2; ++i) {
      const auto& data = events[before + i].data;
      ASSERT_GE(data.size(), 16u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()) + 8, 2), i == 0 ? "RC" : "RO");
      DWORD error = 0;
      std::memcpy(&error, data.data() + 12, 4);
      EXPECT_EQ(error, 122u);
    }
    port_->PortName = own;
  }
  EXPECT_EQ(port_->RecFile, nullptr);
}

// The job's data go to the printer in whole blocks of its buffer; the rest
// waits in the send buffer for more data.
TEST_F(GrJobStart, TheSendBufferGoesToThePrinterInWholeBlocks) {
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  OpenConversation();
  ASSERT_FALSE(HasFatalFailure());

  struct Case {
    DWORD length;          // bytes written
    std::size_t sent;      // bytes that reach the printer
    DWORD left;            // bytes left in the send buffer
  };
  const Case cases[] = {
      {2 * kBlock, 2 * kBlock, 0},              // whole blocks
      {kBlock + kBlock / 2, kBlock, kBlock / 2},  // the rest waits for more data
  };
  ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
  std::string all;
  for (const Case& c : cases) {
    std::string data(c.length, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + c.length) % 26);
    Write(data, {data.size()});
    ASSERT_FALSE(HasFatalFailure());
    // The first data made the send buffer for the printer's block size.
    ASSERT_TRUE(Send().BlockBuffer);
    ASSERT_EQ(Send().BlockSize, kBlock);
    ASSERT_GE(Send().BlockBuffer.size(), 2 * kBlock + 16);
    EXPECT_EQ(part.SendLen, c.left);
    all += data.substr(0, c.sent);
    EXPECT_EQ(PrinterData(), all) << c.length;
    if (c.left) {
      EXPECT_EQ(Held(), data.substr(c.sent));
    } else {
      EXPECT_EQ(part.SendHasData, 0u);
    }
  }
  EXPECT_EQ(port_->State.Pending, 0u);
  EXPECT_TRUE(ktr::mon::MessagesAsked(port_).empty());
}

// In page-split mode (the job's header asks for FNP) the end of the
// printer's data sends the short tail as well, then ICTL TERM.
TEST_F(GrJobStart, InPageSplitModeTheFlushSendsTheShortTail) {
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  OpenConversation();
  ASSERT_FALSE(HasFatalFailure());
  const std::string header = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n");
  const std::string data = header + Body(kBlock + 10 - header.size());
  Write(data, {data.size()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::gr::PageSplitMode(port_));
  ASSERT_EQ(PrinterData(), data.substr(0, kBlock));
  const std::size_t before = sim_->Log().size();

  EXPECT_TRUE(ktr::gr::FlushAndTerminate(port_));
  EXPECT_EQ(RequestsFrom(before), (Names{"WRT", "ICTL TERM"}));
  EXPECT_EQ(PrinterData(), data);
  EXPECT_EQ(ktr::gr::Part(port_).SendLen, 0u);
  EXPECT_EQ(ktr::gr::Part(port_).SendHasData, 0u);
  EXPECT_EQ(port_->State.Pending, 0u);
}

// Outside page-split mode a flushed tail goes out as well: the flush sends
// the short tail as its own "WRT " block and the send buffer is empty. No
// operation of the engine flushes the send buffer outside page-split mode
// yet, so the flush mark comes from the fixture (MarkSendBufferFlushed) for
// this guard of SendBlocks.
TEST_F(GrJobStart, OutsidePageSplitModeAFlushedTailIsSent) {
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  OpenConversation();
  ASSERT_FALSE(HasFatalFailure());
  const std::string data = Body(kBlock + 10);
  Write(data, {data.size()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(ktr::gr::PageSplitMode(port_));
  ASSERT_EQ(Held(), data.substr(kBlock));
  ASSERT_EQ(PrinterData(), data.substr(0, kBlock));
  const std::size_t before = sim_->Log().size();

  MarkSendBufferFlushed();
  EXPECT_EQ(ktr::gr::SendBlocks(port_, kBlock, 0, 0, 0), ktr::gr::SendResult::Done);
  EXPECT_EQ(RequestsFrom(before), (Names{"WRT"}));
  EXPECT_EQ(PrinterData(), data);
  EXPECT_EQ(ktr::gr::Part(port_).SendLen, 0u);
  EXPECT_EQ(ktr::gr::Part(port_).SendHasData, 0u);
  EXPECT_EQ(port_->State.Pending, 0u);
}

// A WRT exchange that fails at the socket (`fault` of the simulator's
// script) reports the failure as event `eventCode` and asks message 3020 with
// the page to restart from; the operator's continue (the first answer of the
// conversation) rebuilds the conversation on a new connection, and the pages
// from the restart page on go again from the record file. The job's six
// pages come two to a block; the printer fails the job's third block, after
// printing (and reporting) the first four pages.
void GrJobStart::FailedWriteAsks3020(const std::string& fault, WORD eventCode, std::size_t dataSize) {
  monitorFolder_ = true;
  Begin("pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\nat WRT#3 " + fault + "\n");
  ASSERT_FALSE(HasFatalFailure());
  OpenConversation();
  ASSERT_FALSE(HasFatalFailure());
  // A silent printer is given up after one second.
  port_->Job->Target.TargetResetTime = 1;
  ktr::mon::ForgetConversations(port_);

  std::string data;
  for (int page = 0; page < 6; ++page) data += std::to_string(page) + Body(kBlock / 2 - 2) + "\f";
  Write(data, {data.size()});
  ASSERT_FALSE(HasFatalFailure());
  const auto asked = ktr::mon::MessagesAsked(port_);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 3020u);
  EXPECT_EQ(port_->MsgRec->Word(ktr::mon::SndMsgOfs::StpPage), 4u);
  EXPECT_EQ(port_->MsgRec->Word(ktr::mon::SndMsgOfs::RestartPage), 5u);
  const auto events = EventsWithCode(eventCode);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings, (std::vector<std::u16string>{kPrinter, kDocument, ktr::mon::Fmt("%08x", job_)}));
  EXPECT_EQ(events[0].data.size(), dataSize);
  EXPECT_TRUE(EventsWithCode(eventCode == 301 ? 302 : 301).empty());
  // The conversation on the new connection got pages 5 and 6 from the
  // record file, and the job goes on.
  EXPECT_EQ(port_->State.Pending & Pending::AbortJob, 0u);
  int asgn = 0;
  for (const auto& req : sim_->Log()) asgn += req.Name() == "ASGN";
  EXPECT_EQ(asgn, 2);
  const std::vector<std::string> pages = ktr::sim::SplitPages(data);
  EXPECT_EQ(PrinterData(), pages[4] + pages[5]);
  EXPECT_EQ(ktr::gr::Part(port_).SendLen, 0u) << "the block that failed went from the record file";
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
}

// The end of the printer's current print data: in page-split mode the send
// buffer goes out first, with its short tail.
TEST_F(GrJobStart, TheTerminationSendsWhatIsLeftThenIctlTerm) {
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  OpenConversation();
  ASSERT_FALSE(HasFatalFailure());
  // A page-split job (its header asks for FNP) whose data are less than a block.
  const std::string tail = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n") + "last page\f";
  Write(tail, {tail.size()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::gr::PageSplitMode(port_));
  const ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
  ASSERT_EQ(part.SendHasData, 1u);
  const std::size_t before = sim_->Log().size();

  EXPECT_TRUE(ktr::gr::FlushAndTerminate(port_));
  EXPECT_EQ(RequestsFrom(before), (Names{"WRT", "ICTL TERM"}));
  EXPECT_EQ(PrinterData(), tail);
  EXPECT_EQ(part.SendLen, 0u);
  EXPECT_EQ(part.SendFlush, 0u);
  EXPECT_EQ(port_->State.Pending, 0u);
}

// Outside page-split mode only the termination goes; the data waiting in
// the send buffer stay for the end of the job.
TEST_F(GrJobStart, OutsidePageSplitModeTheTerminationGoesAlone) {
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  OpenConversation();
  ASSERT_FALSE(HasFatalFailure());
  const std::string tail = "last page\f";
  Write(tail, {tail.size()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(ktr::gr::PageSplitMode(port_));
  ASSERT_EQ(ktr::gr::Part(port_).SendHasData, 1u);
  const std::size_t before = sim_->Log().size();

  EXPECT_TRUE(ktr::gr::FlushAndTerminate(port_));
  EXPECT_EQ(RequestsFrom(before), (Names{"ICTL TERM"}));
  EXPECT_EQ(Held(), tail);
  EXPECT_EQ(port_->State.Pending, 0u);
}

// A resend that comes right after a large write reads every byte of the job
// from the record file: the first piece (large enough to go to the record
// file's writer) and the second (still gathered) are both in the file when
// the pages from the restart page go again. Eight pages of 60,000 bytes in
// blocks of 32,640; the printer drops the connection at the twelfth block,
// after printing (and reporting) the first five pages.
TEST_F(GrJobStart, AResendRightAfterALargeWriteReadsEveryByteFromTheRecordFile) {
  monitorFolder_ = true;
  Begin("pages form-feed\nmodel KTR-GR7\nbuffer-size 32768\nat WRT#12 drop\n");
  ASSERT_FALSE(HasFatalFailure());
  OpenConversation();
  ASSERT_FALSE(HasFatalFailure());
  ktr::mon::ForgetConversations(port_);

  constexpr std::size_t kPage = 60000;
  static_assert(300000 >= ktr::gr::kRecFileWriteBytes && 180000 < ktr::gr::kRecFileWriteBytes);
  std::string data;
  for (int page = 0; page < 8; ++page) data += std::to_string(page) + Body(kPage - 2) + "\f";
  Write(data, {300000, 180000});
  ASSERT_FALSE(HasFatalFailure());
  const auto asked = ktr::mon::MessagesAsked(port_);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 3020u);
  EXPECT_EQ(port_->MsgRec->Word(ktr::mon::SndMsgOfs::RestartPage), 6u);
  EXPECT_EQ(port_->State.Pending & Pending::AbortJob, 0u);
  int asgn = 0;
  for (const auto& req : sim_->Log()) asgn += req.Name() == "ASGN";
  EXPECT_EQ(asgn, 2);
  // The new conversation got pages 6 to 8 whole, from the record file.
  EXPECT_TRUE(PrinterData() == data.substr(5 * kPage)) << PrinterData().size();
  const std::vector<std::string> pages = ktr::sim::SplitPages(data);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
}

TEST_F(GrJobStart, AConnectionDroppedAtAWriteAsksMessage3020AndContinuesOnANewConnection) {
  FailedWriteAsks3020("drop", 302, 4);
}

TEST_F(GrJobStart, APrinterSilentAtAWriteAsksMessage3020AfterItsTimeOut) {
  FailedWriteAsks3020("silence", 301, 0);
}

// The form check asks the operator for the job's paper only when the port
// checks forms and the job's form differs from the printer's.
TEST_F(GrJobStart, AJobWhosePaperDiffersFromThePrintersAsksTheOperatorToChangeIt) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  OpenConversation();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    DWORD formCode, formFlag, checked;
    std::u16string jobForm, printerForm;
    bool asked;
  };
  const Case cases[] = {
      {1, 1, 0, u"A3", u"A4", true},   {1, 1, 0, u"A4", u"A4", false}, {1, 0, 0, u"A3", u"A4", false},
      {3, 1, 0, u"A3", u"A4", false},  {4, 0, 0, u"B5", u"A4", true},  {1, 1, 1, u"A3", u"A4", false},
  };
  ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
  // The printer's entry in the recovery store, as the port's creation makes it.
  {
    const std::u16string folder(ktr::mon::TextOf(port_->Common().SpoolDir, 256));
    const std::u16string key(ktr::mon::TextOf(port_->Job->Target.TargetAddress, 256));
    std::byte detail[16] = {};
    ASSERT_TRUE(ktr::mon::AddRecoveryPort(port_, folder.c_str(), key.c_str(), detail));
  }
  for (const Case& c : cases) {
    ktr::mon::ForgetConversations(port_);
    port_->Port().FormCode = c.formCode;
    part.FormFlag = c.formFlag;
    part.FormChecked = c.checked;
    ktr::mon::CopyText(part.FormName, 36, c.formFlag ? c.jobForm : u"");
    ktr::mon::CopyText(part.JobPaperCode, 33, c.jobForm);
    ktr::mon::CopyText(part.PaperCode, 33, c.printerForm);
    ktr::mon::CopyText(port_->MsgRec->Text(SndMsg::PaperName), 256, u"");
    port_->State.PrintedPages = 2;

    // The operator's answer (continue) lets the job go on.
    EXPECT_EQ(ktr::gr::ChkJobForm(port_, 0), ktr::gr::FormCheck::GoOn) << c.formCode << ' ' << ktr::WideToUtf8(c.jobForm);
    // A port without form check leaves the mark alone.
    EXPECT_EQ(part.FormChecked, c.formCode == 3 ? c.checked : 1u);
    EXPECT_EQ(port_->State.Pending & Pending::AbortJob, 0u);
    const auto asked = ktr::mon::MessagesAsked(port_);
    if (!c.asked) {
      EXPECT_TRUE(asked.empty()) << c.formCode << ' ' << ktr::WideToUtf8(c.jobForm);
      continue;
    }
    ASSERT_EQ(asked, std::vector<DWORD>{1110});
    EXPECT_EQ(Text(SndMsg::PaperName, 256), c.formFlag ? c.jobForm : u"");
    EXPECT_EQ(port_->MsgRec->Word(ktr::mon::SndMsgOfs::StpPage), 2u);
    EXPECT_EQ(port_->MsgRec->Word(ktr::mon::SndMsgOfs::RestartPage), 3u);
    // The recovery store keeps the printer's form for the next job.
    std::memset(part.PaperCode, 0, sizeof part.PaperCode);
    EXPECT_TRUE(ktr::gr::TakeSavedPaperCode(port_));
    // (A port that always changes forms keeps no saved form.)
    EXPECT_EQ(ktr::mon::TextOf(part.PaperCode, 33), c.formCode == 4 ? u"" : c.printerForm);
  }
}

// The job's first data open the printer session when none is open and make
// the record file; a printer that cannot be reached fails the job.
TEST_F(GrJobStart, TheFirstDataOpenTheSessionAndMakeTheRecordFile) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::CreateFolder(ktr::mon::MonitorFolder(port_)));
  ASSERT_EQ(port_->State.SessionFlags & SessionFlags::Connected, 0u);
  EXPECT_TRUE(ktr::gr::PrepareRecFile(port_));
  EXPECT_NE(port_->State.SessionFlags & SessionFlags::Connected, 0u);
  const auto log = sim_->Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].Name(), "ASGN");
  EXPECT_EQ(port_->State.RecFileFlags, ktr::gr::RecFileFlags::Open);
  const std::u16string name = ktr::gr::RecFileName(port_);
  EXPECT_TRUE(fs::exists(ktr::MapWindowsPath(name)));

  // With the session open nothing more goes to the printer.
  const std::size_t before = sim_->Log().size();
  EXPECT_TRUE(ktr::gr::PrepareRecFile(port_));
  EXPECT_EQ(sim_->Log().size(), before);
  EXPECT_EQ(ktr::gr::RecFileName(port_), name);
}

TEST_F(GrJobStart, APrinterThatCannotBeReachedAtTheFirstDataFailsTheJob) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  sim_->Stop();
  EXPECT_FALSE(ktr::gr::PrepareRecFile(port_));
  EXPECT_EQ(port_->State.Pending & (Pending::AbortJob | Pending::ConnectionBroken),
            Pending::AbortJob | Pending::ConnectionBroken);
  EXPECT_EQ(port_->RecFile, nullptr);
}

// A write that finds the disk full reports the file, its size and the disk's
// figures, and gives the record file up for the rest of the job.
TEST_F(GrJobStart, AFullDiskGivesTheRecordFileUpWithItsFigures) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  ASSERT_TRUE(ktr::mon::CreateFolder(ktr::mon::MonitorFolder(port_)));
  char16_t name[ktr::gr::kRecFileNameChars];
  ASSERT_TRUE(ktr::gr::MakeRecFileName(name, port_));
  // The record file's own events (the monitor's start reports others).
  auto writeEvents = [] {
    std::vector<MonEvent> rw;
    for (const auto& e : EventsWithCode(1001))
      if (e.data.size() >= 16 && std::string(reinterpret_cast<const char*>(e.data.data()) + 8, 2) == "RW")
        rw.push_back(e);
    return rw;
  };
  // The gathered bytes meet the full disk at the flush; a large write's worth
  // meets it in the record file's writer, and the job learns it at its next
  // piece or flush.
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "through the writer" : "at the flush");
    ASSERT_TRUE(ktr::gr::CreateJobRecFile(port_));
    // The open record file now leads to a device that is always full.
    ktr::SharedFile* open = ktr::gr::RecFileOf(port_);
    ASSERT_NE(open, nullptr);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_EQ(::dup2(full, open->Descriptor()), open->Descriptor());
    ::close(full);

    const std::string big(ktr::gr::kRecFileWriteBytes, 'L');
    if (large) ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(big.data()), static_cast<DWORD>(big.size()));
    const std::string data(100, 'd');
    ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(data.data()), 100);
    ktr::gr::FlushRecFile(port_);
    EXPECT_EQ(port_->State.RecFileFlags, ktr::gr::RecFileFlags::GivenUp);
    EXPECT_EQ(port_->RecFile, nullptr);
    const auto events = writeEvents();
    ASSERT_EQ(events.size(), large ? 2u : 1u);
    const auto& raw = events.back().data;
    ASSERT_GE(raw.size(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data()) + 8, 2), "RW");
    DWORD error = 0;
    std::memcpy(&error, raw.data() + 12, 4);
    EXPECT_EQ(error, 112u);
    const std::string texts(reinterpret_cast<const char*>(raw.data()) + 16, raw.size() - 16);
    EXPECT_NE(texts.find(ktr::WideToAnsi(ktr::mon::TextOf(name))), std::string::npos);
    EXPECT_NE(texts.find("RecfileSize:"), std::string::npos);
    EXPECT_NE(texts.find("AvailDisk:"), std::string::npos);
    // Given up: later blocks are not tried again.
    ktr::gr::CheckRecFileDisk(port_, reinterpret_cast<const BYTE*>(big.data()), static_cast<DWORD>(big.size()));
    ktr::gr::FlushRecFile(port_);
    EXPECT_EQ(writeEvents().size(), large ? 2u : 1u);
  }
}

// On a port that keeps its conversation between jobs the job control takes
// the job: it gets a job slot whose message record the start fills.
TEST_F(GrJobStart, WithTheReleaseDelayTheJobControlGivesTheJobItsSlot) {
  relsDelay_ = u"30";
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(port_->JobCont, nullptr);
  ASSERT_NE(port_->Thread, nullptr);
  const ktr::mon::ContJobEntry* e = port_->JobCont->Cur;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(port_->JobCont->Last, e);
  EXPECT_EQ(e->JobId, job_);
  EXPECT_NE(e->Flags & ktr::mon::ContJobFlags::InProgress, 0u);
  EXPECT_EQ(port_->MsgRec, &e->MsgRec);
  EXPECT_EQ(ktr::mon::TextOf(e->MsgRec.Text(SndMsg::DocumentName), 256), kDocument);
  EXPECT_EQ(e->MsgRec.Word(SndMsg::JobID), job_);
  EXPECT_EQ(port_->JobCont->FirstJobId, job_);
  EXPECT_EQ(port_->State.SessionFlags & SessionFlags::Started, SessionFlags::Started);
  EXPECT_EQ(port_->State.Pending, 0u);
}

// The header's attributes reach the operator's page figures, the job's form
// and the banner choice.
TEST_F(GrJobStart, TheJobsAttributesReachTheMessageTheFormAndTheBanners) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::int32_t nupFlag, nupCount;
    DWORD pages, perCopy;
  };
  const Case cases[] = {{1, 4, 10, 3}, {1, 4, 3, 1}, {1, 4, 8, 2}, {0, 4, 10, 10}, {1, 0, 10, 10}, {1, 1, 7, 7}};
  for (const Case& c : cases) {
    ktr::grcat::JobAttrInfo attrs;
    attrs.NupFlag = c.nupFlag;
    attrs.NupCount = c.nupCount;
    port_->MsgRec->SetWord(SndMsg::AllPage, c.pages);
    ktr::gr::ApplyJobAttributes(port_, 1, attrs);
    EXPECT_EQ(port_->MsgRec->Word(SndMsg::AllPage), c.perCopy) << c.nupCount << ' ' << c.pages;
  }

  // The form of the header becomes the job's form; the sender's user name
  // comes from the header when it gives one.
  ktr::grcat::JobAttrInfo attrs;
  attrs.FormFlag = 1;
  const std::u16string form = u"A3-TRAY2";
  std::copy(form.begin(), form.end(), attrs.FormName.begin());
  attrs.MsgExtraFlag = 1;
  const std::u16string user = u"operator-7";
  std::copy(user.begin(), user.end(), attrs.MsgExtraText.begin());
  ktr::gr::ApplyJobAttributes(port_, 1, attrs);
  ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
  EXPECT_EQ(ktr::mon::TextOf(part.JobPaperCode, 33), form);
  EXPECT_EQ(ktr::mon::TextOf(part.FormName, 36), form);
  EXPECT_EQ(part.FormFlag, 1u);
  EXPECT_EQ(Text(SndMsg::UserName, 57), user);
  attrs.FormFlag = 0;
  ktr::gr::ApplyJobAttributes(port_, 1, attrs);
  EXPECT_EQ(ktr::mon::TextOf(part.JobPaperCode, 33), u"");

  // The banner request of the header against the port's banner setting.
  struct Banner {
    DWORD portPrint, priority;
    std::int32_t request;
    DWORD flags;
  };
  const Banner banners[] = {{0, 0, 2, 2}, {0, 0, 0, 0}, {0, 0, 4, 0}, {3, 0, 2, 0},
                            {3, 1, 2, 2}, {3, 1, -1, 0}, {0, 0, -1, 0}};
  for (const Banner& b : banners) {
    ktr::gr::LayoutOf(port_).JobInfo->Flags = 0xFFFFFFFFu;
    port_->Port().BannerPrint = b.portPrint;
    port_->Port().BannerPriority = b.priority;
    ktr::grcat::JobAttrInfo a;
    a.BannerRequest = b.request;
    ktr::gr::ApplyJobAttributes(port_, 1, a);
    EXPECT_EQ(ktr::gr::LayoutOf(port_).JobInfo->Flags, b.flags) << b.portPrint << ' ' << b.priority << ' ' << b.request;
  }
}

}  // namespace
