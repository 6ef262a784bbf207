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

#include "Mon-srv/Zt4kmmng/svc_addr.h"
#include "Mon-srv/Zt4kmmng/svc_store.h"
#include "Mon-srv/msgfmt/mscp.h"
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

// The work area's state byte: what the conversation's message has come to.
inline constexpr BYTE kWorkMessage = 0x01;          // a message (that wants an answer) taken
inline constexpr BYTE kWorkMessageReplied = 0x02;   // its SNDM answered to the sender
inline constexpr BYTE kWorkNotice = 0x04;           // a notice taken
inline constexpr BYTE kWorkNoticeReplied = 0x08;    // the notice's SNDM answered
inline constexpr BYTE kWorkCancelling = 0x10;       // the sender's cancel is under way
inline constexpr BYTE kWorkCancelReplied = 0x20;    // the cancel reply was sent
inline constexpr BYTE kWorkAnswerSent = 0x40;       // the operator's answer (RSLT) was sent
inline constexpr BYTE kWorkFinished = 0x80;         // ended by a stop
// The work area's event word.
inline constexpr DWORD kWorkEvMessageSent = 0x01;
inline constexpr DWORD kWorkEvMessageResult = 0x02;
inline constexpr DWORD kWorkEvNoticeSent = 0x04;
inline constexpr DWORD kWorkEvNoticeResult = 0x08;
inline constexpr DWORD kWorkEvWithdrawSent = 0x10;
inline constexpr DWORD kWorkEvWithdrawAck = 0x20;
inline constexpr DWORD kWorkEvAnswer = 0x40;
inline constexpr DWORD kWorkLateDelivery = 0x100;
inline constexpr DWORD kWorkEvDeliveryEnd = 0x200;

// Operations under way (the work area's operation list).
enum class MsgOp : BYTE { None = 0, Message = 1, Notice = 2, Cancel = 3, Answer = 4 };

// The slot thread's work area; it belongs to that thread and the engine's
// operations that run on it.
struct MsgCtlWork {
  BYTE state = 0;
  DWORD events = 0;
  DWORD outstanding = 0;   // deliveries of the message that may still answer
  DWORD deliveredTo = 0;   // IPv4 address word of the delivered-to destination
  ClientIdentity identity; // of the delivery (the relay's)
  std::string deliveredName;
  KlorAddr deliveredAddr;  // address record of the delivered-to destination
  KlorAddr lastAddr;       // of the last SNDM's delivery
  ktr::mscp::MessageId messageId;  // of the message, without kind bits
  std::array<BYTE, 8> ops{};
  std::string owner;
  BYTE replyDestFlag = 0;  // bit 0: the delivery went to the reply destination
  BYTE sndmFlags = 0;      // the SNDM's flag byte
  std::array<BYTE, 40> answer{};  // the operator's answer as it came
  DWORD heldSerial = 0;    // serial of the message while it is held (0: none)

  // The operation list: add into the first free byte (a kind already there
  // is not added twice), remove the first of a kind, test, replace.
  void AddOp(MsgOp op);
  void RemoveOp(MsgOp op);
  bool HasOp(MsgOp op) const;
  bool ReplaceOp(MsgOp from, MsgOp to);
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
// SVCSTP. The base class takes no message (a stand-in for the slot tests):
// it drops the mail and answers a stop with SVCSTP 0; DefaultMsgCtlEngine()
// is the delivery engine.
class MsgCtlEngine {
 public:
  virtual ~MsgCtlEngine() = default;
  virtual DWORD SndMsg(MsgCtlSlot& slot, std::span<BYTE> mail);
  virtual DWORD CancelMsg(MsgCtlSlot& slot, std::span<BYTE> mail);
  // A late delivery (0x2002): counted; while the sender's cancel waits, the
  // CANM is looked for (SearchCancel).
  virtual DWORD LateDelivery(MsgCtlSlot& slot, std::span<BYTE> mail);
  virtual DWORD SearchCancel(MsgCtlSlot& slot, std::span<BYTE> mail);
  virtual DWORD RcvAnswer(MsgCtlSlot& slot, std::span<BYTE> mail);
  virtual DWORD DeliveryEnd(MsgCtlSlot& slot, std::span<BYTE> mail);
  virtual DWORD Stop(MsgCtlSlot& slot);
  // After the END reply: drop whatever mail is still queued for the message.
  virtual void JunkMails(MsgCtlSlot& slot);
};

// The built-in engine (the one a context uses unless given another).
MsgCtlEngine& DefaultMsgCtlEngine();

// Reads the slot's next mail into `buffer`, waiting: 0 with the mail (well
// formed, from a writer that may write it; session mail without the kind
// bits in its first word), or the read's error.
DWORD ReadSlotMail(MsgCtlSlot& slot, std::span<BYTE> buffer, std::span<BYTE>& mail, ktr::msg::MslotHeader& header);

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
