// The wide trace writer: the file's first lines, the record headers and
// dumps, the log modes, the names it refuses, the rotation, and two
// processes writing one file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kpntc/wtrace.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/ipc/named_mutex.h"
#include "platform/sync/sync.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"

namespace ktr::wtrace {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

// The tests reach the writer through these Windows names; Path gives the place where the file can
// be read back.
const std::u16string kFolder = u"C:\\KTR\\Trace";
const std::u16string kFile = u"C:\\KTR\\Trace\\pntc.log";

fs::path Path(const std::u16string& windows) { return MapWindowsPath(windows); }

// The file as text (after its byte-order mark, which must be there).
std::u16string ReadWide(const std::u16string& windows) {
  const std::string raw = testing::ReadFile(Path(windows));
  // A missing mark yields a text that matches no expected content, so the comparing test fails
  // instead of reading shifted characters.
  if (raw.size() < 2 || static_cast<BYTE>(raw[0]) != 0xFF || static_cast<BYTE>(raw[1]) != 0xFE) return u"<no BOM>";
  std::u16string t;
  for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
    t.push_back(static_cast<char16_t>(static_cast<BYTE>(raw[i]) | (static_cast<BYTE>(raw[i + 1]) << 8)));
  return t;
}

std::string Narrow(const std::u16string& t) { return WideToUtf8(t); }

class WideTrace : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(Path(kFolder)); }
  // Size 0 counts as 512 units, and the fixed thread id 0x2a is what the header shows as 0000002a.
  static void Text(const std::u16string& text, DWORD kind = kText, DWORD mode = 2, DWORD size = 0,
                   const std::u16string& file = kFile) {
    WriteTrcTextW(mode, file, size, text, kind, 0x2a);
  }
};

TEST_F(WideTrace, ANewFileStartsWithItsMarkAndTheVersionLineThenEachRecordWithItsHeader) {
  Text(u"Socket connect error: Error=10061\r\n");
  const std::string text = Narrow(ReadWide(kFile));
  const std::string version = Narrow(VersionLine());
  ASSERT_FALSE(version.empty());
  EXPECT_LE(VersionLine().size(), 158u);
  // A backslash goes before each metacharacter of the version text, so its dots and parentheses
  // stand for themselves. regex_match must consume the whole text, so a stray character anywhere
  // fails too.
  const std::regex record(
      std::regex_replace(version, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "\r\n>STRING    \\(0000002a\\) : (Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "\\d\\d \\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3}\r\nSocket connect error: Error=10061\r\n");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
}

TEST_F(WideTrace, RecordsWithoutHeaderWriteNeitherHeaderNorTimeNorVersionLine) {
  // Both kinds lie in the no-header bits 0x18 and in the text bits 0x19. The new file still gets
  // its byte-order mark, which ReadWide needs.
  Text(u"plain\r\n", kBareText);
  Text(u"more\r\n", kBareText2);
  EXPECT_EQ(ReadWide(kFile), u"plain\r\nmore\r\n");
}

TEST_F(WideTrace, TheHeaderFollowsTheKindAndOnlyTextKindsWriteText) {
  // The header index is the low byte plus the third byte: 0x10002 gives 2 + 1 = 3, the mail-read
  // header. A sum over 5 falls back to the dump header, so 0x20005 (5 + 2 = 7) has that header but
  // still writes text, because its bit 0 is set.
  const struct {
    DWORD kind;
    const char* header;
    bool text;
  } cases[] = {{kText, ">STRING    ", true},     {kMailWrite, ">MAIL-WRITE", false},
               {kMailRead, ">MAIL-READ ", false},  {kMscpSend, ">MSCP-SEND ", false},
               {kMscpRecv, ">MSCP-RECV ", false},  {0, ">HEXDUMP   ", false},
               {6, ">HEXDUMP   ", false},          {0x20005, ">HEXDUMP   ", true}};
  for (const auto& c : cases) {
    const std::u16string file = u"C:\\KTR\\Trace\\kind" + Utf8ToWide(std::to_string(c.kind)) + u".log";
    Text(u"AB", c.kind, 2, 0, file);
    const std::string t = Narrow(ReadWide(file));
    const std::size_t lineEnd = t.find("\r\n");
    ASSERT_NE(lineEnd, std::string::npos);
    const std::string afterVersion = t.substr(lineEnd + 2);
    EXPECT_EQ(afterVersion.substr(0, 11), c.header) << c.kind;
    const std::size_t body = afterVersion.find("\r\n") + 2;
    if (c.text) {
      EXPECT_EQ(afterVersion.substr(body), "AB") << c.kind;
    } else {
      // The two characters as their four bytes; the rest of the line blanks and dots.
      EXPECT_EQ(afterVersion.substr(body), "0 . . . 4 . . . 8 . . . C . . .    ASCII...........\r\n41004200" +
                                               std::string(26, ' ') + "*A.B." + std::string(12, '.') + "*\r\n")
          << c.kind;
    }
  }
}

TEST_F(WideTrace, LogModeOneCutsDumpsTo64BytesButNeverTexts) {
  Bytes packet(100);
  // The cycle of 26 letters makes the last line predictable: byte 96 is 0x41 + 96 % 26 = 0x53, the
  // letter S.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<BYTE>(0x41 + i % 26);
  // 100 bytes make six full lines of 16 and one of 4; cut to 64 bytes they make four.
  const struct {
    DWORD mode;
    std::size_t lines;
  } cases[] = {{1, 4}, {2, 7}, {3, 7}};
  for (const auto& c : cases) {
    const std::u16string file = u"C:\\KTR\\Trace\\mode" + Utf8ToWide(std::to_string(c.mode)) + u".log";
    WriteTrcLogW(c.mode, file, 0, packet, kMscpSend, 1);
    const std::string t = Narrow(ReadWide(file));
    const std::size_t ruler = t.find("0 . . . 4");
    ASSERT_NE(ruler, std::string::npos);
    const std::string dump = t.substr(ruler);
    std::vector<std::string> lines;
    // Steps from one CR LF to the next, so the dump must end with CR LF. An empty line at the end
    // would be counted too, so the count also proves that DumpOf took it off.
    for (std::size_t at = dump.find("\r\n") + 2; at < dump.size(); at = dump.find("\r\n", at) + 2)
      lines.push_back(dump.substr(at, dump.find("\r\n", at) - at));
    ASSERT_EQ(lines.size(), c.lines) << "mode " << c.mode;
    EXPECT_EQ(lines[0], "4142434445464748494a4b4c4d4e4f50  *ABCDEFGHIJKLMNOP*");
    // 32 hex digits or blanks, two blanks, and 16 characters between asterisks: 32 + 2 + 18 = 52,
    // for a short last line as well.
    for (const auto& l : lines) EXPECT_EQ(l.size(), 52u) << "54 characters with CR LF";
    if (c.lines == 7) {
      EXPECT_EQ(lines[6], "53545556" + std::string(26, ' ') + "*STUV" + std::string(12, '.') + "*");
    }
  }
  const std::u16string longText(3000, u'x');
  Text(longText, kText, 1, 0, u"C:\\KTR\\Trace\\text.log");
  const std::u16string t = ReadWide(u"C:\\KTR\\Trace\\text.log");
  EXPECT_EQ(t.size() - t.find(u"xxx"), kMaxTextChars) << "a text record is never cut by mode 1, only at 2,048";
}

TEST_F(WideTrace, NothingIsWrittenWithModeZeroOrANameOutOfBounds) {
  Text(u"x", kText, 0);
  EXPECT_FALSE(fs::exists(Path(kFile)));
  WriteTrcTextW(2, u"", 0, u"x", kText, 1);
  // A name of 227 characters is refused without touching its mutex: with
  // the mutex held elsewhere the call still returns.
  const std::u16string over = kFolder + u"\\" + std::u16string(227 - kFolder.size() - 1, u'n');
  // The folder's 12 characters and the backslash leave 226 - 12 - 1 = 213 for the name, the
  // longest that is still taken.
  const std::u16string fits = kFolder + u"\\" + std::u16string(226 - kFolder.size() - 1, u'f');
  ASSERT_EQ(over.size(), 227u);
  NamedMutex held = NamedMutex::Create(MutexName(over), true);
  ASSERT_TRUE(held.Valid());
  // On another thread, because a Windows mutex lets the thread that owns it acquire it again,
  // which would hide a wait.
  auto call = std::async(std::launch::async, [&] { Text(u"x", kText, 2, 0, over); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(fs::exists(Path(over)));
  held.Release();
  Text(u"x", kText, 2, 0, fits);
  EXPECT_TRUE(fs::exists(Path(fits)));
}

TEST_F(WideTrace, AFileAtItsLimitMovesToItsOldNameBeforeTheNextRecord) {
  // Size 0 counts as 512: the limit is 512 x 512 - 128 = 262,016 bytes.
  const struct {
    // One byte below the limit the record is still appended, though it carries the file past the
    // limit; at the limit the file moves first.
    std::size_t size;
    bool rotated;
  } cases[] = {{262015, false}, {262016, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove(Path(u"C:\\KTR\\Trace\\pntc.old"));
    {
      // The fill has no byte-order mark, and the writer adds one to an empty file only, so the
      // case without rotation is judged by size.
      std::ofstream f(Path(kFile), std::ios::binary | std::ios::trunc);
      const std::string fill(c.size, 'z');
      f.write(fill.data(), static_cast<std::streamsize>(fill.size()));
    }
    Text(u"after\r\n", kText, 2, 0);
    EXPECT_EQ(fs::exists(Path(u"C:\\KTR\\Trace\\pntc.old")), c.rotated);
    if (c.rotated) {
      // An unchanged size proves that the record did not go into the old file before the move.
      EXPECT_EQ(fs::file_size(Path(u"C:\\KTR\\Trace\\pntc.old")), c.size);
      const std::u16string fresh = ReadWide(kFile);
      EXPECT_EQ(fresh.substr(0, VersionLine().size()), VersionLine());
      EXPECT_NE(fresh.find(u"after\r\n"), std::u16string::npos);
    } else {
      EXPECT_GT(fs::file_size(Path(kFile)), c.size);
    }
  }
}

TEST_F(WideTrace, TheOldNameReplacesTheExtensionAndANameWithoutBackslashStays) {
  // In the third name the only dot is in the folder, so it starts no extension and ".old" goes to
  // the end.
  const struct {
    std::u16string name;
    std::u16string old;
  } cases[] = {{u"C:\\KTR\\Trace\\a.log", u"C:\\KTR\\Trace\\a.old"},
               {u"C:\\KTR\\Trace\\b", u"C:\\KTR\\Trace\\b.old"},
               {u"C:\\KTR\\Trace.d\\c", u"C:\\KTR\\Trace.d\\c.old"}};
  for (const auto& c : cases) {
    fs::create_directories(Path(c.name).parent_path());
    // An older file is put in the way, so that the move has to replace it.
    std::ofstream(Path(c.old)) << "older";
    std::ofstream(Path(c.name)) << "current";
    EXPECT_TRUE(RotateLogW(c.name)) << Narrow(c.name);
    EXPECT_FALSE(fs::exists(Path(c.name)));
    EXPECT_EQ(testing::ReadFile(Path(c.old)), "current") << "the older file was deleted first";
  }
  // A name without "\" is not rotated, and a full file of that name takes no more records.
  const fs::path plain = fs::current_path() / "plain.log";
  {
    // Exactly the limit for size 0. Without a backslash the rotation is off, so OpenForRecord
    // closes the file and drops the record.
    std::ofstream f(plain, std::ios::binary);
    f << std::string(262016, 'z');
  }
  EXPECT_FALSE(RotateLogW(u"plain.log"));
  Text(u"x", kText, 2, 0, u"plain.log");
  EXPECT_EQ(fs::file_size(plain), 262016u);
  EXPECT_FALSE(fs::exists(fs::current_path() / "plain.old"));
  fs::remove(plain);
}

TEST_F(WideTrace, TwoProcessesWritingOneFileNeverInterleaveARecord) {
  constexpr int kRecords = 150;
  const std::string file = WideToUtf8(kFile);
  // Both children start before either is waited for, so that their writes can overlap.
  testing::Child a(testing::TestProgramDir() / "ktrwtrace_writer", {file, "A", std::to_string(kRecords)});
  testing::Child b(testing::TestProgramDir() / "ktrwtrace_writer", {file, "B", std::to_string(kRecords)});
  ASSERT_EQ(a.Wait().exitCode, 0);
  ASSERT_EQ(b.Wait().exitCode, 0);
  const std::u16string text = ReadWide(kFile);
  const std::u16string header = u">STRING    (";
  std::size_t at = text.find(header);
  ASSERT_NE(at, std::u16string::npos);
  // One version line for both writers: the check that finds the file empty runs under the mutex,
  // so the second writer sees what the first has written.
  EXPECT_EQ(text.substr(0, at), VersionLine() + u"\r\n");
  int count[2] = {0, 0};
  while (at != std::u16string::npos) {
    const std::size_t next = text.find(header, at + 1);
    // A record runs from its header to the next one. The writer passes its letter as the thread
    // id, so A appears as 00000041.
    const std::u16string rec = text.substr(at, next == std::u16string::npos ? std::u16string::npos : next - at);
    // ">STRING    (000000XX) : <time>\r\n" then 300 letters of the writer whose id is XX.
    const char16_t letter = rec.substr(header.size(), 8) == u"00000041" ? u'A' : u'B';
    const std::size_t body = rec.find(u"\r\n") + 2;
    EXPECT_EQ(rec.substr(body), std::u16string(300, letter) + u"\r\n") << "a record split by another writer's";
    ++count[letter == u'A' ? 0 : 1];
    at = next;
  }
  // Full counts prove that no record was lost. The 300 records of about 700 bytes stay far below
  // the limit for the writer's size of 4000, so no rotation takes any away.
  EXPECT_EQ(count[0], kRecords);
  EXPECT_EQ(count[1], kRecords);
}

}  // namespace
}  // namespace ktr::wtrace
