/*
 * Reads the install folder's text from the registry, cut at its first null and turned into UTF-8,
 * and registers that same function during static initialization so path lookups share it.
 */
#include "platform/registry/install.h"

#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace ktr {

bool ReadInstallDirectoryValue(std::string& windowsDirectoryUtf8) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallKeyW, 0, KEY_READ, &key) != 0) return false;
  std::vector<BYTE> data(2 * 520);
  DWORD type = 0;
  LSTATUS rc = 0;
  // The first buffer holds 1040 bytes, 520 UTF-16 units. A value of 1200 bytes answers 234 once
  // and fits on the second pass; four such answers in a row leave rc at 234, and the read fails.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD cb = static_cast<DWORD>(data.size());
    rc = RegQueryValueExW(key, u"Directory", nullptr, &type, data.data(), &cb);
    if (rc == 234) {  // changed meanwhile: take the size it has now
      data.resize(cb);
      continue;
    }
    data.resize(cb);
    break;
  }
  RegCloseKey(key);
  if (rc != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  std::u16string text = bytes::FromUtf16Le(data);
  if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  if (text.empty()) return false;
  windowsDirectoryUtf8 = WideToUtf8(text);
  return true;
}

std::filesystem::path InstallDirectory() {
  std::string directory;
  if (!ReadInstallDirectoryValue(directory)) return {};
  return InstallDirFrom(directory);
}

namespace {
// Whoever loads the registry library finds the install folder through it.
const bool kReaderInstalled = (SetInstallDirectoryReader(&ReadInstallDirectoryValue), true);
}  // namespace

}  // namespace ktr
