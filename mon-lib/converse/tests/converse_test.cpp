// The operator conversations against real sender processes: the real
// ktrsndwa from the install folder with a stand-in message service, and a
// stand-in sender (ktrconv_reply_peer) that answers from a scripted list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <algorithm>
#include <vector>

#include "Mon/ktrsndmg/nt/tests/service_peer.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/converse/tests/sender_pace.h"
#include "mon-lib/sndmsg/sndmsg.h"
#include "mon-lib/tests/port_fixture.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "platform/eventlog/eventlog.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace ktr::mon;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

// Writes a string value below HKEY_LOCAL_MACHINE, creating the key when it is missing. A failed
// ASSERT here leaves only this helper: the failure is recorded, but the calling test runs on.
void SetText(const char16_t* path, const char16_t* name, std::u16string_view value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // A string_view need not end in a null, and REG_SZ data are stored with one. The copy supplies
  // it through c_str(), and the size counts it: "1" is written as (1 + 1) * 2 = 4 bytes.
  const std::u16string v(value);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Holds a port with its message record and starts each test from the same message: 3000, two pages
// printed, restart at page 3. Tests change the settings, the state and the record in place, so a
// test that runs several conversations puts back what the one before altered.
class Converse : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = std::make_unique<SndMsgRec>();
    std::memset(rec_->Bytes, 0, sizeof rec_->Bytes);
    // The port gets a bare pointer, while rec_ keeps ownership. The conversations read and rewrite
    // this same record, which is why tests can look for results such as RestartPage in it.
    tp_.port.MsgRec = rec_.get();
    // The order matters: entries 1 to 3 come back as the strings of event 301 in the retry test,
    // while entry 0 is not among them.
    tp_.port.EventStrings[0] = u"30-20";
    tp_.port.EventStrings[1] = u"GR Printer";
    tp_.port.EventStrings[2] = u"report.prn";
    tp_.port.EventStrings[3] = u"42";
    rec_->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
    rec_->SetWord(Ofs::DetailSize, ktr::sndmsg::kDetailSizeValue);
    rec_->SetText(Ofs::PrinterName, Width::PrinterName, u"GR Printer");
    rec_->SetText(Ofs::PortName, Width::PortName, u"GR01");
    rec_->SetWord(Ofs::ErrKind, 3000);
    // The restart page is the one after the last printed page, so this 3 belongs with PrintedPages
    // 2 below. The expected results keep the same distance.
    rec_->SetWord(Ofs::RestartPage, 3);
    tp_.state.PrintedPages = 2;
    // A sender that cannot be started ends the conversation.
    tp_.cs.MsgJobCnt = 2;
  }
  void TearDown() override {
    // The bound and the environment variable outlive the fixture, so a shortened bound or a reply
    // list would otherwise reach the next test.
    SetSenderWaitBound(kDefaultSenderWaitBoundMs);
    unsetenv("KTR_CONVPEER_REPLIES");
    ForgetConversations(&tp_.port);
  }
  void InstallReplyPeer(const char* replies) {
    SetText(ktr::kInstallKeyW, u"Directory", u"C:\\PEER");
    ktr::convtest::InstallReplyPeer(replies);
  }
  // How many times the stand-in sender was started.
  int SenderStarts() {
    std::ifstream in(ktr::SystemRoot() / "convpeer.count");
    // Stays 0 when the file cannot be opened, so a test in which no sender ran reads 0 and not an
    // error.
    int n = 0;
    in >> n;
    return n;
  }
  // The monitor's clock moves only by its own waits; before each of them the
  // senders (and a cancel program) catch up in real time (sender_pace.h).
  ktr::convtest::SenderPace LetSendersRun(ktr::ManualClock& clock) { return {clock, &tp_.port}; }
  // The same, booking the test time of each kind of wait in `waits_`: the
  // passes (250 ms), the sender's start before them and the cancel program
  // after them.
  struct Waits {
    ULONGLONG senderStart = 0, passes = 0, afterPasses = 0;
  };
  // Sorts the waits by length and order: one of exactly kConversePassMs is a pass, others count as
  // the start until the first pass and as the aftermath from then on. Waits of 100, 250, 250 and
  // 40 ms give senderStart 100, passes 500, afterPasses 40. The callback writes to waits_, so
  // waits_ must be cleared before each conversation measured; with old passes in it, a new sender
  // start would be booked as aftermath.
  ktr::convtest::SenderPace LetSendersPostFirst(ktr::ManualClock& clock) {
    return {clock, &tp_.port, [this](DWORD ms) {
              if (ms == kConversePassMs)
                waits_.passes += ms;
              else if (waits_.passes == 0)
                waits_.senderStart += ms;
              else
                waits_.afterPasses += ms;
            }};
  }
  Waits waits_;
  std::vector<ktr::eventlog::Record> Events301() { return ktr::eventlog::ReadRecords({.eventId = kEvent301}); }

  ktr::montest::TestPort tp_;
  std::unique_ptr<SndMsgRec> rec_;
};

// ---- the real sender with a stand-in message service -------------------------------

TEST_F(Converse, OperatorsAnswerThroughKtrsndwaBecomesTheDecision) {
  // The setup program runs first because this test needs the real sender in place. Its exit code
  // is looked at only after the wait has shown that it ended.
  const std::string none[] = {"--dir", "C:\\KTR"};
  ktr::Process setup = ktr::Process::Start(ktr::testing::BinDir() / "ktrsetup", none);
  ASSERT_TRUE(setup.Valid());
  ASSERT_EQ(setup.Wait(60000), WAIT_OBJECT_0);
  ASSERT_EQ(setup.ExitCode(), 0u);
  // The first four fields script the service's answer, the last three are what must follow from
  // it. A restart answer carries its page: page 6 gives RestartPage 6 and PrintedPages 5.
  // Continue, hold and delete leave 2 and 3 as they were.
  const struct {
    const char* name;
    std::uint8_t kind, sub;
    std::uint32_t page;
    DWORD decision, printed, restartPage;
  } cases[] = {
      {"continue", 1, 1, 3, Decision::Continue, 2, 3},
      {"hold", 4, 0, 0, Decision::Hold, 2, 3},
      {"delete", 3, 0, 0, Decision::Delete, 2, 3},
      {"restart from page 6", 6, 0, 6, Decision::RestartFromPage, 5, 6},
      {"resume from page 9", 1, 2, 9, Decision::RestartFromPage5, 8, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ktr::sndtest::PeerScript script;
    script.kind = c.kind;
    script.sub = c.sub;
    script.page = c.page;
    ktr::sndtest::ServicePeer service(script);
    ASSERT_TRUE(service.Ok());
    // Clears the last case's decision and its RestartDecided flag, either of which could make this
    // case pass or fail wrongly.
    tp_.state = {};
    tp_.state.PrintedPages = 2;
    tp_.ps.Msgkind = 0x0B;
    tp_.ps.PrivateFunc = 0x20000;
    SetText(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4", u"x", u"1");
    // Set again for every case because a restart answer rewrites the record: after the page 6 case
    // RestartPage is 6, no longer 3.
    rec_->SetWord(Ofs::ErrKind, 3000);
    rec_->SetWord(Ofs::RestartPage, 3);
    EXPECT_EQ(PrtMsgConverse(&tp_.port), ConverseResult::Decided);
    EXPECT_EQ(tp_.state.Decision, c.decision);
    EXPECT_EQ(tp_.state.PrintedPages, c.printed);
    EXPECT_EQ(rec_->Word(Ofs::RestartPage), c.restartPage);
    EXPECT_FALSE(service.Seen().sndm.empty()) << "the message reached the service";
    // The flag is compared in both directions, so it must be set for the two restart decisions and
    // must be absent after continue, hold and delete.
    const bool restart = c.decision == Decision::RestartFromPage || c.decision == Decision::RestartFromPage5;
    EXPECT_EQ((tp_.state.SessionFlags & SessionFlags::RestartDecided) != 0, restart);
  }
}

// ---- the reply table -------------------------------------------------------------------

TEST_F(Converse, RepliesOfEachLoop) {
  // (the exchanging loop talks to the printer meanwhile: converse_sim_test.cpp)
  enum Routine { Count, Poll };
  // Replies are separated by commas and each sender start uses up one, so "10008,10003" needs two
  // starts. The record's page fields steer the restart rows: with StpPage 10 and RestartPage 3,
  // PageKind 2 gives page 13 (10 + 3), PageKind 3 gives page 7 (10 - 3) and PageKind 1 keeps page
  // 3. The printed pages end one below. The same reply can mean different things in the two loops:
  // 10000 is Continue in PrtMsgConverse but RestartFromPage5 in PrtMsgConversePoll.
  const struct {
    const char* replies;
    Routine routine;
    DWORD pageKind, stpPage, restartPage;
    ConverseResult result;
    DWORD decision, printed, recRestart;
    int starts;
  } cases[] = {
      {"10000", Count, 1, 0, 3, ConverseResult::Decided, Decision::Continue, 2, 3, 1},
      {"10001", Count, 1, 0, 3, ConverseResult::Decided, Decision::Delete, 2, 3, 1},
      {"10003", Count, 1, 0, 3, ConverseResult::Decided, Decision::Hold, 2, 3, 1},
      {"10004", Count, 2, 10, 3, ConverseResult::Decided, Decision::RestartFromPage, 12, 13, 1},
      {"10005", Count, 3, 10, 3, ConverseResult::Decided, Decision::RestartFromPage5, 6, 7, 1},
      {"10005", Count, 1, 10, 3, ConverseResult::Decided, Decision::RestartFromPage5, 2, 3, 1},
      // no reply from the service, the base process gone, start again: sent again
      {"10008,10003", Count, 1, 0, 3, ConverseResult::Decided, Decision::Hold, 2, 3, 2},
      {"10009,10000", Count, 1, 0, 3, ConverseResult::Decided, Decision::Continue, 2, 3, 2},
      {"10010,10001", Count, 1, 0, 3, ConverseResult::Decided, Decision::Delete, 2, 3, 2},
      {"10000", Poll, 1, 0, 3, ConverseResult::Decided, Decision::RestartFromPage5, 2, 3, 1},
      {"10004", Poll, 1, 0, 3, ConverseResult::Decided, Decision::RestartFromPage, 2, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.replies) + " routine " + std::to_string(c.routine));
    InstallReplyPeer(c.replies);
    tp_.state = {};
    tp_.state.PrintedPages = 2;
    rec_->SetWord(Ofs::ErrKind, 3010);
    // All three page fields are written for each row, since the restart rows change RestartPage
    // and the next row would otherwise calculate from the result.
    rec_->SetWord(Ofs::PageKind, c.pageKind);
    rec_->SetWord(Ofs::StpPage, c.stpPage);
    rec_->SetWord(Ofs::RestartPage, c.restartPage);
    const ConverseResult result = c.routine == Count ? PrtMsgConverse(&tp_.port) : PrtMsgConversePoll(&tp_.port);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(tp_.state.Decision, c.decision);
    EXPECT_EQ(tp_.state.PrintedPages, c.printed);
    EXPECT_EQ(rec_->Word(Ofs::RestartPage), c.recRestart);
    EXPECT_EQ(SenderStarts(), c.starts);
  }
}

TEST_F(Converse, ReleaseMsgAreaShowsWithoutWaitingForAReply) {
  InstallReplyPeer("10000");
  EXPECT_TRUE(ReleaseMsgArea(&tp_.port));
  EXPECT_EQ(SenderStarts(), 1);
  EXPECT_EQ(tp_.state.Decision, 0u);
  // Without an install folder nothing can be shown.
  SetText(ktr::kInstallKeyW, u"Directory", u"C:\\NONE");
  EXPECT_FALSE(ReleaseMsgArea(&tp_.port));
}

// ---- automatic retry ---------------------------------------------------------------------

// Message 3020 with three automatic continues every 60 s: each conversation
// shows the message (the stand-in keeps it up), withdraws it after the
// interval and continues; the fourth is held at once with event 301.
TEST_F(Converse, AutomaticRetryOf3020WithItsIntervalThenHold) {
  // With "0" the sender never gives an answer, so only the automatic retry can decide these
  // rounds.
  InstallReplyPeer("0");
  ktr::ManualClock clock(1000, ktr::montest::kGoldenTimeMs);
  ktr::ScopedTestClock scope(clock);
  // Declared after the clock and its scope, so it is destroyed before them; it refers to that
  // clock.
  const auto pace = LetSendersPostFirst(clock);
  tp_.ps.ExAutoRetry3020 = 1;
  tp_.ps.ExAutoRetry3020Interval = 60;
  tp_.ps.ExAutoRetry3020Times = 3;
  tp_.ps.MsgPrtEnd = 1;
  rec_->SetWord(Ofs::ErrKind, 3020);
  // The sub kind returns as the "05" in the text of event 301.
  rec_->SetWord(Ofs::SubKind, 5);
  for (DWORD round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Cleared each round, or the start of this round's sender would be booked as aftermath of the
    // last one.
    waits_ = {};
    const ULONGLONG before = clock.TickCount64();
    EXPECT_EQ(PrtMsgConverse(&tp_.port), ConverseResult::Decided);
    EXPECT_EQ(tp_.state.Decision, Decision::Continue);
    EXPECT_EQ(tp_.state.RetryCount3020, round);
    EXPECT_EQ(tp_.state.RetryMsgNo, 3020u);
    EXPECT_NE(tp_.state.SessionFlags & SessionFlags::Retry3020, 0u);
    // The message was withdrawn at the first pass after its interval (the
    // monitor's clock moved only by its waits: the sender's start, then its
    // passes until the decision; the cancel program's run came after it).
    const ULONGLONG decided = waits_.senderStart + waits_.passes;
    // The interval must be exceeded, not just reached. After a start of 100 ms, 239 passes of 250
    // ms make 59850 and the 240th makes 60100, where the message is withdrawn. With no start time,
    // 240 passes make exactly 60000, so a 241st is needed and gives the upper limit of 60250.
    EXPECT_GT(decided, 60000u);
    EXPECT_LE(decided, 60000u + kConversePassMs);
    EXPECT_GT(waits_.afterPasses, 0u) << "the cancel program withdrew the message";
    // The three sums must cover the whole movement of the clock, so no wait escaped the booking.
    EXPECT_EQ(clock.TickCount64() - before, decided + waits_.afterPasses);
    // The time is noted at the end of the conversation, after the cancel program's waits, and
    // holds the low 32 bits of the tick count.
    EXPECT_EQ(tp_.state.LastShown3020, static_cast<DWORD>(clock.TickCount64()));
    // The peer was installed once before the loop, so its count runs on over the rounds.
    EXPECT_EQ(SenderStarts(), static_cast<int>(round));
  }
  EXPECT_TRUE(Events301().empty());
  EXPECT_EQ(tp_.state.SessionFlags & SessionFlags::RetryOutEndMsg, 0u);
  // The fourth conversation finds the three continues used up. It holds the job without starting a
  // sender, so the count stays at 3.
  EXPECT_EQ(PrtMsgConverse(&tp_.port), ConverseResult::Decided);
  EXPECT_EQ(tp_.state.Decision, Decision::Hold);
  EXPECT_EQ(SenderStarts(), 3) << "the exhausted retry shows nothing";
  EXPECT_NE(tp_.state.SessionFlags & SessionFlags::RetryOutEndMsg, 0u);
  const auto events = Events301();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Strings, (std::vector<std::u16string>{u"GR Printer", u"report.prn", u"42"}));
  // "CntOver 3020-05" has 15 characters, and the ending null makes 16. The comparison below relies
  // on that null, as it reads the data as a C string.
  ASSERT_EQ(events[0].Data.size(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[0].Data.data())), "CntOver 3020-05");
  // Another message number starts the counts afresh.
  InstallReplyPeer("10003");
  // The change from 3020 to 2000 clears the 3020 count. The Hold now comes from the sender's reply
  // 10003, not from an exhausted retry.
  rec_->SetWord(Ofs::ErrKind, 2000);
  EXPECT_EQ(PrtMsgConverse(&tp_.port), ConverseResult::Decided);
  EXPECT_EQ(tp_.state.RetryMsgNo, 2000u);
  EXPECT_EQ(tp_.state.RetryCount3020, 0u);
  EXPECT_EQ(tp_.state.Decision, Decision::Hold);
}

// A display interval holds the message back after an automatic continue:
// the next conversation continues after the interval without a sender.
TEST_F(Converse, DisplayIntervalHoldsTheMessageBack) {
  InstallReplyPeer("0");
  ktr::ManualClock clock(1000, ktr::montest::kGoldenTimeMs);
  ktr::ScopedTestClock scope(clock);
  const auto pace = LetSendersRun(clock);
  tp_.ps.ExAutoRetry3000 = 1;
  tp_.ps.ExAutoRetry3000Interval = 60;
  // This interval counts in minutes, the one above in seconds. The second conversation starts
  // about one minute after the message was shown, well within the ten, so it counts a second retry
  // without a second sender.
  tp_.ps.ExAutoRetry3000MsgDispInterval = 10;
  EXPECT_EQ(PrtMsgConverse(&tp_.port), ConverseResult::Decided);
  EXPECT_EQ(SenderStarts(), 1);
  EXPECT_EQ(PrtMsgConverse(&tp_.port), ConverseResult::Decided);
  EXPECT_EQ(tp_.state.Decision, Decision::Continue);
  EXPECT_EQ(tp_.state.RetryCount3000, 2u);
  EXPECT_EQ(SenderStarts(), 1) << "held back within ten minutes";
}

TEST_F(Converse, MessageNotShownWithMsgDisp2ContinuesAutomatically) {
  InstallReplyPeer("10001");
  ktr::ManualClock clock(1000, ktr::montest::kGoldenTimeMs);
  ktr::ScopedTestClock scope(clock);
  tp_.ps.ExAutoRetry3000 = 1;
  tp_.ps.ExAutoRetry3000MsgDisp = 2;
  tp_.ps.ExAutoRetry3000Interval = 30;
  EXPECT_EQ(PrtMsgConverse(&tp_.port), ConverseResult::Decided);
  EXPECT_EQ(tp_.state.Decision, Decision::Continue);
  EXPECT_EQ(SenderStarts(), 0);
  EXPECT_GE(clock.Slept(), 30000u);
}

// Warning 1110 with the fast continue: the job goes on at the next pass
// whether the sender fails or keeps the message up with 'J'.
TEST_F(Converse, Warning1110WithFastContinueGoesOnAtTheNextPass) {
  const struct {
    const char* name;
    bool installed;
    int starts;
  } cases[] = {{"sender cannot start", false, 0}, {"sender keeps the message up", true, 1}};
  // MsgJobCnt is still 2 from SetUp, which normally ends a conversation whose sender cannot start
  // without a decision. The fast continue comes before that, so both cases must end as Decided.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) {
      InstallReplyPeer("0");
    } else {
      SetText(ktr::kInstallKeyW, u"Directory", u"C:\\NONE");
      // The folder exists but is empty, so the start fails for want of the program.
      fs::create_directories(ktr::MapWindowsPath(std::string_view("C:\\NONE")));
    }
    ktr::ManualClock clock(1000, ktr::montest::kGoldenTimeMs);
    ktr::ScopedTestClock scope(clock);
    const auto pace = LetSendersPostFirst(clock);
    waits_ = {};
    tp_.state = {};
    tp_.state.PrintedPages = 2;
    tp_.ps.PrivateFunc = 0x40000;
    tp_.ps.MsgButton = 9;
    rec_->SetWord(Ofs::ErrKind, 1110);
    rec_->SetWord(Ofs::RestartPage, 3);
    // Starts at 0 so that the two checks can tell the records apart: the copy sent to the sender
    // carries pattern 6, while the port's own record must be back at 0.
    rec_->SetHalf(Ofs::BtnPtn, 0);
    EXPECT_EQ(PrtMsgConversePoll(&tp_.port), ConverseResult::Decided);
    EXPECT_EQ(tp_.state.Decision, Decision::RestartFromPage5);
    EXPECT_EQ(tp_.state.PrintedPages, 2u);
    EXPECT_EQ(rec_->Half(Ofs::BtnPtn), 0) << "the button pattern is put back";
    if (c.installed) {
      EXPECT_EQ(SenderStarts(), c.starts);
      auto sent = std::make_unique<SndMsgRec>();
      std::ifstream in(ktr::SystemRoot() / "convpeer.rec", std::ios::binary);
      ASSERT_TRUE(in.read(reinterpret_cast<char*>(sent->Bytes), sizeof sent->Bytes));
      EXPECT_EQ(sent->Half(Ofs::BtnPtn), 6) << "MsgButton 9 offers pattern 6";
    }
    // One pass at most: the message stays up no longer than the first look after the sender's
    // start, and the case without a sender may need no pass.
    EXPECT_LE(waits_.passes, kConversePassMs) << "withdrawn at the first pass";
  }
}

// MsgJobCnt other than 2: a sender that cannot be started leaves the loop
// waiting without one until the automatic continue ends it.
TEST_F(Converse, WithoutASenderTheWaitGoesOnUntilTheAutomaticContinue) {
  SetText(ktr::kInstallKeyW, u"Directory", u"C:\\NONE");
  fs::create_directories(ktr::MapWindowsPath(std::string_view("C:\\NONE")));
  ktr::ManualClock clock(1000, ktr::montest::kGoldenTimeMs);
  ktr::ScopedTestClock scope(clock);
  // Replaces the 2 from SetUp, with which the failed start would end the conversation at once.
  tp_.cs.MsgJobCnt = 0;
  tp_.cs.AutoContinueON = 1;
  // The automatic continue takes its wait from this setting although ExAutoRetry3000 itself is not
  // switched on here. It still counts as a retry, while LastShown3000 stays 0.
  tp_.ps.ExAutoRetry3000Interval = 120;
  EXPECT_EQ(PrtMsgConverse(&tp_.port), ConverseResult::Decided);
  EXPECT_EQ(tp_.state.Decision, Decision::Continue);
  EXPECT_EQ(tp_.state.RetryCount3000, 1u);
  EXPECT_EQ(tp_.state.LastShown3000, 0u) << "no sender showed it";
  EXPECT_GE(clock.Slept(), 120000u);
  // This is the event that a failed start reports when MsgJobCnt is 2; in this mode the failure
  // goes unreported.
  EXPECT_TRUE(ktr::eventlog::ReadRecords({.eventId = 0xC00601F4}).empty());
}

// ---- senders that do not answer -------------------------------------------------------------

TEST_F(Converse, SenderThatNeverAnswersEndsAtTheBound) {
  // Both cases end without a decision, but in different ways: "0" keeps the wait going until the
  // bound of 60 seconds, while after "77" the sender is gone, so no minimum time is checked.
  const struct {
    const char* name;
    const char* replies;  // 0: posts 'J' then says nothing
    bool atBound;
  } cases[] = {{"message up, no reply", "0", true}, {"an unknown reply, then gone", "77", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallReplyPeer(c.replies);
    ktr::ManualClock clock(1000, ktr::montest::kGoldenTimeMs);
    ktr::ScopedTestClock scope(clock);
    const auto pace = LetSendersRun(clock);
    SetSenderWaitBound(60000);
    tp_.state = {};
    EXPECT_EQ(PrtMsgConverse(&tp_.port), ConverseResult::NoDecision);
    EXPECT_EQ(tp_.state.Decision, 0u);
    if (c.atBound) {
      EXPECT_GE(clock.Slept(), 60000u);
    }
    // Stays 0 if the file is missing, and the ASSERT then stops the test, since a search for pid 0
    // would prove nothing.
    DWORD pid = 0;
    std::ifstream(ktr::SystemRoot() / "convpeer.pid") >> pid;
    ASSERT_NE(pid, 0u);
    const auto running = ktr::FindProcessesByName("ktrsndmg");
    // Looks for this one pid, so another process of the same name does not disturb the check.
    EXPECT_EQ(std::find(running.begin(), running.end(), pid), running.end()) << "the sender was ended";
  }
}

// MsgJobCnt is 2 from SetUp, so the failed start ends the conversation at once and no test clock
// is needed. The failure leaves exactly one event, whose data have the size of the record's launch
// area.
TEST_F(Converse, SenderThatCannotStartEndsWithoutDecisionAndReports) {
  SetText(ktr::kInstallKeyW, u"Directory", u"C:\\NONE");
  fs::create_directories(ktr::MapWindowsPath(std::string_view("C:\\NONE")));
  EXPECT_EQ(PrtMsgConverse(&tp_.port), ConverseResult::NoDecision);
  EXPECT_EQ(tp_.state.Decision, 0u);
  const auto events = ktr::eventlog::ReadRecords({.eventId = 0xC00601F4});
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].Data.size(), Width::LaunchArea);
}

}  // namespace
