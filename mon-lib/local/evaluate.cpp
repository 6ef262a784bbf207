// What a synthetic reply of the local device means for the job: its class
// from the device's sense words, the operator message of a device status,
// and the conversation steps (release, assign, initialise, open) worked
// through until none is left.
#include <cstdio>
#include <cstring>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/local/local_internal.h"
#include "mon-lib/local/local_kind.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/protocol/np_reply.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "mon-lib/trace.h"
#include "platform/base/byte_order.h"
#include "platform/base/time.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/pspr.h"
#include "platform/spooler/winspool.h"

namespace ktr::local {
namespace {

using namespace ktr::mon;
namespace P = ktr::protocol;

// Bits count from 0 at the low end, so Bit(0x40000000, 30) is true. n has to stay within 0 to 31,
// as a longer shift of a 32-bit word is undefined.
constexpr bool Bit(std::uint32_t w, int n) { return (w >> n) & 1u; }

namespace Step {
inline constexpr DWORD Open = 0x001;
inline constexpr DWORD Clos = 0x002;
inline constexpr DWORD Rtry = 0x004;
inline constexpr DWORD Asgn = 0x008;
inline constexpr DWORD Rels = 0x010;
inline constexpr DWORD Init = 0x020;
inline constexpr DWORD ResendCheck = 0x040;
inline constexpr DWORD ChgPrt = 0x080;
inline constexpr DWORD Switch = 0x100;
}  // namespace Step
// NextStep takes the first entry here whose bit is set, so this order decides the sequence and the
// numeric values do not. The set 0x1FB runs as ChgPrt, Clos, Rels, Switch, Asgn, Init, Open,
// ResendCheck. Release has to stay ahead of assign, and assign ahead of initialise and open.
constexpr DWORD kStepOrder[] = {Step::Rtry, Step::ChgPrt, Step::Clos, Step::Rels, Step::Switch,
                                Step::Asgn, Step::Init,   Step::Open, Step::ResendCheck};
constexpr DWORD kPollSpacingMs = 500;
constexpr DWORD kMessageActive = SessionFlags::StatusConversation;
constexpr DWORD kNoResend = SessionFlags::RecFileGivenUp;

// The device's reply items (tag and length big-endian): counters, the
// status items (a count byte and its bytes follow a length beyond 4), the
// items skipped by their length; then the pages printed since the last
// reply, unless the conversation's steps are under way.
void LocalDecodeItems(PortInfo* port, const P::NP_REPLY& reply, bool skipPatternItems) {
  LocalJobState& j = JobOf(port);
  JobState& js = port->State;
  const std::span<const std::uint8_t> data = reply.DataPart();
  std::size_t off = 0;
  while (off + 4 <= data.size()) {
    const std::uint8_t* p = data.data() + off;
    const std::uint16_t tag = ktr::bytes::GetBe16(p);
    const std::uint16_t length = ktr::bytes::GetBe16(p + 2);
    const std::size_t left = data.size() - off;
    if (tag == P::NP_ITEM_COUNTERS) {
      // 20 bytes are the 4 of tag and length plus four 32-bit counts.
      if (left < 20) break;
      j.WorkArea.Counters.Tag = tag;
      j.WorkArea.Counters.Length = length;
      for (std::size_t i = 0; i < 4; ++i) j.WorkArea.Counters.Count[i] = ktr::bytes::GetBe32(p + 4 + 4 * i);
      off += 4 + std::size_t{length};
    } else if (tag == 0x1002 || tag == 0x1004 || tag == 0x1005 || tag == 0x1006) {
      if (left < 8) break;
      j.WorkArea.Status.Tag = tag;
      j.WorkArea.Status.Length = length;
      j.WorkArea.Status.Code = ktr::bytes::GetBe16(p + 4);
      j.WorkArea.Status.Detail = {p[6], p[7], 0, 0};
      off += 8;
      if (length > 4) {
        if (left < 9) break;
        // The first 8 bytes are already passed; this adds the count byte and the bytes it
        // announces. With p[8] equal to 3 the whole item takes 12 bytes.
        off += 1 + std::size_t{p[8]};
      }
    } else if (tag == 0x1010 || (skipPatternItems && (tag == 0x1020 || tag == 0x1021))) {
      off += 4 + std::size_t{length};
    } else {
      off += 4 + std::size_t{length} + 2;
    }
  }
  // The callers still move PrevCounters on after this return, so pages reported while steps are
  // under way become the new base without being added to the job.
  if (js.SessionFlags & SessionFlags::PendingActions) return;
  const std::uint32_t now = j.WorkArea.Counters.Count[0], before = j.WorkArea.PrevCounters.Count[0];
  bool counted = false;
  // Only growth counts: 12 before and 15 now add 3 pages, while an equal or lower count adds
  // nothing, which also keeps the unsigned difference from wrapping.
  if (now > before) {
    js.PrintedPages += now - before;
    if (port->PageList) port->PageList->Pages += static_cast<std::int32_t>(now - before);
    counted = true;
  }
  // A count run past its range starts again at 0, and is told like a count.
  if (static_cast<std::int32_t>(js.PrintedPages) < 0) {
    js.PrintedPages = 0;
    counted = true;
  }
  if (port->PageList && port->PageList->Pages < 0) port->PageList->Pages = 0;
  if (!counted) return;
  if (port->Port().TrcOn != 2)
    TrcOut(port, "PageCounter : %010d         ", 0, TrcKind::Format | TrcKind::NoStamp, js.PrintedPages);
  if (port->DmgrState & DmgrFlag::RecordOpen) DmgrJobPage(port);
  PsprSendTimed(port);
}

bool JobDeleting(PortInfo* port) { return (GetSpoolJobStatus(port) & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) != 0; }

// The restart page is the one after the last printed page: with 7 pages printed the record gets 7
// and 8. Call it after the last reply has been counted and before the conversation that shows the
// record.
void SetRestartPages(PortInfo* port) {
  SndMsgRec& rec = *port->MsgRec;
  rec.SetWord(SndMsgOfs::StpPage, port->State.PrintedPages);
  rec.SetWord(SndMsgOfs::RestartPage, port->State.PrintedPages + 1);
}
// Clears the whole field, so that no byte of an earlier message's code is left behind a shorter or
// absent new one.
void ClearKey(PortInfo* port) { std::memset(port->MsgRec->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize); }
void SetBtnPtn(PortInfo* port, std::uint16_t v) { std::memcpy(port->MsgRec->Bytes + SndMsgOfs::BtnPtn, &v, 2); }

// The kind's error-code mapper for the shared mapping entry: the operator
// message of the work area's device status.
bool MapDevice(PortInfo& port, DWORD& message, DWORD& subNumber) {
  LocalJobState& j = JobOf(&port);
  const P::NP_STATUS& s = j.WorkArea.Status;
  bool seen = (j.Io.Flags & DevFlags::Start0403Seen) != 0;
  DevErrorMessage m;
  const bool mapped = MapDevStatus(j.Binding.Is836E, s.Code, s.Detail[0], s.Detail[1],
                                   (j.Io.Flags & DevFlags::StartPending) != 0, &seen, &m);
  if (!seen) j.Io.Flags &= ~DevFlags::Start0403Seen;
  message = m.Message;
  subNumber = m.SubNumber;
  return mapped;
}

// The operator message of the work area's status into the sender record;
// its key is the status code and the two detail bytes.
void MapError(PortInfo* port) {
  const auto& model = JobOf(port).WorkArea.PrtInfo.ModelName;
  // The model name is a fixed array that may be filled to its last byte without a terminator,
  // hence the bounded length.
  const std::string name(model.data(), strnlen(model.data(), model.size()));
  ktr::lanlocal::LanMapPrtErrCode(*port, name.c_str(), &MapDevice);
}

// Works through one command. pending_ holds the steps still to run as a bit set; Run alternates
// between Dispatch, which judges a reply or loads a set of steps, and NextStep, which sends the
// next request. The job state and work area are shared with the rest of the job by reference,
// while pending_, lastPoll_ and forceFault_ last only for this object.
class Machine {
 public:
  explicit Machine(PortInfo* port) : port_(port), js_(port->State), j_(JobOf(port)) {}

  // Returns 1 when no step is left, 2 when the job data is to be sent again and 0 when the job
  // ends. FirstOpen, for example, loads 0x069; NextStep sends the assign and returns its request
  // code, Dispatch evaluates that reply, and the next rounds do the same for initialise and open
  // until the resend check gives 2.
  DWORD Run(DWORD code) {
    lastPoll_ = GetTickCount();
    // Bounds a device that keeps asking for new steps; when the rounds run out, the job is
    // aborted.
    for (int guard = 0; guard < 10000; ++guard) {
      const Outcome o = Dispatch(code);
      if (o.done) return Finish(o.value);
      code = NextStep();
      if (code == kNothing) return Finish(1);
      if (code == kResend) return Finish(2);
      if (code == kFailed) return Finish(0);
    }
    js_.Pending |= Pending::AbortJob;
    return Finish(0);
  }

 private:
  struct Outcome {
    bool done = false;
    DWORD value = 0;
  };
  // NextStep returns either a request code or one of these, so they must differ from every code
  // that Dispatch accepts.
  static constexpr DWORD kNothing = 0xFFFF0001, kResend = 0xFFFF0002, kFailed = 0xFFFF0003, kNone = 0xFFFF0000;

  // Success and resend drop PendingActions, which lets LocalDecodeItems count pages again. A 0
  // leaves that flag as it is and marks the job for abort, so the places that return Done(0) need
  // not do so themselves.
  DWORD Finish(DWORD v) {
    if (v == 1 || v == 2) js_.SessionFlags &= ~SessionFlags::PendingActions;
    if (v == 0) js_.Pending |= Pending::AbortJob;
    return v;
  }
  Outcome Done(DWORD v) { return {true, v}; }
  Outcome Go() { return {}; }

  // A request code: the evaluation of a reply, or a set of steps.
  Outcome Dispatch(DWORD code) {
    switch (code) {
      case kNone: return Go();
      case LocalRun::Restart:
        // 0x169 is Switch, Asgn, Init, Open and ResendCheck. Like the other sets here it replaces
        // whatever was still pending.
        pending_ = 0x169;
        js_.Switched = 0;
        return Go();
      // 0x161 is the restart set without Asgn: the device stays assigned and is only initialised
      // and opened again.
      case LocalRun::Continue: pending_ = 0x161; return Go();
      case LocalRun::FullRestart:
        // 0x1FB is every step but Rtry, so the file is closed and the device released before it is
        // assigned anew.
        pending_ = 0x1FB;
        js_.Switched = 0;
        return Go();
      // 0x069 is Asgn, Init, Open and ResendCheck; nothing is open yet that would need a close.
      case LocalRun::FirstOpen: pending_ = 0x069; return Go();
      default: break;
    }
    // Codes 0 to 5 and 7 are evaluated as replies. The others have no reply to parse, so -1 stands
    // in for the parser's result in the message key.
    if (code > 7 || code == 6) return Undecodable(code, -1);
    return Evaluate(code);
  }

  // The next step to run: its request code to evaluate, kNothing when none
  // is left, kResend/kFailed when a step ended the call.
  DWORD NextStep() {
    while (pending_ != 0) {
      // A retry alone does not count as steps under way, so the pages in its reply are still added
      // to the job.
      if (pending_ & ~Step::Rtry) js_.SessionFlags |= SessionFlags::PendingActions;
      DWORD bit = 0;
      for (DWORD b : kStepOrder)
        if (pending_ & b) {
          bit = b;
          break;
        }
      // The bit goes before the step runs, so that a step can put itself or others back into the
      // set.
      pending_ &= ~bit;
      switch (bit) {
        case Step::Rtry:
          if (!Exchange(P::PRT_REQ_ICTL, LocalIctl::Rtry)) return kFailed;
          return P::PRT_REQ_ICTL;
        case Step::ChgPrt:
          // Restart loads 0x169 in place of the remaining steps, so the Clos and Rels of a full
          // set do not run after it; the Asgn step then does the release if the device is still
          // held.
          if (js_.SessionFlags & LocalFlags::ChgPrtValid2) {
            ClearKey(port_);
            return LocalRun::Restart;
          }
          continue;
        case Step::Clos: {
          if (!(js_.SessionFlags & SessionFlags::FileOpen)) continue;
          // The flag falls before the exchange, so a close that fails is not sent a second time by
          // a later step.
          js_.SessionFlags &= ~SessionFlags::FileOpen;
          if (!Exchange(P::PRT_REQ_CLOS, 0)) return kFailed;
          const int r = LocalPrtEvalReply(port_, P::PRT_REQ_CLOS);
          // 0x118 is Rels, Switch and Asgn. A close answered with a fault (2) makes sure that the
          // device is released and assigned before the initialise, open and resend check still to
          // come.
          if (r == 2 && (pending_ & (Step::Init | Step::Open | Step::ResendCheck)) ==
                            (Step::Init | Step::Open | Step::ResendCheck))
            pending_ |= 0x118;
          // ChgPrt stands ahead of Rels in the order, so it is looked at directly after this
          // close.
          if (r == 6) pending_ |= Step::ChgPrt;
          continue;
        }
        case Step::Rels:
          js_.SessionFlags &= ~SessionFlags::Assigned;
          if (!Exchange(P::PRT_REQ_RELS, 0)) return kFailed;
          return P::PRT_REQ_RELS;
        case Step::Switch:
          if (!port_->Conn.AltNamePending) continue;
          if (!SwitchStep()) return kFailed;
          continue;
        case Step::Asgn:
          // A restart that skipped the release (a status asking for another
          // printer while switching is off, an undecodable reply) still holds
          // the device: it is closed before it is opened again.
          if (js_.SessionFlags & SessionFlags::Assigned) {
            js_.SessionFlags &= ~SessionFlags::Assigned;
            if (!Exchange(P::PRT_REQ_RELS, 0)) return kFailed;
          }
          // Old and new values are both reset, so that neither the page count nor the status of
          // the new session is compared with those of the session before.
          j_.WorkArea.Status = {};
          j_.WorkArea.Counters = {};
          j_.WorkArea.PrevStatus = {};
          j_.WorkArea.PrevCounters = {};
          // Makes Evaluate look for the printer information in the replies that follow; it has to
          // be set before the assign is sent.
          js_.Pending |= Pending::PrinterInfoWanted;
          if (!Exchange(P::PRT_REQ_ASGN, 0)) return kFailed;
          js_.SessionFlags |= SessionFlags::Assigned;
          return P::PRT_REQ_ASGN;
        case Step::Init:
          // The assign brought no printer information. 0x179 releases the device and assigns it
          // again before initialise is tried; each such round passes through Run, whose limit ends
          // the repetition.
          if (js_.Pending & Pending::PrinterInfoWanted) {
            pending_ = 0x179;
            continue;
          }
          j_.Io.PendingLength = 0;
          if (!Exchange(P::PRT_REQ_ICTL, LocalIctl::Init)) return kFailed;
          return P::PRT_REQ_ICTL;
        case Step::Open:
          if (!Exchange(P::PRT_REQ_OPEN, 0)) return kFailed;
          // Set only once the exchange has worked. The evaluation of the open's reply can take it
          // back when the sense words end the session.
          js_.SessionFlags |= SessionFlags::FileOpen;
          return P::PRT_REQ_OPEN;
        case Step::ResendCheck:
          // With bit 0 of RecFileFlags clear the call ends with 2 and the data is sent again.
          // Otherwise the resend is marked as given up and the next round goes to Fault without
          // parsing a reply.
          if (!(js_.RecFileFlags & 0x1)) return kResend;
          js_.SessionFlags |= kNoResend;
          SetBtnPtn(port_, 1);
          return FaultCode();
        default: continue;
      }
    }
    return kNothing;
  }

  // On failure the flags for the broken connection and the abort are already set, so callers only
  // have to leave.
  bool Exchange(DWORD kind, DWORD sub) {
    if (LocalPrtSendRecv(port_, kind, sub)) return true;
    js_.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
    return false;
  }

  // A local port cannot move its job: message 3100 for as long as the
  // operator names another printer.
  bool SwitchStep() {
    while (port_->Conn.AltNamePending) {
      port_->Conn.AltNamePending = 0;
      TheLocalKindEngine().SwitchPrinter(*port_, port_->Job->Target.AltPrinterName);
      SetRestartPages(port_);
      port_->MsgRec->SetWord(SndMsgOfs::ErrKind, 3100);
      port_->MsgRec->SetWord(SndMsgOfs::SubKind, 0);
      ClearKey(port_);
      port_->Conn.SockError = 0;
      if (PrtMsgConverse(port_) != ConverseResult::Decided) return false;
      if (js_.Switched == 1) {
        js_.Switched = 0;
        port_->Conn.AltNamePending = 1;
        continue;
      }
      if (js_.Decision == Decision::Hold || js_.Decision == Decision::Delete) return false;
    }
    return true;
  }

  // ---- the evaluation of a reply --------------------------------------------------

  // A class-4 handling after the resend check found no record file.
  DWORD FaultCode() {
    forceFault_ = true;
    return P::PRT_REQ_ICTL;
  }

  // Judges the reply in the work area's buffer. A Go() outcome hands control back to NextStep with
  // whatever is in pending_, while a Done() outcome ends the run.
  Outcome Evaluate(DWORD code) {
    if (forceFault_) {
      forceFault_ = false;
      return Fault();
    }
    const P::PrtParser parse = P::PrtParserOf(code);
    P::NP_REPLY reply;
    const std::span<const std::uint8_t> buf(j_.WorkArea.ReplyBuffer);
    const int pr = parse ? parse(buf, reply, j_.ReplyLength) : -1;
    if (pr < 0 || !parse) return Undecodable(code, pr);
    // Printer information is recognised by its exact length and has to be taken out before
    // LocalDecodeItems, which would read the block as tagged items.
    if ((js_.Pending & Pending::PrinterInfoWanted) && reply.DataLength == P::NP_PRTINFO_SIZE) {
      P::PrtParsePrtInfo(reply.DataPart(), j_.WorkArea.PrtInfo, reply.DataLength);
      js_.Pending &= ~Pending::PrinterInfoWanted;
      js_.SessionFlags |= SessionFlags::Started;  // the job's PCODE is to be checked
      ResetAutoRetry(js_, 2);
      return Go();
    }
    // The reply to a release only has to be parseable; its items and sense words are not looked
    // at.
    if (code == P::PRT_REQ_RELS) return Go();
    LocalDecodeItems(port_, reply, false);
    j_.WorkArea.PrevStatus = j_.WorkArea.Status;
    j_.WorkArea.PrevCounters = j_.WorkArea.Counters;
    if (code == P::PRT_REQ_CLOS) return Go();
    ReplyClass cls = ReplyClass::Normal;
    // The sense words are judged only when this flag bit is set; without it the reply is normal
    // whatever they hold.
    if (reply.FlagInfo & 0x20000000u) {
      bool clears = false;
      cls = ClassifySense(reply.ReplyFlag1, reply.ReplyFlag2, &clears);
      // The session is over on the device's side, so the Fault handling that follows sends neither
      // a close nor a release.
      if (clears) js_.SessionFlags &= ~(SessionFlags::FileOpen | SessionFlags::Assigned);
    }
    j_.WorkArea.ReplyFlag1 = reply.ReplyFlag1;
    j_.WorkArea.ReplyFlag2 = reply.ReplyFlag2;
    // The reply's status, purge byte and detail bytes go to the sender
    // record: the operator's wait judges the printer by them.
    SetReplyNoticeData(port_, static_cast<int>(cls), reply, reply.ReplyFlag2);
    switch (cls) {
      case ReplyClass::Normal: return Printing(code);
      case ReplyClass::Busy: return Busy(code);
      case ReplyClass::Error: return ErrorConversation(false);
      case ReplyClass::Operator: return ErrorConversation(true);
      case ReplyClass::Fault: return Fault();
      case ReplyClass::Undecodable: return Undecodable(code, pr);
      // Bit5 and Bit7 start no conversation here; the pending steps simply go on.
      default: return Go();
    }
  }

  Outcome Printing(DWORD code) {
    // Data went to the printer: a retry of its errors starts again.
    if (code == P::PRT_REQ_WRT) ResetAutoRetry(js_, 1);
    // An answer of hold ends the job only where the port's setting is 1; otherwise printing
    // continues.
    if (PpnSendStatus(port_, NoticeStatus::PrintingSpaced) == NoticeResult::AnsweredHold &&
        port_->Port().PpnPrintingHold == 1)
      return Done(0);
    return Go();
  }

  // Polls the device once and evaluates the answer at once. Rtry is a bit, so many busy replies in
  // a row still leave a single retry, which NextStep sends before any other step.
  Outcome Busy(DWORD code) {
    if (JobDeleting(port_)) return Done(0);
    if (Printing(code).done) return Done(0);
    // The printer is polled no more often than every 500 ms.
    const DWORD since = GetTickCount() - lastPoll_;
    if (since < kPollSpacingMs) Sleep(kPollSpacingMs - since);
    lastPoll_ = GetTickCount();
    if (!Exchange(P::PRT_REQ_ICTL, LocalIctl::Poll10)) return Done(0);
    js_.SessionFlags &= ~kMessageActive;
    pending_ |= Step::Rtry;
    return Evaluate(P::PRT_REQ_ICTL);
  }

  // operatorNeeded tells the two classes apart: when true, a recovered printer is initialised and
  // opened again; when false, a retry is enough. The conversation ends without a decision, with
  // one, or because the printer recovered.
  Outcome ErrorConversation(bool operatorNeeded) {
    if (operatorNeeded) j_.Io.PendingLength = 0;
    js_.SessionFlags |= kMessageActive;
    SetRestartPages(port_);
    ClearKey(port_);
    MapError(port_);
    const ConverseXferResult r = PrtMsgConverseXfer(port_);
    if (r == ConverseXferResult::NoDecision) {
      js_.SessionFlags &= ~kMessageActive;
      return Done(0);
    }
    if (r == ConverseXferResult::Decided) {
      if (operatorNeeded) js_.SessionFlags &= ~kMessageActive;
      DWORD& d = js_.Decision;
      if (d == Decision::ContinueAfterRestart) d = Decision::RestartFromPage;
      if (d == Decision::Hold || d == Decision::Delete) return Done(0);
      if (d != Decision::Continue && d != Decision::RestartFromPage && d != Decision::RestartFromPage5) return Done(0);
      // The job goes on with initialise, open and resend check on the same assignment. If the
      // operator switched printers, the full set 0x1FB takes its place, as the device must then be
      // closed and released first.
      pending_ = 0x161;
      if (js_.Switched == 1) {
        js_.Switched = 0;
        pending_ = 0x1FB;
      }
      return Go();
    }
    // The printer came back by itself: the last poll's reply is evaluated.
    if (js_.Decision == Decision::ContinueAfterRestart) js_.Decision = Decision::RestartFromPage;
    if (operatorNeeded) {
      pending_ = 0x161;
    } else {
      js_.SessionFlags &= ~kMessageActive;
      // Adds to the set instead of replacing it, so steps that were waiting when the error came
      // still run after the retry.
      pending_ |= Step::Rtry;
    }
    return Evaluate(P::PRT_REQ_ICTL);
  }

  // The message is mapped and the event logged before the close and release, because their
  // exchanges reuse the same reply buffer and the close's reply is decoded into the same status
  // fields.
  Outcome Fault() {
    j_.Io.PendingLength = 0;
    ClearKey(port_);
    MapError(port_);
    const DWORD msg = port_->MsgRec->Word(SndMsgOfs::ErrKind);
    // A different message number starts the retry counts of both kinds from 0, so one fault does
    // not inherit the tries of another.
    if (js_.RetryMsgNo != msg) ResetAutoRetry(js_, 3);
    // A fault whose automatic retry is running was reported when it began.
    const PortSetting& ps = port_->Port();
    const bool retrying = ((ps.ExAutoRetry3020 & 0x10) && js_.RetryCount3020 != 0) ||
                          (msg == 3000 && (ps.ExAutoRetry3000 & 1) && js_.RetryCount3000 != 0) ||
                          (msg == 2000 && (ps.ExAutoRetry3020 & 1) && js_.RetryCount3020 != 0);
    if (!retrying) {
      DWORD err = 0;
      WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent400, 0, 3, j_.ReplyLength > P::NP_HEADER_SIZE ? j_.ReplyLength - 64 : 0,
                  port_->EventStrings + 1, j_.WorkArea.ReplyBuffer.data() + P::NP_HEADER_SIZE, &err);
    }
    if (js_.SessionFlags & SessionFlags::FileOpen) {
      js_.SessionFlags &= ~SessionFlags::FileOpen;
      if (!Exchange(P::PRT_REQ_CLOS, 0)) return Done(0);
      // A second Machine with no steps of its own evaluates the close's reply. Its 0 means the job
      // has to end, so the release and the operator message are then left out.
      if (LocalPrtRunCommand(port_, P::PRT_REQ_CLOS) == 0) return Done(0);
    }
    if (js_.SessionFlags & SessionFlags::Assigned) {
      js_.SessionFlags &= ~SessionFlags::Assigned;
      if (!Exchange(P::PRT_REQ_RELS, 0)) return Done(0);
      if (LocalPrtRunCommand(port_, P::PRT_REQ_RELS) == 0) return Done(0);
    }
    // Taken only now, since the reply to the close may have added printed pages.
    SetRestartPages(port_);
    if (PrtMsgConverse(port_) != ConverseResult::Decided) return Done(0);
    if (js_.Switched == 1) js_.Switched = 0;
    const DWORD d = js_.Decision;
    if (d == Decision::Continue || d == Decision::RestartFromPage || d == Decision::RestartFromPage5)
      return Dispatch(LocalRun::Restart);
    return Done(0);
  }

  // Reports message 4010 with a key made of the request code and the parser's result. Earlier
  // pending marks and the old decision are cleared first, so that what is tested afterwards comes
  // from this conversation.
  Outcome Undecodable(DWORD code, int parserResult) {
    j_.Io.PendingLength = 0;
    SetRestartPages(port_);
    SndMsgRec& rec = *port_->MsgRec;
    rec.SetWord(SndMsgOfs::ErrKind, 4010);
    rec.SetWord(SndMsgOfs::SubKind, 0);
    port_->Conn.SockError = 0;
    js_.Pending = 0;
    js_.Decision = 0;
    ClearKey(port_);
    char key[24];
    // Code 3 with parser result -2 gives 0003-0002. Two ints of at most 11 characters, the hyphen
    // and the terminator just fit in 24 bytes.
    std::snprintf(key, sizeof key, "%04d-%04d", static_cast<int>(code), -parserResult);
    CopyText(rec.Text(SndMsgOfs::DetailCode), 16, ktr::mon::Fmt("%s", key));
    if (PrtMsgConverse(port_) == ConverseResult::Decided &&
        (js_.Decision == Decision::Continue || js_.Decision == Decision::RestartFromPage ||
         js_.Decision == Decision::RestartFromPage5))
      return Dispatch(LocalRun::Restart);
    // Finish adds the abort mark to this one when it sees the 0.
    js_.Pending |= Pending::ConnectionBroken;
    return Done(0);
  }

  PortInfo* port_;
  JobState& js_;
  LocalJobState& j_;
  DWORD pending_ = 0;
  DWORD lastPoll_ = 0;
  bool forceFault_ = false;
};

}  // namespace

// The first tests give a provisional class, which bit 30 of f2 replaces by one judged from both
// words. Bits 7 and 5 come last and override the class, bit 5 over bit 7, except where a fault has
// already returned. Callers pass the reply's ReplyFlag1 as f2 and ReplyFlag2 as f3, and clear the
// open and assigned flags when clearsSession comes back true.
ReplyClass ClassifySense(std::uint32_t f2, std::uint32_t f3, bool* clearsSession) {
  *clearsSession = false;
  ReplyClass cls = ReplyClass::Normal;
  if (Bit(f2, 8)) cls = ReplyClass::Fault;
  if (f2 & 0x3000) cls = ReplyClass::Fault;
  // Busy needs bit 31 to be the only one set; one more bit makes it something else.
  if (f2 == 0x80000000u) cls = ReplyClass::Busy;
  if (Bit(f2, 30)) {
    if ((Bit(f2, 10) && (Bit(f3, 26) || Bit(f3, 27))) || (Bit(f2, 12) && Bit(f3, 27))) return ReplyClass::Fault;
    if (Bit(f2, 8) && Bit(f3, 26)) {
      *clearsSession = true;
      return ReplyClass::Fault;
    }
    // Tested before bit 24 of f3, so Operator wins over Error when both apply. With f2 at
    // 0x40000800 and f3 at 0x04000000, bits 30 and 11 meet bit 26 and the class is Operator.
    if ((Bit(f2, 17) || Bit(f2, 11)) && Bit(f3, 26))
      cls = ReplyClass::Operator;
    else if (Bit(f3, 24))
      cls = ReplyClass::Error;
    else if (Bit(f3, 26))
      cls = ReplyClass::Operator;
    else
      return ReplyClass::Fault;
  } else if (cls == ReplyClass::Fault) {
    return cls;
  }
  if (Bit(f2, 7)) cls = ReplyClass::Bit7;
  if (Bit(f2, 5)) cls = ReplyClass::Bit5;
  return cls;
}

// Two separate tables, chosen by is836E, turn a status code and its detail bytes into a message.
// False means that the table has no message for the combination. In the second table d1 is mostly
// compared with characters, such as '3', while d2 stays a plain number.
bool MapDevStatus(bool is836E, std::uint16_t code, std::uint8_t d1, std::uint8_t d2, bool startPending,
                  bool* start0403Seen, DevErrorMessage* out) {
  *out = {};
  // Returns true so that a case can fill the result and leave in one statement.
  auto set = [&](DWORD msg, DWORD sub = 0) {
    out->Message = msg;
    out->SubNumber = sub;
    return true;
  };
  if (is836E) {
    switch (code) {
      case 0x0403:
        // The first 0x0403 after the flag was set gives 1002 and uses the flag up; the next one
        // gives 1001.
        if (*start0403Seen) {
          *start0403Seen = false;
          return set(1002);
        }
        return set(1001);
      case 0x15A9:
        if (d2 == 1) return set(1010, 11);
        if (d2 == 2) return set(1010, 12);
        if (d2 == 3) return set(1011);
        return false;
      case 0x1A58: {
        // Only the upper half of d2 counts: 0x23 becomes 0x20 and gives sub-number 2. Values
        // outside 0x10 to 0x4F give 0.
        const std::uint8_t h = d2 & 0xF0;
        return set(1067, h == 0x10 ? 1 : h == 0x20 ? 2 : h == 0x30 ? 3 : h == 0x40 ? 4 : 0);
      }
      case 0x2C00: return set(4000);
      case 0x3600: return set(1030);
      case 0x36A2:
        if (d1 == 0x0F && d2 == 0x04) return set(1080, 4);
        return false;
      case 0x3A00: {
        if (d1 != 0x01 && d1 != 0x91) return false;
        const std::uint8_t h = d2 & 0xF0;
        // The same split with other sub-numbers: d1 0x91 with d2 0x15 gives message 1061,
        // sub-number 5.
        const DWORD sub = h == 0x00 ? 9 : h == 0x10 ? 5 : h == 0x20 ? 6 : h == 0x30 ? 7 : h == 0x40 ? 8 : 0;
        return set(d1 == 0x01 ? 1060 : 1061, sub);
      }
      case 0x3B05: return set(1020);
      case 0x3BA6: return set(2033);
      case 0x40A0: return set(d1 == 0xDA ? 4000 : 5000);
      // The same status has two readings: 1002 while a start is still pending and 2000 at any
      // other time.
      case 0x5000: return set(startPending ? 1002 : 2000);
      default: return false;
    }
  }
  switch (code) {
    case 0x0401: return set(1120, d1 == 'B' ? 2 : 0);
    case 0x0403: return set(d1 == '9' ? 1010 : 1001);
    case 0x0500: return set(2000);
    case 0x3A00:
      switch (d1) {
        case '3': return set(d2 == 2 ? 1073 : 1060);
        case '5': return set(1029);
        case '6': return set(d2 == 2 ? 1027 : d2 == 3 ? 1074 : 1068);
        case '7': return set(1025);
        case '8': return set(d2 == 2 ? 1027 : 1068);
        case 'H': return set(d2 == 2 ? 1075 : 1120);
        default: return set(1060);
      }
    case 0x3B05: return set(d1 == 'F' ? 1024 : 1020);
    case 0x40A0:
      if (d1 == '0') return set(2000);
      if (d1 == '?') return set(3010);
      if ((d1 == '_' || d1 == 0xFA) && startPending) return set(1002);
      return set(5000);
    default: return false;
  }
}

// The mask bits can be combined: 3 clears both sets of counts and leaves RetryMsgNo, which needs
// bit 16.
void ResetAutoRetry(JobState& js, DWORD mask) {
  if (mask & 1) js.RetryCount3020 = js.LastShown3020 = js.Shown3020 = 0;
  if (mask & 2) js.RetryCount3000 = js.LastShown3000 = js.Shown3000 = 0;
  if (mask & 16) js.RetryMsgNo = 0;
}

// Without a job, its kind or a sender record it returns 0 and sets no abort mark. Each call builds
// a new Machine, so no pending steps carry over from one command to the next; Fault relies on this
// when it calls back in here.
DWORD LocalPrtRunCommand(PortInfo* port, DWORD code) {
  if (!port->Job || !port->Job->Kind || !port->MsgRec) return 0;
  Machine m(port);
  return m.Run(code);
}

// Judges one reply without a conversation or further requests, for the close step. It returns 0
// when the reply cannot be parsed, 1 when nothing is wrong or the device is busy, 2 for a fault, 3
// to 5 for other conditions and 6 when bit 7 or 5 of the first sense word is set.
int LocalPrtEvalReply(PortInfo* port, DWORD code) {
  if (code > 5) return 0;
  LocalJobState& j = JobOf(port);
  const P::PrtParser parse = P::PrtParserOf(code);
  P::NP_REPLY reply;
  if (!parse || parse(std::span<const std::uint8_t>(j.WorkArea.ReplyBuffer), reply, j.ReplyLength) < 0) return 0;
  LocalDecodeItems(port, reply, true);
  int result = 1;
  if (reply.FlagInfo & 0x20000000u) {
    const std::uint32_t f2 = reply.ReplyFlag1, f3 = reply.ReplyFlag2;
    // Has to be read after decoding and before PrevStatus is overwritten below: 4 means the device
    // repeats its last status, 3 that the status is new.
    const int base = j.WorkArea.Status == j.WorkArea.PrevStatus ? 4 : 3;
    int r = 0;
    int immediate = 0;
    if (f2 & 0x3000) r = 4;
    if (f2 == 0x80000000u) r = 1;
    int b = base;
    if (Bit(f2, 30)) {
      if ((Bit(f2, 10) && (Bit(f3, 26) || Bit(f3, 27))) || (Bit(f2, 12) && Bit(f3, 27))) {
        immediate = 2;
      } else if (Bit(f2, 8) && Bit(f3, 26)) {
        // Only the open mark is dropped here; the assigned mark stays, unlike in the callers of
        // ClassifySense.
        port->State.SessionFlags &= ~SessionFlags::FileOpen;
        immediate = 2;
      } else if (!((Bit(f2, 17) || Bit(f2, 11)) && Bit(f3, 26)) && Bit(f3, 24)) {
        r = 2;
      } else if (!Bit(f3, 26)) {
        r = 4;
      } else {
        r = 3;
        // An operator condition with a repeated status is told apart as 5; with a new status it
        // stays 3.
        if (b == 4) b = 5;
      }
    }
    if (immediate) {
      result = immediate;
    } else {
      // Bits 7 and 5 cannot override a fault. With f2 at 0x40000080 and f3 at 0x01000000, r is
      // first 2, then 6, and the result 6 makes the close step add ChgPrt.
      if (r != 4) {
        if (Bit(f2, 7)) r = 6;
        if (Bit(f2, 5)) r = 7;
      }
      result = r == 1 ? 1 : r == 4 ? 2 : (r == 6 || r == 7) ? 6 : b;
    }
  }
  j.WorkArea.PrevStatus = j.WorkArea.Status;
  j.WorkArea.PrevCounters = j.WorkArea.Counters;
  return result;
}

// Waits until the device is no longer busy after an open or a control request. A return of 1 says
// only that the wait is over, as error classes give it too; 0 means an unsuitable code, a deleted
// job or a failure.
DWORD LocalPrtEndCheck(PortInfo* port, DWORD code) {
  if (code != P::PRT_REQ_OPEN && code != P::PRT_REQ_ICTL) return 0;
  LocalJobState& j = JobOf(port);
  JobState& js = port->State;
  bool rtry = false;
  DWORD lastPoll = GetTickCount();
  for (int guard = 0; guard < 10000; ++guard) {
    const P::PrtParser parse = P::PrtParserOf(code);
    P::NP_REPLY reply;
    if (parse(std::span<const std::uint8_t>(j.WorkArea.ReplyBuffer), reply, j.ReplyLength) < 0) {
      js.Pending |= Pending::AbortJob;
      return 0;
    }
    LocalDecodeItems(port, reply, false);
    ReplyClass cls = ReplyClass::Normal;
    if (reply.FlagInfo & 0x20000000u) {
      bool clears = false;
      cls = ClassifySense(reply.ReplyFlag1, reply.ReplyFlag2, &clears);
      if (clears) js.SessionFlags &= ~(SessionFlags::FileOpen | SessionFlags::Assigned);
    }
    j.WorkArea.PrevStatus = j.WorkArea.Status;
    j.WorkArea.PrevCounters = j.WorkArea.Counters;
    if (cls == ReplyClass::Busy) {
      // A job paused or deleted by a decision during the wait is polled on, even though the
      // spooler may already show it as deleting.
      if (js.Decision != Decision::PausedDuringWait && js.Decision != Decision::DeletedDuringWait && JobDeleting(port)) {
        js.Pending |= Pending::AbortJob;
        return 0;
      }
      const DWORD since = GetTickCount() - lastPoll;
      if (since < kPollSpacingMs) Sleep(kPollSpacingMs - since);
      lastPoll = GetTickCount();
      if (!LocalPrtSendRecv(port, P::PRT_REQ_ICTL, LocalIctl::Poll10)) {
        js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
        return 0;
      }
      js.SessionFlags &= ~kMessageActive;
      rtry = true;
      code = P::PRT_REQ_ICTL;
      continue;
    }
    // A normal reply after polling is not yet the end: one Rtry is sent and its reply goes through
    // the same loop. If that is normal as well, rtry is now false and the function returns 1.
    if (cls != ReplyClass::Normal || !rtry) return 1;
    rtry = false;
    if (!LocalPrtSendRecv(port, P::PRT_REQ_ICTL, LocalIctl::Rtry)) {
      js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
      return 0;
    }
    code = P::PRT_REQ_ICTL;
  }
  // Reached when the rounds are used up; with 500 ms between polls, a device that stays busy gets
  // there after about 5000 seconds.
  js.Pending |= Pending::AbortJob;
  return 0;
}

}  // namespace ktr::local
