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
  cSpN, cSpN2, cSpO, cSlp, cRegionStart, cRegionEnd,
};

enum class Group { None, Content, Replace, Reset, Keep, Pattern };

struct Info {
  Group group = Group::None;
  std::int32_t cls = kNone;
};

bool ParamAbsentOrIn(const CtrlToken& t, std::initializer_list<std::uint32_t> values) {
  if (!t.ParamPresent(0)) return true;
  return std::find(values.begin(), values.end(), t.ParamValue(0)) != values.end();
}

Info ClassOf(const CtrlToken& t) {
  using namespace escq;
  const std::uint32_t c = t.Code;
  const std::uint32_t p0 = t.ParamValue(0);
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
    case tok::CsiSmallG: return {Group::Replace, has0 && p0 == 3 ? cFsHash : cSpAt};
    case tok::CsiM:
      if (ParamAbsentOrIn(t, {0, 2, 4})) return {Group::Replace, cCsimA};
      if (p0 == 10 || p0 == 11) return {Group::Replace, cFsN};
      return {Group::Replace, cCsimB};
    case SpBackslash: return {Group::Replace, ParamAbsentOrIn(t, {0, 1, 2, 3}) ? cSpBsA : cSpBsB};
    case SpLBracket:
      if (!has0 || p0 <= 2) return {Group::Replace, cSpBr0};
      return {Group::Replace, (p0 >= 10 && p0 <= 12) ? cSpBrA : cSpBrB};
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
    case Exj: return {Group::Keep, has0 && p0 == 1 ? cRegionStart : cRegionEnd};
    default: return {Group::None, kNone};
  }
}

// Classes that a reset command drops before it is kept.
std::span<const std::int32_t> ResetDrops(std::int32_t cls) {
  static constexpr std::int32_t kAt[] = {cExAt, cExF, cExBackslash, cSly, cSpA, cSpK, cExH};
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

std::string ClassKey(std::int32_t pattern, std::int32_t cls) {
  std::string k(1 + sizeof(cls), '\0');
  k[0] = static_cast<char>(pattern);
  std::memcpy(k.data() + 1, &cls, sizeof(cls));
  return k;
}

bool IsPageSetup(std::uint32_t c) {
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

void ResetGeometry(PageGeometry& g) {
  g.BaseResolution = 180;
  g.Unit = 1;
  g.Offset = 0;
  g.FormEnd = g.FormOrigin > 0xFFFFFFFFu - 2448 ? 0xFFFFFFFFu : g.FormOrigin + 2448;
  g.AltCharSet = 0;
  g.ProportionalFlag = 0;
}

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
      ResetGeometry(g);
      if (has0) {
        g.BaseResolution = p0 == 200 ? 240 : p0;
        if (p0 != 180) {
          std::uint32_t hex = DecimalDigitsAsHex(p0);
          if (hex == 0x200) hex = 0x240;
          g.CharSet = hex << 16;
        }
      }
      break;
    case ExC:
      g.BaseResolution = t.ParamValue(1);
      g.Unit = p0;
      break;
    case tok::FsRParen:
      g.FormEnd = SatAdd(g.FormOrigin, SatMul(p0, t.ParamValue(1)));
      break;
    case ExB:
      g.FormOrigin = has0 ? p0 : 36;
      break;
    case tok::FsZero:
      g.Pitch = DecimalDigitsAsHex(p0);
      break;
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
      if (!t.ParamText(0).starts_with('0')) g.Duplex = 1;
      break;
    case SpLBracket:
      if (!has0 || p0 == 0) g.PageBreakState = 0;
      else if (p0 == 1) g.PageBreakState = 1;
      break;
    default: break;
  }
}

void EndPage(ScanState& s, PageGeometry& g, bool count) {
  if (count) ++s.PageCount;
  g.PageHasContent = 0;
  g.PageBreakState = 9;
}

void PageSetupEnds(ScanState& s, PageGeometry& g) {
  if (g.PageHasContent != 1) return;
  if (s.DataMarkSeen == 1) {
    s.DataMarkSeen = 0;
    EndPage(s, g, false);
  } else {
    EndPage(s, g, true);
  }
}

void CountPage(const CtrlToken& t, ScanState& s, PageGeometry& g) {
  if (t.Code == tok::Ff) {
    EndPage(s, g, true);
  } else if (t.Code == escq::SpLBracket) {
    if (g.PageBreakState == 1)
      EndPage(s, g, true);
    else if (g.PageBreakState == 0)
      PageSetupEnds(s, g);
  } else if (IsPageSetup(t.Code)) {
    PageSetupEnds(s, g);
  }
}

// A replacing command frees the first earlier record of its class (for a
// character pattern: of the same character).
void DropSupersededRecord(StateRecordList& list, const StateRecord& record) { list.DropFirst(record); }

// A reset command frees every record of the classes it resets, its own among them.
void DropResetRecords(StateRecordList& list, std::int32_t cls) {
  for (std::int32_t c : ResetDrops(cls)) list.DropAll(c);
}

}  // namespace

std::string StateKey(const StateRecord& r) {
  std::string k = ClassKey(r.PatternClass, r.Class);
  if (r.PatternClass || r.Token.Code == tok::FsPattern) {
    // The head up to and including the character code: FS 2, the selector and
    // the code (5 bytes); ESC Q p0 " D" and the code (7 bytes for a one-digit p0).
    std::size_t n = 5;
    if (r.Token.Code == escq::SpD && r.Token.ParamCount >= 3) n = r.Token.Params[2].Offset + 1;
    k.append(reinterpret_cast<const char*>(r.Token.Bytes.data()), std::min<std::size_t>(n, r.Token.ByteCount));
  }
  return k;
}

namespace {
std::uint32_t Pack(const Info& info) {
  return static_cast<std::uint32_t>(info.group) << 16 | static_cast<std::uint16_t>(info.cls);
}
Info Unpack(std::uint32_t known) {
  return {static_cast<Group>(known >> 16), static_cast<std::int16_t>(known & 0xFFFF)};
}
static_assert(cRegionEnd < 0x7FFF);
}  // namespace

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

int ClassifyStateRecord(StateRecord& record, ScanState& scan, StateRecordList* list, PageGeometry& g,
                        bool* droppable, const std::uint32_t* known) {
  const CtrlToken& t = record.Token;
  const Info info = known ? Unpack(*known) : ClassOf(t);
  int result = 1;
  if (info.group == Group::Content) {
    g.PageHasContent = 1;
  } else if (info.group != Group::None && list != nullptr && t.Overlong == 0 && t.Code != tok::Malformed) {
    record.PatternClass = info.group == Group::Pattern ? 1 : 0;
    record.Class = info.group == Group::Pattern
                       ? static_cast<std::int32_t>((g.AltCharSet != 0 ? g.AltCharSet : g.CharSet) + g.Pitch)
                       : info.cls;
    if (info.group == Group::Reset)
      DropResetRecords(*list, info.cls);
    else if (info.group == Group::Replace || info.group == Group::Pattern)
      DropSupersededRecord(*list, record);
    if (t.Code == escq::Exj) {
      if (info.cls == cRegionStart && scan.LastRegionMark == 1) scan.RegionOpen = 1;
      if (info.cls == cRegionEnd) scan.LastRegionMark = 0;
    }
    if (droppable) *droppable = info.group != Group::Keep;
    result = 0;
  }
  UpdateGeometry(t, g);
  CountPage(t, scan, g);
  return result;
}

void CountTokenPage(const CtrlToken& token, ScanState& scan, PageGeometry& g) {
  if (ClassOf(token).group == Group::Content) g.PageHasContent = 1;
  if (token.Code == escq::SpLBracket) UpdateGeometry(token, g);
  CountPage(token, scan, g);
}

// ---- StateRecordList ----

namespace {

// How a record lies in the list: this head, its parameters, its bytes, the
// whole padded to four bytes. Kept records are whole tokens of at most
// kCtrlTokenBytes bytes with codes below 0x1000.
struct PackedRecord {
  std::uint16_t Code;
  std::uint16_t ByteCount;
  std::int32_t Class;
  std::uint32_t Overlong;
  std::uint8_t ParamCount;
  std::uint8_t PatternClass;
  std::uint8_t Droppable;
  std::uint8_t Live;
};
static_assert(sizeof(PackedRecord) == StateRecordList::kRecordHead);
static_assert(kCtrlTokenBytes <= 0xFFFF && kTokenParamSlots <= 0xFF);

constexpr std::size_t kChunkBytes = 256 * 1024;
// Classes below this are found in a table; others (never met in practice) by their key.
constexpr std::int32_t kTableClasses = 1024;

std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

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

// Room for one more element, the room growing by half of what there is.
template <class T>
void RoomForOneMore(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.size() + std::max<std::size_t>(v.size() / 2, 16));
}

}  // namespace

StateRecordList::StateRecordList() = default;
StateRecordList::~StateRecordList() = default;

std::size_t StateRecordList::LengthAt(const std::byte* at) { return LengthOf(HeadAt(at)); }

bool StateRecordList::Rebuild(const std::byte* at, StateRecord& out) {
  const PackedRecord head = HeadAt(at);
  if (!head.Live) return false;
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

std::byte* StateRecordList::At(Place place) const {
  return chunks_[static_cast<std::size_t>(place >> 32)].get() + static_cast<std::uint32_t>(place);
}

bool StateRecordList::KeyedByHead(const StateRecord& rec) {
  return rec.PatternClass || rec.Token.Code == tok::FsPattern || rec.Class < 0 || rec.Class >= kTableClasses;
}

StateRecordList::Fifo* StateRecordList::FifoOfClass(std::int32_t cls, bool create) {
  if (cls < 0 || cls >= kTableClasses) return nullptr;
  const auto at = static_cast<std::size_t>(cls);
  if (at >= byClass_.size()) {
    if (!create) return nullptr;
    byClass_.resize(at + 1);
  }
  return &byClass_[at];
}

StateRecordList::Fifo* StateRecordList::FifoOf(const StateRecord& rec, bool create) {
  if (!KeyedByHead(rec)) return FifoOfClass(rec.Class, create);
  const std::string key = StateKey(rec);
  if (create) return &byHead_[key];
  auto it = byHead_.find(key);
  return it == byHead_.end() ? nullptr : &it->second;
}

void StateRecordList::Append(const StateRecord& rec, bool droppable) {
  if (holes_ > 256 && holes_ > static_cast<std::size_t>(live_)) Compact();
  const CtrlToken& t = rec.Token;
  const std::size_t params = std::min<std::size_t>(t.ParamCount, kTokenParamSlots);
  const std::size_t byteCount = std::min<std::size_t>(t.ByteCount, kCtrlTokenBytes);
  const std::size_t bytes = RecordBytes(t);
  // Everything that can fail comes first: a record is kept whole or not at all.
  Fifo* fifo = droppable ? FifoOf(rec, true) : nullptr;
  if (fifo) RoomForOneMore(fifo->records);
  if (chunks_.empty() || chunkUsed_ + bytes > kChunkBytes) {
    RoomForOneMore(chunks_);
    RoomForOneMore(chunkEnds_);
    chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunkBytes));
    if (chunks_.size() > 1) chunkEnds_.push_back(chunkUsed_);
    chunkUsed_ = 0;
  }
  std::byte* at = chunks_.back().get() + chunkUsed_;
  const PackedRecord head{static_cast<std::uint16_t>(t.Code),
                          static_cast<std::uint16_t>(byteCount),
                          rec.Class,
                          t.Overlong,
                          static_cast<std::uint8_t>(params),
                          static_cast<std::uint8_t>(rec.PatternClass != 0),
                          static_cast<std::uint8_t>(droppable),
                          1};
  std::memcpy(at, &head, sizeof head);
  CopyParams(at + sizeof head, t.Params.data(), params);
  CopyBytes(at + sizeof head + params * sizeof(TokenParam), t.Bytes.data(), byteCount);
  if (fifo) fifo->records.push_back((Place{chunks_.size() - 1} << 32) | chunkUsed_);
  chunkUsed_ += bytes;
  ++entries_;
  if (entries_ > static_cast<std::size_t>(capacity_)) capacity_ += 256;
  ++live_;
}

void StateRecordList::Drop(Fifo& f, std::size_t count) {
  for (std::size_t i = 0; i < count && f.head < f.records.size(); ++i) {
    std::byte* at = At(f.records[f.head++]);
    const std::uint8_t gone = 0;
    std::memcpy(at + offsetof(PackedRecord, Live), &gone, 1);
    ++holes_;
    --live_;
  }
  if (f.head == f.records.size()) {
    f.records.clear();
    f.head = 0;
  } else if (f.head > 32 && 2 * f.head > f.records.size()) {
    f.records.erase(f.records.begin(), f.records.begin() + static_cast<std::ptrdiff_t>(f.head));
    f.head = 0;
  }
}

bool StateRecordList::DropFirst(const StateRecord& like) {
  Fifo* f = FifoOf(like, false);
  if (!f || f->head >= f->records.size()) return false;
  Drop(*f, 1);
  return true;
}

void StateRecordList::DropAll(std::int32_t cls) {
  if (Fifo* f = FifoOfClass(cls, false)) Drop(*f, f->records.size());
}

void StateRecordList::Compact() {
  // Built aside and taken over at the end: a failure leaves the list as it was.
  std::vector<std::unique_ptr<std::byte[]>> chunks;
  std::vector<std::size_t> ends;
  std::size_t used = kChunkBytes;
  std::vector<Fifo> byClass(byClass_.size());
  std::unordered_map<std::string, Fifo> byHead;
  StateRecord key;
  for (std::size_t chunk = 0; chunk < chunks_.size(); ++chunk) {
    const std::size_t end = chunk + 1 == chunks_.size() ? chunkUsed_ : chunkEnds_[chunk];
    for (std::size_t at = 0; at < end;) {
      const std::byte* from = chunks_[chunk].get() + at;
      const PackedRecord head = HeadAt(from);
      const std::size_t bytes = LengthOf(head);
      at += bytes;
      if (!head.Live) continue;
      if (used + bytes > kChunkBytes) {
        chunks.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunkBytes));
        if (chunks.size() > 1) ends.push_back(used);
        used = 0;
      }
      std::memcpy(chunks.back().get() + used, from, bytes);
      const Place place = (Place{chunks.size() - 1} << 32) | used;
      used += bytes;
      if (!head.Droppable) continue;
      // The key lies in the record: its class and, for a pattern, its head bytes.
      key.Class = head.Class;
      key.PatternClass = head.PatternClass;
      key.Token.Code = head.Code;
      if (!KeyedByHead(key)) {
        byClass[static_cast<std::size_t>(head.Class)].records.push_back(place);
        continue;
      }
      Rebuild(from, key);
      byHead[StateKey(key)].records.push_back(place);
    }
  }
  chunks_.swap(chunks);
  chunkEnds_.swap(ends);
  chunkUsed_ = chunks_.empty() ? 0 : used;
  byClass_.swap(byClass);
  byHead_.swap(byHead);
  entries_ = static_cast<std::size_t>(live_);
  holes_ = 0;
}

}  // namespace ktr::grcat
