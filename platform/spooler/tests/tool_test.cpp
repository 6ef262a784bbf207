// The ktrprint command against a daemon it starts itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/registry/registry.h"
#include "platform/spooler/monitor_host.h"
#include "platform/spooler/tests/tool_fixture.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace {
using namespace ktr::spooler;

// Runs ktrprint as a child process and checks its exit status and output, along with the registry
// in one place. The fixture registers the test monitor and starts a daemon before each test, then
// stops it afterwards. Ports, printers and jobs live in that daemon between commands, so the steps
// of a test build on each other and their order matters. Tool captures standard output and can
// switch user; Ktrprint from the fixture header is used where the error text is checked.
struct ToolRun {
  int exit = -1;
  std::string out;
};

// Runs ktrprint with the arguments, as the given user when asked (root only).
ToolRun Tool(const std::vector<std::string>& args, int asUid = -1) {
  int pipeFd[2];
  if (::pipe2(pipeFd, O_CLOEXEC) != 0) return {};
  std::string prog = (ktr::testing::BinDir() / "ktrprint").string();
  std::vector<char*> argv{prog.data()};
  // execv wants writable strings; the copy provides them, and the pointers are all collected
  // before the fork.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFd[1], 1);
    ::close(pipeFd[0]);
    // The group ids change first, since a process that has given up root may no longer change
    // them. Status 126 means the switch failed, 127 that ktrprint could not be executed.
    if (asUid >= 0 && (::setresgid(asUid, asUid, asUid) != 0 || ::setresuid(asUid, asUid, asUid) != 0)) ::_exit(126);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  const ktr::UniqueFd fromTool(pipeFd[0]);
  ktr::UniqueFd toParent(pipeFd[1]);
  toParent.reset();  // the tool's copy is the only writer left
  ToolRun r;
  char buf[4096];
  // Reads to the end before waiting, or a child with more output than the pipe holds would block
  // for good. The end comes once no process holds the write side, so a daemon started by the tool
  // must not keep its standard output.
  for (ssize_t n; (n = ::read(fromTool.get(), buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stores "TestName" and port T1 before the daemon starts, so the monitor finds them when it is
    // loaded.
    ktr::spooler::testing::RegisterTestMonitor();
    // Registered while no spooler runs: loaded when it starts.
    ASSERT_EQ(Tool({"add-monitor", "MonT", "ktrtestmon.dll"}).exit, 0);
    ASSERT_EQ(Tool({"start"}).exit, 0);
  }
  // Runs even after a failed SetUp; with no spooler running, stop still exits with 0.
  void TearDown() override { EXPECT_EQ(Tool({"stop"}).exit, 0); }

  // Printing goes on after the print command has returned, so the listing is polled until the text
  // shows.
  bool WaitForJobs(const std::string& printer, const std::string& text) {
    return ktr::testing::WaitUntil([&] { return Tool({"jobs", printer}).out.find(text) != std::string::npos; });
  }
};

TEST_F(ToolTest, AddsPrintersPrintsAndControlsJobs) {
  EXPECT_NE(Tool({"ports"}).out.find("T1\tMonT"), std::string::npos);
  ASSERT_EQ(Tool({"add-port", "MonT", "T2"}).exit, 0);
  EXPECT_NE(Tool({"ports"}).out.find("T2\tMonT"), std::string::npos);
  ASSERT_EQ(Tool({"add-printer", "Front Desk", "T2", "--keep-printed", "--comment", "hall"}).exit, 0);
  EXPECT_NE(Tool({"printers"}).out.find("Front Desk\tport=T2"), std::string::npos);

  std::string file = (ktr::SystemRoot() / "job.txt").string();
  // These 13 bytes are the size=13 expected below. The temporary stream closes at the end of the
  // statement, so the file is whole before it is printed.
  std::ofstream(file) << "hello printer";
  ToolRun printed = Tool({"print", "Front Desk", file, "--document", "greeting"});
  ASSERT_EQ(printed.exit, 0);
  // Standard output holds just the job id and a line end; the "bytes spooled" message goes to
  // standard error.
  std::string id = printed.out.substr(0, printed.out.find('\n'));
  // The test monitor tells no pages.
  ASSERT_TRUE(WaitForJobs("Front Desk", id + "\tprinted\tpages=-\tsize=13"));
  EXPECT_NE(Tool({"jobs", "Front Desk"}).out.find("greeting"), std::string::npos);

  ASSERT_EQ(Tool({"cancel", "Front Desk", id}).exit, 0);
  EXPECT_NE(Tool({"jobs", "Front Desk"}).out.find("deleted"), std::string::npos);
  ASSERT_EQ(Tool({"delete", "Front Desk", id}).exit, 0);
  EXPECT_EQ(Tool({"jobs", "Front Desk"}).out, "");
  ToolRun bad = Tool({"pause", "Front Desk", id});
  EXPECT_EQ(bad.exit, 1);

  std::string record = (ktr::SystemRoot() / "record.bin").string();
  std::ofstream(record, std::ios::binary) << std::string("\x01\x02\xFF", 3);
  ToolRun echo = Tool({"xcv", ",XcvMonitor MonT", "Echo", record});
  EXPECT_EQ(echo.exit, 0);
  EXPECT_EQ(echo.out, "status=0 needed=3\n01 02 FF\n");

  // A monitor whose library cannot be loaded is refused and not left registered.
  EXPECT_EQ(Tool({"add-monitor", "Broken", "nosuchmonitor.dll"}).exit, 1);
  HKEY key = nullptr;
  std::u16string broken = std::u16string(kMonitorsKey) + u"\\Broken";
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, broken.c_str(), 0, KEY_READ, &key), 2);

  ASSERT_EQ(Tool({"delete-printer", "Front Desk"}).exit, 0);
  EXPECT_EQ(Tool({"printers"}).out, "");
}

// A port that printers print to is kept, with the printers named; a port
// that does not exist is not deleted as if it did.
TEST_F(ToolTest, APortInUseOrUnknownIsNotDeleted) {
  using ktr::spooler::testing::Has;
  using ktr::spooler::testing::Ktrprint;
  ASSERT_EQ(Tool({"add-port", "MonT", "T2"}).exit, 0);
  ASSERT_EQ(Tool({"add-printer", "Front Desk", "T2"}).exit, 0);
  // This printer has two ports, so its list must be split to find T2. It is added second but named
  // first below: the message follows the spooler's listing, not the order of adding.
  ASSERT_EQ(Tool({"add-printer", "Back Office", "T1,T2"}).exit, 0);
  ktr::testing::ProgramResult r = Ktrprint({"delete-port", "MonT", "T2"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "170 (The requested resource is in use.)")) << r.err;
  EXPECT_TRUE(Has(r.err, "the port \"T2\" is in use by the printers \"Back Office\", \"Front Desk\"")) << r.err;
  EXPECT_NE(Tool({"ports"}).out.find("T2\tMonT"), std::string::npos) << "the port stays";

  r = Ktrprint({"delete-port", "MonT", "T9"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "1796 (The specified port is unknown.)")) << r.err;
  EXPECT_TRUE(Has(r.err, "\"MonT\" has no port \"T9\"")) << r.err;

  // With one printer left, the message changes to the singular "printer" and "it".
  ASSERT_EQ(Tool({"delete-printer", "Back Office"}).exit, 0);
  r = Ktrprint({"delete-port", "MonT", "T2"});
  EXPECT_TRUE(Has(r.err, "by the printer \"Front Desk\": delete it first")) << r.err;
  ASSERT_EQ(Tool({"delete-printer", "Front Desk"}).exit, 0);
  r = Ktrprint({"delete-port", "MonT", "T2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Tool({"ports"}).out.find("T2\tMonT"), std::string::npos) << "the port is gone";
}

TEST_F(ToolTest, OnlyAnAdministratorGetsAdministerAccessToAMonitor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other account must reach the daemon's socket in this private root.
  ::chmod(ktr::SystemRoot().c_str(), 0755);
  const int nobody = 65534;
  // Without --access the tool asks for administer rights, so this is refused at the opening,
  // before Whoami runs.
  ToolRun denied = Tool({"xcv", ",XcvMonitor MonT", "Whoami"}, nobody);
  if (denied.exit == 127) GTEST_SKIP() << "the build folder is not reachable by another account";
  EXPECT_EQ(denied.exit, 1);
  ToolRun allowed = Tool({"xcv", ",XcvMonitor MonT", "Whoami", "--access", "0"}, nobody);
  EXPECT_EQ(allowed.exit, 0);
  // granted SERVER_READ (0x20002), acting for the client, uid 65534 (0xFFFE)
  EXPECT_EQ(allowed.out, "status=0 needed=12\n02 00 02 00 01 00 00 00 FE FF 00 00\n");
  // Run as root, checked at the end: granted 1 (SERVER_ACCESS_ADMINISTER), impersonating 1 and uid
  // 0, each a 32-bit word with its low byte first.
  ToolRun admin = Tool({"xcv", ",XcvMonitor MonT", "Whoami"});
  // Another account may not add printers, nor control jobs it does not own.
  EXPECT_EQ(Tool({"add-printer", "Theirs", "T1"}, nobody).exit, 1);
  // Printed jobs stay on this printer, so that there is a job to act on.
  ASSERT_EQ(Tool({"add-printer", "Mine", "T1", "--keep-printed"}).exit, 0);
  std::string file = (ktr::SystemRoot() / "job.txt").string();
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0644);
  ToolRun printed = Tool({"print", "Mine", file});
  ASSERT_EQ(printed.exit, 0);
  std::string id = printed.out.substr(0, printed.out.find('\n'));
  ASSERT_TRUE(WaitForJobs("Mine", id + "\tprinted"));
  ToolRun refused = Tool({"delete", "Mine", id}, nobody);
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(Tool({"jobs", "Mine"}).out.find(id + "\t"), std::string::npos);
  // Printing is open to the other account, and the job then belongs to it, so its own delete
  // succeeds where the one above was refused.
  ToolRun theirs = Tool({"print", "Mine", file}, nobody);
  ASSERT_EQ(theirs.exit, 0);
  std::string theirId = theirs.out.substr(0, theirs.out.find('\n'));
  ASSERT_TRUE(WaitForJobs("Mine", theirId + "\tprinted"));
  EXPECT_NE(Tool({"jobs", "Mine"}).out.find("user=nobody"), std::string::npos);
  EXPECT_EQ(Tool({"delete", "Mine", theirId}, nobody).exit, 0);
  EXPECT_EQ(Tool({"jobs", "Mine"}).out.find(theirId + "\t"), std::string::npos);
  EXPECT_EQ(admin.exit, 0);
  EXPECT_EQ(admin.out, "status=0 needed=12\n01 00 00 00 01 00 00 00 00 00 00 00\n");
}
}  // namespace
