/*
 * Wraps the platform's mailslot calls, which report failure through GetLastError, as functions
 * that return 0 or the error code and hand their results back through pointers.
 */
#include "Mon-srv/ZT4KSLOT/slot_os.h"

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/ipc/mailslot.h"

namespace zt4kslot {
namespace {

// The platform call runs as this function's argument, so its last error is read before another
// call can replace it.
DWORD Result(BOOL ok) { return ok ? 0 : GetLastError(); }

}  // namespace

DWORD OsCreate(LPCSTR name, DWORD readTimeout, bool anyAccess, HANDLE* handle) {
  HANDLE h = CreateMailslot(name, 0, readTimeout, anyAccess);
  // On failure *handle keeps what it held, so presetting it is up to the caller.
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return GetLastError();
  *handle = h;
  return 0;
}

DWORD OsOpen(LPCSTR name, HANDLE* handle) {
  HANDLE h = OpenMailslotForWrite(name);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return GetLastError();
  *handle = h;
  return 0;
}

DWORD OsClose(HANDLE handle) { return Result(CloseMailslot(handle)); }

DWORD OsRead(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD bytesRead, KLOR_SENDER* sender) {
  ktr::MailslotSender who;
  DWORD got = 0;
  // The size goes through a local so that a failed read reports 0 bytes; sender may be null and is
  // filled only on success.
  const DWORD rc = Result(ReadMailslot(handle, buffer, size, &got, &who));
  *bytesRead = rc == 0 ? got : 0;
  if (rc == 0 && sender) *sender = KLOR_SENDER{who.processId, who.userId};
  return rc;
}

DWORD OsWrite(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written) {
  return Result(WriteMailslot(handle, data, size, written));
}

DWORD OsReaderPresent(HANDLE handle) { return Result(MailslotReaderPresent(handle)); }

DWORD OsGetInfo(HANDLE handle, LPDWORD maxMessageSize, LPDWORD nextSize, LPDWORD count, LPDWORD readTimeout) {
  return Result(GetMailslotInfo(handle, maxMessageSize, nextSize, count, readTimeout));
}

DWORD OsSetInfo(HANDLE handle, DWORD readTimeout) { return Result(SetMailslotInfo(handle, readTimeout)); }

}  // namespace zt4kslot
