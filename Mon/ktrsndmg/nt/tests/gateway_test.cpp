// ktrsndsv's route to a message service on another computer: the
// conversation through the gateway thread, which carries each mailslot
// message over MSCP to a stand-in remote service and brings its answers back;
// then the program itself, with a cancel program during the answer wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "Mon/ktrsndmg/nt/sender_conv.h"
#include "Mon/ktrsndmg/nt/sender_gateway.h"
#include "Mon/ktrsndmg/nt/sender_hosts.h"
#include "Mon/ktrsndmg/nt/tests/mscp_peer.h"
#include "outside/common/standin.h"
#include "platform/base/byte_order.h"
#include "platform/base/paths.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace ktr::snd;
using ktr::sndtest::Act;
using ktr::sndtest::MscpPeer;
using ktr::sndtest::MscpRequest;
using ktr::sndtest::MscpScript;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

constexpr char kArgument[] = "4000000002";

std::uint16_t Le16(const std::vector<std::uint8_t>& v, std::size_t at) { return ktr::bytes::GetLe16(v.data() + at); }
std::uint32_t Le32(const std::vector<std::uint8_t>& v, std::size_t at) { return ktr::bytes::GetLe32(v.data() + at); }

// A message for ktrsndsv: the record names the remote service, no log.
struct RemoteMessage {
  explicit RemoteMessage(std::uint16_t port, std::u16string host = u"127.0.0.1") {
    rec = std::make_unique<SndMsgRec>();
    std::memset(rec->Bytes, 0, sizeof rec->Bytes);
    rec->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
    rec->SetText(Ofs::PrinterName, Width::PrinterName, u"GR Printer");
    rec->SetText(Ofs::UserName, Width::UserName, u"alice");
    rec->SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, host);
    rec->SetWord(Ofs::MsgSvrPort, port);
    rec->SetByte(Ofs::MsgKind, ktr::sndmsg::Linkage::Web);
    rec->SetWord(Ofs::ErrKind, 3000);
    rec->SetHalf(Ofs::NonNMsg, 1);
    rec->SetWord(Ofs::LogKind, 2);
    std::strcpy(reinterpret_cast<char*>(rec->Bytes + Ofs::MsgText), "Paper out");
    record = std::make_unique<SenderRecord>(*rec);
    log = std::make_unique<SenderLog>(*rec);
    params.Printer = "GR Printer";
    params.Owner = "alice";
    params.PrtClt = "127.0.0.2";
    params.PrtSrv = "127.0.0.1";
    ctx = std::make_unique<SenderContext>(SenderContext{SenderKind::Sv, kArgument, *record, *log, params, {}});
    ctx->Routes.Entries = {"127.0.0.2", "127.0.0.1"};
    ctx->Routes.ReplyDest = 1;
  }
  SocketsInUse sockets;
  std::unique_ptr<SndMsgRec> rec;
  std::unique_ptr<SenderRecord> record;
  std::unique_ptr<SenderLog> log;
  SendParams params;
  std::unique_ptr<SenderContext> ctx;
};

// The gateway waits 60 s for each answer that the stand-in gives; only a
// test of a silent service makes a wait short, and there nothing answers.
class RemoteRoute : public ::testing::Test {
 protected:
  void SetUp() override { SetGatewayTimeouts(Timeouts(60)); }
  static GatewayTimeouts Timeouts(DWORD receiveSeconds) {
    GatewayTimeouts g;
    g.receiveSeconds = receiveSeconds;
    g.replyWaitMargin = 0;
    g.pollMs = 20;
    return g;
  }
  void TearDown() override {
    SetGatewayTimeouts(GatewayTimeouts{});
    SetConversationTimeouts(ConvTimeouts{});
  }
  static MscpScript Script() {
    MscpScript s;
    s.replyWait = 60;  // the service's reply wait: the gateway's receive time-out after START
    s.inbox = InboxName(kArgument);
    return s;
  }
};

TEST_F(RemoteRoute, AnsweredMessageTravelsAsWholeMailslotMessagesInsideMscp) {
  MscpPeer peer(Script());
  ASSERT_TRUE(peer.Ok());
  RemoteMessage m(peer.Port());
  EXPECT_EQ(ServiceReplyFlow(*m.ctx), 0);
  EXPECT_EQ(m.rec->Word(Ofs::Reply), 10000u);
  EXPECT_EQ(m.rec->Word(Ofs::RestartPage), 5u);
  EXPECT_EQ(m.rec->Word(Ofs::MsgId), MscpPeer::kMessageId);
  EXPECT_EQ(m.rec->Half(Ofs::FirstErrorKind), 0);

  const auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 4u);
  // START: command 0x1001, sub-command 0 (neither application nor QS), the
  // START mailslot message whole.
  EXPECT_EQ(seen[0].command, 0x1001);
  EXPECT_EQ(seen[0].sub, 0);
  EXPECT_EQ(seen[0].option, 0);
  EXPECT_EQ(seen[0].param, 0);
  EXPECT_EQ(seen[0].total, 16 + seen[0].length);
  ASSERT_GE(seen[0].payload.size(), 18u);
  EXPECT_EQ(Le16(seen[0].payload, 0), seen[0].payload.size());
  EXPECT_EQ(Le16(seen[0].payload, 4), 0x1000);
  EXPECT_EQ(Le16(seen[0].payload, 8), 48);
  EXPECT_EQ(Le16(seen[0].payload, 10), 2);
  const std::string inbox = InboxName(kArgument);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seen[0].payload.data() + 18), inbox.size()), inbox);
  // SNDM: 0x1004 with the SNDM message; its reference word is the slot.
  EXPECT_EQ(seen[1].command, 0x1004);
  EXPECT_EQ(seen[1].sub, 0);
  ASSERT_GE(seen[1].payload.size(), 20u);
  EXPECT_EQ(Le16(seen[1].payload, 4), 0x1010);
  EXPECT_EQ(Le16(seen[1].payload, 10), 16);
  EXPECT_EQ(Le32(seen[1].payload, 16), MscpPeer::kSlot);
  // RSLT: 0x1003 without payload.
  EXPECT_EQ(seen[2].command, 0x1003);
  EXPECT_EQ(seen[2].sub, 0);
  EXPECT_EQ(seen[2].length, 0u);
  EXPECT_EQ(seen[2].total, 16u);
  // END: 0x1002 with the END message and the message reference's first word.
  EXPECT_EQ(seen[3].command, 0x1002);
  ASSERT_EQ(seen[3].payload.size(), 20u);
  EXPECT_EQ(Le16(seen[3].payload, 4), 0x1001);
  EXPECT_EQ(Le16(seen[3].payload, 10), 2);
  EXPECT_EQ(Le32(seen[3].payload, 16), MscpPeer::kSlot);
  EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(RemoteRoute, SubCommandsOfStartAndEndByTheMessageKind) {
  const struct {
    std::uint8_t msgKind, aplMsg;
    std::uint16_t sub;
  } cases[] = {{0x04, 0, 0}, {0x08, 0, 0x2000}, {0x04, 1, 0x1000}, {0x08, 1, 0x3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    MscpPeer peer(Script());
    ASSERT_TRUE(peer.Ok());
    RemoteMessage m(peer.Port());
    m.rec->SetByte(Ofs::MsgKind, c.msgKind);
    m.rec->SetByte(Ofs::AplMsg, c.aplMsg);
    EXPECT_EQ(ServiceReplyFlow(*m.ctx), 0);
    const auto seen = peer.Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].sub, c.sub);
    EXPECT_EQ(seen[3].sub, c.sub);
  }
}

TEST_F(RemoteRoute, AnswerKindsGiveTheirReplyWords) {
  const struct {
    std::uint8_t kind, sub;
    std::uint16_t choice;
    DWORD reply;
    std::u16string chosen;
  } cases[] = {{1, 1, 0, 10000, u""}, {3, 0, 0, 10001, u""}, {4, 0, 0, 10003, u""}, {6, 0, 1, 10004, u"GR2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    MscpScript script = Script();
    script.kind = c.kind;
    script.sub = c.sub;
    script.choice = c.choice;
    MscpPeer peer(script);
    ASSERT_TRUE(peer.Ok());
    RemoteMessage m(peer.Port());
    m.rec->SetText(Ofs::ChgPrtName, Width::ChgPrtNameEntry, u"GR2");
    EXPECT_EQ(ServiceReplyFlow(*m.ctx), 0);
    EXPECT_EQ(m.rec->Word(Ofs::Reply), c.reply);
    EXPECT_EQ(m.rec->TextView(Ofs::ChgAddress, Width::ChgAddress), c.chosen);
  }
}

// "No result yet" makes the gateway ask again at once, without the
// conversation knowing.
TEST_F(RemoteRoute, AnswerNotReadyYetIsAskedForAgain) {
  MscpScript script = Script();
  script.notYet = 3;
  MscpPeer peer(script);
  ASSERT_TRUE(peer.Ok());
  RemoteMessage m(peer.Port());
  EXPECT_EQ(ServiceReplyFlow(*m.ctx), 0);
  EXPECT_EQ(m.rec->Word(Ofs::Reply), 10000u);
  int rslts = 0;
  for (const MscpRequest& r : peer.Seen()) rslts += r.command == 0x1003 && r.sub == 0;
  EXPECT_EQ(rslts, 4);
}

TEST_F(RemoteRoute, FailuresGiveTheirResults) {
  constexpr std::uint8_t kQs = ktr::sndmsg::Linkage::QS;
  constexpr std::uint8_t kWeb = ktr::sndmsg::Linkage::Web;
  const struct {
    const char* name;
    bool refusedConnection;
    DWORD receiveSeconds;  // before the START response
    std::uint8_t msgKind;
    MscpScript script;
    int result;
    DWORD reply;
    WORD errorKind, errorCode;
  } cases[] = {
      {"nobody listens: a START reply with status 1", true, 60, kWeb, {}, 62, 0, 3, 1},
      {"START refused with an MSCP status", false, 60, kWeb, {.start = Act::Refuse}, 62, 0, 2, 0x11},
      {"START not answered", false, 1, kWeb, {.start = Act::Silence}, 62, 0, 3, 1},
      {"connection dropped at START", false, 60, kWeb, {.start = Act::Drop}, 62, 0, 3, 1},
      {"no slot for the message", false, 60, kWeb, {.startStatus = 10}, 62, 0, 3, 10},
      {"QS linkage not supported", false, 60, kQs, {.capabilities = 0x03}, 69, 0, 0, 0},
      // The service's reply wait 0: the answer to SNDM is waited for no longer.
      {"SNDM not answered: the service is gone", false, 60, kWeb, {.replyWait = 0, .sndm = Act::Silence}, 61, 0, 0, 0},
      {"connection dropped at SNDM", false, 60, kWeb, {.sndm = Act::Drop}, 61, 0, 0, 0},
      {"message refused", false, 60, kWeb, {.sndmStatus = 14}, 68, 0, 3, 14},
      {"connection dropped while the answer is awaited", false, 60, kWeb, {.rslt = Act::Drop}, 61, 10009, 0, 0},
      {"RSLT refused with an MSCP status", false, 60, kWeb, {.rslt = Act::Refuse}, 61, 10009, 2, 0x11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetGatewayTimeouts(Timeouts(c.receiveSeconds));
    MscpScript script = c.script;
    if (script.replyWait == MscpScript{}.replyWait) script.replyWait = 60;
    MscpPeer peer(script);
    ASSERT_TRUE(peer.Ok());
    RemoteMessage m(c.refusedConnection ? 0 : peer.Port());
    m.rec->SetByte(Ofs::MsgKind, c.msgKind);
    EXPECT_EQ(ServiceReplyFlow(*m.ctx), c.result);
    EXPECT_EQ(m.rec->Word(Ofs::Reply), c.reply);
    EXPECT_EQ(m.rec->Half(Ofs::FirstErrorKind), c.errorKind);
    EXPECT_EQ(m.rec->Half(Ofs::FirstErrorCode), c.errorCode);
  }
}

// A cancel program asks for the withdrawal while the answer is awaited: the
// CANM goes out while the RSLT still waits, and whatever answers the RSLT
// meanwhile is not taken for the CANM's answer.
TEST_F(RemoteRoute, CancelDuringTheAnswerWait) {
  const struct {
    const char* name;
    int heldAnswer;
    std::uint32_t canmStatus;
    int result;
    std::uint16_t argument;
    std::uint32_t detail;
  } cases[] = {
      {"withdrawn", 0, 0, 54, 0, 0},
      {"withdrawn; the RSLT was answered 'not yet' first", 1, 0, 54, 0, 0},
      {"too late: the operator had answered", 2, 4, 54, 1, 246},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE can = nullptr;
    ASSERT_EQ(KLOR_CreateMailslot(("\\\\.\\mailslot\\zt4kktr\\" + std::string(kArgument) + ".can").c_str(), 60000, &can),
              0u);
    MscpScript script = Script();
    script.cancelOnRslt = true;
    script.heldAnswer = c.heldAnswer;
    script.canmStatus = c.canmStatus;
    MscpPeer peer(script);
    ASSERT_TRUE(peer.Ok());
    RemoteMessage m(peer.Port());
    EXPECT_EQ(ServiceReplyFlow(*m.ctx), c.result);
    EXPECT_EQ(m.rec->Word(Ofs::Reply), 0u);
    const auto seen = peer.Seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[2].command, 0x1003);
    EXPECT_EQ(seen[2].sub, 0);
    EXPECT_EQ(seen[3].command, 0x1003);
    EXPECT_EQ(seen[3].sub, 0x2001);
    ASSERT_EQ(seen[3].payload.size(), 36u);
    EXPECT_EQ(Le16(seen[3].payload, 4), 0x1011);
    EXPECT_EQ(Le32(seen[3].payload, 16), MscpPeer::kSlot);
    EXPECT_EQ(Le32(seen[3].payload, 20), MscpPeer::kMessageId);
    EXPECT_EQ(seen[4].command, 0x1002);
    std::vector<std::uint8_t> answer(64);
    DWORD got = 0;
    ASSERT_EQ(KLOR_ReadMailslot(can, answer.data(), static_cast<DWORD>(answer.size()), &got), 0u);
    ASSERT_EQ(got, 20u);
    EXPECT_EQ(Le16(answer, 4), 0xF001);
    EXPECT_EQ(Le16(answer, 6), c.argument);
    EXPECT_EQ(Le32(answer, 16), c.detail);
    KLOR_CloseMailslot(can);
  }
}

// The remote service answers only for itself: a message that is not one of
// its replies (here a cancel request) never reaches the sender's inbox, and
// the real answer is still awaited and taken.
TEST_F(RemoteRoute, OnlyTheServicesRepliesReachTheInbox) {
  HANDLE can = nullptr;
  ASSERT_EQ(KLOR_CreateMailslot(("\\\\.\\mailslot\\zt4kktr\\" + std::string(kArgument) + ".can").c_str(), 0, &can), 0u);
  MscpScript script = Script();
  script.forgeCancel = true;
  MscpPeer peer(script);
  ASSERT_TRUE(peer.Ok());
  RemoteMessage m(peer.Port());
  EXPECT_EQ(ServiceReplyFlow(*m.ctx), 0);
  EXPECT_EQ(m.rec->Word(Ofs::Reply), 10000u);
  for (const MscpRequest& r : peer.Seen()) EXPECT_NE(r.sub, 0x2001) << "no CANM";
  std::vector<std::uint8_t> answer(64);
  DWORD got = 0;
  EXPECT_EQ(KLOR_ReadMailslot(can, answer.data(), static_cast<DWORD>(answer.size()), &got), ERROR_SEM_TIMEOUT)
      << "the cancel program was never answered";
  KLOR_CloseMailslot(can);
}

// ktrsndsv ends with 67 when its gateway cannot be started (its mailslot is
// taken), without a word to any service.
TEST_F(RemoteRoute, GatewayThatCannotStartGives67) {
  MscpPeer peer(Script());
  ASSERT_TRUE(peer.Ok());
  HANDLE taken = nullptr;
  ASSERT_EQ(KLOR_CreateMailslot(GatewayMailslotName(kArgument).c_str(), 0, &taken), 0u);
  RemoteMessage m(peer.Port());
  EXPECT_EQ(ServiceReplyFlow(*m.ctx), 67);
  EXPECT_EQ(ServiceNoticeFlow(*m.ctx, 2), 67);
  EXPECT_TRUE(peer.Seen().empty());
  EXPECT_EQ(peer.Connections(), 0);
  KLOR_CloseMailslot(taken);
}

TEST_F(RemoteRoute, NoticeGoesTheSameWay) {
  MscpPeer peer(Script());
  ASSERT_TRUE(peer.Ok());
  RemoteMessage m(peer.Port());
  m.rec->SetWord(Ofs::ErrKind, 100);
  m.ctx->Routes.Entries = {"127.0.0.2"};
  EXPECT_EQ(ServiceNoticeFlow(*m.ctx, 2), 0);
  const auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].command, 0x1004);
  EXPECT_EQ(Le16(seen[1].payload, 6), 1) << "a notice";
  EXPECT_EQ(seen[2].command, 0x1002);
}

// The sender's inbox waits as long as the gateway may wait for the service:
// at first its receive time-out, after the START response the service's
// reply wait and the margin, each x 1,000 + 10,000 ms.
TEST_F(RemoteRoute, InboxWaitFollowsTheServicesReplyWait) {
  SetGatewayTimeouts(GatewayTimeouts{});
  MscpPeer peer(Script());
  ASSERT_TRUE(peer.Ok());
  RemoteMessage m(peer.Port());
  std::unique_ptr<MscpGateway> gateway;
  ASSERT_EQ(MscpGateway::Start(*m.ctx, gateway), 0);
  EXPECT_EQ(gateway->ReadTimeoutMs(), 70000u);
  {
    Conversation conv(*m.ctx, gateway.get());
    ASSERT_EQ(conv.OpenServiceSession(), 0);
    EXPECT_EQ(conv.Slot(), MscpPeer::kSlot);
    EXPECT_EQ(gateway->ReadTimeoutMs(), (60u + 30u) * 1000u + 10000u);
    conv.CloseServiceSession();
  }
  gateway->Stop();
  EXPECT_EQ(gateway->ExitCode(), GatewayExit::Ok);
  EXPECT_FALSE(gateway->Running());
}

// A gateway whose conversation never got a session ends when stopped,
// without waiting out its mailslot's read time-out.
// A service that answers the SNDM with another reply (the gateway hands it
// on, the conversation drops it) leaves the gateway waiting for the next
// request until its mailslot's wait runs out, and then it ends. The
// conversation does not go on waiting for the service's long reply wait
// after that: nobody is left to answer.
TEST_F(RemoteRoute, TheConversationEndsWithTheGatewayWhateverTheServicesReplyWait) {
  GatewayTimeouts t = Timeouts(60);
  t.mailslotReadMs = 1000;
  SetGatewayTimeouts(t);
  MscpScript script = Script();
  script.replyWait = 3600;
  script.sndmCode = 0x1080;  // a START reply where the SNDM reply belongs
  MscpPeer peer(script);
  ASSERT_TRUE(peer.Ok());
  RemoteMessage m(peer.Port());
  std::atomic<int> result{-1};
  std::thread flow([&] { result = ServiceReplyFlow(*m.ctx); });
  const bool ended = ktr::testing::WaitUntil([&] { return result.load() != -1; });
  if (!ended) {
    // The conversation waits on: told by hand that the service has gone.
    HANDLE inbox = nullptr;
    if (KLOR_OpenMailslot(InboxName(kArgument).c_str(), &inbox) == 0) {
      const auto stop = MscpPeer::Mail(0x10FF, 16, 48, {0, 0, 0, 0});
      DWORD written = 0;
      KLOR_WriteMailslot(inbox, stop.data(), static_cast<DWORD>(stop.size()), &written);
      KLOR_CloseMailslot(inbox);
    }
  }
  flow.join();
  EXPECT_TRUE(ended) << "the conversation waited on after its gateway had ended";
  EXPECT_EQ(result.load(), Result::NoSendAnswer);
}

TEST_F(RemoteRoute, GatewayStopsWithoutAConversation) {
  RemoteMessage m(0);
  std::unique_ptr<MscpGateway> gateway;
  ASSERT_EQ(MscpGateway::Start(*m.ctx, gateway), 0);
  EXPECT_TRUE(gateway->Running());
  gateway->Stop();
  EXPECT_FALSE(gateway->Running());
  EXPECT_EQ(gateway->ExitCode(), GatewayExit::Mailslot);
  // Its mailslot is gone with it.
  HANDLE h = nullptr;
  EXPECT_EQ(KLOR_OpenMailslot(GatewayMailslotName(kArgument).c_str(), &h), ERROR_FILE_NOT_FOUND);
}

// ---- the program ---------------------------------------------------------------------

class RemoteSender : public ::testing::Test {
 protected:
  void SetUp() override {
    tid_ = std::to_string(4000000000u - static_cast<unsigned>(GetCurrentProcessId()));
    mapping_ = ktr::FileMapping::Create(ktr::sndmsg::kMapNamePrefix + tid_, ktr::sndmsg::kRecordSize);
    ASSERT_TRUE(mapping_.Valid());
    view_ = mapping_.Map(ktr::MapAccess::Write);
    ASSERT_TRUE(view_.Valid());
    rec_ = reinterpret_cast<SndMsgRec*>(view_.Data().data());
    fs::create_directories(ktr::MapWindowsPath(std::string_view("C:\\SPOOL\\GR01")));
    rec_->SetText(Ofs::PortName, Width::PortName, u"GR01");
    rec_->SetText(Ofs::LogFolder, Width::LogFolder, u"C:\\SPOOL");
    rec_->SetText(Ofs::PrinterName, Width::PrinterName, u"GR Printer");
    rec_->SetText(Ofs::PrtClt, Width::Host, u"127.0.0.2");
    rec_->SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, u"127.0.0.1");
    rec_->SetByte(Ofs::MsgKind, ktr::sndmsg::Linkage::Web);
    rec_->SetWord(Ofs::ReplyMsgSendTo, 1);
    rec_->SetWord(Ofs::ErrKind, 3000);
    rec_->SetHalf(Ofs::NonNMsg, 1);
    rec_->SetWord(Ofs::LogKind, 3);
    rec_->SetInt(Ofs::SndResult, ktr::sndmsg::kNoResult);
    rec_->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
  }
  MscpScript Script() const {
    MscpScript s;
    s.replyWait = 60;
    s.inbox = InboxName(tid_);
    return s;
  }
  std::string Log() const {
    return ktr::testing::ReadFile(ktr::MapWindowsPath(std::string_view("C:\\SPOOL\\GR01\\ktrmsg.log")));
  }
  std::string tid_;
  ktr::FileMapping mapping_;
  ktr::MappedView view_;
  SndMsgRec* rec_ = nullptr;
};

TEST_F(RemoteSender, AnswerFromTheRemoteServiceInTheRecordAndTheLog) {
  MscpPeer peer(Script());
  ASSERT_TRUE(peer.Ok());
  rec_->SetWord(Ofs::MsgSvrPort, peer.Port());
  const auto r = ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrsndsv", {tid_});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(rec_->Int(Ofs::SndResult), 0);
  EXPECT_EQ(rec_->Word(Ofs::Reply), 10000u);
  EXPECT_EQ(rec_->Word(Ofs::RestartPage), 5u);
  EXPECT_EQ(rec_->Word(Ofs::DeliveryState), 9999u) << "no letter";
  const std::string log = Log();
  const std::string lines[] = {
      "  Mail Write call (START    )-> SMAIN       ",
      "QSMsgServer = 127.0.0.1 (" + std::to_string(peer.Port()) + ")              ",
      "\r\n>MSCP-SEND (00000000) ",
      "  Mail Read rtn   (START-REP)<- SMSGC",
      "  Mail Write call (SNDM     )-> SMSGC       ",
      "  Mail Write call (RSLT     )-> SNDCL       ",
      "  Mail Read rtn   (RSLT -REP)<- SMSGC",
      "  Mail Write call (END      )-> SMAIN       ",
      ">MSCP-RECV (00000000) ",
      "  Mail Read rtn   (END  -REP)<- SMSGC",
      "Reply = 00010000, RestartPage = 0005, PageKind = 1\r\nKTRSNDMG END [0000]",
  };
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
}

// The monitor's cancel program reaches ktrsndsv while it waits for the
// answer; the remote service withdraws the message.
TEST_F(RemoteSender, CancelProgramWithdrawsTheMessage) {
  MscpScript script = Script();
  script.cancelOnRslt = false;
  script.rslt = Act::Silence;  // the operator does not answer
  MscpPeer peer(script);
  ASSERT_TRUE(peer.Ok());
  rec_->SetWord(Ofs::MsgSvrPort, peer.Port());
  ktr::testing::Child sender(ktr::testing::BinDir() / "ktrsndsv", {tid_});
  ASSERT_TRUE(ktr::testing::WaitUntil([&] {
    for (const auto& r : peer.Seen())
      if (r.command == 0x1003) return true;
    return false;
  }));
  EXPECT_EQ(rec_->Int(Ofs::SndResult), 0) << "under way";
  const int id = rec_->Int(Ofs::MsgId);
  EXPECT_EQ(id, static_cast<int>(MscpPeer::kMessageId));
  const auto cancel = ktr::testing::RunProgram(ktr::testing::BinDir() / "outside" / "ktrcanwa", {std::to_string(id), tid_});
  EXPECT_EQ(cancel.exitCode, 0) << "withdrawn";
  EXPECT_EQ(sender.Wait().exitCode, 54);
  EXPECT_EQ(rec_->Int(Ofs::SndResult), 54);
  EXPECT_EQ(rec_->Word(Ofs::Reply), 0u);
  EXPECT_EQ(rec_->Int(Ofs::MsgId), 0);
  const auto seen = peer.Seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].sub, 0x2001) << "the CANM";
  EXPECT_EQ(seen.back().command, 0x1002) << "and the END";
}

// The remote service goes away while the answer is awaited.
TEST_F(RemoteSender, ServiceGoneWhileTheAnswerIsAwaited) {
  MscpScript script = Script();
  script.rslt = Act::Drop;
  MscpPeer peer(script);
  ASSERT_TRUE(peer.Ok());
  rec_->SetWord(Ofs::MsgSvrPort, peer.Port());
  const auto r = ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrsndsv", {tid_});
  EXPECT_EQ(r.exitCode, 61);
  EXPECT_EQ(rec_->Word(Ofs::Reply), 10009u);
  EXPECT_NE(Log().find("socket-Error ("), std::string::npos);
  EXPECT_NE(Log().find("  Mail Read rtn   (SVCSTP-REP)<- SMSGC"), std::string::npos);
}

}  // namespace
