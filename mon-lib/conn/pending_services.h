// Services of the monitor that the printer conversation calls out to and that
// are not yet in the library: the
// printer error-code mapping, printer switching, the spooler job control,
// status notices, continuous sending, the page figures and the kind engine's
// own fields. Each is a first form with the least behaviour the conversation
// needs (pending_services.cpp says what each does); the parts that own them
// replace these definitions.
#pragma once
#include <span>
#include <vector>

#include "mon-lib/converse/converse.h"
#include "mon-lib/monitor.h"
#include "mon-lib/protocol/np_pages.h"

namespace ktr::mon {

// ---- operator conversation (converse.h) ------------------------------------------

// Forgets what is kept here and in the conversations for a port.
void ForgetMessagesAsked(PortInfo* port);

// ---- printer errors, switching --------------------------------------------------------

// Sets ErrKind, SubKind and DetailCode of the sender message record from the
// printer's status.
void MapPrtErrCode(PortInfo* port, std::string_view modelName);
// The family bits table of the printer models.
std::span<const protocol::NP_MODELFAMILY> ModelFamilyTable();
// Switches the port's target to the alternative printer: 1 switched, 0 not.
int ChgPrtOnFault(PortInfo* port, const char16_t* altPrinterName);

// ---- spooler job, notices, figures ---------------------------------------------------

// The spooler's status word of the port's job (JOB_STATUS_*), 0 when unknown.
DWORD GetSpoolJobStatus(PortInfo* port);
// The job's spooler status when it holds any of paused, deleting, deleted or
// restart (the whole word), deleting (4) when the job no longer exists,
// else 0; through a printer handle of its own.
DWORD GetJobCancelStatus(const char16_t* printerName, DWORD jobId);
// The job's spooler status when it holds printing or printed, else 0.
DWORD GetJobPrintedStatus(const char16_t* printerName, DWORD jobId);
// Tells the notice receiver the job's state; its answer.
int PpnSendStatus(PortInfo* port, DWORD state);
void TrcPageTotal(PortInfo* port, int replyClass);
void PsprSendTimed(PortInfo* port);
void AddPrinterCounts(PortInfo* port);
void AddPrintedPage(PortInfo* port);

// ---- continuous sending -------------------------------------------------------------

// The held conversation has a current continuous-send entry.
bool ContSendHasCurrentEntry(PortInfo* port);
// Binds the page areas the page counting works on (the current entry's while
// a conversation is held open, else the port's: its PageArea and CountArea,
// and the page group kept here).
void BindPageCount(PortInfo* port, protocol::NP_PAGE_COUNT& count);

// ---- the kind engine's fields -----------------------------------------------------------

// TrueType font download: 0 failed exchange, 1 done, 2 rebuilt, 4 the
// download asked the operator, other: evaluate the LOAD reply.
int TtfDownload(PortInfo* port);
bool IsMultiCopyJob(PortInfo* port);
// The engine's copy mode (2: the engine makes the copies).
DWORD GrCopyMode(PortInfo* port);
// The engine's second copy flag with its copy count.
bool GrSecondCopy(PortInfo* port, DWORD* copyCount);

}  // namespace ktr::mon
