// The port's conversation with its printer, against a printer whose replies
// are the input: the connection, one request for one reply (the receive's
// length check, the parser, the evaluation), and the reply and status state
// machine that opens, follows and rebuilds the conversation, as the port's
// job flow drives them: a request sent and its reply run through the state
// machine, or the state machine's own codes (first open, re-open, full
// rebuild, rebuild after a lost connection). The printer answers each
// request with the next reply of the input, whatever was asked; an empty
// reply, or the end of the replies, closes the connection. Operator messages
// find no sender program here, and the port does not wait for an operator
// without one: they end the job at once. Time is the injectable clock, which
// a pause moves on at once.
//
// Input: a page-area flags byte, then records of an action byte, a 16-bit
// length and that many reply bytes. The action's low half: 0..7 a request of
// that type (6: ICTL), the high half choosing the ICTL or LOAD kind; 8..11
// the state machine's codes; 12 the printer hangs up; 13..15 nothing (the
// record only adds a reply).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "fuzz/support/fake_printer.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/entry.h"
#include "mon-lib/kind.h"
#include "mon-lib/converse/converse.h"
#include "platform/base/time.h"

namespace {

using namespace ktr::mon;
namespace proto = ktr::protocol;

ktr::fuzz::ScriptedReplies g_replies;

ktr::fuzz::FakePrinter& Printer() { return ktr::fuzz::ScriptedPrinter(g_replies); }

// A port kind without job steps of its own, as the conversation tests use:
// its job structures are the job work area with the kind's send block, which
// always carries a page of data.
class FuzzKind final : public KindEngine {
 public:
  struct JobPart : KindJobState {
    JobWorkArea Work;
    PrtSendBlock Send;
  };
  WORD PortKind() const override { return 0; }
  std::unique_ptr<KindPortState> NewPortState() override { return std::make_unique<KindPortState>(); }
  std::unique_ptr<KindJobState> NewJobState() override { return std::make_unique<JobPart>(); }
  bool OpenJobResources(PortInfo& port) override {
    auto& part = static_cast<JobPart&>(*port.Job->Kind);
    part.Send.PrintData = kData;
    part.Send.PrintLength = sizeof kData;
    part.Send.LoadData = kData;
    part.Send.LoadLength = sizeof kData;
    part.Send.BlockSize = 4480;
    part.Work.SendBlock = &part.Send;
    port.JobWorkArea = &part.Work;
    return true;
  }
  void CloseJobResources(PortInfo& port) override { port.JobWorkArea = nullptr; }
  void StartDocWorker(PortInfo&, const char16_t*, DWORD, DWORD, BYTE*) override {}
  void WritePortWorker(PortInfo&, const BYTE*, DWORD, DWORD*) override {}
  void EndDocWorker(PortInfo&) override {}
  FontDownload TtfDownload(PortInfo&) override { return FontDownload::Done; }

 private:
  static constexpr std::uint8_t kData[] = "\x1BQ2;00000014/apage\x0C";
};

// An open port entry with job 7 started on it, as OpenPort and StartDocPort
// make them, aimed at the loopback printer.
class Port {
 public:
  explicit Port(std::uint16_t printerPort) {
    port_.PortName = u"FUZZ01";
    port_.IsLocal = TRUE;
    port_.MonInfo = &mon_;
    port_.Engine = &kind_;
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
  }
  ~Port() {
    port_.InitializeOwnInfo(KindRequest::CloseJob);
    PrtSocketTransfer(&port_, PRT_SOCK_CLOSE);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  PortInfo* get() { return &port_; }
  PageAreaRecord& Pages() { return *port_.PageArea; }

 private:
  LocalMonInfo mon_;
  FuzzKind kind_;
  PortInfo port_{u"FUZZ01"};
};

constexpr std::uint32_t kIctlSubs[] = {proto::NP_ICTL_INIT, proto::NP_ICTL_TERM, proto::NP_ICTL_READ,
                                       proto::NP_ICTL_POLL, proto::NP_ICTL_RTRY, proto::NP_ICTL_QURY,
                                       proto::NP_ICTL_LOG,  proto::NP_ICTL_ICG,  proto::NP_COMPOSE_POLL10,
                                       proto::NP_COMPOSE_POLL0};
constexpr DWORD kRunCodes[] = {kRunFirstOpen, kRunReopen, kRunFullRebuild, kRunRebuildLost};

// One step of the job flow: false when the job ends here.
bool Step(Port& port, std::uint8_t action) {
  const std::uint8_t what = action & 0x0F, detail = action >> 4;
  if (what >= 8 && what < 12) return PrtRunCommand(port.get(), kRunCodes[what - 8]) != RunResult::Stop;
  if (what == 12) {
    Printer().Hangup();
    return true;
  }
  if (what >= 13) return true;  // a reply without a step of its own
  std::uint32_t type = what == 6 ? proto::PRT_REQ_ICTL : what;
  std::uint32_t sub = 0;
  if (type == proto::PRT_REQ_ICTL) sub = kIctlSubs[detail % std::size(kIctlSubs)];
  if (type == proto::PRT_REQ_LOAD) sub = detail & 1;
  if (!PrtSendRecv(port.get(), type, sub)) return false;
  return PrtRunCommand(port.get(), type) != RunResult::Stop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::FakePrinter& printer = Printer();
  ktr::fuzz::Input in(data, size);
  const std::uint8_t pageFlags = in.U8();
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
    port.Pages().Flags = pageFlags & (PageAreaFlags::FrontBanner | PageAreaFlags::EndBanner);
    if (PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT) == 1) {
      for (std::uint8_t action : actions)
        if (!Step(port, action)) break;
    }
  }
  printer.Hangup();
  return 0;
}
