// The LAN-option job data stream: tagged records written by the LAN-option
// printer driver ({0x00, kind, big-endian length L counting its own two
// bytes, L - 2 body bytes}), read by a parser that keeps its place between
// WritePort blocks, so that a record may be split anywhere, its length field
// included. Usable without the monitor library (the fuzz target).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ktr::lanopt {

inline constexpr std::size_t kLanBufferSize = 32768;   // send buffer and its twin
inline constexpr std::size_t kJobHeaderSize = 86;      // the job header body kept
inline constexpr std::size_t kPcodeSize = 65;          // kind byte and 64 value bytes
inline constexpr std::uint32_t kLanDefaultRequestSize = 4480;

// Record kinds.
namespace RecordKind {
inline constexpr std::uint8_t Data = 0x00;
inline constexpr std::uint8_t PageStart = 0x02;
inline constexpr std::uint8_t ControlFC = 0xFC;
inline constexpr std::uint8_t ControlFD = 0xFD;
inline constexpr std::uint8_t LastControl = 0xFE;
inline constexpr std::uint8_t JobHeader = 0xFF;
}  // namespace RecordKind
inline bool IsControlRecord(std::uint8_t kind) {
  return kind == RecordKind::ControlFC || kind == RecordKind::ControlFD || kind == RecordKind::LastControl;
}

// The data kind word.
namespace DataKind {
inline constexpr std::uint32_t Other = 0;
inline constexpr std::uint32_t PageStart = 2;
inline constexpr std::uint32_t Control = 4;
inline constexpr std::uint32_t PassThrough = 16;
}  // namespace DataKind

enum class ParseState : std::uint32_t { RecordReady = 0, UnitComplete = 1, NeedInput = 2 };

// Parser stage flags: which bytes of the record header have been read.
namespace Stage {
inline constexpr std::uint32_t FirstByte = 0x1;
inline constexpr std::uint32_t Kind = 0x2;
inline constexpr std::uint32_t LengthHigh = 0x4;
inline constexpr std::uint32_t LengthLow = 0x8;
inline constexpr std::uint32_t BodySplit = 0x10;  // the body continues in a later block
}  // namespace Stage

// The largest request data size for a printer buffer of `bufferSize` bytes.
inline constexpr std::uint32_t LanRequestSizeOf(std::uint32_t bufferSize) {
  return (bufferSize >= 4096 && bufferSize <= 32768) ? bufferSize - 128 : kLanDefaultRequestSize;
}

// The kind's work record (its header part; the buffers lie in the job state).
struct LanWorkRecord {
  // ---- the header: cleared at each start of document --------------------
  const std::uint8_t* Input = nullptr;  // the piece of data being processed
  std::uint32_t InputLength = 0;
  std::uint8_t* SendBuffer = nullptr;   // kLanBufferSize bytes
  std::uint32_t SendLength = 0;
  std::uint32_t ParserPos = 0;          // where the parser stands in the input
  std::uint32_t ParserRemaining = 0;
  std::uint16_t BodyRemaining = 0;
  std::uint16_t HeaderFill = 0;
  ParseState State = ParseState::NeedInput;
  std::uint32_t DataKind = DataKind::Other;
  std::uint32_t StageFlags = 0;
  std::uint8_t RecordFirst = 0;
  std::uint8_t RecordKindByte = 0;
  std::uint16_t RecordLength = 0;
  std::array<std::uint8_t, kJobHeaderSize> Header{};  // the job header body as far as it came
  std::uint16_t HeaderWord80 = 0;
  std::uint16_t Nup = 0;
  std::uint16_t Copies = 0;
  std::array<std::uint8_t, kPcodeSize> LastPcode{};
  std::uint32_t PcodeChanged = 0;
  std::uint32_t PageCount = 0;
  std::uint32_t ResumePage = 0;
  std::uint32_t BufferSize = kLanBufferSize;
  std::uint32_t MaxRequest = kLanDefaultRequestSize;

  // The job header's fields.
  std::uint8_t HeaderPcodeKind() const { return Header[0]; }
  std::span<const std::uint8_t> HeaderPcode() const { return std::span(Header).subspan(0, kPcodeSize); }
  std::uint8_t TrailerFlag() const { return Header[81]; }  // 0: the driver appends the job-end trailer

  // Clears the header part; the send buffer pointer stays. `keepResume` and
  // `keepDataKind` keep those fields.
  void ClearHeader(bool keepResume, bool keepDataKind);
  // A new piece of input.
  void SetInput(std::span<const std::uint8_t> piece);
};

// What a parse step reports to its caller beyond the work record.
struct ParseEvents {
  // Called when a page start (kind 2) is read, after the page count rose.
  void (*PageCounted)(void* context, std::uint32_t pageCount) = nullptr;
  void* Context = nullptr;
};

// Advances the parser over the current input: a record body ready in the
// send buffer (RecordReady; SendLength bytes, a body larger than the largest
// request size comes in pieces of at most MaxRequest bytes, each ready on its
// own), a unit complete with nothing to send (the job header, an empty body),
// or more input needed. False on a format error (a first byte other than 0, a
// kind other than 0, 2, 0xFC, 0xFD, 0xFE and 0xFF, or a length below 2).
bool LanParseRecord(LanWorkRecord& w, const ParseEvents& events = {});

// The 9-byte job-end trailers: with n-up, ESC "%-12345X"; else ESC "Q0!P"
// 0x1D "0 A".
std::span<const std::uint8_t> JobEndTrailer(bool withNup);
// The send buffer ends with the trailer that fits the job's n-up value.
bool LanIsJobEndTrailer(const LanWorkRecord& w);

}  // namespace ktr::lanopt
