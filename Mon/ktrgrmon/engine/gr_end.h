// The end of a GR job: the last data and the printer's end of the job
// (ICTL TERM), the spooler job's ending by the job's outcome, and the
// release of the printer session or its hand-over to the watch thread.
#pragma once
#include "engine/gr_kind.h"

namespace ktr::gr {

// Ends the current job of the conversation at the printer: what page-split
// mode still holds, then ICTL TERM and its evaluation (a rebuilt
// conversation resends from the record file). An abnormal end sets
// JobState::Pending bit 0x1. `resendDue` (may be null) becomes 1 when the
// pages from the record file have not all gone out again.
void FinishJob(PortInfo* port, DWORD* resendDue);

// The same end step for a job whose operator asked to print a page again
// (Decision 3) while the release delay keeps the conversation open.
void RecoverAtEndDoc(PortInfo* port);

// The paper-form check at a recovery position (the start of the data, a
// resend, a reconnection): when the printer does not hold the job's form,
// the operator is asked to change it (message 1110). Stop (the job failed or
// is held or deleted), go on, or ResendByCaller: the conversation was
// re-opened and the pages are to be resent.
enum class FormCheck;
FormCheck ChkFormChange(PortInfo* port);

// Sends what the send buffer holds as the job's last "WRT " request and
// evaluates the reply. False when the job failed on the way.
bool SendLastData(PortInfo* port);

// The spooler's word after the job (or one of its copies) ended at the
// printer: a job deleted or paused in the spooler meanwhile (and, at the
// job's end, one held while its notices run) ends deleted or held, and the
// connection is opened anew so that the printer drops what it has not
// printed of it; a job the spooler restarted is cut.
void SpoolerCheckAfterEnd(PortInfo* port, bool jobEnd);

// The spooler job's ending without continuous sending, by the job's outcome:
// printed (sent to printer, then cancelled unless the printer keeps printed
// jobs), deleted (sent to printer, then cancelled) or held (paused). Leaves
// Pending clear. `status` is the spooler's status word read at the end.
void EndSpoolJob(PortInfo* port, DWORD status, bool event2000);

// A WritePort call of a job that has failed: the printer session is let go
// at once (CLOS, RELS, the socket closed) unless the spooler pauses, deletes
// or restarts the job; its data go nowhere.
void LetFailedJobGo(PortInfo* port);

}  // namespace ktr::gr
