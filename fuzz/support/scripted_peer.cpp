#include "fuzz/support/scripted_peer.h"

#include <cstdlib>

#include "platform/base/byte_order.h"

namespace ktr::fuzz {

namespace ws = ktr::winsock;

namespace {

constexpr std::uint32_t kHeader = 16;
constexpr std::uint32_t kLargestRequest = 1u << 20;
constexpr DWORD kPollMs = 5;
// Silence after which the next piece goes out unasked.
constexpr int kPushAfterPolls = 4;

}  // namespace

ScriptedPeer::ScriptedPeer(const char* address) {
  listener_ = ktr::net::UniqueSocket(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
  ws::sockaddr_in a{};
  a.sin_family = ws::AF_INET;
  int len = sizeof a;
  if (!listener_ || ws::inet_pton(ws::AF_INET, address, &a.sin_addr) != 1 ||
      ws::bind(listener_.get(), reinterpret_cast<ws::sockaddr*>(&a), sizeof a) != 0 ||
      ws::listen(listener_.get(), 8) != 0 ||
      ws::getsockname(listener_.get(), reinterpret_cast<ws::sockaddr*>(&a), &len) != 0)
    std::abort();
  port_ = ws::ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  thread_.join();
}

void ScriptedPeer::Script(std::vector<std::vector<std::uint8_t>> pieces) {
  std::lock_guard lock(mu_);
  // Shut down, not closed: only the peer's thread closes its socket.
  if (conn_) ws::shutdown(conn_.get(), ws::SD_BOTH);
  pieces_ = std::move(pieces);
  next_ = 0;
  requests_ = 0;
}

std::size_t ScriptedPeer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedPeer::Serve() {
  std::vector<std::uint8_t> request;
  int silent = 0;  // polls without a request since the last piece went out
  while (!stop_) {
    ws::SOCKET s;
    {
      std::lock_guard lock(mu_);
      s = conn_.get();
    }
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener_.get(), &ready);
    if (s != ws::INVALID_SOCKET) FD_SET(s, &ready);
    const ws::TIMEVAL wait{0, kPollMs * 1000};
    const int n = ws::select(0, &ready, nullptr, nullptr, &wait);
    if (n < 0) continue;
    if (n > 0 && FD_ISSET(listener_.get(), &ready)) {
      ktr::net::UniqueSocket c(ws::accept(listener_.get(), nullptr, nullptr));
      std::lock_guard lock(mu_);
      conn_ = std::move(c);
      silent = 0;
      continue;
    }
    if (s == ws::INVALID_SOCKET) continue;
    bool ok = true;
    bool asked = n > 0 && FD_ISSET(s, &ready);
    if (!asked && ++silent < kPushAfterPolls) continue;
    silent = 0;
    if (asked) {
      std::uint8_t head[kHeader];
      ok = ktr::net::RecvAll(s, std::span(reinterpret_cast<char*>(head), kHeader)) == kHeader;
      const std::uint32_t length = ok ? ktr::bytes::GetBe32(head + 12) : 0;
      ok = ok && length <= kLargestRequest;
      if (ok) {
        request.assign(head, head + kHeader);
        request.resize(kHeader + length);
        const auto rest = std::span(reinterpret_cast<char*>(request.data() + kHeader), length);
        ok = ktr::net::RecvAll(s, rest) == static_cast<int>(rest.size());
      }
    }
    std::vector<std::uint8_t> answer;
    bool last = true;
    {
      std::lock_guard lock(mu_);
      if (ok && conn_.get() == s) {
        if (asked) ++requests_;
        if (next_ < pieces_.size()) answer = pieces_[next_++];
        last = next_ >= pieces_.size();
      }
    }
    if (ok && !answer.empty())
      ok = ktr::net::SendAll(s, std::span(reinterpret_cast<const char*>(answer.data()), answer.size())) ==
           static_cast<int>(answer.size());
    if (!ok || last) {
      std::lock_guard lock(mu_);
      if (conn_.get() == s) conn_.reset();
    }
  }
}

}  // namespace ktr::fuzz
