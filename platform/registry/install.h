// The install folder, as the system finds it: the value "Directory" of HKLM
// "SOFTWARE\Halvern\Install\Quillstream/NX", mapped into the system root.
// Loading the registry library makes it the reader behind ktr::InstallDir().
#pragma once
#include <filesystem>
#include <string>

namespace ktr {

// Empty when the key or the value is missing or is not text.
std::filesystem::path InstallDirectory();

// The value's text (UTF-8) as the install key holds it ("C:\KTR").
bool ReadInstallDirectoryValue(std::string& windowsDirectoryUtf8);

}  // namespace ktr
