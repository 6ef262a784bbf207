// The monitor library linked into the test program with the J kind engine,
// started on the registry store below the J monitor's key as the spooler
// starts it (its registry callbacks are the spooler side's).
#pragma once
#include <string>
#include <string_view>

#include "engine/j_kind.h"
#include "mon-lib/entry.h"
#include "tests/monitor_host.h"

namespace ktr::jtest {

inline constexpr char16_t kJMonitorKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network Port";
inline std::u16string JPortKey(std::u16string_view port) {
  return std::u16string(kJMonitorKey) + u"\\Port\\" + std::u16string(port);
}

class StaticJMonitor {
 public:
  StaticJMonitor() : side_(TRUE, u"", kJMonitorKey) {
    ktr::mon::LibraryAttach();
    ktr::mon::SetKindEngine(ktr::j::TheJKindEngine());
  }
  ~StaticJMonitor() { Stop(); }
  bool Start() {
    HANDLE h = nullptr;
    table_ = ktr::mon::InitializePrintMonitor2(side_.init(), &h);
    mon_ = static_cast<ktr::mon::LocalMonInfo*>(h);
    return table_ != nullptr;
  }
  void Stop() {
    if (mon_) ktr::mon::Shutdown(mon_);
    mon_ = nullptr;
    table_ = nullptr;
  }
  ktr::mon::LocalMonInfo* mon() const { return mon_; }
  const MONITOR2* table() const { return table_; }
  ktr::mon::PortInfo* Port(std::u16string_view name) const { return mon_ ? mon_->PortList.Find(name) : nullptr; }

 private:
  ktr::grtest::SpoolerSide side_;
  ktr::mon::LocalMonInfo* mon_ = nullptr;
  MONITOR2* table_ = nullptr;
};

}  // namespace ktr::jtest
