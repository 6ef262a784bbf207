// The port's trace file: one call, TrcOut, decides from the port's settings
// whether and how a record is written. ANSI text with CR LF, a first line that
// describes the system, time-stamped text records, hex dumps under a ruler,
// rotation to ".OLD" at TrcSize x 512 - 128 bytes.
#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mon-lib/monitor.h"

namespace ktr::mon {

// Record kinds (bit flags).
namespace TrcKind {
inline constexpr DWORD Text = 0x00;
inline constexpr DWORD Format = 0x01;
inline constexpr DWORD Dump = 0x02;
inline constexpr DWORD NoStamp = 0x20;
inline constexpr DWORD LongStamp = 0x40;
}  // namespace TrcKind

// PrivateFunc trace flags.
namespace TrcFlag {
inline constexpr DWORD KeepOpen = 0x0100;
inline constexpr DWORD DumpsOnly = 0x0200;
inline constexpr DWORD NoDumps = 0x0400;
inline constexpr DWORD LongCut = 0x0800;
inline constexpr DWORD Mode2 = 0x1000;
}  // namespace TrcFlag

// One trace record: text is an ANSI text, a format with one integer
// conversion (kind 0x01) or the bytes of a dump (kind 0x02, length bytes; 0
// asks for the cut length and needs 128 readable bytes).
void TrcOut(PortInfo* port, const void* text, DWORD length, DWORD kind, DWORD value);
inline void TrcOut(PortInfo* port, const char* text) { TrcOut(port, text, 0, TrcKind::Text, 0); }
void TrcOutFlags(PortInfo* port, const void* text, DWORD length, DWORD kind, DWORD value, DWORD flags);
// Writes one record to the file `path` (a Windows path), opening and closing it.
void TrcWrite(DWORD size, const char16_t* path, const void* text, DWORD length, DWORD kind, DWORD value);
// Writes through the kept handle in `handle`, opening it when null; leaves it
// open after success, closes it (null) after a failed write or a rotation.
void TrcWriteKeep(std::unique_ptr<ktr::SharedFile>& handle, DWORD size, const char16_t* path, const void* text,
                  DWORD length, DWORD kind, DWORD value, DWORD flags);
// The time stamp of a record (short, or long with kind 0x40).
std::string TrcTimeStamp(DWORD kind);
// The local time as "Wed:Dec:16:13:20:28:123:2026" into out (256 units).
void FormatTimeStamp(char16_t* out);

// Event and "!!!! Error - " line.
void TrcErrDump(PortInfo* port, DWORD code, const char16_t* label1, const char16_t* label2,
                const char16_t* text, const void* data, DWORD dataSize, DWORD eventId);

// Access-control traces of a file or folder. This system keeps the access of
// a file as its owner, group and other-account classes: each becomes one
// entry (names "Owner", "Group", "Everyone"), its rights as the Windows file
// access mask they amount to.
void TrcFileAcl(PortInfo* port, const char16_t* path);
// The same entries into out (cleared first; at most 4,095 characters and the
// terminator); 0 or the Windows error.
inline constexpr std::size_t kRecFileAclUnits = 4096;
DWORD TrcRecFileAcl(const char16_t* path, std::span<char16_t, kRecFileAclUnits> out);

// A fixed trace text padded with blanks to 33 characters.
std::string Pad33(std::string_view text);

// Closes a kept trace file.
void CloseTraceFile(PortInfo* port);

}  // namespace ktr::mon
