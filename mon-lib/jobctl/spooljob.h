// The spooler's view of the port's job: the status queries that the job flow
// and the operator conversations watch.
#pragma once
#include "mon-lib/monitor.h"

namespace ktr::mon {

// The spooler's status word of the port's job (JOB_STATUS_*), 0 when unknown;
// with continuous sending the current queued job's.
DWORD GetSpoolJobStatus(PortInfo* port);
// The job's spooler status when it holds any of paused, deleting, deleted or
// restart (the whole word), deleting (4) when the job no longer exists,
// else 0; through a printer handle of its own.
DWORD GetJobCancelStatus(const char16_t* printerName, DWORD jobId);
// The job's spooler status when it holds printing or printed, else 0.
DWORD GetJobPrintedStatus(const char16_t* printerName, DWORD jobId);

}  // namespace ktr::mon
