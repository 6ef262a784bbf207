// Printer switching: the job moves to an alternative printer that the
// operator named, one with the same printer driver served by a port of this
// monitor; that port's printer address, logical printer, TCP port and
// time-out become the job's printer target, so that the next connect goes
// there. The port's own settings stay as they are: the next job starts with
// its own printer again (unless the changed-address file carries the move).
#pragma once
#include <vector>

#include "mon-lib/monitor.h"

namespace ktr::mon {

// True when the job now goes to the alternative printer; false (the target
// unchanged) when a printer's information cannot be read, the drivers
// differ, or no port of this monitor serves the alternative printer. While a
// kept conversation is open the kind engine's SwitchPrinter decides.
// A kind engine with a switch of its own gets the call instead
// (KindEngine::ChgPrtOnFault).
bool ChgPrtOnFault(PortInfo* port, const char16_t* altPrinterName);
// The library's own form of it.
bool LibraryChgPrtOnFault(PortInfo* port, const char16_t* altPrinterName);

// The parts that the kind engine's own switch shares:
// the first port of this monitor among the printer's ports (a "," list; an
// empty name ends it); call under the monitor lock.
PortInfo* FindAlternativePort(PortInfo* port, const PRINTER_INFO_2W& alt);
// The job's printer target takes `target`'s address, logical printer, TCP
// port, time-out and address kind.
void TakeTarget(PortInfo* port, const PortInfo& target);
// The record's eight alternative printer names become `source`'s.
void TakeAltPrinterNames(SndMsgRec& rec, const PortInfo& source);
// The printer's level-2 information read through the spooler (an empty
// block when it cannot be read).
PrinterInfoBlock ReadPrinterInfo(const char16_t* name);
// Whether the two printers use the same driver (exact comparison).
bool SameDriver(const std::vector<BYTE>& current, const std::vector<BYTE>& alt);
// The job's accounting begins a new stretch on `printer` (letter "O"); a
// null or empty `printer` keeps the printer the accounting names.
void NewAccountingStretch(PortInfo* port, const char16_t* printer);

}  // namespace ktr::mon
