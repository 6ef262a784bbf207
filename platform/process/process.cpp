#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/sync/sync.h"
#include "platform/sync/thread.h"

extern char** environ;

namespace fs = std::filesystem;

namespace ktr {
namespace {

UniqueFd OpenPidFd(pid_t pid) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string StripExe(std::string name) {
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

}  // namespace

Process::~Process() { Close(); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    ended_ = other.ended_;
    exitCode_ = other.exitCode_;
    terminateCode_ = other.terminateCode_;
    lock_ = std::make_unique<std::mutex>();
  }
  return *this;
}

void Process::Close() {
  if (pid_ > 0) {
    std::lock_guard lock(*lock_);
    if (!ended_ && !ReapLocked(false)) {
      // Still running: the handle goes, the child is reaped when it ends.
      std::thread([pid = pid_] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  pid_ = -1;
  pidfd_.reset();
}

Process Process::Start(const fs::path& program, std::span<const std::string> arguments,
                       const fs::path& workingDir) {
  Process p;
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return p;
  }
  std::error_code ec;
  if (!workingDir.empty() && !fs::is_directory(workingDir, ec)) {
    SetLastError(ERROR_DIRECTORY);
    return p;
  }
  std::vector<std::string> args;
  args.reserve(arguments.size() + 1);
  args.push_back(program.string());
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(rc == ENOEXEC ? ERROR_ACCESS_DENIED : WinErrorFromErrno(rc));
    return p;
  }
  p.pid_ = pid;
  p.pidfd_ = OpenPidFd(pid);
  return p;
}

bool Process::ReapLocked(bool block) {
  if (ended_) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || info.si_pid == 0) return false;
  ended_ = true;
  if (info.si_code == CLD_EXITED) {
    exitCode_ = static_cast<DWORD>(info.si_status);
  } else if (terminateCode_ && info.si_status == SIGKILL) {
    exitCode_ = *terminateCode_;
  } else {
    exitCode_ = 128u + static_cast<DWORD>(info.si_status);
  }
  return true;
}

DWORD Process::Wait(DWORD milliseconds) {
  if (pid_ <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds == INFINITE ? 0 : milliseconds);
  for (;;) {
    {
      std::lock_guard lock(*lock_);
      if (ReapLocked(false)) return WAIT_OBJECT_0;
    }
    int waitMs = -1;
    if (milliseconds != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return WAIT_TIMEOUT;
      waitMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (pidfd_) {
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      ::poll(&pfd, 1, waitMs);
    } else {
      // Without a process descriptor: look again every few milliseconds.
      ::usleep(static_cast<useconds_t>(std::min(waitMs < 0 ? 10 : waitMs, 10) * 1000));
    }
  }
}

bool Process::HasEnded() {
  if (pid_ <= 0) return true;
  std::lock_guard lock(*lock_);
  return ReapLocked(false);
}

DWORD Process::ExitCode() {
  if (pid_ <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return STILL_ACTIVE;
  }
  std::lock_guard lock(*lock_);
  return ReapLocked(false) ? exitCode_ : STILL_ACTIVE;
}

bool Process::Terminate(DWORD exitCode) {
  if (pid_ <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard lock(*lock_);
  if (ReapLocked(false)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  terminateCode_ = exitCode;
  // The child is not reaped yet, so its id cannot have been reused.
  if (::kill(pid_, SIGKILL) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

std::vector<DWORD> FindProcessesByName(std::string_view programName) {
  const std::string wanted = StripExe(Lower(fs::path(std::string(programName)).filename().string()));
  std::vector<DWORD> found;
  if (wanted.empty()) return found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const fs::path base = fs::path("/proc") / std::string(name);
    std::string stat;
    {
      std::ifstream in(base / "stat");
      if (!std::getline(in, stat)) continue;
    }
    // "pid (comm) S ...": the state follows the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') continue;
    std::string comm;
    {
      std::ifstream in(base / "comm");
      std::getline(in, comm);
    }
    comm = Lower(comm);
    bool match = comm == wanted;
    // The short name is cut to 15 characters.
    if (!match && comm.size() == 15 && wanted.size() > 15) match = wanted.compare(0, 15, comm) == 0;
    if (!match) {
      std::error_code ec;
      fs::path exe = fs::read_symlink(base / "exe", ec);
      if (!ec) {
        std::string file = exe.filename().string();
        // A program replaced on disk shows " (deleted)" after its name.
        if (const auto pos = file.rfind(" (deleted)"); pos != std::string::npos && pos + 10 == file.size())
          file.resize(pos);
        match = StripExe(Lower(file)) == wanted;
      }
    }
    if (match) found.push_back(static_cast<DWORD>(std::stoul(std::string(name))));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace ktr

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
DWORD GetCurrentThreadId() { return ktr::CurrentThreadId(); }
