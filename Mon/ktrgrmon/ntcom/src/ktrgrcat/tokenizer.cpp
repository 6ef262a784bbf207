/*
 * Cuts a printer byte stream into tokens, one a call, from buffers that may end anywhere.
 * GetCtrlTokenSequence runs a Reader that completes the token (0), takes it back to be read again
 * with more bytes, or leaves a debt of bytes in ScanState (both 1). ContinuePending must pay that
 * debt at the start of the next buffer, before another token is read. Whole tokens change
 * TokenConfig through ApplyConfigEffects, which sets the length of later tokens, so they must be
 * read in stream order. Apart from this stand a packed list of region pairs and fast searches for
 * stop and content bytes.
 */
#include "ktrgrcat/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Says only that the compiler can build the AVX2 functions. Whether the processor can run them is
// asked at run time, where FindStopVector is set.
#define KTR_GRCAT_AVX2 1
#endif

namespace ktr::grcat {

namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t FS = 0x1C;

// Appends a decimal digit and stops at the 32-bit limit: 429496729 with digit 5 gives 4294967295
// exactly, with digit 6 it saturates. Once there the value stays, as ten times the limit is over
// it again.
std::uint32_t SatAddDigit(std::uint32_t v, unsigned digit) {
  const std::uint64_t n = std::uint64_t{v} * 10 + digit;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

}  // namespace

// Code of a single control byte (0x00..0x20, 0x7F).
std::uint32_t ControlCode(std::uint8_t b) {
  // Reader::Run deals with ESC and FS before it asks here; from another caller they would come out
  // as OtherControl.
  switch (b) {
    case 0x07: return tok::Bel;
    case 0x08: return tok::Bs;
    case 0x09: return tok::Ht;
    case 0x0A: return tok::Lf;
    case 0x0B: return tok::Vt;
    case 0x0C: return tok::Ff;
    case 0x0D: return tok::Cr;
    case 0x11: return tok::Dc1;
    case 0x13: return tok::Dc3;
    case 0x18: return tok::Can;
    case 0x20: return tok::Blank;
    case 0x7F: return tok::Del;
    default: return tok::OtherControl;
  }
}

namespace {

// The blank 0x20 is left out because it has a code of its own in ControlCode. IsContentByte
// further down does count it.
bool IsPrintable(std::uint8_t b) { return (b >= 0x21 && b <= 0x7E) || b >= 0x80; }

// ESC Q keys: intermediate (" ", "!", "#", "/") and final byte -> code.
struct EscQKeyTable {
  // One row for each intermediate, indexed by the final byte. 0 means that there is no such key,
  // so a key cannot have the code 0.
  std::uint16_t code[4][128]{};
  static int Slot(std::uint8_t inter) {
    switch (inter) {
      case ' ': return 0;
      case '!': return 1;
      case '#': return 2;
      case '/': return 3;
      default: return -1;
    }
  }
  // The key must begin with one of the four characters that Slot knows, since the row is used as
  // an index unchecked.
  void Set(const char* key, std::uint16_t c) {
    const int s = Slot(static_cast<std::uint8_t>(key[0]));
    auto& slot = code[s][static_cast<std::uint8_t>(key[1]) & 0x7F];
    if (slot == 0) slot = c;  // the first match wins
  }
  EscQKeyTable() {
    using namespace escq;
    const struct { const char* k; std::uint16_t c; } keys[] = {
        {" @", SpAt}, {" A", SpA}, {" B", SpB}, {" G", SpG}, {" H", SpH}, {" K", SpK}, {" P", SpP},
        {" Q", SpQ}, {" V", SpV}, {" W", SpW}, {" X", SpX}, {" Y", SpY}, {" Z", SpZ}, {" [", SpLBracket},
        {" \\", SpBackslash}, {" `", SpGrave}, {" d", Spd}, {" f", Spf}, {" g", Spg}, {" h", Sph},
        {" l", Spl}, {" p", Spp}, {" q", Spq}, {" t", Spt}, {" x", Spx}, {" y", Spy}, {" |", SpBar},
        {" }", SpRBrace}, {" ~", SpTilde}, {" n", Spn}, {" o", Spo}, {" D", SpD},
        {"!@", ExAt}, {"!A", ExA}, {"!B", ExB}, {"!C", ExC}, {"!D", ExD}, {"!E", ExE}, {"!F", ExF},
        {"!G", ExG}, {"!H", ExH}, {"!I", ExI}, {"!J", ExJ}, {"!L", ExL}, {"!M", ExM}, {"!Y", ExY},
        {"!a", Exa}, {"!j", Exj}, {"!k", Exk}, {"!l", Exl}, {"!m", Exm}, {"!n", Exn}, {"!p", Exp},
        {"!q", Exq}, {"!s", Exs}, {"!u", Exu}, {"!v", Exv}, {"!w", Exw}, {"!x", Exx}, {"!y", Exy},
        {"!z", Exz}, {"!{", ExLBrace}, {"!|", ExBar}, {"!}", ExRBrace}, {"!~", ExTilde},
        {"!\x7F", ExDel}, {"!W", ExW}, {"!Q", ExQ}, {"!K", ExK}, {"!N", ExN}, {"!O", ExO}, {"!P", ExP},
        {"!R", ExR}, {"!X", ExX}, {"!\\", ExBackslash}, {"!b", Exb}, {"!c", Exc}, {"!d", Exd},
        {"!e", Exe}, {"!f", Exf}, {"#@", HashAt}, {"#A", HashA}, {"/~", SlTilde}, {"/|", SlBar},
        {"/p", Slp}, {"/q", Slq}, {"/{", SlLBrace}, {"/z", Slz}, {"/y", Sly}, {"/x", Slx}, {"/w", Slw},
        {"/}", SlRBrace}, {"/s", Sls},
    };
    for (const auto& k : keys) Set(k.k, k.c);
  }
  // Gives Malformed for an unknown intermediate, for a final byte beyond the 128 columns and for
  // an empty place in the table.
  std::uint32_t Lookup(std::uint8_t inter, std::uint8_t fin) const {
    const int s = Slot(inter);
    if (s < 0 || fin >= 0x80) return tok::Malformed;
    const std::uint16_t c = code[s][fin];
    return c == 0 ? tok::Malformed : c;
  }
};
const EscQKeyTable kEscQKeys;

// What follows the byte behind FS: digit bytes, a selector with a stored pattern, nothing, or
// bytes to be read up to a final byte because the command is not known.
enum class FsForm { Numbers, Pattern, None, Unknown };
// The field expected is the number of parameters that ParseFsParams fills up to; it has a meaning
// for the Numbers form only.
struct FsEntry {
  std::uint32_t code;
  FsForm form;
  std::uint32_t expected;
};
FsEntry FsLookup(std::uint8_t b) {
  // The two arrays run in step, and the place in them also gives the code. '&' is at place 5: code
  // 0x146, two parameters. Inserting a character in the middle would shift the codes behind it.
  static constexpr char kNum[] = "!\"#$%&'()*-.";
  static constexpr std::uint32_t kNumExpected[] = {1, 2, 32, 1, 1, 2, 2, 2, 4, 1, 1, 1};
  for (int i = 0; kNum[i]; ++i)
    if (b == static_cast<std::uint8_t>(kNum[i])) return {0x141u + i, FsForm::Numbers, kNumExpected[i]};
  if (b == '0') return {tok::FsZero, FsForm::Numbers, 4};
  if (b == '2') return {tok::FsPattern, FsForm::Pattern, 0};
  // Codes again follow the place, with a gap after the fifth: 'D' at place 4 gives 0x154, 'E' at
  // place 5 gives 0x156, and 0x155 stays out.
  static constexpr char kNone[] = "@ABCDEFGHIJKNOPQTU]";
  for (int i = 0; kNone[i]; ++i)
    if (b == static_cast<std::uint8_t>(kNone[i])) return {(i < 5 ? 0x150u + i : 0x151u + i), FsForm::None, 0};
  return {tok::Malformed, FsForm::Unknown, 0};
}

std::uint32_t CsiCode(std::uint8_t fin) {
  switch (fin) {
    case 'B': return tok::CsiB;
    case 'E': return tok::CsiE;
    case 'G': return tok::CsiG;
    case 'N': return tok::CsiN;
    case '`': return tok::CsiGrave;
    case 'a': return tok::CsiA;
    case 'd': return tok::CsiD;
    case 'e': return tok::CsiSmallE;
    case 'f': return tok::CsiF;
    case 'g': return tok::CsiSmallG;
    case 'j': return tok::CsiJ;
    case 'k': return tok::CsiK;
    case 'm': return tok::CsiM;
    default: return tok::Malformed;
  }
}

// Any resolution but 400 gets the smaller pair. Only the sizes change here; callers that also want
// PatternResolution changed set it themselves.
void SetPatternSizesOf(TokenConfig& c, std::int32_t resolution) {
  if (resolution == 400) {
    c.WidePatternBytes = 900;
    c.NarrowPatternBytes = 480;
  } else {
    c.WidePatternBytes = 256;
    c.NarrowPatternBytes = 128;
  }
}

// Adds a parameter; at most 32 are recorded, the 33rd starts again at the first.
TokenParam& NewParam(CtrlToken& t) {
  // The count starts again with the slot: after 33 parameters ParamCount is 1 and parameter 0 is
  // the 33rd.
  if (t.ParamCount >= kRecordedParams) t.ParamCount = 0;
  TokenParam& p = t.Params[t.ParamCount++];
  // The slot must start empty, because the parsers add digits onto Value and count Length up from
  // what is there.
  p = TokenParam{};
  return p;
}

// Parses decimal parameters separated by ';' from Bytes[from, to). Bytes
// 0x20..0x2F are allowed when `intermediates` (ESC [). False on any other byte.
bool ParseEscQParams(CtrlToken& t, std::uint32_t from, std::uint32_t to, bool intermediates) {
  t.ParamCount = 0;
  // Cuts the intermediates off the end first. In ESC [ blank E nothing is left after that, so the
  // token has no parameter and not one empty one.
  if (intermediates)
    while (to > from && t.Bytes[to - 1] >= 0x20 && t.Bytes[to - 1] <= 0x2F) --to;
  if (from >= to) return true;
  TokenParam* cur = &NewParam(t);
  cur->Offset = from;
  bool leading = true;
  for (std::uint32_t i = from; i < to; ++i) {
    const std::uint8_t b = t.Bytes[i];
    if (b >= '0' && b <= '9') {
      // Leading zeros are dropped from the text but not lost: each moves the one-digit text onto
      // itself, and the first other digit starts it anew. "0001" becomes "1", "000" becomes "0",
      // and nothing between two semicolons stays empty with length 0.
      if (leading) {
        if (b == '0') {
          cur->Offset = i;
          cur->Length = 1;  // an all-zero parameter is the single digit "0"
          continue;
        }
        leading = false;
        cur->Offset = i;
        cur->Length = 0;
      }
      ++cur->Length;
      cur->Value = SatAddDigit(cur->Value, b - '0');
    } else if (b == ';') {
      // A semicolon opens the next parameter at once, so "1;" gives two parameters, the second one
      // empty.
      cur = &NewParam(t);
      cur->Offset = i + 1;
      leading = true;
    } else if (intermediates && b >= 0x20 && b <= 0x2F) {
      // intermediate bytes of ESC [ carry no parameter
    } else {
      // Parameters read so far stay in the token; the callers set ParamCount to 0 when they get
      // false.
      return false;
    }
  }
  return true;
}

// Reads one token. p_ runs ahead while s_.Pos stays at the start, until one of the ending methods
// writes it; a return path must go through such a method, or the caller would see a stale
// position.
class Reader {
 public:
  Reader(CtrlToken& t, ScanState& s, TokenConfig& c)
      : t_(t), s_(s), c_(c), d_(s.Data), end_(s.Length), start_(s.Pos), p_(s.Pos) {}

  int Run();

 private:
  bool More() const { return p_ < end_; }
  std::uint8_t Peek() const { return d_[p_]; }
  // Keeps the store within its limit: once it is full, bytes are only counted in Overlong, which
  // itself stops at its maximum.
  void Put(std::uint8_t b) {
    if (t_.ByteCount < kCtrlTokenBytes)
      t_.Bytes[t_.ByteCount++] = b;
    else if (t_.Overlong < std::numeric_limits<std::uint32_t>::max())
      ++t_.Overlong;
  }
  // Put for a run of bytes.
  void PutRun(const std::uint8_t* from, std::int32_t n) {
    // With 3 places free and 10 bytes to come, 3 are copied and 7 are added to Overlong. n must
    // not be negative, as it is used unsigned from here on.
    const std::uint32_t room = kCtrlTokenBytes - std::min<std::uint32_t>(t_.ByteCount, kCtrlTokenBytes);
    const std::uint32_t k = std::min<std::uint32_t>(static_cast<std::uint32_t>(n), room);
    std::memcpy(t_.Bytes.data() + t_.ByteCount, from, k);
    t_.ByteCount += k;
    const std::uint64_t over = std::uint64_t{t_.Overlong} + (static_cast<std::uint32_t>(n) - k);
    t_.Overlong = static_cast<std::uint32_t>(std::min<std::uint64_t>(over, std::numeric_limits<std::uint32_t>::max()));
  }
  // Needs a byte to be there; callers ask More() or compare with end_ first.
  std::uint8_t Take() {
    const std::uint8_t b = d_[p_++];
    Put(b);
    return b;
  }
  int Complete() {
    s_.Pos = p_;
    s_.TokenBytes = p_ - start_;
    s_.HeadDone = 0;
    return 0;
  }
  // Ends a token the buffer cut short. No debt is left, so the next buffer has to begin with the
  // same bytes again, and the token is read from its start.
  int TakeBack() {
    s_.Pos = start_;
    s_.TokenBytes = 0;
    s_.HeadDone = 0;
    return 1;
  }
  // The token itself is whole and counts as delivered; just its data go on in the next buffer. The
  // caller has to set the skip, wait or block fields first, as nothing else tells ContinuePending
  // what is owed.
  int PendingAfterHead() {
    s_.Pos = end_;
    s_.TokenBytes = end_ - start_;
    s_.HeadDone = 1;
    return 1;
  }
  // Reads up to and including a byte in lo..hi into the token. A token that
  // outgrows its store while the buffer ends becomes a pending wait.
  enum class Scan { Found, TookBack, Pending };
  Scan ReadToFinal(std::uint8_t lo, std::uint8_t hi) {
    // One comparison tests both ends of the range, since the subtraction wraps: with 0x40..0x7E
    // the byte 0x3F becomes 0xFF, which is above 0x3E and is passed over.
    std::int32_t q = p_;
    while (q < end_ && static_cast<std::uint8_t>(d_[q] - lo) > hi - lo) ++q;
    const bool found = q < end_;
    const std::int32_t stop = found ? q + 1 : end_;
    PutRun(d_ + p_, stop - p_);
    p_ = stop;
    if (found) return Scan::Found;
    // A sequence that still fits is read again later. One past its store would have to be carried
    // along and would only grow, so its bytes are given up here and ContinuePending looks for the
    // final byte. HeadDone stays 0: no token comes of it.
    if (t_.Overlong == 0) {
      TakeBack();
      return Scan::TookBack;
    }
    s_.WaitFlag = 1;
    s_.WaitLow = lo;
    s_.WaitHigh = hi;
    s_.WaitMode = 0;
    s_.Pos = end_;
    s_.TokenBytes = end_ - start_;
    s_.HeadDone = 0;
    return Scan::Pending;
  }
  // Data passed over behind a whole token.
  int PassOver(std::int64_t count, bool zeroEnd) {
    // A count can be -1, from ESC ? with the byte 0, and ends the token like 0 does.
    if (count < 1) return Complete();
    // Here a run of 20 zero bytes ends the data before the count is used up. A byte other than
    // zero starts the run again.
    if (zeroEnd) {
      std::int32_t run = 0;
      while (count > 0 && More()) {
        run = d_[p_++] == 0 ? run + 1 : 0;
        --count;
        if (run >= 20) return Complete();
      }
      if (count == 0) return Complete();
      s_.SkipFlag = 1;
      s_.SkipCount = count;
      s_.SkipMode = 0;
      s_.SkipZeroEnd = 1;
      // The run so far is kept, so that 12 zeros at the end of this buffer and 8 at the start of
      // the next still make 20.
      s_.ZeroRun = run;
      return PendingAfterHead();
    }
    const std::int64_t avail = end_ - p_;
    if (count <= avail) {
      p_ += static_cast<std::int32_t>(count);
      return Complete();
    }
    s_.SkipFlag = 1;
    s_.SkipCount = count - avail;
    s_.SkipMode = 0;
    s_.SkipZeroEnd = 0;
    return PendingAfterHead();
  }
  // Data stored in the token. Cut by the buffer end, the token is taken back
  // when it would fit its store; otherwise the rest is passed over.
  int Store(std::int64_t count) {
    // Room is compared in 64 bits, before any narrowing, because a count may be far larger than a
    // buffer.
    const std::int64_t avail = end_ - p_;
    if (count <= avail) {
      PutRun(d_ + p_, static_cast<std::int32_t>(count));
      p_ += static_cast<std::int32_t>(count);
      return Complete();
    }
    // Counts what the token would hold when whole. Waiting for more bytes helps only if that fits
    // the store.
    const std::int64_t total = std::int64_t{t_.ByteCount} + t_.Overlong + count;
    if (total <= static_cast<std::int64_t>(kCtrlTokenBytes)) return TakeBack();
    PutRun(d_ + p_, static_cast<std::int32_t>(avail));
    p_ += static_cast<std::int32_t>(avail);
    const std::int64_t owed = count - avail;
    // The owed bytes count as over-long now, since they will be passed over without reaching the
    // token. The total is thus the same as if the buffer had not been cut.
    t_.Overlong = static_cast<std::uint32_t>(
        std::min<std::int64_t>(std::int64_t{t_.Overlong} + owed, std::numeric_limits<std::uint32_t>::max()));
    s_.SkipFlag = 1;
    s_.SkipCount = owed;
    s_.SkipMode = 0;
    s_.SkipZeroEnd = 0;
    return PendingAfterHead();
  }

  int GetEscToken();
  int Csi();
  int GetFsToken();
  int ParseFsParams(const FsEntry& e);
  int GetEscQToken();
  void AfterEscQHead();
  int EscQData();

  CtrlToken& t_;
  ScanState& s_;
  TokenConfig& c_;
  const std::uint8_t* d_;
  std::int32_t end_;
  std::int32_t start_;
  std::int32_t p_;
};

int Reader::Run() {
  t_.Clear();
  s_.TokenStart = start_;
  // An empty buffer gives 1 and changes no position.
  if (!More()) return TakeBack();
  const std::uint8_t b = Take();
  if (IsPrintable(b)) {
    t_.Code = tok::Printable;
    return Complete();
  }
  if (b == ESC) return GetEscToken();
  if (b == FS) return GetFsToken();
  t_.Code = ControlCode(b);
  return Complete();
}

int Reader::GetEscToken() {
  if (!More()) return TakeBack();
  const std::uint8_t b = Take();
  switch (b) {
    case '$': {
      if (!More()) return TakeBack();
      const std::uint8_t c = Take();
      t_.Code = c == '@' ? tok::EscDollarAt : c == 'B' ? tok::EscDollarB : c == 'D' ? tok::EscDollarD
              : c == 'F' ? tok::EscDollarF : tok::Malformed;
      return Complete();
    }
    case '(': {
      if (!More()) return TakeBack();
      t_.Code = Take() == 'H' ? tok::EscParenH : tok::Malformed;
      return Complete();
    }
    case 'E': t_.Code = tok::EscE; return Complete();
    case 'H': t_.Code = tok::EscH; return Complete();
    case 'c':
      t_.Code = tok::EscReset;
      ApplyConfigEffects(t_, c_);
      return Complete();
    case 'J':
      // The same two bytes make a whole token or the head of a three-byte one, depending on the
      // text mode set by an earlier ESC A.
      if (c_.TextMode == 1) {
        if (!More()) return TakeBack();
        TokenParam& p = NewParam(t_);
        // Taken before Take(), while ByteCount is still the place where the parameter byte will
        // go.
        p.Offset = t_.ByteCount;
        p.Length = 1;
        p.Value = Take();
        t_.Code = tok::EscJText;
      } else {
        t_.Code = tok::EscJ;
      }
      return Complete();
    case 'Q': return GetEscQToken();
    case 'Y': {
      if (!More()) return TakeBack();
      t_.Code = tok::EscY;
      // The third byte decides: without 'p' the token is done. The bytes passed over behind 'p'
      // are read past Take(), so they do not appear in the token's text.
      if (Take() != 'p') return Complete();
      // Passed over up to and including a byte in 0x70..0x79.
      while (More()) {
        const std::uint8_t c = d_[p_++];
        if (c >= 0x70 && c <= 0x79) return Complete();
      }
      s_.WaitFlag = 1;
      s_.WaitLow = 0x70;
      s_.WaitHigh = 0x79;
      s_.WaitMode = 0;
      // Unlike the wait in ReadToFinal, this one has a whole head, so the token is given now and
      // only the rest is waited for.
      return PendingAfterHead();
    }
    case '[': return Csi();
    case 'A': {
      if (!More()) return TakeBack();
      TokenParam& p = NewParam(t_);
      p.Offset = t_.ByteCount;
      p.Length = 1;
      const std::uint8_t c = Take();
      p.Value = c;
      t_.Code = tok::EscA;
      // Sets the text mode before the next token is read, since ESC J needs it for its length.
      ApplyConfigEffects(t_, c_);
      return Complete();
    }
    case 'L': {
      // Both count bytes must be there before one is taken. The low byte comes first: 0x10 0x00 is
      // 16.
      if (end_ - p_ < 2) return TakeBack();
      TokenParam& p = NewParam(t_);
      p.Offset = t_.ByteCount;
      p.Length = 2;
      const std::uint8_t lo = Take();
      const std::uint8_t hi = Take();
      p.Value = lo | (std::uint32_t{hi} << 8);
      t_.Code = tok::EscL;
      return PassOver(p.Value, false);
    }
    case 0x7F: t_.Code = tok::EscDel; return PassOver(4, false);
    case '?': {
      if (!More()) return TakeBack();
      TokenParam& p = NewParam(t_);
      p.Offset = t_.ByteCount;
      p.Length = 1;
      p.Value = Take();
      t_.Code = tok::EscQuestion;
      // The count includes the count byte itself: 3 leaves two bytes to pass over, 1 leaves none.
      return PassOver(std::int64_t{p.Value} - 1, false);
    }
    // These two bytes become part of the token's text, whereas PassOver data leave no trace in it.
    case '7': t_.Code = tok::Esc7; return Store(2);
    case 'K': t_.Code = tok::EscK; return Store(1);
    default:
      t_.Code = tok::Malformed;
      // The byte behind ESC may itself be the final byte. Only a byte outside 0x40..0x7E makes the
      // scan read on to one.
      if (b >= 0x40 && b <= 0x7E) return Complete();
      switch (ReadToFinal(0x40, 0x7E)) {
        case Scan::Found: return Complete();
        // ReadToFinal has already set the position and, if needed, the wait; only the result has
        // to be passed on.
        default: return 1;
      }
  }
}

int Reader::Csi() {
  switch (ReadToFinal(0x40, 0x7E)) {
    case Scan::Found: break;
    default: return 1;
  }
  // Must come before the code is looked up: when the store overflowed, its last byte is not the
  // final byte of the sequence.
  if (t_.Overlong) {
    t_.Code = tok::Malformed;
    return Complete();
  }
  t_.Code = CsiCode(t_.Bytes[t_.ByteCount - 1]);
  // The parameters lie between the two bytes ESC [ and the final byte.
  if (t_.Code != tok::Malformed && !ParseEscQParams(t_, 2, t_.ByteCount - 1, true)) t_.Code = tok::Malformed;
  if (t_.Code == tok::Malformed) t_.ParamCount = 0;
  return Complete();
}

int Reader::GetFsToken() {
  if (!More()) return TakeBack();
  const std::uint8_t b = Take();
  const FsEntry e = FsLookup(b);
  switch (e.form) {
    case FsForm::None:
      t_.Code = e.code;
      ApplyConfigEffects(t_, c_);
      return Complete();
    case FsForm::Numbers: return ParseFsParams(e);
    case FsForm::Pattern: {
      if (!More()) return TakeBack();
      const std::uint8_t sel = Peek();
      // Looked at with Peek so that an unknown selector ends the token at three bytes, without
      // waiting for code bytes that may not follow.
      if (sel != '0' && sel != '1') {
        Take();
        t_.Code = tok::Malformed;
        return Complete();
      }
      if (end_ - p_ < 3) return TakeBack();
      for (int i = 0; i < 3; ++i) {
        TokenParam& p = NewParam(t_);
        p.Offset = t_.ByteCount;
        p.Length = 1;
        // The selector is recorded as parameter 0, the two code bytes as 1 and 2.
        p.Value = Take();
      }
      t_.Code = sel == '0' ? tok::FsPattern : tok::FsPatternWide;
      // The '0' form has a fixed length. That of the '1' form comes from the configuration, so FS
      // 0 or ESC Q !A earlier in the stream changes where this token ends.
      return Store(sel == '0' ? 144 : c_.WidePatternBytes);
    }
    case FsForm::Unknown:
    default:
      t_.Code = tok::Malformed;
      if (b >= 0x40 && b <= 0x7E) return Complete();
      switch (ReadToFinal(0x40, 0x7E)) {
        case Scan::Found: return Complete();
        default: return 1;
      }
  }
}

// FS numbers: one digit a byte in the low four bits; the high four bits say
// 0x2 inside a number, 0x6 last digit with another number behind, 0x7 last
// digit of the last number. A byte of another form ends the token as malformed
// (it is not part of the token).
int Reader::ParseFsParams(const FsEntry& e) {
  t_.Code = e.code;
  // Null means that the next digit byte opens a new number.
  TokenParam* cur = nullptr;
  bool leading = true;
  bool ended = false;
  bool bad = false;
  while (More()) {
    const std::uint8_t b = Peek();
    const std::uint8_t hi = b >> 4;
    const std::uint8_t lo = b & 0x0F;
    if (lo > 9 || (hi != 0x2 && hi != 0x6 && hi != 0x7)) {
      bad = true;
      // The byte is not taken, so it can begin the next token: in FS $ 0x21 ESC the ESC is still
      // found.
      break;
    }
    Take();
    if (cur == nullptr) {
      cur = &NewParam(t_);
      cur->Offset = t_.ByteCount - 1;
      leading = true;
    }
    // Only bytes of the form 0x20 are dropped. In 0x20 0x20 0x60 the last byte carries the end
    // mark, so it is counted and the text is one digit, 0.
    if (hi == 0x2 && leading && lo == 0) {
      cur->Offset = t_.ByteCount;  // leading blank-zero bytes are passed over
    } else {
      if (leading) cur->Offset = t_.ByteCount - 1;
      leading = false;
      ++cur->Length;
      cur->Value = SatAddDigit(cur->Value, lo);
    }
    if (hi == 0x6) {
      if (cur->Length == 0) {
        cur->Offset = t_.ByteCount - 1;
        cur->Length = 1;
      }
      cur = nullptr;
    } else if (hi == 0x7) {
      if (cur->Length == 0) {
        cur->Offset = t_.ByteCount - 1;
        cur->Length = 1;
      }
      ended = true;
      break;
    }
  }
  if (!ended && !bad) {
    // The buffer ended inside the numbers.
    if (t_.Overlong == 0) return TakeBack();
    s_.WaitFlag = 1;
    // Mode 2 makes ContinuePending apply the rules for number bytes, so that it also stops at a
    // byte which is not one. The range fields are not looked at in this mode.
    s_.WaitMode = 2;
    s_.WaitLow = 0x70;
    s_.WaitHigh = 0x79;
    s_.Pos = end_;
    s_.TokenBytes = end_ - start_;
    s_.HeadDone = 0;
    return 1;
  }
  if (bad || t_.Overlong) {
    t_.Code = tok::Malformed;
    t_.ParamCount = 0;
    return Complete();
  }
  // Empty parameters fill up to the number the command takes, so FS ) with just 12 has four.
  // FsHash keeps the real count.
  if (e.code != tok::FsHash)
    while (t_.ParamCount < e.expected && t_.ParamCount < kRecordedParams) NewParam(t_);
  // Done only for a whole, well-formed token. A token that is taken back has not touched the
  // configuration and can be read again.
  ApplyConfigEffects(t_, c_);
  return Complete();
}

int Reader::GetEscQToken() {
  // The range goes up to 0x7F and not 0x7E, as the DEL byte is the final byte of one key.
  switch (ReadToFinal(0x40, 0x7F)) {
    case Scan::Found: break;
    default: return 1;
  }
  // Below four bytes there is no intermediate byte: in ESC Q @ the 'Q' would be taken for it.
  if (t_.Overlong || t_.ByteCount < 4) {
    t_.Code = tok::Malformed;
    return Complete();
  }
  const std::uint8_t inter = t_.Bytes[t_.ByteCount - 2];
  const std::uint8_t fin = t_.Bytes[t_.ByteCount - 1];
  // The mark is noted before the lookup, because this key is not in the table and the token itself
  // comes out malformed.
  if (inter == '/' && fin == 0x60) s_.DataMarkSeen = 1;
  std::uint32_t code = kEscQKeys.Lookup(inter, fin);
  if (code != tok::Malformed && !ParseEscQParams(t_, 2, t_.ByteCount - 2, false)) code = tok::Malformed;
  // Goes by the first digit of the text and not by the value, so 2 and 20 both give Spn2.
  if (code == escq::Spn && t_.ParamCount > 0 && t_.ParamText(0).starts_with('2')) code = escq::Spn2;
  t_.Code = code;
  if (code == tok::Malformed) {
    t_.ParamCount = 0;
    return Complete();
  }
  // Effects come before the data are read. The keys whose data can still be taken back, SpD and
  // Exp, must therefore have no effect of their own, or it would be applied twice.
  AfterEscQHead();
  return EscQData();
}

// Effects of a whole ESC Q head on the tokenizer's configuration and the
// region marks.
void Reader::AfterEscQHead() {
  ApplyConfigEffects(t_, c_);
  // The region covers the head from its ESC to its final byte, both included.
  if (t_.Code == escq::Exj) MarkRegion(t_, s_, start_, p_ - 1);
}

int Reader::EscQData() {
  using namespace escq;
  // Held in 64 bits, so that three times a saturated value does not wrap.
  const std::int64_t p0 = t_.ParamValue(0);
  const std::int64_t p1 = t_.ParamValue(1);
  switch (t_.Code) {
    case SpV: case SpW: case SpX: case Spf: case Spg: case Sph: return PassOver(3 * p0, false);
    case Exp: return Store(32);
    case HashAt: return PassOver(3 * std::int64_t{t_.ParamValue(2)}, false);
    case HashA: case Exa: return PassOver(p0, false);
    // The run of 20 zeros ends the data only when the first parameter is not 0; otherwise the
    // count alone decides.
    case ExDel: return PassOver(p1, p0 != 0);
    case Spn: case Spn2: case Spo: case Exf: return PassOver(p1, false);
    case SlTilde: return PassOver(t_.ParamValue(4), false);
    // Tests the text, not the value, to tell a written 0 from an empty parameter: "0;3" passes
    // over 3 bytes, ";3" and "1;3" none.
    case ExO: return t_.ParamText(0).starts_with('0') ? PassOver(p1, false) : Complete();
    case SpD: {
      // p0, then the two bytes of the character code behind the key.
      if (end_ - p_ < 2) return TakeBack();
      // Brings the token to exactly one parameter, adding an empty one if there was none, so that
      // the two code bytes are parameters 1 and 2 however many the sequence had.
      t_.ParamCount = std::min<std::uint32_t>(t_.ParamCount, 1);
      if (t_.ParamCount == 0) NewParam(t_);
      for (int i = 0; i < 2; ++i) {
        TokenParam& p = NewParam(t_);
        p.Offset = t_.ByteCount;
        p.Length = 1;
        p.Value = Take();
      }
      return Store(c_.NarrowPatternBytes);
    }
    case Exe: {
      // A run of blocks: a length byte b, then b x 64 + 4 bytes, until b is 0.
      while (More()) {
        const std::uint8_t b = d_[p_++];
        if (b == 0) return Complete();
        const std::int64_t n = std::int64_t{b} * 64 + 4;
        const std::int64_t avail = end_ - p_;
        // State 1 means inside a block with SkipCount bytes to go, state 2 that a length byte
        // comes next. SkipFlag stays 0, since ContinuePending handles blocks apart from plain
        // skips.
        if (n > avail) {
          s_.BlockState = 1;
          s_.SkipCount = n - avail;
          return PendingAfterHead();
        }
        p_ += static_cast<std::int32_t>(n);
      }
      s_.BlockState = 2;
      return PendingAfterHead();
    }
    default: return Complete();
  }
}

}  // namespace

// Copies only the parameters and bytes in use. What lies behind the counts in the target is left
// from before, so a reader must go by ParamCount and ByteCount.
void CopyToken(CtrlToken& to, const CtrlToken& from) {
  to.Code = from.Code;
  to.ByteCount = from.ByteCount;
  to.ParamCount = from.ParamCount;
  to.Overlong = from.Overlong;
  const std::size_t params = std::min<std::size_t>(from.ParamCount, kTokenParamSlots);
  for (std::size_t i = 0; i < params; ++i) to.Params[i] = from.Params[i];
  // Tokens are mostly short: byte by byte up to a few words.
  const std::size_t n = std::min<std::size_t>(from.ByteCount, kCtrlTokenBytes);
  if (n > 32) {
    std::memcpy(to.Bytes.data(), from.Bytes.data(), n);
  } else {
    for (std::size_t i = 0; i < n; ++i) to.Bytes[i] = from.Bytes[i];
  }
}

// Changes the sizes and modes that later tokens are cut by. It must see each whole token once and
// in stream order.
void ApplyConfigEffects(const CtrlToken& t, TokenConfig& c) {
  using namespace escq;
  const std::uint32_t p0 = t.ParamValue(0);
  switch (t.Code) {
    case tok::EscReset:
      // In text mode a reset leaves the pattern sizes as they are.
      if (c.TextMode == 0) {
        SetPatternSizesOf(c, c.Resolution);
        c.PatternResolution = c.Resolution;
      }
      break;
    case tok::EscA:
      // The byte 0x0A or 0x0C turns text mode off, whatever else follows ESC A turns it on.
      c.TextMode = (p0 == 0x0A || p0 == 0x0C) ? 0 : 1;
      break;
    case tok::FsRBracket:
      c.TextMode = 0;
      SetPatternSizesOf(c, c.Resolution);
      break;
    case tok::FsZero: {
      if (t.ParamCount == 0) break;
      std::uint32_t size = 0;
      // The sizes accepted depend on the pattern resolution: 40, 50, 60 and 66 at 400, otherwise
      // 22, 28, 32 and 36. Another size changes nothing.
      if (c.PatternResolution != 400) {
        if (p0 == 22 || p0 == 28 || p0 == 32 || p0 == 36) size = p0;
      } else if (p0 == 40 || p0 == 50 || p0 == 60 || p0 == 66) {
        size = p0;
      }
      if (size != 0) {
        // Bytes are rounded up to whole ones in each line of dots. Size 22: wide 22 x ((44 + 7) /
        // 8) = 132, narrow 22 x ((22 + 7) / 8) = 66.
        c.WidePatternBytes = static_cast<std::int32_t>(size * ((2 * size + 7) / 8));
        c.NarrowPatternBytes = static_cast<std::int32_t>(size * ((size + 7) / 8));
      }
      break;
    }
    case ExA:
      if (t.ParamPresent(0)) {
        // 180 only puts the sizes back to those of the present resolution, in either mode. 240 and
        // 400 set the resolution itself, and only outside text mode.
        if (p0 == 180) {
          SetPatternSizesOf(c, c.Resolution);
        } else if ((p0 == 240 || p0 == 400) && c.TextMode == 0) {
          c.Resolution = c.PatternResolution = static_cast<std::int32_t>(p0);
          SetPatternSizesOf(c, c.Resolution);
        }
      }
      break;
    case ExP:
    case Exd:
    case Slp:
      // These three keys count only outside text mode. The two below them, reached by falling
      // through, count in both.
      if (c.TextMode != 0) break;
      [[fallthrough]];
    case ExI:
    case ExJ:
      SetPatternSizesOf(c, c.Resolution);
      c.PatternResolution = c.Resolution;
      break;
    case ExN:
      if (t.ParamPresent(0)) {
        // Limited so that a saturated parameter does not turn negative. Only the choice of sizes
        // for a later FS 0 follows this value; the sizes set here still come from Resolution.
        c.PatternResolution = static_cast<std::int32_t>(std::min<std::uint32_t>(p0, 0x7FFFFFFF));
        SetPatternSizesOf(c, c.Resolution);
      }
      break;
    default:
      break;
  }
}

void MarkRegion(const CtrlToken& t, ScanState& s, std::int32_t first, std::int32_t last) {
  MarkRegionAt(s, t.ParamPresent(0) && t.ParamValue(0) == 1, first, last);
}


namespace {
// Variable-length numbers: seven bits a byte, low bits first; signed
// differences folded so that small ones of either sign stay short.
std::uint64_t Fold(std::uint64_t d) {
  // Maps 0, -1, 1, -2 to 0, 1, 2, 3. The shift of the signed value gives all ones for a negative
  // difference, which flips the bits. Unfold turns this round.
  return (d << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(d) >> 63);
}
std::uint64_t Unfold(std::uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); }
// The high bit says that another byte follows: 300 is written as 0xAC 0x02. A 64-bit value takes
// at most ten bytes.
void PutNumber(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
// Moves p behind the number. There is no check for the end, so p must stand at the start of a
// number that PutNumber wrote.
std::uint64_t GetNumber(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}
}  // namespace

// Packs the open run into three numbers. The first of every 64 runs also gets a mark with its pair
// index, byte offset and previous end, so that At can start near the pair and not at the first
// byte.
void RegionPairList::WriteRun() {
  // At most 3 numbers of 10 bytes; room first, so that a failure leaves the list as it was.
  if (runsWritten_ % 64 == 0 && marks_.size() == marks_.capacity())
    marks_.reserve(std::max<std::size_t>(16, marks_.size() * 2));
  if (bytes_.capacity() - bytes_.size() < 30) bytes_.reserve(std::max<std::size_t>(256, bytes_.capacity() * 2));
  // Must come before the numbers are written, while the size of the bytes is still the offset
  // where this run begins.
  if (runsWritten_ % 64 == 0)
    marks_.push_back({runFirst_, static_cast<std::uint32_t>(bytes_.size()), runPrevEnd_});
  PutNumber(bytes_, Fold(runDistance_));
  PutNumber(bytes_, Fold(runLength_));
  PutNumber(bytes_, runCount_);
  ++runsWritten_;
}

// Closes the open run and starts one with a single pair. The differences wrap as unsigned numbers,
// so a start before the last end works too. WriteRun has to go first, as it reads the fields that
// are set anew here.
void RegionPairList::AddRun(std::uint64_t start, std::uint64_t end) {
  if (runCount_ != 0) WriteRun();
  runFirst_ = count_;
  runCount_ = 1;
  runDistance_ = start - lastEnd_;
  runLength_ = end - start;
  runPrevEnd_ = lastEnd_;
  lastEnd_ = end;
  ++count_;
}

std::pair<std::uint64_t, std::uint64_t> RegionPairList::At(std::int32_t i) const {
  // The pair lies in a run from `first` on: count pairs, the first starting
  // `distance` behind `prevEnd`, each `length` long, `distance` apart.
  auto inRun = [i](std::int32_t first, std::uint64_t prevEnd, std::uint64_t distance, std::uint64_t length) {
    const auto k = static_cast<std::uint64_t>(i - first);
    // With a previous end of 100, distance 10 and length 5 the pairs are 110..115, 125..130 and
    // 140..145. For k = 2 this gives 100 + 3 x 10 + 2 x 5 = 140.
    const std::uint64_t start = prevEnd + (k + 1) * distance + k * length;
    return std::pair<std::uint64_t, std::uint64_t>{start, start + length};
  };
  // The open run is not in the packed bytes yet, so it has to be tried first.
  if (i >= runFirst_ && runCount_ != 0) return inRun(runFirst_, runPrevEnd_, runDistance_, runLength_);
  auto mark = std::upper_bound(marks_.begin(), marks_.end(), i,
                               [](std::int32_t pair, const Mark& m) { return pair < m.Pair; });
  // No mark at or before the pair: an index below 0 or a list without pairs gives all ones for
  // both values.
  if (mark == marks_.begin()) return {~std::uint64_t{0}, ~std::uint64_t{0}};
  --mark;
  const std::uint8_t* p = bytes_.data() + mark->Offset;
  std::int32_t first = mark->Pair;
  std::uint64_t prevEnd = mark->PrevEnd;
  // Walks run by run from the mark. The loop ends because a pair before the open run lies in a
  // written one.
  while (true) {
    const std::uint64_t distance = Unfold(GetNumber(p));
    const std::uint64_t length = Unfold(GetNumber(p));
    const auto count = static_cast<std::int64_t>(GetNumber(p));
    if (i < first + count) return inRun(first, prevEnd, distance, length);
    prevEnd += static_cast<std::uint64_t>(count) * (distance + length);
    first += static_cast<std::int32_t>(count);
  }
}

int GetCtrlTokenSequence(CtrlToken& token, ScanState& scan, TokenConfig& config) {
  Reader r(token, scan, config);
  return r.Run();
}



// Looks for a final byte in low..high and stops behind it. Without a token a miss leaves a wait
// for the next buffer; with one the bytes are stored and a miss takes the token back.
int SkipToFinal(CtrlToken* token, ScanState& scan, std::uint8_t low, std::uint8_t high) {
  const std::int32_t start = scan.Pos;
  std::int32_t p = scan.Pos;
  while (p < scan.Length) {
    const std::uint8_t b = scan.Data[p++];
    if (token) {
      if (token->ByteCount < kCtrlTokenBytes)
        token->Bytes[token->ByteCount++] = b;
      else
        ++token->Overlong;
    }
    if (b >= low && b <= high) {
      scan.Pos = p;
      return 0;
    }
  }
  if (token) {
    // Goes back over the bytes read here and also over those the token had before, but not past
    // the start of the buffer.
    scan.Pos = start - static_cast<std::int32_t>(std::min<std::int64_t>(scan.TokenBytes, start));
    return 1;
  }
  scan.Pos = scan.Length;
  scan.WaitFlag = 1;
  scan.WaitLow = low;
  scan.WaitHigh = high;
  scan.WaitMode = 0;
  return 1;
}

// Reads or passes over count bytes. What the buffer lacks becomes a skip, and SkipMode keeps
// whether the rest belongs into the token.
int ReadTokenBytes(ScanState& scan, CtrlToken* token, std::int64_t count) {
  if (count < 1) return 0;
  const std::int64_t avail = scan.Length - scan.Pos;
  const std::int64_t n = std::min(count, avail);
  if (token) {
    for (std::int64_t i = 0; i < n; ++i) {
      if (token->ByteCount < kCtrlTokenBytes)
        token->Bytes[token->ByteCount++] = scan.Data[scan.Pos + i];
      else
        ++token->Overlong;
    }
  }
  scan.Pos += static_cast<std::int32_t>(n);
  if (n == count) return 0;
  scan.SkipFlag = 1;
  scan.SkipCount = count - n;
  scan.SkipMode = token ? 1 : 0;
  return 1;
}

// Pays what the last token still owes, to be called with each new buffer before a token is read. 0
// means that Pos is at the start of a new token, 1 that the whole buffer was used. The debt may be
// cut again and again, since what is left goes back into the state.
int ContinuePending(ScanState& s, CtrlToken& token) {
  while (s.BlockState != 0) {
    if (s.BlockState == 1) {
      const std::int64_t avail = s.Length - s.Pos;
      // A block that ends exactly with the buffer is not cut: it goes on to state 2 below, which
      // then finds no length byte and waits for one.
      if (s.SkipCount > avail) {
        s.SkipCount -= avail;
        s.Pos = s.Length;
        return 1;
      }
      s.Pos += static_cast<std::int32_t>(s.SkipCount);
      s.SkipCount = 0;
      s.BlockState = 2;
    }
    if (s.Pos >= s.Length) return 1;
    const std::uint8_t b = s.Data[s.Pos++];
    if (b == 0) {
      s.BlockState = 0;
      break;
    }
    s.BlockState = 1;
    s.SkipCount = std::int64_t{b} * 64 + 4;
  }
  if (s.WaitFlag) {
    if (s.WaitMode == 2) {
      bool over = false;
      while (s.Pos < s.Length) {
        const std::uint8_t b = s.Data[s.Pos];
        const std::uint8_t hi = b >> 4;
        if ((b & 0x0F) > 9 || (hi != 0x2 && hi != 0x6 && hi != 0x7)) {
          // This byte is left unread, while the last number byte, 0x7 in the high bits, is read as
          // part of the old sequence.
          over = true;  // not a number byte: it begins the next token
          break;
        }
        ++s.Pos;
        if (hi == 0x7) {
          over = true;
          break;
        }
      }
      if (!over) return 1;
      s.WaitFlag = 0;
    } else {
      CtrlToken* into = s.WaitMode != 0 ? &token : nullptr;
      // Cleared first, as a found byte ends the wait. On a miss the flag and the position are set
      // again below, because SkipToFinal with a token would have gone back instead of using up the
      // buffer.
      s.WaitFlag = 0;
      if (SkipToFinal(into, s, s.WaitLow, s.WaitHigh) != 0) {
        s.WaitFlag = 1;
        s.Pos = s.Length;
        return 1;
      }
    }
  }
  if (s.SkipFlag) {
    if (s.SkipZeroEnd) {
      while (s.SkipCount > 0 && s.Pos < s.Length) {
        s.ZeroRun = s.Data[s.Pos++] == 0 ? s.ZeroRun + 1 : 0;
        --s.SkipCount;
        // Setting the count to 0 ends the loop and makes the skip count as paid, like data that
        // ran to their end.
        if (s.ZeroRun >= 20) s.SkipCount = 0;
      }
      if (s.SkipCount > 0) return 1;
      s.SkipFlag = 0;
      s.SkipZeroEnd = 0;
      s.ZeroRun = 0;
    } else {
      const std::int64_t count = s.SkipCount;
      // Has to be cleared before the call: ReadTokenBytes sets it again, with the new count, if
      // this buffer is too short as well.
      s.SkipFlag = 0;
      if (ReadTokenBytes(s, s.SkipMode != 0 ? &token : nullptr, count) != 0) return 1;
    }
  }
  return 0;
}

// Moves Pos over blanks and printable bytes and returns how many there were; Pos then stands on
// the byte that stopped the run or at the end.
std::int32_t SkipContentRun(ScanState& s) {
  const std::uint8_t* p = s.Data + s.Pos;
  const std::uint8_t* end = s.Data + s.Length;
  const std::uint8_t* q = p;
  // Bytes 0x20..0x7E and 0x80..0xFF; 0x7F and 0x00..0x1F stop the run.
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // The unsigned minimum equals the byte exactly when it is 0x1F or less. A signed comparison
    // would take 0x80..0xFF for small values and stop at them.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below), v);
    const int mask = _mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(v, del)));
    if (mask != 0) {
      // The lowest bit set belongs to the first byte in memory, so its number is the distance to
      // the stop.
      q += __builtin_ctz(static_cast<unsigned>(mask));
      const auto n = static_cast<std::int32_t>(q - p);
      s.Pos += n;
      return n;
    }
    q += 16;
  }
#endif
  while (q < end) {
    const std::uint8_t b = *q;
    if (b < 0x20 || b == 0x7F) break;
    ++q;
  }
  const auto n = static_cast<std::int32_t>(q - p);
  s.Pos += n;
  return n;
}

namespace {

using detail::IsStopByte;
bool IsContentByte(std::uint8_t b) { return b >= 0x20 && b != 0x7F; }

const std::uint8_t* FindStopScalar(const std::uint8_t* q, const std::uint8_t* end) {
  while (q < end && !IsStopByte(*q)) ++q;
  return q;
}

#if defined(__SSE2__)
// The stop bytes of 16 bytes as a bit mask. FS (0x1C) and the form feed
// (0x0C) differ in one bit only: one comparison finds both.
inline unsigned StopMask16(__m128i v) {
  // Clearing bit 4 turns 0x1C into 0x0C and leaves 0x0C as it is; no other byte becomes 0x0C by
  // it. ESC needs its own comparison.
  const __m128i esc = _mm_set1_epi8(0x1B), ffOrFs = _mm_set1_epi8(0x0C), notBit4 = _mm_set1_epi8(~0x10);
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(v, esc), _mm_cmpeq_epi8(_mm_and_si128(v, notBit4), ffOrFs))));
}
#endif

// FindStopByte 16 bytes a step (32 a round).
const std::uint8_t* FindStopWide(const std::uint8_t* q, const std::uint8_t* end) {
#if defined(__SSE2__)
  while (end - q >= 32) {
    // The mask of the second 16 bytes goes into the upper half, so that the lowest bit set is
    // still the first stop byte.
    const unsigned m = StopMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))) |
                       StopMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16))) << 16;
    if (m != 0) return q + __builtin_ctz(m);
    q += 32;
  }
  if (end - q >= 16) {
    const unsigned m = StopMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    if (m != 0) return q + __builtin_ctz(m);
    q += 16;
  }
#endif
  return FindStopScalar(q, end);
}

#if defined(KTR_GRCAT_AVX2)
// FindStopByte 32 bytes a step (64 a round), for processors that have AVX2.
__attribute__((target("avx2"))) inline std::uint32_t StopMask32(__m256i v) {
  const __m256i esc = _mm256_set1_epi8(0x1B), ffOrFs = _mm256_set1_epi8(0x0C), notBit4 = _mm256_set1_epi8(~0x10);
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, esc), _mm256_cmpeq_epi8(_mm256_and_si256(v, notBit4), ffOrFs))));
}
// Must be called only where the processor has AVX2, as the attribute lets the compiler use it here
// whatever the build is set to. Fewer than 32 bytes at the end go to FindStopWide, so no load
// reaches past the end.
__attribute__((target("avx2"))) const std::uint8_t* FindStopAvx2(const std::uint8_t* q, const std::uint8_t* end) {
  while (end - q >= 64) {
    const std::uint64_t m = StopMask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q))) |
                            std::uint64_t{StopMask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32)))}
                                << 32;
    if (m != 0) return q + __builtin_ctzll(m);
    q += 64;
  }
  if (end - q >= 32) {
    const std::uint32_t m = StopMask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
    if (m != 0) return q + __builtin_ctz(m);
    q += 32;
  }
  return FindStopWide(q, end);
}
#endif

}  // namespace

namespace detail {
// The widest search this processor has, chosen once.
const FindStopFunction FindStopVector = [] {
#if defined(KTR_GRCAT_AVX2)
  __builtin_cpu_init();  // this may run before the processor's features are read
  if (__builtin_cpu_supports("avx2")) return FindStopAvx2;
#endif
  return FindStopWide;
}();
}  // namespace detail

bool AnyContentByte(const std::uint8_t* from, const std::uint8_t* end) {
  // Most runs begin with page content: the first bytes decide.
  const std::uint8_t* q = from;
  // The limit is the nearer of the end and four bytes on, so a run shorter than four bytes is
  // decided here.
  for (const std::uint8_t* first = std::min(end, from + 4); q < first; ++q)
    if (IsContentByte(*q)) return true;
#if defined(__SSE2__)
  // Bytes 0x20..0x7E and 0x80..0xFF are content.
  const __m128i below = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below), v);
    // The mask has a bit for each byte that is not content, so a 0 bit among the 16 is enough. The
    // AND removes the upper bits that the inversion sets.
    if ((~_mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(v, del))) & 0xFFFF) != 0) return true;
    q += 16;
  }
#endif
  for (; q < end; ++q)
    if (IsContentByte(*q)) return true;
  return false;
}

// Moves Pos to the next stop byte, which stays unread, or to the end. The result says whether the
// bytes passed held page content, a blank included, and not whether there were any.
bool SkipPlainBytes(ScanState& s) {
  const std::uint8_t* p = s.Data + s.Pos;
  const std::uint8_t* q = FindStopByte(p, s.Data + s.Length);
  s.Pos += static_cast<std::int32_t>(q - p);
  return AnyContentByte(p, q);
}

// Reads the decimal digits as hexadecimal ones: 240 becomes 0x240. Anything above 9999 gives
// 0xFFFF.
std::uint32_t DecimalDigitsAsHex(std::uint32_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::uint32_t hex = 0;
  // The digits were stored lowest first, so they are read from the back. Leaving as soon as a
  // fifth digit comes in also keeps hex from overflowing.
  for (int i = n - 1; i >= 0; --i) {
    hex = hex * 16 + static_cast<std::uint32_t>(digits[i] - '0');
    if (hex > 0xFFFF) return 0xFFFF;
  }
  return hex;
}

}  // namespace ktr::grcat
