// Test set-up for the message texts and error maps: the product folder and
// the install folder in the registry, and files written in code page 932.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "mon-lib/monitor.h"

namespace ktr::mon::testing {

// The Windows folders the tests use (inside the test's system root).
inline constexpr char16_t kProductFolder[] = u"C:\\KTR\\MNNTS";
inline constexpr char16_t kInstallFolder[] = u"C:\\KTR";

// Sets "PathName" of the product key (the folder is created).
void SetProductPath(std::u16string_view windowsFolder = kProductFolder);
// Sets "Directory" of the install key (the folder is created).
void SetInstallDir(std::u16string_view windowsFolder = kInstallFolder);
// Removes the product key's value / the install key's value.
void RemoveProductPath();
void RemoveInstallDir();

// Writes UTF-8 text as code page 932 bytes to the file at the Windows path.
std::filesystem::path WriteAnsiFile(std::u16string_view windowsPath, std::string_view utf8);
// A file in the product folder.
std::u16string ProductFile(std::u16string_view name);

// The ANSI text of UTF-8 test text, and back.
std::string A(std::string_view utf8);
std::string U(std::string_view ansi);

}  // namespace ktr::mon::testing
