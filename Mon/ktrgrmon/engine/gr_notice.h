// The GR job's reports to the monitor's outside services beyond the job's
// own printing: the job-attribute notice to the status notice at the job's
// first data, and the end of the job's status notice, document-manager
// record, print-status service and printed log.
#pragma once
#include "engine/gr_kind.h"
#include "ntcom/src/ktrgrcat/scan_types.h"

namespace ktr::gr {

// The status-notice kind and record of the job-attribute notice: six words
// {1, n-up, 0, copies, 0, 1}.
inline constexpr DWORD kJobAttrNoticeKind = 4;
inline constexpr DWORD kJobAttrNoticeWords = 6;

// What the notice reports of the header's attributes: the n-up (1 unless
// the header gave more than 1) and the copies (the monitor's own copies
// "MPY=", else the printer's "CPY=", each only above 1; else 0).
struct JobAttrFigures {
  DWORD Nup = 1;
  DWORD Copies = 0;
};
JobAttrFigures JobAttrFiguresOf(const ktr::grcat::JobAttrInfo& a);

// The job-attribute notice at the job's first data, after its header was
// applied, while the job's status notice runs. A failing notice ends the
// job's notice (event 1000 with 0xB50 - r, or 0xB51 with the Windows error);
// an answer of 1 marks the notice service's hold, and with PpnPrintingHold 1
// the job is failed here: false, its data are dropped and the call ends
// (SendHasData 0, the first-data mark cleared). True: the job goes on.
bool SendJobAttrNotice(PortInfo* port, const ktr::grcat::JobAttrInfo& a);

// The end of the job for the outside services, without continuous sending,
// after the spooler job was ended: the printed log of the job, the end of
// its status notice and, while the print-status service reports the job,
// the service's end.
void EndJobReports(PortInfo* port);

// The print-status service's job end with its mark (0x80 printed, 0x100
// deleted, 0x1 held), while the service reports the job.
void ReportJobEndToPspr(PortInfo* port, DWORD endMark);

}  // namespace ktr::gr
