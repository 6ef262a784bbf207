// Replies: the parsers' numbered checks, the reply length check before a
// reply is read, the printer-information block, the data items and the
// short rating of the flag words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mon-lib/protocol/np_reply.h"
#include "mon-lib/protocol/tests/hex.h"

namespace ktr::protocol {
namespace {

using testing::Hex;
using testing::ToHex;

// An ICTL "INIT" reply: status 0x3A00/01/01 and counters 5, 5, 5, 0 (29 data bytes).
std::vector<std::uint8_t> InitReply() {
  // The header takes 64 bytes: total length at 0, command at 8, sub-command at 12, flag words at
  // 16, 20 and 24, logical printer at 32, request id at 36 and data length at 60. The data are a
  // 9-byte status item and a 20-byte counter item, so 0x1D = 29 and 64 + 29 = 93 = 0x5D. Other
  // tests patch these offsets, so a change here must keep both lengths in step.
  return Hex(
      "00 00 00 5D | 00 00 00 09 | 49 43 54 4C | 49 4E 49 54 | 20 00 00 00 | 40 00 00 00 | 04 00 00 00 |"
      "AB AB AB AB | 00 00 00 01 | 30 30 30 30 30 30 30 37 | 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 |"
      "00 00 00 1D | 10 02 00 05 3A 00 01 01 00 | 10 30 00 10 00 00 00 05 00 00 00 05 00 00 00 05 00 00 00 00");
}

// The reserved bytes hold AB and 11 instead of zeros, and the reply is still accepted: a parser
// steps over them without checking their content.
TEST(ReplyParse, ValidReplyIsDecoded) {
  const auto bytes = InitReply();
  NP_REPLY r;
  ASSERT_EQ(PrtParseIctl(bytes, r, static_cast<std::uint32_t>(bytes.size())), 0);
  EXPECT_EQ(r.ProtLength, 93u);
  EXPECT_EQ(r.Extension, 9u);
  EXPECT_EQ(r.FlagInfo, 0x20000000u);
  EXPECT_EQ(r.ReplyFlag1, 0x40000000u);
  EXPECT_EQ(r.ReplyFlag2, 0x04000000u);
  EXPECT_EQ(r.LogicalPrinter, 1u);
  EXPECT_EQ(std::string(r.RequestId.data(), 8), "00000007");
  EXPECT_EQ(r.DataLength, 29u);
  // Data points into the received bytes and is no copy, so the buffer must outlive the decoded
  // reply.
  EXPECT_EQ(r.Data, bytes.data() + 64);
}

// The parsers read the header from front to back and return the number of the first field that
// runs past the received bytes. With k = 21 the fields up to offset 19 fit and the word at 20 to
// 23 does not, so NPERR_PKUPRPYFG1 comes back.
TEST(ReplyParse, EachTruncationGivesItsCheckNumber) {
  // Received k bytes whose ProtLength says k: the first field that does not fit fails.
  struct Range {
    // from is the offset of a field and to is the largest received count that still cuts it, both
    // inclusive.
    std::uint32_t from, to;
    int check;
  };
  const Range ranges[] = {{0, 3, NPERR_PKUPPROTLN},  {4, 7, NPERR_PCKUPEXTNS},   {8, 11, NPERR_PCKUPCOM__},
                          {12, 15, NPERR_PKUPSUBCOM}, {16, 19, NPERR_PKUPFLGINF}, {20, 23, NPERR_PKUPRPYFG1},
                          {24, 27, NPERR_PKUPRPYFG2}, {28, 31, NPERR_PKUReserve}, {32, 35, NPERR_PKUPLGICPR},
                          {36, 43, NPERR_PKUPREQUET}, {44, 59, NPERR_PKUReserve2}, {60, 63, NPERR_PKUPRPLYLN},
                          // a whole header whose DataLength says more than arrived
                          {64, 92, NPERR_CHKPROTLEN}};
  struct Parser {
    std::uint32_t type;
    const char* command;
    const char* sub;
  };
  // The same reply serves all these parsers once its command and sub-command are patched, since
  // they share one header layout. Each pair here is one the parser accepts.
  const Parser parsers[] = {{PRT_REQ_ASGN, "ASGN", "    "}, {PRT_REQ_RELS, "RELS", "    "},
                            {PRT_REQ_OPEN, "OPEN", "    "}, {PRT_REQ_CLOS, "CLOS", "    "},
                            {PRT_REQ_WRT, "WRT ", "    "},  {PRT_REQ_ICTL, "ICTL", "INIT"},
                            {PRT_REQ_LOAD, "LOAD", "OVRD"}};
  for (const Parser& parser : parsers) {
    auto valid = InitReply();
    std::memcpy(valid.data() + 8, parser.command, 4);
    std::memcpy(valid.data() + 12, parser.sub, 4);
    NP_REPLY whole;
    // The uncut reply has to pass first; otherwise a failure further down could come from the
    // patched command and not from the cut.
    ASSERT_EQ(PrtParserOf(parser.type)(valid, whole, static_cast<std::uint32_t>(valid.size())), 0) << parser.command;
    for (const Range& range : ranges) {
      for (std::uint32_t k = range.from; k <= range.to; ++k) {
        // An exact-size copy: a parser that reads past the bytes is caught by the address sanitizer.
        std::vector<std::uint8_t> bytes(valid.begin(), valid.begin() + k);
        // Making the total length agree with k leaves the cut field as the only reason to fail.
        // Below four bytes there is no whole length word to patch.
        if (k >= 4) ktr::bytes::PutBe32(bytes.data(), k);
        NP_REPLY r;
        EXPECT_EQ(PrtParserOf(parser.type)(bytes, r, k), range.check) << parser.command << " received " << k;
      }
    }
  }
}

// The total length, the received count, the bytes really present and 64 + DataLength must all
// agree. Each row breaks one of these relations, and the last row shows that a bare header is
// valid.
TEST(ReplyParse, LengthChecks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Kept apart from the size of bytes because a caller may report more or less than the buffer
    // holds. A count of 93 over a 64-byte buffer has to fail without reading beyond it.
    std::uint32_t received;
    int check;
  };
  auto with = [](std::size_t at, std::uint32_t v) {
    auto b = InitReply();
    ktr::bytes::PutBe32(b.data() + at, v);
    return b;
  };
  // Shortens the bytes but leaves the total length at 93, as when a transfer ends early.
  auto cut = [](std::size_t n) {
    auto b = InitReply();
    b.resize(n);
    return b;
  };
  // Keeps the total consistent so that DataLength is the one wrong field. The sum must match
  // exactly: 64 + 20 = 84 is refused for a 93-byte record. For 0xFFFFFFDD the 32-bit sum wraps to
  // 29, which a plain "not more than received" test would let through.
  auto withDataLength = [](std::uint32_t total, std::uint32_t dataLength) {
    auto b = InitReply();
    b.resize(total);
    ktr::bytes::PutBe32(b.data(), total);
    ktr::bytes::PutBe32(b.data() + 60, dataLength);
    return b;
  };
  const Case cases[] = {
      {"ProtLength 100, 64 bytes arrived", with(0, 100), 64, NPERR_CHKPROTLEN},
      {"63 bytes whose ProtLength says 63", with(0, 63), 63, NPERR_PKUPRPLYLN},
      {"truncated without touching ProtLength", cut(70), 70, NPERR_CHKPROTLEN},
      {"received count beyond the buffer", cut(64), 93, NPERR_CHKPROTLEN},
      {"DataLength less than the record carries", withDataLength(93, 20), 93, NPERR_CHKPROTLEN},
      {"DataLength negative", withDataLength(93, 0xFFFFFFFF), 93, NPERR_CHKPROTLEN},
      {"DataLength wrapping the total", withDataLength(93, 0xFFFFFFDD), 93, NPERR_CHKPROTLEN},
      {"header only, DataLength 0", withDataLength(64, 0), 64, 0},
  };
  for (const Case& c : cases) {
    NP_REPLY r;
    EXPECT_EQ(PrtParseIctl(c.bytes, r, c.received), c.check) << c.name;
  }
  NP_REPLY r;
  const auto headerOnly = withDataLength(64, 0);
  ASSERT_EQ(PrtParseIctl(headerOnly, r, 64), 0);
  // Without data the pointer is null and does not point to the end of the header, so code that
  // reads Data has to look at DataLength first.
  EXPECT_EQ(r.Data, nullptr);
}

// The command is checked before the sub-command: a wrong command gives -5 and a wrong sub-command
// -7. Each parser has its own list of sub-commands, and four blanks are a value like the others,
// valid for ASGN but not for ICTL.
TEST(ReplyParse, CommandAndSubCommandPerParser) {
  struct Case {
    PrtParser parser;
    const char* command;
    const char* sub;
    int check;
  };
  // The comparison covers all four bytes and respects case: "WRT" followed by a zero byte is not
  // "WRT" followed by a blank, and "clos" is refused.
  const Case cases[] = {
      {&PrtParseIctl, "ICTL", "POLL", 0},         {&PrtParseIctl, "ICTL", "QURY", 0},
      {&PrtParseIctl, "ICTL", "READ", 0},         {&PrtParseIctl, "ICTL", "ICG ", 0},
      {&PrtParseIctl, "ICTL", "RTRY", 0},         {&PrtParseIctl, "ICTL", "TERM", 0},
      {&PrtParseIctl, "ICTL", "LOG ", -7},        {&PrtParseIctl, "ICTL", "    ", -7},
      {&PrtParseIctl, "IOCL", "INIT", -5},        {&PrtParseAsgn, "ASGN", "    ", 0},
      {&PrtParseAsgn, "ASGN", "INIT", -7},        {&PrtParseAsgn, "RELS", "    ", -5},
      {&PrtParseRels, "RELS", "    ", 0},         {&PrtParseOpen, "OPEN", "    ", 0},
      {&PrtParseClos, "CLOS", "    ", 0},         {&PrtParseWrt, "WRT ", "    ", 0},
      {&PrtParseWrt, "WRT\0", "    ", -5},        {&PrtParseLoad, "LOAD", "CGDT", 0},
      {&PrtParseLoad, "LOAD", "OVRD", 0},         {&PrtParseLoad, "LOAD", "INIT", -7},
      {&PrtParseClos, "clos", "    ", -5},
  };
  for (const Case& c : cases) {
    auto bytes = InitReply();
    // A fixed count of four is copied, since a string copy would stop at the zero in "WRT\0" and
    // leave the old byte in place.
    std::memcpy(bytes.data() + 8, c.command, 4);
    std::memcpy(bytes.data() + 12, c.sub, 4);
    NP_REPLY r;
    EXPECT_EQ(c.parser(bytes, r, static_cast<std::uint32_t>(bytes.size())), c.check) << c.command << "/" << c.sub;
  }
  EXPECT_EQ(PrtParserOf(PRT_REQ_WRT), &PrtParseWrt);
  // A type without a parser gives a null pointer, which a caller must test before calling through
  // it.
  EXPECT_EQ(PrtParserOf(6), nullptr);
}

// This check works on the header alone, before the data have been received, so that a length
// announced by the other side is never used to read more than the buffer can take. The limit
// itself is still accepted and one byte more is refused.
TEST(ReplyLength, AnnouncedDataLengthMustFitTheReplyBuffer) {
  struct Case {
    std::uint32_t dataLength;
    int check;
  };
  const Case cases[] = {{0, 0},
                        {84, 0},
                        {NP_MAX_REPLY_DATA, 0},
                        {NP_MAX_REPLY_DATA + 1, NPERR_CHKPROTLEN},
                        {0x7FFFFFFF, NPERR_CHKPROTLEN},
                        {0x80000000, NPERR_CHKPROTLEN},
                        {0xFFFFFFC0, NPERR_CHKPROTLEN},  // 64 + length wraps to 0
                        {0xFFFFFFFF, NPERR_CHKPROTLEN}};
  for (const Case& c : cases) {
    auto header = InitReply();
    header.resize(64);
    ktr::bytes::PutBe32(header.data() + 60, c.dataLength);
    // A marker value: on failure the output length must stay as it was, so a caller cannot take it
    // for a usable length.
    std::uint32_t length = 0xDEAD;
    EXPECT_EQ(PrtCheckReplyLength(header, NP_REPLY_BUFFER_SIZE, &length), c.check) << c.dataLength;
    EXPECT_EQ(length, c.check == 0 ? c.dataLength : 0xDEADu);
  }
  std::vector<std::uint8_t> shortHeader(63);
  // With 63 bytes the length field at 60 is incomplete. The output pointer may be null here
  // because the check fails before there is anything to store.
  EXPECT_EQ(PrtCheckReplyLength(shortHeader, NP_REPLY_BUFFER_SIZE, nullptr), NPERR_PKUPRPLYLN);
}

std::vector<std::uint8_t> PrtInfoBytes() {
  // The groups follow the fields: type at 7, address at 8, type detail at 12, model name at 36,
  // Bytes56 at 56, then Value60, Value64 and Value66 at the offsets in their names, buffer size at
  // 76 and effective size at 80, 84 bytes in all. The fields have distinct values, so one read
  // from a wrong offset shows up.
  return Hex(
      "01 02 03 04 | 05 06 07 | B0 | 7F 00 00 01 | 10 | 0D | 0E 0F 10 11 12 13 |"
      "20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F |"
      "4B 54 52 36 31 32 35 00 00 00 00 00 00 00 00 00 |"  // "KTR6125"
      "34 35 36 37 | 38 39 3A 3B | 00 00 01 00 | 00 40 | 00 41 | 44 45 46 47 48 49 4A 4B |"
      "00 00 80 00 | 00 00 10 00");
}

TEST(PrtInfo, FullBlockDecodes) {
  const auto bytes = PrtInfoBytes();
  // Guards the hand-written block itself: a lost or added byte would shift the later fields and
  // make the checks below misleading.
  ASSERT_EQ(bytes.size(), NP_PRTINFO_SIZE);
  NP_PRTINFO info;
  EXPECT_EQ(PrtParsePrtInfo(bytes, info, NP_PRTINFO_SIZE), 0);
  EXPECT_EQ(info.Value0, 0x0102);
  EXPECT_EQ(info.Value2, 0x0304);
  EXPECT_EQ(info.PrinterType, 0xB0);
  EXPECT_EQ(ToHex(info.Address.data(), 4), "7f 00 00 01");
  EXPECT_EQ(info.TypeDetail, 0x10);
  EXPECT_EQ(info.Model(), "KTR6125");
  EXPECT_EQ(info.Value60, 0x100u);
  EXPECT_EQ(info.Value64, 0x40);
  EXPECT_EQ(info.Value66, 0x41);
  EXPECT_EQ(info.BufferSize, 0x8000u);
  // The parser keeps the effective size as sent. Replacing it with the buffer size is done by
  // PrtTakePrinterInfo, not here.
  EXPECT_EQ(info.EffBufferSize, 0x1000u);
}

// A short block is no error for the parser. It returns 0, fills the fields that fit and leaves the
// rest alone, so the return value does not tell whether the block was complete; PrtTakePrinterInfo
// is the one that refuses 83 bytes.
TEST(PrtInfo, ShortBlockStopsAtTheFirstFieldThatDoesNotFit) {
  auto bytes = PrtInfoBytes();
  // With 60 bytes Bytes56 ends exactly at the cut, and Value60 is the first field that does not
  // fit.
  bytes.resize(60);
  NP_PRTINFO info;
  // Values set beforehand tell a field that was left alone from one that was set to zero.
  info.Value60 = 0xAAAA;
  info.BufferSize = 1234;
  info.EffBufferSize = 5678;
  EXPECT_EQ(PrtParsePrtInfo(bytes, info, 60), 0);
  EXPECT_EQ(info.Model(), "KTR6125");
  EXPECT_EQ(ToHex(info.Bytes56.data(), 4), "38 39 3a 3b");
  EXPECT_EQ(info.Value60, 0xAAAAu);
  EXPECT_EQ(info.BufferSize, 1234u);
  EXPECT_EQ(info.EffBufferSize, 5678u);

  // A length larger than the bytes given never reads past them.
  NP_PRTINFO other;
  EXPECT_EQ(PrtParsePrtInfo(bytes, other, 84), 0);
  // The smaller of the given length and the bytes present sets the end, so this field keeps its
  // default.
  EXPECT_EQ(other.BufferSize, 0u);
}

// Decodes the data part given as hex into a fresh work area.
ProtocolWorkArea Walk(std::string_view hexData, std::uint32_t* countFlags = nullptr,
                      ProtocolWorkArea area = ProtocolWorkArea{}) {
  // The bytes live only until this function returns. The checks on the returned area therefore
  // look at decoded values, not at data it might point to.
  const auto data = Hex(hexData);
  NP_REPLY reply;
  reply.DataLength = static_cast<std::uint32_t>(data.size());
  // Follows the parsers, which also give a null pointer for a reply without data.
  reply.Data = data.empty() ? nullptr : data.data();
  // The area is this function's own copy, so a test can pass in a prepared state, or the result of
  // an earlier walk, and compare afterwards without its original being changed.
  PrtDecodeItemList(reply, area, countFlags);
  return area;
}

// An item starts with a two-byte tag and a two-byte length. For a status item the walk ignores
// that length and looks at the ninth byte: 0 means 9 bytes in all, 2 means that two more detail
// bytes follow.
TEST(Items, StatusItemLengthComesFromItsNinthByte) {
  // Short form: 9 bytes whatever Length says; the counters that follow are found.
  auto a = Walk("10 04 00 63 15 A9 07 20 00 | 10 30 00 10 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04");
  // Tag 0x1004 is taken as a status item just like 0x1002. Its length says 0x63 = 99, more than
  // the 29 bytes there; a walk that used it would never reach the counters.
  EXPECT_EQ(a.Status.Tag, 0x1004);
  EXPECT_EQ(a.Status.Length, 0x63);
  EXPECT_EQ(a.Status.Code, 0x15A9);
  EXPECT_EQ(ToHex(a.Status.Detail.data(), 4), "07 20 00 00");
  // The extra parentheses keep the macro from splitting its argument at the commas.
  EXPECT_EQ(a.Counters.Count, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));

  // Long form: ninth byte 2, D2 and D3 follow, 11 bytes.
  a = Walk("10 02 00 00 40 A0 85 01 02 01 09 | 10 30 00 10 00 00 00 07 00 00 00 00 00 00 00 09 00 00 00 00");
  // Here the length field is 0, and the counters are still found because the item is taken as 11
  // bytes.
  EXPECT_EQ(a.Status.Code, 0x40A0);
  // The ninth byte itself is not stored: the detail is bytes 7 and 8 followed by bytes 10 and 11.
  EXPECT_EQ(ToHex(a.Status.Detail.data(), 4), "85 01 01 09");
  EXPECT_EQ(a.Counters.Count[2], 9u);

  // A later short status does not keep the earlier D2 and D3.
  ProtocolWorkArea before = a;
  // The walk starts from an area whose last two detail bytes are 01 09. The short form carries no
  // such bytes, so they have to be set to zero, or the old ones would appear to belong to the new
  // status.
  a = Walk("10 02 00 05 40 A0 85 01 00", nullptr, before);
  EXPECT_EQ(ToHex(a.Status.Detail.data(), 4), "85 01 00 00");
}

// One data part holds items of each size rule in a row, so an item that is measured wrongly makes
// the ones behind it fail as well.
TEST(Items, FontListSheetAndFlagItems) {
  // The length field is 0, so the size of a font list comes from its entry count: 8 + 12 * 20 =
  // 248 bytes. An entry is a 16-byte name, two attribute bytes and two more bytes.
  std::string fonts = "08 50 00 00 00 07 00 0C";  // value 7, 12 entries
  for (int i = 0; i < 12; ++i) {
    char entry[80];
    std::snprintf(entry, sizeof entry, " 46 4F 4E 54 %02X 00 00 00 00 00 00 00 00 00 00 00 | %02X %02X | EE EE", i, i,
                  i + 1);
    fonts += entry;
  }
  std::uint32_t countFlags = 0;
  ProtocolWorkArea start;
  // Set beforehand, because the default of 0 would hide whether the item really clears the flag.
  start.Flag0104 = 1;
  const auto a = Walk(fonts +
                          "| 10 31 00 04 00 00 00 2A"
                          "| 01 04 00 0A 00 02 00 00 00 00 00 00 00 02"  // 0x0104 without a 1: cleared
                          "| 01 06 00 0A 00 02 00 00 00 03 00 00 00 01"  // 0x0106 with a 1: set
                          "| 77 77 00 03 01 02 03"                      // unknown: skipped by its length
                          "| 10 02 00 05 2C 00 D2 00 00",
                      &countFlags, start);
  EXPECT_EQ(a.FontList.Value, 7);
  // Twelve entries are announced and ten are kept. The walk must still step over all twelve,
  // otherwise the next item would be looked for inside the eleventh entry.
  EXPECT_EQ(a.FontList.Count, 10);
  EXPECT_EQ(std::string(a.FontList.Entries[9].Name.data(), 5), std::string("FONT\x09", 5));
  EXPECT_EQ(a.FontList.Entries[9].Attr1, 9);
  EXPECT_EQ(a.FontList.Entries[9].Attr2, 10);
  EXPECT_EQ(a.SheetItem.Value, 42u);
  // The caller learns through this word that a sheet item was seen.
  EXPECT_EQ(countFlags, NP_COUNTAREA_SHEETS);
  // The item lists two values, 0 and 2. The flag depends on whether a 1 is among them; the 0x0106
  // item has 3 and 1 and so sets its flag. The length 0x0A is 2 bytes of count plus 2 * 4 bytes of
  // values.
  EXPECT_EQ(a.Flag0104, 0);
  EXPECT_EQ(a.Flag0106, 1u);
  // The unknown item's length of 3 does not include its own tag and length, so the walk moves on
  // by 4 + 3 = 7 bytes.
  EXPECT_EQ(a.Status.Code, 0x2C00) << "the item after the skipped one is read";
  EXPECT_EQ(a.Status.Detail[0], 0xD2);
}

// An item is stored whole or not at all. When it does not fit in what is left, the walk ends there
// and the area keeps its earlier values.
TEST(Items, ItemsReachingPastTheDataPartEndTheWalk) {
  const char* cases[] = {
      "10 02 00 05 3A 00 01",                          // status cut
      "10 02 00 07 3A 00 01 01 02 05",                 // long status cut
      "10 30 00 10 00 00 00 01 00 00 00 02",           // counters cut
      "08 50 00 00 00 00 00 02 41 42 43",          // font list announcing 2 entries, 3 bytes there
      "01 04 00 00 00 05 00 00 00 01",                 // 0x0104 announcing 5 values, 1 there
      "10 31 00 04 00 00",                             // sheet item cut
      "10",                                            // not even a tag and length
  };
  for (const char* hex : cases) {
    // Values that no row contains, so a partly stored item is noticed. The cut counter item does
    // carry a first counter of 1, and 77 must remain all the same.
    ProtocolWorkArea start;
    start.Status.Code = 0x1111;
    start.Counters.Count[0] = 77;
    start.Flag0104 = 1;
    const auto a = Walk(hex, nullptr, start);
    EXPECT_EQ(a.Status.Code, 0x1111) << hex;
    EXPECT_EQ(a.Counters.Count[0], 77u) << hex;
    EXPECT_EQ(a.Flag0104, 1) << hex;
    EXPECT_EQ(a.SheetItem.Value, 0u) << hex;
  }
}

// The first step looks for a row whose text begins the model name. Its bits are final unless they
// include 0x100000; then, or when no row matches, the printer type is consulted. If the type is
// unknown too, the row's bits stay, or 0x00300000 is used when there was no row.
TEST(Family, ModelTableThenPrinterType) {
  const NP_MODELFAMILY table[] = {{"R2273", 0x50000000}, {"R2278", 0x30000000}, {"R2247MT", 0x00500000},
                                  {"KTR31", 0x00510000}, {"MW-210", 0x00001000}};
  struct Case {
    const char* model;
    std::uint8_t type;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {"R2278NT", 0x90, 0x30000000},   // a row without 0x100000 wins over the type
      {"MW-210X", 0x42, 0x00001000},
      {"R2247MT", 0x91, 0x30000000},   // row bits with 0x100000: the type decides
      {"R2247MT", 0x42, 0x00500000},   // ... and an unknown type keeps the row's bits
      {"KTR31", 0xB0, 0x50000000},
      {"NOSUCH", 0x80, 0x50000000},
      {"NOSUCH", 0xC1, 0x30000000},
      {"NOSUCH", 0x42, 0x00300000},
      {"R227", 0x42, 0x00300000},      // shorter than the row's text: no match
  };
  for (const Case& c : cases) {
    NP_PRTINFO info;
    // Fills the rest of the field with zeros, so the name is ended properly; the names in the
    // table are all shorter than the field.
    std::strncpy(info.ModelName.data(), c.model, info.ModelName.size());
    info.PrinterType = c.type;
    EXPECT_EQ(PrtFamilyBits(info, table), c.bits) << c.model << " " << int(c.type);
  }
}

// Rows that differ in a single column show what decides. With 0x20000000, 0x40000000 and
// 0x01000000 the result is 4 for an unchanged status and 3 for a changed one, while 0x40000400
// gives 2 in both cases. The all-zero row gives 1.
TEST(ReplyResult, FlagWordsGiveTheResult) {
  struct Case {
    std::uint32_t f, r1, r2;
    bool unchanged;
    int result;
    bool clearOpen;
  };
  const Case cases[] = {
      {0, 0, 0, true, 1, false},
      {0x20000000, 0x40000400, 0x04000000, true, 2, false},
      {0x20000000, 0x40000400, 0x08000000, false, 2, false},
      {0x20000000, 0x40001000, 0x08000000, true, 2, false},
      {0x20000000, 0x40000100, 0x04000000, true, 2, true},
      {0x20000000, 0x40020000, 0x04000000, true, 5, false},
      {0x20000000, 0x40000800, 0x04000000, false, 3, false},
      {0x20000000, 0x40000000, 0x01000000, true, 4, false},
      {0x20000000, 0x40000000, 0x01000000, false, 3, false},
      {0x20000000, 0x40000000, 0x04000000, true, 5, false},
      {0x20000000, 0x40000000, 0x04000000, false, 3, false},
      {0x20000000, 0x40000000, 0, true, 2, false},
      {0x20000000, 0x80000000, 0, true, 1, false},
      {0x20000000, 0x80000001, 0, true, 4, false},
      {0x20000000, 0x00002000, 0, true, 2, false},
      {0x20000000, 0, 0, true, 4, false},
      {0x20000000, 0, 0, false, 3, false},
      {0x01000000, 0x80000000, 0x04000000, true, 2, false},
      {0x10000000, 0, 0, true, 4, false},
  };
  for (const Case& c : cases) {
    const auto r = PrtReplyResult(c.f, c.r1, c.r2, c.unchanged);
    EXPECT_EQ(r.Result, c.result) << std::hex << c.f << " " << c.r1 << " " << c.r2 << " " << c.unchanged;
    EXPECT_EQ(r.ClearFileOpen, c.clearOpen) << std::hex << c.f << " " << c.r1 << " " << c.r2;
  }
  NP_STATUS a{0x1002, 5, 0x3A00, {1, 1, 0, 0}};
  NP_STATUS b = a;
  EXPECT_TRUE(PrtStatusUnchanged(a, b));
  // Changes the last detail byte alone, to show that the comparison covers all four and not just
  // the two of the short form.
  b.Detail[3] = 1;
  EXPECT_FALSE(PrtStatusUnchanged(a, b));
}

}  // namespace
}  // namespace ktr::protocol
