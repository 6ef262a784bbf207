/*
 * Binds a TCP socket to port 0 of the given address, so that the system chooses a free port, and
 * reads that port back. Wait then watches the listener and the caller's connection with a single
 * select. The caller's mutex is held only to copy or replace the handle, not during the wait.
 */
#include "fuzz/support/loopback_listener.h"

#include <cstdlib>

namespace ktr::fuzz {

namespace ws = ktr::winsock;

LoopbackListener::LoopbackListener(const char* address) {
  listener_ = ktr::net::UniqueSocket(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
  ws::sockaddr_in a{};
  a.sin_family = ws::AF_INET;
  int len = sizeof a;
  if (!listener_ || ws::inet_pton(ws::AF_INET, address, &a.sin_addr) != 1 ||
      ws::bind(listener_.get(), reinterpret_cast<ws::sockaddr*>(&a), sizeof a) != 0 ||
      ws::listen(listener_.get(), 8) != 0 ||
      ws::getsockname(listener_.get(), reinterpret_cast<ws::sockaddr*>(&a), &len) != 0)
    std::abort();
  port_ = ws::ntohs(a.sin_port);
}

LoopbackListener::Ready LoopbackListener::Wait(std::mutex& mu, ktr::net::UniqueSocket& conn, ws::SOCKET& s,
                                               DWORD pollMs) {
  {
    std::lock_guard lock(mu);
    s = conn.get();
  }
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(listener_.get(), &ready);
  if (s != ws::INVALID_SOCKET) FD_SET(s, &ready);
  const ws::TIMEVAL wait{0, static_cast<LONG>(pollMs * 1000)};
  // A failed select counts as Nothing, the same as a timeout.
  if (ws::select(0, &ready, nullptr, nullptr, &wait) <= 0) return Ready::Nothing;
  // The listener is tested first: when both sockets are ready, the new connection wins and unread
  // bytes of the old one are given up.
  if (FD_ISSET(listener_.get(), &ready)) {
    ktr::net::UniqueSocket c(ws::accept(listener_.get(), nullptr, nullptr));
    std::lock_guard lock(mu);
    conn = std::move(c);
    return Ready::Accepted;
  }
  return s != ws::INVALID_SOCKET && FD_ISSET(s, &ready) ? Ready::Readable : Ready::Nothing;
}

}  // namespace ktr::fuzz
