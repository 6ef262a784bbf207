// The simulator's own small socket layer: plain POSIX sockets, each held by
// the tree's one descriptor owner. The simulator is a test peer, not part of
// the product, so it stands on the host's sockets directly rather than on the
// product's Winsock-style layer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/base/unique_fd.h"

namespace ktr::sim {

// A listening TCP socket on the numeric IPv4 or IPv6 address and port (0: the
// system picks one).
// Throws std::system_error on failure.
UniqueFd ListenTcp(const std::string& address, std::uint16_t port);
std::uint16_t LocalPort(int fd);
// The local IPv4 address of a connected socket in network order bytes; zeros when not IPv4.
void LocalIPv4(int fd, std::uint8_t out[4]);

// A pipe whose read end wakes a waiting accept.
struct WakePipe {
  UniqueFd read;
  UniqueFd write;
};
WakePipe MakeWakePipe();
void Wake(const WakePipe& pipe);

// Waits for a connection on the listening socket or for the wake pipe.
// Returns the accepted socket, or an invalid one when woken or on failure.
UniqueFd AcceptOrWake(int listenFd, int wakeFd);

// Reads exactly `out.size()` bytes; false when the peer closed or on failure.
bool RecvExact(int fd, std::span<std::uint8_t> out);
// Reads what has come, at least one byte and at most `out.size()`: the count,
// 0 when the peer closed, -1 on failure.
std::ptrdiff_t RecvSome(int fd, std::span<std::uint8_t> out);
// Sends every byte; false on failure.
bool SendAll(int fd, std::span<const std::uint8_t> data);
// Shuts both directions down: the peer sees the connection closed and a
// blocked receive on this side returns.
void ShutdownBoth(int fd);

// A connected client socket to the address and port, for tests. Throws std::system_error.
UniqueFd ConnectTcp(const std::string& address, std::uint16_t port);
// Waits at most `ms` milliseconds for the socket to become readable.
bool WaitReadable(int fd, int ms);

}  // namespace ktr::sim
