// Random job data made of the language's own bytes: whatever the bytes, the
// scanner parts stay inside their buffers (the sanitizers watch) and give the
// same result for every cut of the data.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "feed_harness.h"
#include "ktrgrcat/scanner.h"
#include "ktrgrcat/splitter.h"
#include "ktrgrcat/tokenizer.h"

namespace ktr::grcat {
namespace {

using testing::AllSplits;
using testing::Bytes;
using testing::FeedPieces;
using testing::FeedWithCarry;

// Makes exactly n bytes that depend on the seed. About four rounds in five add a command from kSeq
// with a number from 0 to 12 filled in, the others a few loose bytes. Repeated characters in
// kAlphabet make those bytes more frequent. What uniform_int_distribution draws is left to the
// standard library, so a failing seed is best repeated with the same one.
Bytes RandomJob(unsigned seed, std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "\x1B\x1B\x1B\x1BQQQQ\x1C\x1C\x0C\x0C\x0A 0123456789;;;;;;  !!!##//"
      "@ADHVWafhjnops|}~e\x7F\x00`aaa[Lc$(2EJYA?7K\x20\x21\x61\x71\x29";
  // Well-formed commands (%d: a small number), with and without data behind them.
  static constexpr const char* kSeq[] = {
      "\x1BQ%d V", "\x1BQ%d!a", "\x1BQ1;%d!\x7F", "\x1BQ!e\x01", "\x1BQ1;1!j", "\x1BQ0!j", "\x1BL\x05\x00",
      "\x1BQ2;000000%02d/a", "\x1BQ9;000000%02d/a", "\x1BQ0;%d/`", "\x1C" "20\x21\x22", "\x1BQ%d D\x21\x22",
      "\x1BQ2;%d/s", "\x1BQ1;0;0;%d/}", "\x1BQ1!p", "\x1BQ0;%d!O", "\x1BYp", "\x1BQ%d!D", "\x1BQ%d!H",
      "\x1BQ240!A", "\x1BQ400!A", "\x1BQ%d [", "\x1BQ!@", "\x1BQ%d G", "\x1C%%\x2%d\x70", "\x1C(\x6%d\x71",
      "\x1C)\x21\x7%d", "\x1B[%d;1f", "\x1B" "c", "\x1B" "Ax", "\x1C]", "text", "more text", "\x0C", "\x0D\x0A"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> num(0, 12);
  Bytes out;
  while (out.size() < n) {
    if (rng() % 5 != 0) {
      char seq[64];
      const int len = std::snprintf(seq, sizeof seq, kSeq[rng() % std::size(kSeq)], num(rng));
      out.insert(out.end(), seq, seq + len);
    } else {
      // Adds 1 to 6 bytes, as the count runs down from rng() % 6 to 0 inclusive.
      for (int i = static_cast<int>(rng() % 6); i >= 0; --i) out.push_back(static_cast<std::uint8_t>(kAlphabet[pick(rng)]));
    }
  }
  // The last piece usually overshoots n; cutting it off lets the job end in the middle of a
  // command.
  out.resize(n);
  return out;
}

// What two scans of the same data must agree on. Regions holds the pairs flattened, start and end
// in turn.
struct Outcome {
  std::int32_t Pages = 0;
  std::vector<std::string> Records;
  std::vector<std::uint64_t> Regions;
  std::uint64_t Consumed = 0;
  bool operator==(const Outcome&) const = default;
};

// Scans the data in the given cut up to its end. The feeder copies the pieces, so a rewrite in the
// buffer leaves the data unchanged for the next cut.
Outcome Scan(const Bytes& data, const testing::Split& split, GrScanSettings settings) {
  GrScanArea port;
  port.Settings = settings;
  ScanJobData(port, ScanMode::Reset);
  Outcome o;
  FeedWithCarry(data, split, [&](std::span<std::uint8_t> buf, std::uint64_t base) -> long {
    port.ScanData = buf.data();
    port.ScanLength = static_cast<std::int32_t>(buf.size());
    // Far above any page count these jobs can reach, so the limit does not stop the scan.
    port.ScanPageLimit = 1 << 30;
    // The buffer starts at a different place for every cut. With its absolute position known to
    // the scan, the region marks come out comparable.
    port.Scan.ScanBase = base;
    EXPECT_NE(ScanJobData(port, ScanMode::ToPage), nullptr);
    // Overwritten for each buffer, so the value left is the position where the last scan stopped.
    o.Consumed = base + static_cast<std::uint64_t>(port.ScanConsumed);
    return port.ScanConsumed;
  });
  o.Pages = port.Scan.PageCount;
  port.RecordList->ForEach([&](const StateRecord& r) { o.Records.emplace_back(r.Token.Text()); });
  for (std::int32_t i = 0; i < port.Scan.RegionPairCount; ++i) {
    const auto [start, end] = port.Scan.Regions.At(i);
    o.Regions.push_back(start);
    o.Regions.push_back(end);
  }
  return o;
}

TEST(GrRobustness, RandomDataScansAlikeForEverySplit) {
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    const Bytes data = RandomJob(seed, 3000);
    // The seed also varies the settings: seeds 4, 1, 2 and 3 give 0/0, 1/1, 0/2 and 1/3 for the
    // first two, and the 24 seeds go through these four mixes six times.
    const GrScanSettings settings{seed % 2, seed % 4, 0};
    const auto splits = AllSplits(data.size());
    const Outcome whole = Scan(data, splits[0], settings);
    for (const auto& split : splits) {
      SCOPED_TRACE(split.Name);
      const Outcome o = Scan(data, split, settings);
      EXPECT_EQ(o.Pages, whole.Pages);
      EXPECT_EQ(o.Records, whole.Records);
      EXPECT_EQ(o.Regions, whole.Regions);
      EXPECT_EQ(o.Consumed, whole.Consumed);
    }
  }
}

// The resend scan reads the same records and pages as one that takes every
// token through the tokenizer and the classifier, one by one (no byte or
// command passed over or kept unread), whatever the data.
Outcome TokenByToken(const Bytes& data) {
  ScanState s;
  CtrlToken t;
  TokenConfig config;
  PageGeometry g;
  StateRecordList list;
  StateRecord work;
  // The state points at writable bytes, so the constant data is copied first.
  Bytes buf = data;
  s.Data = buf.data();
  s.Length = static_cast<std::int32_t>(buf.size());
  // The same limit as in Scan; a different one could change which records are kept.
  s.PageLimit = 1 << 30;
  while (s.Pos < s.Length) {
    s.TokenBytes = 0;
    // A command may leave data to pass over or a state to finish. That comes before the next
    // token, since those bytes would otherwise be read as commands.
    if ((s.BlockState | s.WaitFlag | s.SkipFlag) != 0 && ContinuePending(s, t) != 0) break;
    // Finishing the pending part can use up the data.
    if (s.Pos >= s.Length) break;
    const int rc = GetCtrlToken(t, s, config);
    // A failed read ends the loop at once only if the head of the token is not done. With a
    // finished head the token is still counted and classified, and the loop ends below.
    if (rc != 0 && s.HeadDone == 0) break;
    std::uint32_t known = 0;
    // Inside an open region nothing is counted or kept. Elsewhere CountUnlessState deals with
    // tokens that are no state commands, and only the remaining ones go on to be classified.
    if (s.RegionOpen == 0 && !CountUnlessState(t, s, g, &known)) {
      CopyToken(work.Token, t);
      // A page skip to a page before the (far) limit is not kept.
      const bool allowed = !(t.Code == escq::Sls && t.ParamText(0).starts_with('2'));
      bool droppable = true;
      if (ClassifyStateRecord(work, s, allowed ? &list : nullptr, g, &droppable, &known) == 0)
        list.Append(work, droppable);
    }
    if (rc != 0) break;
  }
  Outcome o;
  o.Pages = s.PageCount;
  list.ForEach([&](const StateRecord& r) { o.Records.emplace_back(r.Token.Text()); });
  for (std::int32_t i = 0; i < s.RegionPairCount; ++i) {
    const auto [start, end] = s.Regions.At(i);
    o.Regions.push_back(start);
    o.Regions.push_back(end);
  }
  o.Consumed = static_cast<std::uint64_t>(s.Pos);
  return o;
}

// Compares the scan with its slow counterpart on 80 jobs: 40 of random commands and 40 of commands
// repeated in runs.
TEST(GrRobustness, ScanKeepsWhatTokenByTokenKeeps) {
  std::vector<Bytes> jobs;
  for (unsigned seed = 1; seed <= 40; ++seed) jobs.push_back(RandomJob(seed, 6000));
  // Commands repeated in every order: runs of one, pairs, with content and
  // form feeds between, configuration and page-setup commands among them.
  static constexpr const char* kRepeated[] = {
      "\x1B" "c", "\x1BQ1 A", "\x1BQ2 B", "\x1BQ240!A", "\x1BQ400!A", "\x1BQ1!D", "\x1BQ0;100 G", "\x1C(\x61\x71",
      "\x1BQ2;3/s", "\x1BQ1;0;0;1/}", "\x1BQ!@", "\x1C]", "\x1BQ!I", "\x1BQ5!J", "\x1BQ!J", "\x1BQ1!Q",
      "\x1BQ2!B", "\x1B" "Ax", "\x1B" "A\x0A", "\x1C" "0\x22\x62\x20\x20\x20\x70", "\x1BQ1;1!j", "\x1BQ0!j",
      "x", "yz", "\x0C", "\x0D\x0A", "\x1B[3;1f"};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    Bytes job;
    while (job.size() < 6000) {
      const std::string_view piece = kRepeated[rng() % std::size(kRepeated)];
      // Puts the piece in 1 to 4 times, so that runs of one command occur next to single ones.
      // Pieces are not cut here, so these jobs end with a whole piece.
      for (int n = static_cast<int>(rng() % 4); n >= 0; --n) job.insert(job.end(), piece.begin(), piece.end());
    }
    jobs.push_back(job);
  }
  // The trace shows the index, not the seed: 0 to 39 are the random jobs of seeds 1 to 40, and 45
  // is seed 6 of the repeated ones.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    // Default settings, because the reference takes none. One cut is enough here, as the test
    // above compares the cuts with each other.
    const Outcome scanned = Scan(jobs[i], AllSplits(jobs[i].size())[0], GrScanSettings{});
    const Outcome reference = TokenByToken(jobs[i]);
    EXPECT_EQ(scanned.Pages, reference.Pages);
    EXPECT_EQ(scanned.Records, reference.Records);
    EXPECT_EQ(scanned.Regions, reference.Regions);
    EXPECT_EQ(scanned.Consumed, reference.Consumed);
  }
}

TEST(GrRobustness, RandomDataSplitsAlikeForEverySplit) {
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    const Bytes data = RandomJob(seed, 3000);
    std::vector<std::pair<std::int32_t, std::vector<Bytes>>> results;
    for (const auto& split : AllSplits(data.size())) {
      std::unique_ptr<SplitState> s;
      ASSERT_EQ(SplitCreate(false, s), 1);
      std::vector<Bytes> holds;
      // The pieces come without carry, so the splitter itself has to remember a command cut
      // between two buffers.
      FeedPieces(data, split, [&](std::span<std::uint8_t> buf, std::uint64_t) {
        const auto len = static_cast<std::int32_t>(buf.size());
        // A buffer is fed again until all of it is consumed, as one call may stop early with a
        // hold to collect. The feed comes before the test because SplitGetConsumed tells about the
        // buffer fed last.
        do {
          if (SplitFeed(*s, buf.data(), len) == 1) {
            const std::uint8_t* h = nullptr;
            std::int32_t n = 0;
            SplitGetHold(*s, h, n);
            holds.emplace_back(h, h + n);
          }
          // The output of a call never exceeds the buffer. A failure here leaves only the lambda,
          // so the remaining pieces are still fed.
          ASSERT_LE(SplitGetOutLength(*s), len);
        } while (SplitGetConsumed(*s) < len);
      });
      results.emplace_back(SplitGetPage(*s), std::move(holds));
    }
    // Entry 0 is the uncut data, 1 the one-byte pieces and 2 to 4 the random cuts, in the order of
    // AllSplits.
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << "split " << i;
  }
}

}  // namespace
}  // namespace ktr::grcat
