// hostipwrite as built: the file it writes and its exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "Mon/Utility/EXE/hostipwrite/hostipwrite.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/net/net.h"
#include "platform/testing/helpers.h"

namespace ktr::util::hostip {
namespace {

namespace fs = std::filesystem;
using namespace ktr::utiltest;

std::string Dotted(const Address& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

class HostIp : public ::testing::Test {
 protected:
  // An ofstream creates no folders, so the parent has to exist before the program runs.
  void SetUp() override { fs::create_directories(file.parent_path()); }
  fs::path file = Win("C:\\Windows\\System32\\vc8swbip");
};

TEST_F(HostIp, RecordsAnInterfaceAddressThatIsNotLoopbackWithoutALineBreak) {
  const auto interfaces = ktr::net::InterfaceIPv4Addresses();
  if (interfaces.empty()) GTEST_SKIP() << "this machine has no interface address other than loopback";
  // 40 characters are more than the longest dotted address (15), so a write without truncation
  // would leave some x behind.
  WriteFile(file, std::string(40, 'x'));  // an earlier run's text is replaced whole
  const auto run = RunProgram("hostipwrite", {});
  EXPECT_EQ(run.exitCode, kExitWritten) << run.err;
  const std::string text = ktr::testing::ReadFile(file);
  EXPECT_NE(text.rfind("127.", 0), 0u) << text;
  std::vector<std::string> known;
  for (const auto& a : interfaces) known.push_back(Dotted(a));
  // Which interface is recorded depends on the resolver's order, so a match with one of them is
  // enough.
  EXPECT_NE(std::find(known.begin(), known.end(), text), known.end()) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(RunProgram("hostipwrite", {}).exitCode, kExitWritten);
  EXPECT_EQ(ktr::testing::ReadFile(file), text);
}

TEST_F(HostIp, AFileThatCannotBeOpenedIsExitFive) {
  // Opening a folder for writing fails, which ends the run before any byte is written.
  fs::create_directories(file);  // a folder of that name
  EXPECT_EQ(RunProgram("hostipwrite", {}).exitCode, kExitCannotOpen);
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(HostIp, HelpShowsTheUsageAndWritesNothing) {
  const auto run = RunProgram("hostipwrite", {"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.rfind("usage: hostipwrite\n", 0), 0u);
  // This holds only when the test starts without the file.
  EXPECT_FALSE(fs::exists(file));
}

TEST(HostIpChoice, LoopbackAnswersGiveWayToTheInterfaces) {
  const std::vector<Address> lo{{127, 0, 1, 1}, {127, 0, 0, 1}};
  const std::vector<Address> nic{{127, 0, 0, 1}, {192, 0, 2, 2}, {198, 51, 100, 7}};
  const std::vector<Address> resolved{{127, 0, 1, 1}, {198, 51, 100, 7}, {192, 0, 2, 2}};
  EXPECT_EQ(ChooseAddress(lo, nic), (Address{192, 0, 2, 2}));
  EXPECT_EQ(ChooseAddress(resolved, nic), (Address{198, 51, 100, 7}));  // the resolver's first real one
  EXPECT_EQ(ChooseAddress(lo, lo), std::nullopt);
  EXPECT_EQ(ChooseAddress({}, {}), std::nullopt);
}

}  // namespace
}  // namespace ktr::util::hostip
