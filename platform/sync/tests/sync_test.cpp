/*
 * Checks the wait results, signal consumption and thread life cycle of the sync classes. Tests on
 * one thread mostly use waits of 0, which report the state at once without sleeping. Tests with a
 * second thread hold it at an event or semaphore, so that the expected result does not depend on
 * which side runs first. Many of those waits are INFINITE, so a lost wake-up shows as a hang and
 * not as a failed expectation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/sync/sync.h"
#include "platform/sync/thread.h"

using ktr::Event;
using ktr::EventReset;
using ktr::Semaphore;
using ktr::Thread;
using ktr::WaitForMultiple;

namespace {

struct ResetCase {
  EventReset reset;
  bool initiallySet;
  std::vector<DWORD> waitsAfterOneSet;  // results of Wait(0) after one Set
};

class EventReset_ : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventReset_, LetsWaitersThroughAsItsKindSays) {
  const ResetCase& c = GetParam();
  Event e(c.reset, c.initiallySet);
  // An event that starts set needs no Set: its initial state is the one signal the expected
  // results count from.
  if (!c.initiallySet) {
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
    e.Set();
  }
  for (DWORD expected : c.waitsAfterOneSet) EXPECT_EQ(e.Wait(0), expected);
  e.Reset();
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
  EXPECT_FALSE(e.IsSet());
}

// An auto-reset event gives its signal to the first wait and times out from then on; a
// manual-reset one satisfies each wait until the Reset in the test body.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EventReset_,
    ::testing::Values(ResetCase{EventReset::Auto, false, {WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT}},
                      ResetCase{EventReset::Auto, true, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
                      ResetCase{EventReset::Manual, false, {WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0}},
                      ResetCase{EventReset::Manual, true, {WAIT_OBJECT_0, WAIT_OBJECT_0}}));

TEST(WaitForMultiple, GivesTheFirstSignalledIndexAndTakesOnlyThatOne) {
  Event a, b, c;
  b.Set();
  c.Set();
  // Both b and c are set; b has the lower index, so the result is 1 and c keeps its signal for the
  // next call.
  EXPECT_EQ(WaitForMultiple({&a, &b, &c}, 0), WAIT_OBJECT_0 + 1);
  // c was not taken by the first wait.
  EXPECT_EQ(WaitForMultiple({&a, &b, &c}, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultiple({&a, &b, &c}, 0), WAIT_TIMEOUT);
  // Unlike a wait of 0, this one registers with all three events and sleeps until its deadline, so
  // it covers the timed path.
  EXPECT_EQ(WaitForMultiple({&a, &b, &c}, 30), WAIT_TIMEOUT);
}

TEST(WaitForMultiple, WakesWhenAnotherThreadSignalsOneObject) {
  Event first, second;
  Semaphore third(0, 5);
  Event go(EventReset::Manual);
  Thread signaller([&](ktr::StopToken) -> DWORD {
    go.Wait(INFINITE);
    third.Release();
    return 0;
  });
  // The release may come before or during the wait below. The semaphore keeps its count, so index
  // 2 is the result either way.
  go.Set();
  EXPECT_EQ(WaitForMultiple({&first, &second, &third}, INFINITE), WAIT_OBJECT_0 + 2);
  // The wait took the one unit that was released.
  EXPECT_EQ(third.Count(), 0);
  EXPECT_FALSE(first.IsSet());
}

TEST(WaitForMultiple, RefusesBadListsWithInvalidParameter) {
  Event e;
  // One entry over the limit, 65 in all. The entries are valid, so only the length can be the
  // reason for the refusal.
  std::vector<ktr::Waitable*> tooMany(MAXIMUM_WAIT_OBJECTS + 1, &e);
  std::vector<std::vector<ktr::Waitable*>> lists = {{}, {&e, nullptr}, tooMany};
  for (const auto& list : lists) {
    // Cleared for each list, so an error left by the list before cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(WaitForMultiple(std::span<ktr::Waitable* const>(list), 0), WAIT_FAILED) << list.size();
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(Semaphore, CountsWaitsAndReleasesUpToItsMaximum) {
  Semaphore s(2, 3);
  EXPECT_EQ(s.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(s.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(s.Wait(0), WAIT_TIMEOUT);

  LONG previous = -1;
  // The three waits above took the count from 2 to 0, so the releases report 0 and then 1 as the
  // count before, and end at the maximum of 3.
  ASSERT_TRUE(s.Release(1, &previous));
  EXPECT_EQ(previous, 0);
  ASSERT_TRUE(s.Release(2, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(s.Count(), 3);

  // A marker no successful release could store: it must survive, since a refused release leaves
  // previousCount unwritten.
  previous = -1;
  SetLastError(0);
  EXPECT_FALSE(s.Release(1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(previous, -1);
  EXPECT_EQ(s.Count(), 3);

  SetLastError(0);
  EXPECT_FALSE(s.Release(0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Semaphore, ReleaseOfManyLetsAsManyWaitingThreadsThrough) {
  constexpr int kWorkers = 6;
  Semaphore slots(0, kWorkers);
  std::atomic<int> through{0};
  std::vector<Thread> workers;
  for (int i = 0; i < kWorkers; ++i)
    workers.emplace_back([&](ktr::StopToken) -> DWORD {
      if (slots.Wait(INFINITE) != WAIT_OBJECT_0) return 1;
      ++through;
      return 0;
    });
  // Workers already asleep are woken, and those that have not reached their wait yet find units
  // left in the count. Six units for six workers let each through once and leave 0.
  ASSERT_TRUE(slots.Release(kWorkers));
  for (auto& w : workers) {
    EXPECT_EQ(w.Handle().Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(w.ExitCode(), 0u);
  }
  EXPECT_EQ(through.load(), kWorkers);
  EXPECT_EQ(slots.Count(), 0);
}

TEST(CriticalSection, IsReentrantForItsOwnerAndExcludesOthers) {
  ktr::CriticalSection cs;
  cs.Enter();
  ASSERT_TRUE(cs.TryEnter());  // the owner enters again
  // The probe needs a thread of its own, because the owner's TryEnter would succeed at any depth.
  // A probe that gets the lock leaves it on the same thread, as a recursive mutex must be unlocked
  // by its owner.
  auto tryFromOtherThread = [&] {
    bool got = false;
    Thread t([&](ktr::StopToken) -> DWORD {
      got = cs.TryEnter();
      if (got) cs.Leave();
      return 0;
    });
    // Joined before got is read, so the other thread's write is complete and visible.
    t.Join();
    return got;
  };
  EXPECT_FALSE(tryFromOtherThread());
  cs.Leave();
  EXPECT_FALSE(tryFromOtherThread()) << "entered twice, left once: still held";
  cs.Leave();
  EXPECT_TRUE(tryFromOtherThread());
}

TEST(Thread, ReportsStillActiveThenItsResultAndCanBeWaitedWithEvents) {
  Event release;
  Event unrelated;
  std::atomic<DWORD> seenId{0};
  Thread t([&](ktr::StopToken) -> DWORD {
    seenId = ktr::CurrentThreadId();
    release.Wait(INFINITE);
    return 42;
  });
  // The thread cannot return before release is set, so it is certain to be still active here.
  EXPECT_EQ(t.ExitCode(), STILL_ACTIVE);
  EXPECT_EQ(WaitForMultiple({&unrelated, &t.Handle()}, 0), WAIT_TIMEOUT);
  release.Set();
  EXPECT_EQ(WaitForMultiple({&unrelated, &t.Handle()}, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(t.ExitCode(), 42u);
  // The end of a thread stays signalled.
  EXPECT_EQ(t.Handle().Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(t.Id(), seenId.load());
  EXPECT_NE(t.Id(), ktr::CurrentThreadId());
}

TEST(Thread, StopRequestWakesAThreadWaitingOnItsWork) {
  Event work;
  Event servedOne;
  std::atomic<int> served{0};
  DWORD exitCode = 0;
  {
    Thread t([&](ktr::StopToken stop) -> DWORD {
      for (;;) {
        // The stop event comes first in the list, so a stop wins over work that is signalled at
        // the same time.
        DWORD r = WaitForMultiple({stop.StopEvent(), &work}, INFINITE);
        if (r == WAIT_OBJECT_0) return 7;
        ++served;
        servedOne.Set();
      }
    });
    work.Set();
    // Waits until the work has been served. If the stop were requested earlier, it could win over
    // the pending work and served would stay 0.
    ASSERT_EQ(servedOne.Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(ktr::StopToken().StopRequested());
    t.RequestStop();
    EXPECT_EQ(t.Handle().Wait(INFINITE), WAIT_OBJECT_0);
    // Copied out while the Thread object still exists; the checks follow after its destructor.
    exitCode = t.ExitCode();
  }
  EXPECT_EQ(exitCode, 7u);
  EXPECT_EQ(served.load(), 1);
}

TEST(Thread, ANeverStartedThreadCountsAsEnded) {
  Thread none;
  EXPECT_FALSE(none.Started());
  // All calls here must return at once: the handle is already signalled, and there is no state to
  // stop and nothing to join.
  EXPECT_EQ(none.Handle().Wait(0), WAIT_OBJECT_0);
  none.RequestStop();
  none.Join();
}

TEST(Thread, DestructorAsksToStopAndJoins) {
  std::atomic<bool> sawStop{false};
  {
    Thread t([&](ktr::StopToken stop) -> DWORD {
      // Only a stop request ends this wait, so the destructor has to ask before it joins or the
      // scope would never end. The stop event is manual-reset, so a request made before the thread
      // gets here is not lost.
      stop.StopEvent()->Wait(INFINITE);
      sawStop = stop.StopRequested();
      return 0;
    });
  }
  EXPECT_TRUE(sawStop.load());
}

}  // namespace

TEST(Thread, AStackSizeGivesTheThreadAStackOfThatSizeRoundedUp) {
  struct Case {
    // The upper bound is exclusive and one byte above the lower, so each case accepts exactly one
    // size.
    std::size_t asked, atLeast, below;
  };
  const Case cases[] = {
      {0x100000, 0x100000, 0x100000 + 1},       // 1 MB as it stands
      {0x100000 + 1, 0x110000, 0x110000 + 1},   // up to the next 64 KiB
      {4096, 64 * 1024, 64 * 1024 + 1},         // never below 64 KiB
  };
  for (const Case& c : cases) {
    // Stays 0 if the thread cannot read its attributes, which then fails the lower bound.
    std::size_t seen = 0;
    ktr::Thread t(
        [&](ktr::StopToken) {
          pthread_attr_t attr;
          if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &seen);
            pthread_attr_destroy(&attr);
          }
          return DWORD{0};
        },
        c.asked);
    t.Join();
    EXPECT_GE(seen, c.atLeast) << c.asked;
    EXPECT_LT(seen, c.below) << c.asked;
    EXPECT_EQ(t.StackSize(), seen);
  }
  ktr::Thread plain([](ktr::StopToken) { return DWORD{0}; });
  plain.Join();
  EXPECT_GT(plain.StackSize(), 0u) << "the default stack, whatever its size";
}
