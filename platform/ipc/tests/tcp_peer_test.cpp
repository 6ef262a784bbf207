/*
 * Finds out who is at the other end of a loopback TCP connection, over IPv4 and IPv6. Listener
 * opens a server socket on a free port and makes both ends of a connection in one thread, while a
 * child process supplies a peer that is not this process. One test maps an accepted socket to its
 * peer's socket and asks which process holds that; the other asks from the client's end for the
 * account of the listener, before and after the accept.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/base/unique_fd.h"
#include "platform/ipc/tcp_peer.h"
#include "platform/ipc/tests/child.h"

namespace {

using ktr::UniqueFd;
using namespace ktr::testing;

// A listener on a loopback address and a free port.
struct Listener {
  explicit Listener(int family) {
    fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Large enough for either family. Zeroed, it leaves the port at 0, which lets the system pick
    // a free one.
    sockaddr_storage a{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(a);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
      address = "127.0.0.1";
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
      address = "::1";
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), length), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    // The chosen port is known only after the bind, so it is read back here, in network byte
    // order.
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    this->family = family;
  }
  // The system completes the handshake from the listen backlog, so this returns with no accept
  // running, and one thread can call Connect and then Accept.
  UniqueFd Connect() const {
    UniqueFd c(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), length), 0);
    return c;
  }
  UniqueFd Accept() const { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  UniqueFd fd;
  int family = 0;
  std::string address;
  unsigned port = 0;
};

// The other end of a connection over loopback is known by its process,
// whether that is another process or this one, on IPv4 and IPv6; once the
// process has gone, nobody holds it.
TEST(TcpPeer, TheProcessAtTheOtherEndOfALoopbackConnectionIsKnown) {
  for (int family : {AF_INET, AF_INET6}) {
    Listener l(family);
    const std::string ready = ReadyFile();
    ktr::Process child = StartChild({"tcp-hold", l.address, std::to_string(l.port), ready});
    // Stops here if the child failed, as Accept would otherwise block with no connection to take.
    ASSERT_TRUE(AwaitReady(child, ready)) << l.address;
    // Taken before this process connects, so it can only be the child's connection.
    const UniqueFd fromChild = l.Accept();
    ASSERT_TRUE(fromChild.valid());
    const auto childSocket = ktr::ipc::LocalPeerSocket(fromChild.get());
    ASSERT_TRUE(childSocket) << l.address;
    const auto childPid = static_cast<pid_t>(child.Id());
    EXPECT_TRUE(ktr::ipc::ProcessHoldsSocket(childPid, *childSocket));
    EXPECT_FALSE(ktr::ipc::ProcessHoldsSocket(::getpid(), *childSocket));

    // Stays open to the end of the pass: this process counts as the holder of the peer socket only
    // while it has this descriptor.
    const UniqueFd mine = l.Connect();
    const UniqueFd fromMe = l.Accept();
    const auto mySocket = ktr::ipc::LocalPeerSocket(fromMe.get());
    ASSERT_TRUE(mySocket) << l.address;
    EXPECT_NE(*mySocket, *childSocket);
    EXPECT_TRUE(ktr::ipc::ProcessHoldsSocket(::getpid(), *mySocket));
    EXPECT_FALSE(ktr::ipc::ProcessHoldsSocket(childPid, *mySocket));

    Kill(child);
    // The accepted end is still open here; only the process that held the other end has gone.
    EXPECT_FALSE(ktr::ipc::ProcessHoldsSocket(childPid, *childSocket));
    EXPECT_FALSE(ktr::ipc::LocalPeerSocket(l.fd.get())) << "a listening socket has no peer";
  }
}

TEST(TcpPeer, TheListenersAccountIsKnownBeforeTheConnectionIsTaken) {
  for (int family : {AF_INET, AF_INET6}) {
    const Listener l(family);
    const UniqueFd c = l.Connect();
    // Not accepted yet: the server's socket of the connection has no owner
    // of its own, the listener has.
    const auto account = ktr::ipc::LocalListenerUid(c.get());
    ASSERT_TRUE(account) << l.address;
    EXPECT_EQ(*account, ktr::ipc::OwnAccount());
    // Kept in a variable so that the connection is still accepted and open when the account is
    // asked for again. The answer must not change.
    const UniqueFd taken = l.Accept();
    EXPECT_EQ(ktr::ipc::LocalListenerUid(c.get()), ktr::ipc::OwnAccount()) << l.address;
  }
}

}  // namespace
