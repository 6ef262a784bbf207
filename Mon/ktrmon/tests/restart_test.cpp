// Restart-page skipping: the blocks of pages before the restart page are
// dropped or cut down to the control sequences they keep; the resend point.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/j_parse.h"
#include "tests/host_stream.h"

namespace ktr::j {
namespace {

using namespace ktr::j::test;

struct Parser {
  std::unique_ptr<JParseBuffers> buffers = std::make_unique<JParseBuffers>();
  JParseState s;
  explicit Parser(std::uint32_t restartPage = 0, std::uint32_t noResendCtrlData = 0, std::uint8_t resendMode = 0) {
    ResetParseState(s, *buffers);
    s.RestartPage = restartPage;
    s.NoResendCtrlData = noResendCtrlData;
    s.ResendMode = resendMode;
  }
};

Bytes Head(std::initializer_list<int> head, const Bytes& data) { return Cat({B(head), data}); }

// Three pages, one block each; page 2 carries `page2` behind a lead byte 0x01.
Bytes ThreePages(std::uint8_t leadType, const Bytes& page2) {
  return Stream()
      .Lead(leadType)
      .Code1(Text("page1 text"), kOnly, 0x02)
      .Code1(Cat({B({0x01}), page2, Text("text2")}), kOnly, 0x02)
      .Code1(Text("page3"), kOnly, 0x02)
      .End()
      .bytes();
}

struct KeepCase {
  const char* name;
  std::uint8_t leadType;       // 0x80: scan mode 1
  std::uint32_t noResendCtrl;  // the port's NoResendCtrlData
  Bytes page2;                 // behind the lead byte, before the text
  std::uint8_t send2;          // page 2's block goes out ...
  Bytes kept2;                 // ... as these bytes
  std::uint8_t trailer2;       // TrailerBits after page 2's block
};

TEST(RestartSkipping, SkippedPagesKeepTheirControlSequences) {
  const KeepCase cases[] = {
      {"mode 1 keeps 2B C2", 0x80, 0, B({0x2B, 0xC2, 0x05, 0x11, 0x22, 0x33, 0x44}), 1,
       Head({0xF1, 0x00, 0x01, 0x2B, 0xC2, 0x05}, B({0x11, 0x22, 0x33, 0x44})), 0},
      {"mode 1 keeps two sequences in order", 0x80, 0,
       B({0x2B, 0xC1, 0x03, 0x01, 0x41, 0x30, 0xFE, 0xAF, 0x01, 0x09}), 1,
       Head({0xF1, 0x00, 0x01, 0x2B, 0xC1, 0x03, 0x01, 0x41}, B({0x30, 0xFE, 0xAF, 0x01, 0x09})), 0},
      {"mode 3 keeps 0E and asks for the trailer", 0x00, 0, B({0x0E, 0x41, 0x42}), 1,
       Head({0xF1, 0x00, 0x01}, B({0x0E, 0x41, 0x42})), 0x02},
      {"mode 3 passes 2B C2 over", 0x00, 0, B({0x2B, 0xC2, 0x05, 0x11, 0x22, 0x33, 0x44}), 0, {}, 0},
      {"mode 3 keeps 2B C6", 0x00, 0, B({0x2B, 0xC6, 0x03, 0x07, 0x41}), 1,
       Head({0xF1, 0x00, 0x01}, B({0x2B, 0xC6, 0x03, 0x07, 0x41})), 0x04},
      {"NoResendCtrlData 1 keeps nothing", 0x80, 1, B({0x2B, 0xC2, 0x05, 0x11, 0x22, 0x33, 0x44}), 0, {}, 0},
  };
  for (const KeepCase& c : cases) {
    for (std::size_t slice : {1, 7, 4096}) {
      SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice));
      Parser p(3, c.noResendCtrl);
      std::vector<ParsedBlock> blocks;
      ASSERT_TRUE(ParseToBlocks(p.s, ThreePages(c.leadType, c.page2), slice, blocks));
      ASSERT_EQ(blocks.size(), 3u);
      EXPECT_EQ(blocks[0].SendFlag, 0);  // text only
      EXPECT_EQ(blocks[1].SendFlag, c.send2);
      if (c.send2) {
        EXPECT_EQ(blocks[1].Bytes, c.kept2);
        EXPECT_EQ(blocks[1].ChainPos, 4);
      }
      EXPECT_EQ(blocks[1].TrailerBits & 0x06, c.trailer2);
      EXPECT_EQ(blocks[2].SendFlag, 1);
      EXPECT_EQ(blocks[2].Bytes, Head({0xF1, 0x00}, Text("page3")));
      EXPECT_EQ(blocks[2].TrailerBits, 0);  // the restart page clears it
    }
  }
}

TEST(RestartSkipping, ABlockWithoutHeadGetsTheLastSavedHeadInFront) {
  // Page 1 opens a chain (F1 00 'X'); page 2 continues it without a head.
  Parser p(3);
  std::vector<ParsedBlock> blocks;
  ASSERT_TRUE(ParseToBlocks(p.s,
                            Stream().Lead().Code1(Text("Xpage1"), kFirst, 0x02)
                                .Code1(Cat({B({0x0E, 0x41, 0x42}), Text("text")}), kMiddle, 0x02)
                                .Code1(Text("page3"), kLast, 0x02).End().bytes(),
                            4096, blocks));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].SendFlag, 0);
  EXPECT_EQ(blocks[1].SendFlag, 1);
  EXPECT_EQ(blocks[1].Bytes, B({0xF1, 0x00, 'X', 0x0E, 0x41, 0x42}));
}

TEST(RestartSkipping, ControlClassOfBlocksAtOrAfterTheRestartPage) {
  struct Row {
    std::size_t before;  // data bytes before the 2B C6 sequence
    std::uint8_t cls;
  };
  for (const Row& r : {Row{5, 0x74}, Row{32, 0x74}, Row{33, 0x00}, Row{40, 0x00}}) {
    Parser p;
    std::vector<ParsedBlock> blocks;
    ASSERT_TRUE(ParseToBlocks(
        p.s, Stream().Lead().Code1(Cat({B({0x01}), Filler(r.before), B({0x2B, 0xC6, 0x03, 0x00}), Text("z")})).End().bytes(),
        4096, blocks));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].ControlClass, r.cls) << r.before;
  }
  // The fallback classes of 30 FE E6 and E7.
  Parser p;
  std::vector<ParsedBlock> blocks;
  ASSERT_TRUE(ParseToBlocks(
      p.s, Stream().Lead().Code1(Cat({B({0x01, 0x30, 0xFE, 0xE6, 0, 0, 0}), Text("zzzz")})).End().bytes(), 4096, blocks));
  EXPECT_EQ(blocks.at(0).ControlClass, 0x70);
}

TEST(RestartSkipping, TheResendPointIsTheFirstResendRecordUnlessALaterOneIsMarked) {
  // Lead record (4 bytes), then '1' records of 4 + 7 + 2 bytes each on page 1.
  struct Row {
    std::uint8_t secondC7;
    std::uint64_t offset;
  };
  for (const Row& r : {Row{0x31, 4}, Row{0x71, 17}}) {
    for (std::size_t slice : {1, 7, 4096}) {
      Parser p(3, 0, 1);
      std::vector<ParsedBlock> blocks;
      ASSERT_TRUE(ParseToBlocks(p.s,
                                Stream().Lead().Sub19(0x31, Text("12"), kOnly, 0x02).Sub19(0x31, B({r.secondC7, 0x32}))
                                    .Code1(Text("p2"), kOnly, 0x02).End().bytes(),
                                slice, blocks));
      EXPECT_EQ(p.s.Resend.Flags & 1, 1) << slice;
      EXPECT_EQ(p.s.Resend.Offset, r.offset) << slice;
      EXPECT_EQ(p.s.ResendMode, 1);  // the restart page (3) was not reached
    }
  }
  Parser p(2, 0, 1);
  std::vector<ParsedBlock> blocks;
  ASSERT_TRUE(ParseToBlocks(p.s, Stream().Lead().Code1(Text("p1"), kOnly, 0x02).Code1(Text("p2"), kOnly, 0x02).End().bytes(),
                            4096, blocks));
  EXPECT_EQ(p.s.ResendMode, 3);
}

}  // namespace
}  // namespace ktr::j
