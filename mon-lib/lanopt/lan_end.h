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
// Ends the printer session: CLOS of the open document, RELS of the
// assigned printer (the socket stays).
void LanReleasePrinter(ktr::mon::PortInfo& port);
// After the operator chose to restart from a page: once the data have
// passed that page the printer prints what it holds and the operator is
// asked whether the job goes on (message 1100), for as long as the answer
// is a restart from a page.
void LanRecoverAtEndDoc(ktr::mon::PortInfo& port);
// A kept session: waits (polling the printer) until the queued jobs before
// `target` are printed and ended, resending them when the printer asks for
// it; a job that fails meanwhile ends, and the session is opened again for
// the jobs behind it.
void LanEndContJobsTo(ktr::mon::PortInfo& port, ktr::mon::ContJobEntry* target);

}  // namespace ktr::lanopt
