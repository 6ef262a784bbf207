#include "platform/ipc/tcp_peer.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/unique_fd.h"

namespace ktr::ipc {

namespace {

// An address and port as the kernel's socket look-up takes them (IPv4 in
// the first word); false for another family. An IPv4 address mapped into
// IPv6 is looked up as the IPv4 socket it is.
bool DiagAddress(const sockaddr_storage& a, int& family, __be16& port, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    family = AF_INET;
    port = v4.sin_port;
    out[0] = v4.sin_addr.s_addr;
    return true;
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      family = AF_INET;
      std::memcpy(&out[0], v6.sin6_addr.s6_addr + 12, 4);
    } else {
      family = AF_INET6;
      std::memcpy(out, v6.sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

struct PeerDiag {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
};

// The peer's socket of the connection, or with `listener` the socket that
// listens where the connection went.
std::optional<PeerDiag> AskPeer(int fd, bool listener) {
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return std::nullopt;
  // The peer's socket has the peer's address as its own and ours as its remote.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  int peerFamily = 0, localFamily = 0;
  if (!DiagAddress(peer, peerFamily, ask.request.id.idiag_sport, ask.request.id.idiag_src) ||
      !DiagAddress(local, localFamily, ask.request.id.idiag_dport, ask.request.id.idiag_dst) ||
      peerFamily != localFamily)
    return std::nullopt;
  if (listener) {
    // A listener is found as a connection from nowhere would find it.
    ask.request.id.idiag_dport = 0;
    std::memset(ask.request.id.idiag_dst, 0, sizeof ask.request.id.idiag_dst);
  }
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = static_cast<__u8>(peerFamily);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  // The kernel answers at once: one message, the socket or an error.
  alignas(nlmsghdr) char reply[8192];
  ssize_t n;
  do {
    n = ::recv(diag.get(), reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(h, static_cast<std::size_t>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  if (found->idiag_inode == 0) return std::nullopt;
  return PeerDiag{found->idiag_inode, found->idiag_uid};
}

}  // namespace

std::optional<std::uint64_t> LocalPeerSocket(int fd) {
  const auto peer = AskPeer(fd, false);
  if (!peer) return std::nullopt;
  return peer->inode;
}

std::optional<std::uint32_t> LocalListenerUid(int fd) {
  const auto peer = AskPeer(fd, true);
  if (!peer) return std::nullopt;
  return peer->uid;
}

std::uint32_t OwnAccount() { return static_cast<std::uint32_t>(::geteuid()); }

bool ProcessHoldsSocket(pid_t pid, std::uint64_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  char link[64];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
    if (n == static_cast<ssize_t>(want.size()) && std::memcmp(link, want.data(), want.size()) == 0) {
      held = true;
      break;
    }
  }
  ::closedir(d);
  return held;
}

}  // namespace ktr::ipc
