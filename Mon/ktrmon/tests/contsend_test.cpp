// J jobs queued on a kept printer session (a release delay on the port): the
// jobs of one session go on one connection and one assignment, each ends in
// the spooler once the printer has printed its pages, the printer is
// released once the delay has passed, and ClosePort ends the session.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mon-lib/jobctl/jobctl.h"
#include "engine/j_cont.h"
#include "mon-lib/converse/converse.h"
#include "platform/base/paths.h"
#include <filesystem>
#include "platform/base/time.h"
#include "tests/j_job_fixture.h"
#include "tests/printer_blocks.h"
#include "engine/req/cg_preload.h"

using namespace ktr::jtest;

namespace {

constexpr auto kBound = std::chrono::seconds(60);

Bytes PagedJob(int pages, std::size_t seed) {
  Stream s;
  s.Lead();
  for (int p = 0; p < pages; ++p) s.Code1(Filler(700 + 31 * seed + 13 * static_cast<std::size_t>(p)), kOnly, 0x02);
  s.End();
  return s.bytes();
}

class JContSend : public JJobFlow {
 protected:
  void StartQueued(DWORD delaySeconds, DWORD jobMax, std::string script = {}, const char* replies = nullptr) {
    Start({.script = std::move(script),
           .replies = replies,
           .portNumbers = {{u"PrtRelsDelayTime", delaySeconds}, {u"ContSendJobMax", jobMax},
                           {u"DelaySupportPrt", 0x3F}}});
  }
  // The next job of the spooler's printer through StartDocPort (the first
  // is started by the fixture).
  DWORD NextJob(const std::u16string& document) {
    std::u16string type = u"RAW";
    std::u16string doc = document;
    DOC_INFO_1W di{doc.data(), nullptr, type.data()};
    // Each job is being spooled through a handle of its own.
    std::u16string name = kPrinter;
    HANDLE h = nullptr;
    EXPECT_TRUE(OpenPrinterW(name.data(), &h, nullptr));
    handles.push_back(h);
    const DWORD id = h ? StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&di)) : 0;
    EXPECT_NE(id, 0u);
    std::u16string target = kPrinter;
    EXPECT_TRUE(monitor.table()->pfnStartDocPort(handle, target.data(), id, 1, reinterpret_cast<LPBYTE>(&di)));
    jobs.push_back(id);
    return id;
  }
  void EndJob() { EXPECT_TRUE(monitor.table()->pfnEndDocPort(handle)); }
  DWORD StatusOf(DWORD id) {
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    if (!GetJobW(printer, id, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return kGone;
    JOB_INFO_1W info;
    std::memcpy(&info, buf.data(), sizeof info);
    return info.Status;
  }
  bool EndedPrinted(DWORD id) {
    const DWORD status = StatusOf(id);
    return status == kGone || ((status & JOB_STATUS_DELETING) && !(status & JOB_STATUS_PAUSED));
  }
  DWORD WatchState() { return port->Thread->Status & ~ktr::mon::WatchState::PendingChange; }
  void TearDown() override {
    JJobFlow::TearDown();
    for (HANDLE h : handles)
      if (h) ClosePrinter(h);
  }
  // What the printer received of all its print files.
  std::string AllPrinted() {
    std::string all;
    for (const auto& j : sim->Jobs()) all += ktr::testing::ReadFile(j.dataFile);
    return all;
  }
  std::vector<DWORD> jobs;
  std::vector<HANDLE> handles;
};

// Three jobs on one session: one connection, one ASGN, each job's blocks
// once and in order, each job ended printed in the spooler once its pages
// are out; after the release delay the printer is released (CLOS, RELS) and
// the connection closed.
TEST_F(JContSend, ThreeJobsGoOnOneSessionAndThePrinterIsReleasedAfterTheDelay) {
  StartQueued(2, 3);
  ASSERT_FALSE(HasFatalFailure());
  jobs.push_back(job);
  ended = true;
  std::vector<Bytes> data;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) NextJob(u"ledger-" + std::u16string(1, char16_t(u'0' + i)));
    data.push_back(PagedJob(2 + i, static_cast<std::size_t>(i)));
    Write(data.back(), 1500);
    ASSERT_FALSE(HasFatalFailure());
    EndJob();
    // Between the jobs the watch thread holds the session.
    EXPECT_NE(WatchState(), ktr::mon::WatchState::Single);
  }
  ASSERT_TRUE(sim->WaitForClosedConnections(1, kBound)) << Joined(Requests());
  for (DWORD id : jobs) EXPECT_TRUE(EndedPrinted(id)) << id << " " << std::hex << StatusOf(id);
  const auto names = Requests();
  EXPECT_EQ(Count("ASGN"), 1u) << Joined(names);
  EXPECT_EQ(sim->Connections(), 1u);
  std::string all;
  for (const Bytes& d : data) all += SentBytes(d);
  EXPECT_EQ(AllPrinted(), all);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "CLOS") << Joined(names);
  EXPECT_EQ(names.back(), "RELS") << Joined(names);
  EXPECT_GE(Count("ICTL POLL"), 1u) << "the watch thread follows the printer";
  // The watch thread closes the connection before it goes idle.
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return WatchState() == ktr::mon::WatchState::Idle; }, kBound))
      << WatchState();
}

}  // namespace

namespace {

// The printer stops answering while the watch thread asks it about its
// pages: ClosePort does not wait for the reply (the port's reply time-out is
// 300 s) but breaks the watch thread's conversation off, and ends the session
// on a connection of its own.
TEST_F(JContSend, ClosePortWhileTheWatchThreadWaitsForASilentPrinterEndsWithinABound) {
  StartQueued(30, 2, "at ICTL/POLL#1 silence\n");
  ASSERT_FALSE(HasFatalFailure());
  ended = true;
  Write(PagedJob(2, 0), 4096);
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t sent = Requests().size();
  EndJob();
  ASSERT_TRUE(sim->WaitForRequests(sent + 1, kBound));
  ASSERT_EQ(Requests().back(), "ICTL POLL");
  HANDLE h = handle;
  handle = nullptr;
  // The printer never answers: ClosePort returns only because it broke the
  // watch thread's exchange off (without that it would wait for the reply).
  EXPECT_TRUE(monitor.table()->pfnClosePort(h));
  EXPECT_NE(ktr::testing::ReadFile(ktr::MapWindowsPath(u"C:\\KTR\\COMP\\KTRMON\\J02\\KTRTRC.LOG"))
                .find("Wtch-thread busy: broken off"),
            std::string::npos);
  // The close's own connection ends the session: the job's end (ICTL TERM)
  // and the release (the document went with the broken connection).
  EXPECT_EQ(sim->Connections(), 2u);
  const auto names = Requests();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "ICTL TERM") << Joined(names);
  EXPECT_EQ(names.back(), "RELS") << Joined(names);
  EXPECT_EQ(Count("ICTL POLL"), 1u) << "no exchange after the break-off on the watch thread";
}

}  // namespace

namespace {

// Three jobs queued on a printer that confirms no page (its counters stand
// still), the spooler deleting the middle one after its end of document;
// then the test takes the session from the watch thread, as the spooler's
// thread does at a start of document, and asks for the queue's pages again
// from their data files.
class JQueueResend : public JContSend {
 protected:
  void QueueThree() {
    StartQueued(30, 4, "pages-per-write 0\n");
    ASSERT_FALSE(HasFatalFailure());
    jobs.push_back(job);
    ended = true;
    for (int i = 0; i < 3; ++i) {
      if (i > 0) NextJob(u"ledger-" + std::u16string(1, char16_t(u'0' + i)));
      data.push_back(PagedJob(2 + i, static_cast<std::size_t>(i)));
      Write(data.back(), 4096);
      ASSERT_FALSE(HasFatalFailure());
      EndJob();
    }
    ASSERT_TRUE(SetJobW(handles.back(), jobs[1], 0, nullptr, JOB_CONTROL_DELETE));
    ktr::mon::ThreadControlStartDoc(port, ktr::mon::StartDocStep::TakeConversation);
    ASSERT_EQ(WatchState(), ktr::mon::WatchState::Idle);
    // The printer confirms no page of the queue: the minute after which the
    // queued jobs end regardless passes on the test's clock.
    clock_.emplace(5000000);
    scope_.emplace(*clock_);
    ASSERT_EQ(port->JobCont->Cur->JobId, jobs[0]);
  }
  // The session back to the watch thread.
  void HandBack() { ktr::mon::ThreadControlEndDoc(port); }
  std::vector<Bytes> data;
  std::optional<ktr::ManualClock> clock_;
  std::optional<ktr::ScopedTestClock> scope_;
};

// A queued job without a data file: the operator is told (message 6012) and
// the walk fails.
TEST_F(JQueueResend, AJobWithoutADataFileIsMessage6012) {
  QueueThree();
  ASSERT_FALSE(HasFatalFailure());
  port->JobCont->Cur->RecFileName[0] = u'\0';
  EXPECT_EQ(ktr::j::JSendDataFile(port), 0);
  const auto asked = ktr::mon::MessagesAsked(port);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), 6012u);
  EXPECT_EQ(port->JobCont->Cur->ResumePage, 0u);
  HandBack();
}

// A data file that cannot be opened: event 1000 with the sender's step, the
// system error and the job's id as eight hexadecimal digits.
TEST_F(JQueueResend, ADataFileThatCannotBeOpenedIsEvent1000WithTheJobId) {
  QueueThree();
  ASSERT_FALSE(HasFatalFailure());
  ktr::mon::ContJobEntry& cur = *port->JobCont->Cur;
  std::filesystem::remove(ktr::MapWindowsPath(ktr::mon::TextOf(cur.RecFileName, 260)));
  cur.JobId = 26;
  const std::size_t before = EventsWithCode(1000).size();
  EXPECT_EQ(ktr::j::JSendDataFile(port), 0);
  const auto events = EventsWithCode(1000);
  ASSERT_EQ(events.size(), before + 1);
  ASSERT_EQ(events.back().strings.size(), 4u);
  EXPECT_EQ(events.back().strings[0], u"451-0-2");
  EXPECT_EQ(events.back().strings[3], u"0000001a");
  cur.JobId = jobs[0];
  HandBack();
}

// The printer asks for the queue's pages again from the first page of the
// first job: the first and the third job are read again from their data
// files and reach the printer in order, the job the spooler deleted while it
// was queued is passed over and stays deleted.
TEST_F(JQueueResend, TheFirstAndTheThirdJobAreSentAgainTheDeletedOneNot) {
  QueueThree();
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = AllPrinted();
  ASSERT_EQ(before, SentBytes(data[0]) + SentBytes(data[1]) + SentBytes(data[2]));
  port->JobCont->Cur->ResumePage = 1;
  const int r = ktr::j::JSendDataFile(port);
  EXPECT_NE(r, 0) << Joined(Requests());
  const std::string all = AllPrinted();
  ASSERT_GE(all.size(), before.size());
  EXPECT_EQ(all.substr(before.size()), SentBytes(data[0]) + SentBytes(data[2])) << Joined(Requests());
  EXPECT_TRUE(port->JobCont->Cur->Flags & ktr::mon::ContJobFlags::DataComplete);
  const DWORD deleted = StatusOf(jobs[1]);
  EXPECT_TRUE(deleted == kGone || (deleted & JOB_STATUS_DELETING)) << std::hex << deleted;
  for (DWORD id : {jobs[0], jobs[2]}) EXPECT_FALSE(StatusOf(id) & JOB_STATUS_DELETING) << id;
  // The queue is ended here, job by job, as the job control does once the
  // printer has confirmed their pages: the first and the third job end in
  // the spooler, the deleted one stays deleted.
  for (int i = 0; i < 4 && port->JobCont->Cur; ++i) ktr::j::JJobDelete(port);
  EXPECT_EQ(port->JobCont->Cur, nullptr);
  for (DWORD id : jobs) EXPECT_TRUE(EndedPrinted(id)) << id << " " << std::hex << StatusOf(id);
  HandBack();
}

// A queued job deleted while the pattern preload holds the monitor's busy
// mark for its port: the job delete gives the mark back, so that another
// port's preload need not wait for it.
TEST_F(JQueueResend, AJobDeleteReleasesThePreloadBusyMark) {
  QueueThree();
  ASSERT_FALSE(HasFatalFailure());
  ktr::mon::MonShareInfo& share = port->MonInfo->ShareInfo;
  ASSERT_TRUE(ktr::j::req::CgBusyAcquire(share, port, 0));
  ASSERT_TRUE(ktr::j::req::CgBusyHeldBy(share, port));
  int other = 0;
  EXPECT_FALSE(ktr::j::req::CgBusyAcquire(share, &other, 0)) << "the mark is held";
  ktr::mon::ContJobEntry* first = port->JobCont->Cur;
  ktr::j::JJobDelete(port);
  EXPECT_NE(port->JobCont->Cur, first);
  EXPECT_FALSE(ktr::j::req::CgBusyHeldBy(share, port));
  EXPECT_TRUE(ktr::j::req::CgBusyAcquire(share, &other, 0));
  ktr::j::req::CgBusyRelease(share, &other);
  HandBack();
}

}  // namespace
