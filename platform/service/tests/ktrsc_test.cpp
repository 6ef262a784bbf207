// The ktrsc command as a person meets it: a program named without a folder
// comes from the install folder, a start or stop is followed to its end with
// its progress, and a failure is told once with its text.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;

namespace {

fs::path TestServiceProgram() { return fs::read_symlink("/proc/self/exe").parent_path() / "test_service"; }

ktr::testing::ProgramResult Ktrsc(const std::vector<std::string>& args) {
  return ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrsc", args);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class KtrscTool : public ::testing::Test {
 protected:
  void TearDown() override {
    // No service process outlives its test.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    for (const char16_t* name : {u"Bare", u"Failing", u"Gated", u"Doomed", u"Crashed", u"Named"}) {
      SC_HANDLE svc = OpenServiceW(scm, name, SERVICE_ALL_ACCESS);
      if (!svc) continue;
      SERVICE_STATUS_PROCESS sp{};
      DWORD needed = 0;
      if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed) &&
          sp.dwProcessId)
        kill(static_cast<pid_t>(sp.dwProcessId), SIGKILL);
      CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
  }
};

TEST_F(KtrscTool, AProgramNamedWithoutAFolderComesFromTheInstallFolder) {
  // Created before there is an install folder: stored as named, with a note.
  ktr::testing::ProgramResult r = Ktrsc({"create", "Bare", "test_service", "--x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "\"test_service\" is looked up in the install folder when the service starts")) << r.err;
  r = Ktrsc({"start", "Bare"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "[SC] StartService FAILED 2 (The system cannot find the file specified.)")) << r.err;
  EXPECT_TRUE(Has(r.err, "run ktrsetup")) << r.err;

  // Once the install folder holds the program, the same definition starts.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            0);
  const std::u16string dir = u"C:\\KTR";
  ASSERT_EQ(RegSetValueExW(key, u"Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                           static_cast<DWORD>((dir.size() + 1) * 2)),
            0);
  RegCloseKey(key);
  const fs::path install = ktr::InstallDirFrom("C:\\KTR");
  fs::create_directories(install);
  fs::create_symlink(TestServiceProgram(), install / "test_service");
  r = Ktrsc({"start", "Bare"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "STATE              : 4  RUNNING")) << r.out;
  r = Ktrsc({"stop", "Bare"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[SC] Bare has stopped")) << r.err;
  r = Ktrsc({"query", "Bare"});
  EXPECT_TRUE(Has(r.out, "STATE              : 1  STOPPED")) << "stop returned after the end: " << r.out;
}

TEST_F(KtrscTool, AStartIsFollowedToItsEndWithItsProgress) {
  const std::string program = TestServiceProgram().string();
  ASSERT_EQ(Ktrsc({"create", "Failing", program, "--fail-start", "2"}).exitCode, 0);
  ktr::testing::ProgramResult r = Ktrsc({"start", "Failing"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.out, "STATE              : 1  STOPPED")) << r.out;
  EXPECT_TRUE(Has(r.err, "[SC] Failing stopped during its start with WIN32_EXIT_CODE 2 (The system cannot find "
                         "the file specified.)"))
      << r.err;

  ASSERT_EQ(Ktrsc({"create", "Gated", program, "--gate"}).exitCode, 0);
  ktr::testing::Child start(ktr::testing::BinDir() / "ktrsc", {"start", "Gated"});
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = OpenServiceW(scm, u"Gated", SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  EXPECT_TRUE(ktr::testing::WaitUntil([&] {
    SERVICE_STATUS s{};
    return QueryServiceStatus(svc, &s) && s.dwCurrentState == SERVICE_START_PENDING && s.dwCheckPoint == 1;
  }));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  // The command tells where the start stands while the service waits.
  EXPECT_TRUE(start.WaitForError("[SC] Gated: START_PENDING, check point 1, wait hint 5000 ms\n"));
  { std::ofstream(ktr::SystemRoot() / "Gated.go") << "go"; }
  r = start.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[SC] Gated: START_PENDING, check point 1, wait hint 5000 ms")) << r.err;
  EXPECT_TRUE(Has(r.out, "STATE              : 4  RUNNING")) << r.out;
  EXPECT_EQ(Ktrsc({"stop", "Gated"}).exitCode, 0);
}

// The process id a test service wrote when its main function began.
pid_t ServicePid(const std::string& name) {
  const std::string events = ktr::testing::ReadFile(ktr::SystemRoot() / (name + ".events"));
  const auto at = events.rfind("pid ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(events.substr(at + 4)));
}
// Gone, or a zombie that its new parent has not reaped yet.
bool Ended(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = ktr::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// As the Windows service manager does: a service deleted while it runs is
// marked, can still be stopped, and goes when its process has ended, so that
// no process is left holding its port with no service to stop it.
TEST_F(KtrscTool, ARunningServiceDeletedIsMarkedAndGoesWhenItStops) {
  const std::string program = TestServiceProgram().string();
  ASSERT_EQ(Ktrsc({"create", "Doomed", program}).exitCode, 0);
  ASSERT_EQ(Ktrsc({"start", "Doomed"}).exitCode, 0);
  ktr::testing::ProgramResult r = Ktrsc({"delete", "Doomed"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "[SC] DeleteService SUCCESS")) << r.out;
  EXPECT_TRUE(Has(r.err, "marked for deletion and is deleted when it stops")) << r.err;

  r = Ktrsc({"query", "Doomed"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "STATE              : 4  RUNNING")) << r.out;
  const struct {
    std::vector<std::string> args;
    std::string says;
  } refused[] = {
      {{"delete", "Doomed"}, "[SC] DeleteService FAILED 1072"},
      {{"start", "Doomed"}, "[SC] StartService FAILED 1072"},
      {{"create", "Doomed", program}, "[SC] CreateService FAILED 1072"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[0]);
    r = Ktrsc(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
  }

  const pid_t pid = ServicePid("Doomed");
  r = Ktrsc({"stop", "Doomed"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return Ended(pid); }));
  r = Ktrsc({"query", "Doomed"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "[SC] OpenService FAILED 1060")) << r.err;
  // The name is free again.
  EXPECT_EQ(Ktrsc({"create", "Doomed", program}).exitCode, 0);

  // A marked service whose process dies without its stop goes as well.
  ASSERT_EQ(Ktrsc({"create", "Crashed", program}).exitCode, 0);
  ASSERT_EQ(Ktrsc({"start", "Crashed"}).exitCode, 0);
  ASSERT_EQ(Ktrsc({"delete", "Crashed"}).exitCode, 0);
  const pid_t crashed = ServicePid("Crashed");
  ASSERT_GT(crashed, 0);
  ::kill(crashed, SIGKILL);
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return Ended(crashed); }));
  r = Ktrsc({"query", "Crashed"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "[SC] OpenService FAILED 1060")) << r.err;
}

// A service program whose main function registers under another service's
// name never takes its controls: its start fails at once with 1083, and its
// process ends.
TEST_F(KtrscTool, AServiceThatNamesAnotherServiceFailsItsStartAndEnds) {
  ASSERT_EQ(Ktrsc({"create", "Named", TestServiceProgram().string(), "--register-as", "Message Service(ZT4K)"})
                .exitCode,
            0);
  ktr::testing::ProgramResult r = Ktrsc({"start", "Named"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.out, "STATE              : 1  STOPPED")) << r.out;
  EXPECT_TRUE(Has(r.err, "[SC] Named stopped during its start with WIN32_EXIT_CODE 1083")) << r.err;
  const pid_t pid = ServicePid("Named");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return Ended(pid); }));
}

TEST_F(KtrscTool, AFailureIsToldOnceOnStandardErrorWithItsText) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"query", "NoSuch"}, "[SC] OpenService FAILED 1060 (The specified service does not exist as an installed "
                            "service.)"},
      {{"stop", "NoSuch"}, "[SC] OpenService FAILED 1060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ktr::testing::ProgramResult r = Ktrsc(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Count(r.err, "FAILED"), 1u) << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_TRUE(Has(r.err, "ktrsc create")) << r.err;
  }
  const ktr::testing::ProgramResult help = Ktrsc({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(Has(help.out, "looked up in the install folder")) << help.out;
}

}  // namespace
