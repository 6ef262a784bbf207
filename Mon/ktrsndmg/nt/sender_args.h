// The command line of the three sender programs, as a person who runs one by
// hand meets it: a sender takes the decimal id of the monitor thread that
// started it for one message, whose shared record "KTRMAPFILE.<id>" it answers.
#pragma once
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "Mon/ktrsndmg/nt/sender_frame.h"
#include "platform/base/usage.h"

namespace ktr::snd {

// The usage of a sender: `delivers` says where its message goes.
inline std::string SenderUsage(std::string_view program, std::string_view delivers) {
  return "usage: " + std::string(program) + " <monitor thread id>\n" + std::string(delivers) +
         "\nA port monitor starts it for one operator message with the id of its thread; the message is the\n"
         "shared record \"KTRMAPFILE.<id>\". Exit status: the message's result (0 delivered and answered,\n"
         "30 no thread id, 35 the record cannot be opened, 36 there is no such record, ...).\n";
}

// Nothing when the command line is one thread id; else the exit status, the
// usage shown (for --help on standard output, else the fault on standard
// error): 0, 30 without an argument, 35 for anything that is no thread id (an
// argument names shared objects).
inline std::optional<int> CheckSenderArguments(int argc, char** argv, const ktr::Usage& usage) {
  if (usage.AskedForHelp(argc, argv)) return usage.Help();
  if (argc < 2 || !argv[1]) {
    usage.Bad("the monitor thread id is missing");
    return Result::NoArgument;
  }
  const std::string_view id = argv[1];
  const bool decimal = !id.empty() && id.size() <= 10 && id.find_first_not_of("0123456789") == std::string_view::npos;
  if (!decimal) {
    usage.Bad("not a monitor thread id (a decimal number)", id);
    return Result::MapOpenFailed;
  }
  if (argc > 2) {
    usage.Bad("takes one monitor thread id, not also", argv[2]);
    return Result::MapOpenFailed;
  }
  return std::nullopt;
}

// What a sender run by hand is told when there is no record to answer.
inline void TellMissingRecord(const ktr::Usage& usage, const char* id, int result) {
  if (result == Result::NoMapping)
    std::fprintf(stderr, "%s: there is no operator message record \"KTRMAPFILE.%s\": a sender is started by a port "
                 "monitor for a message it has filled in\n", usage.program(), id);
  else if (result == Result::MapOpenFailed)
    std::fprintf(stderr, "%s: the operator message record \"KTRMAPFILE.%s\" cannot be opened\n", usage.program(), id);
}

}  // namespace ktr::snd
