// The conversation with the message service: the SNDM message as the service
// reads it, the reply flow against a stand-in service on the mailslots, and
// START and the message-control slot against the real service program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/msgfmt/sndm.h"
#include "Mon/ktrsndmg/nt/sender_conv.h"
#include "Mon/ktrsndmg/nt/sender_hosts.h"
#include "Mon/ktrsndmg/nt/sender_sndm.h"
#include "Mon/ktrsndmg/nt/tests/service_peer.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/helpers.h"

namespace {

using namespace ktr::snd;
using ktr::sndtest::Get16;
using ktr::sndtest::Get32;
using ktr::sndtest::PeerScript;
using ktr::sndtest::ServicePeer;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

// A record with a message for the client 127.0.0.2, no log.
struct Message {
  // The document name stays empty on purpose of the checks below, which expect the built-in title
  // for it. Tests change `rec` after construction and read results from it, so `record` must go on
  // referring to the same bytes.
  Message() {
    rec = std::make_unique<SndMsgRec>();
    std::memset(rec->Bytes, 0, sizeof rec->Bytes);
    rec->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
    rec->SetText(Ofs::PrinterName, Width::PrinterName, u"GR Printer");
    rec->SetText(Ofs::UserName, Width::UserName, u"alice");
    rec->SetWord(Ofs::ErrKind, 3000);
    rec->SetWord(Ofs::AllPage, 20);
    rec->SetWord(Ofs::StpPage, 4);
    rec->SetWord(Ofs::LogKind, 2);
    std::strcpy(reinterpret_cast<char*>(rec->Bytes + Ofs::MsgText), "Paper out");
    record = std::make_unique<SenderRecord>(*rec);
    log = std::make_unique<SenderLog>(*rec);
    params.Printer = "GR Printer";
    params.Owner = "alice";
    params.PrtClt = "127.0.0.2";
    params.PrtSrv = "127.0.0.1";
    ctx = std::make_unique<SenderContext>(SenderContext{SenderKind::Wa, "4000000001", *record, *log, params, {}});
    // The client is the first entry, and ReplyDest counts from 1, so the reply destination is the
    // client 127.0.0.2.
    ctx->Routes.Entries = {"127.0.0.2", "127.0.0.1"};
    ctx->Routes.ReplyDest = 1;
  }
  // Declared first, so it is set up before the other members and torn down after them. The order
  // below matters too: `ctx` goes before the objects it was built from, and `rec` goes after its
  // users.
  SocketsInUse sockets;
  std::unique_ptr<SndMsgRec> rec;
  std::unique_ptr<SenderRecord> record;
  std::unique_ptr<SenderLog> log;
  SendParams params;
  std::unique_ptr<SenderContext> ctx;
};

// The record part of an SNDM message, read by the layout.
struct ReadRecord {
  std::vector<std::uint8_t> r;
  std::size_t page = 0;
  // The field at offset 14 holds the distance from itself to the page block, hence the 14 added to
  // it.
  explicit ReadRecord(std::vector<std::uint8_t> bytes) : r(std::move(bytes)) { page = 14 + Get16(r, 14); }
  // A button list is 12 bytes: the codes from the front, zeros behind them, and the default button
  // in the ninth byte.
  std::vector<std::uint8_t> Buttons(std::size_t at) const { return {r.begin() + at, r.begin() + at + 12}; }
  // Items (type, sub, text) from `at` to `end`.
  std::vector<std::tuple<int, int, std::u16string>> Items(std::size_t at, std::size_t end) const {
    std::vector<std::tuple<int, int, std::u16string>> out;
    while (at + 4 <= end) {
      // The length counts its own two bytes, the text and a two-byte terminator. For "x" it is 6:
      // the loop takes one character, and the next item starts 2 + 6 = 8 bytes further on.
      const std::size_t length = Get16(r, at + 2);
      std::u16string text;
      for (std::size_t k = 0; k + 2 < length - 2; k += 2) text.push_back(static_cast<char16_t>(Get16(r, at + 4 + k)));
      out.emplace_back(r[at], r[at + 1], text);
      at += 2 + length;
    }
    return out;
  }
};

// Builds the message, checks its 16-byte head and returns the part behind the routing. Failed
// checks are reported without stopping the test, so callers look at the size of the result before
// relying on its fields.
std::vector<std::uint8_t> RecordOf(Message& m, const SndmBuildInput& in) {
  std::vector<BYTE> message;
  EXPECT_EQ(BuildSndmRequest(*m.record, m.params, in, message), 0);
  if (message.size() < 16) return {};
  EXPECT_EQ(Get16(message, 0), message.size());
  EXPECT_EQ(Get16(message, 4), 0x1010);
  EXPECT_EQ(Get16(message, 6), in.answerWanted ? 0 : 1);
  EXPECT_EQ(Get16(message, 8), 48);
  EXPECT_EQ(Get16(message, 10), 16);
  // The second word of the payload is the offset of the record, counted from the payload's start
  // and not from the message's, so 16 is added again below.
  const std::uint32_t routing = Get32(message, 16 + 4);
  return {message.begin() + 16 + routing, message.end()};
}

// Gives the pattern number straight to the builder, without ChooseButtonPattern. In each row the
// default is the first button, and the choice list appears exactly where the row has button 2,
// Operate.
TEST(SndmMessage, ButtonsByPattern) {
  const struct {
    int pattern;
    std::vector<std::uint8_t> buttons;
    bool choices;
  } cases[] = {
      {0, {1, 2, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0}, true},  {1, {4, 3, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}, false},
      {4, {3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, false}, {5, {1, 2, 4, 3, 0, 0, 0, 0, 1, 0, 0, 0}, true},
      {7, {2, 4, 3, 0, 0, 0, 0, 0, 2, 0, 0, 0}, true},  {9, {4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Message m;
    // One changed printer name gives the choice list something to offer. It is set for the
    // patterns without a list too, which shows that the pattern decides and not the name.
    m.rec->SetText(Ofs::ChgPrtName, Width::ChgPrtNameEntry, u"GR2");
    SndmBuildInput in;
    in.destinations = {"127.0.0.2"};
    in.replyDest = 1;
    in.answerWanted = true;
    in.number = 3000;
    in.pattern = c.pattern;
    in.text = "Paper out";
    ReadRecord r(RecordOf(m, in));
    ASSERT_GT(r.r.size(), 16u);
    EXPECT_EQ(Get16(r.r, 2), 10);
    EXPECT_EQ(Get16(r.r, 12), 1) << "the button part";
    EXPECT_EQ(r.r[4], 0);
    EXPECT_EQ(Get16(r.r, 6), 3000);
    EXPECT_EQ(r.r[10], 2);
    EXPECT_EQ(r.Buttons(16), c.buttons);
    // The page block takes 44 bytes; this must hold before its fields and the items behind it are
    // read.
    ASSERT_LE(r.page + 44, r.r.size());
    EXPECT_EQ(Get16(r.r, r.page), 2);
    // This length runs from its own position to the end of the record, so it covers the names and
    // choices as well as the page block.
    EXPECT_EQ(Get16(r.r, r.page + 2), r.r.size() - r.page - 2);
    // The 20 and 4 are the AllPage and StpPage values that Message puts in the record.
    EXPECT_EQ(Get32(r.r, r.page + 4), 20u);
    EXPECT_EQ(Get32(r.r, r.page + 8), 4u);
    // The job's names stand behind the page block, where the service's
    // store and lists read them; the choices follow them.
    const auto behind = r.Items(r.page + 44, r.r.size());
    // Three names are there in either case; a choice list adds the entry for no change and the one
    // for GR2, which makes five.
    ASSERT_EQ(behind.size(), c.choices ? 5u : 3u);
    EXPECT_EQ(behind[0], std::make_tuple(215, 1, std::u16string(u"GR Printer")));
    EXPECT_EQ(behind[1], std::make_tuple(215, 3, std::u16string(u"無題")));
    EXPECT_EQ(behind[2], std::make_tuple(215, 4, std::u16string(u"alice")));
    if (c.choices) {
      // The choice list has its own button list inside the page block, apart from the one at
      // offset 16. The count at offset 40 includes the entry for no change, so one printer gives
      // 2.
      EXPECT_EQ(r.Buttons(r.page + 28), (std::vector<std::uint8_t>{1, 3, 4, 6, 7, 0, 0, 0, 1, 0, 0, 0}));
      EXPECT_EQ(Get16(r.r, r.page + 40), 2);
      EXPECT_EQ(behind[3], std::make_tuple(216, 0, std::u16string(u"（変更しない）")));
      EXPECT_EQ(behind[4], std::make_tuple(216, 1, std::u16string(u"1) GR2")));
    } else {
      EXPECT_EQ(Get16(r.r, r.page + 40), 0);
    }
    // The head items start behind the button list, at 16 + 12 = 28, and end where the page block
    // begins. Two items mean that no button label was sent.
    const auto items = r.Items(28, r.page);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], std::make_tuple(212, 0, std::u16string(u"Quillstream/NX")));
    EXPECT_EQ(items[1], std::make_tuple(213, 0, std::u16string(u"Paper out")));
  }
}

TEST(SndmMessage, ButtonLabelsOnlyWhenTheSiteChangedThem) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char dir[] = "C:\\KTR";
  // The size covers the terminator, which belongs to a REG_SZ value.
  ASSERT_EQ(RegSetValueExA(key, "Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir), ERROR_SUCCESS);
  RegCloseKey(key);
  std::filesystem::create_directories(ktr::MapWindowsPath(std::string_view("C:\\KTR")));
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the message is built. Section 1 repeats the built-in label; only section 3 differs from
  // it.
  std::ofstream(ktr::MapWindowsPath(std::string_view("C:\\KTR\\ktrbtnnm.ini")), std::ios::binary)
      << ktr::Utf8ToAnsi("[1]\r\n1=続行\r\n[3]\r\n3=DeleteTheJobNow\r\n");
  Message m;
  SndmBuildInput in;
  in.destinations = {"127.0.0.2"};
  in.answerWanted = true;
  in.pattern = 3;  // continue, delete
  in.text = "x";
  ReadRecord r(RecordOf(m, in));
  std::vector<std::tuple<int, int, std::u16string>> labels;
  // The items of type 214 are the button labels; their second number is the button code, here 3
  // for delete.
  for (const auto& item : r.Items(28, r.page))
    if (std::get<0>(item) == 214) labels.push_back(item);
  ASSERT_EQ(labels.size(), 1u) << "the continue label is the built-in one";
  // Of the site's longer label, the item carries the first eight characters.
  EXPECT_EQ(labels[0], std::make_tuple(214, 3, std::u16string(u"DeleteTh")));
}

// The record is given a button pattern and a changed printer name, which a notice must ignore. The
// page numbers 20 and 4 from Message must come out as 0 as well.
TEST(SndmMessage, NoticeHasOneButtonNoPagesNoChoices) {
  Message m;
  m.rec->SetWord(Ofs::BtnPtn, 5);
  m.rec->SetText(Ofs::ChgPrtName, Width::ChgPrtNameEntry, u"GR2");
  SndmBuildInput in;
  in.destinations = {"127.0.0.2"};
  in.number = 12;
  in.text = "Printing";
  ReadRecord r(RecordOf(m, in));
  ASSERT_GT(r.r.size(), 16u);
  EXPECT_EQ(r.r[4], 1);
  EXPECT_EQ(r.r[10], 1);
  // The single button is Acknowledge, code 8, which is also the default.
  EXPECT_EQ(r.Buttons(16), (std::vector<std::uint8_t>{8, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_EQ(Get32(r.r, r.page + 4), 0u);
  EXPECT_EQ(Get32(r.r, r.page + 8), 0u);
  EXPECT_EQ(Get16(r.r, r.page + 40), 0);
  // The record ends with the page block: unlike a reply message, a notice carries no job names
  // behind it.
  EXPECT_EQ(r.r.size(), r.page + 44);
}

TEST(SndmMessage, RoutingLeavesOutWhatDoesNotConvert) {
  Message m;
  SndmBuildInput in;
  in.destinations = {"no.such.host.invalid", "127.0.0.2", "127.0.0.3"};
  // Entry 2 is 127.0.0.2. Once the host that does not resolve is dropped, the same destination is
  // number 1, so the number has to be counted again and not copied.
  in.replyDest = 2;
  in.answerWanted = true;
  in.text = "x";
  std::vector<BYTE> message;
  ASSERT_EQ(BuildSndmRequest(*m.record, m.params, in, message), 0);
  // The decoder takes the payload, so the 16-byte head is skipped.
  const auto decoded = ktr::msg::DecodeSndmPayload(std::span<const BYTE>(message).subspan(16));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->routing.destinations.size(), 2u);
  EXPECT_EQ(decoded->routing.destinations[0].address, 0x7F000002u);
  EXPECT_EQ(decoded->routing.destinations[1].address, 0x7F000003u);
  EXPECT_EQ(decoded->routing.replyDestination, 1);
  EXPECT_EQ(decoded->routing.several, 1);
  EXPECT_EQ(decoded->routing.flags, 0x05);
  EXPECT_EQ(decoded->routing.owner, "alice");

  in.destinations = {"no.such.host.invalid"};
  EXPECT_EQ(BuildSndmRequest(*m.record, m.params, in, message), -2);
}

// The text alone would need 4,000 bytes as two-byte characters and the eight names another 800,
// which is more than the message limit. The build must still succeed by shortening, with no choice
// left out.
TEST(SndmMessage, ChoicesThatDoNotFitAreCutToOneShare) {
  Message m;
  std::u16string longChoice(50, u'漢');
  for (std::size_t n = 0; n < 8; ++n)
    m.rec->SetText(Ofs::ChgPrtName + n * Width::ChgPrtNameEntry, Width::ChgPrtNameEntry, longChoice);
  SndmBuildInput in;
  in.destinations = {"127.0.0.2"};
  in.replyDest = 1;
  in.answerWanted = true;
  in.text = std::string(2000, 'a');
  std::vector<BYTE> message;
  ASSERT_EQ(BuildSndmRequest(*m.record, m.params, in, message), 0);
  EXPECT_LE(message.size(), 4096u);
  // Finds the record as RecordOf does, but from the message itself, because its total size is
  // checked too.
  ReadRecord r({message.begin() + 16 + Get32(message, 20), message.end()});
  auto items = r.Items(r.page + 44, r.r.size());
  ASSERT_EQ(items.size(), 3u + 9u) << "the job's three names, then the choices";
  // Safe only after the count above is asserted. What remains is the entry for no change and the
  // eight printers.
  items.erase(items.begin(), items.begin() + 3);
  const std::size_t share = std::get<2>(items[1]).size();
  EXPECT_LT(share, 4u + 50u);
  // Starts at 1 because entry 0 is the one for no change, whose text may be shorter than the
  // share.
  for (std::size_t n = 1; n < items.size(); ++n) EXPECT_EQ(std::get<2>(items[n]).size(), share) << n;
}

// ---- the conversation against a stand-in service ---------------------------------

class Conversing : public ::testing::Test {
 protected:
  // Short waits keep the cases with a silent peer brief. The answer limit stays well above the
  // probe, so several probes fit into one wait for the operator.
  void SetUp() override {
    ConvTimeouts t;
    t.start = 500;
    t.sndm = 500;
    t.answerProbe = 200;
    t.answerLimit = 2000;
    t.end = 500;
    SetConversationTimeouts(t);
  }
  // The timeouts are set outside the test object and would otherwise stay in force for later
  // tests.
  void TearDown() override { SetConversationTimeouts(ConvTimeouts{}); }
};

TEST_F(Conversing, AnsweredMessageLeavesTheReplyInTheRecord) {
  Message m;
  // Set in the tests that look at the reply alone; the two tests about a message's delivery to the
  // client leave it at 0.
  m.rec->SetWord(Ofs::NonNMsg, 1);
  PeerScript script;
  script.page = 9;
  ServicePeer peer(script);
  ASSERT_TRUE(peer.Ok());
  EXPECT_EQ(ServiceReplyFlow(*m.ctx), 0);
  EXPECT_EQ(m.rec->Word(Ofs::Reply), 10000u);
  EXPECT_EQ(m.rec->Word(Ofs::RestartPage), 9u);
  EXPECT_EQ(m.rec->Word(Ofs::PageKind), 1u);
  EXPECT_EQ(m.rec->Word(Ofs::MsgId), ServicePeer::kMessageId);
  // START: inbox name and host; END: the message reference's first word.
  const auto start = peer.Seen().start;
  // A 16-byte head and the 2-byte length of the inbox name make 18 bytes, the least that the reads
  // below need.
  ASSERT_GE(start.size(), 18u);
  EXPECT_EQ(Get16(start, 4), 0x1000);
  EXPECT_EQ(Get16(start, 8), 48);
  EXPECT_EQ(Get16(start, 10), 2);
  // The name is made of the context's id 4000000001 and ".snd". Its length field counts the
  // terminator, hence the + 1 below.
  const std::string inbox = "\\\\.\\mailslot\\zt4kktr\\4000000001.snd";
  EXPECT_EQ(Get16(start, 16), inbox.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(start.data() + 18), inbox.size()), inbox);
  EXPECT_EQ(start.back(), 0);
  const auto end = peer.Seen().end;
  // A head of 16 bytes and one word, the slot that the peer gave out at START. The SNDM message
  // has to carry the same word at the start of its payload.
  ASSERT_EQ(end.size(), 20u);
  EXPECT_EQ(Get32(end, 16), ServicePeer::kSlot);
  ASSERT_FALSE(peer.Seen().sndm.empty());
  EXPECT_EQ(Get32(peer.Seen().sndm, 16), ServicePeer::kSlot);
}

// Choices count from 1, and 0 means none: choice 2 with kind 1 gives 10005 and leaves "second" in
// ChgAddress, and choice 1 with kind 6 gives 10004 and "first". PageKind is 1 for kinds 1, 6 and 9
// and 0 for kinds 3 and 4.
TEST_F(Conversing, AnswerKindsGiveTheirReplyWords) {
  const struct {
    std::uint8_t kind, sub;
    std::uint16_t choice;
    DWORD reply, pageKind;
    std::u16string chosen;
  } cases[] = {{1, 1, 0, 10000, 1, u""}, {1, 0, 2, 10005, 1, u"second"}, {3, 0, 0, 10001, 0, u""},
               {4, 0, 0, 10003, 0, u""}, {6, 0, 1, 10004, 1, u"first"},   {9, 0, 0, 10005, 1, u""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Message m;
    m.rec->SetWord(Ofs::NonNMsg, 1);
    m.rec->SetText(Ofs::ChgPrtName, Width::ChgPrtNameEntry, u"first");
    // The names lie one after the other, each ChgPrtNameEntry wide, so the second starts one width
    // further on.
    m.rec->SetText(Ofs::ChgPrtName + Width::ChgPrtNameEntry, Width::ChgPrtNameEntry, u"second");
    PeerScript script;
    script.kind = c.kind;
    script.sub = c.sub;
    script.choice = c.choice;
    ServicePeer peer(script);
    ASSERT_TRUE(peer.Ok());
    EXPECT_EQ(ServiceReplyFlow(*m.ctx), 0);
    EXPECT_EQ(m.rec->Word(Ofs::Reply), c.reply);
    EXPECT_EQ(m.rec->Word(Ofs::PageKind), c.pageKind);
    EXPECT_EQ(m.rec->TextView(Ofs::ChgAddress, Width::ChgAddress), c.chosen);
  }
}

// Result and reply word have to be read together. Failures up to the acknowledgement of the
// message leave the reply at 0, later ones set 10008 or 10009; result 61 occurs with both 0 and
// 10009. The value 74 is the character code of J.
TEST_F(Conversing, FailuresGiveTheirResults) {
  const struct {
    const char* name;
    bool service;
    PeerScript script;
    int result;
    DWORD reply;
  } cases[] = {
      {"no service", false, {}, 61, 0},
      {"START never answered", true, {.answerStart = false}, 62, 0},
      {"START refused", true, {.startStatus = 10}, 62, 0},
      {"QS linkage not supported", true, {.capabilities = 0x03}, 69, 0},
      {"SNDM never answered", true, {.answerSndm = false}, 64, 0},
      {"message refused", true, {.sndmStatus = 14}, 68, 0},
      {"held: letter J, answered later", true, {.sndmStatus = 8}, 74, 10000},
      {"no answer and no next entry", true, {.receivingHost = 0x7F000001, .rsltStatus = 13}, 0, 10008},
      {"never answered: own bound", true, {.answerRslt = false}, 65, 10008},
      {"the slot went before the acknowledgement, another of its number came", true,
       {.slotReplaced = PeerScript::Replace::SndmReply}, 61, 0},
      {"the slot went before the answer, another of its number came", true,
       {.slotReplaced = PeerScript::Replace::Answer}, 61, 10009},
      {"asked again, then the service went: the message went with it", true,
       {.rsltStatus = 7, .slotGoneAfterAnswer = true}, 61, 10009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.rec->SetWord(Ofs::NonNMsg, 1);
    // The kind matters for the row with capabilities 0x03, which must end in 69; the other rows
    // show that it does no harm when the peer supports it.
    m.rec->SetByte(Ofs::MsgKind, ktr::sndmsg::Linkage::QS);
    // Stays null in the first row, so that nobody is listening. In the other rows the peer lives
    // for one case and is gone before the next one starts.
    std::unique_ptr<ServicePeer> peer;
    if (c.service) peer = std::make_unique<ServicePeer>(c.script);
    EXPECT_EQ(ServiceReplyFlow(*m.ctx), c.result);
    EXPECT_EQ(m.rec->Word(Ofs::Reply), c.reply);
  }
}

// The destinations an SNDM lists (addresses) and its reply-destination number.
std::pair<std::vector<std::uint32_t>, int> ListedIn(const std::vector<std::uint8_t>& sndm) {
  const auto decoded = ktr::msg::DecodeSndmPayload(std::span<const BYTE>(sndm).subspan(16));
  if (!decoded) return {};
  std::vector<std::uint32_t> out;
  for (const auto& d : decoded->routing.destinations) out.push_back(d.address);
  return {out, decoded->routing.replyDestination};
}

TEST_F(Conversing, UnansweredMessageMovesOnOrStartsOver) {
  const struct {
    const char* name;
    std::uint32_t status;
    std::uint32_t receivingHost;
    std::vector<std::uint32_t> second;
    int secondReply;
  } cases[] = {
      {"no answer at the client: on to the next entry", 13, 0x7F000002, {0x7F000001}, 0},
      {"asked again: from the first entry", 7, 0x7F000002, {0x7F000002, 0x7F000001}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.rec->SetWord(Ofs::NonNMsg, 1);
    PeerScript script;
    script.rsltStatus = c.status;
    script.receivingHost = c.receivingHost;
    ServicePeer peer(script);
    ASSERT_TRUE(peer.Ok());
    EXPECT_EQ(ServiceReplyFlow(*m.ctx), 0);
    EXPECT_EQ(m.rec->Word(Ofs::Reply), 10000u) << "answered the second time";
    const auto sndms = peer.Seen().sndms;
    // Must hold before the second message is looked at.
    ASSERT_EQ(sndms.size(), 2u);
    EXPECT_EQ(ListedIn(sndms[0]), std::make_pair(std::vector<std::uint32_t>{0x7F000002, 0x7F000001}, 1));
    EXPECT_EQ(ListedIn(sndms[1]), std::make_pair(c.second, c.secondReply));
    // The second message carries the first one's reference.
    EXPECT_EQ(Get32(sndms[1], 16), ServicePeer::kSlot);
  }
}

// The message reached a host that is not the client's: a notice follows to
// the client, and the operator's answer that comes meanwhile is not lost.
TEST_F(Conversing, FollowUpNoticeToTheClientKeepsAnEarlyAnswer) {
  Message m;
  std::strcpy(reinterpret_cast<char*>(m.rec->Bytes + Ofs::MsgText2), "Sent to the operator");
  m.rec->SetWord(Ofs::MsgClassNo, 300);
  PeerScript script;
  script.receivingHost = 0x7F000003;
  ServicePeer peer(script);
  ASSERT_TRUE(peer.Ok());
  EXPECT_EQ(ServiceReplyFlow(*m.ctx), 0);
  EXPECT_EQ(m.rec->Word(Ofs::Reply), 10000u);
  // The notice has its own result field, so its outcome does not overwrite the operator's reply.
  EXPECT_EQ(m.rec->Int(Ofs::NoticeResult), 0);
  const auto sndms = peer.Seen().sndms;
  ASSERT_EQ(sndms.size(), 2u);
  EXPECT_EQ(Get16(sndms[1], 6), 1) << "the second is a notice";
  // Only the client is listed, not the whole route list, and it is number 1 in that list.
  EXPECT_EQ(ListedIn(sndms[1]), std::make_pair(std::vector<std::uint32_t>{0x7F000002}, 1));
  ReadRecord notice({sndms[1].begin() + 16 + Get32(sndms[1], 20), sndms[1].end()});
  // The number is MsgClassNo and not ErrKind 3000, in step with the second text that
  // BuildMessageText chooses for a notice.
  EXPECT_EQ(Get16(notice.r, 6), 300);
}

TEST_F(Conversing, ReceivingHostThatIsTheClientGivesLetterH) {
  Message m;
  PeerScript script;
  script.receivingHost = 0x7F000002;  // 127.0.0.2, the client
  ServicePeer peer(script);
  ASSERT_TRUE(peer.Ok());
  // 72 is the character code of H. The flow returns it and also leaves it in DeliveryState, while
  // the operator's answer is still taken as usual.
  EXPECT_EQ(ServiceReplyFlow(*m.ctx), 72);
  EXPECT_EQ(m.rec->Word(Ofs::Reply), 10000u);
  EXPECT_EQ(m.rec->Word(Ofs::DeliveryState), 72u);
}

// Most delivered rows switch off the operator's answer and still end with 0 or 72, so a notice
// does not depend on one. Passes 2 and 3 leave 9999 in DeliveryState whatever their result; pass 4
// leaves its result there. In the last pass 3 row, 0x1D lacks bit 0x02 of the full 0x1F, and the
// printerOwn flag no longer counts.
TEST_F(Conversing, NoticePassesByTheirResults) {
  const struct {
    const char* name;
    int pass;
    PeerScript script;
    int result;
    DWORD delivery;
  } cases[] = {
      {"pass 2 delivered", 2, {.answerRslt = false}, 0, 9999},
      {"pass 2 not acknowledged", 2, {.answerSndm = false}, 73, 9999},
      {"pass 3 not acknowledged", 3, {.answerSndm = false}, 71, 9999},
      {"pass 3 reached the client", 3, {.receivingHost = 0x7F000002, .answerRslt = false}, 72, 9999},
      {"pass 3 reached another host", 3, {.receivingHost = 0x7F000003, .answerRslt = false}, 0, 9999},
      {"pass 3 printer's own by the service", 3,
       {.receivingHost = 0x7F000003, .printerOwn = 1, .answerRslt = false}, 72, 9999},
      {"pass 3 flag without its capability", 3,
       {.capabilities = 0x1D, .receivingHost = 0x7F000003, .printerOwn = 1, .answerRslt = false}, 0, 9999},
      {"pass 4 delivered", 4, {.answerRslt = false}, 0, 0},
      {"pass 4 not acknowledged", 4, {.answerSndm = false}, 73, 73},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    // A value from 200 up makes BuildMessageText add the host line in pass 2.
    m.rec->SetWord(Ofs::ErrKind, 400);
    m.ctx->Routes.Entries = {"127.0.0.2"};
    ServicePeer peer(c.script);
    ASSERT_TRUE(peer.Ok());
    EXPECT_EQ(ServiceNoticeFlow(*m.ctx, c.pass), c.result);
    EXPECT_EQ(m.rec->Word(Ofs::DeliveryState), c.delivery);
    // The flag marks pass 3 whether or not the notice was delivered.
    EXPECT_EQ(m.rec->Word(Ofs::PassFlag), c.pass == 3 ? 1u : 0u);
    const auto sndm = peer.Seen().sndm;
    ASSERT_GE(sndm.size(), 16u);
    EXPECT_EQ(Get16(sndm, 6), 1) << "a notice";
    // Holds for the rows without an acknowledgement too: a failed notice must still end its
    // session.
    ASSERT_FALSE(peer.Seen().end.empty()) << "the session was closed";
  }
}

// The test plays the program that asks for the cancel. Statuses 0, 3 and 4 end the wait with 54;
// with 9 the message is not withdrawn, and the wait runs out with 65. The requester gets argument
// 0 only for status 0, else 1 and a detail number.
TEST_F(Conversing, CancelRequestIsActedOnInTheAnswerWait) {
  const struct {
    std::uint32_t canmStatus;
    int result;
    std::uint16_t argument;
    std::uint32_t detail;
  } cases[] = {{0, 54, 0, 0}, {4, 54, 1, 246}, {3, 54, 1, 248}, {9, 65, 1, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canmStatus);
    Message m;
    m.rec->SetWord(Ofs::NonNMsg, 1);
    HANDLE can = nullptr;
    // Must exist before the flow runs, because the answer to the cancel request is sent to this
    // mailslot.
    ASSERT_EQ(KLOR_CreateMailslot("\\\\.\\mailslot\\zt4kktr\\4000000001.can", 0, &can), 0u);
    PeerScript script;
    script.answerRslt = false;
    script.cancelEarly = true;
    script.canmStatus = c.canmStatus;
    {
      ServicePeer peer(script);
      ASSERT_TRUE(peer.Ok());
      EXPECT_EQ(ServiceReplyFlow(*m.ctx), c.result);
      // The message was sent before it was withdrawn, with its reference.
      EXPECT_FALSE(peer.Seen().sndm.empty());
      const auto canm = peer.Seen().canm;
      // The head and 20 bytes of payload, which begins with the slot and the message id that
      // together name the message to withdraw.
      ASSERT_EQ(canm.size(), 36u);
      EXPECT_EQ(Get16(canm, 8), 48);
      EXPECT_EQ(Get16(canm, 10), 16);
      EXPECT_EQ(Get32(canm, 16), ServicePeer::kSlot);
      EXPECT_EQ(Get32(canm, 20), ServicePeer::kMessageId);
    }
    // Larger than the 20 bytes expected, so that a longer answer would show up in `got`.
    std::vector<std::uint8_t> answer(64, 0);
    DWORD got = 0;
    // The answer was queued during the flow, so it can be read after the peer is gone.
    ASSERT_EQ(KLOR_ReadMailslot(can, answer.data(), static_cast<DWORD>(answer.size()), &got), 0u);
    ASSERT_EQ(got, 20u);
    EXPECT_EQ(Get16(answer, 4), 0xF001);
    EXPECT_EQ(Get16(answer, 6), c.argument);
    EXPECT_EQ(Get16(answer, 10), 63);
    EXPECT_EQ(Get32(answer, 16), c.detail);
    // A withdrawn message has no reply; one that timed out after the refused cancel has 10009.
    EXPECT_EQ(m.rec->Word(Ofs::Reply), c.result == 54 ? 0u : 10009u);
    // Frees the name, which the next case creates again.
    KLOR_CloseMailslot(can);
  }
}

// ---- the real service ------------------------------------------------------------

DWORD RunTool(std::vector<std::string> args) {
  auto p = ktr::Process::Start(ktr::testing::BinDir() / "ktrsc", args);
  // 9999 stands for a tool that did not start or did not finish in time, so a caller expecting
  // exit code 0 sees a failure.
  if (!p.Valid() || p.Wait(60000) != WAIT_OBJECT_0) return 9999;
  return p.ExitCode();
}

TEST(RealService, StartGivesASlotAndEndReleasesIt) {
  const char* serviceName = "Message Service(ZT4K)";
  HKEY key = nullptr;
  ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4\\ZT4KM", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD port = 0;  // the service takes a free port; only its mailslots are used here
  RegSetValueExA(key, "PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4);
  const std::string logPath = "C:\\KTR\\SvcLog";
  RegSetValueExA(key, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(logPath.c_str()),
                 static_cast<DWORD>(logPath.size() + 1));
  RegCloseKey(key);
  ASSERT_EQ(RunTool({"create", serviceName, (ktr::testing::BinDir() / "Zt4kmmng").string()}), 0u);
  ASSERT_EQ(RunTool({"start", serviceName}), 0u);
  // A successful start command does not mean that the mailslots are there yet, so the test polls
  // until the service's main request slot can be opened.
  ASSERT_TRUE(ktr::testing::WaitUntil([] {
    HANDLE h = nullptr;
    const bool ready = KLOR_OpenMailslot("\\\\.\\mailslot\\zt4kklor\\svc_main.req", &h) == 0;
    KLOR_CloseMailslot(h);
    return ready;
  }));

  Message m;
  // Back to the default timeouts, which the real service is tested with, instead of the short ones
  // for the peer.
  SetConversationTimeouts({});
  {
    // The inner scope ends this conversation completely before the second one is built on the same
    // context.
    Conversation conv(*m.ctx);
    ASSERT_EQ(conv.OpenServiceSession(), 0);
    EXPECT_EQ(conv.Slot(), 1u);
    EXPECT_EQ(conv.Capabilities(), 0x1F);
    EXPECT_TRUE(conv.SessionOpen());
    HANDLE h = nullptr;
    // The message-control slot can be opened while the session is open; its name is derived from
    // the slot number.
    EXPECT_EQ(KLOR_OpenMailslot(MsgCtlSlotName(conv.Slot()).c_str(), &h), 0u);
    KLOR_CloseMailslot(h);
    conv.CloseServiceSession();
    EXPECT_FALSE(conv.SessionOpen());
  }
  // The END released the slot: the next message gets slot 1 again.
  {
    Conversation conv(*m.ctx);
    ASSERT_EQ(conv.OpenServiceSession(), 0);
    EXPECT_EQ(conv.Slot(), 1u);
    conv.CloseServiceSession();
  }
  // Neither of the two conversations may have noted an error in the record they share.
  EXPECT_EQ(m.rec->Half(Ofs::FirstErrorKind), 0);
  EXPECT_EQ(RunTool({"stop", serviceName}), 0u);
  RunTool({"delete", serviceName});
}

}  // namespace
