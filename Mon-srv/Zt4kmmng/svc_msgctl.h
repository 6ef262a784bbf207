// Message-control slots: each operator message that a sender hands to the
// service lives in one slot from the sender's START to its END. The slot owns
// the mailslot "svc_msgctl.%03d" and the thread MsgCtlThread that reads
// everything about that one message and hands it to the delivery engine.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/types.h"
#include "platform/sync/thread.h"

namespace zt4k {

struct ServiceContext;

inline constexpr DWORD kMsgCtlSlotCount = 1024;
inline constexpr std::size_t kMsgCtlBufferSize = 8192;
// START-REP status when every slot is taken.
inline constexpr DWORD kErrorNoFreeSlot = 10;
// Slot state word: the service stops.
inline constexpr DWORD kSlotStopping = 0x80000000;

// Bits of the work area that the delivery engine keeps for its message.
inline constexpr BYTE kWorkCancelling = 0x10;  // first byte: the sender's cancel is under way
inline constexpr BYTE kWorkFinished = 0x80;    // first byte: the engine is done with the message
inline constexpr DWORD kWorkLateDelivery = 0x100;  // second word: a held message went out later

// The slot thread's work area; it belongs to that thread and the engine's
// operations that run on it.
struct MsgCtlWork {
  BYTE state = 0;
  DWORD flags = 0;
  DWORD lateDeliveries = 0;
  DWORD lateClientAddress = 0;
};

struct MsgCtlSlot {
  // Guarded by ReqHandleSection.
  bool inUse = false;
  DWORD number = 0;  // 1 to 1024
  DWORD state = 0;
  HANDLE slotRead = nullptr;
  HANDLE slotWrite = nullptr;
  HANDLE replyHandle = nullptr;  // the sender's inbox
  ServiceContext* ctx = nullptr;
  DWORD kindMask = 0;        // kKindApplication, kKindQsLinkage or 0
  std::string hostName;      // the sender's host (at most 63 characters)
  DWORD senderProcessId = 0; // the process that wrote the START
  // The thread has passed its last look at the slot; it reported its end to
  // the main thread (which frees the slot on that record only then); the
  // slot's END could not be handed to its thread, which frees it on its end.
  bool threadDone = false;
  bool endedNotified = false;
  bool orphaned = false;

  ktr::Thread thread;
  std::unique_ptr<MsgCtlWork> work;
};

// 1,024 slots, numbered from 1; the table never grows or moves.
using MsgCtlSlotTable = std::vector<MsgCtlSlot>;

// What the slot thread hands to the delivery engine. Every operation runs on
// the slot's thread with its mail (header and payload, in the thread's
// buffer) and returns 0 or an error; an error ends the conversation with
// SVCSTP. The built-in engine takes no message yet: it drops the mail and
// answers a stop with SVCSTP 0.
class MsgCtlEngine {
 public:
  virtual ~MsgCtlEngine() = default;
  virtual DWORD SndMsg(MsgCtlSlot& slot, std::span<BYTE> mail);
  virtual DWORD CancelMsg(MsgCtlSlot& slot, std::span<BYTE> mail);
  // A late delivery while the sender's cancel waits: look for the CANM.
  virtual DWORD SearchCancel(MsgCtlSlot& slot, std::span<BYTE> mail);
  virtual DWORD RcvAnswer(MsgCtlSlot& slot, std::span<BYTE> mail);
  virtual DWORD DeliveryEnd(MsgCtlSlot& slot, std::span<BYTE> mail);
  virtual DWORD Stop(MsgCtlSlot& slot);
  // After the END reply: drop whatever mail is still queued for the message.
  virtual void JunkMails(MsgCtlSlot& slot);
};

// The built-in engine (the one a context uses unless given another).
MsgCtlEngine& DefaultMsgCtlEngine();

// Writes a reply to the slot's sender (class 16 to 48): only START-REP, END
// reply, SNDM reply, CANM reply, RSLT reply and SVCSTP; any other code gives 87.
DWORD SmcReplyToSender(MsgCtlSlot& slot, WORD code, WORD argument, std::span<const BYTE> payload);

// The slot by number: none outside 1 to 1024.
MsgCtlSlot* SlotByNumber(ServiceContext& ctx, DWORD number);

// The main thread's operations. `message` is a whole mail as read from
// "svc_main.req" (well formed), `writerProcessId` the process that wrote it.
void OpenMsgCtlSlot(ServiceContext& ctx, std::span<const BYTE> message, DWORD writerProcessId);
void CloseMsgCtlSlot(ServiceContext& ctx, std::span<const BYTE> message, DWORD writerProcessId);
// A slot's thread reported its end (code 2 from class 16): wait for it and
// free the slot.
void MsgCtlSlotEnded(ServiceContext& ctx, std::span<const BYTE> message);
// Stops every slot in use: marks it, writes it the stop record, waits for
// its thread and frees it.
void StopMsgCtlSlots(ServiceContext& ctx);

// Rewrites a START into its reply from the main thread (total 28, code
// 0x1080, class 2 to 48, {slot, error, 0}; argument and extra word kept) and
// writes it to the reply handle.
DWORD SendStartError(std::span<const BYTE> start, DWORD slotNumber, DWORD error, HANDLE reply);

}  // namespace zt4k
