// Linkage sessions: the MSCP gateway of ktrsndsv carries the mailslot
// conversation of a sender on another computer (START, SNDM, CANM, RSLT,
// END). The session plays the sender's part towards a message-control slot
// and turns the slot's replies into MSCP responses, one request at a time;
// when the peer goes while its conversation is open, the session cancels
// the message and ends the conversation itself.
#include <cstdio>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_mslot.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_session.h"
#include "Mon-srv/Zt4kmmng/svc_trace.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"
#include "platform/base/error.h"
#include "platform/process/process.h"

namespace zt4k {

using ktr::msg::MslotClass;
using ktr::msg::MslotCode;
using ktr::msg::MslotHeader;

namespace {

constexpr WORD Class(MslotClass c) { return static_cast<WORD>(c); }
constexpr WORD Code(MslotCode c) { return static_cast<WORD>(c); }
constexpr std::size_t kHdr = ktr::msg::kMslotHeaderSize;
constexpr WORD kLinkSub = 0x2000;  // responses to START and END
constexpr WORD kSubCanm = 0x2001;
constexpr WORD kSubNoResultYet = 0x2002;
constexpr WORD kStatusBadMessage = ktr::mscp::kStatusBadItem;

void Release(SessionSlot& s) { s.linkEvent.Set(); }

DWORD Respond(SessionSlot& s, WORD command, WORD sub, WORD option, WORD status, std::span<const BYTE> payload) {
  const auto packet = ktr::mscp::MscpBuildResponse(command, sub, option, status, payload, s.networkOrder);
  DWORD error = 0;
  return mscpsend(s, packet, error) ? 0 : (error ? error : 1);
}

// Refuses a request in the wrong state or with a message that is not the
// one its command carries; the session ends.
DWORD Refuse(SessionSlot& s, WORD command, WORD sub, WORD status) {
  Respond(s, command, sub, 0, status, {});
  Release(s);
  return status;
}

DWORD WriteTo(HANDLE h, std::span<const BYTE> mail) {
  if (!h) return ERROR_INVALID_HANDLE;
  DWORD written = 0;
  return KLOR_WriteMailslot(h, mail.data(), static_cast<DWORD>(mail.size()), &written);
}

DWORD WriteToMain(SessionSlot& s, std::span<const BYTE> mail) {
  HANDLE main = nullptr;
  DWORD rc = KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &main);
  if (rc == 0) rc = WriteTo(main, mail);
  KLOR_CloseMailslot(main);
  if (rc != 0) WriteThreadEvent(s.ctx->settings.EventLogMode, Class(MslotClass::Session), rc, mail.first(kHdr));
  return rc;
}

// The mailslot message a request carries: whole, of the code its command
// carries, from the sender to the endpoint it is meant for.
std::optional<std::vector<BYTE>> Embedded(std::span<const BYTE> payload, MslotCode code, std::size_t minPayload,
                                          MslotClass to) {
  const auto h = ktr::msg::DecodeMslotHeader(payload);
  if (!h || h->code != Code(code) || h->total != payload.size() || kHdr + h->payloadLength != payload.size() ||
      h->payloadLength < minPayload)
    return std::nullopt;
  std::vector<BYTE> out(payload.begin(), payload.end());
  ktr::bytes::PutLe16(out.data() + 8, Class(MslotClass::SNDMG));
  ktr::bytes::PutLe16(out.data() + 10, Class(to));
  return out;
}

std::string OwnMailslotName(const SessionSlot& s) {
  char name[64];
  std::snprintf(name, sizeof name, ktr::msg::kSvcMsgsndSlotFormat, static_cast<int>(s.number));
  return name;
}

// Waits on the session's own mailslot for the reply `code` (from a slot or
// the main thread). The wait ends too on SVCSTP, a stop of the service, a
// failed read, or when nothing came for a generous while.
void AwaitOwnReply(SessionSlot& s, MslotCode code, std::string_view label) {
  ServiceContext& ctx = *s.ctx;
  const DWORD bound = (std::max<DWORD>(ctx.settings.TimeOut, 1) + std::max<DWORD>(ctx.settings.MsgReplyWaitTime, 1)) * 1000;
  KLOR_SetMailslotInfo(s.slotRead, bound);
  for (;;) {
    HGLOBAL block = nullptr;
    DWORD got = 0;
    KLOR_SENDER sender{};
    if (const DWORD rc = KLOR_ReadMailslot2From(s.slotRead, GPTR, &block, &got, &sender); rc != 0) {
      WriteThreadEvent(ctx.settings.EventLogMode, Class(MslotClass::Session), rc, label);
      break;
    }
    const std::span<const BYTE> mail(static_cast<const BYTE*>(block), got);
    SvcTrcWrite(ctx.trace, mail, TrcKind(TrcFile::Linkage, TrcRecord::Mailslot, TrcDir::In), s.number);
    const auto h = ktr::msg::DecodeMslotHeader(mail);
    bool done = false;
    if (h && sender.processId == OwnProcessId()) {
      const bool fromSlot = h->srcClass == Class(MslotClass::SMSGC) || h->srcClass == Class(MslotClass::SMAIN);
      done = (fromSlot && (h->code == Code(code) || h->code == Code(MslotCode::SvcStp))) ||
             (h->srcClass == Class(MslotClass::AcceptCtl) && h->code == Code(MslotCode::Stop));
    }
    GlobalFree(block);
    if (done) break;
  }
  KLOR_SetMailslotInfo(s.slotRead, MAILSLOT_WAIT_FOREVER);
}

// Withdraws an accepted SNDM for a peer that has gone.
void Zt4kOwnCancel(SessionSlot& s) {
  if (s.flags & kLinkSndmAccepted) {
    std::vector<BYTE> payload(s.linkId.begin(), s.linkId.end());
    ktr::bytes::AppendLe32(payload, s.linkReceivingHost);
    const auto canm = *ktr::msg::BuildMslotMessage(Code(MslotCode::Canm), 0, Class(MslotClass::SNDMG),
                                                   Class(MslotClass::SMSGC), payload);
    if (WriteTo(s.linkSlotWrite, canm) == 0) AwaitOwnReply(s, MslotCode::CanmReply, "Zt4kOwnCancel-MscpMslotRead");
  }
  s.flags &= ~(kLinkSndmWaits | kLinkSndmAccepted);
}

// The END for the session's own slot (whatever slot an END from the peer names).
std::vector<BYTE> EndFor(const SessionSlot& s, WORD argument) {
  return ktr::msg::MakeWordMessage(MslotCode::End, argument, MslotClass::SNDMG, MslotClass::SMAIN, s.linkSlot);
}

DWORD RcvLinkStartCommand(SessionSlot& s, WORD sub, std::span<const BYTE> payload) {
  if (s.IsOpen()) return Refuse(s, 0x1001, sub, ktr::mscp::kStatusSessionState);
  const auto start = Embedded(payload, MslotCode::Start, 2, MslotClass::SMAIN);
  const auto fields = start ? ktr::msg::DecodeStartPayload(std::span<const BYTE>(*start).subspan(kHdr)) : std::nullopt;
  if (!fields) return Refuse(s, 0x1001, sub, kStatusBadMessage);
  s.flags |= kSessOpen;
  // As if the sender had written it, with this session's mailslot to answer.
  const std::string host = fields->host.substr(0, ktr::msg::kMaxSenderHost);
  const WORD argument = ktr::bytes::GetLe16(start->data() + 6);
  const auto relayed = *ktr::msg::BuildMslotMessage(Code(MslotCode::Start), argument, Class(MslotClass::SNDMG),
                                                    Class(MslotClass::SMAIN),
                                                    ktr::msg::EncodeStartPayload(OwnMailslotName(s), host));
  return WriteToMain(s, relayed);
}

DWORD RcvLinkSndmCommand(SessionSlot& s, WORD sub, std::span<const BYTE> payload) {
  if (!s.IsOpen()) return Refuse(s, 0x1004, sub, ktr::mscp::kStatusSessionState);
  const auto sndm = Embedded(payload, MslotCode::Sndm, 16, MslotClass::SMSGC);
  if (!sndm) return Refuse(s, 0x1004, sub, kStatusBadMessage);
  s.flags |= kLinkSndmWaits;
  return WriteTo(s.linkSlotWrite, *sndm);
}

DWORD RcvLinkResultCommand(SessionSlot& s, WORD sub, std::span<const BYTE> payload) {
  if (!s.IsOpen() && s.heldReply.empty()) return Refuse(s, 0x1003, sub, ktr::mscp::kStatusSessionState);
  s.flags |= kLinkResultAsked;
  s.linkResultSub = sub == kSubCanm ? kSubCanm : 0;
  if (sub == kSubCanm) {
    const auto canm = Embedded(payload, MslotCode::Canm, 20, MslotClass::SMSGC);
    if (!canm) return Refuse(s, 0x1003, sub, kStatusBadMessage);
    return WriteTo(s.linkSlotWrite, *canm);
  }
  if (!s.heldReply.empty()) {
    const std::vector<BYTE> held = std::move(s.heldReply);
    s.heldReply.clear();
    return SndLinkReply(s, held);
  }
  Release(s);  // the answer comes with the slot's RSLT reply
  return 0;
}

DWORD RcvLinkEndCommand(SessionSlot& s, WORD sub, std::span<const BYTE> payload) {
  if (!s.IsOpen()) return Refuse(s, 0x1002, sub, ktr::mscp::kStatusSessionState);
  const auto end = Embedded(payload, MslotCode::End, 4, MslotClass::SMAIN);
  if (!end) return Refuse(s, 0x1002, sub, kStatusBadMessage);
  s.flags &= ~kSessOpen;
  Zt4kOwnCancel(s);
  return WriteToMain(s, EndFor(s, ktr::bytes::GetLe16(end->data() + 6)));
}

DWORD RcvLinkPollCommand(SessionSlot& s) {
  if (!s.IsOpen() && s.heldReply.empty()) return ktr::mscp::kStatusSessionState;
  if (s.flags & kLinkResultAsked) {
    // The peer asked for the answer and none is there yet.
    s.flags &= ~kLinkResultAsked;
    const DWORD rc = Respond(s, 0x1003, kSubNoResultYet, 0, 0, {});
    Release(s);
    return rc;
  }
  if (++s.silenceCount >= 2) {
    s.closing = kSessClosing;
    WriteSessionEvent(s.ctx->settings.EventLogMode, kEvtSessionSilent, static_cast<int>(s.number), s.silenceCount,
                      PeerHostName(s), s.peerAddressText, 0);
    Ssc2OwnClose(s);
    return static_cast<DWORD>(-1);
  }
  Release(s);
  return 0;
}

}  // namespace

DWORD DispatchLinkCommand(SessionSlot& s, std::span<BYTE> mail) {
  const auto h = ktr::msg::DecodeMslotHeader(mail);
  if (!h) return 0;
  const std::span<const BYTE> payload = std::span<const BYTE>(mail).subspan(kHdr, h->payloadLength);
  if (h->code != 0x800A) s.silenceCount = 0;
  switch (h->code) {
    case 0x800A:
      return RcvLinkPollCommand(s);
    case 0x9001:
      return RcvLinkStartCommand(s, h->argument, payload);
    case 0x9002:
      return RcvLinkEndCommand(s, h->argument, payload);
    case 0x9003:
      return RcvLinkResultCommand(s, h->argument, payload);
    case 0x9004:
      return RcvLinkSndmCommand(s, h->argument, payload);
    default:
      return 0;
  }
}

DWORD SndLinkReply(SessionSlot& s, std::span<const BYTE> mail) {
  const auto h = ktr::msg::DecodeMslotHeader(mail);
  if (!h) return 0;
  const std::span<const BYTE> payload = mail.subspan(kHdr, h->payloadLength);
  DWORD rc = 0;
  switch (static_cast<MslotCode>(h->code)) {
    case MslotCode::EndReply:
      s.flags &= ~kSessOpen;
      rc = Respond(s, 0x1002, kLinkSub, 0, 0, mail);
      break;
    case MslotCode::StartRep: {
      std::vector<BYTE> reply(mail.begin(), mail.end());
      if (h->argument == 0 && payload.size() >= 8) {
        s.linkSlot = ktr::bytes::GetLe32(payload.data());
        if (s.linkSlot != 0 && ktr::bytes::GetLe32(payload.data() + 4) == 0) {
          char name[64];
          std::snprintf(name, sizeof name, ktr::msg::kSvcMsgctlSlotFormat, static_cast<int>(s.linkSlot));
          KLOR_CloseMailslot(s.linkSlotWrite);
          s.linkSlotWrite = nullptr;
          KLOR_OpenMailslot(name, &s.linkSlotWrite);
        }
      }
      if (s.linkSlot == 0) s.flags &= ~kSessOpen;  // no conversation was opened
      // The peer learns the service's receive time-out (seconds).
      ktr::bytes::PutLe16(reply.data() + 12, static_cast<WORD>(std::min<DWORD>(s.ctx->settings.TimeOut, 65535)));
      rc = Respond(s, 0x1001, kLinkSub, ktr::mscp::kServerLevel, 0, reply);
      break;
    }
    case MslotCode::SndmReply:
      if (h->argument == 0 && payload.size() >= 24 &&
          (ktr::bytes::GetLe32(payload.data() + 16) == 0 || ktr::bytes::GetLe32(payload.data() + 16) == 8)) {
        std::copy_n(payload.begin(), 16, s.linkId.begin());
        s.linkReceivingHost = ktr::bytes::GetLe32(payload.data() + 20);
        s.flags |= kLinkSndmAccepted;
      }
      s.flags &= ~kLinkSndmWaits;
      rc = Respond(s, 0x1004, 0, 0, 0, mail);
      break;
    case MslotCode::CanmReply:
      s.flags &= ~(kLinkResultAsked | kLinkSndmWaits | kLinkSndmAccepted);
      rc = Respond(s, 0x1003, kSubCanm, 0, 0, mail);
      break;
    case MslotCode::RsltReply:
      s.flags &= ~(kLinkSndmWaits | kLinkSndmAccepted);
      if (s.flags & kLinkResultAsked) {
        s.flags &= ~kLinkResultAsked;
        rc = Respond(s, 0x1003, 0, 0, 0, mail);
      } else {
        s.heldReply.assign(mail.begin(), mail.end());
      }
      break;
    case MslotCode::SvcStp:
      // The slot has ended (the service stops or the conversation failed):
      // the peer learns it with the answer to what it waits for, or at its
      // next request for the result.
      s.flags &= ~(kSessOpen | kLinkSndmAccepted);
      if (s.flags & kLinkResultAsked) {
        s.flags &= ~kLinkResultAsked;
        rc = Respond(s, 0x1003, s.linkResultSub, 0, 0, mail);
      } else if (s.flags & kLinkSndmWaits) {
        s.flags &= ~kLinkSndmWaits;
        rc = Respond(s, 0x1004, 0, 0, 0, mail);
      } else {
        s.heldReply.assign(mail.begin(), mail.end());
      }
      break;
    default:
      break;
  }
  Release(s);
  return rc;
}

DWORD SndLinkMainReply(SessionSlot& s, std::span<const BYTE> mail) {
  const auto h = ktr::msg::DecodeMslotHeader(mail);
  if (!h) return 0;
  DWORD rc = 0;
  if (h->code == Code(MslotCode::EndReply)) {
    s.flags &= ~kSessOpen;
    rc = Respond(s, 0x1002, kLinkSub, 0, 0, mail);
  } else if (h->code == Code(MslotCode::StartRep)) {
    s.flags &= ~kSessOpen;  // no slot could be opened
    rc = Respond(s, 0x1001, kLinkSub, 0, 0, mail);
  }
  Release(s);
  return rc;
}

void Ssc2OwnClose(SessionSlot& s) {
  if (s.kind.load() != kSessionLinkage || !s.IsOpen()) return;
  s.flags &= ~kSessOpen;
  Zt4kOwnCancel(s);
  if (WriteToMain(s, EndFor(s, 0)) == 0) AwaitOwnReply(s, MslotCode::EndReply, "Ssc2OwnClose-MscpMslotRead2");
}

}  // namespace zt4k
