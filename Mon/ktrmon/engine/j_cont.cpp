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
#include "engine/j_resend.h"
#include "engine/j_switch.h"
#include "engine/req/cg_preload.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/recfile/recfile.h"
#include "mon-lib/recovery.h"
#include "mon-lib/jobctl/spooljob.h"
#include "platform/base/paths.h"
#include "platform/spooler/spoolclient.h"
#include "platform/base/time.h"

namespace ktr::j {

using namespace ktr::mon;
using namespace ktr::protocol;

namespace {

// The sender's step code (its failures are reported as this plus a step).
constexpr DWORD kDataFileStep = 0x450;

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

namespace {

// The spooler's view of a queued job other than the current one: true when
// its pages are to be sent again; otherwise it is marked as the spooler has it.
bool StillQueued(ContJobEntry& e) {
  const DWORD st = GetJobCancelStatus(e.PrinterName, e.JobId);
  if (st == 0 || ((st & JOB_STATUS_PAUSED) && (e.Flags & ContJobFlags::InProgress))) return true;
  if (st & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) e.Flags |= ContJobFlags::SpoolDeleting;
  if (st & JOB_STATUS_PAUSED) e.Flags |= ContJobFlags::SpoolPaused;
  if (st & JOB_STATUS_RESTART) e.Flags |= ContJobFlags::SpoolRestartResend;
  return false;
}

// Event 1000 of a data file that cannot be opened: "%X-%X-%X" (the step, 0,
// the system error), the job's printer and document names and its id.
void DataFileEvent(PortInfo* port, const ContJobEntry& e, DWORD error) {
  const std::u16string code = Fmt("%X-%X-%X", kDataFileStep + 1, 0u, error);
  const std::u16string id = Fmt("%08x", e.JobId);
  const SndMsgRec* rec = port->MsgRec;
  const char16_t* strings[4] = {code.c_str(), rec ? rec->Text(SndMsg::PrinterName) : kUnknown,
                                rec ? rec->Text(SndMsg::DocumentName) : kUnknown, id.c_str()};
  DWORD result = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 0, strings, nullptr, &result);
}

}  // namespace

int JSendDataFile(PortInfo* port) {
  if (!port->JobCont || !port->JobCont->Cur) return kResendDone;
  JobContBase& jc = *port->JobCont;
  JobState& js = port->State;
  JJobState& j = JobOf(port);
  // The newest job's parser state is kept aside while older jobs are sent.
  const bool newestOpen = jc.Last && (jc.Last->Flags & ContJobFlags::InProgress);
  if (newestOpen) JSaveJobState(port, true);
  std::uint32_t savedEndMsg = j.EndMsgKind;
  j.EndMsgKind = 0;
  const std::uint32_t savedEndDoc = js.SessionFlags & kFlagEndDocReached;
  if (!(jc.Cur->Flags & ContJobFlags::InProgress) && (port->Port().FormCode == 2 || port->Port().FormCode == 4))
    j.CurrentParse->LoadedPaper = Part(port).KeptPaper;

  int result = kResendDone;
  ContJobEntry* e = jc.Cur;
  auto fail = [&](ContJobEntry& entry) {
    entry.ResumePage = 0;
    js.Pending |= Pending::AbortJob;
    result = kResendFailed;
  };
  for (;;) {
    if (e != jc.Cur && !StillQueued(*e)) {
      if (e == jc.Last) break;
      e = NextInRing(jc, e);
      continue;
    }
    // The job was queued for the port's own printer while another served it.
    if (e->Flags & ContJobFlags::AddrChangedOther) {
      if (e != jc.Cur) EndContJobs(port);
      JReleasePrinter(port);
      JRestorePrinter(port);
      JPrtSocketTransfer(port, 2);
      if (!JPrtSocketTransfer(port, 1)) {
        js.Pending |= Pending::ConnectionBroken;
        fail(*e);
        break;
      }
      if (JPrtRunCommand(port, kJRunReassign) == 0) {
        fail(*e);
        break;
      }
      e->Flags &= ~ContJobFlags::AddrChangedOther;
    }
    const DWORD startPage = e->ResumePage ? e->ResumePage - 1 : 0;
    const bool writing = (e->Flags & ContJobFlags::InProgress) != 0;
    const bool ended = (e->Flags & ContJobFlags::DataComplete) != 0;
    ktr::SharedFile* file = nullptr;
    std::shared_ptr<ktr::SharedFile> own;  // the entry's data file, read here
    bool nothingToSend = false;
    if (writing && !ended && (js.RecFileFlags & RecFileFlags::Open)) {
      // The newest job's data so far: the port's open record file.
      file = RecFileForReading(port);
      if (!file) {
        JAskWithoutRestart(port, 6012);
        fail(*e);
        break;
      }
    } else if (writing && savedEndMsg == 1) {
      e->ResumePage = 0;
      break;
    } else if (e->RecFileName[0] == u'\0') {
      e->ResumePage = 0;
      if (ended && e->JobPages == 0) {
        nothingToSend = true;
      } else {
        if (e != jc.Cur) {
          // A disk that filled up took the job's data file: the jobs ahead are
          // finished first, then the operator is told.
          ContJobEntry* const keep = jc.Last;
          jc.Last = e;
          ForcedDischarge_DiskFull(port);
          jc.Last = keep;
        }
        JAskWithoutRestart(port, 6012);
        fail(*e);
        break;
      }
    } else {
      own = std::make_shared<ktr::SharedFile>();
      const DWORD error =
          own->Open(ktr::MapWindowsPath(TextOf(e->RecFileName, 260)), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
      if (error != ERROR_SUCCESS) {
        DataFileEvent(port, *e, error);
        fail(*e);
        break;
      }
      e->ResendFile = own;
      file = own.get();
    }

    if (!nothingToSend) {
      if (ended)
        js.SessionFlags |= kFlagEndDocReached;
      else
        js.SessionFlags = (js.SessionFlags & ~kFlagEndDocReached) | savedEndDoc;
      const int r = JResendRecFile(port, file, startPage, e->JobId);
      const JParseState& s = *j.CurrentParse;
      if (r == kResendDone && js.Decision != Decision::Delete && js.Decision != Decision::Hold && s.PageCount > 0 &&
          s.PageCount < s.RestartPage) {
        // The data ended before the page the job was to resume at.
        if (own) e->ResendFile.reset();
        if (writing) break;
        e->ResumePage = 0;
        const DWORD show = port->Common().MsgDisp1200;
        if (show == 3 || (show == 1 && (js.SessionFlags & SessionFlags::ResumePageChanged))) {
          js.Pending |= Pending::AbortJob;
          JAskWithoutRestart(port, 1200);
          result = kResendFailed;
        } else {
          const DWORD pages = s.PageCount;
          JJobDelete(port);
          js.PrintedPages = jc.PrintedPage;
          j.CurrentParse->RestartPage = pages;
          result = jc.Cur ? kResendAgain : kResendDone;
          e = jc.Cur;
        }
        js.SessionFlags &= ~SessionFlags::ResumePageChanged;
        break;
      }
      if (r != kResendDone) {
        if (own) e->ResendFile.reset();
        result = r;
        if (r == kResendFailed) {
          e->ResumePage = 0;
          if (j.EndMsgKind == 1) {
            if (writing) {
              // The job's own end of document tells the operator.
              savedEndMsg = 1;
            } else {
              JParseFailureMessage(port);
              js.SessionFlags &= ~kFlagParseFailed;
              j.Send.LogFile.reset();
            }
          }
        }
        break;
      }
    }
    if (!writing) e->ResumePage = 0;
    if (own) e->ResendFile.reset();
    if (ended && js.Decision == Decision::RestartFromPage) {
      const int r = JRestartReached(port, *j.CurrentParse);
      if (r != kStepGoOn) {
        if (r != kStepResend) e->ResumePage = 0;
        result = r;
        break;
      }
    }
    if (e == jc.Last) break;
    e = NextInRing(jc, e);
  }

  if (e && !(e->Flags & ContJobFlags::InProgress)) {
    JParseState& s = *j.CurrentParse;
    if (e->Flags & ContJobFlags::DataComplete) std::memcpy(js.PrinterCode, s.LoadedPaper.data(), kPaperRecordSize);
    if (jc.Last && (jc.Last->Flags & ContJobFlags::InProgress)) JSaveJobState(port, false);
    std::memcpy(j.CurrentParse->WantedPaper.data(), js.PrinterCode, kPaperRecordSize);
  } else if (newestOpen) {
    JSaveJobState(port, false);
  }
  if ((!e || (e->Flags & ContJobFlags::InProgress)) &&
      (js.Decision == Decision::Delete || js.Decision == Decision::Hold))
    savedEndMsg = 0;
  j.EndMsgKind = savedEndMsg;
  js.SessionFlags = (js.SessionFlags & ~kFlagEndDocReached) | savedEndDoc;
  return result;
}

int JResendUpTo(PortInfo* port, ContJobEntry* entry) {
  if (!ContSendActive(port) || !port->JobCont) return 1;
  JobContBase& jc = *port->JobCont;
  JobState& js = port->State;
  ContJobEntry* const newest = jc.Last;
  bool resent = false;
  auto finish = [&](int r) {
    jc.Last = newest;
    return r;
  };
  for (;;) {
    if (Failed(port)) {
      if (jc.Cur == entry) return finish(0);
      if (jc.Cur == jc.Last && !resent) return finish(0);
      if (jc.Cur == jc.Last) {
        jc.Last = newest;
        EndCurrent(port);
        js.Pending &= ~Pending::AbortJob;
        return 1;
      }
      EndCurrent(port);
      js.Pending &= ~Pending::AbortJob;
    }
    if (!jc.Cur || jc.Cur == entry) return finish(1);
    js.Pending &= ~Pending::AbortJob;
    if (js.Pending & Pending::ConnectionBroken) js.Pending = 0;
    if (!Restore(jc.Cur)) {
      if (JPrtRunCommand(port, kJRunReconnect) == 0) {
        js.Pending |= Pending::AbortJob;
        continue;
      }
      jc.Cur->ResumePage = js.PrintedPages - jc.PrintedPage + 1;
      if (jc.Cur == entry) return finish(1);
    }
    if (!resent) {
      jc.Last = Before(jc, entry);
      resent = true;
    }
    int r;
    for (;;) {
      r = JSendDataFile(port);
      if (r == kResendFailed) {
        js.Pending |= Pending::AbortJob;
        if (jc.Cur == jc.Last) break;
        EndCurrent(port);
        js.Pending &= ~Pending::AbortJob;
        if (Restore(jc.Cur)) continue;
        break;
      }
      if (r == kResendAgain && jc.Cur != entry) continue;
      break;
    }
    if (r == kResendDone) EndAllContJobs(port);
    jc.Last = newest;
    if (jc.Cur == entry || (r == kResendDone && !Failed(port))) return 1;
    if (jc.Cur) EndCurrent(port);
    js.Pending &= ~Pending::AbortJob;
    return 1;
  }
}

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
          if (!WatchThreadStopping(port) && PrtMsgConverse(port) == ConverseResult::Decided &&
              Continued(js.Decision)) {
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
