// The changed-address file of a port (ChangedAddress in the port folder) and
// the older PCODE file per printer address.
#pragma once
#include <filesystem>

#include "mon-lib/monitor.h"

namespace ktr::mon {

// Takes over the printer that the changed-address file names (its target
// into the job block, its alternative printer names into the message record)
// and the printer code of the address the port now uses. True also without a
// file; false after its event (the file unreadable, the port it names gone).
bool ReadChangedAddress(PortInfo* port);
// Writes the file naming `target`; false after its event.
bool WriteChangedAddress(PortInfo* port, PortInfo* target);
// With `deleteFile`: true when the file is gone (or was not there), false
// after its event. Without: whether the file exists.
bool DeleteChangedAddress(PortInfo* port, bool deleteFile);
// Whether the file exists (no event).
bool ExistChangedAddress(PortInfo* port);
// The printer code of the job's address from the older PCODE file (made with
// the port's code when missing); false when it could not be read or made.
bool ReadPcodeFile(PortInfo* port);
// Makes a PCODE file anew: "PORTNUM=1" and its line feed, "PCODE=" and
// `code` (kPrinterCodeSize bytes), and in the LAN-option/local build a line
// feed behind it; false when it cannot be opened or written.
bool CreatePcodeFile(const std::filesystem::path& path, const std::byte* code);

}  // namespace ktr::mon
