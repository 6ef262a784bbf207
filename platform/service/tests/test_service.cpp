// A small service program for the tests. It writes what happens to it to
// <root>/<service name>.events, one line each.
//
//   test_service [program args...] [--fail-start <code>] [--gate] [--no-dispatcher]
//                [--register-as <name>]
//
// --fail-start: reports STOPPED with that Win32 exit code right after its
//               first START_PENDING report.
// --gate:       stays START_PENDING until <root>/<service name>.go exists.
// --no-dispatcher: ends at once without connecting.
// --register-as: registers its control handler under that service name.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/service/service.h"

namespace {

// Plays a scripted service whose behaviour the command line chooses. main stores the options in
// globals before the dispatcher starts, then ServiceMain registers Handler, reports its way to
// RUNNING and sleeps on g_cv. A stop or shutdown makes Handler set g_stop under g_mu and wake
// ServiceMain, which reports STOPPED. g_name has to be set before the first Log, as it names the
// event file.
std::vector<std::string> g_programArgs;
// 0 means not asked for, so "--fail-start 0" starts normally.
DWORD g_failStart = 0;
bool g_gate = false;
std::string g_registerAs;

std::string g_name;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

// Opens and closes the file for each line, so the line can be read by other processes once the
// call returns.
void Log(const std::string& line) {
  std::ofstream out(ktr::SystemRoot() / (g_name + ".events"), std::ios::app);
  out << line << "\n";
}

void Report(DWORD state, DWORD exitCode, DWORD checkPoint, DWORD waitHint) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // While starting, nothing is accepted, which is why a stop sent at the gate is refused.
  s.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  s.dwWin32ExitCode = exitCode;
  s.dwCheckPoint = checkPoint;
  s.dwWaitHint = waitHint;
  if (!SetServiceStatus(g_status, &s)) Log("SetServiceStatus failed " + std::to_string(GetLastError()));
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  Log("control " + std::to_string(control));
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Reported before g_stop is set; the other way round, ServiceMain could report STOPPED first
      // and this late report would overwrite it.
      Report(SERVICE_STOP_PENDING, 0, 1, 20000);
      {
        // Changing the flag under the lock keeps the wake-up from being lost between ServiceMain's
        // check and its sleep.
        std::lock_guard<std::mutex> lock(g_mu);
        g_stop = true;
      }
      g_cv.notify_all();
      return 0;
    case SERVICE_CONTROL_INTERROGATE:
      Report(SERVICE_RUNNING, 0, 0, 0);
      return 0;
    default:
      return 120;  // ERROR_CALL_NOT_IMPLEMENTED
  }
}

void ServiceMain(DWORD argc, LPSTR* argv) {
  g_name = argc > 0 ? argv[0] : "";
  Log("pid " + std::to_string(::getpid()));
  g_status = RegisterServiceCtrlHandlerExA(g_registerAs.empty() ? g_name.c_str() : g_registerAs.c_str(), Handler,
                                           nullptr);
  std::string line = "main";
  // Gives "main TestSvc|a|b c" for the arguments TestSvc, a and "b c".
  for (DWORD i = 0; i < argc; ++i) line += (i ? "|" : " ") + std::string(argv[i]);
  Log(line);
  std::string prog = "argv";
  for (size_t i = 0; i < g_programArgs.size(); ++i) prog += (i ? "|" : " ") + g_programArgs[i];
  Log(prog);
  if (!g_status) {
    Log("register failed " + std::to_string(GetLastError()));
    return;
  }
  Report(SERVICE_START_PENDING, 0, 1, 5000);
  if (g_failStart) {
    Report(SERVICE_STOPPED, g_failStart, 0, 0);
    return;
  }
  if (g_gate) {
    const auto gate = ktr::SystemRoot() / (g_name + ".go");
    // Gives up after 6000 rounds of 10 ms, about a minute, and then goes on as if the gate were
    // open.
    for (int i = 0; i < 6000 && !std::filesystem::exists(gate); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Report(SERVICE_START_PENDING, 0, 2, 5000);
  Report(SERVICE_RUNNING, 0, 0, 0);
  {
    std::unique_lock<std::mutex> lock(g_mu);
    // Returns at once if the stop came before the wait.
    g_cv.wait(lock, [] { return g_stop; });
  }
  // Logged before the report, because tests look for this line once they see STOPPED.
  Log("stopped");
  Report(SERVICE_STOPPED, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  bool noDispatcher = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Records options and their values too; a value is visited again on the next round, where it
    // is recorded.
    g_programArgs.push_back(a);
    if (a == "--fail-start" && i + 1 < argc) {
      g_failStart = static_cast<DWORD>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (a == "--gate") {
      g_gate = true;
    } else if (a == "--register-as" && i + 1 < argc) {
      g_registerAs = argv[i + 1];
    } else if (a == "--no-dispatcher") {
      noDispatcher = true;
    }
  }
  if (noDispatcher) return 3;
  // An exit status holds 8 bits, so error 1063 comes out as 39.
  if (!ktr::service::Run("TestService", ServiceMain)) return static_cast<int>(GetLastError() & 0xFF);
  return 0;
}
