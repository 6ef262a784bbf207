/*
 * Checks the trace writer by comparing whole files byte for byte, which works because the
 * fixture's clock stands still at Wed Dec 16 2026 13:20:28:123. A test picks the mode with TrcOn
 * and the flags with PrivateFunc, sends records through TrcOut and reads the file back without its
 * first line. Covered are texts, formats, dumps, rotation, file permissions and how long the file
 * stays open between records. The last tests turn to error events, time stamps and the listing of
 * a file's access rights.
 */
#include "mon-lib/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mon-lib/tests/port_fixture.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/eventlog/eventlog.h"

namespace fs = std::filesystem;
using namespace ktr::mon;
using ktr::testing::ReadFile;

namespace {

const std::string kFirstLine = "Win Ver=6.2.9200[x64], SP=0.0, Type=1, Suite=0x0100, NX=V00L00 \r\n";
// 53 bytes with its line end; a data line under it has 32 hex digits, two blanks and 16 characters
// between asterisks, 54 bytes with its line end.
const std::string kRuler = "0 . . . 4 . . . 8 . . . C . . .    ASCII...........\r\n";

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyText(tp.ps.TrcFile, 260, u"C:\\KTR\\GR01\\KTRTRC.LOG");
    file = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\GR01\\KTRTRC.LOG"));
    fs::create_directories(file.parent_path());
  }
  // Fails the test when the system line is missing, so each comparison of a body also proves that
  // a new file starts with that line. A test that reuses the path has to delete the file first to
  // get it again.
  std::string Body() {
    std::string all = ReadFile(file);
    EXPECT_EQ(all.substr(0, kFirstLine.size()), kFirstLine);
    return all.size() >= kFirstLine.size() ? all.substr(kFirstLine.size()) : all;
  }
  ktr::montest::GoldenClock clock;
  ktr::montest::TestPort tp;
  fs::path file;
};

TEST_F(TraceTest, TextAndFormatRecordsCarryTheShortTimeStampAfterThe33Columns) {
  tp.ps.TrcOn = 3;
  TrcOut(&tp.port, Pad33("ClosePort is called").c_str());
  // The four characters of %04d become four digits, so the padding written into the format still
  // ends at column 33.
  std::string fmt = "StartDocPort:%04d                ";
  TrcOut(&tp.port, fmt.c_str(), 0, TrcKind::Format, 1);
  TrcOut(&tp.port, Pad33("EndKlor ").c_str(), 0, TrcKind::NoStamp, 0);
  TrcOut(&tp.port, "StartKlor x", 0, TrcKind::LongStamp, 0);
  EXPECT_EQ(Body(),
            "ClosePort is called              13:20:28:123\r\n"
            "StartDocPort:0001                13:20:28:123\r\n"
            "EndKlor                          \r\n"
            "StartKlor xWed Dec 16 2026 13:20:28:123\r\n");
}

TEST_F(TraceTest, DumpsOf0And5And17BytesUnderTheRuler) {
  tp.ps.TrcOn = 3;
  const unsigned char five[] = {0x41, 0x53, 0x47, 0x4E, 0x00};
  unsigned char seventeen[17];
  // Bytes 0x30 to 0x3F fill the first row, and the 17th, a blank, starts the second, where it is
  // shown as a dot like an unprintable byte.
  for (int i = 0; i < 17; ++i) seventeen[i] = static_cast<unsigned char>(0x30 + i);
  seventeen[16] = 0x20;
  TrcOut(&tp.port, five, 0, TrcKind::Dump, 0);
  TrcOut(&tp.port, five, 5, TrcKind::Dump, 0);
  TrcOut(&tp.port, seventeen, 17, TrcKind::Dump, 0);
  // Five bytes give 10 hex digits, filled up with 22 blanks to 32. Of the 12 dots after ASGN, one
  // is the zero byte and 11 are unused columns.
  EXPECT_EQ(Body(), kRuler + "\r\n" +  // 0 bytes under TrcOn 3: ruler and the empty line
                        kRuler + "4153474e00" + std::string(22, ' ') + "  *ASGN" + std::string(12, '.') + "*\r\n\r\n" +
                        kRuler + "303132333435363738393a3b3c3d3e3f  *0123456789:;<=>?*\r\n" + "20" +
                        std::string(30, ' ') + "  *" + std::string(16, '.') + "*\r\n\r\n");
}

TEST_F(TraceTest, ZeroLengthDumpShowsTheCutLength) {
  struct Case {
    DWORD trcOn, privateFunc;
    std::size_t lines;
  };
  // A dump line shows 16 bytes, so 4 lines mean a cut at 64 bytes and 8 lines a cut at 128.
  const Case cases[] = {{1, 0x0000, 4}, {1, 0x0800, 8}, {2, 0x1000, 4}};
  // Although the length passed is 0, up to 128 bytes are read from here, so the buffer must be
  // that large.
  std::vector<unsigned char> data(128, 0x41);
  for (const Case& c : cases) {
    fs::remove(file);
    tp.ps.TrcOn = c.trcOn;
    tp.ps.PrivateFunc = c.privateFunc;
    TrcOut(&tp.port, data.data(), 0, TrcKind::Dump, 0);
    CloseTraceFile(&tp.port);
    std::string body = Body();
    std::size_t dataLines = 0;
    // Each hit jumps to the end of its line, so a line full of 41s counts once.
    for (std::size_t pos = 0; (pos = body.find("41414141", pos)) != std::string::npos; pos = body.find('\n', pos))
      ++dataLines;
    EXPECT_EQ(dataLines, c.lines) << "TrcOn " << c.trcOn << " PrivateFunc " << c.privateFunc;
  }
}

TEST_F(TraceTest, ModesAndFlagsThatWriteNothing) {
  struct Case {
    DWORD trcOn, privateFunc;
  };
  // The cases are mode 2 without its 0x1000 flag, tracing off, an unknown mode, and mode 1 with
  // 0x0600, which drops texts and dumps alike. Not even the first line may be written, as the file
  // must not come into being.
  for (Case c : {Case{2, 0}, Case{0, 0x1000}, Case{4, 0x1000}, Case{1, 0x0600}}) {
    tp.ps.TrcOn = c.trcOn;
    tp.ps.PrivateFunc = c.privateFunc;
    TrcOut(&tp.port, Pad33("ClosePort is called").c_str());
    TrcOut(&tp.port, "ABCDEFGH", 8, TrcKind::Dump, 0);
    EXPECT_FALSE(fs::exists(file)) << c.trcOn << "/" << c.privateFunc;
  }
}

TEST_F(TraceTest, DumpsOnlyFlagDropsTextsAndStampsEachDump) {
  tp.ps.TrcOn = 1;
  tp.ps.PrivateFunc = 0x0200;
  TrcOut(&tp.port, Pad33("ClosePort is called").c_str());
  TrcOut(&tp.port, "AB", 2, TrcKind::Dump, 0);
  CloseTraceFile(&tp.port);
  // A dump has no stamp of its own; under this flag the stamp gets a line before the ruler, to
  // give the time that the dropped texts would have shown.
  EXPECT_EQ(Body(), "13:20:28:123\r\n" + kRuler + "4142" + std::string(28, ' ') + "  *AB" + std::string(14, '.') +
                        "*\r\n\r\n");
}

TEST_F(TraceTest, LongTextIsCutTo509BytesAndLineFeedsBecomeCrLf) {
  tp.ps.TrcOn = 3;
  std::string longText(600, 'x');
  TrcOut(&tp.port, longText.c_str());
  TrcOut(&tp.port, "one\ntwo\nthree");
  // The 509 bytes cover text and stamp: 509 less the 12 of the stamp leaves 497. The line end is
  // added on top.
  EXPECT_EQ(Body(), std::string(497, 'x') + "13:20:28:123\r\n" + "one\r\ntwo\r\nthree13:20:28:123\r\n");
}

TEST_F(TraceTest, FormatOf245CharactersOrMoreIsWrittenUnconvertedAndCut) {
  tp.ps.TrcOn = 3;
  // 304 characters are over the limit, so %04d stays as it is and 255 characters are kept. The
  // second format has 244 and is converted to 0007 and the rest.
  std::string format = "%04d" + std::string(300, 'y');
  TrcOut(&tp.port, format.c_str(), 0, TrcKind::Format, 7);
  std::string shortFormat = "%04d" + std::string(240, 'y');
  TrcOut(&tp.port, shortFormat.c_str(), 0, TrcKind::Format, 7);
  EXPECT_EQ(Body(), format.substr(0, 255) + "13:20:28:123\r\n" + "0007" + std::string(240, 'y') + "13:20:28:123\r\n");
}

TEST_F(TraceTest, RotatesAtTheSizeLimitBeforeTheRecord) {
  struct Case {
    DWORD trcSize;
    std::uint64_t limit;
  };
  // The size counts blocks of 512 bytes, less 128 bytes: 1 gives 384, 512 gives 262,016, and 0 is
  // taken as 512.
  const Case cases[] = {{0, 512ull * 512 - 128}, {1, 384}, {512, 512ull * 512 - 128}, {5120, 5120ull * 512 - 128}};
  const fs::path old = file.parent_path() / "KTRTRC.OLD";
  for (const Case& c : cases) {
    tp.ps.TrcOn = 3;
    tp.ps.TrcSize = c.trcSize;
    // One byte below the limit the record is still appended, 33 + 12 + 2 = 47 bytes, even though
    // the file then passes the limit. At the limit the file is moved away first.
    for (std::uint64_t size : {c.limit - 1, c.limit}) {
      fs::remove(old);
      { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, 'p'); }
      TrcOut(&tp.port, Pad33("ClosePort is called").c_str());
      if (size < c.limit) {
        EXPECT_FALSE(fs::exists(old)) << c.trcSize;
        EXPECT_EQ(fs::file_size(file), size + 47) << c.trcSize;
      } else {
        ASSERT_TRUE(fs::exists(old)) << c.trcSize;
        EXPECT_EQ(fs::file_size(old), size);
        EXPECT_EQ(ReadFile(file), kFirstLine + "ClosePort is called              13:20:28:123\r\n");
      }
    }
  }
}

// A port's trace holds the job data it dumps: the file it makes, and the
// one after a rotation, are readable and writable by the spooler's account alone.
TEST_F(TraceTest, ANewTraceFileIsTheSpoolersAccountsAlone) {
  tp.ps.TrcOn = 3;
  TrcOut(&tp.port, Pad33("OpenPort is called").c_str());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(512 * 512, 'p'); }
  TrcOut(&tp.port, Pad33("ClosePort is called").c_str());
  ASSERT_TRUE(fs::exists(file.parent_path() / "KTRTRC.OLD"));
  // The file was made anew after the rotation, so the permissions have to be set again and not
  // just on the first file.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The rotated file takes ".OLD" in place of the extension of the file's own
// name (a dot in a folder name is no extension).
TEST_F(TraceTest, TheRotatedFileReplacesTheExtensionOfTheLastComponentOnly) {
  struct Case {
    std::u16string path, old;
  };
  // The second case has its only dot in the folder name, so .OLD is appended; the third loses only
  // what follows its last dot.
  const Case cases[] = {{u"C:\\a\\KTRTRC.LOG", u"C:\\a\\KTRTRC.OLD"},
                        {u"C:\\a.b\\TRACE", u"C:\\a.b\\TRACE.OLD"},
                        {u"C:\\a\\x.y.z", u"C:\\a\\x.y.OLD"}};
  tp.ps.TrcOn = 3;
  tp.ps.TrcSize = 1;  // rotation at 384 bytes
  for (const Case& c : cases) {
    const fs::path path = ktr::MapWindowsPath(std::u16string_view(c.path));
    const fs::path old = ktr::MapWindowsPath(std::u16string_view(c.old));
    fs::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(384, 'p'); }
    CopyText(tp.ps.TrcFile, 260, c.path);
    TrcOut(&tp.port, Pad33("ClosePort is called").c_str());
    ASSERT_TRUE(fs::exists(old)) << ktr::WideToUtf8(c.old);
    EXPECT_EQ(fs::file_size(old), 384u) << ktr::WideToUtf8(c.old);
    EXPECT_EQ(ReadFile(path), kFirstLine + "ClosePort is called              13:20:28:123\r\n");
  }
}

TEST_F(TraceTest, StartKlorKeepsTheFileOpenUntilEndKlor) {
  tp.ps.TrcOn = 1;
  tp.ps.PrivateFunc = 0x0100;
  // An ordinary text with no file held open is written and the file closed again; it takes the
  // StartKlor text to hold it.
  TrcOut(&tp.port, Pad33("Called OpenPort").c_str());
  EXPECT_EQ(tp.port.TraceFile, nullptr);
  TrcOut(&tp.port, "StartKlor line", 0, TrcKind::LongStamp, 0);
  EXPECT_NE(tp.port.TraceFile, nullptr);
  TrcOut(&tp.port, "AB", 2, TrcKind::Dump, 0);
  EXPECT_NE(tp.port.TraceFile, nullptr);
  // The EndKlor text itself still goes into the held file, which is closed after it. The dump that
  // follows opens the file for itself alone.
  TrcOut(&tp.port, Pad33("EndKlor ").c_str(), 0, TrcKind::NoStamp, 0);
  EXPECT_EQ(tp.port.TraceFile, nullptr);
  TrcOut(&tp.port, "CD", 2, TrcKind::Dump, 0);
  EXPECT_EQ(tp.port.TraceFile, nullptr);
  std::string body = Body();
  EXPECT_NE(body.find("EndKlor                          \r\n"), std::string::npos);
  EXPECT_NE(body.find("4344"), std::string::npos);
}

TEST_F(TraceTest, Mode2WithoutFlagClosesAKeptFileAtEndKlor) {
  tp.ps.TrcOn = 1;
  tp.ps.PrivateFunc = 0x0100;
  TrcOut(&tp.port, "StartKlor line", 0, TrcKind::LongStamp, 0);
  ASSERT_NE(tp.port.TraceFile, nullptr);
  // The mode changes while the file is held. Mode 2 without 0x1000 writes nothing, yet EndKlor
  // must still release the file, or it would stay open.
  tp.ps.TrcOn = 2;
  tp.ps.PrivateFunc = 0x0100;
  TrcOut(&tp.port, Pad33("EndKlor ").c_str(), 0, TrcKind::NoStamp, 0);
  EXPECT_EQ(tp.port.TraceFile, nullptr);
  EXPECT_EQ(Body().find("EndKlor"), std::string::npos);
}

TEST_F(TraceTest, ErrorDumpWritesTheEventAndTheErrorLine) {
  tp.ps.TrcOn = 3;
  auto header = std::array<std::byte, 8>{std::byte{'N'}, std::byte{'X'}, std::byte{0},    std::byte{0x24},
                                         std::byte{2},   std::byte{0x0D}, std::byte{1}, std::byte{0}};
  TrcErrDump(&tp.port, 0x1234, u"PRN1", nullptr, u"STDPORT-ORD", header.data(), 8, 0xC00603E8);
  // The prefix has 13 characters, the text 11 and the added blanks are 9, which puts the stamp at
  // column 33 like the other records.
  EXPECT_EQ(Body(), "!!!! Error - STDPORT-ORD         13:20:28:123\r\n");
  ktr::eventlog::Filter f;
  f.source = u"KTR Print Monitor";
  auto records = ktr::eventlog::ReadRecords(f);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].EventID, 0xC00603E8u);
  EXPECT_EQ(records[0].EventType, 1);
  // The order is text, first label, second label and code as eight hex digits; the null label is
  // replaced by "unknown".
  EXPECT_EQ(records[0].Strings,
            (std::vector<std::u16string>{u"STDPORT-ORD", u"PRN1", u"unknown", u"00001234"}));
  EXPECT_EQ(records[0].Data.size(), 8u);
  EXPECT_EQ(std::memcmp(records[0].Data.data(), header.data(), 8), 0);
}

TEST(TraceTimeStamp, FormatTimeStampGivesWeekdayMonthAndYearLast) {
  ktr::montest::GoldenClock clock;
  char16_t out[256];
  FormatTimeStamp(out);
  EXPECT_EQ(std::u16string(out), u"Wed:Dec:16:13:20:28:123:2026");
}

}  // namespace

namespace {

TEST_F(TraceTest, AccessEntriesOfAFileAsTextAndTrace) {
  { std::ofstream(file.parent_path() / "rec.dat") << "x"; }
  fs::permissions(file.parent_path() / "rec.dat",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  char16_t out[4096];
  ASSERT_EQ(TrcRecFileAcl(u"C:\\KTR\\GR01\\rec.dat", out), 0u);
  // Read and write for the owner give 0x120089 | 0x120116 = 0x12019F, read alone 0x120089, and no
  // right at all 0. The sizes are hexadecimal too, so 14 means 20.
  EXPECT_EQ(std::u16string(out),
            u"Name:Owner, Domain:, type:0, Flags:0, AceSize:14, Mask:12019f, SidStart:0"
            u"Name:Group, Domain:, type:0, Flags:0, AceSize:14, Mask:120089, SidStart:0"
            u"Name:Everyone, Domain:, type:0, Flags:0, AceSize:14, Mask:0, SidStart:0");
  EXPECT_EQ(TrcRecFileAcl(u"C:\\KTR\\GR01\\missing.dat", out), 2u);
  // The buffer still held the text of the call before, so this shows that a failed call clears it.
  EXPECT_EQ(out[0], u'\0');

  tp.ps.TrcOn = 3;
  TrcFileAcl(&tp.port, u"C:\\KTR\\GR01");
  std::string body = Body();
  EXPECT_EQ(body.substr(0, 47), "Security information             13:20:28:123\r\n");
  EXPECT_EQ(body.substr(47, kRuler.size()), kRuler);
  // 2,048 bytes: 128 data lines, then the empty line.
  EXPECT_EQ(body.size(), 47 + kRuler.size() + 128 * 54 + 2);
  // Each UTF-16 character takes two bytes, low byte first, so one line of 16 bytes holds the eight
  // characters Name:Own.
  EXPECT_NE(body.find("4e0061006d0065003a004f0077006e00  *N.a.m.e.:.O.w.n.*"), std::string::npos);
}

}  // namespace
