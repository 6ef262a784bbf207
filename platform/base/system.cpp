#include "platform/base/system.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <algorithm>
#include <thread>
#include <type_traits>

#include "platform/base/error.h"
#include "platform/base/last_error.h"

namespace {

constexpr std::u16string_view kWindowsFolder = u"C:\\Windows";
constexpr std::u16string_view kSystemFolder = u"C:\\Windows\\System32";

template <typename Char>
UINT CopyFolder(std::u16string_view folder, Char* buffer, UINT size) {
  if (!buffer || size <= folder.size()) return static_cast<UINT>(folder.size() + 1);
  for (std::size_t i = 0; i < folder.size(); ++i) buffer[i] = static_cast<Char>(folder[i]);  // ASCII only
  buffer[folder.size()] = Char{};
  return static_cast<UINT>(folder.size());
}

constexpr EXECUTION_STATE kKnownStates =
    ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_USER_PRESENT | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;

thread_local EXECUTION_STATE t_executionState = ES_CONTINUOUS;
std::atomic<EXECUTION_STATE> g_lastRequest{0};

WORD Architecture() {
#if defined(__x86_64__)
  return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  return PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__i386__)
  return PROCESSOR_ARCHITECTURE_INTEL;
#elif defined(__arm__)
  return PROCESSOR_ARCHITECTURE_ARM;
#else
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
}

}  // namespace

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) { return CopyFolder(kSystemFolder, lpBuffer, uSize); }
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) { return CopyFolder(kSystemFolder, lpBuffer, uSize); }
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) { return CopyFolder(kWindowsFolder, lpBuffer, uSize); }
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) { return CopyFolder(kWindowsFolder, lpBuffer, uSize); }

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE esFlags) {
  if (esFlags & ~kKnownStates) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const EXECUTION_STATE previous = t_executionState;
  if (esFlags & ES_CONTINUOUS) t_executionState = esFlags;
  g_lastRequest.store(esFlags);
  return previous;
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = Architecture();
  long page = sysconf(_SC_PAGESIZE);
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(0x10000));
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(~static_cast<std::uintptr_t>(0) >> 17 << 16);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  const unsigned bits = sizeof(ULONG_PTR) * 8;
  info->dwActiveProcessorMask = info->dwNumberOfProcessors >= bits
                                    ? ~ULONG_PTR{0}
                                    : (ULONG_PTR{1} << info->dwNumberOfProcessors) - 1;
  info->dwAllocationGranularity = 65536;
}

void GetNativeSystemInfo(SYSTEM_INFO* lpSystemInfo) { GetSystemInfo(lpSystemInfo); }

BOOL IsWow64Process(HANDLE, BOOL* Wow64Process) {
  if (!Wow64Process) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *Wow64Process = FALSE;
  return TRUE;
}

namespace {

// The one version answer (see system.h).
constexpr DWORD kMajor = 6, kMinor = 2, kBuild = 9200;

template <typename Record>
BOOL FillVersion(Record* v) {
  constexpr bool kExtended = std::is_same_v<Record, OSVERSIONINFOEXW>;
  Record r{};
  r.dwOSVersionInfoSize = sizeof(Record);
  r.dwMajorVersion = kMajor;
  r.dwMinorVersion = kMinor;
  r.dwBuildNumber = kBuild;
  r.dwPlatformId = VER_PLATFORM_WIN32_NT;
  utsname host{};
  if (uname(&host) == 0) {
    std::string text = std::string(host.sysname) + " " + host.release;
    text.resize(std::min<std::size_t>(text.size(), 127));
    for (std::size_t i = 0; i < text.size(); ++i)
      r.szCSDVersion[i] = static_cast<unsigned char>(text[i]) < 0x80 ? static_cast<WCHAR>(text[i]) : u'?';
  }
  if constexpr (kExtended) {
    r.wSuiteMask = VER_SUITE_SINGLEUSERTS;
    r.wProductType = VER_NT_WORKSTATION;
  }
  *v = r;
  return TRUE;
}

BOOL WrongSize() {
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return FALSE;
}

}  // namespace

BOOL GetVersionExW(OSVERSIONINFOW* v) {
  if (!v) return WrongSize();
  // A caller of the extended record hands it in as the basic one, its size
  // telling which it is.
  if (v->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) return FillVersion(reinterpret_cast<OSVERSIONINFOEXW*>(v));
  return v->dwOSVersionInfoSize == sizeof(OSVERSIONINFOW) ? FillVersion(v) : WrongSize();
}
BOOL GetVersionExW(OSVERSIONINFOEXW* v) {
  if (!v || v->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(v));
  return FillVersion(v);
}

namespace ktr {
EXECUTION_STATE LastExecutionStateRequest() { return g_lastRequest.load(); }

const char* ArchitectureText() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_IA64: return "IPF";
    case PROCESSOR_ARCHITECTURE_AMD64: return "x64";
    default: return "???";
  }
}
}  // namespace ktr
