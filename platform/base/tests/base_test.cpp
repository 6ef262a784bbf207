/*
 * Checks that the last error belongs to one thread, that the system root follows KTR_ROOT, and
 * that both GetVersionExW overloads give the same answer. The root test needs KTR_ROOT set before
 * it runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/base/system.h"

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ALREADY_EXISTS);
  // Starts at 1 so that the 0 expected below can only come from the new thread.
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); SetLastError(ERROR_BUSY); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST(SystemRoot, FollowsEnvironmentAndHoldsItsFolders) {
  const char* root = std::getenv("KTR_ROOT");
  // Stops the test here, since a path cannot be built from a null pointer.
  ASSERT_NE(root, nullptr) << "the test main gives every test its own root";
  EXPECT_EQ(ktr::SystemRoot(), std::filesystem::path(root));
  EXPECT_TRUE(std::filesystem::is_directory(ktr::RuntimeDir()));
  EXPECT_EQ(ktr::RuntimeDir().parent_path(), ktr::SystemRoot());
}

TEST(Version, OneAnswerInEitherRecordAndTheSizeChecked) {
  OSVERSIONINFOW basic{};
  basic.dwOSVersionInfoSize = sizeof basic;
  ASSERT_TRUE(GetVersionExW(&basic));
  EXPECT_EQ(basic.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(basic.dwMajorVersion, 6u);
  EXPECT_EQ(basic.dwMinorVersion, 2u);
  EXPECT_EQ(basic.dwBuildNumber, 9200u);
  // rfind from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(std::u16string(basic.szCSDVersion).rfind(u"Linux ", 0), 0u) << "the kernel's release, as text";

  // The extended record, also when handed in as the basic one.
  OSVERSIONINFOEXW ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, basic.dwMajorVersion);
  EXPECT_EQ(ex.dwBuildNumber, basic.dwBuildNumber);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  EXPECT_EQ(ex.wSuiteMask, VER_SUITE_SINGLEUSERTS);
  EXPECT_EQ(ex.wServicePackMajor, 0u);

  OSVERSIONINFOW wrong{};
  // 275 matches neither record size.
  wrong.dwOSVersionInfoSize = sizeof wrong - 1;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExW(&wrong));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A refused call leaves the record untouched.
  EXPECT_EQ(wrong.dwMajorVersion, 0u);
  // The cast picks the extended overload, which hands null on to the basic one.
  EXPECT_FALSE(GetVersionExW(static_cast<OSVERSIONINFOEXW*>(nullptr)));
}
