// The spooler's view of the port's job: its status word read through the
// port's printer handle, or through a handle of its own for a queued job.
#include "mon-lib/jobctl/spooljob.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/trace.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {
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
  SpoolPrinter printer;
  if (!printer.Open(printerName)) return 0;
  DWORD status = 0, error = 0;
  DWORD result = 0;
  if (ReadJobStatus(printer.get(), jobId, &status, &error))
    result = (status & wanted) ? status : 0;
  else if (error == ERROR_INVALID_PARAMETER)
    result = gone;
  printer.reset();
  if (result == 0) SetLastError(error);
  return result;
}

}  // namespace

DWORD GetJobCancelStatus(const char16_t* printerName, DWORD jobId) {
  return JobStatusByName(printerName, jobId,
                         JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_DELETED | JOB_STATUS_RESTART,
                         JOB_STATUS_DELETING);
}

DWORD GetJobPrintedStatus(const char16_t* printerName, DWORD jobId) {
  return JobStatusByName(printerName, jobId, JOB_STATUS_PRINTING | JOB_STATUS_PRINTED, 0);
}

DWORD GetSpoolJobStatus(PortInfo* port) {
  if (!port) return 0;
  if (ContSendActive(port)) {
    const ContJobEntry* cur = port->JobCont ? port->JobCont->Cur : nullptr;
    return cur ? GetJobCancelStatus(cur->PrinterName, cur->JobId) : 0;
  }
  DWORD status = 0, error = 0;
  {
    std::lock_guard lock(MonitorLock());
    // The spooler in this process tells when any job changed: until then the
    // status read last is the job's status.
    const std::uint64_t stamp = ktr::spooler::JobChangeStamp();
    auto& known = port->SpoolStatus;
    if (stamp != 0 && known.Stamp == stamp && known.JobId == port->JobId && port->PrinterHandle) {
      status = known.Status;
    } else {
      known.Stamp = 0;
      if (!port->PrinterHandle || !ReadJobStatus(port->PrinterHandle.get(), port->JobId, &status, &error)) {
        SetLastError(port->PrinterHandle ? error : ERROR_INVALID_HANDLE);
        return 0;
      }
      known = {stamp, port->JobId, status};
    }
  }
  if (status & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_RESTART)) {
    char text[40];
    std::snprintf(text, sizeof text, "JobStatus is 0x%08X", status);
    TrcOut(port, text, 0, TrcKind::NoStamp, 0);
  }
  return status;
}

}  // namespace ktr::mon
