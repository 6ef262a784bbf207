// A plain MSCP client over a real TCP connection for the tests: packets are
// built byte by byte here, not with the service's own codec, so that a fault
// in the codec cannot hide itself.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/types.h"
#include "platform/net/net.h"

namespace zt4k::testing {

using Bytes = std::vector<BYTE>;

using ktr::bytes::AppendBe16;
using ktr::bytes::AppendBe32;
inline void Be16(Bytes& b, WORD v) { AppendBe16(b, v); }
inline void Be32(Bytes& b, DWORD v) { AppendBe32(b, v); }
inline DWORD GetBe32(const Bytes& b, std::size_t at) { return ktr::bytes::GetBe32(b.data() + at); }
inline WORD GetBe16(const Bytes& b, std::size_t at) { return ktr::bytes::GetBe16(b.data() + at); }

inline Bytes Packet(WORD command, WORD sub, WORD option, const Bytes& payload, WORD param = 0) {
  Bytes b;
  Be32(b, static_cast<DWORD>(16 + payload.size()));
  Be16(b, command);
  Be16(b, sub);
  Be16(b, option);
  Be16(b, param);
  Be32(b, static_cast<DWORD>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// An open item: u16 type, u16 length counting itself, UTF-16 big-endian text.
inline void TextItem(Bytes& b, WORD type, std::u16string_view text) {
  Be16(b, type);
  Be16(b, static_cast<WORD>(2 + 2 * text.size()));
  for (char16_t c : text) Be16(b, static_cast<WORD>(c));
}
inline void RawItem(Bytes& b, WORD type, const Bytes& value) {
  Be16(b, type);
  Be16(b, static_cast<WORD>(2 + value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

struct Response {
  DWORD total = 0;
  WORD command = 0, sub = 0, option = 0, status = 0;
  Bytes payload;
};

class MscpClient {
 public:
  static constexpr DWORD kWait = 60000;  // bound on every wait for the service

  // `source` (IPv4 only): the loopback address the connection comes from.
  MscpClient(USHORT port, int family = ktr::winsock::AF_INET, const char* source = nullptr) {
    using namespace ktr::winsock;
    s_ = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (source && family == AF_INET && s_ != INVALID_SOCKET) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          bind(s_, reinterpret_cast<sockaddr*>(&from), sizeof from) == SOCKET_ERROR) {
        closesocket(s_);
        s_ = INVALID_SOCKET;
      }
    }
    sockaddr_storage addr{};
    int len = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      in6->sin6_addr.s6_addr[15] = 1;
      len = sizeof(sockaddr_in6);
    }
    connected_ = s_ != INVALID_SOCKET &&
                 ktr::net::ConnectWithTimeout(s_, reinterpret_cast<sockaddr*>(&addr), len, kWait) == 0;
    const DWORD wait = kWait;
    if (connected_) setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  }
  ~MscpClient() { Close(); }
  // Ends the connection (the service sees the peer go).
  void Close() {
    if (s_ != ktr::winsock::INVALID_SOCKET) ktr::winsock::closesocket(s_);
    s_ = ktr::winsock::INVALID_SOCKET;
    connected_ = false;
  }
  MscpClient(const MscpClient&) = delete;
  MscpClient& operator=(const MscpClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(const Bytes& b) {
    return ktr::net::SendAll(s_, std::span(reinterpret_cast<const char*>(b.data()), b.size())) ==
           static_cast<int>(b.size());
  }
  // The next response; none when the service closed the connection (or the
  // bound passed).
  std::optional<Response> Read() {
    Bytes h(16);
    if (ktr::net::RecvAll(s_, std::span(reinterpret_cast<char*>(h.data()), 16)) != 16) return std::nullopt;
    Response r;
    r.total = GetBe32(h, 0);
    r.command = GetBe16(h, 4);
    r.sub = GetBe16(h, 6);
    r.option = GetBe16(h, 8);
    r.status = GetBe16(h, 10);
    const DWORD length = GetBe32(h, 12);
    if (length > 65536) return std::nullopt;
    r.payload.resize(length);
    if (length && ktr::net::RecvAll(s_, std::span(reinterpret_cast<char*>(r.payload.data()), length)) !=
                      static_cast<int>(length))
      return std::nullopt;
    return r;
  }
  // True when the service has closed the connection already (nothing waits).
  bool ClosedNow() {
    return ktr::net::WaitSocket(s_, ktr::net::Readiness::kRead, 0) == 1 && ClosedByPeer();
  }
  // True when the service has closed the connection (a read gives the end).
  bool ClosedByPeer() {
    char c;
    return ktr::winsock::recv(s_, &c, 1, 0) == 0;
  }
  std::optional<Response> Request(const Bytes& packet) {
    if (!Send(packet)) return std::nullopt;
    return Read();
  }
  std::optional<Response> Open(WORD sub, WORD option = 0, const Bytes& items = {}) {
    return Request(Packet(1, sub, option, items));
  }
  // Message list: wanted, first, flags, requester index.
  std::optional<Response> List(DWORD wanted = 20, DWORD first = 1) {
    Bytes p;
    Be32(p, wanted);
    Be32(p, first);
    Be32(p, 0);
    Be32(p, 0);
    return Request(Packet(3, 0x1000, 0, p));
  }

 private:
  ktr::winsock::SOCKET s_ = ktr::winsock::INVALID_SOCKET;
  bool connected_ = false;
};

// The message ids of a 3/0x1000 answer's records (serials).
inline std::vector<DWORD> ListedSerials(const Response& r) {
  std::vector<DWORD> out;
  if (r.payload.size() < 16) return out;
  const DWORD k = GetBe32(r.payload, 4);
  for (DWORD i = 0; i < k && 16 + 192 * (i + 1) <= r.payload.size(); ++i) out.push_back(GetBe32(r.payload, 16 + 192 * i + 4));
  return out;
}

}  // namespace zt4k::testing
