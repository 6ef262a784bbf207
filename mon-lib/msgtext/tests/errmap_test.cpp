// Printer status to message number: the rules by model and type, the code
// table, the error-map files, and the load of the shared texts by the first port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "mon-lib/conn/conn.h"
#include "mon-lib/msgtext/errmap.h"
#include "mon-lib/msgtext/msgtext.h"
#include "mon-lib/msgtext/tests/fixture.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/fileshare.h"
#include "platform/base/time.h"
#include "platform/eventlog/eventlog.h"

namespace ktr::mon {
namespace {

using protocol::ProtocolWorkArea;
using testing::ProductFile;
using testing::WriteAnsiFile;
namespace Ofs = ktr::sndmsg::Ofs;

// Checks how a printer's reported status becomes a message number and sub-number, and how the
// message texts and error maps behind it are loaded. Table rows become a ProtocolWorkArea through
// Area and go to the mapping routines, while map files are parsed from strings or written to the
// product folder, loaded into a shared MonShareInfo and looked up by file name. The fixture sets
// the product path before a test and frees the shared texts after it. A forked helper process
// keeps files open so that the retry loops can be run on a manual clock without real waiting.
struct StatusCase {
  const char* model;
  std::uint8_t type;
  std::uint16_t code;
  std::array<std::uint8_t, 4> d;
  std::uint32_t flag2;
  DWORD kind;
  DWORD sub;
};

// Builds the work area a printer reply would leave, with tag 0x1005 throughout. Only the inputs of
// the row are copied; kind and sub are the expected answer and stay out of the area, so callers
// that compute their own expectation pass 0 for both.
ProtocolWorkArea Area(const StatusCase& c) {
  ProtocolWorkArea wa;
  wa.Status.Tag = 0x1005;
  wa.Status.Code = c.code;
  wa.Status.Detail = c.d;
  wa.PrtInfo.PrinterType = c.type;
  // strncpy zero-fills the rest of the field, but a name as long as the field would end without a
  // terminator, so readers of ModelName must be bounded by its size.
  std::strncpy(wa.PrtInfo.ModelName.data(), c.model, wa.PrtInfo.ModelName.size());
  wa.ReplyFlag2 = c.flag2;
  return wa;
}

// One bit of ReplyFlag2. Its effect depends on the model: for 0x40A2 without detail bytes, R2278KT
// gives 5000 with the bit and 5010 without it.
constexpr std::uint32_t kF = 0x08000000;

// Each row is mapped without error-map files, so the answer must come from the model and type
// rules or the built-in table. Printer types that read the map files are left to the ErrMapLoad
// tests.
TEST(MapPrinterStatus, StatusCodesByModelToMessageNumbers) {
  // Detail bytes left out of a row are zero, not "any": {0x03} means 03 00 00 00. Neighbouring
  // rows often differ in one input to pin down a single rule, such as KTR673XT and KTR673XY, where
  // the eighth character alone moves the sub-number from 27 to 4.
  const StatusCase cases[] = {
      // shared rows
      {"R2278NT1", 0, 0x0500, {}, 0, 2000, 0},
      {"R2278S", 0, 0x2A00, {0x03}, 0, 3000, 0},
      {"R2278S", 0, 0x2C00, {0xD3}, 0, 4000, 4},
      // R2278NT: values from the detail bytes
      {"R2278NT", 0, 0x15A8, {0x0D, 0x02}, 0, 1062, 2},
      {"R2278NT", 0, 0x3A00, {0x01, 0x12}, 0, 1061, 2},
      {"R2278NT", 0, 0x3BA6, {0x02, 0x09}, 0, 2033, 4},
      {"R2278NT", 0, 0x40A0, {}, kF, 5010, 0},
      {"R2278NT", 0, 0x40A2, {}, 0, 5000, 0},
      {"R2278NT", 0, 0x9999, {}, 0, 0, 0},
      // R2278S
      {"R2278SX", 0, 0x3BA6, {0x02, 0x05}, 0, 2033, 9},
      {"R2278SX", 0, 0x40A0, {}, 0, 5000, 0},
      // KTR673 with "T" as eighth character: the RT rules; else the KT rules
      {"KTR673XT", 0, 0x15A9, {0x07, 0x01, 0, 0x30}, 0, 1010, 27},
      {"KTR673XY", 0, 0x15A9, {0x07, 0x01, 0, 0x30}, 0, 1010, 4},
      {"KTR673XT", 0, 0x3600, {0x04, 0x01, 0, 0x01}, 0, 1030, 0},  // not on "KTR673"
      {"KTR6255", 0, 0x3600, {0x04, 0x01, 0, 0x01}, 0, 1031, 0},
      // most detail bytes named wins
      {"R2278KT", 0, 0x15A9, {0x07, 0x40, 0, 0x88}, 0, 1080, 8},
      {"R2278KT", 0, 0x15A9, {0x07, 0x40, 0, 0x77}, 0, 1010, 0},
      {"R2278KT", 0, 0x15A7, {0x0E, 0x02, 0, 0x01}, 0, 2300, 23},
      {"R2278KT", 0, 0x15A7, {0x0E, 0x02, 0, 0x02}, 0, 1080, 1},
      {"KTR6705", 0, 0x3BA6, {0x02, 0x01}, 0, 2033, 12},
      {"R2278KT", 0, 0x3BA6, {0x02, 0x01}, 0, 2033, 1},
      {"R2278KT", 0, 0x40A2, {}, kF, 5000, 0},
      {"R2278KT", 0, 0x40A2, {}, 0, 5010, 0},
      {"R2278RT", 0, 0xA802, {0x10}, 0, 6130, 0},
      {"R2278RT", 0, 0x15A9, {0x07, 0x60}, 0, 1011, 0},
      // R2273
      {"R2273", 0, 0x0403, {0x08}, 0, 2100, 40},
      {"KTR6105", 0, 0x0403, {0x08}, 0, 2100, 19},
      {"R2273", 0, 0x40A2, {0x8D, 0xB3}, kF, 5010, 0},
      {"R2273", 0, 0x40A2, {0x8D, 0x30}, kF, 5000, 0},
      {"R2273", 0, 0x8000, {}, 0, 5010, 0},
      {"R2273", 0, 0x15AC, {0, 0, 0, 0x02}, 0, 2400, 15},
      // the built-in code table
      {"KTR6125", 0, 0x15A4, {0x0F, 0x0A, 0x77, 0x01}, 0, 2200, 10},  // the third byte is skipped
      {"KTR6125", 0, 0x15A8, {0x0D, 0x04, 0, 0x00}, 0, 1066, 0},
      {"KTR6125", 0, 0x40A2, {0x8D, 0xB0}, kF, 5000, 0},  // the flag decides after the table
      {"KTR6125", 0, 0x40A2, {0x8D, 0x30}, 0, 5010, 0},
      {"KTR6125", 0, 0x1234, {}, 0, 0, 0},
      {"UNKNOWN", 0x90, 0x0403, {0x08}, 0, 2100, 19},  // type 0x90: the "KTR61XX" group
      {"KTR6158", 0x90, 0x0403, {0x08}, 0, 2100, 40},
      {"TQ8310", 0x90, 0x15A9, {0x6A, 0x01}, 0, 2100, 26},
      {"UNKNOWN", 0x81, 0x15AB, {}, 0, 2036, 0},
      {"UNKNOWN", 0x91, 0x15AB, {}, 0, 2041, 0},
      // the default rules
      {"R2247FT", 0, 0xA802, {0x07, 0x03}, 0, 5030, 0},
      {"R2247ST", 0, 0xA802, {0x07, 0x03}, 0, 4000, 5},
      {"R2247ST", 0, 0xA802, {0x08}, 0, 0, 0},
      {"X", 0, 0x1A00, {0xD0}, 0, 4000, 1},
      {"X", 0, 0x2A00, {0x05}, 0, 4000, 6},
      {"X", 0, 0x3600, {}, 0, 0, 0},
      {"KTR31", 0, 0x0401, {0x09, 0x01, 0x01}, 0, 1120, 6},
      {"KTR370", 0, 0x0401, {0x09, 0x01, 0x07}, 0, 1010, 0},
      {"X", 0, 0x0401, {0x09, 0x01, 0x07}, 0, 1120, 1},
      {"X", 0, 0x0403, {0x90, 0x00, 0x02}, 0, 1076, 0},
      {"X", 0, 0x3B05, {0x10, 0x01, 0x03}, 0, 1026, 0},
      {"X", 0, 0x40A0, {0x00, 0x00, 0x00}, 0, 5000, 0},
      {"X", 0, 0x40A0, {0x00, 0x00, 0x01}, 0, 5010, 0},
      {"R2247ST", 0, 0x40A0, {0x85, 0x01}, 0, 5020, 0},
      {"MW-340M", 0, 0x40A0, {0x85, 0x0B, 0x01}, 0, 5050, 0},
  };
  for (const StatusCase& c : cases) {
    // The trace shows the code in decimal, because to_string does no hex: 0x0500 appears as 1280.
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.code));
    const ProtocolWorkArea wa = Area(c);
    // Null stands for "no maps loaded". A row whose type needs the map files could not be checked
    // here.
    EXPECT_EQ(MapPrinterStatus(wa, wa.PrtInfo.Model(), nullptr), (ErrPair{c.kind, c.sub}));
  }
}

// Both groups of the built-in code table know every code their printers
// report: none falls through to message 4010 (ErrKind 0), whatever its
// detail bytes, and the first matching row counts.
TEST(LookupErrCodeTable, BothGroupsCoverEveryCodeOfTheirPrinters) {
  // Together with the 16 detail patterns below, these 21 codes make 336 lookups per group.
  const std::uint16_t codes[] = {0x0403, 0x0500, 0x15A4, 0x15A7, 0x3A00, 0x15A8, 0x15A9, 0x15AA, 0x15AB, 0x36A2, 0x3BA6,
                                 0x15AC, 0x3600, 0x3B05, 0x40A0, 0x1A00, 0x2000, 0xA802, 0x40A2, 0x2C00, 0x2A00};
  // Sample patterns chosen so that each code meets at least one row. Most leave the last two bytes
  // zero; {0x02, 0x01, 0, 0x11} also sets the fourth.
  const std::array<std::uint8_t, 4> details[] = {{0x00, 0x00, 0, 0}, {0x01, 0x01, 0, 0}, {0x02, 0x01, 0, 0x11},
                                                 {0x05, 0x02, 0, 0},  {0x06, 0, 0, 0},    {0x07, 0x01, 0, 0},
                                                 {0x08, 0x02, 0, 0},  {0x09, 0x01, 0, 0}, {0x0A, 0x01, 0, 0},
                                                 {0x0D, 0x04, 0, 0},  {0x32, 0, 0, 0},    {0x64, 0, 0, 0}, {0x03, 0, 0, 0},
                                                 {0x6A, 0x01, 0, 0},  {0x8D, 0xB0, 0, 0}, {0xD1, 0, 0, 0}};
  // The codes the shared rows of the mapper routines give whatever the details
  // say (0x2A00, 0x2C00 and 0x0403 also have detail rows only).
  for (const char* group : {"KTR6125", "KTR61XX"}) {
    for (std::uint16_t code : codes) {
      // One pattern with a nonzero ErrKind is enough to make the code known. Other patterns may
      // still return 0, as a code with detail rows only does for bytes it has no row for.
      bool known = false;
      for (const auto& d : details) {
        const ProtocolWorkArea wa = Area({group, 0, code, d, 0, 0, 0});
        const ErrPair p = LookupErrCodeTable(wa, group);
        if (p.ErrKind != 0) known = true;
        // Every number given is one of the table's message numbers, never the
        // unparsed 4010.
        EXPECT_NE(p.ErrKind, 4010u);
      }
      EXPECT_TRUE(known) << group << " knows code " << std::hex << code;
    }
  }
  // Codes whose rows end with a catch-all: any detail bytes give a message.
  for (const char* group : {"KTR6125", "KTR61XX"})
    for (std::uint16_t code : {0x0500, 0x15A7, 0x3A00, 0x36A2, 0x3BA6, 0x15AC, 0x3600, 0x3B05, 0x40A0, 0x40A2})
      EXPECT_NE(LookupErrCodeTable(Area({group, 0, code, {0xEE, 0xEE, 0xEE, 0xEE}, 0, 0, 0}), group).ErrKind, 0u)
          << group << " " << std::hex << code;
  // Exact results for single rows of the table. Pairs that differ in one byte show which byte
  // decides: for 0x15A7 with 0E 02, a fourth byte of 01 gives 2300/23 and 02 gives 2300/0.
  const StatusCase rows[] = {
      {"KTR6125", 0, 0x3A00, {0x01, 0x03}, 0, 1060, 3},
      {"KTR6125", 0, 0x15A7, {0x0E, 0x02, 0x55, 0x01}, 0, 2300, 23},  // the third byte is skipped
      {"KTR6125", 0, 0x15A7, {0x0E, 0x02, 0x00, 0x02}, 0, 2300, 0},
      {"KTR6125", 0, 0x15AC, {0x00, 0x00, 0x00, 0x02}, 0, 2400, 16},
      {"KTR6125", 0, 0x3BA6, {0x02, 0x02}, 0, 2033, 2},
      {"KTR6125", 0, 0x36A2, {0x64}, 0, 1070, 0},
      {"KTR6125", 0, 0x15AB, {0x09, 0x02}, 0, 2031, 0},
      {"KTR6125", 0, 0x15A9, {0x6A, 0x02}, 0, 2100, 27},
      {"KTR6125", 0, 0x15AA, {0x08, 0x03}, 0, 2300, 4},
      {"KTR61XX", 0, 0x15AC, {0x00, 0x00, 0x00, 0x04}, 0, 2404, 0},
      {"KTR61XX", 0, 0x3600, {0x04, 0x02}, 0, 1033, 0},
      {"KTR61XX", 0, 0x15A8, {0x0D, 0x71}, 0, 1078, 0},
      {"KTR61XX", 0, 0x15A9, {0x6A, 0x04}, 0, 2038, 0},
      {"KTR61XX", 0, 0x15AB, {0x09, 0x03}, 0, 2035, 1},
      {"KTR61XX", 0, 0x0403, {0x91}, 0, 1130, 0},
      {"KTR61XX", 0, 0x15A4, {0x07, 0x09}, 0, 2310, 0},
      {"KTR61XX", 0, 0x3A00, {0x01, 0x01, 0x00, 0x41}, 0, 1060, 6},  // before the row without the fourth byte
      {"KTR61XX", 0, 0x3A00, {0x01, 0x01, 0x00, 0x40}, 0, 1060, 1},
  };
  for (const StatusCase& c : rows) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.code));
    // The group is the second argument, so the model column of these rows holds a group name.
    // "KTR61XX" is such a name, not a printer model.
    EXPECT_EQ(LookupErrCodeTable(Area(c), c.model), (ErrPair{c.kind, c.sub}));
  }
}

// The text is the code and the first two detail bytes in lowercase hex without leading zeros,
// joined by hyphens: 0x0500 with 0 and 0 becomes "500-0-0".
TEST(MapPrinterStatus, DetailCodeTextAndTheRecordFields) {
  ProtocolWorkArea wa;
  struct {
    std::uint16_t code;
    std::uint8_t d0, d1;
    const char16_t* text;
  } cases[] = {{0x0500, 0, 0, u"500-0-0"}, {0x15A9, 0x07, 0x20, u"15a9-7-20"}, {0xA802, 0xFF, 0x0A, u"a802-ff-a"}};
  for (const auto& c : cases) {
    wa.Status.Code = c.code;
    // The last two bytes are nonzero so that they would show up if they ever got into the text.
    wa.Status.Detail = {c.d0, c.d1, 9, 9};
    EXPECT_EQ(ErrDetailCodeText(wa.Status), c.text);
  }
}

// ---- error-map files ----

std::string Line(std::string_view s) { return std::string(s) + "\r\n"; }

// A 32-column record holds the code (4), two detail bytes (2 each), the tag (4), the message
// number (4), the sub-number (4), the model prefix (8) and the last two detail bytes (2 each).
// "15A90720100510100001KTR61   XX01" is thus code 15A9, details 07 20, tag 1005, message 1010/1,
// prefix KTR61, any third byte and a fourth byte of 01.
TEST(ErrMapFile, RecordsSkippedAndEnded) {
  ErrMapTable t;
  // The length counts the columns before the line end, so the CR and LF added by Line are not part
  // of the 32.
  t.RecLen = 32;
  t.RecNum = 50;
  const std::string text = "[HEADER]\nFILENAME=ktrmap.ini\n[ERRMAP]\n" +
                           Line("15A90720100510100000000000XX01") +     // 30 columns: skipped
                           Line("15A90720100510100001KTR61   XX01") +   // kept
                           Line("15A9XXXX1005101G0001KTR61   XX01") +   // bad decimal: skipped
                           Line("; a comment of thirty-two chars!") +   // bad fields: skipped
                           Line("XXXXXXXX100410200002000000000000") +   // kept
                           Line("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF") + Line("15A90720100510300003000000000000");
  ParseErrMapText(text, t);
  // Two kept records and the end record. The line after the row of F's, sub-number 3, is not read.
  ASSERT_EQ(t.Records.size(), 3u);
  EXPECT_EQ(t.Records[0].MsgNo, 1010u);
  EXPECT_EQ(std::string(t.Records[0].ModelPrefix.data(), 5), "KTR61");
  // The blanks that pad the prefix to eight columns are cut, otherwise "KTR61   " could not match
  // a longer model such as KTR6100.
  EXPECT_EQ(t.Records[0].ModelPrefix[5], '\0');
  EXPECT_EQ(t.Records[0].Detail2, kErrMapAny);
  EXPECT_EQ(t.Records[0].Detail3, 0x01);
  EXPECT_EQ(t.Records[1].Tag, 0x1004u);
  EXPECT_EQ(t.Records[2].MsgNo, 0xFFFFFFFFu);  // the end record

  // RECNUM 10 with 12 lines reads 10; a last line without its line end is not read.
  std::string many = "[ERRMAP]\n";
  // The zero-padded counter fills the last two digits of the sub-number, keeping each line at 32
  // columns: i = 7 gives sub-number 0007, i = 11 gives 0011.
  for (int i = 0; i < 12; ++i) many += Line("15A907201005101000" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "000000000000");
  t.RecNum = 10;
  ParseErrMapText(many, t);
  // Ten records and an end record that the parser adds itself, since this text has no row of F's.
  // Code that counts records must allow for that extra one.
  EXPECT_EQ(t.Records.size(), 11u);
  t.RecNum = 50;
  ParseErrMapText("[ERRMAP]\n" + Line("15A90720100510100001000000000000") + "15A90720100510100002000000000000", t);
  // The table is reused, and its size drops from 11 to 2, so a parse replaces the records of the
  // one before instead of adding to them.
  EXPECT_EQ(t.Records.size(), 2u);
  ParseErrMapText(Line("15A90720100510100001000000000000"), t);  // no [ERRMAP]
  // Without the section only the end record is left, so a parsed table is not empty even when it
  // has no usable record.
  EXPECT_EQ(t.Records.size(), 1u);
}

// Tests on real files in the product folder. The shared information belongs to the fixture, and
// TearDown releases it even when a test stops at a failed ASSERT.
class ErrMapLoad : public ::testing::Test {
 protected:
  void SetUp() override { testing::SetProductPath(); }
  void TearDown() override { FreeSharedTexts(share_); }
  MonShareInfo share_{};

  // Writes a map file whose FILENAME entry is separate from its name on disk, because lookups go
  // by the entry. An empty fileName leaves the entry out altogether. No record length or count is
  // written unless extraHeader brings one, so these files rely on the loader's defaults suiting
  // 32-column records.
  static void WriteMap(std::u16string_view name, std::string_view fileName, std::string_view records,
                       std::string_view extraHeader = "") {
    std::string text = "[HEADER]\n";
    if (!fileName.empty()) text += "FILENAME=" + std::string(fileName) + "\n";
    text += "FILEVER=01.00\n" + std::string(extraHeader) + "[ERRMAP]\n" + std::string(records);
    WriteAnsiFile(ProductFile(name), text);
  }
  // Asks for the shared maps anew on each call, so it can be used after a failed load or a reload
  // without holding an old pointer.
  ErrPair Lookup(std::u16string_view file, std::uint16_t tag, std::uint16_t code, std::array<std::uint8_t, 4> d,
                 std::string_view model) {
    protocol::NP_STATUS s;
    s.Tag = tag;
    s.Code = code;
    s.Detail = d;
    return LookupErrMap(SharedErrMaps(share_), file, s, model);
  }
};

// Records are tried in file order and the first match wins, so the specific record stands before
// the one that takes everything. A model field of zeros accepts any model, and "KTR61" accepts
// KTR6100 as a prefix. The FILENAME entry in capitals still answers to the lowercase name.
TEST_F(ErrMapLoad, RecordsMatchByTagCodeDetailAndModel) {
  WriteMap(u"ktrmap.ini", "KTRMAP.INI",
           Line("XXXXXXXX100410200002000000000000") + Line("15A90720100510100001KTR61   0101") +
               Line("XXXXXXXX100520000000000000000000"));
  // In the second file columns 29 to 32 are compared: the last record takes any D2 and D3.
  WriteMap(u"ktrmap2.ini", "ktrmap2.ini",
           Line("15A90720100510100005000000000102") + Line("XXXXXXXX100520000000000000000000") +
               Line("XXXXXXXX10052001000000000000XXXX"));
  // Starts at a nonzero value so that the check below proves a successful load sets it to 0.
  DWORD detail = 1;
  ASSERT_EQ(LoadErrMap(share_, &detail), 0u);
  EXPECT_EQ(detail, 0u);
  struct {
    std::u16string_view file;
    std::uint16_t tag, code;
    std::array<std::uint8_t, 4> d;
    const char* model;
    ErrPair want;
  } cases[] = {
      {u"ktrmap.ini", 0x1004, 0x1234, {}, "ANY", {1020, 2}},                  // tag 0x1004: the first 1004 record
      {u"ktrmap.ini", 0x1005, 0x15A9, {7, 0x20, 9, 9}, "KTR6100", {1010, 1}},  // columns 29-32 ignored
      {u"ktrmap.ini", 0x1005, 0x15A9, {7, 0x20, 9, 9}, "R2247", {2000, 0}},    // model filter
      {u"ktrmap.ini", 0x1006, 0x15A9, {7, 0x20}, "KTR61", {4010, 0}},          // no record for the tag
      {u"ktrmap2.ini", 0x1005, 0x15A9, {7, 0x20, 1, 2}, "M", {1010, 5}},       // D2, D3 compared
      {u"ktrmap2.ini", 0x1005, 0x15A9, {7, 0x20, 1, 3}, "M", {2001, 0}},
      {u"ktrmap2.ini", 0x1005, 0x15A9, {7, 0x20, 0, 0}, "M", {2000, 0}},
      {u"ktrmap3.ini", 0x1005, 0x15A9, {}, "M", {7000, 0}},
  };
  // For ktrmap2.ini, last bytes 1 and 3 miss the first record (0102) and the second (0000) and
  // reach the third (XXXX), giving 2001. Bytes 0 and 0 already stop at the second, giving 2000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(Lookup(c.file, c.tag, c.code, c.d, c.model), c.want);
  }
}

// Two failures are kept apart here: 7000 means no loaded table carries the file name, 4010 means
// the table was found but no record in it matched.
TEST_F(ErrMapLoad, MissingFilesAndNamesGive7000) {
  // No ktrmap.ini: error 2, detail 0x10001, and ktrmap2.ini is not loaded either.
  WriteMap(u"ktrmap2.ini", "ktrmap2.ini", Line("XXXXXXXX100520000000000000000000"));
  DWORD detail = 0;
  EXPECT_EQ(LoadErrMap(share_, &detail), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(detail, kErrMapDetailOpen);
  EXPECT_EQ(Lookup(u"ktrmap.ini", 0x1005, 0x15A9, {}, "M"), (ErrPair{7000, 0}));
  EXPECT_EQ(Lookup(u"ktrmap2.ini", 0x1005, 0x15A9, {}, "M"), (ErrPair{7000, 0}));

  // A file without FILENAME loads and is never used; one without [ERRMAP] gives 4010.
  WriteMap(u"ktrmap.ini", "", Line("XXXXXXXX100520000000000000000000"));
  // Written directly because WriteMap always adds the [ERRMAP] line that this case must lack.
  WriteAnsiFile(ProductFile(u"ktrmap2.ini"), "[HEADER]\nFILENAME=ktrmap2.ini\n");
  ASSERT_EQ(LoadErrMap(share_, &detail), 0u);
  EXPECT_EQ(Lookup(u"ktrmap.ini", 0x1005, 0x15A9, {}, "M"), (ErrPair{7000, 0}));
  EXPECT_EQ(Lookup(u"ktrmap2.ini", 0x1005, 0x15A9, {}, "M"), (ErrPair{4010, 0}));

  // Without the product folder: the registry's error, detail 0x10000.
  testing::RemoveProductPath();
  // A missing registry entry and a missing file both return error 2, so only the detail value
  // tells the caller which step failed.
  EXPECT_EQ(LoadErrMap(share_, &detail), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(detail, kErrMapDetailRegistry);
}

// The same status is mapped for two printer types. The files differ only in the sub-number, so 3
// proves that type 0xB0 read ktrmap.ini and 4 that type 0xC1 read ktrmap2.ini.
TEST_F(ErrMapLoad, PrinterTypesA0AndC1UseTheFiles) {
  WriteMap(u"ktrmap.ini", "ktrmap.ini", Line("15A9XXXX100510100003000000000000"));
  WriteMap(u"ktrmap2.ini", "ktrmap2.ini", Line("15A9XXXX100510100004000000000000"));
  // The detail pointer is optional; null is accepted when the caller needs only the error.
  ASSERT_EQ(LoadErrMap(share_, nullptr), 0u);
  const StatusCase a{"M", 0xB0, 0x15A9, {7}, 0, 0, 0};
  const StatusCase c{"M", 0xC1, 0x15A9, {7}, 0, 0, 0};
  EXPECT_EQ(MapPrinterStatus(Area(a), "M", SharedErrMaps(share_)), (ErrPair{1010, 3}));
  EXPECT_EQ(MapPrinterStatus(Area(c), "M", SharedErrMaps(share_)), (ErrPair{1010, 4}));
  FreeErrMap(share_);
  // The maps are fetched again after the release, as a pointer taken before FreeErrMap must not be
  // used any more. Types that depend on the files then give 7000.
  EXPECT_EQ(MapPrinterStatus(Area(a), "M", SharedErrMaps(share_)), (ErrPair{7000, 0}));
}

// Both models match the same record and get 2100/34 from the file. The change to 48 comes
// afterwards in the mapper, so it depends on the model and not on the record.
TEST_F(ErrMapLoad, AKtr64PrinterGetsSubCode48For2100Slash34) {
  WriteMap(u"ktrmap.ini", "ktrmap.ini", Line("15A9XXXX100521000034000000000000"));
  WriteMap(u"ktrmap2.ini", "ktrmap2.ini", "");
  ASSERT_EQ(LoadErrMap(share_, nullptr), 0u);
  const StatusCase ktr64{"KTR6401", 0xA0, 0x15A9, {7}, 0, 0, 0};
  const StatusCase other{"KTR6501", 0xA0, 0x15A9, {7}, 0, 0, 0};
  EXPECT_EQ(MapPrinterStatus(Area(ktr64), "KTR6401", SharedErrMaps(share_)), (ErrPair{2100, 48}));
  EXPECT_EQ(MapPrinterStatus(Area(other), "KTR6501", SharedErrMaps(share_)), (ErrPair{2100, 34}));
}

TEST(ErrMapFile, LongerRecordsIgnoreTheirExtraColumnsAndHaveNoEndMark) {
  ErrMapTable t;
  // Eight columns more than the fields need. " comment" and "########" each fill exactly those
  // eight, which keeps their lines at 40.
  t.RecLen = 40;
  t.RecNum = 50;
  ParseErrMapText("[ERRMAP]\n" + Line("15A90720100510100001000000000000 comment") +
                      Line("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF") + Line("15A90720100510100002000000000000") +
                      Line("15A90720100510100003000000000000########"),
                  t);
  // The two 40-column records and the end record the parser adds. The row of F's is dropped for
  // its length before it could end the table, which is why the last line is still read.
  ASSERT_EQ(t.Records.size(), 3u);  // the 32-column lines are of the wrong length
  EXPECT_EQ(t.Records[0].SubNo, 1u);
  EXPECT_EQ(t.Records[1].SubNo, 3u);
}

// ---- a file held by another process ----

// A second process that opens a file and holds it until told to close it.
class Holder {
 public:
  // Forks a child that opens the file and reports 'o' or 'e', then blocks until a byte arrives,
  // closes the file and reports 'c'. The constructor returns only after the first report, so when
  // opened() is true the file is already held. If a pipe or the fork fails, opened() stays false.
  Holder(const std::filesystem::path& path, DWORD access, DWORD share) {
    int toChild[2], toParent[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(toParent, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ktr::SharedFile f;
      char status = f.Open(path, access, share, OPEN_EXISTING) == ERROR_SUCCESS ? 'o' : 'e';
      (void)!write(toParent[1], &status, 1);
      // The file stays open for as long as this read blocks. The child keeps its own copy of the
      // pipe's write end, so it would not wake up if the parent merely closed its end.
      char c;
      (void)!read(toChild[0], &c, 1);
      f.Close();
      status = 'c';
      (void)!write(toParent[1], &status, 1);
      // _exit skips the exit handlers and buffered output inherited from the test process, which
      // would otherwise run or be printed twice.
      _exit(0);
    }
    // The parent drops the child's ends. With no writer left after the child dies, Receive sees
    // the end of the pipe at once instead of waiting out its timeout.
    close(toChild[0]);
    close(toParent[1]);
    toChild_ = toChild[1];
    fromChild_ = toParent[0];
    opened_ = Receive() == 'o';
  }
  // Killing the child ends it whether or not CloseFile was called, and waitpid then reaps it so
  // that no zombie is left. The pid check matters: kill with -1, the value after a failed start,
  // would signal every process it may reach.
  ~Holder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(toChild_);
    close(fromChild_);
  }
  bool opened() const { return opened_; }
  // Returns true only after the child has closed the file, so the next open in the test cannot
  // race with it. It works once per holder, since the child exits after its reply.
  bool CloseFile() {
    char c = 'x';
    if (write(toChild_, &c, 1) != 1) return false;
    return Receive() == 'c';
  }

 private:
  // Waits up to 30 seconds of real time, independent of the manual clock. A timeout, a closed pipe
  // or a read error gives 0, which equals none of the status letters and so counts as failure.
  char Receive() {
    pollfd pfd{fromChild_, POLLIN, 0};
    char c = 0;
    if (poll(&pfd, 1, 30000) != 1 || read(fromChild_, &c, 1) != 1) return 0;
    return c;
  }
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool opened_ = false;
};

// Runs the retry loops against files held with share mode 0, which refuses any other open. The
// manual clock adds up the requested sleeps, so the time limits are checked exactly and without
// real delay.
TEST_F(ErrMapLoad, AFileHeldWithoutReadSharingIsRetriedUntilItIsFree) {
  testing::SetInstallDir();
  const auto msgPath = WriteAnsiFile(ProductFile(u"KTRMSG2.INI"), "[4010]\"不明\"\n");
  WriteMap(u"ktrmap.ini", "ktrmap.ini", Line("15A9XXXX100510100003000000000000"));
  WriteMap(u"ktrmap2.ini", "ktrmap2.ini", "");

  // Message texts: the holder lets go at the 5th wait of 10 ms.
  {
    // Share mode 0 is what blocks the loader, not the access asked for; the next holder opens for
    // reading only and blocks it just the same.
    Holder holder(msgPath, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_TRUE(holder.opened());
    ktr::ManualClock clock;
    int waits = 0;
    // The hook runs inside the loader's own wait, so the file is released at a fixed point of the
    // loop: five waits of 10 ms give the 50 ms expected below.
    clock.SetSleepHook([&](DWORD ms) {
      EXPECT_EQ(ms, 10u);
      if (++waits == 5) { EXPECT_TRUE(holder.CloseFile()); }
    });
    ktr::ScopedTestClock use(clock);
    EXPECT_EQ(LoadMsgFile(share_, 0), 0u);
    EXPECT_EQ(clock.Slept(), 50u);
    ASSERT_NE(SharedMsgLists(share_), nullptr);
    EXPECT_EQ(SharedMsgLists(share_)->MsgList.size(), 1u);
  }
  // Held for good: 30,000 ms of waits, then error 32.
  {
    Holder holder(msgPath, GENERIC_READ, 0);
    ASSERT_TRUE(holder.opened());
    ktr::ManualClock clock;
    ktr::ScopedTestClock use(clock);
    EXPECT_EQ(LoadMsgFile(share_, 0), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(clock.Slept(), 30000u);
  }
  // Error maps: 10,000 ms in all over both files.
  {
    // Holder needs a host path while ProductFile gives a Windows one, hence the mapping.
    // WriteAnsiFile had already returned a host path for the message file.
    Holder holder(MapWindowsPath(ProductFile(u"ktrmap.ini")), GENERIC_READ, 0);
    ASSERT_TRUE(holder.opened());
    ktr::ManualClock clock;
    ktr::ScopedTestClock use(clock);
    DWORD detail = 0;
    EXPECT_EQ(LoadErrMap(share_, &detail), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(detail, kErrMapDetailOpen);
    EXPECT_EQ(clock.Slept(), 10000u);
  }
  {
    Holder first(MapWindowsPath(ProductFile(u"ktrmap.ini")), GENERIC_READ, 0);
    Holder second(MapWindowsPath(ProductFile(u"ktrmap2.ini")), GENERIC_READ, 0);
    ASSERT_TRUE(first.opened() && second.opened());
    ktr::ManualClock clock;
    int waits = 0;
    clock.SetSleepHook([&](DWORD) {
      // The 300th wait of 10 ms ends at 3,000 ms and leaves 7,000 ms for the second file. If each
      // file had its own limit, the total below would be 13,000.
      if (++waits == 300) { EXPECT_TRUE(first.CloseFile()); }
    });
    ktr::ScopedTestClock use(clock);
    DWORD detail = 0;
    EXPECT_EQ(LoadErrMap(share_, &detail), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(detail, kErrMapDetailOpen);
    EXPECT_EQ(clock.Slept(), 10000u);  // 3,000 ms for the first file, the rest for the second
    // The first file's table stays.
    EXPECT_EQ(SharedErrMaps(share_)->Table[0].Records.size(), 2u);
  }
}

// ---- the first port loads, the last frees ----

TEST_F(ErrMapLoad, LoadFailuresAreReportedAsEvents) {
  // No message file and no error map: two events 1001 with their texts.
  LoadSharedTexts(share_, 0);
  // A failed load leaves no message lists, so users of SharedMsgLists must be ready for null.
  EXPECT_EQ(SharedMsgLists(share_), nullptr);
  const auto records = ktr::eventlog::ReadRecords();
  std::vector<std::string> texts;
  for (const auto& r : records) {
    // Other events may be in the log, so only those with this ID are compared.
    if (r.EventID != kEvent1001) continue;
    // Must come before the reads below: it guarantees that the six compared bytes and the text
    // from byte 8 on lie inside the data.
    ASSERT_EQ(r.Data.size(), 48u);
    EXPECT_EQ(std::memcmp(r.Data.data(), "NX\0\x23\x03\x01", 6), 0);
    texts.emplace_back(reinterpret_cast<const char*>(r.Data.data() + 8));
  }
  // The comparison also fixes the order, message texts before error maps, and shows that the
  // second step runs after the first has failed. Both report Windows error 2; the map's detail is
  // printed in hex, so 0x10001 appears as 10001.
  EXPECT_EQ(texts, (std::vector<std::string>{"MSGERR OPENFALT 2", "ERRMAP FALT 2-10001"}));
}

}  // namespace
}  // namespace ktr::mon
