/*
 * Writes a port's trace file: texts with time stamps and hex dumps, and separately error events
 * and listings of file access rights. TrcOut is the way in; it takes the port's trace lock, picks
 * the behaviour from TrcOn and passes the record either to TrcWrite, which opens the file for that
 * record alone, or through TrcOutFlags to TrcWriteKeep, which can leave it open in the port. Both
 * end in OpenForRecord and WriteRecord, so rotation and layout are the same on either way. The
 * port's TraceFile is the state shared between records, and the texts StartKlor and EndKlor mark
 * the span in which it stays open.
 */
#include "mon-lib/trace.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "mon-lib/env.h"
#include "mon-lib/events.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/log_file.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"

namespace ktr::mon {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// January is at index 0 while SYSTEMTIME counts months from 1, so the index has to be shifted;
// days start with Sunday in both.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Covers text and stamp together, without the line end: a 12-byte stamp leaves 497 bytes for text.
constexpr std::size_t kMaxRecord = 509;
constexpr std::string_view kCrLf = ktr::logfile::kCrLf;

// Expects a terminated string, since strncmp stops at its end; callers therefore check IsPlain
// first, as a dump's bytes need not be terminated.
bool BeginsWith(const void* text, std::string_view prefix) {
  if (!text) return false;
  return std::strncmp(static_cast<const char*>(text), prefix.data(), prefix.size()) == 0;
}

// The stamp bits don't matter here, so StartKlor with a long stamp and EndKlor without one are
// both plain.
bool IsPlain(DWORD kind) { return (kind & (TrcKind::Format | TrcKind::Dump)) == 0; }

// The text of a text record, line feeds expanded and cut to the room.
std::string TextBody(const void* text, DWORD kind, DWORD value, std::size_t room) {
  std::string source;
  const char* t = static_cast<const char*>(text ? text : "");
  if (kind & TrcKind::Format) {
    std::size_t n = std::strlen(t);
    // The format gets the one number as its argument, and the 256-byte buffer cuts a longer
    // result.
    if (n < 245) {
      char buf[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      std::snprintf(buf, sizeof buf, t, value);
#pragma GCC diagnostic pop
      source = buf;
    } else {
      source.assign(t, 255);
    }
  } else {
    source = t;
  }
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t lf = source.find('\n', pos);
    std::string_view piece(source.data() + pos, (lf == std::string::npos ? source.size() : lf) - pos);
    // The output never grows past room, so the unsigned subtraction can't wrap around.
    std::size_t take = std::min(piece.size(), room - out.size());
    out.append(piece.substr(0, take));
    // A line end is added only when more than its own two bytes are left, so it is never split and
    // something can still follow it. "one\ntwo" becomes "one\r\ntwo".
    if (room - out.size() <= 2 || lf == std::string::npos) break;
    out += kCrLf;
    pos = lf + 1;
  }
  return out;
}

// The trace file's rules: ".OLD", read and write access, a first line that
// describes the system, the record dropped when a rotation fails.
ktr::logfile::Rules TraceRules(DWORD size) {
  ktr::logfile::Rules rules;
  rules.oldExtension = u".OLD";
  rules.access = GENERIC_READ | GENERIC_WRITE;
  rules.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // A port's trace dumps the job data it sends: the spooler's account's alone.
  rules.created = ktr::NewFileAccess::OwnerOnly;
  // Turns the setting into bytes; a size of 1 gives 384.
  rules.limit = ktr::logfile::RotationLimit(size);
  rules.firstLine = [] {
    char first[160];
    const std::size_t n = GetOsProductTextA(first, 158);
    return std::string(first, n);
  };
  return rules;
}

// Opens the file, rotating it when it reached its limit and writing the first
// line into an empty file. Returns false when the record is to be dropped.
bool OpenForRecord(ktr::SharedFile& f, DWORD size, const char16_t* path) {
  return ktr::logfile::OpenForAppend(f, TextOf(path), TraceRules(size));
}

// The body of a record, written to an open file; false after a failed write.
bool WriteRecord(ktr::SharedFile& f, const void* text, DWORD length, DWORD kind, DWORD value,
                 bool stampLine) {
  std::string stamp = (kind & TrcKind::NoStamp) ? std::string() : TrcTimeStamp(kind);
  if (kind & TrcKind::Dump) {
    // A dump's stamp is written only on request, as a line of its own before the ruler; otherwise
    // it is dropped.
    if (stampLine && !ktr::logfile::Write(f, stamp + std::string(kCrLf))) return false;
    return ktr::logfile::Write(f, ktr::logfile::HexDump(std::span(static_cast<const BYTE*>(text), length)));
  }
  // The stamp's size is taken off first, so a long text loses its end and never its time.
  std::string line = TextBody(text, kind, value, kMaxRecord - stamp.size());
  line += stamp;
  line += kCrLf;
  return ktr::logfile::Write(f, line);
}

}  // namespace

std::string Pad33(std::string_view text) {
  std::string s(text);
  if (s.size() < 33) s.append(33 - s.size(), ' ');
  return s;
}

// The short form, such as 13:20:28:123, has a fixed width of 12 characters; the long one adds the
// date in front.
std::string TrcTimeStamp(DWORD kind) {
  if (kind & TrcKind::LongStamp) return ktr::logfile::TimeStamp();
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%03d", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return buf;
}

// The caller's buffer must have room for 256 characters.
void FormatTimeStamp(char16_t* out) {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char buf[64];
  // The remainders keep both indexes inside their tables whatever the clock returns: month 12
  // gives 23 % 12 = 11, Dec.
  std::snprintf(buf, sizeof buf, "%s:%s:%02d:%02d:%02d:%02d:%03d:%d", kDays[t.wDayOfWeek % 7],
                kMonths[(t.wMonth + 11) % 12], t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                t.wYear);
  CopyText(out, 256, ktr::AnsiToWide(buf));
}

void TrcWrite(DWORD size, const char16_t* path, const void* text, DWORD length, DWORD kind, DWORD value) {
  ktr::SharedFile f;
  if (!OpenForRecord(f, size, path)) return;
  WriteRecord(f, text, length, kind, value, false);
}

// The handle belongs to the caller and is made on first use. The opening step runs for each
// record, also on a file already open, so the size limit applies to a held file too.
void TrcWriteKeep(std::unique_ptr<ktr::SharedFile>& handle, DWORD size, const char16_t* path, const void* text,
                  DWORD length, DWORD kind, DWORD value, DWORD flags) {
  if (!handle) handle = std::make_unique<ktr::SharedFile>();
  ktr::SharedFile& f = *handle;
  bool ok = OpenForRecord(f, size, path) &&
            WriteRecord(f, text, length, kind, value, (flags & TrcFlag::DumpsOnly) != 0);
  // After a failure the handle is given up, so the next record starts with a new one. A handle
  // left in place thus means an open file.
  if (!ok || !f.IsOpen()) handle.reset();
}

// Takes no lock of its own; in this code TrcOut already holds the port's lock. Calling it with no
// file open does nothing.
void CloseTraceFile(PortInfo* port) { port->TraceFile.reset(); }

void TrcOutFlags(PortInfo* port, const void* text, DWORD length, DWORD kind, DWORD value, DWORD flags) {
  PortSetting& ps = port->Port();
  const bool dump = (kind & TrcKind::Dump) != 0;
  if (flags == 0) {
    // With length 0 the dump still reads 64 bytes from text, so the caller's buffer must have
    // them.
    if (dump && length == 0) length = 64;
    TrcWrite(ps.TrcSize, ps.TrcFile, text, length, kind, value);
    return;
  }
  // Has to be settled before the write, because it depends on whether a file was open before this
  // record; TrcWriteKeep opens one in any case.
  bool keep = false;
  if (flags & TrcFlag::KeepOpen) {
    if (IsPlain(kind)) {
      if (BeginsWith(text, "StartKlor "))
        keep = true;
      else
        keep = port->TraceFile && !BeginsWith(text, "EndKlor ");
    } else {
      // Dumps and formatted texts neither start nor end the span; they leave the file as they
      // found it.
      keep = port->TraceFile != nullptr;
    }
  }
  if (dump) {
    if (flags & TrcFlag::NoDumps) return;
    if (length == 0) length = (flags & TrcFlag::LongCut) ? 128 : 64;
  } else if (flags & TrcFlag::DumpsOnly) {
    // The text is dropped, but an EndKlor must still close a file held from earlier. A StartKlor
    // dropped here opens nothing.
    if (!keep && port->TraceFile) CloseTraceFile(port);
    return;
  }
  TrcWriteKeep(port->TraceFile, ps.TrcSize, ps.TrcFile, text, length, kind, value, flags);
  // The close comes after the write, so the EndKlor text is the last record in the held file.
  if (!keep && port->TraceFile) CloseTraceFile(port);
}

void TrcOut(PortInfo* port, const void* text, DWORD length, DWORD kind, DWORD value) {
  if (!port) return;
  std::unique_lock<ktr::CriticalSection> lock;
  // Held until the return, so threads sharing the port can't mix their records or close TraceFile
  // under each other. A port without a lock is written unguarded.
  if (port->TraceLock) lock = std::unique_lock<ktr::CriticalSection>(*port->TraceLock);
  PortSetting& ps = port->Port();
  switch (ps.TrcOn) {
    case 1:
      // Only the high byte of PrivateFunc carries trace flags; if it is 0, each record opens and
      // closes the file.
      TrcOutFlags(port, text, length, kind, value, ps.PrivateFunc & 0xFF00);
      break;
    case 2:
      if (ps.PrivateFunc & TrcFlag::Mode2) {
        // Passes this one flag in place of the port's own, so the flags that drop texts or dumps
        // have no effect in mode 2.
        TrcOutFlags(port, text, length, kind, value, TrcFlag::KeepOpen);
      } else if ((ps.PrivateFunc & 0xFF00) != 0 && IsPlain(kind) && BeginsWith(text, "EndKlor ")) {
        // Reached when the mode was switched while a file was held: nothing is written, but the
        // file is released.
        CloseTraceFile(port);
      }
      break;
    case 3:
      // A file held from another mode is closed first, as TrcWrite opens the path by itself. The
      // length goes on unchanged, so an empty dump shows just the ruler.
      CloseTraceFile(port);
      TrcWrite(ps.TrcSize, ps.TrcFile, text, length, kind, value);
      break;
    default:
      break;
  }
}

namespace {

struct AclEntry {
  const char* name;
  DWORD mask;
};

// The classes of the path's access with their Windows access masks.
DWORD ReadAcl(const char16_t* path, std::vector<AclEntry>& entries, bool& folder) {
  std::error_code ec;
  auto st = std::filesystem::status(ktr::MapWindowsPath(TextOf(path)), ec);
  if (ec || !std::filesystem::exists(st)) return ERROR_FILE_NOT_FOUND;
  folder = std::filesystem::is_directory(st);
  using std::filesystem::perms;
  const perms p = st.permissions();
  auto mask = [p](perms r, perms w, perms x) {
    DWORD m = 0;
    if ((p & r) != perms::none) m |= 0x120089;  // FILE_GENERIC_READ
    if ((p & w) != perms::none) m |= 0x120116;  // FILE_GENERIC_WRITE
    if ((p & x) != perms::none) m |= 0x1200A0;  // FILE_GENERIC_EXECUTE
    return m;
  };
  entries = {{"Owner", mask(perms::owner_read, perms::owner_write, perms::owner_exec)},
             {"Group", mask(perms::group_read, perms::group_write, perms::group_exec)},
             {"Everyone", mask(perms::others_read, perms::others_write, perms::others_exec)}};
  return 0;
}

std::string AclText(const AclEntry& e, bool folder, const char* tail) {
  char buf[256];
  // Numbers are printed in hexadecimal, so the size 0x14 appears as 14; a folder gets flags 3, a
  // file 0.
  std::snprintf(buf, sizeof buf, "Name:%s, Domain:%s, type:%x, Flags:%x, AceSize:%x, Mask:%x, SidStart:%x%s", e.name,
                "", 0u, folder ? 3u : 0u, 0x14u, e.mask, 0u, tail);
  return buf;
}

}  // namespace

// A null or missing path leaves no record at all, not even the heading.
void TrcFileAcl(PortInfo* port, const char16_t* path) {
  std::vector<AclEntry> entries;
  bool folder = false;
  if (!path || ReadAcl(path, entries, folder) != 0) return;
  std::u16string text;
  for (const AclEntry& e : entries) {
    std::u16string line = ktr::AnsiToWide(AclText(e, folder, " \n"));
    // Stopping short of 1024 keeps at least one zero after the text. The dump below covers the
    // whole buffer, so it has 128 lines however short the text is.
    if (text.size() + line.size() >= 1024) break;
    text += line;
  }
  std::vector<char16_t> buffer(1024, u'\0');
  std::copy(text.begin(), text.end(), buffer.begin());
  TrcOut(port, Pad33("Security information").c_str());
  TrcOut(port, buffer.data(), 2048, TrcKind::Dump, 0);
}

DWORD TrcRecFileAcl(const char16_t* path, std::span<char16_t, kRecFileAclUnits> out) {
  // Comes before the checks, so the caller finds an empty string after each error return as well.
  std::fill(out.begin(), out.end(), u'\0');
  std::vector<AclEntry> entries;
  bool folder = false;
  if (!path) return ERROR_INVALID_PARAMETER;
  if (DWORD r = ReadAcl(path, entries, folder)) return r;
  std::u16string text;
  for (const AclEntry& e : entries) {
    std::u16string item = ktr::AnsiToWide(AclText(e, folder, ""));
    // An entry is added whole or not at all, and one zero stays at the end.
    if (text.size() + item.size() >= out.size()) break;
    text += item;
  }
  std::copy(text.begin(), text.end(), out.begin());
  return 0;
}

void TrcErrDump(PortInfo* port, DWORD code, const char16_t* label1, const char16_t* label2,
                const char16_t* text, const void* data, DWORD dataSize, DWORD eventId) {
  char codeText[16];
  std::snprintf(codeText, sizeof codeText, "%08x", code);
  std::u16string code16 = ktr::AnsiToWide(codeText);
  // The last pointer refers into code16, which must therefore live until the event is written.
  const char16_t* strings[4] = {text ? text : kUnknown, label1 ? label1 : kUnknown,
                                label2 ? label2 : kUnknown, code16.c_str()};
  DWORD error = 0;
  // The event doesn't depend on the trace mode and is written even with a null port, where TrcOut
  // returns at once. The data goes into the event alone, not into the trace.
  WrtEventLog(EVENTLOG_ERROR_TYPE, eventId, 0, 4, dataSize, strings, data, &error);
  // Without a text the trace line has just the prefix, while the event shows kUnknown.
  std::string ansi = ktr::WideToAnsi(TextOf(text ? text : u""));
  ansi.resize(ktr::AnsiCutLength(ansi, 744));
  std::string line = "!!!! Error - " + ansi + std::string(9, ' ');
  TrcOut(port, line.c_str(), 0, TrcKind::Text, 0);
}

}  // namespace ktr::mon
