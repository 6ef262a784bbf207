// The service program's side: the dispatcher, the control handler and the
// status reports.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/unique_fd.h"
#include "platform/ipc/local_socket.h"
#include "platform/service/service_internal.h"

namespace fs = std::filesystem;
using namespace ktr::service::detail;

namespace {

// The one dispatcher of the process. It is never freed: a thread of the
// service may still report after the dispatcher returned, and then gets
// ERROR_INVALID_HANDLE.
struct Dispatcher {
  // Guards the other members. It is not recursive, and SetServiceStatus takes it, so it must not
  // be held while a handler or the service's main function runs.
  std::mutex mu;
  bool active = false;
  std::u16string name;
  std::string stem;
  fs::path dir;
  // The eventfd of the running loop, borrowed from RunDispatcher, or -1 while there is no loop to
  // wake.
  int wakeFd = -1;

  bool registered = false;
  bool registrationRefused = false;  // the service named another service
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  void* context = nullptr;

  // The last report that reached the status file. Both the loop and Dispatch decide by it.
  SERVICE_STATUS status{};
  bool mainReturned = false;
  std::condition_variable mainDone;

  // Makes the loop's poll return so that it looks at the state again. Call it with mu held, so
  // that wakeFd cannot be withdrawn in between. A failed write needs no handling: the counter is
  // then already above zero and wakes the loop.
  void Wake() {
    if (wakeFd >= 0) {
      std::uint64_t one = 1;
      ssize_t n = ::write(wakeFd, &one, sizeof one);
      (void)n;
    }
  }
};

Dispatcher& TheDispatcher() {
  static Dispatcher* d = new Dispatcher;  // lives as long as the process
  return *d;
}

// The dispatcher's address serves as the handle, so it is never null and stays the same for each
// registration.
SERVICE_STATUS_HANDLE StatusHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&TheDispatcher()); }

// Decides on a control and calls the handler; the result goes back to the
// controller.
DWORD Dispatch(Dispatcher& d, DWORD control) {
  if (control == 0 || control > 255) return ERROR_INVALID_PARAMETER;
  LPHANDLER_FUNCTION handler;
  LPHANDLER_FUNCTION_EX handlerEx;
  void* context;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.registered) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    const DWORD state = d.status.dwCurrentState;
    // In these states the service is not ready for a control or is already on its way out, so even
    // an interrogate is refused.
    if (state == SERVICE_STOPPED || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    const DWORD accepted = d.status.dwControlsAccepted;
    switch (control) {
      case SERVICE_CONTROL_STOP:
        if (!(accepted & SERVICE_ACCEPT_STOP)) return ERROR_INVALID_SERVICE_CONTROL;
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        if (!(accepted & SERVICE_ACCEPT_SHUTDOWN)) return ERROR_INVALID_SERVICE_CONTROL;
        break;
      case SERVICE_CONTROL_PAUSE:
      case SERVICE_CONTROL_CONTINUE:
        if (!(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) return ERROR_INVALID_SERVICE_CONTROL;
        break;
      case SERVICE_CONTROL_INTERROGATE:
        break;
      default:
        // Controls from 128 up go to the handler without an accept bit: 200 is delivered, while
        // 100 is refused.
        if (control < 128) return ERROR_INVALID_SERVICE_CONTROL;
        break;
    }
    // The handler is copied under the lock and called after its release, because it will usually
    // report through SetServiceStatus, which takes the same mutex and would otherwise deadlock.
    handler = d.handler;
    handlerEx = d.handlerEx;
    context = d.context;
  }
  DWORD rc = 0;
  if (handlerEx) rc = handlerEx(control, 0, nullptr, context);
  else if (handler) handler(control);
  // An interrogate succeeds whatever the handler returns. A plain handler returns nothing, so its
  // controls give 0 as well.
  return control == SERVICE_CONTROL_INTERROGATE ? 0 : rc;
}

// A controller that has connected gets this long to send its request and
// take the reply.
constexpr std::chrono::seconds kControllerWait{5};

// Serves one connection on the loop's thread, so controls reach the handler one at a time. A
// controller that sends no complete, valid request gets no reply; the connection just closes.
void ServeControl(Dispatcher& d, const ktr::ipc::BoundSocket& channel) {
  namespace ipc = ktr::ipc;
  const ktr::UniqueFd conn = channel.Accept();
  if (!conn) return;
  const ipc::Deadline deadline = ipc::DeadlineIn(kControllerWait);
  ControlRequest::Bytes bytes{};
  if (ipc::ReceiveAll(conn.get(), std::as_writable_bytes(std::span(bytes)), deadline) != ipc::Transfer::Done) return;
  const std::optional<ControlRequest> request = ControlRequest::Decode(bytes);
  if (!request) return;
  ControlReply reply;
  const std::optional<ipc::PeerCredentials> peer = ipc::PeerOf(conn.get());
  // Only the account that the service runs under and root may send controls. Others get
  // ERROR_ACCESS_DENIED along with the current status.
  if (!peer || (peer->userId != ::geteuid() && peer->userId != 0)) {
    reply.result = ERROR_ACCESS_DENIED;
  } else {
    reply.result = Dispatch(d, request->control);
  }
  {
    // Read after the handler has run, so the reply shows what the handler has just reported, such
    // as STOP_PENDING after a stop.
    std::lock_guard<std::mutex> lock(d.mu);
    reply.status = d.status;
  }
  const ControlReply::Bytes answer = reply.Encode();
  ipc::SendAll(conn.get(), std::as_bytes(std::span(answer)), deadline);
}

// Tells the starter that the service is connected (or leaves it waiting when
// the variable does not name our pipe).
void SignalReady() {
  const char* v = std::getenv(kEnvReadyFd);
  if (!v) return;
  const int number = std::atoi(v);
  ::unsetenv(kEnvReadyFd);
  struct stat st {};
  // The number comes from the environment, so it is taken over, and later closed, only if it names
  // an open pipe.
  if (number < 0 || ::fstat(number, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const ktr::UniqueFd fd(number);  // ours from here: it was handed over at the start
  char r = kReadyByte;
  ssize_t n;
  do {
    n = ::write(fd.get(), &r, 1);
  } while (n < 0 && errno == EINTR);
}

// The writing end of the loop's pipe, or -1 outside a run. It is atomic because the signal handler
// may run on any thread and cannot take a lock.
std::atomic<int> g_termWriteFd{-1};

extern "C" void OnTerm(int) {
  // The write may change errno under the code that the signal interrupted, so the old value is put
  // back.
  const int saved = errno;
  const int fd = g_termWriteFd.load();
  if (fd >= 0) {
    ssize_t n = ::write(fd, "T", 1);
    (void)n;
  }
  errno = saved;
}

using MainCall = std::function<void(const std::vector<std::string>& args)>;

// Runs the service from connection to stop on the calling thread. It takes the .lock file, opens
// the control channel, publishes START_PENDING, signals the starter and runs the service's main
// function on a second thread. The loop then serves controls and SIGTERM until the status is
// STOPPED. Cleanup goes in the reverse direction, and the lock is let go last, so that controllers
// see the process as alive until it has finished with the service's files.
BOOL RunDispatcher(const MainCall& serviceMain) {
  const char* envName = std::getenv(kEnvServiceName);
  // Launch sets this variable. Without it the program was not started as a service, and the error
  // lets it carry on as an ordinary program.
  if (!envName || !*envName) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.active) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    d.active = true;
  }
  // Clears active so that a later call can try again. The error code is worked out before the
  // call, so nothing done in here can disturb the errno it came from.
  auto fail = [&](DWORD e) {
    std::lock_guard<std::mutex> lock(d.mu);
    d.active = false;
    SetLastError(e);
    return FALSE;
  };

  const std::u16string name = ktr::Utf8ToWide(envName);
  const std::string stem = FileStem(name);
  const fs::path dir = ServicesDir();

  // The lock shows every controller that this process lives.
  ktr::UniqueFd lockFd(::open((dir / (stem + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lockFd) return fail(ktr::WinErrorFromErrno(errno));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // Does not wait: a lock held elsewhere means that another process already runs this service. The
  // lock lasts until lockFd is closed or the process ends.
  if (::fcntl(lockFd.get(), F_OFD_SETLK, &fl) != 0) return fail(ERROR_SERVICE_ALREADY_RUNNING);

  // The control channel, for this account only (the lock makes the name ours).
  ktr::ipc::BoundSocket channel =
      ktr::ipc::BoundSocket::Bind(dir, stem + ".ctl", ktr::ipc::SocketKind::Stream, 0600);
  if (!channel.valid()) return fail(errno == ENAMETOOLONG ? ERROR_INVALID_NAME : ktr::WinErrorFromErrno(errno));

  // SIGTERM becomes a stop control. Whichever thread the signal reaches, the
  // handler only writes a byte to a pipe that the loop below watches.
  int termPipe[2];
  // Non-blocking at both ends: the signal handler must never hang on a full pipe, and the loop
  // reads until the pipe is empty.
  if (::pipe2(termPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(ktr::WinErrorFromErrno(errno));
  ktr::UniqueFd termRead(termPipe[0]);
  ktr::UniqueFd termWrite(termPipe[1]);
  ktr::UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd) return fail(ktr::WinErrorFromErrno(errno));
  // Stored before the handler is installed, so the first signal already finds the pipe.
  g_termWriteFd.store(termWrite.get());
  struct sigaction onTerm {};
  onTerm.sa_handler = OnTerm;
  onTerm.sa_flags = SA_RESTART;
  sigemptyset(&onTerm.sa_mask);
  struct sigaction previousTerm {};
  ::sigaction(SIGTERM, &onTerm, &previousTerm);

  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.name = name;
    d.stem = stem;
    d.dir = dir;
    d.wakeFd = wakeFd.get();
    d.registered = false;
    d.registrationRefused = false;
    d.handler = nullptr;
    d.handlerEx = nullptr;
    d.context = nullptr;
    d.mainReturned = false;
    // Replaces the starter's record by one with this process's id. Until the service reports for
    // itself, this is what controllers see.
    d.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
    StatusRecord rec{static_cast<DWORD>(::getpid()), d.status};
    WriteStatusFile(dir, stem, rec);
  }

  std::vector<std::string> args = ReadArgsFile(dir / (stem + ".args"));
  ::unlink((dir / (stem + ".args")).c_str());
  // The service's name comes first, as Windows passes it, so a start with one argument gives the
  // main function a count of 2.
  args.insert(args.begin(), ktr::WideToUtf8(name));
  // Comes after the lock, the channel and the first report, because the starter returns to its
  // caller on this byte and a control may follow at once.
  SignalReady();

  // The function and the arguments are captured by value, since the thread may be detached and
  // outlive this call. Only the dispatcher, which is never freed, is captured by reference.
  std::thread mainThread([&d, serviceMain, args] {
    serviceMain(args);
    std::lock_guard<std::mutex> lock(d.mu);
    d.mainReturned = true;
    d.mainDone.notify_all();
    d.Wake();
  });

  // A service that never takes its controls (its main function named another
  // service, or returned, or hangs before it registers) fails its start
  // within the start's bound, and the process ends.
  const auto registerBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  DWORD failure = 0;
  bool stopRequested = false;
  for (;;) {
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    void* context = nullptr;
    bool deliverStop = false;
    // Waits without limit once a handler is registered; before that, up to the time left for
    // registering.
    int waitMs = -1;
    {
      std::lock_guard<std::mutex> lock(d.mu);
      // The normal way out: SetServiceStatus has stored STOPPED and woken the loop.
      if (d.status.dwCurrentState == SERVICE_STOPPED) break;
      if (!d.registered) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(registerBy -
                                                                                std::chrono::steady_clock::now());
        if (d.mainReturned || d.registrationRefused || left.count() <= 0) {
          // A refused name takes precedence, because it explains the other two: a main function
          // that registers under a wrong name and then returns gives ERROR_SERVICE_NOT_IN_EXE, not
          // ERROR_PROCESS_ABORTED.
          failure = d.registrationRefused ? ERROR_SERVICE_NOT_IN_EXE
                    : d.mainReturned      ? ERROR_PROCESS_ABORTED
                                          : ERROR_SERVICE_REQUEST_TIMEOUT;
          d.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, failure, 0, 0, 0};
          WriteStatusFile(dir, stem, StatusRecord{static_cast<DWORD>(::getpid()), d.status});
          break;
        }
        waitMs = static_cast<int>(std::min<long long>(left.count(), 0x7FFFFFFF));
      }
      if (stopRequested) {
        const bool running = d.status.dwCurrentState == SERVICE_RUNNING || d.status.dwCurrentState == SERVICE_PAUSED;
        // A stop that comes too early, say during START_PENDING, stays requested. Each report
        // wakes the loop, so it is delivered once the service runs and accepts it.
        if (d.registered && running && (d.status.dwControlsAccepted & SERVICE_ACCEPT_STOP)) {
          deliverStop = true;
          handler = d.handler;
          handlerEx = d.handlerEx;
          context = d.context;
          stopRequested = false;
        } else if (d.mainReturned && !d.registered) {
          // Nobody will ever take the stop: end here.
          d.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
          WriteStatusFile(dir, stem, StatusRecord{static_cast<DWORD>(::getpid()), d.status});
          break;
        }
      }
    }
    if (deliverStop) {
      if (handlerEx) handlerEx(SERVICE_CONTROL_STOP, 0, nullptr, context);
      else if (handler) handler(SERVICE_CONTROL_STOP);
      // Goes back to the top before polling, since the handler may already have reported STOPPED.
      continue;
    }
    pollfd fds[3] = {{channel.fd(), POLLIN, 0}, {termRead.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
    int rc = ::poll(fds, 3, waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Reading resets the counter; left above zero, it would make each later poll return at once.
    if (fds[2].revents & POLLIN) {
      std::uint64_t v;
      ssize_t n = ::read(wakeFd.get(), &v, sizeof v);
      (void)n;
    }
    if (fds[1].revents & POLLIN) {
      // Empties the pipe, so several signals that arrive together become one stop request.
      char bytes[16];
      while (::read(termRead.get(), bytes, sizeof bytes) > 0) stopRequested = true;
    }
    if (fds[0].revents & POLLIN) ServeControl(d, channel);
  }

  // No more controls: a controller that connects now is refused at once.
  channel.Close();

  // The service has stopped: give its main function a moment to return, as
  // the process would end soon after on Windows too.
  {
    std::unique_lock<std::mutex> lock(d.mu);
    // The wait ends early when the main function returns. If it does not return in time, its
    // thread is detached, because joining could block for ever.
    d.mainDone.wait_for(lock, std::chrono::milliseconds(kExitWaitMs), [&] { return d.mainReturned; });
    if (d.mainReturned) {
      lock.unlock();
      mainThread.join();
    } else {
      mainThread.detach();
    }
  }
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  g_termWriteFd.store(-1);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.active = false;
    d.registered = false;
    // The eventfd closes when this function returns. A detached main function that ends later
    // still calls Wake, which must not write to a closed or reused descriptor.
    d.wakeFd = -1;
  }
  // The process no longer lives for the controllers; a service deleted while
  // it ran goes with it.
  lockFd.reset();
  FinishDeletion(name);
  if (failure != 0) {
    SetLastError(failure);
    return FALSE;
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE Register(std::u16string_view name, LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handlerEx,
                               void* context) {
  if (!handler && !handlerEx) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  // The name must match the one the process was started under. A mismatch is recorded so that the
  // loop can end the start with its own error instead of waiting for a registration.
  if (!d.active || !SameName(name, d.name)) {
    if (d.active) d.registrationRefused = true;
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  d.handler = handler;
  d.handlerEx = handlerEx;
  d.context = context;
  d.registered = true;
  return StatusHandle();
}

// Builds an argv with a null at its end, which the callers leave out of the count. The pointers
// lead into strings, so that vector must outlive them and stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (!table || !table->lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the first entry of the table is used, and its name is not consulted: the service's name
  // comes from the environment.
  LPSERVICE_MAIN_FUNCTIONA proc = table->lpServiceProc;
  return RunDispatcher([proc](const std::vector<std::string>& args) {
    std::vector<std::string> ansi;
    for (const auto& a : args) ansi.push_back(ktr::Utf8ToAnsi(a));
    std::vector<char*> argv = Pointers(ansi);
    proc(static_cast<DWORD>(ansi.size()), argv.data());
  });
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (!table || !table->lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LPSERVICE_MAIN_FUNCTIONW proc = table->lpServiceProc;
  return RunDispatcher([proc](const std::vector<std::string>& args) {
    std::vector<std::u16string> wide;
    for (const auto& a : args) wide.push_back(ktr::Utf8ToWide(a));
    std::vector<WCHAR*> argv;
    for (auto& w : wide) argv.push_back(w.data());
    // Windows programs may rely on a null after the last argument; wide.size() below does not
    // count it.
    argv.push_back(nullptr);
    proc(static_cast<DWORD>(wide.size()), argv.data());
  });
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION proc) {
  return Register(ktr::AnsiToWide(name ? name : ""), proc, nullptr, nullptr);
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION proc) {
  return Register(name ? std::u16string_view(name) : std::u16string_view(), proc, nullptr, nullptr);
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR name, LPHANDLER_FUNCTION_EX proc, LPVOID context) {
  return Register(ktr::AnsiToWide(name ? name : ""), nullptr, proc, context);
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX proc, LPVOID context) {
  return Register(name ? std::u16string_view(name) : std::u16string_view(), nullptr, proc, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  // Reports are taken only between a successful registration and the end of the dispatcher, so a
  // late one from a detached thread changes nothing.
  if (h != StatusHandle() || !d.active || !d.registered) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // The file comes first: if it cannot be written, the status in memory stays as it was and the
  // loop does not act on a stop that controllers cannot see. The mutex keeps reports from several
  // threads in one order in both places.
  if (!WriteStatusFile(d.dir, d.stem, StatusRecord{static_cast<DWORD>(::getpid()), *status})) {
    SetLastError(ktr::WinErrorFromErrno(errno));
    return FALSE;
  }
  d.status = *status;
  d.Wake();
  return TRUE;
}

namespace ktr::service {

// Runs a program with a single service and returns when that service has stopped. The name is
// copied because the table wants a writable, terminated string, which a string_view does not
// promise.
BOOL Run(std::string_view name, LPSERVICE_MAIN_FUNCTIONA serviceMain) {
  std::string n(name);
  SERVICE_TABLE_ENTRYA table[] = {{n.data(), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table);
}

}  // namespace ktr::service
