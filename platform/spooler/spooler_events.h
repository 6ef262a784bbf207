// The spooler daemon's own events, under its event source "ktrspoold" (the
// event message file names each, for the readers of the event log).
#pragma once
#include "platform/base/types.h"

namespace ktr::spooler {

inline constexpr char16_t kEventSource[] = u"ktrspoold";
// The faults the job workers' barrier caught: the first string names where
// the fault came from (the monitor's function, or the job worker itself),
// then the port and what was thrown; the data is the last error,
// little-endian.
inline constexpr DWORD kMonitorFaultEvent = 0xC0000001;  // error: a monitor's function threw
inline constexpr DWORD kWorkerFaultEvent = 0xC0000002;   // error: the job worker itself threw
// Damaged state: the file, where it went or what was read instead, and why.
// error: the registry store cannot be read; the spooler does not start.
// Strings: the store's file, the key read; data: the registry's error.
inline constexpr DWORD kRegistryUnreadableEvent = 0xC0000003;
// warning: a job's record and data were moved into the folder of damaged
// jobs. Strings: the record's file name, the folder, the reason.
inline constexpr DWORD kJobMovedAsideEvent = 0x80000004;
// warning: the printer list was damaged or missing and its previous copy was
// read. Strings: the list's file, the copy read, where the damaged list went.
inline constexpr DWORD kPrinterListRecoveredEvent = 0x80000005;
// error: neither the printer list nor its previous copy could be read whole;
// what could be read of the list was kept. Strings: the two files.
inline constexpr DWORD kPrinterListLostEvent = 0xC0000006;

}  // namespace ktr::spooler
