/*
 * Checks both ends of event reporting: what the monitor writes to the event log, and the wording a
 * reader later finds for it. The writing tests report an event, read the records back through
 * MonitorRecords and compare strings, data bytes and the identity used. Several expect exactly one
 * record, so each needs a log without earlier monitor events. The message file tests write nothing
 * to the log: they register the file under each source's registry key and look up texts for
 * records built in memory.
 */
#include "mon-lib/events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "mon-lib/conn/conn.h"
#include "platform/base/paths.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/message_file.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_root.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/spooler_events.h"

using namespace ktr::mon;

namespace {

// Filters by source only, so an unexpected extra event of any number shows up in the size checks.
std::vector<ktr::eventlog::Record> MonitorRecords() {
  ktr::eventlog::Filter f;
  f.source = u"KTR Print Monitor";
  return ktr::eventlog::ReadRecords(f);
}

TEST(WrtEventLog, InsertionStringsArePercentFreeCutAndAtMostEight) {
  std::u16string percent = u"50% of 100%";
  std::u16string longText(300, u'a');
  // Nine strings for eight places, with a null among them: the one call covers percent signs,
  // length, a missing string and the surplus one.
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
  // The ninth string is dropped, so the last one kept is "8".
  ASSERT_EQ(r.Strings.size(), 8u);
  // Each percent sign becomes one space, because a reader of the log could take it for the start
  // of an insertion place. The change is made in a copy, as the check of the caller's string
  // shows.
  EXPECT_EQ(r.Strings[0], u"50  of 100 ");
  // 300 characters are cut to 259, which with the terminating zero fill 260.
  EXPECT_EQ(r.Strings[1], std::u16string(259, u'a'));
  EXPECT_EQ(r.Strings[2], u"unknown");
  EXPECT_EQ(r.Strings[7], u"8");
  EXPECT_EQ(r.Data, (std::vector<BYTE>{1, 2, 3}));
}

TEST(WrtEventLog, RunsAsTheSpoolerAndGivesTheClientIdentityBack) {
  ktr::spooler::ClientScope client(4242);
  // Drops whatever entering the client scope may have recorded, so that the first entry below
  // belongs to WrtEventLog.
  ktr::spooler::ClearIdentityTrace();
  const char16_t* strings[1] = {u"x"};
  DWORD error = 0;
  EXPECT_EQ(WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 1, 0, strings, nullptr, &error), EventResult::Written);
  auto now = ktr::spooler::CurrentIdentity();
  EXPECT_TRUE(now.impersonating);
  EXPECT_EQ(now.clientUid, 4242u);
  auto trace = ktr::spooler::IdentityTrace();
  // Only the first and last steps are fixed; others may lie between. Without the last one, the
  // rest of the client's call would run with the spooler's rights.
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace.front().what, "RevertToPrinterSelf");
  EXPECT_EQ(trace.back().what, "ImpersonatePrinterClient");
}

TEST(EventData, LocationHeaderAndDetailRecordBytes) {
  // The four arguments land in bytes 3 to 6, between the "NX" mark with its zero and a closing
  // zero.
  auto h = LocationHeader(0x24, 2, 0x0D, 1);
  EXPECT_EQ(std::vector<std::byte>(h.begin(), h.end()),
            (std::vector<std::byte>{std::byte{'N'}, std::byte{'X'}, std::byte{0}, std::byte{0x24}, std::byte{2},
                                    std::byte{0x0D}, std::byte{1}, std::byte{0}}));
  auto d = DetailRecord(0x13, 1, 1, 3, "CAR4", 0x01020304);
  // Compared with memcmp because the record holds zeros, at which a string comparison would stop.
  // The number is stored low byte first: 0x01020304 becomes 04 03 02 01.
  EXPECT_EQ(std::memcmp(d.data(), "NX\0\x13\x01\x01\x03\0CAR4\x04\x03\x02\x01", 16), 0);
}

TEST(EventData, LabelEventsCarryThreeUnknowns) {
  // The label takes the first insertion place and the other three are filled with "unknown", so a
  // message text with four places has no gaps.
  EXPECT_EQ(ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, Fmt("INIT-CCOM-%X", 5u)), EventResult::Written);
  auto records = MonitorRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Strings, (std::vector<std::u16string>{u"INIT-CCOM-5", u"unknown", u"unknown", u"unknown"}));
  EXPECT_TRUE(records[0].Data.empty());
}

// The event message file installed with the system words every event the
// monitors, the message service and the spooler daemon write, with the
// reporters' insertion strings in place: a reader shows what happened, not
// only numbers.
TEST(EventMessageFile, EveryEventOfTheMonitorsTheServiceAndTheSpoolerHasItsText) {
  namespace fs = std::filesystem;
  const fs::path folder = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR"));
  fs::create_directories(folder);
  // The file ends in .so while the registry value below names ktrevmsg.dll, so the texts are found
  // only if the reader gets from the Windows name to this one.
  fs::create_symlink(ktr::testing::BinDir() / "ktrevmsg.so", folder / "ktrevmsg.so");
  for (const char16_t* source : {u"KTR Print Monitor", u"Message Service(ZT4K)", ktr::spooler::kEventSource}) {
    HKEY key = nullptr;
    const std::u16string path = ktr::eventlog::SourceKeyPath(source);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    const std::u16string file = u"C:\\KTR\\ktrevmsg.dll";
    ASSERT_EQ(RegSetValueExW(key, u"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                             static_cast<DWORD>((file.size() + 1) * 2)),
              0);
    RegCloseKey(key);
  }
  ktr::eventlog::EventTexts texts;
  // Builds a record with just the fields the lookup needs; the result counts as false when no text
  // is found.
  auto text = [&](const char16_t* source, DWORD id, std::vector<std::u16string> strings = {}) {
    ktr::eventlog::Record r;
    r.SourceName = source;
    r.EventID = id;
    r.Strings = std::move(strings);
    return texts.Of(r);
  };
  // These lists are kept by hand: an event added to the code but not here can lack its text
  // without a test failing.
  for (DWORD id : {kEvent300, kEvent301, kEvent302, kEvent400, kEvent500, kEvent502, kEvent600, kEvent700, kEvent1000,
                   kEvent1001, kEvent1002, kEvent1003, kEvent2000})
    EXPECT_TRUE(text(u"KTR Print Monitor", id)) << std::hex << id;
  for (DWORD id : {zt4k::kEvtStarted, zt4k::kEvtStopping, zt4k::kEvtNoticeSent, zt4k::kEvtCancelSent,
                   zt4k::kEvtAnswerReleased, zt4k::kEvtSessionSilent, zt4k::kEvtNoSessionSlot,
                   zt4k::kEvtUniqueIdNotStored, zt4k::kEvtStoreNotOpened, zt4k::kEvtStartFailed,
                   zt4k::kEvtThreadFailure, zt4k::kEvtStartStepFailed, zt4k::kEvtSocketFailure})
    EXPECT_TRUE(text(u"Message Service(ZT4K)", id)) << std::hex << id;
  namespace spool = ktr::spooler;
  for (DWORD id : {spool::kMonitorFaultEvent, spool::kWorkerFaultEvent, spool::kRegistryUnreadableEvent,
                   spool::kJobMovedAsideEvent, spool::kPrinterListRecoveredEvent, spool::kPrinterListLostEvent})
    EXPECT_TRUE(text(spool::kEventSource, id)) << std::hex << id;
  // The insertion strings take their places; a place without a string stays.
  EXPECT_EQ(text(u"KTR Print Monitor", kEvent502, {u"3000-00(Web)", u"GR Printer", u"report", u"0000002a"}),
            "オペレータメッセージ 3000-00(Web) をメッセージサービスへ送れませんでした。"
            "プリンタ: GR Printer 文書: report ジョブ: 0000002a");
  // With one string given, %1 is replaced, while %2 and %3 stay visible in the text.
  EXPECT_EQ(text(u"KTR Print Monitor", kEvent301, {u"GR Printer"}),
            "プリンタとの通信が時間切れになったか、自動再試行の回数または時間を超えました。"
            "プリンタ: GR Printer 文書: %2 ジョブ: %3");
  // An identifier the file does not know, and a source without a file.
  EXPECT_FALSE(text(u"KTR Print Monitor", 0xC0061234));
  EXPECT_FALSE(text(u"Another Source", kEvent1000));
}

TEST(EventMessageFile, TheInsertionPlacesOfATemplate) {
  const std::vector<std::string> strings = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  // %% becomes one percent sign and %n a line break, and %11 takes the eleventh string, "k". %12
  // has no string, and %x and the lone sign at the end are no places, so all three stay as
  // written.
  EXPECT_EQ(ktr::eventlog::FormatEventText("%1-%2%%%n%11 %12 %x %", strings), "a-b%\nk %12 %x %");
  // Two digits are read together: %10 is the tenth string, "j", and not the first one followed by
  // a 0.
  EXPECT_EQ(ktr::eventlog::FormatEventText("%10%1", strings), "ja");
}

}  // namespace
