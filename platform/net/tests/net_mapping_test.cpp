// The boundary between the Windows records and the host's: family numbers,
// address records, error numbers, descriptor flags.
#include "platform/net/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ws = ktr::winsock;
using ktr::net::FromHostSockaddr;
using ktr::net::ToHostSockaddr;

// IPv4 and the unspecified family have equal numbers on both sides, so only IPv6 shows whether a
// conversion took place: 23 for Windows, the host's own AF_INET6 here. A family without a
// counterpart gives -1.
TEST(FamilyMapping, BothDirections) {
  struct Case {
    int win, host;
  } cases[] = {{0, AF_UNSPEC}, {2, AF_INET}, {23, AF_INET6}};
  for (const Case& c : cases) {
    EXPECT_EQ(ktr::net::HostFamilyFromWin(c.win), c.host) << c.win;
    EXPECT_EQ(ktr::net::WinFamilyFromHost(c.host), c.win) << c.host;
  }
  EXPECT_EQ(ktr::net::HostFamilyFromWin(AF_INET6), -1) << "the host's own IPv6 number means nothing to Windows";
  EXPECT_EQ(ktr::net::WinFamilyFromHost(AF_UNIX), -1);
  EXPECT_EQ(KTR_AF_INET6, 23);
}

// Sends one IPv6 record to the host's layout and back. Port, address and scope are checked on the
// host side, and the final byte comparison also covers the flow information.
TEST(FamilyMapping, Ipv6RecordCrossesBothWays) {
  ws::sockaddr_in6 w{};
  w.sin6_family = 23;
  // Port and flow information are in network order on both sides; the scope id is a plain number.
  w.sin6_port = htons(9929);
  w.sin6_flowinfo = htonl(5);
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", w.sin6_addr.u.Byte), 1);
  w.sin6_scope_id = 3;

  sockaddr_storage host{};
  DWORD err = 0;
  // The return value is the length of the host record; 0 means failure, with the reason in err.
  unsigned len = ToHostSockaddr(reinterpret_cast<ws::sockaddr*>(&w), sizeof w, &host, sizeof host, &err);
  ASSERT_EQ(len, sizeof(sockaddr_in6));
  auto* h = reinterpret_cast<sockaddr_in6*>(&host);
  EXPECT_EQ(h->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(h->sin6_port), 9929);
  EXPECT_EQ(h->sin6_scope_id, 3u);
  char text[64];
  EXPECT_STREQ(inet_ntop(AF_INET6, &h->sin6_addr, text, sizeof text), "2001:db8::7");

  ws::sockaddr_storage back{};
  // The length goes in as the room available and comes out as the size written, 28 bytes for IPv6.
  int backLen = sizeof back;
  ASSERT_TRUE(FromHostSockaddr(&host, len, reinterpret_cast<ws::sockaddr*>(&back), &backLen, &err));
  EXPECT_EQ(backLen, 28);
  EXPECT_EQ(back.ss_family, 23);
  EXPECT_EQ(std::memcmp(&back, &w, sizeof w), 0) << "the record comes back byte for byte";

  // 16 bytes would hold an IPv4 record but not the 28 of an IPv6 one, so the call must fail with
  // WSAEFAULT.
  int tooSmall = 16;
  EXPECT_FALSE(FromHostSockaddr(&host, len, reinterpret_cast<ws::sockaddr*>(&back), &tooSmall, &err));
  EXPECT_EQ(err, WSAEFAULT);
}

TEST(FamilyMapping, Ipv4RecordAndRefusedFamilies) {
  ws::sockaddr_in w{};
  w.sin_family = 2;
  w.sin_port = htons(80);
  // Bytes 10, 0, 0, 1 in memory order are the same address as htonl(0x0A000001), whatever the
  // host's byte order.
  w.sin_addr.S_un.S_un_b = {10, 0, 0, 1};
  sockaddr_storage host{};
  DWORD err = 0;
  ASSERT_EQ(ToHostSockaddr(reinterpret_cast<ws::sockaddr*>(&w), sizeof w, &host, sizeof host, &err),
            sizeof(sockaddr_in));
  auto* h = reinterpret_cast<sockaddr_in*>(&host);
  EXPECT_EQ(h->sin_addr.s_addr, htonl(0x0A000001));

  ws::sockaddr bad{};
  bad.sa_family = AF_INET6;  // the host's number, 10
  EXPECT_EQ(ToHostSockaddr(&bad, sizeof bad, &host, sizeof host, &err), 0u);
  EXPECT_EQ(err, WSAEAFNOSUPPORT);
  // The family is valid here but 8 bytes are fewer than an IPv4 record needs, which gives
  // WSAEFAULT and not the family error.
  EXPECT_EQ(ToHostSockaddr(reinterpret_cast<ws::sockaddr*>(&w), 8, &host, sizeof host, &err), 0u);
  EXPECT_EQ(err, WSAEFAULT);

  sockaddr local{};
  // A host family that Windows numbers do not cover must fail on the way back too, even with ample
  // room for the result.
  local.sa_family = AF_UNIX;
  ws::sockaddr_storage out{};
  int outLen = sizeof out;
  EXPECT_FALSE(FromHostSockaddr(&local, sizeof local, reinterpret_cast<ws::sockaddr*>(&out), &outLen, &err));
  EXPECT_EQ(err, WSAEAFNOSUPPORT);
}

// Several host errors share one Winsock number: EBADF joins ENOTSOCK at 10038, and EPIPE joins
// ECONNRESET at 10054. A caller therefore sees one code for a broken connection, whichever the
// host reports.
TEST(ErrorTable, ErrnoToWinsock) {
  struct Case {
    int err;
    DWORD wsa;
  } cases[] = {
      {0, 0},
      {EWOULDBLOCK, 10035},    {EAGAIN, 10035},       {EINPROGRESS, 10036},  {EALREADY, 10037},
      {ENOTSOCK, 10038},       {EBADF, 10038},        {EMSGSIZE, 10040},     {ENOPROTOOPT, 10042},
      {EOPNOTSUPP, 10045},     {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},       {ENETUNREACH, 10051},  {ENETRESET, 10052},    {ECONNABORTED, 10053},
      {ECONNRESET, 10054},     {EPIPE, 10054},        {ENOBUFS, 10055},      {EISCONN, 10056},
      {ENOTCONN, 10057},       {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
      {EHOSTDOWN, 10064},      {EHOSTUNREACH, 10065}, {EINTR, 10004},        {EACCES, 10013},
      {EFAULT, 10014},         {EINVAL, 10022},       {EMFILE, 10024},       {ENOENT, 10107},
  };
  for (const Case& c : cases) EXPECT_EQ(ktr::net::WsaErrorFromErrno(c.err), c.wsa) << c.err;
}

// Only the EAI_SYSTEM row carries an errno, because there the real reason is in errno:
// ECONNREFUSED becomes 10061. EAI_MEMORY gives 8, the general Windows out-of-memory code, not one
// from the 10000 range.
TEST(ErrorTable, ResolverToWinsock) {
  struct Case {
    int eai;
    int err;
    DWORD wsa;
  } cases[] = {
      {EAI_NONAME, 0, 11001}, {EAI_NODATA, 0, 11001}, {EAI_AGAIN, 0, 11002},   {EAI_FAIL, 0, 11003},
      {EAI_SERVICE, 0, 10109}, {EAI_FAMILY, 0, 10047}, {EAI_SOCKTYPE, 0, 10044}, {EAI_BADFLAGS, 0, 10022},
      {EAI_MEMORY, 0, 8},      {EAI_SYSTEM, ECONNREFUSED, 10061},
  };
  for (const Case& c : cases) EXPECT_EQ(ktr::net::WsaErrorFromEai(c.eai, c.err), c.wsa) << c.eai;
}

TEST(HostDescriptors, SocketsAreCloseOnExecAndIpv6Only) {
  ktr::net::WinsockSession session;
  ASSERT_EQ(session.error(), 0);
  for (int family : {2, 23}) {
    // The arguments are Windows numbers (family 2 or 23, stream, TCP), since the unqualified
    // macros in this file are the host's.
    ktr::net::UniqueSocket s(ws::socket(family, 1, 6));
    ASSERT_TRUE(s.valid());
    // The socket value is used directly as a host descriptor. Close-on-exec keeps a program
    // started by this process from inheriting the socket.
    EXPECT_TRUE(fcntl(s.get(), F_GETFD) & FD_CLOEXEC) << family;
    int v6only = 0;
    socklen_t len = sizeof v6only;
    if (family == 23) {
      // With IPv6-only on, an IPv4 listener can hold the same port beside the IPv6 one.
      ASSERT_EQ(getsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
      EXPECT_EQ(v6only, 1);
    }
  }
}
