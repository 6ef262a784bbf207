// Printer switching of a J port: the job moves to the alternative printer
// the operator named (one with the same driver, served by a port of this
// monitor), and the port goes back to its own printer when the data-file
// sender reaches a queued job that was queued for it. What moves is the
// job's printer target, the message record's printer names, the paper
// bookkeeping (the paper of the printer left is kept for it in the
// recovery store, the new printer's is taken from there) and the job's
// accounting stretch; the port's own settings stay as they are. The
// connection is the callers': they close it before and connect after.
#pragma once
#include "mon-lib/monitor.h"

namespace ktr::j {

using ktr::mon::PortInfo;

// 1 the port now works for the alternative printer, 0 nothing was changed
// (a printer's information unreadable, another driver, no port of this
// monitor; a failed pattern preload for the new printer also fails the
// job). Under continuous sending the move is JSwitchPrinter's; when it
// refuses, the switched and restore marks of the queue are cleared.
DWORD JChgPrtOnFault(PortInfo* port, const char16_t* altPrinterName);
// The move of the current queued job under continuous sending: 1 switched, 0 not.
DWORD JSwitchPrinter(PortInfo* port, const char16_t* altPrinterName);
// The port's own printer again, for the current queued job.
void JRestorePrinter(PortInfo* port);

}  // namespace ktr::j
