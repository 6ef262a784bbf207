/*
 * Checks the trace writer by letting it write real files and comparing their text with expected
 * bytes. The fixture fixes the folder, time zone, clock and version line; a test then sets
 * logMode, writes a dump or a string and reads the resulting file back. Further tests cover the
 * size limit and the move to the .old name, the access rights of a new file, and the texts built
 * for socket, routing and version lines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Mon-srv/Zt4kmmng/svc_trace.h"
#include "Mon-srv/Zt4kmmng/svc_version.h"
#include "platform/base/fileshare.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"
#include "platform/base/time.h"
#include "platform/testing/helpers.h"

namespace zt4k {
namespace {

namespace fs = std::filesystem;

// 2026-12-17 20:00:00.123 UTC, a Thursday.
constexpr std::int64_t kMoment = 1797537600123;

class SvcTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record stamps are compared as text, so the zone is fixed before anything is written;
    // otherwise "20:00:00:123" would shift with the zone of the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    settings_.logPath = "C:\\KTR\\Log";
    fs::create_directories(Folder());
    SvcTrcSetVersionLine("Win Ver=10.0.1[x64], SP=0.0, Type=1, Suite=0x0000, NX=V01L02 ");
  }
  fs::path Folder() const { return ktr::MapWindowsPath(settings_.logPath); }
  std::string Read(const std::string& name) const { return ktr::testing::ReadFile(Folder() / name); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder())) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no defined order, so they are sorted before a test
    // compares the list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // scoped_ refers to clock_, so clock_ must be declared first: members are destroyed in reverse
  // order, and the override has to end before its clock does.
  ktr::ManualClock clock_{0, kMoment};
  ktr::ScopedTestClock scoped_{clock_};
  TrcSettings settings_;
};

// Bytes count up from 0x30, the character '0', so both columns of a dump are easy to predict: 17
// bytes run from 0x30 to 0x40, which is '@'.
std::vector<BYTE> Sequence(std::size_t n) {
  std::vector<BYTE> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(0x30 + i);
  return v;
}

const char kVersion[] = "Win Ver=10.0.1[x64], SP=0.0, Type=1, Suite=0x0000, NX=V01L02 \r\n";
const char kRuler[] = "0 . . . 4 . . . 8 . . . C . . .    ASCII...........\r\n";

// A dump line holds 16 bytes, so byte 17 (0x40) stands alone on the second line. There the hex
// column is filled with blanks and the text column with dots up to full width, and an empty line
// ends the record.
TEST_F(SvcTrace, MailslotDumpOf17BytesGivesTwoLinesTheSecondWithOneByte) {
  settings_.logMode = 0x00000002;
  auto data = Sequence(17);
  data[1] = 0x20;  // a blank shows as '.'
  SvcTrcWrite(settings_, data, TrcKind(TrcFile::Session, TrcRecord::Mailslot, TrcDir::In), 5);
  const std::string expected = std::string(kVersion) +
                               ">MAIL-READ (00000005) : Thu Dec 17 2026 20:00:00:123\r\n" + kRuler +
                               "302032333435363738393a3b3c3d3e3f  *0.23456789:;<=>?*\r\n"
                               "40                                *@...............*\r\n"
                               "\r\n";
  EXPECT_EQ(Read("SvcClctl005.log"), expected);
}

TEST_F(SvcTrace, RecordHeadersFollowTypeAndDirection) {
  settings_.logMode = 0x00000002;
  struct Case {
    TrcRecord record;
    TrcDir dir;
    const char* header;
  };
  // Slot 12 appears as 0000000c in the header and as 012 in the file name. The last row passes a
  // record type of 4, which gets the HEXDUMP1 header.
  const Case cases[] = {
      {TrcRecord::HexDump, TrcDir::Out, ">HEXDUMP1  (0000000c) : "},
      {TrcRecord::HexDump, TrcDir::In, ">HEXDUMP2  (0000000c) : "},
      {TrcRecord::Mailslot, TrcDir::Out, ">MAIL-WRITE(0000000c) : "},
      {TrcRecord::Mscp, TrcDir::Out, ">MSCP-SEND (0000000c) : "},
      {TrcRecord::Mscp, TrcDir::In, ">MSCP-RECV (0000000c) : "},
      {static_cast<TrcRecord>(4), TrcDir::Out, ">HEXDUMP1  (0000000c) : "},
  };
  for (const auto& c : cases) {
    // Without the old file the record is the first one after the version line, so its header
    // begins at a known offset.
    fs::remove(Folder() / "SvcMctl012.log");
    SvcTrcWrite(settings_, Sequence(2), TrcKind(TrcFile::MsgCtl, c.record, c.dir), 12);
    const std::string text = Read("SvcMctl012.log");
    // sizeof counts the closing zero, hence the minus one. A header is 24 characters: 11 for the
    // name column, 10 for the number in brackets and 3 for " : ".
    EXPECT_EQ(text.substr(sizeof kVersion - 1, 24), c.header);
  }
}

TEST_F(SvcTrace, FileNamesFollowKindSlotAndLogMode) {
  struct Case {
    DWORD logMode;
    TrcFile file;
    DWORD slot;
    const char* name;  // empty: nothing written
  };
  // Slots are padded to three digits, and 1024 keeps its four. Bit 0x80000000 puts every slot into
  // 000, bit 0x40000000 sends all kinds to Svcall.log and wins when both are set. With the low
  // bits zero nothing is written, whatever the high bits say.
  const Case cases[] = {
      {0x00000002, TrcFile::Main, 3, "SvcMain.log"},
      {0x00000002, TrcFile::Cmctl, 3, "SvcCmctl.log"},
      {0x00000002, TrcFile::Session, 3, "SvcClctl003.log"},
      {0x00000002, TrcFile::MsgCtl, 1024, "SvcMctl1024.log"},
      {0x00000002, TrcFile::Linkage, 7, "SvcClct2007.log"},
      {0x00000002, TrcFile::OldLibrary, 7, "SvcClcta007.log"},
      {0x80000002, TrcFile::Session, 9, "SvcClctl000.log"},
      {0x40000002, TrcFile::Session, 9, "Svcall.log"},
      {0xC0000001, TrcFile::Linkage, 9, "Svcall.log"},
      {0x00000002, static_cast<TrcFile>(6), 1, ""},
      {0x00000000, TrcFile::Main, 0, ""},
      {0xC0000000, TrcFile::Main, 0, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so the list of files shows what this one call made.
    for (const auto& e : fs::directory_iterator(Folder())) fs::remove(e.path());
    settings_.logMode = c.logMode;
    SvcTrcString(settings_, "x", c.file, c.slot);
    if (*c.name == '\0') {
      EXPECT_TRUE(Files().empty()) << std::hex << c.logMode << " kind " << static_cast<int>(c.file);
    } else {
      EXPECT_EQ(Files(), std::vector<std::string>{c.name}) << std::hex << c.logMode;
    }
  }
}

TEST_F(SvcTrace, LevelOneCutsDumpsTo64BytesButNotStrings) {
  settings_.logMode = 0xC0000001;
  SvcTrcWrite(settings_, Sequence(100), TrcKind(TrcFile::Main, TrcRecord::HexDump), 0);
  const std::string longText(300, 'a');
  SvcTrcString(settings_, longText + std::string(1, '\0') + "after", TrcFile::Main, 0);
  const std::string text = Read("Svcall.log");
  // A dump line has two asterisks around its text column, and neither the data nor the long string
  // contains one, so half the count is the number of lines. Level 1 keeps 64 bytes, which makes
  // four lines of 16.
  const auto dumpLines = std::count(text.begin(), text.end(), '*') / 2;
  EXPECT_EQ(dumpLines, 4);
  // The string passes the 64 byte mark but stops at 253 characters, which with the line end makes
  // 255. The text behind the embedded zero does not appear either.
  EXPECT_NE(text.find(std::string(253, 'a') + "\r\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(254, 'a')), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);

  settings_.logMode = 0x00000002;
  SvcTrcWrite(settings_, Sequence(100), TrcKind(TrcFile::Main, TrcRecord::HexDump), 0);
  const std::string whole = Read("SvcMain.log");
  // At level 2 all 100 bytes are dumped: six full lines and one with the last four bytes.
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '*') / 2, 7);
}

TEST_F(SvcTrace, FileAtItsLimitIsMovedAsideBeforeTheNextRecord) {
  settings_.logMode = 0x00000002;
  settings_.logFileSize = 1;  // 1 x 512 - 128 = 384 bytes
  // The limit is the setting times 512 less 128, so 1024 gives 524288 - 128 = 524160. A setting of
  // 0 counts as 512.
  ASSERT_EQ(SvcTrcLimit(1), 384u);
  ASSERT_EQ(SvcTrcLimit(0), 512u * 512 - 128);
  ASSERT_EQ(SvcTrcLimit(1024), 524160u);
  struct Case {
    std::size_t size;
    bool rotated;
  };
  // The size is compared before the record is written: a file of 383 bytes takes the record
  // although that carries it past 384, while one of exactly 384 is moved first.
  for (const Case c : {Case{383, false}, Case{384, true}, Case{1000, true}}) {
    for (const auto& e : fs::directory_iterator(Folder())) fs::remove(e.path());
    { std::ofstream(Folder() / "SvcMain.log", std::ios::binary) << std::string(c.size, 'z'); }
    { std::ofstream(Folder() / "SvcMain.old", std::ios::binary) << "older"; }
    SvcTrcString(settings_, "next", TrcFile::Main, 0);
    const std::string current = Read("SvcMain.log");
    if (c.rotated) {
      // The moved file replaces the .old file that was there, so one earlier generation is kept.
      EXPECT_EQ(Read("SvcMain.old"), std::string(c.size, 'z')) << c.size;
      EXPECT_EQ(current.rfind(kVersion, 0), 0u) << "a new file starts with the version line";
      EXPECT_NE(current.find("next\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(Read("SvcMain.old"), "older");
      EXPECT_EQ(current.substr(0, c.size), std::string(c.size, 'z'));
      EXPECT_EQ(current.find("Win Ver"), std::string::npos);
    }
  }
}

TEST_F(SvcTrace, TraceFileIsOpenedThroughTheSharedFileOpens) {
  // An open that shares no writing keeps the service's record out; once it
  // is closed the record goes in.
  ktr::SharedFile holder;
  settings_.logMode = 0x00000002;  // whole records, one file per kind and slot
  ASSERT_EQ(holder.Open(Folder() / "SvcMain.log", GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS), 0u);
  SvcTrcString(settings_, "held", TrcFile::Main, 0);
  // OPEN_ALWAYS has created the file, so it exists but is empty while the record is kept out.
  EXPECT_EQ(Read("SvcMain.log"), "");
  holder.Close();
  SvcTrcString(settings_, "free", TrcFile::Main, 0);
  // The version line is there although the file already existed: an empty file is treated as a new
  // one.
  EXPECT_EQ(Read("SvcMain.log"),
            std::string(kVersion) + ">STRING1   (00000000) : Thu Dec 17 2026 20:00:00:123\r\nfree\r\n");
}

// The trace holds the operators' messages: the service's account's alone.
TEST_F(SvcTrace, ANewTraceFileIsTheServicesAccountsAlone) {
  settings_.logMode = 0x00000002;
  SvcTrcString(settings_, "a message", TrcFile::Main, 0);
  EXPECT_EQ(fs::status(Folder() / "SvcMain.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SvcTrace, RotateNamesTheOldFileFromTheLastDotAfterTheLastSeparator) {
  fs::create_directories(Folder() / "a.b");
  struct Case {
    const char* name;
    const char* create;  // relative to the folder
    bool moved;
    const char* old;
  };
  // The dot in the folder name a.b is not taken for an extension, so "plain" gets .old added. A
  // name without a folder and a file that does not exist both give false.
  const Case cases[] = {
      {"C:\\KTR\\Log\\x.y.log", "x.y.log", true, "x.y.old"},
      {"C:\\KTR\\Log\\a.b\\plain", "a.b/plain", true, "a.b/plain.old"},
      {"SvcMain.log", nullptr, false, nullptr},
      {"C:\\KTR\\Log\\missing.log", nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // rotation.
    if (c.create) std::ofstream(Folder() / c.create) << "data";
    EXPECT_EQ(SvcTrcRotate(c.name), c.moved) << c.name;
    if (c.old) {
      EXPECT_TRUE(fs::exists(Folder() / c.old)) << c.name;
      EXPECT_FALSE(fs::exists(Folder() / c.create)) << c.name;
    }
  }
}

TEST(SvcTraceLines, SocketRoutingAndSendTypeTexts) {
  // On success the result is 0 and the error number is left out even when it is not zero; on
  // failure it is -1 with the error in hex, so 10054 shows as 0x00002746. A routing index of -1
  // drops the host, and a long line is cut to 127 characters.
  EXPECT_EQ(FormatSocketLine(true, true, "10.0.0.1", "10.0.0.2", 0), "Send(0) : LocalIP(10.0.0.1) HostIP(10.0.0.2) ");
  EXPECT_EQ(FormatSocketLine(false, false, "::1", "", 10054),
            "Recv(-1) : LocalIP(::1) HostIP() Error(0x00002746) ");
  EXPECT_EQ(FormatSocketLine(true, false, "a", "b", 5), "Send(-1) : LocalIP(a) HostIP(b) Error(0x00000005) ");
  EXPECT_EQ(FormatSocketLine(false, true, "a", "b", 5), "Recv(0) : LocalIP(a) HostIP(b) ");
  EXPECT_EQ(FormatSendTypeLine(3, "a", "b"), "SendType is 3 : LocalIP(a) HostIP(b) ");
  EXPECT_EQ(FormatRoutingLine(2, "1.2.3.4", false, 1, 0x20),
            "routing[2] = 1.2.3.4, ErrorStatus [0x00000001-0x00000020]");
  EXPECT_EQ(FormatRoutingLine(0, "h", true, 0, 0), "routing[0] = h(C), ErrorStatus [0x00000000-0x00000000]");
  EXPECT_EQ(FormatRoutingLine(-1, "h", true, 7, 8), "routing ErrorStatus [0x00000007-0x00000008]");
  EXPECT_EQ(FormatSocketLine(true, true, std::string(200, 'x'), "y", 0).size(), 127u);
}

// The service's version line and the monitors' first trace line say the
// same figures: the platform's one version answer.
TEST(SvcVersion, TheVersionLineHoldsThePlatformsAnswer) {
  OSVERSIONINFOEXW v{};
  // GetVersionExW reads the size field to tell which structure it was given, so it must be set
  // before the call.
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExW(&v));
  char expected[160];
  std::snprintf(expected, sizeof expected, "Win Ver=%u.%u.%u[%s], SP=%u.%u, Type=%u, Suite=0x%04x, NX=V00L00 ",
                v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber, ktr::ArchitectureText(), v.wServicePackMajor,
                v.wServicePackMinor, v.wProductType, v.wSuiteMask);
  EXPECT_EQ(OsProductText(), expected);
  char shortLine[32];
  std::snprintf(shortLine, sizeof shortLine, "Win%u.%u SP%u.%u", v.dwMajorVersion, v.dwMinorVersion,
                v.wServicePackMajor, v.wServicePackMinor);
  EXPECT_EQ(OsVerText(), shortLine);
}

}  // namespace
}  // namespace zt4k
