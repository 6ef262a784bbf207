// Logon sessions and the identity of a process's user.
//
// Choices made for this host:
//  - A session id is the login session the kernel keeps for audit
//    (/proc/<pid>/sessionid), which every process started from one login
//    inherits. A process outside any login (no such id) counts its real user
//    id as its session, so one user's daemons share a session.
//  - The user identifier that stands where Windows uses a SID is the text
//    "S-1-5-21-<a>-<b>-<c>-<uid>": a, b, c come from a hash of the machine id
//    (/etc/machine-id, else the host name), so the text is the same for a
//    user on every call and in every process of this machine.
//  - An administrator is the superuser (effective uid 0) or a member of the
//    group "sudo" or "wheel", the groups that may become the superuser.
//  - A session is remote when it came in over SSH (SSH_CONNECTION or
//    SSH_CLIENT in the environment) or when the login record of its terminal
//    names a remote host; otherwise it is the console.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/types.h"

// FALSE with ERROR_INVALID_PARAMETER (87) for a process that does not exist
// or a null pointer.
BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);

// The user name of the process's effective user (ANSI: code page 932). *pcbBuffer is in characters
// and counts the terminator; a small buffer gives FALSE with
// ERROR_INSUFFICIENT_BUFFER (122) and the needed size in *pcbBuffer.
BOOL GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer);
BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);

namespace ktr::session {

DWORD CurrentSessionId();
std::optional<DWORD> SessionIdOf(DWORD pid);

// The effective user's name, and the name of any user id (its number in
// decimal when it has no entry).
std::string UserName();
std::string UserNameOf(DWORD uid);

// The SID text of the effective user, and of any user id.
std::string UserSidText();
std::string SidTextOf(DWORD uid);

bool IsAdministrator();

// The address of a remote session's client, with the Windows family number.
struct ClientAddress {
  int family = 0;                      // 2 (IPv4) or 23 (IPv6)
  std::array<BYTE, 16> bytes{};        // network order; IPv4 uses the first four
  std::string text;                    // "127.0.2.7", "::1"
  // IPv4 as one number whose most significant byte is the first (0 for IPv6).
  DWORD Ipv4() const;
};

// The client address at the head of an SSH_CONNECTION or SSH_CLIENT value
// ("<client address> <client port> ..."); nothing when it is not an address.
std::optional<ClientAddress> ParseClientAddress(std::string_view sshVariable);

// Whether this process's session is remote, and its client's address. A
// connection reported for the session (below) decides; without one, the
// environment and the terminal's login record do.
bool IsRemoteSession();
// The client's address of a remote session, when it is known.
std::optional<ClientAddress> RemoteClientAddress();

// Session changes. Windows raises them when a session is connected to the
// console or from another computer; here nothing in the system sees such a
// switch, so whoever moves a session (an administrator's tool, a test)
// reports it, and the programs of that session are told as the terminal
// services tell a window (the event numbers are those of
// WM_WTSSESSION_CHANGE). A reported connection also becomes what
// IsRemoteSession and RemoteClientAddress answer for the session.
enum class SessionEvent : DWORD {
  ConsoleConnect = 1,
  ConsoleDisconnect = 2,
  RemoteConnect = 3,
  RemoteDisconnect = 4,
  Logon = 5,
  Logoff = 6,
  Lock = 7,
  Unlock = 8,
};
struct SessionChange {
  SessionEvent event = SessionEvent::ConsoleConnect;
  DWORD sessionId = 0;
  std::optional<ClientAddress> client;  // the remote computer of a remote connect, when known
};
// Appends the change to the session's record (<root>/run/sessions/<id>, the
// reporter's own file); false with the error as the last error.
bool ReportSessionChange(const SessionChange& change);
// The last connection reported for a session (a console or remote connect),
// read only from a record of this process's user or of the superuser.
std::optional<SessionChange> ReportedConnection(DWORD sessionId);

// Tells `notify` of every change reported for one session from now on, on
// a thread of its own, until the object goes (WTSRegisterSessionNotification
// and WTSUnRegisterSessionNotification in one).
class SessionNotification {
 public:
  using Callback = std::function<void(const SessionChange&)>;
  // Valid() is false when the watch cannot be set up (the last error says why).
  SessionNotification(DWORD sessionId, Callback notify);
  ~SessionNotification();
  SessionNotification(const SessionNotification&) = delete;
  SessionNotification& operator=(const SessionNotification&) = delete;
  bool Valid() const;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace ktr::session
