// The peak memory of a program started for measuring is the program's own,
// read as it ends, whatever the memory of the process that started it.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/base/root.h"
#include "platform/process/measured.h"
#include "platform/testing/helpers.h"

namespace fs = std::filesystem;

namespace {

fs::path ChildProgram() { return fs::read_symlink("/proc/self/exe").parent_path() / "ktr_process_child"; }

TEST(MeasuredProgram, ThePeakIsTheProgramsOwnNotItsStartersAtTheStart) {
  // The starter is large when it starts the programs (what wait4 would add).
  std::vector<char> large(160u << 20);
  std::memset(large.data(), 1, large.size());
  const fs::path log = ktr::SystemRoot() / "child.log";
  struct Case {
    std::vector<std::string> argv;
    int exitCode;
    long atLeastKiB, belowKiB;
  };
  const Case cases[] = {
      {{ChildProgram().string(), "touch", "64"}, 0, 64 << 10, 140 << 10},
      {{ChildProgram().string(), "exit", "3"}, 3, 1, 64 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    ktr::MeasuredProgram p = ktr::MeasuredProgram::Start(c.argv, log);
    ASSERT_TRUE(p.Valid());
    const auto end = p.Poll(true);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, c.exitCode);
    EXPECT_GE(end->peakKiB, c.atLeastKiB);
    EXPECT_LT(end->peakKiB, c.belowKiB);
  }
  EXPECT_EQ(large[12345], 1);
}

// A program that waits is seen running (its peak so far readable), ends on
// the signal it is sent, which reaches it as sent, and is told ended once.
TEST(MeasuredProgram, ARunningProgramEndsOnItsSignalAndAMissingOneNeverRuns) {
  const fs::path log = ktr::SystemRoot() / "child.log", started = ktr::SystemRoot() / "started";
  ktr::MeasuredProgram p = ktr::MeasuredProgram::Start({ChildProgram().string(), "hold", started.string()}, log);
  ASSERT_TRUE(p.Valid());
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return fs::exists(started); }));
  EXPECT_FALSE(p.Poll(false));
  EXPECT_GT(p.PeakKiBNow(), 0);
  p.AskToEnd();
  const auto end = p.Poll(true);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 128 + SIGTERM);
  EXPECT_GT(end->peakKiB, 0);
  EXPECT_EQ(p.Poll(false)->exitCode, 128 + SIGTERM);

  ktr::MeasuredProgram missing = ktr::MeasuredProgram::Start({(ktr::SystemRoot() / "nothing").string()}, log);
  const auto never = missing.Poll(true);
  ASSERT_TRUE(never);
  EXPECT_EQ(never->exitCode, 127);
  EXPECT_EQ(never->peakKiB, 0);
}

}  // namespace
