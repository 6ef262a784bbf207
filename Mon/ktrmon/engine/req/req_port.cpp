#include "engine/req/req_port.h"

#include <algorithm>
#include <cstring>

#include "engine/j_conv.h"
#include "engine/j_kind.h"
#include "engine/req/req_serve.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobstate_bits.h"
#include "mon-lib/sndmsg/sndmsg_record.h"

namespace ktr::j {

namespace {

using namespace ktr::mon;

const char16_t* StringOr(const char16_t* s) { return s ? s : kUnknown; }

// A message of these requests in the sender record: the restart page
// fields, its number and a cleared detail text.
void PrepareMessage(PortInfo* port, DWORD number) {
  SndMsgRec* rec = port->MsgRec;
  if (!rec) return;
  rec->SetWord(SndMsgOfs::StpPage, port->State.PrintedPages);
  rec->SetWord(SndMsgOfs::RestartPage, port->State.PrintedPages + 1);
  rec->SetWord(SndMsgOfs::ErrKind, number);
  rec->SetWord(SndMsgOfs::SubKind, 0);
  std::memset(rec->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
}

// A LOAD that could not be sent or answered: a request that could not be
// laid stops the job, visibly; a lost printer link is put to the operator.
std::uint32_t LoadFailed(PortInfo* port) {
  if (port->Conn.SockError == 0) {
    // The request the codec refused, its header in the event.
    const char16_t* strings[4] = {StringOr(port->EventStrings[0]), StringOr(port->EventStrings[1]),
                                  StringOr(port->EventStrings[2]), StringOr(port->EventStrings[3])};
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 64, strings, port->JobWorkArea->ReqBuffer.data(), &err);
    port->State.Pending |= ErrFlags::AbortJob;
    return 0;
  }
  // The printer link is lost: message 3020, and the operator decides
  // whether the session is opened again (3) or the job stops.
  const DWORD error = port->Conn.SockError;
  const char16_t* strings[3] = {StringOr(port->EventStrings[1]), StringOr(port->EventStrings[2]),
                                StringOr(port->EventStrings[3])};
  DWORD err = 0;
  if (error == kSockTimeout)
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent301, 0, 3, 0, strings, nullptr, &err);
  else
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent302, 0, 3, sizeof error, strings, &error, &err);
  JobState& js = port->State;
  PrepareMessage(port, 3020);
  port->Conn.SockError = 0;
  js.Pending = 0;
  js.Decision = 0;
  if (PrtMsgConverse(port) == ConverseResult::Decided &&
      (js.Decision == RecoveryMode::Continue || js.Decision == RecoveryMode::RestartFromPage ||
       js.Decision == RecoveryMode::RestartFromPage5)) {
    js.Switched = 0;
    return 3;
  }
  js.Pending |= ErrFlags::ConnectionBroken | ErrFlags::AbortJob;
  return 0;
}

RequestContext& ContextOf(PortInfo* port, DWORD subKind) {
  JJobState& j = JobOf(port);
  return subKind == 1 ? j.DataContext : j.CgContext;
}

// The J conversation as the requests of the resource service need it.
class PortHost final : public req::ReqServeHost {
 public:
  explicit PortHost(PortInfo* port) : port_(port) {}

  std::uint32_t SendLoad(std::uint32_t subKind, std::span<const std::uint8_t> data, std::uint8_t position,
                         bool last) override {
    RequestContext& ctx = ContextOf(port_, subKind);
    const std::size_t n = std::min(data.size(), ctx.OutBuf.size());
    if (data.data() != ctx.OutBuf.data()) std::memmove(ctx.OutBuf.data(), data.data(), n);
    ctx.OutLen = static_cast<std::uint32_t>(n);
    ctx.Position = position;
    return last ? JSendLoadLast(port_, subKind) : JSendLoadChunk(port_, subKind);
  }
  int ConversePoll(const req::ServeMessage& m) override {
    PrepareMessage(port_, m.Number);
    if (SndMsgRec* rec = port_->MsgRec) {
      CopyText(rec->Text(SndMsgOfs::DetailCode), 16, std::u16string(m.Detail.begin(), m.Detail.end()));
      if (m.DownloadFailed) rec->SetHalf(SndMsgOfs::BtnPtn, 1);
      // The resource's name, JIS8 bytes, in its 16-byte field.
      if (m.Number == 6040) std::memcpy(rec->Bytes + ktr::sndmsg::Ofs::OvlName, m.ResourceName.data(), 16);
    }
    port_->State.Decision = 0;
    return PrtMsgConversePoll(port_) == ConverseResult::Decided ? 1 : 0;
  }
  DWORD& RecoveryMode() override { return port_->State.Decision; }
  bool SockError() override { return port_->Conn.SockError != 0; }
  void AddErrFlags(DWORD flags) override { port_->State.Pending |= flags; }
  void LinkCleanup() override {
    if (!ReleaseDelay()) return;
    JPrtSocketTransfer(port_, 2);
    JPrtSocketTransfer(port_, 1);
  }
  bool ReleaseDelay() override { return ContSendActive(port_); }
  // Continuous sending over queued J jobs is not built: the operator decides.
  bool ContinuousRuleApplies() override { return false; }
  std::uint32_t ContinuousRuleResult() override { return 0; }
  void Event(DWORD eventId, std::span<const std::uint8_t, req::kServeEventDataSize> data) override {
    const char16_t* strings[3] = {StringOr(port_->EventStrings[1]), StringOr(port_->EventStrings[2]),
                                  StringOr(port_->EventStrings[3])};
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, eventId, 0, 3, static_cast<DWORD>(data.size()), strings, data.data(), &err);
  }

 private:
  PortInfo* port_;
};

req::ServeRequest RequestOf(PortInfo* port, RequestContext& ctx, JJobState& j) {
  req::ServeRequest r;
  r.ItemLength = ctx.ItemLength;
  r.EntryCount = ctx.EntryCount;
  r.Item = std::span<std::uint8_t>(ctx.RequestList.data(), std::min<std::size_t>(ctx.CopiedBytes, ctx.RequestList.size()));
  r.OutBuf = std::span<std::uint8_t>(ctx.OutBuf.data(), std::min<std::size_t>(ctx.OutBuf.size(), req::kOutBufSize));
  r.RowBuf = j.CgRowBuf;
  r.DeviceNo = port->JobId;
  r.LargeTransfer = (port->State.SessionFlags & kFlagLargeTransfer) != 0;
  return r;
}

}  // namespace

std::uint32_t JSendLoadChunk(PortInfo* port, DWORD subKind) {
  if (SendPage(port, ktr::protocol::PRT_REQ_LOAD, subKind) != 1) return LoadFailed(port);
  const DWORD r = JPrtRunCommand(port, ktr::protocol::PRT_REQ_LOAD);
  if (r == 0) {
    port->State.Pending |= ErrFlags::AbortJob;
    return 0;
  }
  return r == 2 ? 2 : 1;
}

std::uint32_t JSendLoadLast(PortInfo* port, DWORD subKind) {
  if (SendPage(port, ktr::protocol::PRT_REQ_LOAD, subKind) != 1) return LoadFailed(port);
  return 1;
}

std::uint32_t JServeCgRequest(PortInfo* port) {
  JJobState& j = JobOf(port);
  PortHost host(port);
  j.CgSession.Port = port;
  return req::ServeCgRequest(j.CgSession, RequestOf(port, j.CgContext, j), host);
}

std::uint32_t JServeResourceRequest(PortInfo* port) {
  JJobState& j = JobOf(port);
  PortHost host(port);
  j.ResourceSession.Port = port;
  j.CgSession.Port = port;
  return req::ServeResourceRequest(j.ResourceSession, j.CgSession, RequestOf(port, j.DataContext, j), host);
}

}  // namespace ktr::j
