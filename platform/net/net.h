// Windows Sockets on POSIX sockets.
//
// The functions, types and constants carry the Winsock names, numbers and
// results, so that the system's code reads as it would on Windows:
// failures give SOCKET_ERROR / INVALID_SOCKET and WSAGetLastError() gives the
// Winsock error number (WSAECONNREFUSED 10061, WSAETIMEDOUT 10060 ...); the
// thread's last error is the one of GetLastError().
//
// Everything lives in namespace ktr::winsock; a source file of the system says
// `using namespace ktr::winsock;` and does not include the POSIX socket
// headers itself. Two names are also declared globally by the C library's
// common headers and must be spelt in their Winsock form here: the time-out
// of select() is a TIMEVAL (not `timeval`), and fd_set is the C library's set,
// used with its FD_ZERO / FD_SET / FD_ISSET macros (descriptors below 1024).
//
// Address records keep the Windows layout and the Windows address family
// numbers: AF_INET is 2 and AF_INET6 is 23 in every record, argument and
// result, as the system stores, sends and compares them; the host's own
// number never shows. The conversion happens at this boundary only.
//
// Differences from Windows that callers may notice:
//  - SOCKET is a descriptor (an int); INVALID_SOCKET is -1.
//  - Every socket is close-on-exec and never raises SIGPIPE (a write to a
//    closed connection fails with WSAECONNRESET).
//  - Stream sockets allow a fresh listener on a port that still has
//    connections in TIME_WAIT (as a Windows listener may), and IPv6 sockets
//    start with IPV6_V6ONLY set (the Windows default).
//  - Before WSAStartup, the functions that need it fail with
//    WSANOTINITIALISED (10093), as on Windows.
#pragma once
#if defined(SOL_SOCKET) || defined(AF_INET)
#error "platform/net/net.h comes before the host's socket headers (their macros hide the Winsock names)"
#endif
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/select.h>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/types.h"


// The Windows address family numbers, for code outside the Winsock names.
inline constexpr int KTR_AF_INET = 2;
inline constexpr int KTR_AF_INET6 = 23;

namespace ktr::winsock {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
using ADDRESS_FAMILY = USHORT;

// --- Constants (Windows values) ---------------------------------------------
inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_INET = KTR_AF_INET;
inline constexpr int AF_INET6 = KTR_AF_INET6;
inline constexpr int PF_UNSPEC = AF_UNSPEC;
inline constexpr int PF_INET = AF_INET;
inline constexpr int PF_INET6 = AF_INET6;

inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int SOCK_RAW = 3;

inline constexpr int IPPROTO_IP = 0;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_UDP = 17;
inline constexpr int IPPROTO_IPV6 = 41;

inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_DEBUG = 0x0001;
inline constexpr int SO_ACCEPTCONN = 0x0002;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_DONTROUTE = 0x0010;
inline constexpr int SO_BROADCAST = 0x0020;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_OOBINLINE = 0x0100;
inline constexpr int SO_DONTLINGER = ~SO_LINGER;
inline constexpr int SO_EXCLUSIVEADDRUSE = ~SO_REUSEADDR;
inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
inline constexpr int SO_SNDTIMEO = 0x1005;  // DWORD, milliseconds
inline constexpr int SO_RCVTIMEO = 0x1006;  // DWORD, milliseconds
inline constexpr int SO_ERROR = 0x1007;     // the pending Winsock error
inline constexpr int SO_TYPE = 0x1008;
inline constexpr int TCP_NODELAY = 0x0001;
inline constexpr int IPV6_V6ONLY = 27;

inline constexpr int SOMAXCONN = 0x7FFFFFFF;

inline constexpr int MSG_OOB = 0x1;
inline constexpr int MSG_PEEK = 0x2;
inline constexpr int MSG_DONTROUTE = 0x4;
inline constexpr int MSG_WAITALL = 0x8;

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

inline constexpr long FIONREAD = 0x4004667FL;
inline constexpr long FIONBIO = static_cast<long>(0x8004667EUL);

inline constexpr int AI_PASSIVE = 0x01;
inline constexpr int AI_CANONNAME = 0x02;
inline constexpr int AI_NUMERICHOST = 0x04;
inline constexpr int AI_NUMERICSERV = 0x08;
inline constexpr int AI_ALL = 0x0100;
inline constexpr int AI_ADDRCONFIG = 0x0400;
inline constexpr int AI_V4MAPPED = 0x0800;

inline constexpr int NI_NOFQDN = 0x01;
inline constexpr int NI_NUMERICHOST = 0x02;
inline constexpr int NI_NAMEREQD = 0x04;
inline constexpr int NI_NUMERICSERV = 0x08;
inline constexpr int NI_DGRAM = 0x10;
inline constexpr int NI_MAXHOST = 1025;
inline constexpr int NI_MAXSERV = 32;

inline constexpr int INET_ADDRSTRLEN = 22;
inline constexpr int INET6_ADDRSTRLEN = 65;

inline constexpr ULONG INADDR_ANY = 0x00000000;
inline constexpr ULONG INADDR_LOOPBACK = 0x7F000001;
inline constexpr ULONG INADDR_NONE = 0xFFFFFFFF;

inline constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

// --- Records (Windows layout) ----------------------------------------------
struct in_addr {
  union {
    union {
      struct { UCHAR s_b1, s_b2, s_b3, s_b4; } S_un_b;
      struct { USHORT s_w1, s_w2; } S_un_w;
      ULONG S_addr;
    } S_un;
    ULONG s_addr;  // network byte order
  };
};
using IN_ADDR = in_addr;
static_assert(sizeof(in_addr) == 4);

struct in6_addr {
  union {
    union {
      UCHAR Byte[16];
      USHORT Word[8];
    } u;
    UCHAR s6_addr[16];
  };
};
using IN6_ADDR = in6_addr;
static_assert(sizeof(in6_addr) == 16);

struct sockaddr {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
};
using SOCKADDR = sockaddr;
using PSOCKADDR = sockaddr*;
static_assert(sizeof(sockaddr) == 16);

struct sockaddr_in {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;  // network byte order
  in_addr sin_addr;
  CHAR sin_zero[8];
};
using SOCKADDR_IN = sockaddr_in;
static_assert(sizeof(sockaddr_in) == 16);
static_assert(offsetof(sockaddr_in, sin_port) == 2 && offsetof(sockaddr_in, sin_addr) == 4);

struct sockaddr_in6 {
  ADDRESS_FAMILY sin6_family;
  USHORT sin6_port;  // network byte order
  ULONG sin6_flowinfo;
  in6_addr sin6_addr;
  ULONG sin6_scope_id;
};
using SOCKADDR_IN6 = sockaddr_in6;
static_assert(sizeof(sockaddr_in6) == 28);
static_assert(offsetof(sockaddr_in6, sin6_port) == 2 && offsetof(sockaddr_in6, sin6_flowinfo) == 4 &&
              offsetof(sockaddr_in6, sin6_addr) == 8 && offsetof(sockaddr_in6, sin6_scope_id) == 24);

struct alignas(8) sockaddr_storage {
  ADDRESS_FAMILY ss_family;
  CHAR ss_pad1[6];
  LONGLONG ss_align;
  CHAR ss_pad2[112];
};
using SOCKADDR_STORAGE = sockaddr_storage;
static_assert(sizeof(sockaddr_storage) == 128);

struct addrinfo {
  int ai_flags;
  int ai_family;  // Windows numbers
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char* ai_canonname;
  sockaddr* ai_addr;  // Windows layout and family number
  addrinfo* ai_next;
};
using ADDRINFOA = addrinfo;
using PADDRINFOA = addrinfo*;

struct addrinfoW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  WCHAR* ai_canonname;
  sockaddr* ai_addr;
  addrinfoW* ai_next;
};
using ADDRINFOW = addrinfoW;
using PADDRINFOW = addrinfoW*;

// IPv4 host entry of gethostbyname / gethostbyaddr. One per thread: the next
// call on the same thread replaces it.
struct hostent {
  char* h_name;
  char** h_aliases;
  SHORT h_addrtype;
  SHORT h_length;
  char** h_addr_list;
};
using HOSTENT = hostent;

struct linger {
  USHORT l_onoff;
  USHORT l_linger;  // seconds
};
using LINGER = linger;
static_assert(sizeof(linger) == 4);

struct TIMEVAL {
  LONG tv_sec;
  LONG tv_usec;
};

inline constexpr int WSADESCRIPTION_LEN = 256;
inline constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  USHORT iMaxSockets;
  USHORT iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

// --- Functions ---------------------------------------------------------------
// Start and end of the use of sockets; counted as on Windows. WSAStartup
// returns its error (WSAVERNOTSUPPORTED below version 1.1) rather than setting it.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int iError);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
// Blocking connect; a non-blocking socket fails with WSAEWOULDBLOCK while the
// connection is made.
int connect(SOCKET s, const sockaddr* name, int namelen);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int shutdown(SOCKET s, int how);
// nfds is ignored, as on Windows; the time-out is not changed; a null time-out
// waits for ever. Interruptions by signals are waited out.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const TIMEVAL* timeout);
// select(..., nullptr): without this the C library's select would be as good a match.
inline int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, std::nullptr_t) {
  return select(nfds, readfds, writefds, exceptfds, static_cast<const TIMEVAL*>(nullptr));
}
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int ioctlsocket(SOCKET s, long cmd, ULONG* argp);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);

// Results are returned (0 or a Winsock number) and also set as the last error.
int getaddrinfo(const char* pNodeName, const char* pServiceName, const ADDRINFOA* pHints, PADDRINFOA* ppResult);
void freeaddrinfo(PADDRINFOA pAddrInfo);
int GetAddrInfoW(const WCHAR* pNodeName, const WCHAR* pServiceName, const ADDRINFOW* pHints, PADDRINFOW* ppResult);
void FreeAddrInfoW(PADDRINFOW pAddrInfo);
int getnameinfo(const sockaddr* pSockaddr, int SockaddrLength, char* pNodeBuffer, DWORD NodeBufferSize,
                char* pServiceBuffer, DWORD ServiceBufferSize, int Flags);

int gethostname(char* name, int namelen);
hostent* gethostbyname(const char* name);
// addr: 4 bytes of an IPv4 address in network order; type AF_INET.
hostent* gethostbyaddr(const char* addr, int len, int type);

ULONG inet_addr(const char* cp);
// The text lives in a buffer of the thread until its next call.
char* inet_ntoa(in_addr in);
int inet_pton(int Family, const char* pszAddrString, void* pAddrBuf);
const char* inet_ntop(int Family, const void* pAddr, char* pStringBuf, size_t StringBufSize);

inline USHORT htons(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }
inline USHORT ntohs(USHORT v) { return htons(v); }
inline ULONG htonl(ULONG v) { return __builtin_bswap32(v); }
inline ULONG ntohl(ULONG v) { return __builtin_bswap32(v); }

}  // namespace ktr::winsock

// Helpers of the layer around the Winsock calls. The ones that open sockets
// need WSAStartup, as the calls themselves do.
namespace ktr::net {

using ktr::winsock::SOCKET;

// The one table from errno to the Winsock error number.
DWORD WsaErrorFromErrno(int err);
// The Winsock number of a getaddrinfo/getnameinfo failure (EAI_*); EAI_SYSTEM
// goes through the errno table with the given errno.
DWORD WsaErrorFromEai(int eai, int err);

// Address family numbers between the host and Windows: 2 <-> 2, 23 <-> the
// host's AF_INET6, 0 <-> 0. Any other number gives -1.
int HostFamilyFromWin(int winFamily);
int WinFamilyFromHost(int hostFamily);

// Copies a Windows-layout address record into a host sockaddr (hostAddr must
// have room for hostCapacity bytes; a sockaddr_storage does). Gives the
// host record's length, or 0 with the Winsock error in *error.
unsigned ToHostSockaddr(const winsock::sockaddr* addr, int addrLen, void* hostAddr, unsigned hostCapacity,
                        DWORD* error);
// The other way: a host sockaddr into a Windows-layout record of capacity
// *addrLen bytes; sets *addrLen to the record's length. False with the
// Winsock error (WSAEFAULT when it does not fit, WSAEAFNOSUPPORT for a
// family other than IPv4 and IPv6).
bool FromHostSockaddr(const void* hostAddr, unsigned hostLen, winsock::sockaddr* addr, int* addrLen,
                      DWORD* error);

// Closes the socket when it goes out of scope.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  ~UniqueSocket() { reset(); }
  UniqueSocket(UniqueSocket&& o) noexcept : s_(o.release()) {}
  UniqueSocket& operator=(UniqueSocket&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != winsock::INVALID_SOCKET; }
  explicit operator bool() const { return valid(); }
  SOCKET release() {
    SOCKET s = s_;
    s_ = winsock::INVALID_SOCKET;
    return s;
  }
  void reset(SOCKET s = winsock::INVALID_SOCKET);

 private:
  SOCKET s_ = winsock::INVALID_SOCKET;
};

// WSAStartup(2.2) for the life of the object.
class WinsockSession {
 public:
  WinsockSession();
  ~WinsockSession();
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  // 0, or the error of WSAStartup.
  int error() const { return error_; }

 private:
  int error_ = 0;
};

// connect with a bound on the wait: 0 when connected, else SOCKET_ERROR with
// WSAETIMEDOUT when the time ran out, or the error of the connection. The
// socket keeps its blocking mode.
int ConnectWithTimeout(SOCKET s, const winsock::sockaddr* name, int namelen, DWORD timeoutMs);

enum class Readiness { kRead = 1, kWrite = 2 };
// Waits until the socket is readable (data, a peer's close or an error) or
// writable: 1 ready, 0 time-out, SOCKET_ERROR on failure. INFINITE waits for ever.
int WaitSocket(SOCKET s, Readiness what, DWORD timeoutMs);

// Sends every byte (repeating short sends): the byte count, or SOCKET_ERROR.
int SendAll(SOCKET s, std::span<const char> data, int flags = 0);
// Sends every byte of `parts`, one after the other, as one gathered send
// (they leave as if they lay in one buffer, without being copied into one):
// the byte count, or SOCKET_ERROR. At most kMaxSendParts parts.
inline constexpr std::size_t kMaxSendParts = 8;
int SendAllParts(SOCKET s, std::span<const std::span<const char>> parts);
// Receives exactly data.size() bytes: the count; fewer when the peer closed
// first; SOCKET_ERROR on failure (time-outs give WSAETIMEDOUT).
int RecvAll(SOCKET s, std::span<char> data);

// One listening TCP socket on the IPv4 any-address and one on the IPv6
// any-address (IPV6_V6ONLY set), on the same port; port 0 takes a free port
// for both. Either may be missing when the host lacks the family.
struct Listeners {
  std::vector<UniqueSocket> sockets;
  USHORT port = 0;  // host order
  DWORD error = 0;  // of the first failure, when no socket listens
};
Listeners ListenOnAllAddresses(USHORT port, int backlog = winsock::SOMAXCONN);

// Text of an address record (Windows layout): "1.2.3.4" or "::1"; empty when
// the family is neither.
std::string AddressText(const winsock::sockaddr* addr, int addrLen);
// Port of an address record, host order.
USHORT AddressPort(const winsock::sockaddr* addr);

// The IPv4 addresses of this machine's interfaces that are up, in the order
// the host lists them (network byte order, 4 bytes each); loopback ones
// (127.0.0.0/8) only with `withLoopback`. Empty when the list cannot be read.
std::vector<std::array<BYTE, 4>> InterfaceIPv4Addresses(bool withLoopback = false);

}  // namespace ktr::net
