// Throughput of the J kind's host print data stream parser over a synthetic
// job of realistic records (units of lead record, form record, EBCDIC text
// lines as code-1 records, structured-field records, EF F0 records with an
// in-line paper name, the odd pass-through record, end record) fed in 4 KiB
// WritePort slices, beside a memchr pass over the same bytes (the bound of
// any byte-walking pass), measured in the same run.
//
//   jhost_parser_bench --benchmark_counters_tabular=true
//
// Counters (from the processor time of the benchmark's thread): bytes_per_second,
// ns_per_byte (flat across 4/16/64 MiB when the parser is linear),
// memchr_MBps, ratio_to_memchr (the parser's speed as a share of memchr's,
// the fastest pass of each; the goal is at least 0.3), blocks (blocks completed per pass) and
// heap_growth (heap bytes the pass left allocated: the parser allocates
// nothing, whatever the stream).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/j_parse.h"
#include "tests/host_stream.h"

namespace {

using namespace ktr::j;
using namespace ktr::j::test;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One unit: a page of a host report.
void AddUnit(Stream& s, std::mt19937& rng, int page) {
  std::uniform_int_distribution<int> ebcdic(0xC1, 0xE9), len(60, 132), any(0, 255);
  s.Lead(page % 5 == 0 ? 0x80 : 0x00);
  if (page % 3 == 0) {
    s.Form(Cat({FaceItem(page % 2 ? 1 : 2), PaperNameItem(B({0xC1, 0xF4, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40})),
                WidthItem(1440), CopyItem(0, 1, 0)}));
  }
  s.EfF0(Cat({B({0x13}), InlineName(B({0xC1, 0xF4, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40})), Text("HEAD")}));
  for (int line = 0; line < 60; ++line) {
    Bytes text(static_cast<std::size_t>(len(rng)));
    for (auto& b : text) b = static_cast<std::uint8_t>(ebcdic(rng));
    text[0] = 0x2B;  // a control sequence at the line's head
    text[1] = 0xC2;
    text[2] = 0x03;
    const std::uint8_t seg = line == 0 ? kFirst : (line == 59 ? kLast : kMiddle);
    s.Code1(text, seg, line == 0 ? 0x02 : 0x00);
  }
  Bytes field(512);
  for (auto& b : field) b = static_cast<std::uint8_t>(any(rng));
  s.Sub19(0x31, field);
  if (page % 7 == 0) s.Pass(Bytes(200, 0x40));
  s.End();
}

const Bytes& Job(std::size_t size) {
  static std::map<std::size_t, Bytes> cache;
  Bytes& job = cache[size];
  if (job.empty()) {
    std::mt19937 rng(20261219);
    Stream s;
    for (int page = 1; s.size() < size; ++page) AddUnit(s, rng, page);
    job = s.bytes();
  }
  return job;
}

double MemchrSeconds(const Bytes& job) {
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    const double t0 = CpuSeconds();
    std::size_t hits = 0;
    for (std::size_t at = 0; at < job.size(); at += kSliceSize) {
      const std::uint8_t* p = job.data() + at;
      const std::uint8_t* end = job.data() + std::min(job.size(), at + kSliceSize);
      while (p < end) {
        const void* hit = std::memchr(p, 0xF1, static_cast<std::size_t>(end - p));
        if (!hit) break;
        ++hits;
        p = static_cast<const std::uint8_t*>(hit) + 1;
      }
    }
    benchmark::DoNotOptimize(hits);
    best = std::min(best, CpuSeconds() - t0);
  }
  return best;
}

void BM_HostParser(benchmark::State& state) {
  const Bytes& job = Job(static_cast<std::size_t>(state.range(0)) << 20);
  auto buffers = std::make_unique<JParseBuffers>();
  JParseState s;
  std::size_t blocks = 0;
  std::size_t heapGrowth = 0;
  const double t0 = CpuSeconds();
  double best = 1e9, lap = t0;
  for (auto _ : state) {
    ResetParseState(s, *buffers);
    s.BlockCap = 32768 - 128;
    blocks = 0;
    const std::size_t heapBefore = mallinfo2().uordblks;
    const bool ok = FeedHostData(s, job, kSliceSize, [&](const JParseState& st) {
      ++blocks;
      benchmark::DoNotOptimize(st.BlockPtr[0]);
    });
    heapGrowth = std::max(heapGrowth, mallinfo2().uordblks - std::min(mallinfo2().uordblks, heapBefore));
    if (!ok) state.SkipWithError("parse failure");
    const double now = CpuSeconds();
    best = std::min(best, now - lap);
    lap = now;
  }
  const double pass = (CpuSeconds() - t0) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  const auto bytes = static_cast<std::int64_t>(job.size());
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["ns_per_byte"] = pass * 1e9 / static_cast<double>(bytes);
  const double memchrSeconds = MemchrSeconds(job);
  state.counters["memchr_MBps"] = static_cast<double>(bytes) / memchrSeconds / 1e6;
  // The fastest pass of each, as the memchr pass is timed.
  state.counters["ratio_to_memchr"] = memchrSeconds / best;
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["heap_growth"] = static_cast<double>(heapGrowth);
}
BENCHMARK(BM_HostParser)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
