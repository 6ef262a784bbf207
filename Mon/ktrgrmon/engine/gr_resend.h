// The resend of a GR job's pages from its record file: after the printer
// lost data (a dropped connection, a silent printer, a re-open after a
// printer condition) or the operator asked for a restart from a page, the
// pages from the restart page on go to the printer again, read from the
// record file, behind the printer state that was in force at that page.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/gr_block.h"
#include "engine/gr_kind.h"
#include "mon-lib/conn/conn.h"
#include "ntcom/src/ktrgrcat/scan_types.h"

namespace ktr::gr {

// The search of the restart page in the record file. While the job's data
// still come (WritePort), a restart page that lies beyond the data recorded
// so far is looked for again as the data grow, from where the search stood.
struct ResendSearch {
  DWORD page = 0;            // the pages before the restart page
  ktr::grcat::GrScanArea scan;
  std::uint64_t readPos = 0;  // the next byte to scan
  bool found = false;
  std::uint64_t pageStart = 0;  // where the restart page begins (found)
};

// Resends the pages of the current job from the restart page (JobState
// PrintedPages: the pages before it) on. Done: sent, or nothing to send yet
// (GrPortPart::SendFlush 1: the restart page lies beyond the data recorded so
// far; with the job's data complete the job's last page is sent again in
// its place). More: the printer asked for a restart again while the pages
// went: the caller runs its form check and calls again. Failed: the job
// cannot go on (no record file, a file or printer failure).
ktr::mon::ResendResult ResendFromRecFile(PortInfo* port);

// The paper-form check of a resend (ChkFormChange), with the output
// routines' nesting raised by one in page-split mode.
FormCheck ChkFormChangeSplit(PortInfo* port);

// The callers' resend loop: the paper-form check while it is due, then the
// resend until it is not asked again. False when the job failed (Pending
// 0x1 set) or the form check stopped it.
bool ResendLoop(PortInfo* port);

// The send buffer's bytes are in the record file and went (or go) from there:
// the buffer is emptied.
void DropSentBuffer(PortInfo* port);

// Sends one block of the job's data as a "WRT " request and evaluates the
// reply; a failed exchange goes through the operator's message 3020.
ktr::mon::RunResult SendRecordBlock(PortInfo* port, const std::uint8_t* data, DWORD length);

// Event 1000 of a record-file failure: "%X-%X-%X" (code, value, system error).
void RecordFileEvent(PortInfo* port, DWORD code, DWORD value, DWORD error);

// Raises an operator message about the job's record file (6012, 1200):
// ButtonSet 1, its answer is not used.
void RaiseRecordMessage(PortInfo* port, DWORD msgNumber);

}  // namespace ktr::gr
