// The local kind's join to the monitor library (kind callback, job
// structures), its start and end of document.
#include <cstring>
#include <mutex>
#include <string>

#include "mon-lib/chgaddr.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/local/local_internal.h"
#include "mon-lib/profile.h"
#include "mon-lib/local/local_kind.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/protocol/np_records.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "mon-lib/trace.h"
#include "platform/base/last_error.h"
#include "platform/process/process.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/winspool.h"

namespace ktr::local {

using namespace ktr::mon;
namespace P = ktr::protocol;

namespace {

// StartDocWorker sets these two flags together; EndDocWorker takes a job that still has both for
// one that never wrote data.
constexpr DWORD kFirstData = SessionFlags::NoDataYet;
constexpr DWORD kPcodeCheckDue = SessionFlags::Started;
// The four characters at the end of a direct-printing job's document name.
constexpr char16_t kDirectMarker[] = {0x01, 0x09, 0x09, 0x06};

// Level 0 with no job data applies the command alone. A failure is traced and otherwise ignored,
// so the end of the job runs on.
void SetSpoolJob(PortInfo* port, DWORD command) {
  if (!SetJobW(port->PrinterHandle.get(), port->JobId, 0, nullptr, command)) {
    char text[48];
    std::snprintf(text, sizeof text, "SetJob(%u) is failed : %04u", static_cast<unsigned>(command),
                  static_cast<unsigned>(GetLastError()));
    TrcOut(port, Pad33(text).c_str());
  }
}

// An unreadable printer gives 0, so callers then see a printer that is not direct, keeps no
// printed jobs and is not bidirectional.
DWORD PrinterAttributes(PortInfo* port) {
  const std::vector<BYTE> info = MakePrtEventText(port, port->PrinterHandle.get(), port->PrinterNameText());
  if (info.size() < sizeof(PRINTER_INFO_2W)) return 0;
  PRINTER_INFO_2W p2;
  std::memcpy(&p2, info.data(), sizeof p2);
  return p2.Attributes;
}

void TraceThread(PortInfo* port) {
  if (port->Port().TrcOn != 2)
    TrcOut(port, "My thread is 0x%08X          ", 0, TrcKind::Format, GetCurrentThreadId());
}

// 0 when the spooler's job is of the data type "RAW", 1 for any other and
// when the job cannot be read.
int CheckJobDatatype(PortInfo* port) {
  // The comparison is exact, including case. The type text is reached through a pointer in the
  // copied structure, so job must outlive the test.
  const SpoolJob job = ReadSpoolJob(port->PrinterHandle.get(), port->JobId);
  if (!job.found || job.raw.size() < sizeof(JOB_INFO_1W)) return 1;
  JOB_INFO_1W info;
  std::memcpy(&info, job.raw.data(), sizeof info);
  return info.pDatatype && std::u16string_view(info.pDatatype) == u"RAW" ? 0 : 1;
}

// The print-status service is told how the job ended.
void PsprJobEnd(PortInfo* port, DWORD mark) {
  if (port->NoticeState.PsprFlags & kPsprActive) CallPsprSvc(port, PsprCall::JobEnd, mark);
}

bool NoticesRun(PortInfo* port) { return (port->NoticeState.NoticeFlags & NoticeFlag::Running) != 0; }

void SetLetter(PortInfo* port, char16_t letter) {
  if (port->LibWork) port->LibWork->JobLetter = letter;
}

}  // namespace

// The cast is unchecked. Job and Kind must exist, which is why CloseJobResources and EndDocWorker
// test both first.
LocalJobState& JobOf(PortInfo* port) { return static_cast<LocalJobState&>(*port->Job->Kind); }

// Any name other than the two listed falls back to the first parallel port.
std::u16string_view DeviceOfPort(std::u16string_view portName) {
  if (portName == u"MW_LPT2") return u"LPT2:";
  if (portName == u"MW_LPT3") return u"LPT3:";
  return u"LPT1:";
}

// Closes and then releases, each step just if the session got that far. Each flag is cleared
// before its request, so a second call does not send it again. When the close cannot be sent,
// ConnectionBroken makes the release step fall away too.
void ReleaseDevice(PortInfo* port) {
  JobState& js = port->State;
  if ((js.SessionFlags & SessionFlags::FileOpen) && !(js.Pending & Pending::ConnectionBroken)) {
    js.SessionFlags &= ~SessionFlags::FileOpen;
    if (LocalPrtSendRecv(port, P::PRT_REQ_CLOS, 0))
      LocalPrtRunCommand(port, P::PRT_REQ_CLOS);
    else
      js.Pending |= Pending::ConnectionBroken;
  }
  if ((js.SessionFlags & SessionFlags::Assigned) && !(js.Pending & Pending::ConnectionBroken)) {
    js.SessionFlags &= ~SessionFlags::Assigned;
    if (LocalPrtSendRecv(port, P::PRT_REQ_RELS, 0))
      LocalPrtRunCommand(port, P::PRT_REQ_RELS);
    else
      js.Pending |= Pending::ConnectionBroken;
  }
}

// A local port supports just the deletion of a changed address; the null entries mark the other
// operations as absent.
void LocalKindEngine::InstallChangedAddressOps(RegOpsTable& table) {
  table.ReadChangedAddress = nullptr;
  table.WriteChangedAddress = nullptr;
  table.ExistChangedAddress = nullptr;
  table.DeleteChangedAddress = DeleteChangedAddress;
}

std::unique_ptr<KindPortState> LocalKindEngine::NewPortState() { return std::make_unique<LocalPortPart>(); }
std::unique_ptr<KindJobState> LocalKindEngine::NewJobState() { return std::make_unique<LocalJobState>(); }

// The pointers set here lead into the job state itself, or from the port to it, and own nothing.
// StartDocWorker has to set Work.Out and SendBlock again, because it resets the records that hold
// them.
bool LocalKindEngine::OpenJobResources(PortInfo& port) {
  LocalJobState& j = JobOf(&port);
  j.WorkArea.SendBlock = &j.Send;
  j.Work.Out = j.Buffer1.data();
  port.JobWorkArea = &j.WorkArea;
  return true;
}

// Runs also for a port whose job state is gone. JobWorkArea is cleared because it points into that
// state and would dangle after it.
void LocalKindEngine::CloseJobResources(PortInfo& port) {
  port.RecFile.reset();
  if (port.Job && port.Job->Kind) {
    LocalJobState& j = JobOf(&port);
    if (j.Binding.Module) FreeDevLib(j.Binding);
  }
  port.JobWorkArea = nullptr;
}

bool LocalKindEngine::DeviceSendRecv(PortInfo& port, DWORD requestType, DWORD subCode) {
  return LocalPrtSendRecv(&port, requestType, subCode);
}

// The second value is 10000 while printer information is wanted and 500 otherwise.
KindEngine::ConversePoll LocalKindEngine::ConversePollOf(PortInfo& port) {
  return {LocalIctl::Poll10, (port.State.Pending & Pending::PrinterInfoWanted) ? 10000u : 500u};
}

int LocalKindEngine::JudgeConversePoll(PortInfo& port) { return LocalPrtEvalReply(&port, ktr::protocol::PRT_REQ_ICTL); }

ResendResult LocalKindEngine::ResendFromRecFile(PortInfo& port) { return LocalResendFromRecFile(&port); }

DWORD LocalKindEngine::SwitchPrinter(PortInfo&, const char16_t*) {
  SetLastError(1801);  // ERROR_INVALID_PRINTER_NAME: a local port has no other printer
  return 0;
}

void LocalKindEngine::SetChangedAddress(PortInfo& port, const SndMsgRec& record) {
  if (port.Job) TakeChangedAddress(&port, record);
}

// Prepares a job in a fixed order: state reset, stored PCODE, printer handle, messages and client,
// then the device library. A printer that cannot be opened does not stop it; the job is marked for
// abort at the end, so that EndDocWorker can finish it in the usual way.
void LocalKindEngine::StartDocWorker(PortInfo& p, const char16_t* printerName, DWORD jobId, DWORD, BYTE* docInfo) {
  PortInfo* port = &p;
  JobState& js = port->State;
  LocalJobState& j = JobOf(port);
  const std::u16string_view name = TextOf(printerName ? printerName : u"");
  bool failed = false;

  // The job's state starts afresh; a binding left from an earlier job is
  // released first.
  if (j.Binding.Module) FreeDevLib(j.Binding);
  // The reset also drops the error text and entries of the last job, so nothing old can be
  // reported for this one.
  j.Binding = DevBinding{};
  j.Work = WorkRecord{};
  j.Work.Out = j.Buffer1.data();
  j.Send = PrtSendBlock{};
  j.WorkArea.SendBlock = &j.Send;
  j.AccumulatedLength = 0;
  j.PassThrough = false;
  j.RecFileFailure = 0;
  j.Io = DevIoRecord{};
  j.WorkArea.Status = {};
  j.WorkArea.Counters = {};
  j.WorkArea.PrevStatus = {};
  j.WorkArea.PrevCounters = {};
  // Must come before LoadDevLib, which may write the model name into this record.
  j.WorkArea.PrtInfo = {};
  js.RecFileFlags = 0;
  js.PrintedPages = 0;
  ResetAutoRetry(js, 19);
  js.Pending = 0;
  js.Decision = 0;
  js.Switched = 0;
  // Cleared before LoadDevLib runs, since that may set DevLibUnusable here.
  js.SessionFlags = 0;
  // The job runs with the settings it was started with.
  if (port->Port().ChgPrtValid == 2) js.SessionFlags |= LocalFlags::ChgPrtValid2;
  port->Conn.AltNamePending = 0;
  port->Conn.SockError = 0;
  port->RecFile.reset();

  {
    // The lock covers just the reading of the PCODE and is given up before the printer is opened.
    // When nothing could be loaded, PrevPcode keeps its reset value.
    std::lock_guard lock(MonitorLock());
    if (ktr::lanlocal::LoadPcode(*port)) std::memcpy(j.Work.PrevPcode.data(), js.PrinterCode, 65);
  }
  TraceThread(port);
  port->JobId = jobId;
  CopyText(port->JobIdText, 10, Fmt("%08x", jobId));
  // The failure is noted and the setup goes on, because the messages and the client are still
  // needed to end the job.
  if (!OpenJobPrinter(port, name)) failed = true;

  SpoolJob job;
  {
    std::lock_guard lock(MonitorLock());
    job = ReadSpoolJob(port->PrinterHandle.get(), jobId);
  }
  const std::u16string document = JobDocumentName(job, docInfo);
  StartJobMessages(port, name, jobId, job, document);
  StartJobClient(port, name, jobId, job, document, port->CountArea);
  SetLetter(port, u'O');
  // The job starts with the PCODE the printer was last given.
  SetJobPcode(port, reinterpret_cast<const BYTE*>(js.PrinterCode), true);

  CopyText(j.Io.PrinterName, 260, name);
  CopyText(j.Io.DeviceName, 16, DeviceOfPort(port->PortName));
  // The result is not used here; a failure shows in the session flags and in the binding's error
  // text.
  if (!failed) LoadDevLib(port);

  const std::u16string_view marker(kDirectMarker, 4);
  // All four units must match at the very end of the name, and the length is tested first because
  // substr would throw on a shorter one. The printer is queried just when the marker is there.
  if (!failed && document.size() >= 4 && std::u16string_view(document).substr(document.size() - 4) == marker &&
      (PrinterAttributes(port) & PRINTER_ATTRIBUTE_DIRECT))
    js.SessionFlags |= LocalFlags::DirectPrint;

  // A failed start does not get the two no-data flags, so EndDocWorker does not take it for an
  // empty job; its abort mark ends the device loop there in the first round.
  if (failed)
    js.Pending |= Pending::AbortJob;
  else
    js.SessionFlags |= kPcodeCheckDue | kFirstData;
  js.SessionFlags &= ~SessionFlags::PendingActions;
}

// Ends the job in stages: the spooler's status is judged, the device is told of the end, messages
// are raised, the spool job gets its final command, and the resources go. Pending says whether the
// job is aborted, and Decision chooses between deleting and holding it.
void LocalKindEngine::EndDocWorker(PortInfo& p) {
  PortInfo* port = &p;
  // Without job state there is nothing to end, but the job count must still be given back.
  if (!port->Job || !port->Job->Kind) {
    ReleaseJobCount(port);
    return;
  }
  JobState& js = port->State;
  LocalJobState& j = JobOf(port);
  TraceThread(port);
  bool event2000 = false;
  bool ended = false;
  const bool noData = (js.SessionFlags & (kPcodeCheckDue | kFirstData)) == (kPcodeCheckDue | kFirstData);

  // A direct-printing job is cancelled in the spooler and skips the device end, the messages and
  // the logs; just the release of resources below applies to it.
  if (js.SessionFlags & LocalFlags::DirectPrint) {
    js.SessionFlags &= ~LocalFlags::DirectPrint;
    SetSpoolJob(port, JOB_CONTROL_CANCEL);
    ended = true;
  }

  if (!ended) {
    // A deleted job is aborted in any case, a restarted one just when no notices run. A pause
    // aborts when PpnPrintingHold is 1 or no notices run, and otherwise for RAW jobs, which are
    // then also held.
    DWORD status = GetSpoolJobStatus(port);
    if (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) js.Pending |= Pending::AbortJob;
    if ((status & JOB_STATUS_RESTART) && !NoticesRun(port)) js.Pending |= Pending::AbortJob;
    bool heldPaused = false;
    if ((status & JOB_STATUS_PAUSED) && (port->Port().PpnPrintingHold == 1 || !NoticesRun(port))) {
      js.Pending |= Pending::AbortJob;
    } else if ((status & JOB_STATUS_PAUSED) && CheckJobDatatype(port) == 0) {
      // A raw job paused while its notice runs is held at its end.
      js.Pending |= Pending::AbortJob;
      heldPaused = true;
    }
    // Decided here, before the device is asked, so an abort that arises in the loop below does not
    // write event 2000.
    if ((js.Pending & Pending::AbortJob) && js.Decision != Decision::Hold && js.Decision != Decision::Delete)
      event2000 = true;

    if (noData) {
      // A job that never wrote data.
      if (!(status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED | JOB_STATUS_PAUSED))) {
        BYTE data[20] = {'N', 'X', 4, '!', 4, 1, 1, 0, 'S', 't', 'a', 'r', 't', 'E', 'n', 'd', 0, 0, 0, 0};
        DWORD err = 0;
        WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1002, 0, 3, sizeof data, port->EventStrings + 1, data, &err);
      } else if (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) {
        js.Pending |= Pending::AbortJob;
        js.Decision = Decision::Delete;
      }
      // An empty job is not to be turned into a held one by the test on heldPaused further down.
      heldPaused = false;
    } else {
      // This decision makes the final termination go out below, where it is turned into Hold. The
      // loop itself stops at once, as AbortJob is already set.
      if (heldPaused) js.Decision = Decision::PausedDuringWait;
      // The end of the job's data at the device, resent while it asks.
      for (int round = 0; round < 100; ++round) {
        // The data ended before the page from which printing was to resume: with a target of 10
        // and 6 page marks seen, the job fails with code 2. A count of 0 is not judged.
        if (js.Decision != Decision::Delete && js.Decision != Decision::Hold && j.Work.PageMarks != 0 &&
            j.Work.PageMarks < j.Work.SkipTarget) {
          j.RecFileFailure = 2;
          js.Pending |= Pending::AbortJob;
        }
        if (js.Pending & Pending::AbortJob) break;
        if (!LocalPrtSendRecv(port, P::PRT_REQ_ICTL, LocalIctl::Term)) {
          js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
          break;
        }
        const DWORD r = LocalPrtRunCommand(port, P::PRT_REQ_ICTL);
        if (r == 0) {
          js.Pending |= Pending::AbortJob;
          break;
        }
        // The device wants data again. The record file is sent piece by piece until no more is
        // left, and then the end is sent once more, since it has to follow the resent data. After
        // a failed resend the next round stops at AbortJob.
        if (r == 2) {
          ResendResult rr;
          while ((rr = LocalResendFromRecFile(port)) == ResendResult::More) {
          }
          if (rr == ResendResult::Failed) js.Pending |= Pending::AbortJob;
          continue;
        }
        // The restart page was the job's last: the operator looks at it now.
        if (js.Decision != Decision::RestartFromPage) break;
        // Cleared so that the tests below see the operator's new answer and not the old restart.
        js.Decision = 0;
        const DWORD printed = js.PrintedPages;
        // The page passed is one less than the printed count, 4 after 5 pages, and stays 0 when
        // nothing was printed.
        const Asked asked = AskAtPage(port, 1100, printed ? printed - 1 : 0, nullptr);
        if (asked == Asked::NoDecision) RequestEvent(port);
        if (asked != Asked::GoesOn) break;
        if (js.Decision != Decision::RestartFromPage && js.Decision != Decision::RestartFromPage5) break;
        // A session started again needs its own end, so the loop goes round once more; a failed
        // start leaves it.
        if (RestartSession(port, nullptr) == Sent::Failed) break;
      }
      // Read again, because the user may have deleted, paused or restarted the job while the
      // device was busy. Deletion is tested first and so wins over a pause.
      status = GetSpoolJobStatus(port);
      if (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) {
        js.Pending |= Pending::AbortJob;
        if (js.Decision != Decision::Delete && js.Decision != Decision::Hold) js.Decision = Decision::DeletedDuringWait;
      } else if ((status & JOB_STATUS_PAUSED) && (port->Port().PpnPrintingHold == 1 || !NoticesRun(port))) {
        js.Pending |= Pending::AbortJob;
        if (js.Decision != Decision::Hold) {
          js.Decision = Decision::PausedDuringWait;
          heldPaused = true;
        }
      } else if ((status & JOB_STATUS_RESTART) && !NoticesRun(port)) {
        // The spooler is to print the job again from its start: the printer
        // drops what it holds, and the job ends held rather than deleted,
        // so that the restart asked for is not lost with it.
        js.Pending |= Pending::AbortJob;
        if (js.Decision != Decision::Delete && js.Decision != Decision::Hold) js.Decision = Decision::PausedDuringWait;
      }
      // The two DuringWait decisions last just long enough to send the final termination; a plain
      // Delete or Hold made earlier does not send it. Afterwards they become Delete and Hold,
      // which the code below understands.
      if (js.Decision == Decision::PausedDuringWait || js.Decision == Decision::DeletedDuringWait) {
        if (!LocalPrtSendRecv(port, P::PRT_REQ_ICTL, LocalIctl::FinalTerm))
          js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
        else if (LocalPrtEndCheck(port, P::PRT_REQ_ICTL) == 0)
          js.Pending |= Pending::AbortJob;
      }
      if (js.Decision == Decision::DeletedDuringWait) js.Decision = Decision::Delete;
      if (js.Decision == Decision::PausedDuringWait) js.Decision = Decision::Hold;
      // Comes after the final termination, which still needs the open session.
      ReleaseDevice(port);
    }

    // A job that ended before its restart page never gave the printer the
    // PCODE its answered PCODE message took.
    const bool pcodeNotTaken = j.RecFileFailure == 2 && js.PageRestart1110 != 0;
    SndMsgRec& rec = *port->MsgRec;
    // Code 1 is a failure of the record file and raises message 4010; code 2 is the restart page
    // that was never reached. Both fill the shared message record before the operator is asked.
    if (j.RecFileFailure == 1) {
      rec.SetWord(SndMsgOfs::ErrKind, 4010);
      rec.SetWord(SndMsgOfs::SubKind, 0);
      const std::uint16_t one = 1;
      std::memcpy(rec.Bytes + SndMsgOfs::BtnPtn, &one, 2);
      std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
      CopyText(rec.Text(SndMsgOfs::DetailCode), 16, u"DATA-0004");
      PrtMsgConverse(port);
    } else if (j.RecFileFailure == 2) {
      // MsgDisp1200 of 3 shows the message in every such case, 1 just when the resume page was
      // changed. With other settings the abort is lifted and the job ends as printed.
      const DWORD disp = port->Common().MsgDisp1200;
      if (disp == 3 || (disp == 1 && (js.SessionFlags & SessionFlags::ResumePageChanged))) {
        rec.SetWord(SndMsgOfs::ErrKind, 1200);
        rec.SetWord(SndMsgOfs::SubKind, 0);
        const std::uint16_t one = 1;
        std::memcpy(rec.Bytes + SndMsgOfs::BtnPtn, &one, 2);
        std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
        PrtMsgConverse(port);
      } else {
        js.Pending &= ~Pending::AbortJob;
      }
      js.SessionFlags &= ~SessionFlags::ResumePageChanged;
    }
    if (!pcodeNotTaken) {
      std::lock_guard lock(MonitorLock());
      ktr::lanlocal::SavePcode(*port);
    }
    // Reset after the PCODE decision, which depends on both values.
    j.RecFileFailure = 0;
    js.PageRestart1110 = 0;

    // A receiver that holds the job, or a pause found earlier, turns the end into a hold. A Hold
    // already decided, or a job the spooler has deleted, is left alone by the first condition.
    if (((port->NoticeState.NoticeFlags & NoticeFlag::ReceiverHolds) && js.Decision != Decision::Hold &&
         !(GetSpoolJobStatus(port) & JOB_STATUS_DELETED)) ||
        heldPaused) {
      js.Pending |= Pending::AbortJob;
      js.Decision = Decision::Hold;
      // Moving the tick back by the spacing makes the last notice look old enough for this spaced
      // one to be due.
      port->NoticeState.LastNoticeTick -= kNoticeSpacingMs;
      PpnSendStatus(port, NoticeStatus::PrintingSpaced);
    }

    // These facts are gathered before the first SetJob command below, which could itself change
    // the job's state.
    const DWORD attributes = PrinterAttributes(port);
    const bool notices = NoticesRun(port);
    const bool keeps = (attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS) != 0;
    const bool normalEnd = port->Common().PpnJobNormalEnd == 1;
    const bool restarted = (GetSpoolJobStatus(port) & JOB_STATUS_RESTART) != 0;
    if (js.Pending & Pending::AbortJob) {
      if (js.Decision == Decision::Delete) {
        // Without notices the job is marked as sent before it is cancelled; the order matters, as
        // a cancelled job may be gone.
        if (!notices) SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
        SetSpoolJob(port, JOB_CONTROL_CANCEL);
        PpnSendStatus(port, NoticeStatus::Cancelled);
        PsprJobEnd(port, PsprEnd::Deleted);
        // A letter C set earlier is kept, as H is in the branch for held jobs.
        if (port->LibWork && port->LibWork->JobLetter != u'C') SetLetter(port, u'P');
        if (port->Port().MsgPrtEnd == 1) JobEndMessage(port, 101);
      } else if (!(restarted && noData)) {
        // (the spooler prints a job that never wrote data again by itself)
        const bool stoppedBySpooler = notices && js.Decision == Decision::SpoolerRestarted;
        // A job that the spooler itself restarted is neither paused nor reported as held; it
        // counts as printed for the status service.
        if (!stoppedBySpooler) {
          if (!notices && keeps) SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
          SetSpoolJob(port, JOB_CONTROL_PAUSE);
          if (notices && normalEnd) SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
          PsprJobEnd(port, PsprEnd::Held);
          if (event2000) {
            DWORD err = 0;
            if (WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent2000, 0, 3, 0, port->EventStrings + 1, nullptr, &err) ==
                EventResult::ReportFailed)
              TrcOut(port, "ReportEvent(2000) is failed : %04d ", 0, TrcKind::Format, err);
          }
        } else {
          if (normalEnd) SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
          PsprJobEnd(port, PsprEnd::Printed);
        }
        if (port->LibWork && port->LibWork->JobLetter != u'H') SetLetter(port, u'D');
        if (!stoppedBySpooler) HeldEndMessage(port);
      }
    } else {
      // Without notices the job is reported as sent, and then removed unless the printer keeps
      // printed jobs.
      if (!notices) {
        SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
        if (!keeps) SetSpoolJob(port, JOB_CONTROL_CANCEL);
      } else if (attributes & PRINTER_ATTRIBUTE_ENABLE_BIDI) {
        // The printer answers for itself: the spooler keeps the job only as it is told to.
        if (normalEnd) SetSpoolJob(port, JOB_CONTROL_SENT_TO_PRINTER);
        // With PpnJobNormalEnd at 1 and a printer that keeps its jobs, the job stays in the queue
        // as sent; in the other cases it is cancelled.
        if (!normalEnd || !keeps) SetSpoolJob(port, JOB_CONTROL_CANCEL);
      } else {
        SetSpoolJob(port, normalEnd ? JOB_CONTROL_SENT_TO_PRINTER : JOB_CONTROL_CANCEL);
      }
      // A job that is about to print again sends no end notice and raises no end message, since
      // its end is still to come.
      if (!(notices && restarted)) {
        PpnSendStatus(port, NoticeStatus::Printing);
        PpnSendStatus(port, NoticeStatus::PrintEnd);
        if (port->Port().MsgPrtEnd == 1) JobEndMessage(port, 100);
      }
      PsprJobEnd(port, PsprEnd::Printed);
    }
    if (port->Common().LogOn == 1) WrtAcctLogDir(port, AcctFallbackFolder(port));
    // The port's own job log.
    if (port->Port().JobLogOn == 1) WrtMsgAcctLog(port);
  }

  // The job's resources.
  if (NoticesRun(port)) PpnSendEnd(port);
  // The active flag is dropped after this last call; PsprJobEnd above still needed it.
  if (port->NoticeState.PsprFlags & kPsprActive) CallPsprSvc(port, PsprCall::ServiceEnd, 0);
  port->NoticeState.PsprFlags &= ~kPsprActive;
  // Unloading waits until here because closing the device above still calls into the library. A
  // failure is reported and does not stop the cleanup.
  if (!FreeDevLib(j.Binding)) ReportPortCode(port, TextOf(j.Binding.ErrorText, 16));
  port->Conn.SockError = 0;
  js.Pending = 0;
  js.Decision = 0;
  js.Switched = 0;
  js.SessionFlags = 0;
  port->RecFile.reset();
  // The handle goes after the last spooler command and query, which all use it.
  port->PrinterHandle.reset();
  // The port holds no job: its event texts say so.
  CopyText(port->CodeText, 16, kUnknown);
  CopyText(port->JobIdText, 10, kUnknown);
  if (SndMsgRec* rec = port->MsgRec) {
    CopyText(rec->Text(SndMsg::PrinterName), 260, kUnknown);
    CopyText(rec->Text(SndMsg::DocumentName), 256, kUnknown);
  }
  ReleaseJobCount(port);
  // The lock is held to the end of the function, so the record's state is tested and closed in one
  // step.
  std::lock_guard lock(MonitorLock());
  if (port->DmgrState & DmgrFlag::RecordOpen) DmgrJobEnd(port);
}

// Constructed on the first call, safely even when threads race for it; all callers share this one
// engine, and the job data lives in the port.
LocalKindEngine& TheLocalKindEngine() {
  static LocalKindEngine engine;
  return engine;
}

}  // namespace ktr::local
