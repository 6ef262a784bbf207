// The GR port monitor: the monitor library with the GR port kind engine.
#include "engine/gr_kind.h"
#include "mon-lib/entry.h"

namespace {
// Library attach: the monitor lock and the Xcv lock, and the kind engine.
__attribute__((constructor)) void Attach() {
  ktr::mon::LibraryAttach();
  ktr::mon::SetKindEngine(ktr::gr::TheGrKindEngine());
}
}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(PMONITORINIT pMonitorInit,
                                                                                    PHANDLE phMonitor) {
  return ktr::mon::InitializePrintMonitor2(pMonitorInit, phMonitor);
}
