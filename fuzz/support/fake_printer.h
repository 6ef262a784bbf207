// A printer on a loopback port for the targets that hold a conversation:
// it reads each request whole (its first four bytes give its length) and
// answers what the target's function gives for it, or closes the connection
// when that gives nothing or a reply shorter than its header announces.
// Connections are taken one after the other; a new one replaces the old.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "fuzz/support/loopback_listener.h"
#include "platform/net/net.h"

namespace ktr::fuzz {

class FakePrinter {
 public:
  using Answer = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t> request)>;

  explicit FakePrinter(Answer answer);
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  // Drops the connection in hand (the next request comes on a new one).
  void Hangup();
  // Requests answered since the start.
  std::uint64_t Requests() const { return requests_; }

 private:
  void Serve();

  Answer answer_;
  ktr::net::WinsockSession winsock_;
  LoopbackListener listener_;
  std::mutex mu_;
  ktr::net::UniqueSocket conn_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::thread thread_;
};

// The reply of a well printer to a request: the request's command and
// sub-command, flag words 0, and for ASGN the printer-information block of
// a printer with a 4,096-byte buffer (small blocks: a short job fills some).
std::vector<std::uint8_t> WellPrinterReply(std::span<const std::uint8_t> request);

// The replies an input gives, taken one per request in order; an empty one,
// or none left, closes the connection.
class ScriptedReplies {
 public:
  void Set(std::vector<std::vector<std::uint8_t>> replies) {
    std::lock_guard lock(mu_);
    replies_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
  }
  std::optional<std::vector<std::uint8_t>> Next() {
    std::lock_guard lock(mu_);
    if (replies_.empty()) return std::nullopt;
    std::vector<std::uint8_t> r = std::move(replies_.front());
    replies_.pop_front();
    if (r.empty()) return std::nullopt;
    return r;
  }

 private:
  std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> replies_;
};

// The one printer of a conversation target, answering from `replies`, with
// the fuzz root made and the test clock a manual one; it lives until the
// process ends.
FakePrinter& ScriptedPrinter(ScriptedReplies& replies);

}  // namespace ktr::fuzz
