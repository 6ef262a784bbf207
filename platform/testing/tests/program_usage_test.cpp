// Every program of the suite, run by hand: `--help` shows its usage on
// standard output and ends with 0, and a bad argument is named on standard
// error with the usage, ending with the program's status for a wrong command
// line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/child_program.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;

namespace {

struct Program {
  const char* name;
  const char* folder;  // below the build folder
  std::vector<std::string> bad;
  int badExit;
  std::string says;  // on standard error for the bad arguments
};

const Program kPrograms[] = {
    {"ktrsetup", "bin", {"--bogus"}, 2, "ktrsetup: unknown argument: \"--bogus\""},
    {"ktrsetup", "bin", {"--dir"}, 2, "ktrsetup: a value is missing after: \"--dir\""},
    {"ktrsetup", "bin", {"--dir", "KTR"}, 2, "ktrsetup: not a folder on a drive (\"C:\\KTR\"): \"KTR\""},
    {"ktrreg", "bin", {"bogus", "HKLM"}, 2, "ktrreg: unknown command: \"bogus\""},
    {"ktrreg", "bin", {"query"}, 2, "ktrreg: a key is missing after: \"query\""},
    {"ktrsc", "bin", {"bogus", "x"}, 2, "ktrsc: unknown command: \"bogus\""},
    {"ktrsc", "bin", {"create", "x", "p", "--start", "sometimes"}, 2,
     "ktrsc: unknown start type (auto, demand or disabled): \"sometimes\""},
    {"ktrprtsim", "bin", {"--bogus", "1"}, 2, "ktrprtsim: unknown argument: \"--bogus\""},
    {"ktrimmprint", "bin", {"--bogus", "x"}, 2, "ktrimmprint: unknown argument: \"--bogus\""},
    {"ktrimmprint", "bin", {"Printer"}, 2, "ktrimmprint: a printer and a file are needed"},
    {"ktrprtsim", "bin", {"--port", "70000"}, 2, "ktrprtsim: not a port number (0 to 65535): \"70000\""},
    {"ktrprtsim", "bin", {"--mode", "escp"}, 2, "ktrprtsim: --mode takes gr, j or lan, not: \"escp\""},
    {"ktrspoold", "bin", {"--bogus"}, 2, "ktrspoold: unknown argument: \"--bogus\""},
    {"Zt4kmmng", "bin", {"--bogus"}, 2, "Zt4kmmng: unknown argument: \"--bogus\""},
    // Started by hand, without the service control: it says how it is run.
    {"Zt4kmmng", "bin", {}, 39, "this program runs under the service control"},
    // The senders keep their exit codes of a message's result.
    {"ktrsndwa", "bin", {}, 30, "ktrsndwa: the monitor thread id is missing"},
    {"ktrsndwa", "bin", {"--bogus"}, 35, "ktrsndwa: not a monitor thread id (a decimal number): \"--bogus\""},
    {"ktrsndwa", "bin", {"4242424"}, 36, "ktrsndwa: there is no operator message record \"KTRMAPFILE.4242424\""},
    {"ktrsndsv", "bin", {"--bogus"}, 35, "ktrsndsv: not a monitor thread id (a decimal number): \"--bogus\""},
    {"ktrsndsv", "bin", {"1", "2"}, 35, "ktrsndsv: takes one monitor thread id, not also: \"2\""},
    {"ktrsndmg", "bin", {}, 30, "ktrsndmg: the monitor thread id is missing"},
    {"ktrsndmg", "bin", {"4242424"}, 36, "ktrsndmg: there is no operator message record \"KTRMAPFILE.4242424\""},
    {"TLBASE", "bin/outside", {"a", "b"}, 2, "TLBASE: takes one folder, not also: \"b\""},
    {"ktrdlg", "bin/outside", {"x"}, 2, "ktrdlg: the parameter text and the answer file are needed"},
    {"ktrcanmg", "bin/outside", {"1", "x"}, 4, "ktrcanmg: not a decimal number: \"x\""},
    {"ktrcanwa", "bin/outside", {"x", "1"}, 4, "ktrcanwa: not a decimal number: \"x\""},
    {"ktrntcclient", "tests", {"--bogus", "1"}, 2, "ktrntcclient: unknown argument: \"--bogus\""},
    {"Zt4kmenvrun", "bin", {"C:\\KTR", "x"}, 2, "Zt4kmenvrun: takes one help folder, not also: \"x\""},
    {"job_path_bench", "bench", {"--bogus"}, 2, "job_path_bench: unknown argument or a value missing: \"--bogus\""},
};

fs::path BuildDir() { return ktr::testing::BinDir().parent_path(); }

// The benchmarks are built only where they are asked for.
bool Built(const Program& p) { return std::string(p.folder) != "bench" || fs::exists(BuildDir() / p.folder / p.name); }

std::string Line(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " " + a;
  return s;
}

}  // namespace

TEST(ProgramUsage, HelpGoesToStandardOutputAndEndsWith0) {
  std::vector<std::string> seen;
  for (const Program& p : kPrograms) {
    if (!Built(p) || (!seen.empty() && seen.back() == p.name)) continue;
    seen.push_back(p.name);
    SCOPED_TRACE(p.name);
    const fs::path program = BuildDir() / p.folder / p.name;
    ASSERT_TRUE(fs::exists(program)) << program;
    for (const char* help : {"--help", "-h"}) {
      const ktr::testing::ProgramResult r = ktr::testing::RunProgram(program, {help});
      EXPECT_EQ(r.exitCode, 0) << help << "\n" << r.err;
      EXPECT_EQ(r.out.rfind(std::string("usage: ") + p.name, 0), 0u) << help << "\n" << r.out;
      EXPECT_EQ(r.err, "") << help;
    }
  }
}

TEST(ProgramUsage, ABadArgumentIsNamedWithTheUsage) {
  for (const Program& p : kPrograms) {
    if (!Built(p)) continue;
    SCOPED_TRACE(std::string(p.name) + Line(p.bad));
    const ktr::testing::ProgramResult r = ktr::testing::RunProgram(BuildDir() / p.folder / p.name, p.bad);
    EXPECT_EQ(r.exitCode, p.badExit) << r.err;
    EXPECT_NE(r.err.find(p.says), std::string::npos) << r.err;
    if (p.badExit == 2 || p.badExit == 30) {
      EXPECT_NE(r.err.find(std::string("usage: ") + p.name), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
}

// The message client answers --help without opening its panel or needing a
// display, and names the arguments it passes over.
TEST(ProgramUsage, TheMessageClientAnswersHelpWithoutAWindow) {
  const fs::path program = ktr::testing::BinDir() / "Zt4kpmsg";
  if (!fs::exists(program)) GTEST_SKIP() << "built without the desktop programs";
  // No display to open a window on.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("QT_QPA_PLATFORM");
  const ktr::testing::ProgramResult r = ktr::testing::RunProgram(program, {"--help"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("usage: Zt4kpmsg [/AUTO]", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}
