#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_root.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Runs ktrsetup from the build's program folder with the arguments; its exit status.
int RunSetup(std::vector<std::string> args) {
  std::string program = (ktr::testing::BinDir() / "ktrsetup").string();
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A value of the install key: its type and bytes; type REG_NONE and no bytes when unreadable.
struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  std::u16string Text() const {
    std::u16string s(data.size() / 2, u'\0');
    std::memcpy(s.data(), data.data(), s.size() * 2);
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
  }
};

// A value of a key below HKEY_LOCAL_MACHINE.
Value ReadValue(const char16_t* keyPath, const char16_t* name) {
  Value v;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != 0) return v;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size) == 0) {
    v.data.resize(size);
    if (RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &size) != 0) v = Value{};
  }
  RegCloseKey(key);
  return v;
}

Value ReadInstallValue(const char16_t* name) { return ReadValue(ktr::kInstallKeyW, name); }

TEST(Setup, FreshRootGetsInstallFolderLinksAndInstallKey) {
  ASSERT_EQ(RunSetup({}), 0);
  const fs::path install = ktr::DrivesDir() / "c" / "KTR";
  ASSERT_TRUE(fs::is_directory(install));
  // Every program and library of the build is reachable under its own name.
  int links = 0;
  for (const auto& entry : fs::directory_iterator(ktr::testing::BinDir())) {
    std::string name = entry.path().filename().string();
    bool program = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (!entry.is_regular_file() || !(program || name.ends_with(".so"))) continue;
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_symlink(install / name));
    EXPECT_TRUE(fs::equivalent(install / name, entry.path()));
    ++links;
  }
  EXPECT_GE(links, 3);  // ktrsetup, libktrbase.so, libktrregistry.so at least

  Value dir = ReadInstallValue(u"Directory");
  EXPECT_EQ(dir.type, REG_SZ);
  EXPECT_EQ(dir.Text(), u"C:\\KTR");
  EXPECT_EQ(dir.data.size(), 14u);  // with the terminator
  Value version = ReadInstallValue(u"VersionLevel");
  EXPECT_EQ(version.type, REG_SZ);
  EXPECT_EQ(version.Text(), u"V05L10");
  Value update = ReadInstallValue(u"UpdateLevel");
  EXPECT_EQ(update.type, REG_SZ);
  EXPECT_EQ(update.Text(), u"00");
  Value fromOld = ReadInstallValue(u"UpdateFromOldVer");
  EXPECT_EQ(fromOld.type, REG_DWORD);
  EXPECT_EQ(fromOld.data, (std::vector<BYTE>{0, 0, 0, 0}));

  // What the programs do with it: the folder and the programs in it.
  fs::path found = ktr::InstallDirFrom("C:\\KTR");
  EXPECT_EQ(found, install);
  EXPECT_TRUE(fs::exists(ktr::ProgramPath(found, "KTRSETUP.EXE")));
  EXPECT_TRUE(fs::exists(ktr::LibraryPath(found, "ktrbase.dll")));
}

TEST(Setup, RunsAgainAndMovesTheInstallFolder) {
  ASSERT_EQ(RunSetup({}), 0);
  ASSERT_EQ(RunSetup({}), 0);  // the links of the first run are replaced
  ASSERT_EQ(RunSetup({"--dir", "D:\\Quill Stream\\NX", "--version", "V28L00", "--update", "U01"}), 0);
  const fs::path install = ktr::DrivesDir() / "d" / "Quill Stream" / "NX";
  EXPECT_TRUE(fs::is_symlink(install / "ktrsetup"));
  EXPECT_EQ(ReadInstallValue(u"Directory").Text(), u"D:\\Quill Stream\\NX");
  EXPECT_EQ(ReadInstallValue(u"VersionLevel").Text(), u"V28L00");
  EXPECT_EQ(ReadInstallValue(u"UpdateLevel").Text(), u"U01");
}

TEST(Setup, PlacesTheOutsideStandInsWhereTheSystemLooksOnlyWhenAsked) {
  const fs::path system32 = ktr::DrivesDir() / "c" / "Windows" / "System32";
  const fs::path places[] = {system32 / "WN6HRAPI.so", system32 / "WN6HTRC.so",
                             system32 / "spool" / "prtprocs" / "w32x86" / "WN6HPPOA.so"};
  ASSERT_EQ(RunSetup({}), 0);
  for (const fs::path& p : places) EXPECT_FALSE(fs::exists(p)) << p;
  ASSERT_EQ(RunSetup({"--outside"}), 0);
  ASSERT_EQ(RunSetup({"--outside", "--dir", "C:\\KTR"}), 0);  // again: the links are replaced
  for (const fs::path& p : places) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(fs::is_symlink(p));
    EXPECT_TRUE(fs::equivalent(p, ktr::testing::BinDir() / "outside" / p.filename()));
  }
  // The other product's libraries stay out of the system's install folder.
  EXPECT_FALSE(fs::exists(ktr::DrivesDir() / "c" / "KTR" / "WN6HRAPI.so"));
  // The libraries found through another product's registry value: the
  // status notice library in the folder its component key names, the
  // printed-log library at the path its product's key names; the
  // print-status service library in the install folder.
  const fs::path jx5 = ktr::DrivesDir() / "c" / "Program Files" / "Halvern" / "JX5CCMN";
  EXPECT_TRUE(fs::equivalent(jx5 / "YP9DPSTD.so", ktr::testing::BinDir() / "outside" / "YP9DPSTD.so"));
  EXPECT_EQ(ReadValue(u"Software\\Halvern\\JX5CCMN\\CurrentVersion\\MP01", u"ComponentPath").Text(),
            u"C:\\Program Files\\Halvern\\JX5CCMN");
  EXPECT_EQ(ReadValue(u"Software\\Halvern\\Quillstream RV", u"BrelLibPath").Text(),
            u"C:\\Program Files\\Halvern\\Quillstream RV\\QSRVBREL.dll");
  EXPECT_TRUE(fs::equivalent(ktr::DrivesDir() / "c" / "Program Files" / "Halvern" / "Quillstream RV" / "QSRVBREL.so",
                             ktr::testing::BinDir() / "outside" / "QSRVBREL.so"));
  EXPECT_TRUE(fs::equivalent(ktr::DrivesDir() / "c" / "KTR" / "ZT4KPSPR.so",
                             ktr::testing::BinDir() / "outside" / "ZT4KPSPR.so"));
  // A file of another origin is kept and the set-up says it failed.
  fs::remove(places[0]);
  { std::ofstream(places[0]) << "someone else's"; }
  EXPECT_EQ(RunSetup({"--outside"}), 1);
  EXPECT_FALSE(fs::is_symlink(places[0]));
}

TEST(Setup, RefusesFoldersOffADriveAndBadArguments) {
  for (auto args : std::vector<std::vector<std::string>>{{"--dir", "KTR"},
                                                         {"--dir", "\\KTR"},
                                                         {"--dir", "C:\\..\\..\\etc"},
                                                         {"--dir"},
                                                         {"--colour", "red"}}) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    EXPECT_EQ(RunSetup(args), 2);
  }
  EXPECT_EQ(ReadInstallValue(u"Directory").type, REG_NONE);
  EXPECT_FALSE(fs::exists(ktr::SystemRoot().parent_path() / "etc" / "ktrsetup"));
}

}  // namespace
