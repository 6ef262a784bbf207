// Accounting logs and page figures: the job's accounting record and the two
// logs it goes to ("KTRACCT.LOG" of the monitor, "KTRPACCT.LOG" of a port),
// the record written at an operator message, the printed pages and sheets the
// printer counts, the physical page and sheet figures, and the record-file
// name of a job.
//
// A record is one line of code page 932 text ending with a line feed; its
// fields are separated by commas, its page groups by semicolons. Texts that
// printing users choose (user and document names) and every other text field
// are made safe first: a comma or semicolon becomes its full-width form, a
// carriage return or line feed a blank, so no text can shift the fields or
// start a record of its own.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "mon-lib/monitor.h"

namespace ktr::mon {

// ---- the job's accounting data ------------------------------------------------------

// The job's outcome letters and a group's letters.
namespace AcctLetter {
inline constexpr char16_t Printed = u'O';
inline constexpr char16_t Full = u'F';
inline constexpr char16_t Banner = u'B';
// Outcome letters of a job's end and of the operator's decisions.
inline constexpr char16_t Held = u'H';        // the operator held the job
inline constexpr char16_t Cancelled = u'C';   // the operator deleted the job
inline constexpr char16_t Resumed = u'R';     // the operator let the job go on
inline constexpr char16_t Moved = u'M';       // ... on the alternative printer
inline constexpr char16_t Deleted = u'P';     // the job ended deleted
inline constexpr char16_t Discontinued = u'D';  // the job ended held or broken off
}  // namespace AcctLetter

// The job's accounting data at its start: the texts (the user cut to 20
// characters, the printer name of the port's job), the start time, the
// outcome letter "O", and one zero page group with letter "F", one copy and
// one page a side; further groups of an earlier job are dropped.
void StartJobAccounting(LibWorkArea& work, std::u16string_view user, std::u16string_view printer,
                        std::u16string_view client, std::u16string_view document);
// A further page group behind the last one of the port's current job (letter
// "F", one copy, one page a side); the port's PageList names it afterwards.
PageGroup* AddPageGroup(PortInfo* port);
// The last page group of the job.
PageGroup& LastPageGroup(LibWorkArea& work);

// ---- the record and the logs -----------------------------------------------------------

// A text made safe for a record field: "," and ";" become their full-width
// forms, CR and LF a blank.
std::u16string AcctFieldText(std::u16string_view text);

// The accounting record of the data, the line feed included. The data are
// not changed (the A4-equivalent counts exist only in the record).
std::u16string FormatAcctRecord(const LibWorkArea& data);

// Results of WrtAcctLog.
namespace AcctLogResult {
inline constexpr int Written = 1;
inline constexpr int NoMemory = -1;
inline constexpr int OpenFailed = -2;
inline constexpr int InUse = -3;
inline constexpr int SizeFailed = -4;
inline constexpr int SeekFailed = -5;
inline constexpr int AppendFailed = -6;
inline constexpr int CopyFailed = -10;
inline constexpr int CopyInUse = -11;
inline constexpr int RewriteFailed = -12;
inline constexpr int CutFailed = -13;
inline constexpr int ConvertFailed = -21;
inline constexpr int Empty = -22;
}  // namespace AcctLogResult

// The log file's name by AcctLogKind: "KTRACCT.LOG" or "KTRPACCT.LOG" (and
// ".OLD") in `folder`.
std::u16string AcctLogPath(std::u16string_view folder, DWORD logKind, bool old = false);

// Appends the data's record to its log in `folder` (AcctLogKind chooses the
// log and is 0 again afterwards). A log that would pass sizeSetting x 512
// bytes (512 x 512 for 0) is copied to ".OLD" first and then holds this
// record alone. The log is held exclusively from the open to the close: the
// copy, the rewrite and the append of one record are never mixed with
// another writer's. AcctLogResult; *error the Windows error of a failure.
int WrtAcctLog(std::u16string_view folder, DWORD sizeSetting, LibWorkArea& data, DWORD* error);

// Where event 1001 of the job accounting log says it was written from: the
// location header's module and first two location bytes, and the step of
// the first attempt (LogDir); the fallback after a failed LogDir is the next
// step, the fallback without a LogDir the one after that.
struct AcctEventPlace {
  BYTE Module = 0x15;
  BYTE Kind = 7;
  BYTE SubKind = 1;
  BYTE FirstStep = 1;
};

// The job accounting record of the port's current job into LogDir or,
// when that is not set or fails, into `fallbackFolder`, each failure
// reported as event 1001 ("A" for LogDir, "AR" for the fallback).
void WrtAcctLogDir(PortInfo* port, std::u16string_view fallbackFolder, const AcctEventPlace& place = {});
// The working folder that takes the job accounting log when LogDir is not
// set or fails: SpoolDir, with the cluster part on a cluster spooler.
std::u16string AcctFallbackFolder(const PortInfo* port);
// The physical figures of the port's current job (or stretch of it): the
// page group's images and sheets from the job's figures (`totalPages` its
// page total), and a banner group's letter "B" turned into "F" unless the
// printer reported its banner item (0x0104 = 1).
void SettleJobFigures(PortInfo* port, DWORD totalPages);
// The record of the port's current job into the port's "KTRPACCT.LOG" with
// the size setting JobLogSize; a failure is event 1001 "JR".
void WrtMsgAcctLog(PortInfo* port);
// The accounting step at an operator message: the total pages, the page
// figures of the stretch, the record (LogOn 1: the job accounting log;
// JobLogOn 1: the port's message accounting log), then the stretch's
// counters start again and the outcome letter is "O".
void WrtJobAcctMsg(PortInfo* port);

// ---- page figures --------------------------------------------------------------------

// What CalcPhysPage works from.
struct PageFigures {
  DWORD Sides = 0;         // 2: both sides of a sheet
  DWORD PageFactor = 0;    // physical pages per page
  DWORD PagesPerSide = 0;  // 0: no sheet figure
  DWORD JobCopies = 0;
  DWORD PageCopies = 0;
  DWORD TotalPages = 0;
  DWORD PrintedPages = 0;  // not used by the calculation
  DWORD ExtraPages = 0;
  DWORD CopyExtraPages = 0;
  DWORD CounterFlags = 0;  // 0x1 the printer counts its own sheets
  DWORD ContSend = 0;      // 1 while continuous sending is active
};

// The page images and the physical sheets. `sheets` holds the counted sheets
// on entry, `images` the counted images. No figure falls below 0 or wraps
// above 0xFFFFFFFF: a difference that would be negative counts 0, a product
// or sum beyond the range is 0xFFFFFFFF.
void CalcPhysPage(const PageFigures& figures, DWORD* images, DWORD* sheets);

// `count` as an A4-equivalent count of paper `width` x `length` (tenths of an
// inch): count x the paper area over the A4 area, rounded up (0xFFFFFFFF at
// most).
DWORD A4Equivalent(DWORD count, DWORD width, DWORD length);

// The printer's newly counted page images and sheets since the last reply
// go to the job's printed-log counts and its page group.
void AddPrinterCounts(PortInfo* port);
// The printer's newly counted sheets go to the job's printed-paper count and
// its page group.
void AddPrintedPage(PortInfo* port);

// `value` + `delta` within 0..0xFFFFFFFF.
DWORD AddClamped(DWORD value, long long delta);

// ---- the record-file name ---------------------------------------------------------------

// The record file's name of the port's current job into `out`: SpoolDir
// (with the cluster suffix, except for the local port kind), "\", the port
// name ("MW_LPT1".."MW_LPT3" for the local kind), the job id as "%05d" and
// ".rec". True when the whole name fit; false also when the port name cannot
// be a file name or the name would lie outside the port's working folders.
bool MakeRecFileName(std::span<char16_t> out, const PortInfo* port);

}  // namespace ktr::mon
