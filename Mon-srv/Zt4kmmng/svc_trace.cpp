/*
 * Builds trace records and appends them to the service's log files. SvcTrcString wraps text for
 * SvcTrcWrite, which picks a header from the kind word, a file from the settings and the kind, and
 * hands the finished record to the logfile library with the rotation rules. Two locks are shared
 * by all threads: one for the version line, and one that puts whole writes in sequence when the
 * mode asks for it. The Format functions at the end only make text and write nothing.
 */
#include "Mon-srv/Zt4kmmng/svc_trace.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/base/codepage.h"
#include "platform/base/log_file.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"

namespace zt4k {
namespace {

constexpr const char* kFileNames[] = {"\\SvcMain.log",     "\\SvcCmctl.log",   "\\SvcClctl%03d.log",
                                      "\\SvcMctl%03d.log", "\\SvcClct2%03d.log", "\\SvcClcta%03d.log"};
// Two entries for each record type, out before in, so the order must follow TrcRecord and TrcDir.
constexpr const char* kHeaders[] = {">HEXDUMP1  (%08x) : ", ">HEXDUMP2  (%08x) : ", ">STRING1   (%08x) : ",
                                    ">STRING2   (%08x) : ", ">MAIL-WRITE(%08x) : ", ">MAIL-READ (%08x) : ",
                                    ">MSCP-SEND (%08x) : ", ">MSCP-RECV (%08x) : "};
constexpr std::size_t kCutLength = 64;
constexpr std::size_t kMaxStringChars = 253;
constexpr std::size_t kMaxVersionChars = 158;

// Serialises every write while LogMode bit 31 makes the files per kind.
std::mutex& InternalTrcSection() {
  static std::mutex section;
  return section;
}

std::mutex& VersionLock() {
  static std::mutex lock;
  return lock;
}
std::string& VersionLine() {
  static std::string line = "Win Ver=0.0.0[???], SP=0.0, Type=0, Suite=0x0000, NX=V00L00 ";
  return line;
}

template <class... A>
std::string Format(const char* format, A... args) {
  char buf[512];
  // snprintf returns the length the full text would have had, which can be more than the buffer
  // holds, so the count is held to 511. A negative result gives an empty string.
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// The service's trace files: ".old", opened for writing and shared for
// writing, a record dropped when a rotation fails.
ktr::logfile::Rules TraceRules(DWORD logFileSize) {
  ktr::logfile::Rules rules;
  rules.oldExtension = u".old";
  rules.access = GENERIC_WRITE;
  rules.share = FILE_SHARE_WRITE;
  // The trace holds the operators' messages: the service's account's alone.
  rules.created = ktr::NewFileAccess::OwnerOnly;
  rules.limit = SvcTrcLimit(logFileSize);
  // Takes VersionLock itself, so it must not run while the caller holds that lock. The line is
  // returned as a copy made before the lock is let go.
  rules.firstLine = [] {
    std::lock_guard lock(VersionLock());
    return VersionLine();
  };
  return rules;
}

}  // namespace

std::size_t SvcTrcLimit(DWORD logFileSize) { return ktr::logfile::RotationLimit(logFileSize); }

std::string SvcTrcFileName(const TrcSettings& s, DWORD kind, DWORD slot) {
  const DWORD fileKind = kind & 0xFF;
  if (fileKind >= std::size(kFileNames)) return {};
  // In this mode all slots of a kind share the file of slot 0. The all-in-one bit goes further and
  // overrides the kind as well; the default mode 0xC0000001 has both bits, so its records go to
  // Svcall.log.
  if (s.logMode & kLogModePerKind) slot = 0;
  if (s.logMode & kLogModeAllInOne) return s.logPath + "\\Svcall.log";
  // Kind 2 with slot 7 gives SvcClctl007.log. The first two names have no place for a number, and
  // printf ignores the surplus argument.
  return s.logPath + Format(kFileNames[fileKind], static_cast<int>(slot));
}

void SvcTrcSetVersionLine(std::string line) {
  // The cut is made before the lock is taken, which is then held only for the move.
  if (line.size() > kMaxVersionChars) line.resize(ktr::AnsiCutLength(line, kMaxVersionChars));
  std::lock_guard lock(VersionLock());
  VersionLine() = std::move(line);
}

bool SvcTrcRotate(std::string_view windowsName) {
  if (windowsName.find('\\') == std::string_view::npos) return false;
  return ktr::logfile::Rotate(ktr::AnsiToWide(windowsName), u".old");
}

void SvcTrcWrite(const TrcSettings& s, std::span<const BYTE> data, DWORD kind, DWORD slot) {
  const DWORD level = s.logMode & kLogModeLevelMask;
  if (level == 0 || (kind & 0xFF) >= std::size(kFileNames)) return;
  const DWORD type = (kind >> 8) & 0xFF;
  const DWORD dir = (kind >> 16) & 0xFF;
  // An MSCP packet received has type 3 and direction 1, so 3 * 2 + 1 = 7 picks the last header. A
  // result past the table falls back on the first dump header.
  DWORD headerIndex = type * 2 + dir;
  if (headerIndex >= std::size(kHeaders)) headerIndex = 0;
  const bool isString = headerIndex == 2 || headerIndex == 3;

  const std::string stamp = ktr::logfile::TimeStamp();
  // Starts out owning no mutex and stays so unless the per-kind bit is set; when it is, the lock
  // is held until the record has been appended.
  std::unique_lock<std::mutex> section;
  if (s.logMode & kLogModePerKind) section = std::unique_lock(InternalTrcSection());
  const std::string name = SvcTrcFileName(s, kind, slot);
  if (level == 1 && !isString && data.size() > kCutLength) data = data.first(kCutLength);

  // The slot printed here is the caller's own, even where the file name uses 0, so records of
  // different slots can be told apart in a shared file.
  std::string record = Format(kHeaders[headerIndex], slot) + stamp + "\r\n";
  if (isString) {
    const auto* text = reinterpret_cast<const char*>(data.data());
    // Text ends at the first 0 or at the end of the data and is then cut to 253 bytes, whatever
    // the level; the 64-byte cut applies only to dumps.
    std::size_t n = std::find(text, text + data.size(), '\0') - text;
    record.append(text, std::min(n, kMaxStringChars));
    record += "\r\n";
  } else {
    record += ktr::logfile::HexDump(data);
  }

  if (name.empty()) return;
  ktr::logfile::AppendRecord(ktr::AnsiToWide(name), TraceRules(s.logFileSize), record);
}

void SvcTrcString(const TrcSettings& s, std::string_view text, TrcFile file, DWORD slot) {
  SvcTrcWrite(s, std::span(reinterpret_cast<const BYTE*>(text.data()), text.size()),
              TrcKind(file, TrcRecord::String), slot);
}

std::string FormatSocketLine(bool send, bool success, std::string_view local, std::string_view peer, DWORD error) {
  // The views need not end in a 0, which %s depends on, so they are copied into strings first.
  const std::string l(local), p(peer);
  std::string line = success ? Format(send ? "Send(0) : LocalIP(%s) HostIP(%s) " : "Recv(0) : LocalIP(%s) HostIP(%s) ",
                                      l.c_str(), p.c_str())
                             : Format(send ? "Send(-1) : LocalIP(%s) HostIP(%s) Error(0x%08x) "
                                           : "Recv(-1) : LocalIP(%s) HostIP(%s) Error(0x%08x) ",
                                      l.c_str(), p.c_str(), error);
  if (line.size() > 127) line.resize(127);
  return line;
}

std::string FormatSendTypeLine(int sendType, std::string_view local, std::string_view peer) {
  const std::string l(local), p(peer);
  std::string line = Format("SendType is %d : LocalIP(%s) HostIP(%s) ", sendType, l.c_str(), p.c_str());
  if (line.size() > 127) line.resize(127);
  return line;
}

std::string FormatRoutingLine(int index, std::string_view address, bool flag, DWORD status1, DWORD status2) {
  const std::string a(address);
  // An index of -1 gives a line with the two status values only; otherwise index and address come
  // first, and the flag adds "(C)" after the address.
  std::string line = index == -1 ? Format("routing ErrorStatus [0x%08x-0x%08x]", status1, status2)
                     : flag      ? Format("routing[%d] = %s(C), ErrorStatus [0x%08x-0x%08x]", index, a.c_str(), status1, status2)
                                 : Format("routing[%d] = %s, ErrorStatus [0x%08x-0x%08x]", index, a.c_str(), status1, status2);
  if (line.size() > 127) line.resize(127);
  return line;
}

}  // namespace zt4k
