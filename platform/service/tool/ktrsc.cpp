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
// they stand (a program argument that reads "--display"). On failure the
// Win32 error is printed ("[SC] <function> FAILED <number>") and the exit
// status is 1; a wrong command line gives 2.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/service/service.h"

namespace {

int Usage() {
  std::cerr << "usage: ktrsc create <name> <program> [args...] [--display <text>] [--start auto|demand|disabled]\n"
               "       ktrsc delete|start|stop|query|interrogate <name> [args...]\n"
               "       ktrsc control <name> <code>\n";
  return 2;
}

int Failed(const char* function) {
  DWORD e = GetLastError();
  std::cout << "[SC] " << function << " FAILED " << e << "\n";
  std::cerr << "[SC] " << function << " FAILED " << e << "\n";
  return 1;
}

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
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const std::string name = argv[2];
  const std::u16string wname = ktr::Utf8ToWide(name);
  std::vector<std::string> rest(argv + 3, argv + argc);

  Handle scm;
  scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm.h) return Failed("OpenSCManager");

  if (command == "create") {
    if (rest.empty()) return Usage();
    std::vector<std::string> line{std::filesystem::absolute(rest[0]).lexically_normal().string()};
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
        else return Usage();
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
    return 0;
  }

  Handle svc;
  svc.h = OpenServiceW(scm.h, wname.c_str(), SERVICE_ALL_ACCESS);
  if (!svc.h) return Failed("OpenService");

  if (command == "delete") {
    if (!DeleteService(svc.h)) return Failed("DeleteService");
    std::cout << "[SC] DeleteService SUCCESS\n";
    return 0;
  }
  if (command == "start") {
    std::vector<std::u16string> wide;
    for (const auto& a : rest) wide.push_back(ktr::Utf8ToWide(a));
    std::vector<LPCWSTR> ptrs;
    for (const auto& w : wide) ptrs.push_back(w.c_str());
    if (!StartServiceW(svc.h, static_cast<DWORD>(ptrs.size()), ptrs.empty() ? nullptr : ptrs.data()))
      return Failed("StartService");
  } else if (command == "query") {
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed))
      return Failed("QueryServiceStatus");
    SERVICE_STATUS s{sp.dwServiceType, sp.dwCurrentState, sp.dwControlsAccepted, sp.dwWin32ExitCode,
                     sp.dwServiceSpecificExitCode, sp.dwCheckPoint, sp.dwWaitHint};
    Print(name, s, sp.dwProcessId, true);
    return 0;
  } else {
    DWORD control;
    if (command == "stop") control = SERVICE_CONTROL_STOP;
    else if (command == "interrogate") control = SERVICE_CONTROL_INTERROGATE;
    else if (command == "control" && rest.size() == 1) control = static_cast<DWORD>(std::strtoul(rest[0].c_str(), nullptr, 0));
    else return Usage();
    SERVICE_STATUS s{};
    if (!ControlService(svc.h, control, &s)) return Failed("ControlService");
    Print(name, s, 0, false);
    return 0;
  }
  // After a start: the status as it is now.
  SERVICE_STATUS_PROCESS sp{};
  DWORD needed = 0;
  QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed);
  SERVICE_STATUS s{sp.dwServiceType, sp.dwCurrentState, sp.dwControlsAccepted, sp.dwWin32ExitCode,
                   sp.dwServiceSpecificExitCode, sp.dwCheckPoint, sp.dwWaitHint};
  Print(name, s, sp.dwProcessId, true);
  return 0;
}
