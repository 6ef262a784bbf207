/*
 * Runs a printer's side of a conversation on one background thread: wait for a connection, read a
 * request, ask the answer function for the reply, send it. A failed read, a refused length or an
 * absent reply ends in the same close at the bottom of the loop. Hangup works from other threads,
 * so the connection is shared under a mutex, while stopping and counting use atomics.
 */
#include "fuzz/support/fake_printer.h"

#include <cstring>

#include "fuzz/support/fuzz_root.h"
#include "platform/base/byte_order.h"
#include "platform/base/time.h"

namespace ktr::fuzz {

namespace ws = ktr::winsock;

namespace {

constexpr std::size_t kHeader = 64;
constexpr std::uint32_t kLargestRequest = 1u << 20;
constexpr DWORD kPollMs = 20;

}  // namespace

// The thread starts in the body, when every member Serve uses has been constructed.
FakePrinter::FakePrinter(Answer answer) : answer_(std::move(answer)) {
  thread_ = std::thread([this] { Serve(); });
}

FakePrinter::~FakePrinter() {
  stop_ = true;
  thread_.join();
}

void FakePrinter::Hangup() {
  // Shut down, not closed: only the printer's thread closes its socket, so
  // that the number cannot come back as another socket of the process while
  // the thread still waits on it.
  std::lock_guard lock(mu_);
  if (conn_) ws::shutdown(conn_.get(), ws::SD_BOTH);
}

void FakePrinter::Serve() {
  std::vector<std::uint8_t> request;
  while (!stop_) {
    ws::SOCKET s;
    // Anything but a readable connection goes back to the loop condition, which is how the thread
    // notices stop_.
    if (listener_.Wait(mu_, conn_, s, kPollMs) != LoopbackListener::Ready::Readable) continue;
    std::uint8_t head[4];
    bool ok = ktr::net::RecvAll(s, std::span(reinterpret_cast<char*>(head), 4)) == 4;
    const std::uint32_t total = ok ? ktr::bytes::GetBe32(head) : 0;
    // The length counts its own four bytes, so 4 leaves nothing more to read; the upper bound
    // holds before the buffer is resized.
    ok = ok && total >= 4 && total <= kLargestRequest;
    if (ok) {
      request.assign(head, head + 4);
      request.resize(total);
      const auto rest = std::span(reinterpret_cast<char*>(request.data() + 4), total - 4);
      ok = ktr::net::RecvAll(s, rest) == static_cast<int>(rest.size());
    }
    std::optional<std::vector<std::uint8_t>> reply;
    if (ok) {
      ++requests_;
      reply = answer_(request);
    }
    if (reply && !reply->empty()) {
      ok = ktr::net::SendAll(s, std::span(reinterpret_cast<const char*>(reply->data()), reply->size())) ==
           static_cast<int>(reply->size());
      // A reply shorter than its header says is followed by the close: the
      // conversation sees the rest missing at once instead of waiting for it.
      if (reply->size() < kHeader || reply->size() - kHeader < ktr::bytes::GetBe32(reply->data() + 60)) ok = false;
    }
    if (!ok || !reply) {
      std::lock_guard lock(mu_);
      if (conn_.get() == s) conn_.reset();
    }
  }
}

std::vector<std::uint8_t> WellPrinterReply(std::span<const std::uint8_t> request) {
  const bool asgn = request.size() >= 12 && std::memcmp(request.data() + 8, "ASGN", 4) == 0;
  // An ASGN reply is 64 + 84 = 148 bytes; the last field written below, at 80, ends exactly there.
  const std::uint32_t data = asgn ? 84 : 0;
  std::vector<std::uint8_t> r(kHeader + data, 0);
  ktr::bytes::PutBe32(r.data(), static_cast<std::uint32_t>(r.size()));
  ktr::bytes::PutBe32(r.data() + 4, 9);
  if (request.size() >= 16) std::memcpy(r.data() + 8, request.data() + 8, 8);
  if (request.size() >= 44) std::memcpy(r.data() + 32, request.data() + 32, 12);
  ktr::bytes::PutBe32(r.data() + 60, data);
  if (asgn) {
    std::uint8_t* info = r.data() + kHeader;
    info[7] = 0x81;
    std::memcpy(info + 8, "\x7F\x00\x00\x01", 4);
    std::memcpy(info + 36, "FUZZ-PRT", 8);
    ktr::bytes::PutBe32(info + 76, 4096);
    ktr::bytes::PutBe32(info + 80, 4096);
  }
  return r;
}

FakePrinter& ScriptedPrinter(ScriptedReplies& replies) {
  // Runs on the first call only, so that call's replies must outlive the printer and later
  // arguments are ignored. Root and clock are set before the printer's thread exists.
  static FakePrinter* printer = [&replies] {
    Root();
    static ktr::ManualClock clock(1000000, 1767225600000);
    ktr::SetTestClock(&clock);
    return new FakePrinter([&replies](std::span<const std::uint8_t>) { return replies.Next(); });
  }();
  return *printer;
}

}  // namespace ktr::fuzz
