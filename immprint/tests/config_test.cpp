// The port's settings as the library reads them from the monitor's keys.
#include <gtest/gtest.h>

#include "immprint/tests/fixture.h"

namespace ktr::imm::testing {
namespace {

// Writes the monitor's keys, reads them back through ImmReadPortConfig and checks the settings,
// their defaults and the events of a failed read. Read starts from a new config on each call, so
// no value carries over from an earlier one, and it reports success only to a caller that passes a
// pointer. The keys last through a test and later steps build on what earlier ones set or deleted,
// so the order of the steps matters.
ImmPortConfig Read(bool* ok = nullptr) {
  ImmPortConfig c;
  const bool r = ImmReadPortConfig(c, kPort);
  if (ok != nullptr) *ok = r;
  return c;
}

TEST(ImmConfig, ValuesAndTheirDefaults) {
  WriteMonitorKeys(9400);
  ImmPortConfig c = Read();
  EXPECT_EQ(c.PrinterAddress, u"127.0.0.1");
  EXPECT_EQ(c.PortNumber, 9400u);
  EXPECT_EQ(c.RecvTimeout, 60u);
  // Values under 60 and text without a number fall back to 300: "59" gives 300, "60" stays 60.
  // Leading digits are enough, so "120 s" is 120.
  const struct {
    const char16_t* value;
    DWORD timeout;
  } resets[] = {{u"59", 300}, {u"60", 60}, {u"120 s", 120}, {u"x", 300}};
  for (const auto& r : resets) {
    SetText(CommonKey(), u"ResetTime", r.value);
    EXPECT_EQ(Read().RecvTimeout, r.timeout) << WideToUtf8(r.value);
  }
  // Left out by the installation: the monitors' defaults, never port 0 or 0 seconds.
  DeleteValue(CommonKey(), u"ResetTime");
  DeleteValue(CommonKey(), u"Port Number");
  c = Read();
  EXPECT_EQ(c.RecvTimeout, 300u);
  EXPECT_EQ(c.PortNumber, 9313u);
  // A port's own values stand before the common ones.
  SetText(CommonKey(), u"Port Number", u"9400");
  SetText(CommonKey(), u"ResetTime", u"100");
  SetText(PortKey(), u"Port Number", u"9500");
  SetText(PortKey(), u"ResetTime", u"200");
  // The common keys still hold 9400 and 100, so 9500 and 200 can only come from the port's key.
  c = Read();
  EXPECT_EQ(c.PortNumber, 9500u);
  EXPECT_EQ(c.RecvTimeout, 200u);
  if (kN2) {
    // Weights from 1 to 1000 are taken; 0 and 1001 lie just outside and give 400.
    for (auto [text, weight] : {std::pair{u"0", 400u}, {u"1001", 400u}, {u"1000", 1000u}, {u"700", 700u}}) {
      SetText(CommonKey(), u"QNTFontWeight", text);
      EXPECT_EQ(Read().FontWeight, weight);
    }
    // Just the low part of the value counts: 0x10001 reads as 1.
    SetWord(CommonKey(), u"KTRimlib Use KTRreq", 0x10001);
    EXPECT_EQ(Read().UseKtrReq, 1u);
  } else {
    SetWord(CommonKey(), u"KTRimlib Use KTRreq", 1);
    EXPECT_EQ(Read().UseKtrReq, 0u) << "the older library does not read it";
  }
}

TEST(ImmConfig, PrinterAddresses) {
  WriteMonitorKeys(9400);
  bool ok = false;
  SetText(PortKey(), u"IP Address", u"192.168.100.200");
  EXPECT_EQ(Read(&ok).PrinterAddress, u"192.168.100.200");
  EXPECT_TRUE(ok);
  SetText(PortKey(), u"IP Address", u"192.168.100.2001");  // 16 characters and the terminator: 34 bytes
  Read(&ok);
  EXPECT_FALSE(ok);
  auto events = Events(kEvent1000);
  // One event in all, so the valid address read before wrote none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::string(events[0].Data.begin(), events[0].Data.begin() + 10), "IP Address");
  EXPECT_EQ(events[0].Data.size(), 32u);
  EXPECT_EQ(events[0].StringUtf8(0), "0");
  // A host name, as the monitors allow with "IPAddressKind" 1.
  SetWord(PortKey(), u"IPAddressKind", 1);
  // This name has 34 characters and would be too long for the address form refused above.
  SetText(PortKey(), u"IP Address", u"printer-on-the-third-floor.example");
  EXPECT_EQ(Read(&ok).PrinterAddress, u"printer-on-the-third-floor.example");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Read().AddressKind, 1u);
}

TEST(ImmConfig, MissingKeysFailWithTheirEvents) {
  bool ok = true;
  Read(&ok);
  EXPECT_FALSE(ok);
  auto events = Events(kEvent1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[0].Data.data())), "Can't open Port-Key");
  // Windows error 2, file not found, as the port's key does not exist.
  EXPECT_EQ(events[0].StringUtf8(0), "2");
  EXPECT_EQ(events[0].StringUtf8(1), "Unknown");
  // Writing a value creates the port's key, so the next read gets past it and fails at the common
  // key.
  SetText(PortKey(), u"IP Address", u"127.0.0.1");
  Read(&ok);
  EXPECT_FALSE(ok);
  events = Events(kEvent1000);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[1].Data.data())), "Can't open Common-Key");
}

TEST(ImmConfig, TraceFileNames) {
  WriteMonitorKeys(9400);
  SetText(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004", u"ComponentPath", u"C:\\P");
  EXPECT_EQ(Read().TraceFile, u"C:\\P\\KTRMON\\IMMPORT1\\KTRTRCIM.LOG");
  // "IM" goes before the last dot of the file name, or at the end when there is none; the dot in
  // the directory LOG.D must not count.
  const struct {
    const char16_t* given;
    const char16_t* used;
  } cases[] = {{u"D:\\LOG\\TRACE", u"D:\\LOG\\TRACEIM"},
               {u"D:\\LOG.D\\TRACE", u"D:\\LOG.D\\TRACEIM"},
               {u"D:\\LOG\\A.B.TXT", u"D:\\LOG\\A.BIM.TXT"},
               {u"TRACE.LOG", u"TRACEIM.LOG"}};
  for (const auto& c : cases) {
    SetText(PortKey(), u"TrcFile", c.given);
    EXPECT_EQ(Read().TraceFile, c.used) << WideToUtf8(c.given);
  }
}

}  // namespace
}  // namespace ktr::imm::testing
