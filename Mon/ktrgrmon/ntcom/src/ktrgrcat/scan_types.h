// The job data scanner's records: the token being read, the scanner state, the
// tokenizer's configuration and page geometry, the state-record list, the
// decoded job attributes, and the scanner's part of the GR port work area.
// All of it stays inside the monitor process; the GR engine embeds
// `GrScanArea` in its port record and fills `Settings` and `Services`.
#pragma once
#include <array>
#include <bit>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ktr::grcat {

// Name written into failure records of this module.
inline constexpr char kScannerSourceName[] = "ntcom\\src\\ktrgrcat";

// Bytes a token can hold. Large enough for the widest character pattern
// (FS 2 "1" at 66 dots: 1122 bytes and its 5 head bytes) so that a pattern
// kept for a resend is always whole; longer tokens are marked `Overlong`.
inline constexpr std::size_t kCtrlTokenBytes = 1280;
inline constexpr std::size_t kTokenParamSlots = 33;
inline constexpr std::uint32_t kRecordedParams = 32;

// Job-attribute header limits. The engine's hold for an incomplete header
// (`HeldLen`) has room for kHeaderHoldBytes; a header whose whole sequence is
// longer than that is not taken as a header.
inline constexpr std::int32_t kHeaderMaxText = 9999;
inline constexpr std::uint32_t kHeaderHoldBytes = 10009;
inline constexpr std::size_t kHeaderWorkBytes = 10000;
inline constexpr std::size_t kHeaderLineBytes = 9998;
inline constexpr std::size_t kHeaderMaxDigits = 16;

// Token codes.
namespace tok {
inline constexpr std::uint32_t OtherControl = 0x100;
inline constexpr std::uint32_t Bel = 0x101, Bs = 0x102, Ht = 0x103, Lf = 0x104, Vt = 0x105, Ff = 0x106,
                               Cr = 0x107, Dc1 = 0x108, Dc3 = 0x109, Can = 0x10A, Blank = 0x10B, Del = 0x10C;
inline constexpr std::uint32_t EscDollarAt = 0x121, EscDollarB = 0x122, EscDollarD = 0x123, EscParenH = 0x124,
                               EscE = 0x125, EscH = 0x126, EscJ = 0x127, EscY = 0x128, EscReset = 0x12A,
                               EscA = 0x12B, EscJText = 0x12C, EscL = 0x12D, EscDel = 0x12E, EscQuestion = 0x12F,
                               Esc7 = 0x130, EscK = 0x131, EscDollarF = 0x132;
inline constexpr std::uint32_t CsiGrave = 0x181, CsiA = 0x182, CsiD = 0x183, CsiSmallE = 0x184, CsiF = 0x185,
                               CsiSmallG = 0x186, CsiJ = 0x187, CsiK = 0x189, CsiM = 0x18A, CsiB = 0x18B,
                               CsiE = 0x18C, CsiG = 0x18D, CsiN = 0x18E;
inline constexpr std::uint32_t FsBang = 0x141, FsQuote = 0x142, FsHash = 0x143, FsDollar = 0x144,
                               FsPercent = 0x145, FsAmp = 0x146, FsApos = 0x147, FsLParen = 0x148,
                               FsRParen = 0x149, FsStar = 0x14A, FsMinus = 0x14B, FsDot = 0x14C, FsZero = 0x14D,
                               FsPattern = 0x14E, FsPatternWide = 0x14F, FsJ = 0x15B, FsK = 0x15C, FsN = 0x15D,
                               FsO = 0x15E, FsP = 0x15F, FsQ = 0x160, FsT = 0x161, FsU = 0x162, FsRBracket = 0x163;
inline constexpr std::uint32_t Malformed = 0xFFE;
inline constexpr std::uint32_t Printable = 0xFFF;
}  // namespace tok

// ESC Q command codes (the two-byte key after the parameters).
namespace escq {
inline constexpr std::uint32_t SpAt = 0x1A1, SpA = 0x1A2, SpB = 0x1A3, SpG = 0x1A4, SpH = 0x1A5, SpK = 0x1A6,
                               SpP = 0x1A7, SpQ = 0x1A8, SpV = 0x1A9, SpW = 0x1AA, SpX = 0x1AB, SpY = 0x1AC,
                               SpZ = 0x1AD, SpLBracket = 0x1AE, SpBackslash = 0x1AF, SpGrave = 0x1B0,
                               Spd = 0x1B1, Spf = 0x1B2, Spg = 0x1B3, Sph = 0x1B4, Spp = 0x1B5, Spq = 0x1B6,
                               Spt = 0x1B7, Spx = 0x1B8, Spy = 0x1B9, SpBar = 0x1BA, SpRBrace = 0x1BB,
                               SpTilde = 0x1BC, Spl = 0x1DD, Spn = 0x1E2, Spn2 = 0x1E3, Spo = 0x1E6, SpD = 0x1E9;
inline constexpr std::uint32_t ExAt = 0x1BD, ExA = 0x1BE, ExB = 0x1BF, ExC = 0x1C0, ExD = 0x1C1, ExE = 0x1C2,
                               ExF = 0x1DC, ExG = 0x1C4, ExH = 0x1C5, ExI = 0x1DE, ExJ = 0x1DF, ExL = 0x1C6,
                               ExM = 0x1C7, ExY = 0x1FF, Exa = 0x1C8, Exj = 0x1C9, Exk = 0x1CA, Exl = 0x1CB,
                               Exm = 0x1CC, Exn = 0x1CD, Exp = 0x1CE, Exq = 0x1CF, Exs = 0x1D0, Exu = 0x1D1,
                               Exv = 0x1D2, Exw = 0x1D3, Exx = 0x1D4, Exy = 0x1D5, Exz = 0x1D6,
                               ExLBrace = 0x1D7, ExBar = 0x1D8, ExRBrace = 0x1D9, ExTilde = 0x1DA, ExDel = 0x1DB,
                               ExW = 0x1E7, ExQ = 0x1E8, ExK = 0x1EA, ExN = 0x1EB, ExO = 0x1EC, ExP = 0x1ED,
                               ExR = 0x1EE, ExX = 0x1EF, ExBackslash = 0x1F0, Exb = 0x1F1, Exc = 0x1F2,
                               Exd = 0x1F3, Exe = 0x1F4, Exf = 0x1F5;
inline constexpr std::uint32_t HashAt = 0x1E0, HashA = 0x1E1;
inline constexpr std::uint32_t SlTilde = 0x1E5, SlBar = 0x1F6, Slp = 0x1F7, Slq = 0x1F8, SlLBrace = 0x1F9,
                               Slz = 0x1FA, Sly = 0x1FB, Slx = 0x1FC, Slw = 0x1FD, SlRBrace = 0x1FE, Sls = 0x200;
}  // namespace escq

// One parameter of a token: its digits (leading zeros passed over) inside
// `Bytes`, and their value (decimal, saturating at 0xFFFFFFFF). FS number
// bytes carry their digit in the low four bits; one-byte parameters (ESC A,
// ESC J, the character code of a pattern) have the byte itself as value.
struct TokenParam {
  std::uint32_t Length = 0;
  std::uint32_t Offset = 0;
  std::uint32_t Value = 0;
};

struct CtrlToken {
  std::uint32_t Code = 0;
  std::uint32_t ByteCount = 0;  // bytes stored in Bytes
  std::uint32_t ParamCount = 0;
  std::uint32_t Overlong = 0;   // bytes of the token that did not fit into Bytes
  std::array<TokenParam, kTokenParamSlots> Params{};
  std::array<std::uint8_t, kCtrlTokenBytes> Bytes{};

  std::string_view Text() const {
    return {reinterpret_cast<const char*>(Bytes.data()), ByteCount};
  }
  std::string_view ParamText(std::uint32_t i) const {
    if (i >= ParamCount || i >= kTokenParamSlots) return {};
    const TokenParam& p = Params[i];
    if (p.Offset >= ByteCount) return {};
    std::uint32_t len = p.Length;
    if (len > ByteCount - p.Offset) len = ByteCount - p.Offset;
    return {reinterpret_cast<const char*>(Bytes.data()) + p.Offset, len};
  }
  // p<i> as a number: absent or empty parameters are 0.
  std::uint32_t ParamValue(std::uint32_t i) const {
    return (i < ParamCount && i < kTokenParamSlots) ? Params[i].Value : 0;
  }
  bool ParamPresent(std::uint32_t i) const {
    return i < ParamCount && i < kTokenParamSlots && Params[i].Length > 0;
  }
  void Clear() {
    Code = 0;
    ByteCount = 0;
    ParamCount = 0;
    Overlong = 0;
  }
};

// Copies the used part of a token (the store is large; tokens are short).
void CopyToken(CtrlToken& to, const CtrlToken& from);

struct StateRecord {
  CtrlToken Token;
  std::int32_t Class = 0;
  std::int32_t PatternClass = 0;  // 1 when Class is a character set plus pitch
};

struct TokenConfig {
  std::int32_t TextMode = 0;
  std::int32_t WidePatternBytes = 256;
  std::int32_t NarrowPatternBytes = 128;
  std::int32_t Resolution = 240;
  std::int32_t PatternResolution = 240;
  std::int32_t StartResolution = 240;
};

struct PageGeometry {
  std::uint32_t BaseResolution = 180;
  std::uint32_t Unit = 1;
  std::uint32_t Offset = 0;
  std::uint32_t FormOrigin = 36;
  std::uint32_t FormEnd = 36 + 2448;
  std::uint32_t Pitch = 50;
  std::uint32_t CharSet = 0x2400000;
  std::int32_t PageHasContent = 0;
  std::int32_t PageBreakState = 9;
  std::uint32_t AltCharSet = 0x2400000;
  std::int32_t ProportionalFlag = 0;
  std::int32_t Duplex = 0;
};

inline constexpr std::size_t kRegionSlots = 256;
constexpr std::array<std::int32_t, kRegionSlots> EmptyRegionSlots() {
  std::array<std::int32_t, kRegionSlots> a{};
  for (auto& v : a) v = -1;
  return a;
}

// The absolute places of the region pairs (the ESC of a start mark, the
// last byte of the end mark that closes it; a pair closed without a start
// has the start ~0), in the order they closed. A resend sends every region
// again, each at its region-start record, so every pair is kept; a pair
// takes a few bytes: the distance of its start from the end of the pair
// before it and its length, as variable-length numbers, and a run of pairs
// that lie alike (the same distance and length) is written once with its
// count. Every 64th run notes where it is written, for finding a pair.
class RegionPairList {
 public:
  std::int32_t Count() const { return count_; }
  // Pair i (0 <= i < Count()): its start and end.
  std::pair<std::uint64_t, std::uint64_t> At(std::int32_t i) const;
  // Appends a pair; throws std::bad_alloc when memory runs out (the list is then as it was).
  void Add(std::uint64_t start, std::uint64_t end) {
    if (runCount_ != 0 && start - lastEnd_ == runDistance_ && end - start == runLength_ && runCount_ < 0xFFFFFFFFu) {
      ++runCount_;
      lastEnd_ = end;
      ++count_;
      return;
    }
    AddRun(start, end);
  }
  std::size_t HeapBytes() const { return bytes_.capacity() + marks_.capacity() * sizeof(Mark); }

 private:
  struct Mark {
    std::int32_t Pair;        // first pair of the run written at Offset
    std::uint32_t Offset;
    std::uint64_t PrevEnd;    // end of the pair before it
  };
  // The run still open (not written yet): RunCount pairs from pair RunFirst,
  // whose first starts RunDistance behind RunPrevEnd.
  void WriteRun();
  // Add for a pair that does not lie as the open run's pairs: a new run.
  void AddRun(std::uint64_t start, std::uint64_t end);
  std::vector<std::uint8_t> bytes_;
  std::vector<Mark> marks_;
  std::int32_t count_ = 0;
  std::int32_t runsWritten_ = 0;
  std::int32_t runFirst_ = 0;
  std::uint32_t runCount_ = 0;
  std::uint64_t runDistance_ = 0, runLength_ = 0, runPrevEnd_ = 0;
  std::uint64_t lastEnd_ = 0;
};

struct ScanState {
  std::int32_t Pos = 0;
  std::int32_t Done = 0;
  std::int32_t PageLimit = 0;
  std::uint8_t* Data = nullptr;
  std::int32_t Length = 0;
  std::int32_t PageCount = 0;
  std::int32_t TokenBytes = 0;
  // Pending wait: WaitMode 0 skips through a byte in WaitLow..WaitHigh,
  // 1 reads into the token until such a byte, 2 passes over FS number bytes
  // (ending after a last-digit byte, or before any byte that is no digit).
  std::int32_t WaitFlag = 0;
  std::uint8_t WaitLow = 0;
  std::uint8_t WaitHigh = 0;
  std::int32_t WaitMode = 0;
  // Pending skip of SkipCount bytes (SkipMode 0) or read into the token
  // (SkipMode 1). With SkipZeroEnd, 20 zero bytes in a row end it early.
  std::int32_t SkipFlag = 0;
  std::int64_t SkipCount = 0;
  std::int32_t SkipMode = 0;
  std::int32_t SkipZeroEnd = 0;
  std::int32_t ZeroRun = 0;
  std::int32_t BlockState = 0;
  std::int32_t DataMarkSeen = 0;
  // Region marks. The buffer offsets of the marks (of the buffer that held
  // them; -1 empty) take the 256 slots in turn; the absolute places of the
  // pairs are kept whole in Regions (see RegionPairList), the start of the
  // pair still open in PendingRegionStart (none: ~0). RegionPairCount
  // counts the pairs, each an end mark behind a start; an end mark that
  // closes nothing takes a slot but makes no pair.
  std::int32_t RegionIndex = 0;
  std::array<std::int32_t, kRegionSlots> RegionStart = EmptyRegionSlots();
  std::array<std::int32_t, kRegionSlots> RegionEnd = EmptyRegionSlots();
  std::int32_t RegionPairCount = 0;
  RegionPairList Regions;
  std::uint64_t PendingRegionStart = ~std::uint64_t{0};
  std::uint64_t ScanBase = 0;  // absolute position of Data[0], set by the caller
  std::int32_t LastRegionMark = 0;
  std::int32_t RegionOpen = 0;
  // Set by GetCtrlToken when it answers 1 with the token itself whole and only
  // the data behind it owed (a pending skip, wait or block run).
  std::int32_t HeadDone = 0;
  std::int32_t TokenStart = 0;  // offset of the current token's first byte
};

// State records kept for a resend, in the order they were met. Each
// distinct record's bytes are stored once (its bytes and parameters, not
// the token's whole store; character patterns, seldom sent twice alike, as
// they come). A record that a later command may drop has at most one live
// record of its key at a time (the classifier drops the earlier one before
// it keeps the next), so each key holds one slot: the record and its place
// among the others. The records that are never dropped stand in a sequence
// of runs: one record again and again, or two records in turn; a slot's
// place is the run it stands before and the order in which it came. So the
// memory of the list follows the distinct commands and the points where
// the command changes, not the bytes of the job: dense job data that
// repeats its commands (a reset every few bytes, two commands replacing
// each other, region marks in turn) keep a list of constant size. Runs
// left side by side by dropped records are joined, and the bytes of
// dropped records freed, when the list has grown to twice its size since
// the last time. Capacity() and GrowthBytes() give the list's table of
// records as the resend reports it: 256 entries more each time the records
// fill it.
class StateRecordList {
 public:
  StateRecordList();
  ~StateRecordList();
  StateRecordList(const StateRecordList&) = delete;
  StateRecordList& operator=(const StateRecordList&) = delete;

  std::int32_t Capacity() const { return capacity_; }
  std::int32_t Count() const { return live_; }
  // Calls f(const StateRecord&) for every live record, in order; the record
  // handed to f is rebuilt for the call (once for a run of one record).
  template <class F>
  void ForEach(F&& f) const {
    const std::vector<Placed> placed = PlacedSlots();
    StateRecord r;
    auto hand = [&](const std::byte* at, std::uint32_t times) {
      Rebuild(at, r);
      for (std::uint32_t i = 0; i < times; ++i) f(static_cast<const StateRecord&>(r));
    };
    auto stored = [this](std::uint32_t content) { return arena_.data() + std::size_t{content} * 4; };
    std::size_t s = 0;
    for (std::size_t i = 0;; ++i) {
      for (; s < placed.size() && placed[s].Before == i; ++s) hand(placed[s].At, 1);
      if (i == runs_.size()) break;
      const Run& run = runs_[i];
      if (run.Second == kNone) {
        hand(stored(run.Content), run.Repeat);
      } else {
        for (std::uint32_t n = 0; n < run.Repeat; ++n) {
          hand(stored(run.Content), 1);
          hand(stored(run.Second), 1);
        }
      }
      if (half_ && i + 1 == runs_.size()) hand(stored(run.Content), 1);
    }
  }
  // Where a record's bytes were stored, for a caller that appends the same
  // record again; good while the list keeps its stored records in place.
  struct StoredHint {
    std::uint64_t Stamp = 0;
    std::uint32_t Content = 0;
  };
  // Appends a copy of the record (its Class and PatternClass set). A record
  // that may be dropped later is found by its key (StateKey); it takes the
  // place of a live record of its key, if one is left. Throws
  // std::bad_alloc when memory runs out; the list is then as it was. With a
  // hint, the record's stored bytes are taken from it when it is still good,
  // and it is set to them.
  void Append(const StateRecord& rec, bool droppable, StoredHint* hint = nullptr);
  // For a record of a class (no character pattern) stored before, whose
  // hint is still good: whether KeepStored can keep it again now.
  bool CanKeepStored(std::int32_t cls, bool droppable, const StoredHint& hint) const {
    if (hint.Stamp != stamp_ || compactionDue_) return false;
    if (droppable)
      return cls >= 0 && static_cast<std::size_t>(cls) < byClass_.size() && (!half_ || runs_.size() < runs_.capacity());
    return runs_.size() + 2 <= runs_.capacity();
  }
  // Appends such a record again, as Append would; fails in nothing.
  void KeepStored(std::int32_t cls, bool droppable, const StoredHint& hint, std::size_t bytes) {
    if (droppable) {
      Place(byClass_[static_cast<std::size_t>(cls)], hint.Content, bytes);
    } else {
      AppendKept(hint.Content);
      lastKept_ = true;
    }
    Counted();
  }
  // CanKeepStored and KeepStored in one: keeps the record again when it
  // can (true), else changes nothing. (In line wherever it is called: the
  // dense job data's hot step, a few instructions.)
  [[gnu::always_inline]] bool KeepStoredIfCan(std::int32_t cls, bool droppable, const StoredHint& hint, std::size_t bytes) {
    if (hint.Stamp != stamp_ || compactionDue_) return false;
    if (!droppable) {
      if (runs_.size() + 2 > runs_.capacity()) return false;
      // AppendKept's commonest steps in line: the last run's record, or
      // the next of its pair, once more.
      if (half_ || (tailSlots_ == 0 && !runs_.empty())) {
        Run& last = runs_.back();
        const bool again = half_ ? last.Second == hint.Content
                                 : last.Content == hint.Content && last.Second == kNone;
        if (again && last.Repeat < 0xFFFFFFFFu) {
          ++last.Repeat;
          half_ = false;
        } else if (!half_ && last.Second != kNone && last.Content == hint.Content) {
          half_ = true;
        } else {
          return KeepKeptAgain(hint.Content);
        }
        lastKept_ = true;
        Counted();
        return true;
      }
      return KeepKeptAgain(hint.Content);
    }
    // (Compared as places: the count of the slots takes a division.)
    const auto at = byClass_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::uint32_t>(cls));
    if (at >= byClass_.end()) return false;
    Slot& slot = *at;
    if (half_ || !slot.Live) return PlaceAgain(slot, hint.Content, bytes);
    // Place for a live record (the count of the live records and slots
    // stays): replaced where it stands when it was placed last, else moved
    // behind every other record.
    liveBytes_ = liveBytes_ - slot.Bytes + bytes;
    slot.Content = hint.Content;
    slot.Bytes = static_cast<std::uint32_t>(bytes);
    lastKept_ = false;
    const auto runs = static_cast<std::uint32_t>(runs_.size());
    if (slot.Order + 1 == order_ && slot.Before == runs) return true;
    if (slot.Before >= runs)
      --tailSlots_;
    else
      --runs_[slot.Before].Slots;
    slot.Order = order_++;
    slot.Before = runs;
    ++tailSlots_;
    return true;
  }
  // Drops the live record with the key of `like`; true when one was dropped.
  bool DropFirst(const StateRecord& like);
  // Drops the live record of a state class that is no character pattern's.
  void DropAll(std::int32_t cls) {
    if (cls < 0 || static_cast<std::size_t>(cls) >= byClass_.size()) return;
    Slot& slot = byClass_[static_cast<std::size_t>(cls)];
    if (!slot.Live) return;
    Unplace(slot);
    --live_;
  }
  // The same for a record of a class that takes the place of the live
  // record of its class.
  std::size_t GrowthBytesReplacing(std::int32_t cls) const {
    const bool replaced = cls >= 0 && static_cast<std::size_t>(cls) < byClass_.size() &&
                          byClass_[static_cast<std::size_t>(cls)].Live;
    if (live_ - (replaced ? 1 : 0) < capacity_) return 0;
    return 8 + (static_cast<std::size_t>(capacity_) + 256) * sizeof(void*);
  }
  // Bytes the next growth of the table would ask for (0 when no growth is due).
  std::size_t GrowthBytes() const {
    if (live_ < capacity_) return 0;
    return 8 + (static_cast<std::size_t>(capacity_) + 256) * sizeof(void*);
  }
  // Bytes a record of this token takes in the list: a head of kRecordHead
  // bytes, the parameters, the bytes, padded to four.
  static constexpr std::size_t kRecordHead = 16;
  static std::size_t RecordBytes(const CtrlToken& token) {
    const std::size_t params = token.ParamCount < kTokenParamSlots ? token.ParamCount : kTokenParamSlots;
    const std::size_t bytes = token.ByteCount < kCtrlTokenBytes ? token.ByteCount : kCtrlTokenBytes;
    return (kRecordHead + params * sizeof(TokenParam) + bytes + 3) & ~std::size_t{3};
  }
  // What the list holds: its runs and live slots, and the heap bytes it
  // has taken for its records, its runs, its slots and its index.
  std::size_t Entries() const { return runs_.size() + liveSlots_ + (half_ ? 1 : 0); }
  std::size_t HeapBytes() const;
  // Whether RepeatLast would count the last record as one more of its run
  // and nothing else; RepeatLastMore(n) then counts it n times at once
  // (at most RepeatRoom()).
  bool RepeatsInRun() const {
    return lastKept_ && !runs_.empty() && tailSlots_ == 0 && !half_ && runs_.back().Second == kNone;
  }
  std::uint32_t RepeatRoom() const { return 0xFFFFFFFFu - runs_.back().Repeat; }
  void RepeatLastMore(std::uint32_t n) {
    runs_.back().Repeat += n;
    live_ += static_cast<std::int32_t>(n);
    // As Counted once a record: the table grows by 256 entries at a time.
    if (live_ > capacity_) capacity_ += (live_ - capacity_ + 255) / 256 * 256;
  }
  // Counts the last record once more when it was appended last and is a
  // record that is never dropped (the scan found the same command again
  // right behind it); false, changing nothing, otherwise.
  bool RepeatLast() {
    if (!lastKept_ || runs_.empty() || tailSlots_ != 0) return false;
    if (half_) {
      // The first record of the last pair, after it: a run of its own now.
      if (runs_.size() == runs_.capacity()) return false;
      SettleHalf();
    }
    Run& last = runs_.back();
    if (last.Second != kNone) {
      // The second record of the last pair once more: a run of its own.
      if (runs_.size() == runs_.capacity()) return false;
      PushRun(last.Second);
    } else {
      if (last.Repeat == 0xFFFFFFFFu) return false;
      ++last.Repeat;
    }
    Counted();
    return true;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // Records that are never dropped: Content Repeat times, or, with a
  // Second, Content and Second in turn Repeat times. Slots: live slots
  // placed right before this run.
  struct Run {
    std::uint32_t Content;
    std::uint32_t Second;
    std::uint32_t Repeat;
    std::uint32_t Slots;
  };
  // The record of one key that may be dropped: its bytes, the run it stands
  // before (runs_.size(): behind the last) and when it came.
  struct Slot {
    std::uint64_t Order = 0;
    std::uint32_t Before = 0;
    std::uint32_t Content = 0;
    std::uint32_t Bytes = 0;  // of the record in the arena
    bool Live = false;
    bool Owned = false;       // the record lies in Own, not in the arena
    std::vector<std::byte> Own;
  };
  struct Placed {
    std::uint64_t Order;
    std::size_t Before;
    const std::byte* At;
  };
  std::vector<Placed> PlacedSlots() const;
  static std::size_t LengthAt(const std::byte* at);
  static bool Rebuild(const std::byte* at, StateRecord& out);
  // True when a record is found by its head bytes (StateKey) rather than by its class alone.
  static bool KeyedByHead(const StateRecord& rec);
  // The slot of a key (created on first use when `create`): of a class, or
  // of a record's StateKey.
  Slot* SlotOfClass(std::int32_t cls, bool create);
  Slot* SlotOf(const StateRecord& rec, bool create);
  // Puts a record into its key's slot, behind every other record.
  void Place(Slot& slot, std::uint32_t content, std::size_t bytes) {
    if (slot.Live && slot.Order + 1 == order_ && slot.Before == runs_.size() && !half_) {
      // The record placed last, replaced: it stays where it stands.
      liveBytes_ = liveBytes_ - slot.Bytes + bytes;
      slot.Content = content;
      slot.Bytes = static_cast<std::uint32_t>(bytes);
      lastKept_ = false;
      --live_;
      return;
    }
    if (half_) SettleHalf();
    if (slot.Live) {
      Unplace(slot);
      --live_;
    }
    slot.Live = true;
    slot.Order = order_++;
    slot.Before = static_cast<std::uint32_t>(runs_.size());
    slot.Content = content;
    slot.Bytes = static_cast<std::uint32_t>(bytes);
    liveBytes_ += bytes;
    ++tailSlots_;
    ++liveSlots_;
    lastKept_ = false;
  }
  void Unplace(Slot& slot) {
    slot.Live = false;
    --liveSlots_;
    liveBytes_ -= slot.Bytes;
    if (slot.Before >= runs_.size())
      --tailSlots_;
    else
      --runs_[slot.Before].Slots;
  }
  // The rest of KeepStoredIfCan: a record never dropped, and a record
  // that takes a slot's place behind every other record.
  bool KeepKeptAgain(std::uint32_t content);
  bool PlaceAgain(Slot& slot, std::uint32_t content, std::size_t bytes);
  // Appends a record never dropped to the runs (room for two more runs made).
  void AppendKept(std::uint32_t content);
  void PushRun(std::uint32_t content);
  // The last run is a pair, and its first record follows it once more
  // (counted, not yet a run of its own; no slot behind it).
  bool half_ = false;
  // That record made a run of its own (room for one more run made).
  void SettleHalf();
  void Counted() {
    ++live_;
    if (live_ > capacity_) capacity_ += 256;
  }
  // Due when the runs have doubled since the last compaction, or the bytes
  // of dropped records have grown to half of those of the live ones.
  bool CompactionDue() const {
    return compactionDue_ || arena_.size() >= liveBytes_ + liveBytes_ / 2 + 4096;
  }
  bool compactionDue_ = false;  // the runs have doubled
  std::uint32_t BytesOf(std::uint32_t content) const {
    return static_cast<std::uint32_t>(LengthAt(arena_.data() + std::size_t{content} * 4));
  }
  void Compact();
  // Joins the runs that stand side by side, no live slot between them.
  void JoinRuns();
  std::vector<std::uint32_t> joinedPlace_;
  // The arena offset (in units of four) of a record's bytes, stored once.
  std::uint32_t Intern(const std::byte* blob, std::size_t bytes);
  // The arena offset + 1 of a stored record equal to the packed record
  // `blob` (or, with a token, to the record of that head and token); 0 none.
  std::uint32_t Find(std::uint64_t hash, const std::byte* blob, std::size_t bytes, const CtrlToken* token) const;
  // Stores a packed record not stored yet (in the index when `indexed`); its arena offset.
  std::uint32_t Store(std::uint64_t hash, const std::byte* blob, std::size_t bytes, bool indexed);

  // Tells stored places apart: new for every list and every compaction.
  static std::uint64_t NewStamp();
  std::uint64_t stamp_ = NewStamp();
  std::int32_t capacity_ = 256;
  std::int32_t live_ = 0;
  std::uint64_t order_ = 0;
  std::size_t liveSlots_ = 0;
  std::uint32_t tailSlots_ = 0;  // live slots behind the last run
  bool lastKept_ = false;        // the last record appended is one never dropped
  std::size_t runsAfterCompaction_ = 0;
  std::size_t liveBytes_ = 0;  // bytes of the live slots' records and of the runs' records
  std::vector<std::byte> arena_;       // each distinct record once, packed
  std::vector<std::uint32_t> table_;   // hash index of the arena: offset / 4 + 1, 0 empty
  std::size_t interned_ = 0;
  std::vector<Run> runs_;
  std::vector<std::byte> blob_;        // the record being appended, packed
  std::vector<Slot> byClass_;
  std::unordered_map<std::string, Slot> byHead_;
  std::string key_;                    // the key being looked for
};

// Decoded job attributes of the job-attribute header.
struct JobAttrInfo {
  std::int32_t HeaderState = 0;
  std::int32_t HeaderFound = 0;
  std::uint16_t HeaderLength = 0;
  std::int32_t FormFlag = 0;
  std::array<char16_t, 36> FormName{};
  std::int32_t FflFlag = 0, FflValue = 0;
  std::int32_t MsgFlags = 0;
  std::array<char, 256> MsgText{};
  std::int32_t MsgExtraFlag = 0;
  std::array<char16_t, 56> MsgExtraText{};
  std::array<char, 256> Msg2Name{};
  std::int32_t CopyFlag = 0, CopyCount = 0;
  std::int32_t CpsFlag = 0, CpsValue = 1;
  std::int32_t NupFlag = 0, NupCount = 0;
  std::int32_t NapFlag = 0, NapValue = 1;
  std::int32_t DchFlag = 0, DchValue = 0;
  std::int32_t DuplexMode = 1;
  std::int32_t OverlayFlag = 0;
  std::array<char16_t, 260> OverlayName{};
  std::int32_t MpyFlag = 0, MpyCount = 0;
  std::int32_t MupValue = 0;
  std::int32_t Emulation = 0;
  std::int32_t BannerRequest = 0;
  std::int32_t PaperSizeFlag = 0;
  std::array<char, 8> PaperSize{};
  std::int32_t PawFlag = 0, PawValue = 0;
};

// The port's settings that the scanner reads.
struct GrScanSettings {
  std::uint32_t PrivateFunc = 0;        // bit 0: raise the "!A" resolution
  std::uint32_t FinishPrtRecovery = 0;
  std::uint32_t PaperOutRecovery = 0;
};

// Memory figures for the failure text of a failed allocation.
struct MemoryFigures {
  std::uint32_t MemoryLoad = 0;
  std::uint64_t TotalPhys = 0, AvailPhys = 0, TotalVirtual = 0, AvailVirtual = 0;
};

// The port's error-detail record as the scanner fills it.
struct ErrDetailRecord {
  std::string SourceName;
  std::uint32_t Line = 0;
  std::uint32_t ErrorNumber = 0;
  std::string MemText;
};

// Library services the scanner calls; the GR engine provides them.
struct ScanServices {
  // Release delay in force (asked afresh at every decision).
  std::function<bool()> ReleaseDelayInForce;
  // "EMU=" with the release delay in force: the value for the current
  // continuous-send job entry.
  std::function<void(std::int32_t emulation)> SetContJobEmulation;
  // Text in the system's ANSI code page to UTF-16.
  std::function<std::u16string(std::string_view)> AnsiToWide;
  // The memory figures; false with the system error when they cannot be had.
  std::function<bool(MemoryFigures&, std::uint32_t& error)> QueryMemory;
  // Asked before each allocation of the record list; false makes it fail as
  // an exhausted heap would (for fault injection; unset allows all).
  std::function<bool(std::size_t bytes)> AllocationAllowed;
};

struct SplitState;

// The scanner's part of the GR port record.
struct GrScanArea {
  // Scan request and result.
  std::uint8_t* ScanData = nullptr;
  std::int32_t ScanLength = 0;
  std::int32_t ScanPageLimit = 0;
  std::int32_t ScanPagesCounted = 0;
  std::int32_t ScanConsumed = 0;
  std::int32_t ScanDone = 0;

  CtrlToken Token;  // the port's CtrlToken
  ScanState Scan;
  StateRecord WorkRecord;
  std::unique_ptr<StateRecordList> RecordList;
  TokenConfig Config;
  PageGeometry Geometry;

  JobAttrInfo Attr;
  // `GrJobInfo` fields that the header sets.
  std::int32_t FormLength = 0;
  std::int32_t PrintWidth = 0;
  // Where the "MPY=" line lies in the header text (for the rewrite).
  std::int32_t MpyLinePos = -1;
  std::int32_t MpyLineLength = 0;

  GrScanSettings Settings;
  SplitState* Split = nullptr;  // the job's page splitter (page count for recovery commands)
  ErrDetailRecord ErrDetail;
  // The bytes of a short command (at most 16), compared with the bytes at
  // a place of the buffer a word at a time.
  struct CommandBytes {
    std::uint32_t Len = 0;  // 0: none
    std::array<std::uint8_t, 16> Bytes{};
    std::array<std::uint64_t, 2> Words{};  // Bytes as two words, zero behind Len
    std::array<std::uint64_t, 2> Masks{};  // the bits of the first Len bytes
    void Set(const std::uint8_t* from, std::uint32_t n);
    // True when the bytes stand at `at`, with `avail` bytes there; `words`:
    // the 16 bytes at `at`, when avail is 16 or more.
    bool StandAt(const std::uint8_t* at, std::uint32_t avail, const std::uint64_t* words) const {
      if (Len == 0 || Len > avail) return false;
      if (words != nullptr) return (((words[0] ^ Words[0]) & Masks[0]) | ((words[1] ^ Words[1]) & Masks[1])) == 0;
      for (std::uint32_t i = 0; i < Len; ++i)
        if (at[i] != Bytes[i]) return false;
      return true;
    }
  };
  // The last state command the scan kept, when it is one that sets the same
  // state again and again with nothing behind it (a reset, a resolution or
  // pattern-size command): met again with only page content or control
  // bytes in between, it is counted into the list once more without being
  // read, classified and copied again.
  struct RepeatableCommand {
    CommandBytes Cmd;
    std::uint32_t Code = 0;
    bool CountsPages = false;  // a page-setup command
    std::size_t RecordBytes = 0;
  } Repeatable;
  // State commands kept by their class, met lately: their bytes,
  // the token and class they make (which follow from the bytes alone), the
  // record's size and what the token changes besides the list (CodeEffects).
  // Met again, they are classified and kept without being read again.
  struct KnownCommand {
    CommandBytes Cmd;
    std::uint32_t Known = 0;
    std::uint8_t Effects = 0;
    bool Droppable = false;
    bool Resets = false;
    bool Repeatable = false;  // never dropped and RepeatableCommand
    std::uint8_t Region = 0;  // a region mark: 1 start, 2 end
    bool Rewritten = false;  // the resend may rewrite it ("!A", "/s", "/}"): kept through the work record
    std::int32_t Class = 0;  // Record.Class
    // Kept again with no more than its region mark, its page-setup page
    // count and the list (no reset, geometry, configuration or rewrite).
    bool Quick = false;
    bool PageSetup = false;  // a page-setup command (PageSetupEndsPage)
    bool Plain = false;      // Quick, and changes nothing but the list
    std::size_t RecordBytes = 0;
    StateRecordList::StoredHint Hint;
    // Last: the keeping of a command stored before reads only the fields
    // above, a few cache lines, not the token's whole store.
    StateRecord Record;
  };
  std::array<KnownCommand, 8> KnownCommands;
  std::uint32_t KnownNext = 0;
  // The known commands' words and masks side by side, for finding the one
  // at a place in a few instructions a slot. An empty slot wants a zero
  // byte first, which never begins a command.
  static constexpr std::uint64_t kFirstByteMask =
      std::endian::native == std::endian::little ? 0xFFull : 0xFFull << 56;
  struct KnownHeads {
    std::array<std::uint64_t, 8> Word0{}, Word1{}, Mask1{};
    std::array<std::uint64_t, 8> Mask0{kFirstByteMask, kFirstByteMask, kFirstByteMask, kFirstByteMask,
                                       kFirstByteMask, kFirstByteMask, kFirstByteMask, kFirstByteMask};
    // The slot of the known command that came next behind each one last
    // time, tried first: dense data repeats its commands in the same
    // order. Only a guess (the bytes are compared all the same).
    std::array<std::uint8_t, 8> Next{};
    std::uint8_t Last = 0;  // the slot of the known command met last
    // No command's bytes begin another's: at most one slot can stand at a
    // place, so the guess finds the slot the search would.
    bool PrefixFree = true;
    // The first two and three bytes of the commands (of two bytes, of
    // more) as bits of a hash: a place whose bytes hit no bit begins no
    // known command, and the slots need not be searched.
    std::array<std::uint64_t, 4> Lead2{}, Lead3{};
    static std::uint32_t LeadHash(std::uint32_t bytes) { return (bytes * 0x9E3779B1u) >> 24; }
    static bool Has(const std::array<std::uint64_t, 4>& bits, std::uint32_t h) { return (bits[h >> 6] >> (h & 63)) & 1; }
    bool MayStandAt(const std::uint8_t* at) const {
      const std::uint32_t two = at[0] | std::uint32_t{at[1]} << 8;
      return Has(Lead3, LeadHash(two | std::uint32_t{at[2]} << 16)) || Has(Lead2, LeadHash(two));
    }
  } Heads;
  // Empties every known command.
  void ForgetKnownCommands();
  ScanServices Services;

  bool ReleaseDelay() const { return Services.ReleaseDelayInForce && Services.ReleaseDelayInForce(); }
};

}  // namespace ktr::grcat
