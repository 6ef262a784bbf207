// A job of more than 4 GiB through the spooler's command: the file is sent
// whole, every byte counted in 64 bits. The file is sparse; the spooler's
// copy is not, so the test runs only where the disk has room for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

constexpr std::uint64_t kSize = (std::uint64_t{4} << 30) + 5;
// Besides the spooler's copy, room left for everything else that runs on the
// machine meanwhile (other tests, builds): the copy must not fill the disk.
constexpr std::uint64_t kHeadroom = std::uint64_t{4} << 30;

// Holds the machine-wide lock of this test: two runs at once (two builds'
// suites side by side) would each see the room free and then fill the disk
// together. The lock lives outside any test's system root, in /tmp, and goes
// with the process.
class LargeJobLock {
 public:
  static constexpr char kPath[] = "/tmp/ktr-large-job-test.lock";
  // Waits for the lock at most `bound`; false when another run held it all
  // that time, or the lock file cannot be opened (`why` says which).
  bool Take(std::chrono::seconds bound, std::string& why) {
    fd_ = ktr::UniqueFd(::open(kPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_) {
      why = std::string("cannot open ") + kPath + ": " + std::strerror(errno);
      return false;
    }
    why = std::string("another run of this test held ") + kPath + " all the time it was waited for";
    const auto until = std::chrono::steady_clock::now() + bound;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  }

 private:
  ktr::UniqueFd fd_;
};

std::uint64_t FreeBytes(const fs::path& where) {
  struct statvfs disk {};
  if (::statvfs(where.c_str(), &disk) != 0) return 0;
  // Blocks free to an unprivileged writer, as the spooler is one.
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

TEST_F(KtrprintSpooler, AJobAbove4GiBKeepsItsWholeLength) {
  LargeJobLock lock;
  std::string why;
  // Another run of this test takes about a minute on a slow machine.
  if (!lock.Take(std::chrono::minutes(10), why)) GTEST_SKIP() << why;
  // Measured with the lock held, just before the copy starts.
  const std::uint64_t room = FreeBytes(ktr::SystemRoot());
  if (room < kSize + kHeadroom)
    GTEST_SKIP() << "needs " << ((kSize + kHeadroom) >> 30) << " GiB of free disk (the spooler's copy of "
                 << kSize << " bytes and room for the rest of the machine), " << (room >> 20) << " MiB free";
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
