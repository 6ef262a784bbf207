// The sockets as the system's code uses them: Winsock names only, no host
// socket headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "platform/testing/helpers.h"

using namespace ktr::winsock;
using ktr::net::UniqueSocket;

namespace {

// Holds a Winsock session open for the length of each test. WinsockStartup does without this
// fixture, because it needs a process where no start is in force.
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(session_.error(), 0); }
  ktr::net::WinsockSession session_;
};

// Port 0 asks the system for a free port when the record is bound; LocalPort then tells which one
// it was.
SOCKADDR_IN Loopback4(USHORT port) {
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The record starts zeroed, so setting the last of the 16 address bytes to 1 gives ::1.
SOCKADDR_IN6 Loopback6(USHORT port) {
  SOCKADDR_IN6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr.s6_addr[15] = 1;
  return a;
}

// The storage is large enough for either family, so this serves IPv4 and IPv6 sockets alike. The
// port comes back in host order, ready for Loopback4 or Loopback6.
USHORT LocalPort(SOCKET s) {
  SOCKADDR_STORAGE ss{};
  int len = sizeof ss;
  EXPECT_EQ(getsockname(s, reinterpret_cast<SOCKADDR*>(&ss), &len), 0) << WSAGetLastError();
  return ktr::net::AddressPort(reinterpret_cast<SOCKADDR*>(&ss));
}

// A listener on 127.0.0.1 with a free port.
UniqueSocket Listen4(USHORT* port, int backlog = SOMAXCONN) {
  UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  EXPECT_TRUE(s.valid()) << WSAGetLastError();
  SOCKADDR_IN a = Loopback4(0);
  // Binding comes before listen, as an unbound socket cannot listen here, and the chosen port can
  // only be read once bound. EXPECT is used because the function returns a value, which rules out
  // ASSERT.
  EXPECT_EQ(bind(s.get(), reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0) << WSAGetLastError();
  EXPECT_EQ(listen(s.get(), backlog), 0) << WSAGetLastError();
  *port = LocalPort(s.get());
  return s;
}

// Blocks until the connection stands, which needs a listener with room in its queue but no accept
// yet.
UniqueSocket Connect4(USHORT port) {
  UniqueSocket c(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  SOCKADDR_IN a = Loopback4(port);
  EXPECT_EQ(connect(c.get(), reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0) << WSAGetLastError();
  return c;
}

// A connected pair over loopback: [client, server side].
std::pair<UniqueSocket, UniqueSocket> Pair() {
  USHORT port = 0;
  // Connecting before accepting works on a single thread because the host completes the connection
  // in the listener's queue. The listener closes on return, while the accepted socket lives on by
  // itself.
  UniqueSocket l = Listen4(&port);
  UniqueSocket c = Connect4(port);
  UniqueSocket a(accept(l.get(), nullptr, nullptr));
  EXPECT_TRUE(a.valid()) << WSAGetLastError();
  return {std::move(c), std::move(a)};
}

}  // namespace

// Follows the start count from 0 up to 2 and back to 0. Sockets must be refused at both ends and
// allowed in between, so no other session may be open while this runs.
TEST(WinsockStartup, IsCountedAndRequired) {
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSANOTINITIALISED));
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSANOTINITIALISED));

  WSADATA data;
  // A version that is refused must not raise the count: the two successful starts below are undone
  // by exactly two cleanups.
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), static_cast<int>(WSAVERNOTSUPPORTED));
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2)) << "a higher request is given the highest version";

  EXPECT_EQ(WSACleanup(), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(s, INVALID_SOCKET) << "one start is still in force";
  closesocket(s);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
}

// Winsock's error and the thread's last error are one value, so each is set through one function
// and read through the other.
TEST_F(Sockets, LastErrorIsTheThreadsLastError) {
  WSASetLastError(10054);
  EXPECT_EQ(GetLastError(), 10054u);
  SetLastError(10061);
  EXPECT_EQ(WSAGetLastError(), 10061);
}

TEST_F(Sockets, RefusedConnectGives10061) {
  // A port that is bound but not listening refuses connections.
  UniqueSocket holder(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  SOCKADDR_IN a = Loopback4(0);
  // holder stays open to the end, so the port remains taken and no other process can start
  // listening on it.
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0);
  USHORT port = LocalPort(holder.get());

  UniqueSocket c(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  SOCKADDR_IN to = Loopback4(port);
  EXPECT_EQ(connect(c.get(), reinterpret_cast<SOCKADDR*>(&to), sizeof to), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10061);

  // A new socket is used so that the second attempt does not depend on the state a failed connect
  // leaves behind.
  UniqueSocket c2(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // The refusal must end the wait early and come back as 10061, not as the time-out code.
  EXPECT_EQ(ktr::net::ConnectWithTimeout(c2.get(), reinterpret_cast<SOCKADDR*>(&to), sizeof to, 5000), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10061);
}

TEST_F(Sockets, SilentPeerTimesOut) {
  // The server end stays open and silent throughout; if it closed, recv would return 0 instead of
  // timing out.
  auto [client, server] = Pair();
  // The value is milliseconds in a DWORD (the host keeps it in clock ticks,
  // so whole seconds read back exactly).
  DWORD ms = 2000;
  ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof ms), 0);
  DWORD back = 0;
  int len = sizeof back;
  ASSERT_EQ(getsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back, 2000u);
  EXPECT_EQ(len, 4);
  // Cut to 50 ms so that the recv below gives up quickly. This value is not read back, as it may
  // be rounded to clock ticks.
  ms = 50;
  ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof ms), 0);

  char buf[8];
  EXPECT_EQ(recv(client.get(), buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10060) << "a blocking socket's time-out is not a would-block";

  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(client.get(), &rd);
  // The second field is in microseconds, so this waits 20 ms. On a time-out select returns 0 and
  // takes the socket out of the set.
  TIMEVAL tv{0, 20000};
  EXPECT_EQ(select(0, &rd, nullptr, nullptr, &tv), 0);
  EXPECT_FALSE(FD_ISSET(client.get(), &rd));
  // A time-out of 0 only polls; the result is 0 for not ready, where a ready socket gives 1.
  EXPECT_EQ(ktr::net::WaitSocket(client.get(), ktr::net::Readiness::kRead, 0), 0);
}

// How many connections fit a backlog of 0 is the host's choice, so this keeps connecting until one
// attempt times out, with at most 16 tries of 100 ms each.
TEST_F(Sockets, ConnectWithTimeoutRunsOutAgainstAFullBacklog) {
  USHORT port = 0;
  UniqueSocket l = Listen4(&port, 0);
  // Nobody accepts: once the queue is full the host drops further attempts.
  std::vector<UniqueSocket> held;
  bool timedOut = false;
  for (int i = 0; i < 16 && !timedOut; ++i) {
    UniqueSocket c(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    SOCKADDR_IN to = Loopback4(port);
    int rc = ktr::net::ConnectWithTimeout(c.get(), reinterpret_cast<SOCKADDR*>(&to), sizeof to, 100);
    if (rc == SOCKET_ERROR) {
      EXPECT_EQ(WSAGetLastError(), 10060);
      timedOut = true;
    }
    // The sockets are kept so that they go on filling the queue; closing them each round could
    // keep it from becoming full.
    held.push_back(std::move(c));
  }
  EXPECT_TRUE(timedOut);
}

TEST_F(Sockets, DataFlowsAndShutdownEndsIt) {
  auto [client, server] = Pair();
  std::string big(300000, 'x');
  // The repeating alphabet makes lost or shifted data visible: index 27 holds 'b', so a run moved
  // by one byte no longer matches.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string got(big.size(), '\0');
  int received = 0;
  // Send from one thread while the other end reads: more than a socket buffer.
  std::thread reader([&, s = server.get()] { received = ktr::net::RecvAll(s, got); });
  // The reader has to run at the same time: with nobody reading, a blocking send of 300000 bytes
  // could fill the buffers and wait for ever.
  EXPECT_EQ(ktr::net::SendAll(client.get(), big), static_cast<int>(big.size()));
  // Joining first makes the reader's writes to received and got visible here; checking earlier
  // would be a data race.
  reader.join();
  EXPECT_EQ(received, static_cast<int>(big.size()));
  EXPECT_EQ(got, big);

  // A gathered send: the parts arrive in order as one stream, also when a
  // part (beyond a socket buffer) goes out over several sends; empty parts
  // are nothing.
  {
    const std::string head = "head:", tail = ":tail";
    // The spans only point into head, big and tail, which must outlive the send. The total is 5 +
    // 300000 + 5 = 300010 bytes, the empty part adding nothing.
    const std::span<const char> parts[] = {head, {}, big, tail};
    std::string both(head.size() + big.size() + tail.size(), '\0');
    std::thread gather([&, s = server.get()] { received = ktr::net::RecvAll(s, both); });
    EXPECT_EQ(ktr::net::SendAllParts(client.get(), parts), static_cast<int>(both.size()));
    gather.join();
    EXPECT_EQ(both, head + big + tail);
    // One part above the limit is refused as a whole. Had any of it been sent, the count of 3
    // waiting bytes further down would be wrong.
    const std::vector<std::span<const char>> tooMany(ktr::net::kMaxSendParts + 1, std::span<const char>(head));
    EXPECT_EQ(ktr::net::SendAllParts(client.get(), tooMany), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEINVAL));
  }

  EXPECT_EQ(send(client.get(), "abc", 3, 0), 3);
  // Sending does not promise arrival, so the test waits until the server end is readable before it
  // counts the bytes.
  ASSERT_EQ(ktr::net::WaitSocket(server.get(), ktr::net::Readiness::kRead, ktr::testing::kWaitBoundMs), 1);
  ULONG avail = 0;
  EXPECT_EQ(ioctlsocket(server.get(), FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 3u);
  char peek[3];
  // MSG_PEEK leaves the bytes in the queue, which is why the next recv still gets all three.
  EXPECT_EQ(recv(server.get(), peek, 3, MSG_PEEK), 3);
  EXPECT_EQ(shutdown(client.get(), SD_SEND), 0);
  char buf[8];
  // MSG_WAITALL asks for the full 8 bytes and settles for 3 only because the peer has already shut
  // down sending. Without that shutdown the call would wait for five more.
  EXPECT_EQ(recv(server.get(), buf, sizeof buf, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(recv(server.get(), buf, sizeof buf, 0), 0) << "the peer's shutdown reads as the end";
  // 7 is none of the shutdown directions.
  EXPECT_EQ(shutdown(client.get(), 7), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEINVAL));
}

TEST_F(Sockets, WriteToAResetConnectionFailsWithoutASignal) {
  auto [client, server] = Pair();
  // Linger on with a time of 0 makes the close drop the connection with a reset instead of an
  // orderly end.
  LINGER hard{1, 0};
  ASSERT_EQ(setsockopt(server.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard), sizeof hard), 0);
  LINGER back{};
  int len = sizeof back;
  ASSERT_EQ(getsockopt(server.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back.l_onoff, 1);
  EXPECT_EQ(back.l_linger, 0);
  server.reset();  // closes with a reset

  // A reset also makes a socket readable, so this waits until it has arrived before writing.
  ASSERT_EQ(ktr::net::WaitSocket(client.get(), ktr::net::Readiness::kRead, ktr::testing::kWaitBoundMs), 1);
  int rc = 0;
  // Allows for a write or two being accepted before the failure shows. Whether the host then
  // reports a reset or a broken pipe, the caller must see 10054, and no signal may end the
  // process.
  for (int i = 0; i < 4 && rc != SOCKET_ERROR; ++i) rc = send(client.get(), "data", 4, 0);
  ASSERT_EQ(rc, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10054);
}

TEST_F(Sockets, NonBlockingSocketWouldBlock) {
  auto [client, server] = Pair();
  ULONG on = 1;
  // Nothing was sent, so in non-blocking mode recv has to return at once with 10035, where a
  // blocking socket with a receive time-out gives 10060.
  ASSERT_EQ(ioctlsocket(client.get(), FIONBIO, &on), 0);
  char buf[4];
  EXPECT_EQ(recv(client.get(), buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10035);
  ULONG off = 0;
  ASSERT_EQ(ioctlsocket(client.get(), FIONBIO, &off), 0);
  // An ioctl command that is not known must fail with WSAEINVAL.
  EXPECT_EQ(ioctlsocket(client.get(), 0x1234, &off), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEINVAL));
}

TEST_F(Sockets, SelectReportsReadableAndWritable) {
  auto [client, server] = Pair();
  ASSERT_EQ(send(server.get(), "z", 1, 0), 1);
  fd_set rd, wr;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_SET(client.get(), &rd);
  FD_SET(server.get(), &rd);
  FD_SET(client.get(), &wr);
  // The count is per set, so the client counts twice, once as readable and once as writable.
  // Winsock ignores the first argument, so 0 will do.
  EXPECT_EQ(select(0, &rd, &wr, nullptr, nullptr), 2);
  EXPECT_TRUE(FD_ISSET(client.get(), &rd));
  // select leaves only the ready sockets in a set; the server end has received nothing and must be
  // gone from it.
  EXPECT_FALSE(FD_ISSET(server.get(), &rd));
  EXPECT_TRUE(FD_ISSET(client.get(), &wr));

  fd_set none;
  FD_ZERO(&none);
  TIMEVAL tv{0, 0};
  // The host's own select would accept empty sets and simply sleep, so this Winsock rule needs a
  // check of its own.
  EXPECT_EQ(select(0, &none, nullptr, nullptr, &tv), SOCKET_ERROR) << "a select on no socket is an error";
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEINVAL));
}

TEST_F(Sockets, OptionsKeepWindowsNumbers) {
  UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // The value is a four-byte BOOL, and it must read back as exactly TRUE, not merely as something
  // other than zero.
  BOOL on = TRUE;
  EXPECT_EQ(setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof on), 0);
  BOOL back = FALSE;
  int len = sizeof back;
  EXPECT_EQ(getsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back, TRUE);

  int type = 0;
  len = sizeof type;
  EXPECT_EQ(getsockopt(s.get(), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);

  // Starts at -1 so that a result of 0 proves the call wrote the value.
  int err = -1;
  len = sizeof err;
  EXPECT_EQ(getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len), 0);
  EXPECT_EQ(err, 0);

  // The first two rows use names unknown at their level, which gives WSAENOPROTOOPT. The last two
  // are known options with a length of 2, too short for their value, which gives WSAEFAULT.
  struct Bad {
    int level, name, len;
    DWORD error;
  } bad[] = {
      {SOL_SOCKET, 0x7777, 4, WSAENOPROTOOPT},
      {IPPROTO_TCP, 0x55, 4, WSAENOPROTOOPT},
      {SOL_SOCKET, SO_RCVTIMEO, 2, WSAEFAULT},
      {SOL_SOCKET, SO_LINGER, 2, WSAEFAULT},
  };
  for (const Bad& b : bad) {
    DWORD v = 1;
    EXPECT_EQ(setsockopt(s.get(), b.level, b.name, reinterpret_cast<char*>(&v), b.len), SOCKET_ERROR) << b.name;
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(b.error)) << b.name;
  }
  DWORD small = 0;
  // Reading follows the same rule: room for 2 bytes cannot take the four-byte time-out.
  len = 2;
  EXPECT_EQ(getsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&small), &len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEFAULT));
}

TEST_F(Sockets, AddressesAndPortsOfAConnection) {
  USHORT port = 0;
  UniqueSocket l = Listen4(&port);
  EXPECT_NE(port, 0);
  UniqueSocket c = Connect4(port);
  SOCKADDR_IN peer{};
  int len = sizeof peer;
  // len goes in as the room available and comes out as the size of the IPv4 record, 16.
  UniqueSocket a(accept(l.get(), reinterpret_cast<SOCKADDR*>(&peer), &len));
  ASSERT_TRUE(a.valid());
  EXPECT_EQ(len, 16);
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // The address accept reports is the client's own end, so its port must equal the client's local
  // port.
  EXPECT_EQ(ntohs(peer.sin_port), LocalPort(c.get()));

  SOCKADDR_IN p2{};
  len = sizeof p2;
  ASSERT_EQ(getpeername(c.get(), reinterpret_cast<SOCKADDR*>(&p2), &len), 0);
  EXPECT_EQ(ntohs(p2.sin_port), port);
  EXPECT_EQ(std::string(inet_ntoa(p2.sin_addr)), "127.0.0.1");

  // 8 bytes are half an IPv4 record; the call must fail, not return a cut address.
  char small[8];
  len = sizeof small;
  EXPECT_EQ(getpeername(c.get(), reinterpret_cast<SOCKADDR*>(small), &len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEFAULT));

  UniqueSocket unbound(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  SOCKADDR_IN n{};
  len = sizeof n;
  // The host would answer for an unbound socket with an all-zero address, where Winsock demands
  // WSAEINVAL.
  EXPECT_EQ(getsockname(unbound.get(), reinterpret_cast<SOCKADDR*>(&n), &len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEINVAL));
  EXPECT_EQ(getpeername(unbound.get(), reinterpret_cast<SOCKADDR*>(&n), &len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENOTCONN));
  // The host would pick a port by itself and listen, so the binding has to be checked before its
  // call is made.
  EXPECT_EQ(listen(unbound.get(), 5), SOCKET_ERROR) << "an unbound socket cannot listen";
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEINVAL));
}

TEST_F(Sockets, SecondListenerOnAPortGives10048) {
  USHORT port = 0;
  UniqueSocket l = Listen4(&port);
  UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // The first listener still holds the port, and the clash must already show at bind, not at
  // listen.
  SOCKADDR_IN a = Loopback4(port);
  EXPECT_EQ(bind(s.get(), reinterpret_cast<SOCKADDR*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10048);
}

TEST_F(Sockets, BadFamiliesAndSocketsAreRefused) {
  EXPECT_EQ(socket(10, SOCK_STREAM, 0), INVALID_SOCKET) << "10 is not IPv6 in Windows numbers";
  EXPECT_EQ(WSAGetLastError(), 10047);
  // 9 is not a socket type, which has an error of its own, apart from the one for a bad family.
  EXPECT_EQ(socket(AF_INET, 9, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAESOCKTNOSUPPORT));
  UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  SOCKADDR_IN6 a6 = Loopback6(0);
  // The length is tested before the family is compared with the socket's: 16 of 28 bytes gives
  // WSAEFAULT even though the socket is IPv4.
  EXPECT_EQ(bind(s.get(), reinterpret_cast<SOCKADDR*>(&a6), 16), SOCKET_ERROR) << "short IPv6 record";
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEFAULT));
  SOCKADDR bogus{};
  bogus.sa_family = 10;
  EXPECT_EQ(bind(s.get(), &bogus, sizeof bogus), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10047);
  char c;
  // The number is meant as one that no open socket has.
  EXPECT_EQ(recv(987654, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAENOTSOCK));
}

// Asks for any free port and expects one number that holds for both families, on two separate
// sockets.
TEST_F(Sockets, DualListenersAcceptOnBothLoopbacks) {
  ktr::net::Listeners ls = ktr::net::ListenOnAllAddresses(0);
  ASSERT_EQ(ls.sockets.size(), 2u) << ls.error;
  ASSERT_NE(ls.port, 0);
  for (auto& l : ls.sockets) EXPECT_EQ(LocalPort(l.get()), ls.port);

  // The IPv6 listener only takes IPv6: each family reaches its own socket.
  UniqueSocket c4 = Connect4(ls.port);
  UniqueSocket c6(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  SOCKADDR_IN6 to6 = Loopback6(ls.port);
  ASSERT_EQ(connect(c6.get(), reinterpret_cast<SOCKADDR*>(&to6), sizeof to6), 0) << WSAGetLastError();

  std::vector<int> families;
  for (auto& l : ls.sockets) {
    SOCKADDR_STORAGE peer{};
    int len = sizeof peer;
    // Both connects have returned, so one client is waiting in each queue. If both had landed on
    // one listener, the accept on the other would block.
    UniqueSocket a(accept(l.get(), reinterpret_cast<SOCKADDR*>(&peer), &len));
    ASSERT_TRUE(a.valid()) << WSAGetLastError();
    families.push_back(peer.ss_family);
    SOCKADDR_STORAGE self{};
    int slen = sizeof self;
    ASSERT_EQ(getsockname(l.get(), reinterpret_cast<SOCKADDR*>(&self), &slen), 0);
    EXPECT_EQ(self.ss_family, peer.ss_family);
    EXPECT_EQ(len, peer.ss_family == AF_INET6 ? 28 : 16);
    EXPECT_EQ(ktr::net::AddressText(reinterpret_cast<SOCKADDR*>(&peer), len),
              peer.ss_family == AF_INET6 ? "::1" : "127.0.0.1");
  }
  // Sorted because the order of the two listeners is not part of what is promised.
  std::sort(families.begin(), families.end());
  EXPECT_EQ(families, (std::vector<int>{2, 23}));

  BOOL v6only = FALSE;
  int len = sizeof v6only;
  for (auto& l : ls.sockets) {
    SOCKADDR_STORAGE self{};
    int slen = sizeof self;
    getsockname(l.get(), reinterpret_cast<SOCKADDR*>(&self), &slen);
    // The option exists for IPv6 sockets only, so the IPv4 listener is passed over.
    if (self.ss_family != AF_INET6) continue;
    ASSERT_EQ(getsockopt(l.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6only), &len), 0);
    EXPECT_EQ(v6only, TRUE);
  }
}

TEST_F(Sockets, GetAddrInfoKeepsWindowsFamilies) {
  // On failing rows the family, text and port are fillers, as the loop stops after the result
  // check. An IPv4 address asked for as IPv6 counts as not found, family 10 is unknown to Windows,
  // and a call with neither node nor service is refused.
  struct Case {
    const char* node;
    const char* service;
    int family;
    int flags;
    int socktype;
    int result;
    int firstFamily;
    const char* text;
    USHORT port;
  } cases[] = {
      {"127.0.0.1", "80", AF_UNSPEC, AI_NUMERICHOST, SOCK_STREAM, 0, AF_INET, "127.0.0.1", 80},
      {"::1", "9929", AF_UNSPEC, AI_NUMERICHOST, SOCK_STREAM, 0, AF_INET6, "::1", 9929},
      {"::1", nullptr, AF_INET6, AI_NUMERICHOST, 0, 0, AF_INET6, "::1", 0},
      {"127.0.0.1", nullptr, AF_INET6, AI_NUMERICHOST, 0, static_cast<int>(WSAHOST_NOT_FOUND), 0, "", 0},
      {"host.invalid", nullptr, AF_UNSPEC, AI_NUMERICHOST, 0, static_cast<int>(WSAHOST_NOT_FOUND), 0, "", 0},
      {"127.0.0.1", "no-such-service-name", AF_INET, AI_NUMERICHOST, SOCK_STREAM,
       static_cast<int>(WSATYPE_NOT_FOUND), 0, "", 0},
      {"127.0.0.1", nullptr, 10, AI_NUMERICHOST, 0, static_cast<int>(WSAEAFNOSUPPORT), 0, "", 0},
      {nullptr, nullptr, AF_UNSPEC, 0, 0, static_cast<int>(WSAHOST_NOT_FOUND), 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node ? c.node : "(null)") + " " + (c.service ? c.service : "(null)"));
    ADDRINFOA hints{};
    hints.ai_family = c.family;
    hints.ai_flags = c.flags;
    hints.ai_socktype = c.socktype;
    PADDRINFOA res = nullptr;
    int rc = getaddrinfo(c.node, c.service, &hints, &res);
    EXPECT_EQ(rc, c.result);
    // The code is both returned and left as the last error; on success that means the last error
    // is 0.
    EXPECT_EQ(WSAGetLastError(), c.result);
    if (rc != 0) {
      EXPECT_EQ(res, nullptr);
      continue;
    }
    ASSERT_NE(res, nullptr);
    // Family numbers appear in the result entry and again in the address record, so both have to
    // be translated.
    EXPECT_EQ(res->ai_family, c.firstFamily);
    EXPECT_EQ(res->ai_addr->sa_family, c.firstFamily);
    EXPECT_EQ(res->ai_addrlen, c.firstFamily == AF_INET6 ? 28u : 16u);
    EXPECT_EQ(ktr::net::AddressText(res->ai_addr, static_cast<int>(res->ai_addrlen)), c.text);
    EXPECT_EQ(ktr::net::AddressPort(res->ai_addr), c.port);
    freeaddrinfo(res);
  }
}

TEST_F(Sockets, PassiveAddressesListenOnBothFamilies) {
  ADDRINFOA hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOA res = nullptr;
  // A null node with AI_PASSIVE stands for the any-address of each family, and service "0" leaves
  // the port open.
  ASSERT_EQ(getaddrinfo(nullptr, "0", &hints, &res), 0);
  std::vector<std::string> seen;
  for (PADDRINFOA p = res; p; p = p->ai_next) {
    seen.push_back(std::to_string(p->ai_family) + " " + ktr::net::AddressText(p->ai_addr, (int)p->ai_addrlen));
    // Every result opens and binds as given, as the service's start walks them.
    UniqueSocket s(socket(p->ai_family, p->ai_socktype, p->ai_protocol));
    ASSERT_TRUE(s.valid()) << WSAGetLastError();
    // Each socket closes at the end of its round, so no two of these bindings exist at once.
    EXPECT_EQ(bind(s.get(), p->ai_addr, static_cast<int>(p->ai_addrlen)), 0) << WSAGetLastError();
  }
  freeaddrinfo(res);
  std::sort(seen.begin(), seen.end());
  // One entry for each family: the stream hint keeps the same address from being listed again for
  // other socket types. Sorting as text puts "2 " before "23".
  EXPECT_EQ(seen, (std::vector<std::string>{"2 0.0.0.0", "23 ::"}));
}

// The wide form takes and returns UTF-16 text. AI_NUMERICHOST rules out a name look-up, so the
// canonical name is simply the node as given.
TEST_F(Sockets, WideAddressInfo) {
  ADDRINFOW hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_CANONNAME;
  PADDRINFOW res = nullptr;
  ASSERT_EQ(GetAddrInfoW(u"::1", u"80", &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->ai_family, AF_INET6);
  EXPECT_EQ(ktr::net::AddressPort(res->ai_addr), 80);
  ASSERT_NE(res->ai_canonname, nullptr);
  EXPECT_EQ(std::u16string(res->ai_canonname), u"::1");
  // The wide list has its own release function, which must match the call that made it.
  FreeAddrInfoW(res);
}

TEST_F(Sockets, NameInfoAndHostNames) {
  SOCKADDR_IN6 a6 = Loopback6(80);
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  ASSERT_EQ(getnameinfo(reinterpret_cast<SOCKADDR*>(&a6), sizeof a6, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV),
            0);
  EXPECT_STREQ(host, "::1");
  EXPECT_STREQ(serv, "80");
  SOCKADDR_IN a4 = Loopback4(0);
  char tiny[4];
  EXPECT_EQ(getnameinfo(reinterpret_cast<SOCKADDR*>(&a4), sizeof a4, tiny, sizeof tiny, nullptr, 0, NI_NUMERICHOST),
            static_cast<int>(WSAEFAULT));

  char name[256];
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  // One byte has room only for the terminator, so no host name fits.
  char one[1];
  EXPECT_EQ(gethostname(one, 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAEFAULT));

  HOSTENT* he = gethostbyname("localhost");
  ASSERT_NE(he, nullptr) << WSAGetLastError();
  EXPECT_EQ(he->h_addrtype, AF_INET);
  EXPECT_EQ(he->h_length, 4);
  ASSERT_NE(he->h_addr_list[0], nullptr);
  IN_ADDR first;
  // The entry is a plain char pointer with no promise of alignment, so the four bytes are copied
  // out instead of being read through a cast.
  std::memcpy(&first, he->h_addr_list[0], 4);
  EXPECT_EQ(std::string(inet_ntoa(first)), "127.0.0.1");

  ULONG lo = htonl(INADDR_LOOPBACK);
  he = gethostbyaddr(reinterpret_cast<char*>(&lo), 4, AF_INET);
  ASSERT_NE(he, nullptr) << WSAGetLastError();
  EXPECT_GT(std::strlen(he->h_name), 0u);
  EXPECT_EQ(std::memcmp(he->h_addr_list[0], &lo, 4), 0);
  // The same four bytes with the IPv6 family must be refused with 10047.
  EXPECT_EQ(gethostbyaddr(reinterpret_cast<char*>(&lo), 4, AF_INET6), nullptr);
  EXPECT_EQ(WSAGetLastError(), 10047);

  // The .invalid domain is reserved and never names a host, so the outcome does not depend on a
  // network.
  EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(WSAHOST_NOT_FOUND));
}

TEST(AddressText, ConversionsTable) {
  struct Case {
    const char* text;
    ULONG addr;  // network order bytes as read from memory
  } v4[] = {
      {"127.0.0.1", htonl(0x7F000001)},
      {"10.1.2.3", htonl(0x0A010203)},
      {"255.255.255.255", 0xFFFFFFFF},
      {"1.2.3", htonl(0x01020003)},  // the short forms inet_addr has always taken
      {"256.1.1.1", INADDR_NONE},
      {"", INADDR_NONE},
      {"abc", INADDR_NONE},
  };
  for (const Case& c : v4) EXPECT_EQ(inet_addr(c.text), c.addr) << c.text;
  EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);

  IN_ADDR a;
  a.s_addr = htonl(0xC0A80001);
  EXPECT_STREQ(inet_ntoa(a), "192.168.0.1");

  IN6_ADDR a6{};
  EXPECT_EQ(inet_pton(AF_INET6, "fe80::1", &a6), 1);
  EXPECT_EQ(a6.s6_addr[0], 0xFE);
  EXPECT_EQ(a6.u.Byte[15], 1);
  char buf[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, &a6, buf, sizeof buf), "fe80::1");
  // Malformed text gives 0, while an unknown family gives -1 and sets the last error, as the next
  // check shows.
  EXPECT_EQ(inet_pton(AF_INET, "1.2.3", &a), 0) << "inet_pton takes the full dotted form only";
  EXPECT_EQ(inet_pton(10, "::1", &a6), -1);
  EXPECT_EQ(WSAGetLastError(), 10047);
  char small[4];
  EXPECT_EQ(inet_ntop(AF_INET6, &a6, small, sizeof small), nullptr);
  // Also shows that the failed parse of "1.2.3" left the address untouched. Comparing with a
  // std::string compares the characters, not the pointers.
  EXPECT_EQ(inet_ntop(AF_INET, &a, buf, sizeof buf), std::string("192.168.0.1"));
}

// Connects without blocking to a port that is bound but not listening, then looks for the refusal
// where Winsock puts it: in the exception set, not the write set.
TEST_F(Sockets, NonBlockingConnectFailureShowsInTheExceptionSet) {
  UniqueSocket holder(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  SOCKADDR_IN a = Loopback4(0);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0);
  SOCKADDR_IN to = Loopback4(LocalPort(holder.get()));

  UniqueSocket c(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ULONG on = 1;
  ASSERT_EQ(ioctlsocket(c.get(), FIONBIO, &on), 0);
  ASSERT_EQ(connect(c.get(), reinterpret_cast<SOCKADDR*>(&to), sizeof to), SOCKET_ERROR);
  const int first = WSAGetLastError();
  // Over loopback the refusal may arrive within connect itself; then nothing is pending and there
  // is nothing for select to show.
  if (first == 10061) GTEST_SKIP() << "refused before the call returned";
  EXPECT_EQ(first, 10035) << "a connection under way is a would-block";
  fd_set wr, ex;
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(c.get(), &wr);
  FD_SET(c.get(), &ex);
  // The result is 1 because the socket stays in one set only. The host marks a failed connect as
  // writable too, so it has to be taken out of the write set.
  EXPECT_EQ(select(0, nullptr, &wr, &ex, nullptr), 1);
  EXPECT_TRUE(FD_ISSET(c.get(), &ex));
  EXPECT_FALSE(FD_ISSET(c.get(), &wr)) << "a failed attempt is not writable";
  int err = 0;
  int len = sizeof err;
  // SO_ERROR gives the reason for the failed attempt, which must still be there after select has
  // looked at the socket.
  ASSERT_EQ(getsockopt(c.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len), 0);
  EXPECT_EQ(err, 10061);
}

TEST_F(Sockets, DatagramsCarryWindowsFamilies) {
  UniqueSocket rx(socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP));
  ASSERT_TRUE(rx.valid());
  SOCKADDR_IN6 a = Loopback6(0);
  ASSERT_EQ(bind(rx.get(), reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0);
  // The receiver was bound to port 0, so the target is built from the port it was actually given.
  SOCKADDR_IN6 to = Loopback6(LocalPort(rx.get()));
  UniqueSocket tx(socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP));
  ASSERT_EQ(sendto(tx.get(), "ping", 4, 0, reinterpret_cast<SOCKADDR*>(&to), sizeof to), 4);
  char buf[16];
  SOCKADDR_STORAGE from{};
  int fromLen = sizeof from;
  ASSERT_EQ(recvfrom(rx.get(), buf, sizeof buf, 0, reinterpret_cast<SOCKADDR*>(&from), &fromLen), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The sender's record must carry the Windows family number and be 28 bytes long, though the
  // buffer offered was larger.
  EXPECT_EQ(from.ss_family, AF_INET6);
  EXPECT_EQ(fromLen, 28);
  // tx was never bound by hand: its first send gave it a port, and the receiver must see that same
  // one.
  EXPECT_EQ(ktr::net::AddressPort(reinterpret_cast<SOCKADDR*>(&from)), LocalPort(tx.get()));
}
