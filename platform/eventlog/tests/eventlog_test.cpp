/*
 * Exercises event reporting and reading through the Windows calls, ReadRecords and the ktrevlog
 * program, with reports from this process and from a peer program. The tests write records first
 * and then compare what comes back, in order and often by exact count, so each needs a log that
 * starts empty. Where times matter, a manual clock stamps the reports, which makes the time limits
 * exact to the millisecond.
 */
#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"
#include "platform/testing/child_program.h"
#include "platform/testing/temp_root.h"

using ktr::eventlog::Filter;
using ktr::eventlog::ReadRecords;
using ktr::eventlog::Record;

namespace {

const std::filesystem::path kPeer = ktr::testing::TestProgramDir() / "eventlog_test_peer";

// An event source that deregisters itself.
struct Source {
  // Null when registration was refused; the destructor then has nothing to close.
  HANDLE h;
  explicit Source(const char16_t* name) : h(RegisterEventSourceW(nullptr, name)) {}
  ~Source() {
    if (h) DeregisterEventSource(h);
  }
  // The strings are taken by value, so the pointers gathered in p stay good until ReportEventW
  // returns. The result is handed back unchanged for the caller to assert.
  BOOL Report(WORD type, DWORD id, std::vector<std::u16string> strings = {}, std::vector<BYTE> data = {}) {
    std::vector<LPCWSTR> p;
    for (auto& s : strings) p.push_back(s.c_str());
    return ReportEventW(h, type, 0, id, nullptr, static_cast<WORD>(p.size()), static_cast<DWORD>(data.size()), p.data(),
                        data.empty() ? nullptr : data.data());
  }
};

// Keeps the order of the records, so comparing two id lists checks the order as well as the
// content.
std::vector<DWORD> Ids(const std::vector<Record>& records) {
  std::vector<DWORD> ids;
  for (auto& r : records) ids.push_back(r.EventID);
  return ids;
}

}  // namespace

TEST(EventLog, RecordsKeepWhatAnotherProcessReported) {
  const std::string longText(300, 'x');
  // The arguments after the source are id, type (1 is EVENTLOG_ERROR_TYPE), category and data,
  // then nine strings. The fourth string is empty and the fifth has 300 characters, which shows
  // that an empty string keeps its place and a long one is not cut.
  auto r = ktr::testing::RunProgram(
      kPeer, {"report", "KTR Print Monitor", "0xC00603E8", "1", "3", "4e58001507010100410000000000000000000000",
              "0001-00000002", "プリンタ１", "100% done", "", longText, "6", "7", "8", "ninth"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  auto records = ReadRecords();
  ASSERT_EQ(records.size(), 1u);
  const Record& rec = records[0];
  EXPECT_EQ(rec.SourceName, u"KTR Print Monitor");
  // The identifier carries the two values checked next: the low word 0x03E8 is 1000, and the top
  // two bits of 0xC00603E8 are both set, which gives severity 3.
  EXPECT_EQ(rec.EventID, 0xC00603E8u);
  EXPECT_EQ(rec.EventCode(), 1000);
  EXPECT_EQ(rec.Severity(), 3);
  EXPECT_EQ(rec.EventType, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(rec.EventCategory, 3);
  // The record must carry the reporter's process id, not that of the process reading it.
  EXPECT_NE(rec.ProcessId, static_cast<DWORD>(getpid()));
  ASSERT_EQ(rec.Strings.size(), 9u) << "the store keeps every string given";
  EXPECT_EQ(rec.Strings[0], u"0001-00000002");
  EXPECT_EQ(rec.Strings[1], u"プリンタ１");
  EXPECT_EQ(rec.StringUtf8(1), "プリンタ１");
  EXPECT_EQ(rec.Strings[2], u"100% done");
  EXPECT_EQ(rec.Strings[3], u"");
  EXPECT_EQ(rec.StringUtf8(4), longText);
  EXPECT_EQ(rec.Strings[8], u"ninth");
  // Index 9 is one past the last of the nine strings and answers an empty text.
  EXPECT_EQ(rec.StringUtf8(9), "");
  EXPECT_EQ(rec.Data, (std::vector<BYTE>{0x4E, 0x58, 0x00, 0x15, 0x07, 0x01, 0x01, 0x00, 0x41, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0}));
}

TEST(EventLog, FiltersBySourceIdTimeAndRecord) {
  // The second number is the wall time in milliseconds. Each Advance(1000) below puts the next
  // report exactly one second later, so the four records lie at t0, t0+1000, t0+2000 and t0+3000.
  ktr::ManualClock clock(0, 1'800'000'000'000);  // 2027-01-15 08:00 UTC
  ktr::ScopedTestClock useClock(clock);
  Source monitor(u"KTR Print Monitor");
  Source other(u"ktrsndsv");
  ASSERT_TRUE(monitor.Report(EVENTLOG_ERROR_TYPE, 0xC00603E8));           // t0
  clock.Advance(1000);
  ASSERT_TRUE(other.Report(EVENTLOG_INFORMATION_TYPE, 1000));             // t0+1s
  clock.Advance(1000);
  ASSERT_TRUE(monitor.Report(EVENTLOG_WARNING_TYPE, 0xC00602BC));         // t0+2s
  clock.Advance(1000);
  ASSERT_TRUE(monitor.Report(EVENTLOG_ERROR_TYPE, 0xC00607D0, {u"x"}));  // t0+3s

  const std::int64_t t0 = 1'800'000'000'000;
  // Read without a filter first, because the "after record" row needs the number the log gave to
  // the second record.
  auto all = ReadRecords();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].TimeWrittenMs, t0);
  EXPECT_EQ(all[3].TimeWrittenMs, t0 + 3000);
  // TimeWritten counts whole seconds where TimeWrittenMs counts milliseconds: 1,800,000,003,000
  // becomes 1,800,000,003.
  EXPECT_EQ(all[3].TimeWritten(), 1'800'000'003u);

  // Fields a row does not name keep their defaults and filter nothing. The ids are chosen to tell
  // the two id filters apart: 0xC00603E8 and plain 1000 share the low word 1000, so eventCode
  // finds both while eventId 1000 finds one. Both time limits are inclusive: the window from
  // t0+1000 to t0+2000 returns the records at either end, and t0+999 just misses the second
  // record.
  struct Case {
    const char* what;
    Filter filter;
    std::vector<DWORD> ids;
  } cases[] = {
      {"source, any case", {.source = u"ktr print MONITOR"}, {0xC00603E8, 0xC00602BC, 0xC00607D0}},
      {"other source", {.source = u"KTRSNDSV"}, {1000}},
      {"unknown source", {.source = u"nobody"}, {}},
      {"full id", {.eventId = 0xC00603E8}, {0xC00603E8}},
      {"full id does not match the low word", {.eventId = 1000}, {1000}},
      {"low word", {.eventCode = 1000}, {0xC00603E8, 1000}},
      {"since", {.sinceMs = t0 + 2000}, {0xC00602BC, 0xC00607D0}},
      {"until", {.untilMs = t0 + 999}, {0xC00603E8}},
      {"window", {.sinceMs = t0 + 1000, .untilMs = t0 + 2000}, {1000, 0xC00602BC}},
      {"source and window", {.source = u"KTR Print Monitor", .sinceMs = t0 + 1000, .untilMs = t0 + 2000}, {0xC00602BC}},
      {"after record", {.afterRecord = all[1].RecordNumber}, {0xC00602BC, 0xC00607D0}},
  };
  for (auto& c : cases) EXPECT_EQ(Ids(ReadRecords(c.filter)), c.ids) << c.what;
}

TEST(EventLog, BadCallsFailWithTheWindowsError) {
  Source s(u"Tests");
  ASSERT_NE(s.h, nullptr);
  // The second element is null while the first call below announces two strings.
  LPCWSTR strings[] = {u"a", nullptr};
  BYTE data[4] = {};
  struct Case {
    const char* what;
    BOOL ok;
    DWORD error;
  };
  std::vector<Case> cases;
  // The tested call is an argument, so it has finished before this body runs. GetLastError is read
  // while the Case is built, before push_back can allocate, so the error still belongs to that
  // call.
  auto run = [&](const char* what, BOOL ok) { cases.push_back({what, ok, GetLastError()}); };
  run("null string in the array", ReportEventW(s.h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, strings, nullptr));
  run("strings without an array", ReportEventW(s.h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  run("data size without data", ReportEventW(s.h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 4, nullptr, nullptr));
  // This handle was valid once; the two calls after its release check that the log no longer knows
  // it.
  HANDLE stale = RegisterEventSourceW(nullptr, u"Stale");
  ASSERT_TRUE(DeregisterEventSource(stale));
  // The four bytes of data are really supplied here, which leaves the handle as the only thing
  // wrong with the call.
  run("deregistered handle", ReportEventW(stale, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 4, nullptr, data));
  run("deregistered twice", DeregisterEventSource(stale));
  run("never a handle", DeregisterEventSource(reinterpret_cast<HANDLE>(0x1234)));
  // In the order of the run calls above: three bad parameters, then three bad handles. The size
  // check below catches a case added without its error.
  std::vector<DWORD> expected{ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER,
                              ERROR_INVALID_HANDLE,    ERROR_INVALID_HANDLE,    ERROR_INVALID_HANDLE};
  ASSERT_EQ(cases.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(cases[i].ok) << cases[i].what;
    EXPECT_EQ(cases[i].error, expected[i]) << cases[i].what;
  }
  // A server name is refused even with a good source name, and so is an empty source name on the
  // local machine.
  EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"Tests"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceW(nullptr, u""), nullptr);
  EXPECT_TRUE(ReadRecords().empty()) << "nothing is written by a refused report";
}

TEST(EventLog, AnsiFormsConvertCodePage932) {
  // Encoded in code page 932 for the ANSI calls; the records are then read back by the UTF-16
  // name, so the source and the strings must both have been converted.
  const std::string source = ktr::WideToAnsi(u"印刷");
  HANDLE h = RegisterEventSourceA(nullptr, source.c_str());
  ASSERT_NE(h, nullptr);
  const std::string text = ktr::WideToAnsi(u"用紙がありません");
  LPCSTR strings[] = {text.c_str(), "plain"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 2, 0x800003E9u, nullptr, 2, 0, strings, nullptr));
  ASSERT_TRUE(DeregisterEventSource(h));
  auto records = ReadRecords({.source = u"印刷"});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Strings, (std::vector<std::u16string>{u"用紙がありません", u"plain"}));
  EXPECT_TRUE(records[0].Data.empty());
  EXPECT_EQ(records[0].EventCategory, 2);
}

TEST(EventLog, ReportersInSeveralProcessesLoseNothing) {
  constexpr int kEach = 100;
  // Both children are started before this process begins its own loop and are waited for only
  // after it, so the three reporters can write at the same time.
  ktr::testing::Child a(kPeer, {"many", "first", std::to_string(kEach)});
  ktr::testing::Child b(kPeer, {"many", "second", std::to_string(kEach)});
  Source here(u"third");
  // The id and the only string hold the same number, so a lost or swapped record shows in both
  // checks below.
  for (int i = 0; i < kEach; ++i)
    ASSERT_TRUE(here.Report(EVENTLOG_INFORMATION_TYPE, static_cast<DWORD>(i), {ktr::Utf8ToWide(std::to_string(i))}));
  auto ra = a.Wait();
  auto rb = b.Wait();
  ASSERT_EQ(ra.exitCode, 0) << ra.err;
  ASSERT_EQ(rb.exitCode, 0) << rb.err;

  auto all = ReadRecords();
  ASSERT_EQ(all.size(), 3u * kEach);
  // A set drops duplicates, so its size equals the record count only when no number was given
  // twice.
  std::set<DWORD> numbers;
  for (auto& r : all) numbers.insert(r.RecordNumber);
  EXPECT_EQ(numbers.size(), all.size()) << "record numbers are unique";
  // Records of different sources may interleave in any way; order is promised only within one
  // source, so each is read on its own.
  for (const char16_t* source : {u"first", u"second", u"third"}) {
    auto mine = ReadRecords({.source = source});
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(mine[i].EventID, static_cast<DWORD>(i)) << "each reporter's records stay in its order";
      EXPECT_EQ(mine[i].StringUtf8(0), std::to_string(i));
    }
  }
}

TEST(EventLogTool, ListsAndFiltersWithStringsAndHexData) {
  ktr::ManualClock clock(0, 1'800'000'000'000);  // 2027-01-15 08:00:00 UTC
  ktr::ScopedTestClock useClock(clock);
  Source s(u"KTR Print Monitor");
  ASSERT_TRUE(s.Report(EVENTLOG_ERROR_TYPE, 0xC00603E9, {u"PCR4", u"文書"},
                       {0x4E, 0x58, 0x00, 0x15, 0x07, 0x01, 0x01, 0x00, 0x41, 0x20, 0x20, 0x20, 0x05, 0, 0, 0, 0xFF}));
  // One hour later, 09:00 UTC. The 08:30 limits below therefore fall between the two records.
  clock.Advance(3'600'000);
  Source t(u"Other");
  ASSERT_TRUE(t.Report(EVENTLOG_INFORMATION_TYPE, 7, {u"later"}));

  const auto tool = ktr::testing::BinDir() / "ktrevlog";
  auto bySource = ktr::testing::RunProgram(tool, {"--source", "ktr print monitor"});
  ASSERT_EQ(bySource.exitCode, 0) << bySource.err;
  // The record number and local time before this piece and the process id after it are not fixed,
  // so only the part between them is matched. The low word 0x03E9 is 1001.
  EXPECT_NE(bySource.out.find(" KTR Print Monitor id 1001 (0xC00603E9) error category 0 "), std::string::npos)
      << bySource.out;
  // Seventeen bytes fill one line of sixteen and start a second at offset 0010. The lone ff is
  // followed by blanks for the fifteen absent bytes, which keeps the ASCII column aligned.
  EXPECT_NE(bySource.out.find("  string 1: PCR4\n  string 2: 文書\n  data 17 bytes:\n"
                              "    0000  4e 58 00 15 07 01 01 00 41 20 20 20 05 00 00 00  NX......A   ....\n"
                              "    0010  ff                                               .\n"),
            std::string::npos)
      << bySource.out;
  EXPECT_EQ(bySource.out.find("later"), std::string::npos);

  // The flags say whether the first record, known by "PCR4", and the second, known by "later",
  // must appear. @1800003600 is exactly the second record's time, so that row also checks that
  // --since includes its limit.
  struct Case {
    std::vector<std::string> args;
    bool first, second;
  } cases[] = {
      {{"list"}, true, true},
      {{"--id", "1001"}, true, false},
      {{"--id", "0xC00603E9"}, true, false},
      {{"--id", "7"}, false, true},
      {{"--since", "2027-01-15T08:30:00Z"}, false, true},
      {{"--until", "2027-01-15 08:30Z"}, true, false},
      {{"--since", "@1800003600"}, false, true},
      {{"--source", "Other", "--id", "1001"}, false, false},
  };
  for (auto& c : cases) {
    auto r = ktr::testing::RunProgram(tool, c.args);
    ASSERT_EQ(r.exitCode, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out.find("PCR4") != std::string::npos, c.first) << c.args.back();
    EXPECT_EQ(r.out.find("later") != std::string::npos, c.second) << c.args.back();
  }
  // A known option with an unreadable or absent value ends with status 1 and a message; status 2
  // is kept for arguments the tool does not know.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--id", "x"}, {"--since", "yesterday"}, {"--id"}}) {
    auto r = ktr::testing::RunProgram(tool, bad);
    EXPECT_EQ(r.exitCode, 1) << bad[0];
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(EventLogTool, FourBytesOfDataAreShownAsTheErrorTheyHold) {
  Source s(u"KTR Print Monitor");
  // The data is a number with its low byte first: 0x4D + 0x27 * 256 is 77 + 9984 = 10061.
  ASSERT_TRUE(s.Report(EVENTLOG_ERROR_TYPE, 0xC004012E, {u"GR Printer"}, {0x4D, 0x27, 0x00, 0x00}));  // 10061
  ASSERT_TRUE(s.Report(EVENTLOG_ERROR_TYPE, 0xC004012E, {u"other"}, {0x39, 0x30, 0x00, 0x00}));  // 12345: no text
  const auto r = ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrevlog", {});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  data as an error: 10061 (No connection could be made because the target machine "
                       "actively refused it.)\n"),
            std::string::npos)
      << r.out;
  // A number without a known error text gets no error line.
  EXPECT_EQ(r.out.find("data as an error: 12345"), std::string::npos) << r.out;
}
