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

int main(int argc, char** argv) {
  if (argc < 3 || !IsNumber(argv[1], true) || !IsNumber(argv[2], false)) {
    ktr::outside::LogCall(kProgram, {"ktrcanmg", argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "",
                                     std::to_string(kBadArguments)});
    return kBadArguments;
  }
  const int exitCode = ktr::outside::SettingInt(kProgram, "Exit", 0);
  std::ofstream(ktr::outside::Folder() / (std::string("VC8SST00.cancel.") + argv[1])) << argv[2] << "\n";
  ktr::outside::LogCall(kProgram, {"ktrcanmg", argv[1], argv[2], std::to_string(exitCode)});
  return exitCode;
}
