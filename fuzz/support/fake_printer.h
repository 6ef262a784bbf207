// A printer on a loopback port for the targets that hold a conversation:
// it reads each request whole (its first four bytes give its length) and
// answers what the target's function gives for it, or closes the connection
// when that gives nothing or a reply shorter than its header announces.
// Connections are taken one after the other; a new one replaces the old.
#pragma once
#include <atomic>
#include <cstdint>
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

}  // namespace ktr::fuzz
