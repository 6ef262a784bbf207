/*
 * Tests the store that keeps, for each printer address, a form code and a count of the ports using
 * it, in an INI file named by a digest of the address. The fixture holds one port with a fixed
 * monitor id and reads the file back through the profile functions, so stored values are checked
 * apart from the library's own reading. An entry has to be added before a save for its address can
 * succeed, and removing the last port takes the file away. Later tests cover delayed saves, peer
 * processes working on the same file and the lookup by a block of bytes.
 */
#include "mon-lib/recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mon-lib/events.h"
#include "mon-lib/tests/port_fixture.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/base/uuid.h"
#include "platform/eventlog/eventlog.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using namespace ktr::mon;

namespace {

const char16_t* kFolder = u"C:\\KTR\\REC";
const std::u16string kIni = u"C:\\KTR\\REC\\PCODE\\040b58a31212d24d4d048d6c26391176fb769b74.ini";

class RecoveryStore : public ::testing::Test {
 protected:
  // The folder is made up front but no INI file, so a test can take the file's absence as proof
  // that a call wrote nothing. The monitor id matters because it becomes a key in the entry's
  // section.
  void SetUp() override {
    fs::create_directories(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\REC\\PCODE")));
    tp.SetMonitorId(u"11111111-2222-3333-4444-555555555555");
  }
  fs::path IniPath() { return ktr::MapWindowsPath(std::u16string_view(kIni)); }
  // A missing file, section or key gives an empty string, which can't be told from an empty value.
  // Values longer than 127 characters would come back cut.
  std::u16string Get(const char16_t* section, const char16_t* key) {
    char16_t buf[128] = {};
    GetPrivateProfileStringW(section, key, u"", buf, 128, kIni.c_str());
    return buf;
  }
  // Runs the store from a process of its own, as the mutex between processes can't be tested from
  // one. The first argument is the mode: add, remove or hold.
  ktr::Process Peer(std::vector<std::string> args) {
    return ktr::Process::Start(ktr::testing::BinDir().parent_path() / "tests" / "ktrmonlib_recovery_peer", args);
  }
  ktr::montest::TestPort tp;
};

TEST_F(RecoveryStore, FileNameIsTheDigestOfTheAddressInUtf16) {
  char16_t name[260];
  ASSERT_TRUE(MakeRecoveryFileName(u"127.9.9.1", name, nullptr));
  EXPECT_EQ(std::u16string(name), u"040b58a31212d24d4d048d6c26391176fb769b74.ini");
  EXPECT_EQ(RecoveryFilePath(&tp.port, kFolder, u"127.9.9.1"), kIni);
}

TEST_F(RecoveryStore, ReadingCreatesNoEntryAndNoFile) {
  // A missing entry makes the reading return false, while the removal below counts it as success;
  // neither may leave a file behind.
  EXPECT_FALSE(ReadRecoveryIni(&tp.port, kFolder, u"127.9.9.1"));
  EXPECT_FALSE(fs::exists(IniPath()));
  std::byte detail[16] = {};
  EXPECT_TRUE(RemoveRecoveryPort(&tp.port, kFolder, u"127.9.9.1", detail));
  EXPECT_FALSE(fs::exists(IniPath()));
}

TEST_F(RecoveryStore, AddWriteReadAndRemoveTheLastPortDeletesTheFile) {
  std::byte detail[16] = {};
  ASSERT_TRUE(AddRecoveryPort(&tp.port, kFolder, u"127.9.9.1", detail));
  EXPECT_EQ(Get(u"Common", u"FileVer"), u"1");
  EXPECT_EQ(Get(u"Common", u"SectionNum"), u"1");
  EXPECT_EQ(Get(u"1", u"Address"), u"127.9.9.1");
  // PortNum is the total over all monitors, and the key named by a monitor id is that monitor's
  // share of it, here 1 of 1.
  EXPECT_EQ(Get(u"1", u"PortNum"), u"1");
  EXPECT_EQ(Get(u"1", u"11111111-2222-3333-4444-555555555555"), u"1");
  const std::string bytes = ktr::testing::ReadFile(IniPath());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");  // UTF-16 with its byte-order mark

  const std::u16string code = u" A4 ";  // blanks at both ends survive the quotes
  std::memset(tp.state.PrinterCode, 0, sizeof tp.state.PrinterCode);
  std::memcpy(tp.state.PrinterCode, code.data(), code.size() * 2);
  ASSERT_TRUE(WriteRecoveryIni(&tp.port, kFolder, u"127.9.9.1"));
  // The filler shows that the reading really fills the buffer. The code takes 8 bytes, so a zero
  // at byte 64 means the reading also writes well past its end.
  std::memset(tp.state.PrinterCode, 0x55, sizeof tp.state.PrinterCode);
  ASSERT_TRUE(ReadRecoveryIni(&tp.port, kFolder, u"127.9.9.1"));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(tp.state.PrinterCode)), code);
  EXPECT_EQ(tp.state.PrinterCode[64], std::byte{0});
  tp.ps.FormCode = 4;  // form code 4 clears the code after every read
  ASSERT_TRUE(ReadRecoveryIni(&tp.port, kFolder, u"127.9.9.1"));
  for (std::byte b : tp.state.PrinterCode) EXPECT_EQ(b, std::byte{0});

  ASSERT_TRUE(RemoveRecoveryPort(&tp.port, kFolder, u"127.9.9.1", detail));
  EXPECT_FALSE(fs::exists(IniPath()));
}

TEST_F(RecoveryStore, SeventeenthAddressInOneFileIsRefused) {
  // 16 addresses whose file is the same: fill the sections of one file directly.
  fs::create_directories(IniPath().parent_path());
  {
    // The byte-order mark has to be there first, because the profile functions keep an existing
    // file's encoding and would otherwise write it as ANSI.
    std::ofstream out(IniPath(), std::ios::binary);
    out << "\xFF\xFE";
  }
  WritePrivateProfileStringW(u"Common", u"FileVer", u"1", kIni.c_str());
  WritePrivateProfileStringW(u"Common", u"SectionNum", u"16", kIni.c_str());
  for (int i = 1; i <= 16; ++i) {
    std::u16string sec = Fmt("%d", i);
    std::u16string addr = Fmt("10.9.9.%d", i);
    WritePrivateProfileStringW(sec.c_str(), u"Address", addr.c_str(), kIni.c_str());
    WritePrivateProfileStringW(sec.c_str(), u"PortNum", u"1", kIni.c_str());
  }
  std::byte detail[16] = {};
  EXPECT_FALSE(AddRecoveryPort(&tp.port, kFolder, u"127.9.9.1", detail));
  auto expected = DetailRecord(0x21, 1, 8, 8, "", 0);
  EXPECT_EQ(std::memcmp(detail, expected.data(), 8), 0);
  // The refusal comes from the store's own limit, so the error code in bytes 12 to 15 has to be 0.
  DWORD error = 1;
  std::memcpy(&error, detail + 12, 4);
  EXPECT_EQ(error, 0u);
}

TEST_F(RecoveryStore, FolderTooLongWarnsOncePerJob) {
  LibWorkArea work{};
  // Both failing calls below run on this one work area, which stands for one job, and together
  // they may log a single event.
  tp.port.LibWork = &work;
  std::u16string folder = u"C:\\" + std::u16string(198, u'f');  // 201 characters
  std::byte detail[16] = {};
  EXPECT_FALSE(AddRecoveryPort(&tp.port, folder.c_str(), u"127.9.9.1", detail));
  EXPECT_FALSE(AddRecoveryPort(&tp.port, folder.c_str(), u"127.9.9.1", detail));
  ktr::eventlog::Filter f;
  f.eventId = kEvent1003;
  auto records = ktr::eventlog::ReadRecords(f);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].EventType, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(records[0].Data.size(), 8u);
}

// A form saved after the job: the saves of one file are written in the
// order they came, a reading in the process waits for those still owed (a
// reading right behind three saves finds the last form), and a save whose
// entry has gone meanwhile is reported when it runs (event 1001, "PCW8",
// with the job's insertion strings), the port's code left as it was.
TEST_F(RecoveryStore, LaterSavesKeepTheirOrderAReadingWaitsForThemAndAFailedOneIsReported) {
  std::byte detail[16] = {};
  ASSERT_TRUE(AddRecoveryPort(&tp.port, kFolder, u"127.9.9.1", detail));
  // The same buffer is refilled after each call and then overwritten with 0x55, so a save that
  // took its code only when it ran could store a later form or the filler.
  for (const std::u16string code : {u"A4", u"B5", u"A3"}) {
    std::memset(tp.state.PrinterCode, 0, sizeof tp.state.PrinterCode);
    std::memcpy(tp.state.PrinterCode, code.data(), code.size() * 2);
    ASSERT_TRUE(WriteRecoveryIniLater(&tp.port, kFolder, u"127.9.9.1"));
  }
  std::memset(tp.state.PrinterCode, 0x55, sizeof tp.state.PrinterCode);
  ASSERT_TRUE(ReadRecoveryIni(&tp.port, kFolder, u"127.9.9.1"));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(tp.state.PrinterCode)), u"A3");

  // Slot 0 does not show up in the record: the three strings after it arrive as Strings[0] to
  // Strings[2].
  const char16_t* strings[4] = {nullptr, u"GR02", u"GR Printer", u"job 7"};
  std::copy(std::begin(strings), std::end(strings), tp.port.EventStrings);
  // Returns true although the save will fail, since the missing entry comes to light when the save
  // runs. The wait below must come before the log is read, or the event might not be there yet.
  ASSERT_TRUE(WriteRecoveryIniLater(&tp.port, kFolder, u"127.9.9.2"));  // no entry for this printer
  WaitRecoverySaves();
  ktr::eventlog::Filter f;
  f.eventId = kEvent1001;
  auto records = ktr::eventlog::ReadRecords(f);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].EventType, EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(records[0].Data.size(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[0].Data.data()) + 8, 4), "PCW8");
  ASSERT_EQ(records[0].Strings.size(), 3u);
  EXPECT_EQ(records[0].Strings[0], u"GR02");
  EXPECT_EQ(records[0].Strings[2], u"job 7");
  EXPECT_EQ(Get(u"1", u"PCODE"), u"A3");
}

// Two processes count the same entry at the same time (both wait for one go
// file): the store's mutex keeps every count, and the last removal deletes
// the file.
TEST_F(RecoveryStore, TwoProcessesCountingAtOnceKeepExactCountsAndTheLastRemovalDeletesTheFile) {
  constexpr int kRounds = 100;
  const std::string rounds = std::to_string(kRounds);
  const std::string idA = "aaaaaaaa-0000-0000-0000-000000000001";
  const std::string idB = "bbbbbbbb-0000-0000-0000-000000000002";
  // Both peers are started before the go file is written, so neither gets a head start. Each phase
  // needs its own file name, because go.add still exists when the removals begin.
  auto runBoth = [&](const std::string& mode, const char* goName) {
    const fs::path go = ktr::SystemRoot() / goName;
    ktr::Process a = Peer({mode, rounds, idA, go.string()});
    ktr::Process b = Peer({mode, rounds, idB, go.string()});
    ASSERT_TRUE(a.Valid() && b.Valid());
    { std::ofstream(go) << "go"; }
    ASSERT_EQ(a.Wait(120000), WAIT_OBJECT_0);
    ASSERT_EQ(b.Wait(120000), WAIT_OBJECT_0);
    EXPECT_EQ(a.ExitCode(), 0u);
    EXPECT_EQ(b.ExitCode(), 0u);
  };
  runBoth("add", "go.add");
  // A failed ASSERT inside the lambda returns from the lambda alone, so the test has to stop here
  // by itself.
  ASSERT_FALSE(HasFatalFailure());
  // Two peers with 100 rounds each make 200, and each id keeps its own 100; an update lost between
  // two processes would leave a smaller number.
  EXPECT_EQ(Get(u"1", u"PortNum"), ktr::Utf8ToWide(std::to_string(2 * kRounds)));
  EXPECT_EQ(Get(u"1", ktr::Utf8ToWide(idA).c_str()), ktr::Utf8ToWide(rounds));
  EXPECT_EQ(Get(u"1", ktr::Utf8ToWide(idB).c_str()), ktr::Utf8ToWide(rounds));
  EXPECT_EQ(Get(u"Common", u"SectionNum"), u"1");
  runBoth("remove", "go.remove");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(fs::exists(IniPath()));
}

TEST_F(RecoveryStore, AHolderKilledWhileHoldingTheMutexBlocksNobody) {
  const fs::path marker = ktr::SystemRoot() / "held.marker";
  ktr::Process holder = Peer({"hold", "cccccccc-0000-0000-0000-000000000003", marker.string()});
  ASSERT_TRUE(holder.Valid());
  // The marker tells that the peer has taken the mutex. Waiting for the killed process to end then
  // ensures that the add below meets an abandoned mutex, not one with a live owner.
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return fs::exists(marker); }));
  ASSERT_TRUE(holder.Terminate(9));
  ASSERT_EQ(holder.Wait(10000), WAIT_OBJECT_0);
  std::byte detail[16] = {};
  EXPECT_TRUE(AddRecoveryPort(&tp.port, kFolder, u"127.9.9.1", detail));
  EXPECT_EQ(Get(u"1", u"PortNum"), u"2");  // created by the holder, counted once more here
}

}  // namespace

namespace {

TEST_F(RecoveryStore, HolderCheckByAddressIdAndSharingMonitor) {
  // FindRecoveryEntry gets no folder or address as arguments, so both are set in the port's
  // settings here.
  tp.port.Conn.LocalAddress = 0x0100007F;  // 127.0.0.1 as stored
  CopyText(tp.ps.IPAddress, 256, u"127.9.9.1");
  CopyText(tp.cs.SpoolDir, 256, kFolder);
  UUID self{};
  ASSERT_EQ(ktr::UuidFromString(std::u16string_view(u"11111111-2222-3333-4444-555555555555"), self), 0);
  tp.mon.ShareInfo.UniqueId = self;
  UUID other{};
  ASSERT_EQ(ktr::UuidFromString(std::u16string_view(u"99999999-2222-3333-4444-555555555555"), other), 0);

  // Builds the 84 bytes to look up: the address at 8, the flag at 13 and the id in wire form at
  // 60. Flag 0 has the address compared with the port's own, flag 1 the id.
  auto block = [](BYTE flag, DWORD address, const UUID& id) {
    std::array<std::byte, 84> b{};
    b[13] = std::byte{flag};
    std::memcpy(b.data() + 8, &address, 4);
    auto wire = ktr::UuidToWire(id);
    std::memcpy(b.data() + 60, wire.data(), 16);
    return b;
  };
  EXPECT_TRUE(FindRecoveryEntry(&tp.port, block(0, 0x0100007F, UUID{}).data()));
  EXPECT_FALSE(FindRecoveryEntry(&tp.port, block(0, 0x0200007F, UUID{}).data()));
  EXPECT_FALSE(FindRecoveryEntry(&tp.port, block(1, 0, UUID{}).data()));
  EXPECT_TRUE(FindRecoveryEntry(&tp.port, block(1, 0, self).data()));
  EXPECT_FALSE(FindRecoveryEntry(&tp.port, block(1, 0, other).data()));  // nobody shares yet
  EXPECT_FALSE(fs::exists(IniPath()));                                     // and the check made no file
  std::byte detail[16] = {};
  ktr::montest::TestPort sharing;
  sharing.SetMonitorId(u"99999999-2222-3333-4444-555555555555");
  // The same printer address now has an entry counted for the other monitor, which turns the
  // answer for its id from false to true.
  ASSERT_TRUE(AddRecoveryPort(&sharing.port, kFolder, u"127.9.9.1", detail));
  EXPECT_TRUE(FindRecoveryEntry(&tp.port, block(1, 0, other).data()));
}

}  // namespace
