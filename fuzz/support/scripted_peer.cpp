/*
 * Runs a server thread that answers each request with the next piece of a byte script, or pushes a
 * piece after a silence. Script, called from another thread, swaps in new pieces and shuts down
 * the connection in hand; Serve then finds it ended and closes it. The mutex guards the
 * connection, pieces and counters but is released during receives and sends, so Script can
 * interrupt them. Give the script before connecting, since it ends a connection already accepted.
 */
#include "fuzz/support/scripted_peer.h"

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

ScriptedPeer::ScriptedPeer(const char* address) : listener_(address) {
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  // The loop sees stop_ on its next turn; joining here keeps the members alive until the thread
  // has finished with them.
  thread_.join();
}

void ScriptedPeer::Script(Input& in) {
  std::vector<std::vector<std::uint8_t>> pieces;
  while (!in.Empty()) {
    const auto piece = in.Piece();
    pieces.emplace_back(piece.begin(), piece.end());
  }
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
    const LoopbackListener::Ready ready = listener_.Wait(mu_, conn_, s, kPollMs);
    if (ready == LoopbackListener::Ready::Accepted) {
      silent = 0;
      continue;
    }
    if (s == ws::INVALID_SOCKET) continue;
    bool ok = true;
    const bool asked = ready == LoopbackListener::Ready::Readable;
    // Three silent polls are skipped and the fourth sends: at 5 ms a poll, about 20 ms.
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
        // Of two pieces, the first leaves next_ at 1 and the connection open; the second makes it
        // 2, and the connection closes after the send. An empty script closes without an answer.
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
