// The LAN-option data path: the job data stream is read record by record,
// the job opened at its first data (printer session, PCODE, record file),
// pages before a resume page skipped, and every data record sent as one
// "WRT " request whose reply the state machine evaluates. Data that are not
// in the record format go to the printer unchanged (pass-through).
#include "mon-lib/lanopt/lan_write.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/lanopt/lan_end.h"
#include "mon-lib/lanopt/lan_kind.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/recfile/recfile.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"

namespace ktr::lanopt {

using namespace ktr::mon;
using namespace ktr::protocol;

namespace {

constexpr std::size_t kPieceSize = 4096;
constexpr DWORD kAttrNormal = 0x80;
constexpr DWORD kAttrTemporary = 0x100;
constexpr DWORD kFlagSequential = 0x08000000;
constexpr DWORD kFlagDeleteOnClose = 0x04000000;

// The record file's events: the LAN-option module 3, location 5, and the
// try's step.
std::array<std::byte, 8> LanRecFileHead(BYTE, BYTE step) {
  return {std::byte{'N'}, std::byte{'X'}, std::byte{3}, std::byte{'!'},
          std::byte{5},   std::byte{1},   std::byte{step}, std::byte{0}};
}

// A record file given up (never made, or a write failed) serves no resend.
void LanRecFileGivenUp(PortInfo* port) { PartOf(*port).RecFileFailed = true; }

// The job's record file: made for reading and writing, others may read, the
// monitor's own account only.
constexpr RecFileKind kLanRecFile{.EventHead = LanRecFileHead, .OwnerOnly = true, .GivenUp = LanRecFileGivenUp};

void WriteRecord(PortInfo& port, std::span<const std::uint8_t> data) { AppendRecFile(&port, std::as_bytes(data)); }

// The printer can keep its session for the jobs behind this one (a release
// delay): by its model, its type and family and the port's DelaySupportPrt.
// A job of more than one copy never keeps it.
bool LanKeepsSession(PortInfo& port) {
  const JobWorkArea& wa = JobOf(port).WorkArea;
  const std::string_view model = wa.PrtInfo.Model();
  const DWORD support = port.Port().DelaySupportPrt;
  if (WorkOf(port).Copies > 1) return false;
  if (model.starts_with("MW836E") || model.starts_with("RD294PN")) return (support & 0x40) != 0;
  return wa.PrtInfo.PrinterType == 0x81 && (support & 0x3) != 0 && !(wa.PrinterFamily & 0x10000000u);
}

// A job of more than one copy does not join a kept session: the jobs before
// it are finished, the printer released, and the job goes on a session of
// its own (the next job opens a kept one again).
void LeaveKeptSession(PortInfo& port) {
  JobState& js = port.State;
  LanEndContJobsTo(port, port.JobCont ? port.JobCont->Last : nullptr);
  LanFinishJob(port);
  LanReleasePrinter(port);
  PrtSocketTransfer(&port, PRT_SOCK_CLOSE);
  js.SessionFlags &= ~SessionFlags::Connected;
  js.Pending &= ~(Pending::AbortJob | Pending::ConnectionBroken);
  SetSingleJob(&port);
  if (port.JobCont) {
    port.JobCont->PrintedPage = 0;
    port.JobCont->AllJobPage = 0;
  }
  js.PrintedPages = 0;
}

// A new printer session: connect, ASGN, INIT, OPEN, and the port's PCODE;
// false stops the job.
bool OpenSession(PortInfo& port) {
  if (!PrtSocketTransfer(&port, PRT_SOCK_CONNECT)) {
    const DWORD error = port.Conn.SockError;
    const char16_t* strings[3];
    for (int i = 0; i < 3; ++i) strings[i] = port.EventStrings[i + 1] ? port.EventStrings[i + 1] : u"";
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent302, 0, 3, sizeof error, strings, &error, &err);
    LanSetAbort(port, true);
    return false;
  }
  if (LanPrtRunCommand(port, kLanOpenSession) == LanRun::Stop) {
    LanSetAbort(port);
    return false;
  }
  if (lanlocal::LoadPcode(port)) LanCopyPcodeToWork(port);
  // Whether the printer keeps this session for the jobs behind.
  if (ContSendActive(&port) && !LanKeepsSession(port)) SetSingleJob(&port);
  return true;
}

// The job's session, PCODE and record file at its first data; false stops the job.
bool LanOpenJob(PortInfo& port, std::span<const std::uint8_t> firstPiece) {
  JobState& js = port.State;
  // The session of the jobs before goes on (a release delay).
  bool carried = (js.SessionFlags & SessionFlags::Connected) != 0;
  if (carried && ContSendActive(&port) && WorkOf(port).Copies > 1) {
    TrcOut(&port, "Copies: session of its own       ");
    LeaveKeptSession(port);
    carried = false;
  }
  if (!carried && !OpenSession(port)) return false;
  const DWORD attributes = LanRecFileAttributes(port.Port().RecFileAttribute, ContSendActive(&port));
  if (StartJobRecordFile(&port, kLanRecFile, (attributes & kFlagDeleteOnClose) != 0) == RecFileStart::JobFailed) {
    LanSetAbort(port);
    return false;
  }
  if (port.Port().MsgPrtStart == 1 && port.MsgRec) {
    port.MsgRec->SetWord(SndMsg::ErrKind, 1);
    port.MsgRec->SetWord(SndMsg::SubKind, 0);
    std::memset(port.MsgRec->Bytes + SndMsg::DetailCode, 0, SndMsgOfs::DetailCodeSize);
    ReleaseMsgArea(&port);
  }
  WriteRecord(port, firstPiece);
  return true;
}

}  // namespace

PieceResult LanSendBuffer(PortInfo& port, bool resending) {
  LanJobState& j = JobOf(port);
  LanWorkRecord& w = j.Work;
  if (port.PageList) port.PageList->GroupBytes += w.SendLength;
  j.Send.PrintData = w.SendBuffer;
  j.Send.PrintLength = w.SendLength;
  const bool sent = PrtSendRecv(&port, PRT_REQ_WRT, 0);
  j.Send.PrintData = nullptr;
  j.Send.PrintLength = 0;
  LanRun r;
  if (!sent) {
    r = LanExchangeFailed(port);
  } else {
    r = LanPrtRunCommand(port, PRT_REQ_WRT);
  }
  if (r == LanRun::Stop) {
    LanSetAbort(port);
    return PieceResult::Stop;
  }
  if (r == LanRun::Resend) {
    if (resending) return PieceResult::Resend;
    if (!LanResendLoop(port)) return PieceResult::Stop;
    return PieceResult::Resend;
  }
  return PieceResult::Sent;
}

DWORD LanRecFileAttributes(DWORD recFileAttribute, bool keptSession) {
  // The record file goes with its job, unless the job is queued in a kept
  // session (its file then goes when the job is ended).
  return (recFileAttribute == 1 ? kAttrNormal : kAttrTemporary) | kFlagSequential |
         (keptSession ? 0 : kFlagDeleteOnClose);
}

void LanFormatError(PortInfo& port) {
  // The jobs queued before this one in a kept session are finished first.
  if (ContSendActive(&port) && (port.State.SessionFlags & SessionFlags::Connected))
    LanEndContJobsTo(port, port.JobCont->Cur ? port.JobCont->Last : nullptr);
  static constexpr std::array<std::uint8_t, 20> kData = {'N', 'X', 3, '!', 12, 1, 1, 0};
  const char16_t* strings[3];
  for (int i = 0; i < 3; ++i) strings[i] = port.EventStrings[i + 1] ? port.EventStrings[i + 1] : u"";
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1002, 0, 3, static_cast<DWORD>(kData.size()), strings, kData.data(), &err);
  PartOf(port).FormatError = 1;
  LanSetAbort(port);
}

bool LanProcessBlock(PortInfo& port) {
  LanWorkRecord& w = WorkOf(port);
  w.PcodeChanged = 0;
  bool pageStarted = false;
  ParseEvents events;
  events.Context = &pageStarted;
  events.PageCounted = [](void* started, std::uint32_t) { *static_cast<bool*>(started) = true; };
  if (!LanParseRecord(w, events)) return false;
  // The pages of the job being received count for its queued slot as they
  // come (a kept session ends the job once the printer has printed them).
  if (pageStarted && !PartOf(port).Resending && ContSendActive(&port) && port.JobCont->Last &&
      w.PageCount > port.JobCont->Last->JobPages)
    CountSentPages(&port, 1);
  // A page at or after the resume page needs the job's form: its PCODE
  // against the one the printer has loaded.
  if (pageStarted && w.PageCount >= w.ResumePage && lanlocal::PcodeDiffers(w.Header.data(), w.LastPcode.data()))
    w.PcodeChanged = 1;
  if (w.State == ParseState::RecordReady) {
    // Pages before the resume page are not sent again, their control records are.
    if (w.PageCount < w.ResumePage && !IsControlRecord(w.RecordKindByte)) w.State = ParseState::UnitComplete;
    if (w.State == ParseState::RecordReady && port.State.Decision == Decision::RestartFromPage &&
        w.RecordKindByte == RecordKind::LastControl)
      lanlocal::PatchLastEscQ(std::span(w.SendBuffer, w.SendLength));
  }
  if (w.State == ParseState::UnitComplete && w.RecordKindByte == RecordKind::JobHeader && PartOf(port).FirstData) {
    // The job's page total; with n-up the pages per copy count sheets.
    LanPortPart& part = PartOf(port);
    if (port.MsgRec) {
      const DWORD perCopy = std::max<DWORD>(port.MsgRec->Word(SndMsg::AllPage), 1);
      part.TotalPages = perCopy;
      if (w.Nup > 1) port.MsgRec->SetWord(SndMsg::AllPage, NupSheets(perCopy, w.Nup));
    }
  }
  return true;
}

bool LanSendJobEndTrailer(PortInfo& port) {
  if (JobOf(port).WorkArea.PrtInfo.PrinterType != 0x81) return true;
  LanWorkRecord& w = WorkOf(port);
  const std::span<const std::uint8_t> trailer = JobEndTrailer(w.Nup != 0);
  std::memcpy(w.SendBuffer, trailer.data(), trailer.size());
  w.SendLength = static_cast<std::uint32_t>(trailer.size());
  return LanSendBuffer(port, false) != PieceResult::Stop;
}

LanRun LanAskResumePage(PortInfo& port, bool withTerm) {
  JobState& js = port.State;
  LanPortPart& part = PartOf(port);
  if (withTerm) {
    // The printer prints what it holds: its page counter stands at the pages printed.
    if (WorkOf(port).Nup != 0 && !LanSendJobEndTrailer(port)) return LanRun::Stop;
    const LanRun t = PrtSendRecv(&port, PRT_REQ_ICTL, NP_ICTL_TERM) ? LanPrtRunCommand(port, PRT_REQ_ICTL)
                                                                     : LanExchangeFailed(port);
    if (t == LanRun::Stop) {
      LanSetAbort(port);
      return LanRun::Stop;
    }
    if (t == LanRun::Resend) return LanRun::Resend;
  }
  js.Decision = 0;
  if (!port.MsgRec) return LanRun::Done;
  SndMsgRec& rec = *port.MsgRec;
  rec.SetWord(SndMsg::StpPage, js.PrintedPages > 0 ? js.PrintedPages - 1 : 0);
  rec.SetWord(SndMsg::RestartPage, js.PrintedPages);
  rec.SetWord(SndMsg::ErrKind, 1100);
  rec.SetWord(SndMsg::SubKind, 0);
  std::memset(rec.Bytes + SndMsg::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  if (PrtMsgConversePoll(&port) != ConverseResult::Decided || js.Decision == Decision::Hold ||
      js.Decision == Decision::Delete) {
    LanSetAbort(port);
    return LanRun::Stop;
  }
  if (js.Decision == Decision::ContinueAfterRestart) js.Decision = Decision::RestartFromPage;
  if (js.Decision != Decision::RestartFromPage && js.Decision != Decision::RestartFromPage5) return LanRun::Done;
  const LanRun r = LanPrtRunCommand(port, part.ResendFlag ? kLanFullRestart : kLanContinue);
  if (r == LanRun::Stop) LanSetAbort(port);
  return r;
}

namespace {

// Message 1110: the printer is to take the job's form (its PCODE). Sent: the
// job goes on with the printer's form; Resend: the operator's answer
// restarted the session and the job went again from its record file (this
// piece with it); Stop: the job stops.
PieceResult AskFormChange(PortInfo& port, bool resending) {
  LanPortPart& part = PartOf(port);
  LanWorkRecord& w = WorkOf(port);
  JobState& js = port.State;
  part.PcodeCheckDue = false;
  // A kept session: the jobs before this one are printed on the form loaded
  // before it changes; a form the printer has loaded already needs nobody.
  if (ContSendActive(&port)) {
    EndAllContJobs(&port);
    if (LanAborted(port)) return PieceResult::Stop;
    if (!lanlocal::PcodeDiffers(w.Header.data(), w.LastPcode.data())) return PieceResult::Sent;
  }
  if (!port.MsgRec) return PieceResult::Sent;
  SndMsgRec& rec = *port.MsgRec;
  rec.SetWord(SndMsg::StpPage, js.PrintedPages);
  rec.SetWord(SndMsg::RestartPage, js.PrintedPages + 1);
  rec.SetWord(SndMsg::ErrKind, 1110);
  rec.SetWord(SndMsg::SubKind, 0);
  std::memset(rec.Bytes + SndMsg::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  lanlocal::PutPcodeText(rec.Text(SndMsg::PaperName), 256, w.Header.data());
  const bool decided = PrtMsgConversePoll(&port) == ConverseResult::Decided;
  {
    std::lock_guard lock(MonitorLock());
    lanlocal::SavePcode(port);
  }
  part.LastWas1110 = 1;
  if (!decided || js.Decision == Decision::Hold || js.Decision == Decision::Delete) {
    LanSetAbort(port);
    return PieceResult::Stop;
  }
  if (js.Decision == Decision::ContinueAfterRestart) js.Decision = Decision::RestartFromPage;
  if (js.Decision != Decision::RestartFromPage && js.Decision != Decision::RestartFromPage5) return PieceResult::Sent;
  // The printer takes the job's form; the session starts again and the
  // job's pages not yet printed go again.
  std::array<std::byte, kPrinterCodeSize> kept;
  std::memcpy(kept.data(), js.PrinterCode, kPrinterCodeSize);
  std::memcpy(js.PrinterCode, w.Header.data(), kPrinterCodeSize);
  std::memcpy(w.LastPcode.data(), w.Header.data(), kPcodeSize);
  const bool full = part.ResendFlag != 0;
  const LanRun r = LanPrtRunCommand(port, full ? kLanFullRestart : kLanContinue);
  if (full) {
    // The PCODE file keeps the value the printer had before.
    std::lock_guard lock(MonitorLock());
    std::memcpy(js.PrinterCode, kept.data(), kPrinterCodeSize);
    lanlocal::SavePcode(port);
    std::memcpy(js.PrinterCode, w.Header.data(), kPrinterCodeSize);
  }
  if (r == LanRun::Stop) {
    LanSetAbort(port);
    return PieceResult::Stop;
  }
  if (r == LanRun::Resend) {
    if (resending) return PieceResult::Resend;
    return LanResendLoop(port) ? PieceResult::Resend : PieceResult::Stop;
  }
  return PieceResult::Sent;
}

// The form check of the record just processed: the page's form differs
// from the printer's, unless the printer of type 0x81 switches to a form of
// the port's FormChk list by itself (FormCode 4 asks for every form); with
// FormCode 1 also the job's first form check when another host used the
// printer last (its information block names that host), since that host
// may have loaded another form. The block then names this host.
bool FormCheckDue(PortInfo& port) {
  const DWORD formCode = port.Port().FormCode;
  if (formCode == 3) return false;
  LanWorkRecord& w = WorkOf(port);
  NP_PRTINFO& info = JobOf(port).WorkArea.PrtInfo;
  bool due = w.PcodeChanged &&
             !(info.PrinterType == 0x81 && formCode != 4 && lanlocal::ChkFormName(&port, w.Header.data()) == 0);
  static_assert(sizeof port.Conn.LocalAddress == sizeof info.Address);
  if (formCode == 1 && PartOf(port).PcodeCheckDue && w.Header[0] != 0 && w.PageCount >= w.ResumePage &&
      std::memcmp(info.Address.data(), &port.Conn.LocalAddress, sizeof info.Address) != 0) {
    std::memcpy(info.Address.data(), &port.Conn.LocalAddress, sizeof info.Address);
    due = true;
  }
  return due;
}

}  // namespace

PieceResult LanSendPiece(PortInfo& port, std::span<const std::uint8_t> piece, bool resending) {
  LanWorkRecord& w = WorkOf(port);
  if (w.DataKind == DataKind::PassThrough) {
    std::memcpy(w.SendBuffer, piece.data(), piece.size());
    w.SendLength = static_cast<std::uint32_t>(piece.size());
    return LanSendBuffer(port, resending);
  }
  w.SetInput(piece);
  for (;;) {
    if (!LanProcessBlock(port)) {
      LanFormatError(port);
      return PieceResult::Stop;
    }
    // The data have passed the page the operator restarted from: the
    // printer prints it, and the operator says whether the job goes on.
    if (port.State.Decision == Decision::RestartFromPage && w.ResumePage != 0 && w.PageCount > w.ResumePage) {
      const LanRun r = LanAskResumePage(port, true);
      if (r == LanRun::Stop) return PieceResult::Stop;
      if (r == LanRun::Resend) {
        if (resending) return PieceResult::Resend;
        return LanResendLoop(port) ? PieceResult::Resend : PieceResult::Stop;
      }
    }
    if (FormCheckDue(port)) {
      const PieceResult r = AskFormChange(port, resending);
      if (r != PieceResult::Sent) return r;
    }
    if (w.State == ParseState::NeedInput) return PieceResult::Sent;
    if (w.State == ParseState::UnitComplete) continue;
    const PieceResult r = LanSendBuffer(port, resending);
    if (r != PieceResult::Sent) return r;
  }
}

void LanWritePortWorker(PortInfo& port, const BYTE* buffer, DWORD count, DWORD* written) {
  if (written) *written = count;
  if (!port.Job || !port.KindPart) return;
  LanPortPart& part = PartOf(port);
  LanWorkRecord& w = WorkOf(port);
  if (part.Discard || LanAborted(port) || count == 0 || !buffer) return;
  port.State.SessionFlags &= ~SessionFlags::NoDataYet;
  const std::span<const std::uint8_t> block(buffer, count);
  for (std::size_t at = 0; at < block.size() && !LanAborted(port); at += kPieceSize) {
    const std::span<const std::uint8_t> piece = block.subspan(at, std::min(kPieceSize, block.size() - at));
    if (part.FirstData) {
      if (part.HeldFirstData.empty())
        w.DataKind = piece.size() >= 2 && piece[0] == 0x00 && piece[1] == 0xFF ? DataKind::Other : DataKind::PassThrough;
      if (w.DataKind == DataKind::PassThrough && port.MsgRec) {
        const std::uint16_t btn = port.MsgRec->Half(SndMsg::BtnPtn);
        const DWORD mb = port.Port().MsgButton;
        if ((btn == 0 && (mb == 1 || mb == 3 || mb == 6)) || btn == 5 || btn == 7) port.MsgRec->SetHalf(SndMsg::BtnPtn, 2);
      }
      std::vector<std::uint8_t>& held = part.HeldFirstData;
      if (w.DataKind != DataKind::PassThrough) {
        // The job header comes first: it is read before the job opens.
        w.SetInput(piece);
        bool complete = false;
        while (!complete) {
          if (!LanParseRecord(w)) {
            LanFormatError(port);
            return;
          }
          if (w.State == ParseState::NeedInput) break;
          complete = w.State == ParseState::UnitComplete && w.RecordKindByte == RecordKind::JobHeader;
        }
        held.insert(held.end(), piece.begin(), piece.end());
        // The header continues in the next piece: what came is kept for it.
        if (!complete) continue;
      } else {
        held.assign(piece.begin(), piece.end());
      }
      part.FirstData = false;
      const std::vector<std::uint8_t> first = std::move(held);
      held.clear();
      if (!LanOpenJob(port, first)) return;
      // Pass-through data are kept only for printers that take them.
      if (w.DataKind == DataKind::PassThrough && JobOf(port).WorkArea.PrtInfo.PrinterType != 0x82) {
        w.DataKind = DataKind::Other;
        if (port.MsgRec) port.MsgRec->SetHalf(SndMsg::BtnPtn, 0);
      }
      part.PcodeCheckDue = true;
      const std::uint32_t maxRequest = LanRequestSizeOf(JobOf(port).WorkArea.PrtInfo.EffBufferSize);
      w.ClearHeader(true, true);
      LanCopyPcodeToWork(port);
      w.BufferSize = kLanBufferSize;
      w.MaxRequest = maxRequest;
      // The job's first data from their start.
      const std::span<const std::uint8_t> all(first);
      for (std::size_t f = 0; f < all.size() && !LanAborted(port); f += kPieceSize) {
        const PieceResult r = LanSendPiece(port, all.subspan(f, std::min(kPieceSize, all.size() - f)), false);
        if (r == PieceResult::Stop) return;
        // A resend read the first data back from the record file to their end.
        if (r == PieceResult::Resend) break;
      }
      continue;
    }
    WriteRecord(port, piece);
    const PieceResult r = LanSendPiece(port, piece, false);
    if (r == PieceResult::Stop) return;
    // After a resend the record file carried this piece to the printer.
  }
}

}  // namespace ktr::lanopt
