#include "mon-lib/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/spooler/spoolclient.h"

using namespace ktr::mon;

namespace {

std::vector<ktr::eventlog::Record> MonitorRecords() {
  ktr::eventlog::Filter f;
  f.source = u"KTR Print Monitor";
  return ktr::eventlog::ReadRecords(f);
}

TEST(WrtEventLog, InsertionStringsArePercentFreeCutAndAtMostEight) {
  std::u16string percent = u"50% of 100%";
  std::u16string longText(300, u'a');
  const char16_t* strings[9] = {percent.c_str(), longText.c_str(), nullptr, u"4", u"5", u"6", u"7", u"8", u"9"};
  const BYTE data[3] = {1, 2, 3};
  DWORD error = 77;
  EXPECT_EQ(WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1003, 0, 9, 3, strings, data, &error), EventResult::Written);
  EXPECT_EQ(error, 77u);  // untouched on success
  EXPECT_EQ(percent, u"50% of 100%");  // the caller's string is unchanged
  auto records = MonitorRecords();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.EventID, kEvent1003);
  EXPECT_EQ(r.EventType, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(r.EventCategory, 0);
  ASSERT_EQ(r.Strings.size(), 8u);
  EXPECT_EQ(r.Strings[0], u"50  of 100 ");
  EXPECT_EQ(r.Strings[1], std::u16string(259, u'a'));
  EXPECT_EQ(r.Strings[2], u"unknown");
  EXPECT_EQ(r.Strings[7], u"8");
  EXPECT_EQ(r.Data, (std::vector<BYTE>{1, 2, 3}));
}

TEST(WrtEventLog, RunsAsTheSpoolerAndGivesTheClientIdentityBack) {
  ktr::spooler::ClientScope client(4242);
  ktr::spooler::ClearIdentityTrace();
  const char16_t* strings[1] = {u"x"};
  DWORD error = 0;
  EXPECT_EQ(WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 1, 0, strings, nullptr, &error), EventResult::Written);
  auto now = ktr::spooler::CurrentIdentity();
  EXPECT_TRUE(now.impersonating);
  EXPECT_EQ(now.clientUid, 4242u);
  auto trace = ktr::spooler::IdentityTrace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace.front().what, "RevertToPrinterSelf");
  EXPECT_EQ(trace.back().what, "ImpersonatePrinterClient");
}

TEST(EventData, LocationHeaderAndDetailRecordBytes) {
  auto h = LocationHeader(0x24, 2, 0x0D, 1);
  EXPECT_EQ(std::vector<std::byte>(h.begin(), h.end()),
            (std::vector<std::byte>{std::byte{'N'}, std::byte{'X'}, std::byte{0}, std::byte{0x24}, std::byte{2},
                                    std::byte{0x0D}, std::byte{1}, std::byte{0}}));
  auto d = DetailRecord(0x13, 1, 1, 3, "CAR4", 0x01020304);
  EXPECT_EQ(std::memcmp(d.data(), "NX\0\x13\x01\x01\x03\0CAR4\x04\x03\x02\x01", 16), 0);
}

TEST(EventData, LabelEventsCarryThreeUnknowns) {
  EXPECT_EQ(ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, Fmt("INIT-CCOM-%X", 5u)), EventResult::Written);
  auto records = MonitorRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Strings, (std::vector<std::u16string>{u"INIT-CCOM-5", u"unknown", u"unknown", u"unknown"}));
  EXPECT_TRUE(records[0].Data.empty());
}

}  // namespace
