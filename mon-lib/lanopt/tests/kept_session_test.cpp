// LAN-option jobs on a kept printer session (a release delay): the jobs go
// out one after the other on one session, each ended in the spooler once
// the printer has printed its pages, and the printer is released once the
// delay has passed without a job. When the session is lost, the queued
// jobs go again from their record files, passing over a job deleted in
// the spooler meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mon-lib/lanopt/tests/lan_job_fixture.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "sim/page_model.h"
#include "platform/base/root.h"
#include "tests/monitor_host.h"
#include "tests/page_check.h"

namespace ktr::lantest {
namespace {

using ktr::testing::WaitUntil;

std::size_t CountOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

std::string Joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += n + ",";
  return s;
}

class LanKeptSession : public LanSpooler {
 protected:
  // Jobs of `pages` pages each, tagged apart, submitted one after the other.
  std::vector<DWORD> SubmitJobs(const std::vector<LanJob>& jobs) {
    std::vector<DWORD> ids;
    for (std::size_t n = 0; n < jobs.size(); ++n)
      ids.push_back(Submit(jobs[n].stream, u"kept" + std::u16string(1, static_cast<char16_t>(u'0' + n)) + u".prn"));
    return ids;
  }
  static std::vector<std::string> PagesOf(const std::vector<const LanJob*>& jobs) {
    std::vector<std::string> pages;
    for (const LanJob* j : jobs) pages.insert(pages.end(), j->pages.begin(), j->pages.end());
    return pages;
  }
  std::string Log() const {
    std::string all;
    for (const auto& r : sim_->Log()) all += r.Name() + "(" + r.outcome + "),";
    return all;
  }
};

TEST_F(LanKeptSession, ThreeJobsGoOutOnOneSessionAndThePrinterIsReleasedAfterTheDelay) {
  Start("buffer-size 8192\n", "10000", {}, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<LanJob> jobs = {MakeJob(3, 300, "A"), MakeJob(2, 300, "B"), MakeJob(3, 300, "C")};
  const std::vector<DWORD> ids = SubmitJobs(jobs);
  for (DWORD id : ids) EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << id << std::hex << " " << Status(id);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Commands(), "RELS") == 1; })) << Joined(Commands());
  const std::vector<std::string> names = Commands();
  EXPECT_EQ(CountOf(names, "ASGN"), 1u) << Joined(names);
  EXPECT_EQ(CountOf(names, "OPEN"), 1u) << Joined(names);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"ICTL TERM", "CLOS", "RELS"}))
      << Joined(names);
  const auto pages = PagesOf({&jobs[0], &jobs[1], &jobs[2]});
  EXPECT_EQ(ktr::grtest::CheckPrinted(sim_->Printed(), pages), "") << ktr::grtest::DescribePrinted(sim_->Printed(), pages);
}

// Three queued jobs whose pages the printer holds without printing them (a
// status without an operator condition keeps its counters still); the
// connection drops while the third is written, and the pages held are
// lost. After the operator's continue the session is opened anew and the
// queue goes again from the oldest job's record file, passing over the
// second, which a user deleted in the spooler meanwhile.
TEST_F(LanKeptSession, TheResendGoesOverTheQueuedJobsPassingOverADeletedOne) {
  Start("buffer-size 8192\n"
        "at WRT#1 status 0x1002 0x0001 0 0 flags 0 0 0\n"
        "at WRT#9 hold\n"
        "at WRT#10 drop\n"
        "at ASGN#2 clear\n",
        "10000", {}, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<LanJob> jobs = {MakeJob(2, 300, "A"), MakeJob(2, 300, "B"), MakeJob(2, 300, "C")};
  const std::vector<DWORD> ids = SubmitJobs(jobs);
  // While the printer keeps its reply to the third job's first record, the
  // second job is deleted.
  ASSERT_TRUE(WaitUntil([&] { return Log().find("held") != std::string::npos; })) << Log();
  ASSERT_TRUE(SetJobW(printer_, ids[1], 0, nullptr, JOB_CONTROL_DELETE));
  sim_->ReleaseHeld();
  for (DWORD id : ids) EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << id << std::hex << " " << Status(id);
  const auto pages = PagesOf({&jobs[0], &jobs[2]});
  const auto printed = sim_->Printed();
  EXPECT_EQ(ktr::grtest::CheckPrinted(printed, pages), "")
      << ktr::grtest::DescribePrinted(printed, PagesOf({&jobs[0], &jobs[1], &jobs[2]})) << Log();
  for (const auto& p : printed)
    EXPECT_EQ(std::count(jobs[1].pages.begin(), jobs[1].pages.end(), p.bytes), 0) << "the deleted job printed";
  // The pages went again on a second session.
  EXPECT_EQ(CountOf(Commands(), "ASGN"), 2u) << Log();
}

// A job of two copies behind a plain job on a kept session: the plain job
// is printed and ended first (the printer polled until its pages are out),
// the printer released, and the job of copies goes on a session of its
// own; a plain job behind it opens a kept session again. Each job is
// printed once (the printer makes the copies) and leaves the queue.
TEST_F(LanKeptSession, AJobOfCopiesGoesOnASessionOfItsOwn) {
  Start("buffer-size 8192\n", "10000", {}, {{u"PrtRelsDelayTime", u"2"}});
  ASSERT_FALSE(HasFatalFailure());
  LanJob copies = MakeJob(2, 300, "B");
  const Bytes header = JobHeader("", 0, 2);
  const Bytes plainHeader = JobHeader("");
  copies.stream.erase(copies.stream.begin(), copies.stream.begin() + static_cast<std::ptrdiff_t>(plainHeader.size()));
  copies.stream.insert(copies.stream.begin(), header.begin(), header.end());
  const std::vector<LanJob> jobs = {MakeJob(3, 300, "A"), copies, MakeJob(2, 300, "C")};
  const std::vector<DWORD> ids = SubmitJobs(jobs);
  for (DWORD id : ids) EXPECT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << id << std::hex << " " << Status(id);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Commands(), "RELS") == 3; })) << Log();
  EXPECT_EQ(CountOf(Commands(), "ASGN"), 3u) << Log();
  const auto pages = PagesOf({&jobs[0], &jobs[1], &jobs[2]});
  EXPECT_EQ(ktr::grtest::CheckPrinted(sim_->Printed(), pages), "") << ktr::grtest::DescribePrinted(sim_->Printed(), pages);
}

// ---- the alternative printer ------------------------------------------------------

// A second printer, "Alt Printer" on port LAN02 of the same driver, played
// by a second simulator; the port's first fallback printer is it.
class LanSwitching : public LanKeptSession {
 protected:
  void StartBoth(const std::string& script, const char* replies,
                 std::vector<std::pair<std::u16string, std::u16string>> texts = {}) {
    ktr::sim::PrinterSimulator::Options options;
    options.folder = ktr::SystemRoot() / "alt";
    options.mode = ktr::sim::PrinterSimulator::Mode::Lan;
    options.script = ktr::sim::ParseScript("pages form-feed\nbuffer-size 8192\n");
    alt_ = std::make_unique<ktr::sim::PrinterSimulator>(std::move(options));
    alt_->Start();
    ktr::grtest::SetValue(LanPortKey(u"LAN02"), u"IP Address", u"127.0.0.1");
    ktr::grtest::SetValue(LanPortKey(u"LAN02"), u"Port Number", ktr::grtest::U16(std::to_string(alt_->Port())));
    ktr::grtest::SetValue(LanPortKey(u"LAN02"), u"ResetTime", u"300");
    texts.emplace_back(u"ChgPrtName1", u"Alt Printer");
    Start(script, replies, {{u"ChgPrtValid", 2}}, std::move(texts));
    ASSERT_FALSE(HasFatalFailure());
    altPrinter_ = AddLanPrinter(u"Alt Printer", u"LAN02");
    ASSERT_NE(altPrinter_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (altPrinter_) ClosePrinter(altPrinter_);
    LanKeptSession::TearDown();
    if (alt_) alt_->Stop();
  }
  std::unique_ptr<ktr::sim::PrinterSimulator> alt_;
  HANDLE altPrinter_ = nullptr;
};

// A paper-out answered with a restart at the alternative printer: the job
// goes on there from the page after those printed, its pages printed once
// over both printers; the next job goes to the port's own printer again.
TEST_F(LanSwitching, TheJobGoesOnAtTheAlternativePrinter) {
  StartBoth("buffer-size 8192\nat WRT#5 paper-out until ICTL/INIT\n", "10005:Alt Printer,10000");
  ASSERT_FALSE(HasFatalFailure());
  const LanJob first = MakeJob(5, 300, "A");
  const DWORD job = Submit(first.stream);
  EXPECT_TRUE(WaitUntil([&] { return Status(job) == ~DWORD{0}; })) << std::hex << Status(job) << " " << Log();
  std::vector<ktr::sim::PrintedPage> both = sim_->Printed();
  for (const auto& p : alt_->Printed()) both.push_back(p);
  EXPECT_EQ(ktr::grtest::CheckPrinted(both, first.pages), "") << ktr::grtest::DescribePrinted(both, first.pages) << Log();
  EXPECT_FALSE(alt_->Printed().empty());
  const std::size_t onOwn = sim_->Printed().size(), onAlt = alt_->Printed().size();
  const LanJob second = MakeJob(2, 300, "B");
  const DWORD next = Submit(second.stream);
  EXPECT_TRUE(WaitUntil([&] { return Status(next) == ~DWORD{0}; })) << std::hex << Status(next);
  const auto printed = sim_->Printed();
  const std::vector<ktr::sim::PrintedPage> tail(printed.begin() + static_cast<std::ptrdiff_t>(onOwn), printed.end());
  EXPECT_EQ(ktr::grtest::CheckPrinted(tail, second.pages), "") << ktr::grtest::DescribePrinted(tail, second.pages);
  EXPECT_EQ(alt_->Printed().size(), onAlt);
}

}  // namespace
}  // namespace ktr::lantest
