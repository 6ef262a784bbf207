// The J kind's conversation with its printer, against a printer whose
// replies are the input: the socket layer's receive (its length check), the
// reply decoding with its items and request lists, the page counting, the
// classifications and the reply and status state machine with its session
// entry codes, as the J workers drive them: a request sent with SendPage and
// its reply run through JPrtRunCommand, JPrtDecodeReply or JWaitPrinterIdle,
// or an entry code that builds the session. The printer answers each request
// with the next reply of the input, whatever was asked; an empty reply, or
// the end of the replies, closes the connection. Operator messages find no
// sender program here and end the job at once; time is the injectable
// clock, which a pause moves on at once.
//
// Input: a capability byte (the printer's counter choice), then records of
// an action byte, a 16-bit length and that many reply bytes. The action's
// low half: 0..7 a request of that kind through JPrtRunCommand (6 the
// unknown kind), the high half choosing the ICTL or LOAD sub-kind; 8..11 the
// entry codes 0x10, 0x20, 0x40, 0x80; 12 a request classified by
// JPrtDecodeReply; 13 an OPEN or ICTL reply waited on by JWaitPrinterIdle;
// 14 the printer hangs up; 15 nothing (the record only adds a reply).
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/j_conv.h"
#include "engine/j_kind.h"
#include "fuzz/support/fake_printer.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "mon-lib/entry.h"
#include "mon-lib/kind.h"
#include "platform/base/time.h"

namespace {

using namespace ktr::mon;
using namespace ktr::j;
namespace proto = ktr::protocol;

ktr::fuzz::ScriptedReplies g_replies;

ktr::fuzz::FakePrinter& Printer() { return ktr::fuzz::ScriptedPrinter(g_replies); }

// An open J port entry with job 7 started on it, aimed at the loopback printer.
class Port {
 public:
  explicit Port(std::uint16_t printerPort) {
    port_.IsLocal = TRUE;
    port_.MonInfo = &mon_;
    port_.Engine = &TheJKindEngine();
    port_.Common().MsgJobCnt = 2;  // no operator is waited for without a sender
    port_.InitializeOwnInfo(KindRequest::Install);
    port_.InitializeOwnInfo(KindRequest::PortPart);
    port_.Job = std::make_unique<JobBlock>();
    BindJobBlock(&port_);
    port_.InitializeOwnInfo(KindRequest::JobPart);
    port_.InitializeOwnInfo(KindRequest::OpenJob);
    port_.EventStrings[0] = u"25-00";
    port_.EventStrings[1] = u"FuzzPrinter";
    port_.EventStrings[2] = u"fuzz.prn";
    port_.EventStrings[3] = u"7";
    port_.JobId = 7;
    ConnSnapshot& t = port_.Job->Target;
    t.TargetLogicalPrint = 1;
    CopyText(t.TargetAddress, 256, u"127.0.0.1");
    t.TargetPortNumber = printerPort;
    t.TargetResetTime = 2;
    // The current block: one record of data.
    JParseState& parse = *JobOf(&port_).CurrentParse;
    parse.BlockPtr = block_;
    parse.BlockFill = sizeof block_;
    parse.BlockKind = 0xF1;
    parse.ChainPos = 4;
  }
  ~Port() {
    JPrtSocketTransfer(&port_, 2);
    port_.InitializeOwnInfo(KindRequest::CloseJob);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  PortInfo* get() { return &port_; }

 private:
  LocalMonInfo mon_;
  PortInfo port_{u"FUZZJ1"};
  std::uint8_t block_[8] = {0xF1, 0x00, 0x08, 0x2B, 0xD3, 0x03, 0x00, 0x00};
};

constexpr DWORD kEntries[] = {kJRunReopen, kJRunReconnect, kJRunFullRestart, kJRunReassign};

bool Step(Port& port, std::uint8_t action) {
  const std::uint8_t what = action & 0x0F, detail = action >> 4;
  PortInfo* p = port.get();
  if (what >= 8 && what < 12) return JPrtRunCommand(p, kEntries[what - 8]) != 0;
  if (what == 14) {
    Printer().Hangup();
    return true;
  }
  if (what == 15) return true;
  if (what == 12 || what == 13) {
    const DWORD kind = what == 13 ? (detail & 1 ? proto::PRT_REQ_OPEN : proto::PRT_REQ_ICTL) : detail % 6;
    if (!SendPage(p, kind, 0)) return false;
    return what == 12 ? (JPrtDecodeReply(p, kind), true) : JWaitPrinterIdle(p, kind) != 0;
  }
  const DWORD kind = what;
  const DWORD sub = kind == proto::PRT_REQ_ICTL ? detail % 11 : kind == proto::PRT_REQ_LOAD ? detail % 3 : 0;
  if (kind != 6 && !SendPage(p, kind, sub)) return false;
  return JPrtRunCommand(p, kind) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::FakePrinter& printer = Printer();
  ktr::fuzz::Input in(data, size);
  const std::uint8_t caps = in.U8();
  std::vector<std::uint8_t> actions;
  {
    std::vector<std::vector<std::uint8_t>> replies;
    while (!in.Empty()) {
      actions.push_back(in.U8());
      const auto reply = in.Piece();
      replies.emplace_back(reply.begin(), reply.end());
    }
    g_replies.Set(std::move(replies));
  }
  {
    Port port(printer.Port());
    port.get()->JobWorkArea->PrinterFamily = (caps & 1) ? kCapsThirdCounter : 0;
    if (JPrtSocketTransfer(port.get(), 1) == 1) {
      for (std::uint8_t action : actions)
        if (!Step(port, action)) break;
    }
  }
  printer.Hangup();
  return 0;
}
