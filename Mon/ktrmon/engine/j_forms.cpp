// Form records and paper codes of the host print data stream, the EBCDIC
// name tables, and the rules that decide what of a completed block goes to
// the printer before a restart page (its control sequences only).
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/j_parse.h"
#include "platform/base/codepage.h"

namespace ktr::j {
namespace {

// EBCDIC with half-width katakana to JIS X 0201, as ranges {from, to, first}.
struct Range {
  // Both ends are inclusive, and a byte b becomes first + (b - from): 0xC3 in {0xC1, 0xC9, 0x41}
  // gives 0x43.
  std::uint8_t from, to, first;
};
constexpr Range kEbcdicRanges[] = {
    {0x00, 0x03, 0x00}, {0x05, 0x05, 0x09}, {0x07, 0x07, 0x7F}, {0x09, 0x09, 0x09}, {0x0B, 0x13, 0x0B},
    {0x15, 0x15, 0x0A}, {0x16, 0x16, 0x08}, {0x18, 0x19, 0x18}, {0x1C, 0x1F, 0x1C}, {0x25, 0x25, 0x0A},
    {0x26, 0x26, 0x17}, {0x27, 0x27, 0x1B}, {0x2D, 0x2F, 0x05}, {0x32, 0x32, 0x16}, {0x37, 0x37, 0x04},
    {0x3C, 0x3D, 0x14}, {0x3F, 0x3F, 0x1A}, {0x40, 0x40, 0x20}, {0x41, 0x49, 0xA1}, {0x4A, 0x4A, 0x5B},
    {0x4B, 0x4B, 0x2E}, {0x4C, 0x4C, 0x3C}, {0x4D, 0x4D, 0x28}, {0x4E, 0x4E, 0x2B}, {0x4F, 0x4F, 0x21},
    {0x50, 0x50, 0x26}, {0x51, 0x56, 0xAA}, {0x58, 0x58, 0xB0}, {0x5A, 0x5A, 0x5D}, {0x5B, 0x5B, 0x5C},
    {0x5C, 0x5C, 0x2A}, {0x5D, 0x5D, 0x29}, {0x5E, 0x5E, 0x3B}, {0x5F, 0x5F, 0x5E}, {0x60, 0x60, 0x2D},
    {0x61, 0x61, 0x2F}, {0x6A, 0x6A, 0x7C}, {0x6B, 0x6B, 0x2C}, {0x6C, 0x6C, 0x25}, {0x6D, 0x6D, 0x5F},
    {0x6E, 0x6F, 0x3E}, {0x79, 0x79, 0x60}, {0x7A, 0x7A, 0x3A}, {0x7B, 0x7B, 0x23}, {0x7C, 0x7C, 0x40},
    {0x7D, 0x7D, 0x27}, {0x7E, 0x7E, 0x3D}, {0x7F, 0x7F, 0x22}, {0x81, 0x8A, 0xB1}, {0x8C, 0x9A, 0xBB},
    {0x9D, 0x9F, 0xCA}, {0xA1, 0xA1, 0x7E}, {0xA2, 0xAA, 0xCD}, {0xAC, 0xAF, 0xD6}, {0xBA, 0xBF, 0xDA},
    {0xC0, 0xC0, 0x7B}, {0xC1, 0xC9, 0x41}, {0xD0, 0xD0, 0x7D}, {0xD1, 0xD9, 0x4A}, {0xE0, 0xE0, 0x24},
    {0xE2, 0xE9, 0x53}, {0xF0, 0xF9, 0x30},
};

// Spreads the ranges into a direct look-up at compile time. The mapped flags are kept apart from
// the values because 0x00 is itself a valid result, so a value of 0 could not mark a gap.
struct EbcdicTable {
  std::uint8_t map[256];
  bool mapped[256];
  constexpr EbcdicTable() : map{}, mapped{} {
    for (int i = 0; i < 256; ++i) map[i] = 0xFF;
    for (const Range& r : kEbcdicRanges)
      for (int b = r.from; b <= r.to; ++b) {
        map[b] = static_cast<std::uint8_t>(r.first + (b - r.from));
        mapped[b] = true;
      }
  }
};
constexpr EbcdicTable kEbcdic;
constexpr int CountMapped() {
  int n = 0;
  for (bool m : kEbcdic.mapped) n += m ? 1 : 0;
  return n;
}
// Stops the build when a range is lost or overlaps another; a wrong target value is not noticed
// here.
static_assert(CountMapped() == 167);

constexpr int kFail = -1;
constexpr int kRead = 5;

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

int FormFail(JParseState& s, std::uint32_t read) {
  // ItemRecLen has to be read before Items is cleared on the next line. The `read` argument is the
  // length the record would have needed.
  s.ErrorRecord = {1, 52, s.Items.ItemRecLen, read, s.PageCount, 16};
  s.Items = {};
  return kFail;
}

// The wanted paper takes the captured record: a whole record, or the kind
// byte and all eight characters of a name (the bytes behind them cleared).
void TakeWantedPaper(JParseState& s) {
  // NameLenKind picks the length, so callers set it and fill NameRecord before they call.
  const std::size_t n = s.NameLenKind == 65 ? kPaperRecordSize : 9;
  s.WantedPaper.fill(0);
  std::memcpy(s.WantedPaper.data(), s.NameRecord.data(), n);
  s.NameFill = 0;
}

// A count byte of 0 stands for one.
std::uint32_t CountOrOne(std::uint8_t v) { return v == 0 ? 1u : v; }

}  // namespace

// The two look-ups differ for unmapped bytes: 0x57 gives 0xFF here and 0x00 from EbcdicToJisZero.
std::uint8_t EbcdicToJis(std::uint8_t b) { return kEbcdic.map[b]; }
std::uint8_t EbcdicToJisZero(std::uint8_t b) { return kEbcdic.mapped[b] ? kEbcdic.map[b] : 0x00; }

// Checks each length before reading behind it, then takes paper, widths, face and counts from the
// items it knows and steps over the others. Later items overwrite what earlier ones set. A failure
// part way through resets Items but leaves the fields already taken from the record in place.
int ParseFormRecord(JParseState& s, std::span<const std::uint8_t> record) {
  // The record from its length field on: a 22-byte head, the count area, then items.
  const std::uint32_t len = static_cast<std::uint32_t>(record.size());
  s.Items = {};
  s.Items.ItemRecLen = len;
  if (s.Items.ItemState > 3) {
    s.ErrorRecord = {255, 48, s.Items.ItemState, 0, 0, 8};
    return kFail;
  }
  if (len < 22) return FormFail(s, 22);
  const std::uint8_t* r = record.data();
  s.HeadByte = r[10] & 0x1F;
  // This length counts its own two bytes, so 2 is the least allowed and the items begin at 20 + n.
  const std::uint32_t n = Be16(r + 20);
  if (n < 2 || 20 + n > len) return FormFail(s, 20 + n);
  if (n >= 4) {
    s.HeadCount = CountOrOne(r[23]);
    // Kind 1 carries a second count, which is added: bytes 0 and 3 give 1 + 3 = 4. The tests on n
    // keep both reads inside the count area.
    if (r[22] == 1 && n >= 6) s.HeadCount += CountOrOne(r[25]);
  }
  std::uint32_t at = 20 + n;
  s.Items.ItemState = 2;
  while (at < len) {
    // Fewer than 3 bytes cannot hold a code and its length. The reported need comes to at + 3:
    // with len 40 and at 38 it is 41.
    if (len - at < 3) return FormFail(s, len + (3 - (len - at)));
    const std::uint8_t code = r[at];
    const std::uint32_t l = Be16(r + at + 1);
    // The item length counts its own two bytes but not the code byte, hence size = 1 + l.
    const std::uint32_t size = 1 + l;
    if (l < 2 || size > len - at) return FormFail(s, at + std::max<std::uint32_t>(size, 3));
    const std::uint8_t* item = r + at;
    // Short items read as 0 here, so nothing behind the item is touched.
    const std::uint8_t b3 = l >= 3 ? item[3] : 0;
    const std::uint8_t b4 = l >= 4 ? item[4] : 0;
    s.Items.ItemState = 3;
    // The exact length 0x8D makes the item 142 bytes, which is why the fixed offsets below need no
    // further checks.
    if (code == 0xFD && l == 0x8D && b3 == 0x00 && b4 == 0x1A) {
      std::memcpy(s.NameRecord.data(), item + 5, kPaperRecordSize);
      s.NameLenKind = 65;
      // The widths are copied in the machine's own byte order, unlike the big-endian length
      // fields.
      std::memcpy(&s.WidthValue, item + 70, 4);
      std::memcpy(&s.WidthValue2, item + 74, 4);
      std::memcpy(s.HostAddrText.data(), item + 78, kHostAddrBytes);
      TakeWantedPaper(s);
    } else if (code == 0xFD && l == 0x0C && b3 == 0x00 && b4 == 0x19) {
      // The record is cleared first, so the eight characters at offsets 1 to 8 are followed by a
      // zero byte. Length 0x0C makes the item 13 bytes, which ends exactly with the eighth
      // character.
      s.NameRecord.fill(0);
      s.NameRecord[0] = 2;
      for (int i = 0; i < 8; ++i) s.NameRecord[1 + i] = EbcdicToJis(item[5 + i]);
      s.NameLenKind = 8;
      TakeWantedPaper(s);
    } else if (code == 0xAD && l == 3) {
      if (b3 == 1) s.FaceCode = 'F';
      else if (b3 == 2) s.FaceCode = 'B';
    } else if (code == 0xC6 && l >= 4) {
      // Replaces the count taken from the count area; the size test guards the read of byte 13.
      s.HeadCount = CountOrOne(b4);
      if (b3 == 1 && size > 13) s.HeadCount += CountOrOne(item[13]);
    } else if (code == 0xFD && l == 0x06 && b3 == 0x00 && b4 == 0x17) {
      // The division comes first and drops the remainder, so widths move in steps of 5: 19584 /
      // 720 gives 27, and the width is 135. Values below 720 give 0.
      s.WidthValue = (Be16(item + 5) / 720u) * 5u;
    }
    s.Items.ItemState = 2;
    at += size;
    s.Items.ItemRead = at;
  }
  s.Items = {};
  return kRead;
}

// Looks at the start of the `n` bytes at the cursor for name and mark sequences and takes them out
// of the data. Returns how many window bytes were used up, the lead byte included, or 0 when
// nothing was captured. A sequence cut off by the end of these bytes is not recognised.
std::uint32_t CaptureInlineName(JParseState& s, std::uint32_t n) {
  const std::uint8_t* d = s.Window + s.Cursor;
  const std::uint8_t seg = s.SubHeader[2] & 0x30;
  const bool lead = (seg == 0x20 || seg == 0x30) && (s.SubHeader[11] == 0x80 || s.SubHeader[11] == 0xC0) && n > 0;
  std::uint32_t at = lead ? 1 : 0;
  static constexpr std::uint8_t kName[] = {0x30, 0xFE, 0xFE, 0x0A, 0x00, 0x1C};
  static constexpr std::uint8_t kMark[] = {0x30, 0xFE, 0xFE, 0x04, 0x00, 0x1D};
  while (at < n) {
    if (d[at] == 0x28 || d[at] == 0x29) {
      ++at;
    } else if (n - at >= 14 && std::memcmp(d + at, kName, sizeof kName) == 0) {
      s.NameRecord.fill(0);
      s.NameRecord[0] = 2;
      for (int i = 0; i < 8; ++i) s.NameRecord[1 + i] = EbcdicToJis(d[at + 6 + i]);
      s.NameLenKind = 8;
      s.NameFlags |= 0x01;
      at += 14;
    } else if (n - at >= 8 && std::memcmp(d + at, kMark, sizeof kMark) == 0) {
      s.NameFlags |= 0x10;
      at += 8;
    } else {
      // The search ends at the first other byte, so sequences deeper in the data are left to the
      // block scan.
      break;
    }
  }
  // Nothing has been moved yet, so any 0x28 or 0x29 stepped over above stays in the data.
  if (s.NameFlags == 0) return 0;
  // The lead byte goes into the block; the sequences after it do not.
  if (lead) {
    s.BlockPtr[s.BlockFill++] = d[0];
    ++s.F3Length;
    s.Cursor += 1;
    s.StagedBytes -= 1;
    s.RecordConsumed += 1;
  }
  if (s.NameFlags & 0x01) TakeWantedPaper(s);
  const std::uint32_t skipped = at - (lead ? 1 : 0);
  // These bytes leave the staged and record counts but are not added to F3Length, as they do not
  // reach the block. A lead byte and one name give at = 15: one byte copied, 14 skipped.
  s.Cursor += skipped;
  s.StagedBytes -= skipped;
  s.RecordConsumed += skipped;
  // The skipped bytes may have been the record's last, so the record is closed here and the state
  // set for the next one.
  if (s.RecordConsumed >= s.RecLength) {
    ++s.RecordsInBlock;
    std::memcpy(s.LastSubHeader, s.SubHeader, sizeof s.SubHeader);
    s.RecordConsumed = 0;
    s.RecState = 1;
  }
  return at;
}

namespace {
// A paper code record as 8-bit text in the system code page.
std::string PaperText(std::span<const std::uint8_t, kPaperRecordSize> r) {
  // Kind 1 holds up to 31 little-endian 16-bit units. Conversion can give more than one byte per
  // unit, so the text is cut to 64 bytes, the most an 8-bit record holds.
  if (r[0] == 1) {
    std::u16string wide;
    for (int i = 0; i < 31; ++i) {
      const char16_t c = static_cast<char16_t>(r[1 + 2 * i] | (r[2 + 2 * i] << 8));
      if (c == 0) break;
      wide.push_back(c);
    }
    std::string text = ktr::WideToAnsi(wide);
    if (text.size() > 64) text.resize(64);
    return text;
  }
  std::string text;
  for (int i = 0; i < 64 && r[1 + i] != 0; ++i) text.push_back(static_cast<char>(r[1 + i]));
  return text;
}
}  // namespace

bool SamePaperRecord(std::span<const std::uint8_t, kPaperRecordSize> a, std::span<const std::uint8_t, kPaperRecordSize> b) {
  // The text is a function of the record: equal records need no conversion,
  // and two 8-bit records compare as their texts without one.
  if (std::equal(a.begin(), a.end(), b.begin())) return true;
  // With no 16-bit record involved, the kind bytes and whatever lies behind the first zero do not
  // count; 64 equal characters without a zero are also the same.
  if (a[0] != 1 && b[0] != 1) {
    for (std::size_t i = 1; i <= 64; ++i) {
      if (a[i] != b[i]) return false;
      if (a[i] == 0) return true;
    }
    return true;
  }
  // At least one record is 16-bit, so both are brought to the same text form first.
  return PaperText(a) == PaperText(b);
}

// Setting both records alike means the check in ApplyCompletionRules finds no change until a form
// or a name sets another wanted paper.
void SetParserPaper(JParseState& s, std::span<const std::uint8_t, kPaperRecordSize> paperCode) {
  std::copy(paperCode.begin(), paperCode.end(), s.WantedPaper.begin());
  std::copy(paperCode.begin(), paperCode.end(), s.LoadedPaper.begin());
}

// ---- control sequences ---------------------------------------------------------------------

namespace {

enum class Seq { None, T2bC6, Skip1, E6, E7, C2, C1, B0, So, Af, S35, S04, Fe };

// The length covers the whole sequence, its first bytes included. The default of 1 lets a scan
// move on past a byte that begins nothing.
struct Found {
  Seq kind = Seq::None;
  std::uint32_t length = 1;
};

// The sequence at `p` (at least 3 bytes remain), tried in the fixed order.
Found Recognise(const std::uint8_t* p, std::uint32_t left) {
  // A length byte behind the end of the data reads as 0 instead of being fetched.
  auto ll = [&](std::uint32_t at) { return at < left ? p[at] : 0u; };
  // Here the length byte counts itself: 2B C6 04 is 6 bytes long. After 30 FE it does not, so 30
  // FE B0 04 is 8 bytes long.
  if (p[0] == 0x2B && p[1] == 0xC6) return {Seq::T2bC6, ll(2) + 2u};
  if (p[0] == 0x28 || p[0] == 0x29) return {Seq::Skip1, 1};
  if (p[0] == 0x30 && p[1] == 0xFE && p[2] == 0xE6) return {Seq::E6, 6};
  if (p[0] == 0x30 && p[1] == 0xFE && p[2] == 0xE7) return {Seq::E7, 5};
  if (p[0] == 0x2B && p[1] == 0xC2) return {Seq::C2, ll(2) + 2u};
  if (p[0] == 0x2B && p[1] == 0xC1) return {Seq::C1, ll(2) + 2u};
  if (p[0] == 0x30 && p[1] == 0xFE && p[2] == 0xB0) return {Seq::B0, ll(3) + 4u};
  if (p[0] == 0x0E) return {Seq::So, 3};
  if (p[0] == 0x30 && p[1] == 0xFE && p[2] == 0xAF) return {Seq::Af, ll(3) + 4u};
  if (p[0] == 0x35) return {Seq::S35, ll(1) + 2u};
  if (p[0] == 0x04) return {Seq::S04, 2};
  // Has to stay behind the specific 30 FE sequences, since it matches them as well.
  if (p[0] == 0x30 && p[1] == 0xFE) return {Seq::Fe, ll(3) + 4u};
  return {Seq::None, 1};
}

// The bytes a control sequence can begin with; a block is mostly other bytes,
// which a table look-up steps over without trying every sequence.
constexpr std::array<bool, 256> kSequenceLead = [] {
  std::array<bool, 256> t{};
  // Must hold the first byte of each sequence in Recognise; one missing here would be stepped over
  // without being tried.
  for (const std::uint8_t b : {0x2B, 0x28, 0x29, 0x30, 0x0E, 0x35, 0x04}) t[b] = true;
  return t;
}();

// LeadMark outranks the paper record: with both set the mode is 1.
int ScanMode(const JParseState& s) {
  if (s.LeadMark == 1) return 1;
  if (s.NameLenKind == 65) return 2;
  return 3;
}

// The class of a sequence in a scan mode (0: none there).
std::uint8_t ClassOf(Seq k, int mode) {
  const bool m12 = mode == 1 || mode == 2;
  // The non-zero classes lie between 0x72 and 0x77, the range ApplyCompletionRules tests. E6 and
  // E7 get 0 here and are handled as a fallback in ClassifyControls.
  switch (k) {
    case Seq::T2bC6: return 0x74;
    case Seq::C2: return m12 ? 0x72 : 0;
    case Seq::C1: return m12 ? 0x73 : 0;
    case Seq::B0: return m12 ? 0x75 : 0;
    case Seq::So: return mode == 3 ? 0x76 : 0;
    case Seq::Af: return m12 ? 0x77 : 0;
    default: return 0;
  }
}

bool OpensChain(const JParseState& s) { return s.ChainPos == 1 || s.ChainPos == 4; }

}  // namespace

// Finds the first sequence that has a class in the current mode and stores its distance behind the
// block's head in CtlOffset, where KeepControlSequences starts. The block itself is not changed.
std::uint8_t ClassifyControls(JParseState& s) {
  std::uint32_t start = 0;
  const std::uint8_t seg = s.F3Head[5];
  if ((seg == 0x80 || seg == 0xC0) && s.BlockFill >= 3) {
    // Kept so that KeepControlSequences can put this head in front of a block that has none.
    std::memcpy(s.SavedHead, s.BlockPtr, 3);
    start = 3;
  }
  s.CtlOffset = 0;
  const int mode = ScanMode(s);
  if (s.NoResendCtrlData == 1 || (s.NoResendCtrlData != 2 && mode == 2)) return 0;
  // Once the restart page is reached, only sequences starting at offsets 0 to 32 behind the head
  // are looked at.
  const bool limited = s.RestartPage <= s.PageAtBlockStart;
  std::uint8_t fallback = 0;
  // Recognise reads three bytes unchecked, so the scan stops when fewer remain.
  for (std::uint32_t at = start; at + 3 <= s.BlockFill;) {
    if (limited && at - start > 32) break;
    if (!kSequenceLead[s.BlockPtr[at]]) {
      ++at;
      continue;
    }
    const Found f = Recognise(s.BlockPtr + at, s.BlockFill - at);
    if (const std::uint8_t c = ClassOf(f.kind, mode)) {
      s.CtlOffset = at - start;
      return c;
    }
    // Counts only if no classed sequence follows; of several, the last one seen decides.
    if (f.kind == Seq::E6) fallback = 0x70;
    if (f.kind == Seq::E7) fallback = 0x71;
    at += std::max<std::uint32_t>(f.length, 1);
  }
  return fallback;
}

// Packs the block in place down to its head and the classed sequences. With a 3-byte head and one
// 6-byte sequence at offset 10 of a 40-byte block, the sequence moves to offset 3 and BlockFill
// becomes 9.
void KeepControlSequences(JParseState& s) {
  const int mode = ScanMode(s);
  const bool head = OpensChain(s) && s.BlockFill >= 3;
  const std::uint32_t headLen = head ? 3 : 0;
  std::uint32_t at = headLen + s.CtlOffset;
  std::uint32_t kept = 0;  // bytes kept behind the head
  bool moved = false;
  std::uint8_t* b = s.BlockPtr;
  while (at + 3 <= s.BlockFill) {
    if (!kSequenceLead[b[at]]) {
      ++at;
      continue;
    }
    const Found f = Recognise(b + at, s.BlockFill - at);
    // A sequence that runs past the end of the block is not kept, so no partial one is left in it.
    const bool keep = f.kind != Seq::Skip1 && f.kind != Seq::None && ClassOf(f.kind, mode) != 0 &&
                      at + f.length <= s.BlockFill;
    if (keep) {
      if (mode == 3 && f.kind == Seq::T2bC6) s.TrailerBits |= 0x04;
      if (mode == 3 && f.kind == Seq::So) s.TrailerBits |= 0x02;
      // The move is skipped when the block is just the head and this one sequence. Otherwise the
      // target is not behind the source, so bytes still to be scanned stay intact.
      if (!(headLen + f.length == s.BlockFill && at == headLen)) {
        std::memmove(b + headLen + kept, b + at, f.length);
        moved = true;
      }
      kept += f.length;
      s.ChainPos = 4;
      at += f.length;
    } else {
      at += (f.kind == Seq::Skip1 || f.kind == Seq::None) ? 1 : std::max<std::uint32_t>(f.length, 1);
    }
  }
  if (moved || kept > 0) s.BlockFill = headLen + kept;
  // A block without a head of its own gets the saved one, if three more bytes fit; the kept bytes
  // move up first to make room.
  if (!head && kept > 0 && s.BlockFill + 3 <= kParseBufferSize) {
    std::memmove(b + 3, b, s.BlockFill);
    std::memcpy(b, s.SavedHead, 3);
    s.BlockFill += 3;
  }
  // With nothing kept, BlockFill stays as it was and the block is held back by its flag.
  if (kept == 0) s.SendFlag = 0;
}

// Called last in ApplyCompletionRules, so the block that reaches the restart page is still judged
// under mode 1.
void ApplyRestartRule(JParseState& s) {
  if (s.RestartPage <= s.PageCount && s.ResendMode == 1) s.ResendMode = 3;
}

// Below the restart page, pass 0 lets through control sequences alone, and other passes filter by
// block kind under ResendMode. From the restart page on, nothing is held back here and the paper
// is checked instead.
void ApplyCompletionRules(JParseState& s) {
  if (s.PageCount < s.RestartPage) {
    if (s.PassCount == 0) {
      if (s.ControlClass >= 0x72 && s.ControlClass <= 0x77) {
        KeepControlSequences(s);
      } else {
        if (s.BlockKind == 0xF5 && (s.TrailerBits & 0x08) && s.LeadMark == 0 && s.NameLenKind != 65)
          s.TrailerBits |= 0x01;
        s.SendFlag = 0;
      }
    } else if (s.ResendMode == 1) {
      // Modes 1 and 2 are opposites: with the flag set, mode 1 drops kind 0x31 and mode 2 drops
      // everything else.
      if ((s.Resend.Flags & 0x01) && s.BlockKind == 0x31) s.SendFlag = 0;
    } else if (s.ResendMode == 2) {
      if ((s.Resend.Flags & 0x01) && s.BlockKind != 0x31) s.SendFlag = 0;
    }
  } else {
    if (s.PageCount == s.RestartPage) s.TrailerBits = 0;
    // The paper check on the first data block after a form block or a captured name.
    const bool due = (s.FormBlockCount > s.FormBlockMark && s.FormBlockLast == 1) || (s.NameFlags & 0x01);
    const bool dataKind = s.BlockKind == 0x10 || s.BlockKind == 0x40 || s.BlockKind == 0xF1 || s.BlockKind == 0xF5;
    const bool formHead = (s.BlockKind == 0xF1 || s.BlockKind == 0xF5) && s.BlockFill >= 4 && s.BlockPtr[1] == 0x00 &&
                          s.BlockPtr[3] == 0x19;
    // A block with the form head does not use up the check: FormBlockLast stays 1, so after a form
    // block it is still due at the next data block.
    if (due && dataKind && !formHead) {
      if (!SamePaperRecord(s.WantedPaper, s.LoadedPaper)) s.PaperChanged = 1;
      s.FormBlockLast = 0;
    }
  }
  // Counted below the restart page too, so a form block in the skipped part still brings a paper
  // check at the first data block after it.
  if (s.BlockKind == 0x30) {
    ++s.FormBlockCount;
    s.FormBlockLast = 1;
  }
  // CaptureInlineName takes non-zero flags as a capture, so they must not carry over into the next
  // block.
  s.NameFlags = 0;
  ApplyRestartRule(s);
}

}  // namespace ktr::j
