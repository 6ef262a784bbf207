// Job status notices through the status notice library's binding, against
// the library's stand-in (installed as ktrsetup --outside installs it, in its
// older form without the Ex entries, or not at all).
#include "mon-lib/periphery/notice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mon-lib/events.h"
#include "mon-lib/periphery/pstd_binding.h"
#include "mon-lib/periphery/tests/standin_fixture.h"
#include "mon-lib/trace.h"
#include "outside/pstd/pstd.h"
#include "platform/base/last_error.h"

namespace fs = std::filesystem;
using namespace ktr::mon;
using ktr::periphtest::JobPort;
using ktr::periphtest::SetSetting;

namespace {

constexpr char kLib[] = "YP9DPSTD";

// Leaves the level queries out of the log, so the call lists and counts below hold only starts,
// statuses and ends, however often the level is asked.
std::vector<std::string> Calls() { return ktr::periphtest::StandInLog(kLib, "PrGetMonIfLevelD"); }

// Takes the first string of each event. An event without strings still adds an empty text, so the
// size of the result is the number of events.
std::vector<std::u16string> EventTexts(DWORD id = kEvent1000) {
  std::vector<std::u16string> texts;
  for (const auto& e : ktr::periphtest::MonitorEvents(id)) texts.push_back(e.Strings.empty() ? u"" : e.Strings[0]);
  return texts;
}

// The older library, without the Ex entries, in the library's place.
void PlacePlainLibrary() {
  // A failed ASSERT here ends only this helper, not the test that called it, which then runs on
  // without the older library.
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  const fs::path link = ktr::MapWindowsPath(std::string_view(ktr::outside::kStatusNoticeFolder)) / "YP9DPSTD.so";
  // The old link has to go first: create_symlink fails on a path that exists.
  fs::remove(link);
  fs::create_symlink(ktr::testing::BinDir() / "outside" / "YP9DPSTD_PLAIN.so", link);
}

// Drives one job on a port with a clock that moves only when a test advances it, so the spacing of
// notices can be checked to the millisecond.
class Notices : public ::testing::Test {
 protected:
  // The tick count stands well past the start, as on a running system.
  ktr::ManualClock clock{100000, ktr::montest::kGoldenTimeMs};
  // Declared after the clock it refers to and so destroyed before it; the job port comes last and
  // lives wholly under the test clock.
  ktr::ScopedTestClock scope{clock};
  JobPort jp;
  // Passed as a buffer to write in, since a start may replace the name. It also supplies the
  // "report.txt" expected in call lines and events.
  char16_t document[256] = u"report.txt";

  // Job 12 appears as 12 in the library's calls and as 0000000c in the events.
  void Start() { PpnStart(&jp.port, u"PRN1", 12, 0, document); }
  // The folder is created here because the trace goes into it. Trace() reads T.LOG only, so a test
  // that uses both must pass that name.
  void TraceTo(const char16_t* file) {
    jp.ps.TrcOn = 3;
    CopyText(jp.ps.TrcFile, 260, file);
    fs::create_directories(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\TRC")));
  }
  std::string Trace() { return ktr::testing::ReadFile(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\TRC\\T.LOG"))); }
};

TEST_F(Notices, WithoutTheLibraryTheStartFailsQuietlyAndNothingElseIsSent) {
  TraceTo(u"C:\\KTR\\TRC\\T.LOG");
  Start();
  EXPECT_EQ(jp.port.NoticeState.NoticeFlags, 0u);
  EXPECT_EQ(PpnSendStatus(&jp.port, NoticeStatus::Printing), NoticeResult::NotSent);
  EXPECT_EQ(PpnSendWarning(&jp.port), NoticeResult::NotSent);
  PpnSendEnd(&jp.port);
  EXPECT_EQ(PstdGetMonIfLevel(), 0u);
  EXPECT_TRUE(EventTexts().empty());
  // The trace is the only place where the missing library shows: the start's result, -2, is
  // kPstdNotAvailable, and no event is written for it.
  EXPECT_NE(Trace().find("PPN START              [-2]"), std::string::npos) << Trace();
  EXPECT_FALSE(fs::exists(ktr::outside::LogPath(kLib)));
  // A component folder without the library is the same.
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  // Takes away the library but leaves its folder, which reaches the same -2 by the other way: the
  // folder is found and the load fails.
  fs::remove(ktr::MapWindowsPath(std::string_view(ktr::outside::kStatusNoticeFolder)) / "YP9DPSTD.so");
  Start();
  EXPECT_EQ(jp.port.NoticeState.NoticeFlags, 0u);
  EXPECT_TRUE(EventTexts().empty());
}

TEST_F(Notices, AJobsNoticesReachTheLibraryWithTheirArgumentsAndSpacing) {
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  // Values unlike the handle {1, 1, 0xFFFFFFFF} of a plain start, so finding 7, 2 and 9 in the
  // notice state proves that they came from the library.
  SetSetting(kLib, "Key", "7");
  SetSetting(kLib, "FromPage", "2");
  SetSetting(kLib, "ToPage", "9");
  Start();
  EXPECT_EQ(jp.port.NoticeState.NoticeFlags, NoticeFlag::Running);
  EXPECT_EQ(jp.port.NoticeState.NoticeKey, 7u);
  EXPECT_EQ(jp.port.NoticeState.NoticeFromPage, 2u);
  EXPECT_EQ(jp.port.NoticeState.NoticeToPage, 9u);
  jp.state.PrintedPages = 3;
  EXPECT_EQ(PpnSendStatus(&jp.port, NoticeStatus::PrintingSpaced), NoticeResult::Sent);
  clock.Advance(1500);
  jp.state.PrintedPages = 4;
  // 1,500 ms later: a spaced printing notice is left out, one of state 4 goes.
  EXPECT_EQ(PpnSendStatus(&jp.port, NoticeStatus::PrintingSpaced), NoticeResult::Sent);
  EXPECT_EQ(PpnSendStatus(&jp.port, NoticeStatus::Printing), NoticeResult::Sent);
  // The unspaced notice at 1,500 ms restarted the spacing. At 3,499 ms only 1,999 ms have passed
  // since then and the notice is left out; at 3,500 ms the full 2,000 ms have passed and it goes.
  // Measured from the first notice, both would have gone. A notice left out still answers Sent, so
  // only the call list shows the difference.
  clock.Advance(1999);
  EXPECT_EQ(PpnSendStatus(&jp.port, NoticeStatus::PrintingSpaced), NoticeResult::Sent);  // left out
  clock.Advance(1);
  jp.state.PrintedPages = 5;
  EXPECT_EQ(PpnSendStatus(&jp.port, NoticeStatus::PrintingSpaced), NoticeResult::Sent);
  EXPECT_EQ(PpnSendStatus(&jp.port, NoticeStatus::PrintEnd), NoticeResult::Sent);
  // A paper count other than 0 makes the end send one more status first: word 0, kind 5, with the
  // count as its data.
  jp.port.NoticeState.PrtPapers = 3;
  PpnSendEnd(&jp.port);
  EXPECT_EQ(jp.port.NoticeState.NoticeFlags, 0u);
  // After the job id come the status word, the kind, the data and its length. Spaced and unspaced
  // printing share the word 00000400, so the pages 3, 4 and 5 tell which notices went out; the two
  // left out have no line.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "PrStatusNoticeStartExD\tPRN1\treport.txt\t12\t2\t0\t7:2:9",
                         "PrStatusSendExD\tPRN1\t12\t00000400\t1\t3\t4\t-\t-\t0",
                         "PrStatusSendExD\tPRN1\t12\t00000400\t1\t4\t4\t-\t-\t0",
                         "PrStatusSendExD\tPRN1\t12\t00000400\t1\t5\t4\t-\t-\t0",
                         "PrStatusSendExD\tPRN1\t12\t10000000\t1\t5\t4\t-\t-\t0",
                         "PrStatusSendExD\tPRN1\t12\t00000000\t5\t3\t4\t-\t-\t0",
                         "PrStatusNoticeEndD\tPRN1\t12\t0",
                     }));
  // Ended: nothing more goes out for the job.
  EXPECT_EQ(PpnSendStatus(&jp.port, NoticeStatus::Printing), NoticeResult::NotSent);
  EXPECT_TRUE(EventTexts().empty());
}

TEST_F(Notices, TheLibraryMayRenameTheDocumentWithinTheCallersBuffer) {
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  SetSetting(kLib, "Document", "renamed by the library");
  // Room for 7 characters and the closing zero: "renamed by the library" is cut to "renamed"
  // instead of running past the buffer.
  char16_t small[8] = u"doc";
  PpnStart(&jp.port, u"PRN1", 12, 0, small);
  EXPECT_EQ(std::u16string(small), u"renamed");
  PpnStart(&jp.port, u"PRN1", 13, 0, document);
  EXPECT_EQ(std::u16string(document), u"renamed by the library");
}

TEST_F(Notices, PapersZeroAtTheEndSendOnlyTheEnd) {
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  Start();
  PpnSendEnd(&jp.port);
  EXPECT_EQ(Calls().back(), "PrStatusNoticeEndD\tPRN1\t12\t0");
  // The start and the end: with no papers counted, no status of kind 5 comes between them.
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(Notices, CopiesAreSentAsTheirBlock) {
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  Start();
  // 3 copies of 10 pages, stopped at page 25 in the third copy.
  jp.port.CopyCount = 3;
  // Two full copies are 20 pages, so page 25 is page 5 of copy 3 and the block reads 1:5:3:3, in
  // 16 bytes. At page 30 the same count gives 10.
  jp.port.CopyNo = 3;
  jp.rec().SetWord(SndMsg::AllPage, 10);
  jp.state.PrintedPages = 25;
  PpnSendStatus(&jp.port, NoticeStatus::Printing);
  EXPECT_EQ(Calls().back(), "PrStatusSendExD\tPRN1\t12\t00000400\t2\t1:5:3:3\t16\t-\t-\t0");
  // The last page of the last copy is the copy's last page, not 0.
  jp.state.PrintedPages = 30;
  PpnSendStatus(&jp.port, NoticeStatus::Printing);
  EXPECT_EQ(Calls().back(), "PrStatusSendExD\tPRN1\t12\t00000400\t2\t1:10:3:3\t16\t-\t-\t0");
  // The print end of a copy that stopped short names the pages the notice covers.
  jp.port.CopyNo = 2;
  jp.state.PrintedPages = 14;
  // Pages 2 to the end of a 10-page copy are 9 pages, the open end 0xFFFFFFFF being held to the
  // copy's length. The expected block therefore has 9, not the 4 that page 14 would give, and
  // names copy 3 of 3 although CopyNo is 2.
  jp.rec().SetWord(SndMsg::NoticeFromPage, 2);
  jp.rec().SetWord(SndMsg::NoticeToPage, 0xFFFFFFFF);
  PpnSendStatus(&jp.port, NoticeStatus::PrintEnd);
  EXPECT_EQ(Calls().back(), "PrStatusSendExD\tPRN1\t12\t10000000\t2\t1:9:3:3\t16\t-\t-\t0");
}

TEST_F(Notices, AReceiverThatTakesChargeKeepsTheNoticeRunning) {
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  Start();
  // Sets the answer for one status word only. An answer of 1 is not a failure: the notice goes on,
  // with ReceiverHolds added to its flags.
  SetSetting(kLib, "SendEx.00000400", "1");
  EXPECT_EQ(PpnSendStatus(&jp.port, NoticeStatus::Printing), NoticeResult::AnsweredHold);
  EXPECT_EQ(jp.port.NoticeState.NoticeFlags, NoticeFlag::Running | NoticeFlag::ReceiverHolds);
  jp.rec().SetWord(SndMsg::ErrKind, 3000);
  SetSetting(kLib, "SendEx.00000200", "1");
  // Without this step the warning would fall within the spacing after the printing notice and
  // could be left out before the library is asked.
  clock.Advance(kNoticeSpacingMs);
  EXPECT_EQ(PpnSendWarning(&jp.port), NoticeResult::AnsweredHold);
  EXPECT_EQ(jp.port.NoticeState.NoticeFlags, NoticeFlag::Running | NoticeFlag::ReceiverHolds);
  EXPECT_TRUE(EventTexts().empty());
}

TEST_F(Notices, AFailedStatusEndsTheNoticeAndIsReportedOnce) {
  struct Case {
    const char* what;
    const char* answer;
    std::u16string text;
  };
  // The first half is 0b10 plus the size of the negative answer, so -1 gives 0b11 and -7 gives
  // 0b17; a positive answer and -20 stay at 0b10. The second half carries the Windows error only
  // for -1, here 31 (0x1f), and is 0 otherwise.
  const Case cases[] = {
      {"an answer of 3", "3", u"0b10-00000000"},
      {"a failure with a Windows error", "-1", u"0b11-0000001f"},
      {"a failure of its own", "-7", u"0b17-00000000"},
      {"a failure beyond the table", "-20", u"0b10-00000000"},
  };
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  std::size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetSetting(kLib, "SendEx", "0");
    // Each round needs a new start, because the failure in the round before ended the notice and
    // cleared its flags.
    Start();
    SetSetting(kLib, "SendEx", c.answer);
    const std::size_t calls = Calls().size();
    EXPECT_EQ(PpnSendStatus(&jp.port, NoticeStatus::Printing), NoticeResult::NotSent);
    EXPECT_EQ(jp.port.NoticeState.NoticeFlags, 0u);
    EXPECT_EQ(Calls().size(), calls + 2);  // the status, then the end
    EXPECT_EQ(Calls().back(), "PrStatusNoticeEndD\tPRN1\t12\t0");
    const auto texts = EventTexts();
    ASSERT_EQ(texts.size(), ++events);
    EXPECT_EQ(texts.back(), c.text);
    // The next notice of the job is not sent.
    clock.Advance(kNoticeSpacingMs);
    // The spacing has run out, so it cannot be the reason for the silence: the notice has ended,
    // which NotSent and the unchanged call count both show.
    EXPECT_EQ(PpnSendWarning(&jp.port), NoticeResult::NotSent);
    EXPECT_EQ(Calls().size(), calls + 2);
  }
  const auto e = ktr::periphtest::MonitorEvents(kEvent1000).back();
  EXPECT_EQ(e.Strings, (std::vector<std::u16string>{u"0b10-00000000", u"PRN1", u"report.txt", u"0000000c"}));
}

TEST_F(Notices, AFailedStartIsReportedUnlessTheLibraryIsMissing) {
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  SetSetting(kLib, "StartEx", "-1");
  Start();
  SetSetting(kLib, "StartEx", "-2");
  Start();
  SetSetting(kLib, "StartEx", "-3");
  Start();
  SetSetting(kLib, "StartEx", "-5");
  Start();
  // A start counts from 0b00: -1 gives 0b01 with its Windows error, -5 gives 0b05 with 0. The
  // answers -2 and -3 leave no event.
  EXPECT_EQ(EventTexts(), (std::vector<std::u16string>{u"0b01-0000001f", u"0b05-00000000"}));
  EXPECT_EQ(jp.port.NoticeState.NoticeFlags, 0u);
}

TEST_F(Notices, WarningsCarryTheirBlockAndText) {
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  Start();
  jp.state.PrintedPages = 6;
  jp.rec().SetWord(SndMsg::ErrKind, 1001);
  // The clock has not moved since the start, so a start does not count towards the spacing and the
  // first warning goes at once.
  EXPECT_EQ(PpnSendWarning(&jp.port), NoticeResult::Sent);
  const std::string line = Calls().back();
  // Only the beginning of the line is compared; the warning's text after the last tab is left
  // open.
  EXPECT_EQ(line.rfind("PrStatusSendExD\tPRN1\t12\t00000080\t1\t6\t4\t1001/0/Quillstream/NX\t", 0), 0u) << line;
  // A warning spaced less than 2,000 ms after it is left out.
  clock.Advance(1000);
  jp.rec().SetWord(SndMsg::ErrKind, 1100);
  const std::size_t calls = Calls().size();
  EXPECT_EQ(PpnSendWarning(&jp.port), NoticeResult::Sent);
  EXPECT_EQ(Calls().size(), calls);
  clock.Advance(1000);
  // Now 2,000 ms after the first warning. The one left out halfway did not restart the spacing, or
  // this one would be left out too. Its word 20000000 goes without page data: no value and length
  // 0.
  EXPECT_EQ(PpnSendWarning(&jp.port), NoticeResult::Sent);
  EXPECT_EQ(Calls().back().rfind("PrStatusSendExD\tPRN1\t12\t20000000\t1\t-\t0\t1100/3/Quillstream/NX\t", 0), 0u)
      << Calls().back();
}

TEST(WarningStatus, MessageNumbersGiveTheirStatusWords) {
  // Several messages share a word, 1043 and 2100 for instance, so the word alone does not identify
  // the message; the number travels in the warning's block. Number 0 gets a word as well, 0x2.
  const std::pair<DWORD, DWORD> table[] = {
      {1001, 0x80},        {1043, 0x400000},   {2100, 0x400000},   {1029, 0x8},        {1077, 0x40},
      {1130, 0x40},        {1040, 0x100000},   {2406, 0x100000},   {2037, 0x100000},   {1033, 0x40000},
      {1073, 0x10},        {3020, 0x80000000}, {1110, 0x20000000}, {2033, 0x800},      {3010, 0x200},
      {5050, 0x40000000},  {1049, 0x2},        {2039, 0x2},        {0, 0x2},
  };
  for (auto [kind, word] : table) EXPECT_EQ(WarningStatusWord(kind), word) << kind;
}

// ---- the binding's records ----------------------------------------------------------------

class NoticeLibrary : public ::testing::Test {
 protected:
  ktr::ManualClock clock{100000, ktr::montest::kGoldenTimeMs};
  ktr::ScopedTestClock scope{clock};
};

TEST_F(NoticeLibrary, StatusRecordsFollowTheLibrarysLevel) {
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
  // Page 5 of copy 2 of 3, in the layout of kind 2.
  const std::uint32_t block[4] = {1, 5, 2, 3};
  struct Case {
    const char* level;
    DWORD status;
    std::string line;
  };
  // Level 0 reduces the block to its page word: kind 1, value 5, 4 bytes. Level 1 keeps the block
  // but turns 0x4000 into 0x200. Level 2 changes neither.
  const Case cases[] = {
      {"0", 0x400, "PrStatusSendExD\tP\t9\t00000400\t1\t5\t4\t-\t-\t0"},
      {"1", 0x4000, "PrStatusSendExD\tP\t9\t00000200\t2\t1:5:2:3\t16\t-\t-\t0"},
      {"2", 0x4000, "PrStatusSendExD\tP\t9\t00004000\t2\t1:5:2:3\t16\t-\t-\t0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // The level changes between sends within one process, so the binding must not hold on to a
    // level it asked for earlier.
    SetSetting(kLib, "Level", c.level);
    // A leftover error, so that the 0 found afterwards shows that the call itself cleared it.
    SetLastError(77);
    EXPECT_EQ(PstdStatusSendExW(u"P", 9, c.status, 2, block, 16, 0, 0), 0);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(Calls().back(), c.line);
  }
}

TEST_F(NoticeLibrary, AnOlderLibraryGetsThePlainEntries) {
  PlacePlainLibrary();
  SetSetting(kLib, "Level", "0");
  const std::uint32_t page = 5;
  // The page is handed over but does not appear in the call, as the plain entry takes no page
  // data. The status is still adjusted to level 0, from 0x4000 to 0x200.
  EXPECT_EQ(PstdStatusSendExW(u"P", 9, 0x4000, 1, &page, 4, 0, 0), 0);
  EXPECT_EQ(Calls().back(), "PrStatusSendD\tP\t9\t00000200\t-\t-\t0");
  // Its start leaves the handle to the binding.
  JobPort jp;
  char16_t document[16] = u"doc";
  PpnStart(&jp.port, u"P", 9, 0, document);
  EXPECT_EQ(Calls().back(), "PrStatusNoticeStartD\tP\tdoc\t9\t2\t0");
  EXPECT_EQ(jp.port.NoticeState.NoticeFlags, NoticeFlag::Running);
  // The binding's own handle for a plain start: key 1, and pages from 1 with an open end.
  EXPECT_EQ(jp.port.NoticeState.NoticeKey, 1u);
  EXPECT_EQ(jp.port.NoticeState.NoticeFromPage, 1u);
  EXPECT_EQ(jp.port.NoticeState.NoticeToPage, 0xFFFFFFFFu);
}

TEST_F(NoticeLibrary, MissingArgumentsAndModesAreRefused) {
  PstdNoticeHandle handle{};
  const char* doc = "d";
  // No library is in place here, yet the answer is -1 and not -2: arguments and mode are checked
  // before the library is looked for.
  EXPECT_EQ(PstdNoticeStartExA(nullptr, 1, 1, &doc, 2, &handle), kPstdFailed);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(PstdNoticeStartExA("P", 1, 3, &doc, 2, &handle), kPstdFailed);
  EXPECT_EQ(GetLastError(), 124u);
  EXPECT_EQ(PstdStatusSendExW(nullptr, 1, 0, 1, nullptr, 0, 0, 0), kPstdFailed);
  EXPECT_EQ(GetLastError(), 87u);
  // Without the component folder: not available.
  EXPECT_EQ(PstdNoticeEndW(u"P", 1), kPstdNotAvailable);
}

// ---- failed operator messages ------------------------------------------------------------

TEST(ProcText, FailedOperatorMessagesAreReportedByTheirLinkage) {
  struct Case {
    const char* what;
    std::uint8_t linkage;
    WORD tlowState;
    DWORD tlowError;
    DWORD event;
    std::u16string text;
  };
  // The linkage byte decides first: 0x08 and 0x04 give event 0xC00601F6, the latter with "(Web)".
  // With neither, the event is 0xC00601F4 and the state picks the suffix: 1 OFF, 2 ON, 0 none.
  // State 0x01FF shows the error 57 in decimal, and state 3 with error 0 shows "(0)".
  const Case cases[] = {
      {"QS linkage", 0x08, 0, 0, 0xC00601F6, u"3000-02"},
      {"WEB linkage", 0x04, 0, 0, 0xC00601F6, u"3000-02(Web)"},
      {"message manager, state OFF", 0, 1, 0, 0xC00601F4, u"3000-02(OFF)"},
      {"message manager, state ON", 0, 2, 0, 0xC00601F4, u"3000-02(ON)"},
      {"message manager, an error", 0, 0x01FF, 57, 0xC00601F4, u"3000-02(57)"},
      {"message manager, another state", 0, 3, 0, 0xC00601F4, u"3000-02(0)"},
      {"message manager, no state", 0, 0, 0, 0xC00601F4, u"3000-02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobPort jp;
    // The text's number is made of these two words, the second in two digits: 3000 and 2 give
    // "3000-02".
    jp.rec().SetWord(SndMsg::ErrKind, 3000);
    jp.rec().SetWord(SndMsg::SubKind, 2);
    jp.rec().SetByte(SndMsg::MsgKind, c.linkage);
    // The state and error are read from this separate record, while the message numbers and the
    // linkage come from the job's own.
    SndMsgRec view{};
    view.SetHalf(SndMsg::TlowProcState, c.tlowState);
    view.SetWord(SndMsg::TlowProcError, c.tlowError);
    const std::byte data[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
    // Cases share event ids and the events of earlier rounds stay, so each round checks for
    // exactly one more.
    const std::size_t before = ktr::periphtest::MonitorEvents(c.event).size();
    FormatProcText(&jp.port, data, &view);
    const auto events = ktr::periphtest::MonitorEvents(c.event);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().Strings, (std::vector<std::u16string>{c.text, u"PRN1", u"report.txt", u"0000000c"}));
    EXPECT_EQ(events.back().Data, (std::vector<BYTE>{1, 2, 3}));
    // The report uses up the state and error: left in place, they would be read again as the
    // outcome of a later message.
    EXPECT_EQ(view.Half(SndMsg::TlowProcState), 0);
    EXPECT_EQ(view.Word(SndMsg::TlowProcError), 0u);
  }
}

}  // namespace
