/*
 * Checks the tick, sleep and calendar calls against a manual clock, which moves only when a test
 * advances it or sleeps. A ScopedTestClock puts that clock behind the Win32-style calls until its
 * scope ends, and then the real clock answers again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/base/time.h"

namespace {

TEST(Tick, ElapsedTimeIsRightAcrossTheWrap) {
  struct Case {
    ULONGLONG startTick;
    ULONGLONG advance;
  };
  // GetTickCount keeps the low 32 bits, so the difference must be taken unsigned. From 0xFFFFFF00
  // an advance of 0x200 reads as 0x100, and 0x100 minus 0xFFFFFF00 wraps back to 0x200.
  for (auto c : std::vector<Case>{{1000, 150000},
                                  {0xFFFFFF00ull, 0x200},
                                  {0xFFFFFFFFull, 1},
                                  {0x1FFFFFFF0ull, 150001},
                                  {0xFFFFFFFFull - 149999, 150000}}) {
    SCOPED_TRACE(c.startTick);
    ktr::ManualClock clock(c.startTick);
    ktr::ScopedTestClock use(clock);
    DWORD start = GetTickCount();
    EXPECT_EQ(start, static_cast<DWORD>(c.startTick));
    clock.Advance(c.advance);
    DWORD now = GetTickCount();
    EXPECT_EQ(ktr::TickElapsed(start, now), c.advance);
    EXPECT_EQ(GetTickCount64(), c.startTick + c.advance);
    // The check the system makes: "no more than 150,000 ms since the last exchange".
    EXPECT_EQ(ktr::TickElapsed(start, now) <= 150000u, c.advance <= 150000u);
  }
}

TEST(Tick, SleepGoesThroughTheTestClockAndTheRealClockComesBack) {
  ktr::ManualClock clock(5000);
  std::vector<DWORD> asked;
  clock.SetSleepHook([&](DWORD ms) { asked.push_back(ms); });
  {
    ktr::ScopedTestClock use(clock);
    Sleep(10);
    Sleep(300);
    // 5000 + 10 + 300: each Sleep moves the manual clock by its own length.
    EXPECT_EQ(GetTickCount64(), 5310u);
  }
  EXPECT_EQ(asked, (std::vector<DWORD>{10, 300}));
  EXPECT_EQ(clock.Slept(), 310u);
  // The real tick moves on its own again.
  ULONGLONG a = GetTickCount64();
  Sleep(20);
  // A real sleep may overrun, so only the lower bound is checked.
  EXPECT_GE(GetTickCount64() - a, 20u);
}

TEST(LocalTime, CalendarFieldsAndMilliseconds) {
  // POSIX zone text counts westward, so JST-9 is nine hours ahead of UTC and 12:34 becomes 21:34.
  setenv("TZ", "JST-9", 1);
  tzset();
  ktr::ManualClock clock(0, 951827696789);  // 2000-02-29 12:34:56.789 UTC, a Tuesday
  ktr::ScopedTestClock use(clock);
  SYSTEMTIME utc{}, local{};
  GetSystemTime(&utc);
  GetLocalTime(&local);
  EXPECT_EQ(utc.wYear, 2000);
  EXPECT_EQ(utc.wMonth, 2);
  EXPECT_EQ(utc.wDay, 29);
  EXPECT_EQ(utc.wDayOfWeek, 2);
  EXPECT_EQ(utc.wHour, 12);
  EXPECT_EQ(utc.wMinute, 34);
  EXPECT_EQ(utc.wSecond, 56);
  EXPECT_EQ(utc.wMilliseconds, 789);
  EXPECT_EQ(local.wDay, 29);
  EXPECT_EQ(local.wHour, 21);
  EXPECT_EQ(local.wMilliseconds, 789);
  clock.Advance(3 * 3600 * 1000);  // past local midnight: 1 March
  GetLocalTime(&local);
  EXPECT_EQ(local.wMonth, 3);
  EXPECT_EQ(local.wDay, 1);
  EXPECT_EQ(local.wDayOfWeek, 3);
  EXPECT_EQ(local.wHour, 0);

  // One millisecond before the epoch must round down to second 59 and 999 ms, not towards zero.
  // The false argument gives UTC; in the zone set above it would already be 1 January 1970.
  SYSTEMTIME before = ktr::SystemTimeFromUnixMs(-1, false);
  EXPECT_EQ(before.wYear, 1969);
  EXPECT_EQ(before.wMonth, 12);
  EXPECT_EQ(before.wDay, 31);
  EXPECT_EQ(before.wSecond, 59);
  EXPECT_EQ(before.wMilliseconds, 999);
}

}  // namespace
