/*
 * Asks an outside library, through one record of words, whether a message still needs a notice,
 * and hands the library's result back unchanged. The library is found through a registry value and
 * loaded by the first call that needs it. Its handle then stays in a variable shared by all
 * threads and guarded by a lock.
 */
#include "Mon/ktrsndmg/nt/sender_pstd.h"

#include <cstring>
#include <mutex>

#include "outside/pstd/pstd.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/registry/registry.h"

namespace ktr::snd {

namespace {

namespace N = ktr::pstd::NeedNotice;
using ktr::pstd::kComponentKey;
using ktr::pstd::kComponentValue;
constexpr DWORD kFolderMax = 260;

// Guards g_module, so two first calls cannot both load the library. It is released before the
// library's entry runs.
std::mutex g_lock;
HMODULE g_module = nullptr;  // kept for the life of the process

// The library's entry: 0 with it, or the wrapper's result.
int Entry(ktr::pstd::PFN_PstdEntry& entry) {
  std::lock_guard lock(g_lock);
  if (!g_module) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kComponentKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return kPstdNotAvailable;
    // The query may fill at most 260 of these 261 zeroed bytes, so a value stored without its
    // ending zero still ends here.
    char folder[kFolderMax + 1] = {};
    DWORD type = 0, size = kFolderMax;
    const LSTATUS rc = RegQueryValueExA(key, kComponentValue, nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || folder[0] == '\0') return kPstdNotAvailable;
    const std::string path = std::string(folder, strnlen(folder, kFolderMax)) + "\\" + ktr::pstd::kLibraryFile;
    g_module = LoadLibraryA(path.c_str());
    if (!g_module) {
      const DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_MOD_NOT_FOUND ? kPstdNotAvailable : kPstdFailed;
    }
  }
  entry = reinterpret_cast<ktr::pstd::PFN_PstdEntry>(GetProcAddress(g_module, ktr::pstd::kNeedSendNoticeEntry));
  return entry ? 0 : kPstdNotAvailable;
}

}  // namespace

int PstdNeedSendNoticeMessage(void* dataBlock, const char* prtClt, const char* printer, DWORD jobId, char* buffer,
                              DWORD length) {
  if (!dataBlock || !prtClt || !printer || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kPstdFailed;
  }
  // Cleared before the library is looked up, so the buffer is also empty when that lookup fails.
  std::memset(buffer, 0, length);
  ktr::pstd::PFN_PstdEntry entry = nullptr;
  if (const int rc = Entry(entry); rc != 0) return rc;
  ktr::pstd::Word record[N::kWords] = {};
  record[N::JobId] = jobId;
  record[N::Printer] = reinterpret_cast<ktr::pstd::Word>(printer);
  record[N::Data] = reinterpret_cast<ktr::pstd::Word>(dataBlock);
  record[N::PrtClt] = reinterpret_cast<ktr::pstd::Word>(prtClt);
  record[N::Buffer] = reinterpret_cast<ktr::pstd::Word>(buffer);
  record[N::Length] = length;
  const int result = entry(record);
  // Ends the text even if the library filled the whole buffer; with length 0 the index would wrap
  // around.
  if (length) buffer[length - 1] = '\0';
  return result;
}

}  // namespace ktr::snd
