// The local kind's WritePort: the job data are split into records, the
// conversation is opened at the first data, the job is kept in a record
// file for resending, and each data record goes to the device in "WRT "
// exchanges. The resend replays the record file up to the restart page.
#include <algorithm>
#include <cstring>

#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/local/local_kind.h"
#include "mon-lib/local/local_internal.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/protocol/np_records.h"
#include "mon-lib/recfile/recfile.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/spooler/winspool.h"

namespace ktr::local {

using namespace ktr::mon;
namespace P = ktr::protocol;

namespace {

constexpr DWORD kPiece = 4096;
constexpr DWORD kFirstData = SessionFlags::NoDataYet;
constexpr DWORD kPcodeCheckDue = SessionFlags::Started;
// Where a control record's client address text begins.
constexpr std::size_t kClientAddress = 65;

bool Decided(DWORD d, std::initializer_list<DWORD> any) { return std::find(any.begin(), any.end(), d) != any.end(); }

// Event 1002 of an unreadable record stream: step 8 (write) or 6 (resend)
// and the reader's state.
void UnreadableStream(PortInfo* port, BYTE step) {
  LocalJobState& j = JobOf(port);
  const WorkRecord& w = j.Work;
  BYTE data[20] = {'N', 'X', 4, '!', step, 1, 1, 0};
  const DWORD state[3] = {w.HeaderRead, w.BodyLeft, static_cast<DWORD>(w.Byte0) | w.Type << 8 | DWORD{w.Length} << 16};
  std::memcpy(data + 8, state, sizeof state);
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1002, 0, 3, sizeof data, port->EventStrings + 1, data, &err);
  j.RecFileFailure = 1;
  port->State.Pending |= Pending::AbortJob;
  // The job had data (they could not be read): its end is no start without data.
  port->State.SessionFlags &= ~kFirstData;
}

bool ExchangeOrGiveUp(PortInfo* port, DWORD kind, DWORD sub) {
  if (LocalPrtSendRecv(port, kind, sub)) return true;
  port->State.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
  return false;
}

// The end of a run of the state machine: 0 ends the job, 2 resends from the
// record file (the data read so far are then all sent again), 1 goes on
// with the rest of the piece: those data are in no resend, so leaving them
// unsent would lose them.
Sent AfterRun(PortInfo* port, DWORD r) {
  if (r == 0) {
    port->State.Pending |= Pending::AbortJob;
    return Sent::Failed;
  }
  if (r != 2) return Sent::Ok;
  ResendResult rr;
  while ((rr = LocalResendFromRecFile(port)) == ResendResult::More) {
  }
  if (rr == ResendResult::Failed) {
    port->State.Pending |= Pending::AbortJob;
    return Sent::Failed;
  }
  return Sent::Resent;
}

// Sends the reader's output as one "WRT ".
Sent SendOutput(PortInfo* port) {
  LocalJobState& j = JobOf(port);
  j.Send.PrintData = j.Work.Out;
  j.Send.PrintLength = j.Work.OutLength;
  if (!ExchangeOrGiveUp(port, P::PRT_REQ_WRT, 0)) return Sent::Failed;
  return AfterRun(port, LocalPrtRunCommand(port, P::PRT_REQ_WRT));
}

// The record file's events: the local module 4, location 5, and the try's step.
std::array<std::byte, 8> LocalRecFileHead(BYTE, BYTE step) {
  return {std::byte{'N'}, std::byte{'X'}, std::byte{4}, std::byte{'!'},
          std::byte{5},   std::byte{1},   std::byte{step}, std::byte{0}};
}

// The record file: created always, read and written, others may read,
// removed when closed.
constexpr RecFileKind kLocalRecFile{.EventHead = LocalRecFileHead};

}  // namespace

void WriteRecordFile(PortInfo* port, const BYTE* data, DWORD length) {
  if (!data || length == 0) return;
  AppendRecFile(port, std::as_bytes(std::span(data, length)));
}

bool LocalSplitRecord(WorkRecord& w) {
  w.Result = 2;
  w.OutLength = 0;
  while (w.InLength > 0) {
    if (w.HeaderRead < 4) {
      const BYTE b = *w.In++;
      --w.InLength;
      switch (w.HeaderRead++) {
        case 0:
          w.Byte0 = b;
          if (b != 0) return false;
          break;
        case 1:
          w.Type = b;
          if (b != 0x00 && b != 0xFE && b != 0x02 && b != 0xFF) return false;
          if (b == 0x02) {
            ++w.PageMarks;
            w.Result = 1;
            return true;
          }
          break;
        case 2: w.Length = static_cast<WORD>(b << 8); break;
        case 3:
          w.Length = static_cast<WORD>(w.Length | b);
          if (w.Length < 2) return false;
          w.BodyLeft = w.Length - 2u;
          w.ControlLength = 0;
          if (w.Type == 0xFF && w.BodyLeft > kLocalDataBuffer) return false;
          if (w.BodyLeft == 0) {
            w.HeaderRead = 0;
            if (w.Type == 0xFF) return false;  // a control record without its fields
            w.Result = 1;
            return true;
          }
          break;
      }
      continue;
    }
    const DWORD n = std::min(w.BodyLeft, w.InLength);
    if (w.Type == 0xFF) {
      const DWORD keep = w.ControlLength < kControlRecord ? std::min<DWORD>(n, kControlRecord - w.ControlLength) : 0;
      std::memcpy(w.Control.data() + w.ControlLength, w.In, keep);
      w.ControlLength += n;
      w.In += n;
      w.InLength -= n;
      w.BodyLeft -= n;
      if (w.BodyLeft == 0) {
        w.HeaderRead = 0;
        if (w.ControlLength < kControlRecord) return false;  // shorter than its fields
        w.ControlSeen = true;
        w.Result = 1;
        return true;
      }
      continue;
    }
    // Data: delivered as far as the input holds it. A page start is one to
    // the printer however many parts its body comes in.
    const bool firstPart = w.BodyLeft == w.Length - 2u;
    std::memcpy(w.Out, w.In, n);
    w.OutLength = n;
    w.In += n;
    w.InLength -= n;
    w.BodyLeft -= n;
    w.DataKind = w.Type == 0xFE ? 4 : (w.Type == 0x02 && firstPart) ? 2 : 0;
    if (w.BodyLeft == 0) w.HeaderRead = 0;
    w.Result = 0;
    return true;
  }
  return true;
}

bool LocalReadRecord(WorkRecord& w, PortInfo* port) {
  w.PcodeChanged = false;
  const DWORD marksBefore = w.PageMarks;
  if (!LocalSplitRecord(w)) return false;
  if (w.Result == 0 && w.PageMarks < w.SkipTarget && w.Type != 0xFE) {
    w.Result = 1;
    w.OutLength = 0;
  }
  if (w.Result == 0 && w.Type == 0xFE && port->State.Decision == Decision::RestartFromPage)
    ktr::lanlocal::PatchLastEscQ(std::span(w.Out, w.OutLength));
  if (w.PageMarks != marksBefore && w.PageMarks >= w.SkipTarget && w.ControlSeen) {
    w.PcodeChanged = ktr::lanlocal::PcodeDiffers(w.Control.data(), w.PrevPcode.data());
  }
  return true;
}

void SetJobPcode(PortInfo* port, const BYTE* pcode, bool start) {
  if (!port->PageList) return;
  PutPcodeText(port->PageList->GroupCode1, 33, pcode);
  if (start) PutPcodeText(port->PageList->GroupCode2, 33, pcode);
}

namespace {

using ktr::lanlocal::ChkFormName;

// ICTL TERM: the printer prints what it holds, so that its page counter
// stands at the pages printed.
Sent Term(PortInfo* port) {
  if (!ExchangeOrGiveUp(port, P::PRT_REQ_ICTL, LocalIctl::Term)) return Sent::Failed;
  return AfterRun(port, LocalPrtRunCommand(port, P::PRT_REQ_ICTL));
}

// The current control record's PCODE becomes the port's, the reader's
// previous one and the job's.
void TakePcode(PortInfo* port) {
  WorkRecord& w = JobOf(port).Work;
  std::memcpy(port->State.PrinterCode, w.Control.data(), kPrinterCodeSize);
  std::memcpy(w.PrevPcode.data(), w.Control.data(), kPrinterCodeSize);
  SetJobPcode(port, w.Control.data(), false);
}

}  // namespace

Sent RestartSession(PortInfo* port, const std::array<std::byte, kPrinterCodeSize>* keptPcode) {
  JobState& js = port->State;
  const bool full = js.Switched == 1;
  const DWORD r = LocalPrtRunCommand(port, full ? LocalRun::FullRestart : LocalRun::Continue);
  if (full && keptPcode) {
    // The PCODE file keeps the value the printer was given before.
    const WorkRecord& w = JobOf(port).Work;
    std::memcpy(js.PrinterCode, keptPcode->data(), kPrinterCodeSize);
    ktr::lanlocal::SavePcode(*port);
    std::memcpy(js.PrinterCode, w.Control.data(), kPrinterCodeSize);
  }
  return AfterRun(port, r);
}

Asked AskAtPage(PortInfo* port, DWORD message, DWORD stpPage, const BYTE* pcode) {
  JobState& js = port->State;
  SndMsgRec& rec = *port->MsgRec;
  rec.SetWord(SndMsgOfs::StpPage, stpPage);
  rec.SetWord(SndMsgOfs::RestartPage, stpPage + 1);
  rec.SetWord(SndMsgOfs::ErrKind, message);
  rec.SetWord(SndMsgOfs::SubKind, 0);
  std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  if (pcode) PutPcodeText(rec.Text(SndMsg::PaperName), 256, pcode);
  const bool decided = PrtMsgConversePoll(port) == ConverseResult::Decided;
  if (message == 1110) {
    // The PCODE file keeps the printer's value until the job's is taken.
    std::lock_guard lock(MonitorLock());
    ktr::lanlocal::SavePcode(*port);
  }
  if (!decided || Decided(js.Decision, {Decision::Hold, Decision::Delete})) {
    js.Pending |= Pending::AbortJob;
    return decided ? Asked::Ends : Asked::NoDecision;
  }
  if (js.Decision == Decision::ContinueAfterRestart) js.Decision = Decision::RestartFromPage;
  return Asked::GoesOn;
}

namespace {

// The job data name a client: the messages of the job go to the machine
// the spooler took the job from (never to an address the data name, which
// any printing user writes), and with an accounting log its host name
// becomes the job's client there.
void TakeJobClient(PortInfo* port) {
  char address[16] = {};
  DWORD error = 0;
  if (!ktr::lanlocal::GetJobCltIP(*port, address, &error)) return;
  const std::u16string text = ktr::AnsiToWide(address);
  CopyText(port->MsgRec->Text(SndMsg::PrtClt), 128, text);
  if ((port->Common().LogOn == 1 || port->Port().JobLogOn == 1) && port->LibWork) {
    char16_t name[128] = {};
    const bool named = ktr::lanlocal::GetHostNameByIPv4(name, address, &error);
    CopyText(port->LibWork->AcctClient, 262, named ? TextOf(name, 128) : std::u16string_view(text));
  }
}

}  // namespace

// Reads one piece through the reader and sends what it gives: false when
// the job cannot go on (the abort mark is set).
bool SendPiece(PortInfo* port, const BYTE* data, DWORD length, BYTE unreadableStep) {
  LocalJobState& j = JobOf(port);
  JobState& js = port->State;
  WorkRecord& w = j.Work;
  if (j.PassThrough) {
    std::memcpy(w.Out, data, length);
    w.OutLength = length;
    w.DataKind = 16;
    if (port->PageList) port->PageList->GroupBytes += length;
    const Sent s = SendOutput(port);
    return s != Sent::Failed;
  }
  w.In = data;
  w.InLength = length;
  const PortSetting& ps = port->Port();
  while (true) {
    if (!LocalReadRecord(w, port)) {
      UnreadableStream(port, unreadableStep);
      return false;
    }
    // The restart page is printed: the operator looks at it before the job
    // goes on.
    if (w.PageMarks > w.SkipTarget && js.Decision == Decision::RestartFromPage) {
      const Sent t = Term(port);
      if (t != Sent::Ok) return t == Sent::Resent;
      js.Decision = 0;
      const DWORD printed = js.PrintedPages;
      if (AskAtPage(port, 1100, printed ? printed - 1 : 0, nullptr) != Asked::GoesOn) return false;
      const Sent s = RestartSession(port, nullptr);
      if (s != Sent::Ok) return s == Sent::Resent;
    }
    // The PCODE checks: a changed PCODE, or (FormCode 1) a printer last used
    // by another computer, asks the operator to give the printer the job's form.
    bool ask = false;
    if (ps.FormCode != 3 && w.ControlSeen) {
      const bool listed = j.Binding.Is836E && ps.FormCode != 4 && ChkFormName(port, w.Control.data()) <= 0;
      if (w.PcodeChanged && !listed) {
        js.SessionFlags &= ~kPcodeCheckDue;
        if (w.PageMarks != 0 && (js.SessionFlags & LocalFlags::DataWritten)) {
          const Sent t = Term(port);
          if (t != Sent::Ok) return t == Sent::Resent;
        }
        ask = true;
      } else if (ps.FormCode == 1 && (js.SessionFlags & kPcodeCheckDue) && w.Control[0] != 0) {
        std::uint32_t holder = 0;
        std::memcpy(&holder, j.WorkArea.PrtInfo.Address.data(), 4);
        if (holder != FirstLocalIPv4()) {
          js.SessionFlags &= ~kPcodeCheckDue;
          ask = true;
        }
      }
    }
    if (ask) {
      std::array<std::byte, kPrinterCodeSize> kept;
      std::memcpy(kept.data(), js.PrinterCode, kPrinterCodeSize);
      if (AskAtPage(port, 1110, js.PrintedPages, w.Control.data()) != Asked::GoesOn) return false;
      if (js.Decision == Decision::RestartFromPage || js.Decision == Decision::RestartFromPage5) {
        TakePcode(port);
        const Sent s = RestartSession(port, &kept);
        if (s != Sent::Ok) return s == Sent::Resent;
      }
    }
    if (w.PcodeChanged) TakePcode(port);
    if (w.Result == 2) return true;
    if (w.Result == 1) continue;
    if (port->PageList) port->PageList->GroupBytes += w.OutLength;
    const Sent s = SendOutput(port);
    if (s == Sent::Failed) return false;
    if (s == Sent::Resent) return true;
  }
}

void LocalKindEngine::WritePortWorker(PortInfo& p, const BYTE* buffer, DWORD count, DWORD* written) {
  PortInfo* port = &p;
  if (written) *written = count;
  if (!port->Job || !port->Job->Kind) return;
  LocalJobState& j = JobOf(port);
  JobState& js = port->State;
  if (js.SessionFlags & LocalFlags::DirectPrint) return;
  if (js.Pending & Pending::AbortJob) {
    const DWORD st = GetSpoolJobStatus(port);
    if (st & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_DELETED)) return;
    ReleaseDevice(port);
    return;
  }
  if (count == 0 || !buffer) return;
  for (DWORD at = 0; at < count && !(js.Pending & Pending::AbortJob);) {
    const DWORD n = std::min(kPiece, count - at);
    const BYTE* piece = buffer + at;
    at += n;
    if (!(js.SessionFlags & kFirstData)) {
      WriteRecordFile(port, piece, n);
      if (!SendPiece(port, piece, n, 8)) return;
      continue;
    }
    // The job's first data are gathered until its first control record is
    // whole (a pass-through job's first piece is enough).
    if (j.AccumulatedLength == 0) {
      j.PassThrough = !(n >= 2 && piece[0] == 0x00 && piece[1] == 0xFF);
      // Data sent as they are offer no restart from a page.
      const std::uint16_t btn = port->MsgRec->Half(SndMsgOfs::BtnPtn);
      const DWORD mb = port->Port().MsgButton;
      if (j.PassThrough && ((btn == 0 && (mb == 1 || mb == 3 || mb == 6)) || btn == 5 || btn == 7))
        port->MsgRec->SetHalf(SndMsgOfs::BtnPtn, 2);
    }
    if (j.AccumulatedLength + n > j.Accumulated.size()) {
      UnreadableStream(port, 8);
      return;
    }
    std::memcpy(j.Accumulated.data() + j.AccumulatedLength, piece, n);
    j.AccumulatedLength += n;
    if (!j.PassThrough) {
      WorkRecord probe = j.Work;
      probe.In = j.Accumulated.data();
      probe.InLength = j.AccumulatedLength;
      probe.Out = j.Buffer2.data();
      bool whole = false;
      while (probe.InLength > 0) {
        if (!LocalSplitRecord(probe)) {
          UnreadableStream(port, 8);
          return;
        }
        if (probe.ControlSeen) {
          whole = true;
          break;
        }
        if (probe.Result == 2) break;
      }
      if (!whole) continue;
      if (probe.Control[kClientAddress] != 0) TakeJobClient(port);
    }
    js.SessionFlags &= ~kFirstData;
    if (js.SessionFlags & LocalFlags::DevLibUnusable) {
      LocalDevErrorMessage(port, 4030);
      js.Pending |= Pending::AbortJob;
      return;
    }
    if (!LocalCreateRecFile(port)) return;
    // The MW-836E's jobs are record streams however they begin.
    if (j.PassThrough && j.Binding.Is836E) {
      j.PassThrough = false;
      j.Work.DataKind = 0;
      port->MsgRec->SetHalf(SndMsgOfs::BtnPtn, 0);
    }
    if (!j.PassThrough) js.SessionFlags |= kPcodeCheckDue;
    const DWORD skip = j.Work.SkipTarget;
    j.Work = WorkRecord{};
    j.Work.Out = j.Buffer1.data();
    std::memcpy(j.Work.PrevPcode.data(), js.PrinterCode, kPrinterCodeSize);
    j.Work.SkipTarget = skip;
    if (!SendPiece(port, j.Accumulated.data(), j.AccumulatedLength, 8)) return;
  }
}

bool LocalCreateRecFile(PortInfo* port) {
  LocalJobState& j = JobOf(port);
  JobState& js = port->State;
  if (LocalPrtRunCommand(port, LocalRun::FirstOpen) == 0) {
    js.Pending |= Pending::AbortJob;
    return false;
  }
  // A file that cannot be made is told to the operator (400 or 401); the
  // job goes on without resend.
  if (StartJobRecordFile(port, kLocalRecFile, true) == RecFileStart::JobFailed) {
    js.Pending |= Pending::AbortJob;
    return false;
  }
  if (port->Port().MsgPrtStart == 1) {
    port->MsgRec->SetWord(SndMsgOfs::ErrKind, 1);
    port->MsgRec->SetWord(SndMsgOfs::SubKind, 0);
    ReleaseMsgArea(port);
  }
  WriteRecordFile(port, j.Accumulated.data(), j.AccumulatedLength);
  return true;
}

ResendResult LocalResendFromRecFile(PortInfo* port) {
  LocalJobState& j = JobOf(port);
  JobState& js = port->State;
  // Every byte of the job's data so far is in the file before it is read.
  ktr::SharedFile* file = (js.RecFileFlags & RecFileFlags::GivenUp) ? nullptr : RecFileForReading(port);
  if (!file) return ResendResult::Failed;
  const DWORD kind = j.Work.DataKind;
  {
    // The data are read again against the PCODE the reader last compared
    // with: the port takes it, and the cleared reader takes it back.
    std::lock_guard lock(MonitorLock());
    std::memcpy(js.PrinterCode, j.Work.PrevPcode.data(), kPrinterCodeSize);
    j.Work = WorkRecord{};
    std::memcpy(j.Work.PrevPcode.data(), js.PrinterCode, kPrinterCodeSize);
  }
  j.Work.Out = j.Buffer1.data();
  j.Work.DataKind = kind;
  // A pass-through job has no pages to find: it is sent again whole (the
  // pages printed before come out twice, none is lost).
  j.Work.SkipTarget = j.PassThrough ? 1 : js.PrintedPages + 1;
  if (file->Seek(0, FILE_BEGIN) != ERROR_SUCCESS) return ResendResult::Failed;
  std::array<BYTE, kPiece> block;
  while (true) {
    DWORD got = 0;
    if (file->Read(std::as_writable_bytes(std::span(block)), got) != ERROR_SUCCESS)
      return ResendResult::Failed;
    if (got == 0) break;
    if (!SendPiece(port, block.data(), got, 6)) return ResendResult::Failed;
  }
  // The file is written on at its end.
  if (RecFileOf(port) == file) file->Seek(0, FILE_END);
  return ResendResult::Done;
}

}  // namespace ktr::local
