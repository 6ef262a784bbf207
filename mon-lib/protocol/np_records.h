// Printer command protocol: the records every request and reply is made of,
// and the bounded cursor through which each record is written and read.
//
// Every record is a 64-byte header (NP_HEADER) and an optional data part.
// All numbers on the wire are unsigned and big-endian; commands and
// sub-commands are four ASCII bytes without terminator.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/byte_order.h"

namespace ktr::protocol {

// ---- sizes -----------------------------------------------------------------

inline constexpr std::uint32_t NP_HEADER_SIZE = 64;
// The IOCL "LOG " request has a longer header: its DataLength stands at 64.
inline constexpr std::uint32_t NP_LOG_HEADER_SIZE = 68;
inline constexpr std::uint32_t NP_ASGN_DATA_SIZE = 40;
inline constexpr std::uint32_t NP_PRTINFO_SIZE = 84;
// The port's request buffer; a WRT or LOAD data part stays within it less the header.
inline constexpr std::uint32_t NP_REQ_BUFFER_SIZE = 32768;
inline constexpr std::uint32_t NP_MAX_REQ_DATA = NP_REQ_BUFFER_SIZE - NP_HEADER_SIZE;
// The port's reply buffer; a reply announcing more data than this holds is refused.
inline constexpr std::uint32_t NP_REPLY_BUFFER_SIZE = 4608;
inline constexpr std::uint32_t NP_MAX_REPLY_DATA = NP_REPLY_BUFFER_SIZE - NP_HEADER_SIZE;
// The TCP port printers listen on unless a port's settings say otherwise.
inline constexpr std::uint16_t NP_DEFAULT_PORT = 9313;

// ---- NP_HEADER: offsets of the fields ---------------------------------------

namespace NP_HEADER {
inline constexpr std::size_t ProtLength = 0;
inline constexpr std::size_t Extension = 4;
inline constexpr std::size_t Command = 8;
inline constexpr std::size_t SubCommand = 12;
inline constexpr std::size_t FlagInfo = 16;
inline constexpr std::size_t Word1 = 20;  // request parameter / reply flag word 1
inline constexpr std::size_t Word2 = 24;  // reply flag word 2
inline constexpr std::size_t Reserved1 = 28;
inline constexpr std::size_t LogicalPrinter = 32;
inline constexpr std::size_t RequestId = 36;
inline constexpr std::size_t UniqueId = 44;  // ASGN only; 16 reserved bytes otherwise
inline constexpr std::size_t DataLength = 60;
}  // namespace NP_HEADER

// The IOCL "LOG " header.
namespace NP_LOG_HEADER {
inline constexpr std::size_t Value = 20;
inline constexpr std::size_t LogicalPrinter = 36;
inline constexpr std::size_t RequestId = 40;
inline constexpr std::size_t DataLength = 64;
}  // namespace NP_LOG_HEADER

// The header's fields follow one another without gaps and fill its 64 bytes.
static_assert(NP_HEADER::Extension == NP_HEADER::ProtLength + 4 && NP_HEADER::Command == NP_HEADER::Extension + 4 &&
              NP_HEADER::SubCommand == NP_HEADER::Command + 4 && NP_HEADER::FlagInfo == NP_HEADER::SubCommand + 4 &&
              NP_HEADER::Word1 == NP_HEADER::FlagInfo + 4 && NP_HEADER::Word2 == NP_HEADER::Word1 + 4 &&
              NP_HEADER::Reserved1 == NP_HEADER::Word2 + 4 && NP_HEADER::LogicalPrinter == NP_HEADER::Reserved1 + 4 &&
              NP_HEADER::RequestId == NP_HEADER::LogicalPrinter + 4 && NP_HEADER::UniqueId == NP_HEADER::RequestId + 8 &&
              NP_HEADER::DataLength == NP_HEADER::UniqueId + 16 && NP_HEADER::DataLength + 4 == 64);
static_assert(NP_LOG_HEADER::LogicalPrinter == NP_LOG_HEADER::Value + 4 + 12 &&
              NP_LOG_HEADER::RequestId == NP_LOG_HEADER::LogicalPrinter + 4 &&
              NP_LOG_HEADER::DataLength == NP_LOG_HEADER::RequestId + 8 + 16 && NP_LOG_HEADER::DataLength + 4 == 68);

// ---- commands and sub-commands ---------------------------------------------

inline constexpr std::string_view NP_CMD_ASGN = "ASGN";
inline constexpr std::string_view NP_CMD_RELS = "RELS";
inline constexpr std::string_view NP_CMD_OPEN = "OPEN";
inline constexpr std::string_view NP_CMD_CLOS = "CLOS";
inline constexpr std::string_view NP_CMD_WRT = "WRT ";
inline constexpr std::string_view NP_CMD_ICTL = "ICTL";
inline constexpr std::string_view NP_CMD_IOCL = "IOCL";
inline constexpr std::string_view NP_CMD_LOAD = "LOAD";

inline constexpr std::string_view NP_SUB_NONE = "    ";
inline constexpr std::string_view NP_SUB_INIT = "INIT";
inline constexpr std::string_view NP_SUB_TERM = "TERM";
inline constexpr std::string_view NP_SUB_READ = "READ";
inline constexpr std::string_view NP_SUB_POLL = "POLL";
inline constexpr std::string_view NP_SUB_RTRY = "RTRY";
inline constexpr std::string_view NP_SUB_QURY = "QURY";
inline constexpr std::string_view NP_SUB_ICG = "ICG ";
inline constexpr std::string_view NP_SUB_LOG = "LOG ";
inline constexpr std::string_view NP_SUB_CGDT = "CGDT";
inline constexpr std::string_view NP_SUB_OVRD = "OVRD";

// ---- flag words --------------------------------------------------------------

inline constexpr std::uint32_t NP_FLAG_REQUEST = 0x80000000;    // FlagInfo of ASGN, WRT, POLL, QURY, LOAD
inline constexpr std::uint32_t NP_OPEN_FLAG_COPY = 0x81000000;  // OPEN when the engine makes the copies
inline constexpr std::uint32_t NP_OPEN_FLAG = 0x01000000;
inline constexpr std::uint32_t NP_OPEN_WITH_ITEM = 0x80000000;  // OPEN Word1: a document item follows
inline constexpr std::uint32_t NP_WRT_STATUS = 0xC0000000;      // WRT Word1

// Load control word (LOAD Word1).
inline constexpr std::uint32_t NP_LOAD_ALWAYS = 0x00200000;
inline constexpr std::uint32_t NP_LOAD_FIRST = 0x80000000;
inline constexpr std::uint32_t NP_LOAD_LAST = 0x40000000;

// Reply flag words (FlagInfo, ReplyFlag1, ReplyFlag2) that select a reply's class.
inline constexpr std::uint32_t NP_FI_RELEASE = 0x01000000;
inline constexpr std::uint32_t NP_FI_MESSAGE = 0x10000000;
inline constexpr std::uint32_t NP_FI_STATUS = 0x20000000;

// ---- request type codes (PrtRequestType) --------------------------------------

enum PrtRequestType : std::uint32_t {
  PRT_REQ_ASGN = 0,
  PRT_REQ_RELS = 1,
  PRT_REQ_OPEN = 2,
  PRT_REQ_CLOS = 3,
  PRT_REQ_WRT = 4,
  PRT_REQ_ICTL = 5,
  PRT_REQ_LOAD = 7,
};

// ICTL kind codes of the ICTL builder.
enum NpIctlKind : std::uint32_t {
  NP_ICTL_INIT = 0,
  NP_ICTL_TERM = 1,
  NP_ICTL_READ = 2,
  NP_ICTL_POLL = 3,
  NP_ICTL_RTRY = 4,
  NP_ICTL_QURY = 5,
  NP_ICTL_LOG = 6,
  NP_ICTL_ICG = 9,
};

// LOAD kind codes.
enum NpLoadKind : std::uint32_t {
  NP_LOAD_CGDT = 0,
  NP_LOAD_OVRD = 1,
};

// ---- check numbers of the builders and parsers ----------------------------------

inline constexpr int NP_OK = 0;
inline constexpr int NPERR_NOBUFFER = -1;  // builders: no output buffer
inline constexpr int NPERR_OVERLIMIT = -2;  // builders: a field would pass the record's limit
inline constexpr int NPERR_UNIQUEID_ERR = -2;

inline constexpr int NPERR_PKUPPROTLN = -1;
inline constexpr int NPERR_CHKPROTLEN = -2;
inline constexpr int NPERR_PCKUPEXTNS = -3;
inline constexpr int NPERR_PCKUPCOM__ = -4;
inline constexpr int NPERR_CHKCOME___ = -5;
inline constexpr int NPERR_PKUPSUBCOM = -6;
inline constexpr int NPERR_CHKSUBCOME = -7;
inline constexpr int NPERR_PKUPFLGINF = -8;
inline constexpr int NPERR_PKUPRPYFG1 = -9;
inline constexpr int NPERR_PKUPRPYFG2 = -10;
inline constexpr int NPERR_PKUReserve = -11;
inline constexpr int NPERR_PKUPLGICPR = -12;
inline constexpr int NPERR_PKUPREQUET = -13;
inline constexpr int NPERR_PKUReserve2 = -14;
inline constexpr int NPERR_PKUPRPLYLN = -15;

// The big-endian fields are read and written with the one byte-order helper
// set (platform/base/byte_order.h).

// ---- NP_CURSOR ---------------------------------------------------------------------

// The bounded cursor: every operation first checks Done + width <= Limit and
// otherwise fails with -2 without touching the record. The limit is the length
// the record declares (capped here by the caller's buffer, so a record never
// runs past the memory it is written into).
class NP_CURSOR {
 public:
  // Writing cursor over an output buffer.
  NP_CURSOR(std::span<std::uint8_t> out, std::uint64_t declaredLength);
  // Reading cursor over received bytes.
  NP_CURSOR(std::span<const std::uint8_t> in, std::uint64_t receivedLength);

  int PutU32(std::uint32_t v);
  int PutU16(std::uint16_t v);
  // Bounded text copy: the text's bytes up to the width, the rest zero.
  int PutText(std::string_view text, std::size_t width);
  int PutZero(std::size_t width);
  // Puts NextLength bytes from the source (which must hold that many).
  int PutBytes(std::span<const std::uint8_t> source);
  // Checks that NextLength bytes fit and steps over them without writing.
  int Skip();

  int GetU32(std::uint32_t& v);
  int GetChars4(std::array<char, 4>& v);
  // Copies NextLength bytes into the destination (which must hold that many).
  int GetBytes(std::span<std::uint8_t> dest);

  const std::uint8_t* Start = nullptr;
  const std::uint8_t* Pos = nullptr;
  std::size_t Limit = 0;
  std::size_t Done = 0;
  std::size_t NextLength = 0;

 private:
  bool Fits(std::size_t width) const { return width <= Limit && Done <= Limit - width; }
  void Advance(std::size_t width) {
    Pos += width;
    Done += width;
  }
  std::uint8_t* out_ = nullptr;  // null for a reading cursor
};

}  // namespace ktr::protocol
