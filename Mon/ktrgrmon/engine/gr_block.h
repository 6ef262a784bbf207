// The GR engine's block output: the send buffer goes to the printer as "WRT "
// requests, and a failed exchange turns into the operator's message 3020.
#pragma once
#include "engine/gr_kind.h"
#include "ntcom/src/ktrgrcat/scan_types.h"

namespace ktr::gr {

// Results of SendBlocks: failed (the job is marked), done, the conversation
// was rebuilt and the caller resends (ResendByCaller) or the pages went again
// from the record file here (ResendDone); in page-split mode one block went
// and the caller has more output (MoreOutput), or bytes are left in the
// buffer after the first or the second output phase.
enum class SendResult { Failed, Done, ResendByCaller, ResendDone, MoreOutput, LeftAfterFirst, LeftAfterSecond };

// Sends SendBuf (the send block's block buffer from SendPos, SendLen bytes)
// in blocks of `threshold` bytes; with SendFlush set also the shorter tail.
// `more` > 0:
// the caller has more output (page-split mode ends after one block).
SendResult SendBlocks(PortInfo* port, DWORD threshold, int more, int phase, int callerResends);

// Sends one "WRT " block of job data as it lies in the caller's buffer:
// Done, Failed (the job is marked), or the fault recovery's result when the
// conversation was rebuilt (the pages go again from the record file, which
// holds the block).
SendResult SendBlockInPlace(PortInfo* port, const std::uint8_t* data, DWORD length, int callerResends = 0);

// The operator conversation after a failed exchange: events 1000, 301 or
// 302, then message 3020 with the restart page. When the operator's continue
// or restart brought the conversation back: the answer of PrtRunCommand with
// the resume code (go on, or rebuilt: resend), else Stop with the job marked.
ktr::mon::RunResult ExchangeFailure(PortInfo* port, const std::uint8_t* requestHeader);

// Runs the operator conversation of the message set up in the record. True
// when the operator continued or restarts from a page; else the job is
// marked broken off (connection broken, abort) and false.
bool OperatorResumes(PortInfo* port);

// Closes the printer's current print data with ICTL TERM (in page-split
// mode after sending what the send buffer holds). False when it failed.
bool FlushAndTerminate(PortInfo* port);

// The end of a one-page reprint (the operator's restart from a page with
// RecoveryMode 3): when the reprinted page is out, the printer's print data
// are closed (the send buffer flushed, ICTL TERM) and message 1100 asks the
// operator where to go on. GoOn: the job goes on behind the reprinted page
// (also when no reprint is pending); Failed: the job stops (marked);
// ResendByCaller: the operator asked for a restart again, or the printer
// asks for a resend: the caller runs it from the record file.
enum class PageEndResult { Failed, GoOn, ResendByCaller };
PageEndResult RestartPageEnd(PortInfo* port);

// The answer of the paper-form check: go on, stop (the job failed or is to
// be held or deleted), a resend is due and the caller does it, or (page-split
// mode) the resend that ended the print file before the form message looks
// for its restart page in the data still to come.
enum class FormCheck { Stop, GoOn, ResendByCaller, WaitForData };

// The printer's information block names another holder than this monitor
// (the holder check of the recovery store): what the printer holds, its
// paper among it, may have been changed since this host used it.
bool PrinterHoldsOthersForm(PortInfo* port);

// Compares the job's paper form with the printer's and, when they differ,
// asks the operator (message 1110) to change the paper.
FormCheck ChkJobForm(PortInfo* port, int callerResends);

// Carries the decoded job attributes into the message record, the job's
// paper form and the banner choice. `mode`: 1 from the WritePort worker, 2
// from the data processing.
void ApplyJobAttributes(PortInfo* port, int mode, const ktr::grcat::JobAttrInfo& attrs);

// The job is in page-split mode (the job data are split into pages).
bool PageSplitMode(PortInfo* port);

}  // namespace ktr::gr
