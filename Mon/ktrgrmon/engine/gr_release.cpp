// The end of the printer session of a job: CLOS of the open document and
// RELS of the assigned printer.
#include <cstring>

#include "engine/gr_block.h"
#include "engine/gr_end.h"
#include "engine/gr_kind.h"
#include "engine/gr_resend.h"
#include "engine/gr_write.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"

namespace ktr::gr {
namespace {

using namespace ktr::mon;

// One step of the release: clears the session flag, exchanges the request and
// evaluates its reply. False when the connection broke (the release stops).
bool EndStep(PortInfo* port, std::uint32_t flag, DWORD requestType) {
  JobState& js = port->State;
  js.SessionFlags &= ~flag;
  if (!PrtSendRecv(port, requestType, 0)) {
    if (port->Conn.SockError == 0) return true;  // the request could not be composed: nothing was sent
    js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
    SockFailureEvent(port);
    return false;
  }
  if (PrtRunCommand(port, requestType) == RunResult::Stop) js.Pending |= Pending::AbortJob;
  return true;
}

}  // namespace

void ReleasePrinter(PortInfo* port) {
  if (!port || !port->JobWorkArea) return;
  JobState& js = port->State;
  if ((js.SessionFlags & SessionFlags::FileOpen) && !(js.Pending & Pending::ConnectionBroken)) {
    if (!EndStep(port, SessionFlags::FileOpen, protocol::PRT_REQ_CLOS)) return;
  }
  if ((js.SessionFlags & SessionFlags::Assigned) && !(js.Pending & Pending::ConnectionBroken))
    EndStep(port, SessionFlags::Assigned, protocol::PRT_REQ_RELS);
}

void LeaveKeptConversation(PortInfo* port) {
  JobState& js = port->State;
  if (js.SessionFlags & SessionFlags::Connected) {
    if (port->JobCont && port->JobCont->Cur && port->JobCont->Cur != port->JobCont->Last) EndContJobs(port);
    ReleasePrinter(port);
    PrtSocketTransfer(port, PRT_SOCK_CLOSE);
    js.SessionFlags &= ~SessionFlags::Connected;
    js.Pending &= ~Pending::ConnectionBroken;
  }
  SetSingleJob(port);
  if (port->JobCont) {
    port->JobCont->PrintedPage = 0;
    port->JobCont->AllJobPage = 0;
  }
  js.PrintedPages = 0;
}

FormCheck ChkFormChange(PortInfo* port) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  const DWORD formCode = port->Port().FormCode;
  if (formCode == 3 || part.FormChecked == 1) return FormCheck::GoOn;
  part.FormChecked = 1;
  const bool considered = formCode == 4 || (part.FormFlag == 1 && !ChkFormName(port));
  const bool needed = considered && TextOf(part.JobPaperCode, 33) != TextOf(part.PaperCode, 33);
  // A port that checks the form by the printer's holder asks when another
  // host used the printer since this one (the paper may have changed).
  const bool holderCheck = !needed && formCode == 1 && part.FormFlag == 1 &&
                           (js.SessionFlags & SessionFlags::Started) && PrinterHoldsOthersForm(port);
  if (!needed && !holderCheck) {
    js.SessionFlags &= ~SessionFlags::Started;
    return FormCheck::GoOn;
  }
  if (part.OutNesting > 1) {
    part.FormChecked = 0;
    return FormCheck::GoOn;
  }
  // The jobs queued ahead of this one are finished before the paper changes.
  if (!PageSplitMode(port)) {
    EndContJobs(port);
  } else if (ContSendActive(port) && js.Decision == Decision::RestartFromPage) {
    // A reprint under the release delay: the form is checked once the queue
    // has been sent again.
    part.FormChecked = 0;
    return FormCheck::GoOn;
  } else {
    EndAllContJobs(port);
    if (js.Pending & Pending::AbortJob) return FormCheck::Stop;
  }
  js.SessionFlags &= ~SessionFlags::Started;
  if (needed) CopyText(part.JobPaperCode, 33, TextOf(part.FormName, 36).substr(0, 32));
  SndMsgRec& rec = *port->MsgRec;
  DWORD page = js.PrintedPages;
  if (IsMultiCopyJob(port) && rec.Word(SndMsgOfs::AllPage) > 0) page %= rec.Word(SndMsgOfs::AllPage);
  rec.SetWord(SndMsgOfs::StpPage, page);
  rec.SetWord(SndMsgOfs::RestartPage, page + 1);
  rec.SetWord(SndMsgOfs::ErrKind, 1110);
  rec.SetWord(SndMsgOfs::SubKind, 0);
  std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  CopyText(rec.Text(SndMsg::PaperName), 256, TextOf(part.FormName, 36));
  if (PrtMsgConversePoll(port) != ConverseResult::Decided && port->Conn.SockError == 0) {
    js.Pending |= Pending::AbortJob;
    part.SkipPaperSave = 1;
    // The holder check's message failed: the job ends, but the resend that
    // asked for the check is not stopped by it.
    return needed ? FormCheck::Stop : FormCheck::GoOn;
  }
  switch (js.Decision) {
    case Decision::Delete:
    case Decision::Hold:
      js.Pending |= Pending::AbortJob;
      part.SkipPaperSave = 1;
      return FormCheck::Stop;
    case Decision::RestartFromPage:
    case Decision::RestartFromPage5: {
      if (formCode == 4) CopyText(part.PaperCode, 33, TextOf(part.JobPaperCode, 33));
      const RunResult run = PrtRunCommand(port, part.AddrChanged == 1 ? kRunFullRebuild : kRunReopen);
      if (run == RunResult::Stop) {
        js.Pending |= Pending::AbortJob;
        return FormCheck::Stop;
      }
      if (run == RunResult::Rebuilt) return FormCheck::ResendByCaller;
      break;
    }
    case Decision::ContinueAfterRestart:
      js.Decision = Decision::RestartFromPage;
      break;
    default:
      break;
  }
  return FormCheck::GoOn;
}

void RecoverAtEndDoc(PortInfo* port) {
  if (!port || !port->Job) return;
  JobState& js = port->State;
  GrPortPart& part = Part(port);
  // A printer that asks for the restart over and over ends the job instead
  // of keeping the port's thread here.
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    RunResult run;
    if (!PrtSendRecv(port, protocol::PRT_REQ_ICTL, protocol::NP_ICTL_TERM)) {
      if (port->Conn.SockError == 0) {
        js.Pending |= Pending::AbortJob;
        return;
      }
      SockFailureEvent(port);
      SndMsgRec& rec = *port->MsgRec;
      rec.SetWord(SndMsgOfs::StpPage, js.PrintedPages);
      rec.SetWord(SndMsgOfs::RestartPage, js.PrintedPages + 1);
      rec.SetWord(SndMsgOfs::ErrKind, 3020);
      rec.SetWord(SndMsgOfs::SubKind, 0);
      port->Conn.SockError = 0;
      js.Pending = 0;
      js.Decision = 0;
      if (PrtMsgConverse(port) != ConverseResult::Decided ||
          !(js.Decision == Decision::Continue || js.Decision == Decision::RestartFromPage ||
            js.Decision == Decision::RestartFromPage5)) {
        js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
        return;
      }
      part.AddrChanged = 0;
      run = PrtRunCommand(port, kRunRebuildLost);
    } else {
      run = PrtRunCommand(port, protocol::PRT_REQ_ICTL);
    }
    if (run == RunResult::Stop) {
      js.Pending |= Pending::AbortJob;
      return;
    }
    if (run == RunResult::Rebuilt) {
      if (!ResendLoop(port) && (js.Pending & Pending::AbortJob)) return;
    } else {
      // The page is out: message 1100 asks where to go on.
      js.Decision = Decision::None;
      SndMsgRec& rec = *port->MsgRec;
      const DWORD before = js.PrintedPages > 0 ? js.PrintedPages - 1 : 0;
      rec.SetWord(SndMsgOfs::StpPage, before);
      rec.SetWord(SndMsgOfs::RestartPage, before + 1);
      rec.SetWord(SndMsgOfs::ErrKind, 1100);
      rec.SetWord(SndMsgOfs::SubKind, 0);
      MoveRestart(port, RestartState::AwaitingAnswer);
      if (PrtMsgConversePoll(port) != ConverseResult::Decided) {
        if (port->Conn.SockError != 0) continue;
        js.Pending |= Pending::AbortJob;
        return;
      }
      if (js.Decision == Decision::Delete || js.Decision == Decision::Hold) {
        js.Pending |= Pending::AbortJob;
        return;
      }
      const RunResult again = PrtRunCommand(port, part.AddrChanged == 1 ? kRunFullRebuild : kRunReopen);
      if (again == RunResult::Stop) {
        js.Pending |= Pending::AbortJob;
        return;
      }
      if (again == RunResult::Rebuilt && !ResendLoop(port) && (js.Pending & Pending::AbortJob)) return;
      if (part.Restart.State == RestartState::AwaitingAnswer) MoveRestart(port, RestartState::Printing);
    }
    if (!(js.Decision == Decision::RestartFromPage && part.SendFlush == 0)) return;
  }
  js.Pending |= Pending::AbortJob;
}

}  // namespace ktr::gr
