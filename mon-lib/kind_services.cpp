/*
 * Prepares a port for a print job: it reads the job from the spooler, opens the printer and fills
 * the records that messages, accounting, the printed log and the print-status service draw on.
 * ReadSpoolJob's result feeds JobDocumentName, StartJobMessages and StartJobClient, and the last
 * two write into the same port->MsgRec. OpenJobPrinter comes before StartJobMessages, which needs
 * the printer name for the status notice. StartJobMessages comes before StartJobClient, which
 * reads the notice state the former resets. GetJobTotalPage later falls back on the page count
 * stored at the start.
 */
#include "mon-lib/kind_services.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/sndmsg/sndmsg.h"
#include "mon-lib/start.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/net/net.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {
namespace {

// A null string from the spooler becomes an empty one.
std::u16string Text(LPWSTR s) { return s ? std::u16string(TextOf(reinterpret_cast<const char16_t*>(s))) : u""; }

// The level-1 record of a job, empty when it cannot be read.
std::vector<BYTE> ReadJobInfo1(HANDLE printer, DWORD jobId) {
  DWORD needed = 0;
  // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER, which
  // delivers the size; any other outcome counts as unreadable.
  if (GetJobW(printer, jobId, 1, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
  // Never smaller than the fixed structure, so callers can copy a whole JOB_INFO_1W out of a
  // non-empty result. The strings it points to lie in the same buffer.
  std::vector<BYTE> buf(std::max<DWORD>(needed, sizeof(JOB_INFO_1W)));
  if (!GetJobW(printer, jobId, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return {};
  return buf;
}

void Event300(DWORD error) {
  DWORD r = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent300, 0, 0, sizeof error, nullptr, &error, &r);
}

}  // namespace

// A null handle or an unreadable job gives a result with found still false; callers test that
// before they use raw.
SpoolJob ReadSpoolJob(HANDLE printer, DWORD jobId) {
  SpoolJob job;
  if (!printer) return job;
  std::vector<BYTE> buf = ReadJobInfo1(printer, jobId);
  if (buf.empty()) return job;
  JOB_INFO_1W info;
  std::memcpy(&info, buf.data(), sizeof info);
  job.found = true;
  job.document = Text(info.pDocument);
  job.user = Text(info.pUserName);
  job.machine = Text(info.pMachineName);
  job.jobId = info.JobId;
  job.totalPages = info.TotalPages;
  job.submitted = info.Submitted;
  // Moving the vector keeps its storage, so the string pointers inside the raw record stay valid
  // for StartJobClient. A copy of raw would still point into the original's buffer.
  job.raw = std::move(buf);
  return job;
}

// The spooler's name wins, even when empty; docInfo is consulted only for a job that was not found
// and must then be a level-1 structure.
std::u16string JobDocumentName(const SpoolJob& job, const BYTE* docInfo) {
  if (job.found) return job.document;
  if (!docInfo) return {};
  DOC_INFO_1W doc;
  std::memcpy(&doc, docInfo, sizeof doc);
  return Text(doc.pDocName);
}

// The name is published under the monitor lock before the open and withdrawn again if the open
// fails, so a port without an open printer keeps no name. The open itself runs outside the lock.
bool OpenJobPrinter(PortInfo* port, std::u16string_view printer) {
  {
    std::lock_guard lock(MonitorLock());
    port->PrinterName = std::u16string(printer);
  }
  const std::u16string name(printer);
  if (port->PrinterHandle.Open(name.c_str())) return true;
  // The error is read before the trace and lock calls can replace it; error 5 gives the text
  // "STD-OP-5".
  const std::u16string text = Fmt("STD-OP-%d", static_cast<int>(GetLastError()));
  TrcErrDump(port, port->JobId, name.empty() ? kUnknown : name.c_str(), kUnknown, text.c_str(), nullptr, 0,
             kEvent1000);
  std::lock_guard lock(MonitorLock());
  port->PrinterName.reset();
  return false;
}

// Copies the port's current address settings into the job block, which must exist already. The
// job's target is then separate from the port's settings, and TakeChangedAddress adds the
// alternative printer name to the same snapshot.
void TakeJobTarget(PortInfo* port) {
  ConnSnapshot& t = port->Job->Target;
  std::memcpy(t.TargetAddress, port->Port().IPAddress, sizeof t.TargetAddress);
  t.TargetLogicalPrint = port->Port().LogicalPrint;
  t.TargetPortNumber = port->Common().PortNumber;
  t.TargetResetTime = port->Common().ResetTime;
  t.TargetAddrKind = port->Port().IPAddressKind;
}

// Returns the first IPv4 address of this host, or 0 if there is none. The host name is stored
// before the lookup, so it is available even when the result is 0; only a failing gethostname
// leaves it untouched.
DWORD LocalIPv4(std::string* hostName) {
  char host[256] = {};
  if (winsock::gethostname(host, sizeof host) != 0) {
    Event300(static_cast<DWORD>(winsock::WSAGetLastError()));
    return 0;
  }
  *hostName = host;
  winsock::addrinfo hints{};
  hints.ai_family = winsock::AF_INET;
  winsock::addrinfo* list = nullptr;
  if (winsock::getaddrinfo(host, nullptr, &hints, &list) == 0 && list) {
    DWORD address = 0;
    for (winsock::addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family != winsock::AF_INET || !a->ai_addr) continue;
      const auto* in = reinterpret_cast<const winsock::sockaddr_in*>(a->ai_addr);
      // The bytes are copied in network order, without conversion.
      std::memcpy(&address, &in->sin_addr, sizeof address);
      break;
    }
    winsock::freeaddrinfo(list);
    return address;
  }
  // The second lookup only decides whether to report: a host that resolves in another address
  // family returns 0 without an event, while one that does not resolve at all writes event 300.
  hints.ai_family = winsock::AF_UNSPEC;
  list = nullptr;
  const int anyResult = winsock::getaddrinfo(host, nullptr, &hints, &list);
  if (list) winsock::freeaddrinfo(list);
  if (anyResult != 0) Event300(static_cast<DWORD>(anyResult));
  return 0;
}

void StartJobMessages(PortInfo* port, std::u16string_view printer, DWORD jobId, const SpoolJob& job,
                      const std::u16string& document) {
  SndMsgRec& rec = *port->MsgRec;
  CopyText(rec.Text(SndMsg::PrinterName), 260, printer);
  CopyText(rec.Text(SndMsg::DocumentName), 256, document);
  // The job's status notice starts for a job whose printer is known; the
  // library may rename the document for its notices (in its own copy).
  port->NoticeState.NoticeFlags = 0;
  // The name is missing after a failed OpenJobPrinter; the flags cleared above then stay 0 and
  // StartJobClient marks the notice inactive.
  if (port->PrinterName) {
    std::vector<char16_t> noticeDocument(document.begin(), document.end());
    // Zero-filled to at least 257 characters, and always with room for a terminator: a
    // 10-character name gives 257, a 300-character name 301.
    noticeDocument.resize(std::max<std::size_t>(document.size() + 1, 257), u'\0');
    PpnStart(port, port->PrinterName->c_str(), jobId, 0, noticeDocument);
  }
  CopyText(rec.Text(SndMsg::UserName), 57, job.user);
  // A job whose page total is still 0 counts as one page, so the fallback in GetJobTotalPage
  // starts at 1 or more.
  rec.SetWord(SndMsg::AllPage, std::max<DWORD>(job.totalPages, 1));
  CopyText(rec.Text(SndMsg::MsgClt1), 256, TextOf(port->Port().MsgAddress, 260));
  // Eight characters and the terminator, for example "09:05:03".
  CopyText(rec.Text(SndMsg::SubmitTime), 9,
           Fmt("%02d:%02d:%02d", job.submitted.wHour, job.submitted.wMinute, job.submitted.wSecond));
  rec.SetWord(SndMsg::JobID, jobId);
  CopyText(rec.Text(SndMsg::PortName), ktr::sndmsg::Width::PortName / 2, port->PortName);
  // The document manager keeps a record of the job while its libraries are
  // bound; without them the port has no document-manager record.
  if (DmgrBound() == 1)
    DmgrJobStart(port);
  else
    port->DmgrState = 0;
}

std::u16string StartJobClient(PortInfo* port, std::u16string_view printer, DWORD jobId, const SpoolJob& job,
                              const std::u16string& document, CountAreaRecord* count) {
  SndMsgRec& rec = *port->MsgRec;
  std::string host;
  // This call also fills host, so it must precede the conversion to hostName, which the accounting
  // and printed log reuse below.
  rec.SetWord(SndMsg::HostAddr, LocalIPv4(&host));
  const std::u16string hostName = ktr::Utf8ToWide(host);
  CopyText(rec.Text(SndMsg::PrtClt), 256, hostName);
  GetMsgDest(port);
  // raw is empty for a job that was not found, and copying a structure out of it would read past
  // its end.
  if (job.found) {
    JOB_INFO_1W info;
    std::memcpy(&info, job.raw.data(), sizeof info);
    SetMsgBody(port, &info);
  }
  CopyText(rec.Text(SndMsg::LogFolder), 256, MonitorFolder(port));
  // The senders show the job's status notice only while it runs, with the
  // pages it covers.
  if (port->NoticeState.NoticeFlags & NoticeFlag::Running) {
    rec.SetWord(SndMsg::NoticeActive, 1);
    rec.SetWord(SndMsg::NoticeFromPage, port->NoticeState.NoticeFromPage);
    rec.SetWord(SndMsg::NoticeToPage, port->NoticeState.NoticeToPage);
  } else {
    rec.SetWord(SndMsg::NoticeActive, 0);
  }
  // The library's job-information area: the job's accounting texts, its
  // start time and outcome letter, its first page group.
  if (port->LibWork) {
    StartJobAccounting(*port->LibWork, job.user, printer, hostName, document);
    port->PageList = &port->LibWork->PageGroups;  // the job's groups start again
    // A job number of 0 leaves the area's previous number in place.
    if (jobId != 0) port->LibWork->JobId = jobId;
    port->LibWork->TotalPages = std::max<DWORD>(job.totalPages, 1);
  }
  // The job's printed-log texts; its figures start again.
  if (count) StartJobPrintedLog(*count, hostName, job.user, jobId, document);
  // The print-status service is told of the job's start, then that it
  // prints, then its progress; each only after the one before went.
  if (CallPsprSvc(port, PsprCall::JobStart, 0) && CallPsprSvc(port, PsprCall::PrintingBegins, 0))
    CallPsprSvc(port, PsprCall::ProgressAtStart, 0);
  return hostName;
}

// Records the printer address from the operator's reply as the job's alternative target and marks
// the change as pending. In an active continuous send the ring entries are flagged too.
void TakeChangedAddress(PortInfo* port, const SndMsgRec& record) {
  port->State.Switched = 1;
  port->Conn.AltNamePending = 1;
  ConnSnapshot& t = port->Job->Target;
  std::memset(t.AltPrinterName, 0, sizeof t.AltPrinterName);
  std::memcpy(t.AltPrinterName, record.Bytes + SndMsg::ChgAddress, sizeof t.AltPrinterName);
  // The reply's field may fill the whole array, so the last character is forced to be the
  // terminator.
  t.AltPrinterName[255] = u'\0';
  if (ContSendActive(port) && port->JobCont && port->JobCont->Cur) {
    JobContBase& jc = *port->JobCont;
    jc.Cur->Flags |= ContJobFlags::AddrChanged;
    // The current entry gets AddrChanged in either case; the following one gets it only when
    // ChgPrtValid is 1.
    NextInRing(jc, jc.Cur)->Flags |=
        port->Port().ChgPrtValid == 1 ? ContJobFlags::AddrChanged : ContJobFlags::AddrChangedOther;
  }
}

// Combines the page count stored at the start with the spooler's present figures, and returns the
// stored count when the printer is not open or the job cannot be read.
DWORD GetJobTotalPage(PortInfo* port) {
  if (!port || !port->MsgRec) return 0;
  const DWORD fallback = port->MsgRec->Word(SndMsg::AllPage);
  if (!port->PrinterHandle) return fallback;
  const std::vector<BYTE> buf = ReadJobInfo1(port->PrinterHandle.get(), port->JobId);
  if (buf.empty()) return fallback;
  JOB_INFO_1W job;
  std::memcpy(&job, buf.data(), sizeof job);
  if (job.TotalPages < fallback) {
    // A total below the stored count is taken as pages remaining, so the printed ones are added:
    // stored 10, total 4, printed 6 gives 10. The sum may stay below the stored count; only a sum
    // of 0 falls back to it.
    const DWORD sum = job.PagesPrinted + job.TotalPages;
    return sum != 0 ? sum : fallback;
  }
  if (job.TotalPages > fallback) return job.TotalPages;
  return fallback;
}

void SetLoadParam(PortInfo* port, const std::vector<std::pair<std::string, int>>& rows, bool owned) {
  if (!port->LoadParam) return;
  LoadParamArea& area = *port->LoadParam;
  // Every entry is reset first, so a shorter list leaves nothing of the previous one behind; rows
  // beyond the area's capacity are dropped.
  for (LoadParamEntry& e : area.Entries) e = LoadParamEntry{};
  std::size_t i = 0;
  for (const auto& [text, kind] : rows) {
    if (i >= area.Entries.size()) break;
    LoadParamEntry& e = area.Entries[i++];
    e.Kind = 1;
    // Narrowed to a signed byte, so the row's number has to lie between -128 and 127 to be kept
    // unchanged.
    e.Number = static_cast<std::int8_t>(kind);
    e.Owned = owned ? 1 : 0;
    e.Text = text;
  }
}

}  // namespace ktr::mon
