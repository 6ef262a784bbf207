// The replies a sender reads from the message service: the START reply and
// the SNDM reply, one definition for the service, the senders and the test
// peers that stand in for either end. Little-endian; header-only, so that
// any program of either side reads them without linking the formats library.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/types.h"

namespace ktr::msg {

// The START reply's payload: +0 u32 message-control slot number (0 when
// none), +4 u32 status (0 accepted, else the error), +8 u16 capability bits,
// +10 u16 without meaning (written 0).
inline constexpr std::size_t kStartReplySize = 12;
inline constexpr std::size_t kStartReplyReadSize = 10;  // what a sender needs of it
namespace StartCapability {
inline constexpr WORD Application = 0x01;      // application messages supported
inline constexpr WORD PrinterOwnValid = 0x02;  // the SNDM reply's printer-own flag is valid
inline constexpr WORD QsLinkage = 0x04;        // QS linkage supported
inline constexpr WORD HostItems = 0x10;        // the SNDM reply may carry host name and address items
inline constexpr WORD Names = 0x20;            // destinations are given as names
}  // namespace StartCapability

struct StartReply {
  DWORD slotNumber = 0;
  DWORD status = 0;
  WORD capabilities = 0;

  bool operator==(const StartReply&) const = default;
};

inline std::array<BYTE, kStartReplySize> EncodeStartReply(const StartReply& reply) {
  std::array<BYTE, kStartReplySize> out{};
  bytes::PutLe32(out.data(), reply.slotNumber);
  bytes::PutLe32(out.data() + 4, reply.status);
  bytes::PutLe16(out.data() + 8, reply.capabilities);
  return out;
}

// None when the payload is shorter than the fields a sender reads.
inline std::optional<StartReply> DecodeStartReply(std::span<const BYTE> payload) {
  if (payload.size() < kStartReplyReadSize) return std::nullopt;
  StartReply r;
  r.slotNumber = bytes::GetLe32(payload.data());
  r.status = bytes::GetLe32(payload.data() + 4);
  r.capabilities = bytes::GetLe16(payload.data() + 8);
  return r;
}

// The SNDM reply's payload (code 0x1082 from the message-control slot):
// +0 the 16-byte message reference (its u32 at +4 the message id word),
// +16 u32 status (0 accepted, 8 accepted for later delivery, 14 refused,
// else failure), +20 u32 receiving-host address (IPv4, host byte order),
// +24 u8 printer-own flag (bit 0), +25 u8 flags (bit 0: items follow),
// +26 two bytes 0, then from +28 the items {u16 type, u16 byte length of the
// value, UTF-16 value without terminator}.
inline constexpr std::size_t kSndmReplyStatusEnd = 20;  // a shorter reply carries no status
inline constexpr std::size_t kSndmReplySize = 28;       // the fixed part
inline constexpr std::size_t kMessageReferenceSize = 16;
inline constexpr BYTE kSndmReplyItemsFollow = 0x01;
inline constexpr WORD kSndmReplyItemHostName = 16;     // the receiving host's name
inline constexpr WORD kSndmReplyItemHostAddress = 17;  // its address as numeric text
inline constexpr DWORD kSndmStatusAccepted = 0;
inline constexpr DWORD kSndmStatusHeld = 8;  // accepted, delivered when a client connects
inline constexpr DWORD kSndmStatusRefused = 14;

struct SndmReplyItem {
  WORD type = 0;
  std::u16string text;  // up to its first terminator, when one came

  bool operator==(const SndmReplyItem&) const = default;
};

struct SndmReply {
  std::array<BYTE, kMessageReferenceSize> reference{};
  DWORD status = 0;
  DWORD receivingHost = 0;
  BYTE printerOwn = 0;
  BYTE flags = 0;
  std::vector<SndmReplyItem> items;
  // Decoding: whether the fixed 28 bytes were there (reference, address and
  // flags are read only then; a shorter reply carries only its status).
  bool complete = true;

  DWORD MessageIdWord() const { return bytes::GetLe32(reference.data() + 4); }
};

// The payload: the fixed part and, when flags bit 0 is set, the items.
inline std::vector<BYTE> EncodeSndmReply(const SndmReply& reply) {
  std::vector<BYTE> out(reply.reference.begin(), reply.reference.end());
  bytes::AppendLe32(out, reply.status);
  bytes::AppendLe32(out, reply.receivingHost);
  out.insert(out.end(), {reply.printerOwn, reply.flags, 0, 0});
  if (reply.flags & kSndmReplyItemsFollow) {
    for (const auto& item : reply.items) {
      bytes::AppendLe16(out, item.type);
      bytes::AppendLe16(out, static_cast<WORD>(2 * item.text.size()));
      bytes::AppendUtf16Le(out, item.text);
    }
  }
  return out;
}

// None when the payload is too short to hold the status. Items are read
// while four bytes remain; an item whose value runs past the payload ends
// the list.
inline std::optional<SndmReply> DecodeSndmReply(std::span<const BYTE> payload) {
  if (payload.size() < kSndmReplyStatusEnd) return std::nullopt;
  const BYTE* p = payload.data();
  SndmReply r;
  r.status = bytes::GetLe32(p + 16);
  r.complete = payload.size() >= kSndmReplySize;
  if (!r.complete) return r;
  std::copy(p, p + kMessageReferenceSize, r.reference.begin());
  r.receivingHost = bytes::GetLe32(p + 20);
  r.printerOwn = p[24];
  r.flags = p[25];
  if (!(r.flags & kSndmReplyItemsFollow)) return r;
  std::size_t at = kSndmReplySize;
  while (payload.size() - at >= 4) {
    SndmReplyItem item;
    item.type = bytes::GetLe16(p + at);
    const WORD length = bytes::GetLe16(p + at + 2);
    if (payload.size() - at - 4 < length) break;
    item.text = bytes::FromUtf16Le(payload.subspan(at + 4, length));
    item.text.resize(std::min(item.text.size(), item.text.find(u'\0')));
    r.items.push_back(std::move(item));
    at += 4 + length;
  }
  return r;
}

}  // namespace ktr::msg
