// The mailslot message: a 16-byte header of eight little-endian 16-bit words
// followed by the payload. Every program of the messaging side speaks it.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Mon-srv/msgfmt/sender_replies.h"
#include "platform/base/types.h"

namespace ktr::msg {

inline constexpr std::size_t kMslotHeaderSize = 16;

// Endpoint classes: which endpoint wrote a message and for which it is meant.
enum class MslotClass : WORD {
  ControlHandler = 1,  // the service control handler (writes only the stop record)
  SMAIN = 2,           // the service main thread, "svc_main.req"
  AcceptCtl = 3,       // CmAcceptCtl, "svc_cmctl.req"
  AcceptProc = 4,      // CmAcceptProc (reports events only, has no mailslot)
  SMSGC = 16,          // a message-control slot, "svc_msgctl.%03d"
  Session = 32,        // a session thread, "svc_msgsnd.%03d"
  SessionReader = 33,  // a session's socket reader (writes only)
  SNDMG = 48,          // a sender program's inbox
  SNDCL = 62,          // the MSCP gateway thread of ktrsndsv
  CANMG = 63,          // a cancel program
  Panel = 64,          // a message client's panel
};

// Message codes that cross processes or threads.
enum class MslotCode : WORD {
  Ended = 0x0002,
  Start = 0x1000,
  End = 0x1001,
  EndReply = 0x1002,
  Sndm = 0x1010,
  Canm = 0x1011,
  StartRep = 0x1080,
  SndmReply = 0x1082,
  CanmReply = 0x1083,
  RsltReply = 0x1084,
  SvcStp = 0x10FF,
  Delivery = 0x2000,
  DeliveryResult = 0x2001,
  LateDelivery = 0x2002,
  Withdraw = 0x2011,
  WithdrawAck = 0x2012,
  Answer = 0x2080,
  DeliveryNoAnswer = 0x2081,
  PanelRegistration = 0x3000,
  ServerNotice = 0x3001,
  UniqueId = 0x3002,
  CancelRequest = 0xF000,
  CancelAnswer = 0xF001,
  Rslt = 0xF002,
  Stop = 0xFFFE,
};

// A forwarded MSCP request carries its command with this bit or-ed in.
inline constexpr WORD kForwardedMscpBit = 0x8000;
// The argument of the control handler's stop record.
inline constexpr WORD kStopRecordArgument = 0xFFFF;

// The header in host form, fields in wire order.
struct MslotHeader {
  WORD total = kMslotHeaderSize;  // 16 + payload length
  WORD reserved = 0;              // always 0
  WORD code = 0;
  WORD argument = 0;
  WORD srcClass = 0;
  WORD dstClass = 0;
  WORD extra = 0;  // 0 except in the START reply a linkage session hands on
  WORD payloadLength = 0;

  bool operator==(const MslotHeader&) const = default;
};

void EncodeMslotHeader(const MslotHeader& h, std::span<BYTE, kMslotHeaderSize> out);
// Decodes the first 16 bytes; none when fewer were given.
std::optional<MslotHeader> DecodeMslotHeader(std::span<const BYTE> message);

// A message is well formed when its total length and 16 + its payload length
// both fit in the bytes that were read.
bool IsWellFormed(const MslotHeader& h, std::size_t bytesRead);

// Builds a whole message: the header (total = 16 + payload, word 2 and the
// extra word 0) and the payload behind it. Payloads longer than a header can
// describe (65,535 - 16 bytes) give none.
std::optional<std::vector<BYTE>> BuildMslotMessage(WORD code, WORD argument, WORD srcClass, WORD dstClass,
                                                   std::span<const BYTE> payload);

// The 16-byte stop record (code 0xFFFE, no payload) from one endpoint to another.
std::array<BYTE, kMslotHeaderSize> MakeStopRecord(MslotClass from, MslotClass to, WORD argument = 0);
// The control handler's stop record to "svc_main.req": argument 0xFFFF, class 1 to 2.
std::array<BYTE, kMslotHeaderSize> MakeServiceStopRecord();

// The "ended" record: code 2 with the payload {u32 slot number, u32 error}.
std::vector<BYTE> MakeEndedRecord(MslotClass from, MslotClass to, DWORD slotNumber, DWORD error);

// The message-control conversation: START, its reply, END and the replies.
inline constexpr DWORD kKindApplication = 0x1000000;  // START argument 1
inline constexpr DWORD kKindQsLinkage = 0x2000000;    // START argument 2
inline constexpr WORD kSlotCapabilities = 0x001F;     // capability bits of START-REP
inline constexpr std::size_t kMaxSenderHost = 63;      // characters of a sender's host name kept

// The START payload: u16 length of the inbox name including its terminator,
// the name with its terminator, then (optional) the sender's host name with
// its terminator.
struct StartRequest {
  std::string inbox;
  bool hasHost = false;  // the payload is longer than the name
  std::string host;      // up to its terminator, at most 63 characters
};
// None when the name length is 0, runs past the payload, or the name holds
// no terminator at its end.
std::optional<StartRequest> DecodeStartPayload(std::span<const BYTE> payload);
// The START payload as a sender writes it (name, terminator, host, terminator, one zero byte).
std::vector<BYTE> EncodeStartPayload(std::string_view inbox, std::string_view host);

// START-REP as a whole message: its payload (sender_replies.h) behind a header of the
// given source class to the sender (class 48).
std::vector<BYTE> MakeStartReply(MslotClass from, DWORD slotNumber, DWORD status, WORD capabilities,
                                 WORD argument = 0, WORD extra = 0);
// A message with one u32 payload (END request, END reply, SVCSTP).
std::vector<BYTE> MakeWordMessage(MslotCode code, WORD argument, MslotClass from, MslotClass to, DWORD value);

// Mailslot names of the message management service.
inline constexpr const char* kSvcMainSlot = "\\\\.\\mailslot\\zt4kklor\\svc_main.req";
inline constexpr const char* kSvcCmctlSlot = "\\\\.\\mailslot\\zt4kklor\\svc_cmctl.req";
inline constexpr const char* kSvcPanelSlot = "\\\\.\\mailslot\\zt4kpmsg\\Zt4kmmng.svr";
inline constexpr const char* kSvcMsgsndSlotFormat = "\\\\.\\mailslot\\zt4kklor\\svc_msgsnd.%03d";
inline constexpr const char* kSvcMsgctlSlotFormat = "\\\\.\\mailslot\\zt4kklor\\svc_msgctl.%03d";

}  // namespace ktr::msg
