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

}  // namespace ktr::mon
