// The binding of the printer status notice library YP9DPSTD: the library is
// found through the component folder in the registry, loaded by its full
// path on first use and kept for the life of the process; its entries are
// resolved by name (a failed resolution is tried again at the next call).
// Each wrapper builds its entry's record (outside/pstd/pstd.h) and answers
// the entry's result, or one of its own:
//   -2  not available: no component folder, no library, or no such entry
//   -1  another load failure, a missing argument (error 87), a bad mode
//       (error 124) or a text that cannot be converted (error 8)
// The library is outside the system and may be missing.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "outside/pstd/pstd.h"
#include "platform/base/types.h"

namespace ktr::mon {

inline constexpr int kPstdNotAvailable = -2;
inline constexpr int kPstdFailed = -1;

// The notice handle's three words.
using PstdNoticeHandle = ktr::pstd::NoticeHandle;

// The interface level ("PrGetMonIfLevelD"), 0 when it cannot be asked.
DWORD PstdGetMonIfLevel();

// Starts a job's notice (mode 1), with `value` for the library. The document
// name (a zero-ended text in `document`) may be renamed by the library: the
// new name is written back within the buffer. Level 0: the plain start, the
// handle then {1, 1, 0xFFFFFFFF}.
int PstdNoticeStartExW(const char16_t* printer, DWORD jobId, DWORD ignored, std::span<char16_t> document,
                       DWORD value, PstdNoticeHandle* handle);
// The same with code-page-932 texts; mode 1 or 2 (else error 124). The
// document word may be pointed at the library's own text.
int PstdNoticeStartExA(const char* printer, DWORD jobId, DWORD mode, const char** document, DWORD value,
                       PstdNoticeHandle* handle);

// The page data of a status: kind 1 a page word, 2 the copy block {1, page
// within the copy, copy number, copy total}, 5 a paper count.
// A status of a started notice: through "PrStatusSendExD" (adjusted to the
// level), or, when the library lacks it, "PrStatusSendD" without page data.
// `a7` and `a8` are a warning's block and text (0 otherwise). The last error
// is 0 after a result of 0 or more, the library's after a negative one.
int PstdStatusSendExW(const char16_t* printer, DWORD jobId, DWORD status, DWORD kind, const void* data,
                      DWORD length, ktr::pstd::Word a7, ktr::pstd::Word a8);

// The adjustment of an Ex record to the level: at level 0 a copy block
// (kind 2) goes as its page word alone (kind 1, 4 bytes); at levels 0 and 1
// a status with bit 0x4000 goes as 0x200.
void PstdAdjustStatusRecord(DWORD level, ktr::pstd::Word* record);

// Ends a job's notice; after a non-zero result the last error is the library's.
int PstdNoticeEndW(const char16_t* printer, DWORD jobId);

}  // namespace ktr::mon
