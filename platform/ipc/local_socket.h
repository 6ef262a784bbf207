// Local sockets: Unix stream and datagram sockets on a name in a folder (the
// mailslots, the service control channels, the spooler's socket, all in the
// runtime folder). A socket address holds about 100 bytes, a system root's
// path may hold far more: a path that does not fit is reached through a
// descriptor of its folder ("/proc/self/fd/<n>/<name>"), so only the file
// name must be short (kMaxSocketName).
//
// Failures leave the result invalid with errno set; the callers turn errno
// into the error their own interface promises.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace ktr::ipc {

enum class SocketKind { Stream, Datagram };

// Every wait on a peer ends at a deadline; kNoDeadline only where waiting
// for a peer that may stay silent is the point (a server waiting for the
// next request, which its stop descriptor can end).
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
inline Deadline DeadlineIn(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

// The longest socket file name, whatever the length of its folder's path.
inline constexpr std::size_t kMaxSocketName = 80;

// What the kernel vouches for about the process at the other end.
struct PeerCredentials {
  pid_t processId = 0;
  uid_t userId = 0;
  gid_t groupId = 0;
};

// A socket bound on a name in a folder, owned with its name: closing it
// removes the name first, so that a client never reaches a socket nobody
// serves. The name belongs to one owner at a time (the caller holds the
// lock that says so); a name left by an owner that died is replaced.
class BoundSocket {
 public:
  BoundSocket() = default;
  ~BoundSocket() { Close(); }
  BoundSocket(BoundSocket&& other) noexcept = default;
  BoundSocket& operator=(BoundSocket&& other) noexcept;
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  // Binds a socket of `kind` on `name` in `dir` with the file mode `mode`
  // (who may connect or send). It is made under a private name, given its
  // mode and then moved over `name`, so the name never shows a socket with
  // another mode; a stream socket listens before it gets the name. A
  // datagram socket receives its senders' credentials with every message.
  static BoundSocket Bind(const std::filesystem::path& dir, std::string_view name, SocketKind kind, mode_t mode);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // A connection waiting on a listening stream socket; invalid when none.
  UniqueFd Accept() const;
  // Removes the name, then closes the socket.
  void Close();

 private:
  UniqueFd fd_;
  std::filesystem::path file_;
};

// Connects a new socket of `kind` to `name` in `dir`. A stream connect that
// finds the listener's queue full waits for room until `deadline`. Invalid
// with errno: ENOENT (no such name), ECONNREFUSED (nobody serves it any
// more), EACCES (its mode keeps this account out), EAGAIN (no room in time).
UniqueFd ConnectLocal(const std::filesystem::path& dir, std::string_view name, SocketKind kind,
                      Deadline deadline);

// The credentials of a connected stream socket's peer.
std::optional<PeerCredentials> PeerOf(int fd);

// Outcome of a transfer on a stream socket.
enum class Transfer { Done, Closed, TimedOut, Stopped, Failed };

// Waits until `fd` has something to read (or has been closed by its peer).
// TimedOut at the deadline; Stopped when `stopFd` (>= 0) becomes readable.
Transfer WaitReadable(int fd, Deadline deadline, int stopFd = -1);
// Sends every byte before the deadline. Never raises SIGPIPE.
Transfer SendAll(int fd, std::span<const std::byte> data, Deadline deadline);
// Receives exactly `out.size()` bytes before the deadline; Closed when the
// peer ends the connection first.
Transfer ReceiveAll(int fd, std::span<std::byte> out, Deadline deadline, int stopFd = -1);

// Sends one datagram on a connected datagram socket, waiting for room in
// the receiver's queue until the deadline. 0, or the errno: EAGAIN when the
// queue stayed full, ECONNREFUSED or ENOTCONN when the receiver has gone,
// EMSGSIZE for a datagram above what the socket carries.
int SendDatagram(int fd, std::span<const std::byte> datagram, Deadline deadline);

struct ReceivedDatagram {
  std::size_t size = 0;    // the datagram's true size
  bool truncated = false;  // larger than the buffer: only its start was kept
  std::optional<PeerCredentials> sender;
};
// Takes the next queued datagram; nothing (errno EAGAIN) when none is
// queued. With `wait` it waits for one as the socket's receive time-out
// (SO_RCVTIMEO) allows; a signal ends the wait early (errno EINTR).
// Descriptors a sender passed along are closed: nobody may push descriptors
// into a receiver. A datagram longer than `buffer` goes on into `more`
// (truncated: longer than both together).
std::optional<ReceivedDatagram> ReceiveDatagram(int fd, std::span<std::byte> buffer,
                                                std::span<std::byte> more = {}, bool wait = false);

}  // namespace ktr::ipc
