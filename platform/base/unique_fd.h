// The one owner of a POSIX file descriptor: closes it when it goes out of
// scope, moves but never copies. Everything that holds a descriptor (files,
// local sockets, pipes, locks) holds it through this.
#pragma once
#include <unistd.h>

#include <utility>

namespace ktr {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor now and gives close's result: 0, or -1 with
  // errno set (after a write, a failed close may be a write that was lost).
  int close() { return fd_ >= 0 ? ::close(release()) : 0; }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace ktr
