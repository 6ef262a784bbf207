/*
 * Carries a sender's mailslot conversation over a TCP connection to the message server.
 * MscpGateway::Start creates the mailslot and the thread; the thread wraps mailslot messages into
 * MSCP packets, waits for the answers and writes the service's replies to the sender's inbox.
 * START must come first, since it opens the connection. When the socket side fails, the sender
 * gets a substitute reply; when the mailslot side fails, an open session is ended at the service.
 * Stop sets a flag, joins the thread, and then empties and closes the mailslot.
 */
#include "Mon/ktrsndmg/nt/sender_gateway.h"

#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/msgfmt/mscp.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "Mon/ktrsndmg/nt/sender_conv.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/net/net.h"

namespace ktr::snd {

namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;
using namespace ktr::winsock;
using ktr::msg::MslotClass;
using ktr::msg::MslotCode;

namespace {

// Sizes the buffer for mailslot reads and bounds the payload length that MscpRecvPacket accepts.
constexpr std::size_t kMessageLimit = ktr::mscp::kLibraryMaxPacket;  // a mailslot message, and a packet
constexpr DWORD kStopLookMs = 200;       // how often a waiting read looks for the stop
constexpr WORD kCmdStart = 0x1001;
constexpr WORD kCmdEnd = 0x1002;
// RSLT and CANM both travel as this command; kSubCancel marks the CANM and its answer.
constexpr WORD kCmdResult = 0x1003;
constexpr WORD kCmdSndm = 0x1004;
// This and kSubQs are bits that may be joined: an application message with QS linkage gives
// 0x3000. The cancel and not-yet codes are compared as whole values.
constexpr WORD kSubApplication = 0x1000;
constexpr WORD kSubQs = 0x2000;
constexpr WORD kSubCancel = 0x2001;
constexpr WORD kSubNotYet = 0x2002;
constexpr WORD kStartArgumentQs = 2;
constexpr WORD kFirstErrorRemote = 2;
constexpr int kLingerSeconds = 5;

// MscpRecvPacket's own results.
constexpr int kRecvTimeout = -1;
// These results are negative so that they cannot be mistaken for socket errors or MSCP codes,
// which are positive.
constexpr int kRecvNotReady = -2;
constexpr int kRecvClosed = -3;

std::mutex gTimeoutsLock;
GatewayTimeouts gTimeouts;

constexpr WORD Cd(MslotCode c) { return static_cast<WORD>(c); }
constexpr WORD Cls(MslotClass c) { return static_cast<WORD>(c); }

// Exactly n bytes within boundMs: 0, kRecvTimeout, kRecvClosed or the socket error.
int RecvExact(SOCKET s, BYTE* p, std::size_t n, DWORD boundMs) {
  // The bound covers the whole read, not a single recv: after 600 of 1000 ms the next wait gets
  // 400. Once the time is used up the socket is still looked at with a wait of 0, so bytes already
  // there are taken.
  const DWORD start = GetTickCount();
  while (n > 0) {
    const DWORD waited = ktr::TickElapsed(start, GetTickCount());
    const int ready = ktr::net::WaitSocket(s, ktr::net::Readiness::kRead, waited >= boundMs ? 0 : boundMs - waited);
    if (ready == SOCKET_ERROR) return WSAGetLastError();
    if (ready == 0) return kRecvTimeout;
    const int got = recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
    // A recv of 0 bytes means that the peer has closed its side; n is above 0 here, so it cannot
    // mean an empty request.
    if (got == 0) return kRecvClosed;
    if (got == SOCKET_ERROR) return WSAGetLastError();
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return 0;
}

// MscpRecvPacket: one packet, waiting waitMs for its start and restMs for
// the rest of it: 0; -1 nothing came; -2 the socket is not ready; -3 the
// peer closed; 24 a packet over 4,096 bytes; or the socket error.
int MscpRecvPacket(SOCKET s, std::vector<BYTE>& packet, DWORD waitMs, DWORD restMs) {
  // Emptied first, so that a caller who dumps the packet after a failure does not show the
  // previous one.
  packet.clear();
  const int ready = ktr::net::WaitSocket(s, ktr::net::Readiness::kRead, waitMs);
  if (ready == SOCKET_ERROR) return kRecvNotReady;
  if (ready == 0) return kRecvTimeout;
  packet.resize(ktr::mscp::kHeaderSize);
  if (const int rc = RecvExact(s, packet.data(), ktr::mscp::kHeaderSize, restMs); rc != 0) return rc;
  // The header holds the payload length as a big-endian word at byte 12. It is checked before the
  // buffer grows, so a wrong length cannot cause a huge allocation.
  const DWORD length = ktr::bytes::GetBe32(packet.data() + 12);
  if (ktr::mscp::MscpCheckPayloadLength(length, kMessageLimit) != 0) return static_cast<int>(ktr::mscp::kErrorBadLength);
  packet.resize(ktr::mscp::kHeaderSize + length);
  // restMs starts anew for the payload, so a packet may take up to waitMs plus twice restMs. A
  // length of 0 returns at once.
  return RecvExact(s, packet.data() + ktr::mscp::kHeaderSize, length, restMs);
}

// MscpConnect: the first address of the host that takes the connection, or
// INVALID_SOCKET with `error` set.
SOCKET MscpConnect(const std::string& host, DWORD port, int family, DWORD boundMs, int& error) {
  error = 0;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
    error = WSAGetLastError();
    return INVALID_SOCKET;
  }
  SOCKET connected = INVALID_SOCKET;
  for (const addrinfo* a = list; a && connected == INVALID_SOCKET; a = a->ai_next) {
    SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      // The first failure is kept and reported if no address takes the connection.
      if (!error) error = WSAGetLastError();
      continue;
    }
    // With linger on, closesocket may wait up to five seconds for unsent data to go out.
    const linger l{1, kLingerSeconds};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    // boundMs applies to one address: a host with three silent addresses can take three times as
    // long.
    if (ktr::net::ConnectWithTimeout(s, a->ai_addr, static_cast<int>(a->ai_addrlen), boundMs) == 0) {
      connected = s;
    } else {
      // Read before closesocket, which may replace the last error.
      if (!error) error = WSAGetLastError();
      closesocket(s);
    }
  }
  freeaddrinfo(list);
  // An earlier address may have failed before this one connected, so its error is dropped.
  if (connected != INVALID_SOCKET) error = 0;
  else if (!error) error = WSAECONNREFUSED;
  return connected;
}

// Resets the caller's handle, so a repeated call does nothing.
void MscpDisconnect(SOCKET& s) {
  if (s == INVALID_SOCKET) return;
  shutdown(s, SD_BOTH);
  closesocket(s);
  s = INVALID_SOCKET;
}

// Replies that a service sends to a sender: the only messages the gateway
// hands to the sender's inbox.
bool IsServiceReply(const ktr::msg::MslotHeader& h) {
  // Sender class and code must both fit; the caller checks separately that the message is well
  // formed.
  if (h.srcClass != Cls(MslotClass::SMSGC) && h.srcClass != Cls(MslotClass::SMAIN)) return false;
  switch (h.code) {
    case Cd(MslotCode::StartRep):
    case Cd(MslotCode::EndReply):
    case Cd(MslotCode::SndmReply):
    case Cd(MslotCode::CanmReply):
    case Cd(MslotCode::RsltReply):
    case Cd(MslotCode::SvcStp):
      return true;
    default:
      return false;
  }
}

}  // namespace

void SetGatewayTimeouts(const GatewayTimeouts& timeouts) {
  std::lock_guard lock(gTimeoutsLock);
  gTimeouts = timeouts;
}
GatewayTimeouts CurrentGatewayTimeouts() {
  std::lock_guard lock(gTimeoutsLock);
  return gTimeouts;
}

// Argument 1234 gives \\.\mailslot\zt4kktr\1234.clt, so the name differs from one monitor thread
// to another.
std::string GatewayMailslotName(const std::string& argument) { return "\\\\.\\mailslot\\zt4kktr\\" + argument + ".clt"; }

// ---- start and stop ----------------------------------------------------------------

MscpGateway::MscpGateway(SenderContext& ctx)
    : ctx_(ctx),
      receiveSeconds_(CurrentGatewayTimeouts().receiveSeconds),
      inboxMarginMs_(CurrentGatewayTimeouts().inboxMarginMs) {}

int MscpGateway::Start(SenderContext& ctx, std::unique_ptr<MscpGateway>& out) {
  // `g` owns the handles until the end, so an early return closes them through the destructor and
  // leaves `out` unchanged. The results are -1 for memory, -2 for the mailslot and -3 for the
  // thread.
  std::unique_ptr<MscpGateway> g(new (std::nothrow) MscpGateway(ctx));
  if (!g) return -1;
  const std::string name = GatewayMailslotName(ctx.Argument);
  if (KLOR_CreateMailslot(name.c_str(), CurrentGatewayTimeouts().mailslotReadMs, &g->read_) != 0 ||
      KLOR_OpenMailslot(name.c_str(), &g->write_) != 0)
    return -2;
  // Set before the thread starts, because Thread clears it at its end; set afterwards, it could
  // mark a finished gateway as running.
  g->running_ = true;
  try {
    // The raw pointer stays valid when `g` moves to `out`, since the object itself does not move.
    // The context must outlive the gateway.
    g->thread_ = std::thread([p = g.get()] { p->Thread(); });
  } catch (...) {
    g->running_ = false;
    return -3;
  }
  out = std::move(g);
  return 0;
}

MscpGateway::~MscpGateway() { Stop(); }

void MscpGateway::Stop() {
  stop_ = true;
  // The thread uses read_, so it must have ended before the mailslot is emptied and closed. stop_
  // is looked at while the thread reads the mailslot, so during a wait for a packet the join lasts
  // until that wait ends.
  if (thread_.joinable()) thread_.join();
  if (read_) {
    // With a time-out of 0 the first read of an empty mailslot ends the loop; the count bounds it
    // if messages keep coming.
    KLOR_SetMailslotInfo(read_, 0);
    for (int i = 0; i < 10000; ++i) {
      HGLOBAL block = nullptr;
      DWORD got = 0;
      if (KLOR_ReadMailslot2(read_, GPTR, &block, &got) != 0) break;
      GlobalFree(block);
    }
  }
  for (HANDLE* h : {&read_, &write_}) {
    KLOR_CloseMailslot(*h);
    *h = nullptr;
  }
}

// Grows with the wait the service names in its START reply: 70 seconds and a margin of 2000 ms
// give 72000.
DWORD MscpGateway::ReadTimeoutMs() const { return receiveSeconds_.load() * 1000 + inboxMarginMs_; }

// ---- the relay ------------------------------------------------------------------------

void MscpGateway::Thread() {
  const ktr::net::WinsockSession sockets;
  // A copy for the whole run; later calls of SetGatewayTimeouts do not change a running thread.
  const GatewayTimeouts t = CurrentGatewayTimeouts();
  SndMsgRec& rec = ctx_.Record.Rec();
  const bool full = rec.Word(Ofs::LogKind) == kLogFull;
  const bool qs = rec.Byte(Ofs::MsgKind) & ktr::sndmsg::Linkage::QS;
  const WORD linkSub = static_cast<WORD>(((rec.Byte(Ofs::AplMsg) & 1) ? kSubApplication : 0) | (qs ? kSubQs : 0));
  SenderLog& log = ctx_.Log;

  SOCKET s = INVALID_SOCKET;
  HANDLE inbox = nullptr;
  // The two flags steer the ending: a socket failure is told to the sender, a mail failure to the
  // service. A bad header or a status from the service sets both.
  bool socketFail = false, mailFail = false;
  int socketError = 0;
  DWORD mailError = 0;
  bool startRelayed = false;  // the START response went to the inbox
  bool sessionOpen = false;
  DWORD slot = 0;
  bool rsltWaits = false, canmWaits = false;
  WORD simpleWaits = 0;  // the command of a START, SNDM or END without its response yet
  bool ended = false;
  std::vector<BYTE> rsltPacket;
  DWORD lastSend = 0;
  std::vector<BYTE> mail(kMessageLimit);
  std::vector<BYTE> packet;

  auto send = [&](const std::vector<BYTE>& p) {
    const int rc = ktr::net::SendAll(s, std::span(reinterpret_cast<const char*>(p.data()), p.size())) == SOCKET_ERROR
                       ? WSAGetLastError()
                       : 0;
    // The limit for an awaited answer counts from here, so asking again for a result starts it
    // anew.
    lastSend = GetTickCount();
    if (full && log.Enabled()) {
      log.Text(Printf("\n>MSCP-SEND (%08x) ", static_cast<unsigned>(rc)));
      log.Dump(std::as_bytes(std::span(p)));
    }
    if (rc != 0) {
      socketFail = true;
      socketError = rc;
    }
    return rc == 0;
  };
  auto toInbox = [&](std::span<const BYTE> message) {
    // Opened at the first reply and kept for the later ones.
    if (!inbox) {
      const DWORD rc = KLOR_OpenMailslot(InboxName(ctx_.Argument).c_str(), &inbox);
      if (rc != 0) {
        mailFail = true;
        mailError = rc;
        return false;
      }
    }
    DWORD written = 0;
    const DWORD rc = KLOR_WriteMailslot(inbox, message.data(), static_cast<DWORD>(message.size()), &written);
    if (rc != 0) {
      mailFail = true;
      mailError = rc;
    }
    return rc == 0;
  };
  // One message of the conversation into MSCP.
  auto relay = [&](std::span<const BYTE> m) {
    const auto h = ktr::msg::DecodeMslotHeader(m);
    if (!h || !ktr::msg::IsWellFormed(*h, m.size())) return;  // not a whole message: dropped
    // Bytes after the length named in the message's own header are not passed on.
    const std::span<const BYTE> whole = m.first(h->total);
    WORD command = 0, sub = 0;
    std::span<const BYTE> payload = whole;
    switch (h->code) {
      case Cd(MslotCode::Start): {
        command = kCmdStart;
        sub = linkSub;
        // A further START uses the connection that is already open.
        if (s != INVALID_SOCKET) break;
        std::string host = ktr::WideToAnsi(rec.TextView(Ofs::MsgSvrHost, Width::MsgSvrHost));
        const DWORD port = rec.Word(Ofs::MsgSvrPort);
        if (log.Enabled()) log.Text(Printf("QSMsgServer = %s (%d)              ", host.c_str(), static_cast<int>(port)));
        int error = 0;
        s = MscpConnect(host, port, h->argument == kStartArgumentQs ? AF_UNSPEC : AF_INET,
                        receiveSeconds_.load() * 1000, error);
        // No command is marked as waiting here; socketFail ends the loop and the ending sends the
        // failed START reply.
        if (s == INVALID_SOCKET) {
          socketFail = true;
          socketError = error;
          return;
        }
        break;
      }
      case Cd(MslotCode::End):
        command = kCmdEnd;
        sub = linkSub;
        break;
      case Cd(MslotCode::Sndm):
        command = kCmdSndm;
        break;
      case Cd(MslotCode::Canm):
        command = kCmdResult;
        sub = kSubCancel;
        break;
      case Cd(MslotCode::Rslt):
        command = kCmdResult;
        // A RSLT goes out as a bare header, while the other commands carry the whole mailslot
        // message.
        payload = {};
        break;
      default:
        return;  // nothing the service takes
    }
    // Anything else before the first START is dropped without a reply.
    if (s == INVALID_SOCKET) return;  // no conversation before START
    const std::vector<BYTE> p = ktr::mscp::BuildMscpPacket(command, sub, 0, 0, payload);
    if (command == kCmdResult && sub == kSubCancel) canmWaits = true;
    else if (command == kCmdResult) {
      rsltWaits = true;
      // Kept so that the same request can be sent again when the service answers that there is no
      // result yet.
      rsltPacket = p;
    } else {
      simpleWaits = command;
    }
    send(p);
  };
  // The next message of the conversation: 0, or the error (121 after the
  // read time-out; the stop counts as one).
  auto nextMail = [&](DWORD timeoutMs, DWORD& got) -> DWORD {
    const DWORD start = GetTickCount();
    for (;;) {
      const DWORD waited = ktr::TickElapsed(start, GetTickCount());
      if (stop_.load() || waited >= timeoutMs) return ERROR_SEM_TIMEOUT;
      // The read is cut into short pieces so that the stop is noticed: a time-out of 500 ms
      // becomes about 200, 200 and 100.
      KLOR_SetMailslotInfo(read_, std::min(kStopLookMs, timeoutMs - waited));
      const DWORD rc = KLOR_ReadMailslot(read_, mail.data(), static_cast<DWORD>(mail.size()), &got);
      if (rc != ERROR_SEM_TIMEOUT) return rc;
    }
  };

  while (!ended && !socketFail && !mailFail) {
    const bool waiting = rsltWaits || canmWaits || simpleWaits != 0;
    if (!waiting) {
      DWORD got = 0;
      // With no answer due, only the mailslot is watched. A quiet conversation and a stop both
      // come back as a time-out, count as a mail failure and lead to the END for an open session.
      const DWORD rc = nextMail(t.mailslotReadMs, got);
      if (rc != 0) {
        mailFail = true;
        mailError = rc;
        break;
      }
      relay(std::span<const BYTE>(mail.data(), got));
      continue;
    }
    int rc = 0;
    const DWORD rest = receiveSeconds_.load() * 1000;
    if (rsltWaits || canmWaits || qs) {
      // Polled, so that the conversation can be heard meanwhile (a CANM
      // while the answer is awaited).
      rc = MscpRecvPacket(s, packet, 0, rest);
      if (rc == kRecvTimeout) {
        // QS linkage has its own limit; the others use the receive time, which the START reply may
        // have changed.
        const DWORD limit = qs ? t.qsWaitMs : rest;
        if (ktr::TickElapsed(lastSend, GetTickCount()) >= limit) {
          socketFail = true;
          socketError = WSAETIMEDOUT;
          break;
        }
        DWORD count = 0;
        if (KLOR_GetMailslotInfo(read_, nullptr, nullptr, &count, nullptr) != 0) {
          mailFail = true;
          mailError = ERROR_INVALID_HANDLE;
          break;
        }
        if (count > 0) {
          DWORD got = 0;
          // The count says a message is there, so the read need not wait. The message may be a
          // CANM, which relay sends while the RSLT is still open.
          KLOR_SetMailslotInfo(read_, 0);
          if (KLOR_ReadMailslot(read_, mail.data(), static_cast<DWORD>(mail.size()), &got) == 0)
            relay(std::span<const BYTE>(mail.data(), got));
          continue;
        }
        Sleep(t.pollMs);
        continue;
      }
    } else {
      // Without QS linkage the thread blocks here for a START, SNDM or END, and the mailslot is
      // not read until the answer or the time-out.
      rc = MscpRecvPacket(s, packet, rest, rest);
    }
    if (full && log.Enabled() && rc != kRecvTimeout) {
      log.Text(Printf("\n>MSCP-RECV (%08x) ", static_cast<unsigned>(rc)));
      log.Dump(std::as_bytes(std::span(packet)));
    }
    if (rc != 0) {
      socketFail = true;
      // Only the time-out is translated; the other own results reach the log as they are, a closed
      // peer as fffffffd.
      socketError = rc == kRecvTimeout ? WSAETIMEDOUT : rc;
      break;
    }
    ktr::mscp::MscpHeader h;
    if (ktr::mscp::MscpGetHeader(packet, h) != 0) {
      if (log.Enabled()) log.Text(Printf("MSCP-Error (%08x)                       ", 0u));
      socketFail = mailFail = true;
      break;
    }
    if (h.status != 0) {
      if (log.Enabled()) log.Text(Printf("MSCP-Error (%08x)                       ", static_cast<unsigned>(h.status)));
      // Overwrites an error kept earlier, because the service's own status tells more than a local
      // failure.
      KeepFirstError(rec, 0, kFirstErrorRemote, h.status, true);
      socketFail = mailFail = true;
      break;
    }
    const std::span<const BYTE> carried = std::span<const BYTE>(packet).subspan(ktr::mscp::kHeaderSize);
    // What the answer carries for the sender must be one of the service's
    // replies; anything else is no answer, and the wait goes on.
    const auto inner = ktr::msg::DecodeMslotHeader(carried);
    const bool reply = inner && ktr::msg::IsWellFormed(*inner, carried.size()) && IsServiceReply(*inner);
    if (h.command == kCmdResult) {
      if (canmWaits && h.subCommand != kSubCancel) continue;  // the answer to the RSLT asked before the CANM
      if (h.subCommand == kSubNotYet) {
        if (rsltWaits && simpleWaits == 0) send(rsltPacket);  // asked again at once
        continue;
      }
      if ((h.subCommand != 0 && h.subCommand != kSubCancel) || !reply) continue;
      // One final answer settles both, since a CANM may have been sent while the RSLT was still
      // open.
      rsltWaits = canmWaits = false;
    } else if (h.command == kCmdStart || h.command == kCmdSndm || h.command == kCmdEnd) {
      if (simpleWaits != h.command || !reply) continue;  // not the answer to anything asked
      simpleWaits = 0;
      if (h.command == kCmdEnd) {
        // The reply is still written to the inbox below; the loop ends at its next test.
        ended = true;
        sessionOpen = false;
      }
    } else {
      continue;
    }
    if (h.command == kCmdStart) {
      const auto reply = ktr::msg::DecodeStartReply(carried.subspan(ktr::msg::kMslotHeaderSize, inner->payloadLength));
      // The reply's `extra` plus the margin becomes the new receive time in seconds: 60 and 10
      // give 70. ReadTimeoutMs reads the same value from the sender's side.
      receiveSeconds_ = static_cast<DWORD>(inner->extra) + t.replyWaitMargin;
      // A refused START is handed to the sender too, but opens no session, so no END is owed to
      // the service later.
      if (reply && reply->status == 0 && inner->code == Cd(MslotCode::StartRep)) {
        sessionOpen = true;
        slot = reply->slotNumber;
      }
    }
    if (!toInbox(carried.first(inner->total))) break;
    if (h.command == kCmdStart) startRelayed = true;
  }

  if (socketFail) {
    if (log.Enabled()) log.Text(Printf("socket-Error (%08x)                     ", static_cast<unsigned>(socketError)));
    // Until a START reply has reached the inbox the sender waits for one, so it gets a StartRep
    // with a nonzero word at byte 4. After that it gets a SvcStp with four zero bytes.
    std::vector<BYTE> payload(startRelayed ? 4 : ktr::msg::kStartReplySize, 0);
    if (!startRelayed) ktr::bytes::PutLe32(payload.data() + 4, 1);
    const auto substitute = ktr::msg::BuildMslotMessage(
        startRelayed ? Cd(MslotCode::SvcStp) : Cd(MslotCode::StartRep), 0, Cls(MslotClass::SMSGC),
        Cls(MslotClass::SNDMG), payload);
    if (substitute) toInbox(*substitute);
  }
  if (mailFail) {
    if (log.Enabled()) log.Text(Printf("Mail-Error (%08x)                       ", static_cast<unsigned>(mailError)));
    // The flag is false after an answered END or a refused START, so the service is not asked to
    // end a session it does not have.
    if (sessionOpen && s != INVALID_SOCKET) {
      // MscpCloseSession: the service ends the conversation for the sender.
      const auto end = ktr::msg::MakeWordMessage(MslotCode::End, 0, MslotClass::SNDMG, MslotClass::SMAIN, slot);
      if (send(ktr::mscp::BuildMscpPacket(kCmdEnd, linkSub, 0, 0, end))) {
        // The answer is awaited before the connection closes, but its content goes only to the
        // log.
        const int rc = MscpRecvPacket(s, packet, receiveSeconds_.load() * 1000, receiveSeconds_.load() * 1000);
        if (full && log.Enabled()) {
          log.Text(Printf("\n>MSCP-RECV (%08x) ", static_cast<unsigned>(rc)));
          log.Dump(std::as_bytes(std::span(packet)));
        }
      }
    }
  }
  MscpDisconnect(s);
  KLOR_CloseMailslot(inbox);
  // Both bits can be set at once. The code is stored before running_ is cleared, so that it is
  // already there when the gateway shows as ended.
  exitCode_ = (socketFail ? GatewayExit::Socket : 0) | (mailFail ? GatewayExit::Mailslot : 0);
  running_ = false;
}

}  // namespace ktr::snd
