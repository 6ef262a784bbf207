// The spooler's command as a person meets it: errors that name their cause,
// files of any size sent in pieces, the progress of long steps, and a stop
// that returns once the daemon has ended.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/tests/tool_fixture.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using ktr::testing::ProgramResult;

ProgramResult Ktrprint(const std::vector<std::string>& args) {
  return ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrprint", args);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The daemon's process id from the answer of `ktrprint start`.
std::optional<int> DaemonId(const std::string& startOutput) {
  const std::string mark = "(process ";
  const auto at = startOutput.find(mark);
  if (at == std::string::npos) return std::nullopt;
  return std::stoi(startOutput.substr(at + mark.size()));
}

// The state letter of a process ("" when it is gone).
std::string ProcessState(int pid) {
  const std::string stat = ktr::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// Peak resident size in bytes: of a process from /proc, of the ended children of this one.
std::uint64_t PeakResident(int pid) {
  const std::string status = ktr::testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}
std::uint64_t PeakResidentOfChildren() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// A sparse file of `size` bytes with a marked piece every `step` bytes, so
// that a piece out of place shows.
void MakeFile(const fs::path& path, std::uint64_t size, std::uint64_t step) {
  const ktr::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  for (std::uint64_t at = 0; at + 64 <= size; at += step) {
    const std::string mark = "piece at " + std::to_string(at) + " ";
    ASSERT_EQ(::pwrite(fd.get(), mark.data(), mark.size(), static_cast<off_t>(at)), static_cast<ssize_t>(mark.size()));
  }
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    if (x.gcount() == 0) return true;
  }
}

class KtrprintSpooler : public ::testing::Test {
 protected:
  void StartSpooler() {
    ktr::spooler::testing::RegisterTestMonitor();
    ASSERT_EQ(Ktrprint({"add-monitor", "MonT", "ktrtestmon.dll"}).exitCode, 0);
    const ProgramResult started = Ktrprint({"start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    daemon_ = DaemonId(started.out);
    ASSERT_TRUE(daemon_) << started.out;
    running_ = true;
    const ProgramResult added = Ktrprint({"add-printer", "Desk", "T1"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }
  void TearDown() override {
    if (running_) {
      EXPECT_EQ(Ktrprint({"stop"}).exitCode, 0);
    }
  }
  std::optional<int> daemon_;
  bool running_ = false;
};

TEST_F(KtrprintSpooler, FailuresNameTheirCauseAndLeaveNoJob) {
  const fs::path file = ktr::SystemRoot() / "job.txt";
  std::ofstream(file) << "hello";
  // No spooler yet: the number, its text and what to do.
  ProgramResult r = Ktrprint({"print", "Desk", file.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "1722 (The RPC server is unavailable.)")) << r.err;
  EXPECT_TRUE(Has(r.err, "ktrprint start")) << r.err;

  StartSpooler();
  const fs::path folder = ktr::SystemRoot() / "a folder";
  fs::create_directories(folder);
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"print", "Desk", folder.string()}, "is a folder, not a file"},
      {{"print", "Desk", (ktr::SystemRoot() / "missing.txt").string()}, "cannot read"},
      // The printer is checked before the file is looked at.
      {{"print", "Nobody", folder.string()}, "1801 (The printer name is invalid.)"},
      {{"print", "Nobody", file.string()}, "`ktrprint printers` lists the printers"},
      {{"jobs", "Nobody"}, "1801 (The printer name is invalid.)"},
      {{"pause", "Desk", "99"}, "87 (The parameter is incorrect.)"},
      {{"pause", "Desk", "99"}, "\"Desk\" has no job 99"},
      {{"add-printer", "Other", "T9"}, "1796 (The specified port is unknown.)"},
      {{"add-monitor", "MonT", "ktrtestmon.dll"}, "3006 (The specified print monitor has already been installed.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    r = Ktrprint(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  if (::geteuid() != 0) {  // root reads any file
    ::chmod(file.c_str(), 0);
    r = Ktrprint({"print", "Desk", file.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "cannot read")) << r.err;
  }
  EXPECT_EQ(Ktrprint({"jobs", "Desk"}).out, "") << "no job is left from a failed print";
}

TEST_F(KtrprintSpooler, AFileIsSentInPiecesWithItsProgressAndTheJobIsFollowedToItsEnd) {
  StartSpooler();
  constexpr std::uint64_t kSize = 96u << 20;
  const fs::path file = ktr::SystemRoot() / "large.prn";
  MakeFile(file, kSize, 1 << 20);
  const ProgramResult r = Ktrprint({"print", "Desk", file.string(), "--wait"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string id = r.out.substr(0, r.out.find('\n'));
  ASSERT_EQ(r.out, id + "\n");
  // A line at every tenth, the length, then the job to its end.
  for (int tenth = 1; tenth <= 10; ++tenth) {
    const std::string line = " MiB sent (" + std::to_string(tenth * 10) + "%)\n";
    const auto at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << line << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "once: " << line << r.err;
  }
  EXPECT_TRUE(Has(r.err, "ktrprint: job " + id + ": 96.0 of 96.0 MiB sent (100%)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "job " + id + ": 100663296 bytes spooled for \"Desk\"")) << r.err;
  EXPECT_TRUE(Has(r.err, "job " + id + " has left the queue of \"Desk\"")) << r.err;
  EXPECT_TRUE(SameBytes(file, ktr::SystemRoot() / "testmon" / ("T1-" + id + ".data")));
  // Neither the command nor the daemon held the file whole.
  EXPECT_LT(PeakResidentOfChildren(), kSize / 2);
  EXPECT_LT(PeakResident(*daemon_), kSize / 2);
}

TEST_F(KtrprintSpooler, AJobAbove4GiBKeepsItsWholeLength) {
  constexpr std::uint64_t kSize = (std::uint64_t{4} << 30) + 5;
  struct statvfs disk {};
  ASSERT_EQ(statvfs(ktr::SystemRoot().c_str(), &disk), 0);
  // The file is sparse; the spooler's copy of it is not.
  if (static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < kSize + (std::uint64_t{2} << 30))
    GTEST_SKIP() << "needs 6 GiB of free disk";
  StartSpooler();
  const fs::path file = ktr::SystemRoot() / "huge.prn";
  MakeFile(file, kSize, std::uint64_t{1} << 30);
  {
    const ktr::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), "tail!", 5, static_cast<off_t>(kSize - 5)), 5);
  }
  const ProgramResult r = Ktrprint({"print", "Desk", file.string(), "--paused"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string id = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(Has(r.err, "4294967301 bytes spooled for \"Desk\", held until `ktrprint resume`")) << r.err;
  EXPECT_TRUE(Has(Ktrprint({"jobs", "Desk"}).out, id + "\tpaused\t")) << "held, so that the test monitor need not copy it";
  char name[16];
  std::snprintf(name, sizeof name, "%05u.SPL", static_cast<unsigned>(std::stoul(id)));
  const fs::path spooled = ktr::SystemRoot() / "spool" / "PRINTERS" / name;
  EXPECT_EQ(fs::file_size(spooled), kSize);
  {
    std::ifstream in(spooled, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kSize - 5));
    char tail[6] = {};
    in.read(tail, 5);
    EXPECT_STREQ(tail, "tail!");
  }
  EXPECT_EQ(Ktrprint({"delete", "Desk", id}).exitCode, 0);
  EXPECT_FALSE(fs::exists(spooled));
}

TEST_F(KtrprintSpooler, AnXcvStatusOtherThanSuccessFailsWithItsText) {
  StartSpooler();
  const fs::path record = ktr::SystemRoot() / "record.bin";
  std::ofstream(record, std::ios::binary) << std::string("\x01\x02\xFF", 3);
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"xcv", ",XcvMonitor MonT", "Echo", record.string()}, 0, "status=0 needed=3\n01 02 FF\n", ""},
      {{"xcv", ",XcvMonitor MonT", "NoSuchCommand"}, 1, "status=87 (The parameter is incorrect.) needed=0\n",
       "the monitor answered \"NoSuchCommand\" with status 87 (The parameter is incorrect.)"},
      {{"xcv", ",XcvMonitor MonT", "Echo", record.string(), "--out", "2"}, 1,
       "status=122 (The data area passed to a system call is too small.) needed=3\n", "give --out 3"},
      {{"xcv", ",XcvMonitor Nobody", "Echo"}, 1, "", "1801 (The printer name is invalid.)"},
      {{"xcv", ",XcvMonitor MonT", "Echo", ktr::SystemRoot().string()}, 1, "", "is a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const ProgramResult r = Ktrprint(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
  }
}

TEST_F(KtrprintSpooler, StopReturnsOnceTheDaemonHasEnded) {
  StartSpooler();
  const ProgramResult r = Ktrprint({"stop"});
  running_ = false;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "the spooler (process " + std::to_string(*daemon_) + ") has stopped\n");
  const std::string state = ProcessState(*daemon_);
  EXPECT_TRUE(state.empty() || state == "Z" || state == "X") << "the daemon still runs: " << state;
  EXPECT_EQ(Ktrprint({"stop"}).out, "the spooler does not run\n");
}

TEST(KtrprintUse, TheProgramsSayWhatTheyDo) {
  ProgramResult r = Ktrprint({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.out, "print PRINTER FILE")) << r.out;
  EXPECT_EQ(Ktrprint({}).exitCode, 2);
  r = ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrspoold", {"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.out, "The print spooler of the system root")) << r.out;

  // Run by hand, the daemon says what it is and how it ends.
  ktr::testing::Child daemon(ktr::testing::BinDir() / "ktrspoold", {});
  ASSERT_TRUE(ktr::testing::WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));
  EXPECT_EQ(Ktrprint({"stop"}).exitCode, 0);
  r = daemon.Wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.err, "the print spooler of " + ktr::SystemRoot().string() + " runs as process")) << r.err;
  EXPECT_TRUE(Has(r.err, "ktrprint stop")) << r.err;
}

}  // namespace
