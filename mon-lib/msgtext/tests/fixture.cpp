/*
 * Gives tests a product and install folder: each Windows path is mapped to a real directory, which
 * is created, and the unmapped path is stored as a string value under HKEY_LOCAL_MACHINE. Test
 * files go through the same mapping, their UTF-8 text first turned into ANSI bytes. Nothing set
 * here is undone on its own, so a test that needs a value absent must call the matching remove
 * function.
 */
#include "mon-lib/msgtext/tests/fixture.h"

#include <fstream>
#include <gtest/gtest.h>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace ktr::mon::testing {
namespace {

void SetValue(const char16_t* keyPath, const char16_t* name, std::u16string_view value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  std::u16string v(value);
  // The size is in bytes and includes the terminator: C:\KTR has 6 characters, so (6 + 1) * 2 =
  // 14.
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * 2)),
            0);
  RegCloseKey(key);
}

void DeleteValue(const char16_t* keyPath, const char16_t* name) {
  HKEY key = nullptr;
  // A missing key counts as already removed.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_ALL_ACCESS, &key) != 0) return;
  RegDeleteValueW(key, name);
  RegCloseKey(key);
}

constexpr char16_t kProductKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion";

}  // namespace

void SetProductPath(std::u16string_view windowsFolder) {
  std::filesystem::create_directories(MapWindowsPath(windowsFolder));
  SetValue(kProductKey, u"PathName", windowsFolder);
}

void SetInstallDir(std::u16string_view windowsFolder) {
  std::filesystem::create_directories(MapWindowsPath(windowsFolder));
  SetValue(kInstallKeyW, u"Directory", windowsFolder);
}

void RemoveProductPath() { DeleteValue(kProductKey, u"PathName"); }
void RemoveInstallDir() { DeleteValue(kInstallKeyW, u"Directory"); }

std::filesystem::path WriteAnsiFile(std::u16string_view windowsPath, std::string_view utf8) {
  const std::filesystem::path p = MapWindowsPath(windowsPath);
  std::filesystem::create_directories(p.parent_path());
  // Binary mode keeps line ends exactly as the test wrote them.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  const std::string bytes = Utf8ToAnsi(utf8);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::u16string ProductFile(std::u16string_view name) {
  return std::u16string(kProductFolder) + u"\\" + std::u16string(name);
}

std::string A(std::string_view utf8) { return Utf8ToAnsi(utf8); }
std::string U(std::string_view ansi) { return AnsiToUtf8(ansi); }

}  // namespace ktr::mon::testing
