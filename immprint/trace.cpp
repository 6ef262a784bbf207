// The immediate print trace: message lines with their time stamp, and dumps
// with an address column. The file is opened and closed for every line, with
// write sharing, so that several sessions and processes may write one port's
// trace; the rotation is the system's one rule (platform/base/log_file.h).
#include <cstdio>

#include "immprint/session.h"
#include "platform/base/fileshare.h"
#include "platform/base/log_file.h"
#include "platform/base/time.h"

namespace ktr::imm {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Pads but never cuts: a text of 33 characters or more comes back unchanged, so the stamp then
// starts further right.
std::string Pad33(std::string_view text) {
  std::string s(text);
  if (s.size() < 33) s.append(33 - s.size(), ' ');
  return s;
}

std::string TraceStamp() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char out[64];
  // The remainders keep the table indexes in range whatever the clock returns: month 1 gives (1 +
  // 11) % 12 = 0, which is Jan. Names taken from the tables do not depend on the locale.
  std::snprintf(out, sizeof out, "%s %s %02d %02d:%02d:%02d:%03d %d", kDays[t.wDayOfWeek % 7],
                kMonths[(t.wMonth + 11) % 12], t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wYear);
  return out;
}

std::string DumpText(std::span<const std::uint8_t> bytes) {
  std::string out = "ADDRESS. ";
  out += logfile::kDumpRuler;
  out += '\n';
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    char offset[16];
    // The mask leaves bits 4 to 7 of the offset, so the column repeats after 256 bytes: offset
    // 0x110 is shown as 00000010.
    std::snprintf(offset, sizeof offset, "%08x ", static_cast<unsigned>(at & 0xF0));
    out += offset;
    std::string chars;
    for (std::size_t i = 0; i < 16; ++i) {
      if (at + i < bytes.size()) {
        const std::uint8_t b = bytes[at + i];
        out += kHex[b >> 4];
        out += kHex[b & 15];
        chars += b >= 0x21 && b <= 0x7E ? static_cast<char>(b) : '.';
      } else {
        // A short last row is filled with blanks and dots to keep the text column in place.
        out += "  ";
        chars += '.';
      }
    }
    out += "  *";
    out += chars;
    out += "*\n";
  }
  out += '\n';
  return out;
}

// In Number mode data is a zero-terminated format for one int and length is ignored; in the others
// length counts the bytes. An empty file name or a failed open drops the line without a sign to
// the caller.
void ImmTraceWrite(DWORD sizeSetting, std::u16string_view file, const void* data, DWORD length, DWORD mode,
                   int number) {
  if (file.empty()) return;
  const std::string stamp = TraceStamp();
  logfile::Rules rules;
  rules.oldExtension = u".OLD";
  rules.limit = (mode & TraceMode::NoRotation) ? 0 : logfile::RotationLimit(sizeSetting);
  rules.writeAfterFailedRotation = false;
  SharedFile f;
  if (!logfile::OpenForAppend(f, file, rules)) return;
  const DWORD kind = mode & 0x0F;
  if (kind == TraceMode::Dump) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // A dump carries no stamp. A null pointer gives an empty span, so just the heading and the
    // empty line are written.
    logfile::Write(f, DumpText(std::span(p, p == nullptr ? 0 : length)));
    return;
  }
  std::string text;
  if (kind == TraceMode::Number) {
    char line[256];
    // A formatted line longer than 255 characters is cut here.
    std::snprintf(line, sizeof line, static_cast<const char*>(data), number);
    text = line;
  } else {
    text.assign(static_cast<const char*>(data), length);
  }
  if (logfile::Write(f, text + stamp)) logfile::Write(f, "\n");
}

// Levels 1 and 3 write, the latter with rotation switched off; any other level writes nothing.
void ImmTraceGate(const ImmSession& s, const void* data, DWORD length, DWORD mode, int number) {
  if (s.Config.TraceLevel == 1)
    ImmTraceWrite(s.Config.TraceSize, s.Config.TraceFile, data, length, mode, number);
  else if (s.Config.TraceLevel == 3)
    ImmTraceWrite(s.Config.TraceSize, s.Config.TraceFile, data, length, mode | TraceMode::NoRotation, number);
}

void TraceText(const ImmSession& s, std::string_view text) {
  if (!Tracing(s)) return;
  const std::string line = Pad33(text);
  ImmTraceGate(s, line.data(), static_cast<DWORD>(line.size()), TraceMode::Text);
}

void TraceNumber(const ImmSession& s, const char* format, int number) {
  if (!Tracing(s)) return;
  ImmTraceGate(s, format, 0, TraceMode::Number, number);
}

void TraceDump(const ImmSession& s, std::span<const std::uint8_t> bytes) {
  if (!Tracing(s)) return;
  ImmTraceGate(s, bytes.data(), static_cast<DWORD>(bytes.size()), TraceMode::Dump);
}

// The suffix takes 10 characters, so names of up to 23 keep the stamps aligned behind 33
// characters.
void TraceCall(const ImmSession& s, std::string_view name) { TraceText(s, std::string(name) + " is called"); }

}  // namespace ktr::imm
