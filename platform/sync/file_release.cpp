#include "platform/sync/file_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace ktr {

namespace {

// The thread that closes what is handed to it, made at the first hand-over.
// It lives as long as the process (so that a hand-over from another object's
// destructor at the process's end still finds it); what is queued when the
// process ends is closed by the system.
class Closer {
 public:
  void Hand(UniqueFd fd) {
    if (!fd) return;
    std::lock_guard lock(mu_);
    // A child made by fork has no thread of its parent's: it starts its own.
    if (owner_ != ::getpid()) {
      try {
        std::thread([this] { Loop(); }).detach();
        owner_ = ::getpid();
      } catch (...) {
        return;  // no thread to be had: `fd` is closed here, as before
      }
    }
    queue_.push_back(std::move(fd));
    ++handed_;
    cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    const std::uint64_t target = handed_;
    cv_.wait(lock, [&] { return closed_ >= target; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      UniqueFd fd = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fd.reset();
      lock.lock();
      ++closed_;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UniqueFd> queue_;
  std::uint64_t handed_ = 0, closed_ = 0;
  pid_t owner_ = 0;  // the process whose thread closes

};

Closer& TheCloser() {
  static Closer* const closer = new Closer;
  return *closer;
}

}  // namespace

bool RemoveFileBehind(const std::filesystem::path& path) {
  // A descriptor that holds the file without reading it (and the link
  // itself, for a link), taken before the name goes.
  UniqueFd held(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (::unlink(path.c_str()) != 0) return false;
  CloseBehind(std::move(held));
  return true;
}

void CloseBehind(UniqueFd fd) { TheCloser().Hand(std::move(fd)); }

void WaitForClosesBehind() { TheCloser().Wait(); }

}  // namespace ktr
