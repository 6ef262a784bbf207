// A stand-in for a remote message service as ktrsndsv's gateway meets it: a
// TCP listener on 127.0.0.1 (a port the system gives), one linkage
// conversation in MSCP, answered as the test's script says. MSCP headers are
// built and read byte by byte here, not with the system's codec; the replies
// that the service and the senders share (START reply, SNDM reply) come from
// their one definition.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/msgfmt/sender_replies.h"
#include "platform/base/byte_order.h"
#include "platform/net/net.h"

namespace ktr::sndtest {

// What the service does with one kind of request.
enum class Act { Answer, Silence, Drop, Refuse };

struct MscpScript {
  Act start = Act::Answer;
  std::uint16_t refuseStatus = 0x11;  // the MSCP status of Refuse
  std::uint32_t startStatus = 0;      // in the carried START reply
  std::uint16_t capabilities = 0x1F;
  std::uint16_t replyWait = 25;       // the START reply's extra word (seconds)
  Act sndm = Act::Answer;
  std::uint32_t sndmStatus = 0;
  std::uint16_t sndmCode = 0x1082;  // the code of the mailslot message the SNDM answer carries
  std::uint32_t receivingHost = 0;
  Act rslt = Act::Answer;
  int notYet = 0;                     // answers "no result yet" (0x2002) this often first
  std::uint32_t rsltStatus = 0;
  std::uint8_t kind = 1, sub = 1;
  std::uint32_t page = 5;
  std::uint16_t choice = 0;
  // The cancel program asks the sender to withdraw the message when the
  // first RSLT request arrives (which then gets no answer until the CANM):
  // the held RSLT gets `heldAnswer` before the CANM reply (0 none, 1 "no
  // result yet", 2 the operator's answer).
  bool cancelOnRslt = false;
  std::string inbox = {};  // the sender's inbox, for the cancel request
  int heldAnswer = 0;
  std::uint32_t canmStatus = 0;
  Act end = Act::Answer;
  // The first answer to RSLT carries a cancel request, as if from a cancel
  // program, instead of the service's reply; the real answer follows.
  bool forgeCancel = false;
};

// One request as it arrived.
struct MscpRequest {
  std::uint32_t total = 0;
  std::uint16_t command = 0, sub = 0, option = 0, param = 0;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> payload;
};

class MscpPeer {
 public:
  static constexpr std::uint32_t kSlot = 9;
  static constexpr std::uint32_t kMessageId = 0x4321;

  explicit MscpPeer(MscpScript script) : script_(std::move(script)) {
    using namespace ktr::winsock;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    ok_ = listener_ != INVALID_SOCKET && bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(listener_, 4) == 0 && getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~MscpPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != ktr::winsock::INVALID_SOCKET) ktr::winsock::closesocket(listener_);
  }
  bool Ok() const { return ok_; }
  std::uint16_t Port() const { return port_; }
  std::vector<MscpRequest> Seen() const {
    std::lock_guard lock(lock_);
    return seen_;
  }
  // Connections the peer took.
  int Connections() const { return connections_.load(); }

  // A mailslot message (little-endian header), as a service writes its replies.
  static std::vector<std::uint8_t> Mail(std::uint16_t code, std::uint16_t src, std::uint16_t dst,
                                        const std::vector<std::uint8_t>& payload, std::uint16_t extra = 0) {
    std::vector<std::uint8_t> m(16 + payload.size());
    ktr::bytes::PutLe16(m.data(), static_cast<std::uint16_t>(m.size()));
    ktr::bytes::PutLe16(m.data() + 4, code);
    ktr::bytes::PutLe16(m.data() + 8, src);
    ktr::bytes::PutLe16(m.data() + 10, dst);
    ktr::bytes::PutLe16(m.data() + 12, extra);
    ktr::bytes::PutLe16(m.data() + 14, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), m.begin() + 16);
    return m;
  }

 private:
  using Bytes = std::vector<std::uint8_t>;

  static Bytes Packet(std::uint16_t command, std::uint16_t sub, std::uint16_t option, std::uint16_t status,
                      const Bytes& payload) {
    Bytes b;
    ktr::bytes::AppendBe32(b, static_cast<std::uint32_t>(16 + payload.size()));
    ktr::bytes::AppendBe16(b, command);
    ktr::bytes::AppendBe16(b, sub);
    ktr::bytes::AppendBe16(b, option);
    ktr::bytes::AppendBe16(b, status);
    ktr::bytes::AppendBe32(b, static_cast<std::uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }

  // n bytes, looking for the stop meanwhile; false when the peer closed or the test ends.
  bool ReadExact(ktr::winsock::SOCKET s, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (stop_) return false;
      const int ready = ktr::net::WaitSocket(s, ktr::net::Readiness::kRead, 100);
      if (ready < 0) return false;
      if (ready == 0) continue;
      const int got = ktr::winsock::recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool Next(ktr::winsock::SOCKET s, MscpRequest& r) {
    std::uint8_t h[16];
    if (!ReadExact(s, h, sizeof h)) return false;
    r.total = ktr::bytes::GetBe32(h);
    r.command = ktr::bytes::GetBe16(h + 4);
    r.sub = ktr::bytes::GetBe16(h + 6);
    r.option = ktr::bytes::GetBe16(h + 8);
    r.param = ktr::bytes::GetBe16(h + 10);
    r.length = ktr::bytes::GetBe32(h + 12);
    if (r.length > 8192) return false;
    r.payload.assign(r.length, 0);
    if (!ReadExact(s, r.payload.data(), r.length)) return false;
    std::lock_guard lock(lock_);
    seen_.push_back(r);
    return true;
  }
  void Send(ktr::winsock::SOCKET s, const Bytes& b) {
    ktr::net::SendAll(s, std::span(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  Bytes Reference() const {
    Bytes ref(16, 0);
    ktr::bytes::PutLe32(ref.data(), kSlot);
    ktr::bytes::PutLe32(ref.data() + 4, kMessageId);
    return ref;
  }
  Bytes RsltReply() const {
    Bytes answer = Reference();
    answer.resize(36, 0);
    ktr::bytes::PutLe32(answer.data() + 16, script_.rsltStatus);
    answer[20] = script_.kind;
    answer[21] = script_.sub;
    ktr::bytes::PutLe32(answer.data() + 24, script_.page);
    ktr::bytes::PutLe16(answer.data() + 32, script_.choice);
    return Mail(0x1084, 16, 48, answer);
  }
  void Cancel() {
    HANDLE inbox = nullptr;
    if (KLOR_OpenMailslot(script_.inbox.c_str(), &inbox) != 0) return;
    const Bytes request = Mail(0xF000, 63, 48, {});
    DWORD written = 0;
    KLOR_WriteMailslot(inbox, request.data(), static_cast<DWORD>(request.size()), &written);
    KLOR_CloseMailslot(inbox);
  }
  // Answers per the script: false ends the conversation (drop, END).
  bool Answer(ktr::winsock::SOCKET s, const MscpRequest& r, Act act, const Bytes& response) {
    if (act == Act::Silence) return true;
    if (act == Act::Drop) return false;
    if (act == Act::Refuse) {
      Send(s, Packet(r.command, r.sub, 0, script_.refuseStatus, {}));
      return false;
    }
    Send(s, response);
    return true;
  }

  void Run() {
    using namespace ktr::winsock;
    SOCKET s = INVALID_SOCKET;
    while (!stop_ && s == INVALID_SOCKET) {
      if (ktr::net::WaitSocket(listener_, ktr::net::Readiness::kRead, 100) == 1) s = accept(listener_, nullptr, nullptr);
    }
    if (s == INVALID_SOCKET) return;
    ++connections_;
    int rslts = 0;
    bool rsltHeld = false;
    MscpRequest r;
    for (bool go = true; go && Next(s, r);) {
      switch (r.command) {
        case 0x1001: {
          const auto rep = ktr::msg::EncodeStartReply({script_.startStatus ? 0 : kSlot, script_.startStatus,
                                                       script_.capabilities});
          go = Answer(s, r, script_.start,
                      Packet(0x1001, 0x2000, 0x1005, 0, Mail(0x1080, 16, 48, {rep.begin(), rep.end()}, script_.replyWait)));
          break;
        }
        case 0x1004: {
          ktr::msg::SndmReply reply;
          const Bytes ref = Reference();
          std::copy(ref.begin(), ref.end(), reply.reference.begin());
          reply.status = script_.sndmStatus;
          reply.receivingHost = script_.receivingHost;
          go = Answer(s, r, script_.sndm, Packet(0x1004, 0, 0, 0, Mail(script_.sndmCode, 16, 48, ktr::msg::EncodeSndmReply(reply))));
          break;
        }
        case 0x1003:
          if (r.sub == 0x2001) {
            if (rsltHeld && script_.heldAnswer == 1) Send(s, Packet(0x1003, 0x2002, 0, 0, {}));
            if (rsltHeld && script_.heldAnswer == 2) Send(s, Packet(0x1003, 0, 0, 0, RsltReply()));
            rsltHeld = false;
            Bytes rep(r.payload.size() >= 32 ? Bytes(r.payload.begin() + 16, r.payload.begin() + 32) : Bytes(16, 0));
            rep.resize(20, 0);
            ktr::bytes::PutLe32(rep.data() + 16, script_.canmStatus);
            Send(s, Packet(0x1003, 0x2001, 0, 0, Mail(0x1083, 16, 48, rep)));
            break;
          }
          if (script_.cancelOnRslt) {
            rsltHeld = true;
            Cancel();
            break;
          }
          if (script_.forgeCancel && rslts == 0) Send(s, Packet(0x1003, 0, 0, 0, Mail(0xF000, 63, 48, {})));
          if (rslts++ < script_.notYet) {
            Send(s, Packet(0x1003, 0x2002, 0, 0, {}));
            break;
          }
          go = Answer(s, r, script_.rslt, Packet(0x1003, 0, 0, 0, RsltReply()));
          break;
        case 0x1002:
          Answer(s, r, script_.end, Packet(0x1002, 0x2000, 0, 0, Mail(0x1002, 16, 48, {0, 0, 0, 0})));
          go = false;
          break;
        default:
          go = false;
      }
    }
    shutdown(s, SD_BOTH);
    closesocket(s);
  }

  ktr::net::WinsockSession winsock_;  // before every socket of the peer
  MscpScript script_;
  ktr::winsock::SOCKET listener_ = ktr::winsock::INVALID_SOCKET;
  std::uint16_t port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::vector<MscpRequest> seen_;
  std::thread thread_;
};

}  // namespace ktr::sndtest
