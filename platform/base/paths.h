// The system's Windows-style paths inside the system root.
//
// A drive-rooted path "C:\Foo\bar.txt" is <root>/drives/c/Foo/bar.txt; "\" and
// "/" both separate names; each name that exists is found without regard to
// case (so "c:\KTR\ktrmsg.ini" finds KTRMSG.INI), the others keep the caller's
// spelling. A path rooted without a drive ("\Foo") is on the drive of the
// current folder (C when the current folder is on none); "\\server\share\x" is
// <root>/unc/server/share/x. A relative path ("Foo\bar.txt", "..\x") is taken
// from the current folder when that lies on a drive of the root, else from
// the root of drive C: a setting written without its drive never names a
// place outside the root, whoever started the program and wherever. ".."
// that would climb above its drive (or share) makes the path invalid: the
// result is empty. A POSIX path already inside the root is kept as it is, so
// that mapping twice changes nothing.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace ktr {

// The install key and its values.
inline constexpr char kInstallKey[] = "SOFTWARE\\Halvern\\Install\\Quillstream/NX";
inline constexpr char16_t kInstallKeyW[] = u"SOFTWARE\\Halvern\\Install\\Quillstream/NX";
inline constexpr char kInstallDirectoryValue[] = "Directory";
inline constexpr char kInstallVersionLevelValue[] = "VersionLevel";
inline constexpr char kInstallUpdateLevelValue[] = "UpdateLevel";
inline constexpr char kInstallUpdateFromOldVerValue[] = "UpdateFromOldVer";
// The install folder a fresh system root gets.
inline constexpr char kDefaultInstallDirectory[] = "C:\\KTR";

// The text is UTF-8 (convert ANSI text with AnsiToUtf8 first).
std::filesystem::path MapWindowsPath(std::string_view windowsPath);
std::filesystem::path MapWindowsPath(std::u16string_view windowsPath);

// True for a Windows path that says where it is on its own: a drive letter,
// ":" and a separator, then names none of which is "." or "..", without
// control characters, wildcards ("*", "?"), '"', "<", ">", "|" or a second ":".
// A setting that names a program, a library or their folder is taken only
// in this form: it stays on its drive inside the root, and no current folder
// or ".." decides where code comes from.
bool IsAbsoluteWindowsPath(std::string_view path);
bool IsAbsoluteWindowsPath(std::u16string_view path);

// The install folder from the install key's "Directory" text as read by the
// caller; empty unless it is an absolute Windows path.
std::filesystem::path InstallDirFrom(std::string_view windowsDirectory);

// The install folder through the reader that the registry library installs
// when it is loaded (it reads the install key's "Directory"); empty when no
// reader is installed or the value cannot be read.
using InstallDirectoryReader = bool (*)(std::string& windowsDirectoryUtf8);
void SetInstallDirectoryReader(InstallDirectoryReader reader);
std::filesystem::path InstallDir();

// "ktrsndsv.exe" -> <installDir>/ktrsndsv: ".exe" (any case) is dropped and an
// existing program is found without regard to case. A name with a folder
// ("C:\KTR\ktrsndsv.exe") is mapped as a path instead. Empty for a bare name
// without a folder to find it in: no program is taken from the current folder.
std::filesystem::path ProgramPath(const std::filesystem::path& installDir, std::string_view name);
// In InstallDir(); empty when that is unknown and the name has no folder.
std::filesystem::path ProgramPath(std::string_view name);

// "ktrevmsg.dll" -> <installDir>/ktrevmsg.so: ".dll" (any case) is dropped and
// ".so" added unless the name already ends with it; a built library found
// without regard to case, also under the "lib" prefix ("libktrbase.so").
std::filesystem::path LibraryPath(const std::filesystem::path& installDir, std::string_view name);
std::filesystem::path LibraryPath(std::string_view name);  // as ProgramPath

// True when the two names are equal without regard to (ASCII) case, as the
// file system of the system compares them.
bool FileNameEquals(std::string_view a, std::string_view b);

}  // namespace ktr
