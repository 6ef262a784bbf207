// The J WritePort worker: the spooler's data are parsed as a host print
// data stream and every block the parser completes goes to the printer as a
// "WRT " request whose reply the state machine evaluates. Around that: the
// job's head is collected before anything is sent, the paper the data name
// is asked of the operator, the restart page is reported, trailers go as
// blocks of their own, and a failed or ignored job's data go nowhere.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/j_conv.h"
#include "engine/j_figures.h"
#include "engine/j_files.h"
#include "engine/j_cont.h"
#include "engine/j_job.h"
#include "engine/j_kind.h"
#include "engine/j_resend.h"
#include "engine/req/cg_preload.h"
#include "engine/req/req_port.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/recfile/recfile.h"
#include "mon-lib/recovery.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::j {

using namespace ktr::mon;
using namespace ktr::protocol;

namespace {

constexpr std::size_t kHeadLimit = 4096;

// The ignore marker at the end of a document name.
constexpr char16_t kIgnoreMarker[] = {0x0001, 0x0009, 0x0009, 0x0006};

bool Failed(PortInfo* port) { return (port->State.Pending & Pending::AbortJob) != 0; }

// The paper code record's text as UTF-16: kind 2 from the system code
// page (at most `chars` characters), else the 64 bytes as they stand.
std::u16string PaperText(const std::array<std::uint8_t, kPaperRecordSize>& record, std::size_t chars) {
  if (record[0] == 2) {
    const std::size_t n = strnlen(reinterpret_cast<const char*>(record.data() + 1), kPaperRecordSize - 1);
    std::u16string text = ktr::AnsiToWide(std::string_view(reinterpret_cast<const char*>(record.data() + 1), n));
    if (text.size() > chars) text.resize(chars);
    return text;
  }
  std::u16string text(32, u'\0');
  std::memcpy(text.data(), record.data() + 1, 64);
  text.resize(std::u16string_view(text.data(), 32).find(u'\0') == std::u16string_view::npos
                  ? 32
                  : std::u16string_view(text.data(), 32).find(u'\0'));
  return text;
}

// The paper code the printer holds now goes to the recovery store ("PCODE").
void StorePaperCode(PortInfo* port, const std::array<std::uint8_t, kPaperRecordSize>& paper) {
  std::lock_guard lock(MonitorLock());
  std::memcpy(port->State.PrinterCode, paper.data(), kPaperRecordSize);
  const std::u16string folder(TextOf(port->Common().SpoolDir, 256));
  const std::u16string key(TextOf(port->Job->Target.TargetAddress, 256));
  WriteRecoveryIni(port, folder.c_str(), key.c_str());
}

// The document carries the ignore marker and the spooler printer prints
// directly.
bool IgnoredJob(PortInfo* port) {
  if (!port->MsgRec) return false;
  const std::u16string_view name = TextOf(port->MsgRec->Text(SndMsg::DocumentName), 256);
  if (name.size() < 4 || name.substr(name.size() - 4) != std::u16string_view(kIgnoreMarker, 4)) return false;
  const std::vector<BYTE> info = MakePrtEventText(port, port->PrinterHandle.get(), port->PrinterNameText());
  if (info.size() < sizeof(PRINTER_INFO_2W)) return false;
  PRINTER_INFO_2W p2;
  std::memcpy(&p2, info.data(), sizeof p2);
  return (p2.Attributes & PRINTER_ATTRIBUTE_DIRECT) != 0;
}

// After a step: false when the call ends (the job failed or stopped, or the
// pages went again from the record file, which holds the rest of the call).
bool GoesOn(PortInfo* port, int r) {
  if (r == kStepFailed || r == kStepStop) return false;
  if (r == kStepResend) {
    JResendLoop(port);
    return false;
  }
  return true;
}

// The operator's answer to a poll conversation of the data path (1110,
// 1100): kStepFailed for no answer without a lost printer, a delete or a
// hold; kStepGoOn to go on as the data stand; or, for a restart
// from a page, what the run command answers after `beforeRun`.
template <typename BeforeRun>
int AfterPollAnswer(PortInfo* port, bool decided, BeforeRun&& beforeRun) {
  JobState& js = port->State;
  if (!decided) {
    if (port->Conn.SockError != 0) return kStepGoOn;
    js.Pending |= Pending::AbortJob;
    return kStepFailed;
  }
  switch (js.Decision) {
    case Decision::Delete:
    case Decision::Hold:
      js.Pending |= Pending::AbortJob;
      return kStepFailed;
    case Decision::ContinueAfterRestart:
      js.Decision = Decision::RestartFromPage;
      return kStepGoOn;
    case Decision::RestartFromPage:
    case Decision::RestartFromPage5: break;
    default: return kStepGoOn;
  }
  const bool addrChanged = port->State.Switched == 1;
  beforeRun();
  const DWORD run = JPrtRunCommand(port, addrChanged ? kJRunFullRestart : kJRunReconnect);
  if (run == 0) {
    js.Pending |= Pending::AbortJob;
    return kStepFailed;
  }
  return run == 2 ? kStepResend : kStepGoOn;
}

}  // namespace

void JSetMessage(PortInfo* port, DWORD number, DWORD stpPage, DWORD restartPage) {
  SndMsgRec* rec = port->MsgRec;
  if (!rec) return;
  rec->SetWord(SndMsgOfs::StpPage, stpPage);
  rec->SetWord(SndMsgOfs::RestartPage, restartPage);
  rec->SetWord(SndMsgOfs::ErrKind, number);
  rec->SetWord(SndMsgOfs::SubKind, 0);
  std::memset(rec->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
}

void JRequestEvent(PortInfo* port) {
  DWORD result = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, NP_HEADER_SIZE, port->EventStrings,
              port->JobWorkArea->ReqBuffer.data(), &result);
}

int JSendBlock(PortInfo* port, DWORD kind, DWORD subKind) { return JExchange(port, SendPage, kind, subKind); }

int JExchange(PortInfo* port, int (*send)(PortInfo*, DWORD, DWORD), DWORD kind, DWORD subKind) {
  JobState& js = port->State;
  DWORD run;
  if (send(port, kind, subKind) == 1) {
    run = JPrtRunCommand(port, kind);
  } else if (port->Conn.SockError == 0) {
    JRequestEvent(port);
    js.Pending |= Pending::AbortJob;
    return kStepFailed;
  } else {
    SockFailureEvent(port);
    JSetMessage(port, 3020, js.PrintedPages, js.PrintedPages + 1);
    port->Conn.SockError = 0;
    js.Pending = 0;
    js.Decision = 0;
    if (WatchThreadStopping(port) || PrtMsgConverse(port) != ConverseResult::Decided) {
      js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
      return kStepFailed;
    }
    if (js.Decision != Decision::Continue && js.Decision != Decision::RestartFromPage &&
        js.Decision != Decision::RestartFromPage5) {
      js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
      return kStepStop;
    }
    port->State.Switched = 0;
    run = JPrtRunCommand(port, kJRunReopen);
  }
  if (run == 0) {
    js.Pending |= Pending::AbortJob;
    return kStepFailed;
  }
  return run == 2 ? kStepResend : kStepGoOn;
}

int JSendTrailer(PortInfo* port, JParseState& s) {
  const std::uint8_t bits = s.TrailerBits;
  s.TrailerBits = 0;
  if (!(bits & 0x6)) return kStepTrailerDone;
  std::array<std::uint8_t, 10> trailer{};
  std::uint32_t n = 0;
  for (std::uint8_t b : {0xF1, 0x00, 0x00}) trailer[n++] = b;
  if (bits & 0x4)
    for (std::uint8_t b : {0x2B, 0xC6, 0x02, 0x00}) trailer[n++] = b;
  if (bits & 0x2)
    for (std::uint8_t b : {0x0E, 0x00, 0x00}) trailer[n++] = b;
  // The trailer takes the block's place for the send; the block is put back.
  std::uint8_t* const block = s.BlockPtr;
  const std::uint32_t fill = s.BlockFill;
  const std::uint8_t kind = s.BlockKind;
  s.BlockPtr = trailer.data();
  s.BlockFill = n;
  s.BlockKind = 0xF1;
  if (PageGroup* g = port->PageList) g->GroupBytes += n;
  const int r = JSendBlock(port, PRT_REQ_WRT, 0);
  s.BlockPtr = block;
  s.BlockFill = fill;
  s.BlockKind = kind;
  if (r == kStepFailed || r == kStepStop || r == kStepResend) return r;
  return kStepTrailerDone;
}

int JCollectHead(PortInfo* port, std::span<const std::uint8_t> slice, std::span<const std::uint8_t> rest,
                 int callerMode) {
  JobState& js = port->State;
  JJobState& j = JobOf(port);
  JParseState& s = *j.CurrentParse;
  if (!(js.SessionFlags & SessionFlags::NoDataYet)) return kStepGoOn;
  auto append = [&] {
    const std::size_t n = std::min<std::size_t>(slice.size(), j.HeadBuffer.size() - j.HeadBytes);
    std::memcpy(j.HeadBuffer.data() + j.HeadBytes, slice.data(), n);
    j.HeadBytes += static_cast<std::uint32_t>(n);
  };
  if (s.BlockComplete == 1) {
    if (s.SendFlag == 0) return 9;
    if (s.SendFlag != 1) return kStepGoOn;
    const bool passThrough = (s.BlockKind == 0xF1 || s.BlockKind == 0xF5) && s.ControlClass == 0x82;
    if (passThrough && j.HeadBytes < kHeadLimit) return 9;
    js.SessionFlags &= ~SessionFlags::NoDataYet;
    append();
  } else if (s.SendFlag == 0) {
    append();
    if (j.HeadBytes < kHeadLimit) return 8;
    js.SessionFlags &= ~SessionFlags::NoDataYet;
  } else {
    return kStepGoOn;
  }
  if (j.HeadBytes > 1 && (j.HeadBuffer[1] & 0x80)) js.SessionFlags |= kFlagLargeTransfer;
  if (callerMode == 5) {
    // The printer session, the record file with the head, and the parser
    // reset for the job; the rest of this call goes into the record file too.
    if (!JPrepareRecFile(port, j.HeadBuffer.data(), j.HeadBytes)) {
      if (port->MonInfo) req::CgBusyRelease(port->MonInfo->ShareInfo, port);
      return kStepFailed;
    }
    if (!rest.empty()) JCheckRecFileDisk(port, rest.data(), static_cast<DWORD>(rest.size()));
  }
  // The head is parsed again from its start, now with the session open.
  js.SessionFlags |= SessionFlags::Started;
  JParseState& again = *j.CurrentParse;
  again.InPtr = j.HeadBuffer.data();
  again.InLeft = j.HeadBytes;
  again.InputConsumed = 0;
  return 9;
}

int JCheckPaperName(PortInfo* port, JParseState& s) {
  JobState& js = port->State;
  const DWORD formCode = port->Port().FormCode;
  if (formCode == 3) {
    s.LoadedPaper = s.WantedPaper;
    return kStepGoOn;
  }
  if (s.PaperChanged == 1) {
    s.PaperChanged = 0;
    js.SessionFlags &= ~SessionFlags::Started;
  } else {
    if (formCode != 1) return kStepGoOn;
    // The check is due (start of document, a new assignment) once the data
    // name a paper and the restart page is reached.
    if (!((js.SessionFlags & SessionFlags::Started) && s.NameRecord[0] != 0 && s.PageAtBlockStart >= s.RestartPage))
      return kStepGoOn;
    js.SessionFlags &= ~SessionFlags::Started;
    // The printer was last used by this monitor: its paper is the one recorded.
    if (FindRecoveryEntry(port, JobOf(port).PrinterInfoBytes.data())) return kStepGoOn;
  }
  if (!ContSendActive(port) && s.PageCount != 0) {
    // What was sent is printed before the paper changes.
    const int r = JSendBlock(port, PRT_REQ_ICTL, NP_ICTL_TERM);
    if (r != kStepGoOn) return r;
  }
  JSetMessage(port, 1110, js.PrintedPages, js.PrintedPages + 1);
  SndMsgRec& rec = *port->MsgRec;
  std::memset(rec.Bytes + SndMsg::ChgAddress, 0, 512);
  CopyText(rec.Text(SndMsg::PaperName), 128, PaperText(s.NameRecord, 128));
  const bool decided = PrtMsgConversePoll(port) == ConverseResult::Decided;
  // The paper the printer held is recorded; a printer at another address
  // keeps that record once the session moved there.
  const std::array<std::uint8_t, kPaperRecordSize> held = s.LoadedPaper;
  if (decided) StorePaperCode(port, held);
  bool addrChanged = false;
  const int r = AfterPollAnswer(port, decided, [&] {
    s.LoadedPaper = s.WantedPaper;
    addrChanged = port->State.Switched == 1;
  });
  if (addrChanged) StorePaperCode(port, held);
  return r;
}

int JRestartReached(PortInfo* port, JParseState& s) {
  JobState& js = port->State;
  s.WantedPaper = s.LoadedPaper;
  const int sent = JSendBlock(port, PRT_REQ_ICTL, NP_ICTL_TERM);
  if (sent != kStepGoOn) return sent;
  js.Decision = 0;
  JSetMessage(port, 1100, js.PrintedPages > 0 ? js.PrintedPages - 1 : 0, js.PrintedPages);
  return AfterPollAnswer(port, PrtMsgConversePoll(port) == ConverseResult::Decided, [] {});
}

void JWritePortWorker(PortInfo* port, const BYTE* buffer, DWORD count, DWORD* written) {
  if (written) *written = count;
  if (!port || !port->Job || !port->KindPart || !port->JobWorkArea) return;
  JobState& js = port->State;
  JJobState& j = JobOf(port);
  if (!buffer) count = 0;
  if (js.SessionFlags & kFlagJobIgnored) return;
  if (IgnoredJob(port)) {
    js.SessionFlags |= kFlagJobIgnored;
    return;
  }
  if (Failed(port)) {
    // The printer is not kept for a job whose data go nowhere.
    SetCurJobEntry(port, 0);
    return;
  }
  // The character patterns the printer is to hold, before the job's first data.
  if ((js.SessionFlags & SessionFlags::NoDataYet) && !j.CgPreloadDone) {
    j.CgPreloadDone = true;
    const int check = JCgPreloadCheck(port);
    if (check < 0 || (check == 0 && JCgFetchFonts(port) != 1)) {
      js.Pending |= Pending::AbortJob;
      js.SessionFlags &= ~SessionFlags::NoDataYet;
      return;
    }
  }
  const std::span<const std::uint8_t> data(buffer, count);
  j.CallData = data;
  struct CallEnd {
    JJobState& j;
    ~CallEnd() { j.CallData = {}; }
  } callEnd{j};
  JWriteLog(port, j.Send, nullptr, data, 1);
  // Once the job's head is behind it: a printer that has had no request for
  // a while is polled first (a resend it asks for sends what the record file
  // holds), then the call's data go into the record file.
  if (!(js.SessionFlags & SessionFlags::NoDataYet)) {
    if (JChkPrtStatusTimed(port, 0, kJKeepAlive) == kResendFailed) return;
    JCheckRecFileDisk(port, buffer, count);
  }

  for (std::size_t at = 0; at < data.size();) {
    const std::span<const std::uint8_t> slice = data.subspan(at, std::min<std::size_t>(kSliceSize, data.size() - at));
    at += slice.size();
    JParseState* s = j.CurrentParse;
    s->InPtr = slice.data();
    s->InLeft = static_cast<std::uint32_t>(slice.size());
    s->InputConsumed = 0;
    for (;;) {
      s = j.CurrentParse;
      const std::uint32_t pagesBefore = s->PageCount;
      const std::uint32_t parsed = ParseHostData(*s, &port->Port());
      JTakePageFigures(port, *s, pagesBefore);
      JCountQueuedPages(port, pagesBefore, s->PageCount);
      if (parsed == 0) {
        JParseFailure(port, *s, RecFileForReading(port), j.CallData, 0);
        return;
      }
      if (!GoesOn(port, JTrackResendPoint(port, *s, nullptr, 0))) return;
      int r = JCollectHead(port, slice, data.subspan(at), 5);
      if (r == 8) break;
      // The head replayed holds this slice whole: the next one follows it.
      if (r == 9) continue;
      if (r == kStepFailed) return;
      r = JSendRound(port, *s);
      if (r == kRoundParse) continue;
      if (r == kRoundFeed) break;
      GoesOn(port, r);
      return;
    }
  }
}

}  // namespace ktr::j
