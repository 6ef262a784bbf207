// The monitor's clock in the conversation tests: a ManualClock moves only by
// the monitor's own waits. Before one of those waits lets the clock move,
// the programs of the port's message catch up in real time (each wait
// bounded by the tests' wait bound):
// - a sender just started has put its letter or its reply into the record;
// - a sender whose reply the loops do not act on (it ended without an
//   answer) has ended;
// - while the monitor waits on a cancel program (its 300 ms looks while the
//   sender keeps its message up with a letter), the sender has been reached
//   and has ended, and the cancel program too.
// A sender that keeps its message up for the operator lets the clock move.
// So the clock stands for the monitor's time alone, however slowly the
// machine starts and runs the programs, and a test reads from it how long
// the monitor waited.
#pragma once
#include <cstdint>
#include <fstream>
#include <functional>
#include <utility>

#include "mon-lib/monitor.h"
#include "mon-lib/sndmsg/sndmsg.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"
#include "platform/testing/helpers.h"

namespace ktr::convtest {

// Waits (real time, bounded) until the programs of the message the calling
// thread has mapped for `port` have done what the monitor's wait of `ms`
// waits for.
inline void CatchUpWithSender(const ktr::mon::PortInfo* port, DWORD ms) {
  namespace Ofs = ktr::sndmsg::Ofs;
  ktr::FileMapping mapping =
      ktr::FileMapping::Open(ktr::mon::SndMsgMapName(port, GetCurrentThreadId()), ktr::MapAccess::Read);
  if (!mapping.Valid()) return;
  ktr::MappedView view = mapping.Map(ktr::MapAccess::Read);
  if (!view.Valid()) return;
  const auto& rec = *reinterpret_cast<const ktr::sndmsg::SndMsgRec*>(view.Data().data());
  const DWORD pid = rec.Word(Ofs::SndProcess);
  const ktr::DetachedProcess sender = pid != 0 ? ktr::DetachedProcess::Watch(pid) : ktr::DetachedProcess();
  const bool cancelling = ms == ktr::mon::kSenderPollMs && ktr::sndmsg::IsInterimLetter(rec.Int(Ofs::SndResult));
  if (cancelling) {
    // The cancel program puts its process id down before it acts; the
    // sender ends once it has acted.
    ktr::testing::WaitUntil([&] {
      if (!sender.HasEnded(0)) return false;
      DWORD cancel = 0;
      std::ifstream(ktr::SystemRoot() / "convpeer.cancel.pid") >> cancel;
      return cancel != 0 && ktr::DetachedProcess::Watch(cancel).HasEnded(0);
    });
    return;
  }
  if (pid == 0) return;
  ktr::testing::WaitUntil([&] {
    if (sender.HasEnded(0)) return true;
    const std::int32_t posted = rec.Int(Ofs::SndResult);
    if (posted == ktr::sndmsg::kNoResult) return false;
    return ktr::sndmsg::IsListedReply(rec.Word(Ofs::Reply)) || ktr::sndmsg::IsInterimLetter(posted);
  });
}

// Puts CatchUpWithSender in as the clock's sleep hook for the object's life;
// `also` (when given) runs after it at each wait, with the wait's time.
class SenderPace {
 public:
  SenderPace(ktr::ManualClock& clock, const ktr::mon::PortInfo* port, std::function<void(DWORD)> also = {})
      : clock_(clock), port_(port), also_(std::move(also)) {
    clock_.SetSleepHook([this](DWORD ms) {
      CatchUpWithSender(port_, ms);
      if (also_) also_(ms);
    });
  }
  ~SenderPace() { clock_.SetSleepHook(nullptr); }
  SenderPace(const SenderPace&) = delete;
  SenderPace& operator=(const SenderPace&) = delete;
  // What runs after the catch-up from now on (set while the monitor does not wait).
  void Also(std::function<void(DWORD)> also) { also_ = std::move(also); }

 private:
  ktr::ManualClock& clock_;
  const ktr::mon::PortInfo* port_;
  std::function<void(DWORD)> also_;
};

}  // namespace ktr::convtest
