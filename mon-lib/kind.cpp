// The kind callback's dispatch. The answers of a kind engine without a job
// step of its own are in first_forms.cpp.
#include "mon-lib/kind.h"

#include "mon-lib/chgaddr.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/events.h"
#include "mon-lib/keepawake.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"

namespace ktr::mon {
namespace {

// Set once through SetKindEngine and not owned here. While it is null, FillKindChangedAddressSlots
// falls back to the library's slots, but EngineOf dereferences it for a port with no engine of its
// own, so the engine must be set before such a port is used.
KindEngine* g_engine = nullptr;

void UnknownRequestEvent(DWORD request) {
  static constexpr char kText[] = "InitializeOwnInfo unknown parameter ";
  // The 36 characters plus the terminating null; sizeof kText passes the null on as part of the
  // event's data.
  static_assert(sizeof kText == 37);
  const std::u16string first = Fmt("%u", request);
  const char16_t* strings[4] = {first.c_str(), kUnknown, kUnknown, kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, sizeof kText, strings, kText, &err);
}

}  // namespace

// A case that leaves the switch by break ends in the unknown-request event; a case that returns
// false itself gets no event from this function.
bool KindEngine::InitializeOwnInfo(PortInfo& port, DWORD request) {
  switch (request) {
    case KindRequest::Install:
      port.Engine = this;
      port.PortKind = PortKind();
      port.RegOps = &RegOps();
      InstallChangedAddressOps(RegOps());
      // Asked last, so the entry already holds the engine, port kind and table when a refused
      // spooler makes the request fail.
      return ServesSpooler(port);
    case KindRequest::PortPart:
      // An entry keeps the part it has.
      if (!port.KindPart) port.KindPart = NewPortState();
      return port.KindPart != nullptr;
    case KindRequest::JobPart:
      if (!port.Job) return false;
      // A job block keeps the structures it has (the port's work area lies in them).
      if (!port.Job->Kind) port.Job->Kind = NewJobState();
      return port.Job->Kind != nullptr;
    case KindRequest::OpenJob:
      return OpenJobResources(port);
    case KindRequest::CloseJob:
      CloseJobResources(port);
      return true;
    case KindRequest::KeepAwake:
      // Leaving by break makes request 10 count as unknown for such a kind, event included.
      if (!KeepAwakeRequests()) break;
      // With the Connected bit set the system call is skipped, yet the request still counts as
      // done.
      if (!(port.State.SessionFlags & SessionFlags::Connected)) SetExecutionStateByName(port.OsKind, kKeepAwake);
      return true;
    case KindRequest::MaySleep: {
      if (!KeepAwakeRequests()) break;
      // A port without a watch thread counts as Exit, so the machine may sleep again. With a
      // nonzero PrtRelsDelayTime and status Watch (2), the stay-awake state is left as it is and
      // the request still succeeds.
      const DWORD status = port.Thread ? port.Thread->Status.load() : WatchState::Exit;
      if (port.Port().PrtRelsDelayTime == 0 || status == WatchState::Exit || status == WatchState::Single)
        SetExecutionStateByName(port.OsKind, kMaySleep);
      return true;
    }
    default:
      break;
  }
  UnknownRequestEvent(request);
  return false;
}

// The job control's conversation: the library's.
bool KindEngine::JobCtlExchange(PortInfo& port, DWORD requestType, DWORD subCode) {
  return PrtSendRecv(&port, requestType, subCode);
}
int KindEngine::JobCtlDecodeReply(PortInfo& port, DWORD requestType) { return PrtDecodeReply(&port, requestType); }
bool KindEngine::JobCtlSocketTransfer(PortInfo& port, DWORD operation) { return PrtSocketTransfer(&port, operation); }
// The first 64 bytes of the request buffer as the event's data.
void KindEngine::JobCtlRequestEvent(PortInfo& port) {
  DWORD result = 0;
  const JobWorkArea* wa = WorkAreaOf(&port);
  // Without a work area the event goes out with a null pointer and length 0.
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, wa ? 64 : 0, port.EventStrings, wa ? wa->ReqBuffer.data() : nullptr,
              &result);
}

void KindEngine::InstallChangedAddressOps(RegOpsTable& table) { FillChangedAddressSlots(table); }

void FillKindChangedAddressSlots(RegOpsTable& table) {
  if (g_engine)
    g_engine->InstallChangedAddressOps(table);
  else
    FillChangedAddressSlots(table);
}

void SetKindEngine(KindEngine& engine) { g_engine = &engine; }
KindEngine* Engine() { return g_engine; }

// The engine installed by request 0 takes precedence over the monitor's.
KindEngine& EngineOf(PortInfo& port) { return port.Engine ? *port.Engine : *g_engine; }

bool PortInfo::InitializeOwnInfo(DWORD request) { return EngineOf(*this).InitializeOwnInfo(*this, request); }

}  // namespace ktr::mon
