/*
 * Joins the J engine to the monitor library: the library's callbacks arrive as virtual calls on
 * one engine object, and most are passed straight on to the J functions, with their integer
 * results turned into the library's enums and booleans. The engine object holds no data; what a
 * port or a job needs lives in the state objects made here and reached through Part and JobOf.
 * OpenJobResources must have run before the job's parser pointers and work area can be used, and
 * CloseJobResources takes them away again.
 */
#include "engine/j_kind.h"

#include "engine/j_cont.h"
#include "engine/j_job.h"
#include "engine/j_resend.h"

#include "engine/req/cg_preload.h"

#include <cstring>
#include <mutex>
#include <string>

#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/trace.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::j {
namespace {

using namespace ktr::mon;

// Only the first insertion string carries a value; the other three are kUnknown. The view is
// copied because the event call needs a null-terminated string.
void Event1000(std::u16string_view first, const char* text, DWORD textSize) {
  const std::u16string f(first);
  const char16_t* strings[4] = {f.c_str(), kUnknown, kUnknown, kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, textSize, strings, text, &err);
}

}  // namespace

// The casts here and in JobOf are unchecked: they hold only for state made by this engine's
// NewPortState and NewJobState, and JobOf also needs a port with a job.
JPortPart& Part(PortInfo* port) { return static_cast<JPortPart&>(*port->KindPart); }
JJobState& JobOf(PortInfo* port) { return static_cast<JJobState&>(*port->Job->Kind); }

// Pointers into the shared block, which keeps ownership. Items 2, 4 and 5 come from smart pointers
// and are null while those are empty; index 0 or 8 gives null too.
void* GetMonShareItem(PortInfo* port, std::uint32_t index) {
  if (!port || !port->MonInfo) return nullptr;
  MonShareInfo& share = port->MonInfo->ShareInfo;
  switch (index) {
    case 1: return &share;
    case 2: return share.MsgList.get();
    case 3: return share.UniqueIdText;
    case 4: return share.ErrMapTables.get();
    case 5: return share.Pspr.get();
    case 6: return &share.CgPreloadBusy;
    case 7: return &share.UniqueId;
    default: return nullptr;
  }
}

// State and buffers must travel together: the saved Parse still points into ParseBuffers, not into
// Save.Buffers, so it can be used only once both are put back. CurrentParse is not touched.
void JSaveJobState(PortInfo* port, bool save) {
  JJobState& j = JobOf(port);
  if (save) {
    j.Save.Parse = j.Parse;
    j.Save.Buffers = j.ParseBuffers;
  } else {
    j.Parse = j.Save.Parse;
    j.ParseBuffers = j.Save.Buffers;
  }
}

std::unique_ptr<KindPortState> JKindEngine::NewPortState() { return std::make_unique<JPortPart>(); }

std::unique_ptr<KindJobState> JKindEngine::NewJobState() { return std::make_unique<JJobState>(); }

bool JKindEngine::OpenJobResources(PortInfo& port) {
  JJobState& j = JobOf(&port);
  // Each parser state is tied to its own buffers, so sending again from the record file leaves the
  // live stream's staged bytes and open block alone.
  ResetParseState(j.Parse, j.ParseBuffers);
  ResetParseState(j.RecordParseState, j.RecordBuffers);
  j.CurrentParse = &j.Parse;
  j.RecordParse = &j.RecordParseState;
  port.JobWorkArea = &j.WorkArea;
  if (!ThreadControlOpen(&port)) {
    static constexpr char kText[] = "Can't get memory ThreadControl or JobContBase table ";
    // 52 characters and the terminating null, which goes into the event data as well.
    static_assert(sizeof kText == 53);
    Event1000(Fmt("%d", static_cast<int>(GetLastError())), kText, sizeof kText);
    port.JobWorkArea = nullptr;
    return false;
  }
  return true;
}

void JKindEngine::CloseJobResources(PortInfo& port) {
  // A preload of this port that never ended leaves no mark that stops the other ports'.
  if (port.MonInfo) req::CgBusyRelease(port.MonInfo->ShareInfo, &port);
  ThreadControlClose(&port);
  if (port.Job && port.Job->Kind) {
    JJobState& j = JobOf(&port);
    // Both point into the job block, so they are cleared while it still exists; a port without a
    // job skips this.
    j.CurrentParse = nullptr;
    j.RecordParse = nullptr;
  }
  port.JobWorkArea = nullptr;
}

void JKindEngine::StartDocWorker(PortInfo& port, const char16_t* printerName, DWORD jobId, DWORD level,
                                 BYTE* docInfo) {
  JStartDocWorker(&port, printerName, jobId, level, docInfo);
}
void JKindEngine::WritePortWorker(PortInfo& port, const BYTE* buffer, DWORD count, DWORD* written) {
  JWritePortWorker(&port, buffer, count, written);
}
void JKindEngine::EndDocWorker(PortInfo& port) { JEndDocWorker(&port); }

// The operator typed another printer address into a reply.
void JKindEngine::SetChangedAddress(PortInfo& port, const SndMsgRec& record) {
  if (!port.Job) return;
  TakeChangedAddress(&port, record);
}

void JKindEngine::FinishJob(PortInfo& port, DWORD*) { JEndJob(&port, 0); }
void JKindEngine::ReleasePrinter(PortInfo& port) { JReleasePrinter(&port); }
// One round of the page-send dispatch: the job control repeats it while it asks for more.
ResendResult JKindEngine::ResendFromRecFile(PortInfo& port) {
  switch (SendPageDispatch(&port)) {
    case kResendFailed:
      // The failure is also left in Pending, where later steps can see it without this result.
      port.State.Pending |= Pending::AbortJob;
      return ResendResult::Failed;
    case kResendAgain: return ResendResult::More;
    default: return ResendResult::Done;
  }
}
void JKindEngine::RecoverAtEndDoc(PortInfo& port) { JEndJob(&port, 1); }

bool JKindEngine::JobCtlExchange(PortInfo& port, DWORD requestType, DWORD subCode) {
  // Only 1 counts as success; every other result of the send becomes false.
  return SendPage(&port, requestType, subCode) == 1;
}
RunResult JKindEngine::RunCommand(PortInfo& port, DWORD code) {
  switch (JPrtRunCommand(&port, code)) {
    case 0: return RunResult::Stop;
    case 2: return RunResult::Rebuilt;
    default: return RunResult::GoOn;
  }
}
int JKindEngine::JobCtlDecodeReply(PortInfo& port, DWORD requestType) {
  return static_cast<int>(JPrtDecodeReply(&port, requestType));
}
bool JKindEngine::JobCtlSocketTransfer(PortInfo& port, DWORD operation) {
  return JPrtSocketTransfer(&port, operation) == 1;
}
void JKindEngine::JobCtlRequestEvent(PortInfo& port) { JRequestEvent(&port); }
void JKindEngine::QueuedJobEnded(PortInfo& port, bool newest) { JQueuedJobEnded(&port, newest); }
void JKindEngine::EndQueuedBeforeClose(PortInfo& port) {
  // Naming the last entry as the end point takes in the whole queue.
  if (port.JobCont) JEndContJobsTo(&port, port.JobCont->Last);
}

JKindEngine& TheJKindEngine() {
  // Built on the first call, and shared by all ports.
  static JKindEngine engine;
  return engine;
}

}  // namespace ktr::j
