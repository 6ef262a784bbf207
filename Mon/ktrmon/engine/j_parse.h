// The host print data stream parser of the J port kind: it cuts a stream of
// length-prefixed records (lead and end records around each unit, data
// records with their sub-headers, pass-through records) into the blocks the
// printer takes one per "WRT " request, keeps the paper the data ask for, and
// decides which blocks of pages before a restart page still go out (only
// their printer control sequences).
//
// The parser is a function of its state record and the bytes it is given:
// no input or output of its own, no allocation, no lock. It works in two
// fixed buffers, the staging buffer (input waiting to be parsed) and the
// block buffer (the block being built); both belong to the caller.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ktr::mon {
struct PortSetting;
}

namespace ktr::j {

inline constexpr std::uint32_t kParseBufferSize = 32768;  // staging and block buffers
inline constexpr std::uint32_t kDefaultBlockCap = 4480;    // a block before the printer's buffer is known
inline constexpr std::uint32_t kSliceSize = 4096;          // what a caller hands over at a time
inline constexpr std::size_t kPaperRecordSize = 65;        // kind byte and 64 bytes
inline constexpr std::size_t kHostAddrBytes = 15;

// The parser's error record: six words, the data of event 1002.
struct ParseError {
  std::uint32_t Class = 0;
  std::uint32_t Code = 0;
  std::uint32_t Value = 0;
  std::uint32_t Value2 = 0;
  std::uint32_t Value3 = 0;
  std::uint32_t Point = 0;
  bool operator==(const ParseError&) const = default;
};
static_assert(sizeof(ParseError) == 24);

// Error points beyond those of the record layout: a record that cannot be
// taken whole although the staging buffer is full (the stream would stall),
// and a pass-through record that would not fit its block buffer.
inline constexpr std::uint32_t kPointStagingFull = 17;
inline constexpr std::uint32_t kPointPushBack = 18;

// The resend point fields, saved at the start of each call and restored when
// a record that set them is pushed back to the next block.
struct ResendPoint {
  std::uint8_t Set[2] = {};  // ResendPointSet and the byte that gates later candidates
  std::uint8_t Flags = 0;    // ResendFlags: bit 0 a candidate was recorded
  std::uint64_t Offset = 0;  // ResendOffset: stream offset of its record prefix
};

// The item reader of form records.
struct ItemReader {
  std::uint8_t ItemState = 0;
  std::uint32_t ItemRecLen = 0;
  std::uint32_t ItemRead = 0;
};

struct JParseState {
  // The caller's slice.
  const std::uint8_t* InPtr = nullptr;
  std::uint32_t InLeft = 0;
  std::uint32_t InputConsumed = 0;
  // The block being built.
  std::uint8_t* BlockPtr = nullptr;
  std::uint32_t BlockFill = 0;
  std::uint32_t BlockCap = kDefaultBlockCap;
  // The staging buffer: StagedBytes bytes from Cursor on are still to be parsed.
  std::uint8_t* StagingBase = nullptr;
  std::uint32_t StagedBytes = 0;
  std::uint32_t Cursor = 0;
  std::uint32_t StagingCap = kParseBufferSize;
  // Where those bytes lie: the staging buffer, or, within a call while
  // nothing waits in staging, the caller's slice itself (its bytes are then
  // copied only into their blocks). Between calls always the staging buffer.
  const std::uint8_t* Window = nullptr;
  // 0 a lead record is due, 1 a record prefix, 2 a prefix was read, 3 inside a record, 4 an end record was skipped
  std::uint8_t RecState = 0;
  std::uint32_t RecordsInBlock = 0;
  std::uint32_t RecordConsumed = 0;  // of the record at hand, from its length field on
  bool RecordStarted = false;        // the record at hand has placed (or dropped) data
  std::uint8_t BlockComplete = 0;
  std::uint32_t PageCount = 0;
  std::uint32_t PageAtBlockStart = 0;
  std::uint8_t BlockKind = 0;
  std::uint8_t ControlClass = 0;
  std::uint8_t ChainPos = 0;  // 0 none, 1 first, 2 middle, 3 last, 4 only
  std::uint8_t SendFlag = 0;
  std::uint32_t RestartPage = 0;
  std::uint32_t PassCount = 0;
  ParseError ErrorRecord;
  std::uint8_t RecPrefix[4] = {};
  std::uint16_t RecLength = 0;
  std::uint8_t SubHeader[12] = {};
  std::uint8_t LastSubHeader[12] = {};
  std::uint8_t ChainMarks[4] = {};  // c8..c11 of the last first or only 0x40 segment
  std::uint8_t BlockCode = 0;  // 0xF1, 0xF3, 0xF5 or 0
  bool PlainF3 = false;        // the F3 block carries no structured-field header
  std::uint8_t F3Head[6] = {};
  std::uint16_t F3Length = 0;
  std::uint8_t FirstSegMarks = 0;
  std::uint8_t LeadMark = 0;
  std::uint8_t TrailerBits = 0;
  std::uint8_t SavedHead[3] = {};
  std::uint32_t CtlOffset = 0;
  const ktr::mon::PortSetting* Settings = nullptr;
  // Set from the port's settings by the caller.
  std::uint32_t NoResendCtrlData = 0;

  // Paper codes and job settings of the data.
  std::array<std::uint8_t, kPaperRecordSize> WantedPaper{};
  std::array<std::uint8_t, kPaperRecordSize> LoadedPaper{};
  std::array<std::uint8_t, kPaperRecordSize> NameRecord{};
  std::uint32_t NameFill = 0;
  std::uint32_t NameLenKind = 0;  // 8 an eight-character name, 65 a whole paper code record
  std::uint8_t PaperChanged = 0;
  std::uint8_t NameFlags = 0;     // bit 0 a name sequence in this block, bit 0x10 a mark sequence
  std::uint8_t FaceCode = 'F';
  std::uint32_t HeadCount = 0;
  std::uint8_t HeadByte = 8;
  std::uint32_t WidthValue = 0;
  std::uint32_t WidthValue2 = 0;
  // The address text a form record carries: data, never an identity; at
  // most 15 bytes, read through HostAddr().
  std::array<std::uint8_t, kHostAddrBytes> HostAddrText{};
  ItemReader Items;

  // Restart-page skipping and the resend point.
  std::uint8_t ResendMode = 0;  // 0 none, 1 seek the resend point, 2 resend from the record file, 3 restart page reached
  ResendPoint Resend;
  ResendPoint SavedResend;
  std::uint64_t StreamOffset = 0;
  std::uint32_t FormBlockCount = 0;
  std::uint32_t FormBlockMark = 0;
  std::uint8_t FormBlockLast = 0;
  // The form block a sender holds back in its auxiliary area (0 none).
  std::uint32_t HeldFormBytes = 0;

  // The address text as text: up to its first zero byte, at most 15 bytes.
  std::string_view HostAddr() const;
};

// The buffers of one parser state.
struct JParseBuffers {
  std::array<std::uint8_t, kParseBufferSize> Block{};
  std::array<std::uint8_t, kParseBufferSize> Staging{};
};

// The state of a new document: everything cleared, the buffers bound, the
// staging and block limits and the head byte set.
void ResetParseState(JParseState& s, JParseBuffers& buffers);

// Parses the slice in InPtr/InLeft (InputConsumed 0 at the slice's start)
// until its bytes are parsed or a block is complete. 1 without failure,
// 0 on failure (ErrorRecord filled). With BlockComplete 1 a block is in
// BlockPtr/BlockFill with BlockKind, ControlClass, ChainPos and SendFlag;
// the caller takes it before the next call.
std::uint32_t ParseHostData(JParseState& s, const ktr::mon::PortSetting* settings);

// A completed block as a caller keeps it.
struct ParsedBlock {
  std::uint8_t Kind = 0;
  std::uint8_t ControlClass = 0;
  std::uint8_t ChainPos = 0;
  std::uint8_t SendFlag = 0;
  std::uint8_t TrailerBits = 0;
  std::uint8_t PaperChanged = 0;
  std::vector<std::uint8_t> Bytes;
  bool operator==(const ParsedBlock&) const = default;
};

// Parses one slice of at most kSliceSize bytes and hands every completed
// block to `onBlock`. False on a parse failure (ErrorRecord).
template <typename OnBlock>
bool FeedSlice(JParseState& s, std::span<const std::uint8_t> slice, OnBlock&& onBlock) {
  s.InPtr = slice.data();
  s.InLeft = static_cast<std::uint32_t>(slice.size());
  s.InputConsumed = 0;
  for (;;) {
    if (ParseHostData(s, s.Settings) == 0) return false;
    if (s.BlockComplete) {
      onBlock(static_cast<const JParseState&>(s));
      continue;
    }
    if (s.InLeft == 0) return true;
  }
}

// Feeds data in slices of `slice` bytes (at most kSliceSize).
template <typename OnBlock>
bool FeedHostData(JParseState& s, std::span<const std::uint8_t> data, std::size_t slice, OnBlock&& onBlock) {
  if (slice == 0 || slice > kSliceSize) slice = kSliceSize;
  for (std::size_t at = 0; at < data.size(); at += slice)
    if (!FeedSlice(s, data.subspan(at, std::min(slice, data.size() - at)), onBlock)) return false;
  return true;
}

// A completed block as a caller keeps it.
ParsedBlock TakeBlock(const JParseState& s);

// All blocks of a stream (tests, the fuzz target, the benchmark).
bool ParseToBlocks(JParseState& s, std::span<const std::uint8_t> data, std::size_t slice,
                   std::vector<ParsedBlock>& out);

// ---- form records and paper codes -------------------------------------------------

// EBCDIC (with half-width katakana) to JIS X 0201: the paper name table (0xFF
// for a byte without a mapping) and the resource name table (0x00 there).
std::uint8_t EbcdicToJis(std::uint8_t b);
std::uint8_t EbcdicToJisZero(std::uint8_t b);

// Reads the head, the count area and the items of the form record whose
// length field is at `record` (RecLength bytes, all staged). 5 read to its
// end, -1 failure (ErrorRecord).
int ParseFormRecord(JParseState& s, std::span<const std::uint8_t> record);

// Takes the name and mark sequences at the head of an 0x40 EF F0 record's
// data; answers how many leading bytes it took (a lead byte it placed
// itself among them), which the caller does not place.
std::uint32_t CaptureInlineName(JParseState& s, std::uint32_t n);

// Two paper code records name the same paper.
bool SamePaperRecord(std::span<const std::uint8_t, kPaperRecordSize> a, std::span<const std::uint8_t, kPaperRecordSize> b);

// The port's paper code into the parser's wanted and loaded paper.
void SetParserPaper(JParseState& s, std::span<const std::uint8_t, kPaperRecordSize> paperCode);

// ---- restart-page skipping ---------------------------------------------------------------

// The control class of a closed F1 or F5 block (the first printer control
// sequence of its scan mode), 0 for none.
std::uint8_t ClassifyControls(JParseState& s);
// Cuts a block of a skipped page down to the control sequences it keeps.
void KeepControlSequences(JParseState& s);
// The completion rules of a finished block (send, drop or cut it; the paper check).
void ApplyCompletionRules(JParseState& s);
// The restart rule at the end of a call.
void ApplyRestartRule(JParseState& s);

}  // namespace ktr::j
