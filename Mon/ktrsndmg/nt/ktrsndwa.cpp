// ktrsndwa: delivers one operator message through the message service on this computer.
//
//   ktrsndwa <monitor thread id>
//
// The result is in the shared record's result word and is the exit code (its
// low 8 bits: the record carries the whole value).
#include "Mon/ktrsndmg/nt/sender_args.h"
#include "Mon/ktrsndmg/nt/sender_conv.h"

int main(int argc, char** argv) {
  static const std::string text = ktr::snd::SenderUsage(
      "ktrsndwa", "Delivers one operator message through the message service on this computer (mailslots).");
  const ktr::Usage usage("ktrsndwa", text.c_str());
  if (const std::optional<int> done = ktr::snd::CheckSenderArguments(argc, argv, usage)) return *done;
  const int result = ktr::snd::RunSender(argc, argv, ktr::snd::SenderKind::Wa, ktr::snd::ServiceConversationFlows());
  ktr::snd::TellMissingRecord(usage, argv[1], result);
  return static_cast<int>(static_cast<unsigned>(result) & 0xFFu);
}
