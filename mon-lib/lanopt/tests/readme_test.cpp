// The README's recipe for a LAN-option port, run as written with bash (only
// its first two lines, which name the programs' folder and the system root,
// are the test's own): the spooler daemon with mwlanmon prints a job in the
// LAN-option record stream to the printer simulator playing the LAN-option
// printer, and the recipe prints what the printer got and the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace {

TEST(LanReadme, TheRecipePrintsToALanOptionPort) {
  const auto blocks = ktr::testing::ReadmeBlocks(ktr::testing::ReadFile(ktr::testing::SourceDir() / "README.md"),
                                                 "### LAN-option ports (mwlanmon)");
  ASSERT_EQ(blocks.size(), 2u);
  const auto& commands = blocks[0];
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[0], "B=$PWD/build/default/bin");
  EXPECT_EQ(commands[1].rfind("export KTR_ROOT=$(mktemp -d /tmp/ktr-root-XXXXXX) KTR_LOOPBACK_ONLY=1", 0), 0u);
  const std::filesystem::path root = ktr::SystemRoot() / "recipe";
  std::filesystem::create_directories(root);
  std::string script = "set -e\nB='" + ktr::testing::BinDir().string() + "'\nexport KTR_ROOT='" + root.string() +
                       "' KTR_LOOPBACK_ONLY=1\n";
  for (std::size_t i = 2; i < commands.size(); ++i) script += commands[i] + "\n";
  ktr::testing::Child child("/bin/bash", {"-c", script});
  const auto result = child.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string prints;
  for (const auto& l : blocks[1]) prints += l + "\n";
  EXPECT_EQ(result.out, prints) << result.err;
}

}  // namespace
