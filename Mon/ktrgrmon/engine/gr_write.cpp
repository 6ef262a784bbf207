#include "engine/gr_write.h"

#include <algorithm>
#include <string>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "engine/gr_banner.h"
#include "engine/gr_block.h"
#include "engine/gr_end.h"
#include "engine/gr_notice.h"
#include "engine/gr_overlay.h"
#include "engine/gr_process.h"
#include "engine/gr_recfile.h"
#include "engine/gr_resend.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/trace.h"
#include "ntcom/src/ktrgrcat/scanner.h"
#include "ntcom/src/ktrgrcat/splitter.h"
#include "platform/base/codepage.h"
#include "platform/base/time.h"

namespace ktr::gr {

using namespace ktr::mon;

namespace {

constexpr std::size_t kFormEntryChars = 255;

bool JobFailed(PortInfo* port) { return (port->State.Pending & (Pending::AbortJob | Pending::HoldJob)) != 0; }

// The header's attributes before a header is read: nothing given.
void ResetJobAttributes(PortInfo* port, ktr::grcat::GrScanArea& area) {
  const std::int32_t state = area.Attr.HeaderState;
  area.Attr = ktr::grcat::JobAttrInfo{};
  area.Attr.HeaderState = state;
  area.Attr.DuplexMode = 1;
  area.Attr.CpsValue = 1;
  area.Attr.NapValue = static_cast<std::int32_t>(port->Port().SoftNupCount);
  area.Attr.BannerRequest = 0;
  GrJobInfo& info = *LayoutOf(port).JobInfo;
  info.Flags = 0xFFFFFFFFu;
  info.BannerPages[0] = 0;
}

// The job's paper and copy figures for the print status and the printed
// log, from its header.
void TakeJobPaperInfo(PortInfo* port, const ktr::grcat::JobAttrInfo& a) {
  JobPaperAttributes j;
  j.SoftNupGiven = a.NapFlag == 1;
  j.SoftNup = static_cast<DWORD>(std::max(a.NapValue, 0));
  // The copies as the job's notice counts them: the monitor's own, else the
  // printer's.
  if (a.MpyFlag == 1 && a.MpyCount > 1)
    j.Copies = static_cast<DWORD>(a.MpyCount);
  else if (a.CopyFlag == 1 && a.CopyCount > 1)
    j.Copies = static_cast<DWORD>(a.CopyCount);
  j.PageCopies = static_cast<DWORD>(std::max(a.CpsValue, 0));
  if (a.PaperSizeFlag == 1) j.PaperName = std::string(a.PaperSize.data(), strnlen(a.PaperSize.data(), a.PaperSize.size()));
  if (a.FormFlag == 1) j.FormName = std::u16string(TextOf(a.FormName.data(), a.FormName.size()));
  if (a.PawFlag == 1) j.Width = static_cast<DWORD>(std::max(a.PawValue, 0));
  if (a.FflFlag == 1) j.Length = static_cast<DWORD>(std::max(a.FflValue, 0));
  j.Sides = static_cast<DWORD>(std::max(a.DuplexMode, 0));
  SetJobPaperInfo(port, j);
}

}  // namespace

// The status poll shared by both forms; the evaluation's answer.
RunResult PollIdlePrinter(PortInfo* port) {
  if (GetTickCount() - port->LastExchangeTick <= kStatusPollIdleMs) return RunResult::GoOn;
  RunResult run;
  if (!PrtSendRecv(port, protocol::PRT_REQ_ICTL, protocol::NP_COMPOSE_POLL0)) {
    run = ExchangeFailure(port, WorkAreaOf(port)->ReqBuffer.data());
  } else {
    run = PrtRunCommand(port, protocol::PRT_REQ_ICTL);
  }
  if (run == RunResult::Stop) port->State.Pending |= Pending::AbortJob;
  return run;
}

namespace {

// What became of bytes handed to the printer: on their way (Go), or the
// call is to end (Stop: the job failed or the buffer is missing), or a
// resend from the record file ran meanwhile (Resent): it sent what the
// record file held, and bytes not recorded yet go on behind it.
enum class Sent { Stop, Go, Resent };

Sent AfterBlocks(PortInfo* port, SendResult r) {
  if (r == SendResult::Failed || JobFailed(port)) return Sent::Stop;
  if (r == SendResult::ResendByCaller || r == SendResult::ResendDone) return Sent::Resent;
  return Sent::Go;
}

Sent AfterHold(PortInfo* port, BannerResult r) {
  if (r == BannerResult::Done) return Sent::Go;
  return r == BannerResult::Failed || JobFailed(port) ? Sent::Stop : Sent::Resent;
}

// The job's last frame is kept back in the send buffer for the end banner.
bool HoldsFinalFrame(PortInfo* port) {
  const DWORD flags = LayoutOf(port).JobInfo->Flags;
  return flags != 0xFFFFFFFFu && (flags & BannerMode::End);
}

// Sends `length` bytes in whole blocks: from where they lie while nothing
// waits in the send buffer, else moved into the send buffer behind what
// waits there. What is left of a block stays in the send buffer.
Sent SendStraight(PortInfo* port, const BYTE* data, DWORD length) {
  GrPortPart& part = Part(port);
  PrtSendBlock& send = LayoutOf(port).Data->Send;
  const DWORD block = send.BlockSize;
  if (!send.BlockBuffer || block == 0 || send.BlockBuffer.size() < block) return Sent::Stop;
  if (part.SendPos != 0) {
    // What an earlier call left goes to the front first.
    if (std::size_t{part.SendPos} + part.SendLen > send.BlockBuffer.size()) return Sent::Stop;
    std::memmove(send.BlockBuffer.data(), send.BlockBuffer.data() + part.SendPos, part.SendLen);
    part.SendPos = 0;
  }
  DWORD done = 0;
  while (done < length) {
    if (part.SendLen == 0 && length - done >= block && !HoldsFinalFrame(port)) {
      // Nothing waits ahead of a whole block and nothing of it is kept back:
      // it goes out from the caller's buffer, not copied.
      if (const Sent r = AfterBlocks(port, SendBlockInPlace(port, data + done, block)); r != Sent::Go) return r;
      done += block;
      continue;
    }
    if (part.SendLen >= block) {
      if (const Sent h = AfterHold(port, HoldFinalFrame(port, 0)); h != Sent::Go) return h;
      if (const Sent r = AfterBlocks(port, SendBlocks(port, block, 0, 0, 0)); r != Sent::Go) return r;
      if (part.SendPos != 0) {
        std::memmove(send.BlockBuffer.data(), send.BlockBuffer.data() + part.SendPos, part.SendLen);
        part.SendPos = 0;
      }
      if (part.SendLen >= block) return Sent::Stop;  // nothing left the buffer: do not overrun it
    }
    const DWORD piece = std::min(block - part.SendLen, length - done);
    std::memcpy(send.BlockBuffer.data() + part.SendLen, data + done, piece);
    part.SendLen += piece;
    part.SendHasData = 1;
    done += piece;
    if (part.SendLen >= block) {
      // The job's last frame stays behind for the end banner.
      if (const Sent h = AfterHold(port, HoldFinalFrame(port, 0)); h != Sent::Go) return h;
      if (const Sent r = AfterBlocks(port, SendBlocks(port, block, 0, 0, 0)); r != Sent::Go) return r;
    }
  }
  return Sent::Go;
}

// A page-split job's bytes, in the order of the job, go through the data
// processing (the port's page splitter): from where the job's data stood,
// or, while the page-split resend left its restart page to be sought in the
// data to come (SendFlush 1, SplitSeeking 1), on towards that page. Other
// jobs' bytes go out as they come.
Sent SendJobBytes(PortInfo* port, const BYTE* data, DWORD length) {
  if (length == 0) return Sent::Go;
  if (!PageSplitMode(port)) return SendStraight(port, data, length);
  GrPortPart& part = Part(port);
  // Below the page limit the data go on towards the restart page.
  const DWORD limit = LayoutOf(port).Data->PageLimit;
  const DWORD restart = part.SendFlush == 1 && part.SplitSeeking == 1 && limit > 0 ? limit - 1 : 0;
  switch (ProcessJobData(port, std::span(data, length), nullptr, restart)) {
    case ProcessResult::Done: return JobFailed(port) ? Sent::Stop : Sent::Go;
    case ProcessResult::Failed:
      port->State.Pending |= Pending::AbortJob;
      return Sent::Stop;
    case ProcessResult::StatusResend:
    case ProcessResult::ResendDue:
      // The printer asks for the pages again: they go from the record file.
      part.ResendPending = 0;
      if (!ResendLoop(port)) {
        port->State.Pending |= Pending::AbortJob;
        return Sent::Stop;
      }
      return Sent::Resent;
  }
  return Sent::Stop;
}

// The pages of a failed job's first data under the release delay: those
// held from earlier calls (a header gathered over them) and this call's.
// A page-split job's page blocks are counted by a splitter of its own; when
// that cannot be made, event 1000 says so and no page is counted.
void CountFailedJobPages(PortInfo* port, const BYTE* held, DWORD heldLen, const BYTE* data, DWORD length) {
  GrPortPart& part = Part(port);
  part.HeldLen = 0;
  if (PageSplitMode(port) && !part.SplitEsc && !ktr::grcat::SplitCreate(true, part.SplitEsc)) {
    part.SplitEsc.reset();
    ReportPortCode(port, Fmt("WRPT-%X", static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY)));
    return;
  }
  if (heldLen) CountJobPages(port, held, heldLen);
  CountJobPages(port, data, length);
}

}  // namespace

void CountJobPages(PortInfo* port, const BYTE* data, DWORD length, bool end) {
  GrPortPart& part = Part(port);
  if (part.SplitEsc) {
    // A page-split job: its pages are its page blocks, each counted as its
    // block begins.
    if (!data || length == 0) return;
    std::int32_t pages = 0;
    ktr::grcat::SplitCountPages(*part.SplitEsc, data, static_cast<std::int32_t>(std::min<DWORD>(length, 0x7FFFFFFF)),
                                pages);
    if (pages > 0 && ContSendActive(port)) CountSentPages(port, static_cast<DWORD>(pages));
    return;
  }
  if (!ContSendActive(port)) return;
  if (!part.PageCount) {
    part.PageCount = std::make_unique<ktr::grcat::GrScanArea>();
    part.PageCount->Settings.PrivateFunc = port->Port().PrivateFunc;
    ktr::grcat::ScanJobData(*part.PageCount, ktr::grcat::ScanMode::Reset);
    part.PageCarry.clear();
  }
  ktr::grcat::GrScanArea& area = *part.PageCount;
  const std::int32_t before = area.Scan.PageCount;
  if (data && length) part.PageCarry.append(reinterpret_cast<const char*>(data), length);
  if (!part.PageCarry.empty()) {
    area.ScanData = reinterpret_cast<std::uint8_t*>(part.PageCarry.data());
    area.ScanLength = static_cast<std::int32_t>(part.PageCarry.size());
    area.ScanPageLimit = 0x7FFFFFFF;
    area.ScanPagesCounted = area.ScanConsumed = area.ScanDone = 0;
    if (ktr::grcat::ScanJobData(area, ktr::grcat::ScanMode::ToPage)) {
      const auto used = static_cast<std::size_t>(std::clamp<std::int32_t>(area.ScanConsumed, 0, area.ScanLength));
      part.PageCarry.erase(0, used);
    } else {
      part.PageCarry.clear();
    }
  }
  DWORD pages = static_cast<DWORD>(std::max(area.Scan.PageCount - before, 0));
  // The job's last page, not ended by its data, ends with the job.
  if (end && (area.Geometry.PageHasContent != 0 || !part.PageCarry.empty())) ++pages;
  if (pages) CountSentPages(port, pages);
  if (end) {
    ktr::grcat::ScanJobData(area, ktr::grcat::ScanMode::Free);
    part.PageCount.reset();
    part.PageCarry.clear();
  }
}

ktr::grcat::GrScanArea& ScanAreaOf(PortInfo* port) {
  std::unique_ptr<ktr::grcat::GrScanArea>& area = Part(port).Scan;
  if (!area) {
    area = std::make_unique<ktr::grcat::GrScanArea>();
    area->Services.AnsiToWide = [](std::string_view s) { return ktr::AnsiToWide(s); };
    // Asked afresh at every decision of the scanner (the "MPY=" rewrite).
    area->Services.ReleaseDelayInForce = [port] { return ContSendActive(port); };
  }
  return *area;
}

void ReleaseScanArea(PortInfo* port) {
  if (port->KindPart) Part(port).Scan.reset();
}

bool ChkFormName(PortInfo* port) {
  const char16_t* list = port->Port().FormChk;
  if (!list) return false;
  const std::u16string_view form = TextOf(Part(port).JobPaperCode, 33);
  std::u16string_view rest = TextOf(list, kFormChkChars);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(u',');
    std::u16string_view entry = rest.substr(0, comma);
    if (entry.size() > kFormEntryChars) entry = entry.substr(0, kFormEntryChars);
    if (!entry.empty() && entry == form) return true;
    if (comma == std::u16string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool ChkPrtStatusResend(PortInfo* port) {
  const RunResult run = PollIdlePrinter(port);
  if (run == RunResult::Stop) return false;
  if (run == RunResult::Rebuilt) {
    Part(port).ResendPending = 0;
    if (!ResendLoop(port)) {
      port->State.Pending |= Pending::AbortJob;
      return false;
    }
  }
  return true;
}

void WritePortWorker(PortInfo* port, const BYTE* buffer, DWORD count, DWORD* written) {
  if (written) *written = count;
  if (!port || !port->Job) return;
  // The record file's writer may write from `buffer`: it is the caller's
  // again when this call returns.
  struct LoanEnd {
    PortInfo* port;
    ~LoanEnd() { EndRecFileLoan(port); }
  } loanEnd{port};
  JobState& js = port->State;
  GrPortPart& part = Part(port);
  const bool firstCallOfJob = part.BytesTaken == 0;
  part.BytesTaken += count;
  if (!buffer) count = 0;

  // A failed job's data go nowhere. Under the release delay its first data
  // still have their header read (its attributes and copies belong to its
  // queued entry) and its pages are counted for the queue.
  const bool failedQueued = JobFailed(port) && ContSendActive(port);
  if (JobFailed(port)) {
    LetFailedJobGo(port);
    if (!failedQueued || !(js.SessionFlags & SessionFlags::NoDataYet)) {
      if (failedQueued) CountJobPages(port, buffer, count);
      part.SendHasData = 0;
      js.SessionFlags &= ~SessionFlags::NoDataYet;
      return;
    }
  }
  if (!failedQueued && !(js.SessionFlags & SessionFlags::NoDataYet) && !ChkPrtStatusResend(port)) return;

  const GrJobLayout l = LayoutOf(port);
  std::byte* inBuf = l.Data->InBuf;
  // Bytes held in InBuf from earlier calls of this job (a header that was
  // cut); this call's bytes follow them.
  DWORD heldBefore = 0;
  // This call's bytes as gathered with a cut header (sent before the rest).
  const BYTE* head = nullptr;
  DWORD headLen = 0;
  // This call's bytes copied into InBuf for a header read at its start.
  DWORD copied = 0;
  if (js.SessionFlags & SessionFlags::NoDataYet) {
    ktr::grcat::GrScanArea& area = ScanAreaOf(port);
    if (firstCallOfJob) {
      area.Attr.HeaderState = 0;
      part.HeldLen = 0;
      part.Split.reset();
      part.SplitEsc.reset();
      part.SplitFed = 0;
      l.Data->PageLimit = 0;
      part.SplitSeeking = 0;
      part.CarryLen = 0;
      part.RecordBytesRead = 0;
    }
    if (area.Attr.HeaderState == 0 || area.Attr.HeaderState == 2) {
      if (area.Attr.HeaderState == 0) {
        std::memset(inBuf, 0, ktr::grcat::kHeaderHoldBytes);
        part.HeldLen = 0;
        // The header is read, and rewritten ("MPY="), in a copy: the
        // spooler's buffer is not the monitor's to change. A header never
        // runs past the hold.
        copied = std::min<DWORD>(count, ktr::grcat::kHeaderHoldBytes);
        if (copied) std::memcpy(inBuf, buffer, copied);
        area.ScanData = reinterpret_cast<std::uint8_t*>(inBuf);
        area.ScanLength = static_cast<std::int32_t>(copied);
      } else {
        heldBefore = std::min<DWORD>(part.HeldLen, ktr::grcat::kHeaderHoldBytes);
        const DWORD room = ktr::grcat::kHeaderHoldBytes - heldBefore;
        const DWORD take = std::min(room, count);
        if (take) std::memcpy(inBuf + heldBefore, buffer, take);
        part.HeldLen = static_cast<WORD>(heldBefore + take);
        area.ScanData = reinterpret_cast<std::uint8_t*>(inBuf);
        area.ScanLength = static_cast<std::int32_t>(part.HeldLen);
      }
      ResetJobAttributes(port, area);
      area.Attr.HeaderState = 1;
      ktr::grcat::ScanJobData(area, ktr::grcat::ScanMode::Header);
      if (area.Attr.HeaderState == 2) {
        if (part.HeldLen == 0) {
          const DWORD keep = std::min<DWORD>(count, ktr::grcat::kHeaderHoldBytes);
          if (keep) std::memcpy(inBuf, buffer, keep);
          part.HeldLen = static_cast<WORD>(keep);
          if (keep < count) {
            // A header never runs past the hold; what cannot be held is read
            // as data (the scanner does not take such a text as a header).
            area.Attr.HeaderState = 0;
          }
        }
        else if (part.HeldLen >= ktr::grcat::kHeaderHoldBytes || count > part.HeldLen - heldBefore) {
          // The hold is full or could not take this whole buffer: what lies
          // here is no header, and nothing of this buffer may be left behind.
          area.Attr.HeaderState = 0;
        }
        if (area.Attr.HeaderState == 2) return;  // kept for the next call, nothing sent
      }
      ApplyJobAttributes(port, 1, area.Attr);
    }
    if (JobFailed(port)) {
      if (ContSendActive(port)) CountFailedJobPages(port, reinterpret_cast<const BYTE*>(inBuf), heldBefore, buffer, count);
      part.SendHasData = 0;
      js.SessionFlags &= ~SessionFlags::NoDataYet;
      return;
    }
    // The overlay the header asks for must be in the overlay cache before
    // anything of the job goes out; a job whose overlay cannot be had ends.
    if (area.Attr.OverlayFlag == 1 && !ChkOverlay(port)) {
      part.SendHasData = 0;
      js.SessionFlags &= ~SessionFlags::NoDataYet;
      return;
    }

    if (!SendJobAttrNotice(port, area.Attr)) return;
    // First data of the job.
    part.CarryLen = 0;
    js.SessionFlags &= ~SessionFlags::NoDataYet;
    if (PageSplitMode(port) &&
        (!ktr::grcat::SplitCreate(true, part.SplitEsc) || !ktr::grcat::SplitCreate(false, part.Split))) {
      part.Split.reset();
      part.SplitEsc.reset();
      port->State.Pending |= Pending::AbortJob;
      return;
    }
    if (!PrepareRecFile(port)) return;
    part.SkipPaperSave = 0;
    TakeJobPaperInfo(port, area.Attr);
    GrJobInfo& info = *l.JobInfo;
    // The send buffer is made with the record file's first write.
    CheckRecFileDisk(port, nullptr, 0);
    if (PageSplitMode(port) && info.Flags != 0xFFFFFFFFu && (info.Flags & BannerMode::Front) &&
        !(info.Flags & BannerMode::FrontPrinted) && l.Data->Send.BlockBuffer) {
      // The front banner goes ahead of the job's first byte: the job's own
      // setup frames follow it whole, and no byte of the job is dropped or
      // moved, however the job came over the calls.
      if (info.PrintStart.wYear == 0) GetLocalTime(&info.PrintStart);
      BannerGeometry(port);
      if (PrintFrontBanner(port, 0) != BannerResult::Done) return;
    }
    if (heldBefore > 0) {
      // The header was gathered in InBuf from earlier calls and the head of
      // this one. The head of this call goes out and into the record file as
      // gathered (with the header's rewrites, "MPY="), not from the caller's
      // buffer, and once: the rest of this call follows it.
      const DWORD gathered = std::max<DWORD>(part.HeldLen, heldBefore);
      const DWORD fromThisCall = std::min<DWORD>(gathered - heldBefore, count);
      const BYTE* held = reinterpret_cast<const BYTE*>(inBuf);
      part.HeldLen = 0;
      CountJobPages(port, held, heldBefore);
      CheckRecFileDisk(port, held, heldBefore);
      if (!l.Data->Send.BlockBuffer) return;
      head = held + heldBefore;
      headLen = fromThisCall;
      buffer += fromThisCall;
      count -= fromThisCall;
      // Nothing of the job goes out before its paper form is checked.
      if (const FormCheck form = ChkJobForm(port, 0); form != FormCheck::GoOn) {
        // The rest of this call is recorded for the pages still to go.
        CountJobPages(port, head, headLen);
        CheckRecFileDisk(port, head, headLen);
        CountJobPages(port, buffer, count);
        CheckRecFileDisk(port, buffer, count);
        if (form == FormCheck::ResendByCaller && !ResendLoop(port)) port->State.Pending |= Pending::AbortJob;
        DropSentBuffer(port);
        return;
      }
      // A resend meanwhile sent what was recorded; the rest of this call is
      // recorded and sent behind it.
      if (SendJobBytes(port, held, heldBefore) == Sent::Stop) return;
    } else if (copied > 0) {
      // The head of this call goes out and into the record file as read,
      // from the copy.
      head = reinterpret_cast<const BYTE*>(inBuf);
      headLen = copied;
      buffer += copied;
      count -= copied;
    }
    part.HeldLen = 0;
    if (area.Attr.OverlayFlag == 1) {
      // The overlay goes into the stream and the record file right behind
      // the job's header, however the header came over the calls: the rest
      // of the header is sent first, ahead of the paper-form check as the
      // earlier calls' bytes, so that no overlay byte lands inside it.
      area.Attr.OverlayFlag = 2;
      DWORD headerLeft = area.Attr.HeaderLength > heldBefore ? area.Attr.HeaderLength - heldBefore : 0;
      for (auto [from, left] : {std::pair{&head, &headLen}, std::pair{&buffer, &count}}) {
        const DWORD n = std::min(headerLeft, *left);
        if (n == 0) continue;
        CountJobPages(port, *from, n);
        CheckRecFileDisk(port, *from, n);
        if (SendJobBytes(port, *from, n) == Sent::Stop) return;
        *from += n;
        *left -= n;
        headerLeft -= n;
      }
      if (SendOverlayFile(port) == 0 && part.SendFlush != 1 && part.ResendPending != 1) return;
    }
  }

  if (headLen) {
    CountJobPages(port, head, headLen);
    CheckRecFileDisk(port, head, headLen);
  }
  CountJobPages(port, buffer, count);
  CheckRecFileDisk(port, buffer, count, true);
  if (!l.Data->Send.BlockBuffer || JobFailed(port)) return;
  if (ChkJobForm(port, 0) != FormCheck::GoOn) return;
  if (part.ResendPending == 1 || (part.SendFlush == 1 && !(PageSplitMode(port) && part.SplitSeeking == 1))) {
    // A restart is pending: the data are in the record file, and the pages
    // go from there once the restart page has come.
    part.ResendPending = 0;
    if (!ResendLoop(port)) port->State.Pending |= Pending::AbortJob;
    DropSentBuffer(port);
    return;
  }
  if (!PageSplitMode(port) && js.Decision == Decision::RestartFromPage && part.SendFlush == 0) {
    // A one-page reprint is out: its print file ends behind the page, and
    // the operator says where to go on. This call's data (and those of the
    // calls since the reprint) are in the record file; they go from there,
    // on the new print file, from the page the operator gave.
    if (RestartPageEnd(port) == PageEndResult::Failed || !ResendLoop(port))
      port->State.Pending |= Pending::AbortJob;
    DropSentBuffer(port);
    return;
  }
  js.SessionFlags &= ~SessionFlags::Started;
  // This call's bytes are all recorded: a resend while they go sends the
  // rest of them from the record file.
  if (headLen && SendJobBytes(port, head, headLen) != Sent::Go) return;
  if (count) SendJobBytes(port, buffer, count);
  // A page-split job's data path reached the page it sought.
  if (part.Restart.State == RestartState::SeekingPage && part.SendFlush == 0) MoveRestart(port, StateAfterResend(port));
  if (!PageSplitMode(port) && (js.Decision == Decision::Continue || js.Decision == Decision::RestartFromPage5))
    js.Decision = Decision::None;
}

}  // namespace ktr::gr
