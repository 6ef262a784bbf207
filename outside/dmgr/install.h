// Where the monitor loads the document manager's libraries from, and placing
// the built stand-ins there (tests and ktrsetup --outside).
#pragma once
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/base/paths.h"

namespace ktr::dmgr {

struct LibraryPlace {
  std::string_view file;    // the built stand-in: <bin>/outside/<file>
  std::string_view folder;  // the Windows folder the monitor loads it from
};

inline constexpr std::array<LibraryPlace, 3> kLibraries = {{
    {"WN6HRAPI.so", "C:\\Windows\\System32"},
    {"WN6HTRC.so", "C:\\Windows\\System32"},
    {"WN6HPPOA.so", "C:\\Windows\\System32\\spool\\prtprocs\\w32x86"},
}};

// Links the stand-in into its folder inside the system root (replacing a
// link placed before); false with ec set when that fails.
inline bool PlaceLibrary(const std::filesystem::path& binDir, const LibraryPlace& place, std::error_code& ec) {
  namespace fs = std::filesystem;
  const fs::path folder = ktr::MapWindowsPath(place.folder);
  fs::create_directories(folder, ec);
  if (ec) return false;
  const fs::path link = folder / place.file;
  if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
  ec.clear();
  fs::create_symlink(binDir / "outside" / place.file, link, ec);
  return !ec;
}

}  // namespace ktr::dmgr
