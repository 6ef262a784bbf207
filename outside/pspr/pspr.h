// The print-status service library ZT4KPSPR as the port monitors call it:
// one entry, PsprSvcCom(service code, service record, status word out),
// result 0 for success. The monitor loads the library by its bare name (the
// install folder is searched first).
//
// ABI: C calling convention of the platform, int result. The service record
// is 120 bytes on Windows with 32-bit text pointers; here it holds native
// pointers in the same order, and the offsets below are those of this native
// form. Texts are UTF-16 (zero-ended) except the message text, which is code
// page 932 (zero-ended), as the monitor's sender record holds them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/base/time.h"
#include "platform/base/types.h"

namespace ktr::pspr {

inline constexpr char kLibraryName[] = "ZT4KPSPR";
inline constexpr char kEntry[] = "PsprSvcCom";

// Service codes.
namespace Code {
inline constexpr DWORD Start = 3;       // the job starts (the service answers its identifier)
inline constexpr DWORD End = 4;         // the service's job ends
inline constexpr DWORD Printing = 5;    // printing begins
inline constexpr DWORD JobEnd = 6;      // the job ends: printed, deleted or held
inline constexpr DWORD Timed = 7;       // a timed update
inline constexpr DWORD Message = 8;     // an operator message
inline constexpr DWORD Progress = 9;    // page progress
}  // namespace Code

struct PsprRecord {
  std::uint32_t PsprId;        // the job's identifier; the start call's answer is left here
  std::uint32_t Events;        // the event bits of the call
  std::uint32_t HostAddr;      // this host's address (network order)
  std::uint32_t JobId;
  std::uint32_t ErrKind;       // message calls
  std::uint32_t SubKind;       // message calls
  std::uint32_t Page;
  std::uint32_t CopyNo;
  const char16_t* PrtClt;      // start call
  const char16_t* MachineName; // start call
  const char16_t* PrinterName;
  const char16_t* DocumentName;
  const char16_t* UserName;
  const char* MsgText;         // message calls (code page 932)
  const char16_t* LogPath;     // start call with a log
  std::uint32_t LogSize;       // start call with a log
  std::uint32_t KeepLog;       // 1: the service keeps a log
  SYSTEMTIME Submitted;        // start call
  std::uint8_t Zero;
};
static_assert(offsetof(PsprRecord, Events) == 4 && offsetof(PsprRecord, HostAddr) == 8 &&
              offsetof(PsprRecord, JobId) == 12 && offsetof(PsprRecord, ErrKind) == 16 &&
              offsetof(PsprRecord, SubKind) == 20 && offsetof(PsprRecord, Page) == 24 &&
              offsetof(PsprRecord, CopyNo) == 28 && offsetof(PsprRecord, PrtClt) == 32);
static_assert(offsetof(PsprRecord, MachineName) == 32 + sizeof(void*) &&
              offsetof(PsprRecord, LogPath) == 32 + 6 * sizeof(void*) &&
              offsetof(PsprRecord, LogSize) == 32 + 7 * sizeof(void*) &&
              offsetof(PsprRecord, KeepLog) == offsetof(PsprRecord, LogSize) + 4 &&
              offsetof(PsprRecord, Submitted) == offsetof(PsprRecord, LogSize) + 8 &&
              offsetof(PsprRecord, Zero) == offsetof(PsprRecord, Submitted) + 16);

using PFN_PsprSvcCom = int (*)(DWORD code, PsprRecord* record, DWORD* status);

}  // namespace ktr::pspr

extern "C" {
int PsprSvcCom(DWORD code, ktr::pspr::PsprRecord* record, DWORD* status);
}
