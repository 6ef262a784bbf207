/*
 * Keeps events and semaphores as one or two words in shared memory and changes them with atomic
 * steps, so no lock is held across processes. Create and Open turn the name into a mapping name
 * and let Attach keep the mapping, its view and a pointer to the words. Both Wait methods run
 * WaitOn, which tries to take the object and sleeps on the first word between tries. Set and
 * Release change that word before they call Wake, because a woken waiter decides by the word
 * alone.
 */
#include "platform/ipc/named_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <string>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/sync/sync.h"

namespace ktr {
namespace {

constexpr DWORD kTooManyPosts = 298;
constexpr std::uint32_t kSignalled = 1, kManual = 2;

// The mapping that holds the object: its own name beside the mappings of
// the same scope.
std::string MappingName(std::string_view kind, std::string_view name) {
  // The scope prefix stays in front and the kind follows it: the event "Local\Jobs" becomes
  // "Local\ktr.event.Jobs", and a semaphore of the same name gets another mapping. The match is
  // case-sensitive.
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (name.substr(0, prefix.size()) == prefix)
      return std::string(prefix) + "ktr." + std::string(kind) + "." + std::string(name.substr(prefix.size()));
  }
  return "ktr." + std::string(kind) + "." + std::string(name);
}

// Two opens of one object in a process map its memory at two addresses;
// ThreadSanitizer is told of the order a set and a wait make through one
// address a name keeps for the process's life.
const void* SyncKey(const std::string& mapped) {
  static std::mutex mu;
  static std::map<std::string, char> keys;
  std::lock_guard lock(mu);
  // A key is added on first use and never erased. Map nodes do not move, so the address stays good
  // after the lock is dropped.
  return &keys[mapped];
}
void Released(const void* key) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(key));
#else
  (void)key;
#endif
}
void Acquired(const void* key) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(key));
#else
  (void)key;
#endif
}

// Keeps the mapping (a creator's close would take the name) and its view.
bool Attach(FileMapping mapping, FileMapping& kept, MappedView& view, std::uint32_t*& words) {
  if (!mapping.Valid()) return false;
  view = mapping.Map(MapAccess::Write);
  if (!view.Valid()) return false;
  // The mapping is taken over only once its view is valid, and words is set last, so a failed
  // Attach leaves words as it was.
  kept = std::move(mapping);
  words = reinterpret_cast<std::uint32_t*>(view.Data().data());
  return true;
}

std::atomic_ref<std::uint32_t> At(std::uint32_t* w) { return std::atomic_ref<std::uint32_t>(*w); }

// The futex calls leave out the private flag because waiters may be in other processes. INT_MAX
// wakes every sleeper; those that find nothing to take sleep again.
void Wake(std::uint32_t* w) { ::syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// Sleeps while *w holds `seen`, at most until the deadline; false once it passed.
bool SleepWhile(std::uint32_t* w, std::uint32_t seen, DWORD milliseconds,
                std::chrono::steady_clock::time_point deadline) {
  if (milliseconds == INFINITE) {
    ::syscall(SYS_futex, w, FUTEX_WAIT, seen, nullptr, nullptr, 0);
    return true;
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  // The futex takes a relative time, so the remainder is worked out anew each round: 1500 ms left
  // gives 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  ::syscall(SYS_futex, w, FUTEX_WAIT, seen, &ts, nullptr, 0);
  return true;
}

template <typename TryTake>
DWORD WaitOn(std::uint32_t* w, DWORD milliseconds, TryTake tryTake) {
  if (!w) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds == INFINITE ? 0 : milliseconds);
  for (;;) {
    std::uint32_t seen = 0;
    // tryTake leaves in seen the value it refused. If the word changes before the sleep starts,
    // the kernel finds a different value and returns at once, so a wake in between is not lost.
    if (tryTake(seen)) return WAIT_OBJECT_0;
    // A timeout of 0 means one try and no sleep. When a timed sleep runs out, there is one more
    // try before SleepWhile reports the deadline.
    if (milliseconds == 0 || !SleepWhile(w, seen, milliseconds, deadline)) return WAIT_TIMEOUT;
  }
}

// The object's mapping: a new one, or the live one of that name.
FileMapping CreateOrOpen(const std::string& mapped, bool& created) {
  FileMapping m = FileMapping::Create(mapped, 64);
  created = m.Valid();
  if (!created && GetLastError() == ERROR_ALREADY_EXISTS) m = FileMapping::Open(mapped, MapAccess::Write);
  return m;
}

}  // namespace

NamedEvent NamedEvent::Create(std::string_view name, bool manualReset, bool initiallySet) {
  NamedEvent e;
  bool created = false;
  const std::string mapped = MappingName("event", name);
  if (!Attach(CreateOrOpen(mapped, created), e.mapping_, e.view_, e.word_)) return NamedEvent{};
  e.sync_ = SyncKey(mapped);
  if (created) {
    // Only the creator writes the word; a later Create ignores its two flags, so the state of a
    // live event is not disturbed. A manual-reset event that starts set gets 2 | 1 = 3.
    At(e.word_).store((manualReset ? kManual : 0) | (initiallySet ? kSignalled : 0));
    SetLastError(0);
  } else {
    SetLastError(ERROR_ALREADY_EXISTS);
  }
  return e;
}

NamedEvent NamedEvent::Open(std::string_view name) {
  NamedEvent e;
  const std::string mapped = MappingName("event", name);
  if (!Attach(FileMapping::Open(mapped, MapAccess::Write), e.mapping_, e.view_, e.word_)) return NamedEvent{};
  e.sync_ = SyncKey(mapped);
  return e;
}

bool NamedEvent::Set() {
  if (!word_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Told before the bit is set, since a waiter may take the event and call Acquired right after
  // that.
  Released(sync_);
  At(word_).fetch_or(kSignalled);
  Wake(word_);
  return true;
}

bool NamedEvent::Reset() {
  if (!word_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  At(word_).fetch_and(~kSignalled);
  return true;
}

DWORD NamedEvent::Wait(DWORD milliseconds) {
  std::uint32_t* w = word_;
  const DWORD rc = WaitOn(w, milliseconds, [w](std::uint32_t& seen) {
    seen = At(w).load();
    for (;;) {
      if (!(seen & kSignalled)) return false;
      if (seen & kManual) return true;
      // For an auto-reset event the exchange from 1 to 0 succeeds for one waiter. A failed
      // exchange reloads seen, so a loser finds the bit clear and goes to sleep on that value.
      if (At(w).compare_exchange_weak(seen, seen & ~kSignalled)) return true;
    }
  });
  if (rc == WAIT_OBJECT_0) Acquired(sync_);
  return rc;
}

void NamedEvent::Close() {
  view_ = MappedView();
  mapping_.Close();
  word_ = nullptr;
}

NamedSemaphore NamedSemaphore::Create(std::string_view name, LONG initialCount, LONG maximumCount) {
  NamedSemaphore s;
  if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return s;
  }
  bool created = false;
  const std::string mapped = MappingName("semaphore", name);
  if (!Attach(CreateOrOpen(mapped, created), s.mapping_, s.view_, s.words_)) return NamedSemaphore{};
  s.sync_ = SyncKey(mapped);
  if (created) {
    // The maximum goes in before the count, so whoever sees a nonzero initial count also sees the
    // limit.
    At(s.words_ + 1).store(static_cast<std::uint32_t>(maximumCount));
    At(s.words_).store(static_cast<std::uint32_t>(initialCount));
    SetLastError(0);
  } else {
    SetLastError(ERROR_ALREADY_EXISTS);
  }
  return s;
}

NamedSemaphore NamedSemaphore::Open(std::string_view name) {
  NamedSemaphore s;
  const std::string mapped = MappingName("semaphore", name);
  if (!Attach(FileMapping::Open(mapped, MapAccess::Write), s.mapping_, s.view_, s.words_)) return NamedSemaphore{};
  s.sync_ = SyncKey(mapped);
  return s;
}

bool NamedSemaphore::Release(LONG count, LONG* previousCount) {
  if (!words_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::uint32_t maximum = At(words_ + 1).load();
  std::uint32_t seen = At(words_).load();
  do {
    // All or nothing: with a maximum of 5 and a count of 3, releasing 3 is refused and the count
    // stays 3, while releasing 2 makes it 5 and reports 3 as previous. A failed exchange reloads
    // seen, so the limit is checked again.
    if (static_cast<std::uint64_t>(seen) + static_cast<std::uint32_t>(count) > maximum) {
      SetLastError(kTooManyPosts);
      return false;
    }
    Released(sync_);
  } while (!At(words_).compare_exchange_weak(seen, seen + static_cast<std::uint32_t>(count)));
  if (previousCount) *previousCount = static_cast<LONG>(seen);
  Wake(words_);
  return true;
}

DWORD NamedSemaphore::Wait(DWORD milliseconds) {
  std::uint32_t* w = words_;
  const DWORD rc = WaitOn(w, milliseconds, [w](std::uint32_t& seen) {
    seen = At(w).load();
    while (seen > 0) {
      // The count cannot drop below zero: if two waiters see 1, one exchange succeeds and the
      // other reloads 0 and leaves the loop.
      if (At(w).compare_exchange_weak(seen, seen - 1)) return true;
    }
    return false;
  });
  if (rc == WAIT_OBJECT_0) Acquired(sync_);
  return rc;
}

void NamedSemaphore::Close() {
  view_ = MappedView();
  mapping_.Close();
  words_ = nullptr;
}

}  // namespace ktr
