// The J kind's requests: what goes into each field of the protocol's
// requests (the codec lays them), and the exchange of one request for one
// reply with its traces.
#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/j_conv.h"
#include "engine/j_kind.h"
#include "engine/req/req_load.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/protocol/np_request.h"
#include "mon-lib/trace.h"
#include "platform/base/byte_order.h"
#include "platform/base/time.h"

namespace ktr::j {
namespace {

using namespace ktr::protocol;
using namespace ktr::mon;

constexpr std::u16string_view kLabelRels = u"25-12";

int Refuse(PortInfo* port, std::u16string_view label) {
  CopyText(port->CodeText, 16, label);
  return 0;
}

// The short POLL wait: printers of the R2247 line take 2 seconds, others 10.
std::uint32_t ShortPollWait(const JobWorkArea& wa) {
  return wa.PrtInfo.Model().starts_with("R2247") ? 2 : 10;
}

}  // namespace

JConvState ConvOf(PortInfo* port) {
  JConvState s;
  if (!port || !port->Job || !port->Job->Kind || !port->JobWorkArea) return s;
  JJobState& j = JobOf(port);
  s.Reply = port->JobWorkArea;
  s.CgContext = &j.CgContext;
  s.DataContext = &j.DataContext;
  return s;
}

std::uint32_t JWrtStatusWord(std::uint8_t blockKind, std::uint8_t chainPos, std::uint8_t controlClass) {
  if ((blockKind == 0xF1 || blockKind == 0xF5) && controlClass == 0x82) return 0xC000FC00;
  std::uint32_t chain = 0;
  switch (chainPos) {
    case 1: chain = 0x80000000; break;
    case 2: chain = 0; break;
    case 3: chain = 0x40000000; break;
    default: chain = 0xC0000000; break;
  }
  switch (blockKind) {
    case 0x10: return 0xC000F310;
    case 0x30: return 0xC000F330;
    case 0x40: return 0xC000F340;
    case 0x32: return 0xC000F332;
    case 0x31: return 0x0000F331 | chain;
    case 0xF5: return 0x0000F500 | chain;
    default: return 0x0000F100 | chain;
  }
}

std::uint32_t JLoadPositionBits(std::uint8_t position) { return req::LoadPositionBits(position); }

int JComposeRequest(PortInfo* port, DWORD kind, DWORD subKind, std::uint32_t* outLength) {
  std::uint32_t dummy = 0;
  if (!outLength) outLength = &dummy;
  *outLength = 0;
  JobWorkArea* wa = port && port->Job ? WorkAreaOf(port) : nullptr;
  if (!wa) return 0;
  std::string documentName;
  const NP_COMPOSE_INPUT in = ComposeInputOf(port, documentName);
  const std::span<std::uint8_t> out(wa->ReqBuffer);

  // The fields every request shares.
  char requestId[9];
  std::snprintf(requestId, sizeof requestId, "%08x", in.ConvJobId);
  NP_REQUEST_PARAM common;
  common.LogicalPrinter = in.TargetLogicalPrint;
  common.RequestId = std::string_view(requestId, 8);

  switch (kind) {
    case PRT_REQ_ASGN:
    case PRT_REQ_CLOS: {
      std::u16string label;
      if (!PrtComposeRequest(in, kind, 0, out, outLength, &label)) return Refuse(port, label);
      return 1;
    }
    case PRT_REQ_RELS:
      if (PrtBuildRels(common, out, outLength) != NP_OK) return Refuse(port, kLabelRels);
      return 1;
    case PRT_REQ_OPEN: {
      // The library's OPEN with its document item; the J kind's flags: the
      // item marks the request, large-transfer mode goes into word 20.
      std::u16string label;
      if (!PrtComposeRequest(in, kind, 0, out, outLength, &label)) return Refuse(port, label);
      const bool withItem = ktr::bytes::GetBe32(out.data() + NP_HEADER::DataLength) != 0;
      ktr::bytes::PutBe32(out.data() + NP_HEADER::FlagInfo, withItem ? NP_FLAG_REQUEST : 0);
      ktr::bytes::PutBe32(out.data() + NP_HEADER::Word1,
                          (port->State.SessionFlags & kFlagLargeTransfer) ? 0x10000u : 0u);
      return 1;
    }
    case PRT_REQ_WRT: {
      const JParseState* parse = JobOf(port).CurrentParse;
      NP_WRT_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      p.FlagInfo = NP_FLAG_REQUEST;
      if (parse) {
        if (parse->BlockFill > NP_MAX_REQ_DATA || (parse->BlockFill != 0 && !parse->BlockPtr))
          return Refuse(port, NP_LABEL_WRT);
        p.Word1 = JWrtStatusWord(parse->BlockKind, parse->ChainPos, parse->ControlClass);
        p.DataLength = parse->BlockFill;
        if (parse->BlockFill) p.Data = std::span<const std::uint8_t>(parse->BlockPtr, parse->BlockFill);
      } else {
        p.Word1 = JWrtStatusWord(0, 0, 0);
      }
      if (PrtBuildWrt(p, out, outLength) != NP_OK) return Refuse(port, NP_LABEL_WRT);
      return 1;
    }
    case PRT_REQ_ICTL: {
      NP_ICTL_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      static constexpr std::uint16_t kQuery[] = {NP_ITEM_0104};
      p.Kind = subKind;
      switch (subKind) {
        case NP_ICTL_POLL:
          p.FlagInfo = NP_FLAG_REQUEST;
          p.DataLength = 4;
          p.Value = PrtPollWait(static_cast<std::int32_t>(port->Conn.RecvTimeout));
          break;
        case 7:
        case 8:
          p.Kind = NP_ICTL_POLL;
          p.FlagInfo = NP_FLAG_REQUEST;
          p.DataLength = 4;
          p.Value = subKind == 7 ? ShortPollWait(*wa) : 0;
          break;
        case NP_ICTL_QURY:
          p.FlagInfo = NP_FLAG_REQUEST;
          p.DataLength = 6;
          p.Query.Count = 1;
          p.Query.Codes = kQuery;
          break;
        case 10:
          p.Kind = NP_ICTL_TERM;
          p.FlagInfo = 0x01000000;
          break;
        case NP_ICTL_READ:
        case NP_ICTL_LOG: {
          // The kind sends these bare: flags 0 and no data, which the
          // codec's READ and LOG layouts do not take. The header-only
          // layout is laid and named for the sub-command.
          p.Kind = NP_ICTL_INIT;
          if (PrtBuildIctl(p, out, outLength) != NP_OK) return Refuse(port, NP_LABEL_ICTL);
          const std::string_view name = subKind == NP_ICTL_READ ? NP_SUB_READ : NP_SUB_LOG;
          std::copy(name.begin(), name.end(), out.begin() + NP_HEADER::SubCommand);
          return 1;
        }
        default:
          // The others: the codec's ICTL of that code, flags 0, no data
          // (a code it cannot build that way is refused).
          break;
      }
      if (PrtBuildIctl(p, out, outLength) != NP_OK) return Refuse(port, NP_LABEL_ICTL);
      return 1;
    }
    case PRT_REQ_LOAD: {
      JConvState conv = ConvOf(port);
      if (subKind > 2 || !conv.CgContext) return Refuse(port, NP_LABEL_LOAD);
      const RequestContext& ctx = subKind == 1 ? *conv.DataContext : *conv.CgContext;
      if (ctx.OutLen > ctx.OutBuf.size() || ctx.OutLen > NP_MAX_REQ_DATA) return Refuse(port, NP_LABEL_LOAD);
      if (!req::ComposeLoad(subKind, ctx.Position, std::span<const std::uint8_t>(ctx.OutBuf.data(), ctx.OutLen),
                            common.LogicalPrinter, common.RequestId, out, outLength))
        return Refuse(port, NP_LABEL_LOAD);
      return 1;
    }
    default:
      // Kind 6 and kinds above 7 compose nothing.
      return 1;
  }
}

int JSendRequest(PortInfo* port, DWORD kind, DWORD subKind) {
  JobWorkArea* wa = port && port->Job ? WorkAreaOf(port) : nullptr;
  if (!wa) return 0;
  ConnInfo& ci = port->Conn;
  JobState& js = port->State;
  ci.SockError = 0;
  const JParseState* parse = JobOf(port).CurrentParse;
  if (kind == PRT_REQ_WRT && parse && parse->PageCount >= parse->RestartPage)
    js.SessionFlags &= ~SessionFlags::ResumePageChanged;
  // A printer released while the release delay keeps the port's
  // conversation for the next job: the pattern session with the resource
  // service belongs to this printer assignment and ends with it.
  if (kind == PRT_REQ_RELS && ContSendActive(port)) {
    req::ReqSession& cg = JobOf(port).CgSession;
    if (cg.ConnState != 0) req::ReqEndSession(cg);
  }
  port->LastExchangeTick = GetTickCount();
  std::uint32_t length = 0;
  if (!JComposeRequest(port, kind, subKind, &length)) return 0;
  ci.SendData = wa->ReqBuffer.data();
  ci.SendLength = length;
  if (!JPrtSocketTransfer(port, 3)) return 0;
  const DWORD trcOn = port->Port().TrcOn;
  if (trcOn != 2) {
    if (kind == PRT_REQ_WRT)
      TrcOut(port, "SendPage : %010d            ", 0, TrcKind::Format, parse ? parse->PageCount : 0);
    const bool cut = trcOn == 1 && (kind == PRT_REQ_WRT || kind == PRT_REQ_LOAD);
    TrcOut(port, wa->ReqBuffer.data(), cut ? 0 : length, TrcKind::Dump, 0);
  }
  return 1;
}

int JReceiveReply(PortInfo* port) {
  JobWorkArea* wa = port && port->Job ? WorkAreaOf(port) : nullptr;
  if (!wa) return 0;
  ConnInfo& ci = port->Conn;
  ci.RecvBuffer = wa->ReplyBuffer.data();
  ci.RecvTimeout = port->Job->Target.TargetResetTime;
  if (!JPrtSocketTransfer(port, 4)) return 0;
  if (port->Port().TrcOn != 2) TrcOut(port, wa->ReplyBuffer.data(), ci.RecvLength, TrcKind::Dump, 0);
  port->LastExchangeTick = GetTickCount();
  return 1;
}

int SendPage(PortInfo* port, DWORD kind, DWORD subKind) {
  return JSendRequest(port, kind, subKind) && JReceiveReply(port) ? 1 : 0;
}

int JPrtSocketTransfer(PortInfo* port, DWORD operation) {
  if (!port) return 0;
  JobState& js = port->State;
  port->Conn.SockError = 0;
  const DWORD documentOpen = js.SessionFlags & SessionFlags::FileOpen;
  // ClosePort broke the watch thread's conversation off: it neither opens a
  // connection nor talks on one any more.
  if (operation != 2 && WatchThreadStopping(port)) {
    port->Conn.SockError = WSAESHUTDOWN;
    return 0;
  }
  switch (operation) {
    case 1: {
      // The library's connect; a failed connect keeps the document-open
      // flag, which only a close clears for this kind.
      const bool ok = PrtSocketTransfer(port, PRT_SOCK_CONNECT);
      js.SessionFlags |= documentOpen;
      return ok ? 1 : 0;
    }
    case 2:
      // Without an open connection nothing changes.
      if (!(js.SessionFlags & SessionFlags::Connected)) return 1;
      PrtSocketTransfer(port, PRT_SOCK_CLOSE);
      js.SessionFlags &= ~(SessionFlags::Connected | SessionFlags::FileOpen);
      return 1;
    case 3:
    case 4: {
      const bool wasConnected = (js.SessionFlags & SessionFlags::Connected) != 0;
      const bool ok = PrtSocketTransfer(port, operation);
      // A reply the printer announced longer than the reply buffer closed
      // the connection: that is a close, which ends the document too. Any
      // other failure keeps the flag.
      if (wasConnected && !(js.SessionFlags & SessionFlags::Connected))
        js.SessionFlags &= ~SessionFlags::FileOpen;
      else
        js.SessionFlags |= documentOpen;
      return ok ? 1 : 0;
    }
    default:
      return 0;
  }
}

}  // namespace ktr::j
