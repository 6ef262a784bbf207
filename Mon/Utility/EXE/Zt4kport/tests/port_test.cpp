// Zt4kport as built, through the spooler daemon to the GR monitor: each
// command line with its output and exit code, and what the port then holds.
#include <gtest/gtest.h>

#include <algorithm>

#include "Mon/Utility/EXE/Zt4kport/port.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/base/codepage.h"
#include "platform/process/process.h"
#include "platform/spooler/spoolclient.h"
#include "platform/sync/sync.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace ktr::util::port {
namespace {

using namespace ktr::utiltest;

constexpr char16_t kGrKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network GRPort";
constexpr char16_t kJKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network Port";
// Registry key in which the GR monitor keeps one port's settings; the tests read it to see what
// was really stored.
std::u16string PortKey(std::u16string_view port) { return std::u16string(kGrKey) + u"\\Port\\" + std::u16string(port); }

// Asks for the size first, then fetches the list. The names are sorted so that the comparison does
// not depend on the spooler's order. A failed call gives an empty list.
std::vector<std::string> Ports() {
  DWORD needed = 0, count = 0;
  EnumPortsW(nullptr, 1, nullptr, 0, &needed, &count);
  // Eight-byte elements keep the PORT_INFO_1W pointers aligned. Rounding up covers the size: 20
  // bytes needed give 3 elements, or 24 bytes, and a need of 0 still gives one.
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  std::vector<std::string> names;
  if (!EnumPortsW(nullptr, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count)) return names;
  for (DWORD i = 0; i < count; ++i) names.push_back(ktr::WideToUtf8(reinterpret_cast<PORT_INFO_1W*>(buf.data())[i].pName));
  std::sort(names.begin(), names.end());
  return names;
}

class PortCommandThroughTheSpooler : public ::testing::Test {
 protected:
  // The registry is prepared before the daemon starts, so that the monitor and its port GRBASE01
  // are there when it loads them.
  void SetUp() override {
    SetInstallDirectory();
    SetText(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004", u"ComponentPath", u"C:\\KTR\\COMP");
    SetText(kGrKey, u"Driver", u"ktrgrmon.dll");
    SetText(PortKey(u"GRBASE01"), u"IP Address", u"127.0.0.10");
    daemon_ = ktr::Process::Start(ktr::testing::BinDir() / "ktrspoold", std::vector<std::string>{});
    ASSERT_TRUE(daemon_.Valid());
    // A started process is not yet a ready spooler; without this wait the first command could run
    // too early.
    ASSERT_TRUE(ktr::testing::WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no daemon to stop.
    if (daemon_.Valid()) {
      ktr::spooler::ShutdownSpooler();
      // Waiting for the process to end keeps the daemon of one test from overlapping with that of
      // the next.
      EXPECT_EQ(daemon_.Wait(60000), WAIT_OBJECT_0);
    }
  }
  ktr::Process daemon_;
};

// One row: the arguments, the exact standard output and the exit code, where 1 is success.
struct Line {
  std::vector<std::string> args;
  std::string out;
  int exit;
};

// The rows run in order against one daemon and build on each other: PORT001 must exist before it
// can be changed, copied or refused as a duplicate. Moving or inserting a row can change the
// results of later ones.
TEST_F(PortCommandThroughTheSpooler, EachCommandLineGivesItsLineAndExitCode) {
  const std::string usage = kUsageText;
  const std::vector<Line> table = {
      {{}, usage, 0},
      {{"-r", "PORT001"}, "Zt4kport.exe：ERROR：-a または -c または -dを指定してください\n" + usage, 0},
      {{"-a", "-h", "127.0.0.20"}, "Zt4kport.exe：ERROR：-r ポート名を指定してください\n" + usage, 0},
      {{"-a", "-r", "PORT1", "-h", "127.0.0.20"}, "Zt4kport.exe：ERROR：ポート名は6～32文字で指定してください\n", 0},
      {{"-a", "-r", std::string(33, 'P'), "-h", "127.0.0.20"},
       "Zt4kport.exe：ERROR：ポート名は6～32文字で指定してください\n", 0},
      {{"-a", "-r", "PORT_001", "-h", "127.0.0.20"},
       "Zt4kport.exe：ERROR：ポート名は'0～9'、'a～z'、'A～Z'、'.'、'-'の文字で指定してください\n", 0},
      {{"-a", "-r", "......", "-h", "127.0.0.20"}, "Zt4kport.exe：ERROR：'.'ピリオドのみのポート名は使用できません\n", 0},
      {{"-a", "-r", "PORT001", "-rp", "REF"}, "Zt4kport.exe：ERROR：参照元ポート名は6～32文字で指定してください\n", 0},
      {{"-a", "-r", "PORT001", "-rp", "REF#01"},
       "Zt4kport.exe：ERROR：参照元ポート名に使用できない文字またはピリオドのみが指定されています\n", 0},
      {{"-a", "-r", "PORT001"},
       "Zt4kport.exe：ERROR：-h プリンタIPアドレス、または、-n プリンタホスト名を指定してください\n", 0},
      {{"-a", "-r", "PORT001", "-h", "300.1.1.1"}, "Zt4kport.exe：ERROR：プリンタIPアドレスの指定に誤りがあります\n", 0},
      {{"-a", "-r", "PORT001", "-h", "1.2.3"}, "Zt4kport.exe：ERROR：プリンタIPアドレスの指定に誤りがあります\n", 0},
      {{"-a", "-r", "PORT001", "-n", std::string(256, 'h')},
       "Zt4kport.exe：ERROR：プリンタホスト名は 1～255文字で指定してください\n", 0},
      // Create, with the later of -n and -h counting.
      {{"-a", "-r", "PORT001", "-n", "localhost", "-h", "127.0.0.20", "-l", "2"},
       "Zt4kport.exe：SUCCESS:ポートの作成<PORT001>：<127.0.0.20>：<2>\n", 1},
      {{"-a", "-r", "PORT001", "-h", "127.0.0.20"},
       "Zt4kport.exe：ERROR:ポートの作成<PORT001>：既に同一ポート名が存在します\n", 0},
      {{"-a", "-r", "PORTNAME", "-h", "127.0.0.30", "-h", "127.0.0.31", "-d", "-a", "-k", "F"},
       "Zt4kport.exe：SUCCESS:ポートの作成<PORTNAME>：<127.0.0.31>：<1>\n", 1},
      // Change: an invalid -l counts as 1; without -l the port keeps its number.
      {{"-c", "-r", "PORT001", "-l", "9"}, "Zt4kport.exe：SUCCESS:ポートの変更<PORT001>：<127.0.0.20>：<1>\n", 1},
      {{"-c", "-r", "PORT001", "-l", "x"}, "Zt4kport.exe：SUCCESS:ポートの変更<PORT001>：<127.0.0.20>：<1>\n", 1},
      {{"-c", "-r", "PORT001", "-l", "4"}, "Zt4kport.exe：SUCCESS:ポートの変更<PORT001>：<127.0.0.20>：<4>\n", 1},
      {{"-c", "-r", "PORT001", "-h", "127.0.0.21"}, "Zt4kport.exe：SUCCESS:ポートの変更<PORT001>：<127.0.0.21>：<4>\n", 1},
      {{"-c", "-r", "NOPORT01", "-l", "2"}, "Zt4kport.exe：ERROR:ポートの変更<NOPORT01>：指定したポートが存在しません\n", 0},
      // Create from a reference port: its settings, with the options over them.
      {{"-a", "-r", "PORT002", "-rp", "PORT001"},
       "Zt4kport.exe：SUCCESS:ポートの参照作成<PORT002>：<127.0.0.21>：<4>\n", 1},
      {{"-a", "-r", "PORT003", "-rp", "PORT001", "-l", "6"},
       "Zt4kport.exe：SUCCESS:ポートの参照作成<PORT003>：<127.0.0.21>：<6>\n", 1},
      {{"-a", "-r", "PORT004", "-rp", "NOPORT09"}, "Zt4kport.exe：ERROR:<PORT004>：参照元ポート<NOPORT09>が存在しません\n", 0},
      {{"-a", "-r", "PORT002", "-rp", "PORT001"},
       "Zt4kport.exe：ERROR:ポートの参照作成<PORT002>：既に同一ポート名が存在します\n", 0},
      // Delete.
      {{"-d", "-r", "PORT003", "-h", "bad address"}, "Zt4kport.exe：SUCCESS:ポートの削除<PORT003>\n", 1},
      {{"-d", "-r", "PORT003"}, "Zt4kport.exe：ERROR:ポートの削除<PORT003>：指定したポートが存在しません\n", 0},
  };
  for (const Line& line : table) {
    std::string shown;
    // Collects the command line so that a failing row can be recognised in the output.
    for (const auto& a : line.args) shown += a + " ";
    const auto run = RunProgram("Zt4kport", line.args);
    EXPECT_EQ(run.out, line.out) << shown;
    EXPECT_EQ(run.exitCode, line.exit) << shown;
  }
  // GRBASE01 comes from SetUp, PORT003 was deleted again, and PORT004 was refused for its missing
  // reference, so neither of the last two may appear.
  EXPECT_EQ(Ports(), (std::vector<std::string>{"GRBASE01", "PORT001", "PORT002", "PORTNAME"}));
  EXPECT_EQ(ReadText(PortKey(u"PORT001"), u"IP Address"), u"127.0.0.21");
  // The rows set 1, 1 and then 4; the later address change gave no -l and must leave the 4 alone.
  EXPECT_EQ(ReadDword(PortKey(u"PORT001"), u"LogicalPrint"), 4u);
  EXPECT_EQ(ReadText(PortKey(u"PORT002"), u"IP Address"), u"127.0.0.21");
  EXPECT_EQ(ReadDword(PortKey(u"PORT002"), u"LogicalPrint"), 4u);
  // Of two -h options the second counts, and of -a, -d and -a the last; without -l the number is
  // 1.
  EXPECT_EQ(ReadText(PortKey(u"PORTNAME"), u"IP Address"), u"127.0.0.31");
  EXPECT_EQ(ReadDword(PortKey(u"PORTNAME"), u"LogicalPrint"), 1u);
}

// Covers a port made with a host name and its later change to a numeric address. Both are stored
// in the same registry value, so the second must replace the first.
TEST_F(PortCommandThroughTheSpooler, AHostNameMakesAPortOfAddressKindOne) {
  const auto run = RunProgram("Zt4kport", {"-a", "-r", "NAMED01", "-n", "localhost"});
  EXPECT_EQ(run.out, "Zt4kport.exe：SUCCESS:ポートの作成<NAMED01>：<localhost>：<1>\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(ReadText(PortKey(u"NAMED01"), u"IP Address"), u"localhost");
  const auto change = RunProgram("Zt4kport", {"-c", "-r", "NAMED01", "-h", "127.0.0.40"});
  EXPECT_EQ(change.out, "Zt4kport.exe：SUCCESS:ポートの変更<NAMED01>：<127.0.0.40>：<1>\n");
  EXPECT_EQ(ReadText(PortKey(u"NAMED01"), u"IP Address"), u"127.0.0.40");
}

// Needs both monitors. The change gives no -k and so starts with kind 0, while the port has kind
// 1.
TEST_F(PortCommandThroughTheSpooler, AChangeWithoutTheKindFindsThePortOnItsOwnMonitor) {
  // SetUp started the daemon with the GR monitor alone. It is stopped and started again so that
  // the J driver registered in between gets loaded.
  ASSERT_TRUE(ktr::spooler::ShutdownSpooler());
  ASSERT_EQ(daemon_.Wait(60000), WAIT_OBJECT_0);
  SetText(kJKey, u"Driver", u"ktrmon.dll");
  daemon_ = ktr::Process::Start(ktr::testing::BinDir() / "ktrspoold", std::vector<std::string>{});
  ASSERT_TRUE(ktr::testing::WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));

  auto run = RunProgram("Zt4kport", {"-a", "-r", "JPORT01", "-k", "J", "-h", "127.0.0.60", "-l", "2"});
  EXPECT_EQ(run.out, "Zt4kport.exe：SUCCESS:ポートの作成<JPORT01>：<127.0.0.60>：<2>\n");
  EXPECT_EQ(run.exitCode, 1);
  // Started on the GR monitor, the change learns the port's kind and runs again on the J monitor.
  run = RunProgram("Zt4kport", {"-c", "-r", "JPORT01", "-l", "3"});
  EXPECT_EQ(run.out, "Zt4kport.exe：SUCCESS:ポートの変更<JPORT01>：<127.0.0.60>：<3>\n");
  EXPECT_EQ(run.exitCode, 1);
  const std::u16string key = std::u16string(kJKey) + u"\\Port\\JPORT01";
  // The address was not given on the change, so it must come through the second attempt unaltered.
  EXPECT_EQ(ReadText(key, u"IP Address"), u"127.0.0.60");
  EXPECT_EQ(ReadDword(key, u"LogicalPrint"), 3u);
  // A copy keeps the reference port's kind: a J port is no reference for a GR port.
  run = RunProgram("Zt4kport", {"-a", "-r", "GRCOPY01", "-rp", "JPORT01"});
  EXPECT_EQ(run.out, "Zt4kport.exe：ERROR:ポートの参照作成<GRCOPY01>：参照元のポート<JPORT01>種別が異なるため作成できません\n");
  EXPECT_EQ(run.exitCode, 0);
  // A delete works without -k as well, since it opens the port by name and does not compare kinds.
  run = RunProgram("Zt4kport", {"-d", "-r", "JPORT01"});
  EXPECT_EQ(run.out, "Zt4kport.exe：SUCCESS:ポートの削除<JPORT01>\n");
}

// The fixture registers no LanOption monitor, so the very first open fails.
TEST_F(PortCommandThroughTheSpooler, AMonitorThatIsNotThereIsAnOpenPrinterError) {
  const auto run = RunProgram("Zt4kport", {"-a", "-r", "LANPORT1", "-k", "L", "-h", "127.0.0.50"});
  // 1801 is the system's invalid printer name error, and 1023 is the place number of the monitor
  // open in Execute.
  EXPECT_EQ(run.out, "Zt4kport.exe：ERROR:OpenPrinter():1801:1023\n");
  EXPECT_EQ(run.exitCode, 0);
}

// Covers the limits of both checks without a spooler. A name that was not given counts as one of
// the wrong length.
TEST(PortChecks, NamesAndAddresses) {
  EXPECT_EQ(CheckPortName(std::nullopt), 1);
  EXPECT_EQ(CheckPortName(u"ABCDE"), 1);
  EXPECT_EQ(CheckPortName(u"ABCDEF"), 0);
  // 32 characters is the longest name accepted, as 6 in the line above it is the shortest.
  EXPECT_EQ(CheckPortName(std::u16string(32, u'a')), 0);
  EXPECT_EQ(CheckPortName(u"ab.-09Z"), 0);
  EXPECT_EQ(CheckPortName(u"abc def"), 2);
  // Six characters long, so it passes the length test and fails on the characters.
  EXPECT_EQ(CheckPortName(u"ポート番号１"), 2);
  EXPECT_EQ(CheckPortName(u"......."), 3);
  for (const char16_t* good : {u"1.2.3.4", u"300.1.1.1", u"123.123.123.123"}) EXPECT_EQ(IsDottedIPv4(good), 1);
  // The cases cover too few and too many groups, empty groups at the start, middle and end, groups
  // of four digits, letters and empty text.
  for (const char16_t* bad : {u"1.2.3", u"1.2.3.4.5", u".1.2.3", u"1.2.3.", u"1..2.3", u"1234.1.1.1", u"a.b.c.d",
                              u"", u"0001.2.3.4"})
    EXPECT_EQ(IsDottedIPv4(bad), 0) << ktr::WideToUtf8(bad);
}

// Calls the parser directly with loopback 0x1, IPv4 but no IPv6, so the result does not depend on
// the computer running the test.
TEST(PortOptions, WithoutIPv6OnThisComputerOnlyDottedIPv4AddressesPass) {
  struct Case {
    std::vector<std::u16string> args;
    int valid;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{u"-a", u"-r", u"PORT001"}, 0, "Zt4kport.exe：ERROR：-h プリンタIPアドレスを指定してください\n"},
      {{u"-a", u"-r", u"PORT001", u"-n", u"printer01"}, 0,
       "Zt4kport.exe：ERROR：-h プリンタIPアドレスを指定してください\n"},
      {{u"-c", u"-r", u"PORT001", u"-n", u"printer01"}, 0,
       "Zt4kport.exe：ERROR：-n プリンタホスト名は指定できません\n    -h IPv4形式のプリンタIPアドレスを指定してください\n"},
      {{u"-c", u"-r", u"PORT001", u"-h", u"::1"}, 0, "Zt4kport.exe：ERROR：プリンタIPアドレスの指定に誤りがあります\n"},
      {{u"-a", u"-r", u"PORT001", u"-h", u"127.0.0.1"}, 1, ""},
      {{u"-a", u"-r", u"PORT001", u"-rp", u"PORT000"}, 1, ""},
      {{u"-d", u"-r", u"PORT001", u"-n", u"printer01"}, 1, ""},
  };
  for (const Case& c : cases) {
    // Parsing changes the options, so each case starts with fresh ones.
    PortOptions o;
    Output out;
    EXPECT_EQ(ParsePortOptions(c.args, o, 0x1, out), c.valid) << out.text;
    // A valid command line must also leave the output empty.
    EXPECT_EQ(out.text, c.out);
  }
  PortOptions o;
  Output out;
  ASSERT_EQ(ParsePortOptions({u"-a", u"-r", u"PORT001", u"-h", u"127.0.0.1", u"-l", u"0", u"-k", u"L"}, o, 0x1, out), 1);
  // The given 0 lies outside 1 to 8 and is stored as 1, not left unset.
  EXPECT_EQ(o.logicalPrinter, 1u);
  EXPECT_EQ(o.kind, 2);
  EXPECT_EQ(o.family, 2);
  EXPECT_EQ(o.operation, Operation::Create);
}

}  // namespace
}  // namespace ktr::util::port
