// What a shared library exports: the defined names of its dynamic symbol
// table as nm lists them, so that a test can hold a library to exactly the
// names of its interface.
#pragma once
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "platform/testing/child_program.h"

namespace ktr::ntctest {

// The names, or {"<nm failed>"} when nm could not be run.
inline std::set<std::string> ExportedNames(const std::filesystem::path& library) {
  const auto r = testing::RunProgram("/usr/bin/nm", {"-D", "--defined-only", library.string()});
  if (r.exitCode != 0) return {"<nm failed>"};
  std::set<std::string> names;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t last = line.rfind(' ');
    if (last != std::string::npos) names.insert(line.substr(last + 1));
  }
  return names;
}

}  // namespace ktr::ntctest
