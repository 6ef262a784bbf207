// The monitor start's document-manager binding: the three libraries loaded
// from the system folder, a partial installation reported, the enable entry
// asked for the GR kind, and the libraries freed by Shutdown. The libraries
// are the stand-ins, which record what they were handed.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "mon-lib/entry.h"
#include "mon-lib/keepawake.h"
#include "mon-lib/start.h"
#include "outside/common/standin.h"
#include "outside/dmgr/install.h"
#include "platform/base/module.h"
#include "platform/base/system.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace fs = std::filesystem;
using namespace ktr::grtest;

namespace {

// The index is shared with Arrange and with BindCase::loaded: 0 is the API library, 1 the trace
// library, 2 the print processor library. Full paths tie the module check to the folder each
// library belongs in.
constexpr const char16_t* kPaths[3] = {u"C:\\Windows\\System32\\WN6HRAPI.DLL", u"C:\\Windows\\System32\\WN6HTRC.DLL",
                                       u"C:\\Windows\\System32\\spool\\prtprocs\\w32x86\\WN6HPPOA.DLL"};

// What is put in each library's place.
enum class Place { Missing, StandIn, NoEntries, NotALibrary };

// Runs before the monitor starts, since the start is what loads the libraries. Missing creates
// only the folder, so the load finds no file there. An ASSERT that fails in here leaves this
// helper but not the test that called it.
void Arrange(int index, Place what) {
  const ktr::dmgr::LibraryPlace& place = ktr::dmgr::kLibraries[index];
  const fs::path folder = ktr::MapWindowsPath(place.folder);
  fs::create_directories(folder);
  const fs::path target = folder / place.file;
  switch (what) {
    case Place::Missing:
      break;
    case Place::StandIn: {
      std::error_code ec;
      ASSERT_TRUE(ktr::dmgr::PlaceLibrary(ktr::testing::BinDir(), place, ec)) << ec.message();
      break;
    }
    // The link points at the trace library whatever the index, so the file loads under the
    // expected name and only the search for its entries fails.
    case Place::NoEntries:  // a library that exports none of the entries
      fs::create_symlink(ktr::testing::BinDir() / "outside" / "WN6HTRC.so", target);
      break;
    // The file is there but cannot be loaded, which gives error C1 (193, bad format) where an
    // absent file gives 7E (126, module not found).
    case Place::NotALibrary:
      std::ofstream(target) << "not a library\n";
      break;
  }
}

std::vector<std::string> LogLines(std::string_view library) {
  std::ifstream in(ktr::outside::LogPath(library), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void SetEnableAnswer(const char* answer) {
  const std::string file = ktr::outside::SettingsPath("WN6HPPOA").string();
  ASSERT_TRUE(WritePrivateProfileStringA("WN6HPPOA", "EnableAnswer", answer, file.c_str()));
}

// GetModuleHandleW takes no reference on the module, so asking does not keep a library loaded and
// the same check can be used after Shutdown.
bool Loaded(int index) { return GetModuleHandleW(kPaths[index]) != nullptr; }

struct BindCase {
  const char* what;
  Place rapi, trc, ppoa;
  // Otherwise 48 characters: four groups of a 4-character tag and an 8-digit hex error code, where
  // 00000000 means that step did not fail.
  std::string eventText;  // empty: no event 600
  DWORD bound;
  bool loaded[3];  // which libraries the monitor holds until Shutdown
};

// googletest finds this by argument lookup and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.what; }

class DmgrBinding : public ::testing::TestWithParam<BindCase> {};

// Arranges the three places, starts the monitor and compares the binding, the loaded modules,
// event 600 and the port's state with the case. The monitor lives in an inner block, so its end
// shuts it down and the checks after the block see what is left.
TEST_P(DmgrBinding, LoadsReportsAndFreesAsInstalled) {
  const BindCase& c = GetParam();
  InstallProduct();
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.21");
  Arrange(0, c.rapi);
  Arrange(1, c.trc);
  Arrange(2, c.ppoa);
  {
    StaticMonitor monitor;
    ASSERT_TRUE(monitor.Start());  // the start goes on whatever the document manager's state
    const ktr::mon::DmgrBinding& b = ktr::mon::DocumentManager();
    EXPECT_EQ(ktr::mon::DmgrBound(), c.bound);
    EXPECT_EQ(b.DmgrBound, c.bound);
    // One missing entry makes the left side false, so a bound case demands all four entries of the
    // API library.
    EXPECT_EQ(b.DmgrOpenDB != nullptr && b.DmgrCloseDB && b.DmgrSelect && b.DmgrUpdate, c.bound == 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Loaded(i), c.loaded[i]) << i;

    auto events = EventsWithCode(600);
    if (c.eventText.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      // An ASSERT, because the lines below index the first event.
      ASSERT_EQ(events.size(), 1u);
      // The low 16 bits carry the code: 0x0258 is 600.
      EXPECT_EQ(events[0].id, 0xC0060258u);
      EXPECT_EQ(events[0].type, 2);  // warning
      const std::vector<std::u16string> strings = {u"INIT-LDDMGR-KTR Network GRPort", u"unknown", u"unknown",
                                                   u"unknown"};
      EXPECT_EQ(events[0].strings, strings);
      ASSERT_EQ(c.eventText.size(), 48u);
      EXPECT_EQ(std::string(events[0].data.begin(), events[0].data.end()), c.eventText);
    }
    // The state needs the enable entry as well as the binding. In the last case the print
    // processor library has no entries, so the monitor is bound (1) and the port still stays at 0.
    EXPECT_EQ(monitor.Port(u"GR01")->DmgrState, c.bound == 1 && c.ppoa == Place::StandIn ? 2u : 0u);
  }
  // Shutdown freed every library the start loaded and cleared the binding.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Loaded(i)) << i;
  EXPECT_EQ(ktr::mon::DmgrBound(), 0u);
  EXPECT_FALSE(ktr::mon::DocumentManagerInUse());
}

// Codes are hex Windows errors: 7E is 126 (module not found), C1 is 193 (bad format), 7F is 127
// (entry not found). The fourth group is tagged OPEN only when the API library loaded and its
// entry was not found; otherwise its tag is four blanks. Nothing installed at all gives no event,
// and neither does a missing enable entry, which leaves the binding at 1.
const BindCase kBindCases[] = {
    {"not installed", Place::Missing, Place::Missing, Place::Missing, "", 0, {false, false, false}},
    {"API library missing", Place::Missing, Place::StandIn, Place::StandIn,
     "RAPI0000007ETRC 00000000PPOA00000000    00000000", 0, {false, true, true}},
    {"print processor library missing", Place::StandIn, Place::StandIn, Place::Missing,
     "RAPI00000000TRC 00000000PPOA0000007E    00000000", 0, {true, true, false}},
    {"API library no library", Place::NotALibrary, Place::StandIn, Place::Missing,
     "RAPI000000C1TRC 00000000PPOA0000007E    00000000", 0, {false, true, false}},
    {"API library without its entries", Place::NoEntries, Place::StandIn, Place::StandIn,
     "RAPI00000000TRC 00000000PPOA00000000OPEN0000007F", 0, {true, true, true}},
    {"installed", Place::StandIn, Place::StandIn, Place::StandIn, "", 1, {true, true, true}},
    {"installed without the enable entry", Place::StandIn, Place::StandIn, Place::NoEntries, "", 1,
     {true, true, true}},
};

// googletest accepts only letters, digits and underscores in these names and wants them unique, so
// "API library missing" becomes APIlibrarymissing.
INSTANTIATE_TEST_SUITE_P(Installations, DmgrBinding, ::testing::ValuesIn(kBindCases),
                         [](const ::testing::TestParamInfo<BindCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

struct EnableCase {
  // Kept as text because it goes unchanged into the settings file, the expected log line and the
  // test's name.
  const char* answer;
  bool inUse;
};

void PrintTo(const EnableCase& c, std::ostream* os) { *os << "answer " << c.answer; }

class DmgrEnable : public ::testing::TestWithParam<EnableCase> {};

// Two ports are configured so that the single logged call shows the entry being asked once for the
// monitor and its answer applied to both.
TEST_P(DmgrEnable, OnlyAnAnswerOfOneTurnsRecordsOnForEveryPort) {
  const EnableCase& c = GetParam();
  InstallProduct();
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.31");
  SetValue(PortKey(u"GR02"), u"IP Address", u"127.0.0.32");
  for (int i = 0; i < 3; ++i) Arrange(i, Place::StandIn);
  SetEnableAnswer(c.answer);
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  // The GR kind asks with its monitor name and the enable value 1.
  const std::vector<std::string> asked = {std::string("DmgrEnableQuillstream\tKTR Network GRPort\t1\t") + c.answer};
  EXPECT_EQ(LogLines("WN6HPPOA"), asked);
  EXPECT_EQ(ktr::mon::DmgrBound(), 1u);
  // An answer other than 1 clears the enable entry from the binding while DmgrBound stays 1: the
  // libraries remain bound, but no port uses them.
  EXPECT_EQ(ktr::mon::DocumentManager().DmgrEnableQuillstream != nullptr, c.inUse);
  EXPECT_EQ(ktr::mon::DocumentManagerInUse(), c.inUse);
  for (const char16_t* name : {u"GR01", u"GR02"}) EXPECT_EQ(monitor.Port(name)->DmgrState, c.inUse ? 2u : 0u);

  // A port set up after the start follows the binding.
  ktr::mon::PortTemplate tmpl(monitor.mon());
  auto record = std::make_unique<ktr::mon::PortSetupRecord>();
  record->Entry = tmpl.get();
  record->List = &monitor.mon()->PortList;
  DWORD error = 0;
  // The new port takes its state from the answer the start received: 2 when records are in use, 0
  // when they are not.
  ktr::mon::PortInfo* added = ktr::mon::SetupPort(u"GR03", record.get(), ktr::mon::kSetupFromXcv, &error);
  ASSERT_NE(added, nullptr) << error;
  EXPECT_EQ(added->DmgrState, c.inUse ? 2u : 0u);
  // The start hands the API library nothing: records are opened per job.
  EXPECT_TRUE(LogLines("WN6HRAPI").empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, DmgrEnable,
                         ::testing::Values(EnableCase{"1", true}, EnableCase{"0", false}, EnableCase{"2", false}),
                         [](const ::testing::TestParamInfo<EnableCase>& info) {
                           return std::string("Answer") + info.param.answer;
                         });

TEST(DmgrBindingEntries, AreTheLibrariesOwn) {
  InstallProduct();
  for (int i = 0; i < 3; ++i) Arrange(i, Place::StandIn);
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  const ktr::mon::DmgrBinding& b = ktr::mon::DocumentManager();
  EXPECT_EQ(b.Rapi.get(), GetModuleHandleW(kPaths[0]));
  EXPECT_EQ(b.Trc.get(), GetModuleHandleW(kPaths[1]));
  EXPECT_EQ(b.Ppoa.get(), GetModuleHandleW(kPaths[2]));
  // The entries have different function types, so each is cast to FARPROC to be compared with the
  // address looked up by name. The four database entries come from the API library, the enable
  // entry from the print processor library.
  EXPECT_EQ(reinterpret_cast<FARPROC>(b.DmgrOpenDB), GetProcAddress(b.Rapi.get(), "DmgrOpenDB"));
  EXPECT_EQ(reinterpret_cast<FARPROC>(b.DmgrCloseDB), GetProcAddress(b.Rapi.get(), "DmgrCloseDB"));
  EXPECT_EQ(reinterpret_cast<FARPROC>(b.DmgrSelect), GetProcAddress(b.Rapi.get(), "DmgrSelect"));
  EXPECT_EQ(reinterpret_cast<FARPROC>(b.DmgrUpdate), GetProcAddress(b.Rapi.get(), "DmgrUpdate"));
  EXPECT_EQ(reinterpret_cast<FARPROC>(b.DmgrEnableQuillstream), GetProcAddress(b.Ppoa.get(), "DmgrEnableQuillstream"));
}

TEST(KeepAwake, StartDocPortAsksAndEndDocPortReleases) {
  InstallProduct();
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.41");
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  HANDLE h = nullptr;
  std::u16string name = u"GR01", printer = u"PRN";
  // The port has to be opened first: the job block that StartDocPort needs exists only between
  // OpenPort and ClosePort.
  ASSERT_TRUE(ktr::mon::OpenPort(monitor.mon(), name.data(), &h));
  ktr::mon::StartDocPort(h, printer.data(), 1, 1, nullptr);
  // With ES_CONTINUOUS the request holds until the next continuous call, so it covers the whole
  // document. The call at its end, with ES_CONTINUOUS alone, withdraws it.
  EXPECT_EQ(ktr::LastExecutionStateRequest(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  ktr::mon::EndDocPort(h);
  EXPECT_EQ(ktr::LastExecutionStateRequest(), ES_CONTINUOUS);
  ktr::mon::ClosePort(h);
}

TEST(KeepAwake, SystemsWithoutTheCallAreNotAsked) {
  struct Case {
    DWORD osKind;
    bool asked;
  };
  for (const Case& c : {Case{0x01, false}, Case{0x10, false}, Case{0x20, false}, Case{0x20000000, true},
                        Case{0x20000040, true}, Case{0x80000002, true}}) {
    SCOPED_TRACE(c.osKind);
    // Puts a known value in place before each case. If the system kind is not asked, this value is
    // still the last request afterwards.
    SetThreadExecutionState(ES_CONTINUOUS);
    ktr::mon::SetExecutionStateByName(c.osKind, ktr::mon::kKeepAwake);
    EXPECT_EQ(ktr::LastExecutionStateRequest(), c.asked ? ktr::mon::kKeepAwake : ES_CONTINUOUS);
  }
}

// The monitor loaded by the spooler daemon binds the libraries in that
// process: the enable entry is asked from there.
TEST(DmgrInSpoolerDaemon, TheDaemonsMonitorBindsTheDocumentManager) {
  InstallProduct();
  // The daemon loads the monitor by itself, so its key must name the library file; the tests with
  // a static monitor do without it.
  SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.51");
  for (int i = 0; i < 3; ++i) Arrange(i, Place::StandIn);
  ktr::Process daemon = ktr::Process::Start(ktr::testing::BinDir() / "ktrspoold", std::vector<std::string>{});
  ASSERT_TRUE(daemon.Valid());
  // The shutdown request needs a running spooler to receive it, so the test waits for the daemon
  // to come up first.
  ASSERT_TRUE(ktr::testing::WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));
  ASSERT_TRUE(ktr::spooler::ShutdownSpooler());
  // The log and the events are read only after the process has ended, when everything it writes
  // has been written.
  EXPECT_EQ(daemon.Wait(60000), WAIT_OBJECT_0);
  EXPECT_EQ(daemon.ExitCode(), 0u);
  const std::vector<std::string> asked = {"DmgrEnableQuillstream\tKTR Network GRPort\t1\t1"};
  EXPECT_EQ(LogLines("WN6HPPOA"), asked);
  EXPECT_TRUE(EventsWithCode(600).empty());
}

}  // namespace
