#include "engine/gr_notice.h"

#include <array>
#include <cstdio>
#include <cstdint>

#include "mon-lib/events.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/periphery/pstd_binding.h"
#include "mon-lib/trace.h"
#include "platform/base/last_error.h"

namespace ktr::gr {

using namespace ktr::mon;

namespace {

// The first code of a failed job-attribute notice's event text.
constexpr DWORD kJobAttrCode = 0xB50;

bool FullTrace(const PortInfo* port) { return port->Port().TrcOn != 2; }

// The event code of a failed answer r (not 0, not 1).
DWORD FailureCode(int r) {
  if (r == -1) return kJobAttrCode + 1;
  if (r >= -15 && r < -1) return kJobAttrCode + static_cast<DWORD>(-r);
  return kJobAttrCode;
}

}  // namespace

JobAttrFigures JobAttrFiguresOf(const ktr::grcat::JobAttrInfo& a) {
  JobAttrFigures f;
  if (a.NupFlag == 1 && a.NupCount > 1) f.Nup = static_cast<DWORD>(a.NupCount);
  if (a.MpyFlag == 1 && a.MpyCount > 1)
    f.Copies = static_cast<DWORD>(a.MpyCount);
  else if (a.CopyFlag == 1 && a.CopyCount > 1)
    f.Copies = static_cast<DWORD>(a.CopyCount);
  return f;
}

bool SendJobAttrNotice(PortInfo* port, const ktr::grcat::JobAttrInfo& a) {
  NoticeStateRecord& ns = port->NoticeState;
  if (!(ns.NoticeFlags & NoticeFlag::Running)) return true;
  const JobAttrFigures f = JobAttrFiguresOf(a);
  if (FullTrace(port)) {
    char text[80];
    std::snprintf(text, sizeof text, "PPN SEND [J] NupInfo = [%04u]    \nPPN SEND [J] CopyNum = [%04u]    ", f.Nup,
                  f.Copies);
    TrcOut(port, text);
  }
  const std::array<std::uint32_t, kJobAttrNoticeWords> record{1, f.Nup, 0, f.Copies, 0, 1};
  const int r = PstdStatusSendExW(port->PrinterNameText() ? port->PrinterNameText() : u"", port->JobId, 0,
                                  kJobAttrNoticeKind, record.data(), static_cast<DWORD>(sizeof record), 0, 0);
  const DWORD error = GetLastError();
  if (r == 1) {
    ns.NoticeFlags |= NoticeFlag::ReceiverHolds;
  } else if (r != 0) {
    // The notice is ended first (it runs until then), then reported.
    PpnSendEnd(port);
    ns.NoticeFlags = 0;
    FormatNoticeError(port, FailureCode(r), r == -1 ? error : 0);
  }
  if (FullTrace(port)) TrcOut(port, "PPN SEND [JOBATTR]     [%02d]      ", 0, TrcKind::Format, static_cast<DWORD>(r));
  if (r == 1 && port->Port().PpnPrintingHold == 1) {
    // The notice service takes charge of the job: it is held at its end,
    // and none of its data go to the printer.
    port->State.Pending |= Pending::AbortJob;
    Part(port).SendHasData = 0;
    port->State.SessionFlags &= ~SessionFlags::NoDataYet;
    return false;
  }
  return true;
}

void ReportJobEndToPspr(PortInfo* port, DWORD endMark) {
  if (port->NoticeState.PsprFlags & kPsprActive) CallPsprSvc(port, PsprCall::JobEnd, endMark);
}

void EndJobReports(PortInfo* port) {
  WrtPrintedLog(port);
  PpnSendEnd(port);
  if (port->NoticeState.PsprFlags & kPsprActive) CallPsprSvc(port, PsprCall::ServiceEnd, 0);
  // The service's job is over: nothing more of this job goes to it.
  port->NoticeState.PsprFlags &= ~kPsprActive;
}

}  // namespace ktr::gr
