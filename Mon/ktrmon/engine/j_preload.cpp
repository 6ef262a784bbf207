// The character-pattern preload on a J port: the J conversation as the
// preload's host (its traces, events and operator messages, the LOAD "CGDT"
// sender, the end of the job), the check and fetch before a job's first
// data, and the load into the printer once its session is open.
#include <cstring>
#include <string>

#include "engine/j_conv.h"
#include "engine/j_job.h"
#include "engine/j_kind.h"
#include "engine/req/cg_preload.h"
#include "engine/req/req_port.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"

namespace ktr::j {

using namespace ktr::mon;

namespace {

// The LOAD sub-kind of the preload's requests: "CGDT" from the
// character-pattern request context.
constexpr DWORD kCgLoadSubKind = 2;

std::string Narrow(std::u16string_view text) { return ktr::WideToAnsi(text); }

class PreloadHost final : public req::CgPreloadHost {
 public:
  explicit PreloadHost(PortInfo* port) : port_(port) {}

  void Trace(const std::string& line) override { TrcOut(port_, Pad33(line).c_str()); }
  void Event(DWORD eventId, std::span<const std::uint8_t> data) override {
    // The event is written with a fixed count of four strings, so a null slot is replaced by
    // kUnknown instead of being passed on.
    const char16_t* strings[4] = {port_->EventStrings[0] ? port_->EventStrings[0] : kUnknown,
                                  port_->EventStrings[1] ? port_->EventStrings[1] : kUnknown,
                                  port_->EventStrings[2] ? port_->EventStrings[2] : kUnknown,
                                  port_->EventStrings[3] ? port_->EventStrings[3] : kUnknown};
    DWORD error = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, eventId, 0, 4, static_cast<DWORD>(data.size()), strings, data.data(), &error);
  }
  // True only when the conversation ends as Decided and the decision is Continue or one of the two
  // restart decisions; any other outcome returns false to the preload.
  bool Converse(const req::CgMessage& m) override {
    JobState& js = port_->State;
    // With 7 pages printed, the message is given 7 and 8.
    JSetMessage(port_, m.Number, js.PrintedPages, js.PrintedPages + 1);
    std::vector<std::pair<std::string, int>> rows;
    // An empty field adds no row, so the parameter list holds zero to four rows, in this order.
    if (!m.Path.empty()) rows.push_back({Narrow(m.Path), LoadParamKind::FileName});
    if (!m.Section.empty()) rows.push_back({Narrow(m.Section), LoadParamKind::Section});
    if (!m.Key.empty()) rows.push_back({Narrow(m.Key), LoadParamKind::Key});
    if (!m.Detail.empty()) rows.push_back({m.Detail, LoadParamKind::Detail});
    SetLoadParam(port_, rows);
    // Cleared before the operator is asked, so that a decision left from an earlier message cannot
    // pass for the answer to this one.
    js.Decision = 0;
    if (PrtMsgConverse(port_) != ConverseResult::Decided) return false;
    return js.Decision == Decision::Continue || js.Decision == Decision::RestartFromPage ||
           js.Decision == Decision::RestartFromPage5;
  }
  std::uint32_t SendLoad(std::span<const std::uint8_t> data, std::uint8_t position) override {
    RequestContext& ctx = JobOf(port_).CgContext;
    const std::size_t n = std::min(data.size(), ctx.OutBuf.size());
    // PreloadJobOf lends this same buffer out as job.OutBuf, so the data may already be in place;
    // memmove also copes with data that starts elsewhere in the buffer and overlaps.
    if (data.data() != ctx.OutBuf.data()) std::memmove(ctx.OutBuf.data(), data.data(), n);
    ctx.OutLen = static_cast<std::uint32_t>(n);
    ctx.Position = position;
    return JSendLoadChunk(port_, kCgLoadSubKind);
  }
  void EndJob(bool releasePrinter) override {
    port_->State.Pending |= Pending::AbortJob;
    // The abort is already pending here; without a release the printer and its connection are left
    // as they are.
    if (!releasePrinter) return;
    JReleasePrinter(port_);
    JPrtSocketTransfer(port_, 2);
  }

 private:
  PortInfo* port_;
};

// The result borrows the session, the output buffer and the share information through pointers and
// a span, so it must not outlive the port's job state.
req::CgPreloadJob PreloadJobOf(PortInfo* port) {
  JJobState& j = JobOf(port);
  req::CgPreloadJob job;
  job.PrinterAddress = std::u16string(TextOf(port->Job->Target.TargetAddress, 256));
  job.TrcOn = port->Port().TrcOn;
  job.DeviceNo = port->JobId;
  job.Session = &j.CgSession;
  j.CgSession.Port = port;
  job.OutBuf = std::span<std::uint8_t>(j.CgContext.OutBuf.data(), j.CgContext.OutBuf.size());
  job.Share = port->MonInfo ? &port->MonInfo->ShareInfo : nullptr;
  job.Owner = port;
  return job;
}

}  // namespace

// A positive check needs no fetch and returns true. Zero leads to the fetch, which must answer 1.
// A negative check, or any other fetch result, marks the job for abort and returns false.
bool JCgPreload(PortInfo* port) {
  JJobState& j = JobOf(port);
  PreloadHost host(port);
  const req::CgPreloadJob job = PreloadJobOf(port);
  const int check = req::CgPreloadCheck(j.CgPreload, job, host);
  if (check > 0) return true;
  if (check == 0 && req::CgFetchFonts(j.CgPreload, job, host) == 1) return true;
  port->State.Pending |= Pending::AbortJob;
  return false;
}

// Works on the same j.CgPreload state that JCgPreload passes to its check and fetch. The result
// goes back unchanged, and no abort is set here.
std::uint32_t JCgLoadPrinter(PortInfo* port) {
  JJobState& j = JobOf(port);
  PreloadHost host(port);
  return req::CgLoadPrinter(j.CgPreload, PreloadJobOf(port), host);
}

}  // namespace ktr::j
