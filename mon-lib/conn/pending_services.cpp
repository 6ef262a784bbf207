// First forms of the services the printer conversation calls out to. Each
// gives the least behaviour the conversation needs until the part of the
// monitor that owns it replaces the definition here:
// - printer switching: no alternative printer is ever switched to;
// - spooler job status, status notices, print-status service, page figures,
//   page totals: nothing sent (the spooler job status is read);
// - continuous sending (unless the job control is built in): no entries;
//   the page counting binds the port's own
//   page and count areas and a page group kept here per port;
// - the kind engine: no font download, no copies made by the engine.
#include "mon-lib/conn/pending_services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "mon-lib/conn/conn.h"
#ifdef KTR_MONLIB_JOBCTL
#include "mon-lib/jobctl/jobctl.h"
#endif
#include "mon-lib/trace.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {
namespace {

struct PortRecord {
  // The port's page group while no continuous-send entry carries it, and
  // page and count areas for a port whose kind laid out none.
  PageAreaRecord pageArea;
  CountAreaRecord countArea;
  std::int32_t groupPages = 0;
  std::int32_t groupExtraPages = 0;
};

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
std::map<const PortInfo*, PortRecord>& Records() {
  static std::map<const PortInfo*, PortRecord> records;
  return records;
}

}  // namespace

void ForgetMessagesAsked(PortInfo* port) {
  ForgetConversations(port);
  std::lock_guard lock(Mutex());
  Records().erase(port);
}

int ChgPrtOnFault(PortInfo*, const char16_t*) { return 0; }

namespace {
// The level-1 information of a job through an open printer handle: its
// status word in *status. False with the failing call's error.
bool ReadJobStatus(HANDLE printer, DWORD jobId, DWORD* status, DWORD* error) {
  DWORD needed = 0;
  if (GetJobW(printer, jobId, 1, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    *error = GetLastError();
    return false;
  }
  std::vector<BYTE> buf(std::max<DWORD>(needed, sizeof(JOB_INFO_1W)));
  if (!GetJobW(printer, jobId, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
    *error = GetLastError();
    return false;
  }
  JOB_INFO_1W job;
  std::memcpy(&job, buf.data(), sizeof job);
  *status = job.Status;
  return true;
}

// The job's status word through a printer handle of its own, masked to
// `wanted`; `gone` answers a job that no longer exists.
DWORD JobStatusByName(const char16_t* printerName, DWORD jobId, DWORD wanted, DWORD gone) {
  if (!printerName) return 0;
  HANDLE printer = nullptr;
  if (!OpenPrinterW(const_cast<char16_t*>(printerName), &printer, nullptr)) return 0;
  DWORD status = 0, error = 0;
  DWORD result = 0;
  if (ReadJobStatus(printer, jobId, &status, &error))
    result = (status & wanted) ? status : 0;
  else if (error == ERROR_INVALID_PARAMETER)
    result = gone;
  ClosePrinter(printer);
  if (result == 0) SetLastError(error);
  return result;
}
}  // namespace

DWORD GetJobCancelStatus(const char16_t* printerName, DWORD jobId) {
  return JobStatusByName(printerName, jobId, JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_DELETED |
                                                 JOB_STATUS_RESTART,
                         JOB_STATUS_DELETING);
}

DWORD GetJobPrintedStatus(const char16_t* printerName, DWORD jobId) {
  return JobStatusByName(printerName, jobId, JOB_STATUS_PRINTING | JOB_STATUS_PRINTED, 0);
}

DWORD GetSpoolJobStatus(PortInfo* port) {
  if (!port) return 0;
#ifdef KTR_MONLIB_JOBCTL
  if (ContSendActive(port)) {
    const ContJobEntry* cur = port->JobCont ? port->JobCont->Cur : nullptr;
    return cur ? GetJobCancelStatus(cur->PrinterName, cur->JobId) : 0;
  }
#endif
  DWORD status = 0, error = 0;
  {
    std::lock_guard lock(MonitorLock());
    if (!port->PrinterHandle || !ReadJobStatus(port->PrinterHandle, port->JobId, &status, &error)) {
      SetLastError(port->PrinterHandle ? error : ERROR_INVALID_HANDLE);
      return 0;
    }
  }
  if (status & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_RESTART)) {
    char text[40];
    std::snprintf(text, sizeof text, "JobStatus is 0x%08X", status);
    TrcOut(port, text, 0, TrcKind::NoStamp, 0);
  }
  return status;
}
int PpnSendStatus(PortInfo*, DWORD) { return 0; }
#ifndef KTR_MONLIB_JOBCTL  // the job control has the real ones
void TrcPageTotal(PortInfo*, int) {}
#endif
void PsprSendTimed(PortInfo*) {}
void AddPrinterCounts(PortInfo*) {}
void AddPrintedPage(PortInfo*) {}

#ifndef KTR_MONLIB_JOBCTL
bool ContSendHasCurrentEntry(PortInfo*) { return false; }
#endif

void BindPageCount(PortInfo* port, protocol::NP_PAGE_COUNT& c) {
  std::lock_guard lock(Mutex());
  PortRecord& r = Records()[port];
  PageAreaRecord* page = PageAreaOf(port) ? PageAreaOf(port) : &r.pageArea;
  CountAreaRecord* count = CountAreaOf(port) ? CountAreaOf(port) : &r.countArea;
  c.PageFlags = &page->Flags;
  c.CountedPages = &page->CountedPages;
  c.ExtraPages = &count->ExtraPages;
  c.GroupPages = &r.groupPages;
  c.GroupExtraPages = &r.groupExtraPages;
  c.PortGroupPages = &r.groupPages;
}

int TtfDownload(PortInfo*) { return 1; }
bool IsMultiCopyJob(PortInfo*) { return false; }
DWORD GrCopyMode(PortInfo*) { return 0; }
bool GrSecondCopy(PortInfo*, DWORD* copyCount) {
  if (copyCount) *copyCount = 0;
  return false;
}

}  // namespace ktr::mon
