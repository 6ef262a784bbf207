/*
 * Builds one text line per print job, appends it to a size-limited log file, and keeps the page
 * and sheet figures that go into it. StartJobAccounting fills the job's texts in the work area,
 * and AddPrinterCounts and AddPrintedPage add the movement of the printer's counters to a page
 * group. WrtJobAcctMsg then settles the group's figures through CalcPhysPage, has the record
 * written, and zeroes the group for the next stretch. Settling must come before writing and happen
 * once per stretch, because the counted figures are overwritten by the result. MakeRecFileName
 * stands apart and builds the checked path of a job's record file.
 */
#include "mon-lib/periphery/acct.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/kind.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/spool_printer.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/paths.h"

namespace ktr::mon {

using periphery::AreasOf;
using periphery::HeldEntry;
using periphery::HeldWithoutEntry;
using periphery::JobAreas;

namespace {

namespace fs = std::filesystem;

constexpr DWORD kMax = 0xFFFFFFFFu;
constexpr std::size_t kTimeChars = 31;
constexpr std::size_t kUserChars = 20;
constexpr std::size_t kNameChars = 260;
constexpr DWORD kSizeUnit = 512;
// The wait applies to each open on its own: one WrtAcctLog call can wait this long for the log and
// again for the old file, holding the log during the second wait.
constexpr DWORD kShareWaitMs = 30000;
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr DWORD kWriteFault = 29;  // a write that took fewer bytes than it was given

// The page figures are worked out in 128 bits: a product of three 32-bit
// figures fits, so nothing wraps before the result is kept within 32 bits.
using Wide = unsigned __int128;
DWORD Saturate(Wide v) { return v > kMax ? kMax : static_cast<DWORD>(v); }
// a - b, or 0 when b is larger.
Wide Less(Wide a, Wide b) { return a > b ? a - b : 0; }
// ceil(a / b) for b > 0.
Wide CeilDiv(Wide a, Wide b) { return a / b + (a % b != 0); }

std::u16string Decimal(unsigned long long n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llu", n);
  return ktr::AnsiToWide(buf);
}
// A number field: empty when 0.
std::u16string NumberField(DWORD n) { return n ? Decimal(n) : std::u16string(); }

// `capacity` is the size of the buffer, `limit` the characters the field may take. The cut comes
// before AcctFieldText, which replaces one character by one, so the field stays within `limit`.
std::u16string TextField(const char16_t* text, std::size_t capacity, std::size_t limit) {
  const std::u16string_view t = TextOf(text, capacity);
  return AcctFieldText(t.substr(0, std::min(limit, t.size())));
}

std::u16string TimeField(const char16_t* text, std::size_t capacity) { return TextField(text, capacity, kTimeChars); }

// Appends one block of eleven fields ending in ";". A fresh group with 100 pages, sheets and
// images on 85 x 110 paper gives "100,97*,97*,1,85,110,1,F,,,0;".
void AppendGroup(std::u16string& out, const PageGroup& g) {
  const DWORD pages = g.Pages > 0 ? static_cast<DWORD>(g.Pages) : 0;
  // The "*" marks counts converted to A4. Without both paper sizes the raw counts are written,
  // since A4Equivalent would return 0 for them.
  const bool a4 = g.PaperWidth != 0 && g.PaperLength != 0;
  const DWORD sheets = a4 ? A4Equivalent(g.GroupSheets, g.PaperWidth, g.PaperLength) : g.GroupSheets;
  const DWORD images = a4 ? A4Equivalent(g.GroupImages, g.PaperWidth, g.PaperLength) : g.GroupImages;
  const std::u16string mark = a4 ? u"*" : u"";
  out += Decimal(pages) + u"," + Decimal(sheets) + mark + u"," + Decimal(images) + mark + u",";
  out += Decimal(g.GroupNup) + u"," + Decimal(g.PaperWidth) + u"," + Decimal(g.PaperLength) + u",";
  out += Decimal(g.GroupCopies) + u",";
  if (g.GroupLetter) out += AcctFieldText(std::u16string_view(&g.GroupLetter, 1));
  out += u",";
  out += TextField(g.GroupCode1, 34, 34) + u",";
  out += TextField(g.GroupCode2, 34, 34) + u",";
  out += Decimal(g.GroupBytes) + u";";
}

void ResetGroup(PageGroup& g) {
  // The assignment also destroys the groups chained behind this one through Next, so pointers to
  // those groups are invalid afterwards.
  g = PageGroup{};
  g.GroupLetter = AcctLetter::Full;
  g.GroupCopies = 1;
  g.GroupNup = 1;
}

// Event 1001 of the accounting writers: the port's printer, document and job
// texts and 20 bytes: the location header, the label padded to four bytes,
// the result and the Windows error.
void ReportAcct(PortInfo* port, const std::array<std::byte, 8>& header, std::string_view label, int result,
                DWORD error) {
  // Label "AR", result -3 and error 32 give the bytes 41 52 00 00, FD FF FF FF and 20 00 00 00
  // behind the header. Both numbers are stored lowest byte first, and a label longer than four
  // characters is cut.
  std::array<std::byte, 20> raw{};
  std::copy(header.begin(), header.end(), raw.begin());
  for (std::size_t i = 0; i < label.size() && i < 4; ++i) raw[8 + i] = static_cast<std::byte>(label[i]);
  const auto code = static_cast<std::uint32_t>(result);
  for (int i = 0; i < 4; ++i) {
    raw[12 + i] = static_cast<std::byte>((code >> (8 * i)) & 0xFF);
    raw[16 + i] = static_cast<std::byte>((error >> (8 * i)) & 0xFF);
  }
  DWORD e = 0;
  // The first event string is skipped and the next three are passed, so EventStrings needs at
  // least four entries.
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, static_cast<DWORD>(raw.size()), port->EventStrings + 1,
              raw.data(), &e);
}

// The accounting events are left out on a cluster spooler with a cluster
// server name.
bool ReportsAcctEvents(const PortInfo* port) {
  return port->IsLocal || TextOf(port->Common().ClusterServerName, 260).empty();
}

// Callers may pass no error pointer, so failure paths store their code through here instead of
// writing to it directly.
DWORD Fail(DWORD* error, DWORD code) {
  if (error) *error = code;
  return code;
}

// Copies the open log (from its start) into the old file, which is replaced.
int CopyToOld(ktr::SharedFile& log, const fs::path& oldPath, DWORD* error) {
  ktr::SharedFile old;
  // CREATE_ALWAYS empties an existing old file as soon as the open succeeds. The log itself is
  // only read here, so it still holds its records if the copy then fails.
  const DWORD rc = ktr::OpenSharedRetry(old, oldPath, GENERIC_WRITE, 0, CREATE_ALWAYS, ktr::kShareRetryIntervalMs,
                                        kShareWaitMs);
  if (rc == ERROR_SHARING_VIOLATION) {
    Fail(error, rc);
    return AcctLogResult::CopyInUse;
  }
  if (rc != ERROR_SUCCESS) {
    Fail(error, rc);
    return AcctLogResult::CopyFailed;
  }
  if (const DWORD e = log.Seek(0, FILE_BEGIN); e != ERROR_SUCCESS) {
    Fail(error, e);
    return AcctLogResult::CopyFailed;
  }
  std::vector<std::byte> chunk(kCopyChunk);
  for (;;) {
    DWORD got = 0;
    if (const DWORD e = log.Read(chunk, got); e != ERROR_SUCCESS) {
      Fail(error, e);
      return AcctLogResult::CopyFailed;
    }
    if (got == 0) break;
    DWORD written = 0;
    if (const DWORD e = old.Write(std::span(chunk.data(), got), written); e != ERROR_SUCCESS || written != got) {
      Fail(error, e ? e : kWriteFault);
      return AcctLogResult::CopyFailed;
    }
  }
  return AcctLogResult::Written;
}

// Expects `log` open for reading and writing, because a full log is read back for the copy. With a
// setting of 4 the limit is 2,048 bytes: at size 2,000 a record of 48 bytes is still appended,
// while one of 49 starts the log anew.
int WriteRecord(ktr::SharedFile& log, const fs::path& oldPath, const std::string& record, DWORD sizeSetting,
                DWORD* error) {
  // The limit in 64 bits: no setting makes it wrap.
  const ULONGLONG limit = ULONGLONG{sizeSetting ? sizeSetting : kSizeUnit} * kSizeUnit;
  ULONGLONG size = 0;
  if (const DWORD e = log.Size(size); e != ERROR_SUCCESS) {
    Fail(error, e);
    return AcctLogResult::SizeFailed;
  }
  const auto bytes = std::as_bytes(std::span(record.data(), record.size()));
  DWORD written = 0;
  if (size + record.size() > limit) {
    // The log stays open (and so held) through the copy: a record another
    // writer appends can only come before the copy or after the rewrite.
    if (const int r = CopyToOld(log, oldPath, error); r != AcctLogResult::Written) return r;
    // The copy left the file position at the end of the log, so the record would land behind the
    // old ones without this seek.
    if (const DWORD e = log.Seek(0, FILE_BEGIN); e != ERROR_SUCCESS) {
      Fail(error, e);
      return AcctLogResult::RewriteFailed;
    }
    if (const DWORD e = log.Write(bytes, written); e != ERROR_SUCCESS || written != record.size()) {
      Fail(error, e ? e : kWriteFault);
      return AcctLogResult::RewriteFailed;
    }
    // The new record overwrites only the beginning of the old contents. Cutting at the position
    // after the write removes the remaining old records, so this must follow the write directly.
    if (const DWORD e = log.SetEnd(); e != ERROR_SUCCESS) {
      Fail(error, e);
      return AcctLogResult::CutFailed;
    }
    return AcctLogResult::Written;
  }
  if (const DWORD e = log.Seek(0, FILE_END); e != ERROR_SUCCESS) {
    Fail(error, e);
    return AcctLogResult::SeekFailed;
  }
  if (const DWORD e = log.Write(bytes, written); e != ERROR_SUCCESS || written != record.size()) {
    Fail(error, e ? e : kWriteFault);
    return AcctLogResult::AppendFailed;
  }
  return AcctLogResult::Written;
}

// The figures of the job printing: its count area's job figures, the group's
// extra pages and the printer's sheet counting.
PageFigures FiguresOf(PortInfo* port, const JobAreas& a, DWORD totalPages) {
  // Figures without a count area stay 0; CalcPhysPage then yields just the extra pages as images
  // and 0 sheets. A negative extra-page count is taken as 0, as a cast would make it a huge
  // number.
  PageFigures f;
  if (a.count) {
    f.Sides = a.count->Sides;
    f.PageFactor = a.count->PageFactor;
    f.PagesPerSide = a.count->PagesPerSide;
    f.JobCopies = a.count->JobCopies;
    f.PageCopies = a.count->PageCopies;
    f.CounterFlags = a.count->Flags & protocol::NP_COUNTAREA_SHEETS;
  }
  f.TotalPages = totalPages;
  if (a.group) {
    f.ExtraPages = a.group->ExtraPages > 0 ? static_cast<DWORD>(a.group->ExtraPages) : 0;
    f.CopyExtraPages = a.group->GroupCopyExtra;
  }
  // A held entry counts as continuous sending, which makes CalcPhysPage work out the sheets itself
  // even if the printer counts them.
  f.ContSend = a.entry ? 1 : 0;
  f.PrintedPages = port->State.PrintedPages;
  return f;
}

}  // namespace

// ---- the job's accounting data ----------------------------------------------------------

void StartJobAccounting(LibWorkArea& work, std::u16string_view user, std::u16string_view printer,
                        std::u16string_view client, std::u16string_view document) {
  // Cutting to 20 characters leaves room for the terminator in the 22-character buffer.
  CopyText(work.AcctUser, 22, user.substr(0, std::min(user.size(), kUserChars)));
  char16_t now[256] = {};
  FormatTimeStamp(now);
  CopyText(work.AcctStartTime, 64, TextOf(now, 256));
  CopyText(work.AcctPrinter, 262, printer);
  CopyText(work.AcctClient, 262, client);
  CopyText(work.AcctDocument, 262, document);
  work.JobLetter = AcctLetter::Printed;
  work.AcctLogKind = 0;
  ResetGroup(work.PageGroups);
}

PageGroup& LastPageGroup(LibWorkArea& work) { return periphery::LastGroupOf(work); }

// The new group is owned by the Next pointer of the former last group and lives until that chain
// is reset. Returns null, with nothing changed, when the port has no work area.
PageGroup* AddPageGroup(PortInfo* port) {
  if (!port || !port->LibWork) return nullptr;
  PageGroup& last = LastPageGroup(*port->LibWork);
  last.Next = std::make_unique<PageGroup>();
  ResetGroup(*last.Next);
  port->PageList = last.Next.get();
  return port->PageList;
}

// ---- the record and the logs ----------------------------------------------------------------

std::u16string AcctFieldText(std::u16string_view text) {
  // Each character is replaced by exactly one, so the length is kept and a CR LF pair becomes two
  // blanks.
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u',': out += u'\uFF0C'; break;  // full-width comma
      case u';': out += u'\uFF1B'; break;  // full-width semicolon
      case u'\r':
      case u'\n': out += u' '; break;
      default: out += c;
    }
  }
  return out;
}

std::u16string FormatAcctRecord(const LibWorkArea& data) {
  char16_t now[256] = {};
  FormatTimeStamp(now);
  std::u16string out;
  // Positions matter to a reader of the record: the four commas close the user field and leave
  // three empty ones, so the start time is field 5.
  out += TextField(data.AcctUser, 22, kUserChars) + u",,,,";
  out += TimeField(data.AcctStartTime, 64) + u",";
  out += TimeField(now, 256) + u",";
  out += TextField(data.AcctPrinter, 262, kNameChars) + u",";
  out += TextField(data.AcctClient, 262, kNameChars) + u",";
  out += TextField(data.AcctDocument, 262, kNameChars) + u",";
  // The job id is field 10, followed by four empty fields, and the total pages are field 15. A
  // zero leaves its field empty but keeps its comma, so later fields do not shift.
  out += NumberField(data.JobId) + u",,,,,";
  out += NumberField(data.TotalPages) + u",";
  // The first group is always there: the last block's ";" becomes ",".
  for (const PageGroup* g = &data.PageGroups; g; g = g->Next.get()) AppendGroup(out, *g);
  out.back() = u',';
  if (data.JobLetter) out += AcctFieldText(std::u16string_view(&data.JobLetter, 1));
  out += u'\n';
  return out;
}

std::u16string AcctLogPath(std::u16string_view folder, DWORD logKind, bool old) {
  // Only kind 1 selects the port log; every other value gives KTRACCT. The folder may come with or
  // without its trailing backslash: "C:\SP" and "C:\SP\" both lead to "C:\SP\KTRACCT.LOG" for kind
  // 0.
  std::u16string path(folder);
  if (path.empty() || path.back() != u'\\') path += u'\\';
  path += logKind == 1 ? u"KTRPACCT" : u"KTRACCT";
  path += old ? u".OLD" : u".LOG";
  return path;
}

int WrtAcctLog(std::u16string_view folder, DWORD sizeSetting, LibWorkArea& data, DWORD* error) {
  if (error) *error = 0;
  // The kind is taken and reset before anything can fail, so every return leaves 0. A caller that
  // wants the port log must set it to 1 before each call.
  const DWORD kind = data.AcctLogKind;
  data.AcctLogKind = 0;
  const std::u16string record = FormatAcctRecord(data);
  if (record.empty()) return AcctLogResult::Empty;
  const std::string ansi = ktr::WideToAnsi(record);
  if (ansi.empty()) {
    Fail(error, ERROR_NO_UNICODE_TRANSLATION);
    return AcctLogResult::ConvertFailed;
  }
  const fs::path logPath = ktr::MapWindowsPath(AcctLogPath(folder, kind));
  const fs::path oldPath = ktr::MapWindowsPath(AcctLogPath(folder, kind, true));
  if (logPath.empty() || oldPath.empty()) {
    Fail(error, ERROR_PATH_NOT_FOUND);
    return AcctLogResult::OpenFailed;
  }
  ktr::SharedFile log;
  // Share mode 0 keeps other openers out while the size is checked and the record written.
  // OPEN_ALWAYS creates a missing log, and the read access is needed by CopyToOld.
  const DWORD rc = ktr::OpenSharedRetry(log, logPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS,
                                        ktr::kShareRetryIntervalMs, kShareWaitMs);
  if (rc == ERROR_SHARING_VIOLATION) {
    Fail(error, rc);
    return AcctLogResult::InUse;
  }
  if (rc != ERROR_SUCCESS) {
    Fail(error, rc);
    return AcctLogResult::OpenFailed;
  }
  return WriteRecord(log, oldPath, ansi, sizeSetting, error);
}

void WrtAcctLogDir(PortInfo* port, std::u16string_view fallbackFolder, const AcctEventPlace& place) {
  if (!port || !port->LibWork) return;
  JobAreas a = AreasOf(port);
  if (!a.work) return;
  LibWorkArea& work = *a.work;
  const CommonSetting& c = port->Common();
  const bool report = ReportsAcctEvents(port);
  const std::u16string_view logDir = TextOf(c.LogDir, 256);
  auto header = [&](BYTE step) { return LocationHeader(place.Module, place.Kind, place.SubKind, step); };
  DWORD error = 0;
  if (!logDir.empty()) {
    const int r = WrtAcctLog(logDir, c.LogSize, work, &error);
    if (r == AcctLogResult::Written) return;
    if (report) ReportAcct(port, header(place.FirstStep), "A", r, error);
    // The retry formats the record again, so its end time may be later than in the first attempt.
    // The first call has reset AcctLogKind, so the fallback goes to KTRACCT.LOG.
    const int again = WrtAcctLog(fallbackFolder, c.LogSize, work, &error);
    if (again != AcctLogResult::Written && report)
      ReportAcct(port, header(static_cast<BYTE>(place.FirstStep + 1)), "AR", again, error);
    return;
  }
  const int r = WrtAcctLog(fallbackFolder, c.LogSize, work, &error);
  if (r != AcctLogResult::Written && report)
    ReportAcct(port, header(static_cast<BYTE>(place.FirstStep + 2)), "AR", r, error);
}

std::u16string AcctFallbackFolder(const PortInfo* port) { return MonitorFolder(port); }

// Run this once per stretch. GroupImages is both the counted input and the result: with two page
// copies, factor 1 and no extra pages, 10 images become 20, and a second call would make them 40.
void SettleJobFigures(PortInfo* port, DWORD totalPages) {
  if (!port) return;
  JobAreas a = AreasOf(port);
  if (!a.group) return;
  const PageFigures f = FiguresOf(port, a, totalPages);
  CalcPhysPage(f, &a.group->GroupImages, &a.group->GroupSheets);
  const JobWorkArea* wa = WorkAreaOf(port);
  if (a.group->GroupLetter == AcctLetter::Banner && !(wa && wa->Flag0104 == 1)) a.group->GroupLetter = AcctLetter::Full;
}

void WrtMsgAcctLog(PortInfo* port) {
  if (!port) return;
  JobAreas a = AreasOf(port);
  if (!a.work) return;
  // Must be set right before the write, since WrtAcctLog resets it.
  a.work->AcctLogKind = 1;
  DWORD error = 0;
  const int r = WrtAcctLog(PortFolder(port), port->Port().JobLogSize, *a.work, &error);
  // The failure results are all negative and Written is 1, so the sign alone tells them apart.
  if (r < 0 && ReportsAcctEvents(port)) ReportAcct(port, LocationHeader(0x13, 2, 1, 1), "JR", r, error);
}

void WrtJobAcctMsg(PortInfo* port) {
  if (!port) return;
  JobAreas a = AreasOf(port);
  if (!a.work || !a.group) return;
  // The total is stored first because both the settling below and the record itself use it. The
  // figures are settled before either log is written, so both logs receive the same values.
  a.work->TotalPages = periphery::JobTotalPage(port);
  SettleJobFigures(port, a.work->TotalPages);
  if (port->Common().LogOn == 1) WrtAcctLogDir(port, AcctFallbackFolder(port));
  if (port->Port().JobLogOn == 1) WrtMsgAcctLog(port);
  // The counters restart whether or not a log was enabled or written. Without this the next record
  // would count this stretch again. Paper size, copies and group letter stay, as the job goes on
  // with them.
  PageGroup& g = *a.group;
  g.Pages = 0;
  g.GroupBytes = 0;
  g.GroupSheets = 0;
  g.GroupImages = 0;
  g.ExtraPages = 0;
  g.GroupCopyExtra = 0;
  a.work->JobLetter = AcctLetter::Printed;
}

// Falls back to the entry's own page count whenever the spooler cannot be asked. With a fallback
// of 10, a spooler total of 12 gives 12; a total of 4 with 5 pages printed gives 9; and 0 with 0
// gives 10.
DWORD periphery::QueuedJobTotalPage(const ContJobEntry& e) {
  const DWORD fallback = e.MsgRec.Word(SndMsg::AllPage);
  SpoolPrinter printer;
  if (!printer.Open(e.PrinterName)) return fallback;
  DWORD needed = 0;
  // This call has no buffer and is meant to fail with ERROR_INSUFFICIENT_BUFFER, which supplies
  // the needed size. Any other outcome leaves no usable size.
  if (GetJobW(printer.get(), e.JobId, 1, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return fallback;
  // At least the fixed structure is allocated, so the memcpy below stays inside the buffer even if
  // a smaller size was reported.
  std::vector<BYTE> buf(std::max<DWORD>(needed, sizeof(JOB_INFO_1W)));
  if (!GetJobW(printer.get(), e.JobId, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return fallback;
  JOB_INFO_1W job;
  std::memcpy(&job, buf.data(), sizeof job);
  if (job.TotalPages < fallback) {
    const DWORD sum = job.PagesPrinted + job.TotalPages;
    return sum != 0 ? sum : fallback;
  }
  return job.TotalPages > fallback ? job.TotalPages : fallback;
}

// ---- page figures ---------------------------------------------------------------------

DWORD AddClamped(DWORD value, long long delta) {
  // The sum is formed in 64 bits so that it can go below 0 or above 32 bits before it is clamped:
  // 5 with -8 gives 0, and 0xFFFFFFFF with 1 stays 0xFFFFFFFF.
  const long long sum = static_cast<long long>(value) + delta;
  if (sum < 0) return 0;
  return Saturate(static_cast<unsigned long long>(sum));
}

// 100 sheets of 85 x 110 come to 96.7 and give 97; one sheet of 117 x 165 comes to 1.997 and gives
// 2. A zero width or length gives 0.
DWORD A4Equivalent(DWORD count, DWORD width, DWORD length) {
  // count x (w x 2.54) x (l x 2.54) / 62,370 mm², in integers:
  // count x w x l x 64,516 / 623,700,000, rounded up.
  return Saturate(CeilDiv(Wide{count} * width * length * 64516u, 623700000u));
}

void CalcPhysPage(const PageFigures& f, DWORD* images, DWORD* sheets) {
  if (!images || !sheets) return;
  // Both inputs are saved first, because *images is overwritten before the sheet calculation needs
  // the counted images.
  const Wide s0 = *sheets, i0 = *images;
  // Job copies take precedence: 3 job copies with 4 page copies count as 3, while 1 job copy with
  // 4 page copies counts as 4.
  const Wide copies = f.JobCopies > 1 ? f.JobCopies : f.PageCopies;
  const bool copied = f.JobCopies > 1 || f.PageCopies > 1;
  const bool printerSheets = (f.CounterFlags & 1) && f.ContSend == 0;
  Wide img;
  if (copied && printerSheets) {
    // The images are derived from the printer's sheet count. With 10 sheets, 2 page copies, 1
    // copy-extra page, 1 extra page and factor 1, 7 sheets remain; two-sided printing makes that
    // 14 images. The extras are added back below, giving 17.
    img = Less(Less(s0, Wide{f.CopyExtraPages} * f.PageCopies), f.ExtraPages) * f.PageFactor;
    if (f.Sides == 2) img *= 2;
  } else if (f.JobCopies > 1) {
    img = Wide{f.JobCopies} * f.TotalPages * f.PageFactor;
  } else {
    img = Wide{f.PageCopies} * Less(Less(i0, f.CopyExtraPages), f.ExtraPages) * f.PageFactor;
  }
  // The extra pages were taken out above so that copies and the two-sided doubling do not multiply
  // them; here they are added back for all branches.
  img += Wide{f.PageFactor} * f.CopyExtraPages * f.PageCopies + f.ExtraPages;
  *images = Saturate(img);
  if (printerSheets) return;  // the printer's own sheet count stays
  // These are the pages of a single copy: the job total when there are job copies, otherwise the
  // counted images without the extras.
  const Wide pages = f.JobCopies > 1 ? Wide{f.TotalPages} : Less(Less(i0, f.ExtraPages), f.CopyExtraPages);
  Wide sh;
  // This case must be split off, since PagesPerSide is a divisor in the other branch.
  if (f.PagesPerSide == 0) {
    sh = f.Sides == 2 ? f.ExtraPages : 0;
  } else {
    // Two-sided sheets are rounded up for each copy, one-sided sheets over all copies together.
    // For 5 pages, 2 per side and 3 copies without extras, two-sided gives 3 sides, 2 sheets a
    // copy and 6 in all; one-sided gives 15 / 2, rounded up to 8.
    if (f.Sides == 2)
      sh = CeilDiv(CeilDiv(pages, f.PagesPerSide), 2) * copies + f.ExtraPages;
    else
      sh = CeilDiv(copies * pages + f.ExtraPages, f.PagesPerSide);
    sh += CeilDiv(f.PageCopies, f.PagesPerSide) * f.CopyExtraPages;
  }
  *sheets = Saturate(sh);
}

// Has to run before AddPrintedPage for the same reply: that method moves PrevSheetCount up to the
// current value, after which the sheet difference here would be 0.
void AddPrinterCounts(PortInfo* port) {
  if (!port) return;
  const JobWorkArea* wa = WorkAreaOf(port);
  if (!wa) return;
  const int counter = (wa->PrinterFamily & protocol::NP_FAMILY_THIRD_COUNTER) ? 2 : 0;
  const auto d1 = static_cast<std::int32_t>(wa->Counters.Count[counter] - wa->PrevCounters.Count[counter]);
  // The unsigned difference read as signed survives a counter wrap: from 0xFFFFFFFE to 3 gives 5.
  // A counter that falls from 120 to 0 gives -120, which the clamping below absorbs.
  const auto d2 = static_cast<std::int32_t>(wa->SheetItem.Value - port->State.PrevSheetCount);
  if (d1 == 0 && d2 == 0) return;
  if (HeldWithoutEntry(port)) return;
  JobAreas a = AreasOf(port);
  if (CountAreaRecord* c = a.count) {
    // The floor limits how far a negative difference can pull the count down: 10 with -4 and a
    // floor of 8 gives 8.
    c->LogPrintedPages = std::max(AddClamped(c->LogPrintedPages, d1), c->PrintedFloor);
    c->LogSheets = std::max(AddClamped(c->LogSheets, d2), c->SheetFloor);
  }
  if (PageGroup* g = a.group) {
    g->GroupImages = AddClamped(g->GroupImages, d1);
    // Without an entry the group's sheets are left to AddPrintedPage, which adds the same
    // counter's increase; adding them here too could count them twice.
    if (a.entry) g->GroupSheets = AddClamped(g->GroupSheets, d2);
  }
}

void AddPrintedPage(PortInfo* port) {
  if (!port) return;
  const JobWorkArea* wa = WorkAreaOf(port);
  if (!wa) return;
  const DWORD now = wa->SheetItem.Value;
  DWORD& previous = port->State.PrevSheetCount;
  // Only increases are counted. A counter that falls from 120 to 0 adds nothing.
  if (now > previous && !ContSendActive(port)) {
    const long long d = static_cast<long long>(now) - previous;
    port->NoticeState.PrtPapers = AddClamped(port->NoticeState.PrtPapers, d);
    if (port->PageList) port->PageList->GroupSheets = AddClamped(port->PageList->GroupSheets, d);
  }
  // Updated even when nothing was added. After a drop to 0 the next value of 3 therefore counts as
  // 3 sheets, and sheets passed over during continuous sending are not added later.
  previous = now;
}

// ---- the record-file name ------------------------------------------------------------------

namespace {

// Whether `file` lies strictly below `folder` (both Windows paths).
bool Below(std::u16string_view folder, std::u16string_view file) {
  // The paths are normalized first, so ".." parts are resolved before the comparison. Whole
  // components are compared, so "SP" does not match "SPOOL", and a file path equal to the folder
  // does not count as below it.
  if (folder.empty()) return false;
  const fs::path base = ktr::MapWindowsPath(folder).lexically_normal();
  const fs::path f = ktr::MapWindowsPath(file).lexically_normal();
  auto [b, i] = std::mismatch(base.begin(), base.end(), f.begin(), f.end());
  // A trailing separator leaves an empty last component in the folder.
  if (b != base.end() && b->empty() && std::next(b) == base.end()) b = base.end();
  return b == base.end() && i != f.end();
}

constexpr WORD kLocalKind = 3;

// The result refers to a literal, not to the argument, so it outlives the port's text. An unknown
// name is mapped to MW_LPT1.
std::u16string_view LocalPortFileName(std::u16string_view portName) {
  for (std::u16string_view n : {u"MW_LPT1", u"MW_LPT2", u"MW_LPT3"})
    if (portName == n) return n;
  return u"MW_LPT1";
}

}  // namespace

bool MakeRecFileName(std::span<char16_t> out, const PortInfo* port) {
  if (out.empty()) return false;
  // Set before any check, so a failed call leaves an empty string rather than old text.
  out[0] = u'\0';
  if (!port || port->PortName.empty()) return false;
  const bool local = port->PortKind == kLocalKind;
  const std::u16string_view portName =
      local ? LocalPortFileName(TextOf(port->PortName)) : TextOf(port->PortName);
  if (!IsSafeFileName(portName)) return false;
  std::u16string name = local ? BaseFolder(port) : MonitorFolder(port);
  if (name.empty()) return false;
  if (name.back() != u'\\') name += u'\\';
  name += portName;
  // The id is padded to at least five digits, and longer ids are kept whole: id 42 on local port
  // MW_LPT1 ends in "MW_LPT100042.rec".
  name += Fmt("%05d", static_cast<int>(port->JobId));
  name += u".rec";
  // The extra character is the terminator; a name that does not fit is refused, as a shortened one
  // would point to a different file.
  if (name.size() + 1 > out.size()) return false;
  // The cluster suffix and the port name must keep the file in the port's
  // own folders: a name that climbs out of them is refused.
  if (!Below(BaseFolder(port), name)) return false;
  CopyText(out.data(), out.size(), name);
  return true;
}

}  // namespace ktr::mon
