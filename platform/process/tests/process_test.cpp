/*
 * Starts a helper program through Process::Start and StartDetached and checks what became of it by
 * what it leaves behind: a report file, a log, its exit code or its entry in /proc. Most tests
 * have the child write a file, wait on the handle with a bound, and then read the result. Where a
 * running child is needed, it creates a ready file and the test looks at it only once that file
 * exists. The failure tests clear the last error before each start, so that the code they read
 * comes from that start.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/testing/helpers.h"

namespace fs = std::filesystem;
using ktr::Process;

namespace {

// The helper lies in the folder of the test's own executable. /proc/self/exe leads there whatever
// the current folder is.
fs::path ChildProgram() { return fs::read_symlink("/proc/self/exe").parent_path() / "ktr_process_child"; }

// Waits (bounded) until `file` exists: the child's sign that it is running.
bool AwaitFile(const fs::path& file) {
  return ktr::testing::WaitUntil([&] { return fs::exists(file); });
}

// What the child wrote in its report mode. `args` leaves out the mode and the report's path; `fds`
// keeps the blank before each number, as in " 0 1 2".
struct Report {
  std::string cwd, argv0;
  std::vector<std::string> args;
  std::string fds;
};

// Reads the report in the fixed order the child writes it: folder, argv[0], arguments,
// descriptors. A wrong tag fails the test but the reading goes on.
Report ReadReport(const fs::path& file) {
  const std::string text = ktr::testing::ReadFile(file);
  Report r;
  size_t pos = 0;
  auto line = [&](std::string_view tag) {
    EXPECT_EQ(text.compare(pos, tag.size(), tag), 0) << "at " << pos << " in " << text;
    pos += tag.size();
  };
  auto rest = [&] {
    size_t end = text.find('\n', pos);
    std::string v = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    return v;
  };
  line("cwd:");
  r.cwd = rest();
  line("argv0:");
  r.argv0 = rest();
  while (text.compare(pos, 4, "arg:") == 0) {
    pos += 4;
    size_t colon = text.find(':', pos);
    // The length decides where an argument ends, so its text may hold any character. For
    // "arg:5:plain" at position 0 the second colon is at 5, the text runs from 6 to 10, and the
    // next line starts at 5 + 1 + 5 + 1 = 12.
    size_t len = std::stoul(text.substr(pos, colon - pos));
    r.args.push_back(text.substr(colon + 1, len));
    pos = colon + 1 + len + 1;
  }
  line("fds:");
  r.fds = rest();
  return r;
}

TEST(Process, RunsFromAFolderWithBlanksWithItsExactArgumentsAndFolder) {
  const fs::path folder = ktr::SystemRoot() / "Program Files" / "K T R";
  // A shell that expanded this name would run `touch x`; the last check of the test looks for that
  // file.
  const fs::path work = ktr::SystemRoot() / "work dir; $(touch x)";
  fs::create_directories(folder);
  fs::create_directories(work);
  const fs::path program = folder / "child prog";
  fs::copy_file(ChildProgram(), program);
  const fs::path report = ktr::SystemRoot() / "report.txt";

  // Blanks, quotes, a variable, a pattern, a command separator and an empty argument: a shell or a
  // joined command line would change or lose some of these.
  const std::vector<std::string> passed = {"plain", "with blank", "", "\"quoted\"", "it's",
                                           "$HOME", "a\\b", "*", "; ls", "  "};
  std::vector<std::string> args = {"report", report.string()};
  args.insert(args.end(), passed.begin(), passed.end());

  // A descriptor left open without close-on-exec must not reach the child.
  ktr::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  // Below 3 it would pass for one of the standard descriptors, and the report could not show the
  // leak.
  ASSERT_GE(leaky.get(), 3);
  Process p = Process::Start(program, args, work);
  leaky.reset();
  ASSERT_TRUE(p.Valid()) << GetLastError();
  ASSERT_EQ(p.Wait(ktr::testing::kWaitBoundMs), WAIT_OBJECT_0);
  ASSERT_EQ(p.ExitCode(), 0u);

  Report r = ReadReport(report);
  // getcwd gives the folder with symbolic links resolved, so the expected path is resolved too.
  EXPECT_EQ(fs::path(r.cwd), fs::canonical(work));
  EXPECT_EQ(r.argv0, program.string());
  EXPECT_EQ(r.args, passed);
  // The child leaves out the descriptors it opened for the report itself, so these are the ones it
  // was started with.
  EXPECT_EQ(r.fds, " 0 1 2");
  EXPECT_FALSE(fs::exists(work / "x"));
}

TEST(Process, GivesExitCodesAndStillActiveWhileRunning) {
  // 0 and 255 are the ends of what an 8-bit exit status can hold.
  for (int code : {0, 1, 36, 255}) {
    Process p = Process::Start(ChildProgram(), std::vector<std::string>{"exit", std::to_string(code)});
    ASSERT_TRUE(p.Valid());
    ASSERT_EQ(p.Wait(ktr::testing::kWaitBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(p.ExitCode(), static_cast<DWORD>(code));
    EXPECT_EQ(p.Wait(0), WAIT_OBJECT_0) << "an ended process stays ended";
  }

  const fs::path ready = ktr::SystemRoot() / "ready";
  Process held = Process::Start(ChildProgram(), std::vector<std::string>{"hold", ready.string()});
  ASSERT_TRUE(held.Valid());
  ASSERT_TRUE(AwaitFile(ready));
  EXPECT_EQ(held.ExitCode(), STILL_ACTIVE);
  EXPECT_EQ(held.Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(held.Wait(20), WAIT_TIMEOUT);
  EXPECT_FALSE(held.HasEnded());

  // 1234 does not fit an exit status of 8 bits (it would become 210), so the handle itself has to
  // remember the code.
  ASSERT_TRUE(held.Terminate(1234));
  ASSERT_EQ(held.Wait(ktr::testing::kWaitBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(held.ExitCode(), 1234u);
  // Cleared so that ERROR_ACCESS_DENIED below can only come from the second Terminate.
  SetLastError(0);
  EXPECT_FALSE(held.Terminate(1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Reaped: no zombie of it is left.
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(held.Id())));
}

TEST(Process, StartFailuresGiveWindowsErrors) {
  // A file made by ofstream has no execute permission, which gives the access error below.
  const fs::path notExecutable = ktr::SystemRoot() / "plain.txt";
  std::ofstream(notExecutable) << "text";
  struct Case {
    fs::path program;
    fs::path workingDir;
    DWORD error;
  } cases[] = {
      {ktr::SystemRoot() / "missing", {}, ERROR_FILE_NOT_FOUND},
      {notExecutable, {}, ERROR_ACCESS_DENIED},
      {ChildProgram(), ktr::SystemRoot() / "no such folder", ERROR_DIRECTORY},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    Process p = Process::Start(c.program, std::vector<std::string>{"exit", "0"}, c.workingDir);
    EXPECT_FALSE(p.Valid()) << c.program;
    EXPECT_EQ(GetLastError(), c.error) << c.program;
    EXPECT_EQ(p.Wait(0), WAIT_FAILED);
  }
}

TEST(Process, ListsRunningProcessesByProgramName) {
  // The list is the machine's: the program's name is this run's own, so that
  // the same test running beside it elsewhere adds nobody to it.
  const std::string name = "ktrzz" + std::to_string(GetCurrentProcessId());
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Five letters and a process id of at most seven digits make 12 characters, within the 15 the
  // kernel keeps of a name in its process table.
  const fs::path program = ktr::SystemRoot() / name;
  fs::copy_file(ChildProgram(), program);
  const fs::path ready = ktr::SystemRoot() / "ready";
  Process p = Process::Start(program, std::vector<std::string>{"hold", ready.string()});
  ASSERT_TRUE(p.Valid());
  ASSERT_TRUE(AwaitFile(ready));
  for (const std::string& n : {name, upper + ".EXE", name + ".exe"}) {
    auto ids = ktr::FindProcessesByName(n);
    EXPECT_EQ(ids, std::vector<DWORD>{p.Id()}) << n;
  }
  // A name one character short must not match: the whole name counts, not its beginning.
  EXPECT_TRUE(ktr::FindProcessesByName(name.substr(0, name.size() - 1)).empty());
  EXPECT_TRUE(ktr::FindProcessesByName("").empty());
  auto self = ktr::FindProcessesByName(fs::read_symlink("/proc/self/exe").filename().string());
  // Looks for this process among the ids instead of comparing the list, as other runs of the same
  // test program may be in it.
  EXPECT_NE(std::find(self.begin(), self.end(), GetCurrentProcessId()), self.end());

  ASSERT_TRUE(p.Terminate(9));
  ASSERT_EQ(p.Wait(ktr::testing::kWaitBoundMs), WAIT_OBJECT_0);
  EXPECT_TRUE(ktr::FindProcessesByName(name).empty());
}

TEST(Process, ClosingTheHandleLeavesNoZombie) {
  const fs::path ready = ktr::SystemRoot() / "ready";
  DWORD id = 0;
  {
    Process p = Process::Start(ChildProgram(), std::vector<std::string>{"hold", ready.string()});
    ASSERT_TRUE(p.Valid());
    ASSERT_TRUE(AwaitFile(ready));
    id = p.Id();
  }
  // The program still runs after its handle is gone; end it from outside.
  ASSERT_EQ(::kill(static_cast<pid_t>(id), SIGKILL), 0);
  // A zombie still has its folder in /proc, so only reaping makes it go away.
  const fs::path proc = fs::path("/proc") / std::to_string(id);
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return !fs::exists(proc); })) << "the ended child was reaped";
}

TEST(DetachedStart, RunsInASessionOfItsOwnWithOnlyThePassedDescriptor) {
  const fs::path work = ktr::SystemRoot() / "work dir";
  fs::create_directories(work);
  const fs::path report = ktr::SystemRoot() / "report.txt";
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const ktr::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  ktr::UniqueFd leaky(::open("/dev/null", O_RDONLY));  // not close-on-exec on purpose
  ASSERT_TRUE(leaky);

  ktr::DetachedStart start;
  start.argv = {ChildProgram().string(), "report", report.string(), "two words", ""};
  start.workingDir = work;
  // The write end is close-on-exec, so it can reach the child only by being passed on purpose.
  start.passFd = writeEnd.get();
  start.passAs = 3;
  ktr::DetachedProcess p = ktr::StartDetached(start);
  ASSERT_TRUE(p.Valid()) << GetLastError();
  EXPECT_TRUE(p.HasEnded(60000));

  const Report r = ReadReport(report);
  EXPECT_EQ(fs::path(r.cwd), fs::canonical(work));
  EXPECT_EQ(r.argv0, ChildProgram().string());
  EXPECT_EQ(r.args, (std::vector<std::string>{"two words", ""}));
  EXPECT_EQ(r.fds, " 0 1 2 3");

  const fs::path ready = ktr::SystemRoot() / "ready";
  // Back to the defaults, so that the second start takes over neither the folder nor the passed
  // descriptor of the first.
  start = ktr::DetachedStart{};
  start.argv = {ChildProgram().string(), "hold", ready.string()};
  ktr::DetachedProcess held = ktr::StartDetached(start);
  ASSERT_TRUE(held.Valid()) << GetLastError();
  ASSERT_TRUE(AwaitFile(ready));
  EXPECT_FALSE(held.HasEnded());
  const pid_t id = static_cast<pid_t>(held.Id());
  EXPECT_NE(::getsid(id), ::getsid(0)) << "a session of its own";
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program's name stands in parentheses and may itself hold blanks or parentheses, so the
  // fields are read from behind the last one. "42 (ktr_process_chi) S 1" leaves "S 1": the state,
  // then the parent's id.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  char state;
  pid_t parent = 0;
  fields >> state >> parent;
  EXPECT_NE(parent, ::getpid()) << "nobody's child here";
  ASSERT_EQ(::kill(id, SIGKILL), 0);
  EXPECT_TRUE(held.HasEnded(60000));
}

TEST(DetachedStart, WritesItsOutputToTheLogAndTakesTheGivenEnvironment) {
  ::setenv("KTR_DETACHED_VALUE", "ours", 1);
  // The child writes "out" to standard output, flushes it, and then writes the variable to
  // standard error, so the order in a shared log is fixed.
  struct Case {
    bool outputToLog;
    std::string log;
  } const cases[] = {{false, "overridden\n"}, {true, "out\noverridden\n"}};
  for (const Case& c : cases) {
    const fs::path log = ktr::SystemRoot() / (c.outputToLog ? "both.log" : "errors.log");
    std::ofstream(log) << "before\n";
    ktr::DetachedStart start;
    start.argv = {ChildProgram().string(), "print", "KTR_DETACHED_VALUE"};
    start.environment = {"KTR_DETACHED_VALUE=overridden"};
    start.log = log;
    start.outputToLog = c.outputToLog;
    ktr::DetachedProcess p = ktr::StartDetached(start);
    ASSERT_TRUE(p.Valid()) << GetLastError();
    ASSERT_TRUE(p.HasEnded(60000));
    EXPECT_EQ(ktr::testing::ReadFile(log), "before\n" + c.log) << "appended";
  }
  // The override is for the child alone; this process keeps its value.
  EXPECT_STREQ(std::getenv("KTR_DETACHED_VALUE"), "ours");
}

TEST(DetachedStart, FailuresGiveWindowsErrors) {
  const fs::path notExecutable = ktr::SystemRoot() / "plain.txt";
  std::ofstream(notExecutable) << "text";
  // Executable by its permissions, but its content is no format the kernel can run: exec gets past
  // the access check and fails on the format.
  const fs::path notAProgram = ktr::SystemRoot() / "text.exe";
  std::ofstream(notAProgram) << "text";
  fs::permissions(notAProgram, fs::perms::owner_all);
  struct Case {
    fs::path program;
    fs::path workingDir;
    DWORD error;
  } const cases[] = {
      {ktr::SystemRoot() / "missing", {}, ERROR_FILE_NOT_FOUND},
      {notExecutable, {}, ERROR_ACCESS_DENIED},
      {notAProgram, {}, ERROR_BAD_EXE_FORMAT},
      {ChildProgram(), ktr::SystemRoot() / "no such folder", ERROR_DIRECTORY},
      {{}, {}, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    ktr::DetachedStart start;
    start.argv = {c.program.string(), "exit", "0"};
    start.workingDir = c.workingDir;
    const ktr::DetachedProcess p = ktr::StartDetached(start);
    EXPECT_FALSE(p.Valid()) << c.program;
    EXPECT_EQ(GetLastError(), c.error) << c.program;
  }
}

TEST(Process, CurrentIdsAreTheKernelsAndDifferPerThread) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentProcessId()) << "the main thread's id is the process id";
  DWORD other = 0;
  // The join comes before `other` is read, so the two threads never use it at the same time.
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, GetCurrentThreadId());
}

}  // namespace
