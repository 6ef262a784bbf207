/*
 * Finds the TrueType fonts configured for a printer in an INI attribute file and delivers their
 * files in pieces. TtfAttrOpen converts the request to ANSI and calls TtfAttrLoad, which picks the
 * file, has TtfAttrParse fill a FontTable from the matching section, and checks the named font
 * files. The caller then repeats TtfAttrRead with that table, whose entries hold the open file and
 * the progress between calls, and ends with TtfAttrClose. Failures come back as a kind and code
 * pair, where kNothingToDo means that no font setup applies.
 */
#include "mon-lib/fontattr/fontattr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"

namespace ktr::mon::fontattr {

namespace {

constexpr DWORD kNoTable = 11;
constexpr DWORD kNoPrinterName = 4;
constexpr std::size_t kPrinterNameBytes = 260;
constexpr DWORD kFolderBytes = 260;
constexpr DWORD kConditionBytes = 128;
constexpr DWORD kNameBytes = 32;
constexpr DWORD kAreaBytes = 8;
constexpr std::size_t kBadKeyChars = 15;

std::filesystem::path PosixOf(const std::string& windowsAnsi) {
  return ktr::MapWindowsPath(ktr::AnsiToUtf8(windowsAnsi));
}

// Folds ASCII capitals in s but not in the suffix, so the suffix must be given in lower case:
// "A.TTF" matches ".ttf".
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

std::string ReadValue(const std::string& section, const char* key, const char* fallback, DWORD bytes,
                      const std::string& ini, DWORD* length) {
  // The profile call returns the length without the closing zero, and a cut value gives bytes - 1.
  // Callers compare *length with their limit to notice values that are too long.
  std::vector<char> buf(bytes, '\0');
  *length = GetPrivateProfileStringA(section.c_str(), key, fallback, buf.data(), bytes, ini.c_str());
  return std::string(buf.data(), std::min<DWORD>(*length, bytes));
}

// Reads one font name key and, behind it, its area; false with error 4 when
// the name is too long.
bool ReadFont(const std::string& section, const char* key, DWORD fontClass, const std::string& ini,
              FontTable& table, ErrorPair& error) {
  DWORD length = 0;
  const std::string name = ReadValue(section, key, "", kNameBytes, ini, &length);
  if (length > kFontNameMaxChars) {
    error = {kValueTooLong, 0};
    table.BadKey = std::string(key).substr(0, kBadKeyChars);
    return false;
  }
  // A missing or empty key is no error: the font is left out and Count stays as it was.
  if (name.empty()) return true;
  const std::string area = ReadValue(section, "TTFAREA", "J", kAreaBytes, ini, &length);
  FontEntry& e = table.Entries[table.Count++];
  e.Class = fontClass;
  e.Mark = kEntryMark;
  // Any value other than "A" or "a" counts as area J, as does a missing key.
  e.Area = (area == "A" || area == "a") ? kAreaA : kAreaJ;
  e.FileName.fill('\0');
  // The array was zeroed and its last byte is not copied over, so the name stays terminated.
  std::memcpy(e.FileName.data(), name.data(), std::min(name.size(), e.FileName.size() - 1));
  return true;
}

FontEntry* EntryOf(FontTable* table, DWORD fontClass) {
  if (!table) return nullptr;
  for (DWORD i = 0; i < table->Count && i < table->Entries.size(); ++i)
    if (table->Entries[i].Class == fontClass) return &table->Entries[i];
  return nullptr;
}

}  // namespace

std::string FormatPair(const ErrorPair& e) {
  char buf[32];
  // The code is printed as a signed number, so 0xFFFFFFFF shows as -1.
  std::snprintf(buf, sizeof buf, "%d-%d", e.Kind, static_cast<int>(e.Code));
  return buf;
}

std::string_view FontEntry::Name() const { return {FileName.data(), strnlen(FileName.data(), FileName.size())}; }

std::string FontTable::PathOf(const FontEntry& entry) const { return Folder + "\\" + std::string(entry.Name()); }

bool GetInstallDirA(std::string& folder) {
  folder.clear();
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  char buf[260] = {};
  // One byte is held back from the query, so the text ends in a zero even if the registry value
  // was stored without one.
  DWORD type = 0, size = sizeof buf - 1;
  const LSTATUS rc = RegQueryValueExA(key, ktr::kInstallDirectoryValue, nullptr, &type,
                                      reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  folder.assign(buf, strnlen(buf, sizeof buf));
  return !folder.empty();
}

bool TtfAttrParse(std::string_view printerAnsi, const std::string& iniPath, std::size_t listBytes,
                  FontTable& table, ErrorPair& error) {
  // The early exits below keep this pair, so an unusable list or a printer without a section means
  // nothing to do, not a failure.
  error = {kNothingToDo, 0};
  // Keeps listBytes - 2 below from wrapping around; an empty attribute file arrives here with 0.
  if (listBytes < 3) return false;
  std::vector<char> list(listBytes, '\0');
  const DWORD got = GetPrivateProfileSectionNamesA(list.data(), static_cast<DWORD>(listBytes), iniPath.c_str());
  // Nothing read, a list cut by the buffer, or a list of one byte: no use.
  if (got == 0 || got == listBytes - 2 || got == 1) return false;

  std::string section;
  bool found = false;
  bool anyFound = false;
  std::string any;
  // The names lie one after another, each closed by a zero, with an empty name at the end. For
  // "A", "BC" the position goes 0, 2, 5 and stops there. An exact, case-sensitive printer match
  // ends the search at once, while the kAnySection section is only remembered, so it never hides a
  // printer's own section further down.
  for (std::size_t pos = 0; pos < got && list[pos] != '\0';) {
    const std::string name(list.data() + pos);
    if (name == printerAnsi) {
      section = name;
      found = true;
      break;
    }
    if (!anyFound && name == kAnySection) {
      any = name;
      anyFound = true;
    }
    pos += name.size() + 1;
  }
  if (!found) {
    if (!anyFound) return false;
    section = any;
  }
  // Set before the values are read, because TtfAttrLoad still hands out the table when one of them
  // is too long.
  table.Section = section;

  DWORD length = 0;
  table.Folder = ReadValue(section, "TTFFOLDER", "", kFolderBytes, iniPath, &length);
  if (length > kFolderMaxChars) {
    error = {kValueTooLong, 0};
    table.BadKey = "TTFFOLDER";
    return false;
  }
  const std::string condition = ReadValue(section, "CONDITION", "0", kConditionBytes, iniPath, &length);
  table.Condition = 0;
  // A length of 127 means the value filled the buffer and may be cut, so the condition stays 0, as
  // it does for texts other than "1" and "2".
  if (length < kConditionBytes - 1) {
    if (condition == "1") table.Condition = 1;
    if (condition == "2") table.Condition = 2;
  }
  if (!ReadFont(section, "TTFNAMEM", kClassMincho, iniPath, table, error)) return false;
  if (!ReadFont(section, "TTFNAMEG", kClassGothic, iniPath, table, error)) return false;
  if (table.Count == 0) {
    error = {kNothingToDo, 0};
    return false;
  }
  return true;
}

bool TtfAttrLoad(std::string_view printerAnsi, const std::string* attrFile, ErrorPair& error,
                 std::unique_ptr<FontTable>& table) {
  table.reset();
  error = {kNothingToDo, 0};
  if (printerAnsi.empty()) {
    error = {kBadRequest, kNoPrinterName};
    return false;
  }
  std::string path;
  if (attrFile) {
    path = *attrFile;
  } else {
    std::string folder;
    if (!GetInstallDirA(folder)) return false;  // no default path: nothing to do
    path = folder + "\\" + kAttrFileName;
  }
  ktr::SharedFile file;
  const DWORD rc = file.Open(PosixOf(path), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (rc != ERROR_SUCCESS) {
    // A missing file is an error if the caller named it, but with the default path it just means
    // that no fonts are set up.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND)
      error = attrFile ? ErrorPair{kBadRequest, rc} : ErrorPair{kNothingToDo, 0};
    else
      error = {kAttrFileFailed, rc};
    return false;
  }
  ULONGLONG size = 0;
  if (const DWORD e = file.Size(size); e != ERROR_SUCCESS) {
    error = {kAttrFileFailed, e};
    return false;
  }
  // This handle served to test access and get the size; TtfAttrParse reads the file again by its
  // path.
  file.Close();
  std::unique_ptr<FontTable> t;
  try {
    t = std::make_unique<FontTable>();
  } catch (const std::bad_alloc&) {
    error = {kNoMemory, ERROR_NOT_ENOUGH_MEMORY};
    return false;
  }
  // The section list has room for twice the file (a file too large for that
  // is no attribute file this system wrote).
  constexpr ULONGLONG kLargestFile = 16u << 20;
  if (size > kLargestFile) {
    error = {kNoMemory, ERROR_NOT_ENOUGH_MEMORY};
    return false;
  }
  // The size limit keeps the doubled value at 33,554,432 or less, so it fits the DWORD that the
  // profile call takes.
  if (!TtfAttrParse(printerAnsi, path, static_cast<std::size_t>(2 * size), *t, error)) {
    if (error.Kind == kValueTooLong) table = std::move(t);  // the key and section name the message
    return false;
  }
  // Each named font file is looked at now; what the check finds is kept for
  // the reader, which reports it when the font is wanted.
  for (DWORD i = 0; i < t->Count; ++i) {
    FontEntry& e = t->Entries[i];
    ktr::SharedFile font;
    const std::filesystem::path p = PosixOf(t->PathOf(e));
    DWORD check = font.Open(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (check == ERROR_SUCCESS) check = font.Size(e.CheckedSize);
    if (check == ERROR_SUCCESS) {
      std::error_code ec;
      // A failure to get the time goes into ec and is not recorded in CheckError.
      e.LastWrite = std::filesystem::last_write_time(p, ec);
    }
    e.CheckError = check;
  }
  table = std::move(t);
  return true;
}

bool TtfAttrOpen(OpenRequest& request, std::unique_ptr<FontTable>& table) {
  request.Error = {kNothingToDo, 0};
  std::string printer = ktr::WideToAnsi(request.PrinterName);
  if (printer.size() >= kPrinterNameBytes) printer.resize(ktr::AnsiCutLength(printer, kPrinterNameBytes - 1));
  // An empty path is passed on as null, which selects the default file in the install folder.
  if (request.AttrFilePath.empty()) return TtfAttrLoad(printer, nullptr, request.Error, table);
  const std::string path = ktr::WideToAnsi(request.AttrFilePath);
  return TtfAttrLoad(printer, &path, request.Error, table);
}

// Delivers the next piece of the font of the requested class. The first call opens the file and
// notes its size; later calls go on from the file's position. With 100,000 bytes and a 40,000-byte
// destination, full reads bring ReadSoFar to 40,000, 80,000 and 100,000, where EndOfFile is set.
// The file is closed at the end and after a failed read, so another call starts again from the
// first byte.
bool TtfAttrRead(FontTable* table, ReadRequest& request) {
  request.ReadNow = 0;
  request.Error = {kNothingToDo, 0};
  FontEntry* e = EntryOf(table, request.Class);
  if (!e) {
    request.Error = {kBadRequest, kNoTable};
    return false;
  }
  const std::string_view name = e->Name();
  if (!EndsWithNoCase(name, ".tte") && !EndsWithNoCase(name, ".ttf")) {
    // Code 1 marks a wrong file extension, code 0 further down an empty file.
    request.Error = {kFontFileBad, 1};
    return false;
  }
  if (!e->File.IsOpen()) {
    DWORD rc = e->File.Open(PosixOf(table->PathOf(*e)), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ULONGLONG size = 0;
    if (rc == ERROR_SUCCESS) rc = e->File.Size(size);
    if (rc != ERROR_SUCCESS) {
      e->File.Close();
      request.Error = {kFontFileFailed, rc};
      return false;
    }
    if (size == 0) {
      e->File.Close();
      request.Error = {kFontFileBad, 0};
      return false;
    }
    e->FileSize = size;
    e->ReadSoFar = 0;
  }
  request.FileSize = e->FileSize;
  DWORD got = 0;
  const DWORD rc = e->File.Read(request.Destination, got);
  // A file that ends before the size it had when opened failed to read.
  const bool shortRead = rc == ERROR_SUCCESS && got == 0 && !request.Destination.empty();
  if (rc != ERROR_SUCCESS || shortRead) {
    e->File.Close();
    request.Error = {kFontFileFailed, rc != ERROR_SUCCESS ? rc : DWORD{ERROR_HANDLE_EOF}};
    return false;
  }
  request.ReadNow = got;
  e->ReadSoFar += got;
  request.ReadSoFar = e->ReadSoFar;
  request.EndOfFile = e->ReadSoFar >= e->FileSize;
  if (request.EndOfFile) e->File.Close();
  return true;
}

// Also fits a table whose reading was broken off, since files still open are closed before it is
// freed. A null table is accepted.
void TtfAttrClose(std::unique_ptr<FontTable>& table) {
  if (!table) return;
  for (FontEntry& e : table->Entries) e.File.Close();
  table.reset();
}

}  // namespace ktr::mon::fontattr
