// The system's folders and the few kernel facts the system asks for.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>

#include "platform/base/types.h"

// The Windows folder "C:\Windows" and the system folder "C:\Windows\System32"
// (both map inside the system root: <root>/drives/c/Windows/System32).
// Win32 results: the length without the terminator when the text fits in
// uSize characters, else the size the buffer needs (terminator included) and
// the buffer is left alone.
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);

// Keep-awake requests. There is no power management to tell here: the state
// is kept per thread as Windows keeps it (a request with ES_CONTINUOUS stays
// until the thread replaces it; one without it changes nothing that lasts),
// and the result is the thread's state before the call (ES_CONTINUOUS for a
// thread that never asked). Flags other than the ones below: 0 and
// ERROR_INVALID_PARAMETER.
using EXECUTION_STATE = DWORD;
inline constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr EXECUTION_STATE ES_USER_PRESENT = 0x00000004;
inline constexpr EXECUTION_STATE ES_AWAYMODE_REQUIRED = 0x00000040;
inline constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000;
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE esFlags);

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  ULONG_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
// The machine's processor architecture, page size and processor count. A
// native process: GetSystemInfo answers the same.
void GetNativeSystemInfo(SYSTEM_INFO* lpSystemInfo);
void GetSystemInfo(SYSTEM_INFO* lpSystemInfo);
// Every process here is native: *Wow64Process is FALSE. A null result
// pointer: FALSE and ERROR_INVALID_PARAMETER.
BOOL IsWow64Process(HANDLE hProcess, BOOL* Wow64Process);

// The Windows version every program of the suite is told: 6.2, build 9200,
// no service pack, a workstation (product type 1) with the suite mask 0x100
// (single-user terminal services) -- what Windows tells a program that
// carries no version manifest, as the system's programs do not. A Linux
// kernel's own release numbers mean nothing to the system's version rules
// (a kernel 5.0 would read as Windows 2000), so the host's kernel release
// goes into szCSDVersion as text only ("Linux 6.1.0-18-amd64"), where the
// programs show no number of it.
inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;
inline constexpr WORD VER_SUITE_TERMINAL = 0x0010;
inline constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284);
static_assert(offsetof(OSVERSIONINFOEXW, wServicePackMajor) == 276 && offsetof(OSVERSIONINFOEXW, wProductType) == 282);
// Fills the record whose size dwOSVersionInfoSize names (the basic or the
// extended one). Another size, or a null pointer: FALSE with
// ERROR_INSUFFICIENT_BUFFER (122), as Windows answers.
BOOL GetVersionExW(OSVERSIONINFOW* lpVersionInformation);
BOOL GetVersionExW(OSVERSIONINFOEXW* lpVersionInformation);

// Volumes. The root is a drive root ("C:\", mapped into the system root);
// another root (a UNC share: there are none here) is ERROR_BAD_NETPATH, a
// text that is no root ERROR_INVALID_NAME. The file system flags say
// FILE_PERSISTENT_ACLS for a file system that keeps owners and modes (not
// for FAT, exFAT or ISO 9660 media); the name is the file system's own
// ("ext4", "tmpfs", "vfat" ...). Any out pointer may be null.
inline constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
inline constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;
BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           DWORD* lpVolumeSerialNumber, DWORD* lpMaximumComponentLength, DWORD* lpFileSystemFlags,
                           LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);

namespace ktr {
// The access of a file or folder as this host keeps it: its owner, its
// group and its mode bits (permissions with the setgid and sticky bits).
// Windows' access lists map onto these: the local group "Users" is a group
// of the host (LookupUsersGroup); an access entry for it is the group bits
// of an entry whose group it is.
struct FileAccess {
  unsigned owner = 0;
  unsigned group = 0;
  unsigned mode = 0;  // the low 12 bits of st_mode
  bool folder = false;
};
// 0, or the Windows error of the failed look.
DWORD ReadFileAccess(const std::filesystem::path& path, FileAccess& access);
// Gives the file or folder this group and mode (owner unchanged): 0 or the
// Windows error.
DWORD WriteFileAccess(const std::filesystem::path& path, unsigned group, unsigned mode);
// The group that stands for the local "Users": the host's group named by the
// environment variable KTR_USERS_GROUP, else "users"; none when the host
// has no such group.
std::optional<unsigned> LookupUsersGroup();
// The effective user of the process (the identity its files are made with).
unsigned EffectiveUserId();
// Whether the process may give its files this group: the superuser, or a
// member of the group.
bool MayGiveGroup(unsigned group);

// The state the last SetThreadExecutionState of any thread of the process
// asked for (0 before the first call), for tests and tools.
EXECUTION_STATE LastExecutionStateRequest();
// The processor architecture as the system's version lines name it ("x86",
// "IPF", "x64", any other "???"), from GetNativeSystemInfo.
const char* ArchitectureText();
}  // namespace ktr
