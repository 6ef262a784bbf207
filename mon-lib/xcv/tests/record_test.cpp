// The configuration records as the tools build and read them.
#include <gtest/gtest.h>

#include "mon-lib/xcv/xcv_record.h"

namespace {
using namespace ktr::xcv;

TEST(PortConfigRecord, NumbersAreLittleEndianAtTheirOffsets) {
  PortConfigRecord r{};
  r.SetWord(Ofs::PortNumber, 0x11223344);
  r.SetInt(Ofs::ResetTime, -2);
  r.SetHalf(Ofs::PortKind, 3);
  EXPECT_EQ(r.Byte(8316), 0x44);
  EXPECT_EQ(r.Byte(8319), 0x11);
  EXPECT_EQ(r.Word(8840), 0xFFFFFFFEu);
  EXPECT_EQ(r.Byte(12156), 3);
  EXPECT_EQ(r.Byte(12158), 0);
}

TEST(PortConfigRecord, TextsStayInsideTheirFields) {
  PortConfigRecord r{};
  // A text longer than its field is cut and keeps its terminator; the next
  // field is untouched.
  r.SetWord(Ofs::IPAddressKind, 0xA5A5A5A5);
  std::u16string longText(300, u'x');
  r.SetText(Ofs::PrinterHost, Width::PrinterHost, longText);
  EXPECT_EQ(r.TextView(Ofs::PrinterHost, Width::PrinterHost).size(), 255u);
  EXPECT_EQ(r.Word(Ofs::IPAddressKind), 0xA5A5A5A5u);
  // A field filled to the brim by the other side is read up to its end only.
  for (std::size_t i = 0; i < Width::BannerPaperSize; ++i) r.SetByte(Ofs::BannerPaperSize + i, 'A');
  EXPECT_EQ(r.TextView(Ofs::BannerPaperSize, Width::BannerPaperSize).size(), 8u);
  // A limit in characters below the field's.
  r.SetText(Ofs::SpoolDir, Width::SpoolDir, longText, 259);
  EXPECT_EQ(r.TextView(Ofs::SpoolDir, Width::SpoolDir).size(), 259u);
}

TEST(PortConfigRecord, ChangePrinterSlotsAndTheirMaskBits) {
  struct Case {
    int slot;
    std::size_t offset;
    std::size_t maskOfs;
    DWORD bit;
  };
  const Case cases[] = {{1, 4220, 12128, 0x80},      {2, 4732, 12128, 0x100},     {3, 5244, 12128, 0x200},
                        {4, 5756, 12132, 0x8000000}, {5, 6268, 12132, 0x10000000}, {8, 7804, 12132, 0x80000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(ChgPrtOfs(c.slot), c.offset) << c.slot;
    EXPECT_EQ(ChgPrtMaskOfs(c.slot), c.maskOfs) << c.slot;
    EXPECT_EQ(ChgPrtMaskBit(c.slot), c.bit) << c.slot;
  }
}

TEST(XcvBuffers, SizesAndFieldsOfTheSmallRecords) {
  XcvStatusInfo s{};
  s.SetWord(StatusOfs::Flags, kXcvVersion | XcvFlag::FullAnswer);
  EXPECT_EQ(s.Byte(3), 0x16);
  EXPECT_EQ(s.Byte(2), 0x08);
  s.SetText(StatusOfs::HostName, kHostNameWidth, u"host");
  EXPECT_EQ(s.Byte(4), 'h');
  PortExistsRecord e{};
  e.SetText(ExistsOfs::PortName, 520, u"P");
  EXPECT_EQ(e.Byte(520), 'P');
  ChgIPDeleteRecord d{};
  d.SetWord(ChgIPOfs::DeleteSwitch, 1);
  EXPECT_EQ(d.Byte(520), 1);
  EXPECT_EQ(sizeof(PortExistsRecord) + sizeof(ChgIPDeleteRecord) + sizeof(XcvStatusInfo), 1048u + 524u + 516u);
}

}  // namespace
