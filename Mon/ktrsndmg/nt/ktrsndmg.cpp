// ktrsndmg: delivers one operator message through the outside message manager.
//
//   ktrsndmg <monitor thread id>
//
// The result is in the shared record's result word and is the exit code (its
// low 8 bits: the record carries the whole value).
#include "Mon/ktrsndmg/nt/sender_args.h"
#include "Mon/ktrsndmg/nt/sender_mm.h"

int main(int argc, char** argv) {
  static const std::string text = ktr::snd::SenderUsage(
      "ktrsndmg", "Delivers one operator message through the outside message manager.");
  const ktr::Usage usage("ktrsndmg", text.c_str());
  if (const std::optional<int> done = ktr::snd::CheckSenderArguments(argc, argv, usage)) return *done;
  const int result = ktr::snd::RunSender(argc, argv, ktr::snd::SenderKind::Mg, ktr::snd::MessageManagerFlows());
  ktr::snd::TellMissingRecord(usage, argv[1], result);
  return static_cast<int>(static_cast<unsigned>(result) & 0xFFu);
}
