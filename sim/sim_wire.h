// The printer's side of the printer command protocol, written on its own
// (it shares no code with the monitor's codec, so each checks the other).
//
// A record: 64-byte header, all numbers big-endian.
//   0 total length (64 + data length)   4 extension        8 command (4 chars)
//  12 sub-command (4 chars)            16 flag information 20 word 1 (reply flag word 1)
//  24 word 2 (reply flag word 2)       28 reserved        32 logical printer
//  36 request id (8 chars)             44 16 bytes (ASGN: the monitor's id)
//  60 data length
// The IOCL "LOG " request's header is 68 bytes: value at 20, logical printer
// at 36, request id at 40, data length at 64; it carries no data bytes.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ktr::sim {

inline constexpr std::size_t kHeaderBytes = 64;

std::uint32_t ReadBE32(const std::uint8_t* p);
std::uint16_t ReadBE16(const std::uint8_t* p);
void AppendBE32(std::vector<std::uint8_t>& out, std::uint32_t v);
void AppendBE16(std::vector<std::uint8_t>& out, std::uint16_t v);
void WriteBE32(std::uint8_t* p, std::uint32_t v);

// A request as the printer reads it.
struct Request {
  std::uint32_t totalLength = 0;
  std::uint32_t extension = 0;
  std::string command;     // 4 characters as sent
  std::string subCommand;  // 4 characters as sent
  std::uint32_t flagInfo = 0;
  std::uint32_t word1 = 0;
  std::uint32_t logicalPrinter = 0;
  std::string requestId;  // 8 characters as sent
  std::array<std::uint8_t, 16> uniqueId{};
  std::uint32_t dataLength = 0;
  std::vector<std::uint8_t> data;  // the bytes behind the header
};

// Decodes a whole request (header and data). Empty when the record is not
// well formed (lengths that disagree); `why` then says what is wrong.
std::optional<Request> DecodeRequest(const std::vector<std::uint8_t>& record, std::string* why);

// The OPEN document item (tag 0x2200): the job id text and the document name.
struct DocumentItem {
  std::string jobId;
  std::string documentName;
};
std::optional<DocumentItem> DecodeDocumentItem(const std::vector<std::uint8_t>& data);

// A reply status item (tag 0x1002 and its kin).
struct StatusItem {
  std::uint16_t tag = 0x1002;
  std::uint16_t code = 0;
  std::array<std::uint8_t, 4> detail{};
  bool longForm = false;  // the third and fourth detail bytes are sent
};

struct ReplyHeader {
  std::string command;
  std::string subCommand;
  std::uint32_t flagInfo = 0;
  std::uint32_t replyFlag1 = 0;
  std::uint32_t replyFlag2 = 0;
  std::uint32_t logicalPrinter = 0;
  std::string requestId;
};

// Reply data items.
void AppendStatusItem(std::vector<std::uint8_t>& data, const StatusItem& status);
void AppendCountersItem(std::vector<std::uint8_t>& data, const std::array<std::uint32_t, 4>& counts);
void AppendFontListItem(std::vector<std::uint8_t>& data, std::uint16_t fonts);
// A font-list entry the printer reports: its name (at most 16 bytes) and class.
struct FontEntry {
  std::string name;
  std::uint8_t fontClass = 0;
};
void AppendFontListItem(std::vector<std::uint8_t>& data, const std::vector<FontEntry>& fonts);
void AppendValuesItem(std::vector<std::uint8_t>& data, std::uint16_t tag, const std::vector<std::uint32_t>& values);

// The 84-byte printer-information block of the ASGN reply.
struct PrinterInfo {
  std::uint8_t printerType = 0x81;
  std::uint8_t typeDetail = 0;
  std::array<std::uint8_t, 4> address{};
  std::string model;
  std::uint32_t bufferSize = 32768;
};
std::vector<std::uint8_t> EncodePrinterInfo(const PrinterInfo& info);

// A whole reply record: header and data part.
std::vector<std::uint8_t> EncodeReply(const ReplyHeader& header, const std::vector<std::uint8_t>& data);

}  // namespace ktr::sim
