// What the loopback peers of the fuzz targets share: a listener on a
// loopback address and a port of its own, and one wait for both a new
// connection (which takes the place of the one in hand) and the next bytes
// of the connection in hand.
#pragma once
#include <cstdint>
#include <mutex>

#include "platform/net/net.h"

namespace ktr::fuzz {

class LoopbackListener {
 public:
  // Aborts when the address cannot be listened on.
  explicit LoopbackListener(const char* address = "127.0.0.1");
  std::uint16_t Port() const { return port_; }

  enum class Ready { Nothing, Accepted, Readable };
  // Waits up to `pollMs` for either. A new connection becomes `conn` (set
  // under `mu`, which guards it); Readable says that `conn`, as it was when
  // the wait began, has bytes (or its end) to read: `s` is that socket.
  Ready Wait(std::mutex& mu, ktr::net::UniqueSocket& conn, ktr::winsock::SOCKET& s, DWORD pollMs);

 private:
  ktr::net::UniqueSocket listener_;
  std::uint16_t port_ = 0;
};

}  // namespace ktr::fuzz
