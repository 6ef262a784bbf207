// The message path through the mailslot functions against the bare platform
// mailslot that bounds it: one write and one read of a message per iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "platform/ipc/mailslot.h"

namespace {

constexpr const char* kName = "\\\\.\\mailslot\\zt4kklor\\bench";

void BareMailslot(benchmark::State& state) {
  ktr::MailslotReader reader;
  if (reader.Create(kName, 0, 0) != 0) return state.SkipWithError("create");
  ktr::MailslotWriter writer;
  if (writer.Open(kName) != 0) return state.SkipWithError("open");
  std::vector<std::byte> msg(static_cast<std::size_t>(state.range(0)));
  std::vector<std::byte> buf(8192);
  for (auto _ : state) {
    writer.Write(msg);
    DWORD got = 0;
    reader.Read(buf, got);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void KlorFunctions(benchmark::State& state) {
  HANDLE r = nullptr, w = nullptr;
  if (KLOR_CreateMailslot(kName, 0, &r) != 0) return state.SkipWithError("create");
  if (KLOR_OpenMailslot(kName, &w) != 0) return state.SkipWithError("open");
  std::vector<BYTE> msg(static_cast<std::size_t>(state.range(0)));
  std::vector<BYTE> buf(8192);
  for (auto _ : state) {
    DWORD n = 0;
    KLOR_WriteMailslot(w, msg.data(), static_cast<DWORD>(msg.size()), &n);
    KLOR_ReadMailslot(r, buf.data(), static_cast<DWORD>(buf.size()), &n);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  KLOR_CloseMailslot(w);
  KLOR_CloseMailslot(r);
}

BENCHMARK(BareMailslot)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(KlorFunctions)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
  // A private system root, so that the run meets no other system's mailslots.
  const auto root = std::filesystem::temp_directory_path() / "ktr_klor_bench";
  std::filesystem::create_directories(root);
  setenv("KTR_ROOT", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(root);
  return 0;
}
