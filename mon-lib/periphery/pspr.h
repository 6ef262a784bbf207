// The print-status service: the library "ZT4KPSPR" (outside/pspr/pspr.h)
// is bound once at the monitor's start and released at its shutdown; it is
// told the start of every job of a port whose PsprStatus asks for it, the
// printing progress, the operator messages and the end. A missing library
// leaves the service off without an error; a failed call ends the service's
// job (it is told the end at once) and it gets nothing more for that job.
#pragma once
#include "mon-lib/handles.h"
#include "mon-lib/monitor.h"
#include "outside/pspr/pspr.h"

namespace ktr::mon {

// The monitor's binding of the library (MonShareInfo::Pspr).
struct PsprBinding {
  LoadedLibrary Library;
  ktr::pspr::PFN_PsprSvcCom PsprSvcCom = nullptr;
  DWORD PsprBound = 0;  // 1: the library is loaded with its entry
};

// Call kinds of CallPsprSvc.
namespace PsprCall {
inline constexpr DWORD Bind = 1;             // monitor start
inline constexpr DWORD Release = 2;          // shutdown
inline constexpr DWORD JobStart = 3;
inline constexpr DWORD ServiceEnd = 4;       // the end of the service's job
inline constexpr DWORD PrintingBegins = 5;
inline constexpr DWORD JobEnd = 6;           // with its end mark
inline constexpr DWORD Timed = 7;
inline constexpr DWORD Message = 8;
inline constexpr DWORD Progress = 9;
inline constexpr DWORD ProgressAtStart = 10;  // page progress without a page figure
}  // namespace PsprCall

// End marks of a job-end call.
namespace PsprEnd {
inline constexpr DWORD Printed = 0x80;
inline constexpr DWORD Deleted = 0x100;
inline constexpr DWORD Held = 0x1;
}  // namespace PsprEnd

// PortSetting::PsprStatus.
namespace PsprSetting {
inline constexpr DWORD Used = 0x0001;
inline constexpr DWORD KeepsLog = 0x0010;
inline constexpr DWORD NoTimed = 0x0100;
inline constexpr DWORD TimedInterval = 0x0200;
}  // namespace PsprSetting

// NoticeStateRecord::PsprFlags.
inline constexpr DWORD kPsprActive = 0x1;

// One call to the print-status service: true on success. Without a port,
// `mon` names the monitor context (the start's and the shutdown's calls).
bool CallPsprSvc(PortInfo* port, DWORD kind, DWORD endMark, LocalMonInfo* mon = nullptr);
// The per-job state of a call kind: none for the binding's kinds, the port's
// notice state, or for kinds 7 to 9 the current queued job's while
// continuous sending keeps the conversation open and that job asks for it.
NoticeStateRecord* GetPsprRec(PortInfo* port, DWORD kind);
// Fills the service record for the kind, calls the library and traces the
// result: the library's result (status its status word).
int WrtPsprLog(PortInfo* port, DWORD kind, DWORD endMark, NoticeStateRecord& state, DWORD* status);
// The page and copy words of a record: false when there is nothing to fill
// (a kept conversation without a current job).
bool CalcPsprPage(PortInfo* port, DWORD kind, DWORD endMark, ktr::pspr::PsprRecord& record);
// The page figure before any copy reduction: the port's confirmed page
// position, or under continuous sending that of the current queued job
// (false without one).
bool PsprPageFigure(PortInfo* port, DWORD* page);
// The timed progress update (spaced by PsprPupInterval with PsprStatus 0x200).
void PsprSendTimed(PortInfo* port);

// The service's log of the port: the port folder's "ZT4KPSPR.LOG".
std::u16string PsprLogPath(const PortInfo* port);

}  // namespace ktr::mon
