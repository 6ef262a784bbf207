// A sender for the service's tests: its own inbox, START and END to
// "svc_main.req", SNDM and CANM to its message-control slot, and the replies
// it reads. The messages are laid out here field by field.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "Mon-srv/msgfmt/sndm.h"
#include "platform/base/byte_order.h"

namespace zt4k::testing {

using SBytes = std::vector<BYTE>;

// A reply the sender read: its header words and payload.
struct Mail {
  WORD code = 0, argument = 0, src = 0, dst = 0, extra = 0;
  SBytes payload;
  DWORD Word(std::size_t at) const { return at + 4 <= payload.size() ? ktr::bytes::GetLe32(payload.data() + at) : 0xFFFFFFFF; }
};

// The message record of an SNDM: data head, main item with the product
// name and the text, and (for a message that wants an answer) the page
// block with the printer name.
inline SBytes MessageRecord(bool notice, std::u16string_view text, WORD number = 1234,
                            std::u16string_view printer = u"GR01") {
  auto item = [](SBytes& b, BYTE type, BYTE sub, std::u16string_view t) {
    b.push_back(type);
    b.push_back(sub);
    ktr::bytes::AppendLe16(b, static_cast<WORD>(2 * t.size() + 2 + 2));
    ktr::bytes::AppendUtf16Le(b, t);
    ktr::bytes::AppendLe16(b, 0);
  };
  SBytes r = {0, 0, 10, 0, static_cast<BYTE>(notice ? 1 : 0), 0, 0, 0, 0x80, 1, static_cast<BYTE>(notice ? 1 : 2), 0};
  ktr::bytes::PutLe16(r.data() + 6, number);
  SBytes items;
  item(items, 0xD4, 0, u"Quillstream/NX");
  item(items, 0xD5, 0, text);
  SBytes main = {1, 0, 0, 0};
  const BYTE buttons[12] = {1, 3, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  main.insert(main.end(), buttons, buttons + 12);
  main.insert(main.end(), items.begin(), items.end());
  ktr::bytes::PutLe16(main.data() + 2, static_cast<WORD>(main.size() - 2));
  r.insert(r.end(), main.begin(), main.end());
  if (!notice) {
    SBytes page = {2, 0, 0, 0};
    for (DWORD w : {20u, 4u, 0u, 0u, 0u, 0u}) ktr::bytes::AppendLe32(page, w);
    page.insert(page.end(), 12, 0);
    ktr::bytes::AppendLe16(page, 0);
    ktr::bytes::AppendLe16(page, 0);
    item(page, 0xD7, 1, printer);
    ktr::bytes::PutLe16(page.data() + 2, static_cast<WORD>(page.size() - 2));
    r.insert(r.end(), page.begin(), page.end());
  }
  return r;
}

class RawSender {
 public:
  static constexpr DWORD kReadWait = 30000;  // no reply of the service may take longer

  explicit RawSender(std::string inbox) : inbox_(std::move(inbox)) {
    EXPECT_EQ(KLOR_CreateMailslot(inbox_.c_str(), kReadWait, &read_), 0u);
    EXPECT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &main_), 0u);
  }
  ~RawSender() {
    KLOR_CloseMailslot(read_);
    KLOR_CloseMailslot(main_);
    KLOR_CloseMailslot(slotWrite_);
  }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;

  static void Write(HANDLE h, const SBytes& m) {
    DWORD written = 0;
    ASSERT_EQ(KLOR_WriteMailslot(h, m.data(), static_cast<DWORD>(m.size()), &written), 0u);
  }
  // START and its reply: the slot (0 when none was given).
  DWORD Start(WORD argument, const std::string& host = "senderhost") {
    Write(main_, *ktr::msg::BuildMslotMessage(0x1000, argument, 48, 2, ktr::msg::EncodeStartPayload(inbox_, host)));
    const auto r = Read();
    if (!r || r->code != 0x1080) return 0;
    slot_ = r->Word(0);
    char name[64];
    std::snprintf(name, sizeof name, ktr::msg::kSvcMsgctlSlotFormat, static_cast<int>(slot_));
    EXPECT_EQ(KLOR_OpenMailslot(name, &slotWrite_), 0u);
    return slot_;
  }
  void Sndm(WORD argument, const ktr::msg::SndmRequest& request) {
    Write(slotWrite_, *ktr::msg::BuildMslotMessage(0x1010, argument, 48, 16, ktr::msg::EncodeSndmPayload(request)));
  }
  // A message (or notice) for addresses (IPv4 words).
  void SndmTo(WORD argument, std::vector<DWORD> addresses, std::u16string_view text, BYTE several = 0,
              BYTE replyDest = 0, const std::string& owner = "", DWORD receivingHost = 0) {
    ktr::msg::SndmRequest r;
    r.routing.slotWord = slot_;
    r.routing.several = several;
    r.routing.flags = ktr::msg::kSndmFlagAlways | (receivingHost ? ktr::msg::kSndmFlagReplyGiven : 0);
    for (DWORD a : addresses) r.routing.destinations.push_back({a, {}});
    r.routing.replyDestination = replyDest;
    r.routing.owner = owner;
    r.routing.receivingHost = receivingHost;
    r.record = MessageRecord(argument == 1, text);
    Sndm(argument, r);
  }
  // A message for host names (destinations given as names).
  void SndmToNames(WORD argument, std::vector<std::u16string> names, std::u16string_view text, BYTE replyDest = 0,
                   const std::string& owner = "") {
    ktr::msg::SndmRequest r;
    r.routing.slotWord = slot_;
    r.routing.flags = ktr::msg::kSndmFlagAlways | ktr::msg::kSndmFlagNames;
    for (auto& n : names) r.routing.destinations.push_back({0, n});
    r.routing.replyDestination = replyDest;
    r.routing.owner = owner;
    r.record = MessageRecord(argument == 1, text);
    Sndm(argument, r);
  }
  // CANM with the message reference and receiving host of the SNDM reply.
  void Canm(const Mail& sndmReply) {
    SBytes p(sndmReply.payload.begin(), sndmReply.payload.begin() + 16);
    ktr::bytes::AppendLe32(p, sndmReply.Word(20));
    Write(slotWrite_, *ktr::msg::BuildMslotMessage(0x1011, 0, 48, 16, p));
  }
  void End() {
    Write(main_, ktr::msg::MakeWordMessage(ktr::msg::MslotCode::End, 0, ktr::msg::MslotClass::SNDMG,
                                           ktr::msg::MslotClass::SMAIN, slot_));
  }
  std::optional<Mail> Read() {
    SBytes buf(8192);
    DWORD got = 0;
    if (KLOR_ReadMailslot(read_, buf.data(), static_cast<DWORD>(buf.size()), &got) != 0 || got < 16)
      return std::nullopt;
    Mail m;
    m.code = ktr::bytes::GetLe16(buf.data() + 4);
    m.argument = ktr::bytes::GetLe16(buf.data() + 6);
    m.src = ktr::bytes::GetLe16(buf.data() + 8);
    m.dst = ktr::bytes::GetLe16(buf.data() + 10);
    m.extra = ktr::bytes::GetLe16(buf.data() + 12);
    const WORD length = ktr::bytes::GetLe16(buf.data() + 14);
    EXPECT_EQ(ktr::bytes::GetLe16(buf.data()), got);
    EXPECT_EQ(16u + length, got);
    m.payload.assign(buf.begin() + 16, buf.begin() + std::min<std::size_t>(got, 16u + length));
    return m;
  }
  // Whether a message waits in the inbox now.
  DWORD Waiting() {
    DWORD maxSize = 0, next = 0, count = 0, timeout = 0;
    KLOR_GetMailslotInfo(read_, &maxSize, &next, &count, &timeout);
    return count;
  }
  DWORD slot() const { return slot_; }
  const std::string& inbox() const { return inbox_; }

 private:
  std::string inbox_;
  HANDLE read_ = nullptr;
  HANDLE main_ = nullptr;
  HANDLE slotWrite_ = nullptr;
  DWORD slot_ = 0;
};

}  // namespace zt4k::testing
