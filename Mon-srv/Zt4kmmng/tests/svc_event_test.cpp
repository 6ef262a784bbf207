/*
 * Checks the service's event-log writers by reading back the records they leave in the log. A test
 * that writes first notes the newest record number, then calls the writers, then reads only the
 * records of the service's source with a higher number, so entries left by earlier tests do not
 * count. Results are compared by position, which relies on the log giving records back in the
 * order they were written. The test of the event types touches no log and checks the mapping from
 * id to type alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "platform/eventlog/eventlog.h"

namespace zt4k {
namespace {

// Records of the service's source written after `after`.
std::vector<ktr::eventlog::Record> Records(DWORD after = 0) {
  ktr::eventlog::Filter f;
  f.source = u"Message Service(ZT4K)";
  f.afterRecord = after;
  return ktr::eventlog::ReadRecords(f);
}

// Looks at the whole log without a source filter, so the number also covers records of other
// sources. An empty log gives 0, which is the same start that Records takes by default.
DWORD LastRecord() {
  const auto all = ktr::eventlog::ReadRecords();
  return all.empty() ? 0 : all.back().RecordNumber;
}

std::vector<std::string> Strings(const ktr::eventlog::Record& r) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < r.Strings.size(); ++i) out.push_back(r.StringUtf8(i));
  return out;
}

TEST(SvcEvent, TypeFollowsTheLowWordOfTheId) {
  struct Case {
    DWORD id;
    WORD type;
  };
  // The raw ids sit on both sides of the two limits: 0x7CF (1999) is still information, 0x7D0
  // (2000) the first warning, 0xBB7 (2999) the last warning and 0xBB8 (3000) the first error.
  const Case cases[] = {
      {kEvtStarted, kEventInformation},      {kEvtStopping, kEventInformation},
      {kEvtAnswerReleased, kEventInformation}, {kEvtSessionSilent, kEventWarning},
      {kEvtStoreNotOpened, kEventWarning},     {kEvtUniqueIdNotStored, kEventWarning},
      {kEvtStartFailed, kEventError},          {kEvtThreadFailure, kEventError},
      {kEvtSocketFailure, kEventError},        {0x000007CF, kEventInformation},
      {0x000007D0, kEventWarning},             {0x00000BB7, kEventWarning},
      {0x00000BB8, kEventError},
  };
  for (const auto& c : cases) EXPECT_EQ(EventTypeOf(c.id), c.type) << std::hex << c.id;
}

TEST(SvcEvent, EventLogModeGatesEachTypeByItsBit) {
  struct Case {
    DWORD mode;
    std::vector<DWORD> written;
  };
  // Bit 1 lets errors through, bit 2 warnings and bit 4 information; 7 is all three together and 0
  // writes nothing.
  const Case cases[] = {
      {1, {kEvtStartFailed}},
      {2, {kEvtSessionSilent}},
      {4, {kEvtStarted}},
      {7, {kEvtStarted, kEvtSessionSilent, kEvtStartFailed}},
      {0, {}},
  };
  DWORD after = LastRecord();
  for (const auto& c : cases) {
    for (DWORD id : {kEvtStarted, kEvtSessionSilent, kEvtStartFailed}) WriteSvcEvent(c.mode, id, 0);
    std::vector<DWORD> ids;
    for (const auto& r : Records(after)) {
      ids.push_back(r.EventID);
      // Moves the mark past this record, so the next mode sees only what it wrote itself. A mode
      // that writes nothing leaves the mark where it was.
      after = r.RecordNumber;
    }
    EXPECT_EQ(ids, c.written) << "mode " << c.mode;
  }
}

TEST(SvcEvent, WritersGiveTheirInsertionStringsAndData) {
  const DWORD before = LastRecord();
  WriteSvcEvent(1, kEvtStartFailed, 3, 2, 1, 0x57);
  // The third argument is the number of insertion strings. Four are asked for here but only three
  // values given, and the fourth is expected as zeros.
  WriteSvcEvent(7, kEvtStoreNotOpened, 4, 8, 3, 0xABCDEF);
  WriteSessionEvent(7, kEvtSessionSilent, 12, 0x20, "host%1", "10.0.0.%", 5);
  // The step's name goes into the record's data, not into its strings. The error 10048 is 0x2740
  // and comes out as "00002740".
  WriteStartStepEvent(1, 10048, "ServiceMainThread-bind");
  WriteThreadEvent(1, 2, 6, "ServiceMainThread-CreateMailslot-rmn");
  WriteSocketEvent(1, kEvtSocketFailure, "peer", "::1", 10054, 0, "mscpcls-shutdown(SEND)");
  const auto records = Records(before);
  ASSERT_EQ(records.size(), 6u);
  using V = std::vector<std::string>;
  EXPECT_EQ(records[0].EventID, kEvtStartFailed);
  EXPECT_EQ(records[0].EventType, kEventError);
  EXPECT_EQ(Strings(records[0]), (V{"00000002", "00000001", "00000057"}));
  EXPECT_EQ(Strings(records[1]), (V{"00000008", "00000003", "00abcdef", "00000000"}));
  EXPECT_EQ(Strings(records[2]), (V{"0012", "00000020", "host 1", "10.0.0. ", "00000005"}))
      << "a percent sign becomes a blank";
  EXPECT_EQ(records[3].EventID, kEvtStartStepFailed);
  EXPECT_EQ(Strings(records[3]), (V{"00000002", "00002740"}));
  EXPECT_EQ(std::string(records[3].Data.begin(), records[3].Data.end()), "ServiceMainThread-bind");
  EXPECT_EQ(records[4].EventID, kEvtThreadFailure);
  EXPECT_EQ(Strings(records[4]), (V{"00000002", "00000006"}));
  EXPECT_EQ(std::string(records[4].Data.begin(), records[4].Data.end()), "ServiceMainThread-CreateMailslot-rmn");
  EXPECT_EQ(Strings(records[5]), (V{"peer", "::1", "00002746", "00000000"}));
  EXPECT_EQ(records[5].EventCategory, 0);
}

// Ten strings go in and eight are kept; the first has 300 characters and comes back with 259.
TEST(SvcEvent, ReportCutsLongStringsAndTakesAtMostEight) {
  std::vector<std::string> strings(10, "s");
  strings[0] = std::string(300, 'x');
  DWORD error = 0;
  const DWORD before = LastRecord();
  EXPECT_NE(ReportSvcEvent(kEventError, kEvtThreadFailure, strings, {}, error), -1);
  const auto records = Records(before);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].Strings.size(), 8u);
  EXPECT_EQ(records[0].StringUtf8(0), std::string(259, 'x'));
}

}  // namespace
}  // namespace zt4k
