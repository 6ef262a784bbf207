// The J kind's host print data stream parser over job data cut into
// WritePort slices as the input says: the blocks, the failure and the
// parser's job values of a cut must be those of the stream fed in 4 KiB
// slices, and no block may outgrow its buffer.
//
// Input: a restart page byte, a settings byte (bits 0-1 NoResendCtrlData,
// bit 2 the resend point search, bit 3 the printer's largest block), a
// 32-bit cut seed, then the stream.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/j_parse.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/splits.h"

namespace {

using namespace ktr::j;

struct Result {
  bool Ok = true;
  ParseError Error;
  std::vector<ParsedBlock> Blocks;
  std::uint32_t PageCount = 0;
  std::uint64_t ResendOffset = 0;
  std::array<std::uint8_t, kPaperRecordSize> Wanted{};
  std::uint32_t HeadCount = 0;
  std::uint32_t WidthValue = 0;
  bool operator==(const Result&) const = default;
};

Result Feed(std::span<const std::uint8_t> data, const std::vector<std::size_t>& sizes, std::uint8_t restart,
            std::uint8_t settings) {
  auto buffers = std::make_unique<JParseBuffers>();
  JParseState s;
  ResetParseState(s, *buffers);
  s.RestartPage = restart;
  s.NoResendCtrlData = settings & 3;
  s.ResendMode = (settings & 4) ? 1 : 0;
  if (settings & 8) s.BlockCap = 32768 - 128;
  Result r;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    // Each slice a buffer of its own: the parser keeps no pointer into an earlier one.
    std::vector<std::uint8_t> slice(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    at += n;
    r.Ok = FeedSlice(s, slice, [&](const JParseState& st) {
      FUZZ_CHECK(st.BlockFill <= st.BlockCap + 3 && st.BlockFill <= kParseBufferSize);
      r.Blocks.push_back(TakeBlock(st));
    });
    if (!r.Ok) break;
    FUZZ_CHECK(s.Cursor + s.StagedBytes <= s.StagingCap && s.InLeft == 0);
  }
  r.Error = s.ErrorRecord;
  r.PageCount = s.PageCount;
  r.ResendOffset = s.Resend.Offset;
  r.Wanted = s.WantedPaper;
  r.HeadCount = s.HeadCount;
  r.WidthValue = s.WidthValue;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::Input in(data, size);
  const std::uint8_t restart = in.U8();
  const std::uint8_t settings = in.U8();
  const std::uint32_t seed = in.U32();
  const auto stream = in.Rest();
  std::vector<std::size_t> whole;
  for (std::size_t left = stream.size(); left > 0; left -= std::min<std::size_t>(left, kSliceSize))
    whole.push_back(std::min<std::size_t>(left, kSliceSize));
  const Result a = Feed(stream, whole, restart, settings);
  const Result b = Feed(stream, ktr::fuzz::CutSizes(stream.size(), seed), restart, settings);
  FUZZ_CHECK(a == b);
  return 0;
}
