#include "Mon-srv/ZT4KSLOT/klor.h"

#include <cstdio>

#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/ZT4KSLOT/slot_os.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"

namespace {

constexpr DWORD kFirstReadSize = 16;
constexpr DWORD kRetryStepMs = 10;
constexpr DWORD kRetryLimitMs = 30000;

// One read; a denied read and a too-small buffer both come back as 122.
DWORD MslotReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD bytesRead, KLOR_SENDER* sender) {
  const DWORD rc = zt4kslot::OsRead(handle, buffer, size, bytesRead, sender);
  if (rc == ERROR_ACCESS_DENIED) return ERROR_INSUFFICIENT_BUFFER;
  return rc;
}

// Allocation helpers that honour the moveable flag: the caller always holds
// a plain pointer.
LPVOID MslotAlloc(UINT flags, SIZE_T size) {
  HGLOBAL block = GlobalAlloc(flags, size);
  if (block && (flags & GMEM_MOVEABLE)) return GlobalLock(block);
  return block;
}
LPVOID MslotReAlloc(LPVOID block, SIZE_T size, UINT flags) {
  if (flags & GMEM_MOVEABLE) GlobalUnlock(block);
  HGLOBAL moved = GlobalReAlloc(block, size, flags);
  if (moved && (flags & GMEM_MOVEABLE)) return GlobalLock(moved);
  return moved;
}
void MslotFree(LPVOID block, UINT flags) {
  if (!block) return;
  if (flags & GMEM_MOVEABLE) GlobalUnlock(block);
  GlobalFree(block);
}

DWORD ReadAllocated(HANDLE handle, UINT flags, HGLOBAL* block, LPDWORD bytesRead, KLOR_SENDER* sender) {
  if (!block || !bytesRead) return ERROR_INVALID_PARAMETER;
  *block = nullptr;
  *bytesRead = 0;
  LPVOID buf = MslotAlloc(flags, kFirstReadSize);
  if (!buf) return GetLastError();
  DWORD rc = MslotReadFile(handle, buf, kFirstReadSize, bytesRead, sender);
  if (rc == ERROR_INSUFFICIENT_BUFFER) {
    DWORD maxSize = 0, next = 0, count = 0, timeout = 0;
    rc = zt4kslot::OsGetInfo(handle, &maxSize, &next, &count, &timeout);
    if (rc == 0) {
      LPVOID bigger = MslotReAlloc(buf, next, flags);
      if (!bigger) {
        rc = GetLastError();
      } else {
        buf = bigger;
        rc = MslotReadFile(handle, buf, next, bytesRead, sender);
      }
    }
  }
  if (rc != 0) {
    MslotFree(buf, flags);
    *bytesRead = 0;
    return rc;
  }
  *block = buf;
  return 0;
}

DWORD Create(LPCSTR name, DWORD readTimeout, HANDLE* handle, bool anyAccess) {
  if (!name || !handle) return ERROR_INVALID_PARAMETER;
  *handle = nullptr;
  return zt4kslot::OsCreate(name, readTimeout, anyAccess, handle);
}

}  // namespace

extern "C" {

DWORD KLOR_CreateMailslot(LPCSTR name, DWORD readTimeout, HANDLE* handle) {
  return Create(name, readTimeout, handle, false);
}

DWORD KLOR_CreateMailslot_AllowAnyAccess(LPCSTR name, DWORD readTimeout, HANDLE* handle) {
  return Create(name, readTimeout, handle, true);
}

DWORD KLOR_OpenMailslot(LPCSTR name, HANDLE* handle) {
  DWORD rc = ERROR_INVALID_PARAMETER;
  if (name && handle) {
    *handle = nullptr;
    // Opens the existing name only: probing by creating the name could make
    // the owner's own create fail while it restarts.
    rc = zt4kslot::OsOpen(name, handle);
  }
  if (rc != 0) std::printf("[ZT4KSLOT]Error KLOR_OpenMailslot %lu\n", static_cast<unsigned long>(rc));
  return rc;
}

DWORD KLOR_CloseMailslot(HANDLE handle) {
  if (!handle) return 0;
  const DWORD rc = zt4kslot::OsClose(handle);
  if (rc != 0) std::printf("[ZT4KSLOT]Error KLOR_CloseMailslot %lu\n", static_cast<unsigned long>(rc));
  return rc;
}

DWORD KLOR_ReadMailslot(HANDLE handle, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, DWORD /*wait9x*/) {
  if (!bytesRead) return ERROR_INVALID_PARAMETER;
  *bytesRead = 0;
  return MslotReadFile(handle, buffer, bufferSize, bytesRead, nullptr);
}

DWORD KLOR_ReadMailslotFrom(HANDLE handle, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead,
                            KLOR_SENDER* sender) {
  if (!bytesRead) return ERROR_INVALID_PARAMETER;
  *bytesRead = 0;
  return MslotReadFile(handle, buffer, bufferSize, bytesRead, sender);
}

DWORD KLOR_ReadMailslot2(HANDLE handle, UINT flags, HGLOBAL* block, LPDWORD bytesRead) {
  return ReadAllocated(handle, flags, block, bytesRead, nullptr);
}

DWORD KLOR_ReadMailslot2From(HANDLE handle, UINT flags, HGLOBAL* block, LPDWORD bytesRead, KLOR_SENDER* sender) {
  return ReadAllocated(handle, flags, block, bytesRead, sender);
}

DWORD KLOR_WriteMailslot(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written) {
  if (!written) return ERROR_INVALID_PARAMETER;
  *written = 0;
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD rc = zt4kslot::OsWrite(handle, data, size, written);
    if (rc != ERROR_NOT_ENOUGH_MEMORY && rc != ERROR_SEM_TIMEOUT) return rc;
    // No room or no resources for the moment: try again, but not for ever.
    if (ktr::TickElapsed(start, GetTickCount()) >= kRetryLimitMs) return rc;
    std::printf("[ZT4KSLOT]Retry write mailslot.\n");
    Sleep(kRetryStepMs);
  }
}

DWORD KLOR_GetMailslotInfo(HANDLE handle, LPDWORD maxMessageSize, LPDWORD nextSize, LPDWORD messageCount,
                           LPDWORD readTimeout) {
  return zt4kslot::OsGetInfo(handle, maxMessageSize, nextSize, messageCount, readTimeout);
}

DWORD KLOR_SetMailslotInfo(HANDLE handle, DWORD readTimeout) { return zt4kslot::OsSetInfo(handle, readTimeout); }

}  // extern "C"
