// First forms of the routines of continuous sending and of the spooler job
// control that the job control and the watch thread rely on: finishing the
// printed jobs of a kept conversation oldest first (TrcPageTotal), ending the
// queued jobs (EndContJobs, EndAllContJobs) and finishing one job
// (KtrJobDelete). The finish of a job here does the conversation's part only:
// its pages join PrintedPage, its job count is given back and its slot is
// cleared; the spooler's job, the accounting and the notices are not touched.
#include "mon-lib/conn/conn.h"
#include "mon-lib/conn/pending_services.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/jobctl_internal.h"
#include "mon-lib/trace.h"

namespace ktr::mon {

using namespace jobctl;

namespace {

// Empties the slot for reuse. The entry keeps its pointers to the page and count areas; the
// records behind them are reset in place. JobPages is lost here, so a caller that needs it reads
// it first.
void ClearSlot(ContJobEntry& e) {
  e.JobId = 0;
  e.Copies = 0;
  e.JobPages = 0;
  e.ResumePage = 0;
  e.Flags = 0;
  e.RecFileName[0] = u'\0';
  e.JobAttr1 = 0;
  e.JobAttr2 = 0;
  *static_cast<PageAreaRecord*>(e.PageArea) = {};
  *static_cast<CountAreaRecord*>(e.CountArea) = {};
}

// Picks the run code for going on after a dropped job. It is not a plain query: after a broken
// connection it clears the whole of Pending, so a second call would answer kRunReopen.
DWORD FollowUpCode(JobState& js) {
  if (js.Pending & Pending::ConnectionBroken) {
    js.Pending = 0;
    return kRunRebuildLost;
  }
  return kRunReopen;
}

}  // namespace

void KtrJobDelete(PortInfo* port) {
  JobContBase* jc = port->JobCont;
  if (!jc || !jc->Cur) return;
  ContJobEntry* e = jc->Cur;
  // Has to come before ClearSlot, which zeroes JobPages.
  jc->PrintedPage += e->JobPages;
  if (jc->JobCountSem) jc->JobCountSem->Release(1);
  const bool wasLast = e == jc->Last;
  ClearSlot(*e);
  // Finishing the newest job leaves no current entry; Last itself is not moved. EndContJobs relies
  // on this when it sets Last to an earlier entry for a while.
  jc->Cur = wasLast ? nullptr : NextInRing(*jc, e);
  if (!jc->Cur) {
    UseOwnAreas(port);
  } else {
    port->EventStrings[1] = jc->Cur->MsgRec->Text(SndMsg::PrinterName);
    port->EventStrings[2] = jc->Cur->MsgRec->Text(SndMsg::DocumentName);
  }
}

// KtrJobDelete adds the pages to the conversation's total only; the port's own count is brought
// level with it here.
void FinishCurrentJob(PortInfo* port) {
  KtrJobDelete(port);
  if (port->JobCont) port->State->PrintedPages = port->JobCont->PrintedPage;
}

bool ContSendHasCurrentEntry(PortInfo* port) {
  return ContSendActive(port) && port->JobCont && port->JobCont->Cur != nullptr;
}

// Finishes jobs from the oldest on while the printed count covers them. With PrintedPage 10, two
// jobs of 5 pages and 18 pages printed, the first needs 15 and can go; the second needs 20 and
// stays.
void TrcPageTotal(PortInfo* port, int replyClass) {
  if (!ContSendActive(port)) return;
  JobContBase& jc = *port->JobCont;
  JobState& js = *port->State;
  while (ContJobEntry* e = jc.Cur) {
    const DWORD saved = js.PrintedPages;
    DWORD keep = 0;
    const DWORD total = jc.PrintedPage + e->JobPages;
    const bool spoolerEnded = (e->Flags & ContJobFlags::DataComplete) &&
                              (e->Flags & (ContJobFlags::SpoolPaused | ContJobFlags::SpoolDeleting |
                                           ContJobFlags::SpoolRestart));
    if (spoolerEnded || (e->Flags & ContJobFlags::FinishRegardless)) {
      // A job the spooler has ended may never reach its page count, so it is taken as fully
      // printed. The test below still wants DataComplete, even with FinishRegardless.
      js.PrintedPages = total;
      keep = total;
    }
    const DWORD pageFlags = static_cast<PageAreaRecord*>(e->PageArea)->Flags;
    // One unmet condition ends the whole walk, since a later job may not finish before an older
    // one. At an exact page match the newest job also waits for reply class 0.
    if (js.PrintedPages < total || !(e->Flags & ContJobFlags::DataComplete) ||
        (js.PrintedPages == total && replyClass != 0 && e == jc.Last) ||
        e->ResumePage > e->MsgRec->Word(SndMsgOfs::AllPage) || js.Decision == Decision::RestartFromPage ||
        ((pageFlags & PageAreaFlags::EndBanner) && !(pageFlags & PageAreaFlags::EndBannerCounted)))
      return;
    if (FullTrace(port)) {
      TrcOut(port, "JobTotalPage=%04d                ", 0, TrcKind::Format, e->JobPages);
      TrcOut(port, "AllJobPage  =%04d                ", 0, TrcKind::Format, jc.AllJobPage);
    }
    // With page flags set, only a forced total is carried over; otherwise keep is 0 and the saved
    // count stands.
    const DWORD result = pageFlags == 0 ? js.PrintedPages : keep;
    js.PrintedPages = saved;
    KtrJobDelete(port);
    if (result != 0) js.PrintedPages = result;
    if (FullTrace(port)) TrcOut(port, "PrintedPage =%04d                ", 0, TrcKind::Format, jc.PrintedPage);
  }
}

// Ends the queued jobs ahead of the newest, which stays in the ring.
void EndContJobs(PortInfo* port) {
  if (!ContSendActive(port)) return;
  JobContBase& jc = *port->JobCont;
  JobState& js = *port->State;
  if (!jc.Cur || jc.Cur == jc.Last) return;
  ContJobEntry* newest = jc.Last;
  // The last entry to end here: the current one if its AddrChanged flag is set, else the one just
  // before the newest.
  ContJobEntry* stop = jc.Cur;
  if (!(jc.Cur->Flags & ContJobFlags::AddrChanged)) {
    while (NextInRing(jc, stop) != newest) stop = NextInRing(jc, stop);
  }
  // Last is cut back for the loop, so finishing the stop entry leaves Cur null. The loop is left
  // by break only, because Last must be restored after it.
  jc.Last = stop;
  for (;;) {
    KindFinishJob(port);
    if ((js.Pending & Pending::AbortJob) && jc.Cur != stop) {
      // The current job ended abnormally: open the conversation again and
      // resend the jobs behind it.
      for (;;) {
        FinishCurrentJob(port);
        js.Pending &= ~Pending::AbortJob;
        // A result of 0 counts as failure: AbortJob is set again and the next turn drops the
        // following job too, until the stop entry is reached.
        if (PrtRunCommand(port, FollowUpCode(js)) == 0) {
          js.Pending |= Pending::AbortJob;
          if (jc.Cur == stop || !jc.Cur) break;
          continue;
        }
        if (jc.Cur == newest || !jc.Cur) break;
        int r;
        // Result 2 asks for another call.
        while ((r = KindResendFromRecFile(port)) == 2 && jc.Cur != newest) {
        }
        if (r == 0) {
          js.Pending |= Pending::AbortJob;
          FinishCurrentJob(port);
        }
        if (!(js.Pending & Pending::AbortJob) || !jc.Cur) break;
      }
    } else {
      break;
    }
    if (!jc.Cur || (jc.Cur->Flags & ContJobFlags::AddrChangedOther) || jc.Cur == newest) break;
  }
  jc.Last = newest;
  // Runs after Last is restored, so dropping the stop entry moves Cur on to the newest job instead
  // of to null.
  if (jc.Cur && jc.Cur != newest && (js.Pending & Pending::AbortJob)) {
    FinishCurrentJob(port);
    js.Pending &= ~Pending::AbortJob;
  }
}

// Works like EndContJobs but without a stop entry: it goes on up to Last, and returns as soon as
// KindFinishJob leaves no AbortJob.
void EndAllContJobs(PortInfo* port) {
  if (!ContSendActive(port)) return;
  JobContBase& jc = *port->JobCont;
  JobState& js = *port->State;
  for (;;) {
    KindFinishJob(port);
    if (!(js.Pending & Pending::AbortJob)) return;
    for (;;) {
      if (!jc.Cur || jc.Cur == jc.Last) return;  // the newest job is left to its own end
      FinishCurrentJob(port);
      // The next job is paused or being deleted, so nothing is reopened for it; AbortJob stays set
      // for the caller.
      if (jc.Cur && (jc.Cur->Flags & (ContJobFlags::SpoolPaused | ContJobFlags::SpoolDeleting))) {
        js.Pending |= Pending::AbortJob;
        return;
      }
      js.Pending &= ~Pending::AbortJob;
      // The order matters: for an entry with AddrChangedOther neither the run command nor
      // FollowUpCode, which may clear Pending, is called.
      if (jc.Cur && !(jc.Cur->Flags & ContJobFlags::AddrChangedOther) &&
          PrtRunCommand(port, FollowUpCode(js)) == 0) {
        js.Pending |= Pending::AbortJob;
        continue;
      }
      if (jc.Cur && jc.Cur != jc.Last) {
        int r;
        while ((r = KindResendFromRecFile(port)) == 2 && jc.Cur != jc.Last) {
        }
        if (r == 0) {
          js.Pending |= Pending::AbortJob;
          if (jc.Cur == jc.Last) return;
          FinishCurrentJob(port);
        }
      }
      // Without AbortJob the recovery is over, and the outer loop goes on to finish the job now
      // current.
      if (!(js.Pending & Pending::AbortJob)) break;
    }
    if (!jc.Cur || (jc.Cur->Flags & ContJobFlags::AddrChangedOther) || jc.Cur == jc.Last) return;
  }
}

}  // namespace ktr::mon
