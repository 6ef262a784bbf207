// The slot side of the delivery engine: everything a message-control thread
// does with its conversation's message after START.
#include "Mon-srv/Zt4kmmng/svc_delivery.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_mslot.h"
#include "Mon-srv/Zt4kmmng/svc_relay.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_trace.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "Mon-srv/msgfmt/sndm.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace zt4k {

using ktr::msg::MslotClass;
using ktr::msg::MslotCode;
using ktr::msg::MslotHeader;
using ktr::mscp::MessageId;

namespace {

constexpr WORD Class(MslotClass c) { return static_cast<WORD>(c); }
constexpr WORD Code(MslotCode c) { return static_cast<WORD>(c); }
constexpr std::size_t kHdr = ktr::msg::kMslotHeaderSize;
constexpr DWORD kRequeuePause = 50;     // ms before a mail is written back to the slot itself
constexpr DWORD kQsPollPause = 50;      // ms between two counts of the sessions of a QS message
// Every Mail allocates its own buffer of this size, so a handler that waits inside another handler
// never reads over the mail its caller is still working on.
constexpr std::size_t kMailBuffer = 8192;
// Bounds the items alone; the fixed part of the reply that precedes them is not counted against
// it.
constexpr std::size_t kSndmReplyRoom = 8148;  // for the SNDM reply's items

// One mail read by a handler while it waits.
struct Mail {
  // NextMail fills all three together. The span owns nothing, so what it shows must be used or
  // requeued before the same Mail is read into again.
  std::vector<BYTE> buffer = std::vector<BYTE>(kMailBuffer);
  std::span<BYTE> bytes;
  MslotHeader h;
  std::span<BYTE> Payload() const { return bytes.subspan(kHdr, h.payloadLength); }
  // Reads a little-endian word at an offset into the payload, or 0 when its four bytes do not fit.
  // The status at offset 16, for example, needs a payload of at least 20 bytes.
  DWORD Word(std::size_t at) const { return at + 4 <= h.payloadLength ? ktr::bytes::GetLe32(bytes.data() + kHdr + at) : 0; }
  // A payload too short for an id gives a default id instead of failing. Callers compare the
  // serial with the message they wait for, so such a mail is not taken for one of theirs.
  MessageId Id() const {
    if (h.payloadLength < 16) return {};
    return ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(bytes.data() + kHdr, 16));
  }
};

void SlotTrace(MsgCtlSlot& slot, const std::string& text) {
  SvcTrcString(slot.ctx->trace, text, TrcFile::MsgCtl, slot.number);
}

void TraceRouting(MsgCtlSlot& slot, int index, const std::string& address, bool replyDest, DWORD status,
                  DWORD detail) {
  SlotTrace(slot, FormatRoutingLine(index, address, replyDest, status, detail));
}

// Takes ReqHandleSection for the read. SndMsg calls this only while MsgQueCtlSection is released,
// so the two locks do not nest there.
bool SlotStopping(MsgCtlSlot& slot) {
  std::lock_guard lock(slot.ctx->ReqHandleSection);
  return slot.state & kSlotStopping;
}

DWORD NextMail(MsgCtlSlot& slot, Mail& m) { return ReadSlotMail(slot, m.buffer, m.bytes, m.h); }

// Writes the mail back into the slot's own mailslot after a pause: it is
// handled after the mail queued meanwhile.
DWORD SmcRequeueMail(MsgCtlSlot& slot, std::span<const BYTE> mail) {
  // Without the pause, a handler waiting on this slot would read the same mail straight back and
  // spin whenever nothing else is queued.
  Sleep(kRequeuePause);
  SlotTrace(slot, "Send mail to myself");
  DWORD written = 0;
  return KLOR_WriteMailslot(slot.slotWrite, mail.data(), static_cast<DWORD>(mail.size()), &written);
}

std::array<BYTE, 16> HostId(const MessageId& id) {
  std::array<BYTE, 16> out{};
  ktr::mscp::PutHostMessageId(id, out);
  return out;
}

// Keeps the low 16 bits of the slot word, so 0x00010005 becomes 0x0005. The id is passed by value,
// so the caller's copy keeps its kind bits.
MessageId WithoutKind(MessageId id) {
  id.slotWord &= 0xFFFF;
  return id;
}

// Removes the block from whatever list holds it.
void RemoveFromLists(ServiceContext& ctx, const MessageId& id) {
  std::lock_guard lock(ctx.MsgQueCtlSection);
  SessionRegistry& reg = ctx.registry;
  // The search ends at the first list that held the block. SndMsg takes a block out of one list
  // before it puts it into another, so one removal is enough. An id that is in no list is simply
  // left alone.
  if (RemoveBlock(reg.shared, id) || RemoveBlock(reg.held, id)) return;
  for (auto& e : reg.clients)
    if (RemoveBlock(e->messages, id)) return;
}

// A QS query takes query sessions and nothing else; every other query takes sessions of any kind
// except those.
bool KindFits(const TargetQuery& q, const SessionSlot& s) {
  const bool query = s.kind.load() == kSessionQuery;
  return q.qs ? query : !query;
}

// QS is tested before application, so a query with both flags set looks among the query clients.
DWORD ListKindOf(const TargetQuery& q) {
  if (q.qs) return kSessionQuery;
  if (q.application) return kSessionOldLibrary;
  return kSessionNotice;
}

bool IsRequester(const TargetQuery& q, const ClientEntry& e) {
  return MatchIdentity(0, e.identity, e.clientAddress, q.requester, q.requesterAddress);
}

// Returns the first group whose user name equals the owner, ignoring case, or null, on which the
// callers fall back to the client list. The group belongs to the registry, so the pointer may be
// used only while MsgQueCtlSection is held.
UserGroup* OwnerGroup(ServiceContext& ctx, const TargetQuery& q) {
  for (auto& g : ctx.registry.groups)
    if (SameTextNoCase(g->userName, q.owner)) return g.get();
  return nullptr;
}

// The sessions of the owner's group that may take the message at `dest`.
std::vector<SessionSlot*> GroupTargets(const TargetQuery& q, const UserGroup& g, DWORD dest) {
  std::vector<SessionSlot*> out;
  for (SessionSlot* s : g.sessions) {
    // Group sessions are matched by their own address, whereas the searches through the client
    // list match the address of the client entry.
    if (!MatchIdentity(1, q.identity, dest, s->identity, s->ownAddress)) continue;
    // A session without a client entry cannot be the requester's, so it stays a candidate.
    if (s->clientEntry && IsRequester(q, *s->clientEntry)) continue;
    if (KindFits(q, *s)) out.push_back(s);
  }
  return out;
}

// Writes a mail with the reply's header to the sender.
DWORD Reply(MsgCtlSlot& slot, MslotCode code, WORD argument, std::span<const BYTE> payload) {
  return SmcReplyToSender(slot, Code(code), argument, payload);
}

// Builds 20 bytes: the id in the first 16 and the little-endian status at offset 16. The cancel
// reply uses them as they are; DeliveryEnd lengthens them for its result.
std::vector<BYTE> IdAndStatus(const MessageId& id, DWORD status) {
  std::vector<BYTE> p(20);
  ktr::mscp::PutHostMessageId(id, std::span<BYTE, 16>(p.data(), 16));
  ktr::bytes::PutLe32(p.data() + 16, status);
  return p;
}

// The targets of the message's delivered-to destination (a cancel or an
// answer withdraws it from them).
TargetQuery DeliveredQuery(const MsgCtlWork& w, const MsgCtlSlot& slot) {
  TargetQuery q;
  q.identity = w.identity;
  q.destinations = {w.deliveredTo};
  // The query has a single destination and SmcFindTargets counts reply destinations from one. So 1
  // sends the search through the owner's group first and 0 sends it through the client list only,
  // as at the time of delivery.
  q.replyDest = (w.replyDestFlag & 1) ? 1 : 0;
  q.owner = w.owner;
  q.application = slot.kindMask & ktr::msg::kKindApplication;
  q.qs = slot.kindMask & ktr::msg::kKindQsLinkage;
  return q;
}

// Empties the slot without handling anything. The queue is asked again before each read, and the
// loop ends when nothing waits or when either call fails.
void SmcJunkMails(MsgCtlSlot& slot) {
  for (;;) {
    DWORD maxSize = 0, next = 0, waiting = 0, timeout = 0;
    if (KLOR_GetMailslotInfo(slot.slotRead, &maxSize, &next, &waiting, &timeout) != 0 || waiting == 0) return;
    // The read allocates the block and this loop owns it afterwards, so it must be freed on each
    // round, and only after the trace has used it.
    HGLOBAL block = nullptr;
    DWORD got = 0;
    if (KLOR_ReadMailslot2(slot.slotRead, GPTR, &block, &got) != 0) return;
    SvcTrcWrite(slot.ctx->trace, std::span(static_cast<const BYTE*>(block), got),
                TrcKind(TrcFile::MsgCtl, TrcRecord::Mailslot, TrcDir::In), slot.number);
    SlotTrace(slot, "Junking this mail");
    GlobalFree(block);
  }
}

// The service stops: SVCSTP 0 to the sender, the conversation is over.
DWORD SmcStop(MsgCtlSlot& slot) {
  BYTE payload[4] = {};
  const DWORD rc = SmcReplyToSender(slot, Code(MslotCode::SvcStp), 0, payload);
  // Set even if the reply could not be written. Handlers that waited in SmcWithdrawMsg test this
  // bit to leave without sending a second reply.
  slot.work->state |= kWorkFinished;
  SmcJunkMails(slot);
  return rc;
}

// Writes 0x2011 to the targets (the lock is held and released here) and
// collects their acknowledgements: 0, 3 (no session could be written to),
// 1 (a read or requeue failed). A stop ends it at once (state 0x80).
DWORD SmcWithdrawMsg(MsgCtlSlot& slot, const MessageId& kindId, MsgOp op, const std::vector<SessionSlot*>& targets,
                     std::unique_lock<ktr::CriticalSection>& lock) {
  MsgCtlWork& w = *slot.work;
  const auto payload = HostId(kindId);
  DWORD count = 0;
  // Only targets whose mail was written are counted. Waiting for a session that never got the mail
  // would leave the loop below without an end.
  for (SessionSlot* s : targets) {
    if (MscpMslotWrite(s->slotWrite, {}, Code(MslotCode::Withdraw), 0, Class(MslotClass::SMSGC),
                       Class(MslotClass::Session), payload) == 0) {
      ++count;
      w.events |= kWorkEvWithdrawSent;
    }
  }
  // The session pointers are not used past this point, so the lock can go before the wait and
  // other threads can work on the lists while acknowledgements come in.
  lock.unlock();
  // Returns before the operation is recorded, so the work's operations are as the caller left
  // them.
  if (count == 0) return kCanmNoTarget;
  w.AddOp(op);
  Mail m;
  while (count > 0) {
    if (NextMail(slot, m) != 0) return 1;
    // Only the serial decides. Mails about an earlier message are dropped without lowering the
    // count.
    const bool ours = m.Id().serial == kindId.serial;
    switch (static_cast<MslotCode>(m.h.code)) {
      case MslotCode::WithdrawAck:
        if (!ours) break;
        --count;
        w.events |= kWorkEvWithdrawAck;
        break;
      // A delivery that ends by itself settles its session just as an acknowledgement does. With
      // two targets, one WithdrawAck and one DeliveryNoAnswer bring the count from 2 to 0. It also
      // lowers the outstanding deliveries, which an acknowledgement does not.
      case MslotCode::DeliveryNoAnswer:
        if (!ours) break;
        --count;
        if (w.outstanding) --w.outstanding;
        w.events |= kWorkEvDeliveryEnd;
        break;
      // The cancel mail is used up here and not requeued. What remains of it is the swapped
      // operation, which RcvAnswer reads after the withdrawal to send a cancel reply in place of
      // the answer.
      case MslotCode::Canm:
        w.ReplaceOp(MsgOp::Answer, MsgOp::Cancel);  // a cancel that overtakes an answer
        break;
      // A new message must not start while this one is being withdrawn, so it goes back into the
      // queue.
      case MslotCode::Sndm:
        if (SmcRequeueMail(slot, m.bytes) != 0) return 1;
        break;
      case MslotCode::Stop:
        // The sender has its reply already, so 0 here does not mean that the withdrawal is
        // complete; callers must look at kWorkFinished first.
        SmcStop(slot);
        return 0;
      default:
        break;
    }
  }
  return 0;
}

// The destination's name, as the SNDM gave it or as the numeric text of its address.
std::string NameOfDestination(const ktr::msg::SndmDestination& d, bool names) {
  if (!names) return IPv4Text(d.address);
  // Longer names are cut to kMaxDestinationName bytes, counted after the conversion to ANSI.
  std::string ansi = ktr::WideToAnsi(d.name);
  if (ansi.size() > kMaxDestinationName) ansi.resize(kMaxDestinationName);
  return ansi;
}

// An empty name and a failed lookup both give 0, so one bad name does not keep the message from
// its other destinations.
DWORD ResolveIPv4(const std::string& name) {
  KlorAddr a;
  if (name.empty() || Zt4kHostNameToKlorAddr(kFamilyIPv4, name, a) != 0) return 0;
  return KlorAddrToIPv4(a);
}

// The SNDM reply's items: the delivered-to name (16) and its address text
// (17), lengths counting the value bytes.
bool PutRouteItems(std::vector<BYTE>& out, const std::string& name, const std::string& address) {
  // The items are collected apart and appended only when both fit, so on false the caller's reply
  // is unchanged and can still be sent without them.
  std::vector<BYTE> items;
  for (const auto& [type, text] : {std::pair<WORD, std::string>{16, name}, {17, address}}) {
    const std::u16string wide = ktr::AnsiToWide(text);
    // Each item costs 4 bytes of type and length plus 2 for each UTF-16 unit: a name of 10 units
    // takes 24 bytes. The limit also keeps the length within its 16-bit field.
    if (items.size() + 4 + 2 * wide.size() > kSndmReplyRoom) return false;
    ktr::bytes::AppendLe16(items, type);
    ktr::bytes::AppendLe16(items, static_cast<WORD>(2 * wide.size()));
    ktr::bytes::AppendUtf16Le(items, wide);
  }
  out.insert(out.end(), items.begin(), items.end());
  return true;
}

}  // namespace

// ---- target search ----

Targets SmcFindTargets(ServiceContext& ctx, const TargetQuery& q, DWORD from) {
  // The caller must hold MsgQueCtlSection for the call and for as long as it uses the session
  // pointers. `passed` counts the destinations without a taker, so the hit is at from + passed:
  // starting at 1 with sessions only at index 2 gives passed 1. If nothing is found, the sessions
  // are empty and every remaining destination has been passed.
  Targets t;
  const DWORD listKind = ListKindOf(q);
  for (DWORD j = from; j < q.destinations.size(); ++j) {
    const DWORD dest = q.destinations[j];
    // replyDest counts from one and 0 means none. Application messages skip this branch even at
    // the reply destination.
    if (j + 1 == q.replyDest && !q.application) {
      // The owner's group has priority. The client list is searched only when there is no such
      // group or none of its sessions can take the message.
      if (UserGroup* g = OwnerGroup(ctx, q)) {
        t.sessions = GroupTargets(q, *g, dest);
        if (!t.sessions.empty()) return t;
      }
      for (auto& e : ctx.registry.clients) {
        if (e->kind != listKind || !MatchIdentity(0, q.identity, dest, e->identity, e->clientAddress) ||
            IsRequester(q, *e))
          continue;
        // Sessions that belong to a user group are left out, since they are reached through their
        // group and not through the client.
        for (SessionSlot* s : e->sessions)
          if (!s->userGroup && KindFits(q, *s)) t.sessions.push_back(s);
        if (!t.sessions.empty()) return t;
      }
    } else {
      // At an ordinary destination neither the requester nor group membership matters. The first
      // matching client with a fitting session gets the message, and later clients are not looked
      // at.
      for (auto& e : ctx.registry.clients) {
        if (e->kind != listKind || !MatchIdentity(0, q.identity, dest, e->identity, e->clientAddress)) continue;
        for (SessionSlot* s : e->sessions)
          if (KindFits(q, *s)) t.sessions.push_back(s);
        if (!t.sessions.empty()) return t;
      }
    }
    ++t.passed;
  }
  return t;
}

DWORD SmcCountQsSessions(ServiceContext& ctx, const TargetQuery& q, DWORD index) {
  // SndMsg passes an index at or past the end when its search ran through all destinations; that
  // counts as no session.
  if (index >= q.destinations.size()) return 0;
  const DWORD dest = q.destinations[index];
  if (index + 1 != q.replyDest) {
    for (auto& e : ctx.registry.clients)
      if (e->kind == kSessionQuery && MatchIdentity(0, q.identity, dest, e->identity, e->clientAddress))
        return static_cast<DWORD>(e->sessions.size());
    return 0;
  }
  if (UserGroup* g = OwnerGroup(ctx, q)) {
    // Follows the order of SmcFindTargets: the group's sessions count if there are any, otherwise
    // those of the clients.
    if (const auto n = GroupTargets(q, *g, dest).size(); n != 0) return static_cast<DWORD>(n);
  }
  DWORD count = 0;
  for (auto& e : ctx.registry.clients) {
    if (e->kind != kSessionQuery || !MatchIdentity(0, q.identity, dest, e->identity, e->clientAddress) ||
        IsRequester(q, *e))
      continue;
    count = static_cast<DWORD>(std::count_if(e->sessions.begin(), e->sessions.end(),
                                             [](const SessionSlot* s) { return !s->userGroup; }));
  }
  return count;
}

// ---- the sender's message ----

DWORD DeliveryEngine::SndMsg(MsgCtlSlot& slot, std::span<BYTE> mail) {
  ServiceContext& ctx = *slot.ctx;
  MsgCtlWork& w = *slot.work;
  // The caller must hand over a mail whose header decodes and whose payload length lies within the
  // mail.
  const MslotHeader h = *ktr::msg::DecodeMslotHeader(mail);
  const std::span<const BYTE> payload = mail.subspan(kHdr, h.payloadLength);
  const bool qs = slot.kindMask & ktr::msg::kKindQsLinkage;
  // The waiting time for QS sessions runs over all destinations together. It starts anew only
  // after a destination ran out of time with no session at all.
  DWORD waitStart = qs ? GetTickCount() : 0;
  // No two messages get the same time stamp: a message taken while the
  // clock still shows the last stamp (or an earlier time) gets the next
  // millisecond after it, without waiting under the serial lock; the stamps
  // meet the clock again once messages come slower than one a millisecond.
  SYSTEMTIME now{};
  {
    std::lock_guard lock(ctx.ReqHandleSection);
    // With the last stamp at 5000, a clock of 4998 or 5000 gives 5001, while a clock of 5007 gives
    // 5007.
    const std::int64_t ms = std::max(ktr::UnixTimeMsNow(), ctx.lastStampMs + 1);
    ctx.lastStampMs = ms;
    now = ktr::SystemTimeFromUnixMs(ms, true);
  }
  const bool isMessage = h.argument == 0;
  const auto request = ktr::msg::DecodeSndmPayload(payload);
  // The requester: the client of an earlier delivery, which is not to get
  // the message again.
  ClientIdentity requester;
  DWORD requesterAddress = 0;
  if (request) {
    requesterAddress = request->routing.receivingHost;
    // Must be read before the reset below, which clears the identity of the earlier delivery.
    if ((request->routing.flags & ktr::msg::kSndmFlagReplyGiven) || requesterAddress != 0) requester = w.identity;
  }
  // Saved for the same reason: the reset sets the flag to 0, but the relay call still needs the
  // earlier value.
  const BYTE earlierReplyFlag = w.replyDestFlag;
  if (isMessage) {
    // A message that wants an answer starts the message state anew.
    w.state = kWorkMessage;
    w.events = 0;
    w.outstanding = 0;
    w.deliveredTo = 0;
    w.deliveredName.clear();
    w.deliveredAddr = {};
    w.identity = {};
    w.replyDestFlag = 0;
    w.heldSerial = 0;
  } else {
    // A notice leaves the id, the destination and the outstanding count of the conversation's
    // message in place, so that message can still be answered or cancelled.
    w.state |= kWorkNotice;
  }

  DWORD serial = 0;
  {
    std::lock_guard lock(ctx.ReqHandleSection);
    // Serial 0 is skipped when the counter wraps, because it marks failure in the reply and
    // CancelMsg reads it as no message.
    if (++ctx.msgSerial == 0) ctx.msgSerial = 1;
    serial = ctx.msgSerial;
  }
  MessageId id;
  // The id names this slot whatever slot word the sender wrote: the sessions
  // report to the slot that the id names.
  id.slotWord = slot.number | slot.kindMask;
  id.serial = serial;
  id.time = {static_cast<BYTE>(now.wYear % 100), static_cast<BYTE>(now.wMonth), static_cast<BYTE>(now.wDay),
             static_cast<BYTE>(now.wHour), static_cast<BYTE>(now.wMinute), static_cast<BYTE>(now.wSecond)};
  id.milliseconds = now.wMilliseconds;

  // `result` is the latest outcome and steers the loop, while `firstError` keeps the first failure
  // for the reply. If the first destination gives kSndmNoQsSession and the second kSndmNoSession,
  // the sender is told kSndmNoQsSession.
  DWORD result = kSndmNoSession;
  DWORD firstError = 0;
  auto fail = [&](DWORD e) {
    result = e;
    if (firstError == 0) firstError = e;
  };
  bool names = false;
  MsgBlockPtr block;
  TargetQuery query;
  DWORD deliveredTo = 0;
  std::string deliveredName;
  KlorAddr deliveredAddr;
  bool replyFlag = false;
  bool held = false;

  if (!request) {
    fail(kSndmBadRequest);
  } else {
    const auto& r = request->routing;
    names = r.flags & ktr::msg::kSndmFlagNames;
    block = std::make_shared<MsgCtlBlock>();
    MsgCtlBlock& b = *block;
    b.msg.messageId = id;
    b.msg.kindWord = isMessage ? kKindWantsAnswer : kKindNotice;
    b.msg.qsWord = qs ? 1 : 0;
    b.msg.hostName = slot.hostName;
    b.msg.data = request->record;
    b.slotNumber = slot.number;
    // Destinations beyond kMaxDestinations are ignored, which keeps the loop within the block's
    // arrays.
    b.destCount = static_cast<DWORD>(std::min(r.destinations.size(), kMaxDestinations));
    for (DWORD i = 0; i < b.destCount; ++i) {
      b.destNames[i] = NameOfDestination(r.destinations[i], names);
      b.destAddrs[i] = names ? ResolveIPv4(b.destNames[i]) : r.destinations[i].address;
    }
    b.replyDest = r.replyDestination;
    b.owner = r.owner.substr(0, kMaxOwnerText);
    query.owner = b.owner;
    query.replyDest = b.replyDest;
    query.application = slot.kindMask & ktr::msg::kKindApplication;
    query.qs = qs;
    query.requester = requester;
    query.requesterAddress = requesterAddress;
    query.destinations.assign(b.destAddrs.begin(), b.destAddrs.begin() + b.destCount);
    w.AddOp(isMessage ? MsgOp::Message : MsgOp::Notice);

    const WORD arg = isMessage ? 0 : 1;
    for (DWORD i = 0; i < b.destCount; ++i) {
      DWORD wanted = 0;
      if (qs) {
        WORD count = 0;
        DWORD detail = 0;
        const DWORD rr = Zt4kSendMsgSvrInfo(slot, b, i, requester, earlierReplyFlag, requesterAddress, count, detail);
        if (rr != kRelayTold) {
          // The outcome goes into firstError only. `result` stays as it was and the loop moves on
          // to the next destination.
          if (firstError == 0) firstError = rr;
          TraceRouting(slot, static_cast<int>(i), b.destNames[i], i + 1 == b.replyDest, rr, detail);
          continue;
        }
        wanted = count;
        // The search has to use the identity and address that the block holds after the relay
        // call, not those copied before it.
        query.identity = b.identity;
        query.destinations[i] = b.destAddrs[i];
      }
      // Held from the search until the last delivery mail is written, so the sessions found cannot
      // leave the registry in between. Only the QS wait below lets go of it for a while.
      std::unique_lock lock(ctx.MsgQueCtlSection);
      Targets t = SmcFindTargets(ctx, query, i);
      bool nextDestination = false;
      bool stopLoop = false;
      if (qs) {
        // Wait for the sessions of the clients that were asked to connect.
        while (SmcCountQsSessions(ctx, query, i + t.passed) < wanted) {
          const DWORD have = SmcCountQsSessions(ctx, query, i + t.passed);
          lock.unlock();
          // The setting is in seconds and the ticks in milliseconds, so a setting of 30 allows
          // 30000. When time is up, the message goes to the sessions that did connect, say 1 of 3
          // wanted; with none, the next destination is tried.
          if (ktr::TickElapsed(waitStart, GetTickCount()) > ctx.settings.MsgReplyWaitTime * 1000) {
            if (have == 0) {
              fail(kSndmNoQsSession);
              waitStart = GetTickCount();
              TraceRouting(slot, static_cast<int>(i), b.destNames[i], i + 1 == b.replyDest, kSndmNoQsSession, 0);
              nextDestination = true;
              break;
            }
            // The code after the loop needs the lock, and the pointers found before the unlock may
            // be stale by now, so the search is repeated. The two exits that leave the lock
            // released skip that code through `continue` or `break`.
            lock.lock();
            t = SmcFindTargets(ctx, query, i);
            break;
          }
          if (SlotStopping(slot)) {
            fail(kSndmStopping);
            TraceRouting(slot, static_cast<int>(i), b.destNames[i], i + 1 == b.replyDest, kSndmStopping, 0);
            stopLoop = true;
            break;
          }
          Sleep(kQsPollPause);
          lock.lock();
          t = SmcFindTargets(ctx, query, i);
        }
      }
      if (stopLoop) break;
      if (nextDestination) continue;
      // A request for one destination at a time goes no further than this one.
      if (r.several == 0 && t.passed > 0) t = Targets{};
      // The search has already looked at all destinations that remain, or at the only one allowed,
      // so the loop ends here instead of trying the next.
      if (t.sessions.empty()) {
        lock.unlock();
        fail(kSndmNoSession);
        TraceRouting(slot, -1, "", false, kSndmNoSession, 0);
        break;
      }
      // Moves on to the destination that was found. With i at 0 and two passed, i becomes 2, and
      // if that delivery fails the loop goes on at 3.
      i += t.passed;
      replyFlag = i + 1 == b.replyDest;
      // The first session speaks for all of them, because at the reply destination a search
      // returns either group sessions or sessions without a group, never a mixture.
      b.msg.routeKind = replyFlag ? (t.sessions.front()->userGroup ? 1 : 2) : 0;
      MsgList* list = t.sessions.front()->deliveryList;
      // The block enters the list before the first mail goes out and under the same lock, so a
      // session that is told of the delivery can find it.
      list->push_back(block);
      const auto link = EncodeNoticeLink(b.Link());
      DWORD written = 0;
      for (SessionSlot* s : t.sessions) {
        SlotTrace(slot, FormatSendTypeLine(b.msg.routeKind, IPv4Text(s->ownAddress), IPv4Text(s->clientAddress)));
        if (MscpMslotWrite(s->slotWrite, {}, Code(MslotCode::Delivery), arg, Class(MslotClass::SMSGC),
                           Class(MslotClass::Session), link) != 0)
          continue;
        ++written;
        ++s->expected;
        w.events |= isMessage ? kWorkEvMessageSent : kWorkEvNoticeSent;
      }
      // Both counts hold only the sessions whose mail was written. DeliveryEnd counts
      // `outstanding` down to learn when the last session is done.
      b.deliveryCount = written;
      if (isMessage) w.outstanding = written;
      lock.unlock();

      if (written == 0) {
        fail(kSndmNoSession);
        RemoveFromLists(ctx, id);
      } else {
        // Collect the sessions' results.
        DWORD remaining = written, successes = 0;
        bool broken = false;
        Mail m;
        while (remaining > 0 && !broken) {
          if (NextMail(slot, m) != 0) {
            fail(kSndmMailslotFailure);
            WriteThreadEvent(ctx.settings.EventLogMode, Class(MslotClass::SMSGC), 1, "SmcSndMsg-ReadMailslot");
            broken = true;
            break;
          }
          switch (static_cast<MslotCode>(m.h.code)) {
            case MslotCode::DeliveryResult: {
              // A late result of an earlier message must not lower `remaining`, or the loop would
              // end before all sessions of this one had reported.
              if (m.Id().serial != serial) break;  // of an earlier message
              --remaining;
              const DWORD status = m.Word(16);
              if (status == kDeliveryShown) {
                ++successes;
              } else if (status == kDeliveryNotOpen || status == kDeliveryNotFound) {
                // That session holds no delivery of it.
                std::lock_guard relock(ctx.MsgQueCtlSection);
                // No end of delivery will come from such a session, so it is taken out of the
                // counts; otherwise DeliveryEnd would wait for it in vain.
                if (b.deliveryCount) --b.deliveryCount;
                if (isMessage && w.outstanding) --w.outstanding;
              }
              w.events |= isMessage ? kWorkEvMessageResult : kWorkEvNoticeResult;
              break;
            }
            case MslotCode::Canm:
            case MslotCode::LateDelivery:
            case MslotCode::Answer:
            case MslotCode::DeliveryNoAnswer:
              // These mails belong to steps that follow the reply, and an answer can arrive while
              // other sessions have yet to report. They are put back for later.
              if (SmcRequeueMail(slot, m.bytes) != 0) {
                fail(kSndmMailslotFailure);
                broken = true;
              }
              break;
            case MslotCode::Stop:
              SmcStop(slot);
              return 0;
            default:
              break;
          }
        }
        if (broken) {
          RemoveFromLists(ctx, id);
        } else if (successes > 0) {
          result = kSndmDelivered;
          deliveredTo = b.destAddrs[i];
          deliveredName = b.destNames[i];
          // The address record is preferred if its family is set; otherwise one is made from the
          // IPv4 address.
          deliveredAddr = b.destRecords[i].family ? b.destRecords[i] : KlorAddrFromIPv4(b.destAddrs[i]);
        } else {
          fail(kSndmNoSession);
          RemoveFromLists(ctx, id);
        }
      }
      TraceRouting(slot, static_cast<int>(i), b.destNames[i], replyFlag, result, 0);
      // With several destinations allowed, a failed delivery leads to the next one. A mailslot
      // failure ends the loop, since further results would have to come through the same slot.
      if (result == kSndmDelivered || result == kSndmMailslotFailure || r.several == 0) break;
    }

    // A plain message that reached nobody waits for its client.
    if (slot.kindMask == 0 && isMessage && result != kSndmDelivered && result != kSndmMailslotFailure &&
        result != kSndmStopping && (ctx.settings.Mode & 2)) {
      {
        std::lock_guard lock(ctx.MsgQueCtlSection);
        // An earlier attempt may have left another route kind in the block, so it is set back
        // before the block is held.
        b.msg.routeKind = 0;
        ctx.registry.held.push_back(block);
      }
      held = true;
      result = kSndmHeld;
      if (firstError == 0) firstError = kSndmHeld;
      TraceRouting(slot, -1, "", false, kSndmHeld, 0);
    }
  }

  // The reply: the id without its kind bits (serial 0 on failure), the
  // status, where the message arrived and, for destinations given as names,
  // the name and address text of the receiving destination.
  const bool ok = result == kSndmDelivered || result == kSndmHeld;
  const DWORD status = ok ? result : firstError;
  MessageId replyId = WithoutKind(id);
  if (!ok) replyId.serial = 0;
  std::vector<BYTE> reply(ktr::msg::kSndmReplySize);
  ktr::mscp::PutHostMessageId(replyId, std::span<BYTE, 16>(reply.data(), 16));
  ktr::bytes::PutLe32(reply.data() + 16, status);
  ktr::bytes::PutLe32(reply.data() + 20, deliveredTo);
  reply[24] = replyFlag ? 1 : 0;
  if (ok && names && !deliveredName.empty()) {
    // The flag is set only if the items were appended. If they do not fit, the sender gets the
    // fixed part alone, with the delivery status intact.
    if (PutRouteItems(reply, deliveredName, KlorAddrText(deliveredAddr))) reply[25] = ktr::msg::kSndmReplyItemsFollow;
  }

  if (isMessage) {
    // The serial is kept here even on failure, unlike in the reply. The kind bits are left out,
    // and a withdrawal adds them again from the slot.
    w.messageId = WithoutKind(id);
    w.deliveredTo = deliveredTo;
    w.deliveredName = deliveredName;
    w.deliveredAddr = deliveredAddr;
    w.replyDestFlag = replyFlag ? 1 : 0;
    w.heldSerial = held ? serial : 0;
    if (block) {
      // The block may still be in a list that other threads reach, so its fields are read under
      // the lock.
      std::lock_guard lock(ctx.MsgQueCtlSection);
      w.owner = block->owner;
      w.identity = block->identity;
    }
  }
  if (request) w.sndmFlags = request->routing.flags;
  w.lastAddr = deliveredAddr;

  const DWORD rc = Reply(slot, MslotCode::SndmReply, h.argument, reply);
  if (rc == 0) w.state |= isMessage ? kWorkMessageReplied : kWorkNoticeReplied;
  // Most failures have removed the block already, and then this finds nothing to do.
  if (block && !ok) RemoveFromLists(ctx, id);
  w.RemoveOp(isMessage ? MsgOp::Message : MsgOp::Notice);
  return rc;
}

// ---- the sender's cancel ----

DWORD DeliveryEngine::CancelMsg(MsgCtlSlot& slot, std::span<BYTE> mail) {
  // A cancel ends in one of four ways: too late because a result was sent, taken from the held
  // list, put off because a client is just taking the message over, or withdrawn from the
  // sessions. Each leads to a reply except the putting off and a stop during the withdrawal.
  ServiceContext& ctx = *slot.ctx;
  MsgCtlWork& w = *slot.work;
  const MslotHeader h = *ktr::msg::DecodeMslotHeader(mail);
  MessageId canmId;
  if (h.payloadLength >= 16) canmId = ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(mail.data() + kHdr, 16));
  // Before any message has been accepted, the reply carries the id that the cancel itself brought.
  const MessageId replyId = w.messageId.serial ? w.messageId : canmId;
  w.state |= kWorkCancelling;
  DWORD status = 0;
  if (w.state & kWorkAnswerSent) {
    status = kCanmAnswered;
  } else if (!w.identity.present && w.deliveredTo == 0) {
    // Nothing delivered: a held message is taken back.
    bool found = false;
    {
      std::lock_guard lock(ctx.MsgQueCtlSection);
      for (auto it = ctx.registry.held.begin(); it != ctx.registry.held.end(); ++it) {
        // The serial alone is not enough: the list serves all slots, and a conversation may take
        // back only its own message.
        if ((*it)->slotNumber == slot.number && (*it)->msg.messageId.serial == canmId.serial) {
          ctx.registry.held.erase(it);
          found = true;
          break;
        }
      }
    }
    if (found) {
      w.heldSerial = 0;
      w.AddOp(MsgOp::Cancel);
    } else if (w.heldSerial != 0 && w.heldSerial == canmId.serial) {
      // Taken over by a client a moment ago: its late delivery comes first.
      w.AddOp(MsgOp::Cancel);
      // No reply yet: the cancel comes back from the queue after the late delivery. The Cancel
      // operation stays set until then, so RcvAnswer drops an answer that arrives in between.
      if (SmcRequeueMail(slot, mail) == 0) return 0;
      status = 1;
    } else {
      status = kCanmNoTarget;  // never delivered, never held: nothing to withdraw
    }
  } else {
    std::unique_lock lock(ctx.MsgQueCtlSection);
    const Targets t = SmcFindTargets(ctx, DeliveredQuery(w, slot), 0);
    if (t.sessions.empty()) {
      lock.unlock();
      status = kCanmNoTarget;
    } else {
      // The stored id lacks the kind bits, and the withdrawal mail has to carry them as the
      // delivery's id did.
      MessageId kindId = w.messageId;
      kindId.slotWord |= slot.kindMask;
      status = SmcWithdrawMsg(slot, kindId, MsgOp::Cancel, t.sessions, lock);
      // A stop has already sent the sender its last mail, so no cancel reply may follow.
      if (w.state & kWorkFinished) return 0;
    }
  }
  const DWORD rc = Reply(slot, MslotCode::CanmReply, 0, IdAndStatus(replyId, status));
  if (rc == 0) w.state |= kWorkCancelReplied;
  w.RemoveOp(MsgOp::Cancel);
  return rc;
}

DWORD DeliveryEngine::SearchCancel(MsgCtlSlot& slot, std::span<BYTE> mail) {
  // Goes once through the mails that wait at the start and returns the result of CancelMsg for the
  // first cancel. Without one it returns 0 if a cancel was answered before, otherwise -1, which is
  // distinct from the error of a failed read or write.
  MsgCtlWork& w = *slot.work;
  DWORD maxSize = 0, next = 0, waiting = 0, timeout = 0;
  if (const DWORD rc = KLOR_GetMailslotInfo(slot.slotRead, &maxSize, &next, &waiting, &timeout); rc != 0) return rc;
  Mail m;
  // The number is fixed beforehand, so requeued mails do not prolong the search. Three mails
  // without a cancel are each read and written back once, which takes at least 150 ms of pauses.
  for (DWORD k = 0; k < waiting; ++k) {
    if (const DWORD rc = NextMail(slot, m); rc != 0) return rc;
    char line[64];
    std::snprintf(line, sizeof line, "Serching  0x%4x mail", static_cast<unsigned>(m.h.code));
    SlotTrace(slot, line);
    if (m.h.code == Code(MslotCode::Canm)) {
      // The rest stays queued behind the requeued mail, in its order.
      std::copy(m.bytes.begin(), m.bytes.end(), mail.begin());
      return CancelMsg(slot, mail.first(m.bytes.size()));
    }
    if (const DWORD rc = SmcRequeueMail(slot, m.bytes); rc != 0) return rc;
  }
  // No cancel waits: one that was answered already is no reason to end.
  if (w.state & kWorkCancelReplied) return 0;
  return static_cast<DWORD>(-1);
}

// ---- the operator's answer ----

DWORD DeliveryEngine::RcvAnswer(MsgCtlSlot& slot, std::span<BYTE> mail) {
  ServiceContext& ctx = *slot.ctx;
  MsgCtlWork& w = *slot.work;
  const MslotHeader h = *ktr::msg::DecodeMslotHeader(mail);
  if (h.payloadLength < 40) return 0;
  const BYTE* p = mail.data() + kHdr;
  const MessageId answerId = ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(p, 16));
  // An answer to an earlier message of the conversation is no answer to this one.
  if (answerId.serial != w.messageId.serial) return 0;
  // Kept in the work because the reply is put together from it only after the withdrawal, which
  // reads further mails.
  std::copy_n(p, 40, w.answer.begin());
  w.events |= kWorkEvAnswer;
  const bool application = slot.kindMask & ktr::msg::kKindApplication;
  // For an application this value counts as the end of one delivery. The mail's code is not
  // DeliveryNoAnswer, so it does not set the event that DeliveryEnd tests for its status.
  if (application && p[20] == 10) return DeliveryEnd(slot, mail);
  // The sender gets one outcome for a message, so an answer is dropped once a result or a cancel
  // reply has gone out or a cancel is under way.
  if ((w.state & (kWorkCancelReplied | kWorkAnswerSent)) || w.HasOp(MsgOp::Cancel)) return 0;
  DWORD r = 0;
  // The answer goes to the sender however the withdrawal from the other
  // sessions ends (unless a cancel overtakes it).
  w.AddOp(MsgOp::Answer);
  {
    std::unique_lock lock(ctx.MsgQueCtlSection);
    const Targets t = SmcFindTargets(ctx, DeliveredQuery(w, slot), 0);
    if (t.sessions.empty()) {
      lock.unlock();
    } else {
      MessageId kindId = w.messageId;
      kindId.slotWord |= slot.kindMask;
      r = SmcWithdrawMsg(slot, kindId, MsgOp::Answer, t.sessions, lock);
      if (w.state & kWorkFinished) return 0;
    }
  }
  // Still set unless a cancel replaced it during the withdrawal. The status of the withdrawal is
  // not looked at here.
  if (w.HasOp(MsgOp::Answer)) {
    // The reply is the id (16 bytes), a zero status and the answer's bytes 20 to 39. If the last
    // word, at offset 36, is zero it is left off and 36 bytes are sent.
    std::vector<BYTE> reply(16 + 4 + 20);
    std::copy_n(w.answer.begin(), 16, reply.begin());
    ktr::bytes::PutLe32(reply.data() + 16, 0);
    std::copy_n(w.answer.begin() + 20, 20, reply.begin() + 20);
    if (ktr::bytes::GetLe32(reply.data() + 36) == 0) reply.resize(36);
    const DWORD rc = Reply(slot, MslotCode::RsltReply, 0, reply);
    if (rc == 0) w.state |= kWorkAnswerSent;
    w.RemoveOp(MsgOp::Answer);
    return rc;
  }
  if (w.HasOp(MsgOp::Cancel)) {
    // A cancel came during the withdrawal: it is answered instead.
    const DWORD rc = Reply(slot, MslotCode::CanmReply, 0, IdAndStatus(w.messageId, r));
    if (rc == 0) w.state |= kWorkCancelReplied;
    w.RemoveOp(MsgOp::Cancel);
    return rc;
  }
  return r;
}

DWORD DeliveryEngine::DeliveryEnd(MsgCtlSlot& slot, std::span<BYTE> mail) {
  // Reports the end of a message that nobody answered, once the last session is done. With two
  // outstanding, the first end brings 1 and returns quietly; the second brings 0 and sends the
  // result.
  ServiceContext& ctx = *slot.ctx;
  MsgCtlWork& w = *slot.work;
  const MslotHeader h = *ktr::msg::DecodeMslotHeader(mail);
  if (h.payloadLength < 16) return 0;
  const MessageId id = ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(mail.data() + kHdr, 16));
  if (id.serial != w.messageId.serial) return 0;  // an earlier message's delivery
  if (h.code == Code(MslotCode::DeliveryNoAnswer)) w.events |= kWorkEvDeliveryEnd;
  // The test for 0 keeps a surplus end from wrapping the count to a huge number.
  if (w.outstanding) --w.outstanding;
  if (w.outstanding != 0 || (w.state & (kWorkCancelReplied | kWorkAnswerSent))) return 0;
  const bool application = slot.kindMask & ktr::msg::kKindApplication;
  const bool qs = slot.kindMask & ktr::msg::kKindQsLinkage;
  // Application messages are told whether a delivery ended by itself, QS messages are always asked
  // to come again, and others only if bit 2 of Mode is set.
  DWORD status = kRsltEnded;
  if (application)
    status = (w.events & kWorkEvDeliveryEnd) ? kRsltEnded : kRsltNoAnswer;
  else if (qs || (ctx.settings.Mode & 2))
    status = kRsltAskAgain;
  std::vector<BYTE> reply = IdAndStatus(w.messageId, status);
  // The added bytes are zero and give the result the length of an answer without its last word.
  reply.resize(36);
  const DWORD rc = Reply(slot, MslotCode::RsltReply, 0, reply);
  // This counts as an answer: a cancel that comes later gets kCanmAnswered, and later answers are
  // dropped.
  if (rc == 0) w.state |= kWorkAnswerSent;
  return rc;
}

// ---- stop ----

DWORD DeliveryEngine::Stop(MsgCtlSlot& slot) { return SmcStop(slot); }

void DeliveryEngine::JunkMails(MsgCtlSlot& slot) { SmcJunkMails(slot); }

MsgCtlEngine& DefaultMsgCtlEngine() {
  // One engine, made at the first call, serves all threads. The methods above keep what belongs to
  // a conversation in its slot and work, and what is shared in the context under its locks.
  static DeliveryEngine engine;
  return engine;
}

}  // namespace zt4k
