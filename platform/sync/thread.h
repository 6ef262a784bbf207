// Threads that run a function and end with an exit code. No thread is ever
// killed: where the system would terminate one, the owner asks it to stop and
// the thread's function honours the request.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "platform/base/types.h"
#include "platform/sync/sync.h"

namespace ktr {

namespace detail {
struct ThreadState;
}

// What a thread's function sees of a stop request: a flag to test, and a
// manual-reset event to put into its waits, so that a thread blocked in
// WaitForMultiple wakes when asked to stop.
class StopToken {
 public:
  StopToken() = default;
  bool StopRequested() const;
  // The event that is set by the stop request (null for a default token).
  Event* StopEvent() const;

 private:
  friend class Thread;
  explicit StopToken(std::shared_ptr<detail::ThreadState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ThreadState> state_;
};

class Thread {
 public:
  using Function = std::function<DWORD(StopToken)>;

  Thread() = default;
  // Starts a thread that runs `function`; its result is the exit code.
  explicit Thread(Function function);
  // The same with a stack of its own size: `stackSize` bytes reserved,
  // rounded up to the 64 KiB that Windows reserves stacks in (and at least
  // the system's minimum); 0 gives the default stack.
  Thread(Function function, std::size_t stackSize);
  // Asks a running thread to stop and waits for its end.
  ~Thread();
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;

  bool Started() const { return state_ != nullptr; }
  void RequestStop();
  // Signalled when the thread's function has returned; stays signalled.
  // A thread never started counts as ended.
  Waitable& Handle();
  // STILL_ACTIVE (259) while the function runs, then its result.
  DWORD ExitCode() const;
  // The thread's id as GetCurrentThreadId gives it inside the thread.
  DWORD Id() const;
  // The size of the stack the thread runs on, as the thread itself sees it.
  std::size_t StackSize() const;
  // Waits for the end of the thread (no stop request).
  void Join();

 private:
  void JoinIfRunning();
  std::shared_ptr<detail::ThreadState> state_;
  pthread_t thread_{};
  bool joinable_ = false;
};

// The calling thread's id (the kernel's thread id), a number of 32 bits.
DWORD CurrentThreadId();

}  // namespace ktr
