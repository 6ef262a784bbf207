#include "platform/spooler/monitor_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/registry/registry.h"
#include "platform/spooler/identity_internal.h"

namespace ktr::spooler {
namespace {

constexpr DWORD kProcNotFound = 127;  // ERROR_PROC_NOT_FOUND

HKEY Key(HANDLE h) { return static_cast<HKEY>(h); }

// The monitor a registry call comes from, when the key is one of its own.
LoadedMonitor* Owner(HANDLE hSpooler, HANDLE key) {
  auto* m = static_cast<LoadedMonitor*>(hSpooler);
  if (!m || !m->OwnsKey(key)) return nullptr;
  return m;
}

LONG CreateKey(HANDLE hcKey, LPCWSTR pszSubKey, DWORD dwOptions, REGSAM samDesired,
               PSECURITY_ATTRIBUTES pSecurityAttributes, PHANDLE phckResult, PDWORD pdwDisposition,
               HANDLE hSpooler) {
  RecordIdentityEvent("CreateKey");
  if (!phckResult) return ERROR_INVALID_PARAMETER;
  *phckResult = nullptr;
  LoadedMonitor* m = Owner(hSpooler, hcKey);
  if (!m) return ERROR_INVALID_HANDLE;
  HKEY out = nullptr;
  LONG rc = RegCreateKeyExW(Key(hcKey), pszSubKey, 0, nullptr, dwOptions, samDesired,
                            pSecurityAttributes, &out, pdwDisposition);
  if (rc == ERROR_SUCCESS) {
    *phckResult = static_cast<HANDLE>(out);
    m->AddKey(out);
  }
  return rc;
}

LONG OpenKey(HANDLE hcKey, LPCWSTR pszSubKey, REGSAM samDesired, PHANDLE phkResult, HANDLE hSpooler) {
  RecordIdentityEvent("OpenKey");
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  LoadedMonitor* m = Owner(hSpooler, hcKey);
  if (!m) return ERROR_INVALID_HANDLE;
  HKEY out = nullptr;
  LONG rc = RegOpenKeyExW(Key(hcKey), pszSubKey, 0, samDesired, &out);
  if (rc == ERROR_SUCCESS) {
    *phkResult = static_cast<HANDLE>(out);
    m->AddKey(out);
  }
  return rc;
}

LONG CloseKey(HANDLE hcKey, HANDLE hSpooler) {
  RecordIdentityEvent("CloseKey");
  auto* m = static_cast<LoadedMonitor*>(hSpooler);
  // The root stays open for the monitor's life.
  if (!m || !m->OwnsKey(hcKey) || hcKey == m->RootKey()) return ERROR_INVALID_HANDLE;
  m->RemoveKey(hcKey);
  return RegCloseKey(Key(hcKey));
}

LONG DeleteKey(HANDLE hcKey, LPCWSTR pszSubKey, HANDLE hSpooler) {
  RecordIdentityEvent("DeleteKey");
  if (!Owner(hSpooler, hcKey)) return ERROR_INVALID_HANDLE;
  return RegDeleteKeyW(Key(hcKey), pszSubKey);
}

LONG EnumKey(HANDLE hcKey, DWORD dwIndex, LPWSTR pszName, PDWORD pcchName,
             PFILETIME pftLastWriteTime, HANDLE hSpooler) {
  RecordIdentityEvent("EnumKey");
  if (!Owner(hSpooler, hcKey)) return ERROR_INVALID_HANDLE;
  return RegEnumKeyExW(Key(hcKey), dwIndex, pszName, pcchName, nullptr, nullptr, nullptr,
                       pftLastWriteTime);
}

LONG QueryInfoKey(HANDLE hcKey, PDWORD pcSubKeys, PDWORD pcbKey, PDWORD pcValues, PDWORD pcbValue,
                  PDWORD pcbData, PDWORD pcbSecurityDescriptor, PFILETIME pftLastWriteTime,
                  HANDLE hSpooler) {
  RecordIdentityEvent("QueryInfoKey");
  if (!Owner(hSpooler, hcKey)) return ERROR_INVALID_HANDLE;
  return RegQueryInfoKeyW(Key(hcKey), nullptr, nullptr, nullptr, pcSubKeys, pcbKey, nullptr,
                          pcValues, pcbValue, pcbData, pcbSecurityDescriptor, pftLastWriteTime);
}

LONG SetValue(HANDLE hcKey, LPCWSTR pszValue, DWORD dwType, const BYTE* pData, DWORD cbData,
              HANDLE hSpooler) {
  RecordIdentityEvent("SetValue");
  if (!Owner(hSpooler, hcKey)) return ERROR_INVALID_HANDLE;
  return RegSetValueExW(Key(hcKey), pszValue, 0, dwType, pData, cbData);
}

LONG DeleteValue(HANDLE hcKey, LPCWSTR pszValue, HANDLE hSpooler) {
  RecordIdentityEvent("DeleteValue");
  if (!Owner(hSpooler, hcKey)) return ERROR_INVALID_HANDLE;
  return RegDeleteValueW(Key(hcKey), pszValue);
}

LONG EnumValue(HANDLE hcKey, DWORD dwIndex, LPWSTR pszValue, PDWORD pcchValue, PDWORD pType,
               PBYTE pData, PDWORD pcbData, HANDLE hSpooler) {
  RecordIdentityEvent("EnumValue");
  if (!Owner(hSpooler, hcKey)) return ERROR_INVALID_HANDLE;
  return RegEnumValueW(Key(hcKey), dwIndex, pszValue, pcchValue, nullptr, pType, pData, pcbData);
}

LONG QueryValue(HANDLE hcKey, LPCWSTR pszValue, PDWORD pType, PBYTE pData, PDWORD pcbData,
                HANDLE hSpooler) {
  RecordIdentityEvent("QueryValue");
  if (!Owner(hSpooler, hcKey)) return ERROR_INVALID_HANDLE;
  return RegQueryValueExW(Key(hcKey), pszValue, nullptr, pType, pData, pcbData);
}

// The MONITORREG table a monitor gets: its functions act on the registry
// store; keys are registry handles; the spooler handle is the LoadedMonitor
// the call is for. Each call is entered in the identity trace with the
// identity it ran under.
const MONITORREG kRegistryFunctions = {
    sizeof(MONITORREG), CreateKey, OpenKey, CloseKey, DeleteKey, EnumKey,
    QueryInfoKey,       SetValue,  DeleteValue, EnumValue, QueryValue,
};

}  // namespace

bool LoadedMonitor::OwnsKey(HANDLE key) {
  if (key && key == rootKey_) return true;
  std::lock_guard lock(keysMu_);
  return keys_.count(key) != 0;
}

void LoadedMonitor::AddKey(HANDLE key) {
  std::lock_guard lock(keysMu_);
  keys_.insert(key);
}

void LoadedMonitor::RemoveKey(HANDLE key) {
  std::lock_guard lock(keysMu_);
  keys_.erase(key);
}

std::unique_ptr<LoadedMonitor> LoadedMonitor::Load(const std::u16string& name,
                                                   const std::filesystem::path& library,
                                                   BOOL bLocal, DWORD& error) {
  std::unique_ptr<LoadedMonitor> m(new LoadedMonitor);
  m->name_ = name;
  m->library_ = library;
  m->dl_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->dl_) {
    error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  auto init = reinterpret_cast<PFN_InitializePrintMonitor2>(
      ::dlsym(m->dl_, kInitializePrintMonitor2Name));
  if (!init) {
    error = kProcNotFound;
    return nullptr;
  }
  HKEY root = nullptr;
  std::u16string keyPath = std::u16string(kMonitorsKey) + u"\\" + name;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &root, nullptr);
  if (rc != ERROR_SUCCESS) {
    error = static_cast<DWORD>(rc);
    return nullptr;
  }
  m->rootKey_ = root;
  m->reg_ = kRegistryFunctions;
  m->init_.cbSize = sizeof(MONITORINIT);
  m->init_.hSpooler = m.get();
  m->init_.hckRegistryRoot = m->rootKey_;
  m->init_.pMonitorReg = &m->reg_;
  m->init_.bLocal = bLocal;
  m->init_.pszServerName = nullptr;  // the local spooler
  SetLastError(ERROR_SUCCESS);
  HANDLE hMonitor = nullptr;
  LPMONITOR2 table = init(&m->init_, &hMonitor);
  if (!table) {
    error = GetLastError() != ERROR_SUCCESS ? GetLastError() : 1;
    return nullptr;
  }
  // Monitors built for a 32-bit spooler give the size of their table in
  // 32-bit slots; the members the spooler calls are the same, so only the
  // members the given size covers in either reckoning are taken.
  size_t slots = table->cbSize / sizeof(void*);
  if (table->cbSize % 4 == 0 && table->cbSize / 4 <= 22) slots = std::max<size_t>(slots, table->cbSize / 4);
  slots = std::min<size_t>(slots, 22);
  std::memset(&m->table_, 0, sizeof m->table_);
  std::memcpy(&m->table_, table, std::max<size_t>(slots, 1) * sizeof(void*));
  m->table_.cbSize = table->cbSize;
  m->hMonitor_ = hMonitor;
  error = ERROR_SUCCESS;
  return m;
}

LoadedMonitor::~LoadedMonitor() {
  if (hMonitor_ && table_.pfnShutdown) table_.pfnShutdown(hMonitor_);
  if (rootKey_) RegCloseKey(Key(rootKey_));
  // Keys the monitor left open are closed with it.
  for (HANDLE key : keys_) RegCloseKey(Key(key));
  // The library stays loaded: a monitor may leave threads of its own behind
  // its Shutdown, and code they run must not be unmapped under them.
  (void)dl_;
}

}  // namespace ktr::spooler
