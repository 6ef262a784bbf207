/*
 * Runs a function on a POSIX thread and makes its end something other threads can wait for. The
 * Thread object, the running thread and its stop token share one state with the stop event, the
 * exit code and the done flag. The constructor hands a launch record to the new thread and blocks
 * until that thread has reported its id; the thread then runs the function and finishes the state.
 * Destruction and move assignment request a stop before joining, while Join only waits.
 */
#include "platform/sync/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <future>
#include <system_error>
#include <utility>

#include "platform/base/error.h"

namespace ktr {

namespace detail {
// Signalled once the thread's function has returned.
struct ThreadState final : Waitable {
  Event stop{EventReset::Manual};
  bool done = false;  // under the shared lock
  DWORD exitCode = STILL_ACTIVE;
  DWORD id = 0;
  std::size_t stackSize = 0;

  // Nothing clears done, so a wait takes nothing away and later waits succeed too.
  bool TryAcquireLocked() override { return done; }
  void Finish(DWORD code) {
    // Code and flag change under one lock, so whoever sees the thread ended also reads its final
    // code.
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

namespace {
constexpr std::size_t kStackGranularity = 64 * 1024;

// What a new thread starts with; it owns it.
struct Launch {
  std::shared_ptr<detail::ThreadState> state;
  StopToken token;
  Thread::Function function;
  std::promise<DWORD> started;
};

std::size_t OwnStackSize() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

void* RunLaunch(void* arg) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  // Written before the promise is set: the constructor waits for that promise, so the size can be
  // read without a lock once it returns.
  launch->state->stackSize = OwnStackSize();
  launch->started.set_value(CurrentThreadId());
  launch->state->Finish(launch->function(std::move(launch->token)));
  return nullptr;
}
}  // namespace

DWORD CurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

bool StopToken::StopRequested() const { return state_ && state_->stop.IsSet(); }
Event* StopToken::StopEvent() const { return state_ ? &state_->stop : nullptr; }

Thread::Thread(Function function) : Thread(std::move(function), 0) {}

Thread::Thread(Function function, std::size_t stackSize) : state_(std::make_shared<detail::ThreadState>()) {
  auto launch = std::make_unique<Launch>();
  launch->state = state_;
  launch->token = StopToken(state_);
  launch->function = std::move(function);
  auto id = launch->started.get_future();
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (stackSize != 0) {
    // Rounds up to whole steps of 64 KiB: 0x100001 + 0xFFFF = 0x110000, which is 17 steps and
    // stays 0x110000; 4096 becomes one step, 65536.
    std::size_t size = (stackSize + kStackGranularity - 1) / kStackGranularity * kStackGranularity;
    if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    ::pthread_attr_setstacksize(&attr, size);
  }
  const int rc = ::pthread_create(&thread_, &attr, RunLaunch, launch.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  // Released only after success: when pthread_create fails, the unique_ptr still frees the record
  // during the throw.
  launch.release();  // the thread owns it now
  joinable_ = true;
  state_->id = id.get();
}

void Thread::JoinIfRunning() {
  if (!joinable_) return;
  RequestStop();
  ::pthread_join(thread_, nullptr);
  joinable_ = false;
}

Thread::~Thread() { JoinIfRunning(); }

Thread::Thread(Thread&& other) noexcept
    : state_(std::move(other.state_)), thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must be stopped and joined before its handle is overwritten.
    JoinIfRunning();
    state_ = std::move(other.state_);
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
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
  // The static initialiser runs Finish once, at the first call, even when several threads arrive
  // together.
  static const bool ended = (never.Finish(0), true);
  (void)ended;
  return never;
}

DWORD Thread::ExitCode() const { return state_ ? state_->ExitCode() : STILL_ACTIVE; }

DWORD Thread::Id() const { return state_ ? state_->id : 0; }

std::size_t Thread::StackSize() const { return state_ ? state_->stackSize : 0; }

void Thread::Join() {
  if (!joinable_) return;
  ::pthread_join(thread_, nullptr);
  joinable_ = false;
}

}  // namespace ktr
