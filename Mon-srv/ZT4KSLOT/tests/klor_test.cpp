/*
 * Exercises the exported mailslot functions on real mailslots, with a second process as the
 * writer, the opener or the reader. A Slot owns the reading end for the length of a test, while
 * peers are started with a command and report the function's result as their exit code. Tests
 * share one mailslot name, so each must close its handles before the next one creates the name
 * again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/helpers.h"

namespace {

constexpr DWORD kBound = 60000;  // no peer may take longer
constexpr const char* kName = "\\\\.\\mailslot\\zt4kklor\\klor_test";

// Blocks until the peer ends. Its exit code carries only 8 bits, so just results below 256 can be
// compared.
DWORD RunPeer(std::vector<std::string> args) {
  auto p = ktr::Process::Start(ktr::testing::BinDir().parent_path() / "tests" / "zt4kslot_peer", args);
  EXPECT_TRUE(p.Valid());
  EXPECT_EQ(p.Wait(kBound), WAIT_OBJECT_0);
  return p.ExitCode();
}

ktr::Process StartPeer(std::vector<std::string> args) {
  return ktr::Process::Start(ktr::testing::BinDir().parent_path() / "tests" / "zt4kslot_peer", args);
}

// Owns a created mailslot.
struct Slot {
  // The creation result is kept for the test to check. After a failed creation h may still be
  // null, which the destructor may pass on because closing a null handle gives 0.
  explicit Slot(const char* name, DWORD timeout = MAILSLOT_WAIT_FOREVER, bool anyAccess = false) {
    rc = anyAccess ? KLOR_CreateMailslot_AllowAnyAccess(name, timeout, &h) : KLOR_CreateMailslot(name, timeout, &h);
  }
  ~Slot() { KLOR_CloseMailslot(h); }
  HANDLE h = nullptr;
  DWORD rc = 0;
};

// Fills the message with the low byte of its size, so 300 bytes all hold 44.
DWORD Write(HANDLE h, DWORD size) {
  std::vector<BYTE> data(size, static_cast<BYTE>(size));
  DWORD written = 0;
  return KLOR_WriteMailslot(h, data.data(), size, &written);
}

TEST(Klor, OpenOfANameNobodyCreatedGives2AndLeavesNothingBehind) {
  // A non-null start value shows that the failed open itself sets the handle to null.
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(KLOR_OpenMailslot(kName, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(RunPeer({"open", kName}), ERROR_FILE_NOT_FOUND) << "the same from another process";
  // Created only after both failed opens: had either left a mailslot of this name, this creation
  // would fail.
  Slot slot(kName);
  EXPECT_EQ(slot.rc, 0u) << "the probes left no mailslot of the name";
  HANDLE second = nullptr;
  EXPECT_EQ(KLOR_CreateMailslot(kName, 0, &second), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RunPeer({"open", kName}), 0u);
}

TEST(Klor, AllocatingReadSizesItsBlockToEachMessageAcrossProcesses) {
  Slot slot(kName, 0);
  ASSERT_EQ(slot.rc, 0u);
  // 15, 16 and 17 lie around the 16-byte minimum of a block, and 300 no longer fits in one byte.
  const std::vector<DWORD> sizes = {1, 15, 16, 17, 300, 8192};
  std::vector<std::string> args = {"write", kName};
  for (DWORD s : sizes) args.push_back(std::to_string(s));
  auto peer = StartPeer(args);
  ASSERT_TRUE(peer.Valid());
  // The writer has ended before the first read, so messages and sender identity must outlast it,
  // and time-out 0 suffices because everything is already queued.
  ASSERT_EQ(peer.Wait(kBound), WAIT_OBJECT_0);
  ASSERT_EQ(peer.ExitCode(), 0u);

  for (DWORD size : sizes) {
    HGLOBAL block = nullptr;
    DWORD got = 0;
    KLOR_SENDER sender{};
    ASSERT_EQ(KLOR_ReadMailslot2From(slot.h, GPTR, &block, &got, &sender), 0u) << size;
    EXPECT_EQ(got, size);
    EXPECT_EQ(GlobalSize(block), std::max<SIZE_T>(size, 16)) << "the message's size, 16 bytes at least";
    const auto* p = static_cast<const BYTE*>(block);
    EXPECT_EQ(std::count(p, p + got, static_cast<BYTE>(size)), static_cast<long>(size));
    EXPECT_EQ(sender.processId, peer.Id()) << "the writer's identity travels with the message";
    GlobalFree(block);
  }
  // Both outputs start with non-zero values so that the failed read must reset them itself.
  HGLOBAL block = reinterpret_cast<HGLOBAL>(1);
  DWORD got = 7;
  EXPECT_EQ(KLOR_ReadMailslot2(slot.h, GPTR, &block, &got), ERROR_SEM_TIMEOUT);
  EXPECT_EQ(block, nullptr) << "no block is handed back on failure";
  EXPECT_EQ(got, 0u);
}

TEST(Klor, ReadResultsForEmptyTooSmallAndWaitingMessages) {
  Slot slot(kName, 0);
  ASSERT_EQ(slot.rc, 0u);
  BYTE buf[64];
  DWORD got = 0;
  EXPECT_EQ(KLOR_ReadMailslot(slot.h, buf, sizeof buf, &got), ERROR_SEM_TIMEOUT) << "time-out 0 on an empty mailslot";

  HANDLE w = nullptr;
  ASSERT_EQ(KLOR_OpenMailslot(kName, &w), 0u);
  ASSERT_EQ(Write(w, 20), 0u);
  ASSERT_EQ(Write(w, 16), 0u);
  DWORD maxSize = 1, next = 0, count = 0, timeout = 1;
  ASSERT_EQ(KLOR_GetMailslotInfo(slot.h, &maxSize, &next, &count, &timeout), 0u);
  EXPECT_EQ(next, 20u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(timeout, 0u);

  // One byte short of the 20-byte message at the head; the read fails without removing it, and the
  // next read gets it whole.
  EXPECT_EQ(KLOR_ReadMailslot(slot.h, buf, 19, &got), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(KLOR_ReadMailslot(slot.h, buf, sizeof buf, &got, 500), 0u) << "the message stayed; the fifth argument is harmless";
  EXPECT_EQ(got, 20u);
  EXPECT_EQ(KLOR_ReadMailslot(slot.h, buf, sizeof buf, &got), 0u);
  EXPECT_EQ(got, 16u);

  ASSERT_EQ(KLOR_SetMailslotInfo(slot.h, MAILSLOT_WAIT_FOREVER), 0u);
  ASSERT_EQ(KLOR_GetMailslotInfo(slot.h, &maxSize, &next, &count, &timeout), 0u);
  EXPECT_EQ(timeout, MAILSLOT_WAIT_FOREVER);
  EXPECT_EQ(count, 0u);
  KLOR_CloseMailslot(w);
}

TEST(Klor, CloseOfANullHandleIsNoError) { EXPECT_EQ(KLOR_CloseMailslot(nullptr), 0u); }

TEST(Klor, WriteToAMailslotWhoseReaderEndedFailsWithoutRetry) {
  auto peer = StartPeer({"serve", kName, "60000"});
  ASSERT_TRUE(peer.Valid());
  HANDLE w = nullptr;
  // The peer creates its mailslot in its own time, so the open is repeated until it succeeds.
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return KLOR_OpenMailslot(kName, &w) == 0; }));
  ASSERT_NE(w, nullptr) << "the peer never created its mailslot";
  ASSERT_EQ(Write(w, 33), 0u);
  ASSERT_EQ(peer.Wait(kBound), WAIT_OBJECT_0);
  EXPECT_EQ(peer.ExitCode(), 33u) << "the peer read the 33-byte message";

  // Put in place after the real waiting is over, so that Slept tells only of the write that
  // follows.
  ktr::ManualClock clock(1000, 0);
  ktr::ScopedTestClock scoped(clock);
  EXPECT_EQ(Write(w, 10), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(clock.Slept(), 0u) << "only errors 8 and 121 are retried";
  KLOR_CloseMailslot(w);
}

TEST(Klor, OwnerOnlyMailslotRefusesOtherAccountsAnyAccessMailslotTakesThem) {
  constexpr const char* kAny = "\\\\.\\mailslot\\zt4kpmsg\\any_test";
  // Other accounts reach the mailslots through the system root, as in an
  // installed system; a test's private root starts closed to them.
  std::filesystem::permissions(ktr::SystemRoot(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  Slot own(kName, 0);
  Slot any(kAny, 0, true);
  ASSERT_EQ(own.rc, 0u);
  ASSERT_EQ(any.rc, 0u);
  // The peer switches to account 65534 first, which needs a privileged test run; if the switch
  // fails it exits with 101 and the check fails.
  EXPECT_EQ(RunPeer({"as-user", "65534", "write", kName, "24"}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RunPeer({"as-user", "65534", "write", kAny, "24"}), 0u);
  BYTE buf[64];
  DWORD got = 0;
  KLOR_SENDER sender{};
  ASSERT_EQ(KLOR_ReadMailslotFrom(any.h, buf, sizeof buf, &got, &sender), 0u);
  EXPECT_EQ(got, 24u);
  EXPECT_EQ(sender.userId, 65534u) << "the writer's account as the system vouches for it";
  // The refused write must have left no message in the owner's mailslot.
  EXPECT_EQ(KLOR_ReadMailslot(own.h, buf, sizeof buf, &got), ERROR_SEM_TIMEOUT);
}

}  // namespace
