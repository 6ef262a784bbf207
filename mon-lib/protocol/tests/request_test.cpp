// Requests: exact bytes of each request (written out by hand from the record
// layout), the builders' limits and the composer's choices.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "mon-lib/protocol/np_request.h"
#include "mon-lib/protocol/tests/hex.h"

namespace ktr::protocol {
namespace {

using testing::Hex;
using testing::ToHex;

// The header after the command: sub-command, flag words, reserved, logical printer 1,
// request id "00000007", 16 zero bytes.
constexpr const char* kId7 = "30 30 30 30 30 30 30 37";

// The common starting point for the byte tests. ConvJobId becomes the request id as eight
// lower-case hexadecimal digits, 7 giving "00000007" and 0x2a giving "0000002a", while JobId goes
// into the OPEN item as decimal text.
NP_COMPOSE_INPUT Port7() {
  NP_COMPOSE_INPUT in;
  in.TargetLogicalPrint = 1;
  in.ConvJobId = 7;
  in.JobId = 7;
  return in;
}

std::vector<std::uint8_t> Compose(const NP_COMPOSE_INPUT& in, std::uint32_t type, std::uint32_t sub) {
  // The buffer starts as 0xEE, not zero, so a byte of the record that the composer forgets to
  // write shows up in the comparison.
  std::vector<std::uint8_t> buffer(NP_REQ_BUFFER_SIZE, 0xEE);
  // A start value that cannot be right, so the composer has to store the length itself.
  std::uint32_t length = 12345;
  std::u16string label;
  // The composer returns 1 for success, the reverse of the builders, where 0 is success. The label
  // is for failures and must stay empty.
  EXPECT_EQ(PrtComposeRequest(in, type, sub, buffer, &length, &label), 1) << "type " << type << " sub " << sub;
  EXPECT_TRUE(label.empty());
  buffer.resize(length);
  return buffer;
}

// The numeric parts of the id are written high byte first and its last eight bytes as they stand.
// They fill the 16 header bytes at offset 44 that the other composed requests here leave at zero.
// The total is 0x68 = 104, 64 header bytes plus 40 data bytes, with the system name padded by
// zeros to 16.
TEST(RequestBytes, AsgnCarriesUniqueIdInWireOrderAndFortyDataBytes) {
  NP_COMPOSE_INPUT in;
  in.TargetLogicalPrint = 3;
  in.ConvJobId = 0x2a;
  in.UniqueId = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  const auto expected = Hex(
      "00 00 00 68 | 00 00 00 00 | 41 53 47 4E | 20 20 20 20"
      "80 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00"
      "00 00 00 03 | 30 30 30 30 30 30 32 61 | 12 34 56 78"
      "9A BC DE F0 | 01 02 03 04 05 06 07 08 | 00 00 00 28"
      "57 49 4E 4E 54 00 00 00 00 00 00 00 00 00 00 00"
      "32 30 31 30 | 42 50 50 4E 4C 50 30 31 | 00 00 00 00 00 00 00 00 | 00 00 01 2C");
  EXPECT_EQ(ToHex(Compose(in, PRT_REQ_ASGN, 0)), ToHex(expected));
}

// The first word must equal 64 plus the data length, so header-only requests say 0x40. The QURY
// data are a count of 2, the codes 0x0850 and 0x0104, and two zero bytes, which makes 8 and a
// total of 0x48.
TEST(RequestBytes, HeaderOnlyAndSmallRequests) {
  struct Case {
    const char* name;
    std::uint32_t type, sub;
    std::string expected;
  };
  const std::string id = kId7;
  // The 16 zero bytes between the request id and the data length; each row appends its own length
  // after them.
  const std::string tail = " | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | ";
  const Case cases[] = {
      {"RELS", PRT_REQ_RELS, 0,
       "00 00 00 40 | 00 00 00 00 | 52 45 4C 53 | 20 20 20 20 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | 00 00 00 01 | " + id + tail + "00 00 00 00"},
      {"CLOS", PRT_REQ_CLOS, 0,
       "00 00 00 40 | 00 00 00 00 | 43 4C 4F 53 | 20 20 20 20 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | 00 00 00 01 | " + id + tail + "00 00 00 00"},
      {"ICTL INIT", PRT_REQ_ICTL, 0,
       "00 00 00 40 | 00 00 00 00 | 49 43 54 4C | 49 4E 49 54 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | 00 00 00 01 | " + id + tail + "00 00 00 00"},
      {"ICTL TERM", PRT_REQ_ICTL, 1,
       "00 00 00 40 | 00 00 00 00 | 49 43 54 4C | 54 45 52 4D | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | 00 00 00 01 | " + id + tail + "00 00 00 00"},
      {"ICTL RTRY", PRT_REQ_ICTL, 4,
       "00 00 00 40 | 00 00 00 00 | 49 43 54 4C | 52 54 52 59 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | 00 00 00 01 | " + id + tail + "00 00 00 00"},
      {"ICTL QURY", PRT_REQ_ICTL, 5,
       "00 00 00 48 | 00 00 00 00 | 49 43 54 4C | 51 55 52 59 | 80 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | 00 00 00 01 | " + id + tail + "00 00 00 08 | 00 02 08 50 01 04 00 00"},
      {"ICTL POLL wait 10", PRT_REQ_ICTL, 7,
       "00 00 00 44 | 00 00 00 00 | 49 43 54 4C | 50 4F 4C 4C | 80 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | 00 00 00 01 | " + id + tail + "00 00 00 04 | 00 00 00 0A"},
      {"ICTL POLL wait 0", PRT_REQ_ICTL, 8,
       "00 00 00 44 | 00 00 00 00 | 49 43 54 4C | 50 4F 4C 4C | 80 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | 00 00 00 01 | " + id + tail + "00 00 00 04 | 00 00 00 00"},
      {"OPEN without item", PRT_REQ_OPEN, 0,
       "00 00 00 40 | 00 00 00 00 | 4F 50 45 4E | 20 20 20 20 | 01 00 00 00 | 00 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | 00 00 00 01 | " + id + tail + "00 00 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(Compose(Port7(), c.type, c.sub)), ToHex(Hex(c.expected))) << c.name;
  }
}

// The item has a 4-byte header whose second half counts what follows, then two sub-items, each
// with a number, a text length and the text: first the job number, then the document name. For job
// 12 and "AB" that is (4 + 2) + (4 + 2) = 12 = 0x0C, so the data take 16 bytes and the record
// 0x50. An empty name keeps its sub-item with length 0.
TEST(RequestBytes, OpenWithDocumentItem) {
  struct Case {
    const char* name;
    std::uint32_t jobId;
    std::string_view document;
    std::uint8_t type, detail;
    std::uint32_t copyMode;
    std::string expected;
  };
  const std::string head = "00 00 00 01 | 30 30 30 30 30 30 30 37 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | ";
  const Case cases[] = {
      {"job 7, empty name, type B0", 7, "", 0xB0, 0, 0,
       "00 00 00 4D | 00 00 00 00 | 4F 50 45 4E | 20 20 20 20 | 01 00 00 00 | 80 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | " + head + "00 00 00 0D | 22 00 00 09 | 00 01 00 01 37 | 00 02 00 00"},
      {"job 12, name AB, type 90 detail 10, copy mode 2", 12, "AB", 0x90, 0x10, 2,
       "00 00 00 50 | 00 00 00 00 | 4F 50 45 4E | 20 20 20 20 | 81 00 00 00 | 80 00 00 00 | 00 00 00 00 |"
       " 00 00 00 00 | " + head + "00 00 00 10 | 22 00 00 0C | 00 01 00 02 31 32 | 00 02 00 02 41 42"},
  };
  for (const Case& c : cases) {
    NP_COMPOSE_INPUT in = Port7();
    in.JobId = c.jobId;
    in.DocumentName = c.document;
    in.PrinterType = c.type;
    in.TypeDetail = c.detail;
    in.CopyMode = c.copyMode;
    // Without attribute 2 the composer would send a bare OPEN, and the name would not appear at
    // all.
    in.JobAttribute = 2;
    EXPECT_EQ(ToHex(Compose(in, PRT_REQ_OPEN, 0)), ToHex(Hex(c.expected))) << c.name;
  }
}

// The item needs attribute 2 and a suitable printer: type 0xB0, or type 0x90 with detail 0x10.
// Detail 0x10 does not help type 0x91.
TEST(RequestBytes, OpenItemOnlyForJobAttributeTwoOnItsPrinterTypes) {
  struct Case {
    std::uint32_t attribute;
    std::uint8_t type, detail;
    bool item;
  };
  const Case cases[] = {{2, 0xB0, 0, true},   {2, 0x90, 0x10, true}, {2, 0x90, 0x11, false},
                        {1, 0xB0, 0, false},  {2, 0x91, 0x10, false}, {0, 0x90, 0x10, false}};
  for (const Case& c : cases) {
    NP_COMPOSE_INPUT in = Port7();
    in.JobAttribute = c.attribute;
    in.PrinterType = c.type;
    in.TypeDetail = c.detail;
    const auto bytes = Compose(in, PRT_REQ_OPEN, 0);
    const std::uint32_t word1 = ktr::bytes::GetBe32(bytes.data() + NP_HEADER::Word1);
    // An OPEN without the item is a bare header, so any size beyond it means that the item was
    // added. The second flag word has to announce the same thing.
    EXPECT_EQ(bytes.size() > NP_HEADER_SIZE, c.item) << int(c.type) << " attr " << c.attribute;
    EXPECT_EQ(word1, c.item ? 0x80000000u : 0u);
  }
}

TEST(RequestBytes, OpenDocumentNameIsCutAt510Bytes) {
  NP_COMPOSE_INPUT in = Port7();
  const std::string name(600, 'x');
  in.DocumentName = name;
  in.JobAttribute = 2;
  in.PrinterType = 0xB0;
  const auto bytes = Compose(in, PRT_REQ_OPEN, 0);
  // item header 4, sub-item 1 "7" 5, sub-item 2 header 4, 510 text bytes.
  ASSERT_EQ(bytes.size(), 64u + 4 + 5 + 4 + 510);
  // The item's length leaves out its own 4-byte header: 4 + 1 for the job number and 4 + 510 for
  // the name make 519.
  EXPECT_EQ(ktr::bytes::GetBe16(bytes.data() + 64 + 2), 1 + 8 + 510);
  // The offset steps over the header, the item header and the 5-byte first sub-item to the text
  // length of the second. It must show the cut length, not the 600 that was asked for.
  EXPECT_EQ(ktr::bytes::GetBe16(bytes.data() + 64 + 4 + 5 + 2), 510);
}

TEST(RequestBytes, DocumentNameInTheAnsiCodePage) {
  // "報告" is 95 F1 8D 90 in code page 932.
  const std::string name = PrtDocumentNameAnsi(u"報告");
  EXPECT_EQ(ToHex(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), "95 f1 8d 90");
  // A double-byte character that would straddle byte 510 is left out whole.
  const std::string cut = PrtDocumentNameAnsi(std::u16string(509, u'a') + u"報告");
  EXPECT_EQ(cut, std::string(509, 'a'));
  // The counterpart that just fits: 508 + 2 = 510, so the first double-byte character stays and
  // the second is dropped.
  EXPECT_EQ(PrtDocumentNameAnsi(std::u16string(508, u'a') + u"報告").size(), 510u);
  EXPECT_EQ(PrtDocumentNameAnsi(u""), "");
}

TEST(RequestBytes, WrtCarriesStatusWordAndData) {
  NP_COMPOSE_INPUT in = Port7();
  // The input holds a view of this array, not a copy, so the array has to live until the request
  // is composed.
  const std::uint8_t data[] = {0x1B, 0x45, 0x41, 0x0C};
  in.PrintData = data;
  const auto expected = Hex(
      "00 00 00 44 | 00 00 00 00 | 57 52 54 20 | 20 20 20 20 | 80 00 00 00 | C0 00 00 00 | 00 00 00 00 |"
      "00 00 00 00 | 00 00 00 01 | 30 30 30 30 30 30 30 37 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 |"
      "00 00 00 04 | 1B 45 41 0C");
  EXPECT_EQ(ToHex(Compose(in, PRT_REQ_WRT, 0)), ToHex(expected));
}

// Below 180 the wait is 30, from 180 it is 90 and from 300 it is 180. Above 900 it grows with the
// time-out and stays 720 below it, so 1000 gives 280. A negative time-out counts as a small one
// and must not turn into a huge unsigned wait.
TEST(RequestBytes, PollWaitFollowsReceiveTimeout) {
  const std::pair<std::int32_t, std::uint32_t> cases[] = {{60, 30},   {179, 30},  {180, 90},  {299, 90},
                                                          {300, 180}, {899, 180}, {900, 180}, {1000, 280},
                                                          {-5, 30}};
  for (auto [timeout, wait] : cases) {
    NP_COMPOSE_INPUT in = Port7();
    in.RecvTimeout = timeout;
    const auto bytes = Compose(in, PRT_REQ_ICTL, NP_ICTL_POLL);
    ASSERT_EQ(bytes.size(), 68u);
    EXPECT_EQ(ktr::bytes::GetBe32(bytes.data() + 64), wait) << "time-out " << timeout;
  }
}

// Sequences 1, 2 and 3 each have their own top bits in the second flag word; other values such as
// 0 and 9 share 0xC0200000. The three data bytes are not padded, so the total is 64 + 3 = 0x43.
TEST(RequestBytes, LoadControlWordBySequenceAndOverlayData) {
  const std::pair<std::uint8_t, const char*> words[] = {
      {1, "80 20 00 00"}, {2, "00 20 00 00"}, {3, "40 20 00 00"}, {0, "C0 20 00 00"}, {9, "C0 20 00 00"}};
  for (auto [sequence, word] : words) {
    NP_COMPOSE_INPUT in = Port7();
    const std::uint8_t data[] = {0xAA, 0xBB, 0xCC};
    in.LoadData = data;
    in.LoadSequence = sequence;
    const std::string expected =
        std::string("00 00 00 43 | 00 00 00 00 | 4C 4F 41 44 | 4F 56 52 44 | 80 00 00 00 | ") + word +
        " | 00 00 00 00 | 00 00 00 00 | 00 00 00 01 | 30 30 30 30 30 30 30 37 |"
        " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 00 00 00 03 | AA BB CC";
    EXPECT_EQ(ToHex(Compose(in, PRT_REQ_LOAD, NP_LOAD_OVRD)), ToHex(Hex(expected))) << "sequence " << int(sequence);
  }
}

TEST(RequestBytes, CgdtLeavesCallerPlacedDataBehindTheHeader) {
  std::vector<std::uint8_t> buffer(NP_REQ_BUFFER_SIZE, 0);
  const std::uint8_t placed[] = {0x10, 0x20, 0x30, 0x40, 0x50};
  std::copy(std::begin(placed), std::end(placed), buffer.begin() + 64);
  NP_COMPOSE_INPUT in = Port7();
  // The data view points into the output buffer itself, at the place where the data belong. The
  // builder must neither clear nor overwrite that area, which it does do for other requests when
  // it fills unwritten data bytes with zeros.
  in.LoadData = std::span<const std::uint8_t>(buffer.data() + 64, sizeof placed);
  in.LoadSequence = 3;
  std::uint32_t length = 0;
  // Called directly because the Compose helper brings its own buffer. The label pointer may be
  // null when the caller has no use for it.
  ASSERT_EQ(PrtComposeRequest(in, PRT_REQ_LOAD, NP_LOAD_CGDT, buffer, &length, nullptr), 1);
  EXPECT_EQ(length, 69u);
  EXPECT_EQ(ToHex(buffer.data() + 8, 8), "4c 4f 41 44 43 47 44 54");
  EXPECT_EQ(ktr::bytes::GetBe32(buffer.data() + NP_HEADER::Word1), 0x40200000u);
  EXPECT_EQ(ToHex(buffer.data() + 64, 5), "10 20 30 40 50");
}

// This kind has its own layout: the command is "IOCL", the logical printer sits at 36 and not 32,
// the request id at 40 and not 36, and the data length at 64. The data length thus takes up the
// first four bytes behind a normal header, which is why DataLength 4 gives a record of 68.
TEST(RequestBytes, IoclLogHeaderIs68Bytes) {
  NP_ICTL_PARAM p;
  p.Kind = NP_ICTL_LOG;
  p.FlagInfo = 0x11223344;
  p.Value = 0xCAFEF00D;
  p.LogicalPrinter = 2;
  p.RequestId = "abcdef01";
  p.DataLength = 4;
  std::vector<std::uint8_t> out(128, 0xEE);
  std::uint32_t length = 0;
  ASSERT_EQ(PrtBuildIctl(p, out, &length), 0);
  ASSERT_EQ(length, 68u);
  const auto expected = Hex(
      "00 00 00 44 | 00 00 00 00 | 49 4F 43 4C | 4C 4F 47 20 | 11 22 33 44 | CA FE F0 0D |"
      "00 00 00 00 00 00 00 00 00 00 00 00 | 00 00 00 02 | 61 62 63 64 65 66 30 31 |"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 00 00 00 04");
  EXPECT_EQ(ToHex(out.data(), 68), ToHex(expected));
  EXPECT_EQ(out[68], 0xEE) << "nothing is written behind the record";

  // The record may now end at 64 + 3 = 67, but the length field needs the bytes 64 to 67, so it is
  // refused as a whole.
  p.DataLength = 3;
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(PrtBuildIctl(p, out, &length), NPERR_OVERLIMIT);
  EXPECT_EQ(out[64], 0xEE) << "the field at 64 was not written";
}

// A builder writes field by field and stops at the first one that would pass 64 + DataLength. The
// fields before it are already in the buffer, so after a failure the buffer must not be sent; the
// untouched length tells nothing new was completed.
TEST(RequestBuilders, RefuseFieldsPastTheRecordLimit) {
  std::vector<std::uint8_t> out(256, 0xEE);
  std::uint32_t length = 99;
  struct Case {
    const char* name;
    std::function<int()> build;
    std::size_t firstUntouched;  // the first byte the failed builder must not have written
  };
  static constexpr std::uint16_t codes[] = {0x0850, 0x0104};
  const Case cases[] = {
      {"ASGN with DataLength 10 stops before its system name",
       [&] {
         NP_ASGN_PARAM p;
         p.DataLength = 10;
         p.SystemName = "WINNT";
         return PrtBuildAsgn(p, out, &length);
       },
       64},
      {"QURY with DataLength 3 writes the count, not the first code",
       [&] {
         NP_ICTL_PARAM p;
         p.Kind = NP_ICTL_QURY;
         // The record ends at 67. The count takes 64 and 65, and the first code would need 66 and
         // 67.
         p.DataLength = 3;
         p.Query = {2, codes};
         return PrtBuildIctl(p, out, &length);
       },
       66},
      {"QURY whose list is shorter than its count",
       [&] {
         NP_ICTL_PARAM p;
         p.Kind = NP_ICTL_QURY;
         p.DataLength = 8;
         // The count says 3 but the list has two codes: 64 + 2 + 2 * 2 = 70 is where the missing
         // third code would go.
         p.Query = {3, codes};
         return PrtBuildIctl(p, out, &length);
       },
       70},
      {"POLL without room for its wait",
       [&] {
         NP_ICTL_PARAM p;
         p.Kind = NP_ICTL_POLL;
         p.DataLength = 2;
         return PrtBuildIctl(p, out, &length);
       },
       64},
      {"WRT whose data are shorter than DataLength",
       [&] {
         static const std::uint8_t data[3] = {1, 2, 3};
         NP_WRT_PARAM p;
         p.DataLength = 4;
         p.Data = data;
         return PrtBuildWrt(p, out, &length);
       },
       64},
      {"OPEN item whose first text length passes its field",
       [&] {
         static NP_DOCITEM_BODY body;
         body.Length1 = 33;
         static NP_DOCITEM item;
         item.Body = &body;
         // The lengths agree with each other, 8 + 33 = 41, and 100 data bytes leave room, so the
         // refusal comes from the text field's own limit. The 4-byte item header at 64 is already
         // written by then.
         item.ItemLength = 41;
         NP_OPEN_PARAM p;
         p.Item = &item;
         p.DataLength = 100;
         return PrtBuildOpen(p, out, &length);
       },
       68},
      {"record longer than the output buffer",
       [&] {
         NP_REQUEST_PARAM p;
         p.DataLength = 300;
         // The span covers just the first 100 of the 256 bytes, so a write past its end would land
         // in byte 100, where the test can see it.
         return PrtBuildRels(p, std::span(out).first(100), &length);
       },
       100},
  };
  for (const Case& c : cases) {
    // The builders leave a partial record behind, so the marker bytes have to be restored before
    // each case. The lambdas refer to this same buffer and length.
    std::fill(out.begin(), out.end(), 0xEE);
    length = 99;
    EXPECT_EQ(c.build(), NPERR_OVERLIMIT) << c.name;
    EXPECT_EQ(length, 99u) << c.name;
    EXPECT_EQ(out[c.firstUntouched], 0xEE) << c.name;
  }
}

TEST(RequestBuilders, IctlKindsOutsideTheTableAndMissingBuffer) {
  std::vector<std::uint8_t> out(128);
  std::uint32_t length = 0;
  // The composer turns sub-codes 7 and 8 into POLL requests, but they are not kinds the builder
  // knows.
  for (std::uint32_t kind : {7u, 8u, 10u, 0xFFFFFFFFu}) {
    NP_ICTL_PARAM p;
    p.Kind = kind;
    EXPECT_EQ(PrtBuildIctl(p, out, &length), NPERR_OVERLIMIT) << kind;
  }
  NP_LOAD_PARAM load;
  load.Kind = 2;
  EXPECT_EQ(PrtBuildLoad(load, out, &length), NPERR_OVERLIMIT);
  // An empty buffer has its own error, distinct from a record that is too long.
  EXPECT_EQ(PrtBuildIctl(NP_ICTL_PARAM{}, std::span<std::uint8_t>(), &length), NPERR_NOBUFFER);
  EXPECT_EQ(PrtBuildAsgn(NP_ASGN_PARAM{}, std::span<std::uint8_t>(), &length), NPERR_NOBUFFER);
}

TEST(RequestBuilders, UnwrittenDataBytesAreZero) {
  // A POLL declared with 8 data bytes: the wait and four zero bytes, never stale buffer bytes.
  NP_ICTL_PARAM p;
  p.Kind = NP_ICTL_POLL;
  p.FlagInfo = NP_FLAG_REQUEST;
  p.Value = 30;
  p.DataLength = 8;
  std::vector<std::uint8_t> out(128, 0xEE);
  std::uint32_t length = 0;
  ASSERT_EQ(PrtBuildIctl(p, out, &length), 0);
  EXPECT_EQ(length, 72u);
  // The ninth byte lies just behind the 72-byte record and must keep its marker.
  EXPECT_EQ(ToHex(out.data() + 64, 9), "00 00 00 1e 00 00 00 00 ee");
}

// The composer differs from the builders here: it sets the length to 0 on failure instead of
// leaving it alone. The label names the request type that failed, and a type the composer does not
// know leaves the label as it was.
TEST(Composer, FailureWritesLabelAndLeavesLengthZero) {
  struct Case {
    const char* name;
    std::uint32_t type, sub;
    // Output buffer size; 80 is enough for a header but not for the 104 bytes of an ASGN, and 40
    // does not even hold a header.
    std::size_t buffer;
    std::size_t data;
    std::u16string label;
  };
  const Case cases[] = {
      {"ASGN in a short buffer", PRT_REQ_ASGN, 0, 80, 0, u"25-11"},
      {"OPEN in a short buffer", PRT_REQ_OPEN, 0, 40, 0, u"25-13"},
      {"CLOS in a short buffer", PRT_REQ_CLOS, 0, 40, 0, u"25-14"},
      {"WRT beyond the request buffer", PRT_REQ_WRT, 0, NP_REQ_BUFFER_SIZE, NP_MAX_REQ_DATA + 1, u"25-15"},
      {"ICTL sub-code outside the table", PRT_REQ_ICTL, 6, NP_REQ_BUFFER_SIZE, 0, u"25-16"},
      {"LOAD of an unknown kind", PRT_REQ_LOAD, 2, NP_REQ_BUFFER_SIZE, 0, u"25-17"},
      {"unknown request type", 6, 0, NP_REQ_BUFFER_SIZE, 0, u"untouched"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buffer(c.buffer);
    std::vector<std::uint8_t> data(c.data);
    NP_COMPOSE_INPUT in = Port7();
    in.PrintData = data;
    std::uint32_t length = 77;
    // A non-empty start text, so that leaving the label alone can be told from clearing it.
    std::u16string label = u"untouched";
    EXPECT_EQ(PrtComposeRequest(in, c.type, c.sub, buffer, &length, &label), 0) << c.name;
    EXPECT_EQ(length, 0u) << c.name;
    EXPECT_EQ(label, c.label) << c.name;
  }
}

}  // namespace
}  // namespace ktr::protocol
