// The REQ protocol of the local resource service "ktrreq": the messages the
// client writes and the fields it reads of the answers. Every number is
// big-endian; every message, both ways, begins with a 4-byte header: u16
// length of the rest, then 0x01 0x01. The stand-in service (outside/ktrreq)
// speaks the same definitions.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ktr::j::req {

enum class ReqCode : std::uint32_t {
  DEVCON = 0x60,
  RSCREQ = 0x2E,
  RSCDWN = 0x2F,
  NXTDWN = 0x40,
  DISCON = 0x22,
};

inline constexpr std::uint16_t kMarker = 0x0101;
inline constexpr std::size_t kHeaderSize = 4;

// Request sizes as they go on the wire.
inline constexpr std::size_t kDevConSize = 64;
inline constexpr std::size_t kRscReqSize = 92;
inline constexpr std::size_t kShortSize = 12;  // RSCDWN acknowledgement, NXTDWN, DISCON

// Field offsets of the requests.
namespace Off {
inline constexpr std::size_t Length = 0;
inline constexpr std::size_t Marker = 2;
inline constexpr std::size_t Code = 4;
inline constexpr std::size_t Word8 = 8;  // DEVCON 2, the device handle, or the acknowledgement's 0
inline constexpr std::size_t DevNameLength = 12;
inline constexpr std::size_t DevName = 16;
inline constexpr std::size_t ReqKind = 12;
inline constexpr std::size_t NameLength = 16;
inline constexpr std::size_t Name = 20;
inline constexpr std::size_t DateLength = 68;
inline constexpr std::size_t Date = 72;
inline constexpr std::size_t Range = 88;
// Answers.
inline constexpr std::size_t Status = 8;
inline constexpr std::size_t Handle = 12;
inline constexpr std::size_t DownState = 84;
inline constexpr std::size_t BlockLength = 88;
inline constexpr std::size_t BlockData = 92;
}  // namespace Off
static_assert(Off::Name + 48 == Off::DateLength && Off::Date + 16 == Off::Range && Off::Range + 4 == kRscReqSize);
static_assert(Off::DevName + 48 == kDevConSize);

inline constexpr std::uint32_t kDevConWord = 2;
inline constexpr std::uint32_t kDevNameLength = 13;  // "KTR" and ten digits
inline constexpr std::uint32_t kNameLength = 8;
inline constexpr std::string_view kDate = "1970/01/01";
inline constexpr std::size_t kNameField = Off::DateLength - Off::Name;  // 48
inline constexpr std::size_t kDateField = Off::Range - Off::Date;       // 16

// Request kinds of RSCREQ.
inline constexpr std::uint32_t kKindRange = 1;
inline constexpr std::uint32_t kKindResource = 2;

// Download states of an RSCDWN block.
inline constexpr std::uint32_t kDownMore = 0;
inline constexpr std::uint32_t kDownLast = 1;
inline constexpr std::uint32_t kDownNotReady = 4;

// The smallest rest (header length) of each answer the client reads, and the
// largest message it takes.
inline constexpr std::uint16_t kMinAnswerRest = 8;    // code, status
inline constexpr std::uint16_t kMinDevConRest = 12;   // code, status, handle
inline constexpr std::uint16_t kMinDownRest = Off::BlockData - kHeaderSize;  // 88
inline constexpr std::size_t kRecvBufSize = 4224;
inline constexpr std::size_t kSendBufSize = 128;
// The largest block data one RSCDWN message can carry.
inline constexpr std::size_t kMaxBlockData = kRecvBufSize - Off::BlockData;

// The first block of a named resource begins with this head.
inline constexpr std::size_t kResourceHeadSize = 21;

inline std::uint16_t GetU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t GetU32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
inline void PutU16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void PutU32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The message name of a code ("DEVCON" ...), "?" for another.
std::string_view CodeName(std::uint32_t code);

// The request builders: each fills `out` (at least the request's size,
// zero-filled first) and gives the request's size.
std::size_t BuildDevCon(std::span<std::uint8_t> out, std::uint32_t deviceNo);
// `name`: at most eight characters (JIS8 bytes); `range` the four range bytes (kind 1) or zero.
std::size_t BuildRscReq(std::span<std::uint8_t> out, std::uint32_t handle, std::uint32_t kind,
                        std::span<const std::uint8_t> name, std::array<std::uint8_t, 4> range);
std::size_t BuildShort(std::span<std::uint8_t> out, ReqCode code, std::uint32_t word);

// The pattern name of a font and size code: "XXXX", two font characters,
// two size characters; the pattern size of the size code. False for a code
// the tables do not name.
bool PatternName(std::uint8_t font, std::uint8_t size, std::array<std::uint8_t, 8>& name, std::uint32_t& patternSize);

}  // namespace ktr::j::req
