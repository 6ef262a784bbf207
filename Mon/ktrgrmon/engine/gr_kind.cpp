/*
 * Joins the GR engine to the monitor library. The library calls the methods of the single
 * GrKindEngine object, most of which pass straight on to the free functions of this namespace.
 * State lives in two blocks made by the engine's factory methods, one for the port and one for the
 * job, and Part and JobStateOf cast the library's base pointers back to them. OpenJobResources has
 * to run on a job block before its work area and data buffers can be reached through the port, and
 * CloseJobResources undoes it.
 */
#include "engine/gr_kind.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "mon-lib/entry.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "engine/gr_copies.h"
#include "engine/gr_end.h"
#include "engine/gr_recfile.h"
#include "engine/gr_resend.h"
#include "engine/gr_ttf.h"
#include "engine/gr_write.h"
#include "mon-lib/trace.h"
#include "ntcom/src/ktrgrcat/splitter.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::gr {
namespace {

using namespace ktr::mon;

// Only the first insert string carries the caller's value; the other three are filled with
// kUnknown. The view is copied into a string because the event call needs a terminated one.
void EventWithText(std::u16string_view first, const char* text, DWORD textSize) {
  std::u16string f(first);
  const char16_t* strings[4] = {f.c_str(), kUnknown, kUnknown, kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, textSize, strings, text, &err);
}

// The cast is unchecked, so port->Job and its Kind must both be set before this is called.
GrJobState& JobStateOf(PortInfo* port) { return static_cast<GrJobState&>(*port->Job->Kind); }

}  // namespace

// Defined here and not in the header, where SplitState and ResendSearch are only declared:
// unique_ptr needs the complete types to destroy them.
GrPortPart::GrPortPart() = default;
GrPortPart::~GrPortPart() = default;

GrPortPart& Part(PortInfo* port) { return static_cast<GrPortPart&>(*port->KindPart); }

void MoveRestart(PortInfo* port, RestartState to) {
  if (port && port->KindPart) ktr::mon::MoveRestart(port, Part(port).Restart, to);
}

RestartState StateAfterResend(PortInfo* port) {
  // A page still being sought takes precedence over the reprint decision.
  if (Part(port).SendFlush == 1) return RestartState::SeekingPage;
  if (port->State.Decision == Decision::RestartFromPage) return RestartState::Reprinting;
  return RestartState::Printing;
}

GrJobLayout LayoutOf(PortInfo* port) {
  GrJobState& j = JobStateOf(port);
  // Only the JobInfo pointer is redirected to the queued job; the buffers, font list and status
  // record remain those of the current job block.
  GrJobInfo* info = port->KindPart && Part(port).EntryJobInfo ? Part(port).EntryJobInfo : &j.JobInfo;
  return {&j.WorkArea, &j.Data, j.InBuf.data(), j.MoveBuf.data(), j.FontList.data(), info, &j.Pspr};
}

void KeepJobInfoWithEntry(PortInfo* port, ContJobEntry& entry) {
  // A slot that already holds a GrEntryState is reused; an empty one, or one of another type, gets
  // a new object.
  auto* kept = dynamic_cast<GrEntryState*>(entry.KindEntry.get());
  if (!kept) {
    entry.KindEntry = std::make_unique<GrEntryState>();
    kept = static_cast<GrEntryState*>(entry.KindEntry.get());
  }
  // Copied by value, so the slot keeps its figures when the job block is filled for the next job.
  kept->JobInfo = JobStateOf(port).JobInfo;
}

std::unique_ptr<KindPortState> GrKindEngine::NewPortState() { return std::make_unique<GrPortPart>(); }

std::unique_ptr<KindJobState> GrKindEngine::NewJobState() { return std::make_unique<GrJobState>(); }

bool GrKindEngine::OpenJobResources(PortInfo& port) {
  GrJobState& j = JobStateOf(&port);
  // These pointers lead into the job block itself, so they are valid only as long as that block
  // lives.
  j.Data.InBuf = j.InBuf.data();
  j.Data.MoveBuf = j.MoveBuf.data();
  j.Data.InBufSize = kDataBufferSize;
  j.WorkArea.SendBlock = &j.Data.Send;
  port.JobWorkArea = &j.WorkArea;
  if (!ThreadControlOpen(&port)) {
    static constexpr char kText[] = "Can't get memory ThreadControl or JobContBase table ";
    // The size of 53 counts the terminating zero, which therefore goes into the event data after
    // the 52 characters.
    static_assert(sizeof kText == 53);
    EventWithText(Fmt("%d", static_cast<int>(GetLastError())), kText, sizeof kText);
    return false;
  }
  return true;
}

void GrKindEngine::CloseJobResources(PortInfo& port) {
  CloseRecFile(&port);
  ReleaseScanArea(&port);
  ThreadControlClose(&port);
  // The job block may already be gone at this point, so it is tested before the send buffer is
  // released.
  if (port.Job && port.Job->Kind) JobStateOf(&port).Data.Send.BlockBuffer.Release();
  port.JobWorkArea = nullptr;
}

// StartDocWorker is in gr_start.cpp.

// WritePortWorker is in gr_write.cpp.

// EndDocWorker and FinishJob are in gr_end.cpp.

void SetChangedAddress(PortInfo* port, const SndMsgRec* record) {
  if (!port || !record || !port->Job) return;
  Part(port).AddrChanged = 1;
  TakeChangedAddress(port, *record);
}

bool IsMultiCopyJob(PortInfo* port) {
  if (!port) return false;
  if (ContSendActive(port)) {
    const ContJobEntry* cur = port->JobCont ? port->JobCont->Cur : nullptr;
    return cur && (cur->CopyState == 1 || cur->CopyState == 2);
  }
  // Without a kept conversation both conditions must hold: MpyFlag 1 with a CopyCount of 3 gives
  // true, with a CopyCount of 1 false.
  return Part(port).MpyFlag == 1 && port->CopyCount > 1;
}

void GrKindEngine::StartDocWorker(PortInfo& port, const char16_t* printerName, DWORD jobId, DWORD level,
                                  BYTE* docInfo) {
  // The gr:: qualifier is needed here and in the forwarders below, as the member of the same name
  // would otherwise hide the free function.
  gr::StartDocWorker(&port, printerName, jobId, level, docInfo);
}
void GrKindEngine::WritePortWorker(PortInfo& port, const BYTE* buffer, DWORD count, DWORD* written) {
  gr::WritePortWorker(&port, buffer, count, written);
}
void GrKindEngine::EndDocWorker(PortInfo& port) { gr::EndDocWorker(&port); }
void GrKindEngine::FinishJob(PortInfo& port, DWORD* resendDue) { gr::FinishJob(&port, resendDue); }
void GrKindEngine::ReleasePrinter(PortInfo& port) { gr::ReleasePrinter(&port); }
ResendResult GrKindEngine::ResendFromRecFile(PortInfo& port) { return gr::ResendFromRecFile(&port); }
void GrKindEngine::RecoverAtEndDoc(PortInfo& port) { gr::RecoverAtEndDoc(&port); }
bool GrKindEngine::IsMultiCopyJob(PortInfo& port) { return gr::IsMultiCopyJob(&port); }
DWORD GrKindEngine::CopyMode(PortInfo& port) {
  if (!port.Job || !port.KindPart) return 0;
  // The queued job's own copy state while the conversation is kept.
  if (ContSendActive(&port)) return port.JobCont && port.JobCont->Cur ? port.JobCont->Cur->CopyState : 0;
  // Tested before the record file copies, so a job that meets both conditions reports 1, not 2.
  if (gr::IsMultiCopyJob(&port)) return 1;
  return MakesCopiesFromRecFile(&port) ? 2 : 0;
}
bool GrKindEngine::SecondCopy(PortInfo& port, DWORD* copyCount) {
  // The copies the monitor sends from the record file: a page to resume
  // from counts within the copy being printed.
  const bool copies = port.Job && port.KindPart && MakesCopiesFromRecFile(&port);
  // Zero is written when the monitor makes no copies, so the caller's variable never keeps an old
  // count.
  if (copyCount) *copyCount = copies ? Part(&port).CopyCount : 0;
  return copies;
}
DWORD GrKindEngine::SwitchPrinter(PortInfo& port, const char16_t* altPrinterName) {
  return gr::SwitchPrinter(&port, altPrinterName);
}
bool GrKindEngine::KeepPrinterCode(PortInfo& port) { return gr::KeepPrinterCode(&port); }
void GrKindEngine::SetChangedAddress(PortInfo& port, const SndMsgRec& record) {
  gr::SetChangedAddress(&port, &record);
}
std::int32_t GrKindEngine::SplitGetPage(PortInfo& port) {
  if (!port.Job || !port.KindPart) return 0;
  const GrPortPart& part = Part(&port);
  // The splitter exists only while a page-split job's data path is using it; at other times the
  // page is 0.
  return part.Split ? ktr::grcat::SplitGetPage(*part.Split) : 0;
}
ktr::mon::FontDownload GrKindEngine::TtfDownload(PortInfo& port) { return gr::TtfDownload(&port); }

GrKindEngine& TheGrKindEngine() {
  static GrKindEngine engine;
  return engine;
}

}  // namespace ktr::gr
