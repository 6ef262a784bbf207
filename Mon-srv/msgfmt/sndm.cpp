/*
 * Converts an SNDM payload to and from a routing struct plus an opaque record. The routing length
 * at offset 4 divides the two: the decoder keeps its routing reads below it and takes everything
 * behind it as the record, and the encoder fills it in once the routing part is complete. The
 * names flag decides how destinations are laid out, and a nonzero reply destination decides
 * whether host and owner follow.
 */
#include "Mon-srv/msgfmt/sndm.h"

#include <algorithm>
#include <cstring>

#include "platform/base/byte_order.h"

namespace ktr::msg {

using bytes::GetLe16;
using bytes::GetLe32;
using bytes::PutLe16;
using bytes::PutLe32;

namespace {

// The owner field: its length plus 4, rounded up to a multiple of four.
std::size_t OwnerFieldLength(std::size_t textLength) { return (textLength + 4 + 3) & ~std::size_t{3}; }

}  // namespace

std::optional<SndmRequest> DecodeSndmPayload(std::span<const BYTE> payload) {
  if (payload.size() < kSndmRoutingHead) return std::nullopt;
  const BYTE* p = payload.data();
  SndmRequest out;
  SndmRouting& r = out.routing;
  r.slotWord = GetLe32(p);
  const DWORD routingLength = GetLe32(p + 4);
  if (routingLength < kSndmRoutingHead || routingLength > payload.size()) return std::nullopt;
  r.several = p[8];
  r.flags = p[9];
  const WORD count = GetLe16(p + 10);
  std::size_t at = kSndmRoutingHead;
  const std::size_t end = routingLength;
  // at never passes end, so end - at cannot wrap; each read is preceded by a check that keeps this
  // true.
  for (WORD i = 0; i < count; ++i) {
    SndmDestination d;
    if (r.flags & kSndmFlagNames) {
      if (end - at < 4) return std::nullopt;
      const WORD length = GetLe16(p + at + 2);
      if (length % 2 != 0 || end - at - 4 < length) return std::nullopt;
      d.name = bytes::FromUtf16Le(payload.subspan(at + 4, length));
      at += 4 + length;
    } else {
      if (end - at < 4) return std::nullopt;
      d.address = GetLe32(p + at);
      at += 4;
    }
    r.destinations.push_back(std::move(d));
  }
  if (end - at < 6) return std::nullopt;
  r.replyDestination = p[at + 5];
  at += 6;
  if (r.replyDestination != 0) {
    if (end - at < 6) return std::nullopt;
    const std::size_t field = GetLe16(p + at);
    r.receivingHost = GetLe32(p + at + 2);
    at += 6;
    if (end - at < field) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(p + at);
    // The owner ends at its first zero byte, or at the field's end when there is none.
    r.owner.assign(text, strnlen(text, field));
    at += field;
  }
  // Starts at the stated routing length, not at at, so routing bytes behind the known fields are
  // skipped.
  out.record.assign(payload.begin() + routingLength, payload.end());
  return out;
}

std::vector<BYTE> EncodeSndmPayload(const SndmRequest& request) {
  const SndmRouting& r = request.routing;
  std::vector<BYTE> out(kSndmRoutingHead);
  PutLe32(out.data(), r.slotWord);
  out[8] = r.several;
  out[9] = r.flags;
  PutLe16(out.data() + 10, static_cast<WORD>(r.destinations.size()));
  for (const auto& d : r.destinations) {
    const std::size_t at = out.size();
    if (r.flags & kSndmFlagNames) {
      out.resize(at + 4);
      PutLe16(out.data() + at, kSndmNameItem);
      PutLe16(out.data() + at + 2, static_cast<WORD>(2 * d.name.size()));
      bytes::AppendUtf16Le(out, d.name);
    } else {
      out.resize(at + 4);
      PutLe32(out.data() + at, d.address);
    }
  }
  out.insert(out.end(), 5, 0);
  out.push_back(r.replyDestination);
  if (r.replyDestination != 0) {
    const std::string owner = r.owner.substr(0, kMaxSndmOwner);
    // Leaves four to seven zero bytes behind the text: 2 characters give a field of 8, 56 give 60.
    const std::size_t field = OwnerFieldLength(owner.size());
    const std::size_t at = out.size();
    out.resize(at + 6 + field, 0);
    PutLe16(out.data() + at, static_cast<WORD>(field));
    PutLe32(out.data() + at + 2, r.receivingHost);
    std::memcpy(out.data() + at + 6, owner.data(), owner.size());
  }
  // Must come before the record is appended, since the length covers routing only: one address
  // without a reply gives 12 + 4 + 6 = 22.
  PutLe32(out.data() + 4, static_cast<DWORD>(out.size()));
  out.insert(out.end(), request.record.begin(), request.record.end());
  return out;
}

}  // namespace ktr::msg
