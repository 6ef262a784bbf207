// The end of a J job: the printer's end of the job (ICTL TERM and its
// evaluation, with the restart-page message), the release of the printer
// session, and the spooler job ended by the job's outcome (sent to the
// printer, cancelled or paused) with its messages, events, notices and
// accounting.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/j_cont.h"
#include "engine/j_conv.h"
#include "engine/j_job.h"
#include "engine/j_kind.h"
#include "engine/req/cg_preload.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/recfile/recfile.h"
#include "mon-lib/recovery.h"
#include "mon-lib/trace.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"
#include "platform/sync/thread.h"

namespace ktr::j {

using namespace ktr::mon;
using namespace ktr::protocol;

namespace {

// Where the end of document reports a failed accounting record from.
constexpr AcctEventPlace kEndAcctPlace{0x04, 1, 1, 2};

bool NoticesRun(PortInfo* port) { return (port->NoticeState.NoticeFlags & NoticeFlag::Running) != 0; }
bool Failed(PortInfo* port) { return (port->State.Pending & Pending::AbortJob) != 0; }

bool Continued(DWORD d) {
  return d == Decision::Continue || d == Decision::RestartFromPage || d == Decision::RestartFromPage5;
}

// The watch thread is ending a kept conversation, or ClosePort broke it off.
bool Closing(PortInfo* port) {
  return WatchThreadStopping(port) ||
         (port->Thread && (port->Thread->Status & ~WatchState::PendingChange) == WatchState::Close);
}

void SetSpoolJob(PortInfo* port, DWORD command) {
  HANDLE printer = port->PrinterHandle.get();
  if (!printer) return;
  if (!SetJobW(printer, port->JobId, 0, nullptr, command)) {
    char text[40];
    std::snprintf(text, sizeof text, "SetJob(%u) is failed : %04u", command, GetLastError());
    TrcOut(port, Pad33(text).c_str());
  }
}

bool KeepsPrintedJobs(PortInfo* port) {
  const std::vector<BYTE> info = MakePrtEventText(port, port->PrinterHandle.get(), port->PrinterNameText());
  if (info.size() < sizeof(PRINTER_INFO_2W)) return false;
  PRINTER_INFO_2W p2;
  std::memcpy(&p2, info.data(), sizeof p2);
  return (p2.Attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS) != 0;
}

void SetJobLetter(PortInfo* port, char16_t letter, char16_t keep) {
  LibWorkArea* work = periphery::AreasOf(port).work;
  if (work && work->JobLetter != keep) work->JobLetter = letter;
}

void PsprJobEnd(PortInfo* port, DWORD mark) {
  if (port->NoticeState.PsprFlags & kPsprActive) CallPsprSvc(port, PsprCall::JobEnd, mark);
}

// The J event record of the end of document: 4E 58 01 21, module 4, kind 1,
// the step, a label of up to 8 characters and a 32-bit value.
std::array<std::uint8_t, 20> EndDocRecord(std::uint8_t step, std::string_view label, std::uint32_t value) {
  std::array<std::uint8_t, 20> r{0x4E, 0x58, 0x01, 0x21, 0x04, 0x01, step, 0};
  std::memcpy(r.data() + 8, label.data(), std::min<std::size_t>(label.size(), 8));
  std::memcpy(r.data() + 16, &value, 4);
  return r;
}

// The operator is asked after the printer was lost during the end of the
// job (message 3020): true when the job goes on, with the session rebuilt.
bool AskAfterLostPrinter(PortInfo* port) {
  JobState& js = port->State;
  JSetMessage(port, 3020, js.PrintedPages, js.PrintedPages + 1);
  port->Conn.SockError = 0;
  js.Pending = 0;
  js.Decision = 0;
  return PrtMsgConverse(port) == ConverseResult::Decided && Continued(js.Decision);
}

// A job-end notice: one way, through the sender program.
void EndNotice(PortInfo* port, DWORD number) { JobEndMessage(port, number); }

// The job's outcome in the spooler, without continuous sending.
void EndSpoolJob(PortInfo* port, DWORD status, bool holdRequested, bool event2000) {
  JobState& js = port->State;
  const bool n = NoticesRun(port);
  const bool receiverHold = (port->NoticeState.NoticeFlags & NoticeFlag::ReceiverHolds) != 0;
  // A hold the notice service asked for turns the end into a hold (unless the
  // job was deleted in the spooler: 0x100 is deleted, 0x80 printed).
  if ((receiverHold && js.Decision != Decision::Hold && !(status & JOB_STATUS_DELETED)) || holdRequested) {
    js.Pending |= Pending::AbortJob;
    js.Decision = Decision::Hold;
    port->NoticeState.LastNoticeTick -= kNoticeSpacingMs;
    PpnSendStatus(port, NoticeStatus::PrintingSpaced);
  }
  if (Failed(port)) {
    const DWORD d = js.Decision;
    if (d == Decision::Delete) {
      if (!n) SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
      SetSpoolJob(port, JOB_CONTROL_CANCEL);
      PpnSendStatus(port, NoticeStatus::Cancelled);
      PsprJobEnd(port, PsprEnd::Deleted);
      SetJobLetter(port, AcctLetter::Deleted, AcctLetter::Cancelled);
      if (port->Port().MsgPrtEnd == 1) EndNotice(port, 101);
    } else if (n && d == Decision::SpoolerRestarted) {
      if (port->Common().PpnJobNormalEnd == 1) SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
      PsprJobEnd(port, PsprEnd::Printed);
      SetJobLetter(port, AcctLetter::Discontinued, AcctLetter::Held);
    } else if (d != Decision::Hold && port->Port().MsgJobHoldToDel == 1) {
      if (!n) SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
      SetSpoolJob(port, JOB_CONTROL_CANCEL);
      PpnSendStatus(port, NoticeStatus::Cancelled);
      PsprJobEnd(port, PsprEnd::Deleted);
      SetJobLetter(port, AcctLetter::Discontinued, AcctLetter::Held);
      HeldEndMessage(port);
    } else {
      // Held: paused in the spooler with its data.
      if (!n && KeepsPrintedJobs(port)) SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
      SetSpoolJob(port, JOB_CONTROL_PAUSE);
      if (n && port->Common().PpnJobNormalEnd == 1) SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
      PsprJobEnd(port, PsprEnd::Held);
      SetJobLetter(port, AcctLetter::Discontinued, AcctLetter::Held);
      if (event2000) {
        DWORD error = 0;
        if (WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent2000, 0, 3, 0, port->EventStrings + 1, nullptr, &error) !=
            EventResult::Written) {
          char text[48];
          std::snprintf(text, sizeof text, "ReportEvent(2000) is failed : %04u ", error);
          TrcOut(port, Pad33(text).c_str());
        }
      }
      HeldEndMessage(port);
    }
    js.Pending = 0;
    return;
  }
  // Printed.
  if (n) {
    SetSpoolJob(port, port->Common().PpnJobNormalEnd == 1 ? JOB_CONTROL_SENT_TO_PRINTER : JOB_CONTROL_CANCEL);
  } else {
    SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
    if (!KeepsPrintedJobs(port)) SetSpoolJob(port, JOB_CONTROL_CANCEL);
  }
  if (!(n && (status & JOB_STATUS_RESTART))) {
    PpnSendStatus(port, NoticeStatus::Printing);
    PpnSendStatus(port, NoticeStatus::PrintEnd);
    if (port->Port().MsgPrtEnd == 1) EndNotice(port, 100);
  }
  PsprJobEnd(port, PsprEnd::Printed);
}

// The job's accounting and printed log, without continuous sending.
void JobAccounting(PortInfo* port, DWORD totalPages) {
  if (LibWorkArea* work = port->LibWork) {
    SettleJobFigures(port, totalPages);
    if (work->JobLetter == AcctLetter::Printed || work->JobLetter == 0) work->JobLetter = AcctLetter::Printed;
    if (port->Common().LogOn == 1) WrtAcctLogDir(port, AcctFallbackFolder(port), kEndAcctPlace);
    if (port->Port().JobLogOn == 1) WrtMsgAcctLog(port);
  }
  WrtPrintedLog(port);
}


// The spooler paused or deletes the newest queued job at its end: the
// session is broken off for it. The queued jobs before it are finished, the
// connection is opened anew and the job itself ends as the spooler has it.
// False when no queued job is left (the job's end has nothing more to do at
// the printer).
bool BreakOffQueue(PortInfo* port, DWORD status) {
  JobState& js = port->State;
  JobContBase& jc = *port->JobCont;
  ContJobEntry& last = *jc.Last;
  if (status & JOB_STATUS_DELETING) last.Flags |= ContJobFlags::SpoolDeleting;
  if (status & JOB_STATUS_PAUSED) last.Flags |= ContJobFlags::SpoolPaused;
  JEndContJobsTo(port, &last);
  if (js.SessionFlags & SessionFlags::Connected) {
    JPrtSocketTransfer(port, 2);
    if (!JPrtSocketTransfer(port, 1)) js.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
  }
  last.Flags &= ~ContJobFlags::InProgress;
  last.Flags |= ContJobFlags::DataComplete;
  CloseRecFile(port);
  last.NoticeState = port->NoticeState;
  JobOf(port).EndMsgKind = 0;
  TrcPageTotal(port, 0);
  if (!jc.Cur) return false;
  if (JPrtRunCommand(port, kJRunReconnect) == 0) js.Pending |= Pending::AbortJob;
  return true;
}

// The end of the newest queued job while the session stays open: the data
// ended before the restart page, or the page printed again is out.
void EndQueuedJob(PortInfo* port) {
  JobState& js = port->State;
  JJobState& j = JobOf(port);
  while (!Failed(port)) {
    JParseState& s = *j.CurrentParse;
    if (js.Decision != Decision::Delete && js.Decision != Decision::Hold && s.PageCount > 0 &&
        s.PageCount < s.RestartPage) {
      const DWORD show = port->Common().MsgDisp1200;
      if (show == 3 || (show == 1 && (js.SessionFlags & SessionFlags::ResumePageChanged))) {
        j.EndMsgKind = 2;
        js.Pending |= Pending::AbortJob;
      } else {
        s.RestartPage = s.PageCount;
        port->JobCont->Last->ResumePage = s.PageCount;
        js.SessionFlags &= ~SessionFlags::ResumePageChanged;
      }
      return;
    }
    if (js.Decision != Decision::RestartFromPage) return;
    if (JRestartReached(port, s) == kStepResend) {
      int r;
      while ((r = JSendDataFile(port)) == 2) {
      }
      if (r == 0) js.Pending |= Pending::AbortJob;
    }
    if (js.Decision != Decision::RestartFromPage) return;
  }
}

}  // namespace

void JAskWithoutRestart(PortInfo* port, DWORD number, std::u16string_view detail) {
  SndMsgRec* rec = port->MsgRec;
  if (!rec) return;
  rec->SetWord(SndMsgOfs::ErrKind, number);
  rec->SetWord(SndMsgOfs::SubKind, 0);
  std::memset(rec->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  const WORD one = 1;
  std::memcpy(rec->Bytes + SndMsgOfs::BtnPtn, &one, 2);
  if (!detail.empty()) CopyText(rec->Text(SndMsgOfs::DetailCode), 16, detail);
  PrtMsgConverse(port);
}

void JParseFailureMessage(PortInfo* port) {
  const bool dumped = JobOf(port).Send.DumpWritten == 1;
  JAskWithoutRestart(port, dumped ? 4021 : 4010, dumped ? u"" : u"DATA-0001");
}

void JReleasePrinter(PortInfo* port) {
  if (!port || !port->JobWorkArea) return;
  JobState& js = port->State;
  auto step = [&](std::uint32_t flag, DWORD kind) {
    if (!(js.SessionFlags & flag) || (js.Pending & Pending::ConnectionBroken)) return;
    js.SessionFlags &= ~flag;
    if (SendPage(port, kind, 0) == 1) {
      if (JPrtRunCommand(port, kind) == 0) js.Pending |= Pending::AbortJob;
    } else if (port->Conn.SockError != 0) {
      js.Pending |= Pending::ConnectionBroken;
      SockFailureEvent(port);
    }
  };
  step(SessionFlags::FileOpen, PRT_REQ_CLOS);
  step(SessionFlags::Assigned, PRT_REQ_RELS);
}

void JReopenAndTerm(PortInfo* port) {
  JobState& js = port->State;
  JPrtSocketTransfer(port, 2);
  if (!JPrtSocketTransfer(port, 1)) {
    const DWORD error = port->Conn.SockError;
    DWORD result = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent302, 0, 3, sizeof error, port->EventStrings + 1, &error, &result);
    js.Pending |= Pending::ConnectionBroken;
  }
  auto exchange = [&](DWORD kind, DWORD sub, bool opens) {
    if (js.Pending & Pending::ConnectionBroken) return;
    if (SendPage(port, kind, sub) == 1) {
      if (opens) js.SessionFlags |= SessionFlags::FileOpen;
      if (JWaitPrinterIdle(port, kind) == 0) js.Pending |= Pending::AbortJob;
    } else {
      if (port->Conn.SockError != 0) SockFailureEvent(port);
      js.Pending |= Pending::ConnectionBroken;
    }
  };
  exchange(PRT_REQ_OPEN, 0, true);
  exchange(PRT_REQ_ICTL, NP_ICTL_TERM, false);
}

void JEndJob(PortInfo* port, int mode) {
  if (!port || !port->Job || !port->JobWorkArea) return;
  JobState& js = port->State;
  JJobState& j = JobOf(port);
  // A printer that asks for the end again and again ends the job instead of
  // keeping the port's thread here.
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    const JParseState& s = *j.CurrentParse;
    if (js.Decision != Decision::Delete && js.Decision != Decision::Hold && s.PageCount > 0 &&
        s.PageCount < s.RestartPage) {
      // The data ended before the restart page.
      if (!ContSendActive(port)) {
        j.EndMsgKind = 2;
        js.Pending |= Pending::AbortJob;
      } else if (js.SessionFlags & kFlagEndDocReached) {
        return;
      }
    }
    if (Failed(port)) return;
    if (SendPage(port, PRT_REQ_ICTL, NP_ICTL_TERM) != 1) {
      if (port->Conn.SockError == 0) {
        JRequestEvent(port);
        js.Pending |= Pending::AbortJob;
        return;
      }
      js.Pending |= Pending::ConnectionBroken;
      SockFailureEvent(port);
      if (Closing(port) || !AskAfterLostPrinter(port)) {
        js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
        return;
      }
      const DWORD run = JPrtRunCommand(port, kJRunReopen);
      if (run == 0) {
        js.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
        return;
      }
      if (run == 2 && JResendLoop(port) == JResend::Failed) return;
      continue;  // the end of the job is asked again on the new session
    }
    if (Closing(port)) return;
    DWORD run = JPrtRunCommand(port, PRT_REQ_ICTL);
    if (run == 0) {
      js.Pending |= Pending::AbortJob;
      return;
    }
    if (run == 2) {
      if (JResendLoop(port) == JResend::Failed) return;
      continue;
    }
    if (js.Decision != Decision::RestartFromPage) return;

    // The page printed again is out: message 1100 asks where to go on.
    js.Decision = 0;
    JSetMessage(port, 1100, js.PrintedPages > 0 ? js.PrintedPages - 1 : 0, js.PrintedPages);
    DWORD code;
    if (PrtMsgConversePoll(port) != ConverseResult::Decided) {
      if (port->Conn.SockError == 0) {
        JRequestEvent(port);
        js.Pending |= Pending::AbortJob;
        return;
      }
      SockFailureEvent(port);
      if (!AskAfterLostPrinter(port)) {
        js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
        return;
      }
      code = kJRunReopen;
    } else {
      if (js.Decision == Decision::Delete || js.Decision == Decision::Hold) {
        js.Pending |= Pending::AbortJob;
        return;
      }
      if (js.Decision == Decision::ContinueAfterRestart) js.Decision = Decision::RestartFromPage;
      if (js.Decision != Decision::RestartFromPage5 && js.Decision != Decision::RestartFromPage) return;
      code = port->State.Switched == 1 ? kJRunFullRestart : kJRunReconnect;
    }
    run = JPrtRunCommand(port, code);
    if (run == 0) {
      js.Pending |= Pending::AbortJob;
      return;
    }
    if (run == 2 && JResendLoop(port) == JResend::Failed) return;
    if (mode != 1 || js.Decision != Decision::RestartFromPage) return;
  }
  js.Pending |= Pending::AbortJob;
}

void JEndDocWorker(PortInfo* port) {
  if (port && port->MonInfo) req::CgBusyRelease(port->MonInfo->ShareInfo, port);
  if (!port || !port->Job || !port->KindPart || !port->JobWorkArea) {
    if (port) ReleaseJobCount(port);
    return;
  }
  JobState& js = port->State;
  JJobState& j = JobOf(port);
  if (port->Port().TrcOn != 2) {
    char line[48];
    std::snprintf(line, sizeof line, "My thread is 0x%08X", static_cast<unsigned>(ktr::CurrentThreadId()));
    TrcOut(port, Pad33(line).c_str());
  }

  bool queued = false;  // the job is one of the queue of a kept session
  DWORD status = 0;
  bool event2000 = false;
  bool holdRequested = false;
  bool ended = false;  // an ignored job: sent to the printer and removed, nothing else
  if (js.SessionFlags & kFlagJobIgnored) {
    js.SessionFlags &= ~kFlagJobIgnored;
    ended = true;
  }
  if (ended) {
    SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
    SetSpoolJob(port, JOB_CONTROL_CANCEL);
  } else {
    js.SessionFlags |= kFlagEndDocReached;
    // With the release delay the job is the newest of the queue; the port's
    // status view follows the oldest unfinished one.
    queued = ContSendActive(port) && port->JobCont && port->JobCont->Last;
    if (queued) SetCurJobEntry(port, 1);
    const bool notices = NoticesRun(port);
    const bool printingHold = port->Port().PpnPrintingHold == 1;
    bool atPrinter = true;
    if (queued) {
      ContJobEntry& last = *port->JobCont->Last;
      status = GetJobCancelStatus(last.PrinterName, last.JobId);
      if (status & JOB_STATUS_DELETED) status |= JOB_STATUS_DELETING;
      if (status & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING)) {
        atPrinter = BreakOffQueue(port, status);
      } else if (last.JobPages != 0) {
        last.MsgRec.SetWord(SndMsgOfs::AllPage, last.JobPages);
        last.Flags |= ContJobFlags::CopiesPaged;
      }
    } else {
      status = GetSpoolJobStatus(port);
    }
    // A job deleted in the spooler (0x100; 0x80 is printed) ends as one being
    // deleted: a printer that keeps printed jobs keeps it marked so.
    if (status & JOB_STATUS_DELETED) status |= JOB_STATUS_DELETING;
    if (status & JOB_STATUS_DELETING) js.Pending |= Pending::AbortJob;
    if ((status & JOB_STATUS_PAUSED) && (printingHold || !notices)) js.Pending |= Pending::AbortJob;
    if (!queued && Failed(port) && js.Decision != Decision::Hold) event2000 = js.Decision != Decision::Delete;

    const std::uint32_t noData = SessionFlags::Started | SessionFlags::NoDataYet;
    if ((js.SessionFlags & noData) == noData) {
      // No block of the job was completed.
      if (!(status & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING))) {
        const auto raw = EndDocRecord(1, "StartEnd", 0);
        const char16_t* strings[3] = {port->EventStrings[1], port->EventStrings[2], port->EventStrings[3]};
        if (queued) {
          strings[0] = port->JobCont->Last->MsgRec.Text(SndMsg::PrinterName);
          strings[1] = port->JobCont->Last->MsgRec.Text(SndMsg::DocumentName);
        }
        DWORD error = 0;
        WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1002, 0, 3, static_cast<DWORD>(raw.size()), strings, raw.data(),
                    &error);
      }
      if (status & JOB_STATUS_DELETING) {
        js.Pending |= Pending::AbortJob;
        js.Decision = Decision::Delete;
      }
    } else if (queued) {
      if (atPrinter) EndQueuedJob(port);
    } else {
      JEndJob(port, 0);
      if (Failed(port) && js.Decision != Decision::Hold) event2000 = js.Decision != Decision::Delete;
      status = GetSpoolJobStatus(port);
      if (status & JOB_STATUS_DELETED) status |= JOB_STATUS_DELETING;
      if (status & JOB_STATUS_DELETING) {
        js.Pending |= Pending::AbortJob;
        if (js.Decision != Decision::Delete) js.Decision = Decision::DeletedDuringWait;
      } else if ((status & JOB_STATUS_PAUSED) && (printingHold || !notices)) {
        js.Pending |= Pending::AbortJob;
        if (js.Decision != Decision::Hold) js.Decision = Decision::PausedDuringWait;
        holdRequested = true;
      }
      if (js.Decision == Decision::DeletedDuringWait || js.Decision == Decision::PausedDuringWait) {
        // The printer drops what it holds of the job.
        JReopenAndTerm(port);
        js.Decision = js.Decision == Decision::DeletedDuringWait ? Decision::Delete : Decision::Hold;
        event2000 = false;
      }
    }

    // The release and the end-of-job messages.
    if (!queued) JReleasePrinter(port);
    if (js.SessionFlags & kFlagParseFailed) {
      JParseFailureMessage(port);
      js.SessionFlags &= ~kFlagParseFailed;
    }
    if (j.EndMsgKind == 2) {
      const DWORD show = port->Common().MsgDisp1200;
      if (show == 3 || (show == 1 && (js.SessionFlags & SessionFlags::ResumePageChanged))) {
        JAskWithoutRestart(port, 1200);
      } else {
        js.Pending &= ~Pending::AbortJob;
      }
      js.SessionFlags &= ~SessionFlags::ResumePageChanged;
    }
    if (!(j.EndMsgKind == 2 && j.FormMsgRestart == 1)) {
      std::lock_guard lock(MonitorLock());
      std::memcpy(js.PrinterCode, j.CurrentParse->LoadedPaper.data(), kPaperRecordSize);
      const std::u16string folder(TextOf(port->Common().SpoolDir, 256));
      const std::u16string key(TextOf(port->Job->Target.TargetAddress, 256));
      WriteRecoveryIni(port, folder.c_str(), key.c_str());
    }
    j.EndMsgKind = 0;
    j.FormMsgRestart = 0;

    if (queued) {
      // The open session goes to the watch thread, which ends the job once
      // its pages are out; the job's notice state goes with its queued slot.
      if (ContJobEntry* last = port->JobCont->Last; last && port->JobCont->Cur) last->NoticeState = port->NoticeState;
      CloseRecFile(port);
      ThreadControlEndDoc(port);
    }
  }
  if (queued) {
    // The job stays with the queue: its notices, its print-status job and its
    // document-manager record end with it there.
    CloseRecFile(port);
    j.Send.LogFile.reset();
    std::lock_guard lock(MonitorLock());
    port->PrinterHandle.reset();
    port->PrinterName.reset();
    return;
  }
  if (!ended) {
    // The spooler job.
    const DWORD total = EngineOf(*port).GetJobTotalPage(*port);
    if (port->LibWork) port->LibWork->TotalPages = total;
    if (port->CountArea) port->CountArea->LogTotalPages = total;
    JPrtSocketTransfer(port, 2);
    EndSpoolJob(port, status, holdRequested, event2000);
    JobAccounting(port, total);
  }

  // Notices and job control.
  PpnSendEnd(port);
  if (port->NoticeState.PsprFlags & kPsprActive) CallPsprSvc(port, PsprCall::ServiceEnd, 0);
  port->NoticeState.PsprFlags &= ~kPsprActive;
  ReleaseJobCount(port);

  // Final clean-up.
  js.SessionFlags = 0;
  js.Pending = 0;
  CloseRecFile(port);
  j.Send.LogFile.reset();
  for (req::ReqSession* session : {&j.CgSession, &j.ResourceSession})
    if (session->Socket >= 0) req::ReqEndSession(*session);
  std::lock_guard lock(MonitorLock());
  if (port->DmgrState & DmgrFlag::RecordOpen) DmgrJobEnd(port);
  port->PrinterHandle.reset();
  port->PrinterName.reset();
}

}  // namespace ktr::j
