// Recovery commands in setup frames that a resumed job sends again: the
// printer's own recovery after paper out ("/|") and after the end of printing
// ("/}") is switched off in the copy, by the port's settings, so that the
// printer does not recover a second time on top of the monitor's resend.
#pragma once
#include <cstdint>
#include <span>

#include "ktrgrcat/scan_types.h"

namespace ktr::grcat {

// Where the walk over the bytes ended. A frame handed over in parts is
// walked on from there: the bytes of a sequence cut at the end (`Cut`, from
// `End` on) go again in front of the frame's next bytes, and `Skip` bytes of
// data a sequence passes over lie beyond the end.
struct RecoveryWalk {
  std::size_t End = 0;
  bool Cut = false;
  bool Done = false;  // a byte that is neither ESC nor FS ended the walk
  std::uint64_t Skip = 0;
};

// Rewrites the frame in place. The page count of port.Split (0 without one)
// tells how far the job has come. The walk stops at the first byte that is
// neither ESC nor FS, and at the frame's end.
RecoveryWalk FixRecoveryCommands(const GrScanArea& port, std::span<std::uint8_t> frame, std::int32_t targetPage);

}  // namespace ktr::grcat
