/*
 * Checks how a printer status code and its detail bytes become an operator message number with a
 * sub-number. The first test calls the mapping function directly, row by row. The second goes
 * through the shared entry, which takes the status from the port's job work area and writes its
 * result into the port's message record. There it also checks the return value and the text key,
 * which must be present even when no message fits.
 */
#include "mon-lib/lanopt/lan_errmap.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "mon-lib/conn/conn.h"
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/tests/port_fixture.h"

namespace {

using ktr::lanopt::LanErrMessage;
using ktr::lanopt::MapLanErrCode;

TEST(LanMapErrCode, TheTable) {
  struct Case {
    std::uint16_t c;
    std::uint8_t d1, d2, d3;
    LanErrMessage out;
  };
  // Message 0 means the code has no message. Several rows pin the edges of a range: for 0x15A8
  // with d1 0x0D the high half of d2 picks the sub-number, so 0x2F gives 2 and 0x30 gives 3, while
  // 0x50 lies past the range and gives 0. A d3 of 1 can change the message, as with 0x3A00, 0x36,
  // 1: 1074 with it, 1068 without. An unlisted d1 under 0x3A00, such as 0x77, still falls back to
  // 1060, whereas the unlisted code 0x1234 maps to nothing.
  const Case cases[] = {
      {0x0401, 0x14, 0, 0, {1120, 20}}, {0x0401, 0x15, 0, 0, {1120, 21}}, {0x0401, 0x16, 0, 0, {1120, 22}},
      {0x0401, 0x42, 0, 0, {1120, 2}},  {0x0401, 0x00, 0, 0, {1120, 0}},  {0x0403, 0x11, 0, 0, {1028, 0}},
      {0x0403, 0x39, 0, 0, {1010, 0}},  {0x0403, 0x12, 0, 0, {1001, 0}},
      {0x15A8, 0x0D, 0x10, 0, {1067, 1}}, {0x15A8, 0x0D, 0x2F, 0, {1067, 2}}, {0x15A8, 0x0D, 0x30, 0, {1067, 3}},
      {0x15A8, 0x0D, 0x40, 0, {1067, 4}}, {0x15A8, 0x0D, 0x00, 0, {1067, 0}}, {0x15A8, 0x0D, 0x50, 0, {1067, 0}},
      {0x15A8, 0x0C, 0x10, 0, {0, 0}},
      {0x15A9, 7, 1, 0, {1010, 11}},    {0x15A9, 7, 2, 0, {1010, 12}},    {0x15A9, 7, 3, 0, {1011, 0}},
      {0x15A9, 7, 4, 0, {0, 0}},        {0x15A9, 6, 1, 0, {0, 0}},
      {0x1A00, 0, 0, 0, {4000, 1}},     {0x2000, 9, 9, 9, {4000, 2}},
      {0x2A00, 3, 0, 0, {3000, 0}},     {0x2A00, 6, 0, 0, {4000, 6}},     {0x2A00, 4, 0, 0, {0, 0}},
      {0x2C00, 0xD1, 0, 0, {4000, 3}},  {0x2C00, 0xD2, 0, 0, {4000, 4}},  {0x2C00, 0xD3, 0, 0, {4000, 4}},
      {0x2C00, 0xD4, 0, 0, {0, 0}},
      {0x3600, 4, 0, 0, {1030, 0}},     {0x3600, 4, 1, 0, {0, 0}},
      {0x36A2, 0x0F, 4, 0, {1080, 4}},  {0x36A2, 0x0F, 3, 0, {0, 0}},
      {0x3A00, 0x01, 0x00, 0, {1060, 9}}, {0x3A00, 0x01, 0x1F, 0, {1060, 5}}, {0x3A00, 0x01, 0x20, 0, {1060, 6}},
      {0x3A00, 0x01, 0x30, 0, {1060, 7}}, {0x3A00, 0x01, 0x40, 0, {1060, 8}}, {0x3A00, 0x01, 0x50, 0, {1060, 0}},
      {0x3A00, 0x12, 2, 0, {1073, 0}},  {0x3A00, 0x12, 3, 0, {1060, 0}},
      {0x3A00, 0x33, 1, 1, {1073, 0}},  {0x3A00, 0x33, 1, 0, {1060, 0}},
      {0x3A00, 0x35, 0, 0, {1029, 0}},
      {0x3A00, 0x36, 2, 0, {1027, 0}},  {0x3A00, 0x38, 2, 0, {1027, 0}},  {0x3A00, 0x36, 1, 1, {1074, 0}},
      {0x3A00, 0x38, 1, 1, {1068, 0}},  {0x3A00, 0x36, 0, 0, {1068, 0}},
      {0x3A00, 0x37, 0, 0, {1025, 0}},
      {0x3A00, 0x48, 1, 1, {1075, 0}},  {0x3A00, 0x48, 0, 1, {1120, 0}},
      {0x3A00, 0x91, 0x00, 0, {1061, 9}}, {0x3A00, 0x91, 0x40, 0, {1061, 8}}, {0x3A00, 0x91, 0x90, 0, {1061, 0}},
      {0x3A00, 0x92, 0x00, 0, {1072, 5}}, {0x3A00, 0x92, 0x10, 0, {1072, 1}}, {0x3A00, 0x92, 0x40, 0, {1072, 4}},
      {0x3A00, 0x92, 0x60, 0, {1072, 0}},
      {0x3A00, 0x77, 0, 0, {1060, 0}},
      {0x3B05, 0x46, 0, 0, {1024, 0}},  {0x3B05, 0x47, 0, 0, {1020, 0}},
      {0x3BA6, 1, 0, 0, {2033, 0}},     {0x3BA6, 1, 1, 0, {0, 0}},
      {0x40A0, 0x30, 0, 0, {2001, 0}},  {0x40A0, 0xFA, 0, 0, {1002, 0}},  {0x40A0, 0x31, 0, 0, {5000, 0}},
      {0x1234, 1, 2, 3, {0, 0}},        {0x0000, 0, 0, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    const LanErrMessage got = MapLanErrCode(c.c, c.d1, c.d2, c.d3);
    // The unary plus promotes the detail bytes to int; without it the stream would print them as
    // characters.
    EXPECT_EQ(got.Message, c.out.Message) << std::hex << c.c << " " << +c.d1 << " " << +c.d2 << " " << +c.d3;
    EXPECT_EQ(got.SubNumber, c.out.SubNumber) << std::hex << c.c << " " << +c.d1 << " " << +c.d2 << " " << +c.d3;
  }
}

// Through the shared mapping entry: the record's message fields are cleared
// and filled, and the key always names the last fault.
TEST(LanMapErrCode, TheMappingEntryFillsTheRecordAndAlwaysTheKey) {
  struct Case {
    std::uint16_t c;
    std::uint8_t d1, d2;
    DWORD message, sub;
    std::u16string key;
  };
  // The key is the code, d1 and d2 in lower-case hex without leading zeros, so 0x0403, 0x12, 0
  // reads 403-12-0.
  const Case cases[] = {
      {0x3A00, 0x36, 1, 1068, 0, u"3a00-36-1"},  // d3 = 0 here
      {0x15A9, 0x05, 0x10, 0, 0, u"15a9-5-10"},
      {0x1234, 0xAB, 0x0C, 0, 0, u"1234-ab-c"},
      {0x0403, 0x12, 0, 1001, 0, u"403-12-0"},
      {0x0401, 0x14, 0, 1120, 20, u"401-14-0"},
  };
  ktr::montest::TestPort t;
  ktr::mon::SndMsgRec rec{};
  ktr::mon::JobWorkArea wa;
  t.port.MsgRec = &rec;
  t.port.JobWorkArea = &wa;
  for (const Case& c : cases) {
    // The record is shared by the cases, so stale numbers are planted before each call. An
    // unmapped code such as 0x1234 passes only if the entry really resets both fields to 0.
    rec.SetWord(ktr::mon::SndMsg::ErrKind, 777);
    rec.SetWord(ktr::mon::SndMsg::SubKind, 55);
    // The entry gets no code as an argument, so the status must be in the work area before the
    // call.
    wa.Status.Code = c.c;
    wa.Status.Detail = {c.d1, c.d2, 0, 0};
    const bool mapped = ktr::lanlocal::LanMapPrtErrCode(t.port, "MW-210", ktr::lanopt::LanMapErrCode);
    const bool expectMapped = c.message != 0;
    EXPECT_EQ(mapped, expectMapped) << std::hex << c.c;
    EXPECT_EQ(rec.Word(ktr::mon::SndMsg::ErrKind), c.message);
    EXPECT_EQ(rec.Word(ktr::mon::SndMsg::SubKind), c.sub);
    EXPECT_EQ(rec.TextView(ktr::mon::SndMsg::DetailCode, 32), c.key);
  }
}

}  // namespace
