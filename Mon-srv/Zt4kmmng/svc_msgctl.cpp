/*
 * Runs conversations, each in a numbered slot with its own mailslot and thread. The main thread
 * claims a slot on a START, starts MsgCtlThread, and later frees the slot on END, on the thread's
 * ended record or when the service stops. The thread reads mail one at a time through ReadSlotMail
 * and passes it to the engine, whose nonzero result ends the conversation. Both sides share the
 * slot under ReqHandleSection, and a slot with a started thread is cleared only after that thread
 * is joined, never while the lock is held during the join.
 */
#include "Mon-srv/Zt4kmmng/svc_msgctl.h"

#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_mslot.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_trace.h"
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

// The reply of a conversation goes to a sender's inbox, under
// "\\.\mailslot\zt4kktr\" and without "..", or, for a conversation that
// a linkage session relays, to that session's own mailslot.
constexpr std::string_view kSenderPrefix = "\\\\.\\mailslot\\zt4kktr\\";
constexpr std::string_view kLinkagePrefix = "\\\\.\\mailslot\\zt4kklor\\svc_msgsnd.";

// The strict size test means a name equal to the prefix does not match: at least one character
// must follow it. It also keeps std::equal from reading past the end of a shorter text.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// The session form needs both this process as the writer and exactly three digits after the
// prefix: "svc_msgsnd.007" passes, "svc_msgsnd.07" and "svc_msgsnd.0071" do not. Digits are
// compared by range, so the locale plays no part.
bool ReplyNameAllowed(std::string_view name, DWORD writerProcessId) {
  if (StartsWithNoCase(name, kSenderPrefix)) return name.find("..") == std::string_view::npos;
  if (!StartsWithNoCase(name, kLinkagePrefix) || writerProcessId != OwnProcessId()) return false;
  const std::string_view number = name.substr(kLinkagePrefix.size());
  return number.size() == 3 && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string SlotMailslotName(DWORD number) {
  char name[64];
  std::snprintf(name, sizeof name, ktr::msg::kSvcMsgctlSlotFormat, static_cast<int>(number));
  return name;
}

DWORD WriteMail(HANDLE handle, std::span<const BYTE> mail) {
  DWORD written = 0;
  return KLOR_WriteMailslot(handle, mail.data(), static_cast<DWORD>(mail.size()), &written);
}

// Closes the slot's handles and clears it. The caller holds ReqHandleSection
// and has waited for the slot's thread.
void FreeSlotLocked(MsgCtlSlot& slot) {
  KLOR_CloseMailslot(slot.slotRead);
  KLOR_CloseMailslot(slot.slotWrite);
  KLOR_CloseMailslot(slot.replyHandle);
  const DWORD number = slot.number;
  slot.thread = ktr::Thread();
  slot.work.reset();
  slot = MsgCtlSlot{};
  slot.number = number;
}

// The join must come before the lock: the slot's thread takes ReqHandleSection for its last look
// at the slot, so joining with the lock held would leave both waiting for each other.
void WaitAndFree(ServiceContext& ctx, MsgCtlSlot& slot) {
  if (slot.thread.Started()) slot.thread.Join();
  std::lock_guard lock(ctx.ReqHandleSection);
  FreeSlotLocked(slot);
}

// The service's own endpoints write into a slot's mailslot only from inside
// the service.
bool TrustedMail(WORD srcClass, const KLOR_SENDER& sender) {
  const bool own = srcClass == Class(MslotClass::ControlHandler) || srcClass == Class(MslotClass::SMAIN) ||
                   srcClass == Class(MslotClass::AcceptCtl) || srcClass == Class(MslotClass::SMSGC) ||
                   srcClass == Class(MslotClass::Session) || srcClass == Class(MslotClass::SessionReader);
  return !own || sender.processId == OwnProcessId();
}

// The slot-ended record to "svc_main.req".
void NotifySlotEnd(ServiceContext& ctx, DWORD number, DWORD error) {
  const auto record = ktr::msg::MakeEndedRecord(MslotClass::SMSGC, MslotClass::SMAIN, number, error);
  std::lock_guard lock(ctx.mainWriteLock);
  if (ctx.mainWrite) WriteMail(ctx.mainWrite, record);
}

void DropHeldMessages(ServiceContext& ctx, DWORD number) {
  std::lock_guard lock(ctx.MsgQueCtlSection);
  ctx.registry.held.remove_if([number](const MsgBlockPtr& b) { return b->slotNumber == number; });
}

// The thread's whole life: set up the work area and buffer, answer the START, serve mail until
// END, stop or an error, then report. The return value is the error that ended the conversation,
// or 0.
DWORD MsgCtlThread(MsgCtlSlot& slot) {
  ServiceContext& ctx = *slot.ctx;
  const DWORD mode = ctx.settings.EventLogMode;
  auto work = std::make_unique<MsgCtlWork>();
  MsgCtlWork& w = *work;
  DWORD number = 0;
  {
    // OpenMsgCtlSlot starts this thread while it holds the same lock, so getting past this line
    // means that the handles, kind mask, host name and thread object are all stored in the slot.
    std::lock_guard lock(ctx.ReqHandleSection);
    slot.work = std::move(work);
    number = slot.number;
  }
  MsgCtlEngine& engine = ctx.engine ? *ctx.engine : DefaultMsgCtlEngine();

  DWORD allocError = 0;
  HGLOBAL block = GlobalAlloc(GPTR, kMsgCtlBufferSize);
  if (!block) {
    allocError = GetLastError();
    WriteThreadEvent(mode, Class(MslotClass::SMSGC), allocError, "MsgCtlThread-GlobalAlloc");
  }
  const std::span<BYTE> buffer(static_cast<BYTE*>(block), block ? kMsgCtlBufferSize : 0);

  // The reply goes out even when the buffer could not be allocated, so the sender learns the error
  // instead of waiting for an answer.
  const auto startRep = ktr::msg::EncodeStartReply({number, allocError, ktr::msg::kSlotCapabilities});
  const DWORD repError = SmcReplyToSender(slot, Code(MslotCode::StartRep), 0, startRep);

  DWORD error = 0;
  bool failed = false;
  if (allocError != 0) {
    NotifySlotEnd(ctx, number, allocError);
    std::lock_guard lock(ctx.ReqHandleSection);
    slot.endedNotified = true;
    slot.threadDone = true;
    return allocError;
  }
  // A sender that cannot be reached at the first reply skips the read loop altogether and goes
  // through the same ending as a later failure.
  if (repError != 0) {
    error = repError;
    failed = true;
  }

  while (!failed) {
    std::span<BYTE> mail;
    MslotHeader hdr;
    if (const DWORD rc = ReadSlotMail(slot, buffer, mail, hdr); rc != 0) {
      WriteThreadEvent(mode, Class(MslotClass::SMSGC), rc, "MsgCtlThread-ReadMailslot");
      error = rc;
      failed = true;
      break;
    }
    // The payload is a view into the thread's one buffer, so it and the mail are valid only until
    // the next read. The engine must copy what it wants to keep.
    const std::span<BYTE> payload = mail.subspan(ktr::msg::kMslotHeaderSize, hdr.payloadLength);
    DWORD result = 0;
    bool leave = false;
    switch (static_cast<MslotCode>(hdr.code)) {
      case MslotCode::End: {
        if (payload.size() >= 4) ktr::bytes::PutLe32(payload.data(), 0);
        BYTE status[4] = {};
        result = SmcReplyToSender(slot, Code(MslotCode::EndReply), 0, status);
        // Draining comes after the reply, so the sender does not wait for it. It runs even if the
        // reply failed; that result is looked at after the switch.
        engine.JunkMails(slot);
        leave = true;
        break;
      }
      case MslotCode::Sndm:
        result = engine.SndMsg(slot, mail);
        break;
      case MslotCode::Canm:
        result = engine.CancelMsg(slot, mail);
        break;
      case MslotCode::LateDelivery:
        result = engine.LateDelivery(slot, mail);
        break;
      case MslotCode::Answer:
        result = engine.RcvAnswer(slot, mail);
        break;
      case MslotCode::DeliveryNoAnswer:
        result = engine.DeliveryEnd(slot, mail);
        break;
      case MslotCode::Stop:
        result = engine.Stop(slot);
        leave = true;
        break;
      default:
        break;  // the engine reads the codes it waits for itself
    }
    // A reply the sender could not take ends the conversation too, even on END.
    if (result != 0 && hdr.code != Code(MslotCode::Stop)) {
      error = result;
      failed = true;
      break;
    }
    // Besides END and stop, the engine can end the loop by setting kWorkFinished. In these cases
    // failed stays false, so no SVCSTP is sent from here.
    if (leave || (w.state & kWorkFinished)) break;
  }
  // A message still held for a client that has not come goes with its
  // conversation: a later take-over would report to a slot that serves
  // another message by then.
  DropHeldMessages(ctx, number);

  // The result of this write is ignored: the conversation is over whether or not the sender can
  // still be reached.
  if (failed) {
    BYTE payload[4];
    ktr::bytes::PutLe32(payload, error);
    SmcReplyToSender(slot, Code(MslotCode::SvcStp), 0, payload);
  }
  GlobalFree(block);
  // The last look at the slot: the main thread frees it on the ended record,
  // or (END not handed over) this thread asks for that now.
  bool notify = failed;
  {
    std::lock_guard lock(ctx.ReqHandleSection);
    if (slot.orphaned) notify = true;
    // The flag is set before the record is written, since MsgCtlSlotEnded ignores a record for a
    // slot whose flag is still false.
    slot.endedNotified = notify;
    slot.threadDone = true;
  }
  if (notify) NotifySlotEnd(ctx, number, error);
  return error;
}

}  // namespace

DWORD ReadSlotMail(MsgCtlSlot& slot, std::span<BYTE> buffer, std::span<BYTE>& mail, MslotHeader& header) {
  ServiceContext& ctx = *slot.ctx;
  // Only a good mail or a read error leaves this loop. Oversized, malformed and refused mail is
  // dropped and the wait goes on, so one bad mail does not end the conversation.
  for (;;) {
    DWORD got = 0;
    KLOR_SENDER sender{};
    const DWORD rc = KLOR_ReadMailslotFrom(slot.slotRead, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                                           &sender);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      // Larger than any mail of a conversation: take it out and drop it.
      HGLOBAL big = nullptr;
      if (KLOR_ReadMailslot2(slot.slotRead, GPTR, &big, &got) == 0) GlobalFree(big);
      continue;
    }
    if (rc != 0) return rc;
    mail = buffer.first(got);
    // Tracing comes before the checks, so mail that is dropped below is traced too, as it arrived
    // and with its kind bits still in place.
    SvcTrcWrite(ctx.trace, mail, TrcKind(TrcFile::MsgCtl, TrcRecord::Mailslot, TrcDir::In), slot.number);
    const auto h = ktr::msg::DecodeMslotHeader(mail);
    if (!h || !ktr::msg::IsWellFormed(*h, got) || !TrustedMail(h->srcClass, sender)) continue;
    header = *h;
    mail = mail.first(h->total);
    // The kind bits are cleared in the buffer itself, so the engine sees the plain word. A mask of
    // 0x80, for instance, would turn 0x85 into 0x05, and a mask of 0 leaves the word as it is.
    if (h->srcClass == Class(MslotClass::Session) && h->payloadLength >= 4) {
      BYTE* first = mail.data() + ktr::msg::kMslotHeaderSize;
      ktr::bytes::PutLe32(first, ktr::bytes::GetLe32(first) & ~slot.kindMask);
    }
    return 0;
  }
}

DWORD MsgCtlEngine::LateDelivery(MsgCtlSlot& slot, std::span<BYTE> mail) {
  MsgCtlWork& w = *slot.work;
  const auto h = ktr::msg::DecodeMslotHeader(mail);
  // The payload holds the 16-byte message id, a status word at offset 16 and the IPv4 word at
  // offset 20, hence the minimum of 24. A shorter one is ignored with 0, as an error would end the
  // conversation.
  if (!h || h->payloadLength < 24) return 0;
  const BYTE* p = mail.data() + ktr::msg::kMslotHeaderSize;
  const ktr::mscp::MessageId id = ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(p, 16));
  // Only the held message of this conversation, and only when it reached a
  // session (status 10: the session had no room for it, it is lost).
  if (w.heldSerial == 0 || id.serial != w.heldSerial || ktr::bytes::GetLe32(p + 16) != 0) return 0;
  // Clearing the serial makes a repeated report for the same message fail the test above, so
  // outstanding is raised once only.
  w.heldSerial = 0;
  w.events |= kWorkLateDelivery;
  ++w.outstanding;
  w.deliveredTo = ktr::bytes::GetLe32(p + 20);
  w.deliveredAddr = KlorAddrFromIPv4(w.deliveredTo);
  if (w.state & kWorkCancelling) return SearchCancel(slot, mail);
  return 0;
}

// With all eight bytes taken the operation is silently not recorded. Passing None adds nothing
// either, as 0 marks a free byte.
void MsgCtlWork::AddOp(MsgOp op) {
  if (HasOp(op)) return;
  for (BYTE& b : ops) {
    if (b == 0) {
      b = static_cast<BYTE>(op);
      return;
    }
  }
}
// The later entries move down one place, which keeps their order and the free bytes at the end:
// removing 3 from {1, 3, 4, 0, ...} leaves {1, 4, 0, ...}.
void MsgCtlWork::RemoveOp(MsgOp op) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] != static_cast<BYTE>(op)) continue;
    for (std::size_t k = i; k + 1 < ops.size(); ++k) ops[k] = ops[k + 1];
    ops.back() = 0;
    return;
  }
}
bool MsgCtlWork::HasOp(MsgOp op) const {
  for (BYTE b : ops)
    if (b == static_cast<BYTE>(op)) return true;
  return false;
}
// The new kind takes the old one's place in the order. Unlike AddOp it does not check whether the
// new kind is already listed.
bool MsgCtlWork::ReplaceOp(MsgOp from, MsgOp to) {
  for (BYTE& b : ops) {
    if (b == static_cast<BYTE>(from)) {
      b = static_cast<BYTE>(to);
      return true;
    }
  }
  return false;
}

// A result of 0 makes MsgCtlThread drop the mail and read the next one.
DWORD MsgCtlEngine::SndMsg(MsgCtlSlot&, std::span<BYTE>) { return 0; }
DWORD MsgCtlEngine::CancelMsg(MsgCtlSlot&, std::span<BYTE>) { return 0; }
DWORD MsgCtlEngine::SearchCancel(MsgCtlSlot&, std::span<BYTE>) { return 0; }
DWORD MsgCtlEngine::RcvAnswer(MsgCtlSlot&, std::span<BYTE>) { return 0; }
DWORD MsgCtlEngine::DeliveryEnd(MsgCtlSlot&, std::span<BYTE>) { return 0; }
DWORD MsgCtlEngine::Stop(MsgCtlSlot& slot) {
  BYTE payload[4] = {};
  return SmcReplyToSender(slot, Code(MslotCode::SvcStp), 0, payload);
}
void MsgCtlEngine::JunkMails(MsgCtlSlot&) {}


DWORD SmcReplyToSender(MsgCtlSlot& slot, WORD code, WORD argument, std::span<const BYTE> payload) {
  switch (static_cast<MslotCode>(code)) {
    case MslotCode::StartRep:
    case MslotCode::EndReply:
    case MslotCode::SndmReply:
    case MslotCode::CanmReply:
    case MslotCode::RsltReply:
    case MslotCode::SvcStp:
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  // The empty build span makes MscpMslotWrite assemble the mail in a block of its own, so the
  // payload may lie in the thread's read buffer without being overwritten.
  return MscpMslotWrite(slot.replyHandle, {}, code, argument, Class(MslotClass::SMSGC), Class(MslotClass::SNDMG),
                        payload);
}

MsgCtlSlot* SlotByNumber(ServiceContext& ctx, DWORD number) {
  // Number 0 would otherwise wrap to a huge index. Slot 1 is index 0 and slot 1024 is index 1023.
  if (number < 1 || number > kMsgCtlSlotCount) return nullptr;
  return &ctx.msgCtlSlots[number - 1];
}

DWORD SendStartError(std::span<const BYTE> start, DWORD slotNumber, DWORD error, HANDLE reply) {
  const auto h = ktr::msg::DecodeMslotHeader(start);
  const WORD argument = h ? h->argument : 0;
  const WORD extra = h ? h->extra : 0;
  const auto rep = ktr::msg::MakeStartReply(MslotClass::SMAIN, slotNumber, error, 0, argument, extra);
  return WriteMail(reply, rep);
}

void OpenMsgCtlSlot(ServiceContext& ctx, std::span<const BYTE> message, DWORD writerProcessId) {
  const auto h = ktr::msg::DecodeMslotHeader(message);
  if (!h) return;
  const auto start =
      ktr::msg::DecodeStartPayload(message.subspan(ktr::msg::kMslotHeaderSize, h->payloadLength));
  if (!start || !ReplyNameAllowed(start->inbox, writerProcessId)) return;
  HANDLE reply = nullptr;
  // The inbox is opened before a slot is claimed: a sender that has gone costs no slot, and every
  // later failure has a handle to be reported on.
  if (KLOR_OpenMailslot(start->inbox.c_str(), &reply) != 0) return;  // the sender has gone

  MsgCtlSlot* slot = nullptr;
  {
    // Finding the free slot and marking it happen under one lock.
    std::lock_guard lock(ctx.ReqHandleSection);
    for (auto& s : ctx.msgCtlSlots) {
      if (!s.inUse) {
        slot = &s;
        break;
      }
    }
    if (slot) {
      const DWORD number = static_cast<DWORD>(slot - ctx.msgCtlSlots.data()) + 1;
      *slot = MsgCtlSlot{};
      slot->number = number;
      slot->inUse = true;
      slot->ctx = &ctx;
    }
  }
  if (!slot) {
    SendStartError(message, 0, kErrorNoFreeSlot, reply);
    KLOR_CloseMailslot(reply);
    return;
  }

  const std::string name = SlotMailslotName(slot->number);
  HANDLE read = nullptr, write = nullptr;
  // The reader is created first, because the name must exist before a writer can be opened on it.
  DWORD rc = KLOR_CreateMailslot(name.c_str(), MAILSLOT_WAIT_FOREVER, &read);
  if (rc == 0) rc = KLOR_OpenMailslot(name.c_str(), &write);
  if (rc == 0) {
    std::lock_guard lock(ctx.ReqHandleSection);
    slot->slotRead = read;
    slot->slotWrite = write;
    slot->replyHandle = reply;
    slot->kindMask = h->argument == 1   ? ktr::msg::kKindApplication
                     : h->argument == 2 ? ktr::msg::kKindQsLinkage
                                        : 0;
    slot->hostName = start->hasHost ? start->host : ctx.ownHostName.substr(0, ktr::msg::kMaxSenderHost);
    slot->senderProcessId = writerProcessId;
    try {
      // The lock is still held here, so the new thread waits at its first lock until the thread
      // object is stored too.
      slot->thread = StartSvcThread(ctx, [slot](ktr::StopToken) { return MsgCtlThread(*slot); });
      return;
    } catch (const std::system_error& e) {
      // No thread (the run-time library's errno): the sender is told, the
      // slot's handles go with it.
      SendStartError(message, slot->number, static_cast<DWORD>(e.code().value()), reply);
      FreeSlotLocked(*slot);
      return;
    }
  }
  // The error goes out before the reply handle is closed. The three handles were never stored in
  // the slot, so they are closed here, and FreeSlotLocked then releases the slot itself.
  SendStartError(message, slot->number, rc, reply);
  KLOR_CloseMailslot(read);
  KLOR_CloseMailslot(write);
  KLOR_CloseMailslot(reply);
  std::lock_guard lock(ctx.ReqHandleSection);
  FreeSlotLocked(*slot);
}

void CloseMsgCtlSlot(ServiceContext& ctx, std::span<const BYTE> message, DWORD writerProcessId) {
  const auto h = ktr::msg::DecodeMslotHeader(message);
  if (!h || h->payloadLength < 4) return;
  const DWORD number = ktr::bytes::GetLe32(message.data() + ktr::msg::kMslotHeaderSize);
  MsgCtlSlot* slot = SlotByNumber(ctx, number);
  if (!slot) return;
  HANDLE slotWrite = nullptr;
  {
    std::lock_guard lock(ctx.ReqHandleSection);
    // Only the sender that opened the conversation may end it.
    if (!slot->inUse || slot->orphaned || slot->senderProcessId != writerProcessId) return;
    slotWrite = slot->slotWrite;
  }
  const auto end = ktr::msg::MakeWordMessage(MslotCode::End, h->argument, MslotClass::SMAIN, MslotClass::SMSGC,
                                             number);
  const DWORD rc = WriteMail(slotWrite, end);
  // With the END delivered, the thread finishes by itself and the join waits for that. If it had
  // already ended, the join returns at once.
  if (rc == 0) {
    WaitAndFree(ctx, *slot);
    return;
  }
  const auto reply = ktr::msg::MakeWordMessage(MslotCode::EndReply, h->argument, MslotClass::SMAIN,
                                               MslotClass::SNDMG, rc);
  WriteMail(slot->replyHandle, reply);
  // The thread did not get the END: the slot stays taken until the thread
  // has ended (a later START must not find it half freed).
  bool ended = false;
  {
    // The thread sets threadDone and reads orphaned under this same lock. Either it is done and
    // the slot is freed below, or it will see orphaned and send the record on which
    // MsgCtlSlotEnded frees the slot.
    std::lock_guard lock(ctx.ReqHandleSection);
    slot->state |= kSlotStopping;
    ended = slot->threadDone;
    if (!ended) slot->orphaned = true;
    const auto stop = ktr::msg::MakeStopRecord(MslotClass::SMAIN, MslotClass::SMSGC);
    if (!ended) WriteMail(slot->slotWrite, stop);
  }
  if (ended) WaitAndFree(ctx, *slot);
}

void MsgCtlSlotEnded(ServiceContext& ctx, std::span<const BYTE> message) {
  const auto h = ktr::msg::DecodeMslotHeader(message);
  if (!h || h->payloadLength < 4) return;
  MsgCtlSlot* slot = SlotByNumber(ctx, ktr::bytes::GetLe32(message.data() + ktr::msg::kMslotHeaderSize));
  if (!slot) return;
  {
    std::lock_guard lock(ctx.ReqHandleSection);
    // A record for a slot that its END freed already (and a later START may
    // have taken) frees nothing.
    if (!slot->inUse || !slot->endedNotified) return;
  }
  WaitAndFree(ctx, *slot);
}

void StopMsgCtlSlots(ServiceContext& ctx) {
  const auto stop = ktr::msg::MakeStopRecord(MslotClass::SMAIN, MslotClass::SMSGC);
  std::vector<MsgCtlSlot*> inUse;
  {
    std::lock_guard lock(ctx.ReqHandleSection);
    // All stop records are written before the first join, so the threads wind down side by side.
    // The joins come after the lock is released, since each thread needs it to finish.
    for (auto& s : ctx.msgCtlSlots) {
      if (!s.inUse) continue;
      s.state |= kSlotStopping;
      WriteMail(s.slotWrite, stop);
      inUse.push_back(&s);
    }
  }
  for (MsgCtlSlot* s : inUse) WaitAndFree(ctx, *s);
}

}  // namespace zt4k
