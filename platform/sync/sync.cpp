/*
 * Blocking waits on one or several objects, built from one process-wide mutex and a condition
 * variable on each waiting thread's stack. A wait tries its objects in list order under the mutex,
 * and puts its waiter into their lists and sleeps only when none can be taken. Set and Release
 * change state under the same mutex and then notify those lists, so no signal slips in between a
 * waiter's test and its sleep. A woken thread tries again from the start, since another may have
 * taken the signal first.
 */
#include "platform/sync/sync.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "platform/base/error.h"
#include "platform/base/last_error.h"

namespace ktr {

namespace detail {
struct Waiter {
  std::condition_variable cv;
};
}  // namespace detail

namespace {
using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}
}  // namespace

std::mutex& Waitable::SharedLock() {
  static std::mutex lock;
  return lock;
}

Waitable::~Waitable() = default;

void Waitable::NotifyLocked() {
  for (detail::Waiter* w : waiters_) w->cv.notify_one();
}

DWORD Waitable::Wait(DWORD milliseconds) {
  Waitable* self = this;
  return WaitForMultiple(std::span<Waitable* const>(&self, 1), milliseconds);
}

DWORD WaitForMultiple(std::span<Waitable* const> objects, DWORD milliseconds) {
  if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS ||
      std::any_of(objects.begin(), objects.end(), [](Waitable* o) { return o == nullptr; })) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Worked out once, so that wakes without a signal to take do not lengthen the wait.
  const auto deadline = DeadlineAfter(milliseconds);
  std::unique_lock lock(Waitable::SharedLock());
  // Lives in this stack frame, so a return after registering must first take its address out of
  // the objects' lists.
  detail::Waiter waiter;
  bool registered = false;
  auto unregister = [&] {
    if (!registered) return;
    // Erases all entries for this waiter, so an object listed twice leaves none behind.
    for (Waitable* o : objects) std::erase(o->waiters_, &waiter);
    registered = false;
  };
  for (;;) {
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->TryAcquireLocked()) {
        unregister();
        return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
    }
    // Tested after the objects, so a wait of 0 still takes a signal that is there, and otherwise
    // returns without registering.
    if (deadline && Clock::now() >= *deadline) {
      unregister();
      return WAIT_TIMEOUT;
    }
    if (!registered) {
      for (Waitable* o : objects) o->waiters_.push_back(&waiter);
      registered = true;
    }
    if (deadline) waiter.cv.wait_until(lock, *deadline);
    else waiter.cv.wait(lock);
  }
}

DWORD WaitForMultiple(std::initializer_list<Waitable*> objects, DWORD milliseconds) {
  return WaitForMultiple(std::span<Waitable* const>(objects.begin(), objects.size()), milliseconds);
}

Event::Event(EventReset reset, bool initiallySet) : reset_(reset), signalled_(initiallySet) {}
Event::~Event() = default;

void Event::Set() {
  std::lock_guard lock(SharedLock());
  signalled_ = true;
  NotifyLocked();
}

void Event::Reset() {
  std::lock_guard lock(SharedLock());
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(SharedLock());
  return signalled_;
}

bool Event::TryAcquireLocked() {
  if (!signalled_) return false;
  if (reset_ == EventReset::Auto) signalled_ = false;
  return true;
}

Semaphore::Semaphore(LONG initialCount, LONG maximumCount)
    : count_(std::clamp<LONG>(initialCount, 0, std::max<LONG>(maximumCount, 1))),
      maximum_(std::max<LONG>(maximumCount, 1)) {}
Semaphore::~Semaphore() = default;

bool Semaphore::Release(LONG count, LONG* previousCount) {
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard lock(SharedLock());
  // The subtraction cannot overflow, as count_ stays in 0..maximum_: at 3 of 3, a release of 1
  // gives 1 > 0 and is refused.
  if (count > maximum_ - count_) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return false;
  }
  if (previousCount) *previousCount = count_;
  count_ += count;
  NotifyLocked();
  return true;
}

LONG Semaphore::Count() const {
  std::lock_guard lock(SharedLock());
  return count_;
}

bool Semaphore::TryAcquireLocked() {
  if (count_ <= 0) return false;
  --count_;
  return true;
}

}  // namespace ktr
