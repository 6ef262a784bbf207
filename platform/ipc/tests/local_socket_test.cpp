/*
 * Exercises local stream and datagram sockets bound by name in a folder: binding, connecting, peer
 * credentials, deadlines, stops and names that are refused. Each test binds the server or reader
 * first, because connecting needs the name to exist, and closing the owner takes the name away
 * again. Waits end by a deadline, a stop descriptor or the peer's close, and the Transfer result
 * or errno says which. A deadline already passed lets a test see the would-block case without
 * waiting.
 */
#include "platform/ipc/local_socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <thread>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using namespace ktr::ipc;

namespace {

// Follows the root in force at the time of the call, so a path taken before a DeepRoot is set up
// does not point below it.
fs::path SocketDir() {
  fs::path dir = ktr::RuntimeDir() / "sockets";
  fs::create_directories(dir);
  return dir;
}

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string Text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A deadline already passed: a wait that would block ends at once.
Deadline Passed() { return std::chrono::steady_clock::now(); }

}  // namespace

// The same calls work whether the folder's path fits a socket address or not.
class LocalStream : public ::testing::TestWithParam<bool> {
 protected:
  // Runs before the test body, so the body's SocketDir() already lies under the deep root when the
  // parameter is true.
  LocalStream() {
    if (GetParam()) deep_.emplace();
  }
  // Held as a member so that the deep root lasts for the whole test; empty for the short-path run.
  std::optional<ktr::testing::DeepRoot> deep_;
};

TEST_P(LocalStream, ConnectsSendsReceivesAndKnowsThePeer) {
  const fs::path dir = SocketDir();
  // A Unix socket address has 108 bytes for the path with its ending NUL, so 108 characters or
  // more do not fit. This proves that each parameter really gives the case it stands for.
  EXPECT_EQ((dir / "echo.sock").string().size() >= 108, GetParam());
  BoundSocket server = BoundSocket::Bind(dir, "echo.sock", SocketKind::Stream, 0600);
  ASSERT_TRUE(server.valid()) << errno;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "echo.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "echo.sock.new")) << "the private name is gone";

  const Deadline deadline = DeadlineIn(std::chrono::seconds(60));
  ktr::UniqueFd client = ConnectLocal(dir, "echo.sock", SocketKind::Stream, deadline);
  ASSERT_TRUE(client) << errno;
  ktr::UniqueFd accepted = server.Accept();
  ASSERT_TRUE(accepted);

  const std::optional<PeerCredentials> peer = PeerOf(accepted.get());
  ASSERT_TRUE(peer);
  // Both ends belong to this process, so the peer's credentials must be its own.
  EXPECT_EQ(peer->processId, ::getpid());
  EXPECT_EQ(peer->userId, ::geteuid());

  // 1 MiB is meant to exceed what the socket buffers hold, hence the sending thread: with one
  // thread the send would wait for a reader that has not started.
  std::vector<std::byte> big(1 << 20);
  // The byte values repeat every 256 positions and differ within that span, so a shifted or
  // swapped piece shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>(i * 13);
  std::vector<std::byte> got(big.size());
  std::thread sender([&] { EXPECT_EQ(SendAll(client.get(), big, deadline), Transfer::Done); });
  EXPECT_EQ(ReceiveAll(accepted.get(), got, deadline), Transfer::Done);
  sender.join();
  EXPECT_EQ(got, big);

  // Closing the server removes its name: nobody reaches it any more.
  server.Close();
  EXPECT_FALSE(fs::exists(dir / "echo.sock"));
  EXPECT_FALSE(ConnectLocal(dir, "echo.sock", SocketKind::Stream, deadline));
  EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(ShortAndDeepRoots, LocalStream, ::testing::Values(false, true));

TEST(LocalSocket, TransfersEndAtTheirDeadlineAStopOrThePeersClose) {
  const fs::path dir = SocketDir();
  BoundSocket server = BoundSocket::Bind(dir, "quiet.sock", SocketKind::Stream, 0600);
  ASSERT_TRUE(server.valid());
  ktr::UniqueFd client = ConnectLocal(dir, "quiet.sock", SocketKind::Stream, DeadlineIn(std::chrono::seconds(60)));
  ASSERT_TRUE(client);
  ktr::UniqueFd accepted = server.Accept();
  ASSERT_TRUE(accepted);

  std::array<std::byte, 4> four{};
  EXPECT_EQ(WaitReadable(accepted.get(), Passed()), Transfer::TimedOut);
  EXPECT_EQ(ReceiveAll(accepted.get(), four, Passed()), Transfer::TimedOut);

  // Two bytes of four came: the rest does not come before the deadline.
  ASSERT_EQ(SendAll(client.get(), Bytes("ab"), Passed()), Transfer::Done);
  // A partial arrival counts as a time-out, not as Done: the caller gets all four bytes or no
  // success.
  EXPECT_EQ(ReceiveAll(accepted.get(), four, Passed()), Transfer::TimedOut);

  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  const ktr::UniqueFd stopRead(stop[0]), stopWrite(stop[1]);
  ASSERT_EQ(::write(stopWrite.get(), "x", 1), 1);
  // No deadline is given, so it is the byte already in the stop pipe that ends the wait.
  EXPECT_EQ(WaitReadable(accepted.get(), kNoDeadline, stopRead.get()), Transfer::Stopped);

  client.reset();
  EXPECT_EQ(ReceiveAll(accepted.get(), four, kNoDeadline), Transfer::Closed);
  // The closed peer must come back as a result; a SIGPIPE, by default, would end the test process.
  EXPECT_EQ(SendAll(accepted.get(), Bytes("to nobody"), kNoDeadline), Transfer::Closed);
}

TEST(LocalSocket, DatagramsCarryTheirSenderAndStopAtAFullQueue) {
  const fs::path dir = SocketDir();
  BoundSocket reader = BoundSocket::Bind(dir, "slot", SocketKind::Datagram, 0666);
  ASSERT_TRUE(reader.valid());
  ktr::UniqueFd writer = ConnectLocal(dir, "slot", SocketKind::Datagram, kNoDeadline);
  ASSERT_TRUE(writer);

  ASSERT_EQ(SendDatagram(writer.get(), Bytes("first message"), Passed()), 0);
  std::array<std::byte, 5> small{};
  std::optional<ReceivedDatagram> got = ReceiveDatagram(reader.fd(), small);
  ASSERT_TRUE(got);
  // The size is that of the whole message, 13 bytes, though 5 fitted the buffer; `truncated` tells
  // the caller that the rest is lost.
  EXPECT_EQ(got->size, 13u);
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(Text(small), "first");
  ASSERT_TRUE(got->sender);
  EXPECT_EQ(got->sender->processId, ::getpid());
  EXPECT_EQ(got->sender->userId, ::geteuid());
  // The eight bytes cut off are gone with their datagram and do not turn up as a next message.
  EXPECT_FALSE(ReceiveDatagram(reader.fd(), small)) << "nothing more is queued";
  EXPECT_EQ(errno, EAGAIN);

  // Nobody reads: the queue fills and a send gives up at its deadline.
  int result = 0;
  // The count bounds the loop, so that a queue that never refused would fail the check below
  // rather than run forever.
  for (int i = 0; i < 100000 && result == 0; ++i) result = SendDatagram(writer.get(), Bytes("fill"), Passed());
  EXPECT_EQ(result, EAGAIN);

  reader.Close();
  // The connected writer still refers to the closed socket and is refused, while a new connect
  // looks for the name and finds none.
  EXPECT_EQ(SendDatagram(writer.get(), Bytes("late"), Passed()), ECONNREFUSED);
  EXPECT_FALSE(ConnectLocal(dir, "slot", SocketKind::Datagram, kNoDeadline));
  EXPECT_EQ(errno, ENOENT);
}

TEST(LocalSocket, ANewOwnerReplacesAStaleNameAndNamesAreChecked) {
  const fs::path dir = SocketDir();
  // What an owner that died left under the name.
  ASSERT_EQ(::symlink("nowhere", (dir / "stale.sock").c_str()), 0);
  // Bind must take over a name that exists already, here a symlink leading nowhere, and put its
  // own socket there.
  BoundSocket second = BoundSocket::Bind(dir, "stale.sock", SocketKind::Stream, 0666);
  ASSERT_TRUE(second.valid()) << errno;
  struct stat st {};
  // lstat looks at the name itself, so a symlink left in place would not pass for a socket.
  ASSERT_EQ(::lstat((dir / "stale.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // Bind and ConnectLocal must refuse the same names with the same errno: an empty one, one that
  // would lead into another folder, and one a single character over the limit.
  struct Case {
    std::string name;
    int error;
  } const cases[] = {{"", EINVAL}, {"a/b", EINVAL}, {std::string(kMaxSocketName + 1, 'n'), ENAMETOOLONG}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_FALSE(BoundSocket::Bind(dir, c.name, SocketKind::Stream, 0600).valid()) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    errno = 0;
    EXPECT_FALSE(ConnectLocal(dir, c.name, SocketKind::Stream, kNoDeadline)) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  // The longest name is taken, under a deep root as well.
  ktr::testing::DeepRoot deep;
  // SocketDir() is called anew below, since `dir` still names the folder under the earlier root.
  const std::string longest(kMaxSocketName, 'n');
  BoundSocket longSocket = BoundSocket::Bind(SocketDir(), longest, SocketKind::Datagram, 0600);
  ASSERT_TRUE(longSocket.valid()) << errno;
  EXPECT_TRUE(ConnectLocal(SocketDir(), longest, SocketKind::Datagram, kNoDeadline));
}
