#include "engine/gr_block.h"

#include "engine/gr_banner.h"

#include "engine/gr_copies.h"
#include "engine/gr_notice.h"

#include "engine/gr_resend.h"
#include "engine/gr_write.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <string>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/chgprt.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/env.h"
#include "platform/base/codepage.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/recovery.h"
#include "mon-lib/trace.h"

namespace ktr::gr {

using namespace ktr::mon;

namespace {

constexpr DWORD kMsgPrinterUnreachable = 3020;
constexpr DWORD kMsgPaperChange = 1110;
constexpr std::size_t kRequestHeaderSize = 64;

const char16_t* EventText(PortInfo* port, int i) { return port->EventStrings[i] ? port->EventStrings[i] : kUnknown; }

// The page the operator's message offers to restart from.
DWORD MessageRestartPage(PortInfo* port, DWORD restartPage) {
  // The monitor's own copies: the page within the current copy.
  if ((ktr::gr::IsMultiCopyJob(port) || (ktr::gr::MakesCopiesFromRecFile(port) && port->CopyNo > 0)) &&
      port->MsgRec) {
    const DWORD perCopy = port->MsgRec->Word(SndMsgOfs::AllPage);
    if (perCopy > 0) return restartPage % perCopy;
  }
  return restartPage;
}

// The recovery after PrtRunCommand rebuilt the conversation: the caller
// resends, or the pages go again from the record file here.
SendResult FaultRecovery(PortInfo* port, int callerResends) {
  GrPortPart& part = Part(port);
  if (part.AddrChanged == 1) part.AddrChanged = part.FormChecked = 0;
  if (callerResends) return SendResult::ResendByCaller;
  // The send buffer's bytes are in the record file: they go from there.
  if (!ResendLoop(port)) port->State.Pending |= Pending::AbortJob;
  DropSentBuffer(port);
  return SendResult::ResendDone;
}

// Writes the printer's form (JobState::PrinterCode) into the recovery store
// entry of the job's printer.
void SaveFormOfPrinter(PortInfo* port) {
  const std::u16string folder(TextOf(port->Common().SpoolDir, 256));
  const std::u16string key(TextOf(port->Job->Target.TargetAddress, 256));
  WriteRecoveryIni(port, folder.c_str(), key.c_str());
}

}  // namespace

bool PageSplitMode(PortInfo* port) { return Part(port).Emulation == 2; }

bool OperatorResumes(PortInfo* port) {
  JobState& js = port->State;
  const ConverseResult answer = PrtMsgConverse(port);
  const DWORD d = js.Decision;
  if (answer == ConverseResult::Decided &&
      (d == Decision::Continue || d == Decision::RestartFromPage || d == Decision::RestartFromPage5))
    return true;
  js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
  return false;
}

RunResult ExchangeFailure(PortInfo* port, const std::uint8_t* requestHeader) {
  JobState& js = port->State;
  ConnInfo& conn = port->Conn;
  DWORD result = 0;
  if (conn.SockError == 0) {
    // The request itself failed: nothing went to the printer.
    const char16_t* strings[4] = {EventText(port, 0), EventText(port, 1), EventText(port, 2), EventText(port, 3)};
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, requestHeader ? kRequestHeaderSize : 0, strings,
                requestHeader, &result);
    js.Pending |= Pending::AbortJob;
    return RunResult::Stop;
  }
  const DWORD error = conn.SockError;
  const char16_t* strings[3] = {EventText(port, 1), EventText(port, 2), EventText(port, 3)};
  if (error == kSockTimeout)
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent301, 0, 3, 0, strings, nullptr, &result);
  else
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent302, 0, 3, sizeof error, strings, &error, &result);

  SndMsgRec& rec = *port->MsgRec;
  const DWORD restart = MessageRestartPage(port, js.PrintedPages);
  rec.SetWord(SndMsgOfs::StpPage, restart);
  rec.SetWord(SndMsgOfs::RestartPage, restart + 1);
  rec.SetWord(SndMsgOfs::ErrKind, kMsgPrinterUnreachable);
  rec.SetWord(SndMsgOfs::SubKind, 0);
  std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  conn.SockError = 0;
  js.Pending = 0;
  js.Decision = 0;

  if (!OperatorResumes(port)) return RunResult::Stop;
  js.Switched = 0;
  const RunResult run = PrtRunCommand(port, kRunRebuildLost);
  if (run == RunResult::Stop) js.Pending |= Pending::AbortJob;
  return run;
}

SendResult SendBlockInPlace(PortInfo* port, const std::uint8_t* data, DWORD length, int callerResends) {
  const RunResult run = SendRecordBlock(port, data, length);
  if (run == RunResult::Stop) {
    port->State.Pending |= Pending::AbortJob;
    return SendResult::Failed;
  }
  if (run == RunResult::Rebuilt) return FaultRecovery(port, callerResends);
  return SendResult::Done;
}

SendResult SendBlocks(PortInfo* port, DWORD threshold, int more, int phase, int callerResends) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  const GrJobLayout l = LayoutOf(port);
  PrtSendBlock& send = l.Data->Send;
  const bool split = PageSplitMode(port);
  if (threshold == 0) return SendResult::Failed;
  bool sentAny = false;
  while (part.SendLen >= threshold || (part.SendLen != 0 && part.SendFlush == 1)) {
    if (!send.BlockBuffer || std::size_t{part.SendPos} + part.SendLen > send.BlockBuffer.size()) {
      // The counts no longer describe the buffer: nothing of it can be sent.
      part.SendLen = part.SendPos = 0;
      js.Pending |= Pending::AbortJob;
      return SendResult::Failed;
    }
    const DWORD length = part.SendLen > threshold ? threshold : part.SendLen;
    const std::uint8_t* block = send.BlockBuffer.data() + part.SendPos;
    part.SendLen -= length;
    part.SendPos += length;
    // A block shorter than the threshold is the flushed tail (SendFlush 1):
    // it goes out like any block, whatever the job's emulation; counting it
    // as sent without sending it would lose the job's last bytes.
    sentAny = true;
    if (const SendResult r = SendBlockInPlace(port, block, length, callerResends); r != SendResult::Done)
      return r;
    if (split && more > 0) return SendResult::MoreOutput;
  }
  if (part.SendLen == 0) {
    part.SendHasData = 0;
    part.SendPos = 0;
  }
  if (split && sentAny && part.SendLen != 0) {
    std::memmove(send.BlockBuffer.data(), send.BlockBuffer.data() + part.SendPos, part.SendLen);
    part.SendPos = 0;
    if (phase == 1) return SendResult::LeftAfterFirst;
    if (phase == 2) return SendResult::LeftAfterSecond;
  }
  return SendResult::Done;
}

namespace {
// ICTL TERM and the printer's answer; a failed exchange goes through the
// exchange-failure conversation.
RunResult SendTerm(PortInfo* port) {
  if (!PrtSendRecv(port, protocol::PRT_REQ_ICTL, protocol::NP_ICTL_TERM))
    return ExchangeFailure(port, WorkAreaOf(port)->ReqBuffer.data());
  return PrtRunCommand(port, protocol::PRT_REQ_ICTL);
}
}  // namespace

bool FlushAndTerminate(PortInfo* port) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  // A printer that rebuilds the conversation at every TERM ends the job
  // instead of turning here for ever.
  constexpr int kRoundLimit = 16;
  for (int round = 0; round < kRoundLimit; ++round) {
    if (PageSplitMode(port) && part.SendHasData == 1) {
      part.SendFlush = 1;
      const SendResult sent = SendBlocks(port, LayoutOf(port).Data->Send.BlockSize, 0, 0, 0);
      part.SendFlush = 0;
      if (sent == SendResult::Failed) return false;
    }
    const RunResult run = SendTerm(port);
    if (run == RunResult::Stop) {
      js.Pending |= Pending::AbortJob;
      return false;
    }
    if (run != RunResult::Rebuilt) return true;
    // The conversation was rebuilt: the printer now holds the job's form,
    // and the pages go again from the record file.
    if (part.AddrChanged == 1) part.AddrChanged = part.FormChecked = 0;
    char16_t previous[33];
    std::memcpy(previous, part.PaperCode, sizeof previous);
    CopyText(part.FormName, 36, TextOf(part.PaperCode, 33));
    CopyText(part.PaperCode, 33, TextOf(part.JobPaperCode, 33));
    CopyText(part.JobPaperCode, 33, TextOf(previous, 33));
    if (!ResendLoop(port)) {
      js.Pending |= Pending::AbortJob;
      return true;
    }
    if (part.SendFlush) return true;
  }
  js.Pending |= Pending::AbortJob;
  return false;
}

PageEndResult RestartPageEnd(PortInfo* port) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  if (js.Decision != Decision::RestartFromPage || part.SendFlush == 1) return PageEndResult::GoOn;
  // The reprinted page ends the printer's print data.
  if (PageSplitMode(port) && part.SendHasData == 1) {
    part.SendFlush = 1;
    const SendResult sent = SendBlocks(port, LayoutOf(port).Data->Send.BlockSize, 0, 0, 1);
    part.SendFlush = 0;
    if (sent == SendResult::Failed || (js.Pending & Pending::AbortJob)) return PageEndResult::Failed;
    if (sent == SendResult::ResendByCaller || sent == SendResult::ResendDone) return PageEndResult::ResendByCaller;
  }
  RunResult run = SendTerm(port);
  if (run == RunResult::Stop) {
    js.Pending |= Pending::AbortJob;
    return PageEndResult::Failed;
  }
  auto faultRecovery = [&] {
    if (part.AddrChanged == 1) part.AddrChanged = part.FormChecked = 0;
    if (part.FormChecked == 0) {
      // The printer holds the form it held before the reprint.
      part.FormChecked = 1;
      CopyText(part.FormName, 36, TextOf(part.PaperCode, 33));
      CopyText(part.JobPaperCode, 33, TextOf(part.FormName, 36).substr(0, 32));
    }
    return PageEndResult::ResendByCaller;
  };
  if (run == RunResult::Rebuilt) return faultRecovery();
  // Where to go on behind the reprinted page: the operator's answer to 1100,
  // while the printer is polled.
  js.Decision = Decision::None;
  if (SndMsgRec* rec = port->MsgRec) {
    // The reprinted page, and the one before it.
    const DWORD page = MessageRestartPage(port, LayoutOf(port).JobInfo->RestartPage);
    rec->SetWord(SndMsgOfs::StpPage, page > 0 ? page - 1 : 0);
    rec->SetWord(SndMsgOfs::RestartPage, page);
    rec->SetWord(SndMsgOfs::ErrKind, 1100);
    rec->SetWord(SndMsgOfs::SubKind, 0);
    std::memset(rec->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  }
  // (A page-split job's reprinted page may end inside the resend that
  // sent it: its data path meets the next page there.)
  MoveRestart(port, RestartState::Reprinting);
  MoveRestart(port, RestartState::AwaitingAnswer);
  if (PrtMsgConversePoll(port) != ConverseResult::Decided) {
    if (port->Conn.SockError == 0) {
      js.Pending |= Pending::AbortJob;
      MoveRestart(port, RestartState::Ended);
      return PageEndResult::Failed;
    }
    // The printer was lost while the message stood: message 3020.
    run = ExchangeFailure(port, WorkAreaOf(port)->ReqBuffer.data());
    if (run == RunResult::Stop) return PageEndResult::Failed;
    return faultRecovery();
  }
  switch (js.Decision) {
    case Decision::Delete:
    case Decision::Hold:
      js.Pending |= Pending::AbortJob;
      MoveRestart(port, RestartState::Ended);
      return PageEndResult::Failed;
    case Decision::ContinueAfterRestart:
      js.Decision = Decision::RestartFromPage;
      break;
    default:
      break;
  }
  run = PrtRunCommand(port, part.AddrChanged == 1 ? kRunFullRebuild : kRunReopen);
  if (run == RunResult::Stop) {
    js.Pending |= Pending::AbortJob;
    MoveRestart(port, RestartState::Ended);
    return PageEndResult::Failed;
  }
  if (run == RunResult::Rebuilt) return faultRecovery();
  // A restart from another page: its pages go from the record file.
  if (js.Decision == Decision::RestartFromPage || js.Decision == Decision::RestartFromPage5)
    return PageEndResult::ResendByCaller;
  MoveRestart(port, RestartState::Printing);
  return PageEndResult::GoOn;
}

namespace {

// The parts of the printer's information block that name its holder, laid
// out again as the printer sent them: the holder flag (byte 13), the
// holder's address (bytes 8 to 11) and its 16-byte identifier (from byte 60).
std::array<std::byte, 84> HolderBytes(const protocol::NP_PRTINFO& i) {
  std::array<std::byte, 84> b{};
  auto put = [&b](std::size_t at, const auto& bytes) {
    for (std::size_t k = 0; k < bytes.size(); ++k) b[at + k] = static_cast<std::byte>(bytes[k]);
  };
  auto be = [&b](std::size_t at, std::uint32_t v, int n) {
    for (int k = 0; k < n; ++k) b[at + k] = static_cast<std::byte>(v >> (8 * (n - 1 - k)));
  };
  put(8, i.Address);
  b[13] = static_cast<std::byte>(i.Byte13);
  be(60, i.Value60, 4);
  be(64, i.Value64, 2);
  be(66, i.Value66, 2);
  put(68, i.Bytes68);
  return b;
}

}  // namespace

bool PrinterHoldsOthersForm(PortInfo* port) {
  const JobWorkArea* wa = WorkAreaOf(port);
  if (!wa || !(port->State.SessionFlags & SessionFlags::Assigned)) return false;
  const std::array<std::byte, 84> info = HolderBytes(wa->PrtInfo);
  return !FindRecoveryEntry(port, info.data());
}

namespace {

// Before the paper-form message the printer is given what precedes it: the
// data of a page-split job go out and its print file ends (without the
// release delay), or the queued jobs ahead of this one are finished. False
// when the job failed on the way; WaitForData when a resend ran meanwhile
// and the job's further data are to come first.
std::optional<FormCheck> EndWhatPrecedesTheFormMessage(PortInfo* port) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  if (!ContSendActive(port)) {
    if (!PageSplitMode(port)) return std::nullopt;
    part.InFormFlush = 1;
    const bool flushed = FlushAndTerminate(port);
    part.InFormFlush = 0;
    if (!flushed) return FormCheck::Stop;
    if (part.SendFlush == 1) {
      CopyText(part.JobPaperCode, 33, TextOf(part.PaperCode, 33));
      return FormCheck::WaitForData;
    }
    return std::nullopt;
  }
  if (PageSplitMode(port)) {
    part.InFormFlush = 1;
    EndAllContJobs(port);
    part.InFormFlush = 0;
    if (js.Pending & Pending::AbortJob) return FormCheck::Stop;
  } else {
    EndContJobs(port);
  }
  return std::nullopt;
}

}  // namespace

FormCheck ChkJobForm(PortInfo* port, int callerResends) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  const DWORD formCode = port->Port().FormCode;
  if (formCode == 3 || part.FormChecked == 1) return FormCheck::GoOn;
  part.FormChecked = 1;
  const std::u16string_view jobForm = TextOf(part.JobPaperCode, 33);
  const std::u16string_view printerForm = TextOf(part.PaperCode, 33);
  const std::u16string formName(TextOf(part.FormName, 36));
  // A form of the port's form list asks for no change; a port that always
  // checks the form compares it whatever the job names.
  const bool change = ((part.FormFlag == 1 && !ChkFormName(port)) || formCode == 4) && jobForm != printerForm;
  // A port that checks the form by the printer's holder: the printer's
  // paper may have been changed by another host since this one used it.
  const bool holderCheck = !change && formCode == 1 && (js.SessionFlags & SessionFlags::Started) &&
                           part.FormFlag == 1 && PrinterHoldsOthersForm(port);
  if (!change && !holderCheck) return FormCheck::GoOn;

  if (const std::optional<FormCheck> stop = EndWhatPrecedesTheFormMessage(port)) return *stop;
  js.SessionFlags &= ~SessionFlags::Started;  // the form check is done
  if (change) CopyText(part.JobPaperCode, 33, formName);
  SndMsgRec& rec = *port->MsgRec;
  const DWORD restart = MessageRestartPage(port, js.PrintedPages);
  rec.SetWord(SndMsgOfs::StpPage, restart);
  rec.SetWord(SndMsgOfs::RestartPage, restart + 1);
  rec.SetWord(SndMsgOfs::ErrKind, kMsgPaperChange);
  rec.SetWord(SndMsgOfs::SubKind, 0);
  std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  CopyText(rec.Text(SndMsg::PaperName), 256, formName);
  js.Decision = 0;
  // The operator changes the paper while the printer is polled.
  if (PrtMsgConversePoll(port) == ConverseResult::NoDecision && port->Conn.SockError == 0) {
    part.SkipPaperSave = 1;
    js.Pending |= Pending::AbortJob;
    return FormCheck::Stop;
  }
  // The printer holds the form the operator put in.
  std::memset(js.PrinterCode, 0, sizeof js.PrinterCode);
  std::memcpy(js.PrinterCode, part.PaperCode, std::min(sizeof js.PrinterCode, sizeof part.PaperCode));
  SaveFormOfPrinter(port);
  // The operator put the paper in and goes on at the page the message
  // offered: nothing was printed on the wrong paper, and the data go on as
  // they stand.
  if (js.Decision == Decision::RestartFromPage5 && !(js.SessionFlags & SessionFlags::ResumePageChanged) &&
      js.Switched == 0) {
    if (formCode == 4) CopyText(part.PaperCode, 33, TextOf(part.JobPaperCode, 33));
    js.Decision = Decision::Continue;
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
      const bool addressChanged = js.Switched == 1;
      const RunResult run = PrtRunCommand(port, kRunRebuildLost);
      if (addressChanged) {
        std::memset(js.PrinterCode, 0, sizeof js.PrinterCode);
        std::memcpy(js.PrinterCode, part.PaperCode, std::min(sizeof js.PrinterCode, sizeof part.PaperCode));
        SaveFormOfPrinter(port);
      }
      if (run == RunResult::Stop) {
        js.Pending |= Pending::AbortJob;
        return FormCheck::Stop;
      }
      if (run == RunResult::Rebuilt) {
        if (FaultRecovery(port, callerResends) == SendResult::ResendByCaller) return FormCheck::ResendByCaller;
        if (js.Pending & Pending::AbortJob) return FormCheck::Stop;
      }
      if (js.Decision == Decision::RestartFromPage &&
          !((part.FormChecked == 1 || part.SendHasData == 1) && part.SendFlush == 0))
        return FormCheck::Stop;
      return FormCheck::GoOn;
    }
    case Decision::ContinueAfterRestart:
      js.Decision = Decision::RestartFromPage;
      return FormCheck::GoOn;
    default:
      return FormCheck::GoOn;
  }
}

namespace {

// The job's operator messages go to its own client, as the spooler names it.
// A header's "MSG=" address is taken when it is an address of that client
// (a client with several addresses names the one to reach); a header's
// "MSG2=NAME," gives way to the job's machine name. A job's text never sends
// the messages to another computer: it is traced and left.
void TakeMessageDestination(PortInfo* port, const ktr::grcat::JobAttrInfo& attrs) {
  if (attrs.MsgFlags == 0 || !port->MsgRec) return;
  SndMsgRec& rec = *port->MsgRec;
  const std::string client = ktr::WideToAnsi(TextOf(rec.Text(SndMsg::PrtClt), 256));
  HANDLE printer = port->PrinterHandle.get();
  std::string dest;
  if (attrs.MsgFlags & 2) {
    char machine[256] = {};
    if (printer && GetJobMachineName(machine, printer, port->JobId)) dest = machine;
  } else {
    char address[22] = {};
    const std::string_view given(attrs.MsgText.data(), strnlen(attrs.MsgText.data(), attrs.MsgText.size()));
    std::memcpy(address, given.data(), std::min<std::size_t>(given.size(), sizeof address - 1));
    int wsaError = 0;
    if (NamesSameHost(client, address) && GetCltIP(port, address, &wsaError, printer, port->JobId)) dest = address;
  }
  if (dest.empty()) {
    TrcOut(port, "Message address of the job left  ");
    return;
  }
  const std::u16string wide = ktr::AnsiToWide(dest);
  CopyText(rec.Text(SndMsg::PrtClt), 256, wide);
  if (port->LibWork) CopyText(port->LibWork->AcctClient, 262, wide);
}

}  // namespace

void ApplyJobAttributes(PortInfo* port, int mode, const ktr::grcat::JobAttrInfo& attrs) {
  GrPortPart& part = Part(port);
  SndMsgRec& rec = *port->MsgRec;
  TakeMessageDestination(port, attrs);
  if (attrs.MsgExtraFlag == 1)
    CopyText(rec.Text(SndMsg::UserName), 57,
             std::u16string_view(attrs.MsgExtraText.data(), TextOf(attrs.MsgExtraText.data(), 56).size()));
  if (attrs.NupFlag == 1 && attrs.NupCount > 0) {
    // The operator's page figures count sheets of n pages each.
    const DWORD pages = rec.Word(SndMsg::AllPage);
    const DWORD n = static_cast<DWORD>(attrs.NupCount);
    rec.SetWord(SndMsg::AllPage, pages < n ? 1 : (pages + n - 1) / n);
  }
  part.Emulation = static_cast<DWORD>(attrs.Emulation);
  part.MpyFlag = static_cast<DWORD>(attrs.MpyFlag);
  part.CopyFlag = static_cast<DWORD>(attrs.CopyFlag);
  part.CopyCount = attrs.CopyCount > 0 ? static_cast<DWORD>(attrs.CopyCount) : 0;
  // A page-split job asks the printer itself for its copies (its "MPY=" line
  // goes as it stands): the printer's pages would run ahead of the job's
  // data and be counted to the jobs queued behind it. A job that starts so
  // ends the kept conversation: the jobs before it are finished, and it
  // prints on a session of its own, as without the release delay, with its
  // pages counted from 0.
  if (attrs.MpyFlag == 1 && attrs.MpyCount > 1 && ContSendActive(port) && PageSplitMode(port) &&
      (port->State.SessionFlags & SessionFlags::Started)) {
    TrcOut(port, "Printer copies: own session      ");
    LeaveKeptConversation(port);
  }
  // With the release delay in force the printer was asked for one copy of
  // an "MPY=" job (the scanner rewrote the line and took the count as the
  // job's copy count): the monitor makes the further copies itself, from
  // the job's record file, as for "CPY=".
  const bool delay = ContSendActive(port);
  const bool mpyByMonitor = delay && attrs.MpyFlag == 1 && attrs.MpyCount > 1 && part.CopyCount > 1 &&
                            (attrs.Emulation == 0 || attrs.Emulation == 1);
  if (mpyByMonitor) part.CopyFlag = 1;
  // The queued job's own entry keeps its copies: the entries before it,
  // still being printed, keep theirs.
  if (delay && port->JobCont && port->JobCont->Last) {
    ContJobEntry& last = *port->JobCont->Last;
    last.Copies = part.CopyFlag == 1 && part.CopyCount > 1 ? part.CopyCount : 0;
    last.CopyState = mpyByMonitor ? 1 : part.CopyFlag == 1 && part.CopyCount > 1 ? 2 : 0;
    // The job's emulation goes with its queued entry: a resend over the
    // queue reads each job's record file as its own emulation wants.
    if (mode == 1) last.Emulation = part.Emulation;
    if (port->JobCont->Cur == &last) port->CopyCount = last.Copies;
  } else if (!delay) {
    // The job's own copy count: an "MPY=" count first, else a "CPY=" count,
    // each only from two copies on.
    port->CopyCount = attrs.MpyFlag == 1 && attrs.MpyCount > 1 ? static_cast<DWORD>(attrs.MpyCount)
                      : part.CopyFlag == 1 && part.CopyCount > 1 ? part.CopyCount
                                                                  : 0;
  }
  part.FormFlag = static_cast<DWORD>(attrs.FormFlag);
  CopyText(part.FormName, 36, TextOf(attrs.FormName.data(), 36));
  if (attrs.FormFlag == 1) {
    const std::u16string_view form = TextOf(attrs.FormName.data(), 33);
    if (PageSplitMode(port) && form != TextOf(part.JobPaperCode, 33) && port->Port().FormCode != 4) {
      // A new form inside a split job: the printer's form is the one before.
      CopyText(part.PaperCode, 33, TextOf(part.JobPaperCode, 33));
      part.FormChecked = 0;
    }
    CopyText(part.JobPaperCode, 33, form);
  } else {
    std::memset(part.JobPaperCode, 0, sizeof part.JobPaperCode);
  }
  // The banner choice: the header's request wins over the port's setting
  // when the port gives it priority or prints no banners itself.
  GrJobInfo& info = *LayoutOf(port).JobInfo;
  // The page the banners are laid out on: the header's print width and form
  // length ("PAW=", "FFL=", tenths of an inch), else the banner's defaults.
  if (attrs.PawFlag == 1 && attrs.PawValue > 0) info.PrintWidth = static_cast<DWORD>(attrs.PawValue);
  if (attrs.FflFlag == 1 && attrs.FflValue > 0) info.FormLength = static_cast<DWORD>(attrs.FflValue);
  if (info.Flags == 0xFFFFFFFFu) info.Flags = PageSplitMode(port) ? port->Port().BannerPrint : 0;
  const std::int32_t request = attrs.BannerRequest;
  if (request != 0 && request != 4 && (port->Port().BannerPriority == 1 || port->Port().BannerPrint == 0))
    info.Flags = request == -1 ? 0 : static_cast<DWORD>(request);
  // The printer's page count takes the banner pages apart from the job's
  // (the header at the head of the job's own data: a header met again in
  // data read back from a record file may be an earlier queued job's).
  if (mode == 1) NoteBannerPages(port);
}

}  // namespace ktr::gr
