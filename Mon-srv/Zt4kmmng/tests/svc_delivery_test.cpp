// Deliveries through the running service (in this process): a sender on the
// mailslots, notification clients over MSCP, the operator's answer back to
// the sender; withdrawal, cancel, held messages and their take-over, the end
// of deliveries without an answer, several destinations, notices.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/tests/notice_client.h"
#include "Mon-srv/Zt4kmmng/tests/raw_sender.h"
#include "Mon-srv/Zt4kmmng/tests/test_control.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"

namespace zt4k {
namespace {

using namespace ktr::ntcpeer;
using testing::Mail;
using testing::RawSender;
namespace fs = std::filesystem;

// Runs the whole service on a thread of the test process and drives it from both ends: a RawSender
// writes requests to the mailslots and reads the replies, while NoticeClient sessions receive the
// messages over TCP and answer them. A test writes its settings first, calls Start, then opens
// clients and senders, and what one end does is checked at the other by serial, status and answer
// bytes. The context pointer lets a test look into the service's registry under the service's own
// locks. Most waits are for a reply or a state, so the order of reads and sends in a test matters.
constexpr DWORD kBound = 60000;
constexpr DWORD kLoopback = 0x7F000001;
constexpr DWORD kNobody = 0x0A000009;  // an address no client has

// SetUp only prepares the settings and does not start the service, so that a test can still change
// them with SetDword before it calls Start. The port, the context and every client depend on Start
// having run.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ktr::winsock::WSAStartup(ktr::winsock::MAKEWORD(2, 2), &wsa_), 0);
    ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
    // With 0 no fixed port is asked for; Start learns the real one from the running service, and
    // Client connects to that.
    SetDword("PortNumber", 0);
    SetDword("Default LogMode", 0x00000002);
    const std::string path = "C:\\KTR\\SvcLog";
    RegSetValueExA(key_, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    fs::create_directories(ktr::MapWindowsPath(path));
  }
  void TearDown() override {
    // The thread must be ended before the fixture goes, because destroying a joinable std::thread
    // terminates the program. A test that never started the service, or has stopped it itself, has
    // nothing to join here.
    if (service_.joinable()) Stop();
    if (key_) RegCloseKey(key_);
    ktr::winsock::WSACleanup();
  }
  void SetDword(const char* name, DWORD v) {
    RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  // Goes on only when three things hold in turn: the service reports running, its TCP port is
  // known, and its main mailslot can be opened. The last matters because the RawSender constructor
  // tries to open that slot just once and fails the test if it is not there yet.
  void Start() {
    service_ = std::thread([this] { ServiceMain(control_); });
    ASSERT_EQ(control_.running_.Wait(kBound), WAIT_OBJECT_0);
    ctx_ = CurrentContext();
    ASSERT_NE(ctx_, nullptr);
    ASSERT_TRUE(ktr::testing::WaitUntil([&] { return (port_ = ListeningPort(*ctx_)) != 0; }));
    ASSERT_TRUE(ktr::testing::WaitUntil([] {
      HANDLE h = nullptr;
      const bool up = KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &h) == 0;
      KLOR_CloseMailslot(h);
      return up;
    }));
  }
  // Waits for the stopped report before joining, so that a service that hangs fails the assertion
  // after the bound instead of blocking in join for good.
  void Stop() {
    control_.Send(kCtrlStop);
    ASSERT_EQ(control_.stopped_.Wait(kBound), WAIT_OBJECT_0);
    service_.join();
  }
  // An open notice session (plain unless told otherwise).
  std::unique_ptr<NoticeClient> Client(WORD sub = 0, std::optional<BYTE> guidSeed = std::nullopt) {
    ClientOptions o;
    o.port = port_;
    o.sub = sub;
    if (guidSeed) {
      // Sixteen consecutive values from the seed: 9 gives the bytes 9 to 24. Different seeds thus
      // give clients with different identities.
      std::array<std::uint8_t, 16> g{};
      for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(*guidSeed + i);
      o.identity = g;
    }
    auto c = std::make_unique<NoticeClient>(o);
    EXPECT_TRUE(c->Connected());
    const auto r = c->Open();
    EXPECT_TRUE(r && r->status == 0);
    return c;
  }
  // Registered means: the session's open went through its registration.
  bool ClientsRegistered(std::size_t n) {
    // Counts sessions, not client entries, because several sessions can share one entry: three
    // clients under a single entry still count as 3. The count must match exactly, so a session
    // too many also runs into the time limit.
    return ktr::testing::WaitUntil([&] {
      // The service's threads change the registry while the test looks at it, so it is read only
      // under the lock that goes with it.
      std::lock_guard lock(ctx_->MsgQueCtlSection);
      std::size_t count = 0;
      for (const auto& e : ctx_->registry.clients) count += e->sessions.size();
      return count == n;
    });
  }
  void EndWithoutAnswer(bool close, DWORD expected);
  std::size_t Held() {
    std::lock_guard lock(ctx_->MsgQueCtlSection);
    return ctx_->registry.held.size();
  }

  ktr::winsock::WSADATA wsa_{};
  HKEY key_ = nullptr;
  // Declared before the thread that uses it by reference, so it is destroyed after the thread
  // object.
  testing::TestControl control_;
  std::thread service_;
  // Belongs to the service; the fixture reads through it and does not free it. It is set by Start
  // and null before.
  ServiceContext* ctx_ = nullptr;
  USHORT port_ = 0;
};

// What the sender reads for a delivered message.
void ExpectDelivered(const std::optional<Mail>& r, DWORD slot, WORD argument, DWORD to = kLoopback) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0x1082);
  EXPECT_EQ(r->argument, argument);
  // The request was built with 48 and 16, and the reply carries the two the other way round.
  EXPECT_EQ(r->src, 16);
  EXPECT_EQ(r->dst, 48);
  // The 28 bytes hold the slot at 0, the serial at 4, the time stamp from 8 to 15, the status at
  // 16 and the receiving address at 20. Canm sends the first 16 bytes and the address back to name
  // the message, so these places must agree with it.
  ASSERT_EQ(r->payload.size(), 28u);
  EXPECT_EQ(r->Word(0), slot) << "the id names the slot, without kind bits";
  EXPECT_NE(r->Word(4), 0u) << "a serial";
  EXPECT_EQ(r->Word(16), 0u) << "status";
  EXPECT_EQ(r->Word(20), to) << "the receiving address";
}

TEST_F(Delivery, TheOperatorsAnswerReachesTheSenderAsTheClientGaveIt) {
  Start();
  const struct {
    const char* what;
    Answer answer;
  } cases[] = {{"continue", Answer::Continue()},
               {"delete", Answer::Delete()},
               {"hold", Answer::Hold()},
               {"restart from page 7", Answer::RestartFrom(7)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Client and sender are made anew for each case and destroyed at its end, which closes the
    // inbox before the next case creates one with the same name.
    auto client = Client();
    RawSender sender("\\\\.\\mailslot\\zt4kktr\\answer.snd");
    const DWORD slot = sender.Start(0);
    ASSERT_NE(slot, 0u);
    sender.SndmTo(0, {kLoopback}, u"Paper out");
    const auto delivered = sender.Read();
    ExpectDelivered(delivered, slot, 0);

    const auto e = client->Wait();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, Event::Kind::Notice);
    EXPECT_EQ(e->notice.sub, 2);
    EXPECT_EQ(e->notice.text, u"Paper out");
    EXPECT_EQ(e->notice.printer, u"GR01");
    EXPECT_EQ(e->notice.requesterHost, u"senderhost");
    EXPECT_EQ(e->notice.noticeFlag, 0);
    // The serial ties the two ends together: what the client was shown is the message whose id the
    // sender was given.
    EXPECT_EQ(e->notice.id.Serial(), delivered->Word(4));
    EXPECT_EQ(e->notice.id.SlotWord(), slot) << "a plain conversation has no kind bits";
    EXPECT_EQ(client->Reply(e->notice, c.answer), 0) << "the answer was taken";

    const auto rslt = sender.Read();
    ASSERT_TRUE(rslt);
    EXPECT_EQ(rslt->code, 0x1084);
    ASSERT_GE(rslt->payload.size(), 36u);
    EXPECT_EQ(rslt->Word(4), delivered->Word(4)) << "the message's id";
    EXPECT_EQ(rslt->Word(16), 0u) << "answered";
    // The answer is compared with what the client sent, not with fixed numbers, so the same lines
    // serve all four cases. Only the restart names a page, and its number has to arrive in the
    // word at 24.
    EXPECT_EQ(rslt->payload[20], c.answer.button) << "answer kind";
    EXPECT_EQ(rslt->payload[21], c.answer.form) << "answer sub-kind";
    EXPECT_EQ(rslt->Word(24), c.answer.page) << "the page";

    // The store keeps it with its answer: the client lists it.
    ktr::ntcpeer::Bytes list(16, 0);
    list[3] = 5;
    ASSERT_TRUE(client->Send(BuildPacket(3, 0x1000, 0, list)));
    const auto listed = client->Read();
    ASSERT_TRUE(listed);
    ASSERT_GE(listed->payload.size(), 16u + 192u);
    // The records start at 16 and the serial's four bytes at 20, highest first, so its lowest byte
    // is at 23. Only that byte is compared.
    EXPECT_EQ(listed->payload[16 + 4 + 3], static_cast<BYTE>(delivered->Word(4))) << "the newest message first";
    EXPECT_EQ(listed->payload[16 + 28 + 1], c.answer.button) << "its reply code";

    sender.End();
    const auto end = sender.Read();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 0x1002);
    EXPECT_EQ(client->CloseSession(), 0);
  }
}

// Every client shares the one entry (Mode bit 0): a message reaches all its
// sessions; the answer at one withdraws it from the others before the
// sender hears of it.
TEST_F(Delivery, AnAnswerAtOneSessionWithdrawsTheMessageFromTheOthers) {
  SetDword("Mode", 3);
  Start();
  auto a = Client();
  auto b = Client();
  auto c = Client();
  // All three sessions must be registered before the message is sent; a session that came later
  // would not be among those it is delivered to, and the withdrawals below would not add up.
  ASSERT_TRUE(ClientsRegistered(3));
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\three.snd");
  const DWORD slot = sender.Start(0);
  sender.SndmTo(0, {kLoopback}, u"Form change");
  ExpectDelivered(sender.Read(), slot, 0);
  std::optional<Event> shown[3];
  NoticeClient* clients[3] = {a.get(), b.get(), c.get()};
  for (int i = 0; i < 3; ++i) {
    shown[i] = clients[i]->Wait();
    ASSERT_TRUE(shown[i] && shown[i]->kind == Event::Kind::Notice) << i;
  }
  // After its push a client's next wait is answered with a summary first.
  const auto summary = b->Wait();
  ASSERT_TRUE(summary && summary->kind == Event::Kind::Summary);
  // Sends the wait without reading its answer, so that b has a request outstanding when a replies.
  // Its cancel can then arrive without b asking again.
  ASSERT_TRUE(b->SendWait());
  ASSERT_EQ(a->Reply(shown[0]->notice, Answer::Hold()), 0);
  // b waits: its cancel comes at once; c learns of it at its next wait.
  const auto withdrawn = b->ReadEvent();
  ASSERT_TRUE(withdrawn);
  ASSERT_EQ(withdrawn->kind, Event::Kind::Cancel);
  EXPECT_EQ(withdrawn->cancelled, shown[1]->notice.id);
  // This has to come before the sender's read: the answer is held back until c too has taken its
  // cancel, and c gets that only by waiting.
  const auto later = c->Wait();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kind, Event::Kind::Cancel) << "a pending cancel goes before the summary";
  const auto rslt = sender.Read();
  ASSERT_TRUE(rslt);
  EXPECT_EQ(rslt->code, 0x1084) << "only after every withdrawal was acknowledged";
  // 4 is the kind of the hold that a gave, so the sender hears the first answer and not one from
  // another session.
  EXPECT_EQ(rslt->payload[20], 4);
  EXPECT_EQ(c->Reply(shown[2]->notice, Answer::Continue()), kStatusNotFound) << "a withdrawn answer is not taken";
  // Checked after c's refused reply, which would have been the cause of a second answer.
  EXPECT_EQ(sender.Waiting(), 0u) << "one answer only";
}

TEST_F(Delivery, TheSendersCancelWithdrawsTheShownMessageAndComesTooLateAfterTheAnswer) {
  Start();
  auto client = Client();
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\cancel.snd");
  sender.Start(0);
  sender.SndmTo(0, {kLoopback}, u"Fault");
  const auto delivered = sender.Read();
  ASSERT_TRUE(delivered && delivered->Word(16) == 0);
  const auto e = client->Wait();
  ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
  // The wait is outstanding before the cancel is sent, so the withdrawal can reach the client as
  // the answer to it.
  ASSERT_TRUE(client->SendWait());
  sender.Canm(*delivered);
  // The wait may first be answered by the summary that follows a push.
  const auto cancel = client->ReadPastSummaries();
  ASSERT_TRUE(cancel);
  ASSERT_EQ(cancel->kind, Event::Kind::Cancel);
  EXPECT_EQ(cancel->cancelled, e->notice.id);
  const auto reply = sender.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 0x1083);
  // The reply to the cancel carries the serial of the message it was asked for, not one of its
  // own.
  EXPECT_EQ(reply->Word(4), delivered->Word(4));
  EXPECT_EQ(reply->Word(16), 0u) << "withdrawn";
  EXPECT_EQ(client->Reply(e->notice, Answer::Continue()), kStatusNotFound);

  // The next message is answered first; its cancel comes too late.
  sender.SndmTo(0, {kLoopback}, u"Fault again");
  const auto second = sender.Read();
  ASSERT_TRUE(second && second->Word(16) == 0);
  auto e2 = client->Wait();
  ASSERT_TRUE(e2 && e2->kind == Event::Kind::Summary) << "after the cancel the client learns how things stand";
  // The first wait was used up by the summary, so the message itself needs a second one.
  e2 = client->Wait();
  ASSERT_TRUE(e2 && e2->kind == Event::Kind::Notice);
  EXPECT_EQ(e2->notice.id.Serial(), second->Word(4));
  ASSERT_EQ(client->Reply(e2->notice, Answer::Continue()), 0);
  const auto rslt = sender.Read();
  ASSERT_TRUE(rslt && rslt->code == 0x1084);
  // Sent only once the answer has been read, so the message is surely finished and the status must
  // be 4 instead of 0.
  sender.Canm(*second);
  const auto late = sender.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->code, 0x1083);
  EXPECT_EQ(late->Word(16), 4u) << "answered already";
}

TEST_F(Delivery, AMessageForNobodyIsHeldUntilItsClientComesOrDroppedWithoutHolding) {
  Start();
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\held.snd");
  const DWORD slot = sender.Start(0);
  sender.SndmTo(0, {kLoopback}, u"Toner low");
  const auto held = sender.Read();
  ASSERT_TRUE(held);
  // The sender is told at once that the message is held and does not stay waiting for a client.
  // The id in this reply stays good: the client is later shown the same serial.
  EXPECT_EQ(held->Word(16), 8u) << "held";
  EXPECT_EQ(held->Word(0), slot);
  EXPECT_NE(held->Word(4), 0u) << "a held message has its id";
  EXPECT_EQ(held->Word(20), 0u) << "it has reached nobody";
  EXPECT_EQ(Held(), 1u);

  auto client = Client();  // takes it over at its open
  const auto e = client->Wait();
  ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
  EXPECT_EQ(e->notice.id.Serial(), held->Word(4));
  EXPECT_EQ(Held(), 0u);
  ASSERT_EQ(client->Reply(e->notice, Answer::Delete()), 0);
  // The take-over brings the sender no second delivery reply; the next thing in its inbox is the
  // operator's answer. The 3 below is the kind of the delete.
  const auto rslt = sender.Read();
  ASSERT_TRUE(rslt);
  EXPECT_EQ(rslt->code, 0x1084);
  EXPECT_EQ(rslt->Word(16), 0u);
  EXPECT_EQ(rslt->payload[20], 3);
  sender.End();
  ASSERT_TRUE(sender.Read());
}

TEST_F(Delivery, HeldMessagesGoWithACancelOrTheEndOfTheirConversation) {
  SetDword("TimeOut", 1);
  Start();
  {
    RawSender sender("\\\\.\\mailslot\\zt4kktr\\held1.snd");
    sender.Start(0);
    sender.SndmTo(0, {kLoopback}, u"cancelled while held");
    const auto held = sender.Read();
    ASSERT_TRUE(held && held->Word(16) == 8u);
    sender.Canm(*held);
    const auto reply = sender.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0x1083);
    EXPECT_EQ(reply->Word(16), 0u);
    // Can be checked without waiting, because the message leaves the held list before the reply to
    // the cancel is sent.
    EXPECT_EQ(Held(), 0u);
  }
  {
    RawSender sender("\\\\.\\mailslot\\zt4kktr\\held2.snd");
    sender.Start(0);
    sender.SndmTo(0, {kLoopback}, u"ended while held");
    ASSERT_TRUE(sender.Read());
    EXPECT_EQ(Held(), 1u);
    sender.End();
    ASSERT_TRUE(sender.Read());
    // Here the test has to wait: the reply to END may be read before the held message is gone.
    ASSERT_TRUE(ktr::testing::WaitUntil([&] { return Held() == 0; })) << "the END takes its held message along";
  }
  // Opened last, because a client takes over held messages when it opens. Had either of the two
  // been left behind, its first wait would bring a notice.
  auto client = Client();
  const auto e = client->Wait();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Event::Kind::Empty) << "nothing was left to deliver";
}

TEST_F(Delivery, WithoutHoldingAMessageForNobodyFailsWithStatusTwo) {
  // Must be set before Start. With the default the same message would be held and reported with 8,
  // as in the tests above.
  SetDword("Mode", 0);
  Start();
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\nobody.snd");
  sender.Start(0);
  sender.SndmTo(0, {kNobody}, u"Nobody");
  const auto r = sender.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Word(16), 2u);
  EXPECT_EQ(r->Word(4), 0u) << "a failed message's serial is 0";
  EXPECT_EQ(Held(), 0u);
}

TEST_F(Delivery, SeveralDestinationsAreTriedInTurnOnlyWhenTheRequestAllowsIt) {
  // Without holding, a destination nobody answers for fails at once, so the two requests differ
  // only in their last argument, 0 or 1.
  SetDword("Mode", 0);
  Start();
  auto client = Client();
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\several.snd");
  const DWORD slot = sender.Start(0);
  sender.SndmTo(0, {kNobody, kLoopback}, u"first nobody", 0);
  const auto single = sender.Read();
  ASSERT_TRUE(single);
  EXPECT_EQ(single->Word(16), 2u) << "the first destination only";
  sender.SndmTo(0, {kNobody, kLoopback}, u"then the next", 1);
  // The receiving address must be the second destination, the one that took the message, and not
  // the first in the list.
  ExpectDelivered(sender.Read(), slot, 0);
  const auto e = client->Wait();
  ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
  // The first thing the client sees is the second message, so the failed request did not reach it
  // although its address was in the list.
  EXPECT_EQ(e->notice.text, u"then the next");
}

// The only session that held the message goes without answering: the
// sender is told that no answer will come (7: ask again, with held
// messages on; else 3).
void Delivery::EndWithoutAnswer(bool close, DWORD expected) {
  // Starts the service itself, so a test that needs another Mode has to set it before calling
  // this.
  Start();
  auto client = Client();
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\ended.snd");
  const DWORD slot = sender.Start(0);
  sender.SndmTo(0, {kLoopback}, u"left alone");
  // Delivery must be confirmed, and the message shown, before the session goes; otherwise the
  // message could be held or fail instead of ending without an answer.
  ExpectDelivered(sender.Read(), slot, 0);
  const auto e = client->Wait();
  ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
  if (close)
    EXPECT_EQ(client->CloseSession(), 0);
  else
    client->Drop();
  const auto r = sender.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0x1084);
  EXPECT_EQ(r->Word(16), expected);
  sender.End();
  ASSERT_TRUE(sender.Read());
}

TEST_F(Delivery, AClosedSessionEndsTheMessageAskingForItAgain) { EndWithoutAnswer(true, 7); }

// Unlike the test above, the connection breaks without a close of the session. With Mode 0 the
// message cannot be held for another client, so the sender gets 3 and not 7.
TEST_F(Delivery, ADroppedConnectionEndsTheMessageWithoutHolding) {
  SetDword("Mode", 0);
  EndWithoutAnswer(false, 3);
}

TEST_F(Delivery, ANoticeIsPushedAndAcknowledgedWithoutAnAnswerToTheSender) {
  Start();
  auto client = Client();
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\notice.snd");
  const DWORD slot = sender.Start(0);
  // The argument 1 makes this a notice: SndmTo also builds the record without the page block for
  // it.
  sender.SndmTo(1, {kLoopback}, u"Printed");
  ExpectDelivered(sender.Read(), slot, 1);
  const auto e = client->Wait();
  ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
  EXPECT_EQ(e->notice.noticeFlag, 1);
  EXPECT_FALSE(e->notice.hasPageBlock) << "a notice goes without its page part";
  EXPECT_EQ(client->Change(e->notice, 1), 0);
  sender.End();
  // Replies are read in the order they were written, so finding the reply to END here shows that
  // the acknowledgement before it put nothing into the inbox.
  const auto end = sender.Read();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0x1002) << "the notice brought no answer";
}

TEST_F(Delivery, NoticesThatArriveWhileOneIsShownAreAnnouncedAndFollow) {
  Start();
  auto client = Client();
  RawSender a("\\\\.\\mailslot\\zt4kktr\\first.snd");
  RawSender b("\\\\.\\mailslot\\zt4kktr\\second.snd");
  a.Start(0);
  b.Start(0);
  a.SndmTo(0, {kLoopback}, u"first");
  ASSERT_TRUE(a.Read());
  const auto first = client->Wait();
  ASSERT_TRUE(first && first->kind == Event::Kind::Notice);
  // The next wait answers with a summary (a notice was pushed), then waits.
  const auto summary = client->Wait();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->kind, Event::Kind::Summary);
  EXPECT_EQ(summary->option, 0) << "nothing more waits";
  // Leaves a wait outstanding, so that the service can announce the second message the moment it
  // arrives.
  ASSERT_TRUE(client->SendWait());
  b.SndmTo(0, {kLoopback}, u"second");
  ASSERT_TRUE(b.Read());
  const auto more = client->ReadEvent();
  ASSERT_TRUE(more);
  EXPECT_EQ(more->kind, Event::Kind::Summary);
  EXPECT_EQ(more->option, 1) << "another notice waits while the first is shown";
  // The second message has only been announced so far. It is pushed at the wait that follows this
  // answer.
  ASSERT_EQ(client->Reply(first->notice, Answer::Continue()), 0);
  const auto second = client->Wait();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->kind, Event::Kind::Notice);
  EXPECT_EQ(second->notice.text, u"second");
  EXPECT_EQ(second->notice.pushFlag & 0x80, 0x80) << "it arrived while another was shown";
}

// An application message goes to the older library's sessions; a bare
// acknowledgement of it is no answer: with every delivery so ended the
// sender hears 13.
TEST_F(Delivery, AnApplicationMessageGoesToTheOlderLibrarysSessions) {
  Start();
  auto plain = Client();
  auto older = Client(0x1000, 9);
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\app.snd");
  // The argument 1 opens the conversation as an application's; the other tests pass 0. It shows in
  // the kind bits of the id: slot 5 would appear to the session as 0x1000005 and to the sender as
  // 5.
  const DWORD slot = sender.Start(1);
  sender.SndmTo(0, {kLoopback}, u"Application");
  const auto r = sender.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Word(16), 0u);
  EXPECT_EQ(r->Word(0), slot) << "the sender gets the id without its kind bits";
  const auto e = older->Wait();
  ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
  EXPECT_EQ(e->notice.id.SlotWord(), slot | 0x1000000u) << "the session gets it with them";
  EXPECT_TRUE(e->notice.hasPageBlock) << "the older library's sessions get the whole message";
  // The client's reply is accepted with 0 like a real answer; that it did not count as one shows
  // only in the sender's status.
  ASSERT_EQ(older->Reply(e->notice, Answer{10, 1}), 0);
  const auto rslt = sender.Read();
  ASSERT_TRUE(rslt);
  EXPECT_EQ(rslt->code, 0x1084);
  EXPECT_EQ(rslt->Word(16), 13u);
  ASSERT_TRUE(plain->SendWait());
  sender.End();
  ASSERT_TRUE(sender.Read());
}

// The routing fields are read only as far as the routing part holds them:
// a request whose lengths run past it is refused, not read beyond.
TEST_F(Delivery, AnSndmWhoseRoutingLengthsRunPastItIsRefused) {
  Start();
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\bad.snd");
  const DWORD slot = sender.Start(0);
  HANDLE slotWrite = nullptr;
  char name[64];
  std::snprintf(name, sizeof name, ktr::msg::kSvcMsgctlSlotFormat, static_cast<int>(slot));
  // RawSender keeps its own handle to this slot private and encodes only well-formed requests, so
  // the test opens the slot itself to write altered bytes.
  ASSERT_EQ(KLOR_OpenMailslot(name, &slotWrite), 0u);
  ktr::msg::SndmRequest good;
  good.routing.slotWord = slot;
  good.routing.destinations.push_back({kLoopback, {}});
  // An owner is given so that the shorter length below has something to cut into.
  good.routing.replyDestination = 1;
  good.routing.owner = "alice";
  good.record = testing::MessageRecord(false, u"x");
  const Bytes payload = ktr::msg::EncodeSndmPayload(good);
  // The word at 4 is the length of the routing part. Each case changes this word alone, in a fresh
  // copy of a payload that is otherwise correct.
  const DWORD routing = ktr::bytes::GetLe32(payload.data() + 4);
  const struct {
    const char* what;
    DWORD routingLength;
  } cases[] = {{"past the message", static_cast<DWORD>(payload.size() + 4)},
               {"cutting the reply destination's owner", routing - 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = payload;
    ktr::bytes::PutLe32(bad.data() + 4, c.routingLength);
    RawSender::Write(slotWrite, *ktr::msg::BuildMslotMessage(0x1010, 0, 48, 16, bad));
    const auto r = sender.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x1082);
    // 87 is ERROR_INVALID_PARAMETER. The second case goes over the same slot, so a refused request
    // must not end the conversation.
    EXPECT_EQ(r->Word(16), 87u);
    EXPECT_EQ(r->Word(4), 0u);
  }
  KLOR_CloseMailslot(slotWrite);
}

// Message ids: the serial skips 0 when it wraps, and two messages never
// share a time stamp, also when the clock stands still between them: the
// later one takes the next millisecond, without a wait under the serial
// lock (which every message of the service would wait behind).
TEST_F(Delivery, EveryMessageGetsItsOwnSerialAndTimeStamp) {
  // Nothing in the test moves this clock, so all three messages are stamped at the same moment
  // unless the service sets them apart itself.
  ktr::ManualClock clock(1000, 1'700'000'000'000);
  ktr::ScopedTestClock useClock(clock);
  Start();
  {
    std::lock_guard lock(ctx_->ReqHandleSection);
    // Two steps before the wrap: the next serials are 0xFFFFFFFF, then 1 because 0 is passed over,
    // then 2. A 0 would be taken for a failed message, which is reported with that serial.
    ctx_->msgSerial = 0xFFFFFFFE;
  }
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\ids.snd");
  sender.Start(0);
  // Taken before the first message, so that only time slept while ids are given out counts.
  const ULONGLONG slept = clock.Slept();
  std::vector<Mail> replies;
  for (int i = 0; i < 3; ++i) {
    sender.SndmTo(0, {kLoopback}, u"held");
    const auto r = sender.Read();
    // No client is open, so each message is held; it has its id all the same, which is all this
    // test needs.
    ASSERT_TRUE(r && r->Word(16) == 8u);
    replies.push_back(*r);
  }
  EXPECT_EQ(replies[0].Word(4), 0xFFFFFFFFu);
  EXPECT_EQ(replies[1].Word(4), 1u) << "0 is skipped";
  EXPECT_EQ(replies[2].Word(4), 2u);
  // Bytes 8 to 15 of the reply are the time stamp. Vectors compare from the first byte on, so the
  // order checks below need the larger time units to come first.
  auto stamp = [](const Mail& m) { return Bytes(m.payload.begin() + 8, m.payload.begin() + 16); };
  EXPECT_NE(stamp(replies[0]), stamp(replies[1]));
  EXPECT_NE(stamp(replies[1]), stamp(replies[2]));
  EXPECT_LT(stamp(replies[0]), stamp(replies[1])) << "in the order taken";
  EXPECT_LT(stamp(replies[1]), stamp(replies[2]));
  EXPECT_EQ(clock.Slept(), slept) << "nobody waited for the clock";
}

}  // namespace
}  // namespace zt4k
