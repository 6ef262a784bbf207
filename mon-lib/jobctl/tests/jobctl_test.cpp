// The port's job control against the printer simulator: the conversation of
// a job handed to the watch thread at its end and taken back by the next
// job, the release of the printer after the release delay, the close of the
// port, the job-count limit, a port without a release delay, and the watch
// thread's own failure path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "Mon/ktrgrmon/engine/gr_kind.h"
#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/entry.h"
#include "mon-lib/jobctl/jobctl.h"
#include "platform/base/system.h"
#include "platform/base/time.h"
#include "platform/sync/thread.h"

namespace ktr::mon::testing {
namespace {

using Names = std::vector<std::string>;
constexpr auto kBound = std::chrono::seconds(30);

std::size_t CountOf(const Names& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

class JobCtlTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    // The port's job control is opened again by each test with its own
    // release delay and job count.
    ThreadControlClose(port.get());
    port.Aim(u"127.0.0.1", printer.Port());
    CopyText(port.Settings().IPAddress, 256, u"127.0.0.1");
    port.Settings().LogicalPrint = 1;
    port.Common().PortNumber = printer.Port();
    port.Common().ResetTime = 30;
  }
  void TearDown() override {
    if (port->Thread) ThreadControlClose(port.get());
  }

  void Open(DWORD delaySeconds, DWORD jobMax) {
    port.Settings().PrtRelsDelayTime = delaySeconds;
    port.Settings().ContSendJobMax = jobMax;
    ASSERT_EQ(ThreadControlOpen(port.get()), 1);
  }

  // The spooler's side of StartDocPort, as the kind engine calls it: the
  // job's identity is the port's once the conversation is taken.
  void StartDoc(DWORD jobId) {
    ThreadControlStartDoc(port.get(), StartDocStep::TakeConversation);
    port->JobId = jobId;
    for (StartDocStep step : {StartDocStep::ResetJobFigures, StartDocStep::TakeSlot, StartDocStep::CheckTarget,
                              StartDocStep::BeginJob})
      ThreadControlStartDoc(port.get(), step);
  }
  // The first data of a job: the conversation is opened when it is not.
  void SendData() {
    if (port.State().SessionFlags & SessionFlags::Connected) return;
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    ASSERT_NE(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Stop);
  }
  void EndDoc() {
    if (ContSendActive(port.get())) ThreadControlEndDoc(port.get());
    ReleaseJobCount(port.get());
  }
  DWORD State() { return port.get()->Thread->Status & ~WatchState::PendingChange; }

  // A test clock of the fixture: it outlives the watch thread, which TearDown stops.
  ktr::ManualClock& UseClock(ULONGLONG tick) {
    clock_.emplace(tick);
    scope_.emplace(*clock_);
    return *clock_;
  }
  std::optional<ktr::ManualClock> clock_;
  std::optional<ktr::ScopedTestClock> scope_;
  SimPrinter printer;
  ConnPort port{{.kind = &ktr::gr::TheGrKindEngine()}};
};

TEST_F(JobCtlTest, TheNextJobTakesTheConversationBackWithoutANewAssign) {
  Open(30, 2);
  ASSERT_NE(port->Thread->ThreadHandle, nullptr);
  EXPECT_EQ(State(), WatchState::Idle);
  EXPECT_EQ(port->TraceLock, &port->Thread->SectionTrc);

  StartDoc(11);
  SendData();
  EXPECT_EQ(port->JobCont->FirstJobId, 11u);
  ASSERT_NE(port->JobCont->Cur, nullptr);
  EXPECT_EQ(port->JobCont->Cur->JobId, 11u);
  EXPECT_EQ(port->MsgRec, &port->JobCont->Cur->MsgRec);
  const std::size_t opened = printer.Names().size();
  EndDoc();
  EXPECT_NE(State(), WatchState::Idle);
  // The watch thread now asks the printer about its progress.
  ASSERT_TRUE(printer->WaitForRequests(opened + 1, kBound));

  StartDoc(12);
  EXPECT_EQ(State(), WatchState::Idle);
  EXPECT_TRUE(port.State().SessionFlags & SessionFlags::Connected);
  SendData();
  EXPECT_EQ(port->JobCont->FirstJobId, 11u) << "the conversation is still the first job's";
  EXPECT_EQ(port->JobCont->Last->JobId, 12u);
  EndDoc();
  ThreadControlClose(port.get());

  const Names names = printer.Names();
  EXPECT_EQ(CountOf(names, "ASGN"), 1u);
  EXPECT_EQ(printer->Connections(), 1u);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"CLOS", "RELS"}));
  EXPECT_EQ(port->Thread, nullptr);
  EXPECT_EQ(port->JobCont, nullptr);
  EXPECT_EQ(port->TraceLock, nullptr);
  EXPECT_EQ(port->MsgRec, &port->Job->MsgRec);
  const std::string trace = port.TraceText();
  for (const char* text : {"Wtch-thread start", "Wtch-thread Req_Status:REQ_WATCH", "Wtch-thread Req_Status:REQ_IDLE",
                           "Wtch-thread Req_Status:REQ_EXIT", "Wtch-thread end"})
    EXPECT_NE(trace.find(text), std::string::npos) << text;
  EXPECT_TRUE(EventsOf(kEvent1000).empty());
}

TEST_F(JobCtlTest, ThePrinterIsReleasedOnceTheReleaseDelayHasPassed) {
  ktr::ManualClock& clock = UseClock(1000000);
  Open(5, 2);
  StartDoc(21);
  SendData();
  EndDoc();
  // CLOSE ends the conversation: CLOS, RELS and the socket closed.
  ASSERT_TRUE(printer->WaitForClosedConnections(1, kBound));
  const Names names = printer.Names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"CLOS", "RELS"}));
  EXPECT_GE(CountOf(names, "ICTL POLL"), 5u) << "one poll a second for the 5 seconds of the delay";
  EXPECT_GE(clock.Slept(), 5000u);

  // The next job opens a new conversation.
  StartDoc(22);
  EXPECT_EQ(State(), WatchState::Idle);
  EXPECT_FALSE(port.State().SessionFlags & SessionFlags::Connected);
  EXPECT_EQ(port->JobCont->FirstJobId, 22u);
  SendData();
  EXPECT_EQ(CountOf(printer.Names(), "ASGN"), 2u);
}

TEST_F(JobCtlTest, ClosePortWhileThePrinterIsPolledEndsTheConversationAndTheThread) {
  Open(30, 1);
  StartDoc(31);
  SendData();
  const std::size_t opened = printer.Names().size();
  EndDoc();
  ASSERT_TRUE(printer->WaitForRequests(opened + 2, kBound));
  // The watch thread keeps the machine awake while the conversation is open.
  EXPECT_EQ(ktr::LastExecutionStateRequest(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);

  ThreadControlClose(port.get());
  EXPECT_EQ(ktr::LastExecutionStateRequest(), ES_CONTINUOUS) << "the machine may sleep again";
  const Names names = printer.Names();
  EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"CLOS", "RELS"}));
  EXPECT_FALSE(port.State().SessionFlags & SessionFlags::Connected);
  EXPECT_TRUE(printer->WaitForClosedConnections(1, kBound));
  const std::string trace = port.TraceText();
  const std::size_t idle = trace.rfind("Wtch-thread Req_Status:REQ_IDLE");
  const std::size_t exit = trace.rfind("Wtch-thread Req_Status:REQ_EXIT");
  ASSERT_NE(idle, std::string::npos);
  ASSERT_NE(exit, std::string::npos);
  EXPECT_LT(idle, exit);
  EXPECT_NE(trace.find("Wtch-thread end", exit), std::string::npos);
  EXPECT_EQ(port->Thread, nullptr);
}

TEST_F(JobCtlTest, TheJobCountLimitsTheUnfinishedJobsOfAConversation) {
  UseClock(5000000);
  Open(30, 1);
  StartDoc(41);
  SendData();
  ktr::Semaphore& count = *port->JobCont->JobCountSem;
  EXPECT_EQ(count.Wait(0), WAIT_TIMEOUT) << "no count is left for a second job";
  EndDoc();

  // The second job's StartDocPort waits until the first job is finished.
  ktr::Thread second([this](ktr::StopToken) {
    StartDoc(42);
    return DWORD{0};
  });
  ASSERT_EQ(second.Handle().Wait(60000), WAIT_OBJECT_0);
  EXPECT_EQ(port->JobCont->Cur, port->JobCont->Last);
  EXPECT_EQ(port->JobCont->Cur->JobId, 42u) << "the first job's slot was finished and taken again";
  EXPECT_EQ(port->JobCont->Cur->Flags, ContJobFlags::InProgress) << "nothing left of the first job";
  EXPECT_EQ(count.Count(), 0);
  EXPECT_EQ(State(), WatchState::Idle);
}

TEST_F(JobCtlTest, WithoutAReleaseDelayNoThreadIsStartedAndEveryJobKeepsToItself) {
  Open(0, 3);
  ASSERT_NE(port->Thread, nullptr);
  ASSERT_NE(port->JobCont, nullptr);
  EXPECT_EQ(port->Thread->ThreadHandle, nullptr);
  EXPECT_EQ(port->Thread->EditEvent, nullptr);
  EXPECT_EQ(port->JobCont->JobCountSem, nullptr);
  EXPECT_EQ(port->JobCont->Head, nullptr);
  EXPECT_EQ(port->TraceLock, nullptr);
  EXPECT_FALSE(ContSendActive(port.get()));

  StartDoc(51);
  SendData();
  EXPECT_EQ(port->JobCont->Cur, nullptr);
  EXPECT_EQ(port->MsgRec, &port->Job->MsgRec);
  const Names before = printer.Names();
  EndDoc();
  StartDoc(52);
  EXPECT_EQ(printer.Names(), before) << "nothing is exchanged between the jobs";
  ThreadControlClose(port.get());
  EXPECT_EQ(port->Thread, nullptr);
  EXPECT_EQ(port->JobCont, nullptr);
}

TEST_F(JobCtlTest, ASingleJobGivesItsCountBackAtItsEnd) {
  Open(30, 1);
  StartDoc(61);
  EXPECT_EQ(port->JobCont->JobCountSem->Count(), 0);
  // The kind engine runs the job outside continuous sending.
  SetSingleJob(port.get());
  EXPECT_FALSE(ContSendActive(port.get()));
  EndDoc();
  EXPECT_EQ(port->Thread->Status, WatchState::Idle);
  EXPECT_EQ(port->JobCont->JobCountSem->Count(), 1);
  EXPECT_EQ(port->JobCont->Cur, nullptr);
  EXPECT_EQ(port->MsgRec, &port->Job->MsgRec);
  EXPECT_EQ(port->EventStrings[1], port->Job->MsgRec.Text(SndMsg::PrinterName));
}

// A job count given back beyond the semaphore's maximum: event 1000 and the
// watch thread is ended at once; the port goes on outside continuous sending.
TEST_F(JobCtlTest, AFailedReleaseOfTheJobCountEndsTheWatchThread) {
  Open(30, 1);
  SetSingleJob(port.get());  // a count that was never taken
  ReleaseJobCount(port.get());
  EXPECT_EQ(port->Thread->Status, WatchState::Exit);
  EXPECT_EQ(port->Thread->ThreadHandle, nullptr);
  EXPECT_EQ(port->JobCont->JobCountSem, nullptr);
  EXPECT_FALSE(ContSendActive(port.get()));
  const auto events = EventsOf(kEvent1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Strings.at(0), u"0-12A");  // ERROR_TOO_MANY_POSTS
  EXPECT_EQ(events[0].Strings.at(2), u"report.txt") << "the document name of the sender record";
  const std::string label = "ReleaseSemaphore is failed : EndDocPort ";
  EXPECT_EQ(std::string(events[0].Data.begin(), events[0].Data.end()), label + std::string(1, '\0'));
  StartDoc(101);  // no job count is waited for
  ThreadControlClose(port.get());
  EXPECT_EQ(port->Thread, nullptr);
}

// A request the watch thread does not know ends it; the port then works
// outside continuous sending, and ClosePort ends the conversation the thread
// left and frees everything.
TEST_F(JobCtlTest, AnInvalidRequestEndsTheWatchThread) {
  Open(30, 2);
  StartDoc(70);
  SendData();
  ThreadControl& tc = *port->Thread;
  {
    std::lock_guard lock(tc.Section);
    tc.ReqStatus = 7;
  }
  tc.WtchEvent->Set();
  ASSERT_EQ(tc.ThreadHandle->Handle().Wait(30000), WAIT_OBJECT_0);
  EXPECT_EQ(tc.Status, WatchState::Exit);
  EXPECT_FALSE(ContSendActive(port.get()));
  const auto events = EventsOf(kEvent1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Strings.at(0), u"7");
  const std::string label = "Invalid ReqStatus : ThreadMain ";
  EXPECT_EQ(std::string(events[0].Data.begin(), events[0].Data.end()), label + std::string(1, '\0'));

  const DWORD count = static_cast<DWORD>(port->JobCont->JobCountSem->Count());
  StartDoc(71);  // does not wait for the ended thread
  EXPECT_EQ(static_cast<DWORD>(port->JobCont->JobCountSem->Count()), count);
  ThreadControlClose(port.get());
  EXPECT_EQ(port->Thread, nullptr);
  const Names names = printer.Names();
  EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"CLOS", "RELS"}));
  EXPECT_TRUE(printer->WaitForClosedConnections(1, kBound));
}

// The printer prints nothing of the queued job's three pages: after more
// than a minute without progress the job is finished regardless of its pages
// and, with no job left, the printer is released.
TEST_F(JobCtlTest, AJobWithoutPageProgressForAMinuteIsEndedAndThePrinterReleased) {
  ktr::ManualClock& clock = UseClock(7000000);
  Open(30, 1);
  StartDoc(81);
  SendData();
  // The kind engine sent three pages.
  CountSentPages(port.get(), 3);
  EXPECT_EQ(port->JobCont->Last->JobPages, 3u);
  EXPECT_EQ(port->JobCont->AllJobPage, 3u);
  EndDoc();
  ASSERT_TRUE(printer->WaitForClosedConnections(1, kBound));
  const Names names = printer.Names();
  EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"CLOS", "RELS"}));
  EXPECT_GT(clock.Slept(), kStallLimit);
  EXPECT_LT(clock.Slept(), 2 * kStallLimit) << "released soon after the stall, not after the release delay";
  // The job's count is back once the watch thread is idle again.
  StartDoc(82);
  EXPECT_EQ(port->JobCont->Cur->JobId, 82u);
  EXPECT_FALSE(port.State().SessionFlags & SessionFlags::Connected);
}

DWORD SocketErrorOf(const ktr::eventlog::Record& record) {
  DWORD error = 0;
  if (record.Data.size() == sizeof error) std::memcpy(&error, record.Data.data(), sizeof error);
  return error;
}

// The printer drops the connection at the watch thread's status query: event
// 302, the operator is asked (message 3020) and, on "continue", the
// conversation is built again on a new connection.
TEST_F(JobCtlTest, AConnectionLostWhileWatchingAsksTheOperatorAndRebuilds) {
  printer->SetScript(sim::ParseScript("at ICTL/POLL#1 drop\n"));
  Open(30, 2);
  StartDoc(111);
  SendData();
  const std::size_t opened = printer.Names().size();
  EndDoc();
  // The query, then the new ASGN, ICTL INIT, OPEN and ICTL QURY.
  ASSERT_TRUE(printer->WaitForRequests(opened + 5, kBound));
  ThreadControlClose(port.get());
  const auto events = EventsOf(kEvent302);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(SocketErrorOf(events[0]), kSockPeerClosed);
  const std::vector<DWORD> asked = MessagesAsked(port.get());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], 3020u);
  EXPECT_EQ(CountOf(printer.Names(), "ASGN"), 2u);
  EXPECT_EQ(printer->Connections(), 2u);
}

// The printer drops the connection while the idle conversation is polled:
// event 302, and the connection is given up without CLOS or RELS.
TEST_F(JobCtlTest, AConnectionLostWhilePollingIsGivenUpWithoutARelease) {
  UseClock(9000000);
  // The first query is the WATCH step's (which finishes the job), the
  // second the first poll.
  printer->SetScript(sim::ParseScript("at ICTL/POLL#2 drop\n"));
  Open(30, 2);
  StartDoc(121);
  SendData();
  EndDoc();
  ASSERT_TRUE(printer->WaitForClosedConnections(1, kBound));
  StartDoc(122);  // takes the port back from the watch thread
  EXPECT_EQ(State(), WatchState::Idle);
  EXPECT_FALSE(port.State().SessionFlags & SessionFlags::Connected);
  const auto events = EventsOf(kEvent302);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(SocketErrorOf(events[0]), kSockPeerClosed);
  const Names names = printer.Names();
  EXPECT_EQ(CountOf(names, "CLOS"), 0u);
  EXPECT_EQ(CountOf(names, "RELS"), 0u);
  EXPECT_EQ(names.back(), "ICTL POLL");
  EXPECT_TRUE(MessagesAsked(port.get()).empty()) << "no operator is asked while no job is left";
}

// A change of the connection settings between two jobs ends the kept
// conversation at the next StartDocPort; a changed-address file of the port
// suppresses the comparison.
TEST_F(JobCtlTest, ChangedConnectionSettingsEndTheKeptConversation) {
  Open(30, 2);
  StartDoc(91);
  SendData();
  EndDoc();
  port.Common().ResetTime = 60;  // the receive time-out changed
  const std::size_t before = printer.Names().size();
  StartDoc(92);
  const Names names = printer.Names();
  ASSERT_GE(names.size(), before);
  EXPECT_EQ(Names(names.begin() + static_cast<std::ptrdiff_t>(before), names.end()).back(), "RELS");
  EXPECT_FALSE(port.State().SessionFlags & SessionFlags::Connected);
  EXPECT_EQ(port->JobCont->FirstJobId, 92u) << "the job opens a conversation of its own";
  SendData();
  EXPECT_EQ(CountOf(printer.Names(), "ASGN"), 2u);
}

TEST(WatchSleepTime, GrowsWithThePagesStillToComeOut) {
  struct Case {
    DWORD pages;
    DWORD sleep;
  };
  const Case cases[] = {{0, 1000},  {4, 1000},   {5, 2000},   {9, 4000},
                        {20, 10000}, {21, 10000}, {0xFFFFFFFFu, 10000}};  // more printed than sent
  for (const Case& c : cases) EXPECT_EQ(WatchSleepTime(c.pages), c.sleep) << c.pages;
}

}  // namespace
}  // namespace ktr::mon::testing
