// The port's watch thread: between jobs it owns the printer conversation,
// follows the printer's page progress (WATCH), sleeps between two looks
// (SLEEP), polls the idle printer (POLL) and ends the conversation once the
// release delay has passed (CLOSE).
#include <cstring>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/jobctl_internal.h"
#include "mon-lib/keepawake.h"
#include "mon-lib/trace.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"

namespace ktr::mon {

using namespace jobctl;

namespace {

// A step asks for its next state by storing a CHG_ value. ThreadMain strips this bit on its next
// pass, runs the entry work of that state and only then acts in it.
constexpr DWORD kChange = WatchState::PendingChange;
constexpr DWORD CHG_EXIT = kChange | WatchState::Exit;
constexpr DWORD CHG_IDLE = kChange | WatchState::Idle;
constexpr DWORD CHG_WATCH = kChange | WatchState::Watch;
constexpr DWORD CHG_SLEEP = kChange | WatchState::Sleep;
constexpr DWORD CHG_POLL = kChange | WatchState::Poll;
constexpr DWORD CHG_CLOSE = kChange | WatchState::Close;

// A long sleep is cut into slices of this many milliseconds so that a request is noticed between
// two of them.
constexpr DWORD kSleepStep = 100;
constexpr DWORD kPollInterval = 1000;
constexpr DWORD kFollowUpLost = kRunRebuildLost;  // 0x10
constexpr DWORD kFollowUpSame = kRunReopen;       // 0x20

// Takes tc.Section itself, so a caller must not already hold that lock.
void SetStatus(ThreadControl& tc, DWORD value) {
  std::lock_guard lock(tc.Section);
  tc.Status = value;
}

void Full(PortInfo* port, const char* text) {
  if (FullTrace(port)) TrcOut(port, text);
}

void RequestEvent(PortInfo* port) { EngineOf(*port).JobCtlRequestEvent(*port); }

// Sent and printed totals are cleared together, because ThreadWatch sleeps by their difference; a
// leftover on one side would distort it for the next conversation.
void ForgetPages(PortInfo* port) {
  port->JobCont->PrintedPage = 0;
  port->JobCont->AllJobPage = 0;
  port->State.PrintedPages = 0;
}

// Gives the printer up and goes IDLE (no job of the conversation is left).
void ReleaseToIdle(PortInfo* port) {
  // The release needs the conversation, so it comes before the socket is closed.
  KindReleasePrinter(port);
  KindSocketTransfer(port, PRT_SOCK_CLOSE);
  ForgetPages(port);
  SetStatus(*port->Thread, CHG_IDLE);
}

bool HasFlag(const ContJobEntry* e, DWORD flag) { return e && (e->Flags & flag); }

// The job that failed ends, and the conversation is opened again for the
// jobs behind it. True when the step is over (the state was set or stays
// WATCH); false to go on with the next state.
bool EndFailedJob(PortInfo* port) {
  // Each turn of the outer loop handles the job that is then current. A job that fails here too is
  // finished and the loop goes on with its successor, until one is resent, one is still in
  // progress or none is left.
  JobState& js = port->State;
  JobContBase& jc = *port->JobCont;
  for (;;) {
    // The current job is still between StartDocPort and EndDocPort: it ends there.
    if (HasFlag(jc.Cur, ContJobFlags::InProgress)) return true;
    js.Pending &= ~Pending::AbortJob;
    // No current entry, or one without flags, means that nothing is queued, so there is no job to
    // reopen the conversation for.
    if (!jc.Cur || jc.Cur->Flags == 0) {
      ReleaseToIdle(port);
      return true;
    }
    // An open conversation is reopened as it is, a lost one is rebuilt. A recorded break counts as
    // lost even while the session flag still says connected.
    DWORD code = Connected(port) ? kFollowUpSame : kFollowUpLost;
    if (js.Pending & Pending::ConnectionBroken) {
      js.Pending = 0;
      code = kFollowUpLost;
    }
    // A job flagged AddrChangedOther skips the reopening and goes straight to the resend.
    if (!HasFlag(jc.Cur, ContJobFlags::AddrChangedOther)) {
      if (KindRunCommand(port, code) == RunResult::Stop) {
        // AbortJob is set before the job is finished, and the next turn clears it again for the
        // job that follows.
        js.Pending |= Pending::AbortJob;
        FinishCurrentJob(port);
        continue;
      }
      if (!jc.Cur) {
        ReleaseToIdle(port);
        return true;
      }
    }
    // Resend the next job.
    for (;;) {
      js.Pending &= ~Pending::AbortJob;
      const ResendResult r = KindResendFromRecFile(port);
      if (r == ResendResult::More) continue;
      if (r == ResendResult::Failed) {
        js.Pending |= Pending::AbortJob;
        FinishCurrentJob(port);
        // The resend failed and the next job is flagged AddrChangedOther: it is resent at once,
        // without the run command that other jobs get from the outer loop.
        if (HasFlag(jc.Cur, ContJobFlags::AddrChangedOther)) continue;
      }
      break;
    }
    if (js.Decision == Decision::RestartFromPage) {
      KindRecoverAtEndDoc(port);
      if (js.Pending & Pending::AbortJob) FinishCurrentJob(port);
    }
    // AbortJob still set means the job just tried has failed as well, so the outer loop takes the
    // next one.
    if (!(js.Pending & Pending::AbortJob)) return false;
  }
}

}  // namespace

DWORD WatchSleepTime(DWORD pagesToCome) {
  // The division drops the odd page: 5 pages give 2000 ms, 9 give 4000 and 20 give 10000. More
  // pages printed than sent wraps to a huge count, which ends at the 10000 ms cap.
  if (pagesToCome < 5) return 1000;
  if (pagesToCome <= 20) return (pagesToCome / 2) * 1000;
  return 10000;
}

// One look at the printer: query its status, act on the reply, check for a stall, then choose
// SLEEP while a job is queued or POLL when none is. Failures on the way set AbortJob, which skips
// the later stages and leads to EndFailedJob.
void ThreadWatch(PortInfo* port, DWORD* sleepTime) {
  ThreadControl& tc = *port->Thread;
  JobContBase& jc = *port->JobCont;
  JobState& js = port->State;
  // Normally the run command works on the reply to the status query; after a lost connection that
  // the operator wants continued, this becomes the rebuild code.
  DWORD code = protocol::PRT_REQ_ICTL;
  Full(port, "Wtch-thread Status:WATCH         ");
  if (!(js.Pending & Pending::AbortJob)) {
    if (!KindExchange(port, protocol::PRT_REQ_ICTL, protocol::NP_COMPOSE_POLL0)) {
      // A socket error means the connection is lost and the operator is asked; any other failed
      // exchange ends the job without asking.
      if (port->Conn.SockError != 0) {
        js.Pending |= Pending::ConnectionBroken;
        SockFailureEvent(port);
        if (SndMsgRec* rec = port->MsgRec) {
          rec->SetWord(SndMsgOfs::ErrKind, 3020);
          rec->SetWord(SndMsgOfs::SubKind, 0);
          std::memset(rec->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
        }
        port->Conn.SockError = 0;
        // Old marks and the old decision are cleared so that the test after the conversation sees
        // only the operator's answer.
        js.Pending = 0;
        js.Decision = 0;
        if (WatchThreadStopping(port)) return;
        const ConverseResult r = PrtMsgConverse(port);
        if (r == ConverseResult::Decided && (js.Decision == Decision::Continue || js.Decision == Decision::RestartFromPage ||
                       js.Decision == Decision::RestartFromPage5)) {
          js.Switched = 0;
          code = kFollowUpLost;
        } else {
          js.Pending |= Pending::AbortJob;
          FinishCurrentJob(port);
        }
      } else {
        RequestEvent(port);
        js.Pending |= Pending::AbortJob;
        FinishCurrentJob(port);
      }
    }
  }
  // ClosePort broke the conversation off: it is the close's to end.
  if (WatchThreadStopping(port)) return;
  if (!(js.Pending & Pending::AbortJob)) {
    // Kept to tell, after the run command, whether the printed page count has moved.
    const DWORD before = js.PrintedPages;
    const RunResult r = KindRunCommand(port, code);
    if (r == RunResult::Stop) {
      js.Pending |= Pending::AbortJob;
      FinishCurrentJob(port);
    } else if (r == RunResult::Rebuilt) {
      // After a rebuild the queued data is sent again piece by piece, until the record file
      // reports something other than More.
      ResendResult resend;
      while ((resend = KindResendFromRecFile(port)) == ResendResult::More) {
      }
      if (resend == ResendResult::Failed) {
        js.Pending |= Pending::AbortJob;
        FinishCurrentJob(port);
        if (HasFlag(jc.Cur, ContJobFlags::AddrChangedOther)) {
          // The mark belonged to the job that failed. Left set, it would send the job now being
          // resent into EndFailedJob.
          js.Pending &= ~Pending::AbortJob;
          while (KindResendFromRecFile(port) == ResendResult::More) {
          }
        }
      }
      if (js.Decision == Decision::RestartFromPage) {
        KindRecoverAtEndDoc(port);
        if (js.Pending & Pending::AbortJob) FinishCurrentJob(port);
      }
    }
    // The printer shows no page progress while jobs are queued.
    if (jc.Cur && r == RunResult::GoOn && js.PrintedPages == before) {
      // Zero means no stall is being timed. The first look without progress only notes the time; a
      // later one ends the jobs once more than kStallLimit has passed since then.
      if (tc.StallTick == 0) {
        tc.StallTick = GetTickCount();
      } else if (GetTickCount() - tc.StallTick > kStallLimit) {
        EndAllContJobs(port);
        if (jc.Last) jc.Last->Flags |= ContJobFlags::FinishRegardless;
        TrcPageTotal(port, 0);
        // Leads into EndFailedJob below, which releases the printer when the queue is empty.
        js.Pending |= Pending::AbortJob;
      }
    } else {
      // Page progress, an empty queue or another result of the run command starts the stall timing
      // afresh.
      tc.StallTick = 0;
    }
  }
  if (WatchThreadStopping(port)) return;
  if ((js.Pending & Pending::AbortJob) && EndFailedJob(port)) return;

  // The choice between POLL and SLEEP is stored under the lock that also guards the requests.
  std::lock_guard lock(tc.Section);
  if (!jc.Cur) {
    tc.Status = CHG_POLL;
  } else {
    *sleepTime = WatchSleepTime(jc.AllJobPage - jc.PrintedPage);
    tc.Status = CHG_SLEEP;
  }
}

// Makes one poll and leaves the status at POLL when the printer answers well, so ThreadMain calls
// it again until the delay counted from pollStart is over.
void ThreadPoll(PortInfo* port, DWORD pollStart) {
  ThreadControl& tc = *port->Thread;
  Full(port, "Wtch-thread Status:POLL          ");
  // Computed in 64 bits: in 32 bits a delay of 4294968 seconds would wrap to 704 ms.
  const std::uint64_t delay = std::uint64_t{port->Port().PrtRelsDelayTime} * 1000;
  if (GetTickCount() - pollStart >= delay) {
    SetStatus(tc, CHG_CLOSE);
    return;
  }
  if (KindExchange(port, protocol::PRT_REQ_ICTL, protocol::NP_COMPOSE_POLL0)) {
    // A reply that does not decode to 1 ends the conversation early, in the orderly way through
    // CLOSE.
    if (KindDecodeReply(port, protocol::PRT_REQ_ICTL) == 1) {
      Sleep(kPollInterval);
      return;
    }
    SetStatus(tc, CHG_CLOSE);
    return;
  }
  if (port->Conn.SockError != 0)
    SockFailureEvent(port);
  else
    RequestEvent(port);
  // The connection is given up without CLOS or RELS; its socket is closed.
  KindSocketTransfer(port, PRT_SOCK_CLOSE);
  port->State.SessionFlags &= ~SessionFlags::Connected;
  ForgetPages(port);
  SetStatus(tc, CHG_IDLE);
}

namespace {
// The port whose watch thread this thread is (none on other threads), and
// the thread's stop request.
thread_local const PortInfo* tWatchedPort = nullptr;
// Being per thread, the token lets code shared with the spooler's threads ask WatchThreadStopping:
// there the answer is false, even while the watch thread is being stopped.
thread_local ktr::StopToken tWatchStop;
}  // namespace

bool jobctl::OnWatchThread(const PortInfo* port) { return port && tWatchedPort == port; }

bool WatchThreadStopping(const PortInfo* port) { return jobctl::OnWatchThread(port) && tWatchStop.StopRequested(); }

// Each pass waits if needed, takes a request or a pending change under the lock, acknowledges a
// request through EditEvent and then runs one step of the resulting state. Steps run without the
// lock, so a request can be posted meanwhile and is taken on the next pass.
DWORD ThreadMain(PortInfo* port, ktr::StopToken stop) {
  ThreadControl& tc = *port->Thread;
  tWatchedPort = port;
  tWatchStop = stop;
  TrcOut(port, "Wtch-thread start                ");
  DWORD sleepTime = 0;
  DWORD slept = 0;
  DWORD pollStart = 0;
  bool skipWait = false;
  for (;;) {
    if (stop.StopRequested()) return 0;
    if (!skipWait) {
      // Resting states block until a wake. A posted REQ_IDLE or REQ_EXIT also blocks, for the wake
      // that belongs to it; working states only glance at the events and go on.
      DWORD timeout;
      {
        std::lock_guard lock(tc.Section);
        const DWORD s = tc.Status;
        const DWORD r = tc.ReqStatus;
        // SINGLE is set while the thread is blocked in its IDLE wait; should
        // it be set while the thread is between two waits, the thread blocks
        // as in IDLE instead of turning until the job's end.
        if (s == WatchState::Exit || s == WatchState::Idle || s == WatchState::Single)
          timeout = INFINITE;
        else if (r == WatchRequest::REQ_IDLE || r == WatchRequest::REQ_EXIT)
          timeout = INFINITE;
        else
          timeout = 0;
      }
      const DWORD w = WaitForMultiple({tc.WtchEvent.get(), stop.StopEvent()}, timeout);
      if (w == WAIT_OBJECT_0 + 1) return 0;  // asked to end at once
      if (Connected(port)) SetExecutionStateByName(port->OsKind, kKeepAwake);
      if (w == WAIT_FAILED) {
        const DWORD error = GetLastError();
        TraceCode(port, "Wtch-thread wait: FALSE -> %04d  ", error);
        PortStringsEvent(port, Fmt("%X", error), "WaitForSingleObject is failed for Watch-thread : ThreadMain  ",
                         true);
        // CHG_EXIT is tested first below, so a failed wait ends the thread even when a request is
        // pending.
        SetStatus(tc, CHG_EXIT);
      }
    }
    skipWait = false;

    bool acknowledge = false;
    {
      std::lock_guard lock(tc.Section);
      const DWORD s = tc.Status;
      const DWORD r = tc.ReqStatus;
      // Noted before the branches clear ReqStatus, as EditEvent is set only after the lock is
      // released.
      acknowledge = r != WatchRequest::None;
      // A request taken without waiting for its wake (after a step that went
      // on at once) takes the wake with it: the next wait is not woken by it.
      if (acknowledge) tc.WtchEvent->Reset();
      // Requests come before pending changes: if a step left CHG_SLEEP and REQ_IDLE has arrived,
      // the thread goes IDLE and the change is dropped.
      if (s == CHG_EXIT) {
        Full(port, "Wtch-thread Status:CHG_EXIT      ");
        tc.Status = WatchState::Exit;
        tc.ReqStatus = WatchRequest::None;
      } else if (r > WatchRequest::REQ_EXIT) {
        PortStringsEvent(port, Fmt("%X", r), "Invalid ReqStatus : ThreadMain ", true);
        TrcOut(port, "Wtch-thread Req_Status:REQ_EXIT  ");
        tc.Status = WatchState::Exit;
        tc.ReqStatus = WatchRequest::None;
      } else if (r == WatchRequest::REQ_IDLE) {
        Full(port, "Wtch-thread Req_Status:REQ_IDLE  ");
        tc.StallTick = 0;
        tc.Status = WatchState::Idle;
        tc.ReqStatus = WatchRequest::None;
      } else if (r == WatchRequest::REQ_WATCH) {
        Full(port, "Wtch-thread Req_Status:REQ_WATCH ");
        tc.Status = WatchState::Watch;
        tc.ReqStatus = WatchRequest::None;
      } else if (r == WatchRequest::REQ_EXIT) {
        Full(port, "Wtch-thread Req_Status:REQ_EXIT  ");
        tc.Status = WatchState::Exit;
        tc.ReqStatus = WatchRequest::None;
      } else if (s & kChange) {
        const DWORD t = s & ~kChange;
        switch (t) {
          case WatchState::Exit:
            Full(port, "Wtch-thread Status:CHG_EXIT      ");
            break;
          case WatchState::Idle:
            Full(port, "Wtch-thread Status:CHG_IDLE      ");
            tc.StallTick = 0;
            break;
          case WatchState::Watch:
            Full(port, "Wtch-thread Status:CHG_WATCH     ");
            break;
          case WatchState::Sleep:
            Full(port, "Wtch-thread Status:CHG_SLEEP     ");
            Full(port, "Wtch-thread Status:SLEEP         ");
            break;
          case WatchState::Poll:
            Full(port, "Wtch-thread Status:CHG_POLL      ");
            // Taken once on entering POLL, so the release delay runs from there and not from the
            // latest poll.
            pollStart = GetTickCount();
            break;
          case WatchState::Close:
            Full(port, "Wtch-thread Status:CHG_CLOSE     ");
            break;
          default:
            PortStringsEvent(port, Fmt("%X", t), "Invalid Status : ThreadMain ", true);
            Full(port, "Wtch-thread Status:CHG_EXIT      ");
            tc.Status = WatchState::Exit;
            break;
        }
        // A value above Close is not adopted, which keeps the Exit set in the default branch.
        if (t <= WatchState::Close) tc.Status = t;
      }
    }
    if (acknowledge) tc.EditEvent->Set();

    switch (tc.Status) {
      case WatchState::Exit:
        TrcOut(port, "Wtch-thread Status:EXIT          ");
        TrcOut(port, "Wtch-thread end                  ");
        // Set here as well because the thread can end without a request, and then nothing was
        // acknowledged above.
        tc.EditEvent->Set();
        SetExecutionStateByName(port->OsKind, kMaySleep);
        return 0;
      case WatchState::Idle:
        Full(port, "Wtch-thread Status:IDLE          ");
        SetExecutionStateByName(port->OsKind, kMaySleep);
        break;
      case WatchState::Watch:
        ThreadWatch(port, &sleepTime);
        break;
      case WatchState::Sleep:
        Sleep(kSleepStep);
        // A sleepTime of 2000 takes 20 passes of 100 ms, each of which looks for requests first.
        slept += kSleepStep;
        if (sleepTime <= slept) {
          SetStatus(tc, CHG_WATCH);
          slept = 0;
        }
        break;
      case WatchState::Poll:
        ThreadPoll(port, pollStart);
        break;
      case WatchState::Close:
        TrcOut(port, "Wtch-thread Status:CLOSE         ");
        if (Connected(port)) {
          KindFinishJob(port);
          KindReleasePrinter(port);
          KindSocketTransfer(port, PRT_SOCK_CLOSE);
        }
        ForgetPages(port);
        SetStatus(tc, CHG_IDLE);
        break;
      default:
        break;
    }

    // CHG_IDLE, CHG_CLOSE and CHG_EXIT are taken up at once, without passing through the wait.
    const DWORD s = tc.Status;
    if ((s & kChange) && s != CHG_WATCH && s != CHG_SLEEP && s != CHG_POLL) skipWait = true;
  }
}

}  // namespace ktr::mon
