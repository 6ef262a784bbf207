// The character-pattern responder of KTRIMMN2: answer blocks and their
// limits, the character-information library's answers, and a pattern drawn
// with the font against its golden bitmap.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "immprint/glyph.h"
#include "immprint/tests/fixture.h"
#include "outside/install.h"
#include "platform/base/byte_order.h"
#include "platform/base/root.h"
#include "platform/profile/profile.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace ktr::imm::testing {
namespace {

void PlaceCharInfoLibrary() {
  std::error_code ec;
  ASSERT_TRUE(outside::PlaceStandIn(ktr::testing::BinDir(), outside::StandInNamed("qd2mdsp.so"), {}, ec))
      << ec.message();
}

void SetCharInfo(const char* key, const char* value) {
  std::filesystem::create_directories(SystemRoot() / "outside");
  const std::string ini = (SystemRoot() / "outside" / "qd2mdsp.ini").string();
  WritePrivateProfileStringA("qd2mdsp", key, value, ini.c_str());
}

// A request item for the codes (each as its two bytes, in order).
Bytes RequestItem(const std::vector<std::uint16_t>& codes) {
  Bytes d(2);
  bytes::PutBe16(d.data(), static_cast<std::uint16_t>(codes.size()));
  for (std::size_t i = 0; i < codes.size(); ++i) {
    d.insert(d.end(), {0x11, 0, 0, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(codes[i] >> 8),
                       static_cast<std::uint8_t>(codes[i])});
  }
  return d;
}

std::string Art(const std::uint8_t* pattern) {
  std::string art;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) art += (pattern[y * 3 + x / 8] & (0x80 >> (x % 8))) ? '#' : '.';
    art += '\n';
  }
  return art;
}

TEST(ImmCharacterPatterns, BlocksOfTheAnswer) {
  PlaceCharInfoLibrary();
  auto s = MakeSession(1);
  // One character: one block of 2 + 6 + 72 bytes.
  ImmTakeCGRequest(*s, RequestItem({0x889F}));
  EXPECT_EQ(ImmBuildCGBlock(*s), 1);
  EXPECT_EQ(s->CG->BlockLength, 80u);
  EXPECT_EQ(bytes::GetBe16(s->CG->Block.data()), 1u);
  EXPECT_EQ(Bytes(s->CG->Block.begin() + 2, s->CG->Block.begin() + 8), (Bytes{0x91, 0, 0, 0, 0x88, 0x9F}));
  // Sixty characters after a pattern of 72 bytes: 52 entries (4,058 bytes), then 8 (624 bytes).
  std::vector<std::uint16_t> codes(60, 0x889F);
  ImmTakeCGRequest(*s, RequestItem(codes));
  s->CG->LastPatternLength = 72;
  EXPECT_EQ(ImmBuildCGBlock(*s), 2);
  EXPECT_EQ(s->CG->BlockLength, 4058u);
  EXPECT_EQ(s->CG->Answered, 52u);
  EXPECT_EQ(ImmBuildCGBlock(*s), 1);
  EXPECT_EQ(s->CG->BlockLength, 624u);
  // A count beyond the entries the item carries answers only those.
  Bytes item = RequestItem({0x889F, 0x889F});
  bytes::PutBe16(item.data(), 700);
  ImmTakeCGRequest(*s, item);
  EXPECT_EQ(s->CG->Count, 2u);
  // A character of no glyph font: its header and no pattern.
  SetCharInfo("Kind889F", "2");
  ImmTakeCGRequest(*s, RequestItem({0x889F}));
  EXPECT_EQ(ImmBuildCGBlock(*s), 1);
  EXPECT_EQ(s->CG->BlockLength, 8u);
  const std::string log = ktr::testing::ReadFile(SystemRoot() / "outside" / "qd2mdsp.log");
  EXPECT_NE(log.find("QNDspGetCharInfo\t889F\t1\t889F\t2\t0"), std::string::npos) << log;
}

TEST(ImmCharacterPatterns, WithoutTheLibraryEveryCharacterGetsABlankPattern) {
  auto s = MakeSession(1);
  ImmTakeCGRequest(*s, RequestItem({0x889F, 0x88A0}));
  EXPECT_EQ(ImmBuildCGBlock(*s), 1);
  ASSERT_EQ(s->CG->BlockLength, 2u + 2 * 78u);
  EXPECT_EQ(Bytes(s->CG->Block.begin() + 8, s->CG->Block.begin() + 80), Bytes(72, 0));
  EXPECT_EQ(Bytes(s->CG->Block.begin() + 86, s->CG->Block.begin() + 158), Bytes(72, 0));
}

TEST(ImmCharacterPatterns, ARenderedPatternMatchesItsGoldenBitmap) {
  PlaceCharInfoLibrary();
  auto s = MakeSession(1);
  ImmTakeCGRequest(*s, RequestItem({0x889F}));  // 亜 in Shift-JIS
  ASSERT_EQ(ImmBuildCGBlock(*s), 1);
  const std::string art = Art(s->CG->Block.data() + 8);
  const std::filesystem::path golden = std::filesystem::path(KTR_SOURCE_TREE) / "immprint/tests/golden/889F.txt";
  if (std::getenv("KTR_WRITE_GOLDEN") != nullptr) std::ofstream(golden) << art;
  EXPECT_EQ(art, ktr::testing::ReadFile(golden)) << art;
}

TEST(ImmCharacterPatterns, APrintersRequestIsAnsweredWithLoadBlocks) {
  PlaceCharInfoLibrary();
  auto sim = StartSimulator(sim::ParseScript("at WRT#1 patterns 0x889F 0x88A0\n"));
  auto s = MakeSession(sim->Port());
  ASSERT_TRUE(ImmStartConversation(*s));
  ImmResetScanner(*s);
  DWORD taken = 0;
  ASSERT_TRUE(ImmWriteData(*s, DataRecord(0x00, 1, 0x30, Filled(10)), &taken));
  const auto loads = sim->Loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].subCommand, "CGDT");
  EXPECT_EQ(loads[0].word1, 0xC0800000u);
  ASSERT_EQ(loads[0].data.size(), 2u + 2 * 78u);
  EXPECT_EQ(Bytes(loads[0].data.begin(), loads[0].data.begin() + 8), (Bytes{0, 2, 0x80, 0, 0, 1, 0x88, 0x9F}));
  EXPECT_NE(Bytes(loads[0].data.begin() + 8, loads[0].data.begin() + 80), Bytes(72, 0)) << "the character was drawn";
  EXPECT_EQ(Names(*sim).back(), "LOAD CGDT");
  // With "KTRimlib Use KTRreq" 1 the request counts as done without an answer.
  s->Config.UseKtrReq = 1;
  sim->SetScript(sim::ParseScript("at WRT#2 patterns 0x889F\n"));
  ASSERT_TRUE(ImmWriteData(*s, DataRecord(0x00, 1, 0x30, Filled(10)), &taken));
  EXPECT_EQ(sim->Loads().size(), 1u);
  ImmEndConversation(*s);
}

}  // namespace
}  // namespace ktr::imm::testing
