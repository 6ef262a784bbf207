// The end of a GR job: the last data, the printer's end of the job, the
// spooler job's ending and the release of the printer session.
#include "engine/gr_end.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/gr_banner.h"
#include "engine/gr_block.h"
#include "engine/gr_copies.h"
#include "engine/gr_notice.h"
#include "engine/gr_process.h"
#include "engine/gr_recfile.h"
#include "engine/gr_resend.h"
#include "engine/gr_write.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/chgprt.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/recovery.h"
#include "mon-lib/trace.h"
#include "platform/base/last_error.h"
#include "ntcom/src/ktrgrcat/splitter.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::gr {
namespace {

using namespace ktr::mon;

// The module byte of the end of document's event records.
constexpr BYTE kEndDocModule = 0x15;

bool NoticesRun(PortInfo* port) { return (port->NoticeState.NoticeFlags & NoticeFlag::Running) != 0; }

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

// A printing notice that goes out whatever the spacing: the last one is
// taken as long enough ago.
void ForcedPrintingNotice(PortInfo* port) {
  port->NoticeState.LastNoticeTick -= kNoticeSpacingMs;
  PpnSendStatus(port, NoticeStatus::PrintingSpaced);
}

// The job's outcome letter in the accounting, unless the operator's own
// decision already gave the one that stands for it (`keep`).
void SetJobLetter(PortInfo* port, char16_t letter, char16_t keep) {
  LibWorkArea* work = periphery::AreasOf(port).work;
  if (work && work->JobLetter != keep) work->JobLetter = letter;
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
    ForcedPrintingNotice(port);
  }
  ReportJobEndToPspr(port, PsprEnd::Held);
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
  PpnSendStatus(port, NoticeStatus::Cancelled);
  ReportJobEndToPspr(port, PsprEnd::Deleted);
}

// The message record's restart page before a conversation: rule A offers
// the page after the last printed one, rule B the last printed one; with the
// monitor's own copies the page within the copy.
void OfferRestartPage(PortInfo* port, bool ruleB) {
  SndMsgRec* rec = port->MsgRec;
  if (!rec) return;
  DWORD page = port->State.PrintedPages;
  if (IsMultiCopyJob(port) || (MakesCopiesFromRecFile(port) && port->CopyNo > 0)) {
    const DWORD perCopy = rec->Word(SndMsgOfs::AllPage);
    if (perCopy > 0) page %= perCopy;
  }
  if (ruleB && page > 0) --page;
  rec->SetWord(SndMsgOfs::StpPage, page);
  rec->SetWord(SndMsgOfs::RestartPage, page + 1);
}

void SetMessage(PortInfo* port, DWORD msgNumber) {
  SndMsgRec* rec = port->MsgRec;
  if (!rec) return;
  rec->SetWord(SndMsgOfs::ErrKind, msgNumber);
  rec->SetWord(SndMsgOfs::SubKind, 0);
  std::memset(rec->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
}

// Event 301 (time-out) or 302 (another socket error), or 1000 with the
// request's header when the exchange failed without a socket error.
void ExchangeFailedEvents(PortInfo* port) {
  DWORD result = 0;
  const DWORD error = port->Conn.SockError;
  if (error == 0) {
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 64, port->EventStrings, WorkAreaOf(port)->ReqBuffer.data(),
                &result);
  } else if (error == kSockTimeout) {
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent301, 0, 3, 0, port->EventStrings + 1, nullptr, &result);
  } else {
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent302, 0, 3, sizeof error, port->EventStrings + 1, &error, &result);
  }
}

// Message 3020 after a lost printer; a continue or restart resumes with
// code 0x10. Stop when the operator did not continue.
RunResult AskAfterLostPrinter(PortInfo* port) {
  JobState& js = port->State;
  OfferRestartPage(port, false);
  SetMessage(port, 3020);
  port->Conn.SockError = 0;
  js.Pending = 0;
  js.Decision = 0;
  if (!OperatorResumes(port)) return RunResult::Stop;
  Part(port).AddrChanged = 0;
  const RunResult run = PrtRunCommand(port, kRunRebuildLost);
  if (run == RunResult::Stop) js.Pending |= Pending::AbortJob;
  return run;
}

// The watch thread is ending a kept conversation.
bool Closing(PortInfo* port) {
  return port->Thread && (port->Thread->Status & ~WatchState::PendingChange) == WatchState::Close;
}

// A job that ended without data: event 1002 (warning) with the job's names
// and the label "StartEnd". Under the release delay the names are the
// job's own queued slot's, and the port's events name the job the printer
// is printing afterwards.
void JobWithoutDataEvent(PortInfo* port) {
  ContJobEntry* own = ContSendActive(port) && port->JobCont ? port->JobCont->Last : nullptr;
  const char16_t* printer = port->EventStrings[1];
  const char16_t* document = port->EventStrings[2];
  if (own) {
    port->EventStrings[1] = own->MsgRec.Text(SndMsg::PrinterName);
    port->EventStrings[2] = own->MsgRec.Text(SndMsg::DocumentName);
  }
  std::array<std::byte, 20> raw{};
  const auto header = LocationHeader(kEndDocModule, 2, 1, 1);
  std::copy(header.begin(), header.end(), raw.begin());
  const char label[] = "StartEnd";
  for (int i = 0; i < 8; ++i) raw[8 + i] = static_cast<std::byte>(label[i]);
  DWORD result = 0;
  WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1002, 0, 3, static_cast<DWORD>(raw.size()), port->EventStrings + 1,
              raw.data(), &result);
  port->EventStrings[1] = printer;
  port->EventStrings[2] = document;
  if (ContJobEntry* cur = ContSendActive(port) && port->JobCont ? port->JobCont->Cur : nullptr) {
    port->EventStrings[1] = cur->MsgRec.Text(SndMsg::PrinterName);
    port->EventStrings[2] = cur->MsgRec.Text(SndMsg::DocumentName);
  }
}

// The spooler's status of the job could not be read before its end banner
// (neither its status nor whether it prints): event 1003 (warning) with the
// system error and the port's names; the job's data go without the banner.
void SpoolStatusUnknownEvent(PortInfo* port, DWORD error) {
  CopyText(port->CodeText, 16, Fmt("%X", static_cast<unsigned>(error)));
  const char16_t* strings[4] = {port->CodeText, port->EventStrings[1] ? port->EventStrings[1] : kUnknown,
                                port->EventStrings[2] ? port->EventStrings[2] : kUnknown,
                                port->EventStrings[3] ? port->EventStrings[3] : kUnknown};
  std::array<std::byte, 20> raw{};
  const auto header = LocationHeader(kEndDocModule, 2, 1, 5);
  std::copy(header.begin(), header.end(), raw.begin());
  std::memcpy(raw.data() + 16, &error, sizeof error);
  DWORD result = 0;
  WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1003, 0, 4, static_cast<DWORD>(raw.size()), strings, raw.data(), &result);
}

// Whether the document-manager record that a page update would reach is
// open: the queued job being printed keeps its own record, else the port's.
bool PageRecordOpen(PortInfo* port) {
  if (ContJobEntry* e = periphery::HeldEntry(port); e && !e->DmgrBuffer.empty())
    return (e->DmgrState & DmgrFlag::RecordOpen) != 0;
  return (port->DmgrState & DmgrFlag::RecordOpen) != 0;
}

// What breaking the kept conversation off left.
enum class BreakOffResult { NoCurrent, Reopened, ReopenFailed };

// Breaks the kept conversation off for the job's own queued slot, which the
// spooler paused, deleted or restarted: the queued jobs are ended, the slot
// is complete and takes the job's notice state, the printer is let go (with
// a printing notice forced out when `forcedNotice`), the slot is ended by
// what the spooler did, and a current queued job that is left gets the
// session opened again. `pageNotice`: the job's document-manager record is
// given its page first.
BreakOffResult BreakOff(PortInfo* port, ContJobEntry& own, bool pageNotice, bool forcedNotice) {
  JobState& js = port->State;
  if ((js.SessionFlags & SessionFlags::Connected) || (js.Pending & Pending::AbortJob)) {
    EndAllContJobs(port);
    // The record learns the page the printer reached before the session
    // goes; a deleted job's record is not told.
    if (pageNotice && js.Decision != Decision::Delete && PageRecordOpen(port)) DmgrJobPage(port);
  }
  own.Flags = (own.Flags & ~ContJobFlags::InProgress) | ContJobFlags::DataComplete;
  CloseRecFile(port);
  const DWORD papers = own.NoticeState.PrtPapers;
  own.NoticeState = port->NoticeState;
  own.NoticeState.PrtPapers = papers;
  ReleasePrinter(port);
  PrtSocketTransfer(port, PRT_SOCK_CLOSE);
  if (forcedNotice) ForcedPrintingNotice(port);
  // The job's end banner is not printed any more.
  GrJobInfo& info = *LayoutOf(port).JobInfo;
  if (info.Flags != 0xFFFFFFFFu && (info.Flags & BannerMode::End)) info.Flags |= BannerMode::BrokenOff;
  NoteBannerPages(port, true);
  KeepJobInfoWithEntry(port, own);
  TrcPageTotal(port, 0);
  JobContBase& jc = *port->JobCont;
  if (!jc.Cur || jc.Cur == &own) return BreakOffResult::NoCurrent;
  // Earlier jobs are left: the session is opened again for the oldest, and
  // they go again from their record files.
  if (PrtRunCommand(port, kRunReopen) == RunResult::Stop) {
    js.Pending |= Pending::AbortJob;
    return BreakOffResult::ReopenFailed;
  }
  ResendResult r;
  while ((r = ResendFromRecFile(port)) == ResendResult::More && jc.Cur && jc.Cur != &own) {
  }
  if (r == ResendResult::Failed) {
    js.Pending |= Pending::AbortJob;
    return BreakOffResult::ReopenFailed;
  }
  return BreakOffResult::Reopened;
}

// The job's own slot in the kept conversation (the newest queued job);
// none when the job took no slot (the release delay came into force while
// it ran).
ContJobEntry* OwnQueuedJob(PortInfo* port) {
  if (!ContSendActive(port) || !port->JobCont) return nullptr;
  ContJobEntry* last = port->JobCont->Last;
  return last && last->JobId == port->JobId ? last : nullptr;
}

// The pages go again from the record file after a resend was asked for
// (a stopped send, or a restart page beyond the data sent); what they leave
// in the send buffer, already sent, is dropped.
void ResendNow(PortInfo* port) {
  Part(port).ResendPending = 0;
  if (!ResendLoop(port)) port->State.Pending |= Pending::AbortJob;
  DropSentBuffer(port);
}

// The data left in the send buffer go as the job's last "WRT " requests,
// unless the job failed or the spooler deletes, restarts or holds it.
void SendLeftData(PortInfo* port) {
  const JobState& js = port->State;
  while (Part(port).SendHasData == 1 && !(js.Pending & Pending::AbortJob) && js.Decision != Decision::Delete &&
         js.Decision != Decision::SpoolerRestarted && js.Decision != Decision::Hold) {
    if (!SendLastData(port)) break;
  }
}

// The operator restarted the job from the page after its last one (reply
// 10005, the page the message offered) while the printer ended it: the
// pages are all out, but the end banner behind them is wanted again.
bool EndBannerRepeatDue(PortInfo* port, DWORD resendDue) {
  const JobState& js = port->State;
  const GrJobInfo& info = *LayoutOf(port).JobInfo;
  return resendDue == 1 && info.Flags != 0xFFFFFFFFu && (info.Flags & BannerMode::End) &&
         !(info.Flags & BannerMode::BrokenOff) && js.Decision == Decision::RestartFromPage5 &&
         !(js.SessionFlags & SessionFlags::ResumePageChanged) && !(js.Pending & Pending::AbortJob);
}

// The end banner once more: the frames the resend replays ahead of the page
// it looked for (the splitter holds them) go first, then the banner and the
// job's trailer.
BannerResult RepeatEndBanner(PortInfo* port) {
  GrPortPart& part = Part(port);
  PrtSendBlock& send = LayoutOf(port).Data->Send;
  part.SendLen = part.SendPos = 0;
  if (part.Split && send.BlockBuffer &&
      static_cast<std::size_t>(std::max(0, ktr::grcat::SplitGetOutLength(*part.Split))) <=
          send.BlockBuffer.size()) {
    std::int32_t length = 0;
    ktr::grcat::SplitCopyOut(*part.Split, reinterpret_cast<std::uint8_t*>(send.BlockBuffer.data()), length);
    part.SendLen = static_cast<DWORD>(length);
  }
  part.SendHasData = 1;
  return PrintEndBanner(port, 0);
}

}  // namespace

void SpoolerCheckAfterEnd(PortInfo* port, bool jobEnd) {
  JobState& js = port->State;
  const DWORD status = GetSpoolJobStatus(port);
  const bool notices = NoticesRun(port);
  const bool printingHold = port->Port().PpnPrintingHold == 1;
  bool reconnect = false;
  if (status & JOB_STATUS_DELETING) {
    js.Pending |= Pending::AbortJob;
    if (js.Decision != Decision::Delete) js.Decision = Decision::DeletedDuringWait;
  } else if ((status & JOB_STATUS_RESTART) && !notices) {
    // The spooler sends the job again from its start (its stop cut it).
    js.Pending |= Pending::AbortJob;
    js.Decision = Decision::SpoolerRestarted;
  } else if (status & JOB_STATUS_PAUSED) {
    if (!notices) {
      js.Pending |= Pending::AbortJob;
      if (js.Decision != Decision::Hold) js.Decision = Decision::PausedDuringWait;
    } else if (jobEnd && printingHold) {
      js.Pending |= Pending::AbortJob;
      reconnect = js.Decision != Decision::Hold;
    }
  } else if (jobEnd && (status & JOB_STATUS_RESTART) && printingHold && js.Decision != Decision::SpoolerRestarted &&
             js.Decision != Decision::Hold) {
    reconnect = true;
  }
  // A job the spooler deletes or pauses while the printer ends it: the
  // connection is closed and opened anew, so that the printer drops what it
  // has not printed of the job.
  if (js.Decision == Decision::DeletedDuringWait || js.Decision == Decision::PausedDuringWait || reconnect) {
    TrcOut(port, "Spooler ended the job: reconnect ");
    PrtSocketTransfer(port, PRT_SOCK_CLOSE);
    if (!PrtSocketTransfer(port, PRT_SOCK_CONNECT)) {
      const DWORD error = port->Conn.SockError;
      DWORD result = 0;
      WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent302, 0, 3, sizeof error, port->EventStrings + 1, &error, &result);
      js.Pending |= Pending::ConnectionBroken;
    }
  }
  if (js.Decision == Decision::DeletedDuringWait) js.Decision = Decision::Delete;
  if (js.Decision == Decision::PausedDuringWait) js.Decision = Decision::Hold;
}

void FinishJob(PortInfo* port, DWORD* resendDue) {
  if (!port || !port->Job) return;
  JobState& js = port->State;
  GrPortPart& part = Part(port);
  // A job the spooler restarted was cut, and one it deletes stopped where it
  // was deleted (a submission abandoned while it printed, a user's delete):
  // the printer is not told that the job ended whole (no ICTL TERM), the
  // job is broken off.
  if (js.Decision == Decision::SpoolerRestarted || js.Decision == Decision::Delete) {
    js.Pending |= Pending::AbortJob;
    return;
  }
  // A failure deferred to the end of the job does not stop the end itself.
  const bool deferred = (js.Pending & Pending::HoldJob) != 0;
  if (deferred) js.Pending &= ~Pending::AbortJob;
  // A printer that rebuilds the conversation at every TERM ends the job
  // instead of turning here for ever.
  constexpr int kRounds = 16;
  int round = 0;
  for (; round < kRounds && !(js.Pending & Pending::AbortJob); ++round) {
    bool resend = false;
    bool afterLost = false;
    if (!PrtSendRecv(port, protocol::PRT_REQ_ICTL, protocol::NP_ICTL_TERM)) {
      if (port->Conn.SockError != 0) js.Pending |= Pending::ConnectionBroken;
      if (Closing(port) || port->Conn.SockError == 0) {
        ExchangeFailedEvents(port);
        js.Pending |= Pending::AbortJob;
        break;
      }
      ExchangeFailedEvents(port);
      const RunResult run = AskAfterLostPrinter(port);
      if (run == RunResult::Stop) break;
      if (run != RunResult::Rebuilt && part.SendFlush == 0) {
        // The end of the job was not confirmed.
        js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
        break;
      }
      resend = afterLost = true;
    } else {
      if (Closing(port)) break;
      const RunResult run = PrtRunCommand(port, protocol::PRT_REQ_ICTL);
      if (run == RunResult::Stop) {
        js.Pending |= Pending::AbortJob;
        break;
      }
      if (run == RunResult::Rebuilt || part.SendFlush == 1 || part.ResendPending == 1) {
        part.ResendPending = 0;
        resend = true;
      }
    }
    if (resend) {
      if (!ResendLoop(port)) break;
      if (part.SendFlush == 0) continue;  // the pages went again: a new TERM
      // Nothing was there to send from the restart page on.
      if (resendDue && js.Decision != Decision::RestartFromPage) *resendDue = 1;
      part.SendFlush = 0;
      if (afterLost) {
        js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
        break;
      }
    }
    // The operator asked to print one page again (10004): once it is out,
    // message 1100 asks where to go on, while the printer is polled.
    if (js.Decision == Decision::RestartFromPage && part.SendFlush == 0) {
      js.Decision = Decision::None;
      OfferRestartPage(port, true);
      SetMessage(port, 1100);
      MoveRestart(port, RestartState::AwaitingAnswer);
      if (PrtMsgConversePoll(port) != ConverseResult::Decided) {
        if (port->Conn.SockError == 0) {
          js.Pending |= Pending::AbortJob;
          break;
        }
        ExchangeFailedEvents(port);
        if (AskAfterLostPrinter(port) == RunResult::Stop) break;
        continue;
      }
      if (js.Decision == Decision::Delete || js.Decision == Decision::Hold) {
        js.Pending |= Pending::AbortJob;
        break;
      }
      if (js.Decision == Decision::ContinueAfterRestart) js.Decision = Decision::RestartFromPage;
      const RunResult run = PrtRunCommand(port, part.AddrChanged == 1 ? kRunFullRebuild : kRunReopen);
      if (run == RunResult::Stop) {
        js.Pending |= Pending::AbortJob;
        break;
      }
      if ((run == RunResult::Rebuilt || part.SendFlush == 1) && !ResendLoop(port)) break;
      // The reprinted page gets its own TERM.
      if (part.Restart.State == RestartState::AwaitingAnswer) MoveRestart(port, RestartState::Printing);
      continue;
    }
    break;
  }
  if (round == kRounds) js.Pending |= Pending::AbortJob;
  if (deferred) js.Pending |= Pending::AbortJob;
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
  CountSentBytes(port, length);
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
  if (run == RunResult::Rebuilt) return ResendLoop(port);
  return true;
}

void EndSpoolJob(PortInfo* port, DWORD status, bool event2000) {
  JobState& js = port->State;
  HANDLE printer = port->PrinterHandle.get();
  const bool notices = NoticesRun(port);
  // A hold the notice service asked for, or a pause while notices run.
  if (((port->NoticeState.NoticeFlags & NoticeFlag::ReceiverHolds) || ((status & JOB_STATUS_PAUSED) && notices)) &&
      js.Decision != Decision::Hold && !(status & JOB_STATUS_DELETED)) {
    js.Pending |= Pending::AbortJob;
    js.Decision = Decision::Hold;
  }
  if (!printer) {
    // Without the spooler's printer the job cannot be ended there; the
    // print-status service still learns how it ended.
    ReportJobEndToPspr(port, !(js.Pending & Pending::AbortJob)  ? PsprEnd::Printed
                             : js.Decision == Decision::Delete ? PsprEnd::Deleted
                                                               : PsprEnd::Held);
    if (js.Pending & Pending::AbortJob) {
      if (js.Decision == Decision::Delete)
        SetJobLetter(port, AcctLetter::Deleted, AcctLetter::Cancelled);
      else
        SetJobLetter(port, AcctLetter::Discontinued, AcctLetter::Held);
    }
    js.Pending = 0;
    return;
  }
  if (js.Pending & Pending::AbortJob) {
    const DWORD decision = js.Decision;
    if (decision == Decision::Delete) {
      CancelSpoolJob(port, printer);
      SetJobLetter(port, AcctLetter::Deleted, AcctLetter::Cancelled);
      if (port->Port().MsgPrtEnd == 1) JobEndMessage(port, 101);
    } else if (decision == Decision::SpoolerRestarted) {
      // The spooler sends the job again from its start: this run of it is
      // not ended in the spooler (with notices, as they say).
      if (notices && port->Common().PpnJobNormalEnd == 1) SetSpoolJob(port, printer, JOB_CONTROL_SENT_TO_PRINTER);
      if (notices) ForcedPrintingNotice(port);
      ReportJobEndToPspr(port, PsprEnd::Printed);
      SetJobLetter(port, AcctLetter::Discontinued, AcctLetter::Held);
    } else if (decision == Decision::Hold || port->Port().MsgJobHoldToDel != 1) {
      HoldSpoolJob(port, printer, event2000);
      // Its resume goes on where the printer stopped (the monitor's own
      // copies count over all copies: such a job prints whole again).
      if (port->CopyCount <= 1) {
        Part(port).HeldJobId = port->JobId;
        Part(port).HeldPages = js.PrintedPages;
      }
      SetJobLetter(port, AcctLetter::Discontinued, AcctLetter::Held);
      HeldEndMessage(port);
    } else {
      CancelSpoolJob(port, printer);
      SetJobLetter(port, AcctLetter::Discontinued, AcctLetter::Held);
      HeldEndMessage(port);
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
  // A job with banner pages is marked so in the accounting.
  const GrJobInfo& info = *LayoutOf(port).JobInfo;
  if (info.Flags != 0 && info.Flags != 0xFFFFFFFFu) SetJobLetter(port, AcctLetter::Banner, AcctLetter::Banner);
  if (!(notices && (status & JOB_STATUS_RESTART))) {
    PpnSendStatus(port, NoticeStatus::Printing);
    PpnSendStatus(port, NoticeStatus::PrintEnd);
    if (port->Port().MsgPrtEnd == 1) JobEndMessage(port, 100);
  }
  ReportJobEndToPspr(port, PsprEnd::Printed);
}

void LetFailedJobGo(PortInfo* port) {
  // The printer is not kept for a job whose data are dropped (unless the
  // spooler holds, deletes or restarts the job, which then ends it).
  SetCurJobEntry(port, 0);
}

void EndDocWorker(PortInfo* port) {
  if (!port || !port->Job) {
    if (port) ReleaseJobCount(port);
    return;
  }
  JobState& js = port->State;
  GrPortPart& part = Part(port);
  part.DataComplete = 1;

  // The spooler job's status at entry: deleting ends the job as deleted,
  // a pause (without notices) as held; a job the spooler restarted (a
  // user's restart, or the spooler stopping in the middle of the job) was
  // cut: it is not ended as printed, the spooler sends it again.
  DWORD status = 0;
  DWORD statusError = 0;
  bool event2000 = false;
  const std::uint32_t noData = SessionFlags::Started | SessionFlags::NoDataYet;
  // A job without data under the release delay: the port's messages are the
  // job's the printer is printing.
  if (ContSendActive(port) && (js.SessionFlags & noData) == noData && port->JobCont && port->JobCont->Cur)
    port->MsgRec = &port->JobCont->Cur->MsgRec;
  // With the release delay: the job the spooler paused, deleted or
  // restarted meanwhile breaks the kept conversation off (unless only a
  // pause while its notice runs, which is left to the end of the job).
  bool brokeOff = false;
  bool skipData = false;
  if (!ContSendActive(port)) {
    status = GetSpoolJobStatus(port);
    statusError = GetLastError();
  } else if (port->PrinterName) {
    ContJobEntry* own = OwnQueuedJob(port);
    const DWORD st = own ? GetJobCancelStatus(port->PrinterName->c_str(), port->JobId) : 0;
    statusError = GetLastError();
    if (st & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_RESTART)) {
      status = st;
      if (st & JOB_STATUS_DELETING) own->Flags |= ContJobFlags::SpoolDeleting;
      if ((st & JOB_STATUS_PAUSED) && !NoticesRun(port)) own->Flags |= ContJobFlags::SpoolPaused;
      if (st & JOB_STATUS_RESTART) own->Flags |= ContJobFlags::SpoolRestart;
      const bool pauseWithNotices =
          (st & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_RESTART)) == JOB_STATUS_PAUSED && NoticesRun(port);
      if (!pauseWithNotices) {
        brokeOff = true;
        const BreakOffResult r = BreakOff(port, *own, true, false);
        // The job's own data do not follow: the session, when opened again,
        // is the earlier jobs'.
        if (r == BreakOffResult::ReopenFailed) part.SendHasData = 0;
        skipData = true;
      }
    }
  }
  if (status & JOB_STATUS_DELETING) {
    js.Decision = Decision::Delete;
  } else if ((status & JOB_STATUS_RESTART) && !NoticesRun(port)) {
    js.Decision = Decision::SpoolerRestarted;
    js.Pending |= Pending::AbortJob;
  } else if (status & JOB_STATUS_PAUSED) {
    if (!NoticesRun(port)) js.Decision = Decision::Hold;
  }
  if (!ContSendActive(port) && (js.Pending & Pending::AbortJob) && js.Decision != Decision::Hold)
    event2000 = js.Decision != Decision::Delete;

  // A job without data is reported (unless the spooler paused or deletes it).
  if ((js.SessionFlags & noData) == noData && !(status & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING)))
    JobWithoutDataEvent(port);
  if (!skipData && (js.SessionFlags & noData) != noData) {
    // A restart page beyond the data received before: the job's data are
    // complete now, and the pages go from the record file.
    if ((part.SendFlush == 1 || part.ResendPending == 1) && !(js.Pending & Pending::AbortJob) &&
        js.Decision != Decision::Delete && js.Decision != Decision::SpoolerRestarted &&
        js.Decision != Decision::Hold) {
      ResendNow(port);
    }
    // An unfinished frame header at the very end of the job's data goes too.
    EndOfJobData(port);
    // The end banner behind the job's last data, for a page-split job that
    // has a page and asked for it; the job's trailer goes behind the banner.
    // Not for a job the spooler paused while its notice runs, nor for one
    // whose kept conversation was broken off.
    const GrJobInfo& info = *LayoutOf(port).JobInfo;
    const bool pausedWithNotices = (status & JOB_STATUS_PAUSED) && NoticesRun(port);
    while (part.SendHasData == 1 && PageSplitMode(port) && part.Split && ktr::grcat::SplitGetPage(*part.Split) > 0 &&
           info.Flags != 0xFFFFFFFFu && (info.Flags & BannerMode::End) &&
           !(info.Flags & (BannerMode::EndPrinted | BannerMode::BrokenOff)) && !pausedWithNotices &&
           !(js.Pending & Pending::AbortJob) && js.Decision != Decision::RestartFromPage &&
           js.Decision != Decision::Delete && js.Decision != Decision::SpoolerRestarted &&
           js.Decision != Decision::Hold) {
      // The spooler's view of the job must be known: under the release delay
      // whether it prints, when nothing else was read of it.
      DWORD printed = 0;
      if (ContSendActive(port) && status == 0 && port->PrinterName) {
        printed = GetJobPrintedStatus(port->PrinterName->c_str(), port->JobId);
        statusError = GetLastError();
      }
      if (status == 0 && printed == 0) {
        SpoolStatusUnknownEvent(port, statusError);
        break;
      }
      const BannerResult r = PrintEndBanner(port, 0);
      if (r != BannerResult::Stopped) break;
      // A resend stopped the output: the pages go again from the record
      // file (the banner follows them only while data are left to send).
      ResendNow(port);
    }
    // The last data.
    SendLeftData(port);
    // The job's data are out: an end banner that did not go with them is
    // not waited for.
    NoteBannerPages(port, true);
    // The end of the job at the printer; with the release delay the watch
    // thread ends it.
    // A job that never reached the printer (no ASGN) has nothing to end there.
    if (!ContSendActive(port) && (js.SessionFlags & SessionFlags::Assigned)) {
      DWORD resendDue = 0;
      // The end at the printer again after the end banner was printed anew;
      // each round needs the operator's restart, and a printer that asks
      // for one at every end gets no more than these rounds.
      constexpr int kEndRounds = 16;
      bool bannerOwed = false;
      for (int round = 0;; ++round) {
        resendDue = 0;
        FinishJob(port, &resendDue);
        // The spooler's word once the printer has ended the job.
        SpoolerCheckAfterEnd(port, true);
        // The further copies the monitor makes itself.
        SendRecFileCopies(port, &resendDue);
        if (!EndBannerRepeatDue(port, resendDue)) break;
        if (round + 1 == kEndRounds) {
          bannerOwed = true;
          break;
        }
        if (RepeatEndBanner(port) == BannerResult::Stopped) {
          // A resend stopped the output: the pages go again from the record
          // file, then the data left, and the printer's end is asked again.
          ResendNow(port);
          SendLeftData(port);
          continue;
        }
        js.Decision = Decision::None;
      }
      if ((js.Pending & Pending::AbortJob) && js.Decision != Decision::Hold)
        event2000 = js.Decision != Decision::Delete && js.Decision != Decision::SpoolerRestarted;
      // A resend that found nothing to send from its restart page on: the
      // operator is told (1200) when the settings ask for it, else the job
      // counts as printed.
      if (resendDue == 1) {
        const DWORD show = port->Common().MsgDisp1200;
        if (show == 3 || (show == 1 && (js.SessionFlags & SessionFlags::ResumePageChanged))) {
          js.Pending |= Pending::AbortJob;
          RaiseRecordMessage(port, 1200);
        } else {
          js.Pending &= ~Pending::AbortJob;
        }
        js.SessionFlags &= ~SessionFlags::ResumePageChanged;
      }
      // The end banner still owed after the last round never came out: the
      // job did not print whole.
      if (bannerOwed) js.Pending |= Pending::AbortJob;
    }
  }

  // A job the spooler paused while its notice runs ends the kept
  // conversation the same way, with a printing notice forced out once the
  // printer is let go; earlier jobs the printer has not confirmed yet go
  // again on the conversation opened anew for them.
  if (ContJobEntry* own = OwnQueuedJob(port);
      own && !brokeOff && (status & JOB_STATUS_PAUSED) && NoticesRun(port)) {
    own->Flags |= ContJobFlags::SpoolPaused;
    brokeOff = true;
    BreakOff(port, *own, false, true);
  }

  // Release, and the printer's form kept for the next job: saved after the
  // job has left the queue (the port's next reading of the store waits for
  // it), since the ini file's replacement waits for the disk.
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
      WriteRecoveryIniLater(port, folder.c_str(), key.c_str());
    }
  }
  if (!delay) PrtSocketTransfer(port, PRT_SOCK_CLOSE);
  if (js.Pending & Pending::HoldJob) js.Pending |= Pending::AbortJob;

  if (delay) {
    // The job's pages are counted whole, and the spooler's view of it kept
    // with its slot; the open session goes to the watch thread, which ends
    // the job once its pages are out.
    if (!brokeOff) CountJobPages(port, nullptr, 0, true);
    if (ContJobEntry* last = port->JobCont && !brokeOff ? port->JobCont->Last : nullptr) {
      const DWORD st = GetJobCancelStatus(last->PrinterName, last->JobId);
      if (st & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) last->Flags |= ContJobFlags::SpoolDeleting;
      if ((st & JOB_STATUS_PAUSED) && !NoticesRun(port)) last->Flags |= ContJobFlags::SpoolPaused;
      if (st & JOB_STATUS_RESTART) last->Flags |= ContJobFlags::SpoolRestart;
      if (!(st & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING)) && last->JobPages != 0) {
        const DWORD copies = last->Copies > 1 ? last->Copies : 1;
        last->MsgRec.SetWord(SndMsgOfs::AllPage, last->JobPages / copies);
        if (last->Copies > 1) last->Flags |= ContJobFlags::CopiesPaged;
      }
    }
    // The job's notice state goes with its queued slot, which ends the
    // job's notice and print-status job once its pages are out (the slot
    // keeps its own count of printed paper).
    if (ContJobEntry* last = port->JobCont && !brokeOff ? port->JobCont->Last : nullptr; last && port->JobCont->Cur) {
      const DWORD papers = last->NoticeState.PrtPapers;
      last->NoticeState = port->NoticeState;
      last->NoticeState.PrtPapers = papers;
    }
    // The job's banner identity and choice go with its slot too: the job
    // block goes on to the next job.
    if (ContJobEntry* own = OwnQueuedJob(port)) KeepJobInfoWithEntry(port, *own);
    CloseRecFile(port);
    ThreadControlEndDoc(port);
  } else {
    // The job's page total for the print-status service and the printed
    // log, read while the spooler still has the job.
    const DWORD total = GetJobTotalPage(port);
    LayoutOf(port).Pspr->TotalPages = total;
    if (port->LibWork) port->LibWork->TotalPages = total;
    if (port->CountArea) port->CountArea->LogTotalPages = total;
    EndSpoolJob(port, status, event2000);
    EndJobReports(port);
  }
  ReleaseJobCount(port);

  // Final clean-up.
  CloseRecFile(port);
  port->PrinterHandle.reset();
  std::lock_guard lock(MonitorLock());
  part.SendFlush = 0;
  // The job's document-manager record is marked printed and closed; with
  // the release delay the job is not ended here.
  if (!delay && (port->DmgrState & DmgrFlag::RecordOpen)) DmgrJobEnd(port);
  part.JobStartFlag = 0;
  part.Emulation = 0;
  part.Resend.reset();
  part.Split.reset();
  MoveRestart(port, RestartState::Ended);
}

}  // namespace ktr::gr
