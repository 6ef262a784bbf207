// The ktrevlog command as a person meets it: its use on request, a bad
// argument named, and a mistyped system root refused rather than made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/testing/child_program.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

ktr::testing::ProgramResult Ktrevlog(const std::vector<std::string>& args) {
  return ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrevlog", args);
}

TEST(Ktrevlog, AnswersHelpAndNamesABadArgument) {
  ktr::testing::ProgramResult r = Ktrevlog({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("usage: ktrevlog"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  r = Ktrevlog({"--sourse", "x"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ktrevlog: unknown argument: \"--sourse\"\nusage: ktrevlog", 0), 0u) << r.err;
}

TEST(Ktrevlog, AMistypedRootIsRefusedAndNotMade) {
  const fs::path real = ktr::SystemRoot();
  const fs::path typo = real.string() + "-tpyo";
  ASSERT_FALSE(fs::exists(typo));
  setenv("KTR_ROOT", typo.c_str(), 1);
  const ktr::testing::ProgramResult r = Ktrevlog({});
  setenv("KTR_ROOT", real.c_str(), 1);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ktrevlog: there is no system root at " + typo.string() + " (KTR_ROOT)\n");
  EXPECT_FALSE(fs::exists(typo)) << "no root was made";
  // A root that has no event log yet lists nothing, and makes no log.
  const ktr::testing::ProgramResult empty = Ktrevlog({});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_FALSE(fs::exists(ktr::eventlog::DatabasePath()));
}

}  // namespace
