#include "mon-lib/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mon-lib/tests/port_fixture.h"
#include "platform/base/paths.h"

namespace fs = std::filesystem;
using namespace ktr::mon;

namespace {

fs::path Map(std::u16string_view p) { return ktr::MapWindowsPath(p); }

TEST(WorkingFolders, NamesThatBecomeFileNamesAreChecked) {
  struct Case {
    std::u16string name;
    bool safe;
  };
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
    if (c.result) {
      EXPECT_EQ(std::u16string(root), c.root);
      EXPECT_EQ(flags, c.flags);
    }
  }
}

TEST(WorkingFolders, UsersAccessNeverWidensAFolderTheMonitorDidNotMake) {
  const fs::path foreign = Map(u"C:\\Foreign");
  fs::create_directories(foreign);
  fs::permissions(foreign, fs::perms::owner_all);
  EXPECT_EQ(SetUsersAccess(u"C:\\Foreign"), 0u);
  EXPECT_EQ(fs::status(foreign).permissions(), fs::perms::owner_all);

  ASSERT_TRUE(CreateFolder(u"C:\\Mine\\Logs"));
  const fs::path mine = Map(u"C:\\Mine\\Logs");
  fs::permissions(mine, fs::perms::owner_all | fs::perms::others_write);
  EXPECT_EQ(SetUsersAccess(u"C:\\Mine\\Logs"), 0u);
  auto perms = fs::status(mine).permissions();
  EXPECT_NE(perms & fs::perms::others_read, fs::perms::none);
  EXPECT_EQ(perms & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(SetUsersAccess(u"\\\\server"), kNoVolumeRoot);  // no volume root, the word -1
}

class PortFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyText(tp.cs.SpoolDir, 256, u"C:\\SPOOL");
    CopyText(tp.ps.IPAddress, 256, u"127.0.0.5");
    tp.SetMonitorId(u"11111111-2222-3333-4444-555555555555");
  }
  ktr::montest::TestPort tp;
};

TEST_F(PortFolders, ClusterSuffixOnlyForAClusteredSpoolerWithAName) {
  struct Case {
    BOOL local;
    std::u16string cluster, folder;
  };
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
  ASSERT_TRUE(RemovePortFolders(u"GR01", &status, &tp.port));
  EXPECT_FALSE(fs::exists(Map(u"C:\\SPOOL\\GR01")));
  EXPECT_FALSE(fs::exists(Map(u"C:\\SPOOL\\PCODE")));  // the last registration went with the port
}

TEST_F(PortFolders, AFolderThatStillHoldsOtherFilesStays) {
  DWORD status = 0;
  ASSERT_TRUE(CreatePortFolders(u"GR01", u"127.0.0.5", &tp.port));
  { std::ofstream(Map(u"C:\\SPOOL\\GR01\\KTRPACCT.LOG")) << "t"; }
  { std::ofstream(Map(u"C:\\SPOOL\\GR01\\user.dat")) << "t"; }
  EXPECT_FALSE(RemovePortFolders(u"GR01", &status, &tp.port));
  EXPECT_EQ(status, 8u);
  EXPECT_FALSE(fs::exists(Map(u"C:\\SPOOL\\GR01\\KTRPACCT.LOG")));
  EXPECT_TRUE(fs::exists(Map(u"C:\\SPOOL\\GR01\\user.dat")));
}

TEST_F(PortFolders, UnsafePortNamesGetNoFolder) {
  DWORD status = 0;
  EXPECT_FALSE(CreatePortFolders(u"..", u"127.0.0.5", &tp.port));
  EXPECT_FALSE(RemovePortFolders(u"..\\..", &status, &tp.port));
  EXPECT_FALSE(fs::exists(Map(u"C:\\SPOOL\\PCODE")));
}

}  // namespace
