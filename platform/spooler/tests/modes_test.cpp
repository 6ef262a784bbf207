// Print data are private: a job's data and record, the printer list and the
// folders they are in are the spooler's account's alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/root.h"
#include "platform/spooler/tests/tool_fixture.h"

namespace {

using namespace ktr::spooler::testing;
namespace fs = std::filesystem;

fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
constexpr fs::perms kFile = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kFolder = fs::perms::owner_all;

TEST_F(KtrprintSpooler, AHeldJobsDataAndTheSpoolersStateAreItsAccountsAlone) {
  StartSpooler();
  ASSERT_EQ(Ktrprint({"add-printer", "Hall", "T1"}).exitCode, 0);  // so that the list has a previous copy
  const fs::path file = ktr::SystemRoot() / "letter.txt";
  std::ofstream(file) << "private words";
  const auto r = Ktrprint({"print", "Desk", file.string(), "--paused"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  char name[32];
  std::snprintf(name, sizeof name, "%05lu", std::stoul(r.out));
  const fs::path spool = ktr::SystemRoot() / "spool", jobs = spool / "PRINTERS";
  for (const fs::path& p : {jobs / (std::string(name) + ".SPL"), jobs / (std::string(name) + ".SHD"),
                            spool / "printers.dat", spool / "printers.old", spool / "nextjob.dat"}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(Mode(p), kFile) << p;
  }
  EXPECT_EQ(Mode(jobs), kFolder);
}

}  // namespace
