/*
 * Runs ServiceMain inside the test process against a control object that records each reported
 * status, then checks statuses, exit code, event log records, trace and store files. Tests that
 * expect a full start run it on a thread, wait for RUNNING, send a control, wait for STOPPED and
 * join before reading the exit code. Starts that should fail call it directly, because it returns
 * by itself. The registry is the shared input: the fixture writes the settings before the service
 * starts. The closing tests call the unique-id and address helpers without a running service.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/tests/test_control.h"
#include "Mon-srv/Zt4kmmng/tests/mscp_client.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/eventlog/eventlog.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"

namespace zt4k {
namespace {

using namespace ktr::winsock;
namespace fs = std::filesystem;

constexpr DWORD kBound = 60000;  // no step of a start or stop may take longer

using RecordingControl = testing::TestControl;

// The settings key is not made in SetUp, so a test can leave it out and see how the service starts
// without it. The tests compare whole event lists, so they count on an event log that is empty
// when each one begins.
class SvcService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0);
  }
  void TearDown() override {
    // The key stays null in a test that never calls CreateKey, hence the check.
    if (key_) RegCloseKey(key_);
    WSACleanup();
  }
  // Must run before SetDword and SetText, which write through the key_ opened here. The ASSERT
  // macros return from the enclosing function without a value, so these helpers have to be void.
  void CreateKey() {
    ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
    SetDword("PortNumber", 0);  // the service takes a free port and reports it
    SetDword("Default EventLogMode", 7);
    SetDword("Default LogMode", 0x00000002);
    SetText("LogPath", "C:\\KTR\\SvcLog");
    // The folder has to exist before the start: the message store does not open in a missing log
    // folder, as the C:\KTR\Missing case below shows.
    fs::create_directories(ktr::MapWindowsPath("C:\\KTR\\SvcLog"));
  }
  void SetDword(const char* name, DWORD v) {
    ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
  }
  // A REG_SZ value is written with its terminator, hence size() + 1: "HostB" would take 6 bytes.
  void SetText(const char* name, const std::string& v) {
    ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>(v.size() + 1)),
              ERROR_SUCCESS);
  }
  // True when a TCP connection to the loopback address of the family is accepted.
  bool Connects(int family) { return testing::MscpClient(port_, family).connected(); }
  std::vector<ktr::eventlog::Record> Events() {
    ktr::eventlog::Filter f;
    f.source = u"Message Service(ZT4K)";
    return ktr::eventlog::ReadRecords(f);
  }

  WSADATA wsa_{};
  // Connects uses this port, so a test sets it from ListeningPort first; it is kept after the stop
  // to show that nothing listens there any more.
  USHORT port_ = 0;
  HKEY key_ = nullptr;
};

TEST_F(SvcService, StartsListensOnBothFamiliesAndStopsInOrder) {
  CreateKey();
  RecordingControl control;
  // Starts at a value other than 0, so the later check passes only if ServiceMain really returned
  // 0. The service thread writes it, so it is read only after join.
  DWORD exitCode = 0xFFFF;
  std::thread service([&] { exitCode = ServiceMain(control); });
  ASSERT_EQ(control.running_.Wait(kBound), WAIT_OBJECT_0);
  // RUNNING comes once the main thread is started; its mailslots come after
  // its listening sockets.
  HANDLE probe = nullptr;
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &probe) == 0; }));
  KLOR_CloseMailslot(probe);
  ServiceContext* ctx = CurrentContext();
  ASSERT_NE(ctx, nullptr);
  // One read without polling is enough here, because the mailslot that just opened is created
  // after the listening sockets.
  port_ = ListeningPort(*ctx);
  ASSERT_NE(port_, 0);
  EXPECT_TRUE(Connects(AF_INET));
  EXPECT_TRUE(Connects(AF_INET6));

  control.Send(kCtrlStop);
  control.Send(kCtrlStop);  // the same control again is ignored
  ASSERT_EQ(control.stopped_.Wait(kBound), WAIT_OBJECT_0);
  service.join();
  EXPECT_EQ(exitCode, 0u);

  const auto statuses = control.Statuses();
  struct Expected {
    DWORD state, accepted, checkPoint, waitHint;
  };
  // Accepted controls 5 is STOP (1) plus SHUTDOWN (4); it is 0 while the start is pending. The
  // checkpoint counts up through pending states, and both it and the wait hint, in milliseconds,
  // go back to 0 in RUNNING and STOPPED. The single STOP_PENDING row also proves that the second
  // stop had no effect.
  const Expected expected[] = {
      {kSvcStartPending, 0, 1, 5000}, {kSvcStartPending, 0, 2, 5000}, {kSvcRunning, 5, 0, 0},
      {kSvcStopPending, 5, 1, 20000}, {kSvcStopped, 5, 0, 0},
  };
  // The sizes must match before the loop, which indexes expected by the number of recorded
  // statuses.
  ASSERT_EQ(statuses.size(), std::size(expected));
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // 16 is SERVICE_WIN32_OWN_PROCESS.
    EXPECT_EQ(statuses[i].serviceType, 16u);
    EXPECT_EQ(statuses[i].currentState, expected[i].state) << i;
    EXPECT_EQ(statuses[i].controlsAccepted, expected[i].accepted) << i;
    EXPECT_EQ(statuses[i].checkPoint, expected[i].checkPoint) << i;
    EXPECT_EQ(statuses[i].waitHint, expected[i].waitHint) << i;
    EXPECT_EQ(statuses[i].win32ExitCode, 0u) << i;
  }

  EXPECT_FALSE(Connects(AF_INET));
  EXPECT_FALSE(Connects(AF_INET6));
  // 2 is ERROR_FILE_NOT_FOUND: the name of the slot itself is gone.
  EXPECT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &probe), 2u) << "the mailslots went with the service";

  std::vector<DWORD> ids;
  for (const auto& r : Events()) ids.push_back(r.EventID);
  EXPECT_EQ(ids, (std::vector<DWORD>{kEvtStarted, kEvtStopping}));

  const std::string trace = ktr::testing::ReadFile(ktr::MapWindowsPath("C:\\KTR\\SvcLog\\SvcMain.log"));
  // rfind with position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(trace.rfind("Win Ver=", 0), 0u);
  EXPECT_NE(trace.find(">STRING1   (00000000) : "), std::string::npos);
  EXPECT_NE(trace.find(">MAIL-READ (00000000) : "), std::string::npos);
  EXPECT_NE(trace.find("10000000feffffff0100020000000000  *................*"), std::string::npos)
      << "the stop record read from svc_main.req";
}

TEST_F(SvcService, ShutdownStopsAfterInterrogateAndAnOversizedMessage) {
  CreateKey();
  RecordingControl control;
  DWORD exitCode = 0xFFFF;
  std::thread service([&] { exitCode = ServiceMain(control); });
  ASSERT_EQ(control.running_.Wait(kBound), WAIT_OBJECT_0);
  HANDLE w = nullptr;
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &w) == 0; }));
  // Larger than the main thread's 8,192-byte buffer: dropped, the loop goes on.
  auto big = *ktr::msg::BuildMslotMessage(0x1000, 0, 48, 2, std::vector<BYTE>(9000, 1));
  DWORD written = 0;
  // The write succeeds although the payload alone has 9,000 bytes: the limit belongs to the
  // reader's buffer, not to the slot.
  ASSERT_EQ(KLOR_WriteMailslot(w, big.data(), static_cast<DWORD>(big.size()), &written), 0u);
  KLOR_CloseMailslot(w);

  control.Send(kCtrlInterrogate);
  control.Send(kCtrlShutdown);
  ASSERT_EQ(control.stopped_.Wait(kBound), WAIT_OBJECT_0);
  service.join();
  EXPECT_EQ(exitCode, 0u);
  const auto statuses = control.Statuses();
  // The five statuses of a plain run plus one for INTERROGATE. Two START_PENDING and the first
  // RUNNING fill indexes 0 to 2, so the answer is at index 3.
  ASSERT_EQ(statuses.size(), 6u);
  EXPECT_EQ(statuses[3].currentState, kSvcRunning) << "the answer to INTERROGATE";
  EXPECT_EQ(statuses[3].checkPoint, 0u);
  EXPECT_EQ(statuses[4].currentState, kSvcStopPending);
  EXPECT_EQ(statuses[4].waitHint, 20000u);
  EXPECT_EQ(statuses[5].currentState, kSvcStopped);
  std::vector<DWORD> ids;
  for (const auto& r : Events()) ids.push_back(r.EventID);
  EXPECT_EQ(ids, (std::vector<DWORD>{kEvtStarted, kEvtStopping})) << "no read failure was reported";
}

TEST_F(SvcService, TheMessageStoreOpensInTheLogFolderAndAFailureOnlyWritesAnEvent) {
  CreateKey();
  SetDword("MsgMngFileSize", 12);
  struct Case {
    const char* logPath;
    bool opens;
  };
  // Two complete service runs in one process, each with a fresh control. The settings key stays
  // and only LogPath changes, so the files of the good run and the event of the failed one can
  // both be checked after the loop.
  for (const Case& c : {Case{"C:\\KTR\\SvcLog", true}, Case{"C:\\KTR\\Missing", false}}) {
    SetText("LogPath", c.logPath);
    RecordingControl control;
    DWORD exitCode = 0xFFFF;
    std::thread service([&] { exitCode = ServiceMain(control); });
    ASSERT_EQ(control.running_.Wait(kBound), WAIT_OBJECT_0) << c.logPath;
    ServiceContext* ctx = CurrentContext();
    ASSERT_NE(ctx, nullptr);
    // Read as soon as RUNNING is reported, so opening the store has to be settled before that
    // status.
    EXPECT_EQ(ctx->store.IsOpen(), c.opens) << c.logPath;
    EXPECT_EQ(ctx->store.Capacity(), c.opens ? 9u : 0u) << c.logPath;
    control.Send(kCtrlStop);
    ASSERT_EQ(control.stopped_.Wait(kBound), WAIT_OBJECT_0);
    service.join();
    EXPECT_EQ(exitCode, 0u) << "the service runs without its store";
  }
  // 80 * 9 + 64 = 784 bytes, where 9 is the capacity checked in the loop.
  EXPECT_EQ(fs::file_size(ktr::MapWindowsPath("C:\\KTR\\SvcLog\\wmsgix")), 80u * 9 + 64);
  std::vector<ktr::eventlog::Record> failures;
  for (auto& r : Events())
    if (r.EventID == kEvtStoreNotOpened) failures.push_back(r);
  // One event over both runs: the successful opening must write none.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].StringUtf8(0), "00000008");
  EXPECT_EQ(failures[0].StringUtf8(1), "00000001") << "opening wmsgix failed";
  // 3 is the Win32 code ERROR_PATH_NOT_FOUND, which fits a missing folder.
  EXPECT_EQ(failures[0].StringUtf8(2), "00000003");
}

// CreateKey is left out on purpose, so the settings key does not exist.
TEST_F(SvcService, MissingSettingsKeyStopsTheStartWithReasonTwo) {
  RecordingControl control;
  EXPECT_EQ(ServiceMain(control), ERROR_FILE_NOT_FOUND);
  const auto statuses = control.Statuses();
  // STOPPED is the only status: this failure comes before any START_PENDING is reported.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].currentState, kSvcStopped);
  EXPECT_EQ(statuses[0].win32ExitCode, ERROR_FILE_NOT_FOUND);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventID, kEvtStartFailed);
  // Event strings carry numbers as eight hexadecimal digits; the first is the reason, here 2, and
  // the last matches the Win32 error that ServiceMain returned.
  EXPECT_EQ(events[0].StringUtf8(0), "00000002");
  EXPECT_EQ(events[0].StringUtf8(1), "00000001");
  EXPECT_EQ(events[0].StringUtf8(2), "00000002");
}

TEST_F(SvcService, AMissingAlarmerFolderStopsTheStartWithReasonTen) {
  CreateKey();
  HKEY component = nullptr;
  // RegCreateKeyExA opens the key if it is already there, so this works whether or not CreateKey
  // made it. The path written next names a folder that is never created.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &component, nullptr),
            ERROR_SUCCESS);
  const std::string folder = "C:\\KTR\\NoWeb";
  RegSetValueExA(component, "ComponentPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>(folder.size() + 1));
  RegCloseKey(component);
  RecordingControl control;
  const DWORD exitCode = ServiceMain(control);
  // Either code is accepted, since a missing folder may show up as a missing path or as a missing
  // file.
  EXPECT_TRUE(exitCode == ERROR_PATH_NOT_FOUND || exitCode == ERROR_FILE_NOT_FOUND) << exitCode;
  const auto statuses = control.Statuses();
  // back() on an empty vector is undefined, so this must stop the test first.
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().currentState, kSvcStopped);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventID, kEvtStartFailed);
  // Hexadecimal a is the reason ten of the test's name.
  EXPECT_EQ(events[0].StringUtf8(0), "0000000a");
}

TEST_F(SvcService, AMissingComponentPathStopsTheStartWithReasonTen) {
  CreateKey();
  HKEY component = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kComponentKey, 0, KEY_ALL_ACCESS, &component), ERROR_SUCCESS);
  // Here the value itself is gone, not just the folder it names, so the exit code is exactly
  // ERROR_FILE_NOT_FOUND.
  ASSERT_EQ(RegDeleteValueA(component, "ComponentPath"), ERROR_SUCCESS);
  RegCloseKey(component);
  RecordingControl control;
  EXPECT_EQ(ServiceMain(control), ERROR_FILE_NOT_FOUND) << "no pages to bring up to date: no start";
  const auto statuses = control.Statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().currentState, kSvcStopped);
  EXPECT_EQ(statuses.back().win32ExitCode, ERROR_FILE_NOT_FOUND);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventID, kEvtStartFailed);
  EXPECT_EQ(events[0].StringUtf8(0), "0000000a");
  EXPECT_EQ(events[0].StringUtf8(2), "00000002");
}

TEST_F(SvcService, PortInUseOnEveryFamilyEndsTheServiceWithTheStartStepEvent) {
  CreateKey();
  // Port 0 lets the system choose a free port. The test listens on it first and then gives the
  // same number to the service, so the service's own bind collides.
  auto taken = ktr::net::ListenOnAllAddresses(0);
  ASSERT_FALSE(taken.sockets.empty());
  SetDword("PortNumber", taken.port);
  RecordingControl control;
  // No control is sent: the service has to end by itself, or this call would not return.
  EXPECT_EQ(ServiceMain(control), 0u) << "the main thread ends; the service stops in order";
  bool stepEvent = false;
  for (const auto& r : Events())
    if (r.EventID == kEvtStartStepFailed) {
      stepEvent = true;
      // The event data is raw bytes without a terminator; a trailing zero would make this
      // comparison fail.
      EXPECT_EQ(std::string(r.Data.begin(), r.Data.end()), "ServiceMainThread-bind");
    }
  EXPECT_TRUE(stepEvent);
  EXPECT_EQ(control.Statuses().back().currentState, kSvcStopped);
}

// Each context stands for a separate start. What carries over between them is kept in the
// registry, so the order of the three calls matters: HostB comes last and replaces the stored
// name.
TEST_F(SvcService, UniqueIdIsKeptForTheSameHostAndRenewedForAnother) {
  CreateKey();
  ServiceContext ctx;
  ctx.ownHostName = "HostA";
  LONG err = 0;
  ASSERT_TRUE(Zt4kCreateUniqueId(ctx, err));
  const UUID first = ctx.uniqueId;
  EXPECT_NE(first, UUID{});
  ServiceContext again;
  again.ownHostName = "hosta";
  ASSERT_TRUE(Zt4kCreateUniqueId(again, err));
  EXPECT_EQ(again.uniqueId, first) << "the host name compares without regard to case";
  ServiceContext other;
  other.ownHostName = "HostB";
  ASSERT_TRUE(Zt4kCreateUniqueId(other, err));
  EXPECT_NE(other.uniqueId, first);
  char stored[64] = {};
  DWORD size = sizeof stored;
  ASSERT_EQ(RegQueryValueExA(key_, "ServerName", nullptr, nullptr, reinterpret_cast<BYTE*>(stored), &size),
            ERROR_SUCCESS);
  // The query sets size to the bytes stored. "HostB" gives 5; with a terminator it would be 6 and
  // the strings would differ.
  EXPECT_EQ(std::string(stored, size), "HostB") << "stored without its terminator";
}

}  // namespace
}  // namespace zt4k

namespace zt4k {
namespace {

TEST(SvcHostAddress, ResolvesOnlyInTheFamilyAsked) {
  ktr::winsock::WSADATA wsa{};
  // A plain TEST has no fixture to start Winsock, so it does so itself.
  ASSERT_EQ(ktr::winsock::WSAStartup(ktr::winsock::MAKEWORD(2, 2), &wsa), 0);
  struct Case {
    const char* host;
    DWORD family;
    bool resolves;
    WORD gotFamily;
  };
  // 2 and 23 are the Winsock values of AF_INET and AF_INET6; Linux uses 10 for the latter, so the
  // literals pin the Windows numbering. The 0 in rows that do not resolve is never compared.
  const Case cases[] = {
      {"127.0.0.1", kFamilyIPv4, true, 2}, {"127.0.0.1", kFamilyAny, true, 2},  {"127.0.0.1", kFamilyIPv6, false, 0},
      {"::1", kFamilyIPv4, false, 0},      {"::1", kFamilyAny, true, 23},       {"::1", kFamilyIPv6, true, 23},
  };
  for (const auto& c : cases) {
    KlorAddr addr;
    const DWORD rc = Zt4kHostNameToKlorAddr(c.family, c.host, addr);
    EXPECT_EQ(rc == 0, c.resolves) << c.host << " in " << c.family;
    if (rc == 0) {
      EXPECT_EQ(addr.family, c.gotFamily) << c.host;
    }
  }
  KlorAddr v4;
  ASSERT_EQ(Zt4kHostNameToKlorAddr(kFamilyIPv4, "10.1.2.3", v4), 0u);
  EXPECT_EQ(v4.address[0], 10);
  EXPECT_EQ(v4.address[3], 3);
  ktr::winsock::WSACleanup();
}

}  // namespace
}  // namespace zt4k
