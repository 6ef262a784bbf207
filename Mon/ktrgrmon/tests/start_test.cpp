// The monitor start: what each failing step reports and whether the monitor
// loads; the event source, the unique id, the PCODE conversion and folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "mon-lib/start.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"
#include "platform/eventlog/eventlog.h"
#include "platform/testing/helpers.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace fs = std::filesystem;
using namespace ktr::grtest;

namespace {

const std::u16string kEventKey = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KTR Print Monitor";

// Collects the first string of each event with this code, in the order read. An event without
// strings gives an empty label, so the list has one entry for each event.
std::vector<std::u16string> LabelsOf(WORD code) {
  std::vector<std::u16string> out;
  for (const auto& e : EventsWithCode(code)) out.push_back(e.strings.empty() ? u"" : e.strings[0]);
  return out;
}

// One row of the start table: what to prepare, which lock errors to inject, and what the start
// must then do. A code of 0 means that no event 1000 may be written.
struct MatrixCase {
  const char* what;
  // Kept as a function so that the installation and the injected faults are made inside the row's
  // own test, not when the table is built.
  std::function<void()> arrange;
  // The errors with which creating the monitor's lock and the Xcv lock fail; 0 lets the lock be
  // created.
  DWORD lockError, xcvError;
  bool loads;
  WORD code;
  std::u16string label;
  // An empty header leaves the event's data unchecked. In the rows that give one, byte 3 is the
  // module and byte 6 the step that failed.
  std::vector<BYTE> header = {};  // the location header of the event's data, when it carries one
};

// The parameter is an index into Matrix, so the range given to the instantiation has to cover the
// table exactly.
class StartMatrix : public ::testing::TestWithParam<std::size_t> {};

const std::vector<MatrixCase>& Matrix() {
  static const std::vector<MatrixCase> cases = {
      {"all steps succeed", [] { InstallProduct(); }, 0, 0, true, 0, u""},
      {"no install key", [] {}, 0, 0, false, 1000, u"INIT-ADDS-2 (-4)"},
      {"install folder leaves no room for the message file",
       [] { InstallProduct(u"C:\\" + std::u16string(250, u'd')); }, 0, 0, false, 1000, u"INIT-ADDS-CE (-4)"},
      {"monitor lock not created", [] { InstallProduct(); }, 8, 0, false, 1000, u"INIT-CS-8"},
      {"Xcv lock not created", [] { InstallProduct(); }, 0, 8, false, 1000, u"INIT-CS-XCV-8"},
      {"Common key not created",
       [] {
         // The installation comes first and the fault after it, so the failure meets the monitor's
         // own start. Without the Common key the monitor does not load.
         InstallProduct();
         FailCreateKey(u"Common", 5);
       },
       0, 0, false, 1000, u"INIT-CCOM-5"},
      {"Port key not created",
       [] {
         InstallProduct();
         FailCreateKey(u"Port", 5);
       },
       0, 0, false, 1000, u"INIT-CPORT-5"},
      {"subkey enumeration fails after the first port",
       [] {
         // The fault hits index 1 of the enumeration, the second subkey. GR01 has been read by
         // then and runs, GR02 is not reached, and the monitor loads all the same.
         InstallProduct();
         SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.1");
         SetValue(PortKey(u"GR02"), u"IP Address", u"127.0.0.2");
         FailEnumKey(1, 1011);
       },
       0, 0, true, 1000, u"INIT-ENUM-3F3"},
      {"a port name that cannot be a folder stays out",
       [] {
         // A colon cannot stand in a Windows folder name, so this port is refused with its own
         // event while GR01 beside it is still set up.
         InstallProduct();
         SetValue(PortKey(u"GR:1"), u"IP Address", u"127.0.0.1");
         SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.2");
       },
       0, 0, true, 1000, u"INIT-CENT-7B"},
      {"unique id not written",
       [] {
         // A failed write of this value is only worth a warning: the monitor loads and writes
         // event 1003 instead of 1000.
         InstallProduct();
         FailSetValue(u"UniqueId", 5);
       },
       0, 0, true, 1003, u"5", {'N', 'X', 0, 0x23, 6, 4, 7, 0}},
      {"PcodeFileVer not written",
       [] {
         InstallProduct();
         FailSetValue(u"PcodeFileVer", 5);
       },
       0, 0, true, 1003, u"5", {'N', 'X', 0, 0x23, 6, 6, 3, 0}},
  };
  return cases;
}

// Prepares the row, starts a monitor with the row's lock errors and compares three things: whether
// it loaded, which events it wrote, and, for two of the rows, which ports exist.
TEST_P(StartMatrix, EachFailingStepReportsAndDecidesTheLoad) {
  const MatrixCase& c = Matrix()[GetParam()];
  SCOPED_TRACE(c.what);
  c.arrange();
  StaticMonitor monitor(TRUE, u"", c.lockError, c.xcvError);
  // Not fatal on purpose of order: the faults below have to be cleared even when the result is
  // wrong, or they would reach into later tests of this process.
  EXPECT_EQ(monitor.Start(), c.loads);
  ClearFaults();
  if (c.code) {
    auto labels = LabelsOf(c.code);
    // The expected label may stand beside others with the same code, so finding it once is enough.
    // The form of the events is checked for all of them below.
    EXPECT_NE(std::find(labels.begin(), labels.end(), c.label), labels.end())
        << (labels.empty() ? std::string("no event") : std::string(labels[0].begin(), labels[0].end()));
    for (const auto& e : EventsWithCode(c.code)) {
      // The low 16 bits hold the code: 0x03E8 is 1000 and 0x03EB is 1003.
      EXPECT_EQ(e.id, c.code == 1000 ? 0xC00603E8u : 0xC00603EBu);
      EXPECT_EQ(e.type, c.code == 1000 ? 1 : 2);  // 1003 is a warning
      // Must be fatal, as the second string is read next.
      ASSERT_EQ(e.strings.size(), 4u);
      EXPECT_EQ(e.strings[1], u"unknown");
      if (!c.header.empty()) {
        EXPECT_EQ(e.data, c.header);
      }
    }
  } else {
    EXPECT_TRUE(EventsWithCode(1000).empty());
  }
  if (c.loads && monitor.mon()) {
    // The ports set up before a failed enumeration or beside a refused name run.
    if (std::string(c.what).find("enumeration") != std::string::npos) {
      EXPECT_NE(monitor.Port(u"GR01"), nullptr);
      EXPECT_EQ(monitor.Port(u"GR02"), nullptr);
    }
    if (std::string(c.what).find("cannot be a folder") != std::string::npos) {
      EXPECT_NE(monitor.Port(u"GR01"), nullptr);
      EXPECT_EQ(monitor.Port(u"GR:1"), nullptr);
    }
  }
}

// The end of the range is not included, so this runs the rows 0 to 10.
INSTANTIATE_TEST_SUITE_P(Steps, StartMatrix, ::testing::Range<std::size_t>(0, 11));

// Ties the table to the range above: a row added without raising the 11 there would not run, and
// this test then fails.
TEST(StartMatrixRows, EveryRowRuns) { EXPECT_EQ(Matrix().size(), 11u); }

// Follows a plain start into the registry and the file system: the event source, the values under
// the Common key and the working folder.
TEST(MonitorStart, RegistersTheEventSourceAndWritesTheMonitorsValues) {
  InstallProduct(u"C:\\KTR");
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  std::u16string text;
  ASSERT_TRUE(ReadText(kEventKey, u"EventMessageFile", text));
  EXPECT_EQ(text, u"C:\\KTR\\ktrevmsg.dll");
  DWORD types = 0;
  ASSERT_TRUE(ReadDword(kEventKey, u"TypesSupported", types));
  // The sum of the Windows event types error (1), warning (2) and information (4).
  EXPECT_EQ(types, 7u);
  DWORD pcode = 0;
  ASSERT_TRUE(ReadDword(CommonKey(), u"PcodeFileVer", pcode));
  EXPECT_EQ(pcode, 1u);
  std::u16string id, server;
  ASSERT_TRUE(ReadText(CommonKey(), u"UniqueId", id));
  ASSERT_TRUE(ReadText(CommonKey(), u"ServerName", server));
  // A UUID as text has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(server, u"");
  EXPECT_EQ(std::u16string(monitor.mon()->ShareInfo.UniqueIdText), id);
  EXPECT_TRUE(fs::is_directory(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON"))));
}

// The stored id belongs to the server name stored with it. The start keeps the id while the names
// agree without regard to case, and makes a new one when they differ, as for a registry copied to
// another server.
TEST(MonitorStart, UniqueIdKeptReplacedOrRenewed) {
  struct Case {
    const char* what;
    std::u16string storedId, storedServer, server;
    bool kept;
  };
  const std::u16string good = u"0b2f6c1e-8a4d-4c2e-9f10-0123456789ab";
  const Case cases[] = {{"same server in another case", good, u"NODE1", u"node1", true},
                        {"another server", good, u"NODE1", u"NODE2", false}};
  // Each round has its own monitor, which is gone before the next round writes its values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallProduct();
    SetValue(CommonKey(), u"UniqueId", c.storedId);
    SetValue(CommonKey(), u"ServerName", c.storedServer);
    StaticMonitor monitor(TRUE, c.server);
    ASSERT_TRUE(monitor.Start());
    std::u16string id, server;
    ASSERT_TRUE(ReadText(CommonKey(), u"UniqueId", id));
    ASSERT_TRUE(ReadText(CommonKey(), u"ServerName", server));
    if (c.kept) {
      EXPECT_EQ(id, c.storedId);
      // The stored spelling must stay as well: NODE1 is not rewritten as node1.
      EXPECT_EQ(server, c.storedServer);
    } else {
      EXPECT_NE(id, c.storedId);
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(server, c.server);
    }
    // Never a zero id once the start is through.
    EXPECT_EQ(std::u16string(monitor.mon()->ShareInfo.UniqueIdText), id);
    const UUID zero{};
    EXPECT_FALSE(monitor.mon()->ShareInfo.UniqueId == zero);
  }
}

// A stored text that is no UUID is the site's to mend: the monitor keeps it,
// runs with a zero id and writes event 1003 (step 4 of the unique id).
TEST(MonitorStart, AStoredIdThatIsNoUuidStaysAndTheMonitorRunsWithAZeroId) {
  InstallProduct();
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.19");
  // Cannot be parsed as a UUID. The test then holds the registry, which keeps this text, against
  // the running monitor, whose id is zero and whose text is empty.
  SetValue(CommonKey(), u"UniqueId", u"not-a-uuid");
  SetValue(CommonKey(), u"ServerName", u"");
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  std::u16string id;
  ASSERT_TRUE(ReadText(CommonKey(), u"UniqueId", id));
  EXPECT_EQ(id, u"not-a-uuid");
  const UUID zero{};
  EXPECT_TRUE(monitor.mon()->ShareInfo.UniqueId == zero);
  EXPECT_EQ(std::u16string(monitor.mon()->ShareInfo.UniqueIdText), u"");
  ktr::eventlog::Filter f;
  f.eventId = ktr::mon::kEvent1003;
  const auto events = ktr::eventlog::ReadRecords(f);
  // Exactly one event, so the start does not report the same text twice; the size check that
  // follows guards the reads of single bytes.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].Data.size(), 8u);
  EXPECT_EQ(events[0].Data[3], 0x23) << "the start's module";
  EXPECT_EQ(events[0].Data[6], 4) << "the step of a stored text that is no UUID";
  EXPECT_NE(monitor.Port(u"GR01"), nullptr) << "the ports are set up all the same";
}

using ktr::testing::ReadFile;

// The file is named after the printer's address and PORTNUM says how many ports share it. Each
// port that takes the code over lowers the number, here from 2 to 1 to 0, and at 0 the file is
// deleted.
TEST(MonitorStart, PcodeConversionCountsSharedFilesDownOnce) {
  InstallProduct();
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.7");
  SetValue(PortKey(u"GR02"), u"IP Address", u"127.0.0.7");
  const fs::path pcodeDir = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\PCODE"));
  fs::create_directories(pcodeDir);
  // 65 bytes, all null but the first. Writing the std::string puts out its full length, so the
  // nulls reach the file too.
  std::string code(65, '\0');
  code[0] = 'A';
  { std::ofstream(pcodeDir / "127.0.0.7", std::ios::binary) << "PORTNUM=2\nPCODE=" << code; }
  {
    // The inner scope ends the first monitor, so that the second start below is a separate one.
    StaticMonitor monitor;
    ASSERT_TRUE(monitor.Start());
    EXPECT_FALSE(fs::exists(pcodeDir / "127.0.0.7"));  // counted down twice and deleted
    EXPECT_EQ(monitor.Port(u"GR01")->State.PrinterCode[0], std::byte{'A'});
  }
  // The conversion is done: a file that appears later is not touched.
  { std::ofstream(pcodeDir / "127.0.0.7", std::ios::binary) << "PORTNUM=2\nPCODE=" << code; }
  StaticMonitor again;
  ASSERT_TRUE(again.Start());
  // The first ten characters are the whole first line with its line end. A second conversion would
  // have lowered the number or removed the file.
  EXPECT_EQ(ReadFile(pcodeDir / "127.0.0.7").substr(0, 10), "PORTNUM=2\n");
}

// Both files are named in the port's registry values, one outside and one inside the working
// folders. A path in the registry alone must not be enough to have a file deleted.
TEST(MonitorStart, PcodeCleanUpDeletesOnlyFilesInsideTheWorkingFolders) {
  InstallProduct();
  const fs::path outside = ktr::MapWindowsPath(std::u16string_view(u"C:\\Other\\keep.log"));
  const fs::path inside = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\GR01\\nomlog.log"));
  fs::create_directories(outside.parent_path());
  fs::create_directories(inside.parent_path());
  { std::ofstream(outside) << "x"; }
  { std::ofstream(inside) << "x"; }
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.8");
  SetValue(PortKey(u"GR01"), u"TrcFile", u"C:\\Other\\keep.log");
  SetValue(PortKey(u"GR01"), u"NomLogFile", u"C:\\KTR\\COMP\\KTRMON\\GR01\\nomlog.log");
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(inside));
}

// The working folders are the Users': the users who print may write there
// (the group Users with write access, what is made there keeps the group),
// no other account may.
TEST(MonitorStart, WorkingFoldersAreWritableByUsersAndNotByOtherAccounts) {
  InstallProduct();
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.9");
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  const std::optional<unsigned> users = ktr::LookupUsersGroup();
  // The group can only be given if it exists on this host and this process is allowed to hand
  // files to it. Otherwise the checks of the group are left out.
  const bool granted = users && ktr::MayGiveGroup(*users);
  for (const char16_t* folder : {u"C:\\KTR\\COMP\\KTRMON", u"C:\\KTR\\COMP\\KTRMON\\GR01", u"C:\\KTR\\COMP\\KTRMON\\PCODE"}) {
    SCOPED_TRACE(ktr::WideToUtf8(folder));
    auto perms = fs::status(ktr::MapWindowsPath(std::u16string_view(folder))).permissions();
    // Stands before the continue, so it holds on each host, with or without the group.
    EXPECT_EQ(perms & fs::perms::others_write, fs::perms::none);
    if (!granted) continue;
    ktr::FileAccess access;
    ASSERT_EQ(ktr::ReadFileAccess(ktr::MapWindowsPath(std::u16string_view(folder)), access), 0u);
    EXPECT_EQ(access.group, *users);
    EXPECT_NE(perms & fs::perms::group_write, fs::perms::none);
    // With this bit on a folder, what is made in it takes the folder's group and not that of the
    // writer.
    EXPECT_NE(perms & fs::perms::set_gid, fs::perms::none);
  }
  auto base = fs::status(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON"))).permissions();
  EXPECT_NE(base & fs::perms::others_read, fs::perms::none);  // the logs can be read
}

TEST(MonitorStart, RemovingTheLastPortRegistrationDeletesTheRecoveryFile) {
  InstallProduct();
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.11");
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  const fs::path pcodeDir = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\PCODE"));
  std::size_t ini = 0;
  // The comparison adds 1 for a file ending in .ini and 0 for another.
  for (auto& e : fs::directory_iterator(pcodeDir)) ini += e.path().extension() == ".ini";
  EXPECT_EQ(ini, 1u);  // the start registered the port
  std::u16string name = u"GR01";
  // Works on the monitor's live port list; the port has to leave the list, the registry and the
  // recovery files together.
  EXPECT_TRUE(ktr::mon::RemovePort(name.c_str(), monitor.mon()->PortList));
  EXPECT_EQ(monitor.Port(u"GR01"), nullptr);
  EXPECT_FALSE(KeyExists(PortKey(u"GR01")));
  EXPECT_FALSE(fs::exists(pcodeDir));  // the last file went, then the empty folder
}

}  // namespace

namespace {

// A monitor started with FALSE and a ClusterServerName puts the name and _CLS between KTRMON and
// the port folders, so NODE1 gives NODE1_CLS. The trace path of the port has to follow.
TEST(MonitorStart, ClusteredSpoolerKeepsItsFoldersBelowTheClusterFolder) {
  InstallProduct();
  SetValue(CommonKey(), u"ClusterServerName", u"NODE1");
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.12");
  SetValue(PortKey(u"GR01"), u"TrcOn", 3);
  StaticMonitor monitor(FALSE);
  ASSERT_TRUE(monitor.Start());
  const fs::path cls = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\NODE1_CLS"));
  EXPECT_TRUE(fs::is_directory(cls / "GR01"));
  EXPECT_TRUE(fs::is_directory(cls / "PCODE"));
  ktr::mon::PortInfo* p = monitor.Port(u"GR01");
  EXPECT_EQ(std::u16string(p->Port().TrcFile), u"C:\\KTR\\COMP\\KTRMON\\NODE1_CLS\\GR01\\KTRTRC.LOG");
  HANDLE h = nullptr;
  std::u16string name = u"GR01", printer = u"PRN";
  ASSERT_TRUE(ktr::mon::OpenPort(monitor.mon(), name.data(), &h));
  // The result is left unchecked, because the trace line written on entry is what the test is
  // after, whether or not the job can start.
  ktr::mon::StartDocPort(h, printer.data(), 1, 1, nullptr);
  EXPECT_NE(ReadFile(cls / "GR01" / "KTRTRC.LOG").find("StartDocPort is called           (Cluster) PRE-CS "),
            std::string::npos);
  ktr::mon::ClosePort(h);
}

}  // namespace
