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
  CopyText(port->CodeText, 16, code);
  const char16_t* strings[4] = {port->CodeText, port->EventStrings[1] ? port->EventStrings[1] : kUnknown,
                                port->EventStrings[2] ? port->EventStrings[2] : kUnknown,
                                port->EventStrings[3] ? port->EventStrings[3] : kUnknown};
  DWORD result = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 0, strings, nullptr, &result);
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

// The kind "9" frames of the collected output get their recovery switches
// turned off for the page sending resumes at.
void FixCollectedFrames(PortInfo* port, std::uint8_t* b, std::size_t n, DWORD targetPage) {
  std::size_t off = 0;
  while (off + 14 <= n && b[off] == 0x1B && b[off + 1] == 'Q') {
    if (b[off + 3] == ';' && b[off + 12] == '/' && b[off + 13] == 'a') {
      std::uint64_t len = 0;
      bool digits = true;
      for (int i = 4; i < 12; ++i) {
        if (b[off + i] < '0' || b[off + i] > '9') digits = false;
        len = len * 10 + (b[off + i] - '0');
      }
      if (!digits || len < 10 || off + len + 4 > n) return;
      if (b[off + 2] == '9')
        ktr::grcat::FixRecoveryCommands(ScanAreaOf(port), std::span(b + off, static_cast<std::size_t>(len + 4)),
                                        static_cast<std::int32_t>(targetPage));
      off += static_cast<std::size_t>(len + 4);
      continue;
    }
    // A text block: ESC Q [kind] ; 1-4 digits / grave, then its data.
    std::size_t j = off + 2;
    while (j < n && j - off < 16 && b[j] != 0x60) ++j;
    if (j >= n || b[j - 1] != '/') return;
    std::size_t from = b[off + 2] == ';' ? off + 3 : off + 4;
    std::uint64_t len = 0;
    for (std::size_t i = from; i + 1 < j; ++i) {
      if (b[i] < '0' || b[i] > '9') return;
      len = len * 10 + (b[i] - '0');
    }
    off = j + 1 + static_cast<std::size_t>(len);
  }
}

}  // namespace

ProcessResult ProcessJobData(PortInfo* port, std::span<const std::uint8_t> data, ktr::SharedFile* file,
                             DWORD restartPage, bool* pageReached) {
  if (pageReached) *pageReached = false;
  if (!port || !port->Job) return ProcessResult::Failed;
  GrPortPart& part = Part(port);
  const GrJobLayout l = LayoutOf(port);
  PrtSendBlock& send = l.Data->Send;
  l.JobInfo->RestartPage = restartPage + (port->State.Decision == Decision::RestartFromPage ? 1 : 0);
  const DWORD block = send.BlockSize != 0 ? send.BlockSize : PrtBlockSizeOf(l.WorkArea->PrtInfo.EffBufferSize);
  if (!send.BlockBuffer || send.BlockBuffer.size() < PrtBlockBufferBytes(block))
    return Fail(port, Site::NoSplitter, 0xFFFFFFFFu, ERROR_NOT_ENOUGH_MEMORY);

  // The job is read again from its start: a splitter of this pass.
  std::unique_ptr<ktr::grcat::SplitState> split;
  if (!ktr::grcat::SplitCreate(false, split)) return Fail(port, Site::NoSplitter, 0xFFFFFFFFu, ERROR_NOT_ENOUGH_MEMORY);
  ktr::grcat::SplitState& s = *split;

  ULONGLONG fileSize = 0;
  if (file) {
    file->Size(fileSize);
    if (file->Seek(0, FILE_BEGIN) != ERROR_SUCCESS)
      return Fail(port, Site::Rewind, static_cast<DWORD>(fileSize), static_cast<DWORD>(fileSize >> 32));
  }
  part.MemLeft = file ? 0 : static_cast<DWORD>(data.size());
  std::size_t memAt = 0;
  bool sending = restartPage == 0;
  if (sending && pageReached) *pageReached = true;
  const auto target = static_cast<std::int32_t>(std::min<DWORD>(restartPage, 0x7FFFFFFE) + 1);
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
    std::size_t from = 0;
    if (!sending) {
      // Positioning: the frames the printer keeps are collected until the
      // page to resume at begins.
      bool reached = false;
      for (;;) {
        reached = ktr::grcat::SplitFeedToPage(s, piece.data(), static_cast<std::int32_t>(n), target) == 1;
        const bool used = ktr::grcat::SplitGetConsumed(s) >= static_cast<std::int32_t>(n);
        // The collected frames go out when the splitter's buffer asks for it
        // (phase 0) and when the page is reached.
        if ((reached || s.Phase == 0) && s.OutLength > 0) {
          FixCollectedFrames(port, s.OutBuffer.get(), static_cast<std::size_t>(s.OutLength), restartPage);
          const ProcessResult r = Emit(port, s.OutBuffer.get(), static_cast<std::size_t>(s.OutLength), block);
          s.OutLength = 0;
          if (r != ProcessResult::Done) return r;
        }
        if (reached || used) break;
      }
      if (!reached) continue;
      sending = true;
      if (pageReached) *pageReached = true;
      if (l.JobInfo->PrintStart.wYear == 0 && l.JobInfo->Flags != 0) GetLocalTime(&l.JobInfo->PrintStart);
      // The page's own frame header, held by the splitter, goes first.
      if (const ProcessResult r = Emit(port, s.Head.data(), static_cast<std::size_t>(s.HeadCount), block);
          r != ProcessResult::Done)
        return r;
      from = static_cast<std::size_t>(ktr::grcat::SplitGetConsumed(s));
    }
    if (from < n)
      if (const ProcessResult r = Emit(port, piece.data() + from, n - from, block); r != ProcessResult::Done) return r;
  }
}

ResendResult ResendSplitJob(PortInfo* port, ktr::SharedFile& file, DWORD pagesDone) {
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
  if (!reached) {
    DropSentBuffer(port);
    return ResendResult::Done;
  }
  // The rest of the pages, the last short block included (SendFlush 1).
  const SendResult r = SendBlocks(port, LayoutOf(port).Data->Send.BlockSize, 0, 0, 1);
  if (r == SendResult::Failed || (port->State.Pending & Pending::AbortJob)) return ResendResult::Failed;
  if (r == SendResult::ResendByCaller || r == SendResult::ResendDone) return ResendResult::More;
  part.SendFlush = 0;
  return ResendResult::Done;
}

}  // namespace ktr::gr
