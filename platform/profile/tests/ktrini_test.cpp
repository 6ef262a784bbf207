// The ktrini command as a person meets it: names mean what they mean in a
// shell, and a file that is not an ini file is never rewritten.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;

namespace {

// Runs the built program as a separate process and hands back its exit code, output and error
// text. The child inherits this process's current folder, which the test of relative names depends
// on.
ktr::testing::ProgramResult Ktrini(const std::vector<std::string>& args) {
  return ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrini", args);
}

// Binary mode keeps CR LF and zero bytes as given. The stream is a temporary, so the file is
// closed when the statement ends and a child started next reads the full content.
void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Ktrini, AFileThatIsNotAnIniFileIsRefusedAndLeftAsItIs) {
  const fs::path dir = ktr::SystemRoot();
  // The fixed seed gives the same 4096 bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  const struct {
    const char* name;
    // A string with its length, since some contents hold zero bytes. "nul.ini" is 10 bytes of text
    // and 3 zeros, hence 13; "odd16.ini" is the mark (2), two whole units (4) and half a unit (1),
    // hence 7. Without the length, the text would end at the first zero.
    std::string bytes;
  } refused[] = {
      {"random.bin", noise},
      {"program", ktr::testing::ReadFile(ktr::testing::BinDir() / "ktrini")},
      {"nul.ini", std::string("[S]\r\nk=v\r\n\0\0\0", 13)},
      {"bad932.ini", "[S]\r\nk=\x81\r\n"},          // a lead byte without its second byte
      {"odd16.ini", std::string("\xFF\xFE[\0S\0]", 7)},  // UTF-16LE of an odd length
      {"badutf8.ini", "\xEF\xBB\xBF[S]\r\nk=\xC3\r\n"},
  };
  for (const auto& f : refused) {
    SCOPED_TRACE(f.name);
    // An empty file is accepted as an ini file (see "empty.ini" below), so an empty entry here
    // would test the wrong thing.
    ASSERT_FALSE(f.bytes.empty());
    Write(dir / f.name, f.bytes);
    // Both changing commands run on the same file without writing it anew, so the second also
    // starts from what the first left.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", (dir / f.name).string(), "S", "k=w"},
          std::vector<std::string>{"delete", (dir / f.name).string(), "S"}}) {
      const ktr::testing::ProgramResult r = Ktrini(args);
      EXPECT_EQ(r.exitCode, 1) << args[0];
      EXPECT_NE(r.err.find("is not an ini file"), std::string::npos) << r.err;
      EXPECT_EQ(ktr::testing::ReadFile(dir / f.name), f.bytes) << args[0] << ": the file is untouched";
    }
  }
  // Text in each known encoding is written, in its own encoding.
  const struct {
    // "cp932.ini" has no section S, so the section is appended; the UTF-16LE and UTF-8 files have
    // it and gain just the key. In "utf16.ini" the five units of "k=w" and its line end add 10
    // bytes: 12 becomes 22. The empty file gets plain bytes without a mark.
    const char* name;
    std::string before, after;
  } accepted[] = {
      {"cp932.ini", ktr::WideToAnsi(u"[表示]\r\n色=青\r\n"), ktr::WideToAnsi(u"[表示]\r\n色=青\r\n[S]\r\nk=w\r\n")},
      {"utf16.ini", std::string("\xFF\xFE[\0S\0]\0\r\0\n\0", 12),
       std::string("\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0w\0\r\0\n\0", 22)},
      {"utf8.ini", "\xEF\xBB\xBF[S]\r\nx=\xE9\x9D\x92\r\n", "\xEF\xBB\xBF[S]\r\nx=\xE9\x9D\x92\r\nk=w\r\n"},
      {"empty.ini", "", "[S]\r\nk=w\r\n"},
  };
  for (const auto& f : accepted) {
    SCOPED_TRACE(f.name);
    Write(dir / f.name, f.before);
    const ktr::testing::ProgramResult r = Ktrini({"set", (dir / f.name).string(), "S", "k=w"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ktr::testing::ReadFile(dir / f.name), f.after);
  }
}

TEST(Ktrini, ANameIsTakenFromTheCurrentFolderAndAWindowsPathFromTheRoot) {
  const fs::path work = ktr::SystemRoot() / "work";
  fs::create_directories(work / "conf");
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process. It is put back before the first check, and
  // the later checks use paths built from the root.
  fs::current_path(work);
  const ktr::testing::ProgramResult bare = Ktrini({"set", "site.ini", "S", "k=1"});
  const ktr::testing::ProgramResult sub = Ktrini({"set", "conf/site.ini", "S", "k=2"});
  // The same file name as the bare one, but a different file: the values 1, 2 and 3 tell the three
  // apart. The profile functions would put a bare "site.ini" in the Windows folder; the command
  // must not.
  const ktr::testing::ProgramResult windows = Ktrini({"set", "C:\\Windows\\site.ini", "S", "k=3"});
  // Must give 1. A result of 3 would mean that "get" looks in the Windows folder while "set" uses
  // the current one.
  const ktr::testing::ProgramResult read = Ktrini({"get", "site.ini", "S", "k"});
  fs::current_path(before);
  EXPECT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_EQ(sub.exitCode, 0) << sub.err;
  EXPECT_EQ(windows.exitCode, 0) << windows.err;
  EXPECT_EQ(ktr::testing::ReadFile(work / "site.ini"), "[S]\r\nk=1\r\n");
  EXPECT_EQ(ktr::testing::ReadFile(work / "conf" / "site.ini"), "[S]\r\nk=2\r\n");
  EXPECT_EQ(ktr::testing::ReadFile(ktr::MapWindowsPath(std::string_view("C:\\Windows\\site.ini"))), "[S]\r\nk=3\r\n");
  EXPECT_EQ(read.out, "1\n");

  const ktr::testing::ProgramResult help = Ktrini({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("relative to the current folder"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("C:\\Windows\\<name>"), std::string::npos) << help.out;
}

// A read of what is not there fails and says what is missing (a default
// given is printed instead); a bad argument is named.
TEST(Ktrini, AMissingFileSectionOrKeyIsAFailureThatSaysSo) {
  const fs::path file = ktr::SystemRoot() / "site.ini";
  Write(file, "[Paper]\r\nForm=A4\r\nEmpty=\r\n");
  const std::string name = file.string(), missing = (ktr::SystemRoot() / "nope.ini").string();
  // Exit code 0 is success, 1 is something not found or not readable as a file, 2 is a wrong
  // command line. A default turns a missing key or file into success, while a key that is present
  // but empty prints an empty line and needs no default.
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"get", name, "paper", "form"}, 0, "A4\n", ""},
      {{"get", name, "Paper", "Empty"}, 0, "\n", ""},  // there, and empty
      {{"get", name, "Paper", "Tray"}, 1, "", "ktrini: " + name + " has no key \"Tray\" in section [Paper]\n"},
      {{"get", name, "Paper", "Tray", "1"}, 0, "1\n", ""},
      {{"get", name, "Ink", "Form"}, 1, "", "ktrini: " + name + " has no section [Ink]\n"},
      {{"get", missing, "Paper", "Form"}, 1, "", "ktrini: " + missing + ": no such file\n"},
      {{"get", missing, "Paper", "Form", "A3"}, 0, "A3\n", ""},
      {{"keys", name, "Ink"}, 1, "", "ktrini: " + name + " has no section [Ink]\n"},
      {{"section", missing, "Paper"}, 1, "", "ktrini: " + missing + ": no such file\n"},
      {{"sections", missing}, 1, "", "ktrini: " + missing + ": no such file\n"},
      {{"sections", ktr::SystemRoot().string()}, 1, "", "ktrini: " + ktr::SystemRoot().string() + " is a folder\n"},
      {{"fetch", name}, 2, "", "ktrini: unknown command: \"fetch\"\n"},
      {{"get", name, "Paper"}, 2, "", "ktrini: get: missing arguments\n"},
      {{"keys", name, "Paper", "extra"}, 2, "", "ktrini: keys: unexpected argument: \"extra\"\n"},
      {{"set", name, "Paper", "Form"}, 2, "", "ktrini: set: not <key>=<value>: \"Form\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const ktr::testing::ProgramResult r = Ktrini(c.args);
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.out, c.out);
    // A bad argument is named, and the use follows.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    // With exit code 2 the usage text follows the message, so just the beginning was compared
    // above. Otherwise the error text must match to the end, which for a success means that it is
    // empty.
    if (c.exit == 2) EXPECT_NE(r.err.find("usage: ktrini get"), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, c.err);
  }
  // By now "get", "section" and "sections" have each been run on this name.
  EXPECT_FALSE(fs::exists(missing)) << "a read makes no file";
}

}  // namespace
