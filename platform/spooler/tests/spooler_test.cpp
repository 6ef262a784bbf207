// The spooler daemon with the test monitor, driven through the client
// functions from this (other) process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/byte_order.h"
#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/monitor_host.h"
#include "platform/spooler/protocol.h"
#include "platform/spooler/records.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/spoolerrors.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace {
using namespace ktr::spooler;
namespace fs = std::filesystem;

using ktr::testing::WaitUntil;

// The byte count takes in the terminating null, two bytes for each UTF-16 unit: "MonA" is stored
// as (4 + 1) * 2 = 10 bytes. The assertion ends just this helper when it fails; the caller runs on
// with the failure recorded.
void SetSz(HKEY key, const char16_t* name, const std::u16string& value) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            0);
}

// Registers an instance of the test monitor with its ports.
void RegisterTestMonitor(const std::u16string& name, const std::vector<std::u16string>& ports) {
  HKEY key = nullptr;
  // The registry keys have to stand before the daemon starts, so both the fixture and the
  // deep-root test call this ahead of Daemon::Start.
  std::u16string path = std::u16string(kMonitorsKey) + u"\\" + name;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  // Each instance names the same driver, so TestName is the value that tells one instance's key
  // from another's.
  SetSz(key, kDriverValue, u"ktrtestmon.dll");
  SetSz(key, u"TestName", name);
  for (auto& p : ports) {
    // A port is a subkey under Ports with no values of its own. RegCreateKeyExW makes the missing
    // Ports key on the way, so the first port needs no separate step.
    HKEY pk = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key, (u"Ports\\" + p).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &pk, nullptr), 0);
    RegCloseKey(pk);
  }
  RegCloseKey(key);
}

fs::path MonDir() { return ktr::SystemRoot() / "testmon"; }

// Reads the log afresh on each call, so it can be polled from WaitUntil. A log that does not exist
// yet, or that a test has removed, fails to open and gives an empty vector, not an error.
std::vector<std::string> LogLines(const std::string& monitor) {
  std::ifstream in(MonDir() / (monitor + ".log"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Appends, so several calls queue several actions in the order they were made. The temporary
// stream closes at the end of the statement, which puts the line in the file before the caller
// submits the job meant to meet it.
void AddAction(const std::string& line) {
  fs::create_directories(MonDir());
  std::ofstream(MonDir() / "actions", std::ios::app) << line << "\n";
}

// Converts to BYTE so that a monitor's output file compares directly with the vector that was
// submitted.
std::vector<BYTE> ReadBytes(const fs::path& p) {
  const std::string bytes = ktr::testing::ReadFile(p);
  return std::vector<BYTE>(bytes.begin(), bytes.end());
}

// Owns one spooler process at a time. pid_ is positive while there is a process to reap and -1
// otherwise; Stop and Kill both reap it and reset pid_, after which Start may be called again on
// the same object.
class Daemon {
 public:
  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // This branch runs in the child and must not return into the test. If execl fails, _exit
      // ends the child without running the parent's exit handlers or flushing its copied output
      // buffers, and the wait below then runs out in the parent.
      std::string prog = (ktr::testing::BinDir() / "ktrspoold").string();
      ::execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
    // Returns once the client functions find the spooler, so the calls that follow need no retry
    // of their own.
    ASSERT_TRUE(WaitUntil([] { return SpoolerRunning(); }));
  }
  // Asks the daemon to shut down and checks that it exits by itself with status 0. Without a
  // process it does nothing, which lets the destructor run after an explicit Stop or Kill.
  void Stop() {
    if (pid_ <= 0) return;
    ShutdownSpooler();
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended, so
    // this one call both polls and reaps.
    bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    // A daemon that ignores the request is killed so that it does not outlive the test. The
    // blocking waitpid then collects it; its status shows a signal, so both expectations below
    // fail.
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // Reset before the expectations, so that the object holds no stale pid whatever they report.
    pid_ = -1;
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Ends it without warning, as a crash would.
  void Kill() {
    ASSERT_GT(pid_, 0);
    ::kill(pid_, SIGKILL);
    // The blocking wait returns when the process has really ended. From then on it changes no more
    // files, and a following Start cannot overlap it.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // A test that leaves its daemon running still has the shutdown and the exit status checked here,
  // when the fixture is torn down.
  ~Daemon() { Stop(); }

 private:
  pid_t pid_ = -1;
};

// Gives each test a running daemon with two monitors, MonA with ports A1 and A2 and MonB with port
// B1. The helpers submit jobs, ask after them and read back what the monitor logged.
class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestMonitor(u"MonA", {u"A1", u"A2"});
    RegisterTestMonitor(u"MonB", {u"B1"});
    ::setenv("KTR_SPOOLER_IDENTITY_LOG", (ktr::SystemRoot() / "identity.log").c_str(), 1);
    // Comes last because the forked daemon inherits the environment as it stands at this moment,
    // and the identity log variable has to be in it.
    daemon_.Start();
  }

  // Returns the open printer handle from AddPrinterW, which the caller closes with ClosePrinter.
  // On failure the expectation is recorded and nullptr comes back.
  HANDLE AddTestPrinter(const std::u16string& name, const std::u16string& port, DWORD attributes = 0) {
    PRINTER_INFO_2W info{};
    // PRINTER_INFO_2W holds pointers to mutable characters, so the strings are copied into locals,
    // and these stay alive until AddPrinterW has returned.
    std::u16string n = name, p = port, driver = u"Test Driver", comment = u"c", location = u"l", type = u"RAW";
    info.pPrinterName = n.data();
    info.pPortName = p.data();
    info.pDriverName = driver.data();
    info.pComment = comment.data();
    info.pLocation = location.data();
    info.pDatatype = type.data();
    info.Attributes = attributes;
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    EXPECT_NE(h, nullptr) << GetLastError();
    return h;
  }

  // Carries one document through StartDocPrinterW, the writes and EndDocPrinter, and returns its
  // job id without waiting for it to print. Callers follow with WaitUntil and JobGone. Empty data
  // makes no WritePrinter call, so the job is then just a start and an end.
  DWORD Submit(HANDLE printer, const std::vector<BYTE>& data, bool pauseBeforeEnd = false) {
    std::u16string doc = u"doc", type = u"RAW";
    // The null in the middle is the output file: the document goes to the printer's port and not
    // to a file.
    DOC_INFO_1W di{doc.data(), nullptr, type.data()};
    DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
    EXPECT_NE(job, 0u) << GetLastError();
    size_t off = 0;
    // Several writes of uneven size, as an application would make them.
    while (off < data.size()) {
      // The size depends on the offset, so the writes do not line up with the pieces sent to the
      // monitor. Offset 0 gives 300000 bytes, offset 300000 gives 300001 and offset 600001 gives
      // 300003; the last write takes what is left.
      DWORD piece = static_cast<DWORD>(std::min<size_t>(data.size() - off, 300000 + off % 7));
      DWORD written = 0;
      EXPECT_TRUE(WritePrinter(printer, const_cast<BYTE*>(data.data() + off), piece, &written));
      EXPECT_EQ(written, piece);
      off += piece;
    }
    if (pauseBeforeEnd) {
      // Pausing before the end leaves no moment in which a complete job is free to run. It holds
      // back the whole job when the data is shorter than a first piece; longer data may already be
      // printing by now.
      EXPECT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_PAUSE));
    }
    EXPECT_TRUE(EndDocPrinter(printer)) << GetLastError();
    return job;
  }

  // GetJob level 1, or nullopt with the error.
  std::optional<JOB_INFO_1W> Job(HANDLE printer, DWORD id, DWORD* error = nullptr) {
    // The buffer is static because the string pointers in the returned record point into it. They
    // hold until the next call of Job, on whichever handle; the numeric fields are the caller's
    // own copy.
    static std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    if (!GetJobW(printer, id, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
      if (error) *error = GetLastError();
      return std::nullopt;
    }
    JOB_INFO_1W info;
    // Copied out rather than cast, as a byte vector is not declared with the record's type or
    // alignment.
    std::memcpy(&info, buf.data(), sizeof info);
    return info;
  }

  // Tells an unknown job from other failures. GetJobW answers an id it does not know with
  // ERROR_INVALID_PARAMETER; any other error, such as one from a spooler that cannot be reached,
  // gives false, so a wait on this does not pass by mistake.
  bool JobGone(HANDLE printer, DWORD id) {
    DWORD err = 0;
    return !Job(printer, id, &err) && err == ERROR_INVALID_PARAMETER;
  }

  // Reduces a monitor's log to the names of the port calls for one port, in log order. The first
  // two words of a line are the call and the port, so "ClosePort A2" gives "ClosePort" for A2,
  // while "Shutdown" has no second word and drops out.
  std::vector<std::string> PortCalls(const std::string& monitor, const std::string& port) {
    std::vector<std::string> out;
    for (auto& l : LogLines(monitor)) {
      std::istringstream w(l);
      std::string call, name;
      w >> call >> name;
      if ((call == "OpenPort" || call == "StartDocPort" || call == "WritePort" || call == "EndDocPort" ||
           call == "ClosePort") && name == port)
        out.push_back(call);
    }
    return out;
  }

  void CheckRestart(const std::u16string& name, bool crash);

  Daemon daemon_;
};

// Asks for the size first and then fetches the records. The first call is expected to fail, which
// holds as long as at least one port exists, so this is for setups with registered ports.
std::vector<PortView> EnumAllPorts(DWORD level) {
  DWORD needed = 0, count = 0;
  EXPECT_FALSE(EnumPortsW(nullptr, level, nullptr, 0, &needed, &count));
  // 64-bit elements align the buffer for the pointers at its front. needed / 8 + 1 covers the
  // rounding: 42 bytes give 6 elements, or 48 bytes.
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  EXPECT_TRUE(EnumPortsW(nullptr, level, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count));
  std::vector<PortView> out;
  for (DWORD i = 0; i < count; ++i) {
    if (level == 1) {
      auto* r = reinterpret_cast<PORT_INFO_1W*>(buf.data()) + i;
      // A level 1 record carries just the name, so the other fields are filled with blanks.
      // Callers that compare monitor, description or type have to ask for level 2.
      out.push_back(PortView{r->pName, u"", u"", 0});
    } else {
      auto* r = reinterpret_cast<PORT_INFO_2W*>(buf.data()) + i;
      out.push_back(PortView{r->pPortName, r->pMonitorName, r->pDescription, r->fPortType});
    }
  }
  return out;
}

TEST_F(SpoolerTest, EnumPortsGathersEveryMonitorsPortsWithExactSizes) {
  struct Case {
    DWORD level;
    size_t record;
  };
  for (Case c : {Case{1, sizeof(PORT_INFO_1W)}, Case{2, sizeof(PORT_INFO_2W)}}) {
    SCOPED_TRACE(c.level);
    // Starts at 7 so that the check for 0 below proves the failed call wrote the count.
    DWORD needed = 0, count = 7;
    // Clears the last error, so that a code left by an earlier call cannot satisfy the check that
    // follows.
    SetLastError(0);
    ASSERT_FALSE(EnumPortsW(nullptr, c.level, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(count, 0u);
    // Sizes count UTF-16 units with the terminating null. At level 1 the three names take 3 units
    // each, 18 bytes in all. At level 2 a port takes 3 + 5 + 12 = 20 units, or 40 bytes; MonA's
    // two ports and MonB's one make 120. No padding is allowed for.
    size_t strings = c.level == 1 ? (3 + 3 + 3) * 2
                                  : (3 + 5 + 12) * 2 * 2 + (3 + 5 + 12) * 2;  // names, "MonX", "MonX (test)"
    EXPECT_EQ(needed, 3 * c.record + strings);
    std::vector<std::uint64_t> buf(needed / 8 + 1);
    DWORD got = 0;
    // One byte short has to be refused as firmly as no buffer at all, and has to report the same
    // size as before. The exact size then succeeds.
    ASSERT_FALSE(EnumPortsW(nullptr, c.level, reinterpret_cast<LPBYTE>(buf.data()), needed - 1, &got, &count));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(got, needed);
    ASSERT_TRUE(EnumPortsW(nullptr, c.level, reinterpret_cast<LPBYTE>(buf.data()), needed, &got, &count));
    EXPECT_EQ(count, 3u);
  }
  // The order is part of what is checked: the ports come grouped by monitor, MonA's before MonB's.
  auto ports = EnumAllPorts(2);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].name, u"A1");
  EXPECT_EQ(ports[1].name, u"A2");
  EXPECT_EQ(ports[2].name, u"B1");
  EXPECT_EQ(ports[0].monitor, u"MonA");
  EXPECT_EQ(ports[2].monitor, u"MonB");
  EXPECT_EQ(ports[2].description, u"MonB (test)");
  EXPECT_EQ(ports[2].type, PORT_TYPE_WRITE);

  DWORD needed = 0, count = 0;
  SetLastError(0);
  // An unknown level is reported as such, and not as a buffer that is too small, although the
  // buffer is null here too.
  EXPECT_FALSE(EnumPortsW(nullptr, 3, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
}

// A root deeper than a socket address holds: the daemon still listens, and
// its clients reach it through a descriptor of the runtime folder.
TEST(SpoolerUnderADeepRoot, ClientsReachTheDaemon) {
  // Declared before the daemon, so it is destroyed after it: the daemon shuts down while its root
  // is still in place.
  ktr::testing::DeepRoot deep;
  // Linux gives a socket address 108 bytes for its path. The check makes sure the root is deep
  // enough for the test to mean something.
  ASSERT_GT((ktr::SystemRoot() / "run" / "spooler.sock").string().size(), 108u);
  RegisterTestMonitor(u"MonA", {u"A1", u"A2"});
  Daemon daemon;
  daemon.Start();
  const std::vector<PortView> ports = EnumAllPorts(1);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].name, u"A1");
  EXPECT_EQ(ports[1].name, u"A2");
}

TEST_F(SpoolerTest, JobDataReachesTheMonitorWholeAndInOrder) {
  HANDLE printer = AddTestPrinter(u"P", u"B1");
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The largest runs over several of the windows the pieces are cut from.
  for (size_t size : {size_t{0}, size_t{1}, size_t{5 * 1024 * 1024 + 123}, size_t{17 * 1024 * 1024 + 4099}}) {
    SCOPED_TRACE(size);
    // Removing the log between rounds leaves PortCalls with the calls of the current job alone.
    // The job before it has left the queue by then.
    fs::remove(MonDir() / "MonB.log");
    std::vector<BYTE> data(size);
    for (auto& b : data) b = static_cast<BYTE>(rng());
    DWORD job = Submit(printer, data);
    ASSERT_TRUE(WaitUntil([&] { return JobGone(printer, job); }));
    EXPECT_EQ(ReadBytes(MonDir() / ("B1-" + std::to_string(job) + ".data")), data);

    // OpenPort once for the port, then one StartDocPort, the writes, one EndDocPort.
    auto calls = PortCalls("MonB", "B1");
    ASSERT_FALSE(calls.empty());
    size_t i = 0;
    // The port stays open between jobs, so OpenPort shows up in the first round and a later log
    // may begin with StartDocPort.
    if (calls[0] == "OpenPort") ++i;
    EXPECT_EQ(calls.at(i++), "StartDocPort");
    size_t writes = 0;
    while (i < calls.size() && calls[i] == "WritePort") ++i, ++writes;
    // The division rounds up: no data needs 0 writes, 1 byte needs 1, and kJobPiece + 1 bytes
    // would need 2. The empty job still gets its StartDocPort and EndDocPort.
    EXPECT_EQ(writes, (size + kJobPiece - 1) / kJobPiece);
    // Exactly one call may be left after the writes, so a second run or a stray ClosePort fails
    // here.
    ASSERT_EQ(i + 1, calls.size());
    EXPECT_EQ(calls[i], "EndDocPort");
  }
  auto lines = LogLines("MonB");
  // Without this flag the loop would pass on a log that holds no StartDocPort line at all.
  bool sawStart = false;
  for (auto& l : lines)
    if (l.rfind("StartDocPort", 0) == 0) {
      sawStart = true;
      EXPECT_NE(l.find("printer=P job="), std::string::npos) << l;
      // The uid expected is that of this process, the submitter, since StartDocPort runs on the
      // client's behalf.
      EXPECT_NE(l.find("level=1 doc=doc type=RAW imp=1 uid=" + std::to_string(::getuid())), std::string::npos) << l;
    }
  EXPECT_TRUE(sawStart);
  ClosePrinter(printer);
}

// A job is printed while it is spooled: its first pieces reach the monitor
// before its submission has ended, the rest once it has come, all in the
// same pieces as a whole job. A printer that waits for whole jobs lets a
// later whole job go first.
TEST_F(SpoolerTest, AJobIsPrintedWhileItIsSpooledUnlessItsPrinterWaitsForWholeJobs) {
  HANDLE printer = AddTestPrinter(u"P", u"A1");
  std::vector<BYTE> data(3 * kJobPiece + 100000);
  // i * 7 alone repeats every 256 bytes. The added block number shifts each 4096-byte block, so
  // byte 0 is 0 but byte 4096 is 1, and neighbouring blocks that were swapped or sent twice would
  // show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + i / 4096);
  // Exactly three whole pieces, so the monitor can be given all of it before the submission ends,
  // with no partial piece left waiting.
  const DWORD firstPart = static_cast<DWORD>(3 * kJobPiece);
  std::u16string doc = u"doc", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  const DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(job, 0u) << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(printer, data.data(), firstPart, &written));
  // EndDocPrinter has not been called yet, so these three writes can come only from a job that is
  // still being spooled.
  ASSERT_TRUE(WaitUntil([&] {
    const auto calls = PortCalls("MonA", "A1");
    return std::count(calls.begin(), calls.end(), "WritePort") == 3;
  }));
  const auto during = Job(printer, job);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->Status & (JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING), JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING);
  EXPECT_EQ(PortCalls("MonA", "A1").back(), "WritePort") << "the job waits for the rest of its data";
  ASSERT_TRUE(WritePrinter(printer, data.data() + firstPart, static_cast<DWORD>(data.size() - firstPart), &written));
  ASSERT_TRUE(EndDocPrinter(printer)) << GetLastError();
  ASSERT_TRUE(WaitUntil([&] { return JobGone(printer, job); }));
  EXPECT_EQ(ReadBytes(MonDir() / ("A1-" + std::to_string(job) + ".data")), data);
  auto calls = PortCalls("MonA", "A1");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WritePort"), 4);  // three whole pieces and a part
  EXPECT_EQ(calls.back(), "EndDocPort");
  ClosePrinter(printer);

  // With PRINTER_ATTRIBUTE_QUEUED a job has to be whole before it runs. The first job is therefore
  // left unfinished here, though it already holds three pieces.
  HANDLE whole = AddTestPrinter(u"W", u"A2", PRINTER_ATTRIBUTE_QUEUED);
  const DWORD first = StartDocPrinterW(whole, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(first, 0u) << GetLastError();
  ASSERT_TRUE(WritePrinter(whole, data.data(), firstPart, &written));
  // The first handle has its document still open, so the second job is submitted through a handle
  // of its own.
  HANDLE second = nullptr;
  std::u16string name = u"W";
  ASSERT_TRUE(OpenPrinterW(name.data(), &second, nullptr));
  const std::vector<BYTE> small(1000, 0x33);
  const DWORD later = Submit(second, small);
  ASSERT_TRUE(WaitUntil([&] { return JobGone(second, later); })) << "the whole job goes first";
  EXPECT_EQ(ReadBytes(MonDir() / ("A2-" + std::to_string(later) + ".data")), small);
  // No output file for the first job means that none of its data has gone to the port, even though
  // it was started earlier.
  EXPECT_FALSE(fs::exists(MonDir() / ("A2-" + std::to_string(first) + ".data")));
  ASSERT_TRUE(WritePrinter(whole, data.data() + firstPart, static_cast<DWORD>(data.size() - firstPart), &written));
  ASSERT_TRUE(EndDocPrinter(whole));
  ASSERT_TRUE(WaitUntil([&] { return JobGone(whole, first); }));
  EXPECT_EQ(ReadBytes(MonDir() / ("A2-" + std::to_string(first) + ".data")), data);
  ClosePrinter(second);
  ClosePrinter(whole);
}

// A job being printed while it is spooled and then cancelled, or whose
// submitter goes away, ends its run through the port at once; a cancelled
// job leaves the queue when its submission ends.
TEST_F(SpoolerTest, AJobEndedWhileItIsSpooledAndPrintedStopsItsRun) {
  HANDLE printer = AddTestPrinter(u"P", u"A1");
  const std::vector<BYTE> data(2 * kJobPiece, 0x42);
  std::u16string doc = u"doc", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  // Starts a document, writes two whole pieces and returns once both have reached the monitor. The
  // document stays open, so the caller decides how the submission ends.
  auto startPrinting = [&](HANDLE h) {
    // The wait below counts writes in the whole log. Lines left from the first job would spoil
    // that count for the second.
    fs::remove(MonDir() / "MonA.log");
    const DWORD job = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&di));
    DWORD written = 0;
    EXPECT_TRUE(WritePrinter(h, const_cast<BYTE*>(data.data()), static_cast<DWORD>(data.size()), &written));
    EXPECT_TRUE(WaitUntil([&] {
      const auto calls = PortCalls("MonA", "A1");
      return std::count(calls.begin(), calls.end(), "WritePort") == 2;
    }));
    return job;
  };

  const DWORD cancelled = startPrinting(printer);
  ASSERT_TRUE(SetJobW(printer, cancelled, 0, nullptr, JOB_CONTROL_CANCEL));
  // The run ends through EndDocPort while the submission is still open, so the port is not held up
  // by a submitter that has yet to notice the cancel.
  ASSERT_TRUE(WaitUntil([&] {
    const auto calls = PortCalls("MonA", "A1");
    return !calls.empty() && calls.back() == "EndDocPort";
  }));
  ASSERT_TRUE(Job(printer, cancelled)) << "the job stays until its submission ends";
  DWORD written = 0;
  SetLastError(0);
  // The submitter learns of the cancel from its next write. EndDocPrinter still succeeds after
  // that, and is what lets the job leave the queue.
  EXPECT_FALSE(WritePrinter(printer, const_cast<BYTE*>(data.data()), 10, &written));
  EXPECT_EQ(GetLastError(), ERROR_PRINT_CANCELLED);
  EXPECT_TRUE(EndDocPrinter(printer));
  // The job goes once both its submission and its run have ended: the run's
  // end (after EndDocPort) may come after the submission's.
  EXPECT_TRUE(WaitUntil([&] { return JobGone(printer, cancelled); }));

  std::u16string name = u"P";
  // The second job gets its own handle, because closing that handle is what ends its submission;
  // the test still needs the first one to watch the queue.
  HANDLE submitter = nullptr;
  ASSERT_TRUE(OpenPrinterW(name.data(), &submitter, nullptr));
  const DWORD dropped = startPrinting(submitter);
  // Closing without EndDocPrinter drops the unfinished document: no further call is needed for the
  // job to go.
  ASSERT_TRUE(ClosePrinter(submitter));
  ASSERT_TRUE(WaitUntil([&] { return JobGone(printer, dropped); }));
  EXPECT_EQ(PortCalls("MonA", "A1").back(), "EndDocPort");
  char spl[32];
  // The spool file is named by the job id, padded to five digits: job 7 is "00007.SPL". The
  // largest DWORD has ten digits and still fits the buffer.
  std::snprintf(spl, sizeof spl, "%05u.SPL", dropped);
  EXPECT_FALSE(fs::exists(ktr::SystemRoot() / "spool" / "PRINTERS" / spl));
  ClosePrinter(printer);
}

// Killed without warning, the spooler loses nothing it acknowledged: a job
// whose submission ended comes back whole, and the data of a submission
// still under way were in its file as each write was answered; the
// unfinished submission itself (printed in part while it was spooled) does
// not come back.
TEST_F(SpoolerTest, AKilledSpoolerKeepsWhatItAcknowledged) {
  HANDLE printer = AddTestPrinter(u"P", u"B1");
  // Less than a first piece: it is not printed before it is held.
  std::vector<BYTE> whole(60000);
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<BYTE>(i * 13);
  // Held in a paused state so that it is still in the queue, whole and unprinted, when the daemon
  // is killed.
  const DWORD kept = Submit(printer, whole, /*pauseBeforeEnd=*/true);

  std::u16string doc = u"doc", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  const DWORD unfinished = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(unfinished, 0u);
  std::vector<BYTE> part(kJobPiece + 200000);
  for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<BYTE>(i * 3 + 1);
  DWORD acknowledged = 0;
  // The three sizes add up to kJobPiece + 200000, the full length of part. The first write already
  // passes a piece boundary, and the single byte makes an uneven follow-up.
  for (DWORD piece : {static_cast<DWORD>(kJobPiece) + 70000u, 1u, 129999u}) {
    DWORD written = 0;
    ASSERT_TRUE(WritePrinter(printer, part.data() + acknowledged, piece, &written));
    acknowledged += written;
  }
  // Waits for a first write, so that the kill meets a job that is both spooling and printing.
  ASSERT_TRUE(WaitUntil([&] {
    const auto calls = PortCalls("MonB", "B1");
    return std::count(calls.begin(), calls.end(), "WritePort") >= 1;
  }));
  daemon_.Kill();
  char spl[32];
  std::snprintf(spl, sizeof spl, "%05u.SPL", unfinished);
  const fs::path unfinishedData = ktr::SystemRoot() / "spool" / "PRINTERS" / spl;
  // Has to be read before the restart, because the new daemon removes the file of an unfinished
  // submission. The comparison covers every byte that was acknowledged, in order.
  EXPECT_EQ(ReadBytes(unfinishedData), std::vector<BYTE>(part.begin(), part.begin() + acknowledged));

  daemon_.Start();
  std::u16string name = u"P";
  HANDLE again = nullptr;
  ASSERT_TRUE(OpenPrinterW(name.data(), &again, nullptr));
  EXPECT_TRUE(JobGone(again, unfinished));
  EXPECT_FALSE(fs::exists(unfinishedData));
  // The job comes back still paused, so it has to be resumed before it can print; the output then
  // proves its data survived.
  ASSERT_TRUE(SetJobW(again, kept, 0, nullptr, JOB_CONTROL_RESUME));
  ASSERT_TRUE(WaitUntil([&] { return JobGone(again, kept); }));
  EXPECT_EQ(ReadBytes(MonDir() / ("B1-" + std::to_string(kept) + ".data")), whole);
  ClosePrinter(again);
}

// A monitor's function that throws meets the job worker's barrier: a failed
// call and an event, the port closed and opened afresh, the job sent again
// from its start later; the daemon carries on throughout.
TEST_F(SpoolerTest, AMonitorThatThrowsFailsTheJobAndTheSpoolerCarriesOn) {
  // Queued before the job is submitted, so that the very first WritePort meets it. The second run
  // is not affected, as the single event at the end confirms.
  AddAction("WritePort throw");
  HANDLE printer = AddTestPrinter(u"P", u"A1");
  const std::vector<BYTE> data(3 * kJobPiece + 4000, 0x5A);
  const DWORD job = Submit(printer, data);

  std::vector<ktr::eventlog::Record> events;
  // Each poll replaces events, so the checks below work on the records of the last look.
  ASSERT_TRUE(WaitUntil([&] {
    events = ktr::eventlog::ReadRecords({.source = u"ktrspoold"});
    return !events.empty();
  }));
  EXPECT_EQ(events[0].EventID, 0xC0000001u);
  EXPECT_EQ(events[0].EventType, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].StringUtf8(0), "WritePort");
  EXPECT_EQ(events[0].StringUtf8(1), "A1");
  EXPECT_EQ(events[0].StringUtf8(2), "the test monitor's WritePort throws");
  // The event's raw data is the error code as four little-endian bytes.
  ASSERT_EQ(events[0].Data.size(), 4u);
  EXPECT_EQ(ktr::bytes::GetLe32(events[0].Data.data()), ERROR_UNHANDLED_EXCEPTION);
  EXPECT_TRUE(SpoolerRunning());

  ASSERT_TRUE(WaitUntil([&] { return JobGone(printer, job); }));
  EXPECT_EQ(ReadBytes(MonDir() / ("A1-" + std::to_string(job) + ".data")), data);
  // After the throw only ClosePort reaches the monitor; the next run opens the port again.
  const std::vector<std::string> expected = {"OpenPort",  "StartDocPort", "WritePort", "ClosePort",
                                             "OpenPort",  "StartDocPort", "WritePort", "WritePort",
                                             "WritePort", "WritePort",    "EndDocPort"};
  // Eleven calls in all: the failed run makes four and has no EndDocPort, and the second makes
  // seven, with four writes for three whole pieces and the 4000 bytes left over. The second run
  // starts again at the first piece.
  EXPECT_EQ(PortCalls("MonA", "A1"), expected);
  EXPECT_EQ(ktr::eventlog::ReadRecords({.source = u"ktrspoold"}).size(), 1u) << "the second run went through";
  ClosePrinter(printer);
}

// The handler table answers what it cannot read with ERROR_INVALID_PARAMETER
// and serves the same connection on.
TEST_F(SpoolerTest, AMalformedOrUnknownRequestIsRefusedAndTheConnectionServesOn) {
  // Connects to the socket directly, since the client functions would not produce malformed
  // requests. One connection serves all the cases, which is what shows that a refusal does not end
  // it.
  const ktr::UniqueFd c = ktr::ipc::ConnectLocal(wire::SocketDir(), wire::kSocketName, ktr::ipc::SocketKind::Stream,
                                                 ktr::ipc::DeadlineIn(std::chrono::seconds(60)));
  ASSERT_TRUE(c) << errno;
  // Returns the status in the first four bytes of the answer, little-endian. A failed send or
  // receive, or an answer too short to hold a status, gives 0xFFFFFFFF, which none of the cases
  // expects.
  auto ask = [&](const std::vector<BYTE>& request) -> DWORD {
    std::vector<BYTE> answer;
    if (!wire::SendMessage(c.get(), request) ||
        !wire::ReceiveMessage(c.get(), answer, ktr::ipc::DeadlineIn(std::chrono::seconds(60))) || answer.size() < 4)
      return 0xFFFFFFFFu;
    return ktr::bytes::GetLe32(answer.data());
  };
  // A well-formed open request with one byte too many: a request has to be used up exactly, so the
  // extra byte makes it invalid.
  std::vector<BYTE> trailing = wire::EncodeRequest(wire::OpenRequest{u"P", 8});
  trailing.push_back(0);
  // The order matters at the end: the ping comes last and has to succeed, which it can do only if
  // the connection outlived the five refusals before it.
  struct Case {
    std::vector<BYTE> request;
    DWORD error;
  } const cases[] = {
      {{99, 0}, ERROR_INVALID_PARAMETER},  // nobody knows operation 99
      {{}, ERROR_INVALID_PARAMETER},       // no operation at all
      {trailing, ERROR_INVALID_PARAMETER},
      {wire::EncodeRequest(wire::XcvDataRequest{1, u"x", {}, wire::kMaxXcvBuffer + 1}), ERROR_INVALID_PARAMETER},
      {wire::EncodeRequest(wire::CloseRequest{12345}), ERROR_INVALID_HANDLE},
      {wire::EncodeRequest(wire::PingRequest{}), ERROR_SUCCESS},
  };
  for (const Case& k : cases) EXPECT_EQ(ask(k.request), k.error) << k.request.size();
}

// A program that follows a job waits for the spooler's word of a change:
// nothing changes, the wait ends with its bound; each step of a job that
// goes through its port and leaves the queue ends a wait at once.
TEST_F(SpoolerTest, AWaitForAJobChangeEndsWithTheChange) {
  HANDLE printer = AddTestPrinter(u"P", u"A1");
  DWORD stamp = 0;
  // The first call, with a stamp of 0 and no waiting time, fetches the current stamp. Later waits
  // compare against that.
  ASSERT_EQ(ktr::spooler::WaitForJobChange(printer, stamp, 0), ERROR_SUCCESS);
  const DWORD seen = stamp;
  // 258 is the Win32 code WAIT_TIMEOUT. The stamp stays as it was, so the same wait can simply be
  // repeated.
  EXPECT_EQ(ktr::spooler::WaitForJobChange(printer, stamp, 0), 258u) << "nothing has changed";
  EXPECT_EQ(stamp, seen);
  const DWORD job = Submit(printer, {1, 2, 3});
  int waits = 0;
  // The stamp comes from before each look at the job: the change that
  // takes it out of the queue after a look ends the next wait.
  while (!JobGone(printer, job)) {
    // Bounds the loop, so that a job that never leaves the queue fails the test instead of hanging
    // it.
    ASSERT_LT(++waits, 1000);
    const DWORD before = stamp;
    ASSERT_EQ(ktr::spooler::WaitForJobChange(printer, stamp, ktr::testing::kWaitBoundMs), ERROR_SUCCESS);
    // A wait that ends with success has to bring a new stamp; with the old one the next wait would
    // return for the same change again.
    EXPECT_NE(stamp, before);
  }
  ClosePrinter(printer);
  EXPECT_EQ(ktr::spooler::WaitForJobChange(printer, stamp, 0), ERROR_INVALID_HANDLE);
}

TEST_F(SpoolerTest, GetJobSizeQueryAndUnknownJob) {
  HANDLE printer = AddTestPrinter(u"P", u"A1");
  // Paused so that the job stays in the queue, with a settled state, for the queries below.
  DWORD job = Submit(printer, {1, 2, 3}, /*pauseBeforeEnd=*/true);
  DWORD needed = 0;
  SetLastError(0);
  EXPECT_FALSE(GetJobW(printer, job, 1, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // More than the bare record, because the strings it points to are placed in the same buffer.
  EXPECT_GT(needed, sizeof(JOB_INFO_1W));
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  DWORD needed2 = 0;
  EXPECT_FALSE(GetJobW(printer, job, 1, reinterpret_cast<LPBYTE>(buf.data()), needed - 1, &needed2));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(GetJobW(printer, job, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed2));
  auto* info = reinterpret_cast<JOB_INFO_1W*>(buf.data());
  EXPECT_EQ(info->JobId, job);
  EXPECT_EQ(std::u16string(info->pPrinterName), u"P");
  EXPECT_EQ(std::u16string(info->pDocument), u"doc");
  EXPECT_EQ(info->Status & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED);
  // Positions count from 1, so the sole job in the queue is at 1 and not 0.
  EXPECT_EQ(info->Position, 1u);

  // The level is judged ahead of the buffer: with a null buffer, levels 3 and 0 give
  // ERROR_INVALID_LEVEL and not a size.
  for (DWORD level : {3u, 0u}) {
    SetLastError(0);
    EXPECT_FALSE(GetJobW(printer, job, level, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  }
  SetLastError(0);
  // One job has been submitted, so an id 1000 higher names none. GetJobW and SetJobW answer it
  // alike, which is the answer JobGone relies on.
  EXPECT_FALSE(GetJobW(printer, job + 1000, 1, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_FALSE(SetJobW(printer, job + 1000, 0, nullptr, JOB_CONTROL_PAUSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ClosePrinter(printer);
}

TEST_F(SpoolerTest, UnknownPrinterAndPortGive1801) {
  HANDLE h = nullptr;
  // Covers a plain printer name, a port and a monitor opened by their Xcv names, and a printer on
  // another server. Each gives the same error, 1801.
  for (const char16_t* name : {u"NoSuchPrinter", u",XcvPort NoSuchPort", u",XcvMonitor NoSuchMonitor",
                               u"\\\\elsewhere\\P"}) {
    SetLastError(0);
    std::u16string n = name;
    EXPECT_FALSE(OpenPrinterW(n.data(), &h, nullptr)) << ToUtf8(n);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME) << ToUtf8(n);
  }
  // Name, port and driver are filled in, and the port is one that no registered monitor has. The
  // error names the port as the cause, unlike the one for an unknown printer above.
  PRINTER_INFO_2W info{};
  std::u16string n = u"Q", p = u"NoPort", d = u"D";
  info.pPrinterName = n.data();
  info.pPortName = p.data();
  info.pDriverName = d.data();
  SetLastError(0);
  EXPECT_EQ(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PORT);
}

// What the monitor does to the job through SetJob, and what becomes of the job.
TEST_F(SpoolerTest, MonitorSetJobPausesRestartsAndCancels) {
  // Each job is whole before it is printed, so that what the monitor does
  // during a write meets a submission that has ended.
  HANDLE printer = AddTestPrinter(u"P", u"A1", PRINTER_ATTRIBUTE_QUEUED);
  // Three whole pieces and a shorter fourth, so an undisturbed run makes four writes. The counts
  // below are measured against that.
  std::vector<BYTE> data(3 * kJobPiece + 4000, 0x5A);

  // A port that is not ready: the monitor pauses and restarts the job and
  // fails StartDocPort. The job waits, paused, until it is resumed.
  AddAction("StartDocPort setjob 1");
  // The number after setjob is a JOB_CONTROL value: 1 pauses, 3 cancels and 4 restarts. The three
  // actions queued here all meet the same first StartDocPort.
  AddAction("StartDocPort setjob 4");
  AddAction("StartDocPort fail");
  DWORD job = Submit(printer, data);
  // Waiting for the printing flag to clear as well makes sure that the failed run is over before
  // the job is looked at and resumed.
  ASSERT_TRUE(WaitUntil([&] {
    auto j = Job(printer, job);
    return j && (j->Status & JOB_STATUS_PAUSED) && !(j->Status & JOB_STATUS_PRINTING);
  }));
  auto held = Job(printer, job);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Status & (JOB_STATUS_PAUSED | JOB_STATUS_RESTART), JOB_STATUS_PAUSED | JOB_STATUS_RESTART);
  ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_RESUME));
  ASSERT_TRUE(WaitUntil([&] { return JobGone(printer, job); }));
  EXPECT_EQ(ReadBytes(MonDir() / ("A1-" + std::to_string(job) + ".data")), data);

  // Restart from EndDocPort: the job is sent a second time, whole.
  fs::remove(MonDir() / "MonA.log");
  // The action applies to one call, so the second EndDocPort lets the job finish. That gives two
  // starts and two ends, and an output file holding the data once.
  AddAction("EndDocPort setjob 4");
  job = Submit(printer, data);
  ASSERT_TRUE(WaitUntil([&] { return JobGone(printer, job); }));
  auto calls = PortCalls("MonA", "A1");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartDocPort"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "EndDocPort"), 2);
  EXPECT_EQ(ReadBytes(MonDir() / ("A1-" + std::to_string(job) + ".data")), data);

  // Cancel during the first write: no more data, EndDocPort, the job is gone.
  fs::remove(MonDir() / "MonA.log");
  AddAction("WritePort setjob 3");
  job = Submit(printer, data);
  ASSERT_TRUE(WaitUntil([&] { return JobGone(printer, job); }));
  calls = PortCalls("MonA", "A1");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WritePort"), 1);
  EXPECT_EQ(calls.back(), "EndDocPort");

  // Paused by the monitor during its first write: nothing more is sent until
  // the job is resumed; then the rest follows in order.
  fs::remove(MonDir() / "MonA.log");
  AddAction("WritePort setjob 1");
  job = Submit(printer, data);
  // Unlike the pause in StartDocPort, this one meets a run already under way, so the job is paused
  // and printing at the same time.
  ASSERT_TRUE(WaitUntil([&] {
    auto j = Job(printer, job);
    return j && (j->Status & JOB_STATUS_PAUSED) && (j->Status & JOB_STATUS_PRINTING);
  }));
  calls = PortCalls("MonA", "A1");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WritePort"), 1);
  ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_RESUME));
  ASSERT_TRUE(WaitUntil([&] { return JobGone(printer, job); }));
  // The count of four includes the write made before the pause: the run goes on where it stopped
  // and does not start over.
  calls = PortCalls("MonA", "A1");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WritePort"), 4);  // three whole pieces and a part
  EXPECT_EQ(ReadBytes(MonDir() / ("A1-" + std::to_string(job) + ".data")), data);

  // Pages set by the monitor; without "sent to printer" the printed job stays.
  fs::create_directories(MonDir());
  std::ofstream(MonDir() / "nosent").put('1');
  AddAction("EndDocPort pages 7 6");
  job = Submit(printer, data);
  // The job is watched for its printed flag and not with JobGone, as it stays in the queue until
  // it is reported as sent.
  ASSERT_TRUE(WaitUntil([&] {
    auto j = Job(printer, job);
    return j && (j->Status & JOB_STATUS_PRINTED);
  }));
  auto printed = Job(printer, job);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->TotalPages, 7u);
  EXPECT_EQ(printed->PagesPrinted, 6u);
  // The monitor's "sent to printer" then ends it.
  ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER));
  // Checked without a wait: the job has to be gone by the time SetJobW returns.
  EXPECT_TRUE(JobGone(printer, job));
  ClosePrinter(printer);
}

TEST_F(SpoolerTest, KeptPrintedJobsStayAndCancelMarksThemDeleted) {
  HANDLE printer = AddTestPrinter(u"K", u"A2", PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS);
  DWORD job = Submit(printer, {9, 8, 7});
  ASSERT_TRUE(WaitUntil([&] {
    auto j = Job(printer, job);
    return j && (j->Status & JOB_STATUS_PRINTED) && !(j->Status & JOB_STATUS_PRINTING);
  }));
  // On a printer that keeps its printed jobs, cancelling marks the job deleted but leaves it
  // readable; JOB_CONTROL_DELETE is what takes it out of the queue.
  ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_CANCEL));
  auto j = Job(printer, job);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->Status & JOB_STATUS_DELETED);
  ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_DELETE));
  EXPECT_TRUE(JobGone(printer, job));
  ClosePrinter(printer);
}

TEST_F(SpoolerTest, XcvDataFromAnotherProcessReachesTheMonitorWithAccessAndIdentity) {
  struct Case {
    const char16_t* object;
    DWORD desired;
    bool withDefaults;
    DWORD granted;
  };
  // One object is opened with administer access asked for, the other without defaults, where
  // SERVER_READ is what the monitor sees granted.
  for (Case c : {Case{u",XcvMonitor MonA", SERVER_ACCESS_ADMINISTER, true, SERVER_ACCESS_ADMINISTER},
                 Case{u",XcvPort A2", 0, false, SERVER_READ}}) {
    SCOPED_TRACE(ToUtf8(c.object));
    std::u16string object = c.object;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, c.desired};
    HANDLE xcv = nullptr;
    ASSERT_TRUE(OpenPrinterW(object.data(), &xcv, c.withDefaults ? &defaults : nullptr)) << GetLastError();
    DWORD out[3] = {};
    DWORD needed = 0, status = 99;
    // Two results come back. XcvDataW itself succeeds once the call has reached the monitor, and
    // the monitor's own verdict is in status: here 4 bytes are offered for an answer of 12.
    ASSERT_TRUE(XcvDataW(xcv, u"Whoami", nullptr, 0, reinterpret_cast<PBYTE>(out), 4, &needed, &status));
    EXPECT_EQ(status, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, 12u);
    ASSERT_TRUE(XcvDataW(xcv, u"Whoami", nullptr, 0, reinterpret_cast<PBYTE>(out), sizeof out, &needed, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(out[0], c.granted);
    EXPECT_EQ(out[1], 1u);  // the call runs for the client
    EXPECT_EQ(out[2], static_cast<DWORD>(::getuid()));
    EXPECT_TRUE(ClosePrinter(xcv));
  }

  // A port added through the monitor's Xcv interface is seen by EnumPorts;
  // the monitor writes the registry as the spooler and acts for the client again.
  std::u16string object = u",XcvMonitor MonA";
  PRINTER_DEFAULTSW admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
  HANDLE xcv = nullptr;
  ASSERT_TRUE(OpenPrinterW(object.data(), &xcv, &admin));
  std::u16string port = u"A3";
  DWORD needed = 0, status = 99;
  // The input is 6 bytes long, "A3" with its terminating null at two bytes a unit.
  ASSERT_TRUE(XcvDataW(xcv, u"AddPort", reinterpret_cast<PBYTE>(port.data()), 6, nullptr, 0, &needed, &status));
  EXPECT_EQ(status, 0u);
  ClosePrinter(xcv);
  auto ports = EnumAllPorts(1);
  ASSERT_EQ(ports.size(), 4u);
  // The new port joins its own monitor's group, so the order is A1, A2, A3, B1 and its index is 2.
  EXPECT_EQ(ports[2].name, u"A3");
  // The registry functions reach nothing outside the monitor's own key.
  ASSERT_TRUE(OpenPrinterW(object.data(), &xcv, &admin));
  ASSERT_TRUE(XcvDataW(xcv, u"OpenForeign", nullptr, 0, nullptr, 0, &needed, &status));
  EXPECT_EQ(status, ERROR_INVALID_HANDLE);
  ClosePrinter(xcv);
  // The daemon's trace of the identity switches around the monitor's registry write.
  std::vector<std::string> trace;
  {
    std::ifstream in(ktr::SystemRoot() / "identity.log");
    for (std::string line; std::getline(in, line);) {
      std::istringstream w(line);
      std::string what, who, uid;
      // Keeps the first three words of a line, the step, the identity and the uid, so that the
      // comparison does not depend on anything after them.
      w >> what >> who >> uid;
      trace.push_back(what + " " + who + " " + uid);
    }
  }
  std::string client = "uid=" + std::to_string(::getuid());
  std::vector<std::string> expected = {"RevertToPrinterSelf self uid=0", "CreateKey self uid=0",
                                       "CloseKey self uid=0", "ImpersonatePrinterClient client " + client};
  // The four steps have to appear next to each other and in this order. Other entries may stand
  // before or after them, but not between.
  auto at = std::search(trace.begin(), trace.end(), expected.begin(), expected.end());
  EXPECT_NE(at, trace.end());
  // Guards against a log without the line, in which case the loop would check nothing and still
  // pass.
  bool reverted = false;
  for (auto& l : LogLines("MonA"))
    if (l.rfind("Xcv AddPort registry", 0) == 0) {
      reverted = true;
      EXPECT_NE(l.find("imp=0"), std::string::npos) << l;
    }
  EXPECT_TRUE(reverted);
}

TEST_F(SpoolerTest, PrintersAndQueuedJobsSurviveARestart) {
  // Both rounds run against the same root, so the second needs another printer name: the first
  // printer is still there, having survived its restart.
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed" : "stopped");
    CheckRestart(crash ? u"After Crash" : u"Kept Printer", crash);
  }
}

// Leaves a paused job on a new printer, ends the daemon in one of two ways, and checks that the
// printer's settings, the job and its data are there after a new start. The pause keeps the job
// from printing before the daemon ends.
void SpoolerTest::CheckRestart(const std::u16string& name, bool crash) {
  HANDLE printer = AddTestPrinter(name, u"B1");
  std::vector<BYTE> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 31);
  DWORD job = Submit(printer, data, /*pauseBeforeEnd=*/true);
  ClosePrinter(printer);
  if (crash) daemon_.Kill();
  else daemon_.Stop();
  daemon_.Start();

  std::u16string n = name;
  ASSERT_TRUE(OpenPrinterW(n.data(), &printer, nullptr)) << GetLastError();
  std::vector<std::uint64_t> buf(1024);
  DWORD needed = 0;
  // 8192 is the size of buf in bytes, 1024 elements of 8.
  ASSERT_TRUE(GetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(buf.data()), 8192, &needed));
  auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
  EXPECT_EQ(std::u16string(info->pPortName), u"B1");
  EXPECT_EQ(std::u16string(info->pDriverName), u"Test Driver");
  EXPECT_EQ(info->cJobs, 1u);
  auto j = Job(printer, job);
  ASSERT_TRUE(j);
  // The paused state has to survive too. Otherwise the job could print as soon as the daemon is
  // back, before the checks have seen it.
  EXPECT_TRUE(j->Status & JOB_STATUS_PAUSED);
  ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_RESUME));
  ASSERT_TRUE(WaitUntil([&] { return JobGone(printer, job); }));
  EXPECT_EQ(ReadBytes(MonDir() / ("B1-" + std::to_string(job) + ".data")), data);
  ClosePrinter(printer);
}

TEST_F(SpoolerTest, EnumPrintersAnswersByFlagsAndServerName) {
  HANDLE a = AddTestPrinter(u"Alpha", u"A1");
  HANDLE b = AddTestPrinter(u"Beta", u"B1", PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS);
  // Zeroed and passed with one byte less than its size, so the name ends in a null even if
  // gethostname cuts it short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::u16string self = u"\\\\" + FromUtf8(host);
  struct Case {
    DWORD flags;
    std::optional<std::u16string> name;
    DWORD error;
    std::vector<std::u16string> printers;
  };
  // A query by this machine's own name gives printer names with the server in front, while a local
  // query gives them bare. Another server's name fails with 1722, the Win32 code for an
  // unavailable RPC server. Asking for remote printers alone succeeds with none.
  const std::vector<Case> cases = {
      {PRINTER_ENUM_LOCAL, std::nullopt, 0, {u"Alpha", u"Beta"}},
      {PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, std::nullopt, 0, {u"Alpha", u"Beta"}},
      {PRINTER_ENUM_NAME, self, 0, {self + u"\\Alpha", self + u"\\Beta"}},
      {PRINTER_ENUM_NAME | PRINTER_ENUM_REMOTE, std::u16string(u"\\\\elsewhere"), 1722, {}},
      {PRINTER_ENUM_REMOTE, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    std::u16string name = c.name.value_or(u"");
    DWORD needed = 0, count = 0;
    BOOL sized = EnumPrintersW(c.flags, c.name ? name.data() : nullptr, 2, nullptr, 0, &needed, &count);
    if (c.error) {
      EXPECT_FALSE(sized);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    // Nothing to return fits even a null buffer, so the size query itself succeeds and there is no
    // second call to make.
    if (c.printers.empty()) {
      EXPECT_TRUE(sized);
      EXPECT_EQ(needed, 0u);
      continue;
    }
    ASSERT_FALSE(sized);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint64_t> buf(needed / 8 + 1);
    ASSERT_TRUE(EnumPrintersW(c.flags, c.name ? name.data() : nullptr, 2, reinterpret_cast<LPBYTE>(buf.data()),
                              needed, &needed, &count));
    ASSERT_EQ(count, c.printers.size());
    auto* r = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) EXPECT_EQ(std::u16string(r[i].pPrinterName), c.printers[i]);
    // Beta is the second record in each of the cases that get this far, so its port and attribute
    // can be checked outside the table.
    EXPECT_EQ(std::u16string(r[1].pPortName), u"B1");
    EXPECT_EQ(r[1].Attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS, PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS);
  }
  ClosePrinter(a);
  ClosePrinter(b);
}

TEST_F(SpoolerTest, AnsiFormsReadTheSamePrinter) {
  HANDLE w = AddTestPrinter(u"プリンタ", u"A1");
  // The name lies outside ASCII, so it has to pass through the ANSI code page both on the way in
  // and in the record that comes back.
  std::string name = ktr::WideToAnsi(u"プリンタ");
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterA(name.data(), &h, nullptr)) << GetLastError();
  DWORD needed = 0;
  EXPECT_FALSE(GetPrinterA(h, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  ASSERT_TRUE(GetPrinterA(h, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed));
  // The A form of the record holds char strings, so the port name is compared as plain text and
  // the printer name in its converted bytes.
  auto* info = reinterpret_cast<PRINTER_INFO_2A*>(buf.data());
  EXPECT_EQ(std::string(info->pPrinterName), name);
  EXPECT_EQ(std::string(info->pPortName), "A1");
  ClosePrinter(h);
  ClosePrinter(w);
}

TEST_F(SpoolerTest, StopClosesOpenPortsThenShutsTheMonitorsDown) {
  HANDLE printer = AddTestPrinter(u"P", u"A2");
  // One printed job is enough to have A2 opened. It stays open afterwards, which gives the
  // shutdown a port to close.
  DWORD job = Submit(printer, {1});
  ASSERT_TRUE(WaitUntil([&] { return JobGone(printer, job); }));
  ClosePrinter(printer);
  daemon_.Stop();
  // Read after Stop has reaped the daemon, so no more lines can follow.
  auto lines = LogLines("MonA");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "ClosePort A2");
  EXPECT_EQ(lines.back(), "Shutdown");
  // MonB opened no port in this test and is shut down all the same.
  EXPECT_EQ(LogLines("MonB").back(), "Shutdown");
  // Puts back the running daemon that the fixture started with, so the teardown has a process to
  // stop and check.
  daemon_.Start();
}

}  // namespace
