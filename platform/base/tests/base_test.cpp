#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ALREADY_EXISTS);
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); SetLastError(ERROR_BUSY); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST(SystemRoot, FollowsEnvironmentAndHoldsItsFolders) {
  const char* root = std::getenv("KTR_ROOT");
  ASSERT_NE(root, nullptr) << "the test main gives every test its own root";
  EXPECT_EQ(ktr::SystemRoot(), std::filesystem::path(root));
  EXPECT_TRUE(std::filesystem::is_directory(ktr::RuntimeDir()));
  EXPECT_EQ(ktr::RuntimeDir().parent_path(), ktr::SystemRoot());
}
