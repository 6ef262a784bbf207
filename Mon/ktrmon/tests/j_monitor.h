// The monitor library linked into the test program with the J kind engine,
// started on the registry store below the J monitor's key as the spooler
// starts it (its registry callbacks are the spooler side's).
#pragma once
#include <string>
#include <string_view>

#include "engine/j_kind.h"
#include "tests/monitor_host.h"

namespace ktr::jtest {

inline constexpr char16_t kJMonitorKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network Port";
inline std::u16string JPortKey(std::u16string_view port) {
  return std::u16string(kJMonitorKey) + u"\\Port\\" + std::u16string(port);
}

class StaticJMonitor : public ktr::grtest::LinkedMonitor {
 public:
  StaticJMonitor() : LinkedMonitor(ktr::j::TheJKindEngine(), TRUE, u"", kJMonitorKey) {}
};

}  // namespace ktr::jtest
