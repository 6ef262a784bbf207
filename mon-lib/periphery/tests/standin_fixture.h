// The outside stand-ins in the periphery's tests: placing them as
// ktrsetup --outside does, their settings and what they logged.
#pragma once
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mon-lib/periphery/tests/periphery_fixture.h"
#include "outside/common/standin.h"
#include "outside/install.h"
#include "outside/tests/standin_log.h"
#include "platform/profile/profile.h"
#include "platform/testing/temp_root.h"

namespace ktr::periphtest {

// The lines a stand-in logged, without the calls named in `skip`.
inline std::vector<std::string> StandInLog(std::string_view library, std::string_view skip = {}) {
  std::vector<std::string> lines;
  for (std::string& line : Lines(ktr::outside::LogPath(library)))
    if (skip.empty() || line.rfind(std::string(skip) + "\t", 0) != 0) lines.push_back(std::move(line));
  return lines;
}

using ktr::outside::testing::SetSetting;
using ktr::outside::testing::TabFields;

// Places the stand-in where the system finds it (as ktrsetup --outside does).
inline bool PlaceStandIn(std::string_view file) {
  std::error_code ec;
  return ktr::outside::PlaceStandIn(ktr::testing::BinDir(), ktr::outside::StandInNamed(file),
                                    ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR")), ec);
}

}  // namespace ktr::periphtest
