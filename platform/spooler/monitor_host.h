// One port monitor loaded into the spooler: its library, the MONITORINIT the
// spooler built for it (with registry functions that reach the registry below
// the monitor's key) and the MONITOR2 table and handle it returned.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/spooler/winspool.h"

namespace ktr::spooler {

// The registry key under HKEY_LOCAL_MACHINE below which monitors are registered.
inline constexpr char16_t kMonitorsKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
// The value of a monitor's key that names its library ("ktrgrmon.dll").
inline constexpr char16_t kDriverValue[] = u"Driver";

class LoadedMonitor {
 public:
  // Loads the library and starts the monitor. On failure returns null with a
  // Windows error code in `error` (126 library not found, 127 no entry point,
  // the monitor's last error or 1 when InitializePrintMonitor2 returned null).
  static std::unique_ptr<LoadedMonitor> Load(const std::u16string& name,
                                             const std::filesystem::path& library, BOOL bLocal,
                                             DWORD& error);
  ~LoadedMonitor();  // calls Shutdown, closes the registry root, unloads
  LoadedMonitor(const LoadedMonitor&) = delete;
  LoadedMonitor& operator=(const LoadedMonitor&) = delete;

  const std::u16string& name() const { return name_; }
  const MONITOR2& table() const { return table_; }
  HANDLE handle() const { return hMonitor_; }
  // The registry functions take only this monitor's root key and the keys
  // they gave it: a monitor cannot reach past its own key.
  bool OwnsKey(HANDLE key);
  HANDLE RootKey() const { return rootKey_; }
  void AddKey(HANDLE key);
  void RemoveKey(HANDLE key);
  const std::filesystem::path& library() const { return library_; }

 private:
  LoadedMonitor() = default;
  std::u16string name_;
  std::filesystem::path library_;
  void* dl_ = nullptr;
  MONITORREG reg_{};
  MONITORINIT init_{};
  HANDLE rootKey_ = nullptr;
  std::u16string serverName_;
  MONITOR2 table_{};
  HANDLE hMonitor_ = nullptr;
  std::mutex keysMu_;
  std::set<HANDLE> keys_;
};

}  // namespace ktr::spooler
