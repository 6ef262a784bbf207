/*
 * Answers name, address and service look-ups through the host's resolver, and narrows them to
 * numeric forms and the hosts file while the loopback-only mode is on. Lookup first turns a
 * service name into a port with SystemServicePort, then passes the node to getaddrinfo: directly
 * outside the mode, and in it as a numeric address first and by way of matching hosts lines
 * second. The lists it gathers belong to the caller's Results, whose destructor frees them.
 * ReverseLookup matches the binary address against the same hosts lines. The environment and both
 * files are read afresh when needed, so a change shows at the next call.
 */
#include "platform/net/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

#include "platform/base/paths.h"

namespace ktr::net::resolve {

namespace {

constexpr const char* kHostsFile = "/etc/hosts";
constexpr const char* kServicesFile = "C:\\Windows\\System32\\drivers\\etc\\services";

// An empty string counts as no number, so Lookup tries it as a service name, gets no port for it
// and passes it on unchanged.
bool AllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

struct HostsLine {
  int family = AF_UNSPEC;
  unsigned char addr[16] = {};
  std::string text;  // the address as written (without a zone)
  std::vector<std::string> names;
};

// The hosts file as the C library's "files" source reads it: an address, then
// its names; "#" begins a comment.
std::vector<HostsLine> ReadHosts() {
  std::vector<HostsLine> lines;
  std::ifstream in(kHostsFile);
  std::string line;
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    HostsLine h;
    if (!(words >> h.text)) continue;
    // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" before parsing; without this
    // the line would be skipped.
    if (const auto zone = h.text.find('%'); zone != std::string::npos) h.text.resize(zone);
    if (::inet_pton(AF_INET, h.text.c_str(), h.addr) == 1) h.family = AF_INET;
    else if (::inet_pton(AF_INET6, h.text.c_str(), h.addr) == 1) h.family = AF_INET6;
    else continue;
    for (std::string name; words >> name;) h.names.push_back(name);
    // Lines without a name are dropped here, which lets Lookup and ReverseLookup call
    // names.front() without a check.
    if (!h.names.empty()) lines.push_back(std::move(h));
  }
  return lines;
}

bool NamesHost(const HostsLine& h, const char* name) {
  for (const std::string& n : h.names)
    if (::strcasecmp(n.c_str(), name) == 0) return true;
  return false;
}

// In Lookup these codes mean "go on to the next source"; other codes are real failures worth
// reporting.
bool IsNotFound(int eai) { return eai == EAI_NONAME || eai == EAI_NODATA || eai == EAI_ADDRFAMILY; }

std::string AddressText(const ::sockaddr* a, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = "?";
  char port[16] = "";
  if (::getnameinfo(a, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return a->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

}  // namespace

std::string SystemServicePort(const char* service, int socktype) {
  if (!service || !*service) return {};
  // If the file cannot be opened, the loop ends at once and the empty result leaves the name to
  // the host's own look-up.
  std::ifstream in(ktr::MapWindowsPath(std::string_view(kServicesFile)));
  const char* wanted = socktype == SOCK_STREAM ? "tcp" : socktype == SOCK_DGRAM ? "udp" : nullptr;
  std::string line;
  // "name port/protocol [aliases ...]"; "#" begins a comment.
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string name, portProto;
    if (!(words >> name >> portProto)) continue;
    const auto slash = portProto.find('/');
    if (slash == std::string::npos) continue;
    const std::string port = portProto.substr(0, slash), proto = portProto.substr(slash + 1);
    // The order matters: std::stoul throws on text without digits or on overflow, so digits and
    // length are checked first. "99999" passes both and then fails the range.
    if (!AllDigits(port.c_str()) || port.size() > 5 || std::stoul(port) > 65535) continue;
    if (wanted && ::strcasecmp(proto.c_str(), wanted) != 0) continue;
    bool named = ::strcasecmp(name.c_str(), service) == 0;
    for (std::string alias; !named && words >> alias;) named = ::strcasecmp(alias.c_str(), service) == 0;
    if (named) return port;
  }
  return {};
}

bool LoopbackOnly() {
  const char* v = std::getenv("KTR_LOOPBACK_ONLY");
  return v && *v && std::strcmp(v, "0") != 0;
}

bool MayReach(const ::sockaddr* host, socklen_t len, const char* what) {
  // A null address passes, leaving the error to the socket call itself.
  if (!LoopbackOnly() || !host) return true;
  bool loopback = false;
  // A record too short for its family, or of a family not named here, leaves loopback false and is
  // refused.
  if (host->sa_family == AF_INET && len >= sizeof(::sockaddr_in)) {
    ::sockaddr_in a;
    std::memcpy(&a, host, sizeof a);
    loopback = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  } else if (host->sa_family == AF_INET6 && len >= sizeof(::sockaddr_in6)) {
    ::sockaddr_in6 a;
    std::memcpy(&a, host, sizeof a);
    loopback = IN6_IS_ADDR_LOOPBACK(&a.sin6_addr) || (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr) && a.sin6_addr.s6_addr[12] == 127);
  } else if (host->sa_family == AF_UNSPEC) {
    loopback = true;  // a datagram socket's disconnect reaches nothing
  }
  if (loopback) return true;
  std::fprintf(stderr, "%s: KTR_LOOPBACK_ONLY: %s %s refused: only this machine is reached\n",
               program_invocation_short_name, what, AddressText(host, len).c_str());
  return false;
}

Results::~Results() {
  for (::addrinfo* list : lists_) ::freeaddrinfo(list);
}

int Lookup(const char* node, const char* service, const ::addrinfo& hints, Results& out) {
  std::string systemPort;
  if (service && !AllDigits(service) && !(hints.ai_flags & AI_NUMERICSERV)) {
    systemPort = SystemServicePort(service, hints.ai_socktype);
    // service now points into systemPort, which therefore has to outlive the getaddrinfo calls
    // below.
    if (!systemPort.empty()) service = systemPort.c_str();
  }
  ::addrinfo* list = nullptr;
  if (!LoopbackOnly() || !node || (hints.ai_flags & AI_NUMERICHOST)) {
    const int rc = ::getaddrinfo(node, service, &hints, &list);
    if (rc == 0) out.lists_.push_back(list);
    return rc;
  }
  ::addrinfo numeric = hints;
  // The flag keeps getaddrinfo from asking a name server; the same hints serve for the hosts
  // file's addresses below.
  numeric.ai_flags |= AI_NUMERICHOST;
  int rc = ::getaddrinfo(node, service, &numeric, &list);
  if (rc == 0) {
    out.lists_.push_back(list);
    return 0;
  }
  if (!IsNotFound(rc)) return rc;
  // Not a numeric address (of the family asked for): the hosts file only.
  int first = EAI_NONAME;
  for (const HostsLine& h : ReadHosts()) {
    if (!NamesHost(h, node)) continue;
    list = nullptr;
    rc = ::getaddrinfo(h.text.c_str(), service, &numeric, &list);
    if (rc == 0) {
      if (out.canonical_.empty()) out.canonical_ = h.names.front();
      out.lists_.push_back(list);
    } else if (!IsNotFound(rc) && first == EAI_NONAME) {
      first = rc;
    }
  }
  // One usable address makes the look-up a success; an error from another line counts only when no
  // list was obtained.
  return out.lists_.empty() ? first : 0;
}

int ReverseLookup(const ::sockaddr* addr, socklen_t len, char* host, socklen_t hostLen, char* serv,
                  socklen_t servLen, int flags) {
  if (!LoopbackOnly() || !host || hostLen == 0 || (flags & NI_NUMERICHOST))
    return ::getnameinfo(addr, len, host, hostLen, serv, servLen, flags);
  // The numeric text is written first as the fallback, along with the service. NI_NAMEREQD
  // contradicts a numeric request, so it is taken out here and honoured at the end.
  const int rc = ::getnameinfo(addr, len, host, hostLen, serv, servLen, (flags & ~NI_NAMEREQD) | NI_NUMERICHOST);
  if (rc != 0) return rc;
  const void* bytes = nullptr;
  std::size_t size = 0;
  if (addr->sa_family == AF_INET) {
    bytes = &reinterpret_cast<const ::sockaddr_in*>(addr)->sin_addr;
    size = 4;
  } else if (addr->sa_family == AF_INET6) {
    bytes = &reinterpret_cast<const ::sockaddr_in6*>(addr)->sin6_addr;
    size = 16;
  }
  for (const HostsLine& h : ReadHosts()) {
    // The family test comes first: for a family other than the two above, bytes is still null, and
    // no hosts line has such a family, so memcmp is not reached.
    if (h.family != addr->sa_family || std::memcmp(h.addr, bytes, size) != 0) continue;
    std::string name = h.names.front();
    // Without a dot, find gives npos and substr keeps the whole name.
    if (flags & NI_NOFQDN) name = name.substr(0, name.find('.'));
    if (name.size() + 1 > hostLen) return EAI_OVERFLOW;
    std::memcpy(host, name.c_str(), name.size() + 1);
    return 0;
  }
  return (flags & NI_NAMEREQD) ? EAI_NONAME : 0;
}

}  // namespace ktr::net::resolve
