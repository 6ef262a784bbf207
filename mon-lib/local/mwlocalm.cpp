// The local port monitor: the monitor library with the local port kind engine.
#include "mon-lib/entry.h"
#include "mon-lib/local/local_kind.h"
#include "mon-lib/profile.h"

namespace {
__attribute__((constructor)) void Attach() {
  ktr::mon::SetMonitorProfile(ktr::mon::MonitorProfile::LanLocal);
  ktr::mon::LibraryAttach();
  ktr::mon::SetKindEngine(ktr::local::TheLocalKindEngine());
}
}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(PMONITORINIT pMonitorInit,
                                                                                    PHANDLE phMonitor) {
  return ktr::mon::InitializePrintMonitor2(pMonitorInit, phMonitor);
}
