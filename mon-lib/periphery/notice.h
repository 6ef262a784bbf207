// Job status notices: the progress of each job reported to the status
// notice library (pstd_binding.h). A notice is started per job, printing,
// warning, cancelled and print-end statuses follow while it runs, and the
// printed paper count and the end when the job finishes. A receiver behind
// the library may answer a status with 1: it takes charge of the job, and
// the job is then held instead of asking the operator. Without the library
// the start fails quietly and nothing else is sent for the job.
//
// Printing and warning notices are spaced at least 2,000 ms apart (on the
// tick count); a printing notice of state 4 and the status at the start are
// not spaced. Every failing library call is reported once as event 1000;
// after a failure no further notice goes out for the job.
#pragma once
#include <span>

#include "mon-lib/monitor.h"

namespace ktr::mon {

// NoticeStateRecord::NoticeFlags.
namespace NoticeFlag {
inline constexpr DWORD Running = 0x1;
inline constexpr DWORD ReceiverHolds = 0x10;
}  // namespace NoticeFlag

// States of PpnSendStatus.
namespace NoticeStatus {
inline constexpr DWORD PrintingSpaced = 1;  // printing, at most every 2,000 ms
inline constexpr DWORD PrintEnd = 2;        // (any other value as well)
inline constexpr DWORD Cancelled = 3;
inline constexpr DWORD Printing = 4;
}  // namespace NoticeStatus

// The spacing of printing and warning notices.
inline constexpr DWORD kNoticeSpacingMs = 2000;

// The first numbers of the event texts of failed notices.
namespace NoticeCode {
inline constexpr DWORD Start = 0xB00;
inline constexpr DWORD Printing = 0xB10;
inline constexpr DWORD Warning = 0xB20;
inline constexpr DWORD PrintEnd = 0xB30;
inline constexpr DWORD Cancelled = 0xB40;
inline constexpr DWORD Papers = 0xB60;
inline constexpr DWORD End = 0xBF0;
}  // namespace NoticeCode

// The status notice answered: the receiver takes charge of the job (the
// job is to be held), the notice was sent (or left out by the spacing), or
// it was not sent (no notice runs, or the library failed).
enum class NoticeResult { AnsweredHold, Sent, NotSent };

// Starts the job's notice with the printer name, the job id and the document
// name (a zero-ended text in `document`, which the library may rename within
// the buffer).
void PpnStart(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD ignored, std::span<char16_t> document);
// A status of state s (NoticeStatus).
NoticeResult PpnSendStatus(PortInfo* port, DWORD state);
// The warning of the operator message in the job's record.
NoticeResult PpnSendWarning(PortInfo* port);
// The printed paper count (GR ports) and the end of the notice.
void PpnSendEnd(PortInfo* port);
// Event 1000 of a failed notice: "%04x-%08x" of code and Windows error, the
// record's printer and document names and the job text.
void FormatNoticeError(PortInfo* port, DWORD code, DWORD error);
// Event 500 (the message manager) or 502 (QS or WEB linkage) of a failed
// operator message, with `data` as its binary data; `view` is the sender's
// record as the sender left it (its TlowProc words are cleared afterwards).
void FormatProcText(PortInfo* port, std::span<const std::byte> data, SndMsgRec* view);

// The status word of a warning notice for the message number.
DWORD WarningStatusWord(DWORD errKind);

}  // namespace ktr::mon
