// The ktrreg command, run as people and scripts run it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/testing/child_program.h"
#include "platform/registry/tests/value_table.h"
#include "platform/testing/temp_root.h"

using namespace std::string_literals;

namespace {

// Runs ktrreg as a child process and checks its exit code, its two output streams and the registry
// it leaves behind. Reg starts the tool. Read looks at the stored bytes through the registry API
// in the test's own process, so a value has to cross a process boundary to pass. The tests compare
// output text exactly, so a change to spacing or order in the tool has to be matched here.
ktr::testing::ProgramResult Reg(std::vector<std::string> args) {
  return ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrreg", args);
}

// Returns the bytes DE AD when the key cannot be opened or the value cannot be read, so a missing
// value shows up as a plain mismatch. The buffer holds 256 bytes, which is the largest value a
// test can read this way.
std::vector<BYTE> Read(const char16_t* key, const char16_t* value, DWORD* type) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != 0) return {0xDE, 0xAD};
  std::vector<BYTE> data(256);
  DWORD cb = static_cast<DWORD>(data.size());
  LSTATUS rc = RegQueryValueExW(h, value, nullptr, type, data.data(), &cb);
  RegCloseKey(h);
  if (rc != 0) return {0xDE, 0xAD};
  data.resize(cb);
  return data;
}

}  // namespace

// Each row goes through add, a direct read and query. The shown text is normalised rather than
// echoed: 12 comes back as 0xc, and "4e58 00,15" as 4e580015.
TEST(RegTool, AddWritesEachTypeAndQueryShowsIt) {
  struct Case {
    std::string type, data;
    DWORD storedType;
    std::vector<BYTE> stored;
    std::string shown;
  } cases[] = {
      {"REG_SZ", "C:\\KTR\\日本語", REG_SZ, ktr::bytes::ToUtf16Le(u"C:\\KTR\\日本語\0"s), "C:\\KTR\\日本語"},
      {"REG_EXPAND_SZ", "%SystemRoot%\\x.dll", REG_EXPAND_SZ, ktr::bytes::ToUtf16Le(u"%SystemRoot%\\x.dll\0"s), "%SystemRoot%\\x.dll"},
      {"REG_MULTI_SZ", "one\\0二\\0three", REG_MULTI_SZ, ktr::bytes::ToUtf16Le(u"one\0二\0three\0\0"s), "one\\0二\\0three"},
      {"REG_DWORD", "0xC00603E8", REG_DWORD, {0xE8, 0x03, 0x06, 0xC0}, "0xc00603e8"},
      {"REG_DWORD", "12", REG_DWORD, {12, 0, 0, 0}, "0xc"},
      {"REG_BINARY", "4e58 00,15", REG_BINARY, {0x4E, 0x58, 0x00, 0x15}, "4e580015"},
      {"REG_QWORD", "0x100000000", REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}, "0x100000000"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data);
    // Numbered names, V0 onwards, keep the rows apart although they share one key.
    std::string name = "V" + std::to_string(n++);
    auto add = Reg({"add", "HKLM\\SOFTWARE\\Halvern\\Tool", "/v", name, "/t", c.type, "/d", c.data, "/f"});
    ASSERT_EQ(add.exitCode, 0) << add.err;
    DWORD type = 0;
    // The names are plain ASCII, so widening them char by char gives correct UTF-16.
    std::u16string wname(name.begin(), name.end());
    EXPECT_EQ(Read(u"SOFTWARE\\Halvern\\Tool", wname.c_str(), &type), c.stored);
    EXPECT_EQ(type, c.storedType);
    // The add used HKLM and this uses the long root name, so both spellings must reach the same
    // key.
    auto q = Reg({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvern\\Tool", "/v", name});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    EXPECT_EQ(q.out, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvern\\Tool\n    " + name + "    " + c.type + "    " + c.shown + "\n");
  }
}

// Values are expected in the order they were added, subkeys by name: b is created before A but
// listed after it.
TEST(RegTool, QueryListsValuesThenSubkeysAndExportWalksTheTree) {
  // Without /t the type is REG_SZ, as the query output below confirms.
  ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\T", "/v", "Directory", "/d", "C:\\KTR"}).exitCode, 0);
  ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\T", "/ve", "/d", "def"}).exitCode, 0);
  ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\T\\b"}).exitCode, 0);
  ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\T\\A", "/v", "N", "/t", "REG_DWORD", "/d", "5"}).exitCode, 0);

  auto q = Reg({"query", "hklm\\SOFTWARE\\T"});
  ASSERT_EQ(q.exitCode, 0) << q.err;
  EXPECT_EQ(q.out,
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\T\n"
            "    Directory    REG_SZ    C:\\KTR\n"
            "    (Default)    REG_SZ    def\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\A\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\b\n");

  // Export doubles the backslash in C:\KTR, writes the default value as @ and ends every key with
  // a blank line, even the empty key b.
  auto e = Reg({"export", "HKLM\\SOFTWARE\\T"});
  ASSERT_EQ(e.exitCode, 0) << e.err;
  EXPECT_EQ(e.out,
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n"
            "\"Directory\"=\"C:\\\\KTR\"\n"
            "@=\"def\"\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\A]\n"
            "\"N\"=dword:00000005\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\b]\n"
            "\n");
}

TEST(RegTool, DeleteRemovesValuesAndTrees) {
  // Creating Sub first gives D a subkey, so the later delete has to remove a tree and not just a
  // leaf.
  ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\D\\Sub", "/v", "X", "/d", "1"}).exitCode, 0);
  ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\D", "/v", "Y", "/d", "2"}).exitCode, 0);
  // The value was added as Y; deleting y shows that value names match without regard to case.
  EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\D", "/v", "y", "/f"}).exitCode, 0);
  DWORD type = 0;
  EXPECT_EQ(Read(u"SOFTWARE\\D", u"Y", &type), (std::vector<BYTE>{0xDE, 0xAD}));
  EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\D", "/f"}).exitCode, 0);
  HKEY h = nullptr;
  // 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\D", 0, KEY_READ, &h), 2);
}

// Exit code 1 means that the command was understood but failed; 2 means that the command line
// itself was incomplete or named no known command.
TEST(RegTool, FailuresExitNonZeroWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"query", "HKLM\\SOFTWARE\\Absent"}, 1},
      {{"query", "HKXX\\SOFTWARE"}, 1},
      {{"add", "HKLM\\SOFTWARE\\Z", "/v", "N", "/t", "REG_DWORD", "/d", "12abc"}, 1},
      {{"add", "HKLM\\SOFTWARE\\Z", "/v", "N", "/t", "REG_DWORD", "/d", "0x100000000"}, 1},
      {{"add", "HKLM\\SOFTWARE\\Z", "/v", "N", "/t", "REG_BINARY", "/d", "abc"}, 1},
      {{"add", "HKLM\\SOFTWARE\\Z", "/v", "N", "/t", "REG_WHAT", "/d", "1"}, 1},
      {{"delete", "HKLM"}, 1},
      {{"frobnicate", "HKLM"}, 2},
      {{"query"}, 2},
  };
  for (auto& c : cases) {
    auto r = Reg(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_FALSE(r.err.empty()) << c.args[0];
  }
  // A registry error comes with its number and text.
  auto absent = Reg({"query", "HKLM\\SOFTWARE\\Absent"});
  EXPECT_NE(absent.err.find("error 2 (The system cannot find the file specified.)"), std::string::npos) << absent.err;
  HKEY h = nullptr;
  // The key need not exist after the refused adds. If it does, it must not hold N.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Z", 0, KEY_READ, &h) == 0) {
    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExW(h, u"N", nullptr, nullptr, nullptr, &cb), 2) << "no value from a refused add";
    RegCloseKey(h);
  }
}
