/*
 * Carries Windows socket calls out on the host's own sockets, with a SOCKET being a plain file
 * descriptor. A call turns Windows constants and address records into host ones, runs the host
 * call, and converts the result back; a failure becomes a WSA code kept as the last error. The
 * helpers in ktr::net do those conversions and add timed connects, whole-buffer transfers and
 * paired listeners on top. Shared state is a process-wide startup count, which socket creation and
 * name lookups require to be above zero, and per-thread buffers behind the calls that return
 * pointers. Name lookups and reachability checks go through the resolve module.
 */
#include "platform/net/net.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/unique_fd.h"

namespace ws = ktr::winsock;

// The Windows values, taken before the host headers below define macros of
// the same names with the host's values.
namespace win {
// These are typed constants, not macros, so the host headers cannot replace them, and they can
// stand as case labels beside the host's names in the mapping switches below.
constexpr int kAfUnspec = ws::AF_UNSPEC;
constexpr int kAfInet = ws::AF_INET;
constexpr int kAfInet6 = ws::AF_INET6;
constexpr int kSockStream = ws::SOCK_STREAM;
constexpr int kSockDgram = ws::SOCK_DGRAM;
constexpr int kSockRaw = ws::SOCK_RAW;
constexpr int kSolSocket = ws::SOL_SOCKET;
constexpr int kSoDebug = ws::SO_DEBUG;
constexpr int kSoAcceptConn = ws::SO_ACCEPTCONN;
constexpr int kSoReuseAddr = ws::SO_REUSEADDR;
constexpr int kSoKeepAlive = ws::SO_KEEPALIVE;
constexpr int kSoDontRoute = ws::SO_DONTROUTE;
constexpr int kSoBroadcast = ws::SO_BROADCAST;
constexpr int kSoLinger = ws::SO_LINGER;
constexpr int kSoOobInline = ws::SO_OOBINLINE;
constexpr int kSoDontLinger = ws::SO_DONTLINGER;
constexpr int kSoExclusiveAddrUse = ws::SO_EXCLUSIVEADDRUSE;
constexpr int kSoSndBuf = ws::SO_SNDBUF;
constexpr int kSoRcvBuf = ws::SO_RCVBUF;
constexpr int kSoSndTimeo = ws::SO_SNDTIMEO;
constexpr int kSoRcvTimeo = ws::SO_RCVTIMEO;
constexpr int kSoError = ws::SO_ERROR;
constexpr int kSoType = ws::SO_TYPE;
constexpr int kIpprotoTcp = ws::IPPROTO_TCP;
constexpr int kIpprotoIpv6 = ws::IPPROTO_IPV6;
constexpr int kTcpNoDelay = ws::TCP_NODELAY;
constexpr int kIpv6V6Only = ws::IPV6_V6ONLY;
constexpr int kMsgOob = ws::MSG_OOB;
constexpr int kMsgPeek = ws::MSG_PEEK;
constexpr int kMsgDontRoute = ws::MSG_DONTROUTE;
constexpr int kMsgWaitAll = ws::MSG_WAITALL;
constexpr int kSdReceive = ws::SD_RECEIVE;
constexpr int kSdSend = ws::SD_SEND;
constexpr int kSdBoth = ws::SD_BOTH;
constexpr long kFionread = ws::FIONREAD;
constexpr long kFionbio = ws::FIONBIO;
constexpr int kAiPassive = ws::AI_PASSIVE;
constexpr int kAiCanonName = ws::AI_CANONNAME;
constexpr int kAiNumericHost = ws::AI_NUMERICHOST;
constexpr int kAiNumericServ = ws::AI_NUMERICSERV;
constexpr int kAiAll = ws::AI_ALL;
constexpr int kAiAddrConfig = ws::AI_ADDRCONFIG;
constexpr int kAiV4Mapped = ws::AI_V4MAPPED;
constexpr int kNiNoFqdn = ws::NI_NOFQDN;
constexpr int kNiNumericHost = ws::NI_NUMERICHOST;
constexpr int kNiNameReqd = ws::NI_NAMEREQD;
constexpr int kNiNumericServ = ws::NI_NUMERICSERV;
constexpr int kNiDgram = ws::NI_DGRAM;
constexpr ULONG kInaddrNone = ws::INADDR_NONE;
}  // namespace win

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/net/resolve.h"

using ws::SOCKET;
namespace resolve = ktr::net::resolve;

namespace {

// Number of successful WSAStartup calls not yet matched by WSACleanup. It is shared by all
// threads, hence atomic.
std::atomic<int> g_startups{0};

// Sets the last error and returns SOCKET_ERROR, so a caller can leave with one return statement.
// The value of errno is not touched or read here.
int Fail(DWORD wsa) {
  SetLastError(wsa);
  return ws::SOCKET_ERROR;
}

// Takes errno as an argument because it must be captured before another call, such as fcntl, can
// overwrite it.
int FailErrno(int e) { return Fail(ktr::net::WsaErrorFromErrno(e)); }

bool Started() { return g_startups.load() > 0; }

// Asks the descriptor itself instead of keeping a flag, so a mode set through ioctlsocket or
// ConnectWithTimeout is seen alike. If fcntl fails, the socket counts as blocking.
bool IsNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK) != 0;
}

// A blocking socket gives EAGAIN only when its SO_RCVTIMEO / SO_SNDTIMEO ran
// out: that is a time-out for Windows, not a "would block".
int FailIo(int fd, int e) {
  // The caller passes errno by value, so the fcntl inside IsNonBlocking cannot disturb it. On a
  // non-blocking socket EAGAIN falls through and becomes WSAEWOULDBLOCK.
  if ((e == EAGAIN || e == EWOULDBLOCK) && !IsNonBlocking(fd)) return Fail(WSAETIMEDOUT);
  return FailErrno(e);
}

// Time left as an argument for poll. A passed deadline gives 0, since a negative number would make
// poll wait for ever; for the same reason 3,000,000,000 ms is cut to 2,147,483,647 and not left to
// wrap in the cast to int.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 0x7FFFFFFF));
}

// poll() that waits out signals. timeoutMs < 0 waits for ever.
int PollRetrying(pollfd* fds, nfds_t n, long long timeoutMs) {
  const bool forever = timeoutMs < 0;
  // The deadline is fixed once, before the loop, so signals cannot stretch the wait: a 1000 ms
  // wait interrupted after 400 ms goes on with about 600 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  for (;;) {
    int wait = forever ? -1 : MillisecondsLeft(deadline);
    int rc = ::poll(fds, n, wait);
    // On failure errno is still the one poll set, and callers read it straight after the return.
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// Returns false for an unknown type and then leaves the output unwritten, so callers must test the
// result before using it.
bool MapSocketType(int winType, int* hostType) {
  switch (winType) {
    case win::kSockStream: *hostType = SOCK_STREAM; return true;
    case win::kSockDgram: *hostType = SOCK_DGRAM; return true;
    case win::kSockRaw: *hostType = SOCK_RAW; return true;
    // Zero means "any type" in lookup hints. A real socket needs a definite type, so socket()
    // refuses this value itself after the mapping.
    case 0: *hostType = 0; return true;
    default: return false;
  }
}

int WinSocketType(int hostType) {
  switch (hostType) {
    case SOCK_STREAM: return win::kSockStream;
    case SOCK_DGRAM: return win::kSockDgram;
    case SOCK_RAW: return win::kSockRaw;
    // A host type without a Windows counterpart is passed through as its host number.
    default: return hostType;
  }
}

// One row pairs the Windows bit of a flag with the host bit of the same meaning; the numbers may
// differ, so flag words must not be passed across unmapped.
struct FlagMap {
  int win;
  int host;
};
// Used in both directions: MapFlags for the caller's hints and WinFlags for the entries handed
// back. A flag without a row makes GetInfo refuse the hints that carry it.
constexpr FlagMap kAiFlags[] = {
    {win::kAiPassive, AI_PASSIVE},       {win::kAiCanonName, AI_CANONNAME}, {win::kAiNumericHost, AI_NUMERICHOST},
    {win::kAiNumericServ, AI_NUMERICSERV}, {win::kAiAll, AI_ALL},           {win::kAiAddrConfig, AI_ADDRCONFIG},
    {win::kAiV4Mapped, AI_V4MAPPED},
};
constexpr FlagMap kNiFlags[] = {
    {win::kNiNoFqdn, NI_NOFQDN},         {win::kNiNumericHost, NI_NUMERICHOST}, {win::kNiNameReqd, NI_NAMEREQD},
    {win::kNiNumericServ, NI_NUMERICSERV}, {win::kNiDgram, NI_DGRAM},
};
// Shared by sending and receiving. Peek and wait-all make sense only for receiving, so send and
// sendto reject them after the mapping.
constexpr FlagMap kMsgFlags[] = {
    {win::kMsgOob, MSG_OOB}, {win::kMsgPeek, MSG_PEEK}, {win::kMsgDontRoute, MSG_DONTROUTE}, {win::kMsgWaitAll, MSG_WAITALL},
};

// Translates Windows flags bit by bit and strikes out each one it knows; bits still left at the
// end are unknown, and the result is false. The host flags are written either way, so a caller
// must look at the result first.
template <size_t N>
bool MapFlags(int winFlags, const FlagMap (&table)[N], int* hostFlags) {
  int host = 0;
  for (const FlagMap& f : table) {
    if (winFlags & f.win) {
      host |= f.host;
      winFlags &= ~f.win;
    }
  }
  *hostFlags = host;
  return winFlags == 0;
}

// The reverse of MapFlags, but without a failure: host bits that have no row in the table are
// silently dropped.
template <size_t N>
int WinFlags(int hostFlags, const FlagMap (&table)[N]) {
  int w = 0;
  for (const FlagMap& f : table)
    if (hostFlags & f.host) w |= f.win;
  return w;
}

// Address lists handed to the caller: each node is one allocation holding the
// entry, its address record and its canonical name.
template <class Info, class Char>
struct InfoNode {
  // Must stay the first member: the caller holds a pointer to it, and FreeInfoList casts that
  // pointer back to the whole node.
  Info ai;
  ws::sockaddr_storage addr;
  // A separate array owned by the node, or null. The entry's ai_canonname points to the same
  // array, so it is freed once, through this member.
  Char* canon;
};

// Frees a chain made by BuildInfoList with the same Info and Char; the types decide the node
// layout, so narrow and wide lists must not be mixed. A null list is fine.
template <class Info, class Char>
void FreeInfoList(Info* p) {
  while (p) {
    auto* node = reinterpret_cast<InfoNode<Info, Char>*>(p);
    // The next pointer lies inside the node, so it is read before the node is deleted.
    p = p->ai_next;
    delete[] node->canon;
    delete node;
  }
}

// Copies the host's results into one chain that belongs to the caller, in the order found. Entries
// other than IPv4 and IPv6 are skipped, so a return of 0 can still come with a null list; GetInfo
// turns that case into an error.
template <class Info, class Char>
int BuildInfoList(const resolve::Results& found, Info** out) {
  Info* head = nullptr;
  // Points at the link to fill next: first the head, then the ai_next of the last node. Appending
  // therefore needs no special case for the first entry.
  Info** tail = &head;
  bool first = true;
  for (const ::addrinfo* list : found.lists()) {
    for (const ::addrinfo* h = list; h; h = h->ai_next) {
      if (h->ai_family != AF_INET && h->ai_family != AF_INET6) continue;
      auto* node = new (std::nothrow) InfoNode<Info, Char>{};
      if (!node) {
        // Gives back the nodes linked so far; the output pointer is not written on this path and
        // stays null as GetInfo set it.
        FreeInfoList<Info, Char>(head);
        return WSA_NOT_ENOUGH_MEMORY;
      }
      // Starts as the capacity of the address record, and FromHostSockaddr replaces it with the
      // real length, which later goes into ai_addrlen.
      int len = sizeof(node->addr);
      DWORD err = 0;
      if (!ktr::net::FromHostSockaddr(h->ai_addr, h->ai_addrlen, reinterpret_cast<ws::sockaddr*>(&node->addr), &len,
                                      &err)) {
        // The node is not linked yet and has no name, so deleting it alone is enough. One unusable
        // address does not spoil the others.
        delete node;
        continue;
      }
      node->ai.ai_flags = WinFlags(h->ai_flags, kAiFlags);
      node->ai.ai_family = ktr::net::WinFamilyFromHost(h->ai_family);
      node->ai.ai_socktype = WinSocketType(h->ai_socktype);
      node->ai.ai_protocol = h->ai_protocol;
      node->ai.ai_addrlen = static_cast<size_t>(len);
      // Points into the same node, so the address lives exactly as long as its entry.
      node->ai.ai_addr = reinterpret_cast<ws::sockaddr*>(&node->addr);
      node->ai.ai_next = nullptr;
      node->canon = nullptr;
      // The hosts file's name stands for the numeric text of its address.
      const char* canon = h->ai_canonname && first && found.canonical() ? found.canonical()->c_str() : h->ai_canonname;
      if (canon) {
        // The narrow list gets the bytes as they are, terminator included. The wide list needs a
        // conversion from UTF-8, and its terminator is written by hand because the copy covers
        // only the characters.
        if constexpr (sizeof(Char) == 1) {
          size_t n = std::strlen(canon);
          node->canon = new Char[n + 1];
          std::memcpy(node->canon, canon, n + 1);
        } else {
          std::u16string w = ktr::Utf8ToWide(canon);
          node->canon = new Char[w.size() + 1];
          std::copy(w.begin(), w.end(), node->canon);
          node->canon[w.size()] = 0;
        }
      }
      // Reached only by an entry that is kept, so a skipped entry does not use up the right to
      // carry the canonical name.
      first = false;
      node->ai.ai_canonname = node->canon;
      *tail = &node->ai;
      tail = &node->ai.ai_next;
    }
  }
  *out = head;
  return 0;
}

// Common body of getaddrinfo and GetAddrInfoW, which differ only in the types of the list. Unlike
// the socket calls, it returns the error code itself and also stores it as the last error. Names
// arrive as UTF-8, and either may be null.
template <class Info, class Char>
int GetInfo(const char* node, const char* service, const Info* hints, Info** result) {
  if (!result) {
    SetLastError(WSAEINVAL);
    return WSAEINVAL;
  }
  *result = nullptr;
  // Comes after the output is cleared, so from here on each failure leaves the caller a null list
  // and not an old pointer.
  if (!Started()) {
    SetLastError(WSANOTINITIALISED);
    return WSANOTINITIALISED;
  }
  ::addrinfo h{};
  if (hints) {
    int fam = ktr::net::HostFamilyFromWin(hints->ai_family);
    // Only -1 is an error here: AF_UNSPEC maps to 0 and means that both families are wanted.
    if (fam < 0) {
      SetLastError(WSAEAFNOSUPPORT);
      return WSAEAFNOSUPPORT;
    }
    h.ai_family = fam;
    if (!MapFlags(hints->ai_flags, kAiFlags, &h.ai_flags)) {
      SetLastError(WSAEINVAL);
      return WSAEINVAL;
    }
    if (!MapSocketType(hints->ai_socktype, &h.ai_socktype)) {
      SetLastError(WSAESOCKTNOSUPPORT);
      return WSAESOCKTNOSUPPORT;
    }
    // Protocol numbers are handed on unmapped, in both directions.
    h.ai_protocol = hints->ai_protocol;
  } else {
    h.ai_family = AF_UNSPEC;
  }
  resolve::Results found;
  int rc = resolve::Lookup(node, service, h, found);
  if (rc != 0) {
    // errno matters only for EAI_SYSTEM, but it has to be read right after the lookup, before
    // another call changes it.
    DWORD e = ktr::net::WsaErrorFromEai(rc, errno);
    SetLastError(e);
    return static_cast<int>(e);
  }
  rc = BuildInfoList<Info, Char>(found, result);
  // Ensures that success always comes with at least one entry, so callers may use the head without
  // a test.
  if (rc == 0 && !*result) rc = WSAHOST_NOT_FOUND;
  // Runs on success too, where it resets the last error to 0.
  SetLastError(static_cast<DWORD>(rc));
  return rc;
}

// The thread's host entry of gethostbyname / gethostbyaddr.
struct HostEntry {
  ws::hostent he{};
  std::string name;
  std::vector<std::array<char, 4>> addrs;
  std::vector<char*> addrPtrs;
  char* aliases[1] = {nullptr};

  // Rebuilds the pointers of the record from name and addrs. Call it last: a later change to
  // either can move their storage and leave the record pointing at freed memory.
  ws::hostent* Fill() {
    addrPtrs.clear();
    for (auto& a : addrs) addrPtrs.push_back(a.data());
    // The address list ends with a null pointer, as the hostent format demands; two addresses give
    // three pointers.
    addrPtrs.push_back(nullptr);
    he.h_name = name.data();
    he.h_aliases = aliases;
    he.h_addrtype = static_cast<SHORT>(win::kAfInet);
    he.h_length = 4;
    he.h_addr_list = addrPtrs.data();
    return &he;
  }
};
// The record returned to the caller points into this, so it holds only until the next lookup of
// either kind on the same thread. Callers must not free it.
thread_local HostEntry t_hostEntry;
thread_local char t_ntoaBuffer[16];

}  // namespace

namespace ktr::net {

// Translates a host errno to the Windows code a ported caller tests for. Several host errors may
// share one code, so the way back is not unique. An errno without a case becomes
// WSASYSCALLFAILURE, never 0, so a failure cannot look like success.
DWORD WsaErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    // A SOCKET is a descriptor here, so a closed or invalid one is reported just like a descriptor
    // that is no socket.
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EWOULDBLOCK: return WSAEWOULDBLOCK;  // EAGAIN is the same number here
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    // Writing to a connection that is gone gives EPIPE on the host; callers see it as a reset
    // connection.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSASYSCALLFAILURE;
  }
}

// Translates the result of a host name lookup. The errno argument counts only for EAI_SYSTEM,
// where the real cause is stored there; for other codes it is ignored.
DWORD WsaErrorFromEai(int eai, int err) {
  switch (eai) {
    case 0: return 0;
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_OVERFLOW: return WSAEFAULT;
    case EAI_SYSTEM: return WsaErrorFromErrno(err);
    default: return WSANO_RECOVERY;
  }
}

// The family numbers of the two systems differ, for example 23 against 10 for IPv6 on Windows and
// Linux. Unknown families give -1, which stays distinct from AF_UNSPEC, whose value is 0.
int HostFamilyFromWin(int winFamily) {
  switch (winFamily) {
    case win::kAfUnspec: return AF_UNSPEC;
    case win::kAfInet: return AF_INET;
    case win::kAfInet6: return AF_INET6;
    default: return -1;
  }
}

int WinFamilyFromHost(int hostFamily) {
  switch (hostFamily) {
    case AF_UNSPEC: return win::kAfUnspec;
    case AF_INET: return win::kAfInet;
    case AF_INET6: return win::kAfInet6;
    default: return -1;
  }
}

// Returns the length of the host record, or 0 with *error set. The error pointer may be null.
// Callers test only the length, so each failure path returns 0 and writes nothing to hostAddr.
unsigned ToHostSockaddr(const ws::sockaddr* addr, int addrLen, void* hostAddr, unsigned hostCapacity, DWORD* error) {
  DWORD dummy;
  if (!error) error = &dummy;
  // The family field is read next, so the length must at least cover it.
  if (!addr || !hostAddr || addrLen < static_cast<int>(sizeof(ws::ADDRESS_FAMILY))) {
    *error = WSAEFAULT;
    return 0;
  }
  switch (addr->sa_family) {
    case win::kAfInet: {
      if (addrLen < static_cast<int>(sizeof(ws::sockaddr_in)) || hostCapacity < sizeof(::sockaddr_in)) {
        *error = WSAEFAULT;
        return 0;
      }
      ws::sockaddr_in w;
      // Copied and not cast, because the caller's buffer need not have the alignment of the
      // record.
      std::memcpy(&w, addr, sizeof w);
      ::sockaddr_in h{};
      h.sin_family = AF_INET;
      // Port and address are in network byte order in both records, so they are moved without
      // swapping.
      h.sin_port = w.sin_port;
      h.sin_addr.s_addr = w.sin_addr.s_addr;
      std::memcpy(hostAddr, &h, sizeof h);
      return sizeof h;
    }
    case win::kAfInet6: {
      // The older 24-byte record without the scope id is taken too.
      if (addrLen < 24 || hostCapacity < sizeof(::sockaddr_in6)) {
        *error = WSAEFAULT;
        return 0;
      }
      ws::sockaddr_in6 w{};
      // Copies at most the bytes the caller really gave. With a length of 24, the scope id at the
      // end of the 28-byte record keeps its zero from the initialisation.
      std::memcpy(&w, addr, std::min<size_t>(static_cast<size_t>(addrLen), sizeof w));
      ::sockaddr_in6 h{};
      h.sin6_family = AF_INET6;
      h.sin6_port = w.sin6_port;
      h.sin6_flowinfo = w.sin6_flowinfo;
      std::memcpy(&h.sin6_addr, w.sin6_addr.u.Byte, 16);
      // A length between 24 and 28 would bring only part of the scope id: with 26, half its bytes.
      // Such a torn value is dropped for 0.
      h.sin6_scope_id = addrLen >= static_cast<int>(sizeof(ws::sockaddr_in6)) ? w.sin6_scope_id : 0;
      std::memcpy(hostAddr, &h, sizeof h);
      return sizeof h;
    }
    default:
      *error = WSAEAFNOSUPPORT;
      return 0;
  }
}

// The way back from ToHostSockaddr. On entry *addrLen is the capacity of addr; on success it
// becomes the length written. On failure neither is changed, and there is no truncated copy when
// the buffer is too small.
bool FromHostSockaddr(const void* hostAddr, unsigned hostLen, ws::sockaddr* addr, int* addrLen, DWORD* error) {
  DWORD dummy;
  if (!error) error = &dummy;
  if (!hostAddr || !addr || !addrLen || hostLen < sizeof(sa_family_t)) {
    *error = WSAEFAULT;
    return false;
  }
  sa_family_t family;
  // The family decides which record follows, so it is fetched alone first, once the length is
  // known to cover it.
  std::memcpy(&family, hostAddr, sizeof family);
  // A known family with a record too short for it passes both branches and ends as
  // WSAEAFNOSUPPORT.
  if (family == AF_INET && hostLen >= sizeof(::sockaddr_in)) {
    if (*addrLen < static_cast<int>(sizeof(ws::sockaddr_in))) {
      *error = WSAEFAULT;
      return false;
    }
    ::sockaddr_in h;
    std::memcpy(&h, hostAddr, sizeof h);
    ws::sockaddr_in w{};
    w.sin_family = static_cast<ws::ADDRESS_FAMILY>(win::kAfInet);
    w.sin_port = h.sin_port;
    w.sin_addr.s_addr = h.sin_addr.s_addr;
    std::memcpy(addr, &w, sizeof w);
    *addrLen = sizeof w;
    return true;
  }
  if (family == AF_INET6 && hostLen >= sizeof(::sockaddr_in6)) {
    if (*addrLen < static_cast<int>(sizeof(ws::sockaddr_in6))) {
      *error = WSAEFAULT;
      return false;
    }
    ::sockaddr_in6 h;
    std::memcpy(&h, hostAddr, sizeof h);
    ws::sockaddr_in6 w{};
    w.sin6_family = static_cast<ws::ADDRESS_FAMILY>(win::kAfInet6);
    w.sin6_port = h.sin6_port;
    w.sin6_flowinfo = h.sin6_flowinfo;
    std::memcpy(w.sin6_addr.u.Byte, &h.sin6_addr, 16);
    w.sin6_scope_id = h.sin6_scope_id;
    std::memcpy(addr, &w, sizeof w);
    *addrLen = sizeof w;
    return true;
  }
  *error = WSAEAFNOSUPPORT;
  return false;
}

// Closes the held socket, if there is one, and takes ownership of s.
void UniqueSocket::reset(SOCKET s) {
  if (s_ != ws::INVALID_SOCKET) {
    // Closing may set the last error. Saving it lets a function fail, drop its sockets and still
    // report the first cause.
    DWORD saved = GetLastError();
    ws::closesocket(s_);
    SetLastError(saved);
  }
  s_ = s;
}

WinsockSession::WinsockSession() {
  ws::WSADATA data;
  // The result is kept in error_, because the destructor must know whether this session raised the
  // startup count.
  error_ = ws::WSAStartup(ws::MAKEWORD(2, 2), &data);
}

WinsockSession::~WinsockSession() {
  // Only a successful start is undone; otherwise this would take away the start of another
  // session.
  if (error_ == 0) ws::WSACleanup();
}

// Connects within a time limit by making the socket non-blocking for the attempt and waiting for
// it to become writable. Returns 0 or SOCKET_ERROR. A limit of 0 looks just once. After a time-out
// the attempt is not cancelled, so the caller should close the socket.
int ConnectWithTimeout(SOCKET s, const ws::sockaddr* name, int namelen, DWORD timeoutMs) {
  ::sockaddr_storage host;
  DWORD err = 0;
  unsigned len = ToHostSockaddr(name, namelen, &host, sizeof host, &err);
  if (!len) return Fail(err);
  // Checked before the mode is touched, so a refused target leaves the socket as it was.
  if (!resolve::MayReach(reinterpret_cast<::sockaddr*>(&host), len, "connect to")) return Fail(WSAENETUNREACH);
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return FailErrno(errno);
  if (!(flags & O_NONBLOCK) && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return FailErrno(errno);
  // Puts back the original flags, so a socket that was already non-blocking stays so. It must run
  // on each path after the mode change, and after errno has been saved, since fcntl can overwrite
  // it.
  auto restore = [&] { ::fcntl(s, F_SETFL, flags); };
  int rc = ::connect(s, reinterpret_cast<::sockaddr*>(&host), len);
  if (rc == 0) {
    restore();
    return 0;
  }
  // EINTR belongs with EINPROGRESS: an interrupted connect goes on in the background, and calling
  // it again would give EALREADY.
  if (errno != EINPROGRESS && errno != EINTR) {
    int e = errno;
    restore();
    return FailErrno(e);
  }
  pollfd p{s, POLLOUT, 0};
  // INFINITE must be tested first: as a DWORD widened to long long it is a large positive number,
  // not the negative one that means waiting for ever.
  rc = PollRetrying(&p, 1, timeoutMs == INFINITE ? -1 : static_cast<long long>(timeoutMs));
  if (rc < 0) {
    int e = errno;
    restore();
    return FailErrno(e);
  }
  if (rc == 0) {
    restore();
    return Fail(WSAETIMEDOUT);
  }
  // Writable means only that the attempt has ended, not that it worked. SO_ERROR holds the
  // outcome, with 0 for a connection made.
  int soError = 0;
  socklen_t sl = sizeof soError;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &sl) < 0) soError = errno;
  restore();
  if (soError != 0) return FailErrno(soError);
  return 0;
}

// Returns 1 when ready, 0 on a time-out and SOCKET_ERROR on failure. A hang-up or a socket error
// counts as ready too, so the next transfer call reports it without waiting.
int WaitSocket(SOCKET s, Readiness what, DWORD timeoutMs) {
  pollfd p{s, static_cast<short>(what == Readiness::kRead ? POLLIN : POLLOUT), 0};
  int rc = PollRetrying(&p, 1, timeoutMs == INFINITE ? -1 : static_cast<long long>(timeoutMs));
  if (rc < 0) return FailErrno(errno);
  // poll reports a bad descriptor as an event and not as a failure, so without this test a closed
  // socket would look ready.
  if (rc > 0 && (p.revents & POLLNVAL)) return Fail(WSAENOTSOCK);
  return rc > 0 ? 1 : 0;
}

// Repeats send until the whole buffer is out, because one call may take only a part. An error
// returns SOCKET_ERROR even when earlier pieces were sent, and their number is not reported.
int SendAll(SOCKET s, std::span<const char> data, int flags) {
  size_t done = 0;
  while (done < data.size()) {
    // send takes an int length, so a larger buffer goes out in pieces of at most 0x40000000 bytes.
    int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 0x40000000));
    int n = ws::send(s, data.data() + done, chunk, flags);
    if (n == ws::SOCKET_ERROR) return ws::SOCKET_ERROR;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

// Sends several buffers in order as if they were one, without copying them together. The parts
// must stay valid until it returns. The result is the sum of their sizes, or SOCKET_ERROR.
int SendAllParts(SOCKET s, std::span<const std::span<const char>> parts) {
  // The array below has a fixed size, so this limit keeps the fill loop within it. Empty parts
  // count towards it as well.
  if (parts.size() > kMaxSendParts) return Fail(WSAEINVAL);
  ::iovec iov[kMaxSendParts];
  std::size_t count = 0, total = 0;
  for (const std::span<const char> part : parts) {
    if (part.empty()) continue;
    // Written as a subtraction so the sum cannot overflow; total never exceeds 0x40000000, so the
    // difference cannot wrap. The cap also keeps the result within an int.
    if (part.size() > 0x40000000 - total) return Fail(WSAEMSGSIZE);
    // iovec has no const pointer, but sendmsg only reads the data. Empty parts were left out
    // above, so each stored length is at least 1.
    iov[count++] = {const_cast<char*>(part.data()), part.size()};
    total += part.size();
  }
  std::size_t first = 0;  // the first part not sent whole
  while (first < count) {
    ::msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = count - first;
    // MSG_NOSIGNAL turns the SIGPIPE of a closed connection into an EPIPE result, which would
    // otherwise end the process by default.
    const ssize_t n = ::sendmsg(s, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailIo(s, errno);
    // Past the parts sent whole; the rest of a part sent in part stays.
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      // Example: with parts of 10, 20 and 30 bytes and 25 sent, the loop passes the first part and
      // leaves 15. The second then starts 15 bytes further on with 5 bytes to go, and the next
      // call sends 5 and 30.
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return static_cast<int>(total);
}

// Reads until the buffer is full or the peer ends the stream, so a result shorter than the buffer
// means the end was reached. An error gives SOCKET_ERROR, although data may already hold some
// bytes.
int RecvAll(SOCKET s, std::span<char> data) {
  size_t done = 0;
  while (done < data.size()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 0x40000000));
    int n = ws::recv(s, data.data() + done, chunk, 0);
    if (n == ws::SOCKET_ERROR) return ws::SOCKET_ERROR;
    // End of stream. Going on would get 0 again each time and never leave the loop.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

// Opens one IPv4 and one IPv6 listener on the same port. One of the two is enough, so a host
// without IPv6 still gets a result; the error is kept only when neither works.
Listeners ListenOnAllAddresses(USHORT port, int backlog) {
  Listeners result;
  // With port 0 the IPv6 socket takes the port the IPv4 socket got; if that
  // port is taken on IPv6, try again with another one.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Closes the listeners of the previous attempt before new ones are opened.
    result = Listeners{};
    USHORT chosen = port;
    UniqueSocket v4(ws::socket(win::kAfInet, win::kSockStream, IPPROTO_TCP));
    if (v4) {
      ws::sockaddr_in a{};
      a.sin_family = static_cast<ws::ADDRESS_FAMILY>(win::kAfInet);
      a.sin_port = htons(chosen);
      if (ws::bind(v4.get(), reinterpret_cast<ws::sockaddr*>(&a), sizeof a) == 0 && ws::listen(v4.get(), backlog) == 0) {
        int len = sizeof a;
        ws::getsockname(v4.get(), reinterpret_cast<ws::sockaddr*>(&a), &len);
        // With port 0 the host picked a number at bind time. Reading it back gives the number the
        // IPv6 socket must ask for.
        chosen = ntohs(a.sin_port);
        result.sockets.push_back(std::move(v4));
      } else {
        result.error = GetLastError();
      }
    } else {
      result.error = GetLastError();
    }
    UniqueSocket v6(ws::socket(win::kAfInet6, win::kSockStream, IPPROTO_TCP));
    bool v6Taken = false;
    if (v6) {
      ws::sockaddr_in6 a{};
      a.sin6_family = static_cast<ws::ADDRESS_FAMILY>(win::kAfInet6);
      a.sin6_port = htons(chosen);
      if (ws::bind(v6.get(), reinterpret_cast<ws::sockaddr*>(&a), sizeof a) == 0 && ws::listen(v6.get(), backlog) == 0) {
        int len = sizeof a;
        ws::getsockname(v6.get(), reinterpret_cast<ws::sockaddr*>(&a), &len);
        chosen = ntohs(a.sin6_port);
        result.sockets.push_back(std::move(v6));
      } else {
        // Only a taken port is worth another attempt; other failures would most likely come back
        // on each try.
        v6Taken = GetLastError() == WSAEADDRINUSE;
        // With an IPv4 listener open, an IPv6 failure is not an error of the whole call. Without
        // one, it replaces the IPv4 error.
        if (result.sockets.empty()) result.error = GetLastError();
      }
    }
    // A port named by the caller is never exchanged for another: then the IPv4 listener alone is
    // returned even if IPv6 has the port taken.
    if (port == 0 && v6Taken && !result.sockets.empty()) continue;
    if (!result.sockets.empty()) {
      result.port = chosen;
      result.error = 0;
    }
    return result;
  }
  return result;
}

// Numeric text of the address alone, without port or scope id. A null address, another family or a
// record too short leaves the zeroed buffer as it is and gives an empty string.
std::string AddressText(const ws::sockaddr* addr, int addrLen) {
  if (!addr) return {};
  char buf[64] = {};
  if (addr->sa_family == win::kAfInet && addrLen >= static_cast<int>(sizeof(ws::sockaddr_in))) {
    auto* a = reinterpret_cast<const ws::sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == win::kAfInet6 && addrLen >= 24) {
    auto* a = reinterpret_cast<const ws::sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Works for IPv4 and IPv6 alike, as both records keep the port in the two bytes after the family.
// The caller must pass at least four readable bytes, because no length is checked; null gives 0.
USHORT AddressPort(const ws::sockaddr* addr) {
  if (!addr) return 0;
  USHORT p;
  std::memcpy(&p, reinterpret_cast<const char*>(addr) + 2, sizeof p);
  return ntohs(p);
}

}  // namespace ktr::net

namespace ktr::winsock {

// Checks the version asked for and counts the start. The major number is in the low byte: 0x0101
// is 1.1 and is echoed back, while 0x0003 is 3.0 and is answered with 2.2. Errors are returned
// directly and not set as the last error.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  BYTE major = static_cast<BYTE>(wVersionRequested & 0xFF);
  BYTE minor = static_cast<BYTE>(wVersionRequested >> 8);
  if (!lpWSAData) return static_cast<int>(WSAEFAULT);
  const WORD highest = MAKEWORD(2, 2);
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wHighVersion = highest;
  // Anything below 1.1 is refused, but the record still tells the caller which version it could
  // use. The count is not raised, so no cleanup is due.
  if (major < 1 || (major == 1 && minor < 1)) {
    lpWSAData->wVersion = highest;
    return static_cast<int>(WSAVERNOTSUPPORTED);
  }
  lpWSAData->wVersion = (major > 2 || (major == 2 && minor > 2)) ? highest : wVersionRequested;
  std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
  std::strcpy(lpWSAData->szSystemStatus, "Running");
  g_startups.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int cur = g_startups.load();
  // Lowers the count only while it is above zero. When another thread changes it in between, the
  // exchange loads the new value into cur and the test runs again, so the count cannot go
  // negative.
  while (cur > 0 && !g_startups.compare_exchange_weak(cur, cur - 1)) {
  }
  if (cur <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

// The socket error and the general last error are one value, so a later call that sets either
// replaces both.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  int hostAf = ktr::net::HostFamilyFromWin(af);
  // Refuses unknown families (-1) and AF_UNSPEC (0) alike, because a socket needs a definite
  // family.
  if (hostAf <= 0) return Fail(WSAEAFNOSUPPORT);
  int hostType;
  if (!MapSocketType(type, &hostType) || hostType == 0) return Fail(WSAESOCKTNOSUPPORT);
  // Close-on-exec keeps the descriptor from leaking into programs this process starts.
  int fd = ::socket(hostAf, hostType | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FailErrno(errno);
  int one = 1;
  // Matches the Windows default of IPv6 sockets that do not take IPv4 traffic.
  // ListenOnAllAddresses relies on it: otherwise its second bind would collide with the IPv4
  // listener on the same port.
  if (hostAf == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Lets a server bind its port again while old connections are still in TIME_WAIT. It has to be
  // set before bind to have an effect.
  if (hostType == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}

int closesocket(SOCKET s) {
  if (s < 0) return Fail(WSAENOTSOCK);
  // On Linux the descriptor is released even when close reports EINTR. Closing again could hit a
  // descriptor another thread has just opened, so this counts as done.
  if (::close(s) < 0 && errno != EINTR) return FailErrno(errno);
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  ::sockaddr_storage host;
  DWORD err = 0;
  unsigned len = ktr::net::ToHostSockaddr(name, namelen, &host, sizeof host, &err);
  if (!len) return Fail(err);
  if (::bind(s, reinterpret_cast<::sockaddr*>(&host), len) < 0) return FailErrno(errno);
  return 0;
}

int listen(SOCKET s, int backlog) {
  // A socket that was never bound cannot listen (here it would be given a port).
  ::sockaddr_storage host{};
  socklen_t len = sizeof host;
  if (::getsockname(s, reinterpret_cast<::sockaddr*>(&host), &len) < 0) return FailErrno(errno);
  // Binding to port 0 makes the host choose a real number at once, so a port still at 0 here means
  // that bind was never called.
  if (host.ss_family == AF_INET && reinterpret_cast<::sockaddr_in*>(&host)->sin_port == 0) return Fail(WSAEINVAL);
  if (host.ss_family == AF_INET6 && reinterpret_cast<::sockaddr_in6*>(&host)->sin6_port == 0) return Fail(WSAEINVAL);
  if (::listen(s, backlog < 0 ? 0 : backlog) < 0) return FailErrno(errno);
  return 0;
}

// Waits for a connection and returns its descriptor, filling addr if one is given. The peer
// address is optional, but a buffer without a usable length is refused before a connection is
// taken.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  if (addr && (!addrlen || *addrlen < static_cast<int>(sizeof(sockaddr)))) return Fail(WSAEFAULT);
  // accept4 does not inherit the listener's mode, while Windows does, so it is passed on
  // explicitly.
  int extra = IsNonBlocking(s) ? SOCK_NONBLOCK : 0;
  ::sockaddr_storage host{};
  socklen_t len;
  int fd;
  do {
    // The host overwrites the length, so it is set anew for each try.
    len = sizeof host;
    fd = ::accept4(s, reinterpret_cast<::sockaddr*>(&host), &len, SOCK_CLOEXEC | extra);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailIo(s, errno);
  // Owns the new descriptor until the address is converted. If the buffer is too small, say for an
  // IPv6 peer, the connection is closed instead of leaked.
  ktr::UniqueFd accepted(fd);
  if (addr) {
    DWORD err = 0;
    if (!ktr::net::FromHostSockaddr(&host, len, addr, addrlen, &err)) return Fail(err);
  }
  return accepted.release();
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  ::sockaddr_storage host;
  DWORD err = 0;
  unsigned len = ktr::net::ToHostSockaddr(name, namelen, &host, sizeof host, &err);
  if (!len) return Fail(err);
  if (!resolve::MayReach(reinterpret_cast<::sockaddr*>(&host), len, "connect to")) return Fail(WSAENETUNREACH);
  if (::connect(s, reinterpret_cast<::sockaddr*>(&host), len) == 0) return 0;
  int e = errno;
  const bool nonBlocking = IsNonBlocking(s);
  // Windows reports a connect under way on a non-blocking socket as WSAEWOULDBLOCK, and callers
  // test for that before they wait with select.
  if (e == EINPROGRESS && nonBlocking) return Fail(WSAEWOULDBLOCK);
  if (e == EINPROGRESS) return Fail(WSAETIMEDOUT);  // SO_SNDTIMEO ran out
  if (e == EINTR && !nonBlocking) {
    // The connection goes on; wait for its end.
    pollfd p{s, POLLOUT, 0};
    if (PollRetrying(&p, 1, -1) < 0) return FailErrno(errno);
    // The wait ends for success and failure alike; the pending error tells which it was, as in
    // ConnectWithTimeout.
    int soError = 0;
    socklen_t sl = sizeof soError;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &sl) < 0) return FailErrno(errno);
    return soError ? FailErrno(soError) : 0;
  }
  return FailErrno(e);
}

// Sends once and returns the number of bytes taken, which may be less than len; SendAll is there
// for whole buffers. A null buffer is allowed only with length 0.
int send(SOCKET s, const char* buf, int len, int flags) {
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  int hostFlags;
  if (!MapFlags(flags, kMsgFlags, &hostFlags) || (hostFlags & (MSG_PEEK | MSG_WAITALL))) return Fail(WSAEOPNOTSUPP);
  ssize_t n;
  do {
    // A broken connection comes back as an error and not as SIGPIPE. Repeating after EINTR is
    // harmless, since that result means nothing was sent.
    n = ::send(s, buf, static_cast<size_t>(len), hostFlags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailIo(s, errno);
  return static_cast<int>(n);
}

// Returns the bytes received, or 0 when the peer has ended the stream. A blocking socket whose
// receive time ran out gives WSAETIMEDOUT through FailIo.
int recv(SOCKET s, char* buf, int len, int flags) {
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  int hostFlags;
  if (!MapFlags(flags, kMsgFlags, &hostFlags)) return Fail(WSAEOPNOTSUPP);
  ssize_t n;
  do {
    n = ::recv(s, buf, static_cast<size_t>(len), hostFlags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailIo(s, errno);
  return static_cast<int>(n);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  // Without a target this is a plain send on a connected socket, and no reachability check is made
  // here.
  if (!to) return send(s, buf, len, flags);
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  int hostFlags;
  if (!MapFlags(flags, kMsgFlags, &hostFlags) || (hostFlags & (MSG_PEEK | MSG_WAITALL))) return Fail(WSAEOPNOTSUPP);
  ::sockaddr_storage host;
  DWORD err = 0;
  unsigned hl = ktr::net::ToHostSockaddr(to, tolen, &host, sizeof host, &err);
  if (!hl) return Fail(err);
  // Checked for each datagram, because an unconnected socket can name another target every time.
  if (!resolve::MayReach(reinterpret_cast<::sockaddr*>(&host), hl, "datagram to")) return Fail(WSAENETUNREACH);
  ssize_t n;
  do {
    n = ::sendto(s, buf, static_cast<size_t>(len), hostFlags | MSG_NOSIGNAL, reinterpret_cast<::sockaddr*>(&host), hl);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailIo(s, errno);
  return static_cast<int>(n);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  if (len < 0 || (!buf && len > 0) || (from && !fromlen)) return Fail(WSAEFAULT);
  int hostFlags;
  if (!MapFlags(flags, kMsgFlags, &hostFlags)) return Fail(WSAEOPNOTSUPP);
  ::sockaddr_storage host{};
  socklen_t hl;
  ssize_t n;
  do {
    // Reset on every try because the host replaces it with the length of the sender's address.
    hl = sizeof host;
    n = ::recvfrom(s, buf, static_cast<size_t>(len), hostFlags, reinterpret_cast<::sockaddr*>(&host), &hl);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailIo(s, errno);
  // A connected stream may give no sender address; then from and fromlen keep what the caller put
  // there. If an address comes but does not fit, the call fails although the data has been read.
  if (from && hl > 0) {
    DWORD err = 0;
    if (!ktr::net::FromHostSockaddr(&host, hl, from, fromlen, &err)) return Fail(err);
  }
  return static_cast<int>(n);
}

int shutdown(SOCKET s, int how) {
  int h;
  switch (how) {
    case win::kSdReceive: h = SHUT_RD; break;
    case win::kSdSend: h = SHUT_WR; break;
    case win::kSdBoth: h = SHUT_RDWR; break;
    default: return Fail(WSAEINVAL);
  }
  if (::shutdown(s, h) < 0) return FailErrno(errno);
  return 0;
}

// Emulates select with poll: collects the watched descriptors, waits, then rewrites the sets to
// hold only the ready ones. The first argument is ignored, as on Windows. The sets are changed
// only after a successful wait, so on failure the caller still has its own.
int select(int /*nfds*/, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const TIMEVAL* timeout) {
  struct Entry {
    int fd;
    bool r, w, x;
  };
  // One entry per descriptor, remembering which sets asked for it. The poll array below is built
  // in the same order, so index i means the same socket in both.
  std::vector<Entry> entries;
  for (int fd = 0; fd < FD_SETSIZE; ++fd) {
    Entry e{fd, readfds && FD_ISSET(fd, readfds), writefds && FD_ISSET(fd, writefds),
            exceptfds && FD_ISSET(fd, exceptfds)};
    if (e.r || e.w || e.x) entries.push_back(e);
  }
  // With nothing to watch Windows reports an error, so select cannot serve as a sleep here.
  if (entries.empty()) return Fail(WSAEINVAL);
  long long ms = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(WSAEINVAL);
    // Rounds microseconds up so that a short wait does not become a busy loop: 1 gives 1 ms, and 2
    // s with 1500 gives 2002 ms. Zero stays 0 and only looks; a null timeout leaves -1, which
    // waits for ever.
    ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  }
  std::vector<pollfd> fds;
  fds.reserve(entries.size());
  for (const Entry& e : entries) {
    short ev = 0;
    if (e.r) ev |= POLLIN;
    if (e.w) ev |= POLLOUT;
    if (e.x) ev |= POLLPRI;
    fds.push_back(pollfd{e.fd, ev, 0});
  }
  int rc = PollRetrying(fds.data(), fds.size(), ms);
  if (rc < 0) return FailErrno(errno);
  for (const pollfd& p : fds)
    if (p.revents & POLLNVAL) return Fail(WSAENOTSOCK);
  if (readfds) FD_ZERO(readfds);
  if (writefds) FD_ZERO(writefds);
  if (exceptfds) FD_ZERO(exceptfds);
  // Counts set memberships, not sockets: one that is both readable and writable adds 2. After a
  // time-out no event is set, so the sets are empty and the result is 0.
  int count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    short rev = fds[i].revents;
    const bool err = rev & POLLERR;
    // A hang-up or an error also counts as readable, because a read then returns at once with the
    // end of the stream or the error.
    if (e.r && (rev & (POLLIN | POLLHUP | POLLERR))) {
      FD_SET(e.fd, readfds);
      ++count;
    }
    // A failed connection attempt shows in the exception set when the caller
    // watches it there, as Windows reports it; else as writable.
    if (e.x && ((rev & POLLPRI) || (err && e.w))) {
      FD_SET(e.fd, exceptfds);
      ++count;
    }
    // A refused connect can raise POLLOUT together with POLLERR. The last test keeps it out of
    // this set when the exception set already shows it, so callers do not take it for connected.
    if (e.w && (rev & POLLOUT) && !(err && e.x)) {
      FD_SET(e.fd, writefds);
      ++count;
    }
  }
  return count;
}

namespace {

// Reads a switch as 0 or 1. Four bytes or more are taken as an int and shorter values by their
// first byte, so callers passing a one-byte bool work too. False means that there was nothing to
// read.
bool ReadBoolOption(const char* optval, int optlen, int* out) {
  if (!optval) return false;
  if (optlen >= static_cast<int>(sizeof(int))) {
    int v;
    std::memcpy(&v, optval, sizeof v);
    *out = v != 0;
    return true;
  }
  if (optlen >= 1) {
    *out = optval[0] != 0;
    return true;
  }
  return false;
}

// Needs all four bytes; a longer buffer is accepted and the rest ignored. It copies because optval
// may be unaligned.
bool ReadDword(const char* optval, int optlen, DWORD* out) {
  if (!optval || optlen < static_cast<int>(sizeof(DWORD))) return false;
  std::memcpy(out, optval, sizeof *out);
  return true;
}

int SetHost(SOCKET s, int level, int name, const void* v, socklen_t len) {
  if (::setsockopt(s, level, name, v, len) < 0) return FailErrno(errno);
  return 0;
}

// Finds the host's level and name for options that are plain switches, shared by setsockopt and
// getsockopt. False means "not a switch", and the callers then try their own cases.
bool HostBoolOption(int level, int name, int* hostLevel, int* hostName) {
  if (level == win::kSolSocket) {
    *hostLevel = SOL_SOCKET;
    switch (name) {
      case win::kSoDebug: *hostName = SO_DEBUG; return true;
      case win::kSoReuseAddr: *hostName = SO_REUSEADDR; return true;
      case win::kSoKeepAlive: *hostName = SO_KEEPALIVE; return true;
      case win::kSoDontRoute: *hostName = SO_DONTROUTE; return true;
      case win::kSoBroadcast: *hostName = SO_BROADCAST; return true;
      case win::kSoOobInline: *hostName = SO_OOBINLINE; return true;
      // Listed for reading only; setsockopt refuses it before it reaches the host.
      case win::kSoAcceptConn: *hostName = SO_ACCEPTCONN; return true;
      default: return false;
    }
  }
  if (level == win::kIpprotoTcp && name == win::kTcpNoDelay) {
    *hostLevel = IPPROTO_TCP;
    *hostName = TCP_NODELAY;
    return true;
  }
  if (level == win::kIpprotoIpv6 && name == win::kIpv6V6Only) {
    *hostLevel = IPPROTO_IPV6;
    *hostName = IPV6_V6ONLY;
    return true;
  }
  return false;
}

}  // namespace

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  int hl, hn;
  if (HostBoolOption(level, optname, &hl, &hn)) {
    if (hn == SO_ACCEPTCONN) return Fail(WSAENOPROTOOPT);
    int v;
    if (!ReadBoolOption(optval, optlen, &v)) return Fail(WSAEFAULT);
    return SetHost(s, hl, hn, &v, sizeof v);
  }
  if (level != win::kSolSocket) return Fail(WSAENOPROTOOPT);
  switch (optname) {
    case win::kSoLinger: {
      if (!optval || optlen < static_cast<int>(sizeof(linger))) return Fail(WSAEFAULT);
      linger w;
      std::memcpy(&w, optval, sizeof w);
      ::linger h{w.l_onoff != 0, w.l_linger};
      return SetHost(s, SOL_SOCKET, SO_LINGER, &h, sizeof h);
    }
    case win::kSoDontLinger: {
      int v;
      if (!ReadBoolOption(optval, optlen, &v)) return Fail(WSAEFAULT);
      ::linger h{};
      socklen_t len = sizeof h;
      ::getsockopt(s, SOL_SOCKET, SO_LINGER, &h, &len);
      // The option is the negation of lingering: a true value turns it off.
      h.l_onoff = !v;
      return SetHost(s, SOL_SOCKET, SO_LINGER, &h, sizeof h);
    }
    case win::kSoExclusiveAddrUse: {
      // Ports are never shared between live listeners here.
      int v;
      // The value is checked for form but changes nothing; getsockopt correspondingly always
      // answers TRUE.
      if (!ReadBoolOption(optval, optlen, &v)) return Fail(WSAEFAULT);
      return 0;
    }
    case win::kSoSndBuf:
    case win::kSoRcvBuf: {
      DWORD v;
      if (!ReadDword(optval, optlen, &v)) return Fail(WSAEFAULT);
      // The host takes an int, so a DWORD above 0x7FFFFFFF is cut to that and does not turn
      // negative.
      int iv = static_cast<int>(std::min<DWORD>(v, 0x7FFFFFFF));
      return SetHost(s, SOL_SOCKET, optname == win::kSoSndBuf ? SO_SNDBUF : SO_RCVBUF, &iv, sizeof iv);
    }
    case win::kSoSndTimeo:
    case win::kSoRcvTimeo: {
      DWORD ms;
      if (!ReadDword(optval, optlen, &ms)) return Fail(WSAEFAULT);
      ::timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      return SetHost(s, SOL_SOCKET, optname == win::kSoSndTimeo ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv);
    }
    default:
      return Fail(WSAENOPROTOOPT);
  }
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  if (!optval || !optlen) return Fail(WSAEFAULT);
  // Copies a value out only if the caller's buffer holds all of it, and then stores the real size
  // in *optlen. A buffer too small gets nothing.
  auto put = [&](const void* v, int size) {
    if (*optlen < size) return Fail(WSAEFAULT);
    std::memcpy(optval, v, static_cast<size_t>(size));
    *optlen = size;
    return 0;
  };
  int hl, hn;
  if (HostBoolOption(level, optname, &hl, &hn)) {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(s, hl, hn, &v, &len) < 0) return FailErrno(errno);
    // The host may return any non-zero number for a switch that is on; the caller gets exactly 0
    // or 1.
    BOOL b = v != 0;
    return put(&b, sizeof b);
  }
  if (level != win::kSolSocket) return Fail(WSAENOPROTOOPT);
  switch (optname) {
    case win::kSoLinger:
    case win::kSoDontLinger: {
      ::linger h{};
      socklen_t len = sizeof h;
      if (::getsockopt(s, SOL_SOCKET, SO_LINGER, &h, &len) < 0) return FailErrno(errno);
      if (optname == win::kSoDontLinger) {
        BOOL b = h.l_onoff == 0;
        return put(&b, sizeof b);
      }
      linger w{static_cast<USHORT>(h.l_onoff != 0), static_cast<USHORT>(h.l_linger)};
      return put(&w, sizeof w);
    }
    case win::kSoSndBuf:
    case win::kSoRcvBuf:
    case win::kSoType:
    case win::kSoError: {
      int hostName = optname == win::kSoSndBuf   ? SO_SNDBUF
                     : optname == win::kSoRcvBuf ? SO_RCVBUF
                     : optname == win::kSoType   ? SO_TYPE
                                                 : SO_ERROR;
      int v = 0;
      socklen_t len = sizeof v;
      if (::getsockopt(s, SOL_SOCKET, hostName, &v, &len) < 0) return FailErrno(errno);
      if (optname == win::kSoType) v = WinSocketType(v);
      // The host stores an errno here, but callers compare with WSA codes. Reading the option also
      // clears it on the host, so a second read gives 0.
      if (optname == win::kSoError) v = static_cast<int>(ktr::net::WsaErrorFromErrno(v));
      return put(&v, sizeof v);
    }
    case win::kSoSndTimeo:
    case win::kSoRcvTimeo: {
      ::timeval tv{};
      socklen_t len = sizeof tv;
      if (::getsockopt(s, SOL_SOCKET, optname == win::kSoSndTimeo ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, &len) < 0)
        return FailErrno(errno);
      // The inverse of the conversion in setsockopt: 1 s and 500000 us give 1500.
      DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
      return put(&ms, sizeof ms);
    }
    case win::kSoExclusiveAddrUse: {
      BOOL b = TRUE;
      return put(&b, sizeof b);
    }
    default:
      return Fail(WSAENOPROTOOPT);
  }
}

// Supports switching the blocking mode and asking for the number of waiting bytes; other commands
// give WSAEINVAL. argp is input for the first and output for the second.
int ioctlsocket(SOCKET s, long cmd, ULONG* argp) {
  if (!argp) return Fail(WSAEFAULT);
  if (cmd == win::kFionbio) {
    int fl = ::fcntl(s, F_GETFL);
    if (fl < 0) return FailErrno(errno);
    // Changes the one bit and keeps the other status flags, which F_SETFL would otherwise clear.
    fl = *argp ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (::fcntl(s, F_SETFL, fl) < 0) return FailErrno(errno);
    return 0;
  }
  if (cmd == win::kFionread) {
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) < 0) return FailErrno(errno);
    *argp = static_cast<ULONG>(n < 0 ? 0 : n);
    return 0;
  }
  return Fail(WSAEINVAL);
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  if (!name || !namelen) return Fail(WSAEFAULT);
  ::sockaddr_storage host{};
  socklen_t len = sizeof host;
  if (::getsockname(s, reinterpret_cast<::sockaddr*>(&host), &len) < 0) return FailErrno(errno);
  // A socket that was never bound has no name on Windows.
  if (host.ss_family == AF_INET) {
    auto* a = reinterpret_cast<::sockaddr_in*>(&host);
    // Both must be zero: a socket bound to all addresses has a zero address too, but it already
    // has a real port.
    if (a->sin_port == 0 && a->sin_addr.s_addr == 0) return Fail(WSAEINVAL);
  } else if (host.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<::sockaddr_in6*>(&host);
    static const ::in6_addr any = IN6ADDR_ANY_INIT;
    if (a->sin6_port == 0 && std::memcmp(&a->sin6_addr, &any, sizeof any) == 0) return Fail(WSAEINVAL);
  }
  DWORD err = 0;
  if (!ktr::net::FromHostSockaddr(&host, len, name, namelen, &err)) return Fail(err);
  return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
  if (!name || !namelen) return Fail(WSAEFAULT);
  ::sockaddr_storage host{};
  socklen_t len = sizeof host;
  if (::getpeername(s, reinterpret_cast<::sockaddr*>(&host), &len) < 0) return FailErrno(errno);
  DWORD err = 0;
  if (!ktr::net::FromHostSockaddr(&host, len, name, namelen, &err)) return Fail(err);
  return 0;
}

int getaddrinfo(const char* pNodeName, const char* pServiceName, const ADDRINFOA* pHints, PADDRINFOA* ppResult) {
  return GetInfo<ADDRINFOA, char>(pNodeName, pServiceName, pHints, ppResult);
}

void freeaddrinfo(PADDRINFOA pAddrInfo) { FreeInfoList<ADDRINFOA, char>(pAddrInfo); }

// Converts the names to UTF-8 and uses the common lookup. The strings are locals here so that
// their buffers last through the call.
int GetAddrInfoW(const WCHAR* pNodeName, const WCHAR* pServiceName, const ADDRINFOW* pHints, PADDRINFOW* ppResult) {
  std::string node = pNodeName ? ktr::WideToUtf8(pNodeName) : std::string();
  std::string service = pServiceName ? ktr::WideToUtf8(pServiceName) : std::string();
  // Null is passed on as null and not as an empty string, because for a lookup a missing name and
  // an empty one are different requests.
  return GetInfo<ADDRINFOW, WCHAR>(pNodeName ? node.c_str() : nullptr, pServiceName ? service.c_str() : nullptr,
                                   pHints, ppResult);
}

void FreeAddrInfoW(PADDRINFOW pAddrInfo) { FreeInfoList<ADDRINFOW, WCHAR>(pAddrInfo); }

// Like getaddrinfo, it returns the error code itself and not SOCKET_ERROR. The node and service
// buffers are each optional, but one of them must be usable.
int getnameinfo(const sockaddr* pSockaddr, int SockaddrLength, char* pNodeBuffer, DWORD NodeBufferSize,
                char* pServiceBuffer, DWORD ServiceBufferSize, int Flags) {
  auto fail = [](DWORD e) {
    SetLastError(e);
    return static_cast<int>(e);
  };
  if (!Started()) return fail(WSANOTINITIALISED);
  if ((!pNodeBuffer || NodeBufferSize == 0) && (!pServiceBuffer || ServiceBufferSize == 0)) return fail(WSAHOST_NOT_FOUND);
  int hostFlags;
  if (!MapFlags(Flags, kNiFlags, &hostFlags)) return fail(WSAEINVAL);
  ::sockaddr_storage host;
  DWORD err = 0;
  unsigned len = ktr::net::ToHostSockaddr(pSockaddr, SockaddrLength, &host, sizeof host, &err);
  if (!len) return fail(err);
  int rc = resolve::ReverseLookup(reinterpret_cast<::sockaddr*>(&host), len, pNodeBuffer,
                                  pNodeBuffer ? NodeBufferSize : 0, pServiceBuffer,
                                  pServiceBuffer ? ServiceBufferSize : 0, hostFlags);
  if (rc != 0) return fail(ktr::net::WsaErrorFromEai(rc, errno));
  SetLastError(0);
  return 0;
}

int gethostname(char* name, int namelen) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  if (!name || namelen <= 0) return Fail(WSAEFAULT);
  // Zeroed, and one byte longer than what the host may fill, so the text is terminated even if a
  // long name is cut without a terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) < 0) return FailErrno(errno);
  size_t n = std::strlen(buf);
  // The terminator has to fit as well: a name of 8 characters needs a buffer of 9. A smaller one
  // is left untouched.
  if (n + 1 > static_cast<size_t>(namelen)) return Fail(WSAEFAULT);
  std::memcpy(name, buf, n + 1);
  return 0;
}

// Looks up IPv4 addresses only and returns the thread's host entry, or null with the last error
// set. A null name asks for this machine.
hostent* gethostbyname(const char* name) {
  if (!Started()) {
    SetLastError(WSANOTINITIALISED);
    return nullptr;
  }
  char local[256] = {};
  if (!name) {
    if (::gethostname(local, sizeof local - 1) < 0) {
      FailErrno(errno);
      return nullptr;
    }
    name = local;
  }
  ::addrinfo hints{};
  hints.ai_family = AF_INET;
  // Asking for one socket type avoids the same address coming back once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  resolve::Results found;
  int rc = resolve::Lookup(name, nullptr, hints, found);
  if (rc != 0) {
    SetLastError(ktr::net::WsaErrorFromEai(rc, errno));
    return nullptr;
  }
  HostEntry& e = t_hostEntry;
  const ::addrinfo* firstList = found.lists().empty() ? nullptr : found.lists().front();
  // The order of preference is the resolver's own canonical name, then the one on the first host
  // entry, then the name that was asked for.
  e.name = found.canonical() ? *found.canonical() : (firstList && firstList->ai_canonname) ? firstList->ai_canonname : name;
  e.addrs.clear();
  for (const ::addrinfo* list : found.lists()) {
    for (const ::addrinfo* p = list; p; p = p->ai_next) {
      if (p->ai_family != AF_INET) continue;
      std::array<char, 4> a;
      std::memcpy(a.data(), &reinterpret_cast<::sockaddr_in*>(p->ai_addr)->sin_addr, 4);
      // The joined lists may repeat an address, so it is added only once, and the order of first
      // appearance is kept.
      if (std::find(e.addrs.begin(), e.addrs.end(), a) == e.addrs.end()) e.addrs.push_back(a);
    }
  }
  if (e.addrs.empty()) {
    SetLastError(WSANO_DATA);
    return nullptr;
  }
  SetLastError(0);
  return e.Fill();
}

// Finds the name for one IPv4 address of four bytes in network order. Success returns the same
// per-thread entry as gethostbyname, so it overwrites the result of that call.
hostent* gethostbyaddr(const char* addr, int len, int type) {
  if (!Started()) {
    SetLastError(WSANOTINITIALISED);
    return nullptr;
  }
  if (!addr) {
    SetLastError(WSAEFAULT);
    return nullptr;
  }
  if (type != win::kAfInet) {
    SetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (len != 4) {
    SetLastError(WSAEFAULT);
    return nullptr;
  }
  ::sockaddr_in h{};
  h.sin_family = AF_INET;
  std::memcpy(&h.sin_addr, addr, 4);
  char name[NI_MAXHOST] = {};
  int rc = resolve::ReverseLookup(reinterpret_cast<::sockaddr*>(&h), sizeof h, name, sizeof name, nullptr, 0,
                                  NI_NAMEREQD);
  if (rc != 0) {
    SetLastError(ktr::net::WsaErrorFromEai(rc, errno));
    return nullptr;
  }
  HostEntry& e = t_hostEntry;
  e.name = name;
  e.addrs.clear();
  std::array<char, 4> a;
  std::memcpy(a.data(), addr, 4);
  e.addrs.push_back(a);
  SetLastError(0);
  return e.Fill();
}

// Returns the address in network byte order, ready for s_addr. inet_aton also takes short forms,
// so "127.1" means 127.0.0.1. Null or malformed text gives the none value, and the last error is
// not set.
ULONG inet_addr(const char* cp) {
  if (!cp) return win::kInaddrNone;
  ::in_addr a{};
  if (::inet_aton(cp, &a) == 0) return win::kInaddrNone;
  return a.s_addr;
}

char* inet_ntoa(in_addr in) {
  const auto& b = in.S_un.S_un_b;
  std::snprintf(t_ntoaBuffer, sizeof t_ntoaBuffer, "%u.%u.%u.%u", b.s_b1, b.s_b2, b.s_b3, b.s_b4);
  return t_ntoaBuffer;
}

// Returns 1 for a valid address, 0 for malformed text and -1 for a bad argument; only -1 sets the
// last error. The buffer needs 4 bytes for IPv4 or 16 for IPv6.
int inet_pton(int Family, const char* pszAddrString, void* pAddrBuf) {
  if (!pszAddrString || !pAddrBuf) {
    SetLastError(WSAEFAULT);
    return -1;
  }
  int fam = ktr::net::HostFamilyFromWin(Family);
  if (fam != AF_INET && fam != AF_INET6) {
    SetLastError(WSAEAFNOSUPPORT);
    return -1;
  }
  return ::inet_pton(fam, pszAddrString, pAddrBuf) == 1 ? 1 : 0;
}

const char* inet_ntop(int Family, const void* pAddr, char* pStringBuf, size_t StringBufSize) {
  int fam = ktr::net::HostFamilyFromWin(Family);
  if (fam != AF_INET && fam != AF_INET6) {
    SetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  // The host call also fails when the text does not fit, so a short buffer and a null pointer give
  // the same error.
  if (!pAddr || !pStringBuf || ::inet_ntop(fam, pAddr, pStringBuf, static_cast<socklen_t>(StringBufSize)) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return pStringBuf;
}

}  // namespace ktr::winsock
