/*
 * Finds this computer's IPv4 address and writes it to a file in the system folder. HostIpWriteMain
 * resolves the host name, lets ChooseAddress pick from the answers and the interfaces, and turns
 * the pick into text. The socket library stays started until the text is copied, so the exits
 * before that point call WSACleanup and the file steps after it do not.
 */
#include "Mon/Utility/EXE/hostipwrite/hostipwrite.h"

#include "platform/net/net.h"

#include <cstring>
#include <fstream>
#include <string>

#include "platform/base/paths.h"
#include "platform/base/system.h"

namespace ktr::util::hostip {

using namespace ktr::winsock;

std::optional<Address> ChooseAddress(std::span<const Address> resolved, std::span<const Address> interfaces) {
  for (const Address& a : resolved)
    if (a[0] != 127) return a;
  for (const Address& a : interfaces)
    if (a[0] != 127) return a;
  return std::nullopt;
}

int HostIpWriteMain() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return kExitNoSockets;
  char name[260] = {};
  if (gethostname(name, sizeof name) == SOCKET_ERROR) {
    WSACleanup();
    return kExitNoHostName;
  }
  const hostent* host = gethostbyname(name);
  // Address holds exactly 4 bytes, so any other length is refused before the copies below.
  if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr || host->h_length != 4) {
    WSACleanup();
    return kExitNotResolved;
  }
  std::vector<Address> resolved;
  for (char** p = host->h_addr_list; *p != nullptr; ++p) {
    Address a;
    std::memcpy(a.data(), *p, 4);
    resolved.push_back(a);
  }
  const std::optional<Address> chosen = ChooseAddress(resolved, ktr::net::InterfaceIPv4Addresses());
  if (!chosen) {
    WSACleanup();
    return kExitNotResolved;
  }
  in_addr in{};
  std::memcpy(&in.s_addr, chosen->data(), 4);
  const char* text = inet_ntoa(in);
  if (text == nullptr) {
    WSACleanup();
    return kExitNoText;
  }
  // inet_ntoa returns a buffer owned by the library, so the text is copied before WSACleanup.
  const std::string kept = text;
  WSACleanup();

  char folder[260] = {};
  const UINT n = GetSystemDirectoryA(folder, sizeof folder);
  // 0 means failure; a value of 260 or more means the path did not fit.
  if (n == 0 || n >= sizeof folder) return kExitCannotOpen;
  const std::string path = std::string(folder) + "\\vc8swbip";
  std::ofstream out(ktr::MapWindowsPath(std::string_view(path)), std::ios::out | std::ios::trunc);
  if (!out) return kExitCannotOpen;
  out.write(kept.data(), static_cast<std::streamsize>(kept.size()));
  out.close();
  // Closing flushes the buffer, so a failed write shows only now.
  if (!out) return kExitShortWrite;
  return kExitWritten;
}

}  // namespace ktr::util::hostip
