/*
 * Reports a job's progress to the status notice library and writes event log entries for failures.
 * PpnStart opens the notice and sets Running; PpnSendStatus and PpnSendWarning send while that
 * flag stands; PpnSendEnd sends the paper count and closes the notice. TargetOf chooses between
 * the kept conversation's current job and the port's own, PageDataOf builds the figures, and
 * Answer turns the library's result into flags and a NoticeResult. The flags and the last tick
 * live in the port's NoticeState. A result other than 0 or 1 to a status or warning ends the
 * notice, so later sends for that job answer NotSent.
 */
#include "mon-lib/periphery/notice.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "mon-lib/events.h"
#include "mon-lib/msgtext/msgtext.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/periphery/pstd_binding.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"

namespace ktr::mon {

using periphery::HeldEntry;

namespace {

constexpr DWORD kValueForLibrary = 2;  // the start's value for the library
// As a record's NoticeToPage this stands for the job's last page; PageDataOf puts AllPage in its
// place.
constexpr DWORD kToEnd = 0xFFFFFFFFu;
constexpr DWORD kNoticeKindPage = 1;
constexpr DWORD kNoticeKindCopies = 2;
constexpr DWORD kNoticeKindPapers = 5;
constexpr DWORD kStatusPrinting = 0x400;
constexpr DWORD kStatusCancelled = 0x1000;
constexpr DWORD kStatusPrintEnd = 0x10000000;
constexpr char kProduct[] = "Quillstream/NX";

bool FullTrace(const PortInfo* port) { return port->Port().TrcOn != 2; }

// The value travels beside the format as a DWORD, so callers cast status words to int and the bits
// reach the trace unchanged.
void Trace(PortInfo* port, const char* format, int value, DWORD kind = TrcKind::Format) {
  TrcOut(port, format, 0, kind, static_cast<DWORD>(value));
}

// The job a notice names: its printer, id, sender record and page.
struct Target {
  ContJobEntry* entry = nullptr;
  // Points into the port or the slot and is not a copy, so a Target is good just for the call that
  // made it. The empty default keeps it from being null for a port without a printer name.
  const char16_t* printer = u"";
  DWORD jobId = 0;
  const SndMsgRec* rec = nullptr;
  DWORD page = 0;
};

Target TargetOf(PortInfo* port) {
  Target t;
  if (ContJobEntry* e = HeldEntry(port)) {
    t.entry = e;
    t.printer = e->PrinterName;
    t.jobId = e->JobId;
    t.rec = &e->MsgRec;
    const DWORD done = port->JobCont->PrintedPage;
    const DWORD printed = port->State.PrintedPages > done ? port->State.PrintedPages - done : 0;
    // With 17 pages printed, 12 of them by earlier jobs, and a JobPages of 4, the difference of 5
    // is held down to 4, so a notice does not name a page beyond the job.
    t.page = std::min(printed, e->JobPages);
    return t;
  }
  if (port->PrinterName) t.printer = port->PrinterName->c_str();
  t.jobId = port->JobId;
  t.rec = port->MsgRec;
  t.page = port->State.PrintedPages;
  return t;
}

// The page data of a status: a page word, or the copy block.
struct PageData {
  DWORD kind = kNoticeKindPage;
  std::array<std::uint32_t, 4> words{};
  // In bytes: 4 for the single page word, 16 for the four words of the copy block.
  DWORD length = 4;
  DWORD copyTotal = 0, copyNo = 0;
};

PageData PageDataOf(PortInfo* port, const Target& t, bool printEnd) {
  PageData d;
  // With fewer than two copies the page goes out as counted, and neither the copy figures nor the
  // page range of the record play a part.
  if (port->CopyCount < 2) {
    d.words[0] = t.page;
    return d;
  }
  d.kind = kNoticeKindCopies;
  d.length = 16;
  d.copyTotal = t.entry ? std::max<DWORD>(t.entry->Copies, 1) : port->CopyCount;
  d.copyNo = port->CopyNo;
  const DWORD allPage = t.rec ? t.rec->Word(SndMsg::AllPage) : 0;
  DWORD page = t.page;
  // The running page becomes a page within its copy: with 5 pages a copy, page 7 is page 2. Page
  // 15 of the third and last copy would give 0 and is set to 5. Testing allPage first also avoids
  // a division by zero.
  if (d.copyNo != 0 && allPage != 0) {
    page %= allPage;
    if (page == 0 && d.copyNo == d.copyTotal) page = allPage;
  }
  // A print end that stands short of the full page total reports the record's page range and the
  // last copy: pages 2 to 4 give 3, and page 3 to the end of 10 gives 8.
  if (printEnd && page < allPage && t.rec) {
    const DWORD to = t.rec->Word(SndMsg::NoticeToPage);
    const DWORD from = t.rec->Word(SndMsg::NoticeFromPage);
    page = (to == kToEnd ? allPage : to) - from + 1;
    d.copyNo = d.copyTotal;
  }
  d.words = {1, page, d.copyNo, d.copyTotal};
  return d;
}

// The code of a failing library result: base - r for -15..-1 (with the
// Windows error for -1), else the base.
void ReportResult(PortInfo* port, DWORD base, int r, DWORD error) {
  // Subtracting the negative result adds its size in unsigned arithmetic: base 0xB10 with -3 gives
  // 0xB13. The limit of -15 keeps codes at or below 0xB1F, short of the next base, 0xB20.
  if (r >= -15 && r <= -1)
    FormatNoticeError(port, base - static_cast<DWORD>(r), r == -1 ? error : 0);
  else
    FormatNoticeError(port, base, 0);
}

void TracePage(PortInfo* port, char letter, DWORD status, const PageData& d, DWORD pageBefore) {
  char line[64];
  // The line is formatted twice: the doubled percent sign leaves "%08x" in the text for Trace to
  // fill in, while the letter is set here.
  std::snprintf(line, sizeof line, "PPN SEND [%c] PrtStatus=[%%08x]", letter);
  Trace(port, line, static_cast<int>(status));
  std::snprintf(line, sizeof line, "PPN SEND [%c] *pBuf(Page) = [%%04d]", letter);
  Trace(port, line, static_cast<int>(d.kind == kNoticeKindCopies ? d.words[1] : d.words[0]),
        TrcKind::Format | TrcKind::NoStamp);
  if (d.kind == kNoticeKindCopies) {
    std::snprintf(line, sizeof line, "   TotalCpyNum[%04u] CpyNum[%04u]", d.copyTotal, d.copyNo);
    TrcOut(port, line, 0, TrcKind::Text | TrcKind::NoStamp, 0);
    std::snprintf(line, sizeof line, "   TotalPage[%04u]               ", pageBefore);
    TrcOut(port, line, 0, TrcKind::Text | TrcKind::NoStamp, 0);
  }
}

// Sends a status; 1, 0 or -1 as the operations answer, after the reporting.
NoticeResult Answer(PortInfo* port, int r, DWORD error, DWORD base) {
  NoticeStateRecord& ns = port->NoticeState;
  if (r == 0) return NoticeResult::Sent;
  if (r == 1) {
    // Running stays set, so further statuses and the end can still be sent for a job that the
    // receiver holds.
    ns.NoticeFlags |= NoticeFlag::ReceiverHolds;
    return NoticeResult::AnsweredHold;
  }
  // Must come before the flags are cleared, since PpnSendEnd returns at once without Running. It
  // makes library calls of its own, which is why the failed call's Windows error is passed in as
  // an argument.
  PpnSendEnd(port);
  ns.NoticeFlags = 0;
  ReportResult(port, base, r, error);
  return NoticeResult::NotSent;
}

// No notice runs, or the kept conversation has no current job.
bool NoNotice(PortInfo* port) {
  return !(port->NoticeState.NoticeFlags & NoticeFlag::Running) || periphery::HeldWithoutEntry(port);
}

// Statuses and warnings share one tick, so a warning also holds back a spaced printing notice that
// follows it closely.
bool TooSoon(const PortInfo* port) {
  return ktr::TickElapsed(port->NoticeState.LastNoticeTick, GetTickCount()) < kNoticeSpacingMs;
}

}  // namespace

void PpnStart(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD ignored, std::span<char16_t> document) {
  if (!port) return;
  NoticeStateRecord& ns = port->NoticeState;
  ns.LastNoticeTick = 0;
  ns.PrtPapers = 0;
  // PpnSendEnd takes the count from the held slot when there is one, so the slot at the end of the
  // conversation has to start at zero as well as the port.
  if (ContSendActive(port) && port->JobCont && port->JobCont->Last) port->JobCont->Last->NoticeState.PrtPapers = 0;
  PstdNoticeHandle handle{};
  const int r = PstdNoticeStartExW(printerName ? printerName : u"", jobId, ignored, document, kValueForLibrary, &handle);
  const DWORD error = GetLastError();
  if (r == 0) {
    // Assigned, not added, so a ReceiverHolds left from the job before is dropped.
    ns.NoticeFlags = NoticeFlag::Running;
    ns.NoticeKey = handle.Key;
    ns.NoticeFromPage = handle.FromPage;
    ns.NoticeToPage = handle.ToPage;
    if (ContSendActive(port)) {
      // A job queued on a kept conversation is told at once that it prints.
      const std::uint32_t zero = 0;
      // Names the port's printer and job id directly, because TargetOf would give the
      // conversation's current job, which may be another one. LastNoticeTick is left at 0, so this
      // send does not delay the first spaced notice.
      const int s = PstdStatusSendExW(port->PrinterName ? port->PrinterName->c_str() : u"", port->JobId, 1,
                                      kNoticeKindPage, &zero, 4, 0, 0);
      const DWORD sendError = GetLastError();
      if (s == 1) {
        ns.NoticeFlags |= NoticeFlag::ReceiverHolds;
      } else if (s != 0) {
        PpnSendEnd(port);
        ns.NoticeFlags = 0;
        ReportResult(port, NoticeCode::Start, s, sendError);
      }
    }
  } else {
    ns.NoticeFlags = 0;
    // These two results leave the job without notices and write no event; the trace below still
    // shows them.
    if (r != kPstdNotAvailable && r != -3) ReportResult(port, NoticeCode::Start, r, error);
  }
  Trace(port, "PPN START              [%02d]      ", r);
}

NoticeResult PpnSendStatus(PortInfo* port, DWORD state) {
  if (!port || NoNotice(port)) return NoticeResult::NotSent;
  // A notice left out by the spacing answers Sent, so the caller goes on as if it had gone out.
  if (state == NoticeStatus::PrintingSpaced && TooSoon(port)) return NoticeResult::Sent;
  DWORD status, base;
  char letter;
  const char* label;
  if (state == NoticeStatus::PrintingSpaced || state == NoticeStatus::Printing) {
    status = kStatusPrinting, base = NoticeCode::Printing, letter = 'P', label = "[PRINTING]    ";
  } else if (state == NoticeStatus::Cancelled) {
    status = kStatusCancelled, base = NoticeCode::Cancelled, letter = 'C', label = "[CANCELED]    ";
  } else {
    status = kStatusPrintEnd, base = NoticeCode::PrintEnd, letter = 'E', label = "[PRINTEND]    ";
  }
  const Target t = TargetOf(port);
  const PageData d = PageDataOf(port, t, status == kStatusPrintEnd);
  if (FullTrace(port)) TracePage(port, letter, status, d, t.page);
  const int r = PstdStatusSendExW(t.printer, t.jobId, status, d.kind, d.words.data(), d.length, 0, 0);
  // Read before Answer runs, because ending the notice there could replace the error.
  const DWORD error = GetLastError();
  const NoticeResult result = Answer(port, r, error, base);
  // Set after unspaced states and failures too. After a Printing at tick 10000, a PrintingSpaced
  // at 11500 is left out and one at 12000 is sent.
  port->NoticeState.LastNoticeTick = GetTickCount();
  if (FullTrace(port)) Trace(port, (std::string("PPN SEND ") + label + "[%02d]      ").c_str(), r);
  return result;
}

// Single numbers are carved out of the ranges around them: 2032 gives 0x100000, 2033 gives 0x800
// and 2034 gives 0x400000. A number found in no list, such as the 0 of a port without a record,
// gives 0x2. When adding a number, check that no earlier test takes it first.
DWORD WarningStatusWord(DWORD k) {
  auto in = [k](std::initializer_list<DWORD> list) { return std::find(list.begin(), list.end(), k) != list.end(); };
  auto between = [k](DWORD a, DWORD b) { return k >= a && k <= b; };
  if (in({1001, 1002, 1028})) return 0x80;
  if (in({1010, 1011, 1043, 1047, 1062, 2020, 2034, 2100})) return 0x400000;
  if (in({1020, 1021, 1022, 1025, 1029})) return 0x8;
  if (in({1023, 1026, 1027, 1061, 1064, 1065, 1068, 1072, 1130}) || between(1074, 1079)) return 0x40;
  if (in({1024, 1048, 1063, 1067, 1070, 1071, 1080, 1090, 1091, 1120, 2010, 2200, 2300, 2310}) ||
      between(1040, 1042) || between(1044, 1046) || between(1050, 1055) || between(1096, 1098) ||
      between(2030, 2032) || between(2035, 2038) || between(2040, 2042) || between(2400, 2406))
    return 0x100000;
  if (between(1030, 1033)) return 0x40000;
  if (in({1060, 1066, 1069, 1073})) return 0x10;
  if (in({1092, 2000, 2001, 3020})) return 0x80000000u;
  if (in({1100, 1110})) return 0x20000000;
  if (k == 2033) return 0x800;
  if (in({3000, 3010})) return 0x200;
  if (in({5000, 5010, 5020, 5040, 5050})) return 0x40000000;
  return 0x2;
}

NoticeResult PpnSendWarning(PortInfo* port) {
  if (!port || NoNotice(port)) return NoticeResult::NotSent;
  if (TooSoon(port)) return NoticeResult::Sent;
  const Target t = TargetOf(port);
  const DWORD errKind = port->MsgRec ? port->MsgRec->Word(SndMsg::ErrKind) : 0;
  const DWORD status = WarningStatusWord(errKind);
  // These two numbers send no page data: the length becomes 0 and the data pointer null, and the
  // trace shows the message number instead of a page.
  const bool reprint = errKind == 1100 || errKind == 1110;
  std::array<char, 2048> text{};
  MakeWarnNoticeText(port, text.data());
  std::array<char, ktr::pstd::kProductFieldSize> product{};
  std::memcpy(product.data(), kProduct, sizeof kProduct - 1);
  const ktr::pstd::WarningBlock block{static_cast<std::uint16_t>(errKind), static_cast<std::uint16_t>(reprint ? 3 : 0),
                                      product.data()};
  PageData d;
  if (reprint) {
    d.length = 0;
  } else {
    d = PageDataOf(port, t, false);
  }
  if (FullTrace(port)) {
    if (reprint) {
      Trace(port, "PPN SEND [W] PrtStatus=[%08x]", static_cast<int>(status));
      Trace(port, "PPN SEND [W] MsgNo=[%04d]", static_cast<int>(errKind), TrcKind::Format | TrcKind::NoStamp);
    } else {
      TracePage(port, 'W', status, d, t.page);
    }
  }
  // The block and the text are passed as addresses of locals, and the block itself points at the
  // product field, so all three have to stay in place until the call returns.
  const int r = PstdStatusSendExW(t.printer, t.jobId, status, d.kind, d.length ? d.words.data() : nullptr, d.length,
                                  reinterpret_cast<ktr::pstd::Word>(&block),
                                  reinterpret_cast<ktr::pstd::Word>(text.data()));
  const DWORD error = GetLastError();
  const NoticeResult result = Answer(port, r, error, NoticeCode::Warning);
  port->NoticeState.LastNoticeTick = GetTickCount();
  if (FullTrace(port)) Trace(port, "PPN SEND [WARNING]     [%02d]      ", r);
  return result;
}

void PpnSendEnd(PortInfo* port) {
  if (!port || !(port->NoticeState.NoticeFlags & NoticeFlag::Running)) return;
  NoticeStateRecord& ns = port->NoticeState;
  const char16_t* printer = port->PrinterName ? port->PrinterName->c_str() : u"";
  DWORD jobId = port->JobId;
  DWORD papers = ns.PrtPapers;
  // The held job's own printer, id and paper count replace the port's together, so the count and
  // the end name the same job.
  if (ContJobEntry* e = HeldEntry(port)) {
    printer = e->PrinterName;
    jobId = e->JobId;
    papers = e->NoticeState.PrtPapers;
  }
  ns.NoticeFlags = 0;  // a failure below sends nothing more either
  if (papers != 0 && port->PortKind == 0) {
    if (FullTrace(port)) Trace(port, "PPN SEND [S] PrtPapers = [%04u]  ", static_cast<int>(papers));
    const std::uint32_t count = papers;
    const int r = PstdStatusSendExW(printer, jobId, 0, kNoticeKindPapers, &count, 4, 0, 0);
    const DWORD error = GetLastError();
    // Reported here and not through Answer, which would call this function again. Whatever the
    // result, the notice is still ended below.
    if (r != 0 && r != 1) ReportResult(port, NoticeCode::Papers, r, error);
    if (FullTrace(port)) Trace(port, "PPN SEND [PRTPAPERS]   [%02d]      ", r);
  }
  const int r = PstdNoticeEndW(printer, jobId);
  const DWORD error = GetLastError();
  // -1 gives 0xBF1 with the Windows error; any other result but 0 gives 0xBF0 with no error, as
  // the error says nothing then.
  if (r == -1)
    FormatNoticeError(port, NoticeCode::End + 1, error);
  else if (r != 0)
    FormatNoticeError(port, NoticeCode::End, 0);
  if (FullTrace(port)) Trace(port, "PPN END                [%02d]      ", r);
}

void FormatNoticeError(PortInfo* port, DWORD code, DWORD error) {
  if (!port) return;
  // Code 0xB11 with error 5 reads "0b11-00000005".
  const std::u16string text = Fmt("%04x-%08x", code, error);
  std::u16string jobText(TextOf(port->JobIdText, 10));
  // The port's job text belongs to the port's own job, so a held job is named by its id in eight
  // hex digits: 26 becomes "0000001a".
  if (ContJobEntry* e = HeldEntry(port)) jobText = Fmt("%08x", e->JobId);
  std::u16string printer, document;
  if (port->MsgRec) {
    printer = TextOf(port->MsgRec->Text(SndMsg::PrinterName), 260);
    document = TextOf(port->MsgRec->Text(SndMsg::DocumentName), 256);
  }
  const char16_t* strings[4] = {text.c_str(), printer.c_str(), document.c_str(), jobText.c_str()};
  DWORD e = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 0, strings, nullptr, &e);
}

void FormatProcText(PortInfo* port, std::span<const std::byte> data, SndMsgRec* view) {
  if (!port || !port->MsgRec) return;
  const SndMsgRec& rec = *port->MsgRec;
  const DWORD errKind = rec.Word(SndMsg::ErrKind);
  const DWORD subKind = rec.Word(SndMsg::SubKind);
  const std::uint8_t linkage = rec.Byte(SndMsg::MsgKind);
  std::u16string text;
  DWORD event = kEvent502;
  // QS is tested first, so a record with both bits set is written without "(Web)". Both kinds keep
  // event 502.
  if (linkage & ktr::sndmsg::Linkage::QS) {
    text = Fmt("%04d-%02d", errKind, subKind);
  } else if (linkage & ktr::sndmsg::Linkage::Web) {
    text = Fmt("%04d-%02d(Web)", errKind, subKind);
  } else {
    event = kEvent500;
    text = Fmt("%04d-%02d", errKind, subKind);
    // Number 1020, sub number 3 and a state of 2 give "1020-03(ON)". A state of 1 or 2 is compared
    // as a whole word, but for the error number just the low byte has to be 0xFF.
    if (view && view->Half(SndMsg::TlowProcState) != 0) {
      const WORD state = view->Half(SndMsg::TlowProcState);
      std::string word;
      if (state == 2)
        word = "ON";
      else if (state == 1)
        word = "OFF";
      else if ((state & 0xFF) == 0xFF)
        word = std::to_string(view->Word(SndMsg::TlowProcError));
      else
        word = "0";
      char line[64];
      std::snprintf(line, sizeof line, " TALLOW Process (%s)             ", word.c_str());
      TrcOut(port, line);
      text = Fmt("%04d-%02d(", errKind, subKind) + ktr::AnsiToWide(word) + u")";
    }
  }
  CopyText(port->CodeText, 16, text);
  const char16_t* strings[4] = {port->CodeText, port->EventStrings[1], port->EventStrings[2], port->EventStrings[3]};
  DWORD e = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, event, 0, 4, static_cast<DWORD>(data.size()), strings,
              data.empty() ? nullptr : data.data(), &e);
  if (view) {
    // Clearing the state keeps the next message from showing this one's outcome again unless the
    // sender sets it anew.
    view->SetHalf(SndMsg::TlowProcState, 0);
    view->SetWord(SndMsg::TlowProcError, 0);
  }
}

}  // namespace ktr::mon
