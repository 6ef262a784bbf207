// The monitor's entry: InitializePrintMonitor2, the MONITOR2 table and the
// two members that work on the whole monitor, and the port entry points.
#pragma once
#include "mon-lib/kind.h"
#include "mon-lib/monitor.h"

namespace ktr::mon {

// The body of the deliverable's InitializePrintMonitor2.
MONITOR2* InitializePrintMonitor2(MONITORINIT* init, HANDLE* phMonitor);

BOOL EnumPorts(HANDLE hMonitor, LPWSTR pName, DWORD level, LPBYTE pPorts, DWORD cbBuf, LPDWORD pcbNeeded,
               LPDWORD pcReturned);
void Shutdown(HANDLE hMonitor);

// Port entry points.
BOOL OpenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle);
BOOL StartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD jobId, DWORD level, LPBYTE pDocInfo);
BOOL WritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten);
BOOL ReadPort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbRead);
BOOL EndDocPort(HANDLE hPort);
BOOL ClosePort(HANDLE hPort);
// Whether the port can take the job: 0 when it has its job resources, else
// the Windows error the start of the document fails with (after the job was
// restarted at the spooler and the events were written).
DWORD CheckPortReady(PortInfo* port, const char16_t* printerName, DWORD jobId);

// The port set-up record's working fields (behind the configuration record,
// which the configuration commands fill).
struct PortSetupRecord {
  // configuration values used at set-up (the configuration record's fields)
  PortSetting Port;
  CommonSetting Common;
  char16_t FormChk[kFormChkChars];
  DWORD PortKeyOverrides;
  char16_t ResultText[512];
  // working fields
  void* Instance;
  PortInfo* Entry;  // the template in, the new entry out
  PortList* List;   // the monitor's port list, which takes the new entry
  ktr::CriticalSection* Lock;
  void* OwnerWindow;
};

inline constexpr DWORD kSetupFromStart = 0;
inline constexpr DWORD kSetupFromXcv = 1;

// Sets up a port entry from the record and appends it to the record's list;
// the list owns it. Null with *error 170 (mode 1: the monitor lock was
// taken), 183 (a port of that name exists) or 123 (not a folder name).
PortInfo* SetupPort(const char16_t* name, PortSetupRecord* record, DWORD mode, DWORD* error);
// Takes the entry out of the list and frees it; false when none has the
// name. The last port's removal releases the shared message texts.
bool DeletPortEntry(const char16_t* name, PortList& list);
// Removes a port: its folders, its entry and its registry key. True also
// when there is no such port; false with the last error when the key could
// not be deleted.
bool RemovePort(const char16_t* name, PortList& list);
// The port works in its new job block's own areas (sender record, load
// parameters, job-information area, page group, page and count areas) and
// its event strings are "unknown".
void BindJobBlock(PortInfo* port);
// Frees the port's job block (after the kind's close, request 4) and clears
// the port's current-job areas and OpenFlags.
void FreeJobBlock(PortInfo* port);

// A template entry of the monitor's kind as the monitor start and the
// configuration handlers use it for registry operations: request 0 has run
// on it, with the context and its bLocal.
struct PortTemplate {
  explicit PortTemplate(LocalMonInfo* mon);
  PortInfo* get() { return &port; }
  PortInfo port;
  bool Installed = false;  // the kind callback's request 0 succeeded
};

}  // namespace ktr::mon
