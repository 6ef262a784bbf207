// The changed-address file of a port (ChangedAddress in the port folder) and
// the older PCODE file per printer address.
#pragma once
#include "mon-lib/monitor.h"

namespace ktr::mon {

DWORD ReadChangedAddress(PortInfo* port);
DWORD WriteChangedAddress(PortInfo* port, PortInfo* target);
DWORD DeleteChangedAddress(PortInfo* port, DWORD deleteSwitch);
DWORD ExistChangedAddress(PortInfo* port);
DWORD ReadPcodeFile(PortInfo* port);

// The kind engine's copy of the printer code (72 bytes at the start of the
// kind's part of the port entry).
inline constexpr std::size_t kPcodeCopySize = 72;

}  // namespace ktr::mon
