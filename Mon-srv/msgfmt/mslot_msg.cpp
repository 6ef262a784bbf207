/*
 * Builds and parses mailslot messages, a 16-byte header of little-endian words with an optional
 * payload. Outgoing messages with a payload go through one builder that derives both length words
 * from the payload, while stop records are a bare header. On the receiving side the header is
 * decoded first, its lengths are then checked against the bytes read, and only after that can a
 * payload be cut out and parsed.
 */
#include "Mon-srv/msgfmt/mslot_msg.h"

#include <algorithm>

#include "platform/base/byte_order.h"

namespace ktr::msg {

using bytes::GetLe16;
using bytes::PutLe16;

void EncodeMslotHeader(const MslotHeader& h, std::span<BYTE, kMslotHeaderSize> out) {
  const WORD words[8] = {h.total, h.reserved, h.code, h.argument, h.srcClass, h.dstClass, h.extra, h.payloadLength};
  // Array order is wire order: word i lands at byte 2 * i, so payloadLength, index 7, goes to byte
  // 14.
  for (int i = 0; i < 8; ++i) PutLe16(out.data() + 2 * i, words[i]);
}

std::optional<MslotHeader> DecodeMslotHeader(std::span<const BYTE> message) {
  // Guards the fixed-offset reads below; the length words themselves are not judged here but in
  // IsWellFormed.
  if (message.size() < kMslotHeaderSize) return std::nullopt;
  const BYTE* p = message.data();
  MslotHeader h;
  h.total = GetLe16(p);
  h.reserved = GetLe16(p + 2);
  h.code = GetLe16(p + 4);
  h.argument = GetLe16(p + 6);
  h.srcClass = GetLe16(p + 8);
  h.dstClass = GetLe16(p + 10);
  h.extra = GetLe16(p + 12);
  h.payloadLength = GetLe16(p + 14);
  return h;
}

bool IsWellFormed(const MslotHeader& h, std::size_t bytesRead) {
  // The sum is formed in size_t, so a payloadLength of 65,535 gives 65,551 instead of wrapping.
  // With 20 bytes read, a payload length of 4 passes and 5 fails.
  return h.total <= bytesRead && kMslotHeaderSize + h.payloadLength <= bytesRead;
}

std::optional<std::vector<BYTE>> BuildMslotMessage(WORD code, WORD argument, WORD srcClass, WORD dstClass,
                                                   std::span<const BYTE> payload) {
  // At the limit of 65,519 payload bytes the total is exactly 65,535, so neither narrowing cast
  // below loses bits.
  if (payload.size() > 0xFFFF - kMslotHeaderSize) return std::nullopt;
  std::vector<BYTE> out(kMslotHeaderSize + payload.size());
  MslotHeader h;
  h.total = static_cast<WORD>(out.size());
  h.code = code;
  h.argument = argument;
  h.srcClass = srcClass;
  h.dstClass = dstClass;
  h.payloadLength = static_cast<WORD>(payload.size());
  EncodeMslotHeader(h, std::span<BYTE, kMslotHeaderSize>(out.data(), kMslotHeaderSize));
  std::copy(payload.begin(), payload.end(), out.begin() + kMslotHeaderSize);
  return out;
}

std::array<BYTE, kMslotHeaderSize> MakeStopRecord(MslotClass from, MslotClass to, WORD argument) {
  std::array<BYTE, kMslotHeaderSize> out{};
  MslotHeader h;
  // The total of 16 and payload length of 0 come from the struct's defaults.
  h.code = static_cast<WORD>(MslotCode::Stop);
  h.argument = argument;
  h.srcClass = static_cast<WORD>(from);
  h.dstClass = static_cast<WORD>(to);
  EncodeMslotHeader(h, out);
  return out;
}

std::array<BYTE, kMslotHeaderSize> MakeServiceStopRecord() {
  return MakeStopRecord(MslotClass::ControlHandler, MslotClass::SMAIN, kStopRecordArgument);
}

std::vector<BYTE> MakeEndedRecord(MslotClass from, MslotClass to, DWORD slotNumber, DWORD error) {
  BYTE payload[8];
  bytes::PutLe32(payload, slotNumber);
  bytes::PutLe32(payload + 4, error);
  // Dereferencing is sound because 8 bytes are far below the builder's limit; the message is 24
  // bytes long.
  return *BuildMslotMessage(static_cast<WORD>(MslotCode::Ended), 0, static_cast<WORD>(from), static_cast<WORD>(to),
                            payload);
}

std::optional<StartRequest> DecodeStartPayload(std::span<const BYTE> payload) {
  if (payload.size() < 2) return std::nullopt;
  const std::size_t nameLength = GetLe16(payload.data());
  // The size check above keeps the subtraction from wrapping. A 10-byte payload allows a name
  // length of 1 to 8, terminator included.
  if (nameLength == 0 || nameLength > payload.size() - 2) return std::nullopt;
  const auto name = payload.subspan(2, nameLength);
  if (name.back() != 0) return std::nullopt;
  StartRequest out;
  // The last name byte is known to be 0, so the search always finds an end; an earlier zero cuts
  // the name short there.
  const auto nameEnd = std::find(name.begin(), name.end(), BYTE{0});
  out.inbox.assign(name.begin(), nameEnd);
  if (payload.size() > nameLength + 2) {
    out.hasHost = true;
    // The host starts after the counted name length, not after the first zero. Without a
    // terminator it takes all remaining bytes, and it is then cut to 63.
    const auto rest = payload.subspan(2 + nameLength);
    const auto hostEnd = std::find(rest.begin(), rest.end(), BYTE{0});
    out.host.assign(rest.begin(), hostEnd);
    if (out.host.size() > kMaxSenderHost) out.host.resize(kMaxSenderHost);
  }
  return out;
}

std::vector<BYTE> EncodeStartPayload(std::string_view inbox, std::string_view host) {
  std::vector<BYTE> out(2);
  // The stored length counts the terminator, so "abc" is written as 4. With an empty host, two
  // zero bytes still follow the name, and DecodeStartPayload reports hasHost with an empty string.
  PutLe16(out.data(), static_cast<WORD>(inbox.size() + 1));
  out.insert(out.end(), inbox.begin(), inbox.end());
  out.push_back(0);
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<BYTE> MakeStartReply(MslotClass from, DWORD slotNumber, DWORD status, WORD capabilities, WORD argument,
                                 WORD extra) {
  const auto payload = EncodeStartReply({slotNumber, status, capabilities});
  auto out = *BuildMslotMessage(static_cast<WORD>(MslotCode::StartRep), argument, static_cast<WORD>(from),
                                static_cast<WORD>(MslotClass::SNDMG), payload);
  // The builder leaves the extra word 0, so it is patched in the finished message at byte 12, its
  // place in the header.
  PutLe16(out.data() + 12, extra);
  return out;
}

std::vector<BYTE> MakeWordMessage(MslotCode code, WORD argument, MslotClass from, MslotClass to, DWORD value) {
  BYTE payload[4];
  bytes::PutLe32(payload, value);
  return *BuildMslotMessage(static_cast<WORD>(code), argument, static_cast<WORD>(from), static_cast<WORD>(to),
                            payload);
}

}  // namespace ktr::msg
