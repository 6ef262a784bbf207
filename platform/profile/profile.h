// Ini files through the Windows profile functions, with their signatures and
// results.
//
// A file is code page 932 text, or UTF-16LE when it begins with the UTF-16LE
// byte order mark (a file beginning with the UTF-8 mark is read and written as
// UTF-8). A write keeps the file's encoding; a new file is code page 932, also
// when the wide functions write it. Section and key names compare without
// regard to case and keep their case; blanks around names and values are
// trimmed; a value enclosed in double quotes is read without them; lines
// beginning with ";" are comments.
//
// The file name is a POSIX path; a name without a folder is in the Windows
// folder of the system root (<root>/drives/c/Windows); a Windows path
// ("C:\KTR\x.ini", "\\server\share\x.ini") is mapped into the root first.
//
// A write replaces the whole file at once (a new file renamed over the old)
// while it holds an exclusive lock on the file, so that readers see either
// the old or the new file and writers in several processes lose no update.
#pragma once
#include <filesystem>
#include <string_view>

#include "platform/base/types.h"

// lpAppName null: the section names; lpKeyName null: the key names of the
// section. Lists are null-separated and end with two nulls. A buffer that is
// too small gets the text cut, and the result is nSize - 1 (nSize - 2 for a
// list); a double-byte character is never split in the ANSI form.
DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName);
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName);

// The value's leading decimal (or 0x-hexadecimal) number, with its sign;
// nDefault when the key is missing or empty, 0 when the value does not begin
// with a number.
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);

// lpString null deletes the key; lpKeyName null deletes the section with all
// its lines. Names with line breaks, a section name with "]" and a key name
// with "=" are refused (ERROR_INVALID_PARAMETER): they would change the
// file's structure.
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName);
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);

DWORD GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName);
DWORD GetPrivateProfileSectionNamesA(LPSTR lpszReturnBuffer, DWORD nSize, LPCSTR lpFileName);

// The section's "key=value" lines as a list.
DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
DWORD GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);

namespace ktr::profile {

// The file that a profile function's file name (UTF-8) stands for.
std::filesystem::path ProfilePath(std::string_view fileName);

}  // namespace ktr::profile
