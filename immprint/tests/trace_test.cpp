// The immediate print trace: line forms, dumps and the rotation rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "immprint/tests/fixture.h"
#include "platform/base/paths.h"
#include "platform/testing/helpers.h"

namespace ktr::imm::testing {
namespace {

const std::u16string kFile = u"C:\\TRC\\KTRTRCIM.LOG";

// Creates the folders above the mapped path as well, so that the first trace write of a test has
// somewhere to put its file.
std::filesystem::path Posix(std::u16string_view file) {
  std::filesystem::path p = MapWindowsPath(file);
  std::filesystem::create_directories(p.parent_path());
  return p;
}

TEST(ImmTrace, DumpLinesAndTheirAddressColumn) {
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  const std::string dump = DumpText(data);
  std::vector<std::string> lines;
  // Text is collected up to each line feed, so the final empty entry shows that the dump closes
  // with an empty line.
  for (std::size_t at = 0, nl; (nl = dump.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(dump.substr(at, nl - at));
  // 300 bytes make 18 full rows of 16 and one row of 12, hence 19.
  ASSERT_EQ(lines.size(), 1u + 19u + 1u) << "heading, 19 lines, the closing empty line";
  EXPECT_EQ(lines[0] + "\n", "ADDRESS. 0 . . . 4 . . . 8 . . . C . . .    ASCII...........\n");
  EXPECT_EQ(lines[0].size() + 1, 61u);
  EXPECT_EQ(lines[1], "00000000 000102030405060708090a0b0c0d0e0f  *................*");
  EXPECT_EQ(lines[3], "00000020 202122232425262728292a2b2c2d2e2f  *.!\"#$%&'()*+,-./*") << "a blank shows as '.'";
  EXPECT_EQ(lines[8].substr(9, 32), "707172737475767778797a7b7c7d7e7f");
  EXPECT_EQ(lines[8].substr(43, 18), "*pqrstuvwxyz{|}~.*") << "0x7F shows as '.'";
  // A row is 9 characters of offset, 32 of hex, 3 for two blanks and a star, 16 of text, a star
  // and the line feed: 62.
  for (std::size_t i = 1; i <= 19; ++i) EXPECT_EQ(lines[i].size() + 1, 62u) << i;
  // Row 17 starts at byte 256, but the address column keeps only bits 4 to 7 of the offset and so
  // starts again at zero.
  EXPECT_EQ(lines[17].substr(0, 8), "00000000");
  EXPECT_EQ(lines[18].substr(0, 8), "00000010");
  EXPECT_EQ(lines[19], "00000020 202122232425262728292a2b          *.!\"#$%&'()*+....*");
  EXPECT_EQ(lines[20], "");
}

TEST(ImmTrace, MessageLinesCarryTheirTimeStamp) {
  const std::filesystem::path file = Posix(kFile);
  const std::string text = Pad33("ImmOpenPort is called");
  ImmTraceWrite(0, kFile, text.data(), static_cast<DWORD>(text.size()), TraceMode::Text, 0);
  ImmTraceWrite(0, kFile, "send_Error    WSAGetLastError=%d  ", 0, TraceMode::Number, 10054);
  const std::string all = ktr::testing::ReadFile(file);
  const std::regex form(
      "ImmOpenPort is called            (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} \\d{4}\n"
      "send_Error    WSAGetLastError=10054  [A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} \\d{4}\n");
  EXPECT_TRUE(std::regex_match(all, form)) << all;
}

TEST(ImmTrace, RotationAtTheSizeLimitAndNoneAtLevelThree) {
  const std::filesystem::path file = Posix(kFile);
  const std::filesystem::path old = file.parent_path() / "KTRTRCIM.OLD";
  const std::string line(90, 'x');
  // TrcSize 1: the limit is 384 bytes.
  std::uintmax_t largest = 0;
  // A line is 90 characters, a stamp of 28 and a line feed, 119 bytes in all. Three lines make 357
  // bytes, below the limit; the fourth makes 476, which lies within the bounds checked on the old
  // file.
  for (int i = 0; i < 6; ++i) {
    ImmTraceWrite(1, kFile, line.data(), static_cast<DWORD>(line.size()), TraceMode::Text, 0);
    largest = std::max(largest, std::filesystem::file_size(file));
    if (std::filesystem::exists(old)) break;
  }
  ASSERT_TRUE(std::filesystem::exists(old));
  EXPECT_GE(std::filesystem::file_size(old), 384u);
  EXPECT_LT(std::filesystem::file_size(old), 384u + 121u);
  std::filesystem::remove(old);
  // Level 3 (rotation off) grows past the limit.
  for (int i = 0; i < 10; ++i)
    ImmTraceWrite(1, kFile, line.data(), static_cast<DWORD>(line.size()), TraceMode::Text | TraceMode::NoRotation, 0);
  EXPECT_FALSE(std::filesystem::exists(old));
  // Ten more lines of 119 bytes are 1190 by themselves.
  EXPECT_GT(std::filesystem::file_size(file), 1000u);
}

TEST(ImmTrace, TheLevelDecidesWhatIsWritten) {
  const std::filesystem::path file = Posix(kFile);
  ImmSession s;
  s.Config.TraceFile = kFile;
  // The silent levels come first, as the file would exist once level 1 had written to it.
  for (WORD level : {0, 2}) {
    s.Config.TraceLevel = level;
    TraceCall(s, "ImmLoadCG");
    EXPECT_FALSE(std::filesystem::exists(file)) << level;
  }
  s.Config.TraceLevel = 1;
  TraceCall(s, "ImmLoadCG");
  // The comparison stops at the 33 padded characters, because the stamp behind them changes with
  // the clock.
  EXPECT_EQ(ktr::testing::ReadFile(file).substr(0, 33), "ImmLoadCG is called              ");
}

}  // namespace
}  // namespace ktr::imm::testing
