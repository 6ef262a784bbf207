// The wide trace writer: records appended to a UTF-16 little-endian text
// file (byte-order mark FF FE, the system's version line as its second
// line) that several processes may write at once. Every record is written
// under a machine-wide named mutex made from the file name, so that no two
// writers ever interleave inside a record, and the file moves aside to its
// ".old" name when it reaches its size limit. The notification library
// writes its session traces with it; the message client its own logs.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace ktr::wtrace {

// Record kinds. The header line is chosen by the kind's low byte plus its
// third byte (1 to 5); bits 3 and 4 write the data without header or time
// stamp; bits 0, 3 and 4 write the data as text, any other kind as a dump.
inline constexpr DWORD kText = 1;
inline constexpr DWORD kMailWrite = 2;
inline constexpr DWORD kMailRead = 0x10002;
inline constexpr DWORD kMscpSend = 4;
inline constexpr DWORD kMscpRecv = 0x10004;
inline constexpr DWORD kBareText = 8;
inline constexpr DWORD kBareText2 = 0x10;

// Log modes: 0 writes nothing, 1 cuts dumps to their first 64 bytes (texts
// are never cut), any other mode writes everything.
inline constexpr DWORD kLogOff = 0;
inline constexpr DWORD kLogShortDumps = 1;
inline constexpr std::size_t kShortDumpBytes = 64;
// The longest file name the writer takes, in characters.
inline constexpr std::size_t kMaxFileNameChars = 226;
// A text record's longest text, in characters.
inline constexpr std::size_t kMaxTextChars = 2048;

// Appends one record to the file (a Windows path). `size` is the rotation
// limit in units of 512 bytes (0 counts as 512). Text kinds take `data` as
// UTF-16 text up to its terminator or its end; dumps take it as bytes.
// Nothing is written with log mode 0, an empty name or a name over 226
// characters, and no mutex is made then.
void WriteTrcLogW(DWORD logMode, std::u16string_view fileName, DWORD size, std::span<const BYTE> data, DWORD kind,
                  DWORD threadId);
// The same for a text record.
void WriteTrcTextW(DWORD logMode, std::u16string_view fileName, DWORD size, std::u16string_view text, DWORD kind,
                   DWORD threadId);

// Moves the file aside: the old name replaces the extension (the part from
// the last "." behind the last "\") with ".old", or adds ".old"; an older
// file of that name is deleted first, and the file itself when it cannot be
// moved. A name without "\" is not rotated (false).
bool RotateLogW(std::u16string_view fileName);

// The name of the mutex that guards a file's records.
std::string MutexName(std::u16string_view fileName);

// The line a new file starts with behind its byte-order mark (the version
// texts of the system, at most 158 characters).
std::u16string VersionLine();
// The short line of the Windows version ("Win%u.%u SP%hu.%hu").
std::string OsShortLine();

}  // namespace ktr::wtrace
