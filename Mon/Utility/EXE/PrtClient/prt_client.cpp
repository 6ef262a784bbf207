/*
 * Drives a network printer over one TCP connection: opens a session, sends overlay or font data,
 * asks for fonts and closes again. SendRecvRequest composes into the session's request buffer,
 * sends it and reads one reply; RunPrinterCommand parses that reply and sends follow-up requests,
 * and for opening the whole sequence, until it has an outcome of 0, 1 or 3, which GetResultCode
 * turns into result and detail. State lives in the Session, apart from the shared allocator.
 * CreateSession comes first, then OpenPrinterSession; ClosePrinterSession must run before
 * FreeSession if the printer is to be told.
 */
#include "Mon/Utility/EXE/PrtClient/prt_client.h"

#include "platform/net/net.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "mon-lib/protocol/np_request.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/log_file.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"

namespace ktr::util {

using namespace ktr::winsock;
namespace proto = ktr::protocol;

namespace {

// Pending bits of the state machine.
constexpr std::uint32_t kPendOpen = 0x1, kPendRtry = 0x4, kPendAsgn = 0x8, kPendRels = 0x10, kPendInit = 0x20,
                        kPendReconnect = 0x100;
// An open sequence that never gets its printer-information block starts
// again only this often.
constexpr int kReassignLimit = 3;

// ICTL sub-kinds of the client.
constexpr std::uint32_t kIctlInit = 0, kIctlPollByTimeout = 3, kIctlRtry = 4, kIctlQury = 5, kIctlPollWait = 7;

// Buffer sizes in bytes. The request area holds header and data together, so a LOAD that fills
// kLoadArea completely does not fit into it. kReplyArea likewise bounds header plus data of a
// reply.
constexpr std::size_t kRequestArea = 32768, kReplyArea = 4608, kLoadArea = 32768;

// One allocator for the whole process, built on first use. Returning a reference lets
// SetSessionAllocator replace it in place.
SessionAllocator& Allocator() {
  static SessionAllocator allocator = [] { return std::make_unique<Session>(); };
  return allocator;
}

// Text beyond 255 characters is cut by snprintf. A host name can be 255 long by itself, so the
// trace line of OpenPrinterSession may lose its port and printer number.
std::string Format(const char* format, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Maps a status item to a result code for printer types 1 and 2. TableB falls back to it for each
// code it does not treat itself, so a case added here also changes the results of type 18.
std::uint32_t TableA(const StatusItem& st) {
  switch (st.status) {
    case 0x0403: return 0x20010000;
    case 0x0500: return kResultComm;
    case 0x15A4: case 0x15A7: case 0x15AA: case 0x15AC: case 0x15AE: case 0x15AF: return 0x20070000;
    case 0x15A8: return 0x20010200;
    case 0x15A9: return 0x20010600;
    case 0x1A00: return 0x20030000;
    case 0x2000: return 0x20030100;
    case 0x2A00: return st.d6 == 3 ? 0x20040000 : 0x20040100;
    case 0x2C00: return st.d6 == 0xD1 ? 0x20030200 : 0x20030300;
    case 0x3600: return 0x20010500;
    case 0x3A00: return 0x20010100;
    case 0x3B05: return 0x20010800;
    case 0x3BA6: return 0x20010400;
    case 0x40A0: case 0x40A2: return 0x20020000;
    case 0xA802: return 0x20030400;
    default: return kResultUnknownStatus;
  }
}

// Only the codes that differ from TableA are listed. For 0x15A8 the two detail bytes decide: d6
// 0x0D with d7 4 gives 0x20010100, with d7 8 gives 0x20010900, and with another value such as 5
// falls out to 0x20010200.
std::uint32_t TableB(const StatusItem& st) {
  switch (st.status) {
    case 0x15B0: case 0x15B1: return 0x20070000;
    case 0x15A8:
      if (st.d6 == 0x30) return 0x20070000;
      if (st.d6 == 0x0D) {
        if (st.d7 == 4) return 0x20010100;
        if (st.d7 == 8 || st.d7 == 9 || st.d7 == 0x70 || st.d7 == 0x71) return 0x20010900;
      }
      return 0x20010200;
    case 0x36A2: return 0x20080000;
    default: return TableA(st);
  }
}

// Used for printer types without a table of their own. Unlike TableB it has no general fallback: a
// code such as 0x0500, known to TableA, ends as kResultUnknownStatus here unless a case names it.
std::uint32_t TableC(const StatusItem& st) {
  switch (st.status) {
    case 0x0403: return 0x20010000;
    case 0x15A8: return 0x20010200;
    case 0x15A9: return 0x20010600;
    case 0x1A00: case 0x2000: case 0x2A00: case 0x2C00: case 0x3600: case 0x3B05: case 0x3BA6: return TableA(st);
    case 0x36A2: return 0x20010700;
    case 0x3A00: return st.d6 == 0x91 ? 0x20010300 : 0x20010100;
    case 0x40A0:
      switch (st.d6) {
        case 0x81: return 0x20020000;
        case 0x82: return st.d7 == 2 ? 0x20020200 : 0x20020100;
        case 0x84: case 0x86: return 0x20020300;
        case 0x88: return st.d7 == 1 ? 0x20020500 : st.d7 == 2 ? 0x20020600 : 0x20020700;
        case 0x8A: return 0x20020800;
        case 0x8B: return 0x20020900;
        default: return 0x20020000;
      }
    default: return kResultUnknownStatus;
  }
}

// Sorts the plain status item of TableD by its two detail bytes alone; d6 selects the group and d7
// refines it. For example d6 13 with d7 112 gives 0x20010900, while d6 13 with an unlisted d7
// gives 0x20070000.
std::uint32_t TableD1002(std::uint8_t d6, std::uint8_t d7) {
  switch (d6) {
    case 1: return d7 == 2 ? 0x20070000 : 0x20010100;
    case 2: return 0x20010400;
    case 4: return 0x20010500;
    case 5: return d7 == 4 ? 0x20010600 : 0x20070000;
    case 6: case 9: case 10: case 11: case 15: case 49: case 50: case 66: case 69: return 0x20070000;
    case 7: return 0x20010600;
    case 8: return (d7 == 4 || d7 == 5) ? 0x20070000 : 0x20010600;
    case 12: return d7 == 1 ? 0x20010600 : 0x20070000;
    case 13:
      switch (d7) {
        case 4: return 0x20010100;
        case 16: case 32: case 33: case 34: case 35: case 68: case 69: case 84: case 88: case 89: return 0x20010600;
        case 112: case 113: return 0x20010900;
        default: return 0x20070000;
      }
    case 14: return (d7 == 1 || d7 == 2) ? 0x20010600 : 0x20070000;
    case 18: case 32: case 33: return 0x20010800;
    case 106: return 0x20010600;
    default: return kResultUnknownStatus;
  }
}

// Here the item's tag is looked at before the status code, because the same code may only count
// under one tag: 0x2A00 is known under NP_ITEM_STATUS6 and unknown under NP_ITEM_STATUS5.
std::uint32_t TableD(const StatusItem& st) {
  switch (st.tag) {
    case proto::NP_ITEM_STATUS4: return 0x20020000;
    case proto::NP_ITEM_STATUS5:
      switch (st.status) {
        case 0x1A00: return 0x20030000;
        case 0x2000: return 0x20030100;
        case 0x2C00: return st.d6 == 0xD1 ? 0x20030200 : 0x20030300;
        case 0xA802: return 0x20030400;
        default: return kResultUnknownStatus;
      }
    case proto::NP_ITEM_STATUS6:
      if (st.status == 0x2A00) return st.d6 == 3 ? 0x20040000 : 0x20040100;
      return kResultUnknownStatus;
    case proto::NP_ITEM_STATUS:
      if (st.status == 0x0500) return kResultComm;
      if (st.status == 0x8000) return 0x20010000;
      return TableD1002(st.d6, st.d7);
    default: return kResultUnknownStatus;
  }
}

// Packs status, d6 and d7 into one word: 0x15A8, 0x0D and 4 become 0x15A80D04.
std::uint32_t DetailOf(const StatusItem& st) {
  return (std::uint32_t{st.status} << 16) + (std::uint32_t{st.d6} << 8) + st.d7;
}

// Setting commError matters beyond the report: ClosePrinterSession then sends nothing more and
// just closes the socket. The flag is reset by a successful Connect or by an unparsable reply in
// RunPrinterCommand.
void MarkTransportFailure(Session& s, std::uint32_t error, std::uint32_t place) {
  s.transportError = error;
  s.place = place;
  s.commError = true;
}

void Disconnect(Session& s) {
  if (s.sock < 0) {
    s.connected = false;
    return;
  }
  // A failed shutdown is only noted in place; the socket is closed regardless, so the handle is
  // given back in either case.
  if (shutdown(s.sock, SD_BOTH) == SOCKET_ERROR) s.place = kPlaceShutdown;
  if (closesocket(s.sock) == SOCKET_ERROR) s.place = kPlaceClose;
  s.sock = -1;
  s.connected = false;
}

// Receives exactly `want` bytes, each wait bounded by the receive time-out.
bool ReceiveExactly(Session& s, std::uint8_t* into, std::size_t want, std::uint32_t place) {
  // The setting is in seconds, the wait in milliseconds. It starts anew for each wait, so a reply
  // that arrives in small pieces may take longer in total.
  const DWORD timeoutMs = s.config.recvTimeout * 1000;
  std::size_t have = 0;
  while (have < want) {
    const int ready = ktr::net::WaitSocket(s.sock, ktr::net::Readiness::kRead, timeoutMs);
    if (ready == 0) {
      MarkTransportFailure(s, kTransportTimeout, place);
      return false;
    }
    if (ready == SOCKET_ERROR) {
      MarkTransportFailure(s, static_cast<std::uint32_t>(WSAGetLastError()), place);
      return false;
    }
    // recv may deliver less than asked for, so the loop goes on behind the bytes it already has:
    // after 10 of 40 it asks for the remaining 30.
    const int n = recv(s.sock, reinterpret_cast<char*>(into + have), static_cast<int>(want - have), 0);
    // Zero bytes from recv means that the peer has closed its side. It sets no socket error, hence
    // the separate kTransportClosed.
    if (n == 0) {
      MarkTransportFailure(s, kTransportClosed, place);
      return false;
    }
    if (n == SOCKET_ERROR) {
      MarkTransportFailure(s, static_cast<std::uint32_t>(WSAGetLastError()), place);
      return false;
    }
    have += static_cast<std::size_t>(n);
  }
  return true;
}

bool Connect(Session& s) {
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Unless the setting says the host is a name, it must be a numeric address, and getaddrinfo then
  // does no name lookup.
  hints.ai_flags = s.config.hostName ? 0 : AI_NUMERICHOST;
  const std::string service = std::to_string(s.config.port);
  PADDRINFOA list = nullptr;
  if (const int rc = getaddrinfo(s.config.host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    // getaddrinfo hands back its error as the return value, so that is stored and not
    // WSAGetLastError.
    MarkTransportFailure(s, static_cast<std::uint32_t>(rc), kPlaceResolve);
    return false;
  }
  std::uint32_t error = 0;
  // Addresses are tried in the order given until one accepts. The error variable is overwritten on
  // each failure, so the caller sees the reason of the last attempt.
  for (PADDRINFOA a = list; a != nullptr; a = a->ai_next) {
    const SOCKET sock = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (sock == INVALID_SOCKET) {
      error = static_cast<std::uint32_t>(WSAGetLastError());
      continue;
    }
    // With these values closesocket may wait up to 5 seconds for unsent data to go out.
    const LINGER linger{1, 5};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger), sizeof linger);
    if (ktr::net::ConnectWithTimeout(sock, a->ai_addr, static_cast<int>(a->ai_addrlen),
                                     s.config.recvTimeout * 1000) == 0) {
      freeaddrinfo(list);
      s.sock = sock;
      s.socket = static_cast<std::uint32_t>(sock);
      // Clearing the error fields here lets a reconnect inside RunPrinterCommand start without the
      // failure of the former connection; otherwise GetResultCode would report kResultComm even
      // after success.
      s.connected = true;
      s.commError = false;
      s.transportError = 0;
      return true;
    }
    // Must be read before closesocket, which can replace the thread's last error.
    error = static_cast<std::uint32_t>(WSAGetLastError());
    closesocket(sock);
  }
  freeaddrinfo(list);
  MarkTransportFailure(s, error, kPlaceOther);
  return false;
}

}  // namespace

// The field is 16 bytes and has no terminator when the name fills it; the search then stops at the
// array's end.
std::string FontEntry::Name() const {
  const auto end = std::find(name.begin(), name.end(), '\0');
  return std::string(name.begin(), end);
}

// The socket has to go before WSACleanup. No CLOS or RELS is sent from here; that is the task of
// ClosePrinterSession. The winsock flag ties one cleanup to the one startup done by CreateSession.
Session::~Session() {
  if (sock >= 0) closesocket(sock);
  if (winsock) WSACleanup();
}

void SetSessionAllocator(SessionAllocator allocator) {
  // An empty function brings back the default allocator. Sessions that already exist are not
  // touched.
  Allocator() = allocator ? std::move(allocator) : [] { return std::make_unique<Session>(); };
}

// On failure out stays empty and result and detail give the cause. A successful WSAStartup is
// always balanced: by the session's destructor once its winsock flag is set, and by the explicit
// cleanup below before that.
bool CreateSession(std::unique_ptr<Session>& out, const SessionConfig& config, std::uint32_t& result,
                   std::uint32_t& detail) {
  out.reset();
  WSADATA data;
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    result = kResultNoSockets;
    detail = static_cast<std::uint32_t>(rc);
    return false;
  }
  std::unique_ptr<Session> s;
  try {
    s = Allocator()();
    // An allocator may also answer with null; that takes the same path as a bad_alloc.
    if (s) {
      s->request.assign(kRequestArea, 0);
      s->reply.assign(kReplyArea, 0);
      s->loadData.assign(kLoadArea, 0);
    }
  } catch (const std::bad_alloc&) {
    s.reset();
  }
  if (!s) {
    WSACleanup();
    result = kResultNoSession;
    detail = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  // Set only when nothing can fail any more. Were it set before the buffers are assigned, a
  // bad_alloc would clean up twice, once in the destructor and once in the failure branch.
  s->winsock = true;
  s->config = config;
  if (s->config.host.size() > 255) s->config.host.resize(255);
  out = std::move(s);
  result = kResultNormal;
  detail = 0;
  return true;
}

// Also accepts an empty pointer, as reset does nothing then. The return value is 1 in each case.
int FreeSession(std::unique_ptr<Session>& session) {
  session.reset();
  return 1;
}

// ---- composing and exchanging ------------------------------------------------

bool ComposeRequest(Session& s, std::uint32_t command, std::uint32_t subKind, std::uint32_t& length) {
  // Length stays 0 unless a builder succeeds. Each failure leaves the step in s.place, which is
  // the only trace of a build error, since transportError is not touched here.
  length = 0;
  const std::span<std::uint8_t> out(s.request);
  int rc = proto::NPERR_OVERLIMIT;
  std::uint32_t place = kPlaceBuildIctl;
  switch (command) {
    case proto::PRT_REQ_ASGN: {
      proto::NP_ASGN_PARAM p;
      p.FlagInfo = proto::NP_FLAG_REQUEST;
      p.LogicalPrinter = s.config.logicalPrinter;
      p.RequestId = "00000000";
      p.DataLength = proto::NP_ASGN_DATA_SIZE;
      p.SystemName = "WINNT";
      p.VersionText = "2010";
      p.ProgramId = "BPPNLP01";
      p.Value = 300;
      rc = proto::PrtBuildAsgn(p, out, &length);
      place = kPlaceBuildAsgn;
      break;
    }
    case proto::PRT_REQ_OPEN: {
      proto::NP_OPEN_PARAM p;
      p.LogicalPrinter = s.config.logicalPrinter;
      p.RequestId = "00000000";
      switch (s.config.printerType) {
        // Only printer type 1 looks at extendedOpen, so OpenPrinterSession need not reset it for
        // the other types.
        case 1: p.Word1 = s.extendedOpen ? 0x10000 : 0; break;
        case 2: p.Word1 = 0x1000000; break;
        case 3: p.Word1 = 0xF000000; break;
        case 18: p.Word1 = 0x81000000; break;
        default: p.Word1 = 0; break;
      }
      rc = proto::PrtBuildOpen(p, out, &length);
      place = kPlaceBuildOpen;
      break;
    }
    case proto::PRT_REQ_RELS:
    case proto::PRT_REQ_CLOS: {
      proto::NP_REQUEST_PARAM p;
      p.LogicalPrinter = s.config.logicalPrinter;
      p.RequestId = "00000000";
      rc = command == proto::PRT_REQ_RELS ? proto::PrtBuildRels(p, out, &length) : proto::PrtBuildClos(p, out, &length);
      place = command == proto::PRT_REQ_RELS ? kPlaceBuildRels : kPlaceBuildClos;
      break;
    }
    case proto::PRT_REQ_ICTL: {
      proto::NP_ICTL_PARAM p;
      p.LogicalPrinter = s.config.logicalPrinter;
      p.RequestId = "00000000";
      // Declared outside the inner switch so that the array still exists when PrtBuildIctl runs
      // after it.
      const std::uint16_t codes[1] = {s.queryValue};
      switch (subKind) {
        case kIctlInit: p.Kind = proto::NP_ICTL_INIT; break;
        case kIctlRtry: p.Kind = proto::NP_ICTL_RTRY; break;
        case kIctlQury:
          p.Kind = proto::NP_ICTL_QURY;
          p.FlagInfo = proto::NP_FLAG_REQUEST;
          p.DataLength = 4;
          p.Query.Count = 1;
          p.Query.Codes = codes;
          break;
        case kIctlPollWait:
        case kIctlPollByTimeout:
          p.Kind = proto::NP_ICTL_POLL;
          p.FlagInfo = proto::NP_FLAG_REQUEST;
          p.DataLength = 4;
          // The wait sent while the printer is busy is fixed by model: 2 for names beginning with
          // R2247, otherwise 10. The other sub-kind derives it from the receive time-out. The
          // model is known only after an ASGN reply has filled prtInfo.
          if (subKind == kIctlPollWait)
            p.Value = StartsWith(s.prtInfo.Model(), "R2247") ? 2 : 10;
          else
            p.Value = proto::PrtPollWait(static_cast<std::int32_t>(s.config.recvTimeout));
          break;
        default: s.place = kPlaceBuildIctl; return false;
      }
      rc = proto::PrtBuildIctl(p, out, &length);
      place = kPlaceBuildIctl;
      break;
    }
    case proto::PRT_REQ_LOAD: {
      proto::NP_LOAD_PARAM p;
      p.LogicalPrinter = s.config.logicalPrinter;
      p.RequestId = "00000000";
      p.FlagInfo = proto::NP_FLAG_REQUEST;
      std::uint32_t word = 0;
      switch (s.loadKind) {
        case LoadKind::Overlay: word = 0x400000; p.Kind = proto::NP_LOAD_OVRD; break;
        case LoadKind::FontData: word = 0x200000; p.Kind = proto::NP_LOAD_CGDT; break;
        case LoadKind::FontErase: word = 0x100000; p.Kind = proto::NP_LOAD_CGDT; break;
      }
      // The first and last bits mark the chunk's place in the transfer. A middle chunk has
      // neither; a transfer of one chunk falls into the default and gets both.
      switch (s.loadSequence) {
        case kChunkFirst: word |= proto::NP_LOAD_FIRST; break;
        case kChunkMiddle: break;
        case kChunkLast: word |= proto::NP_LOAD_LAST; break;
        default: word |= proto::NP_LOAD_FIRST | proto::NP_LOAD_LAST; break;
      }
      p.Word1 = word;
      p.DataLength = s.loadLength;
      p.Data = std::span<const std::uint8_t>(s.loadData.data(), s.loadLength);
      // The font-data bit is the library's "data already in place" bit for
      // CGDT: place the chunk behind the header, where the builder expects it.
      if (p.Kind == proto::NP_LOAD_CGDT && (word & proto::NP_LOAD_ALWAYS)) {
        // loadData may hold as many bytes as the whole request area, so the header can push a full
        // chunk past the end. Checked before the copy, which would otherwise write outside the
        // vector.
        if (proto::NP_HEADER_SIZE + std::size_t{s.loadLength} > s.request.size()) {
          s.place = kPlaceBuildLoad;
          return false;
        }
        std::copy_n(s.loadData.begin(), s.loadLength, s.request.begin() + proto::NP_HEADER_SIZE);
      }
      rc = proto::PrtBuildLoad(p, out, &length);
      place = kPlaceBuildLoad;
      break;
    }
    default: s.place = kPlaceOther; return false;
  }
  if (rc != proto::NP_OK) {
    s.place = place;
    return false;
  }
  return true;
}

bool SocketTransfer(Session& s, Transfer operation, std::uint32_t length) {
  switch (operation) {
    case Transfer::Connect: return Connect(s);
    case Transfer::Close:
      if (s.connected) Disconnect(s);
      return true;
    case Transfer::Send: {
      if (!s.connected) {
        // Reported like a real socket error, so callers need no separate path for a connection
        // that was never made or is already closed.
        MarkTransportFailure(s, WSAENOTCONN, kPlaceSend);
        return false;
      }
      TraceFilter(s, Format("SOCKETPOINT(send)     -> %04d    ", s.sock), std::span(s.request.data(), length),
                  kTraceDump);
      std::uint32_t sent = 0;
      // send may take only part of the data; the loop continues behind what was accepted until the
      // composed length is out.
      while (sent < length) {
        const int n = send(s.sock, reinterpret_cast<const char*>(s.request.data() + sent),
                           static_cast<int>(length - sent), 0);
        if (n == SOCKET_ERROR) {
          MarkTransportFailure(s, static_cast<std::uint32_t>(WSAGetLastError()), kPlaceSend);
          return false;
        }
        sent += static_cast<std::uint32_t>(n);
      }
      return true;
    }
    case Transfer::Receive: {
      // Cleared first, so that a failed receive does not leave the length of the previous reply
      // beside a half-overwritten buffer.
      s.replyLength = 0;
      if (!s.connected) {
        MarkTransportFailure(s, WSAENOTCONN, kPlaceReceive);
        return false;
      }
      if (!ReceiveExactly(s, s.reply.data(), proto::NP_HEADER_SIZE, kPlaceReceive)) return false;
      // The header is read alone because it holds the big-endian length of what follows. A length
      // of zero, or one with the top bit set, means that no data part is read.
      const std::uint32_t dataLength = ktr::bytes::GetBe32(s.reply.data() + proto::NP_HEADER::DataLength);
      std::uint32_t total = proto::NP_HEADER_SIZE;
      if (dataLength != 0 && (dataLength & 0x80000000u) == 0) {
        // Added in 64 bits and compared before receiving, so a large length cannot wrap or overrun
        // the buffer. The data stays unread in the socket; commError then keeps
        // ClosePrinterSession from sending on that connection.
        if (std::uint64_t{proto::NP_HEADER_SIZE} + dataLength > s.reply.size()) {
          MarkTransportFailure(s, WSAEMSGSIZE, kPlaceReceiveData);
          return false;
        }
        if (!ReceiveExactly(s, s.reply.data() + proto::NP_HEADER_SIZE, dataLength, kPlaceReceiveData)) return false;
        total += dataLength;
      }
      s.replyLength = total;
      TraceFilter(s, Format("SOCKETPOINT(recv)     -> %04d    ", s.sock), std::span(s.reply.data(), total),
                  kTraceDump);
      return true;
    }
  }
  return false;
}

bool SendRecvRequest(Session& s, std::uint32_t command, std::uint32_t subKind) {
  std::uint32_t length = 0;
  // A build failure returns false without setting commError. Callers pass outcome 0 to
  // GetResultCode, which then reports kResultComm and sets the flag.
  if (!ComposeRequest(s, command, subKind, length)) {
    TraceFilter(s, Format("BUILD ERROR           -> %04x    ", s.place), {}, 0);
    return false;
  }
  if (!SocketTransfer(s, Transfer::Send, length)) return false;
  s.lastRequestType = command;
  // Each request is followed by reading exactly one reply. Skipping one would leave it in the
  // stream, to be taken as the answer to the next request.
  return SocketTransfer(s, Transfer::Receive);
}

// ---- replies ---------------------------------------------------------------------

void WalkReplyItems(Session& s, std::span<const std::uint8_t> data) {
  std::size_t at = 0;
  const auto be16 = [&](std::size_t o) { return ktr::bytes::GetBe16(data.data() + o); };
  // An item is a big-endian tag and length, 2 bytes each, and a body the length does not include.
  // The data part may end inside the last item, so cases read up to bodyEnd, while the step to the
  // next item uses the declared length.
  while (at + 4 <= data.size()) {
    const std::uint16_t tag = be16(at);
    const std::uint16_t length = be16(at + 2);
    const std::size_t body = at + 4;
    const std::size_t bodyEnd = std::min(data.size(), body + length);
    switch (tag) {
      case proto::NP_ITEM_0106: {
        // A count and 32-bit entries.
        if (body + 2 > bodyEnd) break;
        const std::uint16_t count = be16(body);
        // Tests the end of each entry, so a count larger than the body holds stops at the last
        // whole entry. The flag is only ever raised here; a later item without a 1 does not take
        // it back.
        for (std::size_t i = 0; i < count && body + 2 + 4 * (i + 1) <= bodyEnd; ++i)
          if (ktr::bytes::GetBe32(data.data() + body + 2 + 4 * i) == 1) s.item0106 = true;
        break;
      }
      case proto::NP_ITEM_FONTLIST: {
        FontList list;
        list.tag = tag;
        list.length = length;
        if (body + 4 <= bodyEnd) {
          list.word = be16(body);
          list.count = be16(body + 2);
          // Entries are 20 bytes: 16 of name, two single bytes and a 16-bit value. A body of 44
          // bytes holds the 4 head bytes and two entries. list.count keeps the declared number, so
          // it can exceed entries.size().
          for (std::size_t i = 0; i < list.count && i < kFontEntriesMax; ++i) {
            const std::size_t e = body + 4 + 20 * i;
            if (e + 20 > bodyEnd) break;
            FontEntry entry;
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(e), 16, entry.name.begin());
            entry.byte16 = data[e + 16];
            entry.flag = data[e + 17];
            entry.value = be16(e + 18);
            list.entries.push_back(entry);
          }
        }
        s.fonts = std::move(list);
        break;
      }
      case proto::NP_ITEM_STATUS:
      case proto::NP_ITEM_STATUS4:
      case proto::NP_ITEM_STATUS5:
      case proto::NP_ITEM_STATUS6: {
        // The status item is read by its own layout (9 bytes, 11 when its
        // marker says two more follow) whatever its length word says; never
        // beyond the data part.
        if (at + 9 > data.size()) return;
        StatusItem st;
        st.tag = tag;
        st.length = length;
        st.status = be16(at + 4);
        st.d6 = data[at + 6];
        st.d7 = data[at + 7];
        st.marker = data[at + 8];
        std::size_t next = at + 9;
        // Marker 2 announces two extra bytes. Both are checked before s.status is written, so a
        // cut item leaves the earlier status as it was. If a reply has several status items, the
        // last one stays.
        if (st.marker == 2) {
          if (at + 11 > data.size()) return;
          st.d8 = data[at + 9];
          st.d9 = data[at + 10];
          next = at + 11;
        }
        s.status = st;
        at = next;
        continue;
      }
      case 0x1010:
        // Its length counts the length field too.
        at += 2 + std::size_t{length};
        if (length < 2) return;  // would not move on
        continue;
      case 0x1020:
        s.patternList1.assign(data.begin() + static_cast<std::ptrdiff_t>(body),
                              data.begin() + static_cast<std::ptrdiff_t>(bodyEnd));
        break;
      case 0x1021:
        s.patternList2.assign(data.begin() + static_cast<std::ptrdiff_t>(body),
                              data.begin() + static_cast<std::ptrdiff_t>(bodyEnd));
        break;
      case proto::NP_ITEM_COUNTERS:
        // A shorter body fills only the leading counters; the others keep their former values.
        for (std::size_t i = 0; i < 4 && body + 4 * (i + 1) <= bodyEnd; ++i)
          s.counters[i] = ktr::bytes::GetBe32(data.data() + body + 4 * i);
        break;
      default: break;
    }
    at = body + length;
  }
}

// Condenses the three reply words into a class. RunPrinterCommand goes on at 0, polls at 1, treats
// the others as a condition. With w3 0x20000000, w1 0x80000000 gives 1; w1 0x40000800 with w2
// 0x4000000 gives 3, and 7 once bit 0x20 is set in w1. Class 5 survives only if no later branch
// replaces it.
int ReplyClass(Session& s, std::uint32_t command, std::uint32_t w3, std::uint32_t w1, std::uint32_t w2) {
  int c = (w3 & 0x10000000) ? 5 : 0;
  const auto g7 = [&](int otherwise) { return (w1 & 0x20) ? 7 : (w1 & 0x80) ? 6 : otherwise; };
  if (w3 & 0x20000000) {
    if (w1 & 0x40000000) {
      if (((w1 & 0x400) && (w2 & 0xC000000)) || ((w1 & 0x1000) && (w2 & 0x8000000))) {
        c = 4;
      } else if ((w1 & 0x100) && (w2 & 0x4000000)) {
        // The session counts as gone on the printer's side here, so both flags are dropped and
        // ClosePrinterSession sends neither CLOS nor RELS for it.
        s.fileOpen = false;
        s.assigned = false;
        c = 4;
      } else {
        const int g = g7(3);
        if (((w1 & 0x20000) || (w1 & 0x800)) && (w2 & 0x4000000))
          c = g;
        else if (w2 & 0x1000000)
          c = g7(2);
        else
          c = (w2 & 0x4000000) ? g : 4;
      }
    } else if (w1 == 0x80000000) {
      c = 1;
    } else if (w1 & (0x3000 | 0x100)) {
      c = 4;
    } else {
      c = g7(c);
    }
  }
  // Checked last so that it overrides the class found above.
  if (command == proto::PRT_REQ_OPEN && (w3 & 0x1000000)) {
    s.fileOpen = false;
    c = 4;
  }
  return c;
}

// Returns 0 when an exchange failed, 1 when all is done and 3 when the printer reported a
// condition or gave up no usable answer. For the open sequence it sends everything itself; for
// another request the caller must already have run SendRecvRequest, because the loop begins by
// reading s.reply as the answer to it.
int RunPrinterCommand(Session& s, std::uint32_t request) {
  std::uint32_t pending = 0;
  bool haveReply = false;
  std::uint32_t replyType = 0;
  int reassigns = 0;
  s.busyCycles = 0;
  if (request == kRequestOpenSequence) {
    pending = kPendAsgn | kPendInit | kPendOpen;
  } else {
    haveReply = true;
    replyType = request;
  }
  // Remembers which command was sent, since the parser is chosen by it. After a success the
  // callers continue the loop, so that the reply is judged before the next step.
  const auto send = [&](std::uint32_t command, std::uint32_t sub) {
    if (!SendRecvRequest(s, command, sub)) return false;
    haveReply = true;
    replyType = command;
    return true;
  };
  for (;;) {
    if (haveReply) {
      haveReply = false;
      int cls = 0;
      bool toPending = false;
      proto::NP_REPLY reply;
      const proto::PrtParser parser = proto::PrtParserOf(replyType);
      if (parser == nullptr ||
          parser(std::span<const std::uint8_t>(s.reply.data(), s.replyLength), reply, s.replyLength) != 0) {
        cls = 8;
      } else {
        s.flagInfo = reply.FlagInfo;
        s.replyFlag1 = reply.ReplyFlag1;
        s.replyFlag2 = reply.ReplyFlag2;
        // Only a data part of exactly this size is taken as printer information. Any other ASGN
        // reply leaves asgnOutstanding set, which the INIT step below looks at.
        if (replyType == proto::PRT_REQ_ASGN && reply.DataLength == proto::NP_PRTINFO_SIZE) {
          proto::PrtParsePrtInfo(reply.DataPart(), s.prtInfo, reply.DataLength);
          s.prtInfoValid = true;
          s.asgnOutstanding = false;
          toPending = true;
        } else if (replyType == proto::PRT_REQ_RELS) {
          toPending = true;
        } else {
          WalkReplyItems(s, reply.DataPart());
          if (replyType == proto::PRT_REQ_CLOS)
            toPending = true;
          else
            cls = ReplyClass(s, replyType, reply.FlagInfo, reply.ReplyFlag1, reply.ReplyFlag2);
        }
      }
      if (!toPending) {
        s.replyClass = cls;
        if (cls == 1) {
          // Counts over the whole command and not per request, so alternating poll and retry
          // cannot go on for ever.
          if (++s.busyCycles > kBusyCycleLimit) {
            TraceFilter(s, "BUSY LIMIT            ", {}, 0);
            return 3;
          }
          // After the poll, RTRY is pending and is tested before the other bits, so the held
          // request is settled before the sequence moves on. If the poll is answered with class 1
          // too, another poll follows instead.
          if (!send(proto::PRT_REQ_ICTL, kIctlPollWait)) return 0;
          pending |= kPendRtry;
          continue;
        }
        // An unparsable reply is no transport failure. With transportError cleared, GetResultCode
        // works from the last status item and does not report kResultComm.
        if (cls == 8) {
          s.transportError = 0;
          s.commError = false;
          return 3;
        }
        if (cls != 0) return 3;
      }
    }
    // The pending bits, first match first.
    if (pending & kPendRtry) {
      pending &= ~kPendRtry;
      if (!send(proto::PRT_REQ_ICTL, kIctlRtry)) return 0;
      continue;
    }
    if (pending & kPendRels) {
      pending &= ~kPendRels;
      if (!send(proto::PRT_REQ_RELS, 0)) return 0;
      s.assigned = false;
      continue;
    }
    // No request is sent here and there is no continue: control falls through to ASGN on the new
    // connection.
    if (pending & kPendReconnect) {
      pending &= ~kPendReconnect;
      SocketTransfer(s, Transfer::Close);
      if (!SocketTransfer(s, Transfer::Connect)) return 0;
    }
    if (pending & kPendAsgn) {
      pending &= ~kPendAsgn;
      // The old information is wiped before asking, so a failed ASGN cannot leave the data of an
      // earlier printer in the session.
      s.prtInfo = proto::NP_PRTINFO{};
      s.prtInfoValid = false;
      s.asgnOutstanding = true;
      if (!send(proto::PRT_REQ_ASGN, 0)) return 0;
      s.assigned = true;
      continue;
    }
    if (pending & kPendInit) {
      if (s.asgnOutstanding) {
        // The printer has not told who it is: release, connect anew, start again.
        if (++reassigns > kReassignLimit) return 3;
        pending = kPendRels | kPendReconnect | kPendAsgn | kPendInit | kPendOpen;
        continue;
      }
      pending &= ~kPendInit;
      if (!send(proto::PRT_REQ_ICTL, kIctlInit)) return 0;
      continue;
    }
    if (pending & kPendOpen) {
      pending &= ~kPendOpen;
      if (!send(proto::PRT_REQ_OPEN, 0)) return 0;
      s.fileOpen = true;
      continue;
    }
    return 1;
  }
}

// Selects the table by printer type. For type 18 the model decides as well: TQ90 goes to TableD,
// while TQ83 and names without TQ go to TableB.
std::uint32_t ConditionResult(std::uint32_t printerType, std::string_view model, const StatusItem& status) {
  if (printerType == 1 || printerType == 2) return TableA(status);
  if (printerType == 18) return StartsWith(model, "TQ") && !StartsWith(model, "TQ83") ? TableD(status) : TableB(status);
  return TableC(status);
}

void GetResultCode(Session& s, int outcome, std::uint32_t& result, std::uint32_t& detail) {
  // Detail is filled from the last status item even for a normal result. A transport error wins
  // over whatever outcome was passed, and setting commError makes the later close skip its
  // requests.
  result = kResultNormal;
  detail = DetailOf(s.status);
  if (s.transportError != 0 || outcome == 0) {
    result = kResultComm;
    detail = s.transportError;
    s.commError = true;
    return;
  }
  if (outcome == 1) return;
  // Class 5 has a fixed result of its own and does not consult the status tables; detail still
  // carries the status.
  if (s.replyClass == 5) {
    result = kResultCondition5;
    return;
  }
  result = ConditionResult(s.config.printerType, s.prtInfo.Model(), s.status);
}

// ---- the operations ------------------------------------------------------------------

bool OpenPrinterSession(Session& s, std::uint8_t kind, PrinterInfo* info, std::uint32_t& result,
                        std::uint32_t& detail) {
  switch (kind) {
    case 0: case 2: s.config.printerType = 1; s.extendedOpen = false; break;
    case 1: s.config.printerType = 1; s.extendedOpen = true; break;
    case 3: s.config.printerType = 2; break;
    case 6: s.config.printerType = 3; break;
    case 8: s.config.printerType = 18; break;
    default: s.config.printerType = 0; break;
  }
  // Neither may carry over from an earlier open: a left transportError would turn the result into
  // kResultComm, and an old status would appear in detail.
  s.transportError = 0;
  s.status = StatusItem{};
  TraceFilter(s, Format("OPEN PRINTER %s:%u LP%u", s.config.host.c_str(), s.config.port, s.config.logicalPrinter),
              {}, 0);
  if (!SocketTransfer(s, Transfer::Connect)) {
    GetResultCode(s, 0, result, detail);
    return false;
  }
  const int outcome = RunPrinterCommand(s, kRequestOpenSequence);
  if (outcome == 0) {
    s.commError = true;
    // Called before closing so that the caller gets the cause of the failure; the results of the
    // close go into r and d and are dropped. As commError is set, that close only shuts the
    // socket.
    GetResultCode(s, 0, result, detail);
    std::uint32_t r = 0, d = 0;
    ClosePrinterSession(s, r, d);
    return false;
  }
  // Outcome 3 also returns true: the connection stays up, result tells the condition, and the
  // caller still has to call ClosePrinterSession.
  GetResultCode(s, outcome, result, detail);
  if (info != nullptr) {
    info->byte7 = s.prtInfo.PrinterType;
    info->address = s.prtInfo.Address;
    info->model = std::string(s.prtInfo.Model());
    info->bufferSize = s.prtInfo.EffBufferSize;
    info->item0106 = s.item0106;
  }
  return true;
}

bool ClosePrinterSession(Session& s, std::uint32_t& result, std::uint32_t& detail) {
  result = kResultNormal;
  detail = 0;
  bool ok = true;
  // Undoes the open in reverse: CLOS, then RELS, then the socket. Each step is taken only if its
  // flag says it was reached, so calling this twice does no harm to the exchange.
  if (s.fileOpen && !s.commError) {
    if (SendRecvRequest(s, proto::PRT_REQ_CLOS, 0)) {
      const int outcome = RunPrinterCommand(s, proto::PRT_REQ_CLOS);
      GetResultCode(s, outcome, result, detail);
    } else {
      GetResultCode(s, 0, result, detail);
      ok = false;
    }
    s.fileOpen = false;
  }
  // Looks at commError again because a failed CLOS has just set it; RELS would then only run into
  // the same broken connection. Its own outcome is not reported.
  if (s.assigned && !s.commError) {
    SendRecvRequest(s, proto::PRT_REQ_RELS, 0);
    s.assigned = false;
  }
  SocketTransfer(s, Transfer::Close);
  return ok;
}

bool SendLoadChunk(Session& s, LoadKind kind, std::span<const std::uint8_t> data, std::uint8_t sequence,
                   std::uint32_t& result, std::uint32_t& detail) {
  // Refuses a chunk larger than the load buffer before anything is copied or sent.
  if (data.size() > s.loadData.size()) {
    s.place = kPlaceBuildLoad;
    GetResultCode(s, 0, result, detail);
    return false;
  }
  std::copy(data.begin(), data.end(), s.loadData.begin());
  s.loadLength = static_cast<std::uint32_t>(data.size());
  s.loadSequence = sequence;
  s.loadKind = kind;
  if (!SendRecvRequest(s, proto::PRT_REQ_LOAD, 0)) {
    s.commError = true;
    GetResultCode(s, 0, result, detail);
    return false;
  }
  const int outcome = RunPrinterCommand(s, proto::PRT_REQ_LOAD);
  GetResultCode(s, outcome, result, detail);
  // True also when the printer reported a condition. Callers must look at result before sending
  // the next chunk, as SendInChunks does.
  return outcome != 0;
}

bool SendOverlayChunk(Session& s, std::span<const std::uint8_t> data, std::uint8_t sequence, std::uint32_t& result,
                      std::uint32_t& detail) {
  return SendLoadChunk(s, LoadKind::Overlay, data, sequence, result, detail);
}

ChunkRun SendInChunks(Session& s, LoadKind kind, std::span<const std::uint8_t> head, std::istream& in,
                      std::uint64_t total, std::uint32_t chunk, std::uint32_t& result, std::uint32_t& detail) {
  result = kResultNormal;
  detail = 0;
  // The first piece must have room for at least one file byte behind head. A chunk size of 0 ends
  // here too. Nothing has been sent, and result is still kResultNormal.
  if (head.size() >= chunk) return ChunkRun::SendFailed;
  std::vector<std::uint8_t> piece(chunk);
  std::uint64_t count = 0;
  bool first = true;
  while (count < total) {
    std::size_t at = 0;
    if (first) {
      std::copy(head.begin(), head.end(), piece.begin());
      at = head.size();
    }
    // total counts file bytes without head. With a head of 10, chunks of 100 and a total of 250,
    // the reads are 90, 100 and 60, sent as first, middle and last. A total of 0 sends nothing and
    // returns Sent.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk - at, total - count));
    in.read(reinterpret_cast<char*>(piece.data() + at), static_cast<std::streamsize>(want));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    // A file shorter than total still has its last partial piece sent, marked first or middle; the
    // next read then yields nothing and ends here.
    if (got == 0) return ChunkRun::ShortFile;
    count += got;
    const bool end = count >= total;
    const std::uint8_t sequence = first ? (end ? kChunkOnly : kChunkFirst) : (end ? kChunkLast : kChunkMiddle);
    if (!SendLoadChunk(s, kind, std::span<const std::uint8_t>(piece.data(), at + got), sequence, result, detail))
      return ChunkRun::SendFailed;
    if (result != kResultNormal) return ChunkRun::NotNormal;
    first = false;
  }
  return ChunkRun::Sent;
}

bool QueryPrinterFonts(Session& s, std::uint16_t queryValue, FontList& list, std::uint32_t& result,
                       std::uint32_t& detail) {
  s.queryValue = queryValue;
  // Emptied beforehand so that a reply without a font list gives an empty list and not the one of
  // an earlier query.
  s.fonts = FontList{};
  if (!SendRecvRequest(s, proto::PRT_REQ_ICTL, kIctlQury)) {
    GetResultCode(s, 0, result, detail);
    return false;
  }
  const int outcome = RunPrinterCommand(s, proto::PRT_REQ_ICTL);
  GetResultCode(s, outcome, result, detail);
  if (outcome == 0) return false;
  // On a condition the function returns true but leaves the caller's list as it was.
  if (result == kResultNormal) list = s.fonts;
  return true;
}

// ---- trace -------------------------------------------------------------------------------

std::string TraceDump(std::span<const std::uint8_t> data) {
  std::string out = "ADDRESS. 0 . . . 4 . . . 8 . . . C . . .    ASCII...........\n";
  // Each line shows 16 bytes: 20 bytes give two lines, at 00000000 and 00000010. Empty data leaves
  // just the heading.
  for (std::size_t line = 0; line < data.size(); line += 16) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08zX ", line);
    out += buf;
    std::string ascii;
    for (std::size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        const std::uint8_t b = data[line + i];
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
        ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      } else {
        // Pads the last line by the width of one hex pair, which keeps the ASCII column aligned.
        out += "  ";
        ascii += ' ';
      }
    }
    out += "    " + ascii + "\n";
  }
  return out;
}

void WriteTraceLog(std::u16string_view path, std::uint32_t sizeLimit, std::string_view text,
                   std::span<const std::uint8_t> dump, std::uint32_t flags) {
  // The old file is the trace file's name with ".old" added.
  const std::size_t slash = path.find_last_of(u"\\/");
  const std::size_t dot = path.find_last_of(u'.');
  std::u16string oldExtension = u".old";
  // A dot before the last slash belongs to a folder and is no extension: trace.log gives
  // ".log.old", while a.b\trace gives plain ".old".
  if (dot != std::u16string_view::npos && (slash == std::u16string_view::npos || dot > slash))
    oldExtension = std::u16string(path.substr(dot)) + u".old";
  ktr::logfile::Rules rules;
  rules.oldExtension = oldExtension;
  rules.limit = (flags & kTraceNoRotation) ? 0 : ktr::logfile::RotationLimit(sizeLimit);
  rules.writeAfterFailedRotation = true;
  std::string record = ktr::logfile::TimeStamp() + " " + std::string(text) + "\r\n";
  if (flags & kTraceDump) record += TraceDump(dump);
  ktr::logfile::AppendRecord(path, rules, record);
}

void TraceFilter(Session& s, std::string_view text, std::span<const std::uint8_t> dump, std::uint32_t flags) {
  // Only the two low bits count, so 4 is as good as off. Levels 1 and 2 cut dumps to 128 bytes;
  // level 3 writes them whole and turns rotation off.
  const std::uint32_t level = s.config.traceLevel & 3;
  if (level == 0) return;
  if (level == 3) {
    flags |= kTraceNoRotation;
  } else if (dump.size() > 128) {
    dump = dump.first(128);
  }
  const std::u16string path = s.config.tracePath.empty() ? TemporaryFile(u"bpptrc.log") : s.config.tracePath;
  WriteTraceLog(path, s.config.traceSize, text, dump, flags);
}

std::u16string TemporaryFolder() {
  // TEMP is used only if it is an absolute path; a relative one would make the trace file move
  // with the current directory.
  if (const char* temp = std::getenv("TEMP"); temp != nullptr && ktr::IsAbsoluteWindowsPath(std::string_view(temp)))
    return ktr::Utf8ToWide(temp);
  char16_t buf[260] = {};
  const UINT n = GetWindowsDirectoryW(reinterpret_cast<LPWSTR>(buf), 260);
  // GetWindowsDirectoryW returns the needed size when the buffer is too small, so 260 or more
  // means there is no usable text. That case and a failure both give an empty folder.
  return std::u16string(buf, n < 260 ? n : 0);
}

std::u16string TemporaryFile(std::u16string_view name) {
  std::u16string folder = TemporaryFolder();
  // The check avoids a doubled separator after a root such as C:\. With an empty folder the bare
  // name is returned, which is relative to the current directory.
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  return folder + std::u16string(name);
}

}  // namespace ktr::util
