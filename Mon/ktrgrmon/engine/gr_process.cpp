#include "engine/gr_process.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/gr_banner.h"
#include "engine/gr_block.h"
#include "engine/gr_resend.h"
#include "engine/gr_write.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/events.h"
#include "mon-lib/trace.h"
#include "ntcom/src/ktrgrcat/recovery.h"
#include "ntcom/src/ktrgrcat/scanner.h"
#include "ntcom/src/ktrgrcat/splitter.h"
#include "platform/base/last_error.h"

namespace ktr::gr {

using namespace ktr::mon;

namespace {

// Failure sites of the data processing (the event's detail text).
namespace Site {
inline constexpr DWORD NoSplitter = 0x4B1;
inline constexpr DWORD Rewind = 0x4B2;
inline constexpr DWORD FirstRead = 0x4B3;
inline constexpr DWORD LaterRead = 0x4B4;
}  // namespace Site

ProcessResult Fail(PortInfo* port, DWORD site, DWORD a, DWORD b) {
  const std::u16string code = Fmt("%X-%X-%X", static_cast<unsigned>(site), static_cast<unsigned>(a),
                                  static_cast<unsigned>(b));
  ReportPortCode(port, code);
  return ProcessResult::Failed;
}

ProcessResult FromBanner(BannerResult r) {
  return r == BannerResult::Failed ? ProcessResult::Failed : ProcessResult::ResendDue;
}

// Appends bytes to the send buffer and sends every whole block of `block`
// bytes; the job's last frame stays behind for an end banner.
ProcessResult Emit(PortInfo* port, const std::uint8_t* p, std::size_t n, DWORD block) {
  GrPortPart& part = Part(port);
  PrtSendBlock& send = LayoutOf(port).Data->Send;
  auto sendWhole = [&]() -> ProcessResult {
    if (const BannerResult h = HoldFinalFrame(port, 1); h != BannerResult::Done) return FromBanner(h);
    const SendResult r = SendBlocks(port, block, 0, 0, 1);
    if (r == SendResult::Failed || (port->State.Pending & Pending::AbortJob)) return ProcessResult::Failed;
    if (r == SendResult::ResendByCaller || r == SendResult::ResendDone) return ProcessResult::ResendDue;
    if (part.SendPos != 0) {
      std::memmove(send.BlockBuffer.data(), send.BlockBuffer.data() + part.SendPos, part.SendLen);
      part.SendPos = 0;
    }
    return ProcessResult::Done;
  };
  while (n > 0) {
    if (part.SendPos != 0) {
      std::memmove(send.BlockBuffer.data(), send.BlockBuffer.data() + part.SendPos, part.SendLen);
      part.SendPos = 0;
    }
    if (part.SendLen >= block) {
      if (const ProcessResult r = sendWhole(); r != ProcessResult::Done) return r;
      if (part.SendLen >= block) return ProcessResult::Failed;  // nothing left the buffer: do not overrun it
    }
    const std::size_t take = std::min<std::size_t>(block - part.SendLen, n);
    std::memcpy(send.BlockBuffer.data() + part.SendLen, p, take);
    part.SendLen += static_cast<DWORD>(take);
    part.SendHasData = 1;
    p += take;
    n -= take;
    if (part.SendLen >= block)
      if (const ProcessResult r = sendWhole(); r != ProcessResult::Done) return r;
  }
  return ProcessResult::Done;
}

// Kept frames collected before the page to resume at go out whole, their
// short tail too: a tail left in the send buffer while the page is still
// sought would be dropped with the buffer by the next resend, or reach the
// printer behind frames that came after it.
ProcessResult FlushKept(PortInfo* port, DWORD block) {
  GrPortPart& part = Part(port);
  if (part.SendLen == 0) return ProcessResult::Done;
  const DWORD flush = part.SendFlush;
  part.SendFlush = 1;
  const SendResult r = SendBlocks(port, block, 0, 0, 1);
  part.SendFlush = flush;
  if (r == SendResult::Failed || (port->State.Pending & Pending::AbortJob)) return ProcessResult::Failed;
  if (r == SendResult::ResendByCaller || r == SendResult::ResendDone) return ProcessResult::ResendDue;
  return ProcessResult::Done;
}

// A sequence cut at a hand-over's end is withheld until it is whole; a
// longer one ends the walk over its frame (no sequence of the commands the
// walk rewrites is this long).
constexpr std::size_t kHeldSequenceBytes = 256;

// A new pass over the job's data: the splitter hands its collection over
// from the first kept frame again.
void NewKeptPass(GrPortPart& part) {
  GrPortPart::KeptFrames& k = part.Kept;
  k.Produced = k.FrameLeft = k.Skip = 0;
  k.Walk = false;
  k.Held.clear();
}

// The recovery commands of a kind "9" frame, or of the part of one the
// bytes hold, are switched off for the page sending resumes at. A frame the
// hand-over cuts is walked on with its next bytes: a sequence cut at the end
// is withheld from this hand-over (*held: its bytes from the end).
void WalkKeptFrame(GrPortPart::KeptFrames& k, ktr::grcat::GrScanArea& area, std::uint8_t* b, std::size_t n,
                   bool frameEnds, DWORD targetPage, std::size_t* held) {
  std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(k.Skip, n));
  k.Skip -= from;
  if (from >= n) {
    k.Walk = k.Walk && !frameEnds;
    return;
  }
  const ktr::grcat::RecoveryWalk w =
      ktr::grcat::FixRecoveryCommands(area, std::span(b + from, n - from), static_cast<std::int32_t>(targetPage));
  k.Walk = !frameEnds && !w.Done;
  if (!k.Walk) return;
  k.Skip = w.Skip;
  if (w.Cut) {
    if (n - from - w.End > kHeldSequenceBytes)
      k.Walk = false;
    else
      *held = n - from - w.End;
  }
}

// Makes the frames the splitter collected before the restart page ready to
// go: their recovery commands switched off, a sequence cut at their end
// withheld, and the bytes the printer's print data already hold from an
// earlier pass over the job's data (its record file read again for the
// page) left out. `last`: the page is reached, everything goes.
std::span<const std::uint8_t> ReadyKeptFrames(PortInfo* port, const std::uint8_t* out, std::size_t n,
                                              DWORD targetPage, bool last) {
  GrPortPart& part = Part(port);
  GrPortPart::KeptFrames& k = part.Kept;
  // The port's recovery settings decide, and the job's splitter tells how
  // far the job has come.
  ktr::grcat::GrScanArea& area = ScanAreaOf(port);
  area.Settings.FinishPrtRecovery = port->Port().FinishPrtRecovery;
  area.Settings.PaperOutRecovery = port->Port().PaperOutRecovery;
  area.Split = part.Split.get();
  std::vector<std::uint8_t>& w = k.Work;
  w.assign(k.Held.begin(), k.Held.end());
  w.insert(w.end(), out, out + n);
  const std::size_t total = w.size();
  std::uint8_t* b = w.data();
  std::size_t held = 0;
  // The rest of a frame cut at the last hand-over (the withheld sequence
  // first).
  const std::uint64_t rest = std::min<std::uint64_t>(k.FrameLeft, n);
  std::size_t off = k.Held.size() + static_cast<std::size_t>(rest);
  k.Held.clear();
  k.FrameLeft -= rest;
  if (k.Walk) WalkKeptFrame(k, area, b, off, k.FrameLeft == 0, targetPage, &held);
  if (k.FrameLeft == 0) {
    k.Walk = false;
    // The frames behind it, each a block or a text block as the splitter
    // copied it; the last may run past the hand-over.
    while (off < total) {
      const std::optional<ktr::grcat::CopiedFrame> frame = ktr::grcat::CopiedFrameAt(std::span(b + off, total - off));
      if (!frame) break;
      const std::uint64_t size = frame->Size;
      const bool cut = size > total - off;
      const std::size_t here = cut ? total - off : static_cast<std::size_t>(size);
      if (frame->Block && b[off + 2] == '9') {
        k.Walk = true;
        k.Skip = 0;
        WalkKeptFrame(k, area, b + off, here, !cut, targetPage, &held);
      }
      off += here;
      if (cut) {
        k.FrameLeft = size - here;
        break;
      }
    }
  }
  if (last) {
    held = 0;
    k.Walk = false;
  }
  if (held) k.Held.assign(b + total - held, b + total);
  const std::size_t ready = total - held;
  // What the printer's print data already hold of this job's kept frames.
  const DWORD starts = port->State.PrintDataStarts;
  if (k.SentStarts != starts || k.SentJob != port->JobId) {
    k.Sent = 0;
    k.SentStarts = starts;
    k.SentJob = port->JobId;
  }
  const std::uint64_t skip = k.Sent > k.Produced ? std::min<std::uint64_t>(k.Sent - k.Produced, ready) : 0;
  k.Produced += ready;
  return std::span<const std::uint8_t>(b + skip, ready - static_cast<std::size_t>(skip));
}

// The kept frames handed on so far went to the printer's print data (unless
// these started afresh meanwhile).
void KeptFramesSent(PortInfo* port) {
  GrPortPart::KeptFrames& k = Part(port).Kept;
  if (k.SentStarts == port->State.PrintDataStarts && k.SentJob == port->JobId) k.Sent = std::max(k.Sent, k.Produced);
}

// The bytes of an unfinished frame header at the end of a piece wait in
// CarryBuf until the header is whole; they go in front of the next output.
void CarryAppend(GrPortPart& part, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (part.CarryLen >= sizeof part.CarryBuf) {
      // A frame header is never longer: the oldest byte is ordinary data
      // that would have been output already (cannot happen with the
      // splitter's 16-byte header limit).
      std::memmove(part.CarryBuf, part.CarryBuf + 1, sizeof part.CarryBuf - 1);
      --part.CarryLen;
    }
    part.CarryBuf[part.CarryLen++] = static_cast<std::byte>(p[i]);
  }
}

// Output bytes of the job: the carried header bytes first, then these.
ProcessResult EmitOutput(PortInfo* port, const std::uint8_t* p, std::size_t n, DWORD block) {
  GrPortPart& part = Part(port);
  if (part.CarryLen != 0) {
    std::uint8_t carried[sizeof part.CarryBuf];
    const std::size_t c = part.CarryLen;
    std::memcpy(carried, part.CarryBuf, c);
    part.CarryLen = 0;
    if (const ProcessResult r = Emit(port, carried, c, block); r != ProcessResult::Done) return r;
  }
  return n ? Emit(port, p, n, block) : ProcessResult::Done;
}

// A text block became whole in the splitter: a job-attribute header inside
// the job (a page's own form, copies, messages) takes effect for the pages
// behind it. The job's own header at the start of its data was read at its
// first data and stays in force.
void TakeTextBlock(PortInfo* port, const ktr::grcat::SplitState& s, std::uint64_t blockEnd) {
  const std::uint8_t* hold = nullptr;
  std::int32_t length = 0;
  ktr::grcat::SplitGetHold(s, hold, length);
  if (!hold || length <= 0 || blockEnd == static_cast<std::uint64_t>(length)) return;
  ktr::grcat::GrScanArea& area = ScanAreaOf(port);
  // Read in a copy: the block's bytes go to the printer as they are.
  std::vector<std::uint8_t> copy(hold, hold + length);
  const std::int32_t headerState = area.Attr.HeaderState;
  const std::uint16_t headerLength = area.Attr.HeaderLength;
  area.Attr.HeaderFound = 0;
  area.Attr.HeaderState = 1;
  area.ScanData = copy.data();
  area.ScanLength = length;
  ktr::grcat::ScanJobData(area, ktr::grcat::ScanMode::Header);
  const bool found = area.Attr.HeaderFound == 1 && area.Attr.HeaderState != 2;
  area.Attr.HeaderState = headerState;
  area.Attr.HeaderLength = headerLength;
  area.ScanData = nullptr;
  area.ScanLength = 0;
  if (found) ApplyJobAttributes(port, 2, area.Attr);
}

// The paper-form check before a page (a form named inside the job, a
// restart), with the output routines' nesting raised, so that a form change
// found inside a printer-fault recovery waits for this one.
ProcessResult RestartFormCheck(PortInfo* port) {
  GrPortPart& part = Part(port);
  if (port->Port().FormCode == 3 || part.FormChecked == 1) return ProcessResult::Done;
  ++part.OutNesting;
  const FormCheck form = ChkJobForm(port, 1);
  --part.OutNesting;
  if (form == FormCheck::Stop) return ProcessResult::Failed;
  if (form == FormCheck::ResendByCaller) return ProcessResult::ResendDue;
  return ProcessResult::Done;
}

// A page of the job begins: a form that a header inside the job named is
// checked before the page goes out; behind a one-page reprint the reprinted
// page ends the printer's print data and the operator says where to go on.
ProcessResult PageBegins(PortInfo* port, std::int32_t page) {
  if (const ProcessResult r = RestartFormCheck(port); r != ProcessResult::Done) return r;
  const JobState& js = port->State;
  const GrJobInfo& info = *LayoutOf(port).JobInfo;
  if (js.Decision != Decision::RestartFromPage || Part(port).SendFlush == 1 ||
      page <= static_cast<std::int32_t>(info.RestartPage))
    return ProcessResult::Done;
  switch (RestartPageEnd(port)) {
    case PageEndResult::Failed: return ProcessResult::Failed;
    case PageEndResult::ResendByCaller: return ProcessResult::ResendDue;
    case PageEndResult::GoOn: break;
  }
  return RestartFormCheck(port);
}

}  // namespace

ProcessResult ProcessJobData(PortInfo* port, std::span<const std::uint8_t> data, ktr::SharedFile* file,
                             DWORD restartPage, bool* pageReached) {
  if (pageReached) *pageReached = false;
  if (!port || !port->Job) return ProcessResult::Failed;
  GrPortPart& part = Part(port);
  // Every "WRT " clears the mark of a restart page the operator moved; the
  // kept frames sent while the page is still sought are no print from that
  // page, so the mark stands again while the page is still ahead (the end
  // of the job tells the operator when nothing was there to print).
  struct MovedMark {
    PortInfo* port;
    bool moved;
    ~MovedMark() {
      if (moved && Part(port).SendFlush == 1) port->State.SessionFlags |= SessionFlags::ResumePageChanged;
    }
  } movedMark{port, (port->State.SessionFlags & SessionFlags::ResumePageChanged) != 0};
  const GrJobLayout l = LayoutOf(port);
  PrtSendBlock& send = l.Data->Send;
  const DWORD block = send.BlockSize != 0 ? send.BlockSize : PrtBlockSizeOf(l.WorkArea->PrtInfo.EffBufferSize);
  if (!send.BlockBuffer || send.BlockBuffer.size() < PrtBlockBufferBytes(block))
    return Fail(port, Site::NoSplitter, 0xFFFFFFFFu, ERROR_NOT_ENOUGH_MEMORY);
  if (file || restartPage > 0) {
    l.JobInfo->RestartPage = restartPage + (port->State.Decision == Decision::RestartFromPage ? 1 : 0);
    l.Data->PageLimit = restartPage + 1;
  }

  ULONGLONG fileSize = 0;
  if (file) {
    // The job is read again from its start: the splitter follows it anew,
    // and what it carried belongs to the data before.
    if (!ktr::grcat::SplitCreate(false, part.Split)) {
      part.Split.reset();
      return Fail(port, Site::NoSplitter, 0xFFFFFFFFu, ERROR_NOT_ENOUGH_MEMORY);
    }
    part.SplitFed = 0;
    part.CarryLen = 0;
    part.SplitSeeking = 0;
    file->Size(fileSize);
    if (file->Seek(0, FILE_BEGIN) != ERROR_SUCCESS)
      return Fail(port, Site::Rewind, static_cast<DWORD>(fileSize), static_cast<DWORD>(fileSize >> 32));
  } else if (!part.Split || !part.Split->OutBuffer) {
    if (!ktr::grcat::SplitCreate(false, part.Split)) {
      part.Split.reset();
      return Fail(port, Site::NoSplitter, 0xFFFFFFFFu, ERROR_NOT_ENOUGH_MEMORY);
    }
    part.SplitFed = 0;
  }
  // A splitter not fed yet (made anew here or at the job's first data)
  // collects the kept frames from the first again.
  if (part.SplitFed == 0) NewKeptPass(part);
  ktr::grcat::SplitState& s = *part.Split;
  // The kept frames wait in the splitter until the page comes: a page that
  // never comes costs the printer nothing. Only a splitter buffer full of
  // them sends them early, and a later read of the record file (at the end
  // of the job) leaves out what the printer's print data already hold.
  s.CollectLimit = ktr::grcat::kSplitOutBytes - 16;
  part.MemLeft = file ? 0 : static_cast<DWORD>(data.size());
  std::size_t memAt = 0;
  const auto target = static_cast<std::int32_t>(std::min<DWORD>(restartPage, 0x7FFFFFFE) + 1);
  bool sending = restartPage == 0;
  if (sending) {
    // Sent from the job's start: nothing is to be sought.
    part.SendFlush = 0;
    if (pageReached) *pageReached = true;
  }
  std::array<std::uint8_t, kProcessPieceBytes + 2> piece{};
  for (bool first = true;; first = false) {
    // The next piece.
    std::size_t n = 0;
    if (file) {
      if (!first && (port->State.Pending & Pending::AbortJob)) return ProcessResult::Failed;
      DWORD got = 0;
      if (const DWORD e = file->Read(std::as_writable_bytes(std::span(piece.data(), kProcessPieceBytes)), got);
          e != ERROR_SUCCESS)
        return Fail(port, first ? Site::FirstRead : Site::LaterRead, static_cast<DWORD>(fileSize),
                    static_cast<DWORD>(fileSize >> 32));
      n = got;
      part.RecordBytesRead += n;
      if (n == 0) return ProcessResult::Done;
      const RunResult poll = PollIdlePrinter(port);
      if (poll == RunResult::Stop) return ProcessResult::Failed;
      if (poll == RunResult::Rebuilt) return ProcessResult::StatusResend;
    } else {
      n = std::min<std::size_t>(part.MemLeft, kProcessPieceBytes);
      if (n == 0) return ProcessResult::Done;
      std::memcpy(piece.data(), data.data() + memAt, n);
      memAt += n;
      part.MemLeft -= static_cast<DWORD>(n);
    }
    const auto len = static_cast<std::int32_t>(n);
    // The first byte of the piece not yet output.
    std::size_t pos = 0;
    if (!sending) {
      // Positioning: the frames the printer keeps are collected until the
      // page to resume at begins; the rest of the pages before it is passed.
      bool reached = false;
      for (;;) {
        const std::int32_t before = ktr::grcat::SplitGetConsumed(s);
        const bool takenAnew = s.CallerData != piece.data() || s.Remaining == 0;
        reached = ktr::grcat::SplitFeedToPage(s, piece.data(), len, target) == 1;
        const std::int32_t stepped = ktr::grcat::SplitGetConsumed(s) - (takenAnew ? 0 : before);
        part.SplitFed += static_cast<std::uint64_t>(std::max(stepped, 0));
        // A header inside the job met before the page is in force at it.
        if (stepped > 0 && (s.Flags & ktr::grcat::split::TextComplete)) TakeTextBlock(port, s, part.SplitFed);
        // A header carried from the piece before belonged to a frame that
        // is copied whole or passed over.
        if (!reached && ((s.Flags & ktr::grcat::split::InFrame) || s.HeadCount == 0)) part.CarryLen = 0;
        const bool used = ktr::grcat::SplitGetConsumed(s) >= len;
        // The collected frames go out when the page is reached, and when the
        // splitter's buffer is full of them (phase 0).
        if ((reached || s.Phase == 0) && s.OutLength > 0) {
          const std::span<const std::uint8_t> kept = ReadyKeptFrames(
              port, s.OutBuffer.get(), static_cast<std::size_t>(s.OutLength), restartPage, reached);
          s.OutLength = 0;
          ProcessResult r = kept.empty() ? ProcessResult::Done : Emit(port, kept.data(), kept.size(), block);
          if (r == ProcessResult::Done && !reached) r = FlushKept(port, block);
          if (r != ProcessResult::Done) return r;
          KeptFramesSent(port);
        }
        if (reached || used) break;
      }
      if (!reached) {
        // An unfinished frame header at the piece's end waits for the rest.
        if (!(s.Flags & ktr::grcat::split::InFrame) && s.HeadCount > 0)
          CarryAppend(part, piece.data() + n - static_cast<std::size_t>(std::min<std::int32_t>(s.HeadInBuffer, len)),
                      static_cast<std::size_t>(std::min<std::int32_t>(s.HeadInBuffer, len)));
        continue;
      }
      sending = true;
      part.SplitSeeking = 0;
      if (pageReached) *pageReached = true;
      // From the page on the data go as they come (the short tail waits for
      // more data as in the first run).
      part.SendFlush = 0;
      if (l.JobInfo->PrintStart.wYear == 0 && l.JobInfo->Flags != 0) GetLocalTime(&l.JobInfo->PrintStart);
      // The page's frame header: its bytes in this piece join those carried
      // from the pieces before; they go in front of the page's data.
      const auto consumed = static_cast<std::size_t>(ktr::grcat::SplitGetConsumed(s));
      const std::size_t inPiece = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int16_t>(s.HeadInBuffer, 0)), consumed);
      CarryAppend(part, piece.data() + consumed - inPiece, inPiece);
      s.HeadInBuffer = 0;
      s.OutLength = 0;
      pos = consumed;
      if (const ProcessResult r = PageBegins(port, ktr::grcat::SplitGetPage(s)); r != ProcessResult::Done) return r;
      if (pos >= n) continue;  // the page begins with the next piece
    }
    // Sending: every byte is output, in order, except the header bytes of a
    // frame that is not whole yet. A piece the splitter has not begun is
    // taken anew at its first step (its output counted from 0).
    bool fresh = pos == 0;
    std::int32_t lastOut = 0;
    while (fresh || ktr::grcat::SplitGetConsumed(s) < len) {
      const std::int32_t consumedBefore = fresh ? 0 : ktr::grcat::SplitGetConsumed(s);
      fresh = false;
      const std::int32_t pagesBefore = ktr::grcat::SplitGetPage(s);
      const bool held = ktr::grcat::SplitFeed(s, piece.data(), len) == 1;
      part.SplitFed += static_cast<std::uint64_t>(std::max(ktr::grcat::SplitGetConsumed(s) - consumedBefore, 0));
      const std::int32_t delta = s.OutLength - lastOut;
      lastOut = s.OutLength;
      if (delta > 0) {
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(delta), n - pos);
        if (const ProcessResult r = EmitOutput(port, piece.data() + pos, take, block); r != ProcessResult::Done)
          return r;
        pos += take;
      }
      if (held) TakeTextBlock(port, s, part.SplitFed);
      if (ktr::grcat::SplitGetPage(s) != pagesBefore)
        if (const ProcessResult r = PageBegins(port, ktr::grcat::SplitGetPage(s)); r != ProcessResult::Done) return r;
    }
    // The header bytes of a frame not yet whole wait for the next piece.
    if (pos < n) CarryAppend(part, piece.data() + pos, n - pos);
  }
}

namespace {

// The end banner of a job read again whole from its record file: asked for,
// not printed in this run, not given up with a broken-off conversation, not
// behind a one-page reprint, and the job has a page.
bool ResentEndBannerDue(PortInfo* port) {
  const GrPortPart& part = Part(port);
  const GrJobInfo& info = *LayoutOf(port).JobInfo;
  const JobState& js = port->State;
  return info.Flags != 0xFFFFFFFFu && (info.Flags & BannerMode::End) &&
         !(info.Flags & (BannerMode::EndPrinted | BannerMode::BrokenOff)) && js.Decision != Decision::RestartFromPage &&
         part.SendFlush == 0 && part.Split && ktr::grcat::SplitGetPage(*part.Split) > 0 &&
         !(js.Pending & Pending::AbortJob);
}

}  // namespace

ResendResult ResendSplitJob(PortInfo* port, ktr::SharedFile& file, DWORD pagesDone, bool endBanner) {
  GrPortPart& part = Part(port);
  DropSentBuffer(port);
  part.SendFlush = 1;
  bool reached = false;
  switch (ProcessJobData(port, {}, &file, pagesDone, &reached)) {
    case ProcessResult::Failed: return ResendResult::Failed;
    case ProcessResult::StatusResend:
    case ProcessResult::ResendDue: return ResendResult::More;
    case ProcessResult::Done: break;
  }
  // The page lies beyond the data recorded so far: SendFlush stays 1, and
  // the job's further data are sought on from where the splitter stands.
  if (!reached) {
    part.SplitSeeking = 1;
    return ResendResult::Done;
  }
  // The job's end banner behind its last data, its trailer behind the banner.
  if (endBanner && part.SendHasData == 1 && ResentEndBannerDue(port)) {
    const BannerResult b = PrintEndBanner(port, 1);
    if (b == BannerResult::Failed || (port->State.Pending & Pending::AbortJob)) return ResendResult::Failed;
    if (b == BannerResult::Stopped) return ResendResult::More;
    // A banner that could not be made leaves the data to go as they are.
    if (part.SendHasData == 0) return ResendResult::Done;
  }
  // The rest of the pages, the last short block included.
  part.SendFlush = 1;
  const SendResult r = SendBlocks(port, LayoutOf(port).Data->Send.BlockSize, 0, 0, 1);
  part.SendFlush = 0;
  if (r == SendResult::Failed || (port->State.Pending & Pending::AbortJob)) return ResendResult::Failed;
  if (r == SendResult::ResendByCaller || r == SendResult::ResendDone) return ResendResult::More;
  return ResendResult::Done;
}

void EndOfJobData(PortInfo* port) {
  GrPortPart& part = Part(port);
  if (part.CarryLen == 0) return;
  PrtSendBlock& send = LayoutOf(port).Data->Send;
  if (!send.BlockBuffer || std::size_t{part.SendPos} + part.SendLen + part.CarryLen > send.BlockBuffer.size()) {
    port->State.Pending |= Pending::AbortJob;
    return;
  }
  std::memcpy(send.BlockBuffer.data() + part.SendPos + part.SendLen, part.CarryBuf, part.CarryLen);
  part.SendLen += part.CarryLen;
  part.SendHasData = 1;
  part.CarryLen = 0;
}

}  // namespace ktr::gr
