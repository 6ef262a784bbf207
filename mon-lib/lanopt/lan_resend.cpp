// The resend of a LAN-option job from its record file: the file is read from
// its start, the pages the printer has printed are skipped, and the rest goes
// through the same record processing as the data path.
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/lanopt/lan_end.h"
#include "mon-lib/lanopt/lan_kind.h"
#include "mon-lib/lanopt/lan_write.h"
#include "mon-lib/recfile/recfile.h"
#include "mon-lib/trace.h"
#include "platform/base/paths.h"
#include "platform/spooler/winspool.h"

namespace ktr::lanopt {

using namespace ktr::mon;

namespace {

constexpr std::size_t kPieceSize = 4096;

void Event1000Key(PortInfo& port, DWORD location, DWORD detail, DWORD error) {
  const std::u16string key = Fmt("%X-%X-%X", location, detail, error);
  const std::u16string job = Fmt("%08x", port.JobId);
  const char16_t* strings[4] = {key.c_str(), port.EventStrings[1] ? port.EventStrings[1] : u"",
                                port.MsgRec ? port.MsgRec->Text(SndMsg::PrinterName) : u"", job.c_str()};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 0, strings, nullptr, &err);
}

}  // namespace

namespace {

// While a record file is read back, the pages it brings are the printer's
// again, not new pages of the job being received.
class ResendingMark {
 public:
  explicit ResendingMark(PortInfo& port) : part_(PartOf(port)), was_(part_.Resending) { part_.Resending = true; }
  ~ResendingMark() { part_.Resending = was_; }
  ResendingMark(const ResendingMark&) = delete;
  ResendingMark& operator=(const ResendingMark&) = delete;

 private:
  LanPortPart& part_;
  bool was_;
};

// Sends a job's record file again from the page after the `printed` pages
// the printer has printed of it (pass-through data from their first byte).
ResendResult ResendFile(PortInfo& port, ktr::SharedFile& file, DWORD printed) {
  LanJobState& j = JobOf(port);
  LanWorkRecord& w = j.Work;
  const ResendingMark mark(port);
  {
    std::lock_guard lock(MonitorLock());
    std::memcpy(port.State.PrinterCode, w.LastPcode.data(), kPcodeSize);
    w.ClearHeader(false, true);
    LanCopyPcodeToWork(port);
    w.SendBuffer = j.SendBuffer.data();
    w.BufferSize = kLanBufferSize;
    w.MaxRequest = LanRequestSizeOf(j.WorkArea.PrtInfo.EffBufferSize);
  }
  w.ResumePage = w.DataKind == DataKind::PassThrough ? 1 : printed + 1;
  ULONGLONG end = 0;
  if (const DWORD e = file.Size(end); e != ERROR_SUCCESS) {
    Event1000Key(port, 1185, 0, e);
    LanSetAbort(port);
    return ResendResult::Failed;
  }
  if (const DWORD e = file.Seek(0, FILE_BEGIN); e != ERROR_SUCCESS) {
    Event1000Key(port, 1185, 0, e);
    LanSetAbort(port);
    return ResendResult::Failed;
  }
  std::array<std::uint8_t, kPieceSize> piece;
  ResendResult result = ResendResult::Done;
  for (ULONGLONG at = 0; at < end;) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(piece.size(), end - at));
    if (const DWORD e = file.Read(std::as_writable_bytes(std::span(piece.data(), want)), got); e != ERROR_SUCCESS) {
      Event1000Key(port, 1186, static_cast<DWORD>(end), e);
      LanSetAbort(port);
      result = ResendResult::Failed;
      break;
    }
    if (got == 0) break;
    at += got;
    const PieceResult r = LanSendPiece(port, std::span(piece.data(), got), true);
    if (r == PieceResult::Stop) {
      result = ResendResult::Failed;
      break;
    }
    if (r == PieceResult::Resend) {
      result = ResendResult::More;
      break;
    }
  }
  // New data go on behind what the file holds.
  if (RecFileOf(&port) == &file) file.Seek(0, FILE_END);
  return result;
}

// Message 6012: a queued job's record file cannot be used.
void RecordFileUnusable(PortInfo& port) {
  if (!port.MsgRec) return;
  port.MsgRec->SetWord(SndMsg::ErrKind, 6012);
  port.MsgRec->SetWord(SndMsg::SubKind, 0);
  std::memset(port.MsgRec->Bytes + SndMsg::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  port.MsgRec->SetHalf(SndMsg::BtnPtn, 1);
  PrtMsgConverse(&port);
}

// A queued job to go to the port's own printer while the jobs before it
// went to another: those are finished, that printer released, and the
// session opened anew before the job's pages go. False when it cannot be.
bool ReopenSession(PortInfo& port, ContJobEntry& e) {
  JobState& js = port.State;
  if (&e != port.JobCont->Cur) EndContJobs(&port);
  LanReleasePrinter(port);
  {
    std::lock_guard lock(MonitorLock());
    TakeJobTarget(&port);
  }
  PrtSocketTransfer(&port, PRT_SOCK_CLOSE);
  js.SessionFlags &= ~SessionFlags::Connected;
  if (!PrtSocketTransfer(&port, PRT_SOCK_CONNECT)) {
    LanSetAbort(port, true);
    return false;
  }
  if (LanPrtRunCommand(port, kLanOpenSession) == LanRun::Stop) {
    LanSetAbort(port);
    return false;
  }
  e.Flags &= ~ContJobFlags::AddrChangedOther;
  if (lanlocal::LoadPcode(port)) LanCopyPcodeToWork(port);
  return true;
}

}  // namespace

ResendResult LanResendFromFile(PortInfo& port) {
  ktr::SharedFile* recorded = RecFileForReading(&port);
  if (!recorded) {
    Event1000Key(port, 1185, 0, ERROR_INVALID_HANDLE);
    LanSetAbort(port);
    return ResendResult::Failed;
  }
  return ResendFile(port, *recorded, port.State.PrintedPages);
}

ResendResult LanResendContEntries(PortInfo& port) {
  JobContBase& jc = *port.JobCont;
  JobState& js = port.State;
  ContJobEntry* e = jc.Cur;
  ContJobEntry* const first = e;
  while (e) {
    // A job behind the one being printed that the spooler no longer prints
    // (deleted, printed, paused, restarted) is passed over: none of its
    // pages go again. The job being written ends it itself.
    if (e != first) {
      const DWORD st = GetJobCancelStatus(e->PrinterName, e->JobId);
      const bool writing = (e->Flags & ContJobFlags::InProgress) != 0;
      const DWORD gone = JOB_STATUS_DELETING | JOB_STATUS_DELETED | JOB_STATUS_PAUSED;
      if (st != 0 && !(writing && (st & gone))) {
        if (st & (JOB_STATUS_DELETING | JOB_STATUS_DELETED | JOB_STATUS_PRINTED))
          e->Flags |= ContJobFlags::SpoolDeleting;
        else if (st & JOB_STATUS_PAUSED)
          e->Flags |= ContJobFlags::SpoolPaused;
        else if (st & JOB_STATUS_RESTART)
          e->Flags |= ContJobFlags::SpoolRestartResend;
        e->Flags |= ContJobFlags::PassedOver;
        TrcOut(&port, "Resend passes a job over         ");
        if (e == jc.Last) return ResendResult::Done;
        e = NextInRing(jc, e);
        continue;
      }
    }
    if ((e->Flags & ContJobFlags::AddrChangedOther) && !ReopenSession(port, *e)) {
      e->ResumePage = 0;
      return ResendResult::Failed;
    }
    const DWORD start = e->ResumePage != 0 ? e->ResumePage - 1 : 0;
    DWORD openError = ERROR_SUCCESS;
    const std::shared_ptr<ktr::SharedFile> file = QueuedJobRecFile(&port, *e, &openError);
    if (openError != ERROR_SUCCESS) Event1000Key(port, 1105, 0, openError);
    if (!file) {
      e->ResumePage = 0;
      RecordFileUnusable(port);
      LanSetAbort(port);
      return ResendResult::Failed;
    }
    const ResendResult r = ResendFile(port, *file, start);
    if (r != ResendResult::Done) {
      if (r == ResendResult::Failed) e->ResumePage = 0;
      return r;
    }
    e->ResumePage = 0;
    if (e == jc.Last || js.Decision == Decision::RestartFromPage) return ResendResult::Done;
    e = NextInRing(jc, e);
  }
  return ResendResult::Done;
}

ResendResult LanResendFromRecFile(PortInfo& port) {
  if (ContSendHasCurrentEntry(&port)) return LanResendContEntries(port);
  return LanResendFromFile(port);
}

ResendResult LanKindEngine::ResendFromRecFile(PortInfo& port) { return LanResendFromRecFile(port); }

bool LanResendLoop(PortInfo& port) {
  for (;;) {
    const ResendResult r = LanResendFromRecFile(port);
    if (r == ResendResult::More) continue;
    if (r == ResendResult::Failed) {
      LanSetAbort(port);
      return false;
    }
    return true;
  }
}

}  // namespace ktr::lanopt
