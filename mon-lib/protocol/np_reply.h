// Printer command protocol: replies. The header parsers with their numbered
// checks, the printer-information block of the ASGN reply, the data items of
// the other replies and the short rating of a reply's flag words.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "mon-lib/protocol/np_records.h"

namespace ktr::protocol {

// The decoded reply header.
struct NP_REPLY {
  std::uint32_t Extension = 0;
  std::uint32_t ProtLength = 0;
  std::uint32_t FlagInfo = 0;
  std::uint32_t ReplyFlag1 = 0;
  std::uint32_t ReplyFlag2 = 0;
  std::uint32_t LogicalPrinter = 0;
  std::array<char, 8> RequestId{};
  std::uint32_t DataLength = 0;
  const std::uint8_t* Data = nullptr;  // reply offset 64 when DataLength is not 0

  std::span<const std::uint8_t> DataPart() const {
    return Data == nullptr ? std::span<const std::uint8_t>() : std::span(Data, DataLength);
  }
};

// Parsers: `reply` is the reply buffer, `received` the bytes received into
// it. Result 0, or the check number of the first check that failed (-1..-15);
// the fields before the failed check are filled. Beyond the numbered checks,
// a reply whose DataLength disagrees with its ProtLength (64 + DataLength)
// fails the length check (-2): the data part must lie within the bytes received.
int PrtParseAsgn(std::span<const std::uint8_t> reply, NP_REPLY& out, std::uint32_t received);
int PrtParseRels(std::span<const std::uint8_t> reply, NP_REPLY& out, std::uint32_t received);
int PrtParseOpen(std::span<const std::uint8_t> reply, NP_REPLY& out, std::uint32_t received);
int PrtParseClos(std::span<const std::uint8_t> reply, NP_REPLY& out, std::uint32_t received);
int PrtParseWrt(std::span<const std::uint8_t> reply, NP_REPLY& out, std::uint32_t received);
int PrtParseIctl(std::span<const std::uint8_t> reply, NP_REPLY& out, std::uint32_t received);
int PrtParseLoad(std::span<const std::uint8_t> reply, NP_REPLY& out, std::uint32_t received);
// The parser of a request type (PrtRequestType); null for a type without one.
using PrtParser = int (*)(std::span<const std::uint8_t>, NP_REPLY&, std::uint32_t);
PrtParser PrtParserOf(std::uint32_t requestType);

// The data length a reply header announces, checked before a single byte
// behind the header is read: result 0 with *dataLength set, or
// NPERR_CHKPROTLEN when the length is negative as a signed number, or more
// than a reply buffer of `bufferSize` bytes holds behind the header (a length
// that would wrap the total is always more); NPERR_PKUPRPLYLN when fewer than
// 64 header bytes are given.
int PrtCheckReplyLength(std::span<const std::uint8_t> header, std::size_t bufferSize, std::uint32_t* dataLength);

// The printer-information block (the 84-byte data part of an ASGN reply), decoded.
struct NP_PRTINFO {
  std::uint16_t Value0 = 0;            // 0, BE
  std::uint16_t Value2 = 0;            // 2, BE
  std::array<std::uint8_t, 3> Bytes4{};
  std::uint8_t PrinterType = 0;        // 7
  std::array<std::uint8_t, 4> Address{};  // 8: the printer's IPv4 address
  std::uint8_t TypeDetail = 0;         // 12
  std::uint8_t Byte13 = 0;
  std::array<std::uint8_t, 6> Bytes14{};
  std::array<std::uint8_t, 16> Bytes20{};
  std::array<char, 16> ModelName{};    // 36
  std::array<std::uint8_t, 4> Bytes52{};
  std::array<std::uint8_t, 4> Bytes56{};
  std::uint32_t Value60 = 0;           // BE
  std::uint16_t Value64 = 0;           // BE
  std::uint16_t Value66 = 0;           // BE
  std::array<std::uint8_t, 8> Bytes68{};
  std::uint32_t BufferSize = 0;        // 76, BE
  std::uint32_t EffBufferSize = 0;     // 80, BE

  // The model name as text: up to its first NUL, at most 16 characters.
  std::string_view Model() const;
};

// Offsets within the block.
namespace NP_PRTINFO_OFS {
inline constexpr std::size_t PrinterType = 7;
inline constexpr std::size_t Address = 8;
inline constexpr std::size_t TypeDetail = 12;
inline constexpr std::size_t ModelName = 36;
inline constexpr std::size_t BufferSize = 76;
inline constexpr std::size_t EffBufferSize = 80;
}  // namespace NP_PRTINFO_OFS

// Decodes the fields that lie wholly within `length` bytes (and the span);
// decoding stops at the first field that does not fit, the rest keep their
// values. Result 0.
int PrtParsePrtInfo(std::span<const std::uint8_t> data, NP_PRTINFO& out, std::uint32_t length);

// ---- data items ----------------------------------------------------------------

inline constexpr std::uint16_t NP_ITEM_STATUS = 0x1002;
inline constexpr std::uint16_t NP_ITEM_STATUS4 = 0x1004;
inline constexpr std::uint16_t NP_ITEM_STATUS5 = 0x1005;
inline constexpr std::uint16_t NP_ITEM_STATUS6 = 0x1006;
inline constexpr std::uint16_t NP_ITEM_COUNTERS = 0x1030;
inline constexpr std::uint16_t NP_ITEM_SHEETS = 0x1031;
inline constexpr std::uint16_t NP_ITEM_FONTLIST = 0x0850;
inline constexpr std::uint16_t NP_ITEM_0104 = 0x0104;
inline constexpr std::uint16_t NP_ITEM_0106 = 0x0106;
inline constexpr std::size_t NP_FONTLIST_MAX = 10;
inline constexpr std::size_t NP_FONTENTRY_WIRE = 20;

struct NP_STATUS {
  std::uint16_t Tag = 0;
  std::uint16_t Length = 0;
  std::uint16_t Code = 0;
  std::array<std::uint8_t, 4> Detail{};
  bool operator==(const NP_STATUS&) const = default;
};

struct NP_COUNTERS {
  std::uint16_t Tag = 0;
  std::uint16_t Length = 0;
  std::array<std::uint32_t, 4> Count{};
  bool operator==(const NP_COUNTERS&) const = default;
};

struct NP_FONTENTRY {
  std::array<char, 16> Name{};
  std::uint8_t Attr1 = 0;
  std::uint8_t Attr2 = 0;
};

struct NP_FONTLIST {
  std::uint16_t Tag = 0;
  std::uint16_t Length = 0;
  std::uint16_t Value = 0;
  std::uint16_t Count = 0;  // entries kept (at most NP_FONTLIST_MAX)
  std::array<NP_FONTENTRY, NP_FONTLIST_MAX> Entries{};
};

struct NP_SHEETITEM {
  std::uint16_t Tag = 0;
  std::uint16_t Length = 0;
  std::uint32_t Value = 0;
};

// The protocol fields of a port's job work area, in declared order. The port
// monitor's work area carries them (with its request and reply buffers and
// the send block beside them).
struct ProtocolWorkArea {
  NP_STATUS Status;
  NP_COUNTERS Counters;
  NP_STATUS PrevStatus;
  NP_COUNTERS PrevCounters;
  NP_PRTINFO PrtInfo;
  NP_FONTLIST FontList;
  NP_SHEETITEM SheetItem;
  std::uint8_t Flag0104 = 0;
  std::uint32_t ReplyFlag1 = 0;
  std::uint32_t ReplyFlag2 = 0;
  std::uint32_t PrinterFamily = 0;
  std::uint32_t Flag0106 = 0;
};

// Bit of the count area's flag word that a sheet item (0x1031) sets.
inline constexpr std::uint32_t NP_COUNTAREA_SHEETS = 0x1;

// Walks the reply's data items into the work area (status, counters, font
// list, sheet item, items 0x0104 and 0x0106). An item whose fixed part or
// counted entries would reach past the data part ends the walk: nothing
// beyond the data part is read. *countAreaFlags (when given) gets
// NP_COUNTAREA_SHEETS for a sheet item. The reply flag words and the page
// counting are the port monitor's.
void PrtDecodeItemList(const NP_REPLY& reply, ProtocolWorkArea& area, std::uint32_t* countAreaFlags);
// One item of that walk, at the front of `rest` (the data part from the
// item on): the bytes to step over to the next item, or 0 when the item's
// fixed part or counted entries would reach past `rest` (the walk ends).
std::size_t PrtDecodeItem(std::span<const std::uint8_t> rest, ProtocolWorkArea& area, std::uint32_t* countAreaFlags);

// A row of the model table: a model-name prefix and its family bits.
struct NP_MODELFAMILY {
  std::string_view ModelPrefix;
  std::uint32_t FamilyBits = 0;
};
// Family bits of a printer from its information block and the model table.
inline constexpr std::uint32_t NP_FAMILY_THIRD_COUNTER = 0x40000000;
std::uint32_t PrtFamilyBits(const NP_PRTINFO& info, std::span<const NP_MODELFAMILY> table);

// The status is unchanged when tag, length, code and the four detail bytes agree.
inline bool PrtStatusUnchanged(const NP_STATUS& now, const NP_STATUS& previous) { return now == previous; }

// The result of the short evaluation of a reply (1..5) from its flag words.
struct NP_REPLY_RESULT {
  int Result = 1;
  bool ClearFileOpen = false;  // the print file is no longer open on the printer
};
NP_REPLY_RESULT PrtReplyResult(std::uint32_t flagInfo, std::uint32_t replyFlag1, std::uint32_t replyFlag2,
                               bool statusUnchanged);

}  // namespace ktr::protocol
