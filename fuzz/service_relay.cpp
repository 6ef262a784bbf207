// The message service's own MSCP client to a peer service: the relay of a
// message of QS linkage to the computer of one of its destinations, which
// opens a server-to-server session with the peer's service (its level read
// from the open answer), asks it to tell its panels (0x2005: the count of
// panels told and the peer's unique id read from its answer) and closes the
// session, against a peer on loopback that answers with the input's pieces.
// Every answer, whatever it holds, ends in one of the relay's results.
//
// Input: u8 flags (bit 0: multi-user mode; bit 1: the destination is the
// reply destination; bit 2: a requester identity is given; bit 3: the
// message is a notice), then the peer's answers, each a piece (u16 length
// and bytes).
#include <cstdint>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_relay.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/tests/store_test_data.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/scripted_peer.h"

namespace {

using namespace zt4k;

// Another computer, as far as the service can tell: not this host's address.
constexpr char kPeerAddress[] = "127.0.0.2";

struct World {
  const std::filesystem::path& root = ktr::fuzz::Root();
  ktr::fuzz::ScriptedPeer peer{kPeerAddress};
  ServiceContext ctx;
  World() {
    ctx.settings.EventLogMode = 0;
    ctx.trace.logMode = 0;
    ctx.settings.MsgReplyWaitTime = 1;
    ctx.settings.PortNumber = peer.Port();
    ctx.settings.address_family = kFamilyIPv4;
    ctx.ownHostName = "fuzzhost";
    ctx.uniqueId.Data1 = 0x0BADF00D;
    std::lock_guard lock(ctx.listenLock);
    ctx.listenPort = 9929;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = ktr::fuzz::Lasting<World>();
  ktr::fuzz::Input in(data, size);
  const std::uint8_t flags = in.U8();
  w.peer.Script(in);
  w.ctx.settings.QSMode = flags & 1;

  MsgCtlSlot slot;
  slot.ctx = &w.ctx;
  slot.number = 7;
  slot.inUse = true;
  MsgCtlBlock block;
  block.msg = Block(5, (flags & 8) ? kKindNotice : kKindWantsAnswer);
  block.msg.messageId.slotWord = 0x2000007;
  block.destCount = 1;
  block.destNames[0] = kPeerAddress;
  block.destAddrs[0] = 0x7F000002;
  block.replyDest = (flags & 2) ? 1 : 0;
  block.owner = "alice";
  ClientIdentity requester;
  requester.present = (flags & 4) != 0;
  requester.guid.Data1 = 0x12345678;

  WORD count = 0;
  DWORD error = 0;
  const DWORD result = Zt4kSendMsgSvrInfo(slot, block, 0, requester, 0, 0, count, error);
  FUZZ_CHECK(result == kRelayTold || result == kRelayFailed || result == kRelayNobody || result == kRelayNoPanel ||
             result == kRelayPeerTooOld);
  if (result == kRelayTold) FUZZ_CHECK(count > 0);
  return 0;
}
