// The start of a LAN-option document: the spooler's printer is opened, the
// port's per-job state and the kind's work record are reset, the spooler job
// is read into the sender message record and the job's records, and the port
// is armed for the first data block. A failure never fails StartDocPort: it
// leaves the abort mark, so that WritePort drops the data and EndDocPort ends
// the job.
#include <cstring>
#include <mutex>
#include <string>

#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/lanopt/lan_kind.h"
#include "mon-lib/trace.h"
#include "platform/spooler/winspool.h"

namespace ktr::lanopt {

using namespace ktr::mon;

namespace {

// The end of a document name that the special printer control library marks
// its handshake documents with.
constexpr char16_t kHandshakeMark[] = {0x01, 0x09, 0x09, 0x06};

bool IsHandshakeDocument(std::u16string_view name) {
  return name.size() >= 4 && name.substr(name.size() - 4) == std::u16string_view(kHandshakeMark, 4);
}

bool PrinterIsDirect(PortInfo& port, std::u16string_view printer) {
  const std::u16string name(printer);
  const std::vector<BYTE> info = MakePrtEventText(&port, port.PrinterHandle.get(), name.c_str());
  if (info.size() < sizeof(PRINTER_INFO_2W)) return false;
  PRINTER_INFO_2W p2;
  std::memcpy(&p2, info.data(), sizeof p2);
  return (p2.Attributes & PRINTER_ATTRIBUTE_DIRECT) != 0;
}

}  // namespace

void LanStartDocWorker(PortInfo& port, const char16_t* printerName, DWORD jobId, DWORD, BYTE* docInfo) {
  const std::u16string_view name = TextOf(printerName ? printerName : u"");
  JobState& js = port.State;
  LanPortPart& part = PartOf(port);
  LanJobState& j = JobOf(port);
  bool failed = false;

  // With a release delay the printer session of the jobs before may still
  // be open: the job takes it from the watch thread (and, while the jobs
  // before hold the most unfinished jobs, waits for one to end).
  ThreadControlStartDoc(&port, StartDocStep::TakeConversation);
  const bool carried = (js.SessionFlags & SessionFlags::Connected) != 0;
  port.JobId = jobId;
  if (!OpenJobPrinter(&port, name)) failed = true;
  ThreadControlStartDoc(&port, StartDocStep::ResetJobFigures);

  // The kind's work record for the new job.
  j.Work.ClearHeader(false, false);
  j.Work.SendBuffer = j.SendBuffer.data();
  j.Work.BufferSize = kLanBufferSize;
  j.Work.ResumePage = 0;
  j.Work.MaxRequest = kLanDefaultRequestSize;
  j.Send.PrintData = nullptr;
  j.Send.PrintLength = 0;
  // A session carried over keeps the printer's status and counters: its
  // next reply counts the pages printed since the last one.
  if (!carried) {
    j.WorkArea.Status = {};
    j.WorkArea.Counters = {};
    j.WorkArea.PrevStatus = {};
    j.WorkArea.PrevCounters = {};
    port.Conn.AltNamePending = 0;
  }
  part.Discard = false;
  part.FormatError = 0;
  part.LastWas1110 = 0;
  part.RecFileFailed = false;
  part.NoResend = false;
  part.ResendFlag = 0;
  part.PrinterError = false;
  part.TotalPages = 0;
  js.RecFileFlags = 0;
  CopyText(port.JobIdText, 10, Fmt("%08x", jobId));

  {
    std::lock_guard lock(MonitorLock());
    ThreadControlStartDoc(&port, StartDocStep::TakeSlot);
    ThreadControlStartDoc(&port, StartDocStep::CheckTarget);
    TakeJobTarget(&port);
  }
  if (lanlocal::LoadPcode(port)) LanCopyPcodeToWork(port);

  SpoolJob job;
  {
    std::lock_guard lock(MonitorLock());
    job = ReadSpoolJob(port.PrinterHandle.get(), jobId);
  }
  const std::u16string document = JobDocumentName(job, docInfo);
  StartJobMessages(&port, name, jobId, job, document);
  StartJobClient(&port, name, jobId, job, document, port.CountArea);
  part.TotalPages = port.MsgRec ? port.MsgRec->Word(SndMsg::AllPage) : 1;
  if (port.LibWork) port.LibWork->JobLetter = u'O';

  // A handshake document of the special printer control library printed to a
  // direct printer is not sent.
  if (port.MsgRec && IsHandshakeDocument(port.MsgRec->TextView(SndMsg::DocumentName, 512)) &&
      port.PrinterHandle && PrinterIsDirect(port, name))
    part.Discard = true;

  if (port.Port().ChgPrtValid == 1 && port.RegOps && port.RegOps->ReadChangedAddress)
    port.RegOps->ReadChangedAddress(&port);

  ThreadControlStartDoc(&port, StartDocStep::BeginJob);
  if (failed) {
    ThreadControlStartDoc(&port, StartDocStep::FailedStart);
    js.Pending |= Pending::AbortJob;
  } else {
    part.PcodeCheckDue = true;
    part.FirstData = true;
    js.SessionFlags |= SessionFlags::Started | SessionFlags::NoDataYet;
  }
  js.SessionFlags &= ~SessionFlags::PendingActions;
  // A session carried over keeps its copy counters.
  if (!carried) {
    port.CopyNo = 0;
    port.CopyCount = 0;
  }
}

}  // namespace ktr::lanopt
