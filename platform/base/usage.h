// What every program says of its own use: `--help` (or `-h`) as its first
// argument shows the usage on standard output and ends with 0; a bad argument
// is named on standard error, followed by the usage, and ends with 2.
//
//   const ktr::Usage usage("ktrsetup", "usage: ktrsetup [--dir <folder>] ...\n");
//   if (usage.AskedForHelp(argc, argv)) return usage.Help();
//   ...
//   else return usage.Bad("unknown argument", arg);
#pragma once
#include <string_view>

namespace ktr {

class Usage {
 public:
  // `text` is the whole usage, from "usage: " on, with its line ends.
  constexpr Usage(const char* program, const char* text) : program_(program), text_(text) {}

  // True when the first argument asks for the usage.
  bool AskedForHelp(int argc, char** argv) const;
  // The usage on standard output; 0.
  int Help() const;
  // "<program>: <problem>: <argument>" and the usage on standard error; 2.
  int Bad(std::string_view problem, std::string_view argument) const;
  // "<program>: <problem>" and the usage on standard error; 2.
  int Bad(std::string_view problem) const;

  const char* program() const { return program_; }
  const char* text() const { return text_; }

 private:
  const char* program_;
  const char* text_;
};

// The exit status of a wrong command line.
inline constexpr int kUsageExit = 2;

}  // namespace ktr
