/*
 * Converts delivery records to and from their mail form, finds and unlinks message blocks by id,
 * and compares names and client identities. Encoder and decoder use the same offsets, so both
 * follow a change of the layout. The list functions take no lock themselves and return shared
 * pointers, so a block taken off a list lives on while its caller holds it.
 */
#include "Mon-srv/Zt4kmmng/svc_msgblock.h"

#include <algorithm>
#include <cctype>

#include "platform/base/byte_order.h"

namespace zt4k {

using ktr::bytes::GetLe16;
using ktr::bytes::GetLe32;
using ktr::bytes::PutLe16;
using ktr::bytes::PutLe32;

namespace LinkAt {
inline constexpr std::size_t Kind = 8;
inline constexpr std::size_t Flags = 10;
inline constexpr std::size_t Qs = 12;
inline constexpr std::size_t Push = 14;
inline constexpr std::size_t Shown = 16;
inline constexpr std::size_t Id = 20;
}  // namespace LinkAt
// The id comes last: 20 + 16 = 36 bytes.
static_assert(LinkAt::Id + ktr::mscp::kMessageIdSize == kNoticeLinkSize);

std::array<BYTE, kNoticeLinkSize> EncodeNoticeLink(const NoticeLink& link) {
  // Zero-filled, so the link bytes 0 to 7 and byte 15, which no line below writes, go out as 0.
  std::array<BYTE, kNoticeLinkSize> out{};
  PutLe16(out.data() + LinkAt::Kind, link.kind);
  PutLe16(out.data() + LinkAt::Flags, link.flags);
  PutLe16(out.data() + LinkAt::Qs, link.qs);
  out[LinkAt::Push] = link.pushFlag;
  PutLe32(out.data() + LinkAt::Shown, link.shown);
  ktr::mscp::PutHostMessageId(link.id, std::span<BYTE, 16>(out.data() + LinkAt::Id, 16));
  return out;
}

std::optional<NoticeLink> DecodeNoticeLink(std::span<const BYTE> payload) {
  // A longer payload is accepted and its tail ignored; seq is not in the mail and stays 0.
  if (payload.size() < kNoticeLinkSize) return std::nullopt;
  NoticeLink l;
  l.kind = GetLe16(payload.data() + LinkAt::Kind);
  l.flags = GetLe16(payload.data() + LinkAt::Flags);
  l.qs = GetLe16(payload.data() + LinkAt::Qs);
  l.pushFlag = payload[LinkAt::Push];
  l.shown = GetLe32(payload.data() + LinkAt::Shown);
  l.id = ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(payload.data() + LinkAt::Id, 16));
  return l;
}

MsgBlockPtr FindBlock(const MsgList& list, const ktr::mscp::MessageId& id) {
  for (const auto& b : list)
    if (b->msg.messageId == id) return b;
  return nullptr;
}

MsgBlockPtr RemoveBlock(MsgList& list, const ktr::mscp::MessageId& id) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->msg.messageId == id) {
      // Copied before the erase, which destroys the list's own reference.
      MsgBlockPtr b = *it;
      list.erase(it);
      return b;
    }
  }
  return nullptr;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {
bool SameWideNoCase(std::u16string_view a, std::u16string_view b) {
  // Folds A to Z only; other letters must match exactly.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}
}  // namespace

bool MatchIdentity(int mode, const ClientIdentity& a, DWORD addressA, const ClientIdentity& b, DWORD addressB) {
  // The mode plays no part here, and the test for 0 keeps two unresolved addresses from matching.
  if (!a.present || !b.present) return addressA == addressB && addressA != 0;
  if (mode == 1) return a.guid == b.guid;
  return a.guid == b.guid && a.kind == b.kind && (a.kind == 0 || SameWideNoCase(a.name, b.name));
}

}  // namespace zt4k
