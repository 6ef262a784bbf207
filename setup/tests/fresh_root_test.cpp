// A fresh system root after ktrsetup: the data files and keys the programs
// expect are there in the encodings their readers use, and the README's
// recipes run as written without an error event.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"
#include "setup/install_data.h"

namespace fs = std::filesystem;

namespace {

using ktr::testing::ProgramResult;

ProgramResult RunTool(const std::string& program, const std::vector<std::string>& args) {
  return ktr::testing::RunProgram(ktr::testing::BinDir() / program, args);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  std::u16string Text() const {
    std::u16string s(data.size() / 2, u'\0');
    std::memcpy(s.data(), data.data(), s.size() * 2);
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
  }
  DWORD Dword() const { return data.size() == 4 ? ktr::bytes::GetLe32(data.data()) : 0xDEADBEEF; }
};

Value Read(std::u16string_view keyPath, const char16_t* name) {
  Value v;
  HKEY key = nullptr;
  const std::u16string path(keyPath);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) return v;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size) == 0) {
    v.data.resize(size);
    if (RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &size) != 0) v = Value{};
  }
  RegCloseKey(key);
  return v;
}

bool KeyExists(std::u16string_view keyPath) {
  HKEY key = nullptr;
  const std::u16string path(keyPath);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) return false;
  RegCloseKey(key);
  return true;
}

void SetDword(const char16_t* keyPath, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
  RegCloseKey(key);
}

// Every event a start wrote that is not merely informational.
std::string Complaints() {
  std::string out;
  for (const ktr::eventlog::Record& r : ktr::eventlog::ReadRecords()) {
    if (r.EventType != EVENTLOG_ERROR_TYPE && r.EventType != EVENTLOG_WARNING_TYPE) continue;
    out += r.SourceUtf8() + " " + std::to_string(r.EventCode()) + ":";
    for (std::size_t i = 0; i < r.Strings.size(); ++i) out += " " + r.StringUtf8(i);
    out += " [" + std::string(r.Data.begin(), r.Data.end()) + "]\n";
  }
  return out;
}

constexpr char16_t kKtrmonKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004\\KTRMON";
constexpr char16_t kServiceKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4\\ZT4KM";
constexpr char16_t kGrMonitorKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network GRPort";
constexpr char16_t kJMonitorKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network Port";

TEST(FreshRoot, SetupPutsTheDataFilesAndKeysWhereTheReadersLook) {
  const ProgramResult setup = RunTool("ktrsetup", {});
  ASSERT_EQ(setup.exitCode, 0) << setup.err;

  // The folder of the data files, and the settings the monitors read.
  const Value pathName = Read(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion", u"PathName");
  EXPECT_EQ(pathName.type, REG_SZ);
  EXPECT_EQ(pathName.Text(), u"C:\\KTR");
  for (const char16_t* name : {u"RespMsgSkip", u"MsgPrtNameEmphasis"}) {
    const Value v = Read(kKtrmonKey, name);
    EXPECT_EQ(v.type, REG_DWORD);
    EXPECT_EQ(v.Dword(), 2u);
  }
  EXPECT_EQ(Read(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004", u"ComponentPath").Text(), u"C:\\KTR");
  EXPECT_EQ(Read(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4", u"ComponentPath").Text(), u"C:\\KTR");
  EXPECT_TRUE(KeyExists(kServiceKey));
  EXPECT_EQ(Read(kGrMonitorKey, u"Driver").Text(), u"ktrgrmon.dll");
  EXPECT_EQ(Read(std::u16string(kGrMonitorKey) + u"\\Common", u"PcodeFileVer").Dword(), 1u);
  EXPECT_EQ(Read(kJMonitorKey, u"Driver").Text(), u"ktrmon.dll");
  EXPECT_EQ(Read(std::u16string(kJMonitorKey) + u"\\Common", u"PcodeFileVer").Dword(), 1u);
  // The message service's event source names the event message file.
  const std::u16string serviceSource =
      u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Message Service(ZT4K)";
  EXPECT_EQ(Read(serviceSource, u"EventMessageFile").Text(), u"C:\\KTR\\ktrevmsg.dll");
  EXPECT_EQ(Read(serviceSource, u"TypesSupported").Dword(), 7u);
  // So does the spooler daemon's.
  const std::u16string spoolerSource = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ktrspoold";
  EXPECT_EQ(Read(spoolerSource, u"EventMessageFile").Text(), u"C:\\KTR\\ktrevmsg.dll");
  EXPECT_EQ(Read(spoolerSource, u"TypesSupported").Dword(), 7u);

  // The labels as the monitors (ANSI) and the senders (wide) read them.
  const std::string labels = "C:\\KTR\\ktrbtnnm.ini";
  const struct {
    const char* section;
    const char* key;
    std::u16string label;
  } rows[] = {
      {"11", "11", u"詳細コード："}, {"15", "15", u"管理端末  ："}, {"12", "12", u"プリンタ名："},
      {"21", "21", u"プリンタ名："}, {"22", "22", u"プリンタ名："}, {"13", "13", u"文書名    ："},
      {"14", "14", u"所有者    ："}, {"1", "1", u"続行"},           {"2", "2", u"操作"},
      {"3", "3", u"削除"},           {"4", "4", u"保留"},           {"1", "SC", u"C"},
      {"2", "SC", u"E"},             {"3", "SC", u"D"},             {"4", "SC", u"H"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.section) + "/" + row.key);
    char ansi[64] = {};
    GetPrivateProfileStringA(row.section, row.key, "missing", ansi, sizeof ansi, labels.c_str());
    EXPECT_EQ(std::string(ansi), ktr::WideToAnsi(row.label));
  }
  const fs::path install = ktr::MapWindowsPath(std::string_view("C:\\KTR"));
  const std::string labelBytes = ktr::testing::ReadFile(install / "ktrbtnnm.ini");
  EXPECT_TRUE(Has(labelBytes, "[1]\r\n1=" + ktr::WideToAnsi(u"続行") + "\r\nSC=C\r\n")) << "code page 932, CR LF";

  // The message texts' list sizes, and no message section that the documents do not give.
  for (const char* file : {"C:\\KTR\\KTRMSG2.INI", "C:\\KTR\\KTRMSG.INI"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(GetPrivateProfileIntA("NUM", "MSGNUM", 0, file), 160u);
    EXPECT_EQ(GetPrivateProfileIntA("NUM", "PADNUM", 0, file), 160u);
    EXPECT_EQ(GetPrivateProfileIntA("NUM", "EXTNUM", 0, file), 20u);
  }
  // The error maps: the header the readers check, then the records' head and the end line.
  for (const char* file : {"ktrmap.ini", "ktrmap2.ini"}) {
    SCOPED_TRACE(file);
    const std::string path = "C:\\KTR\\" + std::string(file);
    char name[64] = {};
    GetPrivateProfileStringA("HEADER", "FILENAME", "", name, sizeof name, path.c_str());
    EXPECT_STREQ(name, file);
    EXPECT_EQ(GetPrivateProfileIntA("HEADER", "RECLEN", 0, path.c_str()), 32u);
    const std::string bytes = ktr::testing::ReadFile(install / file);
    const auto head = bytes.find("[ERRMAP]");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(bytes.substr(head), "[ERRMAP]\r\n" + std::string(32, 'F') + "\r\n");
  }

  // Run again after a site made files and settings its own: they are kept;
  // the folder of the data files follows the install folder.
  std::ofstream(install / "ktrbtnnm.ini", std::ios::binary) << "[1]\r\n1=Go\r\n";
  SetDword(kKtrmonKey, u"RespMsgSkip", 1);
  ASSERT_EQ(RunTool("ktrsetup", {}).exitCode, 0);
  EXPECT_EQ(ktr::testing::ReadFile(install / "ktrbtnnm.ini"), "[1]\r\n1=Go\r\n");
  EXPECT_EQ(Read(kKtrmonKey, u"RespMsgSkip").Dword(), 1u);
  ASSERT_EQ(RunTool("ktrsetup", {"--dir", "D:\\NX"}).exitCode, 0);
  EXPECT_EQ(Read(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion", u"PathName").Text(), u"D:\\NX");
  for (const ktr::setup::DataFile& f : ktr::setup::DataFiles())
    EXPECT_TRUE(fs::exists(ktr::MapWindowsPath(std::string_view("D:\\NX")) / f.name)) << f.name;
}

// The main job, in a root with the other products' stand-ins (ktrsetup
// --outside) and without them: the same job reaches the printer either way.
class FreshRootJob : public ::testing::TestWithParam<bool> {};

TEST_P(FreshRootJob, TheMainJobRecipeRunsWithoutAComplaint) {
  const bool outside = GetParam();
  ASSERT_EQ(RunTool("ktrsetup", outside ? std::vector<std::string>{"--outside"} : std::vector<std::string>{}).exitCode,
            0);
  const fs::path root = ktr::SystemRoot();
  ktr::testing::Child sim(ktr::testing::BinDir() / "ktrprtsim",
                          {"--port", "0", "--folder", (root / "sim").string(), "--port-file", (root / "sim.port").string()});
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return !ktr::testing::ReadFile(root / "sim.port").empty(); }));
  std::string port = ktr::testing::ReadFile(root / "sim.port");
  port = port.substr(0, port.find_first_of("\r\n"));

  ProgramResult r = RunTool("ktrprint", {"start"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A port as the README adds one: the monitor's template of a new port,
  // filled with the port's name, the printer's address and its port number.
  const std::string monitor = ",XcvMonitor KTR Network GRPort";
  const fs::path templ = root / "template.bin", record = root / "record.bin";
  {
    std::string zeros(12712, '\0');
    zeros[12148] = 1;  // FillMode 1: everything, for a port being added
    std::ofstream(templ, std::ios::binary) << zeros;
  }
  r = RunTool("ktrprint", {"xcv", monitor, "SetConfigInitDlg", templ.string(), "--out", "12712", "--out-file",
                           record.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string filled = ktr::testing::ReadFile(record);
  ASSERT_EQ(filled.size(), 12712u);
  auto put = [&](std::size_t at, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      filled[at + 2 * i] = static_cast<char>(text[i] & 0xFF);
      filled[at + 2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
  };
  put(0, u"GRPORT1");
  put(12160, u"127.0.0.1");
  const unsigned number = static_cast<unsigned>(std::stoul(port));
  filled[8316] = static_cast<char>(number & 0xFF);
  filled[8317] = static_cast<char>(number >> 8);
  std::ofstream(record, std::ios::binary | std::ios::trunc) << filled;
  r = RunTool("ktrprint", {"xcv", monitor, "AddPort", record.string(), "--out", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  r = RunTool("ktrprint", {"add-printer", "GR Printer", "GRPORT1", "--driver", "KTR GR"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const fs::path job = root / "job.prn";
  {
    std::ofstream out(job, std::ios::binary);
    for (int i = 1; i <= 2000; ++i) out << "line " << i << " of the job\r\n";
  }
  r = RunTool("ktrprint", {"print", "GR Printer", job.string(), "--document", "recipe", "--wait"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "has left the queue")) << r.err;
  EXPECT_EQ(ktr::testing::ReadFile(root / "sim" / "1.dat"), ktr::testing::ReadFile(job));
  EXPECT_EQ(RunTool("ktrprint", {"stop"}).exitCode, 0);
  EXPECT_EQ(Complaints(), "");
  // The monitor asked the installed document manager whether to keep records.
  const std::string enable = ktr::testing::ReadFile(root / "outside" / "WN6HPPOA.log");
  EXPECT_EQ(Has(enable, "DmgrEnableQuillstream\tKTR Network GRPort\t1\t1\n"), outside) << enable;
}

INSTANTIATE_TEST_SUITE_P(Outside, FreshRootJob, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "WithStandIns" : "WithoutStandIns";
                         });

// What the spooler found damaged at its start reads in the event log as
// what happened, with the files it names.
TEST(FreshRoot, TheSpoolersFindingsReadInTheEventLog) {
  ASSERT_EQ(RunTool("ktrsetup", {}).exitCode, 0);
  const fs::path spool = ktr::SystemRoot() / "spool";
  fs::create_directories(spool / "PRINTERS");
  std::ofstream(spool / "printers.dat", std::ios::binary) << std::string(500, '\x5A');
  std::ofstream(spool / "PRINTERS" / "00007.SHD", std::ios::binary) << std::string(300, '\xA5');
  ProgramResult r = RunTool("ktrprint", {"start"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(RunTool("ktrprint", {"stop"}).exitCode, 0);
  r = RunTool("ktrevlog", {"--source", "ktrspoold"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "  text: ジョブ 00007.SHD を印刷せず、記録とデータを " + (spool / "DAMAGED").string() +
                             " へ移しました(理由: the job's record is damaged)。\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "  text: プリンタの一覧 " + (spool / "printers.dat").string() + " も前の写し " +
                             (spool / "printers.old").string() + " も完全には読めませんでした。"))
      << r.out;
}

TEST(FreshRoot, TheServiceRecipeRunsAsWritten) {
  ASSERT_EQ(RunTool("ktrsetup", {}).exitCode, 0);
  // The service listens on a port the system gives, as no test may take a fixed one.
  SetDword(kServiceKey, u"PortNumber", 0);
  const fs::path elsewhere = ktr::SystemRoot() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path before = fs::current_path();
  fs::current_path(elsewhere);
  const ProgramResult created = RunTool("ktrsc", {"create", "Message Service(ZT4K)", "Zt4kmmng"});
  fs::current_path(before);
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.err, "") << "found in the install folder";
  ProgramResult r = RunTool("ktrsc", {"start", "Message Service(ZT4K)"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "RUNNING")) << r.out;
  r = RunTool("ktrsc", {"stop", "Message Service(ZT4K)"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Complaints(), "");

  // By hand, the program says how it is run and keeps its exit code.
  r = RunTool("Zt4kmmng", {});
  EXPECT_EQ(r.exitCode, 39);
  EXPECT_TRUE(Has(r.err, "runs under the service control")) << r.err;
  EXPECT_TRUE(Has(r.err, "ktrsc create \"Message Service(ZT4K)\" Zt4kmmng")) << r.err;
}

}  // namespace
