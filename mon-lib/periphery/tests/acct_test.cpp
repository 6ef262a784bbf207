// The accounting record, its two logs with their rotation, the record at an
// operator message, the page and sheet figures and the record-file name.
#include "mon-lib/periphery/acct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "mon-lib/periphery/tests/periphery_fixture.h"
#include "platform/base/byte_order.h"
#include "platform/base/fileshare.h"
#include "platform/base/root.h"
#include "mon-lib/events.h"
#include "platform/process/process.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using namespace ktr::mon;
using ktr::periphtest::Fields;
using ktr::periphtest::JobPort;
using ktr::periphtest::Lines;
using ktr::periphtest::Win;

namespace {

constexpr char kStamp[] = "Wed:Dec:16:13:20:28:123:2026";  // the golden clock's time stamp

// The data of the example record: one page group of 3 pages, sheets and
// images on paper of 83 x 117 tenths of an inch, 4,096 bytes.
void ExampleData(LibWorkArea& w) {
  StartJobAccounting(w, u"user", u"printer", u"client", u"document");
  CopyText(w.AcctStartTime, 64, u"start");
  w.JobId = 12;
  w.TotalPages = 3;
  PageGroup& g = w.PageGroups;
  g.Pages = 3;
  g.GroupSheets = 3;
  g.GroupImages = 3;
  g.PaperWidth = 83;
  g.PaperLength = 117;
  g.GroupBytes = 4096;
}

class Accounting : public ::testing::Test {
 protected:
  ktr::montest::GoldenClock clock;
  const std::u16string folder = u"C:\\KTR\\ACCT";
  void SetUp() override { fs::create_directories(Win(folder)); }
  fs::path Log(DWORD kind = 0, bool old = false) { return Win(AcctLogPath(folder, kind, old)); }
};

TEST_F(Accounting, ExampleRecordIsWrittenByteForByte) {
  LibWorkArea w;
  ExampleData(w);
  DWORD error = 0;
  ASSERT_EQ(WrtAcctLog(folder, 0, w, &error), AcctLogResult::Written);
  EXPECT_EQ(ktr::testing::ReadFile(Log()),
            std::string("user,,,,start,") + kStamp + ",printer,client,document,12,,,,,3,3,4*,4*,1,83,117,1,F,,,4096,O\n");
  // The data keep their counts: a second record of them is alike.
  EXPECT_EQ(w.PageGroups.GroupSheets, 3u);
  EXPECT_EQ(FormatAcctRecord(w), ktr::AnsiToWide(Lines(Log())[0] + "\n"));
}

TEST_F(Accounting, GroupBlocksEmptyFieldsAndUnknownPaper) {
  LibWorkArea w;
  StartJobAccounting(w, u"", u"P", u"", u"D");
  w.JobLetter = 0;
  PageGroup& first = w.PageGroups;
  first.Pages = -2;  // never printed below 0
  first.GroupSheets = 5;
  first.GroupImages = 6;
  first.PaperWidth = 83;  // a length of 0: unknown paper, counts as they are
  CopyText(first.GroupCode1, 34, u"A4");
  PageGroup* second = &*(first.Next = std::make_unique<PageGroup>());
  second->Pages = 7;
  second->GroupLetter = u'B';
  second->GroupCopies = 2;
  second->GroupBytes = 0x1'0000'0001ull;
  EXPECT_EQ(ktr::WideToUtf8(FormatAcctRecord(w)),
            std::string(",,,,") + kStamp + "," + kStamp +
                ",P,,D,,,,,,,0,5,6,1,83,0,1,F,A4,,0;7,0,0,0,0,0,2,B,,,4294967297,\n");
}

TEST_F(Accounting, TextsThatPrintingUsersChooseCannotShiftFieldsOrForgeRecords) {
  struct Case {
    std::u16string user, document;
  };
  const Case cases[] = {
      {u"ev,il", u"a,b,c"},
      {u"x\r\ny", u"line1\nforged,,,,,,,,,,,,,,,,,,,,,,,,O"},
      {u"semi;colon", u"g1;1,1,1,1,1,1,1,F,,,1;"},
      {u"\n", u"\r"},
  };
  LibWorkArea plain;
  StartJobAccounting(plain, u"u", u"P", u"C", u"d");
  const std::size_t fields = Fields(ktr::WideToUtf8(FormatAcctRecord(plain))).size();
  for (const Case& c : cases) {
    LibWorkArea w;
    StartJobAccounting(w, c.user, u"P", u"C", c.document);
    const std::string record = ktr::WideToAnsi(FormatAcctRecord(w));
    SCOPED_TRACE(ktr::WideToUtf8(c.document));
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1);
    EXPECT_EQ(record.back(), '\n');
    EXPECT_EQ(record.find('\r'), std::string::npos);
    EXPECT_EQ(std::count(record.begin(), record.end(), ';'), 0);
    EXPECT_EQ(Fields(record).size(), fields);
    // The text is still there, its separators in full-width form.
    const std::u16string back = ktr::AnsiToWide(record);
    std::u16string doc = c.document;
    for (char16_t& ch : doc) ch = ch == u',' ? u'\uFF0C' : ch == u';' ? u'\uFF1B' : (ch == u'\r' || ch == u'\n') ? u' ' : ch;
    EXPECT_NE(back.find(doc), std::u16string::npos);
  }
}

TEST_F(Accounting, FieldsKeepTheirLimits) {
  LibWorkArea w;
  StartJobAccounting(w, std::u16string(30, u'u'), std::u16string(300, u'p'), u"c", u"d");
  const std::vector<std::string> f = Fields(ktr::WideToUtf8(FormatAcctRecord(w)));
  EXPECT_EQ(f[0], std::string(20, 'u'));
  EXPECT_EQ(f[6], std::string(260, 'p'));
}

TEST_F(Accounting, ALogThatWouldPassItsLimitMovesToOldAndHoldsTheRecordAlone) {
  // Size setting 0 allows 262,144 bytes.
  LibWorkArea w;
  ExampleData(w);
  const std::size_t length = ktr::WideToAnsi(FormatAcctRecord(w)).size();
  const std::string before(262144 - length, 'x');
  std::ofstream(Log(), std::ios::binary) << before;
  DWORD error = 0;
  ASSERT_EQ(WrtAcctLog(folder, 0, w, &error), AcctLogResult::Written);  // just fits
  EXPECT_FALSE(fs::exists(Log(0, true)));
  EXPECT_EQ(fs::file_size(Log()), 262144u);
  const std::string full = ktr::testing::ReadFile(Log());
  ASSERT_EQ(WrtAcctLog(folder, 0, w, &error), AcctLogResult::Written);  // would pass it
  EXPECT_EQ(ktr::testing::ReadFile(Log(0, true)), full);
  EXPECT_EQ(ktr::testing::ReadFile(Log()), ktr::WideToAnsi(FormatAcctRecord(w)));
}

TEST_F(Accounting, MessageLogKindChoosesThePortLogAndIsResetAfterEveryWrite) {
  LibWorkArea w;
  ExampleData(w);
  w.AcctLogKind = 1;
  DWORD error = 0;
  ASSERT_EQ(WrtAcctLog(folder, 1, w, &error), AcctLogResult::Written);
  EXPECT_EQ(w.AcctLogKind, 0u);
  EXPECT_TRUE(fs::exists(Log(1)));
  EXPECT_FALSE(fs::exists(Log(0)));
  // A failed write resets it as well.
  w.AcctLogKind = 1;
  EXPECT_EQ(WrtAcctLog(u"C:\\KTR\\NO\\SUCH", 1, w, &error), AcctLogResult::OpenFailed);
  EXPECT_EQ(error, 3u);
  EXPECT_EQ(w.AcctLogKind, 0u);
}

TEST_F(Accounting, ALogHeldByAnotherWriterIsWaitedForThirtySecondsInTenMillisecondSteps) {
  LibWorkArea w;
  ExampleData(w);
  ktr::SharedFile holder;
  ASSERT_EQ(holder.Open(Log(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS), 0u);
  const ULONGLONG slept = clock.clock().Slept();
  DWORD error = 0;
  EXPECT_EQ(WrtAcctLog(folder, 0, w, &error), AcctLogResult::InUse);
  EXPECT_EQ(error, 32u);
  EXPECT_EQ(clock.clock().Slept() - slept, 30000u);
  // Given up after the wait; the holder lets go and the record goes in.
  int waits = 0;
  clock.clock().SetSleepHook([&](DWORD) {
    if (++waits == 5) holder.Close();
  });
  EXPECT_EQ(WrtAcctLog(folder, 0, w, &error), AcctLogResult::Written);
  clock.clock().SetSleepHook(nullptr);
  EXPECT_EQ(Lines(Log()).size(), 1u);
}

TEST_F(Accounting, AnOldFileThatStaysHeldKeepsTheLogAsItWas) {
  LibWorkArea w;
  ExampleData(w);
  std::ofstream(Log(), std::ios::binary) << std::string(600, 'x');
  ktr::SharedFile holder;
  ASSERT_EQ(holder.Open(Log(0, true), GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS), 0u);
  DWORD error = 0;
  EXPECT_EQ(WrtAcctLog(folder, 1, w, &error), AcctLogResult::CopyInUse);
  EXPECT_EQ(error, 32u);
  EXPECT_EQ(ktr::testing::ReadFile(Log()), std::string(600, 'x'));
}

// Two processes append to one log at the same time; the test reads what
// the log and its old copy hold afterwards.
class TwoWriters : public Accounting {
 protected:
  std::size_t RecordSize() {
    LibWorkArea probe;
    StartJobAccounting(probe, u"w1", u"P", u"C", u"doc-1-100");
    probe.JobId = 100;
    return ktr::WideToAnsi(FormatAcctRecord(probe)).size();
  }
  // Runs both writers with `each` records and the size setting; the
  // documents of LOG and OLD (in that order: old copy first), each record
  // checked whole.
  std::vector<std::string> Run(int each, DWORD setting, const std::u16string& into) {
    fs::create_directories(Win(into));
    const fs::path go = Win(into) / "go";
    const fs::path peer = ktr::testing::BinDir().parent_path() / "tests" / "ktrperiphery_acct_peer";
    std::vector<ktr::Process> writers;
    for (const char* id : {"1", "2"}) {
      const std::vector<std::string> args = {ktr::WideToUtf8(into), id, std::to_string(each),
                                             std::to_string(setting), go.string()};
      writers.push_back(ktr::Process::Start(peer, args));
    }
    std::ofstream(go) << "go";
    for (ktr::Process& p : writers) {
      EXPECT_EQ(p.Wait(ktr::testing::kWaitBoundMs), WAIT_OBJECT_0);
      EXPECT_EQ(p.ExitCode(), 0u);
    }
    std::vector<std::string> documents;
    for (const fs::path& file : {Win(AcctLogPath(into, 0, true)), Win(AcctLogPath(into, 0))}) {
      for (const std::string& line : Lines(file)) {
        const std::vector<std::string> f = Fields(line);
        EXPECT_EQ(f.size(), 27u) << line;
        if (f.size() == 27) documents.push_back(f[8]);
      }
    }
    return documents;
  }
};

// The limit is passed once: every record of both is in the log or its old
// copy, whole and once. A record is lost only when the other writer comes
// in at the moment of the rotation, so the run is repeated.
TEST_F(TwoWriters, OneRotationLosesNoRecord) {
  constexpr int kEach = 100;
  constexpr int kRounds = 24;
  // A limit of about 70% of all records: one rotation, and the log left
  // after it stays below the limit.
  const DWORD setting = static_cast<DWORD>(RecordSize() * 2 * kEach * 7 / 10 / 512);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::u16string into = folder + u"\\" + ktr::Utf8ToWide(std::to_string(round));
    const std::vector<std::string> documents = Run(kEach, setting, into);
    ASSERT_TRUE(fs::exists(Win(AcctLogPath(into, 0, true))));
    EXPECT_EQ(documents.size(), 2u * kEach);
    const std::multiset<std::string> all(documents.begin(), documents.end());
    for (int w = 1; w <= 2; ++w)
      for (int i = 0; i < kEach; ++i)
        ASSERT_EQ(all.count("doc-" + std::to_string(w) + "-" + std::to_string(i)), 1u) << w << " " << i;
  }
}

// A small limit passed again and again: each rotation gives up only the
// generation before the old copy, so what is left of each writer's records
// is an unbroken run up to its last record. A record lost while another
// writer rotated would leave a gap.
TEST_F(TwoWriters, ManyRotationsLeaveEachWritersRecordsUnbroken) {
  constexpr int kEach = 600;
  const DWORD setting = 1;  // 512 bytes: a few records a generation
  ASSERT_LT(RecordSize() * 2, 512u);
  const std::vector<std::string> documents = Run(kEach, setting, folder);
  ASSERT_FALSE(documents.empty());
  for (int w = 1; w <= 2; ++w) {
    const std::string prefix = "doc-" + std::to_string(w) + "-";
    std::vector<int> kept;
    for (const std::string& d : documents)
      if (d.rfind(prefix, 0) == 0) kept.push_back(std::stoi(d.substr(prefix.size())));
    SCOPED_TRACE(w);
    // A writer that finished first may have had all its records rotated out.
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], kEach - static_cast<int>(kept.size() - i));
  }
}

// ---- the folder choice and events ---------------------------------------------------------

class AccountingDir : public ::testing::Test {
 protected:
  ktr::montest::GoldenClock clock;
  JobPort jp;
  void SetUp() override {
    ExampleData(*jp.port.LibWork);
    fs::create_directories(Win(u"C:\\KTR\\SPOOL"));
  }
};

TEST_F(AccountingDir, AFailingLogDirIsReportedAndTheRecordGoesToTheFallbackFolder) {
  struct Case {
    const char* what;
    std::u16string logDir;
    bool fallbackWorks;
    std::vector<std::pair<std::string, BYTE>> events;  // label and step
  };
  const Case cases[] = {
      {"LogDir works", u"C:\\KTR\\LOGS", true, {}},
      {"LogDir fails", u"C:\\KTR\\NONE\\LOGS", true, {{"A", 1}}},
      {"both fail", u"C:\\KTR\\NONE\\LOGS", false, {{"A", 1}, {"AR", 2}}},
      {"no LogDir, fallback fails", u"", false, {{"AR", 3}}},
  };
  fs::create_directories(Win(u"C:\\KTR\\LOGS"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = ktr::periphtest::MonitorEvents(kEvent1001).size();
    CopyText(jp.cs.LogDir, 256, c.logDir);
    const std::u16string fallback = c.fallbackWorks ? u"C:\\KTR\\SPOOL" : u"C:\\KTR\\MISSING";
    const fs::path written = Win(AcctLogPath(c.events.empty() ? c.logDir : fallback, 0));
    std::error_code ec;
    fs::remove(written, ec);
    WrtAcctLogDir(&jp.port, fallback);
    EXPECT_EQ(fs::exists(written), c.fallbackWorks);
    auto events = ktr::periphtest::MonitorEvents(kEvent1001);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      EXPECT_EQ(e.EventType, EVENTLOG_ERROR_TYPE);
      EXPECT_EQ(e.Strings, (std::vector<std::u16string>{u"PRN1", u"report.txt", u"0000000c"}));
      ASSERT_EQ(e.Data.size(), 20u);
      const auto header = LocationHeader(0x15, 7, 1, c.events[i].second);
      EXPECT_EQ(std::memcmp(e.Data.data(), header.data(), 8), 0);
      char label[5] = {};
      std::memcpy(label, e.Data.data() + 8, 4);
      EXPECT_EQ(std::string(label), c.events[i].first);
      EXPECT_EQ(ktr::bytes::GetLe32(e.Data.data() + 12), static_cast<std::uint32_t>(AcctLogResult::OpenFailed));
      EXPECT_EQ(ktr::bytes::GetLe32(e.Data.data() + 16), 3u);  // the folder is missing
    }
  }
}

TEST_F(AccountingDir, AClusterSpoolerWithAClusterNameReportsNothing) {
  jp.port.IsLocal = FALSE;
  CopyText(jp.cs.ClusterServerName, 260, u"NODE");
  CopyText(jp.cs.LogDir, 256, u"C:\\KTR\\NONE");
  WrtAcctLogDir(&jp.port, u"C:\\KTR\\MISSING");
  WrtMsgAcctLog(&jp.port);
  EXPECT_TRUE(ktr::periphtest::MonitorEvents(kEvent1001).empty());
}

TEST_F(AccountingDir, MessageAccountingGoesToThePortLogWithItsOwnSize) {
  fs::create_directories(Win(u"C:\\KTR\\SPOOL\\GR01"));
  jp.ps.JobLogSize = 1;
  WrtMsgAcctLog(&jp.port);
  WrtMsgAcctLog(&jp.port);
  EXPECT_EQ(Lines(Win(u"C:\\KTR\\SPOOL\\GR01\\KTRPACCT.LOG")).size(), 2u);
  EXPECT_EQ(jp.port.LibWork->AcctLogKind, 0u);
  // A failure: event 1001 "JR" with its own location.
  fs::remove_all(Win(u"C:\\KTR\\SPOOL\\GR01"));
  WrtMsgAcctLog(&jp.port);
  const auto events = ktr::periphtest::MonitorEvents(kEvent1001);
  ASSERT_EQ(events.size(), 1u);
  const auto header = LocationHeader(0x13, 2, 1, 1);
  ASSERT_EQ(events[0].Data.size(), 20u);
  EXPECT_EQ(std::memcmp(events[0].Data.data(), header.data(), 8), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[0].Data.data() + 8), 2), "JR");
}

TEST_F(AccountingDir, AnOperatorMessageRecordsTheStretchInBothLogsAndStartsTheNext) {
  // A continuous-paper job: both logs get the same asterisked counts.
  fs::create_directories(Win(u"C:\\KTR\\SPOOL\\GR01"));
  jp.cs.LogOn = 1;
  jp.ps.JobLogOn = 1;
  jp.engine.total = 7;
  CountAreaRecord& c = jp.job().CountArea;
  c.Sides = 1;
  c.PageFactor = 1;
  c.PagesPerSide = 1;
  c.PageCopies = 1;
  PageGroup& g = *jp.port.PageList;
  g.Pages = 3;
  g.GroupImages = 3;
  g.GroupLetter = AcctLetter::Banner;
  jp.port.LibWork->JobLetter = u'R';
  WrtJobAcctMsg(&jp.port);
  const auto job = Lines(Win(u"C:\\KTR\\SPOOL\\KTRACCT.LOG"));
  const auto port = Lines(Win(u"C:\\KTR\\SPOOL\\GR01\\KTRPACCT.LOG"));
  ASSERT_EQ(job.size(), 1u);
  ASSERT_EQ(port.size(), 1u);
  const std::vector<std::string> f = Fields(job[0]);
  EXPECT_EQ(f[14], "7");                                   // the total pages from the engine
  EXPECT_EQ(std::vector<std::string>(f.begin() + 15, f.begin() + 18), (std::vector<std::string>{"3", "4*", "4*"}));
  EXPECT_EQ(f[22], "F");                                   // "B" becomes "F" without item 0x0104 = 1
  EXPECT_EQ(f.back(), "R");
  const std::vector<std::string> p = Fields(port[0]);
  EXPECT_EQ(std::vector<std::string>(p.begin() + 14, p.end()), std::vector<std::string>(f.begin() + 14, f.end()));
  // The next stretch starts from 0 with the letter "O".
  EXPECT_EQ(g.Pages, 0);
  EXPECT_EQ(g.GroupImages, 0u);
  EXPECT_EQ(g.GroupSheets, 0u);
  EXPECT_EQ(g.GroupBytes, 0u);
  EXPECT_EQ(jp.port.LibWork->JobLetter, AcctLetter::Printed);
  // With item 0x0104 at 1 a banner group keeps its letter.
  g.GroupLetter = AcctLetter::Banner;
  jp.work->Flag0104 = 1;
  WrtJobAcctMsg(&jp.port);
  EXPECT_EQ(Fields(Lines(Win(u"C:\\KTR\\SPOOL\\KTRACCT.LOG"))[1])[22], "B");
}

// ---- page figures -------------------------------------------------------------------------

TEST(PageFigures, AdditionsStayWithinTheRange) {
  EXPECT_EQ(AddClamped(0xFFFFFFFEu, 5), 0xFFFFFFFFu);
  EXPECT_EQ(AddClamped(3, -5), 0u);
  EXPECT_EQ(AddClamped(3, -2), 1u);
  EXPECT_EQ(A4Equivalent(3, 83, 117), 4u);
  EXPECT_EQ(A4Equivalent(0, 83, 117), 0u);
  EXPECT_EQ(A4Equivalent(0xFFFFFFFFu, 1000, 1000), 0xFFFFFFFFu);
  // Letter paper (85 x 110) is a little smaller than A4: 100 sheets count 97.
  EXPECT_EQ(A4Equivalent(100, 85, 110), 97u);
}

struct PhysCase {
  const char* what;
  PageFigures f;
  DWORD images0, sheets0;
  DWORD images, sheets;
};

void PrintTo(const PhysCase& c, std::ostream* os) { *os << c.what; }

class CalcPhys : public ::testing::TestWithParam<PhysCase> {};

TEST_P(CalcPhys, ImagesAndSheets) {
  const PhysCase& c = GetParam();
  DWORD images = c.images0, sheets = c.sheets0;
  CalcPhysPage(c.f, &images, &sheets);
  EXPECT_EQ(images, c.images);
  EXPECT_EQ(sheets, c.sheets);
}

// Fields: Sides, PageFactor, PagesPerSide, JobCopies, PageCopies, TotalPages,
// PrintedPages, ExtraPages, CopyExtraPages, CounterFlags, ContSend.
INSTANTIATE_TEST_SUITE_P(
    Figures, CalcPhys,
    ::testing::Values(
        PhysCase{"one side, one up", {1, 1, 1, 0, 1, 10, 0, 0, 0, 0, 0}, 10, 0, 10, 10},
        PhysCase{"both sides, one up: half the pages", {2, 1, 1, 0, 1, 10, 0, 0, 0, 0, 0}, 9, 0, 9, 5},
        PhysCase{"one side, 2 up", {1, 1, 2, 0, 1, 10, 0, 0, 0, 0, 0}, 9, 0, 9, 5},
        PhysCase{"job copies from the total pages", {1, 1, 1, 3, 0, 4, 0, 0, 0, 0, 0}, 5, 0, 12, 12},
        PhysCase{"page copies", {1, 1, 1, 0, 2, 5, 0, 0, 0, 0, 0}, 5, 0, 10, 10},
        PhysCase{"extra pages counted once", {1, 1, 1, 0, 1, 5, 0, 1, 0, 0, 0}, 6, 0, 6, 6},
        PhysCase{"the printer's own sheets stay", {1, 1, 1, 0, 2, 5, 0, 0, 0, 1, 0}, 5, 8, 8, 8},
        PhysCase{"the printer's sheets are not used while sending continuously",
                 {1, 1, 1, 0, 2, 5, 0, 0, 0, 1, 1}, 5, 8, 10, 10},
        PhysCase{"no sheet figure", {1, 1, 0, 0, 1, 5, 0, 0, 0, 0, 0}, 5, 3, 5, 0},
        PhysCase{"no sheet figure, both sides: the extra pages", {2, 1, 0, 0, 1, 5, 0, 2, 0, 0, 0}, 5, 3, 5, 2},
        // Fewer counted images than extra pages: no figure wraps below 0.
        PhysCase{"extra pages not counted yet", {1, 1, 1, 0, 1, 5, 0, 2, 1, 0, 0}, 1, 0, 3, 3},
        PhysCase{"printer sheets below the extra pages", {1, 1, 1, 0, 2, 5, 0, 3, 1, 1, 0}, 0, 1, 5, 1},
        PhysCase{"a product beyond the range stays at the top",
                 {1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0, 0, 0, 0, 0}, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}));

// ---- counts of the printer's replies -----------------------------------------------------------

TEST(PrinterCounts, NewPagesAndSheetsGoToTheJobsFiguresWithinTheirRange) {
  JobPort jp;
  JobWorkArea& wa = *jp.work;
  CountAreaRecord& c = jp.job().CountArea;
  PageGroup& g = *jp.port.PageList;
  wa.Counters.Count[0] = 5;
  wa.SheetItem.Value = 3;
  AddPrinterCounts(&jp.port);
  EXPECT_EQ(c.LogPrintedPages, 5u);
  EXPECT_EQ(c.LogSheets, 3u);
  EXPECT_EQ(g.GroupImages, 5u);
  EXPECT_EQ(g.GroupSheets, 0u);  // sheets go to the group through AddPrintedPage
  AddPrintedPage(&jp.port);
  EXPECT_EQ(g.GroupSheets, 3u);
  EXPECT_EQ(jp.port.NoticeState.PrtPapers, 3u);
  EXPECT_EQ(jp.state.PrevSheetCount, 3u);
  // A counter that goes back (a new conversation) takes nothing away below
  // the floors, and the sheets only refresh their copy.
  wa.PrevCounters = wa.Counters;
  c.PrintedFloor = 2;
  wa.Counters.Count[0] = 1;  // 4 fewer
  wa.SheetItem.Value = 1;
  AddPrinterCounts(&jp.port);
  EXPECT_EQ(c.LogPrintedPages, 2u);
  EXPECT_EQ(c.LogSheets, 1u);
  EXPECT_EQ(g.GroupImages, 1u);
  AddPrintedPage(&jp.port);
  EXPECT_EQ(g.GroupSheets, 3u);
  EXPECT_EQ(jp.state.PrevSheetCount, 1u);
  // A third-counter printer counts with Count[2].
  wa.PrevCounters = wa.Counters;
  wa.PrinterFamily = ktr::protocol::NP_FAMILY_THIRD_COUNTER;
  wa.Counters.Count[0] = 100;
  wa.Counters.Count[2] = 4;
  AddPrinterCounts(&jp.port);
  EXPECT_EQ(g.GroupImages, 5u);
}

TEST(PrinterCounts, SheetCountsSaturateInsteadOfWrapping) {
  JobPort jp;
  jp.port.NoticeState.PrtPapers = 0xFFFFFFFEu;
  jp.port.PageList->GroupSheets = 0xFFFFFFFEu;
  jp.work->SheetItem.Value = 5;
  AddPrintedPage(&jp.port);
  EXPECT_EQ(jp.port.NoticeState.PrtPapers, 0xFFFFFFFFu);
  EXPECT_EQ(jp.port.PageList->GroupSheets, 0xFFFFFFFFu);
  jp.job().CountArea.LogSheets = 0xFFFFFFFEu;
  jp.work->SheetItem.Value = 10;
  AddPrinterCounts(&jp.port);
  EXPECT_EQ(jp.job().CountArea.LogSheets, 0xFFFFFFFFu);
}

// ---- the record-file name -------------------------------------------------------------------

TEST(RecFileName, NameOfTheJobsRecordFile) {
  struct Case {
    const char* what;
    WORD kind;
    std::u16string port;
    DWORD jobId;
    std::u16string cluster;
    std::u16string name;  // empty: refused
  };
  const Case cases[] = {
      {"job id of one digit", 0, u"GR01", 7, u"", u"C:\\KTR\\SPOOL\\GR0100007.rec"},
      {"job id of six digits", 0, u"GR01", 123456, u"", u"C:\\KTR\\SPOOL\\GR01123456.rec"},
      {"cluster suffix", 0, u"GR01", 7, u"NODE", u"C:\\KTR\\SPOOL\\NODE_CLS\\GR0100007.rec"},
      {"local port MW_LPT2", 3, u"MW_LPT2", 7, u"", u"C:\\KTR\\SPOOL\\MW_LPT200007.rec"},
      {"local port named lpt2", 3, u"lpt2", 7, u"", u"C:\\KTR\\SPOOL\\MW_LPT100007.rec"},
      {"local port: no cluster suffix", 3, u"MW_LPT3", 7, u"NODE", u"C:\\KTR\\SPOOL\\MW_LPT300007.rec"},
      {"a port name that is no file name", 0, u"..\\x", 7, u"", u""},
      {"a cluster name that climbs out", 0, u"GR01", 7, u"..\\..\\..", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ktr::montest::TestPort tp;
    CopyText(tp.cs.SpoolDir, 256, u"C:\\KTR\\SPOOL");
    tp.port.PortKind = c.kind;
    tp.port.PortName = c.port;
    tp.port.JobId = c.jobId;
    tp.port.IsLocal = c.cluster.empty();
    CopyText(tp.cs.ClusterServerName, 260, c.cluster);
    char16_t out[520];
    std::fill(std::begin(out), std::end(out), u'?');
    EXPECT_EQ(MakeRecFileName(out, &tp.port), !c.name.empty());
    EXPECT_EQ(std::u16string(out), c.name);
  }
}

TEST(RecFileName, ANameThatDoesNotFitIsRefused) {
  ktr::montest::TestPort tp;
  CopyText(tp.cs.SpoolDir, 256, u"C:\\KTR\\SPOOL");
  tp.port.JobId = 7;
  const std::u16string name = u"C:\\KTR\\SPOOL\\GR0100007.rec";
  std::vector<char16_t> exact(name.size() + 1), short1(name.size());
  EXPECT_TRUE(MakeRecFileName(exact, &tp.port));
  EXPECT_EQ(std::u16string(exact.data()), name);
  EXPECT_FALSE(MakeRecFileName(short1, &tp.port));
  EXPECT_EQ(short1[0], u'\0');
  EXPECT_FALSE(MakeRecFileName(exact, nullptr));
  EXPECT_FALSE(MakeRecFileName({}, &tp.port));
}

}  // namespace
