// The port's settings from the registry: the Common key and the port key.
#pragma once
#include "mon-lib/monitor.h"

namespace ktr::mon {

void ReadRegAll(PortInfo* port, const char16_t* portName);
void ReadCommonReg(PortInfo* port, REGKEY key);
void ReadPortReg(PortInfo* port, REGKEY key, DWORD* flags);
// Event 1000 for a key or value the readers did not read (label at most 31 characters).
void ReportRegReadError(const char* label, DWORD error);

inline constexpr DWORD kChgPrtValidOffFlag = 0x2000;

}  // namespace ktr::mon
