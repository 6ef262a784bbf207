// Stand-in for the cancel program ktrcanmg that a monitor starts for a
// message that went to the message manager:
//
//   ktrcanmg <message id> <monitor thread id>
//
// It asks the manager (its stand-in) to withdraw the message: it leaves the
// file VC8SST00.cancel.<message id> in the outside folder, which ends the
// manager's wait for that message's answer. Settings [ktrcanmg] in
// <root>/outside/ktrcanmg.ini: Exit, the exit code (default 0).
// Log line: "ktrcanmg  <message id>  <thread id>  <exit code>".
// Exit 4 when the arguments are not two decimal numbers (nothing is asked).
#include <fstream>
#include <string>
#include <string_view>

#include "outside/common/standin.h"
#include "platform/base/usage.h"

namespace {

constexpr char kProgram[] = "ktrcanmg";
constexpr int kBadArguments = 4;

bool IsNumber(std::string_view s, bool sign) {
  if (sign && !s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

constexpr ktr::Usage kUsage("ktrcanmg",
                            "usage: ktrcanmg <message id> <monitor thread id>\n"
                            "Stand-in of the message manager's cancel program: asks the manager's stand-in to "
                            "withdraw the message\n(the file VC8SST00.cancel.<message id> in <root>/outside). "
                            "Exit: the setting [ktrcanmg] Exit, 4 for bad arguments.\n");

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  if (argc < 3 || !IsNumber(argv[1], true) || !IsNumber(argv[2], false)) {
    ktr::outside::LogCall(kProgram, {"ktrcanmg", argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "",
                                     std::to_string(kBadArguments)});
    if (argc < 3) kUsage.Bad("two decimal numbers are needed");
    else kUsage.Bad("not a decimal number", IsNumber(argv[1], true) ? argv[2] : argv[1]);
    return kBadArguments;
  }
  const int exitCode = ktr::outside::SettingInt(kProgram, "Exit", 0);
  std::ofstream(ktr::outside::Folder() / (std::string("VC8SST00.cancel.") + argv[1])) << argv[2] << "\n";
  ktr::outside::LogCall(kProgram, {"ktrcanmg", argv[1], argv[2], std::to_string(exitCode)});
  return exitCode;
}
