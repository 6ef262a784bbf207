// The controllers' side: handles, definitions, start, controls and status.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/ipc/local_socket.h"
#include "platform/process/process.h"
#include "platform/service/service_internal.h"

namespace fs = std::filesystem;
using namespace ktr::service::detail;

// Gives programs the Win32 service calls for opening, creating, deleting, starting, controlling
// and querying services, on top of a few files per service in one directory. A handle holds only
// its kind, its rights and a service name; a call looks the handle up, checks the right and then
// works on that service's files. A start holds the .start lock, writes the arguments and a
// START_PENDING report, and waits for the program to connect. The running process holds .lock, and
// CurrentStatus weighs both locks against the last report. Controls go straight to the process
// over its local socket.
struct SC_HANDLE__ {
  bool manager = false;
  // The specific rights, settled when the handle was opened. Generic bits have been turned into
  // specific ones by then, so Allowed needs only a mask test.
  DWORD access = 0;
  std::u16string name;  // canonical; services only
  // Set once DeleteService has succeeded through this handle. StartService then reports a vanished
  // service as marked for deletion, not as one that does not exist. Other handles to the same
  // service do not carry the flag.
  bool deleted = false;
};

namespace {

// RPC_S_SERVER_UNAVAILABLE: another machine's manager cannot be reached.
constexpr DWORD kRpcServerUnavailable = 1722;

std::mutex g_handlesMu;
// The open handles of both kinds, guarded by g_handlesMu. A value from a caller is looked for here
// before it is dereferenced, so one that is not in the set is never read through.
std::unordered_set<SC_HANDLE> g_handles;

// The new object stays allocated until CloseServiceHandle takes it out of the set and deletes it.
SC_HANDLE NewHandle(bool manager, DWORD access, std::u16string name) {
  auto* h = new SC_HANDLE__{manager, access, std::move(name), false};
  std::lock_guard<std::mutex> lock(g_handlesMu);
  g_handles.insert(h);
  return h;
}

// The handle when it is a live one of the kind wanted; else null with
// ERROR_INVALID_HANDLE.
SC_HANDLE__* Lookup(SC_HANDLE h, bool manager) {
  std::lock_guard<std::mutex> lock(g_handlesMu);
  // The order of the tests matters: h->manager is read only after the set has shown that h is
  // open. A manager handle passed where a service handle is wanted fails just like a closed one.
  if (!h || !g_handles.count(h) || h->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The lock ends with this return, so the pointer stays good only while no other thread closes
  // the same handle during the call.
  return h;
}

// Replaces the generic bits by the specific rights they stand for, because Allowed tests specific
// bits only. SERVICE_GENERIC_WRITE alone, for example, becomes SERVICE_CHANGE_CONFIG, which does
// not permit a start. Specific bits in the request are kept as they are.
DWORD MapServiceAccess(DWORD desired) {
  DWORD a = desired & ~(SERVICE_GENERIC_READ | SERVICE_GENERIC_WRITE | SERVICE_GENERIC_EXECUTE | SERVICE_GENERIC_ALL |
                        SERVICE_MAXIMUM_ALLOWED);
  if (desired & (SERVICE_GENERIC_ALL | SERVICE_MAXIMUM_ALLOWED)) a |= SERVICE_ALL_ACCESS;
  if (desired & SERVICE_GENERIC_READ)
    a |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
  if (desired & SERVICE_GENERIC_WRITE) a |= SERVICE_CHANGE_CONFIG;
  if (desired & SERVICE_GENERIC_EXECUTE)
    a |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL;
  return a;
}

// Works like MapServiceAccess for manager handles, but drops bits outside the mask and adds the
// connect right whatever was asked. A request of 0 therefore still gives a handle that can open
// services, while CreateServiceW refuses it for lack of SC_MANAGER_CREATE_SERVICE.
DWORD MapManagerAccess(DWORD desired) {
  DWORD a = desired & 0x000F003F;
  if (desired & (SERVICE_GENERIC_ALL | SERVICE_MAXIMUM_ALLOWED)) a |= SC_MANAGER_ALL_ACCESS;
  if (desired & SERVICE_GENERIC_READ) a |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
  if (desired & SERVICE_GENERIC_WRITE) a |= SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE;
  if (desired & SERVICE_GENERIC_EXECUTE) a |= SC_MANAGER_CONNECT;
  return a | SC_MANAGER_CONNECT;
}

BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

bool Allowed(const SC_HANDLE__* h, DWORD right) {
  // All bits of the wanted right must be present; sharing one of several is not enough.
  if ((h->access & right) == right) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// Names the files through which controllers and the service's process meet. With the stem "spool",
// File(".lock") is dir/spool.lock. The process holds .lock while it lives, a controller holds
// .start during a start, .args carries the start arguments and .log takes standard error.
struct Paths {
  fs::path dir;
  std::string stem;
  fs::path File(const char* suffix) const { return dir / (stem + suffix); }
};

Paths PathsOf(std::u16string_view name) { return Paths{ServicesDir(), FileStem(name)}; }

// The status a controller sees: the last report while the process lives;
// after it is gone, STOPPED (with ERROR_PROCESS_ABORTED when it never
// reported its stop).
StatusRecord CurrentStatus(const Paths& p) {
  // The locks are looked at before the report is read: a process that ends
  // after the look has written its last report (its STOPPED) by then, while
  // a report read before the look could be one it replaced just before it
  // ended (a STOP_PENDING taken for an abort).
  const bool alive = LockHeld(p.File(".lock"));
  // Asked only when no process holds .lock; once one does, its own reports decide.
  const bool starting = !alive && LockHeld(p.File(".start"));
  std::optional<StatusRecord> rec = ReadStatusFile(p.dir, p.stem);
  // With no report on file the service shows as STOPPED with ERROR_SERVICE_NEVER_STARTED, which
  // tells it apart from one that ran and stopped.
  if (!rec) {
    StatusRecord never;
    never.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_NEVER_STARTED, 0, 0, 0};
    return never;
  }
  if (alive) return *rec;
  // A start in progress has written START_PENDING before its program runs.
  if (rec->status.dwCurrentState == SERVICE_START_PENDING && starting) return *rec;
  // Any other last state without a process means that it ended without reporting its stop. A
  // record of SERVICE_RUNNING with .lock free, for example, comes back as SERVICE_STOPPED with
  // ERROR_PROCESS_ABORTED. Only the returned copy changes; the file keeps the old report.
  if (rec->status.dwCurrentState != SERVICE_STOPPED) {
    rec->status = SERVICE_STATUS{rec->status.dwServiceType, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
  }
  // The recorded process has ended, and the system may give its number to another one.
  rec->pid = 0;
  rec->status.dwControlsAccepted = 0;
  return *rec;
}

// An exclusive lock on a file of the service, kept while the object lives.
class FileLock {
 public:
  // Waits up to timeoutMs for the lock.
  FileLock(const fs::path& file, int timeoutMs) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // When the file cannot be opened, locked() stays false, which a caller sees in the same way as
    // a timeout.
    if (!fd_) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // The zeroed start and length cover the whole file, and locks of this kind require l_pid to
      // be zero.
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      // An open file description lock belongs to this open of the file. Two threads of one process
      // therefore exclude each other too, and closing another descriptor of the same file does not
      // drop the lock, as it would with a classic POSIX lock.
      if (::fcntl(fd_.get(), F_OFD_SETLK, &fl) == 0) {
        locked_ = true;
        return;
      }
      // The deadline is checked after a failed try, so a timeout of 0 still makes one attempt.
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool locked() const { return locked_; }

 private:
  ktr::UniqueFd fd_;
  bool locked_ = false;
};

// Waits for the process of a service that reported STOPPED to end.
bool WaitForExit(const Paths& p, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The kernel drops the lock when the process ends, even by a crash, so no report is needed to
  // leave this loop. A lock that is already free gives true at once, even with a timeout of 0.
  while (LockHeld(p.File(".lock"))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Takes an absolute path as it is and leaves any other name to ProgramPath. The result may be
// empty or name no file; StartService checks for both.
fs::path ResolveProgram(const std::string& program) {
  if (!program.empty() && program[0] == '/') return program;
  return ktr::ProgramPath(program);
}

// Starts the program detached (see StartDetached) in the system root, with
// standard error appended to the service's log and the ready pipe on
// kReadyFd. Returns 0 once its dispatcher has connected, else the error.
DWORD Launch(const std::vector<std::string>& command, const std::string& serviceName, const Paths& p) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return ktr::WinErrorFromErrno(errno);
  const ktr::UniqueFd readyRead(ready[0]);
  ktr::UniqueFd readyWrite(ready[1]);
  // The program runs in another working directory, so a relative root has to be made absolute
  // before it is passed on.
  const fs::path root = fs::absolute(ktr::SystemRoot());
  ktr::DetachedStart start;
  start.argv = command;
  // RunDispatcher refuses to run without the service name, and SignalReady finds its end of the
  // pipe through the descriptor number given here.
  start.environment = {"KTR_ROOT=" + root.string(), std::string(kEnvServiceName) + "=" + serviceName,
                       std::string(kEnvReadyFd) + "=" + std::to_string(kReadyFd)};
  start.workingDir = root;
  start.log = p.File(".log");
  start.passFd = readyWrite.get();
  start.passAs = kReadyFd;
  if (!ktr::StartDetached(start).Valid()) return GetLastError();
  readyWrite.reset();  // the program holds the only writing end now

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  for (;;) {
    // Worked out anew on each round, so that interrupted polls do not stretch the total wait
    // beyond kStartTimeoutMs.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{readyRead.get(), POLLIN, 0};
    const int rc = ::poll(&pfd, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    char byte = 0;
    // poll also returns when the last writing end closes. read then gives 0, so a program that
    // dies early is noticed at once and not only at the deadline.
    const ssize_t n = ::read(readyRead.get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // Ended without connecting: the pipe closed with the program.
    return n == 1 && byte == kReadyByte ? ERROR_SUCCESS : ERROR_PROCESS_ABORTED;
  }
}

// Checks the definition, takes the start lock, makes sure that no earlier process is left, writes
// what the new process needs and launches it. The start lock is held until the return, so two
// controllers cannot start the same service at once, and the checks on .lock still hold when the
// program is launched.
DWORD StartService(SC_HANDLE__* h, const std::vector<std::string>& startArgs) {
  Definition def;
  if (DWORD rc = LoadDefinition(h->name, &def); rc != 0) {
    return (rc == ERROR_SERVICE_DOES_NOT_EXIST && h->deleted) ? ERROR_SERVICE_MARKED_FOR_DELETE : rc;
  }
  if (def.markedForDelete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (def.startType == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  const Paths p = PathsOf(def.name);
  // Waits longer than Launch may take to hear from a program, so a second controller normally
  // outlasts a start in progress and then finds the service running.
  FileLock starting(p.File(".start"), kStartTimeoutMs + 5000);
  if (!starting.locked()) return ERROR_SERVICE_REQUEST_TIMEOUT;
  if (LockHeld(p.File(".lock"))) {
    // A process that has reported its stop may still be ending.
    std::optional<StatusRecord> rec = ReadStatusFile(p.dir, p.stem);
    if (!rec || rec->status.dwCurrentState != SERVICE_STOPPED || !WaitForExit(p, kExitWaitMs))
      return ERROR_SERVICE_ALREADY_RUNNING;
  }
  // The first word of the image path is the program and the rest stays its command line. The
  // startArgs travel separately, in .args, to the service's main function.
  std::vector<std::string> command = ktr::service::SplitCommandLine(ktr::WideToUtf8(def.imagePath));
  if (command.empty()) return ERROR_FILE_NOT_FOUND;
  const fs::path program = ResolveProgram(command[0]);
  if (program.empty() || !fs::exists(program)) return ERROR_FILE_NOT_FOUND;
  command[0] = program.string();
  // Both files must be in place before the launch: the dispatcher reads .args as it connects, and
  // CurrentStatus shows a start in progress only if it finds START_PENDING while .start is held.
  if (!WriteArgsFile(p.File(".args"), startArgs)) return ktr::WinErrorFromErrno(errno);
  StatusRecord pending;
  pending.status = SERVICE_STATUS{def.type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  if (!WriteStatusFile(p.dir, p.stem, pending)) return ktr::WinErrorFromErrno(errno);

  DWORD rc = Launch(command, ktr::WideToUtf8(def.name), p);
  // While the program holds .lock it writes the reports itself, and a STOPPED written here would
  // contradict a live process. Otherwise the launch error becomes the exit code that later queries
  // show, and the arguments are removed.
  if (rc != 0 && !LockHeld(p.File(".lock"))) {
    StatusRecord stopped;
    stopped.status = SERVICE_STATUS{def.type, SERVICE_STOPPED, 0, rc, 0, 0, 0};
    WriteStatusFile(p.dir, p.stem, stopped);
    std::error_code ec;
    fs::remove(p.File(".args"), ec);
  }
  return rc;
}

// Sends one control over the service's channel; fills *status with the
// status that came back, or with the latest one when none came.
DWORD SendControl(const Paths& p, DWORD control, SERVICE_STATUS* status) {
  namespace ipc = ktr::ipc;
  // One deadline covers connecting, sending and receiving together.
  const ipc::Deadline deadline = ipc::DeadlineIn(std::chrono::milliseconds(kControlTimeoutMs));
  // Stays the answer when there is no channel or the connection breaks before the whole reply has
  // come; only a timeout while sending or receiving changes it.
  DWORD result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // A process without a channel is starting or ending.
  if (const ktr::UniqueFd s = ipc::ConnectLocal(p.dir, p.stem + ".ctl", ipc::SocketKind::Stream, deadline)) {
    const ControlRequest::Bytes request = ControlRequest{control}.Encode();
    ControlReply::Bytes reply{};
    ipc::Transfer t = ipc::SendAll(s.get(), std::as_bytes(std::span(request)), deadline);
    if (t == ipc::Transfer::Done) t = ipc::ReceiveAll(s.get(), std::as_writable_bytes(std::span(reply)), deadline);
    if (t == ipc::Transfer::Done) {
      // The result is the service's own verdict, so a refused control also arrives here, together
      // with the current status.
      const ControlReply answer = ControlReply::Decode(reply);
      *status = answer.status;
      return answer.result;
    }
    if (t == ipc::Transfer::TimedOut) result = ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  *status = CurrentStatus(p).status;
  return result;
}

bool LocalMachine(const std::u16string& machine) {
  if (machine.empty() || machine == u"." || machine == u"\\\\.") return true;
  // The zeroed buffer and the size less one keep the name terminated even when it is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::u16string_view m = machine;
  // A machine may be given with or without the two leading backslashes, so \\HOST and HOST compare
  // alike.
  if (m.rfind(u"\\\\", 0) == 0) m.remove_prefix(2);
  return SameName(m, ktr::Utf8ToWide(host));
}

// Null becomes an empty string here, so callers that must tell the two apart test the original
// pointer.
std::u16string Wide(LPCSTR text) { return text ? ktr::AnsiToWide(text) : std::u16string(); }

}  // namespace

// --- Manager --------------------------------------------------------------------

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpMachineName && !LocalMachine(lpMachineName)) {
    SetLastError(kRpcServerUnavailable);
    return nullptr;
  }
  if (lpDatabaseName && std::u16string_view(lpDatabaseName) != u"ServicesActive") {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  return NewHandle(true, MapManagerAccess(dwDesiredAccess), {});
}

SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
  std::u16string m = Wide(lpMachineName), d = Wide(lpDatabaseName);
  // Null has to stay null: a null database name selects the default one, while an empty name would
  // be refused as unknown.
  return OpenSCManagerW(lpMachineName ? m.c_str() : nullptr, lpDatabaseName ? d.c_str() : nullptr, dwDesiredAccess);
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  if (!Lookup(hSCManager, true)) return nullptr;
  if (!lpServiceName || !ValidServiceName(lpServiceName)) {
    SetLastError(lpServiceName ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A service marked for deletion whose process has ended is gone.
  FinishDeletion(lpServiceName);
  std::optional<std::u16string> canonical = CanonicalName(lpServiceName);
  if (!canonical) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  // The handle keeps the canonical spelling, not the caller's. The rights asked for are only
  // recorded here; each later call checks the one it needs.
  return NewHandle(false, MapServiceAccess(dwDesiredAccess), *canonical);
}

SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
  std::u16string n = Wide(lpServiceName);
  return OpenServiceW(hSCManager, lpServiceName ? n.c_str() : nullptr, dwDesiredAccess);
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR /*lpLoadOrderGroup*/, LPDWORD lpdwTagId, LPCWSTR /*lpDependencies*/,
                         LPCWSTR lpServiceStartName, LPCWSTR /*lpPassword: never stored*/) {
  SC_HANDLE__* m = Lookup(hSCManager, true);
  if (!m) return nullptr;
  if (!Allowed(m, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!lpServiceName || !ValidServiceName(lpServiceName)) {
    SetLastError(lpServiceName ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The interactive flag is masked off before the type is compared, so 0x110 passes as 0x10, while
  // 0x20, a shared process, is refused. Boot and system start types lie below SERVICE_AUTO_START
  // and are refused too, and so is a request for a tag.
  if ((dwServiceType & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS ||
      dwStartType < SERVICE_AUTO_START || dwStartType > SERVICE_DISABLED || dwErrorControl > 3 ||
      !lpBinaryPathName || !*lpBinaryPathName || lpdwTagId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Definition def;
  def.name = lpServiceName;
  def.displayName = (lpDisplayName && *lpDisplayName) ? lpDisplayName : lpServiceName;
  def.type = dwServiceType;
  def.startType = dwStartType;
  def.errorControl = dwErrorControl;
  def.imagePath = lpBinaryPathName;
  def.objectName = (lpServiceStartName && *lpServiceStartName) ? lpServiceStartName : u"LocalSystem";
  // Lets a name be used again once the process of its deleted predecessor has ended. If that
  // process still runs, the mark remains and the creation fails below.
  FinishDeletion(def.name);
  if (Definition old; LoadDefinition(def.name, &old) == 0 && old.markedForDelete) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return nullptr;
  }
  if (DWORD rc = StoreNewDefinition(def); rc != 0) {
    SetLastError(rc);
    return nullptr;
  }
  // A fresh definition starts with no history of an earlier one.
  const Paths p = PathsOf(def.name);
  // A process that still holds .lock owns its status file, so the file is left alone then.
  if (!LockHeld(p.File(".lock"))) {
    std::error_code ec;
    fs::remove(p.File(".status"), ec);
  }
  return NewHandle(false, MapServiceAccess(dwDesiredAccess), def.name);
}

SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                         LPCSTR lpServiceStartName, LPCSTR lpPassword) {
  std::u16string name = Wide(lpServiceName), display = Wide(lpDisplayName), path = Wide(lpBinaryPathName),
                 group = Wide(lpLoadOrderGroup), deps = Wide(lpDependencies), start = Wide(lpServiceStartName),
                 password = Wide(lpPassword);
  // Passes null on as null. The pointers lead into the strings above, which live until
  // CreateServiceW has returned.
  auto opt = [](LPCSTR a, const std::u16string& w) -> LPCWSTR { return a ? w.c_str() : nullptr; };
  return CreateServiceW(hSCManager, opt(lpServiceName, name), opt(lpDisplayName, display), dwDesiredAccess,
                        dwServiceType, dwStartType, dwErrorControl, opt(lpBinaryPathName, path),
                        opt(lpLoadOrderGroup, group), lpdwTagId, opt(lpDependencies, deps),
                        opt(lpServiceStartName, start), opt(lpPassword, password));
}

BOOL DeleteService(SC_HANDLE hService) {
  SC_HANDLE__* h = Lookup(hService, false);
  if (!h) return FALSE;
  if (!Allowed(h, SERVICE_DELETE)) return FALSE;
  if (h->deleted) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  Definition def;
  if (DWORD rc = LoadDefinition(h->name, &def); rc != 0) return Fail(rc);
  if (def.markedForDelete) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  const Paths p = PathsOf(h->name);
  // A service that runs (or is being started) is only marked: it can still
  // be stopped, and its definition goes when its process has ended, so that
  // no process is left that nothing can stop.
  if (LockHeld(p.File(".lock")) || LockHeld(p.File(".start"))) {
    if (DWORD rc = MarkForDelete(h->name); rc != 0) return Fail(rc);
    h->deleted = true;
    // It may have ended meanwhile.
    FinishDeletion(h->name);
    return TRUE;
  }
  // The definition goes first: if that fails, the status and the arguments are still there and the
  // handle is not flagged.
  if (DWORD rc = RemoveDefinition(h->name); rc != 0) return Fail(rc);
  h->deleted = true;
  std::error_code ec;
  fs::remove(p.File(".status"), ec);
  fs::remove(p.File(".args"), ec);
  return TRUE;
}

// Waits until the program's dispatcher has connected or the start has failed. TRUE therefore means
// that the process is up, not that the service is running; its state may still be START_PENDING.
BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
  SC_HANDLE__* h = Lookup(hService, false);
  if (!h) return FALSE;
  if (!Allowed(h, SERVICE_START)) return FALSE;
  if (dwNumServiceArgs && !lpServiceArgVectors) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args;
  for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
    if (!lpServiceArgVectors[i]) return Fail(ERROR_INVALID_PARAMETER);
    args.push_back(ktr::WideToUtf8(lpServiceArgVectors[i]));
  }
  DWORD rc = StartService(h, args);
  if (rc != 0) return Fail(rc);
  SetLastError(0);
  return TRUE;
}

BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors) {
  if (dwNumServiceArgs && !lpServiceArgVectors) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::u16string> wide;
  for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
    if (!lpServiceArgVectors[i]) return Fail(ERROR_INVALID_PARAMETER);
    wide.push_back(ktr::AnsiToWide(lpServiceArgVectors[i]));
  }
  std::vector<LPCWSTR> ptrs;
  // Pointers are taken only after the vector is complete, because its growth moves the strings and
  // short ones keep their text inside the object.
  for (auto& w : wide) ptrs.push_back(w.c_str());
  return StartServiceW(hService, dwNumServiceArgs, ptrs.empty() ? nullptr : ptrs.data());
}

// Picks the right that the control needs, rules out a service with no process to ask, and leaves
// the decision to the service itself through SendControl. The status is filled in for a refusal by
// the service as well.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  SC_HANDLE__* h = Lookup(hService, false);
  if (!h) return FALSE;
  if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
  DWORD right;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: right = SERVICE_STOP; break;
    case SERVICE_CONTROL_INTERROGATE: right = SERVICE_INTERROGATE; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: right = SERVICE_PAUSE_CONTINUE; break;
    default:
      // Values from 128 to 255 are the service's own controls: 200 needs
      // SERVICE_USER_DEFINED_CONTROL, while 100 is refused before any right is checked.
      if (dwControl < 128 || dwControl > 255) return Fail(ERROR_INVALID_PARAMETER);
      right = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!Allowed(h, right)) return FALSE;
  const Paths p = PathsOf(h->name);
  StatusRecord current = CurrentStatus(p);
  if (!LockHeld(p.File(".lock")) || current.status.dwCurrentState == SERVICE_STOPPED) {
    *lpServiceStatus = current.status;
    return Fail(current.status.dwCurrentState == SERVICE_START_PENDING ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL
                                                                       : ERROR_SERVICE_NOT_ACTIVE);
  }
  DWORD rc = SendControl(p, dwControl, lpServiceStatus);
  if (rc != 0) return Fail(rc);
  SetLastError(0);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  SC_HANDLE__* h = Lookup(hService, false);
  if (!h) return FALSE;
  if (!Allowed(h, SERVICE_QUERY_STATUS)) return FALSE;
  if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
  *lpServiceStatus = CurrentStatus(PathsOf(h->name)).status;
  // A controller that polls for the stop thus also completes a pending deletion. The status has
  // been copied out before that.
  if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED) FinishDeletion(h->name);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, DWORD InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
  SC_HANDLE__* h = Lookup(hService, false);
  if (!h) return FALSE;
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if (!pcbBytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (!Allowed(h, SERVICE_QUERY_STATUS)) return FALSE;
  if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  StatusRecord rec = CurrentStatus(PathsOf(h->name));
  if (rec.status.dwCurrentState == SERVICE_STOPPED) FinishDeletion(h->name);
  SERVICE_STATUS_PROCESS sp{rec.status.dwServiceType,
                            rec.status.dwCurrentState,
                            rec.status.dwControlsAccepted,
                            rec.status.dwWin32ExitCode,
                            rec.status.dwServiceSpecificExitCode,
                            rec.status.dwCheckPoint,
                            rec.status.dwWaitHint,
                            // A service that has reported STOPPED has no process
                            // any more, even while its program is still exiting.
                            rec.status.dwCurrentState == SERVICE_STOPPED ? 0u : rec.pid,
                            0};
  // Copied as bytes because the caller's buffer need not be aligned for the structure.
  std::memcpy(lpBuffer, &sp, sizeof sp);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  {
    std::lock_guard<std::mutex> lock(g_handlesMu);
    // Erasing decides who owns the object: of two threads closing the same handle, one succeeds
    // and the other gets the error, so it is deleted once.
    if (!hSCObject || g_handles.erase(hSCObject) == 0) return Fail(ERROR_INVALID_HANDLE);
  }
  delete hSCObject;
  return TRUE;
}
