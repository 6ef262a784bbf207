// The README's recipe for a LAN-option port, run as written with bash (only
// its first two lines, which name the programs' folder and the system root,
// are the test's own): the spooler daemon with mwlanmon prints a job in the
// LAN-option record stream to the printer simulator playing the LAN-option
// printer, and the recipe prints what the printer got and the session.
#include <gtest/gtest.h>

#include "platform/testing/readme_recipe.h"

namespace {

TEST(LanReadme, TheRecipePrintsToALanOptionPort) {
  const ktr::testing::RecipeRun run = ktr::testing::RunReadmeRecipe("### LAN-option ports (mwlanmon)");
  ASSERT_EQ(run.blocks.size(), 2u);
  EXPECT_EQ(run.firstLines,
            "B=$PWD/build/default/bin\nexport KTR_ROOT=$(mktemp -d /tmp/ktr-root-XXXXXX) KTR_LOOPBACK_ONLY=1\n");
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  EXPECT_EQ(run.result.out, run.expected) << run.result.err;
}

}  // namespace
