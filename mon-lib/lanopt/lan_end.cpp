// The end of a LAN-option document: the job is terminated at the printer
// (ICTL TERM), the printer session released, the job's data errors reported,
// the PCODE file written and the job ended in the spooler as what happened
// to it (printed, deleted, held), with its end messages and its accounting.
#include <cstring>
#include <mutex>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/lanopt/lan_end.h"
#include "mon-lib/lanopt/lan_kind.h"
#include "mon-lib/lanopt/lan_run.h"
#include "mon-lib/lanopt/lan_write.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/recfile/recfile.h"
#include "mon-lib/trace.h"
#include "platform/base/time.h"
#include "platform/spooler/winspool.h"

namespace ktr::lanopt {

using namespace ktr::mon;
using namespace ktr::protocol;

LanSpoolState LanSpoolStateOf(DWORD status) {
  LanSpoolState s;
  s.Deleted = (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) != 0;
  s.Paused = (status & JOB_STATUS_PAUSED) != 0;
  s.Restarted = (status & JOB_STATUS_RESTART) != 0;
  s.Printed = (status & JOB_STATUS_PRINTED) != 0;
  return s;
}

namespace {

void SetJob(PortInfo& port, DWORD command) {
  HANDLE printer = port.PrinterHandle.get();
  if (!printer) return;
  if (!SetJobW(printer, port.JobId, 0, nullptr, command))
    TrcOut(&port, Pad33("SetJob(" + std::to_string(command) + ") failed " + std::to_string(GetLastError())).c_str());
}

bool KeepsPrintedJobs(PortInfo& port) {
  const std::u16string name(port.PrinterNameText() ? port.PrinterNameText() : u"");
  const std::vector<BYTE> info = MakePrtEventText(&port, port.PrinterHandle.get(), name.c_str());
  if (info.size() < sizeof(PRINTER_INFO_2W)) return false;
  PRINTER_INFO_2W p2;
  std::memcpy(&p2, info.data(), sizeof p2);
  return (p2.Attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS) != 0;
}

void AskOperator(PortInfo& port, DWORD message, const char16_t* key) {
  if (!port.MsgRec) return;
  port.MsgRec->SetWord(SndMsg::ErrKind, message);
  port.MsgRec->SetWord(SndMsg::SubKind, 0);
  port.MsgRec->SetHalf(SndMsg::BtnPtn, 1);
  port.MsgRec->SetText(SndMsg::DetailCode, SndMsgOfs::DetailCodeSize, key);
  PrtMsgConverse(&port);
}

// Event 1002 of a job without data ("StartEnd"), a warning.
void NoDataEvent(PortInfo& port) {
  std::array<std::uint8_t, 20> data = {'N', 'X', 3, '!', 4, 1, 1, 0, 'S', 't', 'a', 'r', 't', 'E', 'n', 'd', 0};
  const char16_t* strings[3];
  for (int i = 0; i < 3; ++i) strings[i] = port.EventStrings[i + 1] ? port.EventStrings[i + 1] : u"";
  DWORD err = 0;
  WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1002, 0, 3, static_cast<DWORD>(data.size()), strings, data.data(), &err);
}

}  // namespace

void LanReleasePrinter(PortInfo& port) {
  JobState& js = port.State;
  if (!(js.SessionFlags & SessionFlags::Connected)) return;
  if (js.SessionFlags & SessionFlags::FileOpen) {
    js.SessionFlags &= ~SessionFlags::FileOpen;
    if (PrtSendRecv(&port, PRT_REQ_CLOS, 0)) LanPrtRunCommand(port, PRT_REQ_CLOS);
  }
  if (js.SessionFlags & SessionFlags::Assigned) {
    js.SessionFlags &= ~SessionFlags::Assigned;
    if (PrtSendRecv(&port, PRT_REQ_RELS, 0)) LanPrtRunCommand(port, PRT_REQ_RELS);
  }
}

namespace {

// The MW417RT takes a job's pass-through data whole only behind a pad of
// 3072 bytes of 0xFF; false when the job stops.
bool LanSendPadBlock(PortInfo& port) {
  static constexpr std::size_t kPadSize = 3072;
  LanWorkRecord& w = WorkOf(port);
  if (w.DataKind != DataKind::PassThrough || !JobOf(port).WorkArea.PrtInfo.Model().starts_with("MW417RT"))
    return true;
  std::memset(w.SendBuffer, 0xFF, kPadSize);
  w.SendLength = kPadSize;
  return LanSendBuffer(port, false) != PieceResult::Stop;
}

}  // namespace

namespace {
// The watch thread ends the kept session after the release delay: the
// printer is told that the jobs ended (TERM), its answer is not waited on.
bool SessionClosing(const PortInfo& port) {
  return port.Thread && (port.Thread->Status & ~WatchState::PendingChange) == WatchState::Close;
}
}  // namespace

void LanFinishJob(PortInfo& port) {
  JobState& js = port.State;
  LanWorkRecord& w = WorkOf(port);
  // Once the operator has been asked at the end whether the job goes on
  // from the page restarted from, the job's data have all been seen: a
  // resume page behind their last page (a continue after it) is no sign of
  // data that ended too early.
  bool askedAtTheEnd = false;
  for (;;) {
    if (!askedAtTheEnd && !Stopped(js.Decision) && w.PageCount != 0 && w.PageCount < w.ResumePage) {
      PartOf(port).FormatError = 2;
      LanSetAbort(port);
    }
    if (LanAborted(port)) return;
    if (!LanSendPadBlock(port)) return;
    if (!PrtSendRecv(&port, PRT_REQ_ICTL, NP_ICTL_TERM)) {
      if (SessionClosing(port)) {
        LanSetAbort(port, true);
        return;
      }
      const LanRun r = LanExchangeFailed(port);
      if (r == LanRun::Stop) {
        LanSetAbort(port, true);
        return;
      }
      if (r == LanRun::Resend && !LanResendLoop(port)) return;
      continue;
    }
    if (SessionClosing(port)) return;
    LanRun r = LanPrtRunCommand(port, PRT_REQ_ICTL);
    if (r == LanRun::Done && js.Decision == Decision::RestartFromPage) {
      // The job ended at or before the page the operator restarted from,
      // which the printer has now: the operator says whether it goes on.
      r = LanAskResumePage(port, false);
      askedAtTheEnd = true;
      if (r == LanRun::Done && js.Decision != Decision::RestartFromPage && js.Decision != Decision::RestartFromPage5)
        return;
      if (r == LanRun::Done) continue;  // the restarted session ends with a TERM of its own
    }
    if (r == LanRun::Stop) {
      LanSetAbort(port);
      return;
    }
    if (r == LanRun::Resend) {
      if (!LanResendLoop(port)) return;
      continue;  // the resent pages end with a TERM of their own
    }
    return;
  }
}

bool Stopped(DWORD decision) { return decision == Decision::Hold || decision == Decision::Delete; }

void LanRecoverAtEndDoc(PortInfo& port) {
  JobState& js = port.State;
  LanWorkRecord& w = WorkOf(port);
  while (!LanAborted(port) && js.Decision == Decision::RestartFromPage) {
    // A queued job whose data are all in: its last page is the page restarted from.
    const ContJobEntry* cur = ContSendHasCurrentEntry(&port) ? port.JobCont->Cur : nullptr;
    if (cur && (cur->Flags & ContJobFlags::DataComplete) && w.PageCount == w.ResumePage) ++w.PageCount;
    // The data have not passed the page yet: their own processing asks when they do.
    if (w.PageCount <= w.ResumePage) return;
    const LanRun r = LanAskResumePage(port, true);
    if (r == LanRun::Stop) return;
    if (r == LanRun::Resend && !LanResendLoop(port)) return;
  }
}

void LanEndContJobsTo(PortInfo& port, ContJobEntry* target) {
  if (!target || !ContSendActive(&port) || !port.JobCont) return;
  JobContBase& jc = *port.JobCont;
  JobState& js = port.State;
  if (!jc.Cur || jc.Cur == target) return;
  if (LanAborted(port)) FinishCurrentJob(&port);
  // For the wait the target is not yet a job of the session: the job
  // before it is the newest, and the target keeps a page more than it has,
  // so that the printer's counters cannot end it meanwhile.
  ContJobEntry* const newest = jc.Last;
  ContJobEntry* before = jc.Cur;
  while (NextInRing(jc, before) != target && before != newest) before = NextInRing(jc, before);
  jc.Last = before;
  ++target->JobPages;
  // A printer whose counters stand still this long is given up on.
  DWORD still = GetTickCount();
  DWORD pages = js.PrintedPages;
  while (jc.Cur && jc.Cur != target) {
    LanRun r;
    if (PrtSendRecv(&port, PRT_REQ_ICTL, NP_ICTL_POLL)) {
      r = LanPrtRunCommand(port, PRT_REQ_ICTL);
    } else {
      r = LanExchangeFailed(port);
    }
    if (r == LanRun::Resend) {
      while (jc.Cur && jc.Cur != target) {
        const ResendResult again = LanResendFromRecFile(port);
        if (again == ResendResult::More) continue;
        if (again == ResendResult::Failed) LanSetAbort(port);
        break;
      }
    }
    if (!LanAborted(port) && js.Decision == Decision::RestartFromPage) LanRecoverAtEndDoc(port);
    if (LanAborted(port)) {
      // The current job ends as it stands; the session is opened again for
      // the jobs behind it, which go again from their record files.
      const bool gaveUp = (js.Pending & Pending::ConnectionBroken) != 0;
      FinishCurrentJob(&port);
      js.Pending &= ~(Pending::AbortJob | Pending::ConnectionBroken);
      if (!jc.Cur || jc.Cur == target) break;
      if (!(jc.Cur->Flags & ContJobFlags::AddrChangedOther)) {
        const bool carried = (js.SessionFlags & SessionFlags::Connected) != 0;
        if (LanPrtRunCommand(port, gaveUp || !carried ? kLanRestart : kLanContinue) == LanRun::Stop) {
          LanSetAbort(port);
          continue;
        }
      }
      while (jc.Cur && jc.Cur != target && LanResendFromRecFile(port) == ResendResult::More) {
      }
      continue;
    }
    if (js.PrintedPages != pages) {
      pages = js.PrintedPages;
      still = GetTickCount();
    } else if (GetTickCount() - still > kStallLimit) {
      jc.Cur->Flags |= ContJobFlags::FinishRegardless;
      TrcPageTotal(&port, 0);
      still = GetTickCount();
    } else {
      // The printer answered at once with nothing new: it is asked again shortly.
      Sleep(500);
    }
  }
  --target->JobPages;
  jc.Last = newest;
}

namespace {

// The end of a document whose printer session stays open for the jobs
// behind it (a release delay): the job is left in its queued slot, whose
// pages the printer's counters finish (the library ends the spooler job
// then), and the session goes to the watch thread, which releases the
// printer once the delay has passed without a job.
void LanEndDocKept(PortInfo& port) {
  LanPortPart& part = PartOf(port);
  JobContBase& jc = *port.JobCont;
  ContJobEntry* own = jc.Last;
  const bool noData = part.FirstData;
  // A job without data: the messages are those of the job being printed.
  if (noData && jc.Cur) port.MsgRec = &jc.Cur->MsgRec;
  const DWORD st = own && port.PrinterName ? GetJobCancelStatus(port.PrinterName->c_str(), port.JobId) : 0;
  const LanSpoolState spool = LanSpoolStateOf(st);
  if (own) {
    if (spool.Deleted) own->Flags |= ContJobFlags::SpoolDeleting;
    if (spool.Paused) own->Flags |= ContJobFlags::SpoolPaused;
    if (spool.Restarted) own->Flags |= ContJobFlags::SpoolRestart;
  }
  if (noData && !spool.Deleted && !spool.Paused) NoDataEvent(port);
  if (own && !spool.Deleted && !spool.Paused && own->JobPages > 0)
    own->MsgRec.SetWord(SndMsg::AllPage, own->JobPages);
  if (part.FormatError == 1) AskOperator(port, 4010, u"DATA-0005");
  part.PrinterError = false;
  {
    std::lock_guard lock(MonitorLock());
    lanlocal::SavePcode(port);
  }
  part.FormatError = 0;
  part.LastWas1110 = 0;
  // The job's notice goes with its slot, which ends it with the job.
  if (own && jc.Cur) own->NoticeState = port.NoticeState;
  CloseRecFile(&port);
  ThreadControlEndDoc(&port);
  ReleaseJobCount(&port);
  {
    std::lock_guard lock(MonitorLock());
    port.PrinterHandle.reset();
    port.PrinterName.reset();
  }
  part.HeldFirstData.clear();
}

}  // namespace

void LanEndDocWorker(PortInfo& port) {
  if (!port.Job || !port.KindPart) {
    ReleaseJobCount(&port);
    return;
  }
  JobState& js = port.State;
  LanPortPart& part = PartOf(port);
  if (!part.Discard && ContSendActive(&port) && port.JobCont) {
    LanEndDocKept(port);
    return;
  }
  bool deleted = false;
  bool held = false;

  if (part.Discard) {
    part.Discard = false;
    SetJob(port, JOB_CONTROL_CANCEL);
  } else {
    const LanSpoolState spool = LanSpoolStateOf(GetSpoolJobStatus(&port));
    if (spool.Deleted) LanSetAbort(port);
    if (spool.Paused || spool.Restarted) {
      LanSetAbort(port);
      held = true;
    }
    if (part.FirstData) {
      // No data came: reported, and the job ends as a job without pages.
      if (!spool.Deleted && !spool.Paused) NoDataEvent(port);
      if (spool.Deleted) js.Decision = Decision::Delete;
    } else {
      LanFinishJob(port);
      const LanSpoolState after = LanSpoolStateOf(GetSpoolJobStatus(&port));
      if (after.Deleted && !Stopped(js.Decision)) {
        LanSetAbort(port);
        js.Decision = Decision::Delete;
      }
    }
    LanReleasePrinter(port);
    if (part.FormatError == 1) AskOperator(port, 4010, u"DATA-0005");
    if (part.FormatError == 2) {
      const DWORD disp = port.Common().MsgDisp1200;
      if (disp == 3 || (disp == 1 && part.PrinterError)) AskOperator(port, 1200, u"");
      else js.Pending &= ~Pending::AbortJob;
    }
    part.PrinterError = false;
    {
      std::lock_guard lock(MonitorLock());
      if (!(part.FormatError == 2 && part.LastWas1110)) lanlocal::SavePcode(port);
    }
    part.FormatError = 0;
    part.LastWas1110 = 0;
    PrtSocketTransfer(&port, PRT_SOCK_CLOSE);

    const bool notices = (port.NoticeState.NoticeFlags & 0x1) != 0;
    deleted = js.Decision == Decision::Delete || spool.Deleted;
    if (LanAborted(port) && deleted) {
      if (!notices) SetJob(port, JOB_CONTROL_SENT_TO_PRINTER);
      SetJob(port, JOB_CONTROL_CANCEL);
      js.Pending &= ~Pending::AbortJob;
      if (port.LibWork && port.LibWork->JobLetter != u'C') port.LibWork->JobLetter = u'P';
      if (port.Port().MsgPrtEnd == 1) JobEndMessage(&port, 101);
    } else if (LanAborted(port)) {
      // Held: paused in the spooler with its data kept, never ended as printed.
      held = true;
      if (!notices && KeepsPrintedJobs(port)) SetJob(port, JOB_CONTROL_SENT_TO_PRINTER);
      SetJob(port, JOB_CONTROL_PAUSE);
      js.Pending &= ~Pending::AbortJob;
      const char16_t* strings[3];
      for (int i = 0; i < 3; ++i) strings[i] = port.EventStrings[i + 1] ? port.EventStrings[i + 1] : u"";
      DWORD err = 0;
      WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent2000, 0, 3, 0, strings, nullptr, &err);
      if (port.LibWork && port.LibWork->JobLetter != u'H') port.LibWork->JobLetter = u'D';
      HeldEndMessage(&port);
    } else {
      SetJob(port, JOB_CONTROL_SENT_TO_PRINTER);
      if (!KeepsPrintedJobs(port)) SetJob(port, JOB_CONTROL_CANCEL);
      if (port.Port().MsgPrtEnd == 1) JobEndMessage(&port, 100);
    }
    if (port.Common().LogOn == 1) WrtAcctLogDir(&port, PortFolder(&port));
  }
  (void)held;
  PpnSendEnd(&port);
  port.RecFile.reset();
  {
    std::lock_guard lock(MonitorLock());
    port.PrinterHandle.reset();
    port.PrinterName.reset();
  }
  part.HeldFirstData.clear();
  js.SessionFlags &= ~(SessionFlags::Started | SessionFlags::NoDataYet);
  js.Pending = 0;
  js.Decision = 0;
  ReleaseJobCount(&port);
}

}  // namespace ktr::lanopt
