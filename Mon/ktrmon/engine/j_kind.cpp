#include "engine/j_kind.h"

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

void Event1000(std::u16string_view first, const char* text, DWORD textSize) {
  const std::u16string f(first);
  const char16_t* strings[4] = {f.c_str(), kUnknown, kUnknown, kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, textSize, strings, text, &err);
}

// The job cannot be printed on a J port yet: it is reported once, with the
// port's insertion strings, and ended as failed so that the end of document
// holds it in the spooler with its data.
void RefuseJob(PortInfo* port, const char* label) {
  JPortPart& part = Part(port);
  port->State.Pending |= Pending::AbortJob;
  if (part.WriteRefused) return;
  part.WriteRefused = true;
  char text[32] = {};
  std::snprintf(text, sizeof text, "%s", label);
  const std::u16string job = Fmt("%u", port->JobId);
  const char16_t* strings[4] = {job.c_str(), port->EventStrings[1] ? port->EventStrings[1] : kUnknown,
                                port->EventStrings[2] ? port->EventStrings[2] : kUnknown,
                                port->EventStrings[3] ? port->EventStrings[3] : kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, sizeof text, strings, text, &err);
  TrcOut(port, Pad33(label).c_str());
}

}  // namespace

JPortPart& Part(PortInfo* port) { return static_cast<JPortPart&>(*port->KindPart); }
JJobState& JobOf(PortInfo* port) { return static_cast<JJobState&>(*port->Job->Kind); }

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
  ResetParseState(j.Parse, j.ParseBuffers);
  ResetParseState(j.RecordParseState, j.RecordBuffers);
  j.CurrentParse = &j.Parse;
  j.RecordParse = &j.RecordParseState;
  port.JobWorkArea = &j.WorkArea;
  if (!ThreadControlOpen(&port)) {
    static constexpr char kText[] = "Can't get memory ThreadControl or JobContBase table ";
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
  if (!port.Job || !port.KindPart) return;
  Part(&port).AddrChanged = 1;
  TakeChangedAddress(&port, record);
}

// The conversation with the printer of a J port is not built yet: the job's
// data are taken (the spooler keeps them with the held job) and the job is
// failed once, visibly.
void JWritePortWorker(PortInfo* port, const BYTE*, DWORD count, DWORD* written) {
  if (written) *written = count;
  if (!port || !port->KindPart) return;
  RefuseJob(port, "JWRT-NOT-AVAILABLE");
}

// The end of a job that was not printed: held in the spooler (paused, its
// data kept) and reported, never ended as printed.
void JEndDocWorker(PortInfo* port) {
  if (port && port->MonInfo) req::CgBusyRelease(port->MonInfo->ShareInfo, port);
  if (!port || !port->Job || !port->KindPart) {
    if (port) ReleaseJobCount(port);
    return;
  }
  RefuseJob(port, "JEND-NOT-PRINTED");
  if (HANDLE printer = port->PrinterHandle.get()) {
    if (!SetJobW(printer, port->JobId, 0, nullptr, JOB_CONTROL_PAUSE)) {
      const DWORD error = GetLastError();
      TrcOut(port, Pad33("SetJob(PAUSE) failed " + std::to_string(error)).c_str());
    }
  }
  if (LibWorkArea* work = port->LibWork) work->JobLetter = u'H';
  PpnSendEnd(port);
  {
    std::lock_guard lock(MonitorLock());
    port->PrinterHandle.reset();
    port->PrinterName.reset();
  }
  port->State.SessionFlags &= ~(SessionFlags::Started | SessionFlags::NoDataYet);
  Part(port).WriteRefused = false;
  ReleaseJobCount(port);
}

JKindEngine& TheJKindEngine() {
  static JKindEngine engine;
  return engine;
}

}  // namespace ktr::j
