/*
 * Carries out the request and answer exchanges with the local resource service and cuts the
 * downloaded data into output buffers for the printer. ReqConnect takes ConnState from 0 (closed)
 * through 1 (socket connected) and 2 (buffers allocated) to 3 (DEVCON answered). A download is a
 * RSCREQ followed by RSCDWN blocks, with NXTDWN asking for each further one. The two pumps return
 * when the output buffer is full and resume from the progress fields of ReqSession on the next
 * call, so these and the receive and row buffers must stay untouched in between.
 */
#include "platform/net/net.h"  // first: the socket names

#include "engine/req/req_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/j_parse.h"
#include "mon-lib/monitor.h"
#include "mon-lib/trace.h"
#include "platform/base/time.h"
#include "platform/ipc/tcp_peer.h"

namespace ktr::j::req {

namespace {

namespace ws = ktr::winsock;

// Step bases of the exchanges.
constexpr std::uint16_t kBaseDevCon = 100;
// A recorded step is the base plus an offset for what failed: 5 receive, 6 send, 9 status, 10
// marker, 11 code. A DISCON answer that does not arrive gives 205.
constexpr std::uint16_t kBaseDisCon = 200;
constexpr std::uint16_t kBaseRscReq = 300;
constexpr std::uint16_t kBaseRscDwn = 400;
constexpr std::uint16_t kBaseNxtDwn = 500;

constexpr std::uint32_t kWsaAccessDenied = 10013;

DWORD TrcLevel(const ReqSession& s) { return s.Port ? s.Port->Settings_.Port.TrcOn : 0; }

void Trace(const ReqSession& s, const std::string& text) {
  if (s.Port) ktr::mon::TrcOut(s.Port, ktr::mon::Pad33(text).c_str());
}

template <typename... A>
std::string Fmt(const char* format, A... args) {
  char line[96];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// A socket failure of the send or receive: its code, unless a failure is
// recorded already (the exchange then records its class and step).
void IoFail(ReqSession& s, std::uint32_t code) {
  if (s.ErrClass == 0) s.ErrCode = code;
}
// Runs after IoFail, which stores just the socket code and leaves ErrClass at 0; this adds the
// class and step to complete the record. Setting the class earlier would make IoFail drop its
// code.
void ExchangeFail(ReqSession& s, std::uint16_t step) {
  if (s.ErrClass == 0) {
    s.ErrClass = 11;
    s.ErrStep = step;
  }
}

bool IsLoopback(const ws::sockaddr* a) {
  if (a->sa_family == ws::AF_INET) {
    const auto* v4 = reinterpret_cast<const ws::sockaddr_in*>(a);
    return (ws::ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == ws::AF_INET6) {
    const auto* v6 = reinterpret_cast<const ws::sockaddr_in6*>(a);
    static constexpr std::uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6->sin6_addr.s6_addr, kLoop, 16) == 0;
  }
  return false;
}

void FreeBuffers(ReqSession& s) {
  s.SendBuf.reset();
  s.RecvBuf.reset();
}

// shutdown and close of the socket, with the pauses between them; false
// when either failed (recorded as class 10, step 8).
bool CloseSocket(ReqSession& s, bool pauseFirst) {
  bool ok = true;
  if (pauseFirst) ::Sleep(kClosePauseMs);
  // A failed shutdown does not end the routine: the socket is closed all the same.
  if (ws::shutdown(s.Socket, ws::SD_BOTH) == ws::SOCKET_ERROR) {
    const int e = ws::WSAGetLastError();
    ReqFail(s, 10, 8, static_cast<std::uint32_t>(e));
    Trace(s, Fmt("REQ shutdown_Error:%5d", e));
    ok = false;
  }
  ::Sleep(kClosePauseMs);
  if (ws::closesocket(s.Socket) == ws::SOCKET_ERROR) {
    const int e = ws::WSAGetLastError();
    ReqFail(s, 10, 8, static_cast<std::uint32_t>(e));
    Trace(s, Fmt("REQ close_Error:%5d", e));
    ok = false;
  }
  ::Sleep(kClosePauseMs);
  // Reset even after a failed close, so the handle is not closed twice and the next ReqConnect
  // starts afresh.
  s.Socket = -1;
  s.ConnState = 0;
  return ok;
}

// Receives one answer (header, then its rest) into RecvBuf and checks the
// marker, the length against `minRest` and the buffer, and the code. The
// length of the rest, or -1.
int RecvAnswer(ReqSession& s, ReqCode code, std::uint16_t base, std::uint16_t minRest) {
  std::span<std::uint8_t> in = RecvBytes(s);
  if (ReqRecv(s, in.first(kHeaderSize)) < 0) {
    ExchangeFail(s, base + 5);
    return -1;
  }
  const std::uint16_t marker = GetU16(in, Off::Marker);
  if (marker != kMarker) {
    ReqFail(s, 11, base + 10, marker);
    return -1;
  }
  const std::uint16_t rest = GetU16(in, Off::Length);
  // The sum is computed wider than 16 bits, so a length near 65,535 cannot wrap past the buffer
  // check.
  if (rest < minRest || kHeaderSize + rest > kRecvBufSize) {
    ReqFail(s, 2, base + kStepBadLength, rest);
    return -1;
  }
  if (ReqRecv(s, in.subspan(kHeaderSize, rest)) < 0) {
    ExchangeFail(s, base + 5);
    return -1;
  }
  const std::uint32_t got = GetU32(in, Off::Code);
  if (got != static_cast<std::uint32_t>(code)) {
    ReqFail(s, 11, base + 11, got);
    return -1;
  }
  return rest;
}

// One request/answer exchange of the request built in SendBuf.
int Exchange(ReqSession& s, ReqCode code, std::uint16_t base, std::size_t size, std::uint16_t minRest,
             bool traceStart) {
  const std::string_view name = CodeName(static_cast<std::uint32_t>(code));
  if (traceStart) Trace(s, Fmt("REQ %.*s START", static_cast<int>(name.size()), name.data()));
  int rc = 0;
  if (ReqSend(s, SendBytes(s).first(size)) < 0) {
    ExchangeFail(s, base + 6);
    rc = -1;
  } else if (RecvAnswer(s, code, base, minRest) < 0) {
    rc = -1;
  } else if (const std::uint32_t status = GetU32(RecvBytes(s), Off::Status); status != 0) {
    ReqFail(s, 11, base + 9, status);
    rc = -1;
  }
  if (rc < 0)
    Trace(s, Fmt("REQ %.*s END(0x%08x)", static_cast<int>(name.size()), name.data(), s.ErrCode));
  else if (TrcLevel(s) == 3)
    Trace(s, Fmt("REQ %.*s END(0x%08x)", static_cast<int>(name.size()), name.data(), 0u));
  return rc;
}

bool HaveBuffers(const ReqSession& s) { return s.SendBuf && s.RecvBuf; }

// Places n bytes of RecvBuf from `from` into the output buffer as far as it
// has room; what is left over is carried to the next pump call.
void Place(ReqSession& s, std::size_t from, std::uint32_t n) {
  // With 1000 bytes to place and OutRoom 300, 300 are copied, CarryLeft becomes 700 and CarryPtr
  // becomes from + 300. The carried bytes stay in RecvBuf, so they must be placed before anything
  // else is received.
  const std::uint32_t now = std::min(n, s.OutRoom);
  std::memcpy(s.OutBuf.data() + s.OutPtr, s.RecvBuf.get() + from, now);
  s.OutPtr += now;
  s.OutLen += now;
  s.OutRoom -= now;
  if (now < n) {
    s.CarryLeft = n - now;
    s.CarryPtr = from + now;
    s.CarryPending = 1;
    s.OutFull = 1;
  } else {
    s.CarryLeft = 0;
    s.CarryPtr = 0;
    s.CarryPending = 0;
    // Without more blocks to come the buffer counts as full even with room left, which ends the
    // pump's loop.
    if (!s.Downloading) s.OutFull = 1;
  }
}

// Does not check the room: callers compare OutRoom with the size first, or write into a fresh
// buffer.
void PutOut(ReqSession& s, std::span<const std::uint8_t> bytes) {
  std::memcpy(s.OutBuf.data() + s.OutPtr, bytes.data(), bytes.size());
  s.OutPtr += bytes.size();
  s.OutLen += static_cast<std::uint32_t>(bytes.size());
  s.OutRoom -= static_cast<std::uint32_t>(bytes.size());
}

// A fresh output buffer, its room bounded by the buffer the caller gave.
void FreshOut(ReqSession& s) {
  s.OutPtr = 0;
  s.OutLen = 0;
  s.OutRoom = static_cast<std::uint32_t>(std::min<std::size_t>(s.OutCap, s.OutBuf.size()));
  s.OutFull = 0;
}

void PutCount(ReqSession& s) {
  // A count of 0 is sent as 1. The high byte goes first: 300 becomes 0x01 0x2C.
  const std::uint16_t count = s.EntryCount == 0 ? 1 : s.EntryCount;
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
  PutOut(s, bytes);
}

// The first download block of a request: the request (`ask`) and RSCDWN,
// asked again after each not-ready answer up to the bound. 1 more, 0 last,
// -1 failure.
template <typename Ask>
int FirstBlock(ReqSession& s, Ask ask) {
  for (int tries = 0; tries < kNotReadyTries; ++tries) {
    // After a not-ready answer the whole request is sent again, not just the wait for its block.
    // When the tries run out, class 3, step 13 is recorded with code 1; NextBlock uses code 2.
    if (tries > 0) ::Sleep(kNotReadyPauseMs);
    if (ask() < 0) return -1;
    const int r = ReqResDown(s);
    if (r != 2) return r;
  }
  ReqFail(s, 3, 13, 1);
  return -1;
}

// The next download block after the first: NXTDWN and RSCDWN, not-ready
// answers waited out up to the bound. 1 more, 0 last, -1 failure.
int NextBlock(ReqSession& s) {
  for (int tries = 0; tries < kNotReadyTries; ++tries) {
    if (ReqNextDown(s) < 0) return -1;
    const int r = ReqResDown(s);
    if (r != 2) return r;
    ::Sleep(kNotReadyPauseMs);
  }
  ReqFail(s, 3, 13, 2);
  return -1;
}

// The refusal of a character-pattern entry (class 2, its code and row).
void RefuseEntry(ReqSession& s, std::span<const std::uint8_t> e) {
  // The class is overwritten, while an existing step and its code stay. ServeCgRequest shows both
  // to the operator as the message detail for class 2.
  s.ErrClass = 2;
  if (s.ErrStep == 0) {
    s.ErrStep = GetU16(e, 4);
    s.ErrCode = GetU32(e, 0);
  }
}

}  // namespace

std::span<const std::uint8_t> SendBytes(const ReqSession& s) { return {s.SendBuf.get(), s.SendBuf ? kSendBufSize : 0}; }
std::span<std::uint8_t> RecvBytes(ReqSession& s) { return {s.RecvBuf.get(), s.RecvBuf ? kRecvBufSize : 0}; }

// A view into RecvBuf: the next receive overwrites it, so its bytes must be used or copied before
// then.
std::span<const std::uint8_t> BlockData(const ReqSession& s) {
  if (!s.RecvBuf) return {};
  return {s.RecvBuf.get() + Off::BlockData, std::min<std::size_t>(s.BlockLength, kMaxBlockData)};
}

// Later failures are dropped, so callers may report again on the way out without hiding the cause.
void ReqFail(ReqSession& s, std::uint16_t errClass, std::uint16_t step, std::uint32_t code) {
  if (s.ErrClass != 0) return;
  s.ErrClass = errClass;
  s.ErrStep = step;
  s.ErrCode = code;
}

// ConnState, the socket and the buffers stay as they are. DeviceHandle is dropped, so further
// requests need a new DEVCON first.
void ReqClearProgress(ReqSession& s) {
  s.ResourceActive = s.Downloading = s.CarryPending = s.OutFull = 0;
  s.BlockLength = s.CarryLeft = s.OutLen = s.OutRoom = s.EntryIndex = 0;
  s.ErrClass = s.ErrStep = 0;
  s.ErrCode = 0;
  s.CarryPtr = 0;
  s.DeviceHandle = 0;
}

int ReqSend(ReqSession& s, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int n = ws::send(s.Socket, reinterpret_cast<const char*>(data.data() + done),
                           static_cast<int>(data.size() - done), 0);
    if (n <= 0) {
      const std::uint32_t code = n == 0 ? kCodeClosed : static_cast<std::uint32_t>(ws::WSAGetLastError());
      IoFail(s, code);
      Trace(s, Fmt("REQ send_Error:%5u", code));
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  if (TrcLevel(s) == 3) Trace(s, Fmt("REQ send_Normal size=%04zu", done));
  return static_cast<int>(done);
}

int ReqRecv(ReqSession& s, std::span<std::uint8_t> buffer) {
  // A download block may be long in coming; any other answer is not.
  const bool block = s.SendBuf && GetU32(SendBytes(s), Off::Code) == static_cast<std::uint32_t>(ReqCode::RSCDWN);
  // The wait is picked from the code in SendBuf, so that must hold the current request before the
  // receive begins. It bounds each wait, so a message that comes in pieces may take longer in
  // total.
  const DWORD wait = block ? kBlockWaitMs : kAnswerWaitMs;
  std::size_t done = 0;
  while (done < buffer.size()) {
    // Each piece is waited for within the bound: a peer that stops half-way
    // through a message does not hold the port.
    const int ready = ktr::net::WaitSocket(s.Socket, ktr::net::Readiness::kRead, wait);
    if (ready <= 0) {
      const std::uint32_t code = ready == 0 ? kCodeClosed : static_cast<std::uint32_t>(ws::WSAGetLastError());
      IoFail(s, code);
      Trace(s, Fmt("REQ select_Error:%5u", code));
      return -1;
    }
    const int n = ws::recv(s.Socket, reinterpret_cast<char*>(buffer.data() + done),
                           static_cast<int>(buffer.size() - done), 0);
    if (n <= 0) {
      const std::uint32_t code = n == 0 ? kCodeClosed : static_cast<std::uint32_t>(ws::WSAGetLastError());
      IoFail(s, code);
      Trace(s, Fmt("REQ recv_Error:%5u", code));
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  if (TrcLevel(s) == 3) Trace(s, Fmt("REQ recv_Normal size=%04zu", done));
  return static_cast<int>(done);
}

bool ReqLookupService(ReqSession& s, std::vector<ReqAddress>& out) {
  out.clear();
  s.Lookups = 0;
  ws::addrinfo hints{};
  hints.ai_family = ws::AF_UNSPEC;
  hints.ai_socktype = ws::SOCK_STREAM;
  ws::addrinfo* list = nullptr;
  // No host name: the loopback addresses of this computer, where the
  // service runs; nothing else is ever asked for patterns and forms.
  int firstError = 0;
  // A service name not found is tried again up to kLookupTries times; another error ends the loop
  // and is kept in firstError. Both ways lead to the fallback port, and when that fails too,
  // firstError is reported in preference to the fallback's own error.
  for (int tries = 0; tries < kLookupTries; ++tries) {
    ++s.Lookups;
    const int rc = ws::getaddrinfo(nullptr, kServiceName, &hints, &list);
    if (rc == 0) break;
    list = nullptr;
    if (static_cast<DWORD>(rc) != WSATYPE_NOT_FOUND) {
      firstError = rc;
      break;
    }
    ::Sleep(1);
  }
  if (!list) {
    const int rc = ws::getaddrinfo(nullptr, kFallbackPort, &hints, &list);
    if (rc != 0) {
      ReqFail(s, 10, 2, static_cast<std::uint32_t>(firstError != 0 ? firstError : rc));
      return false;
    }
  }
  for (ws::addrinfo* a = list; a; a = a->ai_next) {
    if (!IsLoopback(a->ai_addr)) continue;
    ReqAddress r;
    r.Family = a->ai_family;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
    r.Record.assign(bytes, bytes + a->ai_addrlen);
    r.Text = ktr::net::AddressText(a->ai_addr, static_cast<int>(a->ai_addrlen));
    r.Port = ktr::net::AddressPort(a->ai_addr);
    out.push_back(std::move(r));
  }
  ws::freeaddrinfo(list);
  if (out.empty()) {
    ReqFail(s, 10, 2, WSAHOST_NOT_FOUND);
    return false;
  }
  return true;
}

int ReqSockConnect(ReqSession& s) {
  if (s.ConnState == 1) return 0;
  std::vector<ReqAddress> addresses;
  if (!ReqLookupService(s, addresses)) return -1;
  const std::uint32_t account = s.PeerAccountSet ? s.PeerAccount : ktr::ipc::OwnAccount();
  // Addresses are tried in turn until one passes the steps below; a `continue` gives up the
  // current socket, and the first failure recorded is the one reported if none is left.
  for (const ReqAddress& a : addresses) {
    if (TrcLevel(s) == 3) Trace(s, "REQ SOCKETPOINT(socket)  -> **** ");
    ktr::net::UniqueSocket sock(ws::socket(a.Family, ws::SOCK_STREAM, 0));
    if (!sock) {
      const int e = ws::WSAGetLastError();
      ReqFail(s, 10, 3, static_cast<std::uint32_t>(e));
      Trace(s, Fmt("REQ socket_Error:%5d", e));
      continue;
    }
    // The idle time that ReqConnect checks starts here, before the session's first pump.
    s.LastUseTick = ::GetTickCount();
    const ws::linger linger{1, 5};
    if (ws::setsockopt(sock.get(), ws::SOL_SOCKET, ws::SO_LINGER, reinterpret_cast<const char*>(&linger),
                       sizeof linger) == ws::SOCKET_ERROR) {
      ReqFail(s, 10, 12, static_cast<std::uint32_t>(ws::WSAGetLastError()));
      continue;
    }
    const auto* record = reinterpret_cast<const ws::sockaddr*>(a.Record.data());
    if (ktr::net::ConnectWithTimeout(sock.get(), record, static_cast<int>(a.Record.size()), kAnswerWaitMs) ==
        ws::SOCKET_ERROR) {
      const int e = ws::WSAGetLastError();
      ReqFail(s, 10, 3, static_cast<std::uint32_t>(e));
      Trace(s, Fmt("REQ connect_Error:%5d", e));
      continue;
    }
    // Whoever listens on the port gets to supply what the printer loads:
    // only a service of the system's own account is taken.
    const auto peer = ktr::ipc::LocalListenerUid(sock.get());
    // A listener whose account cannot be found is refused just like one of another account.
    if (!peer || *peer != account) {
      ReqFail(s, 10, 3, kWsaAccessDenied);
      Trace(s, Fmt("REQ connect_Error:%5u", kWsaAccessDenied));
      continue;
    }
    // Small requests, each waiting for its answer: none is held back.
    const BOOL on = TRUE;
    ws::setsockopt(sock.get(), ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (TrcLevel(s) == 3) Trace(s, "REQ connect_Normal               ");
    // An address tried before that did not connect is no failure of the session.
    s.ErrClass = s.ErrStep = 0;
    s.ErrCode = 0;
    s.Socket = sock.release();
    s.ConnState = 1;
    return 0;
  }
  return -1;
}

int ReqSockClose(ReqSession& s) {
  if (s.ConnState == 0) return 0;
  CloseSocket(s, true);
  return 0;
}

int ReqConnect(ReqSession& s) {
  // An idle session is ended and opened again in the same call: CloseSocket sets ConnState to 0
  // and the steps below run from the start. DISCON goes first because it needs the buffers that
  // FreeBuffers releases.
  if (s.ConnState != 0 && ktr::TickElapsed(s.LastUseTick, ::GetTickCount()) >= kIdleDropMs) {
    if (s.ConnState == 3) ReqDisConnect(s);
    FreeBuffers(s);
    CloseSocket(s, false);
  }
  if (s.ConnState == 0) {
    ReqClearProgress(s);
    if (s.OutCap < kOutCapMin) {
      ReqFail(s, 1, 10, 10);
      return -1;
    }
    if (ReqSockConnect(s) < 0) return -1;
  }
  if (s.ConnState == 1) {
    if (!s.SendBuf) s.SendBuf.reset(new (std::nothrow) std::uint8_t[kSendBufSize]());
    if (!s.RecvBuf) s.RecvBuf.reset(new (std::nothrow) std::uint8_t[kRecvBufSize]());
    if (!HaveBuffers(s)) {
      ReqFail(s, 30, 0, ERROR_NOT_ENOUGH_MEMORY);
      FreeBuffers(s);
      ReqSockClose(s);
      return -1;
    }
    s.ConnState = 2;
  }
  if (s.ConnState == 2) {
    // A failure leaves nothing half open: buffers and socket go and ConnState returns to 0, so a
    // retry starts with the lookup.
    if (ReqDevCon(s) < 0) {
      FreeBuffers(s);
      ReqSockClose(s);
      return -1;
    }
    s.ConnState = 3;
  }
  return 0;
}

int ReqDevCon(ReqSession& s) {
  if (!HaveBuffers(s)) return -1;
  const std::size_t size = BuildDevCon(std::span(s.SendBuf.get(), kSendBufSize), s.DeviceNo);
  if (Exchange(s, ReqCode::DEVCON, kBaseDevCon, size, kMinDevConRest, TrcLevel(s) == 3) < 0) return -1;
  // Later requests carry this handle; the RSCDWN acknowledgement is built with 0 instead.
  s.DeviceHandle = GetU32(RecvBytes(s), Off::Handle);
  return 0;
}

int ReqResReqRange(ReqSession& s, std::span<const std::uint8_t> name, std::array<std::uint8_t, 4> range) {
  if (!HaveBuffers(s)) return -1;
  const std::size_t size =
      BuildRscReq(std::span(s.SendBuf.get(), kSendBufSize), s.DeviceHandle, kKindRange, name, range);
  return Exchange(s, ReqCode::RSCREQ, kBaseRscReq, size, kMinAnswerRest, TrcLevel(s) != 2);
}

int ReqResReqRow(ReqSession& s, std::span<const std::uint8_t> name, std::uint8_t row) {
  // Asks for columns 0xA1 to 0xFE of one row, 94 in all; row 0xB0 gives the range B0 A1 B0 FE.
  return ReqResReqRange(s, name, {row, 0xA1, row, 0xFE});
}

int ReqResReq(ReqSession& s, std::span<const std::uint8_t> name) {
  if (!HaveBuffers(s)) return -1;
  const std::size_t size =
      BuildRscReq(std::span(s.SendBuf.get(), kSendBufSize), s.DeviceHandle, kKindResource, name, {0, 0, 0, 0});
  return Exchange(s, ReqCode::RSCREQ, kBaseRscReq, size, kMinAnswerRest, TrcLevel(s) != 2);
}

// Just asks for the next block; the data arrives with the ReqResDown that must follow.
int ReqNextDown(ReqSession& s) {
  if (!HaveBuffers(s)) return -1;
  const std::size_t size = BuildShort(std::span(s.SendBuf.get(), kSendBufSize), ReqCode::NXTDWN, s.DeviceHandle);
  return Exchange(s, ReqCode::NXTDWN, kBaseNxtDwn, size, kMinAnswerRest, TrcLevel(s) == 3);
}

int ReqDisConnect(ReqSession& s) {
  if (!HaveBuffers(s)) return -1;
  const std::size_t size = BuildShort(std::span(s.SendBuf.get(), kSendBufSize), ReqCode::DISCON, s.DeviceHandle);
  return Exchange(s, ReqCode::DISCON, kBaseDisCon, size, kMinAnswerRest, TrcLevel(s) == 3);
}

int ReqResDown(ReqSession& s) {
  if (!HaveBuffers(s)) return -1;
  // The acknowledgement is built first, so that the receive waits as long
  // as a download block may take.
  const std::size_t size = BuildShort(std::span(s.SendBuf.get(), kSendBufSize), ReqCode::RSCDWN, 0);
  const int rest = RecvAnswer(s, ReqCode::RSCDWN, kBaseRscDwn, kMinDownRest);
  if (rest < 0) {
    Trace(s, Fmt("REQ RSCDWN END(0x%08x)", s.ErrCode));
    return -1;
  }
  // The acknowledgement goes out before the state and length are judged, so a not-ready or refused
  // block is acknowledged too.
  if (ReqSend(s, SendBytes(s).first(size)) < 0) {
    ExchangeFail(s, kBaseRscDwn + 6);
    return -1;
  }
  const std::span<std::uint8_t> in = RecvBytes(s);
  const std::uint32_t state = GetU32(in, Off::DownState);
  if (TrcLevel(s) == 3 || (TrcLevel(s) == 1 && state == kDownLast)) Trace(s, "REQ RSCDWN END(0x00000000)");
  if (state == kDownNotReady) return 2;
  if (state != kDownMore && state != kDownLast) {
    ReqFail(s, 3, 10, state);
    return -1;
  }
  // Bounded by what was received after the block offset; kMinDownRest must cover that offset or
  // the unsigned subtraction would wrap.
  const std::uint32_t length = GetU32(in, Off::BlockLength);
  // The block lies within the message received, never beyond it.
  if (length > static_cast<std::uint32_t>(rest) - (Off::BlockData - kHeaderSize)) {
    ReqFail(s, 2, kBaseRscDwn + kStepBadBlock, length);
    return -1;
  }
  s.BlockLength = length;
  return state == kDownMore ? 1 : 0;
}

int ReqStartResource(ReqSession& s, std::span<const std::uint8_t> ebcdicName) {
  s.ReqKind = 2;
  s.ResourceActive = 1;
  // 20 and 27 are the sizes of head1 and head2 below, which go out together in one buffer.
  constexpr std::uint32_t kHeads = 20 + 27;
  if (s.OutRoom < kHeads) {
    // The heads do not fit: the caller loads what it has, and the next
    // call starts the resource in a fresh buffer.
    s.OutFull = 1;
    return 1;
  }
  std::array<std::uint8_t, kResourceNameSize> name{};
  // The service gets the name in JIS, while head1 keeps the printer's EBCDIC bytes. A shorter name
  // is padded with zeros.
  for (std::size_t i = 0; i < name.size() && i < ebcdicName.size(); ++i) name[i] = ktr::j::EbcdicToJisZero(ebcdicName[i]);
  const int r = FirstBlock(s, [&] { return ReqResReq(s, name); });
  if (r < 0) {
    s.Downloading = 0;
    return -1;
  }
  // Set before Place, which reads Downloading to decide whether the buffer is finished.
  s.Downloading = r == 1 ? 1 : 0;
  if (r == 0) ++s.EntryIndex;
  const std::span<const std::uint8_t> block = BlockData(s);
  if (block.size() < kResourceHeadSize) {
    ReqFail(s, 2, kStepShortHead, s.BlockLength);
    s.Downloading = 0;
    return -1;
  }
  std::array<std::uint8_t, 20> head1{};
  head1[0] = 0xC0;
  std::copy_n(ebcdicName.begin(), std::min<std::size_t>(ebcdicName.size(), kResourceNameSize), head1.begin() + 4);
  head1[16] = 0x01;
  std::array<std::uint8_t, 27> head2{};
  std::copy_n(block.begin() + 11, 4, head2.begin() + 4);
  head2[10] = block[15] == 0xF1 ? 0x00 : 0x80;
  head2[20] = 0xC1;
  head2[21] = 0x00;
  head2[22] = 0x01;
  head2[23] = block[9];
  head2[24] = block[10];
  PutOut(s, head1);
  PutOut(s, head2);
  Place(s, Off::BlockData + kResourceHeadSize, s.BlockLength - static_cast<std::uint32_t>(kResourceHeadSize));
  if (!s.CarryPending && !s.Downloading) s.ResourceActive = 0;
  return s.Downloading ? 1 : 0;
}

// Each turn of the loop takes one of three steps: left-over bytes first, as a receive would
// overwrite them, then the start of a resource, then its next block. In a fresh 4,480-byte buffer
// the count and heads take 2 + 47 bytes, leaving 4,431 for data. Returns 1 while the resource goes
// on, 0 with its last buffer, -1 on failure.
int ReqPumpResource(ReqSession& s) {
  s.LastUseTick = ::GetTickCount();
  FreshOut(s);
  if (s.EntryList.size() < kResourceNameSize || !HaveBuffers(s)) {
    ReqFail(s, 2, kStepBadList, static_cast<std::uint32_t>(s.EntryList.size()));
    return -1;
  }
  // The count goes out once, ahead of the resource; a later call for the same resource finds
  // ResourceActive set and adds none.
  if (s.ResourceActive == 0) {
    PutCount(s);
    s.CarryLeft = 0;
  }
  while (!s.OutFull) {
    if (s.CarryPending) {
      Place(s, s.CarryPtr, s.CarryLeft);
      if (!s.CarryPending && !s.Downloading) s.ResourceActive = 0;
    } else if (!s.Downloading) {
      if (ReqStartResource(s, s.EntryList.first(kResourceNameSize)) < 0) return -1;
    } else {
      const int r = NextBlock(s);
      if (r < 0) {
        s.Downloading = 0;
        return -1;
      }
      if (r == 0) {
        s.Downloading = 0;
        ++s.EntryIndex;
      }
      Place(s, Off::BlockData, s.BlockLength);
      if (!s.CarryPending && !s.Downloading) s.ResourceActive = 0;
    }
  }
  // The resource goes on while blocks are due or bytes are left over.
  return s.Downloading || s.CarryPending || s.ResourceActive ? 1 : 0;
}

// Collects a whole row in RowBuf, since the entries that ask for its patterns can be spread over
// the list and over several output buffers. Returns 0 when complete, -1 on failure.
int ReqFetchCgRow(ReqSession& s, std::span<std::uint8_t> e) {
  s.ReqKind = 1;
  s.ResourceActive = 1;
  std::array<std::uint8_t, 8> name{};
  std::uint32_t patternSize = 0;
  // A font code the tables do not name is refused too: it has no pattern
  // name, and the name of an earlier request would fetch the wrong row.
  if ((e[0] & 0x08) || e[1] != 0 || (e[3] != 0x11 && e[3] != 0x01) || !PatternName(e[2], e[3], name, patternSize)) {
    RefuseEntry(s, e);
    return -1;
  }
  s.PatternSize = patternSize;
  // ReqPumpCg compares these four bytes and the row with other entries to find those the same
  // download can serve. RowKeyByte holds the row in its low byte and the column in its high one.
  std::memcpy(&s.RowKey, e.data(), 4);
  s.RowKeyByte = static_cast<std::uint16_t>(e[4] | e[5] << 8);
  s.RowLength = 0;
  int r = FirstBlock(s, [&] { return ReqResReqRow(s, name, e[4]); });
  while (r == 1 || r == 0) {
    const std::span<const std::uint8_t> block = BlockData(s);
    if (s.RowLength + block.size() > s.RowBuf.size()) {
      ReqFail(s, 2, kStepRowFull, s.BlockLength);
      r = -1;
      break;
    }
    std::memcpy(s.RowBuf.data() + s.RowLength, block.data(), block.size());
    s.RowLength += block.size();
    if (r == 0) break;
    s.Downloading = 1;
    r = NextBlock(s);
  }
  s.Downloading = 0;
  return r == 0 ? 0 : -1;
}

// Serves the list row by row: for rows A, B, A the first download serves entries 0 and 2, CurEntry
// then moves to 1, and the second download serves the rest. CarryPending here means that RowBuf
// still holds a row with entries not yet looked at. Returns 1 when the buffer is full with entries
// left, 0 when the list is done, -1 on failure.
int ReqPumpCg(ReqSession& s) {
  s.LastUseTick = ::GetTickCount();
  FreshOut(s);
  if (static_cast<std::size_t>(s.EntryCount) * kCgEntrySize > s.EntryList.size() || !HaveBuffers(s)) {
    ReqFail(s, 2, kStepBadList, s.EntryCount);
    return -1;
  }
  if (s.ResourceActive == 0) {
    PutCount(s);
    s.CarryLeft = 0;
    s.CarryPending = 0;
    s.CurEntry = 0;
    s.EntryIndex = 0;
  }
  auto entry = [&](std::size_t i) { return s.EntryList.subspan(i * kCgEntrySize, kCgEntrySize); };
  int result = 1;
  while (!s.OutFull) {
    // An entry the list already marks served is not fetched or served again.
    while (!s.CarryPending && s.CurEntry < s.EntryCount && (entry(s.CurEntry)[0] & 0x80)) {
      ++s.CurEntry;
      ++s.EntryIndex;
    }
    if (s.CurEntry >= s.EntryCount) {
      s.OutFull = 1;
      result = 0;
      break;
    }
    if (!s.CarryPending) {
      if (ReqFetchCgRow(s, entry(s.CurEntry)) < 0) {
        if (s.ErrStep == 0 && s.ErrClass < 10) {
          s.ErrStep = GetU16(entry(s.CurEntry), 4);
          s.ErrCode = GetU32(entry(s.CurEntry), 0);
        }
        return -1;
      }
      s.CarryPending = 1;
    }
    const std::uint8_t row = static_cast<std::uint8_t>(s.RowKeyByte & 0xFF);
    std::size_t i = s.CurEntry;
    for (; i < s.EntryCount; ++i) {
      const std::span<std::uint8_t> e = entry(i);
      // RowKey was taken while bit 0x80 was clear, so an entry marked below no longer matches and
      // is not served twice.
      if (std::memcmp(e.data(), &s.RowKey, 4) != 0 || e[4] != row) continue;
      // Head and pattern go out together or wait for the next buffer; a pattern is not split.
      if (s.OutRoom < kCgEntrySize + s.PatternSize) {
        s.OutFull = 1;
        break;
      }
      // The column's pattern must lie within the row the service sent.
      const std::uint8_t column = e[5];
      // Each pattern in the row has 4 bytes before it. With PatternSize 72, column 0xA3 lies at 4
      // + 76 * 2 = 156. A column below 0xA1 wraps to a large value here, but the test below
      // refuses it before `at` is used to read.
      const std::size_t at = 4 + static_cast<std::size_t>(s.PatternSize + 4) * (column - 0xA1);
      if (column < 0xA1 || column > 0xFE || at + s.PatternSize > s.RowLength) {
        RefuseEntry(s, e);
        return -1;
      }
      std::array<std::uint8_t, kCgEntrySize> head;
      std::copy(e.begin(), e.end(), head.begin());
      // The head sent gets 0xC0, the list entry below just 0x80, which is the mark the skip loops
      // test.
      head[0] |= 0xC0;
      PutOut(s, head);
      PutOut(s, s.RowBuf.subspan(at, s.PatternSize));
      e[0] |= 0x80;
    }
    // Stopped early for lack of room, the scan leaves CarryPending set, and the next call goes on
    // with the same row without fetching it again.
    if (i >= s.EntryCount) s.CarryPending = 0;
    while (s.CurEntry < s.EntryCount && (entry(s.CurEntry)[0] & 0x80)) {
      ++s.CurEntry;
      ++s.EntryIndex;
    }
    if (s.CurEntry >= s.EntryCount) {
      s.OutFull = 1;
      result = 0;
    } else {
      result = 1;
    }
  }
  if (result == 0) {
    s.ResourceActive = 0;
    s.CarryPending = 0;
  }
  return result;
}

// The block is left in RecvBuf for BlockData; 1 means ReqNextBlock must fetch more, 0 that it was
// the last.
int ReqRangeFirstBlock(ReqSession& s, std::span<const std::uint8_t> name, std::array<std::uint8_t, 4> range) {
  return FirstBlock(s, [&] { return ReqResReqRange(s, name, range); });
}

int ReqNextBlock(ReqSession& s) { return NextBlock(s); }

bool ReqEndSession(ReqSession& s) {
  bool ok = true;
  // DISCON needs the buffers, so it comes before FreeBuffers, and the socket is closed even when
  // it fails.
  if (s.ConnState == 3 && ReqDisConnect(s) < 0) ok = false;
  FreeBuffers(s);
  if (s.ConnState != 0 && !CloseSocket(s, true)) ok = false;
  // Saved because ReqClearProgress wipes them. After a good end the error fields are 0, so an
  // earlier failure must be reported before this call.
  const std::uint16_t errClass = s.ErrClass, errStep = s.ErrStep;
  const std::uint32_t errCode = s.ErrCode;
  ReqClearProgress(s);
  // The reason of a failed end stays for the caller's event.
  if (!ok) {
    s.ErrClass = errClass;
    s.ErrStep = errStep;
    s.ErrCode = errCode;
  }
  return ok;
}

}  // namespace ktr::j::req
