#include <gtest/gtest.h>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/tests/fake_slot_os.h"
#include "platform/base/error.h"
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
    ktr::ManualClock clock(0xFFFFFF00u, 0);  // the 32-bit tick wraps during the retries
    ktr::ScopedTestClock scoped(clock);
    zt4kslot::ScriptWrites(c.script, c.afterwards);
    const BYTE data[16] = {};
    DWORD written = 99;
    EXPECT_EQ(KLOR_WriteMailslot(reinterpret_cast<HANDLE>(1), data, sizeof data, &written), c.result) << c.what;
    EXPECT_EQ(clock.Slept(), c.slept) << c.what;
    EXPECT_EQ(zt4kslot::WritesMade(), c.writes) << c.what;
    EXPECT_EQ(written, c.result == 0 ? 16u : 0u) << c.what;
  }
}

}  // namespace
