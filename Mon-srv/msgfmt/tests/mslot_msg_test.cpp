#include <gtest/gtest.h>

#include <vector>

#include "Mon-srv/msgfmt/mslot_msg.h"

namespace ktr::msg {
namespace {

using Bytes = std::vector<BYTE>;

Bytes ToBytes(std::span<const BYTE> s) { return Bytes(s.begin(), s.end()); }

TEST(MslotHeader, EncodesEightLittleEndianWordsInOrder) {
  MslotHeader h{24, 0, 0x1080, 0x0102, 16, 48, 0x001E, 8};
  std::array<BYTE, 16> out{};
  EncodeMslotHeader(h, out);
  const Bytes expected = {0x18, 0x00, 0x00, 0x00, 0x80, 0x10, 0x02, 0x01,
                          0x10, 0x00, 0x30, 0x00, 0x1E, 0x00, 0x08, 0x00};
  EXPECT_EQ(ToBytes(out), expected);
  auto back = DecodeMslotHeader(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
  EXPECT_FALSE(DecodeMslotHeader(std::span<const BYTE>(out.data(), 15)).has_value());
}

TEST(MslotHeader, StopAndEndedRecordsHaveTheirExactBytes) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes expected;
  };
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

  EXPECT_TRUE(BuildMslotMessage(1, 0, 1, 2, Bytes(0xFFFF - 16)).has_value());
  EXPECT_FALSE(BuildMslotMessage(1, 0, 1, 2, Bytes(0xFFFF - 15)).has_value());
}

TEST(MslotHeader, WellFormedOnlyWhenBothLengthsFitTheBytesRead) {
  struct Case {
    WORD total, payloadLength;
    std::size_t bytesRead;
    bool expected;
  };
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
