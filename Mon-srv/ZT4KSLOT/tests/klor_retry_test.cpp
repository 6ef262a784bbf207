/*
 * Drives the exported mailslot functions over a scripted platform layer, with a manual clock in
 * the write test so that 30 seconds of retries take no real time. One test checks how many writes
 * are made and how long is slept for a given series of results, the other that exceptions come out
 * as error codes. The script and the exception setting are globals of the fake, so each case sets
 * its own before calling.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/tests/fake_slot_os.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"

namespace {

TEST(KlorWriteRetry, PassingErrorsAreRetriedEvery10msForAtMost30s) {
  struct Case {
    const char* what;
    std::initializer_list<DWORD> script;
    DWORD afterwards;
    DWORD result;
    ULONGLONG slept;
    int writes;
  };
  // Each retry costs one 10 ms sleep: three passing errors and a success make 4 writes and 30 ms.
  // An endless error gives 3000 sleeps, 30000 ms, and 3001 writes, because one more write follows
  // the last sleep.
  const Case cases[] = {
      {"at once", {}, 0, 0, 0, 1},
      {"121 three times, then written", {121, 121, 121}, 0, 0, 30, 4},
      {"8 and 121 mixed, then written", {8, 121, 8}, 0, 0, 30, 4},
      {"8, then another error ends it", {8}, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, 10, 2},
      {"another error is never retried", {ERROR_ACCESS_DENIED}, 0, ERROR_ACCESS_DENIED, 0, 1},
      {"121 for ever gives 121 after 30 s", {}, 121, 121, 30000, 3001},
      {"8 for ever gives 8 after 30 s", {}, 8, 8, 30000, 3001},
  };
  for (const auto& c : cases) {
    // The start is 256 ms short of the wrap, so only the two 30-second cases cross it.
    ktr::ManualClock clock(0xFFFFFF00u, 0);  // the 32-bit tick wraps during the retries
    ktr::ScopedTestClock scoped(clock);
    zt4kslot::ScriptWrites(c.script, c.afterwards);
    const BYTE data[16] = {};
    // Preset to 99 so that the 0 expected after a failure must have been stored by the call.
    DWORD written = 99;
    EXPECT_EQ(KLOR_WriteMailslot(reinterpret_cast<HANDLE>(1), data, sizeof data, &written), c.result) << c.what;
    EXPECT_EQ(clock.Slept(), c.slept) << c.what;
    EXPECT_EQ(zt4kslot::WritesMade(), c.writes) << c.what;
    EXPECT_EQ(written, c.result == 0 ? 16u : 0u) << c.what;
  }
}

TEST(KlorBarrier, AnExceptionBelowAnExportBecomesAFailedCallWithTheLastError) {
  struct Case {
    const char* what;
    zt4kslot::OsThrows throws;
    DWORD error;
  };
  const Case cases[] = {{"out of memory", zt4kslot::OsThrows::OutOfMemory, ERROR_NOT_ENOUGH_MEMORY},
                        {"any other exception", zt4kslot::OsThrows::Other, ERROR_UNHANDLED_EXCEPTION}};
  const auto handle = reinterpret_cast<HANDLE>(1);
  for (const auto& c : cases) {
    zt4kslot::ScriptThrows(c.throws);
    BYTE buffer[16] = {};
    DWORD n = 0, a = 0, b = 0, d = 0;
    HANDLE h = nullptr;
    HGLOBAL block = nullptr;
    const std::pair<const char*, std::function<DWORD()>> calls[] = {
        {"create", [&] { return KLOR_CreateMailslot("\\\\.\\mailslot\\x", 0, &h); }},
        {"create for any", [&] { return KLOR_CreateMailslot_AllowAnyAccess("\\\\.\\mailslot\\x", 0, &h); }},
        {"open", [&] { return KLOR_OpenMailslot("\\\\.\\mailslot\\x", &h); }},
        {"close", [&] { return KLOR_CloseMailslot(handle); }},
        {"read", [&] { return KLOR_ReadMailslot(handle, buffer, sizeof buffer, &n); }},
        {"read2", [&] { return KLOR_ReadMailslot2(handle, 0, &block, &n); }},
        {"write", [&] { return KLOR_WriteMailslot(handle, buffer, sizeof buffer, &n); }},
        {"get info", [&] { return KLOR_GetMailslotInfo(handle, &a, &b, &d, &n); }},
        {"set info", [&] { return KLOR_SetMailslotInfo(handle, 5); }},
    };
    for (const auto& [name, call] : calls) {
      // Cleared before each call, or the error left by the call before would satisfy the check.
      SetLastError(0);
      EXPECT_EQ(call(), c.error) << c.what << ": " << name;
      EXPECT_EQ(GetLastError(), c.error) << c.what << ": " << name;
    }
    EXPECT_EQ(block, nullptr) << c.what;
  }
  // The setting outlives this test, and later tests in the same process would meet the exception.
  zt4kslot::ScriptThrows(zt4kslot::OsThrows::Nothing);
}

}  // namespace
