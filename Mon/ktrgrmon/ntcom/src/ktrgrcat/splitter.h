// ESC Q page splitter: follows the framed blocks of second-emulation job data
// across WritePort buffers, counts page blocks, reports how many bytes of the
// current buffer are output, copies the always-replayed blocks met before a
// page into its own buffer and holds a whole text block for the caller.
//
// Frames: block      ESC "Q" kind ";" 8 digits "/a"   (length counts digits, "/a" and data)
//         text block ESC "Q" kind ";" 1-4 digits "/`"  (length counts the data)
// Kind "2" starts a page, kind "9" is always copied while a page is sought.
//
// Calling: feed the same buffer again while SplitGetConsumed() is below its
// length; a buffer whose bytes are all used is never offered again (the same
// address with Remaining 0 is taken as a new buffer).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace ktr::grcat {

inline constexpr std::int32_t kSplitOutBytes = 32768;
// Room for the longest text block with its header (10 + 9999 bytes).
inline constexpr std::int32_t kSplitHoldBytes = 10009;

namespace split {
inline constexpr std::uint32_t Continues = 0x80;
inline constexpr std::uint32_t Between = 0x100;
inline constexpr std::uint32_t TextBlock = 0x200;
inline constexpr std::uint32_t TextComplete = 0x400;
inline constexpr std::uint32_t InFrame = 0x800;
}  // namespace split

struct SplitState {
  std::array<std::uint8_t, 16> Head{};
  std::int16_t HeadCount = 0;
  std::int16_t DigitCount = 0;
  std::int32_t FrameLength = 0;
  const std::uint8_t* CallerData = nullptr;
  std::int32_t CallerLength = 0;
  std::int32_t SpanDone = 0;
  std::unique_ptr<std::uint8_t[]> OutBuffer;
  std::int32_t OutLength = 0;
  std::unique_ptr<std::uint8_t[]> HoldBuffer;
  std::int32_t HoldLength = 0;
  const std::uint8_t* ReadPtr = nullptr;
  std::int32_t Remaining = 0;
  const std::uint8_t* SpanStart = nullptr;
  std::int32_t SpanLength = 0;
  std::int64_t FrameRemaining = 0;  // data bytes of the current frame still to come
  std::int32_t SpanMark = 0;        // bytes of the current frame taken in the last step
  std::uint16_t Phase = 0;          // 0 part complete, 1 frame boundary (call again), 2 more data needed
  std::uint16_t Marker = 4;         // 2 page block (first pass), 1 kind "9", 0 page block (data), 4 other
  std::uint32_t Flags = 0;
  std::int32_t PageCount = 0;
  // Header bytes that came in the current buffer, and whether the header of
  // the current frame has been reported (and copied) already.
  std::int16_t HeadInBuffer = 0;
  bool HeadEmitted = false;
  bool HoldOverflow = false;
  // While a page is sought, the copied blocks are handed to the caller
  // (Phase 0) once OutBuffer holds this many bytes; below it the step goes
  // on collecting. At most kSplitOutBytes - 16, so that a frame header
  // always fits behind what is collected.
  std::int32_t CollectLimit = 4096;
};

// 1 on success (state and, unless noBuffers, its two buffers), 0 when memory ran out.
int SplitCreate(bool noBuffers, std::unique_ptr<SplitState>& out);
void SplitDestroy(bool keepBuffers, std::unique_ptr<SplitState>& state);

// One step without a page target. 1 when a text block became complete in
// HoldBuffer in this step.
int SplitFeed(SplitState& s, const std::uint8_t* buffer, std::int32_t length);
// One step towards a page: kind "9" blocks and text blocks met before it are
// copied into OutBuffer. 1 when PageCount has reached the page.
int SplitFeedToPage(SplitState& s, const std::uint8_t* buffer, std::int32_t length, std::int32_t page);
// Page blocks in the whole buffer, without copying.
void SplitCountPages(SplitState& s, const std::uint8_t* buffer, std::int32_t length, std::int32_t& pages);

inline std::int32_t SplitGetPage(const SplitState& s) { return s.PageCount; }
inline std::uint16_t SplitGetPhase(const SplitState& s) { return s.Phase; }
inline std::uint16_t SplitGetMarker(const SplitState& s) { return s.Marker; }
inline std::uint32_t SplitGetFlags(const SplitState& s) { return s.Flags; }
inline std::int16_t SplitGetHeadCount(const SplitState& s) { return s.HeadCount; }
inline std::int32_t SplitGetOutLength(const SplitState& s) { return s.OutLength; }
inline std::int32_t SplitGetConsumed(const SplitState& s) { return s.CallerLength - s.Remaining; }
std::int32_t SplitCopyOut(const SplitState& s, std::uint8_t* destination, std::int32_t& length);
void SplitGetHold(const SplitState& s, const std::uint8_t*& buffer, std::int32_t& length);

// A block ("a" form) found in a buffer: offset of its ESC and its size
// (length field + 4).
struct FoundFrame {
  std::size_t Start = 0;
  std::size_t Size = 0;
};

// A frame as the splitter copies it, at the front of `bytes`: a block ("ESC
// Q k;" 8 digits "/a") or a text block ("ESC Q [k];" 1 to 4 digits "/`"),
// with its size (header and data; the data may run past the bytes). None
// when the bytes do not start with a whole, well-formed header.
struct CopiedFrame {
  std::uint64_t Size = 0;
  bool Block = false;
};
std::optional<CopiedFrame> CopiedFrameAt(std::span<const std::uint8_t> bytes);

// The last block copied into OutBuffer, when the copied frames add up and it
// ends exactly at the end of the copied data.
std::optional<FoundFrame> FindLastFrame(const SplitState& s, const std::uint8_t*& frame);

// The job's final block in a send buffer: the first well-formed block header
// ("ESC Q k;" 8 digits "/a") at or after dataOffset whose frame ends exactly
// at the end of the buffer. None when there is no such frame.
std::optional<FoundFrame> FindFinalFrame(std::span<const std::uint8_t> buffer, std::size_t dataOffset);

}  // namespace ktr::grcat
