// The ESC Q page splitter of the GR engine over job data cut into WritePort
// buffers: following frames to count pages and hold text blocks, seeking a
// page while copying the blocks that are always replayed, and counting the
// pages of whole buffers; then the search for the last copied block and for
// the final block of a send buffer. The result of a cut must be the result
// of the whole, and the output length must account for every byte offered.
//
// Input: a mode byte, a 16-bit page, a 32-bit cut seed, then the job data.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/splits.h"
#include "ktrgrcat/splitter.h"

namespace {

using namespace ktr::grcat;
using Bytes = std::vector<std::uint8_t>;

// Every piece as a buffer of its own (the splitter keeps no pointer into an earlier one).
template <class F>
void EachPiece(std::span<const std::uint8_t> data, const std::vector<std::size_t>& sizes, F&& each) {
  std::size_t at = 0;
  for (std::size_t piece : sizes) {
    Bytes buffer(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + piece));
    each(buffer, at);
    at += piece;
  }
}

struct FeedResult {
  std::int32_t Pages = 0;
  std::vector<std::uint64_t> PageStarts;
  std::vector<Bytes> Holds;
  bool operator==(const FeedResult&) const = default;
};

FeedResult Feed(std::span<const std::uint8_t> data, const std::vector<std::size_t>& sizes) {
  std::unique_ptr<SplitState> s;
  FUZZ_CHECK(SplitCreate(false, s) == 1);
  FeedResult r;
  EachPiece(data, sizes, [&](Bytes& buf, std::uint64_t base) {
    const auto len = static_cast<std::int32_t>(buf.size());
    do {
      const std::int32_t before = s->PageCount;
      if (SplitFeed(*s, buf.data(), len) == 1) {
        const std::uint8_t* h = nullptr;
        std::int32_t n = 0;
        SplitGetHold(*s, h, n);
        FUZZ_CHECK(n >= 0 && n <= kSplitHoldBytes);
        r.Holds.emplace_back(h, h + n);
      }
      if (s->PageCount != before)
        r.PageStarts.push_back(base + static_cast<std::uint64_t>(SplitGetConsumed(*s)) -
                               static_cast<std::uint64_t>(s->HeadCount));
      FUZZ_CHECK(SplitGetConsumed(*s) >= 0 && SplitGetConsumed(*s) <= len);
    } while (SplitGetConsumed(*s) < len);
    const std::int32_t pending = (s->Flags & split::InFrame) ? 0 : s->HeadInBuffer;
    FUZZ_CHECK(SplitGetOutLength(*s) + pending == len);
  });
  r.Pages = SplitGetPage(*s);
  SplitDestroy(false, s);
  return r;
}

struct ToPageResult {
  bool Reached = false;
  std::int32_t Pages = 0;
  Bytes Copied;
  bool operator==(const ToPageResult&) const = default;
};

ToPageResult FeedToPage(std::span<const std::uint8_t> data, const std::vector<std::size_t>& sizes,
                        std::int32_t page) {
  std::unique_ptr<SplitState> s;
  FUZZ_CHECK(SplitCreate(false, s) == 1);
  ToPageResult r;
  auto drain = [&] {
    Bytes out(kSplitOutBytes);
    std::int32_t n = 0;
    SplitCopyOut(*s, out.data(), n);
    FUZZ_CHECK(n >= 0 && n <= kSplitOutBytes);
    r.Copied.insert(r.Copied.end(), out.begin(), out.begin() + n);
  };
  EachPiece(data, sizes, [&](Bytes& buf, std::uint64_t) {
    if (r.Reached) return;
    const auto len = static_cast<std::int32_t>(buf.size());
    do {
      if (SplitFeedToPage(*s, buf.data(), len, page) == 1) {
        r.Reached = true;
        const std::uint8_t* frame = nullptr;
        if (const auto last = FindLastFrame(*s, frame)) {
          FUZZ_CHECK(frame != nullptr && last->Start + last->Size <= static_cast<std::size_t>(s->OutLength));
        }
        drain();
        return;
      }
      if (SplitGetPhase(*s) == 0) drain();
    } while (SplitGetConsumed(*s) < len);
  });
  if (!r.Reached) drain();
  r.Pages = SplitGetPage(*s);
  return r;
}

std::int32_t CountPages(std::span<const std::uint8_t> data, const std::vector<std::size_t>& sizes) {
  std::unique_ptr<SplitState> s;
  FUZZ_CHECK(SplitCreate(true, s) == 1);
  std::int32_t total = 0;
  EachPiece(data, sizes, [&](Bytes& buf, std::uint64_t) {
    std::int32_t pages = -1;
    SplitCountPages(*s, buf.data(), static_cast<std::int32_t>(buf.size()), pages);
    FUZZ_CHECK(pages >= 0);
    total += pages;
  });
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::Input in(data, size);
  const std::uint8_t mode = in.U8();
  const std::int32_t page = in.U16();
  const std::uint32_t seed = in.U32();
  const std::span<const std::uint8_t> job = in.Rest();
  // No data is no buffer at all, as with any cut of no data.
  const std::vector<std::size_t> whole = job.empty() ? std::vector<std::size_t>{} : std::vector{job.size()};
  const std::vector<std::size_t> cut = ktr::fuzz::CutSizes(job.size(), seed);
  switch (mode % 3) {
    case 0:
      FUZZ_CHECK(Feed(job, cut) == Feed(job, whole));
      break;
    case 1:
      FUZZ_CHECK(FeedToPage(job, cut, page) == FeedToPage(job, whole, page));
      break;
    default:
      FUZZ_CHECK(CountPages(job, cut) == CountPages(job, whole));
      break;
  }
  if (const auto last = FindFinalFrame(job, page % (job.size() + 1))) {
    FUZZ_CHECK(last->Start + last->Size == job.size());
  }
  return 0;
}
