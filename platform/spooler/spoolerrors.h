// Windows error numbers that only the spooler's functions give. They live in
// the spooler's namespace so that a later global definition cannot clash.
#pragma once
#include "platform/base/error.h"

namespace ktr::spooler {
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_PRINT_CANCELLED = 63;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
// The daemon runs but serves as many clients as it takes, or as many of this
// account's as it takes from one account, just now: the client functions try
// again for a while (kBusyRetryBound) before they give this up to their caller.
inline constexpr DWORD RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr DWORD ERROR_UNKNOWN_PRINTER_DRIVER = 1797;
inline constexpr DWORD ERROR_PRINTER_ALREADY_EXISTS = 1802;
inline constexpr DWORD ERROR_INVALID_DATATYPE = 1804;
inline constexpr DWORD ERROR_PRINTER_DELETED = 1905;
inline constexpr DWORD ERROR_SPL_NO_STARTDOC = 3003;
inline constexpr DWORD ERROR_PRINT_MONITOR_ALREADY_INSTALLED = 3006;
}  // namespace ktr::spooler
