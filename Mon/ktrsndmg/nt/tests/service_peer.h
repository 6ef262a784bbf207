// A stand-in for the message service's mailslot side, on a thread of the
// test: it creates "svc_main.req", takes a sender's START, answers from a
// message-control slot of its own, takes the SNDM and answers it, sends the
// operator's answer and answers END. The replies the service and the
// senders share (START reply, SNDM reply) come from their one definition.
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
#include "platform/base/error.h"

namespace ktr::sndtest {

struct PeerScript {
  bool answerStart = true;
  std::uint32_t startStatus = 0;
  std::uint16_t capabilities = 0x1F;
  bool answerSndm = true;
  std::uint32_t sndmStatus = 0;
  std::uint32_t receivingHost = 0;  // host byte order
  std::uint8_t printerOwn = 0;      // SNDM reply byte +24
  bool answerRslt = true;
  std::uint32_t rsltStatus = 0;
  std::uint8_t kind = 1, sub = 1;
  std::uint32_t page = 5;
  std::uint16_t choice = 0;
  // A cancel request from the cancel program before the START reply, and
  // the status the slot answers the sender's CANM with.
  bool cancelEarly = false;
  std::uint32_t canmStatus = 0;
  // Instead of the SNDM reply or of the answer: the slot goes and a slot of
  // the same number comes, as when the service was started again after a
  // crash and gave the number to the next sender.
  enum class Replace { No, SndmReply, Answer } slotReplaced = Replace::No;
  // After the first answer: the slot goes and none comes (the service was
  // killed right after it asked for the message again).
  bool slotGoneAfterAnswer = false;
};

struct PeerSeen {
  std::vector<std::uint8_t> start;  // the whole START message
  std::vector<std::uint8_t> sndm;   // the whole SNDM message
  std::vector<std::uint8_t> end;    // the whole END message
  std::vector<std::uint8_t> canm;   // the whole CANM message
  std::vector<std::vector<std::uint8_t>> sndms;  // every SNDM in order
};

using ktr::bytes::PutLe16;
using ktr::bytes::PutLe32;
inline std::uint16_t Get16(const std::vector<std::uint8_t>& v, std::size_t at) { return ktr::bytes::GetLe16(v.data() + at); }
inline std::uint32_t Get32(const std::vector<std::uint8_t>& v, std::size_t at) { return ktr::bytes::GetLe32(v.data() + at); }

// A mailslot message: the 16-byte header and the payload.
inline std::vector<std::uint8_t> Mail(std::uint16_t code, std::uint16_t src, std::uint16_t dst,
                                      std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> m(16 + payload.size());
  PutLe16(m.data(), static_cast<std::uint16_t>(m.size()));
  PutLe16(m.data() + 4, code);
  PutLe16(m.data() + 8, src);
  PutLe16(m.data() + 10, dst);
  PutLe16(m.data() + 14, static_cast<std::uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), m.begin() + 16);
  return m;
}

class ServicePeer {
 public:
  static constexpr std::uint32_t kSlot = 7;
  static constexpr const char* kSlotName = "\\\\.\\mailslot\\zt4kklor\\svc_msgctl.007";
  static constexpr std::uint32_t kMessageId = 0x1234;  // of the first SNDM; +1 for each further one

  explicit ServicePeer(PeerScript script) : script_(script) {
    ok_ = KLOR_CreateMailslot("\\\\.\\mailslot\\zt4kklor\\svc_main.req", 200, &main_) == 0 &&
          KLOR_CreateMailslot(kSlotName, 200, &slot_) == 0;
    thread_ = std::thread([this] { Run(); });
  }
  ~ServicePeer() {
    stop_ = true;
    thread_.join();
    KLOR_CloseMailslot(reply_);
    KLOR_CloseMailslot(main_);
    KLOR_CloseMailslot(slot_);
  }
  bool Ok() const { return ok_; }
  // What the peer has taken so far (its thread may still be running).
  PeerSeen Seen() const {
    std::lock_guard lock(seenLock_);
    return seen_;
  }

 private:
  // The next message of `h`, or none when the peer is told to stop.
  bool Next(HANDLE h, std::vector<std::uint8_t>& out) {
    out.assign(8192, 0);
    while (!stop_) {
      DWORD got = 0;
      if (KLOR_ReadMailslot(h, out.data(), static_cast<DWORD>(out.size()), &got) == 0) {
        out.resize(got);
        return true;
      }
    }
    return false;
  }
  // The next message of the slot or of the main mailslot.
  bool NextOfEither(std::vector<std::uint8_t>& out, bool& fromSlot) {
    while (!stop_) {
      for (HANDLE h : {slot_, main_}) {
        if (!h) continue;
        out.assign(8192, 0);
        DWORD got = 0;
        if (KLOR_ReadMailslot(h, out.data(), static_cast<DWORD>(out.size()), &got) == 0) {
          out.resize(got);
          fromSlot = h == slot_;
          return true;
        }
      }
    }
    return false;
  }
  void ReplaceSlot() {
    KLOR_CloseMailslot(slot_);
    slot_ = nullptr;
    KLOR_CreateMailslot(kSlotName, 200, &slot_);
  }
  void ToSender(std::vector<std::uint8_t> m) {
    DWORD written = 0;
    KLOR_WriteMailslot(reply_, m.data(), static_cast<DWORD>(m.size()), &written);
  }
  void Run() {
    if (!ok_) return;
    std::vector<std::uint8_t> m;
    if (!Next(main_, m)) return;
    Record([&](PeerSeen& seen) { seen.start = m; });
    if (m.size() < 18) return;
    const std::uint16_t nameLength = Get16(m, 16);
    if (m.size() < 18u + nameLength || nameLength == 0) return;
    const std::string inbox(reinterpret_cast<const char*>(m.data() + 18), nameLength - 1);
    if (KLOR_OpenMailslot(inbox.c_str(), &reply_) != 0) return;
    if (!script_.answerStart) {
      while (Next(main_, m)) {
      }
      return;
    }
    if (script_.cancelEarly) ToSender(Mail(0xF000, 63, 48, {}));
    const auto rep = ktr::msg::EncodeStartReply({kSlot, script_.startStatus, script_.capabilities});
    ToSender(Mail(0x1080, 16, 48, {rep.begin(), rep.end()}));
    if (script_.startStatus != 0) return;

    // Then whatever comes: SNDM and CANM on the slot, END on the main mailslot.
    int sndms = 0;
    for (;;) {
      bool fromSlot = false;
      if (!NextOfEither(m, fromSlot)) return;
      if (m.size() < 16) continue;
      const std::uint16_t code = Get16(m, 4);
      if (!fromSlot && code == 0x1001 && m.size() >= 20) {
        // END arrives on the main mailslot; its reply comes from the slot.
        Record([&](PeerSeen& seen) { seen.end = m; });
        ToSender(Mail(0x1002, 16, 48, {0, 0, 0, 0}));
        break;
      }
      if (fromSlot && code == 0x1010) {
        Record([&](PeerSeen& seen) {
          if (seen.sndm.empty()) seen.sndm = m;
          seen.sndms.push_back(m);
        });
        if (!script_.answerSndm) continue;
        if (script_.slotReplaced == PeerScript::Replace::SndmReply) {
          ReplaceSlot();
          continue;
        }
        ktr::msg::SndmReply reply;
        PutLe32(reply.reference.data(), kSlot);
        PutLe32(reply.reference.data() + 4, kMessageId + static_cast<std::uint32_t>(sndms));
        reply.status = script_.sndmStatus;
        reply.receivingHost = script_.receivingHost;
        reply.printerOwn = script_.printerOwn;
        const auto ack = ktr::msg::EncodeSndmReply(reply);
        ToSender(Mail(0x1082, 16, 48, ack));
        if (script_.slotReplaced == PeerScript::Replace::Answer) {
          ReplaceSlot();
          continue;
        }
        // The scripted answer status goes with the first message only.
        const std::uint32_t status = sndms++ == 0 ? script_.rsltStatus : 0;
        if (script_.answerRslt && Get16(m, 6) == 0 && (script_.sndmStatus == 0 || script_.sndmStatus == 8)) {
          std::vector<std::uint8_t> answer(36, 0);
          std::memcpy(answer.data(), ack.data(), 16);
          PutLe32(answer.data() + 16, status);
          answer[20] = script_.kind;
          answer[21] = script_.sub;
          PutLe32(answer.data() + 24, script_.page);
          PutLe16(answer.data() + 32, script_.choice);
          ToSender(Mail(0x1084, 16, 48, answer));
          if (script_.slotGoneAfterAnswer) {
            KLOR_CloseMailslot(slot_);
            slot_ = nullptr;
          }
        }
      } else if (fromSlot && code == 0x1011 && m.size() >= 36) {
        Record([&](PeerSeen& seen) { seen.canm = m; });
        std::vector<std::uint8_t> rep2(20, 0);
        std::memcpy(rep2.data(), m.data() + 16, 16);
        PutLe32(rep2.data() + 16, script_.canmStatus);
        ToSender(Mail(0x1083, 16, 48, rep2));
      }
    }
    while (Next(main_, m)) {
    }
  }

  template <class F>
  void Record(F f) {
    std::lock_guard lock(seenLock_);
    f(seen_);
  }

  PeerScript script_;
  mutable std::mutex seenLock_;
  PeerSeen seen_;
  HANDLE main_ = nullptr;
  HANDLE slot_ = nullptr;
  HANDLE reply_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ktr::sndtest
