// The record stream scanner over the caller's streams: payloads with their
// codes and positions, control records, scan errors, and records split
// across calls. The scanner runs as ImmWritePort drives it, without a printer.
#include <gtest/gtest.h>

#include "immprint/tests/fixture.h"

namespace ktr::imm::testing {
namespace {

// One thing the scanner handed out, either a payload or a control code. The fields of the other
// kind stay zero, so the defaulted comparison also proves that a payload carried no control code.
struct Item {
  Bytes payload;
  int code = 0, sub = 0, position = 0, control = 0;
  bool operator==(const Item&) const = default;
};

// Items found before an error are kept. The record is filled only when error is set; otherwise it
// stays all zero.
struct Scan {
  std::vector<Item> items;
  bool error = false;
  std::array<std::uint32_t, 6> record{};
};

// Feeds the stream in pieces of the given sizes (the rest in one), as
// ImmWritePort does: chunks of at most 4,096 bytes, scanned until nothing is ready.
Scan ScanStream(const Bytes& stream, std::vector<std::size_t> pieces = {}, std::size_t limit = kDefaultPayloadLimit,
         bool fromStart = true) {
  // One session lives through the whole stream, because the scan state has to carry a half-read
  // record from one chunk to the next.
  ImmSession s;
  if (!fromStart) ImmResetScanner(s);
  ImmScanState& st = s.Scan;
  st.PayloadLimit = limit;
  Scan out;
  std::size_t at = 0;
  std::size_t piece = 0;
  while (at < stream.size()) {
    // Takes the next listed size, cut to what is left, then everything remaining once the list is
    // used up: 10 bytes with pieces 3 and 5 go as 3, 5 and 2.
    const std::size_t n = piece < pieces.size() ? std::min(pieces[piece++], stream.size() - at) : stream.size() - at;
    for (std::size_t off = 0; off < n; off += kChunk) {
      st.Chunk = stream.data() + at + off;
      st.ChunkLeft = std::min(kChunk, n - off);
      // A chunk can complete several records, so the scan repeats on it until Ready is false,
      // which means the next chunk is needed.
      for (;;) {
        if (!ImmScanData(st)) {
          out.error = true;
          out.record = st.Error;
          return out;
        }
        if (!st.Ready) break;
        Item item;
        if (st.Control != 0) {
          item.control = st.Control;
        } else {
          // Only the first PayloadLength bytes belong to this payload. They are copied out now
          // because the next scan call works on the same state.
          item.payload.assign(st.Payload.begin(), st.Payload.begin() + static_cast<std::ptrdiff_t>(st.PayloadLength));
          item.code = st.Code;
          item.sub = st.SubCode;
          item.position = st.Position;
        }
        out.items.push_back(item);
      }
    }
    at += n;
  }
  return out;
}

Bytes Prefixed(std::initializer_list<std::uint8_t> prefix, const Bytes& data) {
  Bytes b(prefix);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(ImmScanner, ClassOneRecordsBecomeOnePayloadEach) {
  const Bytes a = Filled(100), b = Filled(50, 9);
  const Scan r = ScanStream(Join({SkipRecord(), DataRecord(0x00, 1, 0x30, a), DataRecord(0x10, 1, 0x30, b)}));
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.items.size(), 2u);
  // The expected fields are payload, code, sub-code, position and control. Position 4 marks a
  // record that fits whole in one payload; the larger records below use 1, 2 and 3 for first,
  // middle and last.
  EXPECT_EQ(r.items[0], (Item{Prefixed({0xF1, 0x00}, a), 0xF1, 0, 4, 0})) << "the 0xF0 record is not sent";
  EXPECT_EQ(r.items[1], (Item{Prefixed({0xF1, 0x00}, b), 0x80, 0, 4, 0})) << "type 0x10 ends the document";
}

TEST(ImmScanner, ARecordLargerThanThePayloadLimitGoesAsFirstMiddleAndLast) {
  // The sizes fill one first payload and one middle payload exactly and leave 100 bytes for the
  // last. The first takes 4,472 data bytes, 8 fewer than the middle one.
  const Bytes data = Filled(4472 + 4480 + 100);
  const Scan r = ScanStream(Join({SkipRecord(), DataRecord(0x00, 1, 0x30, data)}));
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].payload, Prefixed({0xF1, 0x00}, Bytes(data.begin(), data.begin() + 4472)));
  EXPECT_EQ(r.items[0].position, 1);
  EXPECT_EQ(r.items[1].payload, Bytes(data.begin() + 4472, data.begin() + 4472 + 4480)) << "no prefix: a position is pending";
  EXPECT_EQ(r.items[1].position, 2);
  EXPECT_EQ(r.items[2].payload, Bytes(data.begin() + 4472 + 4480, data.end()));
  EXPECT_EQ(r.items[2].position, 3);
  for (const Item& i : r.items) EXPECT_EQ(i.code, 0xF1);
}

TEST(ImmScanner, RecordsSplitAcrossCallsGiveWhatTheWholeStreamGives) {
  const Bytes stream = Join({SkipRecord(), DataRecord(0x00, 1, 0x30, Filled(9000)), Control("TERM"),
                             Record(0, 0x30, Filled(700, 3)), DataRecord(0x02, 25, 0x30, Filled(40), 0x31),
                             DataRecord(0x12, 1, 0x30, Filled(10))});
  const Scan whole = ScanStream(stream);
  ASSERT_FALSE(whole.error);
  // The 9,000-byte record gives three payloads (4,472, 4,480 and 48 bytes), and the other four
  // records after the skip record give one item each.
  EXPECT_EQ(whole.items.size(), 7u);
  // Single bytes split every header. The second list cuts inside the skip record's length, one
  // byte into the next header, and exactly where that record's data begin (3 + 5 + 7 = 15). The
  // third cuts right after the first header, then byte by byte near the end of the 9,000 data
  // bytes.
  for (std::vector<std::size_t> pieces : {std::vector<std::size_t>(stream.size(), 1), std::vector<std::size_t>{3, 5, 7, 4093, 2},
                                          std::vector<std::size_t>{4, 9003, 1, 1, 1, 1, 1}}) {
    const Scan split = ScanStream(stream, pieces);
    ASSERT_FALSE(split.error);
    EXPECT_EQ(split.items, whole.items);
  }
}

// The body is matched as the start of a keyword, so "TER" is enough for TERM. An empty body fits
// every keyword and yields 100, the code of CANCEL RETRY.
TEST(ImmScanner, ControlKeywordsMatchByPrefix) {
  const struct {
    std::string_view body;
    int control;
  } cases[] = {{"CANCEL RETRY", 100}, {"PAGE RETRY", 101}, {"LINE RETRY", 102}, {"TERM", 103},
               {"IMMEDIATE TERM", 104}, {"QUERY", 105}, {"TER", 103}, {"", 100}, {"P", 101}, {"IMM", 104}};
  for (const auto& c : cases) {
    const Scan r = ScanStream(Join({SkipRecord(), Control(c.body)}));
    ASSERT_FALSE(r.error) << c.body;
    ASSERT_EQ(r.items.size(), 1u) << c.body;
    EXPECT_EQ(r.items[0].control, c.control) << c.body;
  }
}

TEST(ImmScanner, ScanErrorsCarryTheirClassDetailValueAndLocation) {
  // Each stream breaks one rule, with the skip record in front unless its absence is the point.
  // For the length cases the value differs: a body too short for its header reports the length
  // field (a 2-byte body gives 4), while the oversized one reports the body size, 65,535 - 2 =
  // 65,533. That stream holds nothing past the header, so the error comes before any data.
  const struct {
    const char* what;
    Bytes stream;
    // Class, detail, three values and location, in that order. A rejected keyword puts its first
    // three characters in the values, even when the body begins with a valid keyword but is too
    // long.
    std::array<std::uint32_t, 6> record;
  } cases[] = {
      {"first record not 0xF0", DataRecord(0x00, 1, 0x30, Filled(4)), {1, 2, 0, 0, 0, 2}},
      {"bad flag", Join({SkipRecord(), Record(0x33, 0, {1, 2})}), {1, 81, 0x33, 0, 0, 52}},
      {"unknown type", Join({SkipRecord(), Record(0, 0x77, {1, 2})}), {1, 81, 0, 0, 0, 51}},
      {"unknown class", Join({SkipRecord(), Record(0, 0x00, {0, 7, 0x30, 0, 0})}), {2, 84, 7, 0, 0, 55}},
      {"unknown selector", Join({SkipRecord(), DataRecord(0x00, 25, 0x30, Filled(3), 0x55)}), {2, 84, 0x55, 0, 0, 57}},
      {"selector 0x30 over one payload", Join({SkipRecord(), DataRecord(0x00, 25, 0x30, Filled(4473), 0x30)}),
       {2, 96, 4473, 0, 0, 53}},
      {"no keyword", Join({SkipRecord(), Control("XYZ")}), {1, 86, 'X', 'Y', 'Z', 54}},
      {"keyword body of 17 bytes", Join({SkipRecord(), Control("CANCEL RETRY 1234")}), {1, 86, 'C', 'A', 'N', 54}},
      {"data after the end record", Join({SkipRecord(), EndRecord(), Control("TERM")}), {255, 80, 4, 0, 0, 50}},
      // Lengths shorter than the headers they must cover.
      {"length below 2", Join({SkipRecord(), Bytes{0, 0x00, 0, 1}}), {2, 85, 1, 0, 0, 56}},
      {"body shorter than its sub-record header", Join({SkipRecord(), Record(0, 0x00, {0, 1})}), {2, 85, 4, 0, 0, 56}},
      {"class 11 body shorter than 6", Join({SkipRecord(), Record(0, 0x00, {0, 11, 0x30, 0, 0})}), {2, 85, 7, 0, 0, 56}},
      {"held record over the data buffer", Join({SkipRecord(), Bytes{0, 0x00, 0xFF, 0xFF}}), {2, 97, 65533, 0, 0, 59}},
  };
  for (const auto& c : cases) {
    const Scan r = ScanStream(c.stream);
    // A non-fatal check, so one failing case does not hide the ones after it.
    EXPECT_TRUE(r.error) << c.what;
    EXPECT_EQ(r.record, c.record) << c.what;
  }
}

TEST(ImmScanner, FramedAndOpenPayloads) {
  // Class 25: F3 00 and the frame header {length, EF, value, 0, position bits}.
  const Bytes d = Filled(40);
  Scan r = ScanStream(Join({SkipRecord(), DataRecord(0x00, 25, 0x30, d, 0xA1)}));
  ASSERT_EQ(r.items.size(), 1u);
  // The frame length 46 is the 40 data bytes plus the 6 bytes of the frame header itself; the F3
  // 00 in front is not counted.
  EXPECT_EQ(r.items[0], (Item{Prefixed({0xF3, 0x00, 0x00, 46, 0xEF, 0x10, 0x00, 0xC0}, d), 0x10, 0, 4, 0}));
  // Selector 0x40: F3 00 without a frame header, code 0x32.
  r = ScanStream(Join({SkipRecord(), DataRecord(0x00, 25, 0x20, d, 0x40)}));
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0], (Item{Prefixed({0xF3, 0x00}, d), 0x32, 0, 4, 0}));
  // Class 11 with bit 0x10 opens an F5 payload that the next class-1 record fills; its own data are not sent.
  r = ScanStream(Join({SkipRecord(), DataRecord(0x00, 11, 0x30, Filled(30, 5), 0, 0x10), DataRecord(0x00, 1, 0x30, d)}));
  ASSERT_EQ(r.items.size(), 1u);
  // The 30 bytes of the class 11 record are gone; it leaves only its F5 prefix in place of the F1
  // a class 1 record would otherwise get.
  EXPECT_EQ(r.items[0], (Item{Prefixed({0xF5, 0x00}, d), 0xF5, 0, 4, 0}));
  // Types 0x20 (sub-code 'a'), 0x30 ('b', no prefix), 0x40 ('c'), 0x50 (0x82).
  r = ScanStream(Join({SkipRecord(), DataRecord(0x20, 1, 0x00, d), Record(0, 0x30, d), Record(0, 0x40, d), Record(0, 0x50, d)}));
  ASSERT_EQ(r.items.size(), 4u);
  // Type 0x20 has a sub-record header, which is stripped, and gives position 4 although its
  // framing is 0x00. The other three are built without such a header, so their whole body is the
  // payload.
  EXPECT_EQ(r.items[0], (Item{Prefixed({0xF1, 0x00}, d), 0xF1, 'a', 4, 0}));
  EXPECT_EQ(r.items[1], (Item{d, 0xF1, 'b', 4, 0}));
  EXPECT_EQ(r.items[2], (Item{d, 0xF1, 'c', 4, 0}));
  EXPECT_EQ(r.items[3], (Item{d, 0xF1, 0x82, 4, 0}));
  // The caller's own framing: first, middle, last.
  r = ScanStream(Join({SkipRecord(), DataRecord(0x00, 1, 0x20, d), DataRecord(0x00, 1, 0x00, d), DataRecord(0x00, 1, 0x10, d)}));
  ASSERT_EQ(r.items.size(), 3u);
  // Framing 0x20 opens, 0x00 continues and 0x10 closes. The 0x30 used elsewhere has both bits,
  // which is why those records come out as position 4.
  EXPECT_EQ(r.items[0].position, 1);
  EXPECT_EQ(r.items[1], (Item{d, 0xF1, 0, 2, 0})) << "a pending position: no prefix";
  EXPECT_EQ(r.items[2].position, 3);
}

TEST(ImmScanner, AnEmptyBodyCopyRecordIsConsumedOnce) {
  const Scan r = ScanStream(Join({SkipRecord(), Record(0, 0x30, {}), Control("TERM")}));
  ASSERT_FALSE(r.error);
  // The empty record must give exactly one item. Were it not consumed, it would be reported again
  // and TERM would not come second.
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_TRUE(r.items[0].payload.empty());
  EXPECT_EQ(r.items[1].control, 103);
}

TEST(ImmScanner, AResetScannerTakesARecordWithoutTheLeadingSkipRecord) {
  // The same kind of stream on a fresh session is the "first record not 0xF0" error above; only
  // the reset makes it acceptable. Pieces and limit are spelled out just to reach the last
  // argument.
  const Scan r = ScanStream(DataRecord(0x00, 1, 0x30, Filled(5)), {}, kDefaultPayloadLimit, false);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.items.size(), 1u);
}

}  // namespace
}  // namespace ktr::imm::testing
