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
#include "mon-lib/chgprt.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/jobctl_internal.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/kind.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/trace.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/spooler/spoolclient.h"
#include "platform/sync/file_release.h"

namespace ktr::mon {

using namespace jobctl;

namespace {

// A refused command is traced and nothing more: the end paths carry on with their next step, so
// one failure neither stops the job's end nor reaches the caller.
void SetSpoolJob(PortInfo* port, HANDLE printer, DWORD jobId, DWORD command) {
  if (!SetJobW(printer, jobId, 0, nullptr, command)) {
    char text[48];
    std::snprintf(text, sizeof text, "SetJob(%u) is failed : %04u", command, GetLastError());
    TrcOut(port, Pad33(text).c_str());
  }
}

// Passes three strings starting at EventStrings[1], so the code string in slot 0 stays out of this
// event.
void Event2000(PortInfo* port) {
  DWORD error = 0;
  if (WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent2000, 0, 3, 0, port->EventStrings + 1, nullptr, &error) !=
      EventResult::Written) {
    char text[48];
    std::snprintf(text, sizeof text, "ReportEvent(2000) is failed : %04u ", error);
    TrcOut(port, Pad33(text).c_str());
  }
}

// The port's areas become the slot's (the job the port's status follows).
void UseSlotAreas(PortInfo* port, ContJobEntry& e) {
  // These are pointers into the slot itself. They must be moved to another slot or back to the
  // port's own areas when the slot is given up, as EndOne does at its end.
  port->MsgRec = &e.MsgRec;
  port->LibWork = &e.LibWork;
  port->PageList = &e.LibWork.PageGroups;
  port->CopyCount = e.Copies;
  port->EventStrings[1] = e.MsgRec.Text(SndMsg::PrinterName);
  port->EventStrings[2] = e.MsgRec.Text(SndMsg::DocumentName);
}

// One object serves a whole KtrJobDelete run: each EndOne ends the current slot, and the carried
// counts pass a surplus of printer pages from the ended job to the next.
class JobEnd {
 public:
  // Dereferences JobCont, so the caller checks it first, as KtrJobDelete does.
  explicit JobEnd(PortInfo* port) : port_(port), js_(port->State), jc_(*port->JobCont) {}
  // One job (the current slot); false when the job count could not be given
  // back (the current slot stays).
  bool EndOne();
  // Set by EndOne for an abort that the operator decided neither as hold nor as delete, read when
  // HoldPath pauses the job, and cleared by KtrJobDelete before it ends a further job.
  bool event2000 = false;

 private:
  // What the printer counted beyond the ended job belongs to the job behind
  // it: its pages, its counted page images, the extra pages counted so far.
  void CarryPages(ContJobEntry& e);
  void TakeCarried(ContJobEntry& old, ContJobEntry& next);
  DWORD carriedExtra_ = 0;
  DWORD carriedPages_ = 0;
  DWORD carriedPageCount_ = 0;
  // Reads the port's NoticeState, which during the spooler steps of EndOne is a copy of the ending
  // slot's.
  bool Notices() const { return (port_->NoticeState.NoticeFlags & NoticeFlag::Running) != 0; }
  // The job's status notice ends (while it runs).
  void EndNotice() {
    if (Notices()) PpnSendEnd(port_);
  }
  // The print-status service learns how the job ended (v: 0x80 printed,
  // 0x100 deleted, 0x1 held), then that its job is over.
  void StatusRecord(DWORD v) {
    // The service end is sent only after the job end was accepted, but the active flag goes in
    // either case, so a second call for the same job does nothing.
    if (!(port_->NoticeState.PsprFlags & kPsprActive)) return;
    if (CallPsprSvc(port_, PsprCall::JobEnd, v)) CallPsprSvc(port_, PsprCall::ServiceEnd, 0);
    port_->NoticeState.PsprFlags &= ~kPsprActive;
  }
  // The job's outcome letter, unless the operator's decision gave the one
  // that stands for it (`keep`).
  void Letter(char16_t letter, char16_t keep) {
    if (port_->LibWork && port_->LibWork->JobLetter != keep) port_->LibWork->JobLetter = letter;
  }
  void Figures(ContJobEntry& e);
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
  // Keeps the paused (0x1) and restart (0x800) bits of the status. A value of 1 therefore means
  // paused with no restart, while 0x801 matches neither of the single-bit tests in these paths.
  const DWORD s = st & 0x801;
  if (!(!Notices() && (st & JOB_STATUS_RESTART))) {
    PpnSendStatus(port_, NoticeStatus::Printing);
    PpnSendStatus(port_, NoticeStatus::PrintEnd);
  }
  // The spooler job is cancelled only when nothing keeps it and its status is wholly clear. Any
  // status bit, a resend after a spooler restart, or KeepPrinted leaves it in the queue. It is
  // marked sent before the cancel.
  if (!(e.Flags & (ContJobFlags::SpoolRestartResend | ContJobFlags::KeepPrinted)) && st == 0) {
    EndNotice();
    SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
    SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_CANCEL);
    Full("Job is canceled                  ");
  } else {
    if (e.Flags & ContJobFlags::KeepPrinted) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
    if (Notices()) {
      if (s == 1) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_RESTART);
      EndNotice();
    }
    Full("Job is not canceled              ");
  }
  JobIdText(e);
  // Extra pages beside the job's (banners) mark it in the accounting.
  if (e.PageArea.Flags != 0) Letter(AcctLetter::Banner, AcctLetter::Banner);
  if (port_->Port().MsgPrtEnd == 1) JobEndMessage(port_, 100);
  StatusRecord(PsprEnd::Printed);
}

// Picks one of three ends for a held job, in the order spooler restart, status, then operator's
// decision and port setting. The close before it can still add to Pending, which the Sent way then
// empties.
void JobEnd::HoldPath(HANDLE printer, ContJobEntry& e, DWORD st) {
  const DWORD s = st & 0x801;
  // A hold from an abnormal end: the print file is closed first.
  if (!(e.Flags & ContJobFlags::SpoolPaused) && (js_.SessionFlags & SessionFlags::FileOpen) &&
      !(js_.Pending & Pending::ConnectionBroken)) {
    // Cleared before the exchange, so the file counts as closed whatever the printer answers and a
    // later step does not close it again.
    js_.SessionFlags &= ~SessionFlags::FileOpen;
    // A failed exchange breaks the connection and aborts the job only if a socket error was
    // recorded. A successful one can still abort it when the reply's handling says Stop.
    if (!KindExchange(port_, protocol::PRT_REQ_CLOS, 0)) {
      if (port_->Conn.SockError != 0) {
        js_.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
        SockFailureEvent(port_);
      }
    } else if (KindRunCommand(port_, protocol::PRT_REQ_CLOS) == RunResult::Stop) {
      js_.Pending |= Pending::AbortJob;
    }
  }
  enum class Way { Sent, Pause, Delete } way;
  if (Notices() && js_.Decision == Decision::SpoolerRestarted) {
    way = Way::Sent;
  } else if (s == JOB_STATUS_RESTART) {
    // Restart without pause: an operator's hold still pauses the job, anything else marks it as
    // sent.
    way = js_.Decision == Decision::Hold ? Way::Pause : Way::Sent;
  } else {
    // Covers every other status, 0x801 included. With MsgJobHoldToDel at 1 and no hold decision
    // the job is deleted; a hold decision or another setting pauses it.
    way = (js_.Decision == Decision::Hold || port_->Port().MsgJobHoldToDel != 1) ? Way::Pause : Way::Delete;
  }
  switch (way) {
    case Way::Sent:
      if (s == JOB_STATUS_RESTART) {
        // Puts the last notice 2000 ticks further back, so that it looks that much older to the
        // status sent next.
        port_->NoticeState.LastNoticeTick -= 2000;
        PpnSendStatus(port_, NoticeStatus::PrintingSpaced);
      }
      EndNotice();
      SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
      // The job is over at the printer: nothing of it is pending any more
      // for the rest of its end.
      js_.Pending = 0;
      StatusRecord(PsprEnd::Printed);
      Letter(AcctLetter::Discontinued, AcctLetter::Held);
      break;
    case Way::Pause:
      SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_PAUSE);
      if (Notices()) {
        SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_RESTART);
        // A hold the operator chose sends no further printing status before the notice ends.
        if (js_.Decision != Decision::Hold) {
          port_->NoticeState.LastNoticeTick -= 2000;
          PpnSendStatus(port_, NoticeStatus::PrintingSpaced);
        }
        EndNotice();
      } else if (e.Flags & ContJobFlags::KeepPrinted) {
        SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
      }
      Full("Job is paused                    ");
      JobIdText(e);
      Letter(AcctLetter::Discontinued, AcctLetter::Held);
      HeldEndMessage(port_);
      if (event2000) Event2000(port_);
      StatusRecord(PsprEnd::Held);
      break;
    case Way::Delete:
      // While a notice runs, the mark is put off: the cancelled status goes out first, and only a
      // job that stays in the queue is then marked sent.
      if (!Notices()) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
      if (!(e.Flags & ContJobFlags::KeepPrinted) && st == 0) {
        if (Notices()) {
          PpnSendStatus(port_, NoticeStatus::Cancelled);
          EndNotice();
        }
        SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_CANCEL);
        Full("Job is canceled                  ");
      } else {
        if (Notices()) {
          PpnSendStatus(port_, NoticeStatus::Cancelled);
          SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
          if (s == 1) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_RESTART);
          EndNotice();
        }
        Full("Job is not canceled              ");
      }
      JobIdText(e);
      StatusRecord(PsprEnd::Deleted);
      break;
  }
}

// Taken for a job deleted at the spooler or by the operator's decision. As on the normal path,
// KeepPrinted or any status bit prevents the plain cancel; the job then gets its commands only
// while a notice runs.
void JobEnd::CancelPath(HANDLE printer, ContJobEntry& e, DWORD st) {
  const DWORD s = st & 0x801;
  if (!Notices()) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_SENT_TO_PRINTER);
  if (!(e.Flags & ContJobFlags::KeepPrinted) && st == 0) {
    if (Notices()) {
      PpnSendStatus(port_, NoticeStatus::Cancelled);
      EndNotice();
    }
    SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_CANCEL);
    Full("Job is canceled                  ");
  } else {
    if (Notices()) {
      PpnSendStatus(port_, NoticeStatus::Cancelled);
      // The spooler is asked again here because st was read before the path began. A job that is
      // printing at this moment is cancelled, another is marked sent.
      const bool printing = (GetJobPrintedStatus(e.PrinterName, e.JobId) & JOB_STATUS_PRINTING) != 0;
      SetSpoolJob(port_, printer, e.JobId, printing ? JOB_CONTROL_CANCEL : JOB_CONTROL_SENT_TO_PRINTER);
      if (s == 1) SetSpoolJob(port_, printer, e.JobId, JOB_CONTROL_RESTART);
      EndNotice();
    }
    Full("Job is not canceled              ");
  }
  JobIdText(e);
  Letter(AcctLetter::Deleted, AcctLetter::Cancelled);
  if (port_->Port().MsgPrtEnd == 1) JobEndMessage(port_, 101);
  StatusRecord(PsprEnd::Deleted);
}

// The figures of the ended job and its records: the page total, the
// physical figures of its page group, the job and message accounting logs
// and the printed log.
void JobEnd::Figures(ContJobEntry& e) {
  // Must come before CarryPages, which compares this running total, with the ended job included,
  // against the printer's count.
  jc_.PrintedPage += e.JobPages;
  // Only a job that ended normally hands surplus pages on; a held or deleted one keeps its counts
  // as they are.
  if (!(e.Flags & (ContJobFlags::EndedHeld | ContJobFlags::EndedDeleted | ContJobFlags::SpoolPaused |
                   ContJobFlags::SpoolDeleting)))
    CarryPages(e);
  // Worked out after CarryPages, so the slot is passed with the pages of the following job already
  // taken off.
  const DWORD total = periphery::QueuedJobTotalPage(e);
  e.CountArea.LogTotalPages = total;
  e.LibWork.TotalPages = total;
  PageGroup& g = e.LibWork.PageGroups;
  PageFigures f;
  f.Sides = e.CountArea.Sides;
  f.PageFactor = e.CountArea.PageFactor;
  f.PagesPerSide = e.CountArea.PagesPerSide;
  f.JobCopies = e.CountArea.JobCopies;
  f.PageCopies = e.CountArea.PageCopies;
  f.TotalPages = total;
  f.PrintedPages = e.JobPages;
  // ExtraPages is signed: a negative count becomes 0 here, since the cast would turn -1 into
  // 4294967295.
  f.ExtraPages = g.ExtraPages > 0 ? static_cast<DWORD>(g.ExtraPages) : 0;
  f.CopyExtraPages = g.GroupCopyExtra;
  f.CounterFlags = e.CountArea.Flags & protocol::NP_COUNTAREA_SHEETS;
  f.ContSend = 1;
  CalcPhysPage(f, &g.GroupImages, &g.GroupSheets);
  const JobWorkArea* wa = WorkAreaOf(port_);
  // The banner letter stands only where the work area's Flag0104 is 1. With another value, or no
  // work area, it becomes Full before the logs are written.
  if (g.GroupLetter == AcctLetter::Banner && !(wa && wa->Flag0104 == 1)) g.GroupLetter = AcctLetter::Full;
  if (port_->Common().LogOn == 1) WrtAcctLogDir(port_, AcctFallbackFolder(port_));
  if (port_->Port().JobLogOn == 1) WrtMsgAcctLog(port_);
  WrtPrintedLog(port_);
  EngineOf(*port_).QueuedJobEnded(*port_, &e == jc_.Last);
}

namespace {
// The job's extra pages that went to the printer.
DWORD ExtraCountedOf(const PageAreaRecord& a) {
  return ((a.Flags & PageAreaFlags::FrontBannerSent) ? 1u : 0u) + ((a.Flags & PageAreaFlags::EndBannerSent) ? 1u : 0u);
}
}  // namespace

void JobEnd::CarryPages(ContJobEntry& e) {
  const DWORD restart = e.MsgRec.Word(SndMsgOfs::RestartPage);
  // The restart page counts from 1, so r is the number of pages before it: restart page 5 gives 4,
  // and 0 (no restart) gives 0.
  const long long r = restart == 0 ? 0 : static_cast<long long>(restart) - 1;
  PageGroup& g = e.LibWork.PageGroups;
  // Example: g.Pages 9, r 4 and JobPages 10 reach 13, so 3 pages are carried and g.Pages becomes
  // 6. The two parts still add up to 9.
  if (g.Pages + r > static_cast<long long>(e.JobPages)) {
    carriedPages_ = static_cast<DWORD>(g.Pages - static_cast<long long>(e.JobPages) + r);
    g.Pages = static_cast<std::int32_t>(static_cast<long long>(e.JobPages) - r);
  }
  long long d;
  // With extra pages the surplus comes from the slot's own counter: 14 counted, 10 job pages, 2
  // banners sent and no earlier extras give 2. Without them it is the printer's total less the
  // pages of the ended jobs: 12 against 10 also gives 2.
  if (e.PageArea.Flags != 0) {
    d = static_cast<long long>(e.PageArea.CountedPages) - carriedExtra_ - ExtraCountedOf(e.PageArea) - e.JobPages;
    carriedExtra_ = 0;
  } else {
    d = static_cast<long long>(js_.PrintedPages) - jc_.PrintedPage;
  }
  if (d <= 0) return;
  const DWORD pages = static_cast<DWORD>(std::min<long long>(d, 0x7FFFFFFF));
  // When both counters are below the surplus, nothing is moved and carriedPageCount_ stays 0. If
  // one of them covers it the move goes ahead, and the other stops at 0 instead of wrapping.
  if (e.CountArea.LogPrintedPages < pages && g.GroupImages < pages) {
    if (FullTrace(port_)) TrcOut(port_, "RV PAGE   :%3d                   ", 0, TrcKind::Format, 1);
    return;
  }
  carriedPageCount_ = pages;
  // The log count goes straight into the next slot, while the same number waits in
  // carriedPageCount_ until TakeCarried makes it that job's group images.
  NextInRing(jc_, &e)->CountArea.LogPrintedPages = pages;
  e.CountArea.LogPrintedPages = e.CountArea.LogPrintedPages > pages ? e.CountArea.LogPrintedPages - pages : 0;
  g.GroupImages = g.GroupImages > pages ? g.GroupImages - pages : 0;
}

// Reads the old slot's page area and job pages, so EndOne calls it before clearing that slot, and
// only when a queued job follows.
void JobEnd::TakeCarried(ContJobEntry& old, ContJobEntry& next) {
  PageGroup& g = next.LibWork.PageGroups;
  // Replaces the next job's page count rather than adding to it; the cap keeps the value within
  // the signed field.
  g.Pages = static_cast<std::int32_t>(std::min<DWORD>(carriedPages_, 0x7FFFFFFF));
  g.GroupImages = carriedPageCount_;
  carriedPages_ = carriedPageCount_ = 0;
  carriedExtra_ += ExtraCountedOf(old.PageArea);
  // What the old slot's counter holds beyond its job pages and extras starts the next job's
  // counter: 14 counted, 10 job pages and 2 extras leave 2. With nothing beyond, the next counter
  // keeps its value.
  const long long beyond = static_cast<long long>(old.PageArea.CountedPages) - old.JobPages - carriedExtra_;
  if (old.PageArea.CountedPages > static_cast<long long>(carriedExtra_) + old.JobPages)
    next.PageArea.CountedPages = static_cast<std::int32_t>(beyond);
  // Turns one page already counted as a job page into an extra page: it leaves the printed total
  // and the group's pages and joins both extra counts.
  auto countExtra = [&] {
    if (js_.PrintedPages > 0) --js_.PrintedPages;
    --g.Pages;
    ++next.CountArea.ExtraPages;
    ++g.ExtraPages;
  };
  // A count above or below zero means the printer has already begun on the next job, whose first
  // page is its front banner.
  if ((next.PageArea.Flags & PageAreaFlags::FrontBanner) && next.PageArea.CountedPages != 0) countExtra();
  if (next.PageArea.Flags & PageAreaFlags::EndBanner) {
    // From here the carried extras are the next job's own sent banners. With 4 job pages and both
    // banners sent, the end banner counts as out once the counter reaches 6.
    carriedExtra_ = ExtraCountedOf(next.PageArea);
    if (next.PageArea.CountedPages >= static_cast<long long>(next.JobPages) + carriedExtra_) {
      countExtra();
      next.PageArea.Flags |= PageAreaFlags::EndBannerCounted;
    }
  }
}

// Needs a current slot. The port is lent the slot's records for the spooler steps and the figures
// and gets its own back before the job count is released; only after that release is the slot
// cleared.
bool JobEnd::EndOne() {
  ContJobEntry& e = *jc_.Cur;
  // The job's own notice state and records while it ends.
  const NoticeStateRecord saved = port_->NoticeState;
  // A copy, not a link: what the paths change in it, such as the cleared service flag, is dropped
  // when the saved state returns and the slot's state is reset.
  port_->NoticeState = e.NoticeState;
  SndMsgRec* const savedRec = port_->MsgRec;
  LibWorkArea* const savedWork = port_->LibWork;
  PageGroup* const savedList = port_->PageList;
  port_->MsgRec = &e.MsgRec;
  port_->LibWork = &e.LibWork;
  port_->PageList = &e.LibWork.PageGroups;
  // An aborted job without a decision counts as held, not deleted. The flag set here is what
  // selects the path below.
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
      EndNotice();
      StatusRecord(PsprEnd::Printed);
    } else {
      // Read once, before any command is given, so the paths judge the job by its status from
      // before their own changes.
      const DWORD st = GetJobCancelStatus(e.PrinterName, e.JobId);
      // Deletion is tested before hold: a paused job that the operator then deletes takes the
      // cancel path.
      if (e.Flags & (ContJobFlags::SpoolDeleting | ContJobFlags::EndedDeleted))
        CancelPath(printer.get(), e, st);
      else if (e.Flags & (ContJobFlags::SpoolPaused | ContJobFlags::EndedHeld))
        HoldPath(printer.get(), e, st);
      else
        NormalPath(printer.get(), e, st);
    }
  }
  Figures(e);
  // Its record file goes.
  if (&e == jc_.Last && (e.Flags & ContJobFlags::InProgress) && port_->RecFile) port_->RecFile.reset();
  // Open handles go before the removal: CreateRecFile opens the file without delete sharing, and
  // Windows refuses to delete a file held that way.
  e.ResendFile.reset();
  if (e.RecFileName[0]) {
    ktr::RemoveFileBehind(ktr::MapWindowsPath(TextOf(e.RecFileName, 260)));
    // An empty name is the sign of a slot without a record file, which KtrJobDelete tests when it
    // looks for empty jobs.
    e.RecFileName[0] = u'\0';
  }
  // The job's document-manager record is marked printed and closed.
  if (e.DmgrState & DmgrFlag::RecordOpen) DmgrEntryEnd(port_, e);
  e.LibWork.ReportFlags = 0;
  e.NoticeState = NoticeStateRecord{};
  port_->NoticeState = saved;
  port_->MsgRec = savedRec;
  port_->LibWork = savedWork;
  port_->PageList = savedList;

  // The job count goes back.
  LONG previous = 0;
  // previous receives the count before the release, so previous + 1 is the number of free places
  // now.
  if (!jc_.JobCountSem || !jc_.JobCountSem->Release(1, &previous)) {
    // With no semaphore there was no system call to fail, so the last error would be unrelated;
    // code 6 stands in and the event's first string reads "0-6".
    const DWORD code = jc_.JobCountSem ? GetLastError() : ERROR_INVALID_HANDLE;
    TraceCode(port_, "ReleaseSemaphore: FALSE -> %04d  ", code);
    const std::u16string first = Fmt("%X-%X", 0u, code);
    const SndMsgRec* rec = port_->MsgRec;
    const char16_t* strings[4] = {first.c_str(), rec ? rec->Text(SndMsg::PrinterName) : kUnknown,
                                  rec ? rec->Text(SndMsg::DocumentName) : kUnknown, port_->JobIdText};
    ReportLabelEvent("ReleaseSemaphore is failed : JobDelete ", true, strings);
    if (port_->Thread && port_->Thread->WtchEvent) {
      // PostRequestLocked expects Section to be held by its caller.
      std::lock_guard lock(port_->Thread->Section);
      PostRequestLocked(port_, WatchRequest::REQ_EXIT);
    }
    return false;
  }
  if (FullTrace(port_))
    TrcOut(port_, "ReleaseSemaphore: TRUE (%d)       ", 0, TrcKind::Format, static_cast<DWORD>(previous + 1));

  // The port moves on.
  ContJobEntry* next = NextInRing(jc_, &e);
  // There is no next job if this was the newest, if every place is free again, or if the next slot
  // is unused. With JobMax 4, previous 2 leaves one job queued, while previous 3 means the queue
  // is empty.
  const bool moveOn = !(&e == jc_.Last || previous + 1 >= static_cast<LONG>(jc_.JobMax) || next->Flags == 0);
  if (moveOn) TakeCarried(e, *next);
  e.ResumePage = 0;
  // Zero flags mark the slot as free, which is what the check of the next slot relies on.
  e.Flags = 0;
  e.Copies = 0;
  e.CopyState = 0;
  e.Emulation = 0;
  e.JobAttr1 = e.JobAttr2 = 0;
  e.JobPages = 0;
  e.PageArea = {};
  e.CountArea = {};
  e.PrinterInfo.reset();
  port_->CopyNo = 0;
  if (!moveOn) {
    // A null current slot ends the loop in KtrJobDelete; the port's pointers leave the cleared
    // slot at the same time.
    jc_.Cur = nullptr;
    UseOwnAreas(port_);
    port_->CopyCount = 0;
  } else {
    jc_.Cur = next;
    UseSlotAreas(port_, *next);
  }
  // The retry counts, the shown messages and the decision belong to the ended job; left standing,
  // they would apply to the next one.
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
  // Kept because ending a job changes Pending: HoldPath may add bits or empty it, and the loop
  // takes out AbortJob.
  const DWORD pending = js.Pending;
  JobEnd end(port);
  for (;;) {
    if (!end.EndOne()) break;
    // An empty complete job right behind (no pages, no record file) ends too.
    ContJobEntry* cur = jc->Cur;
    // Goes on only for a job whose data is complete and that has neither pages nor a record file;
    // any other job stays current.
    if (!cur || !(cur->Flags & ContJobFlags::DataComplete) || cur->RecFileName[0] || cur->JobPages != 0) break;
    // The abort concerned the job before. Without this the empty job would be flagged as held and
    // paused too.
    js.Pending &= ~Pending::AbortJob;
    end.event2000 = false;
  }
  // The caller gets back the value from before the first end, also when the loop stopped at a
  // failed release.
  js.Pending = pending;
  js.SessionFlags &= ~SessionFlags::RestartDecided;
}

// Drains the queue until only the newest job is left, then sends the watch thread back to idle. On
// the watch thread itself it returns at once, as that thread would wait for its own
// acknowledgement.
void ForcedDischarge_DiskFull(PortInfo* port) {
  if (!ContSendActive(port) || !port->Thread || !port->JobCont || OnWatchThread(port)) return;
  ThreadControl& tc = *port->Thread;
  JobContBase& jc = *port->JobCont;
  bool posted = false;
  {
    std::lock_guard lock(tc.Section);
    // Only an idle thread is asked to watch, whether or not a change is pending. If it is already
    // at work, nothing is posted and there is no acknowledgement to wait for.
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
      // Held just for the look at the shared state, so the watch thread can take Section between
      // two polls and move Cur on.
      std::lock_guard lock(tc.Section);
      done = jc.Cur == jc.Last || !jc.Cur || tc.Status == WatchState::Exit;
    }
    // A zero timeout only asks whether the thread has ended. Without this test the loop would go
    // on forever after a thread that died before reaching the newest job.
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

// Mode 1 points the port at the slot being ended, mode 2 at the newest one; both return true even
// if there was no slot to use. Mode 0 lets the printer go, and its result tells whether no kept
// conversation is active.
bool SetCurJobEntry(PortInfo* port, DWORD mode) {
  const bool active = ContSendHasCurrentEntry(port);
  switch (mode) {
    case 0: {
      const DWORD status = GetSpoolJobStatus(port);
      // A paused, deleting or restarting spooler job keeps the printer and the connection.
      if (!(status & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_RESTART))) {
        KindReleasePrinter(port);
        KindSocketTransfer(port, PRT_SOCK_CLOSE);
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

// Tries the same open twice and reports each failure with its own label. lastError is written on
// failure only, so after a successful second try it still holds the first error.
bool CreateRecFile(PortInfo* port, std::u16string_view name, RecordFile& file, DWORD* lastError) {
  if (!ContSendActive(port)) return false;
  for (const char* label : {"RC", "RO"}) {
    file.Name = std::u16string(name);
    file.Path = ktr::MapWindowsPath(name);
    // The file has to outlast its handle; EndOne removes it by name when the job ends.
    file.DeleteOnClose = false;
    const DWORD error =
        name.empty() ? ERROR_INSUFFICIENT_BUFFER
                     : file.File.Open(file.Path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    if (error == ERROR_SUCCESS) return true;
    if (lastError) *lastError = error;
    // The label also sets the record's number: "RC" gives 1 and "RO" gives 2.
    const auto head = DetailRecord(0x22, 3, 1, label[1] == 'C' ? 1 : 2, label, error);
    DWORD result = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, static_cast<DWORD>(head.size()), port->EventStrings + 1,
                head.data(), &result);
  }
  return false;
}

}  // namespace ktr::mon
