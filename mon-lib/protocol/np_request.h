// Printer command protocol: request parameter records, the builders that lay
// a request into a buffer, and the composer that fills a request from a
// port's job and printer state.
//
// Builders: result 0 success (the record length, 64 + DataLength, stored
// through `length`), -1 no output buffer, -2 a field would pass the record's
// limit (bytes already written stay). The record's limit is 64 + DataLength,
// and never more than the output buffer holds. Data bytes between the last
// field written and the declared end of the record are zero-filled, so a
// record never carries stale buffer bytes.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mon-lib/protocol/np_records.h"

namespace ktr::protocol {

// The monitor's unique identifier, in its four parts.
struct NP_UNIQUEID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};
};

// Fields every request parameter record holds.
struct NP_REQUEST_PARAM {
  std::uint32_t Extension = 0;
  std::uint32_t FlagInfo = 0;
  std::uint32_t Word1 = 0;  // used by OPEN (mode), WRT (status word), LOAD (control word)
  std::uint32_t LogicalPrinter = 0;
  std::string_view RequestId;  // 8 characters (bounded copy)
  std::uint32_t DataLength = 0;
};

struct NP_ASGN_PARAM : NP_REQUEST_PARAM {
  NP_UNIQUEID UniqueId;
  std::string_view SystemName;   // 16 bytes: "WINNT"
  std::string_view VersionText;  // 4 bytes: "2010"
  std::string_view ProgramId;    // 8 bytes: "BPPNLP01"
  std::array<std::uint8_t, 8> Reserved{};
  std::uint32_t Value = 0;  // 300
};

// The OPEN document item as the builder takes it: {tag, item length, body}.
inline constexpr std::uint16_t NP_DOCITEM_TAG = 0x2200;
inline constexpr std::size_t NP_DOCITEM_TEXT1_MAX = 32;
inline constexpr std::size_t NP_DOCITEM_TEXT2_MAX = 510;
struct NP_DOCITEM_BODY {
  std::uint16_t SubTag1 = 1;
  std::uint16_t Length1 = 0;
  std::array<char, NP_DOCITEM_TEXT1_MAX> Text1{};
  std::uint16_t SubTag2 = 2;
  std::uint16_t Length2 = 0;
  std::array<char, NP_DOCITEM_TEXT2_MAX> Text2{};
};
struct NP_DOCITEM {
  std::uint16_t Tag = NP_DOCITEM_TAG;
  std::uint16_t ItemLength = 0;
  const NP_DOCITEM_BODY* Body = nullptr;
};

struct NP_OPEN_PARAM : NP_REQUEST_PARAM {
  const NP_DOCITEM* Item = nullptr;  // none: no data part
};

struct NP_QURY_LIST {
  std::uint32_t Count = 0;
  std::span<const std::uint16_t> Codes;  // must hold Count codes
};

struct NP_ICTL_PARAM : NP_REQUEST_PARAM {
  std::uint32_t Kind = NP_ICTL_INIT;
  std::uint32_t Value = 0;  // READ and POLL data, IOCL "LOG " value at 20
  NP_QURY_LIST Query;       // QURY
};

struct NP_LOAD_PARAM : NP_REQUEST_PARAM {
  std::uint32_t Kind = NP_LOAD_CGDT;
  // The data. For "CGDT" with NP_LOAD_ALWAYS in Word1 the caller has already
  // placed them behind the header in the output buffer; they are not copied.
  std::span<const std::uint8_t> Data;
};

struct NP_WRT_PARAM : NP_REQUEST_PARAM {
  std::span<const std::uint8_t> Data;  // must hold DataLength bytes
};

int PrtBuildAsgn(const NP_ASGN_PARAM& param, std::span<std::uint8_t> out, std::uint32_t* length);
int PrtBuildOpen(const NP_OPEN_PARAM& param, std::span<std::uint8_t> out, std::uint32_t* length);
int PrtBuildIctl(const NP_ICTL_PARAM& param, std::span<std::uint8_t> out, std::uint32_t* length);
int PrtBuildQury(const NP_ICTL_PARAM& param, std::span<std::uint8_t> out, std::uint32_t* length);
int PrtBuildLoad(const NP_LOAD_PARAM& param, std::span<std::uint8_t> out, std::uint32_t* length);
int PrtBuildCgdt(const NP_LOAD_PARAM& param, std::span<std::uint8_t> out, std::uint32_t* length);
// The header-only requests and WRT, for the callers that build them directly.
int PrtBuildRels(const NP_REQUEST_PARAM& param, std::span<std::uint8_t> out, std::uint32_t* length);
int PrtBuildClos(const NP_REQUEST_PARAM& param, std::span<std::uint8_t> out, std::uint32_t* length);
int PrtBuildWrt(const NP_WRT_PARAM& param, std::span<std::uint8_t> out, std::uint32_t* length);

// POLL wait (seconds) from the receive time-out in seconds, compared signed.
std::uint32_t PrtPollWait(std::int32_t recvTimeout);
// Load control word by the send block's sequence byte (1 first, 2 middle, 3 last, else single).
std::uint32_t PrtLoadControlWord(std::uint8_t sequence);

// What the composer reads of a port: the caller (the port monitor) fills it
// from the port's job block, job control, monitor context, work area and settings.
struct NP_COMPOSE_INPUT {
  std::uint32_t TargetLogicalPrint = 0;
  // The spooler job that opened the current printer conversation ("%08x" into RequestId).
  std::uint32_t ConvJobId = 0;
  NP_UNIQUEID UniqueId;
  std::uint32_t JobId = 0;
  // The document name in the ANSI code page (PrtDocumentNameAnsi); at most
  // 510 bytes are sent.
  std::string_view DocumentName;
  std::uint8_t PrinterType = 0;  // PrtInfo byte 7 of the last ASGN reply
  std::uint8_t TypeDetail = 0;   // PrtInfo byte 12
  std::uint32_t JobAttribute = 0;
  std::uint32_t CopyMode = 0;      // the GR engine's copy mode
  std::int32_t RecvTimeout = 0;    // ConnInfo.RecvTimeout, seconds
  std::span<const std::uint8_t> PrintData;  // WRT
  // LOAD: "OVRD" data are copied; for "CGDT" they already lie in the request
  // buffer behind the header and only their length is used.
  std::span<const std::uint8_t> LoadData;
  std::uint8_t LoadSequence = 0;
};

// The document name as the OPEN document item carries it: converted from
// UTF-16 to the ANSI code page and cut to at most 510 bytes without
// splitting a double-byte character.
std::string PrtDocumentNameAnsi(std::u16string_view documentName);

// Failure labels the composer writes into the port's location-code text.
inline constexpr std::u16string_view NP_LABEL_ASGN = u"25-11";
inline constexpr std::u16string_view NP_LABEL_OPEN = u"25-13";
inline constexpr std::u16string_view NP_LABEL_CLOS = u"25-14";
inline constexpr std::u16string_view NP_LABEL_WRT = u"25-15";
inline constexpr std::u16string_view NP_LABEL_ICTL = u"25-16";
inline constexpr std::u16string_view NP_LABEL_LOAD = u"25-17";

// ICTL sub-codes of the composer (beyond the builder's kind codes).
inline constexpr std::uint32_t NP_COMPOSE_POLL10 = 7;  // POLL, wait 10 seconds
inline constexpr std::uint32_t NP_COMPOSE_POLL0 = 8;   // POLL, wait 0

// Composes a request of the given type (PrtRequestType) into the request
// buffer. Result 1 with *length set; 0 on a builder failure, with the
// failure label written into *codeText (when given), or for a type or ICTL
// sub-code outside the composer's tables (*codeText untouched). *length is
// set to 0 before anything else.
int PrtComposeRequest(const NP_COMPOSE_INPUT& in, std::uint32_t type, std::uint32_t subCode,
                      std::span<std::uint8_t> reqBuffer, std::uint32_t* length, std::u16string* codeText);

}  // namespace ktr::protocol
