// The font attribute file zt4ktfat.inf and the font files it names: which
// TrueType fonts a printer is to hold (one Mincho-class and one Gothic-class
// font per printer section), and the font files read piece by piece for the
// LOAD requests that carry them. The GR kind's font download reads it, and so
// will the J kind's character-pattern preload.
//
// Failures are an error pair (kind, code), shown as "%d-%d":
//   0 -      nothing to do (no file at the default path, no section for the
//            printer and no "*.*" section, no font named)
//   1 4      no printer name given
//   1 2/3    an attribute file path given by the caller does not exist
//   1 11     no font table (or no font of the asked class in it)
//   2 err    the attribute file cannot be opened (other than not found) or sized
//   3 err    memory for the file's list or the table cannot be had
//   4 0      a value is too long (TTFFOLDER, TTFNAMEM, TTFNAMEG); the key is kept
//   5 err    a font file cannot be opened, sized or read
//   6 1      a font name without ".ttf" or ".tte"
//   6 0      an empty font file
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/fileshare.h"
#include "platform/base/types.h"

namespace ktr::mon::fontattr {

inline constexpr char kAttrFileName[] = "zt4ktfat.inf";
inline constexpr char kAnySection[] = "*.*";

// The class words of the two fonts a printer holds.
inline constexpr DWORD kClassMincho = 0;
inline constexpr DWORD kClassGothic = 0x100;
inline constexpr DWORD kEntryMark = 0x08000000;
// The font areas: the default ("J") and the other one ("A").
inline constexpr DWORD kAreaJ = 0x00210000;
inline constexpr DWORD kAreaA = 0x00200000;

// Limits of the values, in characters of the system code page.
inline constexpr std::size_t kFolderMaxChars = 240;
inline constexpr std::size_t kFontNameMaxChars = 16;

enum ErrorKind : int {
  kNothingToDo = 0,
  kBadRequest = 1,
  kAttrFileFailed = 2,
  kNoMemory = 3,
  kValueTooLong = 4,
  kFontFileFailed = 5,
  kFontFileBad = 6,
};

struct ErrorPair {
  int Kind = 0;
  DWORD Code = 0;
};
// "%d-%d" of the pair.
std::string FormatPair(const ErrorPair& e);

struct FontEntry {
  DWORD Class = kClassMincho;
  DWORD Mark = kEntryMark;
  DWORD Area = kAreaJ;
  std::array<char, 32> FileName{};  // code page 932, zero-ended
  // What the check of the font file found: its size and last write, or the
  // Windows error of the check (0 when fine).
  ULONGLONG CheckedSize = 0;
  std::filesystem::file_time_type LastWrite{};
  DWORD CheckError = 0;
  // The font file while it is being read.
  ktr::SharedFile File;
  ULONGLONG FileSize = 0;
  ULONGLONG ReadSoFar = 0;

  std::string_view Name() const;
};

// The fonts named for one printer.
struct FontTable {
  DWORD Count = 0;      // 0 to 2
  DWORD Condition = 0;  // 0, 1 or 2 (CONDITION)
  std::string Section;  // the section used
  std::string BadKey;   // the key whose value was too long (at most 15 characters)
  std::string Folder;   // TTFFOLDER (a Windows path)
  std::array<FontEntry, 2> Entries;  // the Mincho entry first when both are named

  // "<folder>\<file name>" of an entry.
  std::string PathOf(const FontEntry& entry) const;
};

// TtfAttrOpen's request: the printer (UTF-16) and, optionally, the attribute
// file (a Windows path; empty: the install folder's zt4ktfat.inf).
struct OpenRequest {
  std::u16string PrinterName;
  std::u16string AttrFilePath;
  ErrorPair Error;
};

// TtfAttrRead's request.
struct ReadRequest {
  DWORD Class = kClassMincho;
  std::span<std::byte> Destination;  // the bytes wanted: its size
  ULONGLONG FileSize = 0;
  DWORD ReadNow = 0;
  ULONGLONG ReadSoFar = 0;
  bool EndOfFile = false;
  ErrorPair Error;
};

// Builds the table of the printer's fonts; true with a table, else false with
// the error pair in the request.
bool TtfAttrOpen(OpenRequest& request, std::unique_ptr<FontTable>& table);
// The same with the names already in the system code page; `attrFile` null:
// the default path.
bool TtfAttrLoad(std::string_view printerAnsi, const std::string* attrFile, ErrorPair& error,
                 std::unique_ptr<FontTable>& table);
// Picks the printer's section of the profile file `iniPath` (a Windows path)
// and reads its keys into `table`; `listBytes` is the room for the section
// list (twice the file's size). True when at least one font is named.
bool TtfAttrParse(std::string_view printerAnsi, const std::string& iniPath, std::size_t listBytes,
                  FontTable& table, ErrorPair& error);
// Reads the next part of the font of the wanted class (the file is opened at
// the first call and closed after the last part); true, or false with the
// error pair set (the file closed).
bool TtfAttrRead(FontTable* table, ReadRequest& request);
// Closes the open font files and frees the table.
void TtfAttrClose(std::unique_ptr<FontTable>& table);

// The install folder (the install key's Directory value, code page 932);
// false when it is not set.
bool GetInstallDirA(std::string& folder);

}  // namespace ktr::mon::fontattr
