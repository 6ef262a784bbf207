// ktrsndwa: delivers one operator message through the message service on this computer.
//
//   ktrsndwa <monitor thread id>
//
// The result is in the shared record's result word and is the exit code (its
// low 8 bits: the record carries the whole value).
#include "Mon/ktrsndmg/nt/sender_conv.h"

int main(int argc, char** argv) {
  const int result = ktr::snd::RunSender(argc, argv, ktr::snd::SenderKind::Wa, ktr::snd::ServiceConversationFlows());
  return static_cast<int>(static_cast<unsigned>(result) & 0xFFu);
}
