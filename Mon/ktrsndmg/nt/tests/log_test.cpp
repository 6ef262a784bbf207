// The senders' message log: records, dumps, rotation and the log's place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Mon/ktrsndmg/nt/sender_log.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"

namespace {

namespace fs = std::filesystem;
using namespace ktr::snd;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

// A record is plain bytes, so it is zeroed here; an untouched field then reads as an empty text or
// 0.
std::unique_ptr<SndMsgRec> NewRecord() {
  auto rec = std::make_unique<SndMsgRec>();
  std::memset(rec->Bytes, 0, sizeof rec->Bytes);
  return rec;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// 2026-12-16 13:20:28.123 UTC, a Wednesday.
class FixedClock {
 public:
  // The order of the members matters, because scope_ refers to clock_ and so must be built after
  // it and destroyed before it. TZ is set to UTC so that the stamp texts expected below do not
  // depend on the machine's time zone.
  FixedClock() : clock_(0, 1797427228123), scope_(clock_) {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

 private:
  ktr::ManualClock clock_;
  ktr::ScopedTestClock scope_;
};

// The cases fit 512 bytes for each unit of LogSize less 128: 1 gives 512 - 128 = 384, and 100
// gives 51200 - 128 = 51072. A size of 0 gives the same limit as 512.
TEST(SenderLog, SizeLimitFromLogSize) {
  const struct {
    DWORD logSize, limit;
  } cases[] = {{0, 262016}, {1, 384}, {100, 51072}, {512, 262016}};
  for (const auto& c : cases) EXPECT_EQ(LogSizeLimit(c.logSize), c.limit) << c.logSize;
}

TEST(SenderLog, TimeStampAndTextRecord) {
  FixedClock clock;
  EXPECT_EQ(LogTimeStamp(), "Wed Dec 16 2026 13:20:28:123");
  // Each "\n" becomes "\r\n", and the stamp follows the text with nothing between them. A text
  // that ends in a line break therefore has its stamp on a line of its own.
  EXPECT_EQ(TextRecord("KTRSNDMG START\n", "T"), "KTRSNDMG START\r\nT\r\n");
  EXPECT_EQ(TextRecord("a\nb", "T"), "a\r\nbT\r\n");
  EXPECT_EQ(TextRecord("x", ""), "x\r\n");
  // A text longer than the record's room is cut so that the stamp still fits.
  const std::string stamp = LogTimeStamp();
  const std::string record = TextRecord(std::string(3000, 'z'), stamp);
  // The stamp has 28 characters, so 2125 - 28 = 2097 of the 3000 letters remain, and the line
  // break comes on top.
  EXPECT_EQ(record.size(), 2125u + 2u);
  EXPECT_EQ(record.substr(record.size() - stamp.size() - 2), stamp + "\r\n");
}

TEST(SenderLog, DumpOfSeventeenBytes) {
  std::byte data[17];
  for (int i = 0; i < 17; ++i) data[i] = static_cast<std::byte>(0x30 + i);
  // Overwrites what would be a printable 0x40 with a line feed, so the second row shows both a
  // control byte and the fifteen unused places as dots.
  data[16] = std::byte{0x0A};
  const std::string expected =
      "0 . . . 4 . . . 8 . . . C . . .    ASCII...........\r\n"
      "303132333435363738393a3b3c3d3e3f  *0123456789:;<=>?*\r\n"
      "0a                                *................*\r\n"
      "\r\n";
  EXPECT_EQ(HexDump(data), expected);
}

TEST(SenderLog, FileNameFromTheRecord) {
  auto rec = NewRecord();
  rec->SetText(Ofs::PortName, Width::PortName, u"GR01");
  rec->SetText(Ofs::LogFolder, Width::LogFolder, u"C:\\SPOOL\\KTRMON");
  EXPECT_EQ(MsgLogFileName(*rec), u"C:\\SPOOL\\KTRMON\\GR01\\ktrmsg.log");
  // With no folder in the record the name falls back to the system folder. The loop below runs in
  // this state too, so its empty results come from the port name alone.
  rec->Clear(Ofs::LogFolder, Width::LogFolder);
  EXPECT_EQ(MsgLogFileName(*rec), u"C:\\Windows\\System32\\KTRMON\\GR01\\ktrmsg.log");
  // A port name that would leave the log folder gives no log at all.
  for (std::u16string_view bad : {u"..", u"..\\..\\x", u"a/b", u"C:x", u""}) {
    rec->SetText(Ofs::PortName, Width::PortName, bad);
    EXPECT_EQ(MsgLogFileName(*rec), u"");
  }
}

class SenderLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = NewRecord();
    rec_->SetText(Ofs::PortName, Width::PortName, u"GR01");
    rec_->SetText(Ofs::LogFolder, Width::LogFolder, u"C:\\LOGS");
    // The folder has to exist before a log is written, since the log does not create it;
    // MissingFolderWritesNothing shows the other case.
    dir_ = ktr::MapWindowsPath(std::string_view("C:\\LOGS\\GR01"));
    fs::create_directories(dir_);
  }
  fs::path Log() const { return dir_ / "ktrmsg.log"; }
  fs::path Old() const { return dir_ / "ktrmsg.OLD"; }
  std::unique_ptr<SndMsgRec> rec_;
  fs::path dir_;
  FixedClock clock_;
};

TEST_F(SenderLogFile, RecordsAppendWithTheStampAtTheirEnd) {
  rec_->SetWord(Ofs::LogKind, 1);
  SenderLog log(*rec_);
  ASSERT_TRUE(log.Enabled());
  // The caller pads its text with blanks to a common width, which puts the stamps of successive
  // records in one column.
  log.Text("KTRSNDMG END [0071]                         ");
  log.Format("msgrtn  = %04d                              ", 7);
  EXPECT_EQ(ReadAll(Log()),
            "KTRSNDMG END [0071]                         Wed Dec 16 2026 13:20:28:123\r\n"
            "msgrtn  = 0007                              Wed Dec 16 2026 13:20:28:123\r\n");
}

TEST_F(SenderLogFile, NothingAtAllWithLogKindTwo) {
  // The folder exists here, so a missing file can only come from the log kind.
  rec_->SetWord(Ofs::LogKind, kLogOff);
  SenderLog log(*rec_);
  EXPECT_FALSE(log.Enabled());
  log.Text("x");
  log.Dashes();
  EXPECT_FALSE(fs::exists(Log()));
}

TEST_F(SenderLogFile, LogAtItsLimitMovesToOld) {
  rec_->SetWord(Ofs::LogSize, 1);  // 384 bytes
  { std::ofstream(Log(), std::ios::binary) << std::string(384, 'a'); }
  { std::ofstream(Old(), std::ios::binary) << "older"; }
  SenderLog log(*rec_);
  log.Text("new");
  // The full log replaces the earlier ".OLD" file, so only one older generation is kept.
  EXPECT_EQ(ReadAll(Old()), std::string(384, 'a'));
  EXPECT_EQ(ReadAll(Log()), "newWed Dec 16 2026 13:20:28:123\r\n");
}

TEST_F(SenderLogFile, LogBelowItsLimitGrows) {
  rec_->SetWord(Ofs::LogSize, 1);
  { std::ofstream(Log(), std::ios::binary) << std::string(383, 'a'); }
  SenderLog log(*rec_);
  log.Text("new");
  EXPECT_FALSE(fs::exists(Old()));
  // The size is checked before the write and not against the result: 383 is below 384, so the
  // record is added and the file ends at 416 bytes, past its limit.
  EXPECT_EQ(ReadAll(Log()).size(), 383u + 3 + 28 + 2);
}

TEST_F(SenderLogFile, LogThatCannotMoveIsDeletedAndStartedAgain) {
  rec_->SetWord(Ofs::LogSize, 1);
  { std::ofstream(Log(), std::ios::binary) << std::string(400, 'a'); }
  // A folder with something in it can be neither deleted as a file nor replaced by a rename, which
  // forces the fallback of dropping the full log.
  fs::create_directories(Old() / "busy");  // the ".OLD" name is a folder that cannot go
  SenderLog log(*rec_);
  log.Text("new");
  EXPECT_TRUE(fs::is_directory(Old()));
  EXPECT_EQ(ReadAll(Log()), "newWed Dec 16 2026 13:20:28:123\r\n");
}

TEST_F(SenderLogFile, DumpsAreNotSizeChecked) {
  rec_->SetWord(Ofs::LogSize, 1);
  { std::ofstream(Log(), std::ios::binary) << std::string(400, 'a'); }
  SenderLog log(*rec_);
  const std::byte one[1] = {std::byte{'Q'}};
  // The file already has 400 bytes against a limit of 384, so a size check here would have moved
  // it away.
  log.Dump(one);
  EXPECT_FALSE(fs::exists(Old()));
  const std::string all = ReadAll(Log());
  EXPECT_EQ(all.substr(0, 400), std::string(400, 'a'));
  EXPECT_NE(all.find("51                                *Q...............*\r\n"), std::string::npos);
}

TEST_F(SenderLogFile, DumpsCutTo64BytesWithLogKindOne) {
  std::byte data[100];
  for (int i = 0; i < 100; ++i) data[i] = static_cast<std::byte>('A' + i % 26);
  const struct {
    DWORD logKind;
    // 100 bytes make six full rows and one of 4 bytes, 7 in all; cut to 64 bytes they make 4.
    std::size_t lines;
  } cases[] = {{1, 4}, {3, 7}, {0, 7}};
  for (const auto& c : cases) {
    // Records append, so rows left by the previous case would be counted again.
    fs::remove(Log());
    rec_->SetWord(Ofs::LogKind, c.logKind);
    SenderLog log(*rec_);
    log.Dump(data);
    const std::string all = ReadAll(Log());
    std::size_t lines = 0;
    // Two blanks and an asterisk open the text column of each row. The heading has no asterisk and
    // the data is letters only, so each match is one row.
    for (std::size_t at = all.find("  *"); at != std::string::npos; at = all.find("  *", at + 1)) ++lines;
    EXPECT_EQ(lines, c.lines) << c.logKind;
  }
}

TEST(SenderLog, MissingFolderWritesNothing) {
  auto rec = NewRecord();
  rec->SetText(Ofs::PortName, Width::PortName, u"GR09");
  rec->SetText(Ofs::LogFolder, Width::LogFolder, u"C:\\NOWHERE");
  SenderLog log(*rec);
  log.Text("x");
  EXPECT_FALSE(fs::exists(ktr::MapWindowsPath(std::string_view("C:\\NOWHERE\\GR09\\ktrmsg.log"))));
}

}  // namespace
