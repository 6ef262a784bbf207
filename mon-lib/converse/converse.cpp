// The operator conversation loops. Each send uses a fresh mapping of the
// port's record; the sender answers in the mapping's Reply field, which the
// loop reads every pass while it also watches the spooler's job and, with
// automatic retry on, its own clock. The exchanging loop keeps polling the
// printer meanwhile and ends when the printer is in order again; the poll
// loop asks the printer for its status every three minutes.
#include "mon-lib/converse/converse.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "mon-lib/conn/conn.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/kind.h"
#include "mon-lib/msgtext/msgtext.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/sndmsg/sndmsg.h"
#include "mon-lib/trace.h"
#include "platform/base/time.h"
#include "platform/net/net.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/stopping.h"
#include "platform/spooler/winspool.h"

namespace ktr::mon {
namespace {

namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;
using ktr::sndmsg::IsListedReply;
using ktr::sndmsg::MsgReplyCode;

constexpr DWORD R(MsgReplyCode c) { return static_cast<DWORD>(c); }

enum class LoopKind { Count, Exchange, Poll };

// The poll loop's status exchange with the printer.
constexpr DWORD kPollLoopStatusMs = 180000;
// A message whose sender is gone is raised again after this pause.
constexpr DWORD kReraisePauseMs = 5000;

// The port's kind engine (none in a bare library).
KindEngine* EngineOrNone(PortInfo* port) { return port->Engine ? port->Engine : Engine(); }

// How the exchanging loop polls the port's printer (the kind's way, else
// the POLL of the normal wait in each pass, judged by the decoder).
KindEngine::ConversePoll PollOf(PortInfo* port) {
  KindEngine* engine = EngineOrNone(port);
  return engine ? engine->ConversePollOf(*port) : KindEngine::ConversePoll{protocol::NP_ICTL_POLL, 0};
}
int JudgePoll(PortInfo* port) {
  KindEngine* engine = EngineOrNone(port);
  return engine ? engine->JudgeConversePoll(*port) : PrtDecodeReply(port, protocol::PRT_REQ_ICTL);
}

// The kind's own conversation steps, or none.
const ConverseSteps* StepsOf(PortInfo* port) {
  KindEngine* engine = EngineOrNone(port);
  return engine ? engine->ConverseKindSteps() : nullptr;
}
bool SendPoll(PortInfo* port, DWORD subCode) {
  const ConverseSteps* k = StepsOf(port);
  return k && k->SendPoll ? k->SendPoll(port, subCode) : PrtSendRequest(port, protocol::PRT_REQ_ICTL, subCode);
}
bool ReceivePollReply(PortInfo* port) {
  const ConverseSteps* k = StepsOf(port);
  return k && k->ReceiveReply ? k->ReceiveReply(port) : PrtReceiveReply(port);
}
// The printer link's close and connect, the kind's way.
void Socket(PortInfo* port, DWORD operation) {
  KindEngine* engine = EngineOrNone(port);
  if (engine)
    engine->JobCtlSocketTransfer(*port, operation);
  else
    PrtSocketTransfer(port, operation);
}

// ---- messages asked, per port -----------------------------------------------------

// The ports' lists of the messages asked are read by other threads than the
// conversation's (a test, a diagnosis): one lock for all of them.
std::mutex& AskedMutex() {
  static std::mutex m;
  return m;
}
void NoteAsked(PortInfo* port, DWORD msg) {
  std::lock_guard lock(AskedMutex());
  std::deque<DWORD>& asked = port->MessagesAsked;
  if (asked.size() >= kMessagesAskedKept) asked.pop_front();
  asked.push_back(msg);
}

// The release delay keeps the printer conversation open between jobs.
bool KeptOpen(PortInfo* port) { return ContSendActive(port); }

// The page before the resume page, as the operator's page figures say it,
// held inside the job: a page before the first (0, or what a subtraction
// below 0 would wrap to) resumes at the first page.
DWORD PageBefore(std::int64_t page) { return page < 0 ? 0 : page > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(page); }

// ---- automatic retry -------------------------------------------------------------

struct RetryPlan {
  bool on = false;
  DWORD msgDisp = 0;
  DWORD limit = 0;
  DWORD interval = 0;      // seconds
  DWORD dispInterval = 0;  // minutes
  DWORD* counter = nullptr;
  DWORD* lastShown = nullptr;
  DWORD* shown = nullptr;
  DWORD mask = 0;
};

RetryPlan CountLoopPlan(PortInfo* port) {
  JobState& js = port->State;
  const PortSetting& ps = port->Port();
  const CommonSetting& cs = port->Common();
  SndMsgRec& rec = *port->MsgRec;
  const DWORD errKind = rec.Word(Ofs::ErrKind);
  if (js.RetryMsgNo != errKind) {
    js.RetryCount3000 = js.RetryCount3020 = 0;
    js.LastShown3000 = js.LastShown3020 = 0;
    js.Shown3000 = js.Shown3020 = 0;
    js.RetryMsgNo = errKind;
  }
  RetryPlan plan;
  const WORD btn = rec.Half(Ofs::BtnPtn);
  if (errKind == 3000) {
    plan.on = ps.ExAutoRetry3000 == 1 || cs.AutoContinueON == 1;
    plan.msgDisp = ps.ExAutoRetry3000MsgDisp;
    plan.limit = ps.ExAutoRetry3000Times;
    plan.interval = ps.ExAutoRetry3000Interval;
    plan.dispInterval = ps.ExAutoRetry3000MsgDispInterval;
    plan.counter = &js.RetryCount3000;
    plan.lastShown = &js.LastShown3000;
    plan.shown = &js.Shown3000;
    plan.mask = 2;
  } else if (errKind == 3020 || errKind == 2000 ||
             ((ps.ExAutoRetry3020 & 0x10) && btn != 1 && btn != 4 && btn != 9)) {
    plan.on = (ps.ExAutoRetry3020 & 1) || cs.AutoContinueON == 1;
    plan.msgDisp = ps.ExAutoRetry3020MsgDisp;
    plan.limit = ps.ExAutoRetry3020Times;
    plan.interval = ps.ExAutoRetry3020Interval;
    plan.dispInterval = ps.ExAutoRetry3020MsgDispInterval;
    plan.counter = &js.RetryCount3020;
    plan.lastShown = &js.LastShown3020;
    plan.shown = &js.Shown3020;
    plan.mask = 4;
    if (plan.on && errKind == 3020) js.SessionFlags |= SessionFlags::Retry3020;
  }
  if (!plan.on) return RetryPlan{};
  plan.mask &= ps.MsgAction;
  return plan;
}

void ReportRetryEnd(PortInfo* port, const char* format) {
  const SndMsgRec& rec = *port->MsgRec;
  char text[32];
  std::snprintf(text, sizeof text, format, static_cast<int>(rec.Word(Ofs::ErrKind)),
                static_cast<int>(rec.Word(Ofs::SubKind)));
  const std::vector<std::byte> data = TextBlock(text, 16);
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent301, 0, 3, static_cast<DWORD>(data.size()), port->EventStrings + 1,
              data.data(), nullptr);
}

// A message that did not reach anybody: event 500 or 502 by the linkage
// (FormatProcText), with the sender's launch area as data.
void ReportLaunch(PortInfo* port, SndMsgRec& view) {
  const auto* launch = reinterpret_cast<const std::byte*>(view.Bytes + Ofs::LaunchArea);
  FormatProcText(port, std::span<const std::byte>(launch, Width::LaunchArea), &view);
}

// The notice receiver is told of the message at once (the spacing of
// notices does not hold it back): true when it takes charge of the job.
bool ReceiverTakesJob(PortInfo* port) {
  port->NoticeState.LastNoticeTick -= kNoticeSpacingMs;
  return PpnSendWarning(port) == NoticeResult::AnsweredHold;
}

// ---- one conversation ----------------------------------------------------------------

class Conversation {
 public:
  Conversation(PortInfo* port, LoopKind kind) : port_(port), js_(port->State), rec_(*port->MsgRec), kind_(kind) {}

  // The loop's result (see the routines).
  int Run() {
    const int result = Loop();
    if (reopen_) {
      // The exchanging loop ended by a hold, a delete or the spooler's
      // restart: the printer conversation begins anew, so that the printer
      // drops what it holds of the job (data it purged, a condition) with
      // the old connection and the job's end goes over the new one. A
      // printer that cannot be reached again leaves the connection broken
      // (Pending 0x4) without a message, for the job's end to see.
      pollOut_ = false;
      Socket(port_, PRT_SOCK_CLOSE);
      Socket(port_, PRT_SOCK_CONNECT);
    }
    // A POLL still out: its reply is taken, so that the next request's
    // reply is not mistaken for it; a printer that cannot give it loses the
    // connection.
    if (pollOut_) {
      pollOut_ = false;
      const DWORD error = port_->Conn.SockError;
      if (error != 0 || !ReceivePollReply(port_)) {
        Socket(port_, PRT_SOCK_CLOSE);
        port_->Conn.SockError = error != 0 ? error : port_->Conn.SockError;
      }
    }
    return result;
  }

 private:
  enum class Step { Wait, SendAgain, End };

  SndMsgRec& View() { return *map_.Rec(); }
  bool KeepWaitingWithoutSender() const {
    const bool exchangeKeeps = kind_ == LoopKind::Exchange && retryAllowed_ && port_->Port().ExAutoRetryMsgDisp == 3;
    const ConverseSteps* k = StepsOf(port_);
    const bool jobCntKeeps = !(k && k->IgnoresMsgJobCnt) && port_->Common().MsgJobCnt != 2;
    return plan_.msgDisp == 3 || exchangeKeeps || jobCntKeeps || fast1110_;
  }
  int Ended(int result) {
    map_.Sender = ktr::Process();
    map_.Release();
    return result;
  }
  int Decided() { return kind_ == LoopKind::Exchange ? 2 : 1; }
  // Tells a sender that is still up to withdraw its message. A cancel
  // program that cannot be started is reported (event 500 or 502 with the
  // launch area: stage 2, code 100 and the error), and the sender, whose message
  // then has no way back, is ended, so that the conversation ends (a job
  // deleted, the spooler stopping) without waiting for the operator.
  void Cancel() {
    if (!started_ || StartCanProcess(map_)) return;
    ReportLaunchFailure("Cancel", View().Word(Ofs::LaunchCode));
    if (map_.Sender.Valid() && !map_.Sender.HasEnded()) {
      map_.Sender.Terminate(LaunchCode::NoAnswer);
      map_.Sender.Wait(5000);
    }
  }
  // A program of the message that could not be started: the trace line
  // "<what> failed code:<code> err:<error>" and the event of a message that
  // reached nobody, with the launch area.
  void ReportLaunchFailure(const char* what, DWORD code) {
    char line[64];
    std::snprintf(line, sizeof line, "%s failed code:%u err:%u   ", what, static_cast<unsigned>(code),
                  static_cast<unsigned>(View().Word(Ofs::LaunchError)));
    TrcOut(port_, line);
    ReportLaunch(port_, View());
  }
  // The sender has answered: it is given the wait bound to end, then let go.
  void AwaitSenderEnd() {
    if (map_.Sender.Valid()) {
      if (map_.Sender.Wait(SenderWaitBound()) != WAIT_OBJECT_0) {
        map_.Sender.Terminate(LaunchCode::NoAnswer);
        map_.Sender.Wait(5000);
      }
      map_.Sender = ktr::Process();
    }
    View().SetWord(Ofs::SndProcess, 0);
  }
  // Starts the sender for the mapped message: Wait when the wait may
  // begin, SendAgain for the ordinary way after an application message,
  // End when the failure ends the conversation.
  int Loop();
  Step StartSender();
  Step Send();
  Step OnReply(DWORD reply);
  // The page to resume from; with `takeAddress` the operator's new printer
  // address in the view (when given) goes to the kind engine as well.
  void SetResumePage(DWORD value, bool takeAddress, DWORD reply);
  DWORD PageByKind();
  void ApplyShownFlag();
  // The exchanging loop's look at the printer: -1 to go on, else the loop's result.
  int PrinterStep();
  // Shows the message again in the running send (the exchanging loop).
  void ShowAgain();
  // The poll loop's status exchange: false when the printer is lost.
  bool PollStatus();
  // The message of the exchanging loop has lost its sender: nobody has it
  // up, and a printer that lost the job's data does not come back by
  // itself, so the message is raised again (a new sender) after a pause.
  void MessageLost() {
    reraise_ = true;
    lostAt_ = GetTickCount();
  }
  void RaiseAgainWhenDue();
  // The exchanging loop's endings run AdvanceResendPage.
  void Advance() {
    if (kind_ == LoopKind::Exchange) AdvanceResendPage(port_, copyIndex_);
  }

  PortInfo* port_;
  JobState& js_;
  SndMsgRec& rec_;
  LoopKind kind_;
  SndMsgMap map_;
  RetryPlan plan_;
  bool show_ = true;
  bool heldBack_ = false;
  bool started_ = false;
  bool repeatMark_ = false;
  bool withoutSender_ = false;
  // Warning 1110 with the fast continue: the tick of the send, while remembered.
  bool fast1110_ = false;
  bool tickRemembered_ = false;
  DWORD sentTick_ = 0;
  DWORD rememberedRestart_ = 0;
  DWORD waitStart_ = 0;
  DWORD senderStart_ = 0;
  int result_ = 0;
  // The exchanging loop: its automatic retry, the printer's reply awaited,
  // a result 5 seen, the start of its wait.
  bool retryAllowed_ = false;
  // The exchanging loop's message lost with its sender (or its service):
  // raised again once the pause since the loss has passed.
  bool reraise_ = false;
  DWORD lostAt_ = 0;
  bool pollOut_ = false;
  // The exchanging loop's ending closes and reopens the printer connection.
  bool reopen_ = false;
  bool seen5_ = false;
  DWORD loopStart_ = 0;
  DWORD lastExchange_ = 0;
  DWORD copyIndex_ = 0;
};

Conversation::Step Conversation::StartSender() {
  DWORD code = 0;
  const bool r = StartSndProcess(map_, &code, port_);
  // A sender whose message was under way and went with its service before
  // its first result was looked at ends with a failure, but its reply word
  // says what happened: that reply is the wait's, as for a sender seen up.
  const bool wentWithService = !r && View().Word(Ofs::Reply) == R(MsgReplyCode::BaseProcessGone);
  if (r || wentWithService || ktr::sndmsg::IsInterimLetter(static_cast<std::int32_t>(code))) {
    started_ = true;
    senderStart_ = GetTickCount();
    // A sender that is up with 'J' still lets the warning pass at once.
    if (code != 74) tickRemembered_ = false;
    return Step::Wait;
  }
  if (View().Byte(Ofs::AplMsg) & 1) {
    if (kind_ == LoopKind::Exchange) {
      // The exchanging loop goes on without a sender.
      View().SetByte(Ofs::AplMsg, View().Byte(Ofs::AplMsg) & ~1u);
      View().SetWord(Ofs::Reply, R(MsgReplyCode::Continue));
      retryAllowed_ = true;
      return Step::Wait;
    }
    map_.Release();
    rec_.SetByte(Ofs::AplMsg, rec_.Byte(Ofs::AplMsg) & ~1u);
    return Step::SendAgain;
  }
  if (KeepWaitingWithoutSender()) {
    AwaitSenderEnd();
    withoutSender_ = true;
    if (kind_ == LoopKind::Exchange) retryAllowed_ = true;
    if (kind_ == LoopKind::Poll && !(port_->Port().PrivateFunc & 0x40000))
      View().SetWord(Ofs::Reply, R(MsgReplyCode::Continue));
    return Step::Wait;
  }
  ReportLaunchFailure("Sender", code);
  map_.Release();
  result_ = 0;
  return Step::End;
}

Conversation::Step Conversation::Send() {
  started_ = false;
  withoutSender_ = false;
  rememberedRestart_ = rec_.Word(Ofs::RestartPage);
  const bool limitReached = plan_.on && plan_.limit != 0 && *plan_.counter >= plan_.limit;
  if (!SetupSndMsgMap(map_, port_)) {
    result_ = 0;
    return Step::End;
  }
  View().SetWord(Ofs::DeliveryState, ktr::sndmsg::kDeliveryPending);
  if (repeatMark_) View().SetHalf(Ofs::NonNMsg, 1);
  View().SetWord(Ofs::SndProcess, 0);
  waitStart_ = GetTickCount();
  if (fast1110_) {
    sentTick_ = waitStart_;
    tickRemembered_ = true;
  }
  if (limitReached) {
    // The automatic continues are used up: the job is held, nobody is asked.
    View().SetWord(Ofs::Reply, R(MsgReplyCode::Hold));
    if (port_->Port().MsgPrtEnd == 1) js_.SessionFlags |= SessionFlags::RetryOutEndMsg;
    ReportRetryEnd(port_, "CntOver %04d-%02d");
    return Step::Wait;
  }
  if (!show_ || heldBack_) {
    if (kind_ == LoopKind::Exchange) retryAllowed_ = true;
    return Step::Wait;
  }
  return StartSender();
}

void Conversation::ShowAgain() {
  if (!show_ || heldBack_ || started_) return;
  if (retryAllowed_ && (port_->Port().MsgAction & 1) && View().Word(Ofs::DeliveryState) == 0)
    View().SetHalf(Ofs::NonNMsg, 1);
  View().SetWord(Ofs::Reply, 0);
  View().SetWord(Ofs::DeliveryState, ktr::sndmsg::kDeliveryPending);
  DWORD code = 0;
  if (StartSndProcess(map_, &code, port_) || ktr::sndmsg::IsInterimLetter(static_cast<std::int32_t>(code))) {
    started_ = true;
    senderStart_ = GetTickCount();
    return;
  }
  // A failed start leaves the loop without a sender.
  map_.Sender = ktr::Process();
  if (View().Byte(Ofs::AplMsg) & 1) {
    View().SetByte(Ofs::AplMsg, View().Byte(Ofs::AplMsg) & ~1u);
    View().SetWord(Ofs::Reply, R(MsgReplyCode::Continue));
  }
  withoutSender_ = true;
}

void Conversation::RaiseAgainWhenDue() {
  if (!reraise_ || started_ || ktr::TickElapsed(lostAt_, GetTickCount()) < kReraisePauseMs) return;
  reraise_ = false;
  TrcOut(port_, "Message raised again              ");
  View().SetWord(Ofs::SndProcess, 0);
  ShowAgain();
  // A sender that cannot be started now (its service not back yet) is tried
  // again after the next pause.
  if (!started_ && show_ && !heldBack_) MessageLost();
}

DWORD Conversation::PageByKind() {
  const std::int64_t restart = View().Word(Ofs::RestartPage);
  const std::int64_t stp = View().Word(Ofs::StpPage);
  switch (View().Word(Ofs::PageKind)) {
    case 2: return PageBefore(stp + restart - 1);
    case 3: return PageBefore(stp - restart - 1);
    default: return PageBefore(restart - 1);
  }
}

void Conversation::SetResumePage(DWORD value, bool takeAddress, DWORD reply) {
  js_.PrintedPages = value;
  rec_.SetWord(Ofs::RestartPage, js_.PrintedPages + 1);
  if (JobWorkArea* wa = WorkAreaOf(port_)) wa->ResumePage = js_.PrintedPages + 1;
  if (const ConverseSteps* k = StepsOf(port_); k && k->ResumePageSet) k->ResumePageSet(port_, reply, kind_ == LoopKind::Poll);
  if (takeAddress && View().Text(Ofs::ChgAddress)[0] != 0 && (port_->Engine || Engine()))
    EngineOf(*port_).SetChangedAddress(*port_, View());
}

void Conversation::ApplyShownFlag() {
  if (!plan_.on) return;
  if (js_.Decision == Decision::Continue) {
    if (View().Word(Ofs::DeliveryState) == 0 || repeatMark_) *plan_.shown |= 1;
  } else {
    *plan_.shown &= ~1u;
  }
}

Conversation::Step Conversation::OnReply(DWORD reply) {
  const DWORD viewRestart = View().Word(Ofs::RestartPage);
  // A sender that left no page keeps the page the message offered.
  const DWORD offered = viewRestart != 0 ? viewRestart : rememberedRestart_;
  auto finish = [&](int result) {
    if (reply == R(MsgReplyCode::Continue) || reply == R(MsgReplyCode::RestartTstPrt) ||
        reply == R(MsgReplyCode::RestartPage)) {
      if (viewRestart != rememberedRestart_) js_.SessionFlags |= SessionFlags::ResumePageChanged;
    }
    ApplyShownFlag();
    result_ = result;
    Advance();
    map_.Release();
    return Step::End;
  };
  switch (reply) {
    case R(MsgReplyCode::Continue):
      if (kind_ == LoopKind::Poll) {
        js_.Decision = (js_.Decision == Decision::RestartFromPage || js_.Decision == Decision::ContinueAfterRestart)
                           ? Decision::RestartFromPage
                           : Decision::RestartFromPage5;
        const bool page1100 = rec_.Word(Ofs::ErrKind) == 1100;
        SetResumePage(page1100 ? PageBefore(std::int64_t{offered}) : PageBefore(std::int64_t{offered} - 1), false,
                      reply);
        return finish(1);
      }
      if (kind_ == LoopKind::Exchange) {
        if (retryAllowed_ && (port_->Port().MsgAction & 1) && View().Word(Ofs::DeliveryState) == 0)
          repeatMark_ = true;
        js_.Decision = (js_.Decision == Decision::RestartFromPage || js_.Decision == Decision::ContinueAfterRestart)
                           ? Decision::ContinueAfterRestart
                           : Decision::Continue;
        js_.PrintedPages = PageBefore(std::int64_t{offered} - 1);
        if (!retryAllowed_ && !(View().Byte(Ofs::AplMsg) & 1)) return finish(2);
        // The wait goes on: the printer's replies decide its end.
        if (started_) js_.LastShownXfer = GetTickCount();
        const DWORD interval = port_->Port().ExAutoRetryMsgDispInterval;
        if (retryAllowed_ && interval != 0 && js_.LastShownXfer != 0) heldBack_ = true;
        View().SetWord(Ofs::Reply, 0);
        View().SetWord(Ofs::SndProcess, 0);
        started_ = false;
        retryAllowed_ = true;
        AdvanceResendPage(port_, copyIndex_);
        if (KeptOpen(port_) && port_->JobCont && port_->JobCont->Cur) port_->JobCont->Cur->ResumePage = 0;
        return Step::Wait;
      }
      js_.Decision = Decision::Continue;
      js_.PrintedPages = PageBefore(std::int64_t{offered} - 1);
      if (started_ && plan_.lastShown) *plan_.lastShown = GetTickCount();
      return finish(Decided());
    case R(MsgReplyCode::Delete):
      js_.Decision = Decision::Delete;
      if (!KeptOpen(port_) && port_->PrinterHandle)
        SetJobW(port_->PrinterHandle.get(), port_->JobId, 0, nullptr, JOB_CONTROL_CANCEL);
      reopen_ = kind_ == LoopKind::Exchange;
      return finish(Decided());
    case R(MsgReplyCode::Hold):
      js_.Decision = Decision::Hold;
      if (kind_ == LoopKind::Exchange && !KeptOpen(port_) && rec_.Word(Ofs::RestartPage) != 0)
        js_.PrintedPages = rec_.Word(Ofs::RestartPage) - 1;
      reopen_ = kind_ == LoopKind::Exchange;
      return finish(Decided());
    case R(MsgReplyCode::RestartTstPrt):
    case R(MsgReplyCode::RestartPage):
      js_.Decision = reply == R(MsgReplyCode::RestartTstPrt) ? Decision::RestartFromPage : Decision::RestartFromPage5;
      SetResumePage(PageByKind(), true, reply);
      if (const ConverseSteps* k = StepsOf(port_);
          k && k->CountRestartKeepsFloor && kind_ == LoopKind::Count && reply == R(MsgReplyCode::RestartPage)) {
        // The job goes on from the page, which the page counter may not
        // fall below from now on.
        js_.Decision = Decision::Continue;
        js_.SessionFlags |= SessionFlags::RestartDecided;
        port_->ResendPage = js_.PrintedPages;
      }
      if (kind_ == LoopKind::Poll && rec_.Word(Ofs::ErrKind) == 1110) js_.PageRestart1110 = 1;
      return finish(Decided());
    case R(MsgReplyCode::NoReply):
      if (kind_ == LoopKind::Exchange) {
        View().SetWord(Ofs::Reply, R(MsgReplyCode::Continue));
        View().SetByte(Ofs::AplMsg, View().Byte(Ofs::AplMsg) & ~1u);
        started_ = false;
        retryAllowed_ = true;
        return Step::Wait;
      }
      map_.Release();
      rec_.SetByte(Ofs::AplMsg, rec_.Byte(Ofs::AplMsg) & ~1u);
      return Step::SendAgain;
    case R(MsgReplyCode::BaseProcessGone):
      if (!KeepWaitingWithoutSender()) {
        TrcOut(port_, "Sender lost its service           ");
        ReportLaunch(port_, View());
      }
      if (kind_ == LoopKind::Exchange) {
        // The message went with its service: it is raised again, and the
        // operator's answer to it decides as any answer does.
        View().SetWord(Ofs::Reply, 0);
        started_ = false;
        MessageLost();
        return Step::Wait;
      }
      if (plan_.on && plan_.mask && View().Word(Ofs::DeliveryState) == 0) repeatMark_ = true;
      map_.Release();
      return Step::SendAgain;
    case R(MsgReplyCode::StartAgain):
      View().SetWord(Ofs::Reply, 0);
      if (show_ && !heldBack_) return StartSender();
      return Step::Wait;
    default:
      return Step::Wait;
  }
}

bool Conversation::PollStatus() {
  if (GetTickCount() - port_->LastExchangeTick < kPollLoopStatusMs) return true;
  js_.SessionFlags &= ~SessionFlags::StatusConversation;
  KindEngine* engine = EngineOrNone(port_);
  if (!engine) {
    if (!PrtSendRecv(port_, protocol::PRT_REQ_ICTL, protocol::NP_COMPOSE_POLL0)) return false;
    PrtDecodeReply(port_, protocol::PRT_REQ_ICTL);
    return true;
  }
  if (!engine->JobCtlExchange(*port_, protocol::PRT_REQ_ICTL, protocol::NP_COMPOSE_POLL0)) return false;
  engine->JobCtlDecodeReply(*port_, protocol::PRT_REQ_ICTL);
  return true;
}

int Conversation::PrinterStep() {
  // The pass's pause; the printer's reply to the last POLL had its time.
  Sleep(kConversePassMs);
  const DWORD now = GetTickCount();
  if (pollOut_) {
    const int ready = PrtWaitReadable(port_, 0);
    const ConverseSteps* k = StepsOf(port_);
    const DWORD documentLost = k && k->KeepsDocumentOnFailure ? 0 : SessionFlags::FileOpen;
    if (ready == ktr::winsock::SOCKET_ERROR) {
      port_->Conn.SockError = static_cast<DWORD>(ktr::winsock::WSAGetLastError());
      js_.SessionFlags &= ~documentLost;
      Cancel();
      return 0;
    }
    if (ready == 0) {
      // The printer does not answer within the receive time-out.
      if (now - lastExchange_ > std::uint64_t{port_->Conn.RecvTimeout} * 1000) {
        js_.SessionFlags &= ~(SessionFlags::StatusConversation | documentLost);
        port_->Conn.SockError = kSockTimeout;
        Cancel();
        return 0;
      }
      return -1;
    }
    pollOut_ = false;
    if (!ReceivePollReply(port_)) {
      Cancel();
      return 0;
    }
    if (retryAllowed_) {
      switch (JudgePoll(port_)) {
        case 0:
          Cancel();
          return 0;
        case 1:
        case 2:
        case 3:
        case 6:
          // The printer is in order again.
          Cancel();
          if (View().Word(Ofs::RestartPage) != rememberedRestart_) js_.SessionFlags |= SessionFlags::ResumePageChanged;
          if (seen5_) {
            if (js_.Decision == Decision::None) js_.Decision = Decision::Continue;
            return 2;
          }
          return 1;
        case 5:
          seen5_ = true;
          [[fallthrough]];
        default:
          ShowAgain();
          break;
      }
    }
  }
  const KindEngine::ConversePoll poll = PollOf(port_);
  if (poll.SpacingMs != 0 && now - lastExchange_ < poll.SpacingMs) return -1;
  if (!SendPoll(port_, poll.SubCode)) {
    Cancel();
    return 0;
  }
  if (port_->Port().TrcOn != 2) TrcOut(port_, "send_Normal                      ");
  pollOut_ = true;
  lastExchange_ = GetTickCount();
  return -1;
}

int Conversation::Loop() {
  GetMsgLevel(port_);
  // The number the caller asked for (the text assembly may turn a number
  // without text into its fallback).
  NoteAsked(port_, rec_.Word(Ofs::ErrKind));
  TrcOut(port_, "MsgConverse No:%04d              ", 0, TrcKind::Format, rec_.Word(Ofs::ErrKind));
  GetMsgText(port_);
  // The print-status service learns of the message.
  if (const NoticeStateRecord* pspr = GetPsprRec(port_, PsprCall::Message); pspr && (pspr->PsprFlags & kPsprActive))
    CallPsprSvc(port_, PsprCall::Message, 0);
  // A notice receiver that takes charge of the job holds it: nobody is asked.
  if (ReceiverTakesJob(port_)) {
    js_.Decision = Decision::Hold;
    reopen_ = kind_ == LoopKind::Exchange;
    return Decided();
  }
  port_->CodeText[0] = 0;

  const PortSetting& ps = port_->Port();
  if (kind_ == LoopKind::Count) {
    plan_ = CountLoopPlan(port_);
  } else {
    js_.RetryCount3020 = 0;
    js_.RetryMsgNo = rec_.Word(Ofs::ErrKind);
  }
  show_ = !(plan_.on && plan_.msgDisp == 2);
  fast1110_ = kind_ == LoopKind::Poll && rec_.Word(Ofs::ErrKind) == 1110 && (ps.PrivateFunc & 0x40000);
  if (plan_.on) {
    const DWORD now = GetTickCount();
    heldBack_ = show_ && *plan_.lastShown != 0 && plan_.dispInterval != 0 &&
                now - *plan_.lastShown < plan_.dispInterval * 60000u;
    repeatMark_ = plan_.mask != 0 && (*plan_.shown & 1);
  }
  if (kind_ == LoopKind::Exchange) {
    SetRestartPage(port_, &copyIndex_);
    // Automatic retry is allowed unless the job's data are to be purged and
    // the settings say not to retry then.
    const bool purge = rec_.Byte(Ofs::DataPurge) != 0;
    retryAllowed_ = !(ps.ExAutoRetry != 1 && purge && ps.ExAutoRetryPurge != 2);
    if (retryAllowed_) {
      if (ps.ExAutoRetryMsgDisp == 2) show_ = false;
      if (rec_.Word(Ofs::ErrKind) == 3010 && ps.ExAutoRetryHIDE3010 == 2) show_ = false;
      const DWORD interval = ps.ExAutoRetryMsgDispInterval;
      heldBack_ = show_ && interval != 0 && js_.LastShownXfer != 0 &&
                  GetTickCount() - js_.LastShownXfer < interval * 60000u;
    }
    loopStart_ = GetTickCount();
    lastExchange_ = loopStart_;
    const KindEngine::ConversePoll poll = PollOf(port_);
    if (poll.SpacingMs == 0) {
      if (!SendPoll(port_, poll.SubCode)) {
        port_->CodeText[0] = 0;
        return 0;
      }
      pollOut_ = true;
      lastExchange_ = GetTickCount();
      if (ps.TrcOn != 2) TrcOut(port_, "send_Normal                      ");
    }
  }

  for (;;) {
    Step step = Send();
    while (step == Step::Wait) {
      SndMsgRec& view = View();
      // The warning notice of each pass (spaced by the notices' own rule):
      // a receiver that takes charge of the job withdraws the message.
      if (!IsListedReply(view.Word(Ofs::Reply)) && PpnSendWarning(port_) == NoticeResult::AnsweredHold) {
        Cancel();
        view.SetWord(Ofs::Reply, R(MsgReplyCode::Hold));
      }
      const DWORD reply = view.Word(Ofs::Reply);
      if (IsListedReply(reply)) {
        AwaitSenderEnd();
        step = OnReply(reply);
        if (step != Step::Wait) break;
      } else {
        const DWORD status = GetSpoolJobStatus(port_);
        if (status & JOB_STATUS_DELETING) {
          Cancel();
          view.SetWord(Ofs::Reply, R(MsgReplyCode::Delete));
          continue;
        }
        // The spooler's stop ends every wait for an operator: the job goes
        // back to the spooler, which sends it again from its start. A
        // restart of the job in the spooler ends the wait while its status
        // notice runs: the notice receiver is told, and holds the job when it
        // takes charge of it; without a notice the operator still decides.
        const bool stopping = ktr::spooler::SpoolerStopping();
        if (stopping || ((status & JOB_STATUS_RESTART) && (port_->NoticeState.NoticeFlags & NoticeFlag::Running))) {
          const bool held = !stopping && ReceiverTakesJob(port_);
          js_.Decision = held ? Decision::Hold : Decision::SpoolerRestarted;
          if (!KeptOpen(port_) && kind_ == LoopKind::Exchange && rec_.Word(Ofs::RestartPage) != 0)
            js_.PrintedPages = rec_.Word(Ofs::RestartPage) - 1;
          Cancel();
          AwaitSenderEnd();
          Advance();
          reopen_ = kind_ == LoopKind::Exchange;
          return Ended(held ? Decided() : 0);
        }
        if ((status & JOB_STATUS_PAUSED) && KeptOpen(port_)) {
          Cancel();
          view.SetWord(Ofs::Reply, R(MsgReplyCode::Hold));
          continue;
        }
        // A sender that has gone without an answer, or that keeps the
        // message beyond the bound, leaves the wait without a sender.
        if (started_ && (!map_.Sender.Valid() || map_.Sender.HasEnded() ||
                         GetTickCount() - senderStart_ >= SenderWaitBound())) {
          if (IsListedReply(view.Word(Ofs::Reply))) continue;
          if (map_.Sender.Valid() && !map_.Sender.HasEnded()) {
            TrcOut(port_, "Sender no reply                   ");
            map_.Sender.Terminate(LaunchCode::NoAnswer);
          }
          AwaitSenderEnd();
          started_ = false;
          if (!KeepWaitingWithoutSender() && kind_ != LoopKind::Exchange) {
            result_ = 0;
            map_.Release();
            step = Step::End;
            break;
          }
          withoutSender_ = true;
          if (kind_ == LoopKind::Exchange) MessageLost();
        }
      }
      const DWORD now = GetTickCount();
      if (tickRemembered_ && now != sentTick_ && !IsListedReply(view.Word(Ofs::Reply))) {
        // The warning is withdrawn and the job goes on at once.
        tickRemembered_ = false;
        Cancel();
        view.SetWord(Ofs::Reply, R(MsgReplyCode::Continue));
        continue;
      }
      if (plan_.on && (plan_.limit == 0 || *plan_.counter < plan_.limit) &&
          now - waitStart_ > plan_.interval * 1000u && !IsListedReply(view.Word(Ofs::Reply))) {
        Cancel();
        view.SetWord(Ofs::Reply, R(MsgReplyCode::Continue));
        ++*plan_.counter;
        continue;
      }
      if (kind_ == LoopKind::Exchange) {
        const DWORD timeout = port_->Port().ExAutoRetryTimeOut;
        if (retryAllowed_ && timeout != 0 && now - loopStart_ >= std::uint64_t{timeout} * 60000 &&
            !IsListedReply(view.Word(Ofs::Reply))) {
          // The printer did not come back in time: the job is held.
          Cancel();
          if (port_->Port().MsgPrtEnd == 1) js_.SessionFlags |= SessionFlags::RetryOutEndMsg;
          view.SetWord(Ofs::Reply, R(MsgReplyCode::Hold));
          ReportRetryEnd(port_, "TimeOut %04d-%02d");
          continue;
        }
        if (heldBack_ && js_.LastShownXfer != 0 &&
            now - js_.LastShownXfer >= port_->Port().ExAutoRetryMsgDispInterval * 60000u) {
          heldBack_ = false;
          ShowAgain();
        }
        RaiseAgainWhenDue();
        const int r = PrinterStep();
        if (r >= 0) {
          AwaitSenderEnd();
          return Ended(r);
        }
        continue;
      }
      if (plan_.on && heldBack_ && now - *plan_.lastShown >= plan_.dispInterval * 60000u) {
        heldBack_ = false;
        map_.Sender = ktr::Process();
        map_.Release();
        step = Step::SendAgain;
        break;
      }
      if (kind_ == LoopKind::Poll && !PollStatus()) {
        Cancel();
        AwaitSenderEnd();
        return Ended(0);
      }
      Sleep(kConversePassMs);
    }
    if (step == Step::End) return result_;
  }
}

// ---- the routines' common steps ----------------------------------------------------

// Prepares the record for the loop; the page delta of a job whose copies the
// monitor makes (the pages of the copies before the current one, which the
// operator's page answer does not count).
DWORD Prepare(PortInfo* port, LoopKind kind) {
  JobState& js = port->State;
  SndMsgRec& rec = *port->MsgRec;
  DWORD delta = 0;
  js.PageRestart1110 = 0;
  if (kind == LoopKind::Count && (js.SessionFlags & SessionFlags::RecFileGivenUp)) {
    js.SessionFlags &= ~SessionFlags::RecFileGivenUp;
    rec.SetWord(Ofs::ErrKind, 6012);
    rec.Clear(Ofs::DetailCode, Width::DetailCode);
    rec.SetHalf(Ofs::BtnPtn, 1);
    rec.SetWord(Ofs::SubKind, 0);
  }
  bool noRecord = (js.RecFileFlags & 0x1) != 0;
  if (ContSendActive(port) && port->JobCont && port->JobCont->Cur) {
    const ContJobEntry* cur = port->JobCont->Cur;
    if ((cur->Flags & ContJobFlags::DataComplete) && cur->RecFileName[0] == 0) noRecord = true;
  }
  if (noRecord && (kind != LoopKind::Count || rec.Half(Ofs::BtnPtn) == 0)) rec.SetHalf(Ofs::BtnPtn, 2);
  const DWORD errKind = rec.Word(Ofs::ErrKind);
  const bool poll1100 = kind == LoopKind::Poll && errKind == 1100;
  if (ContSendActive(port)) {
    if (port->Thread) port->Thread->StallTick = 0;
  } else if (port->CopyCount > 1 && js.PrintedPages != 0) {
    // The copies the monitor makes: the message speaks of the page within
    // the copy; the pages of the earlier copies come back after the answer.
    if (port->CopyNo == 0) {
      rec.SetWord(Ofs::StpPage, poll1100 ? js.PrintedPages - 1 : js.PrintedPages);
      rec.SetWord(Ofs::RestartPage, rec.Word(Ofs::StpPage) + 1);
    }
    const DWORD stp = rec.Word(Ofs::StpPage);
    if (!poll1100 && js.PrintedPages != stp) {
      delta = js.PrintedPages - stp;
      if (stp == 0 && rec.Word(Ofs::AllPage) * port->CopyNo != delta) ++port->CopyNo;
    }
  }
  // Copies the monitor makes itself: the restart buttons of a copy.
  bool copies = false;
  if (ContSendActive(port) && port->JobCont && port->JobCont->Cur)
    copies = port->JobCont->Cur->CopyState == 1 || port->JobCont->Cur->CopyState == 2;
  else
    copies = EngineOrNone(port) && EngineOrNone(port)->CopyMode(*port) == 1 && port->CopyCount > 1;
  if (copies) {
    const WORD btn = rec.Half(Ofs::BtnPtn);
    const DWORD mb = port->Port().MsgButton;
    if ((btn == 0 && (mb == 1 || mb == 3 || mb == 6)) || btn == 5 || btn == 7) rec.SetHalf(Ofs::BtnPtn, 2);
  }
  // On the watch thread the job is a kept conversation's queued job, read
  // by its own printer name: the port's printer handle belongs to the
  // spooler's thread, which closes it once it has handed the job over.
  if (EngineOrNone(port)) rec.SetWord(Ofs::AllPage, periphery::JobTotalPage(port));
  // A kept conversation whose printer lost the job's data resumes its current
  // job at the page the message stands at (within the copy for copies by
  // repetition).
  if (kind == LoopKind::Exchange && ContSendActive(port) && rec.Byte(Ofs::DataPurge) != 0 && port->JobCont &&
      port->JobCont->Cur) {
    ContJobEntry& cur = *port->JobCont->Cur;
    DWORD page = js.PrintedPages > port->JobCont->PrintedPage ? js.PrintedPages - port->JobCont->PrintedPage : 0;
    const DWORD allPage = rec.Word(Ofs::AllPage);
    if ((cur.Flags & ContJobFlags::CopiesPaged) && allPage != 0) page %= allPage;
    cur.ResumePage = page + 1;
  }
  // Message 1100 of the poll routine: the kind's copy counters follow the pages.
  if (poll1100 && EngineOrNone(port)) EngineOrNone(port)->AdvanceCopyCounters(*port);
  if (kind != LoopKind::Exchange && ContSendActive(port)) {
    DWORD copyIndex = 0;
    SetRestartPage(port, &copyIndex);
  }
  return delta;
}

// The loop's result as the reply trace shows it (0 none, 1, or 2 from the
// exchange loop), and the decision's consequences.
// The job's outcome letter for the operator's decision (in the job printing,
// the current queued job's while the conversation is kept): hold "H",
// delete "C", a continue or restart "R" ("M" on the alternative printer).
// Every decision but a hold or a delete ends a stretch of the job in the
// accounting: its record is written and the next stretch counts anew.
void RecordDecision(PortInfo* port, DWORD d) {
  LibWorkArea* work = periphery::AreasOf(port).work;
  if (work) {
    if (d == Decision::Hold)
      work->JobLetter = AcctLetter::Held;
    else if (d == Decision::Delete)
      work->JobLetter = AcctLetter::Cancelled;
    else if (d == Decision::Continue || d == Decision::RestartFromPage || d == Decision::RestartFromPage5)
      work->JobLetter = port->State.Switched == 1 ? AcctLetter::Moved : AcctLetter::Resumed;
  }
  if (d != Decision::Hold && d != Decision::Delete) WrtJobAcctMsg(port);
}

ConverseResult Finish(PortInfo* port, int result, int fromExchange, LoopKind kind, DWORD delta) {
  JobState& js = port->State;
  SndMsgRec& rec = *port->MsgRec;
  rec.Clear(Ofs::Detail, Width::DetailHead);
  rec.SetByte(Ofs::MsgOpe, 0);
  rec.SetByte(Ofs::AddNo, 0);
  TrcReply(port, result, fromExchange);
  if (result == 0) return ConverseResult::NoDecision;
  const DWORD d = js.Decision;
  KindEngine* engine = EngineOrNone(port);
  // A restart decision: the kind's restart fields take the page.
  if (engine && (d == Decision::RestartFromPage || (fromExchange && d == Decision::ContinueAfterRestart)))
    engine->TakeRestartPages(*port, js.PrintedPages);
  // The page answer of a copy the monitor makes counts within that copy.
  const bool resumes = d == Decision::Continue || d == Decision::RestartFromPage ||
                       d == Decision::RestartFromPage5 || (fromExchange && d == Decision::ContinueAfterRestart);
  if (!ContSendActive(port) && delta != 0 && resumes && (!fromExchange || js.PrintedPages < rec.Word(Ofs::AllPage)))
    js.PrintedPages += delta;
  if (!fromExchange && ContSendActive(port)) AdvanceResendPage(port, 0);
  // The job goes on: the print-status service learns where it stands.
  const bool goesOn = d == Decision::Continue || d == Decision::RestartFromPage || d == Decision::RestartFromPage5 ||
                      (fromExchange && (d == Decision::ContinueAfterRestart || result == 1));
  if (goesOn) {
    const NoticeStateRecord* pspr = GetPsprRec(port, PsprCall::Progress);
    if (pspr && (pspr->PsprFlags & kPsprActive)) CallPsprSvc(port, PsprCall::Progress, 0);
  }
  const bool restart = d == Decision::RestartFromPage || d == Decision::RestartFromPage5 ||
                       (fromExchange && d == Decision::ContinueAfterRestart);
  if (restart && (!fromExchange || result == 2)) {
    js.SessionFlags |= SessionFlags::RestartDecided;
    port->ResendPage = js.PrintedPages;
  }
  if (js.PrintedPages == 0) js.SessionFlags &= ~SessionFlags::RestartDecided;
  if (goesOn && engine) engine->TakePageCounters(*port);
  // A kept conversation that went on by itself resumes where it stood.
  if (fromExchange && result == 1 && ContSendActive(port) && rec.Byte(Ofs::DataPurge) == 0)
    rec.SetWord(Ofs::RestartPage, 0);
  // The poll loop's plain continue goes on without a record; the exchanging
  // loop records only an operator's decision (not the printer's recovery).
  const bool pollContinue = kind == LoopKind::Poll && (d == Decision::Continue || d == Decision::ContinueAfterRestart);
  if (!pollContinue && (!fromExchange || result == 2)) RecordDecision(port, d);
  return ConverseResult::Decided;
}

// One wait with the kind's look at its end: a wait ended by the operator's
// reply (not by the printer's recovery) or by the spooler's restart.
int RunWait(PortInfo* port, LoopKind kind) {
  const DWORD startPrinted = port->State.PrintedPages;
  const DWORD msg = port->MsgRec->Word(Ofs::ErrKind);
  const int result = Conversation(port, kind).Run();
  const bool replied = kind == LoopKind::Exchange ? result == 2 : result != 0;
  if (const ConverseSteps* k = StepsOf(port);
      k && k->WaitEnded && (replied || port->State.Decision == Decision::SpoolerRestarted))
    k->WaitEnded(port, startPrinted, msg, kind == LoopKind::Poll);
  return result;
}

ConverseResult Converse(PortInfo* port, LoopKind kind) {
  const DWORD delta = Prepare(port, kind);
  const int result = RunWait(port, kind);
  return Finish(port, result, kind == LoopKind::Exchange ? 1 : 0, kind, delta);
}

}  // namespace

ConverseResult PrtMsgConverse(PortInfo* port) { return Converse(port, LoopKind::Count); }

ConverseXferResult PrtMsgConverseXfer(PortInfo* port) {
  const DWORD delta = Prepare(port, LoopKind::Exchange);
  const int result = RunWait(port, LoopKind::Exchange);
  Finish(port, result, 1, LoopKind::Exchange, delta);
  switch (result) {
    case 1:
      return ConverseXferResult::PrinterRecovered;
    case 2:
      return ConverseXferResult::Decided;
    default:
      return ConverseXferResult::NoDecision;
  }
}

ConverseResult PrtMsgConversePoll(PortInfo* port) {
  const DWORD delta = Prepare(port, LoopKind::Poll);
  SndMsgRec& rec = *port->MsgRec;
  // Warning 1110 offers the buttons of a restart from a page.
  const WORD oldBtn = rec.Half(Ofs::BtnPtn);
  const bool warning = rec.Word(Ofs::ErrKind) == 1110;
  if (warning) {
    WORD btn = oldBtn;
    if (btn == 0) {
      const DWORD b = port->Port().MsgButton;
      btn = b == 7 ? 2 : b == 9 ? 6 : b == 10 ? 3 : 0;
    } else if (btn == 1 || btn == 4 || btn == 9) {
      btn = btn == 1 ? 2 : btn == 4 ? 3 : 6;
    }
    rec.SetHalf(Ofs::BtnPtn, btn);
  }
  const int result = RunWait(port, LoopKind::Poll);
  if (warning) rec.SetHalf(Ofs::BtnPtn, oldBtn);
  return Finish(port, result, 0, LoopKind::Poll, delta);
}

void JobEndMessage(PortInfo* port, DWORD msgNumber) {
  SndMsgRec* rec = port->MsgRec;
  if (!rec) return;
  rec->SetWord(Ofs::ErrKind, msgNumber);
  rec->SetWord(Ofs::SubKind, 0);
  ReleaseMsgArea(port);
}

void HeldEndMessage(PortInfo* port) {
  JobState& js = port->State;
  if (js.SessionFlags & SessionFlags::RetryOutEndMsg) {
    js.SessionFlags &= ~SessionFlags::RetryOutEndMsg;
    JobEndMessage(port, 103);
  } else if (port->Port().MsgPrtEnd == 1) {
    JobEndMessage(port, 102);
  }
}

bool ReleaseMsgArea(PortInfo* port) {
  GetMsgLevel(port);
  port->CodeText[0] = 0;
  GetMsgText(port);
  SndMsgRec& rec = *port->MsgRec;
  for (;;) {
    SndMsgMap map;
    if (!SetupSndMsgMap(map, port)) return false;
    SndMsgRec& view = *map.Rec();
    view.SetWord(Ofs::SndProcess, 0);
    rec.Clear(Ofs::Detail, Width::DetailHead);
    rec.SetByte(Ofs::MsgOpe, 0);
    rec.SetByte(Ofs::AddNo, 0);
    DWORD code = 0;
    const bool r = StartSndProcess(map, &code, port);
    if (r || ktr::sndmsg::IsInterimLetter(static_cast<std::int32_t>(code))) {
      if (map.Sender.Valid() && map.Sender.Wait(SenderWaitBound()) != WAIT_OBJECT_0) {
        map.Sender.Terminate(LaunchCode::NoAnswer);
        map.Sender.Wait(5000);
      }
      map.Sender = ktr::Process();
      map.Release();
      if (rec.Byte(Ofs::AplMsg) & 1) {
        rec.SetByte(Ofs::AplMsg, rec.Byte(Ofs::AplMsg) & ~1u);
        continue;
      }
      return true;
    }
    if (view.Byte(Ofs::AplMsg) & 1) {
      map.Release();
      rec.SetByte(Ofs::AplMsg, rec.Byte(Ofs::AplMsg) & ~1u);
      continue;
    }
    ReportLaunch(port, view);
    map.Release();
    // A site that deletes held jobs lets the notice receiver know of it.
    if (port->Port().MsgJobHoldToDel == 1) PpnSendWarning(port);
    return false;
  }
}

std::vector<DWORD> MessagesAsked(PortInfo* port) {
  std::lock_guard lock(AskedMutex());
  return std::vector<DWORD>(port->MessagesAsked.begin(), port->MessagesAsked.end());
}

void ForgetConversations(PortInfo* port) {
  std::lock_guard lock(AskedMutex());
  port->MessagesAsked.clear();
}

}  // namespace ktr::mon
