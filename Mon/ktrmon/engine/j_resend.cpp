// Pages of a J job sent again from its record file, the re-send of a byte
// range of it, and the keep-alive check. The J kind keeps no page index: the
// file is parsed again from its first byte, and the parser's restart-page
// skipping decides what of the pages before the restart page still goes to
// the printer (their control sequences).
#include "engine/j_resend.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/j_cont.h"
#include "engine/j_conv.h"
#include "engine/j_figures.h"
#include "engine/j_files.h"
#include "engine/j_job.h"
#include "engine/j_kind.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/recfile/recfile.h"
#include "platform/base/time.h"

namespace ktr::j {

using namespace ktr::mon;
using namespace ktr::protocol;

namespace {

// A printer that has had no request for longer than this is polled before
// more data go to it.
constexpr DWORD kKeepAliveMs = 150000;

// Detail codes of the record-file events.
constexpr DWORD kDetailSeek = 0x4A1;
constexpr DWORD kDetailRead = 0x4A2;

// An empty lead record: given to the parser at the end of a range, it closes
// a '1' block still open there.
constexpr std::array<std::uint8_t, 4> kEndOfRange = {0xF0, 0x00, 0x00, 0x02};

// The form block kind ('0') and the printer capability that keeps it back
// until the restart page is reached.
constexpr std::uint8_t kFormBlockKind = 0x30;
constexpr DWORD kCapsHoldFormBlock = 0x10000;

// The handle of a file as the events show it.
DWORD HandleValue(const ktr::SharedFile* file) {
  return file && file->IsOpen() ? static_cast<DWORD>(file->Descriptor()) : 0xFFFFFFFFu;
}

// Event 1000 of a record-file failure: "%X-%X-%X" (code, file handle,
// system error), the printer and document names and the job id; no data.
void FileEvent(PortInfo* port, DWORD code, const ktr::SharedFile* file, DWORD error, DWORD jobId) {
  const std::u16string text = Fmt("%X-%X-%X", code, HandleValue(file), error);
  const std::u16string id = Fmt("%08x", jobId);
  const SndMsgRec* rec = port->MsgRec;
  const char16_t* strings[4] = {text.c_str(), rec ? rec->Text(SndMsg::PrinterName) : kUnknown,
                                rec ? rec->Text(SndMsg::DocumentName) : kUnknown, id.c_str()};
  DWORD result = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 0, strings, nullptr, &result);
}

int Fail(PortInfo* port) {
  port->State.Pending |= Pending::AbortJob;
  return kResendFailed;
}

// The record file's position: 0, or the system error (a missing file is an
// invalid handle).
DWORD SeekTo(ktr::SharedFile* file, std::uint64_t offset, DWORD method = FILE_BEGIN) {
  if (!file || !file->IsOpen()) return ERROR_INVALID_HANDLE;
  return file->Seek(static_cast<LONGLONG>(offset), method);
}

DWORD ReadChunk(ktr::SharedFile* file, std::span<std::uint8_t> chunk, DWORD& n) {
  n = 0;
  if (!file || !file->IsOpen()) return ERROR_INVALID_HANDLE;
  return file->Read(std::as_writable_bytes(chunk), n);
}

// A step's result as a sender's: 0 or 1 end the resend (the job failed),
// 2 passes the request for a resend up, any other goes on (-1).
int SenderResult(PortInfo* port, int r) {
  if (r == kStepFailed || r == kStepStop) return Fail(port);
  if (r == kStepResend) return kResendAgain;
  return -1;
}

}  // namespace

const KeepAliveCallbacks kJKeepAlive{SendPage, NoPageCallback, SendPageDispatch};

void NoPageCallback(PortInfo*) {}

void JParseFailure(PortInfo* port, const JParseState& s, ktr::SharedFile* file, std::span<const std::uint8_t> data,
                   int sender) {
  JJobState& j = JobOf(port);
  JobState& js = port->State;
  // The dump of the failing stream: the file being parsed, or without one
  // the data at hand.
  const int dumped = JWriteLog(port, j.Send, file, data, 2);
  j.Send.DumpWritten = dumped == 1 ? 1 : 0;
  std::array<std::uint8_t, 40> raw{};
  const std::uint8_t head[8] = {0x4E,
                                0x58,
                                0x01,
                                0x21,
                                static_cast<std::uint8_t>(sender == 0 ? 0x0E : 0x08),
                                static_cast<std::uint8_t>(sender == 0 ? 1 : sender),
                                static_cast<std::uint8_t>(dumped == 1 ? 1 : 2),
                                0};
  std::memcpy(raw.data(), head, sizeof head);
  std::memcpy(raw.data() + 8, &s.ErrorRecord, sizeof s.ErrorRecord);
  if (dumped == 1) std::memcpy(raw.data() + 32, "GETDMP", 7);
  DWORD error = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1002, 0, 3, static_cast<DWORD>(raw.size()), port->EventStrings + 1,
              raw.data(), &error);
  if (sender == 0)
    j.ParseErrorWord = 1;
  else
    j.EndMsgKind = 1;
  js.SessionFlags |= kFlagParseFailed;
  // The printer drops the job's unfinished block with the connection.
  if (js.SessionFlags & SessionFlags::Connected) {
    JPrtSocketTransfer(port, 2);
    if (!JPrtSocketTransfer(port, 1)) {
      js.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
      // The range sender keeps its failure's message due even so.
      if (sender != 1) js.SessionFlags &= ~kFlagParseFailed;
    }
  }
  js.Pending |= Pending::AbortJob;
}

int JTrackResendPoint(PortInfo* port, JParseState& s, ktr::SharedFile* file, std::uint64_t resumeAt) {
  JJobState& j = JobOf(port);
  if (j.ResendState != 1) return kStepGoOn;
  if (s.Resend.Set[0] == 1) {
    j.ResendOffset = s.Resend.Offset + j.RecordBytes;
    j.ResendFirstPage = s.PageCount;
    j.ResendLastPage = s.PageAtBlockStart;
    s.Resend.Offset = 0;
    s.Resend.Set[0] = 0;
  }
  if (s.ResendMode == 3) {
    const std::uint8_t flags = s.Resend.Flags;
    if (flags != 0 && static_cast<std::int64_t>(j.ResendOffset) < static_cast<std::int64_t>(j.RecordBytes)) {
      // The blocks from the resend point to here go again, parsed by the
      // record file's state from the page the point lies in.
      JParseState& r = j.RecordParseState;
      ResetParseState(r, j.RecordBuffers);
      r.StagingCap = s.StagingCap;
      r.BlockCap = s.BlockCap;
      r.RestartPage = s.RestartPage;
      r.FormBlockMark = s.FormBlockMark;
      r.NoResendCtrlData = s.NoResendCtrlData;
      r.Settings = s.Settings;
      r.Resend.Flags = flags;
      r.PageCount = j.ResendFirstPage;
      r.PageAtBlockStart = j.ResendLastPage;
      r.RecState = 1;
      r.ResendMode = 2;
      j.ResendState = 2;
      ktr::SharedFile* const source = file ? file : RecFileForReading(port);
      JParseState* const was = j.CurrentParse;
      j.CurrentParse = &r;
      const int sent = JResendRecordRange(port, source, r, j.ResendOffset, j.RecordBytes);
      j.CurrentParse = was;
      s.RestartPage = r.RestartPage;
      s.FormBlockMark = r.FormBlockMark;
      if (sent == kResendFailed) {
        port->State.Pending |= Pending::AbortJob;
        return kStepFailed;
      }
      if (sent == kResendAgain) return kStepResend;
      // The file being sent goes on where it was; the record file of a
      // WritePort call is read no further.
      const DWORD e = file ? SeekTo(file, resumeAt) : SeekTo(source, 0, FILE_END);
      if (e != ERROR_SUCCESS) {
        port->State.Pending |= Pending::AbortJob;
        return kStepFailed;
      }
    }
    j.ResendState = 0;
    s.ResendMode = 0;
  }
  j.RecordBytes += s.StreamOffset;
  s.StreamOffset = 0;
  return kStepGoOn;
}

int JSendRound(PortInfo* port, JParseState& s) {
  JobState& js = port->State;
  JJobState& j = JobOf(port);
  if (s.PageAtBlockStart >= s.RestartPage + 1 && js.Decision == Decision::RestartFromPage) {
    const int r = JRestartReached(port, s);
    if (r == kStepFailed || r == kStepStop || r == kStepResend) return r;
  }
  int r = JCheckPaperName(port, s);
  if (r == kStepFailed || r == kStepStop || r == kStepResend) return r;
  if (s.TrailerBits & 0x1) {
    r = JSendTrailer(port, s);
    if (r == kStepFailed || r == kStepStop || r == kStepResend) return r;
  }
  if (s.BlockComplete == 1 && s.SendFlag == 0) return kRoundParse;
  if (s.BlockComplete == 0) return kRoundFeed;
  // A printer that takes whole paper code records gets the form block only
  // in front of the next block from the restart page on.
  if ((j.WorkArea.PrinterFamily & kCapsHoldFormBlock) && s.NameLenKind == kPaperRecordSize) {
    if (s.BlockKind == kFormBlockKind && s.BlockFill <= j.ParseAux.size()) {
      std::memcpy(j.ParseAux.data(), s.BlockPtr, s.BlockFill);
      s.HeldFormBytes = s.BlockFill;
      return kRoundParse;
    }
    if (s.HeldFormBytes != 0 && (s.RestartPage == 1 || s.RestartPage <= s.PageCount)) {
      std::uint8_t* const block = s.BlockPtr;
      const std::uint32_t fill = s.BlockFill;
      const std::uint8_t kind = s.BlockKind;
      s.BlockPtr = j.ParseAux.data();
      s.BlockFill = s.HeldFormBytes;
      s.BlockKind = kFormBlockKind;
      s.HeldFormBytes = 0;
      if (PageGroup* g = port->PageList) g->GroupBytes += s.BlockFill;
      r = JSendBlock(port, PRT_REQ_WRT, 0);
      s.BlockPtr = block;
      s.BlockFill = fill;
      s.BlockKind = kind;
      if (r == kStepFailed || r == kStepStop || r == kStepResend) return r;
    }
  }
  if (PageGroup* g = port->PageList) g->GroupBytes += s.BlockFill;
  r = JSendBlock(port, PRT_REQ_WRT, 0);
  if (r == kStepFailed || r == kStepStop || r == kStepResend) return r;
  return kRoundParse;
}

int SendPageDispatch(PortInfo* port) {
  // Under the release delay the queued jobs are sent again from their own data files.
  if (ContSendActive(port)) return JSendDataFile(port);
  // The port's own record file, with everything gathered for it written
  // first; a write that fails then has given the file up (reported by the
  // writer), and the resend fails for want of it.
  ktr::SharedFile* const file = RecFileForReading(port);
  return JResendRecFile(port, file, port->State.PrintedPages, port->JobId);
}

int JResendRecFile(PortInfo* port, ktr::SharedFile* file, DWORD startPage, DWORD jobId) {
  JobState& js = port->State;
  JJobState& j = JobOf(port);
  j.CurrentParse = &j.Parse;
  JParseState& s = j.Parse;
  {
    // The paper the printer holds survives the parser's fresh start.
    std::lock_guard lock(MonitorLock());
    std::memcpy(js.PrinterCode, s.LoadedPaper.data(), kPaperRecordSize);
    const std::uint32_t mark = s.FormBlockMark;
    const ktr::mon::PortSetting* const settings = s.Settings;
    const std::uint32_t noResend = s.NoResendCtrlData;
    ResetParseState(s, j.ParseBuffers);
    s.FormBlockMark = mark;
    s.Settings = settings;
    s.NoResendCtrlData = noResend;
    std::memcpy(s.WantedPaper.data(), js.PrinterCode, kPaperRecordSize);
    s.LoadedPaper = s.WantedPaper;
  }
  std::uint64_t recordOffset = 0;
  j.ResendFirstPage = j.ResendLastPage = 0;
  j.ResendOffset = j.RecordBytes = 0;
  const bool track = (port->Port().PrivateFunc & 0x10000u) != 0;
  j.ResendState = track ? 1 : 0;
  s.ResendMode = track ? 1 : 0;
  s.StagingCap = kParseBufferSize;
  s.BlockCap = PrtBlockSizeOf(j.WorkArea.PrtInfo.EffBufferSize);
  s.RestartPage = startPage + 1;

  if (const DWORD e = SeekTo(file, 0); e != ERROR_SUCCESS) {
    FileEvent(port, kDetailSeek, file, e, jobId);
    return Fail(port);
  }
  std::array<std::uint8_t, kSliceSize> chunk;
  for (;;) {
    DWORD n = 0;
    if (const DWORD e = ReadChunk(file, chunk, n); e != ERROR_SUCCESS) {
      FileEvent(port, kDetailRead, file, e, jobId);
      return Fail(port);
    }
    if (n == 0) return kResendDone;
    recordOffset += n;
    s.InPtr = chunk.data();
    s.InLeft = n;
    s.InputConsumed = 0;
    const int alive = JChkPrtStatusTimed(port, 1, kJKeepAlive);
    if (alive == kResendAgain) return kResendAgain;
    if (alive == kResendFailed) return Fail(port);
    // A resend the poll's reply asked for has sent the file from its start
    // to its end with this same parser state: what is left is to find the
    // file's end where it left the position.
    if (s.InPtr != chunk.data()) continue;
    for (;;) {
      const std::uint32_t pagesBefore = s.PageCount;
      const std::uint32_t parsed = ParseHostData(s, &port->Port());
      JTakePageFigures(port, s, pagesBefore);
      if (parsed == 0) {
        JParseFailure(port, s, file, std::span<const std::uint8_t>(chunk.data(), n), 2);
        return kResendFailed;
      }
      int r = JTrackResendPoint(port, s, file, recordOffset);
      if (r != kStepGoOn) return SenderResult(port, r);
      r = JSendRound(port, s);
      if (r == kRoundParse) continue;
      if (r == kRoundFeed) break;
      return SenderResult(port, r);
    }
  }
}

int JResendRecordRange(PortInfo* port, ktr::SharedFile* file, JParseState& s, std::uint64_t from, std::uint64_t to) {
  if (SeekTo(file, from) != ERROR_SUCCESS) return kResendFailed;
  std::uint64_t remaining = to > from ? to - from : 0;
  std::array<std::uint8_t, kSliceSize> chunk;
  DWORD n = 0;
  bool closed = false;
  for (;;) {
    if (remaining == 0) {
      if (s.BlockFill == 0 || closed) return kResendDone;
      // Only a '1' block still open at the range's end is closed and sent.
      if (!((s.Resend.Flags & 0x01) && s.F3Head[3] == 0x31)) return kResendDone;
      s.InPtr = kEndOfRange.data();
      s.InLeft = static_cast<std::uint32_t>(kEndOfRange.size());
      closed = true;
    } else {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
      if (ReadChunk(file, std::span(chunk).first(want), n) != ERROR_SUCCESS) return kResendFailed;
      // A file that ends before the range does ends the range there.
      remaining = n == 0 ? 0 : remaining - n;
      if (n == 0) continue;
      s.InPtr = chunk.data();
      s.InLeft = n;
    }
    s.InputConsumed = 0;
    for (;;) {
      if (ParseHostData(s, &port->Port()) == 0) {
        JParseFailure(port, s, RecFileOf(port), std::span<const std::uint8_t>(chunk.data(), n), 1);
        return kResendFailed;
      }
      if (s.BlockComplete == 1 && s.SendFlag == 0) continue;
      if (s.BlockComplete == 0) break;
      if (PageGroup* g = port->PageList) g->GroupBytes += s.BlockFill;
      const int r = JSendBlock(port, PRT_REQ_WRT, 0);
      if (r == kStepFailed || r == kStepStop) return kResendFailed;
      if (r == kStepResend) return kResendAgain;
    }
  }
}

int JChkPrtStatusTimed(PortInfo* port, int mode, const KeepAliveCallbacks& callbacks) {
  if (GetTickCount() - port->LastExchangeTick <= kKeepAliveMs) return kResendDone;
  // ICTL POLL with a wait of 0; a lost printer is put to the operator (3020).
  const int r = JExchange(port, callbacks.SendRequest, PRT_REQ_ICTL, NP_COMPOSE_POLL0);
  if (r == kStepFailed || r == kStepStop) return Fail(port);
  if (r != kStepResend) return kResendDone;
  if (callbacks.BeforeResend) callbacks.BeforeResend(port);
  for (;;) {
    const int s = callbacks.Resend(port);
    if (s == kResendFailed) return Fail(port);
    if (s != kResendAgain) return kResendDone;
    if (mode != 0) return kResendAgain;
  }
}

JResend JResendLoop(PortInfo* port) {
  for (;;) {
    const int r = SendPageDispatch(port);
    if (r == kResendFailed) {
      port->State.Pending |= Pending::AbortJob;
      return JResend::Failed;
    }
    if (r != kResendAgain) return JResend::Sent;
  }
}

}  // namespace ktr::j
