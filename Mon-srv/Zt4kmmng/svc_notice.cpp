// The session side of the delivery: a session takes the deliveries that the
// message-control slots write to it, pushes them to its client (a notice, a
// summary of what waits, or the withdrawal of a notice the client shows),
// takes the operator's answers and hands them to the slots, and releases
// what it held when it closes or ends. Every function here runs on the
// session's own thread with MsgQueCtlSection held.
#include <algorithm>
#include <cstdio>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/Zt4kmmng/svc_delivery.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_mslot.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_store_query.h"
#include "Mon-srv/Zt4kmmng/svc_trace.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"
#include "platform/base/error.h"
#include "platform/process/process.h"

namespace zt4k {

using ktr::msg::MslotClass;
using ktr::msg::MslotCode;
using ktr::mscp::MessageId;

namespace {

constexpr WORD Class(MslotClass c) { return static_cast<WORD>(c); }
constexpr WORD Code(MslotCode c) { return static_cast<WORD>(c); }

// Answer summary bytes: byte 1 the reply code; the last u16 is 1 when the
// answering session is a query or server-to-server session.
constexpr std::size_t kAnswerRecordSize = 32;
// The record is the 16-byte host message id followed by 16 summary bytes, so the reply code lands
// at byte 17 and the last u16 at bytes 30 and 31.
constexpr std::size_t kSummaryAt = 16;

bool IsQuery(const SessionSlot& s) { return s.kind.load() == kSessionQuery; }
bool Waiting(const SessionSlot& s) { return s.flags & kSessWaiting; }

// Notice and query sessions share the Session trace file; any kind not named here falls there too.
TrcFile TraceFileOf(const SessionSlot& s) {
  const DWORD kind = s.kind.load();
  if (kind == kSessionLinkage) return TrcFile::Linkage;
  if (kind == kSessionOldLibrary) return TrcFile::OldLibrary;
  return TrcFile::Session;
}

void Trace(SessionSlot& s, const std::string& text) { SvcTrcString(s.ctx->trace, text, TraceFileOf(s), s.number); }

DWORD Send(SessionSlot& s, std::span<const BYTE> packet) {
  DWORD error = 0;
  // A failed send that gives no error code is returned as 1, so 0 means success and nothing else.
  return mscpsend(s, packet, error) ? 0 : (error ? error : 1);
}

std::list<NoticeLink>::iterator FindById(std::list<NoticeLink>& l, const MessageId& id) {
  return std::find_if(l.begin(), l.end(), [&](const NoticeLink& n) { return n.id == id; });
}
std::list<NoticeLink>::iterator FindBySeq(std::list<NoticeLink>& l, DWORD seq) {
  return std::find_if(l.begin(), l.end(), [&](const NoticeLink& n) { return n.seq == seq; });
}
bool AnyShown(const SessionSlot& s) {
  return std::any_of(s.pending.begin(), s.pending.end(), [](const NoticeLink& n) { return n.shown != 0; });
}

// Null covers two cases that callers treat alike: the message has left the list, or the session
// has no list, as after ReleaseSessionNotices.
MsgBlockPtr BlockOf(SessionSlot& s, const MessageId& id) {
  return s.deliveryList ? FindBlock(*s.deliveryList, id) : nullptr;
}

// The block loses one delivery (and one taking); at none left it leaves the
// session's list. True when it left.
bool LowerDelivery(SessionSlot& s, MsgCtlBlock& b) {
  // Both counts stop at zero. Removal depends on deliveryCount alone, so of two deliveries the
  // first call returns false and the second returns true.
  if (b.deliveryCount) --b.deliveryCount;
  if (b.msg.receivedCount) --b.msg.receivedCount;
  if (b.deliveryCount != 0) return false;
  if (s.deliveryList) RemoveBlock(*s.deliveryList, b.msg.messageId);
  return true;
}

// Records an answer the service makes itself (reply code, and the QS word
// of a query session's answer).
void StoreOwnAnswer(SessionSlot& s, MsgCtlBlock& b, BYTE replyCode, bool qsWord) {
  std::array<BYTE, kAnswerRecordSize> answer{};
  ktr::mscp::PutHostMessageId(b.msg.messageId, std::span<BYTE, 16>(answer.data(), 16));
  answer[kSummaryAt + 1] = replyCode;
  if (qsWord) ktr::bytes::PutLe16(answer.data() + kSummaryAt + 14, 1);
  s.ctx->store.StoreMsgAnswered(answer, b.msg);
}

// A pending notice leaves the session (its message gone, answered or
// withdrawn): the session's counts follow.
void DropPendingCounts(SessionSlot& s, const NoticeLink& n) {
  if (s.expected) --s.expected;
  if (s.received) --s.received;
  // SendPush already took a shown notice out of unsent, so only one that was never shown is
  // subtracted here.
  if (s.unsent && !n.shown) --s.unsent;
  s.changeMark = true;
}

// Takes a delivery as a pending notice of the session.
NoticeLink& AddPending(SessionSlot& s, NoticeLink link) {
  // outSeq and chosenSeq use 0 for "none", so the counter is raised before its value is given to a
  // notice.
  link.seq = ++s.nextSeq;
  link.shown = 0;
  // With another notice out or shown, this one can't be pushed at once: it is counted for the next
  // summary of a query session, and its own later push carries the flag that more wait.
  if (s.outSeq != 0 || AnyShown(s)) {
    ++s.waitingCount;
    link.pushFlag |= kPushMoreWaiting;
  }
  s.pending.push_back(link);
  ++s.received;
  ++s.unsent;
  s.changeMark = true;
  // pending is a std::list, so this reference stays valid while other notices are added or erased;
  // callers set flags through it.
  return s.pending.back();
}

void NoticeEvent(SessionSlot& s, DWORD id, const MessageId& message) {
  const DWORD mode = s.ctx->settings.EventLogMode;
  if (!EventPasses(mode, id)) return;  // (the host name is looked up only for an entry written)
  WriteSessionEvent(mode, id, static_cast<int>(s.number), message.serial, PeerHostName(s), s.peerAddressText,
                    message.slotWord);
}

// The push of a message (sub-command 2, or 5 for the chosen one).
DWORD SendPush(SessionSlot& s, MsgCtlBlock& b, NoticeLink& n, WORD sub) {
  auto& data = b.msg.data;
  // Old-library sessions get the data as stored. For the others, the u16 at offset 14 counts from
  // that offset: a value of 50 keeps at most 64 bytes, and the minimum keeps shorter data from
  // growing. data is a reference, so the cut stays in the block.
  if (s.kind.load() != kSessionOldLibrary && data.size() > 14) {
    // A notice carries only its head and main part.
    if (data[4] == 1) data[10] = 1;
    if (data[10] == 1) data.resize(std::min<std::size_t>(data.size(), ktr::bytes::GetLe16(data.data() + 14) + 14u));
  }
  const auto packet = MscpPutMsgPush(sub, b.msg, n.pushFlag);
  if (Send(s, packet) != 0) {
    // Without this the session would count as busy and nothing more would be pushed. unsent is
    // left alone because the notice still has to be sent.
    s.outSeq = 0;
    n.shown = 0;
    return 1;
  }
  n.shown = 1;
  if (s.unsent) --s.unsent;
  NoticeEvent(s, kEvtNoticeSent, n.id);
  // One push uses up one wait request of the client; the next push needs a new wait.
  s.flags &= ~kSessWaiting;
  return 0;
}

std::array<BYTE, 8> StatusAndAddress(DWORD status, DWORD address) {
  std::array<BYTE, 8> out{};
  ktr::bytes::PutLe32(out.data(), status);
  ktr::bytes::PutLe32(out.data() + 4, address);
  return out;
}
std::array<BYTE, 4> StatusOnly(DWORD status) {
  std::array<BYTE, 4> out{};
  ktr::bytes::PutLe32(out.data(), status);
  return out;
}

}  // namespace

// Sends a message-control slot a mail whose payload is the 16-byte host message id followed by
// rest. Returns 0 or an error; the callers here go on regardless of it.
DWORD NotifySlot(SessionSlot& s, WORD code, const MessageId& id, std::span<const BYTE> rest) {
  ServiceContext& ctx = *s.ctx;
  // The slot number is the low 16 bits of slotWord: 0x00010005 addresses slot 5. Zero and numbers
  // above kMsgCtlSlotCount are refused before a mailslot name is built.
  const DWORD number = id.slotWord & 0xFFFF;
  if (number < 1 || number > kMsgCtlSlotCount) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> payload(ktr::mscp::kMessageIdSize);
  ktr::mscp::PutHostMessageId(id, std::span<BYTE, 16>(payload.data(), 16));
  payload.insert(payload.end(), rest.begin(), rest.end());
  const auto mail = ktr::msg::BuildMslotMessage(code, 0, Class(MslotClass::Session), Class(MslotClass::SMSGC), payload);
  if (!mail) return ERROR_INVALID_PARAMETER;
  SvcTrcWrite(ctx.trace, *mail, TrcKind(TraceFileOf(s), TrcRecord::Mailslot, TrcDir::Out), s.number);
  char name[64];
  std::snprintf(name, sizeof name, ktr::msg::kSvcMsgctlSlotFormat, static_cast<int>(number));
  const DWORD rc = s.slotWriters.Write(name, *mail);
  if (rc != 0) WriteThreadEvent(ctx.settings.EventLogMode, Class(MslotClass::SMSGC), rc, *mail);
  return rc;
}

// Takes one delivery mail. Mail that can't be decoded is dropped without an answer, since there is
// no message id to answer for. Otherwise the slot gets a DeliveryResult, unless the link is
// already marked as reported.
void SndNoticeToSession(SessionSlot& s, std::span<const BYTE> mail) {
  const auto h = ktr::msg::DecodeMslotHeader(mail);
  if (!h) return;
  auto link = DecodeNoticeLink(mail.subspan(ktr::msg::kMslotHeaderSize, h->payloadLength));
  if (!link) return;
  DWORD status = kDeliveryShown;
  NoticeLink* taken = nullptr;
  MsgBlockPtr block;
  if (!s.IsOpen()) {
    status = kDeliveryNotOpen;
  } else if (!(block = BlockOf(s, link->id))) {
    status = kDeliveryNotFound;
  } else {
    DWORD error = 0;
    s.ctx->store.StoreMsg(s.identity.present ? &s.identity : nullptr, s.clientAddress, s.ownAddress, block->msg,
                          error);
    ++block->msg.receivedCount;
    // The notice joins pending before any push, because PushNotice relies on the sequence number
    // that AddPending assigns.
    taken = &AddPending(s, *link);
    // A client that isn't waiting gets nothing now. With no notice out, its next wait pushes this
    // one from pending; with one out, that wait has to bring a summary instead.
    if (!Waiting(s)) {
      if (s.outSeq != 0) s.flags |= kSessSummaryDue;
    } else {
      status = PushNotice(s, *block, *taken);
    }
  }
  if (!(link->flags & kLinkReported)) {
    NotifySlot(s, Code(MslotCode::DeliveryResult), link->id, StatusAndAddress(status, s.clientAddress));
    // The mark goes on the copy held in pending, not on link, so that RcvWaitForNotice doesn't
    // send a second DeliveryResult.
    if (taken) taken->flags |= kLinkReported;
  }
}

DWORD PushNotice(SessionSlot& s, MsgCtlBlock& block, NoticeLink& notice) {
  // One notice at a time is out. outSeq is set before the send, and SendPush puts it back to 0 if
  // the send fails.
  if (s.outSeq == 0 && !AnyShown(s)) {
    s.outSeq = notice.seq;
    return SendPush(s, block, notice, 2);
  }
  // A notice is out or shown: a summary may tell the client that more wait.
  std::vector<BYTE> packet;
  if (IsQuery(s)) {
    // Returning 0 with nothing sent leaves kSessWaiting set, so the client's request stays open
    // for a later push.
    if (!s.changeMark) return 0;
    // The first word is built as in SndSummary: 1 for more waiting plus 2 for a change gives 3.
    // The second counts the arrivals since the last count push, which is why it is reset
    // afterwards.
    const std::array<DWORD, 2> pair{3, s.waitingCount};
    packet = MscpPutCountPush(1, &pair);
    s.changeMark = false;
    s.waitingCount = 0;
  } else {
    // These sessions are told once that more wait. SndSummary clears the mark when it finds that
    // nothing more waits, and then they can be told again.
    if (s.flags & kSessMoreTold) return 0;
    packet = MscpPutCountPush(1, nullptr);
  }
  s.flags |= kSessMoreTold;
  if (Send(s, packet) != 0) return 1;
  s.flags &= ~kSessWaiting;
  return 0;
}

// Pushes the notice that the operator moved to. Unlike PushNotice it doesn't look at outSeq or at
// shown notices, so a notice shown earlier can be sent again.
DWORD PushChosenNotice(SessionSlot& s, MsgCtlBlock& block, NoticeLink& notice) {
  s.outSeq = notice.seq;
  if (SendPush(s, block, notice, 5) != 0) return 1;
  s.changeMark = true;
  return 0;
}

// Withdraws a shown notice from the client and acknowledges the withdrawal to the slot on both
// paths, with status 1 when the send failed. Callers must not acknowledge it again.
DWORD PushCancel(SessionSlot& s, const NoticeLink& cancel) {
  std::array<BYTE, 16> id{};
  ktr::mscp::MscpCursor c(id);
  c.PutMsgId(cancel.id);
  if (Send(s, ktr::mscp::BuildMscpPacket(3, 4, 0, 0, id)) != 0) {
    NotifySlot(s, Code(MslotCode::WithdrawAck), cancel.id, StatusOnly(1));
    return 1;
  }
  NoticeEvent(s, kEvtCancelSent, cancel.id);
  s.flags &= ~kSessWaiting;
  // The withdrawal uses up this wait, so the new state of the list is told at the next one.
  s.flags |= kSessSummaryDue;
  // A slot that is gone does not end the client's session.
  NotifySlot(s, Code(MslotCode::WithdrawAck), cancel.id, StatusOnly(0));
  return 0;
}

// Tells the client whether more notices wait and, on success, ends its wait.
DWORD SndSummary(SessionSlot& s) {
  s.flags &= ~kSessSummaryDue;
  // Both conditions count: three pending with two unsent give option 1, while a single unsent
  // notice gives 0, as there is nothing beside it.
  const bool more = s.pending.size() > 1 && s.unsent >= 1;
  const WORD option = more ? 1 : 0;
  if (more)
    s.flags |= kSessMoreTold;
  else
    s.flags &= ~kSessMoreTold;
  std::vector<BYTE> packet;
  if (IsQuery(s)) {
    // Bit 0 repeats the option and bit 1 says that the list changed: a change with nothing more
    // waiting gives 2.
    const std::array<DWORD, 2> pair{static_cast<DWORD>(option | (s.changeMark ? 2 : 0)), s.waitingCount};
    packet = MscpPutCountPush(option, &pair);
    s.changeMark = false;
    s.waitingCount = 0;
  } else {
    packet = MscpPutCountPush(option, nullptr);
  }
  if (const DWORD rc = Send(s, packet); rc != 0) return rc;
  s.flags &= ~kSessWaiting;
  return 0;
}

// Answers the client's wait with at most one packet, tried in this order: a queued withdrawal, a
// summary, the chosen notice, the first pending one. If none applies, kSessWaiting stays set and a
// later delivery or withdrawal answers the request.
DWORD RcvWaitForNotice(SessionSlot& s) {
  s.flags |= kSessWaiting;
  if (!s.cancels.empty()) {
    const NoticeLink c = s.cancels.front();
    s.cancels.pop_front();
    const DWORD rc = PushCancel(s, c);
    // PushCancel clears the flag only when its send succeeds; here the wait ends after a failed
    // send as well.
    s.flags &= ~kSessWaiting;
    return rc;
  }
  // A query session is owed a summary after any change of its list, the others only when
  // kSessSummaryDue was set.
  const bool summaryDue = IsQuery(s) ? s.changeMark : (s.flags & kSessSummaryDue) != 0;
  if (summaryDue) {
    if (const DWORD rc = SndSummary(s); rc != 0) return rc;
  }
  // A summary that was sent has used up the request, so a notice must wait for the next one.
  if (!Waiting(s)) return 0;
  if (s.chosenSeq != 0) {
    const auto it = FindBySeq(s.pending, s.chosenSeq);
    // The choice is used up even when its notice or message has gone, so a stale number isn't
    // looked up at each wait.
    s.chosenSeq = 0;
    MsgBlockPtr block = it != s.pending.end() ? BlockOf(s, it->id) : nullptr;
    if (block) {
      const DWORD rc = PushChosenNotice(s, *block, *it);
      s.flags |= kSessSummaryDue;
      return rc;
    }
    // The link outlived its message: it is dropped with its counts, and the client gets a summary
    // in place of the notice.
    if (it != s.pending.end()) {
      DropPendingCounts(s, *it);
      s.pending.erase(it);
    }
    return SndSummary(s);
  }
  // The client still has a notice to deal with, so the request stays open.
  if (s.outSeq != 0) return 0;
  bool dropped = false;
  // Links whose message is gone are removed on the way. The first one with a live message decides
  // the outcome, and the loop goes no further.
  for (auto it = s.pending.begin(); it != s.pending.end();) {
    MsgBlockPtr block = BlockOf(s, it->id);
    if (!block) {
      DropPendingCounts(s, *it);
      it = s.pending.erase(it);
      dropped = true;
      continue;
    }
    if (it->shown) return 0;  // shown already: the wait goes on
    const DWORD rc = PushNotice(s, *block, *it);
    if (it->kind == kKindWantsAnswer && !(it->flags & kLinkReported)) {
      NotifySlot(s, Code(MslotCode::DeliveryResult), it->id, StatusAndAddress(rc, s.clientAddress));
      it->flags |= kLinkReported;
    }
    s.flags |= kSessSummaryDue;
    return rc;
  }
  // Notices whose messages went: the client learns how things stand. With
  // nothing pending the request waits.
  return dropped ? SndSummary(s) : 0;
}

// Withdraws one message from the session. The slot's WithdrawAck goes out at once unless an open
// client shows the notice; then PushCancel sends it together with the withdrawal, or
// ReleaseSessionNotices does if the session ends first.
void RcvMessageCancel(SessionSlot& s, std::span<const BYTE> mail) {
  const auto h = ktr::msg::DecodeMslotHeader(mail);
  if (!h || h->payloadLength < ktr::mscp::kMessageIdSize) return;
  const MessageId id =
      ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(mail.data() + ktr::msg::kMslotHeaderSize, 16));
  Trace(s, "RcvMessageCancel Start\n");
  const auto it = FindById(s.pending, id);
  // The notice may have been answered before the withdrawal came. The slot still gets a reply,
  // with the status for not found.
  if (it == s.pending.end()) {
    NotifySlot(s, Code(MslotCode::WithdrawAck), id, StatusOnly(kDeliveryNotFound));
    Trace(s, "RcvMessageCancel CheckEnd\n");
    return;
  }
  // A copy is needed: the list entry is erased below, while its id and sequence number are used
  // until the end.
  const NoticeLink cancel = *it;
  const bool wasOut = s.outSeq == cancel.seq;
  const bool shown = wasOut || cancel.shown;
  s.pending.erase(it);
  // This frees the session for its next notice; a chosen number that points at the erased link
  // goes as well.
  if (wasOut) s.outSeq = 0;
  if (s.chosenSeq == cancel.seq) s.chosenSeq = 0;
  if (s.expected) --s.expected;
  if (s.received) --s.received;
  s.changeMark = true;
  // The session's own counts above are corrected even without a block; the stored answer and the
  // delivery count need one.
  if (MsgBlockPtr block = BlockOf(s, id)) {
    if (s.unsent && !cancel.shown) --s.unsent;
    StoreOwnAnswer(s, *block, kReplyWithdrawn, IsQuery(s));
    char line[96];
    std::snprintf(line, sizeof line, "RcvMessageCancel Search %08u %08u\n", block->deliveryCount,
                  block->msg.receivedCount);
    Trace(s, line);
    LowerDelivery(s, *block);
  }
  Trace(s, "RcvMessageCancel CheckEnd\n");
  if (!s.IsOpen()) {
    NotifySlot(s, Code(MslotCode::WithdrawAck), id, StatusOnly(kDeliveryNotOpen));
    return;
  }
  if (!shown) {
    NotifySlot(s, Code(MslotCode::WithdrawAck), id, StatusOnly(0));
    // Another notice is out, so the client may have been told of this one as waiting; a summary
    // corrects that, now or at the next wait.
    if (s.outSeq != 0) {
      s.flags |= kSessSummaryDue;
      if (Waiting(s)) SndSummary(s);
    }
    return;
  }
  // The client shows it: it is withdrawn from the client first, now or at
  // its next wait.
  if (Waiting(s)) {
    PushCancel(s, cancel);
    s.flags &= ~kSessWaiting;
  } else {
    s.cancels.push_back(cancel);
  }
}

// Takes the operator's answer to a shown notice. False means that nothing was changed: the request
// is under 32 bytes, the message or link is gone, or the notice isn't shown.
bool TakeWriteOperation(SessionSlot& s, std::span<const BYTE> request) {
  if (request.size() < 32) return false;
  const MessageId id = ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(request.data(), 16));
  MsgBlockPtr block = BlockOf(s, id);
  const auto it = FindById(s.pending, id);
  if (!block || it == s.pending.end() || it->shown != 1) return false;
  char line[128];
  std::snprintf(line, sizeof line, "RcvWriteOpCommand %08x %08u %08u", it->seq, block->deliveryCount,
                block->msg.receivedCount);
  Trace(s, line);
  std::array<BYTE, kAnswerRecordSize> answer{};
  std::copy_n(request.begin(), 16, answer.begin());
  // Fourteen bytes, not sixteen: bytes 30 and 31 of the record are the query mark and must not
  // come from the request.
  std::copy_n(request.begin() + 16, 14, answer.begin() + kSummaryAt);
  if (IsQuery(s)) ktr::bytes::PutLe16(answer.data() + kSummaryAt + 14, 1);
  s.ctx->store.StoreMsgAnswered(answer, block->msg);
  // unsent isn't touched, because SendPush lowered it when the notice was shown.
  it->shown = 0;
  if (LowerDelivery(s, *block)) {
    WriteSvcEvent(s.ctx->settings.EventLogMode, kEvtAnswerReleased, 1, request[17]);
    // The block has left the list; dropping the pointer makes the trace line below print a null
    // address.
    block.reset();
  }
  std::snprintf(line, sizeof line, "RcvWriteOpCommand %p", static_cast<const void*>(block.get()));
  Trace(s, line);
  // The kind is read before the erase, as it decides afterwards whether the slot is told. Answers
  // to other kinds are only stored.
  const WORD kind = it->kind;
  s.outSeq = 0;
  if (s.chosenSeq == it->seq) s.chosenSeq = 0;
  s.pending.erase(it);
  if (s.expected) --s.expected;
  if (s.received) --s.received;
  s.changeMark = true;
  if (kind == kKindWantsAnswer) {
    // id, u32 0, the button (request byte 17), the answer form (16), byte 18
    // and 0, the page words, the choice, 2 bytes, the third page word.
    std::array<BYTE, 24> rest{};
    // NotifySlot puts the 16-byte id in front, so rest[4] becomes byte 20 of the payload. A
    // request of 32 to 35 bytes has no third page word, and the last four bytes stay 0.
    rest[4] = request[17];
    rest[5] = request[16];
    rest[6] = request[18];
    std::copy_n(request.begin() + 20, 8, rest.begin() + 8);
    std::copy_n(request.begin() + 28, 2, rest.begin() + 16);
    if (request.size() >= 36) std::copy_n(request.begin() + 32, 4, rest.begin() + 20);
    NotifySlot(s, Code(MslotCode::Answer), id, rest);
  }
  return true;
}

// Takes the operator's move to another notice. A plain notice counts as acknowledged by the move
// and leaves the list; one of another kind stays pending.
bool TakeMessageChange(SessionSlot& s, std::span<const BYTE> request) {
  if (request.size() < 20) return false;
  const MessageId id = ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(request.data(), 16));
  const DWORD change = ktr::bytes::GetLe32(request.data() + 16);
  MsgBlockPtr block = BlockOf(s, id);
  const auto it = FindById(s.pending, id);
  if (!block || it == s.pending.end() || it->shown != 1) return false;
  char line[128];
  std::snprintf(line, sizeof line, "RcvWriteMsgChgCommand %08x %08u %08u", it->seq, block->deliveryCount,
                block->msg.receivedCount);
  Trace(s, line);
  const bool isNotice = it->kind == kKindNotice;
  if (isNotice) {
    // A notice is answered for the client with the acknowledge button.
    std::array<BYTE, kAnswerRecordSize> answer{};
    std::copy_n(request.begin(), 16, answer.begin());
    answer[kSummaryAt] = 1;
    answer[kSummaryAt + 1] = kReplyForUser;
    answer[kSummaryAt + 3] = 1;
    if (IsQuery(s)) ktr::bytes::PutLe16(answer.data() + kSummaryAt + 14, 1);
    s.ctx->store.StoreMsgAnswered(answer, block->msg);
    if (LowerDelivery(s, *block)) {
      WriteSvcEvent(s.ctx->settings.EventLogMode, kEvtAnswerReleased, 1, kReplyForUser);
      block.reset();
    }
  }
  // The neighbour is found before the erase, which would invalidate the iterator. With 4, 5 and 6
  // pending and 5 shown, change 1 chooses 6 and change 2 chooses 4. At either end the choice is 0,
  // and other change values leave it as it was.
  if (change == 1) {
    const auto next = std::next(it);
    s.chosenSeq = next != s.pending.end() ? next->seq : 0;
  } else if (change == 2) {
    s.chosenSeq = it != s.pending.begin() ? std::prev(it)->seq : 0;
  }
  // Clearing this lets the next wait push again; the chosen notice, if there is one, goes first.
  s.outSeq = 0;
  if (isNotice) {
    s.pending.erase(it);
    if (s.expected) --s.expected;
    if (s.received) --s.received;
  }
  std::snprintf(line, sizeof line, "RcvWriteMsgChgCommand %p", static_cast<const void*>(block.get()));
  Trace(s, line);
  return true;
}

// Gives a new session the held messages addressed to its client. They are only queued as pending
// here; the client gets them through its later waits.
void TakeOverHeld(SessionSlot& s) {
  ServiceContext& ctx = *s.ctx;
  MsgList& held = ctx.registry.held;
  if (!s.clientEntry || !s.deliveryList) return;
  const bool oldLibrary = s.kind.load() == kSessionOldLibrary;
  for (auto it = held.begin(); it != held.end();) {
    MsgCtlBlock& b = **it;
    // Application messages go to old-library sessions and all others to the remaining kinds; the
    // rest stay held for a fitting session.
    if (b.IsApplication() != oldLibrary) {
      ++it;
      continue;
    }
    bool match = false;
    BYTE route = 0;
    for (DWORD j = 0; j < b.destCount && b.destAddrs[j] != 0; ++j) {
      // The list ends at destCount or at the first zero: in {A, B, 0} the last address is B. For a
      // session in a user group, that last one is compared with the session's own address and the
      // owner with the group's user name; the earlier ones are compared with the client's address.
      const bool last = j + 1 == b.destCount || b.destAddrs[j + 1] == 0;
      if (last && s.userGroup) {
        match = SameTextNoCase(b.owner, s.userGroup->userName) && b.destAddrs[j] == s.ownAddress;
        route = 1;
      } else {
        match = b.destAddrs[j] == s.clientEntry->clientAddress;
        route = last ? 2 : 0;
      }
      if (match) break;
    }
    if (!match) {
      ++it;
      continue;
    }
    // The pointer is copied before the erase so that the block outlives its place in the held
    // list.
    MsgBlockPtr block = *it;
    it = held.erase(it);
    // The route is set before StoreMsg so that the message is stored with it.
    block->msg.routeKind = route;
    block->msg.receivedCount = 0;
    DWORD error = 0;
    ctx.store.StoreMsg(s.identity.present ? &s.identity : nullptr, s.clientAddress, s.ownAddress, block->msg, error);
    block->deliveryCount = 1;
    block->msg.receivedCount = 1;
    s.deliveryList->push_back(block);
    // AddPending raises received, so expected rises with it; a difference would make
    // CollectInFlight look for mail that was never sent.
    ++s.expected;
    AddPending(s, block->Link());
    // A slot that is gone does not refuse the new client.
    NotifySlot(s, Code(MslotCode::LateDelivery), block->msg.messageId, StatusAndAddress(0, s.clientAddress));
  }
}

// Takes the deliveries that were counted for the session but still lie in its mailslot. With
// expected 3 and received 1 it reads until two are accounted for or the mails present at the start
// run out.
void CollectInFlight(SessionSlot& s) {
  if (s.expected <= s.received) return;
  DWORD maxSize = 0, next = 0, waiting = 0, timeout = 0;
  if (KLOR_GetMailslotInfo(s.slotRead, &maxSize, &next, &waiting, &timeout) != 0) waiting = 0;
  std::vector<std::vector<BYTE>> others;
  for (DWORD k = 0; k < waiting && s.expected > s.received; ++k) {
    HGLOBAL block = nullptr;
    DWORD got = 0;
    KLOR_SENDER sender{};
    if (KLOR_ReadMailslot2From(s.slotRead, GPTR, &block, &got, &sender) != 0) break;
    std::vector<BYTE> mail(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + got);
    GlobalFree(block);
    const auto h = ktr::msg::DecodeMslotHeader(mail);
    // Malformed mail and mail from another process is discarded, not put back.
    if (!h || !ktr::msg::IsWellFormed(*h, got) || sender.processId != OwnProcessId()) continue;
    if (h->srcClass != Class(MslotClass::SMSGC) || h->code != Code(MslotCode::Delivery)) {
      others.push_back(std::move(mail));
      continue;
    }
    auto link = DecodeNoticeLink(std::span<const BYTE>(mail).subspan(ktr::msg::kMslotHeaderSize, h->payloadLength));
    if (!link) continue;
    if (MsgBlockPtr b = BlockOf(s, link->id)) {
      DWORD error = 0;
      s.ctx->store.StoreMsg(s.identity.present ? &s.identity : nullptr, s.clientAddress, s.ownAddress, b->msg,
                            error);
      ++b->msg.receivedCount;
      // The result is sent to the slot just below, so the link is marked as reported at once.
      AddPending(s, *link).flags |= kLinkReported;
    } else if (s.expected) {
      // The message is gone and will never be received, so expecting it would keep the loop
      // reading.
      --s.expected;
    }
    NotifySlot(s, Code(MslotCode::DeliveryResult), link->id, StatusAndAddress(0, s.clientAddress));
  }
  // Other mail is written back only after the loop, in its old order, so that the loop can't read
  // it a second time.
  for (const auto& m : others) {
    DWORD written = 0;
    KLOR_WriteMailslot(s.slotWrite, m.data(), static_cast<DWORD>(m.size()), &written);
  }
  // What wasn't found is no longer expected, which leaves the two counts equal.
  s.expected = s.received;
}

// Gives back everything the session holds. When the whole service stops, the same counts and
// records are settled but no slot is notified.
void ReleaseSessionNotices(SessionSlot& s, bool serviceStops) {
  // The cancels gave their deliveries back when they were taken.
  for (const NoticeLink& c : s.cancels)
    if (!serviceStops) NotifySlot(s, Code(MslotCode::WithdrawAck), c.id, StatusOnly(kDeliveryNotOpen));
  s.cancels.clear();
  for (const NoticeLink& n : s.pending) {
    if (s.received) --s.received;
    if (s.expected) --s.expected;
    s.changeMark = true;
    MsgBlockPtr block = BlockOf(s, n.id);
    if (!block) continue;
    if (s.unsent && !n.shown) --s.unsent;
    if (block->deliveryCount) --block->deliveryCount;
    if (block->msg.receivedCount) --block->msg.receivedCount;
    // Only the last session to hold the message stores the closing answer, and it does so before
    // the block is removed below.
    if (block->deliveryCount == 0) StoreOwnAnswer(s, *block, kReplyClosed, false);
    if (!serviceStops && n.kind == kKindWantsAnswer)
      NotifySlot(s, Code(MslotCode::DeliveryNoAnswer), n.id, StatusOnly(2));
    if (block->deliveryCount == 0 && s.deliveryList) RemoveBlock(*s.deliveryList, n.id);
  }
  s.pending.clear();
  s.outSeq = 0;
  s.chosenSeq = 0;
  // This comes last because BlockOf needs the list in the loop above; from here on it returns
  // null.
  s.deliveryList = nullptr;
}

// Answers the pending plain notices of the user's matching query sessions in one go, not only
// those of the calling session.
void ReplyNoticeForUser(SessionSlot& s, std::span<const BYTE> request) {
  ServiceContext& ctx = *s.ctx;
  SessionRegistry& reg = ctx.registry;
  // Bit 0 of the u32 at byte 8 limits the work to the requester index at byte 16. A request
  // shorter than 12 bytes has no filter and covers all requesters.
  const bool filter = request.size() >= 12 && (ktr::bytes::GetLe32(request.data() + 8) & 1);
  const WORD requester = request.size() >= 18 ? ktr::bytes::GetLe16(request.data() + 16) : 0;
  std::vector<SessionSlot*> sessions;
  // With bit 0 of QSMode set, sessions are gathered by user name; otherwise they come from the
  // first query client whose identity matches.
  if (ctx.settings.QSMode & 1) {
    for (const auto& g : reg.groups)
      if (SameTextNoCase(g->userName, s.userName)) sessions = g->sessions;
  } else {
    for (const auto& e : reg.clients) {
      if (e->kind == kSessionQuery && MatchIdentity(0, e->identity, e->clientAddress, s.identity, s.clientAddress)) {
        sessions = e->sessions;
        break;
      }
    }
  }
  for (SessionSlot* t : sessions) {
    if (!IsQuery(*t) || !MatchIdentity(1, t->identity, t->ownAddress, s.identity, s.ownAddress)) continue;
    bool lost = false;
    for (auto it = t->pending.begin(); it != t->pending.end();) {
      MsgBlockPtr block = it->kind == kKindNotice ? FindBlock(reg.shared, it->id) : nullptr;
      if (!block || (filter && block->msg.requesterIndex != requester)) {
        ++it;
        continue;
      }
      std::array<BYTE, kAnswerRecordSize> answer{};
      ktr::mscp::PutHostMessageId(block->msg.messageId, std::span<BYTE, 16>(answer.data(), 16));
      answer[kSummaryAt + 1] = kReplyForUser;
      ktr::bytes::PutLe16(answer.data() + kSummaryAt + 14, 1);
      ctx.store.StoreMsgAnswered(answer, block->msg);
      // The notice now out at that session is recorded as answered but keeps its place and counts,
      // since its client is still showing it.
      if (it->seq == t->outSeq) {
        ++it;
        continue;
      }
      DropPendingCounts(*t, *it);
      t->flags |= kSessSummaryDue;
      if (block->deliveryCount) --block->deliveryCount;
      if (block->msg.receivedCount) --block->msg.receivedCount;
      if (block->deliveryCount == 0) RemoveBlock(reg.shared, block->msg.messageId);
      if (t->chosenSeq == it->seq) t->chosenSeq = 0;
      it = t->pending.erase(it);
      lost = true;
    }
    // One summary after the loop covers all the notices removed; a session that isn't waiting has
    // kSessSummaryDue set for its next wait.
    if (lost && Waiting(*t)) SndSummary(*t);
  }
}

void DrainSessionMail(SessionSlot& s, bool serviceStops) {
  for (;;) {
    LPVOID block = nullptr;
    DWORD size = 0, waiting = 0;
    if (MscpMslotRead2(s.slotRead, &block, &size, &waiting) != 0 || waiting == 0) return;
    const std::span<const BYTE> mail(static_cast<const BYTE*>(block), size);
    const auto h = ktr::msg::DecodeMslotHeader(mail);
    // A delivery or withdrawal that came after the session's last look is
    // answered, so that its slot does not wait for ever.
    if (!serviceStops && h && ktr::msg::IsWellFormed(*h, size) && h->srcClass == Class(MslotClass::SMSGC) &&
        h->payloadLength >= ktr::mscp::kMessageIdSize) {
      const auto payload = mail.subspan(ktr::msg::kMslotHeaderSize, h->payloadLength);
      if (h->code == Code(MslotCode::Delivery)) {
        if (auto link = DecodeNoticeLink(payload))
          NotifySlot(s, Code(MslotCode::DeliveryResult), link->id, StatusAndAddress(kDeliveryNotOpen, s.clientAddress));
      } else if (h->code == Code(MslotCode::Withdraw)) {
        const MessageId id = ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(payload.data(), 16));
        NotifySlot(s, Code(MslotCode::WithdrawAck), id, StatusOnly(kDeliveryNotOpen));
      }
    }
    // mail, h's payload and the spans above point into this block, so it is freed only after the
    // answer is sent.
    GlobalFree(block);
  }
}

// Removes the in-memory block of a stored notice and returns whether one was found. The shared
// list is tried first, then the clients of the one kind that the entry points to.
bool ReclaimStoredNotice(ServiceContext& ctx, const MsgIndexEntry& entry) {
  SessionRegistry& reg = ctx.registry;
  if (RemoveBlock(reg.shared, entry.messageId)) return true;
  DWORD kind = kSessionNotice;
  // The query mark is tested before the application bit, so an entry with both is looked for among
  // query clients.
  if (entry.QsWord() == 1)
    kind = kSessionQuery;
  else if (entry.messageId.slotWord & ktr::msg::kKindApplication)
    kind = kSessionOldLibrary;
  for (auto& e : reg.clients)
    if (e->kind == kind && RemoveBlock(e->messages, entry.messageId)) return true;
  return false;
}

// ---- the session engine: the built-in one is this delivery ----

void SessionEngine::SessionMail(SessionSlot& s, std::span<const BYTE> mail) {
  const auto h = ktr::msg::DecodeMslotHeader(mail);
  if (!h) return;
  if (h->code == Code(MslotCode::Delivery))
    SndNoticeToSession(s, mail);
  else if (h->code == Code(MslotCode::Withdraw))
    RcvMessageCancel(s, mail);
}
// True means that the client's wait was answered. A failed push can leave the flag set and return
// false, so callers have to look at result too.
bool SessionEngine::PushNext(SessionSlot& s, DWORD& result) {
  result = RcvWaitForNotice(s);
  return !(s.flags & kSessWaiting);
}
bool SessionEngine::WriteOperation(SessionSlot& s, std::span<const BYTE> request) {
  return TakeWriteOperation(s, request);
}
bool SessionEngine::MessageChange(SessionSlot& s, std::span<const BYTE> request) {
  return TakeMessageChange(s, request);
}
void SessionEngine::ReleaseSession(SessionSlot& s, bool serviceStops) { ReleaseSessionNotices(s, serviceStops); }

SessionEngine& DefaultSessionEngine() {
  // The methods above keep their state in the SessionSlot, so one instance, built at the first
  // call, serves every session.
  static SessionEngine engine;
  return engine;
}

}  // namespace zt4k
