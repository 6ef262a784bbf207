// The start of a GR document: the spooler's job is opened and read, the
// port's per-job fields are reset, and the job is identified for the
// operator messages, the accounting, the banners and the print-status
// service. The start never fails the spooler's call: a failure marks the
// job, and the WritePort and EndDocPort workers drop its data and end it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/gr_kind.h"
#include "engine/gr_recfile.h"
#include "engine/gr_resend.h"
#include "mon-lib/chgaddr.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/kind_services.h"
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

namespace ktr::gr {

using namespace ktr::mon;

namespace {

// The printed-log area of the job being started: the newest queued job's
// while continuous sending keeps the conversation, else the port's.
CountAreaRecord* StartingJobCountArea(PortInfo* port) {
  if (ContSendActive(port) && port->JobCont && port->JobCont->Last) return &port->JobCont->Last->CountArea;
  return port->CountArea;
}

}  // namespace

std::u16string StripMachineName(std::u16string_view machine) {
  if (machine.size() >= 2 && machine[0] == u'\\' && machine[1] == u'\\') machine.remove_prefix(2);
  return machine.empty() ? std::u16string(kUnknown) : std::u16string(machine);
}

void StartDocWorker(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD, BYTE* docInfo) {
  const std::u16string_view name = TextOf(printerName ? printerName : u"");
  JobState& js = port->State;
  GrPortPart& part = Part(port);
  const GrJobLayout l = LayoutOf(port);
  bool failed = false;

  // The conversation is the job's from here: the watch thread gave it up,
  // so the job's identity is recorded after it.
  ThreadControlStartDoc(port, StartDocStep::TakeConversation);
  const bool connected = (js.SessionFlags & SessionFlags::Connected) != 0;

  // The printer's name and handle.
  port->JobId = jobId;
  CopyText(port->JobIdText, 10, Fmt("%08x", jobId));
  if (!OpenJobPrinter(port, name)) failed = true;
  HANDLE printer = port->PrinterHandle.get();

  // The job's own state; what belongs to an open printer connection (the
  // send buffer with its block size, the session flags) stays.
  part.SendFlush = part.ResendPending = part.FormChecked = 0;
  part.DataComplete = 0;
  part.Resend.reset();
  part.PageCount.reset();
  part.PageCarry.clear();
  part.AddrChanged = 0;
  if (!connected) {
    js.SessionFlags &= ~(SessionFlags::FileOpen | SessionFlags::Assigned);
    l.Data->Send.BlockBuffer.Release();
  }
  part.SendLen = part.SendPos = part.SendHasData = 0;
  part.SkipPaperSave = 1;
  part.MpyFlag = 0;
  part.CopyFlag = part.CopyCount = 0;
  part.BytesTaken = 0;
  part.CarryLen = part.HeldLen = 0;
  {
    DataCtl& d = *l.Data;
    d.Send.PrintData = nullptr;
    d.Send.PrintLength = 0;
    d.InBuf = l.InBuf;
    d.MoveBuf = l.MoveBuf;
    d.InBufSize = kDataBufferSize;
    d.PageLimit = 0;
  }
  js.RecFileFlags = 0;
  ThreadControlStartDoc(port, StartDocStep::ResetJobFigures);
  port->Conn.SockError = 0;

  {
    std::lock_guard lock(MonitorLock());
    ThreadControlStartDoc(port, StartDocStep::TakeSlot);
    ThreadControlStartDoc(port, StartDocStep::CheckTarget);
  }
  {
    std::lock_guard lock(MonitorLock());
    TakeJobTarget(port);
    std::memset(part.PaperCode, 0, sizeof part.PaperCode);
    part.PaperCodeStatus = 0;
    TakeSavedPaperCode(port);
  }

  // The spooler's record of the job.
  SpoolJob job;
  {
    std::lock_guard lock(MonitorLock());
    job = ReadSpoolJob(printer, jobId);
  }
  const std::u16string document = JobDocumentName(job, docInfo);

  SndMsgRec& rec = *port->MsgRec;
  StartJobMessages(port, name, jobId, job, document);
  // Under the release delay the job is ended in the spooler only when its
  // pages are out, while later jobs open records of their own: the record
  // stays with the job's queued slot.
  if (ContJobEntry* last = port->JobCont ? port->JobCont->Last : nullptr;
      last && ContSendActive(port) && port->MsgRec == &last->MsgRec)
    DmgrKeepWithEntry(port, *last);

  // The client's and this host's identity for the messages.
  const std::u16string hostName = StartJobClient(port, name, jobId, job, document, StartingJobCountArea(port));

  // The job's identity for the banners and the accounting.
  GrJobInfo& info = *l.JobInfo;
  info = GrJobInfo{};
  auto orUnknown = [](std::u16string_view s) { return s.empty() ? std::u16string_view(kUnknown) : s; };
  CopyText(info.UserName, 44, orUnknown(job.user));
  CopyText(info.DocumentName, 260, orUnknown(document));
  CopyText(info.PrinterName, 260, orUnknown(name));
  CopyText(info.MachineName, 260, StripMachineName(job.machine));
  info.Submitted = job.submitted;
  info.JobId = jobId;
  info.Flags = 0xFFFFFFFFu;  // new job: the banner choice is made from its header
  // The port's page count of a job starts without banner pages (a queued
  // job's slot starts so too).
  if (port->PageArea) *port->PageArea = {};

  if (port->Port().ChgPrtValid == 1 && port->RegOps && port->RegOps->ReadChangedAddress)
    port->RegOps->ReadChangedAddress(port);

  // The print-status record of the job.
  PsprRecord& pspr = *l.Pspr;
  pspr = PsprRecord{};
  pspr.Kind = 8;
  CopyText(pspr.LocalHost, 256, hostName);
  CopyText(pspr.UserName, 64, TextOf(rec.Text(SndMsg::UserName), 57));
  CopyText(pspr.DocumentName, 256, TextOf(rec.Text(SndMsg::DocumentName), 256));
  pspr.JobId = jobId;
  pspr.TotalPages = 0;

  // The job's error state starts clear (the job control does the same, and
  // more, for a port that keeps its conversation).
  port->Conn.SockError = 0;
  js.Pending = 0;
  js.Decision = 0;
  js.Switched = 0;
  ThreadControlStartDoc(port, StartDocStep::BeginJob);
  if (failed) {
    ThreadControlStartDoc(port, StartDocStep::FailedStart);
    js.Pending |= Pending::AbortJob;
  } else {
    js.SessionFlags |= SessionFlags::Started | SessionFlags::NoDataYet;
  }
  js.SessionFlags &= ~SessionFlags::PendingActions;
  if (!connected) port->CopyNo = 0;
  part.JobStartFlag = 1;
  MoveRestart(port, RestartState::Printing);
  // The job held here last, run again by the spooler after the operator's
  // resume (not restarted by the user): it goes on from the page after the
  // last one the printer printed, as a restart from that page does.
  const bool resumed = !failed && part.HeldJobId != 0 && part.HeldJobId == jobId && part.HeldPages > 0 &&
                       !ContSendActive(port) && !(GetSpoolJobStatus(port) & JOB_STATUS_RESTART);
  if (resumed) {
    js.PrintedPages = part.HeldPages;
    js.Decision = Decision::RestartFromPage5;
    rec.SetWord(SndMsgOfs::RestartPage, part.HeldPages + 1);
    TrcOut(port, "Resumed from page %04d           ", 0, TrcKind::Format, part.HeldPages + 1);
  }
  part.HeldJobId = 0;
  part.HeldPages = 0;
}

}  // namespace ktr::gr
