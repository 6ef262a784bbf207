// Overlays of the GR kind: the overlay check, which makes sure the overlay
// file a job asks for ("OVD=") is in the overlay cache folder, asking the
// overlay library to produce it when it is not; and the overlay file sending,
// which puts the cached file into the job's stream, framed as one region, and
// into the record file.
//
// The overlay name comes from the job's header, which any user who can print
// writes: only a bare file name is taken (no "\", "/", ":" or ".."), the paths
// are built under the configured overlay folders, and each path must stay
// inside its folder once made canonical.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/gr_kind.h"

namespace ktr::gr {

// Where the overlay check stopped.
namespace OvlPos {
inline constexpr DWORD FileName = 0x780;
inline constexpr DWORD CachePath = 0x781;
inline constexpr DWORD CacheLookup = 0x782;
inline constexpr DWORD NotCached = 0x783;
inline constexpr DWORD SourceFolder = 0x785;
inline constexpr DWORD SourceTooLong = 0x786;
inline constexpr DWORD ComponentPath = 0x790;
inline constexpr DWORD LoadLibrary = 0x791;
inline constexpr DWORD FindEntry = 0x792;
inline constexpr DWORD AfterCall = 0x7A0;
}  // namespace OvlPos

// Results of the check besides the library's own.
inline constexpr DWORD kOvlBadName = 100;    // a name too short, unsafe, or a path too long
inline constexpr DWORD kOvlNotFound = 101;  // a registry value, the library or its entry could not be had

struct OvlOutcome {
  DWORD Result = 0;
  DWORD Error = 0;
  DWORD Position = 0;
};

// A bare overlay file name: no folder, drive, "\", "/", ":" or "..".
bool OverlayNameIsBare(std::u16string_view name);

// Resolves the port's overlay name (the job's "OVD=") to the cached file;
// true with the name replaced by the cache path, else false with `out` set.
bool OvlResolveFile(PortInfo* port, OvlOutcome& out);

// The check before the job's first data: true when the overlay names a
// cached file, false when the job must stop (Pending::AbortJob set). A
// failure is reported as event 1000, a trace and message 6042 (6041 for the
// library's result 6); a continue reply runs the check again.
bool ChkOverlay(PortInfo* port);

// ---- sending -----------------------------------------------------------------------

inline constexpr std::size_t kOvlHeaderSize = 136;
inline constexpr std::size_t kOvlLeadSize = 979;
inline constexpr std::string_view kOvlRegionOpen = "\x1bQ1;1!j";
inline constexpr std::string_view kOvlRegionClose = "\x1bQ0!j";

// The start frame of the overlay body: ESC "Q", the DCH value, "!A", then
// the region mark ESC "Q1;1!j".
std::string OverlayStartFrame(DWORD dchValue);

// The framed bytes of an overlay file as they go to the printer and to the
// record file: the lead block when it is printer data, then the start frame,
// the body and the end mark. `pieces` receives the length of each piece sent
// (at most `blockSize` bytes each). Empty with `code` set when the file is
// not an overlay file (0x70C, 0x70D, 0x70E).
std::vector<std::uint8_t> FrameOverlay(std::span<const std::uint8_t> file, DWORD dchValue, DWORD blockSize,
                                       std::vector<std::size_t>* pieces, DWORD* code);

// Sends the cached overlay file within the job's data: 1 every piece went
// (or the job is catching up a resend: recorded only), 0 a piece could not
// be sent or the file failed (then the job has ended, message 6042).
DWORD SendOverlayFile(PortInfo* port);

}  // namespace ktr::gr
