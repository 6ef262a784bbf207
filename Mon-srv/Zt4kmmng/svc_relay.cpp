// The service's own MSCP client connections and the relay to peer servers.
#include "Mon-srv/Zt4kmmng/svc_relay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_panel.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_session.h"
#include "Mon-srv/Zt4kmmng/svc_trace.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"

namespace zt4k {

using namespace ktr::winsock;
using ktr::mscp::MscpCursor;
using ktr::mscp::MscpHeader;

namespace {

constexpr WORD kSubServer = 0x2002;  // the server-to-server session
constexpr std::size_t kMaxServerNameChars = 64;
constexpr std::size_t kMaxOwnerChars = 257;

// MsgReplyWaitTime is in seconds and the socket calls want milliseconds, so 5 gives 5000. A
// setting of 0 counts as one second, so that no wait ends at once.
DWORD Wait(ServiceContext& ctx) { return std::max<DWORD>(ctx.settings.MsgReplyWaitTime, 1) * 1000; }

// Takes the host name and address text from the connection. peerText stays empty until a connect
// has succeeded, so an event about a failed open carries only the name.
void SocketEvent(ServiceContext& ctx, MscpConnection& c, DWORD error, std::string_view label) {
  WriteSocketEvent(ctx.settings.EventLogMode, kEvtSocketFailure, c.peerHost, c.peerText, error, 0, label);
}

std::string LocalText(SOCKET s) {
  sockaddr_storage local{};
  int len = sizeof local;
  // A socket that is not connected or already gone gives an empty text, and the trace line is
  // still written without it.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR) return "";
  return ktr::net::AddressText(reinterpret_cast<sockaddr*>(&local), len);
}

// The families to try, in order.
std::vector<int> Families(const SvcSettings& s) {
  if (s.address_family == kFamilyIPv4) return {AF_INET};
  if (s.address_family == kFamilyIPv6) return {AF_INET6};
  // IPv6_priority counts only when the setting allows both families. A setting of one family has
  // returned above.
  return s.IPv6_priority == 1 ? std::vector<int>{AF_INET6, AF_INET} : std::vector<int>{AF_INET, AF_INET6};
}

}  // namespace

// ---- transport ----

DWORD mscpopen(ServiceContext& ctx, MscpConnection& c, const std::string& host, USHORT port) {
  // Everything but the socket and the trace slot starts anew, in the member order of
  // MscpConnection. The host is filled in before the first step that can fail, because SocketEvent
  // reads it from the connection.
  c = MscpConnection{c.socket, false, {}, {}, host, c.traceSlot};
  addrinfo hints{};
  // The setting is passed on as an address family number. With 0 (AF_UNSPEC) the list holds both
  // families, and the loop below puts them in order.
  hints.ai_family = static_cast<int>(ctx.settings.address_family);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    SocketEvent(ctx, c, static_cast<DWORD>(rc), "mscpopen-getaddrinfo");
    return static_cast<DWORD>(rc);
  }
  DWORD firstError = 0;
  const char* firstLabel = nullptr;
  // The outer loop sets the order of preference and the inner one scans the whole list for that
  // family, so the resolver's own order matters only within a family. Once a connection is open,
  // the inner condition ends this and the remaining rounds.
  for (int family : Families(ctx.settings)) {
    for (addrinfo* ai = list; ai && !c.open; ai = ai->ai_next) {
      if (ai->ai_family != family) continue;
      SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
      if (s == INVALID_SOCKET) {
        if (!firstLabel) firstLabel = "mscpopen-socket", firstError = static_cast<DWORD>(WSAGetLastError());
        continue;
      }
      if (ktr::net::ConnectWithTimeout(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen), Wait(ctx)) != 0) {
        // Only the first failure is kept for the event and the return value. The error is read
        // before closesocket, which could replace it.
        if (!firstLabel) firstLabel = "mscpopen-connect", firstError = static_cast<DWORD>(WSAGetLastError());
        closesocket(s);
        continue;
      }
      c.socket = s;
      c.open = true;
      SockAddrToKlorAddr(ai->ai_addr, static_cast<int>(ai->ai_addrlen), c.peer);
      c.peerText = KlorAddrText(c.peer);
      const DWORD wait = Wait(ctx);
      // Bounds a later send to a peer that no longer reads. On Windows this option takes a DWORD
      // of milliseconds, which is what Wait returns.
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    }
  }
  freeaddrinfo(list);
  if (c.open) return 0;
  // Reached without a label when the list held no address of a wanted family, so that neither
  // socket nor connect was tried and no error was recorded.
  if (!firstLabel) firstLabel = "mscpopen-connect", firstError = WSAEADDRNOTAVAIL;
  SocketEvent(ctx, c, firstError, firstLabel);
  // Callers take 0 as an open connection, so a failure whose error code reads 0 still returns
  // something else.
  return firstError ? firstError : ERROR_INVALID_PARAMETER;
}

DWORD mscpsend(ServiceContext& ctx, MscpConnection& c, std::span<const BYTE> packet) {
  if (c.socket == INVALID_SOCKET) return WSAENOTSOCK;
  // The command is the big-endian word at offset 4. A packet shorter than 6 bytes has none and
  // counts as command 0, which is traced.
  const WORD command = packet.size() >= 6 ? ktr::bytes::GetBe16(packet.data() + 4) : 0;
  // Commands 3 and 0x1003 go to the trace only when the log mode has its own bit for them. The
  // same flag covers both the packet and the line with the send's result.
  const bool traced = (command != 3 && command != 0x1003) || (ctx.settings.LogMode & kLogModeTraceCommand3);
  if (traced) SvcTrcWrite(ctx.trace, packet, TrcKind(TrcFile::MsgCtl, TrcRecord::Mscp, TrcDir::Out), c.traceSlot);
  const bool ok = ktr::net::SendAll(c.socket, std::span(reinterpret_cast<const char*>(packet.data()), packet.size())) ==
                  static_cast<int>(packet.size());
  // The error is read directly after the send, before the event and trace calls can change the
  // thread's last error.
  const DWORD error = ok ? 0 : static_cast<DWORD>(WSAGetLastError());
  if (!ok && c.open) SocketEvent(ctx, c, error, "mscpsend-send");
  if (traced)
    SvcTrcString(ctx.trace, FormatSocketLine(true, ok, LocalText(c.socket), c.peerText, error), TrcFile::MsgCtl,
                 c.traceSlot);
  // A failed send that left no error code is reported as a reset connection, since 0 would mean
  // success to the caller.
  return ok ? 0 : (error ? error : WSAECONNRESET);
}

int mscprecv(ServiceContext& ctx, MscpConnection& c, std::vector<BYTE>& packet, MscpHeader& header) {
  // Every failure below ends here: it is traced, written as an event under its label, and its code
  // is handed back as the return value.
  auto fail = [&](int error, std::string_view label) {
    SvcTrcString(ctx.trace, FormatSocketLine(false, false, LocalText(c.socket), c.peerText, static_cast<DWORD>(error)),
                 TrcFile::MsgCtl, c.traceSlot);
    SocketEvent(ctx, c, static_cast<DWORD>(error), label);
    return error;
  };
  const int w = ktr::net::WaitSocket(c.socket, ktr::net::Readiness::kRead, Wait(ctx));
  if (w == 0) return fail(kRecvTimeout, "mscprecv-Timeout");
  if (w == SOCKET_ERROR) return fail(WSAGetLastError(), "mscprecv-select");
  // Fills the whole span or fails. Fewer bytes than asked for without a socket error mean that the
  // peer closed in the middle, which gets its own code, so that the label can tell it from a
  // socket error.
  auto receive = [&](std::span<BYTE> into, int& error) {
    const int n = ktr::net::RecvAll(c.socket, std::span(reinterpret_cast<char*>(into.data()), into.size()));
    if (n == SOCKET_ERROR) return error = WSAGetLastError(), false;
    if (n < static_cast<int>(into.size())) return error = kRecvPeerClosed, false;
    return true;
  };
  packet.assign(ktr::mscp::kHeaderSize, 0);
  int error = 0;
  if (!receive(packet, error)) return fail(error, error == kRecvPeerClosed ? "mscprecv-recv-FIN" : "mscprecv-recv");
  const DWORD length = ktr::bytes::GetBe32(packet.data() + 12);
  // The length comes from the peer, so it is checked before the resize below takes memory for it.
  // The resize keeps the header bytes already read, and packet ends up holding header and payload
  // together.
  if (ktr::mscp::MscpCheckPayloadLength(length) != 0) return fail(static_cast<int>(ktr::mscp::kErrorBadLength), "mscprecv-Bad length");
  packet.resize(ktr::mscp::kHeaderSize + length);
  if (!receive(std::span(packet).subspan(ktr::mscp::kHeaderSize), error))
    return fail(error, error == kRecvPeerClosed ? "mscprecv-recv-FIN" : "mscprecv-recv");
  if (ktr::mscp::MscpGetHeader(packet, header) != 0) return fail(kRecvNotReady, "mscprecv-header");
  SvcTrcWrite(ctx.trace, packet, TrcKind(TrcFile::MsgCtl, TrcRecord::Mscp, TrcDir::In), c.traceSlot);
  SvcTrcString(ctx.trace, FormatSocketLine(false, true, LocalText(c.socket), c.peerText, 0), TrcFile::MsgCtl,
               c.traceSlot);
  return 0;
}

void mscpcls(ServiceContext& ctx, MscpConnection& c) {
  // A connection that never opened or is already closed is left alone, so a second call does
  // nothing.
  if (c.socket == INVALID_SOCKET) return;
  // Closing only the sending side tells the peer that no more requests come, while what it still
  // has under way can be received below.
  if (shutdown(c.socket, SD_SEND) == SOCKET_ERROR)
    SocketEvent(ctx, c, static_cast<DWORD>(WSAGetLastError()), "mscpcls-shutdown(SEND)");
  // Take what the peer still sends until it closes (each read bounded).
  char drain[512];
  while (ktr::net::WaitSocket(c.socket, ktr::net::Readiness::kRead, Wait(ctx)) == 1 &&
         recv(c.socket, drain, sizeof drain, 0) > 0) {
  }
  shutdown(c.socket, SD_BOTH);
  if (closesocket(c.socket) == SOCKET_ERROR)
    SocketEvent(ctx, c, static_cast<DWORD>(WSAGetLastError()), "mscpcls-closesocket");
  // Marks the connection as closed: mscpsend then returns WSAENOTSOCK, and another mscpcls returns
  // at its first line.
  c.socket = INVALID_SOCKET;
  c.open = false;
}

// ---- peers ----

std::vector<PeerServer> ParsePeerServers(const std::vector<std::string>& entries) {
  // Entries that cannot be read are left out without an event, so the result can be shorter than
  // the setting.
  std::vector<PeerServer> out;
  for (const std::string& e : entries) {
    PeerServer p;
    std::string portText;
    if (!e.empty() && e.front() == '[') {
      const auto close = e.find(']');
      if (close == std::string::npos) continue;
      // "[::1]:5000" gives the host "::1" and the port text "5000". The brackets are what lets an
      // IPv6 address carry a port.
      p.host = e.substr(1, close - 1);
      if (close + 1 < e.size() && e[close + 1] == ':') portText = e.substr(close + 2);
    } else if (const auto colon = e.find(':'); colon != std::string::npos && e.find(':', colon + 1) == std::string::npos) {
      // Exactly one colon, as in "srv1:5000", parts name and port.
      p.host = e.substr(0, colon);
      portText = e.substr(colon + 1);
    } else {
      // No colon, or more than one: a plain name or an IPv6 address without brackets such as
      // "fe80::1". Its port stays 0, which PeerPort reads as none given.
      p.host = e;
    }
    if (!portText.empty()) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(portText.c_str(), &end, 10);
      // A bad port drops the whole entry and not just the port: "srv1:50x", "srv1:0" and
      // "srv1:70000" all leave srv1 out of the peers.
      if (*end != '\0' || v == 0 || v > 65535) continue;
      p.port = static_cast<USHORT>(v);
    }
    if (!p.host.empty()) out.push_back(p);
  }
  return out;
}

namespace {

std::vector<KlorAddr> AddressesOf(const std::string& host) {
  std::vector<KlorAddr> out;
  addrinfo hints{};
  // Asking for stream sockets keeps the resolver from listing an address once for each socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A name that does not resolve gives an empty list, which matches nothing in the callers.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    KlorAddr a;
    if (SockAddrToKlorAddr(ai->ai_addr, static_cast<int>(ai->ai_addrlen), a) == 0) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

bool IsConfiguredPeer(ServiceContext& ctx, const KlorAddr& address) {
  // The setting is parsed and the names are resolved on each call, so a changed address is
  // noticed, at the cost of lookups that can block. Only family and address are compared, because
  // a connecting peer's own port is arbitrary.
  for (const PeerServer& p : ParsePeerServers(ctx.settings.PeerServers))
    for (const KlorAddr& a : AddressesOf(p.host))
      if (a.family == address.family && a.address == address.address) return true;
  return false;
}

USHORT PeerPort(ServiceContext& ctx, const std::string& host) {
  const auto peers = ParsePeerServers(ctx.settings.PeerServers);
  // Names are compared first because that needs no lookup. Only then are the addresses compared,
  // which finds a peer configured under another name or by its number.
  for (const PeerServer& p : peers)
    if (p.port && SameTextNoCase(p.host, host)) return p.port;
  const auto wanted = AddressesOf(host);
  for (const PeerServer& p : peers) {
    if (!p.port) continue;
    for (const KlorAddr& a : AddressesOf(p.host))
      for (const KlorAddr& b : wanted)
        if (a == b) return p.port;
  }
  // Without a configured port the peer is taken to listen where this service is set to. PortNumber
  // 0 means a port chosen by the system, which says nothing about the peer, so the default port
  // stands in.
  return ctx.settings.PortNumber != 0 ? ctx.settings.PortNumber : ktr::mscp::kDefaultPort;
}

// ---- the relay ----

namespace {

// A request of the relay and its response: 0 with the response, or the error.
DWORD Exchange(ServiceContext& ctx, MscpConnection& c, std::span<const BYTE> request, MscpHeader& response,
               std::vector<BYTE>& packet) {
  if (const DWORD rc = mscpsend(ctx, c, request); rc != 0) return rc;
  // The negative codes of mscprecv become large DWORD values here: the time-out, -1, turns into
  // 0xFFFFFFFF. Callers test only for 0 and pass the rest on as the error.
  const int rc = mscprecv(ctx, c, packet, response);
  return static_cast<DWORD>(rc);
}

std::vector<BYTE> ServerInfoPacket(ServiceContext& ctx, const MsgCtlBlock& block, WORD mode,
                                   const ClientIdentity& requester, DWORD receivingHost) {
  const std::u16string name = ktr::AnsiToWide(ctx.ownHostName).substr(0, kMaxServerNameChars);
  const std::u16string owner = ktr::AnsiToWide(block.owner).substr(0, kMaxOwnerChars);
  // The 24 fixed bytes are the 16-byte message id, port, mode and receiving host. Each item adds 4
  // bytes of type and size. A name of 4 characters alone gives 24 + 4 + 8 = 36, a packet of 52
  // bytes, and a requester makes that 72. The sum must match the Put calls below, since the buffer
  // is sized by it.
  std::size_t length = 24 + 4 + 2 * name.size();
  if (!owner.empty()) length += 4 + 2 * owner.size();
  if (requester.present) length += 20;
  std::vector<BYTE> out(16 + length);
  MscpCursor c(out);
  c.PutLong(static_cast<DWORD>(out.size()));
  c.PutShort(0x2005);
  c.PutShort(0);
  c.PutShort(0);
  c.PutShort(0);
  c.PutLong(static_cast<DWORD>(length));
  c.PutMsgId(block.msg.messageId);
  // The port the service really listens on, which differs from PortNumber when that is 0.
  c.PutShort(ListeningPort(ctx));
  c.PutShort(mode);
  c.PutLong(receivingHost);
  c.PutShort(0x1001);
  c.PutShort(static_cast<WORD>(2 * name.size()));
  c.PutShorts(name);
  if (!owner.empty()) {
    c.PutShort(0x1002);
    c.PutShort(static_cast<WORD>(2 * owner.size()));
    c.PutShorts(owner);
  }
  if (requester.present) {
    c.PutShort(0x1003);
    c.PutShort(16);
    // Copied field by field, so that the cursor decides the byte order on the wire and not the
    // layout of the UUID in memory.
    ktr::mscp::Uuid u;
    u.data1 = requester.guid.Data1;
    u.data2 = requester.guid.Data2;
    u.data3 = requester.guid.Data3;
    std::copy(std::begin(requester.guid.Data4), std::end(requester.guid.Data4), u.data4.begin());
    c.PutUuid(u);
  }
  return out;
}

// The server's own computer: a server notice to the panels that the mode selects.
DWORD RelayToOwnPanels(MsgCtlSlot& slot, MsgCtlBlock& block, DWORD index, WORD mode, const ClientIdentity& requester,
                       WORD& count, DWORD& error) {
  ServiceContext& ctx = *slot.ctx;
  const std::string& name = block.destNames[index];
  KlorAddr record;
  DWORD family = ctx.settings.address_family;
  // With both families allowed, the preferred one is looked up first and the other only if that
  // fails. A name that resolves in neither leaves the destination record as it was, and the panels
  // are still told.
  if (family == kFamilyAny) family = ctx.settings.IPv6_priority ? kFamilyIPv6 : kFamilyIPv4;
  DWORD rc = Zt4kHostNameToKlorAddr(family, name, record);
  if (rc != 0 && ctx.settings.address_family == kFamilyAny)
    rc = Zt4kHostNameToKlorAddr(family == kFamilyIPv4 ? kFamilyIPv6 : kFamilyIPv4, name, record);
  if (rc == 0) block.destRecords[index] = record;
  // True when the earlier delivery was made by this very service. Its panels are then not all told
  // again: the mode for all panels selects none, and the mode for the owner only those of remote
  // sessions.
  const bool comesBack = requester.present && requester.guid == ctx.uniqueId;
  std::array<BYTE, 16> id{};
  ktr::mscp::PutHostMessageId(block.msg.messageId, id);
  const auto notice = BuildServerNotice(static_cast<WORD>(ktr::msg::MslotClass::SMSGC), id, ListeningPort(ctx),
                                        ktr::AnsiToWide(ctx.ownHostName), u"");
  count = 0;
  DWORD failure = 0;
  {
    // Held over the writes too, because RemovePanelEntry closes a panel's mailslot under the same
    // lock.
    std::lock_guard lock(ctx.PanelInfoSection);
    for (const PanelEntry& p : ctx.panels) {
      bool selected = false;
      if (mode == kRelayAllPanels)
        selected = !comesBack;
      else if (mode == kRelayConsolePanels)
        selected = p.console != 0;
      else
        selected = SameTextNoCase(p.userName, block.owner) && (!comesBack || p.console == 0);
      if (!selected) continue;
      // A failed write does not stop the round. With three panels and one failure the count is 2
      // and the result is kRelayTold; an error is returned only when no write succeeded.
      if (const DWORD w = WriteToPanel(ctx, p, notice); w == 0)
        ++count;
      else
        failure = w;
    }
  }
  if (count == 0) {
    if (failure == 0) return kRelayNobody;
    error = failure;
    return kRelayFailed;
  }
  block.identity = ClientIdentity{true, ctx.settings.QSMode & 1, ctx.uniqueId, {}};
  return kRelayTold;
}

DWORD RelayToPeer(MsgCtlSlot& slot, MsgCtlBlock& block, DWORD index, WORD mode, const ClientIdentity& requester,
                  DWORD receivingHost, WORD& count, DWORD& error) {
  ServiceContext& ctx = *slot.ctx;
  const std::string& name = block.destNames[index];
  MscpConnection c;
  // Set before mscpopen, which keeps it, so the whole exchange is traced in the log of this slot.
  c.traceSlot = slot.number;
  if (const DWORD rc = mscpopen(ctx, c, name, PeerPort(ctx, name)); rc != 0) {
    error = rc;
    return kRelayFailed;
  }
  block.destRecords[index] = c.peer;
  // Stands for each path that only sets an error. The other outcomes replace it.
  DWORD result = kRelayFailed;
  std::vector<BYTE> packet;
  MscpHeader h;
  // The session starts with command 1. A status other than 0 means the peer refused it, and then
  // no closing command is sent either.
  const auto probe = ktr::mscp::BuildMscpPacket(1, kSubServer, 0, 0, {});
  bool accepted = false;
  if (const DWORD rc = Exchange(ctx, c, probe, h, packet); rc != 0) {
    error = rc;
  } else if (h.status != 0) {
    error = h.status;
  } else {
    accepted = true;
    const WORD level = h.option & 0xFF;
    // Byte 9 of the message data decides the level the peer must have: 2 when it is 1, otherwise
    // 3, also for data too short to hold it. A peer that answers with level 2 thus serves the
    // first kind and is too old for the second.
    const WORD needed = block.msg.data.size() > 9 && block.msg.data[9] == 1 ? 2 : 3;
    if (level < needed) {
      result = kRelayPeerTooOld;
    } else if (const DWORD rc2 = Exchange(ctx, c, ServerInfoPacket(ctx, block, mode, requester, receivingHost), h, packet);
               rc2 != 0) {
      error = rc2;
    } else {
      // The response carries the number of panels told in its option field. It must be taken now,
      // because the closing exchange overwrites the same header.
      count = h.option;
      // The peer's unique id follows the 16-byte header. It is read only when the payload is long
      // enough and somebody was told, as the block takes the identity of the service that told its
      // panels.
      if (h.payloadLength >= 16 && count != 0) {
        ktr::mscp::MscpReadCursor rc3(std::span<const BYTE>(packet).subspan(16));
        ktr::mscp::Uuid u;
        rc3.GetUuid(u);
        UUID g{};
        g.Data1 = u.data1;
        g.Data2 = u.data2;
        g.Data3 = u.data3;
        std::copy(u.data4.begin(), u.data4.end(), g.Data4);
        block.identity = ClientIdentity{true, ctx.settings.QSMode & 1, g, {}};
      }
      if (h.status == 0)
        result = count > 0 ? kRelayTold : kRelayNobody;
      else if (h.status == ktr::mscp::kStatusNoPanel)
        result = kRelayNoPanel;
      else
        error = h.status;
    }
  }
  if (accepted) {
    const auto close = ktr::mscp::BuildMscpPacket(2, kSubServer, 0, 0, {});
    // A failed close makes the whole relay count as failed. Its error is reported only if the
    // relay itself had gone through, so that an error from an earlier step is not replaced by a
    // later one.
    if (const DWORD rc = Exchange(ctx, c, close, h, packet); rc != 0 || h.status != 0) {
      if (result == kRelayTold || result == kRelayNobody) error = rc != 0 ? rc : h.status;
      result = kRelayFailed;
    }
  }
  mscpcls(ctx, c);
  return result;
}

}  // namespace

DWORD Zt4kSendMsgSvrInfo(MsgCtlSlot& slot, MsgCtlBlock& block, DWORD index, const ClientIdentity& requester,
                         BYTE earlierReplyFlag, DWORD receivingHost, WORD& count, DWORD& error) {
  ServiceContext& ctx = *slot.ctx;
  // Cleared before any return, so the caller finds defined values also on the paths that tell
  // nobody.
  count = 0;
  error = 0;
  if (index >= block.destCount) {
    WriteThreadEvent(ctx.settings.EventLogMode, static_cast<WORD>(ktr::msg::MslotClass::SMSGC),
                     ERROR_INVALID_PARAMETER, "Zt4kSendMsgSvrInfo-Parameter error");
    error = ERROR_INVALID_PARAMETER;
    return kRelayFailed;
  }
  // replyDest counts from 1, so index 2 is the reply destination when it holds 3, and 0 matches no
  // index.
  const bool replyDest = index + 1 == block.replyDest;
  WORD mode = kRelayAllPanels;
  if (!(ctx.settings.QSMode & 1)) {
    // Without the QSMode bit every panel would be told. The reply destination is passed over when
    // its address is the host that already received the message.
    if (replyDest && receivingHost != 0 && block.destAddrs[index] == receivingHost) return kRelayNobody;
  } else if (replyDest) {
    mode = kRelayOwnerPanels;
    if (earlierReplyFlag & 1) return kRelayNobody;
  } else {
    mode = kRelayConsolePanels;
  }
  // Only the result 1 means this computer. Any other answer goes the way of a peer, where a wrong
  // name shows up as a connection error.
  if (IsOwnHost(ctx.settings.address_family, block.destNames[index]) == 1)
    return RelayToOwnPanels(slot, block, index, mode, requester, count, error);
  return RelayToPeer(slot, block, index, mode, requester, receivingHost, count, error);
}

}  // namespace zt4k
