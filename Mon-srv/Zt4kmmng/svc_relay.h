// The relay to peer servers: for a message of QS linkage the service asks
// the clients of each destination computer to connect to it. For its own
// computer it writes a server notice to the matching registered panels; for
// another it connects to that computer's message service as an MSCP client
// and asks it (command 0x2005) to tell its own panels.
#pragma once
#include "Mon-srv/Zt4kmmng/svc_msgblock.h"
#include "Mon-srv/Zt4kmmng/svc_msgctl.h"
#include "platform/base/types.h"

namespace zt4k {

// Relay results.
inline constexpr DWORD kRelayTold = 0;
inline constexpr DWORD kRelayFailed = 1;      // the error says why
inline constexpr DWORD kRelayNobody = 2;      // nobody to tell
inline constexpr DWORD kRelayNoPanel = 14;    // the peer has no registered panel
inline constexpr DWORD kRelayPeerTooOld = 16;
inline constexpr DWORD kRelayBadParameter = 87;

// Relay modes.
inline constexpr WORD kRelayAllPanels = 0;
inline constexpr WORD kRelayConsolePanels = 1;
inline constexpr WORD kRelayOwnerPanels = 2;

// Asks the clients of destination `index` of the block to connect: the
// result above, `count` the number of clients told. `requester` is the
// identity of an earlier delivery (absent: none), `earlierReplyFlag` its
// reply-destination flag, `receivingHost` the receiving-host address of the
// earlier SNDM reply. On result 0 the block takes the identity of the
// service whose panels were told.
DWORD Zt4kSendMsgSvrInfo(MsgCtlSlot& slot, MsgCtlBlock& block, DWORD index, const ClientIdentity& requester,
                         BYTE earlierReplyFlag, DWORD receivingHost, WORD& count, DWORD& error);

}  // namespace zt4k
