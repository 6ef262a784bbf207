// A job of more than 4 GiB through the spooler's command: the file is sent
// whole, every byte counted in 64 bits. The file is sparse; the spooler's
// copy is not, so the test runs only where the disk has room for it.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/spooler/tests/tool_fixture.h"
#include "platform/testing/temp_root.h"

namespace {

using ktr::spooler::testing::Has;
using ktr::spooler::testing::Ktrprint;
using ktr::spooler::testing::KtrprintSpooler;
using ktr::spooler::testing::MakeFile;
using ktr::testing::ProgramResult;
namespace fs = std::filesystem;

TEST_F(KtrprintSpooler, AJobAbove4GiBKeepsItsWholeLength) {
  constexpr std::uint64_t kSize = (std::uint64_t{4} << 30) + 5;
  struct statvfs disk {};
  ASSERT_EQ(statvfs(ktr::SystemRoot().c_str(), &disk), 0);
  // The file is sparse; the spooler's copy of it is not.
  if (static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < kSize + (std::uint64_t{2} << 30))
    GTEST_SKIP() << "needs 6 GiB of free disk";
  StartSpooler();
  const fs::path file = ktr::SystemRoot() / "huge.prn";
  MakeFile(file, kSize, std::uint64_t{1} << 30);
  {
    const ktr::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), "tail!", 5, static_cast<off_t>(kSize - 5)), 5);
  }
  // Moving 4 GiB through the spooler takes a while: a bound of an hour only
  // keeps a broken build from hanging.
  const ProgramResult r = Ktrprint({"print", "Desk", file.string(), "--paused"}, std::chrono::hours(1));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string id = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(Has(r.err, "4294967301 bytes spooled for \"Desk\", held until `ktrprint resume`")) << r.err;
  EXPECT_TRUE(Has(Ktrprint({"jobs", "Desk"}).out, id + "\tpaused\t")) << "held, so that the test monitor need not copy it";
  char name[16];
  std::snprintf(name, sizeof name, "%05u.SPL", static_cast<unsigned>(std::stoul(id)));
  const fs::path spooled = ktr::SystemRoot() / "spool" / "PRINTERS" / name;
  EXPECT_EQ(fs::file_size(spooled), kSize);
  {
    std::ifstream in(spooled, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kSize - 5));
    char tail[6] = {};
    in.read(tail, 5);
    EXPECT_STREQ(tail, "tail!");
  }
  EXPECT_EQ(Ktrprint({"delete", "Desk", id}).exitCode, 0);
  EXPECT_FALSE(fs::exists(spooled));
}

}  // namespace
