// The machine's interface addresses, from the host's interface list.
#include "platform/net/net.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace ktr::net {

// Walks the host's interface list once and returns the IPv4 address of each entry that is up, as
// four bytes in network order, leaving out addresses that start with 127 unless loopback is wanted
// and giving an empty vector when the list cannot be read.
std::vector<std::array<BYTE, 4>> InterfaceIPv4Addresses(bool withLoopback) {
  std::vector<std::array<BYTE, 4>> out;
  ::ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ::ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0) continue;
    std::array<BYTE, 4> bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const ::sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    if (!withLoopback && bytes[0] == 127) continue;
    out.push_back(bytes);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace ktr::net
