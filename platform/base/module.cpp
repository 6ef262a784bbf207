/*
 * Carries out the Win32 library calls with dlopen, dlsym and dlclose, and turns their failures
 * into Windows last-error codes. The W and A entries convert a name to UTF-8 and hand it to Load
 * or Find, which test for the kernel's names first and leave the file search to ktr::FindLibrary.
 * Apart from the kernel's, a handle is the loader's own pointer, recorded in two tables under
 * g_mutex. GetProcAddress takes such a handle only after Load or Find has recorded it, FreeLibrary
 * only while Load still has it counted.
 */
#include "platform/base/module.h"

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"

namespace fs = std::filesystem;

namespace {

// The kernel is no file: its handle is the address of this tag.
char g_kernelTag;
HMODULE KernelHandle() { return reinterpret_cast<HMODULE>(&g_kernelTag); }

struct KernelEntry {
  std::string_view name;
  FARPROC proc;
};

const std::array<KernelEntry, 3>& KernelEntries() {
  static const std::array<KernelEntry, 3> entries = {{
      {"SetThreadExecutionState", reinterpret_cast<FARPROC>(&SetThreadExecutionState)},
      {"GetNativeSystemInfo", reinterpret_cast<FARPROC>(&GetNativeSystemInfo)},
      {"IsWow64Process", reinterpret_cast<FARPROC>(&IsWow64Process)},
  }};
  return entries;
}

// The references LoadLibrary counted per loader handle, and every handle
// handed out (GetProcAddress accepts those only).
std::mutex g_mutex;
// Every key here is also in g_known; the reverse does not hold, as Find records a handle without
// counting it.
std::map<void*, unsigned> g_counted;
std::set<void*> g_known;

// A drive prefix counts even without a separator, so "C:x.dll" is no bare name and Load refuses it
// as not absolute.
bool HasFolder(std::string_view name) {
  return name.find_first_of("\\/") != std::string_view::npos ||
         (name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
          name[1] == ':');
}

std::string_view LastComponent(std::string_view name) {
  std::size_t sep = name.find_last_of("\\/");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

bool IsKernelName(std::string_view name) {
  std::string_view last = LastComponent(name);
  return ktr::FileNameEquals(last, "kernel32.dll") || ktr::FileNameEquals(last, "kernel32");
}

fs::path ProgramFolder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// A result of MAX_PATH or more means the path did not fit; the check also keeps the view within
// buf.
fs::path WindowsFolder(UINT (*get)(LPSTR, UINT)) {
  char buf[MAX_PATH] = {};
  UINT n = get(buf, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? fs::path() : ktr::MapWindowsPath(std::string_view(buf, n));
}

// The folders a bare name is looked for in.
std::vector<fs::path> SearchFolders() {
  // Built afresh on each call, so a changed install folder takes effect at the next search. A
  // folder that could not be determined is left out.
  std::vector<fs::path> folders;
  for (fs::path f : {ktr::InstallDir(), ProgramFolder(), WindowsFolder(&GetSystemDirectoryA),
                     WindowsFolder(&GetWindowsDirectoryA)})
    if (!f.empty()) folders.push_back(std::move(f));
  return folders;
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// Why a file that exists did not load.
DWORD LoadFailure(const fs::path& file, const char* reason) {
  char magic[4] = {};
  std::ifstream in(file, std::ios::binary);
  // The literal is split because "\x7fE" would read the E as another hex digit. A file shorter
  // than four bytes fails here too.
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, "\x7f" "ELF", 4) != 0) return ERROR_BAD_EXE_FORMAT;
  std::string_view why = reason ? reason : "";
  if (why.find("undefined symbol") != std::string_view::npos) return ERROR_PROC_NOT_FOUND;
  // The loader's message names the file it could not open: if a.so needs a missing b.so, it names
  // b.so and the result is 126. If it names the file itself, the result is 193.
  if (why.find("cannot open shared object file") != std::string_view::npos &&
      why.find(file.filename().string()) == std::string_view::npos)
    return ERROR_MOD_NOT_FOUND;  // a library it needs is missing
  return ERROR_BAD_EXE_FORMAT;  // wrong class, machine or layout
}

void Remember(void* handle) {
  std::lock_guard lock(g_mutex);
  g_known.insert(handle);
}

HMODULE Load(std::string_view name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (IsKernelName(name)) return KernelHandle();
  // FindLibrary would return an empty path for such a name as well; testing here reports 161
  // instead of 126.
  if (HasFolder(name) && !ktr::IsAbsoluteWindowsPath(name)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return nullptr;
  }
  fs::path file = ktr::FindLibrary(name);
  if (file.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  // RTLD_NOW resolves all symbols at once, so a missing import fails here and not at its first
  // call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    SetLastError(LoadFailure(file, dlerror()));
    return nullptr;
  }
  std::lock_guard lock(g_mutex);
  // dlopen returns the same handle for a library already loaded, so a second load raises its count
  // to 2.
  ++g_counted[handle];
  g_known.insert(handle);
  return reinterpret_cast<HMODULE>(handle);
}

HMODULE Find(const char* utf8OrNull) {
  if (!utf8OrNull) {
    void* self = dlopen(nullptr, RTLD_NOW);
    Remember(self);
    return reinterpret_cast<HMODULE>(self);
  }
  std::string_view name = utf8OrNull;
  if (IsKernelName(name)) return KernelHandle();
  fs::path file = ktr::FindLibrary(name);
  if (!file.empty()) {
    if (void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(handle);  // NOLOAD counted one more reference: give it back
      Remember(handle);
      return reinterpret_cast<HMODULE>(handle);
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

}  // namespace

namespace ktr {

fs::path FindLibrary(std::string_view name) {
  if (name.empty() || IsKernelName(name)) return {};
  if (HasFolder(name)) {
    // Code is taken only from a place that the name fixes on its own: no
    // current folder, ".." or share decides where it comes from.
    if (!IsAbsoluteWindowsPath(name)) return {};
    fs::path p = LibraryPath(fs::path(), name);
    return IsFile(p) ? p : fs::path();
  }
  for (const fs::path& folder : SearchFolders()) {
    // LibraryPath returns a path even when nothing exists there, hence the IsFile test before the
    // search stops.
    fs::path p = LibraryPath(folder, name);
    if (IsFile(p)) return p;
  }
  return {};
}

}  // namespace ktr

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(ktr::WideToUtf8(lpLibFileName));
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(ktr::AnsiToUtf8(lpLibFileName));
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (hLibModule == KernelHandle()) return TRUE;
  void* handle = hLibModule;
  {
    // The lock ends before dlclose, as a library's unload code may call back into these functions
    // and the mutex is not recursive.
    std::lock_guard lock(g_mutex);
    auto it = g_counted.find(handle);
    if (it == g_counted.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // After two loads the first call leaves 1, the second removes both records, and a third fails
    // with ERROR_INVALID_HANDLE.
    if (--it->second == 0) {
      g_counted.erase(it);
      g_known.erase(handle);
    }
  }
  if (dlclose(handle) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  // Must come before any use as a string: an ordinal is a small number, not an address that can be
  // read.
  if (!lpProcName || reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (hModule == KernelHandle()) {
    for (const KernelEntry& e : KernelEntries())
      if (e.name == lpProcName) return e.proc;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* handle = hModule;
  {
    std::lock_guard lock(g_mutex);
    // Null is refused explicitly because dlsym may take it as RTLD_DEFAULT and search the whole
    // program.
    if (!handle || !g_known.count(handle)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  void* proc = dlsym(handle, lpProcName);
  if (!proc) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(proc);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return Find(nullptr);
  std::string name = ktr::WideToUtf8(lpModuleName);
  return Find(name.c_str());
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
  if (!lpModuleName) return Find(nullptr);
  std::string name = ktr::AnsiToUtf8(lpModuleName);
  return Find(name.c_str());
}
