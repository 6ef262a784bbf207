// The monitor as the spooler sees it: loaded from ktrgrmon.so, its ports
// listed, opened, used for a job and closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/testing/helpers.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace fs = std::filesystem;
using namespace ktr::grtest;

namespace {

using ktr::testing::ReadFile;

class GrMonitor : public ::testing::Test {
 protected:
  // The ports must be in the registry before a test loads or starts the monitor, which builds its
  // port list from there.
  void SetUp() override {
    InstallProduct();
    for (const char16_t* name : {u"GR01", u"GR02"}) {
      SetValue(PortKey(name), u"IP Address", u"127.0.0.10");
      SetValue(PortKey(name), u"TrcOn", 3);
    }
  }
  fs::path TraceOf(std::u16string_view port) {
    return ktr::MapWindowsPath(u"C:\\KTR\\COMP\\KTRMON\\" + std::u16string(port) + u"\\KTRTRC.LOG");
  }
  // A fixture member outlives the locals of a test, so it is still there when the loaded monitor
  // that was given it goes away.
  SpoolerSide side;
};

// Each level is asked three times: with no buffer, with one byte too few, and with exactly the
// size reported. The first two must fail with 122 (insufficient buffer) and report the same size.
TEST_F(GrMonitor, EnumPortsGivesTheExactSizeAtBothLevels) {
  auto monitor = LoadedGrMonitor::Load(side);
  ASSERT_TRUE(monitor);
  const MONITOR2& t = monitor->table();
  EXPECT_EQ(t.cbSize, 88u);
  struct Case {
    DWORD level;
    DWORD expected;
  };
  const DWORD name = 5 * 2;  // "GR0n" and its terminator
  const DWORD monitorName = 19 * 2;
  // At level 1 a port takes its structure and 10 bytes of name. At level 2 it takes 10 + 2 * 38 =
  // 86 bytes of text, because the monitor name is stored once as the monitor and once as the
  // description. Both are doubled for the two ports.
  const Case cases[] = {{1, 2 * (static_cast<DWORD>(sizeof(PORT_INFO_1W)) + name)},
                        {2, 2 * (static_cast<DWORD>(sizeof(PORT_INFO_2W)) + name + 2 * monitorName)}};
  for (const Case& c : cases) {
    // The 9 shows that a failing call sets the count to 0 and does not just leave it alone.
    DWORD needed = 0, returned = 9;
    SetLastError(0);
    EXPECT_FALSE(t.pfnEnumPorts(monitor->handle(), nullptr, c.level, nullptr, 0, &needed, &returned));
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_EQ(needed, c.expected);
    EXPECT_EQ(returned, 0u);
    std::vector<BYTE> buf(needed);
    DWORD again = 0;
    EXPECT_FALSE(t.pfnEnumPorts(monitor->handle(), nullptr, c.level, buf.data(), needed - 1, &again, &returned));
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_EQ(again, c.expected);
    ASSERT_TRUE(t.pfnEnumPorts(monitor->handle(), nullptr, c.level, buf.data(), needed, &again, &returned));
    ASSERT_EQ(returned, 2u);
    std::vector<std::u16string> names;
    for (DWORD i = 0; i < returned; ++i) {
      if (c.level == 1) {
        // The structures lie at the front of a plain byte buffer, so each is copied out before
        // use. Its string pointers lead back into that buffer, and the names are copied while it
        // still exists.
        PORT_INFO_1W info;
        std::memcpy(&info, buf.data() + i * sizeof info, sizeof info);
        names.emplace_back(info.pName);
      } else {
        PORT_INFO_2W info;
        std::memcpy(&info, buf.data() + i * sizeof info, sizeof info);
        names.emplace_back(info.pPortName);
        EXPECT_EQ(std::u16string(info.pMonitorName), u"KTR Network GRPort");
        EXPECT_EQ(std::u16string(info.pDescription), u"KTR Network GRPort");
        EXPECT_EQ(info.fPortType, 1u);
        EXPECT_EQ(info.Reserved, 0u);
      }
    }
    // The order of the ports is not part of what is tested, so it is taken out before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"GR01", u"GR02"}));
  }
  DWORD needed = 0, returned = 0;
  EXPECT_FALSE(t.pfnEnumPorts(monitor->handle(), nullptr, 3, nullptr, 0, &needed, &returned));
  // 124 is the invalid level error; an unknown level must not look like a buffer that is too
  // small.
  EXPECT_EQ(GetLastError(), 124u);
}

// With nothing to list, a null buffer of size 0 is large enough, so the call succeeds where the
// same call with ports fails with 122. The starting 7s show that both counts are written.
TEST(GrMonitorEmpty, NoPortsNeedNoBytes) {
  InstallProduct();
  SpoolerSide side;
  auto monitor = LoadedGrMonitor::Load(side);
  ASSERT_TRUE(monitor);
  DWORD needed = 7, returned = 7;
  EXPECT_TRUE(monitor->table().pfnEnumPorts(monitor->handle(), nullptr, 2, nullptr, 0, &needed, &returned));
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(returned, 0u);
}

TEST_F(GrMonitor, APortOpensRunsAJobAndCloses) {
  auto monitor = LoadedGrMonitor::Load(side);
  ASSERT_TRUE(monitor);
  const MONITOR2& t = monitor->table();
  HANDLE port = nullptr, again = nullptr;
  std::u16string name = u"gr01";  // names compare without regard to case
  ASSERT_TRUE(t.pfnOpenPort(monitor->handle(), name.data(), &port));
  // A second open of an open port succeeds and gives the same handle. It builds no second job, and
  // the single ClosePort below ends both opens.
  ASSERT_TRUE(t.pfnOpenPort(monitor->handle(), name.data(), &again));
  EXPECT_EQ(port, again);
  std::u16string printer = u"PRN1";
  ASSERT_TRUE(t.pfnStartDocPort(port, printer.data(), 7, 1, nullptr));
  BYTE data[100] = {};
  DWORD written = 0;
  EXPECT_TRUE(t.pfnWritePort(port, data, sizeof data, &written));
  EXPECT_EQ(written, 100u);
  DWORD read = 55;
  EXPECT_TRUE(t.pfnReadPort(port, data, sizeof data, &read));
  // ReadPort reports success without touching the count, so the 55 put there remains.
  EXPECT_EQ(read, 55u);
  EXPECT_TRUE(t.pfnEndDocPort(port));
  // Ending a document that has already ended also succeeds.
  EXPECT_TRUE(t.pfnEndDocPort(port));
  EXPECT_TRUE(t.pfnClosePort(port));

  std::string trace = ReadFile(TraceOf(u"GR01"));
  // The padding blanks are part of the text looked for. Numbers are written in decimal with four
  // digits, so the 100 bytes appear as 0100.
  for (const char* line : {"Called OpenPort                  ", "OpenPort Return => 0001         ",
                           "StartKlor Win6.2 SP0.0 V00L00 [KTR Network GRPort] GR01\r\n",
                           "StartDocPort is called           ", "StartDocPort:0001                ",
                           "WritePort is called (0100)SIZE   ", "WritePort:0001,*pcbWritten:0100  ",
                           "ReadPort is called               ", "EndDocPort is called             ",
                           "ClosePort is called              ", "ClosePort Normal End             "})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  // The second open is reported once, by the next end of document.
  std::size_t first = trace.find("!!! OpenPort() Called Mutiple!!!");
  // Must hold before the next search: with npos, first + 1 would wrap to 0 and find the same text
  // again.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(trace.find("!!! OpenPort() Called Mutiple!!!", first + 1), std::string::npos);
}

TEST_F(GrMonitor, OpenPortOfAnUnknownPortFailsWithAnError) {
  auto monitor = LoadedGrMonitor::Load(side);
  ASSERT_TRUE(monitor);
  HANDLE port = nullptr;
  std::u16string name = u"NOPORT";
  SetLastError(0);
  EXPECT_FALSE(monitor->table().pfnOpenPort(monitor->handle(), name.data(), &port));
  // 1801 is the invalid printer name error. A null name is refused differently below, with 87
  // (invalid parameter).
  EXPECT_EQ(GetLastError(), 1801u);
  SetLastError(0);
  EXPECT_FALSE(monitor->table().pfnOpenPort(monitor->handle(), nullptr, &port));
  EXPECT_EQ(GetLastError(), 87u);
}

TEST_F(GrMonitor, StartDocPortOnAPortThatIsNotReadyFails) {
  auto monitor = LoadedGrMonitor::Load(side);
  ASSERT_TRUE(monitor);
  // Without OpenPort the port has no job block: the job is handed back to the
  // spooler (paused and restarted there) and the call fails.
  std::u16string printer = u"PRN1";
  HANDLE port = nullptr;
  std::u16string name = u"GR02";
  ASSERT_TRUE(monitor->table().pfnOpenPort(monitor->handle(), name.data(), &port));
  // Closing frees the job block but leaves the port in the monitor's list, so the handle still
  // names an entry and StartDocPort can refuse it.
  ASSERT_TRUE(monitor->table().pfnClosePort(port));
  SetLastError(0);
  EXPECT_FALSE(monitor->table().pfnStartDocPort(port, printer.data(), 9, 1, nullptr));
  EXPECT_NE(GetLastError(), 0u);
  std::string trace = ReadFile(TraceOf(u"GR02"));
  EXPECT_NE(trace.find("StartDocPort:0000                "), std::string::npos);
}

// A kind engine whose close waits for a thread that needs the monitor lock,
// as the port's watch thread may.
std::atomic<bool> g_lockTaken{false};
class WatchingKind : public ktr::gr::GrKindEngine {
 public:
  // Runs in the middle of a close and starts a thread that needs the monitor lock. If the caller
  // holds the lock, the thread cannot get it, the wait runs out and the flag stays false.
  void CloseJobResources(ktr::mon::PortInfo& port) override {
    std::thread watch([] {
      ktr::mon::MonitorLock().Enter();
      g_lockTaken = true;
      ktr::mon::MonitorLock().Leave();
    });
    if (ktr::testing::WaitUntil([] { return g_lockTaken.load(); })) {
      watch.join();
    } else {
      // Joining here would deadlock: the thread waits for the lock, whose owner would be waiting
      // for the thread. It may outlive this call, which is why the flag it sets is a global.
      watch.detach();  // the lock was held: the thread stays blocked
    }
    // The base class still does the real closing, so the port's resources are released.
    GrKindEngine::CloseJobResources(port);
  }
};

// Runs one round through ClosePort and one through Shutdown, the two ways to close an open port.
// The flag is cleared at the top of each round so that the first cannot answer for the second.
TEST_F(GrMonitor, ClosePortAndShutdownDoNotHoldTheMonitorLockWhileTheKindCloses) {
  for (bool shutdown : {false, true}) {
    g_lockTaken = false;
    StaticMonitor monitor;
    WatchingKind engine;
    ktr::mon::SetKindEngine(engine);
    ASSERT_TRUE(monitor.Start());
    HANDLE port = nullptr;
    std::u16string name = u"GR01";
    ASSERT_TRUE(ktr::mon::OpenPort(monitor.mon(), name.data(), &port));
    if (shutdown)
      monitor.Stop();
    else
      EXPECT_TRUE(ktr::mon::ClosePort(port));
    EXPECT_TRUE(g_lockTaken) << (shutdown ? "Shutdown" : "ClosePort");
    // The engine is declared after the monitor and so is destroyed first; stopping here keeps the
    // monitor from calling an engine that is gone. In the shutdown round this is a second Stop,
    // which must do no harm.
    monitor.Stop();
  }
}

class FailingOpenKind : public ktr::gr::GrKindEngine {
 public:
  // Fails before anything is opened and leaves 8 (not enough memory) as the last error, which
  // OpenPort has to pass on.
  bool OpenJobResources(ktr::mon::PortInfo&) override {
    SetLastError(8);
    return false;
  }
};

TEST_F(GrMonitor, OpenPortWhoseKindCannotOpenFailsWithTheKindsError) {
  StaticMonitor monitor;
  FailingOpenKind engine;
  ktr::mon::SetKindEngine(engine);
  ASSERT_TRUE(monitor.Start());
  HANDLE port = nullptr;
  std::u16string name = u"GR01";
  SetLastError(0);
  EXPECT_FALSE(ktr::mon::OpenPort(monitor.mon(), name.data(), &port));
  // The clean-up after the failure must not overwrite the kind's error. The job block and the open
  // flags are also back to their closed state, so a later open starts afresh.
  EXPECT_EQ(GetLastError(), 8u);
  EXPECT_EQ(monitor.Port(u"GR01")->Job, nullptr);
  EXPECT_EQ(monitor.Port(u"GR01")->OpenFlags, 0u);
  monitor.Stop();
}

// A kind engine whose job workers throw, and whose opening of the job
// resources throws when asked to.
class ThrowingKind : public ktr::gr::GrKindEngine {
 public:
  // Off at first, because the port must open normally before the throwing workers can be reached.
  bool throwOnOpen = false;
  bool OpenJobResources(ktr::mon::PortInfo& port) override {
    if (throwOnOpen) throw std::bad_alloc();
    return GrKindEngine::OpenJobResources(port);
  }
  void StartDocWorker(ktr::mon::PortInfo&, const char16_t*, DWORD, DWORD, BYTE*) override {
    throw std::runtime_error("the start broke");
  }
  void WritePortWorker(ktr::mon::PortInfo&, const BYTE*, DWORD, DWORD*) override { throw std::bad_alloc(); }
  // An int is no std::exception and has no text, so this takes the path that reports "unknown
  // exception".
  void EndDocWorker(ktr::mon::PortInfo&) override { throw 42; }
};

// Each entry point turns an exception of the engine below it into a failed
// call with its last error and event 1000 ("EXC-" and the entry, the
// exception's text as data); the monitor and its caller go on.
TEST_F(GrMonitor, AnEntryPointWhoseEngineThrowsFailsWithALastErrorAndAnEvent) {
  StaticMonitor monitor;
  ThrowingKind engine;
  ktr::mon::SetKindEngine(engine);
  ASSERT_TRUE(monitor.Start());
  const MONITOR2& t = *monitor.table();
  HANDLE port = nullptr;
  std::u16string name = u"GR01", printer = u"PRN1";
  ASSERT_TRUE(t.pfnOpenPort(monitor.mon(), name.data(), &port));
  BYTE data[4] = {1, 2, 3, 4};
  DWORD written = 0;
  // A bad_alloc becomes 8 (not enough memory), while other exceptions become
  // ERROR_UNHANDLED_EXCEPTION. The lambdas capture by reference and run only after the open has
  // filled in the handle.
  const struct {
    const char* entry;
    std::function<BOOL()> call;
    DWORD error;
    std::string text;
  } cases[] = {
      {"StartDocPort", [&] { return t.pfnStartDocPort(port, printer.data(), 9, 1, nullptr); },
       ERROR_UNHANDLED_EXCEPTION, "the start broke"},
      {"WritePort", [&] { return t.pfnWritePort(port, data, sizeof data, &written); }, 8, "std::bad_alloc"},
      {"EndDocPort", [&] { return t.pfnEndDocPort(port); }, ERROR_UNHANDLED_EXCEPTION, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Events pile up over the cases, so each case checks that exactly one was added and then looks
    // at the last.
    const std::size_t before = EventsWithCode(1000).size();
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
    const auto events = EventsWithCode(1000);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().strings[0], u"EXC-" + U16(c.entry));
    // The data includes the terminating zero: "the start broke" is 15 characters, so 16 bytes are
    // expected.
    EXPECT_EQ(std::string(events.back().data.begin(), events.back().data.end()), c.text + std::string(1, '\0'));
  }
  // The port and the monitor go on: the port closes, and an open whose kind
  // throws fails the same way.
  EXPECT_TRUE(t.pfnClosePort(port));
  // The port was closed just before, so the next open has to build the job resources again and
  // reaches the throw.
  engine.throwOnOpen = true;
  SetLastError(0);
  EXPECT_FALSE(t.pfnOpenPort(monitor.mon(), name.data(), &port));
  EXPECT_EQ(GetLastError(), 8u);
  EXPECT_EQ(EventsWithCode(1000).back().strings[0], u"EXC-OpenPort");
  engine.throwOnOpen = false;
  // A normal open after the failed one shows that the exception left no lock held and no half-open
  // port behind.
  ASSERT_TRUE(t.pfnOpenPort(monitor.mon(), name.data(), &port));
  EXPECT_TRUE(t.pfnClosePort(port));
  monitor.Stop();
}

// Follows one port through its life: the parts it has after Start, those that OpenPort adds and
// links together, and the pointers that ClosePort clears.
TEST_F(GrMonitor, KindCallbackPartsAndJobLayout) {
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  ktr::mon::PortInfo* p = monitor.Port(u"GR01");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->PortKind, 0);
  EXPECT_EQ(p->RegOps, &ktr::mon::RegOps());
  EXPECT_EQ(p->Engine, &ktr::gr::TheGrKindEngine());
  // The cast succeeds only if the object really is of the GR type, which a check of the base
  // pointer alone would not show.
  EXPECT_NE(dynamic_cast<ktr::gr::GrPortPart*>(p->KindPart.get()), nullptr) << "the GR part of the entry";
  EXPECT_NE(ktr::mon::RegOps().ReadChangedAddress, nullptr);
  EXPECT_NE(ktr::mon::RegOps().ExistChangedAddress, nullptr);
  HANDLE h = nullptr;
  std::u16string name = u"GR01";
  ASSERT_TRUE(ktr::mon::OpenPort(monitor.mon(), name.data(), &h));
  ASSERT_NE(dynamic_cast<ktr::gr::GrJobState*>(p->Job->Kind.get()), nullptr) << "the GR part of the job block";
  ktr::gr::GrJobLayout l = ktr::gr::LayoutOf(p);
  EXPECT_EQ(p->JobWorkArea, l.WorkArea);
  // The library's conversation reads the work area, its send block and the
  // page and count areas through the port: the work area and the send block
  // are the kind's, the page and count areas the job block's own.
  EXPECT_EQ(ktr::mon::WorkAreaOf(p), l.WorkArea);
  EXPECT_EQ(l.WorkArea->SendBlock, &l.Data->Send);
  EXPECT_EQ(l.Data->InBuf, l.InBuf);
  EXPECT_EQ(l.Data->MoveBuf, l.MoveBuf);
  EXPECT_EQ(l.Data->InBufSize, 32768u);
  EXPECT_EQ(ktr::mon::PageAreaOf(p), &p->Job->PageArea);
  EXPECT_EQ(ktr::mon::CountAreaOf(p), &p->Job->CountArea);
  EXPECT_NE(p->Thread, nullptr);
  EXPECT_NE(p->JobCont, nullptr);
  EXPECT_EQ(p->Job->MsgRec.Word(ktr::mon::SndMsg::DetailSize), 664u);
  EXPECT_EQ(std::u16string(p->EventStrings[1]), u"unknown");
  // The parts are made once: asking again keeps them.
  ktr::mon::KindJobState* job = p->Job->Kind.get();
  // A repeated request for a part that exists succeeds and keeps the same object; a new one would
  // leave the pointers into the old part dangling.
  EXPECT_TRUE(p->InitializeOwnInfo(ktr::mon::KindRequest::JobPart));
  EXPECT_EQ(p->Job->Kind.get(), job);
  // An unknown request is refused and reported as event 1000 with the number as its first string.
  EXPECT_FALSE(p->InitializeOwnInfo(99));
  auto events = EventsWithCode(1000);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().strings[0], u"99");
  // The length is given because the text ends in a zero that counts: 36 characters and the
  // terminator make 37.
  EXPECT_EQ(std::string(events.back().data.begin(), events.back().data.end()),
            std::string("InitializeOwnInfo unknown parameter \0", 37));
  EXPECT_TRUE(ktr::mon::ClosePort(h));
  EXPECT_EQ(p->Thread, nullptr);
  // These pointers led into the freed job block or its kind part, so each must be null once the
  // port is closed.
  EXPECT_EQ(p->Job, nullptr);
  EXPECT_EQ(p->JobWorkArea, nullptr);
  EXPECT_EQ(p->PageArea, nullptr);
  EXPECT_EQ(p->CountArea, nullptr);
}

// The depth is the number of components kept from the end: 2 turns a path ending in \Port\GR01
// into Port\GR01. Depth 0, or a path with too few backslashes, gives the whole path. The depth
// comes back as 0 in every case.
TEST(CutRegPath, KeepsTheLastComponentsAndRestoresThePath) {
  struct Case {
    std::u16string path;
    DWORD depth;
    std::u16string tail;
  };
  const std::u16string base = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network GRPort";
  const Case cases[] = {{base + u"\\Port\\GR01", 2, u"Port\\GR01"},
                        {base + u"\\Common", 1, u"Common"},
                        {base + u"\\Port", 0, base + u"\\Port"},
                        {u"NoBackslash", 2, u"NoBackslash"}};
  for (const Case& c : cases) {
    std::u16string path = c.path;
    DWORD depth = c.depth;
    char16_t* tail = ktr::mon::CutRegPath(path.data(), &depth);
    EXPECT_EQ(std::u16string(tail), c.tail);
    EXPECT_EQ(depth, 0u);
    // c_str() is compared up to its first zero, so a terminator left behind where the path was cut
    // would show as a shortened path.
    EXPECT_EQ(std::u16string(path.c_str()), c.path);
  }
}

TEST_F(GrMonitor, RegistryOperationsWriteTextsAndNumbers) {
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  ktr::mon::PortInfo* p = monitor.Port(u"GR01");
  std::u16string path = ktr::mon::MonitorKeyPath(0, u"\\Port\\GR01");
  DWORD depth = 2;
  ktr::mon::REGKEY key = p->RegOps->RegCreateKeyGet(p, path.data(), &depth);
  ASSERT_NE(key, nullptr);
  // The size is in bytes without the terminator: 3 characters of 2 bytes are 6. In the next call a
  // null text makes it a number, here 0.
  EXPECT_EQ(p->RegOps->RegSetValueOp(p, key, u"T", u"abc", 0, 6), 0);
  EXPECT_EQ(p->RegOps->RegSetValueOp(p, key, u"N", nullptr, 0, 0), 0);
  EXPECT_TRUE(p->RegOps->RegValueExistsOp(p, key, u"T"));
  EXPECT_FALSE(p->RegOps->RegValueExistsOp(p, key, u"t"));  // exact name
  EXPECT_EQ(p->RegOps->RegCloseKeyOp(p, key), 0);
  std::u16string text;
  ASSERT_TRUE(ReadText(PortKey(u"GR01"), u"T", text));
  EXPECT_EQ(text, u"abc");
  DWORD n = 5;
  ASSERT_TRUE(ReadDword(PortKey(u"GR01"), u"N", n));
  EXPECT_EQ(n, 0u);
  // Port names are found without regard to case, unlike the value names above.
  EXPECT_EQ(p->RegOps->FindPortEntry(p, u"gr02"), monitor.Port(u"GR02"));
  EXPECT_EQ(p->RegOps->FindPortEntry(p, u"GR03"), nullptr);
}

}  // namespace

#include "platform/spooler/spoolclient.h"

namespace {

TEST_F(GrMonitor, RegistryOperationsRunAsTheSpoolerAndGiveTheClientBack) {
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  ktr::mon::PortInfo* p = monitor.Port(u"GR01");
  ktr::spooler::ClientScope client(3001);
  // Cleared after the client scope is entered, so the trace holds only what the registry
  // operations do.
  ktr::spooler::ClearIdentityTrace();
  std::u16string path = ktr::mon::MonitorKeyPath(0, u"\\Common");
  DWORD depth = 1;
  ktr::mon::REGKEY key = p->RegOps->RegCreateKeyGet(p, path.data(), &depth);
  ASSERT_NE(key, nullptr);
  char16_t name[261];
  DWORD chars = 260, type = 0, size = 0;
  p->RegOps->RegEnumValueOp(p, key, 0, name, &chars, &type, nullptr, &size);  // works on the open key as it is
  EXPECT_EQ(p->RegOps->RegCloseKeyOp(p, key), 0);
  std::vector<std::string> calls;
  for (const auto& e : ktr::spooler::IdentityTrace()) calls.push_back(e.what);
  // One pair belongs to creating the key and one to closing it. Each drops the client's identity
  // and takes it up again, and the enumeration between them adds nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"RevertToPrinterSelf", "ImpersonatePrinterClient", "RevertToPrinterSelf",
                                             "ImpersonatePrinterClient"}));
  auto now = ktr::spooler::CurrentIdentity();
  EXPECT_TRUE(now.impersonating);
  EXPECT_EQ(now.clientUid, 3001u);
}

}  // namespace

namespace {

TEST_F(GrMonitor, SetupPortRefusesDuplicatesAndABusyMonitor) {
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  ktr::mon::PortTemplate tmpl(monitor.mon());
  auto record = std::make_unique<ktr::mon::PortSetupRecord>();

  struct Case {
    const char16_t* name;
    bool lockBusy;
    DWORD error;
  };
  // The order matters: 183 (already exists) for a name that differs only in case, then 170 (busy)
  // while the lock is held, then success. GR03 can only be added in the last round if the busy
  // round left no trace of it.
  for (Case c : {Case{u"gr01", false, 183}, Case{u"GR03", true, 170}, Case{u"GR03", false, 0}}) {
    *record = ktr::mon::PortSetupRecord();
    record->Entry = tmpl.get();
    record->List = &monitor.mon()->PortList;
    std::thread holder;
    std::atomic<bool> held{false}, release{false};
    if (c.lockBusy) {
      // Another thread holds the lock during the call, so SetupPort meets a lock that is not its
      // own.
      holder = std::thread([&] {
        ktr::mon::MonitorLock().Enter();
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ktr::mon::MonitorLock().Leave();
      });
      // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
      // which ends the whole program.
      EXPECT_TRUE(ktr::testing::WaitUntil([&] { return held.load(); }));
    }
    DWORD error = 99;
    ktr::mon::PortInfo* e = ktr::mon::SetupPort(c.name, record.get(), ktr::mon::kSetupFromXcv, &error);
    // The holder loops until this is set, so it must come before the join. The join in turn must
    // come before the flags the thread refers to go out of scope.
    release = true;
    if (holder.joinable()) holder.join();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(e != nullptr, c.error == 0);
    if (e) {
      EXPECT_EQ(monitor.Port(u"GR03"), e);
      EXPECT_EQ(e->Port().ContSendJobMax, 10u);  // the fixed values of a new port
      EXPECT_EQ(e->Port().RecFileAttribute, 2u);
      EXPECT_EQ(e->Common().RespMsgSkip, 2u);
    } else {
      // After a refusal the record still points at the template's entry, so the caller's set-up is
      // unchanged.
      EXPECT_EQ(record->Entry, tmpl.get());
    }
  }
}

TEST_F(GrMonitor, RemovingAPortThatIsNotListedChangesNothing) {
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  const std::size_t ports = monitor.mon()->PortList.size();
  // Removing an absent port counts as success, since the port is not there afterwards either; the
  // list and the registry must stay as they were.
  EXPECT_TRUE(ktr::mon::RemovePort(u"GR09", monitor.mon()->PortList));
  EXPECT_EQ(monitor.mon()->PortList.size(), ports);
  EXPECT_NE(monitor.Port(u"GR01"), nullptr);
  EXPECT_NE(monitor.Port(u"GR02"), nullptr);
  EXPECT_TRUE(KeyExists(PortKey(u"GR01")));
}

}  // namespace
