/*
 * Checks file mappings under their Windows-style names, partly inside this process and partly
 * through ktr_ipc_child, whose exit code brings back the error or outcome. A name lives as long as
 * its creator: closing the creator or killing its process frees the name, while views already
 * mapped stay usable. The tests follow that rule from create and open through mapping to the
 * clean-up of what dead creators left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/ipc/file_mapping.h"
#include "platform/ipc/tests/child.h"

using ktr::FileMapping;
using ktr::MapAccess;
using namespace ktr::testing;

namespace {

// Runs the same life cycle for plain, "Global\" and "Local\" names and for one with backslashes
// and a space inside, which a file name could not hold as it stands.
class MappingNames : public ::testing::TestWithParam<const char*> {};

TEST_P(MappingNames, ASecondCreateGivesAlreadyExistsInThisAndAnotherProcess) {
  const std::string name = GetParam();
  FileMapping first = FileMapping::Create(name, 12672);
  ASSERT_TRUE(first.Valid()) << GetLastError();
  EXPECT_TRUE(first.IsCreator());

  // Cleared first, so that the code read below comes from this create and not from an earlier
  // call.
  SetLastError(0);
  FileMapping second = FileMapping::Create(name, 12672);
  EXPECT_FALSE(second.Valid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RunChild({"map-create", name, "12672"}), ERROR_ALREADY_EXISTS);

  // The creator's close removes the name: it can be made again.
  first.Close();
  SetLastError(0);
  FileMapping opened = FileMapping::Open(name, MapAccess::Read);
  EXPECT_FALSE(opened.Valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The child's mapping closes as it exits, so the name is free once more for the create on the
  // next line.
  EXPECT_EQ(RunChild({"map-create", name, "4096"}), 0u);
  EXPECT_TRUE(FileMapping::Create(name, 4096).Valid());
}

INSTANTIATE_TEST_SUITE_P(Names, MappingNames,
                         ::testing::Values("KTRMAPFILE.1234", "Global\\Foo", "Local\\Foo", "MULTIPLE-EXECUTE",
                                           "IMMEDIATE_KTR_\\\\srv\\port 1"));

TEST(FileMapping, GlobalAndLocalNamesAreDifferentObjects) {
  FileMapping global = FileMapping::Create("Global\\Foo", 4096);
  FileMapping local = FileMapping::Create("Local\\Foo", 4096);
  ASSERT_TRUE(global.Valid());
  ASSERT_TRUE(local.Valid());
  // A bare name is the session's own, as "Local\" is.
  SetLastError(0);
  // "Local\Foo" already holds this object, so the bare name collides with it.
  EXPECT_FALSE(FileMapping::Create("Foo", 4096).Valid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The prefixes are not case-sensitive.
  EXPECT_FALSE(FileMapping::Create("GLOBAL\\Foo", 4096).Valid());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST(FileMapping, WrittenByOneProcessIsReadByAnother) {
  const std::string name = "KTRMAPFILE." + std::to_string(GetCurrentThreadId());
  FileMapping m = FileMapping::Create(name, 12672);
  ASSERT_TRUE(m.Valid());
  ASSERT_EQ(m.Size(), 12672u);
  ktr::MappedView v = m.Map(MapAccess::Write);
  ASSERT_TRUE(v.Valid());
  ASSERT_EQ(v.Data().size(), 12672u);
  EXPECT_EQ(v.Data()[12671], std::byte{0}) << "a new mapping is zero-filled";
  // 17 bytes are the 16 characters and the ending NUL; the child compares that NUL too, so a
  // longer text with the same start would not match.
  std::memcpy(v.Data().data(), "from the monitor", 17);
  ASSERT_TRUE(v.Flush());

  // The child writes its reply at offset 512, clear of the text at 0. This view, mapped before the
  // child ran, must show it without being mapped again.
  EXPECT_EQ(RunChild({"map-rw", name, "from the monitor", "from the sender"}), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(v.Data().data() + 512), "from the sender");

  // The child compares what it finds: a different text is told apart.
  EXPECT_EQ(RunChild({"map-rw", name, "something else", "x"}), 3u);
  EXPECT_EQ(RunChild({"map-rw", name + "9", "from the monitor", "x"}), 36u) << "missing mapping";
}

TEST(FileMapping, OpenAndMapFailuresGiveWindowsErrors) {
  SetLastError(0);
  EXPECT_FALSE(FileMapping::Open("Global\\VC8SSTMMF", MapAccess::Read).Valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  FileMapping m = FileMapping::Create("Global\\VC8SSTMMF", 8192);
  ASSERT_TRUE(m.Valid());
  FileMapping reader = FileMapping::Open("Global\\VC8SSTMMF", MapAccess::Read);
  ASSERT_TRUE(reader.Valid());
  EXPECT_EQ(reader.Size(), 8192u);
  EXPECT_FALSE(reader.IsCreator());

  // The mapping has 8192 bytes. Offset 100 is not a boundary a view can start at, length 8193 is
  // one byte too long, and offset 8192 leaves nothing to map.
  struct Case {
    MapAccess access;
    size_t offset, length;
    DWORD error;
  } cases[] = {
      {MapAccess::Write, 0, 0, ERROR_ACCESS_DENIED},  // opened for reading only
      {MapAccess::Read, 100, 0, ERROR_INVALID_PARAMETER},
      {MapAccess::Read, 0, 8193, ERROR_INVALID_PARAMETER},
      {MapAccess::Read, 8192, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(reader.Map(c.access, c.offset, c.length).Valid()) << c.offset << " " << c.length;
    EXPECT_EQ(GetLastError(), c.error) << c.offset << " " << c.length;
  }
  // Length is left out, so the view runs to the end: 8192 - 4096 = 4096 bytes.
  ktr::MappedView tail = reader.Map(MapAccess::Read, 4096);
  ASSERT_TRUE(tail.Valid());
  EXPECT_EQ(tail.Data().size(), 4096u);

  // A view outlives the handles.
  ktr::MappedView w = m.Map(MapAccess::Write);
  m.Close();
  reader.Close();
  // Offset 4096 in the whole view is byte 0 of `tail`, so the text written through one view is
  // read at the start of the other, with both handles closed.
  std::memcpy(w.Data().data() + 4096, "still", 6);
  EXPECT_STREQ(reinterpret_cast<const char*>(tail.Data().data()), "still");

  SetLastError(0);
  EXPECT_FALSE(FileMapping::Create("", 10).Valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(FileMapping::Create("x", 0).Valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FileMapping, NameLeftByAKilledCreatorIsClearedByTheNextCreator) {
  const std::string name = "KTRMAPFILE.777";
  const std::string ready = ReadyFile();
  ktr::Process child = StartChild({"map-hold", name, "12672", ready});
  // The child makes its ready file after writing its text, so from here on both the mapping and
  // "left behind" are there to be read.
  ASSERT_TRUE(AwaitReady(child, ready));
  {
    // The inner block closes this handle and view before the kill, so nothing in this process
    // still holds the mapping when its creator dies.
    FileMapping live = FileMapping::Open(name, MapAccess::Read);
    ASSERT_TRUE(live.Valid());
    ktr::MappedView v = live.Map(MapAccess::Read);
    EXPECT_STREQ(reinterpret_cast<const char*>(v.Data().data()), "left behind");
    SetLastError(0);
    EXPECT_FALSE(FileMapping::Create(name, 12672).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  }
  Kill(child);

  // Its creator is gone, so the name is gone, though the memory was left.
  SetLastError(0);
  EXPECT_FALSE(FileMapping::Open(name, MapAccess::Read).Valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Asking for 4096 where the dead creator had 12672 shows in Size() that the old memory was not
  // taken over.
  FileMapping next = FileMapping::Create(name, 4096);
  ASSERT_TRUE(next.Valid()) << GetLastError();
  EXPECT_EQ(next.Size(), 4096u);
  ktr::MappedView v = next.Map(MapAccess::Read);
  EXPECT_EQ(v.Data()[0], std::byte{0}) << "a fresh mapping, not the one left behind";
}

TEST(FileMapping, StaleMappingsOfDeadCreatorsAreRemovedAndLiveOnesKept) {
  FileMapping live = FileMapping::Create("KTRMAPFILE.1", 4096);
  ASSERT_TRUE(live.Valid());
  std::vector<ktr::Process> children;
  // One session name and one global name, so the clean-up has to find both kinds.
  for (const char* name : {"KTRMAPFILE.2", "Global\\KTRMAPFILE.3"}) {
    const std::string ready = ReadyFile();
    children.push_back(StartChild({"map-hold", name, "4096", ready}));
    ASSERT_TRUE(AwaitReady(children.back(), ready));
  }
  EXPECT_EQ(ktr::RemoveStaleFileMappings(), 0u) << "their creators live";
  for (auto& c : children) Kill(c);

  // Both killed creators' mappings go in one call, and the second call finds nothing more. The
  // live mapping is not counted in either.
  EXPECT_EQ(ktr::RemoveStaleFileMappings(), 2u);
  EXPECT_EQ(ktr::RemoveStaleFileMappings(), 0u);
  EXPECT_TRUE(FileMapping::Open("KTRMAPFILE.1", MapAccess::Read).Valid());
  // Only the live creator's lock file is left.
  size_t lockFiles = 0;
  for (const auto& e : std::filesystem::directory_iterator(ktr::RuntimeDir() / "mapping")) {
    (void)e;
    ++lockFiles;
  }
  EXPECT_EQ(lockFiles, 1u);
}

}  // namespace
