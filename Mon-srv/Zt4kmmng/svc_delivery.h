// The message delivery engine. Its slot side runs on a message-control
// thread: it takes the sender's message (SNDM), finds the client sessions
// that are to show it, hands it to their session threads, collects their
// results, tells the sender where it arrived, waits for the operator's
// answer or the end of every delivery, withdraws the message from the other
// sessions once it is answered, and handles the sender's cancel, END and the
// service's stop. Its session side runs on the session threads: it takes a
// delivery to a session, pushes notices, summaries and cancels to the
// client, takes the operator's answers and releases what a session held
// when it goes. Every session-side function is called with MsgQueCtlSection held.
#pragma once
#include <span>
#include <string_view>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_msgblock.h"
#include "Mon-srv/Zt4kmmng/svc_msgctl.h"
#include "Mon-srv/Zt4kmmng/svc_session.h"
#include "platform/base/types.h"

namespace zt4k {

// SNDM reply statuses.
inline constexpr DWORD kSndmDelivered = 0;
inline constexpr DWORD kSndmMailslotFailure = 1;
inline constexpr DWORD kSndmNoSession = 2;
inline constexpr DWORD kSndmStopping = 6;
inline constexpr DWORD kSndmHeld = 8;
inline constexpr DWORD kSndmNoMemory = 10;
inline constexpr DWORD kSndmNoQsSession = 15;
inline constexpr DWORD kSndmBadRequest = 87;
// RSLT reply statuses besides 0 (answered).
inline constexpr DWORD kRsltEnded = 3;          // every delivery ended without an answer
inline constexpr DWORD kRsltAskAgain = 7;       // QS linkage or held messages: send it again
inline constexpr DWORD kRsltNoAnswer = 13;      // an application message nobody answered
// CANM reply statuses besides 0 (withdrawn).
inline constexpr DWORD kCanmNoTarget = 3;
inline constexpr DWORD kCanmAnswered = 4;
// Session statuses of a delivery (0x2001).
inline constexpr DWORD kDeliveryShown = 0;
inline constexpr DWORD kDeliveryNotSent = 1;
inline constexpr DWORD kDeliveryNotOpen = 2;
inline constexpr DWORD kDeliveryNotFound = 3;
inline constexpr DWORD kDeliveryNoRoom = 10;

// The slot side.
class DeliveryEngine : public MsgCtlEngine {
 public:
  DWORD SndMsg(MsgCtlSlot& slot, std::span<BYTE> mail) override;
  DWORD CancelMsg(MsgCtlSlot& slot, std::span<BYTE> mail) override;
  DWORD SearchCancel(MsgCtlSlot& slot, std::span<BYTE> mail) override;
  DWORD RcvAnswer(MsgCtlSlot& slot, std::span<BYTE> mail) override;
  DWORD DeliveryEnd(MsgCtlSlot& slot, std::span<BYTE> mail) override;
  DWORD Stop(MsgCtlSlot& slot) override;
  void JunkMails(MsgCtlSlot& slot) override;
};

// What a target search looks for: the message's identity and destinations
// (IPv4 words), its reply destination (1-based, 0 none), owner and kind, and
// the requester whose client is not to get the message again.
struct TargetQuery {
  ClientIdentity identity;
  std::vector<DWORD> destinations;
  DWORD replyDest = 0;
  std::string owner;
  bool application = false;
  bool qs = false;
  ClientIdentity requester;
  DWORD requesterAddress = 0;
};
struct Targets {
  DWORD passed = 0;  // destinations passed without a target
  std::vector<SessionSlot*> sessions;  // the first target and every further one
};
// From destination `from` on; none found: passed runs to the end.
Targets SmcFindTargets(ServiceContext& ctx, const TargetQuery& query, DWORD from);
// The query and server-to-server sessions connected for destination `index`.
DWORD SmcCountQsSessions(ServiceContext& ctx, const TargetQuery& query, DWORD index);

// The session side.
void SndNoticeToSession(SessionSlot& s, std::span<const BYTE> mail);
void RcvMessageCancel(SessionSlot& s, std::span<const BYTE> mail);
DWORD PushNotice(SessionSlot& s, MsgCtlBlock& block, NoticeLink& notice);
DWORD PushChosenNotice(SessionSlot& s, MsgCtlBlock& block, NoticeLink& notice);
DWORD PushCancel(SessionSlot& s, const NoticeLink& cancel);
DWORD SndSummary(SessionSlot& s);
// The long poll 3/0: the next cancel, summary or notice; 0 or the send's
// error (the request stays waiting when nothing was sent).
DWORD RcvWaitForNotice(SessionSlot& s);
// The operator's answer (4/0) and message change (4/1) with their decoded
// payloads: true when the message with its shown notice was found.
bool TakeWriteOperation(SessionSlot& s, std::span<const BYTE> request);
bool TakeMessageChange(SessionSlot& s, std::span<const BYTE> request);
// A new client entry takes over the held messages meant for it.
void TakeOverHeld(SessionSlot& s);
// The deliveries written to the session that it has not read yet become its
// notices (at a close, and when the session ends).
void CollectInFlight(SessionSlot& s);
// Releases the session's notices and cancels (without telling the slots
// when the service stops).
void ReleaseSessionNotices(SessionSlot& s, bool serviceStops);
// Empties the session's mailslot when it ends, answering the deliveries and
// withdrawals found there (unless the service stops).
void DrainSessionMail(SessionSlot& s, bool serviceStops);
// The store meets a pending notice on its ring: true when its block was
// still listed (it is unlisted and the entry may be reused).
bool ReclaimStoredNotice(ServiceContext& ctx, const MsgIndexEntry& entry);
// 3/0x3000: answers the user's pending notices from a query session.
void ReplyNoticeForUser(SessionSlot& s, std::span<const BYTE> request);
// Writes a notification (class 32 to 16) to the slot named by the id's
// first word: payload = the id and `rest`. 0 or the write's error.
DWORD NotifySlot(SessionSlot& s, WORD code, const ktr::mscp::MessageId& id, std::span<const BYTE> rest);

}  // namespace zt4k
