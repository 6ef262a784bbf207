// The monitor's entry: InitializePrintMonitor2, the MONITOR2 table and the
// two members that work on the whole monitor, and the port entry points.
#pragma once
#include "mon-lib/monitor.h"

namespace ktr::mon {

// The kind engine of this monitor (set once by the deliverable).
void SetKindEngine(const KindEngine& engine);
const KindEngine& Engine();

// The body of the deliverable's InitializePrintMonitor2.
MONITOR2* InitializePrintMonitor2(MONITORINIT* init, HANDLE* phMonitor);
const MONITOR2& MonitorTable();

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
BOOL CheckPortReady(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD* error);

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
  PortInfo* Entry;     // the template in, the new entry out
  PortInfo* ListHead;  // the first entry of the port list
  ktr::CriticalSection* Lock;
  void* OwnerWindow;
};

inline constexpr DWORD kSetupFromStart = 0;
inline constexpr DWORD kSetupFromXcv = 1;

PortInfo* SetupPort(const char16_t* name, PortSetupRecord* record, DWORD mode, DWORD* error);
DWORD DeletPortEntry(const char16_t* name, PortInfo** head);
BOOL RemovePort(const char16_t* name, PortInfo** head);
void FreePortEntry(PortInfo* port);

// A zero-filled template entry as the monitor start and the configuration
// handlers use it for registry operations.
struct PortTemplate {
  PortTemplate();
  ~PortTemplate();
  PortTemplate(const PortTemplate&) = delete;
  PortTemplate& operator=(const PortTemplate&) = delete;
  PortInfo* get() { return port; }
  PortInfo* port;
};

// Job control (the port's ThreadControl and JobContBase).
int ThreadControlOpen(PortInfo* port);
void ThreadControlClose(PortInfo* port);

}  // namespace ktr::mon
