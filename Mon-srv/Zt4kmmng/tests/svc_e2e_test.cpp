// The service program under the platform's service control, driven through
// the service control tool as an operator would.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_settings.h"
#include "Mon-srv/Zt4kmmng/tests/mscp_client.h"
#include "Mon-srv/Zt4kmmng/tests/panel_record.h"
#include "Mon-srv/Zt4kmmng/tests/store_test_data.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/error.h"
#include "platform/base/byte_order.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/eventlog/eventlog.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/session/session.h"
#include "platform/base/codepage.h"
#include "platform/base/root.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace zt4k {
namespace {

using namespace ktr::winsock;
namespace fs = std::filesystem;

// These tests run the real service program as a separate process and judge it from outside: by its
// service status, sockets, mailslots, event log and trace files. SetUp writes the settings to the
// registry and registers the service; a test then starts it with RunTool and, where it needs the
// mailslots or the port, calls WaitReady, which also fills port_ for the network clients. State
// changes happen in the other process, so they are polled with WaitUntil rather than read once.
// TearDown unregisters the service. The settings must be in place before the start, and port_
// means nothing before WaitReady has returned true.
constexpr DWORD kBound = 60000;

// Waits for the tool to end before taking its exit code. The checks are EXPECT because gtest's
// ASSERT macros return without a value and so do not compile in a function that returns one;
// callers assert on the returned code instead.
DWORD RunTool(std::vector<std::string> args) {
  auto p = ktr::Process::Start(ktr::testing::BinDir() / "ktrsc", args);
  EXPECT_TRUE(p.Valid());
  EXPECT_EQ(p.Wait(kBound), WAIT_OBJECT_0);
  return p.ExitCode();
}

using ktr::testing::ReadFile;
using ktr::testing::WaitUntil;

class Zt4kmmngProgram : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but gtest still runs TearDown.
  void SetUp() override {
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0);
    HKEY key = nullptr;
    ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    auto dword = [&](const char* name, DWORD v) {
      RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    };
    auto text = [&](const char* name, const std::string& v) {
      // The size counts the terminating null, because REG_SZ data is stored with it.
      RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>(v.size() + 1));
    };
    // Defaults first, then the values: the port and the folder come from the
    // values, the event gate and the trace level from the defaults alone.
    dword("Default PortNumber", 1);
    dword("PortNumber", 0);  // the service takes a free port and writes it to its port file
    dword("Default EventLogMode", 7);
    dword("Default LogMode", 0x00000002);
    dword("Default LogFileSize", 1);  // 384 bytes: rotation within the run
    // This folder must stay different from LogPath: the first test checks that no SvcMain.log
    // appears in it, which shows that the value wins over the default.
    text("Default LogPath", "C:\\KTR\\NotHere");
    text("LogPath", "C:\\KTR\\SvcLog");
    RegCloseKey(key);
    logDir_ = ktr::MapWindowsPath("C:\\KTR\\SvcLog");
    // The folder has to exist before the service starts, since two tests put a message store into
    // it first.
    fs::create_directories(logDir_);
    ASSERT_EQ(RunTool({"create", kServiceName, (ktr::testing::BinDir() / "Zt4kmmng").string()}), 0u);
  }
  void TearDown() override {
    // The result is not checked: this also runs after a SetUp that failed before the service was
    // created.
    RunTool({"delete", kServiceName});
    WSACleanup();
  }

  // If the manager or the service cannot be opened, the zeroed structure is returned. Its state 0
  // is none of the SERVICE_ states, so WaitState keeps polling, and its process id 0 is caught by
  // the tests that send signals.
  SERVICE_STATUS_PROCESS Query() {
    SERVICE_STATUS_PROCESS sp{};
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenServiceA(scm, kServiceName, SERVICE_QUERY_STATUS) : nullptr;
    DWORD needed = 0;
    if (svc) QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed);
    if (svc) CloseServiceHandle(svc);
    if (scm) CloseServiceHandle(scm);
    return sp;
  }
  bool WaitState(DWORD state) {
    return WaitUntil([&] { return Query().dwCurrentState == state; });
  }
  // Waits until the main thread has made its mailslots (after its sockets
  // and its port file), then takes the port from that file.
  bool WaitReady() {
    const bool ready = WaitUntil([] {
      HANDLE h = nullptr;
      if (KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &h) != 0) return false;
      KLOR_CloseMailslot(h);
      return true;
    });
    if (!ready) return false;
    const std::string text = ReadFile(ktr::RuntimeDir() / kListenPortFile);
    // Empty or non-numeric text converts to 0, which the return below reports as not ready.
    port_ = static_cast<USHORT>(std::strtoul(text.c_str(), nullptr, 10));
    return port_ != 0;
  }
  // port_ keeps its value after a stop, so the same call that proves the service listens can later
  // prove that it no longer does.
  bool Connects(int family) { return testing::MscpClient(port_, family).connected(); }
  std::vector<DWORD> EventIds() {
    ktr::eventlog::Filter f;
    f.source = u"Message Service(ZT4K)";
    std::vector<DWORD> ids;
    // The ids keep the order in which the records are read, and the tests compare the whole list,
    // so an extra or misplaced event fails them too.
    for (const auto& r : ktr::eventlog::ReadRecords(f)) ids.push_back(r.EventID);
    return ids;
  }
  // The rotated file comes first so that the joined text runs from older to newer, and a search
  // finds a record on either side of a rotation.
  std::string Traces() { return ReadFile(logDir_ / "SvcMain.old") + ReadFile(logDir_ / "SvcMain.log"); }

  WSADATA wsa_{};
  USHORT port_ = 0;
  fs::path logDir_;
};

TEST_F(Zt4kmmngProgram, StartedAndStoppedThroughTheServiceControlTool) {
  ASSERT_EQ(RunTool({"start", kServiceName}), 0u);
  ASSERT_TRUE(WaitState(SERVICE_RUNNING));
  ASSERT_TRUE(WaitReady());
  EXPECT_EQ(Query().dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_TRUE(Connects(AF_INET));
  EXPECT_TRUE(Connects(AF_INET6));

  // A stop record written by another process is not the control handler's:
  // the service drops it. The records after it show that it was read.
  HANDLE w = nullptr;
  ASSERT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &w), 0u);
  const auto forged = ktr::msg::MakeServiceStopRecord();
  DWORD written = 0;
  ASSERT_EQ(KLOR_WriteMailslot(w, forged.data(), 16, &written), 0u);
  const std::vector<BYTE> filler(100, 0x77);
  for (int i = 0; i < 4; ++i) {
    // Only the second argument changes, from 0 to 3, which makes the last filler recognisable in
    // the trace.
    auto m = *ktr::msg::BuildMslotMessage(0x7777, static_cast<WORD>(i), 48, 2, filler);
    ASSERT_EQ(KLOR_WriteMailslot(w, m.data(), static_cast<DWORD>(m.size()), &written), 0u);
  }
  KLOR_CloseMailslot(w);
  // The 16-byte header of the filler with i = 3, in hex and little-endian: 74000000 is the total
  // length 116 (16 + 100), then 7777 the code, 0300 the counter 3, 3000 is 48, 0200 is 2, 0000,
  // and 6400 the payload length 100. A change to the filler's size or to the loop count must be
  // carried over here.
  const std::string lastFiller = "74000000777703003000020000006400";
  ASSERT_TRUE(WaitUntil([&] { return Traces().find(lastFiller) != std::string::npos; })) << "the main loop traces every message it reads";
  // By now the stop record has been read as well, as it was queued ahead of the fillers, so a
  // service that obeyed it would show here.
  EXPECT_EQ(Query().dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(Connects(AF_INET));

  ASSERT_EQ(RunTool({"stop", kServiceName}), 0u);
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
  EXPECT_EQ(Query().dwWin32ExitCode, 0u);
  EXPECT_FALSE(Connects(AF_INET));
  EXPECT_FALSE(Connects(AF_INET6));
  // The name must be gone after the stop, not merely unread: WaitReady takes a successful open as
  // the sign of a running service.
  HANDLE gone = nullptr;
  EXPECT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &gone), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEvtStarted, kEvtStopping}));
  ASSERT_TRUE(fs::exists(logDir_ / "SvcMain.old")) << "the trace file was rotated";
  // The limit of 384 bytes may be overshot, so the check leaves less than 1024 bytes of room above
  // it.
  EXPECT_LT(fs::file_size(logDir_ / "SvcMain.old"), 384u + 1024u);
  const std::string current = ReadFile(logDir_ / "SvcMain.log");
  // Searching backwards from position 0 can only match at the very start, so this is a "starts
  // with" test.
  EXPECT_EQ(current.rfind("Win Ver=", 0), 0u) << "a new file starts with the version line";
  EXPECT_NE(Traces().find("10000000feffffff0100020000000000"), std::string::npos) << "the real stop record";
  EXPECT_FALSE(fs::exists(ktr::MapWindowsPath("C:\\KTR\\NotHere\\SvcMain.log")));
}

TEST_F(Zt4kmmngProgram, SendersStartAndEndGetAndReleaseASlot) {
  ASSERT_EQ(RunTool({"start", kServiceName}), 0u);
  ASSERT_TRUE(WaitState(SERVICE_RUNNING));
  ASSERT_TRUE(WaitReady());
  // The service answers to the mailslot named in the START payload, so the inbox must exist before
  // START is written.
  const std::string inbox = "\\\\.\\mailslot\\zt4kktr\\4711.snd";
  HANDLE in = nullptr, main = nullptr;
  ASSERT_EQ(KLOR_CreateMailslot(inbox.c_str(), 30000, &in), 0u);
  ASSERT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &main), 0u);
  auto write = [&](HANDLE h, const std::vector<BYTE>& m) {
    DWORD written = 0;
    return KLOR_WriteMailslot(h, m.data(), static_cast<DWORD>(m.size()), &written);
  };
  // Cutting the buffer to the bytes received makes the vector comparisons below check the length
  // as well as the content. A failed read leaves got at 0 and returns an empty vector, which
  // matches neither expected reply.
  auto read = [&] {
    std::vector<BYTE> buf(4096);
    DWORD got = 0;
    EXPECT_EQ(KLOR_ReadMailslot(in, buf.data(), static_cast<DWORD>(buf.size()), &got), 0u);
    buf.resize(got);
    return buf;
  };
  ASSERT_EQ(write(main, *ktr::msg::BuildMslotMessage(0x1000, 0, 48, 2,
                                                     ktr::msg::EncodeStartPayload(inbox, "senderhost"))),
            0u);
  // Total length 0x1C = 28, a 16-byte header plus 12 bytes of payload (the 0x0C at offset 14). The
  // code at offset 4 is 0x1080, low byte first. The payload's first word, 1, is the slot number,
  // matching the .001 mailslot opened below and the word sent back in END.
  const std::vector<BYTE> startRep = {0x1C, 0, 0, 0, 0x80, 0x10, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 0x0C, 0,
                                      1,    0, 0, 0, 0,    0,    0, 0, 0x1F, 0, 0,    0};
  ASSERT_EQ(read(), startRep);
  HANDLE slot = nullptr;
  ASSERT_EQ(KLOR_OpenMailslot("\\\\.\\mailslot\\zt4kklor\\svc_msgctl.001", &slot), 0u)
      << "the slot's mailslot is there for the sender";
  // This handle is closed at once so that the test itself does not hold the slot's mailslot when
  // its removal is checked later.
  KLOR_CloseMailslot(slot);

  ASSERT_EQ(write(main, ktr::msg::MakeWordMessage(ktr::msg::MslotCode::End, 0, ktr::msg::MslotClass::SNDMG,
                                                  ktr::msg::MslotClass::SMAIN, 1)),
            0u);
  // Length 0x14 = 20: the header plus one payload word, 0. The code is 0x1002.
  const std::vector<BYTE> endReply = {0x14, 0, 0, 0, 0x02, 0x10, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 4, 0, 0, 0, 0, 0};
  ASSERT_EQ(read(), endReply);
  // The reply to END does not prove that the slot's mailslot has already gone, so its removal is
  // polled. An open that still succeeds is closed again before the next attempt.
  const bool gone = WaitUntil([&] {
    if (KLOR_OpenMailslot("\\\\.\\mailslot\\zt4kklor\\svc_msgctl.001", &slot) == ERROR_FILE_NOT_FOUND) return true;
    KLOR_CloseMailslot(slot);
    return false;
  });
  EXPECT_TRUE(gone) << "END released the slot";
  KLOR_CloseMailslot(main);
  KLOR_CloseMailslot(in);
  ASSERT_EQ(RunTool({"stop", kServiceName}), 0u);
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
  EXPECT_EQ(Query().dwWin32ExitCode, 0u);
  // Read after the stop, when the service has finished writing. The order of the two files does
  // not matter for a search of one marker.
  const std::string slotTrace = ReadFile(logDir_ / "SvcMctl001.log") + ReadFile(logDir_ / "SvcMctl001.old");
  EXPECT_NE(slotTrace.find(">MAIL-READ"), std::string::npos) << "the slot thread traced the END it read";
}

// Only the process that wrote a START may end its conversation.
TEST_F(Zt4kmmngProgram, AnEndFromAnotherProcessLeavesTheSlotTaken) {
  ASSERT_EQ(RunTool({"start", kServiceName}), 0u);
  ASSERT_TRUE(WaitState(SERVICE_RUNNING));
  ASSERT_TRUE(WaitReady());
  const std::string inbox = "\\\\.\\mailslot\\zt4kktr\\4712.snd";
  const std::string slot1 = "\\\\.\\mailslot\\zt4kklor\\svc_msgctl.001";
  HANDLE in = nullptr, main = nullptr;
  ASSERT_EQ(KLOR_CreateMailslot(inbox.c_str(), 30000, &in), 0u);
  ASSERT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &main), 0u);
  auto write = [&](const std::vector<BYTE>& m) {
    DWORD written = 0;
    return KLOR_WriteMailslot(main, m.data(), static_cast<DWORD>(m.size()), &written);
  };
  using CodeAndWord = std::pair<WORD, DWORD>;  // a reply's code and the first word of its payload
  auto readCode = [&] {
    std::vector<BYTE> buf(4096);
    DWORD got = 0;
    EXPECT_EQ(KLOR_ReadMailslot(in, buf.data(), static_cast<DWORD>(buf.size()), &got), 0u);
    // The code is the 16-bit value at offset 4 and the first payload word starts right after the
    // 16-byte header, so 20 bytes are needed for both. A shorter or failed read gives (0, 0),
    // which equals none of the expected pairs.
    return got >= 20 ? CodeAndWord(ktr::bytes::GetLe16(buf.data() + 4), ktr::bytes::GetLe32(buf.data() + 16))
                     : CodeAndWord(0, 0);
  };
  const auto start = *ktr::msg::BuildMslotMessage(0x1000, 0, 48, 2, ktr::msg::EncodeStartPayload(inbox, "h"));
  ASSERT_EQ(write(start), 0u);
  ASSERT_EQ(readCode(), CodeAndWord(0x1080, 1));

  // The same bytes are sent twice, first by the other process and later by this one, so the
  // writing process is the only difference between the END that is ignored and the one that works.
  const auto end = ktr::msg::MakeWordMessage(ktr::msg::MslotCode::End, 0, ktr::msg::MslotClass::SNDMG,
                                             ktr::msg::MslotClass::SMAIN, 1);
  // The message contains zero bytes, which a command-line argument cannot carry, so it is passed
  // as hex. Two digits are kept for each byte, for example 0x02 as "02"; the third char of the
  // buffer is for the null.
  std::string hex;
  for (BYTE b : end) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  const std::vector<std::string> args = {ktr::msg::kSvcMainSlot, hex};
  auto writer = ktr::Process::Start(ktr::testing::BinDir().parent_path() / "tests" / "zt4kmmng_writer", args);
  ASSERT_TRUE(writer.Valid());
  // The writer must have ended before the next START is written; otherwise the two messages could
  // be queued in either order and the check below would prove nothing.
  ASSERT_EQ(writer.Wait(kBound), WAIT_OBJECT_0);
  ASSERT_EQ(writer.ExitCode(), 0u);
  // Handled in order: this START is answered after the other process's END.
  ASSERT_EQ(write(start), 0u);
  // This covers two things at once: slot 1 was not handed out again, and the foreign END got no
  // answer, because a 0x1002 reply would have been read here first.
  ASSERT_EQ(readCode(), CodeAndWord(0x1080, 2)) << "slot 1 is still taken";
  HANDLE h = nullptr;
  ASSERT_EQ(KLOR_OpenMailslot(slot1.c_str(), &h), 0u);
  KLOR_CloseMailslot(h);

  ASSERT_EQ(write(end), 0u);
  EXPECT_EQ(readCode(), CodeAndWord(0x1002, 0)) << "the END of the sender itself";
  KLOR_CloseMailslot(main);
  ASSERT_EQ(RunTool({"stop", kServiceName}), 0u);
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
  // The second START was never ended, so the stop itself has to end that conversation, and it
  // tells the sender with code 0x10FF. The inbox is therefore closed only after this read.
  EXPECT_EQ(readCode(), CodeAndWord(0x10FF, 0)) << "slot 2 was stopped";
  KLOR_CloseMailslot(in);
}

// Messages stored before the start (through the store's own functions, in
// the service's folder) are listed over MSCP to the client whose real
// address they were delivered to; the address an IPv6 peer has not gets
// nothing. A stop with open sessions closes their connections.
TEST_F(Zt4kmmngProgram, ClientsListAndReadStoredMessagesOverMscp) {
  {
    MsgStore store;
    DWORD step = 0, error = 0;
    ASSERT_TRUE(store.Open("C:\\KTR\\SvcLog", 1024, "thishost", step, error)) << step << " " << error;
    for (DWORD serial : {7u, 8u}) {
      StoreBlock b = Block(serial, kKindNotice);
      b.qsWord = 1;
      const DWORD address = serial == 7 ? 0x7F000001 : 0x0A000001;
      ASSERT_TRUE(store.StoreMsg(nullptr, address, address, b, error)) << error;
    }
    // The store is closed before the service starts and opens the same folder.
    store.Close();
  }
  ASSERT_EQ(RunTool({"start", kServiceName}), 0u);
  ASSERT_TRUE(WaitState(SERVICE_RUNNING));
  ASSERT_TRUE(WaitReady());

  testing::MscpClient v4(port_, AF_INET);
  ASSERT_TRUE(v4.connected());
  auto open = v4.Open(0x2001);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 0);
  EXPECT_EQ(open->option, 0x1005);
  auto list = v4.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(testing::ListedSerials(*list), (std::vector<DWORD>{7}));
  auto hosts = v4.Request(testing::Packet(3, 0x2000, 0, {}));
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->sub, 0x2000);
  EXPECT_EQ(hosts->status, 0);

  testing::MscpClient v6(port_, AF_INET6);
  ASSERT_TRUE(v6.connected());
  ASSERT_EQ(v6.Open(0x2001, 1)->status, 0);
  auto none = v6.List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(testing::ListedSerials(*none).empty()) << "an IPv6 peer has no IPv4 address to match";

  // Both clients are still connected here on purpose: the stop has to succeed with open sessions
  // and close them from the service's side.
  ASSERT_EQ(RunTool({"stop", kServiceName}), 0u);
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
  EXPECT_EQ(Query().dwWin32ExitCode, 0u);
  EXPECT_TRUE(v4.ClosedByPeer());
  EXPECT_TRUE(v6.ClosedByPeer());
}

// An entry of the index that lost its record number (two zero bytes at
// offset 66) costs that one message: the service starts with the store built
// anew around the others and says so in an event; the next start finds the
// store whole.
TEST_F(Zt4kmmngProgram, ADamagedStoreIsBuiltAnewWithTheMessagesThatCanBeRead) {
  {
    MsgStore store;
    DWORD step = 0, error = 0;
    ASSERT_TRUE(store.Open("C:\\KTR\\SvcLog", 1024, "thishost", step, error)) << step << " " << error;
    for (DWORD serial : {7u, 8u, 9u}) {
      StoreBlock b = Block(serial, kKindNotice);
      b.qsWord = 1;
      ASSERT_TRUE(store.StoreMsg(nullptr, 0x7F000001, 0x7F000001, b, error)) << error;
    }
  }
  {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the index. The stream is closed at the end of this block, so the bytes are in the file
    // before the service starts.
    std::fstream f(logDir_ / "wmsgix", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(66);
    // The length is given explicitly because the text, taken as a C string, would be empty.
    f.write("\0\0", 2);
  }
  auto listed = [&] {
    testing::MscpClient client(port_, AF_INET);
    EXPECT_TRUE(client.connected());
    const auto open = client.Open(0x2001);
    EXPECT_TRUE(open && open->status == 0);
    const auto list = client.List();
    // If no list arrives, 99 stands in for it. No stored message has that serial, so the failure
    // cannot pass for an empty or a correct list.
    return list ? testing::ListedSerials(*list) : std::vector<DWORD>{99};
  };
  auto rebuiltEvents = [] {
    ktr::eventlog::Filter f;
    f.source = u"Message Service(ZT4K)";
    std::vector<std::vector<std::u16string>> out;
    for (const auto& r : ktr::eventlog::ReadRecords(f))
      if (r.EventID == kEvtStoreNotOpened) out.push_back(r.Strings);
    return out;
  };
  ASSERT_EQ(RunTool({"start", kServiceName}), 0u);
  ASSERT_TRUE(WaitReady());
  // The damaged entry belonged to the message stored first, serial 7. The others come back newest
  // first.
  EXPECT_EQ(listed(), (std::vector<DWORD>{9, 8}));
  const std::vector<std::u16string> strings = {u"00000008", u"00000028", u"0000000d"};
  EXPECT_EQ(rebuiltEvents(), (std::vector<std::vector<std::u16string>>{strings}));
  ASSERT_EQ(RunTool({"stop", kServiceName}), 0u);
  ASSERT_EQ(RunTool({"start", kServiceName}), 0u);
  // With PortNumber 0 the second run may get another port, so WaitReady must be called again
  // before listed() connects through port_.
  ASSERT_TRUE(WaitReady());
  EXPECT_EQ(listed(), (std::vector<DWORD>{9, 8}));
  // The event log still holds the record of the first start, so a count of 1 means that the second
  // start added none.
  EXPECT_EQ(rebuiltEvents().size(), 1u) << "the store built anew is whole";
  ASSERT_EQ(RunTool({"stop", kServiceName}), 0u);
}

TEST_F(Zt4kmmngProgram, SigtermTakesTheStopPath) {
  ASSERT_EQ(RunTool({"start", kServiceName}), 0u);
  ASSERT_TRUE(WaitState(SERVICE_RUNNING));
  ASSERT_TRUE(WaitReady());
  // Taken while the service is running; the id is of no use once it has stopped.
  const DWORD pid = Query().dwProcessId;
  // This must stay ahead of the kill: a pid of 0 would send SIGTERM to the whole process group of
  // the test.
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
  EXPECT_EQ(Query().dwWin32ExitCode, 0u);
  EXPECT_FALSE(Connects(AF_INET));
  // The same two events, in the same order, as after a stop through the tool.
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEvtStarted, kEvtStopping}));
}

// An empty message that any local account writes to the panel mailslot is
// read as empty, also when it waits in the queue behind a longer record (the
// service is held still while the records arrive, so that they all wait),
// and the panel thread goes on registering panels.
TEST_F(Zt4kmmngProgram, AnEmptyMessageOnThePanelMailslotLeavesThePanelsServed) {
  ASSERT_EQ(RunTool({"start", kServiceName}), 0u);
  ASSERT_TRUE(WaitReady());
  const auto pid = static_cast<pid_t>(Query().dwProcessId);
  // As kill with pid 0 reaches the caller's own process group, SIGSTOP would otherwise freeze the
  // test itself.
  ASSERT_NE(pid, 0);
  const DWORD own = GetCurrentProcessId();
  char name[64];
  // The mailslot name carries this process's id, the same id that goes into the registrations, and
  // the replies are read from it.
  std::snprintf(name, sizeof name, "\\\\.\\mailslot\\zt4kpmsg\\%u.clt", static_cast<unsigned>(own));
  HANDLE mine = nullptr, panel = nullptr;
  ASSERT_EQ(KLOR_CreateMailslot(name, kBound, &mine), 0u);
  ASSERT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &panel), 0u);
  const DWORD session = ktr::session::CurrentSessionId();
  const std::u16string user = ktr::AnsiToWide(ktr::session::UserName());
  // Register, empty, unregister, register: a first argument of 1 registers and 0 unregisters. The
  // empty record directly follows a longer one, so leftovers of that one would show if the length
  // were ignored.
  const std::vector<BYTE> records[] = {testing::PanelRegistration(1, own, session, 1, 0, user), {},
                                       testing::PanelRegistration(0, own, session, 1, 0, user),
                                       testing::PanelRegistration(1, own, session, 1, 0, user)};
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  for (const auto& r : records) {
    DWORD written = 0;
    // EXPECT rather than ASSERT, because leaving the test here would skip the SIGCONT below and
    // leave the service suspended.
    EXPECT_EQ(KLOR_WriteMailslot(panel, r.empty() ? nullptr : r.data(), static_cast<DWORD>(r.size()), &written), 0u);
  }
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // A unique id for the first registration and one for the second, after
  // the unregistration between them.
  for (int i = 0; i < 2; ++i) {
    BYTE id[64];
    DWORD got = 0;
    ASSERT_EQ(KLOR_ReadMailslot(mine, id, sizeof id, &got), 0u) << i;
    // 36 bytes are the 16-byte header and 20 bytes of payload. The buffer is larger, so a reply
    // that is somewhat too long shows up as a wrong count.
    EXPECT_EQ(got, 36u);
    EXPECT_EQ(ktr::bytes::GetLe16(id + 4), 0x3002);
  }
  EXPECT_EQ(Query().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  KLOR_CloseMailslot(panel);
  KLOR_CloseMailslot(mine);
  ASSERT_EQ(RunTool({"stop", kServiceName}), 0u);
}

TEST_F(Zt4kmmngProgram, MissingSettingsKeyFailsTheStartWithReasonTwo) {
  // Removes the key that SetUp has just written, after the service was registered but before its
  // first start.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
  RunTool({"start", kServiceName});
  // A service that was never started is in this state too, so the exit code and the event below
  // are what show that a start was tried and failed.
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
  EXPECT_EQ(Query().dwWin32ExitCode, ERROR_FILE_NOT_FOUND);
  ktr::eventlog::Filter f;
  f.eventId = kEvtStartFailed;
  const auto records = ktr::eventlog::ReadRecords(f);
  // Asserted, not just expected, because the lines below index the first record.
  ASSERT_EQ(records.size(), 1u);
  // The event's strings are numbers written as eight hex digits, so they are compared as text with
  // their leading zeros.
  EXPECT_EQ(records[0].StringUtf8(0), "00000002");
  EXPECT_EQ(records[0].StringUtf8(1), "00000001");
  EXPECT_EQ(records[0].StringUtf8(2), "00000002");
}

}  // namespace
}  // namespace zt4k
