// The notification libraries' payloads, against bytes laid out here by hand
// as the message service writes them (every part and text item begins with
// its type byte and a sub-number byte, then a big-endian length).
#include <gtest/gtest.h>

#include <vector>

#include "Mon-srv/msgfmt/ntc_payloads.h"
#include "platform/base/byte_order.h"

namespace ktr::ntc {
namespace {

using Bytes = std::vector<BYTE>;

// Big-endian writer for payloads as the service sends them; each call returns the writer, so
// fields are chained in wire order.
struct Be {
  Bytes b;
  Be& u8(BYTE v) {
    b.push_back(v);
    return *this;
  }
  Be& u16(WORD v) {
    bytes::AppendBe16(b, v);
    return *this;
  }
  Be& u32(DWORD v) {
    bytes::AppendBe32(b, v);
    return *this;
  }
  Be& raw(std::initializer_list<BYTE> v) {
    b.insert(b.end(), v);
    return *this;
  }
  Be& text(std::u16string_view t) {
    for (char16_t c : t) u16(static_cast<WORD>(c));
    return *this;
  }
  // A text item: type, sub-number, length (itself + text + terminator), text, terminator.
  Be& item(BYTE type, BYTE sub, std::u16string_view t) {
    // The length leaves out the type and sub-number bytes: "Go" gives 2 * 2 + 4 = 8 for an item
    // that takes 10 bytes.
    u8(type).u8(sub).u16(static_cast<WORD>(2 * t.size() + 4)).text(t).u16(0);
    return *this;
  }
  Be& id(DWORD slot, DWORD serial) {
    // A 16-byte message id. Time and milliseconds are fixed so that tests vary only the slot word
    // and the serial.
    u32(slot).u32(serial).raw({26, 5, 17, 9, 30, 12}).u16(345);
    return *this;
  }
  Be& append(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

Bytes Items(std::initializer_list<std::tuple<BYTE, BYTE, std::u16string_view>> items) {
  Be i;
  for (const auto& [type, sub, t] : items) i.item(type, sub, t);
  return i.b;
}

// A message that wants an answer: head, button part with the product and
// text, page part with printer, document, owner and the choice list.
Bytes AnswerMessage(const Bytes& mainItems, const Bytes& pageItems, WORD choiceItems) {
  Be p;
  p.id(0x2000007, 41);
  // The head part takes 12 bytes and says 10, since its length starts counting at the length word.
  // Its fields are the notice flag, the class, the message number, three head bytes and the push
  // flag.
  p.u8(0).u8(0).u16(10).u8(0).u8(3).u16(3000).raw({0x80, 1, 2, 0x80});
  // 14 is the length word and the 12 button bytes; the items that follow belong to the part and
  // are counted too.
  p.u8(1).u8(0).u16(static_cast<WORD>(14 + mainItems.size())).raw({1, 2, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  p.append(mainItems);
  // 42 is the length word, six longs, 12 button bytes and two words; with the type and sub-number
  // bytes the fixed portion takes 44.
  p.u8(2).u8(0).u16(static_cast<WORD>(42 + pageItems.size()));
  p.u32(20).u32(4).u32(7).u32(8).u32(9).u32(10);
  p.raw({1, 3, 4, 6, 7, 0, 0, 0, 1, 0, 0, 0}).u16(choiceItems).u16(0);
  p.append(pageItems);
  return p.b;
}

TEST(NtcPush, AMessageThatWantsAnAnswerIsReadAsTheServiceWritesIt) {
  const Bytes main = Items({{212, 0, u"Quillstream/NX"}, {214, 1, u"Go"}, {213, 0, u"Paper out"}});
  // Items of type 215 are told apart by their sub-number: 1 is the printer, 3 the document and 4
  // the owner. For type 216 the sub-number is the place in the choice list, so 1 goes to
  // choices[0].
  const Bytes page = Items({{215, 1, u"GR Printer"},
                            {215, 3, u"report.txt"},
                            {215, 4, u"alice"},
                            {216, 0, u"（変更しない）"},
                            {216, 1, u"1) tray 1"},
                            {216, 2, u"2) tray 2"},
                            {216, 9, u"9) beyond eight"}});
  PushedMessage m;
  ASSERT_EQ(DecodePushedMessage(AnswerMessage(main, page, 3), m), 0);
  EXPECT_EQ(m.id.slotWord, 0x2000007u);
  EXPECT_EQ(m.id.serial, 41u);
  EXPECT_EQ(m.id.milliseconds, 345);
  EXPECT_EQ(m.noticeFlag, 0);
  EXPECT_EQ(m.classByte, 3);
  EXPECT_EQ(m.messageNumber, 3000);
  EXPECT_EQ(m.headBytes, (std::array<BYTE, 3>{0x80, 1, 2}));
  EXPECT_EQ(m.pushFlag, 0x80);
  EXPECT_EQ(m.buttons, (std::array<BYTE, 8>{1, 2, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.defaultButton, 1);
  EXPECT_EQ(m.product, u"Quillstream/NX");
  EXPECT_EQ(m.text, u"Paper out");
  EXPECT_EQ(m.printer, u"GR Printer");
  EXPECT_EQ(m.document, u"report.txt");
  EXPECT_EQ(m.owner, u"alice");
  ASSERT_TRUE(m.hasPagePart);
  EXPECT_EQ(m.pageWords, (std::array<DWORD, 6>{20, 4, 7, 8, 9, 10}));
  EXPECT_EQ(m.choiceButtons, (std::array<BYTE, 8>{1, 3, 4, 6, 7, 0, 0, 0}));
  // This count is the word from the page part, not the number of choice texts found; four items of
  // that type were sent.
  EXPECT_EQ(m.choiceItems, 3);
  EXPECT_EQ(m.choices[0], u"1) tray 1");
  EXPECT_EQ(m.choices[1], u"2) tray 2");
  // Neither sub-number 0 nor 9 may land in the list. Without a range check, 9 would be stored
  // behind the last of the places.
  for (std::size_t i = 2; i < kMaxChoices; ++i) EXPECT_TRUE(m.choices[i].empty()) << "choice " << i + 1;
}

TEST(NtcPush, ANoticeEndsAfterItsButtonPartAndKeepsNoChoices) {
  Be p;
  p.id(0x5, 2).u8(0).u8(0).u16(10).u8(1).u8(0).u16(120).raw({0, 1, 1, 0});
  // The choice item stands in the button part of a notice, where it must be passed over while the
  // text before it is kept.
  const Bytes main = Items({{213, 0, u"Toner low"}, {216, 1, u"1) not for a notice"}});
  p.u8(1).u8(0).u16(static_cast<WORD>(14 + main.size())).raw({8, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0}).append(main);
  // With the notice flag set to 1, decoding ends at the button part's length, so these bytes must
  // not be taken for a damaged page part.
  p.raw({0xEE, 0xEE, 0xEE});  // whatever follows a notice is not read
  PushedMessage m;
  ASSERT_EQ(DecodePushedMessage(p.b, m), 0);
  EXPECT_EQ(m.noticeFlag, 1);
  EXPECT_EQ(m.text, u"Toner low");
  EXPECT_TRUE(m.choices[0].empty());
  EXPECT_FALSE(m.hasPagePart);
}

TEST(NtcPush, PartsThatDoNotHoldAreRefused) {
  const Bytes main = Items({{213, 0, u"Paper out"}});
  const Bytes good = AnswerMessage(main, {}, 0);
  ASSERT_EQ(good.size(), 16u + 12u + 16u + main.size() + 44u);
  // Offsets of the parts: the id takes 16 bytes, the head part 12, and the button part 16 plus its
  // items. Each case below damages one place in a copy of the good message.
  const std::size_t head = 16, buttons = 28, pagePart = 28 + 16 + main.size();
  struct Case {
    const char* what;
    Bytes payload;
  };
  std::vector<Case> cases;
  // 44 is 16 + 12 + 16, the least that holds the id, the head part and a button part without
  // items.
  cases.push_back({"shorter than 44 bytes", Bytes(good.begin(), good.begin() + 43)});
  {
    Bytes b = good;
    b[head] = 1;  // head part of type 1
    cases.push_back({"head part of another type", b});
  }
  {
    Bytes b = good;
    bytes::PutBe16(b.data() + head + 2, 9);
    cases.push_back({"head part shorter than 10", b});
  }
  {
    Bytes b = good;
    // Type 0 with sub-number 1 equals 1 when read as a word, so the decoder must test the type
    // byte by itself.
    bytes::PutBe16(b.data() + buttons, 1);  // "00 01": the button part's type read as a big-endian word
    cases.push_back({"button part whose type byte is 0", b});
  }
  {
    Bytes b = good;
    bytes::PutBe16(b.data() + buttons + 2, static_cast<WORD>(14 + main.size() + 100));
    cases.push_back({"button part running past the payload", b});
  }
  {
    Bytes b = good;
    // The item starts behind the 16 fixed bytes of the button part. That part's own length stays
    // right, so only the check of the item can catch this.
    bytes::PutBe16(b.data() + buttons + 16 + 2, 200);  // the text item's length
    cases.push_back({"text item running past its part", b});
  }
  {
    Bytes b = good;
    bytes::PutBe16(b.data() + pagePart + 2, 41);
    cases.push_back({"page part shorter than 42", b});
  }
  {
    Bytes b = good;
    b.resize(b.size() - 1);
    cases.push_back({"page part cut short", b});
  }
  for (const Case& c : cases) {
    PushedMessage m;
    // A marker in the output: a refused payload must leave the caller's message as it was, even
    // when the fault lies in the last part, after the text has been read.
    m.text = u"untouched";
    EXPECT_EQ(DecodePushedMessage(c.payload, m), -1) << c.what;
    EXPECT_EQ(m.text, u"untouched") << c.what;
  }
}

TEST(NtcPush, TheTextsOfAMessageAreKeptTo8192CharactersInAll) {
  // Two texts of 5,000 characters together exceed the limit of 8,192, while neither does so alone.
  const std::u16string big(5000, u'x');
  const Bytes main = Items({{212, 0, big}, {213, 0, big}});
  Be p;
  p.id(1, 1).u8(0).u8(0).u16(10).u8(1).u8(0).u16(1).raw({0, 1, 1, 0});
  p.u8(1).u8(0).u16(static_cast<WORD>(14 + main.size())).raw({8, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0}).append(main);
  PushedMessage m;
  ASSERT_EQ(DecodePushedMessage(p.b, m), 0);
  EXPECT_EQ(m.product.size(), 5000u);
  // The limit is shared in the order the texts arrive: the product keeps its 5,000 and the text is
  // cut to the remaining 3,192 without an error.
  EXPECT_EQ(m.text.size(), kMaxMessageText - 5000);
}

Bytes ListEntryBytes(DWORD serial, BYTE reply, std::u16string_view name, std::u16string_view text) {
  // An entry has fixed fields of 16 + 12 + 16 + 8 = 52 bytes, followed by name and text at fixed
  // widths.
  Be e;
  e.id(0x1000003, serial);
  e.u8(0).u8(0).u16(10).u8(0).u8(2).u16(3001).raw({0, 1, 2, 0});     // data head
  e.raw({1, reply, 0, 0}).u32(12).u32(3).u16(2).u16(1);                // answer summary
  e.raw({26, 5, 17, 10, 0, 1}).u16(999);                               // answer time
  std::u16string n(name), t(text);
  // The names have no length on the wire, so both texts are filled up with ideographic spaces to
  // their full width; a longer one would be cut.
  n.resize(kListNameChars, u'\u3000');
  t.resize(kListTextChars, u'\u3000');
  e.text(n).text(t);
  return e.b;
}

TEST(NtcList, EntriesOfTheListAnswerAreReadInTheirHostForm) {
  Be p;
  // The second word is the number of entries that follow; the first word is 7 here, which keeps
  // the two from being confused.
  p.u32(7).u32(2).u32(5).u32(0);
  p.append(ListEntryBytes(11, 1, u"GR Printer", u"Paper out"));
  p.append(ListEntryBytes(12, 0, u"J Printer", u"Form change"));
  MessageList l;
  ASSERT_EQ(DecodeMessageList(p.b, l), 0);
  EXPECT_EQ(l.words, (std::array<DWORD, 4>{7, 2, 5, 0}));
  ASSERT_EQ(l.entries.size(), 2u);
  const ListEntry& e = l.entries[0];
  EXPECT_EQ(e.id.serial, 11u);
  EXPECT_EQ(e.head[4], 0);
  EXPECT_EQ(e.head[5], 2);
  // Head, summary and answer time remain byte arrays, but the numbers inside them have been turned
  // to little-endian, while single bytes such as the class keep their place.
  EXPECT_EQ(bytes::GetLe16(e.head.data() + 6), 3001);
  EXPECT_EQ(e.summary[1], 1) << "the reply code";
  EXPECT_EQ(bytes::GetLe32(e.summary.data() + 4), 12u);
  EXPECT_EQ(bytes::GetLe32(e.summary.data() + 8), 3u);
  EXPECT_EQ(bytes::GetLe16(e.summary.data() + 12), 2);
  EXPECT_EQ(bytes::GetLe16(e.answerTime.data() + 6), 999);
  // The padding is not removed: the name keeps its full width, and a reader has to trim it.
  EXPECT_EQ(e.name.substr(0, 10), u"GR Printer");
  EXPECT_EQ(e.name.size(), kListNameChars);
  EXPECT_EQ(e.text.size(), kListTextChars);
  EXPECT_EQ(l.entries[1].text.substr(0, 11), u"Form change");
}

TEST(NtcList, AListWhoseLengthIsNot16Plus192PerEntryIsRefused) {
  const Bytes entry = ListEntryBytes(1, 0, u"P", u"T");
  // The stated count, the entries really present and the surplus bytes are set separately, so each
  // can be made to disagree with the others.
  auto list = [&](DWORD n, std::size_t entries, std::size_t extra) {
    Be p;
    p.u32(n).u32(n).u32(1).u32(0);
    for (std::size_t i = 0; i < entries; ++i) p.append(entry);
    p.b.resize(p.b.size() + extra, 0);
    return p.b;
  };
  const struct {
    const char* what;
    Bytes payload;
    // The length must match exactly in both directions. A list of no entries is valid with its 16
    // bytes alone, and a count near 2^32 must be refused before anything is sized by it.
    int expected;
  } cases[] = {{"no entries", list(0, 0, 0), 0},
               {"two entries", list(2, 2, 0), 0},
               {"says two, holds one", list(2, 1, 0), -1},
               {"says one, holds two", list(1, 2, 0), -1},
               {"one byte more", list(1, 1, 1), -1},
               {"a head cut short", Bytes(12, 0), -1},
               {"a count near 2^32", list(0xFFFFFFFF, 1, 0), -1}};
  for (const auto& c : cases) {
    MessageList l;
    EXPECT_EQ(DecodeMessageList(c.payload, l), c.expected) << c.what;
  }
}

TEST(NtcDetail, TheDetailCarriesItsRequesterProductAndText) {
  Be p;
  p.id(0x2000001, 9);
  p.u8(0).u8(0).u16(10).u8(0).u8(1).u16(3002).raw({0, 1, 2, 0});
  p.raw({1, 3, 0, 0}).u32(0).u32(0).u16(0).u16(1);
  // The fixed portion ends here at 16 + 12 + 16 + 8 = 52 bytes, and the items start behind it.
  p.raw({0, 0, 0, 0, 0, 0}).u16(0);
  const std::u16string host = u"printsrv";
  // The requester item nests a second length. For eight characters the outer one is 2 + 2 + 2 + 16
  // = 22 (itself, index, inner length, name) and the inner one is 2 + 16 = 18. The name has no
  // terminator.
  p.u8(217).u8(0).u16(static_cast<WORD>(2 * host.size() + 6)).u16(4).u16(static_cast<WORD>(2 * host.size() + 2)).text(host);
  p.item(212, 0, u"Quillstream/NX").item(213, 0, u"Paper out");
  MessageDetail d;
  ASSERT_EQ(DecodeMessageDetail(p.b, d), 0);
  EXPECT_EQ(d.id.serial, 9u);
  EXPECT_EQ(d.summary[1], 3);
  EXPECT_TRUE(d.hasRequester);
  EXPECT_EQ(d.requesterIndex, 4);
  EXPECT_EQ(d.requester, host);
  EXPECT_EQ(d.product, u"Quillstream/NX");
  EXPECT_EQ(d.text, u"Paper out");

  Bytes shortDetail(p.b.begin(), p.b.begin() + 51);
  EXPECT_EQ(DecodeMessageDetail(shortDetail, d), -1) << "fewer than 52 bytes";
  Bytes badRequester = p.b;
  // The outer length stays at 22, so the item looks sound from outside; the inner length needs a
  // check of its own.
  bytes::PutBe16(badRequester.data() + 52 + 6, 200);  // the host name's length inside the item
  EXPECT_EQ(DecodeMessageDetail(badRequester, d), -1) << "a requester name running past its item";
}

TEST(NtcRequestList, HostsAreReadByTheirCountAndNothingMayBeLeftOver) {
  auto list = [](DWORD count, std::initializer_list<std::pair<WORD, std::u16string_view>> hosts, std::size_t extra) {
    Be p;
    p.u32(count).u32(18).u32(0).u32(0);
    // A host is an index, a length that counts itself and the name without a terminator, so the
    // next host is found only through the length before it.
    for (const auto& [index, name] : hosts) p.u16(index).u16(static_cast<WORD>(2 * name.size() + 2)).text(name);
    p.b.resize(p.b.size() + extra, 0);
    return p.b;
  };
  RequestList l;
  ASSERT_EQ(DecodeRequestList(list(2, {{0, u"srv-a"}, {3, u"printsrv"}}, 0), l), 0);
  ASSERT_EQ(l.entries.size(), 2u);
  EXPECT_EQ(l.entries[1].index, 3);
  EXPECT_EQ(l.entries[1].name, u"printsrv");
  EXPECT_EQ(l.words[1], 18u);
  EXPECT_EQ(DecodeRequestList(list(3, {{0, u"srv-a"}, {3, u"printsrv"}}, 0), l), -1) << "one host missing";
  EXPECT_EQ(DecodeRequestList(list(1, {{0, u"srv-a"}, {3, u"printsrv"}}, 0), l), -1) << "one host left over";
  // A host takes at least four bytes, and 0x40000000 * 4 wraps to 0 in 32 bits, so a size check by
  // plain multiplication would let this count pass.
  EXPECT_EQ(DecodeRequestList(list(0x40000000, {}, 0), l), -1) << "a count no payload can hold";
  EXPECT_EQ(DecodeRequestList(Bytes(15, 0), l), -1);
}

TEST(NtcRequests, WhatAClientWritesHasTheServicesLayout) {
  // The fields get different values where possible, so that two exchanged in the layout would
  // show.
  AnswerPayload a;
  a.id.slotWord = 0x2000007;
  a.id.serial = 41;
  a.id.time = {26, 5, 17, 9, 30, 12};
  a.id.milliseconds = 345;
  a.form = 2;
  a.button = 1;
  a.noticeFlag = 0;
  a.page = 7;
  a.page2 = 3;
  a.choice = 2;
  a.page3 = 9;
  Be want;
  // The answer is 36 bytes: the id, form, button, notice flag and a zero byte, two page longs, the
  // choice with a zero word, and the third page long.
  want.id(0x2000007, 41).raw({2, 1, 0, 0}).u32(7).u32(3).u16(2).u16(0).u32(9);
  const auto answer = BuildAnswerPayload(a);
  EXPECT_EQ(Bytes(answer.begin(), answer.end()), want.b);
  const auto back = DecodeAnswerPayload(answer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->page3, 9u);
  EXPECT_EQ(back->choice, 2);

  Be change;
  change.id(0x2000007, 41).u32(1);
  const auto c = BuildChangePayload(a.id, 1);
  EXPECT_EQ(Bytes(c.begin(), c.end()), change.b);

  ListRequest r;
  r.kind = 20;
  r.word1 = 21;
  r.textFlag = 1;
  r.textType = 3;
  r.text = u"srv";
  Be list;
  // The text comes behind four longs as a type word, a length of 2 + 6 = 8 that counts itself, and
  // the characters without a terminator.
  list.u32(20).u32(21).u32(1).u32(0).u16(3).u16(8).text(u"srv");
  EXPECT_EQ(BuildListRequest(r), list.b);

  OpenRequest o;
  o.userName = u"alice";
  o.terminalName = u"desk7";
  o.identity = mscp::Uuid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  Be open;
  open.u16(1).u16(12).text(u"alice");
  // The identity is always 18 long, 2 + 16. Its long and two words are written big-endian, which
  // makes the bytes run from 1 to 16 in order.
  open.u16(4).u16(18).raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  open.u16(6).u16(12).text(u"desk7");
  const auto items = BuildOpenItems(o);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, open.b) << "empty items are left out; the identity comes before the local address";
}

}  // namespace
}  // namespace ktr::ntc
