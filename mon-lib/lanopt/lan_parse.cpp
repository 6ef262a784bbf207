/*
 * Cuts the job data stream into records piece by piece. SetInput hands over a block and
 * LanParseRecord is called repeatedly until State says NeedInput; between calls StageFlags,
 * BodyRemaining and SendLength hold the place reached. A job header body is gathered in Header and
 * decoded by TakeHeader, while other bodies pass through SendBuffer. The n-up value from that
 * header then decides which trailer LanIsJobEndTrailer looks for.
 */
#include "mon-lib/lanopt/lan_parse.h"

#include <algorithm>
#include <cstring>

namespace ktr::lanopt {
namespace {

bool KnownKind(std::uint8_t k) {
  return k == RecordKind::Data || k == RecordKind::PageStart || IsControlRecord(k) || k == RecordKind::JobHeader;
}

constexpr std::array<std::uint8_t, 9> kTrailerNup = {0x1B, '%', '-', '1', '2', '3', '4', '5', 'X'};
constexpr std::array<std::uint8_t, 9> kTrailerPlain = {0x1B, 'Q', '0', '!', 'P', 0x1D, '0', ' ', 'A'};

// The job header's fields from its body (bytes beyond the body read as 0).
void TakeHeader(LanWorkRecord& w) {
  const auto& h = w.Header;
  w.HeaderWord80 = static_cast<std::uint16_t>((h[80] << 8) | h[81]);
  w.Nup = static_cast<std::uint16_t>((h[82] << 8) | h[83]);
  w.Copies = static_cast<std::uint16_t>((h[84] << 8) | h[85]);
}

}  // namespace

void LanWorkRecord::ClearHeader(bool keepResume, bool keepDataKind) {
  // The whole record is assigned afresh, so what must survive is saved first. MaxRequest and
  // BufferSize fall back to their defaults, so a printer's own request size has to be set again
  // afterwards.
  std::uint8_t* send = SendBuffer;
  const std::uint32_t resume = ResumePage;
  const std::uint32_t kind = DataKind;
  *this = LanWorkRecord{};
  SendBuffer = send;
  if (keepResume) ResumePage = resume;
  if (keepDataKind) DataKind = kind;
}

void LanWorkRecord::SetInput(std::span<const std::uint8_t> piece) {
  // Only the pointer is kept, so the bytes must stay valid while they are parsed. StageFlags,
  // BodyRemaining and SendLength stay untouched, which lets a split record go on.
  Input = piece.data();
  InputLength = static_cast<std::uint32_t>(piece.size());
  ParserPos = 0;
  ParserRemaining = InputLength;
}

bool LanParseRecord(LanWorkRecord& w, const ParseEvents& events) {
  // Does not check for the end of input; the loop tests ParserRemaining before each header byte.
  auto next = [&w]() -> std::uint8_t {
    const std::uint8_t b = w.Input[w.ParserPos++];
    --w.ParserRemaining;
    return b;
  };
  // A record whose body was handed over whole (or in its last piece) is done.
  if (w.State != ParseState::NeedInput && (w.StageFlags & Stage::LengthLow) && w.BodyRemaining == 0) w.StageFlags = 0;
  // After NeedInput the bytes in the send buffer belong to an unfinished piece and are kept;
  // otherwise filling starts again at 0.
  w.SendLength = (w.State == ParseState::NeedInput) ? w.SendLength : 0;
  for (;;) {
    if (!(w.StageFlags & Stage::LengthLow)) {
      if (w.ParserRemaining == 0) {
        w.State = ParseState::NeedInput;
        return true;
      }
      if (!(w.StageFlags & Stage::FirstByte)) {
        w.RecordFirst = next();
        w.StageFlags |= Stage::FirstByte;
        if (w.RecordFirst != 0) return false;
        continue;
      }
      if (!(w.StageFlags & Stage::Kind)) {
        w.RecordKindByte = next();
        w.StageFlags |= Stage::Kind;
        if (!KnownKind(w.RecordKindByte)) return false;
        if (w.RecordKindByte == RecordKind::PageStart) {
          ++w.PageCount;
          if (events.PageCounted) events.PageCounted(events.Context, w.PageCount);
        }
        if (w.RecordKindByte == RecordKind::JobHeader) {
          w.Header.fill(0);
          w.HeaderFill = 0;
        }
        w.DataKind = w.RecordKindByte == RecordKind::PageStart ? DataKind::PageStart
                     : IsControlRecord(w.RecordKindByte)      ? DataKind::Control
                                                              : DataKind::Other;
        continue;
      }
      if (!(w.StageFlags & Stage::LengthHigh)) {
        // The length bytes are read in separate passes because the input may end between them:
        // 0x01 then 0x02 gives 258, a body of 256 bytes.
        w.RecordLength = static_cast<std::uint16_t>(next() << 8);
        w.StageFlags |= Stage::LengthHigh;
        continue;
      }
      w.RecordLength = static_cast<std::uint16_t>(w.RecordLength | next());
      w.StageFlags |= Stage::LengthLow;
      if (w.RecordLength < 2) return false;
      w.BodyRemaining = static_cast<std::uint16_t>(w.RecordLength - 2);
      w.SendLength = 0;
      if (w.BodyRemaining == 0) {
        w.StageFlags = 0;
        w.State = ParseState::UnitComplete;
        if (w.RecordKindByte == RecordKind::JobHeader) TakeHeader(w);
        return true;
      }
    }
    // The body.
    if (w.RecordKindByte == RecordKind::JobHeader) {
      // Gathered into its 86 bytes at most; anything beyond is passed over.
      const std::uint32_t take = std::min<std::uint32_t>(w.BodyRemaining, w.ParserRemaining);
      // A 100-byte body arriving as 50 and 50 keeps 50, then 36; the last 14 bytes are consumed
      // but not stored, so HeaderFill never passes 86.
      const std::uint32_t keep =
          std::min<std::uint32_t>(take, w.HeaderFill < kJobHeaderSize ? kJobHeaderSize - w.HeaderFill : 0);
      std::memcpy(w.Header.data() + w.HeaderFill, w.Input + w.ParserPos, keep);
      w.HeaderFill = static_cast<std::uint16_t>(w.HeaderFill + keep);
      w.ParserPos += take;
      w.ParserRemaining -= take;
      w.BodyRemaining = static_cast<std::uint16_t>(w.BodyRemaining - take);
      if (w.BodyRemaining != 0) {
        w.StageFlags |= Stage::BodySplit;
        w.State = ParseState::NeedInput;
        return true;
      }
      TakeHeader(w);
      w.StageFlags = 0;
      w.State = ParseState::UnitComplete;
      return true;
    }
    // A data body goes to the send buffer, at most the largest request at a time.
    const std::uint32_t limit = std::clamp<std::uint32_t>(w.MaxRequest, 1, static_cast<std::uint32_t>(kLanBufferSize));
    // With MaxRequest 4480 a body of 10000 bytes comes out as 4480, 4480 and 1040. The lower clamp
    // of 1 keeps a MaxRequest of 0 from leaving no room at all.
    const std::uint32_t room = limit > w.SendLength ? limit - w.SendLength : 0;
    const std::uint32_t take = std::min({static_cast<std::uint32_t>(w.BodyRemaining), w.ParserRemaining, room});
    std::memcpy(w.SendBuffer + w.SendLength, w.Input + w.ParserPos, take);
    w.SendLength += take;
    w.ParserPos += take;
    w.ParserRemaining -= take;
    w.BodyRemaining = static_cast<std::uint16_t>(w.BodyRemaining - take);
    if (w.BodyRemaining == 0 || w.SendLength == limit) {
      // Ready: the whole body, or a piece of a body larger than one request.
      w.State = ParseState::RecordReady;
      if (w.BodyRemaining == 0) w.StageFlags &= ~Stage::BodySplit;
      return true;
    }
    w.StageFlags |= Stage::BodySplit;
    w.State = ParseState::NeedInput;
    return true;
  }
}

std::span<const std::uint8_t> JobEndTrailer(bool withNup) { return withNup ? kTrailerNup : kTrailerPlain; }

// Compares the last 9 bytes of the current piece only. Nup must already have been taken from the
// job header, since it selects the trailer.
bool LanIsJobEndTrailer(const LanWorkRecord& w) {
  const auto t = JobEndTrailer(w.Nup != 0);
  if (!w.SendBuffer || w.SendLength < t.size()) return false;
  return std::memcmp(w.SendBuffer + w.SendLength - t.size(), t.data(), t.size()) == 0;
}

}  // namespace ktr::lanopt
