// ktrsndsv: delivers one operator message through a message service on another computer.
//
//   ktrsndsv <monitor thread id>
//
// The result is in the shared record's result word and is the exit code (its
// low 8 bits: the record carries the whole value).
#include "Mon/ktrsndmg/nt/sender_conv.h"

int main(int argc, char** argv) {
  const int result = ktr::snd::RunSender(argc, argv, ktr::snd::SenderKind::Sv, ktr::snd::ServiceConversationFlows());
  return static_cast<int>(static_cast<unsigned>(result) & 0xFFu);
}
