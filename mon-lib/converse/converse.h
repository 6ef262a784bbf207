// The operator conversations of a port: a message prepared in the port's
// sender message record (ErrKind, SubKind, pages) is shown through a sender
// program, the reply is waited for while the spooler's job is watched, and
// the outcome becomes the port's operator decision (JobState::Decision).
#pragma once
#include <vector>

#include "mon-lib/jobstate_bits.h"
#include "mon-lib/monitor.h"

namespace ktr::mon {

// 0 no decision (nothing could be raised, the sender failed and nobody
// waits, or the spooler restarted the job: Decision 13); 1 Decision holds
// the operator's or the automatic decision.
int PrtMsgConverse(PortInfo* port);
// The conversation of the reply/status state machine: 0 no decision,
// 2 Decision holds a decision.
int PrtMsgConverseXfer(PortInfo* port);
// The conversation of the kind engine's download and end-of-job code:
// 0 no decision, 1 Decision holds a decision.
int PrtMsgConversePoll(PortInfo* port);
// Shows the message without waiting for a reply: 1 a sender took it and
// has ended, 0 it could not be shown.
int ReleaseMsgArea(PortInfo* port);

// Message numbers the port's conversations were last asked for, oldest first
// (the port keeps the last kMessagesAskedKept; cleared by ForgetConversations).
std::vector<DWORD> MessagesAsked(PortInfo* port);
void ForgetConversations(PortInfo* port);

// The pause between two passes of a wait.
inline constexpr DWORD kConversePassMs = 250;

}  // namespace ktr::mon
