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
  std::string text;                    // "192.0.2.7", "2001:db8::5"
  // IPv4 as one number whose most significant byte is the first (0 for IPv6).
  DWORD Ipv4() const;
};

// The client address at the head of an SSH_CONNECTION or SSH_CLIENT value
// ("<client address> <client port> ..."); nothing when it is not an address.
std::optional<ClientAddress> ParseClientAddress(std::string_view sshVariable);

bool IsRemoteSession();
// The client's address of a remote session, when it is known.
std::optional<ClientAddress> RemoteClientAddress();

}  // namespace ktr::session
