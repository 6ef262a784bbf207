// The service's address record and the small address functions it uses
// throughout: numeric texts, conversions between socket addresses and
// address records, name resolution and the test whether a name is this
// computer.
#pragma once
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/types.h"
#include "platform/net/net.h"

namespace zt4k {

// The service's address record (24 bytes wherever it is stored): family 2 or
// 23, a reserved word, the IPv6 scope id, 16 address bytes (IPv4: the four
// bytes in network order followed by zeros).
struct KlorAddr {
  WORD family = 0;
  WORD reserved = 0;
  DWORD scopeId = 0;
  std::array<BYTE, 16> address{};

  bool operator==(const KlorAddr&) const = default;
};

// Resolves the name in the family (0 any, 2 IPv4, 23 IPv6) and takes the
// first result: 0, or the error.
DWORD Zt4kHostNameToKlorAddr(DWORD family, const std::string& hostName, KlorAddr& out);

// The numeric text of an IPv4 (4 bytes) or IPv6 (16 bytes, with its scope)
// address: false with 87 for another family, 24 for an IPv6 address of fewer
// than 16 bytes (the error is left as the last error).
bool AddrToText(DWORD family, std::span<const BYTE> address, DWORD scopeId, std::string& out);
// The record's numeric text; empty for a record of no family.
std::string KlorAddrText(const KlorAddr& addr);

// 0, 87 (unknown family or missing argument) or 24 (length too short).
DWORD SockAddrToKlorAddr(const ktr::winsock::sockaddr* addr, int length, KlorAddr& out);
// 0 or 87; `length` gets the socket address's size.
DWORD KlorAddrToSockAddr(const KlorAddr& addr, ktr::winsock::sockaddr_storage& out, int& length);
// The IPv4 address as a number whose most significant byte is the first; 0
// for a record that is not IPv4.
DWORD KlorAddrToIPv4(const KlorAddr& addr);
// The record of an IPv4 address word.
KlorAddr KlorAddrFromIPv4(DWORD address);
// "a.b.c.d" of an address word.
std::string IPv4Text(DWORD address);

// Whether `name` names this computer: 1 (the host name, or an address of the
// host), 0 (another), -1 (the names cannot be resolved).
int IsOwnHost(DWORD family, std::string_view name);

}  // namespace zt4k
