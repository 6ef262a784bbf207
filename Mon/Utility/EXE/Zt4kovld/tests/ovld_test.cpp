// Zt4kovld as built, against the printer simulator on the printers' port:
// the load records as the printer receives them, the pieces, and the exit
// codes.
#include <gtest/gtest.h>

#include <cstring>

#include "Mon/Utility/EXE/Zt4kovld/ovld.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/base/byte_order.h"

namespace ktr::util::ovld {
namespace {

using namespace ktr::utiltest;

// An overlay file: the 32-byte header and `data` bytes.
std::vector<std::uint8_t> LongOverlay(std::uint32_t declared, std::size_t data) {
  // A non-zero byte 4 selects the long form. Bytes 10 and 11 hold marks that must turn up at 45
  // and 46 of the record. The declared length is separate from the real one so that a test can
  // make a file that is too short.
  std::vector<std::uint8_t> f(32, 0);
  std::memcpy(f.data(), "KOL1", 4);
  f[4] = 0x01;
  f[10] = 0xAB;
  f[11] = 0xCD;
  ktr::bytes::PutBe32(f.data() + 12, declared);
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a lost or doubled
  // byte shows in a comparison.
  for (std::size_t i = 0; i < data; ++i) f.push_back(static_cast<std::uint8_t>(i * 7));
  return f;
}
std::vector<std::uint8_t> ShortOverlay(std::uint32_t data) {
  std::vector<std::uint8_t> f(32, 0);
  std::memcpy(f.data(), "KOL1", 4);
  // Adds the 5 that BuildLoadRecord takes off again. With the small sizes used here byte 4 stays
  // 0, which selects the short form.
  ktr::bytes::PutBe32(f.data() + 4, data + 5);
  for (std::size_t i = 0; i < 32 - 8; ++i) f[8 + i] = static_cast<std::uint8_t>(0x80 + i);
  for (std::size_t i = 0; i < data; ++i) f.push_back(static_cast<std::uint8_t>(i));
  return f;
}

// The address made in SetUp has three uses that must agree: the section name in Preload.inf, the
// program's argument and the address the simulator is started on. Overlay writes into C:\OVL, so a
// test that wants its files found has to name that folder in OVLFOLDER.
class Preload : public ::testing::Test {
 protected:
  void SetUp() override {
    SetInstallDirectory();
    address = OwnLoopbackAddress();
  }
  void Ini(const std::string& keys, const std::string& section = "") {
    // An empty section argument stands for the test's own address; another value makes a file in
    // which the printer is not listed.
    WriteFile(Win("C:\\KTR\\Preload.inf"), "[" + (section.empty() ? address : section) + "]\r\n" + keys);
  }
  void Overlay(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    WriteFile(Win("C:\\OVL\\" + name), bytes);
  }
  int RunIt(std::vector<std::string> args) { return RunProgram("Zt4kovld", args).exitCode; }
  int RunIt() { return RunIt({address}); }

  std::string address;
};

// The record is 49 bytes and the data 100, so everything fits into one LOAD. The name is given in
// lower case and shorter than eight characters to cover both the folding to capitals and the blank
// padding.
TEST_F(Preload, TheLongFormRecordCarriesTheEbcdicNameAndTheHeaderFields) {
  const auto file = LongOverlay(100, 100);
  Overlay("ab-1", file);
  Ini("OVLFOLDER=C:\\OVL\r\nOVLNAME=ab-1\r\nLOGICALPNUM=2\r\n");
  auto printer = StartPrinter("", address);
  EXPECT_EQ(RunIt(), kExitDone);
  const auto loads = printer->Loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].subCommand, "OVRD");
  // Both top bits are set because this single piece is the first and the last at once; the test of
  // the pieces below sees them apart.
  EXPECT_EQ(loads[0].word1, 0xC0400000u);
  std::vector<std::uint8_t> expected = {0x00, 0x01, 0xC0, 0, 0, 0,
                                        0xC1, 0xC2, 0x60, 0xF1, 0x40, 0x40, 0x40, 0x40,  // "ab-1"
                                        0, 0, 0, 100, 0x01, 0, 0, 0, 'K', 'O', 'L', '1', 0, 0, 0, 100};
  // The list above ends at byte 29. Bytes 30 to 41 stay zero, and the seven bytes added next bring
  // the record to 49.
  expected.resize(42, 0);
  for (std::uint8_t b : {0xC1, 0x00, 0x01, 0xAB, 0xCD, 0x00, 0x00}) expected.push_back(b);
  ASSERT_EQ(expected.size(), kLongRecordSize);
  expected.insert(expected.end(), file.begin() + 32, file.end());
  EXPECT_EQ(loads[0].data, expected);
  // The exact list also proves that LOGICALPNUM leads to a single conversation, with no other
  // logical printer tried.
  EXPECT_EQ(printer->Commands(), (std::vector<std::string>{"ASGN", "ICTL INIT", "OPEN", "LOAD OVRD", "CLOS", "RELS"}));
  for (const auto& r : printer->Log()) EXPECT_EQ(r.logicalPrinter, 2u);
}

TEST_F(Preload, TheShortFormRecordCarriesTheWholeHeader) {
  const auto file = ShortOverlay(50);
  Overlay("FORM01", file);
  // This folder ends in a backslash and the one in the long form test does not, so the two cover
  // both branches of the path building.
  Ini("OVLFOLDER=C:\\OVL\\\r\nOVLNAME=FORM01\r\nLOGICALPNUM=1\r\n");
  auto printer = StartPrinter("", address);
  EXPECT_EQ(RunIt(), kExitDone);
  const auto loads = printer->Loads();
  ASSERT_EQ(loads.size(), 1u);
  std::vector<std::uint8_t> expected = {0x00, 0x01, 0xC0, 0, 0, 0, 0xC6, 0xD6, 0xD9, 0xD4, 0xF0, 0xF1, 0x40, 0x40};
  // The length field goes over as stored, 55 for 50 data bytes; the 5 is taken off only for the
  // count of bytes to send.
  expected.insert(expected.end(), file.begin() + 4, file.begin() + 8);
  for (std::uint8_t b : {0x01, 0, 0, 0}) expected.push_back(b);
  expected.insert(expected.end(), file.begin(), file.begin() + 32);
  ASSERT_EQ(expected.size(), kShortRecordSize);
  expected.insert(expected.end(), file.begin() + 32, file.end());
  EXPECT_EQ(loads[0].data, expected);
}

TEST_F(Preload, OverlaysGoInPiecesOfThePrintersSize) {
  struct Case {
    std::uint32_t buffer;
    std::uint32_t piece;
  };
  // 4,096 gives 4,032; above 4,608 and below 4,096 the fixed 4,544.
  for (const Case c : {Case{4096, 4032}, Case{8192, 4544}, Case{1000, 4544}}) {
    // With the 49-byte record 10,049 bytes are sent: 4,032 + 4,032 + 1,985 or 4,544 + 4,544 + 961.
    // Either way there is a middle piece, which the check of the flag words needs.
    const std::uint32_t data = 10000;
    const auto file = LongOverlay(data, data);
    Overlay("BIG", file);
    Ini("OVLFOLDER=C:\\OVL\r\nOVLNAME=BIG\r\nLOGICALPNUM=1\r\n");
    auto printer = StartPrinter("buffer-size " + std::to_string(c.buffer) + "\n", address);
    EXPECT_EQ(RunIt(), kExitDone) << c.buffer;
    const auto loads = printer->Loads();
    std::vector<std::uint8_t> joined;
    std::vector<std::uint32_t> words;
    for (const auto& l : loads) {
      joined.insert(joined.end(), l.data.begin(), l.data.end());
      // Keeps the top two bits only: 0x80000000 marks the first piece, 0x40000000 the last, and a
      // middle piece has neither.
      words.push_back(l.word1 & 0xC0000000);
    }
    ASSERT_GE(loads.size(), 3u) << c.buffer;
    // The last piece is left out because it holds whatever remains.
    for (std::size_t i = 0; i + 1 < loads.size(); ++i) EXPECT_EQ(loads[i].data.size(), c.piece) << c.buffer << " " << i;
    EXPECT_EQ(joined.size(), kLongRecordSize + data);
    EXPECT_TRUE(std::equal(file.begin() + 32, file.end(), joined.begin() + kLongRecordSize));
    EXPECT_EQ(words.front(), 0x80000000u);
    EXPECT_EQ(words.back(), 0x40000000u);
    for (std::size_t i = 1; i + 1 < words.size(); ++i) EXPECT_EQ(words[i], 0u);
  }
}

// No simulator is started, since each of these runs ends before a session is created. The order
// matters: the run without Preload.inf has to come before the first call of Ini.
TEST_F(Preload, ArgumentAndDefinitionErrorsHaveTheirExitCodes) {
  EXPECT_EQ(RunIt({}), kExitArgument);
  const auto help = RunProgram("Zt4kovld", {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // Position 0 as the search limit makes this a test of how the output begins, so the rest of the
  // help text may change freely.
  EXPECT_EQ(help.out.rfind("usage: Zt4kovld <printer address>\n", 0), 0u);
  EXPECT_EQ(RunIt({"127.100.100.1000"}), kExitArgument);  // 16 characters
  EXPECT_EQ(RunIt(), kExitDefinition);                     // no Preload.inf
  Ini("OVLFOLDER=C:\\OVL\r\nOVLNAME=A\r\n", "10.0.0.1");
  EXPECT_EQ(RunIt(), kExitDefinition);  // no section of the printer
  Ini("OVLNAME=A\r\n");
  EXPECT_EQ(RunIt(), kExitDefinition);  // no folder
  Ini("OVLFOLDER=C:\\OVL\r\n");
  EXPECT_EQ(RunIt(), kExitDefinition);  // no names
  Ini("OVLFOLDER=C:\\" + std::string(520, 'x') + "\r\nOVLNAME=A\r\n");
  EXPECT_EQ(RunIt(), kExitDefinition);  // a folder of 511 characters or more
}

// The header promises 5,000 bytes and the file holds 1,000. The damaged file has to stop the list
// and give the printer exit code.
TEST_F(Preload, AnOverlayFileShorterThanItsDeclaredLengthFailsInsteadOfLooping) {
  Overlay("CUT", LongOverlay(5000, 1000));
  Ini("OVLFOLDER=C:\\OVL\r\nOVLNAME=CUT\r\nLOGICALPNUM=1\r\n");
  auto printer = StartPrinter("", address);
  EXPECT_EQ(RunIt(), kExitPrinter);
}

// Each bad entry fails a different check: MISSING cannot be opened, NOTKOL is long enough but
// lacks the mark, and TINY ends with its header. They are counted and passed over, so GOOD2 still
// goes, yet the count makes the exit code 5.
TEST_F(Preload, AListedOverlayThatIsNotSentMakesTheRunFail) {
  Overlay("GOOD1", LongOverlay(10, 10));
  Overlay("NOTKOL", std::vector<std::uint8_t>(100, 'x'));
  Overlay("TINY", LongOverlay(0, 0));  // 32 bytes
  Overlay("GOOD2", ShortOverlay(10));
  Ini("OVLFOLDER=C:\\OVL\r\nOVLNAME=GOOD1,,MISSING,NOTKOL,TINY,GOOD2\r\nLOGICALPNUM=1\r\n");
  auto printer = StartPrinter("", address);
  EXPECT_EQ(RunIt(), kExitPrinter);
  // The ones that are overlays still went, in order.
  const auto loads = printer->Loads();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].data.size(), kLongRecordSize + 10);
  EXPECT_EQ(loads[1].data.size(), kShortRecordSize + 10);

  // The same list without the bad entries succeeds, which shows that the empty entry was not what
  // made the first run fail.
  Ini("OVLFOLDER=C:\\OVL\r\nOVLNAME=GOOD1,,GOOD2\r\nLOGICALPNUM=1\r\n");
  EXPECT_EQ(RunIt(), kExitDone);  // an empty entry names nothing
}

// Each attempt opens a new connection, starting with logical printer 1, so connection 3 belongs to
// logical printer 3.
TEST_F(Preload, WithoutALogicalPrinterTheFirstThatAcceptsGetsTheOverlays) {
  Overlay("O1", LongOverlay(10, 10));
  Ini("OVLFOLDER=C:\\OVL\r\nOVLNAME=O1\r\n");
  // Logical printers 1 and 2 answer OPEN with a condition; 3 accepts.
  auto printer = StartPrinter("at OPEN#1 paper-out for 1\nat OPEN#2 paper-out for 1\n", address);
  EXPECT_EQ(RunIt(), kExitDone);
  const auto loads = printer->Loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].connection, 3u);
  // Three and not eight: the search ends as soon as one logical printer has been given the list.
  EXPECT_EQ(printer->Connections(), 3u);
  for (const auto& r : printer->Log()) {
    if (r.Name() == "LOAD OVRD") {
      EXPECT_EQ(r.logicalPrinter, 3u);
    }
  }
}

// The condition has no count here, so every attempt is refused. No overlay is ever counted as
// skipped; the exit code comes from nothing having been delivered.
TEST_F(Preload, APrinterThatNeverAcceptsEndsInFailureAfterEightLogicalPrinters) {
  Overlay("O1", LongOverlay(10, 10));
  Ini("OVLFOLDER=C:\\OVL\r\nOVLNAME=O1\r\n");
  auto printer = StartPrinter("at ASGN paper-out\n", address);
  EXPECT_EQ(RunIt(), kExitPrinter);
  EXPECT_EQ(printer->Connections(), 8u);
  EXPECT_TRUE(printer->Loads().empty());
}

TEST_F(Preload, AnUnreachablePrinterOrABrokenConversationIsExitFive) {
  Overlay("O1", LongOverlay(10, 10));
  Ini("OVLFOLDER=C:\\OVL\r\nOVLNAME=O1\r\nLOGICALPNUM=1\r\n");
  // Has to run before the simulator starts. The result is 5 and not 7, so an absent printer shows
  // up when the conversation is opened, not when the session is created.
  EXPECT_EQ(RunIt(), kExitPrinter);  // nobody listens
  // Here the conversation opens normally and breaks during the first LOAD, which takes the failure
  // path through SendOverlayList.
  auto printer = StartPrinter("at LOAD drop\n", address);
  EXPECT_EQ(RunIt(), kExitPrinter);
}

TEST(OverlayNames, EbcdicTable) {
  EXPECT_EQ(EbcdicName("ab-1"), (std::array<std::uint8_t, 8>{0xC1, 0xC2, 0x60, 0xF1, 0x40, 0x40, 0x40, 0x40}));
  // The ninth character is dropped, so both names give the same eight bytes.
  EXPECT_EQ(EbcdicName("LONGNAME1"), EbcdicName("LONGNAME"));
  // The letters j, r, s and z are the ends of the second and third EBCDIC letter runs, where a
  // wrong offset would show. The last two characters are control codes, which must give 0x00 like
  // "]" and "`".
  const std::string text = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~jrsz\x7f\x01";
  const std::vector<std::uint8_t> codes = {0x40, 0x5A, 0x7F, 0x7B, 0xE0, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C,
                                           0x4E, 0x6B, 0x60, 0x4B, 0x61, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
                                           0x7C, 0x4A, 0x5B, 0x00, 0x5F, 0x6D, 0x00, 0xC0, 0x4F, 0xD0, 0xA1,
                                           0xD1, 0xD9, 0xE2, 0xE9, 0x00, 0x00};
  ASSERT_EQ(text.size(), codes.size());
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(ToEbcdic(text[i]), codes[i]) << i;
}

}  // namespace
}  // namespace ktr::util::ovld
