// The registration thread: the client's own mailslot, its registration on
// the service's panel mailslot (again whenever the service has gone away
// and come back), the service's records read from its mailslot, and the
// unregistration at its end.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/Zt4kpmsg/pmsg_errors.h"
#include "Mon-srv/Zt4kpmsg/pmsg_records.h"

namespace zt4kpmsg {

// The process id of the running message management service, 0 when it does
// not run (the service control's status of "Message Service(ZT4K)").
DWORD LocalServiceProcessId();

class Registration {
 public:
  struct Hooks {
    std::function<PanelSession()> session;                  // the session block, read under its lock
    std::function<bool()> registered;                       // the panel is told (re-read settings); false: not told
    std::function<bool(const ServerNotice&)> serverNotice;  // the panel is told; false: not told
    std::function<void(const std::array<BYTE, 16>&)> uniqueId;
    std::function<bool(const KLOR_SENDER&)> writerIsService;
    std::function<void(std::span<const BYTE>, DWORD kind)> trace;  // mailslot-write and -read records
    std::function<void(const ErrorReport&)> fatal;
  };
  // The read time-out of the client's mailslot: one round of the thread.
  static constexpr DWORD kRoundMs = 500;

  explicit Registration(Hooks hooks) : hooks_(std::move(hooks)) {}
  ~Registration() { Stop(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Stops a running thread first, then starts it again.
  void Start();
  // Sets the stop word and waits for the thread (it unregisters).
  void Stop();

  // 0, -1 (the service's mailslot could not be opened or written), -2, -3.
  int RegisterPanel(bool registering);
  // One record of the service: 0, -1, -2, -3, -4.
  int ReadPanelMslot(HANDLE own);

  // What tests watch: rounds begun, registration records written and the
  // round of the last one, records dropped because of their writer.
  std::uint64_t Rounds() const { return rounds_.load(); }
  std::uint64_t RegistrationsWritten() const { return written_.load(); }
  std::uint64_t LastRegistrationRound() const { return lastRound_.load(); }
  std::uint64_t Dropped() const { return dropped_.load(); }
  // Unique-id records taken: the service answers each new registration with one.
  std::uint64_t UniqueIdsTaken() const { return uniqueIds_.load(); }
  int Result() const { return result_.load(); }

 private:
  int ThreadMain();

  Hooks hooks_;
  std::mutex lock_;  // the registration block
  bool needed_ = true;
  std::vector<BYTE> lastRecord_;
  std::atomic<DWORD> stopWord_{0};
  std::thread thread_;
  std::atomic<std::uint64_t> rounds_{0}, written_{0}, lastRound_{0}, dropped_{0}, uniqueIds_{0};
  std::atomic<int> result_{0};
};

}  // namespace zt4kpmsg
