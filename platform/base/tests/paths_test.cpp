/*
 * Checks how Windows path text becomes files under the test's root: drive, server, rooted and
 * relative paths, then program and library names, the absolute-path test and the install folder.
 * The fixture lays out small C and D drives before each of its tests, and expected values are
 * built from the same drives folder. Results also depend on two pieces of process-wide state, the
 * current folder and the installed directory reader, so the tests that set them put the folder
 * back and clear the reader. A refused path or name comes back as an empty path.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"

namespace fs = std::filesystem;

namespace {

// The parent folders must come first: an ofstream does not create them, and its failed open would
// go unnoticed here.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Runs the body with the current folder set to dir.
class CurrentFolder {
 public:
  // The old folder is saved in the initialiser, before the body changes it. The dir must exist,
  // since current_path throws otherwise.
  explicit CurrentFolder(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  // Runs on an early return from a failed ASSERT too, so the next test does not start in this
  // folder.
  ~CurrentFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drives_ = ktr::DrivesDir();
    // The stored names mix capitals and small letters, so a request such as ktrmsg.ini or
    // SUB\data.TXT matches only if the lookup finds the spelling on disk.
    Touch(drives_ / "c" / "KTR" / "KTRMSG.INI");
    Touch(drives_ / "c" / "KTR" / "Sub" / "Data.txt");
    fs::create_directories(drives_ / "d" / "work");
  }
  fs::path drives_;
};

// A step that exists takes its stored spelling, and one that does not keeps the spelling asked
// for. In C:\ktr\\sub\.\new.txt the first name becomes KTR, the empty name and the dot drop out,
// sub becomes Sub and new.txt stays, giving KTR/Sub/new.txt. A ".." may cancel a named step, but
// one that would climb above the drive or the server empties the whole result.
TEST_F(PathsTest, DrivePathsMapIntoTheRootFindingExistingNamesWithoutCase) {
  const fs::path c = drives_ / "c";
  struct Case {
    const char* windows;
    fs::path expected;
  };
  for (const auto& t : std::vector<Case>{
           {"C:\\KTR\\ktrmsg.ini", c / "KTR" / "KTRMSG.INI"},
           {"c:/ktr/KtrMsg.Ini", c / "KTR" / "KTRMSG.INI"},
           {"C:\\ktr\\SUB\\data.TXT", c / "KTR" / "Sub" / "Data.txt"},
           {"C:\\KTR\\new\\File.txt", c / "KTR" / "new" / "File.txt"},
           {"C:\\ktr\\\\sub\\.\\new.txt", c / "KTR" / "Sub" / "new.txt"},
           {"C:\\KTR\\Sub\\..\\ktrmsg.ini", c / "KTR" / "KTRMSG.INI"},
           {"D:\\Work\\x.log", drives_ / "d" / "work" / "x.log"},
           {"C:", c},
           {"C:\\", c},
           {"\\\\server\\share\\a.txt", ktr::SystemRoot() / "unc" / "server" / "share" / "a.txt"},
           {"C:\\..\\etc\\passwd", fs::path()},
           {"C:\\KTR\\..\\..\\x", fs::path()},
           {"\\\\server\\..\\..\\x", fs::path()},
           {"", fs::path()},
       }) {
    SCOPED_TRACE(t.windows);
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view(t.windows)), t.expected);
  }
  // The UTF-16 overload follows the same rules. This file is not on disk, so its name is kept and
  // must equal the bytes of the narrow literal.
  EXPECT_EQ(ktr::MapWindowsPath(u"C:\\KTR\\用紙.txt"), c / "KTR" / "用紙.txt");
}

TEST_F(PathsTest, RootedAndRelativePathsFollowTheCurrentFolderOnlyOnTheRootsDrives) {
  {
    CurrentFolder cd(drives_ / "d" / "work");
    // A leading backslash keeps the current drive and drops the folder, so from D:\work this lands
    // in D's own KTR and not in the one on C.
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view("\\KTR\\a.txt")), drives_ / "d" / "KTR" / "a.txt");
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view("sub\\b.txt")), drives_ / "d" / "work" / "sub" / "b.txt");
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view("..\\b.txt")), drives_ / "d" / "b.txt");
    // ".." climbs no further than the current folder's drive.
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view("..\\..\\c\\KTR\\ktrmsg.ini")), fs::path());
  }
  {
    CurrentFolder cd(drives_ / "c" / "KTR");
    // The names found without regard to case include those reached from the current folder.
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view("sub\\DATA.TXT")), drives_ / "c" / "KTR" / "Sub" / "Data.txt");
  }
  // A current folder on no drive of the root (the root itself, the folder of
  // the drives, or any folder outside the root): a relative path is taken
  // from the root of C and stays on it, however many ".." it has.
  const fs::path outside = ktr::SystemRoot().parent_path();
  for (const fs::path& folder : {ktr::SystemRoot(), ktr::DrivesDir(), outside, fs::path("/")}) {
    SCOPED_TRACE(folder.string());
    CurrentFolder cd(folder);
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view("\\ktr\\ktrmsg.ini")), drives_ / "c" / "KTR" / "KTRMSG.INI");
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view("ktr\\ktrmsg.ini")), drives_ / "c" / "KTR" / "KTRMSG.INI");
    // This ".." only cancels KTR and ends at the root of C, so it is allowed; the single ".."
    // further down has nothing to cancel and is refused.
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view("KTR\\..\\x.log")), drives_ / "c" / "x.log");
    std::string climb;
    // Forty steps are far more than the test folders are deep, so plain joining to the current
    // folder would end at /tmp/evil.
    for (int i = 0; i < 40; ++i) climb += "..\\";
    EXPECT_EQ(ktr::MapWindowsPath(climb + "tmp\\evil"), fs::path());
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view("..\\x.log")), fs::path());
    EXPECT_EQ(ktr::MapWindowsPath(std::string_view("../x.log")), fs::path());
  }
  // A path mapped already stays as it is.
  fs::path mapped = drives_ / "c" / "KTR" / "KTRMSG.INI";
  // The native path begins with a slash and could be read as rooted on the current drive, which
  // would nest the drives folder inside itself.
  EXPECT_EQ(ktr::MapWindowsPath(std::string_view(mapped.string())), mapped);
}

TEST_F(PathsTest, ProgramAndLibraryNamesMapToTheBuiltFiles) {
  const fs::path install = ktr::InstallDirFrom("C:\\ktr");
  // Later expected values are built on install, so a wrong folder stops the test here.
  ASSERT_EQ(install, drives_ / "c" / "KTR");
  for (const char* f : {"ktrsndsv", "Zt4kmmng", "ktrevmsg.so", "libktrbase.so"}) Touch(install / f);
  const fs::path other = drives_ / "d" / "work";
  struct Case {
    const char* name;
    fs::path expected;
  };
  // The .exe ending goes in either case, then the file is looked up without regard to case. With
  // no such file, as for notbuilt.exe, the result is still the path where it would be.
  for (const auto& t : std::vector<Case>{
           {"ktrsndsv.exe", install / "ktrsndsv"},
           {"KTRSNDSV.EXE", install / "ktrsndsv"},
           {"ZT4KMMNG.exe", install / "Zt4kmmng"},
           {"ktrsndsv", install / "ktrsndsv"},
           {"notbuilt.exe", install / "notbuilt"},
       }) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(ktr::ProgramPath(install, t.name), t.expected);
  }
  // A name with its folder is a path of its own.
  EXPECT_EQ(ktr::ProgramPath(other, "C:\\KTR\\KTRSNDSV.EXE"), install / "ktrsndsv");
  // The .dll ending becomes .so, and a name with a lib prefix is found as well: ktrbase.dll gives
  // libktrbase.so. WN6HRAPI.DLL matches no file, so it keeps its capitals and gets .so.
  for (const auto& t : std::vector<Case>{
           {"ktrevmsg.dll", install / "ktrevmsg.so"},
           {"KTREVMSG.DLL", install / "ktrevmsg.so"},
           {"ktrevmsg.so", install / "ktrevmsg.so"},
           {"ktrevmsg", install / "ktrevmsg.so"},
           {"ktrbase.dll", install / "libktrbase.so"},
           {"WN6HRAPI.DLL", install / "WN6HRAPI.so"},
       }) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(ktr::LibraryPath(install, t.name), t.expected);
  }
  // The folder inside the name wins over the folder passed in, which holds no such library.
  EXPECT_EQ(ktr::LibraryPath(other, "c:\\ktr\\KtrEvMsg.dll"), install / "ktrevmsg.so");
}

TEST(WindowsPaths, OnlyAPathWithItsDriveAndNoDotsIsAbsolute) {
  struct Case {
    const char16_t* path;
    bool absolute;
  };
  // Absolute here needs a drive letter, a colon and a separator, so C: and C:KTR fail, as does a
  // server path. After that, dot steps, a second colon, a wildcard or a control character also
  // make it false.
  for (const Case& c : std::vector<Case>{
           {u"C:\\KTR", true},
           {u"c:/KTR/x.dll", true},
           {u"C:\\", true},
           {u"D:\\Program Files\\Halvern\\JX5CCMN", true},
           {u"C:\\KTR\\\\sub", true},  // an empty name is no step anywhere
           {u"C:\\用紙\\x", true},
           {u"KTR\\x.dll", false},
           {u"..\\..\\tmp\\evil", false},
           {u"\\KTR", false},
           {u"\\\\server\\share\\x.dll", false},
           {u"C:KTR", false},
           {u"C:", false},
           {u"/tmp/evil", false},
           {u"C:\\KTR\\..\\x", false},
           {u"C:\\KTR\\.\\x", false},
           {u"C:\\KTR\\..", false},
           {u"C:\\KTR\\x:y", false},
           {u"C:\\KTR\\*.dll", false},
           {u"C:\\KTR\\a\tb", false},
           {u"", false},
       }) {
    SCOPED_TRACE(ktr::WideToUtf8(c.path));
    EXPECT_EQ(ktr::IsAbsoluteWindowsPath(std::u16string_view(c.path)), c.absolute);
    // The narrow overload must agree on the same text in UTF-8, including the row with multi-byte
    // characters.
    EXPECT_EQ(ktr::IsAbsoluteWindowsPath(std::string_view(ktr::WideToUtf8(c.path))), c.absolute);
  }
}

TEST_F(PathsTest, ProgramsAndLibrariesAreNeverTakenFromTheCurrentFolder) {
  // An install folder named without its drive is no install folder.
  for (const char* directory : {"KTR", "..\\..\\tmp\\evil", "\\KTR", "C:KTR"}) {
    SCOPED_TRACE(directory);
    // C:KTR has a drive but no separator after it, so it depends on that drive's current folder
    // and is refused like the others.
    EXPECT_EQ(ktr::InstallDirFrom(directory), fs::path());
  }
  // Without a folder to look in, a bare name names nothing, even where the
  // current folder holds such a file.
  Touch(drives_ / "d" / "work" / "ktrsndwa");
  CurrentFolder cd(drives_ / "d" / "work");
  // The empty first argument means that no install folder is known. The ktrsndwa file just made
  // would be found if the bare name were tried against the current folder.
  EXPECT_EQ(ktr::ProgramPath(fs::path(), "ktrsndwa.exe"), fs::path());
  EXPECT_EQ(ktr::LibraryPath(fs::path(), "ktrevmsg.dll"), fs::path());
}

// A reader fills in the directory and returns true, or returns false when it has none to give.
bool ReadInstallDirectory(std::string& directory) {
  directory = "C:\\KTR";
  return true;
}

TEST_F(PathsTest, InstallDirComesThroughTheInstalledReader) {
  ktr::SetInstallDirectoryReader(nullptr);
  EXPECT_EQ(ktr::InstallDir(), fs::path());
  ktr::SetInstallDirectoryReader(&ReadInstallDirectory);
  EXPECT_EQ(ktr::InstallDir(), drives_ / "c" / "KTR");
  // The form without a folder argument asks the reader on its own.
  EXPECT_EQ(ktr::ProgramPath("KtrSndSv.exe"), drives_ / "c" / "KTR" / "KtrSndSv");
  ktr::SetInstallDirectoryReader([](std::string&) { return false; });
  EXPECT_EQ(ktr::LibraryPath("ktrevmsg.dll"), fs::path());
  EXPECT_EQ(ktr::ProgramPath("ktrsndsv.exe"), fs::path());
  // A full path needs no install folder, so it resolves even while the reader reports failure.
  EXPECT_EQ(ktr::ProgramPath("C:\\KTR\\ktrsndsv.exe"), drives_ / "c" / "KTR" / "ktrsndsv");
  ktr::SetInstallDirectoryReader(nullptr);
}

}  // namespace
