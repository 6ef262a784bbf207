/*
 * Joins a port's J conversation to the code that serves resource requests and runs the
 * character-pattern preload. The J entry points at the end build a short-lived host around the
 * port, point the session at that port and pass both on with a description of the job. The hosts
 * turn callbacks into operator messages, event log entries and LOAD requests. LOAD data travels
 * through the request context of its sub-kind: the host fills the buffer, length and position
 * first, then the send functions work from the port. Failures come back as a result code, with the
 * job's end marked in the port's Pending flags.
 */
#include "engine/req/req_port.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/j_conv.h"
#include "engine/j_job.h"
#include "engine/j_kind.h"
#include "engine/req/req_serve.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobstate_bits.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "mon-lib/sndmsg/sndmsg_record.h"

namespace ktr::j {

namespace {

using namespace ktr::mon;

const char16_t* StringOr(const char16_t* s) { return s ? s : kUnknown; }

bool Continued(DWORD mode) {
  return mode == RecoveryMode::Continue || mode == RecoveryMode::RestartFromPage ||
         mode == RecoveryMode::RestartFromPage5;
}

// A LOAD that could not be sent or answered: a request that could not be
// laid stops the job, visibly; a lost printer link is put to the operator.
std::uint32_t LoadFailed(PortInfo* port) {
  // SockError tells the two failures apart, so it must still hold the send's outcome on entry.
  // Results are 0 when the job is to stop and 3 when the operator continues.
  JobState& js = port->State;
  if (port->Conn.SockError == 0) {
    JRequestEvent(port);  // the request the codec refused, its header in the event
    js.Pending |= ErrFlags::AbortJob;
    return 0;
  }
  // Message 3020: the operator's continue opens the session again (3).
  SockFailureEvent(port);
  JSetMessage(port, 3020, js.PrintedPages, js.PrintedPages + 1);
  // Cleared only after the event and the message are made. Decision is zeroed too, so that the
  // test below sees the answer to this message and not an earlier one.
  port->Conn.SockError = 0;
  js.Pending = 0;
  js.Decision = 0;
  if (PrtMsgConverse(port) == ConverseResult::Decided && Continued(js.Decision)) {
    js.Switched = 0;
    return 3;
  }
  js.Pending |= ErrFlags::ConnectionBroken | ErrFlags::AbortJob;
  return 0;
}

// Sub-kinds 0 and 2 share the character-pattern context, so a LOAD of one overwrites the buffer,
// length and position left by the other.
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
    // The data may already lie in the output buffer: the copy is skipped when it starts there, and
    // memmove allows for a partial overlap.
    if (data.data() != ctx.OutBuf.data()) std::memmove(ctx.OutBuf.data(), data.data(), n);
    ctx.OutLen = static_cast<std::uint32_t>(n);
    ctx.Position = position;
    // The last LOAD is only sent, without running its reply here; the earlier ones wait for
    // theirs.
    return last ? JSendLoadLast(port_, subKind) : JSendLoadChunk(port_, subKind);
  }
  int ConversePoll(const req::ServeMessage& m) override {
    JSetMessage(port_, m.Number, port_->State.PrintedPages, port_->State.PrintedPages + 1);
    if (SndMsgRec* rec = port_->MsgRec) {
      CopyText(rec->Text(SndMsgOfs::DetailCode), 16, std::u16string(m.Detail.begin(), m.Detail.end()));
      if (m.DownloadFailed) rec->SetHalf(SndMsgOfs::BtnPtn, 1);
      // The resource's name, JIS8 bytes, in its 16-byte field.
      if (m.Number == 6040) std::memcpy(rec->Bytes + ktr::sndmsg::Ofs::OvlName, m.ResourceName.data(), 16);
    }
    // RecoveryMode() hands out this same field by reference, so zeroing it before each poll keeps
    // an old answer from being read as the new one.
    port_->State.Decision = 0;
    return PrtMsgConversePoll(port_) == ConverseResult::Decided ? 1 : 0;
  }
  DWORD& RecoveryMode() override { return port_->State.Decision; }
  bool SockError() override { return port_->Conn.SockError != 0; }
  void AddErrFlags(DWORD flags) override { port_->State.Pending |= flags; }
  void LinkCleanup() override {
    // Does nothing unless continuous sending is active on the port, the same test that
    // ReleaseDelay() reports.
    if (!ReleaseDelay()) return;
    JPrtSocketTransfer(port_, 2);
    JPrtSocketTransfer(port_, 1);
  }
  bool ReleaseDelay() override { return ContSendActive(port_); }
  // Continuous sending over queued J jobs is not built: the operator decides.
  bool ContinuousRuleApplies() override { return false; }
  std::uint32_t ContinuousRuleResult() override { return 0; }
  void Event(DWORD eventId, std::span<const std::uint8_t, req::kServeEventDataSize> data) override {
    // Takes insertion strings 1 to 3 and leaves out string 0, unlike the preload's events, which
    // begin with it.
    const char16_t* strings[3] = {StringOr(port_->EventStrings[1]), StringOr(port_->EventStrings[2]),
                                  StringOr(port_->EventStrings[3])};
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, eventId, 0, 3, static_cast<DWORD>(data.size()), strings, data.data(), &err);
  }

 private:
  PortInfo* port_;
};

// The J conversation as the preload needs it.
class PreloadHost final : public req::CgPreloadHost {
 public:
  explicit PreloadHost(PortInfo* port) : port_(port) {}

  void Trace(const std::string& line) override { TrcOut(port_, line.c_str()); }
  // The printer's four insertion strings; event 1000 also names the error
  // behind its eight-character code as "%04X".
  void Event(DWORD eventId, std::span<const std::uint8_t> data) override {
    std::u16string error;
    WORD count = 4;
    // Twelve bytes are the eight of the code plus a four-byte error word; shorter data keeps the
    // count at four strings. A word of 5 becomes "0005", and a larger one such as 0x12345 keeps
    // all its digits.
    if (eventId == kEvent1000 && data.size() >= 12) {
      std::uint32_t word = 0;
      std::memcpy(&word, data.data() + 8, 4);
      char text[16];
      std::snprintf(text, sizeof text, "%04X", word);
      error.assign(text, text + std::strlen(text));
      count = 5;
    }
    // The last entry points into `error`, which must therefore stay alive and unchanged until the
    // event is written.
    const char16_t* strings[5] = {StringOr(port_->EventStrings[0]), StringOr(port_->EventStrings[1]),
                                  StringOr(port_->EventStrings[2]), StringOr(port_->EventStrings[3]),
                                  error.c_str()};
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, eventId, 0, count, static_cast<DWORD>(data.size()), strings, data.data(), &err);
  }
  bool Converse(const req::CgMessage& m) override {
    JobState& js = port_->State;
    JSetMessage(port_, m.Number, js.PrintedPages, js.PrintedPages + 1);
    // 4010 and 6031 carry their detail as the message's text; the others as load parameters.
    if (m.Number == 4010 || m.Number == 6031) {
      if (SndMsgRec* rec = port_->MsgRec)
        CopyText(rec->Text(SndMsgOfs::DetailCode), 16, std::u16string(m.Detail.begin(), m.Detail.end()));
      SetLoadParam(port_, {});
    } else {
      std::vector<std::pair<std::string, int>> rows;
      if (!m.Path.empty()) rows.emplace_back(ktr::WideToAnsi(m.Path), LoadParamKind::FileName);
      if (!m.Section.empty()) rows.emplace_back(ktr::WideToAnsi(m.Section), LoadParamKind::Section);
      if (!m.Key.empty()) rows.emplace_back(ktr::WideToAnsi(m.Key), LoadParamKind::Key);
      if (!m.Detail.empty()) rows.emplace_back(m.Detail, LoadParamKind::Detail);
      SetLoadParam(port_, rows, true);
    }
    js.Decision = 0;
    // No decision counts as a stop, just like Delete and Hold; any other decision lets the preload
    // go on.
    if (PrtMsgConverse(port_) != ConverseResult::Decided) return false;
    return js.Decision != RecoveryMode::Delete && js.Decision != RecoveryMode::Hold;
  }
  std::uint32_t SendLoad(std::span<const std::uint8_t> data, std::uint8_t position) override {
    RequestContext& ctx = JobOf(port_).CgContext;
    const std::size_t n = std::min(data.size(), ctx.OutBuf.size());
    if (data.data() != ctx.OutBuf.data()) std::memmove(ctx.OutBuf.data(), data.data(), n);
    ctx.OutLen = static_cast<std::uint32_t>(n);
    ctx.Position = position;
    // Every preload LOAD waits for its reply, the one with the last position included, so the
    // result reflects the printer's answer.
    return JSendLoadChunk(port_, 2);
  }
  void EndJob(bool releasePrinter) override {
    if (releasePrinter) {
      // The printer is released before the socket transfer, while the abort flag is set in either
      // case.
      JReleasePrinter(port_);
      JPrtSocketTransfer(port_, 2);
    }
    port_->State.Pending |= ErrFlags::AbortJob;
  }

 private:
  PortInfo* port_;
};

req::CgPreloadJob PreloadJobOf(PortInfo* port) {
  JJobState& j = JobOf(port);
  req::CgPreloadJob job;
  const char16_t* address = port->Job->Target.TargetAddress;
  // The search stops at 256 characters, so an address that fills the field without a terminator is
  // taken whole.
  job.PrinterAddress = std::u16string(address, std::find(address, address + 256, u'\0'));
  job.TrcOn = port->Port().TrcOn;
  job.DeviceNo = port->JobId;
  job.Session = &j.CgSession;
  job.OutBuf = std::span<std::uint8_t>(j.CgContext.OutBuf.data(), std::min(j.CgContext.OutBuf.size(), req::kOutBufSize));
  // Without monitor information Share stays null, and the preload then runs without a busy mark.
  if (port->MonInfo) job.Share = &port->MonInfo->ShareInfo;
  // The port's own pointer identifies the holder of the busy mark, so acquire and release must be
  // given the same port.
  job.Owner = port;
  return job;
}

req::ServeRequest RequestOf(PortInfo* port, RequestContext& ctx, JJobState& j) {
  req::ServeRequest r;
  r.ItemLength = ctx.ItemLength;
  r.EntryCount = ctx.EntryCount;
  // A view of the request list, not a copy, limited by both the bytes received and the list's
  // size: 300 copied bytes over a list of 256 give 256. The context must outlive the request.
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
  // Result 0 from the reply marks the job for abort, 2 is passed on unchanged and everything else
  // becomes 1. Callers can also see 3, from LoadFailed, when the operator continues after a lost
  // link.
  const DWORD r = JPrtRunCommand(port, ktr::protocol::PRT_REQ_LOAD);
  if (r == 0) {
    port->State.Pending |= ErrFlags::AbortJob;
    return 0;
  }
  return r == 2 ? 2 : 1;
}

std::uint32_t JSendLoadLast(PortInfo* port, DWORD subKind) {
  if (SendPage(port, ktr::protocol::PRT_REQ_LOAD, subKind) != 1) return LoadFailed(port);
  // 1 means only that the request was sent; its reply has not been evaluated at this point.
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
  // Both sessions are passed to the serving call, so both need the port, not just the resource
  // session.
  j.CgSession.Port = port;
  return req::ServeResourceRequest(j.ResourceSession, j.CgSession, RequestOf(port, j.DataContext, j), host);
}

int JCgPreloadCheck(PortInfo* port, std::u16string_view printerAddress) {
  JJobState& j = JobOf(port);
  j.CgSession.Port = port;
  PreloadHost host(port);
  req::CgPreloadJob job = PreloadJobOf(port);
  // A caller's address replaces the one taken from the job; an empty one leaves the job's in
  // place.
  if (!printerAddress.empty()) job.PrinterAddress = std::u16string(printerAddress);
  const int r = req::CgPreloadCheck(j.CgPreload, job, host);
  // CgPreloadState[0] mirrors the pending mark in the job state, so each preload step has to bring
  // it up to date.
  j.CgPreloadState[0] = j.CgPreload.CgLoadPending;
  return r;
}

int JCgFetchFonts(PortInfo* port) {
  JJobState& j = JobOf(port);
  j.CgSession.Port = port;
  PreloadHost host(port);
  const int r = req::CgFetchFonts(j.CgPreload, PreloadJobOf(port), host);
  // A failed fetch puts 0 in the mirror whatever CgLoadPending holds.
  j.CgPreloadState[0] = r == 1 ? j.CgPreload.CgLoadPending : 0;
  return r;
}

std::uint32_t JCgLoadPrinter(PortInfo* port) {
  JJobState& j = JobOf(port);
  j.CgSession.Port = port;
  PreloadHost host(port);
  const std::uint32_t r = req::CgLoadPrinter(j.CgPreload, PreloadJobOf(port), host);
  // Only a complete load clears both marks. With 2 the load is still under way in the reply
  // machine, so they stay as they are.
  if (r == 1) j.CgPreloadState[0] = j.CgPreload.CgLoadPending = 0;
  return r;
}

}  // namespace ktr::j
