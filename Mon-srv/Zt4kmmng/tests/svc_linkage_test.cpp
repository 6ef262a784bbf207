// Linkage sessions of the running service (in this process): a peer that
// speaks as the ktrsndsv gateway does, carrying a sender's mailslot messages
// in MSCP requests, with a notification client that answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/tests/mscp_client.h"
#include "Mon-srv/Zt4kmmng/tests/notice_client.h"
#include "Mon-srv/Zt4kmmng/tests/raw_sender.h"
#include "Mon-srv/Zt4kmmng/tests/test_control.h"
#include "Mon-srv/msgfmt/mscp.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"

namespace zt4k {
namespace {

using namespace zt4k::testing;
using namespace ktr::winsock;
using ktr::ntcpeer::Answer;
using ktr::ntcpeer::Event;
using ktr::ntcpeer::NoticeClient;
namespace fs = std::filesystem;

// Upper limit in milliseconds for waits on the service's start and stop, so that a service that
// hangs fails the test instead of blocking it.
constexpr DWORD kBound = 60000;
// The loopback address as a number with its first part in the high byte. It is the destination of
// the messages, and the replies are expected to name it back.
constexpr DWORD kLoopback = 0x7F000001;

// A mailslot message as a sender writes it (little-endian).
Bytes MailOf(WORD code, WORD argument, WORD dst, const Bytes& payload) {
  return *ktr::msg::BuildMslotMessage(code, argument, 48, dst, payload);
}
// These tests create no mailslot under the inbox name given here: they read the replies from the
// linkage connection. The host name turns up again as the requester in the notice.
Bytes StartMail(WORD argument) {
  return MailOf(0x1000, argument, 2, ktr::msg::EncodeStartPayload("\\\\.\\mailslot\\zt4kktr\\remote.clt", "remotehost"));
}
// One message for the single destination `to`. The argument goes into the message header and, by
// being 1 or not, also chooses the kind of record that is built.
Bytes SndmMail(WORD argument, DWORD to, std::u16string_view text) {
  ktr::msg::SndmRequest r;
  r.routing.flags = ktr::msg::kSndmFlagAlways;
  r.routing.destinations.push_back({to, {}});
  r.record = MessageRecord(argument == 1, text);
  return MailOf(0x1010, argument, 16, ktr::msg::EncodeSndmPayload(r));
}
Bytes EndMail(DWORD slot) {
  Bytes p;
  ktr::bytes::AppendLe32(p, slot);
  return MailOf(0x1001, 0, 2, p);
}
// The caller must know that the payload reaches past `at`, so the tests check its size or a
// reply's presence before they read fields.
WORD Le16(const Bytes& b, std::size_t at) { return ktr::bytes::GetLe16(b.data() + at); }
DWORD Le32(const Bytes& b, std::size_t at) { return ktr::bytes::GetLe32(b.data() + at); }

// Runs the real service on a thread of this process. SetUp writes the settings but does not start
// it, so a test can still change a value before it calls Start. Client and MscpClient need the
// port that Start finds out.
class Linkage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0);
    ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
    // Port 0 lets the system choose a free port; Start asks the service which one it became.
    SetDword("PortNumber", 0);
    SetDword("Default LogMode", 0x00000002);
    const std::string path = "C:\\KTR\\SvcLog";
    // The size of a REG_SZ value counts the terminating zero, hence the + 1.
    RegSetValueExA(key_, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    fs::create_directories(ktr::MapWindowsPath(path));
  }
  void TearDown() override {
    // A test that stopped the service itself has already joined the thread. Otherwise it must be
    // stopped here, because destroying a joinable std::thread ends the whole process.
    if (service_.joinable()) Stop();
    if (key_) RegCloseKey(key_);
    WSACleanup();
  }
  void SetDword(const char* name, DWORD v) {
    RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  void Start() {
    service_ = std::thread([this] { ServiceMain(control_); });
    // The running signal alone is not enough for the tests: the listening port and the main
    // mailslot are waited for separately, since a peer needs the one and a local sender the other.
    ASSERT_EQ(control_.running_.Wait(kBound), WAIT_OBJECT_0);
    ctx_ = CurrentContext();
    ASSERT_TRUE(ktr::testing::WaitUntil([&] { return (port_ = ListeningPort(*ctx_)) != 0; }));
    ASSERT_TRUE(ktr::testing::WaitUntil([] {
      HANDLE h = nullptr;
      // The mailslot can be opened only once it exists, so an open that succeeds shows that the
      // service has created it.
      const bool up = KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &h) == 0;
      KLOR_CloseMailslot(h);
      return up;
    }));
  }
  void Stop() {
    control_.Send(kCtrlStop);
    // Waits for the service's own stopped report before joining, so a service that never stops
    // shows up as a failure after kBound rather than as an endless join.
    ASSERT_EQ(control_.stopped_.Wait(kBound), WAIT_OBJECT_0);
    service_.join();
  }
  std::unique_ptr<NoticeClient> Client() {
    ktr::ntcpeer::ClientOptions o;
    o.port = port_;
    auto c = std::make_unique<NoticeClient>(o);
    // The checks here are EXPECT because an ASSERT returns without a value and so cannot stand in
    // a function that returns one.
    EXPECT_TRUE(c->Connected());
    const auto r = c->Open();
    EXPECT_TRUE(r && r->status == 0);
    return c;
  }
  bool SlotInUse(DWORD n) {
    // The slots change on the service's threads, so the flag is read under the lock that guards
    // them.
    std::lock_guard lock(ctx_->ReqHandleSection);
    return SlotByNumber(*ctx_, n)->inUse;
  }
  // START over the linkage session: the slot the service gave.
  DWORD LinkStart(MscpClient& peer) {
    // The reply's payload is a whole mailslot message: a 16-byte header with the code at 4 and the
    // time-out at 12, then the slot number at 16 and the status at 20.
    const auto r = peer.Request(Packet(0x1001, 0, 0, StartMail(0)));
    EXPECT_TRUE(r);
    // Without a reply there is nothing to read; 0 is no valid slot, and the callers test for it.
    if (!r) return 0;
    EXPECT_EQ(r->command, 0x1001);
    EXPECT_EQ(r->sub, 0x2000);
    EXPECT_EQ(r->option, 0x1005);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->payload.size(), 28u);
    EXPECT_EQ(Le16(r->payload, 4), 0x1080) << "the START reply";
    EXPECT_EQ(Le16(r->payload, 12), timeOut_) << "the service's receive time-out";
    EXPECT_EQ(Le32(r->payload, 20), 0u);
    return Le32(r->payload, 16);
  }

  WSADATA wsa_{};
  HKEY key_ = nullptr;
  TestControl control_;
  std::thread service_;
  ServiceContext* ctx_ = nullptr;
  USHORT port_ = 0;
  // The time-out that LinkStart expects in the START reply. A test that sets "TimeOut" to another
  // value must change this one as well.
  WORD timeOut_ = 30;
};

// Follows one whole conversation: START, a message, its answer and END, each sent as an MSCP
// request with its own command and answered under the same command.
TEST_F(Linkage, APeerSendsItsMessageAndGetsTheAnswerWhenItAsks) {
  Start();
  auto client = Client();
  MscpClient peer(port_);
  const DWORD slot = LinkStart(peer);
  ASSERT_NE(slot, 0u);
  EXPECT_TRUE(SlotInUse(slot));

  const auto sndm = peer.Request(Packet(0x1004, 0, 0, SndmMail(0, kLoopback, u"Remote fault")));
  ASSERT_TRUE(sndm);
  EXPECT_EQ(sndm->command, 0x1004);
  // 16 bytes of header and 28 of body for one destination: the message id starts at 16, the
  // destination's status is at 32 and its address at 36.
  ASSERT_EQ(sndm->payload.size(), 16u + 28u);
  EXPECT_EQ(Le16(sndm->payload, 4), 0x1082);
  EXPECT_EQ(Le32(sndm->payload, 16), slot) << "the message id names the slot";
  EXPECT_EQ(Le32(sndm->payload, 32), 0u) << "delivered";
  EXPECT_EQ(Le32(sndm->payload, 36), kLoopback);

  const auto e = client->Wait();
  ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
  EXPECT_EQ(e->notice.text, u"Remote fault");
  EXPECT_EQ(e->notice.requesterHost, u"remotehost");
  // The client answers before the peer has asked, so the service has to keep the result until the
  // request for it comes.
  ASSERT_EQ(client->Reply(e->notice, Answer::RestartFrom(3)), 0);

  // The answer waits for the peer's request.
  const auto rslt = peer.Request(Packet(0x1003, 0, 0, {}));
  ASSERT_TRUE(rslt);
  EXPECT_EQ(rslt->command, 0x1003);
  EXPECT_EQ(rslt->sub, 0);
  ASSERT_GE(rslt->payload.size(), 16u + 36u);
  EXPECT_EQ(Le16(rslt->payload, 4), 0x1084);
  EXPECT_EQ(Le32(rslt->payload, 32), 0u) << "answered";
  EXPECT_EQ(rslt->payload[36], 1);
  EXPECT_EQ(rslt->payload[37], 2);
  // The page number 3 given to RestartFrom comes back here.
  EXPECT_EQ(Le32(rslt->payload, 40), 3u);

  const auto end = peer.Request(Packet(0x1002, 0, 0, EndMail(slot)));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->command, 0x1002);
  EXPECT_EQ(end->sub, 0x2000);
  EXPECT_EQ(Le16(end->payload, 4), 0x1002);
  // The reply to END can arrive before the slot is free, so the test waits for the flag instead of
  // reading it once.
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return !SlotInUse(slot); }));
}

TEST_F(Linkage, AResultAskedTooEarlyIsToldThatNoneIsThereAfterTheTimeOut) {
  // A short time-out makes the early request come back soon. It has to be set before Start, and
  // timeOut_ follows it for the check in LinkStart.
  SetDword("TimeOut", 1);
  timeOut_ = 1;
  Start();
  auto client = Client();
  MscpClient peer(port_);
  ASSERT_NE(LinkStart(peer), 0u);
  const auto sndm = peer.Request(Packet(0x1004, 0, 0, SndmMail(0, kLoopback, u"Wait")));
  ASSERT_TRUE(sndm && Le32(sndm->payload, 32) == 0u);
  const auto e = client->Wait();
  ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
  const auto early = peer.Request(Packet(0x1003, 0, 0, {}));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->command, 0x1003);
  EXPECT_EQ(early->sub, 0x2002) << "no result yet";
  EXPECT_TRUE(early->payload.empty());
  // The failed request does not use up the conversation: once the client has answered, the same
  // request on the same connection brings the result.
  ASSERT_EQ(client->Reply(e->notice, Answer::Delete()), 0);
  const auto later = peer.Request(Packet(0x1003, 0, 0, {}));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->sub, 0);
  EXPECT_EQ(Le16(later->payload, 4), 0x1084);
  EXPECT_EQ(later->payload[36], 3);
}

TEST_F(Linkage, APeerThatGoesHasItsMessageCancelledAndItsConversationEnded) {
  Start();
  auto client = Client();
  DWORD slot = 0;
  {
    // The inner scope limits the life of the peer: leaving it drops the connection while the
    // message is still unanswered and no END has been sent.
    MscpClient peer(port_);
    slot = LinkStart(peer);
    const auto sndm = peer.Request(Packet(0x1004, 0, 0, SndmMail(0, kLoopback, u"Gone")));
    ASSERT_TRUE(sndm && Le32(sndm->payload, 32) == 0u);
    const auto e = client->Wait();
    ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
    // Has to be taken here, or the read after the scope would find the summary in place of the
    // cancel.
    ASSERT_TRUE(client->Wait());  // the summary that follows a push
    // The wait is sent while the peer is still there, and its event is read only after the peer
    // has gone.
    ASSERT_TRUE(client->SendWait());
  }
  const auto cancel = client->ReadEvent();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->kind, Event::Kind::Cancel) << "the service cancelled for the peer";
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return !SlotInUse(slot); })) << "and ended the conversation";
}

// The peer sends its mailslot messages in network byte order (option 1):
// the service reads them so (the page block of the SNDM included) and
// answers in that order too.
TEST_F(Linkage, APeerInNetworkByteOrderIsReadAndAnsweredInIt) {
  Start();
  auto client = Client();
  MscpClient peer(port_);
  Bytes start = StartMail(0);
  // The builders give little-endian messages, so the finished message is turned round in place
  // before it is sent.
  ktr::mscp::MscpSwapRequest(start, ktr::mscp::SwapDirection::ToNetwork);
  const auto started = peer.Request(Packet(0x1001, 0, 1, start));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->payload.size(), 28u);
  EXPECT_EQ(GetBe16(started->payload, 4), 0x1080);
  const DWORD slot = GetBe32(started->payload, 16);
  EXPECT_NE(slot, 0u);
  Bytes sndm = SndmMail(0, kLoopback, u"Network order");
  ASSERT_EQ(ktr::mscp::MscpSwapRequest(sndm, ktr::mscp::SwapDirection::ToNetwork), 0);
  // The option is 0 here although the message is in network order: the order chosen at START holds
  // for the rest of the session.
  const auto reply = peer.Request(Packet(0x1004, 0, 0, sndm));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetBe16(reply->payload, 4), 0x1082);
  EXPECT_EQ(GetBe32(reply->payload, 16), slot);
  EXPECT_EQ(GetBe32(reply->payload, 32), 0u);
  EXPECT_EQ(GetBe32(reply->payload, 36), kLoopback);
  const auto e = client->Wait();
  ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
  EXPECT_EQ(e->notice.text, u"Network order");
  EXPECT_EQ(e->notice.printer, u"GR01") << "the page block was read where it lies";
  EXPECT_EQ(e->notice.allPage, 20u);
}

TEST_F(Linkage, AnEndEndsTheSessionsOwnConversationWhateverSlotItNames) {
  Start();
  RawSender local("\\\\.\\mailslot\\zt4kktr\\local.snd");
  const DWORD localSlot = local.Start(0);
  ASSERT_NE(localSlot, 0u);
  MscpClient peer(port_);
  const DWORD slot = LinkStart(peer);
  ASSERT_NE(slot, localSlot);
  // The END names the local sender's slot on purpose. The service has to go by the session it came
  // in on, so the peer's slot ends and the other stays.
  const auto end = peer.Request(Packet(0x1002, 0, 0, EndMail(localSlot)));
  ASSERT_TRUE(end);
  EXPECT_EQ(Le16(end->payload, 4), 0x1002);
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return !SlotInUse(slot); }));
  EXPECT_TRUE(SlotInUse(localSlot)) << "another sender's conversation stays";
  // A normal END from its owner, answered in the usual way, shows that the local conversation was
  // still working and not merely marked as in use.
  local.End();
  const auto localEnd = local.Read();
  ASSERT_TRUE(localEnd);
  EXPECT_EQ(localEnd->code, 0x1002);
}

TEST_F(Linkage, ASecondStartIsRefusedAndTheConnectionClosed) {
  Start();
  MscpClient peer(port_);
  ASSERT_NE(LinkStart(peer), 0u);
  const auto again = peer.Request(Packet(0x1001, 0, 0, StartMail(0)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, ktr::mscp::kStatusSessionState);
  // The refusal is sent first and the connection closed after it, so the peer can still read the
  // status.
  EXPECT_TRUE(peer.ClosedByPeer());
}

TEST_F(Linkage, AStopOfTheServiceReachesThePeerThatWaitsForItsResult) {
  // Long enough that the reply saying there is no result yet does not come before the stop.
  SetDword("TimeOut", 30);
  Start();
  auto client = Client();
  MscpClient peer(port_);
  ASSERT_NE(LinkStart(peer), 0u);
  const auto sndm = peer.Request(Packet(0x1004, 0, 0, SndmMail(0, kLoopback, u"Stopping")));
  ASSERT_TRUE(sndm && Le32(sndm->payload, 32) == 0u);
  // Only sends, without reading: the client never answers the message, so a blocking request would
  // wait for the time-out.
  ASSERT_TRUE(peer.Send(Packet(0x1003, 0, 0, {})));
  // The session has taken the request once its trace shows the mail of it
  // (0x9003 from the socket reader); the stop comes after it.
  const fs::path trace = ktr::MapWindowsPath("C:\\KTR\\SvcLog") / "SvcClct2002.log";
  ASSERT_TRUE(ktr::testing::WaitUntil([&] {
    return ktr::testing::ReadFile(trace).find("10000000039000002100200000000000") != std::string::npos;
  }));
  Stop();
  // The stop arrives as the reply to the open request, under that request's command, and the
  // connection closes after it.
  const auto stopped = peer.Read();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->command, 0x1003);
  EXPECT_EQ(Le16(stopped->payload, 4), 0x10FF) << "SVCSTP, as a local sender would read it";
  EXPECT_TRUE(peer.ClosedByPeer());
}

}  // namespace
}  // namespace zt4k
