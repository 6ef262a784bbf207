// Messages of QS linkage: the service asks the clients of the destination
// computer to connect (a server notice to the panels of its own computer,
// or the peer service's panels through MSCP 0x2005) and delivers to the
// query-kind sessions they open. A second service instance runs in a child
// process with a system root of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_relay.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/tests/mscp_client.h"
#include "Mon-srv/Zt4kmmng/tests/notice_client.h"
#include "Mon-srv/Zt4kmmng/tests/panel_record.h"
#include "Mon-srv/Zt4kmmng/tests/raw_sender.h"
#include "Mon-srv/Zt4kmmng/tests/test_control.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/session/session.h"
#include "platform/sync/sync.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace zt4k {
namespace {

using ktr::ntcpeer::Answer;
using ktr::ntcpeer::ClientOptions;
using ktr::ntcpeer::Event;
using ktr::ntcpeer::NoticeClient;
using testing::RawSender;
namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

constexpr DWORD kBound = 60000;

// The buffer is zeroed and its last byte is withheld from the call, so the name ends in a NUL even
// if it fills the space.
std::string HostName() {
  char host[256] = {};
  ktr::winsock::gethostname(host, sizeof host - 1);
  return host;
}

// A valid registration of this process in which only the console flag varies; address 0 stands for
// this computer.
Bytes Registration(DWORD console) {
  return testing::PanelRegistration(1, GetCurrentProcessId(), ktr::session::CurrentSessionId(), console, 0,
                                    ktr::AnsiToWide(ktr::session::UserName()));
}

// Unlike a fixture that starts the service in SetUp, this one leaves that to Start, so a test can
// first write its own settings, name a peer or install a test clock.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ktr::winsock::WSAStartup(ktr::winsock::MAKEWORD(2, 2), &wsa_), 0);
    ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
    // The key stays open until TearDown, because SetDword and SetPeers write through it later.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
    SetDword("PortNumber", 0);
    const std::string path = "C:\\KTR\\SvcLog";
    RegSetValueExA(key_, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    fs::create_directories(ktr::MapWindowsPath(path));
  }
  void TearDown() override {
    // The thread is not joinable if the test never called Start or has already stopped the service
    // itself. Waiting for stopped_ would then only run into the limit.
    if (service_.joinable()) {
      control_.Send(kCtrlStop);
      control_.stopped_.Wait(kBound);
      service_.join();
    }
    KLOR_CloseMailslot(own_);
    if (key_) RegCloseKey(key_);
    ktr::winsock::WSACleanup();
  }
  void SetDword(const char* name, DWORD v) {
    RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  void SetPeers(const std::string& entry) {
    std::string multi = entry;
    multi.append(2, '\0');
    RegSetValueExA(key_, "PeerServers", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                   static_cast<DWORD>(multi.size()));
  }
  void Start() {
    service_ = std::thread([this] { ServiceMain(control_); });
    ASSERT_EQ(control_.running_.Wait(kBound), WAIT_OBJECT_0);
    ctx_ = CurrentContext();
    // PortNumber is 0, so the real port is known only once the service listens. The condition
    // stores it in port_ as it polls, and 0 means not yet.
    ASSERT_TRUE(ktr::testing::WaitUntil([&] { return (port_ = ListeningPort(*ctx_)) != 0; }));
    ASSERT_TRUE(ktr::testing::WaitUntil([] {
      HANDLE h = nullptr;
      const bool up = KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &h) == 0 && KLOR_CloseMailslot(h) == 0;
      return up;
    }));
  }
  // Registers this process's panels (one per console flag) and takes their unique ids.
  void RegisterPanels(std::initializer_list<DWORD> consoles) {
    char name[64];
    std::snprintf(name, sizeof name, "\\\\.\\mailslot\\zt4kpmsg\\%u.clt", static_cast<unsigned>(GetCurrentProcessId()));
    // The service sends unique ids and server notices to this slot, so it has to exist before the
    // first registration is written.
    ASSERT_EQ(KLOR_CreateMailslot(name, 30000, &own_), 0u);
    HANDLE panel = nullptr;
    ASSERT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &panel), 0u);
    for (DWORD c : consoles) {
      const Bytes r = Registration(c);
      DWORD written = 0;
      ASSERT_EQ(KLOR_WriteMailslot(panel, r.data(), static_cast<DWORD>(r.size()), &written), 0u);
      // Taking each id before the next registration leaves the slot empty at the end, so a test's
      // next ReadOwn gets a notice and not a leftover id. The console flags must differ, as a
      // repeated registration is not answered.
      const auto id = ReadOwn();
      ASSERT_TRUE(id && ktr::bytes::GetLe16(id->data() + 4) == 0x3002);
    }
    KLOR_CloseMailslot(panel);
  }
  std::optional<Bytes> ReadOwn() {
    Bytes b(2048);
    DWORD got = 0;
    if (KLOR_ReadMailslot(own_, b.data(), static_cast<DWORD>(b.size()), &got) != 0) return std::nullopt;
    b.resize(got);
    return b;
  }
  // Counts the queued records without taking one or waiting, which makes it fit for checking that
  // nothing more has come.
  DWORD OwnWaiting() {
    DWORD maxSize = 0, next = 0, waiting = 0, timeout = 0;
    KLOR_GetMailslotInfo(own_, &maxSize, &next, &waiting, &timeout);
    return waiting;
  }
  // A query-kind notice session with this service's unique id.
  std::unique_ptr<NoticeClient> QsClient(USHORT port) {
    ClientOptions o;
    o.port = port;
    o.sub = 0x2000;
    std::array<std::uint8_t, 16> id{};
    // The session identity takes the first three fields in big-endian order, whereas the mailslot
    // record carries them little-endian: a Data1 of 0x01020304 is 01 02 03 04 here and 04 03 02 01
    // there. Data4 is a plain byte array and is copied unchanged.
    ktr::bytes::PutBe32(id.data(), ctx_->uniqueId.Data1);
    ktr::bytes::PutBe16(id.data() + 4, ctx_->uniqueId.Data2);
    ktr::bytes::PutBe16(id.data() + 6, ctx_->uniqueId.Data3);
    std::copy(std::begin(ctx_->uniqueId.Data4), std::end(ctx_->uniqueId.Data4), id.begin() + 8);
    o.identity = id;
    auto c = std::make_unique<NoticeClient>(o);
    EXPECT_TRUE(c->Connected());
    const auto r = c->Open();
    EXPECT_TRUE(r && r->status == 0);
    return c;
  }
  bool QuerySessions(std::size_t n) {
    return ktr::testing::WaitUntil([&] {
      // The registry belongs to the service's threads, so it is walked under its lock. Sessions
      // are counted, not clients, since one client can hold several, and the count must match
      // exactly.
      std::lock_guard lock(ctx_->MsgQueCtlSection);
      std::size_t count = 0;
      for (const auto& e : ctx_->registry.clients)
        if (e->kind == kSessionQuery) count += e->sessions.size();
      return count == n;
    });
  }

  ktr::winsock::WSADATA wsa_{};
  HKEY key_ = nullptr;
  testing::TestControl control_;
  std::thread service_;
  ServiceContext* ctx_ = nullptr;
  USHORT port_ = 0;
  HANDLE own_ = nullptr;
};

TEST_F(Relay, AQsMessageForThisComputerTellsItsPanelsAndGoesToTheSessionsTheyOpen) {
  Start();
  RegisterPanels({1});
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\qs.snd");
  const DWORD slot = sender.Start(2);
  ASSERT_NE(slot, 0u);
  const std::string host = HostName();
  sender.SndmToNames(0, {ktr::AnsiToWide(host)}, u"QS fault");

  // The notice must arrive before any session exists: it is what makes a client connect, and the
  // test opens its session only afterwards.
  const auto notice = ReadOwn();
  ASSERT_TRUE(notice);
  const Bytes& n = *notice;
  ASSERT_GE(n.size(), 16u + 24u);
  EXPECT_EQ(ktr::bytes::GetLe16(n.data() + 4), 0x3001);
  EXPECT_EQ(ktr::bytes::GetLe16(n.data() + 8), 16) << "from the message-control slot";
  EXPECT_EQ(ktr::bytes::GetLe16(n.data() + 10), 64);
  EXPECT_EQ(ktr::bytes::GetLe16(n.data() + 16), 24);
  EXPECT_EQ(ktr::bytes::GetLe32(n.data() + 20), slot | 0x2000000u) << "the id with its QS kind bit";
  EXPECT_EQ(ktr::bytes::GetLe32(n.data() + 36), port_) << "the port clients reach this server on";
  ASSERT_GE(n.size(), 44u);
  // A tagged item follows the 40 fixed bytes: its type at 40, its length in bytes at 42 and its
  // UTF-16 text from 44. A host name of 3 characters has length 6.
  EXPECT_EQ(ktr::bytes::GetLe16(n.data() + 40), 0x1001);
  EXPECT_EQ(ktr::bytes::FromUtf16Le(std::span<const BYTE>(n).subspan(44, ktr::bytes::GetLe16(n.data() + 42))),
            ktr::AnsiToWide(host));

  auto client = QsClient(port_);
  // The message may come before the wait (then the wait is first answered by a summary).
  ASSERT_TRUE(client->SendWait());
  const auto e = client->ReadPastSummaries();
  ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
  EXPECT_EQ(e->notice.text, u"QS fault");
  const auto reply = sender.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 0x1082);
  EXPECT_EQ(reply->Word(16), 0u);
  ASSERT_GT(reply->payload.size(), 28u);
  EXPECT_EQ(reply->payload[25], 1) << "the destination's name and address follow";
  const WORD nameBytes = ktr::bytes::GetLe16(reply->payload.data() + 30);
  EXPECT_EQ(ktr::bytes::GetLe16(reply->payload.data() + 28), 16);
  EXPECT_EQ(ktr::bytes::FromUtf16Le(std::span<const BYTE>(reply->payload).subspan(32, nameBytes)),
            ktr::AnsiToWide(host));
  EXPECT_EQ(ktr::bytes::GetLe16(reply->payload.data() + 32 + nameBytes), 17);
  EXPECT_EQ(reply->payload.size(), 36u + nameBytes + ktr::bytes::GetLe16(reply->payload.data() + 34 + nameBytes))
      << "36 + 2 (a + b) bytes";
  // The sender gets two records: 0x1082 once the message is delivered, and 0x1084 only after the
  // client has answered, so this reply has to come before the second read.
  ASSERT_EQ(client->Reply(e->notice, Answer::Continue()), 0);
  const auto rslt = sender.Read();
  ASSERT_TRUE(rslt);
  EXPECT_EQ(rslt->code, 0x1084);
  EXPECT_EQ(rslt->Word(16), 0u);
}

// The relay mode chooses the panels; the engine waits for as many sessions
// as clients were told, and, once the reply wait is over, goes on with the
// sessions that did connect. The wait runs on the test's clock.
TEST_F(Relay, PanelsByRelayModeAndTheWaitForTheSessionsOfTheClientsTold) {
  // Mode 0 tells both panels and mode 1 only one of them. As a single client connects in either
  // case, mode 0 also covers a session that never comes.
  const struct {
    DWORD qsMode;
    DWORD notices;
  } cases[] = {{0, 2}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qsMode);
    SetDword("QSMode", c.qsMode);
    ktr::ManualClock clock(1000, 1'700'000'000'000);
    // Manual reset keeps the event set, so only sleeps before the client has connected are held up
    // and later ones pass at once.
    ktr::Event connected(ktr::EventReset::Manual);
    // Sleeping on the test clock takes no real time, so the reply wait could run out before the
    // client had connected. The hook holds the engine's 50 ms polling step until the session is
    // there.
    clock.SetSleepHook([&](DWORD ms) {
      if (ms == 50) connected.Wait(kBound);
    });
    // Installed before Start, so that the service runs on this clock from its beginning.
    ktr::ScopedTestClock useClock(clock);
    Start();
    RegisterPanels({0, 1});  // a remote session's panel and the console's
    RawSender sender("\\\\.\\mailslot\\zt4kktr\\modes.snd");
    sender.Start(2);
    sender.SndmToNames(0, {ktr::AnsiToWide(HostName())}, u"by mode");
    for (DWORD k = 0; k < c.notices; ++k) {
      const auto n = ReadOwn();
      ASSERT_TRUE(n && ktr::bytes::GetLe16(n->data() + 4) == 0x3001) << k;
    }
    auto client = QsClient(port_);
    // The engine is released only when the service has the session in its registry; a connected
    // socket alone would not be enough to deliver to.
    ASSERT_TRUE(QuerySessions(1));
    connected.Set();
    const auto reply = sender.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Word(16), 0u) << "delivered to the one session that came";
    // The reply has arrived by now, so a notice to a panel the mode should leave out would already
    // be queued.
    EXPECT_EQ(OwnWaiting(), 0u) << "no more notices than the mode selects";
    // A query-kind session learns of the change first (a summary), then gets the message.
    auto e = client->Wait();
    ASSERT_TRUE(e && e->kind == Event::Kind::Summary);
    e = client->Wait();
    ASSERT_TRUE(e && e->kind == Event::Kind::Notice);
    // The hook refers to locals of this pass, so it is removed, and the service is stopped and
    // joined, before they go out of scope.
    clock.SetSleepHook(nullptr);
    control_.Send(kCtrlStop);
    ASSERT_EQ(control_.stopped_.Wait(kBound), WAIT_OBJECT_0);
    service_.join();
    KLOR_CloseMailslot(own_);
    // The next pass creates a slot of the same name, so this one is closed here, and the null
    // handle keeps TearDown from closing it again. The events are reset because a running_ left
    // set would let the next Start go on before its service is up.
    own_ = nullptr;
    control_.running_.Reset();
    control_.stopped_.Reset();
  }
}

TEST_F(Relay, NoClientConnectingWithinTheReplyWaitFailsTheDestinationWith15) {
  ktr::ManualClock clock(1000, 1'700'000'000'000);
  ktr::ScopedTestClock useClock(clock);
  Start();
  RegisterPanels({1});
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\late.snd");
  sender.Start(2);
  // Read after Start, so that sleeps during the start of the service do not count towards the
  // reply wait.
  const ULONGLONG before = clock.Slept();
  sender.SndmToNames(0, {ktr::AnsiToWide(HostName())}, u"nobody comes");
  const auto reply = sender.Read();
  ASSERT_TRUE(reply);
  // The panel was told but no session came. That is reported as 15, apart from 14, where the peer
  // has no panel to tell.
  EXPECT_EQ(reply->Word(16), 15u);
  EXPECT_GE(clock.Slept() - before, 30000u) << "the wait took MsgReplyWaitTime on the service's clock";
}

// A second service instance in a child process with a root of its own: the
// relay asks it (0x2005) to tell its panel, whose client connects to this
// service and answers.
TEST_F(Relay, APeerServiceTellsItsPanelAndItsClientAnswersHere) {
  // The child gets a directory of its own under this test's root, so its registry and run files do
  // not mix with those of the service under test.
  const fs::path peerRoot = ktr::SystemRoot() / "peer";
  ktr::testing::Child peer(ktr::testing::BinDir().parent_path() / "tests" / "zt4kmmng_peerhost",
                           {peerRoot.string(), "127.0.0.1"});
  USHORT peerPort = 0;
  ASSERT_TRUE(ktr::testing::WaitUntil([&] {
    // The child publishes its port in a file. Text without a number converts to 0, so polling goes
    // on until a real port has been written.
    peerPort = static_cast<USHORT>(
        std::strtoul(ktr::testing::ReadFile(peerRoot / "run" / kListenPortFile).c_str(), nullptr, 10));
    return peerPort != 0;
  }));
  // The peer computer goes by another loopback address here.
  SetPeers("127.0.0.3:" + std::to_string(peerPort));
  Start();
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\relay.snd");
  sender.Start(2);
  sender.SndmToNames(0, {u"127.0.0.3"}, u"From the print server");
  const auto reply = sender.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 0x1082);
  EXPECT_EQ(reply->Word(16), 0u) << "delivered to the session the peer's client opened";
  const auto rslt = sender.Read();
  ASSERT_TRUE(rslt);
  EXPECT_EQ(rslt->code, 0x1084);
  EXPECT_EQ(rslt->Word(16), 0u);
  EXPECT_EQ(rslt->payload[20], 1) << "continue";
  const auto result = peer.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // The notice names this service's host and port, not the peer's, because the peer's client has
  // to open its session here.
  EXPECT_NE(result.out.find("NOTICE server=" + HostName() + " address=127.0.0.1 port=" + std::to_string(port_)),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("MESSAGE text=From the print server"), std::string::npos) << result.out;
}

TEST_F(Relay, APeerWithoutPanelsAnswersFourAndTheMessageFailsWith14) {
  const fs::path peerRoot = ktr::SystemRoot() / "peer";
  ktr::testing::Child peer(ktr::testing::BinDir().parent_path() / "tests" / "zt4kmmng_peerhost",
                           {peerRoot.string(), "127.0.0.1", "--no-panel"});
  USHORT peerPort = 0;
  ASSERT_TRUE(ktr::testing::WaitUntil([&] {
    peerPort = static_cast<USHORT>(
        std::strtoul(ktr::testing::ReadFile(peerRoot / "run" / kListenPortFile).c_str(), nullptr, 10));
    return peerPort != 0;
  }));
  SetPeers("127.0.0.3:" + std::to_string(peerPort));
  Start();
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\nopanel.snd");
  sender.Start(2);
  sender.SndmToNames(0, {u"127.0.0.3"}, u"nobody there");
  const auto reply = sender.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Word(16), 14u);
  // With no message to end it, the child is told to stop through a file in its root. Its exit code
  // is 3 here, against 0 for the run whose client answered.
  std::ofstream(peerRoot / "stop").put('1');
  EXPECT_EQ(peer.Wait().exitCode, 3);
}

// A peer of level 1 gets no server-info packet; the connection is closed
// with the close exchange.
TEST_F(Relay, APeerOfTooLowALevelIsClosedWithoutTheServerInfo) {
  auto listeners = ktr::net::ListenOnAllAddresses(0);
  ASSERT_FALSE(listeners.sockets.empty());
  std::vector<WORD> commands;
  std::thread fake([&] {
    using namespace ktr::winsock;
    SOCKET c = accept(listeners.sockets.front().get(), nullptr, nullptr);
    for (;;) {
      Bytes h(16);
      // The 16-byte header is big-endian, with the command at 4, a word to be echoed at 6 and the
      // body length at 12. A short read means that the service has closed the connection, which
      // ends the loop.
      if (ktr::net::RecvAll(c, std::span(reinterpret_cast<char*>(h.data()), 16)) != 16) break;
      const DWORD length = ktr::bytes::GetBe32(h.data() + 12);
      Bytes body(length);
      if (length && ktr::net::RecvAll(c, std::span(reinterpret_cast<char*>(body.data()), length)) != int(length)) break;
      const WORD command = ktr::bytes::GetBe16(h.data() + 4);
      commands.push_back(command);
      // Every command is answered, but only the answer to command 1 carries the level, 1, which is
      // too low for the service to go on.
      const Bytes r = testing::Packet(command, ktr::bytes::GetBe16(h.data() + 6), command == 1 ? 0x0001 : 0, {});
      ktr::net::SendAll(c, std::span(reinterpret_cast<const char*>(r.data()), r.size()));
    }
    closesocket(c);
  });
  SetPeers("127.0.0.4:" + std::to_string(listeners.port));
  Start();
  RawSender sender("\\\\.\\mailslot\\zt4kktr\\old.snd");
  sender.Start(2);
  sender.SndmToNames(0, {u"127.0.0.4"}, u"too old");
  const auto reply = sender.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Word(16), 16u);
  // The thread fills commands without a lock, so it must have ended before the vector is read. It
  // ends once the service closes the connection.
  fake.join();
  EXPECT_EQ(commands, (std::vector<WORD>{1, 2})) << "the probe and the close, no server info";
}

}  // namespace
}  // namespace zt4k
