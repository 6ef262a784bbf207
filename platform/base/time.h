// Wall-clock time, the millisecond tick and sleeping, with a clock that tests
// can put in place of the real one.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/base/types.h"

// The Windows date-and-time record; it crosses files and records as these 16 bytes.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
static_assert(offsetof(SYSTEMTIME, wMonth) == 2 && offsetof(SYSTEMTIME, wDayOfWeek) == 4 &&
              offsetof(SYSTEMTIME, wDay) == 6 && offsetof(SYSTEMTIME, wHour) == 8 &&
              offsetof(SYSTEMTIME, wMinute) == 10 && offsetof(SYSTEMTIME, wSecond) == 12 &&
              offsetof(SYSTEMTIME, wMilliseconds) == 14);

void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);  // UTC
// Milliseconds since an arbitrary start; wraps after 49.7 days. Compare two
// ticks by their unsigned difference (ktr::TickElapsed), never by "<".
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);

namespace ktr {

// Milliseconds from start to now, right across the 32-bit wrap.
constexpr DWORD TickElapsed(DWORD start, DWORD now) { return now - start; }

// The source of time for GetTickCount, GetTickCount64, GetLocalTime,
// GetSystemTime and Sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual ULONGLONG TickCount64() = 0;
  // Milliseconds since 1970-01-01 00:00 UTC.
  virtual std::int64_t UnixTimeMs() = 0;
  virtual void Sleep(DWORD milliseconds) = 0;
};

// Puts a clock in place of the real one for the whole process (nullptr: the
// real clock again). The clock must outlive its use.
void SetTestClock(Clock* clock);
// A test's clock is in place: time moves only when code waits on it, so a
// wait that also watches something real (a socket) has to move it itself.
bool TestClockInstalled();

// A clock that moves only when told. Sleep moves it by the time asked, after
// calling the sleep hook (if set) with that time, so that a test can act at
// the moment the code under test waits.
class ManualClock : public Clock {
 public:
  explicit ManualClock(ULONGLONG tick = 0, std::int64_t unixMs = 0) : tick_(tick), unixMs_(unixMs) {}
  ULONGLONG TickCount64() override { return tick_.load(); }
  std::int64_t UnixTimeMs() override { return unixMs_.load(); }
  void Sleep(DWORD milliseconds) override;

  void Advance(ULONGLONG milliseconds) {
    tick_ += milliseconds;
    unixMs_ += static_cast<std::int64_t>(milliseconds);
  }
  void SetSleepHook(std::function<void(DWORD)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Total of all sleeps asked for.
  ULONGLONG Slept() const { return slept_.load(); }

 private:
  std::atomic<ULONGLONG> tick_;
  std::atomic<std::int64_t> unixMs_;
  std::atomic<ULONGLONG> slept_{0};
  std::mutex mutex_;
  std::function<void(DWORD)> hook_;
};

// Installs a test clock for the life of the object.
class ScopedTestClock {
 public:
  explicit ScopedTestClock(Clock& clock) { SetTestClock(&clock); }
  ~ScopedTestClock() { SetTestClock(nullptr); }
  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;
};

// The calendar record of a moment, in local time or in UTC.
SYSTEMTIME SystemTimeFromUnixMs(std::int64_t unixMs, bool local);
// Now, as milliseconds since 1970-01-01 00:00 UTC (the clock GetLocalTime reads).
std::int64_t UnixTimeMsNow();

}  // namespace ktr
