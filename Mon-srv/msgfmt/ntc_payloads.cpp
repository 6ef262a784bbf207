/*
 * Turns request structs into big-endian payloads and parses payloads back into host-form structs.
 * Both directions go through cursors in wire order, so the sequence of put and get calls is itself
 * the layout. Decoders check the size before they read; those that return an int fill a local
 * object and move it to the caller's at the end, so a failure leaves the caller's object as it
 * was. A pushed message is read part by part with a text budget shared between parts, while list
 * entries and message details share one reader for their fixed head.
 */
#include "Mon-srv/msgfmt/ntc_payloads.h"

#include <algorithm>

#include "platform/base/byte_order.h"

namespace ktr::ntc {

using mscp::kCursorOverrun;
using mscp::MscpCursor;
using mscp::MscpReadCursor;

namespace {

constexpr std::size_t kMaxPacketPayload = mscp::kMaxPacket - mscp::kHeaderSize;

// A text value (UTF-16 big-endian) up to its first terminator; an odd last
// byte carries no character.
std::u16string TextValue(std::span<const BYTE> value) {
  std::u16string out;
  out.reserve(value.size() / 2);
  // Testing i + 1 instead of size() - 1 keeps an empty value from wrapping. Five bytes give two
  // characters, read at 0 and 2.
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(bytes::GetBe16(value.data() + i));
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

// Keeps a text within what the message may hold in all.
void Keep(std::u16string& field, std::u16string text, std::size_t& budget) {
  // The budget counts UTF-16 units and is served in order of arrival: after 8000 of 8192 units, a
  // text of 300 keeps 192 and later ones come out empty. An item that comes twice replaces the
  // field, but the units of the first stay spent.
  if (text.size() > budget) text.resize(budget);
  budget -= text.size();
  field = std::move(text);
}

// The text items of a region: {u8 type, u8 sub-number, u16 length counting
// itself and the value, value}. -1 when an item runs past the region.
int ReadTextItems(std::span<const BYTE> region, PushedMessage& m, std::size_t& budget) {
  MscpReadCursor c(region);
  // One to three bytes left over cannot hold an item head and are ignored.
  while (c.remaining() >= 4) {
    std::array<BYTE, 2> typeSub{};
    WORD length = 0;
    c.GetBytes(typeSub);
    c.GetShort(length);
    // The length covers its own two bytes, so a value of 6 bytes is sent with length 8. A length
    // below 2 is refused before the subtraction, which would wrap.
    if (length < 2 || length - 2u > c.remaining()) return -1;
    const std::span<const BYTE> value(c.current(), length - 2u);
    // Stepping over the value before looking at the type lets unknown types be skipped without
    // losing the start of the next item.
    c.Skip(value.size());
    const BYTE type = typeSub[0], sub = typeSub[1];
    switch (type) {
      case kItemProduct:
        Keep(m.product, TextValue(value), budget);
        break;
      case kItemText:
        Keep(m.text, TextValue(value), budget);
        break;
      case kItemNames:
        if (sub == 1) Keep(m.printer, TextValue(value), budget);
        if (sub == 2 || sub == 3) Keep(m.document, TextValue(value), budget);
        if (sub == 4 || sub == 5) Keep(m.owner, TextValue(value), budget);
        break;
      case kItemChoice:
        // A notice has no choices; choices above the eighth are not kept.
        if (m.noticeFlag != 1 && sub >= 1 && sub <= kMaxChoices) Keep(m.choices[sub - 1], TextValue(value), budget);
        break;
      default:
        break;
    }
  }
  return 0;
}

// A part's head: the type byte, a sub-number byte, the u16 length counting
// itself and what follows. The part spans 2 + length bytes.
bool ReadPartHead(MscpReadCursor& c, BYTE type, WORD minLength, WORD& length) {
  // minLength must be at least 2, since the last test subtracts 2 from a length that has passed
  // it. On success the cursor stands just behind the four-byte head with length - 2 bytes of body
  // to come; on failure it may have moved already.
  std::array<BYTE, 2> typeSub{};
  if (c.GetBytes(typeSub) != 0 || c.GetShort(length) != 0) return false;
  return typeSub[0] == type && length >= minLength && length - 2u <= c.remaining();
}

}  // namespace

std::optional<std::vector<BYTE>> BuildOpenItems(const OpenRequest& request) {
  // Starts at the largest payload one packet can take, so items that are too long show up as a
  // failed put; the unused tail is cut off at the end.
  std::vector<BYTE> out(kMaxPacketPayload);
  MscpCursor c(out);
  auto text = [&](OpenItem type, const std::u16string& value) {
    return value.empty() ? 0 : mscp::MscpPutTextItem(c, static_cast<WORD>(type), value);
  };
  // Codes are collected with |=, so a later item that still fits cannot hide an earlier one that
  // did not.
  int rc = text(OpenItem::UserName, request.userName);
  rc |= text(OpenItem::AddressText, request.addressText);
  if (request.identity) {
    std::array<BYTE, 16> uuid{};
    MscpCursor u(uuid);
    u.PutUuid(*request.identity);
    rc |= mscp::MscpPutItem(c, static_cast<WORD>(OpenItem::Identity), uuid);
  }
  rc |= text(OpenItem::LocalAddress, request.localAddress);
  rc |= text(OpenItem::TerminalName, request.terminalName);
  if (rc != 0) return std::nullopt;
  out.resize(c.used());
  return out;
}

// The puts add up to 36 bytes: id at 0, four single bytes at 16, page at 20, page2 at 24, choice
// at 28, a zero word at 30, page3 at 32. DecodeAnswerPayload reads in the same order, so the two
// must change together.
std::array<BYTE, kAnswerPayloadSize> BuildAnswerPayload(const AnswerPayload& a) {
  std::array<BYTE, kAnswerPayloadSize> out{};
  MscpCursor c(out);
  c.PutMsgId(a.id);
  c.PutBytes(std::array<BYTE, 4>{a.form, a.button, 0, a.noticeFlag});
  c.PutLong(a.page);
  c.PutLong(a.page2);
  c.PutShort(a.choice);
  c.PutShort(0);
  c.PutLong(a.page3);
  return out;
}

std::optional<AnswerPayload> DecodeAnswerPayload(std::span<const BYTE> payload) {
  // With the exact size checked, the reads below cannot run short and their results are not
  // tested. Byte 18 and the word at 30 are read and dropped.
  if (payload.size() != kAnswerPayloadSize) return std::nullopt;
  MscpReadCursor c(payload);
  AnswerPayload a;
  std::array<BYTE, 4> four{};
  WORD reserved = 0;
  c.GetMsgId(a.id);
  c.GetBytes(four);
  c.GetLong(a.page);
  c.GetLong(a.page2);
  c.GetShort(a.choice);
  c.GetShort(reserved);
  c.GetLong(a.page3);
  a.form = four[0];
  a.button = four[1];
  a.noticeFlag = four[3];
  return a;
}

std::array<BYTE, kChangePayloadSize> BuildChangePayload(const mscp::MessageId& id, DWORD change) {
  std::array<BYTE, kChangePayloadSize> out{};
  MscpCursor c(out);
  c.PutMsgId(id);
  c.PutLong(change);
  return out;
}

std::vector<BYTE> BuildListRequest(const ListRequest& request) {
  const bool withText = request.textFlag == 1;
  // The text is ignored unless textFlag is exactly 1. Three characters give 16 + 4 + 6 = 26 bytes.
  std::vector<BYTE> out(16 + (withText ? 4 + 2 * request.text.size() : 0));
  MscpCursor c(out);
  c.PutLong(request.kind);
  c.PutLong(request.word1);
  c.PutLong(request.textFlag);
  c.PutLong(request.word3);
  if (withText) {
    c.PutShort(request.textType);
    // Counts itself and the text but not the type word: 8 for three characters. No terminator is
    // added.
    c.PutShort(static_cast<WORD>(2 * request.text.size() + 2));
    c.PutShorts(request.text);
  }
  return out;
}

std::array<BYTE, kDetailRequestSize> BuildDetailRequest(DWORD word, const mscp::MessageId& id) {
  std::array<BYTE, kDetailRequestSize> out{};
  MscpCursor c(out);
  c.PutLong(word);
  c.PutMsgId(id);
  return out;
}

// Only the 16-bit fields at 2 and 6 change byte order: wire bytes 12 34 become 34 12. PutLe16
// gives the same bytes on a machine of either byte order.
DataHead DataHeadFromWire(std::span<const BYTE, 12> w) {
  DataHead h{};
  h[0] = w[0];
  h[1] = w[1];
  bytes::PutLe16(h.data() + 2, bytes::GetBe16(w.data() + 2));
  h[4] = w[4];
  h[5] = w[5];
  bytes::PutLe16(h.data() + 6, bytes::GetBe16(w.data() + 6));
  std::copy(w.begin() + 8, w.end(), h.begin() + 8);
  return h;
}

// Each field is turned by its own width, two of 32 bits at 4 and 8 and two of 16 bits at 12 and
// 14; the first four bytes are copied unchanged.
AnswerSummary SummaryFromWire(std::span<const BYTE, 16> w) {
  AnswerSummary s{};
  std::copy(w.begin(), w.begin() + 4, s.begin());
  bytes::PutLe32(s.data() + 4, bytes::GetBe32(w.data() + 4));
  bytes::PutLe32(s.data() + 8, bytes::GetBe32(w.data() + 8));
  bytes::PutLe16(s.data() + 12, bytes::GetBe16(w.data() + 12));
  bytes::PutLe16(s.data() + 14, bytes::GetBe16(w.data() + 14));
  return s;
}

AnswerTime AnswerTimeFromWire(std::span<const BYTE, 8> w) {
  AnswerTime t{};
  std::copy(w.begin(), w.begin() + 6, t.begin());
  bytes::PutLe16(t.data() + 6, bytes::GetBe16(w.data() + 6));
  return t;
}

int DecodePushedMessage(std::span<const BYTE> payload, PushedMessage& out) {
  if (payload.size() < kMinPushPayload) return -1;
  PushedMessage m;
  MscpReadCursor c(payload);
  c.GetMsgId(m.id);

  // The head part: {type 0, sub 0, u16 length >= 10, notice flag, class
  // byte, u16 message number, three bytes, the rest skipped}.
  WORD length = 0;
  if (!ReadPartHead(c, 0, 10, length)) return -1;
  // A second cursor bounded to this part lets c step over it whole, so the extra bytes of a longer
  // head are not taken for the button part.
  MscpReadCursor head(std::span<const BYTE>(c.current(), length - 2u));
  c.Skip(length - 2u);
  std::array<BYTE, 2> flagClass{};
  head.GetBytes(flagClass);
  head.GetShort(m.messageNumber);
  head.GetBytes(m.headBytes);
  head.GetBytes(std::span<BYTE>(&m.pushFlag, 1));  // present when the part is 12 bytes or more
  // Must be set before any text items are read, because ReadTextItems looks at noticeFlag to
  // decide whether choices are kept.
  m.noticeFlag = flagClass[0];
  m.classByte = flagClass[1];

  // The button part: {type 1, sub 0, u16 length >= 14, eight codes, the
  // default, three bytes, text items}.
  std::size_t budget = kMaxMessageText;
  if (!ReadPartHead(c, 1, 14, length)) return -1;
  c.GetBytes(m.buttons);
  c.GetBytes(std::span<BYTE>(&m.defaultButton, 1));
  c.Skip(3);
  // The 14 bytes are the length itself, eight codes, the default and three skipped. ReadTextItems
  // works on its own cursor, so c has to be moved past the items afterwards.
  if (ReadTextItems(std::span<const BYTE>(c.current(), length - 14u), m, budget) != 0) return -1;
  c.Skip(length - 14u);

  // A message that wants an answer goes on with its page part: {type 2,
  // sub 0, u16 length >= 42, six u32, eight choice-list codes, the default,
  // three bytes, u16 choice items, two bytes, text items}.
  if (m.noticeFlag != 1 && c.remaining() > 0) {
    if (!ReadPartHead(c, 2, 42, length)) return -1;
    for (DWORD& w : m.pageWords) c.GetLong(w);
    c.GetBytes(m.choiceButtons);
    c.GetBytes(std::span<BYTE>(&m.choiceDefault, 1));
    c.Skip(3);
    c.GetShort(m.choiceItems);
    c.Skip(2);
    if (ReadTextItems(std::span<const BYTE>(c.current(), length - 42u), m, budget) != 0) return -1;
    m.hasPagePart = true;
  }
  out = std::move(m);
  return 0;
}

std::optional<PushSummary> DecodePushSummary(std::span<const BYTE> payload) {
  // Bytes beyond the first eight are ignored.
  if (payload.size() < 8) return std::nullopt;
  MscpReadCursor c(payload);
  PushSummary s;
  c.GetLong(s.flags);
  c.GetLong(s.count);
  return s;
}

namespace {

std::u16string FixedText(MscpReadCursor& c, std::size_t chars) {
  std::u16string t;
  c.GetShorts(2 * chars, t);
  return t;
}

// Id, data head, answer summary and answer time: 52 bytes (checked by the caller).
template <class T>
void ReadStoredHead(MscpReadCursor& c, T& out) {
  // A template because list entries and details have these members under the same names but no
  // common base.
  std::array<BYTE, 12> head{};
  std::array<BYTE, 16> summary{};
  std::array<BYTE, 8> time{};
  c.GetMsgId(out.id);
  c.GetBytes(head);
  c.GetBytes(summary);
  c.GetBytes(time);
  out.head = DataHeadFromWire(head);
  out.summary = SummaryFromWire(summary);
  out.answerTime = AnswerTimeFromWire(time);
}

}  // namespace

int DecodeMessageList(std::span<const BYTE> payload, MessageList& out) {
  if (payload.size() < kListHeadSize) return -1;
  MscpReadCursor c(payload);
  MessageList l;
  for (DWORD& w : l.words) c.GetLong(w);
  const DWORD n = l.words[1];
  // The count must agree with the size before it is used to allocate: 400 bytes leave 384, which
  // is two entries, so words[1] has to be 2.
  if ((payload.size() - kListHeadSize) % kListEntrySize != 0 || (payload.size() - kListHeadSize) / kListEntrySize != n)
    return -1;
  l.entries.resize(n);
  // Each pass takes 52 + 40 + 100 = 192 bytes, so the reads end exactly at the payload's end.
  for (ListEntry& e : l.entries) {
    ReadStoredHead(c, e);
    e.name = FixedText(c, kListNameChars);
    e.text = FixedText(c, kListTextChars);
  }
  out = std::move(l);
  return 0;
}

int DecodeMessageDetail(std::span<const BYTE> payload, MessageDetail& out) {
  if (payload.size() < kDetailFixedSize) return -1;
  MscpReadCursor c(payload);
  MessageDetail d;
  ReadStoredHead(c, d);
  while (c.remaining() >= 4) {
    std::array<BYTE, 2> typeSub{};
    WORD length = 0;
    c.GetBytes(typeSub);
    c.GetShort(length);
    if (length < 2 || length - 2u > c.remaining()) return -1;
    const std::span<const BYTE> value(c.current(), length - 2u);
    c.Skip(value.size());
    switch (typeSub[0]) {
      case kItemProduct:
        // The first text that is not empty wins here, whereas in a pushed message a later item
        // replaces an earlier one.
        if (d.product.empty()) d.product = TextValue(value);
        break;
      case kItemText:
        if (d.text.empty()) d.text = TextValue(value);
        break;
      case kItemRequester: {
        // {u16 requester index, u16 length counting itself, the host name}.
        MscpReadCursor r(value);
        WORD nameLength = 0;
        // The inner length counts itself but not the index: a two-character name has nameLength 6
        // inside an item of length 10.
        if (r.GetShort(d.requesterIndex) != 0 || r.GetShort(nameLength) != 0 || nameLength < 2 ||
            nameLength - 2u > r.remaining())
          return -1;
        d.requester = TextValue(std::span<const BYTE>(r.current(), nameLength - 2u));
        d.hasRequester = true;
        break;
      }
      default:
        break;
    }
  }
  out = std::move(d);
  return 0;
}

int DecodeRequestList(std::span<const BYTE> payload, RequestList& out) {
  if (payload.size() < 16) return -1;
  MscpReadCursor c(payload);
  RequestList l;
  for (DWORD& w : l.words) c.GetLong(w);
  // Every entry takes four bytes at least: a count beyond that cannot be.
  if (l.words[0] > c.remaining() / 4) return -1;
  // The test above divides instead of multiplying, so a huge count cannot overflow it: 12 bytes
  // left allow at most three entries.
  l.entries.resize(l.words[0]);
  for (RequestListEntry& e : l.entries) {
    WORD length = 0;
    if (c.GetShort(e.index) != 0 || c.GetShort(length) != 0 || length < 2 || length - 2u > c.remaining()) return -1;
    e.name = TextValue(std::span<const BYTE>(c.current(), length - 2u));
    c.Skip(length - 2u);
  }
  // Leftover bytes make this list undecodable, unlike the detail items, where a short tail is
  // ignored.
  if (c.remaining() != 0) return -1;
  out = std::move(l);
  return 0;
}

}  // namespace ktr::ntc
