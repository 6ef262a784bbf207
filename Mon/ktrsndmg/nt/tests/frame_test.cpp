// The sender frame: the routing list, and the real sender programs against a
// shared record made as the monitor makes it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Mon/ktrsndmg/nt/sender_frame.h"
#include "Mon/ktrsndmg/nt/tests/service_peer.h"
#include "platform/base/paths.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace ktr::snd;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

// ---- routing list ------------------------------------------------------------

struct RoutingCase {
  const char* name;
  SendParams params;
  DWORD replyTo;
  bool application;
  bool withReply;
  std::vector<std::string> entries;
  int replyDest;
};

// The order is own host, client, then the two message clients. All four are plain strings, so a
// swapped pair still compiles and just tests another case.
SendParams Hosts(std::string srv, std::string clt, std::string m1, std::string m2) {
  SendParams p;
  p.PrtSrv = std::move(srv);
  p.PrtClt = std::move(clt);
  p.MsgClt1 = std::move(m1);
  p.MsgClt2 = std::move(m2);
  return p;
}

TEST(SenderRouting, ListsByReplyTarget) {
  const RoutingCase cases[] = {
      {"client first", Hosts("10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"), 1, false, true,
       {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.1"}, 1},
      {"own host first", Hosts("10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"), 3, false, true,
       {"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.2"}, 4},
      {"other reply target: client last", Hosts("10.0.0.1", "10.0.0.2", "10.0.0.3", ""), 0, false, true,
       {"10.0.0.3", "10.0.0.1", "10.0.0.2"}, 3},
      {"MsgClt1 and own host the same", Hosts("10.0.0.1", "10.0.0.2", "10.0.0.1", ""), 1, false, true,
       {"10.0.0.2", "10.0.0.1"}, 1},
      {"repeat of the client before it", Hosts("10.0.0.1", "10.0.0.2", "10.0.0.2", ""), 0, false, true,
       {"10.0.0.1", "10.0.0.2"}, 2},
      {"names compared without case", Hosts("HOSTA", "hostb", "HostB", "hosta"), 0, false, true,
       {"hosta", "hostb"}, 2},
      {"application message has no reply destination", Hosts("10.0.0.1", "10.0.0.2", "10.0.0.3", ""), 1, true,
       true, {"10.0.0.2", "10.0.0.3", "10.0.0.1"}, 0},
      {"message manager has no reply destination", Hosts("10.0.0.1", "10.0.0.2", "", ""), 1, false, false,
       {"10.0.0.2", "10.0.0.1"}, 0},
      {"nothing set", Hosts("", "", "", ""), 1, false, true, {}, 0},
      {"own host only", Hosts("10.0.0.1", "", "", ""), 3, false, true, {"10.0.0.1"}, 0},
  };
  for (const auto& c : cases) {
    // The expectations below do not stop the loop, so the case name is what ties a failure to its
    // row.
    SCOPED_TRACE(c.name);
    const RoutingList r = BuildRoutingList(c.params, c.replyTo, c.application, c.withReply);
    EXPECT_EQ(r.Entries, c.entries);
    EXPECT_EQ(r.ReplyDest, c.replyDest);
  }
}

// A short host is filled with blanks so that the line keeps its width. A host of 34 characters, as
// long as the length passed in, is neither cut nor run into the line end: it still gets one blank
// after it.
TEST(SenderRouting, RecordLinesKeepTheirColumns) {
  RoutingList r;
  r.Entries = {"10.0.0.2", std::string(34, 'h')};
  EXPECT_EQ(RoutingRecord(r, 34), "routing[0] = 10.0.0.2                       \nrouting[1] = " + std::string(34, 'h') + " ");
}

// ---- log records ----------------------------------------------------------------

std::unique_ptr<SndMsgRec> NewRecord() {
  auto rec = std::make_unique<SndMsgRec>();
  // The tests set just the fields they are about and expect the others to print as zero, such as
  // PageKind = 0 in the parameter dump.
  std::memset(rec->Bytes, 0, sizeof rec->Bytes);
  return rec;
}

// The same first error, kind 1 and code 2, is in the record for each row, so the result alone
// decides whether the end line shows it. 62, 64 and 65 append "-1-0x0002"; 0, 71 and 63 print the
// bare result.
TEST(SenderLogRecords, EndLineCarriesTheFirstErrorForStartSendAndWaitFailures) {
  const struct {
    int result;
    std::string end;
  } cases[] = {
      {0, "KTRSNDMG END [0000]                         "},
      {71, "KTRSNDMG END [0071]                         "},
      {62, "KTRSNDMG END [0062-1-0x0002]                "},
      {64, "KTRSNDMG END [0064-1-0x0002]                "},
      {65, "KTRSNDMG END [0065-1-0x0002]                "},
      {63, "KTRSNDMG END [0063]                         "},
  };
  auto rec = NewRecord();
  // Reply prints as eight decimal digits, so 10003 becomes 00010003, while the first error's code
  // below prints as four hexadecimal digits.
  rec->SetWord(Ofs::Reply, 10003);
  rec->SetWord(Ofs::RestartPage, 12);
  rec->SetWord(Ofs::PageKind, 2);
  rec->SetHalf(Ofs::FirstErrorKind, 1);
  rec->SetHalf(Ofs::FirstErrorCode, 2);
  for (const auto& c : cases)
    EXPECT_EQ(EndRecord(*rec, c.result), "Reply = 00010003, RestartPage = 0012, PageKind = 2\n" + c.end) << c.result;
}

TEST(SenderLogRecords, ParameterDumpByLogKind) {
  auto rec = NewRecord();
  rec->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
  rec->SetWord(Ofs::ErrKind, 3000);
  rec->SetWord(Ofs::SubKind, 4);
  // 0x08 prints as QS, filled with blanks to four characters so that the comma after it stays in
  // its column.
  rec->SetByte(Ofs::MsgKind, 0x08);
  rec->SetByte(Ofs::AplMsg, 1);
  rec->SetWord(Ofs::ReplyMsgSendTo, 3);
  rec->SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, u"web1");
  rec->SetHalf(Ofs::BtnPtn, 2);
  rec->SetWord(Ofs::MsgBtnFlag, 7);
  rec->SetWord(Ofs::LogSize, 64);
  rec->SetWord(Ofs::StpPage, 5);
  rec->SetWord(Ofs::AllPage, 9);
  rec->SetWord(Ofs::RestartPage, 6);
  rec->SetWord(Ofs::JobID, 12);
  rec->SetHalf(Ofs::NonNMsg, 1);
  // The dump mixes number styles: MsgOpe prints as lower-case hex with a prefix (0x1f), the status
  // bytes as bare upper-case hex (0B-C0), and AddNo as two digits (03).
  rec->SetByte(Ofs::MsgOpe, 0x1F);
  rec->SetByte(Ofs::AddNo, 3);
  SendParams raw;
  // PrtSrv comes from the parameters, not from the record. It is the last line of this part of the
  // dump, and the other hosts are not expected after it.
  raw.PrtSrv = "server1";
  const std::string head =
      "------------------------------------------------------------------------\nKTRSNDMG START\n"
      "ErrKind = 3000, SubKind = 0004\n"
      "MsgKind = QS  , Cooperation = 1, ReplyMsgSendTo = 3, AplMsg = 1\n";
  const std::string pages =
      "StpPage = 0005, AllPage  = 0009\nRestartPage = 0006, PageKind = 0\nJobID   = 0012, NonNMsg  = 0001\n";
  const std::string srv = "PrtSrv  = server1                           ";
  // Log kind 1 gives the short dump. The BtnPtn, LogKind and MsgOpe lines are left out although
  // their fields are already set above, so their absence is due to the kind.
  rec->SetWord(Ofs::LogKind, 1);
  {
    // A new SenderRecord is built after each change to the record, so the result does not depend
    // on when it reads the fields.
    SenderRecord r(*rec);
    EXPECT_EQ(ParameterDumpHead(r, raw), head + pages + srv);
  }
  rec->SetWord(Ofs::LogKind, 3);
  // The length is what brings the status into the ErrKind line: 8 shows the two bytes stored below
  // and the Data-purge flag along with them.
  rec->SetWord(Ofs::StatusLength, 8);
  rec->SetByte(Ofs::PrinterStatus, 0x0B);
  rec->SetByte(Ofs::PrinterStatus + 1, 0xC0);
  rec->SetWord(Ofs::DetailSize, 664);
  {
    SenderRecord r(*rec);
    EXPECT_EQ(ParameterDumpHead(r, raw),
              "------------------------------------------------------------------------\nKTRSNDMG START\n"
              "ErrKind = 3000, SubKind = 0004, PrinterStatus = 0B-C0, Data-purge = 0\n"
              "MsgKind = QS  , Cooperation = 1, ReplyMsgSendTo = 3, AplMsg = 1\n"
              "BtnPtn  = 0002, MsgBtnFlag = 0007\nLogKind = 3, LogSize = 0064\n" +
                  pages + "MsgOpe  = 0x1f, AddNo    = 03\n" + srv);
  }
  // A status length below 7 shows no status.
  rec->SetWord(Ofs::StatusLength, 6);
  rec->SetWord(Ofs::LogKind, 1);
  SenderRecord r(*rec);
  // The text is the same as for the first dump although the bytes 0B and C0 are still in the
  // record: with length 6 they are ignored.
  EXPECT_EQ(ParameterDumpHead(r, raw), head + pages + srv);
}

// The label takes 16 characters, so a host of 28 brings the line to 44, and one blank still
// follows it. Hosts that are not set keep their line, with blanks for the value.
TEST(SenderLogRecords, ConvertedHostsKeepTheirColumns) {
  SendParams p;
  p.PrtSrv = "10.0.0.1";
  p.PrtClt = std::string(28, 'c');
  EXPECT_EQ(ConvertedHostsRecord(p), "PrtSrv (conv) = 10.0.0.1                    \nPrtClt (conv) = " +
                                         std::string(28, 'c') + " \nMsgClt1(conv) =                             "
                                                               "\nMsgClt2(conv) =                             ");
}

// ---- the programs ------------------------------------------------------------

struct RunResult {
  // The default 0 is also the exit code of a successful send, so a caller must check ended before
  // it trusts this value.
  DWORD exitCode = 0;
  bool ended = false;
};

// A program that does not start comes back with ended false and exit code 0. One that runs past 60
// seconds is terminated and also has ended false, so a single ASSERT_TRUE(r.ended) in the caller
// catches both.
RunResult RunProgram(const char* program, const std::vector<std::string>& args) {
  ktr::Process p = ktr::Process::Start(ktr::testing::BinDir() / program, args);
  RunResult r;
  if (!p.Valid()) return r;
  r.ended = p.Wait(60000) == WAIT_OBJECT_0;
  // A sender that hangs must not go on running beside the next one, which may use the same shared
  // record.
  if (!r.ended) p.Terminate(255);
  r.exitCode = p.ExitCode();
  return r;
}

constexpr const char* kPrograms[] = {"ktrsndwa", "ktrsndsv", "ktrsndmg"};

// The three programs must agree on these codes. The argument's form is judged apart from the
// lookup: a well-formed number without a mapping gives 36, text that is no thread id gives 35.
TEST(SenderProgram, CommandLineAndMappingFailures) {
  const struct {
    std::vector<std::string> args;
    DWORD exitCode;
  } cases[] = {
      {{}, 30},                     // no argument
      {{"3999999999"}, 36},         // no mapping of that name
      {{"12ab"}, 35},               // not a thread id: never a name of a shared object
      {{"../../x"}, 35},
  };
  for (const char* program : kPrograms) {
    for (const auto& c : cases) {
      // The first case has no argument at all, so args[0] may be read only after the check for
      // empty.
      SCOPED_TRACE(std::string(program) + " " + (c.args.empty() ? "" : c.args[0]));
      const RunResult r = RunProgram(program, c.args);
      ASSERT_TRUE(r.ended);
      EXPECT_EQ(r.exitCode, c.exitCode);
    }
  }
}

// Plays the monitor's part. It creates the named record, fills in a message and hands the thread
// id to a sender as its argument; the test then reads the results from the same memory.
class SenderWithRecord : public ::testing::Test {
 protected:
  void SetUp() override { Prepare(); }
  // Kept apart from SetUp so that a test which runs several programs can give each a new record.
  void Prepare() {
    // The name is the same on each call, since it comes from the process id. The old view and
    // mapping must go before Create, or the next sender could meet the results of the one before.
    view_ = ktr::MappedView();
    mapping_.Close();
    // A thread id no monitor thread of this test has.
    tid_ = std::to_string(4000000000u - static_cast<unsigned>(GetCurrentProcessId()));
    // The process id keeps the name apart from that of another test process. Process id 1234, for
    // example, gives 4000000000 - 1234 = 3999998766.
    mapping_ = ktr::FileMapping::Create(ktr::sndmsg::kMapNamePrefix + tid_, ktr::sndmsg::kRecordSize);
    ASSERT_TRUE(mapping_.Valid());
    view_ = mapping_.Map(ktr::MapAccess::Write);
    ASSERT_TRUE(view_.Valid());
    // Points into view_ and owns nothing. It is good just until the next Prepare, which maps a new
    // view and sets it again.
    rec_ = reinterpret_cast<SndMsgRec*>(view_.Data().data());
    // Must match the fields set below: the sender's log is expected in LogFolder followed by
    // PortName, here C:\SPOOL and GR01.
    logDir_ = ktr::MapWindowsPath(std::string_view("C:\\SPOOL\\GR01"));
    fs::create_directories(logDir_);
    rec_->SetText(Ofs::PortName, Width::PortName, u"GR01");
    rec_->SetText(Ofs::LogFolder, Width::LogFolder, u"C:\\SPOOL");
    rec_->SetText(Ofs::PrinterName, Width::PrinterName, u"GR Printer");
    rec_->SetText(Ofs::DocumentName, Width::DocumentName, u"report.prn");
    rec_->SetText(Ofs::PrtClt, Width::Host, u"127.0.0.2");
    rec_->SetText(Ofs::MsgClt1, Width::Host, u"127.0.0.3");
    rec_->SetWord(Ofs::ReplyMsgSendTo, 1);
    rec_->SetWord(Ofs::ErrKind, 3000);
    rec_->SetWord(Ofs::JobID, 12);
    rec_->SetWord(Ofs::LogKind, 3);
    // A value no finished sender is expected to leave, so a result read after the run was written
    // by the program.
    rec_->SetInt(Ofs::SndResult, ktr::sndmsg::kNoResult);
    // A leftover id. The sender has to clear it, and a message that was not delivered must end
    // with 0 here.
    rec_->SetInt(Ofs::MsgId, 77);
    rec_->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
    rec_->SetWord(Ofs::DetailSize, ktr::sndmsg::kDetailSizeValue);
    // The result area and the overlay name as an earlier message left them,
    // and the monitor's launch words.
    for (std::size_t i = 0; i < Width::LaunchArea + Width::OvlName; ++i) rec_->SetByte(Ofs::LaunchArea + i, 0xAB);
    // Set after the fill so that the words hold real values and not 0xAB bytes. The stage 1 is
    // looked for again after the run.
    rec_->SetWord(Ofs::LaunchStage, 1);
    rec_->SetWord(Ofs::LaunchOk, 0);
    rec_->SetWord(Ofs::LaunchCode, 0);
    rec_->SetWord(Ofs::LaunchError, 0);
  }
  // Reads the file anew on each call, so it must be called after the sender has ended to see the
  // whole log.
  std::string Log() const { return ktr::testing::ReadFile(logDir_ / "ktrmsg.log"); }
  std::string tid_;
  ktr::FileMapping mapping_;
  ktr::MappedView view_;
  SndMsgRec* rec_ = nullptr;
  fs::path logDir_;
};

// Without a message service on this computer ktrsndwa ends with 61; without
// the message manager ktrsndmg with 71; ktrsndsv, whose gateway reaches no
// service (the record names none), with 62.
TEST_F(SenderWithRecord, UndeliveredMessageEndsWithItsResultInRecordAndExitCode) {
  const struct {
    const char* program;
    int result;
  } cases[] = {{"ktrsndwa", 61}, {"ktrsndsv", 62}, {"ktrsndmg", 71}};
  for (const auto& [program, result] : cases) {
    SCOPED_TRACE(program);
    // SetUp has already prepared a record for the first program. The later ones need a new one,
    // because the run before has replaced the result, the message id and the 0xAB fill.
    Prepare();
    const RunResult r = RunProgram(program, {tid_});
    ASSERT_TRUE(r.ended);
    // The same number has to arrive three ways: as the exit code, in SndResult and in FinalResult.
    EXPECT_EQ(r.exitCode, static_cast<DWORD>(result));
    EXPECT_EQ(rec_->Int(Ofs::SndResult), result);
    EXPECT_EQ(rec_->Int(Ofs::FinalResult), result);
    EXPECT_EQ(rec_->Int(Ofs::MsgId), 0);
    EXPECT_EQ(rec_->Word(Ofs::DeliveryState), ktr::sndmsg::kDeliveryPending);
    EXPECT_EQ(rec_->Word(Ofs::DetailPtr), ktr::sndmsg::kDetailPresent);
    // The sender's part of the result area was cleared (the message
    // manager's sender keeps what each destination answered there); the
    // monitor's launch words were not.
    const bool manager = std::string(program) == "ktrsndmg";
    // Each byte was 0xAB before the run, so a zero proves that the sender cleared it. The bytes
    // with an expected value of their own are left out of the check.
    for (std::size_t i = 0; i < Width::SenderLaunchPart; ++i) {
      const std::size_t at = Ofs::LaunchArea + i;
      const bool finalResult = at >= Ofs::FinalResult && at < Ofs::FinalResult + 4;
      // 7996 is the end of the last destination word checked below: 7972 + 20 + 4.
      const bool destination = manager && at < 7996;
      if (!finalResult && !destination) {
        ASSERT_EQ(rec_->Byte(at), 0) << i;
      }
    }
    if (manager) {
      // Without the manager every destination failed: the message client
      // (class 16) and the job's client (class 32), each with the negated
      // environment result and the send result.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec_->Bytes + 7924)), "127.0.0.3");
      EXPECT_EQ(rec_->Int(7924 + 16), 2);
      EXPECT_EQ(rec_->Int(7924 + 20), -2);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec_->Bytes + 7972)), "127.0.0.2");
      EXPECT_EQ(rec_->Int(7972 + 20), -2);
      // The base process could not be looked for: no install folder.
      EXPECT_EQ(rec_->Half(Ofs::TlowProcState), 255);
      EXPECT_EQ(rec_->Word(Ofs::TlowProcError), 2u);
    }
    EXPECT_EQ(rec_->Word(Ofs::LaunchStage), 1u);
    // The first error: the service's main mailslot that could not be opened
    // (a mailslot step), or the gateway's START reply with status 1 (a
    // status in a service reply).
    const WORD kind = result == 61 ? 1 : result == 62 ? 3 : 0;
    const WORD code = result == 61 ? 2 : result == 62 ? 1 : 0;
    // The record keeps the first error even where the end line does not show it: 61 stores kind 1
    // and code 2 here, but its log ends with plain [0061].
    EXPECT_EQ(rec_->Half(Ofs::FirstErrorKind), kind);
    EXPECT_EQ(rec_->Half(Ofs::FirstErrorCode), code);
    EXPECT_EQ(rec_->Word(Ofs::OvlName), 0xABABABABu);  // past the result area: untouched
    const std::string log = Log();
    // The record functions join their lines with \n alone, while the file has \r\n, so the texts
    // searched for here differ from those in the tests above.
    EXPECT_NE(log.find("KTRSNDMG START\r\n"), std::string::npos);
    EXPECT_NE(log.find("ErrKind = 3000, SubKind = 0000\r\n"), std::string::npos);
    // Prepare leaves MsgKind at zero, and that prints as TLOW.
    EXPECT_NE(log.find("MsgKind = TLOW, Cooperation = 0, ReplyMsgSendTo = 1, AplMsg = 0\r\n"), std::string::npos);
    EXPECT_NE(log.find("LogKind = 3, LogSize = 0000\r\n"), std::string::npos);
    EXPECT_NE(log.find("JobID   = 0012, NonNMsg  = 0000\r\n"), std::string::npos);
    EXPECT_NE(log.find("PrtClt  = 127.0.0.2                         "), std::string::npos);
    EXPECT_NE(log.find("routing[0] = 127.0.0.2                      "), std::string::npos);
    EXPECT_NE(log.find("routing[1] = 127.0.0.3                      "), std::string::npos);
    // The "[00" prefix fits because the results here have two digits. 62 needs its own text, as
    // its end line adds kind 3 and code 1 of the first error.
    const std::string end = result == 62 ? "[0062-3-0x0001]" : "[00" + std::to_string(result) + "]";
    EXPECT_NE(log.find("Reply = 00000000, RestartPage = 0000, PageKind = 0\r\nKTRSNDMG END " + end), std::string::npos)
        << log;
    // Without this, the next program's searches could be met by lines that this one wrote.
    fs::remove(logDir_ / "ktrmsg.log");
  }
}

TEST_F(SenderWithRecord, RecordWithoutDetailBlockStaysWithout) {
  rec_->SetWord(Ofs::DetailPtr, 0);
  // Zeroed first, so that the loop after the run shows whether the sender wrote into a detail area
  // that the record says is absent.
  rec_->Clear(Ofs::Detail, Width::Detail);
  rec_->SetWord(Ofs::LogKind, 2);
  const RunResult r = RunProgram("ktrsndwa", {tid_});
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 61u);
  EXPECT_EQ(rec_->Word(Ofs::DetailPtr), 0u);
  // ASSERT stops at the first byte that differs, instead of reporting each byte of the area.
  for (std::size_t i = 0; i < Width::Detail; ++i) ASSERT_EQ(rec_->Byte(Ofs::Detail + i), 0) << i;
  EXPECT_EQ(rec_->Int(Ofs::SndResult), 61);
}

// SetUp has created the log folder, so a missing file comes from the log kind and not from a
// missing path. The result is still 71, as with a log.
TEST_F(SenderWithRecord, LogKindTwoCreatesNoLog) {
  rec_->SetWord(Ofs::LogKind, 2);
  const RunResult r = RunProgram("ktrsndmg", {tid_});
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 71u);
  EXPECT_FALSE(fs::exists(logDir_ / "ktrmsg.log"));
}

TEST_F(SenderWithRecord, NoticeWithoutClientHasNoRoute) {
  rec_->SetWord(Ofs::ErrKind, 100);
  rec_->Clear(Ofs::PrtClt, Width::Host);
  const RunResult r = RunProgram("ktrsndwa", {tid_});
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 71u);
  const std::string log = Log();
  EXPECT_EQ(log.find("routing["), std::string::npos);
  // Shows that the log was written at all; otherwise the missing routing lines would prove
  // nothing.
  EXPECT_NE(log.find("ErrKind = 0100"), std::string::npos);
}

// The exit code is left unchecked, since no service runs here and the dump line is what counts.
TEST_F(SenderWithRecord, PrinterStatusShownWhenTheMonitorStoredIt) {
  rec_->SetWord(Ofs::StatusLength, 8);
  rec_->SetByte(Ofs::PrinterStatus, 0x56);
  rec_->SetByte(Ofs::PrinterStatus + 1, 0x7A);
  rec_->SetByte(Ofs::DataPurge, 1);
  rec_->SetWord(Ofs::SubKind, 3);
  const RunResult r = RunProgram("ktrsndwa", {tid_});
  ASSERT_TRUE(r.ended);
  EXPECT_NE(Log().find("ErrKind = 3000, SubKind = 0003, PrinterStatus = 56-7A, Data-purge = 1\r\n"),
            std::string::npos);
}

// ktrsndwa against a stand-in service: the answer in the record and the
// conversation in the message log.
TEST_F(SenderWithRecord, KtrsndwaAnswerAndItsConversationInTheLog) {
  rec_->SetWord(Ofs::NonNMsg, 1);
  ktr::sndtest::PeerScript script;
  script.capabilities = 0x1D;  // the printer's-own flag not valid: the routingIP record is written
  script.page = 5;
  ktr::sndtest::ServicePeer peer(script);
  ASSERT_TRUE(peer.Ok());
  const RunResult r = RunProgram("ktrsndwa", {tid_});
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(rec_->Int(Ofs::SndResult), 0);
  EXPECT_EQ(rec_->Word(Ofs::Reply), 10000u);
  EXPECT_EQ(rec_->Word(Ofs::RestartPage), 5u);
  const std::string log = Log();
  const char* lines[] = {
      "  Mail Write call (START    )-> SMAIN       ",
      "  Mail Write rtn  [0x00000000]              ",
      "  Mail Read rtn   (START-REP)<- SMSGC\r\n                  [0x00000000-0x00000000]   ",
      "ReplyMessage =>                             ",
      "  Mail Write call (SNDM     )-> SMSGC       ",
      "routingIP = 0x7f000002 0x7f000003 ",
      "\r\nPrtCltNo = 1                                ",
      "Message Send To = 0x00000000 By 1           ",
      "ReceiveMessage =>                           ",
      "  Mail Read rtn   (RSLT -REP)<- SMSGC",
      "  Mail Write call (END      )-> SMAIN       ",
      "  Mail Read rtn   (END  -REP)<- SMSGC",
      "Reply = 00010000, RestartPage = 0005, PageKind = 1\r\nKTRSNDMG END [0000]",
  };
  std::size_t at = 0;
  for (const char* line : lines) {
    // Each search starts where the last line was found, so the order is checked as well as the
    // presence. Other text may stand between two lines.
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
}

}  // namespace
