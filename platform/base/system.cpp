/*
 * Answers Win32 system queries on a POSIX host: fixed folder names and a fixed Windows version,
 * hardware facts from sysconf, volume facts from statfs. Win32-style functions report failure
 * through SetLastError and a zero result, while the ktr file access functions return the error
 * code itself. Keep-awake requests only record state, once for the thread and once for the whole
 * process, which LastExecutionStateRequest reads back.
 */
#include "platform/base/system.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>
#include <string_view>
#include <algorithm>
#include <thread>
#include <type_traits>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"

namespace {

constexpr std::u16string_view kWindowsFolder = u"C:\\Windows";
constexpr std::u16string_view kSystemFolder = u"C:\\Windows\\System32";

// Serves the wide and the narrow functions alike. "C:\Windows" has 10 characters: a size of 10
// returns 11 and writes nothing, a size of 11 writes text and terminator and returns 10.
template <typename Char>
UINT CopyFolder(std::u16string_view folder, Char* buffer, UINT size) {
  if (!buffer || size <= folder.size()) return static_cast<UINT>(folder.size() + 1);
  for (std::size_t i = 0; i < folder.size(); ++i) buffer[i] = static_cast<Char>(folder[i]);  // ASCII only
  buffer[folder.size()] = Char{};
  return static_cast<UINT>(folder.size());
}

constexpr EXECUTION_STATE kKnownStates =
    ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_USER_PRESENT | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;

// Starting at ES_CONTINUOUS makes a thread's first successful call return a nonzero state, which a
// caller can tell from the 0 of a refused one.
thread_local EXECUTION_STATE t_executionState = ES_CONTINUOUS;
// Written by every thread that makes an accepted request, hence atomic.
std::atomic<EXECUTION_STATE> g_lastRequest{0};

// Chosen when the program is built, so a 32-bit x86 build reports INTEL even on a 64-bit kernel.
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
  // One unknown bit refuses the whole request before either stored state is touched.
  if (esFlags & ~kKnownStates) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const EXECUTION_STATE previous = t_executionState;
  // A request without ES_CONTINUOUS still reaches g_lastRequest below, but the thread's lasting
  // state stays as it was.
  if (esFlags & ES_CONTINUOUS) t_executionState = esFlags;
  g_lastRequest.store(esFlags);
  return previous;
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (!info) return;
  // Fields not set below, such as dwProcessorType and wProcessorLevel, read as zero.
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = Architecture();
  long page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure; the fallbacks keep page size and processor count above zero.
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(0x10000));
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(~static_cast<std::uintptr_t>(0) >> 17 << 16);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  const unsigned bits = sizeof(ULONG_PTR) * 8;
  // Shifting by the full width of the type is undefined, so that case takes all ones directly.
  // Four processors give (1 << 4) - 1 = 0xF.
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

// Writes a whole Record over *v, so the caller must first have checked that the memory is that
// large. The record is built in a local copy that starts zeroed, which leaves the service pack
// numbers at 0 and szCSDVersion empty if uname fails.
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
    // At most 127 of the 128 elements are used; the last stays zero and ends the text.
    text.resize(std::min<std::size_t>(text.size(), 127));
    for (std::size_t i = 0; i < text.size(); ++i)
      r.szCSDVersion[i] = static_cast<unsigned char>(text[i]) < 0x80 ? static_cast<WCHAR>(text[i]) : u'?';
  }
  // The basic record lacks these fields, so the branch must be dropped at compile time.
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
  // Null and other sizes go to the basic overload, which calls FillVersion directly, so the two
  // never call each other in a loop. A size of 276 there fills only the basic part.
  if (!v || v->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(v));
  return FillVersion(v);
}

namespace {

struct FileSystem {
  long magic;
  const char16_t* name;
  bool keepsAccess;
};
// The file systems this system meets, by their magic number; others are
// named by their number and keep owners and modes.
constexpr FileSystem kFileSystems[] = {
    {0xEF53, u"ext4", true},        {0x01021994, u"tmpfs", true},   {0x58465342, u"xfs", true},
    {0x9123683E, u"btrfs", true},   {0x794C7630, u"overlay", true}, {0x6969, u"nfs", true},
    {0x4D44, u"vfat", false},       {0x2011BAB0, u"exfat", false},  {0x9660, u"iso9660", false},
    {0x65735546, u"fuseblk", false},
};

// A UNC root names a share of another computer: there are none here.
constexpr DWORD kBadNetPath = 53;  // ERROR_BAD_NETPATH

BOOL VolumeFailure(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Cuts a name that does not fit and still ends it: "btrfs" in a buffer of 4 becomes "btr". A null
// or empty buffer is skipped, which makes both name outputs optional.
void CopyName(std::u16string_view name, LPWSTR buffer, DWORD size) {
  if (!buffer || size == 0) return;
  const std::size_t n = std::min<std::size_t>(name.size(), size - 1);
  std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = u'\0';
}

}  // namespace

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, DWORD* serial,
                           DWORD* maxComponent, DWORD* flags, LPWSTR fsName, DWORD fsNameSize) {
  if (!root) return VolumeFailure(ERROR_INVALID_PARAMETER);
  const std::u16string_view r(root);
  // Exactly a letter, a colon and a backslash: "c:\" passes, "C:", "C:/" and "C:\x" do not.
  const bool drive = r.size() == 3 && ((r[0] >= u'A' && r[0] <= u'Z') || (r[0] >= u'a' && r[0] <= u'z')) &&
                     r[1] == u':' && r[2] == u'\\';
  if (!drive) return VolumeFailure(r.rfind(u"\\\\", 0) == 0 ? kBadNetPath : ERROR_INVALID_NAME);
  struct statfs fs {};
  const std::filesystem::path mapped = ktr::MapWindowsPath(r);
  // The drive's folder has to exist under the root, since statfs fails on a missing path.
  if (mapped.empty() || statfs(mapped.c_str(), &fs) != 0) return VolumeFailure(ERROR_PATH_NOT_FOUND);
  std::u16string name;
  bool keepsAccess = true;
  for (const FileSystem& f : kFileSystems)
    if (static_cast<unsigned long>(fs.f_type) == static_cast<unsigned long>(f.magic)) {
      name = f.name;
      keepsAccess = f.keepsAccess;
    }
  // No table entry matched: a type of 0x1234 is named "0x1234", and keepsAccess is still true.
  if (name.empty()) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(fs.f_type));
    for (const char* c = hex; *c; ++c) name += static_cast<char16_t>(*c);
  }
  // Volumes carry no label here, so the caller gets an empty string.
  CopyName(u"", volumeName, volumeNameSize);
  if (serial) *serial = static_cast<DWORD>(fs.f_fsid.__val[0] ^ fs.f_fsid.__val[1]);
  if (maxComponent) *maxComponent = static_cast<DWORD>(fs.f_namelen);
  if (flags) *flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | (keepsAccess ? FILE_PERSISTENT_ACLS : 0);
  CopyName(name, fsName, fsNameSize);
  return TRUE;
}

namespace ktr {

DWORD ReadFileAccess(const std::filesystem::path& path, FileAccess& access) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return WinErrorFromErrno(errno);
  access.owner = st.st_uid;
  access.group = st.st_gid;
  // Drops the file type bits and keeps permissions, setuid, setgid and sticky.
  access.mode = st.st_mode & 07777;
  access.folder = S_ISDIR(st.st_mode);
  return 0;
}

DWORD WriteFileAccess(const std::filesystem::path& path, unsigned group, unsigned mode) {
  // An owner of -1 leaves the owner unchanged. The group goes first because chown may clear the
  // setuid and setgid bits, which the chmod after it sets again. If chmod fails, the new group
  // stays.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) return WinErrorFromErrno(errno);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return WinErrorFromErrno(errno);
  return 0;
}

std::optional<unsigned> LookupUsersGroup() {
  const char* named = std::getenv("KTR_USERS_GROUP");
  const std::string name = named && *named ? named : "users";
  struct group entry {};
  struct group* found = nullptr;
  // getgrnam_r puts the strings of the entry in this buffer, so only the numeric id may leave the
  // function. An unknown name is no error to it: it returns 0 and leaves found null.
  std::vector<char> buffer(16384);
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return static_cast<unsigned>(found->gr_gid);
}

unsigned EffectiveUserId() { return static_cast<unsigned>(::geteuid()); }

bool MayGiveGroup(unsigned group) {
  // The effective group is tested on its own because getgroups need not list it.
  if (::geteuid() == 0 || ::getegid() == static_cast<gid_t>(group)) return true;
  // A size of 0 asks only for the count.
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // On failure got is -1, the loop does not run and the answer is false.
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == static_cast<gid_t>(group)) return true;
  return false;
}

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
