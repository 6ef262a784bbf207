// Programs started from an argument vector (never through a shell), their
// end, exit code and termination; the running processes by program name.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/types.h"
#include "platform/base/unique_fd.h"

namespace ktr {

// A started program. Closing the handle (destruction) does not end the
// program; once it ends it is reaped in the background, so no zombie stays.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Runs `program` (a path; no search of PATH) with argv[0] = the program's
  // path followed by `arguments`, each passed as it stands. The child gets
  // this process's environment, `workingDir` as its folder when not empty,
  // default signal handling, and no open descriptor but 0, 1 and 2.
  // On failure the handle is not valid and the last error says why:
  // 2 (no such program), 5 (not executable), 267 (working folder missing).
  static Process Start(const std::filesystem::path& program, std::span<const std::string> arguments,
                       const std::filesystem::path& workingDir = {});

  bool Valid() const { return pid_ > 0; }
  DWORD Id() const { return pid_ > 0 ? static_cast<DWORD>(pid_) : 0; }

  // WAIT_OBJECT_0 once the program has ended, WAIT_TIMEOUT, or WAIT_FAILED
  // (ERROR_INVALID_HANDLE) for a handle that holds no process.
  DWORD Wait(DWORD milliseconds);
  // STILL_ACTIVE (259) while it runs; then the program's exit status (8 bits
  // here), the code given to Terminate, or 128 + the signal that ended it.
  DWORD ExitCode();
  bool HasEnded();
  // Ends the program at once (SIGKILL); its exit code becomes `exitCode`.
  // False with ERROR_ACCESS_DENIED when it has already ended.
  bool Terminate(DWORD exitCode);

 private:
  bool ReapLocked(bool block);
  void Close();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool ended_ = false;
  DWORD exitCode_ = 0;
  std::optional<DWORD> terminateCode_;
  std::unique_ptr<std::mutex> lock_ = std::make_unique<std::mutex>();
};

// A program to start detached, and how.
struct DetachedStart {
  std::vector<std::string> argv;         // argv[0]: the program's path (PATH is not searched)
  std::vector<std::string> environment;  // "NAME=value": set over this process's environment
  std::filesystem::path workingDir;      // its folder (empty: this process's)
  std::filesystem::path log;             // standard error is appended here (empty: /dev/null)
  bool outputToLog = false;              // standard output too (else /dev/null)
  mode_t logMode = 0600;                 // of a log file the start creates
  int passFd = -1;                       // handed to the program as descriptor `passAs`
  int passAs = 3;
};

// A program started detached: nobody's child here, so it can be watched
// but not waited for.
class DetachedProcess {
 public:
  DetachedProcess() = default;
  bool Valid() const { return id_ > 0; }
  DWORD Id() const { return id_ > 0 ? static_cast<DWORD>(id_) : 0; }
  // True once the program has ended; waits at most `milliseconds` for it.
  bool HasEnded(DWORD milliseconds = 0) const;
  // Watches a running process by its id (not valid when none has the id).
  static DetachedProcess Watch(DWORD id);

 private:
  friend DetachedProcess StartDetached(const DetachedStart& start);
  pid_t id_ = -1;
  UniqueFd pidfd_;
};

// Starts a program from its argument vector (never through a shell) in a
// session of its own, with default signal handling, standard input on
// /dev/null, standard output and error as `start` says, and no descriptor
// of this process but the one passed. Returns once the program runs (its
// exec has succeeded); on failure the result is not valid and the last
// error says why: 2 (no such program), 5 (not permitted), 193 (not a
// program), or the error of the start.
DetachedProcess StartDetached(const DetachedStart& start);

// Ids of the running processes whose program is `programName` ("ktrsndsv" or
// "ktrsndsv.exe"; compared without regard to case, against the program's
// file name and its short name in the process table). Ended processes not
// yet reaped (zombies) are not running and are left out.
std::vector<DWORD> FindProcessesByName(std::string_view programName);

}  // namespace ktr

DWORD GetCurrentProcessId();
// The kernel's id of the calling thread; fits 32 bits.
DWORD GetCurrentThreadId();
