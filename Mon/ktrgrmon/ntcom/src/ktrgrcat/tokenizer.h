// Control-sequence tokenizer of the GR printer language and the state-record
// classifier that a resend uses to rebuild the printer state at a page.
//
// The tokenizer reads one token a call from ScanState.Data[Pos..Length). A
// token cut by the buffer end is either taken back whole (Pos returns to its
// first byte; the caller presents those bytes again in front of the next
// buffer) or, when only passed-over data behind a whole token are missing,
// left as a pending skip, wait or block run that ContinuePending finishes on
// the next buffer. A caller that re-presents its unconsumed tail must offer at
// least kCtrlTokenBytes bytes at a time for every token to complete.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ktrgrcat/scan_types.h"

namespace ktr::grcat {

// 0 a token is complete; 1 the buffer ended inside the token (taken back) or
// the data behind it are pending (ScanState.HeadDone tells the token is whole).
// GetCtrlTokenSequence is the part for everything but a printable byte.
int GetCtrlTokenSequence(CtrlToken& token, ScanState& scan, TokenConfig& config);
inline int GetCtrlToken(CtrlToken& token, ScanState& scan, TokenConfig& config) {
  if (scan.Pos < scan.Length) {
    // The common case, one printable byte (0x21..0x7E, 0x80..0xFF).
    const std::uint8_t b = scan.Data[scan.Pos];
    if (b > 0x20 && b != 0x7F) {
      token.Code = tok::Printable;
      token.ByteCount = 1;
      token.ParamCount = 0;
      token.Overlong = 0;
      token.Bytes[0] = b;
      scan.TokenStart = scan.Pos++;
      scan.TokenBytes = 1;
      scan.HeadDone = 0;
      return 0;
    }
  }
  return GetCtrlTokenSequence(token, scan, config);
}

// What a token of a code may change besides the record list: the page
// geometry, the page count, the tokenizer's configuration (bits; a code
// without a bit changes nothing of it).
inline constexpr std::uint8_t kEffectGeometry = 1, kEffectPages = 2, kEffectConfig = 4;
extern const std::array<std::uint8_t, 0x1000> kCodeEffects;
inline std::uint8_t CodeEffects(std::uint32_t code) { return code < kCodeEffects.size() ? kCodeEffects[code] : 0xFF; }

// The effect of a whole token on the tokenizer's configuration (text mode,
// resolution, pattern sizes), as reading the token has it.
void ApplyConfigEffects(const CtrlToken& token, TokenConfig& config);

// A region mark ("!j") read from buffer offset `first` to `last`: its
// place noted (a start with p0 1, else an end, which closes the region).
void MarkRegion(const CtrlToken& token, ScanState& scan, std::int32_t first, std::int32_t last);
// The same for a mark known to be a start (`start`) or an end.
inline void MarkRegionAt(ScanState& s, bool start, std::int32_t first, std::int32_t last) {
  const std::size_t slot = static_cast<std::size_t>(s.RegionIndex) % kRegionSlots;
  if (start) {
    s.RegionStart[slot] = first;
    s.PendingRegionStart = s.ScanBase + static_cast<std::uint64_t>(first);
    s.LastRegionMark = 1;
  } else {
    // Only an end that closes a region makes a pair: the resend gives the
    // pairs to the region-start records in turn, so an end mark with no
    // start before it must not take the place of a later region.
    if (s.PendingRegionStart != ~std::uint64_t{0})
      s.Regions.Add(s.PendingRegionStart, s.ScanBase + static_cast<std::uint64_t>(last));
    s.PendingRegionStart = ~std::uint64_t{0};
    s.RegionEnd[slot] = last;
    s.LastRegionMark = 2;
    s.RegionOpen = 0;
    ++s.RegionIndex;
    s.RegionPairCount = s.Regions.Count();
  }
}


// Code of a single control byte (0x00..0x20, 0x7F).
std::uint32_t ControlCode(std::uint8_t b);

// The token of a control byte other than ESC and FS (0x00..0x1F, 0x7F) at
// Pos, as GetCtrlToken reads it.
inline void TakeControlByte(CtrlToken& token, ScanState& scan) {
  const std::uint8_t b = scan.Data[scan.Pos];
  token.Code = ControlCode(b);
  token.ByteCount = 1;
  token.ParamCount = 0;
  token.Overlong = 0;
  token.Bytes[0] = b;
  scan.TokenStart = scan.Pos++;
  scan.TokenBytes = 1;
  scan.HeadDone = 0;
}

// 0 consumed up to and including a byte in low..high (stored in the token when
// one is given); 1 the buffer ended: with a token the position returns to the
// token's first byte, without one a pending wait is recorded.
int SkipToFinal(CtrlToken* token, ScanState& scan, std::uint8_t low, std::uint8_t high);

// 0 count bytes consumed (appended to the token when one is given; a count
// below 1 consumes nothing); 1 the buffer ended first and the bytes still owed
// are a pending skip (SkipMode 1 with a token, else 0).
int ReadTokenBytes(ScanState& scan, CtrlToken* token, std::int64_t count);

// Finishes a pending block run, wait or skip from Pos on. 0 when nothing is
// pending any more, 1 when the buffer ended first (the rest stays pending).
int ContinuePending(ScanState& scan, CtrlToken& token);

// Bytes from Pos on that are each a printable token (0x21..0x7E, 0x80..0xFF)
// or a blank; they are consumed in one go. Each such byte is page content and
// nothing else, so callers that only classify may take the run at once.
std::int32_t SkipContentRun(ScanState& scan);

// For a scan that only collects state records and counts pages: moves Pos
// over every byte up to the next ESC, FS or form feed (the bytes that can
// begin a command or end a page). True when one of the bytes passed is page
// content (printable or blank); the other control bytes set nothing.
bool SkipPlainBytes(ScanState& scan);
// Its two steps: the first ESC, FS or form feed from `from` on (`end` when
// there is none), found a vector of bytes at a time; whether a byte of
// [from, end) is page content.
namespace detail {
using FindStopFunction = const std::uint8_t* (*)(const std::uint8_t* from, const std::uint8_t* end);
extern const FindStopFunction FindStopVector;
inline bool IsStopByte(std::uint8_t b) { return b == 0x1B || b == 0x1C || b == 0x0C; }
}  // namespace detail
inline const std::uint8_t* FindStopByte(const std::uint8_t* from, const std::uint8_t* end) {
  // A byte or two between commands is the common case: looked at first.
  if (from < end && detail::IsStopByte(*from)) return from;
  if (from + 1 < end && detail::IsStopByte(from[1])) return from + 1;
  return detail::FindStopVector(from, end);
}
bool AnyContentByte(const std::uint8_t* from, const std::uint8_t* end);

// For the same scan: the ESC [ sequence at d[pos] (its two first bytes
// checked by the caller) whose final byte lies before `length` and names no
// command that sets printer state is passed over whole: the position behind
// it. Anything else is left to GetCtrlToken (-1).
inline std::int32_t StatelessCsiEnd(const std::uint8_t* d, std::int32_t pos, std::int32_t length) {
  std::int32_t q = pos + 2;
  bool found = false;
#if defined(__SSE2__)
  // The final byte (0x40..0x7E) of a short sequence is found in one step.
  if (length - pos >= 16) {
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos)), _mm_set1_epi8(0x40));
    const __m128i range = _mm_set1_epi8(0x7E - 0x40);
    const auto finals = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, range), v)));
    const unsigned after = finals & ~3u;  // not ESC and '[' themselves
    found = after != 0;
    q = found ? pos + __builtin_ctz(after) : pos + 16;
  }
#endif
  if (!found) {
    while (q < length && static_cast<std::uint8_t>(d[q] - 0x40) > 0x7E - 0x40) ++q;
    if (q >= length) return -1;
  }
  // The final bytes of the ESC [ commands that set printer state: B E G N g m.
  constexpr std::uint64_t kStateFinals = 1ull << ('B' - 0x40) | 1ull << ('E' - 0x40) | 1ull << ('G' - 0x40) |
                                         1ull << ('N' - 0x40) | 1ull << ('g' - 0x40) | 1ull << ('m' - 0x40);
  return (kStateFinals >> (d[q] - 0x40)) & 1 ? -1 : q + 1;
}

// Classifies a token read in a resend scan, updates the page geometry and
// counts pages. With a list, commands that replace or reset drop the earlier
// records they supersede. 0 keep the record (its class is set; *droppable,
// when given, tells whether a later command may drop it), 1 do not. `known`:
// what CountUnlessState found for this token, when it was asked first.
int ClassifyStateRecord(StateRecord& record, ScanState& scan, StateRecordList* list, PageGeometry& geometry,
                        bool* droppable = nullptr, const std::uint32_t* known = nullptr);

// For a token that sets no printer state (page content or nothing to a
// resend scan) does all that the classifier would do with it (CountTokenPage)
// and answers true; answers false, doing nothing, for a state command, which
// the classifier is to see (handed `*known`).
bool CountUnlessState(const CtrlToken& token, ScanState& scan, PageGeometry& geometry, std::uint32_t* known = nullptr);

// The page-counting part alone (page content, form feeds, page breaks and
// page-setup commands), for counting the pages of a job's data.
void CountTokenPage(const CtrlToken& token, ScanState& scan, PageGeometry& geometry);

// Commands kept without replacing that carry no data and whose effect on
// the tokenizer and the page geometry depends only on their own bytes and
// on nothing that page content changes: read again right behind
// themselves they change nothing but the page count.
bool RepeatableCommand(std::uint32_t code);

// A state command kept by its state class whose token follows from its
// bytes alone (no character pattern): met again, the same token may be
// classified and kept without reading it again (its effects on the
// configuration and the region marks applied with ApplyConfigEffects and
// MarkRegion). `known` is what CountUnlessState found for it.
bool ReplayableCommand(const CtrlToken& token, std::uint32_t known);

// Of a command with this classification (`known`): whether a later
// command may drop its record, and whether it is a reset command, which
// drops the records of the classes it resets (DropResetRecordsOf).
bool KnownDroppable(std::uint32_t known);
bool KnownResets(std::uint32_t known);
void DropResetRecordsOf(StateRecordList& list, std::uint32_t known);

// The page geometry a token sets, as the classifier updates it.
void UpdatePageGeometry(const CtrlToken& token, PageGeometry& geometry);

// Counting a page, or ending it without counting, clears PageHasContent and
// sets PageBreakState to 9.
inline void EndPage(ScanState& scan, PageGeometry& geometry, bool count) {
  if (count) ++scan.PageCount;
  geometry.PageHasContent = 0;
  geometry.PageBreakState = 9;
}

// A page-setup command ends a page with content: the page is counted
// unless a data mark came before it, which it uses up instead.
inline void PageSetupEndsPage(ScanState& scan, PageGeometry& geometry) {
  if (geometry.PageHasContent != 1) return;
  if (scan.DataMarkSeen == 1) {
    scan.DataMarkSeen = 0;
    EndPage(scan, geometry, false);
  } else {
    EndPage(scan, geometry, true);
  }
}

// The page counting of such a command (code), as ClassifyStateRecord does it.
void CountCommandPage(std::uint32_t code, ScanState& scan, PageGeometry& geometry);

// Raises the resolution of an "!A" token (240 -> 400, 400 -> 600): in the job
// buffer itself when the page limit is below 1, else in the record copy.
void UpgradeResolution(GrScanArea& area);

// Index key of a state record (class and, for character patterns, the bytes
// that name the character).
std::string StateKey(const StateRecord& record);
// The same key written into `key` (its room is used again).
void PutStateKey(const StateRecord& record, std::string& key);

// Decimal digits of a value read as hexadecimal digits ("240" -> 0x240),
// saturating at 0xFFFF.
std::uint32_t DecimalDigitsAsHex(std::uint32_t value);

}  // namespace ktr::grcat
