// Continuous sending: finishing the printed jobs of a kept conversation
// oldest first (TrcPageTotal), ending the queued jobs (EndContJobs,
// EndAllContJobs) and the slots the jobs live in. The finish of one job is
// the spooler job control's KtrJobDelete (jobdelete.cpp).
#include <algorithm>

#include "mon-lib/conn/conn.h"
#include "mon-lib/chgprt.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/jobctl_internal.h"
#include "mon-lib/trace.h"

namespace ktr::mon {

using namespace jobctl;

namespace {

// Takes the ConnectionBroken mark with it: all the pending bits are cleared along with it, so a
// second call gives kRunReopen unless the connection is marked broken again.
DWORD FollowUpCode(JobState& js) {
  if (js.Pending & Pending::ConnectionBroken) {
    js.Pending = 0;
    return kRunRebuildLost;
  }
  return kRunReopen;
}

}  // namespace

// Next is left alone because it is the slot's place in the ring. MsgRec, LibWork and PrinterName
// also keep their old contents.
void ClearSlot(ContJobEntry& e) {
  e.JobId = 0;
  e.Copies = 0;
  e.JobPages = 0;
  e.ResumePage = 0;
  e.Flags = 0;
  e.RecFileName[0] = u'\0';
  e.Emulation = 0;
  e.JobAttr1 = 0;
  e.JobAttr2 = 0;
  e.PageArea = {};
  e.CountArea = {};
  e.ResendFile.reset();
}

// PrintedPages counts over the whole conversation, so the pages of the finished jobs are taken off
// first. With 10 pages finished and 17 printed, the current job has 7 pages out.
void SetRestartPage(PortInfo* port, DWORD* copyIndex) {
  if (!ContSendHasCurrentEntry(port) || !port->MsgRec) return;
  JobContBase& jc = *port->JobCont;
  ContJobEntry& cur = *jc.Cur;
  SndMsgRec& rec = *port->MsgRec;
  // The pages of the current job already printed (none when the printer's
  // count is behind the finished jobs).
  const DWORD printed = port->State.PrintedPages;
  const DWORD done = printed > jc.PrintedPage ? printed - jc.PrintedPage : 0;
  const DWORD perCopy = rec.Word(SndMsgOfs::AllPage);
  DWORD stp = done;
  if (cur.Copies > 1 && (cur.Flags & ContJobFlags::CopiesPaged)) {
    // For three copies of 5 pages, 7 pages done give copy index 1 (counted from 0), StpPage 2 and
    // RestartPage 3. The test for 0 avoids a division by zero when AllPage is not set.
    stp = perCopy ? done % perCopy : done;
    if (copyIndex) *copyIndex = perCopy ? done / perCopy : 0;
  } else if (cur.Copies > 1) {
    if (copyIndex) *copyIndex = 0;
  } else if (rec.Word(SndMsgOfs::ErrKind) == 1100 && stp > 0) {
    // The last page counted is offered again: 7 pages done give StpPage 6 and RestartPage 7. The
    // stp > 0 test above keeps the unsigned value from wrapping.
    stp -= 1;
  }
  rec.SetWord(SndMsgOfs::StpPage, stp);
  rec.SetWord(SndMsgOfs::RestartPage, stp + 1);
}

// Expects PrintedPages to hold a page within the current job, or within the copy given by
// copyIndex, and adds the rest back.
void AdvanceResendPage(PortInfo* port, DWORD copyIndex) {
  if (!ContSendHasCurrentEntry(port) || !port->MsgRec) return;
  JobContBase& jc = *port->JobCont;
  ContJobEntry& cur = *jc.Cur;
  JobState& js = port->State;
  switch (js.Decision) {
    case Decision::Continue:
    case Decision::RestartFromPage:
    case Decision::RestartFromPage5: {
      cur.ResumePage = js.PrintedPages + 1;
      if ((cur.Flags & ContJobFlags::DataComplete) && &cur == jc.Last) {
        const DWORD perCopy = cur.MsgRec.Word(SndMsgOfs::AllPage);
        // A resume page past AllPage marks a newest job with nothing left to resend. TrcPageTotal
        // does not finish a job while this mark stands.
        if (cur.Copies > 1 ? cur.Copies == copyIndex : js.PrintedPages == cur.JobPages) cur.ResumePage = perCopy + 1;
      }
      // Back from the job's pages to the conversation's.
      js.PrintedPages += jc.PrintedPage;
      // Reverses the split made by SetRestartPage: page 2 in copy index 1 of a 5-page job, behind
      // 10 finished pages, gives 2 + 10 + 5 = 17.
      if (cur.Copies > 1) js.PrintedPages += port->MsgRec->Word(SndMsgOfs::AllPage) * copyIndex;
      break;
    }
    case Decision::Hold:
    case Decision::Delete: {
      // The current job is given up, so sending resumes with page 1 of the job behind it. In a
      // ring of one slot that is the same slot.
      NextInRing(jc, &cur)->ResumePage = 1;
      const DWORD msg = port->MsgRec->Word(SndMsgOfs::ErrKind);
      // The mark makes FollowUpCode choose kRunRebuildLost instead of a plain reopen.
      if (msg == 2000 || msg == 3000 || msg == 3020) js.Pending |= Pending::ConnectionBroken;
      break;
    }
    default:
      break;
  }
}

void FinishCurrentJob(PortInfo* port) {
  KtrJobDelete(port);
  // With both counts equal, the next job starts with no printed pages of its own.
  if (port->JobCont) port->State.PrintedPages = port->JobCont->PrintedPage;
}

bool ContSendHasCurrentEntry(PortInfo* port) {
  return ContSendActive(port) && port->JobCont && port->JobCont->Cur != nullptr;
}

void CountSentPages(PortInfo* port, DWORD pages) {
  if (!ContSendActive(port) || !port->JobCont->Last) return;
  JobContBase& jc = *port->JobCont;
  // Both totals must grow by the same figure: 4 pages in 3 copies add 12 to the job and to the
  // conversation.
  const DWORD counted = jc.Last->Copies > 1 ? pages * jc.Last->Copies : pages;
  jc.Last->JobPages += counted;
  jc.AllJobPage += counted;
}

// The loop relies on KtrJobDelete moving Cur on. It returns at the first job that must wait, so a
// later job is not finished ahead of an older one.
void TrcPageTotal(PortInfo* port, int replyClass) {
  if (!ContSendActive(port)) return;
  JobContBase& jc = *port->JobCont;
  JobState& js = port->State;
  while (ContJobEntry* e = jc.Cur) {
    const DWORD saved = js.PrintedPages;
    DWORD keep = 0;
    const DWORD total = jc.PrintedPage + e->JobPages;
    const bool spoolerEnded = (e->Flags & ContJobFlags::DataComplete) &&
                              (e->Flags & (ContJobFlags::SpoolPaused | ContJobFlags::SpoolDeleting |
                                           ContJobFlags::SpoolRestart));
    if (spoolerEnded && (e->Flags & ContJobFlags::PassedOver)) {
      // Its pages do not come: the printer's count goes on with the next
      // job's, of which it may have counted some already.
      js.PrintedPages = std::max(js.PrintedPages, jc.PrintedPage) + e->JobPages;
      // With 10 pages finished, a count of 12 and 5 pages in this job, the figure is 17: the job's
      // total of 15 plus the 2 pages already counted for the next job.
      keep = js.PrintedPages;
    } else if (spoolerEnded || (e->Flags & ContJobFlags::FinishRegardless)) {
      js.PrintedPages = total;
      keep = total;
    }
    const DWORD pageFlags = e->PageArea.Flags;
    // A count equal to the total holds back just the newest job, and just with a nonzero
    // replyClass; ThreadControlClose passes 0 to get past this.
    if (js.PrintedPages < total || !(e->Flags & ContJobFlags::DataComplete) ||
        (js.PrintedPages == total && replyClass != 0 && e == jc.Last) ||
        e->ResumePage > e->MsgRec.Word(SndMsgOfs::AllPage) || js.Decision == Decision::RestartFromPage ||
        ((pageFlags & PageAreaFlags::EndBanner) && !(pageFlags & PageAreaFlags::EndBannerCounted)))
      return;
    if (FullTrace(port)) {
      TrcOut(port, "JobTotalPage=%04d                ", 0, TrcKind::Format, e->JobPages);
      TrcOut(port, "AllJobPage  =%04d                ", 0, TrcKind::Format, jc.AllJobPage);
    }
    const DWORD result = pageFlags == 0 ? js.PrintedPages : keep;
    // KtrJobDelete runs with the count as it stood before any forced figure. The chosen result
    // goes in afterwards, and a result of 0 leaves the count as KtrJobDelete left it.
    js.PrintedPages = saved;
    KtrJobDelete(port);
    if (result != 0) js.PrintedPages = result;
    if (FullTrace(port)) TrcOut(port, "PrintedPage =%04d                ", 0, TrcKind::Format, jc.PrintedPage);
  }
}

// With jobs A, B and C queued, stop is B and C survives. If A has AddrChanged, stop is A.
void EndContJobs(PortInfo* port) {
  if (!ContSendActive(port)) return;
  JobContBase& jc = *port->JobCont;
  JobState& js = port->State;
  if (!jc.Cur || jc.Cur == jc.Last) return;
  ContJobEntry* newest = jc.Last;
  ContJobEntry* stop = jc.Cur;
  if (!(jc.Cur->Flags & ContJobFlags::AddrChanged)) {
    while (NextInRing(jc, stop) != newest) stop = NextInRing(jc, stop);
  }
  // Last is lowered while the loop runs, so code that tests it takes stop for the newest job. The
  // loop is left by break alone, so that the real newest job is put back below.
  jc.Last = stop;
  for (;;) {
    KindFinishJob(port);
    if ((js.Pending & Pending::AbortJob) && jc.Cur != stop) {
      // The current job ended abnormally: open the conversation again and
      // resend the jobs behind it.
      for (;;) {
        FinishCurrentJob(port);
        // KtrJobDelete leaves Pending as it found it, so the abort of the finished job must be
        // cleared here or it would pass to the next one.
        js.Pending &= ~Pending::AbortJob;
        if (KindRunCommand(port, FollowUpCode(js)) == RunResult::Stop) {
          // The conversation could not be opened again, so the next job is given up in turn until
          // stop or the end of the queue is reached.
          js.Pending |= Pending::AbortJob;
          if (jc.Cur == stop || !jc.Cur) break;
          continue;
        }
        if (jc.Cur == newest || !jc.Cur) break;
        ResendResult r;
        while ((r = KindResendFromRecFile(port)) == ResendResult::More && jc.Cur != newest) {
        }
        if (r == ResendResult::Failed) {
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
  // An abort of the stop job leaves the loop without a retry and is settled here, so that the
  // newest job does not inherit it.
  if (jc.Cur && jc.Cur != newest && (js.Pending & Pending::AbortJob)) {
    FinishCurrentJob(port);
    js.Pending &= ~Pending::AbortJob;
  }
}

// Last stays as it is here, unlike in EndContJobs. Several returns leave AbortJob set, which tells
// the caller that the job now current still has to be ended.
void EndAllContJobs(PortInfo* port) {
  if (!ContSendActive(port)) return;
  JobContBase& jc = *port->JobCont;
  JobState& js = port->State;
  for (;;) {
    KindFinishJob(port);
    if (!(js.Pending & Pending::AbortJob)) return;
    for (;;) {
      if (!jc.Cur || jc.Cur == jc.Last) return;  // the newest job is left to its own end
      FinishCurrentJob(port);
      // A job the spooler paused or is deleting is not resent; the abort is handed back with it
      // still current.
      if (jc.Cur && (jc.Cur->Flags & (ContJobFlags::SpoolPaused | ContJobFlags::SpoolDeleting))) {
        js.Pending |= Pending::AbortJob;
        return;
      }
      js.Pending &= ~Pending::AbortJob;
      // The order of the tests matters: FollowUpCode clears Pending bits, so it runs just when a
      // command is really sent.
      if (jc.Cur && !(jc.Cur->Flags & ContJobFlags::AddrChangedOther) &&
          KindRunCommand(port, FollowUpCode(js)) == RunResult::Stop) {
        js.Pending |= Pending::AbortJob;
        continue;
      }
      if (jc.Cur && jc.Cur != jc.Last) {
        ResendResult r;
        while ((r = KindResendFromRecFile(port)) == ResendResult::More && jc.Cur != jc.Last) {
        }
        if (r == ResendResult::Failed) {
          js.Pending |= Pending::AbortJob;
          // A failed resend that has reached the newest job returns with AbortJob still set.
          if (jc.Cur == jc.Last) return;
          FinishCurrentJob(port);
        }
      }
      if (!(js.Pending & Pending::AbortJob)) break;
    }
    if (!jc.Cur || (jc.Cur->Flags & ContJobFlags::AddrChangedOther) || jc.Cur == jc.Last) return;
  }
}

}  // namespace ktr::mon
