// Copies the monitor makes itself: a job whose header asks for three copies
// (CPY=3) reaches the printer once as its data come, and twice more read
// back from its record file, each copy closed with ICTL TERM and counted; a
// fault in a later copy resends that copy from the restart page within it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/gr_kind.h"
#include "platform/base/root.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "mon-lib/jobctl/jobctl.h"
#include "sim/page_model.h"
#include "tests/gr_job_fixture.h"
#include "tests/page_check.h"

using namespace ktr::grtest;

namespace {

constexpr int kPages = 6;

// The job: its header (with the copy count when given), then pages told
// apart by their number (of about `pageBytes` each); `starts` gets where
// each page begins.
std::string CopyJob(int copies, std::vector<std::size_t>& starts, std::size_t pageBytes = 1400) {
  std::string data = copies > 0 ? Header("%%%=PjI,JOB,SJIS\nCPY=" + std::to_string(copies) + "\n") : "";
  starts.clear();
  for (int page = 1; page <= kPages; ++page) {
    starts.push_back(page == 1 ? 0 : data.size());
    data += "page " + std::to_string(page) + ":" + Body(pageBytes + 100 * page) + "\f";
  }
  return data;
}

std::size_t Count(const std::vector<ktr::sim::LoggedRequest>& log, const std::string& name) {
  std::size_t n = 0;
  for (const auto& r : log) n += r.Name() == name;
  return n;
}

class Copies : public GrJobFixture {
 protected:
  // The job on a printer that counts the pages it prints (a form feed ends
  // one), with a 4 KiB buffer.
  void StartCountingJob() {
    GrJobOptions o;
    o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\n";
    StartJob(o);
  }
  void Run(const std::string& data, const std::vector<std::size_t>& pieces = {65536}) {
    Write(data, pieces);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
    ended_ = true;
  }
};

TEST_F(Copies, ThreeCopiesAreTheJobOnceAndTwicePassesFromTheRecordFile) {
  StartCountingJob();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::size_t> starts;
  const std::string data = CopyJob(3, starts);
  Run(data);
  EXPECT_TRUE(PrinterData() == data + data + data) << "the printer got " << PrinterData().size() << " bytes";
  std::vector<std::string> pages;
  for (int copy = 0; copy < 3; ++copy)
    for (const std::string& p : ktr::sim::SplitPages(data)) pages.push_back(p);
  std::vector<std::string> out;
  for (const auto& p : sim_->Printed()) out.push_back(p.bytes);
  EXPECT_EQ(out, pages);
  EXPECT_EQ(Count(sim_->Log(), "ICTL TERM"), 3u);
  EXPECT_EQ(Count(sim_->Log(), "OPEN"), 1u);
  EXPECT_EQ(port_->CopyNo, 3u);
}

// A job larger than one write of its record file: its first piece goes to
// the record file's writer, its second is still gathered when the job ends;
// the second copy is the whole job all the same.
TEST_F(Copies, TheCopyOfALargeJobIsTheWholeJob) {
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 32768\n";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::size_t> starts;
  const std::string data = CopyJob(2, starts, 60000);
  ASSERT_GT(data.size(), 300000u);
  Run(data, {300000, data.size() - 300000});
  EXPECT_TRUE(PrinterData() == data + data) << "the printer got " << PrinterData().size() << " of "
                                            << 2 * data.size() << " bytes";
  EXPECT_EQ(Count(sim_->Log(), "ICTL TERM"), 2u);
}

class OneCopy : public Copies, public ::testing::WithParamInterface<int> {};

// No copy count, or one copy: the job once, one TERM.
TEST_P(OneCopy, IsTheJobOnce) {
  StartCountingJob();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::size_t> starts;
  const std::string data = CopyJob(GetParam(), starts);
  Run(data);
  EXPECT_TRUE(PrinterData() == data);
  EXPECT_EQ(Count(sim_->Log(), "ICTL TERM"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Asked, OneCopy, ::testing::Values(0, 1));

// Paper out in the middle of the second copy; the operator restarts from
// page 3 (of the copy): the printer gets, on a new print file, that copy
// from its page 3 on and then the third copy whole.
TEST_F(Copies, AFaultInTheSecondCopyResendsItFromTheRestartPageWithinIt) {
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\nat WRT#5 paper-out until ICTL/INIT\n";
  o.replies = "10005@3";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::size_t> starts;
  const std::string data = CopyJob(3, starts);
  Run(data);
  const auto jobs = sim_->Jobs();
  ASSERT_GE(jobs.size(), 2u);
  const std::string expected = data.substr(starts[2]) + data;
  const std::string got = PrinterData();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(port_->CopyNo, 3u);
}

// Without the release delay the job's header gives the job's copy count:
// an "MPY=" job of more than one copy counts as a job of several copies
// from its header on (the printer makes them: the job reaches it once, its
// header as it stands); one "MPY=" copy, a "CPY=" job (copies the monitor
// makes from the record file) and a job without a header do not.
struct CopyCountCase {
  const char* name;
  const char* header;  // the header's lines, none without a header
  DWORD copies;        // the job's copy count
  bool multi;          // IsMultiCopyJob
  std::size_t terms;   // ICTL TERM, one a copy the monitor sends
};
void PrintTo(const CopyCountCase& c, std::ostream* os) { *os << c.name; }
class JobCopyCount : public Copies, public ::testing::WithParamInterface<CopyCountCase> {};

TEST_P(JobCopyCount, ComesFromTheHeader) {
  const CopyCountCase& c = GetParam();
  StartCountingJob();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::size_t> starts;
  std::string data = CopyJob(0, starts);
  if (*c.header) data = Header(std::string("%%%=PjI,JOB,SJIS\n") + c.header) + data;
  Write(data, {65536});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(port_->CopyCount, c.copies);
  EXPECT_EQ(ktr::gr::IsMultiCopyJob(port_), c.multi);
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  EXPECT_EQ(ktr::gr::IsMultiCopyJob(port_), c.multi);
  std::string expected;
  for (std::size_t i = 0; i < c.terms; ++i) expected += data;
  EXPECT_TRUE(PrinterData() == expected) << "the printer got " << PrinterData().size() << " of " << expected.size()
                                         << " bytes";
  EXPECT_EQ(Count(sim_->Log(), "ICTL TERM"), c.terms);
}

INSTANTIATE_TEST_SUITE_P(Headers, JobCopyCount,
                         ::testing::Values(CopyCountCase{"ThreeByThePrinter", "MPY=3\n", 3, true, 1},
                                           CopyCountCase{"OneByThePrinter", "MPY=1\n", 0, false, 1},
                                           CopyCountCase{"TwoByTheMonitor", "CPY=2\n", 2, false, 2},
                                           CopyCountCase{"NoHeader", "", 0, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page-split job asking the printer for three copies, alone on a port
// with a release delay: it is a printer-made copies job on a session of its
// own, as without the delay (the printer is asked for the copies by its
// header as it stands, gets the job once and prints its pages three
// times); its end releases the printer at once, and the port keeps
// conversations again for the next job.
TEST_F(Copies, APageSplitJobAskingThePrinterForCopiesUnderTheDelayHasASessionOfItsOwn) {
  GrJobOptions o;
  o.script = "pages form-feed\ncopies header\nmodel KTR-GR7\nbuffer-size 4096\n";
  o.relsDelay = u"30";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));
  std::vector<std::size_t> starts;
  const std::string data = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\nMPY=3\n") + CopyJob(0, starts);
  Write(data, {1000});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(ktr::mon::ContSendActive(port_));
  EXPECT_EQ(port_->CopyCount, 3u);
  EXPECT_TRUE(ktr::gr::IsMultiCopyJob(port_));
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  EXPECT_TRUE(PrinterData() == data);
  std::vector<std::string> pages, out;
  for (int copy = 0; copy < 3; ++copy)
    for (const std::string& p : ktr::sim::SplitPages(data)) pages.push_back(p);
  for (const auto& p : sim_->Printed()) out.push_back(p.bytes);
  EXPECT_EQ(out, pages);
  std::vector<std::string> names;
  for (const auto& r : sim_->Log()) names.push_back(r.Name());
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"ICTL TERM", "CLOS", "RELS"}))
      << "the printer is released at the job's end";
  EXPECT_TRUE(ktr::mon::ContSendActive(port_)) << "the next job may keep the conversation";
}

// The next job on the port starts with no copies of its own: a job without
// a header does not report the copies of the job before it.
TEST_F(Copies, AJobWithoutAHeaderDoesNotKeepThePreviousJobsCopies) {
  StartCountingJob();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::size_t> starts;
  const std::string data = CopyJob(0, starts);
  Write(Header("%%%=PjI,JOB,SJIS\nMPY=3\n") + data, {65536});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(port_->CopyCount, 3u);
  const MONITOR2& t = *monitor_.table();
  ASSERT_TRUE(t.pfnEndDocPort(handle_));
  HANDLE spooling = nullptr;
  DWORD second = 0;
  StartNextJob(u"second.prn", &spooling, &second);
  ASSERT_FALSE(HasFatalFailure());
  Write(data, {65536});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(port_->CopyCount, 0u);
  EXPECT_FALSE(ktr::gr::IsMultiCopyJob(port_));
  ASSERT_TRUE(t.pfnEndDocPort(handle_));
  ended_ = true;
  ClosePrinter(spooling);
}

}  // namespace

namespace {

// The page the operator's message offers, from the record the stand-in
// sender was given (its restart page, the page the operator sees).
DWORD OfferedPage() {
  const std::string rec = ktr::testing::ReadFile(ktr::SystemRoot() / "convpeer.rec");
  DWORD page = 0;
  if (rec.size() >= 1592) std::memcpy(&page, rec.data() + 1588, sizeof page);
  return page;
}

// Paper out at the third page of the second copy of a six-page job (the
// second block of the copy would complete its pages 3 and 4): the message
// offers page 3 (the page within the copy), and once the printer is in
// order again the rest of the copy and the third copy print. Before, the
// message offered page 9, a page no copy has.
TEST_F(Copies, AMessageInALaterCopyOffersThePageWithinTheCopy) {
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\nat page 9 paper-out for 3\n";
  o.replies = "10000";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::size_t> starts;
  const std::string data = CopyJob(3, starts);
  Run(data);
  EXPECT_EQ(OfferedPage(), 3u);
  std::vector<std::string> pages;
  for (int copy = 0; copy < 3; ++copy)
    for (const std::string& p : ktr::sim::SplitPages(data)) pages.push_back(p);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
}

// The spooler pauses (or deletes) the job while the printer ends it (or
// one of its copies): no further copy goes, the connection is closed and
// opened anew (the printer drops what it has not printed), and the job ends
// held (or deleted) in the spooler.
struct SpoolerEndCase {
  const char* name;
  int copies;      // CPY= (0 none)
  int term;        // the TERM whose reply waits while the spooler acts
  DWORD command;   // what the spooler does meanwhile
};
void PrintTo(const SpoolerEndCase& c, std::ostream* os) { *os << c.name; }
class EndedBySpooler : public Copies, public ::testing::WithParamInterface<SpoolerEndCase> {};

TEST_P(EndedBySpooler, NoFurtherCopyGoesAndThePrinterIsOpenedAnew) {
  const SpoolerEndCase& c = GetParam();
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\nat ICTL/TERM#" + std::to_string(c.term) + " hold\n";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::size_t> starts;
  const std::string data = CopyJob(c.copies, starts);
  Write(data, {65536});
  ASSERT_FALSE(HasFatalFailure());
  std::thread ender([&] { EXPECT_TRUE(monitor_.table()->pfnEndDocPort(handle_)); });
  ASSERT_TRUE(ktr::testing::WaitUntil([&] {
    for (const auto& r : sim_->Log())
      if (r.outcome.find("held") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(SetJobW(printer_, job_, 0, nullptr, c.command));
  sim_->ReleaseHeld();
  ender.join();
  ended_ = true;
  EXPECT_EQ(Count(sim_->Log(), "ICTL TERM"), static_cast<std::size_t>(c.term)) << "no further copy";
  EXPECT_EQ(sim_->Connections(), 2u) << "the printer was opened anew";
  const DWORD status = SpoolStatus();
  if (c.command == JOB_CONTROL_PAUSE)
    EXPECT_NE(status & JOB_STATUS_PAUSED, 0u) << std::hex << status;
  else
    EXPECT_TRUE(status == ~DWORD{0} || (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED))) << std::hex << status;
}

INSTANTIATE_TEST_SUITE_P(
    Spooler, EndedBySpooler,
    ::testing::Values(SpoolerEndCase{"PausedAtTheJobsEnd", 0, 1, JOB_CONTROL_PAUSE},
                      SpoolerEndCase{"DeletedAtTheJobsEnd", 0, 1, JOB_CONTROL_DELETE},
                      SpoolerEndCase{"PausedAfterTheSecondCopy", 3, 2, JOB_CONTROL_PAUSE},
                      SpoolerEndCase{"DeletedAfterTheSecondCopy", 3, 2, JOB_CONTROL_DELETE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
