// The LAN-option printer's error codes: which operator message (number and
// sub-number) a printer error code and its detail bytes mean. The table is
// built in; no error-map file is read for this kind.
#pragma once
#include <cstdint>

#include "mon-lib/monitor.h"

namespace ktr::lanopt {

struct LanErrMessage {
  DWORD Message = 0;     // 0: not mapped
  DWORD SubNumber = 0;
  bool operator==(const LanErrMessage&) const = default;
};

// The table row for error code `code` with detail bytes d1, d2 and d3.
LanErrMessage MapLanErrCode(std::uint16_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3);

// The kind's mapper (lanlocal's ErrCodeMapper): the port's work area's error
// code and detail bytes into the message number and sub-number; true when a
// message follows.
bool LanMapErrCode(ktr::mon::PortInfo& port, DWORD& messageNumber, DWORD& subNumber);

}  // namespace ktr::lanopt
