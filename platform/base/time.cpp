/*
 * Gives the Win32-style time calls one switchable source. GetLocalTime, GetSystemTime, the tick
 * functions and Sleep ask Current() for a clock on each call: the test clock if one is set, the
 * real clock otherwise. SystemTimeFromUnixMs then turns the clock's Unix milliseconds into a
 * calendar record.
 */
#include "platform/base/time.h"

#include <time.h>

#include <unistd.h>

#include <cerrno>

namespace ktr {
namespace {

class RealClock final : public Clock {
 public:
  ULONGLONG TickCount64() override {
    timespec ts{};
    // The monotonic clock does not jump when the system's date is set, so tick differences stay
    // true durations.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
  }
  std::int64_t UnixTimeMs() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  void Sleep(DWORD milliseconds) override {
    if (milliseconds == INFINITE) {
      // pause returns after a handled signal, hence the loop.
      for (;;) pause();
    }
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // On a signal nanosleep writes the time left into ts, so the next round waits only for the
    // remainder.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
  }
};

RealClock g_realClock;
std::atomic<Clock*> g_testClock{nullptr};

Clock& Current() {
  Clock* test = g_testClock.load(std::memory_order_acquire);
  return test ? *test : g_realClock;
}

}  // namespace

std::int64_t UnixTimeMsNow() { return Current().UnixTimeMs(); }

void SetTestClock(Clock* clock) { g_testClock.store(clock, std::memory_order_release); }
bool TestClockInstalled() { return g_testClock.load(std::memory_order_acquire) != nullptr; }

void ManualClock::Sleep(DWORD milliseconds) {
  std::function<void(DWORD)> hook;
  {
    // The hook is copied under the lock and called outside it, so it may itself call SetSleepHook
    // without deadlock.
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(milliseconds);
  slept_ += milliseconds;
  Advance(milliseconds);
}

SYSTEMTIME SystemTimeFromUnixMs(std::int64_t unixMs, bool local) {
  std::int64_t seconds = unixMs / 1000;
  std::int64_t millis = unixMs % 1000;
  // Division truncates toward zero: -1 gives 0 s and -1 ms, corrected here to -1 s and 999 ms,
  // which is 23:59:59.999 on 31 December 1969 UTC.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds);
  tm parts{};
  if (local) localtime_r(&t, &parts);
  else gmtime_r(&t, &parts);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(parts.tm_year + 1900);
  st.wMonth = static_cast<WORD>(parts.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  st.wDay = static_cast<WORD>(parts.tm_mday);
  st.wHour = static_cast<WORD>(parts.tm_hour);
  st.wMinute = static_cast<WORD>(parts.tm_min);
  st.wSecond = static_cast<WORD>(parts.tm_sec);
  st.wMilliseconds = static_cast<WORD>(millis);
  return st;
}

}  // namespace ktr

void GetLocalTime(SYSTEMTIME* time) {
  if (time) *time = ktr::SystemTimeFromUnixMs(ktr::Current().UnixTimeMs(), true);
}

void GetSystemTime(SYSTEMTIME* time) {
  if (time) *time = ktr::SystemTimeFromUnixMs(ktr::Current().UnixTimeMs(), false);
}

DWORD GetTickCount() { return static_cast<DWORD>(ktr::Current().TickCount64()); }

ULONGLONG GetTickCount64() { return ktr::Current().TickCount64(); }

void Sleep(DWORD milliseconds) { ktr::Current().Sleep(milliseconds); }
