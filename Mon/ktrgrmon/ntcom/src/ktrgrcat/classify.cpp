// State-record classifier, page geometry and page counting of a resend scan.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>

#include "ktrgrcat/tokenizer.h"

namespace ktr::grcat {

namespace {

// State classes. Commands that share a class replace one another; the
// character patterns take the current character set plus pitch instead.
enum Cls : std::int32_t {
  // Class numbers double as indexes into the slot table of StateRecordList and are packed into 16
  // bits, so new ones must stay small and non-negative.
  kNone = 0,
  // replacing, shared
  cEscCharset = 1, cFsHash, cSpA, cSpG, cSpd, cFsJ, cFsN, cExl,
  // replacing, one command each
  cFsDollar, cFsAmp, cFsApos, cFsPattern0, cCsiB, cCsiE, cSpAt, cSpK, cSpQ, cSpZ, cSpGrave, cSpl, cSpp,
  cSpq, cSpt, cSpx, cSpy, cSpRBrace, cSpTilde, cExB, cExD, cExH, cExM, cExq, cExs, cExu, cExv, cExw,
  cExTilde, cExR, cExY, cSlBar, cSlq, cSlLBrace, cSlz, cSlx, cSlw, cSlRBrace, cSls,
  // replacing, by parameter
  cFsLParen, cFsStarA, cFsStarB, cCsimA, cCsimB, cSpBsA, cSpBsB, cSpBrA, cSpBrB, cSpBr0, cExJ569,
  // reset commands (kept, dropping the classes they reset)
  cExAt, cExF, cExBackslash, cSly, cExW, cEscA, cCsiG, cFsRParen,
  // kept without replacing
  cReset, cFsZero, cExA, cExC, cExI, cExJ, cExK, cExN, cExP, cExQ, cExX, cExd, cExk, cExp, cHashAt,
  // cRegionEnd has to remain the last enumerator, because the size check behind Pack tests it on
  // behalf of the whole list.
  cSpN, cSpN2, cSpO, cSlp, cRegionStart, cRegionEnd,
};

// The group decides what happens to a token. Content only marks the page as used. Replace drops
// the earlier record of its class, Reset drops a list of classes, and Keep is appended without
// dropping anything. Pattern replaces like Replace, but under a class computed from the geometry.
// None sets no state.
enum class Group { None, Content, Replace, Reset, Keep, Pattern };

struct Info {
  Group group = Group::None;
  std::int32_t cls = kNone;
};

// An absent first parameter counts as a match, so the bare command falls into the same class as
// its listed values. FsStar without a parameter or with 4 gives cFsStarA, while FsStar with 5
// gives cFsStarB.
bool ParamAbsentOrIn(const CtrlToken& t, std::initializer_list<std::uint32_t> values) {
  if (!t.ParamPresent(0)) return true;
  return std::find(values.begin(), values.end(), t.ParamValue(0)) != values.end();
}

// The result depends on the code and the first parameter alone, not on geometry or earlier tokens.
// That is why CountUnlessState can hand it on in packed form and ClassifyStateRecord can use it
// without asking again.
Info ClassOf(const CtrlToken& t) {
  using namespace escq;
  const std::uint32_t c = t.Code;
  const std::uint32_t p0 = t.ParamValue(0);
  // Presence is tested apart from the value because the two differ for some commands: FsLParen
  // with an explicit 0 joins cFsN, while FsLParen without a parameter has a class of its own.
  const bool has0 = t.ParamPresent(0);
  switch (c) {
    case tok::Printable: case tok::Blank: case tok::EscL:
    case SpV: case SpW: case SpX: case Spf: case Spg: case Sph: case Exa:
    case Exx: case Exy: case Exz: case ExLBrace: case ExBar: case ExRBrace:
    case ExDel: case HashA: case SlTilde: case Exe: case Exf:
      return {Group::Content, kNone};

    case tok::EscDollarAt: case tok::EscDollarB: case tok::EscDollarD: case tok::EscDollarF: case tok::EscParenH:
      return {Group::Replace, cEscCharset};
    case tok::FsHash: case tok::CsiN: return {Group::Replace, cFsHash};
    case SpA: case SpB: return {Group::Replace, cSpA};
    case SpG: case SpH: case tok::FsPercent: return {Group::Replace, cSpG};
    case Spd: case tok::FsMinus: case tok::FsDot: return {Group::Replace, cSpd};
    case tok::FsJ: case tok::FsK: return {Group::Replace, cFsJ};
    case tok::FsN: case tok::FsO: case tok::FsP: case tok::FsQ: case tok::FsT: case tok::FsU: case SpBar:
      return {Group::Replace, cFsN};
    case Exl: case Exm: case Exn: case Exb: case Exc: return {Group::Replace, cExl};

    case tok::FsDollar: return {Group::Replace, cFsDollar};
    case tok::FsAmp: return {Group::Replace, cFsAmp};
    case tok::FsApos: return {Group::Replace, cFsApos};
    case tok::FsPattern: return {Group::Replace, cFsPattern0};
    // No class can be given here, since it depends on the character set and pitch in force.
    // ClassifyStateRecord fills it in.
    case tok::FsPatternWide: case SpD: return {Group::Pattern, kNone};
    case tok::CsiB: return {Group::Replace, cCsiB};
    case tok::CsiE: return {Group::Replace, cCsiE};
    case SpAt: return {Group::Replace, cSpAt};
    case SpK: return {Group::Replace, cSpK};
    case SpQ: return {Group::Replace, cSpQ};
    case SpZ: return {Group::Replace, cSpZ};
    case SpGrave: return {Group::Replace, cSpGrave};
    case Spl: return {Group::Replace, cSpl};
    case Spp: return {Group::Replace, cSpp};
    case Spq: return {Group::Replace, cSpq};
    case Spt: return {Group::Replace, cSpt};
    case Spx: return {Group::Replace, cSpx};
    case Spy: return {Group::Replace, cSpy};
    case SpRBrace: return {Group::Replace, cSpRBrace};
    case SpTilde: return {Group::Replace, cSpTilde};
    case ExB: return {Group::Replace, cExB};
    case ExD: return {Group::Replace, cExD};
    case ExH: return {Group::Replace, cExH};
    case ExM: return {Group::Replace, cExM};
    case Exq: return {Group::Replace, cExq};
    case Exs: return {Group::Replace, cExs};
    case Exu: return {Group::Replace, cExu};
    case Exv: return {Group::Replace, cExv};
    case Exw: return {Group::Replace, cExw};
    case ExTilde: return {Group::Replace, cExTilde};
    case ExR: return {Group::Replace, cExR};
    case ExY: return {Group::Replace, cExY};
    case SlBar: return {Group::Replace, cSlBar};
    case Slq: return {Group::Replace, cSlq};
    case SlLBrace: return {Group::Replace, cSlLBrace};
    case Slz: return {Group::Replace, cSlz};
    case Slx: return {Group::Replace, cSlx};
    case Slw: return {Group::Replace, cSlw};
    case SlRBrace: return {Group::Replace, cSlRBrace};
    case Sls: return {Group::Replace, cSls};

    case tok::FsLParen: return {Group::Replace, has0 && p0 == 0 ? cFsN : cFsLParen};
    case tok::FsStar: return {Group::Replace, ParamAbsentOrIn(t, {0, 1, 2, 3, 4, 9}) ? cFsStarA : cFsStarB};
    // With 3 the command takes the place of FsHash and CsiN; otherwise it takes the place of SpAt.
    // Sharing the class is what makes the later of two such commands drop the earlier.
    case tok::CsiSmallG: return {Group::Replace, has0 && p0 == 3 ? cFsHash : cSpAt};
    // Three classes by value: absent, 0, 2 or 4 give cCsimA, 10 and 11 share cFsN, and the rest,
    // such as 7, give cCsimB. The first test also catches the absent parameter, so the second can
    // rely on p0.
    case tok::CsiM:
      if (ParamAbsentOrIn(t, {0, 2, 4})) return {Group::Replace, cCsimA};
      if (p0 == 10 || p0 == 11) return {Group::Replace, cFsN};
      return {Group::Replace, cCsimB};
    case SpBackslash: return {Group::Replace, ParamAbsentOrIn(t, {0, 1, 2, 3}) ? cSpBsA : cSpBsB};
    // Absent and 0 to 2 form one class, 10 to 12 another, and other values such as 3 a third. Each
    // replaces only within its own class.
    case SpLBracket:
      if (!has0 || p0 <= 2) return {Group::Replace, cSpBr0};
      return {Group::Replace, (p0 >= 10 && p0 <= 12) ? cSpBrA : cSpBrB};
    // UpdateGeometry makes the same test for 5, 6 and 9: those values leave the geometry alone,
    // the others reset it. The two places have to agree.
    case ExJ:
      if (has0 && (p0 == 5 || p0 == 6 || p0 == 9)) return {Group::Replace, cExJ569};
      return {Group::Keep, cExJ};

    case ExAt: return {Group::Reset, cExAt};
    case ExF: return {Group::Reset, cExF};
    case ExBackslash: return {Group::Reset, cExBackslash};
    case Sly: return {Group::Reset, cSly};
    case ExW: return {Group::Reset, cExW};
    case tok::EscA: return {Group::Reset, cEscA};
    case tok::CsiG: return {Group::Reset, cCsiG};
    case tok::FsRParen: return {Group::Reset, cFsRParen};

    case tok::EscReset: case tok::FsRBracket: return {Group::Keep, cReset};
    case tok::FsZero: return {Group::Keep, cFsZero};
    case ExA: return {Group::Keep, cExA};
    case ExC: return {Group::Keep, cExC};
    case ExI: return {Group::Keep, cExI};
    case ExK: return {Group::Keep, cExK};
    case ExN: return {Group::Keep, cExN};
    case ExP: return {Group::Keep, cExP};
    case ExQ: return {Group::Keep, cExQ};
    case ExX: return {Group::Keep, cExX};
    case Exd: return {Group::Keep, cExd};
    case Exk: return {Group::Keep, cExk};
    case Exp: return {Group::Keep, cExp};
    case HashAt: return {Group::Keep, cHashAt};
    case Spn: return {Group::Keep, cSpN};
    case Spn2: return {Group::Keep, cSpN2};
    case Spo: return {Group::Keep, cSpO};
    case Slp: return {Group::Keep, cSlp};
    // Only an explicit 1 starts a region; an absent parameter or another value ends it. Both marks
    // are kept in order, as neither drops the other.
    case Exj: return {Group::Keep, has0 && p0 == 1 ? cRegionStart : cRegionEnd};
    // Tokens that set no state and leave no mark on the page end here, the form feed among them.
    // CountUnlessState deals with that one by its code.
    default: return {Group::None, kNone};
  }
}

// Classes that a reset command drops before it is kept.
std::span<const std::int32_t> ResetDrops(std::int32_t cls) {
  // The arrays are static because the returned span points into them. Each list names the
  // command's own class too, so a repeated reset also removes its predecessor.
  static constexpr std::int32_t kAt[] = {cExAt, cExF, cExBackslash, cSly, cSpA, cSpK, cExH};
  // cExAt is missing here on purpose of the order between the resets: after ExAt then ExF both
  // records stay, while after ExF then ExAt only the ExAt record does.
  static constexpr std::int32_t kF[] = {cExF, cExBackslash, cSly, cSpA, cSpK, cExH};
  static constexpr std::int32_t kW[] = {cExW};
  static constexpr std::int32_t kEscA[] = {cEscA, cSpG};
  static constexpr std::int32_t kCsiG[] = {cCsiG, cSpG};
  static constexpr std::int32_t kFsR[] = {cFsRParen, cSpQ};
  switch (cls) {
    case cExAt: return kAt;
    case cExF: case cExBackslash: case cSly: return kF;
    case cExW: return kW;
    case cEscA: return kEscA;
    case cCsiG: return kCsiG;
    case cFsRParen: return kFsR;
    default: return {};
  }
}

// The key starts with a fixed five bytes, the pattern flag and the raw class number, so the
// character bytes appended later cannot be mistaken for part of the class. The caller's string is
// reused to save an allocation per lookup.
void ClassKey(std::int32_t pattern, std::int32_t cls, std::string& k) {
  k.assign(1 + sizeof(cls), '\0');
  k[0] = static_cast<char>(pattern);
  std::memcpy(k.data() + 1, &cls, sizeof(cls));
}

// These commands go through PageSetupEnds in CountPage, unlike a form feed. SpLBracket is left out
// because its effect depends on PageBreakState.
constexpr bool IsPageSetup(std::uint32_t c) {
  using namespace escq;
  switch (c) {
    case ExBackslash: case ExP: case Exd: case ExAt: case ExF: case ExA: case ExI: case ExJ: case Spn: case Spn2:
    case SpA: case SpB: case ExB: case ExH: case tok::EscReset: case tok::FsRBracket: case Slp: case Slq:
    case SlLBrace: case Slz: case Sly: case Slx: case SlRBrace: case Sls:
      return true;
    default:
      return false;
  }
}

// The codes UpdateGeometry and ApplyConfigEffects act on.
constexpr bool ChangesGeometry(std::uint32_t c) {
  using namespace escq;
  // This list has to cover the cases of UpdateGeometry. A code handled there but missing here gets
  // no geometry bit in kCodeEffects, and ClassifyStateRecord would then skip its update.
  switch (c) {
    case tok::EscReset: case tok::FsRBracket: case ExI: case ExP: case Exd: case Slp: case ExJ: case ExA: case ExC:
    case tok::FsRParen: case ExB: case tok::FsZero: case ExN: case ExQ: case Spn: case Spn2: case ExW: case Slx:
    case SpLBracket:
      return true;
    default:
      return false;
  }
}
constexpr bool ChangesConfig(std::uint32_t c) {
  using namespace escq;
  // ClassifyStateRecord does not act on this bit; it is only published through kCodeEffects.
  switch (c) {
    case tok::EscReset: case tok::EscA: case tok::FsRBracket: case tok::FsZero: case ExA: case ExP: case Exd: case Slp:
    case ExI: case ExJ: case ExN:
      return true;
    default:
      return false;
  }
}

// CharSet, Pitch, FormOrigin, Duplex and PageBreakState are left as they are, so a reset does not
// forget the character set under which patterns are filed.
void ResetGeometry(PageGeometry& g) {
  g.BaseResolution = 180;
  g.Unit = 1;
  g.Offset = 0;
  // The limit is tested before adding, as a 32-bit sum would wrap to a small value. With an origin
  // of 36 the form ends at 2484; an origin too near the top gives 0xFFFFFFFF.
  g.FormEnd = g.FormOrigin > 0xFFFFFFFFu - 2448 ? 0xFFFFFFFFu : g.FormOrigin + 2448;
  g.AltCharSet = 0;
  g.ProportionalFlag = 0;
}

// Parameters come from the job and may be large. The product is formed in 64 bits and held at the
// top: 65536 times 65536 gives 0xFFFFFFFF instead of wrapping to 0.
std::uint32_t SatMul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t n = std::uint64_t{a} * b;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}
std::uint32_t SatAdd(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t n = std::uint64_t{a} + b;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

void UpdateGeometry(const CtrlToken& t, PageGeometry& g) {
  using namespace escq;
  const std::uint32_t p0 = t.ParamValue(0);
  const bool has0 = t.ParamPresent(0);
  switch (t.Code) {
    case tok::EscReset: case tok::FsRBracket: case ExI: case ExP: case Exd: case Slp:
      ResetGeometry(g);
      break;
    case ExJ:
      if (!(has0 && (p0 == 5 || p0 == 6 || p0 == 9))) ResetGeometry(g);
      break;
    case ExA:
      // The reset has to come first, since it writes 180 into BaseResolution and would undo the
      // value set below.
      ResetGeometry(g);
      if (has0) {
        // 200 is treated as 240 both here and in CharSet. For 200 the digits read as 0x200, become
        // 0x240, and CharSet ends as 0x02400000. A value of 180 leaves CharSet unchanged.
        g.BaseResolution = p0 == 200 ? 240 : p0;
        if (p0 != 180) {
          std::uint32_t hex = DecimalDigitsAsHex(p0);
          if (hex == 0x200) hex = 0x240;
          g.CharSet = hex << 16;
        }
      }
      break;
    case ExC:
      // The parameters are in reverse order of the fields: the second is the resolution, the first
      // the unit.
      g.BaseResolution = t.ParamValue(1);
      g.Unit = p0;
      break;
    case tok::FsRParen:
      // The length is the product of both parameters, measured from the current origin: an origin
      // of 36 with 66 and 30 gives 36 + 1980 = 2016.
      g.FormEnd = SatAdd(g.FormOrigin, SatMul(p0, t.ParamValue(1)));
      break;
    case ExB:
      // FormEnd does not move with the origin. The new origin takes effect there at the next
      // FsRParen or geometry reset.
      g.FormOrigin = has0 ? p0 : 36;
      break;
    case tok::FsZero:
      g.Pitch = DecimalDigitsAsHex(p0);
      break;
    // The digits go into the upper half so that Pitch can be added below them to form a pattern
    // class. A result of zero makes ClassifyStateRecord fall back to CharSet.
    case ExN:
      g.AltCharSet = DecimalDigitsAsHex(p0) << 16;
      break;
    case ExQ:
      g.ProportionalFlag = (has0 && p0 == 1) ? 1 : 0;
      break;
    case Spn: case Spn2:
      g.AltCharSet = 0;
      g.ProportionalFlag = 0;
      break;
    case ExW: case Slx:
      // The text is tested, not the number, so "01" counts as 0 as well. No case here clears
      // Duplex once it is set.
      if (!t.ParamText(0).starts_with('0')) g.Duplex = 1;
      break;
    case SpLBracket:
      // Only absent, 0 and 1 change the state. With a value such as 2 the earlier state stands,
      // and CountPage then acts on that.
      if (!has0 || p0 == 0) g.PageBreakState = 0;
      else if (p0 == 1) g.PageBreakState = 1;
      break;
    default: break;
  }
}

void PageSetupEnds(ScanState& s, PageGeometry& g) { PageSetupEndsPage(s, g); }

// For SpLBracket the geometry must already be updated, because its own parameter decides the
// outcome: a 1 sets PageBreakState to 1 and so ends the page with the same command.
void CountPage(std::uint32_t code, ScanState& s, PageGeometry& g) {
  if (code == tok::Ff) {
    EndPage(s, g, true);
  } else if (code == escq::SpLBracket) {
    if (g.PageBreakState == 1)
      EndPage(s, g, true);
    else if (g.PageBreakState == 0)
      PageSetupEnds(s, g);
  } else if (IsPageSetup(code)) {
    PageSetupEnds(s, g);
  }
}

// A reset command frees every record of the classes it resets, its own among them.
void DropResetRecords(StateRecordList& list, std::int32_t cls) {
  for (std::int32_t c : ResetDrops(cls)) list.DropAll(c);
}

}  // namespace

// Both storing and dropping build their key here, so a record is found again only if these bytes
// match. Ordinary commands are told apart by class alone, patterns also by their character.
void PutStateKey(const StateRecord& r, std::string& k) {
  ClassKey(r.PatternClass, r.Class, k);
  if (r.PatternClass || r.Token.Code == tok::FsPattern) {
    // The head up to and including the character code: FS 2, the selector and
    // the code (5 bytes); ESC Q p0 " D" and the code (7 bytes for a one-digit p0).
    std::size_t n = 5;
    // The character code moves with the number of digits in p0, so its end is taken from the third
    // parameter. At offset 6 the head is 7 bytes long; one more digit makes it 8. A shorter token
    // is cut at its own length below.
    if (r.Token.Code == escq::SpD && r.Token.ParamCount >= 3) n = r.Token.Params[2].Offset + 1;
    k.append(reinterpret_cast<const char*>(r.Token.Bytes.data()), std::min<std::size_t>(n, r.Token.ByteCount));
  }
}

std::string StateKey(const StateRecord& r) {
  std::string k;
  PutStateKey(r, k);
  return k;
}

namespace {
// The group lies in the upper 16 bits and the class in the lower: Replace with cEscCharset gives
// 0x20001.
std::uint32_t Pack(const Info& info) {
  return static_cast<std::uint32_t>(info.group) << 16 | static_cast<std::uint16_t>(info.cls);
}
Info Unpack(std::uint32_t known) {
  return {static_cast<Group>(known >> 16), static_cast<std::int16_t>(known & 0xFFFF)};
}
// Unpack reads the class back as a signed 16-bit number, so a class above this bound would come
// back negative.
static_assert(cRegionEnd < 0x7FFF);
}  // namespace

const std::array<std::uint8_t, 0x1000> kCodeEffects = [] {
  std::array<std::uint8_t, 0x1000> a{};
  for (std::uint32_t c = 0; c < a.size(); ++c) {
    // The form feed and SpLBracket are added by hand because IsPageSetup leaves them out. The
    // three terms together have to match the branches of CountPage.
    const bool pages = c == tok::Ff || c == escq::SpLBracket || IsPageSetup(c);
    a[c] = static_cast<std::uint8_t>((ChangesGeometry(c) ? kEffectGeometry : 0) | (pages ? kEffectPages : 0) |
                                     (ChangesConfig(c) ? kEffectConfig : 0));
  }
  return a;
}();

// True means the token is fully dealt with. False means it sets state and nothing has been counted
// yet, so it still has to go through ClassifyStateRecord; `known` then carries its class to spare
// a second ClassOf.
bool CountUnlessState(const CtrlToken& token, ScanState& scan, PageGeometry& g, std::uint32_t* known) {
  const Info info = ClassOf(token);
  if (info.group == Group::Content) {
    g.PageHasContent = 1;
  } else if (info.group != Group::None) {
    if (known) *known = Pack(info);
    return false;
  }
  // Of the page-counting tokens only the form feed sets no state.
  if (token.Code == tok::Ff) EndPage(scan, g, true);
  return true;
}

// Returns 0 when the record is to be kept, which is left to the caller, and 1 otherwise.
// `droppable` is written only with a 0. Geometry and page counting happen either way, also for a
// null list and for overlong or malformed tokens, which are not kept.
int ClassifyStateRecord(StateRecord& record, ScanState& scan, StateRecordList* list, PageGeometry& g,
                        bool* droppable, const std::uint32_t* known) {
  const CtrlToken& t = record.Token;
  const Info info = known ? Unpack(*known) : ClassOf(t);
  int result = 1;
  if (info.group == Group::Content) {
    g.PageHasContent = 1;
  } else if (info.group != Group::None && list != nullptr && t.Overlong == 0 && t.Code != tok::Malformed) {
    // Both class fields are set before DropFirst, which finds the slot by them, and before
    // UpdateGeometry, so that a pattern is filed under the set and pitch in force when it arrived.
    // CharSet 0x02400000 with Pitch 0x24 gives class 0x02400024.
    record.PatternClass = info.group == Group::Pattern ? 1 : 0;
    record.Class = info.group == Group::Pattern
                       ? static_cast<std::int32_t>((g.AltCharSet != 0 ? g.AltCharSet : g.CharSet) + g.Pitch)
                       : info.cls;
    // A replacing command frees the earlier record of its class (for a
    // character pattern: of the same character).
    if (info.group == Group::Reset)
      DropResetRecords(*list, info.cls);
    else if (info.group == Group::Replace || info.group == Group::Pattern)
      list->DropFirst(record);
    if (t.Code == escq::Exj) {
      // A start opens the region only if LastRegionMark is already 1. An end clears that mark but
      // leaves RegionOpen alone.
      if (info.cls == cRegionStart && scan.LastRegionMark == 1) scan.RegionOpen = 1;
      if (info.cls == cRegionEnd) scan.LastRegionMark = 0;
    }
    // A droppable record goes into a slot that a later command can empty; a kept one goes into the
    // runs, from which nothing is dropped singly.
    if (droppable) *droppable = info.group != Group::Keep;
    result = 0;
  }
  // The table lookup spares most tokens both switches. Geometry has to come before pages, because
  // CountPage reads the PageBreakState that SpLBracket has just set.
  const std::uint8_t effects = CodeEffects(t.Code);
  if (effects & kEffectGeometry) UpdateGeometry(t, g);
  if (effects & kEffectPages) CountPage(t.Code, scan, g);
  return result;
}

// `known` has to come from a token that sets state; a packed Content or None would read as
// droppable too.
bool KnownDroppable(std::uint32_t known) { return Unpack(known).group != Group::Keep; }
bool KnownResets(std::uint32_t known) { return Unpack(known).group == Group::Reset; }

void DropResetRecordsOf(StateRecordList& list, std::uint32_t known) { DropResetRecords(list, Unpack(known).cls); }

void UpdatePageGeometry(const CtrlToken& token, PageGeometry& g) { UpdateGeometry(token, g); }

// Counts without keeping records. Only SpLBracket needs its geometry applied, since PageBreakState
// is the one geometry field CountPage itself reads.
void CountTokenPage(const CtrlToken& token, ScanState& scan, PageGeometry& g) {
  if (ClassOf(token).group == Group::Content) g.PageHasContent = 1;
  if (token.Code == escq::SpLBracket) UpdateGeometry(token, g);
  CountPage(token.Code, scan, g);
}

// ---- StateRecordList ----

namespace {

// How a record lies in the list: this head, its parameters, its bytes, the
// whole padded to four bytes. Kept records are whole tokens of at most
// kCtrlTokenBytes bytes with codes below 0x1000.
struct PackedRecord {
  // The fields fill 16 bytes without gaps, which lets SamePacked compare the head as raw bytes and
  // HashParts read it as two 8-byte words. A new field has to keep both true.
  std::uint16_t Code;
  std::uint16_t ByteCount;
  std::int32_t Class;
  std::uint32_t Overlong;
  std::uint8_t ParamCount;
  std::uint8_t PatternClass;
  // This flag is part of the comparison, so the same command stored once as droppable and once as
  // kept takes two places.
  std::uint8_t Droppable;
  std::uint8_t Live;
};
static_assert(sizeof(PackedRecord) == StateRecordList::kRecordHead);
static_assert(kCtrlTokenBytes <= 0xFFFF && kTokenParamSlots <= 0xFF);

// Classes below this are found in a table; others (never met in practice) by their key.
constexpr std::int32_t kTableClasses = 1024;

// Rounds up to a multiple of four, for example 21 to 24, so that a place in the arena can be given
// in units of four bytes.
std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Copied out instead of cast, as the bytes at `at` are not a PackedRecord object and need not be
// aligned for one.
PackedRecord HeadAt(const std::byte* at) {
  PackedRecord head;
  std::memcpy(&head, at, sizeof head);
  return head;
}

std::size_t LengthOf(const PackedRecord& head) {
  return Padded(sizeof head + head.ParamCount * sizeof(TokenParam) + head.ByteCount);
}

// Short copies (a few parameters, a few bytes) element by element: the
// general copy of a variable length starts slowly.
void CopyParams(std::byte* to, const TokenParam* from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::memcpy(to + i * sizeof(TokenParam), from + i, sizeof(TokenParam));
}
void CopyParams(TokenParam* to, const std::byte* from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::memcpy(to + i, from + i * sizeof(TokenParam), sizeof(TokenParam));
}
template <class To, class From>
void CopyBytes(To* to, const From* from, std::size_t n) {
  if (n > 32) {
    std::memcpy(to, from, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<To>(from[i]);
}

// Hash of a record: its head and its bytes (its parameters follow from
// them), eight bytes a step.
std::uint64_t HashParts(const std::byte* head, const std::uint8_t* bytes, std::size_t n) {
  // The 16 bytes read here are the whole head. Append hashes a token that is not yet packed and
  // Store rehashes packed ones through HashPacked, so both ways must give the same value for the
  // same record.
  std::uint64_t a, b;
  std::memcpy(&a, head, 8);
  std::memcpy(&b, head + 8, 8);
  std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
  }
  // The last one to seven bytes are gathered into one word, low byte first: 13 bytes make one full
  // step and a rest of 5.
  if (i < n) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; i + k < n; ++k) w |= std::uint64_t{bytes[i + k]} << (8 * k);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  }
  // The upper bits are folded down because Find uses only the low bits of the hash as its starting
  // place.
  return h ^ (h >> 31);
}

std::uint64_t HashPacked(const std::byte* at) {
  const PackedRecord head = HeadAt(at);
  return HashParts(at, reinterpret_cast<const std::uint8_t*>(at + sizeof head + head.ParamCount * sizeof(TokenParam)),
                   head.ByteCount);
}

// True when the packed record at `at` has this head, parameters and bytes.
bool SamePacked(const std::byte* at, const PackedRecord& want, const CtrlToken& t) {
  // The head holds both counts, so once it matches, the loops below stay within the token's
  // arrays.
  if (std::memcmp(at, &want, sizeof want) != 0) return false;
  at += sizeof want;
  for (std::size_t i = 0; i < want.ParamCount; ++i) {
    TokenParam p;
    std::memcpy(&p, at + i * sizeof(TokenParam), sizeof p);
    if (p.Length != t.Params[i].Length || p.Offset != t.Params[i].Offset || p.Value != t.Params[i].Value) return false;
  }
  at += want.ParamCount * sizeof(TokenParam);
  for (std::size_t i = 0; i < want.ByteCount; ++i)
    if (static_cast<std::uint8_t>(at[i]) != t.Bytes[i]) return false;
  return true;
}

// Room for two more elements, the room growing by half of what there is.
template <class T>
void RoomForTwoMore(std::vector<T>& v) {
  // Two, because AppendKept may first settle a half pair and then open a run, each adding an
  // element. Reserving here keeps a failed allocation from leaving half a change. An empty vector
  // gets 16, a full one of 100 gets 150.
  if (v.size() + 2 > v.capacity()) v.reserve(v.size() + std::max<std::size_t>(v.size() / 2, 16));
}

// Room for one more element, the room growing by half of what there is.
template <class T>
void RoomForOneMore(std::vector<T>& v) {
  // Needed when a slot is placed while half a pair is pending, which may have to become a run of
  // its own first.
  if (v.size() == v.capacity()) v.reserve(v.size() + std::max<std::size_t>(v.size() / 2, 16));
}

}  // namespace

StateRecordList::StateRecordList() = default;
StateRecordList::~StateRecordList() = default;

std::size_t StateRecordList::LengthAt(const std::byte* at) { return LengthOf(HeadAt(at)); }

// `out` may be reused from record to record. Only the surplus of the old one is zeroed: 9 old
// bytes and 5 new ones clear bytes 5 to 8. This has to happen before the counts are overwritten,
// and the bounds keep a bad old count from reaching past the arrays.
bool StateRecordList::Rebuild(const std::byte* at, StateRecord& out) {
  const PackedRecord head = HeadAt(at);
  at += sizeof head;
  CtrlToken& t = out.Token;
  // What an earlier record left behind the new one's bytes and parameters is cleared.
  if (t.ByteCount > head.ByteCount && t.ByteCount <= kCtrlTokenBytes)
    std::memset(t.Bytes.data() + head.ByteCount, 0, t.ByteCount - head.ByteCount);
  if (t.ParamCount > head.ParamCount && t.ParamCount <= kTokenParamSlots)
    std::fill(t.Params.begin() + head.ParamCount, t.Params.begin() + t.ParamCount, TokenParam{});
  t.Code = head.Code;
  t.ByteCount = head.ByteCount;
  t.Overlong = head.Overlong;
  t.ParamCount = head.ParamCount;
  CopyParams(t.Params.data(), at, head.ParamCount);
  CopyBytes(t.Bytes.data(), at + head.ParamCount * sizeof(TokenParam), head.ByteCount);
  out.Class = head.Class;
  out.PatternClass = head.PatternClass;
  return true;
}

// These records need their character or an unusual class in the key. FsPattern has a fixed class
// for all characters, so without this test each pattern would replace the one before it.
bool StateRecordList::KeyedByHead(const StateRecord& rec) {
  return rec.PatternClass || rec.Token.Code == tok::FsPattern || rec.Class < 0 || rec.Class >= kTableClasses;
}

// The table grows only as far as the highest class used. Growing may move it, so a pointer from an
// earlier call is not valid after one with `create`.
StateRecordList::Slot* StateRecordList::SlotOfClass(std::int32_t cls, bool create) {
  if (cls < 0 || cls >= kTableClasses) return nullptr;
  const auto at = static_cast<std::size_t>(cls);
  if (at >= byClass_.size()) {
    if (!create) return nullptr;
    byClass_.resize(at + 1);
  }
  return &byClass_[at];
}

StateRecordList::Slot* StateRecordList::SlotOf(const StateRecord& rec, bool create) {
  if (!KeyedByHead(rec)) return SlotOfClass(rec.Class, create);
  // key_ is a scratch string shared by all lookups, overwritten at each one.
  PutStateKey(rec, key_);
  if (create) return &byHead_[key_];
  auto it = byHead_.find(key_);
  return it == byHead_.end() ? nullptr : &it->second;
}

// Returns the place plus one, leaving 0 for not found. With `token` set, `blob` holds just the
// head and the rest is compared with the unpacked token; without it, `blob` is a whole packed
// record of `bytes` bytes.
std::uint32_t StateRecordList::Find(std::uint64_t h, const std::byte* blob, std::size_t bytes,
                                    const CtrlToken* token) const {
  if (table_.empty()) return 0;
  const std::size_t mask = table_.size() - 1;
  // Linear probing. The mask works because the table size is a power of two, and the loop ends
  // because Store keeps at least half of the table free.
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = table_[i];
    if (slot == 0) return 0;
    const std::byte* at = arena_.data() + std::size_t{slot - 1} * 4;
    if (token ? SamePacked(at, HeadAt(blob), *token)
              : LengthAt(at) == bytes && std::memcmp(at, blob, bytes) == 0)
      return slot;
  }
}

// `blob` must lie outside arena_, which may move while it is being copied. A record stored with
// `indexed` false is not found by Find.
std::uint32_t StateRecordList::Store(std::uint64_t h, const std::byte* blob, std::size_t bytes, bool indexed) {
  // Room first (what throws leaves the list as it was), then the bytes.
  if (arena_.size() + bytes > std::size_t{0xFFFFFFFE} * 4) throw std::bad_alloc();
  // The table doubles before it would be more than half full: with 64 entries, the 33rd record
  // takes it to 128.
  if (indexed && (interned_ + 1) * 2 > table_.size()) {
    std::vector<std::uint32_t> grown(std::max<std::size_t>(64, table_.size() * 2), 0);
    const std::size_t mask = grown.size() - 1;
    for (const std::uint32_t slot : table_) {
      if (slot == 0) continue;
      // Hashes are not stored, so each is worked out again from the packed bytes.
      std::size_t i = static_cast<std::size_t>(HashPacked(arena_.data() + std::size_t{slot - 1} * 4)) & mask;
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = slot;
    }
    table_.swap(grown);
  }
  if (arena_.size() + bytes > arena_.capacity()) arena_.reserve(std::max(arena_.size() * 2, arena_.size() + bytes + 1024));
  // Exact, as each stored length is a multiple of four. A size of 40 gives place 10.
  const auto content = static_cast<std::uint32_t>(arena_.size() / 4);
  arena_.insert(arena_.end(), blob, blob + bytes);
  if (!indexed) return content;
  const std::size_t mask = table_.size() - 1;
  std::size_t i = static_cast<std::size_t>(h) & mask;
  while (table_[i] != 0) i = (i + 1) & mask;
  table_[i] = content + 1;
  ++interned_;
  return content;
}

std::uint32_t StateRecordList::Intern(const std::byte* blob, std::size_t bytes) {
  const std::uint64_t h = HashPacked(blob);
  if (const std::uint32_t slot = Find(h, blob, bytes, nullptr)) return slot - 1;
  return Store(h, blob, bytes, true);
}

// A stamp names one state of one arena. A hint that carries another list's stamp, or one from
// before a compaction, fails the comparison; 0 is not handed out.
std::uint64_t StateRecordList::NewStamp() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void StateRecordList::Append(const StateRecord& rec, bool droppable, StoredHint* hint) {
  // Compaction comes before the hint is looked at, because it may move the records and change
  // stamp_, which makes older hints void.
  if (CompactionDue()) Compact();
  // Stored before and still in place: neither packed nor looked for again.
  if (hint != nullptr && hint->Stamp == stamp_) {
    if (!droppable) {
      RoomForTwoMore(runs_);
      AppendKept(hint->Content);
      lastKept_ = true;
      Counted();
      return;
    }
    // A pattern keeps its bytes in its own slot, so a place in the arena is no use to it and it
    // takes the long way below.
    if (!KeyedByHead(rec)) {
      if (Slot* slot = SlotOfClass(rec.Class, true)) {
        Place(*slot, hint->Content, RecordBytes(rec.Token));
        Counted();
        return;
      }
    }
  }
  const CtrlToken& t = rec.Token;
  // The counts are held to the array sizes, since the copies below read that many elements.
  const std::size_t params = std::min<std::size_t>(t.ParamCount, kTokenParamSlots);
  const std::size_t byteCount = std::min<std::size_t>(t.ByteCount, kCtrlTokenBytes);
  const std::size_t bytes = RecordBytes(t);
  const PackedRecord head{static_cast<std::uint16_t>(t.Code),
                          static_cast<std::uint16_t>(byteCount),
                          rec.Class,
                          t.Overlong,
                          static_cast<std::uint8_t>(params),
                          static_cast<std::uint8_t>(rec.PatternClass != 0),
                          static_cast<std::uint8_t>(droppable),
                          1};
  std::byte headBytes[sizeof head];
  std::memcpy(headBytes, &head, sizeof head);
  // Everything that can fail comes first: a record is kept whole or not at all.
  Slot* slot = droppable ? SlotOf(rec, true) : nullptr;
  if (!droppable)
    RoomForTwoMore(runs_);
  else if (half_)
    RoomForOneMore(runs_);
  // Character patterns (records found by their head) are seldom sent twice
  // alike: each lies in its key's slot, written over when the character is
  // sent again, and is not looked for among the stored records.
  const bool indexed = !KeyedByHead(rec);
  const bool owned = slot != nullptr && !indexed;
  const bool hinted = !owned && hint != nullptr && hint->Stamp == stamp_;
  const std::uint64_t h = hinted || !indexed ? 0 : HashParts(headBytes, t.Bytes.data(), byteCount);
  std::uint32_t content = 0;
  std::uint32_t found = 0;
  if (hinted)
    content = hint->Content;
  else if (indexed)
    found = Find(h, headBytes, bytes, &t);
  if (found != 0) {
    content = found - 1;
  } else if (!hinted) {
    // A record not met before: packed once and stored.
    std::vector<std::byte>& into = owned ? slot->Own : blob_;
    // Own and blob_ may be longer than the record they hold; the length is read from the head.
    // blob_ starts at 256 bytes so that short records seldom make it grow.
    if (into.size() < bytes) into.resize(owned ? bytes : std::max<std::size_t>(bytes, 256));
    std::byte* at = into.data();
    std::memcpy(at, &head, sizeof head);
    CopyParams(at + sizeof head, t.Params.data(), params);
    const std::size_t used = sizeof head + params * sizeof(TokenParam) + byteCount;
    CopyBytes(at + sizeof head + params * sizeof(TokenParam), t.Bytes.data(), byteCount);
    // The padding is zeroed because whole packed records are compared with memcmp; stray bytes
    // there would make equal records differ.
    std::memset(at + used, 0, bytes - used);
    if (!owned) content = Store(h, at, bytes, indexed);
  }
  // An owned record has no place in the arena, so no hint can be given for it.
  if (hint != nullptr && !owned) *hint = {stamp_, content};
  if (slot != nullptr) {
    // An owned record passes 0 bytes, as its bytes do not lie in the arena.
    Place(*slot, content, owned ? 0 : bytes);
    slot->Owned = owned;
  } else {
    AppendKept(content);
    lastKept_ = true;
  }
  Counted();
}

// The place is taken on trust: it must have been obtained since the last rebuild of the arena. No
// compaction is started here.
bool StateRecordList::KeepKeptAgain(std::uint32_t content) {
  AppendKept(content);
  lastKept_ = true;
  Counted();
  return true;
}

// False means nothing was changed: settling the pending half pair would have had to enlarge runs_.
// Otherwise the slot is filled without packing or searching.
bool StateRecordList::PlaceAgain(Slot& slot, std::uint32_t content, std::size_t bytes) {
  if (half_ && runs_.size() == runs_.capacity()) return false;
  Place(slot, content, bytes);
  Counted();
  return true;
}

// A run is one record, or two in turn, with a repeat count. A A A B A B A gives A three times,
// then the pair B A twice: the first B opens a run, the next A makes it a pair, the next B sets
// half_, and the last A closes the pair again.
void StateRecordList::AppendKept(std::uint32_t content) {
  if (half_) {
    // The first of a pair again: the second closes the pair once more.
    Run& pair = runs_.back();
    if (pair.Second == content && pair.Repeat < 0xFFFFFFFFu) {
      ++pair.Repeat;
      half_ = false;
      return;
    }
    // The pending first half has to become a run before the new record is added, or the order
    // would be lost.
    SettleHalf();
  }
  // Joined to the last run when no slot stands between them.
  if (!runs_.empty() && tailSlots_ == 0) {
    Run& last = runs_.back();
    if (last.Second == kNone && last.Content == content && last.Repeat < 0xFFFFFFFFu) {
      ++last.Repeat;
      return;
    }
    if (last.Second != kNone && last.Content == content) {
      // The record is held only in this flag, not in runs_, so code that reads the runs has to
      // allow for it.
      half_ = true;
      return;
    }
    if (last.Second == kNone && last.Repeat == 1) {
      // Two records in turn: the second closes the pair before it once
      // more, or pairs with the one before it.
      if (runs_.size() >= 2 && last.Slots == 0) {
        // With A B three times, then a single A, an arriving B gives A B four times. The single
        // run goes, and its bytes with it, since the pair already counts them. `last` refers to
        // that run, so its bytes are read before it is removed.
        Run& pair = runs_[runs_.size() - 2];
        if (pair.Second == content && pair.Content == last.Content && pair.Repeat < 0xFFFFFFFFu) {
          ++pair.Repeat;
          liveBytes_ -= BytesOf(last.Content);
          runs_.pop_back();
          return;
        }
      }
      last.Second = content;
      liveBytes_ += BytesOf(content);
      return;
    }
  }
  PushRun(content);
}

void StateRecordList::PushRun(std::uint32_t content) {
  // Slots placed since the last run stand ahead of this one, so their number moves into it and the
  // counter starts again.
  runs_.push_back({content, kNone, 1, tailSlots_});
  tailSlots_ = 0;
  // The limit follows what the last compaction left: 100 runs put the next at 456. The flag is
  // only raised here, so runs_ does not change under the caller; Append compacts at its next call.
  if (runs_.size() >= 2 * runsAfterCompaction_ + 256) compactionDue_ = true;
  liveBytes_ += BytesOf(content);
}

void StateRecordList::SettleHalf() {
  // The flag is cleared first, and the place is passed by value, so a move of runs_ during the
  // push does no harm.
  half_ = false;
  PushRun(runs_.back().Content);
}

// False when there was nothing to drop. A slot holds one record at most, so the first is also the
// only one.
bool StateRecordList::DropFirst(const StateRecord& like) {
  Slot* slot = SlotOf(like, false);
  if (!slot || !slot->Live) return false;
  Unplace(*slot);
  --live_;
  return true;
}

// The pointers lead into arena_ or into a slot's own bytes and hold only until the list changes.
std::vector<StateRecordList::Placed> StateRecordList::PlacedSlots() const {
  std::vector<Placed> placed;
  placed.reserve(liveSlots_);
  auto add = [&](const Slot& s) {
    if (s.Live) placed.push_back({s.Order, s.Before, s.Owned ? s.Own.data() : arena_.data() + std::size_t{s.Content} * 4});
  };
  for (const Slot& s : byClass_) add(s);
  for (const auto& [key, s] : byHead_) add(s);
  // Neither the class table nor the hash map keeps the order of arrival, so the order is restored
  // here.
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.Order < b.Order; });
  return placed;
}

void StateRecordList::JoinRuns() {
  // Where each run goes (room first: a failure leaves the list as it was).
  joinedPlace_.resize(runs_.size() + 1);
  std::size_t w = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    // Copied, because the write position may be this very element. Writing never overtakes
    // reading.
    const Run run = runs_[i];
    if (run.Slots == 0 && w != 0) {
      Run& last = runs_[w - 1];
      if (last.Content == run.Content && last.Second == run.Second &&
          std::uint64_t{last.Repeat} + run.Repeat <= 0xFFFFFFFFu) {
        // A twice followed by A three times becomes A five times. The second run's bytes leave the
        // count, as one run now stands for both.
        last.Repeat += run.Repeat;
        liveBytes_ -= BytesOf(run.Content) + (run.Second != kNone ? BytesOf(run.Second) : 0);
        joinedPlace_[i] = static_cast<std::uint32_t>(w - 1);
        continue;
      }
    }
    joinedPlace_[i] = static_cast<std::uint32_t>(w);
    runs_[w++] = run;
  }
  // A slot placed after the last run has Before equal to the number of runs, hence the extra
  // entry.
  joinedPlace_[runs_.size()] = static_cast<std::uint32_t>(w);
  // half_ needs no change: if the last run was joined, the run now at the end holds the same pair.
  runs_.resize(w);
  for (Slot& s : byClass_)
    if (s.Live) s.Before = joinedPlace_[s.Before];
  if (liveSlots_ != 0)
    for (auto& [k, s] : byHead_)
      if (s.Live) s.Before = joinedPlace_[s.Before];
  runsAfterCompaction_ = runs_.size();
  compactionDue_ = false;
}

void StateRecordList::Compact() {
  // The runs alone have grown: joined where they stand.
  if (arena_.size() < liveBytes_ + liveBytes_ / 2 + 4096) {
    // With 8000 live bytes this way is taken while the arena is below 16096. No record moves, so
    // stamp_ stays and hints remain good.
    JoinRuns();
    return;
  }
  // Built aside and taken over at the end: a failure leaves the list as it
  // was. Only the records still live keep their bytes; runs that now stand
  // side by side, no slot between them, become one.
  StateRecordList fresh;
  auto move = [&](std::uint32_t content) {
    const std::byte* from = arena_.data() + std::size_t{content} * 4;
    const PackedRecord head = HeadAt(from);
    // Only the three fields that KeyedByHead reads are filled in, so that the same rule as in
    // Append decides whether the record is indexed.
    StateRecord key;
    key.Class = head.Class;
    key.PatternClass = head.PatternClass;
    key.Token.Code = head.Code;
    return KeyedByHead(key) ? fresh.Store(0, from, LengthOf(head), false) : fresh.Intern(from, LengthOf(head));
  };
  std::vector<std::uint32_t> place(runs_.size() + 1);
  fresh.runs_.reserve(runs_.size());
  fresh.arena_.reserve(liveBytes_ + 1024);
  std::size_t joined = 0;  // bytes of the runs joined to the one before
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    Run run = runs_[i];
    // Both places are translated before runs are compared, because the neighbour in fresh.runs_
    // already holds new ones.
    run.Content = move(run.Content);
    if (run.Second != kNone) run.Second = move(run.Second);
    if (run.Slots == 0 && !fresh.runs_.empty()) {
      Run& last = fresh.runs_.back();
      if (last.Content == run.Content && last.Second == run.Second &&
          std::uint64_t{last.Repeat} + run.Repeat <= 0xFFFFFFFFu) {
        last.Repeat += run.Repeat;
        place[i] = static_cast<std::uint32_t>(fresh.runs_.size() - 1);
        // The old run is used here, as arena_ still holds the old bytes to which its places
        // belong.
        joined += BytesOf(runs_[i].Content) + (runs_[i].Second != kNone ? BytesOf(runs_[i].Second) : 0);
        continue;
      }
    }
    place[i] = static_cast<std::uint32_t>(fresh.runs_.size());
    fresh.runs_.push_back(run);
  }
  place[runs_.size()] = static_cast<std::uint32_t>(fresh.runs_.size());
  // Copies, since moving records into the new arena can still fail and the slots must then keep
  // their old places.
  std::vector<Slot> byClass = byClass_;
  std::unordered_map<std::string, Slot> byHead = byHead_;
  auto movePlace = [&](Slot& s) {
    if (!s.Live) return;
    // Owned bytes travel with the copied slot and have no place to translate.
    if (!s.Owned) s.Content = move(s.Content);
    s.Before = place[s.Before];
  };
  for (Slot& s : byClass) movePlace(s);
  for (auto& [k, s] : byHead) movePlace(s);
  // From here on only swaps and plain assignments follow, so the change is taken over as a whole.
  arena_.swap(fresh.arena_);
  table_.swap(fresh.table_);
  interned_ = fresh.interned_;
  runs_.swap(fresh.runs_);
  byClass_.swap(byClass);
  byHead_.swap(byHead);
  liveBytes_ -= joined;
  runsAfterCompaction_ = runs_.size();
  compactionDue_ = false;
  // Hints given out before hold places in the old arena; the new stamp makes Append ignore them.
  stamp_ = NewStamp();
}

// These codes belong to Keep in ClassOf, except that ExJ with 5, 6 or 9 is Replace. Other kept
// commands, such as ExA and the region marks, are not among them.
bool RepeatableCommand(std::uint32_t code) {
  using namespace escq;
  switch (code) {
    case tok::EscReset: case tok::FsRBracket: case tok::FsZero: case ExC: case ExI: case ExJ: case ExK: case ExN:
    case ExP: case ExQ: case ExX: case Exd: case Exk: case Slp:
      return true;
    default:
      return false;
  }
}

bool ReplayableCommand(const CtrlToken& t, std::uint32_t known) {
  const Info info = Unpack(known);
  if (info.group != Group::Replace && info.group != Group::Reset && info.group != Group::Keep) return false;
  // Within this range, and without a pattern, the record has a slot in the class table and a hint
  // can stand for it.
  if (info.cls < 0 || info.cls >= kTableClasses || t.Overlong != 0) return false;
  switch (t.Code) {
    // Character patterns (kept by their bytes, their length follows the configuration).
    case tok::FsPattern: case tok::FsPatternWide: case escq::SpD: case tok::Malformed:
      return false;
    // A page skip names its page: seldom the same bytes twice.
    case escq::Sls:
      return false;
    default:
      return true;
  }
}

// PageBreakState has to be up to date before this is called for SpLBracket.
void CountCommandPage(std::uint32_t code, ScanState& scan, PageGeometry& g) {
  CountPage(code, scan, g);
}

// Capacities are counted, not sizes, as they are what the list holds. Own is added only for
// byHead_, since slots found by class keep their bytes in the arena.
std::size_t StateRecordList::HeapBytes() const {
  std::size_t n = arena_.capacity() + table_.capacity() * sizeof(std::uint32_t) + runs_.capacity() * sizeof(Run) +
                  blob_.capacity() + byClass_.capacity() * sizeof(Slot) + key_.capacity() +
                  joinedPlace_.capacity() * sizeof(std::uint32_t);
  for (const auto& [k, s] : byHead_) n += k.capacity() + sizeof(Slot) + 32 + s.Own.capacity();
  return n;
}

}  // namespace ktr::grcat
