// Message-text files, text assembly and labels, on real files in code page 932.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "mon-lib/msgtext/errmap.h"
#include "mon-lib/msgtext/errmap_rules.h"
#include "mon-lib/msgtext/msgtext.h"
#include "mon-lib/msgtext/tests/fixture.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "setup/install_data.h"

namespace ktr::mon {
namespace {

using testing::A;
using testing::ProductFile;
using testing::U;
using testing::WriteAnsiFile;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

MsgTextLists Parse(std::string_view utf8) {
  MsgTextLists lists;
  ParseMsgFile(A(utf8), lists);
  return lists;
}

std::string Items(const MsgEntry& e) {
  std::string s;
  for (const MsgItem& i : e.Items)
    if (i.Letter) s += std::string(1, static_cast<char>(i.Letter)) + std::to_string(i.Number) + " ";
  return s;
}

// ---- the file syntax ----

struct ParseCase {
  const char* name;
  const char* file;
  // Expected: message numbers with their texts (UTF-8), "no:text|no:text".
  const char* messages;
  const char* pads;  // "P3:text|..."
  const char* exts;
};

std::string Describe(const MsgTextLists& l) {
  std::string m, p, x;
  for (const auto& e : l.MsgList) m += (m.empty() ? "" : "|") + std::to_string(e.MsgNo) + ":" + U(e.Text);
  for (const auto& e : l.PadList)
    p += (p.empty() ? "" : "|") + std::string(1, static_cast<char>(e.Letter)) + std::to_string(e.Number) + ":" + U(e.Text);
  for (const auto& e : l.ExtList)
    x += (x.empty() ? "" : "|") + std::string(1, static_cast<char>(e.Letter)) + std::to_string(e.Number) + ":" + U(e.Text);
  return m + " / " + p + " / " + x;
}

TEST(MsgFileSyntax, SectionsAsTheParserReadsThem) {
  const ParseCase cases[] = {
      {"heads of the three kinds, ini lines skipped",
       "[NUM]\nMSGNUM=200\n; 注釈\n[0100] S,AB,,X1-X2,\n\"用紙がありません\"\n[P3] \"A4\"\n[x12]\"拡張\"\n",
       "100:用紙がありません", "P3:A4", "x12:拡張"},
      {"backslash continues a line, CR LF too", "[1]\r\n\"一行目\\\r\n二行目\r\n三行目\"", "1:一行目二行目\n三行目", "", ""},
      {"the second byte of a double-byte character counts as a backslash", "[2]\"表\n次\"", "2:\x95次", "", ""},
      {"a section cut off by the end is not stored", "[3]\"ok\"\n[4]\"never closed", "3:ok", "", ""},
      {"a message without its text takes the next section's text", "[5] S,,\n[6]\"six\"\n[7]\"seven\"",
       "5:six|7:seven", "", ""},
      {"bad heads skip their line", "[1A0]\"no\"\n[]\"no\"\n[X]\"no\"\n[#1]\"no\"\n[ 1 0 ]\"ten\"", "10:ten", "", ""},
      {"a section may follow the closing quote on its line", "[1]\"one\" [2]\"two\" junk [3]\"no\"\n[4]\"four\"",
       "1:one|2:two|4:four", "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MsgTextLists l = Parse(c.file);
    std::string expected = std::string(c.messages) + " / " + c.pads + " / " + c.exts;
    if (std::string_view(c.name).find("double-byte") != std::string_view::npos) {
      // The joined text holds the lone first byte of 表 (0x95 0x5C) and 次.
      ASSERT_EQ(l.MsgList.size(), 1u);
      EXPECT_EQ(l.MsgList[0].Text, std::string("\x95") + A("次"));
      continue;
    }
    EXPECT_EQ(Describe(l), expected);
  }
}

TEST(MsgFileSyntax, FieldLineLettersAndItems) {
  struct Case {
    const char* fields;
    const char* detail;
    const char* pads;
    const char* items;
  } cases[] = {
      {"S,AB,,X1-X2,", "S", "AB", "X1 X2 "},
      {"sd , a b , 9999 , X1-X2", "sd", "ab", "X1 X0 "},  // no closing comma: the last number stays 0
      {"ABCDEFGHIJ,KLMNOPQRS,,A1-B2-C3-D4-E5-F6-G7-H8-I9,", "ABCDEFGH", "KLMNOPQR", "A1 B2 C3 D4 E5 F6 G7 H8 "},
      {",,,A70000,", "", "", "A4464 "},  // the number is kept in 16 bits
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const MsgTextLists l = Parse(std::string("[1000] ") + c.fields + " \"t\"");
    ASSERT_EQ(l.MsgList.size(), 1u);
    const MsgEntry& e = l.MsgList[0];
    EXPECT_EQ(std::string(e.DetailLetters.data(), strnlen(e.DetailLetters.data(), 8)), c.detail);
    EXPECT_EQ(std::string(e.PadLetters.data(), strnlen(e.PadLetters.data(), 8)), c.pads);
    EXPECT_EQ(Items(e), c.items);
  }
}

TEST(MsgFileSyntax, TextKeepsAtMost2047BytesAndConsumedEndsAtTheQuote) {
  const std::string longText(3000, 'x');
  MsgTextLists l;
  ParseTarget t{&l};
  std::size_t consumed = 0;
  const std::string file = "[9]\"" + longText + "\" rest";
  ASSERT_TRUE(ParseMsgSection(file, t, &consumed));
  EXPECT_EQ(l.MsgList[0].Text.size(), 2047u);
  EXPECT_EQ(consumed, file.size() - 5);
  EXPECT_EQ(t.StoredKind, SectionKind::Message);
  EXPECT_EQ(t.StoredSize, 64u + 2047u);
  EXPECT_FALSE(ParseMsgSection(std::string_view(file).substr(consumed), t, &consumed));
}

TEST(MsgFileSyntax, AFullListEndsTheParseAtTheFirstSectionThatDoesNotFit) {
  MsgTextLists l;
  l.MsgRoom = 2 * 64 + 10;  // room for two short entries, rounded up to 8
  ParseMsgFile("[1]\"a\"[2]\"b\"[3]\"c\"[P1]\"p\"", l);
  ASSERT_EQ(l.MsgList.size(), 2u);
  EXPECT_TRUE(l.PadList.empty());  // the parse ended at [3]
}

TEST(MsgTemplate, PlacesFromTheNinthOnAreRemoved) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1%s2%s3%s4%s5%s6%s7%s8%s9%s10%s.", "1%s2%s3%s4%s5%s6%s7%s8%s910."},
      {"%d%s%%%s%x", "%d%s%%%s%x"},
      {"%s%s%s%s%s%s%s%s%", "%s%s%s%s%s%s%s%s%"},
      {"%s%s%s%s%s%s%s%s%s%s%s%", "%s%s%s%s%s%s%s%s%"},
  };
  for (const auto& c : cases) {
    std::string t = c.in;
    CutExtraPlaceholders(t);
    EXPECT_EQ(t, c.out) << c.in;
  }
}

// ---- loading ----

class MsgTextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetProductPath();
    testing::SetInstallDir();
  }
  void TearDown() override { FreeSharedTexts(share_); }
  MonShareInfo share_{};
};

TEST_F(MsgTextFiles, PortKindChoosesTheFileAndMissingPiecesGiveTheirErrors) {
  WriteAnsiFile(ProductFile(u"KTRMSG.INI"), "[1]\"ローカル\"");
  WriteAnsiFile(ProductFile(u"KTRMSG2.INI"), "[1]\"ネットワーク\"");
  struct {
    WORD kind;
    const char* text;
  } cases[] = {{4, "ローカル"}, {0, "ネットワーク"}, {1, "ネットワーク"}, {3, "ネットワーク"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(LoadMsgFile(share_, c.kind), 0u);
    const MsgTextLists* l = SharedMsgLists(share_);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->MsgList.size(), 1u);
    EXPECT_EQ(U(l->MsgList[0].Text), c.text);
    EXPECT_EQ(l, share_.MsgList.get());  // the pad and extension lists with them
  }
  std::filesystem::remove(MapWindowsPath(ProductFile(u"KTRMSG2.INI")));
  EXPECT_EQ(LoadMsgFile(share_, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SharedMsgLists(share_), nullptr);
  testing::RemoveProductPath();
  EXPECT_EQ(LoadMsgFile(share_, 4), ERROR_FILE_NOT_FOUND);
}

TEST_F(MsgTextFiles, NumSectionSizesTheListsWithTheFileSizeAsSlack) {
  // 200 message sections of 1 byte: each takes 72 bytes of room. MSGNUM below
  // its minimum counts as 160; the file size adds its slack.
  std::string file = "[NUM]\nMSGNUM=5\n";
  for (int i = 1; i <= 200; ++i) file += "[" + std::to_string(i) + "]\"m\"\n";
  WriteAnsiFile(ProductFile(u"KTRMSG2.INI"), file);
  ASSERT_EQ(LoadMsgFile(share_, 0), 0u);
  const std::size_t room = 160 * 64 + file.size();
  // An entry needs 65 bytes and takes 72 of the room.
  EXPECT_EQ(SharedMsgLists(share_)->MsgList.size(), (room - 65) / 72 + 1);

  file.replace(file.find("MSGNUM=5"), 8, "MSGNUM=400");
  WriteAnsiFile(ProductFile(u"KTRMSG2.INI"), file);
  ASSERT_EQ(LoadMsgFile(share_, 0), 0u);
  EXPECT_EQ(SharedMsgLists(share_)->MsgList.size(), 200u);
}

// ---- assembly ----

class MsgAssembly : public MsgTextFiles {
 protected:
  void Load(std::string_view utf8) {
    WriteAnsiFile(ProductFile(u"KTRMSG2.INI"), utf8);
    ASSERT_EQ(LoadMsgFile(share_, 0), 0u);
  }
  // Builds the texts of a message; returns the main text (UTF-8).
  std::string Build(DWORD errKind, DWORD subKind = 0, std::u16string_view own = {}) {
    rec_->SetWord(Ofs::ErrKind, errKind);
    rec_->SetWord(Ofs::SubKind, subKind);
    BuildMsgText(*rec_, SharedMsgLists(share_), own, port_);
    return U(rec_->AnsiView(Ofs::MsgText, Width::MsgText));
  }
  std::string ClassText() const { return U(rec_->AnsiView(Ofs::MsgText2, Width::MsgText2)); }

  std::unique_ptr<SndMsgRec> rec_ = std::make_unique<SndMsgRec>();
  LoadParamArea params_{};
  PortInfo portStorage_{};
  PortInfo* port_ = &portStorage_;

  void SetUp() override {
    MsgTextFiles::SetUp();
    *rec_ = SndMsgRec{};
    port_->LoadParam = &params_;
    port_->MsgRec = rec_.get();
  }
};

const char kFixture[] =
    "[NUM]\nMSGNUM=160\n"
    "[4010]\"不明なエラーです。\"\n"
    "[300]\"プリンタエラー\"\n"
    "[101]\"情報101\"\n"
    "[200]\"警告\"\n"
    "[1010] ,AB,,,\n\"用紙%sを%sにセットしてください。100%%\"\n"
    "[1011] ,AA,,,\n\"%sと%s\"\n"
    "[1012] ,AZ,,,\n\"[%s][%s]\"\n"
    "[1013] ,A,,,\n\"%s%s%s%s%s%s%s%s%s%s\"\n"
    "[2000] ,,,X1-X2,\n\"フォント\"\n"
    "[2001] ,,,A5,\n\"A5\"\n"
    "[2002] SD,,,,\n\"本文\"\n"
    "[2003] DS,,,,\n\"本文\"\n"
    "[2004] ,,,X1-X2\n\"閉じない\"\n"
    "[A1]\"Ａ４\"\n[B1]\"トレイ１\"\n[A2]\"Ｂ５\"\n"
    "[X1]\"拡張一\"\n[X2]\"拡張二\"\n";

TEST_F(MsgAssembly, MainAndClassNumbers) {
  Load(kFixture);
  struct {
    DWORD errKind;
    const char* main;
    const char* cls;
    DWORD kindAfter;
  } cases[] = {
      {0, "不明なエラーです。\n", "プリンタエラー\n", 4010},
      {101, "情報101\n", "情報101\n", 101},
      {1110, "（メッセージ本文を表示できません。）\n", "警告\n", 1110},
      {3000, "（メッセージ本文を表示できません。）\n", "プリンタエラー\n", 3000},
      {102, "（メッセージ本文を表示できません。）\n", "（メッセージ本文を表示できません。）\n", 102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errKind);
    EXPECT_EQ(Build(c.errKind), c.main);
    EXPECT_EQ(ClassText(), c.cls);
    EXPECT_EQ(rec_->Word(Ofs::ErrKind), c.kindAfter);
  }
}

TEST_F(MsgAssembly, PadTextsFillThePlaces) {
  Load(kFixture);
  struct {
    DWORD errKind;
    DWORD subKind;
    const char* main;
  } cases[] = {
      {1010, 1, "用紙Ａ４をトレイ１にセットしてください。100%\n"},
      {1010, 2, "用紙Ｂ５をにセットしてください。100%\n"},  // no B2: empty
      {1011, 1, "Ａ４とＡ４\n"},                             // A, A: the same text twice
      {1012, 1, "[Ａ４][]\n"},                               // Z1 nowhere: empty
      {1013, 1, "Ａ４\n"},                                   // ten places: eight kept, seven empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errKind);
    EXPECT_EQ(Build(c.errKind, c.subKind), c.main);
  }
}

TEST_F(MsgAssembly, LongPadTextsAreCutAndTooLongTemplatesGetEmptyPlaces) {
  const std::string pad(200, 'p');
  std::string tmpl(1900, 't');
  Load("[1010] ,AB,,,\"%s|%s\"\n[1020] ,A,,,\"" + tmpl + "%s\"\n[A1]\"" + pad + "\"\n[B1]\"b\"\n");
  EXPECT_EQ(Build(1010, 1), std::string(127, 'p') + "|b\n");
  // Template and pad texts together reach 2,048 bytes: every place stays empty.
  Load("[1030] ,AB,,,\"" + tmpl + "%s%s\"\n[A1]\"" + pad + "\"\n[B1]\"" + pad + "\"\n");
  EXPECT_EQ(Build(1030, 1), tmpl + "\n");
  Load("[1040] ,A,,,\"" + tmpl + "%s\"\n[A1]\"" + pad + "\"\n");
  EXPECT_EQ(Build(1040, 1), tmpl + std::string(127, 'p') + "\n");
}

TEST_F(MsgAssembly, ItemsAddExtensionAndLoadParameterLines) {
  Load(kFixture);
  auto& p = params_.Entries;
  p[0] = {1, 2, 1, A("ＴＴフォント")};
  p[1] = {1, 1, 0, "FIXED"};
  p[2] = {0, 1, 0, "FIXED"};  // not in use
  EXPECT_EQ(Build(2000), "フォント\n拡張一FIXED\n拡張二ＴＴフォント\n");
  // The message's own text is released and its entry cleared; the other stays.
  EXPECT_EQ(p[0].Kind, 0);
  EXPECT_TRUE(p[0].Text.empty());
  EXPECT_EQ(p[1].Text, "FIXED");
  EXPECT_EQ(Build(2001), "A5\n\n");
  // Without the closing comma the second item is X0.
  EXPECT_EQ(Build(2004), "閉じない\n拡張一FIXED\n\n");
}

TEST_F(MsgAssembly, DetailLinesInTheirOrder) {
  Load(kFixture);
  rec_->SetText(Ofs::DetailCode, Width::DetailCode, u"15a9-7-20");
  rec_->SetText(Ofs::PortName, Width::PortName, u"PORT1");
  EXPECT_EQ(Build(2002), "本文\n( 詳細コード：15a9-7-20 )\nダンプファイル名：PORT1.DMP\n");
  EXPECT_EQ(Build(2003), "本文\n\nダンプファイル名：PORT1.DMP\n( 詳細コード：15a9-7-20 )\n");
  // The label comes from the button-name file; without an install folder it is empty.
  WriteAnsiFile(std::u16string(testing::kInstallFolder) + u"\\ktrbtnnm.ini", "[11]\n11=エラー番号：\n");
  EXPECT_EQ(Build(2002), "本文\n( エラー番号：15a9-7-20 )\nダンプファイル名：PORT1.DMP\n");
  testing::RemoveInstallDir();
  EXPECT_EQ(Build(2002), "本文\n( 15a9-7-20 )\nダンプファイル名：PORT1.DMP\n");
}

TEST_F(MsgAssembly, ThePortsOwnFileComesFirstSectionBySection) {
  Load(kFixture);
  const std::u16string own = u"C:\\KTR\\own.ini";
  WriteAnsiFile(own, "[1010] ,AB,,,\"自分の%s/%s\"\n[1010] ,AB,,,\"後の%s/%s\"\n[A1]\"\"\n");
  // The later section of the same number wins while the class is not found;
  // the empty pad A1 of the own file ends the search, B1 comes from the shared list.
  EXPECT_EQ(Build(1010, 1, own), "後の/トレイ１\n");
  EXPECT_EQ(ClassText(), "プリンタエラー\n");
  // A missing own file counts as absent.
  EXPECT_EQ(Build(1010, 1, u"C:\\KTR\\none.ini"), "用紙Ａ４をトレイ１にセットしてください。100%\n");
}

// ---- labels ----

TEST_F(MsgAssembly, ButtonNameLabelsFromTheFileOrBuiltIn) {
  rec_->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
  NoticeLineValues v{A("所有者A"), A("プリンタA"), ""};
  struct {
    DWORD code;
    DWORD nameMode;
    bool file;
    const char* text;
  } cases[] = {
      {kLabelPrinter, 0, false, "プリンタ名：プリンタA\n"},
      {kLabelDocument, 0, false, "文書名    ：無題\n"},
      {kLabelOwner, 0, false, "所有者    ：所有者A\n"},
      {kLabelTerminal, 0, false, "管理端末  ：\n"},
      {0x121, 0, false, "D"},
      {0x999, 0, false, "管理端末  ：\n"},  // unknown: the first row
      {kLabelPrinter, 0, true, "印刷先：プリンタA\n"},
      {kLabelPrinter, 1, true, "コメント：プリンタA\n"},
      {kLabelPrinter, 2, true, "プリンタ名：プリンタA\n"},  // no [22] in the file: built-in
      {0x100, 0, true, "つづける"},
      {0x101, 0, true, "G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.nameMode));
    const std::u16string path = std::u16string(testing::kInstallFolder) + u"\\ktrbtnnm.ini";
    if (c.file)
      WriteAnsiFile(path, "[12]\n12=印刷先：\n[21]\n21=コメント：\n[1]\n1=つづける\nSC=GX\n");
    else
      std::filesystem::remove(MapWindowsPath(path));
    rec_->SetWord(Ofs::NameMode, c.nameMode);
    std::string out;
    GetBtnName(c.code, *rec_, out, &v);
    EXPECT_EQ(U(out), c.text);
  }
}

TEST_F(MsgAssembly, WarningNoticeTextDoublesPercentSigns) {
  Load("[1100]\"トナー残量 50%% です\"\n[200]\"警告\"\n");
  rec_->SetText(Ofs::PrinterName, Width::PrinterName, u"PRT01");
  rec_->SetText(Ofs::DocumentName, Width::DocumentName, u"");
  Build(1100);
  char out[2048];
  MakeWarnNoticeText(port_, out);
  EXPECT_EQ(U(out), "トナー残量 50%% です\n\nプリンタ名：PRT01\n文書名    ：無題\n所有者    ： \n");
}

TEST_F(MsgAssembly, WarningNoticeTextStaysWithin2047Bytes) {
  // A text of 2,046 bytes ending in "%%" (formatted to one "%") fills the room with its lines.
  Load("[1100]\"" + std::string(2040, 'w') + "%%\"\n");
  Build(1100);
  char out[2048];
  MakeWarnNoticeText(port_, out);
  const std::string text(out, strnlen(out, sizeof(out)));
  EXPECT_LE(text.size(), 2047u);
  EXPECT_EQ(text.substr(2040, 2), "%%");
  EXPECT_EQ(out[2047], '\0');
}

// ---- the texts an installed system holds ----

// Every message number the monitors raise, with the sub-codes the printer
// error mapping gives it: the mapper rules and the built-in code table as
// they stand, the rules written as decisions probed over the detail bytes
// printers report, and the numbers the library and the GR engine raise
// themselves.
std::map<DWORD, std::set<DWORD>> RaisedMessages() {
  std::map<DWORD, std::set<DWORD>> raised;
  auto note = [&](DWORD kind, DWORD sub) {
    if (kind != 0) raised[kind].insert(sub);
  };
  for (auto table : {std::span<const rules::RuleEntry>(rules::kMapErrR2278KT),
                     std::span<const rules::RuleEntry>(rules::kMapErrR2278RT),
                     std::span<const rules::RuleEntry>(rules::kMapErrR2273)})
    for (const rules::RuleEntry& e : table) {
      note(e.Kind, e.Sub);
      if (e.AltModels || e.AltFlag) note(e.AltKind, e.AltSub);
    }
  for (auto rows : {std::span<const rules::ErrCodeRow>(rules::kKtr6125Rows),
                    std::span<const rules::ErrCodeRow>(rules::kKtr61xxRows)})
    for (const rules::ErrCodeRow& r : rows) {
      note(r.ErrKind, r.SubKind);
      if (r.ErrKind == 5000 || r.ErrKind == 5010) note(r.ErrKind == 5000 ? 5010 : 5000, r.SubKind);
    }
  std::vector<std::uint8_t> values;
  for (int v = 0; v <= 0x20; ++v) values.push_back(static_cast<std::uint8_t>(v));
  for (int v : {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x41, 0x42, 0x43, 0x44, 0x60, 0x64, 0x6A, 0x70, 0x71, 0x85, 0x8C,
                0x8D, 0x90, 0x91, 0xB0, 0xB1, 0xB5, 0xD0, 0xD1, 0xD2, 0xD3, 0xFF})
    values.push_back(static_cast<std::uint8_t>(v));
  const std::uint16_t codes[] = {0x0401, 0x0403, 0x0500, 0x1A00, 0x2000, 0x2A00, 0x2C00, 0x15A4, 0x15A7, 0x15A8,
                                 0x15A9, 0x15AA, 0x15AB, 0x15AC, 0x3600, 0x36A2, 0x3A00, 0x3B04, 0x3B05, 0x3B06,
                                 0x3BA6, 0x40A0, 0x40A2, 0xA802};
  protocol::ProtocolWorkArea wa;
  for (std::uint16_t code : codes)
    for (std::uint8_t d0 : values)
      for (std::uint8_t d1 : values)
        for (std::uint8_t d2 : {0, 1, 2, 3}) {
          wa.Status.Code = code;
          wa.Status.Detail = {d0, d1, d2, 0};
          for (std::uint32_t flag2 : {0u, 0x08000000u}) {
            wa.ReplyFlag2 = flag2;
            for (std::uint32_t family : {0u, 0x00400000u}) {
              wa.PrinterFamily = family;
              for (const char* model : {"X", "KTR31", "KTR370", "R2247ST", "R2247FT", "R2247MT"}) {
                const ErrPair p = MapErrDefault(wa, model);
                note(p.ErrKind, p.SubKind);
              }
            }
            if (d2 == 0) {
              for (const ErrPair p : {MapErrR2278NT(wa, "R2278NT"), MapErrR2278S(wa, "R2278S")})
                note(p.ErrKind, p.SubKind);
            }
          }
        }
  // An unknown status (0, shown as 4010), an error-map file that did not
  // load, the KTR64 printers' sub-code.
  note(4010, 0);
  note(7000, 0);
  note(2100, 48);
  // The library: the job-end messages, the printer that does not answer, the
  // reply that could not be parsed, the flag 0x10000000 reply, the printer
  // switch that did not happen, the record file given up.
  for (DWORD n : {100u, 101u, 102u, 103u, 3020u, 4010u, 3010u, 3100u, 6012u}) note(n, 0);
  // The GR engine: the record file's disk full and missing, the reprint
  // page, the paper change, the resend left incomplete, the overlays, the
  // font download; and message 1 of a job's start.
  for (DWORD n : {400u, 401u, 1100u, 1110u, 1200u, 6041u, 6042u, 6100u, 6110u, 6120u, 6121u, 6122u, 6130u, 1u})
    note(n, 0);
  return raised;
}

TEST(InstalledMessageTexts, EveryMessageTheMonitorsRaiseHasItsTextAndClassText) {
  std::string file;
  for (const ktr::setup::DataFile& f : ktr::setup::DataFiles())
    if (f.name == "KTRMSG2.INI") file = f.text;
  ASSERT_FALSE(file.empty());
  const MsgTextLists lists = Parse(file);
  const std::string fallback = MsgFallbackText() + "\n";
  auto rec = std::make_unique<SndMsgRec>();
  const auto raised = RaisedMessages();
  EXPECT_GT(raised.size(), 100u) << "the probe reaches the mapping's numbers";
  for (const auto& [number, subs] : raised) {
    for (DWORD sub : subs) {
      SCOPED_TRACE(std::to_string(number) + "/" + std::to_string(sub));
      std::memset(rec->Bytes, 0, sizeof rec->Bytes);
      rec->SetWord(Ofs::ErrKind, number);
      rec->SetWord(Ofs::SubKind, sub);
      rec->SetText(Ofs::DetailCode, Width::DetailCode, u"3a00-1-1");
      BuildMsgText(*rec, &lists, u"", nullptr);
      const std::string text(rec->AnsiView(Ofs::MsgText, Width::MsgText));
      const std::string classText(rec->AnsiView(Ofs::MsgText2, Width::MsgText2));
      EXPECT_NE(text, fallback) << "message " << number << " has a section";
      EXPECT_NE(classText, fallback) << "message " << number << " has a class text";
      // A Japanese text: double-byte characters of code page 932.
      EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) << U(text);
      // Whatever the sub-code, no place of the text is left empty.
      EXPECT_EQ(U(text).find("（）"), std::string::npos) << U(text);
    }
  }
  // The paper that ran out is named; a printer error shows its detail code
  // (with the label the install folder's label file gives).
  testing::SetInstallDir();
  std::memset(rec->Bytes, 0, sizeof rec->Bytes);
  rec->SetWord(Ofs::ErrKind, 1060);
  rec->SetWord(Ofs::SubKind, 2);
  rec->SetText(Ofs::DetailCode, Width::DetailCode, u"3a00-1-2");
  BuildMsgText(*rec, &lists, u"", nullptr);
  EXPECT_EQ(U(std::string(rec->AnsiView(Ofs::MsgText, Width::MsgText))),
            "用紙がなくなりました（給紙口２）。用紙を補給してください。\n( 詳細コード：3a00-1-2 )\n");
  EXPECT_EQ(U(std::string(rec->AnsiView(Ofs::MsgText2, Width::MsgText2))), "プリンタからの呼び出し\n");
  // The font download's messages show what they hand over.
  std::memset(rec->Bytes, 0, sizeof rec->Bytes);
  rec->SetWord(Ofs::ErrKind, 6110);
  BuildMsgText(*rec, &lists, u"", nullptr);
  EXPECT_EQ(U(std::string(rec->AnsiView(Ofs::MsgText, Width::MsgText))),
            "フォント属性ファイルの値が長すぎます。\nセクション：\nキー：\n");
}

}  // namespace
}  // namespace ktr::mon
