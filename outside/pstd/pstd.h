// The printer status notice library YP9DPSTD as the system calls it: every
// entry takes one argument, the address of a record of words, and gives an
// int result.
//
// Library: "YP9DPSTD.dll" in the component folder named by HKLM
// "Software\Halvern\JX5CCMN\CurrentVersion\MP01", value "ComponentPath".
//
// ABI: the record's words are 32-bit on Windows; here each word is a native
// word (std::uintptr_t) holding a number or a native pointer, in the same
// order. Texts are code page 932 ending with a zero byte. Where the library
// hands a block back (the notice handle) the caller owns it: the record
// points at the caller's block, which the library fills (no memory passes
// between the library's and the caller's allocators).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ktr::pstd {

inline constexpr char kComponentKey[] = "Software\\Halvern\\JX5CCMN\\CurrentVersion\\MP01";
inline constexpr char kComponentValue[] = "ComponentPath";
inline constexpr char kLibraryFile[] = "YP9DPSTD.dll";

using Word = std::uintptr_t;
using PFN_PstdEntry = int (*)(Word* record);

// ---- the monitors' notices ---------------------------------------------------------

// PrGetMonIfLevelD {address of a 32-bit level word}: the interface level.
// Level 0 knows only the plain entries; any other allows the Ex entries.
inline constexpr char kGetMonIfLevelEntry[] = "PrGetMonIfLevelD";
namespace GetLevel {
inline constexpr std::size_t kWords = 1;
inline constexpr std::size_t Level = 0;  // std::uint32_t*
}  // namespace GetLevel

// The notice handle: the caller's block of three 32-bit words that a
// successful start fills (the first words of the job the notice covers).
struct NoticeHandle {
  std::uint32_t Key;
  std::uint32_t FromPage;
  std::uint32_t ToPage;  // 0xFFFFFFFF: to the end of the job
};
static_assert(sizeof(NoticeHandle) == 12 && offsetof(NoticeHandle, FromPage) == 4 &&
              offsetof(NoticeHandle, ToPage) == 8);

// PrStatusNoticeStartExD {printer, document, address of the job id, address
// of v, handle}: starts a job's notice. `document` is the address of a word
// that holds the address of the document name; the library may point that
// word at a text of its own (valid until its next call on the thread), which
// the caller takes as the document's new name. Result 0: started, the handle
// filled.
inline constexpr char kNoticeStartExEntry[] = "PrStatusNoticeStartExD";
namespace StartEx {
inline constexpr std::size_t kWords = 5;
inline constexpr std::size_t Printer = 0;   // text
inline constexpr std::size_t Document = 1;  // const char** (may be rewritten)
inline constexpr std::size_t JobId = 2;     // std::uint32_t*
inline constexpr std::size_t Value = 3;     // std::uint32_t*
inline constexpr std::size_t Handle = 4;    // NoticeHandle*
}  // namespace StartEx

// PrStatusNoticeStartD {0, 0, printer, document, job id, v}: the plain start
// (no handle; the caller takes {1, 1, 0xFFFFFFFF}). `document` as above.
inline constexpr char kNoticeStartEntry[] = "PrStatusNoticeStartD";
namespace Start {
inline constexpr std::size_t kWords = 6;
inline constexpr std::size_t Printer = 2;   // text
inline constexpr std::size_t Document = 3;  // const char** (may be rewritten)
inline constexpr std::size_t JobId = 4;     // number
inline constexpr std::size_t Value = 5;     // number
}  // namespace Start

// PrStatusSendExD {0, 0, printer, job id, status, kind, data, length, a7, a8,
// further}: a status of a started notice. Result 0 sent, 1 the receiver takes
// charge of the job, negative a failure (-2: not available).
inline constexpr char kStatusSendExEntry[] = "PrStatusSendExD";
namespace SendEx {
inline constexpr std::size_t kWords = 11;
inline constexpr std::size_t Printer = 2;  // text
inline constexpr std::size_t JobId = 3;
inline constexpr std::size_t Status = 4;
inline constexpr std::size_t Kind = 5;    // 1 a page word, 2 a copy block, 5 a paper count
inline constexpr std::size_t Data = 6;    // the page data (32-bit words)
inline constexpr std::size_t Length = 7;  // its length in bytes
inline constexpr std::size_t A7 = 8;      // a warning: its WarningBlock*
inline constexpr std::size_t A8 = 9;      // a warning: its text
inline constexpr std::size_t Further = 10;  // further arguments: none (0)
}  // namespace SendEx

// PrStatusSendD {0, 0, printer, job id, status, a7, a8, further}: the plain
// status (no page data).
inline constexpr char kStatusSendEntry[] = "PrStatusSendD";
namespace Send {
inline constexpr std::size_t kWords = 8;
inline constexpr std::size_t Printer = 2;
inline constexpr std::size_t JobId = 3;
inline constexpr std::size_t Status = 4;
inline constexpr std::size_t A7 = 5;
inline constexpr std::size_t A8 = 6;
inline constexpr std::size_t Further = 7;
}  // namespace Send

// PrStatusNoticeEndD {0, 0, printer, job id}: the end of the job's notice.
inline constexpr char kNoticeEndEntry[] = "PrStatusNoticeEndD";
namespace End {
inline constexpr std::size_t kWords = 4;
inline constexpr std::size_t Printer = 2;
inline constexpr std::size_t JobId = 3;
}  // namespace End

// The warning block of a warning status (a7): the message number, 3 for the
// warnings 1100 and 1110 (else 0), and the product field (40 bytes).
struct WarningBlock {
  std::uint16_t ErrKind;
  std::uint16_t Kind;
  const char* Product;
};
static_assert(offsetof(WarningBlock, Kind) == 2 && offsetof(WarningBlock, Product) == sizeof(void*));
inline constexpr std::size_t kProductFieldSize = 40;

// ---- the message-manager sender ------------------------------------------------------

// PrNeedSendNoticeMessageD: whether the job's client saw the message.
// Result 1: it did; 0: undecided (a host text may be returned); else a failure.
inline constexpr char kNeedSendNoticeEntry[] = "PrNeedSendNoticeMessageD";
namespace NeedNotice {
inline constexpr std::size_t kWords = 11;
inline constexpr std::size_t JobId = 2;     // number
inline constexpr std::size_t Printer = 3;   // text
inline constexpr std::size_t Data = 4;      // the caller's 12-byte block
inline constexpr std::size_t PrtClt = 5;    // text: the job's client host
inline constexpr std::size_t Buffer = 6;    // the caller's buffer for a host text, cleared by the caller
inline constexpr std::size_t Length = 7;    // its size in bytes
// Words 0, 1, 8, 9 and 10 are 0.
}  // namespace NeedNotice

}  // namespace ktr::pstd

extern "C" {
int PrGetMonIfLevelD(ktr::pstd::Word* record);
int PrStatusNoticeStartExD(ktr::pstd::Word* record);
int PrStatusNoticeStartD(ktr::pstd::Word* record);
int PrStatusSendExD(ktr::pstd::Word* record);
int PrStatusSendD(ktr::pstd::Word* record);
int PrStatusNoticeEndD(ktr::pstd::Word* record);
int PrNeedSendNoticeMessageD(ktr::pstd::Word* record);
}
