// Host-name and address tests (kept apart: the socket layer's declarations
// stand in for the system's own).
#include <cstring>
#include <string>

#include "mon-lib/env.h"
#include "mon-lib/monitor.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/net/net.h"
#include "platform/spooler/spoolclient.h"
#include "mon-lib/trace.h"
#include <vector>

namespace ktr::mon {
using namespace ktr::winsock;
namespace {
// The loop ends at the shorter string, so the last comparison rejects a mere prefix: "abc" against
// "abcd" compares the null with 'd'. The casts matter because tolower is undefined for negative
// char values.
bool NoCaseEqual(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}
}  // namespace

// Compares names first and addresses only if they differ. Failed means the question could not be
// answered, not that the host is another one. Winsock must already be started, as this function
// does not do it.
HostCheck IsLocalHost(const char* name) {
  if (!name) return HostCheck::Failed;
  char self[256] = {};
  if (gethostname(self, sizeof self) != 0) return HostCheck::Failed;
  if (NoCaseEqual(self, name)) return HostCheck::ThisComputer;
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  PADDRINFOA other = nullptr, mine = nullptr;
  int r = getaddrinfo(name, nullptr, &hints, &other);
  if (r != 0) {
    SetLastError(static_cast<DWORD>(r));
    return HostCheck::Failed;
  }
  r = getaddrinfo(self, nullptr, &hints, &mine);
  if (r != 0) {
    // The list is freed before the error is set, so that the cleanup cannot change the last error
    // the caller reads.
    freeaddrinfo(other);
    SetLastError(static_cast<DWORD>(r));
    return HostCheck::Failed;
  }
  bool same = false;
  if (other && mine) {
    // Only the first address of the given name is used; it is compared with this computer's
    // addresses of the same family until one matches.
    for (PADDRINFOA m = mine; m && !same; m = m->ai_next) {
      if (m->ai_family != other->ai_family) continue;
      if (m->ai_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(other->ai_addr);
        const auto* b = reinterpret_cast<const sockaddr_in*>(m->ai_addr);
        same = std::memcmp(&a->sin_addr, &b->sin_addr, 4) == 0;
      } else if (m->ai_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(other->ai_addr);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(m->ai_addr);
        same = std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
      }
    }
  }
  freeaddrinfo(other);
  freeaddrinfo(mine);
  return same ? HostCheck::ThisComputer : HostCheck::Another;
}

int ProbeAddrFamily(const char16_t* text) {
  if (!text) return 0;
  std::string ansi = ktr::WideToAnsi(TextOf(text));
  if (ansi.size() >= 520) return 0;
  WSADATA data{};
  if (WSAStartup(0x0202, &data) != 0) return 0;
  // AI_NUMERICHOST keeps the resolver from looking names up on the network. The zero row ends the
  // loop, so new families go before it.
  static constexpr int kFamilies[][2] = {{AF_INET, AI_NUMERICHOST}, {AF_INET6, AI_NUMERICHOST}, {0, 0}};
  int family = 0;
  for (const auto& row : kFamilies) {
    if (row[0] == 0) break;
    ADDRINFOA hints{};
    hints.ai_family = row[0];
    hints.ai_flags = row[1];
    PADDRINFOA result = nullptr;
    if (getaddrinfo(ansi.c_str(), nullptr, &hints, &result) == 0) {
      freeaddrinfo(result);
      family = row[0];
      break;
    }
  }
  // Balances the WSAStartup above; the loop leaves by break, not return, so that this is reached.
  WSACleanup();
  return family;
}

namespace {

// The dotted IPv4 addresses of a name, in order; the Winsock error on failure.
int Resolve(const std::string& name, std::vector<std::string>& out) {
  ADDRINFOA hints{};
  hints.ai_family = AF_INET;
  // Asking for one socket type avoids getting the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOA list = nullptr;
  int r = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (r != 0) return r;
  for (PADDRINFOA a = list; a; a = a->ai_next) {
    char text[32] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeaddrinfo(list);
  return 0;
}

// The machine name of the job (level 2), without leading backslashes.
bool JobMachineName(HANDLE printer, DWORD jobId, std::string& name, DWORD& error) {
  // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER, which
  // yields the size; any other outcome is reported as an error.
  DWORD needed = 0;
  if (GetJobW(printer, jobId, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    error = GetLastError();
    return false;
  }
  // Room for at least one whole structure keeps the memcpy below inside the buffer.
  std::vector<BYTE> buf(std::max<DWORD>(needed, sizeof(JOB_INFO_2W)));
  if (!GetJobW(printer, jobId, 2, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
    error = GetLastError();
    return false;
  }
  JOB_INFO_2W job;
  std::memcpy(&job, buf.data(), sizeof job);
  // The copied structure still points into buf, so the name must be converted before buf goes
  // away.
  std::u16string_view machine = TextOf(reinterpret_cast<const char16_t*>(job.pMachineName));
  while (!machine.empty() && machine.front() == u'\\') machine.remove_prefix(1);
  name = ktr::WideToAnsi(machine);
  return true;
}

}  // namespace

bool GetCltIP(PortInfo* port, char* address, int* wsaError, HANDLE printer, DWORD jobId) {
  if (!port || !address) return false;
  if (GetOsKind() & 0x10000030) return true;
  auto fail = [port](DWORD error) {
    std::string fmt = Pad33("GetCltIP:Error %d");
    TrcOut(port, fmt.c_str(), 0, 0x01, error);
    return false;
  };
  std::string client = port->MsgRec ? ktr::WideToAnsi(TextOf(port->MsgRec->Text(SndMsg::PrtClt), 256)) : "";
  if (client.size() > 255) client.resize(ktr::AnsiCutLength(client, 255));
  std::vector<std::string> addresses;
  if (int r = Resolve(client, addresses)) {
    if (wsaError) *wsaError = r;
    return fail(static_cast<DWORD>(r));
  }
  const std::string given(address, strnlen(address, 22));
  bool match = false;
  for (const auto& a : addresses) match = match || a == given;
  // An address that is not one of the client's is left as it is.
  if (!match) return true;
  std::string machine;
  DWORD error = 0;
  if (!JobMachineName(printer, jobId, machine, error)) return fail(error);
  if (machine.empty()) return true;
  std::vector<std::string> machineAddresses;
  if (int r = Resolve(machine, machineAddresses)) {
    if (wsaError) *wsaError = r;
    return fail(static_cast<DWORD>(r));
  }
  for (const auto& a : machineAddresses)
    if (a == given) return true;
  if (!machineAddresses.empty()) {
    const std::string& last = machineAddresses.back();
    // The caller's buffer must hold 22 bytes, since the last one is written whatever the length; a
    // dotted IPv4 address needs at most 16.
    std::memcpy(address, last.c_str(), std::min<std::size_t>(last.size() + 1, 22));
    address[21] = '\0';
  }
  return true;
}

// One shared IPv4 address is enough. False also covers empty or unresolved names, so it does not
// prove that the hosts differ.
bool NamesSameHost(const std::string& a, const std::string& b) {
  std::vector<std::string> first, second;
  if (a.empty() || b.empty() || Resolve(a, first) != 0 || Resolve(b, second) != 0) return false;
  for (const std::string& x : first)
    for (const std::string& y : second)
      if (x == y) return true;
  return false;
}

// Hands the name out only if it resolves; on failure the buffer is untouched and the last error
// holds the reason.
bool GetJobMachineName(char* out, HANDLE printer, DWORD jobId) {
  if (!out) return false;
  std::string machine;
  DWORD error = 0;
  if (!JobMachineName(printer, jobId, machine, error)) {
    SetLastError(error);
    return false;
  }
  if (machine.size() > 127) machine.resize(ktr::AnsiCutLength(machine, 127));
  std::vector<std::string> addresses;
  if (int r = Resolve(machine, addresses)) {
    SetLastError(static_cast<DWORD>(r));
    return false;
  }
  std::memcpy(out, machine.c_str(), std::min<std::size_t>(machine.size() + 1, 256));
  // Written on each success, so the buffer must have 256 bytes even for a short name.
  out[255] = '\0';
  return true;
}

}  // namespace ktr::mon
