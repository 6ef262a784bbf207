// The reply and status state machine: evaluates a printer's reply, asks the
// operator where the printer needs one, and works off the actions that open,
// re-open or rebuild the conversation with the printer.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/chgprt.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/kind.h"
#include "mon-lib/msgtext/errmap.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/protocol/np_pages.h"
#include "mon-lib/events.h"
#include "mon-lib/trace.h"
#include "platform/spooler/winspool.h"

namespace ktr::mon {
namespace {

using namespace ktr::protocol;
namespace PA = PendingAction;

// Start sets of PendingAction bits, one per way into the conversation. 0x69 is Asgn, Init, Open
// and Rebuilt on a connection that is already up. 0x169 adds Switch, which closes and connects.
constexpr DWORD kSetFirstOpen = 0x69;
constexpr DWORD kSetRebuildLost = 0x169;
// 0x179 is Switch, Rels, Asgn, Init, Open and Rebuilt. The Init action and the two kAdd masks
// arrive at this same set when the printer has to be assigned again.
constexpr DWORD kSetReassign = 0x179;
// 0x1E3 is Reconnect, Clos, Switch, Init, Open and Rebuilt. It holds neither Rels nor Asgn, so the
// assignment is kept; 0x1FB is the same set with those two added.
constexpr DWORD kSetReopen = 0x1E3;
constexpr DWORD kSetFullRebuild = 0x1FB;
// ORed into what is still pending, not assigned. 0x138 is Switch, Rels, Asgn and Init, for use
// after Init was worked off; 0x118 leaves Init out because it is still pending after a CLOS.
constexpr DWORD kAddReassign = 0x138;
constexpr DWORD kAddReassignAfterClos = 0x118;

// Status code and first detail byte that must both match before a reply counts as a demand for a
// new assignment.
constexpr std::uint16_t kStatusReassign = 0x2C00;
constexpr std::uint8_t kDetailReassign = 0xD2;

// A printer that keeps asking to be assigned again (or never sends its
// information block) would turn the assign actions for ever; after this many
// rounds in one call the conversation takes the protocol-error path.
constexpr int kMaxAssignRounds = 4;

// The order in which pending actions are worked off.
constexpr DWORD kActionOrder[] = {PA::Rtry, PA::Reconnect, PA::Clos, PA::Rels, PA::Switch, PA::Asgn,
                                  PA::Init, PA::Open,      PA::Qury, PA::Fonts, PA::Rebuilt};

// Decisions that let the conversation be rebuilt. ContinueAfterRestart is not among them:
// StatusMessage turns it into RestartFromPage before it asks here. A decision can also be neither
// Continued nor Stopped, so callers must not treat the two as opposites.
bool Continued(DWORD decision) {
  return decision == Decision::Continue || decision == Decision::RestartFromPage ||
         decision == Decision::RestartFromPage5;
}
bool Stopped(DWORD decision) { return decision == Decision::Delete || decision == Decision::Hold; }

// These codes mean that a reply to that request lies in the reply buffer. The kRun codes start at
// 16 and carry no reply; they only choose a start set.
bool IsReplyCode(DWORD code) { return code <= 5 || code == PRT_REQ_LOAD; }

bool HasFontDownload(std::uint8_t printerType) {
  return printerType == 0x90 || printerType == 0x91 || printerType == 0xA0 || printerType == 0xB0;
}

// Without data the size is forced to 0, so a null pointer never goes out with a length. A failure
// to write the event is dropped: reporting must not change how the conversation goes on.
void ReportEvent(PortInfo* port, DWORD eventId, WORD count, const char16_t* const* strings, const void* data,
                 DWORD size) {
  DWORD error = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, eventId, 0, count, data ? size : 0, strings, data, &error);
  (void)port;
}

// One call of PrtRunCommand. The bits in pending_ outlive the single replies: an action sends its
// request, the reply is dispatched and rated, and control returns to Actions for the bits that are
// left. Lasting state is in the port (SessionFlags, Pending, Decision, Switched), which a nested
// call sees and changes too.
class Machine {
 public:
  // The port must have a work area, since it is dereferenced here. The message record may be null;
  // the helpers that write to it test for that.
  Machine(PortInfo* port)
      : port_(port), js_(port->State), ci_(port->Conn), wa_(*WorkAreaOf(port)), rec_(port->MsgRec) {}

  // Every step returns the next one instead of calling it, so a long run of polls and retries does
  // not deepen the stack. Only Done leaves the loop, and Finish sets the result before it.
  RunResult Run(DWORD code) {
    code_ = code;
    Step step = Step::Dispatch;
    for (;;) {
      switch (step) {
        case Step::Dispatch:
          step = Dispatch();
          break;
        case Step::Actions:
          step = Actions();
          break;
        case Step::Class:
          step = ActOnClass();
          break;
        case Step::Done:
          return result_;
      }
    }
  }

 private:
  enum class Step { Dispatch, Actions, Class, Done };

  Step Finish(RunResult result) {
    result_ = result;
    return Step::Done;
  }
  Step DispatchCode(DWORD code) {
    code_ = code;
    return Step::Dispatch;
  }

  // ---- the sender message record ----

  void SetWord(std::size_t offset, DWORD v) {
    if (rec_) rec_->SetWord(offset, v);
  }
  void ClearDetailCode() {
    if (rec_) std::memset(rec_->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  }
  // The page to resume from, for a message about to be asked.
  void PageToResume(bool clearDetail = true) {
    // Example: 7 pages printed of a 3-page job that the engine repeats as copies gives StpPage 7 %
    // 3 = 1 and RestartPage 2. Without the copies it is 7 and 8. The test for all != 0 keeps the
    // remainder from dividing by zero.
    if (!rec_) return;
    DWORD copies = 0;
    const DWORD all = rec_->Word(SndMsgOfs::AllPage);
    DWORD stp = js_.PrintedPages;
    if (EngineOf(*port_).SecondCopy(*port_, &copies) && copies > 1 && all != 0) stp = js_.PrintedPages % all;
    rec_->SetWord(SndMsgOfs::StpPage, stp);
    rec_->SetWord(SndMsgOfs::RestartPage, stp + 1);
    if (clearDetail) ClearDetailCode();
  }
  void SetBtnPtn(std::uint16_t v) {
    if (rec_) std::memcpy(rec_->Bytes + SndMsgOfs::BtnPtn, &v, 2);
  }
  DWORD ErrKind() const { return rec_ ? rec_->Word(SndMsgOfs::ErrKind) : 0; }

  // ---- exchanges and their failures ----

  bool Exchange(DWORD type, DWORD subCode = 0) { return PrtSendRecv(port_, type, subCode); }
  bool Connected() const { return (js_.SessionFlags & SessionFlags::Connected) != 0; }
  void CloseConnection() { PrtSocketTransfer(port_, PRT_SOCK_CLOSE); }

  // Must run before SockError is cleared or another socket operation starts, as both lose the
  // error. A time-out is reported without data, any other failure with its error number.
  void SockEvent() {
    const DWORD error = ci_.SockError;
    if (error == kSockTimeout)
      ReportEvent(port_, kEvent301, 3, port_->EventStrings + 1, nullptr, 0);
    else
      ReportEvent(port_, kEvent302, 3, port_->EventStrings + 1, &error, sizeof error);
  }

  // An exchange of an action returned 0.
  Step ExchangeFailure(bool lostWhileWaiting = false) {
    // SockError 0 means that the request could not be composed. Asking the operator would not help
    // there, so the header of the request is logged and the job aborted. A loss while waiting
    // skips this branch.
    if (!lostWhileWaiting && ci_.SockError == 0) {
      ReportEvent(port_, kEvent1000, 4, port_->EventStrings, wa_.ReqBuffer.data(), NP_HEADER_SIZE);
      js_.Pending |= Pending::AbortJob;
      return Finish(RunResult::Stop);
    }
    SockEvent();
    PageToResume();
    SetWord(SndMsgOfs::ErrKind, 3020);
    SetWord(SndMsgOfs::SubKind, 0);
    // Old flags and an old decision are wiped before the question, so that what is read afterwards
    // comes from this message. An operator who continues gets the whole rebuild with a new
    // connection and a new assignment.
    ci_.SockError = 0;
    js_.Pending = 0;
    js_.Decision = 0;
    if (PrtMsgConverse(port_) == ConverseResult::Decided && Continued(js_.Decision)) {
      if (lostWhileWaiting) js_.Switched = 0;
      return DispatchCode(kRunRebuildLost);
    }
    js_.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
    if (lostWhileWaiting) js_.SessionFlags &= ~SessionFlags::StatusConversation;
    return Finish(RunResult::Stop);
  }

  // A polling conversation ended without a decision.
  Step LostWhileWaiting() {
    // No socket error means that the wait ended for another reason while the connection still
    // stood. It is replaced by a new one and the job aborted; ConnectionBroken is added only when
    // the new connect fails. With a socket error the operator is asked instead.
    if (ci_.SockError == 0) {
      CloseConnection();
      if (!PrtSocketTransfer(port_, PRT_SOCK_CONNECT)) {
        SockEvent();
        js_.Pending |= Pending::ConnectionBroken;
      }
      js_.SessionFlags &= ~SessionFlags::StatusConversation;
      js_.Pending |= Pending::AbortJob;
      return Finish(RunResult::Stop);
    }
    return ExchangeFailure(true);
  }

  // ---- hold check ----

  // True when the job is to be held (Pending 0x8 set).
  bool HoldCheck() {
    // The notice goes out even when PpnPrintingHold is not 1; only its answer is ignored then.
    const NoticeResult answer = PpnSendStatus(port_, 1);
    if (port_->Port().PpnPrintingHold != 1) return false;
    // The job the hold is about: the port's only job, or in a kept
    // conversation its current job when that is the last one queued and
    // still between StartDocPort and EndDocPort.
    const JobContBase* cont = port_->JobCont.get();
    const bool lastOrAlone = !ContSendActive(port_) || (cont && cont->Cur && cont->Cur == cont->Last &&
                                                        (cont->Cur->Flags & ContJobFlags::InProgress));
    bool hold = false;
    if (answer == NoticeResult::AnsweredHold) {
      hold = lastOrAlone;
    } else if (lastOrAlone) {
      const DWORD status = GetSpoolJobStatus(port_);
      // A paused job is held only with bit 0 of NoticeFlags set, while a job marked for restart is
      // held in either case.
      hold = ((status & JOB_STATUS_PAUSED) && (port_->NoticeState.NoticeFlags & 0x1)) ||
             (status & JOB_STATUS_RESTART);
    }
    if (hold) js_.Pending |= Pending::HoldJob;
    return hold;
  }

  // ---- dispatch and evaluation ----

  Step Dispatch() {
    // The received length is capped at the buffer size before parsing, and reply_ starts empty so
    // that no field of the previous reply survives. A missing parser or a failed parse becomes
    // class 8, the protocol error.
    if (IsReplyCode(code_)) {
      const PrtParser parser = PrtParserOf(code_);
      const DWORD received = std::min<DWORD>(ci_.RecvLength, NP_REPLY_BUFFER_SIZE);
      reply_ = NP_REPLY{};
      if (!parser || parser(wa_.ReplyBuffer, reply_, received) != NP_OK) {
        cls_ = 8;
        return Step::Class;
      }
      return Evaluate();
    }
    switch (code_) {
      case kRunRebuildLost:
        js_.Switched = 0;
        pending_ = kSetRebuildLost;
        return Step::Actions;
      case kRunReopen:
        pending_ = kSetReopen;
        return Step::Actions;
      case kRunFullRebuild:
        js_.Switched = 0;
        pending_ = kSetFullRebuild;
        return Step::Actions;
      case kRunFirstOpen:
        wa_.Flag0104 = 0;
        pending_ = kSetFirstOpen;
        return Step::Actions;
      default:
        cls_ = 8;
        return Step::Class;
    }
  }

  // Runs between PrtDecodeItems and the copying of Counters to PrevCounters, because it finds
  // progress by comparing the two.
  void PageProgress() {
    const bool third = (wa_.PrinterFamily & NP_FAMILY_THIRD_COUNTER) != 0;
    if (third) {
      // In a kept conversation the count must not fall below the pages of the jobs already
      // finished: with 12 printed and 15 in JobCont->PrintedPage it is raised to 15.
      if (ContSendActive(port_) && port_->JobCont &&
          static_cast<std::int32_t>(js_.PrintedPages) < static_cast<std::int32_t>(port_->JobCont->PrintedPage)) {
        js_.PrintedPages = port_->JobCont->PrintedPage;
        if (port_->Port().TrcOn != 2)
          TrcOut(port_, "PageCounter : %010d         ", 0, TrcKind::Format | TrcKind::NoStamp, js_.PrintedPages);
      }
      if (wa_.Counters.Count[2] != wa_.PrevCounters.Count[2]) PsprSendTimed(port_);
    } else if (wa_.Counters.Count[0] > wa_.PrevCounters.Count[0]) {
      // Copies by repetition in a kept conversation: the copy being printed
      // follows the pages of the current job.
      const JobContBase* cont = port_->JobCont.get();
      if (ContSendActive(port_) && port_->CopyCount > 1 && cont && cont->Cur &&
          (cont->Cur->Flags & ContJobFlags::CopiesPaged)) {
        const DWORD allPage = cont->Cur->MsgRec.Word(SndMsgOfs::AllPage);
        // Example: 17 pages printed, 10 of them before this job, and 3 pages per copy give (17 -
        // 10) / 3 = 2. The comparison first keeps the unsigned subtraction from wrapping.
        if (allPage != 0 && js_.PrintedPages >= cont->PrintedPage)
          port_->CopyNo = (js_.PrintedPages - cont->PrintedPage) / allPage;
      }
      PsprSendTimed(port_);
    }
  }

  // Returns early for replies that have less to say: the printer-information block, then RELS,
  // then CLOS after its pages are counted. Only what remains is classified and may raise a
  // message.
  Step Evaluate() {
    // The printer-information block of the ASGN reply is taken over.
    if ((js_.Pending & Pending::PrinterInfoWanted) && reply_.DataLength == NP_PRTINFO_SIZE) {
      // The block is recognised by its exact length alone. A reply of another length leaves
      // PrinterInfoWanted set, and the Init action then assigns again.
      PrtTakePrinterInfo(reply_, wa_, ModelFamilyTable());
      js_.Pending &= ~Pending::PrinterInfoWanted;
      js_.SessionFlags |= SessionFlags::Started;
      js_.RetryCount3000 = 0;
      js_.LastShown3000 = 0;
      js_.Shown3000 = 0;
      if (switchedHere_) {
        // After a switch the block size must fit the new printer before data is sent. A buffer of
        // 8,192 bytes gives blocks of 8,064. When the block buffer cannot grow, the job is
        // aborted.
        DWORD error = 0;
        if (!PrtResizeSendBlock(port_, PrtBlockSizeOf(wa_.PrtInfo.EffBufferSize), &error)) {
          js_.Pending |= Pending::AbortJob;
          CopyText(port_->CodeText, 16, Fmt("PCHGAL-%X", error));
          ReportEvent(port_, kEvent1000, 4, port_->EventStrings, nullptr, 0);
          return Finish(RunResult::Stop);
        }
      }
      return Step::Actions;
    }
    // A RELS reply carries nothing further.
    if (code_ == PRT_REQ_RELS) return Step::Actions;
    // The items: counters and pages, then the copies compared next time.
    PrtDecodeItems(port_, reply_);
    AddPrinterCounts(port_);
    PageProgress();
    wa_.PrevCounters = wa_.Counters;
    wa_.PrevStatus = wa_.Status;
    AddPrintedPage(port_);
    // A CLOS reply ends here.
    if (code_ == PRT_REQ_CLOS) return Step::Actions;
    // The reply's flag words.
    wa_.ReplyFlag1 = reply_.ReplyFlag1;
    wa_.ReplyFlag2 = reply_.ReplyFlag2;
    const bool held = ContSendActive(port_);
    // A printer that asks to be assigned again rebuilds a held conversation.
    if (held && code_ == PRT_REQ_WRT && wa_.Status.Code == kStatusReassign && wa_.Status.Detail[0] == kDetailReassign) {
      // Type 0x91 is released and assigned again at once. The other types start with the re-open
      // set, and the Clos or Init action adds the assignment if the printer's reply asks for it.
      pending_ = wa_.PrtInfo.PrinterType == 0x91 ? kSetFullRebuild : kSetReopen;
      return Step::Actions;
    }
    // What the reply asks for (its class).
    cls_ = Classify();
    // The queued jobs whose pages are all printed are finished.
    if (!((pending_ & PA::Rtry) && cls_ == 0)) TrcPageTotal(port_, cls_);
    // A held conversation without a current job goes on.
    if (held && !ContSendHasCurrentEntry(port_)) return Finish(RunResult::GoOn);
    // The printer's status for the message the class may raise.
    if (cls_ != 1) SetReplyNoticeData(port_, cls_, reply_, wa_.ReplyFlag2);
    return Step::Class;
  }

  // Rates the reply: 0 nothing to do, 1 printing, 2, 3 and 5 a message while the printer is
  // polled, 4 release. The tests are ordered and the first match wins under bit 0x40000000; in the
  // other branch later lines override earlier ones. FlagInfo without message, status or release
  // gives 0.
  int Classify() {
    const DWORD f = reply_.FlagInfo;
    const DWORD r1 = wa_.ReplyFlag1;
    const DWORD r2 = wa_.ReplyFlag2;
    int cls = 0;
    if (f & (NP_FI_MESSAGE | NP_FI_STATUS | NP_FI_RELEASE)) {
      if (r1 & 0x40000000) {
        // Example with a status item: r1 0x40000400 and r2 0x04000000 give 4. With r1 0x40000800
        // and the same r2 this test fails and the later one gives 3.
        if ((f & NP_FI_STATUS) &&
            (((r1 & 0x400) && (r2 & 0x0C000000)) || ((r1 & 0x1000) && (r2 & 0x08000000)))) {
          cls = 4;
        } else if ((r1 & 0x100) && (r2 & 0x04000000)) {
          cls = 4;
          // With both flags gone, Release sends neither CLOS nor RELS and goes straight to closing
          // the connection.
          js_.SessionFlags &= ~(SessionFlags::FileOpen | SessionFlags::Assigned);
        } else if ((r1 & (0x20000 | 0x800)) && (r2 & 0x04000000)) {
          cls = 3;
        } else if (r2 & 0x01000000) {
          cls = 2;
        } else {
          cls = (r2 & 0x04000000) ? 3 : 4;
        }
      } else {
        if (f & NP_FI_MESSAGE) cls = 5;
        if (f & NP_FI_STATUS) {
          if (r1 & 0x100) cls = 4;
          if (r1 & (0x1000 | 0x2000)) cls = 4;
          // Compares the whole word: 0x80000000 is class 1, but 0x80000001 is not and keeps the
          // class found so far.
          if (r1 == 0x80000000) cls = 1;
        }
      }
      if (f & NP_FI_RELEASE) cls = 4;
    }
    // Stands outside the FlagInfo test, so with this setting bit 0x20000 forces a release whatever
    // was rated before.
    if ((port_->Port().NoRecoveryErr & 0x2) && (r1 & 0x20000)) {
      cls = 4;
      SetBtnPtn(4);
    }
    return cls;
  }

  // ---- classes ----

  void ClearRetry3020IfData() {
    // Only a reply to print data, or an ICTL reply with the font download pending, ends a series
    // of 3020 retries. Other ICTL replies keep the count, which Release reads to decide whether to
    // log.
    if (code_ == PRT_REQ_WRT || (code_ == PRT_REQ_ICTL && (pending_ & PA::Fonts))) {
      js_.RetryCount3020 = 0;
      js_.LastShown3020 = 0;
      js_.Shown3020 = 0;
    }
  }

  Step ActOnClass() {
    const int cls = cls_;
    // The class is used up here, so that a later pass cannot act on it a second time.
    cls_ = 0;
    switch (cls) {
      case 2:
      case 3:
      case 5:
        return StatusMessage(cls);
      case 1:
        return Printing();
      case 4:
        return Release();
      case 8:
        return ProtocolError();
      default:
        ClearRetry3020IfData();
        // A hold is considered only between data blocks: with actions pending the conversation is
        // half built, and a LOAD reply belongs to a download in progress.
        if (code_ != PRT_REQ_LOAD && pending_ == 0 && HoldCheck()) return Finish(RunResult::Stop);
        return Step::Actions;
    }
  }

  // Classes 2, 3 and 5: a message shown while the printer is polled.
  Step StatusMessage(int cls) {
    // The conversation polls the printer while the message is up and ends in one of three ways: no
    // decision (lost or broken off), a decision of the operator, or the condition clearing by
    // itself.
    js_.SessionFlags |= SessionFlags::StatusConversation;
    PageToResume();
    if (cls == 5) {
      SetWord(SndMsgOfs::ErrKind, 3010);
      SetWord(SndMsgOfs::SubKind, 0);
    } else {
      MapPrtErrCode(port_, wa_.PrtInfo.Model());
    }
    const ConverseXferResult r = PrtMsgConverseXfer(port_);
    if (r == ConverseXferResult::NoDecision) {
      if (cls != 3) js_.SessionFlags &= ~SessionFlags::StatusConversation;
      return LostWhileWaiting();
    }
    if (js_.Decision == Decision::ContinueAfterRestart) js_.Decision = Decision::RestartFromPage;
    if (r == ConverseXferResult::Decided) {
      if (Continued(js_.Decision)) {
        // A printer switched to has never been assigned, so it needs the full set with Rels and
        // Asgn. On the same printer a re-open is enough.
        pending_ = js_.Switched ? kSetFullRebuild : kSetReopen;
        js_.Switched = 0;
      } else if (Stopped(js_.Decision)) {
        return Finish(RunResult::Stop);
      } else if (js_.Switched) {
        js_.Switched = 0;
        pending_ = kSetFullRebuild;
      }
      if (cls == 3) js_.SessionFlags &= ~SessionFlags::StatusConversation;
      return Step::Actions;
    }
    // The printer's condition cleared while the message was up.
    if (cls == 3) {
      // The re-open set is stored first, then the reply now in the buffer is evaluated as an ICTL
      // reply. If it rates 0 the stored actions run; a worse class can still replace them.
      pending_ = kSetReopen;
      if (!EngineOf(*port_).IsMultiCopyJob(*port_)) return DispatchCode(PRT_REQ_ICTL);
      js_.SessionFlags &= ~SessionFlags::StatusConversation;
      return Step::Actions;
    }
    js_.SessionFlags &= ~SessionFlags::StatusConversation;
    // Rtry comes first in kActionOrder, so the printer gets the retry request as soon as the
    // buffered reply rates 0, ahead of any bits that were already pending.
    pending_ |= PA::Rtry;
    return DispatchCode(PRT_REQ_ICTL);
  }

  // Class 1: printing goes on.
  Step Printing() {
    ClearRetry3020IfData();
    const bool held = ContSendActive(port_);
    // In a kept conversation this spooler check is skipped and does not end the call.
    if (!held && (GetSpoolJobStatus(port_) & JOB_STATUS_DELETING)) {
      js_.Pending |= Pending::AbortJob;
      return Finish(RunResult::Stop);
    }
    if (code_ != PRT_REQ_LOAD && pending_ == 0 && HoldCheck()) return Finish(RunResult::Stop);
    const bool ok = Exchange(PRT_REQ_ICTL, NP_COMPOSE_POLL10);
    js_.SessionFlags &= ~SessionFlags::StatusConversation;
    if (ok) {
      // While the printer stays in class 1 this comes round again with another poll. From the
      // second round on Rtry is pending, which keeps HoldCheck from being repeated at each poll.
      // Once a reply rates 0, the Rtry action is sent.
      pending_ |= PA::Rtry;
      return DispatchCode(PRT_REQ_ICTL);
    }
    if (ci_.SockError != 0) return ExchangeFailure(true);
    if (Continued(js_.Decision)) pending_ = kSetReopen;
    else if (Stopped(js_.Decision)) return Finish(RunResult::Stop);
    return Step::Actions;
  }

  // Class 4: release the printer, disconnect, then the mapped message.
  Step Release() {
    // Order matters: log, CLOS, RELS, close the connection, and only then ask, so that the printer
    // is not kept assigned while the message waits for the operator.
    PageToResume();
    MapPrtErrCode(port_, wa_.PrtInfo.Model());
    const DWORD errKind = ErrKind();
    // Another error than the one being retried starts its own count, otherwise its first event
    // would be taken for a repeat and not logged.
    if (js_.RetryMsgNo != errKind) {
      js_.RetryCount3000 = js_.LastShown3000 = js_.Shown3000 = 0;
      js_.RetryCount3020 = js_.LastShown3020 = js_.Shown3020 = 0;
    }
    if (errKind == 6130) {
      SetBtnPtn(1);
      // During a font download nothing is closed or released here; control goes back with the
      // conversation as it is.
      if (js_.Pending & Pending::FontDownload) return Finish(RunResult::GoOn);
    }
    const PortSetting& ps = port_->Port();
    const bool quiet = (wa_.ReplyFlag1 & 0x20000) || ((ps.ExAutoRetry3020 & 0x10) && js_.RetryCount3020 != 0) ||
                       (errKind == 3000 && (ps.ExAutoRetry3000 & 0x1) && js_.RetryCount3000 != 0) ||
                       (errKind == 2000 && (ps.ExAutoRetry3020 & 0x1) && js_.RetryCount3020 != 0);
    if (!quiet) {
      const std::span<const std::uint8_t> data = reply_.DataPart();
      ReportEvent(port_, kEvent400, 3, port_->EventStrings + 1, data.empty() ? nullptr : data.data(),
                  static_cast<DWORD>(data.size()));
    }
    if (js_.SessionFlags & SessionFlags::FileOpen) {
      // Cleared before the exchange, so that nothing sends a second CLOS for the same file. The
      // nested PrtRunCommand starts with no pending actions and therefore just evaluates this
      // reply.
      js_.SessionFlags &= ~SessionFlags::FileOpen;
      if (Exchange(PRT_REQ_CLOS)) {
        if (PrtRunCommand(port_, PRT_REQ_CLOS) == RunResult::Stop) {
          js_.Pending |= Pending::AbortJob;
          return Finish(RunResult::Stop);
        }
      } else if (ci_.SockError == 0) {
        js_.Pending |= Pending::AbortJob;
        return Finish(RunResult::Stop);
      } else {
        // The connection is lost, so a RELS on it could only fail as well; dropping the flag skips
        // it.
        js_.SessionFlags &= ~SessionFlags::Assigned;
      }
    }
    if (js_.SessionFlags & SessionFlags::Assigned) {
      js_.SessionFlags &= ~SessionFlags::Assigned;
      if (Exchange(PRT_REQ_RELS)) {
        if (PrtRunCommand(port_, PRT_REQ_RELS) == RunResult::Stop) {
          js_.Pending |= Pending::AbortJob;
          return Finish(RunResult::Stop);
        }
      } else if (ci_.SockError == 0) {
        js_.Pending |= Pending::AbortJob;
        return Finish(RunResult::Stop);
      }
    }
    CloseConnection();
    // The CLOS reply may have counted more pages, so the resume page is worked out again. The
    // detail code from MapPrtErrCode is kept this time.
    PageToResume(false);
    if (PrtMsgConverse(port_) == ConverseResult::NoDecision) return Finish(RunResult::Stop);
    if (js_.Switched == 1) js_.Switched = 0;
    if (!Continued(js_.Decision)) return Finish(RunResult::Stop);
    // File, assignment and connection are already given up, so a set without Reconnect, Clos and
    // Rels is enough.
    pending_ = kSetRebuildLost;
    return Step::Actions;
  }

  // Class 8: the reply could not be understood.
  Step ProtocolError() {
    PageToResume();
    SetWord(SndMsgOfs::ErrKind, 4010);
    // The request type becomes part of the detail code: code 3 shows as Prot-0003.
    if (rec_) CopyText(rec_->Text(SndMsgOfs::DetailCode), 16, Fmt("Prot-%04d", static_cast<int>(code_)));
    SetWord(SndMsgOfs::SubKind, 0);
    ci_.SockError = 0;
    js_.Pending = 0;
    js_.Decision = 0;
    if (PrtMsgConverse(port_) == ConverseResult::Decided && Continued(js_.Decision))
      return DispatchCode(kRunRebuildLost);
    js_.Pending |= Pending::ConnectionBroken;
    return Finish(RunResult::Stop);
  }

  // ---- pending actions ----

  Step Connect() {
    if (PrtSocketTransfer(port_, PRT_SOCK_CONNECT)) return Step::Actions;
    SockEvent();
    js_.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
    return Finish(RunResult::Stop);
  }

  // Too many assign rounds in one call: the printer is not following the protocol.
  bool AssignRoundsExceeded() { return ++assignRounds_ > kMaxAssignRounds; }
  Step NotFollowing(DWORD code) {
    // The code set here is the one that ProtocolError shows in the message.
    code_ = code;
    cls_ = 8;
    return Step::Class;
  }

  // Works off one bit per round, the earliest in kActionOrder. An action with a reply to rate
  // leaves through DispatchCode and comes back later with its bit cleared; the others break and
  // loop here. An empty set ends the call with GoOn.
  Step Actions() {
    for (;;) {
      if (pending_ & ~PA::Rtry) js_.SessionFlags |= SessionFlags::PendingActions;
      DWORD action = 0;
      for (DWORD bit : kActionOrder)
        if (pending_ & bit) {
          action = bit;
          break;
        }
      if (action == 0) {
        js_.SessionFlags &= ~SessionFlags::PendingActions;
        return Finish(RunResult::GoOn);
      }
      switch (action) {
        case PA::Rtry:
          if (!Exchange(PRT_REQ_ICTL, NP_ICTL_RTRY)) return ExchangeFailure();
          pending_ &= ~PA::Rtry;
          return DispatchCode(PRT_REQ_ICTL);
        case PA::Reconnect:
          CloseConnection();
          if (!PrtSocketTransfer(port_, PRT_SOCK_CONNECT)) {
            SockEvent();
            js_.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
            return Finish(RunResult::Stop);
          }
          // The connect has worked, but with ConnectFailed set the remaining set is given up for
          // the rebuild after a loss, which assigns anew and sends no CLOS or RELS.
          if (js_.SessionFlags & SessionFlags::ConnectFailed) {
            ClearDetailCode();
            return DispatchCode(kRunRebuildLost);
          }
          pending_ &= ~PA::Reconnect;
          break;
        case PA::Clos:
          // Also the second half of a successful CLOS: the bit stays set when the request is sent,
          // and the next round clears it here because FileOpen is gone.
          if (!(js_.SessionFlags & SessionFlags::FileOpen)) {
            pending_ &= ~PA::Clos;
            break;
          }
          if (!Exchange(PRT_REQ_CLOS)) return ExchangeFailure();
          js_.SessionFlags &= ~SessionFlags::FileOpen;
          // Example: a re-open has 0x163 left after Reconnect. Adding 0x118 gives 0x17B, and once
          // Clos is cleared 0x179 remains, which is kSetReassign. The reply is evaluated again by
          // the dispatch, but PrevCounters already equals Counters, so PageProgress sees no
          // advance.
          if (PrtDecodeReply(port_, PRT_REQ_CLOS) == 2 &&
              (pending_ & (PA::Open | PA::Init | PA::Rebuilt)) == (PA::Open | PA::Init | PA::Rebuilt)) {
            if (AssignRoundsExceeded()) return NotFollowing(PRT_REQ_CLOS);
            pending_ |= kAddReassignAfterClos;
          }
          return DispatchCode(PRT_REQ_CLOS);
        case PA::Rels:
          if (!Exchange(PRT_REQ_RELS)) return ExchangeFailure();
          js_.SessionFlags &= ~SessionFlags::Assigned;
          pending_ &= ~PA::Rels;
          return DispatchCode(PRT_REQ_RELS);
        case PA::Switch:
          if (Step s = SwitchPrinter(); s != Step::Actions) return s;
          pending_ &= ~PA::Switch;
          break;
        case PA::Asgn:
          // Set before the exchange because Evaluate takes the block from this very reply. Status
          // and counters start from zero, so that the new assignment is not compared with values
          // from before it.
          js_.Pending |= Pending::PrinterInfoWanted;
          wa_.Status = {};
          wa_.Counters = {};
          wa_.PrevStatus = {};
          wa_.PrevCounters = {};
          wa_.SheetItem = {};
          if (!Exchange(PRT_REQ_ASGN)) return ExchangeFailure();
          pending_ &= ~PA::Asgn;
          js_.SessionFlags |= SessionFlags::Assigned;
          return DispatchCode(PRT_REQ_ASGN);
        case PA::Init:
          // The ASGN reply brought no information block, and nothing may be opened without it.
          // Four rounds are allowed in one call; the fifth ends as a protocol error.
          if (js_.Pending & Pending::PrinterInfoWanted) {
            if (AssignRoundsExceeded()) return NotFollowing(PRT_REQ_ASGN);
            pending_ = kSetReassign;
            break;
          }
          if (!Exchange(PRT_REQ_ICTL, NP_ICTL_INIT)) return ExchangeFailure();
          pending_ &= ~PA::Init;
          // Looked at before the normal dispatch, which could raise an operator message for this
          // status. Here 0x41 is left, and 0x41 | 0x138 is 0x179 again, so the printer is assigned
          // anew without a question.
          if (PrtDecodeReply(port_, PRT_REQ_ICTL) == 2 &&
              (pending_ & (PA::Open | PA::Rebuilt)) == (PA::Open | PA::Rebuilt) &&
              wa_.Status.Code == kStatusReassign && wa_.Status.Detail[0] == kDetailReassign) {
            if (AssignRoundsExceeded()) return NotFollowing(PRT_REQ_ICTL);
            pending_ |= kAddReassign;
            break;
          }
          return DispatchCode(PRT_REQ_ICTL);
        case PA::Open:
          if (!Exchange(PRT_REQ_OPEN)) return ExchangeFailure();
          pending_ &= ~PA::Open;
          // No start set holds Qury or Fonts; they are added here, so they follow an OPEN and run
          // ahead of Rebuilt.
          pending_ |= PA::Qury;
          js_.SessionFlags |= SessionFlags::FileOpen;
          if (HasFontDownload(wa_.PrtInfo.PrinterType)) pending_ |= PA::Fonts;
          return DispatchCode(PRT_REQ_OPEN);
        case PA::Qury:
          if (!Exchange(PRT_REQ_ICTL, NP_ICTL_QURY)) return ExchangeFailure();
          pending_ &= ~PA::Qury;
          return DispatchCode(PRT_REQ_ICTL);
        case PA::Fonts: {
          const FontDownload r = EngineOf(*port_).TtfDownload(*port_);
          js_.Pending &= ~Pending::FontDownload;
          pending_ &= ~PA::Fonts;
          switch (r) {
            case FontDownload::Failed:
              return ExchangeFailure();
            case FontDownload::Rebuilt:
              // Replaces the whole set: the conversation was already rebuilt during the download,
              // and only the answer to the caller is left.
              pending_ = PA::Rebuilt;
              break;
            case FontDownload::OperatorAsked:
              if (Stopped(js_.Decision)) {
                CloseConnection();
                // The new connection leaves the file on the old one behind, hence FileOpen is
                // cleared without a CLOS.
                PrtSocketTransfer(port_, PRT_SOCK_CONNECT);
                js_.SessionFlags &= ~SessionFlags::FileOpen;
                js_.Pending |= Pending::AbortJob;
                return Finish(RunResult::Stop);
              }
              if (js_.Decision == Decision::RestartFromPage || js_.Decision == Decision::RestartFromPage5)
                pending_ = kSetReopen;
              else if (js_.Decision == Decision::ContinueAfterRestart)
                js_.Decision = Decision::RestartFromPage;
              // Checked last so that a switch wins over the re-open set chosen just above.
              if (js_.Switched == 1) {
                js_.Switched = 0;
                pending_ = kSetFullRebuild;
              }
              break;
            case FontDownload::Done:
              if (js_.Pending & Pending::AbortJob) return Finish(RunResult::Stop);
              break;
            case FontDownload::EvaluateLoadReply:
              return DispatchCode(PRT_REQ_LOAD);
          }
          break;
        }
        case PA::Rebuilt:
          // With bit 0 of RecFileFlags set, Rebuilt is not answered, as the caller would then
          // resend the pages from the record file. The printer is released and the operator asked
          // instead.
          if (js_.RecFileFlags & 0x1) {
            js_.SessionFlags |= SessionFlags::RecFileGivenUp;
            SetBtnPtn(1);
            cls_ = 4;
            return Step::Class;
          }
          js_.SessionFlags &= ~SessionFlags::PendingActions;
          if (code_ == PRT_REQ_LOAD || port_->Port().PpnPrintingHold != 1) return Finish(RunResult::Rebuilt);
          if (HoldCheck()) return Finish(RunResult::Stop);
          return Finish(RunResult::Rebuilt);
      }
    }
  }

  // The switch action: close, the alternative printer when the operator
  // named one, and connect.
  Step SwitchPrinter() {
    // AltNamePending is cleared before the attempt, so a later Switch action does not repeat it.
    // After a failed attempt the operator may name another printer, which loops, or stop; any
    // other decision leaves the loop and connects to the target as it stands.
    CloseConnection();
    if (ci_.AltNamePending == 1) {
      ci_.AltNamePending = 0;
      bool switched = ChgPrtOnFault(port_, port_->Job->Target.AltPrinterName);
      while (!switched) {
        PageToResume();
        SetWord(SndMsgOfs::ErrKind, 3100);
        SetWord(SndMsgOfs::SubKind, 0);
        ci_.SockError = 0;
        if (PrtMsgConverse(port_) != ConverseResult::Decided) return Finish(RunResult::Stop);
        if (js_.Switched == 1) {
          js_.Switched = 0;
          ci_.AltNamePending = 0;
          switched = ChgPrtOnFault(port_, port_->Job->Target.AltPrinterName);
          continue;
        }
        if (Stopped(js_.Decision)) return Finish(RunResult::Stop);
        break;
      }
      if (switched) {
        wa_.Flag0104 = 0;
        // Makes Evaluate adjust the block size when the new printer's information block arrives,
        // since its buffer size is not known before.
        switchedHere_ = true;
      }
    }
    return Connect();
  }

  PortInfo* port_;
  JobState& js_;
  ConnInfo& ci_;
  JobWorkArea& wa_;
  SndMsgRec* rec_;
  NP_REPLY reply_;
  DWORD code_ = 0;
  DWORD pending_ = 0;
  int cls_ = 0;
  RunResult result_ = RunResult::Stop;
  int assignRounds_ = 0;
  bool switchedHere_ = false;
};

}  // namespace

namespace {

// The page counting works on the current job's page and count areas (the
// current queued job's while the conversation is kept, else the port's) and
// on the page group of its job-information area. A job that ends with an
// extra page has it once the count passes the job's last page: in a kept
// conversation the pages of the jobs finished before it and its own, else
// the pages the kind's splitter has seen of its data.
void BindPageCount(PortInfo* port, NP_PAGE_COUNT& c) {
  // Without a current queued job the port's own page and count areas must exist, as they are read
  // without a test. The pointers stored in c lead into the entry or the port, so c must not
  // outlive them.
  ContJobEntry* cur = ContSendActive(port) && port->JobCont ? port->JobCont->Cur : nullptr;
  PageAreaRecord* page = cur ? &cur->PageArea : PageAreaOf(port);
  CountAreaRecord* count = cur ? &cur->CountArea : CountAreaOf(port);
  if (page->Flags != 0) {
    // Example: 10 pages of finished jobs and 4 of the current one give a limit of 14. With no page
    // flags set, Limit keeps its default.
    c.Limit = cur ? static_cast<std::int32_t>(port->JobCont->PrintedPage + cur->JobPages)
                  : EngineOf(*port).SplitGetPage(*port);
  }
  c.PageFlags = &page->Flags;
  c.CountedPages = &page->CountedPages;
  c.ExtraPages = &count->ExtraPages;
  c.GroupPages = &port->PageList->Pages;
  c.GroupExtraPages = &port->PageList->ExtraPages;
  c.PortGroupPages = &port->Job->LibWork.PageGroups.Pages;
}

}  // namespace


namespace {

// The job's document-manager record is open: the current queued job's own
// while the conversation is kept for it, else the port's.
bool DmgrRecordOpen(PortInfo* port) {
  // A queued entry without a buffer of its own falls back to the state of the port.
  if (ContJobEntry* e = periphery::HeldEntry(port); e && !e->DmgrBuffer.empty())
    return (e->DmgrState & DmgrFlag::RecordOpen) != 0;
  return (port->DmgrState & DmgrFlag::RecordOpen) != 0;
}

}  // namespace

void SetReplyNoticeData(PortInfo* port, int cls, const NP_REPLY& reply, DWORD replyFlag2) {
  const JobWorkArea* area = WorkAreaOf(port);
  // Returns without touching the record, so status bytes of an earlier reply stay in it.
  if (!(reply.FlagInfo & NP_FI_STATUS) || cls == 1 || !area) return;
  const JobWorkArea& wa = *area;
  if (SndMsgRec* rec = port->MsgRec) {
    rec->SetWord(SndMsgOfs::StatusLength, 8);
    rec->Bytes[SndMsgOfs::DataPurge] = std::byte{(replyFlag2 & 0x04000000) ? std::uint8_t{1} : std::uint8_t{0}};
    rec->Bytes[SndMsgOfs::PrinterStatus] = std::byte{wa.Status.Detail[0]};
    rec->Bytes[SndMsgOfs::PrinterStatus + 1] = std::byte{wa.Status.Detail[1]};
  }
  if (port->Port().TrcOn == 2) {
    TrcOut(port, "recv_Normal recv-Size=%04d       ", 0, TrcKind::Format, port->Conn.RecvLength);
    TrcOut(port, wa.ReplyBuffer.data(), port->Conn.RecvLength, TrcKind::Dump, 0);
  }
}

void PrtDecodeItems(PortInfo* port, const NP_REPLY& reply) {
  JobWorkArea& wa = *WorkAreaOf(port);
  JobState& js = port->State;
  CountAreaRecord* count = CountAreaOf(port);
  // The items must be in the work area first, because PrtCountPages compares the new counters with
  // PrevCounters. Callers copy Counters to PrevCounters only afterwards; doing it earlier would
  // hide the pages of this reply.
  PrtDecodeItemList(reply, wa, count ? &count->Flags : nullptr);
  NP_PAGE_COUNT c;
  c.PrinterFamily = wa.PrinterFamily;
  c.Counters = &wa.Counters;
  c.PrevCounters = &wa.PrevCounters;
  c.SessionFlags = js.SessionFlags;
  c.Held = ContSendActive(port);
  c.AllJobPage = port->JobCont ? static_cast<std::int32_t>(port->JobCont->AllJobPage) : 0;
  c.ResendPage = static_cast<std::int32_t>(port->ResendPage);
  // Points at the port's own count, so counting updates it in place and the callback below reads
  // the new value.
  c.PrintedPages = reinterpret_cast<std::int32_t*>(&js.PrintedPages);
  c.PageCounted = [port] {
    if (port->Port().TrcOn != 2)
      TrcOut(port, "PageCounter : %010d         ", 0, TrcKind::Format | TrcKind::NoStamp, port->State.PrintedPages);
    // The document manager's record of the job follows the pages counted.
    if (DmgrRecordOpen(port)) DmgrJobPage(port);
  };
  BindPageCount(port, c);
  PrtCountPages(c);
  wa.ReplyFlag1 = reply.ReplyFlag1;
  wa.ReplyFlag2 = reply.ReplyFlag2;
}

// Decodes and rates a reply without raising messages or starting actions, so that the Clos and
// Init actions can look at it before the dispatch. A result of 0 changes nothing when the parse
// fails, since it returns ahead of the decoding.
int PrtDecodeReply(PortInfo* port, DWORD requestType) {
  JobWorkArea& wa = *WorkAreaOf(port);
  const PrtParser parser = PrtParserOf(requestType);
  if (!parser) return 0;
  NP_REPLY reply;
  const DWORD received = std::min<DWORD>(port->Conn.RecvLength, NP_REPLY_BUFFER_SIZE);
  if (parser(wa.ReplyBuffer, reply, received) != NP_OK) return 0;
  PrtDecodeItems(port, reply);
  AddPrinterCounts(port);
  const bool third = (wa.PrinterFamily & NP_FAMILY_THIRD_COUNTER) != 0;
  if (third) {
    if (ContSendActive(port) && port->JobCont &&
        static_cast<std::int32_t>(port->State.PrintedPages) < static_cast<std::int32_t>(port->JobCont->PrintedPage)) {
      port->State.PrintedPages = port->JobCont->PrintedPage;
      if (port->Port().TrcOn != 2)
        TrcOut(port, "PageCounter : %010d         ", 0, TrcKind::Format | TrcKind::NoStamp, port->State.PrintedPages);
    }
    if (wa.Counters.Count[2] != wa.PrevCounters.Count[2]) PsprSendTimed(port);
  } else if (wa.Counters.Count[0] > wa.PrevCounters.Count[0]) {
    PsprSendTimed(port);
  }
  // Has to come before PrevStatus is overwritten below; afterwards the status would look unchanged
  // every time.
  const NP_REPLY_RESULT r =
      PrtReplyResult(reply.FlagInfo, reply.ReplyFlag1, reply.ReplyFlag2, PrtStatusUnchanged(wa.Status, wa.PrevStatus));
  if (r.ClearFileOpen) port->State.SessionFlags &= ~SessionFlags::FileOpen;
  wa.PrevCounters = wa.Counters;
  wa.PrevStatus = wa.Status;
  AddPrintedPage(port);
  return r.Result;
}

RunResult PrtRunCommand(PortInfo* port, DWORD code) {
  // A new machine for each call, so pending actions and the count of assign rounds start at zero,
  // also in the nested calls that Release makes.
  Machine machine(port);
  return machine.Run(code);
}

}  // namespace ktr::mon
