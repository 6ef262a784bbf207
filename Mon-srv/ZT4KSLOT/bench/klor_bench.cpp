// The message path through the mailslots against the bare datagram socket
// that bounds it, measured in the same run:
//
//   Bare*      a Unix datagram socket pair, nothing else;
//   Mailslot*  the platform mailslot (ktr::MailslotReader / MailslotWriter);
//   Klor*      the KLOR_ mailslot functions over it.
//
// One-way benchmarks write and read one message per iteration in one thread;
// round trips send a message to a second thread, which answers it through a
// second mailslot (or socket). Each mailslot benchmark reports
// ratio_to_bare: the bare socket's time for the same work divided by its
// own (1.0: as fast as the bare socket), the bare work timed in the same run.
//
//   klor_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "platform/ipc/mailslot.h"

namespace {

constexpr const char* kName = "\\\\.\\mailslot\\zt4kklor\\bench";
constexpr const char* kReplyName = "\\\\.\\mailslot\\zt4kklor\\bench\\reply";

using Clock = std::chrono::steady_clock;

// A connected pair of datagram sockets.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// Seconds per message of a bare write and read, best of a few passes.
double BareOneWay(std::size_t size) {
  SocketPair s;
  std::vector<char> msg(size, 'm'), buf(64 * 1024);
  constexpr int kCount = 20000;
  double best = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCount; ++i) {
      benchmark::DoNotOptimize(::send(s.a, msg.data(), msg.size(), 0));
      benchmark::DoNotOptimize(::recv(s.b, buf.data(), buf.size(), 0));
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / kCount);
  }
  return best;
}

// Seconds per round trip through a second thread that answers each message.
double BareRoundTrip(std::size_t size) {
  SocketPair s;
  std::vector<char> msg(size, 'm'), buf(64 * 1024);
  constexpr int kCount = 5000;
  std::thread echo([&] {
    std::vector<char> in(64 * 1024);
    for (int i = 0; i < 3 * kCount; ++i) {
      const ssize_t n = ::recv(s.b, in.data(), in.size(), 0);
      if (n < 0) return;
      ::send(s.b, in.data(), static_cast<std::size_t>(n), 0);
    }
  });
  double best = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCount; ++i) {
      ::send(s.a, msg.data(), msg.size(), 0);
      benchmark::DoNotOptimize(::recv(s.a, buf.data(), buf.size(), 0));
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / kCount);
  }
  echo.join();
  return best;
}

// Reports the bytes and the ratio to the bare socket's time per iteration;
// the bare work is timed after the benchmark's own.
template <class Bare>
void Report(benchmark::State& state, Clock::time_point t0, Bare bare) {
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double bareSeconds = bare();
  const double each = seconds / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["us_each"] = each * 1e6;
  state.counters["bare_us_each"] = bareSeconds * 1e6;
  state.counters["ratio_to_bare"] = bareSeconds / each;
}

void BareSocket(benchmark::State& state) {
  SocketPair s;
  std::vector<char> msg(static_cast<std::size_t>(state.range(0)), 'm'), buf(64 * 1024);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::send(s.a, msg.data(), msg.size(), 0));
    benchmark::DoNotOptimize(::recv(s.b, buf.data(), buf.size(), 0));
  }
  Report(state, t0, [&] { return BareOneWay(msg.size()); });
}

void Mailslot(benchmark::State& state) {
  ktr::MailslotReader reader;
  if (reader.Create(kName, 0, 0) != 0) return state.SkipWithError("create");
  ktr::MailslotWriter writer;
  if (writer.Open(kName) != 0) return state.SkipWithError("open");
  std::vector<std::byte> msg(static_cast<std::size_t>(state.range(0)));
  std::vector<std::byte> buf(8192);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    writer.Write(msg);
    DWORD got = 0;
    reader.Read(buf, got);
    benchmark::DoNotOptimize(got);
  }
  Report(state, t0, [&] { return BareOneWay(msg.size()); });
}

void Klor(benchmark::State& state) {
  HANDLE r = nullptr, w = nullptr;
  if (KLOR_CreateMailslot(kName, 0, &r) != 0) return state.SkipWithError("create");
  if (KLOR_OpenMailslot(kName, &w) != 0) return state.SkipWithError("open");
  std::vector<BYTE> msg(static_cast<std::size_t>(state.range(0)));
  std::vector<BYTE> buf(8192);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    DWORD n = 0;
    KLOR_WriteMailslot(w, msg.data(), static_cast<DWORD>(msg.size()), &n);
    KLOR_ReadMailslot(r, buf.data(), static_cast<DWORD>(buf.size()), &n);
    benchmark::DoNotOptimize(n);
  }
  Report(state, t0, [&] { return BareOneWay(msg.size()); });
  KLOR_CloseMailslot(w);
  KLOR_CloseMailslot(r);
}

void BareSocketRoundTrip(benchmark::State& state) {
  SocketPair s;
  std::vector<char> msg(static_cast<std::size_t>(state.range(0)), 'm'), buf(64 * 1024);
  std::thread echo([&] {
    std::vector<char> in(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(s.b, in.data(), in.size(), 0);
      if (n <= 0) return;  // the empty message ends it
      ::send(s.b, in.data(), static_cast<std::size_t>(n), 0);
    }
  });
  const auto t0 = Clock::now();
  for (auto _ : state) {
    ::send(s.a, msg.data(), msg.size(), 0);
    benchmark::DoNotOptimize(::recv(s.a, buf.data(), buf.size(), 0));
  }
  Report(state, t0, [] { return 0.0; });
  ::send(s.a, msg.data(), 0, 0);
  echo.join();
  state.counters["bare_us_each"] = state.counters["us_each"];
  state.counters["ratio_to_bare"] = 1;
}

// A message to a second thread, which answers it through a second mailslot.
void MailslotRoundTrip(benchmark::State& state) {
  ktr::MailslotReader requests, replies;
  if (requests.Create(kName, 0, MAILSLOT_WAIT_FOREVER) != 0 ||
      replies.Create(kReplyName, 0, MAILSLOT_WAIT_FOREVER) != 0)
    return state.SkipWithError("create");
  ktr::MailslotWriter toEcho, toMain;
  if (toEcho.Open(kName) != 0 || toMain.Open(kReplyName) != 0) return state.SkipWithError("open");
  std::thread echo([&] {
    std::vector<std::byte> in(64 * 1024);
    for (;;) {
      DWORD n = 0;
      if (requests.Read(in, n) != 0 || n == 0) return;  // the empty message ends it
      toMain.Write(std::span(in).first(n));
    }
  });
  std::vector<std::byte> msg(static_cast<std::size_t>(state.range(0)), std::byte{'m'});
  std::vector<std::byte> buf(64 * 1024);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    toEcho.Write(msg);
    DWORD n = 0;
    replies.Read(buf, n);
    benchmark::DoNotOptimize(n);
  }
  const auto t1 = Clock::now();
  toEcho.Write({});
  echo.join();
  const double bare = BareRoundTrip(msg.size());
  const double each =
      std::chrono::duration<double>(t1 - t0).count() / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["us_each"] = each * 1e6;
  state.counters["bare_us_each"] = bare * 1e6;
  state.counters["ratio_to_bare"] = bare / each;
}

#define KTR_SIZES ->Arg(16)->Arg(256)->Arg(4096)->UseRealTime()
BENCHMARK(BareSocket) KTR_SIZES;
BENCHMARK(Mailslot) KTR_SIZES;
BENCHMARK(Klor) KTR_SIZES;
BENCHMARK(BareSocketRoundTrip) KTR_SIZES;
BENCHMARK(MailslotRoundTrip) KTR_SIZES;

}  // namespace

int main(int argc, char** argv) {
  // A private system root, so that the run meets no other system's mailslots.
  const auto root = std::filesystem::temp_directory_path() / ("ktr_klor_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  setenv("KTR_ROOT", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(root);
  return 0;
}
