// The GR engine's WritePort body: the job-attribute header at the head of a
// job (gathered across WritePort buffers when it is cut), the record file, and
// the job's data into the send buffer and on to the printer in blocks.
#pragma once
#include "engine/gr_kind.h"
#include "ntcom/src/ktrgrcat/scan_types.h"

namespace ktr::gr {

// Idle time after which the printer is polled before more data go out.
inline constexpr DWORD kStatusPollIdleMs = 150000;

// Whether the job's form (the paper code of the job) is one of the
// comma-separated entries of the port's FormChk list (whole, case-sensitive;
// never for an empty list).
bool ChkFormName(PortInfo* port);

// Status poll of a printer idle for more than kStatusPollIdleMs; a printer
// that asks for a resend gets it here. False when the job failed.
bool ChkPrtStatusResend(PortInfo* port);
// The status poll itself: go on (also when no poll was due), rebuilt (the
// pages are to be resent), or stop (the job is marked failed).
ktr::mon::RunResult PollIdlePrinter(PortInfo* port);

// The pages of the job's data (counted while the port keeps its
// conversation between jobs): each whole page counts for the newest queued
// job and for the conversation; `end` counts a last page without its end.
void CountJobPages(PortInfo* port, const BYTE* data, DWORD length, bool end = false);

// The job-attribute scanner of the port (made on first use) and its release
// at port close.
ktr::grcat::GrScanArea& ScanAreaOf(PortInfo* port);
void ReleaseScanArea(PortInfo* port);

}  // namespace ktr::gr
