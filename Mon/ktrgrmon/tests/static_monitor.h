// The monitor library linked into the test program with the GR kind engine,
// started on the registry store as the spooler starts it.
#pragma once
#include "engine/gr_kind.h"
#include "tests/monitor_host.h"

namespace ktr::grtest {

class StaticMonitor : public LinkedMonitor {
 public:
  explicit StaticMonitor(BOOL local = TRUE, std::u16string server = u"", DWORD lockError = 0, DWORD xcvError = 0)
      : LinkedMonitor(ktr::gr::TheGrKindEngine(), local, std::move(server), kMonitorKey, lockError, xcvError) {}
};

}  // namespace ktr::grtest
