// The operator conversations of a port: a message prepared in the port's
// sender message record (ErrKind, SubKind, pages) is shown through a sender
// program, the reply is waited for while the spooler's job is watched, and
// the outcome becomes the port's operator decision (JobState::Decision).
#pragma once
#include <vector>

#include "mon-lib/jobstate_bits.h"
#include "mon-lib/monitor.h"

namespace ktr::mon {

// The outcome of a conversation: JobState::Decision holds the operator's
// or the automatic decision, or there is none (nothing could be raised, the
// sender failed and nobody waits, or the spooler restarted the job:
// Decision 13).
enum class ConverseResult { NoDecision = 0, Decided = 1 };

// The count loop.
ConverseResult PrtMsgConverse(PortInfo* port);
// The conversation of the reply/status state machine, which keeps polling
// the printer while the message is up: no decision (nothing could be raised,
// the printer stopped answering, the job was restarted), the printer came
// back in order by itself ("AUTO"), or JobState::Decision holds a decision.
enum class ConverseXferResult { NoDecision = 0, PrinterRecovered = 1, Decided = 2 };
ConverseXferResult PrtMsgConverseXfer(PortInfo* port);
// The conversation of the kind engine's download and end-of-job code.
ConverseResult PrtMsgConversePoll(PortInfo* port);
// Shows the message without waiting for a reply: true when a sender took it
// and has ended.
bool ReleaseMsgArea(PortInfo* port);
// A job-end message (100 printed, 101 deleted, 102 ended in error, 103 an
// automatic retry ran out): a one-way notice through ReleaseMsgArea.
void JobEndMessage(PortInfo* port, DWORD msgNumber);
// The message of a job that ended held or in error: 103 when an automatic
// retry ran out (the message is owed; the mark is cleared), else 102 when the
// settings ask for job-end messages.
void HeldEndMessage(PortInfo* port);

// Message numbers the port's conversations were last asked for, oldest first
// (the port keeps the last kMessagesAskedKept; cleared by ForgetConversations).
std::vector<DWORD> MessagesAsked(PortInfo* port);
void ForgetConversations(PortInfo* port);

// What a port kind does in its own way inside the conversations; a null
// step (or no steps at all) is the library's way.
struct ConverseSteps {
  // The exchanging loop's POLL (ICTL `subCode`) sent, its reply received
  // later; the reply received (the kind rates it: JudgeConversePoll, and
  // closes and connects the link: JobCtlSocketTransfer, in kind.h).
  bool (*SendPoll)(PortInfo* port, DWORD subCode) = nullptr;
  bool (*ReceiveReply)(PortInfo* port) = nullptr;
  // The operator's reply set the page to resume from (JobState::PrintedPages
  // + 1): `reply` the reply word, `pollLoop` in the poll loop.
  void (*ResumePageSet)(PortInfo* port, DWORD reply, bool pollLoop) = nullptr;
  // A wait ended by the operator's reply or the spooler's restart:
  // `startPrinted` PrintedPages when it began, `msg` its message number.
  void (*WaitEnded)(PortInfo* port, DWORD startPrinted, DWORD msg, bool pollLoop) = nullptr;
  // A restart from a page (10005) answered in the count loop goes on as a
  // continue, with the page counter kept from falling below the page.
  bool CountRestartKeepsFloor = false;
  // The waits behave as with MsgJobCnt 2 whatever the setting says.
  bool IgnoresMsgJobCnt = false;
  // The exchanging loop keeps the document open when the printer fails it.
  bool KeepsDocumentOnFailure = false;
};

// The pause between two passes of a wait.
inline constexpr DWORD kConversePassMs = 250;

}  // namespace ktr::mon
