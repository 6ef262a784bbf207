// Recovery commands in setup frames that a resumed job sends again: the
// printer's own recovery after paper out ("/|") and after the end of printing
// ("/}") is switched off in the copy, by the port's settings, so that the
// printer does not recover a second time on top of the monitor's resend.
#pragma once
#include <cstdint>
#include <span>

#include "ktrgrcat/scan_types.h"

namespace ktr::grcat {

// Rewrites the frame in place. The page count of port.Split (0 without one)
// tells how far the job has come. The walk stops at the first byte that is
// neither ESC nor FS, and at the frame's end.
void FixRecoveryCommands(const GrScanArea& port, std::span<std::uint8_t> frame, std::int32_t targetPage);

}  // namespace ktr::grcat
