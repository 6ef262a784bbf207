/*
 * Turns a port's job events into calls of the print-status library's one entry. CallPsprSvc is the
 * way in: it sets up or drops the binding in the monitor's shared data, or picks the job's state
 * with GetPsprRec and lets WrtPsprLog build the record, make the call and trace it. JobStart has
 * to succeed first, because it stores the service's job id, which later records carry, and sets
 * the active flag. A later call that fails clears the flag. CallPsprSvc does not test that flag
 * for the later kinds, whereas PsprSendTimed does.
 */
#include "mon-lib/periphery/pspr.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/trace.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {

using periphery::HeldEntry;
using ktr::pspr::PsprRecord;

namespace {

// A NoticeToPage of this value leaves the range open; CalcPsprPage then puts AllPage in its place.
constexpr DWORD kToEnd = 0xFFFFFFFFu;
constexpr DWORD kEventsPrinting = 0x1000000;
constexpr DWORD kEventsTimed = 0x8000000;
constexpr DWORD kEventsProgress = 0x10;
constexpr DWORD kDefaultLogSize = 512;

// A TrcOn of 2 suppresses the service's trace lines.
bool FullTrace(const PortInfo* port) { return port->Port().TrcOn != 2; }

// Event 1000 of a binding that failed: the Windows error in decimal and the
// text (with its zero byte) as data.
void ReportBinding(const char* text) {
  // The error is read before anything else here can overwrite it.
  const std::u16string error = Fmt("%u", GetLastError());
  ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, error, text, static_cast<DWORD>(std::strlen(text) + 1));
}

// The event bit for an operator message: 1066 gives 0x40, and a kind not listed, including the 0
// of a port without a message record, gives 0x2.
DWORD MessageEvents(DWORD errKind) {
  switch (errKind) {
    case 1001:
    case 1002: return 0x20;
    case 1060:
    case 1066:
    case 1069:
    case 1073: return 0x40;
    case 1100: return 0x4000000;
    case 1110: return 0x2000000;
    default: return 0x2;
  }
}

// Held and unknown marks share the last result, so a job end carries exactly one event bit.
DWORD EndEvents(DWORD endMark) {
  if (endMark == PsprEnd::Printed) return 0x80;
  if (endMark == PsprEnd::Deleted) return 0x100;
  return 0x1;
}

// The spooler job's machine name without its leading "\" characters, and its
// submission time; empty and zero when the job cannot be read.
struct SpoolJobFacts {
  std::u16string machine;
  SYSTEMTIME submitted{};
};
SpoolJobFacts ReadJobFacts(PortInfo* port) {
  SpoolJobFacts f;
  HANDLE printer = port->PrinterHandle.get();
  if (!printer) return f;
  DWORD needed = 0;
  // The call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and to give the
  // size; any other outcome leaves the facts empty.
  if (GetJobW(printer, port->JobId, 1, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return f;
  // At least one whole structure, so that the memcpy below stays inside the buffer.
  std::vector<BYTE> buf(std::max<DWORD>(needed, sizeof(JOB_INFO_1W)));
  if (!GetJobW(printer, port->JobId, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return f;
  JOB_INFO_1W info;
  std::memcpy(&info, buf.data(), sizeof info);
  if (info.pMachineName) {
    std::u16string_view m = TextOf(reinterpret_cast<const char16_t*>(info.pMachineName));
    while (!m.empty() && m.front() == u'\\') m.remove_prefix(1);
    // The name still lies in buf, which is freed on return, so the text is copied here.
    f.machine = m;
  }
  f.submitted = info.Submitted;
  return f;
}

// Null before a successful Bind and after Release. The shared data keeps ownership, so the pointer
// holds only while the binding stays there.
PsprBinding* BindingOf(LocalMonInfo* mon) { return mon ? mon->ShareInfo.Pspr.get() : nullptr; }

void TraceCall(PortInfo* port, DWORD kind, DWORD endMark, const PsprRecord& r, DWORD errKind, int result,
               DWORD status) {
  if (!FullTrace(port)) return;
  char text[96];
  const int p = static_cast<int>(r.Page), c = static_cast<int>(r.CopyNo);
  switch (kind) {
    case PsprCall::JobStart:
      std::snprintf(text, sizeof text, "PST [START]  Ret %d[0x%x]          ", result, status);
      break;
    case PsprCall::ServiceEnd:
      std::snprintf(text, sizeof text, "PST [END  ]  Ret %d[0x%x]          ", result, status);
      break;
    case PsprCall::PrintingBegins:
      std::snprintf(text, sizeof text, "PST [WRT S]  Ret %d[0x%x]          ", result, status);
      break;
    case PsprCall::JobEnd: {
      const char letter = endMark == PsprEnd::Printed ? 'P' : endMark == PsprEnd::Deleted ? 'D' : 'H';
      std::snprintf(text, sizeof text, "PST [WRT E%c] P:%d C:%d Ret %d[0x%x] ", letter, p, c, result, status);
      break;
    }
    case PsprCall::Timed:
      std::snprintf(text, sizeof text, "PST [WRT U]  P:%d C:%d Ret %d[0x%x] ", p, c, result, status);
      break;
    case PsprCall::Message:
      std::snprintf(text, sizeof text, "PST [WRT M%04u] P:%d C:%d Ret %d[0x%x] ", errKind, p, c, result, status);
      break;
    default:
      std::snprintf(text, sizeof text, "PST [WRT P]  P:%d C:%d Ret %d[0x%x] ", p, c, result, status);
      break;
  }
  TrcOut(port, text);
}

}  // namespace

std::u16string PsprLogPath(const PortInfo* port) { return PortFolder(port) + u"\\ZT4KPSPR.LOG"; }

// Holding a queued job is not enough: its own state is used only once its DataComplete flag is
// set, until then the port's. ProgressAtStart lies outside the range and takes the port's state as
// well.
NoticeStateRecord* GetPsprRec(PortInfo* port, DWORD kind) {
  if (!port || kind == PsprCall::Bind || kind == PsprCall::Release) return nullptr;
  if (kind >= PsprCall::Timed && kind <= PsprCall::Progress) {
    ContJobEntry* e = HeldEntry(port);
    if (e && (e->Flags & ContJobFlags::DataComplete)) return &e->NoticeState;
  }
  return &port->NoticeState;
}

// The qualified name reaches the free function; unqualified, this member would hide it.
bool KindEngine::CalcPsprPage(PortInfo& port, DWORD kind, DWORD endMark, PsprRecord& record) {
  return ktr::mon::CalcPsprPage(&port, kind, endMark, record);
}

// Under continuous sending the pages in JobCont->PrintedPage are taken off the port's position: 12
// printed with 8 done before gives 4, cut to 3 when the job has 3 pages and its total may be used.
// On false, the caller's page is not written.
bool PsprPageFigure(PortInfo* port, DWORD* page) {
  DWORD p = port->State.PrintedPages;
  ContJobEntry* e = HeldEntry(port);
  if (ContSendActive(port)) {
    if (!e) return false;
    const DWORD done = port->JobCont->PrintedPage;
    // Both figures are unsigned, so a position behind the done count would wrap without this test.
    p = p > done ? p - done : 0;
    // JobPages serves as the upper limit only when the entry's data is complete, or when the entry
    // is in progress, names a record file and the port has none open.
    const bool takesTotal = (e->Flags & ContJobFlags::DataComplete) ||
                            ((e->Flags & ContJobFlags::InProgress) && !port->RecFile && e->RecFileName[0] != u'\0');
    if (p > e->JobPages && takesTotal) p = e->JobPages;
  }
  *page = p;
  return true;
}

// Fewer than two copies give copy 0 and the plain page figure. With more, the position over all
// copies is reduced to a page within the current copy. A false return leaves the record untouched.
bool CalcPsprPage(PortInfo* port, DWORD kind, DWORD endMark, PsprRecord& record) {
  DWORD p = 0;
  if (!PsprPageFigure(port, &p)) return false;
  ContJobEntry* e = HeldEntry(port);
  DWORD c = 0;
  if (port->CopyCount >= 2) {
    const SndMsgRec* rec = e ? &e->MsgRec : port->MsgRec;
    const DWORD allPage = rec ? rec->Word(SndMsg::AllPage) : 0;
    const DWORD total = e ? std::max<DWORD>(e->Copies, 1) : port->CopyCount;
    c = port->CopyNo;
    // With 5 pages a copy, position 7 becomes page 2. Position 10 in the last copy would become 0
    // and is set back to 5. The zero test of allPage also keeps the division valid.
    if (c != 0 && allPage != 0) {
      p %= allPage;
      if (p == 0 && c == total) p = allPage;
    }
    if (kind == PsprCall::JobEnd && endMark == PsprEnd::Printed && p < allPage && rec) {
      // A job reported as printed whose figure is below AllPage gets the size of its notice range
      // and the last copy instead: from page 3 to the open end of 10 pages gives 10 - 3 + 1 = 8.
      const DWORD from = rec->Word(SndMsg::NoticeFromPage);
      const DWORD to = rec->Word(SndMsg::NoticeToPage);
      const DWORD last = to != kToEnd ? to : allPage;
      c = total;
      p = (last > from ? last - from : 0) + 1;  // never below one page
    }
  }
  record.Page = p;
  record.CopyNo = c;
  return true;
}

// Returns -1 without a call when nothing is bound. The status is zeroed first, so it is defined on
// that path too; a null status pointer is redirected to a local.
int WrtPsprLog(PortInfo* port, DWORD kind, DWORD endMark, NoticeStateRecord& state, DWORD* status) {
  PsprBinding* b = BindingOf(port->MonInfo);
  DWORD ignored = 0;
  if (!status) status = &ignored;
  *status = 0;
  if (!b || b->PsprBound != 1 || !b->PsprSvcCom) return -1;
  // The state's address tells whose job this is: if it is not the port's own, the held job's
  // message record is used, so that the id and the texts belong to the same job.
  ContJobEntry* e = kind >= PsprCall::Timed && kind <= PsprCall::Progress && &state != &port->NoticeState
                        ? HeldEntry(port)
                        : nullptr;
  SndMsgRec* rec = e ? &e->MsgRec : port->MsgRec;
  PsprRecord r{};
  r.PsprId = state.PsprId;
  // The record points into these three locals, so they have to live until the library call
  // returns. The extra zero byte keeps a message of full width terminated.
  std::array<char, ktr::sndmsg::Width::MsgText + 1> message{};
  std::u16string machine, logPath;
  if (rec) {
    r.HostAddr = rec->Word(SndMsg::HostAddr);
    r.JobId = rec->Word(SndMsg::JobID);
    r.PrinterName = rec->Text(SndMsg::PrinterName);
    r.DocumentName = rec->Text(SndMsg::DocumentName);
    r.UserName = rec->Text(SndMsg::UserName);
  }
  DWORD errKind = 0;
  switch (kind) {
    case PsprCall::JobStart: {
      const SpoolJobFacts facts = ReadJobFacts(port);
      if (rec) r.PrtClt = rec->Text(SndMsg::PrtClt);
      machine = facts.machine;
      // The client name from the message record stands in when the spooler gives no machine name.
      r.MachineName = machine.empty() ? r.PrtClt : machine.c_str();
      r.Submitted = facts.submitted;
      if (port->Port().PsprStatus & PsprSetting::KeepsLog) {
        logPath = PsprLogPath(port);
        r.LogPath = logPath.c_str();
        r.LogSize = port->Port().PsprLogSize ? port->Port().PsprLogSize : kDefaultLogSize;
        r.KeepLog = 1;
      }
      break;
    }
    case PsprCall::PrintingBegins:
      r.Events = kEventsPrinting;
      break;
    case PsprCall::JobEnd:
      r.Events = EndEvents(endMark);
      break;
    case PsprCall::Timed:
      r.Events = kEventsTimed;
      break;
    case PsprCall::Message:
      if (rec) {
        errKind = rec->Word(SndMsg::ErrKind);
        r.ErrKind = errKind;
        r.SubKind = rec->Word(SndMsg::SubKind);
        const std::string_view text = rec->AnsiView(SndMsg::MsgText, ktr::sndmsg::Width::MsgText);
        std::memcpy(message.data(), text.data(), std::min(text.size(), message.size() - 1));
        r.MsgText = message.data();
      }
      r.Events = MessageEvents(errKind);
      break;
    case PsprCall::Progress:
    case PsprCall::ProgressAtStart:
      r.Events = kEventsProgress;
      break;
    default:
      break;
  }
  // Kinds 6 to 9 get page and copy figures; ProgressAtStart is 10 and keeps the zeros. The port's
  // engine comes first, then the general one, then the plain calculation.
  if (kind >= PsprCall::JobEnd && kind <= PsprCall::Progress) {
    if (KindEngine* engine = port->Engine ? port->Engine : Engine())
      engine->CalcPsprPage(*port, kind, endMark, r);
    else
      CalcPsprPage(port, kind, endMark, r);
  }
  // ProgressAtStart is a distinction of this side only; the library receives it as ordinary
  // progress.
  const DWORD code = kind == PsprCall::ProgressAtStart ? ktr::pspr::Code::Progress : kind;
  const int result = b->PsprSvcCom(code, &r, status);
  // The library hands out the id in the record at the start; it is kept because each later record
  // of the job is built from this state.
  if (kind == PsprCall::JobStart && result >= 0) state.PsprId = r.PsprId;
  TraceCall(port, kind, endMark, r, errKind, result, *status);
  return result;
}

// False does not always mean an error: JobStart also returns it when the port's setting does not
// ask for the service. Bind returns true for a missing library.
bool CallPsprSvc(PortInfo* port, DWORD kind, DWORD endMark, LocalMonInfo* mon) {
  LocalMonInfo* monitor = port ? port->MonInfo : mon;
  if (!monitor) {
    ReportBinding("ZT4KPSPR-ExtAdrGet FALT");
    return false;
  }
  MonShareInfo& share = monitor->ShareInfo;
  if (kind == PsprCall::Bind) {
    // The binding is completed aside and published last, so the shared data never holds one
    // without its entry; either failure drops an earlier binding too.
    auto binding = std::make_shared<PsprBinding>();
    binding->Library = LoadedLibrary(LoadLibraryA(ktr::pspr::kLibraryName));
    if (!binding->Library) {
      share.Pspr.reset();  // not installed: the service stays off
      return true;
    }
    binding->PsprSvcCom = reinterpret_cast<ktr::pspr::PFN_PsprSvcCom>(
        GetProcAddress(binding->Library.get(), ktr::pspr::kEntry));
    if (!binding->PsprSvcCom) {
      ReportBinding("ZT4KPSPR-GetProcAddr FALT");
      share.Pspr.reset();
      return false;
    }
    binding->PsprBound = 1;
    share.Pspr = std::move(binding);
    return true;
  }
  if (kind == PsprCall::Release) {
    share.Pspr.reset();
    return true;
  }
  if (!port) return false;
  NoticeStateRecord* state = GetPsprRec(port, kind);
  if (!state) return false;
  const PsprBinding* b = share.Pspr.get();
  if (kind == PsprCall::JobStart) {
    // Cleared before the tests below, so that a job the service does not follow cannot inherit the
    // id or the active flag of the one before.
    state->PsprId = 0;
    state->PsprTick = 0;
    state->PsprFlags = 0;
    if (!(port->Port().PsprStatus & PsprSetting::Used)) return false;
    if (!b || b->PsprBound != 1) {
      if (FullTrace(port)) TrcOut(port, "PST [zt4kpspr Non-Load] ");
      return false;
    }
    if (WrtPsprLog(port, kind, endMark, *state, nullptr) != 0) return false;
    state->PsprFlags |= kPsprActive;
    return true;
  }
  if (!b || b->PsprBound != 1) return false;
  if (WrtPsprLog(port, kind, endMark, *state, nullptr) == 0) return true;
  // The end goes straight to WrtPsprLog, so a failing end cannot lead to another one, and a failed
  // ServiceEnd is not repeated.
  state->PsprFlags &= ~kPsprActive;
  if (kind != PsprCall::ServiceEnd) WrtPsprLog(port, PsprCall::ServiceEnd, 0, *state, nullptr);
  return false;
}

void PsprSendTimed(PortInfo* port) {
  if (!port) return;
  NoticeStateRecord* state = GetPsprRec(port, PsprCall::Timed);
  const DWORD setting = port->Port().PsprStatus;
  if (!state || !(state->PsprFlags & kPsprActive) || (setting & PsprSetting::NoTimed)) return;
  const bool spaced = (setting & PsprSetting::TimedInterval) != 0;
  // Tick 0 means nothing was sent yet, so the first update goes out at once. With an interval of
  // 3000, an update at tick 10000 holds back the next until 13000.
  if (spaced && state->PsprTick != 0 &&
      ktr::TickElapsed(state->PsprTick, GetTickCount()) < port->Port().PsprPupInterval)
    return;
  // A failed update has already ended the service's job, so neither the tick nor the progress call
  // follows.
  if (!CallPsprSvc(port, PsprCall::Timed, 0)) return;
  if (spaced) state->PsprTick = GetTickCount();
  CallPsprSvc(port, PsprCall::Progress, 0);
}

}  // namespace ktr::mon
