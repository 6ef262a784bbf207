// Resend scan: page counts, the printer-state records in force at a page and
// the region marks, the same for every cut of the recorded data.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <random>

#include "feed_harness.h"
#include "ktrgrcat/scanner.h"
#include "ktrgrcat/tokenizer.h"

namespace ktr::grcat {
namespace {

using namespace std::string_view_literals;
using testing::AllSplits;
using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::FeedWithCarry;
using testing::Repeat;

struct ScanResult {
  std::int32_t PageCount = 0;
  std::int32_t Done = 0;
  std::uint64_t DonePos = 0;
  std::vector<std::string> Records;
  std::vector<std::int32_t> Classes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Regions;
  Bytes Output;  // the bytes as the scan left them (resolution rewrite in place)
  bool operator==(const ScanResult&) const = default;
};

ScanResult ScanAcross(const Bytes& data, const testing::Split& split, std::int32_t pageLimit,
                      GrScanSettings settings = {}, const ScanServices& services = {}) {
  GrScanArea port;
  port.Settings = settings;
  port.Services = services;
  ScanJobData(port, ScanMode::Reset);
  ScanResult r;
  FeedWithCarry(data, split, [&](std::span<std::uint8_t> buf, std::uint64_t base) -> long {
    port.ScanData = buf.data();
    port.ScanLength = static_cast<std::int32_t>(buf.size());
    port.ScanPageLimit = pageLimit;
    port.Scan.ScanBase = base;
    StateRecordList* list = ScanJobData(port, ScanMode::ToPage);
    EXPECT_NE(list, nullptr);
    r.Output.insert(r.Output.end(), buf.begin(), buf.begin() + port.ScanConsumed);
    if (port.ScanDone) {
      r.Done = 1;
      r.DonePos = base + static_cast<std::uint64_t>(port.ScanConsumed);
      return -1;
    }
    return port.ScanConsumed;
  });
  r.PageCount = port.Scan.PageCount;
  if (port.RecordList) {
    port.RecordList->ForEach([&](const StateRecord& rec) {
      r.Records.emplace_back(rec.Token.Text());
      r.Classes.push_back(rec.Class);
    });
  }
  for (std::int32_t i = 0; i < port.Scan.RegionPairCount; ++i)
    r.Regions.push_back(port.Scan.Regions.At(i));
  ScanJobData(port, ScanMode::Free);
  return r;
}

// The whole-buffer result, after checking that every other cut agrees with it.
ScanResult ScanAllSplits(const Bytes& data, std::int32_t pageLimit, GrScanSettings settings = {}) {
  const auto splits = AllSplits(data.size());
  const ScanResult whole = ScanAcross(data, splits[0], pageLimit, settings);
  for (const auto& split : splits) {
    SCOPED_TRACE(split.Name);
    const ScanResult r = ScanAcross(data, split, pageLimit, settings);
    EXPECT_EQ(r.PageCount, whole.PageCount);
    EXPECT_EQ(r.Done, whole.Done);
    EXPECT_EQ(r.DonePos, whole.DonePos);
    EXPECT_EQ(r.Records, whole.Records);
    EXPECT_EQ(r.Classes, whole.Classes);
    EXPECT_EQ(r.Regions, whole.Regions);
    EXPECT_EQ(r.Output, whole.Output);
  }
  return whole;
}

std::vector<std::string> S(std::initializer_list<std::string_view> v) { return {v.begin(), v.end()}; }

struct ScanCase {
  const char* Name;
  Bytes Data;
  std::int32_t PageLimit;
  GrScanSettings Settings;
  std::int32_t Pages;
  std::int32_t Done;
  std::vector<std::string> Records;
};

TEST(GrScanner, StateRecordsAndPagesForEverySplit) {
  const Bytes threePages = B("\x1BQ240!A\x1BQ1!DHello\x0C\x1BQ2!DWorld\x0C\x1BQ400!APage3\x0C"sv);
  const ScanCase cases[] = {
      {"three pages, up to page 2", threePages, 2, {}, 2, 1, S({"\x1BQ240!A", "\x1BQ2!D"})},
      {"three pages, up to page 3", threePages, 3, {}, 3, 1, S({"\x1BQ240!A", "\x1BQ2!D", "\x1BQ400!A"})},
      {"three pages, beyond the end", threePages, 9, {}, 3, 0, S({"\x1BQ240!A", "\x1BQ2!D", "\x1BQ400!A"})},
      {"two form feeds count two pages", B("text\x0C\x0C"sv), 9, {}, 2, 0, {}},
      {"page setup ends a page with content", B("ab\x1BQ!Hcd\x1BQ!H\x1BQ!H"sv), 9, {}, 2, 0, S({"\x1BQ!H"})},
      {"page break state 1 counts", B("\x1BQ1 [\x1BQ1 ["sv), 9, {}, 2, 0, S({"\x1BQ1 ["})},
      {"page break state 0 acts as page setup", B("\x1BQ0 [x\x1BQ0 ["sv), 9, {}, 1, 0, S({"\x1BQ0 ["})},
      {"data mark suppresses one count", B("\x1BQ0;3/`abcx\x1BQ!Hy\x1BQ!H"sv), 9, {}, 1, 0, S({"\x1BQ!H"})},
      {"replacing class keeps the last", B("\x1BQ1 G\x1BQ2 H\x1C%\x21\x72"sv), 9, {}, 0, 0, S({"\x1C%\x21\x72"})},
      {"reset drops what it resets", B("\x1BQ1 A\x1BQ3 K\x1BQ5!D\x1BQ!@"sv), 9, {}, 0, 0, S({"\x1BQ5!D", "\x1BQ!@"})},
      {"fs ) drops fs ) and \" Q\"", B("\x1BQ1 Q\x1C)\x21\x72\x1C)\x22\x72"sv), 9, {}, 0, 0, S({"\x1C)\x22\x72"})},
      {"kept without replacing", B("\x1BQ240!A\x1BQ400!A\x1B" "c\x1C]"sv), 9, {}, 0, 0,
       S({"\x1BQ240!A", "\x1BQ400!A", "\x1B" "c", "\x1C]"})},
      {"content and other tokens are not kept", B("\x1BQ2 V\x01\x02\x03\x1BQ1!E\x1B" "E\x0D\x0A"sv), 9, {}, 0, 0, {}},
      {"esc [ g with 3 joins fs #", B("\x1C#\x21\x71\x1B[3g"sv), 9, {}, 0, 0, S({"\x1B[3g"})},
      {"/s lies wholly before the page", B("\x1BQ2;2/sx"sv), 3, {}, 0, 0, {}},
      {"/s made relative to the page", B("\x1BQ2;5/sx"sv), 3, {}, 0, 0, S({"\x1BQ2;2/s"})},
      {"/s loses a digit", B("x\x0C\x1BQ2;10/sx"sv), 3, {}, 1, 0, S({"\x1BQ2;8/s"})},
      {"/s in duplex", B("\x1BQ1!W\x1BQ2;5/sx"sv), 3, {}, 0, 0, S({"\x1BQ1!W", "\x1BQ2;3/s"})},
      {"/s of another kind stays", B("\x1BQ1;5/sx"sv), 3, {}, 0, 0, S({"\x1BQ1;5/s"})},
      {"/} with FinishPrtRecovery 1", B("\x1BQ1;0;0;2/}x"sv), 3, {0, 1, 0}, 0, 0, S({"\x1BQ1;0;0;0/}"})},
      {"/} with FinishPrtRecovery 1 and p3 0", B("\x1BQ1;0;0;0/}x"sv), 3, {0, 1, 0}, 0, 0, S({"\x1BQ1;0;0;0/}"})},
      {"/} with FinishPrtRecovery 0", B("\x1BQ1;0;0;2/}x"sv), 3, {0, 0, 0}, 0, 0, S({"\x1BQ1;0;0;2/}"})},
      {"/} with FinishPrtRecovery 3", B("\x1BQ1;0;0;2/}x"sv), 3, {0, 3, 0}, 0, 0, {}},
      {"resolution raised in the record", B("\x1BQ240!A\x1BQ400!A\x1BQ180!A"sv), 9, {1, 0, 0}, 0, 0,
       S({"\x1BQ400!A", "\x1BQ600!A", "\x1BQ180!A"})},
      {"region hides the records inside it", B("\x1BQ1;1!j\x1BQ5!D\x1BQ0!j\x1BQ6!Dx"sv), 9, {}, 0, 0,
       S({"\x1BQ1;1!j", "\x1BQ0!j", "\x1BQ6!D"})},
      {"pattern too long for the token store is not kept",
       Cat({B("\x1BQ"sv), Repeat('0', 1200), B("1 D\x24\x21"sv), Repeat(0x1B, 128), B("\x1BQ5!D"sv)}), 9, {}, 0, 0,
       S({"\x1BQ5!D"})},
      {"raster data with ESC bytes is passed over", Cat({B("\x1BQ4 V"sv), Repeat(0x0C, 12), B("\x1BQ7!D"sv)}), 9, {},
       0, 0, S({"\x1BQ7!D"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const ScanResult r = ScanAllSplits(c.Data, c.PageLimit, c.Settings);
    EXPECT_EQ(r.PageCount, c.Pages);
    EXPECT_EQ(r.Done, c.Done);
    EXPECT_EQ(r.Records, c.Records);
  }
}

// Dense runs of commands met again are kept in one go, without asking for
// each record's allocation; asked for every allocation (a hook that allows
// all), the scan takes each command on its own. Both give the same pages,
// end and records, for every cut, also when the page limit or a data mark
// falls inside a run.
TEST(GrScanner, DenseRunsScanAsCommandByCommand) {
  auto times = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    const char* Name;
    std::string Data;
    std::int32_t PageLimit;
    std::int32_t Pages;
    std::int32_t Done;
    std::uint64_t DonePos;
  };
  const std::string mix = "\x1BQ1;2!D\x1BQ0;100 G\x1C(\x61\x71\x1BQ1 A\x1BQ2;3/s\x1B[7;10f\x1B" "c\x0C";
  const Case cases[] = {
      // Each reset behind a byte of content ends a page: the tenth ends at 2 + 10 * 3.
      {"resets up to the limit", "\x1B" "c" + times("x\x1B" "c", 40), 10, 10, 1, 32},
      {"resets beyond the end", "\x1B" "c" + times("x\x1B" "c", 40), 99, 40, 0, 0},
      // The data mark (with no data) uses up the first page end of the run.
      {"resets behind a data mark", "\x1B" "c\x1BQ0;0/`\x1B" "c\x1B" "c" + times("x\x1B" "c", 12), 99, 11, 0, 0},
      {"replacing commands up to the limit", "\x1BQ1 A" + times("x\x1BQ2 Bx\x1BQ1 A", 30), 25, 25, 1, 5 + 25 * 6},
      {"region marks", times("\x1BQ1;1!jx\x1BQ0!j", 30) + "y\x1BQ1 A", 99, 1, 0, 0},
      {"a page of state commands up to the limit", times(mix, 30), 20, 20, 1, 20 * mix.size()},
  };
  ScanServices everyAllocation;
  everyAllocation.AllocationAllowed = [](std::size_t) { return true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes data = B(c.Data);
    const ScanResult r = ScanAllSplits(data, c.PageLimit);
    EXPECT_EQ(r.PageCount, c.Pages);
    EXPECT_EQ(r.Done, c.Done);
    EXPECT_EQ(r.DonePos, c.DonePos);
    EXPECT_FALSE(r.Records.empty());
    const ScanResult asked = ScanAcross(data, AllSplits(data.size())[0], c.PageLimit, {}, everyAllocation);
    EXPECT_EQ(asked, r);
  }
}

TEST(GrScanner, DoneAtTheEndOfTheLastPageBeforeTheLimit) {
  const Bytes data = B("p1\x0Cp2\x0Cp3\x0C"sv);
  const ScanResult r = ScanAllSplits(data, 2);
  EXPECT_EQ(r.Done, 1);
  EXPECT_EQ(r.DonePos, 6u);  // the restart page starts behind the second form feed
}

TEST(GrScanner, PatternsReplacedPerCharacterCode) {
  const Bytes pat = Repeat(0x11, 144);
  const Bytes data = Cat({B("\x1C" "20\x24\x21"sv), pat, B("\x1C" "20\x24\x22"sv), pat, B("\x1C" "20\x24\x21"sv),
                          Repeat(0x22, 144)});
  const ScanResult r = ScanAllSplits(data, 9);
  ASSERT_EQ(r.Records.size(), 2u);
  EXPECT_EQ(r.Records[0].substr(0, 5), "\x1C" "20\x24\x22");
  EXPECT_EQ(r.Records[1].substr(0, 5), "\x1C" "20\x24\x21");
  EXPECT_EQ(static_cast<std::uint8_t>(r.Records[1][5]), 0x22);
}

TEST(GrScanner, SquarePatternsReplacedPerCharacterCodeWhateverTheParameter) {
  const Bytes pat = Repeat(0x44, 128);
  const Bytes data = Cat({B("\x1BQ12 D\x24\x21"sv), pat, B("\x1BQ12 D\x24\x22"sv), pat, B("\x1BQ12 D\x24\x21"sv),
                          pat});
  const ScanResult r = ScanAllSplits(data, 9);
  ASSERT_EQ(r.Records.size(), 2u);
  EXPECT_EQ(r.Records[0].substr(0, 8), "\x1BQ12 D\x24\x22");
  EXPECT_EQ(r.Records[1].substr(0, 8), "\x1BQ12 D\x24\x21");
}

TEST(GrScanner, WidePatternClassFollowsCharacterSetAndPitch) {
  // The same character code under two character sets is kept twice.
  const Bytes pat = Repeat(0x33, 256);
  const Bytes data = Cat({B("\x1C" "21\x24\x21"sv), pat, B("\x1BQ123!N"sv), B("\x1C" "21\x24\x21"sv), pat,
                          B("\x1C" "21\x24\x21"sv), pat});
  const ScanResult r = ScanAllSplits(data, 9);
  ASSERT_EQ(r.Records.size(), 3u);  // pattern, !N, pattern (the third replaced the second)
  EXPECT_EQ(r.Classes[0], 0x2400000 + 50);
  EXPECT_EQ(r.Classes[2], (0x123 << 16) + 50);
}

// An end mark that closes no region (before any start, or a second one
// behind a region) makes no pair: the pairs stay one to one with the
// region-start records, in order. Its own record is kept all the same.
TEST(GrScanner, AnEndMarkThatClosesNothingMakesNoPair) {
  const Bytes start = B("\x1BQ1;1!j"sv), end = B("\x1BQ0!j"sv);
  Bytes data = Cat({end, B("ab"sv), end});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t from = data.size();
    const Bytes region = Cat({start, B("\x1BQ9!D overlay"sv), end});
    data.insert(data.end(), region.begin(), region.end());
    expected.emplace_back(from, data.size() - 1);
    for (int k = 0; k <= i; ++k) data.insert(data.end(), end.begin(), end.end());
    data.push_back('x');
  }
  const ScanResult r = ScanAllSplits(data, 9);
  EXPECT_EQ(r.Regions, expected);
  // Two end marks first, then per region its start and end and i further ends.
  EXPECT_EQ(r.Records.size(), 2u + 3u * 2u + (1u + 2u + 3u));
}

TEST(GrScanner, RegionPairsAreAbsoluteAndNeverWrap) {
  Bytes data;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t start = data.size();
    const Bytes body = Cat({B("\x1BQ1;1!j"sv), B("\x1BQ9!D"sv), B("\x1BQ0!j"sv)});
    data.insert(data.end(), body.begin(), body.end());
    expected.emplace_back(start, data.size() - 1);
    data.push_back('x');
  }
  const ScanResult r = ScanAllSplits(data, 9);
  EXPECT_EQ(r.Regions, expected);
  // Each pair's records: start and end marks only, nothing from inside.
  EXPECT_EQ(r.Records.size(), 600u);
}

TEST(GrScanner, InPlacePassRaisesResolutionInTheBuffer) {
  const Bytes data = B("\x1BQ240!Aab\x1BQ400!A\x1BQ2400!A\x0C"sv);
  const ScanResult r = ScanAllSplits(data, 0, {1, 0, 0});
  EXPECT_EQ(r.Output, B("\x1BQ400!Aab\x1BQ600!A\x1BQ2400!A\x0C"sv));
  EXPECT_EQ(r.PageCount, 0);
}

TEST(GrScanner, PageLimitZeroWithoutRewriteStopsAfterOneToken) {
  GrScanArea port;
  ScanJobData(port, ScanMode::Reset);
  Bytes data = B("\x1BQ240!Aabc"sv);
  port.ScanData = data.data();
  port.ScanLength = static_cast<std::int32_t>(data.size());
  port.ScanPageLimit = 0;
  ASSERT_NE(ScanJobData(port, ScanMode::ToPage), nullptr);
  EXPECT_EQ(port.ScanDone, 1);
  EXPECT_EQ(port.ScanConsumed, 7);
  EXPECT_EQ(data[2], '2');
}

TEST(GrScanner, BufferEndingInsideSequenceIsConsumedUpToItsEsc) {
  GrScanArea port;
  ScanJobData(port, ScanMode::Reset);
  Bytes data = B("abc\x0C" "de\x1BQ12;4"sv);
  port.ScanData = data.data();
  port.ScanLength = static_cast<std::int32_t>(data.size());
  port.ScanPageLimit = 5;
  ASSERT_NE(ScanJobData(port, ScanMode::ToPage), nullptr);
  EXPECT_EQ(port.ScanConsumed, 6);
  EXPECT_EQ(port.ScanPagesCounted, 1);
  EXPECT_EQ(port.ScanDone, 0);
}

TEST(GrScanner, ListGrowsPast256Records) {
  Bytes data;
  for (int i = 0; i < 700; ++i) {
    const Bytes b = B("\x1BQ240!A"sv);
    data.insert(data.end(), b.begin(), b.end());
  }
  const ScanResult r = ScanAcross(data, AllSplits(data.size())[0], 9);
  EXPECT_EQ(r.Records.size(), 700u);
}

// Thousands of records replaced and reset among those kept: the list drops
// and compacts as it goes and keeps exactly what a plain list would, in order.
TEST(GrScanner, ManyDroppedRecordsLeaveTheKeptOnesInOrder) {
  struct Kept {
    std::string bytes;
    std::string key;  // empty: never dropped
  };
  std::vector<Kept> model;
  auto replace = [&](const std::string& bytes, const std::string& key) {
    auto it = std::find_if(model.begin(), model.end(), [&](const Kept& k) { return k.key == key; });
    if (it != model.end()) model.erase(it);
    model.push_back({bytes, key});
  };
  Bytes data;
  auto put = [&](const std::string& bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); };
  for (int i = 0; i < 3000; ++i) {
    const std::string spA = "\x1BQ" + std::to_string(i % 9 + 1) + " A";
    put(spA);
    replace(spA, "spA");
    const std::string kept = "\x1BQ" + std::to_string(i) + "!K";
    put(kept);
    model.push_back({kept, ""});
    // A square pattern for one of three characters replaces that character's last one.
    std::string pattern = std::string("\x1C" "20\x24") + static_cast<char>(0x21 + i % 3);
    pattern += std::string(144, static_cast<char>(i & 0x7F));
    put(pattern);
    replace(pattern, "pattern" + std::to_string(i % 3));
    if (i % 500 == 499) {
      // "!@" resets the " A" class and its own.
      put("\x1BQ!@");
      std::erase_if(model, [](const Kept& k) { return k.key == "spA" || k.key == "reset"; });
      model.push_back({"\x1BQ!@", "reset"});
    }
  }
  const ScanResult r = ScanAcross(data, AllSplits(data.size())[0], 9);
  std::vector<std::string> expected;
  for (const Kept& k : model) expected.push_back(k.bytes);
  ASSERT_EQ(r.Records.size(), expected.size());
  EXPECT_EQ(r.Records, expected);
  // The same over random cuts of the data.
  const ScanResult cut = ScanAcross(data, AllSplits(data.size()).back(), 9);
  EXPECT_EQ(cut.Records, expected);
}

// Job data dense in commands: every record is kept (Count) and handed out
// in order, but the list holds each distinct command once and a run of one
// command as one entry, so what it holds does not grow with the data: the
// same for 64 KiB and 1 MiB of such data.
TEST(GrScanner, DenseCommandsKeepTheListBounded) {
  struct Case {
    const char* Name;
    std::function<std::string(std::uint32_t)> Unit;  // the n-th repeated piece of data
    std::int32_t Commands;                           // commands kept per piece (0: none)
    std::int32_t Fixed;                              // records kept besides those
    std::string Last;                                // the last record handed out
  };
  const Case cases[] = {
      {"reset every 3 bytes", [](std::uint32_t) { return std::string("\x1B" "cx"); }, 1, 0, "\x1B" "c"},
      {"two commands replacing each other",
       [](std::uint32_t n) { return std::string(n % 2 ? "\x1BQ1 A" : "\x1BQ2 B"); }, 0, 1, ""},
      {"patterns of three characters",
       [](std::uint32_t n) {
         return std::string("\x1C" "20\x24") + static_cast<char>(0x21 + n % 3) + std::string(144, static_cast<char>(n));
       },
       0, 3, ""},
      {"a page of state commands and a reset",
       [](std::uint32_t n) {
         return "\x1BQ1;2!D\x1BQ0;100 G\x1C(\x61\x71\x1BQ" + std::to_string(n % 9 + 1) + " A\x1B[" +
                std::to_string(n % 48 + 1) + ";10fxy\x1B" "c\x0C";
       },
       1, 4, ""},
      {"region marks around one byte", [](std::uint32_t) { return std::string("\x1BQ1;1!jx\x1BQ0!j"); }, 2, 0,
       "\x1BQ0!j"},
      {"a reset and two commands in turn",
       [](std::uint32_t n) { return std::string(n % 2 ? "\x1BQ1 A" : "\x1BQ240!Ax\x1B" "c"); }, 0, 0, ""},
  };
  struct Held {
    std::int32_t Count = 0;
    std::size_t Entries = 0, Heap = 0;  // the list's, and the region pairs' heap with it
    std::string Last;
  };
  auto scan = [](const Bytes& data) {
    GrScanArea port;
    ScanJobData(port, ScanMode::Reset);
    std::size_t start = 0;
    for (std::size_t end = 0; end < data.size();) {
      end = std::min(data.size(), end + 4096);
      Bytes buf(data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(end));
      port.ScanData = buf.data();
      port.ScanLength = static_cast<std::int32_t>(buf.size());
      port.ScanPageLimit = INT_MAX;
      port.Scan.ScanBase = start;
      EXPECT_NE(ScanJobData(port, ScanMode::ToPage), nullptr);
      start += static_cast<std::size_t>(port.ScanConsumed);
    }
    Held h;
    h.Count = port.RecordList->Count();
    h.Entries = port.RecordList->Entries();
    h.Heap = port.RecordList->HeapBytes() + port.Scan.Regions.HeapBytes();
    std::int32_t handed = 0;
    port.RecordList->ForEach([&](const StateRecord& r) {
      ++handed;
      h.Last = std::string(r.Token.Text());
    });
    EXPECT_EQ(handed, h.Count);
    ScanJobData(port, ScanMode::Free);
    return h;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Held> held;
    for (const std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20}) {
      Bytes data;
      std::int32_t units = 0;
      while (data.size() < size) {
        const std::string u = c.Unit(static_cast<std::uint32_t>(units++));
        data.insert(data.end(), u.begin(), u.end());
      }
      const Held h = scan(data);
      // Commands 0 with Fixed 0: the count is that of the units' kept
      // commands, checked through the entries and heap alone.
      if (c.Commands != 0 || c.Fixed != 0) {
        EXPECT_EQ(h.Count, c.Commands * units + c.Fixed);
      }
      if (!c.Last.empty()) {
        EXPECT_EQ(h.Last, c.Last);
      }
      EXPECT_LE(h.Entries, 600u);
      EXPECT_LT(h.Heap, std::size_t{64} << 10);
      held.push_back(h);
    }
    // Sixteen times the data, not more held (beyond the dropped records
    // that wait for the next compaction).
    EXPECT_LE(held[1].Heap, held[0].Heap + 8192);
  }
}

TEST(GrScanner, AllocationFailureFillsTheErrorDetail) {
  struct Case {
    const char* Name;
    std::size_t FailFrom;  // allocation number that fails
    bool MemoryKnown;
    std::size_t Kept;
  };
  const Case cases[] = {
      {"new list", 0, true, 0},
      {"record", 1, true, 0},
      {"third record, memory figures unknown", 3, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    GrScanArea port;
    std::size_t calls = 0;
    std::vector<std::size_t> asked;
    port.Services.AllocationAllowed = [&](std::size_t bytes) {
      asked.push_back(bytes);
      return calls++ < c.FailFrom;
    };
    port.Services.QueryMemory = [&](MemoryFigures& m, std::uint32_t& error) {
      if (!c.MemoryKnown) {
        error = 1450;
        return false;
      }
      m = {42, 8000, 4000, 16000, 12000};
      return true;
    };
    ScanJobData(port, ScanMode::Reset);
    Bytes data = B("\x1BQ1!D\x1BQ240!A\x1BQ400!A\x1BQ2!D"sv);
    port.ScanData = data.data();
    port.ScanLength = static_cast<std::int32_t>(data.size());
    port.ScanPageLimit = 9;
    EXPECT_EQ(ScanJobData(port, ScanMode::ToPage), nullptr);
    EXPECT_EQ(port.ErrDetail.SourceName, "ntcom\\src\\ktrgrcat");
    EXPECT_EQ(port.ErrDetail.ErrorNumber, 12u);
    EXPECT_GT(port.ErrDetail.Line, 0u);
    const std::string bytes = std::to_string(asked.back());
    if (c.MemoryKnown) {
      EXPECT_EQ(port.ErrDetail.MemText, "MemUtilAve:42  AllocMem:" + bytes +
                                            "  TotalPhyMem:8000  AvailPhyMem:4000  TotalVirMem:16000  AvailVirMem:12000");
    } else {
      EXPECT_EQ(port.ErrDetail.MemText, "MemUtilAve:0  AllocMem:" + bytes +
                                            "  TotalPhyMem:0  AvailPhyMem:0  TotalVirMem:0  AvailVirMem:0"
                                            "GlobalMemoryStatusEx() failed:1450");
    }
    const std::size_t kept = port.RecordList ? static_cast<std::size_t>(port.RecordList->Count()) : 0;
    EXPECT_EQ(kept, c.Kept);
    ScanJobData(port, ScanMode::Free);
    EXPECT_EQ(port.RecordList, nullptr);
  }
}

// Every region pair is given back exactly from the compact table, whatever
// the distances and lengths (runs of alike pairs, pairs closed without a
// start, places that go back, as those of another buffer do), and a long
// run of alike pairs takes the room of one.
TEST(GrScanner, RegionPairTableGivesBackEveryPair) {
  std::mt19937_64 rng(20261218);
  RegionPairList table;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::uint64_t at = 0;
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t start = 0, end = 0;
    switch (rng() % 10) {
      case 0: case 1: case 2: case 3: case 4: start = at + 1; end = start + 15; break;
      case 5: case 6: case 7: start = at + rng() % 5000; end = start + rng() % 100000; break;
      case 8: start = ~std::uint64_t{0}; end = at + rng() % 300; break;
      default: start = rng(); end = rng(); break;
    }
    table.Add(start, end);
    pairs.emplace_back(start, end);
    at = end;
  }
  ASSERT_EQ(table.Count(), static_cast<std::int32_t>(pairs.size()));
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (table.At(static_cast<std::int32_t>(i)) != pairs[i]) ++wrong;
  EXPECT_EQ(wrong, 0u);

  auto alike = [](std::uint64_t count) {
    RegionPairList t;
    for (std::uint64_t i = 0; i < count; ++i) t.Add(16 * i + 1, 16 * i + 15);
    EXPECT_EQ(t.At(0), (std::pair<std::uint64_t, std::uint64_t>{1, 15}));
    EXPECT_EQ(t.At(static_cast<std::int32_t>(count - 1)),
              (std::pair<std::uint64_t, std::uint64_t>{16 * (count - 1) + 1, 16 * (count - 1) + 15}));
    return t.HeapBytes();
  };
  EXPECT_EQ(alike(100000), alike(100));
}

// The list hands out the records a plain list would hold: records of a
// key that a later one of its key (or a drop of its class) removes, records
// never dropped, repeats of the last, in any mix and over enough records
// that its runs are joined and its stored bytes compacted on the way.
TEST(GrScanner, RecordListHoldsWhatAPlainListHolds) {
  struct Plain {
    std::string Text;
    std::int32_t Class;
    bool Droppable;
    bool Live = true;
  };
  auto recordOf = [](std::uint32_t code, std::string_view text, std::int32_t cls, bool pattern) {
    StateRecord r;
    r.Token.Code = code;
    r.Token.ByteCount = static_cast<std::uint32_t>(text.size());
    std::copy(text.begin(), text.end(), r.Token.Bytes.begin());
    r.Class = cls;
    r.PatternClass = pattern ? 1 : 0;
    return r;
  };
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    StateRecordList list;
    // The plain list: every record appended, those dropped marked so; the
    // live record of each key found through `live`.
    std::vector<Plain> plain;
    std::map<std::string, std::size_t> live;
    auto drop = [&](const std::string& key) {
      auto it = live.find(key);
      if (it == live.end()) return;
      plain[it->second].Live = false;
      live.erase(it);
    };
    auto add = [&](Plain p, const std::string& key) {
      if (!key.empty()) {
        drop(key);
        live[key] = plain.size();
      }
      plain.push_back(std::move(p));
    };
    // A hint belongs to one record (its bytes): one for each text.
    std::vector<StateRecordList::StoredHint> hints(4 + 5 * 3);
    const unsigned keeps = 1 + seed % 4;  // distinct records never dropped
    for (int op = 0; op < 60000; ++op) {
      const unsigned r = rng() % 100;
      if (r < 45) {
        // Never dropped, often the same few in turn.
        const unsigned which = rng() % keeps;
        const std::string text = "\x1BQ" + std::to_string(240 + which) + "!A";
        list.Append(recordOf(escq::ExA, text, 100, false), false, rng() % 2 ? &hints[which] : nullptr);
        add({text, 100, false}, "");
      } else if (r < 80) {
        // Of a class (1 to 4), a few texts each.
        const std::int32_t cls = 1 + static_cast<std::int32_t>(rng() % 4);
        const unsigned which = rng() % 3;
        const std::string text = "\x1BQ" + std::to_string(which) + " " + static_cast<char>('A' + cls);
        const std::string key = "c" + std::to_string(cls);
        list.Append(recordOf(escq::SpA, text, cls, false), true,
                    rng() % 2 ? &hints[4 + static_cast<std::size_t>(cls) * 3 + which] : nullptr);
        add({text, cls, true}, key);
      } else if (r < 88) {
        // A character pattern, its key the character code, sent again with other bytes.
        const char code = static_cast<char>('a' + rng() % 5);
        std::string text = std::string("\x1C" "21\x24") + code;
        text += std::string(8, static_cast<char>(rng()));
        const std::string key = std::string("p") + code;
        list.Append(recordOf(tok::FsPatternWide, text, 0x2400032, true), true);
        add({text, 0x2400032, true}, key);
      } else if (r < 92) {
        const std::int32_t cls = 1 + static_cast<std::int32_t>(rng() % 4);
        const std::string key = "c" + std::to_string(cls);
        list.DropAll(cls);
        drop(key);
      } else if (!plain.empty() && !plain.back().Droppable) {
        if (list.RepeatLast()) add(plain.back(), "");
      }
      if (op % 7919 == 0 || op == 59999) {
        std::vector<std::pair<std::string, std::int32_t>> handed, held;
        list.ForEach([&](const StateRecord& rec) { handed.emplace_back(rec.Token.Text(), rec.Class); });
        for (const Plain& p : plain)
          if (p.Live) held.emplace_back(p.Text, p.Class);
        ASSERT_EQ(list.Count(), static_cast<std::int32_t>(held.size())) << "after operation " << op;
        ASSERT_EQ(handed, held) << "after operation " << op;
      }
    }
    // What it holds follows the distinct records and the places where the
    // record changes, bounded here by the runs of the last stretch.
    EXPECT_LT(list.HeapBytes(), std::size_t{1} << 20);
  }
}

}  // namespace
}  // namespace ktr::grcat
