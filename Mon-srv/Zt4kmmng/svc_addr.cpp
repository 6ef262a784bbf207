/*
 * Converts between socket addresses, address records, IPv4 words and numeric text, and resolves
 * names into records. SockAddrToKlorAddr is the way in for resolver results: both
 * Zt4kHostNameToKlorAddr and Resolve pass each entry through it and skip those it refuses.
 * AddrToText is the way out to text, and KlorAddrText and IPv4Text build on it. IsOwnHost compares
 * names first and resolved addresses after that. The functions share no state, though AddrToText
 * leaves its error as the last error.
 */
#include "Mon-srv/Zt4kmmng/svc_addr.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"

namespace zt4k {

using namespace ktr::winsock;

namespace {

constexpr DWORD kErrorBadLength = 24;

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for negative char values, which
           // bytes above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Every address the name resolves to in the family.
std::optional<std::vector<KlorAddr>> Resolve(DWORD family, const std::string& name) {
  addrinfo hints{};
  hints.ai_family = static_cast<int>(family);
  // One socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::vector<KlorAddr> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    KlorAddr a;
    if (SockAddrToKlorAddr(ai->ai_addr, static_cast<int>(ai->ai_addrlen), a) == 0) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

DWORD Zt4kHostNameToKlorAddr(DWORD family, const std::string& hostName, KlorAddr& out) {
  addrinfo hints{};
  hints.ai_family = static_cast<int>(family);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(hostName.c_str(), nullptr, &hints, &list); rc != 0) return static_cast<DWORD>(rc);
  // Stands if the resolver answers but no entry converts. `out` is written only on success.
  DWORD result = WSAHOST_NOT_FOUND;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    KlorAddr a;
    if (SockAddrToKlorAddr(ai->ai_addr, static_cast<int>(ai->ai_addrlen), a) == 0) {
      out = a;
      result = 0;
      break;
    }
  }
  freeaddrinfo(list);
  return result;
}

bool AddrToText(DWORD family, std::span<const BYTE> address, DWORD scopeId, std::string& out) {
  sockaddr_storage ss{};
  int length = 0;
  // An IPv4 address of fewer than 4 bytes falls through to the last branch and gives
  // ERROR_INVALID_PARAMETER, not the length error that IPv6 gets. Longer spans are accepted, as
  // KlorAddrText passes all 16 bytes for either family.
  if (family == AF_INET && address.size() >= 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, address.data(), 4);
    length = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    if (address.size() < 16) {
      SetLastError(kErrorBadLength);
      return false;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address.data(), 16);
    in6->sin6_scope_id = scopeId;
    length = sizeof(sockaddr_in6);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST formats the address without a name lookup.
  if (const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), length, host, sizeof host, nullptr, 0,
                                 NI_NUMERICHOST);
      rc != 0) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  out = host;
  return true;
}

std::string KlorAddrText(const KlorAddr& addr) {
  std::string text;
  if (!AddrToText(addr.family, addr.address, addr.scopeId, text)) return "";
  return text;
}

DWORD SockAddrToKlorAddr(const sockaddr* addr, int length, KlorAddr& out) {
  if (!addr) return ERROR_INVALID_PARAMETER;
  if (addr->sa_family == AF_INET) {
    if (length < static_cast<int>(sizeof(sockaddr_in))) return kErrorBadLength;
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    // Clears the record first, so that the 12 bytes after an IPv4 address are zero; the record's
    // == compares all 16. The port is not kept, and on an error `out` stays as it was.
    out = KlorAddr{};
    out.family = AF_INET;
    std::memcpy(out.address.data(), &in->sin_addr, 4);
    return 0;
  }
  if (addr->sa_family == AF_INET6) {
    if (length < static_cast<int>(sizeof(sockaddr_in6))) return kErrorBadLength;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    out = KlorAddr{};
    out.family = AF_INET6;
    out.scopeId = in6->sin6_scope_id;
    std::memcpy(out.address.data(), &in6->sin6_addr, 16);
    return 0;
  }
  return ERROR_INVALID_PARAMETER;
}

// The port is left 0 for the caller to fill in. For an unknown family `out` is cleared but
// `length` is not set.
DWORD KlorAddrToSockAddr(const KlorAddr& addr, sockaddr_storage& out, int& length) {
  out = sockaddr_storage{};
  if (addr.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, addr.address.data(), 4);
    length = sizeof(sockaddr_in);
    return 0;
  }
  if (addr.family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_scope_id = addr.scopeId;
    std::memcpy(&in6->sin6_addr, addr.address.data(), 16);
    length = sizeof(sockaddr_in6);
    return 0;
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD KlorAddrToIPv4(const KlorAddr& addr) {
  return addr.family == AF_INET ? ktr::bytes::GetBe32(addr.address.data()) : 0;
}

KlorAddr KlorAddrFromIPv4(DWORD address) {
  KlorAddr a;
  a.family = AF_INET;
  ktr::bytes::PutBe32(a.address.data(), address);
  return a;
}

std::string IPv4Text(DWORD address) { return KlorAddrText(KlorAddrFromIPv4(address)); }

int IsOwnHost(DWORD family, std::string_view name) {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte always ends the name.
  if (gethostname(host, sizeof host - 1) != 0) return -1;
  if (SameNoCase(host, name)) return 1;
  const auto own = Resolve(family, host);
  const auto other = Resolve(family, std::string(name));
  if (!own || !other) return -1;
  // Only the first address of the other name is compared, against each of this host's own.
  if (other->empty()) return 0;
  const KlorAddr& first = other->front();
  for (const KlorAddr& a : *own) {
    if (a.family != first.family) continue;
    // Compares just the bytes the family uses and leaves out the scope id, so the same IPv6
    // address on another scope counts as equal.
    const std::size_t n = a.family == AF_INET ? 4 : 16;
    if (std::equal(a.address.begin(), a.address.begin() + n, first.address.begin())) return 1;
  }
  return 0;
}

}  // namespace zt4k
