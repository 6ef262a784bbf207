// MSCP sessions of the running service (in this process) driven by real TCP
// clients over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/tests/test_control.h"
#include "Mon-srv/Zt4kmmng/tests/mscp_client.h"
#include "Mon-srv/Zt4kmmng/tests/store_test_data.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"

namespace zt4k {
namespace {

using namespace ktr::winsock;
using namespace zt4k::testing;
namespace fs = std::filesystem;

constexpr DWORD kBound = 60000;
constexpr DWORD kLoopback = 0x7F000001;  // 127.0.0.1 as an address word
constexpr DWORD kOtherHost = 0x7F000009;  // 127.0.0.9: another host than the peer

using Control = testing::TestControl;

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0);
    ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
    SetDword("PortNumber", 0);  // the service takes a free port and reports it
    SetDword("Default EventLogMode", 7);
    SetDword("Default LogMode", 0x00000002);
    const std::string path = "C:\\KTR\\SvcLog";
    RegSetValueExA(key_, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    fs::create_directories(ktr::MapWindowsPath(path));
  }
  void TearDown() override {
    if (service_.joinable()) Stop();
    if (key_) RegCloseKey(key_);
    WSACleanup();
  }
  void SetDword(const char* name, DWORD v) {
    RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  void Start() {
    service_ = std::thread([this] { ServiceMain(control_); });
    ASSERT_EQ(control_.running_.Wait(kBound), WAIT_OBJECT_0);
    ctx_ = CurrentContext();
    ASSERT_NE(ctx_, nullptr);
    // The listeners are created by the main thread after RUNNING. A session
    // that answered is known to be in the table: once it is gone again,
    // the next client takes slot 1.
    ASSERT_TRUE(ktr::testing::WaitUntil([&] { return (port_ = ListeningPort(*ctx_)) != 0; }));
    MscpClient probe(port_);
    ASSERT_TRUE(probe.connected() && probe.Open(0x2001).has_value());
    probe.Close();
    ASSERT_TRUE(WaitNoSession());
  }
  void Stop() {
    control_.Send(kCtrlStop);
    ASSERT_EQ(control_.stopped_.Wait(kBound), WAIT_OBJECT_0);
    service_.join();
  }
  // Stores a message of QS linkage (what query sessions list) for a client
  // address through the store's own API.
  void StoreFor(DWORD serial, DWORD clientAddress) {
    std::lock_guard lock(ctx_->MsgQueCtlSection);
    StoreBlock b = Block(serial, kKindNotice);
    b.qsWord = 1;
    DWORD error = 0;
    ASSERT_TRUE(ctx_->store.StoreMsg(nullptr, clientAddress, clientAddress, b, error)) << error;
  }
  DWORD SessionsInUse() {
    std::lock_guard lock(ctx_->PathHandleSection);
    return ctx_->sessions.InUse();
  }
  bool WaitNoSession() {
    return ktr::testing::WaitUntil([&] { return SessionsInUse() == 0; });
  }
  WSADATA wsa_{};
  USHORT port_ = 0;
  HKEY key_ = nullptr;
  Control control_;
  std::thread service_;
  ServiceContext* ctx_ = nullptr;
};

Bytes GuidItem(BYTE seed) {
  Bytes items;
  Bytes guid(16);
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<BYTE>(seed + i);
  RawItem(items, 4, guid);
  return items;
}

TEST_F(Sessions, AQuerySessionListsAndReadsOnlyTheMessagesOfItsPeerAddress) {
  Start();
  StoreFor(1, kLoopback);
  StoreFor(2, kOtherHost);
  StoreFor(3, kLoopback);

  MscpClient c(port_);
  ASSERT_TRUE(c.connected());
  auto open = c.Open(0x2001);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->command, 1);
  EXPECT_EQ(open->sub, 0x2001);
  EXPECT_EQ(open->option, 0x1005);
  EXPECT_EQ(open->status, 0);
  ASSERT_EQ(open->payload.size(), 8u);
  EXPECT_EQ(GetBe32(open->payload, 0), 10u ^ 1u) << "ClientEnv with bit 0 inverted";
  EXPECT_EQ(GetBe32(open->payload, 4), 30u) << "TimeOut";

  auto list = c.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->command, 3);
  EXPECT_EQ(list->sub, 0x1000);
  EXPECT_EQ(GetBe32(list->payload, 0), 2u) << "matches";
  auto serials = ListedSerials(*list);
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<DWORD>{1, 3}));

  // Detail: u32 and the message id.
  auto detail = [&](DWORD serial) {
    const StoreBlock b = Block(serial, kKindNotice);
    Bytes p;
    Be32(p, 0);
    Be32(p, b.messageId.slotWord);
    Be32(p, b.messageId.serial);
    p.insert(p.end(), b.messageId.time.begin(), b.messageId.time.end());
    Be16(p, b.messageId.milliseconds);
    return c.Request(Packet(3, 0x1001, 0, p));
  };
  auto own = detail(3);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->sub, 0x1001);
  EXPECT_EQ(own->status, 0);
  ASSERT_GE(own->payload.size(), 16u);
  EXPECT_EQ(GetBe32(own->payload, 4), 3u) << "the message id leads the detail";
  auto foreign = detail(2);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, kStatusNotFound) << "another host's message is not shown";
  EXPECT_TRUE(foreign->payload.empty());
}

// The option word and the address items are the client's claims: neither
// makes an administrator nor moves the session to another address. Only the
// allow-listed address of the real peer sees every message.
TEST_F(Sessions, AdministratorOnlyByTheAllowListedPeerAddress) {
  struct Case {
    const char* what;
    WORD option;
    std::u16string claimedAddress;
    bool allowListLoopback;
    std::vector<DWORD> serials;  // listed
  };
  const Case cases[] = {
      {"plain", 0, u"", false, {1}},
      {"administrator claimed by the option word", 1, u"", false, {1}},
      {"another host's address claimed", 0, u"127.0.0.9", false, {1}},
      {"both claims together", 0xFFFF, u"127.0.0.9", false, {1}},
      {"peer address allow-listed", 0, u"", true, {1, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const BYTE loop[4] = {127, 0, 0, 1};
    const BYTE none[4] = {0, 0, 0, 0};
    RegSetValueExA(key_, "AdminIpAdr", 0, REG_BINARY, k.allowListLoopback ? loop : none, 4);
    const fs::path logDir = ktr::MapWindowsPath("C:\\KTR\\SvcLog");
    fs::remove_all(logDir);  // a fresh store for each case
    fs::create_directories(logDir);
    Start();
    StoreFor(1, kLoopback);
    StoreFor(2, kOtherHost);
    {
      MscpClient c(port_);
      Bytes items;
      if (!k.claimedAddress.empty()) {
        TextItem(items, 2, k.claimedAddress);
        TextItem(items, 5, k.claimedAddress);
      }
      auto open = c.Open(0x2001, k.option, items);
      ASSERT_TRUE(open);
      ASSERT_EQ(open->status, 0);
      auto list = c.List();
      ASSERT_TRUE(list);
      auto serials = ListedSerials(*list);
      std::sort(serials.begin(), serials.end());
      EXPECT_EQ(serials, k.serials);
    }
    Stop();
    control_.running_.Reset();
    control_.stopped_.Reset();
  }
}

// Bad packets end the session: the connection is closed, with the answer the
// request gets first where it gets one.
TEST_F(Sessions, BadPacketsAndRequestsInTheWrongStateCloseTheConnection) {
  Start();
  auto header = [](DWORD total, WORD command, DWORD length) {
    Bytes b;
    Be32(b, total);
    Be16(b, command);
    Be16(b, 0);
    Be16(b, 0);
    Be16(b, 0);
    Be32(b, length);
    return b;
  };
  Bytes longItem;
  Be16(longItem, 1);
  Be16(longItem, 40);  // runs past the payload
  Be16(longItem, 0x41);
  struct Case {
    const char* what;
    bool openFirst;
    Bytes packet;
    std::optional<WORD> answerStatus;
  };
  const Case cases[] = {
      {"payload length makes 8,193 bytes", false, header(8193, 1, 8177), std::nullopt},
      {"payload length near 2^32", false, header(16, 1, 0xFFFFFFF8), std::nullopt},
      {"total says 40, 36 bytes come", false, [&] { auto b = header(40, 1, 20); b.resize(36); return b; }(),
       std::nullopt},
      {"unknown command", false, Packet(0x77, 0, 0, {}), std::nullopt},
      {"linkage START that carries no START", false, Packet(0x1001, 0x1000, 1, Bytes(20, 0)),
       ktr::mscp::kStatusBadItem},
      {"list before open", false, Packet(3, 0x1000, 0, Bytes(16, 0)), ktr::mscp::kStatusSessionState},
      {"open on an open session", true, Packet(1, 0x2001, 0, {}), ktr::mscp::kStatusSessionState},
      {"open item running past its payload", false, Packet(1, 0x2001, 0, longItem), ktr::mscp::kStatusBadItem},
      {"client address item that is no address", false,
       [] { Bytes i; TextItem(i, 2, u"not-an-address"); return Packet(1, 0x2001, 0, i); }(),
       ktr::mscp::kStatusBadItem},
      {"close before open", false, Packet(2, 0, 0, {}), ktr::mscp::kStatusSessionState},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MscpClient c(port_);
    ASSERT_TRUE(c.connected());
    if (k.openFirst) {
      ASSERT_EQ(c.Open(0x2001)->status, 0);
    }
    ASSERT_TRUE(c.Send(k.packet));
    if (k.answerStatus) {
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, *k.answerStatus);
    }
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_TRUE(WaitNoSession()) << "the slot is freed";
  }
  // The service serves on.
  MscpClient c(port_);
  EXPECT_EQ(c.Open(0x2001)->status, 0);
}

TEST_F(Sessions, ASecondNoticeSessionOfTheSameClientIsRefusedUntilTheFirstCloses) {
  Start();
  std::optional<MscpClient> first(std::in_place, port_);
  ASSERT_EQ(first->Open(0, 0, GuidItem(1))->status, 0);
  {
    MscpClient second(port_);
    auto r = second.Open(0, 0, GuidItem(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, ktr::mscp::kStatusDuplicateClient);
    EXPECT_TRUE(second.ClosedByPeer());
  }
  {
    MscpClient other(port_);
    EXPECT_EQ(other.Open(0, 0, GuidItem(50))->status, 0) << "another identity registers";
  }
  auto closed = first->Request(Packet(2, 0, 0, {}));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->command, 2);
  EXPECT_EQ(closed->status, 0);
  {
    MscpClient third(port_);
    EXPECT_EQ(third.Open(0, 0, GuidItem(1))->status, 0) << "the close removed the registration";
  }
  ASSERT_EQ(first->Open(0, 0, GuidItem(2))->status, 0) << "a closed session may open again";
  first.reset();  // dropped without a close
  const bool registered = ktr::testing::WaitUntil([&] {
    MscpClient again(port_);
    const auto r = again.Open(0, 0, GuidItem(2));
    return r && r->status == 0;
  });
  EXPECT_TRUE(registered) << "the end of a session removes its registration";

  // Query-kind notice sessions are shared clients: the same identity attaches again.
  MscpClient q1(port_), q2(port_);
  EXPECT_EQ(q1.Open(0x2000, 0, GuidItem(70))->status, 0);
  EXPECT_EQ(q2.Open(0x2000, 0, GuidItem(70))->status, 0);

  // The older library's notice session: the flag leaves the answer's sub-command.
  MscpClient old(port_);
  auto r = old.Open(0x1000, 0, GuidItem(90));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->sub, 0);
}

TEST_F(Sessions, AnswersWithoutAShownNoticeAreNotTakenAndOnlyConfiguredPeersMayForward) {
  Start();
  MscpClient c(port_);
  ASSERT_EQ(c.Open(0x2001)->status, 0);
  Bytes write(36, 0);
  write[3] = 1;
  auto op = c.Request(Packet(4, 0, 0, write));
  ASSERT_TRUE(op);
  EXPECT_EQ(op->command, 4);
  EXPECT_EQ(op->status, kStatusNotFound) << "the operator is not told that a lost answer was taken";
  auto change = c.Request(Packet(4, 1, 0, Bytes(20, 0)));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->sub, 1);
  EXPECT_EQ(change->status, kStatusNotFound);

  // A session of no configured peer server may not make the clients connect.
  auto r = c.Request(Packet(0x2005, 0, 0, Bytes(24, 0)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 0x2005);
  EXPECT_EQ(r->status, ktr::mscp::kStatusSessionState);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(Sessions, AForwardOfAConfiguredPeerReachesNoPanelWhereNoneIsRegistered) {
  const std::string peers("127.0.0.1\0\0", 11);
  RegSetValueExA(key_, "PeerServers", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(peers.data()),
                 static_cast<DWORD>(peers.size()));
  Start();
  MscpClient c(port_);
  ASSERT_EQ(c.Open(0x2002)->status, 0);
  auto r = c.Request(Packet(0x2005, 0, 0, Bytes(24, 0)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 0x2005);
  EXPECT_EQ(r->status, ktr::mscp::kStatusNoPanel);
  EXPECT_EQ(r->option, 0);
  ASSERT_EQ(r->payload.size(), 16u);
  EXPECT_EQ(GetBe32(r->payload, 0), ctx_->uniqueId.Data1) << "the service's unique id in network order";

  // A forward too short to hold its message id, port, mode and host address
  // is answered at once (the peer would wait out its reply time-out), and
  // the session goes on.
  Bytes overrun(24, 0);
  for (BYTE b : {0x10, 0x01, 0x00, 0x32}) overrun.push_back(b);  // a name item of 50 bytes that are not there
  for (const Bytes& payload : {Bytes{}, Bytes(16, 0), Bytes(23, 0), overrun}) {
    auto bad = c.Request(Packet(0x2005, 0, 0, payload));
    ASSERT_TRUE(bad) << payload.size();
    EXPECT_EQ(bad->command, 0x2005);
    EXPECT_EQ(bad->status, ktr::mscp::kStatusBadItem) << payload.size();
    EXPECT_EQ(bad->option, 0);
  }
  auto again = c.Request(Packet(0x2005, 0, 0, Bytes(24, 0)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, ktr::mscp::kStatusNoPanel);
}

// TimeOut of one second: a waiting 3/0 is answered with the empty answer
// when the period passes; a session that then stays silent for two periods
// is closed with event 0x800207D1.
TEST_F(Sessions, AWaitIsReleasedByTheKeepAliveAndASilentSessionIsClosed) {
  SetDword("TimeOut", 1);
  Start();
  MscpClient c(port_);
  ASSERT_EQ(c.Open(0)->status, 0);
  auto empty = c.Request(Packet(3, 0, 0, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->command, 3);
  EXPECT_EQ(empty->sub, 1);
  EXPECT_EQ(empty->status, 0);
  EXPECT_TRUE(empty->payload.empty());
  EXPECT_TRUE(c.ClosedByPeer()) << "nothing else is sent before the close";
  ASSERT_TRUE(WaitNoSession());
  ktr::eventlog::Filter f;
  f.source = u"Message Service(ZT4K)";
  const auto records = ktr::eventlog::ReadRecords(f);
  auto silent = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.EventID == kEvtSessionSilent; });
  ASSERT_NE(silent, records.end());
  ASSERT_GE(silent->Strings.size(), 4u);
  EXPECT_EQ(silent->Strings[0], u"0001") << "the session's slot";
  EXPECT_EQ(silent->Strings[3], u"127.0.0.1") << "the peer's address";
}

// A peer that stops in the middle of a packet does not hold its reader:
// the receive of the rest is bounded by TimeOut as well.
TEST_F(Sessions, APeerThatStopsInsideAPacketIsClosed) {
  SetDword("TimeOut", 1);
  Start();
  for (std::size_t cut : {std::size_t{8}, std::size_t{20}}) {
    SCOPED_TRACE(cut);
    MscpClient c(port_);
    Bytes p = Packet(3, 0x1000, 0, Bytes(16, 0));
    p.resize(cut);
    ASSERT_TRUE(c.Send(p));
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_TRUE(WaitNoSession());
  }
}

std::string ReadAll(const fs::path& p) { return ktr::testing::ReadFile(p); }

// Each session traces into the file of its kind and slot: the packets it
// receives and sends and the mail its thread reads.
TEST_F(Sessions, SessionsTraceIntoTheFileOfTheirKindAndSlot) {
  Start();
  struct Case {
    WORD sub;
    const char* file;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {0x2001, "SvcClctl001.log",
       {"00000010000120010000000000000000", "10000000018001202100200000000000", "00000018000120011005000000000008"}},
      {0x1000, "SvcClcta001.log", {"10000000018000102100200000000000", "00000018000100001005000000000008"}},
  };
  const fs::path dir = ktr::MapWindowsPath("C:\\KTR\\SvcLog");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    {
      MscpClient c(port_);
      ASSERT_EQ(c.Open(k.sub)->status, 0);
    }
    ASSERT_TRUE(WaitNoSession());
    const std::string text = ReadAll(dir / k.file);
    for (const std::string& row : k.rows) EXPECT_NE(text.find(row), std::string::npos) << row;
  }
}

// A connection that has not opened its session within OpenTimeOut is
// closed, also one that stops inside its first packet, while a session that
// opened stays: TimeOut alone would keep them all for an hour.
TEST_F(Sessions, AConnectionThatHasNotOpenedWithinOpenTimeOutIsClosed) {
  SetDword("TimeOut", 3600);
  SetDword("OpenTimeOut", 1);
  Start();
  MscpClient opened(port_);
  ASSERT_EQ(opened.Open(0x2001)->status, 0);
  MscpClient idle(port_), inside(port_), v6(port_, AF_INET6);
  ASSERT_TRUE(inside.Send(Bytes(8, 0)));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(inside.ClosedByPeer());
  EXPECT_TRUE(v6.ClosedByPeer());
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return SessionsInUse() == 1; }));
  EXPECT_TRUE(opened.List().has_value()) << "the opened session is served on";
}

// One source holds at most its share of the sessions; beyond it, and once
// only the panels' slots are left, a connection gets a session only when
// it is a registered panel's (this process registered none): it is closed
// at once, with one event for the whole run of them.
TEST_F(Sessions, OneAddressHoldsAtMostItsShareOfTheSessions) {
  SetDword("OpenTimeOut", 3600);
  Start();
  std::vector<std::unique_ptr<MscpClient>> flood;
  for (DWORD i = 0; i < kSessionsPerSource + 20; ++i) {
    flood.push_back(std::make_unique<MscpClient>(port_, AF_INET, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->connected()) << i;
  }
  MscpClient other(port_, AF_INET, "127.0.0.3");
  ASSERT_EQ(other.Open(0x2001)->status, 0) << "another address is served";
  std::size_t closed = 0;
  for (auto& c : flood) closed += c->ClosedNow() ? 1 : 0;
  EXPECT_EQ(closed, 20u);
  EXPECT_EQ(SessionsInUse(), kSessionsPerSource + 1);
  std::size_t refusals = 0;
  ktr::eventlog::Filter f;
  f.source = u"Message Service(ZT4K)";
  for (const auto& r : ktr::eventlog::ReadRecords(f)) refusals += r.EventID == kEvtNoSessionSlot ? 1 : 0;
  EXPECT_EQ(refusals, 1u);
  // A session that goes makes room for one more from that address.
  flood.front().reset();
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return SessionsInUse() == kSessionsPerSource; }));
  MscpClient next(port_, AF_INET, "127.0.0.2");
  ASSERT_EQ(next.Open(0x2001)->status, 0);
}

TEST_F(Sessions, StoppingTheServiceEndsOpenSessions) {
  Start();
  MscpClient a(port_), b(port_, AF_INET6);
  ASSERT_EQ(a.Open(0, 0, GuidItem(1))->status, 0);
  ASSERT_EQ(b.Open(0x2001)->status, 0);
  ASSERT_TRUE(a.Send(Packet(3, 0, 0, {})));  // a waiting 3/0
  Stop();
  EXPECT_TRUE(a.ClosedByPeer());
  EXPECT_TRUE(b.ClosedByPeer());
}

}  // namespace
}  // namespace zt4k

namespace zt4k {
namespace {

TEST(SessionTable, TakesTheFirstFreeSlotFromOneUpAndNoneWhenAllAreTaken) {
  ServiceContext ctx;  // not started: only the back pointer of the slots
  SessionTable table;
  for (DWORD n = 1; n <= kSessionSlotCount; ++n) {
    SessionSlot* s = table.Take(ctx);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->number, n);
    ASSERT_EQ(table.ByNumber(n), s);
  }
  EXPECT_EQ(table.Take(ctx), nullptr) << "all 1024 slots are in use";
  EXPECT_EQ(table.InUse(), kSessionSlotCount);
  table.ByNumber(17)->flags = kSessOpen;
  table.Free(17);
  EXPECT_EQ(table.ByNumber(17), nullptr);
  SessionSlot* again = table.Take(ctx);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->number, 17u);
  EXPECT_EQ(again->flags, 0u) << "a slot is zeroed when taken";
  EXPECT_EQ(table.ByNumber(0), nullptr);
  EXPECT_EQ(table.ByNumber(kSessionSlotCount + 1), nullptr);
}

// Whether a connection gets a session, by the slots in use and what its
// source holds.
TEST(SessionAdmission, AShareForEachSourceAndTheLastSlotsForPanels) {
  struct Case {
    DWORD inUse, fromSource;
    Admission admission;
  };
  const Case cases[] = {
      {0, 0, Admission::Admit},
      {300, kSessionsPerSource - 1, Admission::Admit},
      {300, kSessionsPerSource, Admission::PanelsOnly},
      {kSessionSlotCount - kPanelReserve - 1, 0, Admission::Admit},
      {kSessionSlotCount - kPanelReserve, 0, Admission::PanelsOnly},
      {kSessionSlotCount - 1, 0, Admission::PanelsOnly},
      {kSessionSlotCount, 0, Admission::Refuse},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AdmitSession(c.inUse, c.fromSource), c.admission) << c.inUse << " " << c.fromSource;
}

TEST(SessionAdmission, ASourceIsAnIPv4AddressOrTheFirstHalfOfAnIPv6One) {
  auto v4 = [](const char* text) {
    sockaddr_storage a{};
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
    return SourceOf(a);
  };
  auto v6 = [](const char* text) {
    sockaddr_storage a{};
    auto& in = reinterpret_cast<sockaddr_in6&>(a);
    in.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in.sin6_addr);
    return SourceOf(a);
  };
  EXPECT_EQ(v4("127.0.0.2"), (SessionSource{4, 0x7F000002}));
  EXPECT_EQ(v6("::ffff:127.0.0.2"), v4("127.0.0.2"));
  EXPECT_NE(v4("127.0.0.2"), v4("127.0.0.3"));
  EXPECT_EQ(v6("2001:db8::1"), v6("2001:db8::2:3"));
  EXPECT_EQ(v6("2001:db8::1"), (SessionSource{6, 0x20010DB800000000}));
  EXPECT_NE(v6("2001:db8::1"), v6("2001:db8:0:1::1"));
  EXPECT_NE(v6("::1"), v4("0.0.0.1"));
}

TEST(SessionTable, CountsTheSessionsOfEachSourceAndTellsARefusalOnceARun) {
  ServiceContext ctx;
  SessionTable table;
  const SessionSource a{4, 1}, b{4, 2};
  std::vector<DWORD> ofA;
  for (int i = 0; i < 3; ++i) ofA.push_back(table.Take(ctx, a)->number);
  table.Take(ctx, b);
  EXPECT_EQ(table.FromSource(a), 3u);
  EXPECT_EQ(table.FromSource(b), 1u);
  EXPECT_EQ(table.InUse(), 4u);
  EXPECT_TRUE(table.FirstRefusal(&a));
  EXPECT_FALSE(table.FirstRefusal(&a));
  EXPECT_TRUE(table.FirstRefusal(&b)) << "each source has its own run";
  EXPECT_TRUE(table.FirstRefusal(nullptr));
  EXPECT_FALSE(table.FirstRefusal(nullptr));
  table.Free(ofA[0]);
  EXPECT_EQ(table.FromSource(a), 2u);
  EXPECT_EQ(table.InUse(), 3u);
  EXPECT_TRUE(table.FirstRefusal(&a)) << "below its share again, a new run starts";
  EXPECT_TRUE(table.FirstRefusal(nullptr));
  for (DWORD n : {ofA[1], ofA[2]}) table.Free(n);
  EXPECT_EQ(table.FromSource(a), 0u);
}

}  // namespace
}  // namespace zt4k
