// Text conversions between UTF-16 (the system's wide text), UTF-8 (file names
// and terminals here) and code page 932 (Shift-JIS, the system's ANSI code page).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/types.h"

// Code page numbers the conversion functions take. CP_ACP, CP_OEMCP and
// CP_THREAD_ACP all mean the ANSI code page, which is 932 on this system.
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_SHIFT_JIS = 932;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Win32 conventions: a length of -1 means "up to and including the
// terminator"; an output size of 0 asks for the needed size; an output that is
// too small gives 0 with ERROR_INSUFFICIENT_BUFFER (122); a bad argument or an
// unknown code page gives 0 with ERROR_INVALID_PARAMETER (87); with
// MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS an invalid sequence gives 0 with
// ERROR_NO_UNICODE_TRANSLATION (1113).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, BOOL* usedDefaultChar);

// Length of a terminated wide text, in UTF-16 units (0 for a null pointer).
int lstrlenW(LPCWSTR text);

namespace ktr {

// The character put in place of code page 932 bytes that do not form a character.
inline constexpr char16_t kAnsiInvalidReplacement = u'\u30FB';
// The character put in place of wide characters that code page 932 lacks.
inline constexpr char kAnsiDefaultChar = '?';

std::u16string AnsiToWide(std::string_view cp932);
std::string WideToAnsi(std::u16string_view wide);
// Invalid UTF-16 (a lone surrogate) and invalid UTF-8 become U+FFFD.
std::string WideToUtf8(std::u16string_view wide);
std::u16string Utf8ToWide(std::string_view utf8);
std::string AnsiToUtf8(std::string_view cp932);
std::string Utf8ToAnsi(std::string_view utf8);

// True for the first byte of a double-byte character of code page 932.
constexpr bool IsAnsiLeadByte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The longest prefix of the text of at most maxBytes bytes that does not
// split a double-byte character.
std::size_t AnsiCutLength(std::string_view cp932, std::size_t maxBytes);

}  // namespace ktr
