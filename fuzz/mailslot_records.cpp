// Mailslot messages as the message service's threads read them from the
// senders and from each other: the header, the well-formed check against the
// bytes read, and the payloads that are decoded from outside: a sender's
// START (inbox name and host) and its SNDM (routing part and message
// record). Each decoded payload is encoded again and decoded once more: the
// second decoding must give what the first gave (the owner cut to its
// width), and the second encoding the first one's bytes.
//
// Input: the mailslot message as read.
#include <cstdint>
#include <vector>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "Mon-srv/msgfmt/sndm.h"
#include "fuzz/support/fuzz_input.h"

namespace {

using namespace ktr::msg;

bool SameRouting(const SndmRouting& a, const SndmRouting& b) {
  if (a.slotWord != b.slotWord || a.several != b.several || a.flags != b.flags ||
      a.replyDestination != b.replyDestination || a.destinations.size() != b.destinations.size())
    return false;
  for (std::size_t i = 0; i < a.destinations.size(); ++i) {
    const bool names = a.flags & kSndmFlagNames;
    if (names ? a.destinations[i].name != b.destinations[i].name
              : a.destinations[i].address != b.destinations[i].address)
      return false;
  }
  if (a.replyDestination == 0) return b.owner.empty() && b.receivingHost == 0;
  return a.receivingHost == b.receivingHost && a.owner.substr(0, kMaxSndmOwner) == b.owner;
}

void Start(std::span<const BYTE> payload) {
  const auto first = DecodeStartPayload(payload);
  if (!first) return;
  FUZZ_CHECK(first->host.size() <= kMaxSenderHost);
  if (first->inbox.size() + 1 > 0xFFFF) return;  // beyond what a name length field carries
  const auto again = DecodeStartPayload(EncodeStartPayload(first->inbox, first->host));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->inbox == first->inbox && again->hasHost && again->host == first->host);
}

void Sndm(std::span<const BYTE> payload) {
  const auto first = DecodeSndmPayload(payload);
  if (!first) return;
  const std::vector<BYTE> encoded = EncodeSndmPayload(*first);
  const auto again = DecodeSndmPayload(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(SameRouting(first->routing, again->routing));
  FUZZ_CHECK(again->record == first->record);
  FUZZ_CHECK(EncodeSndmPayload(*again) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const BYTE> message(data, size);
  const auto h = DecodeMslotHeader(message);
  if (!h) return 0;
  BYTE again[kMslotHeaderSize];
  EncodeMslotHeader(*h, again);
  FUZZ_CHECK(std::equal(again, again + kMslotHeaderSize, message.begin()));
  if (!IsWellFormed(*h, size)) return 0;
  FUZZ_CHECK(kMslotHeaderSize + h->payloadLength <= size);
  const std::span<const BYTE> payload = message.subspan(kMslotHeaderSize, h->payloadLength);
  switch (static_cast<MslotCode>(h->code)) {
    case MslotCode::Start:
      Start(payload);
      break;
    case MslotCode::Sndm:
      Sndm(payload);
      break;
    default:
      break;
  }
  return 0;
}
