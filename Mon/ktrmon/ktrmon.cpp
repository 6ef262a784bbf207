// The J port monitor: the monitor library with the J port kind engine.
#include "engine/j_kind.h"
#include "mon-lib/entry.h"

namespace {
// Library attach: the monitor lock and the Xcv lock, and the kind engine.
__attribute__((constructor)) void Attach() {
  ktr::mon::LibraryAttach();
  ktr::mon::SetKindEngine(ktr::j::TheJKindEngine());
}
}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(PMONITORINIT pMonitorInit,
                                                                                    PHANDLE phMonitor) {
  return ktr::mon::InitializePrintMonitor2(pMonitorInit, phMonitor);
}
