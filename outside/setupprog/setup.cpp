// Stand-in for a component's setup program (setup.exe), started by the
// uninstall launcher from its work copy. It records how it was started and
// ends with the code its settings name; asked to fail, it writes its own
// result into the "-f2" file it was given, as a setup program reports in
// silent mode.
//
// Settings [setup] in <root>/outside/setup.ini:
//   Exit         the exit code (default 0)
//   ResultCode   when set: written with "DetailCode=0" to the "-f2" file
// Log line: "setup  <its folder>  TEMP=<value>  TMP=<value>  <argument>...  <exit code>"
// (its folder as a POSIX path; the arguments as Windows splits the command
// line, escaped).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outside/common/standin.h"
#include "platform/base/paths.h"

namespace {
constexpr char kProgram[] = "setup";
}

int main(int argc, char** argv) {
  const int exitCode = ktr::outside::SettingInt(kProgram, "Exit", 0);
  const int resultCode = ktr::outside::SettingInt(kProgram, "ResultCode", 0);
  std::vector<std::string> fields = {"setup"};
  std::error_code ec;
  fields.push_back(ktr::outside::EscapeField(std::filesystem::canonical("/proc/self/exe", ec).parent_path().string()));
  for (const char* name : {"TEMP", "TMP"}) {
    const char* value = std::getenv(name);
    fields.push_back(std::string(name) + "=" + ktr::outside::EscapeField(value ? value : ""));
  }
  std::string resultFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    fields.push_back(ktr::outside::EscapeField(a));
    if (a.rfind("-f2", 0) == 0) resultFile = a.substr(3);
  }
  fields.push_back(std::to_string(exitCode));
  ktr::outside::LogCall(kProgram, std::span<const std::string>(fields));
  if (resultCode != 0 && !resultFile.empty()) {
    std::ofstream out(ktr::MapWindowsPath(resultFile), std::ios::binary | std::ios::trunc);
    out << "[ResponseResult]\r\nResultCode=" << resultCode << "\r\nDetailCode=0\r\n";
  }
  return exitCode;
}
