// The start of a J document: the spooler's job is opened and read, the J
// work area is reset for the new job, and the job is identified for the
// operator messages, the accounting and the print-status service. The start
// never fails the spooler's call: a failure marks the job, and WritePort and
// EndDocPort only finish it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/j_job.h"
#include "engine/j_kind.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/recovery.h"
#include "mon-lib/sndmsg/sndmsg.h"
#include "mon-lib/start.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/sync/thread.h"

namespace ktr::j {

using namespace ktr::mon;

namespace {

// The port's paper code from the recovery store into the parser and the
// port's kept paper; false when the store has none for the printer.
bool TakeRecoveryPaper(PortInfo* port, bool connected) {
  const std::u16string folder(TextOf(port->Common().SpoolDir, 256));
  const std::u16string key(TextOf(port->Job->Target.TargetAddress, 256));
  if (!ReadRecoveryIni(port, folder.c_str(), key.c_str())) return false;
  std::array<std::uint8_t, kPaperRecordSize> code{};
  std::memcpy(code.data(), port->State.PrinterCode, kPaperRecordSize);
  SetParserPaper(JobOf(port).Parse, code);
  if (!connected) Part(port).KeptPaper = code;
  return true;
}

}  // namespace

void JStartDocWorker(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD, BYTE* docInfo) {
  const std::u16string_view name = TextOf(printerName ? printerName : u"");
  JobState& js = port->State;
  JPortPart& part = Part(port);
  JJobState& j = JobOf(port);
  bool failed = false;

  // The conversation is the job's from here: the watch thread gave it up,
  // so the job's identity is recorded after it.
  ThreadControlStartDoc(port, StartDocStep::TakeConversation);
  // The printer's name and handle.
  port->JobId = jobId;
  if (!OpenJobPrinter(port, name)) failed = true;
  const bool connected = (js.SessionFlags & SessionFlags::Connected) != 0;
  if (!connected) {
    j.WorkArea.PrtInfo = {};
    js.Switched = 0;
  }

  // The J work area for the new job.
  ResetParseState(j.Parse, j.ParseBuffers);
  ResetSendControl(j.Send);
  j.Parse.NoResendCtrlData = port->Port().NoResendCtrlData;
  j.CurrentParse = &j.Parse;
  j.ResendState = 0;
  j.ResendFirstPage = j.ResendLastPage = 0;
  j.ResendOffset = 0;
  j.RecordBytes = 0;
  js.RecFileFlags = 0;
  ThreadControlStartDoc(port, StartDocStep::ResetJobFigures);
  j.WorkArea.ReplyFlag1 = j.WorkArea.ReplyFlag2 = 0;
  port->Conn.AltNamePending = 0;
  j.HeadBytes = 0;
  j.ParseErrorWord = 0;
  j.LastSentPage = 0;
  j.EndMsgKind = 0;
  j.FormMsgRestart = 0;
  if (port->Port().TrcOn != 2) {
    char line[48];
    std::snprintf(line, sizeof line, "My thread is 0x%08X", static_cast<unsigned>(ktr::CurrentThreadId()));
    TrcOut(port, Pad33(line).c_str());
  }
  CopyText(port->JobIdText, 10, Fmt("%08x", jobId));

  {
    std::lock_guard lock(MonitorLock());
    ThreadControlStartDoc(port, StartDocStep::TakeSlot);
    // What the job control runs on the port here leaves the job's reset work area as it is.
    JSaveJobState(port, true);
    ThreadControlStartDoc(port, StartDocStep::CheckTarget);
    JSaveJobState(port, false);
  }
  {
    std::lock_guard lock(MonitorLock());
    TakeJobTarget(port);
    if (!TakeRecoveryPaper(port, connected)) part.KeptPaper = {};
  }

  // The spooler's record of the job (a substitute when it cannot be read).
  SpoolJob job;
  {
    std::lock_guard lock(MonitorLock());
    job = ReadSpoolJob(port->PrinterHandle.get(), jobId);
  }
  const std::u16string document = JobDocumentName(job, docInfo);

  SndMsgRec& rec = *port->MsgRec;
  StartJobMessages(port, name, jobId, job, document);
  // This host's identity: the job's client in the messages and the
  // accounting is the spooler's machine, never a text of the job's data.
  const std::u16string hostName = StartJobClient(port, name, jobId, job, document, port->CountArea);
  if (port->LibWork) port->LibWork->JobLetter = u'O';
  {
    ConnSnapshot& t = port->Job->Target;
    std::memset(t.AltPrinterName, 0, sizeof t.AltPrinterName);
    CopyText(t.AltPrinterName, 256, name.substr(0, 255));
  }

  if (port->Port().ChgPrtValid == 1 && port->RegOps && port->RegOps->ReadChangedAddress)
    port->RegOps->ReadChangedAddress(port);

  JPsprRec& pspr = j.Pspr;
  pspr = JPsprRec{};
  pspr.Kind = 8;
  CopyText(pspr.LocalHost, 256, hostName);
  CopyText(pspr.UserName, 64, TextOf(rec.Text(SndMsg::UserName), 57));
  CopyText(pspr.DocumentName, 256, TextOf(rec.Text(SndMsg::DocumentName), 256));
  pspr.JobId = jobId;

  ThreadControlStartDoc(port, StartDocStep::BeginJob);
  if (failed) {
    ThreadControlStartDoc(port, StartDocStep::FailedStart);
    js.Pending |= Pending::AbortJob;
  }
  port->CopyNo = 0;
  port->CopyCount = 0;
  if (!connected) part.KeptFormMark = 0;
  part.KeptEntry = port->JobCont ? port->JobCont->Last : nullptr;
  js.SessionFlags &= ~kFlagEndDocReached;
  if (!failed) js.SessionFlags |= SessionFlags::Started | SessionFlags::NoDataYet;
  j.CgPreloadState.fill(0);
  j.CgPreload = {};
  j.CgPreloadDone = false;
}

}  // namespace ktr::j
