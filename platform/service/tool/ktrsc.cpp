// ktrsc: creates, deletes, starts, stops and queries services.
//
//   ktrsc create <name> <program> [args...] [--display <text>] [--start auto|demand|disabled]
//   ktrsc delete <name>
//   ktrsc start <name> [args...]
//   ktrsc stop <name>
//   ktrsc query <name>
//   ktrsc interrogate <name>
//   ktrsc control <name> <code>
//
// Text arguments and output are UTF-8. Arguments after "--" are taken as
// they stand (a program argument that reads "--display"). A program named
// without a folder ("Zt4kmmng") is looked up in the install folder when the
// service starts; a program with a folder is taken from the current folder.
// `start` and `stop` wait (at most a minute) until the service has left its
// pending state, telling its progress. On failure the Win32 error and its
// text are printed once, on standard error ("[SC] <function> FAILED
// <number> (<text>)"), and the exit status is 1; a wrong command line gives 2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/error_text.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/usage.h"
#include "platform/service/service.h"

namespace {

constexpr ktr::Usage kUsage(
    "ktrsc",
    "usage: ktrsc create <name> <program> [args...] [--display <text>] [--start auto|demand|disabled]\n"
    "       ktrsc delete|start|stop|query|interrogate <name> [args...]\n"
    "       ktrsc control <name> <code>\n"
    "The service control of the system root ($KTR_ROOT). A program named without a folder\n"
    "(\"Zt4kmmng\") is looked up in the install folder (made by ktrsetup) when the service starts;\n"
    "a program with a folder is taken as given, relative to the current folder. `start` and `stop`\n"
    "wait until the service has started or stopped (at most a minute).\n");

bool KnownCommand(const std::string& c) {
  for (const char* known : {"create", "delete", "start", "stop", "query", "interrogate", "control"})
    if (c == known) return true;
  return false;
}

// What a person can do about an error of the service control.
const char* Hint(const std::string& function, DWORD error) {
  if (function == "StartService" && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
    return "the service's program was not found: a program named without a folder is looked up in the install "
           "folder (run ktrsetup to make it), other names are taken as given at `ktrsc create`";
  if (function == "OpenService" && error == ERROR_SERVICE_DOES_NOT_EXIST)
    return "`ktrsc create <name> <program>` makes it";
  if (error == ERROR_ACCESS_DENIED) return "this needs the rights of the service's owner";
  return nullptr;
}

int FailedWith(const std::string& function, DWORD error) {
  std::cerr << "[SC] " << function << " FAILED " << ktr::DescribeError(error) << "\n";
  if (const char* hint = Hint(function, error)) std::cerr << "[SC] " << hint << "\n";
  return 1;
}

int Failed(const std::string& function) { return FailedWith(function, GetLastError()); }

const char* StateName(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

std::string Hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

void Print(const std::string& name, const SERVICE_STATUS& s, DWORD pid, bool withPid) {
  std::string controls;
  if (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) controls += "STOPPABLE";
  if (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) controls += controls.empty() ? "PAUSABLE" : ", PAUSABLE";
  if (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN)
    controls += controls.empty() ? "ACCEPTS_SHUTDOWN" : ", ACCEPTS_SHUTDOWN";
  std::cout << "SERVICE_NAME: " << name << "\n"
            << "        TYPE               : " << Hex(s.dwServiceType) << "\n"
            << "        STATE              : " << s.dwCurrentState << "  " << StateName(s.dwCurrentState) << "\n"
            << "        CONTROLS_ACCEPTED  : " << Hex(s.dwControlsAccepted)
            << (controls.empty() ? "" : "  (" + controls + ")") << "\n"
            << "        WIN32_EXIT_CODE    : " << s.dwWin32ExitCode << "  (" << Hex(s.dwWin32ExitCode) << ")\n"
            << "        SERVICE_EXIT_CODE  : " << s.dwServiceSpecificExitCode << "  ("
            << Hex(s.dwServiceSpecificExitCode) << ")\n"
            << "        CHECKPOINT         : " << s.dwCheckPoint << "\n"
            << "        WAIT_HINT          : " << s.dwWaitHint << "\n";
  if (withPid) std::cout << "        PID                : " << pid << "\n";
}

struct Handle {
  SC_HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
};

bool Query(SC_HANDLE svc, SERVICE_STATUS_PROCESS& sp) {
  DWORD needed = 0;
  return QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed);
}

SERVICE_STATUS Plain(const SERVICE_STATUS_PROCESS& sp) {
  return SERVICE_STATUS{sp.dwServiceType, sp.dwCurrentState, sp.dwControlsAccepted, sp.dwWin32ExitCode,
                        sp.dwServiceSpecificExitCode, sp.dwCheckPoint, sp.dwWaitHint};
}

// Waits while the service is in `pending`, telling each new check point on
// standard error; at most a minute. False when the status cannot be read.
bool WaitWhilePending(const std::string& name, SC_HANDLE svc, DWORD pending, SERVICE_STATUS_PROCESS& sp) {
  constexpr auto kBound = std::chrono::seconds(60);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  DWORD lastCheckPoint = 0xFFFFFFFF;
  for (;;) {
    if (!Query(svc, sp)) return false;
    if (sp.dwCurrentState != pending) return true;
    if (sp.dwCheckPoint != lastCheckPoint) {
      std::cerr << "[SC] " << name << ": " << StateName(pending) << ", check point " << sp.dwCheckPoint
                << ", wait hint " << sp.dwWaitHint << " ms\n";
      lastCheckPoint = sp.dwCheckPoint;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "[SC] " << name << " is still " << StateName(pending) << " after "
                << std::chrono::duration_cast<std::chrono::seconds>(kBound).count() << " s\n";
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The exit codes of a service that has stopped, with their text.
void TellExit(const std::string& name, const SERVICE_STATUS_PROCESS& sp, const char* how) {
  std::cerr << "[SC] " << name << " " << how << " with WIN32_EXIT_CODE " << ktr::DescribeError(sp.dwWin32ExitCode);
  if (sp.dwServiceSpecificExitCode) std::cerr << " and SERVICE_EXIT_CODE " << sp.dwServiceSpecificExitCode;
  std::cerr << "; `ktrevlog` shows the service's events\n";
}

// The program as the service definition keeps it: a bare name stays bare
// (the service control finds it in the install folder), a Windows path stays
// as it is, a POSIX path becomes absolute.
std::string ProgramOf(const std::string& given) {
  if (given.find_first_of("/\\:") == std::string::npos) return given;
  if (given.find('/') == std::string::npos) return given;  // "C:\KTR\x.exe" or "\\server\share\x"
  return std::filesystem::absolute(given).lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  if (argc < 2) return kUsage.Bad("a command is missing");
  if (!KnownCommand(argv[1])) return kUsage.Bad("unknown command", argv[1]);
  if (argc < 3) return kUsage.Bad("a service name is missing after", argv[1]);
  const std::string command = argv[1];
  const std::string name = argv[2];
  const std::u16string wname = ktr::Utf8ToWide(name);
  std::vector<std::string> rest(argv + 3, argv + argc);

  Handle scm;
  scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm.h) return Failed("OpenSCManager");

  if (command == "create") {
    if (rest.empty()) return kUsage.Bad("the service's program is missing after", name);
    const std::string program = ProgramOf(rest[0]);
    std::vector<std::string> line{program};
    std::string display = name;
    DWORD startType = SERVICE_DEMAND_START;
    bool literal = false;
    for (size_t i = 1; i < rest.size(); ++i) {
      if (!literal && rest[i] == "--") {
        literal = true;
      } else if (!literal && rest[i] == "--display" && i + 1 < rest.size()) {
        display = rest[++i];
      } else if (!literal && rest[i] == "--start" && i + 1 < rest.size()) {
        const std::string t = rest[++i];
        if (t == "auto") startType = SERVICE_AUTO_START;
        else if (t == "demand") startType = SERVICE_DEMAND_START;
        else if (t == "disabled") startType = SERVICE_DISABLED;
        else return kUsage.Bad("unknown start type (auto, demand or disabled)", t);
      } else {
        line.push_back(rest[i]);
      }
    }
    std::u16string path = ktr::Utf8ToWide(ktr::service::BuildCommandLine(line));
    std::u16string wdisplay = ktr::Utf8ToWide(display);
    Handle svc;
    svc.h = CreateServiceW(scm.h, wname.c_str(), wdisplay.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           startType, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!svc.h) return Failed("CreateService");
    std::cout << "[SC] CreateService SUCCESS\n";
    if (program == rest[0] && program.find_first_of("/\\:") == std::string::npos) {
      const std::filesystem::path found = ktr::ProgramPath(program);
      std::error_code ec;
      if (found.empty() || !std::filesystem::exists(found, ec))
        std::cerr << "[SC] note: \"" << program << "\" is looked up in the install folder when the service starts"
                  << (found.empty() ? " (there is none yet: run ktrsetup)" : " (" + found.parent_path().string() + ")")
                  << ", and is not there now\n";
    }
    return 0;
  }

  Handle svc;
  svc.h = OpenServiceW(scm.h, wname.c_str(), SERVICE_ALL_ACCESS);
  if (!svc.h) return Failed("OpenService");

  if (command == "delete") {
    if (!DeleteService(svc.h)) return Failed("DeleteService");
    std::cout << "[SC] DeleteService SUCCESS\n";
    // A running service stays until it stops, so that it can be stopped.
    SERVICE_STATUS s{};
    if (QueryServiceStatus(svc.h, &s) && s.dwCurrentState != SERVICE_STOPPED)
      std::cerr << "[SC] " << name << " runs: it is marked for deletion and is deleted when it stops\n";
    return 0;
  }
  if (command == "start") {
    std::vector<std::u16string> wide;
    for (const auto& a : rest) wide.push_back(ktr::Utf8ToWide(a));
    std::vector<LPCWSTR> ptrs;
    for (const auto& w : wide) ptrs.push_back(w.c_str());
    if (!StartServiceW(svc.h, static_cast<DWORD>(ptrs.size()), ptrs.empty() ? nullptr : ptrs.data()))
      return Failed("StartService");
    SERVICE_STATUS_PROCESS sp{};
    if (!WaitWhilePending(name, svc.h, SERVICE_START_PENDING, sp)) return Failed("QueryServiceStatus");
    Print(name, Plain(sp), sp.dwProcessId, true);
    if (sp.dwCurrentState == SERVICE_STOPPED) {
      TellExit(name, sp, "stopped during its start");
      return 1;
    }
    return sp.dwCurrentState == SERVICE_START_PENDING ? 1 : 0;
  }
  if (command == "query") {
    SERVICE_STATUS_PROCESS sp{};
    if (!Query(svc.h, sp)) return Failed("QueryServiceStatus");
    Print(name, Plain(sp), sp.dwProcessId, true);
    return 0;
  }
  DWORD control;
  if (command == "stop") control = SERVICE_CONTROL_STOP;
  else if (command == "interrogate") control = SERVICE_CONTROL_INTERROGATE;
  else if (command == "control" && rest.size() == 1) control = static_cast<DWORD>(std::strtoul(rest[0].c_str(), nullptr, 0));
  else return kUsage.Bad("control takes one control code after", name);
  SERVICE_STATUS s{};
  if (!ControlService(svc.h, control, &s)) return Failed("ControlService");
  Print(name, s, 0, false);
  if (control != SERVICE_CONTROL_STOP) return 0;
  // The answer to a stop is usually STOP_PENDING: wait for the end.
  SERVICE_STATUS_PROCESS sp{};
  if (!WaitWhilePending(name, svc.h, SERVICE_STOP_PENDING, sp)) return Failed("QueryServiceStatus");
  if (sp.dwCurrentState != SERVICE_STOPPED) return 1;
  if (sp.dwWin32ExitCode != 0 || sp.dwServiceSpecificExitCode != 0) {
    TellExit(name, sp, "stopped");
    return 0;
  }
  std::cerr << "[SC] " << name << " has stopped\n";
  return 0;
}
