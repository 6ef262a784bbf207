// The end of a GR job: the last data, the printer's end of the job, the
// spooler job's ending and the release of the printer session.
#include "engine/gr_end.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/gr_block.h"
#include "engine/gr_recfile.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/first_forms.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/recovery.h"
#include "mon-lib/trace.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::gr {
namespace {

using namespace ktr::mon;

constexpr DWORD kNoticesRun = 0x01;      // NoticeFlags: the job's status notices run
constexpr DWORD kNoticeAskedHold = 0x10;  // NoticeFlags: the notice service asked for a hold

// PpnSendStatus kinds.
constexpr DWORD kNoticePrintingAgain = 1;
constexpr DWORD kNoticePrintEnd = 2;
constexpr DWORD kNoticeCancelled = 3;
constexpr DWORD kNoticePrinting = 4;

bool NoticesRun(PortInfo* port) { return (port->NoticeState.NoticeFlags & kNoticesRun) != 0; }

void SetSpoolJob(PortInfo* port, HANDLE printer, DWORD command) {
  if (!SetJobW(printer, port->JobId, 0, nullptr, command))
  {
    char text[40];
    std::snprintf(text, sizeof text, "SetJob(%u) is failed : %04u", command, GetLastError());
    TrcOut(port, Pad33(text).c_str());
  }
}

// The printer keeps printed jobs in its queue.
bool KeepsPrintedJobs(PortInfo* port, HANDLE printer) {
  const std::vector<BYTE> info = MakePrtEventText(port, printer, port->PrinterNameText());
  if (info.size() < sizeof(PRINTER_INFO_2W)) return false;
  PRINTER_INFO_2W p2;
  std::memcpy(&p2, info.data(), sizeof p2);
  return (p2.Attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS) != 0;
}

// The hold: the spooler job is paused (after the sent-to-printer mark when
// the printer keeps printed jobs or the notices want it).
void HoldSpoolJob(PortInfo* port, HANDLE printer, bool event2000) {
  if (!NoticesRun(port)) {
    if (KeepsPrintedJobs(port, printer)) SetSpoolJob(port, printer, JOB_CONTROL_SENT_TO_PRINTER);
    SetSpoolJob(port, printer, JOB_CONTROL_PAUSE);
  } else {
    SetSpoolJob(port, printer, JOB_CONTROL_PAUSE);
    if (port->Common().PpnJobNormalEnd == 1) SetSpoolJob(port, printer, JOB_CONTROL_SENT_TO_PRINTER);
    PpnSendStatus(port, kNoticePrintingAgain);
  }
  if (event2000) {
    DWORD error = 0;
    if (WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent2000, 0, 3, 0, port->EventStrings + 1, nullptr, &error) !=
        EventResult::Written) {
      char text[48];
      std::snprintf(text, sizeof text, "ReportEvent(2000) is failed : %04u ", error);
      TrcOut(port, Pad33(text).c_str());
    }
  }
}

// Deleted: the spooler job is marked sent to the printer (unless the notices
// end it) and cancelled.
void CancelSpoolJob(PortInfo* port, HANDLE printer) {
  if (!NoticesRun(port)) SetSpoolJob(port, printer, JOB_CONTROL_SENT_TO_PRINTER);
  SetSpoolJob(port, printer, JOB_CONTROL_CANCEL);
  PpnSendStatus(port, kNoticeCancelled);
}

// The resend after a rebuilt conversation: the form check, then the pages
// again from the record file. False when the job failed.
bool ResendAfterRebuild(PortInfo* port) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  if (part.AddrChanged == 1) part.AddrChanged = part.FormChecked = 0;
  if (part.FormChecked == 0) {
    if (PageSplitMode(port)) ++part.OutNesting;
    const FormCheck form = ChkJobForm(port, 0);
    if (PageSplitMode(port)) --part.OutNesting;
    if (form == FormCheck::Stop) return false;
  }
  ResendResult resend;
  // A record file that keeps asking for more ends after a bounded number of rounds.
  constexpr int kRoundLimit = 64;
  int round = 0;
  while ((resend = KindResendFromRecFile(port)) == ResendResult::More && ++round < kRoundLimit) {
  }
  if (resend != ResendResult::Done) {
    js.Pending |= Pending::AbortJob;
    return false;
  }
  return true;
}

}  // namespace

void FinishJob(PortInfo* port, DWORD* resendDue) {
  if (!port || !port->Job) return;
  JobState& js = port->State;
  GrPortPart& part = Part(port);
  // A failure deferred to the end of the job does not stop the end itself.
  const bool deferred = (js.Pending & Pending::HoldJob) != 0;
  if (deferred) js.Pending &= ~Pending::AbortJob;
  if (!(js.Pending & Pending::AbortJob)) FlushAndTerminate(port);
  if (deferred) js.Pending |= Pending::AbortJob;
  if (part.SendFlush == 1 && !(js.Pending & Pending::AbortJob) && resendDue) *resendDue = 1;
}

bool SendLastData(PortInfo* port) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  PrtSendBlock& send = LayoutOf(port).Data->Send;
  const DWORD length = part.SendLen;
  const DWORD pos = part.SendPos;
  part.SendLen = part.SendPos = part.SendHasData = 0;
  if (length == 0) return true;
  if (!send.BlockBuffer || std::size_t{pos} + length > send.BlockBuffer.size()) {
    // The counts no longer describe the buffer: nothing of it can be sent.
    js.Pending |= Pending::AbortJob;
    return false;
  }
  send.PrintData = send.BlockBuffer.data() + pos;
  send.PrintLength = length;
  RunResult run;
  if (!PrtSendRecv(port, protocol::PRT_REQ_WRT, 0))
    run = ExchangeFailure(port, WorkAreaOf(port)->ReqBuffer.data());
  else
    run = PrtRunCommand(port, protocol::PRT_REQ_WRT);
  send.PrintData = nullptr;
  send.PrintLength = 0;
  if (run == RunResult::Stop) {
    js.Pending |= Pending::AbortJob;
    return false;
  }
  if (run == RunResult::Rebuilt) return ResendAfterRebuild(port);
  return true;
}

void EndSpoolJob(PortInfo* port, DWORD status, bool event2000) {
  JobState& js = port->State;
  HANDLE printer = port->PrinterHandle.get();
  const bool notices = NoticesRun(port);
  // A hold the notice service asked for, or a pause while notices run.
  if (((port->NoticeState.NoticeFlags & kNoticeAskedHold) || ((status & JOB_STATUS_PAUSED) && notices)) &&
      js.Decision != Decision::Hold && !(status & JOB_STATUS_DELETED)) {
    js.Pending |= Pending::AbortJob;
    js.Decision = Decision::Hold;
  }
  if (!printer) {
    js.Pending = 0;
    return;
  }
  if (js.Pending & Pending::AbortJob) {
    const DWORD decision = js.Decision;
    if (decision == Decision::Delete) {
      CancelSpoolJob(port, printer);
    } else if (decision == Decision::SpoolerRestarted && notices) {
      if (port->Common().PpnJobNormalEnd == 1) SetSpoolJob(port, printer, JOB_CONTROL_SENT_TO_PRINTER);
    } else if (decision == Decision::Hold || port->Port().MsgJobHoldToDel != 1) {
      HoldSpoolJob(port, printer, event2000);
    } else {
      CancelSpoolJob(port, printer);
    }
    js.Pending = 0;
    return;
  }
  // Printed.
  if (notices) {
    SetSpoolJob(port, printer,
                port->Common().PpnJobNormalEnd == 1 ? JOB_CONTROL_SENT_TO_PRINTER : JOB_CONTROL_CANCEL);
  } else {
    SetSpoolJob(port, printer, JOB_CONTROL_SENT_TO_PRINTER);
    if (!KeepsPrintedJobs(port, printer)) SetSpoolJob(port, printer, JOB_CONTROL_CANCEL);
  }
  if (!(notices && (status & JOB_STATUS_RESTART))) {
    PpnSendStatus(port, kNoticePrinting);
    PpnSendStatus(port, kNoticePrintEnd);
  }
}

void EndDocWorker(PortInfo* port) {
  if (!port || !port->Job) {
    if (port) ReleaseJobCount(port);
    return;
  }
  JobState& js = port->State;
  GrPortPart& part = Part(port);

  // The spooler job's status at entry: deleting ends the job as deleted,
  // a pause (without notices) as held.
  DWORD status = 0;
  bool event2000 = false;
  if (!ContSendActive(port)) status = GetSpoolJobStatus(port);
  if (status & JOB_STATUS_DELETING) {
    js.Decision = Decision::Delete;
  } else if (status & JOB_STATUS_PAUSED) {
    if (!NoticesRun(port)) js.Decision = Decision::Hold;
  }
  if (!ContSendActive(port) && (js.Pending & Pending::AbortJob) && js.Decision != Decision::Hold)
    event2000 = js.Decision != Decision::Delete;

  const std::uint32_t noData = SessionFlags::Started | SessionFlags::NoDataYet;
  if ((js.SessionFlags & noData) != noData) {
    // The last data.
    while (part.SendHasData == 1 && !(js.Pending & Pending::AbortJob) && js.Decision != Decision::Delete &&
           js.Decision != Decision::SpoolerRestarted && js.Decision != Decision::Hold) {
      if (!SendLastData(port)) break;
    }
    // The end of the job at the printer; with the release delay the watch
    // thread ends it.
    // A job that never reached the printer (no ASGN) has nothing to end there.
    if (!ContSendActive(port) && (js.SessionFlags & SessionFlags::Assigned)) {
      DWORD resendDue = 0;
      FinishJob(port, &resendDue);
      if ((js.Pending & Pending::AbortJob) && js.Decision != Decision::Hold)
        event2000 = js.Decision != Decision::Delete;
      const DWORD again = GetSpoolJobStatus(port);
      if (again & JOB_STATUS_DELETING) {
        js.Pending |= Pending::AbortJob;
        if (js.Decision != Decision::Delete) js.Decision = Decision::Delete;
      } else if ((again & JOB_STATUS_PAUSED) && !NoticesRun(port)) {
        js.Pending |= Pending::AbortJob;
        js.Decision = Decision::Hold;
      }
    }
  }

  // Release, and the printer's form kept for the next job.
  const bool delay = ContSendActive(port);
  if (!delay) ReleasePrinter(port);
  js.SessionFlags &= ~SessionFlags::ResumePageChanged;
  {
    std::lock_guard lock(MonitorLock());
    if (part.SkipPaperSave == 0) {
      const std::u16string_view form = TextOf(part.FormName, 36).substr(0, 32);
      std::memset(js.PrinterCode, 0, sizeof js.PrinterCode);
      std::memcpy(js.PrinterCode, form.data(), form.size() * sizeof(char16_t));
      const std::u16string folder(TextOf(port->Common().SpoolDir, 256));
      const std::u16string key(TextOf(port->Job->Target.TargetAddress, 256));
      WriteRecoveryIni(port, folder.c_str(), key.c_str());
    }
  }
  if (!delay) PrtSocketTransfer(port, PRT_SOCK_CLOSE);
  if (js.Pending & Pending::HoldJob) js.Pending |= Pending::AbortJob;

  if (delay) {
    // The open session goes to the watch thread, which ends the job.
    CloseRecFile(port);
    ThreadControlEndDoc(port);
  } else {
    EndSpoolJob(port, status, event2000);
  }
  ReleaseJobCount(port);

  // Final clean-up.
  CloseRecFile(port);
  port->PrinterHandle.reset();
  std::lock_guard lock(MonitorLock());
  part.SendFlush = 0;
  part.JobStartFlag = 0;
  part.Emulation = 0;
}

}  // namespace ktr::gr
