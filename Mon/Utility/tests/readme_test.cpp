// The README's recipes for the utility commands, run as written: each block
// of commands with bash (only its first two lines, which name the programs'
// folder and the system root, are the test's own), its output compared with
// the block the README shows under it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "Mon/Utility/tests/util_testing.h"
#include "platform/base/root.h"
#include "platform/net/net.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace ktr::utiltest {
namespace {

// The text in prints ends each line with a line break, the last one too, because it is compared
// with a program's whole output.
struct Recipe {
  std::vector<std::string> commands;
  std::string prints;
};

// The indented blocks of the section, in pairs: commands, then what they print.
std::vector<Recipe> Recipes() {
  std::istringstream in(ktr::testing::ReadFile(ktr::testing::SourceDir() / "README.md"));
  std::string line;
  bool inSection = false;
  std::vector<std::vector<std::string>> blocks;
  bool inBlock = false;
  while (std::getline(in, line)) {
    // The section's heading begins with # itself, so it is handled before the check below, which
    // ends the section at the next line starting with that character.
    if (line.rfind("### Printer utility commands", 0) == 0) {
      inSection = true;
      continue;
    }
    if (inSection && line.rfind("#", 0) == 0) break;
    if (!inSection) continue;
    // A line without the four spaces, an empty one included, ends the block. An empty line inside
    // an output therefore splits it in two and shifts the pairs after it.
    if (line.rfind("    ", 0) == 0) {
      if (!inBlock) blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      inBlock = true;
    } else {
      inBlock = false;
    }
  }
  std::vector<Recipe> recipes;
  // Blocks 0 and 1 make the first recipe, 2 and 3 the second; a last block without a partner is
  // dropped, so 9 blocks still give 4 recipes.
  for (std::size_t i = 0; i + 1 < blocks.size(); i += 2) {
    Recipe r{blocks[i], {}};
    for (const auto& l : blocks[i + 1]) r.prints += l + "\n";
    recipes.push_back(r);
  }
  return recipes;
}

std::string RunRecipe(const Recipe& recipe, const std::string& name) {
  EXPECT_GE(recipe.commands.size(), 3u);
  EXPECT_EQ(recipe.commands[0], "B=$PWD/build/default/bin");
  EXPECT_EQ(recipe.commands[1].rfind("export KTR_ROOT=$(mktemp -d /tmp/ktr-root-XXXXXX) KTR_LOOPBACK_ONLY=1", 0), 0u);
  // A folder for each recipe keeps the files of one run out of the next.
  const std::filesystem::path root = ktr::SystemRoot() / name;
  std::filesystem::create_directories(root);
  std::string script = "B='" + ktr::testing::BinDir().string() + "'\nexport KTR_ROOT='" + root.string() +
                       "' KTR_LOOPBACK_ONLY=1\n";
  // Starts after the two replaced lines. One bash runs the whole script, so a variable set in one
  // line is still there in the next. Its exit code is normally that of the last command; an
  // earlier failure shows in the compared output.
  for (std::size_t i = 2; i < recipe.commands.size(); ++i) script += recipe.commands[i] + "\n";
  ktr::testing::Child child("/bin/bash", {"-c", script});
  const auto result = child.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

Recipe Find(const std::string& program) {
  for (const Recipe& r : Recipes())
    for (const auto& c : r.commands)
      if (c.find("$B/" + program + " ") != std::string::npos || c.rfind("$B/" + program + ";", 0) == 0) return r;
  ADD_FAILURE() << "no recipe runs " << program;
  return {};
}

TEST(UtilityReadme, HasARecipeForEachCommand) { EXPECT_EQ(Recipes().size(), 4u); }

TEST(UtilityReadme, Zt4kportRecipe) {
  const Recipe r = Find("Zt4kport");
  EXPECT_EQ(RunRecipe(r, "port"), r.prints);
}

TEST(UtilityReadme, Zt4kovldRecipe) {
  const Recipe r = Find("Zt4kovld");
  EXPECT_EQ(RunRecipe(r, "ovld"), r.prints);
}

TEST(UtilityReadme, Zt4ktfldRecipe) {
  const Recipe r = Find("Zt4ktfld");
  EXPECT_EQ(RunRecipe(r, "tfld"), r.prints);
}

TEST(UtilityReadme, HostipwriteRecipe) {
  // Without such an interface the program depends on the host name alone and may have no address
  // to print.
  if (ktr::net::InterfaceIPv4Addresses().empty()) GTEST_SKIP() << "this machine has no interface address other than loopback";
  const Recipe r = Find("hostipwrite");
  EXPECT_EQ(RunRecipe(r, "hostip"), r.prints);
}

}  // namespace
}  // namespace ktr::utiltest
