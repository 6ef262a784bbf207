/*
 * Gives the restart states their trace names and checks moves against a fixed table, whose verdict
 * changes the traced mark but not the move.
 */
#include "mon-lib/jobctl/restart_state.h"

#include <cstdio>

#include "mon-lib/trace.h"

namespace ktr::mon {

const char* RestartStateName(RestartState s) {
  switch (s) {
    case RestartState::Printing: return "Printing";
    case RestartState::Resending: return "Resending";
    case RestartState::SeekingPage: return "SeekingPage";
    case RestartState::Reprinting: return "Reprinting";
    case RestartState::AwaitingAnswer: return "AwaitingAnswer";
    case RestartState::Ended: return "Ended";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// A state is not listed as its own successor, so Printing to Printing yields false; MoveRestart
// returns before asking in that case.
bool RestartMoveAllowed(RestartState from, RestartState to) {
  using S = RestartState;
  switch (from) {
    case S::Printing: return to == S::Resending || to == S::Ended;
    case S::Resending: return to == S::Printing || to == S::SeekingPage || to == S::Reprinting || to == S::Ended;
    case S::SeekingPage: return to == S::Resending || to == S::Printing || to == S::Reprinting || to == S::Ended;
    case S::Reprinting: return to == S::AwaitingAnswer || to == S::Resending || to == S::Ended;
    case S::AwaitingAnswer: return to == S::Resending || to == S::Printing || to == S::Ended;
    case S::Ended: return to == S::Printing || to == S::Resending;
  }
  return false;
}

void MoveRestart(PortInfo* port, RestartMachine& machine, RestartState to) {
  const RestartState from = machine.State;
  if (from == to) return;
  machine.State = to;
  char text[48];
  // The longest text, such as "RST! AwaitingAnswer>SeekingPage", has 31 characters and fits the
  // buffer.
  std::snprintf(text, sizeof text, "%s %s>%s", RestartMoveAllowed(from, to) ? "RST" : "RST!", RestartStateName(from),
                RestartStateName(to));
  // Without a port the machine still moves, just untraced.
  if (port) TrcOut(port, Pad33(text).c_str());
}

}  // namespace ktr::mon
