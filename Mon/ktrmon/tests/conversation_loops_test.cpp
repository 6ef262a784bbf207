// The J kind inside the library's operator conversations: a restart from a
// page answered in the count wait goes on as a continue with the page
// counter's floor; the parser resends from the page the answer names and a
// restart answered in the poll wait leaves the next ICTL reply uncounted;
// the paper-check marks after a wait; the waits behave as with MsgJobCnt 2;
// the exchanging wait polls the printer with the kind's own requests and
// keeps the document open when the printer stops answering. And the state
// machine's conversations against the simulator in J mode: printer errors
// and warnings with the polling wait (its three endings), the link-failure
// message with its events and the session opened again, and an address
// change left over from an earlier answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "engine/j_conv.h"
#include "engine/j_kind.h"
#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"

namespace ktr::j {
namespace {

using namespace ktr::mon;
using namespace ktr::mon::testing;
using namespace ktr::protocol;
using Names = std::vector<std::string>;
using Mode = sim::PrinterSimulator::Mode;

class JPort : public ConnPort {
 public:
  JPort() : ConnPort(ConnPortOptions{&TheJKindEngine()}) {}
  JJobState& Job() { return JobOf(get()); }
  JParseState& Parse() { return *Job().CurrentParse; }
  // The message of a wait, offering the page after those printed.
  void Ask(DWORD msg, DWORD printed) {
    State().PrintedPages = printed;
    SndMsgRec& rec = *get()->MsgRec;
    rec.SetWord(SndMsgOfs::ErrKind, msg);
    rec.SetWord(SndMsgOfs::SubKind, 0);
    rec.SetWord(SndMsgOfs::StpPage, printed);
    rec.SetWord(SndMsgOfs::RestartPage, printed + 1);
  }
};

struct JPrinter : SimPrinter {
  explicit JPrinter(const std::string& script = "model KTR61\nprinter-type 0x81\n")
      : SimPrinter(script, "127.0.0.1", Mode::J) {}
};

Names After(const JPrinter& printer, std::size_t n) {
  Names all = printer.Names();
  return Names(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
}

class JConverseTest : public ConnTest {};

// ---- the J differences inside the waits -------------------------------------------

enum class Wait { Count, Poll };

struct ReplyCase {
  const char* name;
  Wait wait;
  const char* reply;  // the operator's answer
  DWORD decision;
  bool floor;          // the resume floor is in force
  DWORD parserRestart;  // the parser's restart page afterwards
  std::uint8_t skip;   // the next ICTL reply's counters are not counted
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class JConverseReply : public JConverseTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(JConverseReply, TakesTheAnswersPageAsTheKindDoes) {
  const ReplyCase& c = GetParam();
  JPort port;
  ktr::convtest::InstallReplyPeer(c.reply);
  port.Ask(3000, 6);
  port.Parse().RestartPage = 99;
  const ConverseResult r = c.wait == Wait::Count ? PrtMsgConverse(port.get()) : PrtMsgConversePoll(port.get());
  ASSERT_EQ(r, ConverseResult::Decided);
  EXPECT_EQ(port.State().Decision, c.decision);
  EXPECT_EQ(port.State().PrintedPages, 3u) << "the answer's page 4 is the page to resume from";
  EXPECT_EQ((port.State().SessionFlags & SessionFlags::RestartDecided) != 0, c.floor);
  if (c.floor) EXPECT_EQ(port->ResendPage, 3u);
  EXPECT_EQ(port.Parse().RestartPage, c.parserRestart);
  EXPECT_EQ(port.Job().SkipIctlCount, c.skip);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JConverseReply,
    ::testing::Values(
        // 10005 in the count wait: a continue at once, the floor at the new page.
        ReplyCase{"CountRestartPage", Wait::Count, "10005@4", Decision::Continue, true, 4, 0},
        ReplyCase{"CountRestartTestPrint", Wait::Count, "10004@4", Decision::RestartFromPage, true, 4, 0},
        // The poll wait keeps the library's decisions and skips the next count.
        ReplyCase{"PollRestartPage", Wait::Poll, "10005@4", Decision::RestartFromPage5, true, 4, 1},
        ReplyCase{"PollRestartTestPrint", Wait::Poll, "10004@4", Decision::RestartFromPage, true, 4, 1},
        ReplyCase{"PollContinue", Wait::Poll, "10000@4", Decision::RestartFromPage5, true, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct MarkCase {
  const char* name;
  Wait wait;
  DWORD msg;
  const char* reply;
  std::uint32_t formMark;  // FormBlockMark afterwards (FormBlockCount 3, marks 1 before)
  std::uint32_t keptMark;
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class JConverseMarks : public JConverseTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(JConverseMarks, ThePaperCheckFollowsWhetherTheAnswerMovedThePage) {
  const MarkCase& c = GetParam();
  JPort port;
  ktr::convtest::InstallReplyPeer(c.reply);
  port.Ask(c.msg, 5);
  port.Parse().FormBlockCount = 3;
  port.Parse().FormBlockMark = 1;
  Part(port.get()).KeptFormMark = 1;
  const ConverseResult r = c.wait == Wait::Count ? PrtMsgConverse(port.get()) : PrtMsgConversePoll(port.get());
  ASSERT_EQ(r, ConverseResult::Decided);
  EXPECT_EQ(port.Parse().FormBlockMark, c.formMark);
  EXPECT_EQ(Part(port.get()).KeptFormMark, c.keptMark);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JConverseMarks,
    ::testing::Values(MarkCase{"PaperChangeUnchanged", Wait::Poll, 1110, "10000", 3, 3},
                      MarkCase{"OtherPollMessageUnchanged", Wait::Poll, 3000, "10000", 1, 3},
                      MarkCase{"CountWaitUnchanged", Wait::Count, 3000, "10000", 1, 1},
                      MarkCase{"PollPageMoved", Wait::Poll, 1110, "10005@2", 0, 0},
                      MarkCase{"CountPageMoved", Wait::Count, 3000, "10005@2", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Under continuous sending the page a wait starts at counts from the pages
// printed before the current job.
TEST_F(JConverseTest, UnderContinuousSendingTheStartPageCountsFromThePagesPrintedBefore) {
  JPort port;
  port.Settings().PrtRelsDelayTime = 30;
  port->Thread->Status = WatchState::Idle;
  ASSERT_TRUE(ContSendActive(port.get()));
  port->JobCont->PrintedPage = 10;
  port.Parse().FormBlockCount = 3;
  port.Parse().FormBlockMark = 1;
  Part(port.get()).KeptFormMark = 1;
  ktr::convtest::InstallReplyPeer("10005@6");
  port.Ask(1110, 15);
  ASSERT_EQ(PrtMsgConversePoll(port.get()), ConverseResult::Decided);
  ASSERT_EQ(port.State().PrintedPages, 5u);
  EXPECT_EQ(port.Parse().FormBlockMark, 3u) << "15 less the 10 printed before is 5: unchanged";
  EXPECT_EQ(Part(port.get()).KeptFormMark, 3u);
}

// A sender that ends without an answer the wait knows ends the wait without
// a decision for the J kind, whatever MsgJobCnt says (the library waits on
// without a sender for a MsgJobCnt other than 2).
TEST_F(JConverseTest, AWaitWithoutSenderEndsWhateverMsgJobCntSays) {
  JPort port;
  port.Common().MsgJobCnt = 1;
  ktr::convtest::InstallReplyPeer("12345");
  port.Ask(1100, 0);
  EXPECT_EQ(PrtMsgConverse(port.get()), ConverseResult::NoDecision);
  EXPECT_EQ(port.State().Decision, Decision::None);
}

// The exchanging wait polls with the kind's own POLL (the wait of the
// receive time-out, the job's request id); a printer that stops answering
// ends the wait with the time-out, and the link is closed with the kind's
// close (which ends the document too).
TEST_F(JConverseTest, TheExchangingWaitPollsWithTheKindsRequestAndClosesWithTheKindsClose) {
  JPrinter printer(
      "model KTR61\nprinter-type 0x81\nat ICTL/POLL#1 status 0x1002 0x1234 0 0 flags 0x30000000 0 0\n"
      "at ICTL/POLL#3 silence\n");
  JPort port;
  port.Aim(u"127.0.0.1", printer.Port(), 1);
  ASSERT_EQ(JPrtSocketTransfer(port.get(), 1), 1);
  port.State().SessionFlags |= SessionFlags::FileOpen;
  // The printer's warning as the state machine saw it before the wait.
  ASSERT_EQ(SendPage(port.get(), PRT_REQ_ICTL, NP_ICTL_POLL), 1);
  ASSERT_EQ(JPrtDecodeReply(port.get(), PRT_REQ_ICTL), 3u);
  ktr::convtest::InstallReplyPeer("0");
  port.Ask(3010, 0);
  EXPECT_EQ(PrtMsgConverseXfer(port.get()), ConverseXferResult::NoDecision);
  EXPECT_EQ(port.Conn().SockError, kSockTimeout);
  EXPECT_EQ(port.State().SessionFlags & (SessionFlags::Connected | SessionFlags::FileOpen), 0u);
  EXPECT_EQ(printer.Names(), (Names{"ICTL POLL", "ICTL POLL", "ICTL POLL"}));
  // The wait's polls are the kind's: the same bytes as the POLL it sends itself.
  const auto log = printer->Log();
  ASSERT_EQ(log.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(log[i].flagInfo, log[0].flagInfo);
    EXPECT_EQ(log[i].requestId, "00000007");
    EXPECT_EQ(log[i].dataLength, 4u);
  }
}

// ---- the state machine's conversations ------------------------------------------------

class JMachineTest : public ConnTest {
 protected:
  // A session opened and a block ready; the requests seen so far.
  std::size_t Open(JPrinter& printer, DWORD resetTime = 30) {
    port.Aim(u"127.0.0.1", printer.Port(), resetTime);
    EXPECT_EQ(JPrtSocketTransfer(port.get(), 1), 1);
    EXPECT_EQ(JPrtRunCommand(port.get(), kJRunReassign), 2u);
    JParseState& parse = port.Parse();
    parse.BlockPtr = block_;
    parse.BlockFill = sizeof block_;
    parse.BlockKind = 0xF1;
    parse.ChainPos = 4;
    return printer.Names().size();
  }
  // The block sent and its reply evaluated.
  DWORD Write() {
    EXPECT_EQ(SendPage(port.get(), PRT_REQ_WRT, 0), 1);
    return JPrtRunCommand(port.get(), PRT_REQ_WRT);
  }
  JPort port;
  std::uint8_t block_[3] = {0xF1, 0x00, 0x03};
};

struct ActionCase {
  const char* name;
  const char* fault;  // the WRT reply's status and flag words
  const char* reply;  // the operator's answers
  bool late;          // the operator answers only after the printer has cleared the condition
  DWORD msg;          // 0: the message the printer's status maps to
  DWORD result;
  Names after;        // the requests after the WRT
  bool newConnection;
};
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class JReplyActions : public JMachineTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(JReplyActions, APrinterConditionIsHandledWhileThePrinterIsPolled) {
  const ActionCase& c = GetParam();
  JPrinter printer(std::string("model KTR61\nprinter-type 0x81\nat WRT#1 ") + c.fault + "\n");
  const std::size_t seen = Open(printer);
  const std::size_t connections = printer->Connections();
  ktr::convtest::InstallReplyPeer(c.reply);
  if (c.late) setenv("KTR_CONVPEER_DELAY_MS", "1500", 1);
  struct DelayBack {
    ~DelayBack() { unsetenv("KTR_CONVPEER_DELAY_MS"); }
  } delayBack;
  ForgetConversations(port.get());
  EXPECT_EQ(Write(), c.result);
  Names after = After(printer, seen);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "WRT");
  after.erase(after.begin());
  // The polls while the message is up: at least one, then the printer's steps.
  std::size_t polls = 0;
  while (polls < after.size() && after[polls] == "ICTL POLL") ++polls;
  // Whether ICG is sent depends on the printer's holder in the recovery store.
  std::erase(after, "ICTL ICG");
  EXPECT_GE(polls, 1u);
  EXPECT_EQ(Names(after.begin() + static_cast<std::ptrdiff_t>(polls), after.end()), c.after);
  const std::vector<DWORD> asked = MessagesAsked(port.get());
  ASSERT_EQ(asked.size(), 1u);
  if (c.msg != 0)
    EXPECT_EQ(asked[0], c.msg);
  else
    EXPECT_NE(asked[0], 3010u);
  if (c.newConnection)
    EXPECT_TRUE(printer->WaitForConnections(connections + 1, std::chrono::seconds(10)));
  else
    EXPECT_EQ(printer->Connections(), connections);
  // The condition handled is no longer marked, unless the job stops at once.
  if (c.result != 0) EXPECT_EQ(port.State().SessionFlags & SessionFlags::StatusConversation, 0u);
}

const Names kReopened = {"ICTL INIT", "OPEN", "ICTL QURY"};

INSTANTIATE_TEST_SUITE_P(
    Cases, JReplyActions,
    ::testing::Values(
        // 2: the operator's error; the printer clears it while the message is
        // up: the interrupted request is retried.
        ActionCase{"ErrorClearedByThePrinter", "status 0x1002 0x1234 0 0 flags 0x20000000 0x40000000 0x01000000 for 1",
                   "10000", true, 0, 1, {"ICTL RTRY"}, false},
        // 5: a warning (3010) that clears.
        ActionCase{"WarningClearedByThePrinter", "status 0x1002 0x1234 0 0 flags 0x30000000 0 0 for 1", "10000", true, 3010, 1,
                   {"ICTL RTRY"}, false},
        // 3: an error after which the session is opened again; the printer
        // clears it by itself.
        ActionCase{"SessionErrorClearedByThePrinter",
                   "status 0x1002 0x1234 0 0 flags 0x20000000 0x40000000 0x04000000 for 1", "10000", true, 0, 2, kReopened,
                   true},
        // 3 with the job's data purged: the operator's continue opens the
        // session again, a hold ends the job on a new connection.
        ActionCase{"SessionErrorContinued",
                   "status 0x1002 0x1234 0 0 flags 0x20000000 0x40000000 0x04000000 until ICTL/INIT", "10000", false, 0, 2,
                   kReopened, true},
        ActionCase{"SessionErrorHeld", "status 0x1002 0x1234 0 0 flags 0x20000000 0x40000000 0x04000000 until ICTL/INIT",
                   "10003", false, 0, 0, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct LinkCase {
  const char* name;
  const char* fault;  // at the session's INIT
  DWORD event;
  DWORD error;  // the socket error in the event's data (302 only)
  const char* reply;
  DWORD result;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class JLinkFailure : public JMachineTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(JLinkFailure, IsReportedAskedAndTheSessionOpenedAgainOnAContinue) {
  const LinkCase& c = GetParam();
  JPrinter printer(std::string("model KTR61\nprinter-type 0x81\nat ICTL/INIT#1 ") + c.fault + "\n");
  port.Aim(u"127.0.0.1", printer.Port(), 1);
  ASSERT_EQ(JPrtSocketTransfer(port.get(), 1), 1);
  ktr::convtest::InstallReplyPeer(c.reply);
  MarkEvents();
  EXPECT_EQ(JPrtRunCommand(port.get(), kJRunReassign), c.result);
  const auto events = EventsOf(c.event);
  ASSERT_EQ(events.size(), 1u);
  if (c.event == kEvent302) {
    ASSERT_EQ(events[0].Data.size(), 4u);
    DWORD error = 0;
    std::memcpy(&error, events[0].Data.data(), 4);
    EXPECT_EQ(error, c.error);
  } else {
    EXPECT_TRUE(events[0].Data.empty());
  }
  EXPECT_EQ(MessagesAsked(port.get()), (std::vector<DWORD>{3020}));
  if (c.result == 2) {
    // Entry 0x10: a new connection and the whole session.
    EXPECT_EQ(printer.Names(), (Names{"ASGN", "ICTL INIT", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
    EXPECT_EQ(printer->Connections(), 2u);
    EXPECT_EQ(port.State().Pending, 0u);
  } else {
    EXPECT_EQ(port.State().Pending & (ErrFlags::AbortJob | ErrFlags::ConnectionBroken),
              ErrFlags::AbortJob | ErrFlags::ConnectionBroken);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JLinkFailure,
    ::testing::Values(LinkCase{"TimeOutContinued", "silence", kEvent301, 0, "10000", 2},
                      LinkCase{"PeerClosedContinued", "drop", kEvent302, kSockPeerClosed, "10000", 2},
                      LinkCase{"TimeOutDeleted", "silence", kEvent301, 0, "10001", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An address change that an earlier answer left owed is taken by the next
// answered error (a full restart: release, assign and open on a new
// connection) and then cleared: the error after it only reconnects.
TEST_F(JMachineTest, AnOwedAddressChangeIsTakenOnceAndCleared) {
  const char* fault = "status 0x1002 0x1234 0 0 flags 0x20000000 0x40000000 0x04000000 until ICTL/INIT";
  JPrinter printer(std::string("model KTR61\nprinter-type 0x81\nat WRT#1 ") + fault + "\nat WRT#2 " + fault + "\n");
  std::size_t seen = Open(printer);
  port.MarkPrinterSwitchedByTheOperator();
  ktr::convtest::InstallReplyPeer("10000");
  EXPECT_EQ(Write(), 2u);
  EXPECT_EQ(port.State().Switched, 0u);
  Names after = After(printer, seen);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after.back(), "ICTL QURY");
  EXPECT_NE(std::find(after.begin(), after.end(), "RELS"), after.end()) << "a full restart releases the printer";
  EXPECT_NE(std::find(after.begin(), after.end(), "ASGN"), after.end());

  seen = printer.Names().size();
  EXPECT_EQ(Write(), 2u);
  after = After(printer, seen);
  EXPECT_EQ(std::find(after.begin(), after.end(), "ASGN"), after.end()) << "no owed change is left";
  EXPECT_EQ(after.back(), "ICTL QURY");
}

}  // namespace
}  // namespace ktr::j
