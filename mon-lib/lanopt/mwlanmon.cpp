// The LAN-option port monitor: the monitor library in its LAN-option/local
// build with the LAN-option port kind engine.
#include "mon-lib/entry.h"
#include "mon-lib/lanopt/lan_kind.h"
#include "mon-lib/profile.h"

namespace {
// Library attach: the profile, the monitor lock and the Xcv lock, and the kind engine.
__attribute__((constructor)) void Attach() {
  ktr::mon::SetMonitorProfile(ktr::mon::MonitorProfile::LanLocal);
  ktr::mon::LibraryAttach();
  ktr::mon::SetKindEngine(ktr::lanopt::TheLanKindEngine());
}
}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(PMONITORINIT pMonitorInit,
                                                                                    PHANDLE phMonitor) {
  return ktr::mon::InitializePrintMonitor2(pMonitorInit, phMonitor);
}
