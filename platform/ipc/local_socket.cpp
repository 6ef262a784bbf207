/*
 * Makes, connects and drives Unix sockets found by name in a folder, with waits that end at a
 * deadline. Bind and ConnectLocal turn folder and name into an address that fits the kernel's
 * limit. The stream transfers and SendDatagram try the call without blocking first and go to poll
 * only when the kernel says it would block, then try again. Since the deadline is a point in time,
 * not a span, repeated waits share one budget. Failures travel in errno, so clean-up steps must
 * not disturb it.
 */
#include "platform/ipc/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace fs = std::filesystem;

namespace ktr::ipc {
namespace {

// A socket address for `name` in `dir`: the plain path when it fits, else
// the path through a descriptor of the folder, held while the address is used.
class Address {
 public:
  // The path needs a byte for its closing zero, so a path as long as the field already counts as
  // too long. Through the folder's descriptor only the name's length matters: with descriptor 7,
  // an 80-byte name plus ".new" takes 14 + 1 + 1 + 84 = 100 bytes.
  Address(const fs::path& dir, std::string_view name) {
    addr_.sun_family = AF_UNIX;
    std::string path = (dir / std::string(name)).string();
    if (path.size() >= sizeof addr_.sun_path) {
      dirFd_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dirFd_) {
        error_ = errno;
        return;
      }
      path = "/proc/self/fd/" + std::to_string(dirFd_.get()) + "/" + std::string(name);
      if (path.size() >= sizeof addr_.sun_path) {
        error_ = ENAMETOOLONG;
        return;
      }
    }
    std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
  }
  // 0 when the address is usable, else the errno.
  int error() const { return error_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return static_cast<socklen_t>(sizeof addr_); }

 private:
  sockaddr_un addr_{};
  UniqueFd dirFd_;
  int error_ = 0;
};

// 0 when `name` may name a socket, else the errno.
int CheckName(std::string_view name) {
  // A slash would let the name lead out of its folder.
  if (name.empty() || name.find('/') != std::string_view::npos) return EINVAL;
  return name.size() > kMaxSocketName ? ENAMETOOLONG : 0;
}

int SocketType(SocketKind kind) { return kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM; }

// Milliseconds left before the deadline for poll: -1 for none, 0 when passed.
int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  // The cast drops the fraction of a millisecond, so one is added to keep poll from waking just
  // before the deadline: 1.7 ms left counts as 1 and waits 2.
  return static_cast<int>(std::min<long long>(left + 1, INT_MAX));
}

// Waits for `events` on fd; Stopped when stopFd becomes readable first.
Transfer WaitFor(int fd, short events, Deadline deadline, int stopFd) {
  // A deadline already passed still polls once with a time-out of 0, so a descriptor that is ready
  // wins over the clock. The stop descriptor is looked at first and wins over both. Done also
  // covers a hang-up or error on fd, which the caller's next send or receive then reports.
  pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  const nfds_t n = stopFd >= 0 ? 2 : 1;
  for (;;) {
    const int rc = ::poll(p, n, PollTimeout(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Transfer::Failed;
    if (n == 2 && p[1].revents) return Transfer::Stopped;
    if (rc == 0) return Transfer::TimedOut;
    return Transfer::Done;
  }
}

PeerCredentials FromUcred(const ucred& c) {
  return PeerCredentials{c.pid, c.uid, c.gid};
}

}  // namespace

// The old socket and its name go before the new ones are taken over. The source is left without a
// descriptor, so its own Close does nothing.
BoundSocket& BoundSocket::operator=(BoundSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

BoundSocket BoundSocket::Bind(const fs::path& dir, std::string_view name, SocketKind kind, mode_t mode) {
  BoundSocket bound;
  const std::string fresh = std::string(name) + ".new";
  const Address address(dir, fresh);
  // The address is built before the name is checked, but a bad name's error takes precedence over
  // the address's.
  if (const int err = CheckName(name); err || address.error()) {
    errno = err ? err : address.error();
    return bound;
  }
  UniqueFd fd(::socket(AF_UNIX, SocketType(kind) | SOCK_CLOEXEC, 0));
  if (!fd) return bound;
  // Set before the socket has a name, so that no datagram can arrive without its sender's
  // credentials.
  if (kind == SocketKind::Datagram) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  }
  const fs::path freshFile = dir / fresh;
  const fs::path file = dir / std::string(name);
  ::unlink(freshFile.c_str());
  if (::bind(fd.get(), address.get(), address.size()) != 0) return bound;
  // The rename comes last because it is what makes the socket reachable, and it replaces a
  // leftover file in one step. On failure errno is saved, as the unlink may change it.
  if ((kind == SocketKind::Stream && ::listen(fd.get(), SOMAXCONN) != 0) || ::chmod(freshFile.c_str(), mode) != 0 ||
      ::rename(freshFile.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(freshFile.c_str());
    errno = err;
    return bound;
  }
  bound.fd_ = std::move(fd);
  bound.file_ = file;
  return bound;
}

UniqueFd BoundSocket::Accept() const {
  for (;;) {
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c || errno != EINTR) return c;
  }
}

void BoundSocket::Close() {
  // Without this test a second Close could unlink the name after another owner has bound it.
  if (!fd_) return;
  ::unlink(file_.c_str());
  fd_.reset();
  file_.clear();
}

UniqueFd ConnectLocal(const fs::path& dir, std::string_view name, SocketKind kind, Deadline deadline) {
  const Address address(dir, name);
  if (const int err = CheckName(name); err || address.error()) {
    errno = err ? err : address.error();
    return {};
  }
  UniqueFd fd(::socket(AF_UNIX, SocketType(kind) | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (kind == SocketKind::Stream && deadline != kNoDeadline) {
    // The kernel bounds a connect's wait for room in the listener's queue by
    // the send time-out (where zero would mean no bound at all).
    const int ms = std::max(PollTimeout(deadline), 1);
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = ::connect(fd.get(), address.get(), address.size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {};
  // Transfers bound their own waits.
  const timeval none{};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

std::optional<PeerCredentials> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the connection was made; they do not follow later
  // changes in the peer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return FromUcred(cred);
}

Transfer WaitReadable(int fd, Deadline deadline, int stopFd) { return WaitFor(fd, POLLIN, deadline, stopFd); }

// The kernel may take only part of the data, so the span shrinks by what went out: 4 of 10 bytes
// sent leaves 6 for the next round. After any result but Done, some bytes may already have gone
// and the count is not reported. Empty data is Done without touching the socket.
Transfer SendAll(int fd, std::span<const std::byte> data, Deadline deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const Transfer t = WaitFor(fd, POLLOUT, deadline, -1); t != Transfer::Done) return t;
      continue;
    }
    return (errno == EPIPE || errno == ECONNRESET) ? Transfer::Closed : Transfer::Failed;
  }
  return Transfer::Done;
}

// Bytes already queued are taken before the deadline or the stop descriptor is consulted; those
// count only once the socket runs dry. As the span is never empty at the call, a receive of 0 can
// only mean that the peer ended the stream.
Transfer ReceiveAll(int fd, std::span<std::byte> out, Deadline deadline, int stopFd) {
  while (!out.empty()) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) {
      out = out.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Transfer::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const Transfer t = WaitFor(fd, POLLIN, deadline, stopFd); t != Transfer::Done) return t;
      continue;
    }
    return errno == ECONNRESET ? Transfer::Closed : Transfer::Failed;
  }
  return Transfer::Done;
}

int SendDatagram(int fd, std::span<const std::byte> datagram, Deadline deadline) {
  for (;;) {
    // A datagram goes whole or not at all, so there is no remainder to track, and 0 is a success
    // for an empty one.
    if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return err;
    // A datagram socket is writable once the receiver's queue has room.
    const Transfer t = WaitFor(fd, POLLOUT, deadline, -1);
    if (t == Transfer::TimedOut) return EAGAIN;
    if (t != Transfer::Done) return errno;
  }
}

std::optional<ReceivedDatagram> ReceiveDatagram(int fd, std::span<std::byte> buffer, std::span<std::byte> more,
                                                bool wait) {
  for (;;) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    iovec iov[2] = {{buffer.data(), buffer.size()}, {more.data(), more.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = more.empty() ? 1 : 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC makes the call return the datagram's full length even when it did not fit. With
    // buffers of 100 and 50 bytes, a datagram of 200 gives size 200 and truncated set, but only
    // 150 bytes are there to read.
    const ssize_t n = ::recvmsg(fd, &msg, (wait ? 0 : MSG_DONTWAIT) | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      // A waiting receive leaves a signal to its caller, who knows what is left of its time.
      if (errno == EINTR && !wait) continue;
      return std::nullopt;
    }
    ReceivedDatagram got;
    got.size = static_cast<std::size_t>(n);
    got.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        got.sender = FromUcred(cred);
      } else if (c->cmsg_type == SCM_RIGHTS) {
        // The length counts the header too: with a 16-byte header, 28 means (28 - 16) / 4 = 3
        // descriptors. They are already open in this process when the call returns, so each must
        // be closed here or it would leak.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
          const UniqueFd unwanted(passed);  // closed as it goes
        }
      }
    }
    return got;
  }
}

}  // namespace ktr::ipc
