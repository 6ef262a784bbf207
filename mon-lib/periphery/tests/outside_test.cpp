// The document manager's records, the print-status service and the printed
// log against their stand-ins (installed as ktrsetup --outside installs
// them, or not), and a job that tells every installed component.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mon-lib/events.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/periphery/tests/standin_fixture.h"
#include "mon-lib/start.h"
#include "platform/base/codepage.h"
#include "platform/registry/registry.h"

namespace fs = std::filesystem;
using namespace ktr::mon;
using ktr::periphtest::Fields;
using ktr::periphtest::JobPort;
using ktr::periphtest::Lines;
using ktr::periphtest::PlaceStandIn;
using ktr::periphtest::SetSetting;
using ktr::periphtest::StandInLog;
using ktr::periphtest::Win;

namespace {

// Writes the install key whose "Directory" value names C:\KTR, the folder the tests below then
// fill. The ASSERT macros return from this helper only, so a failure is recorded but the calling
// SetUp runs on.
void WriteInstallKey() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char dir[] = "C:\\KTR";
  // sizeof dir counts the closing zero as well (7 bytes for C:\KTR), which REG_SZ data has to
  // include.
  ASSERT_EQ(RegSetValueExA(key, "Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir), ERROR_SUCCESS);
  RegCloseKey(key);
}

void PlaceDocumentManager() {
  for (const ktr::dmgr::LibraryPlace& p : ktr::dmgr::kLibraries) ASSERT_TRUE(PlaceStandIn(p.file)) << p.file;
}

// The literals here are UTF-8, while a setting that holds Japanese text is given in the ANSI code
// page; convert it with this before handing it to SetSetting.
std::string Sjis(const char* utf8) { return ktr::Utf8ToAnsi(utf8); }

// The trace file of the port (TrcOn 3).
struct Traced {
  // Turns tracing on for the given port and creates the folder of the trace file. Build it before
  // the calls whose trace is wanted.
  explicit Traced(JobPort& jp) {
    jp.ps.TrcOn = 3;
    CopyText(jp.ps.TrcFile, 260, u"C:\\KTR\\TRC\\T.LOG");
    fs::create_directories(Win(u"C:\\KTR\\TRC"));
  }
  // Returns the whole file as it stands now. Nothing clears it between the steps of one test, so
  // search it for a text that only the step in question writes.
  std::string Text() const { return ktr::testing::ReadFile(Win(u"C:\\KTR\\TRC\\T.LOG")); }
};

// ---- the document manager -------------------------------------------------------------

class DocumentManagerRecords : public ::testing::Test {
 protected:
  // The libraries have to be in place before BindDocumentManager looks for them. DmgrState is set
  // after the binding: UpdatesEnabled is what lets a job's record be changed, and the tests that
  // want it otherwise overwrite it.
  void SetUp() override {
    PlaceDocumentManager();
    PortList none;
    BindDocumentManager(&jp.port, none);
    ASSERT_TRUE(DocumentManagerInUse());
    jp.port.DmgrState = DmgrFlag::UpdatesEnabled;
  }
  // The binding is not held by the fixture's port (DocumentManagerInUse takes no argument), so it
  // would outlive the test. Without this, DocumentManagerUnbound could find the manager still
  // bound.
  void TearDown() override { UnbindDocumentManager(); }
  std::vector<std::string> Calls() { return StandInLog("WN6HRAPI"); }
  JobPort jp;
};

// Follows one record through start, page and end. RecordOpen is set by the start and gone after
// the end, and the buffer lives just as long: 3132 bytes after the start, empty after the end.
TEST_F(DocumentManagerRecords, AJobsRecordIsMarkedPrintingPagedAndPrinted) {
  ASSERT_TRUE(DmgrJobStart(&jp.port));
  EXPECT_EQ(jp.port.DmgrState, DmgrFlag::UpdatesEnabled | DmgrFlag::RecordOpen);
  EXPECT_EQ(jp.port.DmgrBuffer.size(), 3132u);
  // The page update writes the page now in work, one more than the pages printed: 4 printed gives
  // page 5 in the expected calls. The start itself writes page 1.
  jp.state.PrintedPages = 4;
  ASSERT_TRUE(DmgrJobPage(&jp.port));
  ASSERT_TRUE(DmgrJobEnd(&jp.port));
  EXPECT_EQ(jp.port.DmgrState, DmgrFlag::UpdatesEnabled);
  EXPECT_TRUE(jp.port.DmgrBuffer.empty());
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "DmgrOpenDB\t1\t0\t帳票\t0\t1",
                         "DmgrSelect\t1\t/HV検索キー=\"PRN1\" /スプールNO=12\t1",
                         "DmgrUpdate\t1\t/動作=印刷中 /内部ページ=1\t1",
                         "DmgrUpdate\t1\t/内部ページ=5\t1",
                         "DmgrSelect\t1\t/HV検索キー=\"PRN1\" /スプールNO=12\t1",
                         "DmgrUpdate\t1\t/動作=印刷完\t1",
                         "DmgrCloseDB\t1\t1",
                     }));
}

TEST_F(DocumentManagerRecords, ARecordNoLongerPrintingGetsNoEndUpdateButIsClosed) {
  ASSERT_TRUE(DmgrJobStart(&jp.port));
  SetSetting("WN6HRAPI", "Action", Sjis("保留"));
  DmgrJobEnd(&jp.port);
  const auto calls = Calls();
  // Three calls belong to the start (open, select, update). The end adds the second select at
  // index 3 and the close at index 4; a sixth call would be the unwanted update.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].rfind("DmgrSelect\t", 0), 0u);
  EXPECT_EQ(calls[4], "DmgrCloseDB\t1\t1");
}

// With UpdatesEnabled clear, the start still opens and selects, but neither it nor the end writes.
// The end also skips its second select, since there is no update for which the action would
// matter.
TEST_F(DocumentManagerRecords, WithoutUpdatesTheRecordIsOnlySelectedAndClosed) {
  jp.port.DmgrState = 0;
  ASSERT_TRUE(DmgrJobStart(&jp.port));
  DmgrJobEnd(&jp.port);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"DmgrOpenDB\t1\t0\t帳票\t0\t1",
                                               "DmgrSelect\t1\t/HV検索キー=\"PRN1\" /スプールNO=12\t1",
                                               "DmgrCloseDB\t1\t1"}));
}

// Makes one library call fail at a time and checks three results: no record stays open, the buffer
// is released, and the trace names the failed call. A failed open is followed by no close because
// there is nothing to close; the later failures all end with DmgrCloseDB.
TEST_F(DocumentManagerRecords, FailuresCloseTheRecordAndAreTraced) {
  Traced trace(jp);
  struct Case {
    const char* key;
    bool page;  // the failure comes with the page update
    std::vector<std::string> tail;  // the last calls
    std::string traced;
  };
  // The calls without the context's number.
  const Case cases[] = {
      {"OpenDB", false, {"DmgrOpenDB 0 帳票 0 0"}, "DmgrOpenDB is called:0-0x0000001f"},
      {"Select", false, {"DmgrSelect /HV検索キー=\"PRN1\" /スプールNO=12 0", "DmgrCloseDB 1"},
       "DmgrSelect is called:0-0x0000001f"},
      {"Update", false, {"DmgrUpdate /動作=印刷中 /内部ページ=1 0", "DmgrCloseDB 1"},
       "DmgrUpdate[S] is called:0-0x0000001f"},
      // The open record is still marked printed (which fails as well) and closed.
      {"Update", true,
       {"DmgrUpdate /内部ページ=1 0", "DmgrSelect /HV検索キー=\"PRN1\" /スプールNO=12 1", "DmgrUpdate /動作=印刷完 0",
        "DmgrCloseDB 1"},
       "DmgrUpdate[P] is called:0-0x0000001f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.page ? " (page)" : ""));
    // Log and settings go before each case, so a failure set for the previous one cannot stop this
    // one early. The port is kept: the later cases also show that UpdatesEnabled survives a failed
    // job.
    fs::remove(ktr::outside::LogPath("WN6HRAPI"));
    fs::remove(ktr::outside::SettingsPath("WN6HRAPI"));
    if (c.page) {
      // For a page failure the job must start well first, so the setting is written only after
      // DmgrJobStart. With "Update" failing from the outset, the start would fail and the page
      // update would never be reached.
      ASSERT_TRUE(DmgrJobStart(&jp.port));
      jp.state.PrintedPages = 0;
      SetSetting("WN6HRAPI", c.key, "0");
      EXPECT_FALSE(DmgrJobPage(&jp.port));
    } else {
      SetSetting("WN6HRAPI", c.key, "0");
      EXPECT_FALSE(DmgrJobStart(&jp.port));
    }
    EXPECT_FALSE(jp.port.DmgrState & DmgrFlag::RecordOpen);
    EXPECT_TRUE(jp.port.DmgrBuffer.empty());
    std::vector<std::string> calls;
    for (const std::string& line : Calls()) {
      std::vector<std::string> f = ktr::periphtest::TabFields(line);
      // Field 0 is the function's name and field 1 the context number, which is dropped. The other
      // fields are joined with spaces, so "DmgrCloseDB, context, 1" becomes "DmgrCloseDB 1".
      f.erase(f.begin() + 1);
      std::string joined;
      for (const std::string& x : f) joined += (joined.empty() ? "" : " ") + x;
      calls.push_back(joined);
    }
    // Has to be an assertion that stops the test: with fewer calls than the tail holds, the
    // iterator below would be moved to before the start of the vector.
    ASSERT_GE(calls.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<std::ptrdiff_t>(c.tail.size()), calls.end()), c.tail);
    EXPECT_NE(trace.Text().find(c.traced), std::string::npos) << c.traced;
  }
}

// Without a binding the start and the page update report false, while the end reports true: having
// no record to close counts as success. UpdatesEnabled is set to show that the flag alone causes
// no call.
TEST(DocumentManagerUnbound, NothingIsCalled) {
  JobPort jp;
  jp.port.DmgrState = DmgrFlag::UpdatesEnabled;
  EXPECT_FALSE(DmgrJobStart(&jp.port));
  EXPECT_FALSE(DmgrJobPage(&jp.port));
  EXPECT_TRUE(DmgrJobEnd(&jp.port));
  EXPECT_FALSE(fs::exists(ktr::outside::LogPath("WN6HRAPI")));
}

// ---- the print-status service ----------------------------------------------------------

class PrintStatus : public ::testing::Test {
 protected:
  // The clock is declared before the scope that installs it, so it exists first and is destroyed
  // last. Its tick count starts at 100000, and time passes only when a test advances it.
  ktr::ManualClock clock{100000, ktr::montest::kGoldenTimeMs};
  ktr::ScopedTestClock scope{clock};
  JobPort jp;
  void SetUp() override {
    WriteInstallKey();
    jp.rec().SetWord(SndMsg::HostAddr, 0x0100007F);
    CopyText(jp.rec().Text(SndMsg::UserName), 57, u"alice");
    CopyText(jp.rec().Text(SndMsg::PrtClt), 256, u"client1");
  }
  // Binding concerns the monitor, so the port may be null. The library must be placed first: an
  // absent one makes Bind succeed as well, which is why the Pspr flag is checked separately.
  void Install() {
    ASSERT_TRUE(PlaceStandIn("ZT4KPSPR.so"));
    ASSERT_TRUE(CallPsprSvc(nullptr, PsprCall::Bind, 0, &jp.mon));
    ASSERT_TRUE(jp.mon.ShareInfo.Pspr);
  }
  std::vector<std::string> Calls() { return StandInLog("ZT4KPSPR"); }
  // The fields of the last call: code, events, page and copy.
  std::vector<std::string> Last() {
    // Field 0 is the function's name, so the call code is field 1. back() needs at least one
    // logged call; use this only after a call that was sent.
    const std::vector<std::string> f = ktr::periphtest::TabFields(Calls().back());
    return {f[1], f[3], f[8], f[9]};
  }
};

// A missing library is a normal state, not an error: Bind returns true, leaves the Pspr flag clear
// and raises no event. A job start then returns false and traces the reason even though the port's
// setting asks for the service.
TEST_F(PrintStatus, WithoutTheLibraryTheServiceStaysOff) {
  Traced trace(jp);
  EXPECT_TRUE(CallPsprSvc(nullptr, PsprCall::Bind, 0, &jp.mon));
  EXPECT_FALSE(jp.mon.ShareInfo.Pspr);
  jp.ps.PsprStatus = PsprSetting::Used;
  EXPECT_FALSE(CallPsprSvc(&jp.port, PsprCall::JobStart, 0));
  EXPECT_EQ(jp.port.NoticeState.PsprFlags, 0u);
  EXPECT_NE(trace.Text().find("PST [zt4kpspr Non-Load] "), std::string::npos);
  PsprSendTimed(&jp.port);
  EXPECT_TRUE(ktr::periphtest::MonitorEvents(kEvent1000).empty());
  EXPECT_FALSE(fs::exists(ktr::outside::LogPath("ZT4KPSPR")));
}

TEST_F(PrintStatus, AJobsStartMessagesAndEndReachTheServiceWithTheirRecords) {
  Install();
  SetSetting("ZT4KPSPR", "Id", "41");
  jp.ps.PsprStatus = PsprSetting::Used | PsprSetting::KeepsLog;
  // Not used for the port: nothing is sent.
  jp.ps.PsprStatus = 0;
  EXPECT_FALSE(CallPsprSvc(&jp.port, PsprCall::JobStart, 0));
  EXPECT_FALSE(fs::exists(ktr::outside::LogPath("ZT4KPSPR")));
  jp.ps.PsprStatus = PsprSetting::Used | PsprSetting::KeepsLog;
  ASSERT_TRUE(CallPsprSvc(&jp.port, PsprCall::JobStart, 0));
  EXPECT_EQ(jp.port.NoticeState.PsprId, 41u);
  EXPECT_EQ(jp.port.NoticeState.PsprFlags, kPsprActive);
  EXPECT_EQ(Calls().back(),
            "PsprSvcCom\t3\t41\t00000000\t0100007f\t12\t0\t0\t0\t0\tclient1\tclient1\tPRN1\treport.txt\talice\t-\t"
            "C:\\\\KTR\\\\SPOOL\\\\GR01\\\\ZT4KPSPR.LOG\t512\t1\t-\t0");
  ASSERT_TRUE(CallPsprSvc(&jp.port, PsprCall::PrintingBegins, 0));
  EXPECT_EQ(Last(), (std::vector<std::string>{"5", "01000000", "0", "0"}));
  jp.state.PrintedPages = 6;
  jp.rec().SetWord(SndMsg::ErrKind, 1100);
  jp.rec().SetWord(SndMsg::SubKind, 3);
  // Ten bytes: the nine characters of the text and its closing zero.
  std::memcpy(jp.rec().Bytes + SndMsg::MsgText, "Paper out", 10);
  ASSERT_TRUE(CallPsprSvc(&jp.port, PsprCall::Message, 0));
  const auto m = ktr::periphtest::TabFields(Calls().back());
  EXPECT_EQ(std::vector<std::string>(m.begin() + 1, m.begin() + 10),
            (std::vector<std::string>{"8", "41", "04000000", "0100007f", "12", "1100", "3", "6", "0"}));
  EXPECT_EQ(m[15], "Paper out");
  // The way a job ended changes just the event bits; the call code stays 6. A job end does not
  // switch the service off, so three ends can be sent one after another and the calls after them
  // still go out.
  for (auto [mark, events] : {std::pair{PsprEnd::Printed, "00000080"}, std::pair{PsprEnd::Deleted, "00000100"},
                              std::pair{PsprEnd::Held, "00000001"}}) {
    ASSERT_TRUE(CallPsprSvc(&jp.port, PsprCall::JobEnd, mark));
    EXPECT_EQ(Last(), (std::vector<std::string>{"6", events, "6", "0"}));
  }
  ASSERT_TRUE(CallPsprSvc(&jp.port, PsprCall::ProgressAtStart, 0));
  EXPECT_EQ(Last(), (std::vector<std::string>{"9", "00000010", "0", "0"}));  // no page figure
  ASSERT_TRUE(CallPsprSvc(&jp.port, PsprCall::ServiceEnd, 0));
  EXPECT_EQ(Last(), (std::vector<std::string>{"4", "00000000", "0", "0"}));
}

// When a call fails, the job is given up at once: the failing 7 is followed by the service end, 4,
// in place of the 9 that completes a normal timed update. The active flag is cleared, so the next
// timed update sends nothing.
TEST_F(PrintStatus, AFailedCallEndsTheServicesJobAtOnce) {
  Install();
  jp.ps.PsprStatus = PsprSetting::Used;
  ASSERT_TRUE(CallPsprSvc(&jp.port, PsprCall::JobStart, 0));
  SetSetting("ZT4KPSPR", "Result.7", "-1");
  const std::size_t before = Calls().size();
  PsprSendTimed(&jp.port);
  EXPECT_EQ(jp.port.NoticeState.PsprFlags, 0u);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(ktr::periphtest::TabFields(calls[before])[1], "7");
  EXPECT_EQ(ktr::periphtest::TabFields(calls[before + 1])[1], "4");
  PsprSendTimed(&jp.port);  // the service is off for the job
  EXPECT_EQ(Calls().size(), before + 2);
  // A failed start leaves it off from the first.
  SetSetting("ZT4KPSPR", "Result.3", "2");
  EXPECT_FALSE(CallPsprSvc(&jp.port, PsprCall::JobStart, 0));
  EXPECT_EQ(jp.port.NoticeState.PsprFlags, 0u);
}

// The status word decides whether timed updates are sent and whether PsprPupInterval spaces them.
// In the spaced case the tries at 0, 5,000 and 10,000 ms go out, while those at 3,000, 4,999 and
// 6,000 are held back.
TEST_F(PrintStatus, TimedUpdatesAreSpacedAsTheSettingsSay) {
  Install();
  struct Case {
    const char* what;
    DWORD status;
    std::vector<ULONGLONG> at;  // ticks after the first of the updates tried
    std::size_t sent;           // updates that went (each a 7 and a 9)
  };
  const Case cases[] = {
      {"spaced by 5,000 ms", 0x0201, {0, 3000, 4999, 5000, 6000, 10000}, 3},
      {"no timed updates", 0x0101, {0, 3000, 5000}, 0},
      {"unspaced", 0x0001, {0, 1, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jp.ps.PsprStatus = c.status;
    jp.ps.PsprPupInterval = 5000;
    ASSERT_TRUE(CallPsprSvc(&jp.port, PsprCall::JobStart, 0));
    // Counted after the job start, so the start's own call is not taken for an update. Three
    // updates must then add six calls, a 7 and a 9 for each.
    const std::size_t before = Calls().size();
    ULONGLONG last = 0;
    for (ULONGLONG t : c.at) {
      // The times in the table are offsets from the first try, while Advance takes a step, so the
      // difference is passed. The offsets must not decrease, because the subtraction is unsigned.
      clock.Advance(t - last);
      last = t;
      PsprSendTimed(&jp.port);
    }
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), before + 2 * c.sent);
    for (std::size_t i = before; i < calls.size(); i += 2) {
      EXPECT_EQ(ktr::periphtest::TabFields(calls[i])[1], "7");
      EXPECT_EQ(ktr::periphtest::TabFields(calls[i + 1])[1], "9");
    }
  }
}

// Checks the page arithmetic without sending anything. With 10 pages a copy and 25 printed, the
// third copy is at 25 - 2 x 10 = page 5. One record is used throughout, so each result also shows
// that the earlier values were overwritten.
TEST_F(PrintStatus, PagesOfCopiesAndThePrintedEnd) {
  ktr::pspr::PsprRecord r{};
  jp.port.CopyCount = 3;
  jp.port.CopyNo = 3;
  jp.rec().SetWord(SndMsg::AllPage, 10);
  jp.state.PrintedPages = 25;
  ASSERT_TRUE(CalcPsprPage(&jp.port, PsprCall::Progress, 0, r));
  EXPECT_EQ(r.Page, 5u);
  EXPECT_EQ(r.CopyNo, 3u);
  // The printed end of a copy that stopped short: the pages the notice covers.
  jp.port.CopyNo = 1;
  jp.state.PrintedPages = 4;
  jp.rec().SetWord(SndMsg::NoticeFromPage, 3);
  jp.rec().SetWord(SndMsg::NoticeToPage, 7);
  // At the printed end the copy number is the number of copies, 3, although CopyNo is still 1. The
  // page is the length of the notice's range: 7 - 3 + 1 = 5.
  ASSERT_TRUE(CalcPsprPage(&jp.port, PsprCall::JobEnd, PsprEnd::Printed, r));
  EXPECT_EQ(r.Page, 5u);
  EXPECT_EQ(r.CopyNo, 3u);
  // Page words that would fall below one page do not wrap.
  jp.rec().SetWord(SndMsg::NoticeFromPage, 9);
  // Now 7 - 9 + 1 is -1. As an unsigned word that would be a huge page number, so the result is
  // held at 1.
  ASSERT_TRUE(CalcPsprPage(&jp.port, PsprCall::JobEnd, PsprEnd::Printed, r));
  EXPECT_EQ(r.Page, 1u);
  // One copy: the printed pages and no copy number.
  jp.port.CopyCount = 1;
  ASSERT_TRUE(CalcPsprPage(&jp.port, PsprCall::JobEnd, PsprEnd::Printed, r));
  EXPECT_EQ(r.Page, 4u);
  EXPECT_EQ(r.CopyNo, 0u);
}

// Unlike a missing library, one that loads but lacks the entry point makes Bind fail and raises an
// event. So does a call with neither port nor monitor, where the event gives "unknown" as its
// second string.
TEST_F(PrintStatus, ALibraryWithoutItsEntryOrAMissingMonitorIsReported) {
  const fs::path install = Win(u"C:\\KTR");
  fs::create_directories(install);
  fs::create_symlink(ktr::testing::BinDir() / "outside" / "WN6HTRC.so", install / "ZT4KPSPR.so");
  EXPECT_FALSE(CallPsprSvc(nullptr, PsprCall::Bind, 0, &jp.mon));
  EXPECT_FALSE(jp.mon.ShareInfo.Pspr);
  EXPECT_FALSE(CallPsprSvc(nullptr, PsprCall::JobEnd, PsprEnd::Printed, nullptr));
  const auto events = ktr::periphtest::MonitorEvents(kEvent1000);
  ASSERT_EQ(events.size(), 2u);
  const std::string entry = "ZT4KPSPR-GetProcAddr FALT";
  // The event data holds the text with its closing zero, so the zero is added to the expected
  // string.
  EXPECT_EQ(std::string(events[0].Data.begin(), events[0].Data.end()), entry + '\0');
  const std::string monitor = "ZT4KPSPR-ExtAdrGet FALT";
  EXPECT_EQ(std::string(events[1].Data.begin(), events[1].Data.end()), monitor + '\0');
  EXPECT_EQ(events[1].Strings.size(), 4u);
  EXPECT_EQ(events[1].Strings[1], u"unknown");
}

// ---- the printed log ---------------------------------------------------------------------

class PrintedLog : public ::testing::Test {
 protected:
  ktr::montest::GoldenClock clock;
  JobPort jp;
  CountAreaRecord& count() { return jp.job().CountArea; }
  // Sets up a job of four plain A4 pages: one side, one page a side, one copy. The tests change
  // single figures of this record. WrtPrintedLog clears the printed count, so a test that writes
  // more than once has to set it again.
  void SetUp() override {
    CopyText(jp.job().Target.PeerAddress, 64, u"127.0.0.7");
    StartJobPrintedLog(count(), u"host1", u"alice", 12, u"report.txt");
    CopyText(count().PrtClt, 256, u"client1");
    count().LogTotalPages = 4;
    count().Sides = 1;
    count().PageFactor = 1;
    count().PagesPerSide = 1;
    count().PageCopies = 1;
    count().PaperIndex = PaperIndex::A4;
    count().LogPrintedPages = 4;  // counted images
  }
  std::vector<std::string> Calls() { return StandInLog("QSRVBREL"); }
};

// One record takes three library calls: start, add and end. Afterwards the figures of the stretch
// (images, sheets, counts by paper) are zero, so the next record does not count them twice, while
// the job's total of 4 pages is kept. A4 is the second place in the list by paper.
TEST_F(PrintedLog, ARecordReachesTheInstalledLibraryAndTheStretchStartsAgain) {
  ASSERT_TRUE(PlaceStandIn("QSRVBREL.so"));
  EXPECT_EQ(WrtPrintedLog(&jp.port), PrintedLogResult::Done);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "BrelInitLibForNX\t1\t0\t0");
  EXPECT_EQ(calls[1],
            "BrelAddPrintedLogData\t20261216132028\t127.0.0.7\tclient1\thost1\talice\t12\treport.txt\t0\t0\t4\t4\t4\t0\t0\t0"
            "\t0:4:0:0:0:0:0:0:0\t0\t0");
  EXPECT_EQ(calls[2], "BrelTermLibForNX\t1\t0");
  EXPECT_EQ(count().LogTotalPages, 4u);
  EXPECT_EQ(count().LogPrintedPages, 0u);
  EXPECT_EQ(count().LogSheets, 0u);
  EXPECT_EQ(count().ByPaper[1], 0u);
}

TEST_F(PrintedLog, ContinuousPaperBothSidesAndNupCountInTheirPlaces) {
  ASSERT_TRUE(PlaceStandIn("QSRVBREL.so"));
  count().PaperIndex = PaperIndex::Continuous;
  count().PaperWidth = 83;
  count().PaperLength = 117;
  count().Sides = 2;
  count().PageFactor = 2;  // 2 pages a side: 2-up
  count().LogPrintedPages = 3;
  count().LogTotalPages = 3;
  EXPECT_EQ(WrtPrintedLog(&jp.port), PrintedLogResult::Done);
  // The added record lies between the library's start and end, hence index 1. The comparison
  // begins at field 10, the total pages, and leaves out the last two fields.
  const auto f = ktr::periphtest::TabFields(Calls()[1]);
  // Images 3 x 2 = 6 and 2 sheets (3 pages, both sides), as A4 equivalents 7 and 3.
  EXPECT_EQ(std::vector<std::string>(f.begin() + 10, f.end() - 2),
            (std::vector<std::string>{"3", "7", "3", "3", "3", "0", "0:0:0:0:0:0:0:3:0"}));
}

// Two cases that are not failures. With no images and no sheets the result is Done and the library
// is not called. With something to record but no product the result is NotInstalled, without a
// warning; the extra pages are still cleared, so they are not carried into a later record.
TEST_F(PrintedLog, NothingToRecordAndAProductThatIsNotInstalled) {
  Traced trace(jp);
  count().LogPrintedPages = 0;
  count().PagesPerSide = 0;  // no sheets
  EXPECT_EQ(WrtPrintedLog(&jp.port), PrintedLogResult::Done);
  EXPECT_NE(trace.Text().find("RV LOAD   : 10 (00000000)"), std::string::npos);
  count().PagesPerSide = 1;
  count().LogPrintedPages = 4;
  count().ExtraPages = 1;
  EXPECT_EQ(WrtPrintedLog(&jp.port), PrintedLogResult::NotInstalled);
  EXPECT_EQ(count().ExtraPages, 0);
  EXPECT_TRUE(ktr::periphtest::MonitorEvents(0xC00602BC).empty());
  EXPECT_FALSE(fs::exists(ktr::outside::LogPath("QSRVBREL")));
}

// Each row fails one step later than the rows before it or in another way, and rows build on what
// earlier ones left in the registry and settings, so their order matters. The label holds the
// failing step and its error: 2 for a missing value, 7e for a module not found, a1 for a bad path,
// 7f for a missing entry.
TEST_F(PrintedLog, AFailingStepIsReportedAsAWarning) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string label;
    BYTE step;
  };
  const fs::path folder = ktr::MapWindowsPath(std::string_view(ktr::outside::kPrintedLogFolder));
  // Sets the library path or, given null, deletes it. The key is created in both cases, so the
  // product still counts as installed and the missing value is a failure, not NotInstalled.
  auto setPath = [](const char* path) {
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, ktr::outside::kPrintedLogKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    if (path)
      RegSetValueExA(key, "BrelLibPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                     static_cast<DWORD>(std::strlen(path) + 1));
    else
      RegDeleteValueA(key, "BrelLibPath");
    RegCloseKey(key);
  };
  const Case cases[] = {
      {"no library path", [&] { setPath(nullptr); }, "GETREG-00000002", 2},
      {"no library", [&] { setPath("C:\\NONE\\QSRVBREL.dll"); }, "LOAD-0000007e", 3},
      {"a path without its drive",
       [&] {
         ASSERT_TRUE(PlaceStandIn("QSRVBREL.so"));
         setPath("Program Files\\Halvern\\Quillstream RV\\QSRVBREL.dll");
       },
       "LOAD-000000a1", 3},
      {"a library without the entries",
       [&] {
         fs::create_directories(folder);
         fs::remove(folder / "OTHER.so");
         fs::create_symlink(ktr::testing::BinDir() / "outside" / "WN6HTRC.so", folder / "OTHER.so");
         setPath((std::string(ktr::outside::kPrintedLogFolder) + "\\OTHER.dll").c_str());
       },
       "GETADR_INIT-0000007f", 4},
      {"the start fails", [&] { ASSERT_TRUE(PlaceStandIn("QSRVBREL.so")); SetSetting("QSRVBREL", "Init", "3"); },
       "INITLIB- 3-00000000", 7},
      {"the record fails", [&] { SetSetting("QSRVBREL", "Init", "0"); SetSetting("QSRVBREL", "Add", "5"); },
       "ADDLOG- 5", 8},
      {"the end fails", [&] { SetSetting("QSRVBREL", "Add", "0"); SetSetting("QSRVBREL", "Term", "6"); },
       "TERMLIB- 6", 9},
  };
  std::size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    count().LogPrintedPages = 4;
    // Some labels end with the last error, such as the 00000000 after INITLIB. Clearing it keeps
    // an error from an earlier row or from the arranging code out of the text.
    SetLastError(0);
    EXPECT_EQ(WrtPrintedLog(&jp.port), PrintedLogResult::Failed);
    const auto events = ktr::periphtest::MonitorEvents(0xC00602BC);
    // Events pile up over the rows, so exactly one more is expected each time, and the newest is
    // the one to examine.
    ASSERT_EQ(events.size(), ++reported);
    const auto& e = events.back();
    EXPECT_EQ(e.EventType, EVENTLOG_WARNING_TYPE);
    // After the label come the printer, the document and the job number as eight hex digits: job
    // 12 is 0000000c.
    EXPECT_EQ(e.Strings, (std::vector<std::u16string>{ktr::Utf8ToWide(c.label), u"PRN1", u"report.txt", u"0000000c"}));
    const auto header = LocationHeader(0x24, 13, 5, c.step);
    ASSERT_EQ(e.Data.size(), 8u);
    EXPECT_EQ(std::memcmp(e.Data.data(), header.data(), 8), 0);
    EXPECT_EQ(count().LogPrintedPages, 0u);  // the stretch starts again all the same
  }
}

// Paper names match by prefix (A3W is A3), form names only as a whole. Continuous paper is sorted
// into size classes: a width of 136 becomes 150 and a length of 110 stays. A measure outside the
// classes becomes 0 and turns the index into Other.
TEST(PaperInfo, TheJobsAttributesGiveItsPaperAndCopyFigures) {
  struct Case {
    const char* what;
    JobPaperAttributes job;
    DWORD index, width, length, sides, mark;
  };
  auto paper = [](const char* name) {
    JobPaperAttributes a;
    a.PaperName = name;
    return a;
  };
  auto form = [](const char16_t* name) {
    JobPaperAttributes a;
    a.FormName = name;
    return a;
  };
  JobPaperAttributes continuous = paper("LP");
  continuous.Width = 136;
  continuous.Length = 110;
  JobPaperAttributes tooLong = continuous;
  tooLong.Length = 150;
  JobPaperAttributes narrow = continuous;
  narrow.Width = 50;
  JobPaperAttributes duplex = paper("A4");
  duplex.Sides = 2;
  JobPaperAttributes marked = paper("B5");
  marked.SoftNupGiven = true;
  marked.SoftNup = 2;
  marked.SecondMark = 1;
  const Case cases[] = {
      {"paper name prefix", paper("A3W"), PaperIndex::A3, 0, 0, 0, 0},
      {"legal", paper("LG"), PaperIndex::Legal, 0, 0, 0, 0},
      {"letter prefix", paper("LTR"), PaperIndex::Letter, 0, 0, 0, 0},
      {"form name", form(u"Letter"), PaperIndex::Letter, 0, 0, 0, 0},
      {"form name not exact", form(u"A4 Small"), PaperIndex::B5, 0, 0, 0, 0},  // keeps the index it had
      {"continuous paper", continuous, PaperIndex::Continuous, 150, 110, 0, 0},
      {"continuous paper 150 long is other", tooLong, PaperIndex::Other, 150, 0, 0, 0},
      {"continuous paper too narrow is other", narrow, PaperIndex::Other, 0, 110, 0, 0},
      {"both sides without the printer's item 0x0104", duplex, PaperIndex::A4, 0, 0, 1, 0},
      {"the attributes' mark", marked, PaperIndex::B5, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobPort jp;
    jp.ps.SoftNupCount = 4;
    jp.ps.HardNupCount = 2;
    CountAreaRecord& count = jp.job().CountArea;
    // A starting index that shows whether a name was recognised: "A4 Small" matches no form, so B5
    // must still be there afterwards.
    count.PaperIndex = PaperIndex::B5;
    CopyText(jp.rec().Text(SndMsg::PrtClt), 256, u"client1");
    SetJobPaperInfo(&jp.port, c.job);
    EXPECT_EQ(count.PaperIndex, c.index);
    EXPECT_EQ(count.PaperWidth, c.width);
    EXPECT_EQ(count.PaperLength, c.length);
    EXPECT_EQ(count.Sides, c.sides);
    EXPECT_EQ(count.AttrMark, c.mark);
    // The job's own N-up figure wins when it is given, 2 in the marked row; otherwise the port's 4
    // applies. The pages per side come from the port's HardNupCount in every row.
    EXPECT_EQ(count.PageFactor, c.job.SoftNupGiven ? c.job.SoftNup : 4u);
    EXPECT_EQ(count.PagesPerSide, 2u);
    EXPECT_EQ(std::u16string(count.PrtClt), u"client1");
  }
  // With the printer's item 0x0104 at 1 both sides stay.
  JobPort jp;
  // The same duplex job as in the table, where it was reduced to one side. The only difference
  // that matters is this flag, which lets the 2 stand.
  jp.work->Flag0104 = 1;
  SetJobPaperInfo(&jp.port, duplex);
  EXPECT_EQ(jp.job().CountArea.Sides, 2u);
}

}  // namespace

// ---- a job and every component ----------------------------------------------------------------

namespace {

// A job of five pages, printed as the job flow tells the components: the
// notice, the document manager's record, the print-status service and the
// accounting at the start, each page counted from the printer's replies
// (700 ms apart), and the end.
class JobPeriphery : public ::testing::TestWithParam<bool> {
 protected:
  ktr::ManualClock clock{100000, ktr::montest::kGoldenTimeMs};
  ktr::ScopedTestClock scope{clock};
  JobPort jp;

  void SetUp() override {
    // The accounting record contains local times, so the zone is fixed to UTC; tzset makes the C
    // library take up the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    WriteInstallKey();
    if (GetParam()) {
      for (const ktr::outside::StandInPlace& p : ktr::outside::StandIns()) {
        if (p.file.find(".so") != std::string_view::npos) {
          ASSERT_TRUE(PlaceStandIn(p.file)) << p.file;
        }
      }
    }
    PortList none;
    // Both bindings are tried with and without the libraries. An absent component simply stays
    // unbound, and PrintJob then has to pass it by.
    BindDocumentManager(&jp.port, none);
    CallPsprSvc(nullptr, PsprCall::Bind, 0, &jp.mon);
    fs::create_directories(Win(u"C:\\KTR\\SPOOL\\GR01"));
    jp.cs.LogOn = 1;
    jp.ps.PsprStatus = PsprSetting::Used;
    CountAreaRecord& c = jp.job().CountArea;
    c.Sides = 1;
    c.PageFactor = 1;
    c.PagesPerSide = 1;
    c.PageCopies = 1;
    c.PaperIndex = PaperIndex::A4;
    CopyText(jp.job().Target.PeerAddress, 64, u"127.0.0.7");
  }
  void TearDown() override { UnbindDocumentManager(); }

  // Makes the calls of the job flow in their order. The document manager and the end of the
  // print-status job depend on their own state flags; the other calls are made regardless and have
  // to cope with a component that is not there.
  void PrintJob() {
    PortInfo* port = &jp.port;
    char16_t document[256] = u"report.txt";
    PpnStart(port, u"PRN1", 12, 0, document);
    if (DocumentManagerInUse()) {
      port->DmgrState = DmgrFlag::UpdatesEnabled;
      DmgrJobStart(port);
    }
    CallPsprSvc(port, PsprCall::JobStart, 0);
    StartJobAccounting(*port->LibWork, u"alice", u"PRN1", u"client1", document);
    port->LibWork->JobId = 12;
    port->LibWork->TotalPages = 5;
    StartJobPrintedLog(jp.job().CountArea, u"host1", u"alice", 12, document);
    jp.job().CountArea.LogTotalPages = 5;
    JobWorkArea& wa = *jp.work;
    for (DWORD page = 1; page <= 5; ++page) {
      // The first page comes at the start time, so five pages take 4 x 700 = 2,800 ms. That is the
      // difference between the two times in the accounting record, 28.123 and 30.923 seconds.
      if (page > 1) clock.Advance(700);
      jp.state.PrintedPages = page;
      // The printer's counter is a running total, from 1 to 5. AddPrinterCounts has to run before
      // PrevCounters takes over the new value; each page then counts as one, giving 5 in the
      // printed log and not 1 + 2 + 3 + 4 + 5 = 15.
      wa.Counters.Count[0] = page;
      wa.SheetItem.Value = page;
      AddPrinterCounts(port);
      PpnSendStatus(port, NoticeStatus::PrintingSpaced);
      if (port->DmgrState & DmgrFlag::RecordOpen) DmgrJobPage(port);
      PsprSendTimed(port);
      wa.PrevCounters = wa.Counters;
      AddPrintedPage(port);
      port->PageList->Pages = static_cast<std::int32_t>(page);
      // Five pages of 1,000 bytes give the 5000 in the accounting record.
      port->PageList->GroupBytes += 1000;
    }
    PpnSendStatus(port, NoticeStatus::Printing);
    PpnSendStatus(port, NoticeStatus::PrintEnd);
    // Checks the active flag and not the setting: a start that failed, or a timed update that
    // ended the service, leaves no job there to end.
    if (port->NoticeState.PsprFlags & kPsprActive) CallPsprSvc(port, PsprCall::JobEnd, PsprEnd::Printed);
    PpnSendEnd(port);
    if (port->DmgrState & DmgrFlag::RecordOpen) DmgrJobEnd(port);
    WrtAcctLogDir(port, u"C:\\KTR\\SPOOL");
    result = WrtPrintedLog(port);
  }
  int result = 0;
};

TEST_P(JobPeriphery, EveryInstalledComponentHearsOfTheJobAndTheJobIsAccountedAlike) {
  PrintJob();
  // The accounting record is the same with and without the components.
  EXPECT_EQ(ktr::testing::ReadFile(Win(u"C:\\KTR\\SPOOL\\KTRACCT.LOG")),
            "alice,,,,Wed:Dec:16:13:20:28:123:2026,Wed:Dec:16:13:20:30:923:2026,PRN1,client1,report.txt,12,,,,,5,"
            "5,5,5,1,0,0,1,F,,,5000,O\n");
  EXPECT_TRUE(ktr::periphtest::MonitorEvents(kEvent1000).empty());
  EXPECT_TRUE(ktr::periphtest::MonitorEvents(0xC00602BC).empty());
  if (!GetParam()) {
    for (const char* library : {"YP9DPSTD", "WN6HRAPI", "ZT4KPSPR", "QSRVBREL"})
      EXPECT_FALSE(fs::exists(ktr::outside::LogPath(library))) << library;
    EXPECT_EQ(result, PrintedLogResult::NotInstalled);
    return;
  }
  EXPECT_EQ(result, PrintedLogResult::Done);
  // Notices: the printing statuses 2,000 ms apart (pages 1 and 4), the last
  // printing status and the print end unspaced, the papers and the end.
  EXPECT_EQ(StandInLog("YP9DPSTD", "PrGetMonIfLevelD"),
            (std::vector<std::string>{"PrStatusNoticeStartExD\tPRN1\treport.txt\t12\t2\t0\t1:1:4294967295",
                                      "PrStatusSendExD\tPRN1\t12\t00000400\t1\t1\t4\t-\t-\t0",
                                      "PrStatusSendExD\tPRN1\t12\t00000400\t1\t4\t4\t-\t-\t0",
                                      "PrStatusSendExD\tPRN1\t12\t00000400\t1\t5\t4\t-\t-\t0",
                                      "PrStatusSendExD\tPRN1\t12\t10000000\t1\t5\t4\t-\t-\t0",
                                      "PrStatusSendExD\tPRN1\t12\t00000000\t5\t5\t4\t-\t-\t0",
                                      "PrStatusNoticeEndD\tPRN1\t12\t0"}));
  // Each page update follows the printed page and names the next one, so the five pages write 2 to
  // 6 after the 1 from the start.
  EXPECT_EQ(StandInLog("WN6HRAPI"),
            (std::vector<std::string>{"DmgrOpenDB\t1\t0\t帳票\t0\t1", "DmgrSelect\t1\t/HV検索キー=\"PRN1\" /スプールNO=12\t1",
                                      "DmgrUpdate\t1\t/動作=印刷中 /内部ページ=1\t1", "DmgrUpdate\t1\t/内部ページ=2\t1",
                                      "DmgrUpdate\t1\t/内部ページ=3\t1", "DmgrUpdate\t1\t/内部ページ=4\t1",
                                      "DmgrUpdate\t1\t/内部ページ=5\t1", "DmgrUpdate\t1\t/内部ページ=6\t1",
                                      "DmgrSelect\t1\t/HV検索キー=\"PRN1\" /スプールNO=12\t1",
                                      "DmgrUpdate\t1\t/動作=印刷完\t1", "DmgrCloseDB\t1\t1"}));
  std::vector<std::string> codes;
  for (const std::string& line : StandInLog("ZT4KPSPR")) codes.push_back(ktr::periphtest::TabFields(line)[1]);
  // The start, a 7 and a 9 for each of the five pages, and the job's end. These updates are 700 ms
  // apart and none is held back, since the port's setting asks for no spacing.
  EXPECT_EQ(codes, (std::vector<std::string>{"3", "7", "9", "7", "9", "7", "9", "7", "9", "7", "9", "6"}));
  const auto brel = StandInLog("QSRVBREL");
  ASSERT_EQ(brel.size(), 3u);
  // The client field is empty because this job never calls SetJobPaperInfo, which fills in the
  // client in the record's count area. The time is that of the end of the job, 13:20:30.
  EXPECT_EQ(brel[1],
            "BrelAddPrintedLogData\t20261216132030\t127.0.0.7\t\thost1\talice\t12\treport.txt\t0\t0\t5\t5\t5\t0\t0\t0\t"
            "0:5:0:0:0:0:0:0:0\t0\t0");
}

// Runs the job once without and once with the components. The generator gives the two runs
// readable names in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Components, JobPeriphery, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Installed" : "NotInstalled"; });

}  // namespace
