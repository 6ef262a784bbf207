/*
 * Converts between the client's structures and the byte records of its mailslot traffic with the
 * service. BuildPanelRegRecord lays out a fixed part and one user name item and has the message
 * library put the header in front. ParseServiceRecord goes the other way: it checks code, classes
 * and lengths before it takes a unique id or walks the items of a server notice. Offsets count
 * from the start of the whole record, header included, unless they index a payload. A reply is
 * encoded field by field and then copied into the API's answer structure.
 */
#include "Mon-srv/Zt4kpmsg/pmsg_records.h"

#include <cstdio>
#include <cstring>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"

namespace zt4kpmsg {

using ktr::bytes::GetLe16;
using ktr::bytes::PutLe16;
using ktr::bytes::PutLe32;
using ktr::msg::MslotClass;
using ktr::msg::MslotCode;

// The answer record of the API is the reply record byte for byte.
static_assert(sizeof(KLORPNTC_ANSWER) == kReplyRecordSize);
// ToAnswer copies raw bytes, so these offsets must match EncodeReplyRecord: copy lands in Page2,
// file in Page3 and destination in Choice.
static_assert(offsetof(KLORPNTC_ANSWER, Form) == 1 && offsetof(KLORPNTC_ANSWER, Button) == 2 &&
              offsetof(KLORPNTC_ANSWER, WithParameters) == 3 && offsetof(KLORPNTC_ANSWER, Page) == 8 &&
              offsetof(KLORPNTC_ANSWER, Page2) == 12 && offsetof(KLORPNTC_ANSWER, Page3) == 16 &&
              offsetof(KLORPNTC_ANSWER, Choice) == 20);
// 16 header bytes, 24 fixed bytes and the item's 4 bytes of type and length put the name at 44.
static_assert(kRegUserAt == ktr::msg::kMslotHeaderSize + kRegFixedPart + 4);

namespace {
constexpr std::size_t kMaxAddressBytes = 128;
constexpr std::size_t kMaxAddressChars = 63;
constexpr std::size_t kUniqueIdMinTotal = 36;
constexpr std::size_t kNoticeFixedWithPort = 24;
constexpr WORD kItemServerName = 0x1001;
constexpr WORD kItemServerAddress = 0x1002;

constexpr WORD Class(MslotClass c) { return static_cast<WORD>(c); }
}  // namespace

std::string ClientMailslotName(DWORD processId) {
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\mailslot\\zt4kpmsg\\%u.clt", static_cast<unsigned>(processId));
  return name;
}

std::vector<BYTE> BuildPanelRegRecord(const PanelSession& s, bool registering) {
  // The user name is what GetUserNameW gives; a name the header cannot
  // describe is cut (user names are short).
  const std::u16string user = s.userName.substr(0, 1024);
  // The bytes not written below stay zero, among them the second word of the fixed part.
  std::vector<BYTE> payload(kRegFixedPart);
  PutLe16(payload.data(), static_cast<WORD>(kRegFixedPart));
  // Payload offset 4 is record offset 20, kRegFlagAt, where Registration clears the flag to
  // unregister.
  PutLe32(payload.data() + 4, registering ? 1 : 0);
  PutLe32(payload.data() + 8, s.processId);
  PutLe32(payload.data() + 12, s.sessionId);
  PutLe32(payload.data() + 16, s.console);
  PutLe32(payload.data() + 20, s.clientAddress);
  ktr::bytes::AppendLe16(payload, 1);
  // The length is in bytes: a four-letter name gives 8 and a record of 44 + 8 = 52 bytes. With at
  // most 1024 characters it stays at or below 2048 and fits the 16-bit field.
  ktr::bytes::AppendLe16(payload, static_cast<WORD>(2 * user.size()));
  ktr::bytes::AppendUtf16Le(payload, user);
  auto record = ktr::msg::BuildMslotMessage(static_cast<WORD>(MslotCode::PanelRegistration), 0,
                                            Class(MslotClass::Panel), Class(MslotClass::SMAIN), payload);
  // An empty vector tells the caller that the message could not be built.
  return record ? std::move(*record) : std::vector<BYTE>();
}

ServiceRecord ParseServiceRecord(std::span<const BYTE> record) {
  ServiceRecord out;
  const auto h = ktr::msg::DecodeMslotHeader(record);
  if (!h) {
    out.kind = ServiceRecord::Kind::Malformed;
    return out;
  }
  if (h->code != static_cast<WORD>(MslotCode::ServerNotice) && h->code != static_cast<WORD>(MslotCode::UniqueId))
    return out;  // not one of ours: ignored
  // From here on each early return reports Malformed; the kind changes only once a record has
  // proved usable.
  out.kind = ServiceRecord::Kind::Malformed;
  const bool fromService = h->srcClass == Class(MslotClass::SMSGC) || h->srcClass == Class(MslotClass::Session);
  if (!fromService || h->dstClass != Class(MslotClass::Panel)) return out;
  // Neither the header's length nor the bytes received are relied on alone; the smaller one bounds
  // the reads below.
  const std::size_t total = std::min<std::size_t>(h->total, record.size());
  if (h->code == static_cast<WORD>(MslotCode::UniqueId)) {
    // The id takes bytes 20 to 35, hence the minimum of 36.
    if (total < kUniqueIdMinTotal) return out;
    std::memcpy(out.uniqueId.data(), record.data() + 20, 16);
    out.kind = ServiceRecord::Kind::UniqueId;
    return out;
  }
  // Server notice: a fixed part whose length is its first word, then items.
  if (total < ktr::msg::kMslotHeaderSize + 2) return out;
  const std::size_t fixed = GetLe16(record.data() + ktr::msg::kMslotHeaderSize);
  // The items start after the fixed part, whatever length it states: with 24 they begin at 40. A
  // longer fixed part is skipped, and its port is still read from bytes 36 to 39.
  std::size_t at = ktr::msg::kMslotHeaderSize + fixed;
  // The fixed part {u16 length, u16 0, the message id, u32 port} names the
  // port the service listens on.
  if (fixed >= kNoticeFixedWithPort && at <= total)
    out.notice.port = ktr::bytes::GetLe32(record.data() + ktr::msg::kMslotHeaderSize + kNoticeFixedWithPort - 4);
  bool named = false;
  // Testing at <= total first keeps the unsigned difference from wrapping when the stated fixed
  // length runs past the record.
  while (at <= total && total - at >= 4) {
    const WORD type = GetLe16(record.data() + at);
    const WORD length = GetLe16(record.data() + at + 2);
    // An item that overruns the record ends the walk, but the items read before it are kept.
    if (length > total - at - 4) break;
    // An odd last byte cannot be half a UTF-16 unit, so it is left out of the value, while the
    // step to the next item still uses the full length.
    const auto value = record.subspan(at + 4, length & ~1u);
    if (type == kItemServerName) {
      out.notice.name = ktr::bytes::FromUtf16Le(value);
      // When the name item is repeated the last one counts, so an empty one at the end makes the
      // notice malformed.
      named = !out.notice.name.empty();
    } else if (type == kItemServerAddress && length < kMaxAddressBytes) {
      // The largest length let through, 127, gives 126 usable bytes, which is 63 characters.
      out.notice.address = ktr::bytes::FromUtf16Le(value).substr(0, kMaxAddressChars);
    }
    at += 4 + length;
  }
  if (named) out.kind = ServiceRecord::Kind::ServerNotice;
  return out;
}

std::array<BYTE, kReplyRecordSize> EncodeReplyRecord(const ReplyRecord& r) {
  // Zeroed first, and the multi-byte fields are written in little-endian order.
  std::array<BYTE, kReplyRecordSize> out{};
  out[0] = r.answered;
  out[1] = r.form;
  out[2] = r.button;
  out[3] = r.withParameters;
  PutLe32(out.data() + 4, r.reserved);
  PutLe32(out.data() + 8, r.page);
  PutLe32(out.data() + 12, r.copy);
  PutLe32(out.data() + 16, r.file);
  PutLe32(out.data() + 20, r.destination);
  return out;
}

KLORPNTC_ANSWER ToAnswer(const ReplyRecord& reply) {
  const auto bytes = EncodeReplyRecord(reply);
  KLORPNTC_ANSWER a{};
  std::memcpy(&a, bytes.data(), sizeof a);
  return a;
}

}  // namespace zt4kpmsg
