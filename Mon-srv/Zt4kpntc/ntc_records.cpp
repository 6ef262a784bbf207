/*
 * Lays out what the session decoded as the plain C records and blocks that the caller reads. Each
 * maker copies the texts into storage that goes with the record (a NoticeTexts for a notice, the
 * block's own deque for the rest) and then points the record into that storage. A record is
 * therefore good only while its storage lives unchanged: refilling a NoticeTexts or destroying a
 * block leaves the earlier pointers dangling.
 */
#include "Mon-srv/Zt4kpntc/ntc_records.h"

#include <algorithm>
#include <cstring>

#include "platform/base/byte_order.h"

namespace ktr::ntc {
namespace {

const uint16_t* Ptr(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

// A deque does not move its elements when it grows at the end, so pointers returned earlier stay
// good. In a vector a short text, which may be stored inside the string object itself, would move
// with it.
const uint16_t* Keep(std::deque<std::u16string>& texts, std::u16string text) {
  texts.push_back(std::move(text));
  return Ptr(texts.back());
}

void PutId(const mscp::MessageId& id, uint8_t* out16) {
  mscp::PutHostMessageId(id, std::span<BYTE, 16>(out16, 16));
}

// The fields a list entry and a detail share.
template <class T, class S>
void FillStored(const S& s, T& out) {
  PutId(s.id, out.MessageId);
  out.NoticeFlag = s.head[4];
  out.ClassByte = s.head[5];
  out.MsgNumber = bytes::GetLe16(s.head.data() + 6);
  out.AnswerForm = s.summary[0];
  out.ReplyCode = s.summary[1];
  out.AnswerByte2 = s.summary[2];
  out.AnswerByte3 = s.summary[3];
  std::copy(s.answerTime.begin(), s.answerTime.end(), out.AnswerTime);
  // The summary is read as 16 bytes: four single bytes, two little-endian 32-bit words at 4 and 8,
  // and two 16-bit words at 12 and 14.
  out.AnswerPage = bytes::GetLe32(s.summary.data() + 4);
  out.AnswerPage2 = bytes::GetLe32(s.summary.data() + 8);
  out.AnswerChoice = bytes::GetLe16(s.summary.data() + 12);
  out.AnswerFromQuery = bytes::GetLe16(s.summary.data() + 14);
}

}  // namespace

BYTE AnswerStyleOf(const PushedMessage& m) {
  if (m.noticeFlag == 1) return 2;
  return std::find(m.buttons.begin(), m.buttons.end(), kButtonOperation) != m.buttons.end() ? 1 : 2;
}

// Without the test for 0 the unsigned subtraction would wrap to 0xFFFFFFFF; 5 items give 4
// choices.
DWORD ChoiceCountOf(const PushedMessage& m) { return m.choiceItems > 0 ? m.choiceItems - 1u : 0u; }

BYTE ButtonCountOf(const std::array<BYTE, 8>& codes) {
  return static_cast<BYTE>(std::count_if(codes.begin(), codes.end(), [](BYTE c) { return c != 0 && c != 5; }));
}

void FillNotice(const PushedMessage& m, NoticeTexts& texts, KLORPNTC_NOTICE& out) {
  out = KLORPNTC_NOTICE{};
  // The old texts go before new ones are set. Below, each text is assigned before its pointer is
  // taken, since an assignment can move the characters.
  texts = NoticeTexts{};
  out.MsgNumber = m.messageNumber;
  out.NoticeFlag = m.noticeFlag;
  out.ClassByte = m.classByte;
  out.HeadByte6 = m.headBytes[0];
  out.HeadByte8 = m.headBytes[1];
  out.HeadByte9 = m.headBytes[2];
  out.AnswerStyle = AnswerStyleOf(m);
  texts.product = m.product;
  texts.text = m.text;
  out.Product = Ptr(texts.product);
  out.Text = Ptr(texts.text);
  const bool wantsAnswer = m.noticeFlag != 1;
  if (wantsAnswer) {
    texts.printer = m.printer;
    texts.document = m.document;
    texts.owner = m.owner;
    out.Printer = Ptr(texts.printer);
    out.Document = Ptr(texts.document);
    out.Owner = Ptr(texts.owner);
  }
  out.ButtonCount = ButtonCountOf(m.buttons);
  out.DefaultButton = m.defaultButton;
  std::copy(m.buttons.begin(), m.buttons.end(), out.Buttons);
  out.ChoiceButtonCount = ButtonCountOf(m.choiceButtons);
  out.ChoiceDefault = m.choiceDefault;
  std::copy(m.choiceButtons.begin(), m.choiceButtons.end(), out.ChoiceButtons);
  std::copy(m.pageWords.begin(), m.pageWords.end(), out.PageWords);
  out.ChoiceCount = ChoiceCountOf(m);
  if (wantsAnswer) {
    // The cut bounds the writes to the choice arrays; ChoiceCount itself keeps the message's own
    // number.
    const std::size_t kept = std::min<std::size_t>(out.ChoiceCount, kMaxChoices);
    for (std::size_t i = 0; i < kept; ++i) {
      texts.choices[i] = m.choices[i];
      out.Choices[i] = Ptr(texts.choices[i]);
    }
  }
  PutId(m.id, out.MessageId);
}

mscp::Uuid UuidOf(const uint8_t* b) {
  mscp::Uuid u;
  u.data1 = bytes::GetLe32(b);
  u.data2 = bytes::GetLe16(b + 4);
  u.data3 = bytes::GetLe16(b + 6);
  std::memcpy(u.data4.data(), b + 8, 8);
  return u;
}

std::unique_ptr<ListBlock> MakeListBlock(const MessageList& list) {
  auto b = std::make_unique<ListBlock>();
  // Sized once before the loop: a later resize could move the entries that the head points to.
  b->entries.resize(list.entries.size());
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    const ListEntry& e = list.entries[i];
    KLORPNTC_LIST_ENTRY& out = b->entries[i];
    FillStored(e, out);
    out.Name = Keep(b->texts, e.name);
    out.Text = Keep(b->texts, e.text);
  }
  b->head.Kind = list.words[0];
  // Counts the entries decoded, not the count word of the answer, so it matches the array behind
  // Entries.
  b->head.Count = static_cast<uint32_t>(list.entries.size());
  b->head.First = list.words[2] == 0 ? 1 : list.words[2];
  b->head.Entries = b->entries.empty() ? nullptr : b->entries.data();
  return b;
}

std::unique_ptr<DetailBlock> MakeDetailBlock(const MessageDetail& d) {
  auto b = std::make_unique<DetailBlock>();
  FillStored(d, b->head);
  b->head.RequesterIndex = d.requesterIndex;
  b->head.Product = Keep(b->texts, d.product);
  b->head.Text = Keep(b->texts, d.text);
  b->head.Requester = Keep(b->texts, d.requester);
  return b;
}

std::unique_ptr<RequestListBlock> MakeRequestListBlock(const RequestList& list) {
  auto b = std::make_unique<RequestListBlock>();
  b->entries.resize(list.entries.size());
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    b->entries[i].Index = list.entries[i].index;
    // Two bytes for each UTF-16 unit, without the terminator: a name of 5 units gives 10.
    b->entries[i].NameBytes = static_cast<uint32_t>(2 * list.entries[i].name.size());
    b->entries[i].Name = Keep(b->texts, list.entries[i].name);
  }
  b->head.Count = static_cast<uint32_t>(list.entries.size());
  b->head.Entries = b->entries.empty() ? nullptr : b->entries.data();
  return b;
}

}  // namespace ktr::ntc
