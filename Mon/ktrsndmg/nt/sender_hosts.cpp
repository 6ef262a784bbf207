/*
 * Turns host names into IPv4 address texts and back through the classic Winsock resolver. The
 * resolver's answer lies in storage that it owns and reuses, so the functions copy out what they
 * need before they return. Lookups need Winsock started, which a SocketsInUse object provides for
 * as long as it lives.
 */
#include "Mon/ktrsndmg/nt/sender_hosts.h"

#include <cstring>

#include "platform/net/net.h"

namespace ktr::snd {

using namespace ktr::winsock;

namespace {

std::string FirstAddress(const hostent* h) {
  if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0]) return {};
  in_addr a{};
  std::memcpy(&a.s_addr, h->h_addr_list[0], 4);
  return inet_ntoa(a);
}

}  // namespace

SocketsInUse::SocketsInUse() {
  WSADATA data{};
  started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
SocketsInUse::~SocketsInUse() {
  // A failed WSAStartup must not be paired with WSACleanup, which would undo a start made
  // elsewhere in the process.
  if (started_) WSACleanup();
}

bool IsDottedAddress(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  const std::string s(text);
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::string HostToAddress(std::string_view host) {
  const std::string name(host);
  if (name.empty()) return name;
  const std::string address = FirstAddress(gethostbyname(name.c_str()));
  return address.empty() ? name : address;
}

std::string AddressToHost(std::string_view text) {
  const std::string s(text);
  if (!IsDottedAddress(s)) return s;
  const ULONG a = inet_addr(s.c_str());
  const hostent* h = gethostbyaddr(reinterpret_cast<const char*>(&a), 4, AF_INET);
  return h && h->h_name && h->h_name[0] ? std::string(h->h_name) : s;
}

std::string NumberToAddress(unsigned long address) {
  in_addr a{};
  a.s_addr = static_cast<ULONG>(address);
  return inet_ntoa(a);
}

std::string CanonicalHostName(std::string_view text) {
  std::string name(text);
  if (name.empty()) {
    char own[256] = {};
    if (gethostname(own, sizeof own) != 0) return name;
    name = own;
  }
  if (!IsDottedAddress(name)) {
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
  }
  const hostent* h = gethostbyname(name.c_str());
  return h && h->h_name && h->h_name[0] ? std::string(h->h_name) : (text.empty() ? name : std::string(text));
}

bool IsHostAddress(std::string_view host, std::string_view dotted) {
  if (!IsDottedAddress(dotted)) return false;
  const std::string name(host), d(dotted);
  const ULONG wanted = inet_addr(d.c_str());
  const hostent* h = gethostbyname(name.c_str());
  if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list) return false;
  // The resolver ends the address list with a null pointer.
  for (char** p = h->h_addr_list; *p; ++p) {
    ULONG a = 0;
    std::memcpy(&a, *p, 4);
    if (a == wanted) return true;
  }
  return false;
}

}  // namespace ktr::snd
