// The clients' look-ups over a real store and the MSCP answers and pushes
// laid out from stored messages, byte for byte.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "Mon-srv/Zt4kmmng/svc_store_query.h"
#include "Mon-srv/Zt4kmmng/tests/store_test_data.h"
#include "platform/base/byte_order.h"
#include "platform/base/paths.h"

namespace zt4k {
namespace {

namespace fs = std::filesystem;

// A Windows path as the service would be given it; the tests pass it through MapWindowsPath before
// they touch the file system.
constexpr const char* kLogPath = "C:\\KTR\\SvcLog";

// Expected bytes, written big-endian field by field.
struct Be {
  Bytes b;
  // The appenders return the object itself, so an expected packet can be written as one chain in
  // the order of its fields.
  Be& L(DWORD v) {
    ktr::bytes::AppendBe32(b, v);
    return *this;
  }
  Be& S(WORD v) {
    ktr::bytes::AppendBe16(b, v);
    return *this;
  }
  Be& Raw(std::initializer_list<BYTE> r) {
    b.insert(b.end(), r);
    return *this;
  }
  Be& Raw(const Bytes& r) {
    b.insert(b.end(), r.begin(), r.end());
    return *this;
  }
  Be& Text(std::u16string_view t) {
    // Writes the UTF-16 units without length or terminator; where the layout has a closing zero,
    // the caller adds S(0).
    for (char16_t c : t) S(static_cast<WORD>(c));
    return *this;
  }
};

std::u16string Padded(std::u16string_view text, std::size_t width) {
  // Cuts a longer text first, then fills a shorter one with U+3000, the ideographic space, so the
  // result is exactly width characters.
  std::u16string out(text.substr(0, width));
  out.resize(width, u'\u3000');
  return out;
}

// The id, data head, summary and time of a stored message as they go out.
void PutStoredHead(Be& be, const StoreBlock& b, const MsgIndexEntry& e) {
  // Comes to 52 bytes: 16 of message id, 12 of data head, 16 of answer summary and 8 of answer
  // time. The data and summary are stored little-endian, so their words are read with GetLe and
  // written back big-endian, while single bytes are copied as they are. A list record adds 40
  // bytes of name and 100 of text to reach 192.
  be.L(b.messageId.slotWord).L(b.messageId.serial);
  be.Raw(Bytes(b.messageId.time.begin(), b.messageId.time.end())).S(b.messageId.milliseconds);
  be.Raw({b.data[0], b.data[1]}).S(ktr::bytes::GetLe16(b.data.data() + 2));
  be.Raw({b.data[4], b.data[5]}).S(ktr::bytes::GetLe16(b.data.data() + 6));
  be.Raw({b.data[8], b.data[9], b.data[10], b.data[11]});
  const auto& s = e.answerSummary;
  be.Raw({s[0], s[1], s[2], s[3]});
  be.L(ktr::bytes::GetLe32(s.data() + 4)).L(ktr::bytes::GetLe32(s.data() + 8));
  be.S(ktr::bytes::GetLe16(s.data() + 12)).S(ktr::bytes::GetLe16(s.data() + 14));
  be.Raw(Bytes(e.answerTime.begin(), e.answerTime.begin() + 6)).S(ktr::bytes::GetLe16(e.answerTime.data() + 6));
}

// The serials of the records of a list answer, in order.
std::vector<DWORD> ListedSerials(const Bytes& answer) {
  std::vector<DWORD> out;
  if (answer.size() < 32) return out;
  // A list answer has a 16-byte packet head, then the match count at 16, the record count at 20
  // and the start position at 24; records of 192 bytes follow from 32, with the serial 4 bytes in.
  const DWORD k = ktr::bytes::GetBe32(answer.data() + 20);
  // The size check stops the loop at the last whole record, so a count larger than the answer
  // gives a short list and a failed comparison, not a read past the end.
  for (DWORD i = 0; i < k && 32 + 192 * (i + 1) <= answer.size(); ++i)
    out.push_back(ktr::bytes::GetBe32(answer.data() + 32 + 192 * i + 4));
  return out;
}
// Needs an answer of at least 20 bytes; unlike ListedSerials it does not check.
DWORD Matches(const Bytes& answer) { return ktr::bytes::GetBe32(answer.data() + 16); }

class StoreQuery : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ktr::MapWindowsPath(kLogPath)); }
  void OpenStore(DWORD sizeKb = 24) {
    DWORD step = 0, error = 0;
    ASSERT_TRUE(store_.Open(kLogPath, sizeKb, "ownhost", step, error)) << step << " " << error;
  }
  // Stores a message delivered to the client address 10.0.0.1 (route kind 0).
  StoreBlock& Put(DWORD serial, WORD kind = kKindWantsAnswer, std::string host = "senderA") {
    blocks_.push_back(Block(serial, kind, std::move(host)));
    DWORD error = 0;
    EXPECT_TRUE(store_.StoreMsg(nullptr, kClient, kOwn, blocks_.back(), error));
    return blocks_.back();
  }
  // A session without identity or user name that has the address the messages were delivered to,
  // so it sees them by address alone.
  StoreSession Plain() {
    StoreSession s;
    s.clientAddress = kClient;
    s.ownAddress = kOwn;
    return s;
  }
  static constexpr DWORD kClient = 0x0A000001;
  static constexpr DWORD kOwn = 0x0A000002;
  MsgStore store_;
  // A deque, because push_back leaves references to its elements valid: a block returned by Put
  // can still be used after further calls.
  std::deque<StoreBlock> blocks_;
  StoreQuerySettings settings_;
};

TEST_F(StoreQuery, AListRecordHasItsExactBytes) {
  OpenStore();
  Put(4);
  blocks_.push_back(Block(5, kKindWantsAnswer));
  StoreBlock& b = blocks_.back();
  b.data = MessageData(kKindWantsAnswer, 105, u"ab\ncd", u"PRN-9");
  DWORD error = 0;
  ASSERT_TRUE(store_.StoreMsg(nullptr, kClient, kOwn, b, error));
  Bytes answer(32, 0);
  answer[17] = 1;
  answer[20] = 0x12;
  ASSERT_TRUE(store_.StoreMsgAnswered(std::span<const BYTE, 32>(answer.data(), 32), b));
  // The four request values are the number of records wanted, the start position, whether to
  // filter by requester, and the requester index. Start 0 is answered as 1, the newest message.
  const Bytes list = GetMsgList(store_, Plain(), {1, 0, 0, 0}, settings_);
  ASSERT_EQ(ListedSerials(list), (std::vector<DWORD>{5}));
  Be be;
  // The first length covers the whole packet, 224 bytes, and the last one leaves out the 16-byte
  // head, which gives 208.
  be.L(192 + 32).S(3).S(0x1000).S(0).S(0).L(192 + 16);
  be.L(2).L(1).L(1).L(0);
  PutStoredHead(be, b, store_.Entry(1));
  be.Text(Padded(u"Quillstream/NX", 20)).Text(Padded(u"abcd", 50));
  EXPECT_EQ(list, be.b);
  // The offset skips the 32 bytes before the records, then 16 of id and 12 of data head; the byte
  // is the 1 put into answer[17] above.
  EXPECT_EQ(list[32 + 28 + 1], 1) << "the reply code";
}

TEST_F(StoreQuery, ListDirectionAndNameColumnFollowTheSessionAndClientEnv) {
  OpenStore();
  for (DWORD i = 1; i <= 3; ++i) {
    blocks_.push_back(Block(i, kKindWantsAnswer));
    blocks_.back().data = MessageData(kKindWantsAnswer, 0, u"t", i == 2 ? u"PRN-2" : u"P");
    blocks_.back().qsWord = 0;
    DWORD error = 0;
    ASSERT_TRUE(store_.StoreMsg(nullptr, kClient, kOwn, blocks_.back(), error));
  }
  StoreBlock qs = Block(9, kKindWantsAnswer);
  // Only this message carries the QS mark, so it must be missing from the plain sessions' lists
  // and be the only one in the query session's.
  qs.qsWord = 1;
  DWORD error = 0;
  ASSERT_TRUE(store_.StoreMsg(nullptr, kClient, kOwn, qs, error));
  StoreSession query = Plain();
  query.queryKind = true;
  struct Case {
    const char* what;
    StoreSession session;
    DWORD clientEnv;
    std::vector<DWORD> serials;
    std::u16string nameOfSecond;
  };
  // The built-in 10 is decimal, 0x0A, and so has neither of the bits tried here: 0x10 turns the
  // order round and 0x20 puts the printer name in the name column.
  const Case cases[] = {
      {"built-in ClientEnv", Plain(), 10, {3, 2, 1}, Padded(u"Quillstream/NX", 20)},
      {"oldest first", Plain(), 0x10, {1, 2, 3}, Padded(u"Quillstream/NX", 20)},
      {"oldest first, printer column", Plain(), 0x30, {1, 2, 3}, Padded(u"PRN-2", 20)},
      {"a query session sees QS linkage only, newest first", query, 0x10, {9}, u""},
  };
  for (const auto& c : cases) {
    settings_.ClientEnv = c.clientEnv;
    const Bytes answer = GetMsgList(store_, c.session, {10, 1, 0, 0}, settings_);
    EXPECT_EQ(ListedSerials(answer), c.serials) << c.what;
    if (c.nameOfSecond.empty()) continue;
    std::u16string name;
    // Skips the 32 bytes in front, one whole record and the 52-byte head of the second. Serial 2
    // is second in both directions, so one expected name serves either order.
    for (int i = 0; i < 20; ++i) name.push_back(static_cast<char16_t>(ktr::bytes::GetBe16(answer.data() + 32 + 192 + 52 + 2 * i)));
    EXPECT_EQ(name, c.nameOfSecond) << c.what;
  }
}

TEST_F(StoreQuery, ListPagesCountAllMatchesAndFitWhatTheLibrariesTake) {
  OpenStore(160);  // 121 messages
  for (DWORD i = 1; i <= 100; ++i) Put(i);
  const Bytes page = GetMsgList(store_, Plain(), {10, 5, 0, 0}, settings_);
  EXPECT_EQ(Matches(page), 100u);
  std::vector<DWORD> expected;
  // Serial 100 is the newest, so the fifth newest is 96, and ten records run down to 87.
  for (DWORD s = 96; s >= 87; --s) expected.push_back(s);
  EXPECT_EQ(ListedSerials(page), expected) << "the 5th to 14th newest";
  EXPECT_EQ(ktr::bytes::GetBe32(page.data() + 24), 5u);

  const Bytes all = GetMsgList(store_, Plain(), {1000, 0, 0, 0}, settings_);
  // 32 + 21 * 192 is 4,064 bytes; a 22nd record would make 4,256.
  EXPECT_EQ(ListedSerials(all).size(), 21u) << "as many records as a 4,096-byte packet holds, whatever was asked";
  EXPECT_LE(all.size(), 4096u);
  EXPECT_EQ(Matches(all), 100u);

  MsgStore closed;
  MsgStore empty;
  DWORD step = 0, error = 0;
  fs::create_directories(ktr::MapWindowsPath("C:\\KTR\\SvcLog2"));
  ASSERT_TRUE(empty.Open("C:\\KTR\\SvcLog2", 6, "own", step, error));
  // A store that was never opened and one without messages give the same answer: a good status, no
  // matches, no records and start position 1.
  for (const MsgStore* s : {&closed, &empty}) {
    const Bytes none = GetMsgList(*s, Plain(), {10, 0, 0, 0}, settings_);
    Be be;
    be.L(32).S(3).S(0x1000).S(0).S(0).L(16).L(0).L(0).L(1).L(0);
    EXPECT_EQ(none, be.b);
  }
}

TEST_F(StoreQuery, RequesterFilterAndApplicationMessages) {
  OpenStore();
  Put(1, kKindWantsAnswer, "hostA");
  Put(2, kKindWantsAnswer, "hostB");
  Put(3, kKindWantsAnswer, "hostA");
  blocks_.push_back(Block(4, kKindWantsAnswer, "hostB"));
  // This bit marks the application message. It comes from hostB, so the filtered list below would
  // hold serial 4 as well if the bit did not hide it.
  blocks_.back().messageId.slotWord |= 0x1000000;
  DWORD error = 0;
  ASSERT_TRUE(store_.StoreMsg(nullptr, kClient, kOwn, blocks_.back(), error));
  EXPECT_EQ(ListedSerials(GetMsgList(store_, Plain(), {10, 0, 0, 0}, settings_)), (std::vector<DWORD>{3, 2, 1}));
  // Requester indexes follow the order in which hosts first appear: hostA is 0 and hostB is 1.
  EXPECT_EQ(ListedSerials(GetMsgList(store_, Plain(), {10, 0, 1, 1}, settings_)), (std::vector<DWORD>{2}));
  StoreSession admin = Plain();
  // An address that received nothing, so what this session sees can come only from adminFlag.
  admin.clientAddress = 0x0B000001;
  admin.adminFlag = true;
  EXPECT_EQ(ListedSerials(GetMsgList(store_, admin, {10, 0, 0, 0}, settings_)), (std::vector<DWORD>{3, 2, 1}))
      << "an administrator sees all but the application message";
}

TEST_F(StoreQuery, VisibilityByRouteKindIdentityAndUser) {
  OpenStore();
  ClientIdentity idA;
  idA.present = true;
  idA.kind = 1;
  idA.guid = UUID{1, 2, 3, {4}};
  idA.name = u"TermA";
  ClientIdentity idA2 = idA;
  idA2.name = u"terma";
  ClientIdentity idOther = idA;
  idOther.name = u"TermB";
  ClientIdentity none;

  struct Case {
    const char* what;
    BYTE routeKind;
    ClientIdentity stored;
    DWORD storedClient;
    ClientIdentity session;
    DWORD sessionClient;
    std::string user;
    std::u16string owner;
    bool visible;
  };
  // Route kind 0 compares identities if both sides have one, and otherwise non-zero client
  // addresses. Kind 1 looks only at the message's owner and the session's user, without regard to
  // case. Kind 2 wants a session without a user and then matches as kind 0 does. Other kinds stay
  // hidden.
  const Case cases[] = {
      {"0: no identities, same address", 0, none, kClient, none, kClient, "", u"", true},
      {"0: no identities, other address", 0, none, kClient, none, 0x0A000009, "", u"", false},
      {"0: no identities, address 0", 0, none, 0, none, 0, "", u"", false},
      {"0: same identity, name without case", 0, idA, kClient, idA2, 0x0A000009, "", u"", true},
      {"0: other terminal name", 0, idA, kClient, idOther, kClient, "", u"", false},
      {"0: one identity absent falls back to addresses", 0, idA, kClient, none, kClient, "", u"", true},
      {"1: owner equals the user", 1, idA, kClient, idOther, 0x0A000009, "Yamada", u"yamada", true},
      {"1: another owner", 1, idA, kClient, idA, kClient, "Yamada", u"Suzuki", false},
      {"1: the session names no user", 1, idA, kClient, idA, kClient, "", u"", false},
      {"2: no user, identity match", 2, none, kClient, none, kClient, "", u"", true},
      {"2: a session with a user", 2, none, kClient, none, kClient, "Yamada", u"", false},
      {"3: unknown route kind", 3, none, kClient, none, kClient, "", u"", false},
  };
  DWORD serial = 0;
  for (const auto& c : cases) {
    StoreBlock b = Block(++serial, kKindWantsAnswer);
    b.routeKind = c.routeKind;
    b.data = MessageData(kKindWantsAnswer, 1, u"t", u"P", c.owner);
    DWORD error = 0;
    // An absent identity is handed over as a null pointer, which stores the message with its
    // address alone.
    ASSERT_TRUE(store_.StoreMsg(c.stored.present ? &c.stored : nullptr, c.storedClient, kOwn, b, error)) << c.what;
    // The header holds a byte offset and index entries are 80 bytes long, so the division gives
    // the entry number of the message just stored.
    const DWORD newest = store_.Header().newestOffset / 80;
    StoreSession s;
    s.identity = c.session;
    s.clientAddress = c.sessionClient;
    s.ownAddress = kOwn;
    s.userName = c.user;
    EXPECT_EQ(IsMsgVisible(store_, s, store_.Entry(newest)), c.visible) << c.what;
  }
  StoreSession byAddress = Plain();
  byAddress.clientAddress = 0x0C000001;
  settings_.AdminIpAdr = 0x0C000001;
  EXPECT_TRUE(IsAdministrator(byAddress, settings_));
  settings_.AdminIpAdr = 0;
  // Both addresses are now 0 and equal, yet the session must not become an administrator.
  byAddress.clientAddress = 0;
  EXPECT_FALSE(IsAdministrator(byAddress, settings_)) << "AdminIpAdr 0 names nobody";
}

TEST_F(StoreQuery, DetailHasTheRequesterAndTheFirstTextsOrStatusThree) {
  OpenStore(6);  // four messages
  StoreBlock& b = Put(1, kKindWantsAnswer, "hostX");
  const Bytes answer = GetMsgDetail(store_, Plain(), b.messageId, settings_);
  Bytes items;
  PutText(items, kItemProduct, 0, u"Quillstream/NX");
  PutText(items, kItemText, 0, u"text");
  Be be;
  // 52 bytes of stored head, then the requester item with 8 bytes of fields and 10 for "hostX",
  // then the text items.
  const DWORD l = 52 + (8 + 10) + static_cast<DWORD>(items.size());
  be.L(l + 16).S(3).S(0x1001).S(0).S(0).L(l);
  PutStoredHead(be, b, store_.Entry(0));
  // Item lengths count their own two bytes. For "hostX" the inner length is 2 + 10 = 12 and the
  // outer one 2 + 2 + 12 = 16. The name has no terminator, whereas the product text has: 2 + 28 +
  // 2 = 32.
  be.Raw({0xD9, 0}).S(16).S(0).S(12).Text(u"hostX");
  be.Raw({kItemProduct, 0}).S(32).Text(u"Quillstream/NX").S(0);
  be.Raw({kItemText, 0}).S(12).Text(u"text").S(0);
  EXPECT_EQ(answer, be.b);

  StoreSession stranger = Plain();
  stranger.clientAddress = 0x0A0000FF;
  Be notFound;
  // Status 3 comes with an empty payload, and a message the session may not see gets the same
  // bytes as one that is gone, so the answer does not tell the two apart.
  notFound.L(16).S(3).S(0x1001).S(0).S(3).L(0);
  EXPECT_EQ(GetMsgDetail(store_, stranger, b.messageId, settings_), notFound.b) << "not visible";
  stranger.adminFlag = true;
  EXPECT_EQ(GetMsgDetail(store_, stranger, b.messageId, settings_).size(), answer.size()) << "an administrator";

  Bytes ok(32, 0);
  ok[17] = 1;
  ASSERT_TRUE(store_.StoreMsgAnswered(std::span<const BYTE, 32>(ok.data(), 32), b));
  const ktr::mscp::MessageId first = b.messageId;
  // With message 1 these make five in a store for four, so the newest takes the place of the
  // first.
  for (DWORD i = 2; i <= 5; ++i) Put(i);
  EXPECT_EQ(GetMsgDetail(store_, Plain(), first, settings_), notFound.b) << "overwritten";
}

TEST_F(StoreQuery, RequesterListsNameEachHostOnceAndCutLongListsNames) {
  OpenStore(160);
  Put(1, kKindWantsAnswer, "hostA");
  Put(2, kKindWantsAnswer, "hostBB");
  // Differs from the first host only in case, so it adds no entry and the list stays at two hosts.
  Put(3, kKindWantsAnswer, "HOSTA");
  Be be;
  be.L(16 + 16 + 4 + 12 + 4 + 10).S(3).S(0x2000).S(0).S(0).L(16 + 4 + 12 + 4 + 10);
  // The second value is the longest name length in the list, 2 + 12 = 14 for "hostBB".
  be.L(2).L(14).L(0).L(0);
  be.S(0).S(12).Text(u"hostA");
  be.S(1).S(14).Text(u"hostBB");
  EXPECT_EQ(GetReqHostList(store_, Plain(), settings_), be.b);

  Be own;
  // Index 1 is found without regard to case, but the name goes back as it was asked for, not as it
  // was stored.
  own.L(2 * 6 + 20).S(3).S(0x2001).S(0).S(0).L(2 * 6 + 4).S(1).S(14).Text(u"hostbb");
  EXPECT_EQ(GetOwnReqHost(store_, "hostbb"), own.b);
  Be unknown;
  unknown.L(2 * 2 + 20).S(3).S(0x2001).S(0).S(0).L(2 * 2 + 4).S(2).S(6).Text(u"zz");
  EXPECT_EQ(GetOwnReqHost(store_, "zz"), unknown.b) << "the number of entries in use";

  const std::string longName = "host-with-a-name-of-more-than-29-characters-";
  // 72 different hosts are now in use. Listing starts from the newest message, so the 64 places go
  // to long names and the two short ones drop out, which the exact size below relies on. The cut
  // removes the digits that tell the names apart, yet the hosts remain separate entries.
  for (DWORD i = 0; i < 70; ++i) Put(10 + i, kKindWantsAnswer, longName + std::to_string(i));
  const Bytes list = GetReqHostList(store_, Plain(), settings_);
  EXPECT_EQ(ktr::bytes::GetBe32(list.data() + 16), 64u) << "at most 64 hosts";
  EXPECT_EQ(ktr::bytes::GetBe32(list.data() + 20), 60u) << "names cut to 29 characters";
  // 29 characters take 58 bytes, and the length field counts itself as well.
  EXPECT_EQ(ktr::bytes::GetBe16(list.data() + 32 + 2), 60u);
  EXPECT_EQ(list.size(), 32u + 64 * (4 + 58));
}

TEST_F(StoreQuery, APushCarriesTheMessageWithItsRequesterItem) {
  StoreBlock b = Block(3, kKindWantsAnswer, "hostP");
  b.requesterIndex = 7;
  const Bytes push = MscpPutMsgPush(2, b, 0x80);
  const Bytes& d = b.data;
  // The main item begins at data offset 12 and its length, at 14, is counted from there, so 14 +
  // main is where the next block starts.
  const std::size_t main = ktr::bytes::GetLe16(d.data() + 14);
  Be be;
  // 16 bytes of message id, the stored data, and the inserted requester item: 8 bytes of fields
  // and 10 for "hostP".
  const DWORD payload = static_cast<DWORD>(16 + d.size() + 10 + 8);
  be.L(payload + 16).S(3).S(2).S(0).S(0).L(payload);
  be.L(b.messageId.slotWord).L(b.messageId.serial).Raw(Bytes(b.messageId.time.begin(), b.messageId.time.end()));
  be.S(b.messageId.milliseconds);
  be.Raw({d[0], d[1]}).S(ktr::bytes::GetLe16(d.data() + 2)).Raw({d[4], d[5]});
  // The last byte of the data head is the 0x80 given to the call.
  be.S(ktr::bytes::GetLe16(d.data() + 6)).Raw({d[8], d[9], d[10], 0x80});
  // The requester item goes inside the main item, behind its texts, so the main length grows by
  // the item's 18 bytes; without that a reader would look for the page block too early.
  be.Raw({d[12], d[13]}).S(static_cast<WORD>(main + 18)).Raw(Bytes(d.begin() + 16, d.begin() + 28));
  be.Raw({kItemProduct, 0}).S(32).Text(u"Quillstream/NX").S(0);
  be.Raw({kItemText, 0}).S(12).Text(u"text").S(0);
  be.Raw({0xD9, 0}).S(16).S(7).S(12).Text(u"hostP");
  const std::size_t ext = 14 + main;
  be.Raw({d[ext], d[ext + 1]}).S(ktr::bytes::GetLe16(d.data() + ext + 2));
  for (int k = 0; k < 6; ++k) be.L(0);
  be.Raw(Bytes(12, 0)).S(0).S(0);
  be.Raw({kItemSub, 1}).S(12).Text(u"PRN1").S(0);
  EXPECT_EQ(push, be.b);

  StoreBlock notice = Block(4, kKindNotice, "");
  // An empty host name adds no item, so the push is just the 16-byte head, the 16-byte id and the
  // data at its stored size.
  const Bytes p2 = MscpPutMsgPush(5, notice, 0);
  EXPECT_EQ(p2.size(), 16 + 16 + notice.data.size()) << "no host item, no page block";
  EXPECT_EQ(ktr::bytes::GetBe32(p2.data()), p2.size());

  const std::array<DWORD, 2> pair = {0x11, 2};
  Be count;
  count.L(24).S(3).S(3).S(1).S(0).L(8).L(0x11).L(2);
  // The pair adds a payload of 8 bytes; a null pointer, as below, leaves the bare 16-byte head.
  EXPECT_EQ(MscpPutCountPush(1, &pair), count.b);
  Be bare;
  bare.L(16).S(3).S(3).S(0).S(0).L(0);
  EXPECT_EQ(MscpPutCountPush(0, nullptr), bare.b);
}

TEST(StoreText, ColumnsArePaddedAndSkipZerosAndLineFeeds) {
  const Bytes d = MessageData(kKindWantsAnswer, 1, u"a\nb\nc", u"printer-name-longer-than-twenty");
  // The text functions take a record from its main item on, so the 12-byte data head is skipped.
  const std::span<const BYTE> rec = std::span(d).subspan(12);
  std::array<char16_t, 20> name{};
  GetD4Text(rec, name);
  EXPECT_EQ(std::u16string(name.begin(), name.end()), Padded(u"Quillstream/NX", 20));
  std::array<char16_t, 50> text{};
  GetD5Text(rec, text);
  EXPECT_EQ(std::u16string(text.begin(), text.end()), Padded(u"abc", 50));
  std::array<char16_t, 20> printer;
  // Filled beforehand so that a character left unwritten would show; the name is longer than the
  // column and is cut at 20 without a terminator.
  printer.fill(u'.');
  GetSubItemText(rec, 1, printer);
  EXPECT_EQ(std::u16string(printer.begin(), printer.end()), u"printer-name-longer-");
  std::array<char16_t, 4> missing = {u'x', u'x', u'x', u'x'};
  // Only 20 bytes of the record are passed, so the sub item cannot be reached and the buffer must
  // keep its x characters.
  GetSubItemText(std::span(d).subspan(12, 20), 1, missing);
  EXPECT_EQ(std::u16string(missing.begin(), missing.end()), u"xxxx") << "a record cut before its page block";
  // A record whose main item claims more than it has: the walks stop at its end.
  Bytes broken(rec.begin(), rec.end());
  // The length bytes are little-endian, so the main item now claims 0x7FFF, or 32,767 bytes, far
  // more than the span holds.
  broken[2] = 0xFF;
  broken[3] = 0x7F;
  GetD5Text(broken, text);
  EXPECT_EQ(std::u16string(text.begin(), text.end()), Padded(u"abc", 50));
}

}  // namespace
}  // namespace zt4k
