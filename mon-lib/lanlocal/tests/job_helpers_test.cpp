/*
 * Checks the job helpers against real files, the event log and tables of inputs with expected
 * results. The two table tests run without files; the PCODE tests share a fixture that selects the
 * LAN-option profile, makes the port's PCODE folder and gives the port a known code. Each of those
 * tests normally writes a file, calls the helper and compares the whole content, so that a wrong
 * length shows as well as a wrong value. Failures of the update are also checked through event
 * 1001 or its absence.
 */
#include "mon-lib/lanlocal/job_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/folders.h"
#include "mon-lib/profile.h"
#include "mon-lib/tests/port_fixture.h"
#include "platform/base/paths.h"
#include "platform/eventlog/eventlog.h"
#include "platform/testing/helpers.h"

namespace fs = std::filesystem;
using namespace ktr::lanlocal;
using ktr::mon::MonitorProfile;

namespace {

// Reads back what ReportPcodeStep wrote, by source and event id. An empty result therefore also
// shows that no step was reported.
std::vector<ktr::eventlog::Record> Events1001() {
  ktr::eventlog::Filter f;
  f.source = u"KTR Print Monitor";
  f.eventId = ktr::mon::kEvent1001;
  return ktr::eventlog::ReadRecords(f);
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PatchLastEscQ, OnlyTheByteBehindTheLastEscQOfABlockEndingInBangW) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The hex escape ends at Q, R or '!' because none of them is a hex digit. A case with a letter
  // from A to F right behind the ESC would need its literal split.
  const Case cases[] = {
      {"\x1BQ1xx!W", "\x1BQ0xx!W"},
      {"\x1BQ2!W", "\x1BQ3!W"},
      {"\x1BQ5!W", "\x1BQ5!W"},                        // another value
      {"abc!W", "abc!W"},                              // no ESC
      {"\x1BQ1 \x1BR1!W", "\x1BQ1 \x1BR1!W"},          // the last ESC has no Q
      {"\x1BQ1 \x1BQ2!W", "\x1BQ1 \x1BQ3!W"},          // only the last ESC counts
      {"\x1BQ1xx!X", "\x1BQ1xx!X"},                    // does not end with !W
      {"W", "W"},                                      // one byte
      {"!W", "!W"},
      {"\x1B!W", "\x1B!W"},                            // ESC with nothing after
      {std::string("\x1BQ") + "!W", std::string("\x1BQ") + "!W"},  // Q with nothing after but the !W
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b = Bytes(c.in);
    PatchLastEscQ(b);
    EXPECT_EQ(std::string(b.begin(), b.end()), c.out) << c.in;
  }
}

TEST(LanClassifyWarning, MessageNumbersToStatusWords) {
  struct Case {
    DWORD message;
    DWORD word;
  };
  // The table takes both ends of a run together with the numbers just outside it: 1050 and 1055
  // give 0x100000, while 1049 and 1056 fall to 0x2. A changed bound in WarningWordOf shows here.
  const Case cases[] = {
      {1001, 0x80},        {1002, 0x80},        {1028, 0x80},        {1010, 0x400000},    {2100, 0x400000},
      {1020, 0x8},         {1029, 0x8},         {1023, 0x40},        {1074, 0x40},        {1079, 0x40},
      {1130, 0x40},        {1024, 0x100000},    {1050, 0x100000},    {1055, 0x100000},    {2035, 0x100000},
      {2038, 0x100000},    {2400, 0x100000},    {2406, 0x100000},    {2310, 0x100000},    {1030, 0x40000},
      {1033, 0x40000},     {1060, 0x10},        {1073, 0x10},        {1092, 0x80000000u}, {3020, 0x80000000u},
      {1100, 0x20000000},  {1110, 0x20000000},  {2033, 0x800},       {3000, 0x200},       {3010, 0x200},
      {5000, 0x40000000},  {5050, 0x40000000},  {0, 0x2},            {1049, 0x2},         {1093, 0x2},
      {1094, 0x2},         {1095, 0x2},         {5051, 0x2},         {9999, 0x2},         {2407, 0x2},
      {1034, 0x2},         {1056, 0x2},         {2039, 0x2},         {5030, 0x2},
  };
  ktr::montest::TestPort t;
  ktr::mon::SndMsgRec rec{};
  // The port only points to this local record, so each SetWord in the loop is seen by the next
  // call.
  t.port.MsgRec = &rec;
  for (const Case& c : cases) {
    rec.SetWord(ktr::mon::SndMsg::ErrKind, c.message);
    // No case expects 0, so a call that left the word unwritten would fail.
    DWORD word = 0;
    LanClassifyWarning(t.port, &word);
    EXPECT_EQ(word, c.word) << c.message;
  }
}

// A port of the LAN-option build with its PCODE folder.
class PcodeFile : public ::testing::Test {
 protected:
  // The profile, port name and spool folder are set before PcodeFolder is asked, since the folder
  // is derived from the port's settings.
  void SetUp() override {
    ktr::mon::SetMonitorProfile(MonitorProfile::LanLocal);
    t.port.PortName = u"LAN01";
    ktr::mon::CopyText(t.cs.SpoolDir, 256, u"C:\\KTRLAN");
    folder = ktr::MapWindowsPath(ktr::mon::PcodeFolder(&t.port));
    fs::create_directories(folder);
    // The whole code is cleared before the kind byte and text go in, which makes it equal byte for
    // byte to Code(2, "FORM-NEW").
    for (std::size_t i = 0; i < ktr::mon::kPrinterCodeSize; ++i) t.state.PrinterCode[i] = std::byte{0};
    t.state.PrinterCode[0] = std::byte{2};
    std::memcpy(t.state.PrinterCode + 1, "FORM-NEW", 8);
  }
  // The profile is set for the whole process, not for one port, so it is put back for the tests
  // that follow.
  void TearDown() override { ktr::mon::SetMonitorProfile(MonitorProfile::Network); }
  fs::path File(std::string_view name) const { return folder / std::string(name); }
  // Binary mode keeps each line feed a single byte, and opening the stream empties an existing
  // file, so a test can write the same name twice.
  void Write(std::string_view name, std::string_view content) {
    std::ofstream(File(name), std::ios::binary) << content;
  }
  std::string Read(std::string_view name) const { return ktr::testing::ReadFile(File(name)); }
  // Builds the 65 bytes of a code: the kind, the text, then zeros. The text may have at most 64
  // characters, or the result would grow past that size.
  static std::string Code(char kind, std::string_view text) {
    std::string c(ktr::mon::kPrinterCodeSize, '\0');
    c[0] = kind;
    c.replace(1, text.size(), text);
    return c;
  }
  ktr::montest::TestPort t;
  fs::path folder;
};

// The update writes 10 + 72 = 82 bytes, and "rest" starts right behind them. It survives because
// the file is not cut.
TEST_F(PcodeFile, TheSecondLineTakesThePortsValueAndTheCountStays) {
  Write("LAN01", "PORTNUM=2\nPCODE=" + Code(2, "FORM-OLD") + "\nrest");
  ASSERT_TRUE(UpdatePcodeFile(t.port));
  EXPECT_EQ(Read("LAN01"), "PORTNUM=2\nPCODE=" + Code(2, "FORM-NEW") + "\nrest");
  EXPECT_TRUE(Events1001().empty());
}

// The file has 16 bytes and ends with the tag. The update fills in the code and line feed and so
// extends it to 82.
TEST_F(PcodeFile, AShortSecondLineIsWrittenWhole) {
  Write("LAN01", "PORTNUM=1\nPCODE=");
  ASSERT_TRUE(UpdatePcodeFile(t.port));
  EXPECT_EQ(Read("LAN01"), "PORTNUM=1\nPCODE=" + Code(2, "FORM-NEW") + "\n");
}

TEST_F(PcodeFile, AFirstLinePastByte183StaysWithinTheBuffer) {
  // The line feed at byte 200: 72 bytes behind it would pass the 256 bytes read.
  const std::string first = "PORTNUM=" + std::string(191, '7') + "\n";
  // A first line of up to 184 bytes leaves room for all 72 bytes in the buffer; with 200 only 56
  // are left. The code must still come out whole, as it is taken from the port.
  ASSERT_EQ(first.size(), 200u);
  Write("LAN01", first + "PCODE=" + Code(2, "FORM-OLD") + "\n");
  ASSERT_TRUE(UpdatePcodeFile(t.port));
  const std::string after = Read("LAN01");
  EXPECT_EQ(after.substr(0, 200), first);
  EXPECT_EQ(after.substr(200, 6 + 65 + 1), "PCODE=" + Code(2, "FORM-NEW") + "\n");
}

// Of the 96 bytes the update writes back the first 10 + 66 = 76, unchanged; the last 20 are not
// touched.
TEST_F(PcodeFile, ASecondLineWithoutTagIsWrittenBackAsRead) {
  const std::string content = "PORTNUM=1\nOTHER=" + std::string(80, 'x');
  Write("LAN01", content);
  ASSERT_TRUE(UpdatePcodeFile(t.port));
  EXPECT_EQ(Read("LAN01"), content);
}

TEST_F(PcodeFile, NoLineFeedInTheFirst256BytesIsStep7AndLeavesTheFile) {
  const std::string content(300, 'A');
  Write("LAN01", content);
  EXPECT_FALSE(UpdatePcodeFile(t.port));
  EXPECT_EQ(Read("LAN01"), content);
  const auto events = Events1001();
  ASSERT_EQ(events.size(), 1u);
  // The 7 at index 6 is the step and the label follows from index 8. The last four bytes are the
  // error, 0 here because no file call failed.
  const std::vector<BYTE> data = {'N', 'X', 0, 21, 6, 2, 7, 0, 'P', 'C', 'W', '7', 0, 0, 0, 0};
  EXPECT_EQ(events[0].Data, data);
  EXPECT_EQ(events[0].Strings.size(), 3u);
}

// The fixture makes the folder but not the file. The call succeeds, yet the failed open is still
// on record as one event.
TEST_F(PcodeFile, AMissingFileIsMadeAfterStep1) {
  ASSERT_TRUE(UpdatePcodeFile(t.port));
  EXPECT_EQ(Read("LAN01"), "PORTNUM=1\nPCODE=" + Code(2, "FORM-NEW") + "\n");
  const auto events = Events1001();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data[6], 1);
  EXPECT_EQ(std::string(events[0].Data.begin() + 8, events[0].Data.begin() + 12), "PCW1");
  EXPECT_EQ(events[0].Data[12], 2);  // ERROR_FILE_NOT_FOUND
}

TEST_F(PcodeFile, AClusterInstanceFailsSilently) {
  t.port.IsLocal = FALSE;
  ktr::mon::CopyText(t.cs.ClusterServerName, 260, u"CLUSTER1");
  // The folder is asked for again because the cluster name may change where the port's files are
  // kept.
  folder = ktr::MapWindowsPath(ktr::mon::PcodeFolder(&t.port));
  fs::create_directories(folder);
  // The same content gives a step 7 event on a local port, so an empty log here shows that the
  // cluster test held it back.
  Write("LAN01", std::string(300, 'A'));
  EXPECT_FALSE(UpdatePcodeFile(t.port));
  EXPECT_TRUE(Events1001().empty());
}

TEST_F(PcodeFile, TheNetworkBuildNamesTheFileAfterTheAddress) {
  ktr::mon::SetMonitorProfile(MonitorProfile::Network);
  t.port.Job = std::make_unique<ktr::mon::JobBlock>();
  ktr::mon::CopyText(t.port.Job->Target.TargetAddress, 256, u"127.0.0.9");
  EXPECT_EQ(ktr::mon::PcodeFileName(&t.port), u"127.0.0.9");
  // The job and its address are still set at this point, so the changed name comes from the
  // profile alone.
  ktr::mon::SetMonitorProfile(MonitorProfile::LanLocal);
  EXPECT_EQ(ktr::mon::PcodeFileName(&t.port), u"LAN01");
}

// SharePcodeFile maps Windows paths itself, so it gets this form, while File gives the path
// already mapped.
std::u16string WinPath(const ktr::montest::TestPort& t, std::u16string_view name) {
  return ktr::mon::PcodeFolder(&t.port) + u"\\" + std::u16string(name);
}

// The source's count of 4 becomes 1 in the copy only; the source file must stay as it was.
TEST_F(PcodeFile, SharingIntoANewFileCountsOnePort) {
  Write("SRC", "PORTNUM=4\nPCODE=" + Code(2, "FORM-SRC") + "\n");
  SharePcodeFile(WinPath(t, u"NEW"), WinPath(t, u"SRC"));
  EXPECT_EQ(Read("NEW"), "PORTNUM=1\nPCODE=" + Code(2, "FORM-SRC") + "\n");
  EXPECT_EQ(Read("SRC"), "PORTNUM=4\nPCODE=" + Code(2, "FORM-SRC") + "\n");
}

TEST_F(PcodeFile, SharingIntoAnExistingFileRaisesItsCountAndTakesTheSourcesValue) {
  Write("SRC", "PORTNUM=1\nPCODE=" + Code(2, "FORM-SRC") + "\n");
  Write("DST", "PORTNUM=2\nPCODE=" + Code(2, "FORM-DST") + "\n");
  SharePcodeFile(WinPath(t, u"DST"), WinPath(t, u"SRC"));
  EXPECT_EQ(Read("DST"), "PORTNUM=3\nPCODE=" + Code(2, "FORM-SRC") + "\n");
  // Ten ports: the count grows by a digit and nothing of the old line stays.
  Write("DST", "PORTNUM=9\nPCODE=" + Code(2, "FORM-DST") + "\n");
  SharePcodeFile(WinPath(t, u"DST"), WinPath(t, u"SRC"));
  EXPECT_EQ(Read("DST"), "PORTNUM=10\nPCODE=" + Code(2, "FORM-SRC") + "\n");
}

// With an existing destination the source fails to open before anything is written, so the count
// stays 2. With a new name the source is tried first, so no empty file appears.
TEST_F(PcodeFile, SharingFromAMissingSourceChangesNothing) {
  Write("DST", "PORTNUM=2\nPCODE=" + Code(2, "FORM-DST") + "\n");
  SharePcodeFile(WinPath(t, u"DST"), WinPath(t, u"NONE"));
  EXPECT_EQ(Read("DST"), "PORTNUM=2\nPCODE=" + Code(2, "FORM-DST") + "\n");
  SharePcodeFile(WinPath(t, u"NEW"), WinPath(t, u"NONE"));
  EXPECT_FALSE(fs::exists(File("NEW")));
}

}  // namespace
