// Page splitter: frames, page counts, output lengths, held text blocks and
// copied blocks, the same for every cut of the data into WritePort buffers.
#include <gtest/gtest.h>

#include <cstdio>

#include "feed_harness.h"
#include "ktrgrcat/splitter.h"

namespace ktr::grcat {
namespace {

using namespace std::string_view_literals;
using testing::AllSplits;
using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::FeedPieces;
using testing::Repeat;

// A block: ESC Q kind ; 8 digits /a and its data.
Bytes Block(char kind, const Bytes& data) {
  // The number written is the data size plus 10, because it also counts the eight digits and "/a".
  // With the four bytes before the digits, the whole block is number + 4 bytes: "page one" gives
  // 00000018 and a block of 22 bytes.
  char head[32];
  std::snprintf(head, sizeof head, "\x1BQ%c;%08zu/a", kind, data.size() + 10);
  return Cat({B(head), data});
}

// A text block: ESC Q kind ; digits /` and its data.
Bytes TextBlock(char kind, const Bytes& data) {
  // Here the number counts the data alone and has no leading zeros, so the header length varies
  // with it: "abc" gives a 7-byte header and a block of 10 bytes.
  char head[32];
  std::snprintf(head, sizeof head, "\x1BQ%c;%zu/`", kind, data.size());
  return Cat({B(head), data});
}

// Holds what must come out equal for every split of the same data. Offsets are absolute and held
// blocks are copied, so nothing in it depends on where a buffer began.
struct FeedResult {
  std::int32_t Pages = 0;
  std::vector<std::uint64_t> PageStarts;  // absolute offset of each page block's ESC
  std::vector<Bytes> Holds;
  bool operator==(const FeedResult&) const = default;
};

// Hands each piece to SplitFeed with the same pointer and length until SplitGetConsumed reaches
// the end of the piece. The state keeps its own position, so the loop never advances the pointer
// itself.
FeedResult FeedAll(const Bytes& data, const testing::Split& split) {
  std::unique_ptr<SplitState> s;
  EXPECT_EQ(SplitCreate(false, s), 1);
  FeedResult r;
  FeedPieces(data, split, [&](std::span<std::uint8_t> buf, std::uint64_t base) {
    const auto len = static_cast<std::int32_t>(buf.size());
    do {
      const std::int32_t pagesBefore = s->PageCount;
      // A return of 1 means a text block is complete in the hold. It is copied out before the next
      // call, so later feeding can't change the recorded bytes.
      if (SplitFeed(*s, buf.data(), len) == 1) {
        const std::uint8_t* h = nullptr;
        std::int32_t n = 0;
        SplitGetHold(*s, h, n);
        r.Holds.emplace_back(h, h + n);
      }
      // A page is counted once its header is complete, so going back HeadCount bytes from the
      // consumed position gives the ESC. This also works when the header began in an earlier
      // buffer: with base 14, 20 bytes consumed and a 14-byte header, the start is 20.
      if (s->PageCount != pagesBefore)
        r.PageStarts.push_back(base + static_cast<std::uint64_t>(SplitGetConsumed(*s)) -
                               static_cast<std::uint64_t>(s->HeadCount) + 0);
    } while (SplitGetConsumed(*s) < len);
    // Every byte of the buffer is reported as output except the header bytes
    // that wait for the rest of their frame.
    const std::int32_t pending = (s->Flags & split::InFrame) ? 0 : s->HeadInBuffer;
    // The output length runs over all calls for one buffer, so it is compared only after the loop.
    // A buffer holding just the first five bytes of a header reports 0 as output and 5 as pending.
    EXPECT_EQ(SplitGetOutLength(*s) + pending, len);
  });
  r.Pages = SplitGetPage(*s);
  SplitDestroy(false, s);
  return r;
}

// Uses the first split as the reference and compares every split with it. Callers then check
// absolute values once, on the returned result.
FeedResult FeedAllSplits(const Bytes& data) {
  const auto splits = AllSplits(data.size());
  const FeedResult whole = FeedAll(data, splits[0]);
  for (const auto& split : splits) {
    SCOPED_TRACE(split.Name);
    EXPECT_EQ(FeedAll(data, split), whole);
  }
  return whole;
}

TEST(GrSplitter, FramesPagesAndHoldsForEverySplit) {
  struct Case {
    const char* Name;
    Bytes Data;
    std::int32_t Pages;
    std::vector<std::uint64_t> Starts;
    std::size_t Holds;
  };
  const Bytes p1 = Block('2', B("page one"));
  const Bytes p2 = Block('2', B("page two"));
  // A complete page header placed inside another block's data. It must not add a page, since the
  // outer length covers it.
  const Bytes fake = Block('2', B("x"));
  // Starts are sums of block sizes. "setup" and "other" each make 14 + 5 = 19 bytes, so the page
  // begins at 38. The seven-digit look-alike is 13 + 6 = 19 bytes of plain data, and the 12-byte
  // text has an 8-byte header, which puts the page at 20.
  const Case cases[] = {
      {"two page blocks", Cat({p1, p2}), 2, {0, p1.size()}, 0},
      {"setup then page", Cat({Block('9', B("setup")), Block('0', B("other")), p1}), 1, {19 + 19}, 0},
      {"header look-alike inside data", Cat({Block('0', fake), p1}), 1, {10 + fake.size() + 4}, 0},
      {"seven digits is data", Cat({B("\x1BQ2;0000016/a"sv), B("abcdef"), p1}), 1, {19}, 0},
      {"ten digits is data", Cat({B("\x1BQ9;9999999999/a"sv), p1}), 1, {16}, 0},
      {"data between frames", Cat({B("junk before"), p1, B("junk"), p2}), 2, {11, 11 + p1.size() + 4}, 0},
      {"text block held", Cat({TextBlock('0', B("CPY=3\nNUP=2\n")), p1}), 1, {20}, 1},
      {"text page block", Cat({TextBlock('2', B("abc")), TextBlock('2', B("def"))}), 2, {0, 10}, 2},
      {"empty data", {}, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const FeedResult r = FeedAllSplits(c.Data);
    EXPECT_EQ(r.Pages, c.Pages);
    EXPECT_EQ(r.PageStarts, c.Starts);
    EXPECT_EQ(r.Holds.size(), c.Holds);
  }
}

// Steps through one buffer call by call: plain bytes, first page header, first page data, second
// page header. A caller can therefore act on a new page while the output length still ends just
// before it.
TEST(GrSplitter, PageBoundaryComesBeforeThePageData) {
  const Bytes data = Cat({B("lead"), Block('2', B("1111")), Block('2', B("2222"))});
  std::unique_ptr<SplitState> s;
  ASSERT_EQ(SplitCreate(false, s), 1);
  const auto len = static_cast<std::int32_t>(data.size());
  SplitFeed(*s, data.data(), len);  // ordinary bytes before the first frame
  EXPECT_EQ(SplitGetOutLength(*s), 4);
  EXPECT_EQ(SplitGetPhase(*s), 0);
  SplitFeed(*s, data.data(), len);
  EXPECT_EQ(SplitGetPhase(*s), 1);
  EXPECT_EQ(SplitGetMarker(*s), 2);
  EXPECT_EQ(SplitGetPage(*s), 1);
  EXPECT_EQ(SplitGetOutLength(*s), 4);  // nothing of the page reported yet
  SplitFeed(*s, data.data(), len);
  EXPECT_EQ(SplitGetMarker(*s), 0);
  // The 14 header bytes are reported together with the 4 data bytes, not at the call that
  // recognised the header.
  EXPECT_EQ(SplitGetOutLength(*s), 4 + 18);
  SplitFeed(*s, data.data(), len);
  EXPECT_EQ(SplitGetPhase(*s), 1);
  EXPECT_EQ(SplitGetPage(*s), 2);
}

// The first cut falls after the first digit and the second exactly at the end of the header, so
// the data starts in a fresh buffer. The first block is 14 + 6 = 20 bytes, which is where the page
// must start.
TEST(GrSplitter, HeaderCutFivePlusNine) {
  const Bytes data = Cat({B("\x1BQ0;00000016/a"sv), B("123456"), Block('2', B("p"))});
  const testing::Split split{"5+9+rest", {5, 9, data.size() - 14}};
  const FeedResult r = FeedAll(data, split);
  EXPECT_EQ(r.Pages, 1);
  EXPECT_EQ(r.PageStarts, std::vector<std::uint64_t>{20});
}

// The hold contains the header as well as the data, and none of the bytes that follow the block.
TEST(GrSplitter, TextBlockIsHeldWhole) {
  const Bytes block = TextBlock('0', B("%%%=PjI,,X\n"));
  ASSERT_EQ(block.size(), 8u + 11u);
  const FeedResult r = FeedAllSplits(Cat({block, B("after")}));
  ASSERT_EQ(r.Holds.size(), 1u);
  EXPECT_EQ(r.Holds[0], block);
}

// Four digits make a 10-byte header, so 9999 data bytes fill the hold exactly at 10009 bytes. The
// size assertion ties this case to kSplitHoldBytes.
TEST(GrSplitter, LongestTextBlockFitsTheHold) {
  const Bytes block = TextBlock('0', Repeat('t', 9999));
  ASSERT_EQ(block.size(), static_cast<std::size_t>(kSplitHoldBytes));
  const FeedResult r = FeedAll(block, AllSplits(block.size())[0]);
  ASSERT_EQ(r.Holds.size(), 1u);
  EXPECT_EQ(r.Holds[0], block);
}

struct ToPageResult {
  bool Reached = false;
  std::int32_t Pages = 0;
  Bytes Copied;
  bool operator==(const ToPageResult&) const = default;
};

// Feeds until SplitFeedToPage returns 1 for the wanted page, collecting the copied bytes on the
// way. Pieces that arrive after that are ignored.
ToPageResult FeedToPage(const Bytes& data, const testing::Split& split, std::int32_t page) {
  std::unique_ptr<SplitState> s;
  EXPECT_EQ(SplitCreate(false, s), 1);
  ToPageResult r;
  // Appends what the state has copied so far. Blocks longer than the copy buffer are put together
  // from several such rounds.
  auto drain = [&] {
    Bytes out(kSplitOutBytes);
    std::int32_t n = 0;
    SplitCopyOut(*s, out.data(), n);
    r.Copied.insert(r.Copied.end(), out.begin(), out.begin() + n);
  };
  FeedPieces(data, split, [&](std::span<std::uint8_t> buf, std::uint64_t) {
    if (r.Reached) return;
    const auto len = static_cast<std::int32_t>(buf.size());
    do {
      if (SplitFeedToPage(*s, buf.data(), len, page) == 1) {
        r.Reached = true;
        drain();
        return;
      }
      if (SplitGetPhase(*s) == 0) drain();  // the next call starts a new part
    } while (SplitGetConsumed(*s) < len);
  });
  // The data ended before the page was reached, so whatever is still in the copy buffer is
  // collected here. When the page was reached, this was done already.
  if (!r.Reached) drain();
  r.Pages = SplitGetPage(*s);
  return r;
}

TEST(GrSplitter, CopiesSetupBlocksBeforeThePage) {
  const Bytes setup1 = Block('9', B("\x1BQ0;0;1/|"sv));
  const Bytes text = TextBlock('0', B("HDR"));
  const Bytes other = Block('0', B("not copied"));
  const Bytes setup2 = Block('9', B("second"));
  const Bytes big = Block('9', Repeat('b', 40000));  // longer than the copy buffer
  struct Case {
    const char* Name;
    Bytes Data;
    std::int32_t Page;
    bool Reached;
    Bytes Copied;
  };
  // Kind 9 blocks and the text block are copied; page blocks and the other kind 0 block are not.
  // The setup block after page 2 stays out because feeding has stopped. Page 0 is reached with no
  // page counted, so even the setup block ahead of the first page is not copied.
  const Case cases[] = {
      {"page 2", Cat({setup1, Block('2', B("p1")), text, other, setup2, Block('2', B("p2")), setup1}), 2, true,
       Cat({setup1, text, setup2})},
      {"page beyond the data", Cat({setup1, Block('2', B("p1")), setup2}), 5, false, Cat({setup1, setup2})},
      {"long setup block streams through", Cat({big, Block('2', B("p1"))}), 1, true, big},
      {"a page reached already copies nothing", Cat({B("lead bytes"), setup1, Block('2', B("p1"))}), 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto splits = AllSplits(c.Data.size());
    const ToPageResult whole = FeedToPage(c.Data, splits[0], c.Page);
    EXPECT_EQ(whole.Reached, c.Reached);
    EXPECT_EQ(whole.Copied, c.Copied);
    for (const auto& split : splits) {
      SCOPED_TRACE(split.Name);
      EXPECT_EQ(FeedToPage(c.Data, split, c.Page), whole);
    }
  }
}

// Each call gives the pages of its own buffer, so the counts are added up. The three pages are the
// blocks "a" and "b" and the text block; the seven-digit header is not one.
TEST(GrSplitter, CountPages) {
  const Bytes data = Cat({Block('2', B("a")), Block('9', B("s")), Block('2', B("b")), B("\x1BQ2;0000012/a"sv),
                          TextBlock('2', B("c"))});
  for (const auto& split : AllSplits(data.size())) {
    SCOPED_TRACE(split.Name);
    std::unique_ptr<SplitState> s;
    ASSERT_EQ(SplitCreate(true, s), 1);
    std::int32_t total = 0;
    FeedPieces(data, split, [&](std::span<std::uint8_t> buf, std::uint64_t) {
      // Starts at -1 so that a call that leaves the count unset spoils the total.
      std::int32_t pages = -1;
      SplitCountPages(*s, buf.data(), static_cast<std::int32_t>(buf.size()), pages);
      total += pages;
    });
    EXPECT_EQ(total, 3);
  }
}

TEST(GrSplitter, FindLastFrame) {
  const Bytes a = Block('9', B("first"));
  const Bytes t = TextBlock('9', B("text"));
  const Bytes b = Block('9', B("last one"));
  struct Case {
    const char* Name;
    Bytes Copied;
    bool Found;
    std::size_t Start;
    std::size_t Size;
  };
  // A frame is found only if it ends exactly where the copied bytes end. In the first case it
  // starts at 19 + 11 = 30 and is 22 bytes long. In the case without a slash the length 00000014
  // does fit the 18 bytes, so only the missing "/" rules it out.
  const Case cases[] = {
      {"last of three", Cat({a, t, b}), true, a.size() + t.size(), b.size()},
      {"only one", a, true, 0, a.size()},
      {"ends with a text block", Cat({a, t}), false, 0, 0},
      {"cut last frame", Cat({a, Bytes(b.begin(), b.end() - 2)}), false, 0, 0},
      {"header without slash", Cat({B("\x1BQ9;000000140a"sv), B("1234")}), false, 0, 0},
      {"not a frame", B("plain bytes"), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<SplitState> s;
    ASSERT_EQ(SplitCreate(false, s), 1);
    // Fills the copy buffer directly instead of feeding, so the search is tested on exact
    // contents.
    std::copy(c.Copied.begin(), c.Copied.end(), s->OutBuffer.get());
    s->OutLength = static_cast<std::int32_t>(c.Copied.size());
    const std::uint8_t* frame = nullptr;
    const auto found = FindLastFrame(*s, frame);
    ASSERT_EQ(found.has_value(), c.Found);
    if (found) {
      EXPECT_EQ(found->Start, c.Start);
      EXPECT_EQ(found->Size, c.Size);
      EXPECT_EQ(frame, s->OutBuffer.get() + c.Start);
    }
  }
}

TEST(GrSplitter, FindFinalFrameChecksARealFrame) {
  // The literal is split before "c" because "c" would otherwise be read as another hex digit of
  // the escape. The second part needs the sv suffix to keep its zero bytes.
  const Bytes tail = Cat({B("\x1B" "c"), B("\x1B\x7F\x00\x00\x01\x00"sv)});
  // The data carries "/a" and even eight digits with "/a", so a search from the end meets false
  // matches before the real header.
  const Bytes last = Block('0', Cat({B("data with /a and 00000099/a"), tail}));
  struct Case {
    const char* Name;
    Bytes Buffer;
    std::size_t DataOffset;
    bool Found;
    std::size_t Start;
  };
  // The fake header claims 99 + 4 = 103 bytes in a buffer of 22. An offset of 1 puts the ESC of
  // the frame outside the searched part, so nothing is found.
  const Case cases[] = {
      {"last frame after others", Cat({Block('2', B("p1")), last}), 0, true, 16},
      {"slash a in data only", Cat({B("xx 12345678/a"), tail}), 0, false, 0},
      {"fake header whose length does not fit", Cat({B("\x1BQ0;00000099/a"), tail}), 0, false, 0},
      {"frame before the data offset", last, 1, false, 0},
      {"frame cut short", Bytes(last.begin(), last.end() - 1), 0, false, 0},
      {"starts mid-frame", Cat({B("rest of an earlier frame"), last}), 0, true, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto found = FindFinalFrame(c.Buffer, c.DataOffset);
    ASSERT_EQ(found.has_value(), c.Found);
    if (found) {
      EXPECT_EQ(found->Start, c.Start);
      EXPECT_EQ(found->Start + found->Size, c.Buffer.size());
    }
  }
}

}  // namespace
}  // namespace ktr::grcat
