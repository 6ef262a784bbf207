// Libraries loaded by name at run time, with the Win32 signatures and results.
//
// A library name is a Windows path ("C:\Windows\System32\WN6HRAPI.DLL") or a
// bare name ("ZT4KPSPR", "x.dll"). ".dll" (any case) stands for the built
// shared library "<name>.so" (".so" is added to a name without it), found
// without regard to case, also under the "lib" prefix. A path must be an
// absolute Windows path ("C:\..."), which is mapped into the system root; any
// other name with a folder (relative, "..", rooted without a drive, a share,
// a POSIX path) is refused with ERROR_BAD_PATHNAME (161), so that no current
// folder decides where code comes from. A bare name is looked for in the
// install folder, the folder of the running program, the system folder and
// the Windows folder, in that order.
//
// Results as Windows gives them: a library that does not exist (or needs a
// library that does not) fails with ERROR_MOD_NOT_FOUND (126), a file that is
// no loadable library with ERROR_BAD_EXE_FORMAT (193), one whose own imports
// cannot be resolved with ERROR_PROC_NOT_FOUND (127); an entry that a library
// does not export is ERROR_PROC_NOT_FOUND as well.
//
// "kernel32.dll" (any case, with or without a folder or ".dll") names the
// platform's kernel: it is always loaded, and GetProcAddress finds in it
// "SetThreadExecutionState", "GetNativeSystemInfo" and "IsWow64Process"
// (platform/base/system.h).
#pragma once
#include <filesystem>
#include <string_view>

#include "platform/base/types.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HMODULE;
// The caller casts the address to the entry's own type. (Windows declares it
// returning INT_PTR; void() is the type a compiler lets be cast to any other
// function type without a warning.)
using FARPROC = void (*)();

// Loads (or counts another reference to) a library; null with the last error set.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);  // code page 932
// Drops one reference; the library is unloaded with its last. FALSE with
// ERROR_INVALID_HANDLE for a handle LoadLibrary did not give (or gave and
// took back already).
BOOL FreeLibrary(HMODULE hLibModule);
// The address of an exported entry, or null with ERROR_PROC_NOT_FOUND. Only
// entry names: an ordinal (a "name" below 0x10000) is never found.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// A library that is loaded already, without counting a reference; null for
// the running program. Null with ERROR_MOD_NOT_FOUND when it is not loaded.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
HMODULE GetModuleHandleA(LPCSTR lpModuleName);

namespace ktr {

// The file that LoadLibrary would load for this name (UTF-8); empty when
// there is none (or the name is the kernel's).
std::filesystem::path FindLibrary(std::string_view nameUtf8);

}  // namespace ktr
