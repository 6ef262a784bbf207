/*
 * Joins the LAN-option kind to the library's engine interface: it creates the kind's port and job
 * state, ties a job's buffers to the port and forwards worker and session calls to the kind's own
 * functions. OpenJobResources publishes the job's work area on the port and CloseJobResources
 * withdraws it. The functions at the end convert between pages, sheets and copies, using figures
 * kept in the work record and the port part.
 */
#include "mon-lib/lanopt/lan_kind.h"

#include <algorithm>
#include <cstring>

#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/lanopt/lan_end.h"
#include "mon-lib/lanopt/lan_run.h"
#include "platform/base/last_error.h"

namespace ktr::lanopt {

using namespace ktr::mon;

// The casts here and in JobOf are unchecked: the pointers must be non-null and come from this
// engine's NewPortState and NewJobState.
LanPortPart& PartOf(PortInfo& port) { return static_cast<LanPortPart&>(*port.KindPart); }
LanJobState& JobOf(PortInfo& port) { return static_cast<LanJobState&>(*port.Job->Kind); }
LanWorkRecord& WorkOf(PortInfo& port) { return JobOf(port).Work; }

std::unique_ptr<KindPortState> LanKindEngine::NewPortState() { return std::make_unique<LanPortPart>(); }
std::unique_ptr<KindJobState> LanKindEngine::NewJobState() { return std::make_unique<LanJobState>(); }

bool LanKindEngine::OpenJobResources(PortInfo& port) {
  LanJobState& j = JobOf(port);
  port.JobWorkArea = &j.WorkArea;
  // These pointers lead into the job state itself, so that object must stay in place for as long
  // as they are used.
  j.WorkArea.SendBlock = &j.Send;
  j.Work.SendBuffer = j.SendBuffer.data();
  j.Work.ParserPos = 0;
  if (!ThreadControlOpen(&port)) {
    // Reported; the port opens all the same (its jobs run without job control).
    static constexpr char kText[] = "Can't get memory ThreadControl or JobContBase table ";
    static_assert(sizeof kText == 53);
    // Read before the event is written, because later system calls may replace the thread's last
    // error.
    const std::u16string first = Fmt("%d", static_cast<int>(GetLastError()));
    const char16_t* strings[4] = {first.c_str(), kUnknown, kUnknown, kUnknown};
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, sizeof kText, strings, kText, &err);
  }
  return true;
}

void LanKindEngine::CloseJobResources(PortInfo& port) {
  ThreadControlClose(&port);
  port.JobWorkArea = nullptr;
}

void LanKindEngine::StartDocWorker(PortInfo& port, const char16_t* printerName, DWORD jobId, DWORD level,
                                   BYTE* docInfo) {
  LanStartDocWorker(port, printerName, jobId, level, docInfo);
}
void LanKindEngine::WritePortWorker(PortInfo& port, const BYTE* buffer, DWORD count, DWORD* written) {
  LanWritePortWorker(port, buffer, count, written);
}
void LanKindEngine::EndDocWorker(PortInfo& port) { LanEndDocWorker(port); }

// The job control and the watch thread run this kind's state machine, end
// the kind's jobs and release its printer through the kind's own steps.
static_assert(static_cast<int>(LanRun::Stop) == static_cast<int>(RunResult::Stop) &&
              static_cast<int>(LanRun::Done) == static_cast<int>(RunResult::GoOn) &&
              static_cast<int>(LanRun::Resend) == static_cast<int>(RunResult::Rebuilt));
static_assert(kLanRestart == kRunRebuildLost && kLanContinue == kRunReopen && kLanFullRestart == kRunFullRebuild &&
              kLanOpenSession == kRunFirstOpen);
// Both the cast and the unchanged code rely on the asserts above; renumbering one side alone stops
// the build.
RunResult LanKindEngine::RunCommand(PortInfo& port, DWORD code) {
  return static_cast<RunResult>(LanPrtRunCommand(port, code));
}
void LanKindEngine::FinishJob(PortInfo& port, DWORD* resendDue) {
  // LanFinishJob does its resending in its own loop, so none is left for the caller, even when
  // there is no job.
  if (resendDue) *resendDue = 0;
  if (port.Job && port.KindPart) LanFinishJob(port);
}
void LanKindEngine::ReleasePrinter(PortInfo& port) {
  if (port.Job && port.KindPart) LanReleasePrinter(port);
}
void LanKindEngine::SetChangedAddress(PortInfo& port, const SndMsgRec& record) {
  if (port.Job) TakeChangedAddress(&port, record);
}
void LanKindEngine::RecoverAtEndDoc(PortInfo& port) {
  if (port.Job && port.KindPart) LanRecoverAtEndDoc(port);
}

LanKindEngine& TheLanKindEngine() {
  static LanKindEngine engine;
  return engine;
}

// ---- page figures and job figures -------------------------------------------------

void LanSetResumePage(PortInfo& port, DWORD page) {
  // Without a job the page is dropped silently.
  if (port.Job && port.Job->Kind) WorkOf(port).ResumePage = page;
}

void LanCopyPcodeToWork(PortInfo& port) {
  std::memcpy(WorkOf(port).LastPcode.data(), port.State.PrinterCode, kPcodeSize);
}

DWORD LanGetNupCount(PortInfo& port) { return WorkOf(port).Nup; }
// Returns the stored figure without asking the library again; LanGetJobTotalPage refreshes it.
DWORD LanGetTotalPages(PortInfo& port) { return PartOf(port).TotalPages; }
bool LanHasNup(PortInfo& port) { return WorkOf(port).Nup != 0; }

DWORD NupSheets(DWORD total, DWORD nup) {
  // Catches n-up 0 as well, which keeps the division below from dividing by zero.
  if (nup < 2) return total;
  if (total < nup) return 1;
  // Rounds up: 9 pages at 4 per sheet give (9 + 3) / 4 = 3 sheets.
  return (total + nup - 1) / nup;
}

DWORD LanGetJobTotalPage(PortInfo& port) {
  LanPortPart& part = PartOf(port);
  // The stored figure stays in pages while the return value is in sheets: 10 pages at 4-up store
  // 10 and return 3.
  part.TotalPages = ktr::mon::GetJobTotalPage(&port);
  return NupSheets(part.TotalPages, WorkOf(port).Nup);
}

PsprFigure LanPsprPageFigure(DWORD p, DWORD nup, DWORD totalPages, DWORD copyCount, DWORD copyNo,
                             DWORD pagesPerCopy, DWORD recordFlags, DWORD firstPage, DWORD lastPage) {
  // Sheets become pages, capped because the last sheet may be partly filled: sheet 3 at 4-up of 10
  // pages gives 10, not 12.
  if (nup >= 2) p = std::min<DWORD>(nup * p, totalPages);
  if (copyCount < 2) return {p, 0};
  DWORD perCopy = nup >= 2 ? totalPages : pagesPerCopy;
  // A job that reports no pages per copy counts one: the figure never divides by 0.
  if (perCopy == 0) perCopy = 1;
  PsprFigure f{p, copyNo};
  if (copyNo != 0) {
    f.Page = p % perCopy;
    // With 5 pages per copy, p = 7 gives page 2 of its copy. At p = 5 the remainder is 0, which
    // copy 1 reports as 5; later copies keep the 0.
    if (f.Page == 0 && copyNo == 1) f.Page = perCopy;
  }
  if (recordFlags == 128 && f.Page < perCopy) {
    // A last page of 0xFFFFFFFF means up to the end of the copy: first page 3 with 10 pages per
    // copy gives 8. A range that ends before it starts gives 0 instead of wrapping around.
    const DWORD last = lastPage == 0xFFFFFFFFu ? perCopy : lastPage;
    f.Page = last >= firstPage ? last - firstPage + 1 : 0;
    f.CopyNo = 1;
  }
  return f;
}

}  // namespace ktr::lanopt
