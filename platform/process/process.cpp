/*
 * Starts programs and follows them to their end, either as children that are reaped here or
 * detached from the caller, and finds running programs by name in /proc. A detached start forks
 * twice: the intermediate process sends the program's id on a status pipe and stays its parent
 * until the caller has tried to open a process descriptor, while the program's process writes to
 * that pipe only when it fails, so end of file there is taken as a completed exec. A Process runs
 * its child through posix_spawn; Wait, HasEnded, ExitCode and Terminate all go through ReapLocked
 * under the mutex, which records the exit code once. Failures are reported through the last error.
 */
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
#include <string_view>
#include <thread>
#include <utility>

#include "platform/base/byte_order.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/sync/sync.h"
#include "platform/sync/thread.h"

extern char** environ;

namespace fs = std::filesystem;

namespace ktr {
namespace {

// Gives an empty descriptor when the kernel refuses, for example because the process is gone or
// the call does not exist. Process::Wait then looks at the child at short intervals instead of
// polling the descriptor.
UniqueFd OpenPidFd(pid_t pid) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so bytes above 127 go through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The comparison is case-sensitive, so callers pass a name that went through Lower first. The size
// test leaves a name that is just ".exe" whole instead of making it empty.
std::string StripExe(std::string name) {
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// A detached start is told how it went on a pipe: one note from the
// intermediate process (the program's id, or why it could not fork) and,
// when the program's exec fails, one from the program's process. A note is
// two little-endian words: its kind and its value.
enum class StartNote : DWORD { ProgramId = 1, Failed = 2 };
// Two words of 4 bytes. A pipe takes a write this small in one piece, so the notes of the two
// processes cannot mix.
constexpr std::size_t kStartNoteSize = 8;
// The program's exec follows its fork at once; this only bounds a wait on
// processes that have stopped answering.
constexpr auto kStartWait = std::chrono::seconds(30);

// Async-signal-safe: runs between fork and exec.
void WriteNote(int fd, StartNote kind, DWORD value) {
  BYTE note[kStartNoteSize];
  bytes::PutLe32(note, static_cast<DWORD>(kind));
  bytes::PutLe32(note + 4, value);
  ssize_t n;
  do {
    n = ::write(fd, note, sizeof note);
  } while (n < 0 && errno == EINTR);
}

// Ended means that the write ends were closed before a whole note came, or that the read failed;
// TimedOut also covers a failed poll.
enum class NoteRead { Got, Ended, TimedOut };

NoteRead ReadNote(int fd, std::chrono::steady_clock::time_point deadline, StartNote& kind, DWORD& value) {
  BYTE note[kStartNoteSize];
  std::size_t got = 0;
  while (got < sizeof note) {
    // Worked out anew from a fixed deadline each time round, so interrupted calls and a note
    // arriving in parts do not lengthen the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return NoteRead::TimedOut;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return NoteRead::TimedOut;
    // Asks for no more than the rest of this note: a second one may already be in the pipe and has
    // to stay there for the next call.
    const ssize_t n = ::read(fd, note + got, sizeof note - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return NoteRead::Ended;
    got += static_cast<std::size_t>(n);
  }
  // The results are written only for a whole note; on Ended and TimedOut the caller's variables
  // keep what they had.
  kind = static_cast<StartNote>(bytes::GetLe32(note));
  value = bytes::GetLe32(note + 4);
  return NoteRead::Got;
}

DWORD ErrorOfStart(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    default: return WinErrorFromErrno(err);
  }
}

// This process's environment with `overrides` ("NAME=value") set over it.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  // The name keeps its '=', so "PATH=/bin" gives "PATH=" and cannot match "PATHEXT=x". For an
  // entry without '=', npos + 1 wraps to 0 and the name is empty.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const std::string& o) { return nameOf(o) == nameOf(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  // With the override "LANG=C", an inherited "LANG=de" was left out above and "LANG=C" is added
  // here, so the program does not find the name twice.
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Moves a descriptor to 10 or above, close-on-exec, so that setting up 0-2
// and the passed descriptor cannot overwrite it. Async-signal-safe.
int Lift(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// The program's process, after the second fork: sets up its descriptors,
// signals and folder and execs the program. Only async-signal-safe calls.
[[noreturn]] void ExecDetached(const DetachedStart& start, const char* logPath, const char* workingDir,
                               char* const* argv, char* const* envp, int statusFd) {
  // A blocked signal stays blocked through an exec and an ignored one stays ignored. Both are
  // reset, or the program would inherit the caller's choices and might not react to SIGTERM, for
  // example.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // KILL and STOP refuse, harmlessly
  const int status = Lift(statusFd);
  const int pass = Lift(start.passFd);
  const int nul = Lift(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // Opened before the change of folder below, so a relative log path counts from the caller's
  // folder. A log that cannot be opened does not stop the start: error output then goes to
  // /dev/null.
  const int log = logPath ? Lift(::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, start.logMode)) : -1;
  if (status < 0 || nul < 0 || (start.passFd >= 0 && pass < 0)) ::_exit(127);
  const int err = log >= 0 ? log : nul;
  // dup2 leaves the new descriptor without close-on-exec, which is what lets 0-2 survive the exec.
  // Standard error goes to the log whenever there is one, standard output only with outputToLog.
  if (::dup2(nul, 0) < 0 || ::dup2(start.outputToLog ? err : nul, 1) < 0 || ::dup2(err, 2) < 0 ||
      (pass >= 0 && ::dup2(pass, start.passAs) < 0)) {
    WriteNote(status, StartNote::Failed, static_cast<DWORD>(errno));
    ::_exit(127);
  }
  // Nothing else of the caller's reaches the program.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  // The call above marks the descriptors from 3 up instead of closing them, so that the status
  // pipe can still carry a failure of chdir or execve. It marks passAs as well, so the mark has to
  // be taken off after it, not before.
  if (pass >= 0) ::fcntl(start.passAs, F_SETFD, 0);
  // The exec comes after this, so a relative argv[0] is looked up from the working folder.
  if (workingDir && ::chdir(workingDir) != 0) {
    WriteNote(status, StartNote::Failed, static_cast<DWORD>(errno));
    ::_exit(127);
  }
  ::execve(argv[0], argv, envp);
  WriteNote(status, StartNote::Failed, static_cast<DWORD>(errno));
  ::_exit(127);
}

}  // namespace

// The id is kept only together with a process descriptor, because a bare id may later name another
// process.
DetachedProcess DetachedProcess::Watch(DWORD id) {
  DetachedProcess p;
  p.pidfd_ = OpenPidFd(static_cast<pid_t>(id));
  if (p.pidfd_) p.id_ = static_cast<pid_t>(id);
  return p;
}

bool DetachedProcess::HasEnded(DWORD milliseconds) const {
  if (id_ <= 0) return true;
  // poll takes an int and waits without limit when it is negative, so a large value is cut to 2^30
  // ms, about 12 days: 3,000,000,000 would otherwise turn negative.
  const int wait = milliseconds == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(milliseconds, 1u << 30));
  if (pidfd_) {
    // A process descriptor becomes readable when its process ends, which also works for a process
    // that is not a child of this one.
    pollfd p{pidfd_.get(), POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, wait);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }
  // Without a process descriptor: whether the id still names a process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait < 0 ? 0 : wait);
  for (;;) {
    // Signal 0 sends nothing and only tests the id. Only ESRCH counts as the end: EPERM means that
    // the process exists but belongs to someone else.
    if (::kill(id_, 0) != 0 && errno == ESRCH) return true;
    if (wait >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DetachedProcess StartDetached(const DetachedStart& start) {
  DetachedProcess result;
  if (start.argv.empty() || start.argv[0].empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return result;
  }
  std::error_code ec;
  // Tested up front so that a missing folder gives ERROR_DIRECTORY; the failed chdir in the new
  // process would come back as ENOENT, the same as a missing program.
  if (!start.workingDir.empty() && !fs::is_directory(start.workingDir, ec)) {
    SetLastError(ERROR_DIRECTORY);
    return result;
  }
  // Everything the new processes need is made before the fork: after it
  // they make only async-signal-safe calls.
  std::vector<std::string> args = start.argv;
  std::vector<std::string> env = MergedEnvironment(start.environment);
  std::vector<char*> argv, envp;
  // These pointers lead into the strings of args and env, so neither vector may change from here
  // until the forks are done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string logPath = start.log.string();
  const std::string workingDir = start.workingDir.string();

  int statusPipe[2], goPipe[2];
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno(errno);
    return result;
  }
  UniqueFd statusRead(statusPipe[0]), statusWrite(statusPipe[1]);
  if (::pipe2(goPipe, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno(errno);
    return result;
  }
  UniqueFd goRead(goPipe[0]), goWrite(goPipe[1]);

  const pid_t middle = ::fork();
  if (middle < 0) {
    SetLastErrorFromErrno(errno);
    return result;
  }
  if (middle == 0) {
    // A session of its own; the program's parent only until the caller has
    // a hold on the program's id, so that the id cannot be reused meanwhile.
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) {
      ExecDetached(start, logPath.empty() ? nullptr : logPath.c_str(),
                   workingDir.empty() ? nullptr : workingDir.c_str(), argv.data(), envp.data(), statusWrite.get());
    }
    if (program < 0) {
      WriteNote(statusWrite.get(), StartNote::Failed, static_cast<DWORD>(errno));
      ::_exit(1);
    }
    WriteNote(statusWrite.get(), StartNote::ProgramId, static_cast<DWORD>(program));
    char c;
    while (::read(goRead.get(), &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  // The caller's own copy of the write end has to go, or the status pipe would not reach its end
  // however the start went.
  statusWrite.reset();
  goRead.reset();

  // One deadline for both notes: the whole start gets 30 seconds, not each read.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  StartNote kind{};
  DWORD value = 0;
  DWORD error = ERROR_SUCCESS;
  switch (ReadNote(statusRead.get(), deadline, kind, value)) {
    case NoteRead::Got:
      // The two processes run side by side, so a Failed note from the program can arrive before
      // the one with its id. The start has failed in that case and the id is not needed.
      if (kind == StartNote::ProgramId) {
        result.id_ = static_cast<pid_t>(value);
        // Has to happen before the intermediate process is killed below; while that one lives, a
        // program that has already ended stays unreaped and keeps its id.
        result.pidfd_ = OpenPidFd(result.id_);
      } else {
        error = ErrorOfStart(static_cast<int>(value));
      }
      break;
    case NoteRead::Ended: error = ERROR_PROCESS_ABORTED; break;
    case NoteRead::TimedOut: error = ERROR_TIMEOUT; break;
  }
  goWrite.reset();  // the intermediate process ends
  ::kill(middle, SIGKILL);  // already ending, or stuck: it holds nothing we need
  // Besides reaping it, this makes sure that the intermediate process's copy of the status pipe's
  // write end is closed. Otherwise the second ReadNote would see no end of file and would run into
  // the deadline.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (error == ERROR_SUCCESS) {
    // The status pipe ends at the program's exec, or brings why it failed.
    switch (ReadNote(statusRead.get(), deadline, kind, value)) {
      case NoteRead::Got: error = kind == StartNote::Failed ? ErrorOfStart(static_cast<int>(value)) : ERROR_PROCESS_ABORTED; break;
      // The program's write ends are close-on-exec, so a successful exec closes them and error
      // stays ERROR_SUCCESS.
      case NoteRead::Ended: break;
      case NoteRead::TimedOut: error = ERROR_TIMEOUT; break;
    }
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return DetachedProcess();
  }
  SetLastError(ERROR_SUCCESS);
  return result;
}

Process::~Process() { Close(); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

// Lets go of its own child first, then takes the other's and leaves that object with pid_ -1, so
// that only one of them reaps the child. The fields move without a lock held, so no other thread
// may be using either object. The mutex is made new, not moved, and the other object keeps its
// own.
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

// Does not end the child. One that has already ended is reaped on the spot; for a running one the
// thread waits with its own copy of the id, so this object may be gone by then. A second call
// finds pid_ at -1 and has nothing to reap.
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
  // The child keeps the caller's standard input, output and error; its other descriptors are
  // closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two signal sets above have no effect without these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns the error number, so rc is used and not errno. ENOEXEC becomes
    // ERROR_ACCESS_DENIED here, whereas StartDetached reports ERROR_BAD_EXE_FORMAT for it.
    SetLastError(rc == ENOEXEC ? ERROR_ACCESS_DENIED : WinErrorFromErrno(rc));
    return p;
  }
  p.pid_ = pid;
  p.pidfd_ = OpenPidFd(pid);
  return p;
}

// The caller holds lock_. True means that the end is recorded, and later calls return at once
// without asking the kernel, which can give out a child's end only once. False means that the
// child still runs or that waitid failed.
bool Process::ReapLocked(bool block) {
  if (ended_) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  // With WNOHANG and no ended child, waitid succeeds and leaves si_pid at 0, so the return value
  // alone does not tell.
  if (rc < 0 || info.si_pid == 0) return false;
  ended_ = true;
  // An exit with 3 gives 3, and an end by SIGSEGV gives 128 + 11 = 139. SIGKILL gives the code
  // passed to Terminate if it was called, otherwise 128 + 9 = 137.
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
      // Held only for the look, not during the poll below, so another thread can call Terminate
      // while this one waits. The look comes before the time check, so Wait(0) still notices a
      // child that has ended.
      std::lock_guard lock(*lock_);
      if (ReapLocked(false)) return WAIT_OBJECT_0;
    }
    int waitMs = -1;
    if (milliseconds != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return WAIT_TIMEOUT;
      // A longer wait is done in rounds: 3,000,000,000 ms takes two of 2^30 ms and one for the
      // rest.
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

// Does not wait. STILL_ACTIVE is returned for a running child and also when there is no child,
// where the last error is ERROR_INVALID_HANDLE.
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
  // Held from the check through the kill, so that no other thread can reap the child in between
  // and free its id.
  std::lock_guard lock(*lock_);
  if (ReapLocked(false)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Lets ReapLocked report this code for the SIGKILL. The call returns without waiting for the
  // end, and a child that exits by itself first keeps its own code.
  terminateCode_ = exitCode;
  // The child is not reaped yet, so its id cannot have been reused.
  if (::kill(pid_, SIGKILL) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

std::vector<DWORD> FindProcessesByName(std::string_view programName) {
  // "/opt/Tool.EXE" becomes "tool", so folder, case and ending play no part in the search.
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
      // A process can end between the listing and this read; it is then passed over.
      if (!std::getline(in, stat)) continue;
    }
    // "pid (comm) S ...": the state follows the last ')'.
    auto close = stat.rfind(')');
    // The program's name may itself hold spaces and brackets, as in "42 (a) b) S 1", so the line
    // cannot be split at the first ')'. The state letter is two characters after the last one.
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    // Ended processes that are not reaped yet still have an entry and are left out.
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
      // Tried last, for programs whose short name differs from their file's, such as one ending in
      // ".exe". The link cannot be read for kernel threads or, without the rights, for other
      // users' processes; these stay unmatched.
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
  // The order of a directory listing is not fixed, so the ids are put in ascending order.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace ktr

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
DWORD GetCurrentThreadId() { return ktr::CurrentThreadId(); }
