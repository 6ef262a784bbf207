// Jobs that the spooler runs through the GR monitor (the spooler's engine in
// this process loads ktrgrmon.so) to the printer simulator's pages, when the
// spooler stops in the middle of a job and when a job held after a printer
// outage is resumed: no page is lost, and no job is ended as printed that
// was not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "sim/page_model.h"
#include "sim/printer_sim.h"
#include "tests/gr_job_fixture.h"
#include "tests/monitor_host.h"
#include "tests/page_check.h"

using namespace ktr::grtest;
using ktr::testing::WaitUntil;

namespace {

// A job's pages, each told apart by its number (and the job's tag).
std::string Pages(int count, std::size_t size, const std::string& tag = "") {
  std::string data;
  for (int n = 0; n < count; ++n) {
    const std::string head = tag + std::to_string(n) + ":";
    data += head + Body(size - head.size() - 1) + "\f";
  }
  return data;
}

std::size_t CountOf(const std::vector<std::string>& names, const char* name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

class SpoolerFaults : public ::testing::Test {
 protected:
  void Start(const std::string& script, const char* replies, DWORD attributes = 0,
             std::vector<std::pair<std::u16string, std::u16string>> portTexts = {},
             std::vector<std::pair<std::u16string, DWORD>> portNumbers = {}) {
    ktr::sim::PrinterSimulator::Options options;
    options.folder = ktr::SystemRoot() / "sim";
    options.script = ktr::sim::ParseScript("pages form-feed\nmodel KTR-GR7\n" + script);
    sim_ = std::make_unique<ktr::sim::PrinterSimulator>(std::move(options));
    sim_->Start();
    InstallProduct();
    // Without replies no sender program is installed: every message fails
    // to reach anybody.
    if (replies) ktr::convtest::InstallReplyPeer(replies);
    SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
    SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.1");
    SetValue(PortKey(u"GR01"), u"Port Number", U16(std::to_string(sim_->Port())));
    SetValue(PortKey(u"GR01"), u"ResetTime", u"300");
    for (const auto& [name, value] : portTexts) SetValue(PortKey(u"GR01"), name.c_str(), value);
    for (const auto& [name, value] : portNumbers) SetValue(PortKey(u"GR01"), name.c_str(), value);
    StartEngine();
    PRINTER_INFO_2W info{};
    std::u16string name = u"GR Printer", port = u"GR01", driver = u"KTR GR", type = u"RAW";
    info.pPrinterName = name.data();
    info.pPortName = port.data();
    info.pDriverName = driver.data();
    info.pDatatype = type.data();
    info.Attributes = attributes;
    printer_ = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(printer_, nullptr) << GetLastError();
  }
  void StartEngine() {
    DWORD error = 0;
    engine_ = ktr::spooler::Engine::Start({}, error);
    ASSERT_TRUE(engine_) << error;
  }
  void TearDown() override {
    if (printer_) ClosePrinter(printer_);
    engine_.reset();
    if (sim_) sim_->Stop();
  }
  // Submits the job: the spooler's worker sends it through the monitor.
  // `count` jobs of `pages` pages of `size` bytes each, submitted in turn;
  // each job's pages carry its number ("0-", "1-" ...) so pages of different
  // jobs differ.
  struct Submitted {
    std::vector<std::string> jobs;
    std::vector<DWORD> ids;
  };
  Submitted SubmitJobs(int count, int pages, std::size_t size) {
    Submitted s;
    for (int n = 0; n < count; ++n) {
      s.jobs.push_back(Pages(pages, size, std::to_string(n) + "-"));
      s.ids.push_back(Submit(s.jobs.back()));
    }
    return s;
  }
  DWORD Submit(const std::string& data) {
    std::u16string doc = u"pages.prn", type = u"RAW";
    DOC_INFO_1W di{doc.data(), nullptr, type.data()};
    const DWORD job = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&di));
    EXPECT_NE(job, 0u) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WritePrinter(printer_, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()), &written));
    EXPECT_TRUE(EndDocPrinter(printer_));
    return job;
  }
  // Submits the jobs one behind the other and waits until each has left the
  // spooler's queue and every conversation with the printer is released.
  void SubmitAndWaitGone(const std::vector<std::string>& jobs) {
    std::vector<DWORD> ids;
    for (const std::string& data : jobs) ids.push_back(Submit(data));
    for (DWORD id : ids) EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << std::hex << Status(id);
    EXPECT_TRUE(WaitUntil([&] { return CountOf(Commands(), "RELS") == CountOf(Commands(), "ASGN"); }));
  }
  // The job's status word; ~0 once the spooler no longer has it.
  DWORD Status(DWORD job) {
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    if (!GetJobW(printer_, job, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return ~DWORD{0};
    JOB_INFO_1W info;
    std::memcpy(&info, buf.data(), sizeof info);
    return info.Status;
  }
  // The printer keeps a reply of a "hold" fault.
  bool HeldReplyLogged() {
    for (const auto& r : sim_->Log())
      if (r.outcome.find("held") != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Commands(std::size_t from = 0) {
    std::vector<std::string> names;
    const auto log = sim_->Log();
    for (std::size_t i = from; i < log.size(); ++i) names.push_back(log[i].Name());
    return names;
  }

  ktr::net::WinsockSession winsock_;
  std::unique_ptr<ktr::sim::PrinterSimulator> sim_;
  std::unique_ptr<ktr::spooler::Engine> engine_;
  HANDLE printer_ = nullptr;
};

// The pages printed since the job's first page last came out: its last run.
std::vector<ktr::sim::PrintedPage> FromLastFirstPage(const std::vector<ktr::sim::PrintedPage>& printed,
                                                     const std::string& firstPage) {
  std::size_t start = printed.size();
  for (std::size_t i = printed.size(); i-- > 0;)
    if (printed[i].bytes == firstPage) {
      start = i;
      break;
    }
  return std::vector<ktr::sim::PrintedPage>(printed.begin() + static_cast<std::ptrdiff_t>(start), printed.end());
}

// `ktrprint stop` in the middle of a job: the monitor does not end the cut
// job (no TERM, no end in the spooler); the spooler keeps it queued and,
// started again, prints it whole.
TEST_F(SpoolerFaults, AJobCutByTheSpoolersStopPrintsWholeAfterItsStart) {
  Start("buffer-size 32768\nat WRT#6 hold\n", "10000");
  ASSERT_FALSE(HasFatalFailure());
  const std::string data = Pages(60, 20000);
  const DWORD job = Submit(data);
  // The printer keeps its reply to the sixth block while the spooler stops:
  // the stop has marked the job restarted before the monitor goes on.
  ASSERT_TRUE(WaitUntil([&] { return HeldReplyLogged(); }));
  std::thread stopper([&] { engine_->Stop(); });
  EXPECT_TRUE(WaitUntil([&] { return (Status(job) & JOB_STATUS_RESTART) != 0; }));
  sim_->ReleaseHeld();
  stopper.join();
  engine_.reset();
  // The cut job: its print file was closed without its end, and the spooler has it.
  const std::vector<std::string> first = Commands();
  std::string sequence;
  for (const std::string& c : first) sequence += c + ",";
  EXPECT_EQ(std::count(first.begin(), first.end(), "ICTL TERM"), 0) << sequence;
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(first.end() - 2, first.end()), (std::vector<std::string>{"CLOS", "RELS"}));
  const std::size_t cut = sim_->Printed().size();
  EXPECT_LT(cut, 60u);

  StartEngine();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(WaitUntil([&] { return Status(job) == ~DWORD{0}; })) << std::hex << Status(job);
  const std::vector<std::string> pages = ktr::sim::SplitPages(data);
  const auto last = FromLastFirstPage(sim_->Printed(), pages[0]);
  EXPECT_EQ(CheckPrinted(last, pages), "") << DescribePrinted(sim_->Printed(), pages);
}

// While a port waits for its operator (a paper out that does not clear and
// a message nobody answers), the spooler's stop still ends: the job is cut,
// the message withdrawn, and the job is printed whole after the next start.
TEST_F(SpoolerFaults, TheSpoolerStopsWhileAPortWaitsForItsOperator) {
  Start("buffer-size 4096\nat WRT#2 paper-out until ICTL/INIT\n", "0");
  ASSERT_FALSE(HasFatalFailure());
  const std::string data = Pages(6, 3000);
  const DWORD job = Submit(data);
  // The message is up: its sender has posted its letter.
  ASSERT_TRUE(WaitUntil([] {
    std::size_t posted = 0;
    std::ifstream(ktr::SystemRoot() / "convpeer.posted") >> posted;
    return posted >= 1;
  }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    engine_->Stop();
    stopped = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }));
  stopper.join();
  engine_.reset();
  EXPECT_NE(Status(job) & JOB_STATUS_RESTART, 0u);

  ktr::convtest::InstallReplyPeer("10000");
  StartEngine();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(WaitUntil([&] { return Status(job) == ~DWORD{0}; })) << std::hex << Status(job);
  const std::vector<std::string> pages = ktr::sim::SplitPages(data);
  const auto last = FromLastFirstPage(sim_->Printed(), pages[0]);
  EXPECT_EQ(CheckPrinted(last, pages), "") << DescribePrinted(sim_->Printed(), pages);
}

// A user's restart of the job while its message is up and no status notice
// runs does not end the wait: the operator still decides (here the job is
// deleted, and the message withdrawn, as a deleted job's is).
TEST_F(SpoolerFaults, ARestartWithoutANoticeLeavesTheMessageToTheOperator) {
  Start("buffer-size 4096\nat WRT#2 paper-out until ICTL/INIT\n", "0", 0, {}, {{u"TrcOn", 3}});
  ASSERT_FALSE(HasFatalFailure());
  const DWORD job = Submit(Pages(6, 3000));
  ASSERT_TRUE(WaitUntil([] {
    std::size_t posted = 0;
    std::ifstream(ktr::SystemRoot() / "convpeer.posted") >> posted;
    return posted >= 1;
  }));
  ASSERT_TRUE(SetJobW(printer_, job, 0, nullptr, JOB_CONTROL_RESTART));
  ASSERT_TRUE(WaitUntil([&] { return (Status(job) & JOB_STATUS_RESTART) != 0; }));
  ASSERT_TRUE(SetJobW(printer_, job, 0, nullptr, JOB_CONTROL_DELETE));
  const std::filesystem::path trace = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\GR01\\KTRTRC.LOG"));
  ASSERT_TRUE(WaitUntil([&] { return ktr::testing::ReadFile(trace).find("Reply(") != std::string::npos; }))
      << ktr::testing::ReadFile(trace);
  const std::string text = ktr::testing::ReadFile(trace);
  EXPECT_NE(text.find("Reply(DEL   "), std::string::npos) << text;
  EXPECT_EQ(text.find("Reply(RESTRT"), std::string::npos) << text;
}

// A job held after a printer outage (the operator answers message 3020 with
// hold) is paused and not printed; the operator's resume prints it, on a
// printer that keeps printed jobs as well.
class HeldJobs : public SpoolerFaults, public ::testing::WithParamInterface<DWORD> {};

TEST_P(HeldJobs, AHeldJobIsPrintedWhenResumed) {
  Start("buffer-size 4096\nat WRT#3 drop\n", "10003", GetParam());
  ASSERT_FALSE(HasFatalFailure());
  const std::string data = Pages(8, 3000);
  const DWORD job = Submit(data);
  ASSERT_TRUE(WaitUntil([&] { return (Status(job) & JOB_STATUS_PAUSED) != 0; }));
  // The spooler's worker has let the job go: it is held, not printed.
  ASSERT_TRUE(WaitUntil([&] { return (Status(job) & JOB_STATUS_PRINTING) == 0; }));
  const DWORD held = Status(job);
  EXPECT_EQ(held & (JOB_STATUS_PRINTED | JOB_STATUS_DELETED), 0u) << std::hex << held;
  const std::vector<std::string> pages = ktr::sim::SplitPages(data);
  EXPECT_LT(sim_->Printed().size(), pages.size());

  ASSERT_TRUE(SetJobW(printer_, job, 0, nullptr, JOB_CONTROL_RESUME));
  EXPECT_TRUE(WaitUntil([&] {
    const DWORD s = Status(job);
    return s == ~DWORD{0} || (s & (JOB_STATUS_PRINTED | JOB_STATUS_DELETED));
  }));
  const auto last = FromLastFirstPage(sim_->Printed(), pages[0]);
  EXPECT_EQ(CheckPrinted(last, pages), "") << DescribePrinted(sim_->Printed(), pages);
}

INSTANTIATE_TEST_SUITE_P(Printers, HeldJobs, ::testing::Values(DWORD{0}, DWORD{PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS}),
                         [](const auto& info) { return info.param ? std::string("KeepsPrintedJobs") : std::string("Plain"); });

// A paper-out that clears by itself while no operator can be told (no
// sender program is there: the message fails): the job may be held; the
// operator's resume in the spooler then goes on from the page after the
// last one the printer printed, and every page of the job comes out once.
// (Before, the resume printed the job from its first page again: pages 1 to
// 5 came out twice.)
TEST_F(SpoolerFaults, AResumedJobGoesOnFromThePrintersPageCount) {
  Start("buffer-size 4096\nat WRT#4 paper-out for 2\n", nullptr);
  ASSERT_FALSE(HasFatalFailure());
  const std::string data = Pages(10, 3000);
  const DWORD job = Submit(data);
  ASSERT_TRUE(WaitUntil([&] {
    const DWORD s = Status(job);
    return s == ~DWORD{0} || ((s & JOB_STATUS_PAUSED) && !(s & JOB_STATUS_PRINTING));
  })) << std::hex << Status(job);
  if (Status(job) != ~DWORD{0}) {
    ASSERT_TRUE(SetJobW(printer_, job, 0, nullptr, JOB_CONTROL_RESUME));
    EXPECT_TRUE(WaitUntil([&] { return Status(job) == ~DWORD{0}; })) << std::hex << Status(job);
  }
  const std::vector<std::string> pages = ktr::sim::SplitPages(data);
  std::vector<std::string> printed;
  for (const auto& p : sim_->Printed()) printed.push_back(p.bytes);
  EXPECT_TRUE(printed == pages) << DescribePrinted(sim_->Printed(), pages);
}

// ---- jobs of a kept conversation ------------------------------------------------

// The printed pages of every job in turn.
std::vector<std::string> PagesOf(const std::vector<std::string>& jobs) {
  std::vector<std::string> pages;
  for (const std::string& data : jobs)
    for (std::string& p : ktr::sim::SplitPages(data)) pages.push_back(std::move(p));
  return pages;
}

// With a release delay three jobs go out on one conversation: each is ended
// in the spooler once its pages are out, and the printer is released after
// the delay.
TEST_F(SpoolerFaults, ThreeJobsGoOutOnOneConversationAndThePrinterIsReleasedAfterTheDelay) {
  Start("buffer-size 4096\n", "10000", 0, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  const auto [jobs, ids] = SubmitJobs(3, 4, 2500);
  for (DWORD id : ids) EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << std::hex << Status(id);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Commands(), "RELS") == 1; }));
  const std::vector<std::string> names = Commands();
  EXPECT_EQ(CountOf(names, "ASGN"), 1u);
  EXPECT_EQ(CountOf(names, "OPEN"), 1u);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"ICTL TERM", "CLOS", "RELS"}));
  const auto pages = PagesOf(jobs);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
}

// ContSendJobMax 1 through the spooler: the second job's data go only once
// the first job is ended (its pages reported printed, its spooler job out
// of the queue), on the same conversation. (Each job is three blocks: two
// whole ones and its tail at its end. The wait itself for the job count is
// pinned with the job control's own tests.)
TEST_F(SpoolerFaults, OneJobAtATimeMakesTheNextJobWait) {
  Start("buffer-size 4096\nat WRT#4 hold\n", "10000", 0,
        {{u"PrtRelsDelayTime", u"2"}, {u"ContSendJobMax", u"1"}});
  ASSERT_FALSE(HasFatalFailure());
  const auto [jobs, ids] = SubmitJobs(2, 4, 2500);
  // The printer keeps its reply to the second job's first block: its data
  // went only after the first job had ended.
  ASSERT_TRUE(WaitUntil([&] { return HeldReplyLogged(); }));
  EXPECT_EQ(Status(ids[0]), ~DWORD{0}) << "the first job ended before the second one's data went";
  sim_->ReleaseHeld();
  for (DWORD id : ids) EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; }));
  EXPECT_EQ(CountOf(Commands(), "ASGN"), 1u);
  const auto pages = PagesOf(jobs);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
}

// ClosePort while the watch thread polls the idle printer: the conversation
// ends with TERM, CLOS and RELS.
TEST_F(SpoolerFaults, ClosePortWhileThePrinterIsPolledEndsTheConversation) {
  Start("buffer-size 4096\n", "10000", 0, {{u"PrtRelsDelayTime", u"60"}});
  ASSERT_FALSE(HasFatalFailure());
  const DWORD id = Submit(Pages(3, 2500));
  EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; }));
  // The watch thread polls the idle printer.
  const std::size_t before = Commands().size();
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Commands(before), "ICTL POLL") >= 2; }));
  engine_->Stop();
  engine_.reset();
  const std::vector<std::string> names = Commands();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"ICTL TERM", "CLOS", "RELS"}));
  EXPECT_EQ(CountOf(names, "RELS"), 1u);
}

// Three queued jobs whose pages the printer holds without printing them
// (a status without an operator condition keeps its counters still); the
// connection drops while the third is written, and the pages held are lost.
// The resend goes over the queue from the oldest job, passing over the
// second, which a user deleted in the spooler meanwhile. (Each job is three
// blocks: two whole ones and its tail.)
TEST_F(SpoolerFaults, TheResendGoesOverTheQueuedJobsPassingOverADeletedOne) {
  Start("buffer-size 4096\n"
        "at WRT#1 status 0x1002 0x0001 0 0 flags 0 0 0\n"
        "at WRT#7 hold\n"
        "at WRT#8 drop\n"
        "at ASGN#2 clear\n",
        "10000", 0, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  const auto [jobs, ids] = SubmitJobs(3, 3, 3000);
  // While the printer keeps its reply to the third job's first block, the
  // second job is deleted.
  ASSERT_TRUE(WaitUntil([&] { return HeldReplyLogged(); }));
  ASSERT_TRUE(SetJobW(printer_, ids[1], 0, nullptr, JOB_CONTROL_DELETE));
  sim_->ReleaseHeld();
  for (DWORD id : ids) EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << id << std::hex << " " << Status(id);
  const auto pages = PagesOf({jobs[0], jobs[2]});
  const auto printed = sim_->Printed();
  EXPECT_EQ(CheckPrinted(printed, pages), "") << DescribePrinted(printed, PagesOf(jobs)) << [&] {
    std::string all;
    for (const auto& r : sim_->Log()) all += r.Name() + "(" + r.outcome + "),";
    return all;
  }();
  const std::vector<std::string> deleted = ktr::sim::SplitPages(jobs[1]);
  for (const auto& p : printed)
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), p.bytes), 0) << DescribePrinted(printed, PagesOf(jobs));
  // The pages went again on a second conversation.
  EXPECT_EQ(CountOf(Commands(), "ASGN"), 2u);
}

// A restart page beyond a queued job's data on a kept conversation: the
// first job is printed and ended; the second job's pages wait in the
// printer (its status keeps the counters still) while the third goes; a
// paper-out in the third job's data is answered with a restart from page 9
// of the second job, which has 3. Nothing of the second job is left to send
// from there: with "MsgDisp1200" 1 (the default) the operator, who moved
// the page, is told so (message 1200) and the job is held; with 0 it ends
// as the operator chose. The third job is printed whole either way, on the
// one conversation.
class BeyondAQueuedJob : public SpoolerFaults, public ::testing::WithParamInterface<DWORD> {};

TEST_P(BeyondAQueuedJob, NothingOfTheJobIsLeftToSendAndTheOperatorIsToldAsSet) {
  const DWORD msgDisp1200 = GetParam();
  SetValue(CommonKey(), u"MsgDisp1200", msgDisp1200);
  Start("buffer-size 4096\n"
        "at WRT#4 status 0x1002 0x0001 0 0 flags 0 0 0\n"
        "at WRT#8 paper-out until ICTL/INIT\n"
        "at ICTL/INIT#2 clear\n",
        "10005@9,10000", 0, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  const auto [jobs, ids] = SubmitJobs(3, 3, 3000);
  for (DWORD id : {ids[0], ids[2]})
    EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << id << std::hex << " " << Status(id);
  if (msgDisp1200 == 1) {
    EXPECT_TRUE(WaitUntil([&] { return (Status(ids[1]) & JOB_STATUS_PAUSED) != 0; })) << std::hex << Status(ids[1]);
  } else {
    EXPECT_TRUE(WaitUntil([&] { return Status(ids[1]) == ~DWORD{0}; })) << std::hex << Status(ids[1]);
  }
  std::vector<std::string> expected = ktr::sim::SplitPages(jobs[0]);
  for (std::string& p : ktr::sim::SplitPages(jobs[2])) expected.push_back(std::move(p));
  std::vector<std::string> printed;
  for (const auto& p : sim_->Printed()) printed.push_back(p.bytes);
  EXPECT_TRUE(printed == expected) << DescribePrinted(sim_->Printed(), PagesOf(jobs));
  EXPECT_EQ(CountOf(Commands(), "ASGN"), 1u);
  std::vector<DWORD> asked;
  std::ifstream in(ktr::SystemRoot() / "convpeer.messages");
  for (DWORD n = 0; in >> n;) asked.push_back(n);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 1200u), msgDisp1200 == 1 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(MsgDisp1200, BeyondAQueuedJob, ::testing::Values(DWORD{1}, DWORD{0}),
                         [](const auto& info) { return info.param == 1 ? std::string("Told") : std::string("Silent"); });

// A job whose header asks the monitor for three copies (CPY=3) among plain
// jobs with a release delay: it goes on a conversation of its own (after the
// plain jobs before it are ended and the printer released) and is printed
// three times, once as its data come and twice from its record file; the
// plain jobs each once, in order, on kept conversations. Before, the job
// was printed once and ended as printed.
class CopiesWithDelay : public SpoolerFaults, public ::testing::WithParamInterface<int> {};

TEST_P(CopiesWithDelay, AJobWithCopiesGetsThemAll) {
  const int at = GetParam();  // where the job with copies stands among the three
  Start("buffer-size 4096\n", "10000", 0, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> jobs, expected;
  for (int n = 0; n < 3; ++n) {
    const std::string tag = std::to_string(n) + "-";
    jobs.push_back(n == at ? Header("%%%=PjI,JOB,SJIS\nCPY=3\n") + Pages(3, 2500, tag) : Pages(3, 2500, tag));
    for (int copy = 0; copy < (n == at ? 3 : 1); ++copy) expected.push_back(jobs.back());
  }
  SubmitAndWaitGone(jobs);
  const auto pages = PagesOf(expected);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
  // The plain job after the job with copies goes on a kept conversation
  // again: one conversation for the jobs before it, one of its own, one
  // after it.
  EXPECT_EQ(CountOf(Commands(), "ASGN"), at == 0 ? 2u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Kept, CopiesWithDelay, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? std::string("First") : std::string("Between"); });

// Jobs queued under the release delay, each asking for its own number of
// copies in its header ("CPY=", or "MPY=" which the monitor makes itself
// with the delay in force): every job reaches paper as many times as its
// own header says, in order, whatever the copies of the jobs around it.
struct QueuedCopiesCase {
  const char* name;
  std::vector<int> copies;  // per job; 1 is a plain job without a header
  const char* key;          // "CPY" or "MPY"
};

void PrintTo(const QueuedCopiesCase& c, std::ostream* os) { *os << c.name; }

class QueuedCopies : public SpoolerFaults, public ::testing::WithParamInterface<QueuedCopiesCase> {};

TEST_P(QueuedCopies, EachJobGetsItsOwnCopies) {
  const QueuedCopiesCase& c = GetParam();
  Start("buffer-size 4096\n", "10000", 0, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> jobs, expected;
  for (std::size_t n = 0; n < c.copies.size(); ++n) {
    const std::string tag = std::to_string(n) + "-";
    const int copies = c.copies[n];
    const std::string line = std::string(c.key) + "=";
    jobs.push_back(copies > 1 ? Header("%%%=PjI,JOB,SJIS\n" + line + std::to_string(copies) + "\n") + Pages(2, 2500, tag)
                              : Pages(2, 2500, tag));
    // The printer is asked for one copy of an "MPY=" job: the monitor
    // sends the others.
    std::string sent = jobs.back();
    if (copies > 1 && line == "MPY=") sent.replace(sent.find(line) + line.size(), 1, "1");
    for (int copy = 0; copy < copies; ++copy) expected.push_back(sent);
  }
  SubmitAndWaitGone(jobs);
  const auto pages = PagesOf(expected);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
}

INSTANTIATE_TEST_SUITE_P(Delay, QueuedCopies,
                         ::testing::Values(QueuedCopiesCase{"TwoThenThree", {2, 3}, "CPY"},
                                           QueuedCopiesCase{"ThreeThenTwo", {3, 2}, "CPY"},
                                           QueuedCopiesCase{"AroundAPlainJob", {2, 1, 3}, "CPY"},
                                           QueuedCopiesCase{"ByMpy", {2, 3}, "MPY"},
                                           QueuedCopiesCase{"MpyThenCpy", {3, 1, 2}, "MPY"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page-split job that asks the printer for three copies ("MPY=3", which
// goes to the printer as it stands) among plain jobs under the release
// delay: the jobs queued before it are printed and ended, the printer is
// released, and the job prints on a session of its own, its data once in a
// print file of its own, its pages three times (the printer makes the
// copies); a job behind it goes on a kept conversation again. Every job
// leaves the spooler's queue, and no page is lost or comes out more often
// than asked. Before, the job joined the kept conversation, whose page
// counting took the printer's copies for the pages of the jobs behind it.
struct PrinterCopiesCase {
  const char* name;
  int at;                       // where the job asking for copies stands
  int count;                    // jobs in all
  std::size_t conversations;    // ASGN (and RELS) in all
};
void PrintTo(const PrinterCopiesCase& c, std::ostream* os) { *os << c.name; }
class PageSplitPrinterCopies : public SpoolerFaults, public ::testing::WithParamInterface<PrinterCopiesCase> {};

// A page-split job's pages: each a page block whose data end with a form
// feed (the page end of the simulator's "pages form-feed"), or without one
// (for "pages frames", whose pages are the page blocks).
std::string SplitPagesJob(int count, std::size_t size, const std::string& tag, bool formFeed = true) {
  std::string data;
  for (int n = 0; n < count; ++n) {
    const std::string body = tag + std::to_string(n) + ":" + Body(size) + (formFeed ? "\f" : "");
    char len[16];
    std::snprintf(len, sizeof len, "%08zu", body.size() + 10);
    data += std::string("\x1bQ2;") + len + "/a" + body;
  }
  return data;
}

TEST_P(PageSplitPrinterCopies, TheJobGoesOnASessionOfItsOwnAndTheOthersOnKeptOnes) {
  const PrinterCopiesCase& c = GetParam();
  Start("buffer-size 4096\ncopies header\n", "10000", 0, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> jobs, copies;
  for (int n = 0; n < c.count; ++n) {
    const std::string tag = std::to_string(n) + "-";
    jobs.push_back(n == c.at ? Header("%%%=PjI,JOB,SJIS\nEMU=FNP\nMPY=3\n") + SplitPagesJob(3, 2500, tag)
                             : Pages(3, 2500, tag));
    for (int copy = 0; copy < (n == c.at ? 3 : 1); ++copy) copies.push_back(jobs.back());
  }
  SubmitAndWaitGone(jobs);
  const std::vector<std::string> names = Commands();
  EXPECT_EQ(CountOf(names, "ASGN"), c.conversations) << ::testing::PrintToString(names);
  // Every page in order, the copies job's three times as it came, its
  // "MPY=3" line unchanged.
  std::vector<std::string> printed;
  for (const auto& p : sim_->Printed()) printed.push_back(p.bytes);
  EXPECT_TRUE(printed == PagesOf(copies)) << DescribePrinted(sim_->Printed(), PagesOf(copies));
  // The copies job's data are one print file, the only one of its session.
  const auto files = sim_->Jobs();
  std::vector<std::string> own;
  for (const auto& f : files) {
    const std::string data = ktr::testing::ReadFile(f.dataFile);
    if (data.find(std::to_string(c.at) + "-0:") != std::string::npos) {
      own.push_back(data);
      std::size_t sharing = 0;
      for (const auto& g : files) sharing += g.connection == f.connection;
      EXPECT_EQ(sharing, 1u) << "the copies job shares its session with no other job";
    }
  }
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0] == jobs[static_cast<std::size_t>(c.at)]) << "the copies job's data go once, as they came";
}

INSTANTIATE_TEST_SUITE_P(Delay, PageSplitPrinterCopies,
                         ::testing::Values(PrinterCopiesCase{"First", 0, 2, 2},
                                           PrinterCopiesCase{"BehindAQueuedJob", 1, 2, 2},
                                           PrinterCopiesCase{"BetweenQueuedJobs", 1, 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The job's page numbers (1-based) of the printed pages, found by the tag
// each page carries ("<tag><n>:", n from 0); 0 for a page of no such tag. A
// page that opens a print file may carry frames the printer keeps in front.
std::vector<int> PageNumbers(const std::vector<ktr::sim::PrintedPage>& printed, const std::string& tag, int count) {
  std::vector<int> out;
  for (const auto& p : printed) {
    int found = 0;
    for (int n = 0; n < count && found == 0; ++n)
      if (p.bytes.find(tag + std::to_string(n) + ":") != std::string::npos) found = n + 1;
    out.push_back(found);
  }
  return out;
}

// "" when the printed pages are the job's first pages in order (those the
// printer printed before the fault, as many as it did), then every page from
// the restart page `restart` (1-based) to `count`, once.
std::string CheckRestartPrinted(const std::vector<int>& printed, int restart, int count) {
  const std::size_t tail = static_cast<std::size_t>(count - restart + 1);
  if (printed.size() < tail) return "fewer pages came out than the restart prints";
  const std::size_t head = printed.size() - tail;
  for (std::size_t i = 0; i < head; ++i)
    if (printed[i] != static_cast<int>(i) + 1)
      return "printed page " + std::to_string(i + 1) + " is not the job's page " + std::to_string(i + 1);
  for (std::size_t i = 0; i < tail; ++i)
    if (printed[head + i] != restart + static_cast<int>(i))
      return "printed page " + std::to_string(head + i + 1) + " is not the job's page " +
             std::to_string(restart + static_cast<int>(i));
  return "";
}

std::string Described(const std::vector<int>& printed) {
  std::string out = "printed:";
  for (int n : printed) out += " " + (n ? std::to_string(n) : std::string("?"));
  return out;
}

// A page-split job queued under the release delay (alone, or behind a plain
// job), a paper-out while its pages go or while the watch thread polls the
// printer, and the operator's restart from a page: the resend over the queue
// reads the job's record file with the page splitter, and the pages from the
// restart page on come out behind those printed before the fault; every job
// ends. (Before, a queued page-split job was resent as a plain job: its pages
// are page blocks, which the plain page count does not see, and the pages
// asked for went from its first or never.) The printer makes pages of the
// page blocks ("pages frames").
struct QueuedSplitCase {
  const char* name;
  const char* fault;
  bool behindPlainJob;
  int restart;
};
void PrintTo(const QueuedSplitCase& c, std::ostream* os) { *os << c.name; }
class QueuedSplitRestart : public SpoolerFaults, public ::testing::WithParamInterface<QueuedSplitCase> {};

TEST_P(QueuedSplitRestart, TheJobPrintsFromTheOperatorsPage) {
  const QueuedSplitCase& c = GetParam();
  const std::string replies = "10005@" + std::to_string(c.restart) + ",10000";
  Start(std::string("pages frames\nbuffer-size 4096\n") + c.fault, replies.c_str(), 0,
        {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> jobs;
  if (c.behindPlainJob) jobs.push_back(Pages(3, 2500, "p-"));
  jobs.push_back(Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n") + SplitPagesJob(6, 2500, "s-", false));
  SubmitAndWaitGone(jobs);
  std::vector<ktr::sim::PrintedPage> split, plain;
  for (const auto& p : sim_->Printed()) (p.bytes.find("p-") != std::string::npos ? plain : split).push_back(p);
  const std::vector<int> printed = PageNumbers(split, "s-", 6);
  EXPECT_EQ(CheckRestartPrinted(printed, c.restart, 6), "") << Described(printed);
  if (c.behindPlainJob) {
    EXPECT_EQ(PageNumbers(plain, "p-", 3), (std::vector<int>{1, 2, 3}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Delay, QueuedSplitRestart,
    ::testing::Values(QueuedSplitCase{"Alone", "at WRT#3 paper-out until ICTL/INIT\n", false, 4},
                      QueuedSplitCase{"AnEarlierPage", "at WRT#4 paper-out until ICTL/INIT\n", false, 2},
                      QueuedSplitCase{"APageNotYetSent", "at WRT#2 paper-out until ICTL/INIT\n", false, 5},
                      QueuedSplitCase{"AfterItsData", "at ICTL/POLL#1 paper-out until ICTL/INIT\n", false, 4},
                      QueuedSplitCase{"BehindAPlainJob", "at WRT#5 paper-out until ICTL/INIT\n", true, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A page-split job asking for its end banner ("BNR=END"), queued under the
// release delay, restarted from its page 4 after a paper-out: behind its
// pages from the restart page on comes its own end banner (its job number),
// then its trailer. Alone, the paper-out comes while the watch thread polls
// the printer after the job's data; behind it, a second page-split job (with
// an end banner of its own, or none) is being ended when the printer runs
// out of paper (the printer holds every page until then, its counters
// still), and the resend over the queue gives each job the banner it asked
// for, each page once. (Before, the resend sent the queued job's pages and
// trailer without a banner: the banner choice and identity were the port's,
// that is the job being written; and a paper-out at the second job's end
// banner sent its pages twice, without the banner.)
struct QueuedBannerCase {
  const char* name;
  const char* script;
  bool secondJob;
  bool secondBanner;
};
void PrintTo(const QueuedBannerCase& c, std::ostream* os) { *os << c.name; }
class QueuedSplitEndBanner : public SpoolerFaults, public ::testing::WithParamInterface<QueuedBannerCase> {};

// The printed pages by name: "s4" for page 4 of the job tagged "s-", "END
// 00012" for the end banner of job 12.
std::vector<std::string> PageNames(const std::vector<ktr::sim::PrintedPage>& printed) {
  std::vector<std::string> names;
  const std::string banner = "≪ＪＯＢ　ＥＮＤ≫";
  const std::string number = "Job number：";
  for (const auto& p : printed) {
    if (p.bytes.find(banner) != std::string::npos) {
      const std::size_t at = p.bytes.find(number);
      names.push_back("END " + (at == std::string::npos ? std::string("?") : p.bytes.substr(at + number.size(), 5)));
      continue;
    }
    std::string name = "?";
    for (const char* tag : {"s-", "t-"})
      for (int n = 0; n < 9 && name == "?"; ++n)
        if (p.bytes.find(std::string(tag) + std::to_string(n) + ":") != std::string::npos)
          name = std::string(1, tag[0]) + std::to_string(n + 1);
    names.push_back(name);
  }
  return names;
}

std::string EndBannerOf(DWORD job) {
  char text[16];
  std::snprintf(text, sizeof text, "END %05u", static_cast<unsigned>(job));
  return text;
}

TEST_P(QueuedSplitEndBanner, TheJobsPagesFromTheRestartEndWithItsOwnBanner) {
  const QueuedBannerCase& c = GetParam();
  Start(std::string("buffer-size 4096\n") + c.script, "10005@4,10000", 0,
        {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  const std::string trailer("\x1bQ0;00000018/a\x1b" "c\x1b\x7f\x00\x00\x01\x00", 22);
  const std::string header = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\nBNR=END\n");
  std::vector<DWORD> ids{Submit(header + SplitPagesJob(6, 2500, "s-") + trailer)};
  const std::string plainHeader = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n");
  if (c.secondJob)
    ids.push_back(Submit((c.secondBanner ? header : plainHeader) + SplitPagesJob(3, 2500, "t-") + trailer));
  for (DWORD id : ids) EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << std::hex << Status(id);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Commands(), "RELS") == CountOf(Commands(), "ASGN"); }));
  const std::vector<std::string> printed = PageNames(sim_->Printed());
  std::vector<std::string> tail{"s4", "s5", "s6", EndBannerOf(ids[0])};
  if (c.secondJob) {
    for (const char* page : {"t1", "t2", "t3"}) tail.push_back(page);
    if (c.secondBanner) tail.push_back(EndBannerOf(ids[1]));
  }
  ASSERT_GE(printed.size(), tail.size()) << ::testing::PrintToString(printed);
  EXPECT_EQ(std::vector<std::string>(printed.end() - static_cast<std::ptrdiff_t>(tail.size()), printed.end()), tail)
      << ::testing::PrintToString(printed) << [&] {
    std::string all;
    for (const auto& r : sim_->Log()) all += r.Name() + "(" + r.outcome + "),";
    return all;
  }();
  // Ahead of them the job's pages the printer printed before the fault,
  // in order, and its banner once they were all out.
  const std::size_t head = printed.size() - tail.size();
  for (std::size_t i = 0; i < head; ++i)
    EXPECT_EQ(printed[i], i < 6 ? "s" + std::to_string(i + 1) : EndBannerOf(ids[0])) << ::testing::PrintToString(printed);
}

INSTANTIATE_TEST_SUITE_P(
    Delay, QueuedSplitEndBanner,
    ::testing::Values(QueuedBannerCase{"Alone", "at ICTL/POLL#1 paper-out until ICTL/INIT\n", false, false},
                      QueuedBannerCase{"BehindItAnotherJobWithItsBanner",
                                       "at WRT#1 status 0x1002 0x0001 0 0 flags 0 0 0\n"
                                       "at WRT#7 paper-out until ICTL/INIT\n"
                                       "at ICTL/INIT#2 clear\n",
                                       true, true},
                      QueuedBannerCase{"BehindItAJobWithoutBanner",
                                       "at WRT#1 status 0x1002 0x0001 0 0 flags 0 0 0\n"
                                       "at WRT#7 paper-out until ICTL/INIT\n"
                                       "at ICTL/INIT#2 clear\n",
                                       true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A queued job without a record file (the file could not be made: a folder
// stands where it belongs; message 401) between a job whose pages the
// printer holds and a third job, in whose data the connection drops. The
// resend over the queue sends the first job again from its record file; for
// the second there is nothing to send from, so the queued jobs ahead of it
// are finished first (the disk discharge: the first job's pages print, it
// ends in the spooler and its record file goes), then the operator is told
// (message 6012) and the job fails: it is held in the spooler (event 2000),
// and the third job goes again from its own record file. (Before, the walk
// failed at once, and the first job, whose pages went again, was ended as
// failed in its place.) The printer prints with a lag, so that the first
// job's pages are not confirmed yet when the resend reaches the second.
TEST_F(SpoolerFaults, AQueuedJobWithoutARecordFileFinishesTheJobsAheadThenAsks6012) {
  Start("buffer-size 4096\nprint-lag 2\n"
        "at WRT#1 status 0x1002 0x0001 0 0 flags 0 0 0\n"
        "at WRT#8 drop\n"
        "at ASGN#2 clear\n",
        "10000", 0, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  // The second job's record file cannot be made.
  std::filesystem::create_directories(
      ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\GR0100002.rec")));
  const std::size_t failedBefore = EventsWithCode(2000).size();
  const auto [jobs, ids] = SubmitJobs(3, 3, 3000);
  ASSERT_EQ(ids[1], 2u);
  for (DWORD id : {ids[0], ids[2]})
    EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << id << std::hex << " " << Status(id);
  EXPECT_TRUE(WaitUntil([&] {
    const DWORD s = Status(ids[1]);
    return s != ~DWORD{0} && (s & JOB_STATUS_PAUSED) && !(s & JOB_STATUS_PRINTING);
  })) << std::hex << Status(ids[1]);
  EXPECT_TRUE(WaitUntil([&] { return EventsWithCode(2000).size() == failedBefore + 1; }));
  // The first and the third job's pages, once each, in order.
  const auto pages = PagesOf({jobs[0], jobs[2]});
  std::vector<std::string> printed;
  for (const auto& p : sim_->Printed()) printed.push_back(p.bytes);
  EXPECT_TRUE(printed == pages) << DescribePrinted(sim_->Printed(), PagesOf(jobs));
  std::vector<DWORD> asked;
  std::ifstream in(ktr::SystemRoot() / "convpeer.messages");
  for (DWORD n = 0; in >> n;) asked.push_back(n);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 401u), 1) << ::testing::PrintToString(asked);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 6012u), 1) << ::testing::PrintToString(asked);
  // The first job's record file went with it.
  EXPECT_FALSE(std::filesystem::exists(
      ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\GR0100001.rec"))));
}

// ---- printer switching ----------------------------------------------------------

// A second printer, "Alt Printer", on the port GR02 of this monitor with its
// own printer simulator; the operator answers the paper out of GR01's
// printer with a restart that names it.
class Switching : public SpoolerFaults {
 protected:
  void StartBoth(const std::string& script, const char* replies, std::u16string altDriver, DWORD chgPrtValid,
                 std::vector<std::pair<std::u16string, std::u16string>> texts = {}) {
    ktr::sim::PrinterSimulator::Options options;
    options.folder = ktr::SystemRoot() / "alt";
    options.script = ktr::sim::ParseScript("pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\n");
    alt_ = std::make_unique<ktr::sim::PrinterSimulator>(std::move(options));
    alt_->Start();
    SetValue(PortKey(u"GR02"), u"IP Address", u"127.0.0.1");
    SetValue(PortKey(u"GR02"), u"Port Number", U16(std::to_string(alt_->Port())));
    SetValue(PortKey(u"GR02"), u"ResetTime", u"300");
    texts.emplace_back(u"ChgPrtName1", u"Alt Printer");
    Start(script, replies, 0, std::move(texts), {{u"ChgPrtValid", chgPrtValid}});
    ASSERT_FALSE(HasFatalFailure());
    PRINTER_INFO_2W info{};
    std::u16string name = u"Alt Printer", port = u"GR02", type = u"RAW";
    info.pPrinterName = name.data();
    info.pPortName = port.data();
    info.pDriverName = altDriver.data();
    info.pDatatype = type.data();
    altPrinter_ = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(altPrinter_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (altPrinter_) ClosePrinter(altPrinter_);
    SpoolerFaults::TearDown();
    if (alt_) alt_->Stop();
  }
  // The message numbers the operator was given, in order.
  static std::vector<DWORD> Messages() {
    std::vector<DWORD> out;
    std::ifstream in(ktr::SystemRoot() / "convpeer.messages");
    for (DWORD n = 0; in >> n;) out.push_back(n);
    return out;
  }

  std::unique_ptr<ktr::sim::PrinterSimulator> alt_;
  HANDLE altPrinter_ = nullptr;
};

// The pages of both printers, GR01's first.
std::vector<ktr::sim::PrintedPage> Both(const ktr::sim::PrinterSimulator& a, const ktr::sim::PrinterSimulator& b) {
  std::vector<ktr::sim::PrintedPage> all = a.Printed();
  for (auto& p : b.Printed()) all.push_back(p);
  return all;
}

class SwitchAndBack : public Switching, public ::testing::WithParamInterface<DWORD> {};

// The job moves to the alternative printer and is printed there from the
// restart page on; the next job goes to the port's own printer again, or,
// with ChgPrtValid 1 (the move recorded in the changed-address file), to the
// alternative printer as well.
TEST_P(SwitchAndBack, TheJobGoesOnAtTheAlternativePrinter) {
  const DWORD chgPrtValid = GetParam();
  StartBoth("buffer-size 4096\nat WRT#3 paper-out until ICTL/INIT\n", "10005:Alt Printer,10000", u"KTR GR",
            chgPrtValid);
  ASSERT_FALSE(HasFatalFailure());
  const std::string first = Pages(8, 3000, "a-");
  const DWORD job = Submit(first);
  EXPECT_TRUE(WaitUntil([&] { return Status(job) == ~DWORD{0}; })) << std::hex << Status(job);
  const std::vector<std::string> pages = ktr::sim::SplitPages(first);
  EXPECT_EQ(CheckPrinted(Both(*sim_, *alt_), pages), "") << DescribePrinted(Both(*sim_, *alt_), pages);
  EXPECT_FALSE(alt_->Printed().empty());
  const std::vector<DWORD> asked = Messages();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 3100u), 0);

  const std::size_t onOwn = sim_->Printed().size(), onAlt = alt_->Printed().size();
  const std::string second = Pages(3, 3000, "b-");
  const DWORD next = Submit(second);
  EXPECT_TRUE(WaitUntil([&] { return Status(next) == ~DWORD{0}; })) << std::hex << Status(next);
  const auto& went = chgPrtValid == 1 ? *alt_ : *sim_;
  const auto& stayed = chgPrtValid == 1 ? *sim_ : *alt_;
  const auto printed = went.Printed();
  const std::vector<ktr::sim::PrintedPage> tail(printed.begin() + static_cast<std::ptrdiff_t>(chgPrtValid == 1 ? onAlt : onOwn),
                                                printed.end());
  EXPECT_EQ(CheckPrinted(tail, ktr::sim::SplitPages(second)), "") << DescribePrinted(tail, ktr::sim::SplitPages(second));
  EXPECT_EQ(stayed.Printed().size(), chgPrtValid == 1 ? onOwn : onAlt);
}

INSTANTIATE_TEST_SUITE_P(ChgPrtValid, SwitchAndBack, ::testing::Values(DWORD{2}, DWORD{1}),
                         [](const auto& info) { return info.param == 1 ? std::string("Kept") : std::string("ForTheJob"); });

// With a release delay: the first job's pages wait in the printer (its
// status keeps the counters still) while the second job goes; a paper-out
// in the second job's data is answered with a restart at the alternative
// printer for the current job only (ChgPrtValid 2). The resend over the
// queue gives the first job to the alternative printer and, reaching the
// second job (queued for the port's own printer), finishes the first job
// there, ends that session and opens the port's own printer again: the
// second job is printed whole at its own printer, none of it at the
// alternative one. (Each job is three blocks: two whole ones and its tail.)
TEST_F(Switching, TheResendOverTheQueueGoesBackToTheOwnPrinterForTheNextJob) {
  StartBoth("buffer-size 4096\n"
            "at WRT#1 status 0x1002 0x0001 0 0 flags 0 0 0\n"
            "at WRT#5 paper-out until ICTL/INIT\n"
            "at ASGN#2 clear\n",
            "10005:Alt Printer,10000", u"KTR GR", 2, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> jobs = {Pages(3, 3000, "a-"), Pages(3, 3000, "b-")};
  std::vector<DWORD> ids;
  for (const std::string& data : jobs) ids.push_back(Submit(data));
  for (DWORD id : ids) EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << id << std::hex << " " << Status(id);
  const std::vector<std::string> first = ktr::sim::SplitPages(jobs[0]), second = ktr::sim::SplitPages(jobs[1]);
  EXPECT_EQ(CheckPrinted(alt_->Printed(), first), "") << DescribePrinted(alt_->Printed(), first);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), second), "") << DescribePrinted(sim_->Printed(), second);
  // The own printer was opened anew, the alternative one once.
  EXPECT_EQ(CountOf(Commands(), "ASGN"), 2u);
  EXPECT_EQ(alt_->Connections(), 1u);
  const std::vector<DWORD> asked = Messages();
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 3100u), 0);
}

// An alternative printer with another driver is refused: the operator is
// asked with message 3100, and the job ends as the answer says (deleted).
TEST_F(Switching, ASwitchToAPrinterOfAnotherDriverAsksMessage3100) {
  StartBoth("buffer-size 4096\nat WRT#3 paper-out until ICTL/INIT\n", "10005:Alt Printer,10001", u"Other Driver", 2);
  ASSERT_FALSE(HasFatalFailure());
  const DWORD job = Submit(Pages(8, 3000, "a-"));
  EXPECT_TRUE(WaitUntil([&] { return Status(job) == ~DWORD{0}; })) << std::hex << Status(job);
  const std::vector<DWORD> asked = Messages();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[1], 3100u);
  EXPECT_TRUE(alt_->Printed().empty());
  EXPECT_EQ(alt_->Connections(), 0u);
}

}  // namespace
