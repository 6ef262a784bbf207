#include "platform/base/paths.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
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

fs::path CurrentDrive() {
  fs::path drives = DrivesDir().lexically_normal();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && IsWithin(cwd.lexically_normal(), drives)) {
    return drives / *cwd.lexically_normal().lexically_relative(drives).begin();
  }
  return drives / "c";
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
  bool confined = true;  // ".." may not climb above base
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
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) return {};
    rest = p;
    confined = false;
  }

  std::vector<std::string> parts;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view name = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      else if (confined) return {};
      else base = base.parent_path();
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

fs::path InstallDirFrom(std::string_view windowsDirectory) { return MapWindowsPath(windowsDirectory); }

void SetInstallDirectoryReader(InstallDirectoryReader reader) { g_installReader.store(reader); }

fs::path InstallDir() {
  InstallDirectoryReader reader = g_installReader.load();
  std::string directory;
  if (!reader || !reader(directory)) return {};
  return InstallDirFrom(directory);
}

fs::path ProgramPath(const fs::path& installDir, std::string_view name) {
  fs::path folder = installDir;
  std::string file(name);
  if (HasFolder(name)) {
    fs::path mapped = MapWindowsPath(name);
    if (mapped.empty()) return {};
    folder = mapped.parent_path();
    file = mapped.filename().string();
  }
  if (EndsWithNoCase(file, ".exe")) file.resize(file.size() - 4);
  if (file.empty()) return {};
  return InFolder(folder, file);
}

// Without a known install folder only a name with its own folder can be
// placed; a bare name must not fall back on the current folder.
fs::path ProgramPath(std::string_view name) {
  fs::path install = InstallDir();
  if (install.empty() && !HasFolder(name)) return {};
  return ProgramPath(install, name);
}

fs::path LibraryPath(const fs::path& installDir, std::string_view name) {
  fs::path folder = installDir;
  std::string file(name);
  if (HasFolder(name)) {
    fs::path mapped = MapWindowsPath(name);
    if (mapped.empty()) return {};
    folder = mapped.parent_path();
    file = mapped.filename().string();
  }
  if (EndsWithNoCase(file, ".dll")) file.resize(file.size() - 4);
  if (file.empty()) return {};
  if (!EndsWithNoCase(file, ".so")) file += ".so";
  if (auto found = FindEntry(folder, file)) return folder / *found;
  if (auto prefixed = FindEntry(folder, "lib" + file)) return folder / *prefixed;
  return folder / file;
}

fs::path LibraryPath(std::string_view name) {
  fs::path install = InstallDir();
  if (install.empty() && !HasFolder(name)) return {};
  return LibraryPath(install, name);
}

}  // namespace ktr
