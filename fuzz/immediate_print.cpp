// The immediate print library's data path, against a printer whose replies
// are the input: the caller's record stream cut into writes as the input
// says (the scanner, its control records and held records across calls),
// and the printer's replies to every request (the reply decoder, its items,
// the recovery loop and the character-pattern requests of KTRIMMN2). The
// printer answers each request with the next reply of the input; an empty
// reply, or the end of the replies, closes the connection.
//
// Time is the injectable clock: a receive's time-out passes at once.
//
// Input: a count byte of replies, then that many replies (a 16-bit length
// and their bytes), then pieces of the caller's stream (a 16-bit length and
// their bytes) to the end.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "fuzz/support/fake_printer.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "immprint/session.h"
#include "platform/base/time.h"

namespace {

using namespace ktr::imm;

std::mutex g_mu;
std::deque<std::vector<std::uint8_t>> g_replies;

struct World {
  // A reply that is not what it says (a stale or partial one) leaves the
  // library waiting for the rest until its time-out: the test clock makes
  // each such wait a moment.
  World() { ktr::SetTestClock(&clock); }
  ktr::ManualClock clock;
  ktr::fuzz::FakePrinter printer{[](std::span<const std::uint8_t> request) -> std::optional<std::vector<std::uint8_t>> {
    std::lock_guard lock(g_mu);
    if (g_replies.empty()) return std::nullopt;
    std::vector<std::uint8_t> r = std::move(g_replies.front());
    g_replies.pop_front();
    // A reply of the well printer where the input gives a single byte.
    if (r.size() == 1) return ktr::fuzz::WellPrinterReply(request);
    if (r.empty()) return std::nullopt;
    return r;
  }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::Root();
  World& world = ktr::fuzz::Lasting<World>();
  ktr::fuzz::Input in(data, size);
  {
    std::lock_guard lock(g_mu);
    g_replies.clear();
    const std::size_t n = in.U8();
    for (std::size_t i = 0; i < n && !in.Empty(); ++i) {
      const auto piece = in.Piece();
      g_replies.emplace_back(piece.begin(), piece.end());
    }
  }
  world.printer.Hangup();
  ImmSession s;
  if (kN2) s.CG = std::make_unique<ImmCGWork>();
  s.RequestId = "IMMD0001";
  s.JobKey = true;
  s.EventStrings = {u"fuzz", u"Unknown", u"00000000"};
  s.Config.PrinterAddress = u"127.0.0.1";
  s.Config.PortNumber = world.printer.Port();
  s.Config.RecvTimeout = 60;
  s.Config.FontWeight = 400;
  s.Config.UseKtrReq = 0;
  const bool started = ImmStartConversation(s);
  ImmResetScanner(s);
  s.Flags.fetch_and(~Flag::Failed);
  while (!in.Empty()) {
    const auto piece = in.Piece();
    DWORD taken = 0xFFFFFFFF;
    const bool ok = ImmWriteData(s, piece, &taken);
    FUZZ_CHECK(taken <= piece.size());
    if (ok) FUZZ_CHECK(taken == piece.size());
    FUZZ_CHECK(s.Scan.PayloadLength <= kRequestBuffer);
    FUZZ_CHECK(s.Scan.Held <= s.Scan.Capacity);
  }
  if (started) ImmEndConversation(s);
  ImmSocketTransfer(s, kClose);
  return 0;
}
