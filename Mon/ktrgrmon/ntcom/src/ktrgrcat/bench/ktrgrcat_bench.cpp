// Throughput of the job data scanner, the tokenizer and the page splitter over
// a synthetic GR job fed in 4 KiB WritePort buffers, beside a memchr pass for
// ESC over the same data (the bound of any byte-walking pass); and the
// scanner over job data dense in control sequences (BM_ScannerDense: a
// command every few bytes that the scanner keeps, replaces, marks or
// indexes), beside the scanner over the ordinary job.
//
//   ktrgrcat_bench --benchmark_counters_tabular=true
//
// Counters (all from the processor time of the benchmark's thread, so that
// other work on the machine does not skew a ratio): bytes_per_second (MB/s), ns_per_byte (flat across 4/16/64 MiB when
// the pass is linear), memchr_MBps and ratio_to_memchr (this pass's speed as a
// share of memchr's, measured in the same run over the same bytes, the
// fastest pass of each). The dense
// scans add times_ordinary (their cost per byte over that of the ordinary
// job, measured in the same run) and heap_per_byte (heap bytes the scan holds
// at its end per byte of input: the records it keeps).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <time.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ktrgrcat/scanner.h"
#include "ktrgrcat/splitter.h"
#include "ktrgrcat/tokenizer.h"

namespace {

using namespace ktr::grcat;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBufferBytes = 4096;

void Put(Bytes& out, std::string_view s) {
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
}

// One page of a GR print job: state commands, positioned text lines (with
// double-byte characters), a raster image with binary data, a form feed.
Bytes MakePage(std::mt19937& rng, int page) {
  Bytes out;
  char cmd[64];
  Put(out, "\x1BQ1;2!D\x1BQ0;100 G\x1C(\x61\x71\x1BQ1 A");
  std::snprintf(cmd, sizeof cmd, "\x1BQ2;%d/s", page % 7 + 1);
  Put(out, cmd);
  std::uniform_int_distribution<int> ascii(0x21, 0x7E);
  std::uniform_int_distribution<int> any(0, 255);
  for (int line = 0; line < 48; ++line) {
    std::snprintf(cmd, sizeof cmd, "\x1B[%d;%df", line + 1, 10);
    Put(out, cmd);
    for (int i = 0; i < 60; ++i) out.push_back(static_cast<std::uint8_t>(ascii(rng)));
    for (int i = 0; i < 10; ++i) {
      out.push_back(0x82);
      out.push_back(static_cast<std::uint8_t>(0xA0 + i));
    }
    Put(out, "\x0D\x0A");
  }
  // A raster image: 512 x 3 bytes of data that may hold any byte.
  Put(out, "\x1BQ512 V");
  for (int i = 0; i < 1536; ++i) out.push_back(static_cast<std::uint8_t>(any(rng)));
  out.push_back(0x0C);
  return out;
}

const Bytes& PlainJob(std::size_t size) {
  static std::map<std::size_t, Bytes> cache;
  auto& job = cache[size];
  if (job.empty()) {
    std::mt19937 rng(20261217);
    Put(job, "\x1BQ240!A\x1B" "c");
    for (int page = 0; job.size() < size; ++page) {
      const Bytes p = MakePage(rng, page);
      job.insert(job.end(), p.begin(), p.end());
    }
    job.resize(size);
  }
  return job;
}

// The same job framed for the second emulation: a setup block, then each page
// as a page block.
const Bytes& FramedJob(std::size_t size) {
  static std::map<std::size_t, Bytes> cache;
  auto& job = cache[size];
  if (job.empty()) {
    std::mt19937 rng(20261217);
    char head[32];
    const std::string setup = "\x1BQ0;0;1/|\x1BQ1;0;0;2/}";
    std::snprintf(head, sizeof head, "\x1BQ9;%08zu/a", setup.size() + 10);
    Put(job, head);
    Put(job, setup);
    for (int page = 0; job.size() < size; ++page) {
      const Bytes p = MakePage(rng, page);
      std::snprintf(head, sizeof head, "\x1BQ2;%08zu/a", p.size() + 10);
      Put(job, head);
      job.insert(job.end(), p.begin(), p.end());
    }
    job.resize(size);
  }
  return job;
}

// Job data dense in control sequences, each kind a command every few bytes:
//   0 ESC c (kept, never replaced) with one printable byte: a command every 3 bytes
//   1 ESC Q " A" and " B" in turn (each replaces the one before): a command every 5 bytes
//   2 region marks around one printable byte (ESC Q 1;1!j x ESC Q 0!j)
//   3 FS 2 "0" character patterns, each of another character (kept, one per character)
//   4 the ordinary job's commands without their text: every kind above and more
const Bytes& DenseJob(int kind, std::size_t size) {
  static std::map<std::pair<int, std::size_t>, Bytes> cache;
  auto& job = cache[{kind, size}];
  if (!job.empty()) return job;
  std::mt19937 rng(20261217);
  std::uint32_t n = 0;
  while (job.size() < size) {
    switch (kind) {
      case 0:
        Put(job, "\x1B" "cx");
        break;
      case 1:
        Put(job, n % 2 ? "\x1BQ1 A" : "\x1BQ2 B");
        break;
      case 2:
        Put(job, "\x1BQ1;1!jx\x1BQ0!j");
        break;
      case 3:
        Put(job, "\x1C" "20");
        job.push_back(static_cast<std::uint8_t>(0x21 + (n >> 8) % 0x5E));
        job.push_back(static_cast<std::uint8_t>(0x21 + n % 0x5E));
        for (int i = 0; i < 144; ++i) job.push_back(static_cast<std::uint8_t>(rng()));
        break;
      default: {
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "\x1BQ1;2!D\x1BQ0;100 G\x1C(\x61\x71\x1BQ1 A\x1BQ2;%u/s\x1B[%u;10f\x1B" "c\x0C",
                      n % 7 + 1, n % 48 + 1);
        Put(job, cmd);
        break;
      }
    }
    ++n;
  }
  job.resize(size);
  return job;
}

// One resend scan over the whole of `data` in 4 KiB buffers, each placed at
// its position in the data as the resend places the blocks of the record
// file; pages counted.
std::int32_t ScanAll(Bytes& data, std::size_t* heapHeld = nullptr) {
  GrScanArea port;
  ScanJobData(port, ScanMode::Reset);
  const std::size_t heapBefore = mallinfo2().uordblks;
  std::size_t start = 0;
  for (std::size_t end = 0; end < data.size();) {
    end = std::min(data.size(), end + kBufferBytes);
    port.ScanData = data.data() + start;
    port.ScanLength = static_cast<std::int32_t>(end - start);
    port.ScanPageLimit = INT_MAX;
    port.Scan.ScanBase = start;
    if (!ScanJobData(port, ScanMode::ToPage)) return -1;
    start += static_cast<std::size_t>(port.ScanConsumed);
  }
  if (heapHeld) {
    const std::size_t heapAfter = mallinfo2().uordblks;
    *heapHeld = heapAfter > heapBefore ? heapAfter - heapBefore : 0;
  }
  const std::int32_t pages = port.ScanPagesCounted;
  ScanJobData(port, ScanMode::Free);
  return pages;
}

// Processor seconds of this thread: on a machine shared with other work the
// passes compared here are timed by the processor time they took, not by
// the wall clock that the other work stretches.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// memchr for ESC over the job in 4 KiB buffers: seconds for one pass (best of a few).
double MemchrSeconds(const Bytes& job) {
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    const double t0 = CpuSeconds();
    std::size_t escapes = 0;
    for (std::size_t at = 0; at < job.size(); at += kBufferBytes) {
      const std::uint8_t* p = job.data() + at;
      const std::uint8_t* end = job.data() + std::min(job.size(), at + kBufferBytes);
      while (p < end) {
        const void* hit = std::memchr(p, 0x1B, static_cast<std::size_t>(end - p));
        if (!hit) break;
        ++escapes;
        p = static_cast<const std::uint8_t*>(hit) + 1;
      }
    }
    benchmark::DoNotOptimize(escapes);
    best = std::min(best, CpuSeconds() - t0);
  }
  return best;
}

// Processor seconds of one pass: the mean over the benchmark loop, and the
// fastest pass (each iteration ends with Lap), which is what the memchr
// pass gives (the best of a few), so that a ratio compares like with like.
class PassClock {
 public:
  PassClock() : t0_(CpuSeconds()), lap_(t0_) {}
  void Lap() {
    const double now = CpuSeconds();
    best_ = std::min(best_, now - lap_);
    lap_ = now;
  }
  double Seconds(std::int64_t iterations) const {
    const double s = CpuSeconds() - t0_;
    return iterations > 0 ? s / static_cast<double>(iterations) : s;
  }
  double Best(std::int64_t iterations) const { return best_ < 1e9 ? best_ : Seconds(iterations); }

 private:
  double t0_;
  double lap_;
  double best_ = 1e9;
};

void Report(benchmark::State& state, const Bytes& job, const PassClock& clock) {
  const auto bytes = static_cast<std::int64_t>(job.size());
  const double pass = clock.Seconds(state.iterations());
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["ns_per_byte"] = pass * 1e9 / static_cast<double>(bytes);
  const double memchrSeconds = MemchrSeconds(job);
  state.counters["memchr_MBps"] = static_cast<double>(bytes) / memchrSeconds / 1e6;
  // This pass's speed as a share of memchr's over the same bytes, the
  // fastest pass of each.
  state.counters["ratio_to_memchr"] = memchrSeconds / clock.Best(state.iterations());
}

void BM_Memchr(benchmark::State& state) {
  const Bytes& job = PlainJob(static_cast<std::size_t>(state.range(0)) << 20);
  PassClock clock;
  for (auto _ : state) {
    std::size_t escapes = 0;
    for (std::size_t at = 0; at < job.size(); at += kBufferBytes) {
      const std::uint8_t* p = job.data() + at;
      const std::uint8_t* end = job.data() + std::min(job.size(), at + kBufferBytes);
      while (p < end) {
        const void* hit = std::memchr(p, 0x1B, static_cast<std::size_t>(end - p));
        if (!hit) break;
        ++escapes;
        p = static_cast<const std::uint8_t*>(hit) + 1;
      }
    }
    benchmark::DoNotOptimize(escapes);
    clock.Lap();
  }
  Report(state, job, clock);
}

// The resend scan over the whole job: tokens, classification, page counting
// and the state records (page limit beyond the job). Each 4 KiB buffer is
// presented behind the tail the previous call left unconsumed.
void BM_Scanner(benchmark::State& state) {
  const Bytes& job = PlainJob(static_cast<std::size_t>(state.range(0)) << 20);
  Bytes data = job;  // the scan may rewrite in place; keep the cached job intact
  std::int32_t pages = 0;
  PassClock clock;
  for (auto _ : state) {
    GrScanArea port;
    ScanJobData(port, ScanMode::Reset);
    std::size_t start = 0;
    for (std::size_t end = 0; end < data.size();) {
      end = std::min(data.size(), end + kBufferBytes);
      port.ScanData = data.data() + start;
      port.ScanLength = static_cast<std::int32_t>(end - start);
      port.ScanPageLimit = INT_MAX;
      if (!ScanJobData(port, ScanMode::ToPage)) state.SkipWithError("scanner failed");
      start += static_cast<std::size_t>(port.ScanConsumed);
    }
    pages = port.ScanPagesCounted;
    ScanJobData(port, ScanMode::Free);
    clock.Lap();
  }
  state.counters["pages"] = pages;
  Report(state, job, clock);
}

// The same resend scan over the job framed for the second emulation (page
// blocks, as a page-split job records them).
void BM_ScannerFramed(benchmark::State& state) {
  const Bytes& job = FramedJob(static_cast<std::size_t>(state.range(0)) << 20);
  Bytes data = job;
  std::int32_t pages = 0;
  PassClock clock;
  for (auto _ : state) {
    pages = ScanAll(data);
    if (pages < 0) state.SkipWithError("scanner failed");
    clock.Lap();
  }
  state.counters["pages"] = pages;
  Report(state, job, clock);
}

// The tokenizer alone, as a page-counting pass uses it: runs of printable
// bytes are taken at once, every other token is read and its page effect
// applied.
void BM_Tokenizer(benchmark::State& state) {
  const Bytes& job = PlainJob(static_cast<std::size_t>(state.range(0)) << 20);
  Bytes data = job;
  std::size_t tokens = 0;
  PassClock clock;
  for (auto _ : state) {
    ScanState s;
    CtrlToken t;
    TokenConfig c;
    PageGeometry g;
    tokens = 0;
    std::size_t start = 0;
    for (std::size_t end = 0; end < data.size();) {
      end = std::min(data.size(), end + kBufferBytes);
      s.Data = data.data() + start;
      s.Length = static_cast<std::int32_t>(end - start);
      s.Pos = 0;
      if (ContinuePending(s, t) == 0) {
        while (s.Pos < s.Length) {
          if (SkipContentRun(s) > 0) {
            g.PageHasContent = 1;
            continue;
          }
          const int rc = GetCtrlToken(t, s, c);
          if (rc == 0 || s.HeadDone) {
            CountTokenPage(t, s, g);
            ++tokens;
          }
          if (rc != 0) break;
        }
      }
      start += static_cast<std::size_t>(s.Pos);
    }
    benchmark::DoNotOptimize(tokens);
    clock.Lap();
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  Report(state, job, clock);
}

// The tokenizer with one call for every token, printable bytes included.
void BM_TokenizerEveryToken(benchmark::State& state) {
  const Bytes& job = PlainJob(static_cast<std::size_t>(state.range(0)) << 20);
  Bytes data = job;
  PassClock clock;
  for (auto _ : state) {
    ScanState s;
    CtrlToken t;
    TokenConfig c;
    std::size_t tokens = 0;
    std::size_t start = 0;
    for (std::size_t end = 0; end < data.size();) {
      end = std::min(data.size(), end + kBufferBytes);
      s.Data = data.data() + start;
      s.Length = static_cast<std::int32_t>(end - start);
      s.Pos = 0;
      if (ContinuePending(s, t) == 0) {
        while (s.Pos < s.Length) {
          const int rc = GetCtrlToken(t, s, c);
          if (rc == 0 || s.HeadDone) ++tokens;
          if (rc != 0) break;
        }
      }
      start += static_cast<std::size_t>(s.Pos);
    }
    benchmark::DoNotOptimize(tokens);
    clock.Lap();
  }
  Report(state, job, clock);
}

// The page splitter following the framed job, as the WritePort worker calls it.
void BM_Splitter(benchmark::State& state) {
  const Bytes& job = FramedJob(static_cast<std::size_t>(state.range(0)) << 20);
  std::int32_t pages = 0;
  PassClock clock;
  for (auto _ : state) {
    std::unique_ptr<SplitState> s;
    SplitCreate(false, s);
    for (std::size_t at = 0; at < job.size(); at += kBufferBytes) {
      const auto len = static_cast<std::int32_t>(std::min(kBufferBytes, job.size() - at));
      do {
        SplitFeed(*s, job.data() + at, len);
      } while (SplitGetConsumed(*s) < len);
    }
    pages = SplitGetPage(*s);
    clock.Lap();
  }
  state.counters["pages"] = pages;
  Report(state, job, clock);
}

// The resend scan over data dense in control sequences (DenseJob kinds, in
// KiB), beside the same scan over 4 MiB of the ordinary job.
void BM_ScannerDense(benchmark::State& state) {
  const Bytes& job = DenseJob(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)) << 10);
  Bytes data = job;
  std::size_t heap = 0;
  PassClock clock;
  for (auto _ : state) {
    if (ScanAll(data, &heap) < 0) state.SkipWithError("scanner failed");
    clock.Lap();
  }
  const double pass = clock.Seconds(state.iterations());
  Report(state, job, clock);
  Bytes ordinary = PlainJob(4u << 20);
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const double t0 = CpuSeconds();
    ScanAll(ordinary);
    best = std::min(best, CpuSeconds() - t0);
  }
  const double ordinaryPerByte = best / static_cast<double>(ordinary.size());
  state.counters["times_ordinary"] = pass / static_cast<double>(job.size()) / ordinaryPerByte;
  state.counters["heap_per_byte"] = static_cast<double>(heap) / static_cast<double>(job.size());
}

#define KTR_SIZES ->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Memchr) KTR_SIZES;
BENCHMARK(BM_Scanner) KTR_SIZES;
BENCHMARK(BM_ScannerFramed) KTR_SIZES;
BENCHMARK(BM_Tokenizer) KTR_SIZES;
BENCHMARK(BM_TokenizerEveryToken) KTR_SIZES;
BENCHMARK(BM_Splitter) KTR_SIZES;
BENCHMARK(BM_ScannerDense)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {256, 2048, 8192}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
