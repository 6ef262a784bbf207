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

// Sends the reader's output as one "WRT "; false when the job cannot go on.
enum class Sent { Ok, Failed, Resent };
Sent SendOutput(PortInfo* port) {
  LocalJobState& j = JobOf(port);
  j.Send.PrintData = j.Work.Out;
  j.Send.PrintLength = j.Work.OutLength;
  if (!ExchangeOrGiveUp(port, P::PRT_REQ_WRT, 0)) return Sent::Failed;
  DWORD r = LocalPrtRunCommand(port, P::PRT_REQ_WRT);
  if (r == 0) return Sent::Failed;
  if (r == 2) {
    ResendResult rr;
    while ((rr = LocalResendFromRecFile(port)) == ResendResult::More) {
    }
    return rr == ResendResult::Failed ? Sent::Failed : Sent::Resent;
  }
  return Sent::Ok;
}

// The record file: created always, read and written, others may read,
// removed when closed.
bool CreateRecordFile(PortInfo* port, DWORD* error) {
  char16_t name[kMaxRecFileName] = {};
  if (!MakeRecFileName(std::span(name), port)) {
    *error = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  auto file = std::make_unique<RecordFile>();
  file->Name = TextOf(name, kMaxRecFileName);
  file->Path = ktr::MapWindowsPath(file->Name);
  file->DeleteOnClose = true;
  *error = file->File.Open(file->Path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  if (*error != ERROR_SUCCESS) return false;
  port->RecFile = std::move(file);
  return true;
}

void RecordFileEvent(PortInfo* port, BYTE step, const char* label, DWORD error) {
  BYTE data[16] = {'N', 'X', 4, '!', 5, 1, step, 0};
  std::memcpy(data + 8, label, std::strlen(label));
  std::memcpy(data + 12, &error, 4);
  std::vector<BYTE> all(data, data + sizeof data);
  if (port->RecFile == nullptr) {
    char16_t name[kMaxRecFileName] = {};
    if (MakeRecFileName(std::span(name), port)) {
      const std::string ansi = ktr::WideToAnsi(TextOf(name, kMaxRecFileName));
      all.insert(all.end(), ansi.begin(), ansi.end());
    }
  }
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, static_cast<DWORD>(all.size()), port->EventStrings + 1,
              all.data(), &err);
}

}  // namespace

void WriteRecordFile(PortInfo* port, const BYTE* data, DWORD length) {
  if (!port->RecFile || !port->RecFile->File.IsOpen() || length == 0) return;
  if (port->State.RecFileFlags & 0x1) return;
  DWORD written = 0;
  const DWORD e = port->RecFile->File.Write(std::as_bytes(std::span(data, length)), written);
  if (e != ERROR_SUCCESS || written != length) {
    // Without its whole data the file cannot serve a resend.
    RecordFileEvent(port, 1, "WR", e != ERROR_SUCCESS ? e : ERROR_DISK_FULL);
    port->State.RecFileFlags |= 0x1;
  }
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
    // Data: delivered as far as the input holds it.
    std::memcpy(w.Out, w.In, n);
    w.OutLength = n;
    w.In += n;
    w.InLength -= n;
    w.BodyLeft -= n;
    w.DataKind = w.Type == 0xFE ? 4 : w.Type == 0x02 ? 2 : 0;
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
    const BYTE* cur = w.Control.data();
    if (cur[0] == w.PrevPcode[0]) {
      w.PcodeChanged = std::memcmp(cur + 1, w.PrevPcode.data() + 1, 64) != 0;
    } else {
      w.PcodeChanged = true;
    }
  }
  return true;
}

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
    const Sent s = SendOutput(port);
    return s != Sent::Failed;
  }
  w.In = data;
  w.InLength = length;
  while (true) {
    if (!LocalReadRecord(w, port)) {
      UnreadableStream(port, unreadableStep);
      return false;
    }
    // The restart page is reached: the operator is told before it is printed.
    if (w.PageMarks > w.SkipTarget && js.Decision == Decision::RestartFromPage) {
      if (!ExchangeOrGiveUp(port, P::PRT_REQ_ICTL, LocalIctl::Term)) return false;
      const DWORD r = LocalPrtRunCommand(port, P::PRT_REQ_ICTL);
      if (r == 0) return false;
      js.Decision = 0;
      SndMsgRec& rec = *port->MsgRec;
      rec.SetWord(SndMsgOfs::StpPage, js.PrintedPages - (js.PrintedPages ? 1 : 0));
      rec.SetWord(SndMsgOfs::RestartPage, js.PrintedPages);
      rec.SetWord(SndMsgOfs::ErrKind, 1100);
      rec.SetWord(SndMsgOfs::SubKind, 0);
      std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
      if (PrtMsgConversePoll(port) != ConverseResult::Decided || Decided(js.Decision, {Decision::Hold, Decision::Delete})) {
        js.Pending |= Pending::AbortJob;
        return false;
      }
      if (js.Decision == Decision::ContinueAfterRestart) js.Decision = Decision::RestartFromPage;
    }
    // The printer's host check: a printer last used by another computer may
    // hold another form.
    if (port->Port().FormCode == 1 && (js.SessionFlags & kPcodeCheckDue) && w.ControlSeen && w.Control[0] != 0) {
      std::uint32_t holder = 0;
      std::memcpy(&holder, j.WorkArea.PrtInfo.Address.data(), 4);
      js.SessionFlags &= ~kPcodeCheckDue;
      if (holder != FirstLocalIPv4()) {
        SndMsgRec& rec = *port->MsgRec;
        rec.SetWord(SndMsgOfs::StpPage, js.PrintedPages);
        rec.SetWord(SndMsgOfs::RestartPage, js.PrintedPages + 1);
        rec.SetWord(SndMsgOfs::ErrKind, 1110);
        rec.SetWord(SndMsgOfs::SubKind, 0);
        std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
        if (PrtMsgConversePoll(port) != ConverseResult::Decided ||
            Decided(js.Decision, {Decision::Hold, Decision::Delete})) {
          js.Pending |= Pending::AbortJob;
          return false;
        }
      }
    }
    if (w.PcodeChanged) std::memcpy(w.PrevPcode.data(), w.Control.data(), 65);
    if (w.Result == 2) return true;
    if (w.Result == 1) continue;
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
    if (j.AccumulatedLength == 0) j.PassThrough = !(n >= 2 && piece[0] == 0x00 && piece[1] == 0xFF);
    if (j.AccumulatedLength + n > j.Accumulated.size()) {
      UnreadableStream(port, 8);
      return;
    }
    std::memcpy(j.Accumulated.data() + j.AccumulatedLength, piece, n);
    j.AccumulatedLength += n;
    if (!j.PassThrough) {
      WorkRecord probe = j.Work;
      BYTE scratch[1];
      (void)scratch;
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
    }
    js.SessionFlags &= ~kFirstData;
    if (js.SessionFlags & LocalFlags::DevLibUnusable) {
      LocalDevErrorMessage(port, 4030);
      js.Pending |= Pending::AbortJob;
      return;
    }
    if (!LocalCreateRecFile(port)) return;
    if (!j.PassThrough) js.SessionFlags |= kPcodeCheckDue;
    const std::array<BYTE, 65> prev = j.Work.PrevPcode;
    const DWORD skip = j.Work.SkipTarget;
    j.Work = WorkRecord{};
    j.Work.Out = j.Buffer1.data();
    j.Work.PrevPcode = prev;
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
  DWORD error = 0;
  if (!CreateRecordFile(port, &error)) {
    RecordFileEvent(port, 1, "RC", error);
    if (!CreateRecordFile(port, &error)) {
      RecordFileEvent(port, 2, "RO", error);
      SndMsgRec& rec = *port->MsgRec;
      std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
      rec.SetWord(SndMsgOfs::ErrKind, error == ERROR_DISK_FULL ? 400 : 401);
      rec.SetWord(SndMsgOfs::SubKind, 0);
      ReleaseMsgArea(port);
      js.RecFileFlags |= 0x1;
    }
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
  if (!port->RecFile || !port->RecFile->File.IsOpen() || (js.RecFileFlags & 0x1)) return ResendResult::Failed;
  const std::array<BYTE, 65> prev = j.Work.PrevPcode;
  const DWORD kind = j.Work.DataKind;
  j.Work = WorkRecord{};
  j.Work.Out = j.Buffer1.data();
  j.Work.PrevPcode = prev;
  j.Work.DataKind = kind;
  j.Work.SkipTarget = j.PassThrough ? 1 : js.PrintedPages + 1;
  // A pass-through job has no pages to find: the resend sends it whole
  // again only when nothing of it was printed.
  if (j.PassThrough && js.PrintedPages > 0) return ResendResult::Done;
  if (port->RecFile->File.Seek(0, FILE_BEGIN) != ERROR_SUCCESS) return ResendResult::Failed;
  std::array<BYTE, kPiece> block;
  while (true) {
    DWORD got = 0;
    if (port->RecFile->File.Read(std::as_writable_bytes(std::span(block)), got) != ERROR_SUCCESS)
      return ResendResult::Failed;
    if (got == 0) break;
    if (!SendPiece(port, block.data(), got, 6)) return ResendResult::Failed;
  }
  // The file is written on at its end.
  port->RecFile->File.Seek(0, FILE_END);
  return ResendResult::Done;
}

}  // namespace ktr::local
