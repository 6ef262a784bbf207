// Stand-in for the dialog program ktrdlg.exe that the message manager runs
// for a message with a choice list. It shows nothing: it records the
// parameter text it was given and answers the scripted text.
//
//   ktrdlg <parameter text> <answer file>
//
// (The command line is the one the manager's stand-in uses; the parameter
// text is code page 932, one "X:value" line per field.)
// Settings [ktrdlg] in <root>/outside/ktrdlg.ini:
//   Answer  the answer text written to the answer file (code page 932)
//   Exit    the exit code (default 0)
// Log line: "ktrdlg  <parameter text>  <answer>  <exit code>" (texts escaped
// with EscapeField). Exit 2 without both arguments.
#include <cstdio>
#include <string>

#include "outside/common/standin.h"
#include "platform/base/codepage.h"
#include "platform/base/usage.h"

namespace {
constexpr char kProgram[] = "ktrdlg";
}

constexpr ktr::Usage kUsage("ktrdlg",
                            "usage: ktrdlg <parameter text> <answer file>\n"
                            "Stand-in of the message manager's dialog program: records the parameter text and "
                            "writes the answer\nof the setting [ktrdlg] Answer into the answer file. Exit: the "
                            "setting Exit, 2 without both arguments.\n");

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  if (argc < 3) {
    ktr::outside::LogCall(kProgram, {"ktrdlg", "(no arguments)", "", "2"});
    return kUsage.Bad("the parameter text and the answer file are needed");
  }
  const std::string answer = ktr::outside::SettingAnsi(kProgram, "Answer");
  const int exitCode = ktr::outside::SettingInt(kProgram, "Exit", 0);
  if (FILE* f = std::fopen(argv[2], "wb")) {
    std::fwrite(answer.data(), 1, answer.size(), f);
    std::fclose(f);
  }
  ktr::outside::LogCall(kProgram, {"ktrdlg", ktr::outside::EscapeField(ktr::AnsiToUtf8(argv[1])),
                                   ktr::outside::EscapeField(ktr::AnsiToUtf8(answer)), std::to_string(exitCode)});
  return exitCode;
}
