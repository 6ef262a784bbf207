/*
 * Wraps the socket calls for listening, accepting, connecting and moving whole buffers. Setup
 * calls throw a system_error on failure, while the transfer and wait calls return false or -1, so
 * a broken connection is an ordinary result there. The accept, transfer and wait loops repeat a
 * call that a signal interrupted. A thread blocked in AcceptOrWake is released by a Wake on the
 * pipe whose read end it polls.
 */
#include "sim/posix_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ktr::sim {
namespace {

// Reads errno, so it must come straight after the failing call.
[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A numeric IPv4 or IPv6 address with a port.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

Address Numeric(const std::string& address, std::uint16_t port) {
  Address a;
  if (address.find(':') != std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&a.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr) == 1) {
      a.length = sizeof *sa;
      return a;
    }
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&a.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa->sin_addr) == 1) {
      a.length = sizeof *sa;
      return a;
    }
  }
  // inet_pton answers 0 for a malformed address without setting errno, so a value is set for Fail.
  // Host names such as "localhost" end here too, as nothing is resolved.
  errno = EINVAL;
  Fail("address");
}

}  // namespace

UniqueFd ListenTcp(const std::string& address, std::uint16_t port) {
  Address sa = Numeric(address, port);
  UniqueFd fd(::socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) Fail("socket");
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 listener from also taking IPv4 connections on the port.
  if (sa.family() == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd.get(), sa.get(), sa.length) != 0) Fail("bind");
  if (::listen(fd.get(), 16) != 0) Fail("listen");
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // After a bind to port 0, this yields the port the system picked.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) Fail("getsockname");
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void LocalIPv4(int fd, std::uint8_t out[4]) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::memset(out, 0, 4);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET) {
    std::memcpy(out, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
  }
}

WakePipe MakeWakePipe() {
  int fds[2];
  // Non-blocking, so a Wake on a full pipe returns at once; the bytes already there keep the read
  // end readable.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void Wake(const WakePipe& pipe) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(pipe.write.get(), &byte, 1);
}

UniqueFd AcceptOrWake(int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return UniqueFd();
    }
    // Tested before the listener, so a wake wins over a waiting connection. The byte is not read
    // here, so it stays to release later calls too.
    if (fds[1].revents != 0) return UniqueFd();
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return UniqueFd(fd);
      }
      // The peer may have gone between poll and accept; that costs one connection, not the
      // listener.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return UniqueFd();
    }
  }
}

bool RecvExact(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::ptrdiff_t RecvSome(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool SendAll(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default ends
    // the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

UniqueFd ConnectTcp(const std::string& address, std::uint16_t port) {
  Address sa = Numeric(address, port);
  UniqueFd fd(::socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) Fail("socket");
  if (::connect(fd.get(), sa.get(), sa.length) != 0) Fail("connect");
  return fd;
}

bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    // Also true on a hang-up or error, where the next receive returns without waiting; a timeout
    // gives false.
    return n > 0;
  }
}

}  // namespace ktr::sim
