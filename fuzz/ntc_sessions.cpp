// The notification libraries' session layer, beside the payload decoders
// (ntc_payloads): the connection and open of a session with a message
// service (the open answer's level and settings), and for a notice session
// its worker and receive threads with their framing of what the service
// pushes (waits, pushes, summaries, cancels, the answers to a write), for a
// query session its requests and their answers, up to the close; against a
// service on loopback that answers with the input's pieces. Every call ends
// with a result of the API's table, and the session closes whatever came.
//
// Input: u8 flags (bit 0: a query session, else a notice session; bit 1:
// the older library's flavour; bits 4 to 6: the receives of a notice
// session), then the service's answers, each a piece (u16 length and
// bytes).
#include <cstdint>
#include <memory>
#include <vector>

#include "Mon-srv/Zt4kpntc/ntc_session.h"
#include "Mon-srv/msgfmt/ntc_payloads.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/scripted_peer.h"
#include "platform/net/net.h"

namespace {

using namespace ktr::ntc;

struct World {
  const std::filesystem::path& root = ktr::fuzz::Root();
  ktr::net::WinsockSession winsock;
  ktr::fuzz::ScriptedPeer peer;
};

// A result of the API's table.
void CheckOutcome(const Outcome& o) { FUZZ_CHECK(o.result >= kResultLevel5 && o.result <= 6); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = ktr::fuzz::Lasting<World>();
  ktr::fuzz::Input in(data, size);
  const std::uint8_t flags = in.U8();
  w.peer.Script(in);

  SessionOptions options;
  options.flavor = (flags & 2) ? Flavor::Mntc : Flavor::Pntc;
  options.notice = !(flags & 1);
  options.openSubCommand = options.notice ? ((flags & 2) ? kOpenOlderLibrary : kOpenNoticeQueryKind) : kOpenQuery;
  options.host = "127.0.0.1";
  options.serverAddress = "127.0.0.1";
  options.port = w.peer.Port();
  std::unique_ptr<Session> session;
  const Outcome open = Session::Open(options, session);
  CheckOutcome(open);
  if (!session) return 0;
  if (options.notice) {
    const int receives = 1 + ((flags >> 4) & 7);
    for (int i = 0; i < receives && !session->broken(); ++i) {
      ReceiveResult r;
      const Outcome o = session->Receive(true, 200, r);
      CheckOutcome(o);
      if (!o.ok()) break;
      if (r.message) {
        // The answer to the message shown: a write operation about it.
        std::vector<BYTE> answer(32);
        ktr::mscp::PutHostMessageId(r.message->id, std::span<BYTE, 16>(answer.data(), 16));
        answer[17] = 1;
        CheckOutcome(session->Write(0, answer));
      }
    }
    if (options.flavor == Flavor::Mntc && !session->broken()) {
      ReceiveResult again;
      CheckOutcome(session->GetInfo(again));
    }
  } else {
    ktr::mscp::MscpHeader h;
    std::vector<BYTE> body;
    const std::vector<BYTE> list = {0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    CheckOutcome(session->Query(0x1000, list, h, body));
    CheckOutcome(session->Query(0x2000, {}, h, body));
    std::vector<BYTE> detail(20);
    CheckOutcome(session->Query(0x1001, detail, h, body));
  }
  CheckOutcome(session->Close());
  return 0;
}
