// The spooler's jobs as a site's operator meets them, every piece a program
// of its own (the spooler daemon with the GR port monitor, the printer
// simulator, ktrprint, the message service and its senders): a job cut
// while it is spooled never reaches the printer as a whole job, a stop of
// the spooler keeps the jobs spooled whole (also one whose operator message
// is up) and ends within its bound, and the queue says why a job waits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "e2e/road.h"
#include "e2e/site.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/testing/helpers.h"

namespace ktr::e2e {
namespace {

namespace fs = std::filesystem;

// A printer that makes pages of the job's form feeds and has no fault.
constexpr char kPlainScript[] =
    "pages form-feed\n"
    "model KTR-GR7\n";

// The requests of the printer's exchange log, one a line: "<connection> <number> <command>/<sub> ...".
struct Exchange {
  unsigned connection = 0;
  std::string name;  // "WRT /    ", "ICTL/TERM" ...
};
std::vector<Exchange> Requests(const std::string& log) {
  std::vector<Exchange> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Exchange e;
    unsigned number = 0;
    if (!(words >> e.connection >> number)) continue;
    const auto at = line.find(' ', line.find(' ') + 1);
    if (at == std::string::npos) continue;
    e.name = line.substr(at + 1, 9);
    out.push_back(e);
  }
  return out;
}
std::size_t Count(const std::vector<Exchange>& requests, const std::string& name) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const Exchange& e) { return e.name.rfind(name, 0) == 0; }));
}

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<Site>(ktr::SystemRoot());
    ASSERT_TRUE(site_->Install());
  }
  void TearDown() override {
    if (HasFailure()) std::cout << site_->Trail();
    site_.reset();
  }

  // Waits until the job's status column is one of `ends` (nullopt: it has
  // left the queue); the status it has then.
  std::optional<std::string> WaitJob(unsigned job, const std::vector<std::optional<std::string>>& ends) {
    std::optional<std::string> status;
    testing::WaitUntil(
        [&] {
          status = site_->JobStatus(job);
          return std::find(ends.begin(), ends.end(), status) != ends.end();
        },
        kRoadBound);
    return status;
  }

  std::vector<Exchange> PrinterRequests() const { return Requests(site_->ExchangeLog()); }

  std::unique_ptr<Site> site_;
};

// A job read from a pipe, cut while it is being spooled and printed. The
// printer has begun to print it, and it never gets the job's end (ICTL TERM):
// what it got is a job broken off, and the job leaves the queue.
enum class Cut { Interrupted, SpoolerStopped };
class CutWhileSpooled : public Jobs, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutWhileSpooled, TheJobIsNeverEndedAtThePrinterAsAWholeJob) {
  ASSERT_NE(site_->StartPrinter(kPlainScript), 0);
  ASSERT_TRUE(site_->StartSpooler({}));
  const fs::path feed = site_->Root() / "feed";
  ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
  auto print = site_->Start(ProgramDir() / "ktrprint", {"print", kPrinter, feed.string(), "--document", "cut"});
  // The writing end opens once ktrprint reads the pipe.
  ktr::UniqueFd writer;
  ASSERT_TRUE(testing::WaitUntil([&] {
    writer.reset(::open(feed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return writer.valid();
  }));
  ASSERT_EQ(::fcntl(writer.get(), F_SETFL, 0), 0);
  // Pages enough that the printer prints the job while it is spooled.
  const TestJob job = MakeJob(300, kPageSize);
  const std::string data = job.Data();
  ASSERT_EQ(::write(writer.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(testing::WaitUntil([&] { return Count(PrinterRequests(), "WRT") >= 2; }, kRoadBound))
      << "the printer prints the job while it is spooled";

  if (GetParam() == Cut::Interrupted) {
    ASSERT_EQ(::kill(print->Pid(), SIGINT), 0);
  } else {
    const auto stop = site_->Run("ktrprint", {"stop"});
    ASSERT_EQ(stop.exitCode, 0) << stop.out << stop.err;
  }
  // The rest of the job's data come: a submission whose spooler has gone
  // cannot end.
  writer.reset();
  const auto ended = print->Wait(kRoadBound);
  EXPECT_EQ(ended.exitCode, GetParam() == Cut::Interrupted ? 130 : 1) << ended.err;
  EXPECT_NE(ended.err.find(GetParam() == Cut::Interrupted ? "job 1 taken back" : "the job is not queued"),
            std::string::npos)
      << ended.err;
  if (GetParam() == Cut::SpoolerStopped) {
    const auto start = site_->Run("ktrprint", {"start"});
    ASSERT_EQ(start.exitCode, 0) << start.out << start.err;
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return site_->Run("ktrprint", {"jobs", kPrinter}).out.empty(); }, kRoadBound))
      << "the cut job leaves the queue";
  const auto requests = PrinterRequests();
  EXPECT_GE(Count(requests, "WRT"), 2u);
  EXPECT_EQ(Count(requests, "ICTL/TERM"), 0u) << "the printer never got the end of a whole job";
  EXPECT_EQ(Count(requests, "OPEN"), 1u) << "the job is not sent again";
}

INSTANTIATE_TEST_SUITE_P(Jobs, CutWhileSpooled, ::testing::Values(Cut::Interrupted, Cut::SpoolerStopped),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                           return info.param == Cut::Interrupted ? "Interrupted" : "SpoolerStopped";
                         });

// ---- a stop of the spooler ---------------------------------------------------

// The printer's line of the job in `ktrprint jobs` (empty once it has left).
std::string JobLine(const Site& site, unsigned job) {
  std::istringstream lines(site.Run("ktrprint", {"jobs", kPrinter}).out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(std::to_string(job) + "\t", 0) == 0) return line;
  return {};
}

// Checks that the job printed once more from its first page to its last
// after the pages its cut run printed, and got its end at the printer once.
void ExpectPrintedAgainFromItsStart(const Site& site, const TestJob& job) {
  const std::vector<int> printed = site.PrintedPages(job);
  ASSERT_GE(printed.size(), static_cast<std::size_t>(kPages));
  const std::vector<int> last(printed.end() - kPages, printed.end());
  EXPECT_EQ(Numbers(last), Numbers(Range(1, kPages))) << "the whole job at the end: " << Numbers(printed);
  EXPECT_LT(printed.size(), static_cast<std::size_t>(2 * kPages)) << "the cut run printed a part only";
  EXPECT_EQ(Count(Requests(site.ExchangeLog()), "ICTL/TERM"), 1u) << "only the run after the restart ended it";
}

// A job spooled whole is being printed when the spooler stops: the printer
// gets no end of it (the run was cut), the job stays queued, and after the
// restart it prints again from its start.
TEST_F(Jobs, AStopKeepsAJobSpooledWholeQueuedAndItPrintsAgainFromItsStart) {
  // The printer answers the job's second write late: the stop comes while
  // the job is going to it.
  ASSERT_NE(site_->StartPrinter(std::string(kPlainScript) + "at WRT#2 delay 2000\n"), 0);
  ASSERT_TRUE(site_->StartSpooler({}));
  const TestJob job = MakeJob(kPages, kPageSize);
  const fs::path file = site_->Root() / "whole.prn";
  std::ofstream(file, std::ios::binary) << job.Data();
  const unsigned id = site_->Print(file, "whole");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(testing::WaitUntil([&] { return Count(PrinterRequests(), "WRT") >= 2; }, kRoadBound));
  const auto stop = site_->Run("ktrprint", {"stop"});
  ASSERT_EQ(stop.exitCode, 0) << stop.out << stop.err;
  EXPECT_EQ(Count(PrinterRequests(), "ICTL/TERM"), 0u) << "the cut run is not ended as a whole job";

  const auto start = site_->Run("ktrprint", {"start"});
  ASSERT_EQ(start.exitCode, 0) << start.out << start.err;
  EXPECT_NE(site_->JobStatus(id), std::nullopt) << "the job stayed queued";
  EXPECT_EQ(WaitJob(id, {"printed", "deleted", std::nullopt}), "printed");
  ExpectPrintedAgainFromItsStart(*site_, job);
}

// The spooler stops while the printer's operator message is up, in a root
// set up by plain ktrsetup: there is no cancel program to withdraw the
// message. The missing program is an event, the sender is ended and the
// stop goes on within its bound; the job stays queued and prints again from
// its start after the restart. Meanwhile the queue says which message the
// job waits for.
TEST_F(Jobs, AStopWhileAnOperatorMessageIsUpEndsTheWaitAndKeepsTheJob) {
  std::error_code ec;
  ASSERT_TRUE(fs::remove(ktr::MapWindowsPath(std::string_view(ktr::kDefaultInstallDirectory)) / "ktrcanwa", ec))
      << "a root as ktrsetup makes it has no cancel program";
  ASSERT_NE(site_->StartService(), 0);
  ASSERT_NE(site_->StartPrinter(kPaperOutScript), 0);
  ASSERT_TRUE(site_->StartSpooler({}));
  auto client = site_->Start(TestProgramDir() / "ktrntcclient",
                             {"--answer", "none", "--notices", "2", "--port", std::to_string(site_->ServicePort())});
  ASSERT_TRUE(client->WaitForOutput("OPEN status=0", kRoadBound));
  const TestJob job = MakeJob(kPages, kPageSize);
  const fs::path file = site_->Root() / "message.prn";
  std::ofstream(file, std::ios::binary) << job.Data();
  const unsigned id = site_->Print(file, "message");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(client->WaitForOutput("NOTICE serial=", kRoadBound));
  // The queue names the message the job waits for, with its text.
  std::string line;
  EXPECT_TRUE(testing::WaitUntil([&] {
    line = JobLine(*site_, id);
    return line.find("\toperator message ") != std::string::npos;
  }, kRoadBound)) << line;
  EXPECT_NE(line.find(" waiting: "), std::string::npos) << line;

  // The stop ends within its bound (ktrprint stop fails after a minute).
  const auto stop = site_->Run("ktrprint", {"stop"});
  EXPECT_EQ(stop.exitCode, 0) << "the stop did not wait for the operator\n" << stop.out << stop.err;
  EXPECT_NE(site_->MonitorTrace().find("Cancel failed code:100"), std::string::npos)
      << "the missing cancel program is traced";
  // The event of a message that reached nobody (502: the port's messages go
  // to the service), its launch area that of the cancel program: stage 2,
  // not started (code 100), the program's file not found (2).
  const std::string events = site_->Run("ktrevlog", {"--id", "502"}).out;
  EXPECT_NE(events.find("0060  00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00"), std::string::npos)
      << "and reported as an event\n" << events;
  EXPECT_NE(events.find("0070  00 00 00 00 64 00 00 00 02 00 00 00"), std::string::npos) << events;

  const auto start = site_->Run("ktrprint", {"start"});
  ASSERT_EQ(start.exitCode, 0) << start.out << start.err;
  EXPECT_EQ(WaitJob(id, {"printed", "deleted", std::nullopt}), "printed");
  ExpectPrintedAgainFromItsStart(*site_, job);
}

// ---- why a job waits ---------------------------------------------------------

// No message service runs: the sender cannot deliver the printer's message
// and the monitor holds the job. The queue says why: the last event the
// monitor reported about the job, with its text.
TEST_F(Jobs, AJobHeldAfterAFaultSaysWhyInTheQueue) {
  ASSERT_NE(site_->StartPrinter(kPaperOutScript), 0);
  ASSERT_TRUE(site_->StartSpooler({}));
  const TestJob job = MakeJob(kPages, kPageSize);
  const fs::path file = site_->Root() / "held.prn";
  std::ofstream(file, std::ios::binary) << job.Data();
  const unsigned id = site_->Print(file, "held");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(WaitJob(id, {"paused", "printed", "deleted", std::nullopt}), "paused");
  const std::string line = JobLine(*site_, id);
  EXPECT_NE(line.find("\tlast event 2000 (error) at "), std::string::npos) << "the job held after the fault: " << line;
  // The event's text as its message file words it, with the printer and the
  // job in place.
  const auto text = line.find(" from KTR Print Monitor: ");
  ASSERT_NE(text, std::string::npos) << line;
  EXPECT_NE(line.find("GR Printer", text), std::string::npos) << line;
  EXPECT_NE(line.find("00000001", text), std::string::npos) << line;
}

}  // namespace
}  // namespace ktr::e2e
