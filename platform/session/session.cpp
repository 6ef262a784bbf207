/*
 * Works out who the process's user is, which session a process belongs to and whether that session
 * is remote, from /proc, the account database, the environment, login records and a text file of
 * reported changes per session. ReportSessionChange appends lines to that file and ReadChanges
 * parses them from a byte offset; ReportedConnection and the SessionNotification thread both read
 * through it. The remote queries ask the reported connection first, then the SSH variables, then
 * the terminal's login record. The global functions at the end turn these results into BOOL values
 * and last-error codes.
 */
#include "platform/session/session.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"

namespace ktr::session {
namespace {

// The kernel shows this value, an unsigned -1, for a process outside any audit session, so it must
// never be returned as an id.
constexpr DWORD kNoAuditSession = 4294967295u;

// True means only that the file opened: an empty file also gives true, with an empty line, so
// callers check the text themselves.
bool ReadFirstLine(const std::string& path, std::string* line) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, *line);
  return true;
}

// The real user id of a process, from its status.
std::optional<DWORD> RealUidOf(DWORD pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line lists the real, effective, saved and file system ids in that order, so the first
    // number is the real one: "Uid:" followed by 1000 0 0 0 gives 1000.
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      unsigned long uid;
      if (fields >> uid) return static_cast<DWORD>(uid);
    }
  }
  return std::nullopt;
}

// 32-bit FNV-1a with the seed mixed into the starting value, so one text gives a different number
// for each seed. The multiplication wraps modulo 2^32 by design, and the unsigned char keeps bytes
// above 127 from being sign-extended.
std::uint32_t Fnv1a(std::string_view text, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The first non-empty source wins. SidTextOf hashes this text, so changing the order of the
// sources can change every user's SID text on a machine.
std::string MachineIdentity() {
  std::string id;
  if (ReadFirstLine("/etc/machine-id", &id) && !id.empty()) return id;
  if (ReadFirstLine("/var/lib/dbus/machine-id", &id) && !id.empty()) return id;
  // Zero-filled and one byte longer than the length passed on, so the name stays terminated even
  // when it is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Accepts only a literal address, never a host name. The text is written back from the parsed
// bytes, which brings equal addresses to one spelling: "0:0:0:0:0:0:0:1" becomes "::1".
std::optional<ClientAddress> AddressFromText(std::string_view text) {
  std::string t(text);
  ClientAddress a;
  if (::inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) {
    a.family = 2;
  } else if (::inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) {
    a.family = 23;
  } else {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.family == 2 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf);
  a.text = buf;
  return a;
}

// The login record of the terminal this process runs on, if any.
struct TerminalLogin {
  std::string host;
  std::array<std::int32_t, 4> addr{};
};

std::optional<TerminalLogin> LoginOfTerminal() {
  std::string line;
  // Tries standard input, output and error in turn, so redirecting one of them does not hide the
  // terminal. "/dev/pts/3" becomes "pts/3", the form login records use.
  for (int fd = 0; fd <= 2 && line.empty(); ++fd) {
    char name[256];
    if (::ttyname_r(fd, name, sizeof name) == 0 && std::strncmp(name, "/dev/", 5) == 0) line = name + 5;
  }
  if (line.empty()) return std::nullopt;
  std::optional<TerminalLogin> found;
  ::setutxent();
  while (utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    // A full ut_line has no terminator, so the comparison is bounded by the field's size; ut_host
    // is measured with strnlen for the same reason.
    if (std::strncmp(u->ut_line, line.c_str(), sizeof u->ut_line) != 0) continue;
    TerminalLogin t;
    t.host.assign(u->ut_host, strnlen(u->ut_host, sizeof u->ut_host));
    std::memcpy(t.addr.data(), u->ut_addr_v6, sizeof u->ut_addr_v6);
    // The loop goes on after a match, so the last matching record wins.
    found = t;
  }
  ::endutxent();
  return found;
}

// A login host names a remote machine unless it is empty or an X display.
bool IsRemoteHost(const std::string& host) { return !host.empty() && host[0] != ':'; }

// A variable that is set but empty counts as absent, and SSH_CONNECTION goes before SSH_CLIENT.
const char* SshVariable() {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return nullptr;
}

// Sizes count characters with the terminator: "root" needs 5, so a *size of 4 fails, becomes 5 and
// leaves the buffer untouched. A null buffer asks for the size, whatever *size holds.
template <class Char>
BOOL CopyName(const std::basic_string<Char>& name, Char* buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  *size = needed;
  return TRUE;
}

// The record of reported session changes: a line "<event> <address>" per
// change ("-" for no address), appended by the reporter in one write.
constexpr std::size_t kMaxChangeLine = 96;

std::filesystem::path ChangesDir() { return ktr::RuntimeDir() / "sessions"; }
std::filesystem::path ChangesFile(DWORD sessionId) { return ChangesDir() / std::to_string(sessionId); }

std::optional<SessionChange> ParseChangeLine(std::string_view line, DWORD sessionId) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  unsigned long event = 0;
  for (char c : line.substr(0, blank)) {
    // Checking the value before each further digit keeps a long run of digits from overflowing:
    // "1010" is refused at its fourth character, when event is already 101.
    if (c < '0' || c > '9' || event > 100) return std::nullopt;
    event = event * 10 + static_cast<unsigned long>(c - '0');
  }
  if (event < 1 || event > 9) return std::nullopt;
  SessionChange change;
  change.event = static_cast<SessionEvent>(event);
  change.sessionId = sessionId;
  const std::string_view address = line.substr(blank + 1);
  if (address != "-") {
    change.client = AddressFromText(address);
    // An unreadable address voids the whole line, so a damaged record never passes for a connect
    // with an unknown client.
    if (!change.client) return std::nullopt;
  }
  return change;
}

// A record is believed only when it is a plain file of this process's user
// or of the superuser: another account cannot make a session look remote.
bool Trusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

// The complete lines of the record from `offset` on; `offset` moves past them.
std::vector<SessionChange> ReadChanges(DWORD sessionId, off_t& offset) {
  std::vector<SessionChange> changes;
  // O_NOFOLLOW makes the open fail when the record's name is a symbolic link; the caller then sees
  // no changes, just as for a missing record.
  ktr::UniqueFd fd(::open(ChangesFile(sessionId).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return changes;
  struct stat st {};
  // The check looks at the open descriptor, not the path, so the file examined is the very one
  // read below.
  if (::fstat(fd.get(), &st) != 0 || !Trusted(st)) return changes;
  // Without this reset the subtraction below would go negative and turn into a huge string size.
  if (st.st_size < offset) offset = 0;  // made anew
  std::string text(static_cast<std::size_t>(st.st_size - offset), '\0');
  const ssize_t got = ::pread(fd.get(), text.data(), text.size(), offset);
  if (got <= 0) return changes;
  text.resize(static_cast<std::size_t>(got));
  std::size_t at = 0;
  // Only text ending in a newline is consumed. From "1 -\n3 12" the first line is parsed and
  // offset moves by 4, leaving "3 12" to be read again once it is complete. Overlong or malformed
  // lines are passed over but still consumed.
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(text.data() + at, end - at);
    if (line.size() <= kMaxChangeLine)
      if (auto change = ParseChangeLine(line, sessionId)) changes.push_back(*change);
  }
  offset += static_cast<off_t>(at);
  return changes;
}

}  // namespace

// Falls back to the real user id when the kernel offers no usable session id. Empty only when
// neither can be read, as for a process that does not exist.
std::optional<DWORD> SessionIdOf(DWORD pid) {
  std::string text;
  if (ReadFirstLine("/proc/" + std::to_string(pid) + "/sessionid", &text)) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (end != text.c_str() && v != kNoAuditSession) return static_cast<DWORD>(v);
  }
  return RealUidOf(pid);
}

DWORD CurrentSessionId() {
  std::optional<DWORD> id = SessionIdOf(static_cast<DWORD>(::getpid()));
  return id ? *id : static_cast<DWORD>(::getuid());
}

std::string UserName() { return UserNameOf(::geteuid()); }

std::string UserNameOf(DWORD uid) {
  // The strings in pw point into this buffer, so it has to live until the name has been copied
  // into the return value.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  // An id without an entry is reported as success with a null result, so both are tested.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_name)
    return result->pw_name;
  return std::to_string(uid);
}

std::string SidTextOf(DWORD uid) {
  std::string id = MachineIdentity();
  // Seeds 1, 2 and 3 draw three numbers from one machine identity. Only the last part depends on
  // the user.
  return "S-1-5-21-" + std::to_string(Fnv1a(id, 1)) + "-" + std::to_string(Fnv1a(id, 2)) + "-" +
         std::to_string(Fnv1a(id, 3)) + "-" + std::to_string(uid);
}

std::string UserSidText() { return SidTextOf(static_cast<DWORD>(::geteuid())); }

bool IsAdministrator() {
  if (::geteuid() == 0) return true;
  std::vector<gid_t> groups(64);
  int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  // More than 64 groups make the first call fail; the real count is then asked for with size 0 and
  // the list fetched again.
  if (n < 0) {
    n = ::getgroups(0, nullptr);
    if (n < 0) return false;
    groups.resize(static_cast<size_t>(n));
    n = ::getgroups(n, groups.data());
    if (n < 0) return false;
  }
  groups.resize(static_cast<size_t>(n));
  // getgroups need not include the effective group, so it is added by hand.
  groups.push_back(::getegid());
  for (const char* name : {"sudo", "wheel"}) {
    std::vector<char> buf(16384);
    group gr{};
    group* result = nullptr;
    if (::getgrnam_r(name, &gr, buf.data(), buf.size(), &result) != 0 || !result) continue;
    for (gid_t g : groups)
      if (g == result->gr_gid) return true;
  }
  return false;
}

DWORD ClientAddress::Ipv4() const {
  if (family != 2) return 0;
  return ktr::bytes::GetBe32(bytes.data());
}

std::optional<ClientAddress> ParseClientAddress(std::string_view sshVariable) {
  size_t start = sshVariable.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = sshVariable.find(' ', start);
  std::string_view first = sshVariable.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // An IPv4 client of a dual-stack server shows as a mapped IPv6 address.
  std::optional<ClientAddress> a = AddressFromText(first);
  if (a && a->family == 23) {
    static constexpr BYTE kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a->bytes.data(), kMapped, 12) == 0) {
      ClientAddress v4;
      v4.family = 2;
      std::memcpy(v4.bytes.data(), a->bytes.data() + 12, 4);
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, v4.bytes.data(), buf, sizeof buf);
      v4.text = buf;
      return v4;
    }
  }
  return a;
}

bool IsRemoteSession() {
  // A report settles the matter either way: a console connect answers false even with SSH
  // variables set.
  if (auto reported = ReportedConnection(CurrentSessionId())) return reported->event == SessionEvent::RemoteConnect;
  if (SshVariable()) return true;
  std::optional<TerminalLogin> login = LoginOfTerminal();
  return login && IsRemoteHost(login->host);
}

std::optional<ClientAddress> RemoteClientAddress() {
  // A remote connect reported without an address gives nothing here; it does not fall through to
  // the SSH variables, which may describe an earlier client.
  if (auto reported = ReportedConnection(CurrentSessionId()))
    return reported->event == SessionEvent::RemoteConnect ? reported->client : std::nullopt;
  if (const char* v = SshVariable()) return ParseClientAddress(v);
  std::optional<TerminalLogin> login = LoginOfTerminal();
  if (!login || !IsRemoteHost(login->host)) return std::nullopt;
  // A login record keeps an IPv4 address in the first word with the other three zero; any other
  // non-zero pattern is taken as IPv6 below.
  if (login->addr[1] == 0 && login->addr[2] == 0 && login->addr[3] == 0 && login->addr[0] != 0) {
    ClientAddress a;
    a.family = 2;
    std::memcpy(a.bytes.data(), &login->addr[0], 4);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf);
    a.text = buf;
    return a;
  }
  if (login->addr != std::array<std::int32_t, 4>{}) {
    ClientAddress a;
    a.family = 23;
    std::memcpy(a.bytes.data(), login->addr.data(), 16);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
    a.text = buf;
    return a;
  }
  // With no binary address the host field helps only if it is itself a literal address. A name
  // gives nothing, as no lookup is made.
  return AddressFromText(login->host);
}

bool ReportSessionChange(const SessionChange& change) {
  std::error_code ec;
  const std::filesystem::path dir = ChangesDir();
  // True only when the directory was newly made, so the mode of an existing one is left alone. The
  // sticky bit lets every account create records but not remove those of others.
  if (std::filesystem::create_directories(dir, ec))
    ::chmod(dir.c_str(), 01777);  // every account keeps its own sessions' records here
  const std::string line = std::to_string(static_cast<DWORD>(change.event)) + " " +
                           (change.client ? change.client->text : std::string("-")) + "\n";
  ktr::UniqueFd fd(::open(ChangesFile(change.sessionId).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          0644));
  if (!fd.valid()) {
    ktr::SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st {};
  // An existing record must belong to the caller itself; even the superuser is refused on another
  // account's file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ktr::SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// Reads the record from its start on each call and keeps the last connect. Disconnects, locks and
// logons are passed over, so an earlier connect still stands after them.
std::optional<SessionChange> ReportedConnection(DWORD sessionId) {
  off_t offset = 0;
  std::optional<SessionChange> last;
  for (const SessionChange& c : ReadChanges(sessionId, offset))
    if (c.event == SessionEvent::ConsoleConnect || c.event == SessionEvent::RemoteConnect) last = c;
  return last;
}

// State shared by the notification object and its thread. The constructor fills it before the
// thread starts; from then on only the thread touches offset, so no lock is needed.
struct SessionNotification::Watch {
  DWORD sessionId = 0;
  Callback notify;
  ktr::UniqueFd inotify, stop;
  off_t offset = 0;
  std::thread thread;

  void Run() {
    const std::string name = std::to_string(sessionId);
    std::vector<char> buffer(4096);
    for (;;) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked first, so changes still waiting when the object goes are not delivered.
      if (fds[1].revents) return;
      bool ours = false;
      // The descriptor does not block, so this drains all queued events and ends when read has
      // nothing more to give.
      for (;;) {
        const ssize_t got = ::read(inotify.get(), buffer.data(), buffer.size());
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer.data() + at);
          if (e->len > 0 && name == e->name) ours = true;
          // Events vary in length: a fixed header followed by len bytes of padded name.
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      if (!ours) continue;
      // Events only say that the file was touched; the news comes from offset. Several events for
      // one report therefore do not deliver it twice.
      for (const SessionChange& c : ReadChanges(sessionId, offset)) notify(c);
    }
  }
};

SessionNotification::SessionNotification(DWORD sessionId, Callback notify) {
  auto w = std::make_unique<Watch>();
  w->sessionId = sessionId;
  w->notify = std::move(notify);
  std::error_code ec;
  const std::filesystem::path dir = ChangesDir();
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 01777);
  w->inotify = ktr::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  w->stop = ktr::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  // The directory is watched because the session's record may not exist yet. The watch must be in
  // place before the offset is taken below, or a report made between the two would raise no event.
  if (!w->inotify.valid() || !w->stop.valid() ||
      ::inotify_add_watch(w->inotify.get(), dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
    ktr::SetLastErrorFromErrno(errno);
    return;
  }
  // Only what is reported from now on is news.
  ReadChanges(sessionId, w->offset);
  // Moving the unique_ptr into watch_ does not move the Watch, so this pointer holds until the
  // destructor has joined the thread.
  Watch* raw = w.get();
  w->thread = std::thread([raw] { raw->Run(); });
  watch_ = std::move(w);
}

// Wakes the thread through the eventfd and waits for it, so no callback runs once this returns.
// The callback must therefore not destroy the object, as the thread would be joining itself.
SessionNotification::~SessionNotification() {
  if (!watch_) return;
  const std::uint64_t one = 1;
  (void)!::write(watch_->stop.get(), &one, sizeof one);
  watch_->thread.join();
}

bool SessionNotification::Valid() const { return watch_ != nullptr; }

}  // namespace ktr::session

// On failure *pSessionId keeps its old value.
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  if (!pSessionId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<DWORD> id = ktr::session::SessionIdOf(dwProcessId);
  if (!id) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pSessionId = *id;
  return TRUE;
}

// The name is converted before it is measured, so the size counts code page bytes, not UTF-8 ones.
BOOL GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer) {
  return ktr::session::CopyName(ktr::Utf8ToAnsi(ktr::session::UserName()), lpBuffer, pcbBuffer);
}

BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
  return ktr::session::CopyName(ktr::Utf8ToWide(ktr::session::UserName()), lpBuffer, pcbBuffer);
}
