// Helpers the job control and the watch thread share.
#pragma once
#include <string_view>

#include "mon-lib/conn/conn.h"
#include "mon-lib/monitor.h"

namespace ktr::mon::jobctl {

// Texts written only when TrcOn is not 2.
bool FullTrace(PortInfo* port);
// A trace text with one integer conversion.
void TraceCode(PortInfo* port, const char* format, DWORD code);
// Event 1000 with `label` as its data (followed by a zero byte when asked).
void ReportLabelEvent(std::string_view label, bool withZero, const char16_t* const* strings);
// The same with the port's strings, their first set to `code`.
void PortStringsEvent(PortInfo* port, std::u16string_view code, std::string_view label, bool withZero);
bool Connected(PortInfo* port);
// The calling thread is the port's watch thread.
bool OnWatchThread(const PortInfo* port);
// Closes the thread, the events and the job-count semaphore.
void CloseWatchObjects(ThreadControl& tc, JobContBase* jc);
// Ends the watch thread at once (a stop request it honours at its next wait)
// and sets the state to EXIT.
void EndWatchThreadAtOnce(PortInfo* port);
// Posts REQ_EXIT, waits for the end of the thread and closes its objects.
void StopWatchThread(PortInfo* port);
// Sets ReqStatus and wakes the watch thread ("Wtch"); the caller holds
// Section. False when there is no thread to wake.
bool PostRequestLocked(PortInfo* port, DWORD request);
// Waits for the watch thread's acknowledgement ("Edit") or its end. False
// after a failed wait or the end of the thread (reported with `waitLabel`;
// the end only when `reportThreadEnd`).
bool AwaitAcknowledgement(PortInfo* port, std::string_view waitLabel, bool reportThreadEnd);

}  // namespace ktr::mon::jobctl

namespace ktr::mon {
// The port's kind engine's conversation in the job control's steps.
bool KindExchange(PortInfo* port, DWORD requestType, DWORD subCode);
RunResult KindRunCommand(PortInfo* port, DWORD code);
int KindDecodeReply(PortInfo* port, DWORD requestType);
bool KindSocketTransfer(PortInfo* port, DWORD operation);
}  // namespace ktr::mon

namespace ktr::mon::jobctl {

}  // namespace ktr::mon::jobctl
