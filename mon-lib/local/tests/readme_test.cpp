// The README's recipe for a local port, run as written with bash (only its
// first two lines, which name the programs' folder and the system root, are
// the test's own): the spooler daemon with the local monitor prints a job
// to the device library stand-in, and the recipe prints what the port got.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace {

// The indented blocks of the README's section on local ports.
std::vector<std::vector<std::string>> Blocks() {
  std::istringstream in(ktr::testing::ReadFile(ktr::testing::SourceDir() / "README.md"));
  std::string line;
  bool inSection = false, inBlock = false;
  std::vector<std::vector<std::string>> blocks;
  while (std::getline(in, line)) {
    if (line.rfind("### Local ports (mwlocalm)", 0) == 0) {
      inSection = true;
      continue;
    }
    if (inSection && line.rfind("#", 0) == 0) break;
    if (!inSection) continue;
    if (line.rfind("    ", 0) == 0) {
      if (!inBlock) blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      inBlock = true;
    } else {
      inBlock = false;
    }
  }
  return blocks;
}

TEST(LocalReadme, TheRecipePrintsToTheLocalPort) {
  const auto blocks = Blocks();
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
