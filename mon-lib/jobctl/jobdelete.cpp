// The spooler's end of a queued job of a kept conversation (KtrJobDelete):
// by the slot's flags, the operator's decision and the spooler's own status
// of the job, its spooler job is marked sent to the printer and removed,
// paused, or cancelled; its record file goes, its job count is given back,
// and the port moves on to the next queued job. The disk-full discharge of
// the queue (ForcedDischarge_DiskFull), the choice of the record in use
// (SetCurJobEntry) and the record file of a queued job (CreateRecFile).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/first_forms.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/jobctl_internal.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/trace.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {

using namespace jobctl;

namespace {

void SetSpoolJob(PortInfo* port, HANDLE printer, DWORD jobId, DWORD command) {
  if (!SetJobW(printer, jobId, 0, nullptr, command)) {
    char text[48];
    std::snprintf(text, sizeof text, "SetJob(%u) is failed : %04u", command, GetLastError());
    TrcOut(port, Pad33(text).c_str());
  }
}

// The end message n: shown without waiting for a reply.
void EndMessage(PortInfo* port, DWORD msg) {
  SndMsgRec* rec = port->MsgRec;
  if (!rec) return;
  rec->SetWord(SndMsgOfs::ErrKind, msg);
  rec->SetWord(SndMsgOfs::SubKind, 0);
  ReleaseMsgArea(port);
}

void Event2000(PortInfo* port) {
  DWORD error = 0;
  if (WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent2000, 0, 3, 0, port->EventStrings + 1, nullptr, &error) !=
      EventResult::Written) {
    char text[48];
    std::snprintf(text, sizeof text, "ReportEvent(2000) is failed : %04u ", error);
    TrcOut(port, Pad33(text).c_str());
  }
}

// The socket events of a failed exchange.
void SockEvent(PortInfo* port) {
  const DWORD error = port->Conn.SockError;
  DWORD result = 0;
  if (error == kSockTimeout)
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent301, 0, 3, 0, port->EventStrings + 1, nullptr, &result);
  else
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent302, 0, 3, sizeof error, port->EventStrings + 1, &error, &result);
}

// The port's areas become the slot's (the job the port's status follows).
void UseSlotAreas(PortInfo* port, ContJobEntry& e) {
  port->MsgRec = &e.MsgRec;
  port->LibWork = &e.LibWork;
  port->PageList = &e.LibWork.PageGroups;
  port->CopyCount = e.Copies;
  port->EventStrings[1] = e.MsgRec.Text(SndMsg::PrinterName);
  port->EventStrings[2] = e.MsgRec.Text(SndMsg::DocumentName);
}

class JobEnd {
 public:
  explicit JobEnd(PortInfo* port) : port_(port), js_(port->State), jc_(*port->JobCont) {}
  // One job (the current slot); false when the job count could not be given
  // back (the current slot stays).
  bool EndOne();
  bool event2000 = false;

 private:
  bool Notices() const { return (port_->NoticeState.NoticeFlags & 0x1) != 0; }
  void NormalPath(HANDLE printer, ContJobEntry& e, DWORD st);
  void HoldPath(HANDLE printer, ContJobEntry& e, DWORD st);
  void CancelPath(HANDLE printer, ContJobEntry& e, DWORD st);
  void JobIdText(const ContJobEntry& e) {
    if (!FullTrace(port_)) return;
    char text[48];
    std::snprintf(text, sizeof text, "JobID=%04u  Page=%04u            ", e.JobId, e.JobPages);
    TrcOut(port_, text);
  }
  void Full(const char* text) {
    if (FullTrace(port_)) TrcOut(port_, text);
  }

  PortInfo* port_;
  JobState& js_;
  JobContBase& jc_;
};

void JobEnd::NormalPath(HANDLE printer, ContJobEntry& e, DWORD st) {
  const DWORD s = st & 0x801;
  if (!(!Notices() && (st & JOB_STATUS_RESTART))) {
    PpnSendStatus(port_, NoticeStatus::Printing);
    PpnSendStatus(port_, NoticeStatus::PrintEnd);
  }
  if (!(e.Flags & (ContJobFlags::SpoolRestartResend | ContJobFlags::KeepPrinted)) && st == 0) {
    SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
    SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_CANCEL);
    Full("Job is canceled                  ");
  } else {
    if (e.Flags & ContJobFlags::KeepPrinted) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
    if (Notices() && s == 1) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_RESTART);
    Full("Job is not canceled              ");
  }
  JobIdText(e);
  if (port_->Port().MsgPrtEnd == 1) EndMessage(port_, 100);
}

void JobEnd::HoldPath(HANDLE printer, ContJobEntry& e, DWORD st) {
  const DWORD s = st & 0x801;
  // A hold from an abnormal end: the print file is closed first.
  if (!(e.Flags & ContJobFlags::SpoolPaused) && (js_.SessionFlags & SessionFlags::FileOpen) &&
      !(js_.Pending & Pending::ConnectionBroken)) {
    js_.SessionFlags &= ~SessionFlags::FileOpen;
    if (!PrtSendRecv(port_, protocol::PRT_REQ_CLOS, 0)) {
      if (port_->Conn.SockError != 0) {
        js_.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
        SockEvent(port_);
      }
    } else if (PrtRunCommand(port_, protocol::PRT_REQ_CLOS) == RunResult::Stop) {
      js_.Pending |= Pending::AbortJob;
    }
  }
  enum class Way { Sent, Pause, Delete } way;
  if (Notices() && js_.Decision == Decision::SpoolerRestarted) {
    way = Way::Sent;
  } else if (s == JOB_STATUS_RESTART) {
    way = js_.Decision == Decision::Hold ? Way::Pause : Way::Sent;
  } else {
    way = (js_.Decision == Decision::Hold || port_->Port().MsgJobHoldToDel != 1) ? Way::Pause : Way::Delete;
  }
  switch (way) {
    case Way::Sent:
      if (s == JOB_STATUS_RESTART) {
        port_->NoticeState.LastNoticeTick -= 2000;
        PpnSendStatus(port_, NoticeStatus::PrintingSpaced);
      }
      SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
      break;
    case Way::Pause:
      SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_PAUSE);
      if (Notices()) {
        SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_RESTART);
        if (js_.Decision != Decision::Hold) {
          port_->NoticeState.LastNoticeTick -= 2000;
          PpnSendStatus(port_, NoticeStatus::PrintingSpaced);
        }
      } else if (e.Flags & ContJobFlags::KeepPrinted) {
        SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
      }
      Full("Job is paused                    ");
      JobIdText(e);
      if (js_.SessionFlags & SessionFlags::RetryOutEndMsg) {
        js_.SessionFlags &= ~SessionFlags::RetryOutEndMsg;
        EndMessage(port_, 103);
      } else if (port_->Port().MsgPrtEnd == 1) {
        EndMessage(port_, 102);
      }
      if (event2000) Event2000(port_);
      break;
    case Way::Delete:
      if (!Notices()) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
      if (!(e.Flags & ContJobFlags::KeepPrinted) && st == 0) {
        if (Notices()) PpnSendStatus(port_, NoticeStatus::Cancelled);
        SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_CANCEL);
        Full("Job is canceled                  ");
      } else {
        if (Notices()) {
          PpnSendStatus(port_, NoticeStatus::Cancelled);
          SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
          if (s == 1) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_RESTART);
        }
        Full("Job is not canceled              ");
      }
      JobIdText(e);
      break;
  }
}

void JobEnd::CancelPath(HANDLE printer, ContJobEntry& e, DWORD st) {
  const DWORD s = st & 0x801;
  if (!Notices()) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
  if (!(e.Flags & ContJobFlags::KeepPrinted) && st == 0) {
    if (Notices()) PpnSendStatus(port_, NoticeStatus::Cancelled);
    SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_CANCEL);
    Full("Job is canceled                  ");
  } else {
    if (Notices()) {
      PpnSendStatus(port_, NoticeStatus::Cancelled);
      const bool printing = (GetJobPrintedStatus(e.PrinterName, e.JobId) & JOB_STATUS_PRINTING) != 0;
      SetSpoolJob(port_, printer, e.JobId, printing ? JOB_CONTROL_CANCEL : JOB_CONTROL_SENT_TO_PRINTER);
      if (s == 1) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_RESTART);
    }
    Full("Job is not canceled              ");
  }
  JobIdText(e);
  if (port_->Port().MsgPrtEnd == 1) EndMessage(port_, 101);
}

bool JobEnd::EndOne() {
  ContJobEntry& e = *jc_.Cur;
  // The job's own notice state while it ends.
  const NoticeStateRecord saved = port_->NoticeState;
  port_->NoticeState = e.NoticeState;
  if (js_.Pending & Pending::AbortJob) {
    if (js_.Decision == Decision::Delete) {
      e.Flags |= ContJobFlags::EndedDeleted;
    } else {
      e.Flags |= ContJobFlags::EndedHeld;
      if (js_.Decision != Decision::Hold) event2000 = true;
    }
  }
  {
    SpoolPrinter printer;
    if (!printer.Open(e.PrinterName)) {
      // The job is ended without any spooler command.
      TrcOut(port_, "KtrJobDelete: no printer         ");
    } else {
      const DWORD st = GetJobCancelStatus(e.PrinterName, e.JobId);
      if (e.Flags & (ContJobFlags::SpoolDeleting | ContJobFlags::EndedDeleted))
        CancelPath(printer.get(), e, st);
      else if (e.Flags & (ContJobFlags::SpoolPaused | ContJobFlags::EndedHeld))
        HoldPath(printer.get(), e, st);
      else
        NormalPath(printer.get(), e, st);
    }
  }
  // The figures of the ended job.
  jc_.PrintedPage += e.JobPages;
  // Its record file goes.
  if (&e == jc_.Last && (e.Flags & ContJobFlags::InProgress) && port_->RecFile) port_->RecFile.reset();
  e.ResendFile.reset();
  if (e.RecFileName[0]) {
    std::error_code ec;
    std::filesystem::remove(ktr::MapWindowsPath(TextOf(e.RecFileName, 260)), ec);
    e.RecFileName[0] = u'\0';
  }
  e.LibWork.ReportFlags = 0;
  port_->NoticeState = saved;

  // The job count goes back.
  LONG previous = 0;
  if (!jc_.JobCountSem || !jc_.JobCountSem->Release(1, &previous)) {
    const DWORD code = jc_.JobCountSem ? GetLastError() : ERROR_INVALID_HANDLE;
    TraceCode(port_, "ReleaseSemaphore: FALSE -> %04d  ", code);
    const std::u16string first = Fmt("%X-%X", 0u, code);
    const SndMsgRec* rec = port_->MsgRec;
    const char16_t* strings[4] = {first.c_str(), rec ? rec->Text(SndMsg::PrinterName) : kUnknown,
                                  rec ? rec->Text(SndMsg::DocumentName) : kUnknown, port_->JobIdText};
    ReportLabelEvent("ReleaseSemaphore is failed : JobDelete ", true, strings);
    if (port_->Thread && port_->Thread->WtchEvent) {
      std::lock_guard lock(port_->Thread->Section);
      PostRequestLocked(port_, WatchRequest::REQ_EXIT);
    }
    return false;
  }
  if (FullTrace(port_))
    TrcOut(port_, "ReleaseSemaphore: TRUE (%d)       ", 0, TrcKind::Format, static_cast<DWORD>(previous + 1));

  // The port moves on.
  ContJobEntry* next = NextInRing(jc_, &e);
  const bool wasLast = &e == jc_.Last;
  e.ResumePage = 0;
  e.Flags = 0;
  e.Copies = 0;
  e.CopyState = 0;
  e.JobAttr1 = e.JobAttr2 = 0;
  e.JobPages = 0;
  e.PageArea = {};
  e.CountArea = {};
  e.PrinterInfo.reset();
  port_->CopyNo = 0;
  if (wasLast || previous + 1 >= static_cast<LONG>(jc_.JobMax) || next->Flags == 0) {
    jc_.Cur = nullptr;
    UseOwnAreas(port_);
    port_->CopyCount = 0;
  } else {
    jc_.Cur = next;
    UseSlotAreas(port_, *next);
  }
  js_.RetryCount3020 = js_.RetryCount3000 = 0;
  js_.LastShown3020 = js_.LastShown3000 = 0;
  js_.Shown3020 = js_.Shown3000 = 0;
  js_.RetryMsgNo = 0;
  js_.Decision = Decision::None;
  return true;
}

}  // namespace

void KtrJobDelete(PortInfo* port) {
  JobContBase* jc = port->JobCont.get();
  if (!jc || !jc->Cur) {
    if (FullTrace(port)) TrcOut(port, "KtrJobDelete is called(Non JOB) ");
    return;
  }
  // A job still between StartDocPort and EndDocPort is not ended from the watch thread.
  if (port->Thread && port->Thread->Status == WatchState::Watch && (jc->Cur->Flags & ContJobFlags::InProgress) &&
      (port->State.Pending & Pending::AbortJob))
    return;
  JobState& js = port->State;
  const DWORD pending = js.Pending;
  JobEnd end(port);
  for (;;) {
    if (!end.EndOne()) break;
    // An empty complete job right behind (no pages, no record file) ends too.
    ContJobEntry* cur = jc->Cur;
    if (!cur || !(cur->Flags & ContJobFlags::DataComplete) || cur->RecFileName[0] || cur->JobPages != 0) break;
    js.Pending &= ~Pending::AbortJob;
    end.event2000 = false;
  }
  js.Pending = pending;
  js.SessionFlags &= ~SessionFlags::RestartDecided;
}

void ForcedDischarge_DiskFull(PortInfo* port) {
  if (!ContSendActive(port) || !port->Thread || !port->JobCont) return;
  ThreadControl& tc = *port->Thread;
  JobContBase& jc = *port->JobCont;
  bool posted = false;
  {
    std::lock_guard lock(tc.Section);
    if ((tc.Status & ~WatchState::PendingChange) == WatchState::Idle)
      posted = PostRequestLocked(port, WatchRequest::REQ_WATCH);
  }
  if (posted && !AwaitAcknowledgement(port, "WaitFor is failed for Edit-thread : ForcedDischarge_DiskFull ", true)) {
    StopWatchThread(port);
    return;
  }
  // The watch thread finishes the queued jobs ahead of the newest.
  for (;;) {
    bool done;
    {
      std::lock_guard lock(tc.Section);
      done = jc.Cur == jc.Last || !jc.Cur || tc.Status == WatchState::Exit;
    }
    if (done || !tc.ThreadHandle || WaitForMultiple({&tc.ThreadHandle->Handle()}, 0) == WAIT_OBJECT_0) break;
    Sleep(50);
  }
  {
    std::lock_guard lock(tc.Section);
    posted = PostRequestLocked(port, WatchRequest::REQ_IDLE);
  }
  if (posted && !AwaitAcknowledgement(port, "WaitForSingleObject is failed for Edit-thread : ForcedDischarge_DiskFull ",
                                      false))
    StopWatchThread(port);
}

bool SetCurJobEntry(PortInfo* port, DWORD mode) {
  const bool active = ContSendHasCurrentEntry(port);
  switch (mode) {
    case 0: {
      const DWORD status = GetSpoolJobStatus(port);
      if (!(status & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_RESTART))) {
        KindReleasePrinter(port);
        PrtSocketTransfer(port, PRT_SOCK_CLOSE);
      }
      return !ContSendActive(port);
    }
    case 1:
      if (active) UseSlotAreas(port, *port->JobCont->Cur);
      return true;
    case 2:
      if (active && port->JobCont->Last) UseSlotAreas(port, *port->JobCont->Last);
      return true;
    default:
      return true;
  }
}

bool CreateRecFile(PortInfo* port, std::u16string_view name, RecordFile& file) {
  if (!ContSendActive(port)) return false;
  for (const char* label : {"RC", "RO"}) {
    file.Name = std::u16string(name);
    file.Path = ktr::MapWindowsPath(name);
    file.DeleteOnClose = false;
    const DWORD error =
        name.empty() ? ERROR_INSUFFICIENT_BUFFER
                     : file.File.Open(file.Path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    if (error == ERROR_SUCCESS) return true;
    const auto head = DetailRecord(0x22, 3, 1, label[1] == 'C' ? 1 : 2, label, error);
    DWORD result = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, static_cast<DWORD>(head.size()), port->EventStrings + 1,
                head.data(), &result);
  }
  return false;
}

}  // namespace ktr::mon
