#include "platform/base/log_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"

namespace ktr::logfile {

ULONGLONG RotationLimit(DWORD sizeSetting) {
  const ULONGLONG size = sizeSetting == 0 ? 512 : sizeSetting;
  return size * 512 - 128;
}

std::string HexDump(std::span<const BYTE> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::size_t kPerLine = 16;
  constexpr std::size_t kCharsAt = 2 * kPerLine + 3;  // behind the digits, two blanks and "*"
  std::string out(kDumpRuler);
  out += kCrLf;
  for (std::size_t at = 0; at < data.size(); at += kPerLine) {
    std::string line(kCharsAt + kPerLine + 1, ' ');
    line[kCharsAt - 1] = '*';
    for (std::size_t i = 0; i < kPerLine; ++i) {
      char shown = '.';
      if (at + i < data.size()) {
        const BYTE b = data[at + i];
        line[2 * i] = kHex[b >> 4];
        line[2 * i + 1] = kHex[b & 0xF];
        if (b >= 0x21 && b <= 0x7E) shown = static_cast<char>(b);
      }
      line[kCharsAt + i] = shown;
    }
    line.back() = '*';
    out += line;
    out += kCrLf;
  }
  out += kCrLf;
  return out;
}

std::string TimeStamp() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %02d %d %02d:%02d:%02d:%03d", kDays[t.wDayOfWeek % 7],
                kMonths[(t.wMonth + 11) % 12], t.wDay, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return buf;
}

std::u16string OldName(std::u16string_view windowsPath, std::u16string_view oldExtension) {
  std::u16string base(windowsPath);
  const std::size_t dot = base.rfind(u'.');
  const std::size_t sep = base.find_last_of(u"\\/");
  if (dot != std::u16string::npos && (sep == std::u16string::npos || dot > sep)) base.resize(dot);
  base += oldExtension;
  return base;
}

bool Rotate(std::u16string_view windowsPath, std::u16string_view oldExtension) {
  const std::filesystem::path file = MapWindowsPath(windowsPath);
  const std::filesystem::path old = MapWindowsPath(OldName(windowsPath, oldExtension));
  if (file.empty() || old.empty()) return false;
  DeleteSharedFile(old);
  std::error_code ec;
  std::filesystem::rename(file, old, ec);
  if (!ec) return true;
  DeleteSharedFile(file);
  return false;
}

bool Write(SharedFile& file, std::string_view bytes) {
  DWORD written = 0;
  return file.Write(std::as_bytes(std::span(bytes.data(), bytes.size())), written) == ERROR_SUCCESS &&
         written == bytes.size();
}

bool OpenForAppend(SharedFile& file, std::u16string_view windowsPath, const Rules& rules) {
  // The path is mapped only when the file is to be opened: a file kept open
  // takes its records without a walk of its folders each time.
  std::filesystem::path path;
  bool rotated = false;
  for (;;) {
    if (!file.IsOpen()) {
      if (path.empty()) path = MapWindowsPath(windowsPath);
      if (path.empty() || file.Open(path, rules.access, rules.share, OPEN_ALWAYS) != ERROR_SUCCESS) return false;
    }
    ULONGLONG size = 0;
    if (file.Size(size) != ERROR_SUCCESS) {
      file.Close();
      return false;
    }
    // A file written after a failed rotation is not checked again.
    const bool check = rules.limit != 0 && !(rotated && rules.writeAfterFailedRotation);
    if (check && size >= rules.limit) {
      file.Close();
      if (rotated) return false;  // still over the limit after it was moved aside
      rotated = true;
      if (!Rotate(windowsPath, rules.oldExtension) && !rules.writeAfterFailedRotation) return false;
      continue;
    }
    const bool firstLine = size == 0 && rules.firstLine;
    if (firstLine && !Write(file, rules.firstLine() + std::string(kCrLf))) {
      file.Close();
      return false;
    }
    // The end the size just read gives (one seek), unless a first line moved it.
    if ((firstLine ? file.Seek(0, FILE_END) : file.Seek(static_cast<LONGLONG>(size), FILE_BEGIN)) != ERROR_SUCCESS) {
      file.Close();
      return false;
    }
    return true;
  }
}

bool AppendRecord(std::u16string_view windowsPath, const Rules& rules, std::string_view record) {
  SharedFile file;
  return OpenForAppend(file, windowsPath, rules) && Write(file, record);
}

}  // namespace ktr::logfile
