/*
 * Runs one client session over a TCP connection to the message service. The opening exchange, and
 * the requests of a query session, send and read on the caller's own thread. A notice session then
 * starts two threads: the receiver reads packets and passes them by mailslot to the worker, which
 * does the sending and keeps the state. A caller's request becomes a message to the worker and
 * waits for the reply in a second mailslot; message contents cross in a locked area. Replies are
 * matched by code alone, so requests must come one at a time. A thread that fails posts an abort,
 * which ends the session.
 */
#include "Mon-srv/Zt4kpntc/ntc_session.h"

#include "platform/net/net.h"  // before any header that brings the host's socket names

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/barrier.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/session/session.h"
#include "platform/sync/thread.h"

namespace ktr::ntc {

using namespace ktr::winsock;
using mscp::MscpHeader;

namespace {

// Endpoint classes and codes of the session's own mailslot messages.
constexpr WORD kClassCaller = 160;
constexpr WORD kClassWorker = 161;
constexpr WORD kClassReceiver = 162;

constexpr WORD kCodeAbort = 2;
constexpr WORD kCodeReceive = 0xA002;
constexpr WORD kCodeSend = 0xA003;
constexpr WORD kCodeClose = 0xA004;
constexpr WORD kCodeGetInfo = 0xA005;
constexpr WORD kCodeStop = 0xFFFE;
constexpr WORD kReplyOffset = 0x10;  // 0xA002 -> 0xA012 ...
// Codes the receiver gives to the service's packets. They reach the worker in the same mailslot as
// the caller's requests, and the source class tells the two apart.
constexpr WORD kCodeServerNotice = 0xA022;
constexpr WORD kCodeServerWrite = 0xA023;
constexpr WORD kCodeServerClose = 0xA024;

// ReadMail compares the whole message, header included, with these sizes and drops a larger one
// without an error. A message that outgrows its limit would therefore leave the other side waiting
// for it.
constexpr std::size_t kWorkerBuffer = 8192;
constexpr std::size_t kCallerBuffer = 256;
constexpr std::size_t kReplyPayload = 16;
constexpr std::size_t kAbortPayload = 8;
// One byte for the wish for a message, the wait in milliseconds (4 bytes) and the tick count at
// the call (4 bytes).
constexpr std::size_t kReceiveRequestPayload = 9;

constexpr DWORD kOpenWaitSeconds = 60;
constexpr DWORD kReplyWaitExtraSeconds = 30;
// Bounds of the library's own waits on the service's side of a connection.
constexpr DWORD kConnectBoundMs = 60000;
constexpr DWORD kCloseGraceMs = 10000;

constexpr WORD kCommandOpen = 1;
constexpr WORD kCommandClose = 2;
constexpr WORD kCommandNotice = 3;
constexpr WORD kCommandWrite = 4;

constexpr const char* kSettingsKey = "SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\C0A4\\ZT4KPMSG";

DWORD SocketError() { return static_cast<DWORD>(WSAGetLastError()); }

// The error of a receive that came to nothing, as the caller sees it.
enum class Rx { Ok, TimedOut, Closed, TooLong, BadHeader, Failed };

std::chrono::steady_clock::time_point Deadline(DWORD seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// A deadline already past gives 0, which turns the next wait into a poll. The upper limit keeps a
// long wait from being cut to its low 32 bits or read as INFINITE: 5,000,000 seconds left are
// 5,000,000,000 ms and come back as 2147483647.
DWORD MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
}

// Four little-endian words: result, detail, flags, count. A negative result survives the trip,
// since the reader casts the word back to int: -1 travels as 0xFFFFFFFF. Aborts send just the
// first two words.
std::array<BYTE, kReplyPayload> ReplyPayload(const Outcome& o, DWORD flags, DWORD count) {
  std::array<BYTE, kReplyPayload> p{};
  bytes::PutLe32(p.data(), static_cast<DWORD>(o.result));
  bytes::PutLe32(p.data() + 4, o.detail);
  bytes::PutLe32(p.data() + 8, flags);
  bytes::PutLe32(p.data() + 12, count);
  return p;
}

// A thread's body: what escapes it ends the thread as a failure of its own.
template <class F>
Outcome GuardedOutcome(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    SetLastErrorOfCurrentException();
    return {kResultResource, ErrorOfCurrentException()};
  }
}

}  // namespace

FamilySettings ReadFamilySettings() {
  FamilySettings s;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return s;
  // A value that is missing or not a REG_DWORD reads as 0, so a damaged setting acts like an
  // absent one.
  auto dword = [&](const char* name) {
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      return DWORD{0};
    return v;
  };
  const DWORD family = dword("address_family");
  // 0 is AF_UNSPEC, which lets the lookup return both address families; a number other than the
  // two known families is treated the same way.
  s.family = (family == AF_INET || family == AF_INET6) ? static_cast<int>(family) : 0;
  s.ipv6First = dword("IPv6_priority") == 1;
  RegCloseKey(key);
  return s;
}

// Returns indexes into families, not the families themselves. With a fixed family the resolver's
// order stands, since the lookup was already limited to it. Otherwise the preferred family goes
// first and each group keeps its order: for IPv6, IPv4, IPv6 the result is 1, 0, 2 when IPv4 is
// preferred and 0, 2, 1 when IPv6 is.
std::vector<std::size_t> ConnectOrder(std::span<const int> families, const FamilySettings& settings) {
  std::vector<std::size_t> order;
  if (settings.family != 0) {
    for (std::size_t i = 0; i < families.size(); ++i) order.push_back(i);
    return order;
  }
  const int first = settings.ipv6First ? AF_INET6 : AF_INET;
  for (std::size_t i = 0; i < families.size(); ++i)
    if (families[i] == first) order.push_back(i);
  for (std::size_t i = 0; i < families.size(); ++i)
    if (families[i] != first) order.push_back(i);
  return order;
}

std::string LocalAddressText() {
  char host[256] = {};
  // One byte less than the buffer is offered, so the last zero stays as a terminator even for a
  // name that fills the space.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  ADDRINFOA hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOA list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return {};
  std::string text = net::AddressText(list->ai_addr, static_cast<int>(list->ai_addrlen));
  freeaddrinfo(list);
  if (text.size() > 15) text.clear();
  return text;
}

// An empty result stands both for a local session and for a remote one whose client address cannot
// be had.
std::string TerminalClientName() {
  if (!session::IsRemoteSession()) return {};
  const auto client = session::RemoteClientAddress();
  if (!client) return {};
  std::string name = client->text;
  if (name.size() > 63) name.resize(63);
  return name;
}

// Owns the socket, the mailslots and the two threads. The threads run on this object, so the
// destructor goes through Shutdown, which joins them before the members are destroyed. The owner
// and its options are held by reference and must stay where they are for as long as this object
// lives.
class Session::Impl {
 public:
  Impl(Session& owner, const SessionOptions& o) : owner_(owner), o_(o), trace_(o.trace) {}
  ~Impl() { Shutdown(); }

  // --- The connection ----------------------------------------------------------

  Outcome Connect() {
    if (winsock_.error() != 0) {
      trace_.Printf("Socket WSAStartup error: Error=%d\r\n", winsock_.error());
      return {kResultSocket, static_cast<DWORD>(winsock_.error())};
    }
    return o_.flavor == Flavor::Mntc ? ConnectIpv4() : ConnectByName();
  }

  Outcome ConnectByName() {
    const FamilySettings fam = ReadFamilySettings();
    const std::string port = std::to_string(o_.port);
    PADDRINFOA list = nullptr;
    int lookup = -1;
    // A notice session with a server address goes to that address; any
    // other session looks the host name up first.
    if (!(o_.notice && !o_.serverAddress.empty())) {
      ADDRINFOA hints{};
      hints.ai_family = fam.family;
      hints.ai_socktype = SOCK_STREAM;
      lookup = getaddrinfo(o_.host.c_str(), port.c_str(), &hints, &list);
    }
    if (lookup != 0 && !o_.serverAddress.empty()) {
      ADDRINFOA hints{};
      hints.ai_family = fam.family;
      hints.ai_socktype = SOCK_STREAM;
      // The server address must be a numeric one: with this flag the resolver is not asked, and
      // any other text fails here. For a notice session with an address this is the only lookup;
      // for other sessions it is the second try, after the host name failed.
      hints.ai_flags = AI_NUMERICHOST;
      lookup = getaddrinfo(o_.serverAddress.c_str(), port.c_str(), &hints, &list);
    }
    if (lookup != 0) {
      const DWORD err = lookup > 0 ? static_cast<DWORD>(lookup) : SocketError();
      trace_.Printf("Socket getaddrinfo error: Error=%d\r\n", static_cast<int>(err));
      return {kResultNotResolved, err};
    }
    std::vector<const ADDRINFOA*> addresses;
    std::vector<int> families;
    for (const ADDRINFOA* a = list; a; a = a->ai_next) {
      addresses.push_back(a);
      families.push_back(a->ai_family);
    }
    std::vector<const ADDRINFOA*> order;
    for (std::size_t i : ConnectOrder(families, fam)) order.push_back(addresses[i]);
    // The preset error is what the caller sees when there is no address to try. Otherwise the
    // first address's failure is kept and later ones are not recorded: if the first refuses
    // (10061) and the second times out (10060), the detail is 10061.
    Outcome firstFailure{kResultSocket, WSAEHOSTUNREACH};
    bool failed = false;
    for (const ADDRINFOA* a : order) {
      net::UniqueSocket s(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
      if (!s) {
        if (!failed) {
          trace_.Printf("Socket socket error: Error=%d\r\n", WSAGetLastError());
          firstFailure.detail = SocketError();
          failed = true;
        }
        continue;
      }
      // The bound applies to each address by itself, so a host with three addresses that do not
      // respond can hold the caller for three minutes.
      if (net::ConnectWithTimeout(s.get(), a->ai_addr, static_cast<int>(a->ai_addrlen), kConnectBoundMs) != 0) {
        if (!failed) {
          trace_.Printf("Socket connect error: Error=%d\r\n", WSAGetLastError());
          firstFailure.detail = SocketError();
          failed = true;
        }
        continue;
      }
      sock_ = std::move(s);
      freeaddrinfo(list);
      return {};
    }
    freeaddrinfo(list);
    return firstFailure;
  }

  // The older library: IPv4, lingering 5 seconds on close, bound to any
  // local address, the host's first address.
  Outcome ConnectIpv4() {
    net::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s) return {kResultSocket, SocketError()};
    const LINGER linger{1, 5};
    if (setsockopt(s.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger), sizeof linger) != 0)
      return {kResultSocket, SocketError()};
    SOCKADDR_IN local{};
    local.sin_family = AF_INET;
    if (bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      return {kResultSocket, SocketError()};
    const hostent* h = gethostbyname(o_.host.c_str());
    if (!h || !h->h_addr_list || !h->h_addr_list[0]) return {kResultSocket, SocketError()};
    SOCKADDR_IN to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(o_.port);
    // The resolver's address bytes are already in network order and are copied as they are; the
    // port above needs htons.
    std::memcpy(&to.sin_addr, h->h_addr_list[0], 4);
    if (net::ConnectWithTimeout(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to, kConnectBoundMs) != 0)
      return {kResultSocket, SocketError()};
    sock_ = std::move(s);
    return {};
  }

  // Sends a whole packet: 0 or the socket error.
  DWORD SendPacket(std::span<const BYTE> packet) {
    const WORD command = packet.size() >= 6 ? bytes::GetBe16(packet.data() + 4) : 0;
    trace_.Dump(wtrace::kMscpSend, packet);
    if (net::SendAll(sock_.get(), std::span(reinterpret_cast<const char*>(packet.data()), packet.size())) ==
        SOCKET_ERROR) {
      const DWORD err = SocketError();
      trace_.Printf("MSCP-Command send error: Command=0x%04x Error=%d\r\n", command, static_cast<int>(err));
      return err;
    }
    return 0;
  }

  // Builds and sends a request: 0, or the result and detail of the failure.
  Outcome SendRequest(WORD command, WORD subCommand, WORD parameter, std::span<const BYTE> payload) {
    if (mscp::kHeaderSize + payload.size() > mscp::kMaxPacket) return {kResultProtocol, kDetailPacket};
    const auto packet = mscp::BuildMscpPacket(command, subCommand, 0, parameter, payload);
    if (const DWORD err = SendPacket(packet); err != 0) return {kResultSocket, err};
    return {};
  }

  // Reads exactly out.size() bytes before the deadline.
  Rx ReadExact(std::span<BYTE> out, std::chrono::steady_clock::time_point deadline, DWORD& error) {
    std::size_t done = 0;
    while (done < out.size()) {
      const int ready = net::WaitSocket(sock_.get(), net::Readiness::kRead, MsLeft(deadline));
      if (ready == 0) {
        error = WSAETIMEDOUT;
        return Rx::TimedOut;
      }
      if (ready == SOCKET_ERROR) {
        error = SocketError();
        return Rx::Failed;
      }
      const int n = recv(sock_.get(), reinterpret_cast<char*>(out.data() + done),
                         static_cast<int>(out.size() - done), 0);
      if (n == 0) {
        error = WSAECONNRESET;
        return Rx::Closed;
      }
      if (n == SOCKET_ERROR) {
        error = SocketError();
        return Rx::Failed;
      }
      done += static_cast<std::size_t>(n);
    }
    return Rx::Ok;
  }

  // One packet within the receive wait. Its length is checked before the
  // header is added to it: a packet beyond what the library takes is refused
  // with 24 and nothing past the buffer is read.
  Rx RecvPacket(std::vector<BYTE>& packet, MscpHeader& header, DWORD& error) {
    // One deadline covers header and payload together. On the receive thread it also limits
    // silence: a service that sends nothing for this long ends the session with a timeout.
    const auto deadline = Deadline(receiveWaitSeconds_.load());
    std::array<BYTE, mscp::kHeaderSize> head{};
    if (Rx rx = ReadExact(head, deadline, error); rx != Rx::Ok) return rx;
    const DWORD payloadLength = bytes::GetBe32(head.data() + 12);
    // The refused payload stays unread in the socket, so a later read would take its bytes for a
    // header. The connection is of no further use after this result.
    if (mscp::MscpCheckPayloadLength(payloadLength, mscp::kLibraryMaxPacket) != 0) {
      error = mscp::kErrorBadLength;
      trace_.Dump(wtrace::kMscpRecv, head);
      return Rx::TooLong;
    }
    packet.assign(head.begin(), head.end());
    packet.resize(mscp::kHeaderSize + payloadLength);
    if (Rx rx = ReadExact(std::span(packet).subspan(mscp::kHeaderSize), deadline, error); rx != Rx::Ok) return rx;
    trace_.Dump(wtrace::kMscpRecv, packet);
    if (mscp::MscpGetHeader(packet, header) != 0) {
      error = ERROR_INVALID_DATA;
      return Rx::BadHeader;
    }
    return Rx::Ok;
  }

  // Only an unreadable header counts as a protocol failure. A packet that is too long goes out as
  // a socket failure with its length error as the detail.
  static Outcome RxOutcome(Rx rx, DWORD error) {
    if (rx == Rx::BadHeader) return {kResultProtocol, kDetailPacket};
    return {kResultSocket, error};
  }

  // A request and its response, on the caller's thread (the opening and
  // query sessions). The response must answer the same command.
  Outcome Exchange(WORD command, WORD subCommand, WORD parameter, std::span<const BYTE> payload,
                   MscpHeader& header, std::vector<BYTE>& body) {
    if (Outcome o = SendRequest(command, subCommand, parameter, payload); !o.ok()) return o;
    std::vector<BYTE> packet;
    DWORD error = 0;
    if (Rx rx = RecvPacket(packet, header, error); rx != Rx::Ok) {
      trace_.Printf("MSCP-Response receive error: Command=0x%04x Error=%d\r\n", command, static_cast<int>(error));
      return RxOutcome(rx, error);
    }
    // Packets are not skipped in search of the right one: the next packet must be the response, so
    // a request may be sent only after the response to the one before has been read.
    if (header.command != command) return {kResultProtocol, kDetailPacket};
    body.assign(packet.begin() + mscp::kHeaderSize, packet.end());
    return {};
  }

  // Sends the opening request and takes the service's level and timing from the response. The
  // status is judged first, so a refusal is reported as such even when it has no body.
  Outcome Open() {
    std::vector<BYTE> items;
    if (o_.flavor == Flavor::Pntc) {
      const auto built = BuildOpenItems(o_.items);
      if (!built) return {kResultProtocol, kDetailPacket};
      items = *built;
    }
    MscpHeader h;
    std::vector<BYTE> body;
    if (Outcome o = Exchange(kCommandOpen, o_.openSubCommand, o_.clientNumber, items, h, body); !o.ok()) return o;
    if (h.status == 2) return {kResultRefused, 0};
    if (h.status != 0) return {kResultProtocol, kDetailServerStatus + h.status};
    // The level is the low byte of the option word: 0x0105 gives level 5. It must be known before
    // the threads start, since the worker chooses its behaviour by it.
    owner_.level_ = h.option & 0xFF;
    if (o_.flavor == Flavor::Pntc ? owner_.level_ <= 1 : owner_.level_ == 0) return {kResultBadOpenAnswer, 0};
    if (body.size() < 8) return {kResultProtocol, kDetailPacket};
    // The second big-endian word of the body is the service's own period in seconds; the margin is
    // added so that a packet sent at its very end still arrives in time. A period of 60 makes the
    // receive wait 90 seconds.
    receiveWaitSeconds_ = bytes::GetBe32(body.data() + 4) + kReplyWaitExtraSeconds;
    return {};
  }

  void SetOpenWait() { receiveWaitSeconds_ = kOpenWaitSeconds; }

  // Ends the connection: no more sending, what the service still sends is
  // read and dropped until it closes (within the receive wait), then closed.
  void CloseSocket(bool drain) {
    // Makes a second call harmless: EndThreads may have closed the socket before Shutdown comes
    // here.
    if (!sock_) return;
    if (shutdown(sock_.get(), SD_SEND) != 0) trace_.Printf("Socket shutdown error: Error=%d\r\n", WSAGetLastError());
    if (drain) {
      const auto deadline = Deadline(receiveWaitSeconds_.load());
      char buf[8192];
      while (net::WaitSocket(sock_.get(), net::Readiness::kRead, MsLeft(deadline)) == 1 &&
             recv(sock_.get(), buf, sizeof buf, 0) > 0) {
      }
    }
    shutdown(sock_.get(), SD_BOTH);
    // The descriptor is released before it is closed, so that the owning member does not close the
    // same number a second time.
    if (closesocket(sock_.release()) != 0)
      trace_.Printf("Socket closesocket error: Error=%d\r\n", WSAGetLastError());
  }

  // --- The session's mailslots -------------------------------------------------

  Outcome CreateMailslots() {
    static std::atomic<unsigned> handles{0};
    // The counter is shared by the whole process, so two sessions opened by one thread get
    // different names: the third session, opened by thread 0x1A2C, has names ending in 00001a2c_3.
    const unsigned serial = ++handles;
    const char* prefix = o_.flavor == Flavor::Mntc ? "mntc" : "pntc";
    char name[128];
    // The opening thread's id and a number of the handle: one thread may
    // hold several sessions.
    std::snprintf(name, sizeof name, "\\\\.\\mailslot\\zt4kklor\\%s_api\\%08x_%u", prefix,
                  static_cast<unsigned>(o_.trace.threadId), serial);
    callerName_ = name;
    std::snprintf(name, sizeof name, "\\\\.\\mailslot\\zt4kklor\\%s_snd\\%08x_%u", prefix,
                  static_cast<unsigned>(o_.trace.threadId), serial);
    workerName_ = name;
    // Each mailslot gets a reading and a writing handle. The first error stops the chain and is
    // the one returned; handles made before it stay in the members until Shutdown closes them.
    DWORD rc = KLOR_CreateMailslot(callerName_.c_str(), MAILSLOT_WAIT_FOREVER, &callerRead_);
    if (rc == 0) rc = KLOR_OpenMailslot(callerName_.c_str(), &callerWrite_);
    if (rc == 0) rc = KLOR_CreateMailslot(workerName_.c_str(), MAILSLOT_WAIT_FOREVER, &workerRead_);
    if (rc == 0) rc = KLOR_OpenMailslot(workerName_.c_str(), &workerWrite_);
    if (rc != 0) return {kResultResource, rc};
    return {};
  }

  void CloseMailslots() {
    for (HANDLE* h : {&callerWrite_, &callerRead_, &workerWrite_, &workerRead_}) {
      KLOR_CloseMailslot(*h);
      *h = nullptr;
    }
  }

  DWORD WriteMail(HANDLE slot, WORD code, WORD argument, WORD from, WORD to, std::span<const BYTE> payload) {
    const auto message = msg::BuildMslotMessage(code, argument, from, to, payload);
    if (!message) return ERROR_INVALID_PARAMETER;
    trace_.Dump(wtrace::kMailWrite, *message);
    DWORD written = 0;
    const DWORD rc = KLOR_WriteMailslot(slot, message->data(), static_cast<DWORD>(message->size()), &written);
    if (rc != 0) trace_.Printf("Mailslot send error: Error=%d\r\n", static_cast<int>(rc));
    return rc;
  }

  // Reads the next message of the session's own threads. A message from
  // another process (read whole, whatever its size, so that it cannot block
  // the mailslot), one larger than the reader takes, or one whose lengths do
  // not hold, is dropped.
  DWORD ReadMail(HANDLE slot, std::vector<BYTE>& buffer, std::size_t capacity, msg::MslotHeader& header) {
    for (;;) {
      buffer.clear();
      HGLOBAL block = nullptr;
      DWORD got = 0;
      KLOR_SENDER sender{};
      const DWORD rc = KLOR_ReadMailslot2From(slot, GMEM_ZEROINIT, &block, &got, &sender);
      if (rc != 0) {
        // A timeout is the normal end of the worker's timed wait, so it is not traced as an error.
        if (rc != ERROR_SEM_TIMEOUT) trace_.Printf("Mailslot receive error: Error=%d\r\n", static_cast<int>(rc));
        return rc;
      }
      const BYTE* data = static_cast<const BYTE*>(GlobalLock(block));
      buffer.assign(data, data + got);
      GlobalFree(block);
      if (sender.processId != GetCurrentProcessId()) {
        trace_.Printf("Mailslot message of process %u dropped\r\n", static_cast<unsigned>(sender.processId));
        continue;
      }
      trace_.Dump(wtrace::kMailRead, buffer);
      const auto h = msg::DecodeMslotHeader(buffer);
      if (got > capacity || !h || !msg::IsWellFormed(*h, got)) continue;
      header = *h;
      // The header is taken off and the rest cut to the length it declares, so readers index the
      // payload from 0.
      buffer.erase(buffer.begin(), buffer.begin() + mscp::kHeaderSize);
      buffer.resize(h->payloadLength);
      return 0;
    }
  }

  // --- The caller's side -------------------------------------------------------

  struct Reply {
    Outcome outcome;
    DWORD flags = 0;
    DWORD count = 0;
  };

  // Writes a request to the worker and reads its reply. An abort of a
  // thread ends the session: its result and detail are the request's.
  Outcome Request(WORD code, WORD argument, std::span<const BYTE> data, Reply& reply) {
    // The reply must carry the request's code plus 0x10: a receive (0xA002) is answered by 0xA012.
    // The caller's mailslot has no time limit, so the wait ends only with a reply, an abort or a
    // read error.
    if (const DWORD rc = WriteMail(workerWrite_, code, argument, kClassCaller, kClassWorker, data); rc != 0)
      return {kResultResource, rc};
    std::vector<BYTE> buf;
    msg::MslotHeader h;
    for (;;) {
      if (const DWORD rc = ReadMail(callerRead_, buf, kCallerBuffer, h); rc != 0) return {kResultResource, rc};
      // An abort may have been posted long before this request, while no call was running; the
      // caller learns of it here. If the receiver posted it, the worker is still in its loop and
      // has to be told to stop. If the worker posted it, it has already left the loop and only
      // needs to be joined.
      if (h.code == kCodeAbort) {
        const Outcome abort = buf.size() >= kAbortPayload
                                  ? Outcome{static_cast<int>(bytes::GetLe32(buf.data())), bytes::GetLe32(buf.data() + 4)}
                                  : Outcome{kResultResource, ERROR_INVALID_DATA};
        EndThreads(h.srcClass == kClassReceiver);
        return abort;
      }
      if (h.code != code + kReplyOffset) return {kResultProtocol, kDetailInternalCode + h.code};
      if (buf.size() < kReplyPayload) return {kResultProtocol, kDetailInternalCode + h.code};
      reply.outcome = {static_cast<int>(bytes::GetLe32(buf.data())), bytes::GetLe32(buf.data() + 4)};
      reply.flags = bytes::GetLe32(buf.data() + 8);
      reply.count = bytes::GetLe32(buf.data() + 12);
      return {};
    }
  }

  Outcome StartThreads() {
    // The mailslots must exist before either thread starts, because both write to them from their
    // first steps on.
    if (Outcome o = CreateMailslots(); !o.ok()) return o;
    try {
      receiver_ = Thread([this](StopToken) { return ReceiverMain(); });
      worker_ = Thread([this](StopToken) { return WorkerMain(); });
    } catch (...) {
      const DWORD err = ErrorOfCurrentException();
      EndThreads(true);
      return {kResultResource, err};
    }
    threads_ = true;
    return {};
  }

  // Stops the worker (unless it ended), ends the connection and waits for
  // both threads; the session is broken from then on.
  void EndThreads(bool stopWorker, bool graceful = false) {
    // The worker may be waiting without a limit on its mailslot, so only a message can wake it.
    // The receiver waits on the socket and is woken by shutting that down. Both steps must come
    // before the joins, or the joins would not return.
    if (stopWorker && worker_.Started() && workerWrite_) {
      const auto stop = msg::BuildMslotMessage(kCodeStop, 0, kClassCaller, kClassWorker, {});
      DWORD written = 0;
      KLOR_WriteMailslot(workerWrite_, stop->data(), static_cast<DWORD>(stop->size()), &written);
    }
    if (sock_) {
      // At a close the service ends its side when it sees ours end; one
      // that does not is cut off. A failed session is cut off at once.
      shutdown(sock_.get(), graceful ? SD_SEND : SD_BOTH);
      if (graceful && receiver_.Started() && receiver_.Handle().Wait(kCloseGraceMs) != WAIT_OBJECT_0)
        shutdown(sock_.get(), SD_BOTH);
    }
    if (receiver_.Started()) receiver_.Join();
    if (worker_.Started()) worker_.Join();
    // Closed only after both joins: while a thread still ran, it could use a descriptor number
    // that the system had already given to another connection.
    CloseSocket(false);
    owner_.broken_ = true;
  }

  // Can run twice, from Close and again from the destructor; the second pass finds no threads and
  // no socket. The threads end before the mailslots are closed, since they still read and write
  // them up to their last step.
  void Shutdown() {
    if (threads_) {
      if (!owner_.broken_) EndThreads(true, true);
      // Replies and aborts still waiting for the caller go with the session.
      if (callerRead_) {
        DWORD maxSize = 0, next = 0, count = 0, timeout = 0;
        while (KLOR_GetMailslotInfo(callerRead_, &maxSize, &next, &count, &timeout) == 0 && count > 0) {
          std::vector<BYTE> buf(std::max<DWORD>(next, 16));
          DWORD got = 0;
          if (KLOR_ReadMailslot(callerRead_, buf.data(), static_cast<DWORD>(buf.size()), &got) != 0) break;
        }
      }
      threads_ = false;
    }
    CloseMailslots();
    // A notice session's socket is already closed by now, so the drain serves the query session:
    // what the service still sends is read until it closes its side.
    CloseSocket(!owner_.broken_);
  }

  // --- The receive thread ------------------------------------------------------

  DWORD ReceiverMain() {
    // The loop has no successful end, so the receiver always finishes by posting an abort, even
    // when the connection was closed on purpose. In that case no request is waiting for it, and
    // Shutdown removes it from the mailslot.
    const Outcome end = GuardedOutcome([&] { return ReceiverLoop(); });
    const auto p = ReplyPayload(end, 0, 0);
    WriteMail(callerWrite_, kCodeAbort, 0, kClassReceiver, kClassCaller, std::span(p).first(kAbortPayload));
    return 0;
  }

  Outcome ReceiverLoop() {
    std::vector<BYTE> packet;
    for (;;) {
      MscpHeader h;
      DWORD error = 0;
      if (Rx rx = RecvPacket(packet, h, error); rx != Rx::Ok) {
        trace_.Printf("MSCP-Response receive error: Command=0x%04x Error=%d\r\n", 0, static_cast<int>(error));
        return RxOutcome(rx, error);
      }
      WORD code = 0;
      // The command of the packet chooses the mailslot code: command 3 becomes 0xA022. The packet
      // goes on whole, header included, because the worker reads status, option and subcommand
      // from it. An unknown command ends the session.
      switch (h.command) {
        case kCommandClose:
          code = kCodeServerClose;
          break;
        case kCommandWrite:
          code = kCodeServerWrite;
          break;
        case kCommandNotice:
          code = kCodeServerNotice;
          break;
        default:
          return {kResultProtocol, kDetailUnknownPush};
      }
      if (const DWORD rc = WriteMail(workerWrite_, code, h.subCommand, kClassReceiver, kClassWorker, packet); rc != 0)
        return {kResultResource, rc};
    }
  }

  // --- The worker thread -------------------------------------------------------

  struct WorkerState {
    bool readyOut = false;    // a wait (3/0) is with the service
    bool answerOut = false;   // a write operation is with the service
    bool closeOut = false;
    bool closed = false;
    bool ownAnswer = false;   // the answer out is the worker's own acknowledgement
    bool receiving = false;   // the caller waits in a receive
    // The wait and the start tick of the receive in progress; they mean something only while
    // receiving is true.
    DWORD wait = 0;
    DWORD start = 0;
    // Events not yet handed over, named after the event numbers the caller gets: 3 released, 1
    // new, 6 again.
    bool pending3 = false, pending1 = false, pending6 = false;
    // The last message taken from the service. It stays after the caller has received it, until an
    // answer to it is settled or the service releases it.
    std::optional<PushedMessage> held;
    std::optional<mscp::MessageId> released;
    bool answeredElsewhere = false;
    DWORD flags = 0;
    DWORD count = 0;
    // The limit last set on the worker's mailslot. It has to start with the value the mailslot was
    // created with, because the loop sets the limit only when it changes.
    DWORD timeout = MAILSLOT_WAIT_FOREVER;
  };

  DWORD WorkerMain() {
    bool stopped = false;
    const Outcome end = GuardedOutcome([&] { return WorkerLoop(stopped); });
    // A stop comes from EndThreads, which joins this thread and reads no reply, so no abort is
    // posted.
    if (stopped) return 0;
    const auto p = ReplyPayload(end, 0, 0);
    WriteMail(callerWrite_, kCodeAbort, 0, kClassWorker, kClassCaller, std::span(p).first(kAbortPayload));
    // What is left in the mailslot goes unanswered.
    DWORD maxSize = 0, next = 0, count = 0, timeout = 0;
    std::vector<BYTE> buf;
    msg::MslotHeader h;
    // With a zero limit the clearing below cannot hang. ReadMail passes over messages it drops and
    // reads again, which on an emptied mailslot would otherwise wait forever.
    KLOR_SetMailslotInfo(workerRead_, 0);
    while (KLOR_GetMailslotInfo(workerRead_, &maxSize, &next, &count, &timeout) == 0 && count > 0 &&
           ReadMail(workerRead_, buf, kWorkerBuffer, h) == 0) {
    }
    return 0;
  }

  Outcome WriteReply(WORD code, const Outcome& o, DWORD flags = 0, DWORD count = 0) {
    const auto p = ReplyPayload(o, flags, count);
    if (const DWORD rc = WriteMail(callerWrite_, code, 0, kClassWorker, kClassCaller, p); rc != 0)
      return {kResultResource, rc};
    return {};
  }

  Outcome AnswerReceive(WorkerState& w, int event) {
    {
      // The area is filled before the reply is written, so the caller finds it complete when the
      // reply arrives. The message is copied, not moved: the worker still needs it to check an
      // answer and to recognise a release.
      std::lock_guard lock(callerArea_);
      callerResult_ = ReceiveResult{};
      callerResult_.event = event;
      if ((event == kEventNew || event == kEventAgain) && w.held) callerResult_.message = *w.held;
      if (event == kEventReleased) callerResult_.released = w.released;
    }
    if (event == kEventReleased) w.pending3 = false;
    if (event == kEventNew) w.pending1 = false;
    if (event == kEventAgain) w.pending6 = false;
    // Flags and count cover what has gathered since the last answered receive, and are cleared
    // once reported. Above, only the delivered event was cleared; another one stays pending for
    // the next receive.
    const Outcome o = WriteReply(kCodeReceive + kReplyOffset, {event, 0}, w.flags, w.count);
    w.flags = 0;
    w.count = 0;
    w.receiving = false;
    return o;
  }

  bool EventPending(const WorkerState& w) const { return w.pending3 || w.pending1 || w.pending6; }
  int NextEvent(const WorkerState& w) const {
    // A release goes first. If message A was released and B has come in, the caller gets event 3
    // with A's id, and B with its next receive.
    return w.pending3 ? kEventReleased : w.pending1 ? kEventNew : kEventAgain;
  }

  Outcome WorkerLoop(bool& stopped) {
    WorkerState w;
    std::vector<BYTE> buf;
    for (;;) {
      // Keeps a wait with the service whenever nothing else is out, whether or not the caller is
      // receiving. Each push uses the wait up, and this test at the top of the loop renews it.
      // After a close no new wait is sent.
      if (!w.readyOut && !w.answerOut && !w.closeOut && !w.closed) {
        if (Outcome o = SendRequest(kCommandNotice, kReady, 0, {}); !o.ok()) return o;
        w.readyOut = true;
      }
      DWORD timeout = MAILSLOT_WAIT_FOREVER;
      if (w.receiving && w.wait != INFINITE) {
        // Counted from the caller's tick, so time the request spent in the mailslot is part of the
        // wait: with 5000 ms asked and 1200 gone, 3800 are left. When no timed receive is running
        // the worker waits without a limit.
        const DWORD elapsed = TickElapsed(w.start, GetTickCount());
        timeout = elapsed >= w.wait ? 0 : w.wait - elapsed;
      }
      if (timeout != w.timeout) {
        if (const DWORD rc = KLOR_SetMailslotInfo(workerRead_, timeout); rc != 0) return {kResultResource, rc};
        w.timeout = timeout;
      }
      msg::MslotHeader h;
      const DWORD rc = ReadMail(workerRead_, buf, kWorkerBuffer, h);
      // A timeout goes on to the test below, which decides whether the caller's wait is over.
      if (rc != 0 && rc != ERROR_SEM_TIMEOUT) return {kResultResource, rc};
      if (rc == 0) {
        if (h.srcClass == kClassCaller) {
          if (h.code == kCodeStop) {
            stopped = true;
            return {};
          }
          if (Outcome o = FromCaller(w, h, buf); !o.ok()) return o;
        } else if (h.srcClass == kClassReceiver) {
          if (Outcome o = FromService(w, h, buf); !o.ok()) return o;
        }
      }
      if (w.receiving) {
        // Events are looked at before the clock, so one that arrives just as the wait runs out is
        // still delivered.
        if (EventPending(w)) {
          if (Outcome o = AnswerReceive(w, NextEvent(w)); !o.ok()) return o;
        } else if (w.wait != INFINITE && TickElapsed(w.start, GetTickCount()) >= w.wait) {
          if (Outcome o = AnswerReceive(w, kEventNone); !o.ok()) return o;
        }
      }
    }
  }

  Outcome FromCaller(WorkerState& w, const msg::MslotHeader& h, std::span<const BYTE> data) {
    switch (h.code) {
      case kCodeReceive:
        if (data.size() < kReceiveRequestPayload) return {kResultProtocol, kDetailInternalCode + h.code};
        w.receiving = true;
        w.wait = bytes::GetLe32(data.data() + 1);
        w.start = bytes::GetLe32(data.data() + 5);
        // A wait of 0 is a poll and gets its answer here when nothing is pending. With an event
        // pending, the loop answers right after this returns.
        if (!EventPending(w) && w.wait == 0) return AnswerReceive(w, kEventNone);
        return {};
      case kCodeSend: {
        // Below level 5 the service cannot tell a stale answer: it must be
        // for the message the worker holds.
        mscp::MessageId id;
        mscp::MscpReadCursor c(data);
        const bool hasId = c.GetMsgId(id) == 0;
        if (level() < 5 && (!w.held || !hasId || id != w.held->id))
          return WriteReply(kCodeSend + kReplyOffset, {kEventReleased, 0});
        // No reply is written yet: the caller stays in its request until the service responds and
        // FromService passes the result on. The mail's argument is the subcommand the caller
        // chose.
        if (Outcome o = SendRequest(kCommandWrite, h.argument, 0, data); !o.ok()) return o;
        w.answerOut = true;
        w.ownAnswer = false;
        return {};
      }
      case kCodeClose:
        if (Outcome o = SendRequest(kCommandClose, o_.openSubCommand, o_.clientNumber, {}); !o.ok()) return o;
        // From here on the loop sends no new wait; the reply to the caller follows when the
        // service confirms the close.
        w.closeOut = true;
        return {};
      case kCodeGetInfo:
        if (o_.flavor == Flavor::Mntc) {
          {
            std::lock_guard lock(callerArea_);
            callerResult_ = ReceiveResult{};
            if (w.held) callerResult_.message = *w.held;
          }
          // Here event 1 says that a message is held and 3 that there is none. The message stays
          // held and no pending event is used up.
          return WriteReply(kCodeGetInfo + kReplyOffset, {w.held ? kEventNew : kEventReleased, 0});
        }
        [[fallthrough]];
      default:
        return {kResultProtocol, kDetailInternalCode + h.code};
    }
  }

  DWORD level() const { return owner_.level_; }

  // The worker's own acknowledgement of a message it does not hand on.
  Outcome AcknowledgeItself(WorkerState& w, const PushedMessage& m) {
    AnswerPayload a;
    a.id = m.id;
    a.form = 1;
    a.button = kButtonBareAcknowledge;
    a.noticeFlag = m.noticeFlag;
    // The page words go out raised by one: a word of 4 is answered as page 5.
    a.page = m.pageWords[1] + 1;
    a.page2 = m.pageWords[5] + 1;
    a.page3 = m.pageWords[3] + 1;
    const auto payload = BuildAnswerPayload(a);
    if (Outcome o = SendRequest(kCommandWrite, kWriteAnswer, 0, payload); !o.ok()) return o;
    w.answerOut = true;
    // Marks the service's response as one to swallow. The caller did not ask for this answer, and
    // a reply to it would sit in the caller's mailslot and be taken for the reply to the next
    // request.
    w.ownAnswer = true;
    return {};
  }

  Outcome FromService(WorkerState& w, const msg::MslotHeader& mail, std::span<const BYTE> packet) {
    MscpHeader h;
    const int check = mscp::MscpGetHeader(packet, h);
    if (check == -2) return {kResultProtocol, kDetailServerStatus};
    if (check != 0) return {kResultProtocol, kDetailPacket};
    const std::span<const BYTE> payload = packet.subspan(mscp::kHeaderSize);
    switch (mail.code) {
      case kCodeServerNotice:
        // The push has used up the wait, so the loop may send the next one.
        w.readyOut = false;
        return ServerPush(w, h, payload);
      case kCodeServerWrite:
        w.answerOut = false;
        if (w.ownAnswer) {
          w.ownAnswer = false;
          return {};
        }
        // The message is settled whatever the status says, so below level 5 a second answer to it
        // is turned away in FromCaller.
        w.held.reset();
        if (h.status == 0) return WriteReply(kCodeSend + kReplyOffset, {0, 0});
        // The service no longer has the message; the caller gets result 3, not a failure.
        if (h.status == kStatusGone) return WriteReply(kCodeSend + kReplyOffset, {kEventReleased, 0});
        return WriteReply(kCodeSend + kReplyOffset, {kResultProtocol, kDetailServerStatus + h.status});
      case kCodeServerClose:
        w.closeOut = false;
        // Stays set, so the loop sends no further wait on a closed session.
        w.closed = true;
        return WriteReply(kCodeClose + kReplyOffset,
                     h.status == 0 ? Outcome{} : Outcome{kResultProtocol, kDetailServerStatus + h.status});
      default:
        return {};
    }
  }

  Outcome ServerPush(WorkerState& w, const MscpHeader& h, std::span<const BYTE> payload) {
    switch (h.subCommand) {
      case kPushNew:
      case kPushChosen: {
        if (o_.flavor == Flavor::Mntc && h.subCommand == kPushChosen) return {};
        PushedMessage m;
        if (DecodePushedMessage(payload, m) != 0) return {kResultProtocol, kDetailPacket};
        // A message for another printer is acknowledged at once and is neither held nor announced.
        // The filter is compared in the ANSI code page, since it is kept in that form.
        if (o_.flavor == Flavor::Mntc && !o_.printerFilter.empty() && WideToAnsi(m.printer) != o_.printerFilter)
          return AcknowledgeItself(w, m);
        // Takes the place of a message held before. If that one was not handed over yet, the
        // caller receives the newer one.
        w.held = std::move(m);
        if (h.subCommand == kPushNew) {
          w.pending1 = true;
        } else {
          w.pending6 = true;
        }
        if (level() > 2) {
          w.flags |= 2;
          // The byte is tested as a signed value, so one with its top bit set is not counted: 0x7F
          // raises the count, 0x80 does not.
          if (static_cast<signed char>(w.held->headBytes[2]) >= 0) ++w.count;
        }
        return {};
      }
      case kPushSummary: {
        const auto s = DecodePushSummary(payload);
        if (level() >= 3) {
          if (s) {
            // A summary replaces the flags but adds to the count: a count of 3 and a summary of 2
            // give 5. It raises no event by itself; both values go out with the next answer to a
            // receive.
            w.flags = s->flags;
            if (s->flags & 1) w.answeredElsewhere = true;
            w.count += s->count;
          }
        } else if (h.option == 1 && w.held) {
          // At these lower levels the release is taken to concern the held message, so its own id
          // is used.
          Release(w, w.held->id);
        }
        return {};
      }
      case kPushCancel: {
        // The id takes 16 bytes; a shorter payload ends the session, so a release cannot be
        // reported with a half-read id.
        if (payload.size() < 16) return {kResultProtocol, kDetailPacket};
        mscp::MscpReadCursor c(payload);
        mscp::MessageId id;
        c.GetMsgId(id);
        Release(w, id);
        return {};
      }
      default:
        return {};
    }
  }

  void Release(WorkerState& w, const mscp::MessageId& id) {
    if (w.held && w.held->id == id) {
      // A message the caller has not been given yet is no news to it.
      w.pending1 = false;
      w.pending6 = false;
      w.held.reset();
    }
    w.released = id;
    // Set also for a message that is not held; the caller gets the id and decides whether it
    // concerns it.
    w.pending3 = true;
  }

  // --- Members -----------------------------------------------------------------

  Session& owner_;
  const SessionOptions& o_;
  Trace trace_;
  // Declared before the socket and so destroyed after it: the socket is closed while the socket
  // library is still started.
  net::WinsockSession winsock_;
  net::UniqueSocket sock_;
  // Written by the opening thread and read by the receiver, hence atomic.
  std::atomic<DWORD> receiveWaitSeconds_{kOpenWaitSeconds};

  std::string callerName_, workerName_;
  HANDLE callerRead_ = nullptr, callerWrite_ = nullptr, workerRead_ = nullptr, workerWrite_ = nullptr;
  Thread receiver_, worker_;
  // Set once both threads run. It stays set when the session breaks, so that Shutdown still clears
  // the caller's mailslot.
  bool threads_ = false;

 public:
  // The caller's area: what the worker hands over with a reply.
  std::mutex callerArea_;
  // Guarded by callerArea_. The worker fills it just before its reply, and the caller empties it
  // just after reading that reply.
  ReceiveResult callerResult_;
};

Session::Session(const SessionOptions& options) : options_(options) {
  impl_ = std::make_unique<Impl>(*this, options_);
}

// Defaulted here because destroying the unique_ptr needs the complete Impl.
Session::~Session() = default;

// Connects, exchanges the opening and only then starts the threads, since until then this thread
// reads the socket itself. On a failure out is left alone, and the half-built session cleans up
// through its destructor.
Outcome Session::Open(const SessionOptions& options, std::unique_ptr<Session>& out) {
  std::unique_ptr<Session> s(new Session(options));
  Impl& m = *s->impl_;
  m.SetOpenWait();
  if (Outcome o = m.Connect(); !o.ok()) return o;
  if (Outcome o = m.Open(); !o.ok()) return o;
  if (options.notice) {
    if (Outcome o = m.StartThreads(); !o.ok()) return o;
  }
  out = std::move(s);
  // This result comes with a working session: out is already set, and the caller has to close it
  // like any other.
  if (options.flavor == Flavor::Pntc && options.notice && out->level_ < 5) return {kResultLevel5, 0};
  return {};
}

Outcome Session::Receive(bool wantMessage, DWORD waitMs, ReceiveResult& out) {
  std::array<BYTE, kReceiveRequestPayload> p{};
  p[0] = wantMessage ? 1 : 0;
  bytes::PutLe32(p.data() + 1, waitMs);
  // The tick is taken here and not in the worker, so the wait starts with the call.
  bytes::PutLe32(p.data() + 5, GetTickCount());
  Impl::Reply reply;
  if (Outcome o = impl_->Request(kCodeReceive, 0, p, reply); !o.ok()) return o;
  if (!reply.outcome.ok()) return reply.outcome;
  std::lock_guard lock(impl_->callerArea_);
  out = std::move(impl_->callerResult_);
  impl_->callerResult_ = ReceiveResult{};
  // The event comes from the reply; the area adds the message or the released id.
  out.event = reply.outcome.result;
  out.flags = reply.flags;
  out.count = reply.count;
  return reply.outcome;
}

Outcome Session::Write(WORD subCommand, std::span<const BYTE> payload) {
  Impl::Reply reply;
  if (Outcome o = impl_->Request(kCodeSend, subCommand, payload, reply); !o.ok()) return o;
  return reply.outcome;
}

Outcome Session::GetInfo(ReceiveResult& out) {
  Impl::Reply reply;
  if (Outcome o = impl_->Request(kCodeGetInfo, 0, {}, reply); !o.ok()) return o;
  std::lock_guard lock(impl_->callerArea_);
  out = std::move(impl_->callerResult_);
  impl_->callerResult_ = ReceiveResult{};
  out.event = reply.outcome.result;
  return reply.outcome;
}

Outcome Session::Query(WORD subCommand, std::span<const BYTE> payload, mscp::MscpHeader& header,
                       std::vector<BYTE>& body) {
  // Reads the socket on the calling thread, so it belongs to query sessions only: in a notice
  // session the receiver would take the response.
  return impl_->Exchange(kCommandNotice, subCommand, options_.clientNumber, payload, header, body);
}

Outcome Session::Close() {
  Outcome result;
  if (options_.notice) {
    // A broken session has no worker left to answer, so nothing is sent and only the clean-up
    // remains.
    if (!broken_) {
      Impl::Reply reply;
      result = impl_->Request(kCodeClose, options_.openSubCommand, {}, reply);
      if (result.ok()) result = reply.outcome;
    }
  } else {
    // The response to this is not awaited; the drain in Shutdown reads and drops it.
    result = impl_->SendRequest(kCommandClose, options_.openSubCommand, options_.clientNumber, {});
  }
  impl_->Shutdown();
  return result;
}

}  // namespace ktr::ntc
