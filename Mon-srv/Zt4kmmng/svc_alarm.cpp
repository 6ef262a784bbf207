/*
 * Brings the port and the version shown in the alarm pages into line with the service's port and
 * the installed version in the registry. UpdateAlarmPages reads the pages' folder from the
 * registry and takes each file through RewriteAlarmPort and then RewriteAlarmVersion, stopping at
 * the first error. Both read the file whole, replace one stretch of the text and write it back
 * only if it differs. The Find functions locate the port's opening quote, on which the rewriting
 * relies.
 */
#include "Mon-srv/Zt4kmmng/svc_alarm.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace zt4k {

namespace {

// Counts the terminating null, so a path may have at most 259 characters.
constexpr std::size_t kMaxPath = 260;
constexpr DWORD kComponentPathCapacity = 260;
constexpr DWORD kVersionCapacity = 32;
constexpr const char* kInstallKey = "SOFTWARE\\Halvern\\Install\\Quillstream/NX";
constexpr std::string_view kVersionMarker = "<!-- Version -->";

// The value that starts at the quote: decimal digits (none allowed) closed
// by a second quote. The position of that closing quote.
std::optional<std::size_t> DigitsClosedAt(std::string_view text, std::size_t quote) {
  std::size_t at = quote + 1;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at < text.size() && text[at] == '"') return at;
  return std::nullopt;
}

DWORD ReadWhole(ktr::SharedFile& f, std::string& text) {
  ULONGLONG size = 0;
  if (const DWORD rc = f.Size(size); rc != 0) return rc;
  text.assign(static_cast<std::size_t>(size), '\0');
  DWORD got = 0;
  if (const DWORD rc = f.Read(std::as_writable_bytes(std::span(text.data(), text.size())), got); rc != 0) return rc;
  // Drops the filler if fewer bytes were read than the size promised.
  text.resize(got);
  return 0;
}

DWORD WriteWhole(ktr::SharedFile& f, const std::string& text) {
  // RewriteAlarmVersion has just read through this same handle, so the position must go back to
  // the start.
  if (const DWORD rc = f.Seek(0, FILE_BEGIN); rc != 0) return rc;
  DWORD written = 0;
  if (const DWORD rc = f.Write(std::as_bytes(std::span(text.data(), text.size())), written); rc != 0) return rc;
  // Cuts off the old tail when the text became shorter, as when "10080" turns into "80".
  return f.SetEnd();
}

// A REG_SZ of at most capacity - 1 bytes: 0 with the text, or the error.
DWORD ReadTextValue(const char* keyName, const char* name, DWORD capacity, std::string& out) {
  HKEY key = nullptr;
  if (const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key); rc != ERROR_SUCCESS)
    return static_cast<DWORD>(rc);
  std::string buf(capacity, '\0');
  DWORD size = capacity, type = 0;
  const LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  buf.resize(std::min<std::size_t>(size, buf.size()));
  // The stored data may or may not end with a null; the text stops at the first one.
  if (const auto nul = buf.find('\0'); nul != std::string::npos) buf.resize(nul);
  out = buf;
  return 0;
}

}  // namespace

// Looks only at the first SERVERPORT, case-sensitively. In SERVERPORT = "80"; the result is 13,
// the opening quote. The quote must come before the next semicolon, so that a string of a later
// statement is not taken for the port.
std::optional<std::size_t> FindScriptPort(std::string_view text) {
  const auto name = text.find("SERVERPORT");
  if (name == std::string_view::npos) return std::nullopt;
  const auto semicolon = text.find(';', name);
  const auto quote = text.find('"', name);
  if (quote == std::string_view::npos || semicolon == std::string_view::npos || quote > semicolon) return std::nullopt;
  if (!DigitsClosedAt(text, quote)) return std::nullopt;
  return quote;
}

std::optional<std::size_t> FindPagePort(std::string_view text) {
  const auto name = text.find("serverPort");
  if (name == std::string_view::npos) return std::nullopt;
  const auto close = text.find('>', name);
  const auto value = text.find("VALUE", name);
  if (value == std::string_view::npos) return std::nullopt;
  // The search starts at VALUE to pass over the quote that may close the name: in serverPort"
  // VALUE="80"> it finds the one at 18, not at 10. It must lie before the tag's closing bracket.
  const auto quote = text.find('"', value);
  if (quote == std::string_view::npos || close == std::string_view::npos || quote > close) return std::nullopt;
  if (!DigitsClosedAt(text, quote)) return std::nullopt;
  return quote;
}

DWORD RewriteAlarmPort(const std::string& file, WORD port) {
  const auto path = ktr::MapWindowsPath(file);
  std::string text;
  {
    ktr::SharedFile f;
    // Opened only for reading at first, so a file whose port is already right needs no write
    // access here. The block ends this handle's life before the second open.
    if (const DWORD rc = f.Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING); rc != 0) return rc;
    if (const DWORD rc = ReadWhole(f, text); rc != 0) return rc;
  }
  auto quote = FindScriptPort(text);
  // The script form is tried first; the page form counts only if that one is not found. A file
  // with neither is an error.
  if (!quote) quote = FindPagePort(text);
  if (!quote) return kErrorNotFound;
  char value[16];
  std::snprintf(value, sizeof value, "\"%u\"", static_cast<unsigned>(port));
  const std::string_view wanted(value);
  // The compared text includes both quotes, so port 80 does not match a stored "8080".
  if (text.compare(*quote, wanted.size(), wanted) == 0) return 0;  // up to date
  // Has a value for certain: both Find functions return a quote only after the same check has
  // passed.
  const std::size_t closing = *DigitsClosedAt(text, *quote);
  const std::string rewritten = text.substr(0, *quote) + value + text.substr(closing + 1);
  ktr::SharedFile f;
  if (const DWORD rc = f.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING); rc != 0) return rc;
  return WriteWhole(f, rewritten);
}

DWORD RewriteAlarmVersion(const std::string& file) {
  const auto path = ktr::MapWindowsPath(file);
  ktr::SharedFile f;
  if (const DWORD rc = f.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING); rc != 0) return rc;
  std::string text;
  if (const DWORD rc = ReadWhole(f, text); rc != 0) return rc;
  const auto first = text.find(kVersionMarker);
  // The version stands between two copies of the same marker. A file without both is left alone
  // and counts as done, and the registry is not read for it, so the install key is needed only for
  // marked files.
  if (first == std::string::npos) return 0;
  const std::size_t inner = first + kVersionMarker.size();
  const auto second = text.find(kVersionMarker, inner);
  if (second == std::string::npos) return 0;
  std::string version;
  if (const DWORD rc = ReadTextValue(kInstallKey, "VersionLevel", kVersionCapacity, version); rc != 0) return rc;
  if (text.compare(inner, second - inner, version) == 0) return 0;
  return WriteWhole(f, text.substr(0, inner) + version + text.substr(second));
}

bool UpdateAlarmPages(WORD port, DWORD& error) {
  error = 0;
  std::string folder;
  // Without the key or the value there is nothing to bring up to date, and
  // the service does not start (the pages would show a port it does not
  // listen on).
  if (const DWORD rc = ReadTextValue(kComponentKey, "ComponentPath", kComponentPathCapacity, folder); rc != 0) {
    error = rc;
    SetLastError(error);
    return false;
  }
  for (const char* name : kAlarmFiles) {
    // Joined as they are, so the separator must come from the folder value or from the name.
    const std::string file = folder + name;
    if (file.size() + 1 > kMaxPath) {
      error = ERROR_INSUFFICIENT_BUFFER;
    } else if (const DWORD rc = RewriteAlarmPort(file, port); rc != 0) {
      error = rc;
    } else if (const DWORD rc2 = RewriteAlarmVersion(file); rc2 != 0) {
      error = rc2;
    }
    // The first failure ends the run; files handled before it keep their new contents. The code
    // goes to both the caller and the last error.
    if (error != 0) {
      SetLastError(error);
      return false;
    }
  }
  return true;
}

}  // namespace zt4k
