// The command engine: one session's conversation with the printer in the
// printer command protocol (the library's codec), over a TCP connection of
// its own. Each command is one request and its reply; the reply becomes a
// small result number, and the recovery the printer asks for (poll and
// retry, read, character patterns) runs before the command counts as done.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "immprint/session.h"
#include "mon-lib/protocol/np_request.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/time.h"
#include "platform/eventlog/eventlog.h"
#include "platform/net/net.h"

namespace ktr::imm {
namespace ws = ktr::winsock;
using namespace ktr::protocol;

// ---- error record and events ----------------------------------------------------------

void ImmSetError(ImmSession& s, DWORD errorClass, DWORD detail) {
  // The library's own errors are little-endian and set byte 15 to 1. ImmSetPrinterStatus writes
  // big-endian and leaves byte 15 zero, which tells the two forms apart.
  auto& r = s.ErrorRecord;
  r.fill(0);
  bytes::PutLe32(r.data(), errorClass);
  bytes::PutLe32(r.data() + 4, detail);
  r[15] = 1;
}

void ImmSetPrinterStatus(ImmSession& s, std::uint32_t s1, std::uint32_t s2) {
  // Code and Bytes come from s.Status, so WalkItems must have run on the reply first. A reply
  // without a status item leaves the earlier status there, and that is what gets recorded.
  auto& r = s.ErrorRecord;
  r.fill(0);
  bytes::PutBe16(r.data(), s.Status.Code);
  r[2] = s.Status.Bytes[0];
  r[3] = s.Status.Bytes[1];
  bytes::PutBe32(r.data() + 4, s1);
  bytes::PutBe32(r.data() + 8, s2);
}

void ImmSetStatusUnavailable(ImmSession& s) {
  s.ErrorRecord.fill(0);
  s.ErrorRecord[0] = 0x2A;
}

namespace {

void Report(DWORD eventId, std::span<const std::u16string> strings, std::span<const std::uint8_t> data) {
  HANDLE source = RegisterEventSourceW(nullptr, kEventSource);
  // Without an event source the event is dropped silently; reporting never makes the caller fail.
  if (source == nullptr) return;
  std::vector<LPCWSTR> list;
  for (const auto& t : strings) list.push_back(t.c_str());
  // The list holds bare pointers into strings, which must live until this call returns. The cast
  // only satisfies a non-const parameter; the data is read, not changed.
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, eventId, nullptr, static_cast<WORD>(list.size()),
               static_cast<DWORD>(data.size()), list.data(),
               data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data()));
  DeregisterEventSource(source);
}

}  // namespace

void ImmReportEvent(const ImmSession& s, DWORD eventId, std::span<const std::uint8_t> data) {
  Report(eventId, s.EventStrings, data);
}

void ImmReportSetupEvent(DWORD error, std::string_view label) {
  const std::u16string strings[] = {Utf8ToWide(std::to_string(error)), u"Unknown", u"Unknown", u"Unknown"};
  std::array<std::uint8_t, 32> data{};
  // At most 31 of the 32 bytes are filled, so the label stays zero-terminated however long it is.
  std::memcpy(data.data(), label.data(), std::min<std::size_t>(label.size(), 31));
  Report(kEvent1000, strings, data);
}

void ImmReportStartupEvent(DWORD error) {
  const std::u16string strings[] = {u"Unknown", u"Unknown", u"Unknown"};
  std::array<std::uint8_t, 4> data{};
  bytes::PutLe32(data.data(), error);
  Report(kEvent300, strings, data);
}

// ---- requests ------------------------------------------------------------------------------

std::size_t PayloadLimitOf(const ImmSession& s) {
  // Known once the printer information has come, so ImmStartConversation asks after ASGN. A size
  // of 4096 gives 3968 and 32768 gives 32640; a size outside that range is not believed and the
  // default holds.
  const std::uint32_t size = s.PrtInfo.BufferSize;
  return size >= 4096 && size <= 32768 ? size - 128 : kDefaultPayloadLimit;
}

WrtWords ImmWrtWords(std::uint8_t code, std::uint8_t subCode, int position) {
  // The position sets only the top two bits above the low word: code 0xF1 at position 1 gives
  // 0x8000F100, at position 2 0x0000F100.
  auto byPosition = [position](std::uint32_t low) {
    switch (position) {
      case 1: return 0x80000000u | low;
      case 2: return low;
      case 3: return 0x40000000u | low;
      default: return 0xC0000000u | low;
    }
  };
  WrtWords w{NP_FLAG_REQUEST, 0};
  switch (code) {
    case 0x10: w.Status = 0xC000F310; break;
    case 0x30: w.Status = 0xC000F330; break;
    case 0x32: w.Status = 0xC000F332; break;
    case 0x40: w.Status = 0xC000F340; break;
    case 0xF5:
    case 0x81: w.Status = byPosition(0xF500); break;
    default: w.Status = byPosition(0xF100); break;
  }
  // Runs after the switch because it overrides it: sub-code b replaces the whole status word,
  // position bits included, while a keeps the status and changes only the flags. Code 0x81 shares
  // the status of 0xF5 but not these exceptions.
  if (code == 0xF1 || code == 0xF5) {
    if (subCode == 'a') {
      w.Flags = 0x82000000;
    } else if (subCode == 'c') {
      w.Status = 0xC000FB00;
      w.Flags = 0x82000000;
    } else if (subCode == 'b') {
      w.Status = 0xC000FA00;
    } else if (subCode == 0x82 && kN2) {
      w.Status = 0xC000FC00;
    }
  }
  return w;
}

namespace {

// The wait, in seconds, that a POLL tells the printer. PollWait takes it from WaitArgument, which
// ImmWaitLoop sets before its first exchange; the default kind derives it from the session's
// time-out.
DWORD PollWaitOf(ImmSession& s, int kind) {
  switch (kind) {
    // rfind from position 0 is a prefix test, so longer model names starting this way get the
    // short wait too.
    case Ictl::PollModel: return s.PrtInfo.Model().rfind("R2247", 0) == 0 ? 2 : 10;
    case Ictl::PollZero: return 0;
    case Ictl::PollWait: return s.WaitArgument;
    default: return PrtPollWait(static_cast<std::int32_t>(s.Tr.RecvTimeout));
  }
}

}  // namespace

// Fills Tr.Request and sets Tr.RequestLength only on success. After false the old length still
// stands, so nothing may be sent; ImmExchange stops there.
bool ImmBuildRequest(ImmSession& s, int command, int kind) {
  NP_REQUEST_PARAM common;
  common.LogicalPrinter = 1;
  common.RequestId = s.RequestId;
  std::span<std::uint8_t> out(s.Tr.Request);
  std::uint32_t length = 0;
  // The builders return 0 for success, so -1 counts as failure until one has run.
  int r = -1;
  // The data part of a WRT or LOAD and its Word1, as their callers left them.
  auto takeOut = [&](auto& p) {
    // Refused before the codec sees it. Tr.Error stays 0 in that case, as nothing went wrong on
    // the connection.
    if (s.Tr.OutData.size() > kMaxWrtPayload) return false;
    p.Word1 = s.Tr.OutWord;
    p.DataLength = static_cast<std::uint32_t>(s.Tr.OutData.size());
    p.Data = s.Tr.OutData;
    return true;
  };
  switch (command) {
    case ASGN: {
      NP_ASGN_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      p.FlagInfo = NP_FLAG_REQUEST;
      p.DataLength = NP_ASGN_DATA_SIZE;
      p.SystemName = "WINNT";
      p.VersionText = "2010";
      p.ProgramId = "BPPNLP01";
      p.Value = 0xFF00012C;
      r = PrtBuildAsgn(p, out, &length);
      break;
    }
    case RELS: r = PrtBuildRels(common, out, &length); break;
    case CLOS: r = PrtBuildClos(common, out, &length); break;
    case OPEN: {
      NP_OPEN_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      p.Word1 = s.JobKey ? 0x10000 : 0;
      r = PrtBuildOpen(p, out, &length);
      break;
    }
    case WRT: {
      NP_WRT_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      p.FlagInfo = s.Tr.OutFlags;
      if (!takeOut(p)) return false;
      r = PrtBuildWrt(p, out, &length);
      break;
    }
    case LOAD: {
      NP_LOAD_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      p.Kind = NP_LOAD_CGDT;
      p.FlagInfo = NP_FLAG_REQUEST;
      if (!takeOut(p)) return false;
      r = PrtBuildCgdt(p, out, &length);
      break;
    }
    case ICTL: {
      NP_ICTL_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      switch (kind) {
        case Ictl::Init:
        case Ictl::Term:
        case Ictl::Rtry:
        case Ictl::Icg: p.Kind = static_cast<std::uint32_t>(kind); break;
        case Ictl::TermNow:
          p.Kind = NP_ICTL_TERM;
          p.FlagInfo = 0x1000000;
          break;
        case Ictl::Qury:
          // A bare QURY (no query list): the header-only form with its sub-command.
          p.Kind = NP_ICTL_INIT;
          // The codec writes an INIT header and the four sub-command bytes are then replaced, so
          // the patch must follow the build. This case leaves early and therefore sets the length
          // itself.
          if (PrtBuildIctl(p, out, &length) != 0) return false;
          std::memcpy(out.data() + NP_HEADER::SubCommand, NP_SUB_QURY.data(), 4);
          s.Tr.RequestLength = length;
          return true;
        case Ictl::Read:
          p.Kind = NP_ICTL_READ;
          p.FlagInfo = NP_FLAG_REQUEST;
          p.DataLength = 4;
          p.Value = 4096;
          break;
        default:
          // Each remaining kind is a POLL; they differ only in the wait PollWaitOf gives them.
          p.Kind = NP_ICTL_POLL;
          p.FlagInfo = NP_FLAG_REQUEST;
          p.DataLength = 4;
          p.Value = PollWaitOf(s, kind);
          break;
      }
      r = PrtBuildIctl(p, out, &length);
      break;
    }
    default: return false;
  }
  if (r != 0) return false;
  s.Tr.RequestLength = length;
  return true;
}

// ---- transport -----------------------------------------------------------------------------

namespace {

// Real looks at the sockets and clock steps of a wait under a test's clock.
constexpr DWORD kTestLookMs = 50;
constexpr DWORD kTestStepMs = 5000;
// What a POLL reply may take beyond the wait the printer was told.
constexpr DWORD kPollMarginS = 30;

// Woken means that another thread wants the wait to end, whether or not the printer has sent
// anything.
enum class Ready { Data, TimedOut, Failed, Woken };

Ready SelectOnce(ImmSession& s, DWORD ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s.Tr.Socket, &set);
  int top = s.Tr.Socket;
  // Held only to copy the descriptor. ImmWakeWaiter needs the same mutex to send its datagram, so
  // keeping it across select would block the very wake-up the wait depends on.
  std::unique_lock lock(s.WakeMu);
  const int wake = s.WakeSocket;
  lock.unlock();
  if (wake >= 0) {
    FD_SET(wake, &set);
    top = std::max(top, wake);
  }
  // 1500 ms becomes 1 second and 500000 microseconds. INFINITE passes no time at all, and select
  // then waits without limit.
  ws::TIMEVAL tv{static_cast<LONG>(ms / 1000), static_cast<LONG>((ms % 1000) * 1000)};
  const int r = ws::select(top + 1, &set, nullptr, nullptr, ms == INFINITE ? nullptr : &tv);
  // Tested first, since the sets mean nothing after an error.
  if (r == ws::SOCKET_ERROR) return Ready::Failed;
  // Looked at before the printer's socket, so a wake-up wins when both became readable together.
  if (wake >= 0 && FD_ISSET(wake, &set)) return Ready::Woken;
  if (r == 0) return Ready::TimedOut;
  return FD_ISSET(s.Tr.Socket, &set) ? Ready::Data : Ready::TimedOut;
}

Ready WaitReadable(ImmSession& s, DWORD timeoutMs) {
  // Catches a wake-up that came before this wait began; the datagram serves the one that comes
  // while select is blocking.
  if (s.ReconnectOwed.load()) return Ready::Woken;
  if (!TestClockInstalled()) return SelectOnce(s, timeoutMs);
  const DWORD start = GetTickCount();
  for (;;) {
    // Under a test clock the sockets get a short real look, then the clock is moved by Sleep. If
    // each Sleep advances it by its argument, a time-out of 12000 ms takes steps of 5000, 5000 and
    // 2000.
    const Ready r = SelectOnce(s, kTestLookMs);
    if (r != Ready::TimedOut) return r;
    if (s.ReconnectOwed.load()) return Ready::Woken;
    // Unsigned subtraction stays right when the tick count wraps past zero.
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) return Ready::TimedOut;
    Sleep(std::min(timeoutMs - elapsed, kTestStepMs));
  }
}

bool Fail(ImmSession& s, DWORD error) {
  s.Tr.Error = error;
  return false;
}

// Reads exactly n bytes; every read waits at most the time-out.
bool ReadExactly(ImmSession& s, std::uint8_t* dest, std::size_t n, DWORD timeoutMs) {
  // TCP may deliver a reply in pieces, so reads go on until n bytes are in. The time-out starts
  // again for each piece and does not limit the whole reply.
  std::size_t got = 0;
  while (got < n) {
    switch (WaitReadable(s, timeoutMs)) {
      case Ready::Data: break;
      case Ready::TimedOut: return Fail(s, kTimedOut);
      // Given the same error as a time-out. ImmWaitLoop tells them apart by looking at the cancel
      // flags before it reports a failure.
      case Ready::Woken: return Fail(s, kTimedOut);
      case Ready::Failed: return Fail(s, static_cast<DWORD>(ws::WSAGetLastError()));
    }
    const int r = ws::recv(s.Tr.Socket, reinterpret_cast<char*>(dest + got),
                           static_cast<int>(std::min<std::size_t>(n - got, 0x10000)), 0);
    // A receive of 0 bytes is an orderly close by the other side; what arrived until then does not
    // count as a reply.
    if (r == 0) return Fail(s, kPeerClosed);
    if (r == ws::SOCKET_ERROR) {
      const DWORD e = static_cast<DWORD>(ws::WSAGetLastError());
      TraceNumber(s, "recv_Error    WSAGetLastError=%d  ", static_cast<int>(e));
      return Fail(s, e);
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool Connect(ImmSession& s) {
  s.ConnState.fetch_and(~Conn::ConnectFailed);
  // The error code comes in as an argument, so it is read before closesocket can change it. The
  // socket is set to -1, which SendRequest and ReceiveReply test for. Only a failed lookup or
  // connect marks ConnectFailed, not a local socket or bind error.
  auto failed = [&](const char* line, DWORD e, bool connectStep) {
    TraceNumber(s, line, static_cast<int>(e));
    if (s.Tr.Socket >= 0) ws::closesocket(s.Tr.Socket);
    s.Tr.Socket = -1;
    s.Tr.Error = e;
    if (connectStep) s.ConnState.fetch_or(Conn::ConnectFailed);
    return false;
  };
  ws::sockaddr_in to{};
  to.sin_family = ws::AF_INET;
  to.sin_port = ws::htons(static_cast<USHORT>(s.Config.PortNumber));
  if (s.Config.AddressKind == 1) {
    // A host name, as the monitors allow it: looked up for IPv4.
    ws::addrinfo hints{};
    // Restricted to IPv4 because the result is copied into a sockaddr_in.
    hints.ai_family = ws::AF_INET;
    hints.ai_socktype = ws::SOCK_STREAM;
    ws::addrinfo* list = nullptr;
    const std::string node = WideToAnsi(s.Config.PrinterAddress);
    if (int rc = ws::getaddrinfo(node.c_str(), nullptr, &hints, &list); rc != 0 || list == nullptr) {
      // getaddrinfo returns its error directly, so rc is used. Success with an empty list is
      // treated as host not found.
      s.Tr.Error = rc != 0 ? static_cast<DWORD>(rc) : static_cast<DWORD>(WSAHOST_NOT_FOUND);
      TraceNumber(s, "connect_Error WSAGetLastError=%d  ", static_cast<int>(s.Tr.Error));
      s.ConnState.fetch_or(Conn::ConnectFailed);
      return false;
    }
    // Only the first address is tried, and it is copied out before the list is freed.
    to.sin_addr = reinterpret_cast<const ws::sockaddr_in*>(list->ai_addr)->sin_addr;
    ws::freeaddrinfo(list);
  } else {
    std::string text;
    for (std::size_t i = 0; i < s.Config.PrinterAddress.size() && i < 15; ++i)
      text += static_cast<char>(s.Config.PrinterAddress[i] & 0xFF);
    to.sin_addr.s_addr = ws::inet_addr(text.c_str());
  }
  s.Tr.Socket = ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0);
  if (s.Tr.Socket == ws::INVALID_SOCKET)
    return failed("socket_Error  WSAGetLastError=%d  ", static_cast<DWORD>(ws::WSAGetLastError()), false);
  TraceText(s, "socket_Normal");
  ws::sockaddr_in any{};
  any.sin_family = ws::AF_INET;
  // With no address and port 0 the system chooses both for the local end.
  if (ws::bind(s.Tr.Socket, reinterpret_cast<const ws::sockaddr*>(&any), sizeof any) != 0)
    return failed("bind_Error    WSAGetLastError=%d  ", static_cast<DWORD>(ws::WSAGetLastError()), false);
  TraceText(s, "bind_Normal");
  if (Tracing(s)) {
    const auto& b = to.sin_addr.S_un.S_un_b;
    char line[64];
    std::snprintf(line, sizeof line, "IP-ADDRESS is %03d.%03d.%03d.%03d    ", b.s_b1, b.s_b2, b.s_b3, b.s_b4);
    TraceText(s, line);
    std::snprintf(line, sizeof line, "PORT-NUMBER is %05d             ", static_cast<int>(s.Config.PortNumber));
    TraceText(s, line);
  }
  if (ws::connect(s.Tr.Socket, reinterpret_cast<const ws::sockaddr*>(&to), sizeof to) != 0)
    return failed("connect_Error WSAGetLastError=%d  ", static_cast<DWORD>(ws::WSAGetLastError()), true);
  // A request goes out whole as soon as it is written: the printer answers
  // each before the next comes.
  const BOOL noDelay = TRUE;
  ws::setsockopt(s.Tr.Socket, ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof noDelay);
  TraceText(s, "connect_Normal");
  // Set only now, because Close acts on this bit alone. Earlier failures have already closed their
  // own socket.
  s.ConnState.fetch_or(Conn::Connected);
  return true;
}

void Close(ImmSession& s) {
  // Makes a repeated close harmless: without the bit there is no socket to shut down.
  if (!(s.ConnState.load() & Conn::Connected)) return;
  TraceText(s, "shutdown");
  TraceText(s, "closesocket.socket");
  ws::shutdown(s.Tr.Socket, ws::SD_BOTH);
  ws::closesocket(s.Tr.Socket);
  s.Tr.Socket = -1;
  // What INIT, OPEN and ICG achieved ends with the connection, so their marks go. Assigned and
  // AsgnDone stay, which is why ImmRestartSession sends no second ASGN.
  s.ConnState.fetch_and(~(Conn::Connected | Conn::DocOpen));
  s.Clear(Flag::InitDone | Flag::OpenDone | Flag::IcgDone);
}

bool SendRequest(ImmSession& s) {
  // Reached when an earlier close or failed connect left no socket; reported like a socket error
  // without calling the system.
  if (s.Tr.Socket < 0) return Fail(s, static_cast<DWORD>(WSAENOTSOCK));
  const auto* p = reinterpret_cast<const char*>(s.Tr.Request.data());
  if (ktr::net::SendAll(s.Tr.Socket, std::span(p, s.Tr.RequestLength)) == ws::SOCKET_ERROR) {
    const DWORD e = static_cast<DWORD>(ws::WSAGetLastError());
    TraceNumber(s, "send_Error    WSAGetLastError=%d  ", static_cast<int>(e));
    return Fail(s, e);
  }
  return true;
}

bool ReceiveReply(ImmSession& s) {
  ImmTransport& t = s.Tr;
  // Reset first, so that a failed receive leaves no length from the reply before.
  t.Received = 0;
  t.Oversize = false;
  if (t.Socket < 0) return Fail(s, static_cast<DWORD>(WSAENOTSOCK));
  // ImmExchange grants the extra time for one long POLL. It is cleared at once, so the next reply
  // waits the normal time-out again.
  const DWORD timeoutMs = (t.RecvTimeout + t.ExtraWaitMs / 1000) * 1000;
  t.ExtraWaitMs = 0;
  if (!ReadExactly(s, t.Reply.data(), NP_HEADER_SIZE, timeoutMs)) return false;
  std::uint32_t length = bytes::GetBe32(t.Reply.data() + NP_HEADER::DataLength);
  // A length with the top bit set is taken as no data part, so only the header is read.
  if (length == 0 || (length & 0x80000000u)) length = 0;
  if (length > kReplyBuffer - NP_HEADER_SIZE) {
    // Never stored past the buffer: the body is read and let go, and the
    // reply counts as one that cannot be parsed.
    std::vector<std::uint8_t> sink(0x10000);
    // Draining the body keeps the stream in step: the next bytes read must be the next reply's
    // header.
    for (std::uint32_t left = length; left > 0;) {
      const std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(sink.size()));
      if (!ReadExactly(s, sink.data(), n, timeoutMs)) return false;
      left -= n;
    }
    // Only the header counts as received. Parse looks at Oversize before it calls the codec and
    // sets error 6.
    t.Received = NP_HEADER_SIZE;
    t.Oversize = true;
    return true;
  }
  if (length != 0 && !ReadExactly(s, t.Reply.data() + NP_HEADER_SIZE, length, timeoutMs)) return false;
  t.Received = NP_HEADER_SIZE + length;
  return true;
}

}  // namespace

bool ImmSocketTransfer(ImmSession& s, int operation) {
  // Cleared for each operation, so after a false the code belongs to this one. An unknown
  // operation fails with 0.
  s.Tr.Error = 0;
  switch (operation) {
    case kConnect: return Connect(s);
    case kClose: Close(s); return true;
    case kSend: return SendRequest(s);
    case kReceive: return ReceiveReply(s);
    default: return false;
  }
}

// On success the reply is in Tr.Reply, not yet decoded. After false, Tr.Error holds the cause, or
// 0 when the request could not be built and nothing was sent.
bool ImmExchange(ImmSession& s, int command, int kind) {
  s.Tr.Error = 0;
  if (!ImmBuildRequest(s, command, kind)) return false;
  // The printer may hold a POLL for the whole wait, so the receive must outlast it. With a wait of
  // 400 and a time-out of 300 the extra is 130 s, 430 in all; a wait of 100 fits already and adds
  // nothing.
  if (command == ICTL && kind == Ictl::PollWait && s.WaitArgument + kPollMarginS > s.Tr.RecvTimeout)
    s.Tr.ExtraWaitMs = (s.WaitArgument + kPollMarginS - s.Tr.RecvTimeout) * 1000;
  if (!ImmSocketTransfer(s, kSend)) return false;
  if (Tracing(s)) {
    TraceText(s, "send_Normal");
    // Short traces leave out the data of WRT and LOAD and keep their headers. Replies are dumped
    // whole.
    const bool headerOnly = !FullTrace(s) && (command == WRT || command == LOAD);
    TraceDump(s, std::span(s.Tr.Request.data(), headerOnly ? NP_HEADER_SIZE : s.Tr.RequestLength));
  }
  if (!ImmSocketTransfer(s, kReceive)) return false;
  if (Tracing(s)) {
    TraceText(s, "recv_Normal");
    TraceDump(s, std::span(s.Tr.Reply.data(), s.Tr.Received));
  }
  return true;
}

// ---- reply decoding ------------------------------------------------------------------------

namespace {

// The reply's data items, each checked to lie within the data part.
void WalkItems(ImmSession& s, std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  // Tag and length take 4 bytes; a shorter rest is ignored. Each step is at least 2, so the walk
  // always ends.
  while (off + 4 <= data.size()) {
    const std::uint8_t* p = data.data() + off;
    const std::size_t left = data.size() - off;
    const std::uint16_t tag = bytes::GetBe16(p);
    const std::uint16_t length = bytes::GetBe16(p + 2);
    // The usual item: the length counts only the bytes after the 4-byte head. Tags that count
    // differently set their own step below.
    std::size_t step = 4 + std::size_t{length};
    switch (tag) {
      case 0x1002:
      case 0x1004:
      case 0x1005:
      case 0x1006: {
        // A status item is read by its fixed layout, whatever its length field says. A cut-off one
        // ends the walk and leaves s.Status as it was.
        if (left < 9) return;
        s.Status.Tag = tag;
        s.Status.Length = length;
        s.Status.Code = bytes::GetBe16(p + 4);
        s.Status.Bytes = {p[6], p[7], 0, 0};
        step = 9;
        // The value 2 announces two more status bytes, which makes the item 11 bytes long instead
        // of 9.
        if (p[8] == 2) {
          if (left < 11) return;
          s.Status.Bytes[2] = p[9];
          s.Status.Bytes[3] = p[10];
          step = 11;
        }
        break;
      }
      case 0x1030: step = 20; break;
      case 0x1020:
        if (kN2) {
          if (left < 4 + std::size_t{length}) return;
          ImmTakeCGRequest(s, std::span(p + 4, length));
        } else {
          step = 2;
        }
        break;
      case 0x1021: step = 2; break;
      // Here the length includes its own two bytes: 6 means 8 bytes with the tag.
      case 0x1010: step = 2 + std::size_t{length}; break;
      default:
        // Data from a READ starts with a 32-bit kind instead of a 16-bit tag, so kind 1 looks like
        // tag 0 with length 1 and lands here.
        if (const std::uint32_t kind = bytes::GetBe32(p); kind >= 1 && kind <= 4) {
          if (left < 8) return;
          const std::uint32_t n = bytes::GetBe32(p + 4);
          // Compared with what is left rather than added to an offset, so a huge n cannot overflow
          // the check.
          if (n > left - 8) return;
          s.Read.Kind = kind;
          s.Read.Bytes.assign(p + 8, p + 8 + n);
          step = 8 + std::size_t{n};
        }
        break;
    }
    if (step > left) return;
    off += step;
  }
}

// Later tests override earlier ones: 0xC0 gives 10, because 0x40 outranks 0x80. With none of the
// bits set, r comes back unchanged. In ImmRunCommand 6 leads to the character patterns, 10 to a
// READ and 7 to failure.
int BitRule(std::uint32_t s1, int r) {
  if (s1 & 0x80) r = 6;
  if (s1 & 0x20) r = 7;
  if (s1 & 0x40) r = 10;
  return r;
}

bool Parse(ImmSession& s, int command, NP_REPLY& reply) {
  PrtParser parser = PrtParserOf(static_cast<std::uint32_t>(command));
  if (s.Tr.Oversize || parser == nullptr || parser(s.Tr.Reply, reply, s.Tr.Received) != 0) {
    ImmSetError(s, 6, 1);
    return false;
  }
  return true;
}

// With both bits gone ImmEndConversation sends neither CLOS nor RELS.
void ClearObligations(ImmSession& s) { s.ConnState.fetch_and(~(Conn::DocOpen | Conn::Assigned)); }

}  // namespace

// Returns 0 for done, 1 for poll and retry, 6 for patterns wanted, 10 for data to read;
// ImmRunCommand ends the command on the others. The result 9 means the reply could not be parsed.
int ImmDecodeReply(ImmSession& s, int command) {
  NP_REPLY reply;
  if (!Parse(s, command, reply)) return 9;
  // Cleared before the walk, so that a kind found afterwards came with this reply and not with an
  // older one.
  s.Read.Kind = 0;
  // The printer information need not come with ASGN's own reply. The bit stays set until a reply
  // with exactly that data size arrives, which is then taken whole and never walked for items.
  if (command == ASGN) s.ConnState2.fetch_or(Conn2::AwaitPrtInfo);
  if ((s.ConnState2.load() & Conn2::AwaitPrtInfo) && reply.DataLength == NP_PRTINFO_SIZE) {
    PrtParsePrtInfo(reply.DataPart(), s.PrtInfo, reply.DataLength);
    s.ConnState2.fetch_and(~Conn2::AwaitPrtInfo);
    return 0;
  }
  // A RELS reply that parses is success, whatever its flags say.
  if (command == RELS) return 0;
  WalkItems(s, reply.DataPart());
  // Gives ImmDecodePollReply the status against which the next poll is compared.
  s.PrevStatus = s.Status;
  const std::uint32_t f = reply.FlagInfo, s1 = reply.ReplyFlag1, s2 = reply.ReplyFlag2;
  int r = 0;
  // Outranks the other flags: the status is unavailable, and the two reply words are not judged.
  if (f & 0x10000000) {
    ImmSetStatusUnavailable(s);
    return 5;
  }
  if (f & 0x20000000) {
    if (s1 & 0x100) r = 4;
    if (s1 & 0x3000) r = 4;
    if (s1 == 0x80000000) r = 1;
    // Without 0x40000000 the second word plays no part. A word of exactly 0x80000000 gives 1, so
    // the command is polled and retried; 0x80000080 fails that exact test and gives 6 through
    // BitRule.
    if (!(s1 & 0x40000000)) {
      if (r != 4) r = BitRule(s1, r);
    } else if (((s1 & 0x400) && (s2 & 0xC000000)) || ((s1 & 0x1000) && (s2 & 0x8000000))) {
      r = 4;
    } else if ((s1 & 0x100) && (s2 & 0x4000000)) {
      r = 4;
      ClearObligations(s);
    } else if ((s1 & 0x20800) && (s2 & 0x4000000)) {
      // A 3 kept in LastResult makes ImmWaitLoop restart the session on a new connection; a 2
      // makes it send RTRY instead.
      r = BitRule(s1, 3);
    } else if (s2 & 0x1000000) {
      r = BitRule(s1, 2);
    } else if (s2 & 0x4000000) {
      r = BitRule(s1, 3);
    } else {
      r = 4;
    }
  } else if (f & 0x1000000) {
    r = 4;
    // A refused OPEN left nothing open, so no CLOS is owed.
    if (command == OPEN) s.ConnState.fetch_and(~Conn::DocOpen);
  }
  // Done for success too, so the record shows the latest printer status and not only failures.
  ImmSetPrinterStatus(s, s1, s2);
  // A failing CLOS raises no event.
  if (r == 4 && command != CLOS) ImmReportEvent(s, kEvent400, reply.DataPart());
  return r;
}

// Uses a scale of its own for ImmWaitLoop, not that of ImmDecodeReply: 1 lets the interrupted work
// go on, 4 and 7 may poll again, 3 is an error or a changed status, and 0 is a reply that could
// not be parsed.
int ImmDecodePollReply(ImmSession& s) {
  NP_REPLY reply;
  if (!Parse(s, ICTL, reply)) return 0;
  s.Read.Kind = 0;
  WalkItems(s, reply.DataPart());
  const std::uint32_t f = reply.FlagInfo, s1 = reply.ReplyFlag1, s2 = reply.ReplyFlag2;
  if (f & 0x10000000) {
    ImmSetStatusUnavailable(s);
    return 4;
  }
  bool event = false;
  int result = 1;
  if (f & 0x20000000) {
    // Taken before PrevStatus is overwritten below: 4 if the status is the same as at the last
    // look, 3 if it changed.
    const int u = s.Status == s.PrevStatus ? 4 : 3;
    int r = 0;
    if (s1 & 0x100) r = 4;
    if (s1 & 0x3000) r = 4;
    if (s1 == 0x80000000) r = 1;
    // Turns the bit rules into the poll scale. With s1 at 0x80000000 the base 1 gives 7, with 0x80
    // set it gives 6, and 0x40 overrides both and falls back to the comparison with the last
    // status.
    auto bits = [s1](int base, int unchanged) {
      int v = base;
      if (s1 & 0x80) v = 6;
      if (s1 & 0x20) v = 7;
      if (s1 & 0x40) return unchanged;
      if (v == 1) return 7;
      if (v == 6 || v == 7) return 6;
      return unchanged;
    };
    if (!(s1 & 0x40000000)) {
      if (r == 4) {
        result = 3;
        event = true;
      } else {
        result = bits(r, u);
      }
    } else if (((s1 & 0x400) && (s2 & 0xC000000)) || ((s1 & 0x1000) && (s2 & 0x8000000))) {
      result = 3;
      event = true;
    } else if ((s1 & 0x100) && (s2 & 0x4000000)) {
      result = 3;
      event = true;
      ClearObligations(s);
    } else if ((s1 & 0x20800) && (s2 & 0x4000000)) {
      result = bits(3, u);
    } else if (s2 & 0x1000000) {
      result = bits(2, u);
    } else if (s2 & 0x4000000) {
      // An unchanged status becomes 5 instead of 4 here, so ImmWaitLoop ends the wait and does not
      // poll again.
      result = bits(3, u == 4 ? 5 : u);
    } else {
      result = 3;
      event = true;
    }
  } else if (f & 0x1000000) {
    result = 3;
    event = true;
  }
  // Must follow the comparison above; otherwise each poll would look unchanged.
  s.PrevStatus = s.Status;
  ImmSetPrinterStatus(s, s1, s2);
  if (event) ImmReportEvent(s, kEvent400, reply.DataPart());
  return result;
}

// ---- commands -----------------------------------------------------------------------------

void ImmReportTransportFailure(ImmSession& s) {
  const DWORD e = s.Tr.Error;
  // Zero means the request was never built: no event is written, and the connection is not marked
  // broken.
  if (e == 0) return;
  if (e == kTimedOut) {
    ImmReportEvent(s, kEvent301, {});
  } else {
    std::array<std::uint8_t, 4> data{};
    // The event carries the socket error as four little-endian bytes; a time-out has its own event
    // and no data.
    bytes::PutLe32(data.data(), e);
    ImmReportEvent(s, kEvent302, data);
  }
  ImmSetError(s, 2, e);
  s.ConnState2.fetch_or(Conn2::Broken);
}

namespace {

void StoreLast(ImmSession& s, int r) {
  // Where kN2 holds, a 2 after a 3 is not stored, so ImmWaitLoop still sees that the whole session
  // has to be restarted.
  if (kN2 && r == 2 && s.LastResult == 3) return;
  s.LastResult = r;
}

}  // namespace

// Starts from a reply already in Tr.Reply, so an exchange must come first. A busy printer goes
// like this: result 1 sends a POLL, its 0 sends RTRY, and the 0 of that ends the command with
// true.
bool ImmRunCommand(ImmSession& s, int command) {
  // Set while the original command is still owed a retry. It outlasts a READ or pattern answer in
  // between, so a later 0 still leads to RTRY.
  bool retryPending = false;
  int decodeAs = command;
  for (;;) {
    const int r = ImmDecodeReply(s, decodeAs);
    StoreLast(s, r);
    int next = -1;
    switch (r) {
      case 0:
        if (!retryPending) return true;
        retryPending = false;
        next = Ictl::Rtry;
        break;
      case 1:
        retryPending = true;
        next = Ictl::PollModel;
        break;
      case 10: next = Ictl::Read; break;
      case 6:
        if (!kN2) return false;
        // With this setting the request for patterns counts as success here and is not answered.
        if (s.Config.UseKtrReq == 1) return true;
        if (!ImmAnswerCGRequest(s)) return false;
        // The answer went out as a LOAD, so the reply now waiting is decoded as one, without a
        // further exchange.
        decodeAs = LOAD;
        continue;
      default: return false;
    }
    if (!ImmExchange(s, ICTL, next)) {
      ImmReportTransportFailure(s);
      return false;
    }
    // After the first recovery step the buffer holds an ICTL reply, whichever command began this.
    decodeAs = ICTL;
  }
}

bool ImmSendCommand(ImmSession& s, int command, int kind) {
  if (!ImmExchange(s, command, kind)) {
    ImmReportTransportFailure(s);
    return false;
  }
  if (!ImmRunCommand(s, command)) {
    // Marks a command that went out but was not completed. A transport failure returns above and
    // is recorded as a broken connection instead.
    s.Set(Flag::Failed);
    return false;
  }
  return true;
}

// The order is fixed: connect, ASGN, INIT, OPEN, ICG. Each Done flag is set only after its command
// succeeded, so ImmWaitLoop can later find the first one missing and go on from there.
bool ImmStartConversation(ImmSession& s) {
  s.Set(Flag::DocStarted);
  // A provisional limit: the real one needs the buffer size that the printer reports after ASGN.
  s.Scan.PayloadLimit = kDefaultPayloadLimit;
  s.Scan.Capacity = kDataCapacity;
  s.Tr.RecvTimeout = s.Config.RecvTimeout;
  if (!ImmSocketTransfer(s, kConnect)) {
    if (!kN2) {
      std::array<std::uint8_t, 4> data{};
      bytes::PutLe32(data.data(), s.Tr.Error);
      ImmReportEvent(s, kEvent302, data);
    }
    ImmSetError(s, 2, s.Tr.Error);
    s.ConnState2.fetch_or(Conn2::Broken);
    s.Set(Flag::Failed);
    ImmResetScanner(s);
    return false;
  }
  auto failed = [&] {
    ImmResetScanner(s);
    return false;
  };
  // Set before the send, because an ASGN that fails midway may still have reached the printer;
  // ImmEndConversation then knows that a RELS is owed. DocOpen is set before OPEN in the same way.
  s.ConnState.fetch_or(Conn::Assigned);
  if (!ImmSendCommand(s, ASGN, 0)) return failed();
  s.Set(Flag::AsgnDone);
  s.Scan.PayloadLimit = PayloadLimitOf(s);
  if (!ImmSendCommand(s, ICTL, Ictl::Init)) return failed();
  s.Set(Flag::InitDone);
  s.ConnState.fetch_or(Conn::DocOpen);
  if (!ImmSendCommand(s, OPEN, 0)) return failed();
  s.Set(Flag::OpenDone);
  if (!ImmSendCommand(s, ICTL, Ictl::Icg)) return failed();
  s.Set(Flag::IcgDone);
  return true;
}

bool ImmEndConversation(ImmSession& s) {
  // The outcome of CLOS is not looked at, so a failure here still lets RELS be tried.
  if (!s.Broken() && (s.ConnState.load() & Conn::DocOpen)) ImmSendCommand(s, CLOS, 0);
  s.ConnState.fetch_and(~Conn::DocOpen);
  s.Clear(Flag::InitDone | Flag::OpenDone | Flag::IcgDone);
  if (!s.Broken() && (s.ConnState.load() & Conn::Assigned)) {
    // Leaves early with the connection open and Assigned still set.
    if (!ImmSendCommand(s, RELS, 0)) return false;
  }
  s.ConnState.fetch_and(~Conn::Assigned);
  s.Clear(Flag::AsgnDone | Flag::Failed);
  // Must come before ConnState is zeroed: Close does nothing without the Connected bit, and the
  // socket would stay open.
  ImmSocketTransfer(s, kClose);
  s.Tr.Error = 0;
  if (kN2) {
    s.ConnState.store(0);
    s.ConnState2.store(0);
    s.Flags.store(0);
  } else {
    // The older library keeps the broken connection and a cancel for the next document.
    s.ConnState.store(0);
    s.Clear(Flag::DocStarted);
  }
  return true;
}

bool ImmReconnect(ImmSession& s) {
  // Replaces only the TCP connection and sends no command. The caller has to repeat INIT, OPEN and
  // ICG, as ImmRestartSession does.
  ImmSocketTransfer(s, kClose);
  if (!ImmSocketTransfer(s, kConnect)) {
    std::array<std::uint8_t, 4> data{};
    bytes::PutLe32(data.data(), s.Tr.Error);
    ImmReportEvent(s, kEvent302, data);
    ImmSetError(s, 2, s.Tr.Error);
    s.ConnState2.fetch_or(Conn2::Broken);
    s.Set(Flag::Failed);
    return false;
  }
  return true;
}

bool ImmRestartSession(ImmSession& s) {
  if (!ImmReconnect(s)) return false;
  if (!ImmSendCommand(s, ICTL, Ictl::Init)) return false;
  s.Set(Flag::InitDone);
  s.ConnState.fetch_or(Conn::DocOpen);
  if (!ImmSendCommand(s, OPEN, 0)) return false;
  s.Set(Flag::OpenDone);
  if (!ImmSendCommand(s, ICTL, Ictl::Icg)) return false;
  s.Set(Flag::IcgDone);
  return true;
}

void ImmWakeWaiter(ImmSession& s) {
  // Set before the datagram goes out, so a waiter that is not yet in select finds it in
  // WaitReadable, and one already there finds it after waking.
  s.ReconnectOwed.store(true);
  // Kept until the datagram is sent, so that the waiting thread cannot close the socket in
  // between.
  std::lock_guard lock(s.WakeMu);
  if (s.WakeSocket < 0) return;
  ws::sockaddr_in to{};
  to.sin_family = ws::AF_INET;
  to.sin_port = ws::htons(s.WakePort);
  to.sin_addr.s_addr = ws::htonl(ws::INADDR_LOOPBACK);
  const char byte = 1;
  // The socket sends to its own loopback port, which makes it readable for the select that watches
  // it.
  ws::sendto(s.WakeSocket, &byte, 1, 0, reinterpret_cast<const ws::sockaddr*>(&to), sizeof to);
}

namespace {

// The wait's wake-up socket, for the life of one ImmWaitPort.
class WakeSocket {
 public:
  explicit WakeSocket(ImmSession& s) : s_(s) {
    const int fd = ws::socket(ws::AF_INET, ws::SOCK_DGRAM, 0);
    // Failure is not reported; the wait simply runs without a wake-up socket.
    if (fd == ws::INVALID_SOCKET) return;
    ws::sockaddr_in at{};
    at.sin_family = ws::AF_INET;
    at.sin_addr.s_addr = ws::htonl(ws::INADDR_LOOPBACK);
    // The bind used port 0, so the system chose one; getsockname tells which, for ImmWakeWaiter to
    // send to.
    int len = sizeof at;
    if (ws::bind(fd, reinterpret_cast<const ws::sockaddr*>(&at), sizeof at) != 0 ||
        ws::getsockname(fd, reinterpret_cast<ws::sockaddr*>(&at), &len) != 0) {
      ws::closesocket(fd);
      return;
    }
    std::lock_guard lock(s_.WakeMu);
    s_.WakeSocket = fd;
    s_.WakePort = ws::ntohs(at.sin_port);
  }
  ~WakeSocket() {
    // Under the mutex, so ImmWakeWaiter sees either an open socket or -1.
    std::lock_guard lock(s_.WakeMu);
    if (s_.WakeSocket >= 0) ws::closesocket(s_.WakeSocket);
    s_.WakeSocket = -1;
  }
  WakeSocket(const WakeSocket&) = delete;
  WakeSocket& operator=(const WakeSocket&) = delete;

 private:
  ImmSession& s_;
};

// A cancel that came while the wait was waiting: the connection the wait
// used is closed and a new one opened here, on the waiting thread, so that
// no thread closes a socket another thread waits on.
bool EndCancelled(ImmSession& s) {
  s.Clear(Flag::Cancelled);
  // Taking the flag with exchange settles the debt once, so ImmWait does not reconnect again. If
  // the new connection fails, its error stays in the record in place of the 16.
  if (s.ReconnectOwed.exchange(false)) {
    if (!ImmReconnect(s)) return false;
  }
  ImmSetError(s, 16, 0);
  return false;
}

}  // namespace

bool ImmWaitLoop(ImmSession& s, DWORD wait) {
  const int kind = wait != 0 ? Ictl::PollWait : Ictl::Poll;
  // Set before the first exchange: PollWaitOf puts it into the request and ImmExchange stretches
  // the receive time by it.
  s.WaitArgument = wait;
  for (;;) {
    if (s.Has(Flag::Cancelled)) {
      if (!kN2) {
        s.Clear(Flag::Cancelled);
        ImmSetError(s, 16, 0);
        return ImmRunCommand(s, ICTL);
      }
      return EndCancelled(s);
    }
    if (!ImmExchange(s, ICTL, kind)) {
      // Asked before reporting, because a woken read fails with the time-out error and would
      // otherwise be logged as a lost connection.
      if (s.Has(Flag::Cancelled) || s.ReconnectOwed.load()) return EndCancelled(s);
      ImmReportTransportFailure(s);
      return false;
    }
    // A cancel wins even over a reply that arrived complete.
    if (s.Has(Flag::Cancelled) || s.ReconnectOwed.load()) return EndCancelled(s);
    switch (ImmDecodePollReply(s)) {
      case 4:
        // Without a wait argument an unchanged status is polled again until it changes. With one,
        // the printer has already waited, so this single reply ends the loop.
        if (wait == 0) continue;
        // No exchange comes before this: ImmRunCommand decodes the poll reply still in the buffer
        // once more, now on its own scale.
        return ImmRunCommand(s, ICTL);
      case 7:
        if (kN2) continue;
        return ImmRunCommand(s, ICTL);
      case 1: {
        // A successful restart replaces LastResult with its own commands' results, so the RTRY
        // branch below is not taken as well.
        if (s.LastResult == 3 && !ImmRestartSession(s)) return false;
        if (s.LastResult == 2 || s.LastResult == 5) {
          if (!ImmExchange(s, ICTL, Ictl::Rtry)) {
            if (s.Has(Flag::Cancelled)) {
              s.Clear(Flag::Cancelled);
              ImmSetError(s, 16, 0);
              return ImmRunCommand(s, ICTL);
            }
            ImmReportTransportFailure(s);
            return false;
          }
          // RTRY completes the command that was interrupted, which is the first without its flag,
          // so only that one is marked. If INIT was done and OPEN stopped, OpenDone is set here
          // and only ICG is still sent.
          for (std::uint32_t f : {Flag::AsgnDone, Flag::InitDone, Flag::OpenDone, Flag::IcgDone}) {
            if (!s.Has(f)) {
              s.Set(f);
              break;
            }
          }
          if (!s.Has(Flag::InitDone)) {
            if (!ImmSendCommand(s, ICTL, Ictl::Init)) return false;
            s.Set(Flag::InitDone);
          }
          if (!s.Has(Flag::OpenDone)) {
            s.ConnState.fetch_or(Conn::DocOpen);
            if (!ImmSendCommand(s, OPEN, 0)) return false;
            s.Set(Flag::OpenDone);
          }
          if (!s.Has(Flag::IcgDone)) {
            if (!ImmSendCommand(s, ICTL, Ictl::Icg)) return false;
            s.Set(Flag::IcgDone);
          }
        }
        return ImmRunCommand(s, ICTL);
      }
      default: return ImmRunCommand(s, ICTL);
    }
  }
}

bool ImmWait(ImmSession& s, DWORD wait) {
  // Created before Waiting is set, so a thread that sees the flag finds the socket ready to be
  // woken.
  WakeSocket wake(s);
  // Both builds mark the wait, so that a cancel from another thread wakes it
  // instead of closing the connection it waits on.
  s.Set(Flag::Waiting);
  s.Clear(Flag::Failed);
  bool ok = ImmWaitLoop(s, wait);
  s.Clear(Flag::Waiting);
  // A cancel that came as the wait ended still gets its new connection.
  if (s.ReconnectOwed.exchange(false) && !ImmReconnect(s)) ok = false;
  return ok;
}

}  // namespace ktr::imm
