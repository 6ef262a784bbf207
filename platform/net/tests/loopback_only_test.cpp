// The loopback-only mode the tests run in (the test main sets
// KTR_LOOPBACK_ONLY): nothing leaves this machine, no name server is asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/net/net.h"

using namespace ktr::winsock;
using ktr::net::UniqueSocket;

namespace {

// Each test gets its own Winsock session, opened before SetUp runs and closed with the fixture. A
// failed assertion in SetUp keeps the test body from running, so without the mode no connection to
// an outside address is attempted.
class LoopbackOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(session_.error(), 0);
    // Every test process and every program it starts runs in the mode.
    const char* mode = std::getenv("KTR_LOOPBACK_ONLY");
    ASSERT_TRUE(mode && std::string(mode) == "1");
  }
  ktr::net::WinsockSession session_;
};

// A colon selects IPv6, since no dotted IPv4 text contains one. The storage starts zeroed, so flow
// information and scope stay 0. It uses EXPECT because the fatal ASSERT macros only work in
// functions that return void.
SOCKADDR_STORAGE Address(const char* text, USHORT port) {
  SOCKADDR_STORAGE ss{};
  if (std::strchr(text, ':')) {
    auto* a = reinterpret_cast<SOCKADDR_IN6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text, &a->sin6_addr), 1) << text;
  } else {
    auto* a = reinterpret_cast<SOCKADDR_IN*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &a->sin_addr), 1) << text;
  }
  return ss;
}
// The calls get the length of the actual record, not of the larger storage it sits in.
int Length(const SOCKADDR_STORAGE& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(SOCKADDR_IN6) : sizeof(SOCKADDR_IN);
}

}  // namespace

// Addresses of the documentation networks (none of them this machine's own),
// and the any-address, which would reach this machine by another name.
TEST_F(LoopbackOnly, ConnectsAndDatagramsOutsideLoopbackAreRefused) {
  // The shown text is what the refusal line must contain: IPv6 goes in brackets so that the port
  // stands apart, as in "[2001:db8::5]:9313". The mapped address checks that its embedded IPv4
  // part is judged, as 198 is not 127.
  struct Case {
    const char* address;
    const char* shown;
  } const cases[] = {
      {"198.51.100.10", "198.51.100.10:9313"},  {"203.0.113.5", "203.0.113.5:9313"},
      {"0.0.0.0", "0.0.0.0:9313"},            {"2001:db8::5", "[2001:db8::5]:9313"},
      {"::ffff:198.51.100.1", "[::ffff:198.51.100.1]:9313"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const SOCKADDR_STORAGE to = Address(c.address, 9313);
    const int family = to.ss_family;
    const auto* sa = reinterpret_cast<const SOCKADDR*>(&to);

    UniqueSocket tcp(socket(family, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(tcp.valid());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(connect(tcp.get(), sa, Length(to)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENETUNREACH));
    // The refusal has to come back as WSAENETUNREACH and not as a time-out, although this call is
    // allowed 5000 ms.
    EXPECT_EQ(ktr::net::ConnectWithTimeout(tcp.get(), sa, Length(to), 5000), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENETUNREACH));

    UniqueSocket udp(socket(family, SOCK_DGRAM, IPPROTO_UDP));
    ASSERT_TRUE(udp.valid());
    // An unconnected datagram socket names its target on each send, so sendto needs its own check
    // besides connect.
    EXPECT_EQ(sendto(udp.get(), "x", 1, 0, sa, Length(to)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENETUNREACH));
    // A datagram socket's connect (a route probe) is refused as well.
    EXPECT_EQ(connect(udp.get(), sa, Length(to)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENETUNREACH));
    // Ends the capture begun before the first connect, so the text holds the lines of all four
    // refused calls for this address. The next round starts a new capture.
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(std::string("KTR_LOOPBACK_ONLY: connect to ") + c.shown + " refused"), std::string::npos)
        << said;
    EXPECT_NE(said.find(std::string("datagram to ") + c.shown + " refused"), std::string::npos) << said;
  }
}

TEST_F(LoopbackOnly, EveryLoopbackAddressIsReached) {
  for (const char* address : {"127.0.0.1", "127.0.0.2", "::1"}) {
    SCOPED_TRACE(address);
    // Port 0 lets the system pick a free one. getsockname then overwrites this record with the
    // chosen port, and the client connects to the same record.
    SOCKADDR_STORAGE at = Address(address, 0);
    const int family = at.ss_family;
    UniqueSocket listener(socket(family, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<SOCKADDR*>(&at), Length(at)), 0) << WSAGetLastError();
    ASSERT_EQ(listen(listener.get(), 1), 0);
    int len = sizeof at;
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<SOCKADDR*>(&at), &len), 0);
    UniqueSocket client(socket(family, SOCK_STREAM, IPPROTO_TCP));
    // No accept is needed: the host completes the connection while it waits in the listener's
    // queue, which has room for this one client.
    EXPECT_EQ(ktr::net::ConnectWithTimeout(client.get(), reinterpret_cast<SOCKADDR*>(&at), len, 30000), 0)
        << WSAGetLastError();

    UniqueSocket rx(socket(family, SOCK_DGRAM, IPPROTO_UDP));
    // A fresh record is needed because the first one now carries the stream listener's port.
    SOCKADDR_STORAGE d = Address(address, 0);
    ASSERT_EQ(bind(rx.get(), reinterpret_cast<SOCKADDR*>(&d), Length(d)), 0);
    len = sizeof d;
    ASSERT_EQ(getsockname(rx.get(), reinterpret_cast<SOCKADDR*>(&d), &len), 0);
    UniqueSocket tx(socket(family, SOCK_DGRAM, IPPROTO_UDP));
    // len is now the record length that getsockname reported for the receiver.
    EXPECT_EQ(sendto(tx.get(), "ping", 4, 0, reinterpret_cast<SOCKADDR*>(&d), len), 4) << WSAGetLastError();
    char buf[8];
    // The buffer takes 8 bytes but the result is 4, since a datagram read ends at the datagram's
    // own boundary.
    EXPECT_EQ(recv(rx.get(), buf, sizeof buf, 0), 4);
  }
}

// Runs each name through getaddrinfo, checks failing names through gethostbyname too, then turns
// addresses back into names. It relies on the machine's hosts file listing localhost as the first
// name of 127.0.0.1.
TEST_F(LoopbackOnly, NamesComeFromTheHostsFileAndNumericFormsOnly) {
  struct Case {
    const char* node;
    int family;
    int result;
    const char* text;  // of the first address
    const char* canonical;
  } const cases[] = {
      {"localhost", AF_INET, 0, "127.0.0.1", "localhost"},
      {"LocalHost", AF_INET, 0, "127.0.0.1", "localhost"},  // names compare without case
      {"127.0.0.5", AF_UNSPEC, 0, "127.0.0.5", "127.0.0.5"},
      {"::1", AF_UNSPEC, 0, "::1", "::1"},
      {"198.51.100.10", AF_INET, 0, "198.51.100.10", "198.51.100.10"},  // a numeric form needs no look-up
      {"printer01.example.com", AF_UNSPEC, static_cast<int>(WSAHOST_NOT_FOUND), "", ""},
      {"ktr-not-in-hosts", AF_INET, static_cast<int>(WSAHOST_NOT_FOUND), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    ADDRINFOA hints{};
    hints.ai_family = c.family;
    hints.ai_socktype = SOCK_STREAM;
    // Without this flag ai_canonname would not be filled. For a hosts name it is the line's first
    // name, so "LocalHost" comes back as "localhost"; for a numeric node it is the node itself.
    hints.ai_flags = AI_CANONNAME;
    PADDRINFOA res = nullptr;
    // The service is all digits, so the services file plays no part in these results.
    EXPECT_EQ(getaddrinfo(c.node, "9313", &hints, &res), c.result);
    if (c.result != 0) {
      EXPECT_EQ(res, nullptr);
      // gethostbyname returns only a null pointer on failure, so its reason has to be read from
      // the last error, which must match getaddrinfo's code.
      EXPECT_EQ(gethostbyname(c.node), nullptr);
      EXPECT_EQ(WSAGetLastError(), c.result);
      continue;
    }
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(ktr::net::AddressText(res->ai_addr, static_cast<int>(res->ai_addrlen)), c.text);
    EXPECT_EQ(ktr::net::AddressPort(res->ai_addr), 9313);
    ASSERT_NE(res->ai_canonname, nullptr);
    EXPECT_STREQ(res->ai_canonname, c.canonical);
    freeaddrinfo(res);
  }
  HOSTENT* he = gethostbyname("localhost");
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "localhost");

  // Addresses to names: the hosts file's name, else the numeric text (a name
  // required gives 11001), never a name server's answer.
  char host[NI_MAXHOST];
  SOCKADDR_STORAGE lo = Address("127.0.0.1", 80);
  // A null service buffer of length 0 asks for the host name alone.
  ASSERT_EQ(getnameinfo(reinterpret_cast<SOCKADDR*>(&lo), sizeof(SOCKADDR_IN), host, sizeof host, nullptr, 0, 0), 0);
  EXPECT_STREQ(host, "localhost");
  SOCKADDR_STORAGE other = Address("198.51.100.77", 80);
  ASSERT_EQ(getnameinfo(reinterpret_cast<SOCKADDR*>(&other), sizeof(SOCKADDR_IN), host, sizeof host, nullptr, 0, 0),
            0);
  EXPECT_STREQ(host, "198.51.100.77");
  // The same address as before: NI_NAMEREQD turns the numeric fallback into an error.
  EXPECT_EQ(getnameinfo(reinterpret_cast<SOCKADDR*>(&other), sizeof(SOCKADDR_IN), host, sizeof host, nullptr, 0,
                        NI_NAMEREQD),
            static_cast<int>(WSAHOST_NOT_FOUND));
  // The value is already in network order, so its four bytes in memory can be handed over as the
  // address.
  const ULONG addr = reinterpret_cast<SOCKADDR_IN*>(&other)->sin_addr.s_addr;
  EXPECT_EQ(gethostbyaddr(reinterpret_cast<const char*>(&addr), 4, AF_INET), nullptr);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAHOST_NOT_FOUND));
}
