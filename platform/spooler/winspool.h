// The print spooler's types at the boundary with port monitors and with its
// clients: the monitor tables, the information records of ports, printers and
// jobs, and the numbers (job status, job commands, attributes, access rights)
// that travel with them.
//
// These structures live inside one process (the spooler daemon and the
// monitors it loads, or a client and its own buffers), so their pointers and
// handles have the natural size of the build. Records that a variable-size
// call returns keep their strings in the same caller buffer, after the records.
#pragma once
#include <cstddef>

#include "platform/base/time.h"
#include "platform/base/types.h"

// ---------------------------------------------------------------------------
// Handles and small types of the spooler world.
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using PBYTE = BYTE*;
using PDWORD = DWORD*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPTSTR = WCHAR*;
using LPCTSTR = const WCHAR*;
using ACCESS_MASK = DWORD;
using REGSAM = ACCESS_MASK;
using PSECURITY_DESCRIPTOR = void*;
using VOID = void;

// Window handles only pass through the monitor tables here (the spooler never
// shows a window); the desktop layer may give them a richer type.
#ifndef KTR_HWND_DEFINED
#define KTR_HWND_DEFINED
struct HWND__;
using HWND = HWND__*;
#endif

// The spooler's handle of a monitor's registry key (MONITORINIT.hckRegistryRoot
// and the keys the MONITORREG functions give back).
using HKEYMONITOR = HANDLE;

// Passed through only; the spooler and its monitors never look inside.
struct FILETIME;
using PFILETIME = FILETIME*;
struct SECURITY_ATTRIBUTES;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct DEVMODEW;
using LPDEVMODEW = DEVMODEW*;
struct COMMTIMEOUTS;
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;
struct BIDI_REQUEST_CONTAINER;
using PBIDI_REQUEST_CONTAINER = BIDI_REQUEST_CONTAINER*;
struct BIDI_RESPONSE_CONTAINER;
using PBIDI_RESPONSE_CONTAINER = BIDI_RESPONSE_CONTAINER*;


// ---------------------------------------------------------------------------
// Access rights.
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_EXECUTE = READ_CONTROL;

inline constexpr ACCESS_MASK SERVER_ACCESS_ADMINISTER = 0x00000001;
inline constexpr ACCESS_MASK SERVER_ACCESS_ENUMERATE = 0x00000002;
inline constexpr ACCESS_MASK PRINTER_ACCESS_ADMINISTER = 0x00000004;
inline constexpr ACCESS_MASK PRINTER_ACCESS_USE = 0x00000008;
inline constexpr ACCESS_MASK JOB_ACCESS_ADMINISTER = 0x00000010;
inline constexpr ACCESS_MASK JOB_ACCESS_READ = 0x00000020;

inline constexpr ACCESS_MASK SERVER_ALL_ACCESS =
    STANDARD_RIGHTS_REQUIRED | SERVER_ACCESS_ADMINISTER | SERVER_ACCESS_ENUMERATE;
inline constexpr ACCESS_MASK SERVER_READ = STANDARD_RIGHTS_READ | SERVER_ACCESS_ENUMERATE;
inline constexpr ACCESS_MASK SERVER_WRITE =
    STANDARD_RIGHTS_WRITE | SERVER_ACCESS_ADMINISTER | SERVER_ACCESS_ENUMERATE;
inline constexpr ACCESS_MASK SERVER_EXECUTE = STANDARD_RIGHTS_EXECUTE | SERVER_ACCESS_ENUMERATE;
inline constexpr ACCESS_MASK PRINTER_ALL_ACCESS =
    STANDARD_RIGHTS_REQUIRED | PRINTER_ACCESS_ADMINISTER | PRINTER_ACCESS_USE;
inline constexpr ACCESS_MASK PRINTER_READ = STANDARD_RIGHTS_READ | PRINTER_ACCESS_USE;
inline constexpr ACCESS_MASK PRINTER_WRITE = STANDARD_RIGHTS_WRITE | PRINTER_ACCESS_USE;
inline constexpr ACCESS_MASK PRINTER_EXECUTE = STANDARD_RIGHTS_EXECUTE | PRINTER_ACCESS_USE;
inline constexpr ACCESS_MASK JOB_ALL_ACCESS =
    STANDARD_RIGHTS_REQUIRED | JOB_ACCESS_ADMINISTER | JOB_ACCESS_READ;

// Registry access asked of the MONITORREG functions.
inline constexpr REGSAM MONITOR_KEY_READ = 0x00020019;        // KEY_READ
inline constexpr REGSAM MONITOR_KEY_ALL_ACCESS = 0x000F003F;  // KEY_ALL_ACCESS

// ---------------------------------------------------------------------------
// Job status bits (JOB_INFO_1W/2W Status).
inline constexpr DWORD JOB_STATUS_PAUSED = 0x00000001;
inline constexpr DWORD JOB_STATUS_ERROR = 0x00000002;
inline constexpr DWORD JOB_STATUS_DELETING = 0x00000004;
inline constexpr DWORD JOB_STATUS_SPOOLING = 0x00000008;
inline constexpr DWORD JOB_STATUS_PRINTING = 0x00000010;
inline constexpr DWORD JOB_STATUS_OFFLINE = 0x00000020;
inline constexpr DWORD JOB_STATUS_PAPEROUT = 0x00000040;
inline constexpr DWORD JOB_STATUS_PRINTED = 0x00000080;
inline constexpr DWORD JOB_STATUS_DELETED = 0x00000100;
inline constexpr DWORD JOB_STATUS_BLOCKED_DEVQ = 0x00000200;
inline constexpr DWORD JOB_STATUS_USER_INTERVENTION = 0x00000400;
inline constexpr DWORD JOB_STATUS_RESTART = 0x00000800;
inline constexpr DWORD JOB_STATUS_COMPLETE = 0x00001000;

// SetJob commands.
inline constexpr DWORD JOB_CONTROL_PAUSE = 1;
inline constexpr DWORD JOB_CONTROL_RESUME = 2;
inline constexpr DWORD JOB_CONTROL_CANCEL = 3;
inline constexpr DWORD JOB_CONTROL_RESTART = 4;
inline constexpr DWORD JOB_CONTROL_DELETE = 5;
inline constexpr DWORD JOB_CONTROL_SENT_TO_PRINTER = 6;
inline constexpr DWORD JOB_CONTROL_LAST_PAGE_EJECTED = 7;

inline constexpr DWORD JOB_POSITION_UNSPECIFIED = 0;
inline constexpr DWORD NO_PRIORITY = 0;
inline constexpr DWORD MIN_PRIORITY = 1;
inline constexpr DWORD MAX_PRIORITY = 99;
inline constexpr DWORD DEF_PRIORITY = 1;

// Printer attributes (PRINTER_INFO_2W Attributes).
inline constexpr DWORD PRINTER_ATTRIBUTE_QUEUED = 0x00000001;
inline constexpr DWORD PRINTER_ATTRIBUTE_DIRECT = 0x00000002;
inline constexpr DWORD PRINTER_ATTRIBUTE_DEFAULT = 0x00000004;
inline constexpr DWORD PRINTER_ATTRIBUTE_SHARED = 0x00000008;
inline constexpr DWORD PRINTER_ATTRIBUTE_NETWORK = 0x00000010;
inline constexpr DWORD PRINTER_ATTRIBUTE_HIDDEN = 0x00000020;
inline constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x00000040;
inline constexpr DWORD PRINTER_ATTRIBUTE_ENABLE_DEVQ = 0x00000080;
inline constexpr DWORD PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS = 0x00000100;
inline constexpr DWORD PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST = 0x00000200;
inline constexpr DWORD PRINTER_ATTRIBUTE_WORK_OFFLINE = 0x00000400;
inline constexpr DWORD PRINTER_ATTRIBUTE_ENABLE_BIDI = 0x00000800;

// Printer status bits (PRINTER_INFO_2W Status).
inline constexpr DWORD PRINTER_STATUS_PAUSED = 0x00000001;
inline constexpr DWORD PRINTER_STATUS_ERROR = 0x00000002;
inline constexpr DWORD PRINTER_STATUS_PENDING_DELETION = 0x00000004;

// EnumPrinters flags.
inline constexpr DWORD PRINTER_ENUM_DEFAULT = 0x00000001;
inline constexpr DWORD PRINTER_ENUM_LOCAL = 0x00000002;
inline constexpr DWORD PRINTER_ENUM_CONNECTIONS = 0x00000004;
inline constexpr DWORD PRINTER_ENUM_FAVORITE = 0x00000004;
inline constexpr DWORD PRINTER_ENUM_NAME = 0x00000008;
inline constexpr DWORD PRINTER_ENUM_REMOTE = 0x00000010;
inline constexpr DWORD PRINTER_ENUM_SHARED = 0x00000020;
inline constexpr DWORD PRINTER_ENUM_NETWORK = 0x00000040;

// PRINTER_INFO_1W Flags.
inline constexpr DWORD PRINTER_ENUM_EXPAND = 0x00004000;
inline constexpr DWORD PRINTER_ENUM_CONTAINER = 0x00008000;
inline constexpr DWORD PRINTER_ENUM_ICON8 = 0x00800000;

// Port types (PORT_INFO_2W fPortType).
inline constexpr DWORD PORT_TYPE_WRITE = 0x0001;
inline constexpr DWORD PORT_TYPE_READ = 0x0002;
inline constexpr DWORD PORT_TYPE_REDIRECTED = 0x0004;
inline constexpr DWORD PORT_TYPE_NET_ATTACHED = 0x0008;

// ---------------------------------------------------------------------------
// Information records.
struct PORT_INFO_1W {
  LPWSTR pName;
};
using PPORT_INFO_1W = PORT_INFO_1W*;
using LPPORT_INFO_1W = PORT_INFO_1W*;

struct PORT_INFO_2W {
  LPWSTR pPortName;
  LPWSTR pMonitorName;
  LPWSTR pDescription;
  DWORD fPortType;
  DWORD Reserved;
};
using PPORT_INFO_2W = PORT_INFO_2W*;
using LPPORT_INFO_2W = PORT_INFO_2W*;

struct JOB_INFO_1W {
  DWORD JobId;
  LPWSTR pPrinterName;
  LPWSTR pMachineName;
  LPWSTR pUserName;
  LPWSTR pDocument;
  LPWSTR pDatatype;
  LPWSTR pStatus;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD TotalPages;
  DWORD PagesPrinted;
  SYSTEMTIME Submitted;
};
using PJOB_INFO_1W = JOB_INFO_1W*;
using LPJOB_INFO_1W = JOB_INFO_1W*;

struct JOB_INFO_2W {
  DWORD JobId;
  LPWSTR pPrinterName;
  LPWSTR pMachineName;
  LPWSTR pUserName;
  LPWSTR pDocument;
  LPWSTR pNotifyName;
  LPWSTR pDatatype;
  LPWSTR pPrintProcessor;
  LPWSTR pParameters;
  LPWSTR pDriverName;
  LPDEVMODEW pDevMode;
  LPWSTR pStatus;
  PSECURITY_DESCRIPTOR pSecurityDescriptor;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD TotalPages;
  DWORD Size;
  SYSTEMTIME Submitted;
  DWORD Time;
  DWORD PagesPrinted;
};
using PJOB_INFO_2W = JOB_INFO_2W*;
using LPJOB_INFO_2W = JOB_INFO_2W*;

struct PRINTER_INFO_1W {
  DWORD Flags;
  LPWSTR pDescription;
  LPWSTR pName;
  LPWSTR pComment;
};
using PPRINTER_INFO_1W = PRINTER_INFO_1W*;
using LPPRINTER_INFO_1W = PRINTER_INFO_1W*;

struct PRINTER_INFO_2W {
  LPWSTR pServerName;
  LPWSTR pPrinterName;
  LPWSTR pShareName;
  LPWSTR pPortName;  // one port, or several separated by ","
  LPWSTR pDriverName;
  LPWSTR pComment;
  LPWSTR pLocation;
  LPDEVMODEW pDevMode;
  LPWSTR pSepFile;
  LPWSTR pPrintProcessor;
  LPWSTR pDatatype;
  LPWSTR pParameters;
  PSECURITY_DESCRIPTOR pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
};
using PPRINTER_INFO_2W = PRINTER_INFO_2W*;
using LPPRINTER_INFO_2W = PRINTER_INFO_2W*;

// The ANSI (code page 932) forms that programs of the system read printers with.
struct PRINTER_INFO_1A {
  DWORD Flags;
  LPSTR pDescription;
  LPSTR pName;
  LPSTR pComment;
};
struct PRINTER_INFO_2A {
  LPSTR pServerName;
  LPSTR pPrinterName;
  LPSTR pShareName;
  LPSTR pPortName;
  LPSTR pDriverName;
  LPSTR pComment;
  LPSTR pLocation;
  void* pDevMode;
  LPSTR pSepFile;
  LPSTR pPrintProcessor;
  LPSTR pDatatype;
  LPSTR pParameters;
  PSECURITY_DESCRIPTOR pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
};
using PPRINTER_INFO_2A = PRINTER_INFO_2A*;
using LPPRINTER_INFO_2A = PRINTER_INFO_2A*;
struct PRINTER_DEFAULTSA {
  LPSTR pDatatype;
  void* pDevMode;
  ACCESS_MASK DesiredAccess;
};
using LPPRINTER_DEFAULTSA = PRINTER_DEFAULTSA*;

struct DOC_INFO_1W {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
};
using PDOC_INFO_1W = DOC_INFO_1W*;
using LPDOC_INFO_1W = DOC_INFO_1W*;

struct PRINTER_DEFAULTSW {
  LPWSTR pDatatype;
  LPDEVMODEW pDevMode;
  ACCESS_MASK DesiredAccess;
};
using PPRINTER_DEFAULTSW = PRINTER_DEFAULTSW*;
using LPPRINTER_DEFAULTSW = PRINTER_DEFAULTSW*;

struct MONITOR_INFO_1W {
  LPWSTR pName;
};
struct MONITOR_INFO_2W {
  LPWSTR pName;
  LPWSTR pEnvironment;
  LPWSTR pDLLName;  // the monitor's library ("ktrgrmon.dll"), found in the install folder
};
using PMONITOR_INFO_2W = MONITOR_INFO_2W*;
using LPMONITOR_INFO_2W = MONITOR_INFO_2W*;

// ---------------------------------------------------------------------------
// The monitor boundary.

// The registry functions that the spooler hands to a monitor. Each works on
// keys below the monitor's own key (MONITORINIT.hckRegistryRoot) and takes the
// spooler handle of MONITORINIT last. Results are Win32 registry results.
struct MONITORREG {
  DWORD cbSize;
  LONG (*fpCreateKey)(HANDLE hcKey, LPCWSTR pszSubKey, DWORD dwOptions, REGSAM samDesired,
                      PSECURITY_ATTRIBUTES pSecurityAttributes, PHANDLE phckResult,
                      PDWORD pdwDisposition, HANDLE hSpooler);
  LONG (*fpOpenKey)(HANDLE hcKey, LPCWSTR pszSubKey, REGSAM samDesired, PHANDLE phkResult,
                    HANDLE hSpooler);
  LONG (*fpCloseKey)(HANDLE hcKey, HANDLE hSpooler);
  LONG (*fpDeleteKey)(HANDLE hcKey, LPCWSTR pszSubKey, HANDLE hSpooler);
  LONG (*fpEnumKey)(HANDLE hcKey, DWORD dwIndex, LPWSTR pszName, PDWORD pcchName,
                    PFILETIME pftLastWriteTime, HANDLE hSpooler);
  LONG (*fpQueryInfoKey)(HANDLE hcKey, PDWORD pcSubKeys, PDWORD pcbKey, PDWORD pcValues,
                         PDWORD pcbValue, PDWORD pcbData, PDWORD pcbSecurityDescriptor,
                         PFILETIME pftLastWriteTime, HANDLE hSpooler);
  LONG (*fpSetValue)(HANDLE hcKey, LPCWSTR pszValue, DWORD dwType, const BYTE* pData,
                     DWORD cbData, HANDLE hSpooler);
  LONG (*fpDeleteValue)(HANDLE hcKey, LPCWSTR pszValue, HANDLE hSpooler);
  LONG (*fpEnumValue)(HANDLE hcKey, DWORD dwIndex, LPWSTR pszValue, PDWORD pcchValue,
                      PDWORD pType, PBYTE pData, PDWORD pcbData, HANDLE hSpooler);
  LONG (*fpQueryValue)(HANDLE hcKey, LPCWSTR pszValue, PDWORD pType, PBYTE pData,
                       PDWORD pcbData, HANDLE hSpooler);
};
using PMONITORREG = MONITORREG*;

struct MONITORINIT {
  DWORD cbSize;
  HANDLE hSpooler;
  HKEYMONITOR hckRegistryRoot;
  PMONITORREG pMonitorReg;
  BOOL bLocal;  // FALSE on a clustered spooler
  LPCWSTR pszServerName;
};
using PMONITORINIT = MONITORINIT*;

// The monitor's entry points, in the order the spooler expects them. A member
// a monitor does not offer is null.
struct MONITOR2 {
  DWORD cbSize;
  BOOL (*pfnEnumPorts)(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf,
                       LPDWORD pcbNeeded, LPDWORD pcReturned);
  BOOL (*pfnOpenPort)(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle);
  BOOL (*pfnOpenPortEx)(HANDLE hMonitor, HANDLE hMonitorPort, LPWSTR pPortName,
                        LPWSTR pPrinterName, PHANDLE pHandle, MONITOR2* pMonitor2);
  BOOL (*pfnStartDocPort)(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level,
                          LPBYTE pDocInfo);
  BOOL (*pfnWritePort)(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten);
  BOOL (*pfnReadPort)(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuffer, LPDWORD pcbRead);
  BOOL (*pfnEndDocPort)(HANDLE hPort);
  BOOL (*pfnClosePort)(HANDLE hPort);
  BOOL (*pfnAddPort)(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pMonitorName);
  BOOL (*pfnAddPortEx)(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE lpBuffer,
                       LPWSTR lpMonitorName);
  BOOL (*pfnConfigurePort)(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName);
  BOOL (*pfnDeletePort)(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName);
  BOOL (*pfnGetPrinterDataFromPort)(HANDLE hPort, DWORD ControlID, LPWSTR pValueName,
                                    LPWSTR lpInBuffer, DWORD cbInBuffer, LPWSTR lpOutBuffer,
                                    DWORD cbOutBuffer, LPDWORD lpcbReturned);
  BOOL (*pfnSetPortTimeOuts)(HANDLE hPort, LPCOMMTIMEOUTS lpCTO, DWORD reserved);
  BOOL (*pfnXcvOpenPort)(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess,
                         PHANDLE phXcv);
  DWORD (*pfnXcvDataPort)(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData,
                          PBYTE pOutputData, DWORD cbOutputData, PDWORD pcbOutputNeeded);
  BOOL (*pfnXcvClosePort)(HANDLE hXcv);
  VOID (*pfnShutdown)(HANDLE hMonitor);
  DWORD (*pfnSendRecvBidiDataFromPort)(HANDLE hPort, DWORD dwAccessBit, LPCWSTR pAction,
                                       PBIDI_REQUEST_CONTAINER pReqData,
                                       PBIDI_RESPONSE_CONTAINER* ppResData);
  DWORD (*pfnNotifyUsedPorts)(HANDLE hMonitor, DWORD cPorts, PCWSTR* ppszPorts);
  DWORD (*pfnNotifyUnusedPorts)(HANDLE hMonitor, DWORD cPorts, PCWSTR* ppszPorts);
};
using PMONITOR2 = MONITOR2*;
using LPMONITOR2 = MONITOR2*;

// The table a monitor's user-interface library returns from
// InitializePrintMonitorUI.
struct MONITORUI {
  DWORD dwMonitorUISize;
  BOOL (*pfnAddPortUI)(PCWSTR pszServer, HWND hWnd, PCWSTR pszPortNameIn,
                       PWSTR* ppszPortNameOut);
  BOOL (*pfnConfigurePortUI)(PCWSTR pszServer, HWND hWnd, PCWSTR pszPortName);
  BOOL (*pfnDeletePortUI)(PCWSTR pszServer, HWND hWnd, PCWSTR pszPortName);
};
using PMONITORUI = MONITORUI*;

// The entry points that the spooler and its user interface look up by name.
extern "C" {
using PFN_InitializePrintMonitor2 = LPMONITOR2 (*)(PMONITORINIT pMonitorInit, PHANDLE phMonitor);
using PFN_InitializePrintMonitorUI = PMONITORUI (*)();
}
inline constexpr const char* kInitializePrintMonitor2Name = "InitializePrintMonitor2";
inline constexpr const char* kInitializePrintMonitorUIName = "InitializePrintMonitorUI";

// The member order above is the one monitors are built against.
static_assert(offsetof(MONITOR2, pfnEnumPorts) == sizeof(void*));
static_assert(offsetof(MONITOR2, pfnXcvOpenPort) == 15 * sizeof(void*));
static_assert(offsetof(MONITOR2, pfnShutdown) == 18 * sizeof(void*));
static_assert(sizeof(MONITOR2) == 22 * sizeof(void*));
static_assert(offsetof(MONITORINIT, pMonitorReg) == 3 * sizeof(void*));
static_assert(sizeof(MONITORREG) == 11 * sizeof(void*));
static_assert(sizeof(MONITORUI) == 4 * sizeof(void*));
