// A port entry with zero-filled settings for the library's own tests, and the
// fixed clock the golden files are written at (Wed Dec 16 2026 13:20:28.123).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "mon-lib/monitor.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"

namespace ktr::montest {

inline constexpr std::int64_t kGoldenTimeMs = 1797427228123;  // 2026-12-16 13:20:28.123 UTC

struct TestPort {
  TestPort() {
    std::memset(&port, 0, sizeof port);
    std::memset(&ps, 0, sizeof ps);
    std::memset(&cs, 0, sizeof cs);
    std::memset(&extra, 0, sizeof extra);
    std::memset(&state, 0, sizeof state);
    ps.FormChk = formChk;
    settings = {&ps, &cs, &extra};
    port.Settings_ = &settings;
    port.State = &state;
    port.PortName = name;
    port.IsLocal = TRUE;
    std::memset(&mon, 0, sizeof mon);
    mon.Share = &mon.ShareInfo;
    port.MonInfo = &mon;
    port.RegOps = &ktr::mon::RegOps();
  }
  void SetMonitorId(std::u16string_view id) { ktr::mon::CopyText(mon.ShareInfo.UniqueIdText, 40, id); }
  ~TestPort() { delete port.TraceFile; }
  alignas(16) ktr::mon::PortInfo port;
  std::byte kindPart[256] = {};
  ktr::mon::PortSetting ps;
  ktr::mon::CommonSetting cs;
  ktr::mon::ExtraSetting extra;
  ktr::mon::Settings settings;
  ktr::mon::JobState state;
  char16_t formChk[ktr::mon::kFormChkChars] = {};
  char16_t name[32] = u"GR01";
  ktr::mon::LocalMonInfo mon;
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

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ktr::montest
