/*
 * Pins the little-endian layout of mailslot messages: the header of eight words, the stop and
 * ended records, and the payloads of the start, end and status messages. Builders are compared
 * with literal bytes, and decoders are given both those bytes and damaged ones. Decoding a header
 * needs only its 16 bytes; whether its lengths agree with what was read is a second step,
 * IsWellFormed, which belongs before the payload is used.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Mon-srv/msgfmt/mslot_msg.h"

namespace ktr::msg {
namespace {

using Bytes = std::vector<BYTE>;

// Copies a span into a vector, which can be compared with the expected bytes in one step.
Bytes ToBytes(std::span<const BYTE> s) { return Bytes(s.begin(), s.end()); }

TEST(MslotHeader, EncodesEightLittleEndianWordsInOrder) {
  // In order: total, an unused 0, code, argument, source, destination, an extra word and the
  // payload length.
  MslotHeader h{24, 0, 0x1080, 0x0102, 16, 48, 0x001E, 8};
  std::array<BYTE, 16> out{};
  EncodeMslotHeader(h, out);
  const Bytes expected = {0x18, 0x00, 0x00, 0x00, 0x80, 0x10, 0x02, 0x01,
                          0x10, 0x00, 0x30, 0x00, 0x1E, 0x00, 0x08, 0x00};
  EXPECT_EQ(ToBytes(out), expected);
  auto back = DecodeMslotHeader(out);
  ASSERT_TRUE(back.has_value());
  // The header claims 24 bytes while only 16 are given, and it still decodes: the lengths are not
  // judged at this stage.
  EXPECT_EQ(*back, h);
  EXPECT_FALSE(DecodeMslotHeader(std::span<const BYTE>(out.data(), 15)).has_value());
}

TEST(MslotHeader, StopAndEndedRecordsHaveTheirExactBytes) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes expected;
  };
  // A stop record is a bare header with code 0xFFFE; the one from the control handler also has
  // 0xFFFF as its argument. An ended record adds two longs, the slot and the error, so 10055
  // appears as 47 27 00 00.
  const Case cases[] = {
      {"control handler to svc_main.req", ToBytes(MakeServiceStopRecord()),
       {0x10, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"main thread to svc_cmctl.req", ToBytes(MakeStopRecord(MslotClass::SMAIN, MslotClass::AcceptCtl)),
       {0x10, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"accept control to a session", ToBytes(MakeStopRecord(MslotClass::AcceptCtl, MslotClass::Session)),
       {0x10, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"message-control slot 5 ended", MakeEndedRecord(MslotClass::SMSGC, MslotClass::SMAIN, 5, 0),
       {0x18, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00,
        0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"accepting failed with 10055", MakeEndedRecord(MslotClass::AcceptCtl, MslotClass::SMAIN, 0, 10055),
       {0x18, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x47, 0x27, 0x00, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(MslotHeader, BuildPutsPayloadBehindHeaderAndBoundsItsLength) {
  auto empty = BuildMslotMessage(0x1001, 0, 48, 2, {});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 16u);
  EXPECT_EQ((*empty)[0], 16);
  EXPECT_EQ((*empty)[14], 0);

  const Bytes payload = {1, 2, 3};
  auto msg = BuildMslotMessage(0x1001, 7, 48, 2, payload);
  ASSERT_TRUE(msg.has_value());
  const Bytes expected = {0x13, 0, 0, 0, 0x01, 0x10, 7, 0, 48, 0, 2, 0, 0, 0, 3, 0, 1, 2, 3};
  EXPECT_EQ(*msg, expected);

  // The total is a WORD: 65,519 payload bytes and the header make exactly 65,535. One byte more
  // cannot be expressed, so no message is built.
  EXPECT_TRUE(BuildMslotMessage(1, 0, 1, 2, Bytes(0xFFFF - 16)).has_value());
  EXPECT_FALSE(BuildMslotMessage(1, 0, 1, 2, Bytes(0xFFFF - 15)).has_value());
}

TEST(MslotHeader, WellFormedOnlyWhenBothLengthsFitTheBytesRead) {
  struct Case {
    WORD total, payloadLength;
    std::size_t bytesRead;
    bool expected;
  };
  // More bytes read than the total is accepted, and so is a total of 0, as only upper bounds are
  // checked. A total of 24 with a payload length of 9 fails because 16 + 9 = 25. The last case
  // needs a sum wider than 16 bits, where 16 + 0xFFFF would wrap to 15.
  const Case cases[] = {
      {16, 0, 16, true},   {24, 8, 24, true},    {24, 8, 30, true},  {25, 8, 24, false},
      {24, 9, 24, false},  {16, 0, 15, false},   {0, 0, 16, true},   {16, 0xFFFF, 100, false},
  };
  for (const auto& c : cases) {
    MslotHeader h;
    h.total = c.total;
    h.payloadLength = c.payloadLength;
    EXPECT_EQ(IsWellFormed(h, c.bytesRead), c.expected)
        << "total " << c.total << " payload " << c.payloadLength << " read " << c.bytesRead;
  }
}

}  // namespace
}  // namespace ktr::msg

namespace ktr::msg {
namespace {

TEST(SlotMessages, StartReplyPayloadReadsBackAndNeedsItsFields) {
  // The two capabilities combine to 0x11. The slot word has four different bytes, so a wrong order
  // would show.
  const StartReply reply{0x01020304, 10, StartCapability::Application | StartCapability::HostItems};
  const auto bytes = EncodeStartReply(reply);
  EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.end()),
            (std::vector<BYTE>{4, 3, 2, 1, 10, 0, 0, 0, 0x11, 0, 0, 0}));
  EXPECT_EQ(DecodeStartReply(bytes), reply);
  EXPECT_EQ(DecodeStartReply(std::span<const BYTE>(bytes).first(kStartReplyReadSize)), reply)
      << "the last word carries no meaning";
  EXPECT_FALSE(DecodeStartReply(std::span<const BYTE>(bytes).first(kStartReplyReadSize - 1)).has_value());
}

TEST(SlotMessages, RepliesOfTheConversationHaveTheirExactBytes) {
  struct Case {
    const char* what;
    std::vector<BYTE> got;
    std::vector<BYTE> expected;
  };
  // The trailing arguments of MakeStartReply, 2 and 0x1E, go into the header's argument and extra
  // words, not into the payload. MakeWordMessage carries a single long, so its total is 16 + 4 =
  // 0x14, and 1024 is written as 00 04 00 00.
  const Case cases[] = {
      {"START-REP of slot 3", MakeStartReply(MslotClass::SMSGC, 3, 0, kSlotCapabilities),
       {0x1C, 0, 0, 0, 0x80, 0x10, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 0x0C, 0,  //
        3, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0, 0, 0}},
      {"no free slot, from the main thread, argument and extra word kept",
       MakeStartReply(MslotClass::SMAIN, 0, 10, 0, 2, 0x1E),
       {0x1C, 0, 0, 0, 0x80, 0x10, 2, 0, 0x02, 0, 0x30, 0, 0x1E, 0, 0x0C, 0,  //
        0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0}},
      {"END reply with status 0", MakeWordMessage(MslotCode::EndReply, 0, MslotClass::SMSGC, MslotClass::SNDMG, 0),
       {0x14, 0, 0, 0, 0x02, 0x10, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
      {"END handed to slot 1025-1", MakeWordMessage(MslotCode::End, 1, MslotClass::SMAIN, MslotClass::SMSGC, 1024),
       {0x14, 0, 0, 0, 0x01, 0x10, 1, 0, 0x02, 0, 0x10, 0, 0, 0, 4, 0, 0x00, 0x04, 0, 0}},
      {"SVCSTP with error 232", MakeWordMessage(MslotCode::SvcStp, 0, MslotClass::SMSGC, MslotClass::SNDMG, 232),
       {0x14, 0, 0, 0, 0xFF, 0x10, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 4, 0, 0xE8, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(SlotMessages, StartPayloadIsWrittenAsTheSendersDoAndReadBack) {
  const auto payload = EncodeStartPayload("\\\\.\\mailslot\\a", "hostB");
  // The leading 15 counts the 14 characters of the name and its terminator. The host has no length
  // of its own; it is followed by its terminator and one more zero, which the decoder ignores.
  const std::vector<BYTE> expected = {15, 0, '\\', '\\', '.', '\\', 'm', 'a', 'i', 'l', 's', 'l', 'o', 't', '\\',
                                      'a', 0, 'h', 'o', 's', 't', 'B', 0, 0};
  EXPECT_EQ(payload, expected);
  const auto back = DecodeStartPayload(payload);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->inbox, "\\\\.\\mailslot\\a");
  EXPECT_TRUE(back->hasHost);
  EXPECT_EQ(back->host, "hostB");
}

TEST(SlotMessages, StartPayloadLengthsAreCheckedBeforeUse) {
  struct Case {
    const char* what;
    std::vector<BYTE> payload;
    bool valid;
    std::string inbox;
    bool hasHost;
    std::string host;
  };
  // 70 characters without a terminator, to reach the limit of the host name.
  std::vector<BYTE> longHost = {2, 0, 'x', 0};
  longHost.insert(longHost.end(), 70, 'h');
  // The name length must be above 0, lie within the payload and end on a zero byte, or the whole
  // payload is refused. The host is treated more leniently: it may lack its terminator and is cut
  // at 63. Any byte after the name counts as a host, even a lone zero, which gives an empty one.
  const Case cases[] = {
      {"empty", {}, false, "", false, ""},
      {"one byte", {5}, false, "", false, ""},
      {"name length 0", {0, 0, 'a', 0}, false, "", false, ""},
      {"name runs past the payload", {9, 0, 'a', 'b', 0}, false, "", false, ""},
      {"name without its terminator", {2, 0, 'a', 'b'}, false, "", false, ""},
      {"only the name", {3, 0, 'a', 'b', 0}, true, "ab", false, ""},
      {"host without terminator", {2, 0, 'a', 0, 'h', 'o'}, true, "a", true, "ho"},
      {"a zero byte after the name", {2, 0, 'a', 0, 0}, true, "a", true, ""},
      {"host over 63 characters is cut", longHost, true, "x", true, std::string(63, 'h')},
  };
  for (const auto& c : cases) {
    const auto got = DecodeStartPayload(c.payload);
    ASSERT_EQ(got.has_value(), c.valid) << c.what;
    // Validity has already been compared, so an empty result here was expected and has no fields
    // to check.
    if (!got) continue;
    EXPECT_EQ(got->inbox, c.inbox) << c.what;
    EXPECT_EQ(got->hasHost, c.hasHost) << c.what;
    EXPECT_EQ(got->host, c.host) << c.what;
  }
}

}  // namespace
}  // namespace ktr::msg
