#include "Mon-srv/Zt4kpntc/wtrace.h"

#include <cstdio>
#include <cstring>

#include "Mon-srv/Zt4kmmng/svc_version.h"
#include "platform/base/codepage.h"
#include "platform/base/fileshare.h"
#include "platform/base/log_file.h"
#include "platform/ipc/named_mutex.h"

namespace ktr::wtrace {
namespace {

constexpr std::size_t kMaxVersionChars = 158;
constexpr DWORD kNoHeaderBits = 0x18;
constexpr DWORD kTextBits = 0x19;
constexpr BYTE kByteOrderMark[] = {0xFF, 0xFE};

std::u16string Ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string HeaderLine(DWORD kind, DWORD threadId) {
  static constexpr const char* kHeaders[] = {">HEXDUMP   ", ">STRING    ", ">MAIL-WRITE", ">MAIL-READ ", ">MSCP-SEND ",
                                             ">MSCP-RECV "};
  const DWORD sum = (kind & 0xFF) + ((kind >> 16) & 0xFF);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s(%08x) : ", kHeaders[sum <= 5 ? sum : 0], static_cast<unsigned>(threadId));
  return Ascii(buf) + Ascii(logfile::TimeStamp()) + u"\r\n";
}

// The data of a text record: UTF-16 up to its terminator, at most 2,048 characters.
std::u16string TextOf(std::span<const BYTE> data) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < data.size() && text.size() < kMaxTextChars; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// A dump: the ruler, one line of 54 characters per 16 bytes.
std::u16string DumpOf(std::span<const BYTE> data, DWORD logMode) {
  if (logMode == kLogShortDumps && data.size() > kShortDumpBytes) data = data.first(kShortDumpBytes);
  std::string dump = logfile::HexDump(data);
  // The shared dump ends with an empty line, which these records do not have.
  if (dump.size() >= 4 && dump.compare(dump.size() - 4, 4, "\r\n\r\n") == 0) dump.resize(dump.size() - 2);
  return Ascii(dump);
}

bool WriteWide(SharedFile& file, std::u16string_view text) {
  std::string bytes;
  bytes.reserve(2 * text.size());
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return logfile::Write(file, bytes);
}

bool HasBackslash(std::u16string_view name) { return name.find(u'\\') != std::u16string_view::npos; }

// Opens the file for a record: rotated when it has reached its limit, the
// record dropped when the rotation fails; a new file gets its first lines.
bool OpenForRecord(SharedFile& file, std::u16string_view fileName, DWORD size, DWORD kind) {
  logfile::Rules rules;
  rules.oldExtension = u".old";
  rules.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  rules.writeAfterFailedRotation = false;
  const ULONGLONG limit = logfile::RotationLimit(size);
  // A name without "\" is never rotated: its records are dropped once it is full.
  rules.limit = HasBackslash(fileName) ? limit : 0;
  if (!logfile::OpenForAppend(file, fileName, rules)) return false;
  ULONGLONG current = 0;
  if (file.Size(current) != ERROR_SUCCESS || (rules.limit == 0 && current >= limit)) {
    file.Close();
    return false;
  }
  if (current != 0) return true;
  std::string bom(reinterpret_cast<const char*>(kByteOrderMark), sizeof kByteOrderMark);
  if (!logfile::Write(file, bom)) return false;
  if (!(kind & kNoHeaderBits) && !WriteWide(file, VersionLine() + u"\r\n")) return false;
  return true;
}

}  // namespace

std::u16string VersionLine() {
  std::u16string line = Ascii(zt4k::OsProductText());
  if (line.size() > kMaxVersionChars) line.resize(kMaxVersionChars);
  return line;
}

std::string OsShortLine() { return zt4k::OsVerText(); }

std::string MutexName(std::u16string_view fileName) {
  std::u16string name(fileName);
  for (char16_t& c : name)
    if (c == u'\\') c = u'_';
  return "Global\\Quillstream Log Mutex " + WideToUtf8(name);
}

bool RotateLogW(std::u16string_view fileName) {
  if (!HasBackslash(fileName)) return false;
  return logfile::Rotate(fileName, u".old");
}

void WriteTrcLogW(DWORD logMode, std::u16string_view fileName, DWORD size, std::span<const BYTE> data, DWORD kind,
                  DWORD threadId) {
  if (logMode == kLogOff || fileName.empty() || fileName.size() > kMaxFileNameChars) return;
  NamedMutex mutex = NamedMutex::Create(MutexName(fileName), false);
  if (!mutex.Valid()) return;
  // An abandoned mutex is acquired all the same: its owner ended.
  const DWORD waited = mutex.Wait(INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return;
  {
    SharedFile file;
    if (OpenForRecord(file, fileName, size, kind)) {
      bool ok = true;
      if (!(kind & kNoHeaderBits)) ok = WriteWide(file, HeaderLine(kind, threadId));
      if (ok) WriteWide(file, (kind & kTextBits) ? TextOf(data) : DumpOf(data, logMode));
    }
  }
  mutex.Release();
}

void WriteTrcTextW(DWORD logMode, std::u16string_view fileName, DWORD size, std::u16string_view text, DWORD kind,
                   DWORD threadId) {
  WriteTrcLogW(logMode, fileName, size,
               std::span<const BYTE>(reinterpret_cast<const BYTE*>(text.data()), text.size() * sizeof(char16_t)),
               kind, threadId);
}

}  // namespace ktr::wtrace
