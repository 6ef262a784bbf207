/*
 * Checks the folders a port works in: which names may become folder names, where a path's volume
 * root lies, which rights Users get, and how a port's folders are made and removed. The code under
 * test takes Windows paths, and Map turns the same path into the host's file, so that the results
 * can be checked on disk. The PortFolders fixture supplies a port based at C:\SPOOL. Its tests
 * create folders first and then remove them, and follow the PCODE folder, which lies beside the
 * port folders and goes only with the last recovery registration.
 */
#include "mon-lib/folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "mon-lib/tests/port_fixture.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"

namespace fs = std::filesystem;
using namespace ktr::mon;

namespace {

fs::path Map(std::u16string_view p) { return ktr::MapWindowsPath(p); }

TEST(WorkingFolders, NamesThatBecomeFileNamesAreChecked) {
  struct Case {
    std::u16string name;
    bool safe;
  };
  // A colon is refused as well as separators, control characters, a lone dot and two dots in a
  // row. An IPv4 address can thus name a folder as it stands, but "fe80::1" cannot.
  const Case cases[] = {{u"GR01", true},     {u"127.0.0.1", true}, {u"prn-01.example", true}, {u"", false},
                        {u"..", false},      {u"a..b", false},     {u"a\\b", false},          {u"a/b", false},
                        {u"LPT1:", false},   {u"a\tb", false},     {u".", false},             {u"fe80::1", false}};
  for (const Case& c : cases) EXPECT_EQ(IsSafeFileName(c.name), c.safe) << std::string(c.name.begin(), c.name.end());
}

TEST(WorkingFolders, VolumeRootsOfDriveAndUncPaths) {
  struct Case {
    std::u16string path;
    bool result;
    std::u16string root;
    DWORD flags;
  };
  // Flag 1 means that nothing follows the root, flag 2 that the path is a UNC path, and 3 is both.
  // "C:x" is relative to the drive's current folder and has no root. The dot and space at the end
  // of "share. " are dropped, and the root gets its closing backslash even where the path had
  // none.
  const Case cases[] = {{u"C:\\KTR\\x", true, u"C:\\", 0},
                        {u"c:", true, u"c:\\", 1},
                        {u"C:\\", true, u"C:\\", 1},
                        {u"C:x", false, u"", 0},
                        {u"\\\\srv\\share\\dir", true, u"\\\\srv\\share\\", 2},
                        {u"\\\\srv\\share. ", true, u"\\\\srv\\share\\", 3},
                        {u"\\\\srv", false, u"", 0},
                        {u"relative\\dir", false, u"", 0}};
  for (const Case& c : cases) {
    char16_t root[260] = {};
    DWORD flags = 99;
    EXPECT_EQ(GetVolumeRoot(c.path.c_str(), root, &flags), c.result) << std::string(c.path.begin(), c.path.end());
    // Root and flags are compared only on success; a failed call promises nothing about them here.
    if (c.result) {
      EXPECT_EQ(std::u16string(root), c.root);
      EXPECT_EQ(flags, c.flags);
    }
  }
}

// Users access on this host: the Users group with read, write and search and
// the setgid bit (what is made in the folder keeps the group), the
// restricted deletion bit on a folder that is changed.
TEST(WorkingFolders, UsersGetFullAccessWhereTheyHaveAnEntry) {
  const std::optional<unsigned> users = ktr::LookupUsersGroup();
  if (!users) GTEST_SKIP() << "the host has no Users group";
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder another group needs the superuser or a member of it";
  // Any group other than Users will do, and 0 is taken unless Users itself is 0.
  const unsigned other = *users == 0 ? 1 : 0;  // a group that is not Users
  struct Case {
    const char* name;
    bool folder;
    unsigned group, mode, owner;
    unsigned groupAfter, modeAfter;
  };
  const unsigned me = ktr::EffectiveUserId();
  // A partial entry, 0750, becomes 03770: full group access plus the setgid bit (2000) and the
  // restricted deletion bit (1000). A folder that is already full is not touched and so gains no
  // deletion bit. With 0755 Users come in through the rights of others, so the group is changed to
  // Users; with 0750 and another group they had no access and get none. A folder of another owner
  // stays as it is, and a file gets only read and write, 0660.
  const Case cases[] = {
      {"a partial entry for Users", true, *users, 0750, me, *users, 03770},
      {"a full entry for Users", true, *users, 02770, me, *users, 02770},
      {"Users reach it as every account", true, other, 0755, me, *users, 03775},
      {"no entry for Users", true, other, 0750, me, other, 0750},
      {"another owner's folder", true, *users, 0750, me + 4711, *users, 0750},
      {"a file with a partial entry", false, *users, 0640, me, *users, 0660},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a path of its own, so no owner or mode is left over from the case before.
    const std::u16string path = u"C:\\Access\\" + ktr::Utf8ToWide(std::to_string(++n));
    const fs::path p = Map(path);
    fs::create_directories(p.parent_path());
    if (c.folder)
      fs::create_directory(p);
    else
      std::ofstream(p) << "log";
    ASSERT_EQ(::chown(p.c_str(), c.owner, c.group), 0);
    // The mode is set last because creation is subject to the umask and chown may clear the setgid
    // bit, and the cases need their exact start mode.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    // The answer is 0 even where nothing is changed, as for another owner's folder, so only the
    // group and mode read back tell the cases apart.
    EXPECT_EQ(c.folder ? SetUsersAccess(path.c_str()) : GrantUsersFullAccess(path.c_str(), kInheritOnly), 0u);
    ktr::FileAccess after;
    ASSERT_EQ(ktr::ReadFileAccess(p, after), 0u);
    EXPECT_EQ(after.group, c.groupAfter);
    EXPECT_EQ(after.mode, c.modeAfter) << std::oct << after.mode;
  }
  // The volume root itself is left as it is; a path without a root has none.
  ktr::FileAccess root;
  ASSERT_EQ(ktr::ReadFileAccess(Map(u"C:\\"), root), 0u);
  // Success without a change: a drive root is shared by everything on the volume, so its group and
  // mode must come out as they went in.
  EXPECT_EQ(SetUsersAccess(u"C:\\"), 0u);
  ktr::FileAccess rootAfter;
  ASSERT_EQ(ktr::ReadFileAccess(Map(u"C:\\"), rootAfter), 0u);
  EXPECT_EQ(rootAfter.mode, root.mode);
  EXPECT_EQ(rootAfter.group, root.group);
  EXPECT_EQ(SetUsersAccess(u"\\\\server"), kNoVolumeRoot);  // no volume root, the word -1
  EXPECT_EQ(SetUsersAccess(u"C:\\Missing"), ERROR_FILE_NOT_FOUND);
}

TEST(WorkingFolders, TheVolumeSaysWhetherItKeepsAccess) {
  DWORD flags = 0;
  char16_t name[32] = {};
  EXPECT_FALSE(GetVolumeInformationW(u"Q:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) << "no such drive";
  // The drive counts as present only once its mapped folder exists, so it is made before the call
  // that must succeed.
  fs::create_directories(Map(u"C:\\"));
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, &flags, name, 32));
  EXPECT_NE(flags & FILE_PERSISTENT_ACLS, 0u) << "the system root's file system keeps owners and modes";
  EXPECT_NE(name[0], u'\0');
  SetLastError(0);
  // The root needs its closing backslash; "C:" alone is refused as an invalid name.
  EXPECT_FALSE(GetVolumeInformationW(u"C:", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_FALSE(GetVolumeInformationW(u"\\\\server\\share\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  // 53 is ERROR_BAD_NETPATH: a share has a well-formed root but cannot be reached here.
  EXPECT_EQ(GetLastError(), 53u);
}

class PortFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyText(tp.cs.SpoolDir, 256, u"C:\\SPOOL");
    CopyText(tp.ps.IPAddress, 256, u"127.0.0.5");
    tp.SetMonitorId(u"11111111-2222-3333-4444-555555555555");
  }
  // Made anew for each test. The port points at the settings inside this same object, so it must
  // not be copied.
  ktr::montest::TestPort tp;
};

TEST_F(PortFolders, ClusterSuffixOnlyForAClusteredSpoolerWithAName) {
  struct Case {
    BOOL local;
    std::u16string cluster, folder;
  };
  // The suffix needs both conditions, a spooler that is not local and a cluster name; either one
  // alone leaves the plain folder.
  const Case cases[] = {{TRUE, u"NODE1", u"C:\\SPOOL\\GR01"},
                        {FALSE, u"NODE1", u"C:\\SPOOL\\NODE1_CLS\\GR01"},
                        {FALSE, u"", u"C:\\SPOOL\\GR01"}};
  for (const Case& c : cases) {
    tp.port.IsLocal = c.local;
    CopyText(tp.cs.ClusterServerName, 260, c.cluster);
    EXPECT_EQ(PortFolder(&tp.port), c.folder);
    char16_t path[40] = u"C:\\SPOOL";
    EXPECT_TRUE(AppendClsFolder(path, sizeof path, &tp.port));
  }
  char16_t small[12] = u"C:\\SPOOL";
  EXPECT_TRUE(AppendClsFolder(small, sizeof small, &tp.port));  // no suffix needed (last case: no name)
  // IsLocal is still FALSE from the last table row, so the name alone now calls for the suffix.
  // "C:\SPOOL\NODE1_CLS" needs 19 characters with its zero, and the buffer holds 12.
  CopyText(tp.cs.ClusterServerName, 260, u"NODE1");
  EXPECT_FALSE(AppendClsFolder(small, sizeof small, &tp.port));  // does not fit
}

TEST_F(PortFolders, CreateAndRemoveWithTheRecoveryRegistration) {
  DWORD status = 0;
  ASSERT_TRUE(CreatePortFolders(u"GR01", u"127.0.0.5", &tp.port));
  EXPECT_TRUE(fs::is_directory(Map(u"C:\\SPOOL\\GR01")));
  EXPECT_TRUE(fs::is_directory(Map(u"C:\\SPOOL\\PCODE")));
  { std::ofstream(Map(u"C:\\SPOOL\\GR01\\KTRTRC.LOG")) << "t"; }
  { std::ofstream(Map(u"C:\\SPOOL\\GR01\\KTRTRC.OLD")) << "t"; }
  { std::ofstream(Map(u"C:\\SPOOL\\GR01\\ChangedAddress.OLD")) << "t"; }
  // The folder can go although three files lie in it, because the two trace logs and
  // ChangedAddress.OLD are the port's own and are deleted first.
  ASSERT_TRUE(RemovePortFolders(u"GR01", &status, &tp.port));
  EXPECT_FALSE(fs::exists(Map(u"C:\\SPOOL\\GR01")));
  EXPECT_FALSE(fs::exists(Map(u"C:\\SPOOL\\PCODE")));  // the last registration went with the port
}

// A working folder that is a bare drive root: the root is not made (it is
// there, or cannot be), and the port's folders lie right below it.
TEST_F(PortFolders, ABareDriveRootHoldsThePortFolders) {
  // A bare root is a drive letter, a colon and at least one backslash; repeated backslashes still
  // count, a digit for the letter does not.
  EXPECT_TRUE(IsBareDriveRoot(u"D:\\"));
  EXPECT_TRUE(IsBareDriveRoot(u"d:\\\\"));
  EXPECT_FALSE(IsBareDriveRoot(u"D:"));
  EXPECT_FALSE(IsBareDriveRoot(u"D:\\SPOOL"));
  EXPECT_FALSE(IsBareDriveRoot(u"1:\\"));
  CopyText(tp.cs.SpoolDir, 256, u"D:\\");
  ASSERT_TRUE(CreatePortFolders(u"GR01", u"127.0.0.5", &tp.port));
  EXPECT_TRUE(fs::is_directory(Map(u"D:\\GR01")));
  EXPECT_TRUE(fs::is_directory(Map(u"D:\\PCODE")));
  // The root already ends in a backslash, so none is added here, whereas "C:\SPOOL" needs one
  // before the port name.
  EXPECT_EQ(PortFolder(&tp.port), u"D:\\GR01");
  EXPECT_EQ(PcodeFolder(&tp.port), u"D:\\PCODE");
  DWORD status = 0;
  EXPECT_TRUE(RemovePortFolders(u"GR01", &status, &tp.port));
  EXPECT_FALSE(fs::exists(Map(u"D:\\GR01")));
}

TEST_F(PortFolders, AFolderThatStillHoldsOtherFilesStays) {
  DWORD status = 0;
  ASSERT_TRUE(CreatePortFolders(u"GR01", u"127.0.0.5", &tp.port));
  { std::ofstream(Map(u"C:\\SPOOL\\GR01\\KTRPACCT.LOG")) << "t"; }
  { std::ofstream(Map(u"C:\\SPOOL\\GR01\\user.dat")) << "t"; }
  // The port's own log is deleted before the folder turns out not to be empty, so a failed removal
  // is still a partial one: user.dat and the folder stay, the log is gone.
  EXPECT_FALSE(RemovePortFolders(u"GR01", &status, &tp.port));
  EXPECT_EQ(status, 8u);
  EXPECT_FALSE(fs::exists(Map(u"C:\\SPOOL\\GR01\\KTRPACCT.LOG")));
  EXPECT_TRUE(fs::exists(Map(u"C:\\SPOOL\\GR01\\user.dat")));
}

TEST_F(PortFolders, UnsafePortNamesGetNoFolder) {
  DWORD status = 0;
  // Joined to the base, ".." would leave C:\SPOOL, and the removal below would work on files
  // outside it.
  EXPECT_FALSE(CreatePortFolders(u"..", u"127.0.0.5", &tp.port));
  EXPECT_FALSE(RemovePortFolders(u"..\\..", &status, &tp.port));
  // The missing PCODE folder shows that the name is checked before anything is created, not only
  // before the port's own folder.
  EXPECT_FALSE(fs::exists(Map(u"C:\\SPOOL\\PCODE")));
}

}  // namespace
