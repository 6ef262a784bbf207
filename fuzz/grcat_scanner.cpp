// The GR job data scanner over recorded job data, as a resend reads it:
// the data come in buffers whose unconsumed tail is presented again in front
// of the next one. Whatever the bytes, the scan of a cut must give what the
// scan of the whole gives: page count, where the page limit was reached, the
// printer-state records in force, the region marks and the bytes as the
// scan left them.
//
// Input: one byte of scan settings, a 16-bit page limit (0: no limit), a
// 32-bit cut seed, then the job data.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/splits.h"
#include "ktrgrcat/scanner.h"

namespace {

using namespace ktr::grcat;

struct Outcome {
  std::int32_t Pages = 0;
  std::int32_t Done = 0;
  std::uint64_t DonePos = 0;
  std::vector<std::string> Records;
  std::vector<std::int32_t> Classes;
  std::vector<std::uint64_t> Regions;
  std::vector<std::uint8_t> Output;
  bool operator==(const Outcome&) const = default;
};

Outcome Scan(std::span<const std::uint8_t> data, const std::vector<std::size_t>& sizes, GrScanSettings settings,
             std::int32_t pageLimit) {
  GrScanArea port;
  port.Settings = settings;
  ScanJobData(port, ScanMode::Reset);
  Outcome o;
  std::vector<std::uint8_t> buffer;
  std::uint64_t base = 0;
  std::size_t at = 0;
  for (std::size_t piece : sizes) {
    buffer.insert(buffer.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + piece));
    at += piece;
    port.ScanData = buffer.data();
    port.ScanLength = static_cast<std::int32_t>(buffer.size());
    port.ScanPageLimit = pageLimit;
    port.Scan.ScanBase = base;
    FUZZ_CHECK(ScanJobData(port, ScanMode::ToPage) != nullptr);
    FUZZ_CHECK(port.ScanConsumed >= 0 && static_cast<std::size_t>(port.ScanConsumed) <= buffer.size());
    const auto used = static_cast<std::size_t>(port.ScanConsumed);
    o.Output.insert(o.Output.end(), buffer.begin(), buffer.begin() + static_cast<long>(used));
    if (port.ScanDone) {
      o.Done = 1;
      o.DonePos = base + used;
      break;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(used));
    base += used;
  }
  o.Pages = port.Scan.PageCount;
  if (port.RecordList) {
    port.RecordList->ForEach([&](const StateRecord& r) {
      o.Records.emplace_back(r.Token.Text());
      o.Classes.push_back(r.Class);
    });
  }
  for (std::int32_t i = 0; i < port.Scan.RegionPairCount; ++i) {
    const auto [start, end] = port.Scan.Regions.At(i);
    // A pair runs from a start mark to the end mark behind it.
    FUZZ_CHECK(start < end && end < data.size());
    o.Regions.push_back(start);
    o.Regions.push_back(end);
  }
  ScanJobData(port, ScanMode::Free);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::Input in(data, size);
  const std::uint8_t s = in.U8();
  const GrScanSettings settings{s & 1u, (s >> 1) & 3u, (s >> 3) & 1u};
  const std::uint16_t limit = in.U16();
  const std::int32_t pageLimit = limit == 0 ? (1 << 30) : limit;
  const std::uint32_t seed = in.U32();
  const std::span<const std::uint8_t> job = in.Rest();
  if (job.empty()) return 0;
  const Outcome whole = Scan(job, {job.size()}, settings, pageLimit);
  const Outcome cut = Scan(job, ktr::fuzz::CutSizes(job.size(), seed), settings, pageLimit);
  FUZZ_CHECK(cut.Pages == whole.Pages);
  FUZZ_CHECK(cut.Done == whole.Done && cut.DonePos == whole.DonePos);
  FUZZ_CHECK(cut.Records == whole.Records && cut.Classes == whole.Classes);
  FUZZ_CHECK(cut.Regions == whole.Regions);
  FUZZ_CHECK(cut.Output == whole.Output);
  return 0;
}
