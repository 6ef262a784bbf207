// Where the system finds the outside components, and placing the built
// stand-ins there inside a system root (tests and ktrsetup --outside).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "outside/dmgr/install.h"
#include "outside/pstd/pstd.h"
#include "outside/yp9dovlc/yp9dovlc.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace ktr::outside {

// A registry value below HKEY_LOCAL_MACHINE through which the system finds a
// stand-in: it names the stand-in's folder, or its file.
struct RegistryPlace {
  std::string_view key;
  std::string_view value;
  bool namesFile = false;
};

struct StandInPlace {
  std::string_view file;    // the built stand-in: <bin>/outside/<file>
  std::string_view folder;  // the Windows folder it is found in; empty: the system's install folder
  RegistryPlace registry = {};  // key empty: found without the registry
  std::string_view windowsName = {};  // the file name the registry value names (namesFile)
};

// The folders of the other products whose libraries the system finds
// through their registry values.
inline constexpr char kStatusNoticeFolder[] = "C:\\Program Files\\Halvern\\JX5CCMN";
inline constexpr char kPrintedLogFolder[] = "C:\\Program Files\\Halvern\\Quillstream RV";
inline constexpr char kPrintedLogKey[] = "Software\\Halvern\\Quillstream RV";
inline constexpr char kPrintedLogValue[] = "BrelLibPath";
// The system folder, where libraries loaded by bare name are found.
inline constexpr char kSystemFolder[] = "C:\\Windows\\System32";

// Every stand-in of bin/outside: the document manager's libraries in the
// system folders; the status notice library in its product's folder, which
// its component key names; the printed-log library in its product's folder,
// its full path in that product's key; the overlay library in its
// product's folder, which its overlay key names; the print-status service library, the
// message manager's library, base process and dialog program, the cancel
// programs and the resource service program in the install folder, where the monitors and the sender look for
// them.
inline std::vector<StandInPlace> StandIns() {
  std::vector<StandInPlace> all;
  for (const ktr::dmgr::LibraryPlace& p : ktr::dmgr::kLibraries) all.push_back({p.file, p.folder});
  all.push_back({"YP9DPSTD.so", kStatusNoticeFolder, {ktr::pstd::kComponentKey, ktr::pstd::kComponentValue}});
  all.push_back({"QSRVBREL.so", kPrintedLogFolder, {kPrintedLogKey, kPrintedLogValue, true}, "QSRVBREL.dll"});
  all.push_back({"yp9dovlc.so", ktr::ovlc::kLibraryFolder, {ktr::ovlc::kOverlayKey, ktr::ovlc::kComponentValue}});
  all.push_back({"qd2mdsp.so", kSystemFolder});
  for (std::string_view file : {"ZT4KPSPR.so", "VC8SST00.so", "TLBASE", "ktrdlg", "ktrcanmg", "ktrcanwa", "ktrreq",
                                 "MW836ECC.so", "RB2WWSC.so", "RB2WMWC.so"})
    all.push_back({file, {}});
  return all;
}

// Writes the registry value that names the place (REG_SZ, code page 932).
inline bool RegisterStandIn(const StandInPlace& place, std::error_code& ec) {
  if (place.registry.key.empty()) return true;
  std::string text(place.folder);
  if (place.registry.namesFile) text += "\\" + std::string(place.windowsName.empty() ? place.file : place.windowsName);
  const std::string key(place.registry.key), value(place.registry.value);
  HKEY h = nullptr;
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExA(h, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
    RegCloseKey(h);
  }
  if (rc != ERROR_SUCCESS) ec = std::error_code(static_cast<int>(rc), std::system_category());
  return rc == ERROR_SUCCESS;
}

// Links the stand-in into its folder (installDir for the install folder),
// replacing a link placed before, and writes the registry value that names
// it; false with ec set when that fails.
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
  return !ec && RegisterStandIn(place, ec);
}

// The place of one stand-in by its file name (tests place one at a time).
inline StandInPlace StandInNamed(std::string_view file) {
  for (const StandInPlace& p : StandIns())
    if (p.file == file) return p;
  return {};
}

}  // namespace ktr::outside
