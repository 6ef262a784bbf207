// Host-name and address tests (kept apart: the socket layer's declarations
// stand in for the system's own).
#include <cstring>
#include <string>

#include "mon-lib/env.h"
#include "mon-lib/monitor.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/net/net.h"

namespace ktr::mon {
using namespace ktr::winsock;
namespace {
bool NoCaseEqual(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}
}  // namespace

int IsLocalHost(const char* name) {
  if (!name) return -1;
  char self[256] = {};
  if (gethostname(self, sizeof self) != 0) return -1;
  if (NoCaseEqual(self, name)) return 1;
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  PADDRINFOA other = nullptr, mine = nullptr;
  int r = getaddrinfo(name, nullptr, &hints, &other);
  if (r != 0) {
    SetLastError(static_cast<DWORD>(r));
    return -1;
  }
  r = getaddrinfo(self, nullptr, &hints, &mine);
  if (r != 0) {
    freeaddrinfo(other);
    SetLastError(static_cast<DWORD>(r));
    return -1;
  }
  int result = 0;
  if (other && mine) {
    for (PADDRINFOA m = mine; m && !result; m = m->ai_next) {
      if (m->ai_family != other->ai_family) continue;
      if (m->ai_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(other->ai_addr);
        const auto* b = reinterpret_cast<const sockaddr_in*>(m->ai_addr);
        result = std::memcmp(&a->sin_addr, &b->sin_addr, 4) == 0;
      } else if (m->ai_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(other->ai_addr);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(m->ai_addr);
        result = std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
      }
    }
  }
  freeaddrinfo(other);
  freeaddrinfo(mine);
  return result;
}

int ProbeAddrFamily(const char16_t* text) {
  if (!text) return 0;
  std::string ansi = ktr::WideToAnsi(TextOf(text));
  if (ansi.size() >= 520) return 0;
  WSADATA data{};
  if (WSAStartup(0x0202, &data) != 0) return 0;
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
  WSACleanup();
  return family;
}

}  // namespace ktr::mon
