/*
 * Turns a library's name into its log and settings paths and works on those files. Each call
 * builds its path anew through Folder and keeps no state here, so callers need no setup. The two
 * LogCall overloads meet in one template; the settings readers use the library's name both as file
 * name and as section.
 */
#include "outside/common/standin.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/base/root.h"
#include "platform/profile/profile.h"

namespace fs = std::filesystem;

namespace ktr::outside {

fs::path Folder() {
  fs::path folder = ktr::SystemRoot() / "outside";
  std::error_code ec;
  // The error code form keeps a failed creation from throwing here.
  fs::create_directories(folder, ec);
  return folder;
}

fs::path LogPath(std::string_view library) { return Folder() / (std::string(library) + ".log"); }
fs::path SettingsPath(std::string_view library) { return Folder() / (std::string(library) + ".ini"); }

namespace {
template <typename Fields>
void WriteLogLine(std::string_view library, const Fields& fields) {
  std::string line;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) line += '\t';
    first = false;
    for (char c : f) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  }
  line += '\n';
  // Append mode adds to earlier lines, and binary mode keeps the line end a single '\n'.
  std::ofstream out(LogPath(library), std::ios::binary | std::ios::app);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}
}  // namespace

void LogCall(std::string_view library, std::initializer_list<std::string_view> fields) { WriteLogLine(library, fields); }
void LogCall(std::string_view library, std::span<const std::string> fields) { WriteLogLine(library, fields); }

std::string EscapeField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Doubling the backslash keeps the result reversible: a real line break becomes \n, while a
      // backslash followed by n becomes \\n.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

int SettingInt(std::string_view library, const char* key, int fallback) {
  const std::string section(library);
  const std::string file = SettingsPath(library).string();
  // The API returns an unsigned number; the cast brings back negative values such as -1.
  return static_cast<int>(GetPrivateProfileIntA(section.c_str(), key, fallback, file.c_str()));
}

std::string SettingAnsi(std::string_view library, const char* key) {
  const std::string section(library);
  const std::string file = SettingsPath(library).string();
  char buf[1024] = {};
  // n leaves out the closing zero, so a value is cut at 1023 bytes.
  DWORD n = GetPrivateProfileStringA(section.c_str(), key, "", buf, sizeof buf, file.c_str());
  return std::string(buf, n);
}

void ThrowWhenAsked(std::string_view library) {
  if (SettingInt(library, "Throw", 0) != 0) throw std::runtime_error(std::string(library) + ": asked to throw");
}

}  // namespace ktr::outside
