// The one writer of the system's log and trace files: records appended to an
// ANSI text file opened through the shared-file opens, the file moved aside
// to its old name when it reaches its size limit, a new file's first line,
// hex dumps under their ruler, and the long time stamp. The writers differ in
// their old name's extension, their opens and what they do when a rotation
// fails; each passes its own rules.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/fileshare.h"
#include "platform/base/types.h"

namespace ktr::logfile {

inline constexpr std::string_view kCrLf = "\r\n";

// The ruler above every dump, without its line end.
inline constexpr std::string_view kDumpRuler = "0 . . . 4 . . . 8 . . . C . . .    ASCII...........";

// The rotation limit in bytes: the size setting x 512 - 128, a setting of 0
// counting as 512 (64-bit arithmetic).
ULONGLONG RotationLimit(DWORD sizeSetting);

// A dump: the ruler and CR LF, one line per 16 bytes (the bytes as "%02x",
// two blanks, "*", the bytes 0x21 to 0x7E as they are and any other as ".",
// "*", CR LF; a short last line keeps blanks and dots), then one more CR LF.
std::string HexDump(std::span<const BYTE> data);
inline std::string HexDump(std::span<const std::byte> data) {
  return HexDump(std::span<const BYTE>(reinterpret_cast<const BYTE*>(data.data()), data.size()));
}

// The local time as "Wed Dec 16 2026 13:20:28:123".
std::string TimeStamp();

// The old name of a log (a Windows path): the name up to its last '.' (only a
// '.' behind the last separator counts), or the whole name, followed by
// `oldExtension`.
std::u16string OldName(std::u16string_view windowsPath, std::u16string_view oldExtension);

// Moves the log aside to its old name, deleting an older file of that name
// first; when the move fails the log is deleted. True when it was moved.
bool Rotate(std::u16string_view windowsPath, std::u16string_view oldExtension);

struct Rules {
  std::u16string_view oldExtension = u".OLD";
  DWORD access = GENERIC_WRITE;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // Who may read a log this writer creates.
  NewFileAccess created = NewFileAccess::AnyAccount;
  // The size limit (RotationLimit); 0 writes without a size check.
  ULONGLONG limit = 0;
  // After a rotation that could not move the file: false drops the record,
  // true writes it into a new file.
  bool writeAfterFailedRotation = false;
  // The first line of a new (empty) file, CR LF added; none: no such line.
  std::function<std::string()> firstLine;
};

// Makes `file` ready to append a record to the log at `windowsPath`: opens
// it unless it is open (a file kept open that another writer has moved aside
// is opened again), rotates it when it has reached the limit (a moved file
// starts again with a new one, once), writes the first line into an empty
// file and moves to its end. False when the record is to be dropped; the file
// is then closed.
//
// Several writers, in one process or several, may share a log: every write
// lands at the end of the file as it is then (no record overwrites
// another's), a new file gets its first line once, and of two writers that
// find the same file full only one moves it aside, the other writes to the
// new file (so no record moved aside is thrown away by a second rotation).
bool OpenForAppend(SharedFile& file, std::u16string_view windowsPath, const Rules& rules);

// Writes all of `bytes` at the file's position.
bool Write(SharedFile& file, std::string_view bytes);

// Opens, appends one record and closes the file.
bool AppendRecord(std::u16string_view windowsPath, const Rules& rules, std::string_view record);

}  // namespace ktr::logfile
