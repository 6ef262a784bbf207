// The spooler's command as a person meets it: errors that name their cause,
// files of any size sent in pieces, the progress of long steps, and a stop
// that returns once the daemon has ended.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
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

// Failures are failures: waiting for a job that never was fails; one that
// has left the queue already has ended.
TEST_F(KtrprintSpooler, WaitingForAJobThatNeverWasFails) {
  StartSpooler();
  ProgramResult r = Ktrprint({"wait", "Desk", "99", "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "\"Desk\" has no job 99: no such job was submitted")) << r.err;
  const fs::path file = ktr::SystemRoot() / "job.txt";
  std::ofstream(file) << "hello";
  r = Ktrprint({"print", "Desk", file.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string id = r.out.substr(0, r.out.find('\n'));
  ASSERT_TRUE(ktr::testing::WaitUntil([] { return Ktrprint({"jobs", "Desk"}).out.empty(); }));
  r = Ktrprint({"wait", "Desk", id, "5"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "job " + id + " has left the queue of \"Desk\"")) << r.err;
  r = Ktrprint({"wait", "Desk", std::to_string(std::stoul(id) + 1), "5"});
  EXPECT_EQ(r.exitCode, 1) << "the next id is not a job yet";
  r = Ktrprint({"wait", "Nobody", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "1801 (The printer name is invalid.)")) << r.err;
}

// A source of unknown size (here one without end) shows its size as it
// grows; Ctrl-C takes the job back: it leaves the queue, and its port's run
// ends without the job being whole.
TEST_F(KtrprintSpooler, AnEndlessSourceShowsItsSizeAndCtrlCTakesTheJobBack) {
  SmallSanitizerQuarantine();
  StartSpooler();
  ktr::testing::Child print(ktr::testing::BinDir() / "ktrprint", {"print", "Desk", "/dev/zero"});
  ASSERT_TRUE(print.WaitForError(" MiB sent so far")) << "the size as it grows";
  ASSERT_EQ(::kill(print.Pid(), SIGINT), 0);
  const ProgramResult r = print.Wait();
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_TRUE(Has(r.err, "ktrprint: job 1: 4.")) << r.err;
  EXPECT_TRUE(Has(r.err, "interrupted (Interrupt) before job 1 was whole; job 1 taken back\n")) << r.err;
  EXPECT_EQ(r.out, "") << "no job id: no job was submitted";
  EXPECT_TRUE(ktr::testing::WaitUntil([] { return Ktrprint({"jobs", "Desk"}).out.empty(); }))
      << Ktrprint({"jobs", "Desk"}).out;
  const std::string log = ktr::testing::ReadFile(ktr::SystemRoot() / "testmon" / "MonT.log");
  EXPECT_TRUE(Has(log, "EndDocPort T1")) << "the run through the port ended";
}

// A printing job shows how much of it its port has taken, and its pages
// once its port tells them; a job its port ends (sent to the printer, then
// taken out of the queue) is shown printed, never as being deleted.
TEST_F(KtrprintSpooler, APrintingJobShowsHowFarItHasGoneAndANormalEndIsNoDeletion) {
  using ktr::spooler::testing::AddAction;
  AddAction("WritePort#2 pages 7 2");
  AddAction("WritePort#2 hold written");
  AddAction("EndDocPort setjob 6");
  AddAction("EndDocPort setjob 3");
  AddAction("EndDocPort hold ended");
  StartSpooler();
  const fs::path file = ktr::SystemRoot() / "three.prn";
  MakeFile(file, 3u << 20, 1 << 20);
  ktr::testing::Child print(ktr::testing::BinDir() / "ktrprint", {"print", "Desk", file.string(), "--wait", "120"});
  const fs::path dir = ktr::SystemRoot() / "testmon";
  const auto held = [&](const std::string& call) {
    return ktr::testing::WaitUntil([&] { return Has(ktr::testing::ReadFile(dir / "MonT.log"), call + " holds"); });
  };
  ASSERT_TRUE(held("WritePort"));
  std::string jobs = Ktrprint({"jobs", "Desk"}).out;
  EXPECT_TRUE(Has(jobs, "1\tprinting\tpages=2/7\tsize=3145728\tuser=")) << jobs;
  EXPECT_TRUE(Has(jobs, "\tsent 1.0 of 3.0 MiB\n")) << jobs;
  // The wait tells the same.
  EXPECT_TRUE(print.WaitForError("ktrprint: job 1: printing, pages 2/7, sent 1.0 of 3.0 MiB\n"));
  std::ofstream(dir / "written") << "";
  ASSERT_TRUE(held("EndDocPort"));
  jobs = Ktrprint({"jobs", "Desk"}).out;
  EXPECT_TRUE(Has(jobs, "1\tprinting,printed\t")) << jobs;
  EXPECT_TRUE(Has(jobs, "\tsent 3.0 of 3.0 MiB\n")) << jobs;
  EXPECT_TRUE(print.WaitForError("ktrprint: job 1: printing,printed, pages 2/7, sent 3.0 of 3.0 MiB\n"));
  std::ofstream(dir / "ended") << "";
  const ProgramResult r = print.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "deleting")) << r.err;
  EXPECT_TRUE(Has(r.err, "job 1 has left the queue of \"Desk\"")) << r.err;
}

// A daemon that is ending (here its port holds a job's write) answers no
// more but has not ended: the commands say so and wait for its end, and a
// start brings up a new one after it.
TEST_F(KtrprintSpooler, TheCommandsTellTheTruthAboutADaemonThatIsEnding) {
  ktr::spooler::testing::AddAction("WritePort hold go");
  StartSpooler();
  const fs::path file = ktr::SystemRoot() / "job.txt";
  std::ofstream(file) << "hello";
  ASSERT_EQ(Ktrprint({"print", "Desk", file.string()}).exitCode, 0);
  const fs::path dir = ktr::SystemRoot() / "testmon";
  ASSERT_TRUE(ktr::testing::WaitUntil(
      [&] { return Has(ktr::testing::ReadFile(dir / "MonT.log"), "WritePort holds"); }));
  ktr::testing::Child stop(ktr::testing::BinDir() / "ktrprint", {"stop"});
  ASSERT_TRUE(ktr::testing::WaitUntil([] { return !ktr::spooler::SpoolerRunning(); }));
  const std::string who = "the spooler (process " + std::to_string(*daemon_) + ")";
  ProgramResult r = Ktrprint({"jobs", "Desk"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, who + " is stopping; `ktrprint start` starts it again once it has ended")) << r.err;
  ktr::testing::Child again(ktr::testing::BinDir() / "ktrprint", {"stop"});
  ktr::testing::Child start(ktr::testing::BinDir() / "ktrprint", {"start"});
  EXPECT_TRUE(again.WaitForError(who + " is stopping already"));
  EXPECT_TRUE(start.WaitForError(who + " is stopping; it is started again once it has ended"));

  std::ofstream(dir / "go") << "";
  r = stop.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, who + " has stopped\n");
  r = again.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, who + " has stopped\n");
  r = start.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::optional<int> next = DaemonId(r.out);
  ASSERT_TRUE(next) << r.out;
  EXPECT_NE(*next, *daemon_);
  EXPECT_TRUE(ktr::spooler::SpoolerRunning());
  r = Ktrprint({"start"});
  EXPECT_EQ(r.out, "the spooler (process " + std::to_string(*next) + ") already runs\n");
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
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Ktrprint({}).exitCode, 2);
  // A bad argument is named, and the use follows.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } bad[] = {
      {{"print", "P", "f", "--bogus"}, "ktrprint: print: unknown argument: \"--bogus\"\n"},
      {{"print", "P", "f", "--wait", "soon"}, "ktrprint: print: --wait takes seconds (1 to 86400), not: \"soon\"\n"},
      {{"bogus"}, "ktrprint: bogus: unknown command\n"},
      {{"start", "--bogus"}, "ktrprint: start: unknown argument: \"--bogus\"\n"},
      {{"stop", "now"}, "ktrprint: stop: unknown argument: \"now\"\n"},
      {{"jobs"}, "ktrprint: jobs: missing arguments: ktrprint jobs PRINTER\n"},
      {{"pause", "P", "x1"}, "ktrprint: pause: bad job id: \"x1\"\n"},
      {{"wait", "P", "3", "forever"}, "ktrprint: wait: bad number of seconds (1 to 86400): \"forever\"\n"},
      {{"add-printer", "P", "T1", "--colour"}, "ktrprint: add-printer: unknown argument: \"--colour\"\n"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.args[0]);
    r = Ktrprint(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_TRUE(Has(r.err, "usage: ktrprint COMMAND")) << r.err;
    EXPECT_EQ(r.out, "");
  }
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
