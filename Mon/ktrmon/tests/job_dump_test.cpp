// The dump a stream that cannot be parsed leaves behind, in a J job printed
// through the monitor: the write-size log of the job's WritePort calls
// (three of one size, then the failing one) and the job's data as the record
// file holds them, readable by the monitor's account only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/j_files.h"
#include "platform/base/byte_order.h"
#include "platform/base/paths.h"
#include "tests/j_job_fixture.h"

using namespace ktr::jtest;

namespace {

TEST_F(JJobFlow, AStreamThatCannotBeParsedLeavesTheLogAndTheJobsDataInTheDump) {
  Start({.replies = "10000"});
  ASSERT_FALSE(HasFatalFailure());
  const std::filesystem::path dump = ktr::MapWindowsPath(ktr::j::DumpFilePath(port));
  std::filesystem::remove(dump);
  // Three calls of one size of good pages, then a call whose record prefix
  // has an unknown flag byte.
  const auto pages = [](std::size_t last) {
    return Stream().Lead().Code1(Filler(4000), kOnly, 0x02).Code1(Filler(4000), kOnly, 0x02)
        .Code1(Filler(last), kOnly, 0x02).bytes();
  };
  Bytes good = pages(4000);
  if (good.size() % 3 != 0) good = pages(4000 + 3 - good.size() % 3);
  ASSERT_EQ(good.size() % 3, 0u);
  const std::size_t piece = good.size() / 3;
  Bytes data = good;
  const Bytes bad = B({0x77, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6});
  data.insert(data.end(), bad.begin(), bad.end());
  Write(good, piece);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(port->State.Pending & ktr::mon::Pending::AbortJob, 0u) << "the good calls parse";
  Write(bad, bad.size());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);
  End();

  const std::string bytes = ktr::testing::ReadFile(dump);
  ASSERT_GE(bytes.size(), 12u) << dump;
  const auto* u = reinterpret_cast<const std::uint8_t*>(bytes.data());
  EXPECT_EQ(ktr::bytes::GetLe32(u), ktr::j::kDumpMagic);
  ASSERT_EQ(ktr::bytes::GetLe32(u + 4), 12u) << "two log entries";
  EXPECT_EQ(ktr::bytes::GetLe32(u + 8), 0u);
  // {piece, 3} and {10, 1}, then the job's data as WritePort handed them over.
  EXPECT_EQ(ktr::bytes::GetLe32(u + 12), piece);
  EXPECT_EQ(ktr::bytes::GetLe16(u + 16), 3u);
  EXPECT_EQ(ktr::bytes::GetLe32(u + 18), 10u);
  EXPECT_EQ(ktr::bytes::GetLe16(u + 22), 1u);
  EXPECT_TRUE(bytes.substr(24) == std::string(data.begin(), data.end())) << bytes.size();
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ktr::mon::MessagesAsked(port).back(), 4021u) << "the operator learns of the dump";
}

}  // namespace
