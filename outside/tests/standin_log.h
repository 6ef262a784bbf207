// What the outside stand-ins logged, and their settings, as tests read and
// write them.
#pragma once
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "outside/common/standin.h"
#include "platform/profile/profile.h"
#include "platform/testing/helpers.h"

namespace ktr::outside::testing {

// The lines a stand-in logged whose entry is `entry` (all when empty).
inline std::vector<std::string> LoggedCalls(std::string_view library, std::string_view entry = {}) {
  std::istringstream in(ktr::testing::ReadFile(LogPath(library)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (entry.empty() || line.rfind(std::string(entry) + "\t", 0) == 0) lines.push_back(line);
  return lines;
}

// The tab-separated fields of a log line.
inline std::vector<std::string> TabFields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == '\t')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

// Writes one value of a stand-in's settings file.
inline bool SetSetting(std::string_view library, const char* key, const std::string& value) {
  const std::string file = SettingsPath(library).string();
  const std::string section(library);
  return WritePrivateProfileStringA(section.c_str(), key, value.c_str(), file.c_str()) != 0;
}

}  // namespace ktr::outside::testing
