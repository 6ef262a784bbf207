// The port's TCP connection to its printer and the exchange of one request
// for one reply.
#include "mon-lib/conn/conn.h"
#include "mon-lib/profile.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "mon-lib/converse/converse.h"
#include "mon-lib/chgprt.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/kind.h"
#include "mon-lib/events.h"
#include "mon-lib/trace.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/net/net.h"

namespace ktr::mon {
namespace {

namespace ws = ktr::winsock;
using protocol::NP_HEADER_SIZE;

constexpr std::size_t kMaxNodeBytes = 512;

ConnSnapshot& Target(PortInfo* port) { return port->Job->Target; }

bool FullTrace(PortInfo* port) { return port->Port().TrcOn != 2; }
// True when the trace writes the socket steps of an exchange (modes 1 and 3;
// in the others nothing of them reaches the file).
bool TracesExchange(PortInfo* port) {
  const DWORD trcOn = port->Port().TrcOn;
  return trcOn == 1 || trcOn == 3;
}

void Trace(PortInfo* port, const char* text, DWORD kind = TrcKind::Text) { TrcOut(port, text, 0, kind, 0); }
void TraceValue(PortInfo* port, const char* format, DWORD value, DWORD kind = TrcKind::Format) {
  TrcOut(port, format, 0, kind | TrcKind::Format, value);
}
template <typename... A>
void TracePrintf(PortInfo* port, DWORD kind, const char* format, A... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  TrcOut(port, text, 0, kind & ~TrcKind::Format, 0);
}

ws::SOCKET SocketOf(PortInfo* port) { return static_cast<ws::SOCKET>(port->Conn.Socket); }

// Event 301 or 302 with the printer name, document name and job identifier.
void ReportSockEvent(PortInfo* port, DWORD eventId, bool withData) {
  const DWORD error = port->Conn.SockError;
  DWORD result = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, eventId, 0, 3, withData ? sizeof error : 0, port->EventStrings + 1,
              withData ? &error : nullptr, &result);
}

bool AutoRetry3020On(PortInfo* port) {
  return (port->Port().ExAutoRetry3020 & 0x1) != 0 || port->Common().AutoContinueON == 1;
}

// The sender message record prepared for a message about the connection.
void PrepareConnectMessage(PortInfo* port, DWORD errKind) {
  SndMsgRec* rec = port->MsgRec;
  if (!rec) return;
  const DWORD printed = port->State.PrintedPages;
  rec->SetWord(SndMsgOfs::StpPage, printed);
  rec->SetWord(SndMsgOfs::RestartPage, printed + 1);
  rec->SetWord(SndMsgOfs::ErrKind, errKind);
  rec->SetWord(SndMsgOfs::SubKind, 0);
  std::memset(rec->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
}

std::string NumericHost(const PrtAddress* ai) {
  char host[ws::NI_MAXHOST] = {};
  if (ws::getnameinfo(ai->ai_addr(), ai->ai_addrlen, host, sizeof host, nullptr, 0,
                      ws::NI_NUMERICHOST) != 0)
    return {};
  return host;
}

int SystemResolve(const char* node, const char* service, const ws::addrinfo& hints, std::vector<PrtAddress>& out) {
  ws::addrinfo* list = nullptr;
  const int rc = ws::getaddrinfo(node, service, &hints, &list);
  if (rc != 0) return rc;
  for (ws::addrinfo* ai = list; ai; ai = ai->ai_next) {
    PrtAddress a;
    a.ai_family = ai->ai_family;
    a.ai_socktype = ai->ai_socktype;
    a.ai_protocol = ai->ai_protocol;
    a.ai_addrlen = static_cast<int>(std::min<std::size_t>(ai->ai_addrlen, sizeof a.addr));
    std::memcpy(&a.addr, ai->ai_addr, a.ai_addrlen);
    out.push_back(a);
  }
  ws::freeaddrinfo(list);
  return 0;
}

std::atomic<PrtResolveFn> g_resolver{nullptr};
PrtResolveFn Resolver() {
  PrtResolveFn fn = g_resolver.load();
  return fn ? fn : SystemResolve;
}

// One pass over the resolved addresses of the printer: 1 connected, 0 none answered.
bool ConnectOnce(PortInfo* port) {
  ConnInfo& ci = port->Conn;
  ConnSnapshot& target = Target(port);
  ci.SockError = 0;
  const std::string node = ktr::WideToAnsi(TextOf(target.TargetAddress, 256));
  if (node.size() > kMaxNodeBytes || (node.empty() && TextOf(target.TargetAddress, 256).size() != 0)) {
    ci.SockError = ERROR_INSUFFICIENT_BUFFER;
    TraceValue(port, "getaddrinfo_Error WSAGetLastError=%d  ", ci.SockError);
    return false;
  }
  char service[8];
  std::snprintf(service, sizeof service, "%hu", static_cast<unsigned short>(target.TargetPortNumber));
  ws::addrinfo hints{};
  hints.ai_family = ws::AF_UNSPEC;
  hints.ai_socktype = ws::SOCK_STREAM;
  if (target.TargetAddrKind != 1) hints.ai_flags = ws::AI_NUMERICHOST;
  // The LAN-option/local build speaks to a dotted IPv4 address only.
  if (LanLocalBuild()) {
    if (node.size() > kLanLocalMaxAddressChars) {
      ci.SockError = WSAEINVAL;
      TraceValue(port, "getaddrinfo_Error WSAGetLastError=%d  ", ci.SockError);
      return false;
    }
    hints.ai_family = ws::AF_INET;
    hints.ai_flags = ws::AI_NUMERICHOST;
  }
  std::vector<PrtAddress> list;
  const int rc = Resolver()(node.c_str(), service, hints, list);
  if (rc != 0) {
    ci.SockError = static_cast<DWORD>(rc);
    TraceValue(port, "getaddrinfo_Error WSAGetLastError=%d  ", ci.SockError);
    return false;
  }
  const bool full = FullTrace(port);
  bool connected = false;
  bool ipv4 = false;
  auto keepFirst = [&ci](DWORD e) {
    if (ci.SockError == 0) ci.SockError = e;
  };
  for (const PrtAddress& a : list) {
    if (connected) break;
    const PrtAddress* ai = &a;
    const ws::SOCKET s = ws::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    TraceValue(port, "SOCKETPOINT(socket)   -> %04d    ", static_cast<DWORD>(s));
    if (s == ws::INVALID_SOCKET) {
      const DWORD e = static_cast<DWORD>(ws::WSAGetLastError());
      TracePrintf(port, TrcKind::NoStamp, "socket_Error  WSAGetLastError=%d  family = %d", static_cast<int>(e),
                  ai->ai_family);
      keepFirst(e);
      continue;
    }
    Trace(port, "socket_Normal                    ");
    ws::linger lg{1, 5};
    if (ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg) != 0) {
      const DWORD e = static_cast<DWORD>(ws::WSAGetLastError());
      TraceValue(port, "setsockopt_Error  WSAGetLastError=%d  ", e);
      keepFirst(e);
    }
    // A request goes out whole as soon as it is written: the printer answers
    // each before the next comes, so there is nothing to gather behind it.
    const BOOL noDelay = TRUE;
    ws::setsockopt(s, ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    const std::string host = NumericHost(ai);
    if (full) {
      BOOL dontLinger = 0;
      int len = sizeof dontLinger;
      if (ws::getsockopt(s, ws::SOL_SOCKET, ws::SO_DONTLINGER, reinterpret_cast<char*>(&dontLinger), &len) == 0)
        TraceValue(port, "SO_DONTLINGER=%d       0:OFF", static_cast<DWORD>(dontLinger),
                   TrcKind::NoStamp | TrcKind::Format);
      else
        TraceValue(port, "getsockopt_Error  WSAGetLastError=%d  ", static_cast<DWORD>(ws::WSAGetLastError()));
      ws::linger back{};
      len = sizeof back;
      if (ws::getsockopt(s, ws::SOL_SOCKET, ws::SO_LINGER, reinterpret_cast<char*>(&back), &len) == 0)
        TracePrintf(port, TrcKind::NoStamp, "SO_LINGER l_onoff=%d   1:ON\nSO_LINGER l_linger=%d S           ",
                    back.l_onoff, back.l_linger);
      else
        TraceValue(port, "getsockopt_Error  WSAGetLastError=%d  ", static_cast<DWORD>(ws::WSAGetLastError()));
      if (host.empty())
        TraceValue(port, "getnameinfo_Error WSAGetLastError=%d  ", static_cast<DWORD>(ws::WSAGetLastError()));
      else
        TracePrintf(port, TrcKind::Text, "IP-ADDRESS is %s\nPORT-NUMBER is %05hu             ", host.c_str(),
                    static_cast<unsigned short>(target.TargetPortNumber));
    }
    if (ws::connect(s, ai->ai_addr(), ai->ai_addrlen) != 0) {
      const DWORD e = static_cast<DWORD>(ws::WSAGetLastError());
      if (!full) TracePrintf(port, TrcKind::NoStamp, "IP-ADDRESS is %s", host.c_str());
      TraceValue(port, "connect_Error WSAGetLastError=%d  ", e);
      keepFirst(e);
      if (full)
        TracePrintf(port, TrcKind::Text, "%s\nSOCKETPOINT(close)    -> %04d    ", "closesocket.socket               ",
                    static_cast<int>(s));
      ws::closesocket(s);
      continue;
    }
    const std::u16string peer = ktr::AnsiToWide(host);
    CopyText(target.PeerAddress, 64, peer);
    ci.Socket = s;
    {
      std::lock_guard lock(ci.BreakLock);
      ci.BreakSocket = s;
    }
    ci.ArmedRecvTimeout = 0;
    ci.RecvAhead.clear();
    connected = true;
    ipv4 = ai->ai_family == ws::AF_INET;
  }
  if (!connected) return false;

  if (full)
    TracePrintf(port, TrcKind::Text, "%s\nSOCKETPOINT(connect)  -> %04d    ", "connect_Normal                   ",
                static_cast<int>(SocketOf(port)));
  port->State.SessionFlags |= SessionFlags::Connected;
  if (ipv4) {
    ws::sockaddr_in local{};
    int len = sizeof local;
    if (ws::getsockname(SocketOf(port), reinterpret_cast<ws::sockaddr*>(&local), &len) == 0) {
      std::memcpy(&ci.LocalAddress, &local.sin_addr, 4);
    } else {
      ci.SockError = static_cast<DWORD>(ws::WSAGetLastError());
      ReportSockEvent(port, kEvent302, true);
      ci.LocalAddress = 0;
    }
  }
  JobState& js = port->State;
  if (js.SessionFlags & SessionFlags::Retry3020) {
    js.SessionFlags &= ~SessionFlags::Retry3020;
    js.RetryCount3020 = 0;
    js.LastShown3020 = 0;
    js.Shown3020 = 0;
  }
  return true;
}

bool Continued(DWORD decision) {
  return decision == Decision::Continue || decision == Decision::RestartFromPage ||
         decision == Decision::RestartFromPage5;
}

bool Close(PortInfo* port);

bool Connect(PortInfo* port) {
  JobState& js = port->State;
  ConnInfo& ci = port->Conn;
  // A connect on a port that is still connected ends the earlier connection
  // first, so that its socket is not lost.
  if (js.SessionFlags & SessionFlags::Connected) {
    Close(port);
    ci.SockError = 0;
  }
  js.SessionFlags &= ~SessionFlags::ConnectFailed;
  for (;;) {
    if (ConnectOnce(port)) return true;
    js.SessionFlags &= ~SessionFlags::FileOpen;
    // The LAN-option/local build tries once: its callers report the failure
    // (event 302) and ask the operator themselves.
    if (LanLocalBuild()) {
      js.SessionFlags |= SessionFlags::ConnectFailed;
      return false;
    }
    const bool suppressed = js.Decision == Decision::SpoolerRestarted ||
                            (AutoRetry3020On(port) && js.RetryCount3020 != 0 &&
                             (js.SessionFlags & SessionFlags::Retry3020) != 0);
    if (!suppressed) ReportSockEvent(port, kEvent302, true);
    js.SessionFlags |= SessionFlags::ConnectFailed;
    if (js.Decision == Decision::Delete || js.Decision == Decision::SpoolerRestarted ||
        js.Decision == Decision::Hold) {
      js.Pending |= Pending::ConnectionBroken;
      return false;
    }
    // Ask the operator with message 3020.
    PrepareConnectMessage(port, 3020);
    ci.SockError = 0;
    js.Pending = 0;
    js.Decision = 0;
    if (PrtMsgConverse(port) != ConverseResult::Decided || !Continued(js.Decision)) return false;
    if (js.Switched != 1) continue;
    js.Switched = 0;
    if (ci.AltNamePending != 1) continue;
    ci.AltNamePending = 0;
    if (ChgPrtOnFault(port, Target(port).AltPrinterName)) continue;
    // The switch did not happen: message 3100 until a switch or a decision.
    for (;;) {
      if (js.Pending & Pending::AbortJob) return false;
      PrepareConnectMessage(port, 3100);
      ci.SockError = 0;
      if (PrtMsgConverse(port) != ConverseResult::Decided) return false;
      if (js.Switched == 1) {
        js.Switched = 0;
        ci.AltNamePending = 0;
        if (ChgPrtOnFault(port, Target(port).AltPrinterName)) break;
        continue;
      }
      if (js.Decision == Decision::Delete || js.Decision == Decision::Hold) return false;
      break;
    }
  }
}

bool Close(PortInfo* port) {
  JobState& js = port->State;
  ConnInfo& ci = port->Conn;
  if (!(js.SessionFlags & SessionFlags::Connected)) return true;
  const bool full = FullTrace(port);
  const ws::SOCKET s = SocketOf(port);
  {
    std::lock_guard lock(ci.BreakLock);
    ci.BreakSocket = 0;
  }
  if (full)
    TracePrintf(port, TrcKind::Text, "%s\n%s\nSOCKETPOINT(shutdown) -> %04d    ", "shutdown                         ",
                "closesocket.socket               ", static_cast<int>(s));
  if (ws::shutdown(s, ws::SD_BOTH) != 0) {
    ci.SockError = static_cast<DWORD>(ws::WSAGetLastError());
    ReportSockEvent(port, kEvent302, true);
    TraceValue(port, "shutdown_Error    WSAGetLastError=%d  ", ci.SockError);
  }
  if (full) TraceValue(port, "SOCKETPOINT(close)    -> %04d    ", static_cast<DWORD>(s));
  if (ws::closesocket(s) != 0) {
    ci.SockError = static_cast<DWORD>(ws::WSAGetLastError());
    ReportSockEvent(port, kEvent302, true);
    TraceValue(port, "closesocket_Error WSAGetLastError=%d  ", ci.SockError);
  }
  js.SessionFlags &= ~SessionFlags::Connected;
  ci.RecvAhead.clear();
  return true;
}

// Sends what SendData and SendLength give, followed by `tail` when there is
// one: both in one gathered send, so that the printer gets the request in
// one piece as if it lay in one buffer.
bool Send(PortInfo* port, std::span<const std::uint8_t> tail = {}) {
  ConnInfo& ci = port->Conn;
  const bool full = FullTrace(port);
  if (!tail.empty()) {
    if (full) TraceValue(port, "SOCKETPOINT(send)     -> %04d    ", static_cast<DWORD>(SocketOf(port)));
    const std::span<const char> parts[] = {
        {reinterpret_cast<const char*>(ci.SendData), ci.SendLength},
        {reinterpret_cast<const char*>(tail.data()), tail.size()}};
    const int n = ktr::net::SendAllParts(SocketOf(port), parts);
    if (n == ws::SOCKET_ERROR) {
      ci.SockError = static_cast<DWORD>(ws::WSAGetLastError());
      TraceValue(port, "send_Error    WSAGetLastError=%d  ", ci.SockError);
      port->State.SessionFlags &= ~SessionFlags::FileOpen;
      return false;
    }
    if (full) TraceValue(port, "send_Normal send-Size=%04d       ", static_cast<DWORD>(n));
    return true;
  }
  const std::uint8_t* p = ci.SendData;
  DWORD left = ci.SendLength;
  do {
    if (full) TraceValue(port, "SOCKETPOINT(send)     -> %04d    ", static_cast<DWORD>(SocketOf(port)));
    const int chunk = static_cast<int>(std::min<DWORD>(left, 0x7FFFFFFF));
    const int n = ws::send(SocketOf(port), reinterpret_cast<const char*>(p), chunk, 0);
    if (n == ws::SOCKET_ERROR) {
      ci.SockError = static_cast<DWORD>(ws::WSAGetLastError());
      TraceValue(port, "send_Error    WSAGetLastError=%d  ", ci.SockError);
      port->State.SessionFlags &= ~SessionFlags::FileOpen;
      return false;
    }
    if (full) TraceValue(port, "send_Normal send-Size=%04d       ", static_cast<DWORD>(n));
    p += n;
    left -= static_cast<DWORD>(n);
  } while (left > 0);
  return true;
}

DWORD TimeoutMs(DWORD seconds) {
  const std::uint64_t ms = std::uint64_t{seconds} * 1000;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// Failure of a receive: the error is set and traced, the print file counts as closed.
bool RecvFailed(PortInfo* port, const char* label, DWORD error) {
  port->Conn.SockError = error;
  TraceValue(port, label, error);
  port->State.SessionFlags &= ~SessionFlags::FileOpen;
  return false;
}

// Sets the socket's own receive time-out to `ms` (once for a value): a
// receive then waits for the reply itself, with no wait of its own before.
bool ArmRecvTimeout(PortInfo* port, DWORD ms) {
  ConnInfo& ci = port->Conn;
  if (ci.ArmedRecvTimeout == ms) return true;
  const DWORD value = ms;
  if (ws::setsockopt(SocketOf(port), ws::SOL_SOCKET, ws::SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                     sizeof value) != 0) {
    ci.ArmedRecvTimeout = 0;
    return false;
  }
  ci.ArmedRecvTimeout = ms;
  return true;
}

// Real looks at the socket and clock steps of a wait under a test's clock.
constexpr DWORD kTestRealLookMs = 50;
constexpr DWORD kTestClockStepMs = 1000;

int WaitReadableOn(ws::SOCKET s, DWORD timeoutMs) {
  if (!ktr::TestClockInstalled()) return ktr::net::WaitSocket(s, ktr::net::Readiness::kRead, timeoutMs);
  const DWORD start = GetTickCount();
  for (;;) {
    // Each look gives the peer a little real time, also for a wait of 0.
    const int r = ktr::net::WaitSocket(s, ktr::net::Readiness::kRead, kTestRealLookMs);
    if (r != 0) return r;
    const DWORD elapsed = GetTickCount() - start;
    const DWORD left = timeoutMs == INFINITE ? INFINITE : (elapsed >= timeoutMs ? 0 : timeoutMs - elapsed);
    if (left == 0) return 0;
    Sleep(std::min(left, kTestClockStepMs));
  }
}

// Reads exactly n bytes; every read waits at most the receive time-out, so a
// printer that stops half-way through a reply cannot hold the port. Without
// a trace of the exchange (which tells each wait) the waits are the
// receives' own, through the socket's receive time-out; under a test's
// clock they are the clock's, looked at in short real waits.
// Receives at least `need` bytes into dest, which holds `room` (at least
// `need`): each call takes what the socket has, up to the room left. The
// count received is in *got.
bool RecvAtLeast(PortInfo* port, std::uint8_t* dest, std::size_t need, std::size_t room, bool awaitFirst,
                 std::size_t* got) {
  ConnInfo& ci = port->Conn;
  const bool full = FullTrace(port);
  const ws::SOCKET s = SocketOf(port);
  const DWORD timeoutMs = TimeoutMs(ci.RecvTimeout);
  const bool waitInRecv =
      !TracesExchange(port) && !ktr::TestClockInstalled() && timeoutMs != 0 && ArmRecvTimeout(port, timeoutMs);
  *got = 0;
  bool first = awaitFirst;
  while (*got < need) {
    if (!waitInRecv) {
      if (first && full) TraceValue(port, "SOCKETPOINT(select)   -> %04d    ", static_cast<DWORD>(s));
      const int ready = WaitReadableOn(s, timeoutMs);
      if (ready != 1) {
        const DWORD e = ready == 0 ? kSockTimeout : static_cast<DWORD>(ws::WSAGetLastError());
        return RecvFailed(port, "select_Error  WSAGetLastError=%d  ", e);
      }
      if (first && full) Trace(port, "Select_Normal                    ");
    }
    first = false;
    if (full) TraceValue(port, "SOCKETPOINT(recv)     -> %04d    ", static_cast<DWORD>(s));
    const int want = static_cast<int>(std::min<std::size_t>(room - *got, 0x7FFFFFFF));
    const int r = ws::recv(s, reinterpret_cast<char*>(dest + *got), want, 0);
    if (r == ws::SOCKET_ERROR && waitInRecv && static_cast<DWORD>(ws::WSAGetLastError()) == WSAETIMEDOUT)
      return RecvFailed(port, "select_Error  WSAGetLastError=%d  ", kSockTimeout);
    if (r == ws::SOCKET_ERROR)
      return RecvFailed(port, "recv_Error    WSAGetLastError=%d  ", static_cast<DWORD>(ws::WSAGetLastError()));
    if (r == 0) return RecvFailed(port, "recv_Error    WSAGetLastError=%d  ", kSockPeerClosed);
    if (full) TraceValue(port, "recv_Normal recv-Size=%04d       ", static_cast<DWORD>(r));
    *got += static_cast<std::size_t>(r);
  }
  return true;
}

bool Receive(PortInfo* port) {
  ConnInfo& ci = port->Conn;
  ci.RecvLength = 0;
  // Where the trace shows every receive call, the header and the data are
  // read exactly, each on its own. Otherwise a reply is taken in as few calls
  // as the printer's sending allows, usually one; what came behind it waits
  // in RecvAhead for the next reply (and comes first in either mode: the
  // trace may have been switched on since).
  const bool exact = TracesExchange(port);
  std::size_t have = 0;
  // The buffer holds at least `need` bytes: those that came ahead first,
  // then the socket's, each call taking up to `need` (exact) or what the
  // reply buffer holds.
  const auto fill = [&](std::size_t need, bool awaitFirst) {
    const std::size_t room = exact ? need : protocol::NP_REPLY_BUFFER_SIZE;
    if (have < room && !ci.RecvAhead.empty()) {
      const std::size_t n = std::min(ci.RecvAhead.size(), room - have);
      std::memcpy(ci.RecvBuffer + have, ci.RecvAhead.data(), n);
      ci.RecvAhead.erase(ci.RecvAhead.begin(), ci.RecvAhead.begin() + static_cast<std::ptrdiff_t>(n));
      have += n;
    }
    std::size_t got = 0;
    if (have < need && !RecvAtLeast(port, ci.RecvBuffer + have, need - have, room - have, awaitFirst, &got))
      return false;
    have += got;
    return true;
  };
  if (!fill(NP_HEADER_SIZE, true)) return false;
  std::uint32_t dataLength = 0;
  const int check = protocol::PrtCheckReplyLength(std::span<const std::uint8_t>(ci.RecvBuffer, NP_HEADER_SIZE),
                                                  protocol::NP_REPLY_BUFFER_SIZE, &dataLength);
  if (check != protocol::NP_OK) {
    // The printer announces a length the reply buffer cannot hold: nothing
    // more is read from it. The connection is dropped, and the header alone
    // (which no parser accepts) goes to the evaluation as a protocol error.
    TraceValue(port, "recv_Error    DataLength=%08X   ",
               ktr::bytes::GetBe32(ci.RecvBuffer + protocol::NP_HEADER::DataLength));
    Close(port);
    ci.RecvLength = NP_HEADER_SIZE;
    return true;
  }
  const std::size_t total = NP_HEADER_SIZE + dataLength;
  if (!fill(total, false)) return false;
  if (have > total) ci.RecvAhead.insert(ci.RecvAhead.begin(), ci.RecvBuffer + total, ci.RecvBuffer + have);
  ci.RecvLength = static_cast<DWORD>(total);
  return true;
}

}  // namespace

void PrtSetResolver(PrtResolveFn resolve) { g_resolver.store(resolve); }

namespace {

// A send or receive through the port's connection. The socket number of a
// closed connection may already belong to another descriptor of the
// process: nothing goes through it.
bool Transfer(PortInfo* port, DWORD operation, std::span<const std::uint8_t> tail = {}) {
  port->Conn.SockError = 0;
  if (!(port->State.SessionFlags & SessionFlags::Connected)) {
    port->Conn.SockError = WSAENOTCONN;
    return false;
  }
  return operation == PRT_SOCK_SEND ? Send(port, tail) : Receive(port);
}

}  // namespace

void PrtBreakConnection(PortInfo* port) {
  ConnInfo& ci = port->Conn;
  std::lock_guard lock(ci.BreakLock);
  const auto s = static_cast<ws::SOCKET>(ci.BreakSocket);
  if (s != 0 && s != ws::INVALID_SOCKET) ws::shutdown(s, ws::SD_BOTH);
}

bool PrtSocketTransfer(PortInfo* port, DWORD operation) {
  port->Conn.SockError = 0;
  switch (operation) {
    case PRT_SOCK_CONNECT:
      return Connect(port);
    case PRT_SOCK_CLOSE:
      return Close(port);
    case PRT_SOCK_SEND:
    case PRT_SOCK_RECV:
      return Transfer(port, operation);
    default:
      return false;
  }
}

protocol::NP_COMPOSE_INPUT ComposeInputOf(PortInfo* port, std::string& documentName) {
  protocol::NP_COMPOSE_INPUT in;
  JobWorkArea* wa = WorkAreaOf(port);
  in.TargetLogicalPrint = Target(port).TargetLogicalPrint;
  in.ConvJobId = port->JobCont ? port->JobCont->FirstJobId : port->JobId;
  if (port->MonInfo) {
    const MonShareInfo* share = &port->MonInfo->ShareInfo;
    in.UniqueId.Data1 = share->UniqueId.Data1;
    in.UniqueId.Data2 = share->UniqueId.Data2;
    in.UniqueId.Data3 = share->UniqueId.Data3;
    std::copy(std::begin(share->UniqueId.Data4), std::end(share->UniqueId.Data4), in.UniqueId.Data4.begin());
  }
  in.JobId = port->JobId;
  if (port->MsgRec) {
    const std::u16string_view name = TextOf(port->MsgRec->Text(SndMsg::DocumentName), 256);
    if (!wa->DocumentNameKnown || wa->DocumentNameSource != name) {
      wa->DocumentNameAnsi = protocol::PrtDocumentNameAnsi(name);
      wa->DocumentNameSource.assign(name);
      wa->DocumentNameKnown = true;
    }
    documentName = wa->DocumentNameAnsi;
    in.DocumentName = documentName;
  }
  in.PrinterType = wa->PrtInfo.PrinterType;
  in.TypeDetail = wa->PrtInfo.TypeDetail;
  in.JobAttribute = port->Port().JobAttribute;
  in.CopyMode = EngineOf(*port).CopyMode(*port);
  in.RecvTimeout = static_cast<std::int32_t>(port->Conn.RecvTimeout);
  if (const PrtSendBlock* sb = wa->SendBlock) {
    if (sb->PrintData) in.PrintData = std::span(sb->PrintData, sb->PrintLength);
    if (sb->LoadData) in.LoadData = std::span(sb->LoadData, sb->LoadLength);
    in.LoadSequence = sb->LoadSequence;
  }
  return in;
}

// A kind whose printer is a device of its own exchanges the whole request
// when it is sent: its reply is there at once.
namespace {
bool ExchangesWithDevice(const PortInfo* port) { return port->Engine && port->Engine->ExchangesWithDevice(); }
}  // namespace

bool PrtSendRequest(PortInfo* port, DWORD requestType, DWORD subCode) {
  if (ExchangesWithDevice(port)) return port->Engine->DeviceSendRecv(*port, requestType, subCode);
  JobState& js = port->State;
  ConnInfo& ci = port->Conn;
  JobWorkArea* wa = WorkAreaOf(port);
  if (!wa || !port->Job) {
    // A port without its job's areas has no request to send.
    ci.SockError = 0;
    return false;
  }
  if (requestType == protocol::PRT_REQ_WRT) js.SessionFlags &= ~SessionFlags::ResumePageChanged;
  if (requestType == protocol::PRT_REQ_OPEN ||
      (requestType == protocol::PRT_REQ_ICTL && subCode == protocol::NP_ICTL_INIT))
    ++js.PrintDataStarts;
  port->LastExchangeTick = GetTickCount();
  std::string documentName;
  protocol::NP_COMPOSE_INPUT in = ComposeInputOf(port, documentName);
  const DWORD trcOn = port->Port().TrcOn;
  // Without a trace of the exchange (which dumps the request as it stands in
  // the request buffer) a WRT goes out as its header and its data from where
  // they lie, in one gathered send, not copied behind the header first.
  std::span<const std::uint8_t> data;
  if (requestType == protocol::PRT_REQ_WRT && !TracesExchange(port) && !in.PrintData.empty() &&
      in.PrintData.size() <= protocol::NP_MAX_REQ_DATA) {
    data = in.PrintData;
    in.PrintData = {};
  }
  std::uint32_t length = 0;
  std::u16string label;
  ci.SockError = 0;
  if (!protocol::PrtComposeRequest(in, requestType, subCode, wa->ReqBuffer, &length, &label)) {
    if (!label.empty()) CopyText(port->CodeText, 16, label);
    return false;
  }
  if (!data.empty()) {
    // The header as it stands in front of its data.
    ktr::bytes::PutBe32(wa->ReqBuffer.data() + protocol::NP_HEADER::ProtLength,
                        static_cast<std::uint32_t>(length + data.size()));
    ktr::bytes::PutBe32(wa->ReqBuffer.data() + protocol::NP_HEADER::DataLength, static_cast<std::uint32_t>(data.size()));
  }
  ci.SendData = wa->ReqBuffer.data();
  ci.SendLength = length;
  if (!Transfer(port, PRT_SOCK_SEND, data)) return false;
  if (trcOn != 2) {
    const bool cut = trcOn == 1 && (requestType == protocol::PRT_REQ_WRT || requestType == protocol::PRT_REQ_LOAD);
    TrcOut(port, wa->ReqBuffer.data(), cut ? 0 : length, TrcKind::Dump, 0);
  }
  return true;
}

bool PrtReceiveReply(PortInfo* port) {
  if (ExchangesWithDevice(port)) return true;
  ConnInfo& ci = port->Conn;
  JobWorkArea* wa = WorkAreaOf(port);
  ci.RecvBuffer = wa->ReplyBuffer.data();
  ci.RecvTimeout = Target(port).TargetResetTime;
  if (!PrtSocketTransfer(port, PRT_SOCK_RECV)) return false;
  if (port->Port().TrcOn != 2) TrcOut(port, wa->ReplyBuffer.data(), ci.RecvLength, TrcKind::Dump, 0);
  port->LastExchangeTick = GetTickCount();
  return true;
}

bool PrtSendRecv(PortInfo* port, DWORD requestType, DWORD subCode) {
  return PrtSendRequest(port, requestType, subCode) && PrtReceiveReply(port);
}

int PrtWaitReadable(PortInfo* port, DWORD milliseconds) {
  if (ExchangesWithDevice(port)) return 1;
  if (!(port->State.SessionFlags & SessionFlags::Connected)) {
    ws::WSASetLastError(WSAENOTCONN);
    return ws::SOCKET_ERROR;
  }
  return WaitReadableOn(SocketOf(port), milliseconds);
}

bool PrtBlockBuffer::Allocate(std::size_t bytes) {
  try {
    std::vector<std::uint8_t>(bytes, 0).swap(bytes_);
    return true;
  } catch (const std::bad_alloc&) {
    Release();
    return false;
  }
}

bool PrtBlockBuffer::Grow(std::size_t bytes) {
  if (bytes <= bytes_.size()) return true;
  try {
    bytes_.resize(bytes, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool PrtResizeSendBlock(PortInfo* port, DWORD blockSize, DWORD* error) {
  if (error) *error = 0;
  JobWorkArea* wa = port ? WorkAreaOf(port) : nullptr;
  PrtSendBlock* sb = wa ? wa->SendBlock : nullptr;
  if (!sb) return true;
  // The bytes still waiting in the buffer stay; a buffer that cannot grow
  // stays as it was.
  if (sb->BlockBuffer && !sb->BlockBuffer.Grow(PrtBlockBufferBytes(blockSize))) {
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  sb->BlockSize = blockSize;
  return true;
}

}  // namespace ktr::mon
