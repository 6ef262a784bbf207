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

// Sends one piece (at most 4096 bytes). `resending`: the piece is read back
// from the record file.
PieceResult LanSendPiece(PortInfo& port, std::span<const std::uint8_t> piece, bool resending);

// The record step of the parser plus the resume-page skip, the PCODE
// comparison and the page arithmetic; false on a format error.
bool LanProcessBlock(PortInfo& port);

// Event 1002 of a format error in the job data, the format-error word 1 and
// the abort mark.
void LanFormatError(PortInfo& port);

// The record file's attributes for the port's RecFileAttribute.
DWORD LanRecFileAttributes(DWORD recFileAttribute);

// Resends the current job from its record file: 0 failed, 1 done, 2 again.
ktr::mon::ResendResult LanResendFromFile(PortInfo& port);

}  // namespace ktr::lanopt
