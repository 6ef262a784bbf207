#include "Mon/ktrsndmg/nt/sender_log.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/base/codepage.h"
#include "platform/base/fileshare.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#if __has_include("platform/base/system.h")
#include "platform/base/system.h"
#define KTR_SND_HAS_SYSTEM_DIRECTORY 1
#endif

namespace ktr::snd {

namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

namespace {

constexpr std::size_t kRecordRoom = 2125;
constexpr std::size_t kFormatMax = 1060;
constexpr std::size_t kFormatCut = 1071;

std::u16string SystemFolder() {
#ifdef KTR_SND_HAS_SYSTEM_DIRECTORY
  char16_t buffer[261] = {};
  const UINT n = GetSystemDirectoryW(buffer, 261);
  if (n > 0 && n < 261) return std::u16string(buffer, n);
#endif
  return u"C:\\Windows\\System32";
}

// A port name becomes one folder name: nothing that could climb or leave.
bool IsPlainName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c == u':' || c < 0x20) return false;
  return true;
}

std::filesystem::path PosixPath(const std::u16string& windowsPath) { return ktr::MapWindowsPath(windowsPath); }

}  // namespace

std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string out;
  if (n < 0) {
    out.clear();
  } else if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  return out;
}

DWORD LogSizeLimit(DWORD logSize) {
  const unsigned long long kb = logSize == 0 ? 512 : logSize;
  const unsigned long long limit = kb * 512 - 128;
  return limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(limit);
}

std::u16string MsgLogFileName(const SndMsgRec& rec) {
  const std::u16string_view port = rec.TextView(Ofs::PortName, Width::PortName);
  if (!IsPlainName(port)) return {};
  std::u16string folder(rec.TextView(Ofs::LogFolder, Width::LogFolder));
  if (folder.empty()) folder = SystemFolder() + u"\\KTRMON";
  return folder + u"\\" + std::u16string(port) + u"\\ktrmsg.log";
}

std::string LogTimeStamp() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return Printf("%s %s %02d %d %02d:%02d:%02d:%03d", kDays[t.wDayOfWeek % 7], kMonths[(t.wMonth + 11) % 12],
                t.wDay, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

std::string HexDump(std::span<const std::byte> data) {
  std::string out = "0 . . . 4 . . . 8 . . . C . . .    ASCII...........\r\n";
  for (std::size_t line = 0; line < data.size(); line += 16) {
    std::string hex, ascii;
    for (std::size_t i = line; i < line + 16; ++i) {
      if (i < data.size()) {
        const auto b = static_cast<unsigned char>(data[i]);
        hex += Printf("%02x", b);
        ascii += (b >= '!' && b <= '~') ? static_cast<char>(b) : '.';
      } else {
        hex += "  ";
        ascii += '.';
      }
    }
    out += hex + "  *" + ascii + "*\r\n";
  }
  out += "\r\n";
  return out;
}

std::string TextRecord(std::string_view text, std::string_view stamp) {
  const std::size_t room = kRecordRoom > stamp.size() ? kRecordRoom - stamp.size() : 0;
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out.append(line.substr(0, room - std::min(room, out.size())));
    if (nl == std::string_view::npos || out.size() >= room) break;
    if (room - out.size() < 3) break;  // no room left for a line break and text
    out += "\r\n";
    start = nl + 1;
  }
  out.append(stamp);
  out += "\r\n";
  return out;
}

int RotateLog(const std::u16string& fileName) {
  std::u16string old = fileName;
  const std::size_t slash = old.find_last_of(u"\\/");
  const std::size_t dot = old.find_last_of(u'.');
  if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) old.resize(dot);
  old += u".OLD";
  const auto from = PosixPath(fileName);
  const auto to = PosixPath(old);
  ktr::DeleteSharedFile(to);
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return 1;
  ktr::DeleteSharedFile(from);
  return 0;
}

void WriteLogRecord(DWORD sizeLimit, const std::u16string& fileName, std::string_view text,
                    std::span<const std::byte> data, DWORD flags, long number) {
  if (fileName.empty()) return;
  const std::string stamp = (flags & LogFlag::NoStamp) ? std::string() : LogTimeStamp();
  std::string record;
  if (flags & LogFlag::Dump) {
    record = stamp.empty() ? HexDump(data) : stamp + "\r\n" + HexDump(data);
  } else if (flags & LogFlag::Format) {
    std::string body;
    if (text.size() > kFormatMax) {
      body.assign(text.substr(0, kFormatCut));
    } else {
      const std::string format(text);
      body = Printf(format.c_str(), static_cast<int>(number));
    }
    record = TextRecord(body, stamp);
  } else {
    record = TextRecord(text, stamp);
  }

  const auto path = PosixPath(fileName);
  ktr::SharedFile file;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (file.Open(path, GENERIC_WRITE, kShare, OPEN_ALWAYS) != 0) return;
  if (!(flags & LogFlag::NoSizeCheck)) {
    ULONGLONG size = 0;
    if (file.Size(size) == 0 && size >= sizeLimit) {
      file.Close();
      RotateLog(fileName);
      if (file.Open(path, GENERIC_WRITE, kShare, OPEN_ALWAYS) != 0) return;
    }
  }
  if (file.Seek(0, FILE_END) != 0) return;
  DWORD written = 0;
  file.Write(std::as_bytes(std::span(record.data(), record.size())), written);
}

SenderLog::SenderLog(const SndMsgRec& rec)
    : file_(MsgLogFileName(rec)),
      limit_(LogSizeLimit(rec.Word(Ofs::LogSize))),
      kind_(rec.Word(Ofs::LogKind)),
      enabled_(rec.Word(Ofs::LogKind) != kLogOff && !file_.empty()) {}

void SenderLog::Text(std::string_view text) {
  if (enabled_) WriteLogRecord(limit_, file_, text, {}, 0, 0);
}
void SenderLog::Format(std::string_view format, long number) {
  if (enabled_) WriteLogRecord(limit_, file_, format, {}, LogFlag::Format, number);
}
void SenderLog::Dump(std::span<const std::byte> data) {
  constexpr std::size_t kCutDump = 64;
  if (kind_ == kLogCutDumps && data.size() > kCutDump) data = data.first(kCutDump);
  if (enabled_) WriteLogRecord(limit_, file_, {}, data, LogFlag::Dump | LogFlag::NoSizeCheck, 0);
}
void SenderLog::Dashes() {
  Text("------------------------------------------------------------------------\n");
}

}  // namespace ktr::snd
