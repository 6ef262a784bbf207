/*
 * Prints a program's usage or a complaint about its arguments and returns the exit status for the
 * caller to pass on: 0 for help, kUsageExit for a bad argument.
 */
#include "platform/base/usage.h"

#include <cstdio>
#include <string>

namespace ktr {

bool Usage::AskedForHelp(int argc, char** argv) const {
  // A null argv[1] must be caught first, since a string_view cannot be built from a null pointer.
  if (argc < 2 || !argv[1]) return false;
  const std::string_view first = argv[1];
  return first == "--help" || first == "-h";
}

int Usage::Help() const {
  std::fputs(text_, stdout);
  std::fflush(stdout);
  return 0;
}

int Usage::Bad(std::string_view problem, std::string_view argument) const {
  const std::string line = std::string(program_) + ": " + std::string(problem) + ": \"" + std::string(argument) + "\"\n";
  std::fputs(line.c_str(), stderr);
  std::fputs(text_, stderr);
  return kUsageExit;
}

int Usage::Bad(std::string_view problem) const {
  const std::string line = std::string(program_) + ": " + std::string(problem) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fputs(text_, stderr);
  return kUsageExit;
}

}  // namespace ktr
