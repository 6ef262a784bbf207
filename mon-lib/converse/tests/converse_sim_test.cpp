// The operator conversations that talk to the printer while they wait,
// through the printer simulator: a printer condition during a job, the
// exchanging loop's polling with its automatic retry settings and time-outs,
// and the poll loop's status exchange.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/converse/tests/sender_pace.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/tests/standin_fixture.h"
#include "mon-lib/sndmsg/sndmsg.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "platform/testing/helpers.h"

namespace ktr::mon::testing {
namespace {

using Names = std::vector<std::string>;

class ConverseSimTest : public ConnTest {
 protected:
  ConnPort port;
};

TEST_F(ConverseSimTest, PaperOutAsksTheOperatorAndContinueGoesOn) {
  setenv("KTR_CONVPEER_REPLIES", "10000", 1);
  SimPrinter printer("at ICTL/QURY#1 paper-out for 1\n");
  port.Aim(u"127.0.0.1", printer.Port(), 30);
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);

  EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  const std::vector<DWORD> asked = MessagesAsked(port.get());
  ASSERT_EQ(asked.size(), 1u);
  // The sender was given the message with the printer's status.
  auto rec = std::make_unique<SndMsgRec>();
  std::ifstream sent(ktr::SystemRoot() / "convpeer.rec", std::ios::binary);
  ASSERT_TRUE(sent.read(reinterpret_cast<char*>(rec->Bytes), sizeof rec->Bytes));
  EXPECT_EQ(rec->Word(SndMsgOfs::ErrKind), asked[0]);
  EXPECT_EQ(rec->Word(SndMsgOfs::StatusLength), 8u);
  // After the continue the conversation is opened again and ready for data.
  const Names names = printer.Names();
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(Names(names.begin(), names.begin() + 4), (Names{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
  EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"OPEN", "ICTL QURY"}));
}

// ---- the exchanging loop -----------------------------------------------------------

// A port whose conversation is open with the simulator and whose record
// carries a printer message (3000) about to be shown by PrtMsgConverseXfer.
class ExchangingLoop : public ConnTest {
 protected:
  void Open(const std::string& script, DWORD resetTime = 30) {
    printer_ = std::make_unique<SimPrinter>(script);
    port.Aim(u"127.0.0.1", printer_->Port(), resetTime);
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    ASSERT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
    port->MsgRec->SetWord(SndMsgOfs::ErrKind, 3000);
    port->MsgRec->SetWord(SndMsgOfs::RestartPage, 4);
    port.State().PrintedPages = 3;
    port.Common().MsgJobCnt = 2;
  }
  // The printer's reply to a POLL shows its condition before the message
  // is raised, as the reply that made the conversation raise it did.
  void SeeCondition() {
    ASSERT_EQ(PrtSendRecv(port.get(), protocol::PRT_REQ_ICTL, protocol::NP_COMPOSE_POLL0), 1);
    ASSERT_EQ(PrtDecodeReply(port.get(), protocol::PRT_REQ_ICTL), 3) << "a new condition";
  }
  // The job's data are to be purged (the printer said so with its status).
  void MarkDataPurge() { port->MsgRec->Bytes[SndMsgOfs::DataPurge] = std::byte{1}; }
  // The POLL requests the printer received after the first open.
  std::size_t Polls() const {
    std::size_t n = 0;
    for (const std::string& name : printer_->Names())
      if (name == "ICTL POLL") ++n;
    return n;
  }
  int SenderStarts() {
    std::ifstream in(ktr::SystemRoot() / "convpeer.count");
    int n = 0;
    in >> n;
    return n;
  }
  ConnPort port;
  std::unique_ptr<SimPrinter> printer_;
};

// The printer comes back in order while the message is up and nobody
// answers: the message is withdrawn and the loop says so ("AUTO").
TEST_F(ExchangingLoop, ThePrinterBackInOrderEndsTheWaitWithoutAnAnswer) {
  ktr::convtest::InstallReplyPeer("0");
  Open("");
  EXPECT_EQ(PrtMsgConverseXfer(port.get()), ConverseXferResult::PrinterRecovered);
  EXPECT_EQ(Polls(), 1u);
  EXPECT_EQ(SenderStarts(), 1);
  // The poll's reply was taken: the conversation goes on in step.
  ASSERT_EQ(PrtSendRecv(port.get(), protocol::PRT_REQ_ICTL, protocol::NP_ICTL_RTRY), 1);
  EXPECT_EQ(PrtDecodeReply(port.get(), protocol::PRT_REQ_ICTL), 1);
}

// A paper out that stays a few polls: the loop keeps polling, sees the same
// condition (5), and ends when the paper is in; a condition seen before it
// ended makes the end a decision to continue.
TEST_F(ExchangingLoop, AConditionThatClearsByItselfEndsWithContinue) {
  ktr::convtest::InstallReplyPeer("0");
  Open("at ICTL/POLL#1 paper-out for 3\n");
  SeeCondition();
  port.State().Decision = Decision::None;
  EXPECT_EQ(PrtMsgConverseXfer(port.get()), ConverseXferResult::Decided);
  EXPECT_EQ(port.State().Decision, Decision::Continue);
  EXPECT_EQ(Polls(), 4u) << "two more in paper out, the fourth in order";
  EXPECT_EQ(SenderStarts(), 1) << "the message stayed up";
}

// Without automatic retry (the data are purged and the settings do not
// retry then) the operator's answer ends the loop at once. A hold or a
// delete begins the printer conversation anew: the connection that held the
// purged job is closed and a new one opened, over which the job's end goes.
TEST_F(ExchangingLoop, WithoutAutomaticRetryTheAnswerDecides) {
  const struct {
    const char* reply;
    DWORD decision;
    bool reopened;
  } cases[] = {{"10000", Decision::Continue, false},
               {"10003", Decision::Hold, true},
               {"10001", Decision::Delete, true},
               {"10004", Decision::RestartFromPage, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ktr::convtest::InstallReplyPeer(c.reply);
    Open("at ICTL/POLL#1 paper-out\n");
    SeeCondition();
    port.Settings().ExAutoRetry = 2;
    port.Settings().ExAutoRetryPurge = 1;
    MarkDataPurge();
    EXPECT_EQ(PrtMsgConverseXfer(port.get()), ConverseXferResult::Decided);
    EXPECT_EQ(port.State().Decision, c.decision);
    EXPECT_NE(port.State().SessionFlags & SessionFlags::Connected, 0u);
    // The new connection may still wait in the printer's accept queue.
    if (c.reopened) EXPECT_TRUE((*printer_)->WaitForConnections(2, ktr::testing::kWaitBound));
    EXPECT_EQ((*printer_)->Connections(), c.reopened ? 2u : 1u);
    if (c.reopened) {
      EXPECT_TRUE((*printer_)->WaitForClosedConnections(1, ktr::testing::kWaitBound)) << "the old connection ended";
    }
    // The conversation goes on in step: over the new connection, or on the
    // old one once the POLL still out was answered and taken.
    const std::size_t before = printer_->Names().size();
    ASSERT_EQ(PrtSendRecv(port.get(), protocol::PRT_REQ_ICTL, protocol::NP_COMPOSE_POLL0), 1);
    EXPECT_NE(PrtDecodeReply(port.get(), protocol::PRT_REQ_ICTL), 0);
    const auto log = (*printer_)->Log();
    EXPECT_EQ(log.size(), before + 1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().connection, c.reopened ? 2u : 1u);
    PrtSocketTransfer(port.get(), PRT_SOCK_CLOSE);
  }
}

// A notice receiver that takes charge of the job when the loop opens holds
// it without a message, and the printer conversation begins anew.
TEST_F(ExchangingLoop, AReceiverThatTakesTheJobHoldsItOnANewConnection) {
  ktr::convtest::InstallReplyPeer("10000");
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  ktr::periphtest::SetSetting("YP9DPSTD", "SendEx", "1");
  char16_t document[256] = u"report.txt";
  PpnStart(port.get(), u"SimPrinter", 7, 0, document);
  Open("at ICTL/POLL#1 paper-out\n");
  SeeCondition();
  EXPECT_EQ(PrtMsgConverseXfer(port.get()), ConverseXferResult::Decided);
  EXPECT_EQ(port.State().Decision, Decision::Hold);
  EXPECT_EQ(SenderStarts(), 0) << "nobody was asked";
  EXPECT_TRUE((*printer_)->WaitForConnections(2, ktr::testing::kWaitBound));
  EXPECT_EQ((*printer_)->Connections(), 2u);
  EXPECT_TRUE((*printer_)->WaitForClosedConnections(1, ktr::testing::kWaitBound));
  EXPECT_NE(port.State().SessionFlags & SessionFlags::Connected, 0u);
  PrtSocketTransfer(port.get(), PRT_SOCK_CLOSE);
}

// A message whose sender is gone while the printer holds purged data (the
// sender lost its service: 10009; or it ended without an answer, as one
// killed does): the printer does not come back by itself, so the message is
// raised again, and the answer to it decides as any answer does. The
// monitor's clock moves only by its own waits while the senders take the
// real time they need (also senders slow to answer, as on a loaded machine).
TEST_F(ExchangingLoop, AMessageWhoseSenderWentIsRaisedAgainAndItsAnswerDecides) {
  const struct {
    const char* name;
    const char* replies;
    const char* senderDelayMs;
    DWORD decision;
  } cases[] = {{"the sender lost its service", "10009,10000", "0", Decision::Continue},
               {"the sender lost its service before its first result was looked at", "10009!61,10000", "0",
                Decision::Continue},
               {"the sender ended without an answer", "77,10003", "0", Decision::Hold},
               {"slow senders", "77,10000", "400", Decision::Continue}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ktr::convtest::InstallReplyPeer(c.replies);
    setenv("KTR_CONVPEER_DELAY_MS", c.senderDelayMs, 1);
    ktr::ManualClock clock(1000, 0);
    ktr::ScopedTestClock scope(clock);
    Open("at ICTL/POLL#1 paper-out\n");
    SeeCondition();
    port.Settings().ExAutoRetry = 2;
    port.Settings().ExAutoRetryPurge = 1;
    // A wait that went over to the printer's recovery would end as a hold here.
    port.Settings().ExAutoRetryTimeOut = 5;
    MarkDataPurge();
    // The clock at the monitor's waits once the message was raised again.
    ULONGLONG raisedAt = 0;
    ktr::convtest::SenderPace pace(clock, port.get(), [&](DWORD) {
      if (raisedAt == 0 && SenderStarts() == 2) raisedAt = clock.TickCount64();
    });
    const ULONGLONG start = clock.TickCount64();
    EXPECT_EQ(PrtMsgConverseXfer(port.get()), ConverseXferResult::Decided);
    unsetenv("KTR_CONVPEER_DELAY_MS");
    EXPECT_EQ(port.State().Decision, c.decision);
    EXPECT_EQ(SenderStarts(), 2) << "raised again once";
    ASSERT_NE(raisedAt, 0u) << "the new sender started while the monitor waited";
    // Raised once the pause had passed, at the pass that followed it; the
    // answer decided at the next look.
    EXPECT_GE(raisedAt - start, 5000u) << "after the pause";
    EXPECT_LE(raisedAt - start, 5000u + 4 * kConversePassMs) << "at the pass after the pause";
    EXPECT_LE(clock.TickCount64() - raisedAt, ktr::mon::kSenderPollMs + kConversePassMs);
    EXPECT_NE(port.TraceText().find("Message raised again"), std::string::npos);
    PrtSocketTransfer(port.get(), PRT_SOCK_CLOSE);
  }
}

// With automatic retry a continue does not end the wait: the printer's
// replies do. The message is shown again while the printer is still out.
TEST_F(ExchangingLoop, WithAutomaticRetryContinueWaitsForThePrinter) {
  ktr::convtest::InstallReplyPeer("10000");
  Open("at ICTL/POLL#1 paper-out for 4\n");
  SeeCondition();
  port.Settings().ExAutoRetry = 1;
  EXPECT_EQ(PrtMsgConverseXfer(port.get()), ConverseXferResult::Decided);
  EXPECT_EQ(port.State().Decision, Decision::Continue);
  EXPECT_EQ(Polls(), 5u);
  EXPECT_GE(SenderStarts(), 2) << "shown again while the paper was out";
}

// ExAutoRetryMsgDisp 2: nothing is shown; the printer's recovery ends the wait.
TEST_F(ExchangingLoop, AMessageNotShownStillEndsWithThePrinter) {
  ktr::convtest::InstallReplyPeer("10001");
  Open("at ICTL/POLL#1 paper-out for 2\n");
  SeeCondition();
  port.Settings().ExAutoRetry = 1;
  port.Settings().ExAutoRetryMsgDisp = 2;
  EXPECT_EQ(PrtMsgConverseXfer(port.get()), ConverseXferResult::Decided);
  EXPECT_EQ(port.State().Decision, Decision::Continue);
  EXPECT_EQ(SenderStarts(), 0);
}

// ExAutoRetryTimeOut: a printer that stays out that many minutes holds the
// job, with event 301 "TimeOut"; the wait runs on the clock.
TEST_F(ExchangingLoop, AutomaticRetryTimesOutAsAHold) {
  ktr::convtest::InstallReplyPeer("0");
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  ktr::convtest::SenderPace pace(clock, port.get());
  Open("at ICTL/POLL#1 paper-out\n");
  SeeCondition();
  port.Settings().ExAutoRetry = 1;
  port.Settings().ExAutoRetryTimeOut = 2;
  port.Settings().MsgPrtEnd = 1;
  const ULONGLONG start = clock.TickCount64();
  EXPECT_EQ(PrtMsgConverseXfer(port.get()), ConverseXferResult::Decided);
  EXPECT_EQ(port.State().Decision, Decision::Hold);
  EXPECT_GE(clock.TickCount64() - start, 120000u);
  EXPECT_LT(clock.TickCount64() - start, 120000u + 2000) << "held at the pass after two minutes";
  EXPECT_TRUE((*printer_)->WaitForConnections(2, ktr::testing::kWaitBound))
      << "the held job's end goes over a new connection";
  EXPECT_EQ((*printer_)->Connections(), 2u);
  EXPECT_NE(port.State().SessionFlags & SessionFlags::RetryOutEndMsg, 0u);
  const auto events = EventsOf(kEvent301);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[0].Data.data())), "TimeOut 3000-00");
}

// A printer that stops answering the loop's POLL: no decision, the
// connection error is the time-out, and the message is withdrawn.
TEST_F(ExchangingLoop, APrinterThatStopsAnsweringEndsTheLoopWithoutADecision) {
  ktr::convtest::InstallReplyPeer("0");
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  ktr::convtest::SenderPace pace(clock, port.get());
  Open("at ICTL/POLL#1 paper-out\nat ICTL/POLL#2 silence\n", 5);
  SeeCondition();
  port.Settings().ExAutoRetry = 1;
  EXPECT_EQ(PrtMsgConverseXfer(port.get()), ConverseXferResult::NoDecision);
  EXPECT_EQ(port.Conn().SockError, kSockTimeout);
  EXPECT_EQ(port.State().SessionFlags & SessionFlags::StatusConversation, 0u);
}

// ---- the poll loop ---------------------------------------------------------------

// While the operator takes his time, the poll loop asks the printer for its
// status every three minutes of the clock; the sender that keeps its message
// up ends the wait at its bound.
TEST_F(ExchangingLoop, ThePollLoopAsksThePrinterEveryThreeMinutes) {
  ktr::convtest::InstallReplyPeer("0");
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scope(clock);
  ktr::convtest::SenderPace pace(clock, port.get());
  Open("");
  port->MsgRec->SetWord(SndMsgOfs::ErrKind, 1100);
  port->LastExchangeTick = static_cast<DWORD>(clock.TickCount64());
  const std::size_t before = Polls();
  SetSenderWaitBound(7 * 60 * 1000);
  EXPECT_EQ(PrtMsgConversePoll(port.get()), ConverseResult::NoDecision);
  SetSenderWaitBound(kDefaultSenderWaitBoundMs);
  EXPECT_EQ(Polls() - before, 2u) << "at three and at six minutes";
}

// ---- the printing status of the reply/status state machine ------------------------

// A notice receiver that takes charge of the printing job (it answers the
// printing status with 1) holds it when the setting PpnPrintingHold asks so:
// the port's only job, and in a kept conversation its current job when it is
// the last one queued and still between StartDocPort and EndDocPort.
TEST_F(ConnTest, TheReceiverHoldsThePrintingJobAlsoInAKeptConversation) {
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  ktr::periphtest::SetSetting("YP9DPSTD", "SendEx.00000400", "1");
  for (const DWORD releaseDelay : {0u, 10u}) {
    SCOPED_TRACE(releaseDelay);
    ConnPort port({.releaseDelay = releaseDelay});
    ASSERT_EQ(ContSendActive(port.get()), releaseDelay != 0);
    char16_t document[256] = u"report.txt";
    PpnStart(port.get(), u"SimPrinter", 7, 0, document);
    port.Settings().PpnPrintingHold = 1;
    SimPrinter printer("");
    port.Aim(u"127.0.0.1", printer.Port(), 30);
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Stop);
    EXPECT_NE(port.State().Pending & Pending::HoldJob, 0u);
  }
}

// Copies by repetition in a kept conversation: the copy being printed
// follows the printer's pages of the current job.
TEST_F(ConnTest, TheCopyBeingPrintedFollowsThePagesOfTheCurrentJob) {
  ConnPort port({.releaseDelay = 10});
  ASSERT_TRUE(ContSendActive(port.get()));
  ContJobEntry* cur = port->JobCont->Cur;
  ASSERT_NE(cur, nullptr);
  cur->Flags |= ContJobFlags::CopiesPaged;
  cur->MsgRec.SetWord(SndMsgOfs::AllPage, 4);
  port->CopyCount = 3;
  // The pages the kind sent in the kept conversation (which bound the
  // printer's pages the conversation counts).
  port->JobCont->AllJobPage = 12;
  SimPrinter printer("model KTR-SIM9\npages-per-write 2\n");
  port.Aim(u"127.0.0.1", printer.Port());
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  ASSERT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  static const std::uint8_t data[] = "page\fpage\f";
  port.Send().PrintData = data;
  port.Send().PrintLength = sizeof data - 1;
  std::vector<DWORD> copies;
  for (DWORD block = 0; block < 5; ++block) {
    ASSERT_EQ(PrtSendRecv(port.get(), protocol::PRT_REQ_WRT, 0), 1);
    ASSERT_EQ(PrtRunCommand(port.get(), protocol::PRT_REQ_WRT), RunResult::GoOn);
    copies.push_back(port->CopyNo);
  }
  port.Send().PrintData = nullptr;
  port.Send().PrintLength = 0;
  // Two pages a block, four pages a copy: after 2 pages the first copy
  // prints, after 4 and 6 the second, after 8 and 10 the third.
  EXPECT_EQ(port.State().PrintedPages, 10u);
  EXPECT_EQ(copies, (std::vector<DWORD>{0, 1, 1, 2, 2}));
}

}  // namespace
}  // namespace ktr::mon::testing
