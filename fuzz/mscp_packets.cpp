// MSCP packets as the message service's socket reader takes them: the
// payload length of the header checked before the rest is read, the header
// check over the bytes received, the request decoding by command, the items,
// the server-to-server forward, and the byte-order conversion of an embedded
// mailslot message both ways (converting there and back gives the original,
// whatever the message holds). The response to the request is built as the
// session sends it and must pass the header check itself.
//
// Input: one byte of options (bit 0: the peer sends in network byte order),
// then the packet as it comes from the socket.
#include <cstdint>
#include <vector>

#include "Mon-srv/msgfmt/mscp.h"
#include "fuzz/support/fuzz_input.h"
#include "platform/base/byte_order.h"

namespace {

using namespace ktr::mscp;

void SwapBothWays(std::span<const BYTE> message) {
  using Swap = int (*)(std::span<BYTE>, SwapDirection);
  for (Swap swap : {&MscpSwapRequest, &MscpSwapReply}) {
    for (SwapDirection first : {SwapDirection::ToHost, SwapDirection::ToNetwork}) {
      const SwapDirection back = first == SwapDirection::ToHost ? SwapDirection::ToNetwork : SwapDirection::ToHost;
      std::vector<BYTE> m(message.begin(), message.end());
      const int there = swap(m, first);
      const int again = swap(m, back);
      FUZZ_CHECK(there == 0 || there == kCursorOverrun);
      FUZZ_CHECK(again == there);
      FUZZ_CHECK(std::equal(m.begin(), m.end(), message.begin(), message.end()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::Input in(data, size);
  const bool networkOrder = in.Bit();
  const std::span<const BYTE> sent = in.Rest();

  // The reader: the 16-byte header first, then the payload its length announces.
  if (sent.size() < kHeaderSize) return 0;
  const DWORD payloadLength = ktr::bytes::GetBe32(sent.data() + 12);
  if (MscpCheckPayloadLength(payloadLength) != 0) return 0;
  FUZZ_CHECK(kHeaderSize + payloadLength <= kMaxPacket);
  if (sent.size() < kHeaderSize + payloadLength) return 0;  // the peer closed inside the packet
  const std::vector<BYTE> packet(sent.begin(), sent.begin() + static_cast<long>(kHeaderSize + payloadLength));

  MscpHeader h;
  if (MscpGetHeader(packet, h) != 0) return 0;
  FUZZ_CHECK(h.total == packet.size() && h.payloadLength == payloadLength);
  const std::span<const BYTE> payload = std::span(packet).subspan(kHeaderSize);

  MscpIsKnownRequest(h.command);
  DecodedRequest decoded;
  const int rc = MscpDecodeRequest(h, payload, decoded);
  FUZZ_CHECK(rc == 0 || rc == kCursorOverrun);
  FUZZ_CHECK(rc == 0 || !decoded.decoded);

  std::vector<MscpItem> items;
  MscpGetItems(payload, items);
  for (const MscpItem& item : items) FUZZ_CHECK(item.length >= 2 && item.value.size() == item.length - 2u);
  SvrInfo info;
  MscpGetSvrInfo(payload, info);

  // A linkage request carries a mailslot message: the session converts it
  // when its peer sends in network order, and its reply back.
  SwapBothWays(payload);
  if (decoded.decoded) {
    std::vector<BYTE> message = decoded.payload;
    const auto command = static_cast<MscpCommand>(h.command);
    if (networkOrder && command >= MscpCommand::LinkStart && command <= MscpCommand::LinkSndm)
      MscpSwapRequest(message, SwapDirection::ToHost);
    const std::vector<BYTE> response =
        MscpBuildResponse(h.command, h.subCommand, h.option, kStatusOk,
                          std::span(message).first(std::min(message.size(), kMaxPacket - kHeaderSize)), networkOrder);
    MscpHeader back;
    FUZZ_CHECK(MscpGetHeader(response, back) == 0);
    FUZZ_CHECK(back.command == h.command && back.payloadLength + kHeaderSize == response.size());
  }
  return 0;
}
