// The exports: sessions, their documents and the error record. Every export
// runs behind the exception barrier: what the C++ below throws becomes a
// failed call.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "immprint/imm.h"
#include "immprint/session.h"
#include "platform/base/barrier.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace ktr::imm {
namespace {

// Guards the allocation and freeing of sessions, the port lookup and
// settings read, and the IMMD counter.
std::mutex& GlobalLock() {
  static std::mutex lock;
  return lock;
}
// Raised before use, so the first id is IMMD0001. It is 16 bits wide and wraps, so ids repeat
// after 65,536 sessions opened without a job id.
std::uint16_t g_counter = 0;
bool g_started = false;

// At load: sockets of version 1.1. A library that could not start them
// answers every call with a failure (it cannot refuse the load itself).
__attribute__((constructor)) void Attach() {
  winsock::WSADATA data{};
  const int r = winsock::WSAStartup(winsock::MAKEWORD(1, 1), &data);
  if (r != 0) {
    ImmReportStartupEvent(static_cast<DWORD>(r));
    return;
  }
  g_started = true;
}

// A handle is the address of the session that ImmOpenPort released to the caller. It stays valid
// until ImmClosePort deletes the session.
ImmSession* Of(HANDLE h) { return static_cast<ImmSession*>(h); }

// Bounds the search for the terminator; a longer name is cut to this many characters.
constexpr std::size_t kMaxNameChars = 32767;

std::u16string WideName(const char16_t* p) {
  std::size_t n = 0;
  while (n < kMaxNameChars && p[n] != 0) ++n;
  return std::u16string(p, n);
}
std::u16string AnsiName(const char* p) {
  std::size_t n = 0;
  while (n < kMaxNameChars && p[n] != 0) ++n;
  return AnsiToWide(std::string_view(p, n));
}

// Folds the body's bool into the 1 or 0 the exports return. The result is also 0 when the sockets
// were not started or when the body throws.
template <typename Body>
std::int32_t Run(Body&& body) {
  if (!g_started) return 0;
  return Guarded(std::int32_t{0}, [&]() -> std::int32_t { return body() ? 1 : 0; });
}

// The marker the special printer control library appends to its document
// names: taken off only when all four characters are there.
void StripMarker(std::u16string& name) {
  static constexpr char16_t kMarker[] = {0x0001, 0x0009, 0x0009, 0x0006};
  if (name.size() >= 4 && std::equal(std::begin(kMarker), std::end(kMarker), name.end() - 4)) name.resize(name.size() - 4);
}

}  // namespace
}  // namespace ktr::imm

using namespace ktr::imm;

// The unique_ptr owns the session until the last step, so an early return or an exception frees
// it. The handle is written only on success; after a failure the caller's variable is unchanged.
KTR_IMM_EXPORT std::int32_t ImmOpenPort(HANDLE* handle, const void* printerName, DWORD jobId,
                                        const ImmDocInfo* docInfo) {
  if (handle == nullptr || printerName == nullptr) return 0;
  return Run([&] {
    std::unique_ptr<ImmSession> s;
    try {
      // Held for the allocation only. The mutex is not recursive and is taken again below, so
      // these scopes must not be nested.
      std::lock_guard lock(GlobalLock());
      s = std::make_unique<ImmSession>();
      if (kN2) s->CG = std::make_unique<ImmCGWork>();
    } catch (const std::bad_alloc&) {
      ImmReportSetupEvent(ERROR_NOT_ENOUGH_MEMORY, "LocalAlloc");
      return false;
    }
    // The job id also decides how the untyped name is read: UTF-16 when it is nonzero, ANSI when
    // it is zero.
    s->PrinterName = jobId != 0 ? WideName(static_cast<const char16_t*>(printerName))
                                : AnsiName(static_cast<const char*>(printerName));
    s->JobId = jobId;
    char text[16];
    // Eight hex digits with leading zeros: job 26 becomes 0000001a. This text is also the request
    // id when there is a job.
    std::snprintf(text, sizeof text, "%08x", jobId);
    s->JobIdText = ktr::Utf8ToWide(text);
    {
      std::lock_guard lock(GlobalLock());
      // The lookup must come first, because the settings are read for the port name held in the
      // session's Config.
      if (!ImmLookupPortName(s->PrinterName, *s)) return false;
      if (!ImmReadPortConfig(s->Config, s->Config.PortName)) return false;
    }
    if (docInfo != nullptr && docInfo->lpszDocName != nullptr) {
      s->DocumentName = WideName(docInfo->lpszDocName);
      StripMarker(s->DocumentName);
    }
    s->EventStrings = {s->PrinterName, docInfo != nullptr && docInfo->lpszDocName != nullptr ? s->DocumentName
                                                                                              : u"Unknown",
                       s->JobIdText};
    s->Tr.RecvTimeout = s->Config.RecvTimeout;
    TraceCall(*s, "ImmOpenPort");
    if (jobId != 0) {
      s->JobKey = false;
      s->RequestId = text;
    } else {
      s->JobKey = true;
      std::uint16_t n;
      {
        std::lock_guard lock(GlobalLock());
        n = ++g_counter;
      }
      char id[16];
      std::snprintf(id, sizeof id, "IMMD%04x", static_cast<unsigned>(n));
      s->RequestId = id;
    }
    *handle = s.release();
    return true;
  });
}

KTR_IMM_EXPORT std::int32_t ImmClosePort(HANDLE handle) {
  if (handle == nullptr) return 0;
  return Run([&] {
    // Traced before the delete, since the trace needs the session.
    TraceCall(*Of(handle), "ImmClosePort");
    std::lock_guard lock(GlobalLock());
    delete Of(handle);
    return true;
  });
}

KTR_IMM_EXPORT std::int32_t ImmStartDocPort(HANDLE handle) {
  if (handle == nullptr) return 0;
  return Run([&] {
    ImmSession& s = *Of(handle);
    TraceCall(s, "ImmStartDocPort");
    return ImmStartConversation(s);
  });
}

KTR_IMM_EXPORT std::int32_t ImmEndDocPort(HANDLE handle) {
  if (handle == nullptr) return 0;
  return Run([&] {
    ImmSession& s = *Of(handle);
    TraceCall(s, "ImmEndDocPort");
    // Ending a document that was never started fails with an error record and sends nothing.
    if (!s.Has(Flag::DocStarted)) {
      ImmSetError(s, 1, 0);
      return false;
    }
    return ImmEndConversation(s);
  });
}

KTR_IMM_EXPORT std::int32_t ImmWritePort(HANDLE handle, const void* data, DWORD length, DWORD* taken) {
  if (handle == nullptr) return 0;
  return Run([&] {
    ImmSession& s = *Of(handle);
    // Without this pointer the count cannot be reported, so the call fails before any data is
    // looked at. Past this point the count is zeroed, so the early failures report nothing taken.
    if (taken == nullptr) {
      ImmSetError(s, 3, 0);
      return false;
    }
    *taken = 0;
    TraceCall(s, "ImmWritePort");
    // Tested before the data pointer and the document state: an empty write succeeds even with a
    // null pointer or no started document.
    if (length == 0) return true;
    if (data == nullptr) {
      // Null data with a nonzero length marks the session Failed, unlike a write before the
      // document is started, which only records the error and resets the scanner.
      s.Set(Flag::Failed);
      ImmSetError(s, 3, 0);
      ImmResetScanner(s);
      return false;
    }
    const std::span bytes(static_cast<const std::uint8_t*>(data), length);
    if (FullTrace(s)) {
      TraceText(s, "---------- RAW-DATA is ----------");
      TraceDump(s, bytes);
    }
    if (!s.Has(Flag::DocStarted)) {
      ImmSetError(s, 1, 0);
      ImmResetScanner(s);
      return false;
    }
    return ImmWriteData(s, bytes, taken);
  });
}

KTR_IMM_EXPORT std::int32_t ImmReadPort(HANDLE handle, void* buffer, DWORD size, DWORD* length) {
  if (handle == nullptr) return 0;
  return Run([&] {
    ImmSession& s = *Of(handle);
    if (buffer == nullptr || length == nullptr) {
      ImmSetError(s, 3, 0);
      return false;
    }
    TraceCall(s, "ImmReadPort");
    const bool started = s.Has(Flag::DocStarted);
    // Kinds 1 to 4 mean that a reply is in hand; with another value there is nothing to copy.
    const bool present = s.Read.Kind >= 1 && s.Read.Kind <= 4;
    if (started && present) {
      const DWORD n = static_cast<DWORD>(s.Read.Bytes.size());
      // The reply is copied whole or not at all. For a 100-byte reply and a 64-byte buffer the
      // call fails, copies nothing and sets the length to 100, so the caller learns the size
      // needed.
      if (size >= n) {
        if (n != 0) std::memcpy(buffer, s.Read.Bytes.data(), n);
        *length = n;
        return true;
      }
      ImmSetError(s, 3, 1);
      *length = n;
      if (kN2) ImmResetScanner(s);
      return false;
    }
    // The last value tells the two causes apart: 1 when the document is started but no reply is in
    // hand, 0 when no document is started.
    ImmSetError(s, 1, started ? 1 : 0);
    if (kN2 || !present) ImmResetScanner(s);
    return false;
  });
}

KTR_IMM_EXPORT std::int32_t ImmWaitPort(HANDLE handle, DWORD wait) {
  if (handle == nullptr) return 0;
  return Run([&] {
    ImmSession& s = *Of(handle);
    if (wait == 0)
      TraceText(s, "ImmWaitPort is calling");
    else
      TraceCall(s, "ImmWaitPort");
    if (!s.Has(Flag::DocStarted)) {
      ImmSetError(s, 1, 0);
      return false;
    }
    return ImmWait(s, wait);
  });
}

// Has three results, so it calls Guarded directly instead of Run, which knows only 1 and 0: 1 for
// a copied record, 2 for a buffer under 16 bytes, 0 for failure. The length is set before the size
// test, so a result of 2 still tells the caller what is needed.
KTR_IMM_EXPORT std::int32_t ImmGetLastError(HANDLE handle, void* buffer, DWORD size, DWORD* length) {
  if (handle == nullptr || buffer == nullptr || length == nullptr) return 0;
  if (!g_started) return 0;
  return ktr::Guarded(std::int32_t{0}, [&]() -> std::int32_t {
    ImmSession& s = *Of(handle);
    *length = 16;
    if (size < 16) return 2;
    std::memcpy(buffer, s.ErrorRecord.data(), 16);
    TraceCall(s, "ImmGetLastError");
    if (FullTrace(s)) {
      TraceText(s, "--------- Error Code is ---------");
      TraceDump(s, s.ErrorRecord);
    }
    return 1;
  });
}

KTR_IMM_EXPORT std::int32_t ImmLoadCG(HANDLE handle) {
  if (handle == nullptr) return 0;
  return Run([&] {
    TraceCall(*Of(handle), "ImmLoadCG");
    return true;
  });
}

KTR_IMM_EXPORT std::int32_t ImmGetFaultCode(HANDLE handle) {
  if (handle == nullptr) return 0;
  return Run([&] {
    TraceCall(*Of(handle), "ImmGetFaultCode");
    return true;
  });
}
