// A session of the notification libraries with a message service: the MSCP
// client (connection, requests, responses) and, for a notice session, the
// worker and receive threads. The caller's thread, the worker and the
// receive thread hand everything over through two mailslots of the
// session, so that each thread reads only its own: the caller writes its
// requests to the worker's mailslot and reads the replies from its own; the
// receive thread writes every packet of the service to the worker. Both
// libraries run their sessions here; what differs (the older library's
// IPv4 connection, its printer filter, its get-info request, no trace) is
// the session's flavour.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kpntc/ntc_trace.h"
#include "Mon-srv/msgfmt/mscp.h"
#include "Mon-srv/msgfmt/ntc_payloads.h"
#include "platform/base/types.h"

namespace ktr::ntc {

// Results of the API functions (the detail word goes with them).
inline constexpr int kResultSocket = -1;
inline constexpr int kResultRefused = -2;
inline constexpr int kResultBadOpenAnswer = -3;
inline constexpr int kResultResource = -4;
inline constexpr int kResultNoMemory = -5;
inline constexpr int kResultArgument = -6;
inline constexpr int kResultState = -7;
inline constexpr int kResultProtocol = -8;
inline constexpr int kResultNotResolved = -9;
inline constexpr int kResultLevel3 = -10;
inline constexpr int kResultLevel5 = -11;

// Detail words of protocol failures.
inline constexpr DWORD kDetailConversion = 0x08010000;
inline constexpr DWORD kDetailPacket = 0x08020000;
inline constexpr DWORD kDetailServerStatus = 0x08030000;  // + the status
inline constexpr DWORD kDetailInternalCode = 0x08040000;  // + the code
inline constexpr DWORD kDetailUnknownPush = 0x08050000;
inline constexpr DWORD kDetailNotSupported = 0x08060000;

struct Outcome {
  int result = 0;
  DWORD detail = 0;
  bool ok() const { return result >= 0; }
};

// Event kinds of a receive.
inline constexpr int kEventNone = 0;
inline constexpr int kEventNew = 1;
inline constexpr int kEventReleased = 3;
inline constexpr int kEventAgain = 6;

enum class Flavor { Pntc, Mntc };

struct SessionOptions {
  Flavor flavor = Flavor::Pntc;
  bool notice = true;     // a notice session (threads) or a query session
  WORD openSubCommand = kOpenNoticeQueryKind;
  WORD clientNumber = 0;
  std::string host;           // ANSI; the local host when empty
  std::string serverAddress;  // ANSI numeric address (notification library)
  WORD port = mscp::kDefaultPort;
  OpenRequest items;          // the open request's items (notification library)
  std::string printerFilter;  // ANSI (older library); empty: every printer
  TraceSettings trace;        // the notification library's trace
};

// What a receive or a get-info brought.
struct ReceiveResult {
  int event = kEventNone;
  DWORD flags = 0;
  DWORD count = 0;
  std::optional<PushedMessage> message;      // events 1 and 6 (when wanted)
  std::optional<mscp::MessageId> released;   // event 3: the message the service withdrew
};

// The settings of the notification library's connection.
struct FamilySettings {
  int family = 0;        // 0 any, 2 IPv4, 23 IPv6
  bool ipv6First = false;
};
FamilySettings ReadFamilySettings();
// The order in which a host's addresses (given by their families) are
// tried: with a family set, as they come; with any family, in two passes,
// IPv4 first or, when asked, IPv6 first.
std::vector<std::size_t> ConnectOrder(std::span<const int> families, const FamilySettings& settings);

// The local computer's first IPv4 address as text ("" when none) and the
// client name of a remote logon session ("" on the console).
std::string LocalAddressText();
std::string TerminalClientName();

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects, opens the session with the service and, for a notice
  // session, starts its threads. On success (and on -11 for a notice
  // session below level 5) the session is handed back.
  static Outcome Open(const SessionOptions& options, std::unique_ptr<Session>& out);

  bool notice() const { return options_.notice; }
  DWORD level() const { return level_; }

  // Notice sessions: waits up to waitMs for the next event.
  Outcome Receive(bool wantMessage, DWORD waitMs, ReceiveResult& out);
  // Notice sessions: a write operation (4/0 or 4/1) with its payload; result
  // 0, or 3 when the message was no longer current.
  Outcome Write(WORD subCommand, std::span<const BYTE> payload);
  // Older library: the held message again (result 1), or 3 when none is held.
  Outcome GetInfo(ReceiveResult& out);

  // Query sessions: a request 3/sub and the payload of its response.
  // Status 1 of the service gives result 1 (an empty answer).
  Outcome Query(WORD subCommand, std::span<const BYTE> payload, mscp::MscpHeader& header, std::vector<BYTE>& body);

  // Ends the session with the service and frees what it holds.
  Outcome Close();

  // Set when an abort of a thread has been taken: the threads have ended.
  bool broken() const { return broken_; }

 private:
  class Impl;
  explicit Session(const SessionOptions& options);

  SessionOptions options_;
  DWORD level_ = 0;
  bool broken_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ktr::ntc
