#include "Mon-srv/ZT4KSLOT/klor.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/ZT4KSLOT/slot_os.h"
#include "platform/base/barrier.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"

namespace {

constexpr DWORD kFirstReadSize = 16;  // the smallest block a read hands out
// The first read's buffer: the service's mail fits it, so that a read takes
// its message in one go (a message that does not fit is left queued whole by
// the read, its size asked and the message read again).
constexpr DWORD kFirstReadBuffer = 4096;
constexpr DWORD kRetryStepMs = 10;
constexpr DWORD kRetryLimitMs = 30000;

// Every exported function runs its body here: an exception that escapes it
// becomes a failed call whose error is also the thread's last error.
template <class F>
DWORD Barrier(F&& body) noexcept {
  return ktr::GuardedCode(std::forward<F>(body));
}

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

// The block while it is being filled: freed unless handed to the caller
// (also when an exception passes through).
class PendingBlock {
 public:
  PendingBlock(LPVOID block, UINT flags) : block_(block), flags_(flags) {}
  ~PendingBlock() { MslotFree(block_, flags_); }
  PendingBlock(const PendingBlock&) = delete;
  PendingBlock& operator=(const PendingBlock&) = delete;
  LPVOID get() const { return block_; }
  void reset(LPVOID block) { block_ = block; }
  LPVOID release() { return std::exchange(block_, nullptr); }

 private:
  LPVOID block_;
  UINT flags_;
};

DWORD ReadAllocated(HANDLE handle, UINT flags, HGLOBAL* block, LPDWORD bytesRead, KLOR_SENDER* sender) {
  if (!block || !bytesRead) return ERROR_INVALID_PARAMETER;
  *block = nullptr;
  *bytesRead = 0;
  PendingBlock buf(MslotAlloc(flags, kFirstReadBuffer), flags);
  if (!buf.get()) return GetLastError();
  DWORD rc = MslotReadFile(handle, buf.get(), kFirstReadBuffer, bytesRead, sender);
  if (rc == 0) {
    // The block is as large as the message (16 bytes at least).
    if (LPVOID fitted = MslotReAlloc(buf.get(), std::max(*bytesRead, kFirstReadSize), flags))
      buf.reset(fitted);
    else
      rc = GetLastError();
  } else if (rc == ERROR_INSUFFICIENT_BUFFER) {
    DWORD maxSize = 0, next = 0, count = 0, timeout = 0;
    rc = zt4kslot::OsGetInfo(handle, &maxSize, &next, &count, &timeout);
    if (rc == 0) {
      LPVOID bigger = MslotReAlloc(buf.get(), next, flags);
      if (!bigger) {
        rc = GetLastError();
      } else {
        buf.reset(bigger);
        rc = MslotReadFile(handle, buf.get(), next, bytesRead, sender);
      }
    }
  }
  if (rc != 0) {
    *bytesRead = 0;
    return rc;
  }
  *block = buf.release();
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
  return Barrier([&]() -> DWORD {
    return Create(name, readTimeout, handle, false);
  });
}

DWORD KLOR_CreateMailslot_AllowAnyAccess(LPCSTR name, DWORD readTimeout, HANDLE* handle) {
  return Barrier([&]() -> DWORD {
    return Create(name, readTimeout, handle, true);
  });
}

DWORD KLOR_OpenMailslot(LPCSTR name, HANDLE* handle) {
  return Barrier([&]() -> DWORD {
    DWORD rc = ERROR_INVALID_PARAMETER;
    if (name && handle) {
      *handle = nullptr;
      // Opens the existing name only: probing by creating the name could make
      // the owner's own create fail while it restarts.
      rc = zt4kslot::OsOpen(name, handle);
    }
    if (rc != 0) std::printf("[ZT4KSLOT]Error KLOR_OpenMailslot %lu\n", static_cast<unsigned long>(rc));
    return rc;
  });
}

DWORD KLOR_CloseMailslot(HANDLE handle) {
  return Barrier([&]() -> DWORD {
    if (!handle) return 0;
    const DWORD rc = zt4kslot::OsClose(handle);
    if (rc != 0) std::printf("[ZT4KSLOT]Error KLOR_CloseMailslot %lu\n", static_cast<unsigned long>(rc));
    return rc;
  });
}

DWORD KLOR_ReadMailslot(HANDLE handle, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, DWORD /*wait9x*/) {
  return Barrier([&]() -> DWORD {
    if (!bytesRead) return ERROR_INVALID_PARAMETER;
    *bytesRead = 0;
    return MslotReadFile(handle, buffer, bufferSize, bytesRead, nullptr);
  });
}

DWORD KLOR_ReadMailslotFrom(HANDLE handle, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead,
                            KLOR_SENDER* sender) {
  return Barrier([&]() -> DWORD {
    if (!bytesRead) return ERROR_INVALID_PARAMETER;
    *bytesRead = 0;
    return MslotReadFile(handle, buffer, bufferSize, bytesRead, sender);
  });
}

DWORD KLOR_ReadMailslot2(HANDLE handle, UINT flags, HGLOBAL* block, LPDWORD bytesRead) {
  return Barrier([&]() -> DWORD {
    return ReadAllocated(handle, flags, block, bytesRead, nullptr);
  });
}

DWORD KLOR_ReadMailslot2From(HANDLE handle, UINT flags, HGLOBAL* block, LPDWORD bytesRead, KLOR_SENDER* sender) {
  return Barrier([&]() -> DWORD {
    return ReadAllocated(handle, flags, block, bytesRead, sender);
  });
}

DWORD KLOR_WriteMailslot(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written) {
  return Barrier([&]() -> DWORD {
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
  });
}

DWORD KLOR_CheckMailslotReader(HANDLE handle) {
  return Barrier([&]() -> DWORD { return zt4kslot::OsReaderPresent(handle); });
}

DWORD KLOR_GetMailslotInfo(HANDLE handle, LPDWORD maxMessageSize, LPDWORD nextSize, LPDWORD messageCount,
                           LPDWORD readTimeout) {
  return Barrier([&]() -> DWORD {
    return zt4kslot::OsGetInfo(handle, maxMessageSize, nextSize, messageCount, readTimeout);
  });
}

DWORD KLOR_SetMailslotInfo(HANDLE handle, DWORD readTimeout) {
  return Barrier([&]() -> DWORD { return zt4kslot::OsSetInfo(handle, readTimeout); });
}

}  // extern "C"
