// The spooler's command as a person meets it: errors that name their cause,
// files of any size sent in pieces, the progress of long steps, and a stop
// that returns once the daemon has ended.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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

using ktr::spooler::testing::DaemonId;
using ktr::spooler::testing::Has;
using ktr::spooler::testing::Ktrprint;
using ktr::spooler::testing::KtrprintSpooler;
using ktr::spooler::testing::MakeFile;
using ktr::testing::ProgramResult;
namespace fs = std::filesystem;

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

// Under AddressSanitizer freed memory waits in a quarantine of 256 MiB before
// it is used again, which would count as held: the programs started here get
// a small one.
void SmallSanitizerQuarantine() {
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string all = std::string(options ? options : "") + (options && *options ? ":" : "") +
                          "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
  setenv("ASAN_OPTIONS", all.c_str(), 1);
}

TEST_F(KtrprintSpooler, AFileIsSentInPiecesWithItsProgressAndTheJobIsFollowedToItsEnd) {
  SmallSanitizerQuarantine();
  StartSpooler();
  constexpr std::uint64_t kSize = 96u << 20;
  const fs::path file = ktr::SystemRoot() / "large.prn";
  MakeFile(file, kSize, 1 << 20);
  const std::uint64_t daemonBefore = PeakResident(*daemon_);
  ASSERT_GT(daemonBefore, 0u);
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
  EXPECT_LT(PeakResident(*daemon_) - daemonBefore, kSize / 4);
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
