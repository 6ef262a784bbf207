// The GR engine's WritePort body: the job-attribute header at the head of a
// job (gathered across WritePort buffers when it is cut), the record file, and
// the job's data into the send buffer and on to the printer in blocks.
#pragma once
#include "engine/gr_kind.h"
#include "ntcom/src/ktrgrcat/scan_types.h"

namespace ktr::gr {

// Idle time after which the printer is polled before more data go out.
inline constexpr DWORD kStatusPollIdleMs = 150000;

// 0 when the job's form (the paper code of the job) is one of the
// comma-separated entries of the port's FormChk list (whole, case-sensitive),
// else 1 (also for an empty list).
int ChkFormName(PortInfo* port);

// Status poll of a printer idle for more than kStatusPollIdleMs. Timed: go
// on, stop, or rebuilt (the printer asks for a resend). Resend: runs that
// resend itself; false when the job failed.
ktr::mon::RunResult ChkPrtStatusTimed(PortInfo* port);
bool ChkPrtStatusResend(PortInfo* port);

// The job-attribute scanner of the port (made on first use) and its release
// at port close.
ktr::grcat::GrScanArea& ScanAreaOf(PortInfo* port);
void ReleaseScanArea(PortInfo* port);

}  // namespace ktr::gr
