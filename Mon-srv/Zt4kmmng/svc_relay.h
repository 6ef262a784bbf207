// The relay to peer servers: for a message of QS linkage the service asks
// the clients of each destination computer to connect to it. For its own
// computer it writes a server notice to the matching registered panels; for
// another it connects to that computer's message service as an MSCP client
// and asks it (command 0x2005) to tell its own panels.
#pragma once
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_msgblock.h"
#include "Mon-srv/msgfmt/mscp.h"
#include "platform/net/net.h"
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

struct ServiceContext;

// The service's own MSCP client connection to a peer service.
struct MscpConnection {
  ktr::winsock::SOCKET socket = ktr::winsock::INVALID_SOCKET;
  bool open = false;
  KlorAddr peer;
  std::string peerText;  // numeric address
  std::string peerHost;  // the name it was opened by
  DWORD traceSlot = 0;   // the message-control slot it serves ("SvcMctl%03d.log")
};

// Connects to the service on `host` at `port`, by the address family
// setting (with 0: IPv4 first, or IPv6 first with IPv6_priority 1), each
// connection bounded by MsgReplyWaitTime. 0, or the first failure's error.
DWORD mscpopen(ServiceContext& ctx, MscpConnection& c, const std::string& host, USHORT port);
// Sends the whole packet: 0 or the socket error.
DWORD mscpsend(ServiceContext& ctx, MscpConnection& c, std::span<const BYTE> packet);
// Receives one packet within MsgReplyWaitTime seconds: 0, or -1 time-out,
// -2 not ready, -3 the peer closed, 24 too long, or the socket error.
int mscprecv(ServiceContext& ctx, MscpConnection& c, std::vector<BYTE>& packet, ktr::mscp::MscpHeader& header);
// Closes: shutdown of sending, drain until the peer closes, shutdown, close.
void mscpcls(ServiceContext& ctx, MscpConnection& c);

// The configured peer servers: a name and its MSCP port (0 when none given).
struct PeerServer {
  std::string host;
  USHORT port = 0;
};
std::vector<PeerServer> ParsePeerServers(const std::vector<std::string>& entries);
// Whether a connection from this address comes from a configured peer server.
bool IsConfiguredPeer(ServiceContext& ctx, const KlorAddr& address);
// The port to reach the service of `host` on: the configured peer's, else PortNumber.
USHORT PeerPort(ServiceContext& ctx, const std::string& host);

// Asks the clients of destination `index` of the block to connect: the
// result above, `count` the number of clients told. `requester` is the
// identity of an earlier delivery (absent: none), `earlierReplyFlag` its
// reply-destination flag, `receivingHost` the receiving-host address of the
// earlier SNDM reply. On result 0 the block takes the identity of the
// service whose panels were told.
DWORD Zt4kSendMsgSvrInfo(MsgCtlSlot& slot, MsgCtlBlock& block, DWORD index, const ClientIdentity& requester,
                         BYTE earlierReplyFlag, DWORD receivingHost, WORD& count, DWORD& error);

}  // namespace zt4k
