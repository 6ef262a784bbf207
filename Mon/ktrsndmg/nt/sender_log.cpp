/*
 * Builds text, printf-style and dump records in memory and hands the finished bytes to the shared
 * log-file code in one append. SenderLog reads the file name, size limit and kind from the record
 * once, when it is constructed, so later changes to the record do not reach it. Its writing
 * methods do nothing when the log is off; otherwise they take the lock and go through
 * WriteLogRecord, which picks the form by flags and sets the rotation rules.
 */
#include "Mon/ktrsndmg/nt/sender_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/base/codepage.h"
#include "platform/base/fileshare.h"
#include "platform/base/log_file.h"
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

// Text and stamp share this many bytes; the closing CR LF comes on top. A 28-byte stamp leaves
// 2,097 bytes for the text.
constexpr std::size_t kRecordRoom = 2125;
// A format longer than this is not formatted at all: it is logged as plain text, cut to kFormatCut
// bytes.
constexpr std::size_t kFormatMax = 1060;
constexpr std::size_t kFormatCut = 1071;

std::u16string SystemFolder() {
#ifdef KTR_SND_HAS_SYSTEM_DIRECTORY
  char16_t buffer[261] = {};
  const UINT n = GetSystemDirectoryW(buffer, 261);
  // With a buffer that is too small the call returns the size it needs, so 261 or more means that
  // the buffer holds no path.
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

}  // namespace

// Tries a 512-byte stack buffer first and formats again into the string only when the result does
// not fit. The first pass uses up its argument list, hence the copy. For 600 characters the string
// grows to 601 to hold the terminator and is then cut back to 600. A formatting error gives an
// empty string.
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
  const ULONGLONG limit = ktr::logfile::RotationLimit(logSize);
  return limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(limit);
}

std::u16string MsgLogFileName(const SndMsgRec& rec) {
  const std::u16string_view port = rec.TextView(Ofs::PortName, Width::PortName);
  if (!IsPlainName(port)) return {};
  std::u16string folder(rec.TextView(Ofs::LogFolder, Width::LogFolder));
  if (folder.empty()) folder = SystemFolder() + u"\\KTRMON";
  return folder + u"\\" + std::u16string(port) + u"\\ktrmsg.log";
}

std::string LogTimeStamp() { return ktr::logfile::TimeStamp(); }

std::string HexDump(std::span<const std::byte> data) { return ktr::logfile::HexDump(data); }

std::string TextRecord(std::string_view text, std::string_view stamp) {
  const std::size_t room = kRecordRoom > stamp.size() ? kRecordRoom - stamp.size() : 0;
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out.append(line.substr(0, room - std::min(room, out.size())));
    if (nl == std::string_view::npos || out.size() >= room) break;
    // Two bytes for CR LF and at least one of text must fit, otherwise the record ends here.
    if (room - out.size() < 3) break;  // no room left for a line break and text
    out += "\r\n";
    start = nl + 1;
  }
  out.append(stamp);
  out += "\r\n";
  return out;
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
      // The format may take at most one argument, and that as an int.
      body = Printf(format.c_str(), static_cast<int>(number));
    }
    record = TextRecord(body, stamp);
  } else {
    record = TextRecord(text, stamp);
  }

  // Shared for writing; a rotation that could not move the log still
  // leaves a new one to write to; dumps skip the size check.
  ktr::logfile::Rules rules;
  rules.oldExtension = u".OLD";
  rules.access = GENERIC_WRITE;
  rules.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // A limit of 0 switches the size check off, so a computed limit of 0 is raised to 1 to keep the
  // check on.
  rules.limit = (flags & LogFlag::NoSizeCheck) ? 0 : std::max<DWORD>(sizeLimit, 1);
  rules.writeAfterFailedRotation = true;
  ktr::logfile::AppendRecord(fileName, rules, record);
}

// Members are initialised in the order of their declaration, so file_ is ready when enabled_ tests
// it; keep file_ declared first. A record without a usable port name therefore turns the log off.
SenderLog::SenderLog(const SndMsgRec& rec)
    : file_(MsgLogFileName(rec)),
      limit_(LogSizeLimit(rec.Word(Ofs::LogSize))),
      kind_(rec.Word(Ofs::LogKind)),
      enabled_(rec.Word(Ofs::LogKind) != kLogOff && !file_.empty()) {}

void SenderLog::Text(std::string_view text) {
  if (!enabled_) return;
  std::lock_guard guard(lock_);
  WriteLogRecord(limit_, file_, text, {}, 0, 0);
}
void SenderLog::Format(std::string_view format, long number) {
  if (!enabled_) return;
  std::lock_guard guard(lock_);
  WriteLogRecord(limit_, file_, format, {}, LogFlag::Format, number);
}
void SenderLog::Dump(std::span<const std::byte> data) {
  constexpr std::size_t kCutDump = 64;
  if (kind_ == kLogCutDumps && data.size() > kCutDump) data = data.first(kCutDump);
  if (!enabled_) return;
  std::lock_guard guard(lock_);
  WriteLogRecord(limit_, file_, {}, data, LogFlag::Dump | LogFlag::NoSizeCheck, 0);
}
void SenderLog::Dashes() {
  Text("------------------------------------------------------------------------\n");
}

}  // namespace ktr::snd
