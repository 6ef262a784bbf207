// The printed log: one record per job stretch of the pages, sheets and
// paper a job printed, handed to the printed-log library of the sibling
// product Quillstream RV (outside/brel/brel.h) when that product is
// installed (its registry key names the library). The library is loaded
// and unloaded around every record; a product that is not installed is no
// error, a failing step is reported as warning event 700.
#pragma once
#include <string>
#include <string_view>

#include "mon-lib/monitor.h"
#include "outside/brel/brel.h"

namespace ktr::mon {

// PaperIndex values of the count area.
namespace PaperIndex {
inline constexpr DWORD A3 = 0, A4 = 1, A5 = 2, B4 = 3, B5 = 4, Letter = 5, Continuous = 6, Legal = 7, Other = 8;
}  // namespace PaperIndex

// What the kind engine reads from a job's attributes for its paper and copy
// figures.
struct JobPaperAttributes {
  bool SoftNupGiven = false;  // the attributes give a soft n-up value
  DWORD SoftNup = 0;
  DWORD SecondMark = 0;       // the attributes' second mark
  DWORD Copies = 0;           // copies of the job
  DWORD PageCopies = 0;       // copies of each page
  std::string PaperName;      // the attributes' paper name (code page 932), empty: none
  std::u16string FormName;    // the job's form name, empty: none
  DWORD Width = 0;            // the attributes' width and length values (continuous paper)
  DWORD Length = 0;
  DWORD Sides = 0;            // 2: both sides
};

// The job's printed-log texts at its start; its figures start again.
void StartJobPrintedLog(CountAreaRecord& count, std::u16string_view hostName, std::u16string_view user, DWORD jobId,
                        std::u16string_view document);
// The count area's paper and copy figures from the job's attributes (not
// while a kept conversation has no current job).
void SetJobPaperInfo(PortInfo* port, const JobPaperAttributes& job);

// Results of WrtPrintedLog.
namespace PrintedLogResult {
inline constexpr int Done = 0;          // recorded, or nothing to record
inline constexpr int NotInstalled = 1;  // the sibling product's key is missing
inline constexpr int Failed = -1;       // a step failed (reported)
}  // namespace PrintedLogResult

// Hands the job's printed-log record of the stretch to the library; the
// stretch's counts start again whatever the outcome. Nothing is recorded for
// a job whose kind says its paper figures do not apply.
int WrtPrintedLog(PortInfo* port);

// The record as the library receives it (the time and address included).
ktr::brel::PrintedLogRecord MakePrintedLogRecord(const CountAreaRecord& count, std::u16string_view peerAddress);

}  // namespace ktr::mon
