/*
 * Exercises the profile functions on real files below the system root, comparing returned text,
 * result counts, last-error codes and the raw bytes left on disk. A test usually lays down exact
 * bytes or lets the write functions make the file, then reads through the wide form, the ANSI form
 * or both. The tests share one folder but use different file names in it, so they don't depend on
 * each other's content or order. The last two tests also start the ktrini program, one to compete
 * for a file and one to check its commands.
 */
#include "platform/profile/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Creates the folder on demand; an existing one is no error, so a test can call this first or
// repeatedly.
fs::path Dir() {
  fs::path d = ktr::SystemRoot() / "ini";
  fs::create_directories(d);
  return d;
}

// Replaces earlier content, which the deletion test relies on when it reuses its file. The length
// comes from the view, so zero bytes in UTF-16 text are written too, and the file is closed on
// return.
void WriteBytes(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Puts the byte order mark before the text, low byte first: "[" gives FF FE 5B 00. The body is
// copied by range because it contains zero bytes.
std::string Utf16File(std::u16string_view text) {
  const std::vector<BYTE> body = ktr::bytes::ToUtf16Le(text);
  return "\xFF\xFE" + std::string(body.begin(), body.end());
}

std::u16string W(const fs::path& p) { return ktr::Utf8ToWide(p.string()); }

// Cuts the buffer to the returned count, so a list keeps the null after its last name but loses
// the closing one. An empty result can mean an empty value, a missing key with the empty default,
// or an empty list; the last error has to tell them apart.
std::u16string GetW(const fs::path& file, const char16_t* app, const char16_t* key, const char16_t* def = u"",
                    DWORD size = 256) {
  std::u16string buf(size, u'\0');
  DWORD n = GetPrivateProfileStringW(app, key, def, buf.data(), size, W(file).c_str());
  buf.resize(n);
  return buf;
}

// Section, key and value are code page 932 here, but the file name is passed as the path's own
// bytes, in UTF-8.
std::string GetA(const fs::path& file, const char* app, const char* key, const char* def = "", DWORD size = 256) {
  std::string buf(size, '\0');
  DWORD n = GetPrivateProfileStringA(app, key, def, buf.data(), size, file.c_str());
  buf.resize(n);
  return buf;
}

}  // namespace

TEST(Profile, RoundTripInBothEncodings) {
  struct Case {
    const char* what;
    std::string initial;  // file bytes before the first write; empty: no file
  } cases[] = {
      {"new file (code page 932)", ""},
      {"code page 932 file", "; settings\r\n"},
      {"UTF-16LE file", Utf16File(u"; settings\r\n")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The number is the case's position in the array, giving rt0.ini to rt2.ini. This works
    // because c is a reference; the address of a copy would have no place in the array.
    fs::path file = Dir() / (std::string("rt") + std::to_string(&c - cases) + ".ini");
    // For the first case no file is made, so the first write below has to create it.
    if (!c.initial.empty()) WriteBytes(file, c.initial);
    const std::u16string name = W(file);
    ASSERT_TRUE(WritePrivateProfileStringW(u"印刷", u"プリンタ名", u"第１プリンタ", name.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"印刷", u"Copies", u"3", name.c_str()));
    // Half-width kana take one byte and full-width characters two in code page 932, so this value
    // covers both widths in one conversion.
    const std::string jpA = ktr::WideToAnsi(u"半角ｶﾅ と 全角");
    ASSERT_TRUE(WritePrivateProfileStringA("Other", "Text", jpA.c_str(), file.c_str()));
    // Replaces the value 3 but keeps the key as first spelled, which is why the expected text has
    // "Copies=4" and no "COPIES" line.
    ASSERT_TRUE(WritePrivateProfileStringW(u"印刷", u"COPIES", u"4", name.c_str()));  // same key, any case

    // Both forms read what both forms wrote.
    EXPECT_EQ(GetW(file, u"印刷", u"プリンタ名"), u"第１プリンタ");
    EXPECT_EQ(GetA(file, ktr::WideToAnsi(u"印刷").c_str(), ktr::WideToAnsi(u"プリンタ名").c_str()),
              ktr::WideToAnsi(u"第１プリンタ"));
    EXPECT_EQ(GetW(file, u"other", u"TEXT"), u"半角ｶﾅ と 全角");
    EXPECT_EQ(GetA(file, "Other", "Text"), jpA);
    EXPECT_EQ(GetPrivateProfileIntW(u"印刷", u"copies", 0, name.c_str()), 4u);

    // The file keeps its encoding, and the text is what Windows would write.
    std::string bytes = ktr::testing::ReadFile(file);
    // Sections and keys stand in the order in which they were first written. The same text is
    // expected in each case; just the encoding and the leading comment line differ.
    std::u16string expectedText = u"[印刷]\r\nプリンタ名=第１プリンタ\r\nCopies=4\r\n[Other]\r\nText=半角ｶﾅ と 全角\r\n";
    if (c.initial.empty()) {
      EXPECT_EQ(bytes, ktr::WideToAnsi(expectedText));
    } else if (c.initial[0] == '\xFF') {
      EXPECT_EQ(bytes, Utf16File(u"; settings\r\n" + expectedText));
    } else {
      EXPECT_EQ(bytes, "; settings\r\n" + ktr::WideToAnsi(expectedText));
    }
  }
}

TEST(Profile, ReadsNamesAndValuesAsWindowsDoes) {
  fs::path file = Dir() / "read.ini";
  // The lines mix CR LF, LF alone and CR alone, and repeat both a key and a section. Lookup stops
  // at the first match: "Name" gives "KTR 1" and not "second", and "Later" is not found because it
  // stands in the second [printer]. An opening quote without its partner stays part of the value.
  WriteBytes(file, ktr::WideToAnsi(u"; head comment\r\n"
                                   u"[ Printer ]\r\n"
                                   u"  Name  =  KTR 1  \r\n"
                                   u"Quoted=\"  with blanks  \"\r\n"
                                   u"Half=\"open\r\n"
                                   u";Name=commented\r\n"
                                   u"Empty=\r\n"
                                   u"Japanese=用紙\n"
                                   u"Name=second\r\n"
                                   u"[printer]\r\n"
                                   u"Later=x\r\n"
                                   u"[Ｆｕｌｌ]\r"
                                   u"key=full-width section\r\n"));
  struct Case {
    const char16_t* app;
    const char16_t* key;
    // Trailing blanks of a default are removed ("default  " comes back as "default"), and a null
    // default counts as empty.
    const char16_t* def;
    std::u16string expected;
    DWORD error;
  } cases[] = {
      {u"Printer", u"Name", u"d", u"KTR 1", ERROR_SUCCESS},
      {u"PRINTER", u"name", u"d", u"KTR 1", ERROR_SUCCESS},  // the first of two keys, the first of two sections
      {u"Printer", u"Quoted", u"d", u"  with blanks  ", ERROR_SUCCESS},
      {u"Printer", u"Half", u"d", u"\"open", ERROR_SUCCESS},
      {u"Printer", u"Empty", u"d", u"", ERROR_SUCCESS},
      {u"Printer", u"Japanese", u"d", u"用紙", ERROR_SUCCESS},  // a line ending in LF alone
      {u"Printer", u"Later", u"default  ", u"default", ERROR_FILE_NOT_FOUND},
      {u"Printer", u";Name", u"", u"", ERROR_FILE_NOT_FOUND},
      {u"Absent", u"Name", nullptr, u"", ERROR_FILE_NOT_FOUND},
      {u"ｆｕｌｌ", u"KEY", u"", u"full-width section", ERROR_SUCCESS},  // a line ending in CR alone
  };
  for (auto& c : cases) {
    // A marker that no case expects. A successful read must set ERROR_SUCCESS itself; leaving the
    // old code in place would fail the check.
    SetLastError(12345);
    EXPECT_EQ(GetW(file, c.app, c.key, c.def), c.expected) << ktr::WideToUtf8(c.key);
    EXPECT_EQ(GetLastError(), c.error) << ktr::WideToUtf8(c.key);
  }
  // A missing file looks to the caller like a missing key: the default and the same error code.
  EXPECT_EQ(GetW(Dir() / "absent.ini", u"Printer", u"Name", u"none"), u"none");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Profile, ListsSectionsKeysAndLines) {
  fs::path file = Dir() / "lists.ini";
  WriteBytes(file, "[One]\r\na=1\r\n; note\r\nB = \"2\"\r\nflag\r\n\r\n[Two]\r\n[Three]\r\nc=3\r\n");
  EXPECT_EQ(GetW(file, nullptr, nullptr), u"One\0Two\0Three\0"s);
  // Filled with x, so that the closing null checked below must have been written by the call.
  std::u16string buf(64, u'x');
  // The names with one null each take 4 + 4 + 6 = 14 units. The closing null is written but not
  // counted, so the next check looks at 15.
  EXPECT_EQ(GetPrivateProfileSectionNamesW(buf.data(), 64, W(file).c_str()), 14u);
  EXPECT_EQ(buf.substr(0, 15), u"One\0Two\0Three\0\0"s);
  // The comment and the blank line are left out, but "flag", a line without "=", counts as a key.
  EXPECT_EQ(GetW(file, u"one", nullptr), u"a\0B\0flag\0"s);
  // A section without keys and a section that doesn't exist give the same empty list.
  EXPECT_EQ(GetW(file, u"Two", nullptr), u"");
  EXPECT_EQ(GetW(file, u"Absent", nullptr), u"");
  EXPECT_EQ(GetA(file, nullptr, nullptr), "One\0Two\0Three\0"s);
  // Blanks around "=" are dropped, but the quotes stay, unlike in a read of the single value. The
  // count is 4 + 6 + 5 = 15, and unit 15 still held an x from the fill, so the closing null is
  // checked here too.
  DWORD n = GetPrivateProfileSectionW(u"One", buf.data(), 64, W(file).c_str());
  EXPECT_EQ(buf.substr(0, n + 1), u"a=1\0B=\"2\"\0flag\0\0"s);
}

TEST(Profile, SmallBuffersGetTheWindowsTruncation) {
  fs::path file = Dir() / "cut.ini";
  WriteBytes(file, ktr::WideToAnsi(u"[S]\r\nDigits=0123456789\r\nJapanese=日本語\r\n[Second]\r\n[Third]\r\n"));
  // For a single value the result alone doesn't show a cut: ten digits in 11 units give 10, a cut
  // to 10 units gives 9, both size - 1. For a list it does: the 16 units that fit give 15 (size -
  // 1), while a list cut to 10 gives 8 (size - 2), leaving room for two nulls.
  struct Case {
    const char* what;
    const char16_t* app;
    const char16_t* key;
    DWORD size;
    DWORD result;
    std::u16string buffer;  // the first `size` units
  } cases[] = {
      {"fits", u"S", u"Digits", 11, 10, u"0123456789\0"s},
      {"one short", u"S", u"Digits", 10, 9, u"012345678\0"s},
      {"tiny", u"S", u"Digits", 2, 1, u"0\0"s},
      {"only the terminator", u"S", u"Digits", 1, 0, u"\0"s},
      {"list fits", nullptr, nullptr, 16, 15, u"S\0Second\0Third\0\0"s},
      {"list cut", nullptr, nullptr, 10, 8, u"S\0Second\0\0"s},
      {"list cut in a name", nullptr, nullptr, 6, 4, u"S\0Se\0\0"s},
      {"key list cut", u"S", nullptr, 5, 3, u"Dig\0\0"s},
  };
  for (auto& c : cases) {
    // The whole buffer is compared, so a "#" left over shows a unit that the call didn't fill.
    std::u16string buf(c.size, u'#');
    DWORD n = GetPrivateProfileStringW(c.app, c.key, u"", buf.data(), c.size, W(file).c_str());
    EXPECT_EQ(n, c.result) << c.what;
    EXPECT_EQ(buf, c.buffer) << c.what;
  }
  // The ANSI form cuts before a double-byte character it cannot take whole.
  const std::string jp = ktr::WideToAnsi(u"日本語");  // 6 bytes
  // With size 6 there is room for 5 bytes, but the third character would need bytes 5 and 6. It is
  // left out, and its place and the end are filled with nulls: 4 bytes of text and 2 nulls.
  struct AnsiCase {
    DWORD size;
    std::string buffer;
  } ansi[] = {
      {7, jp + '\0'},
      {6, jp.substr(0, 4) + "\0\0"s},
      {5, jp.substr(0, 4) + '\0'},
      {4, jp.substr(0, 2) + "\0\0"s},
  };
  for (auto& c : ansi) {
    std::string buf(c.size, '#');
    DWORD n = GetPrivateProfileStringA("S", "Japanese", "", buf.data(), c.size, file.c_str());
    // The count stays size - 1 even when a character was dropped. For size 6 it is 5 although the
    // text has 4 bytes, so a caller that takes the count as the text length gets a null at the
    // end.
    EXPECT_EQ(n, c.size - 1) << c.size;
    EXPECT_EQ(buf, c.buffer) << c.size;
  }
}

TEST(Profile, DeletesKeysAndSections) {
  fs::path file = Dir() / "delete.ini";
  WriteBytes(file, "[Keep]\r\na=1\r\n[Drop]\r\n; its comment\r\nx=1\r\ny=2\r\n\r\n[Last]\r\nz=3\r\n");
  const std::u16string name = W(file);
  // Removing the last key leaves the empty section header in place.
  EXPECT_TRUE(WritePrivateProfileStringW(u"keep", u"A", nullptr, name.c_str()));
  // A null key takes the header and what follows up to the next header: the comment, both keys and
  // the blank line before [Last].
  EXPECT_TRUE(WritePrivateProfileStringW(u"drop", nullptr, nullptr, name.c_str()));
  // Deleting a key or section that isn't there succeeds and leaves the text as it was.
  EXPECT_TRUE(WritePrivateProfileStringW(u"Last", u"absent", nullptr, name.c_str()));
  EXPECT_TRUE(WritePrivateProfileStringW(u"Absent", nullptr, nullptr, name.c_str()));
  EXPECT_EQ(ktr::testing::ReadFile(file), "[Keep]\r\n[Last]\r\nz=3\r\n");

  // A new key goes after the section's last key, before its blank lines.
  WriteBytes(file, "[A]\r\nx=1\r\n\r\n[B]\r\n");
  // The section is found as "a", and its header keeps the spelling "[A]".
  EXPECT_TRUE(WritePrivateProfileStringA("a", "y", "2", file.c_str()));
  EXPECT_EQ(ktr::testing::ReadFile(file), "[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\n");

  // Success here means that the key or section is absent afterwards, so there is no need for a
  // file.
  fs::path none = Dir() / "never.ini";
  EXPECT_TRUE(WritePrivateProfileStringW(u"S", u"K", nullptr, W(none).c_str()));
  EXPECT_TRUE(WritePrivateProfileStringW(u"S", nullptr, nullptr, W(none).c_str()));
  EXPECT_FALSE(fs::exists(none)) << "deleting from a missing file creates none";
}

TEST(Profile, IntegersAsWindowsParsesThem) {
  fs::path file = Dir() / "int.ini";
  WriteBytes(file, "[N]\r\na=42\r\nb= -5 \r\nc=0x1F\r\nd=55zz\r\ne=zz\r\nf=\r\ng=\"7\"\r\nh=4294967295\r\n");
  // Negative numbers wrap in the unsigned result: -5 comes back as 4294967291, and a default of -1
  // as 4294967295. "h" shows that a value too big for INT still fits. An empty value ("f") gives
  // the default 9, but text that isn't a number ("e") gives 0.
  struct Case {
    const char* key;
    INT def;
    UINT expected;
  } cases[] = {
      {"a", 9, 42},  {"b", 9, static_cast<UINT>(-5)}, {"c", 9, 31}, {"d", 9, 55}, {"e", 9, 0},
      {"f", 9, 9},   {"g", 9, 7},  {"h", 9, 4294967295u}, {"absent", -1, static_cast<UINT>(-1)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(GetPrivateProfileIntA("N", c.key, c.def, file.c_str()), c.expected) << c.key;
    std::u16string key = ktr::AnsiToWide(c.key);
    EXPECT_EQ(GetPrivateProfileIntW(u"n", key.c_str(), c.def, W(file).c_str()), c.expected) << c.key;
  }
}

TEST(Profile, FileNamesAndRefusedNames) {
  // A name without a folder is in the Windows folder; a Windows path is mapped.
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"K", u"v", u"ktrtest.ini"));
  EXPECT_EQ(ktr::testing::ReadFile(ktr::DrivesDir() / "c" / "Windows" / "ktrtest.ini"), "[S]\r\nK=v\r\n");
  EXPECT_EQ(ktr::profile::ProfilePath("ktrtest.ini"), ktr::DrivesDir() / "c" / "Windows" / "ktrtest.ini");
  // The write creates the file but not its folder, so the folder must be there first; the last
  // check of this test shows the failure.
  fs::create_directories(ktr::DrivesDir() / "c" / "KTR");
  ASSERT_TRUE(WritePrivateProfileStringA("S", "K", "w", "C:\\KTR\\x.ini"));
  EXPECT_EQ(ktr::testing::ReadFile(ktr::DrivesDir() / "c" / "KTR" / "x.ini"), "[S]\r\nK=w\r\n");

  fs::path file = Dir() / "refused.ini";
  const std::u16string name = W(file);
  // Gives the file known content, so that the comparison after the loop shows whether a refused
  // write changed it.
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"K", u"v", name.c_str()));
  // The first value would add a section of its own if it were written as it stands. A section name
  // of blanks is empty once trimmed, so it is refused like a null one.
  struct Case {
    const char* what;
    const char16_t *app, *key, *value;
  } cases[] = {
      {"line break in value", u"S", u"K", u"v\r\n[Evil]\r\nx=1"},
      {"line break in key", u"S", u"K\nX", u"v"},
      {"= in key", u"S", u"K=X", u"v"},
      {"] in section", u"S]x", u"K", u"v"},
      {"empty section", u"  ", u"K", u"v"},
      {"no section", nullptr, u"K", u"v"},
  };
  for (auto& c : cases) {
    // Clears the code left by the previous case, so the one checked below comes from this call.
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringW(c.app, c.key, c.value, name.c_str())) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }
  EXPECT_EQ(ktr::testing::ReadFile(file), "[S]\r\nK=v\r\n");
  EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"K", u"v", W(Dir() / "no" / "such.ini").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(Profile, WritersInSeveralProcessesLoseNothing) {
  // Keys per writer. Two children and this process write 60 each, so 180 keys must be in the file
  // at the end.
  constexpr int kEach = 60;
  fs::path file = Dir() / "shared.ini";
  // Builds one "set" command with 60 pairs, such as a0=0 to a59=59. The prefixes keep the writers'
  // keys apart, so a missing key means that one writer overwrote another's update.
  auto pairs = [](const char* prefix) {
    std::vector<std::string> args{"set", (Dir() / "shared.ini").string(), "Shared"};
    for (int i = 0; i < kEach; ++i) args.push_back(prefix + std::to_string(i) + "=" + std::to_string(i));
    return args;
  };
  const auto tool = ktr::testing::BinDir() / "ktrini";
  // Both children are started without waiting, so that they can run while the loop below writes.
  ktr::testing::Child a(tool, pairs("a"));
  ktr::testing::Child b(tool, pairs("b"));
  for (int i = 0; i < kEach; ++i) {
    std::u16string key = ktr::Utf8ToWide("c" + std::to_string(i)), value = ktr::Utf8ToWide(std::to_string(i));
    // One call for each key, so this process reads, changes and replaces the file 60 times, giving
    // many chances to collide with the children.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Shared", key.c_str(), value.c_str(), W(file).c_str()));
  }
  // Both writers must have finished before the file is read, or keys still to come would look
  // lost.
  auto ra = a.Wait();
  auto rb = b.Wait();
  ASSERT_EQ(ra.exitCode, 0) << ra.err;
  ASSERT_EQ(rb.exitCode, 0) << rb.err;
  for (const char* prefix : {"a", "b", "c"}) {
    for (int i = 0; i < kEach; ++i) {
      std::string key = prefix + std::to_string(i);
      // A missing key gives the default -1, read as 4294967295, which can't equal an index from 0
      // to 59.
      EXPECT_EQ(GetPrivateProfileIntA("Shared", key.c_str(), -1, file.c_str()), static_cast<UINT>(i)) << key;
    }
  }
  // Looks through the whole shared folder, so a temporary file left there by another test's write
  // would be found as well.
  for (auto& entry : fs::directory_iterator(Dir()))
    EXPECT_EQ(entry.path().filename().string().find(".~"), std::string::npos) << "no temporary file is left";
}

TEST(ProfileTool, ReadsAndWritesFromTheCommandLine) {
  const auto tool = ktr::testing::BinDir() / "ktrini";
  const std::string file = (Dir() / "tool.ini").string();
  auto run = [&](std::vector<std::string> args) { return ktr::testing::RunProgram(tool, args); };
  // The arguments are UTF-8, but the new file is code page 932, so the comparison of the bytes
  // below also checks the conversion. Several pairs can be given in one command.
  ASSERT_EQ(run({"set", file, "表示", "色=青", "Size=12"}).exitCode, 0);
  ASSERT_EQ(run({"set", file, "Other", "x=1"}).exitCode, 0);
  EXPECT_EQ(ktr::testing::ReadFile(file), ktr::WideToAnsi(u"[表示]\r\n色=青\r\nSize=12\r\n[Other]\r\nx=1\r\n"));
  // Names and lines are printed one to a line in file order, and converted back to UTF-8.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"get", file, "表示", "色"}, "青\n"},
      {{"get", file, "表示", "absent", "fallback"}, "fallback\n"},
      {{"keys", file, "表示"}, "色\nSize\n"},
      {{"sections", file}, "表示\nOther\n"},
      {{"section", file, "表示"}, "色=青\nSize=12\n"},
  };
  for (auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  // The key is matched without regard to case; without a key argument, as in the next command, the
  // whole section goes.
  EXPECT_EQ(run({"delete", file, "表示", "size"}).exitCode, 0);
  EXPECT_EQ(run({"delete", file, "other"}).exitCode, 0);
  EXPECT_EQ(ktr::testing::ReadFile(file), ktr::WideToAnsi(u"[表示]\r\n色=青\r\n"));
  // A pair without "=" is a wrong command line (2), while a well-formed command whose target
  // folder is missing fails when it writes (1).
  EXPECT_EQ(run({"set", file, "S", "no-equals"}).exitCode, 2);
  EXPECT_EQ(run({"set", (Dir() / "missing" / "x.ini").string(), "S", "k=v"}).exitCode, 1);
}
