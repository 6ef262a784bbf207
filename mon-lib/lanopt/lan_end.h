// The end of a LAN-option document and the spooler's view of its job.
#pragma once
#include "mon-lib/monitor.h"

namespace ktr::lanopt {

// The spooler's job status bits as the end of a document reads them: 0x4
// deleting and 0x100 deleted, 0x1 paused, 0x800 restarted, 0x80 printed.
struct LanSpoolState {
  bool Deleted = false;
  bool Paused = false;
  bool Restarted = false;
  bool Printed = false;
};
LanSpoolState LanSpoolStateOf(DWORD status);

bool Stopped(DWORD decision);
// Terminates the document at the printer (ICTL TERM), resending from the
// record file while the printer asks for it.
void LanFinishJob(ktr::mon::PortInfo& port);

}  // namespace ktr::lanopt
