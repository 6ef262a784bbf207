// The restart and resend paths of a port's job as one state machine. A kind
// engine keeps one machine in its port part and moves it at each step of its
// resend paths; every move is traced ("RST <from>><to>"), and a move the
// table does not allow is traced as "RST! <from>><to>" (the machine takes
// the new state all the same: it names what happened, it does not steer).
//
//   Printing        the job's data go to the printer as they come
//   Resending       pages go again from the record file (a restart, a
//                   printer that lost data, a rebuilt conversation)
//   SeekingPage     the restart page lies beyond the data recorded so far:
//                   it is sought in the data still to come, which go nowhere
//                   until it is reached
//   Reprinting      one page went again alone (the operator's reply 10004):
//                   its print file ends behind it before anything else goes
//   AwaitingAnswer  the reprinted page is out; message 1100 asks where to
//                   go on
//   Ended           the job's end at the printer is over (printed, failed,
//                   held or deleted); nothing more goes for it, unless the
//                   printer, still kept for the jobs queued behind it, asks
//                   for their pages again
//
//   Printing       -> Resending, Ended
//   Resending      -> Printing, SeekingPage, Reprinting, Ended
//   SeekingPage    -> Resending, Printing, Reprinting, Ended
//   Reprinting     -> AwaitingAnswer, Resending, Ended
//   AwaitingAnswer -> Resending, Printing, Ended
//   Ended          -> Printing (the next job), Resending (the queued jobs)
#pragma once
#include <cstdint>

#include "mon-lib/monitor.h"

namespace ktr::mon {

enum class RestartState : std::uint8_t { Printing, Resending, SeekingPage, Reprinting, AwaitingAnswer, Ended };

const char* RestartStateName(RestartState s);
bool RestartMoveAllowed(RestartState from, RestartState to);

struct RestartMachine {
  RestartState State = RestartState::Printing;
};

// Moves the machine (a move to the state it is in is none); traces the move.
void MoveRestart(PortInfo* port, RestartMachine& machine, RestartState to);

}  // namespace ktr::mon
