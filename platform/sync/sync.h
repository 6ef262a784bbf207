// Events, semaphores, the critical section and waits on one or several of
// them, with the results the system's callers test (WAIT_OBJECT_0 + i,
// WAIT_TIMEOUT, WAIT_FAILED; ERROR_TOO_MANY_POSTS on a semaphore overflow).
#pragma once
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/types.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

namespace ktr {

namespace detail {
struct Waiter;
}

// Something a thread can wait for. All waitable objects of a process share
// one lock and one registry of waiting threads, so a wait on several objects
// sleeps until one of them is signalled (no polling).
class Waitable {
 public:
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // WAIT_OBJECT_0 when signalled (and taken, for auto-reset events and
  // semaphores), WAIT_TIMEOUT when `milliseconds` ran out (0 tests at once,
  // INFINITE never runs out).
  DWORD Wait(DWORD milliseconds);

 protected:
  Waitable() = default;
  virtual ~Waitable();
  // With the shared lock held: true when signalled; takes the signal where
  // the object is consumed by a wait.
  virtual bool TryAcquireLocked() = 0;
  // With the shared lock held: wakes every thread waiting on this object.
  void NotifyLocked();
  static std::mutex& SharedLock();

 private:
  friend DWORD WaitForMultiple(std::span<Waitable* const>, DWORD);
  std::vector<detail::Waiter*> waiters_;
};

// Waits until any of `objects` is signalled: WAIT_OBJECT_0 + the index of the
// first signalled one (only that one is taken), WAIT_TIMEOUT, or WAIT_FAILED
// with the last error 87 for an empty list, a null entry or more than
// MAXIMUM_WAIT_OBJECTS objects.
DWORD WaitForMultiple(std::span<Waitable* const> objects, DWORD milliseconds);
DWORD WaitForMultiple(std::initializer_list<Waitable*> objects, DWORD milliseconds);

enum class EventReset { Auto, Manual };

// An auto-reset event lets one waiter through per Set and resets itself; a
// manual-reset event stays signalled until Reset.
class Event final : public Waitable {
 public:
  explicit Event(EventReset reset = EventReset::Auto, bool initiallySet = false);
  ~Event() override;
  void Set();
  void Reset();
  bool IsSet() const;

 private:
  bool TryAcquireLocked() override;
  const EventReset reset_;
  bool signalled_;
};

// A counting semaphore: signalled while its count is above 0; a wait takes one.
class Semaphore final : public Waitable {
 public:
  // An initial count outside 0..maximum or a maximum below 1 is clamped (the
  // system never passes one); see valid().
  Semaphore(LONG initialCount, LONG maximumCount);
  ~Semaphore() override;
  // Adds `count` (> 0). Beyond the maximum nothing changes and the result is
  // false with ERROR_TOO_MANY_POSTS; a count of 0 or less gives
  // ERROR_INVALID_PARAMETER. `previousCount` receives the count before.
  bool Release(LONG count = 1, LONG* previousCount = nullptr);
  LONG Count() const;

 private:
  bool TryAcquireLocked() override;
  LONG count_;
  const LONG maximum_;
};

// A re-entrant lock: the owning thread may enter again, and must leave as
// often as it entered. Meets Lockable, so std::lock_guard and
// std::unique_lock take it.
class CriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() { mutex_.unlock(); }
  void lock() { Enter(); }
  bool try_lock() { return TryEnter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace ktr
