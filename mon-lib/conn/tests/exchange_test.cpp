// The port's connection to the printer simulator over loopback: connect over
// the printer's addresses, one request for one reply, and every way a reply
// can fail to arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "platform/base/byte_order.h"
#include "sim/posix_socket.h"

namespace ktr::mon::testing {
namespace {

namespace ws = ktr::winsock;
using protocol::PRT_REQ_ASGN;
using protocol::PRT_REQ_ICTL;
using protocol::PRT_REQ_RELS;

// Resolvers handed to the connect: they record the hints and give fixed lists.
int g_hintFlags = -1;
std::vector<std::string> g_hosts;

void AddNumeric(const char* host, const char* service, std::vector<PrtAddress>& out) {
  ws::addrinfo hints{};
  hints.ai_flags = ws::AI_NUMERICHOST;
  hints.ai_socktype = ws::SOCK_STREAM;
  ws::addrinfo* list = nullptr;
  ASSERT_EQ(ws::getaddrinfo(host, service, &hints, &list), 0) << host;
  PrtAddress a;
  a.ai_family = list->ai_family;
  a.ai_socktype = list->ai_socktype;
  a.ai_protocol = list->ai_protocol;
  a.ai_addrlen = static_cast<int>(list->ai_addrlen);
  std::memcpy(&a.addr, list->ai_addr, list->ai_addrlen);
  out.push_back(a);
  ws::freeaddrinfo(list);
}

int FixedList(const char*, const char* service, const ws::addrinfo& hints, std::vector<PrtAddress>& out) {
  g_hintFlags = hints.ai_flags;
  for (const std::string& h : g_hosts) AddNumeric(h.c_str(), service, out);
  return 0;
}

class ResolverScope {
 public:
  explicit ResolverScope(std::vector<std::string> hosts) {
    g_hosts = std::move(hosts);
    g_hintFlags = -1;
    PrtSetResolver(FixedList);
  }
  ~ResolverScope() { PrtSetResolver(nullptr); }
};

using ExchangeTest = ConnTest;

// A connect that succeeds after a failed one (the printer could not be
// reached, message 3020 under the automatic retry) keeps the socket, the peer
// and the local address, and clears the failure with the retry's figures.
TEST_F(ExchangeTest, ConnectKeepsTheSocketThePeerAndTheLocalAddress) {
  struct Case {
    const char* name;
    DWORD times, interval, msgDisp;  // ExAutoRetry3020Times, ...Interval (s), ...MsgDisp
    const char* replies;             // the operator's answers through the stand-in sender
    DWORD count, shown;              // RetryCount3020 and Shown3020 after the failed connect
  };
  const Case cases[] = {
      // Two automatic continues of the message that is not shown, then the
      // retry is used up and the job held.
      {"automatic", 2, 0, 2, "10000", 2, 0},
      // The operator continues the shown message; the next one's sender
      // goes without an answer.
      {"operator", 0, 3600, 1, "10000,1", 0, 1},
  };
  const RefusingPort closed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimPrinter printer;
    ConnPort port;
    ktr::convtest::InstallReplyPeer(c.replies);
    port.Settings().ExAutoRetry3020 = 1;
    port.Settings().ExAutoRetry3020Times = c.times;
    port.Settings().ExAutoRetry3020Interval = c.interval;
    port.Settings().ExAutoRetry3020MsgDisp = c.msgDisp;
    port.Common().MsgJobCnt = 2;  // a sender gone without an answer ends the wait
    port.Aim(u"127.0.0.1", closed.Port());
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 0);
    ASSERT_EQ(port.State().SessionFlags, SessionFlags::ConnectFailed | SessionFlags::Retry3020);
    ASSERT_EQ(port.State().RetryCount3020, c.count);
    ASSERT_EQ(port.State().Shown3020, c.shown);

    port.Aim(u"127.0.0.1", printer.Port());
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    EXPECT_EQ(port.State().SessionFlags, SessionFlags::Connected);
    EXPECT_EQ(port.State().RetryCount3020, 0u);
    EXPECT_EQ(port.State().Shown3020, 0u);
    EXPECT_EQ(TextOf(port.Target().PeerAddress, 64), u"127.0.0.1");
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&port.Conn().LocalAddress, loopback, 4), 0);
    EXPECT_EQ(port.Conn().SockError, 0u);

    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CLOSE), 1);
    EXPECT_EQ(port.State().SessionFlags & SessionFlags::Connected, 0u);
    EXPECT_TRUE(printer->WaitForClosedConnections(1, std::chrono::seconds(10)));
  }
}

// The local address is the IPv4 one of the last IPv4 connection.
TEST_F(ExchangeTest, AnIPv6ConnectionLeavesTheLocalAddressAsItWas) {
  SimPrinter v4;
  SimPrinter printer({}, "::1");
  ConnPort port;
  port.Aim(u"127.0.0.1", v4.Port());
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  const DWORD earlier = port.Conn().LocalAddress;
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  ASSERT_EQ(std::memcmp(&earlier, loopback, 4), 0);

  port.Aim(u"::1", printer.Port());
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  EXPECT_EQ(port.Conn().LocalAddress, earlier);
  EXPECT_EQ(TextOf(port.Target().PeerAddress, 64), u"::1");
  ASSERT_EQ(PrtSendRecv(port.get(), PRT_REQ_ASGN, 0), 1);
  EXPECT_EQ(port.Conn().RecvLength, 64u + 84u);
  EXPECT_EQ(printer->Log().size(), 1u);
  EXPECT_TRUE(v4->Log().empty());
}

TEST_F(ExchangeTest, RefusedFirstAddressThenTheSecondAccepts) {
  SimPrinter printer;  // listens on 127.0.0.1 only
  ConnPort port;
  port.Aim(u"printer", printer.Port());
  ResolverScope resolver({"::1", "127.0.0.1"});

  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  EXPECT_EQ(TextOf(port.Target().PeerAddress, 64), u"127.0.0.1");
  EXPECT_NE(port.State().SessionFlags & SessionFlags::Connected, 0u);
  // The first address's refusal is kept; the connect still succeeded.
  EXPECT_EQ(port.Conn().SockError, static_cast<DWORD>(WSAECONNREFUSED));
  const std::string trace = port.TraceText();
  std::size_t count = 0;
  for (std::size_t at = trace.find("connect_Error"); at != std::string::npos; at = trace.find("connect_Error", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << trace;
  EXPECT_NE(trace.find("IP-ADDRESS is ::1"), std::string::npos);
  // The printer answers on the one connection that was made.
  ASSERT_EQ(PrtSendRecv(port.get(), PRT_REQ_RELS, 0), 1);
  EXPECT_EQ(printer->Connections(), 1u);
  EXPECT_TRUE(EventsOf(kEvent302).empty());
}

TEST_F(ExchangeTest, OnlyAHostNameTargetIsResolvedWithoutTheNumericFlag) {
  struct Case {
    DWORD addrKind;
    bool numeric;
  };
  for (const Case c : {Case{0, true}, Case{1, false}, Case{2, true}}) {
    SimPrinter printer;
    ConnPort port;
    port.Aim(u"127.0.0.1", printer.Port(), 30, c.addrKind);
    ResolverScope resolver({"127.0.0.1"});
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    EXPECT_EQ((g_hintFlags & ws::AI_NUMERICHOST) != 0, c.numeric) << "kind " << c.addrKind;
  }
}

TEST_F(ExchangeTest, AHostNameConnectsThroughTheSystemResolver) {
  SimPrinter printer;
  ConnPort port;
  port.Aim(u"localhost", printer.Port(), 30, 1);
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  EXPECT_EQ(TextOf(port.Target().PeerAddress, 64), u"127.0.0.1");

  // The same name as a numeric target does not resolve. The operator
  // deleted the job at the first failure; the next connect fails without
  // asking, the resolver's error kept.
  ConnPort numeric;
  ktr::convtest::InstallReplyPeer("10001");
  numeric.Aim(u"localhost", printer.Port(), 30, 0);
  ASSERT_EQ(PrtSocketTransfer(numeric.get(), PRT_SOCK_CONNECT), 0);
  ASSERT_EQ(numeric.State().Decision, Decision::Delete);
  ASSERT_EQ(MessagesAsked(numeric.get()), (std::vector<DWORD>{3020}));
  numeric.ClearTrace();
  EXPECT_EQ(PrtSocketTransfer(numeric.get(), PRT_SOCK_CONNECT), 0);
  EXPECT_NE(numeric.Conn().SockError, 0u);
  EXPECT_NE(numeric.TraceText().find("getaddrinfo_Error"), std::string::npos);
  EXPECT_EQ(MessagesAsked(numeric.get()), (std::vector<DWORD>{3020}));
}

// The job's decision came first (the operator held or deleted it when its
// printer could not be reached; the spooler restarted it), then its
// conversation with the printer was opened; the printer goes away.
TEST_F(ExchangeTest, NoAddressAnsweringEndsWithoutAMessageWhenTheJobIsHeldOrDeleted) {
  struct Case {
    DWORD decision;
    const char* reply;  // the operator's answer, or null for the spooler's restart
    bool event302;
  };
  const RefusingPort closed;
  for (const Case c : {Case{Decision::Hold, "10003", true}, Case{Decision::Delete, "10001", true},
                       Case{Decision::SpoolerRestarted, nullptr, false}}) {
    SimPrinter printer;
    ConnPort port;
    if (c.reply) {
      ktr::convtest::InstallReplyPeer(c.reply);
      port.Aim(u"127.0.0.1", closed.Port());
      ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 0);
    } else {
      port.MarkJobRestartedBySpooler();
    }
    ASSERT_EQ(port.State().Decision, c.decision);
    port.Aim(u"127.0.0.1", printer.Port());
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    ASSERT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
    const DWORD open = port.State().SessionFlags;
    ASSERT_EQ(open & (SessionFlags::FileOpen | SessionFlags::Connected),
              SessionFlags::FileOpen | SessionFlags::Connected);
    ASSERT_EQ(port.State().Pending, 0u);
    const std::size_t asked = MessagesAsked(port.get()).size();
    port.Aim(u"127.0.0.1", closed.Port());
    const std::size_t before = EventsOf(kEvent302).size();

    EXPECT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 0);
    // The connection and the print file are gone; the other marks stay.
    EXPECT_EQ(port.State().SessionFlags,
              (open & ~(SessionFlags::FileOpen | SessionFlags::Connected)) | SessionFlags::ConnectFailed);
    EXPECT_EQ(port.State().Pending, Pending::ConnectionBroken);
    EXPECT_EQ(MessagesAsked(port.get()).size(), asked);
    const auto events = EventsOf(kEvent302);
    ASSERT_EQ(events.size(), before + (c.event302 ? 1 : 0)) << "decision " << c.decision;
    if (c.event302) {
      const auto& e = events.back();
      ASSERT_EQ(e.Data.size(), 4u);
      DWORD error = 0;
      std::memcpy(&error, e.Data.data(), 4);
      EXPECT_EQ(error, static_cast<DWORD>(WSAECONNREFUSED));
      ASSERT_EQ(e.Strings.size(), 3u);
      EXPECT_EQ(e.Strings[0], u"SimPrinter");
      EXPECT_EQ(e.Strings[1], u"report.txt");
      EXPECT_EQ(e.Strings[2], u"7");
    }
  }
}

// The printer printed four pages of the job (two blocks of two pages each),
// then goes away.
TEST_F(ExchangeTest, NoAddressAnsweringAsksTheOperatorWithMessage3020UntilADecisionOtherThanContinue) {
  SimPrinter printer("model KTR-SIM9\npages-per-write 2\n");
  ConnPort port;
  port.Aim(u"127.0.0.1", printer.Port());
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  ASSERT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  static const std::uint8_t data[] = "page\fpage\f";
  port.Send().PrintData = data;
  port.Send().PrintLength = sizeof data - 1;
  for (int block = 0; block < 2; ++block) {
    ASSERT_EQ(PrtSendRecv(port.get(), protocol::PRT_REQ_WRT, 0), 1);
    ASSERT_EQ(PrtRunCommand(port.get(), protocol::PRT_REQ_WRT), RunResult::GoOn);
  }
  port.Send().PrintData = nullptr;
  port.Send().PrintLength = 0;
  ASSERT_EQ(port.State().PrintedPages, 4u);
  ASSERT_TRUE(MessagesAsked(port.get()).empty());
  ASSERT_TRUE(EventsOf(kEvent302).empty());
  const RefusingPort closed;
  port.Aim(u"127.0.0.1", closed.Port());

  EXPECT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 0);
  const std::vector<DWORD> asked = MessagesAsked(port.get());
  ASSERT_GE(asked.size(), 2u);
  for (DWORD m : asked) EXPECT_EQ(m, 3020u);
  // One event and one attempt for each connect: the first and each continued one.
  EXPECT_EQ(EventsOf(kEvent302).size(), asked.size());
  EXPECT_EQ(port.State().Decision, Decision::Delete);
  EXPECT_EQ(port.get()->MsgRec->Word(SndMsgOfs::StpPage), 4u);
  EXPECT_EQ(port.get()->MsgRec->Word(SndMsgOfs::RestartPage), 5u);
}

TEST_F(ExchangeTest, AConnectOnAConnectedPortEndsTheEarlierConnection) {
  SimPrinter printer;
  ConnPort port;
  port.Aim(u"127.0.0.1", printer.Port());
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  EXPECT_TRUE(printer->WaitForClosedConnections(1, std::chrono::seconds(10)));
  ASSERT_EQ(PrtSendRecv(port.get(), PRT_REQ_RELS, 0), 1);
  EXPECT_EQ(printer->Log().back().connection, 2u);
}

// A port whose conversation was opened and whose connection was closed
// (the print file still counts as open).
TEST_F(ExchangeTest, CloseOfAPortThatIsNotConnectedChangesNothing) {
  SimPrinter printer;
  ConnPort port;
  port.Aim(u"127.0.0.1", printer.Port());
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  ASSERT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CLOSE), 1);
  const auto socket = port.Conn().Socket;
  const DWORD flags = port.State().SessionFlags;
  ASSERT_EQ(flags & (SessionFlags::FileOpen | SessionFlags::Connected), SessionFlags::FileOpen);

  EXPECT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CLOSE), 1);
  EXPECT_EQ(port.Conn().Socket, socket);
  EXPECT_EQ(port.State().SessionFlags, flags);
  EXPECT_EQ(PrtSocketTransfer(port.get(), 9), 0);
}

TEST_F(ExchangeTest, AnAssignExchangeSendsTheComposedRequestAndReceivesTheWholeReply) {
  SimPrinter printer;
  ConnPort port;
  port.Aim(u"127.0.0.1", printer.Port());
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);

  ASSERT_EQ(PrtSendRecv(port.get(), PRT_REQ_ASGN, 0), 1);
  EXPECT_EQ(port.Conn().RecvLength, 64u + 84u);
  EXPECT_EQ(port.Conn().RecvTimeout, 30u);
  EXPECT_EQ(port.Conn().SendLength, 104u);
  protocol::NP_REPLY reply;
  ASSERT_EQ(protocol::PrtParseAsgn(port.Work().ReplyBuffer, reply, port.Conn().RecvLength), 0);
  EXPECT_EQ(reply.DataLength, 84u);

  ASSERT_EQ(PrtSendRecv(port.get(), PRT_REQ_ICTL, protocol::NP_ICTL_INIT), 1);
  ASSERT_EQ(PrtSendRecv(port.get(), PRT_REQ_RELS, 0), 1);
  EXPECT_EQ(port.Conn().RecvLength, 64u);
  const auto log = printer->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Name(), "ASGN");
  EXPECT_EQ(log[0].logicalPrinter, 1u);
  EXPECT_EQ(log[0].requestId, "00000007");
  const std::array<std::uint8_t, 16> uid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(log[0].uniqueId, uid);
  EXPECT_EQ(log[1].Name(), "ICTL INIT");
  EXPECT_EQ(log[2].Name(), "RELS");
  const std::string trace = port.TraceText();
  EXPECT_NE(trace.find("send_Normal send-Size=0104"), std::string::npos);
  EXPECT_NE(trace.find("recv_Normal recv-Size="), std::string::npos);
}

TEST_F(ExchangeTest, NothingIsSentOrReceivedOnAClosedConnection) {
  SimPrinter printer;
  ConnPort port;
  port.Aim(u"127.0.0.1", printer.Port());
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CLOSE), 1);
  EXPECT_EQ(PrtSendRecv(port.get(), PRT_REQ_RELS, 0), 0);
  EXPECT_EQ(port.Conn().SockError, static_cast<DWORD>(WSAENOTCONN));
  EXPECT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_RECV), 0);
  EXPECT_EQ(port.Conn().SockError, static_cast<DWORD>(WSAENOTCONN));
  EXPECT_TRUE(printer->Log().empty());
}

TEST_F(ExchangeTest, ARequestThatCannotBeComposedIsNotSent) {
  SimPrinter printer;
  ConnPort port;
  port.Aim(u"127.0.0.1", printer.Port());
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  EXPECT_EQ(PrtSendRecv(port.get(), PRT_REQ_ICTL, 99), 0);
  EXPECT_EQ(port.Conn().SockError, 0u);
  EXPECT_EQ(printer->Log().size(), 0u);
}

// Each way a reply fails to arrive gives its SockError, never a hang. The
// printer fails the request after the conversation's opening (four
// requests), while the print file is open.
TEST_F(ExchangeTest, AReplyThatDoesNotArriveWholeGivesTheTimeOutOrThePeersClose) {
  struct Case {
    const char* script;
    DWORD sockError;
  };
  const Case cases[] = {
      {"at 5 silence", kSockTimeout},
      {"at 5 partial 30", kSockTimeout},   // stops inside the header
      {"at 5 partial 100", kSockTimeout},  // stops inside the data part
      {"at 5 drop", kSockPeerClosed},
      {"at 5 truncate 30", kSockPeerClosed},
      {"at 5 truncate 100", kSockPeerClosed},
  };
  for (const Case& c : cases) {
    SimPrinter printer(c.script);
    ConnPort port;
    port.Aim(u"127.0.0.1", printer.Port(), 1);
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    ASSERT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt) << c.script;
    const DWORD open = port.State().SessionFlags;
    ASSERT_EQ(open & (SessionFlags::FileOpen | SessionFlags::Connected),
              SessionFlags::FileOpen | SessionFlags::Connected) << c.script;
    port.ClearTrace();
    EXPECT_EQ(PrtSendRecv(port.get(), PRT_REQ_ASGN, 0), 0) << c.script;
    EXPECT_EQ(port.Conn().SockError, c.sockError) << c.script;
    // The connection stays for the caller to close; the print file counts as
    // closed; the other marks stay.
    EXPECT_EQ(port.State().SessionFlags, open & ~SessionFlags::FileOpen) << c.script;
    EXPECT_NE(port.TraceText().find(c.sockError == kSockTimeout ? "select_Error  WSAGetLastError=65535"
                                                                 : "recv_Error    WSAGetLastError=65534"),
              std::string::npos)
        << c.script;
  }
}

// A reply length the reply buffer cannot hold: nothing is read past the
// header, the connection is dropped and the header alone fails every parser.
TEST_F(ExchangeTest, AReplyLengthBeyondTheBufferDropsTheConnection) {
  for (const char* length : {"4545", "5000", "0x7FFFFFFF", "0x80000000", "0xFFFFFFC0", "0xFFFFFFFF"}) {
    SimPrinter printer(std::string("at 1 bad-length ") + length);
    ConnPort port;
    port.Aim(u"127.0.0.1", printer.Port(), 5);
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    ASSERT_EQ(PrtSendRecv(port.get(), PRT_REQ_ASGN, 0), 1) << length;
    EXPECT_EQ(port.Conn().RecvLength, 64u) << length;
    EXPECT_EQ(port.State().SessionFlags & SessionFlags::Connected, 0u) << length;
    protocol::NP_REPLY reply;
    EXPECT_NE(protocol::PrtParseAsgn(port.Work().ReplyBuffer, reply, port.Conn().RecvLength), 0) << length;
    EXPECT_TRUE(printer->WaitForClosedConnections(1, std::chrono::seconds(10))) << length;
  }
}

// A printer stand-in that sends fixed bytes, in the pieces given, once the
// port connects, and keeps the connection until the port closes it.
class RawPrinter {
 public:
  explicit RawPrinter(std::vector<std::vector<std::uint8_t>> pieces)
      : listen_(sim::ListenTcp("127.0.0.1", 0)), wake_(sim::MakeWakePipe()) {
    thread_ = std::thread([this, pieces = std::move(pieces)] {
      const ktr::UniqueFd fd = sim::AcceptOrWake(listen_.get(), wake_.read.get());
      if (!fd.valid()) return;
      for (const auto& piece : pieces)
        if (!sim::SendAll(fd.get(), piece)) return;
      std::uint8_t drain[256];
      while (sim::RecvSome(fd.get(), drain) > 0) {
      }
    });
  }
  ~RawPrinter() {
    sim::Wake(wake_);
    thread_.join();
  }
  std::uint16_t Port() const { return sim::LocalPort(listen_.get()); }

 private:
  ktr::UniqueFd listen_;
  sim::WakePipe wake_;
  std::thread thread_;
};

// A reply of a header and `length` data bytes, every byte but the length `fill`.
std::vector<std::uint8_t> RawReply(std::uint32_t length, std::uint8_t fill) {
  std::vector<std::uint8_t> r(64 + length, fill);
  ktr::bytes::PutBe32(r.data() + protocol::NP_HEADER::DataLength, length);
  return r;
}

// However the printer's sending cuts its replies (a header in two pieces, a
// reply with the start of the next behind it), each receive gives exactly one
// reply, in the modes that receive it in as few calls as they can (2) and in
// the mode whose trace shows each call (3); a close forgets what came ahead.
TEST_F(ExchangeTest, EachReceiveTakesOneReplyHoweverThePrinterCutsThem) {
  const std::vector<std::uint8_t> a = RawReply(29, 0xA1), b = RawReply(0, 0xB2), c = RawReply(84, 0xC3);
  std::vector<std::uint8_t> middle(a.begin() + 10, a.end());
  middle.insert(middle.end(), b.begin(), b.end());
  middle.insert(middle.end(), c.begin(), c.begin() + 70);
  const std::vector<std::vector<std::uint8_t>> pieces = {
      std::vector<std::uint8_t>(a.begin(), a.begin() + 10), middle, std::vector<std::uint8_t>(c.begin() + 70, c.end())};
  for (const DWORD trcOn : {2u, 3u}) {
    RawPrinter printer(pieces);
    ConnPort port;
    port.Settings().TrcOn = trcOn;
    port.Aim(u"127.0.0.1", printer.Port(), 5);
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    for (const std::vector<std::uint8_t>* reply : {&a, &b, &c}) {
      ASSERT_EQ(PrtReceiveReply(port.get()), 1) << "TrcOn " << trcOn;
      ASSERT_EQ(port.Conn().RecvLength, reply->size()) << "TrcOn " << trcOn;
      EXPECT_TRUE(std::equal(reply->begin(), reply->end(), port.Work().ReplyBuffer.begin())) << "TrcOn " << trcOn;
    }
    EXPECT_TRUE(port.Conn().RecvAhead.empty());
  }

  // Behind the first reply the next ones wait: they come first also once the
  // trace shows each receive call; closing the connection drops them.
  std::vector<std::uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  for (const bool close : {false, true}) {
    RawPrinter printer({all});
    ConnPort port;
    port.Settings().TrcOn = 2;
    port.Aim(u"127.0.0.1", printer.Port(), 5);
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    ASSERT_EQ(PrtReceiveReply(port.get()), 1);
    EXPECT_EQ(port.Conn().RecvLength, a.size());
    if (close) {
      ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CLOSE), 1);
      EXPECT_TRUE(port.Conn().RecvAhead.empty());
      continue;
    }
    port.Settings().TrcOn = 3;
    for (const std::vector<std::uint8_t>* reply : {&b, &c}) {
      ASSERT_EQ(PrtReceiveReply(port.get()), 1);
      ASSERT_EQ(port.Conn().RecvLength, reply->size());
      EXPECT_TRUE(std::equal(reply->begin(), reply->end(), port.Work().ReplyBuffer.begin()));
    }
  }
}

TEST_F(ExchangeTest, TheTraceModeDecidesHowTheRequestIsDumped) {
  struct Case {
    DWORD trcOn;
    bool sendRecord;
  };
  for (const Case c : {Case{1, true}, Case{3, true}, Case{2, false}}) {
    SimPrinter printer;
    ConnPort port;
    port.ClearTrace();
    port.Settings().TrcOn = c.trcOn;
    port.Aim(u"127.0.0.1", printer.Port());
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
    ASSERT_EQ(PrtSendRecv(port.get(), PRT_REQ_ASGN, 0), 1);
    const std::string trace = port.TraceText();
    EXPECT_EQ(trace.find("WINNT") != std::string::npos, c.sendRecord) << "TrcOn " << c.trcOn;
  }
}

}  // namespace
}  // namespace ktr::mon::testing
