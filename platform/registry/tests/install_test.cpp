/*
 * Checks that the install folder follows the Directory value of the install key, through both the
 * registry call and the base layer's call. The value is rewritten under one open key, so
 * InstallDirectory must not hold on to an earlier answer.
 */
#include "platform/registry/install.h"

#include <gtest/gtest.h>

#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/registry/tests/value_table.h"

using namespace std::string_literals;

TEST(InstallDirectory, FollowsTheInstallKey) {
  EXPECT_TRUE(ktr::InstallDirectory().empty()) << "a fresh root has no install key";
  EXPECT_TRUE(ktr::InstallDir().empty());

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  auto set = [&](DWORD type, std::vector<BYTE> data) {
    return RegSetValueExW(key, u"Directory", 0, type, data.data(), static_cast<DWORD>(data.size()));
  };
  // The path is 7 units with its terminator, so 14 bytes; drive C: maps to the lower-case folder c
  // under DrivesDir.
  ASSERT_EQ(set(REG_SZ, ktr::bytes::ToUtf16Le(u"C:\\KTR\0"s)), 0);
  const auto expected = ktr::DrivesDir() / "c" / "KTR";
  EXPECT_EQ(ktr::InstallDirectory(), expected);
  EXPECT_EQ(ktr::InstallDir(), expected) << "the base layer reads it through the registry library";

  ASSERT_EQ(set(REG_DWORD, {1, 0, 0, 0}), 0);
  EXPECT_TRUE(ktr::InstallDirectory().empty()) << "a value that is not text names no folder";
  ASSERT_EQ(set(REG_SZ, ktr::bytes::ToUtf16Le(u"\0"s)), 0);
  EXPECT_TRUE(ktr::InstallDirectory().empty());
  RegCloseKey(key);
}
