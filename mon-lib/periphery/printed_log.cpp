/*
 * Turns a job's page counts into one printed-log record and hands it to a library that is loaded
 * for that delivery. StartJobPrintedLog names the job and resets its counts, SetJobPaperInfo adds
 * paper, copies and sides, and WrtPrintedLog works out images and sheets, calls Deliver and clears
 * the stretch. They share a CountAreaRecord, which in the latter two is the held queued job's or
 * else the port's. Deliver goes through registry, load, init, add and term in that order. The page
 * total and paper facts outlast a delivery, so a further stretch of the job can be counted.
 */
#include "mon-lib/periphery/printed_log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "mon-lib/conn/conn.h"
#include "mon-lib/events.h"
#include "mon-lib/handles.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/settings.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {

using periphery::HeldEntry;
using periphery::HeldWithoutEntry;

namespace {

constexpr std::size_t kLabelChars = 30;
constexpr DWORD kPathBytes = 520;
constexpr int kNoSheets = 10;

// The record's slot of the sheets of a paper: A3..letter as they are, then
// legal, continuous paper, other.
std::size_t PaperSlot(DWORD index) {
  if (index <= PaperIndex::Letter) return index;
  if (index == PaperIndex::Legal) return 6;
  if (index == PaperIndex::Continuous) return 7;
  // The last of the nine counts, which TraceAdded shows as OT. An index not known here is counted
  // as other paper and does not reach outside the array.
  return 8;
}

// The limit is taken from the field's own type, so it follows the record's layout if a field
// changes its size.
template <std::size_t N>
void Put(char16_t (&field)[N], std::u16string_view text) {
  CopyText(field, N, text);
}

bool FullTrace(const PortInfo* port) { return port->Port().TrcOn != 2; }

void TraceLoad(PortInfo* port, int code, DWORD error) {
  char text[64];
  std::snprintf(text, sizeof text, "RV LOAD   :%3d (%08x)        ", code, error);
  TrcOut(port, text);
}

// A failed step: its trace (the load steps), event 700 with its label, the
// port's texts and the location of the step.
void ReportStep(PortInfo* port, BYTE step, const std::string& label, DWORD error) {
  // Steps 7 to 9 trace a line of their own before they come here, so just the load steps are
  // traced, as the negative step number.
  if (step <= 6) TraceLoad(port, -static_cast<int>(step), error);
  const std::u16string text = ktr::AnsiToWide(label.substr(0, kLabelChars));
  const char16_t* strings[4] = {text.c_str(), port->EventStrings[1], port->EventStrings[2], port->EventStrings[3]};
  const auto header = LocationHeader(0x24, 13, 5, step);
  DWORD e = 0;
  WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent700, 0, 4, static_cast<DWORD>(header.size()), strings, header.data(), &e);
}

// The first value is a long long, so the formats need "ll" for it. A format that names one value
// ignores the second.
std::string Label(const char* format, long long a, DWORD b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// The stretch's counts start again (its total pages stay).
void ClearStretch(CountAreaRecord& c) {
  c.ExtraPages = 0;
  c.CopyExtraPages = 0;
  c.PrintedFloor = 0;
  c.SheetFloor = 0;
  c.LogPrintedPages = 0;
  c.LogSheets = 0;
  c.BothSides = 0;
  c.Nup2 = 0;
  c.Nup4 = 0;
  c.ByPaper = {};
}

void TraceAdded(PortInfo* port, const CountAreaRecord& c) {
  char text[512];
  const auto& p = c.ByPaper;
  if (!FullTrace(port)) {
    std::snprintf(text, sizeof text, "RV ADDLOG :  0\n  JOB=%04u, LOG=%04u, PHY=%04u   ", c.LogTotalPages,
                  c.LogPrintedPages, c.LogSheets);
  } else {
    std::snprintf(text, sizeof text,
                  "RV ADDLOG :  0\n  JOB=%04u, LOG=%04u, PHY=%04u\n  DUP=%04u, 2UP=%04u, 4UP=%04u\n"
                  "  A3 =%04u, A4 =%04u, A5 =%04u\n  B4 =%04u, B5 =%04u, LTR=%04u\n  LGL=%04u, CA4=%04u, OT =%04u   ",
                  c.LogTotalPages, c.LogPrintedPages, c.LogSheets, c.BothSides, c.Nup2, c.Nup4, p[0], p[1], p[2], p[3],
                  p[4], p[5], p[6], p[7], p[8]);
  }
  TrcOut(port, text);
}

// Hands the record to the library (steps 6 to 10 and 12); the result of
// WrtPrintedLog.
int Deliver(PortInfo* port, const ktr::brel::PrintedLogRecord& record) {
  RegKey key;
  if (const LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, ktr::AnsiToWide(ktr::brel::kKey).c_str(), KEY_QUERY_VALUE);
      rc != ERROR_SUCCESS) {
    TraceLoad(port, -1, static_cast<DWORD>(rc));
    // A missing key means the library is not installed: it is traced, but no event is written. Any
    // other failure to open the key is event 700.
    if (rc == ERROR_FILE_NOT_FOUND) return PrintedLogResult::NotInstalled;
    ReportStep(port, 1, Label("OPENREG-%08llx", rc), static_cast<DWORD>(rc));
    return PrintedLogResult::Failed;
  }
  // Room for 261 characters while the query is told of 260, so the zeroed last one ends the path
  // even if the stored value has no zero character.
  std::array<char16_t, kPathBytes / 2 + 1> path{};
  DWORD type = 0, size = kPathBytes;
  const std::u16string value = ktr::AnsiToWide(ktr::brel::kPathValue);
  LSTATUS rc = RegQueryValueExW(key.get(), value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(path.data()), &size);
  if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_INVALID_DATA;
  key.reset();
  if (rc != ERROR_SUCCESS) {
    ReportStep(port, 2, Label("GETREG-%08llx", rc), static_cast<DWORD>(rc));
    return PrintedLogResult::Failed;
  }
  // The library comes only from a path named with its drive: another is
  // refused as a library that does not load.
  const bool placed = CheckCodePath(ktr::brel::kPathValue, TextOf(path.data(), path.size()));
  LoadedLibrary library(placed ? LoadLibraryW(path.data()) : nullptr);
  if (!library) {
    // For a refused path no load was tried, so GetLastError would give an unrelated error; a fixed
    // one is reported.
    const DWORD error = placed ? GetLastError() : ERROR_BAD_PATHNAME;
    ReportStep(port, 3, Label("LOAD-%08llx", error), error);
    return PrintedLogResult::Failed;
  }
  struct Entry {
    const char* name;
    BYTE step;
    const char* label;
    FARPROC address;
  };
  Entry entries[] = {{ktr::brel::kInitEntry, 4, "GETADR_INIT-%08llx", nullptr},
                     {ktr::brel::kTermEntry, 5, "GETADR_TERM-%08llx", nullptr},
                     {ktr::brel::kAddEntry, 6, "GETADR_ADDLOG-%08llx", nullptr}};
  // All three addresses are found before init is called, so a library that could not be ended
  // again is not started either.
  for (Entry& e : entries) {
    e.address = GetProcAddress(library.get(), e.name);
    if (!e.address) {
      const DWORD error = GetLastError();
      ReportStep(port, e.step, Label(e.label, error), error);
      return PrintedLogResult::Failed;
    }
  }
  TraceLoad(port, 0, 0);
  const auto init = reinterpret_cast<ktr::brel::PFN_BrelInitLibForNX>(entries[0].address);
  const auto term = reinterpret_cast<ktr::brel::PFN_BrelTermLibForNX>(entries[1].address);
  const auto add = reinterpret_cast<ktr::brel::PFN_BrelAddPrintedLogData>(entries[2].address);

  void* handle = nullptr;
  DWORD status = 0;
  const int initialised = init(&handle, &status);
  if (initialised != 0) {
    const DWORD error = GetLastError();
    char text[64];
    std::snprintf(text, sizeof text, "RV INITLIB:%3d (%08x)        ", initialised, error);
    TrcOut(port, text);
    ReportStep(port, 7, Label("INITLIB-%2lld-%08x", initialised, error), error);
    // Returns without term, since a failed init leaves no handle to end.
    return PrintedLogResult::Failed;
  }
  if (FullTrace(port)) {
    char text[64];
    std::snprintf(text, sizeof text, "RV INITLIB:%3d (%08x)        ", 0, status);
    TrcOut(port, text);
  }
  int result = PrintedLogResult::Done;
  ktr::brel::PrintedLogRecord stamped = record;
  {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    char time[32];
    std::snprintf(time, sizeof time, "%04d%02d%02d%02d%02d%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    Put(stamped.Time, ktr::AnsiToWide(time));
    // The library works as the spooler, not as the job's client.
    ktr::spooler::PrinterSelfScope self;
    const int added = add(&stamped, 0);
    if (added != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "RV ADDLOG :%3d                   ", added);
      TrcOut(port, text);
      ReportStep(port, 8, Label("ADDLOG-%2lld", added), 0);
      result = PrintedLogResult::Failed;
    }
  }
  if (result == PrintedLogResult::Done) {
    // The counts are still in the area at this point, as WrtPrintedLog clears them after Deliver
    // has returned.
    const CountAreaRecord* c = HeldEntry(port) ? &HeldEntry(port)->CountArea : port->CountArea;
    if (c) TraceAdded(port, *c);
  }
  // Runs after a failed add as well, since init succeeded. A failure here makes the whole result
  // Failed even when the record was added.
  const int ended = term(handle);
  if (ended != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "RV TERMLIB:%3d                   ", ended);
    TrcOut(port, text);
    ReportStep(port, 9, Label("TERMLIB-%2lld", ended), 0);
    result = PrintedLogResult::Failed;
  } else if (FullTrace(port)) {
    TrcOut(port, "RV TERMLIB:  0                   ");
  }
  return result;
}

}  // namespace

void StartJobPrintedLog(CountAreaRecord& count, std::u16string_view hostName, std::u16string_view user, DWORD jobId,
                        std::u16string_view document) {
  // The paper, copies and sides are not touched here; SetJobPaperInfo sets those.
  ClearStretch(count);
  count.LogTotalPages = 0;
  CopyText(count.HostName, 256, hostName);
  CopyText(count.UserName, 64, user);
  count.JobId = jobId;
  CopyText(count.DocumentName, 256, document);
}

void SetJobPaperInfo(PortInfo* port, const JobPaperAttributes& job) {
  // With no current queued job there is nobody to give the paper to, and falling back to the
  // port's area would change another job's figures.
  if (!port || HeldWithoutEntry(port)) return;
  ContJobEntry* e = HeldEntry(port);
  CountAreaRecord* c = e ? &e->CountArea : port->CountArea;
  if (!c) return;
  c->PageFactor = job.SoftNupGiven ? job.SoftNup : port->Port().SoftNupCount;
  c->PagesPerSide = port->Port().HardNupCount;
  c->JobCopies = job.Copies;
  c->PageCopies = job.PageCopies;
  if (!job.PaperName.empty()) {
    static constexpr std::string_view kPrefixes[] = {"A3", "A4", "A5", "B4", "B5", "LT", "LP", "LG"};
    // The position in the table is the paper index, so its order must not change. The start of the
    // name is enough: "A4R" gives 1. A name that matches nothing leaves the index as it was.
    for (DWORD i = 0; i < std::size(kPrefixes); ++i)
      if (job.PaperName.rfind(kPrefixes[i], 0) == 0) {
        c->PaperIndex = i;
        break;
      }
  } else if (!job.FormName.empty()) {
    static constexpr std::u16string_view kForms[] = {u"A3", u"A4", u"A5", u"B4", u"B5", u"Letter"};
    // Form names are asked for just when there is no paper name, and must match as a whole.
    for (DWORD i = 0; i < std::size(kForms); ++i)
      if (job.FormName == kForms[i]) {
        c->PaperIndex = i;
        break;
      }
  }
  if (c->PaperIndex == PaperIndex::Continuous) {
    // A width of 136 becomes 150, and a length of 66 stays. A width of 200 is out of range and
    // gives 0, and a zero in either makes the paper count as other, so A4Equivalent is not given a
    // zero size.
    c->PaperWidth = job.Width >= 51 && job.Width <= 181 ? job.Width + 14 : 0;
    c->PaperLength = job.Length >= 35 && job.Length <= 140 ? job.Length : 0;
    if (c->PaperWidth == 0 || c->PaperLength == 0) c->PaperIndex = PaperIndex::Other;
  }
  c->AttrMark = job.SoftNupGiven && job.SecondMark == 1 ? 1 : 0;
  c->Sides = job.Sides;
  // Two sides are counted as two just when the work area's flag is 1; without a work area the job
  // counts as one-sided.
  if (job.Sides == 2) {
    const JobWorkArea* wa = WorkAreaOf(port);
    c->Sides = wa && wa->Flag0104 == 1 ? 2 : 1;
  }
  const SndMsgRec* rec = e ? &e->MsgRec : port->MsgRec;
  if (rec) CopyText(c->PrtClt, 256, TextOf(rec->Text(SndMsg::PrtClt), 256));
}

ktr::brel::PrintedLogRecord MakePrintedLogRecord(const CountAreaRecord& c, std::u16string_view peerAddress) {
  // Starts as zeros, and the time stays empty until Deliver stamps its copy.
  ktr::brel::PrintedLogRecord r{};
  Put(r.PeerAddress, peerAddress);
  Put(r.PrtClt, TextOf(c.PrtClt, 256));
  Put(r.HostName, TextOf(c.HostName, 256));
  Put(r.UserName, TextOf(c.UserName, 64));
  r.JobId = c.JobId;
  Put(r.DocumentName, TextOf(c.DocumentName, 256));
  r.CountFlags = c.Flags & protocol::NP_COUNTAREA_SHEETS;
  r.AttrMark = c.AttrMark;
  r.LogTotalPages = c.LogTotalPages;
  r.LogPrintedPages = c.LogPrintedPages;
  r.LogSheets = c.LogSheets;
  r.BothSides = c.BothSides;
  r.Nup2 = c.Nup2;
  r.Nup4 = c.Nup4;
  std::copy(c.ByPaper.begin(), c.ByPaper.end(), r.ByPaper);
  return r;
}

int WrtPrintedLog(PortInfo* port) {
  if (!port || HeldWithoutEntry(port)) return PrintedLogResult::Done;
  // A job whose paper figures do not apply leaves no record (its counts stay).
  if (KindEngine* engine = port->Engine ? port->Engine : Engine(); engine && !engine->PaperInfoApplies(*port))
    return PrintedLogResult::Done;
  ContJobEntry* e = HeldEntry(port);
  CountAreaRecord* c = e ? &e->CountArea : port->CountArea;
  if (!c) return PrintedLogResult::Done;
  const std::u16string_view peer =
      port->Job ? TextOf(port->Job->Target.PeerAddress, std::size(port->Job->Target.PeerAddress)) : u"";
  // The stretch's images and sheets.
  PageFigures f;
  f.Sides = c->Sides;
  f.PageFactor = c->PageFactor;
  f.PagesPerSide = c->PagesPerSide;
  f.JobCopies = c->JobCopies;
  f.PageCopies = c->PageCopies;
  f.TotalPages = c->LogTotalPages;
  // The port's page count runs on over a kept conversation, so a held job brings its own.
  f.PrintedPages = e ? e->JobPages : port->State.PrintedPages;
  // A negative count is taken as 0 before it becomes unsigned; -1 would otherwise turn into
  // 4294967295.
  f.ExtraPages = c->ExtraPages > 0 ? static_cast<DWORD>(c->ExtraPages) : 0;
  f.CopyExtraPages = c->CopyExtraPages;
  f.CounterFlags = c->Flags & protocol::NP_COUNTAREA_SHEETS;
  f.ContSend = e ? 1 : 0;
  CalcPhysPage(f, &c->LogPrintedPages, &c->LogSheets);
  // Has to come before the figures below, which copy LogSheets and so take the A4 equivalent for
  // continuous paper.
  if (c->PaperIndex == PaperIndex::Continuous) {
    c->LogPrintedPages = A4Equivalent(c->LogPrintedPages, c->PaperWidth, c->PaperLength);
    c->LogSheets = A4Equivalent(c->LogSheets, c->PaperWidth, c->PaperLength);
  }
  if (c->Sides == 2) c->BothSides = c->LogSheets;
  // The two factors multiply: 2 by 2 is 4 pages a side and goes to Nup4, 2 by 1 goes to Nup2, and
  // 1 by 1 to neither. The product is taken in 64 bits so that it cannot wrap.
  const unsigned long long up = static_cast<unsigned long long>(c->PagesPerSide) * c->PageFactor;
  if (up >= 4)
    c->Nup4 = c->LogSheets;
  else if (up >= 2)
    c->Nup2 = c->LogSheets;
  c->ByPaper[PaperSlot(c->PaperIndex)] = c->LogSheets;

  int result = PrintedLogResult::Done;
  // A stretch without sheets is traced with code 10 and answers Done, and the library is not
  // loaded for it.
  if (c->LogSheets == 0) {
    TraceLoad(port, kNoSheets, 0);
  } else {
    result = Deliver(port, MakePrintedLogRecord(*c, peer));
  }
  // Cleared after a failed delivery too, so the next record does not count these pages again.
  ClearStretch(*c);
  return result;
}

}  // namespace ktr::mon
