/*
 * Runs the printer session as a set of pending step bits. Steps takes the next bit, sends its
 * request and passes the reply to Evaluate, which decodes it and has LanClassifyReply turn its
 * flags into a class; ActOnClass then polls, asks the operator, releases the session or lets the
 * steps go on. The result is an Outcome: end the call, start again with another code, or continue
 * with what is pending. A Machine lives for one LanPrtRunCommand call, so what must outlast it
 * (session flags, Pending, Decision, ResendFlag) is kept in the port.
 */
#include "mon-lib/lanopt/lan_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mon-lib/chgprt.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/lanopt/lan_errmap.h"
#include "mon-lib/lanopt/lan_kind.h"
#include "mon-lib/msgtext/errmap.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/protocol/np_pages.h"
#include "mon-lib/trace.h"
#include "platform/base/time.h"
#include "platform/spooler/winspool.h"

namespace ktr::lanopt {
namespace {

using namespace ktr::mon;
using namespace ktr::protocol;
namespace S = LanStep;

// The position in this array decides which step runs first, not the bit value. Steps scans from
// the front again after each step, so an Rtry added while Open is pending goes out before Open.
constexpr DWORD kStepOrder[] = {S::Rtry, S::Reconnect, S::Clos,  S::Rels, S::SwitchConnect,
                                S::Asgn, S::Init,      S::Open,  S::Icg,  S::ResendCheck};
// The kSet masks replace pending_ as a whole and drop whatever was left in it; the kAdd masks are
// or'ed in, so steps still waiting are kept.
constexpr DWORD kSetRestart = 0x169;
constexpr DWORD kSetContinue = 0x161;
constexpr DWORD kSetFullRestart = 0x1FB;
constexpr DWORD kSetOpenSession = 0x069;
constexpr DWORD kSetReassign = 0x179;
// A kept session whose printer asks to be assigned again: reconnect, CLOS,
// RELS, INIT, OPEN and the resend check.
constexpr DWORD kSetReconnect = 0x1E3;
constexpr DWORD kAddInitRetry = 0x138;
constexpr DWORD kAddClosRetry = 0x118;
// A busy printer is polled no more often than this.
constexpr DWORD kPollSpacingMs = 500;

// GoesOn and Stops do not cover all decisions: ContinueAfterRestart is in neither, so
// StatusMessage turns it into RestartFromPage before testing.
bool GoesOn(DWORD d) {
  return d == Decision::Continue || d == Decision::RestartFromPage || d == Decision::RestartFromPage5;
}
bool Stops(DWORD d) { return d == Decision::Hold || d == Decision::Delete; }

// Null strings are replaced by empty ones before they reach the event log, and the data size is
// forced to 0 when there is no data.
void Event(PortInfo&, DWORD id, WORD count, const char16_t* const* strings, const void* data, DWORD size) {
  const char16_t* safe[4];
  for (WORD i = 0; i < count && i < 4; ++i) safe[i] = strings[i] ? strings[i] : u"";
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, id, 0, count, data ? size : 0, safe, data, &err);
}

// Reads SockError, so it has to run before the error is cleared. A timeout is logged as event 301
// without data, any other error as event 302 with its code attached.
void SockEvent(PortInfo& port) {
  const DWORD error = port.Conn.SockError;
  if (error == kSockTimeout)
    Event(port, kEvent301, 3, port.EventStrings + 1, nullptr, 0);
  else
    Event(port, kEvent302, 3, port.EventStrings + 1, &error, sizeof error);
}

// With 3 pages printed the message gets stop page 3 and restart page 4.
void RestartPages(PortInfo& port) {
  if (!port.MsgRec) return;
  port.MsgRec->SetWord(SndMsg::StpPage, port.State.PrintedPages);
  port.MsgRec->SetWord(SndMsg::RestartPage, port.State.PrintedPages + 1);
}
void SetMessage(PortInfo& port, DWORD number) {
  if (!port.MsgRec) return;
  port.MsgRec->SetWord(SndMsg::ErrKind, number);
  port.MsgRec->SetWord(SndMsg::SubKind, 0);
}
void ClearKey(PortInfo& port) {
  if (port.MsgRec) std::memset(port.MsgRec->Bytes + SndMsg::DetailCode, 0, SndMsgOfs::DetailCodeSize);
}
void SetBtnPtn(PortInfo& port, std::uint16_t v) {
  if (port.MsgRec) port.MsgRec->SetHalf(SndMsg::BtnPtn, v);
}

// State of one run. The constructor dereferences JobWorkArea, so LanPrtRunCommand checks the
// pointers before building one.
class Machine {
 public:
  explicit Machine(PortInfo& port)
      : port_(port), js_(port.State), ci_(port.Conn), wa_(*port.JobWorkArea), part_(PartOf(port)) {}

  // lastPoll_ starts at the beginning of the run, so the first poll of a busy printer is spaced as
  // well. PendingActions is left as it is when the run stops.
  LanRun Run(DWORD code) {
    start_ = GetTickCount();
    lastPoll_ = start_;
    LanRun r = Dispatch(code);
    if (r != LanRun::Stop) js_.SessionFlags &= ~SessionFlags::PendingActions;
    return r;
  }

 private:
  // AbortJob ends the job; giveUp also marks the connection as broken. The Stop result is what
  // callers return directly or wrap in End.
  LanRun Fail(bool giveUp = false) {
    js_.Pending |= Pending::AbortJob;
    if (giveUp) js_.Pending |= Pending::ConnectionBroken;
    return LanRun::Stop;
  }

  // ---- the request codes -----------------------------------------------------------

  LanRun Dispatch(DWORD code) {
    // A restart loops here with the new code. pending_ is not reset by it: the kLan codes
    // overwrite it, while a reply code keeps the steps that were waiting.
    for (;;) {
      code_ = code;
      switch (code) {
        case PRT_REQ_ASGN: case PRT_REQ_RELS: case PRT_REQ_OPEN: case PRT_REQ_CLOS:
        // For these codes the exchange has already taken place and its reply lies in ReplyBuffer;
        // it is evaluated first, and only then do the steps run.
        case PRT_REQ_WRT: case PRT_REQ_ICTL: case PRT_REQ_LOAD: {
          const Outcome o = Evaluate(code);
          if (o.restart) {
            code = o.restartCode;
            continue;
          }
          if (o.done) return o.result;
          return Steps();
        }
        case kLanRestart:
          part_.ResendFlag = 0;
          pending_ = kSetRestart;
          return Steps();
        case kLanContinue:
          pending_ = kSetContinue;
          return Steps();
        case kLanFullRestart:
          part_.ResendFlag = 0;
          pending_ = kSetFullRestart;
          return Steps();
        case kLanOpenSession:
          pending_ = kSetOpenSession;
          return Steps();
        // An unknown code is treated like a reply that could not be decoded; parseResult_ 0 makes
        // the second half of the message key 0000.
        default: {
          parseResult_ = 0;
          const Outcome o = ActOnClass(8);
          if (o.restart) {
            code = o.restartCode;
            continue;
          }
          if (o.done) return o.result;
          return Steps();
        }
      }
    }
  }

  // With neither done nor restart set, the caller goes on with the steps in pending_; that is what
  // Next returns.
  struct Outcome {
    bool done = false;       // the call ends with result
    LanRun result = LanRun::Done;
    bool restart = false;    // the call starts again with restartCode
    DWORD restartCode = 0;
  };
  static Outcome End(LanRun r) { return {true, r, false, 0}; }
  static Outcome Restart(DWORD code) { return {false, LanRun::Done, true, code}; }
  static Outcome Next() { return {}; }

  // ---- evaluating a reply -----------------------------------------------------------

  Outcome Evaluate(DWORD type) {
    const PrtParser parser = PrtParserOf(type);
    // The received length is capped at the buffer size before it reaches the parser. A type
    // without a parser counts as result -1 and so ends in class 8.
    const DWORD received = std::min<DWORD>(ci_.RecvLength, NP_REPLY_BUFFER_SIZE);
    reply_ = NP_REPLY{};
    parseResult_ = parser ? parser(wa_.ReplyBuffer, reply_, received) : -1;
    if (parseResult_ != NP_OK) return ActOnClass(8);
    // A reply of exactly this size, while printer information is wanted, is taken as that
    // information and not as status. The request size follows the printer's buffer: 8192 bytes
    // give 8064, while a size below 4096 gives 4480.
    if ((js_.Pending & Pending::PrinterInfoWanted) && reply_.DataLength == NP_PRTINFO_SIZE) {
      PrtTakePrinterInfo(reply_, wa_, ModelFamilyTable());
      js_.Pending &= ~Pending::PrinterInfoWanted;
      part_.PcodeCheckDue = true;
      WorkOf(port_).MaxRequest = LanRequestSizeOf(wa_.PrtInfo.EffBufferSize);
      return Next();
    }
    if (type == PRT_REQ_RELS) return Next();
    PrtDecodeItems(&port_, reply_);
    // A count that is negative when read as signed becomes 0, so that a restart begins at page 1.
    if (static_cast<std::int32_t>(js_.PrintedPages) < 0) js_.PrintedPages = 0;
    wa_.PrevCounters = wa_.Counters;
    wa_.PrevStatus = wa_.Status;
    const bool held = ContSendActive(&port_);
    if (held && type == PRT_REQ_WRT && wa_.Status.Code == 0x2C00 && wa_.Status.Detail[0] == 0xD2) {
      pending_ = kSetReconnect;
      return Next();
    }
    const LanClass c = LanClassifyReply(reply_.FlagInfo, reply_.ReplyFlag1, reply_.ReplyFlag2, type == PRT_REQ_OPEN);
    // Clearing these flags before the class is acted on matters for class 4: Release sends CLOS
    // and RELS only for flags that are still set.
    if (c.ClearSession) js_.SessionFlags &= ~(SessionFlags::FileOpen | SessionFlags::Assigned);
    if (c.ClearOpen) js_.SessionFlags &= ~SessionFlags::FileOpen;
    // The queued jobs whose pages are all printed are ended; a kept session
    // without a job left has nothing to act on.
    if (!((pending_ & S::Rtry) && c.Class == 0)) TrcPageTotal(&port_, c.Class);
    if (held && !ContSendHasCurrentEntry(&port_)) return End(LanRun::Done);
    // The printer's status (and whether it purged the job's data) for the
    // message the class may raise.
    if (c.Class != 6 && c.Class != 7) SetReplyNoticeData(&port_, c.Class, reply_, reply_.ReplyFlag2);
    return ActOnClass(c.Class);
  }

  // The printing notice; true when the job is to be held.
  bool HoldAsked() {
    const NoticeResult answer = PpnSendStatus(&port_, 1);
    // Both the hold answer and the port's own PpnPrintingHold setting are needed; either alone
    // does not hold the job.
    if (answer != NoticeResult::AnsweredHold || port_.Port().PpnPrintingHold != 1) return false;
    // In a kept session only the job being written, when it is the one
    // being printed, can stop here.
    if (!ContSendActive(&port_)) return true;
    const JobContBase& jc = *port_.JobCont;
    return jc.Cur && jc.Cur == jc.Last && (jc.Cur->Flags & ContJobFlags::InProgress);
  }

  Outcome ActOnClass(int cls) {
    // The release of a job that has stopped (the operator held or deleted
    // it, or it failed): the printer's condition in a CLOS or RELS reply is
    // no question for the operator about this job any more.
    if (cls != 0 && (code_ == PRT_REQ_CLOS || code_ == PRT_REQ_RELS) && (js_.Pending & Pending::AbortJob))
      return Next();
    switch (cls) {
      case 0:
        if (HoldAsked()) return End(Fail());
        return Next();
      case 1:
        return Busy();
      case 2:
      case 3:
      case 5:
        return StatusMessage(cls);
      case 4:
        return Release();
      case 8:
        return NotUnderstood();
      // Classes 6 and 7 land here: they ask for no action, and the pending steps simply go on.
      default:
        return Next();
    }
  }

  // Class 1: the printer is busy; it is polled, at most every 500 ms.
  Outcome Busy() {
    for (;;) {
      // In a kept session the queued jobs' spooler status is the library's to follow.
      if (!ContSendActive(&port_) && (GetSpoolJobStatus(&port_) & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)))
        return End(Fail());
      if (HoldAsked()) return End(Fail());
      // The poll waits out the rest of its spacing instead of asking again at once.
      const DWORD since = GetTickCount() - lastPoll_;
      // If 120 ms have passed since the last poll, this sleeps 380 ms. The unsigned difference
      // stays right when the tick count wraps around.
      if (since < kPollSpacingMs) Sleep(kPollSpacingMs - since);
      lastPoll_ = GetTickCount();
      if (PrtSendRecv(&port_, PRT_REQ_ICTL, NP_COMPOSE_POLL10)) {
        js_.SessionFlags &= ~SessionFlags::StatusConversation;
        // The poll's reply is evaluated as an ICTL reply, which leads back here while the printer
        // stays busy. Once it is not, the Rtry bit sends RTRY ahead of the other steps.
        pending_ |= S::Rtry;
        return Restart(PRT_REQ_ICTL);
      }
      js_.SessionFlags &= ~SessionFlags::StatusConversation;
      if (ci_.SockError != 0) return TransportFailure();
      // The exchange failed without a socket error, so a decision may have been taken meanwhile.
      // If it is neither to go on nor to stop, the loop polls again.
      if (GoesOn(js_.Decision)) {
        pending_ = kSetContinue;
        return Next();
      }
      if (Stops(js_.Decision)) return End(LanRun::Stop);
    }
  }

  // Classes 2, 3 and 5: a message while the printer is watched.
  Outcome StatusMessage(int cls) {
    // The flag covers just the time of the conversation and is cleared right after it, before any
    // return.
    js_.SessionFlags |= SessionFlags::StatusConversation;
    RestartPages(port_);
    ClearKey(port_);
    if (cls == 5)
      SetMessage(port_, 3010);
    else
      lanlocal::LanMapPrtErrCode(port_, std::string(wa_.PrtInfo.Model()).c_str(), LanMapErrCode);
    part_.PrinterError = true;
    const ConverseXferResult r = PrtMsgConverseXfer(&port_);
    js_.SessionFlags &= ~SessionFlags::StatusConversation;
    // Without a decision the job is aborted in any case; the connection is renewed first, and if
    // that fails it is marked as broken too.
    if (r == ConverseXferResult::NoDecision) {
      if (ci_.SockError != 0) return TransportFailure();
      PrtSocketTransfer(&port_, PRT_SOCK_CLOSE);
      if (!PrtSocketTransfer(&port_, PRT_SOCK_CONNECT)) {
        SockEvent(port_);
        return End(Fail(true));
      }
      return End(Fail());
    }
    if (js_.Decision == Decision::ContinueAfterRestart) js_.Decision = Decision::RestartFromPage;
    if (r == ConverseXferResult::Decided) {
      if (Stops(js_.Decision)) return End(LanRun::Stop);
      if (GoesOn(js_.Decision)) {
        // ResendFlag turns the continue into a full restart and is used up by it, so the next
        // message starts without it.
        pending_ = part_.ResendFlag ? kSetFullRestart : kSetContinue;
        part_.ResendFlag = 0;
        return Next();
      }
      return End(Fail());
    }
    // The printer recovered by itself.
    if (cls == 3) {
      // Class 3 replaces the pending steps with the continue set; classes 2 and 5 keep them and
      // only put an RTRY in front.
      pending_ = kSetContinue;
    } else {
      pending_ |= S::Rtry;
    }
    return Next();
  }

  // Class 4: the session is ended, the operator asked, the printer reconnected.
  Outcome Release() {
    ClearKey(port_);
    lanlocal::LanMapPrtErrCode(port_, std::string(wa_.PrtInfo.Model()).c_str(), LanMapErrCode);
    const std::span<const std::uint8_t> data = reply_.DataPart();
    Event(port_, kEvent400, 3, port_.EventStrings + 1, data.empty() ? nullptr : data.data(),
          static_cast<DWORD>(data.size()));
    // CLOS goes before RELS. Each flag is cleared before its exchange, so if the nested run for
    // the reply comes to Release itself, it does not send the same request again.
    if (js_.SessionFlags & SessionFlags::FileOpen) {
      js_.SessionFlags &= ~SessionFlags::FileOpen;
      if (PrtSendRecv(&port_, PRT_REQ_CLOS, 0)) {
        if (LanPrtRunCommand(port_, PRT_REQ_CLOS) == LanRun::Stop) return End(Fail());
      } else if (ci_.SockError == 0) {
        return End(Fail());
      } else {
        // After a socket error there is no connection to send RELS on, so that part is skipped as
        // well. A failure without a socket error aborts the job.
        js_.SessionFlags &= ~SessionFlags::Assigned;
      }
    }
    if (js_.SessionFlags & SessionFlags::Assigned) {
      js_.SessionFlags &= ~SessionFlags::Assigned;
      if (PrtSendRecv(&port_, PRT_REQ_RELS, 0)) {
        if (LanPrtRunCommand(port_, PRT_REQ_RELS) == LanRun::Stop) return End(Fail());
      } else if (ci_.SockError == 0) {
        return End(Fail());
      }
    }
    PrtSocketTransfer(&port_, PRT_SOCK_CLOSE);
    // Done after the CLOS reply has been evaluated, so the message carries the latest printed page
    // count.
    RestartPages(port_);
    if (PrtMsgConverse(&port_) != ConverseResult::Decided) return End(Fail());
    if (part_.ResendFlag == 1) part_.ResendFlag = 0;
    if (!GoesOn(js_.Decision)) return End(Fail());
    pending_ = kSetRestart;
    return Next();
  }

  // Class 8: the reply could not be decoded.
  Outcome NotUnderstood() {
    RestartPages(port_);
    SetMessage(port_, 4010);
    ci_.SockError = 0;
    // Old flags and the old decision are wiped before the message, so that what is tested
    // afterwards comes from this answer. AbortJob is wiped along with them.
    js_.Pending = 0;
    js_.Decision = 0;
    if (port_.MsgRec) {
      char key[24];
      // Request code 5 with parse result -12 would give the key "0005-0012".
      std::snprintf(key, sizeof key, "%04d-%04d", static_cast<int>(code_), -parseResult_);
      port_.MsgRec->SetText(SndMsg::DetailCode, SndMsgOfs::DetailCodeSize, std::u16string(key, key + std::strlen(key)));
    }
    if (PrtMsgConverse(&port_) == ConverseResult::Decided && GoesOn(js_.Decision)) return Restart(kLanRestart);
    js_.Pending |= Pending::ConnectionBroken;
    return End(LanRun::Stop);
  }

  // A request could not be exchanged.
  Outcome TransportFailure() {
    const LanRun r = LanExchangeFailed(port_);
    if (r == LanRun::Stop) return End(LanRun::Stop);
    return Restart(kLanRestart);
  }

  // The operator named an alternative printer: the job moves to it; while
  // it cannot, message 3100 asks again (another printer, or a decision).
  LanRun SwitchToAltPrinter() {
    ci_.AltNamePending = 0;
    bool switched = ChgPrtOnFault(&port_, port_.Job->Target.AltPrinterName);
    while (!switched) {
      RestartPages(port_);
      SetMessage(port_, 3100);
      ClearKey(port_);
      ci_.SockError = 0;
      if (PrtMsgConverse(&port_) != ConverseResult::Decided) return Fail();
      // Switched is 1 when the answer named another printer; it is reset so that the next round
      // does not read it again. A decision other than hold or delete leaves the loop, and the
      // caller goes on to reconnect.
      if (js_.Switched == 1) {
        js_.Switched = 0;
        ci_.AltNamePending = 0;
        switched = ChgPrtOnFault(&port_, port_.Job->Target.AltPrinterName);
        continue;
      }
      if (Stops(js_.Decision)) return LanRun::Stop;
      break;
    }
    return LanRun::Done;
  }

  // ---- the session steps --------------------------------------------------------------

  LanRun Steps() {
    for (;;) {
      // RTRY alone does not count as pending session work.
      if (pending_ & ~S::Rtry) js_.SessionFlags |= SessionFlags::PendingActions;
      DWORD step = 0;
      for (DWORD bit : kStepOrder)
        if (pending_ & bit) {
          step = bit;
          break;
        }
      if (step == 0) return LanRun::Done;
      // The bit is removed before the step runs, so a step or the handling of its reply can ask
      // for the same step again.
      pending_ &= ~step;
      DWORD type = 0;
      switch (step) {
        case S::Rtry:
          if (!PrtSendRecv(&port_, PRT_REQ_ICTL, NP_ICTL_RTRY)) return FromOutcome(TransportFailure());
          type = PRT_REQ_ICTL;
          break;
        case S::SwitchConnect:
          PrtSocketTransfer(&port_, PRT_SOCK_CLOSE);
          if (ci_.AltNamePending == 1) {
            const LanRun s = SwitchToAltPrinter();
            if (s != LanRun::Done) return s;
          }
          [[fallthrough]];
        case S::Reconnect:
          PrtSocketTransfer(&port_, PRT_SOCK_CLOSE);
          if (!PrtSocketTransfer(&port_, PRT_SOCK_CONNECT)) {
            SockEvent(port_);
            return Fail(true);
          }
          // A new connection holds no session of the printer.
          js_.SessionFlags &= ~(SessionFlags::FileOpen | SessionFlags::Assigned);
          continue;
        case S::Clos:
          // Nothing is sent when no file is open, for example after a reconnect, which clears
          // FileOpen.
          if (!(js_.SessionFlags & SessionFlags::FileOpen)) continue;
          js_.SessionFlags &= ~SessionFlags::FileOpen;
          if (!PrtSendRecv(&port_, PRT_REQ_CLOS, 0)) return FromOutcome(TransportFailure());
          // Looks at the class ahead of Evaluate. Only when INIT, OPEN and the resend check are
          // all still to come are the extra steps added; the reply itself is still evaluated
          // below.
          if (PrtDecodeReply(&port_, PRT_REQ_CLOS) == 2 && (pending_ & (S::Init | S::Open | S::ResendCheck)) ==
                                                               (S::Init | S::Open | S::ResendCheck))
            pending_ |= kAddClosRetry;
          type = PRT_REQ_CLOS;
          break;
        case S::Rels:
          js_.SessionFlags &= ~SessionFlags::Assigned;
          if (!PrtSendRecv(&port_, PRT_REQ_RELS, 0)) return FromOutcome(TransportFailure());
          type = PRT_REQ_RELS;
          break;
        case S::Asgn:
          // Status and counters of the earlier assignment are dropped, and PrinterInfoWanted tells
          // Evaluate to expect printer information in the reply.
          wa_.Status = {};
          wa_.Counters = {};
          wa_.PrevStatus = {};
          wa_.PrevCounters = {};
          js_.Pending |= Pending::PrinterInfoWanted;
          if (!PrtSendRecv(&port_, PRT_REQ_ASGN, 0)) return FromOutcome(TransportFailure());
          js_.SessionFlags |= SessionFlags::Assigned;
          type = PRT_REQ_ASGN;
          break;
        case S::Init:
          // The flag is still set if the ASGN reply did not bring the printer information. The
          // first time ASGN is repeated through kSetReassign; the second time reassigns_ is 2 and
          // the reply counts as not understood.
          if (js_.Pending & Pending::PrinterInfoWanted) {
            if (++reassigns_ > 1) return FromOutcome(ActOnClass(8));
            pending_ = kSetReassign;
            continue;
          }
          if (!PrtSendRecv(&port_, PRT_REQ_ICTL, NP_ICTL_INIT)) return FromOutcome(TransportFailure());
          // Done at most once per run, as initRetried_ shows. The continue leaves this reply
          // unevaluated; a second reply of this kind goes through Evaluate as usual.
          if (!initRetried_ && (pending_ & (S::Open | S::ResendCheck)) == (S::Open | S::ResendCheck) &&
              PrtDecodeReply(&port_, PRT_REQ_ICTL) == 2 && wa_.Status.Code == 0x2C00 &&
              wa_.Status.Detail[0] == 0xD2) {
            initRetried_ = true;
            pending_ |= kAddInitRetry;
            continue;
          }
          type = PRT_REQ_ICTL;
          break;
        case S::Open:
          if (!PrtSendRecv(&port_, PRT_REQ_OPEN, 0)) return FromOutcome(TransportFailure());
          // Set before the reply is evaluated, because Evaluate may take it back when the reply
          // refuses the open.
          js_.SessionFlags |= SessionFlags::FileOpen;
          type = PRT_REQ_OPEN;
          break;
        case S::Icg:
          if (!PrtSendRecv(&port_, PRT_REQ_ICTL, NP_ICTL_ICG)) return FromOutcome(TransportFailure());
          type = PRT_REQ_ICTL;
          break;
        case S::ResendCheck:
          // Without a usable record file the pages cannot be sent again, so the session is
          // released and the operator asked instead.
          if (part_.RecFileFailed) {
            part_.NoResend = true;
            SetBtnPtn(port_, 1);
            return FromOutcome(Release());
          }
          js_.SessionFlags &= ~SessionFlags::PendingActions;
          // The resend itself is the caller's work. This step stands last in kStepOrder, so the
          // other pending steps have run by now.
          return LanRun::Resend;
      }
      // From here code_ names the request just sent, which ActOnClass needs for its CLOS and RELS
      // test and NotUnderstood for its key.
      code_ = type;
      const Outcome o = Evaluate(type);
      if (o.restart) return Dispatch(o.restartCode);
      if (o.done) return o.result;
    }
  }

  // For outcomes that arise inside a step: an outcome that neither ends nor restarts the call
  // carries on with the steps left in pending_.
  LanRun FromOutcome(const Outcome& o) {
    if (o.restart) return Dispatch(o.restartCode);
    if (o.done) return o.result;
    return Steps();
  }

  PortInfo& port_;
  JobState& js_;
  ConnInfo& ci_;
  JobWorkArea& wa_;
  LanPortPart& part_;
  NP_REPLY reply_;
  DWORD code_ = 0;
  DWORD pending_ = 0;
  int parseResult_ = 0;
  int reassigns_ = 0;
  bool initRetried_ = false;
  DWORD start_ = 0;
  DWORD lastPoll_ = 0;
};

}  // namespace

// Later rules override earlier ones unless final is set; bits count from 0 at the low end. With f1
// 0x20000000, an f2 of 0x80000000 gives class 1, while f2 0x40000100 with f3 0x01000000 is first
// class 4 by bit 8 and then class 2.
LanClass LanClassifyReply(std::uint32_t f1, std::uint32_t f2, std::uint32_t f3, bool openReply) {
  auto bit = [](std::uint32_t w, int n) { return (w >> n) & 1u; };
  LanClass c;
  bool final = false;  // the class is decided; only the last rule follows
  if (bit(f1, 28)) c.Class = 5;
  if (bit(f1, 29)) {
    if (bit(f2, 8)) c.Class = 4;
    if (f2 & 0x3000) c.Class = 4;
    if (f2 == 0x80000000u) c.Class = 1;
    if (bit(f2, 30)) {
      if ((bit(f2, 10) || bit(f2, 12)) && bit(f3, 27)) {
        c.Class = 4;
        final = true;
      } else if (bit(f2, 8) && bit(f3, 26)) {
        // The session counts as gone on the printer's side, so both session flags are dropped and
        // Release sends neither CLOS nor RELS.
        c.ClearSession = true;
        c.Class = 4;
        final = true;
      } else if ((bit(f2, 17) || bit(f2, 11)) && bit(f3, 26)) {
        c.Class = 3;
      } else if (bit(f3, 24)) {
        c.Class = 2;
      } else if (bit(f3, 26)) {
        c.Class = 3;
      } else {
        c.Class = 4;
        final = true;
      }
    } else if (c.Class == 4) {
      final = true;
    }
  }
  if (!final) {
    // These override classes 1, 2, 3 and 5 as well. With both bits set, as in an f2 of 0xA0, class
    // 7 wins.
    if (bit(f2, 7)) c.Class = 6;
    if (bit(f2, 5)) c.Class = 7;
  }
  // Applies even to a class already final. In an OPEN reply it also means that no file was opened,
  // so no CLOS is sent for it.
  if (bit(f1, 24) && bit(f2, 12)) {
    c.Class = 4;
    if (openReply) c.ClearOpen = true;
  }
  return c;
}

LanRun LanPrtRunCommand(PortInfo& port, DWORD code) {
  // A missing part gives Stop without setting AbortJob or any other Pending flag.
  if (!port.JobWorkArea || !port.Job || !port.KindPart) return LanRun::Stop;
  Machine m(port);
  return m.Run(code);
}

LanRun LanExchangeFailed(PortInfo& port) {
  JobState& js = port.State;
  // No socket error means that the exchange failed for another reason: the first 64 bytes of the
  // request are logged and the job is aborted without asking the operator.
  if (port.Conn.SockError == 0) {
    Event(port, kEvent1000, 4, port.EventStrings, port.JobWorkArea->ReqBuffer.data(), 64);
    js.Pending |= Pending::AbortJob;
    return LanRun::Stop;
  }
  SockEvent(port);
  RestartPages(port);
  SetMessage(port, 3020);
  ClearKey(port);
  port.Conn.SockError = 0;
  // Cleared before the message so that only its answer counts; if that is not to go on, both abort
  // flags are set anew.
  js.Pending = 0;
  js.Decision = 0;
  if (PrtMsgConverse(&port) != ConverseResult::Decided || !GoesOn(js.Decision)) {
    js.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
    return LanRun::Stop;
  }
  PartOf(port).ResendFlag = 0;
  return LanPrtRunCommand(port, kLanRestart);
}

bool LanAborted(const PortInfo& port) { return (port.State.Pending & Pending::AbortJob) != 0; }
// Sets the same bits as Machine::Fail for callers outside a run. Bits are only added, so giveUp
// false does not clear an earlier ConnectionBroken.
void LanSetAbort(PortInfo& port, bool giveUp) {
  port.State.Pending |= Pending::AbortJob;
  if (giveUp) port.State.Pending |= Pending::ConnectionBroken;
}

}  // namespace ktr::lanopt
