// The services of the monitor that the job flow calls and that are not built
// yet, in one place. Each answers as a monitor without the service would:
// it does nothing, and it never reports work as done that it did not do (a
// caller that needs the work gets a failure and the job is held). The part
// that builds a service replaces its declaration here by its own module's.
// The kind engine's job steps that no engine has built yet are the answers of
// the KindEngine base class (kind.h), defined in first_forms.cpp as well.
#pragma once
#include "mon-lib/monitor.h"

namespace ktr::mon {

// Printer switching (to the alternative printer the operator named): true
// when switched. The first form makes no switch, so the callers ask again
// (message 3100) or end the job.
bool ChgPrtOnFault(PortInfo* port, const char16_t* altPrinterName);

// Job status notices: the notice receiver answered that the job is to be
// held, the notice was sent (or left out by the rate limit), or it was not
// sent. The first form sends nothing and says so; a job is held only on the
// receiver's answer, so nothing is held.
enum class NoticeResult { AnsweredHold, Sent, NotSent };
NoticeResult PpnSendStatus(PortInfo* port, DWORD state);

// The print-status service's timed record and the accounting figures of the
// printer's counters and printed pages: nothing is recorded.
void PsprSendTimed(PortInfo* port);
void AddPrinterCounts(PortInfo* port);
void AddPrintedPage(PortInfo* port);

}  // namespace ktr::mon
