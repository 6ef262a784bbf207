/*
 * Checks the MSCP packet header, its cursors and items, the byte-order swap of embedded mailslot
 * messages, and the decoding and building of payloads against bytes laid out by hand. Mailslot
 * messages are written little-endian with Le, wrapped by Message and handed to the swap functions,
 * while the MSCP header and items are big-endian. Expected values are largely literal bytes, so a
 * mistake shared by an encoder and its decoder still shows. The swaps work in place, so a message
 * that is compared afterwards is copied first.
 */
#include <gtest/gtest.h>

#include "platform/base/byte_order.h"

#include <vector>

#include "Mon-srv/msgfmt/mscp.h"
#include "Mon-srv/msgfmt/mslot_msg.h"

namespace ktr::mscp {
namespace {

using Bytes = std::vector<BYTE>;

// Little-endian writer for building host-order mailslot messages by hand.
struct Le {
  // Each method appends here and returns the writer, so a chain of calls reads in field order. A
  // length that is known only later is written as 0 and patched in this buffer.
  Bytes b;
  Le& u8(BYTE v) { b.push_back(v); return *this; }
  Le& u16(WORD v) { bytes::AppendLe16(b, v); return *this; }
  Le& u32(DWORD v) { bytes::AppendLe32(b, v); return *this; }
  Le& raw(std::initializer_list<BYTE> v) { b.insert(b.end(), v); return *this; }
  Le& text(std::u16string_view t) { bytes::AppendUtf16Le(b, t); return *this; }
};

// Puts the 16-byte mailslot header before the payload. The optional result is dereferenced
// unchecked, so a payload may have at most 65,519 bytes, or the total no longer fits its WORD. The
// defaults serve requests from 48 to 16; the replies below pass 16 and 48.
Bytes Message(WORD code, const Bytes& payload, WORD src = 48, WORD dst = 16) {
  return *msg::BuildMslotMessage(code, 0, src, dst, payload);
}

TEST(MscpHeader, CheckResultsForGoodShortLongAndTruncatedPackets) {
  // 16 header bytes and 20 payload bytes make a total of 36, which the resized copies below go on
  // claiming.
  const Bytes good = BuildMscpPacket(3, 0x1001, 0, 0, Bytes(20, 0xAA));
  struct Case {
    const char* what;
    Bytes packet;
    int expected;
  };
  // Only the big-endian total is filled in and the rest stays zero. Total and size are separate
  // arguments so that they can disagree.
  auto withTotal = [](DWORD total, std::size_t size) {
    Bytes p(size, 0);
    bytes::PutBe32(p.data(), total);
    return p;
  };
  Bytes shortPacket = good;  // says 36, 32 bytes came
  shortPacket.resize(32);
  Bytes longPacket = good;  // says 36, 40 bytes came
  longPacket.resize(40);
  // Fewer than four bytes give -1, and a total that differs from the size received, in either
  // direction, gives -2. Only when they agree are the fields tried in turn: with 8 for both, the
  // command and sub-command fit (4 + 2 + 2) but the option word does not, hence -5.
  const Case cases[] = {
      {"good", good, 0},
      {"nothing received", {}, -1},
      {"three bytes", {0, 0, 0}, -1},
      {"total 40, 36 received", withTotal(40, 36), -2},
      {"short: total larger than received", shortPacket, -2},
      {"long: more received than total", longPacket, -2},
      {"ends before the command", withTotal(4, 4), -3},
      {"ends before the sub-command", withTotal(6, 6), -4},
      {"ends before the option word", withTotal(8, 8), -5},
      {"ends before the status", withTotal(10, 10), -6},
      {"ends before the payload length", withTotal(12, 12), -7},
      {"payload length cut", withTotal(14, 14), -7},
  };
  for (const auto& c : cases) {
    MscpHeader h;
    EXPECT_EQ(MscpGetHeader(c.packet, h), c.expected) << c.what;
  }
  MscpHeader h;
  ASSERT_EQ(MscpGetHeader(good, h), 0);
  // The fields are total, command, sub-command, option, status and payload length, in wire order.
  EXPECT_EQ(h, (MscpHeader{36, 3, 0x1001, 0, 0, 20}));
}

// The header check looks at lengths only. Whether a command may be served is a separate question
// that a caller has to put to MscpIsKnownRequest.
TEST(MscpHeader, UnknownCommandPassesTheHeaderCheckButIsNotARequest) {
  const Bytes unknown = BuildMscpPacket(0x0099, 0, 0, 0, {});
  MscpHeader h;
  EXPECT_EQ(MscpGetHeader(unknown, h), 0);
  EXPECT_FALSE(MscpIsKnownRequest(h.command));
  for (WORD known : {1, 2, 3, 4, 10, 0x1001, 0x1002, 0x1003, 0x1004, 0x2005})
    EXPECT_TRUE(MscpIsKnownRequest(known)) << known;
  // These values sit mostly just outside the accepted groups 1 to 4, 10 and 0x1001 to 0x1004, so a
  // range check that is off by one fails here.
  for (WORD unknownCmd : {0, 5, 9, 11, 0x1000, 0x1005, 0x2004, 0x8001, 0xFFFF})
    EXPECT_FALSE(MscpIsKnownRequest(unknownCmd)) << unknownCmd;
}

TEST(MscpHeader, PayloadLengthIsBoundedBeforeItIsAddedToTheHeader) {
  struct Case {
    DWORD length;
    std::size_t max;
    DWORD expected;
  };
  // The limit covers header and payload together: 8176 + 16 = 8192 is accepted with kMaxPacket,
  // and 8177 is refused with 24. If the 16 were added first, 0xFFFFFFF0 would wrap to 0 in 32 bits
  // and pass. A limit of 8 cannot hold even the header, so a length of 0 is refused too.
  const Case cases[] = {
      {0, kMaxPacket, 0},           {8176, kMaxPacket, 0},        {8177, kMaxPacket, 24},
      {0xFFFFFFF0u, kMaxPacket, 24}, {0xFFFFFFFFu, kMaxPacket, 24}, {4080, kLibraryMaxPacket, 0},
      {4081, kLibraryMaxPacket, 24}, {0, 8, 24},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MscpCheckPayloadLength(c.length, c.max), c.expected) << c.length << " in " << c.max;
}

TEST(MscpPackets, HeadersAndResponsesHaveTheirExactBytes) {
  std::array<BYTE, 16> rsp{};
  // A response header on its own states a total of 16 and a payload length of 0; the third
  // argument, 0x11, lands in the status word.
  MscpPutRspHeader(2, 0x2001, 0x11, rsp);
  EXPECT_EQ(Bytes(rsp.begin(), rsp.end()),
            (Bytes{0, 0, 0, 0x10, 0, 2, 0x20, 0x01, 0, 0, 0, 0x11, 0, 0, 0, 0}));

  // The payload is two big-endian longs. The second argument goes out one higher, 10 as 0x0B,
  // while 30 goes out unchanged as 0x1E.
  EXPECT_EQ(BuildOpenResponse(0x2001, 10, 30, 0),
            (Bytes{0, 0, 0, 0x18, 0, 1, 0x20, 0x01, 0x10, 0x05, 0, 0, 0, 0, 0, 8,  //
                   0, 0, 0, 0x0B, 0, 0, 0, 0x1E}));

  // Here each argument has a value of its own, which fixes the field order; the total is 16 + 3 =
  // 0x13.
  EXPECT_EQ(BuildMscpPacket(0x1004, 0, 1, 0x1234, Bytes{9, 8, 7}),
            (Bytes{0, 0, 0, 0x13, 0x10, 0x04, 0, 0, 0, 1, 0x12, 0x34, 0, 0, 0, 3, 9, 8, 7}));
}

TEST(MscpCursor, PutsBigEndianAndRefusesToPassItsLimit) {
  // The puts below take 4 + 2 + 4 + 16 = 26 bytes, which leaves exactly four for the overrun
  // checks.
  Bytes buf(30, 0xEE);
  MscpCursor c(buf);
  EXPECT_EQ(c.PutLong(0x01020304), 0);
  EXPECT_EQ(c.PutShort(0xA1B2), 0);
  EXPECT_EQ(c.PutShorts(u"A\u3042"), 0);
  // A message id is always 16 bytes on the wire: slot word, serial, six single time bytes that
  // have no byte order, and the milliseconds as a word (999 is 0x03E7).
  MessageId id{0x1000005, 7, {26, 12, 17, 20, 59, 1}, 999};
  EXPECT_EQ(c.PutMsgId(id), 0);
  EXPECT_EQ(c.used(), 26u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 26),
            (Bytes{1, 2, 3, 4, 0xA1, 0xB2, 0x00, 0x41, 0x30, 0x42,                     //
                   0x01, 0x00, 0x00, 0x05, 0, 0, 0, 7, 26, 12, 17, 20, 59, 1, 0x03, 0xE7}));

  // Four bytes left: each put that needs more returns -2 and moves nothing.
  const Bytes before = buf;
  EXPECT_EQ(c.PutMsgId(id), kCursorOverrun);
  EXPECT_EQ(c.PutShorts(u"abc"), kCursorOverrun);
  EXPECT_EQ(c.PutBytes(Bytes(5, 1)), kCursorOverrun);
  EXPECT_EQ(c.used(), 26u);
  // A put has to check its whole size before it writes. A partial write would leave a broken field
  // in the buffer even with the position unchanged.
  EXPECT_EQ(buf, before);
  // Exactly four bytes remain, so this put must succeed; the limit itself is a valid end position.
  EXPECT_EQ(c.PutLong(0xCAFEBABE), 0);
  EXPECT_EQ(c.PutShort(1), kCursorOverrun);
  EXPECT_EQ(c.used(), 30u);

  // The reader is given only the first 26 bytes, so the long just written behind them must stay
  // out of its reach.
  MscpReadCursor r(std::span<const BYTE>(buf.data(), 26));
  DWORD l = 0;
  WORD s = 0;
  std::u16string t;
  MessageId back;
  EXPECT_EQ(r.GetLong(l), 0);
  EXPECT_EQ(r.GetShort(s), 0);
  // The count is in bytes, not characters. The refused call must not move the cursor, since the
  // next line reads the same text with the right count of 4.
  EXPECT_EQ(r.GetShorts(3, t), kCursorOverrun) << "odd byte counts are no UTF-16 text";
  EXPECT_EQ(r.GetShorts(4, t), 0);
  EXPECT_EQ(r.GetMsgId(back), 0);
  EXPECT_EQ(l, 0x01020304u);
  EXPECT_EQ(s, 0xA1B2);
  EXPECT_EQ(t, u"A\u3042");
  EXPECT_EQ(back, id);
  EXPECT_EQ(r.GetShort(s), kCursorOverrun);
  EXPECT_EQ(r.used(), 26u);
}

TEST(MscpItems, PutAndGetTextUuidAndRawValues) {
  Bytes buf(64, 0);
  MscpCursor c(buf);
  // An item is a type word, a length word and the value. The length counts its own two bytes, so
  // "AB" gives 2 + 4 = 6.
  ASSERT_EQ(MscpPutTextItem(c, 1, u"AB"), 0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), (Bytes{0, 1, 0, 6, 0, 0x41, 0, 0x42}));

  // 18 bytes, two more than a UUID, to show that the conversion stops after the first 16.
  const Bytes uuidValue = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 1, 2, 3, 4, 5, 6, 7, 8, 0xF0, 0xF1};
  ASSERT_EQ(MscpPutItem(c, 4, uuidValue), 0);
  ASSERT_EQ(MscpPutItem(c, 4, Bytes{0xAB, 0xCD, 0xEF}), 0);
  ASSERT_EQ(MscpPutItem(c, 1, {}), 0);  // type 1 with length 2: an empty value
  // 44 bytes are needed and only 64 - 41 = 23 are left. The refused item must add nothing, or the
  // size asserted next would be wrong.
  EXPECT_EQ(MscpPutItem(c, 6, Bytes(40, 0)), kCursorOverrun);
  const std::size_t used = c.used();
  ASSERT_EQ(used, 8u + 22 + 7 + 4);
  // An item needs four bytes for type and length, so a shorter rest ends the list without an
  // error.
  buf.resize(used + 3);  // three trailing bytes: too few for another item

  std::vector<MscpItem> items;
  ASSERT_EQ(MscpGetItems(buf, items), 0);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].type, 1);
  // The value of a type-1 item comes back as UTF-16 in host order, with the bytes of each
  // character exchanged.
  EXPECT_EQ(items[0].value, (Bytes{0x41, 0, 0x42, 0}));
  EXPECT_EQ(items[1].type, 4);
  // The first four bytes are reversed as a long and the next two pairs as words. The eight bytes
  // after them and the two surplus ones keep their order. The three-byte item of the same type,
  // checked next, is too short for a UUID and stays raw.
  EXPECT_EQ(items[1].value, (Bytes{0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 1, 2, 3, 4, 5, 6, 7, 8, 0xF0, 0xF1}));
  EXPECT_EQ(items[2].value, (Bytes{0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(items[3].length, 2);
  EXPECT_TRUE(items[3].value.empty());
}

TEST(MscpItems, ItemsThatRunPastThePayloadAreRejected) {
  struct Case {
    const char* what;
    Bytes payload;
  };
  // A length of 9 promises seven value bytes where two are present. A length of 1 cannot even
  // cover the length word. In the third case the first item is whole, so the check has to be
  // repeated for every item.
  const Case cases[] = {
      {"length past the end", {0, 1, 0, 9, 0, 0x41}},
      {"length below 2", {0, 1, 0, 1, 0, 0x41}},
      {"second item past the end", {0, 1, 0, 4, 0, 0x41, 0, 2, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    std::vector<MscpItem> items;
    EXPECT_EQ(MscpGetItems(c.payload, items), kCursorOverrun) << c.what;
  }
}

// Host-order (sender's) SNDM: routing with two addresses and a reply block,
// then the head, text and page blocks of the message record.
Bytes SndmPayload(bool names) {
  Le r;
  if (names) {
    // The 0 after the first word is a placeholder for the routing length, filled in below.
    r.u32(3).u32(0).u8(1).u8(0x07).u16(2);
    // In the routing, an item's length counts its value only: "ab" has 4, where an MSCP item would
    // say 6.
    r.u16(16).u16(4).text(u"ab");
    r.u16(16).u16(2).text(u"c");
  } else {
    r.u32(3).u32(0).u8(1).u8(0x05).u16(2).u32(0x0A000001).u32(0xC0A80001);
  }
  // The reply block: six single bytes, the owner's length, the receiving host and eight bytes of
  // owner text. It takes 20 bytes in either form.
  r.raw({0, 0, 0, 0, 0, 1}).u16(8).u32(0x01020304).raw({'O', 'W', 'N', 'E', 'R', 0, 0, 0});
  // The routing length counts from its own start: 12 + 8 + 20 = 40 with addresses and 12 + 14 + 20
  // = 46 with names. The message record begins there, so a wrong value would send the swap to the
  // wrong place.
  bytes::PutLe32(r.b.data() + 4, static_cast<DWORD>(r.b.size()));
  Le m;
  m.u8(0).u8(0).u16(10).u8(0).u8(0).u16(0x1234).raw({0x80, 1, 2, 0});  // head block
  const std::size_t textBlock = m.b.size();
  m.u8(1).u8(0).u16(0).raw({1, 3, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0});      // buttons
  // This length counts itself, the text and the terminator: 2 + 2 + 2 = 6.
  m.u8(213).u8(0).u16(6).text(u"X");
  m.u16(0);                                                              // terminator
  // A block's length counts its own two bytes and what follows them.
  bytes::PutLe16(m.b.data() + textBlock + 2, static_cast<WORD>(m.b.size() - textBlock - 2));
  const std::size_t pageBlock = m.b.size();
  m.u8(2).u8(0).u16(0).u32(5).u32(2).u32(0).u32(0).u32(0).u32(0);
  m.raw({1, 3, 4, 6, 7, 0, 0, 0, 1, 0, 0, 0}).u16(2).u16(0);
  // This item carries no terminator, so its length is 4 and the block ends right behind the
  // character.
  m.u8(216).u8(0).u16(4).text(u"Y");
  bytes::PutLe16(m.b.data() + pageBlock + 2, static_cast<WORD>(m.b.size() - pageBlock - 2));
  r.b.insert(r.b.end(), m.b.begin(), m.b.end());
  return r.b;
}

TEST(MscpSwap, StartReplyGoesToNetworkOrderWithItsExactBytes) {
  // The payload is 4 + 4 + 2 + 2 = 12 bytes, so the total is 28 (0x1C). Its last two fields are
  // words and must be swapped as such; treated as one long, 0x1F would end up in the wrong half.
  const Bytes host = Message(0x1080, Le().u32(5).u32(0).u16(0x1F).u16(0).b, 16, 48);
  Bytes wire = host;
  ASSERT_EQ(MscpSwapReply(wire, SwapDirection::ToNetwork), 0);
  EXPECT_EQ(wire, (Bytes{0, 0x1C, 0, 0, 0x10, 0x80, 0, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 0x0C,  //
                         0, 0, 0, 5, 0, 0, 0, 0, 0, 0x1F, 0, 0}));
  ASSERT_EQ(MscpSwapReply(wire, SwapDirection::ToHost), 0);
  EXPECT_EQ(wire, host);
}

TEST(MscpSwap, SndmGoesToNetworkOrderFieldByField) {
  const Bytes host = Message(0x1010, SndmPayload(false));
  Bytes wire = host;
  ASSERT_EQ(MscpSwapRequest(wire, SwapDirection::ToNetwork), 0);
  // Offsets are counted from the payload, behind the 16-byte mailslot header.
  const BYTE* p = wire.data() + 16;
  EXPECT_EQ(bytes::GetBe32(p), 3u);
  EXPECT_EQ(bytes::GetBe32(p + 4), 40u);
  EXPECT_EQ(p[8], 1);
  EXPECT_EQ(p[9], 0x05);
  EXPECT_EQ(bytes::GetBe16(p + 10), 2);
  EXPECT_EQ(bytes::GetBe32(p + 12), 0x0A000001u);
  EXPECT_EQ(bytes::GetBe16(p + 26), 8);            // owner length
  EXPECT_EQ(bytes::GetBe32(p + 28), 0x01020304u);  // receiving host
  EXPECT_EQ(p[32], 'O');                           // owner text stays as it is
  // The message record starts where the routing length of 40 says. Its head block takes 12 bytes,
  // the text block 24 and the page block starts at 36.
  const BYTE* rec = p + 40;
  EXPECT_EQ(bytes::GetBe16(rec + 2), 10);
  EXPECT_EQ(bytes::GetBe16(rec + 6), 0x1234);
  EXPECT_EQ(rec[8], 0x80);
  EXPECT_EQ(rec[12], 1);                     // text block kind
  EXPECT_EQ(rec[16], 1);                     // button list raw
  EXPECT_EQ(rec[28], 213);                   // item type raw
  EXPECT_EQ(bytes::GetBe16(rec + 30), 6);    // item length
  EXPECT_EQ(bytes::GetBe16(rec + 32), u'X');  // UTF-16 big-endian
  EXPECT_EQ(rec[36], 2);                     // page block
  EXPECT_EQ(bytes::GetBe32(rec + 40), 5u);   // AllPage
  EXPECT_EQ(bytes::GetBe16(rec + 76), 2);    // choice item count
  EXPECT_EQ(bytes::GetBe16(rec + 84), u'Y');
}

// The SNDM reply's items count the bytes of their values: the second item
// is found and converted too.
TEST(MscpSwap, SndmReplyItemsCountTheirValueBytes) {
  const Bytes host = Message(0x1082,
                             Le().u32(7).u32(1).raw({1, 2, 3, 4, 5, 6}).u16(9).u32(0).u32(0x7F000001).raw({0, 1, 0, 0})
                                 .u16(16).u16(4).text(u"pc").u16(17).u16(2).text(u"9").b,
                             16, 48);
  ASSERT_EQ(host.size(), 16u + 36u + 2 * (2 + 1));
  Bytes wire = host;
  ASSERT_EQ(MscpSwapReply(wire, SwapDirection::ToNetwork), 0);
  // The items follow 28 fixed bytes. The first takes 2 + 2 + 4 = 8, so the second is at 8; if the
  // length were taken to count itself, it would be looked for at 6.
  const BYTE* items = wire.data() + 16 + 28;
  EXPECT_EQ(bytes::GetBe16(items), 16);
  EXPECT_EQ(bytes::GetBe16(items + 2), 4);
  EXPECT_EQ(bytes::GetBe16(items + 4), u'p');
  EXPECT_EQ(bytes::GetBe16(items + 8), 17);
  EXPECT_EQ(bytes::GetBe16(items + 10), 2);
  EXPECT_EQ(bytes::GetBe16(items + 12), u'9');
}

TEST(MscpSwap, TwiceGivesTheOriginalForEveryEmbeddedMessage) {
  const Bytes msgId = Le().u32(0x1000007).u32(42).raw({26, 12, 17, 21, 5, 9}).u16(123).b;
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    bool request;
    Bytes message;
  };
  // The pairs differ in what the swap has to decide from the data: addresses or names, items or
  // none, 36 or 40 bytes. The RSLT request has no payload, so only its header changes.
  const Case cases[] = {
      {"START", true, Message(0x1000, Le().u16(30).text(u"\\\\.\\mailslot\\zt4kktr\\x").b, 48, 2)},
      {"END", true, Message(0x1001, Le().u32(17).b, 48, 2)},
      {"CANM", true, Message(0x1011, cat(msgId, Le().u32(0xC0A80001).b))},
      {"SNDM with addresses", true, Message(0x1010, SndmPayload(false))},
      {"SNDM with names", true, Message(0x1010, SndmPayload(true))},
      {"RSLT request", true, Message(0xF002, {}, 48, 62)},
      {"END reply", false, Message(0x1002, Le().u32(0).b, 16, 48)},
      {"START-REP", false, Message(0x1080, Le().u32(9).u32(0).u16(0x1F).u16(0).b, 16, 48)},
      {"SNDM reply with items", false,
       Message(0x1082, cat(msgId, Le().u32(0).u32(0x0A000002).raw({0, 1, 0, 0}).u16(16).u16(6).text(u"hst").u16(17).u16(2).text(u"1").b), 16,
               48)},
      {"SNDM reply without items", false, Message(0x1082, cat(msgId, Le().u32(0).u32(1).raw({0, 0, 0, 0}).b), 16, 48)},
      {"CANM reply", false, Message(0x1083, cat(msgId, Le().u32(0).b), 16, 48)},
      {"RSLT reply of 36", false,
       Message(0x1084, cat(msgId, Le().u32(0).raw({1, 2, 3, 4}).u32(10000).u32(3).u16(1).u16(2).b), 16, 48)},
      {"RSLT reply of 40", false,
       Message(0x1084, cat(msgId, Le().u32(0).raw({1, 2, 3, 4}).u32(10004).u32(3).u16(1).u16(2).u32(12).b), 16, 48)},
  };
  for (const auto& c : cases) {
    Bytes m = c.message;
    auto swap = c.request ? MscpSwapRequest : MscpSwapReply;
    ASSERT_EQ(swap(m, SwapDirection::ToNetwork), 0) << c.what;
    // A swap that did nothing would pass the round trip, so the network form must also differ from
    // the original.
    EXPECT_NE(m, c.message) << c.what;
    EXPECT_EQ(bytes::GetBe16(m.data()), c.message.size()) << c.what << ": header words big-endian";
    ASSERT_EQ(swap(m, SwapDirection::ToHost), 0) << c.what;
    EXPECT_EQ(m, c.message) << c.what;
  }
}

TEST(MscpSwap, RsltReplyConvertsItsLastWordOnlyWhenFortyBytesAreThere) {
  // These fields add up to 36 bytes, which puts the optional last word at payload offset 36.
  const Bytes head = Le().u32(1).u32(2).raw({1, 2, 3, 4, 5, 6}).u16(3).u32(0).raw({1, 2, 3, 4}).u32(5).u32(6).u16(7).u16(8).b;
  Bytes with = head;
  Le tail;
  tail.u32(0x11223344);
  with.insert(with.end(), tail.b.begin(), tail.b.end());
  Bytes m36 = Message(0x1084, head, 16, 48);
  Bytes m40 = Message(0x1084, with, 16, 48);
  ASSERT_EQ(MscpSwapReply(m40, SwapDirection::ToNetwork), 0);
  EXPECT_EQ(bytes::GetBe32(m40.data() + 16 + 36), 0x11223344u);
  // The header still says 36 payload bytes although the vector now holds 40. The swap must go by
  // the header, so these four bytes have to stay little-endian.
  m36.insert(m36.end(), {0x44, 0x33, 0x22, 0x11});  // bytes behind the payload are not the message's
  ASSERT_EQ(MscpSwapReply(m36, SwapDirection::ToNetwork), 0);
  EXPECT_EQ(bytes::GetLe32(m36.data() + 16 + 36), 0x11223344u);
}

TEST(MscpSwap, MessagesThatLieAboutTheirLengthsStopAtTheirEnd) {
  struct Case {
    const char* what;
    bool request;
    Bytes message;
  };
  Bytes sndmLongRouting = Message(0x1010, SndmPayload(false));
  bytes::PutLe32(sndmLongRouting.data() + 16 + 4, 5000);
  Bytes sndmCut = Message(0x1010, SndmPayload(true));
  // 20 of the 46 routing bytes remain, so the swap must respect the bytes present as well as the
  // length in the header.
  sndmCut.resize(16 + 20);  // the header still claims the whole payload
  Bytes sndmItem = Message(0x1010, SndmPayload(false));
  // The routing takes 40 bytes, and the length word of the text item is 30 bytes into the record.
  bytes::PutLe16(sndmItem.data() + 16 + 40 + 30, 0xFFF0);  // text item length past the block
  Bytes canmCut = Message(0x1011, Bytes(20, 1));
  canmCut.resize(24);
  const Case cases[] = {
      {"SNDM routing length past the message", true, sndmLongRouting},
      {"SNDM cut short", true, sndmCut},
      {"SNDM text item too long", true, sndmItem},
      {"CANM cut short", true, canmCut},
  };
  for (const auto& c : cases) {
    Bytes m = c.message;
    // Only the return value is pinned here; what the buffer holds after an overrun is not checked.
    EXPECT_EQ(MscpSwapRequest(m, SwapDirection::ToNetwork), kCursorOverrun) << c.what;
  }
  Bytes shortMsg = {1, 2, 3};
  EXPECT_EQ(MscpSwapRequest(shortMsg, SwapDirection::ToHost), 0);
  EXPECT_EQ(shortMsg, (Bytes{1, 2, 3})) << "fewer than 16 bytes are left alone";
}


// The same id in wire order and, below, in host order: slot word 0x01000005, serial 7, the time
// bytes unchanged, and 999 milliseconds.
const Bytes kWireId = {0x01, 0, 0, 0x05, 0, 0, 0, 0x07, 26, 12, 17, 20, 59, 1, 0x03, 0xE7};
const Bytes kHostId = {0x05, 0, 0, 0x01, 0x07, 0, 0, 0, 26, 12, 17, 20, 59, 1, 0xE7, 0x03};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MscpDecode, RequestPayloadsComeOutInHostOrder) {
  struct Case {
    const char* what;
    WORD command, sub, option;
    Bytes wire;
    bool decoded;
    Bytes host;
  };
  // A wait for a notice has no payload and yields its option word, 7, as a host-order long.
  // Commands marked false succeed with an empty result, even 3/0x2000, which is given two bytes.
  // In 0x2005 the item length counts the value alone, unlike the text item of 3/0x3000, and its
  // UUID is converted field by field.
  const Case cases[] = {
      {"3/0 wait for a notice", 3, 0, 7, {}, true, {7, 0, 0, 0}},
      {"3/0x1000 list", 3, 0x1000, 0, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4}, true,
       {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}},
      {"3/0x3000 reply with its text item", 3, 0x3000, 0,
       {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 4, 0, 9, 0, 6, 0, 0x41, 0, 0x42}, true,
       {1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 9, 0, 6, 0, 0x41, 0, 0x42, 0}},
      {"3/0x1001 detail", 3, 0x1001, 0, Cat({{0, 0, 0, 5}, kWireId}), true, Cat({{5, 0, 0, 0}, kHostId})},
      {"3/0x2001 requester", 3, 0x2001, 0, kWireId, true, kHostId},
      {"3/0x2000 request list", 3, 0x2000, 0, {1, 2}, false, {}},
      {"4/0 write operation of 32 bytes", 4, 0, 0,
       Cat({kWireId, {9, 8, 7, 6}, {0, 0, 0x27, 0x10}, {0, 0, 0, 3}, {0, 1}, {5, 5}}), true,
       Cat({kHostId, {9, 8, 7, 6}, {0x10, 0x27, 0, 0}, {3, 0, 0, 0}, {1, 0}, {5, 5}})},
      {"4/0 write operation of 36 bytes", 4, 0, 0,
       Cat({kWireId, {9, 8, 7, 6}, {0, 0, 0x27, 0x14}, {0, 0, 0, 3}, {0, 1}, {5, 5}, {0, 0, 0, 12}}), true,
       Cat({kHostId, {9, 8, 7, 6}, {0x14, 0x27, 0, 0}, {3, 0, 0, 0}, {1, 0}, {5, 5}, {12, 0, 0, 0}})},
      {"4/1 message change", 4, 1, 0, Cat({kWireId, {0, 0, 0, 2}}), true, Cat({kHostId, {2, 0, 0, 0}})},
      {"2 close", 2, 0, 0, {}, false, {}},
      {"10 poll", 10, 0, 0, {}, false, {}},
      {"0x2005 forward", 0x2005, 0, 0,
       Cat({kWireId, {0x26, 0xC9, 0, 1, 10, 0, 0, 1}, {0x10, 0x01, 0, 2, 0, 0x53},
            {0x10, 0x03, 0, 16, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 1, 2, 3, 4, 5, 6, 7, 8}}),
       true,
       Cat({kHostId, {0xC9, 0x26, 1, 0, 1, 0, 0, 10}, {0x01, 0x10, 2, 0, 0x53, 0},
            {0x03, 0x10, 16, 0, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 1, 2, 3, 4, 5, 6, 7, 8}})},
      {"0x1004 SNDM carried as it came", 0x1004, 0, 0, {1, 2, 3}, true, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    MscpHeader h{static_cast<DWORD>(16 + c.wire.size()), c.command, c.sub, c.option, 0,
                 static_cast<DWORD>(c.wire.size())};
    DecodedRequest out;
    ASSERT_EQ(MscpDecodeRequest(h, c.wire, out), 0) << c.what;
    EXPECT_EQ(out.decoded, c.decoded) << c.what;
    EXPECT_EQ(out.payload, c.host) << c.what;
  }
}

TEST(MscpDecode, ShortPayloadsAreRejected) {
  struct Case {
    WORD command, sub;
    std::size_t size;
  };
  // Each size is one byte below what the request's fixed fields need, for example 16 + 4 + 4 + 4 +
  // 2 + 2 = 32 for 4/0.
  for (const Case c : {Case{4, 0, 31}, Case{4, 1, 19}, Case{3, 0x1001, 19}, Case{3, 0x2001, 15}, Case{3, 0x1000, 15},
                       Case{0x2005, 0, 23}}) {
    const Bytes wire(c.size, 0);
    MscpHeader h{static_cast<DWORD>(16 + c.size), c.command, c.sub, 0, 0, static_cast<DWORD>(c.size)};
    DecodedRequest out;
    EXPECT_EQ(MscpDecodeRequest(h, wire, out), kCursorOverrun) << c.command << "/" << c.sub << " of " << c.size;
    EXPECT_FALSE(out.decoded);
  }
}

TEST(MscpDecode, OpenItemsAreDecodedOnlyInTheirFirst1024Bytes) {
  // Twenty type-1 items of 102 bytes each (2,040 bytes): ten fit in 1,024.
  Bytes wire;
  for (int i = 0; i < 20; ++i) {
    // The length of 100 is its own two bytes and 49 characters of two bytes each; with the type
    // word the item takes 102.
    Bytes item = {0, 1, 0, 100};
    for (int k = 0; k < 49; ++k) item.insert(item.end(), {0, static_cast<BYTE>('a' + i)});
    wire.insert(wire.end(), item.begin(), item.end());
  }
  MscpHeader h{static_cast<DWORD>(16 + wire.size()), 1, 0, 0, 0, static_cast<DWORD>(wire.size())};
  DecodedRequest out;
  ASSERT_EQ(MscpDecodeRequest(h, wire, out), 0);
  // Ten items end at 1,020. The eleventh would end at 1,122, so it is left out whole and without
  // an error.
  ASSERT_EQ(out.payload.size(), 10u * 102);
  EXPECT_EQ(out.payload[4], 'a');
  // The tenth item holds the letter 'a' + 9, and its low byte now comes first, as host order
  // demands.
  EXPECT_EQ(out.payload[9 * 102 + 4], 'j');

  Bytes bad = {0, 1, 0, 2, 0, 6, 0, 40, 0, 0x41};  // an empty item, then one that runs past the payload
  h.payloadLength = static_cast<DWORD>(bad.size());
  EXPECT_EQ(MscpDecodeRequest(h, bad, out), kCursorOverrun);
}

TEST(MscpResponse, ForwardUuidAndLinkageRepliesGoOutInNetworkOrder) {
  const Bytes hostUuid = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 1, 2, 3, 4, 5, 6, 7, 8};
  // The last argument is false, yet the UUID is converted: that flag matters for the embedded
  // mailslot message below, not for this reply.
  EXPECT_EQ(MscpBuildResponse(0x2005, 0, 2, 0, hostUuid, false),
            Cat({{0, 0, 0, 0x20, 0x20, 0x05, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0x10},
                 {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 1, 2, 3, 4, 5, 6, 7, 8}}));

  // The MSCP header is big-endian for either kind of peer and counts 16 + 28 = 0x2C bytes. Only
  // the mailslot message behind it depends on the flag.
  const Bytes startRep = Message(0x1080, Le().u32(5).u32(0).u16(0x1F).u16(0).b, 16, 48);
  const Bytes header = {0, 0, 0, 0x2C, 0x10, 0x01, 0x20, 0x00, 0x10, 0x05, 0, 0, 0, 0, 0, 0x1C};
  EXPECT_EQ(MscpBuildResponse(0x1001, 0x2000, 0x1005, 0, startRep, false), Cat({header, startRep}))
      << "a peer in host order gets the message as it stands";
  EXPECT_EQ(MscpBuildResponse(0x1001, 0x2000, 0x1005, 0, startRep, true),
            Cat({header, {0, 0x1C, 0, 0, 0x10, 0x80, 0, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 0x0C, 0, 0, 0, 5, 0, 0, 0, 0, 0,
                          0x1F, 0, 0}}));
  // With no payload there is no message to convert, so the flag has no effect and the bare header
  // goes out with its status.
  EXPECT_EQ(MscpBuildResponse(1, 0, 0x1005, 0x11, {}, true), (Bytes{0, 0, 0, 0x10, 0, 1, 0, 0, 0x10, 0x05, 0, 0x11, 0, 0, 0, 0}));
}
}  // namespace
}  // namespace ktr::mscp
