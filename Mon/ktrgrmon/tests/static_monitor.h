// The monitor library linked into the test program with the GR kind engine,
// started on the registry store as the spooler starts it.
#pragma once
#include "engine/gr_kind.h"
#include "mon-lib/entry.h"
#include "tests/monitor_host.h"

namespace ktr::grtest {

class StaticMonitor {
 public:
  explicit StaticMonitor(BOOL local = TRUE, std::u16string server = u"", DWORD lockError = 0, DWORD xcvError = 0)
      : side_(local, std::move(server)) {
    ktr::mon::LibraryAttach(lockError, xcvError);
    ktr::mon::SetKindEngine(ktr::gr::TheGrKindEngine());
  }
  ~StaticMonitor() { Stop(); }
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
  // The MONITOR2 table InitializePrintMonitor2 handed out (null before Start).
  const MONITOR2* table() const { return table_; }
  ktr::mon::PortInfo* Port(std::u16string_view name) const { return mon_ ? mon_->PortList.Find(name) : nullptr; }

 private:
  SpoolerSide side_;
  ktr::mon::LocalMonInfo* mon_ = nullptr;
  MONITOR2* table_ = nullptr;
};

}  // namespace ktr::grtest
