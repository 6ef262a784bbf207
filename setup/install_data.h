// What the installation puts into a system root besides the programs: the
// data files the programs read from the install folder, the product keys
// with their values, the settings key of the message service and the
// registration of the port monitors of this build. One table, read by
// ktrsetup and by its tests.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace ktr::setup {

// A data file of the install folder (which the product key's "PathName" and
// the install key's "Directory" both name). The text is UTF-8 here, with LF
// line ends; it is written in the file's encoding (code page 932, the ANSI
// code page the readers expect) with CR LF line ends.
struct DataFile {
  std::string name;
  std::string text;
};
std::vector<DataFile> DataFiles();

// A REG_DWORD value that the installation writes when it is missing (a
// site's own setting is kept).
struct DwordValue {
  std::u16string_view key;  // below HKEY_LOCAL_MACHINE
  std::u16string_view name;
  DWORD value;
};
std::span<const DwordValue> DefaultValues();

// Keys that exist in an installed system, with or without values.
std::span<const std::u16string_view> InstalledKeys();

// A REG_SZ value that names the install folder (the Windows folder given to
// ktrsetup), or a file in it; written at every run, so that it follows the
// install folder.
struct FolderValue {
  std::u16string_view key;  // below HKEY_LOCAL_MACHINE
  std::u16string_view name;
  std::u16string_view file = {};  // not empty: the value names this file of the folder
};
std::span<const FolderValue> FolderValues();

// A port monitor of this build: registered with the spooler when its library
// is built and the monitor is not registered yet.
struct MonitorRegistration {
  std::u16string_view name;     // the monitor's name, its key below the spooler's Monitors key
  std::u16string_view library;  // its "Driver" value
  std::string_view builtFile;   // the library in the program folder
};
std::span<const MonitorRegistration> Monitors();

}  // namespace ktr::setup
