// Owners of the handles the monitor opens: registry keys of the system's
// registry, keys below the monitor's key opened through the spooler's
// registry operations, loaded libraries (and spooler printer handles,
// spool_printer.h). Each is
// closed when its owner goes; where a caller reports a failed close, it
// closes explicitly and reads the result.
#pragma once
#include <string>
#include <utility>

#include "mon-lib/monitor.h"
#include "mon-lib/spool_printer.h"
#include "platform/base/module.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {

// A key of the system's registry (RegOpenKeyExW, RegCreateKeyExW).
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { reset(); }
  RegKey(RegKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
  RegKey& operator=(RegKey&& o) noexcept {
    if (this != &o) {
      reset();
      key_ = std::exchange(o.key_, nullptr);
    }
    return *this;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // RegOpenKeyExW below `root`; the key is held on success.
  LSTATUS Open(HKEY root, const char16_t* path, REGSAM access) {
    reset();
    return RegOpenKeyExW(root, path, 0, access, &key_);
  }
  // RegOpenKeyExA below `root` (an ANSI path).
  LSTATUS OpenA(HKEY root, const char* path, REGSAM access) {
    reset();
    return RegOpenKeyExA(root, path, 0, access, &key_);
  }
  // RegCreateKeyExW below `root` (no class, no options, no security).
  LSTATUS Create(HKEY root, const char16_t* path, REGSAM access) {
    reset();
    return RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key_, nullptr);
  }
  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  // Closes the key now: its result (0 without a key).
  LSTATUS Close() { return key_ ? RegCloseKey(std::exchange(key_, nullptr)) : ERROR_SUCCESS; }
  void reset() { Close(); }

 private:
  HKEY key_ = nullptr;
};

// A key below the monitor's key, opened through the port's (or the
// template's) registry operations and closed through them (RegCloseKeyOp).
class MonitorKey {
 public:
  explicit MonitorKey(PortInfo* port) : port_(port) {}
  ~MonitorKey() { Close(); }
  MonitorKey(const MonitorKey&) = delete;
  MonitorKey& operator=(const MonitorKey&) = delete;

  // RegOpenKeyOp (read access) of `path` with its `depth`: the spooler's result.
  LONG Open(std::u16string path, DWORD depth) {
    Close();
    return port_->RegOps->RegOpenKeyOp(port_, path.data(), 0, 0, &key_, &depth);
  }
  // RegCreateKeyOp (all access): the spooler's result.
  LONG Create(std::u16string path, DWORD depth) {
    Close();
    return port_->RegOps->RegCreateKeyOp(port_, path.data(), 0, 0, &key_, &depth);
  }
  REGKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  // Closes the key now: 0, or the spooler's error (0 without a key).
  LONG Close() {
    if (!key_) return 0;
    return port_->RegOps->RegCloseKeyOp(port_, std::exchange(key_, nullptr));
  }

 private:
  PortInfo* port_;
  REGKEY key_ = nullptr;
};

// A library loaded by name (LoadLibraryW), freed with FreeLibrary.
class LoadedLibrary {
 public:
  LoadedLibrary() = default;
  explicit LoadedLibrary(HMODULE module) : module_(module) {}
  ~LoadedLibrary() { reset(); }
  LoadedLibrary(LoadedLibrary&& o) noexcept : module_(std::exchange(o.module_, nullptr)) {}
  LoadedLibrary& operator=(LoadedLibrary&& o) noexcept {
    if (this != &o) {
      reset();
      module_ = std::exchange(o.module_, nullptr);
    }
    return *this;
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  HMODULE get() const { return module_; }
  explicit operator bool() const { return module_ != nullptr; }
  void reset() {
    if (module_) FreeLibrary(std::exchange(module_, nullptr));
  }

 private:
  HMODULE module_ = nullptr;
};

}  // namespace ktr::mon
