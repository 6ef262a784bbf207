// Inside the socket layer: the name look-up and the loopback-only mode, on the
// host's own socket types. Included by net.cpp after the host's headers.
//
// While the environment variable KTR_LOOPBACK_ONLY is set (to anything but
// "" or "0"), as the tests, fuzz targets, benchmarks and the demo run, the
// layer reaches only this machine: a connect or a datagram to an address
// outside 127.0.0.0/8 and ::1 is refused with WSAENETUNREACH (10051) and a
// line on standard error, and names are answered from /etc/hosts and numeric
// forms only (any other name is WSAHOST_NOT_FOUND, 11001), so that no name
// server is asked.
#pragma once
#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace ktr::net::resolve {

bool LoopbackOnly();

// Whether an address (host layout) may be reached: always outside the mode;
// in it, only 127.0.0.0/8, ::1 and their IPv4-mapped forms. A refused one
// writes its line ("<program>: KTR_LOOPBACK_ONLY: <what> <address> refused").
bool MayReach(const ::sockaddr* host, socklen_t len, const char* what);

// The answers of one look-up: one or more host address lists, and the
// canonical name when the hosts file gave it.
class Results {
 public:
  Results() = default;
  ~Results();
  Results(const Results&) = delete;
  Results& operator=(const Results&) = delete;
  const std::vector<::addrinfo*>& lists() const { return lists_; }
  const std::string* canonical() const { return canonical_.empty() ? nullptr : &canonical_; }

 private:
  friend int Lookup(const char*, const char*, const ::addrinfo&, Results&);
  std::vector<::addrinfo*> lists_;
  std::string canonical_;
};

// The port number (decimal text) that the system's services file, the
// Windows one inside the system root ("C:\Windows\System32\drivers\etc\services"),
// gives a service name for the socket type (stream: tcp, datagram: udp, 0:
// either); empty when the file does not name it. A name it does not hold is
// looked up as on the host.
std::string SystemServicePort(const char* service, int socktype);

// getaddrinfo's contract (0 or an EAI_ code, errno for EAI_SYSTEM); in the
// mode a name that is no numeric address is looked up in /etc/hosts only.
// A service name is looked up in the system's services file first.
int Lookup(const char* node, const char* service, const ::addrinfo& hints, Results& out);

// getnameinfo's contract; in the mode a host name comes from /etc/hosts only
// (an address not there gives its numeric text, or EAI_NONAME with NI_NAMEREQD).
int ReverseLookup(const ::sockaddr* addr, socklen_t len, char* host, socklen_t hostLen, char* serv,
                  socklen_t servLen, int flags);

}  // namespace ktr::net::resolve
