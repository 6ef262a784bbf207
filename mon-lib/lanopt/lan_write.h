// The LAN-option data path's parts that the resend shares: one piece of job
// data through the record processing and out as "WRT " requests.
#pragma once
#include <cstdint>
#include <span>

#include "mon-lib/kind.h"
#include "mon-lib/lanopt/lan_run.h"
#include "mon-lib/monitor.h"

namespace ktr::lanopt {

// The outcome of a piece: sent (or left for later input), the job stops, or
// the printer asked for a resend from the record file (only while resending;
// the data path runs the resend loop itself).
enum class PieceResult { Sent, Stop, Resend };

// One "WRT " of the send buffer and its evaluation, with the resend loop
// when the printer asks for it (while resending the caller runs it).
PieceResult LanSendBuffer(PortInfo& port, bool resending);

// The job-end trailer that fits the job's n-up value as one "WRT ", for
// printers of type 0x81 only; false when the job stops.
bool LanSendJobEndTrailer(PortInfo& port);

// After a restart from a page, once the printer has that page (the data have
// passed it, or the job ends): ICTL TERM, then message 1100 asks whether the
// job goes on. Stop: the job stops (the abort mark is set); Done: it goes on
// (on a restarted session when the operator restarted it); Resend: the
// session was restarted and the job is to go again from its record file.
LanRun LanAskResumePage(PortInfo& port, bool withTerm);

// Sends one piece (at most 4096 bytes). `resending`: the piece is read back
// from the record file.
PieceResult LanSendPiece(PortInfo& port, std::span<const std::uint8_t> piece, bool resending);

// The record step of the parser plus the resume-page skip, the PCODE
// comparison and the page arithmetic; false on a format error.
bool LanProcessBlock(PortInfo& port);

// Event 1002 of a format error in the job data, the format-error word 1 and
// the abort mark.
void LanFormatError(PortInfo& port);

// The record file's attributes for the port's RecFileAttribute, for a job
// queued in a kept session or not.
DWORD LanRecFileAttributes(DWORD recFileAttribute, bool keptSession);

// Resends from the record files: 0 failed, 1 done, 2 again. The current
// job from its own file, from the page after those printed; in a kept
// session the queued jobs in turn, each from its resume page, passing over
// those the spooler no longer prints.
ktr::mon::ResendResult LanResendFromFile(PortInfo& port);
ktr::mon::ResendResult LanResendContEntries(PortInfo& port);
ktr::mon::ResendResult LanResendFromRecFile(PortInfo& port);

}  // namespace ktr::lanopt
