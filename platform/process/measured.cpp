#include "platform/process/measured.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/unique_fd.h"

extern char** environ;

namespace ktr {

namespace {

// VmHWM of /proc/<pid>/status (KiB), 0 when it is not there.
long ReadPeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

MeasuredProgram MeasuredProgram::Start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  MeasuredProgram p;
  if (argv.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return p;
  }
  const UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!in || !out) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return p;
  }
  // Everything the child needs is made before the fork: after it, in a
  // process with threads, the child may only make system calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A program built with the leak checker traces itself for its check at
  // its end, which a traced program cannot: the check is turned off for it.
  std::vector<std::string> settings;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("LSAN_OPTIONS=", 0) == 0) continue;
    env.push_back(*e);
  }
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    settings.push_back(std::string(name) + "=" + (value && *value ? std::string(value) + ":" : "") + "detect_leaks=0");
  }
  for (std::string& s : settings) env.push_back(s.data());
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
  }
  if (pid == 0) {
    // Traced by the parent, so that it sees the end before the memory goes.
    // Where tracing is refused the child stops itself instead, and the
    // parent lets it go on untraced.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::raise(SIGSTOP);
    if (::dup2(in.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(out.get(), 2) < 0) ::_exit(127);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  p.pid_ = pid;
  int status = 0;
  while (::waitpid(pid, &status, WUNTRACED) < 0) {
    if (errno != EINTR) break;
  }
  if (WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) {
    // Stopped after its exec: from now on it stops once more as it ends.
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  } else if (WIFSTOPPED(status)) {
    ::kill(pid, SIGCONT);  // not traced: its peak is what was seen while it ran
  } else {
    p.end_ = End{ExitCodeOf(status), 0};  // it never ran (no such program)
  }
  return p;
}

MeasuredProgram::~MeasuredProgram() {
  if (pid_ <= 0 || end_) return;
  ::kill(pid_, SIGKILL);
  Poll(true);
}

MeasuredProgram::MeasuredProgram(MeasuredProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), peakKiB_(other.peakKiB_), end_(std::move(other.end_)) {}

MeasuredProgram& MeasuredProgram::operator=(MeasuredProgram&& other) noexcept {
  if (this != &other) {
    this->~MeasuredProgram();
    pid_ = std::exchange(other.pid_, -1);
    peakKiB_ = other.peakKiB_;
    end_ = std::move(other.end_);
  }
  return *this;
}

long MeasuredProgram::PeakKiBNow() const { return pid_ > 0 && !end_ ? ReadPeakKiB(pid_) : 0; }

void MeasuredProgram::AskToEnd() const {
  if (pid_ > 0 && !end_) ::kill(pid_, SIGTERM);
}

std::optional<MeasuredProgram::End> MeasuredProgram::Poll(bool block) {
  while (pid_ > 0 && !end_ && Step(block)) {
  }
  return end_;
}

// One state change of the program: false when there was none to take.
bool MeasuredProgram::Step(bool block) {
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r < 0 && errno == EINTR) return true;
  if (r < 0) {
    end_ = End{-1, peakKiB_};
    return false;
  }
  if (r == 0) return false;
  if (WIFSTOPPED(status)) {
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      // Ending, its memory still there.
      peakKiB_ = ReadPeakKiB(pid_);
      ::ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
    } else {
      // A signal for it: handed on as it came.
      ::ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
    }
    return true;
  }
  end_ = End{ExitCodeOf(status), peakKiB_};
  return false;
}

}  // namespace ktr
