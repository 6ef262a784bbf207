// The J kind's reply and status state machine: every reply is evaluated and
// acted on (busy polls, operator conversations, the printer's pattern and
// resource requests), and the printer session is built up or rebuilt step by
// step from the entry codes. Also the wait for a busy printer to become idle.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/j_conv.h"
#include "engine/req/req_port.h"
#include "engine/j_job.h"
#include "engine/j_kind.h"
#include "mon-lib/chgprt.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/msgtext/errmap.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/protocol/np_pages.h"
#include "mon-lib/recovery.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "mon-lib/trace.h"
#include "platform/spooler/winspool.h"

namespace ktr::j {
namespace {

using namespace ktr::protocol;
using namespace ktr::mon;

// PendingSteps bits.
namespace StepBit {
// These bits say what is still to be done, not in what order: Dispatch() picks the next one
// through kStepOrder. A new step needs a bit here, a place in that array and a case in Dispatch(),
// or it is never run.
inline constexpr DWORD Open = 0x001;
inline constexpr DWORD Clos = 0x002;
inline constexpr DWORD Rtry = 0x004;
inline constexpr DWORD Asgn = 0x008;
inline constexpr DWORD Rels = 0x010;
inline constexpr DWORD Init = 0x020;
inline constexpr DWORD Message = 0x040;
inline constexpr DWORD Reconnect = 0x080;
inline constexpr DWORD Switch = 0x100;
inline constexpr DWORD Icg = 0x200;
inline constexpr DWORD Qury = 0x400;
inline constexpr DWORD Preload = 0x800;
}  // namespace StepBit

// The order here decides, not the bit values. For 0x369 the steps run Switch, Asgn, Init, Open,
// Icg, Message; what Open adds (Qury, Preload) still comes before Message, because the array is
// searched from its start after each step.
constexpr DWORD kStepOrder[] = {StepBit::Rtry, StepBit::Reconnect, StepBit::Clos, StepBit::Rels,
                                StepBit::Switch, StepBit::Asgn, StepBit::Init, StepBit::Open,
                                StepBit::Icg, StepBit::Qury, StepBit::Preload, StepBit::Message};

// Switch, Asgn, Init, Open, Icg and Message (0x100+0x08+0x20+0x01+0x200+0x40): a new connection
// and a new assignment, without CLOS or RELS.
constexpr DWORD kSetReopen = 0x369;
// The reopen set less Asgn (0x369 - 0x08). The Switch step closes and connects even when no other
// printer is named, so this set reconnects without the Reconnect bit.
constexpr DWORD kSetReconnect = 0x361;
// Each step but Rtry, Qury and Preload; the last two are added by the Open step when they apply.
constexpr DWORD kSetFullRestart = 0x3FB;
// The reopen set less Switch (0x369 - 0x100), so ASGN goes out on the connection that is already
// there.
constexpr DWORD kSetReassign = 0x269;
// The reopen set plus Rels (0x369 + 0x10): the present assignment is given back before ASGN is
// sent again.
constexpr DWORD kSetAsgnAgain = 0x379;
// Reconnect, Clos, Switch, Init, Open, Icg and Message. It has neither Rels nor Asgn; the Clos
// step adds them when the CLOS reply decodes to 2.
constexpr DWORD kSetDelayReopen = 0x3E3;
// Rels, Switch, Asgn and Init, put on top of what is pending. Init is among them because its bit
// is already cleared when this is added.
constexpr DWORD kAddReassign = 0x138;
// The same without Init, which is still pending whenever the Clos step adds this.
constexpr DWORD kAddReassignAfterClos = 0x118;

constexpr std::uint16_t kStatusReassign = 0x2C00;
constexpr std::uint8_t kDetailReassign = 0xD2;

// The three names below are further names for bits of SessionFlags, not bits of their own: setting
// or clearing one changes what every other reader of that session flag sees.
constexpr DWORD kFlagPrinterInfo = SessionFlags::Started;       // 0x8
constexpr DWORD kFlagMessageRaised = SessionFlags::RecFileGivenUp;  // 0x10
constexpr DWORD kFlagErrorHandled = SessionFlags::StatusConversation;  // 0x100

// Continued() and Stopped() do not cover all modes between them. A decision in neither group
// leaves both tests false, so callers must cope with that third outcome.
bool Continued(DWORD mode) {
  return mode == RecoveryMode::Continue || mode == RecoveryMode::RestartFromPage ||
         mode == RecoveryMode::RestartFromPage5;
}
bool Stopped(DWORD mode) { return mode == RecoveryMode::Delete || mode == RecoveryMode::Hold; }
bool IsReplyKind(DWORD kind) { return kind <= 5 || kind == PRT_REQ_LOAD; }

void Event(DWORD id, WORD count, const char16_t* const* strings, const void* data, DWORD size) {
  DWORD error = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, id, 0, count, data ? size : 0, strings, data, &error);
}

// True while continuous sending is in force. The busy paths then leave out the check for a spool
// job being deleted, and a WRT reply asking for a new assignment takes kSetDelayReopen.
bool ReleaseDelay(PortInfo* port) { return ContSendActive(port); }

void ClearGeneralRetry(JobState& js) {
  js.RetryCount3020 = 0;
  js.LastShown3020 = 0;
  js.Shown3020 = 0;
}

// One object evaluates one reply and whatever follows from it. Its pending steps and retry limits
// last for a single Run(), while the job, connection and work area are the port's own, so a nested
// JPrtRunCommand() shares those but not pending_.
class Machine {
 public:
  // JobWorkArea is dereferenced here and must not be null, which JPrtRunCommand() checks
  // beforehand. MsgRec may be null, so each use of rec_ is guarded.
  explicit Machine(PortInfo* port)
      : port_(port), js_(port->State), ci_(port->Conn), wa_(*port->JobWorkArea), rec_(port->MsgRec) {}

  // Evaluate sets an action, Actions turns it into pending steps, and Dispatch runs those until
  // one brings a reply to evaluate. Going round in this loop instead of calling each other keeps
  // the stack flat however long a printer stays busy.
  DWORD Run(DWORD kind) {
    kind_ = kind;
    Step step = Step::Evaluate;
    for (;;) {
      switch (step) {
        case Step::Evaluate: step = Evaluate(); break;
        case Step::Actions: step = Actions(); break;
        case Step::Dispatch: step = Dispatch(); break;
        case Step::Done: return result_;
      }
    }
  }

 private:
  enum class Step { Evaluate, Actions, Dispatch, Done };

  Step Finish(DWORD r) {
    result_ = r;
    return Step::Done;
  }
  // Adds to Pending and keeps the flags already there; the result is 0 even without any flag.
  Step Stop(DWORD errFlags = 0) {
    js_.Pending |= errFlags;
    return Finish(0);
  }
  // Goes back to evaluation, either for the reply now in ReplyBuffer or for an entry code. An
  // entry code replaces pending_ as a whole, so steps left from an earlier set are dropped.
  Step EvaluateAs(DWORD kind) {
    kind_ = kind;
    return Step::Evaluate;
  }

  // ---- the sender message record ----

  void RestartFields() {
    // With 12 pages printed the record gets stop page 12 and restart page 13.
    if (!rec_) return;
    rec_->SetWord(SndMsgOfs::StpPage, js_.PrintedPages);
    rec_->SetWord(SndMsgOfs::RestartPage, js_.PrintedPages + 1);
  }
  void ClearDetail() {
    if (rec_) std::memset(rec_->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  }
  void Message(DWORD number) {
    RestartFields();
    if (!rec_) return;
    rec_->SetWord(SndMsgOfs::ErrKind, number);
    rec_->SetWord(SndMsgOfs::SubKind, 0);
  }
  DWORD ErrKind() const { return rec_ ? rec_->Word(SndMsgOfs::ErrKind) : 0; }

  // ---- exchanges ----

  bool Exchange(DWORD kind, DWORD sub = 0) { return SendPage(port_, kind, sub) == 1; }
  void Close() { JPrtSocketTransfer(port_, 2); }
  bool Connect() { return JPrtSocketTransfer(port_, 1) == 1; }

  // Message 3020 after an exchange that lost the printer; `busyPoll`: the
  // failure of a busy poll or of a conversation (variant B).
  Step LinkFailure(bool busyPoll) {
    // The socket event is written before SockError is reset. Pending and Decision are then emptied
    // so that the conversation starts without an earlier error or answer; only a decision to
    // continue leads to a new session.
    SockFailureEvent(port_);
    Message(3020);
    ci_.SockError = 0;
    js_.Pending = 0;
    js_.Decision = 0;
    ClearDetail();
    if (PrtMsgConverse(port_) == ConverseResult::Decided && Continued(js_.Decision)) {
      js_.Switched = 0;
      return EvaluateAs(kJRunReopen);
    }
    if (busyPoll) js_.SessionFlags &= ~kFlagErrorHandled;
    return Stop(ErrFlags::ConnectionBroken | ErrFlags::AbortJob);
  }

  // The exchange of a session step returned 0.
  Step StepFailed() {
    // SockError 0 means that the exchange failed while the connection held: there is no
    // conversation, only the request event and the end of the job. Any other value goes to message
    // 3020.
    if (ci_.SockError == 0) {
      JRequestEvent(port_);
      return Stop(ErrFlags::AbortJob);
    }
    return LinkFailure(false);
  }

  Step ConnectFailed() {
    SockFailureEvent(port_);
    return Stop(ErrFlags::AbortJob | ErrFlags::ConnectionBroken);
  }

  // The printing notice; true when the job is to stop for it.
  bool NoticeHolds() {
    // The notice is sent on every call, whatever PpnPrintingHold says; the setting only decides
    // whether a hold answer counts.
    return PpnSendStatus(port_, 1) == NoticeResult::AnsweredHold && port_->Port().PpnPrintingHold == 1;
  }

  // ---- evaluation ----

  Step Evaluate() {
    if (IsReplyKind(kind_)) {
      const PrtParser parser = PrtParserOf(kind_);
      reply_ = NP_REPLY{};
      // RecvLength is cut to the buffer size, so the parser is never told of more bytes than
      // ReplyBuffer can hold. A kind without a parser gives -1 and ends in Unusable() like a reply
      // that cannot be parsed.
      const DWORD received = std::min<DWORD>(ci_.RecvLength, NP_REPLY_BUFFER_SIZE);
      parseResult_ = parser ? parser(wa_.ReplyBuffer, reply_, received) : -1;
      if (parseResult_ != NP_OK) {
        action_ = 8;
        return Step::Actions;
      }
    } else {
      switch (kind_) {
        case kJRunReopen:
          pending_ = kSetReopen;
          js_.Switched = 0;
          return Step::Dispatch;
        case kJRunReconnect:
          pending_ = kSetReconnect;
          return Step::Dispatch;
        case kJRunFullRestart:
          pending_ = kSetFullRestart;
          js_.Switched = 0;
          return Step::Dispatch;
        case kJRunReassign:
          pending_ = kSetReassign;
          wa_.Flag0104 = 0;
          return Step::Dispatch;
        default:
          parseResult_ = -1;
          action_ = 8;
          return Step::Actions;
      }
    }
    // The printer-information block of the ASGN reply; its flag words are not examined.
    if (kind_ == PRT_REQ_ASGN && (js_.Pending & ErrFlags::PrinterInfoWanted) && reply_.DataLength == NP_PRTINFO_SIZE) {
      PrtTakePrinterInfo(reply_, wa_, ModelFamilyTable());
      std::memcpy(JobOf(port_).PrinterInfoBytes.data(), reply_.Data, NP_PRTINFO_SIZE);
      js_.Pending &= ~ErrFlags::PrinterInfoWanted;
      js_.SessionFlags |= kFlagPrinterInfo;
      js_.RetryCount3000 = 0;
      return Step::Dispatch;
    }
    // A RELS reply only has to parse: its items are not decoded and its pages not counted. A CLOS
    // reply is decoded and counted, but not classified, so its status starts no conversation here.
    if (kind_ == PRT_REQ_RELS) return Step::Dispatch;
    JDecodeReplyItems(port_, reply_);
    JPageCountStep(port_, kind_, false);
    if (kind_ == PRT_REQ_CLOS) return Step::Dispatch;
    // This must come before JClassifyReply(), since it replaces the usual action for this status
    // by a rebuild that closes the file and reconnects.
    const bool delay = ReleaseDelay(port_);
    if (delay && kind_ == PRT_REQ_WRT && wa_.Status.Code == kStatusReassign && wa_.Status.Detail[0] == kDetailReassign) {
      pending_ = kSetDelayReopen;
      return Step::Dispatch;
    }
    const int a = JClassifyReply(port_, reply_, kind_ == PRT_REQ_OPEN);
    TrcPageTotal(port_, a);
    // With continuous sending and no current entry, the reply has been decoded and counted, but no
    // action is taken on it and the run ends with 1.
    if (delay && !ContSendHasCurrentEntry(port_)) return Finish(1);
    // The status bytes go into the message record for the later conversation. Busy replies (1) and
    // requests for patterns or resources (6, 7) are left out, so they do not overwrite what the
    // record holds.
    if ((reply_.FlagInfo & 0x20000000) && a != 1 && a != 6 && a != 7) {
      if (rec_) {
        rec_->SetWord(SndMsgOfs::StatusLength, 8);
        rec_->SetByte(SndMsgOfs::DataPurge, (reply_.ReplyFlag2 >> 26) & 1);
        rec_->SetByte(SndMsgOfs::PrinterStatus, wa_.Status.Detail[0]);
        rec_->SetByte(SndMsgOfs::PrinterStatus + 1, wa_.Status.Detail[1]);
      }
      if (port_->Port().TrcOn == 2) {
        TrcOut(port_, "recv_Normal recv-Size=%04d       ", 0, TrcKind::Format, ci_.RecvLength);
        TrcOut(port_, wa_.ReplyBuffer.data(), ci_.RecvLength, TrcKind::Dump, 0);
      }
    }
    action_ = a;
    return Step::Actions;
  }

  // ---- actions ----

  Step Actions() {
    const int a = action_;
    // The action is used up here; a later round has to set its own.
    action_ = 0;
    switch (a) {
      case 1: return Busy();
      case 2:
      case 3:
      case 5: return StatusConversation(a);
      case 4: return Release();
      case 6:
      case 7: return ServeRequest(a);
      case 8: return Unusable();
      default:
        // A WRT reply that needs no action, or only reports busy, ends the run of 3020 retries, so
        // the next failure counts from zero.
        if (kind_ == PRT_REQ_WRT) ClearGeneralRetry(js_);
        if (NoticeHolds()) return Stop(ErrFlags::AbortJob);
        return Step::Dispatch;
    }
  }

  Step Busy() {
    if (kind_ == PRT_REQ_WRT) ClearGeneralRetry(js_);
    if (!ReleaseDelay(port_) && (GetSpoolJobStatus(port_) & JOB_STATUS_DELETING)) return Stop(ErrFlags::AbortJob);
    if (NoticeHolds()) return Stop(ErrFlags::AbortJob);
    // The reply to the poll is evaluated like any other, so a printer still busy comes back here.
    // Once it is not, Dispatch() sends the RTRY noted below before any other pending step, as Rtry
    // stands first in kStepOrder.
    const bool ok = Exchange(PRT_REQ_ICTL, 7);
    js_.SessionFlags &= ~kFlagErrorHandled;
    if (ok) {
      pending_ |= StepBit::Rtry;
      return EvaluateAs(PRT_REQ_ICTL);
    }
    // Without a socket error the poll failed for some other reason, and the decision already in
    // the job state chooses: continue reconnects, delete or hold ends with 0, anything else goes
    // on with the steps still pending.
    if (ci_.SockError != 0) return LinkFailure(true);
    if (Continued(js_.Decision)) pending_ = kSetReconnect;
    else if (Stopped(js_.Decision)) return Finish(0);
    return Step::Dispatch;
  }

  Step StatusConversation(int a) {
    js_.SessionFlags |= kFlagErrorHandled;
    RestartFields();
    ClearDetail();
    if (a == 5) {
      Message(3010);
    } else {
      MapPrtErrCode(port_, wa_.PrtInfo.Model());
    }
    // Three outcomes follow: no decision ends the job or turns into message 3020, a decision
    // chooses the step set, and a recovery of the printer evaluates the reply received meanwhile.
    const ConverseXferResult r = PrtMsgConverseXfer(port_);
    if (r == ConverseXferResult::NoDecision) {
      if (a != 3) js_.SessionFlags &= ~kFlagErrorHandled;
      // The link is intact but nobody decided: it is closed and opened anew before the job is
      // aborted. If that connect fails too, ConnectionBroken is added to AbortJob.
      if (ci_.SockError == 0) {
        Close();
        if (!Connect()) {
          SockFailureEvent(port_);
          js_.Pending |= ErrFlags::ConnectionBroken;
        }
        js_.SessionFlags &= ~kFlagErrorHandled;
        return Stop(ErrFlags::AbortJob);
      }
      return LinkFailure(true);
    }
    // Changed before the tests below because Continued() does not know ContinueAfterRestart; left
    // as it is, that answer would not set up a reconnect.
    if (js_.Decision == RecoveryMode::ContinueAfterRestart) js_.Decision = RecoveryMode::RestartFromPage;
    if (r == ConverseXferResult::Decided) {
      if (Continued(js_.Decision)) pending_ = kSetReconnect;
      else if (Stopped(js_.Decision)) return Finish(0);
      // A changed printer outweighs the set chosen above: the old session is closed and released
      // first, then the new one is built.
      if (js_.Switched == 1) {
        js_.Switched = 0;
        pending_ = kSetFullRestart;
      }
      if (a == 3) js_.SessionFlags &= ~kFlagErrorHandled;
      return Step::Dispatch;
    }
    // The printer recovered while the message was up: its last reply is an ICTL's.
    if (a == 3) {
      pending_ = kSetReconnect;
    } else {
      js_.SessionFlags &= ~kFlagErrorHandled;
      pending_ |= StepBit::Rtry;
    }
    return EvaluateAs(PRT_REQ_ICTL);
  }

  // Sends CLOS or RELS while the printer is released and evaluates the reply.
  // False when the job must stop (set up in result_).
  bool ReleaseExchange(DWORD kind, bool* socketLost) {
    // A lost socket is no reason to stop here, since Release() closes the connection anyway.
    // Otherwise the reply is evaluated by a second Machine, which leaves this one's pending_
    // alone.
    if (!Exchange(kind)) {
      if (ci_.SockError == 0) {
        js_.Pending |= ErrFlags::AbortJob;
        return false;
      }
      *socketLost = true;
      return true;
    }
    if (JPrtRunCommand(port_, kind) == 0) {
      js_.Pending |= ErrFlags::AbortJob;
      return false;
    }
    return true;
  }

  Step Release() {
    ClearDetail();
    MapPrtErrCode(port_, wa_.PrtInfo.Model());
    const DWORD msg = ErrKind();
    // The retry counters belong to one message number. When another message comes up they start
    // again from zero, which also makes the test below write the event for its first appearance.
    if (msg != js_.RetryMsgNo) {
      js_.RetryCount3000 = js_.LastShown3000 = js_.Shown3000 = 0;
      ClearGeneralRetry(js_);
    }
    const PortSetting& ps = port_->Port();
    // Event 400 is left out while an automatic retry is under way. Bit 0x10 of ExAutoRetry3020
    // covers all messages, whereas bit 0x1 covers only message 2000, and message 3000 has its own
    // setting and counter.
    const bool retrying = ((ps.ExAutoRetry3020 & 0x10) && js_.RetryCount3020 != 0) ||
                          (msg == 3000 && (ps.ExAutoRetry3000 & 0x1) && js_.RetryCount3000 != 0) ||
                          (msg == 2000 && (ps.ExAutoRetry3020 & 0x1) && js_.RetryCount3020 != 0);
    if (!retrying) {
      const std::span<const std::uint8_t> data = reply_.DataPart();
      Event(kEvent400, 3, port_->EventStrings + 1, data.empty() ? nullptr : data.data(),
            static_cast<DWORD>(data.size()));
    }
    if (js_.SessionFlags & SessionFlags::FileOpen) {
      js_.SessionFlags &= ~SessionFlags::FileOpen;
      bool lost = false;
      if (!ReleaseExchange(PRT_REQ_CLOS, &lost)) return Finish(0);
      // The connection is gone, so RELS could not be sent either; clearing Assigned skips it.
      if (lost) js_.SessionFlags &= ~SessionFlags::Assigned;
    }
    if (js_.SessionFlags & SessionFlags::Assigned) {
      js_.SessionFlags &= ~SessionFlags::Assigned;
      bool lost = false;
      if (!ReleaseExchange(PRT_REQ_RELS, &lost)) return Finish(0);
    }
    Close();
    RestartFields();
    if (PrtMsgConverse(port_) == ConverseResult::NoDecision) return Finish(0);
    // No full restart is needed for a changed printer: the file, the assignment and the connection
    // were given up above, and kSetReopen includes both Switch and Asgn.
    if (js_.Switched == 1) js_.Switched = 0;
    if (!Continued(js_.Decision)) return Finish(0);
    pending_ = kSetReopen;
    return Step::Dispatch;
  }

  // The printer asks for character patterns (6) or resources (7): the
  // local resource service answers them, LOAD by LOAD.
  Step ServeRequest(int a) {
    const bool patterns = a == 6;
    const std::uint32_t r = patterns ? JServeCgRequest(port_) : JServeResourceRequest(port_);
    // A pattern request that ends the job takes the printer link anew.
    auto relink = [&] {
      if (!patterns) return;
      Close();
      Connect();
      // The new connection has no open file, so a later Clos step must not send CLOS for the old
      // one.
      js_.SessionFlags &= ~SessionFlags::FileOpen;
    };
    switch (r) {
      case 0:
        if (!(js_.Pending & ErrFlags::ConnectionBroken)) relink();
        return Finish(0);
      // Message as the only step gives result 2 at once, without rebuilding the session, unless
      // RecFileFlags sends it to Release().
      case 2: pending_ = StepBit::Message; return Step::Dispatch;
      case 3: return EvaluateAs(kJRunReopen);
      case 4: {
        DWORD& mode = js_.Decision;
        if (mode == 5 || mode == 3) {
          pending_ = kSetReconnect;
        } else if (mode == 4 || mode == 2) {
          relink();
          return Finish(0);
        } else {
          // Mode 8 becomes 3 but, unlike a 3 given directly, does not reconnect: pending_ is
          // emptied and the run ends with 1, unless a changed printer asks for the full restart
          // below.
          if (mode == 8) mode = 3;
          pending_ = 0;
        }
        if (js_.Switched == 1) {
          js_.Switched = 0;
          pending_ = kSetFullRestart;
        }
        return Step::Dispatch;
      }
      default: return EvaluateAs(PRT_REQ_LOAD);
    }
  }

  Step Unusable() {
    ci_.SockError = 0;
    js_.Pending = 0;
    js_.Decision = 0;
    Message(4010);
    if (rec_) {
      char text[24];
      // The detail text is the request kind and the parse result with its sign turned: kind 3 with
      // -1 gives "0003-0001".
      std::snprintf(text, sizeof text, "%04d-%04d", static_cast<int>(kind_), -parseResult_);
      CopyText(rec_->Text(SndMsgOfs::DetailCode), 16, Fmt("%s", text));
    }
    if (PrtMsgConverse(port_) == ConverseResult::Decided && Continued(js_.Decision)) return EvaluateAs(kJRunReopen);
    return Stop(ErrFlags::ConnectionBroken);
  }

  // ---- the session steps ----

  Step Dispatch() {
    for (;;) {
      // A lone Rtry does not count as pending actions; the flag marks a session being rebuilt and
      // is cleared when the steps run out or the Message step returns 2.
      if (pending_ & ~StepBit::Rtry) js_.SessionFlags |= SessionFlags::PendingActions;
      DWORD step = 0;
      // A step that gets a reply leaves through EvaluateAs(), so the reply is judged before the
      // next step and may replace pending_. A step without a reply breaks and the search starts
      // again.
      for (DWORD bit : kStepOrder)
        if (pending_ & bit) {
          step = bit;
          break;
        }
      if (step == 0) {
        js_.SessionFlags &= ~SessionFlags::PendingActions;
        return Finish(1);
      }
      switch (step) {
        case StepBit::Rtry:
          if (!Exchange(PRT_REQ_ICTL, NP_ICTL_RTRY)) return StepFailed();
          pending_ &= ~StepBit::Rtry;
          return EvaluateAs(PRT_REQ_ICTL);
        case StepBit::Reconnect:
          Close();
          if (!Connect()) return ConnectFailed();
          // The connect returned success but the session carries ConnectFailed, so the remaining
          // steps are dropped for the reopen set, which assigns again.
          if (js_.SessionFlags & SessionFlags::ConnectFailed) {
            ClearDetail();
            return EvaluateAs(kJRunReopen);
          }
          pending_ &= ~StepBit::Reconnect;
          break;
        case StepBit::Clos: {
          // Cleared before the test so that a file that is not open passes over the step instead
          // of finding it again for ever.
          pending_ &= ~StepBit::Clos;
          if (!(js_.SessionFlags & SessionFlags::FileOpen)) break;
          if (!Exchange(PRT_REQ_CLOS)) return StepFailed();
          js_.SessionFlags &= ~SessionFlags::FileOpen;
          const DWORD c = JPrtDecodeReply(port_, PRT_REQ_CLOS);
          // 0x61 is Message, Init and Open, so this applies only while a session is being rebuilt.
          // From kSetDelayReopen 0x361 is left here, and adding 0x118 gives 0x379, which releases
          // and assigns before Init.
          if (c == 2 && (pending_ & 0x61) == 0x61) pending_ |= kAddReassignAfterClos;
          // Reconnect stands ahead of all that is left, so the link is renewed before the next
          // request goes out. The models named here keep theirs.
          if (c == 6 && !wa_.PrtInfo.Model().starts_with("R2247")) pending_ |= StepBit::Reconnect;
          return EvaluateAs(PRT_REQ_CLOS);
        }
        case StepBit::Rels:
          // Unlike CLOS, RELS is sent without looking at the session flag, so a set containing
          // Rels sends it even when Assigned is not set.
          if (!Exchange(PRT_REQ_RELS)) return StepFailed();
          js_.SessionFlags &= ~SessionFlags::Assigned;
          pending_ &= ~StepBit::Rels;
          return EvaluateAs(PRT_REQ_RELS);
        case StepBit::Switch:
          if (Step s = SwitchAndConnect(); s != Step::Dispatch) return s;
          pending_ &= ~StepBit::Switch;
          break;
        case StepBit::Asgn:
          // Status and counters of the earlier assignment, their previous values included, are
          // emptied so that nothing from before is compared with the new printer's replies.
          wa_.Status = {};
          wa_.Counters = {};
          wa_.PrevStatus = {};
          wa_.PrevCounters = {};
          wa_.SheetItem = {};
          js_.Pending |= ErrFlags::PrinterInfoWanted;
          if (!Exchange(PRT_REQ_ASGN)) return StepFailed();
          js_.SessionFlags |= SessionFlags::Assigned;
          pending_ &= ~StepBit::Asgn;
          return EvaluateAs(PRT_REQ_ASGN);
        case StepBit::Init: {
          if (js_.Pending & ErrFlags::PrinterInfoWanted) {
            // The ASGN reply brought no printer-information block: the
            // printer is assigned once more, and a second such reply ends the
            // job rather than assigning for ever.
            if (++assignsWithoutInfo_ > 1) {
              JRequestEvent(port_);
              return Stop(ErrFlags::AbortJob);
            }
            pending_ = kSetAsgnAgain;
            break;
          }
          if (!Exchange(PRT_REQ_ICTL, NP_ICTL_INIT)) return StepFailed();
          pending_ &= ~StepBit::Init;
          const DWORD c = JPrtDecodeReply(port_, PRT_REQ_ICTL);
          // 0x41 is Message and Open. The limit holds for one Run(): the first such reply adds
          // 0x138 (0x241 becomes 0x379) and assigns anew, while a second goes to normal evaluation
          // instead of looping.
          if (c == 2 && (pending_ & 0x41) == 0x41 && wa_.Status.Code == kStatusReassign &&
              wa_.Status.Detail[0] == kDetailReassign && ++initRetried_ == 1) {
            pending_ |= kAddReassign;
            break;
          }
          return EvaluateAs(PRT_REQ_ICTL);
        }
        case StepBit::Open: {
          if (!Exchange(PRT_REQ_OPEN)) return StepFailed();
          js_.SessionFlags |= SessionFlags::FileOpen;
          pending_ &= ~StepBit::Open;
          // Steps added here still run in this round, since Icg, Qury and Preload stand after
          // Open. Icg also looks at the Preload bit, so it has to be set before that step comes
          // up.
          if (wa_.PrtInfo.PrinterType != 0x82) pending_ |= StepBit::Qury;
          if (JobOf(port_).CgPreloadState[0] == 1 && (wa_.PrinterFamily & kCapsPreload)) {
            pending_ |= StepBit::Preload;
          } else if (port_->MonInfo) {
            // MonInfo is shared beyond this port, so the busy mark is changed only under the
            // monitor lock.
            std::lock_guard lock(MonitorLock());
            port_->MonInfo->ShareInfo.CgPreloadBusy = 0;
          }
          return EvaluateAs(PRT_REQ_OPEN);
        }
        case StepBit::Icg:
          pending_ &= ~StepBit::Icg;
          // The patterns the printer holds are this host's only when the
          // holder its information block names is this monitor.
          if ((pending_ & StepBit::Preload) || !FindRecoveryEntry(port_, JobOf(port_).PrinterInfoBytes.data())) {
            if (!Exchange(PRT_REQ_ICTL, NP_ICTL_ICG)) return StepFailed();
            return EvaluateAs(PRT_REQ_ICTL);
          }
          break;
        case StepBit::Qury:
          if (!Exchange(PRT_REQ_ICTL, NP_ICTL_QURY)) return StepFailed();
          pending_ &= ~StepBit::Qury;
          return EvaluateAs(PRT_REQ_ICTL);
        case StepBit::Preload: {
          pending_ &= ~StepBit::Preload;
          const std::uint32_t r = JCgLoadPrinter(port_);
          if (r == 0) return Finish(0);
          if (r == 3) return EvaluateAs(kJRunReopen);
          if (r == 2) pending_ = StepBit::Message;
          break;
        }
        case StepBit::Message:
          // With this bit set in RecFileFlags the run does not answer 2: it releases the printer
          // and asks the operator through Release() first.
          if (js_.RecFileFlags & 0x1) {
            js_.SessionFlags |= kFlagMessageRaised;
            if (rec_) rec_->SetHalf(SndMsgOfs::BtnPtn, 1);
            pending_ &= ~StepBit::Message;
            return Release();
          }
          js_.SessionFlags &= ~SessionFlags::PendingActions;
          return Finish(2);
      }
    }
  }

  // Closes the socket, moves to the printer the operator named when asked
  // to, and connects.
  Step SwitchAndConnect() {
    Close();
    if (ci_.AltNamePending == 1) {
      // Cleared before the attempt, so the name is tried once; a later Switch step merely
      // reconnects unless the operator names a printer again.
      ci_.AltNamePending = 0;
      bool switched = ChgPrtOnFault(port_, port_->Job->Target.AltPrinterName);
      // Each failed change shows message 3100. Another printer named by the operator is tried in
      // turn, a stop ends with 0, and any other decision leaves the loop to connect without a
      // change, keeping Flag0104.
      while (!switched) {
        if (js_.Pending & ErrFlags::AbortJob) return Finish(0);
        Message(3100);
        ci_.SockError = 0;
        ClearDetail();
        if (PrtMsgConverse(port_) != ConverseResult::Decided) return Finish(0);
        if (js_.Switched == 1) {
          js_.Switched = 0;
          ci_.AltNamePending = 0;
          switched = ChgPrtOnFault(port_, port_->Job->Target.AltPrinterName);
          continue;
        }
        if (Stopped(js_.Decision)) return Finish(0);
        break;
      }
      if (switched) wa_.Flag0104 = 0;
    }
    if (!Connect()) return ConnectFailed();
    return Step::Dispatch;
  }

  PortInfo* port_;
  JobState& js_;
  ConnInfo& ci_;
  JobWorkArea& wa_;
  SndMsgRec* rec_;
  NP_REPLY reply_;
  DWORD kind_ = 0;
  DWORD pending_ = 0;
  int action_ = 0;
  int parseResult_ = -1;
  int initRetried_ = 0;
  int assignsWithoutInfo_ = 0;
  DWORD result_ = 0;
};

}  // namespace

// Evaluates the reply to `kind`, or starts at an entry code. 0 the run was stopped or the port is
// not ready, 1 no step is left, 2 the Message step was reached.
DWORD JPrtRunCommand(PortInfo* port, DWORD kind) {
  if (!port || !port->Job || !port->JobWorkArea || !port->Job->Kind) return 0;
  Machine machine(port);
  return machine.Run(kind);
}

// Works on the OPEN or ICTL reply already in ReplyBuffer. A busy printer is polled until it is
// not, then gets one RTRY whose reply is checked as well: busy, busy, idle means two polls, one
// RTRY, then 1. Result 1 also covers replies needing another action, which is left to the caller.
DWORD JWaitPrinterIdle(PortInfo* port, DWORD kind) {
  if (!port || !port->JobWorkArea || (kind != PRT_REQ_OPEN && kind != PRT_REQ_ICTL)) return 0;
  JobState& js = port->State;
  bool rtryOwed = false;
  for (;;) {
    const PrtParser parser = PrtParserOf(kind);
    NP_REPLY reply;
    const DWORD received = std::min<DWORD>(port->Conn.RecvLength, NP_REPLY_BUFFER_SIZE);
    if (parser(port->JobWorkArea->ReplyBuffer, reply, received) != NP_OK) return 0;
    JDecodeReplyItems(port, reply);
    JPageCountStep(port, kind, true);
    const int a = JClassifyReply(port, reply, kind == PRT_REQ_OPEN);
    if (reply.FlagInfo & 0x01000000) {
      TrcPageTotal(port, 4);
      return 1;
    }
    TrcPageTotal(port, a);
    if (a == 1) {
      // A job already decided as deleted or paused during the wait is waited for to the end;
      // without this exception the spooler's deleting status would break off that very wait.
      const bool ending = js.Decision == RecoveryMode::DeletedDuringWait || js.Decision == RecoveryMode::PausedDuringWait;
      if (!ending && !ReleaseDelay(port) && (GetSpoolJobStatus(port) & JOB_STATUS_DELETING)) {
        js.Pending |= ErrFlags::AbortJob;
        return 0;
      }
      const bool ok = SendPage(port, PRT_REQ_ICTL, 7) == 1;
      js.SessionFlags &= ~kFlagErrorHandled;
      if (!ok) {
        if (port->Conn.SockError != 0) SockFailureEvent(port);
        return 0;
      }
      // Noted once however many polls follow, and cleared before the RTRY is sent, so an idle
      // reply to that RTRY ends the loop.
      rtryOwed = true;
      kind = PRT_REQ_ICTL;
      continue;
    }
    if (a != 0) return 1;
    if (!rtryOwed) return 1;
    rtryOwed = false;
    if (SendPage(port, PRT_REQ_ICTL, NP_ICTL_RTRY) != 1) {
      // A failed RTRY ends the job through Pending, whereas a failed poll above only returns 0 and
      // leaves Pending as it is.
      if (port->Conn.SockError == 0) {
        JRequestEvent(port);
        js.Pending |= ErrFlags::AbortJob;
      } else {
        SockFailureEvent(port);
        js.Pending |= ErrFlags::AbortJob | ErrFlags::ConnectionBroken;
      }
      return 0;
    }
    kind = PRT_REQ_ICTL;
  }
}

namespace {

bool JConverseSendPoll(PortInfo* port, DWORD subCode) { return JSendRequest(port, PRT_REQ_ICTL, subCode) == 1; }
bool JConverseReceive(PortInfo* port) { return JReceiveReply(port) == 1; }

// The parser resends from the page the operator's reply names; a restart
// answered in the poll loop leaves the next ICTL reply's counters uncounted.
void JResumePageSet(PortInfo* port, DWORD reply, bool pollLoop) {
  if (!port->Job || !port->Job->Kind) return;
  JJobState& j = JobOf(port);
  using ktr::sndmsg::MsgReplyCode;
  if (pollLoop && (reply == static_cast<DWORD>(MsgReplyCode::RestartPage) ||
                   reply == static_cast<DWORD>(MsgReplyCode::RestartTstPrt)))
    j.SkipIctlCount = 1;
  // With 12 pages printed the parser restarts at page 13. Between jobs, when nothing is being
  // parsed, there is no restart page to set.
  if (j.CurrentParse) j.CurrentParse->RestartPage = port->State.PrintedPages + 1;
}

// The paper check after a wait: a reply that moved the page to resume from
// checks the paper again from the first form block; one that left it (in
// the poll loop) keeps the form blocks checked so far, the paper change
// message's own included.
void JWaitEnded(PortInfo* port, DWORD startPrinted, DWORD msg, bool pollLoop) {
  if (!port->Job || !port->Job->Kind) return;
  JJobState& j = JobOf(port);
  JPortPart& part = Part(port);
  DWORD before = startPrinted;
  // Under continuous sending the start count includes PrintedPage of JobCont, which is taken off
  // before comparing: a start of 30 with 20 there is compared as 10.
  if (ContSendActive(port) && port->JobCont) before -= port->JobCont->PrintedPage;
  if (port->State.PrintedPages != before) {
    if (j.CurrentParse) j.CurrentParse->FormBlockMark = 0;
    // Both marks go back to zero together, so neither the running parse nor the port's kept mark
    // passes over form blocks that have to be checked again.
    part.KeptFormMark = 0;
    return;
  }
  if (!pollLoop || !j.CurrentParse) return;
  if (msg == 1110) j.CurrentParse->FormBlockMark = j.CurrentParse->FormBlockCount;
  part.KeptFormMark = j.CurrentParse->FormBlockCount;
}

constexpr ConverseSteps kJConverseSteps{
    .SendPoll = JConverseSendPoll,
    .ReceiveReply = JConverseReceive,
    .ResumePageSet = JResumePageSet,
    .WaitEnded = JWaitEnded,
    .CountRestartKeepsFloor = true,
    .IgnoresMsgJobCnt = true,
    .KeepsDocumentOnFailure = true,
};

}  // namespace

// The table is a constant with static lifetime, so callers may keep the reference.
const ConverseSteps& JConverseSteps() { return kJConverseSteps; }

}  // namespace ktr::j
