// The shared log writer with several writers: records follow one another,
// a rotation moves the file aside once however many writers found it full,
// and a writer that kept the file open writes to the file the path names.
#include "platform/base/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using namespace ktr::logfile;
using ktr::SharedFile;

namespace {

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class SharedLog : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ktr::MapWindowsPath(std::u16string_view(u"C:\\LOGS"))); }
  fs::path File(std::u16string_view name) { return ktr::MapWindowsPath(std::u16string(u"C:\\LOGS\\") + std::u16string(name)); }
};

TEST_F(SharedLog, TwoOpenWritersNeverOverwriteEachOthersRecords) {
  Rules rules;
  SharedFile a, b;
  ASSERT_TRUE(OpenForAppend(a, u"C:\\LOGS\\T.LOG", rules));
  ASSERT_TRUE(OpenForAppend(b, u"C:\\LOGS\\T.LOG", rules));  // both at the same end
  ASSERT_TRUE(Write(a, "first\r\n"));
  ASSERT_TRUE(Write(b, "second\r\n"));
  ASSERT_TRUE(Write(a, "third\r\n"));
  EXPECT_EQ(ktr::testing::ReadFile(File(u"T.LOG")), "first\r\nsecond\r\nthird\r\n");
}

TEST_F(SharedLog, AWriterThatKeptTheFileOpenWritesToTheFileMovedInItsPlace) {
  Rules rules;
  rules.limit = 20;
  SharedFile kept;
  ASSERT_TRUE(OpenForAppend(kept, u"C:\\LOGS\\K.LOG", rules));
  ASSERT_TRUE(Write(kept, "kept one\r\n"));
  // Another writer fills the file and moves it aside.
  ASSERT_TRUE(AppendRecord(u"C:\\LOGS\\K.LOG", rules, "other one.....\r\n"));
  ASSERT_TRUE(AppendRecord(u"C:\\LOGS\\K.LOG", rules, "other two\r\n"));
  ASSERT_TRUE(fs::exists(File(u"K.OLD")));
  ASSERT_TRUE(OpenForAppend(kept, u"C:\\LOGS\\K.LOG", rules));
  ASSERT_TRUE(Write(kept, "kept two\r\n"));
  EXPECT_EQ(Lines(File(u"K.OLD")), (std::vector<std::string>{"kept one", "other one....."}));
  EXPECT_EQ(Lines(File(u"K.LOG")), (std::vector<std::string>{"other two", "kept two"}));
}

// A file kept open goes on only while its path still leads to it: a record
// for another path, or for the same path in another system root, goes there.
TEST_F(SharedLog, AKeptFileServesOnlyTheSamePathInTheSameRoot) {
  Rules rules;
  SharedFile kept;
  ASSERT_TRUE(OpenForAppend(kept, u"C:\\LOGS\\A.LOG", rules));
  ASSERT_TRUE(Write(kept, "a one\r\n"));
  ASSERT_TRUE(OpenForAppend(kept, u"C:\\LOGS\\A.LOG", rules));
  ASSERT_TRUE(Write(kept, "a two\r\n"));
  ASSERT_TRUE(OpenForAppend(kept, u"C:\\LOGS\\B.LOG", rules));
  ASSERT_TRUE(Write(kept, "b one\r\n"));
  EXPECT_EQ(Lines(File(u"A.LOG")), (std::vector<std::string>{"a one", "a two"}));
  EXPECT_EQ(Lines(File(u"B.LOG")), (std::vector<std::string>{"b one"}));

  const fs::path firstA = File(u"A.LOG");
  ASSERT_TRUE(OpenForAppend(kept, u"C:\\LOGS\\A.LOG", rules));
  {
    ktr::testing::DeepRoot other(0);
    fs::create_directories(ktr::MapWindowsPath(std::u16string_view(u"C:\\LOGS")));
    ASSERT_TRUE(OpenForAppend(kept, u"C:\\LOGS\\A.LOG", rules));
    ASSERT_TRUE(Write(kept, "other root\r\n"));
    EXPECT_EQ(Lines(File(u"A.LOG")), (std::vector<std::string>{"other root"}));
    kept.Close();
  }
  EXPECT_EQ(Lines(firstA), (std::vector<std::string>{"a one", "a two"}));
}

TEST_F(SharedLog, ANewFilesFirstLineIsWrittenOnce) {
  Rules rules;
  rules.firstLine = [] { return std::string("FIRST"); };
  SharedFile a, b;
  ASSERT_TRUE(OpenForAppend(a, u"C:\\LOGS\\F.LOG", rules));
  ASSERT_TRUE(OpenForAppend(b, u"C:\\LOGS\\F.LOG", rules));
  ASSERT_TRUE(Write(a, "a\r\n"));
  ASSERT_TRUE(Write(b, "b\r\n"));
  EXPECT_EQ(Lines(File(u"F.LOG")), (std::vector<std::string>{"FIRST", "a", "b"}));
}

// Two processes append to one log whose limit is passed once: every record
// of both is in the log or its old copy, whole and once, and each file has
// its one first line. A record is lost only when a writer comes in at the
// moment of the rotation, so the run is repeated.
TEST_F(SharedLog, RotationWithTwoWritingProcessesLosesNoRecord) {
  constexpr int kEach = 150;
  constexpr int kRounds = 12;
  constexpr int kRecord = 40;
  const std::string limit = std::to_string(2 * kEach * kRecord * 6 / 10);
  const fs::path peer = ktr::testing::TestProgramDir() / "ktrbase_log_peer";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "R" + std::to_string(round);
    const std::u16string path = u"C:\\LOGS\\" + ktr::Utf8ToWide(name) + u".LOG";
    const fs::path go = File(ktr::Utf8ToWide(name) + u".go");
    std::vector<std::unique_ptr<ktr::testing::Child>> writers;
    for (const char* id : {"1", "2"})
      writers.push_back(std::make_unique<ktr::testing::Child>(
          peer, std::vector<std::string>{ktr::WideToUtf8(path), id, std::to_string(kEach), limit, go.string()}));
    std::ofstream(go) << "go";
    for (auto& w : writers) {
      const ktr::testing::ProgramResult r = w->Wait();
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::multiset<std::string> records;
    for (const fs::path& file : {File(ktr::Utf8ToWide(name) + u".OLD"), File(ktr::Utf8ToWide(name) + u".LOG")}) {
      const std::vector<std::string> lines = Lines(file);
      ASSERT_FALSE(lines.empty()) << file;
      EXPECT_EQ(lines[0], "FIRST");
      for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), 38u) << lines[i];
        records.insert(lines[i].substr(0, lines[i].find('.')));
      }
    }
    EXPECT_EQ(records.size(), 2u * kEach);
    for (int w = 1; w <= 2; ++w)
      for (int i = 0; i < kEach; ++i)
        ASSERT_EQ(records.count("w" + std::to_string(w) + "-" + std::to_string(i)), 1u) << w << " " << i;
  }
}

}  // namespace
