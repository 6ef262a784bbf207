// The gateway of ktrsndsv to a message service on another computer: a thread
// that reads the mailslot messages of the sender's conversation from its own
// mailslot "\\.\mailslot\zt4kktr\<argument>.clt", carries each whole as the
// payload of an MSCP request over one TCP connection to the service of the
// record's server host and port, and writes the mailslot message that each
// MSCP response carries into the sender's inbox. Every failure becomes what
// the conversation reads next: a substitute START reply with status 1 (the
// service was not reached), a substitute SVCSTP (the service is gone), or
// the end of the thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Mon/ktrsndmg/nt/sender_frame.h"
#include "platform/base/types.h"

namespace ktr::snd {

// The gateway's waits.
struct GatewayTimeouts {
  DWORD receiveSeconds = 60;        // the receive time-out before the START response
  DWORD replyWaitMargin = 30;       // added to the service's reply wait after the START response
  DWORD mailslotReadMs = 60000;     // the gateway mailslot's read time-out
  DWORD qsWaitMs = 600000;          // the answer to any request of a QS-linkage message
  DWORD pollMs = 500;               // between looks while an answer is polled for
  DWORD inboxMarginMs = 10000;      // the sender's inbox waits the receive time-out and this
};
void SetGatewayTimeouts(const GatewayTimeouts& timeouts);
GatewayTimeouts CurrentGatewayTimeouts();

// Exit codes of the gateway thread.
namespace GatewayExit {
inline constexpr int Ok = 0;
inline constexpr int Socket = 1;
inline constexpr int Mailslot = 2;
inline constexpr int Both = 3;
}  // namespace GatewayExit

// The gateway's mailslot of the sender of `argument`.
std::string GatewayMailslotName(const std::string& argument);

class MscpGateway {
 public:
  // StartMscpGateway: 0 and the running gateway; -1 no memory, -2 the
  // gateway mailslot cannot be made, -3 the thread cannot be started.
  static int Start(SenderContext& ctx, std::unique_ptr<MscpGateway>& out);
  ~MscpGateway();
  MscpGateway(const MscpGateway&) = delete;
  MscpGateway& operator=(const MscpGateway&) = delete;

  // StopMscpGateway: asks a thread that waits for the conversation's next
  // message to end, waits for the thread, drops what is left in the
  // mailslot and closes it.
  void Stop();

  // Where the conversation writes its requests.
  HANDLE WriteHandle() const { return write_; }
  bool Running() const { return running_.load(); }
  // The sender's inbox waits this long: the receive time-out x 1,000 + 10,000 ms
  // (the margin of the gateway's waits).
  DWORD ReadTimeoutMs() const;
  int ExitCode() const { return exitCode_.load(); }

 private:
  explicit MscpGateway(SenderContext& ctx);
  void Thread();

  SenderContext& ctx_;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  std::atomic<DWORD> receiveSeconds_;
  const DWORD inboxMarginMs_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> exitCode_{GatewayExit::Ok};
  std::thread thread_;
};

}  // namespace ktr::snd
