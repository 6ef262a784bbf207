// What a message service on another computer sends to ktrsndsv, relayed to
// the sender's conversation: the conversation of a reply message or a
// notice (START, SNDM, the operator's answer, END) on the gateway route,
// whose gateway thread carries each request over MSCP to a peer on
// loopback that answers with the input's pieces (whole packets, parts,
// several at once, garbage), reads what comes back (its length bounded, its
// header checked, its status, the mailslot message it carries) and writes
// only the service's replies into the sender's inbox. The conversation ends
// with a result of its table, whatever came.
//
// Input: u8 flags (bit 0: a notice, else a reply message; bit 1: QS
// linkage, else web linkage; bit 2: an application message), then the
// peer's answers, each a piece (u16 length and bytes).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Mon/ktrsndmg/nt/sender_conv.h"
#include "Mon/ktrsndmg/nt/sender_gateway.h"
#include "Mon/ktrsndmg/nt/sender_hosts.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/scripted_peer.h"
#include "mon-lib/sndmsg/sndmsg_record.h"

namespace {

using namespace ktr::snd;
using ktr::sndmsg::SndMsgRec;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

constexpr char kArgument[] = "4000000007";

struct World {
  const std::filesystem::path& root = ktr::fuzz::Root();
  ktr::fuzz::ScriptedPeer peer;
  World() {
    // Short waits: the peer answers at once or not at all.
    GatewayTimeouts g;
    g.receiveSeconds = 1;
    g.replyWaitMargin = 0;
    g.mailslotReadMs = 300;
    g.qsWaitMs = 300;
    g.pollMs = 1;
    g.inboxMarginMs = 200;
    SetGatewayTimeouts(g);
    ConvTimeouts c;
    c.start = c.sndm = c.end = 300;
    c.answerProbe = 100;
    c.answerLimit = 300;
    SetConversationTimeouts(c);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = ktr::fuzz::Lasting<World>();
  ktr::fuzz::Input in(data, size);
  const std::uint8_t flags = in.U8();
  w.peer.Script(in);

  // The record as a monitor fills it for a message to a remote service.
  auto rec = std::make_unique<SndMsgRec>();
  std::memset(rec->Bytes, 0, sizeof rec->Bytes);
  rec->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
  rec->SetText(Ofs::PrinterName, Width::PrinterName, u"GR Printer");
  rec->SetText(Ofs::UserName, Width::UserName, u"alice");
  rec->SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, u"127.0.0.1");
  rec->SetWord(Ofs::MsgSvrPort, w.peer.Port());
  rec->SetByte(Ofs::MsgKind, (flags & 2) ? ktr::sndmsg::Linkage::QS : ktr::sndmsg::Linkage::Web);
  rec->SetByte(Ofs::AplMsg, (flags & 4) ? 1 : 0);
  rec->SetWord(Ofs::ErrKind, (flags & 1) ? 150 : 3000);
  rec->SetHalf(Ofs::NonNMsg, 1);
  std::strcpy(reinterpret_cast<char*>(rec->Bytes + Ofs::MsgText), "Paper out");
  SenderRecord record(*rec);
  SenderLog log(*rec);
  SendParams params;
  params.Printer = "GR Printer";
  params.Owner = "alice";
  params.PrtClt = "127.0.0.2";
  params.PrtSrv = "127.0.0.1";
  SenderContext ctx{SenderKind::Sv, kArgument, record, log, params, {}};
  ctx.Routes.Entries = {"127.0.0.2", "127.0.0.1"};
  ctx.Routes.ReplyDest = (flags & 1) ? 0 : 1;

  SocketsInUse sockets;
  const SenderFlows flows = ServiceConversationFlows();
  const int result = (flags & 1) ? flows.Notice(ctx, 2) : flows.Reply(ctx);
  FUZZ_CHECK(result == Result::Ok || (result >= 30 && result <= 74));
  const DWORD reply = rec->Word(Ofs::Reply);
  FUZZ_CHECK(reply == 0 || (reply >= 10000 && reply <= 10009));
  return 0;
}
