#include "platform/sync/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <future>

#include "platform/base/error.h"

namespace ktr {

namespace detail {
// Signalled once the thread's function has returned.
struct ThreadState final : Waitable {
  Event stop{EventReset::Manual};
  bool done = false;  // under the shared lock
  DWORD exitCode = STILL_ACTIVE;
  DWORD id = 0;

  bool TryAcquireLocked() override { return done; }
  void Finish(DWORD code) {
    std::lock_guard lock(SharedLock());
    exitCode = code;
    done = true;
    NotifyLocked();
  }
  DWORD ExitCode() const {
    std::lock_guard lock(SharedLock());
    return exitCode;
  }
};
}  // namespace detail

DWORD CurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

bool StopToken::StopRequested() const { return state_ && state_->stop.IsSet(); }
Event* StopToken::StopEvent() const { return state_ ? &state_->stop : nullptr; }

Thread::Thread(Function function) : state_(std::make_shared<detail::ThreadState>()) {
  std::promise<DWORD> started;
  auto id = started.get_future();
  // The promise goes with the thread, so it outlives its own set_value.
  thread_ = std::thread([state = state_, fn = std::move(function), started = std::move(started)]() mutable {
    started.set_value(CurrentThreadId());
    state->Finish(fn(StopToken(state)));
  });
  state_->id = id.get();
}

Thread::~Thread() {
  if (thread_.joinable()) {
    RequestStop();
    thread_.join();
  }
}

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) {
      RequestStop();
      thread_.join();
    }
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::RequestStop() {
  if (state_) state_->stop.Set();
}

Waitable& Thread::Handle() {
  if (state_) return *state_;
  // A thread never started has nothing to wait for: it counts as ended.
  static detail::ThreadState never;
  static const bool ended = (never.Finish(0), true);
  (void)ended;
  return never;
}

DWORD Thread::ExitCode() const { return state_ ? state_->ExitCode() : STILL_ACTIVE; }

DWORD Thread::Id() const { return state_ ? state_->id : 0; }

void Thread::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace ktr
