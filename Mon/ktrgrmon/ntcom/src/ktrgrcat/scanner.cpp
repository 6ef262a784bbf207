#include "ktrgrcat/scanner.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "ktrgrcat/tokenizer.h"

namespace ktr::grcat {

namespace {

// ---- allocation failures ----

void ReportAllocFailure(GrScanArea& port, std::uint32_t line, std::size_t bytes) {
  ErrDetailRecord& d = port.ErrDetail;
  d.SourceName = kScannerSourceName;
  d.Line = line;
  d.ErrorNumber = ENOMEM;
  MemoryFigures m;
  std::uint32_t error = 0;
  const bool ok = port.Services.QueryMemory && port.Services.QueryMemory(m, error);
  if (!ok) m = MemoryFigures{};
  char text[512];
  std::snprintf(text, sizeof text,
                "MemUtilAve:%ld  AllocMem:%d  TotalPhyMem:%lld  AvailPhyMem:%lld  TotalVirMem:%lld  AvailVirMem:%lld",
                static_cast<long>(m.MemoryLoad), static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)),
                static_cast<long long>(m.TotalPhys), static_cast<long long>(m.AvailPhys),
                static_cast<long long>(m.TotalVirtual), static_cast<long long>(m.AvailVirtual));
  d.MemText = text;
  if (!ok) {
    std::snprintf(text, sizeof text, "GlobalMemoryStatusEx() failed:%d", static_cast<int>(error));
    d.MemText += text;
  }
}

bool AllocationAllowed(GrScanArea& port, std::size_t bytes) {
  return !port.Services.AllocationAllowed || port.Services.AllocationAllowed(bytes);
}

// ---- record adjustments ----

// Rewrites the digits of parameter i with a smaller value; the bytes behind
// move up when the new number is shorter.
void RewriteParam(CtrlToken& t, std::uint32_t i, std::uint64_t value) {
  TokenParam& p = t.Params[i];
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  if (n <= 0 || static_cast<std::uint32_t>(n) > p.Length) return;
  const std::uint32_t diff = p.Length - static_cast<std::uint32_t>(n);
  std::memcpy(t.Bytes.data() + p.Offset, digits, static_cast<std::size_t>(n));
  const std::uint32_t tail = p.Offset + p.Length;
  std::memmove(t.Bytes.data() + tail - diff, t.Bytes.data() + tail, t.ByteCount - tail);
  t.ByteCount -= diff;
  p.Length = static_cast<std::uint32_t>(n);
  p.Value = static_cast<std::uint32_t>(value);
  for (std::uint32_t k = 0; k < t.ParamCount && k < kTokenParamSlots; ++k)
    if (k != i && t.Params[k].Offset >= tail) t.Params[k].Offset -= diff;
}

// "/s" with a first parameter beginning with "2" names a page count: what
// is left of it (in duplex printing counted in page sides, 2n - 1) beyond
// the pages the resend still passes before its page; below 0 when the
// command lies wholly before that page. None for any other token.
std::optional<std::int64_t> PageSkipLeft(const GrScanArea& port, const CtrlToken& t) {
  if (t.Code != escq::Sls || t.Overlong || !t.ParamText(0).starts_with('2')) return std::nullopt;
  std::int64_t n = t.ParamValue(1);
  if (port.Geometry.Duplex != 0) n = 2 * n - 1;
  return n - (std::int64_t{port.Scan.PageLimit} - port.Scan.PageCount);
}

// "/s" with a first parameter beginning with "2": the page count of the
// command is made relative to the page the resend starts at. False when the
// command lies wholly before that page and is not to be kept.
bool AdjustPageSkip(GrScanArea& port) {
  CtrlToken& t = port.WorkRecord.Token;
  const std::optional<std::int64_t> left = PageSkipLeft(port, t);
  if (!left) return true;
  if (*left < 0) return false;
  std::int64_t n = *left;
  if (port.Geometry.Duplex != 0) n = (n + 1) / 2;
  if (t.ParamPresent(1)) RewriteParam(t, 1, static_cast<std::uint64_t>(n));
  return true;
}

// "/}" (finishing recovery): not kept with FinishPrtRecovery 3; with 1 its
// fourth parameter is made 0 while pages still lie ahead.
bool AdjustFinishRecovery(GrScanArea& port) {
  CtrlToken& t = port.WorkRecord.Token;
  if (port.Settings.FinishPrtRecovery == 3) return false;
  if (port.Settings.FinishPrtRecovery == 1 && port.Scan.PageLimit != port.Scan.PageCount && t.ParamPresent(0) &&
      t.ParamValue(0) == 1 && t.ParamCount >= 4 && t.ParamValue(3) != 0) {
    TokenParam& p = t.Params[3];
    for (std::uint32_t k = 0; k < p.Length && p.Offset + k < t.ByteCount; ++k) t.Bytes[p.Offset + k] = '0';
    p.Value = 0;
  }
  return true;
}

// ---- mode 2 ----

bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n);


// Whether no known command's bytes begin another's.
bool KnownPrefixFree(const GrScanArea& port) {
  for (const GrScanArea::KnownCommand& a : port.KnownCommands)
    for (const GrScanArea::KnownCommand& b : port.KnownCommands)
      if (&a != &b && a.Cmd.Len != 0 && a.Cmd.Len <= b.Cmd.Len && SameBytes(a.Cmd.Bytes.data(), b.Cmd.Bytes.data(), a.Cmd.Len))
        return false;
  return true;
}

// The hash bits of the known commands' first bytes (KnownHeads::MayStandAt).
void NoteKnownLeads(GrScanArea& port) {
  GrScanArea::KnownHeads& h = port.Heads;
  h.Lead2 = {};
  h.Lead3 = {};
  auto set = [](std::array<std::uint64_t, 4>& bits, std::uint32_t hash) { bits[hash >> 6] |= std::uint64_t{1} << (hash & 63); };
  for (const GrScanArea::KnownCommand& k : port.KnownCommands) {
    if (k.Cmd.Len == 0) continue;
    if (k.Cmd.Len < 2) {
      // (No command is that short; were one, every place is searched.)
      h.Lead2.fill(~std::uint64_t{0});
      continue;
    }
    const std::uint32_t two = k.Cmd.Bytes[0] | std::uint32_t{k.Cmd.Bytes[1]} << 8;
    if (k.Cmd.Len == 2)
      set(h.Lead2, GrScanArea::KnownHeads::LeadHash(two));
    else
      set(h.Lead3, GrScanArea::KnownHeads::LeadHash(two | std::uint32_t{k.Cmd.Bytes[2]} << 16));
  }
}

// The command just read and kept (its token as read), when it may be kept
// again without being read: remembered in the next slot.
void RememberKnownCommand(GrScanArea& port, std::uint32_t known) {
  const ScanState& s = port.Scan;
  const CtrlToken& t = port.Token;
  GrScanArea::KnownCommand& k = port.KnownCommands[port.KnownNext % port.KnownCommands.size()];
  if (t.ByteCount > k.Cmd.Bytes.size() || s.Pos - s.TokenStart != static_cast<std::int32_t>(t.ByteCount) ||
      !ReplayableCommand(t, known) || !SameBytes(s.Data + s.TokenStart, t.Bytes.data(), t.ByteCount))
    return;
  for (const GrScanArea::KnownCommand& o : port.KnownCommands)
    if (o.Cmd.Len == t.ByteCount && SameBytes(o.Cmd.Bytes.data(), t.Bytes.data(), t.ByteCount)) return;
  // The buffer's bytes are those of the token: the same bytes make the same token.
  ++port.KnownNext;
  k.Cmd.Set(t.Bytes.data(), t.ByteCount);
  const std::size_t slot = static_cast<std::size_t>(&k - port.KnownCommands.data());
  port.Heads.Word0[slot] = k.Cmd.Words[0];
  port.Heads.Mask0[slot] = k.Cmd.Masks[0];
  port.Heads.Word1[slot] = k.Cmd.Words[1];
  port.Heads.Mask1[slot] = k.Cmd.Masks[1];
  port.Heads.PrefixFree = KnownPrefixFree(port);
  NoteKnownLeads(port);
  k.Known = known;
  k.Effects = CodeEffects(t.Code);
  k.Droppable = KnownDroppable(known);
  k.Resets = KnownResets(known);
  k.Region = t.Code != escq::Exj ? 0 : t.ParamPresent(0) && t.ParamValue(0) == 1 ? 1 : 2;
  k.Rewritten = t.Code == escq::ExA || t.Code == escq::Sls || t.Code == escq::SlRBrace;
  k.Repeatable = !k.Droppable && !k.Rewritten && RepeatableCommand(t.Code);
  k.RecordBytes = StateRecordList::RecordBytes(t);
  k.PageSetup = (k.Effects & kEffectPages) != 0 && t.Code != escq::SpLBracket;
  k.Quick = !k.Rewritten && !k.Resets && (k.Effects & (kEffectGeometry | kEffectConfig)) == 0 &&
            ((k.Effects & kEffectPages) == 0 || k.PageSetup);
  k.Plain = k.Quick && k.Region == 0 && !k.PageSetup && !k.Repeatable;
  CopyToken(k.Record.Token, t);
  k.Class = port.WorkRecord.Class;
  k.Record.Class = port.WorkRecord.Class;
  k.Record.PatternClass = port.WorkRecord.PatternClass;
  k.Hint = {};
}

// The repeatable command kept last, as the scan may count it again.
void RememberRepeatable(GrScanArea& port, const std::uint8_t* bytes, std::uint32_t len, std::uint32_t code,
                        std::size_t recordBytes) {
  GrScanArea::RepeatableCommand& rep = port.Repeatable;
  rep.Cmd.Set(bytes, len);
  rep.Code = code;
  rep.CountsPages = (CodeEffects(code) & kEffectPages) != 0;
  rep.RecordBytes = recordBytes;
}

// A repeatable known command kept last, as the scan may count it again.
void RepeatableFromKnown(GrScanArea& port, const GrScanArea::KnownCommand& k) {
  GrScanArea::RepeatableCommand& rep = port.Repeatable;
  rep.Cmd = k.Cmd;
  rep.Code = k.Record.Token.Code;
  rep.CountsPages = (k.Effects & kEffectPages) != 0;
  rep.RecordBytes = k.RecordBytes;
}

// Keeps a known command (read already: its effects on the configuration
// and the region marks applied) that the list stored before, as the scan
// keeps a command it read: classified and kept again without a copy or a
// look-up, as the classifier does it: what it drops, its region mark, its
// page geometry and page count. NotSo, changing nothing, for a command the
// resend may rewrite or one the list cannot keep so now; Failed when memory
// ran out (the error detail is filled).
enum class Kept { Yes, NotSo, Failed };
inline Kept KeepKnownAgain(GrScanArea& port, StateRecordList& known, GrScanArea::KnownCommand& k) {
  if (k.Rewritten || !known.CanKeepStored(k.Class, k.Droppable, k.Hint)) return Kept::NotSo;
  ScanState& s = port.Scan;
  // A replacing command's record takes the place of the live one of its
  // class when it is kept.
  if (k.Resets) DropResetRecordsOf(known, k.Known);
  if (k.Region == 1 && s.LastRegionMark == 1) s.RegionOpen = 1;
  if (k.Region == 2) s.LastRegionMark = 0;
  if (k.Effects & kEffectGeometry) UpdatePageGeometry(k.Record.Token, port.Geometry);
  if (k.Effects & kEffectPages) {
    if (k.PageSetup)
      PageSetupEndsPage(s, port.Geometry);
    else
      CountCommandPage(k.Record.Token.Code, s, port.Geometry);
  }
  if (port.Services.AllocationAllowed) {
    const std::size_t growth = k.Droppable ? known.GrowthBytesReplacing(k.Class) : known.GrowthBytes();
    const std::size_t bytes = growth != 0 ? growth : k.RecordBytes;
    if (!AllocationAllowed(port, bytes)) {
      ReportAllocFailure(port, __LINE__, bytes);
      if (k.Droppable) known.DropAll(k.Class);  // as the classifier drops it before
      return Kept::Failed;
    }
  }
  known.KeepStored(k.Class, k.Droppable, k.Hint, k.RecordBytes);
  if (k.Repeatable) RepeatableFromKnown(port, k);
  return Kept::Yes;
}

// A known command the list cannot keep as stored before, classified as the
// scan classifies a command it read; false when memory ran out.
[[gnu::noinline]] bool ClassifyKnownCommand(GrScanArea& port, GrScanArea::KnownCommand& k) {
  const std::uint32_t code = k.Record.Token.Code;
  // Commands the resend may rewrite go through the work record, as a
  // command read does; the others are classified as they are remembered
  // (the classifier sets the class again, to what it is).
  const bool rewritten = k.Rewritten;
  StateRecord* work = &k.Record;
  bool allowed = true;
  if (rewritten) {
    work = &port.WorkRecord;
    CopyToken(work->Token, k.Record.Token);
    UpgradeResolution(port);
    allowed = AdjustPageSkip(port);
  }
  StateRecordList& list = *port.RecordList;
  bool droppable = true;
  if (ClassifyStateRecord(*work, port.Scan, allowed ? &list : nullptr, port.Geometry, &droppable, &k.Known) != 0)
    return true;
  if (code == escq::SlRBrace && !AdjustFinishRecovery(port)) return true;
  const std::size_t growth = list.GrowthBytes();
  const std::size_t bytes = growth != 0 ? growth : StateRecordList::RecordBytes(work->Token);
  if (!AllocationAllowed(port, bytes)) {
    ReportAllocFailure(port, __LINE__, bytes);
    return false;
  }
  try {
    list.Append(*work, droppable, rewritten ? nullptr : &k.Hint);
  } catch (const std::bad_alloc&) {
    ReportAllocFailure(port, __LINE__, bytes);
    return false;
  }
  // Kept last, a repeatable command may be counted again at once.
  if (!droppable && !rewritten && RepeatableCommand(code))
    RememberRepeatable(port, k.Cmd.Bytes.data(), k.Cmd.Len, code, k.RecordBytes);
  return true;
}

// Keeps any known command: as stored before where the list can, else
// classified; false when memory ran out.
inline bool KeepKnownCommand(GrScanArea& port, GrScanArea::KnownCommand& k) {
  const Kept kept = KeepKnownAgain(port, *port.RecordList, k);
  return kept == Kept::NotSo ? ClassifyKnownCommand(port, k) : kept == Kept::Yes;
}

// A few bytes compared in line (the library's compare starts slowly).
bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A page skip (ESC Q p0;p1/s) at Pos that lies wholly before the page the
// resend looks for, whole in the buffer with a few parameters, outside a
// region: passed over
// as the scan does it with such a command it read (it is not kept; it may
// end a page). False, changing nothing, for anything else, which the
// tokenizer reads.
bool SkimPageSkip(GrScanArea& port) {
  ScanState& s = port.Scan;
  if (s.RegionOpen != 0) return false;
  const std::uint8_t* d = s.Data;
  std::int32_t q = s.Pos + 2;
  const std::int32_t limit = std::min(s.Length, s.Pos + 64);
  // The parameters as the tokenizer reads them: p0's first digit behind
  // its leading zeros ('0' when it has only zeros), p1's value.
  int param = 0;
  std::uint8_t first0 = 0;
  std::uint64_t p1 = 0;
  for (; q < limit; ++q) {
    const std::uint8_t b = d[q];
    if (b == ';') {
      if (++param > 8) return false;
    } else if (b >= '0' && b <= '9') {
      if (param == 0 && (first0 == 0 || first0 == '0')) first0 = b;
      if (param == 1) p1 = std::min<std::uint64_t>(p1 * 10 + (b - '0'), 0xFFFFFFFFu);
    } else {
      break;
    }
  }
  if (q + 1 >= limit || d[q] != '/' || d[q + 1] != 's' || first0 != '2') return false;
  std::int64_t n = static_cast<std::int64_t>(p1);
  if (port.Geometry.Duplex != 0) n = 2 * n - 1;
  if (n - (std::int64_t{s.PageLimit} - s.PageCount) >= 0) return false;
  port.Repeatable.Cmd.Len = 0;
  s.TokenStart = s.Pos;
  s.Pos = q + 2;
  s.TokenBytes = s.Pos - s.TokenStart;
  s.HeadDone = 0;
  PageSetupEndsPage(s, port.Geometry);
  return true;
}

// The repeatable command just counted again by RepeatLast, again and again
// right behind itself, each after at most one byte (page content or a
// control byte of its own): counted in one go, as SkimToToken counts each
// one, with what it keeps per command in locals. Stops before anything
// else, which SkimToToken takes. True when the page limit was reached.
bool CountRepeats(GrScanArea& port, StateRecordList& list, std::int32_t& pos) {
  ScanState& s = port.Scan;
  PageGeometry& g = port.Geometry;
  const GrScanArea::CommandBytes& cmd = port.Repeatable.Cmd;
  const bool countsPages = port.Repeatable.CountsPages;
  const std::uint8_t* const d = s.Data;
  const std::int32_t length = s.Length;
  const std::int32_t pageLimit = s.PageLimit;
  const std::uint64_t w0 = cmd.Words[0], w1 = cmd.Words[1], m0 = cmd.Masks[0], m1 = cmd.Masks[1];
  const auto len = static_cast<std::int32_t>(cmd.Len);
  const std::uint32_t room = list.RepeatRoom();
  std::uint32_t n = 0;
  std::int32_t hasContent = g.PageHasContent;
  std::int32_t pages = s.PageCount;
  std::int32_t mark = s.DataMarkSeen;
  std::int32_t start = -1;
  bool ended = false;
  bool done = false;
  while (n < room) {
    std::int32_t at = pos;
    if (at >= length) break;
    const std::uint8_t b = d[at];
    bool content = false;
    if (b != 0x1B && b != 0x1C && b != 0x0C) {
      content = b >= 0x20 && b != 0x7F;
      ++at;
    }
    if (length - at < 16) break;
    std::uint64_t x[2];
    std::memcpy(x, d + at, sizeof x);
    if ((((x[0] ^ w0) & m0) | ((x[1] ^ w1) & m1)) != 0) break;
    if (content) hasContent = 1;
    start = at;
    pos = at + len;
    ++n;
    // As PageSetupEndsPage.
    if (countsPages && hasContent == 1) {
      if (mark == 1)
        mark = 0;
      else
        ++pages;
      hasContent = 0;
      ended = true;
      if (pages == pageLimit) {
        done = true;
        break;
      }
    }
  }
  g.PageHasContent = hasContent;
  if (ended) g.PageBreakState = 9;
  s.PageCount = pages;
  s.DataMarkSeen = mark;
  if (start >= 0) s.TokenStart = start;
  list.RepeatLastMore(n);
  return done;
}

// What the scan meets while it collects, taken without the tokenizer:
// plain bytes, form feeds, ESC [ sequences that set no state, the last kept
// repeatable command again and the known commands. Answers what comes
// next: a token to read, the end of the buffer, the page limit reached, or
// a failed allocation (the error detail filled).
enum class Skim { Token, End, Done, Failed };

// The first two bytes of a word read from the data, and ESC [ as those.
constexpr bool kLittle = std::endian::native == std::endian::little;
constexpr std::uint64_t kTwoBytes = kLittle ? 0xFFFFu : 0xFFFFull << 48;
constexpr std::uint64_t kEscBracket = kLittle ? 0x5B1Bu : 0x1B5Bull << 48;

Skim SkimToToken(GrScanArea& port, StateRecordList& list) {
  ScanState& s = port.Scan;
  PageGeometry& g = port.Geometry;
  GrScanArea::RepeatableCommand& rep = port.Repeatable;
  // The position is kept here and handed back to ScanState around every
  // call that moves it (the compiler could not keep it in a register
  // across the stores into the records otherwise).
  const std::uint8_t* const d = s.Data;
  const std::int32_t length = s.Length;
  std::int32_t pos = s.Pos;
  // No allocation to ask for (the hook that may refuse one is unset).
  const bool noHook = !port.Services.AllocationAllowed;
  // Heads.Last, kept here as well (the next guess then waits on no store).
  std::uint8_t lastKnown = port.Heads.Last;
  auto leave = [&](Skim why) {
    s.Pos = pos;
    return why;
  };
  while (true) {
    if (pos >= length) return leave(Skim::End);
    std::uint8_t b = d[pos];
    if (b != 0x1B && b != 0x1C && b != 0x0C) {
      // Printable bytes are page content and nothing more; a control byte
      // of its own sets no state. Only ESC, FS and the form feed stop: the
      // bytes up to the next of them are passed in one search, and looked
      // at for page content only where the page has none yet.
      const std::uint8_t* run = d + pos;
      const std::uint8_t* stop = FindStopByte(run + 1, d + length);
      if (s.RegionOpen == 0 && g.PageHasContent != 1 && AnyContentByte(run, stop)) g.PageHasContent = 1;
      pos = static_cast<std::int32_t>(stop - d);
      if (pos >= length) return leave(Skim::End);
      b = d[pos];
    }
    if (b == 0x0C) {
      // A form feed, read as TakeControlByte reads it and, outside a
      // region, counted as CountTokenPage counts it: it ends the page.
      CtrlToken& t = port.Token;
      t.Code = tok::Ff;
      t.ByteCount = 1;
      t.ParamCount = 0;
      t.Overlong = 0;
      t.Bytes[0] = b;
      s.TokenStart = pos++;
      s.TokenBytes = 1;
      s.HeadDone = 0;
      if (s.RegionOpen == 0) {
        EndPage(s, g, true);
        if (s.PageLimit == s.PageCount) return leave(Skim::Done);
      }
      continue;
    }
    std::uint64_t buf[2];
    const auto avail = static_cast<std::uint32_t>(length - pos);
    const std::uint8_t* at = d + pos;
    const std::uint64_t* words = avail >= 16 ? static_cast<const std::uint64_t*>(std::memcpy(buf, at, 16)) : nullptr;
    // A cursor or other ESC [ sequence that sets no state is only passed over,
    // and the plain bytes behind it with it: the next stop byte is looked
    // for beside the sequence's end, not after it.
    if (words != nullptr ? (words[0] & kTwoBytes) == kEscBracket : b == 0x1B && avail > 1 && at[1] == '[') {
      const std::uint8_t* const next = FindStopByte(at + 2, d + length);
      if (const std::int32_t end = StatelessCsiEnd(d, pos, length); end >= 0) {
        pos = end;
        const std::uint8_t* const run = d + pos;
        if (run < next) {
          if (s.RegionOpen == 0 && g.PageHasContent != 1 && AnyContentByte(run, next)) g.PageHasContent = 1;
          pos = static_cast<std::int32_t>(next - d);
        }
        continue;
      }
    }
    // The last kept command again, with nothing between that changes state.
    if (rep.Cmd.Len != 0 && s.RegionOpen == 0 && rep.Cmd.StandAt(at, avail, words)) {
      s.TokenStart = pos;
      pos += static_cast<std::int32_t>(rep.Cmd.Len);
      // A repeatable command that counts pages is a page-setup command.
      if (rep.CountsPages) PageSetupEndsPage(s, g);
      if (port.Services.AllocationAllowed) {
        const std::size_t growth = list.GrowthBytes();
        const std::size_t bytes = growth != 0 ? growth : rep.RecordBytes;
        if (!AllocationAllowed(port, bytes)) {
          ReportAllocFailure(port, __LINE__, bytes);
          rep.Cmd.Len = 0;
          return leave(Skim::Failed);
        }
      }
      if (list.RepeatLast()) {
        if (s.PageLimit == s.PageCount) return leave(Skim::Done);
        if (noHook && list.RepeatsInRun() && CountRepeats(port, list, pos))
          return leave(Skim::Done);
        continue;
      }
      // Not the list's last record any more: read as any other command.
      pos = s.TokenStart;
      rep.Cmd.Len = 0;
    }
    // A command kept lately, again: what reading it does, then, outside a
    // region, what keeping it does.
    GrScanArea::KnownCommand* k = nullptr;
    if (words != nullptr) {
      GrScanArea::KnownHeads& h = port.Heads;
      auto standsAt = [&](std::size_t i) {
        return (((words[0] ^ h.Word0[i]) & h.Mask0[i]) | ((words[1] ^ h.Word1[i]) & h.Mask1[i])) == 0;
      };
      std::size_t i = h.Next[lastKnown];
      if (!h.PrefixFree || !standsAt(i)) {
        i = h.MayStandAt(at) ? 0 : h.Word0.size();
        for (; i < h.Word0.size() && !standsAt(i); ++i) {
        }
        if (i < h.Word0.size()) h.Next[lastKnown] = static_cast<std::uint8_t>(i);
      }
      if (i < h.Word0.size()) {
        k = &port.KnownCommands[i];
        lastKnown = static_cast<std::uint8_t>(i);
        h.Last = lastKnown;
      }
    } else {
      for (GrScanArea::KnownCommand& known : port.KnownCommands)
        if (known.Cmd.StandAt(at, avail, nullptr)) {
          k = &known;
          break;
        }
    }
    if (k == nullptr) {
      s.Pos = pos;
      if (at[0] == 0x1B && avail > 2 && at[1] == 'Q' && SkimPageSkip(port)) {
        pos = s.Pos;
        if (s.PageLimit == s.PageCount) return leave(Skim::Done);
        continue;
      }
      return Skim::Token;
    }
    rep.Cmd.Len = 0;
    s.TokenStart = pos;
    pos += static_cast<std::int32_t>(k->Cmd.Len);
    if (k->Plain && noHook) {
      // Kept, outside a region, and nothing else: no page count to look at.
      if (s.RegionOpen != 0 || list.KeepStoredIfCan(k->Class, k->Droppable, k->Hint, k->RecordBytes)) continue;
      s.Pos = pos;
      if (!KeepKnownCommand(port, *k)) return Skim::Failed;
      if (s.PageLimit == s.PageCount) return leave(Skim::Done);
      continue;
    }
    if (k->Quick && noHook) {
      // As below, for a command that changes nothing but the list, its
      // region mark and the page count.
      if (k->Region != 0) MarkRegionAt(s, k->Region == 1, s.TokenStart, pos - 1);
      if (s.RegionOpen == 0) {
        if (list.KeepStoredIfCan(k->Class, k->Droppable, k->Hint, k->RecordBytes)) {
          if (k->Region == 1 && s.LastRegionMark == 1) s.RegionOpen = 1;
          if (k->Region == 2) s.LastRegionMark = 0;
          if (k->PageSetup) PageSetupEndsPage(s, g);
          if (k->Repeatable) RepeatableFromKnown(port, *k);
        } else {
          s.Pos = pos;
          if (!KeepKnownCommand(port, *k)) return Skim::Failed;
        }
      }
      if (s.PageLimit == s.PageCount) return leave(Skim::Done);
      continue;
    }
    s.Pos = pos;
    if (k->Effects & kEffectConfig) ApplyConfigEffects(k->Record.Token, port.Config);
    if (k->Region != 0) MarkRegionAt(s, k->Region == 1, s.TokenStart, pos - 1);
    if (s.RegionOpen == 0 && !KeepKnownCommand(port, *k)) return Skim::Failed;
    if (s.PageLimit == s.PageCount) return Skim::Done;
  }
}

StateRecordList* ScanToPage(GrScanArea& port) {
  ScanState& s = port.Scan;
  s.Data = port.ScanData;
  s.Length = std::max<std::int32_t>(port.ScanLength, 0);
  s.Pos = 0;
  s.Done = 0;
  s.PageLimit = port.ScanPageLimit;
  if (!port.RecordList) {
    const std::size_t bytes = 8 + 256 * sizeof(void*);
    if (!AllocationAllowed(port, bytes)) {
      ReportAllocFailure(port, __LINE__, bytes);
      return nullptr;
    }
    try {
      port.RecordList = std::make_unique<StateRecordList>();
    } catch (const std::bad_alloc&) {
      ReportAllocFailure(port, __LINE__, bytes);
      return nullptr;
    }
  }
  StateRecordList* list = port.RecordList.get();
  const bool inPlacePass = (port.Settings.PrivateFunc & 1) != 0;
  StateRecordList* result = list;

  while (true) {
    s.TokenBytes = 0;
    if ((s.BlockState | s.WaitFlag | s.SkipFlag) != 0 && ContinuePending(s, port.Token) != 0) break;
    if (s.Pos >= s.Length) break;
    const bool collecting = s.PageLimit > s.PageCount;
    if (collecting) {
      const Skim skim = SkimToToken(port, *list);
      if (skim == Skim::Failed) {
        result = nullptr;
        break;
      }
      if (skim == Skim::Done) s.Done = 1;
      if (skim != Skim::Token) break;
    } else {
      const std::uint8_t b = s.Data[s.Pos];
      // A run of printable bytes is page content and nothing more.
      if ((b >= 0x20 && b != 0x7F) && s.PageLimit == 0 && inPlacePass) {
        SkipContentRun(s);
        continue;
      }
    }
    port.Repeatable.Cmd.Len = 0;
    const int rc = GetCtrlToken(port.Token, s, port.Config);
    if (rc != 0 && s.HeadDone == 0) break;
    std::uint32_t known = 0;
    if (collecting && s.RegionOpen == 0 && CountUnlessState(port.Token, s, port.Geometry, &known)) {
      // Page content or nothing: no record to copy, adjust or keep.
    } else if (collecting && s.RegionOpen == 0 && PageSkipLeft(port, port.Token).value_or(0) < 0) {
      // A page skip wholly before the page is not kept: only its page
      // geometry and page count, as the classifier has them without a list.
      const std::uint8_t effects = CodeEffects(port.Token.Code);
      if (effects & kEffectGeometry) UpdatePageGeometry(port.Token, port.Geometry);
      if (effects & kEffectPages) CountCommandPage(port.Token.Code, s, port.Geometry);
    } else if (collecting && s.RegionOpen == 0) {
      StateRecord& work = port.WorkRecord;
      CopyToken(work.Token, port.Token);
      UpgradeResolution(port);
      const bool allowed = AdjustPageSkip(port);
      bool droppable = true;
      if (ClassifyStateRecord(work, s, allowed ? list : nullptr, port.Geometry, &droppable, &known) == 0) {
        bool keep = true;
        if (work.Token.Code == escq::SlRBrace) keep = AdjustFinishRecovery(port);
        if (keep) {
          const std::size_t growth = list->GrowthBytes();
          const std::size_t bytes = growth != 0 ? growth : StateRecordList::RecordBytes(work.Token);
          if (!AllocationAllowed(port, bytes)) {
            ReportAllocFailure(port, __LINE__, bytes);
            result = nullptr;
            break;
          }
          try {
            list->Append(work, droppable);
          } catch (const std::bad_alloc&) {
            ReportAllocFailure(port, __LINE__, bytes);
            result = nullptr;
            break;
          }
          const CtrlToken& kept = work.Token;
          if (rc == 0) RememberKnownCommand(port, known);
          if (!droppable && rc == 0 && kept.Overlong == 0 && kept.ByteCount <= port.Repeatable.Cmd.Bytes.size() &&
              RepeatableCommand(kept.Code) && s.Pos - s.TokenStart == static_cast<std::int32_t>(kept.ByteCount) &&
              std::memcmp(s.Data + s.TokenStart, kept.Bytes.data(), kept.ByteCount) == 0)
            RememberRepeatable(port, kept.Bytes.data(), kept.ByteCount, kept.Code, StateRecordList::RecordBytes(kept));
        }
      }
    } else if (s.PageLimit == 0) {
      CopyToken(port.WorkRecord.Token, port.Token);
      UpgradeResolution(port);
      if (inPlacePass) {
        if (rc != 0) break;
        continue;
      }
    }
    if (s.PageLimit == s.PageCount) {
      s.Done = 1;
      break;
    }
    if (rc != 0) break;
    if (s.Pos >= s.Length) break;
  }
  port.ScanConsumed = s.Pos;
  port.ScanPagesCounted = s.PageCount;
  port.ScanDone = s.Done;
  return result;
}

void ResetScanner(GrScanArea& port) {
  port.Scan = ScanState{};
  port.RecordList.reset();
  port.Repeatable.Cmd.Len = 0;
  port.ForgetKnownCommands();
  port.Config = TokenConfig{};
  port.Geometry = PageGeometry{};
  if (port.Config.StartResolution == 400) {
    port.Geometry.Pitch = 96;
    port.Geometry.CharSet = port.Geometry.AltCharSet = 0x4000000;
  }
}

// ---- header text ----

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Decimal number as the C library reads it: leading white space, a sign,
// digits up to the first other byte; saturating at the i32 range.
std::int32_t ReadNumber(std::string_view v, std::size_t maxChars) {
  v = v.substr(0, maxChars);
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  std::int64_t n = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    n = n * 10 + (v[i++] - '0');
    if (n > std::int64_t{INT_MAX} + 1) n = std::int64_t{INT_MAX} + 1;
  }
  if (neg) n = -n;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, INT_MIN, INT_MAX));
}

bool IsLeadByte932(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The longest prefix of at most maxBytes that does not split a double-byte character.
std::string_view AnsiCut(std::string_view s, std::size_t maxBytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t w = IsLeadByte932(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
    if (i + w > maxBytes) break;
    i += w;
  }
  return s.substr(0, i);
}

template <std::size_t N>
void PutWide(std::array<char16_t, N>& field, std::u16string_view text) {
  field.fill(0);
  std::copy_n(text.begin(), std::min(text.size(), N - 1), field.begin());
}

template <std::size_t N>
void PutAnsiAsWide(GrScanArea& port, std::array<char16_t, N>& field, std::string_view ansi) {
  if (port.Services.AnsiToWide) {
    PutWide(field, port.Services.AnsiToWide(ansi));
  } else {
    std::u16string w(ansi.begin(), ansi.end());
    PutWide(field, w);
  }
}

// UTF-16 little-endian bytes copied into a field (at most maxBytes).
template <std::size_t N>
void PutUtf16Bytes(std::array<char16_t, N>& field, std::string_view bytes, std::size_t maxBytes) {
  field.fill(0);
  bytes = bytes.substr(0, std::min(maxBytes, (N - 1) * 2));
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    field[i / 2] = static_cast<char16_t>(lo | (hi << 8));
  }
}

template <std::size_t N>
void PutBytes(std::array<char, N>& field, std::string_view text) {
  field.fill(0);
  std::copy_n(text.begin(), std::min(text.size(), N - 1), field.begin());
}

// Text of "FRM=" or "OVD=": to the line end, or to the first pair of zero
// bytes (a UTF-16 terminator for text code 2, the end of the string for 1).
std::string_view FieldText(std::string_view raw, std::string_view cstr, int textCode) {
  if (textCode == 1) return cstr;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
    if (raw[i] == 0 && raw[i + 1] == 0) return raw.substr(0, i);
  return raw;
}

void ClearFlagsOfInvalidHeader(JobAttrInfo& a) {
  a.FormFlag = a.MsgFlags = a.MsgExtraFlag = a.CopyFlag = a.NupFlag = a.OverlayFlag = a.DchFlag = 0;
  a.MpyFlag = a.CpsFlag = a.NapFlag = a.PaperSizeFlag = a.FflFlag = a.PawFlag = 0;
}

}  // namespace

void ParseJobAttributes(GrScanArea& port, std::uint8_t* text, std::int32_t length, JobAttrInfo& a) {
  int textCode = 0;
  port.MpyLinePos = -1;
  port.MpyLineLength = 0;
  const auto total = static_cast<std::size_t>(std::max<std::int32_t>(length, 0));
  const std::string_view all(reinterpret_cast<const char*>(text), total);
  std::size_t pos = 0;
  while (pos < total) {
    std::size_t lf = all.find('\n', pos);
    if (lf == std::string_view::npos) lf = total;
    const std::size_t lineStart = pos;
    const std::size_t lineLen = lf - pos;
    pos = lf + 1;
    const std::string_view raw = all.substr(lineStart, std::min(lineLen, kHeaderLineBytes));
    const std::string_view line = raw.substr(0, std::min(raw.find('\0'), raw.size()));
    if (line.empty() || static_cast<unsigned char>(line[0]) < 0x25 || static_cast<unsigned char>(line[0]) > 0x50)
      continue;

    if (StartsWith(line, "%%%=PjI")) {
      const std::size_t c1 = line.find(',');
      const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
      if (c2 == std::string_view::npos) continue;
      const std::string_view code = line.substr(c2 + 1);
      textCode = code == "SJIS" ? 1 : code == "UNIC" ? 2 : 0;
    } else if (StartsWith(line, "BNR=")) {
      const std::string_view v = line.substr(4);
      a.BannerRequest = StartsWith(v, "FRONT") ? 1 : StartsWith(v, "END") ? 2 : StartsWith(v, "BOTH") ? 3
                        : StartsWith(v, "NON") ? -1 : StartsWith(v, "NX") ? 4 : 0;
    } else if (StartsWith(line, "CPY=")) {
      a.CopyCount = ReadNumber(line.substr(4), 12);
      a.CopyFlag = 1;
    } else if (StartsWith(line, "CPS=")) {
      const std::int32_t n = ReadNumber(line.substr(4), 11);
      if (n >= 1) {
        a.CpsValue = n;
        a.CpsFlag = 1;
      } else {
        a.CpsValue = 1;
      }
    } else if (StartsWith(line, "DCH=")) {
      a.DchValue = ReadNumber(line.substr(4), 12);
      a.DchFlag = 1;
    } else if (StartsWith(line, "DUP=")) {
      a.DuplexMode = StartsWith(line.substr(4), "1") ? 2 : 1;
    } else if (StartsWith(line, "EMU=")) {
      const std::string_view v = line.substr(4);
      a.Emulation = StartsWith(v, "GR") ? 1 : StartsWith(v, "FNP") ? 2 : -1;
      if (port.ReleaseDelay() && port.Services.SetContJobEmulation) port.Services.SetContJobEmulation(a.Emulation);
    } else if (StartsWith(line, "FFL=")) {
      a.FflValue = ReadNumber(line.substr(4), 12);
      a.FflFlag = 1;
      port.FormLength = a.FflValue;
    } else if (StartsWith(line, "FRM=")) {
      if (textCode == 0) continue;
      const std::string_view v = FieldText(raw.substr(4), line.substr(4), textCode);
      if (textCode == 1)
        PutAnsiAsWide(port, a.FormName, AnsiCut(v, 70));
      else
        PutUtf16Bytes(a.FormName, v, 70);
      a.FormFlag = 1;
    } else if (StartsWith(line, "MSG=")) {
      const std::string_view v = line.substr(4);
      if (v.size() < 5) continue;
      const std::size_t c1 = v.find(',');
      if (c1 == std::string_view::npos) continue;
      const std::size_t c2 = v.find(',', c1 + 1);
      const std::string_view msg = v.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
      PutBytes(a.MsgText, msg.substr(0, 255));
      a.MsgFlags |= 1;
      if (c2 != std::string_view::npos) {
        PutAnsiAsWide(port, a.MsgExtraText, AnsiCut(v.substr(c2 + 1), 55));
        a.MsgExtraFlag = 1;
      }
    } else if (StartsWith(line, "MSG2=NAME,")) {
      PutBytes(a.Msg2Name, line.substr(10, 255));
      a.MsgFlags |= 2;
    } else if (StartsWith(line, "MPY=")) {
      a.MpyCount = ReadNumber(line.substr(4), 12);
      a.MpyFlag = 1;
      if (port.ReleaseDelay()) {
        port.MpyLinePos = static_cast<std::int32_t>(lineStart);
        port.MpyLineLength = static_cast<std::int32_t>(lineLen);
      }
    } else if (StartsWith(line, "MUP=")) {
      a.MupValue = ReadNumber(line.substr(4), 12);
    } else if (StartsWith(line, "NAP=")) {
      const std::int32_t n = ReadNumber(line.substr(4), 11);
      if (n >= 1) {
        a.NapValue = n;
        a.NapFlag = 1;
      } else {
        a.NapValue = 1;
      }
    } else if (StartsWith(line, "NUP=")) {
      a.NupCount = ReadNumber(line.substr(4), 12);
      a.NupFlag = 1;
    } else if (StartsWith(line, "OVD=")) {
      if (textCode == 0) continue;
      const std::string_view v = FieldText(raw.substr(4), line.substr(4), textCode);
      if (v.empty()) continue;
      if (textCode == 1)
        PutAnsiAsWide(port, a.OverlayName, AnsiCut(v, 255));
      else
        PutUtf16Bytes(a.OverlayName, v, 510);
      a.OverlayFlag = 1;
    } else if (StartsWith(line, "PAW=")) {
      a.PawValue = ReadNumber(line.substr(4), 12);
      a.PawFlag = 1;
      port.PrintWidth = a.PawValue;
    } else if (StartsWith(line, "PSZ=")) {
      PutBytes(a.PaperSize, line.substr(4, 7));
      a.PaperSizeFlag = 1;
    }
  }

  // The monitor makes the copies itself: the printer is asked for one.
  if ((a.Emulation == 0 || a.Emulation == 1) && port.ReleaseDelay() && a.MpyFlag == 1 && a.MpyCount > 1) {
    a.CopyCount = a.MpyCount;
    if (port.MpyLinePos >= 0 && port.MpyLineLength >= 5 &&
        static_cast<std::size_t>(port.MpyLinePos) + static_cast<std::size_t>(port.MpyLineLength) <= total) {
      std::uint8_t* l = text + port.MpyLinePos;
      std::memcpy(l, "MPY=1", 5);
      if (port.MpyLineLength > 5) l[5] = 0;
    }
  }
  if (textCode == 0) ClearFlagsOfInvalidHeader(a);
}

void ReadJobAttrHeader(GrScanArea& port, ScanState& scan, JobAttrInfo& attr) {
  const std::uint8_t* d = scan.Data;
  const auto n = static_cast<std::size_t>(std::max<std::int32_t>(scan.Length, 0));
  static constexpr std::uint8_t kLead[4] = {0x1B, 'Q', '0', ';'};
  for (std::size_t i = 0; i < 4 && i < n; ++i)
    if (d[i] != kLead[i]) return;
  if (n < 4) {
    attr.HeaderState = 2;
    return;
  }
  std::size_t i = 4;
  std::size_t digits = 0;
  std::uint64_t textLen = 0;
  while (i < n && d[i] != '/') {
    if (d[i] < '0' || d[i] > '9' || digits == kHeaderMaxDigits) return;
    textLen = std::min<std::uint64_t>(textLen * 10 + (d[i] - '0'), 1000000);
    ++digits;
    ++i;
  }
  if (i >= n) {
    attr.HeaderState = 2;  // the length field goes on in the next data
    return;
  }
  if (textLen > static_cast<std::uint64_t>(kHeaderMaxText)) return;
  const std::uint64_t whole = textLen + 6 + digits;
  if (whole > kHeaderHoldBytes) return;  // could never be gathered whole
  if (i + 1 >= n) {
    attr.HeaderState = 2;  // the grave accent is still to come
    return;
  }
  if (d[i + 1] != 0x60) return;
  attr.HeaderLength = static_cast<std::uint16_t>(whole);
  const std::size_t textStart = i + 2;
  if (textStart + textLen > n) {
    attr.HeaderState = 2;
    return;
  }
  std::vector<std::uint8_t> work(kHeaderWorkBytes, 0);
  std::memcpy(work.data(), d + textStart, textLen);
  attr.HeaderFound = 1;
  ParseJobAttributes(port, work.data(), static_cast<std::int32_t>(textLen), attr);
  if (port.ReleaseDelay()) std::memcpy(scan.Data + textStart, work.data(), textLen);
}

StateRecordList* ScanJobData(GrScanArea& port, ScanMode mode) {
  switch (mode) {
    case ScanMode::Reset:
      ResetScanner(port);
      return nullptr;
    case ScanMode::ToPage:
      return ScanToPage(port);
    case ScanMode::Free:
      port.RecordList.reset();
      port.Repeatable.Cmd.Len = 0;
      port.ForgetKnownCommands();
      return nullptr;
    case ScanMode::Header:
      port.Scan.Data = port.ScanData;
      port.Scan.Length = std::max<std::int32_t>(port.ScanLength, 0);
      port.Scan.Pos = 0;
      port.Token.Clear();
      ReadJobAttrHeader(port, port.Scan, port.Attr);
      return nullptr;
  }
  return nullptr;
}

void GrScanArea::ForgetKnownCommands() {
  for (KnownCommand& k : KnownCommands) k.Cmd.Len = 0;
  Heads = KnownHeads{};
}

void GrScanArea::CommandBytes::Set(const std::uint8_t* from, std::uint32_t n) {
  Len = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(Bytes.size()));
  Bytes.fill(0);
  std::memcpy(Bytes.data(), from, Len);
  std::memcpy(Words.data(), Bytes.data(), sizeof Words);
  // The mask as bytes, so that it covers the first Len bytes in any byte order.
  std::array<std::uint8_t, 16> mask{};
  std::fill_n(mask.begin(), Len, std::uint8_t{0xFF});
  std::memcpy(Masks.data(), mask.data(), sizeof Masks);
}

void UpgradeResolution(GrScanArea& port) {
  if ((port.Settings.PrivateFunc & 1) == 0) return;
  ScanState& s = port.Scan;
  auto raise = [](std::uint8_t* p, std::size_t avail) {
    // Three digits right after ESC Q, not followed by a fourth.
    if (avail < 3) return;
    for (int k = 0; k < 3; ++k)
      if (p[k] < '0' || p[k] > '9') return;
    if (avail > 3 && p[3] >= '0' && p[3] <= '9') return;
    const int v = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    if (v == 240)
      std::memcpy(p, "400", 3);
    else if (v == 400)
      std::memcpy(p, "600", 3);
  };
  if (s.PageLimit < 1) {
    if (port.Token.Code != escq::ExA || s.Data == nullptr) return;
    const std::int32_t at = s.TokenStart + 2;
    if (at < 0 || at >= s.Length) return;
    raise(s.Data + at, static_cast<std::size_t>(s.Length - at));
  } else {
    CtrlToken& t = port.WorkRecord.Token;
    if (t.Code != escq::ExA || !t.ParamPresent(0) || t.ByteCount < 5) return;
    const std::uint32_t v = t.ParamValue(0);
    if (v != 240 && v != 400) return;
    raise(t.Bytes.data() + 2, t.ByteCount - 2);
    if (t.Bytes[2] == '4' && v == 240) t.Params[0].Value = 400;
    if (t.Bytes[2] == '6' && v == 400) t.Params[0].Value = 600;
  }
}

}  // namespace ktr::grcat
