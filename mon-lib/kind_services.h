// Services of the job flow that every port kind engine uses alike: the
// spooler's record of a job, this host's identity for the messages, a job's
// page total, and the texts an operator message takes from the kind.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "mon-lib/monitor.h"

namespace ktr::mon {

// The job's spooler record (level 1), or the substitute used when it cannot
// be read: empty texts, job id 0, one page, no submission time.
struct SpoolJob {
  bool found = false;
  std::u16string document, user, machine;
  DWORD jobId = 0;
  DWORD totalPages = 1;
  SYSTEMTIME submitted{};
  std::vector<BYTE> raw;  // the level-1 record as read (for SetMsgBody)
};
SpoolJob ReadSpoolJob(HANDLE printer, DWORD jobId);
// The job's document name: the spooler's record's, else the document-info
// record's (level 1) that the start of document was handed.
std::u16string JobDocumentName(const SpoolJob& job, const BYTE* docInfo);

// The start of a job: the spooler's printer by its name into the port's
// PrinterName and PrinterHandle. False when it cannot be opened: "STD-OP-%d"
// with the error goes to the trace and event 1000, and the port has no
// printer name.
bool OpenJobPrinter(PortInfo* port, std::u16string_view printer);
// The connection target of the job (address, logical printer, port number,
// receive time-out, address kind) from the port's settings; with the
// monitor lock held.
void TakeJobTarget(PortInfo* port);

// The first IPv4 address of this host (network byte order as the sender
// record keeps it) and its name; 0 when the host has none. Event 300 when
// the host cannot be named or resolved at all.
DWORD LocalIPv4(std::string* hostName);

// The start of a job's messages: the printer, document, user, pages, message
// address, submission time, job id and port name in the port's sender
// record; the job's status notice (for a job whose printer is known); the
// document manager's record of the job (none without its libraries).
void StartJobMessages(PortInfo* port, std::u16string_view printer, DWORD jobId, const SpoolJob& job,
                      const std::u16string& document);
// This host as the job's client, from the spooler's side only: its address
// and name in the sender record, the messages' destinations and body lines,
// the log folder and the notice words; the job's accounting texts and first
// page group, the printed-log texts of `count` (may be null); then the
// print-status service is told of the job's start. Answers the host's name.
std::u16string StartJobClient(PortInfo* port, std::u16string_view printer, DWORD jobId, const SpoolJob& job,
                              const std::u16string& document, CountAreaRecord* count);

// The operator's reply named another printer address: the next connection
// goes there (the job's switch and reconnect marks, the address from the
// reply's text); with a kept conversation the current queued job and the one
// behind it are marked (the latter as ChgPrtValid says).
void TakeChangedAddress(PortInfo* port, const SndMsgRec& record);

// The page total of one copy of the port's current job: the spooler's
// figures when they say more than the job's start did, else the pages the
// sender record holds.
DWORD GetJobTotalPage(PortInfo* port);

// The kinds of the load-parameter rows (the items of an operator message).
namespace LoadParamKind {
inline constexpr int FileName = 1;
inline constexpr int Section = 2;
inline constexpr int Key = 3;
inline constexpr int FontPath = 4;
inline constexpr int Detail = 5;
}  // namespace LoadParamKind

// Fills the port's load-parameter area: every row cleared, then one row per
// {text, kind} (at most 8); `owned` marks them as the message's own (cleared
// once its text is built).
void SetLoadParam(PortInfo* port, const std::vector<std::pair<std::string, int>>& rows, bool owned = false);

}  // namespace ktr::mon
