// The document manager's entries as the port monitor calls them.
//
// Libraries (loaded by full path from the system folder):
//   "WN6HRAPI.DLL"                          DmgrOpenDB, DmgrCloseDB, DmgrSelect, DmgrUpdate
//   "WN6HTRC.DLL"                           (loaded only; the monitor calls nothing in it)
//   "spool\prtprocs\w32x86\WN6HPPOA.DLL"    DmgrEnableQuillstream
//
// ABI: C calling convention of the platform, native pointers, int results
// (32 bits). Texts are Shift-JIS (code page 932) ending with a zero byte,
// except the monitor name of DmgrEnableQuillstream (UTF-16, zero-ended).
#pragma once
#include <cstddef>

#include "platform/base/types.h"

namespace ktr::dmgr {

// The context the library works in while a record is open: zero-filled by
// the caller. After a successful select the library leaves the record's
// action value (Shift-JIS, zero-ended) at kActionOffset.
inline constexpr std::size_t kContextSize = 3132;
inline constexpr std::size_t kActionOffset = 456;
// The open record: zero-filled, beginning with the form kind text.
inline constexpr std::size_t kOpenRecordSize = 32;

// DmgrOpenDB(context, 0, open record, 0): 1 = opened; any other result is a
// failure with the Windows error in the thread's last error.
using PFN_DmgrOpenDB = int (*)(void* context, int reserved1, const void* openRecord, int reserved2);
// DmgrCloseDB(context): not 0 = closed.
using PFN_DmgrCloseDB = int (*)(void* context);
// DmgrSelect(context, select condition): not 0 = a record was selected.
using PFN_DmgrSelect = int (*)(void* context, const char* condition);
// DmgrUpdate(context, update text): not 0 = updated.
using PFN_DmgrUpdate = int (*)(void* context, const char* update);
// DmgrEnableQuillstream(monitor name, enable value): 1 = the monitor is to
// write records for its kind.
using PFN_DmgrEnableQuillstream = int (*)(const char16_t* monitorName, DWORD enable);

}  // namespace ktr::dmgr

extern "C" {
int DmgrOpenDB(void* context, int reserved1, const void* openRecord, int reserved2);
int DmgrCloseDB(void* context);
int DmgrSelect(void* context, const char* condition);
int DmgrUpdate(void* context, const char* update);
int DmgrEnableQuillstream(const char16_t* monitorName, DWORD enable);
}
