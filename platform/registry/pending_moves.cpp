/*
 * Keeps the list of deletions due at restart as one registry value, which is read, extended and
 * written back whole. MoveFileExA checks the request and the file, decodes the present list with
 * ReadList, appends a pair and encodes the result again. PendingDeletions decodes the same value
 * and picks out the pairs whose target is empty. Texts are UTF-8 in memory and pass through the
 * ANSI registry calls in the code page.
 */
#include "platform/registry/pending_moves.h"

#include <filesystem>
#include <string_view>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace {

constexpr std::string_view kPrefix = "\\??\\";

// The value's texts (UTF-8), each pair's two texts after one another.
bool ReadList(HKEY key, std::vector<std::string>& texts) {
  DWORD type = 0, size = 0;
  LSTATUS rc = RegQueryValueExA(key, ktr::kPendingMovesValue, nullptr, &type, nullptr, &size);
  // A value that does not exist yet is an empty list, not a failure, so the first deletion can be
  // added to it.
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  std::string data(size, '\0');
  rc = RegQueryValueExA(key, ktr::kPendingMovesValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  data.resize(size);
  // Pairs: a source, then its target (empty for a deletion); the list ends
  // with an extra terminator.
  size_t at = 0;
  while (at < data.size()) {
    const size_t end = data.find('\0', at);
    const std::string_view text(data.data() + at, (end == std::string::npos ? data.size() : end) - at);
    texts.emplace_back(ktr::AnsiToUtf8(text));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  while (texts.size() % 2 != 0 && !texts.empty() && texts.back().empty()) texts.pop_back();
  // The list terminator decodes as an extra empty text: "A", null, null, null gives "A", "", "",
  // and the loop above drops the last. A source left without a target gets an empty one here, so
  // that indexes 0, 2, 4 are sources.
  if (texts.size() % 2 != 0) texts.emplace_back();
  return true;
}

}  // namespace

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  if (!lpExistingFileName || !*lpExistingFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpNewFileName || (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) == 0) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  const std::string path = ktr::AnsiToUtf8(lpExistingFileName);
  std::error_code ec;
  const std::filesystem::path mapped = ktr::MapWindowsPath(path);
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing and can be marked.
  if (mapped.empty() || !std::filesystem::exists(std::filesystem::symlink_status(mapped, ec))) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, ktr::kSessionManagerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  std::vector<std::string> texts;
  if (!ReadList(key, texts)) {
    RegCloseKey(key);
    return FALSE;
  }
  texts.push_back(std::string(kPrefix) + path);
  texts.emplace_back();
  std::string data;
  for (const std::string& t : texts) {
    data += ktr::Utf8ToAnsi(t);
    data += '\0';
  }
  // With the empty target's own null, this ends a one-pair list in three nulls, the form ReadList
  // expects.
  data += '\0';
  rc = RegSetValueExA(key, ktr::kPendingMovesValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

namespace ktr {

std::vector<std::string> PendingDeletions() {
  std::vector<std::string> out;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  std::vector<std::string> texts;
  ReadList(key, texts);
  RegCloseKey(key);
  for (size_t i = 0; i + 1 < texts.size(); i += 2) {
    if (!texts[i + 1].empty()) continue;
    std::string_view p = texts[i];
    if (p.substr(0, kPrefix.size()) == kPrefix) p.remove_prefix(kPrefix.size());
    out.emplace_back(p);
  }
  return out;
}

}  // namespace ktr
