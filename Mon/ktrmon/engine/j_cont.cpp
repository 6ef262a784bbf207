// Continuous sending on a J port: the queued jobs' end as the printer
// confirms their pages, the re-send of their pages from their data files,
// and the J kind's steps in the job control's job delete.
#include "engine/j_cont.h"

#include <cstring>
#include <mutex>
#include <string>

#include "engine/j_conv.h"
#include "engine/j_job.h"
#include "engine/j_kind.h"
#include "engine/req/cg_preload.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/recovery.h"
#include "platform/base/time.h"

namespace ktr::j {

using namespace ktr::mon;
using namespace ktr::protocol;

namespace {

bool Failed(PortInfo* port) { return (port->State.Pending & Pending::AbortJob) != 0; }
bool Restore(const ContJobEntry* e) { return e && (e->Flags & ContJobFlags::AddrChangedOther); }

bool Continued(DWORD d) {
  return d == Decision::Continue || d == Decision::RestartFromPage || d == Decision::RestartFromPage5;
}

// The current queued job ends (failed or complete) and the port's page
// position becomes the pages of the finished jobs.
void EndCurrent(PortInfo* port) {
  JJobDelete(port);
  if (port->JobCont) port->State.PrintedPages = port->JobCont->PrintedPage;
}

ContJobEntry* Before(const JobContBase& jc, const ContJobEntry* entry) {
  ContJobEntry* e = jc.Head;
  for (DWORD i = 0; e && i < jc.JobMax; ++i) {
    ContJobEntry* next = NextInRing(jc, e);
    if (next == entry) return e;
    e = next;
  }
  return jc.Last;
}

// The pages of the current queued job are sent again (SendPageDispatch)
// while it asks for more; a failed job ends and the next is taken. True
// when the loop left `entry` current.
bool ResendLoop(PortInfo* port, ContJobEntry* entry) {
  JobState& js = port->State;
  JobContBase& jc = *port->JobCont;
  for (;;) {
    const ResendResult s = EngineOf(*port).ResendFromRecFile(*port);
    if (s == ResendResult::Failed) {
      js.Pending |= Pending::AbortJob;
      EndCurrent(port);
      if (jc.Cur == entry) return true;
      if (!Restore(jc.Cur)) return false;
      js.Pending &= ~Pending::AbortJob;
      continue;
    }
    if (s == ResendResult::More && jc.Cur != entry) continue;
    return jc.Cur == entry;
  }
}

// One run of the state machine with its resend loop and the recovery at a
// restart decision. True when `entry` became current.
bool RunAndResend(PortInfo* port, ContJobEntry* entry, DWORD run) {
  JobState& js = port->State;
  JobContBase& jc = *port->JobCont;
  const DWORD r = JPrtRunCommand(port, run);
  if (r == 0) {
    js.Pending |= Pending::AbortJob;
    EndCurrent(port);
    return jc.Cur == entry;
  }
  if (r == 2 && ResendLoop(port, entry)) return true;
  if (js.Decision == Decision::RestartFromPage) {
    JEndJob(port, 1);
    if (Failed(port)) EndCurrent(port);
  }
  return jc.Cur == entry;
}

}  // namespace

void JCountQueuedPages(PortInfo* port, std::uint32_t before, std::uint32_t after) {
  if (after == before || !ContSendActive(port) || !port->JobCont || !port->JobCont->Last) return;
  JobContBase& jc = *port->JobCont;
  jc.AllJobPage += after - before;
  jc.Last->JobPages = after;
}

int JSendDataFile(PortInfo* port) { return JResendLoop(port) == JResend::Failed ? 0 : 1; }

void JJobDelete(PortInfo* port) { KtrJobDelete(port); }

void JQueuedJobEnded(PortInfo* port, bool newest) {
  if (port->MonInfo) req::CgBusyRelease(port->MonInfo->ShareInfo, port);
  if (!ContSendActive(port) || !port->Job || !port->Job->Kind) return;
  Part(port).KeptFormMark = 0;
  if (!newest) return;
  // The newest job's paper is what the printer holds now.
  JJobState& j = JobOf(port);
  const JParseState& s = j.CurrentParse ? *j.CurrentParse : j.Parse;
  std::lock_guard lock(MonitorLock());
  std::memcpy(port->State.PrinterCode, s.LoadedPaper.data(), kPaperRecordSize);
  const std::u16string folder = AcctFallbackFolder(port);
  const std::u16string key(TextOf(port->Job->Target.TargetAddress, 256));
  WriteRecoveryIni(port, folder.c_str(), key.c_str());
}

void JEndContJobsTo(PortInfo* port, ContJobEntry* entry) {
  if (!ContSendActive(port) || !port->JobCont) return;
  JobContBase& jc = *port->JobCont;
  JobState& js = port->State;
  if (!jc.Cur || jc.Cur == entry) return;
  if (Failed(port)) {
    EndCurrent(port);
    if (jc.Cur == entry || !jc.Cur) return;
  }
  // The jobs before the given one are the queue meanwhile; the given job
  // counts one page more, so that it is not ended with them.
  ContJobEntry* const newest = jc.Last;
  jc.Last = Before(jc, entry);
  if (entry) entry->JobPages += 1;
  DWORD run = PRT_REQ_ICTL;
  DWORD lastPrinted = js.PrintedPages;
  DWORD stallStart = GetTickCount();
  for (;;) {
    // The printer is asked about its pages until the jobs before the given
    // one are confirmed printed.
    while (!Failed(port) && jc.Cur && jc.Cur != entry) {
      if (SendPage(port, PRT_REQ_ICTL, NP_COMPOSE_POLL0) != 1) {
        if (port->Conn.SockError == 0) {
          JRequestEvent(port);
          js.Pending |= Pending::AbortJob;
        } else {
          js.Pending |= Pending::ConnectionBroken;
          SockFailureEvent(port);
          JSetMessage(port, 3020, js.PrintedPages, js.PrintedPages + 1);
          port->Conn.SockError = 0;
          js.Pending = 0;
          js.Decision = 0;
          if (PrtMsgConverse(port) == ConverseResult::Decided && Continued(js.Decision)) {
            js.Switched = 0;
            run = kJRunReopen;
          } else {
            js.Pending |= Pending::AbortJob;
          }
        }
        if (Failed(port)) {
          EndCurrent(port);
          break;
        }
      }
      if (jc.Cur == entry) break;
      if (RunAndResend(port, entry, run)) break;
      run = PRT_REQ_ICTL;
      if (Failed(port)) break;
      if (js.PrintedPages != lastPrinted) {
        lastPrinted = js.PrintedPages;
        stallStart = GetTickCount();
      } else if (GetTickCount() - stallStart > kStallLimit) {
        // A printer that confirms no page for a minute does not keep the
        // caller here: the jobs before the given one end regardless.
        if (jc.Last) jc.Last->Flags |= ContJobFlags::FinishRegardless;
        TrcPageTotal(port, 0);
        stallStart = GetTickCount();
      } else {
        Sleep(WatchSleepTime(jc.AllJobPage - jc.PrintedPage));
      }
    }
    if (!Failed(port) || !jc.Cur || jc.Cur == entry) break;
    // The failed job is over: the session is opened again for the next one.
    js.Pending &= ~Pending::AbortJob;
    DWORD word = kJRunReopen;
    if (js.Pending & Pending::ConnectionBroken)
      js.Pending = 0;
    else if (js.SessionFlags & SessionFlags::Connected)
      word = kJRunReconnect;
    if (Restore(jc.Cur)) {
      if (ResendLoop(port, entry)) break;
      continue;
    }
    if (RunAndResend(port, entry, word)) break;
    run = PRT_REQ_ICTL;
  }
  jc.Last = newest;
  if (entry) entry->JobPages = entry->JobPages > 0 ? entry->JobPages - 1 : 0;
}

}  // namespace ktr::j
