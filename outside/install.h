// Where the system finds the outside components, and placing the built
// stand-ins there inside a system root (tests and ktrsetup --outside).
#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "outside/dmgr/install.h"
#include "platform/base/paths.h"

namespace ktr::outside {

struct StandInPlace {
  std::string_view file;    // the built stand-in: <bin>/outside/<file>
  std::string_view folder;  // the Windows folder it is found in; empty: the system's install folder
};

// Every stand-in of bin/outside: the document manager's libraries in the
// system folders; the message manager's library, base process and dialog
// program and the cancel programs in the install folder, where the sender
// and the monitors look for them.
inline std::vector<StandInPlace> StandIns() {
  std::vector<StandInPlace> all;
  for (const ktr::dmgr::LibraryPlace& p : ktr::dmgr::kLibraries) all.push_back({p.file, p.folder});
  for (std::string_view file : {"VC8SST00.so", "TLBASE", "ktrdlg", "ktrcanmg", "ktrcanwa"}) all.push_back({file, {}});
  return all;
}

// Links the stand-in into its folder (installDir for the install folder),
// replacing a link placed before; false with ec set when that fails.
inline bool PlaceStandIn(const std::filesystem::path& binDir, const StandInPlace& place,
                         const std::filesystem::path& installDir, std::error_code& ec) {
  namespace fs = std::filesystem;
  const fs::path folder = place.folder.empty() ? installDir : ktr::MapWindowsPath(place.folder);
  if (folder.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  fs::create_directories(folder, ec);
  if (ec) return false;
  const fs::path link = folder / place.file;
  if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
  ec.clear();
  fs::create_symlink(binDir / "outside" / place.file, link, ec);
  return !ec;
}

}  // namespace ktr::outside
