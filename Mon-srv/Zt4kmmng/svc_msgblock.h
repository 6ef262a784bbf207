// What the delivery engine keeps of one operator message while it is being
// delivered: the message control block, the delivery record that every
// session holding the message keeps a copy of, and the message lists the
// blocks live in. Blocks and lists are guarded by MsgQueCtlSection.
#pragma once
#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Mon-srv/Zt4kmmng/svc_addr.h"
#include "Mon-srv/Zt4kmmng/svc_store.h"
#include "Mon-srv/msgfmt/mscp.h"
#include "platform/base/types.h"

namespace zt4k {

inline constexpr std::size_t kMaxDestinations = 4;
inline constexpr std::size_t kMaxDestinationName = 255;  // characters of a destination name kept
inline constexpr std::size_t kMaxOwnerText = 259;

// The delivery record (36 bytes in the 0x2000 mail): 8 bytes of list links
// (0 in the mail), u16 kind (0 a message that wants an answer, 1 a notice),
// u16 flags (bit 0: the session has reported its result), u16 1 for a QS
// linkage message, u8 push flag (bit 7: more notices wait at the session),
// u8 0, u32 shown flag, the message id (with the kind bits).
inline constexpr std::size_t kNoticeLinkSize = 36;
inline constexpr WORD kLinkReported = 0x0001;
inline constexpr BYTE kPushMoreWaiting = 0x80;

struct NoticeLink {
  WORD kind = kKindWantsAnswer;
  WORD flags = 0;
  WORD qs = 0;
  BYTE pushFlag = 0;
  DWORD shown = 0;
  ktr::mscp::MessageId id;
  // Inside a session only: the number that names this delivery there.
  DWORD seq = 0;
};
std::array<BYTE, kNoticeLinkSize> EncodeNoticeLink(const NoticeLink& link);
std::optional<NoticeLink> DecodeNoticeLink(std::span<const BYTE> payload);

// One message of a sender's SNDM.
struct MsgCtlBlock {
  // The message itself as the store takes it: the id with the kind bits, the
  // kind word, the route kind, the QS word, the sender's host, the message
  // record, the received count, the answered flag, the requester index.
  StoreBlock msg;
  // Present after a QS relay (the service whose panels were told).
  ClientIdentity identity;
  DWORD deliveryCount = 0;  // the sessions that hold a delivery of it
  DWORD destCount = 0;
  std::array<std::string, kMaxDestinations> destNames;
  std::array<KlorAddr, kMaxDestinations> destRecords;  // set by the relay
  std::array<DWORD, kMaxDestinations> destAddrs{};     // IPv4, host order; 0 unresolved
  std::string owner;    // the user the reply destination is meant for
  DWORD replyDest = 0;  // 1-based position in the destinations, 0 none
  DWORD slotNumber = 0; // the message-control slot of its conversation

  NoticeLink Link() const {
    NoticeLink l;
    l.kind = msg.kindWord;
    l.qs = msg.qsWord;
    l.id = msg.messageId;
    return l;
  }
  bool IsApplication() const { return msg.messageId.slotWord & 0x1000000; }
};
using MsgBlockPtr = std::shared_ptr<MsgCtlBlock>;
// A message list: a client entry's, the shared group's or the held list.
using MsgList = std::list<MsgBlockPtr>;

MsgBlockPtr FindBlock(const MsgList& list, const ktr::mscp::MessageId& id);
// Takes the block out of the list; none when it is not there.
MsgBlockPtr RemoveBlock(MsgList& list, const ktr::mscp::MessageId& id);

// Identity test: when either identity is absent the two addresses must be
// equal and not 0; otherwise mode 0 compares the GUIDs, the kinds and (for a
// kind other than 0) the names without regard to case, mode 1 only the GUIDs.
bool MatchIdentity(int mode, const ClientIdentity& a, DWORD addressA, const ClientIdentity& b, DWORD addressB);

bool SameTextNoCase(std::string_view a, std::string_view b);

}  // namespace zt4k
