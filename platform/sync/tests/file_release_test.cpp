// Files freed behind the caller: the name goes at once, the data when the
// closing thread has closed the last descriptor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/root.h"
#include "platform/sync/file_release.h"
#include "platform/testing/helpers.h"

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A job's file removed behind while a new job's file of the same name is
// made at once (a job sent again right after its run): only the old one goes.
TEST(FileRelease, TheNameGoesAtOnceAndANewFileOfThatNameIsLeftAlone) {
  const fs::path file = ktr::SystemRoot() / "00001.SPL";
  Write(file, std::string(4 << 20, 'x'));
  ASSERT_TRUE(ktr::RemoveFileBehind(file));
  EXPECT_FALSE(fs::exists(file));
  Write(file, "the next job");
  ktr::WaitForClosesBehind();
  EXPECT_EQ(ktr::testing::ReadFile(file), "the next job");

  EXPECT_FALSE(ktr::RemoveFileBehind(ktr::SystemRoot() / "missing")) << "no name, nothing removed";
  // A symbolic link is removed itself, not what it names.
  const fs::path link = ktr::SystemRoot() / "link";
  fs::create_symlink(file, link);
  EXPECT_TRUE(ktr::RemoveFileBehind(link));
  ktr::WaitForClosesBehind();
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ktr::testing::ReadFile(file), "the next job");
}

// What is handed over is closed by the closing thread, in the order handed;
// the wait returns once each has been.
TEST(FileRelease, DescriptorsHandedOverAreClosedBehind) {
  int ends[3][2];
  for (auto& e : ends) ASSERT_EQ(::pipe(e), 0);
  for (auto& e : ends) ktr::CloseBehind(ktr::UniqueFd(e[1]));
  ktr::CloseBehind(ktr::UniqueFd());  // nothing to close: nothing happens
  ktr::WaitForClosesBehind();
  for (auto& e : ends) {
    char c = 0;
    EXPECT_EQ(::read(e[0], &c, 1), 0) << "the writing end is closed: the reader sees the end";
    ::close(e[0]);
  }
}

}  // namespace
