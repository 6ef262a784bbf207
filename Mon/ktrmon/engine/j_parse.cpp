// The host print data stream parser: staging, record prefixes and
// sub-headers, the block builders and the closing of blocks.
#include "engine/j_parse.h"

#include <algorithm>
#include <bit>
#include <cstring>


namespace ktr::j {
namespace {

// Step results.
constexpr int kGoOn = 0;
constexpr int kMore = 3;       // more data needed
constexpr int kClosed = 4;     // a block was closed
constexpr int kEndRecord = 5;  // an end record was skipped
constexpr int kSkip = 6;       // an empty record was skipped
constexpr int kFail = -1;

constexpr std::uint8_t kSegFirst = 0x20, kSegMiddle = 0x00, kSegLast = 0x10, kSegOnly = 0x30;

int Fail(JParseState& s, ParseError e) {
  s.ErrorRecord = e;
  return kFail;
}

const std::uint8_t* Staged(const JParseState& s) { return s.Window + s.Cursor; }
std::uint32_t Rest(const JParseState& s) { return s.RecLength - s.RecordConsumed; }
std::uint32_t Room(const JParseState& s) { return s.BlockCap - s.BlockFill; }
std::uint8_t Code(const std::uint8_t* sub) { return sub[1] & 0x1F; }
std::uint8_t SegBits(const std::uint8_t* sub) { return sub[2] & 0x30; }
std::uint8_t Type(const JParseState& s) { return s.RecPrefix[1]; }
bool IsPass(std::uint8_t type) { return type == 0x50 || type == 0x52; }
bool LastEndsChain(const JParseState& s) {
  const std::uint8_t seg = SegBits(s.LastSubHeader);
  return seg == kSegLast || seg == kSegOnly;
}
bool HasEfF0(const std::uint8_t* sub) { return sub[8] == 0xEF && sub[9] == 0xF0; }

void Consume(JParseState& s, std::uint32_t n) {
  s.Cursor += n;
  s.StagedBytes -= n;
  s.RecordConsumed += n;
}

// Undoes the counts a record's prefix made (it is read again later).
void UndoCounts(JParseState& s) {
  const std::uint8_t t = Type(s);
  if ((t == 0x02 || t == 0x52) && s.PageCount > 0) --s.PageCount;
  if ((t == 0x50 || t == 0x52 || t == 0xFF) && s.PassCount > 0) --s.PassCount;
}

// Puts the record at hand back to its first byte.
bool PushBack(JParseState& s) {
  const std::uint32_t back = s.RecordConsumed + 2;
  if (back > s.Cursor) return false;
  s.Cursor -= back;
  s.StagedBytes += back;
  s.RecordConsumed = 0;
  s.RecState = 1;
  return true;
}

void CompleteIfWhole(JParseState& s) {
  if (s.RecordConsumed < s.RecLength) return;
  ++s.RecordsInBlock;
  std::memcpy(s.LastSubHeader, s.SubHeader, sizeof s.SubHeader);
  s.RecordConsumed = 0;
  s.RecState = 1;
}

// Places n bytes of the record at hand into the block.
void PlaceBytes(JParseState& s, std::uint32_t n) {
  std::memcpy(s.BlockPtr + s.BlockFill, Staged(s), n);
  Consume(s, n);
  s.BlockFill += n;
  s.F3Length = static_cast<std::uint16_t>(s.F3Length + n);
  CompleteIfWhole(s);
}

// Consumes n bytes of the record at hand without placing them.
void DropBytes(JParseState& s, std::uint32_t n) {
  Consume(s, n);
  CompleteIfWhole(s);
}

int AfterPlace(const JParseState& s) { return s.StagedBytes > 0 ? kGoOn : kMore; }

void WriteHead(JParseState& s, std::uint8_t code) {
  s.BlockPtr[0] = code;
  s.BlockPtr[1] = 0x00;
  s.BlockFill = 2;
  s.BlockCode = code;
}

// An F3 block with its structured-field header reserved.
void OpenF3(JParseState& s, std::uint8_t type) {
  WriteHead(s, 0xF3);
  std::memset(s.BlockPtr + 2, 0, 6);
  s.BlockFill = 8;
  s.F3Length = 6;
  s.F3Head[3] = type;
  s.PlainF3 = false;
}

// The decision table of the segment flags of 0x40 EF F0 records.
void UpdateSegFlags(JParseState& s) {
  struct Row {
    std::uint8_t seg;
    int marks;  // -1 any
    int cur;    // -1 any
    std::uint8_t next;
  };
  static constexpr Row kRows[] = {
      {0x20, 0x80, -1, 0x80},   {0x20, 0x00, 0x80, 0x80}, {0x20, 0x00, 0x00, 0x00}, {0x20, 0x40, 0x80, 0x80},
      {0x20, 0x40, 0x00, 0x00}, {0x20, 0xC0, -1, 0x80},   {0x00, -1, 0x80, 0x80},   {0x00, -1, 0x00, 0x00},
      {0x10, 0x80, 0x80, 0x80}, {0x10, 0x80, 0x00, 0x00}, {0x10, 0x00, 0x80, 0x80}, {0x10, 0x00, 0x00, 0x00},
      {0x10, 0x40, 0x80, 0xC0}, {0x10, 0x40, 0x00, 0x40}, {0x10, 0xC0, 0x80, 0xC0}, {0x10, 0xC0, 0x00, 0x40},
      {0x30, 0xC0, -1, 0xC0},   {0x30, 0x80, -1, 0x80},   {0x30, 0x00, 0x80, 0x80}, {0x30, 0x00, 0x00, 0x00},
      {0x30, 0x40, 0x80, 0xC0}, {0x30, 0x40, 0x00, 0x40},
  };
  const std::uint8_t seg = SegBits(s.SubHeader);
  std::uint8_t& f = s.F3Head[5];
  for (const Row& r : kRows)
    if (r.seg == seg && (r.marks < 0 || r.marks == s.FirstSegMarks) && (r.cur < 0 || r.cur == f)) {
      f = r.next;
      return;
    }
}

std::uint8_t ChainBySegFlags(const JParseState& s) {
  switch (s.F3Head[5]) {
    case 0x00: return 2;
    case 0x40: return 3;
    case 0x80: return 1;
    default:
      if (s.RecordsInBlock > 0) return s.ChainPos == 0 ? 4 : 3;
      return s.ChainPos != 0 ? 2 : 1;
  }
}

int CloseBlock(JParseState& s) {
  if (s.BlockCode != 0xF3) {
    s.BlockKind = s.BlockCode;
    s.ControlClass = ClassifyControls(s);
    s.ChainPos = ChainBySegFlags(s);
  } else if (s.PlainF3) {
    // A plain F3 block; a record longer than a block goes on in the next
    // one, each piece with its own head.
    s.BlockKind = 0x32;
    const bool cut = s.RecState == 3 && s.RecordStarted;
    if (cut) s.ChainPos = (s.ChainPos == 0 || s.ChainPos >= 3) ? 1 : 2;
    else s.ChainPos = (s.ChainPos == 1 || s.ChainPos == 2) ? 3 : 4;
  } else {
    std::uint8_t* h = s.BlockPtr + 2;
    h[0] = static_cast<std::uint8_t>(s.F3Length >> 8);
    h[1] = static_cast<std::uint8_t>(s.F3Length);
    h[2] = 0xEF;
    h[3] = s.F3Head[3];
    h[4] = 0x00;
    h[5] = s.F3Head[5];
    std::memcpy(s.F3Head, h, 6);
    s.BlockKind = s.F3Head[3];
    switch (s.F3Head[5]) {
      case 0x00: s.ChainPos = 2; break;
      case 0x40: s.ChainPos = 3; break;
      case 0x80: s.ChainPos = 1; break;
      default: s.ChainPos = 4; break;
    }
  }
  // The record at hand starts the next block (lead and end records were never consumed).
  if (s.RecordsInBlock > 0 && (s.RecState == 2 || s.RecState == 3) && s.RecPrefix[0] == 0x00) {
    const bool resendRecord = Code(s.SubHeader) == 0x19 && s.SubHeader[4] == 0x31 && !IsPass(Type(s));
    if (!s.RecordStarted) {
      if (!PushBack(s))
        return Fail(s, {255, 66, s.Cursor, s.RecordConsumed, 0, kPointPushBack});
      UndoCounts(s);
      if (resendRecord) s.Resend = s.SavedResend;
    }
  }
  s.BlockComplete = 1;
  return kClosed;
}

void ClosePassThroughBlock(JParseState& s) {
  s.BlockKind = 0xF1;
  s.ControlClass = 0x82;
  s.ChainPos = ChainBySegFlags(s);
  s.BlockComplete = 1;
}

// ---- reading ------------------------------------------------------------------------

int ReadRecordPrefix(JParseState& s) {
  if (s.RecState == 2 || s.RecState == 3) return s.RecPrefix[0] == 0x00 ? Type(s) : s.RecPrefix[0];
  if (s.StagedBytes < 4) return kMore;
  std::memcpy(s.RecPrefix, Staged(s), 4);
  s.RecLength = static_cast<std::uint16_t>((s.RecPrefix[2] << 8) | s.RecPrefix[3]);
  s.RecState = 2;
  if (static_cast<std::int16_t>(s.RecLength) < 2) {
    s.RecState = 1;
    return Fail(s, {1, 16, s.RecLength, 0, 0, 4});
  }
  const std::uint8_t flag = s.RecPrefix[0];
  if (flag == 0x00 && s.RecLength == 2) {
    s.Cursor += 4;
    s.StagedBytes -= 4;
    s.RecordConsumed = 0;
    s.RecState = 1;
    return kSkip;
  }
  if (flag == 0xF0) {
    s.LeadMark = s.RecPrefix[1] == 0x80 ? 1 : 0;
    s.RecState = 1;
    return 240;
  }
  if (flag == 0xF1) {
    s.RecState = 1;
    return 241;
  }
  if (flag != 0x00) {
    s.RecState = 1;
    return Fail(s, {1, 16, flag, 0, 0, 3});
  }
  switch (Type(s)) {
    case 0x00: break;
    case 0x02: ++s.PageCount; break;
    case 0x50: ++s.PassCount; break;
    case 0x52: ++s.PassCount; ++s.PageCount; break;
    case 0xFF: ++s.PassCount; break;
    default: s.RecState = 1; return Fail(s, {1, 16, 0, 0, 0, 3});
  }
  s.Cursor += 4;
  s.StagedBytes -= 4;
  s.RecordConsumed = 2;
  s.RecordStarted = false;
  std::memset(s.SubHeader, 0, sizeof s.SubHeader);
  return Type(s);
}

// A lead or end record whose prefix is at the cursor, skipped when staged whole.
bool SkipWholeRecord(JParseState& s) {
  const std::uint32_t whole = 2u + s.RecLength;
  if (s.StagedBytes < whole) return false;
  s.Cursor += whole;
  s.StagedBytes -= whole;
  s.RecordConsumed = 0;
  return true;
}

int ReadLeadRecord(JParseState& s) {
  const int r = ReadRecordPrefix(s);
  if (r == kMore || r == kFail) return r;
  if (r == 240) {
    if (!SkipWholeRecord(s)) return kMore;
    s.RecState = 1;
    return kGoOn;
  }
  // Anything but a lead record: nothing of it stays consumed.
  const std::uint8_t flag = s.RecPrefix[0];
  if (s.RecState == 2 && r != kSkip) {
    s.Cursor -= 4;
    s.StagedBytes += 4;
    UndoCounts(s);
  }
  s.RecState = 0;
  return Fail(s, {1, 2, flag, 0, 0, 2});
}

void PushPrefixBack(JParseState& s) {
  s.Cursor -= 4;
  s.StagedBytes += 4;
  s.RecordConsumed = 0;
  s.RecState = 1;
  UndoCounts(s);
}

void NoteResendPoint(JParseState& s);

int ReadSubHeader(JParseState& s) {
  if (s.RecState != 2) return kGoOn;
  if (s.StagedBytes < 8) {
    PushPrefixBack(s);
    return kMore;
  }
  const std::uint8_t* c = Staged(s);
  std::memcpy(s.SubHeader, c, 7);
  const std::uint8_t code = Code(s.SubHeader);
  s.RecState = 3;
  std::uint32_t length = 0;
  if (code == 11) {
    length = 6;
  } else if (code == 1) {
    length = 4;
  } else if (code == 0x19) {
    const std::uint8_t seg = SegBits(s.SubHeader);
    const bool opens = seg == kSegFirst || seg == kSegOnly;
    switch (s.SubHeader[4]) {
      case 0x30:
      case 0x31:
      case 0xA1:
      case 0xB1: length = opens ? 7 : 6; break;
      case 0x40:
        if (s.StagedBytes <= Rest(s)) {
          PushPrefixBack(s);
          return kMore;
        }
        length = 6;
        if (opens) {
          std::memcpy(s.SubHeader, c, std::min<std::uint32_t>(12, s.StagedBytes));
          if (HasEfF0(s.SubHeader)) {
            s.SubHeader[11] &= 0xC0;
            length = 12;
          }
          std::memcpy(s.ChainMarks, s.SubHeader + 8, 4);
        } else {
          // Middle and last segments go the way of their chain's first segment.
          std::memcpy(s.SubHeader + 8, s.ChainMarks, 4);
        }
        break;
      default: s.RecState = 2; return Fail(s, {2, 18, s.SubHeader[4], 0, 0, 7});
    }
    if (s.SubHeader[4] == 0x31) NoteResendPoint(s);
  } else {
    s.RecState = 2;
    return Fail(s, {2, 18, code, 0, 0, 5});
  }
  // A record too short for its sub-header ends with what it has.
  length = std::min(length, Rest(s));
  Consume(s, length);
  return kGoOn;
}

// The first '1' record (first or only segment) before the restart page while
// the job is searched for its resend point becomes the point; a later one
// replaces it only with bit 0x40 in c7.
void NoteResendPoint(JParseState& s) {
  s.SavedResend = s.Resend;
  const std::uint8_t seg = SegBits(s.SubHeader);
  if (s.ResendMode != 1 || s.RestartPage <= s.PageCount || !(seg == kSegFirst || seg == kSegOnly)) return;
  if (s.Resend.Set[1] == 0 || (s.StagedBytes > 7 && (Staged(s)[7] & 0x40))) {
    s.Resend.Flags |= 0x01;
    s.Resend.Offset = s.StreamOffset + (s.Cursor - s.RecordConsumed - 2);
    s.Resend.Set[0] = s.Resend.Set[1] = 1;
  }
}

// ---- the builders ---------------------------------------------------------------------

bool SameCodeAsLast(const JParseState& s) { return Code(s.LastSubHeader) == Code(s.SubHeader); }

// The segment flags of a block with a piece of the record at hand: a record
// cut over blocks counts as a first segment in its first piece, a middle one
// in its inner pieces and a last one in its last, so that the pieces of a
// record tell each other apart.
[[gnu::always_inline]] inline void UpdateSimpleSegFlags(JParseState& s, bool ends) {
  const std::uint8_t seg = SegBits(s.SubHeader);
  const bool begins = (seg == kSegFirst || seg == kSegOnly) && !s.RecordStarted;
  const bool closes = (seg == kSegLast || seg == kSegOnly) && ends;
  std::uint8_t& f = s.F3Head[5];
  if (begins && closes) f = 0xC0;
  else if (begins) f = 0x80;
  else if (closes) f = (f & 0x80) ? 0xC0 : 0x40;
  else f = (f == 0x80) ? 0x80 : 0x00;
}

// Places a piece of at most `limit` bytes of the record at hand.
int PlacePiece(JParseState& s, std::uint32_t limit, bool simpleFlags) {
  if (Rest(s) == 0) {
    CompleteIfWhole(s);
    return kGoOn;
  }
  const std::uint32_t n = std::min({s.StagedBytes, Rest(s), limit});
  if (n == 0) return kMore;
  if (simpleFlags) UpdateSimpleSegFlags(s, n == Rest(s));
  s.RecordStarted = true;
  PlaceBytes(s, n);
  return AfterPlace(s);
}

// The F3 head again in a block that continues a record.
void ReopenF3(JParseState& s, std::uint8_t type, bool plain) {
  if (plain) {
    WriteHead(s, 0xF3);
    s.PlainF3 = true;
  } else {
    OpenF3(s, type);
  }
}

// A record that goes on from the previous block, or from the previous call.
int ContinueRecord(JParseState& s, bool simpleFlags, bool f3, std::uint8_t type, bool plain) {
  if (s.BlockFill == 0) {
    if (f3) ReopenF3(s, type, plain);
    s.PageAtBlockStart = s.PageCount;
  }
  if (Room(s) == 0) return CloseBlock(s);
  return PlacePiece(s, Room(s), simpleFlags);
}

int PlaceCode1Record(JParseState& s) {
  if (s.RecordStarted) return ContinueRecord(s, true, false, 0, false);
  if (s.BlockFill == 0) {
    // A chain open from the previous block goes on without a head.
    if (s.ChainPos == 0) WriteHead(s, 0xF1);
    s.PageAtBlockStart = s.PageCount;
    return PlacePiece(s, Room(s), true);
  }
  bool joins = (s.RecordsInBlock == 0 && Room(s) > 0) ||
               (s.RecordsInBlock > 0 && SameCodeAsLast(s) && s.PageCount == s.PageAtBlockStart && !LastEndsChain(s));
  if (!joins && s.BlockCode == 0xF5 &&
      (Code(s.LastSubHeader) == 11 || s.RecordsInBlock == 1 || (s.RecordsInBlock >= 2 && !LastEndsChain(s))))
    joins = true;
  if (!joins) return CloseBlock(s);
  if (Rest(s) > Room(s) && (s.RecordsInBlock > 0 || Room(s) == 0)) return CloseBlock(s);
  return PlacePiece(s, Room(s), true);
}

int PlaceCode11Record(JParseState& s) {
  if (!s.RecordStarted) {
    if (s.SubHeader[4] & 0x10) s.TrailerBits |= 0x08;
    if (s.BlockFill == 0) {
      if (s.ChainPos == 0 && (s.SubHeader[5] & 0x10)) {
        WriteHead(s, 0xF5);
        s.PageAtBlockStart = s.PageCount;
      }
    } else {
      const bool joins = (s.RecordsInBlock == 0 && Room(s) > 0) || Code(s.LastSubHeader) == 11;
      if (!joins) return CloseBlock(s);
    }
    s.RecordStarted = true;
  }
  // Its data never reach a block.
  DropBytes(s, std::min(s.StagedBytes, Rest(s)));
  return AfterPlace(s);
}

// A form record goes into its block whole, once it is staged with a byte beyond it.
int PlaceWholeForm(JParseState& s) {
  if (s.StagedBytes <= Rest(s)) {
    if (!PushBack(s)) return Fail(s, {255, 66, s.Cursor, s.RecordConsumed, 0, kPointPushBack});
    UndoCounts(s);
    return kMore;
  }
  const std::uint8_t* record = Staged(s) - s.RecordConsumed;
  if (ParseFormRecord(s, std::span<const std::uint8_t>(record, s.RecLength)) == kFail) return kFail;
  s.F3Head[5] = 0xC0;
  s.RecordStarted = true;
  PlaceBytes(s, Rest(s));
  return AfterPlace(s);
}

// The F3 builders: with a structured-field header of `type`, or plain.
int PlaceF3Record(JParseState& s, std::uint8_t type, bool form, bool plain) {
  if (s.RecordStarted) return ContinueRecord(s, !plain, true, type, plain);
  const bool empty = s.BlockFill == 0;
  const bool turned = !empty && s.RecordsInBlock > 0 && Code(s.LastSubHeader) == 11;
  if (empty || turned) {
    // Behind a code-11 record the F5 block becomes an F3 block of this kind.
    ReopenF3(s, type, plain);
    if (!plain || turned) s.PageAtBlockStart = s.PageCount;
    if (form) {
      if (Rest(s) > s.BlockCap - 8) return Fail(s, {1, 22, Rest(s), 0, 0, 11});
      return PlaceWholeForm(s);
    }
    return PlacePiece(s, Room(s), !plain);
  }
  const bool joins = (s.RecordsInBlock == 0 && Room(s) > 0) ||
                     (s.RecordsInBlock > 0 && SameCodeAsLast(s) && s.LastSubHeader[4] == s.SubHeader[4] &&
                      !LastEndsChain(s) && s.BlockCode == 0xF3);
  if (!joins) return CloseBlock(s);
  if (form) {
    if (Rest(s) > Room(s)) return CloseBlock(s);
    return PlaceWholeForm(s);
  }
  if (Rest(s) > Room(s) && (s.RecordsInBlock > 0 || Room(s) == 0)) return CloseBlock(s);
  return PlacePiece(s, Room(s), !plain);
}

// The data of an 0x40 EF F0 record: the name and mark sequences at its head
// are taken, the rest placed whole.
int PlaceEfF0Data(JParseState& s) {
  if ((SegBits(s.SubHeader) & kSegFirst)) s.FirstSegMarks = s.SubHeader[11];
  UpdateSegFlags(s);
  s.RecordStarted = true;
  CaptureInlineName(s, Rest(s));
  if (s.RecState == 3) {
    if (Rest(s) == 0) CompleteIfWhole(s);
    else PlaceBytes(s, Rest(s));
  }
  return AfterPlace(s);
}

int PlaceAtEfF0Record(JParseState& s) {
  if (s.RecordStarted) return ContinueRecord(s, false, false, 0, false);
  if (s.BlockFill == 0) {
    if (s.ChainPos == 0) {
      if (Rest(s) > s.BlockCap - 2) return Fail(s, {255, 66, Rest(s), s.BlockCap - 2, 0, 13});
      if (Rest(s) >= s.StagedBytes) return Fail(s, {255, 66, s.StagedBytes, Rest(s), 0, 12});
      const std::uint8_t first = Rest(s) > 0 ? Staged(s)[0] : 0;
      WriteHead(s, (first & 0x40) ? 0xF5 : 0xF1);
    } else if (Rest(s) > Room(s)) {
      return Fail(s, {255, 66, Rest(s), Room(s), 0, 15});
    }
    s.PageAtBlockStart = s.PageCount;
    return PlaceEfF0Data(s);
  }
  const std::uint8_t seg = SegBits(s.SubHeader);
  const std::uint8_t lastSeg = SegBits(s.LastSubHeader);
  const bool lastEnded =
      (lastSeg == kSegLast && (s.FirstSegMarks == 0x40 || s.FirstSegMarks == 0xC0)) || lastSeg == kSegOnly;
  bool joins = (s.RecordsInBlock == 0 && Room(s) > 0) ||
               (s.RecordsInBlock > 0 && s.LastSubHeader[1] == s.SubHeader[1] && s.LastSubHeader[4] == s.SubHeader[4] &&
                s.PageCount == s.PageAtBlockStart && !lastEnded && seg != kSegOnly);
  if (!joins && s.BlockCode == 0xF5 && (Code(s.LastSubHeader) == 11 || (s.RecordsInBlock >= 2 && !LastEndsChain(s))))
    joins = true;
  if (!joins) return CloseBlock(s);
  if (Rest(s) > Room(s)) {
    if (s.RecordsInBlock > 0) return CloseBlock(s);
    return Fail(s, {255, 66, Rest(s), Room(s), 0, 15});
  }
  if (Rest(s) >= s.StagedBytes) return Fail(s, {255, 66, s.StagedBytes, Rest(s), 0, 14});
  return PlaceEfF0Data(s);
}

// A pass-through record forms blocks of its own; one longer than a block
// is cut into chained blocks.
int PlacePassThrough(JParseState& s) {
  s.F3Head[5] = 0xC0;
  if (s.BlockFill == 0) s.PageAtBlockStart = s.PageCount;
  s.RecordStarted = true;
  const std::uint32_t n = std::min({s.StagedBytes, Rest(s), Room(s)});
  if (n > 0) {
    std::memcpy(s.BlockPtr + s.BlockFill, Staged(s), n);
    Consume(s, n);
    s.BlockFill += n;
  }
  if (s.RecordConsumed >= s.RecLength) {
    ++s.RecordsInBlock;
    s.RecordConsumed = 0;
    s.RecState = 1;
    ClosePassThroughBlock(s);
    return kClosed;
  }
  if (Room(s) == 0) {
    ClosePassThroughBlock(s);
    return kClosed;
  }
  return kMore;
}

int PlaceRecord(JParseState& s) {
  switch (Code(s.SubHeader)) {
    case 1: return PlaceCode1Record(s);
    case 11: return PlaceCode11Record(s);
    case 0x19:
      switch (s.SubHeader[4]) {
        case 0x30: return PlaceF3Record(s, 0x30, true, false);
        case 0x31: return PlaceF3Record(s, 0x31, false, false);
        case 0xA1: return PlaceF3Record(s, 0x10, false, false);
        case 0xB1: return PlaceF3Record(s, 0x40, false, false);
        case 0x40: return HasEfF0(s.SubHeader) ? PlaceAtEfF0Record(s) : PlaceF3Record(s, 0x32, false, true);
        default: return kFail;
      }
    default: return kFail;
  }
}

// The stream's common record in one step: a code-1 record of type 0x00,
// staged whole, that joins the block at hand (a code-1 chain open on the
// same page) and fits it. It takes the same steps as the prefix reader, the
// sub-header reader and the code-1 builder would, without their tests for
// what such a record cannot be. False when the staged bytes ran out on it.
bool TakeJoiningCode1Records(JParseState& s) {
  while (s.RecState == 1 && s.RecordsInBlock > 0 && s.BlockFill > 0 && s.StagedBytes >= 12 &&
         Code(s.LastSubHeader) == 1 && s.PageCount == s.PageAtBlockStart && !LastEndsChain(s)) {
    const std::uint8_t* p = Staged(s);
    const std::uint32_t length = static_cast<std::uint32_t>((p[2] << 8) | p[3]);
    // Prefix 00 00, a length that holds the sub-header and data, the code 1.
    if (p[0] != 0x00 || p[1] != 0x00 || length < 7 || length > 0x7FFF || (p[5] & 0x1F) != 1) break;
    const std::uint32_t data = length - 6;
    if (data > Room(s) || s.StagedBytes < length + 2) break;
    std::memcpy(s.RecPrefix, p, 4);
    s.RecLength = static_cast<std::uint16_t>(length);
    // The sub-header (c0..c6, the rest zero) is made once and stored whole,
    // never read back from the bytes just stored.
    static_assert(sizeof s.SubHeader == 12);
    std::uint64_t head;
    std::memcpy(&head, p + 4, 8);  // 12 bytes are staged
    head &= std::endian::native == std::endian::little ? 0x00FFFFFFFFFFFFFFull : 0xFFFFFFFFFFFFFF00ull;
    const std::uint32_t zero = 0;
    std::memcpy(s.SubHeader, &head, 8);
    std::memcpy(s.SubHeader + 8, &zero, 4);
    std::memcpy(s.LastSubHeader, &head, 8);
    std::memcpy(s.LastSubHeader + 8, &zero, 4);
    s.RecordStarted = false;
    UpdateSimpleSegFlags(s, true);
    s.RecordStarted = true;
    std::memcpy(s.BlockPtr + s.BlockFill, p + 8, data);
    s.BlockFill += data;
    s.F3Length = static_cast<std::uint16_t>(s.F3Length + data);
    s.Cursor += length + 2;
    s.StagedBytes -= length + 2;
    s.RecordConsumed = 0;
    ++s.RecordsInBlock;
    if (s.StagedBytes == 0) return false;
  }
  return true;
}

int ParseRecords(JParseState& s) {
  for (;;) {
    if (!TakeJoiningCode1Records(s)) return kMore;
    const int r = ReadRecordPrefix(s);
    if (r == kFail) return kFail;
    if (r == 0x00 || r == 0x02 || r == 0xFF) {
      int x = ReadSubHeader(s);
      if (x != kGoOn) return x;
      x = PlaceRecord(s);
      if (x != kGoOn) return x;
      continue;
    }
    if (r == kMore) return kMore;
    if (r == kSkip) continue;
    if (r == 0x50 || r == 0x52) {
      if (s.RecState == 2 && s.BlockFill > 0) return CloseBlock(s);
      s.RecState = 3;
      return PlacePassThrough(s);
    }
    if (r == 240 || r == 241) {
      if (s.BlockCode == 0xF5 && s.BlockFill == 2 && s.RecordsInBlock > 0 && Code(s.LastSubHeader) == 11 &&
          s.BlockPtr[0] == 0xF5) {
        s.BlockFill = 0;
        s.BlockCode = 0;
      }
      if (s.BlockFill > 0) return CloseBlock(s);
      if (!SkipWholeRecord(s)) return kMore;
      if (r == 240) {
        s.RecState = 1;
        s.BlockKind = 1;
        continue;
      }
      s.RecState = 4;
      s.BlockKind = 4;
      return kEndRecord;
    }
    return kFail;
  }
}

// What a top-up of the staging buffer takes from the slice at least: the
// bytes staged are there because the record at hand needs more than they
// hold, mostly a prefix or a sub-header cut by the slice's end.
constexpr std::uint32_t kTopUp = 256;

// The bytes before the cursor are let go: it goes back to the window's start.
void Rebase(JParseState& s) {
  if (s.ResendMode == 1) s.StreamOffset += s.Cursor;
  s.Cursor = 0;
}

bool CompactStaging(JParseState& s);

bool ParsingTheSlice(const JParseState& s) { return s.Window != s.StagingBase; }

// Gives the parser the caller's bytes. With nothing staged the slice is
// parsed where it lies (as much of it as the staging buffer could hold, so
// that what must be staged whole is bounded alike); else the staged bytes
// are topped up from it, a little at a time, until they are parsed away.
void RefillStaging(JParseState& s, const ktr::mon::PortSetting* settings) {
  s.Settings = settings;
  if (s.InLeft > 0 && s.StagedBytes == 0) {
    Rebase(s);
    const std::uint32_t n = std::min(s.InLeft, s.StagingCap);
    s.Window = s.InPtr + s.InputConsumed;
    s.StagedBytes = n;
    s.InputConsumed += n;
    s.InLeft -= n;
  } else if (s.InLeft > 0 && !ParsingTheSlice(s)) {
    const std::uint32_t want = std::min(s.InLeft, std::max(kTopUp, s.StagedBytes));
    // The parsed bytes make room only when the top-up needs it.
    if (s.Cursor > 0 && s.StagingCap - s.Cursor - s.StagedBytes < want) CompactStaging(s);
    if (s.StagingCap > s.StagedBytes + s.Cursor) {
      const std::uint32_t n = std::min(want, s.StagingCap - s.StagedBytes - s.Cursor);
      std::memcpy(s.StagingBase + s.Cursor + s.StagedBytes, s.InPtr + s.InputConsumed, n);
      s.StagedBytes += n;
      s.InputConsumed += n;
      s.InLeft -= n;
    }
  }
  if (s.BlockComplete) {
    s.BlockComplete = 0;
    s.BlockFill = 0;
    s.PassCount = 0;
    s.RecordsInBlock = 0;
    s.BlockKind = 0;
    s.ControlClass = 0;
    std::memset(s.LastSubHeader, 0, sizeof s.LastSubHeader);
    std::memset(s.F3Head, 0, sizeof s.F3Head);
    s.F3Length = 0;
    if (s.ChainPos == 3 || s.ChainPos == 4) s.ChainPos = 0;
    if (s.PaperChanged) {
      s.PaperChanged = 0;
      s.NameRecord.fill(0);
    }
  }
}

// The slice's bytes that the record at hand still needs go into staging
// (the slice is the caller's only for the call). Nothing before the cursor
// is needed again: a record is put back to its start only while the bytes
// it was read from are at hand.
void StageRest(JParseState& s) {
  const std::uint8_t* rest = Staged(s);
  Rebase(s);
  if (s.StagedBytes > 0) std::memcpy(s.StagingBase, rest, s.StagedBytes);
  s.Window = s.StagingBase;
}

// The slice's bytes not parsed yet go back to the caller's slice, for the
// next call.
void GiveBackRest(JParseState& s) {
  s.InputConsumed -= s.StagedBytes;
  s.InLeft += s.StagedBytes;
  s.StagedBytes = 0;
  Rebase(s);
  s.Window = s.StagingBase;
}

// The staging counters stay within the buffer.
bool CheckStaging(JParseState& s) {
  if (s.StagedBytes >= (1u << 28)) return Fail(s, {255, 36, s.StagedBytes, 0, 0, 9}), false;
  if (s.Cursor >= (1u << 28)) return Fail(s, {255, 36, s.Cursor, 0, 0, 10}), false;
  return true;
}

// Moves the bytes still to be parsed to the buffer's start.
bool CompactStaging(JParseState& s) {
  if (s.Cursor == 0) return true;
  if (s.StagedBytes > 0) std::memmove(s.StagingBase, s.StagingBase + s.Cursor, s.StagedBytes);
  Rebase(s);
  return true;
}

}  // namespace

std::string_view JParseState::HostAddr() const {
  const auto* p = reinterpret_cast<const char*>(HostAddrText.data());
  std::size_t n = 0;
  while (n < HostAddrText.size() && p[n] != '\0') ++n;
  return {p, n};
}

void ResetParseState(JParseState& s, JParseBuffers& buffers) {
  s = JParseState{};
  s.BlockPtr = buffers.Block.data();
  s.StagingBase = buffers.Staging.data();
  s.Window = s.StagingBase;
  s.StagingCap = kParseBufferSize;
  s.BlockCap = kDefaultBlockCap;
  s.RestartPage = 0;
  s.ResendMode = 0;
  s.HeadByte = 8;
}

std::uint32_t ParseHostData(JParseState& s, const ktr::mon::PortSetting* settings) {
  s.SavedResend = s.Resend;
  s.SendFlag = 0;
  if (s.BlockCap > kParseBufferSize || s.BlockCap < 16) s.BlockCap = kDefaultBlockCap;
  if (s.StagingCap > kParseBufferSize) s.StagingCap = kParseBufferSize;
  s.Window = s.StagingBase;
  bool ok = true;
  for (;;) {
    RefillStaging(s, settings);
    int r;
    switch (s.RecState) {
      case 4: s.RecState = 0; [[fallthrough]];
      case 0:
        r = ReadLeadRecord(s);
        if (r == kGoOn) r = ParseRecords(s);
        break;
      case 1:
      case 2:
      case 3: r = ParseRecords(s); break;
      default: r = Fail(s, {255, 1, s.RecState, 0, 0, 1}); break;
    }
    if (r == kFail) {
      ok = false;
      break;
    }
    if (!CheckStaging(s)) {
      ok = false;
      break;
    }
    if (s.BlockComplete) break;
    if (r == kMore) {
      if (ParsingTheSlice(s)) StageRest(s);
      if (s.InLeft == 0) break;
      CompactStaging(s);
      if (s.StagedBytes >= s.StagingCap) {
        // The record at hand cannot be taken whole within the staging buffer.
        Fail(s, {255, 36, s.StagedBytes, s.RecLength, s.PageCount, kPointStagingFull});
        ok = false;
        break;
      }
    }
  }
  if (ParsingTheSlice(s)) GiveBackRest(s);
  if (!ok) return 0;
  if (!s.BlockComplete) {
    s.PaperChanged = 0;
    ApplyRestartRule(s);
    return 1;
  }
  s.SendFlag = 1;
  s.PaperChanged = 0;
  ApplyCompletionRules(s);
  return 1;
}

ParsedBlock TakeBlock(const JParseState& s) {
  return {s.BlockKind, s.ControlClass, s.ChainPos, s.SendFlag, s.TrailerBits, s.PaperChanged,
          std::vector<std::uint8_t>(s.BlockPtr, s.BlockPtr + s.BlockFill)};
}

bool ParseToBlocks(JParseState& s, std::span<const std::uint8_t> data, std::size_t slice,
                   std::vector<ParsedBlock>& out) {
  return FeedHostData(s, data, slice, [&](const JParseState& st) { out.push_back(TakeBlock(st)); });
}

}  // namespace ktr::j
