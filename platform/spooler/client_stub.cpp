// Placeholder client side until the daemon connection is in place: every call
// answers as when no spooler runs on the machine.
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace {
constexpr DWORD kServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE
// Sets the thread's last error and yields FALSE in one expression, so a BOOL stub can simply
// return it.
BOOL Fail() {
  SetLastError(kServerUnavailable);
  return FALSE;
}
}  // namespace

BOOL OpenPrinterW(LPWSTR, LPHANDLE phPrinter, LPPRINTER_DEFAULTSW) {
  // Cleared so that a caller ignoring the result holds no stale handle; a null phPrinter is
  // tolerated.
  if (phPrinter) *phPrinter = nullptr;
  return Fail();
}
BOOL ClosePrinter(HANDLE) { return Fail(); }
// Neither output DWORD is written, so callers must check the result before reading them.
BOOL XcvDataW(HANDLE, PCWSTR, PBYTE, DWORD, PBYTE, DWORD, PDWORD, PDWORD) { return Fail(); }
BOOL GetPrinterW(HANDLE, DWORD, LPBYTE, DWORD, LPDWORD) { return Fail(); }
BOOL EnumPrintersW(DWORD, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD) { return Fail(); }
BOOL EnumPortsW(LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD) { return Fail(); }
BOOL GetJobW(HANDLE, DWORD, DWORD, LPBYTE, DWORD, LPDWORD) { return Fail(); }
BOOL SetJobW(HANDLE, DWORD, DWORD, LPBYTE, DWORD) { return Fail(); }
HANDLE AddPrinterW(LPWSTR, DWORD, LPBYTE) {
  Fail();
  return nullptr;
}
BOOL DeletePrinter(HANDLE) { return Fail(); }
DWORD StartDocPrinterW(HANDLE, DWORD, LPBYTE) {
  // Called only for the error code; job ids start at 1, so 0 means failure.
  Fail();
  return 0;
}
// The written count stays untouched.
BOOL WritePrinter(HANDLE, LPVOID, DWORD, LPDWORD) { return Fail(); }
BOOL EndDocPrinter(HANDLE) { return Fail(); }
