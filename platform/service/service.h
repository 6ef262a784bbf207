// Service control: service programs run as daemons under the layer's control
// manager, with the Win32 service API on both sides.
//
// Definitions live in the registry under
// HKLM "SYSTEM\CurrentControlSet\Services\<name>" (Type, Start, ErrorControl,
// ImagePath as a command line, DisplayName). A running service keeps, in
// <root>/run/services/:
//   <name>.lock    held by the service process for its whole life; a lock
//                  that nobody holds means the process is gone;
//   <name>.status  its last reported status (SetServiceStatus), replaced
//                  atomically on every report;
//   <name>.ctl     the control channel (a local stream socket, owner only) on
//                  which its dispatcher receives controls and calls the
//                  control handler.
// StartService starts the program detached (a new session, double fork, no
// inherited descriptors, standard input and output on /dev/null, standard
// error appended to <name>.log) with KTR_SERVICE_NAME in its environment: that
// is "service mode", in which StartServiceCtrlDispatcher connects it. It
// returns once the program's dispatcher has reported START_PENDING.
// SIGTERM to a service process takes the stop path (the handler gets
// SERVICE_CONTROL_STOP as soon as the service accepts it).
//
// Results are the Win32 ones: ERROR_SERVICE_ALREADY_RUNNING (1056),
// ERROR_SERVICE_DOES_NOT_EXIST (1060), ERROR_SERVICE_NOT_ACTIVE (1062),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (1061) while the service is starting or
// stopping, ERROR_INVALID_SERVICE_CONTROL (1052) for a control it does not
// accept, ERROR_SERVICE_REQUEST_TIMEOUT (1053) when a program does not answer
// in 30 seconds, ERROR_SERVICE_EXISTS (1073), ERROR_ACCESS_DENIED (5) for a
// handle opened without the right.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/types.h"


// Service types, start types, error control.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Accepted controls and controls.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Access rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_DELETE = 0x10000;  // DELETE
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr DWORD SERVICE_GENERIC_READ = 0x80000000;
inline constexpr DWORD SERVICE_GENERIC_WRITE = 0x40000000;
inline constexpr DWORD SERVICE_GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD SERVICE_GENERIC_ALL = 0x10000000;
inline constexpr DWORD SERVICE_MAXIMUM_ALLOWED = 0x02000000;

inline constexpr DWORD SC_STATUS_PROCESS_INFO = 0;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;
static_assert(sizeof(SERVICE_STATUS) == 28);

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;  // 0 when not running
  DWORD dwServiceFlags;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// --- The service program's side -----------------------------------------------
// Connects the process to the control manager, runs the service's main
// function on a thread of its own with (name, start arguments...) and calls
// the control handler on this thread; returns TRUE once the service has
// reported SERVICE_STOPPED. Outside service mode: FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063). Own-process services: the
// table's first entry is the service, whatever its name. A service whose
// main function never registers its control handler (it names another
// service: ERROR_SERVICE_NOT_IN_EXE 1083; it returned: ERROR_PROCESS_ABORTED;
// 30 seconds passed: ERROR_SERVICE_REQUEST_TIMEOUT) is reported STOPPED with
// that exit code, and the dispatcher returns FALSE with it, so that the
// process ends.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable);
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

// --- The controllers' side -----------------------------------------------------
// Names compare without regard to case. The ANSI forms take code page 932.
SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
// lpBinaryPathName is a command line: the program (a POSIX path, or a Windows
// path or program name mapped into the install folder) and its arguments,
// quoted as on Windows. Only SERVICE_WIN32_OWN_PROCESS services are kept.
SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                         LPCSTR lpServiceStartName, LPCSTR lpPassword);
SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR lpPassword);
// Removes the definition of a service that does not run. A running one (or
// one being started) is marked for deletion ("DeleteFlag" in its key): it can
// still be stopped and queried, cannot be started or created again
// (ERROR_SERVICE_MARKED_FOR_DELETE), and its definition goes when its process
// has ended (its dispatcher removes it, or the next controller that finds
// the process gone).
BOOL DeleteService(SC_HANDLE hService);
BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);
BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
// STOP, INTERROGATE, SHUTDOWN (a layer extension: the machine's shut-down
// path) and user controls 128-255. lpServiceStatus gets the latest status
// also when the control is refused.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
BOOL QueryServiceStatusEx(SC_HANDLE hService, DWORD InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);

namespace ktr::service {

// StartServiceCtrlDispatcher for the one service of the process.
BOOL Run(std::string_view name, LPSERVICE_MAIN_FUNCTIONA serviceMain);

// Windows command lines: quoting that CommandLineToArgvW undoes, and the split.
std::string QuoteArgument(std::string_view arg);
std::string BuildCommandLine(const std::vector<std::string>& args);
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace ktr::service
