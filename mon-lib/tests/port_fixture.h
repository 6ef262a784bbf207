// A port entry with zero-filled settings for the library's own tests, and the
// fixed clock the golden files are written at (Wed Dec 16 2026 13:20:28.123).
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "mon-lib/monitor.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/testing/helpers.h"

namespace ktr::montest {

inline constexpr std::int64_t kGoldenTimeMs = 1797427228123;  // 2026-12-16 13:20:28.123 UTC

// A port entry of no kind, with the settings blocks and the job state at
// hand under short names.
struct TestPort {
  TestPort() {
    port.PortName = u"GR01";
    port.IsLocal = TRUE;
    port.MonInfo = &mon;
    port.RegOps = &ktr::mon::RegOps();
  }
  void SetMonitorId(std::u16string_view id) { ktr::mon::CopyText(mon.ShareInfo.UniqueIdText, 40, id); }
  ktr::mon::LocalMonInfo mon;
  ktr::mon::PortInfo port;
  ktr::mon::PortSetting& ps = port.Port();
  ktr::mon::CommonSetting& cs = port.Common();
  ktr::mon::ExtraSetting& extra = port.Extra();
  ktr::mon::JobState& state = port.State;
};

// Local time is UTC in these tests; the clock stands still.
class GoldenClock {
 public:
  GoldenClock() : clock_(0, kGoldenTimeMs), scope_(clock_) {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ktr::ManualClock& clock() { return clock_; }

 private:
  ktr::ManualClock clock_;
  ktr::ScopedTestClock scope_;
};

}  // namespace ktr::montest
