// The message service's MSCP sessions with a real message store: packets
// from a client go through the session's socket reader (payload length
// bounded, header check, decoding, the forward into the session's mailslot)
// and its session thread (the mail read back from the mailslot and handed
// to the client command dispatcher: open with its items and registration,
// close, the wait, the list and detail look-ups in the store, the operator's
// answers, the poll and the server forward), which answers over a loopback
// connection. A session that the reader or the dispatcher ends takes no
// more packets; its registration is removed as its thread removes it.
//
// Input: packets, each a 16-bit length and the bytes the client sends; a
// length of 0 stands for the reader's time-out (the poll it forwards).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/tests/store_test_data.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "platform/base/byte_order.h"
#include "platform/base/paths.h"
#include "platform/net/net.h"

namespace {

using namespace zt4k;
namespace ws = ktr::winsock;

constexpr DWORD kLoopback = 0x7F000001;
constexpr std::size_t kReceiveArea = kSessionSendArea;
constexpr DWORD kMailWaitMs = 10000;

// What lives for the whole run: the service context with its open store,
// the session's mailslot and a loopback connection whose far end the
// answers go to.
struct World {
  // First: every member below reaches the system root.
  const std::filesystem::path& root = ktr::fuzz::Root();
  ktr::net::WinsockSession winsock;
  ServiceContext ctx;
  HANDLE slotRead = nullptr;
  HANDLE slotWrite = nullptr;
  ktr::net::UniqueSocket server;  // the session's end
  ktr::net::UniqueSocket client;  // the client's end

  World() {
    const std::string logPath = "C:\\KTR\\SvcLog";
    std::filesystem::create_directories(ktr::MapWindowsPath(logPath));
    ctx.settings.LogPath = logPath;
    ctx.settings.EventLogMode = 0;
    ctx.settings.LogMode = 0;
    ctx.settings.TimeOut = 1;
    ctx.settings.AdminIpAdr = 0;
    DWORD step = 0, error = 0;
    FUZZ_CHECK(ctx.store.Open(logPath, 24, "fuzzhost", step, error));
    // Messages of this client, of another host, of QS linkage, answered and not.
    for (DWORD serial = 1; serial <= 6; ++serial) {
      StoreBlock b = Block(serial, serial % 2 ? kKindNotice : kKindWantsAnswer, serial < 4 ? "senderA" : "senderB");
      b.qsWord = serial % 3 == 0 ? 1 : 0;
      const DWORD address = serial == 5 ? 0x0A000001 : kLoopback;
      FUZZ_CHECK(ctx.store.StoreMsg(nullptr, address, address, b, error));
      if (serial == 2) {
        std::array<BYTE, 32> answer{};
        answer[17] = 1;
        FUZZ_CHECK(ctx.store.StoreMsgAnswered(answer, b));
      }
    }
    FUZZ_CHECK(KLOR_CreateMailslot("\\\\.\\mailslot\\zt4kklor\\svc_msgsnd.001", kMailWaitMs, &slotRead) == 0);
    FUZZ_CHECK(KLOR_OpenMailslot("\\\\.\\mailslot\\zt4kklor\\svc_msgsnd.001", &slotWrite) == 0);
    Connect();
  }

  void Connect() {
    ktr::net::UniqueSocket listener(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
    ws::sockaddr_in a{};
    a.sin_family = ws::AF_INET;
    a.sin_addr.s_addr = ws::htonl(ws::INADDR_LOOPBACK);
    FUZZ_CHECK(ws::bind(listener.get(), reinterpret_cast<ws::sockaddr*>(&a), sizeof a) == 0);
    FUZZ_CHECK(ws::listen(listener.get(), 1) == 0);
    int len = sizeof a;
    FUZZ_CHECK(ws::getsockname(listener.get(), reinterpret_cast<ws::sockaddr*>(&a), &len) == 0);
    client = ktr::net::UniqueSocket(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
    FUZZ_CHECK(ws::connect(client.get(), reinterpret_cast<ws::sockaddr*>(&a), len) == 0);
    server = ktr::net::UniqueSocket(ws::accept(listener.get(), nullptr, nullptr));
    FUZZ_CHECK(server.valid());
  }

  // Reads and checks what the session sent: whole MSCP packets.
  void DrainAnswers() {
    std::vector<BYTE> got;
    char buf[16384];
    while (ktr::net::WaitSocket(client.get(), ktr::net::Readiness::kRead, 0) == 1) {
      const int n = ws::recv(client.get(), buf, sizeof buf, 0);
      FUZZ_CHECK(n > 0);
      got.insert(got.end(), buf, buf + n);
    }
    for (std::size_t at = 0; at < got.size();) {
      FUZZ_CHECK(got.size() - at >= ktr::mscp::kHeaderSize);
      const DWORD total = ktr::bytes::GetBe32(got.data() + at);
      FUZZ_CHECK(total >= ktr::mscp::kHeaderSize && total <= got.size() - at);
      ktr::mscp::MscpHeader h;
      FUZZ_CHECK(ktr::mscp::MscpGetHeader(std::span(got).subspan(at, total), h) == 0);
      FUZZ_CHECK(h.payloadLength + ktr::mscp::kHeaderSize == total);
      at += total;
    }
  }
};

World& TheWorld() {
  static World* world = new World();  // lives until the process ends
  return *world;
}

// The reader: one packet into the receive area. False when the session ends here.
bool Receive(SessionSlot& s, std::span<const BYTE> sent, ktr::mscp::MscpHeader& header) {
  if (sent.empty()) {  // the reader's wait ran out: it forwards a poll
    header = ktr::mscp::MscpHeader{};
    header.command = kPollCommand;
    return true;
  }
  const std::span<BYTE> area = std::span(s.block).subspan(kReceiveArea, ktr::mscp::kMaxPacket);
  if (sent.size() < ktr::mscp::kHeaderSize) return false;  // the peer closed inside the header
  std::copy_n(sent.begin(), ktr::mscp::kHeaderSize, area.begin());
  const DWORD payloadLength = ktr::bytes::GetBe32(area.data() + 12);
  if (ktr::mscp::MscpCheckPayloadLength(payloadLength) != 0) return false;
  const std::size_t total = ktr::mscp::kHeaderSize + payloadLength;
  if (sent.size() < total) return false;  // the peer closed inside the payload
  std::copy_n(sent.begin() + ktr::mscp::kHeaderSize, payloadLength, area.begin() + ktr::mscp::kHeaderSize);
  return ktr::mscp::MscpGetHeader(area.first(total), header) == 0;
}

// The session thread: the next mail of the session's mailslot. 0 to go on.
DWORD TakeMail(SessionSlot& s) {
  HGLOBAL block = nullptr;
  DWORD got = 0;
  KLOR_SENDER sender{};
  FUZZ_CHECK(KLOR_ReadMailslot2From(s.slotRead, GPTR, &block, &got, &sender) == 0);
  const std::span<BYTE> mail(static_cast<BYTE*>(block), got);
  const auto h = ktr::msg::DecodeMslotHeader(mail);
  FUZZ_CHECK(h && ktr::msg::IsWellFormed(*h, got));
  FUZZ_CHECK(h->srcClass == static_cast<WORD>(ktr::msg::MslotClass::SessionReader));
  const DWORD rc = DispatchClientCommand(s, mail.first(h->total));
  GlobalFree(block);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  auto s = std::make_unique<SessionSlot>();
  s->ctx = &w.ctx;
  s->number = 1;
  s->socket = w.server.get();
  s->peerAddressText = "127.0.0.1";
  std::call_once(s->hostNameLooked, [&] { s->hostName = "localhost"; });
  s->peerAddress = s->clientAddress = s->ownAddress = kLoopback;
  s->slotRead = w.slotRead;
  s->slotWrite = w.slotWrite;
  s->block.assign(kSessionBlockSize, 0);

  ktr::fuzz::Input in(data, size);
  while (!in.Empty()) {
    ktr::mscp::MscpHeader header;
    if (!Receive(*s, in.Piece(), header)) break;
    int error = 0;
    if (!ForwardMscpCommand(*s, header, error)) break;
    const DWORD rc = TakeMail(*s);
    w.DrainAnswers();
    if (rc != 0) break;
  }
  {
    std::lock_guard lock(w.ctx.MsgQueCtlSection);
    if (s->clientEntry || s->userGroup || s->IsOpen()) UnregisterClient(*s, false);
  }
  FUZZ_CHECK(w.ctx.registry.clients.empty() && w.ctx.registry.groups.empty());
  w.DrainAnswers();
  s->socket = ws::INVALID_SOCKET;  // the connection and the mailslot stay for the next input
  return 0;
}
