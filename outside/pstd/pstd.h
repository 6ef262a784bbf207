// The printer status notice library YP9DPSTD as the system calls it: every
// entry takes one argument, the address of a record of words, and gives an
// int result.
//
// Library: "YP9DPSTD.dll" in the component folder named by HKLM
// "Software\Halvern\JX5CCMN\CurrentVersion\MP01", value "ComponentPath".
//
// ABI: the record's words are 32-bit on Windows; here each word is a native
// word (std::uintptr_t) holding a number or a pointer, in the same order.
// Texts are code page 932 ending with a zero byte.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ktr::pstd {

inline constexpr char kComponentKey[] = "Software\\Halvern\\JX5CCMN\\CurrentVersion\\MP01";
inline constexpr char kComponentValue[] = "ComponentPath";
inline constexpr char kLibraryFile[] = "YP9DPSTD.dll";

using Word = std::uintptr_t;
using PFN_PstdEntry = int (*)(Word* record);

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
int PrNeedSendNoticeMessageD(ktr::pstd::Word* record);
}
