// The document manager's record of a job: found by its printer name and
// spooler job number, marked "printing" at the start (when record updates
// are enabled for the port's kind, DmgrState bit 1), given the internal page
// number as pages are counted, and marked "printed" at the end. The
// document manager is optional (start.h binds it); every failed call is
// traced with its result and Windows error, and none stops the job.
#pragma once
#include "mon-lib/monitor.h"

namespace ktr::mon {

// PortInfo::DmgrState.
namespace DmgrFlag {
inline constexpr DWORD RecordOpen = 0x1;
inline constexpr DWORD UpdatesEnabled = 0x2;
}  // namespace DmgrFlag

// Opens and marks the job's record: true when it is open.
bool DmgrJobStart(PortInfo* port);
// Writes the current page into the open record: true, or false after a
// failed update (the record is then closed).
bool DmgrJobPage(PortInfo* port);
// Marks the record "printed" (while its action is still "printing") and
// closes it. While the conversation is kept, the record is the current
// queued job's own.
bool DmgrJobEnd(PortInfo* port);
// The same for a queued job's own record (its context and state), named by
// the job's printer and job id.
bool DmgrEntryEnd(PortInfo* port, ContJobEntry& entry);
// A job started under the release delay keeps the record its start opened
// in its queued slot (the port's context is then free again).
void DmgrKeepWithEntry(PortInfo* port, ContJobEntry& entry);

}  // namespace ktr::mon
