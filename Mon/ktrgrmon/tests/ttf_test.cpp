// The TrueType font download against the printer simulator: the LOAD "CGDT"
// pieces with their sequence words and the font header, sized by the
// printer's buffer; the download rule against the printer's font list; and
// the failures as operator messages 6100 to 6122 naming what is at fault.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/gr_ttf.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/testing/helpers.h"
#include "tests/gr_job_fixture.h"
#include "tests/monitor_host.h"

using namespace ktr::grtest;
namespace fs = std::filesystem;

namespace {

constexpr char kFontFolder[] = "C:\\FONTS";

std::string FontBytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + seed);
  return s;
}

class GrFontDownload : public GrJobFixture {
 protected:
  // The attribute file, the font files and the message texts are in place
  // before the monitor starts; the job's first data open the session.
  void Run(const std::string& script, const std::string& attrFile,
           const std::vector<std::pair<std::string, std::string>>& fonts) {
    const fs::path install = ktr::MapWindowsPath(std::string("C:\\KTRGR"));
    fs::create_directories(install);
    SetValue(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion", u"PathName", u"C:\\KTRGR");
    std::ofstream(install / "KTRMSG2.INI", std::ios::binary) << ktr::Utf8ToAnsi(
        "[NUM]\nMSGNUM=200\n"
        "[6100] ,,,X1-X5,\n\"属性ファイル\"\n[6110] ,,,X2-X3,\n\"値が長い\"\n"
        "[6120] ,,,X2-X4,\n\"フォントなし\"\n[6121] ,,,X2-X4-X5,\n\"読めない\"\n"
        "[6122] ,,,X2-X4-X5,\n\"フォント不正\"\n[6130] ,,,X2-X4,\n\"拒否\"\n"
        "[X1]\"F=\"\n[X2]\"S=\"\n[X3]\"K=\"\n[X4]\"P=\"\n[X5]\"D=\"\n");
    fs::create_directories(ktr::MapWindowsPath(std::string(kFontFolder)));
    for (const auto& [name, bytes] : fonts)
      std::ofstream(ktr::MapWindowsPath(std::string(kFontFolder) + "\\" + name), std::ios::binary) << bytes;
    StartJob({.script = script});
    std::ofstream(ktr::InstallDir() / "zt4ktfat.inf", std::ios::binary) << attrFile;
    Write(Header("%%%=PjI,JOB,SJIS\nEMU=0\n") + "page one\f", {4096});
  }
  std::vector<ktr::sim::SimLoad> Loads() { return sim_->Loads(); }
  // The last operator message the stand-in sender was given.
  std::string LastMessageText(DWORD* number) {
    const std::string rec = ktr::testing::ReadFile(ktr::SystemRoot() / "convpeer.rec");
    if (rec.size() < ktr::sndmsg::kRecordSize) return {};
    *number = ktr::bytes::GetLe32(reinterpret_cast<const std::uint8_t*>(rec.data()) + ktr::sndmsg::Ofs::ErrKind);
    const char* text = rec.data() + ktr::sndmsg::Ofs::MsgText;
    return ktr::AnsiToUtf8(std::string(text, strnlen(text, ktr::sndmsg::Width::MsgText)));
  }
};

// The font as the printer received it: the header of the first request and
// the font bytes of all, with each request's control word.
struct Received {
  std::vector<std::uint32_t> words;
  std::vector<std::size_t> lengths;
  std::string header;
  std::string font;
};
Received Collect(const std::vector<ktr::sim::SimLoad>& loads) {
  Received r;
  for (const auto& l : loads) {
    r.words.push_back(l.word1);
    r.lengths.push_back(l.data.size());
    std::string d(l.data.begin(), l.data.end());
    if (r.header.empty()) {
      r.header = d.substr(0, ktr::gr::kFontHeaderSize);
      d.erase(0, ktr::gr::kFontHeaderSize);
    }
    r.font += d;
  }
  return r;
}

TEST(GrFontPieces, TheCapacityFollowsThePrinterBuffer) {
  EXPECT_EQ(ktr::gr::LoadCapacityOf(4096), 4032u);
  EXPECT_EQ(ktr::gr::LoadCapacityOf(32768), 32704u);
  for (std::uint32_t small : {0u, 64u, 100u, 4095u, 32769u}) EXPECT_EQ(ktr::gr::LoadCapacityOf(small), 4544u) << small;
}

TEST_F(GrFontDownload, PiecesCarryTheSequenceWordsAndTheFontHeader) {
  // A buffer of 4,096 bytes: 4,032 bytes a request, 4,008 behind the header.
  const std::string mincho = FontBytes(4008, 1);         // one request
  const std::string gothic = FontBytes(4008 + 4032 + 1, 2);  // first, middle, last
  Run("printer-type 0xB0\nbuffer-size 4096\n",
      "[GR Printer]\nTTFFOLDER=C:\\FONTS\nTTFNAMEM=MINCHO.TTF\nTTFNAMEG=GOTHICW3.TTE\nTTFAREA=A\n",
      {{"MINCHO.TTF", mincho}, {"GOTHICW3.TTE", gothic}});
  const auto loads = Loads();
  ASSERT_EQ(loads.size(), 4u);
  for (const auto& l : loads) EXPECT_EQ(l.subCommand, "CGDT");
  const Received m = Collect({loads[0]});
  EXPECT_EQ(m.words, (std::vector<std::uint32_t>{0xC0200000}));
  EXPECT_EQ(m.lengths, (std::vector<std::size_t>{4032}));
  ASSERT_EQ(m.header.size(), 24u);
  const auto* h = reinterpret_cast<const std::uint8_t*>(m.header.data());
  // One TTFAREA key in the section: read after each name, it applies to both.
  EXPECT_EQ(ktr::bytes::GetBe32(h), 0x88200000u | 0x00200000u | 0u);
  EXPECT_EQ(m.header.substr(4, 16), std::string("MINCHO.TTF") + std::string(6, '\0'));
  EXPECT_EQ(ktr::bytes::GetBe32(h + 20), 4008u);
  EXPECT_EQ(m.font, mincho);

  const Received g = Collect({loads[1], loads[2], loads[3]});
  EXPECT_EQ(g.words, (std::vector<std::uint32_t>{0x80200000, 0x00200000, 0x40200000}));
  EXPECT_EQ(g.lengths, (std::vector<std::size_t>{4032, 4032, 1}));
  const auto* gh = reinterpret_cast<const std::uint8_t*>(g.header.data());
  EXPECT_EQ(ktr::bytes::GetBe32(gh), 0x88200000u | 0x00200000u | 0x100u);
  EXPECT_EQ(g.header.substr(4, 16), std::string("GOTHICW3.TTE") + std::string(4, '\0'));
  EXPECT_EQ(ktr::bytes::GetBe32(gh + 20), gothic.size());
  EXPECT_EQ(g.font, gothic);
  EXPECT_EQ(port_->State.Pending & ktr::mon::Pending::AbortJob, 0u) << "the job goes on after the download";
  EXPECT_TRUE(ktr::mon::MessagesAsked(port_).empty());
  // The job's own data follow the fonts to the printer.
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  EXPECT_EQ(PrinterData(), Header("%%%=PjI,JOB,SJIS\nEMU=0\n") + "page one\f");
}

TEST_F(GrFontDownload, APrinterBufferBelowTheSmallestGivesTheFixedPieceSize) {
  const std::string font = FontBytes(4544 - 24 + 10, 3);
  Run("printer-type 0x90\nbuffer-size 1000\n", "[*.*]\nTTFFOLDER=C:\\FONTS\nTTFNAMEM=M.TTF\n", {{"M.TTF", font}});
  const Received r = Collect(Loads());
  EXPECT_EQ(ktr::bytes::GetBe32(reinterpret_cast<const std::uint8_t*>(r.header.data())), 0x88210000u);
  EXPECT_EQ(r.lengths, (std::vector<std::size_t>{4544, 10}));
  EXPECT_EQ(r.words, (std::vector<std::uint32_t>{0x80200000, 0x40200000}));
  EXPECT_EQ(r.font, font);
}

// The download rule against the printer's font list.
struct RuleCase;
void PrintTo(const RuleCase& c, std::ostream* os);
struct RuleCase {
  const char* name;
  const char* condition;
  const char* printerFonts;  // script lines
  int minchoRequests;        // LOAD requests of the Mincho font (one each)
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
class GrFontRule : public GrFontDownload, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(GrFontRule, FontsGoAsTheRuleSays) {
  const RuleCase& c = GetParam();
  Run(std::string("printer-type 0xA0\n") + c.printerFonts,
      std::string("[GR Printer]\nTTFFOLDER=C:\\FONTS\nCONDITION=") + c.condition + "\nTTFNAMEM=MINCHO.TTF\n",
      {{"MINCHO.TTF", FontBytes(100, 4)}});
  EXPECT_EQ(static_cast<int>(Loads().size()), c.minchoRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrFontRule,
    ::testing::Values(RuleCase{"NoFontList", "0", "", 1},
                      RuleCase{"Cond0AnyMincho", "0", "font OTHER.TTF 0\n", 0},
                      RuleCase{"Cond0OnlyGothic", "0", "font MINCHO.TTF 1\n", 1},
                      RuleCase{"Cond1SameName", "1", "font MINCHO.TTF 0\n", 0},
                      RuleCase{"Cond1OtherName", "1", "font OTHER.TTF 0\n", 1},
                      RuleCase{"Cond2Always", "2", "font MINCHO.TTF 0\n", 1},
                      RuleCase{"BadConditionIs0", "7", "font OTHER.TTF 0\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A printer that refuses a font (its LOAD reply reports status 0xA802 with
// detail 0x10, which the model's error map makes message 6130): the
// operator's message names the section and the font file's path, and no
// further piece of the refused font goes.
TEST_F(GrFontDownload, ARefusedFontBecomesMessage6130NamingItsSectionAndPath) {
  Run("model R2278RT\nprinter-type 0xB0\nbuffer-size 4096\n"
      "at LOAD status 0x1002 0xA802 0x10 0x00 flags 0x20000000 0x100 0 for 1\n",
      "[GR Printer]\nTTFFOLDER=C:\\FONTS\nTTFNAMEM=MINCHO.TTF\n",
      {{"MINCHO.TTF", FontBytes(4008 + 4032, 5)}});
  ASSERT_FALSE(HasFatalFailure());
  // The first piece was refused: the rest of that font never went; after the
  // operator's continue the session opened anew and the font went again,
  // whole, from its first piece.
  std::vector<std::uint32_t> words;
  for (const auto& l : Loads()) words.push_back(l.word1);
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0x80200000, 0x80200000, 0x40200000}));
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(port_);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 6130u);
  DWORD number = 0;
  const std::string text = LastMessageText(&number);
  EXPECT_EQ(number, 6130u);
  EXPECT_NE(text.find("S=GR Printer\nP=C:\\FONTS\\MINCHO.TTF\n"), std::string::npos) << text;
}

// Failures of the attribute file and the font files.
struct FailCase;
void PrintTo(const FailCase& c, std::ostream* os);
struct FailCase {
  const char* name;
  const char* attrFile;
  bool fontFiles;
  DWORD message;
  const char* eventData;
  const char* text;  // what the message text names
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
const std::string kLongFolder = "[*.*]\nTTFFOLDER=C:\\" + std::string(239, 'A') + "\nTTFNAMEM=A.TTF\n";
class GrFontFailure : public GrFontDownload, public ::testing::WithParamInterface<FailCase> {};

TEST_P(GrFontFailure, BecomesTheOperatorMessageThatNamesTheFault) {
  const FailCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> fonts;
  if (c.fontFiles) fonts = {{"EMPTY.TTF", ""}, {"NAME.OTF", "x"}};
  Run("printer-type 0xB0\n", c.attrFile, fonts);
  EXPECT_TRUE(Loads().empty());
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(port_);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), c.message);
  DWORD number = 0;
  const std::string text = LastMessageText(&number);
  EXPECT_EQ(number, c.message);
  EXPECT_NE(text.find(c.text), std::string::npos) << text;
  // Event 1000 with the label and the error pair as its data.
  bool found = false;
  ktr::eventlog::Filter f;
  f.eventId = ktr::mon::kEvent1000;
  for (const auto& e : ktr::eventlog::ReadRecords(f))
    if (std::string(e.Data.begin(), e.Data.end()).rfind(c.eventData, 0) == 0) found = true;
  EXPECT_TRUE(found) << c.eventData;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrFontFailure,
    ::testing::Values(
        FailCase{"NameTooLong", "[GR Printer]\nTTFNAMEM=ABCDEFGHIJKLM.TTF\n", false, 6110, "TTF-OPEN:4-0",
                 "S=GR Printer\nK=TTFNAMEM\n"},
        FailCase{"FolderTooLong", kLongFolder.c_str(),
                 false, 6110, "TTF-OPEN:4-0", "S=*.*\nK=TTFFOLDER\n"},
        FailCase{"FontMissing", "[GR Printer]\nTTFFOLDER=C:\\FONTS\nTTFNAMEM=NONE.TTF\n", false, 6120, "TTF-READ:5-2",
                 "S=GR Printer\nP=C:\\FONTS\\NONE.TTF\n"},
        FailCase{"FontEmpty", "[GR Printer]\nTTFFOLDER=C:\\FONTS\nTTFNAMEG=EMPTY.TTF\n", true, 6122, "TTF-READ:6-0",
                 "S=GR Printer\nP=EMPTY.TTF\nD=00000000\n"},
        FailCase{"FontBadName", "[GR Printer]\nTTFFOLDER=C:\\FONTS\nTTFNAMEM=NAME.OTF\n", true, 6122, "TTF-READ:6-1",
                 "P=NAME.OTF\nD=00000001\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
