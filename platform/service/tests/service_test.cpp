// Services as real processes: the test service program started, controlled
// and stopped through the API and through the ktrsc command.
#include "platform/service/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/base/unique_fd.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;

namespace {

// Drives the service control against real processes, checking both what the control reports and
// what the service itself saw. The fixture opens the manager, Create registers the test program
// under a name and remembers it, and TearDown kills what still runs under the remembered names.
// WaitFor polls the status through a handle, while Events reads the <name>.events file that the
// service appends to under the system root. The service logs an event before the report that
// follows from it, so a test waits for a state first and looks for the events afterwards. RunTool
// takes the same paths through ktrsc and judges its exit code and output.
fs::path TestServiceProgram() { return fs::read_symlink("/proc/self/exe").parent_path() / "test_service"; }

// Without a BinDir the tool is taken from a bin folder beside the test's own folder: a test at
// /b/tests/service_test runs /b/bin/ktrsc.
fs::path ToolProgram() {
  fs::path bin = ktr::testing::BinDir();
  return (bin.empty() ? fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" : bin) / "ktrsc";
}

// Runs ktrsc as a process of its own and collects what it writes.
ktr::testing::ProgramResult RunTool(const std::vector<std::string>& args) {
  return ktr::testing::RunProgram(ToolProgram(), args);
}

// Owns one SC_HANDLE and closes it at the end of the scope. It cannot be copied, as two owners
// would close the same handle twice. A null handle is allowed and is never closed, so the result
// of a failed call can be wrapped and tested directly.
class Handle {
 public:
  explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) CloseServiceHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }

  // No service process outlives its test, whatever the test's outcome.
  void TearDown() override {
    // Goes by name because the handles local to the test are already closed here. A service that
    // the test deleted no longer opens and is skipped. The manager handle has to stay open until
    // the loop is done.
    for (const auto& name : created_) {
      Handle svc(OpenServiceW(scm_, name.c_str(), SERVICE_ALL_ACCESS));
      if (!svc) continue;
      DWORD pid = Status(svc.get()).dwProcessId;
      // A stopped service has process id 0, and kill(0, ...) would signal the whole process group
      // of the test itself.
      if (pid) kill(static_cast<pid_t>(pid), SIGKILL);
    }
    CloseServiceHandle(scm_);
  }

  // Registers the test program with programArgs behind its path as one quoted command line. The
  // caller owns the returned handle. On failure it returns null, leaves the name out of created_
  // and keeps the last error for the caller to check.
  SC_HANDLE Create(const std::u16string& name, const std::vector<std::string>& programArgs = {},
                   DWORD startType = SERVICE_DEMAND_START) {
    std::vector<std::string> line{TestServiceProgram().string()};
    line.insert(line.end(), programArgs.begin(), programArgs.end());
    std::u16string path = Wide(ktr::service::BuildCommandLine(line));
    SC_HANDLE h = CreateServiceW(scm_, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, startType,
                                 SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (h) created_.push_back(name);
    return h;
  }

  // Widens byte by byte without decoding UTF-8, so it holds for ASCII text only.
  static std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

  static SERVICE_STATUS_PROCESS Status(SC_HANDLE h) {
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed));
    return sp;
  }

  // Waits (with a bound) until the service reports the state, or until the
  // predicate over its status holds.
  template <class Pred>
  static SERVICE_STATUS_PROCESS WaitFor(SC_HANDLE h, Pred pred) {
    SERVICE_STATUS_PROCESS sp{};
    // The assignment inside the predicate keeps the last status polled, so the failure message and
    // the return value show what was judged last. A timeout marks the test as failed but does not
    // end it; the caller goes on with that last status.
    if (!ktr::testing::WaitUntil([&] { return pred(sp = Status(h)); }))
      ADD_FAILURE() << "the service stayed in state " << sp.dwCurrentState;
    return sp;
  }
  // The state is sampled, so this suits states the service rests in, such as RUNNING or STOPPED;
  // one it only passes through can fall between two samples.
  static SERVICE_STATUS_PROCESS WaitForState(SC_HANDLE h, DWORD state) {
    return WaitFor(h, [state](const SERVICE_STATUS_PROCESS& s) { return s.dwCurrentState == state; });
  }

  // A file that does not exist yet gives an empty list, because the first getline fails at once.
  static std::vector<std::string> Events(const std::string& name) {
    std::vector<std::string> lines;
    std::ifstream in(ktr::SystemRoot() / (name + ".events"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  static bool HasEvent(const std::string& name, const std::string& line) {
    auto ev = Events(name);
    // Compares whole lines, so "control 1" is not found in a line such as "control 120".
    return std::find(ev.begin(), ev.end(), line) != ev.end();
  }

  SC_HANDLE scm_ = nullptr;
  // Names that TearDown looks after. A test that makes a service without Create has to add the
  // name itself.
  std::vector<std::u16string> created_;
};

}  // namespace

TEST_F(Services, ToolDrivesAServiceThroughItsLife) {
  const std::string prog = TestServiceProgram().string();
  // "two words" has to survive as one argument through the stored command line. The tool keeps
  // --display and its value for itself, so the program gets only --x and "two words".
  ktr::testing::ProgramResult r = RunTool({"create", "TestSvc", prog, "--x", "two words", "--display", "Test Service"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // Another process created the service, so the fixture does not know of it yet.
  created_.push_back(u"TestSvc");

  r = RunTool({"query", "TestSvc"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("STATE              : 1  STOPPED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WIN32_EXIT_CODE    : 1077"), std::string::npos) << "never started: " << r.out;

  r = RunTool({"start", "TestSvc", "a", "b c"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // Opened in lower case although it was created as TestSvc: names match without regard to case.
  Handle svc(OpenServiceW(scm_, u"testsvc", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(svc);
  WaitForState(svc.get(), SERVICE_RUNNING);
  // The service joins its arguments with "|", so "b c" between two bars shows that it arrived as
  // one argument.
  EXPECT_TRUE(HasEvent("TestSvc", "main TestSvc|a|b c")) << "start arguments reach the service's main function";
  EXPECT_TRUE(HasEvent("TestSvc", "argv --x|two words")) << "the program's own arguments come from its definition";

  r = RunTool({"interrogate", "TestSvc"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("STATE              : 4  RUNNING"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CHECKPOINT         : 0\n"), std::string::npos) << r.out;
  // 0x5 is SERVICE_ACCEPT_STOP (1) plus SERVICE_ACCEPT_SHUTDOWN (4), the set the test program
  // reports once it has left START_PENDING.
  EXPECT_NE(r.out.find("CONTROLS_ACCEPTED  : 0x5"), std::string::npos) << r.out;
  // Control 4 is SERVICE_CONTROL_INTERROGATE. The event shows that the handler was really asked,
  // and that the answer was not just a stored status.
  EXPECT_TRUE(HasEvent("TestSvc", "control 4"));

  r = RunTool({"start", "TestSvc"});
  EXPECT_EQ(r.exitCode, 1);
  // 1056 is ERROR_SERVICE_ALREADY_RUNNING; the running service is left as it was.
  EXPECT_NE(r.err.find("StartService FAILED 1056"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << "a failure is told once, on standard error: " << r.out;

  r = RunTool({"stop", "TestSvc"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The tool prints the answer to the control before it waits for the end, and tells the progress
  // of the wait on standard error. Standard output therefore holds the handler's own report with
  // its hint of 20000 ms, not the final state.
  EXPECT_NE(r.out.find("STATE              : 3  STOP_PENDING"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WAIT_HINT          : 20000"), std::string::npos) << r.out;
  SERVICE_STATUS_PROCESS sp = WaitForState(svc.get(), SERVICE_STOPPED);
  EXPECT_EQ(sp.dwWin32ExitCode, 0u);
  EXPECT_EQ(sp.dwProcessId, 0u);
  EXPECT_TRUE(HasEvent("TestSvc", "control 1")) << "the handler saw the stop";
  EXPECT_TRUE(HasEvent("TestSvc", "stopped"));

  r = RunTool({"stop", "TestSvc"});
  EXPECT_EQ(r.exitCode, 1);
  // 1062 is ERROR_SERVICE_NOT_ACTIVE: there is no process left to take the control.
  EXPECT_NE(r.err.find("ControlService FAILED 1062"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << "a failure is told once, on standard error: " << r.out;

  // A stopped service starts again.
  r = RunTool({"start", "TestSvc"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  WaitForState(svc.get(), SERVICE_RUNNING);
  ASSERT_EQ(RunTool({"stop", "TestSvc"}).exitCode, 0);
  WaitForState(svc.get(), SERVICE_STOPPED);

  // svc is still open here, yet the name of a stopped service is gone as soon as it is deleted,
  // and the query below gets 1060.
  r = RunTool({"delete", "TestSvc"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  r = RunTool({"query", "TestSvc"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("OpenService FAILED 1060"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << "a failure is told once, on standard error: " << r.out;
}

// SIGTERM has to reach the handler as SERVICE_CONTROL_STOP, so that the service ends with its own
// STOPPED report and exit code 0. A process that dies without that report shows
// ERROR_PROCESS_ABORTED instead.
TEST_F(Services, SigtermTakesTheStopPath) {
  Handle svc(Create(u"TermSvc"));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS sp = WaitForState(svc.get(), SERVICE_RUNNING);
  // Must hold before the kill below, since process id 0 would address the test's own process
  // group.
  ASSERT_NE(sp.dwProcessId, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(sp.dwProcessId), SIGTERM), 0);
  sp = WaitForState(svc.get(), SERVICE_STOPPED);
  EXPECT_EQ(sp.dwWin32ExitCode, 0u) << "an orderly stop, not a killed process";
  EXPECT_TRUE(HasEvent("TermSvc", "control 1"));
  EXPECT_TRUE(HasEvent("TermSvc", "stopped"));
}

TEST_F(Services, StopWaitsUntilTheServiceAcceptsIt) {
  Handle svc(Create(u"GateSvc", {"--gate"}));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
  // Check point 1 marks the service's own first report. With --gate it stays there until the .go
  // file exists, so the checks below do not race against RUNNING.
  SERVICE_STATUS_PROCESS sp =
      WaitFor(svc.get(), [](const SERVICE_STATUS_PROCESS& s) { return s.dwCheckPoint == 1; });
  EXPECT_EQ(sp.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(sp.dwControlsAccepted, 0u);
  EXPECT_EQ(sp.dwWaitHint, 5000u);

  SERVICE_STATUS st{};
  // Refused because the service accepts no controls while it is START_PENDING.
  EXPECT_FALSE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(st.dwCurrentState, SERVICE_START_PENDING) << "the refused control still gives the status";

  // A SIGTERM while starting is kept until the service accepts a stop.
  ASSERT_EQ(kill(static_cast<pid_t>(sp.dwProcessId), SIGTERM), 0);
  // The gate opens only after the signal was sent, so the signal arrives while no stop is
  // accepted. The service then goes on to RUNNING, accepts stops and gets the one that was kept.
  // Only the file's existence counts, not its content.
  std::ofstream(ktr::SystemRoot() / "GateSvc.go").put('1');
  sp = WaitForState(svc.get(), SERVICE_STOPPED);
  EXPECT_EQ(sp.dwWin32ExitCode, 0u);
  EXPECT_TRUE(HasEvent("GateSvc", "control 1"));
}

TEST_F(Services, ShutdownAndRefusedControls) {
  Handle svc(Create(u"CtlSvc"));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr));
  WaitForState(svc.get(), SERVICE_RUNNING);

  // Controls that must fail, with their errors. The service accepts stop and shutdown but not
  // pause. 200 lies in the range for user-defined controls (128 to 255), so it reaches the
  // handler, whose default answer 120 becomes the last error. 0 and 300 are no valid control
  // codes.
  struct Case {
    DWORD control;
    DWORD error;
  } refused[] = {
      {SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},  // not accepted
      {200, 120},                                              // the handler's own answer
      {0, ERROR_INVALID_PARAMETER},
      {300, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : refused) {
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(svc.get(), c.control, &st)) << c.control;
    EXPECT_EQ(GetLastError(), c.error) << c.control;
  }
  SERVICE_STATUS st{};
  // Succeeds only if the refused controls above left the service running.
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_SHUTDOWN, &st)) << GetLastError();
  // The status is the latest the service reported: a service that stops
  // quickly may already have reported its end.
  EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED)
      << st.dwCurrentState;
  WaitForState(svc.get(), SERVICE_STOPPED);
  EXPECT_TRUE(HasEvent("CtlSvc", "control 5"));
}

// A root deeper than a socket address holds: the control channel is still
// reached, through a descriptor of its folder.
class ServicesUnderADeepRoot : public Services {
  ktr::testing::DeepRoot deep_;  // in place before SetUp, gone after TearDown
};

TEST_F(ServicesUnderADeepRoot, ControlsReachTheService) {
  // A Unix socket address on Linux has room for 108 bytes of path. With a shorter path the test
  // would pass without trying the way around that limit.
  ASSERT_GT((ktr::SystemRoot() / "run" / "services" / "DeepSvc.ctl").string().size(), 108u);
  Handle svc(Create(u"DeepSvc"));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
  WaitForState(svc.get(), SERVICE_RUNNING);
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) << GetLastError();
  WaitForState(svc.get(), SERVICE_STOPPED);
  EXPECT_TRUE(HasEvent("DeepSvc", "control 4"));
  EXPECT_TRUE(HasEvent("DeepSvc", "control 1"));
}

TEST_F(Services, ProcessesThatFailOrDie) {
  {
    Handle svc(Create(u"NoDispatcher", {"--no-dispatcher"}));
    ASSERT_TRUE(svc);
    // The program exits before it connects to the service control, so the start call itself fails.
    // The status then shows ERROR_PROCESS_ABORTED and not the program's exit status 3.
    EXPECT_FALSE(StartServiceW(svc.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED);
    SERVICE_STATUS_PROCESS sp = Status(svc.get());
    EXPECT_EQ(sp.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(sp.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  }
  {
    Handle svc(Create(u"FailStart", {"--fail-start", "1234"}));
    ASSERT_TRUE(svc);
    // Here the program does connect, so the start succeeds, and the failure shows only in the
    // STOPPED report that follows.
    ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS sp = WaitForState(svc.get(), SERVICE_STOPPED);
    EXPECT_EQ(sp.dwWin32ExitCode, 1234u);
  }
  {
    Handle svc(Create(u"Killed"));
    ASSERT_TRUE(svc);
    ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr));
    SERVICE_STATUS_PROCESS sp = WaitForState(svc.get(), SERVICE_RUNNING);
    // SIGKILL cannot be caught, so the service reports nothing more and its end has to be noticed
    // from outside.
    ASSERT_EQ(kill(static_cast<pid_t>(sp.dwProcessId), SIGKILL), 0);
    sp = WaitForState(svc.get(), SERVICE_STOPPED);
    EXPECT_EQ(sp.dwWin32ExitCode, ERROR_PROCESS_ABORTED) << "a process gone without its stop report";
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(svc.get(), SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  }
}

TEST_F(Services, DefinitionsInTheRegistry) {
  // A name with a space and parentheses has to appear unchanged as the name of the registry key.
  Handle svc(Create(u"Message Service(ZT4K)", {"--x"}));
  ASSERT_TRUE(svc) << GetLastError();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Message Service(ZT4K)", 0,
                          KEY_READ, &key),
            0);
  // size is the room in the buffer on the way in and the length of the data on the way out, so it
  // is set again before each query.
  DWORD type = 0, size = 4, value = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Type", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  // 16 is SERVICE_WIN32_OWN_PROCESS, the type Create passes.
  EXPECT_EQ(value, 16u);
  size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"Start", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size), 0);
  EXPECT_EQ(value, SERVICE_DEMAND_START);
  size = 0;
  // Without a buffer the call gives only the type and the size of the value.
  EXPECT_EQ(RegQueryValueExW(key, u"ImagePath", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  RegCloseKey(key);

  // Names compare without regard to case; one definition a name.
  Handle again(Create(u"MESSAGE SERVICE(zt4k)"));
  EXPECT_FALSE(again);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  // Opened with the right to query only. The refusals below come from this handle's rights, as
  // svc, with full rights, can delete the same service further down.
  Handle byOtherCase(OpenServiceA(scm_, "message service(zt4k)", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(byOtherCase);

  // Rights of a handle.
  EXPECT_FALSE(StartServiceW(byOtherCase.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteService(byOtherCase.get()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The name becomes one registry key and one file name, as in run/services/DeepSvc.ctl, where a
  // separator would mean a further level.
  for (const char16_t* bad : {u"a/b", u"a\\b", u""}) {
    Handle h(Create(bad));
    EXPECT_FALSE(h);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }

  // After the delete the two ways in differ: the open handle still works but answers
  // ERROR_SERVICE_MARKED_FOR_DELETE, while opening by name finds nothing.
  ASSERT_TRUE(DeleteService(svc.get()));
  EXPECT_FALSE(DeleteService(svc.get()));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(StartServiceW(svc.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  Handle gone(OpenServiceW(scm_, u"Message Service(ZT4K)", SERVICE_ALL_ACCESS));
  EXPECT_FALSE(gone);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(Services, StartRefusals) {
  Handle disabled(Create(u"Disabled", {}, SERVICE_DISABLED));
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(StartServiceW(disabled.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);

  std::u16string missing = u"/no/such/program";
  // Calls CreateServiceW directly because Create would put the test program's path first. Creation
  // succeeds although the program does not exist; the error comes only at the start.
  Handle noProgram(CreateServiceW(scm_, u"NoProgram", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, missing.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr));
  ASSERT_TRUE(noProgram);
  created_.push_back(u"NoProgram");
  EXPECT_FALSE(StartServiceW(noProgram.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  Handle unknown(OpenServiceW(scm_, u"NoSuchService", SERVICE_ALL_ACCESS));
  EXPECT_FALSE(unknown);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  ktr::testing::ProgramResult r = RunTool({"query", "NoSuchService"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("1060"), std::string::npos) << r.err;

  // A plain handle, because it is closed twice on purpose: the second close has to be recognised
  // as invalid. Wrapped in Handle it would be closed once more at the end of the scope.
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseServiceHandle(h));
  EXPECT_FALSE(CloseServiceHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SERVICE_STATUS st;
  EXPECT_FALSE(QueryServiceStatus(scm_, &st)) << "a manager handle is no service handle";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ServiceProgram, DispatcherOutsideServiceModeFails) {
  // Puts the test outside service mode whatever environment it inherited.
  unsetenv("KTR_SERVICE_NAME");
  EXPECT_FALSE(ktr::service::Run("TestService", [](DWORD, LPSTR*) {}));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerA("TestService", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
  // The status is well formed, so the error can only come from the null handle.
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(nullptr, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Services, RunsDetachedWithoutInheritedDescriptors) {
  // A descriptor this process would pass on to every child it execs.
  const fs::path marker = ktr::SystemRoot() / "marker.txt";
  std::ofstream(marker).put('m');
  ktr::UniqueFd leaky(open(marker.c_str(), O_RDONLY));  // no O_CLOEXEC on purpose
  ASSERT_TRUE(leaky);

  Handle svc(Create(u"Detached"));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS sp = WaitForState(svc.get(), SERVICE_RUNNING);
  // Has to stay open until the service runs; closed any earlier, there might be nothing to inherit
  // and the check below would prove nothing.
  leaky.reset();
  const pid_t pid = static_cast<pid_t>(sp.dwProcessId);

  EXPECT_NE(getsid(pid), getsid(0)) << "a session of its own";
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string statLine;
  std::getline(stat, statLine);
  // The fields after the program name: state, then the parent's pid.
  std::istringstream rest(statLine.substr(statLine.rfind(')') + 2));
  char state;
  pid_t parent = 0;
  rest >> state >> parent;
  EXPECT_NE(parent, getpid()) << "nobody's child here";

  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    // The error_code form does not throw if a descriptor closes between listing and reading; the
    // target is then empty and differs from the marker.
    fs::path target = fs::read_symlink(entry.path(), ec);
    EXPECT_NE(target, marker) << "descriptor " << entry.path().filename() << " was inherited";
  }
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &st));
  WaitForState(svc.get(), SERVICE_STOPPED);
}
