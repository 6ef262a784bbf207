/*
 * Exercises a mutex shared by name between handles, threads and processes: creation against
 * opening, re-entry, exclusion, abandonment and the file modes behind the names. Ownership belongs
 * to a thread, so exclusion is checked from a second thread or from a child process, never by
 * waiting again on the owner's thread. Children are driven by a command word, and those that must
 * hold or keep a mutex report through a ready file before the test goes on. A name lasts while
 * some handle has it open, so the order of closes and kills decides what the later calls see.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/ipc/named_mutex.h"
#include "platform/ipc/tests/child.h"
#include "platform/sync/thread.h"

using ktr::NamedMutex;
using namespace ktr::testing;

namespace {

// Shared by two tests. The first expects a new mutex from it, so no handle to this name may be
// open when that test starts.
const std::string kLogMutex = "Global\\Quillstream Log Mutex C:_ktr_log.txt";

TEST(NamedMutex, CreateTellsANewMutexFromAnExistingOne) {
  // Plants a stale error, so the ERROR_SUCCESS below can only come from Create having reset it.
  SetLastError(ERROR_BUSY);
  NamedMutex first = NamedMutex::Create(kLogMutex, false);
  ASSERT_TRUE(first.Valid());
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  NamedMutex second = NamedMutex::Create(kLogMutex, true);
  ASSERT_TRUE(second.Valid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The initial owner asked by the second create is ignored: another thread
  // may take the mutex.
  DWORD other = WAIT_FAILED;
  // The wait has to run on another thread: had the second create made this thread the owner, a
  // wait here would still succeed by re-entry. Join comes before other is read, and its start
  // value WAIT_FAILED cannot pass for success.
  ktr::Thread([&](ktr::StopToken) -> DWORD {
    NamedMutex mine = NamedMutex::Open(kLogMutex);
    other = mine.Wait(0);
    mine.Release();
    return 0;
  }).Join();
  EXPECT_EQ(other, WAIT_OBJECT_0);

  SetLastError(0);
  EXPECT_FALSE(NamedMutex::Open("Local\\Quillstream Message Client Mutex").Valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Closed everywhere, the name no longer exists.
  first.Close();
  second.Close();
  EXPECT_FALSE(NamedMutex::Open(kLogMutex).Valid());
  NamedMutex again = NamedMutex::Create(kLogMutex, false);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST(NamedMutex, IsReentrantForTheOwnerThreadAndExcludesOtherThreads) {
  NamedMutex m = NamedMutex::Create("Local\\Quillstream/NX zt4kmenv.exe WebEnv Mutex", true);
  ASSERT_TRUE(m.Valid());
  ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);  // owned twice now

  // Waits on a fresh thread and returns the result. A thread that got the mutex releases it before
  // it ends, so the next caller does not find it abandoned. One that timed out tries to release
  // anyway and must be refused; the error is read on that same thread and carried out for the
  // check.
  auto tryFromOtherThread = [&](DWORD waitMs) {
    DWORD result = WAIT_FAILED;
    DWORD releaseError = 0;
    ktr::Thread t([&](ktr::StopToken) -> DWORD {
      result = m.Wait(waitMs);
      if (result == WAIT_OBJECT_0) m.Release();
      else if (!m.Release()) releaseError = GetLastError();
      return 0;
    });
    t.Join();
    if (result != WAIT_OBJECT_0) {
      EXPECT_EQ(releaseError, ERROR_NOT_OWNER);
    }
    return result;
  };
  EXPECT_EQ(tryFromOtherThread(0), WAIT_TIMEOUT);
  EXPECT_EQ(tryFromOtherThread(20), WAIT_TIMEOUT);
  // Ownership was taken twice, by the create and by the wait. This release leaves one level, so
  // others still time out; the next one frees the mutex.
  ASSERT_TRUE(m.Release());
  EXPECT_EQ(tryFromOtherThread(0), WAIT_TIMEOUT) << "entered twice, released once";
  ASSERT_TRUE(m.Release());
  EXPECT_EQ(tryFromOtherThread(0), WAIT_OBJECT_0);

  SetLastError(0);
  EXPECT_FALSE(m.Release());
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST(NamedMutex, ExcludesAnotherProcessUntilReleased) {
  NamedMutex m = NamedMutex::Create(kLogMutex, false);
  ASSERT_TRUE(m.Valid());
  ASSERT_EQ(m.Wait(ktr::testing::kWaitBoundMs), WAIT_OBJECT_0);
  // The child returns 1 when its wait times out and 0 when it gets the mutex.
  EXPECT_EQ(RunChild({"mutex-try", kLogMutex}), 1u) << "held here: the child times out";
  ASSERT_TRUE(m.Release());
  EXPECT_EQ(RunChild({"mutex-try", kLogMutex}), 0u);
  // A released mutex is not abandoned for the next owner here either.
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
  ASSERT_TRUE(m.Release());
}

TEST(NamedMutex, AChildKilledWhileHoldingLeavesItAbandonedAndAcquirable) {
  const std::string name = "Global\\C:_ktr_recovery_192.168.0.10.ini";
  const std::string ready = ReadyFile();
  ktr::Process child = StartChild({"mutex-hold", name, ready});
  ASSERT_TRUE(AwaitReady(child, ready));

  // Opened while the child still lives, which keeps the mutex in being after the kill. The wait
  // for the ready file ensures that the child made it first, hence ERROR_ALREADY_EXISTS.
  NamedMutex m = NamedMutex::Create(name, false);
  ASSERT_TRUE(m.Valid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(m.Wait(0), WAIT_TIMEOUT);
  Kill(child);

  // WAIT_ABANDONED also grants ownership. With the re-entry below the mutex is held twice, so it
  // takes two releases to free it.
  EXPECT_EQ(m.Wait(ktr::testing::kWaitBoundMs), WAIT_ABANDONED);
  // Acquired: the owner may enter again and release as usual.
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
  ASSERT_TRUE(m.Release());
  ASSERT_TRUE(m.Release());
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0) << "abandonment is reported once";
  ASSERT_TRUE(m.Release());
}

TEST(NamedMutex, ClosingWhileOwnedAbandonsItAndTheLastCloseEndsTheName) {
  const std::string name = "Local\\held at close";
  const std::string ready = ReadyFile();
  ktr::Process keeper = StartChild({"mutex-keep", name, ready});  // has it open, never owns it
  ASSERT_TRUE(AwaitReady(keeper, ready));

  NamedMutex m = NamedMutex::Open(name);
  ASSERT_TRUE(m.Valid());
  ASSERT_EQ(m.Wait(0), WAIT_OBJECT_0);
  // The same thread waits again below and gets WAIT_ABANDONED, not the WAIT_OBJECT_0 of a
  // re-entry, so the close really ended its ownership.
  m.Close();  // closed, not released
  m = NamedMutex::Open(name);
  ASSERT_TRUE(m.Valid()) << "the keeper holds the name";
  EXPECT_EQ(m.Wait(0), WAIT_ABANDONED);
  ASSERT_TRUE(m.Release());
  m.Close();

  // Once closed everywhere the name is gone, and a new mutex is nobody's.
  Kill(keeper);
  SetLastError(0);
  EXPECT_FALSE(NamedMutex::Open(name).Valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  NamedMutex fresh = NamedMutex::Create(name, false);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(fresh.Wait(0), WAIT_OBJECT_0);
}

TEST(NamedMutex, GlobalNamesAreOpenToEveryAccountSessionNamesToTheirOwn) {
  struct Case {
    const char* name;
    mode_t mode;
  } cases[] = {{"Global\\Quillstream Message Client RegMsgServer List Mutex S-1-5-21-1", 0666},
               {"Local\\Quillstream Message Client Mutex", 0600}};
  for (const Case& c : cases) {
    NamedMutex m = NamedMutex::Create(c.name, false);
    ASSERT_TRUE(m.Valid()) << c.name;
  }
  const std::filesystem::path dir = ktr::RuntimeDir() / "mutex";
  struct stat dirSt {};
  ASSERT_EQ(::stat(dir.c_str(), &dirSt), 0);
  // The mask keeps the sticky bit: any account may add files here, but not remove those of
  // another.
  EXPECT_EQ(dirSt.st_mode & 07777, 01777u);
  std::vector<mode_t> modes;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // Global names are kept apart from session names by the file name.
    const bool global = e.path().filename().string().rfind("g.", 0) == 0;
    // Under a common umask of 022 a file asked for as 0666 would come out as 0644, so the exact
    // mode has to hold whatever the umask.
    EXPECT_EQ(st.st_mode & 0777, global ? 0666u : 0600u) << e.path();
    modes.push_back(st.st_mode & 0777);
  }
  // The count is exact, so the directory may hold no files left by mutexes of other tests. Each
  // handle above is gone by now, yet its file is still listed.
  EXPECT_EQ(modes.size(), 2u);
}

}  // namespace
