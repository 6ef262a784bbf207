/*
 * Cuts a stream of ESC Q frames that arrives in arbitrary buffers into frames, and counts,
 * measures or copies them. The feeding and counting functions load a buffer into the shared
 * SplitState and drive Step, which gathers a header in Head, checks it and then takes frame data
 * until FrameRemaining is zero. Since Head and FrameRemaining outlive a buffer, a header or frame
 * cut at a buffer end resumes in the next one. Phase carries the outcome back to the caller and
 * also decides whether the next call empties the collected output. The frame finders at the end
 * work on bytes already gathered and change no state.
 */
#include "ktrgrcat/splitter.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ktr::grcat {

namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t kGrave = 0x60;

// Feed measures output without copying it, ToPage copies selected frames until the target page,
// and Count touches neither OutLength nor the hold buffer.
enum class StepMode { Feed, ToPage, Count };

bool IsDigit(std::uint8_t b) { return b >= '0' && b <= '9'; }

// Checks a collected header; on success sets the digit count and the length.
enum class Form { None, Block, Text };
Form CheckHeader(const std::uint8_t* h, int n, std::int16_t& digits, std::int32_t& length) {
  if (n < 7 || h[0] != ESC || h[1] != 'Q' || h[3] != ';' || h[n - 2] != '/') return Form::None;
  const std::uint8_t last = h[n - 1];
  // Six bytes are fixed: ESC, Q, kind, ";", "/" and the last one. A 14-byte header therefore has 8
  // digits.
  const int d = n - 6;  // digits between ";" and "/"
  for (int i = 4; i < n - 2; ++i)
    if (!IsDigit(h[i])) return Form::None;
  // The digit count is checked before the value is formed: a header may hold
  // up to 10 digits, more than a 32-bit length takes.
  if (last == kGrave) {
    if (d < 1 || d > 4) return Form::None;
  } else if (last == 'a') {
    if (n != 14) return Form::None;
  } else {
    return Form::None;
  }
  std::int32_t v = 0;
  for (int i = 4; i < n - 2; ++i) v = v * 10 + (h[i] - '0');
  // A block length includes its own 8 digits and "/a", so anything under 10 would make the data
  // size negative in Step.
  if (last == 'a' && v < 10) return Form::None;
  digits = static_cast<std::int16_t>(d);
  length = v;
  return last == kGrave ? Form::Text : Form::Block;
}

// A full Head of 16 bytes counts as complete even without an end byte. That bounds the collecting,
// and CheckHeader then rejects it as too long for either form.
bool HeadComplete(const SplitState& s) {
  if (s.HeadCount == 0) return false;
  const std::uint8_t last = s.Head[s.HeadCount - 1];
  return last == kGrave || last == 'a' || s.HeadCount == 16;
}

void Consume(SplitState& s, std::int32_t n) {
  s.ReadPtr += n;
  s.Remaining -= n;
}

// Input beyond the room is dropped and HoldOverflow set, which keeps Step from reporting the text
// block as complete.
void AppendHold(SplitState& s, const std::uint8_t* p, std::int32_t n) {
  if (!s.HoldBuffer) return;
  const std::int32_t room = kSplitHoldBytes - s.HoldLength;
  if (n > room) {
    s.HoldOverflow = true;
    n = std::max(room, 0);
  }
  std::memcpy(s.HoldBuffer.get() + s.HoldLength, p, static_cast<std::size_t>(n));
  s.HoldLength += n;
}

// One step; true when a text block became complete in it.
bool Step(SplitState& s, StepMode mode, std::int32_t target) {
  if (s.Remaining <= 0) {
    s.Phase = 2;
    return false;
  }
  // Once true, frames count as output. While a page is still sought it is false, and only the
  // frames chosen for copying reach OutLength.
  const bool counting = mode != StepMode::ToPage || s.PageCount >= target;

  if ((s.Flags & split::InFrame) == 0) {
    // A nonzero HeadCount here means a header cut by the buffer end, or a page header waiting for
    // its second pass; neither may be cleared.
    if (s.HeadCount == 0) {
      s.Head.fill(0);
      s.DigitCount = 0;
      s.FrameLength = 0;
      s.Flags = 0;
      s.HeadInBuffer = 0;
      s.HeadEmitted = false;
      // Bytes before the next ESC cannot begin a frame: ordinary data.
      if (*s.ReadPtr != ESC) {
        const void* esc = std::memchr(s.ReadPtr, ESC, static_cast<std::size_t>(s.Remaining));
        const auto n = esc ? static_cast<std::int32_t>(static_cast<const std::uint8_t*>(esc) - s.ReadPtr)
                           : s.Remaining;
        Consume(s, n);
        s.Phase = 0;
        s.Marker = 4;
        s.Flags = split::Between;
        if (counting && mode != StepMode::Count) s.OutLength += n;
        return false;
      }
    }
    if (!HeadComplete(s)) {
      while (s.Remaining > 0 && s.HeadCount < 16) {
        const std::uint8_t b = *s.ReadPtr;
        // The ESC is left unread, so the next step starts a new header with it.
        if (b == ESC && s.HeadCount > 0) break;  // a new sequence: this one was no header
        Consume(s, 1);
        s.Head[s.HeadCount++] = b;
        ++s.HeadInBuffer;
        if (b == kGrave || b == 'a') break;
      }
      const bool cut = s.Remaining > 0 && *s.ReadPtr == ESC && !HeadComplete(s);
      // The buffer ended inside the header. Head keeps what was read and collecting goes on in the
      // next buffer.
      if (!HeadComplete(s) && !cut) {
        s.Phase = 2;
        s.SpanDone += s.SpanLength;
        return false;
      }
    }
    std::int16_t digits = 0;
    std::int32_t length = 0;
    const Form form = HeadComplete(s) ? CheckHeader(s.Head.data(), s.HeadCount, digits, length) : Form::None;
    // The rejected bytes are ordinary data. Only those from the current buffer are added, because
    // OutLength measures this buffer.
    if (form == Form::None) {
      s.Phase = 0;
      s.Marker = 4;
      s.Flags = split::Between;
      if (counting && mode != StepMode::Count) s.OutLength += s.HeadInBuffer;
      s.HeadCount = 0;
      s.HeadInBuffer = 0;
      return false;
    }
    s.DigitCount = digits;
    s.FrameLength = length;
    if (form == Form::Text) {
      s.HoldLength = 0;
      s.HoldOverflow = false;
      s.Flags |= split::TextBlock;
    }
    const std::uint8_t kind = s.Head[2];
    if (kind == '2') {
      if (mode == StepMode::Count) {
        ++s.PageCount;
        s.Marker = 0;
      } else if (s.Marker != 2) {
        ++s.PageCount;
        s.Marker = 2;
        s.Phase = 1;  // the caller sees the page boundary before the page's data
        return false;
      } else {
        s.Marker = 0;
      }
    } else {
      s.Marker = kind == '9' ? 1 : 4;
    }
    s.Flags |= split::InFrame;
    // FrameRemaining covers data only: a block length of 110 with 8 digits leaves 110 - 8 - 2 =
    // 100 bytes, while a text length is used as it stands.
    s.FrameRemaining = form == Form::Block ? length - digits - 2 : length;
    s.SpanMark = 0;
  }

  // Inside a frame.
  const bool text = (s.Flags & split::TextBlock) != 0;
  const bool copy = mode == StepMode::ToPage && !counting && (s.Marker == 1 || text);
  const bool output = mode != StepMode::Count && (counting || copy);
  const bool continued = (s.Flags & split::Continues) != 0;
  (void)continued;
  // Runs once per frame, however many steps its data takes. A copy needs the whole header from
  // Head, including bytes from an earlier buffer; plain measuring adds just the bytes of this one.
  if (!s.HeadEmitted) {
    if (copy) {
      if (s.OutLength + s.HeadCount > kSplitOutBytes) {
        s.Phase = 0;  // the caller empties OutBuffer first
        return false;
      }
      std::memcpy(s.OutBuffer.get() + s.OutLength, s.Head.data(), static_cast<std::size_t>(s.HeadCount));
      s.OutLength += s.HeadCount;
    } else if (output) {
      s.OutLength += s.HeadInBuffer;
    }
    if (text && mode != StepMode::Count) AppendHold(s, s.Head.data(), s.HeadCount);
    s.HeadEmitted = true;
  }
  std::int32_t take = static_cast<std::int32_t>(std::min<std::int64_t>(s.FrameRemaining, s.Remaining));
  bool outFull = false;
  if (copy) {
    const std::int32_t room = kSplitOutBytes - s.OutLength;
    // A frame may be larger than the free room. The rest stays in FrameRemaining and is copied by
    // later steps, after OutLength has been reset.
    if (take > room) {
      take = room;
      outFull = true;
    }
    std::memcpy(s.OutBuffer.get() + s.OutLength, s.ReadPtr, static_cast<std::size_t>(take));
    s.OutLength += take;
  } else if (output) {
    s.OutLength += take;
  }
  if (text && mode != StepMode::Count) AppendHold(s, s.ReadPtr, take);
  Consume(s, take);
  s.FrameRemaining -= take;
  s.SpanMark = take;

  // Without outFull, data can only be left over because the input ran out. An unfinished text
  // block asks for more data, as it is reported only when whole.
  if (s.FrameRemaining > 0) {
    if (outFull) {
      s.Phase = 0;
      return false;
    }
    s.Flags |= split::Continues;
    if (text)
      s.Phase = 2;
    else if (s.OutLength != 0)
      s.Phase = 0;
    return false;
  }
  bool held = false;
  if (text) {
    held = !s.HoldOverflow && mode != StepMode::Count;
    s.Flags = held ? (split::Between | split::TextComplete) : split::Between;
  } else {
    s.Flags = split::Between;
  }
  s.Phase = s.OutLength != 0 ? 0 : 1;
  // Lets the next step begin a new header. A block with length 10 has no data and gets here in the
  // step that read its header.
  s.HeadCount = 0;
  s.HeadInBuffer = 0;
  return held;
}

// Resets only what belongs to one buffer; header and frame progress stay. A negative length is
// treated as empty.
void TakeBuffer(SplitState& s, const std::uint8_t* buffer, std::int32_t length) {
  s.CallerData = buffer;
  s.CallerLength = std::max<std::int32_t>(length, 0);
  s.ReadPtr = buffer;
  s.Remaining = s.CallerLength;
  s.SpanStart = buffer;
  s.SpanLength = s.CallerLength;
  s.HeadInBuffer = 0;
}

// There is no overflow check: callers pass at most 8 digits.
bool ParseDigits(const std::uint8_t* p, std::size_t n, std::uint64_t& v) {
  if (n == 0) return false;
  v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  return true;
}

// A well-formed block header at p (14 bytes available); its length field.
bool BlockHeaderAt(const std::uint8_t* p, std::size_t avail, std::uint64_t& length) {
  if (avail < 14 || p[0] != ESC || p[1] != 'Q' || p[3] != ';' || p[12] != '/' || p[13] != 'a') return false;
  return ParseDigits(p + 4, 8, length) && length >= 10;
}

}  // namespace

int SplitCreate(bool noBuffers, std::unique_ptr<SplitState>& out) {
  try {
    auto s = std::make_unique<SplitState>();
    if (!noBuffers) {
      s->OutBuffer = std::make_unique<std::uint8_t[]>(kSplitOutBytes);
      s->HoldBuffer = std::make_unique<std::uint8_t[]>(kSplitHoldBytes);
    }
    // Assigned only after all allocations succeeded, so on failure the caller's pointer is
    // unchanged.
    out = std::move(s);
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void SplitDestroy(bool /*keepBuffers*/, std::unique_ptr<SplitState>& state) { state.reset(); }

int SplitFeed(SplitState& s, const std::uint8_t* buffer, std::int32_t length) {
  // OutLength is cleared for a new buffer only, so over repeated calls it adds up the output of
  // the whole buffer.
  if (buffer != s.CallerData || s.Remaining == 0) {
    TakeBuffer(s, buffer, length);
    s.OutLength = 0;
  }
  if (s.Phase == 0) s.SpanDone = 0;
  const bool held = Step(s, StepMode::Feed, 0);
  if (s.Phase == 1 && s.Remaining == 0) s.Phase = 2;
  return held ? 1 : 0;
}

int SplitFeedToPage(SplitState& s, const std::uint8_t* buffer, std::int32_t length, std::int32_t page) {
  if (buffer != s.CallerData || s.Remaining == 0) TakeBuffer(s, buffer, length);
  // Phase 0 from the previous call means the output was handed over, so collecting restarts at
  // zero. With other phases OutLength stays and new frames are appended.
  if (s.Phase == 0) {
    s.OutLength = 0;
    s.SpanDone = 0;
  }
  if (!s.OutBuffer) return 0;  // a counting-only state cannot copy
  // A page reached already: nothing lies before it, nothing more is copied
  // (a step would count the bytes as output without copying them).
  if (s.PageCount >= page) return 1;
  Step(s, StepMode::ToPage, page);
  if (s.PageCount >= page) return 1;
  // The cap is 32752. When a header of up to 14 bytes does not fit, OutLength is above 32754, so
  // the next line cannot turn that Phase 0 into 1 and the buffer does get emptied.
  const std::int32_t limit = std::clamp<std::int32_t>(s.CollectLimit, 0, kSplitOutBytes - 16);
  // With the default limit of 4096, 3000 collected bytes give Phase 1 and are kept, while 4096 or
  // more leave Phase 0 for the caller to take them.
  if (s.Phase == 0 && s.Remaining > 0 && s.OutLength < limit) s.Phase = 1;
  // At the end of the input Phase 2 keeps the collected frames, and the next buffer adds to them.
  if ((s.Phase == 0 || s.Phase == 1) && s.Remaining == 0) s.Phase = 2;
  return 0;
}

// PageCount runs on across calls, so the result is a difference. A page header split over two
// buffers counts in the one that completes it.
void SplitCountPages(SplitState& s, const std::uint8_t* buffer, std::int32_t length, std::int32_t& pages) {
  const std::int32_t before = s.PageCount;
  TakeBuffer(s, buffer, length);
  while (s.Remaining > 0) Step(s, StepMode::Count, 0);
  s.Phase = 2;
  pages = s.PageCount - before;
}

std::int32_t SplitCopyOut(const SplitState& s, std::uint8_t* destination, std::int32_t& length) {
  // SplitFeed uses OutLength as a mere count that can exceed OutBuffer, so it is clamped before
  // the copy. The destination needs room for up to kSplitOutBytes.
  length = s.OutBuffer ? std::clamp(s.OutLength, 0, kSplitOutBytes) : 0;
  if (length > 0) std::memcpy(destination, s.OutBuffer.get(), static_cast<std::size_t>(length));
  return length;
}

// The pointer still belongs to the state, and the next text block overwrites its bytes, so use
// them before feeding on.
void SplitGetHold(const SplitState& s, const std::uint8_t*& buffer, std::int32_t& length) {
  buffer = s.HoldBuffer.get();
  length = s.HoldLength;
}

std::optional<CopiedFrame> CopiedFrameAt(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* b = bytes.data();
  const std::size_t n = bytes.size();
  if (n < 7 || b[0] != ESC || b[1] != 'Q') return std::nullopt;
  std::size_t j = 2;
  while (j < n && j < 16 && b[j] != 'a' && b[j] != kGrave) ++j;
  if (j >= n || j >= 16 || b[j - 1] != '/') return std::nullopt;
  std::uint64_t len = 0;
  if (b[j] == 'a') {
    if (j != 13 || !BlockHeaderAt(b, n, len)) return std::nullopt;
    // The 4 bytes up to ";" are not in the length field: length 110 gives 114, a 14-byte header
    // and 100 data bytes.
    return CopiedFrame{len + 4, true};
  }
  // The kind byte may be absent, which moves the digits one place forward.
  const std::size_t from = b[2] == ';' ? 3 : 4;
  if (from >= j - 1 || j - 1 - from > 4 || !ParseDigits(b + from, j - 1 - from, len)) return std::nullopt;
  // For a text block with kind and digits "25", j is 7 and the size 8 + 25 = 33.
  return CopiedFrame{j + 1 + len, false};
}

// Walks from frame to frame, so an ESC inside frame data is never mistaken for a header. A text
// block at the end gives none. The returned pointer refers into OutBuffer.
std::optional<FoundFrame> FindLastFrame(const SplitState& s, const std::uint8_t*& frame) {
  frame = nullptr;
  if (!s.OutBuffer) return std::nullopt;
  const std::uint8_t* b = s.OutBuffer.get();
  const auto n = static_cast<std::size_t>(std::clamp(s.OutLength, 0, kSplitOutBytes));
  std::size_t off = 0;
  while (off < n) {
    const std::optional<CopiedFrame> f = CopiedFrameAt(std::span(b + off, n - off));
    if (!f) return std::nullopt;
    if (f->Block) {
      const std::uint64_t end = off + f->Size;
      if (end == n) {
        frame = b + off;
        return FoundFrame{off, static_cast<std::size_t>(f->Size)};
      }
      if (end > n) return std::nullopt;
    }
    off += static_cast<std::size_t>(f->Size);
  }
  return std::nullopt;
}

std::optional<FoundFrame> FindFinalFrame(std::span<const std::uint8_t> buffer, std::size_t dataOffset) {
  const std::size_t n = buffer.size();
  std::size_t off = dataOffset;
  while (off < n) {
    const void* esc = std::memchr(buffer.data() + off, ESC, n - off);
    if (!esc) break;
    off = static_cast<std::size_t>(static_cast<const std::uint8_t*>(esc) - buffer.data());
    std::uint64_t len = 0;
    // The exact end is what singles out the frame: in 214 bytes, a header at 100 with length 110
    // fits, as 100 + 110 + 4 = 214.
    if (BlockHeaderAt(buffer.data() + off, n - off, len) && off + len + 4 == n)
      return FoundFrame{off, static_cast<std::size_t>(len + 4)};
    // Moves on by one byte rather than a frame, since this ESC may be mere data with the real
    // header close behind.
    ++off;
  }
  return std::nullopt;
}

}  // namespace ktr::grcat
