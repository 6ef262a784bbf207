// What the notification libraries read from a message service: the pushed
// message and the summary push, the message list, the detail of a message
// and the request list, each decoded and then laid out as the caller's
// record or block, as the library does after a receive. A decoded payload
// must give records whose counts and texts are those decoded, and every
// text pointer of a record must point at a terminated text the record's
// owner keeps.
//
// Input: one byte choosing the payload kind, then the payload.
#include <algorithm>
#include <cstdint>
#include <string>

#include "Mon-srv/Zt4kpntc/ntc_records.h"
#include "Mon-srv/msgfmt/ntc_payloads.h"
#include "fuzz/support/fuzz_input.h"

namespace {

using namespace ktr::ntc;

// The text a record points at, read up to its terminator.
std::u16string At(const uint16_t* p) {
  std::u16string s;
  if (p == nullptr) return s;
  while (*p != 0) s.push_back(static_cast<char16_t>(*p++));
  return s;
}

void Push(std::span<const BYTE> payload) {
  PushedMessage m;
  if (DecodePushedMessage(payload, m) != 0) return;
  FUZZ_CHECK(payload.size() >= kMinPushPayload);
  NoticeTexts texts;
  KLORPNTC_NOTICE notice{};
  FillNotice(m, texts, notice);
  FUZZ_CHECK(notice.MsgNumber == m.messageNumber);
  FUZZ_CHECK(notice.ButtonCount == ButtonCountOf(m.buttons));
  FUZZ_CHECK(notice.ChoiceCount == ChoiceCountOf(m));
  FUZZ_CHECK(notice.Text == nullptr || At(notice.Text) == m.text.substr(0, m.text.find(u'\0')));
  const DWORD kept = std::min<DWORD>(notice.ChoiceCount, kMaxChoices);
  for (DWORD n = 0; n < kept; ++n) (void)At(notice.Choices[n]);
  (void)At(notice.Product);
  (void)At(notice.Printer);
  (void)At(notice.Document);
  (void)At(notice.Owner);
}

void List(std::span<const BYTE> payload) {
  MessageList list;
  if (DecodeMessageList(payload, list) != 0) return;
  FUZZ_CHECK(payload.size() == kListHeadSize + kListEntrySize * list.entries.size());
  const auto block = MakeListBlock(list);
  FUZZ_CHECK(block != nullptr);
  FUZZ_CHECK(block->entries.size() == list.entries.size());
  for (const auto& e : block->entries) {
    FUZZ_CHECK(At(e.Name).size() <= kListNameChars);
    FUZZ_CHECK(At(e.Text).size() <= kListTextChars);
  }
}

void Detail(std::span<const BYTE> payload) {
  MessageDetail detail;
  if (DecodeMessageDetail(payload, detail) != 0) return;
  FUZZ_CHECK(payload.size() >= kDetailFixedSize);
  const auto block = MakeDetailBlock(detail);
  FUZZ_CHECK(block != nullptr);
  (void)At(block->head.Product);
  (void)At(block->head.Text);
  (void)At(block->head.Requester);
}

void Requests(std::span<const BYTE> payload) {
  RequestList list;
  if (DecodeRequestList(payload, list) != 0) return;
  const auto block = MakeRequestListBlock(list);
  FUZZ_CHECK(block != nullptr);
  FUZZ_CHECK(block->entries.size() == list.entries.size());
  FUZZ_CHECK(block->head.Count == list.entries.size());
  for (std::size_t n = 0; n < list.entries.size(); ++n)
    FUZZ_CHECK(At(block->entries[n].Name) == list.entries[n].name.substr(0, list.entries[n].name.find(u'\0')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::Input in(data, size);
  const std::uint8_t kind = in.U8();
  const std::span<const BYTE> payload = in.Rest();
  switch (kind % 6) {
    case 0: Push(payload); break;
    case 1: (void)DecodePushSummary(payload); break;
    case 2: List(payload); break;
    case 3: Detail(payload); break;
    case 4: Requests(payload); break;
    case 5: {
      const auto a = DecodeAnswerPayload(payload);
      if (a) FUZZ_CHECK(BuildAnswerPayload(*a).size() == kAnswerPayloadSize);
      break;
    }
  }
  return 0;
}
