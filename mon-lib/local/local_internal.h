// What the local engine's parts share between them.
#pragma once
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/local/local_kind.h"

namespace ktr::local {

inline constexpr std::size_t kMaxRecFileName = 520;

// The record reader: one record (or the part of it the input holds) of
// the job data; false when the data are not a record stream.
bool LocalSplitRecord(WorkRecord& w);
// The same, with the pages before the skip target passed over and the
// PCODE compared at each page marker.
bool LocalReadRecord(WorkRecord& w, PortInfo* port);
// Opens the conversation and the record file at the job's first data;
// false when the conversation could not be opened.
bool LocalCreateRecFile(PortInfo* port);
// Appends job data to the record file.
void WriteRecordFile(PortInfo* port, const BYTE* data, DWORD length);
ktr::mon::ResendResult LocalResendFromRecFile(PortInfo* port);
using ktr::lanlocal::PutPcodeText;
// The PCODE into the job's page group (its start PCODE too with `start`).
void SetJobPcode(PortInfo* port, const BYTE* pcode, bool start);
// How a step of the job data ended: it went on, the job cannot go on (the
// abort mark is set), or the job was resent from its record file (the data
// read so far are all sent again).
enum class Sent { Ok, Failed, Resent };
// The session after an operator's restart or resend answer: opened again
// (and the printer started again when the resend flag is set), then resent
// when the state machine asks. `keptPcode`: after a PCODE message, the value
// the port's PCODE file is to keep.
Sent RestartSession(PortInfo* port, const std::array<std::byte, ktr::mon::kPrinterCodeSize>* keptPcode);
// Message 1100 (the restart page is printed) or 1110 (the printer is to take
// the job's PCODE, `pcode`) through the poll conversation, with the restart
// page after `stpPage`; a hold or delete answer, or none, sets the abort mark.
enum class Asked { NoDecision, Ends, GoesOn };
Asked AskAtPage(PortInfo* port, DWORD message, DWORD stpPage, const BYTE* pcode);
// Event 1000 of a failed request or conversation: the port's four event
// texts and the first 64 bytes of the request buffer.
void RequestEvent(PortInfo* port);
// Clears the automatic-retry state by mask: 1 the 3020/2000 group, 2 the
// 3000 group, 16 the last message number.
void ResetAutoRetry(ktr::mon::JobState& js, DWORD mask);
// CLOS when the document is open and RELS when the printer is assigned,
// unless the session is given up.
void ReleaseDevice(PortInfo* port);

}  // namespace ktr::local
