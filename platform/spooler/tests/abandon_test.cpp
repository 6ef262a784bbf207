// A submission that ends without its end (its client killed, or its data
// refused for a full disk) goes with its files, also on a printer that keeps
// printed jobs and after the monitor has cancelled the job it found deleted:
// the disk it filled is free again for the next job.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/spooler/tests/client_processes.h"
#include "platform/spooler/tests/tool_fixture.h"
#include "platform/testing/helpers.h"

namespace {

using namespace ktr::spooler::testing;
namespace fs = std::filesystem;

fs::path JobFolder() { return ktr::SystemRoot() / "spool" / "PRINTERS"; }

// The files of the job folder (a job's record and data are NNNNN.SHD and .SPL).
std::vector<std::string> JobFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(JobFolder(), ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  return names;
}

// The test monitor, as the port monitors do with a job they find deleted
// when its data stop, cancels the job at the end of its run.
void MonitorCancelsAtEndOfRun() {
  const fs::path dir = ktr::SystemRoot() / "testmon";
  fs::create_directories(dir);
  std::ofstream(dir / "actions", std::ios::app) << "EndDocPort setjob 3\n";
}

bool MonitorCancelled() {
  return Has(ktr::testing::ReadFile(ktr::SystemRoot() / "testmon" / "MonT.log"), "EndDocPort SetJob 3 => 0");
}

// The first job id that `ktrprint jobs` lists with the status, or 0.
unsigned ListedWith(const std::string& printer, const std::string& status) {
  const std::string jobs = Ktrprint({"jobs", printer}).out;
  const auto at = jobs.find("\t" + status);
  if (at == std::string::npos) return 0;
  const auto line = jobs.rfind('\n', at);
  return static_cast<unsigned>(std::stoul(jobs.substr(line == std::string::npos ? 0 : line + 1)));
}

class AbandonedSubmission : public KtrprintSpooler {
 protected:
  void StartWithKeepingPrinter() {
    StartSpooler();
    const auto added = Ktrprint({"add-printer", "Keep", "T1", "--keep-printed"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }
  // A job that prints whole and is kept, listed as printed.
  void NextJobPrints(std::uint64_t size) {
    const fs::path file = ktr::SystemRoot() / "next.prn";
    MakeFile(file, size, 4096);
    const auto r = Ktrprint({"print", "Keep", file.string(), "--wait", "60"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const unsigned id = static_cast<unsigned>(std::stoul(r.out));
    EXPECT_EQ(PrintedData("T1", id), ktr::testing::ReadFile(file));
    EXPECT_EQ(ListedWith("Keep", "printed"), id);
  }
};

// `ktrprint print` of a job that the test feeds through a pipe as it likes.
class FedClient {
 public:
  explicit FedClient(const std::string& printer)
      : feed_(MakeFeed()), client_(KtrprintPath(), {"print", printer, feed_.string()}, ktr::SystemRoot() / "client") {
    // The command opens the pipe once the printer is open.
    ktr::testing::WaitUntil([&] {
      writer_.reset(::open(feed_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return writer_.valid();
    });
    if (writer_) ::fcntl(writer_.get(), F_SETFL, 0);
  }
  bool valid() const { return writer_.valid(); }
  // Sends `bytes` of job data; false once the command has stopped reading.
  bool Feed(std::size_t bytes) {
    const std::string piece(64 * 1024, 'k');
    for (std::size_t sent = 0; sent < bytes; sent += piece.size())
      if (::write(writer_.get(), piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) return false;
    return true;
  }
  void EndOfData() { writer_.reset(); }
  Started& client() { return client_; }

 private:
  static fs::path MakeFeed() {
    const fs::path feed = ktr::SystemRoot() / "feed";
    ::mkfifo(feed.c_str(), 0600);
    return feed;
  }
  fs::path feed_;
  Started client_;
  ktr::UniqueFd writer_;
};

// Feeds more than a first piece, so that the printer starts on the job while
// it is spooled; the job's id.
unsigned PrintingWhileSpooled(FedClient& fed) {
  if (!fed.valid() || !fed.Feed(3u << 19)) return 0;
  unsigned job = 0;
  ktr::testing::WaitUntil([&] { return (job = ListedWith("Keep", "spooling,printing")) != 0; });
  return job;
}

TEST_F(AbandonedSubmission, AKilledClientsJobGoesWithItsFilesOnAPrinterThatKeepsPrintedJobs) {
  StartWithKeepingPrinter();
  MonitorCancelsAtEndOfRun();
  FedClient fed("Keep");
  const unsigned job = PrintingWhileSpooled(fed);
  ASSERT_NE(job, 0u) << Ktrprint({"jobs", "Keep"}).out << fed.client().err();
  ASSERT_EQ(::kill(fed.client().pid(), SIGKILL), 0);
  fed.client().Wait();
  fed.EndOfData();

  ASSERT_TRUE(ktr::testing::WaitUntil([] { return Ktrprint({"jobs", "Keep"}).out.empty(); }))
      << Ktrprint({"jobs", "Keep"}).out;
  EXPECT_TRUE(MonitorCancelled()) << "the monitor's cancel came after the job was deleted";
  EXPECT_EQ(JobFiles(), std::vector<std::string>{}) << "job " << job;
  NextJobPrints(100000);
}

// A small disk of its own for the job folder.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    const std::string options = std::string("size=") + size + ",mode=0700";
    mounted_ = ::mount("ktr-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::uint64_t FreeBytes() const {
    struct statvfs s {};
    return ::statvfs(at_.c_str(), &s) == 0 ? static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize : 0;
  }
  std::uint64_t TotalBytes() const {
    struct statvfs s {};
    return ::statvfs(at_.c_str(), &s) == 0 ? static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize : 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(AbandonedSubmission, ASubmissionRefusedForAFullDiskGoesWithItsFilesAndTheDiskIsFreeAgain) {
  SmallDisk disk(JobFolder(), "4m");
  if (!disk.mounted()) GTEST_SKIP() << "a small disk needs the right to mount one (root in a system that allows it)";
  StartWithKeepingPrinter();
  MonitorCancelsAtEndOfRun();
  // A pipe that the command has left answers a write with EPIPE, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  FedClient fed("Keep");
  ASSERT_NE(PrintingWhileSpooled(fed), 0u) << Ktrprint({"jobs", "Keep"}).out << fed.client().err();
  // More than the disk holds: the spooler refuses the data, the command takes the job back.
  fed.Feed(8u << 20);
  fed.EndOfData();
  ASSERT_EQ(fed.client().Wait(), 1) << fed.client().err();
  const std::string refused = fed.client().err();
  EXPECT_TRUE(Has(refused, "112 (There is not enough space on the disk.)")) << refused;
  EXPECT_TRUE(Has(refused, "taken back")) << refused;

  ASSERT_TRUE(ktr::testing::WaitUntil([] { return Ktrprint({"jobs", "Keep"}).out.empty(); }))
      << Ktrprint({"jobs", "Keep"}).out;
  EXPECT_TRUE(MonitorCancelled()) << "the printer had started on the job while it was spooled";
  EXPECT_EQ(JobFiles(), std::vector<std::string>{});
  EXPECT_GT(disk.FreeBytes(), disk.TotalBytes() - (64u << 10));
  NextJobPrints(2u << 20);
}

}  // namespace
