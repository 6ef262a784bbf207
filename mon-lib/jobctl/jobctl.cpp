// The port's job control: building and freeing the job slots and the watch
// thread's objects, the hand-over of the conversation at StartDocPort and
// EndDocPort, and the close of a port.
#include "mon-lib/jobctl/jobctl.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "mon-lib/barrier.h"
#include "mon-lib/chgaddr.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/entry.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl_internal.h"
#include "mon-lib/keepawake.h"
#include "mon-lib/trace.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/net/net.h"
#include "platform/sync/file_release.h"

namespace ktr::mon {

namespace ws = ktr::winsock;
using namespace jobctl;

namespace jobctl {

bool FullTrace(PortInfo* port) { return port->Port().TrcOn != 2; }

void TraceCode(PortInfo* port, const char* format, DWORD code) { TrcOut(port, format, 0, TrcKind::Format, code); }

void ReportLabelEvent(std::string_view label, bool withZero, const char16_t* const* strings) {
  std::string data(label);
  if (withZero) data.push_back('\0');
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, static_cast<DWORD>(data.size()), strings, data.data(), &err);
}

void PortStringsEvent(PortInfo* port, std::u16string_view code, std::string_view label, bool withZero) {
  CopyText(port->CodeText, 16, code);
  port->EventStrings[0] = port->CodeText;
  ReportLabelEvent(label, withZero, port->EventStrings);
}

void LocalStringsEvent(std::u16string_view code, std::string_view label) {
  std::u16string first(code);
  const char16_t* strings[4] = {first.c_str(), kUnknown, kUnknown, kUnknown};
  ReportLabelEvent(label, false, strings);
}

bool Connected(PortInfo* port) { return (port->State.SessionFlags & SessionFlags::Connected); }

void CloseWatchObjects(ThreadControl& tc, JobContBase* jc) {
  tc.ThreadHandle.reset();
  tc.EditEvent.reset();
  tc.WtchEvent.reset();
  if (jc) jc->JobCountSem.reset();
}

void EndWatchThreadAtOnce(PortInfo* port) {
  ThreadControl& tc = *port->Thread;
  // The thread honours the stop request at its next wait or cycle; it is
  // never killed.
  if (tc.ThreadHandle) {
    tc.ThreadHandle->RequestStop();
    tc.ThreadHandle->Join();
  }
  tc.Status = WatchState::Exit;
  CloseWatchObjects(tc, port->JobCont.get());
}

void StopWatchThread(PortInfo* port) {
  ThreadControl& tc = *port->Thread;
  if (tc.WtchEvent) {
    std::lock_guard lock(tc.Section);
    PostRequestLocked(port, WatchRequest::REQ_EXIT);
  }
  if (tc.ThreadHandle) tc.ThreadHandle->Join();
  CloseWatchObjects(tc, port->JobCont.get());
}

bool AwaitAcknowledgement(PortInfo* port, std::string_view waitLabel, bool reportThreadEnd) {
  ThreadControl& tc = *port->Thread;
  if (!tc.EditEvent || !tc.ThreadHandle) return false;
  const DWORD r = WaitForMultiple({tc.EditEvent.get(), &tc.ThreadHandle->Handle()}, INFINITE);
  if (r == WAIT_OBJECT_0) return true;
  const bool ended = r == WAIT_OBJECT_0 + 1;
  const DWORD code = ended ? 0 : GetLastError();
  if (!ended || reportThreadEnd) {
    TraceCode(port, "Edit-thread wait: FALSE -> %04d  ", code);
    PortStringsEvent(port, Fmt("%X", code), waitLabel, false);
  }
  return false;
}

bool PostRequestLocked(PortInfo* port, DWORD request) {
  ThreadControl& tc = *port->Thread;
  tc.ReqStatus = request;
  if (!tc.WtchEvent) return false;
  // The wake goes with the request under Section, so that the watch thread,
  // which takes the request under Section, can take its wake with it.
  tc.WtchEvent->Set();
  return true;
}

}  // namespace jobctl

namespace {

// ClosePort waits this long for the watch thread to take its request between
// two steps, then as long again for it to end after its conversation was
// broken off.
constexpr DWORD kCloseHandOverMs = 5000;
constexpr DWORD kCloseEndMs = 30000;

// The watch thread takes ClosePort's request between two steps. One that is
// still in an exchange with a printer that does not answer, or in a long
// resend, after kCloseHandOverMs is not waited for: it is asked to end, and
// its connection is shut down, so that its exchange fails at once and no
// further one starts (the close opens a connection of its own). True when
// the thread handed the conversation over between two steps.
bool AwaitCloseHandOver(PortInfo* port) {
  ThreadControl& tc = *port->Thread;
  if (!tc.EditEvent || !tc.ThreadHandle) return true;
  DWORD r = WaitForMultiple({tc.EditEvent.get(), &tc.ThreadHandle->Handle()}, kCloseHandOverMs);
  if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) return true;
  if (r == WAIT_FAILED) {
    const DWORD code = GetLastError();
    TraceCode(port, "Edit-thread wait: FALSE -> %04d  ", code);
    PortStringsEvent(port, Fmt("%X", code), "WaitFor is failed for Edit-thread : ClosePort ", false);
  }
  TrcOut(port, "Wtch-thread busy: broken off     ");
  tc.ThreadHandle->RequestStop();
  PrtBreakConnection(port);
  r = WaitForMultiple({tc.EditEvent.get(), &tc.ThreadHandle->Handle()}, kCloseEndMs);
  if (r != WAIT_OBJECT_0 && r != WAIT_OBJECT_0 + 1) {
    // Still not back: ClosePort ends only with the thread, which no longer
    // talks to the printer.
    tc.ThreadHandle->Join();
  }
  return false;
}

// Failure of a step of the open: trace, event with the local strings, and
// the port goes on without a watch thread.
void OpenFailure(PortInfo* port, const char* traceFormat, DWORD code, std::string_view label) {
  TraceCode(port, traceFormat, code);
  LocalStringsEvent(Fmt("%X", code), label);
  EndWatchThreadAtOnce(port);
}

// The connection settings of the open conversation differ from the port's
// settings now.
bool TargetChanged(PortInfo* port) {
  const ConnSnapshot& t = port->Job->Target;
  const PortSetting& ps = port->Port();
  const CommonSetting& cs = port->Common();
  return std::memcmp(t.TargetAddress, ps.IPAddress, sizeof t.TargetAddress) != 0 ||
         t.TargetLogicalPrint != ps.LogicalPrint || t.TargetAddrKind != ps.IPAddressKind ||
         t.TargetPortNumber != cs.PortNumber || t.TargetResetTime != cs.ResetTime;
}

void ReleaseAndClose(PortInfo* port) {
  KindReleasePrinter(port);
  KindSocketTransfer(port, PRT_SOCK_CLOSE);
  port->State.SessionFlags &= ~SessionFlags::Connected;
}

}  // namespace

namespace {

// The watch thread's procedure behind its exception barrier: a fault ends the
// thread as EXIT does (the port works on without continuous sending) and is
// reported.
DWORD WatchThreadEntry(PortInfo* port, ktr::StopToken stop) noexcept {
  try {
    return ThreadMain(port, stop);
  } catch (...) {
    ReportEntryFault("ThreadMain", ErrorOfCurrentException(), TextOfCurrentException());
    ThreadControl& tc = *port->Thread;
    {
      std::lock_guard lock(tc.Section);
      tc.Status = WatchState::Exit;
      tc.ReqStatus = WatchRequest::None;
    }
    if (tc.EditEvent) tc.EditEvent->Set();
    return 0;
  }
}

}  // namespace

ContJobEntry* NextInRing(const JobContBase& jc, const ContJobEntry* e) {
  return (e && e->Next) ? e->Next : jc.Head;
}

void UseOwnAreas(PortInfo* port) {
  if (!port->Job) return;
  JobBlock& job = *port->Job;
  port->MsgRec = &job.MsgRec;
  port->LibWork = &job.LibWork;
  port->PageList = &job.LibWork.PageGroups;
  port->EventStrings[1] = job.MsgRec.Text(SndMsg::PrinterName);
  port->EventStrings[2] = job.MsgRec.Text(SndMsg::DocumentName);
}

bool ContSendActive(PortInfo* port) {
  if (port->Port().PrtRelsDelayTime == 0 || !port->Thread) return false;
  const DWORD state = port->Thread->Status;
  return state != WatchState::Exit && state != WatchState::Single;
}

bool ThreadControlOpen(PortInfo* port) {
  try {
    port->Thread = std::make_unique<ThreadControl>();
    port->JobCont = std::make_unique<JobContBase>();
  } catch (const std::bad_alloc&) {
    port->Thread.reset();
    port->JobCont.reset();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  ThreadControl* tc = port->Thread.get();
  JobContBase* jc = port->JobCont.get();
  if (port->Port().PrtRelsDelayTime == 0) return true;

  jc->JobMax = port->Port().ContSendJobMax < 1 ? 1 : port->Port().ContSendJobMax;
  try {
    jc->Slots.reserve(jc->JobMax);
    for (DWORD i = 0; i < jc->JobMax; ++i) {
      jc->Slots.push_back(std::make_unique<ContJobEntry>());
      if (i > 0) jc->Slots[i - 1]->Next = jc->Slots[i].get();
    }
  } catch (const std::bad_alloc&) {
    ThreadControlClose(port);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  jc->Head = jc->Slots.front().get();

  // The locks are ready as soon as they exist (this lock never spins and its
  // set-up cannot fail).
  tc->SectionReady = TRUE;
  tc->SectionTrcReady = TRUE;
  port->TraceLock = &tc->SectionTrc;

  try {
    tc->EditEvent = std::make_unique<ktr::Event>(ktr::EventReset::Auto, false);
  } catch (const std::bad_alloc&) {
    OpenFailure(port, "CreateEvent(Edit): FALSE -> %04d ", ERROR_NOT_ENOUGH_MEMORY,
                "CreateEvent is failed for Edit-thread : OpenPort ");
    return true;
  }
  if (FullTrace(port)) TrcOut(port, "CreateEvent(Edit): TRUE          ");
  try {
    tc->WtchEvent = std::make_unique<ktr::Event>(ktr::EventReset::Auto, false);
  } catch (const std::bad_alloc&) {
    OpenFailure(port, "CreateEvent(Wtch): FALSE -> %04d ", ERROR_NOT_ENOUGH_MEMORY,
                "CreateEvent is failed for Watch-thread : OpenPort ");
    return true;
  }
  if (FullTrace(port)) TrcOut(port, "CreateEvent(Wtch): TRUE          ");
  try {
    jc->JobCountSem = std::make_unique<ktr::Semaphore>(static_cast<LONG>(jc->JobMax), static_cast<LONG>(jc->JobMax));
  } catch (const std::bad_alloc&) {
    OpenFailure(port, "CreateSemaphore: FALSE -> %04d   ", ERROR_NOT_ENOUGH_MEMORY,
                "CreateSemaphore is failed : OpenPort ");
    return true;
  }
  if (FullTrace(port)) TrcOut(port, "CreateSemaphore: TRUE            ");

  {
    std::lock_guard lock(tc->Section);
    tc->ReqStatus = WatchRequest::REQ_IDLE;
  }
  jc->PrintedPage = 0;
  jc->AllJobPage = 0;
  jc->Cur = nullptr;
  jc->Last = nullptr;
  tc->WtchEvent->Set();

  try {
    tc->ThreadHandle =
        std::make_unique<ktr::Thread>([port](ktr::StopToken stop) { return WatchThreadEntry(port, stop); });
    tc->ThreadId = tc->ThreadHandle->Id();
  } catch (const std::system_error& e) {
    OpenFailure(port, "CreateThread   : FALSE -> %04d   ", static_cast<DWORD>(e.code().value()),
                "beginthreadex is failed : OpenPort  ");
    return true;
  } catch (const std::bad_alloc&) {
    OpenFailure(port, "CreateThread   : FALSE -> %04d   ", ERROR_NOT_ENOUGH_MEMORY,
                "beginthreadex is failed : OpenPort  ");
    return true;
  }
  if (FullTrace(port)) TrcOut(port, "CreateThread   : TRUE            ");

  // OpenPort holds the monitor lock here. The new thread's first cycle takes
  // only Section and the trace lock before it acknowledges, so this is the
  // one wait for the watch thread that may run under the monitor lock; every
  // other (StartDocPort, EndDocPort, ClosePort) runs without it.
  const DWORD r = WaitForMultiple({tc->EditEvent.get(), &tc->ThreadHandle->Handle()}, INFINITE);
  if (r != WAIT_OBJECT_0) {
    OpenFailure(port, "Edit-thread wait: FALSE -> %04d  ", r == WAIT_OBJECT_0 + 1 ? 0 : GetLastError(),
                "WaitFor is failed for Edit-thread-2 : OpenPort ");
  }
  return true;
}

void ThreadControlStartDoc(PortInfo* port, StartDocStep step) {
  ThreadControl* tc = port->Thread.get();
  JobContBase* jc = port->JobCont.get();
  if (!tc || !jc) return;
  JobState& js = port->State;
  switch (step) {
    case StartDocStep::TakeConversation: {
      if (!ContSendActive(port) || !jc->JobCountSem) return;
      // Waits while JobMax jobs of the conversation are unfinished.
      if (jc->JobCountSem->Wait(INFINITE) != WAIT_OBJECT_0) {
        const DWORD code = GetLastError();
        TraceCode(port, "Job-count check: FALSE -> %04d   ", code);
        PortStringsEvent(port, Fmt("%X", code), "Semaphore Check is failed : StartDocPort ", false);
        StopWatchThread(port);
        return;
      }
      bool posted = false;
      {
        std::lock_guard lock(tc->Section);
        if ((tc->Status & ~WatchState::PendingChange) != WatchState::Idle)
          posted = PostRequestLocked(port, WatchRequest::REQ_IDLE);
      }
      if (!posted) return;
      if (!AwaitAcknowledgement(port, "WaitFor is failed for Edit-thread : StartDocPort ", true))
        StopWatchThread(port);
      return;
    }
    case StartDocStep::ResetJobFigures:
      if (Connected(port)) return;
      js.PrintedPages = 0;
      js.RetryCount3020 = js.RetryCount3000 = 0;
      js.LastShown3020 = js.LastShown3000 = 0;
      js.Shown3020 = js.Shown3000 = 0;
      js.RetryMsgNo = 0;
      if (JobWorkArea* wa = WorkAreaOf(port)) {
        wa->Counters = {};
        wa->PrevCounters = {};
      }
      return;
    case StartDocStep::TakeSlot: {
      if (!ContSendActive(port) || !jc->Head) return;
      ContJobEntry* e;
      if (!jc->Cur) {
        e = jc->Head;
        jc->Cur = e;
      } else {
        e = NextInRing(*jc, jc->Last);
      }
      e->LibWork.ReportFlags = 0;
      e->Flags |= ContJobFlags::InProgress;
      e->JobId = port->JobId;
      const std::vector<BYTE> info = port->PrinterName
                                         ? MakePrtEventText(port, port->PrinterHandle.get(), port->PrinterName->c_str())
                                         : std::vector<BYTE>{};
      if (info.size() >= sizeof(PRINTER_INFO_2W)) {
        PRINTER_INFO_2W pi;
        std::memcpy(&pi, info.data(), sizeof pi);
        if (pi.Attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS) e->Flags |= ContJobFlags::KeepPrinted;
      }
      if (port->PrinterName) CopyText(e->PrinterName, kSlotPrinterNameChars, *port->PrinterName);
      jc->Last = e;
      // The port works in the slot's areas; the slot's record starts as a
      // copy of the port's (the job's names and figures recorded so far).
      if (port->MsgRec && port->MsgRec != &e->MsgRec) e->MsgRec = *port->MsgRec;
      port->MsgRec = &e->MsgRec;
      port->LibWork = &e->LibWork;
      port->PageList = &e->LibWork.PageGroups;
      e->MsgRec.SetWord(SndMsgOfs::RestartPage, 0);
      return;
    }
    case StartDocStep::CheckTarget:
      if (!ContSendActive(port) || !Connected(port) || !port->Job) return;
      if (ExistChangedAddress(port)) return;
      if (!TargetChanged(port)) return;
      if (jc->Cur != jc->Last) EndContJobs(port);
      ReleaseAndClose(port);
      return;
    case StartDocStep::BeginJob: {
      if (!Connected(port)) jc->FirstJobId = port->JobId;
      port->Conn.SockError = 0;
      js.Pending = 0;
      js.Decision = 0;
      js.Switched = 0;
      if (!ContSendActive(port) || !jc->Cur) return;
      // The port's status view follows the oldest unfinished job.
      port->EventStrings[1] = jc->Cur->MsgRec.Text(SndMsg::PrinterName);
      port->EventStrings[2] = jc->Cur->MsgRec.Text(SndMsg::DocumentName);
      return;
    }
    case StartDocStep::FailedStart:
      if (!ContSendActive(port)) return;
      if (jc->Cur && jc->Cur != jc->Last) EndContJobs(port);
      if (!jc->Cur && jc->Last) jc->Cur = jc->Last;
      ReleaseAndClose(port);
      return;
    default:
      return;
  }
}

void ThreadControlEndDoc(PortInfo* port) {
  ThreadControl* tc = port->Thread.get();
  JobContBase* jc = port->JobCont.get();
  if (!tc || !jc || !ContSendActive(port)) return;
  JobState& js = port->State;
  // The kind's end-of-document step: a one-page reprint the operator asked
  // for is ended at the printer (its print file closed behind the page) and
  // the operator asked where to go on, before the job goes to the watch
  // thread, which would otherwise wait for pages that never come. A job
  // that failed on the way ends below.
  if (jc->Cur && js.Decision == Decision::RestartFromPage && !(js.Pending & Pending::AbortJob))
    KindRecoverAtEndDoc(port);
  if (jc->Cur) {
    if (js.Pending & Pending::AbortJob) FinishCurrentJob(port);
    if ((js.SessionFlags & SessionFlags::Started) && (js.SessionFlags & SessionFlags::NoDataYet) && jc->Cur &&
        jc->Cur == jc->Last)
      FinishCurrentJob(port);
    if (jc->Cur && jc->Last) {
      jc->Last->Flags &= ~ContJobFlags::InProgress;
      jc->Last->Flags |= ContJobFlags::DataComplete;
      port->LibWork = &jc->Cur->LibWork;
      port->PageList = &jc->Cur->LibWork.PageGroups;
    }
  }
  bool posted = false;
  {
    std::lock_guard lock(tc->Section);
    if ((tc->Status & ~WatchState::PendingChange) == WatchState::Idle) {
      // Without a job left the first WATCH step releases the printer.
      if (!jc->Cur) js.Pending |= Pending::AbortJob;
      posted = PostRequestLocked(port, WatchRequest::REQ_WATCH);
    }
  }
  if (!posted) return;
  if (!AwaitAcknowledgement(port, "WaitFor is failed for Edit-thread : EndDocPort ", true)) StopWatchThread(port);
}

void ReleaseJobCount(PortInfo* port) {
  ThreadControl* tc = port->Thread.get();
  JobContBase* jc = port->JobCont.get();
  if (!tc || !jc || tc->Status != WatchState::Single) return;
  {
    std::lock_guard lock(tc->Section);
    tc->Status = WatchState::Idle;
  }
  LONG previous = 0;
  if (!jc->JobCountSem || !jc->JobCountSem->Release(1, &previous)) {
    const DWORD code = jc->JobCountSem ? GetLastError() : ERROR_INVALID_HANDLE;
    TraceCode(port, "ReleaseSemaphore: FALSE -> %04d  ", code);
    std::u16string first = Fmt("%X-%X", 0u, code);
    const SndMsgRec* rec = port->MsgRec;
    const char16_t* strings[4] = {first.c_str(), rec ? rec->Text(SndMsg::PrinterName) : kUnknown,
                                  rec ? rec->Text(SndMsg::DocumentName) : kUnknown, port->JobIdText};
    ReportLabelEvent("ReleaseSemaphore is failed : EndDocPort ", true, strings);
    EndWatchThreadAtOnce(port);
    return;
  }
  if (FullTrace(port))
    TrcOut(port, "ReleaseSemaphore: TRUE (%d)       ", 0, TrcKind::Format, static_cast<DWORD>(previous + 1));
  if (jc->Cur) {
    jc->Cur->JobPages = 0;
    jc->Cur->ResumePage = 0;
    jc->Cur->Flags = 0;
    jc->Cur = nullptr;
  }
  UseOwnAreas(port);
}

void SetSingleJob(PortInfo* port) {
  if (!port->Thread) return;
  std::lock_guard lock(port->Thread->Section);
  port->Thread->Status = WatchState::Single;
}

void ThreadControlClose(PortInfo* port) {
  ThreadControl* tc = port->Thread.get();
  JobContBase* jc = port->JobCont.get();
  const bool built = tc && jc && (jc->Head || tc->EditEvent || tc->ThreadHandle);
  // The conversation's state is read once it is this thread's: the watch
  // thread may be in an exchange until it takes the request.
  if (!(built && tc->SectionReady) && Connected(port)) SetExecutionStateByName(port->OsKind, kKeepAwake);
  if (built && tc->SectionReady) {
    DWORD state;
    bool post = false;
    {
      std::lock_guard lock(tc->Section);
      state = tc->Status & ~WatchState::PendingChange;
      if (state >= WatchState::Watch) post = PostRequestLocked(port, WatchRequest::REQ_IDLE);
    }
    if (state == WatchState::Exit) {
      // The watch thread has ended, or is ending by itself. A conversation
      // it left open is ended here, so that neither the socket nor the
      // printer's assignment outlives the port's open period.
      if (tc->ThreadHandle) tc->ThreadHandle->Join();
      CloseWatchObjects(*tc, jc);
      if (Connected(port)) {
        SetExecutionStateByName(port->OsKind, kKeepAwake);
        KindFinishJob(port);
        KindReleasePrinter(port);
        KindSocketTransfer(port, PRT_SOCK_CLOSE);
        SetExecutionStateByName(port->OsKind, kMaySleep);
      }
    } else {
      const bool handedOver = !post || AwaitCloseHandOver(port);
      // The conversation is this thread's now: end it.
      if (Connected(port)) {
        SetExecutionStateByName(port->OsKind, kKeepAwake);
        if (port->PortKind == 1 || port->PortKind == 2) {
          if (jc->Cur) {
            // A conversation broken off from the watch thread has no
            // connection to finish the queued jobs on: the new one ends them.
            if (handedOver) EngineOf(*port).EndQueuedBeforeClose(*port);
            KindSocketTransfer(port, PRT_SOCK_CLOSE);
            if (!KindSocketTransfer(port, PRT_SOCK_CONNECT))
              port->State.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
            TrcPageTotal(port, 0);
          }
        } else if (jc->Cur && jc->Last) {
          jc->Last->Flags |= ContJobFlags::FinishRegardless;
          TrcPageTotal(port, 0);
        }
        KindFinishJob(port);
        KindReleasePrinter(port);
        KindSocketTransfer(port, PRT_SOCK_CLOSE);
        SetExecutionStateByName(port->OsKind, kMaySleep);
      }
      // The record files of the jobs still queued go with them.
      if (ContJobEntry* e = jc->Cur) {
        for (DWORD i = 0; i < jc->JobMax; ++i) {
          if (e->RecFileName[0]) {
            ktr::RemoveFileBehind(ktr::MapWindowsPath(TextOf(e->RecFileName, 260)));
            e->RecFileName[0] = u'\0';
          }
          if (e == jc->Last) break;
          e = NextInRing(*jc, e);
        }
      }
      StopWatchThread(port);
    }
  }
  if (tc && tc->SectionTrcReady) {
    // Take the trace lock out of use before it goes.
    std::lock_guard trace(tc->SectionTrc);
    port->TraceLock = nullptr;
  }
  if (port->MsgRec && port->Job && port->MsgRec != &port->Job->MsgRec) UseOwnAreas(port);
  if (port->LibWork && port->Job && port->LibWork != &port->Job->LibWork) UseOwnAreas(port);
  // The slots go with the blocks.
  port->Thread.reset();
  port->JobCont.reset();
}

RunResult KindRunCommand(PortInfo* port, DWORD code) { return EngineOf(*port).RunCommand(*port, code); }

void KindFinishJob(PortInfo* port) {
  DWORD resendDue = 0;
  EngineOf(*port).FinishJob(*port, &resendDue);
}

void KindReleasePrinter(PortInfo* port) { EngineOf(*port).ReleasePrinter(*port); }

ResendResult KindResendFromRecFile(PortInfo* port) { return EngineOf(*port).ResendFromRecFile(*port); }

void KindRecoverAtEndDoc(PortInfo* port) { EngineOf(*port).RecoverAtEndDoc(*port); }

bool KindExchange(PortInfo* port, DWORD requestType, DWORD subCode) {
  return EngineOf(*port).JobCtlExchange(*port, requestType, subCode);
}
int KindDecodeReply(PortInfo* port, DWORD requestType) { return EngineOf(*port).JobCtlDecodeReply(*port, requestType); }
bool KindSocketTransfer(PortInfo* port, DWORD operation) {
  return EngineOf(*port).JobCtlSocketTransfer(*port, operation);
}


}  // namespace ktr::mon
