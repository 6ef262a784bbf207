// Host names and IPv4 address texts as the senders compare destinations.
#pragma once
#include <string>
#include <string_view>

namespace ktr::snd {

// The first IPv4 address of a name as dotted text; the text itself when it
// cannot be resolved.
std::string HostToAddress(std::string_view host);
// The host name of a dotted IPv4 text by reverse lookup; the text itself otherwise.
std::string AddressToHost(std::string_view text);
// A network-order IPv4 number as dotted text.
std::string NumberToAddress(unsigned long address);
// The name the resolver gives back for the text without its domain part (the
// local host's name for an empty text); the text itself on failure.
std::string CanonicalHostName(std::string_view text);
// True when `dotted` is one of the IPv4 addresses of `host`.
bool IsHostAddress(std::string_view host, std::string_view dotted);
// True when the text is a dotted IPv4 address.
bool IsDottedAddress(std::string_view text);

// Starts and ends the use of sockets for the name functions.
class SocketsInUse {
 public:
  SocketsInUse();
  ~SocketsInUse();
  SocketsInUse(const SocketsInUse&) = delete;
  SocketsInUse& operator=(const SocketsInUse&) = delete;

 private:
  bool started_ = false;
};

}  // namespace ktr::snd
