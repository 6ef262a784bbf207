/*
 * Tests the parser that cuts a LAN-option job stream into records, along with the job-end trailer
 * check and the choice of request size. The helpers build streams from records, and Feeder passes
 * them to LanParseRecord block by block, as a port would receive them, noting what each call
 * yields. The tests then compare those units and the fields left in the work record, chiefly to
 * show that block borders make no difference.
 */
#include "mon-lib/lanopt/lan_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ktr::lanopt;
using Bytes = std::vector<std::uint8_t>;

// The length includes its own two bytes, so an empty body gives 2, the smallest length accepted,
// and the largest body is 65533 bytes.
Bytes Record(std::uint8_t kind, const Bytes& body) {
  const std::size_t l = body.size() + 2;
  Bytes r = {0x00, kind, static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l & 0xFF)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }
// A field is written only if both its bytes fit: size 83 leaves out n-up and copies, size 84 would
// hold n-up alone. `size` must be at least 1.
Bytes Header(std::uint16_t nup, std::uint16_t copies, std::size_t size = 86) {
  Bytes h(size, 0);
  h[0] = 2;
  for (std::size_t i = 0; i < 6 && 1 + i < size; ++i) h[1 + i] = static_cast<std::uint8_t>("FORM-A"[i]);
  if (size > 83) {
    h[82] = static_cast<std::uint8_t>(nup >> 8);
    h[83] = static_cast<std::uint8_t>(nup);
  }
  if (size > 85) {
    h[84] = static_cast<std::uint8_t>(copies >> 8);
    h[85] = static_cast<std::uint8_t>(copies);
  }
  return h;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One result of LanParseRecord; `body` is filled only for RecordReady.
struct Unit {
  ParseState state;
  std::uint8_t kind;
  std::string body;
};

// Feeds the stream in blocks of `block` bytes and records each ready body
// and completed unit.
struct Feeder {
  // w points into this object's own `send` array, so a Feeder must not be copied or moved.
  explicit Feeder(std::uint32_t maxRequest = 8064) {
    w.SendBuffer = send.data();
    w.MaxRequest = maxRequest;
  }
  bool Feed(const Bytes& stream, std::size_t block) {
    for (std::size_t at = 0; at < stream.size(); at += block) {
      w.SetInput(std::span(stream).subspan(at, std::min(block, stream.size() - at)));
      // One block can hold several records or only part of one, so the parser is called until it
      // asks for input. A format error ends the feed at once and keeps the units found before it.
      for (;;) {
        if (!LanParseRecord(w)) return false;
        if (w.State == ParseState::NeedInput) break;
        // The body is copied here because the next call may reuse the send buffer.
        units.push_back({w.State, w.RecordKindByte,
                         w.State == ParseState::RecordReady
                             ? std::string(reinterpret_cast<const char*>(w.SendBuffer), w.SendLength)
                             : std::string()});
      }
    }
    return true;
  }
  std::array<std::uint8_t, kLanBufferSize> send{};
  LanWorkRecord w;
  std::vector<Unit> units;
};

TEST(LanParseRecord, TheSameUnitsWhereverTheBlocksAreCut) {
  const Bytes stream = Join({Record(0xFF, Header(2, 3)), Record(0x02, Text("page1")), Record(0x00, Text("data")),
                             Record(0x02, Text("page2")), Record(0xFC, Text("ctl")), Record(0x00, {}),
                             Record(0xFE, Text("\x1BQ1!W"))});
  // Blocks of 1, 2 and 3 bytes cut inside the four-byte record head as well as inside bodies; 4096
  // takes the whole stream at once.
  for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{4096}}) {
    Feeder f;
    ASSERT_TRUE(f.Feed(stream, block)) << block;
    ASSERT_EQ(f.units.size(), 7u) << block;
    EXPECT_EQ(f.units[0].state, ParseState::UnitComplete);
    EXPECT_EQ(f.units[1].body, "page1");
    EXPECT_EQ(f.units[2].body, "data");
    EXPECT_EQ(f.units[3].body, "page2");
    EXPECT_EQ(f.units[4].body, "ctl");
    EXPECT_EQ(f.units[5].state, ParseState::UnitComplete);  // an empty body sends nothing
    EXPECT_EQ(f.units[6].body, "\x1BQ1!W");
    // Only the two records of kind 0x02 count as pages.
    EXPECT_EQ(f.w.PageCount, 2u);
    EXPECT_EQ(f.w.Nup, 2);
    EXPECT_EQ(f.w.Copies, 3);
    EXPECT_EQ(f.w.HeaderPcodeKind(), 2);
  }
}

TEST(LanParseRecord, ARecordSplitInItsLengthFieldIsOneBody) {
  // The length is 302, or 0x012E: the first block ends with 01 and the second starts with 2E, so
  // the parser has to keep the high byte between blocks.
  const Bytes rec = Record(0x00, Bytes(300, 0x41));
  Feeder f;
  // First block ends after the high length byte.
  const Bytes first(rec.begin(), rec.begin() + 3);
  const Bytes second(rec.begin() + 3, rec.end());
  ASSERT_TRUE(f.Feed(first, 4096));
  EXPECT_TRUE(f.units.empty());
  ASSERT_TRUE(f.Feed(second, 4096));
  ASSERT_EQ(f.units.size(), 1u);
  EXPECT_EQ(f.units[0].body, std::string(300, 'A'));
}

TEST(LanParseRecord, FormatErrors) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  // The first two cases have a valid length and one body byte, leaving a single wrong byte in
  // each. The last shows that the kind is checked again after a record that parsed.
  const Case cases[] = {
      {"first byte 1", Bytes{0x01, 0x00, 0x00, 0x03, 0x41}},
      {"unknown kind", Bytes{0x00, 0x05, 0x00, 0x03, 0x41}},
      {"length below 2", Bytes{0x00, 0x00, 0x00, 0x01}},
      {"after a good record", Join({Record(0x00, Text("ok")), Bytes{0x00, 0x03, 0x00, 0x02}})},
  };
  for (const Case& c : cases) {
    Feeder f;
    EXPECT_FALSE(f.Feed(c.stream, 4096)) << c.name;
  }
}

// A body larger than one request (or than the send buffer) is handed over in
// pieces of the largest request size: nothing is copied past the buffer and
// nothing is lost.
TEST(LanParseRecord, ABodyLargerThanARequestComesInPieces) {
  struct Case {
    std::uint32_t maxRequest;
    std::size_t body;
  };
  // 65533 is the largest body a length field can carry. The last case fits one request exactly and
  // must not leave an empty piece behind it.
  for (const Case c : {Case{4480, 10000}, Case{8064, 65533}, Case{32640, 65533}, Case{4480, 4480}}) {
    Bytes body(c.body);
    // The pattern repeats only every 256 bytes, so a lost or repeated piece shows up in the
    // comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes stream = Join({Record(0x00, body), Record(0x00, Text("tail"))});
    for (std::size_t block : {std::size_t{4096}, std::size_t{1000}}) {
      Feeder f(c.maxRequest);
      ASSERT_TRUE(f.Feed(stream, block));
      std::string joined;
      // The last unit is the "tail" record, which is left out of the joined body.
      for (std::size_t i = 0; i + 1 < f.units.size(); ++i) {
        EXPECT_LE(f.units[i].body.size(), c.maxRequest);
        joined += f.units[i].body;
      }
      EXPECT_EQ(joined, std::string(body.begin(), body.end()));
      // Rounded up, plus one for the tail: 10000 bytes at 4480 make pieces of 4480, 4480 and 1040,
      // so 4 units. The count is the same for blocks of 1000, so a piece is filled across blocks
      // before it is handed over.
      EXPECT_EQ(f.units.size(), (c.body + c.maxRequest - 1) / c.maxRequest + 1);
      EXPECT_EQ(f.units.back().body, "tail");
    }
  }
}

TEST(LanParseRecord, TheJobHeaderKeepsItsFirst86BytesOnly) {
  Bytes big = Header(4, 2, 86);
  big.resize(5000, 0xEE);  // a header body far larger than its area
  const Bytes stream = Join({Record(0xFF, big), Record(0x00, Text("x"))});
  // Both block sizes are smaller than the header record, so its surplus bytes have to be skipped
  // across several blocks.
  for (std::size_t block : {std::size_t{7}, std::size_t{4096}}) {
    Feeder f;
    ASSERT_TRUE(f.Feed(stream, block));
    ASSERT_EQ(f.units.size(), 2u);
    EXPECT_EQ(f.w.Nup, 4);
    EXPECT_EQ(f.w.Copies, 2);
    EXPECT_EQ(f.units[1].body, "x");
  }
  // A short header: n-up and copies beyond its body read as 0.
  Feeder s;
  // 83 bytes end at offset 82, one short of the low byte of n-up.
  ASSERT_TRUE(s.Feed(Record(0xFF, Header(4, 2, 83)), 4096));
  EXPECT_EQ(s.w.Nup, 0);
  EXPECT_EQ(s.w.Copies, 0);
}

TEST(LanParseRecord, TheJobEndTrailerByNup) {
  std::array<std::uint8_t, 64> buf{};
  LanWorkRecord w;
  w.SendBuffer = buf.data();
  // Bytes of an earlier, longer text stay in the buffer behind the new one; SendLength alone marks
  // the end.
  auto put = [&](std::string_view s) {
    std::memcpy(buf.data(), s.data(), s.size());
    w.SendLength = static_cast<std::uint32_t>(s.size());
  };
  // The literal is split because "\x1D0" would be read as one hex escape. Both trailers used here
  // are 9 bytes long.
  put(std::string_view("data\x1BQ0!P\x1D" "0 A"));
  EXPECT_TRUE(LanIsJobEndTrailer(w));
  // This value stays for the checks below: with n-up 2 the first trailer no longer counts, but the
  // second does.
  w.Nup = 2;
  EXPECT_FALSE(LanIsJobEndTrailer(w));
  put("data\x1B%-12345X");
  EXPECT_TRUE(LanIsJobEndTrailer(w));
  put("%-12345X");  // shorter than a trailer
  EXPECT_FALSE(LanIsJobEndTrailer(w));
}

// At 4096, 8192 and 32768 the request is 128 bytes less than the buffer; sizes below 4096 or above
// 32768 get 4480. The result does not simply grow with the buffer: 4095 gives more than 4096.
TEST(LanRequestSize, ByPrinterBufferSize) {
  EXPECT_EQ(LanRequestSizeOf(2048), 4480u);
  EXPECT_EQ(LanRequestSizeOf(4095), 4480u);
  EXPECT_EQ(LanRequestSizeOf(4096), 3968u);
  EXPECT_EQ(LanRequestSizeOf(8192), 8064u);
  EXPECT_EQ(LanRequestSizeOf(32768), 32640u);
  EXPECT_EQ(LanRequestSizeOf(32769), 4480u);
}

}  // namespace
