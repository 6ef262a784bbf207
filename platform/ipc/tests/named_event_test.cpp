// Named events and semaphores: one object by name, the reset kinds, the
// semaphore's bound, and a waiter in one process woken from another.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/ipc/named_event.h"
#include "platform/sync/sync.h"

namespace ktr {
namespace {

TEST(NamedEvent, OneObjectByNameAndTheResetKinds) {
  EXPECT_FALSE(NamedEvent::Open("KTRLIB_EVENT_NONE").Valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The name differs for each kind, so the auto-reset pass and the manual one never meet on the
  // same object.
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    const std::string name = manual ? "Global\\ktr test manual" : "ktr test auto";
    NamedEvent a = NamedEvent::Create(name, manual, false);
    ASSERT_TRUE(a.Valid());
    EXPECT_EQ(GetLastError(), 0u);
    // Asks for the opposite reset kind and for a signaled start. The timeout of the next wait
    // shows that the start state was ignored, and the second wait through a shows that the kind
    // was too.
    NamedEvent b = NamedEvent::Create(name, !manual, true);  // opens the live one, as it is
    ASSERT_TRUE(b.Valid());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(b.Wait(0), WAIT_TIMEOUT);
    ASSERT_TRUE(b.Set());
    EXPECT_EQ(a.Wait(0), WAIT_OBJECT_0);
    // The wait just above took the signal of an auto-reset event, so this one times out. A manual
    // event stays signaled until Reset.
    EXPECT_EQ(a.Wait(0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    ASSERT_TRUE(a.Reset());
    EXPECT_EQ(b.Wait(20), WAIT_TIMEOUT);
  }
  NamedEvent none;
  EXPECT_EQ(none.Wait(0), WAIT_FAILED);
}

TEST(NamedSemaphore, CountsUpToItsMaximum) {
  EXPECT_FALSE(NamedSemaphore::Create("ktr test bad", 2, 1).Valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  NamedSemaphore s = NamedSemaphore::Create("KTR_SMP_test", 0, 1);
  ASSERT_TRUE(s.Valid());
  NamedSemaphore t = NamedSemaphore::Open("KTR_SMP_test");
  ASSERT_TRUE(t.Valid());
  EXPECT_EQ(t.Wait(0), WAIT_TIMEOUT);
  // No count can be -1, so reading 0 afterwards proves that Release stored the count from before
  // it.
  LONG previous = -1;
  ASSERT_TRUE(s.Release(1, &previous));
  EXPECT_EQ(previous, 0);
  // The count is already 1 of 1, so this release fails and adds nothing: one wait then succeeds
  // and the next times out.
  EXPECT_FALSE(t.Release());
  EXPECT_EQ(GetLastError(), 298u);
  EXPECT_EQ(t.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(s.Wait(0), WAIT_TIMEOUT);
}

TEST(NamedEvent, AnotherProcessWakesTheWaiter) {
  NamedEvent ready = NamedEvent::Create("ktr test ready", false, false);
  NamedEvent go = NamedEvent::Create("ktr test go", false, false);
  ASSERT_TRUE(ready.Valid() && go.Valid());
  // Both events exist before the fork, so the child's opens by name cannot come too early.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedEvent r = NamedEvent::Open("ktr test ready");
    NamedEvent g = NamedEvent::Open("ktr test go");
    // Waits for the parent's word, then answers on the other event.
    const bool ok = r.Valid() && g.Valid() && g.Wait(60000) == WAIT_OBJECT_0 && r.Set();
    ::_exit(ok ? 0 : 1);
  }
  // The child may not be waiting yet. The event stays signaled until a wait takes it, so the wake
  // is not lost.
  ASSERT_TRUE(go.Set());
  EXPECT_EQ(ready.Wait(60000), WAIT_OBJECT_0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ktr
