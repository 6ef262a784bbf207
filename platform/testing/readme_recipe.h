// A README recipe run as written: the indented blocks of a README section,
// the first the commands (beginning with the two lines that name the
// programs' folder and a fresh system root, which the test replaces with its
// own), the second what they print. The commands run with bash.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace ktr::testing {

struct RecipeRun {
  std::vector<std::vector<std::string>> blocks;  // the section's indented blocks
  std::string firstLines;  // the recipe's first two lines, as the README has them
  ProgramResult result;    // of the commands behind them (not run without two blocks)
  std::string expected;    // the second block, what the commands are to print
};

// `readme`: the README the section is in (the tree's own by default).
inline RecipeRun RunReadmeRecipe(std::string_view heading,
                                 const std::filesystem::path& readme = SourceDir() / "README.md") {
  RecipeRun run;
  run.blocks = ReadmeBlocks(ReadFile(readme), heading);
  if (run.blocks.size() != 2 || run.blocks[0].size() < 3) return run;
  const auto& commands = run.blocks[0];
  run.firstLines = commands[0] + "\n" + commands[1] + "\n";
  const std::filesystem::path root = ktr::SystemRoot() / "recipe";
  std::filesystem::create_directories(root);
  std::string script =
      "set -e\nB='" + BinDir().string() + "'\nexport KTR_ROOT='" + root.string() + "' KTR_LOOPBACK_ONLY=1\n";
  for (std::size_t i = 2; i < commands.size(); ++i) script += commands[i] + "\n";
  Child child("/bin/bash", {"-c", script});
  run.result = child.Wait();
  for (const auto& l : run.blocks[1]) run.expected += l + "\n";
  return run;
}

}  // namespace ktr::testing
