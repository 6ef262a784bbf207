// The host print data stream parser: streams to blocks, fed in slices of 1,
// 7 and 4096 bytes; its error points; the form record items and paper
// names; the EBCDIC tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/j_parse.h"
#include "tests/host_stream.h"

namespace ktr::j {
namespace {

using namespace ktr::j::test;

// One byte per call cuts every multi-byte field, 7 cuts at shifting odd places, and 4096 holds
// most golden streams whole. No slice may exceed kSliceSize, the size of the buffer that
// NothingOfASliceIsReadAfterItsCall copies each one into.
constexpr std::size_t kSlices[] = {1, 7, 4096};

// What one block must be. The chain value is 4 for a block that stands alone, and 1, 2 and 3 for
// the first, a middle and the last block of a chain.
struct Expect {
  std::uint8_t kind;
  std::uint8_t chain;
  Bytes bytes;
};

// A parser at the start of a job. The buffers are declared before the state and live on the heap
// as long as it does, since ResetParseState sets the state up with them.
struct Parser {
  std::unique_ptr<JParseBuffers> buffers = std::make_unique<JParseBuffers>();
  JParseState s;
  Parser() { ResetParseState(s, *buffers); }
};

std::string Hex(const Bytes& b) {
  std::string out;
  // Exactly enough for one step of the loop: two hex digits, a space and the terminating zero.
  char x[4];
  for (std::size_t i = 0; i < b.size() && i < 24; ++i) {
    std::snprintf(x, sizeof x, "%02X ", b[i]);
    out += x;
  }
  // Only the first 24 bytes are shown, so two different blocks can give the same text when their
  // sizes agree; callers must compare the bytes as well.
  if (b.size() > 24) out += "... (" + std::to_string(b.size()) + " bytes)";
  return out;
}

// Puts a block's expected header bytes before its data. The list is of int, so computed values
// such as len >> 8 fit in it without a narrowing error.
Bytes Head(std::initializer_list<int> head, const Bytes& data) { return Cat({B(head), data}); }

struct GoldenCase {
  const char* name;
  Bytes stream;
  std::vector<Expect> blocks;
};

// The expected blocks are written out by hand from the stream's records, not computed by the
// parser. The long fillers are sized to pass the 4480 bytes a block takes by default.
std::vector<GoldenCase> GoldenCases() {
  const Bytes big = Filler(10000);
  const Bytes pass = Filler(5000, 0x61);
  const Bytes f3 = Filler(5000, 0x30);
  const Bytes name = B({0xC1, 0xC2, 0xC3, 0xF1, 0xF2, 0xF3, 0x40, 0x40});
  std::vector<GoldenCase> cases;
  cases.push_back({"one code-1 record", Stream().Lead().Code1(Text("ABC")).End().bytes(),
                   {{0xF1, 4, Head({0xF1, 0x00}, Text("ABC"))}}});
  cases.push_back({"first and last segment share a block",
                   Stream().Lead().Code1(Text("AB"), kFirst).Code1(Text("CD"), kLast).End().bytes(),
                   {{0xF1, 4, Head({0xF1, 0x00}, Text("ABCD"))}}});
  cases.push_back({"two only segments do not",
                   Stream().Lead().Code1(Text("AB")).Code1(Text("CD")).End().bytes(),
                   {{0xF1, 4, Head({0xF1, 0x00}, Text("AB"))}, {0xF1, 4, Head({0xF1, 0x00}, Text("CD"))}}});
  // Type 0x02 begins a new page and closes the block, though the segments belong together. The
  // chain goes on, 1 then 3, and the continuing block has no F1 00 of its own.
  cases.push_back({"records of two pages do not",
                   Stream().Lead().Code1(Text("AB"), kFirst, 0x02).Code1(Text("CD"), kLast, 0x02).End().bytes(),
                   {{0xF1, 1, Head({0xF1, 0x00}, Text("AB"))}, {0xF1, 3, Text("CD")}}});
  // The header F1 00 takes 2 of the first block's 4480 bytes, which leaves 4478 for data. The
  // later blocks have no header: the middle one takes a full 4480 bytes, up to 8958, and the last
  // the remaining 1042.
  cases.push_back({"a record longer than a block is chained",
                   Stream().Lead().Code1(big).End().bytes(),
                   {{0xF1, 1, Head({0xF1, 0x00}, Bytes(big.begin(), big.begin() + 4478))},
                    {0xF1, 2, Bytes(big.begin() + 4478, big.begin() + 8958)},
                    {0xF1, 3, Bytes(big.begin() + 8958, big.end())}}});
  cases.push_back({"a pass-through record forms a block of its own",
                   Stream().Lead().Code1(Text("AB")).Pass(Text("XYZ")).Code1(Text("CD")).End().bytes(),
                   {{0xF1, 4, Head({0xF1, 0x00}, Text("AB"))},
                    {0xF1, 4, Text("XYZ")},
                    {0xF1, 4, Head({0xF1, 0x00}, Text("CD"))}}});
  // Pass-through data gets no header, so the first block takes 4480 bytes of it, not 4478, and the
  // second the other 520.
  cases.push_back({"a pass-through record longer than a block is chained",
                   Stream().Lead().Pass(pass).End().bytes(),
                   {{0xF1, 1, Bytes(pass.begin(), pass.begin() + 4480)}, {0xF1, 3, Bytes(pass.begin() + 4480, pass.end())}}});
  // The length after F3 00 counts the 6 header bytes from itself on and the data: 6 + 5 for HELLO
  // is 0x0B. The last header byte gives the position, 0xC0 for a record whole in its block.
  cases.push_back({"code 11 then a '1' record make one F3 block",
                   Stream().Lead().Code11(0x00, 0x10).Sub19(0x31, Text("HELLO")).End().bytes(),
                   {{0x31, 4, Head({0xF3, 0x00, 0x00, 0x0B, 0xEF, 0x31, 0x00, 0xC0}, Text("HELLO"))}}});
  cases.push_back({"a lone F5 head is dropped", Stream().Lead().Code11(0x00, 0x10).End().bytes(), {}});
  // Subcode 0xA1 arrives as 0x10, both as the block's kind and in its header. The first block
  // keeps chain 1 and position 0x80 from its own segment, although no last segment follows.
  cases.push_back({"two F3 subcodes do not share a block",
                   Stream().Lead().Sub19(0x31, Text("AB"), kFirst).Sub19(0xA1, Text("CD")).End().bytes(),
                   {{0x31, 1, Head({0xF3, 0x00, 0x00, 0x08, 0xEF, 0x31, 0x00, 0x80}, Text("AB"))},
                    {0x10, 4, Head({0xF3, 0x00, 0x00, 0x08, 0xEF, 0x10, 0x00, 0xC0}, Text("CD"))}}});
  // Unlike F1 data, each piece repeats the 8-byte header, so a block has room for 4472 bytes. The
  // lengths are per piece: 6 + 4472 is 0x117E and 6 + 528 is 0x0216, with position 0x80 for the
  // first and 0x40 for the last.
  cases.push_back({"every piece of a split F3 record has its header",
                   Stream().Lead().Sub19(0x31, f3).End().bytes(),
                   {{0x31, 1, Head({0xF3, 0x00, 0x11, 0x7E, 0xEF, 0x31, 0x00, 0x80}, Bytes(f3.begin(), f3.begin() + 4472))},
                    {0x31, 3, Head({0xF3, 0x00, 0x02, 0x16, 0xEF, 0x31, 0x00, 0x40}, Bytes(f3.begin() + 4472, f3.end()))}}});
  {
    // The expected data is cut out of the built stream, so this case doesn't depend on how the
    // item builders lay out their bytes. The final 4 bytes left off are the end record. begin()
    // and end() come from separate calls, which needs bytes() to return a reference to one buffer.
    const Bytes items = Cat({FaceItem(2), PaperNameItem(name)});
    Stream form;
    form.Lead().Form(items).End();
    // The block holds the record's data behind its sub-header (offsets 9 on).
    const Bytes data(form.bytes().begin() + 4 + 4 + 7, form.bytes().end() - 4);
    const std::uint16_t len = static_cast<std::uint16_t>(6 + data.size());
    cases.push_back({"a form record", form.bytes(),
                     {{0x30, 4, Head({0xF3, 0x00, len >> 8, len & 0xFF, 0xEF, 0x30, 0x00, 0xC0}, data)}}});
  }
  // The 0x28 goes together with the name. The lead byte 0xD3 gives an F5 block here, while 0x13
  // gives an F1 block even with a name, as AnInlineNameFollowsTheMarkOfEarlierRecordsInTheBlock
  // shows.
  cases.push_back({"an EF F0 record: its lead byte stays, its name sequence goes",
                   Stream().Lead().EfF0(Cat({B({0xD3, 0x28}), InlineName(name), Text("TEXT")})).End().bytes(),
                   {{0xF5, 4, Head({0xF5, 0x00, 0xD3}, Text("TEXT"))}}});
  // The counterpart of the case before: with no name in the block, 0x28 is ordinary data and
  // stays.
  cases.push_back({"an EF F0 record without sequences reaches the block whole",
                   Stream().Lead().EfF0(Cat({B({0x13, 0x28}), Text("TEXT")})).End().bytes(),
                   {{0xF1, 4, Head({0xF1, 0x00, 0x13, 0x28}, Text("TEXT"))}}});
  cases.push_back({"empty records are skipped",
                   Stream().Lead().Record(0x00, 0x00, {}).Code1(Text("AB")).Record(0x00, 0x00, {}).End().bytes(),
                   {{0xF1, 4, Head({0xF1, 0x00}, Text("AB"))}}});
  // The first and last segments would share a block if nothing stood between them. The lead record
  // splits them but doesn't end the chain, so the second block is a headerless 3.
  cases.push_back({"a lead record inside a unit closes the block",
                   Stream().Lead().Code1(Text("AB"), kFirst).Lead(0x80).Code1(Text("CD"), kLast).End().bytes(),
                   {{0xF1, 1, Head({0xF1, 0x00}, Text("AB"))}, {0xF1, 3, Text("CD")}}});
  cases.push_back({"an 0x40 record without the mark is a plain F3 block",
                   Stream().Lead().Plain40(Text("XY")).End().bytes(), {{0x32, 4, Head({0xF3, 0x00}, Text("XY"))}}});
  cases.push_back({"two units",
                   Stream().Lead().Code1(Text("AB")).End().Lead().Code1(Text("CD"), kOnly, 0x02).End().bytes(),
                   {{0xF1, 4, Head({0xF1, 0x00}, Text("AB"))}, {0xF1, 4, Head({0xF1, 0x00}, Text("CD"))}}});
  return cases;
}

TEST(HostStreamParser, StreamsBecomeTheSameBlocksInEverySlicing) {
  for (const GoldenCase& c : GoldenCases()) {
    for (std::size_t slice : kSlices) {
      SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice));
      Parser p;
      std::vector<ParsedBlock> blocks;
      // A failed parse stops the test here, since the blocks gathered up to then would only give
      // misleading differences. The point tells where the parser gave up.
      ASSERT_TRUE(ParseToBlocks(p.s, c.stream, slice, blocks)) << "point " << p.s.ErrorRecord.Point;
      ASSERT_EQ(blocks.size(), c.blocks.size());
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_EQ(blocks[i].Kind, c.blocks[i].kind);
        EXPECT_EQ(blocks[i].ChainPos, c.blocks[i].chain);
        EXPECT_EQ(blocks[i].SendFlag, 1);
        // The hex text makes a failure readable but stops after 24 bytes; the comparison below it
        // covers the whole block.
        EXPECT_EQ(Hex(blocks[i].Bytes), Hex(c.blocks[i].bytes));
        EXPECT_EQ(blocks[i].Bytes, c.blocks[i].bytes);
      }
    }
  }
}

// The parser reads a slice where it lies: a slice is the caller's only for
// the call, so each is fed from one buffer that is overwritten as soon as
// the parser has returned from it, and the blocks must still be the golden ones.
TEST(HostStreamParser, NothingOfASliceIsReadAfterItsCall) {
  for (const GoldenCase& c : GoldenCases()) {
    for (std::size_t slice : kSlices) {
      SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice));
      Parser p;
      std::vector<ParsedBlock> blocks;
      Bytes buffer(kSliceSize);
      for (std::size_t at = 0; at < c.stream.size(); at += slice) {
        const std::size_t n = std::min(slice, c.stream.size() - at);
        std::copy_n(c.stream.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
        // TakeBlock has to run inside the callback, while the state still describes the block just
        // finished.
        ASSERT_TRUE(FeedSlice(p.s, std::span(buffer.data(), n),
                              [&](const JParseState& st) { blocks.push_back(TakeBlock(st)); }))
            << "point " << p.s.ErrorRecord.Point;
        // The parser must take the whole slice, even one that ends inside a record, because the
        // rest can't be handed to it again.
        EXPECT_EQ(p.s.InLeft, 0u);
        // Any pointer kept into the slice would now read 0xEE, and the block comparison below
        // would show it.
        std::fill(buffer.begin(), buffer.end(), 0xEE);
      }
      ASSERT_EQ(blocks.size(), c.blocks.size());
      for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].Bytes, c.blocks[i].bytes) << "block " << i;
    }
  }
}

// Each of the three records begins a page, so the count must be 3. A record that is pushed back is
// seen twice, and counting it both times would give 4 or more.
TEST(HostStreamParser, PassThroughBlocksCarryTheirControlClassAndPagesAreCountedOnce) {
  Parser p;
  std::vector<ParsedBlock> blocks;
  // The second record (a new page) is pushed back by the close of the first block.
  ASSERT_TRUE(ParseToBlocks(p.s,
                            Stream().Lead().Code1(Text("AB"), kOnly, 0x02).Pass(Text("XY"), true)
                                .Code1(Text("CD"), kOnly, 0x02).End().bytes(),
                            4096, blocks));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].ControlClass, 0x82);
  EXPECT_EQ(p.s.PageCount, 3u);
}

// The error's fields are, in order, class, code, three values and the point, as the failure
// message below prints them.
struct ErrorCase {
  const char* name;
  Bytes stream;
  ParseError error;
};

TEST(HostStreamParser, ErrorPoints) {
  Stream tooBigForm;
  // The item's length field leaves out its code byte: 0x1387 is 4999, one less than the 3 + 4997
  // bytes. The error reports 5017, the item and 17 more bytes of its record, which is over a
  // block's 4480.
  tooBigForm.Lead().Form(Cat({B({0x77, 0x13, 0x87}), Filler(4997)})).End();  // one 5000-byte item
  // The values tell what was found and, for some errors, the limit: 0x77 is the bad flag itself, a
  // negative length shows as the unsigned 0x8000, and 5000 against 4478 is the record's size
  // against a block's room behind its 2-byte header.
  const ErrorCase cases[] = {
      {"a unit that does not begin with a lead record", Stream().Code1(Text("AB")).End().bytes(), {1, 2, 0x00, 0, 0, 2}},
      {"an end record followed by a data record", Stream().Lead().Code1(Text("AB")).End().Code1(Text("CD")).bytes(),
       {1, 2, 0x00, 0, 0, 2}},
      {"a bad flag", Stream().Lead().Record(0x77, 0x00, Text("ABCD")).End().bytes(), {1, 16, 0x77, 0, 0, 3}},
      {"a bad type", Stream().Lead().Record(0x00, 0x05, Text("ABCDEFGH")).End().bytes(), {1, 16, 0, 0, 0, 3}},
      {"a length below 2", Stream().Lead().Raw(B({0x00, 0x00, 0x00, 0x01})).End().bytes(), {1, 16, 1, 0, 0, 4}},
      {"a negative length", Stream().Lead().Raw(B({0x00, 0x00, 0x80, 0x00})).End().bytes(), {1, 16, 0x8000, 0, 0, 4}},
      {"a bad record code", Stream().Lead().Record(0x00, 0x00, B({0, 5, 0x30, 0, 'A', 'B', 'C', 'D'})).End().bytes(),
       {2, 18, 5, 0, 0, 5}},
      {"a bad subcode", Stream().Lead().Record(0x00, 0x00, B({0, 0x19, 0x30, 0, 0x99, 0, 0, 'A'})).End().bytes(),
       {2, 18, 0x99, 0, 0, 7}},
      {"a form record larger than a block", tooBigForm.bytes(), {1, 22, 5017, 0, 0, 11}},
      {"a form item past the record's end", Stream().Lead().Form(B({0xAD, 0x00, 0x09, 0x01})).End().bytes(),
       {1, 52, 30, 36, 0, 16}},
      {"an EF F0 record larger than a block", Stream().Lead().EfF0(Filler(5000)).End().bytes(),
       {255, 66, 5000, 4478, 0, 13}},
      {"a record that cannot be staged whole", Stream().Lead().Plain40(Filler(32759)).End().bytes(),
       {255, 36, 32768, 32767, 0, kPointStagingFull}},
  };
  for (const ErrorCase& c : cases) {
    for (std::size_t slice : kSlices) {
      SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice));
      Parser p;
      std::vector<ParsedBlock> blocks;
      // Blocks finished before the error may already have been delivered, as with the data record
      // after an end record, so their number isn't checked. The error must be the same however the
      // record was sliced.
      EXPECT_FALSE(ParseToBlocks(p.s, c.stream, slice, blocks));
      const ParseError& e = p.s.ErrorRecord;
      EXPECT_EQ(e, c.error) << e.Class << " " << e.Code << " " << e.Value << " " << e.Value2 << " " << e.Value3
                            << " point " << e.Point;
    }
  }
}

TEST(HostStreamParser, MoreDataIsNeverAnError) {
  const Bytes stream = Stream().Lead().Code1(Filler(300)).Pass(Filler(200)).EfF0(Text("XYZ")).End().bytes();
  // Tries every proper prefix, the empty one included. Wherever the stream breaks off, even inside
  // a header or a length, the parser has to wait for more and report success.
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    Parser p;
    std::vector<ParsedBlock> blocks;
    ASSERT_TRUE(ParseToBlocks(p.s, std::span<const std::uint8_t>(stream.data(), cut), 7, blocks)) << cut;
  }
}

// ---- form records and paper names --------------------------------------------------

JParseState ParseForm(const Bytes& items, std::uint8_t countKind = 0, std::uint8_t first = 1, std::uint8_t second = 0,
                      Parser* keep = nullptr) {
  Parser local;
  Parser& p = keep ? *keep : local;
  std::vector<ParsedBlock> blocks;
  // EXPECT, not ASSERT, because ASSERT can only return from a void function. The final 0x2B is the
  // byte whose low five bits ItemsSetTheJobsValues finds in HeadByte.
  EXPECT_TRUE(ParseToBlocks(p.s, Stream().Lead().Form(items, countKind, first, second, 0x2B).End().bytes(), 4096, blocks));
  // This is a copy, and without keep the parser's buffers are gone once it is returned, so only
  // plain values may be read from it. Tests that need more pass their own Parser.
  return p.s;
}

// ---- generated streams ----------------------------------------------------------------

// A stream of varied units from a seed: every record kind the builders take,
// segments of every position, pages, names, forms, pass-through records
// longer than a block, and records cut at odd places by the slicing.
Bytes GeneratedStream(std::uint32_t seed, std::size_t size) {
  // The standard fixes the numbers this generator gives for a seed. Each draw moves the sequence
  // on, so adding, dropping or reordering one changes the rest of the stream and with it the
  // digests in GeneratedStreamsKeepTheirBlocks.
  std::mt19937 rng(seed);
  // Gives 0 to n - 1; n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto filler = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  static constexpr std::uint8_t kSegs[] = {kFirst, kMiddle, kLast, kOnly};
  const Bytes name = B({0xC1, 0xF4, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40});
  Stream s;
  // The size is tested between units, so the stream ends with a whole unit and may run past the
  // size asked for.
  while (s.size() < size) {
    s.Lead(pick(4) == 0 ? 0x80 : 0x00);
    const int records = 1 + pick(40);
    for (int i = 0; i < records; ++i) {
      // Positions are drawn independently, so a middle or last segment can come without a first
      // one, and the parser must take that too.
      const std::uint8_t seg = kSegs[pick(4)];
      const std::uint8_t type = pick(6) == 0 ? 0x02 : 0x00;
      // Kinds 0 to 8 come up once in 12 records each; the default takes 9, 10 and 11, so a quarter
      // are code-1 records.
      switch (pick(12)) {
        case 0:
          s.Form(Cat({FaceItem(static_cast<std::uint8_t>(1 + pick(2))), PaperNameItem(name), WidthItem(1440),
                      CopyItem(0, 1, 0)}));
          break;
        case 1: s.EfF0(Cat({B({0x13}), InlineName(name), filler(pick(60))}), 0xC0, kOnly, type); break;
        case 2: s.EfF0(filler(1 + pick(200)), static_cast<std::uint8_t>(pick(4) << 6), seg, type); break;
        case 3: s.Code11(static_cast<std::uint8_t>(pick(2) << 4), 0x10, filler(pick(20))); break;
        case 4: s.Sub19(0x31, filler(pick(600)), seg, type); break;
        case 5: s.Sub19(pick(2) ? 0xA1 : 0xB1, filler(pick(300)), seg, type); break;
        // Half of these have up to 99 bytes, the others 4000 to 6999, which falls on both sides of
        // the default block size.
        case 6: s.Plain40(filler(pick(2) ? pick(100) : 4000 + pick(3000)), type); break;
        // One in three has 5000 to 13999 bytes and so needs a chain of blocks at the default size.
        case 7: s.Pass(filler(pick(3) ? 1 + pick(300) : 5000 + pick(9000)), type == 0x02); break;
        case 8: s.Record(0x00, 0x00, {}); break;
        default: {
          Bytes text = filler(1 + pick(pick(8) == 0 ? 6000 : 140));
          // Plants a 2B sequence at the head, which random bytes would seldom form. The size test
          // keeps the three writes inside the text and leaves at least two bytes behind them.
          if (pick(3) == 0 && text.size() > 4) {
            text[0] = 0x2B;
            text[1] = static_cast<std::uint8_t>(0xC1 + pick(6));
            text[2] = 0x03;
          }
          s.Code1(text, seg, type);
          break;
        }
      }
    }
    s.End();
  }
  return s.bytes();
}

// FNV-1a over every block (its fields and bytes), the failure and the job values.
std::uint64_t Digest(const JParseState& st, bool ok, const std::vector<ParsedBlock>& blocks) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&](std::uint64_t v, int bytes) {
    // Takes the value's low byte first by shifting, so the digest doesn't depend on the machine's
    // byte order.
    for (int i = 0; i < bytes; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
  };
  for (const ParsedBlock& b : blocks) {
    add(b.Kind, 1);
    add(b.ControlClass, 1);
    add(b.ChainPos, 1);
    add(b.SendFlag, 1);
    add(b.TrailerBits, 1);
    add(b.PaperChanged, 1);
    // The length goes in before the bytes, so data divided differently, such as AB and CD against
    // ABC and D, gives another digest.
    add(b.Bytes.size(), 4);
    for (std::uint8_t x : b.Bytes) add(x, 1);
  }
  add(ok, 1);
  const ParseError& e = st.ErrorRecord;
  // PageCount and the others reach the digest even where no block shows them, so a change in the
  // parser's counting is caught too.
  for (std::uint32_t v : {e.Class, e.Code, e.Value, e.Value2, e.Value3, e.Point, st.PageCount, st.HeadCount,
                          st.WidthValue, static_cast<std::uint32_t>(st.Resend.Offset)})
    add(v, 4);
  for (std::uint8_t x : st.WantedPaper) add(x, 1);
  return h;
}

// The blocks of generated streams, fed in slices of 7 and 4096 bytes, with a
// restart page (skipped pages keep their control sequences), the resend
// point search and the printer's largest block, are those the parser made
// when these digests were taken: a change of speed changes no byte.
TEST(HostStreamParser, GeneratedStreamsKeepTheirBlocks) {
  struct Case {
    std::uint32_t seed;
    std::uint32_t restart;
    bool search;
    bool largest;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {1, 0, false, false, 2109243038443597165ull},
      {2, 0, false, true, 4654759709774927633ull},
      {3, 5, false, false, 18347984366610961131ull},
      {4, 9, true, true, 8796439314894259390ull},
      {5, 3, true, false, 9751955287962372602ull},
  };
  for (const Case& c : cases) {
    const Bytes stream = GeneratedStream(c.seed, 400000);
    // Both slice sizes are held to the one digest, which also proves that slicing has no effect on
    // these streams.
    for (std::size_t slice : {std::size_t{7}, std::size_t{4096}}) {
      Parser p;
      // These settings must follow the reset in Parser's constructor and come before the first
      // slice.
      p.s.RestartPage = c.restart;
      p.s.ResendMode = c.search ? 1 : 0;
      // This is 32640 bytes in place of the usual 4480, so records that are otherwise chained can
      // fit in one block.
      if (c.largest) p.s.BlockCap = 32768 - 128;
      std::vector<ParsedBlock> blocks;
      // The result isn't asserted: it goes into the digest with the error record, so a parse that
      // starts or stops failing changes the digest.
      const bool ok = ParseToBlocks(p.s, stream, slice, blocks);
      EXPECT_GT(blocks.size(), 100u) << "seed " << c.seed;
      EXPECT_EQ(Digest(p.s, ok, blocks), c.digest) << "seed " << c.seed << ", slices of " << slice << ", "
                                                   << blocks.size() << " blocks";
    }
  }
}

TEST(FormRecords, ItemsSetTheJobsValues) {
  // Kind 1 adds the two counts, here 1 + 3.
  EXPECT_EQ(ParseForm({}, 1, 0, 3).HeadCount, 4u);   // 0 counts as 1
  EXPECT_EQ(ParseForm({}, 0, 0, 3).HeadCount, 1u);   // the second count only with kind 1
  // A copy item replaces the record's own counts, and its kind 0 ignores its second count, so 9
  // has no effect. On the next line kind 1 adds 2 and a 0 that counts as 1.
  EXPECT_EQ(ParseForm(CopyItem(0, 2, 9), 1, 0, 3).HeadCount, 2u);
  EXPECT_EQ(ParseForm(CopyItem(1, 2, 0)).HeadCount, 3u);
  // 1440 is the threshold: one less gives 5.
  EXPECT_EQ(ParseForm(WidthItem(1440)).WidthValue, 10u);
  EXPECT_EQ(ParseForm(WidthItem(1439)).WidthValue, 5u);
  EXPECT_EQ(ParseForm(FaceItem(1)).FaceCode, 'F');
  EXPECT_EQ(ParseForm(FaceItem(2)).FaceCode, 'B');
  EXPECT_EQ(ParseForm(FaceItem(3)).FaceCode, 'F');  // unchanged
  EXPECT_EQ(ParseForm({}).HeadByte, 0x2B & 0x1F);
}

TEST(FormRecords, APaperNameKeepsAllEightCharacters) {
  Parser p;
  // The filling shows that the whole record is written: anything left behind the name would still
  // be 0xEE, while the expected tail is zero.
  p.s.WantedPaper.fill(0xEE);
  ParseForm(PaperNameItem(B({0xC1, 0xC2, 0xC3, 0xF1, 0xF2, 0xF3, 0x40, 0x5B})), 0, 1, 0, &p);
  std::array<std::uint8_t, kPaperRecordSize> want{};
  // The first byte is the record's kind, 2 for a name from a form; the characters follow in JIS,
  // with 0x40 turned into the space 0x20 and 0x5B into 0x5C.
  const Bytes name = B({0x02, 0x41, 0x42, 0x43, 0x31, 0x32, 0x33, 0x20, 0x5C});
  std::copy(name.begin(), name.end(), want.begin());
  EXPECT_EQ(p.s.WantedPaper, want);
  EXPECT_EQ(p.s.NameLenKind, 8u);
}

TEST(FormRecords, APaperCodeRecordItemAndItsBoundedAddressText) {
  // 0x8D is 141, the item's size without its code byte, hence the 142 bytes below. The paper
  // record begins at offset 5 with its kind, and its text follows at 6.
  Bytes item = B({0xFD, 0x00, 0x8D, 0x00, 0x1A});
  item.resize(142, 0x00);
  item[5] = 2;
  std::memcpy(&item[6], "A4-PLAIN", 8);
  std::memcpy(&item[78], "192.0.2.123:999", 15);  // 15 bytes, no terminator in the item
  Parser p;
  ParseForm(item, 0, 1, 0, &p);
  EXPECT_EQ(p.s.NameLenKind, 65u);
  EXPECT_EQ(p.s.WantedPaper[0], 2);
  EXPECT_EQ(std::memcmp(&p.s.WantedPaper[1], "A4-PLAIN", 8), 0);
  EXPECT_EQ(p.s.HostAddr(), "192.0.2.123:999");
}

// The name stands in the first segment only, but both segments share one block, so what the parser
// learned from the first must still hold for the second, also across slices of 7 bytes.
TEST(FormRecords, AnInlineNameFollowsTheMarkOfEarlierRecordsInTheBlock) {
  Parser p;
  std::vector<ParsedBlock> blocks;
  const Bytes name = B({0xC1, 0xC2, 0xC3, 0xF1, 0xF2, 0xF3, 0x40, 0x40});
  ASSERT_TRUE(ParseToBlocks(p.s,
                            Stream().Lead().EfF0(Cat({B({0x13}), InlineName(name), Text("AB")}), 0xC0, kFirst)
                                .EfF0(Cat({B({0x28, 0x29}), Text("CD")}), 0x00, kLast).End().bytes(),
                            7, blocks));
  ASSERT_EQ(blocks.size(), 1u);
  // The 0x28 and 0x29 of the second record are taken too: the block had a name.
  EXPECT_EQ(blocks[0].Bytes, Head({0xF1, 0x00, 0x13}, Text("ABCD")));
  EXPECT_EQ(blocks[0].PaperChanged, 1);
  // Index 0 is the kind, so 8 is the last of the eight characters, a trailing blank that must be
  // kept.
  EXPECT_EQ(p.s.WantedPaper[8], 0x20);
}

TEST(FormRecords, ThePaperCheckRunsOnTheFirstDataBlockAfterAFormBlock) {
  Parser p;
  std::vector<ParsedBlock> blocks;
  const Bytes name = B({0xC1, 0xF4, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40});  // "A4"
  ASSERT_TRUE(ParseToBlocks(p.s, Stream().Lead().Form(PaperNameItem(name)).Code1(Text("AB")).Code1(Text("CD")).End().bytes(),
                            4096, blocks));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Kind, 0x30);
  EXPECT_EQ(blocks[0].PaperChanged, 0);
  EXPECT_EQ(blocks[1].PaperChanged, 1);
  EXPECT_EQ(blocks[2].PaperChanged, 0);  // once per form block

  // The loaded paper named the same: no change.
  Parser same;
  // Kind 1 holds UTF-16 with the low byte first: the characters go to offsets 1, 3, 5 and so on,
  // and the high bytes between them stay zero from the initialization.
  std::array<std::uint8_t, kPaperRecordSize> loaded{};
  loaded[0] = 1;  // UTF-16 "A4      "
  const char16_t text[] = u"A4      ";
  for (int i = 0; i < 8; ++i) loaded[1 + 2 * i] = static_cast<std::uint8_t>(text[i]);
  SetParserPaper(same.s, loaded);
  blocks.clear();
  ASSERT_TRUE(ParseToBlocks(same.s, Stream().Lead().Form(PaperNameItem(name)).Code1(Text("AB")).End().bytes(), 4096,
                            blocks));
  ASSERT_EQ(blocks.size(), 2u);
  // The wanted record is of kind 2 and the loaded one of kind 1, so their bytes differ; they count
  // as equal because their text is compared.
  EXPECT_EQ(blocks[1].PaperChanged, 0);
}

TEST(PaperRecords, CompareAsTextInTheSystemCodePage) {
  std::array<std::uint8_t, kPaperRecordSize> wide{}, narrow{}, lower{};
  // The same name in two forms: two bytes a character under kind 1, so '4' is at offset 3, and one
  // byte a character under kind 0, so it is at 2.
  wide[0] = 1;
  wide[1] = 'A';
  wide[3] = '4';
  narrow[0] = 0;
  narrow[1] = 'A';
  narrow[2] = '4';
  lower = narrow;
  lower[1] = 'a';
  EXPECT_TRUE(SamePaperRecord(wide, narrow));
  // Case counts: "A4" and "a4" are different papers.
  EXPECT_FALSE(SamePaperRecord(narrow, lower));
  // The 32nd UTF-16 unit is the terminator's place.
  std::array<std::uint8_t, kPaperRecordSize> full{};
  full[0] = 1;
  // All 32 units are filled, leaving no terminator. The comparison must stop after 31, which makes
  // the record equal to the 31 narrow characters below.
  for (int i = 0; i < 32; ++i) full[1 + 2 * i] = 'X';
  std::array<std::uint8_t, kPaperRecordSize> x31{};
  for (int i = 0; i < 31; ++i) x31[1 + i] = 'X';
  EXPECT_TRUE(SamePaperRecord(full, x31));
}

TEST(EbcdicTables, NameAndResourceTables) {
  struct Row {
    std::uint8_t ebcdic, jis;
  };
  constexpr Row kRows[] = {{0x00, 0x00}, {0x03, 0x03}, {0x05, 0x09}, {0x07, 0x7F}, {0x15, 0x0A}, {0x16, 0x08},
                           {0x25, 0x0A}, {0x27, 0x1B}, {0x2D, 0x05}, {0x2F, 0x07}, {0x37, 0x04}, {0x3F, 0x1A},
                           {0x40, 0x20}, {0x41, 0xA1}, {0x49, 0xA9}, {0x4A, 0x5B}, {0x4B, 0x2E}, {0x51, 0xAA},
                           {0x56, 0xAF}, {0x58, 0xB0}, {0x5B, 0x5C}, {0x5F, 0x5E}, {0x6A, 0x7C}, {0x6E, 0x3E},
                           {0x79, 0x60}, {0x7F, 0x22}, {0x81, 0xB1}, {0x8A, 0xBA}, {0x8C, 0xBB}, {0x9A, 0xC9},
                           {0x9D, 0xCA}, {0x9F, 0xCC}, {0xA1, 0x7E}, {0xA2, 0xCD}, {0xAA, 0xD5}, {0xAC, 0xD6},
                           {0xAF, 0xD9}, {0xBA, 0xDA}, {0xBF, 0xDF}, {0xC0, 0x7B}, {0xC1, 0x41}, {0xC9, 0x49},
                           {0xD0, 0x7D}, {0xD1, 0x4A}, {0xD9, 0x52}, {0xE0, 0x24}, {0xE2, 0x53}, {0xE9, 0x5A},
                           {0xF0, 0x30}, {0xF9, 0x39}};
  // The two tables must agree on every mapped byte; they differ only in how they mark an unmapped
  // one, 0xFF against 0x00.
  for (const Row& r : kRows) {
    EXPECT_EQ(EbcdicToJis(r.ebcdic), r.jis) << std::hex << int(r.ebcdic);
    EXPECT_EQ(EbcdicToJisZero(r.ebcdic), r.jis) << std::hex << int(r.ebcdic);
  }
  int mapped = 0;
  for (int b = 0; b < 256; ++b) {
    // Byte 0 maps to 0 itself, so its zero result must not be taken for the unmapped mark.
    const bool isMapped = EbcdicToJisZero(static_cast<std::uint8_t>(b)) != 0 || b == 0;
    mapped += isMapped ? 1 : 0;
    if (!isMapped) {
      EXPECT_EQ(EbcdicToJis(static_cast<std::uint8_t>(b)), 0xFF) << b;
    }
  }
  // The count catches an entry gained or lost among bytes that kRows doesn't list; the other 89 of
  // the 256 are unmapped.
  EXPECT_EQ(mapped, 167);
  for (std::uint8_t unmapped : {0x04, 0x06, 0x08, 0x0A, 0x14, 0x17, 0x1A, 0x57, 0x80, 0x8B, 0xAB, 0xFA, 0xFF}) {
    EXPECT_EQ(EbcdicToJis(unmapped), 0xFF) << int(unmapped);
    EXPECT_EQ(EbcdicToJisZero(unmapped), 0x00) << int(unmapped);
  }
}

}  // namespace
}  // namespace ktr::j
