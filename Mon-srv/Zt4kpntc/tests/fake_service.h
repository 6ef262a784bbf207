// A fake message service for the notification libraries' tests: it listens
// on a port of its own, takes one connection and reads and answers MSCP
// packets as a test script tells it, so that every answer a real service
// would not give (a bad level, an unknown command, a list of the wrong
// length, a packet too long) can be given. Pushed messages are laid out
// byte by byte here as the service lays them out.
#pragma once
#include "platform/net/net.h"  // first: the socket names

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Mon-srv/msgfmt/mscp.h"
#include "platform/base/types.h"

namespace ktr::ntctest {

using Bytes = std::vector<BYTE>;

struct Request {
  mscp::MscpHeader header;
  Bytes payload;
};

// A message to push, in the fields the service takes from its store.
struct PushSpec {
  DWORD slotWord = 0x2000001;
  DWORD serial = 1;
  BYTE noticeFlag = 0;
  BYTE classByte = 2;
  WORD number = 3000;
  std::array<BYTE, 3> headBytes{0, 1, 2};
  BYTE pushFlag = 0;
  std::array<BYTE, 8> buttons{1, 2, 3, 0, 0, 0, 0, 0};
  BYTE defaultButton = 1;
  std::u16string product = u"Quillstream/NX";
  std::u16string text = u"Paper out";
  std::u16string printer = u"GR Printer";
  std::u16string document = u"report.txt";
  std::u16string owner = u"alice";
  std::array<DWORD, 6> pageWords{20, 4, 0, 0, 0, 0};
  std::array<BYTE, 8> choiceButtons{1, 3, 4, 6, 7, 0, 0, 0};
  BYTE choiceDefault = 1;
  std::vector<std::u16string> choices{u"1) tray 1", u"2) tray 2"};  // choice n at n - 1
};

// The push payload (without header) of a message.
Bytes PushPayload(const PushSpec& spec);
// The message id of a spec as the libraries hand it out (host form).
std::array<BYTE, 16> HostId(const PushSpec& spec);

class FakeService {
 public:
  // Listens on the IPv4 loopback address (and, with both, on IPv6 too).
  explicit FakeService(bool bothFamilies = false);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  USHORT port() const { return port_; }
  bool Listening() const { return !listeners_.empty(); }

  // Takes the next connection (bounded); its peer's family (2 or 23).
  std::optional<int> Accept();
  // The next request of the connection (bounded); none when it closed.
  std::optional<Request> Read();
  // True when the client has closed the connection (bounded wait).
  bool ClosedByClient();
  bool Send(const Bytes& packet);
  bool Send(WORD command, WORD sub, WORD option, WORD status, const Bytes& payload);
  // The open response: {ClientEnv, TimeOut} with the level in the option word.
  bool AnswerOpen(WORD status = 0, WORD option = 0x1005, DWORD timeOut = 60);
  // Reads the open request and answers it; the request.
  std::optional<Request> TakeOpen(WORD status = 0, WORD option = 0x1005);
  // Reads requests until one of the command and sub-command comes (bounded);
  // the waits (3/0) read meanwhile are counted.
  std::optional<Request> ReadUntil(WORD command, WORD sub);
  bool Push(const PushSpec& spec, WORD sub = 2);
  void Drop();

 private:
  std::vector<net::UniqueSocket> listeners_;
  net::UniqueSocket conn_;
  USHORT port_ = 0;
  net::WinsockSession winsock_;
};

}  // namespace ktr::ntctest
