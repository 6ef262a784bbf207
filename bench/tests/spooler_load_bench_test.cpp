// The spooler load bench on a load too small to time: it runs its clients
// to their end, counts every submission once, and ends with exit status 0
// only when every job was submitted and printed.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/testing/temp_root.h"

TEST(SpoolerLoadBench, CountsEverySubmissionAndRefusesNone) {
  const auto bench = ktr::testing::BinDir().parent_path() / "bench" / "spooler_load_bench";
  const ktr::testing::ProgramResult r = ktr::testing::RunProgram(
      bench, {"--clients", "12", "--jobs", "3", "--ports", "2", "--size", "5000", "--dir", ktr::SystemRoot().string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("clients 12 x jobs 3 of 5000 bytes to 2 printers: 36 submissions"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refused 0   busy answers 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("submitted/s "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ktrspoold peak "), std::string::npos) << r.out;
}
