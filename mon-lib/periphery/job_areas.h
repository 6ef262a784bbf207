// Which job the periphery's records speak of. While continuous sending keeps
// the printer conversation open, the job printing is the conversation's
// current queued job (its slot holds its own areas); otherwise the port's
// job, in the areas the port works in.
#pragma once
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/kind.h"
#include "mon-lib/monitor.h"

namespace ktr::mon::periphery {

// The current queued job while continuous sending is active, else none.
inline ContJobEntry* HeldEntry(PortInfo* port) {
  return ContSendActive(port) && port->JobCont ? port->JobCont->Cur : nullptr;
}
// Continuous sending is active but has no current queued job.
inline bool HeldWithoutEntry(PortInfo* port) { return ContSendActive(port) && !HeldEntry(port); }

// The accounting areas of the job printing; work and count may be null for
// a port without a job block.
struct JobAreas {
  ContJobEntry* entry = nullptr;
  LibWorkArea* work = nullptr;
  PageGroup* group = nullptr;
  CountAreaRecord* count = nullptr;
};

// The last page group of a job's chain.
inline PageGroup& LastGroupOf(LibWorkArea& work) {
  PageGroup* g = &work.PageGroups;
  while (g->Next) g = g->Next.get();
  return *g;
}

inline JobAreas AreasOf(PortInfo* port) {
  JobAreas a;
  if (ContJobEntry* e = HeldEntry(port)) {
    a.entry = e;
    a.work = &e->LibWork;
    a.count = &e->CountArea;
    // The group the port counts into when it works in this slot's areas.
    a.group = port->LibWork == a.work && port->PageList ? port->PageList : &LastGroupOf(*a.work);
    return a;
  }
  a.work = port->LibWork;
  a.count = port->CountArea;
  a.group = port->PageList ? port->PageList : (a.work ? &LastGroupOf(*a.work) : nullptr);
  return a;
}

// The page total of one copy of the port's current job: the kind engine's
// answer, or the sender record's AllPage where no engine serves the port.
// The page total of one copy of a queued job, from the spooler's record of
// it (reached by the job's own printer name, as any thread may ask), else
// the job's own sender record.
DWORD QueuedJobTotalPage(const ContJobEntry& entry);

inline DWORD JobTotalPage(PortInfo* port) {
  // A kept conversation's queued job is not the port's spooler job (whose
  // handle belongs to the spooler's thread).
  if (ContJobEntry* e = HeldEntry(port)) return QueuedJobTotalPage(*e);
  KindEngine* engine = port->Engine ? port->Engine : Engine();
  if (engine) return engine->GetJobTotalPage(*port);
  return port->MsgRec ? port->MsgRec->Word(SndMsg::AllPage) : 0;
}

}  // namespace ktr::mon::periphery
