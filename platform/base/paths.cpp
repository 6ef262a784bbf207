#include "platform/base/paths.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <type_traits>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/root.h"

namespace fs = std::filesystem;

namespace ktr {
namespace {

std::atomic<InstallDirectoryReader> g_installReader{nullptr};

constexpr bool IsSeparator(char c) { return c == '\\' || c == '/'; }
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && FileNameEquals(s.substr(s.size() - suffix.size()), suffix);
}

bool IsWithin(const fs::path& p, const fs::path& base) {
  auto rel = p.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

// The entry of dir called name: the exact spelling when it exists, else the
// first (in name order) that matches without regard to case.
std::optional<std::string> FindEntry(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  if (fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found && !ec) return name;
  std::optional<std::string> best;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (FileNameEquals(entry, name) && (!best || entry < *best)) best = entry;
  }
  return best;
}

// The current folder as a drive of the root and the names below it; the
// root of drive C when the current folder lies on no drive of the root.
fs::path CurrentPlace(std::vector<std::string>& below) {
  fs::path drives = DrivesDir().lexically_normal();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec).lexically_normal();
  if (ec || cwd == drives || !IsWithin(cwd, drives)) return drives / "c";
  fs::path rel = cwd.lexically_relative(drives);
  auto it = rel.begin();
  fs::path drive = drives / *it;
  for (++it; it != rel.end(); ++it)
    if (!it->empty() && *it != ".") below.push_back(it->string());
  return drive;
}

fs::path CurrentDrive() {
  std::vector<std::string> below;
  return CurrentPlace(below);
}

template <typename Char>
bool IsAbsoluteWindowsPathOf(std::basic_string_view<Char> path) {
  auto isSeparator = [](Char c) { return c == Char('\\') || c == Char('/'); };
  auto isLetter = [](Char c) { return (c >= Char('A') && c <= Char('Z')) || (c >= Char('a') && c <= Char('z')); };
  if (path.size() < 3 || !isLetter(path[0]) || path[1] != Char(':') || !isSeparator(path[2])) return false;
  constexpr std::string_view kRefused = "*?\"<>|";
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Compared unsigned: the bytes of a UTF-8 or code page 932 name are no
    // control characters.
    const auto c = static_cast<std::make_unsigned_t<Char>>(path[i]);
    if (c < 0x20 || (c < 0x80 && kRefused.find(static_cast<char>(c)) != std::string_view::npos) ||
        (c == ':' && i != 1))
      return false;
  }
  std::size_t start = 3;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    const std::basic_string_view<Char> part = path.substr(start, end - start);
    if (part.size() == 1 && part[0] == Char('.')) return false;
    if (part.size() == 2 && part[0] == Char('.') && part[1] == Char('.')) return false;
    start = end + 1;
  }
  return true;
}

// Splits off a folder part when the name carries one.
bool HasFolder(std::string_view name) {
  return name.find_first_of("\\/") != std::string_view::npos ||
         (name.size() >= 2 && IsDriveLetter(name[0]) && name[1] == ':');
}

fs::path InFolder(const fs::path& folder, const std::string& file) {
  if (auto found = FindEntry(folder, file)) return folder / *found;
  return folder / file;
}

}  // namespace

bool FileNameEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return Lower(x) == Lower(y); });
}

fs::path MapWindowsPath(std::string_view p) {
  if (p.empty()) return {};
  if (p[0] == '/' && (p.size() < 2 || p[1] != '/')) {
    fs::path posix = fs::path(p).lexically_normal();
    fs::path root = SystemRoot().lexically_normal();
    if (posix == root || IsWithin(posix, root)) return posix;
  }
  fs::path base;
  std::string_view rest;
  std::vector<std::string> parts;
  if (p.size() >= 2 && IsDriveLetter(p[0]) && p[1] == ':') {
    base = DrivesDir() / std::string(1, Lower(p[0]));
    rest = p.substr(2);
  } else if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    base = SystemRoot() / "unc";
    rest = p.substr(2);
  } else if (IsSeparator(p[0])) {
    base = CurrentDrive();
    rest = p;
  } else {
    // A relative path starts below the current folder's drive, so that ".."
    // climbs no further than that drive.
    base = CurrentPlace(parts);
    rest = p;
  }

  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view name = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
      continue;
    }
    parts.emplace_back(name);
  }

  fs::path result = base;
  bool lookUp = true;  // once a name is missing, nothing below it exists
  for (const std::string& name : parts) {
    std::optional<std::string> found;
    if (lookUp) found = FindEntry(result, name);
    if (found) {
      result /= *found;
    } else {
      result /= name;
      lookUp = false;
    }
  }
  return result;
}

fs::path MapWindowsPath(std::u16string_view windowsPath) { return MapWindowsPath(WideToUtf8(windowsPath)); }

bool IsAbsoluteWindowsPath(std::string_view path) { return IsAbsoluteWindowsPathOf(path); }
bool IsAbsoluteWindowsPath(std::u16string_view path) { return IsAbsoluteWindowsPathOf(path); }

fs::path InstallDirFrom(std::string_view windowsDirectory) {
  return IsAbsoluteWindowsPath(windowsDirectory) ? MapWindowsPath(windowsDirectory) : fs::path();
}

void SetInstallDirectoryReader(InstallDirectoryReader reader) { g_installReader.store(reader); }

fs::path InstallDir() {
  InstallDirectoryReader reader = g_installReader.load();
  std::string directory;
  if (!reader || !reader(directory)) return {};
  return InstallDirFrom(directory);
}

namespace {

// Where a program or library name puts its file: its own folder when it
// names one, else `installDir`; the file name without `suffix` (any case).
// False when the name is no valid path or leaves no folder or file.
bool PlaceName(const fs::path& installDir, std::string_view name, std::string_view suffix, fs::path& folder,
               std::string& file) {
  folder = installDir;
  file = std::string(name);
  if (HasFolder(name)) {
    fs::path mapped = MapWindowsPath(name);
    if (mapped.empty()) return false;
    folder = mapped.parent_path();
    file = mapped.filename().string();
  }
  if (EndsWithNoCase(file, suffix)) file.resize(file.size() - suffix.size());
  return !file.empty() && !folder.empty();
}

}  // namespace

fs::path ProgramPath(const fs::path& installDir, std::string_view name) {
  fs::path folder;
  std::string file;
  if (!PlaceName(installDir, name, ".exe", folder, file)) return {};
  return InFolder(folder, file);
}

fs::path ProgramPath(std::string_view name) { return ProgramPath(InstallDir(), name); }

fs::path LibraryPath(const fs::path& installDir, std::string_view name) {
  fs::path folder;
  std::string file;
  if (!PlaceName(installDir, name, ".dll", folder, file)) return {};
  if (!EndsWithNoCase(file, ".so")) file += ".so";
  if (auto found = FindEntry(folder, file)) return folder / *found;
  if (auto prefixed = FindEntry(folder, "lib" + file)) return folder / *prefixed;
  return folder / file;
}

fs::path LibraryPath(std::string_view name) { return LibraryPath(InstallDir(), name); }

}  // namespace ktr
