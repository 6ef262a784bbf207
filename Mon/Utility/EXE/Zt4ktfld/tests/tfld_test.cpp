// The font command against the printer simulator, with the message boxes
// answered by the test: the font and erase records as the printer receives
// them, the texts the user is shown, the result-output file and the result
// codes.
#include <gtest/gtest.h>

#include <deque>

#include "Mon/Utility/EXE/Zt4ktfld/tfld.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/base/byte_order.h"
#include "platform/testing/helpers.h"

namespace ktr::util::tfld {
namespace {

using namespace ktr::utiltest;

// Records each box in `shown` and takes the answers to questions from `replies`, so a test can
// check texts and steer the command without a window.
class Answers : public MessageUi {
 public:
  Button Show(const std::string& text, BoxType type) override {
    shown.push_back({text, type});
    // Other boxes return Ok and use up no reply, so `replies` holds answers to questions only.
    if (type != BoxType::Question) return Button::Ok;
    // With no reply queued a question is declined, and the command then sends nothing to the
    // printer.
    if (replies.empty()) return Button::No;
    const Button b = replies.front();
    replies.pop_front();
    return b;
  }
  struct Box {
    std::string text;
    BoxType type;
  };
  std::vector<Box> shown;
  std::deque<Button> replies;
};

// Byte i is i * 13 + 1 modulo 256, so byte 0 is 1 and byte 20 is 261 - 256 = 5. The pattern
// repeats only after 256 bytes, and 4,032 is no multiple of that, so lost or swapped pieces show
// up in a comparison.
std::vector<std::uint8_t> FontFile(std::size_t size) {
  std::vector<std::uint8_t> f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return f;
}

// The simulator and the recorded boxes last for a whole test, while RunIt builds a new FontCommand
// for each run. Options therefore never leak from one run to the next, but `ui.shown` and the
// printer's loads add up unless a test clears or counts them.
class Fonts : public ::testing::Test {
 protected:
  // Call this before Section or any use of `port`, which is known only once the simulator is
  // listening.
  void StartPrinter(const std::string& script) {
    printer = utiltest::StartPrinter(script, "127.0.0.1", 0);
    port = std::to_string(printer->Port());
  }
  int RunIt(std::vector<std::string> args) {
    FontCommand command(ui);
    const int rc = command.Main(args);
    // Read before `command` goes out of scope, for the tests that check the detail word.
    detail = command.LastDetail();
    return rc;
  }
  // Finds the output only of runs given a definition file from Definition, as its OUTPUTDIR is
  // what sends the file to this folder.
  std::string Output() { return ktr::testing::ReadFile(Win("C:\\OUT\\zt4ktfld.out")); }
  void Definition(const std::string& text) {
    WriteFile(Win("C:\\FONTS\\reg.ini"), "[COMINFO]\r\nOUTPUTDIR=C:\\OUT\r\nTRCDIR=C:\\OUT\r\n" + text);
    std::filesystem::create_directories(Win("C:\\OUT"));
  }
  // Each section names the simulator's port. `keys` holds complete lines ending in CR LF, so
  // sections can be joined one after another.
  std::string Section(const std::string& name, const std::string& keys) {
    return "[" + name + "]\r\nPORTNUM=" + port + "\r\n" + keys;
  }
  std::string printerPart(const std::string& address, int lp) {
    return "\n\n  [プリンタ装置]\n     アドレス = " + address + "\n     論理プリンタ = " + std::to_string(lp) + "\n";
  }

  Answers ui;
  std::unique_ptr<sim::PrinterSimulator> printer;
  std::string port;
  std::uint32_t detail = 0;
};

TEST_F(Fonts, ShowListsTheRegisteredFontsAndSendsNothing) {
  StartPrinter("model TQ9000\nfont MINCHO01.TTE 0\nfont GOTHIC01.TTE 1\n");
  // No -e is given, and the command then just shows the fonts.
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-l", "3"}), kDone);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].type, BoxType::Information);
  // Names in the list keep their 16-character width: MINCHO01.TTE has 12 characters and is
  // followed by four blanks.
  EXPECT_EQ(ui.shown[0].text, "プリンタ装置には以下の外字フォントが登録されています。" + printerPart("127.0.0.1", 3) +
                                  "  [フォント]\n     明朝体フォント = MINCHO01.TTE    \n"
                                  "     ゴシック体フォント = GOTHIC01.TTE    \n");
  EXPECT_TRUE(printer->Loads().empty());
  const auto commands = printer->Commands();
  // One open and one query, then close and release: showing the list never opens the printer a
  // second time.
  EXPECT_EQ(commands, (std::vector<std::string>{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY", "CLOS", "RELS"}));
  for (const auto& r : printer->Log()) EXPECT_EQ(r.logicalPrinter, 3u);
  EXPECT_EQ(printer->Log()[2].word1, 0x81000000u);  // the font command's OPEN
}

TEST_F(Fonts, RegisterSendsEachFontWithItsRecordAfterTheUserSaysYes) {
  // A 4,096-byte buffer gives pieces of 4,096 - 64 = 4,032 bytes, so the larger font needs several
  // and the smaller one fits in one.
  StartPrinter("buffer-size 4096\n");
  const auto mincho = FontFile(9000), gothic = FontFile(100);
  WriteFile(Win("C:\\FONTS\\TTF\\MINCHO.TTE"), mincho);
  WriteFile(Win("C:\\FONTS\\TTF\\gothic.ttf"), gothic);
  // The lower-case j counts as J and adds 0x10000 to the first record word, which is the 0x21 in
  // the expected bytes below.
  Definition(Section("127.0.0.1", "TTFFOLDER=C:\\FONTS\\TTF\r\nTTFNAMEM=MINCHO.TTE\r\nTTFNAMEG=gothic.ttf\r\nTTFAREA=j\r\n"));
  ui.replies = {Button::Yes};
  EXPECT_EQ(RunIt({"-d", "C:\\FONTS\\reg.ini", "-e", "2"}), kDone);
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[0].type, BoxType::Question);
  EXPECT_EQ(ui.shown[0].text, "プリンタ装置へ指定の外字フォントを登録します。" + printerPart("127.0.0.1", 1) +
                                  "  [フォント]\n     明朝体フォント = MINCHO.TTE\n     ゴシック体フォント = gothic.ttf\n"
                                  "\n    はい：登録する    いいえ：登録しない\n");
  EXPECT_EQ(ui.shown[1].text, "プリンタ装置へ外字フォントを登録しました。" + printerPart("127.0.0.1", 1));

  const auto loads = printer->Loads();
  ASSERT_EQ(loads.size(), 4u);  // 9,024 bytes in pieces of 4,032, then one
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loads[i].subCommand, "CGDT");
    joined.insert(joined.end(), loads[i].data.begin(), loads[i].data.end());
  }
  // Among these words the top bit marks the first piece and the next bit the last: 0x80200000
  // first, 0x00200000 between, 0x40200000 last. A font sent in one piece carries both, 0xC0200000.
  EXPECT_EQ(loads[0].word1, 0x80200000u);
  EXPECT_EQ(loads[1].word1, 0x00200000u);
  EXPECT_EQ(loads[2].word1, 0x40200000u);
  EXPECT_EQ(loads[0].data.size(), 4032u);
  // The 24-byte record comes before the file data: the word 0x88210000, the name filled with zeros
  // to 16 bytes, then the size in big-endian order, where 0x2328 is 9,000.
  std::vector<std::uint8_t> expected = {0x88, 0x21, 0x00, 0x00, 'M', 'I', 'N', 'C', 'H', 'O', '.', 'T', 'T', 'E',
                                        0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x23, 0x28};
  expected.insert(expected.end(), mincho.begin(), mincho.end());
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(loads[3].word1, 0xC0200000u);
  std::vector<std::uint8_t> g = {0x88, 0x21, 0x01, 0x00, 'g', 'o', 't', 'h', 'i', 'c', '.', 't', 't', 'f', 0, 0, 0, 0, 0, 0, 0, 0, 0, 100};
  g.insert(g.end(), gothic.begin(), gothic.end());
  EXPECT_EQ(loads[3].data, g);

  const std::string out = Output();
  // Each line is looked for on its own, so their order is not checked. A printer that went well
  // ends with 20000000, while the closing END line shows 00000000.
  for (const char* line : {"START TTF-LOAD/ERASE", "  PRINTER ACCESS START", "    PRINTER INFO [IP-ADDRESS:127.0.0.1  LOGNUM:1]",
                           "      SUCCESS GETTING CURRENT PRINTER FONTS", "      REQUEST LOAD TTF-FONT",
                           "          MINCYOU:MINCHO.TTE  GOTHIC:gothic.ttf", "      SUCCESS LOAD TTF-FONT",
                           "  PRINTER ACCESS END(20000000)", "END TTF-LOAD/ERASE(00000000)"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(Fonts, ARegisteredFontIsListedAndAnErasedOneIsGone) {
  // The tests below rely on learn-fonts making the simulator's list follow what is registered and
  // erased.
  StartPrinter("learn-fonts\nfont OLDGOTH.TTE 1\n");
  WriteFile(Win("C:\\FONTS\\TTF\\NEWMIN.TTE"), FontFile(50));
  // Registering and erasing run with -a 2 here, so the only boxes in `ui.shown` come from the two
  // listing runs. The -f path supplies both the folder and the font name.
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-e", "2", "-f", "C:\\FONTS\\TTF\\NEWMIN.TTE", "-a", "2"}), kDone);
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port}), kDone);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_NE(ui.shown[0].text.find("ゴシック体フォント = OLDGOTH.TTE"), std::string::npos) << ui.shown[0].text;
  EXPECT_NE(ui.shown[0].text.find("明朝体フォント = NEWMIN.TTE"), std::string::npos) << ui.shown[0].text;
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-e", "3", "-t", "A", "-a", "2"}), kDone);
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port}), kDone);
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[1].text, "プリンタ装置には外字フォントは登録されていません。" + printerPart("127.0.0.1", 1));
}

TEST_F(Fonts, AnsweringNoSendsNothing) {
  StartPrinter("");
  WriteFile(Win("C:\\FONTS\\TTF\\M.TTE"), FontFile(10));
  ui.replies = {Button::No};
  // The fonts are queried before the question, so the printer is contacted even though the answer
  // is No. What must stay empty is its list of loads.
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-e", "2", "-f", "C:\\FONTS\\TTF\\M.TTE"}), kDone);
  EXPECT_EQ(ui.shown.size(), 1u);
  EXPECT_TRUE(printer->Loads().empty());
}

// The options are given in capitals here and the letters in both cases, as neither may matter.
TEST_F(Fonts, EraseSendsTheRecordOfTheKindAsked) {
  StartPrinter("font M1.TTE 0\nfont G1.TTE 1\n");
  struct Case {
    const char* letter;
    std::uint32_t word;
  };
  // The kind sits in the third byte of the word: 00 for Mincho, 01 for Gothic, FF for all. The
  // letter x names no kind and so erases all.
  for (const Case c : {Case{"g", 0x88200100}, Case{"M", 0x88200000}, Case{"x", 0x8820FF00}}) {
    printer->SetScript(sim::ParseScript("font M1.TTE 0\nfont G1.TTE 1\n"));  // an erase takes them away
    ui.replies = {Button::Yes};
    // Loads add up over the loop, so each round checks for exactly one more.
    const std::size_t before = printer->Loads().size();
    EXPECT_EQ(RunIt({"-I", "127.0.0.1", "-P", port, "-E", "3", "-T", c.letter}), kDone);
    const auto loads = printer->Loads();
    ASSERT_EQ(loads.size(), before + 1) << c.letter;
    std::vector<std::uint8_t> expected(20, 0);
    ktr::bytes::PutBe32(expected.data(), c.word);
    EXPECT_EQ(loads.back().data, expected) << c.letter;
    // An erase is one piece, first and last at once, and has 0x00100000 where font data has
    // 0x00200000.
    EXPECT_EQ(loads.back().word1, 0xC0100000u);
    EXPECT_EQ(loads.back().subCommand, "CGDT");
  }
  // The first case, g, left the question at index 0 and the success box at index 1. The list shows
  // the name padded to 16 characters, but the line naming the font to erase shows it without
  // padding.
  EXPECT_EQ(ui.shown[0].text, "プリンタ装置には以下の外字フォントが登録されています。" + printerPart("127.0.0.1", 1) +
                                  "  [フォント]\n     明朝体フォント = M1.TTE          \n"
                                  "     ゴシック体フォント = G1.TTE          \n"
                                  "\n指定の外字フォントをプリンタ装置から削除します。\n     ゴシック体フォント = G1.TTE\n"
                                  "\n    はい：削除する    いいえ：削除しない\n");
  EXPECT_EQ(ui.shown[1].text, "プリンタ装置から外字フォントを削除しました。" + printerPart("127.0.0.1", 1));
  // Without -t all registered fonts go.
  printer->SetScript(sim::ParseScript("font M1.TTE 0\n"));
  ui.replies = {Button::Yes};
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-e", "3"}), kDone);
  EXPECT_EQ(ktr::bytes::GetBe32(printer->Loads().back().data.data()), 0x8820FF00u);
}

TEST_F(Fonts, EraseOfAKindThatIsNotThereSaysSoAndSendsNothing) {
  StartPrinter("font G1.TTE 1\n");
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-e", "3", "-t", "m"}), kDone);
  ASSERT_EQ(ui.shown.size(), 1u);
  // This is a plain notice and not a question, so the answer is Ok and the run ends normally
  // without an erase.
  EXPECT_EQ(ui.shown[0].text, "プリンタ装置には指定フォントは登録されていません。" + printerPart("127.0.0.1", 1));
  EXPECT_TRUE(printer->Loads().empty());
}

TEST_F(Fonts, SilentModeShowsNoBoxAndCarriesTheOperationOut) {
  StartPrinter("font G1.TTE 1\n");
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-e", "3", "-t", "a", "-a", "2"}), kDone);
  EXPECT_TRUE(ui.shown.empty());
  ASSERT_EQ(printer->Loads().size(), 1u);
  // -e 4 erases the Mincho font (never all) when no box is shown.
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-e", "4", "-a", "2"}), kDone);
  ASSERT_EQ(printer->Loads().size(), 2u);
  // The third byte tells the kinds apart, and 00 is Mincho. No -t was given, so this also checks
  // that mode 4 does not fall back to erasing all.
  EXPECT_EQ(printer->Loads()[1].data[2], 0x00);
  // ... and only shows them when boxes are shown.
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-e", "4"}), kDone);
  EXPECT_EQ(printer->Loads().size(), 2u);
  EXPECT_EQ(ui.shown.size(), 1u);
}

TEST_F(Fonts, ASilentRegisterWithoutFontsReopensAndSendsNothing) {
  StartPrinter("");
  // The section has a folder but neither TTFNAMEM nor TTFNAMEG, so there is no font to send.
  Definition(Section("127.0.0.1", "TTFFOLDER=C:\\FONTS\\TTF\r\n"));
  EXPECT_EQ(RunIt({"-d", "C:\\FONTS\\reg.ini", "-e", "2", "-a", "2"}), kDone);
  EXPECT_TRUE(printer->Loads().empty());
  // One connection is for the query and one for the registration, which is opened even though it
  // has nothing to send.
  EXPECT_EQ(printer->Connections(), 2u);
  EXPECT_NE(Output().find("      SUCCESS LOAD TTF-FONT"), std::string::npos);
}

TEST_F(Fonts, SectionNamesChooseTheLogicalPrinters) {
  StartPrinter("");
  // The first name gives printers 1, 3, 4 and 5. The second lists only 9, which is out of range,
  // so printer 1 is used. The third has two colons and is taken whole as an address. The last gets
  // 7 and 8 from its key, although the range is written backwards.
  Definition(Section("127.0.0.1:5,1,3-4", "") + Section("127.0.0.1:9", "") + Section("127.0.0.1:1:2", "") +
             Section("127.0.0.1", "LOGCALPNUM=8-7\r\n"));
  EXPECT_EQ(RunIt({"-d", "C:\\FONTS\\reg.ini", "-a", "2"}), kPrinterFailed);  // the two-colon section cannot be reached
  std::vector<std::uint32_t> printers;
  for (const auto& r : printer->Log())
    if (r.Name() == "ASGN") printers.push_back(r.logicalPrinter);
  // Printers run in ascending order whatever order the list has. The section that fails leaves no
  // ASGN here, and the section after it is still processed.
  EXPECT_EQ(printers, (std::vector<std::uint32_t>{1, 3, 4, 5, 1, 7, 8}));
  EXPECT_NE(Output().find("    PRINTER INFO [IP-ADDRESS:127.0.0.1:1:2  LOGNUM:1]"), std::string::npos);
  // Printer n is bit n - 1, so 1 and 3 to 5 set bits 0, 2, 3 and 4.
  EXPECT_EQ(SplitSectionName("10.0.0.1:1,3-5").printers, 0b11101);
  // An item is taken whole or not at all: 2-9 does not count as 2-8.
  EXPECT_EQ(ParseLogicalPrinterList("x,0,9,2-9"), 0);
  EXPECT_EQ(ParseLogicalPrinterList(" 6 , 2-1 "), 0b100011);
}

TEST_F(Fonts, AFontFileThatIsNoTrueTypeFileOrIsEmptyIsAFailure) {
  StartPrinter("");
  // The name alone decides here: this file has the same kind of content as the ones accepted
  // elsewhere, but a suffix that is neither .TTE nor .TTF.
  WriteFile(Win("C:\\FONTS\\TTF\\M.ttc"), FontFile(10));
  WriteFile(Win("C:\\FONTS\\TTF\\EMPTY.TTE"), std::string());
  ui.replies = {Button::Yes};
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-e", "2", "-f", "C:\\FONTS\\TTF\\M.ttc"}), kPrinterFailed);
  // The suffix is checked before the question is asked, so the error is the only box and the
  // queued Yes is not used.
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "外字フォントファイルが異常です。\n外字フォントファイルを確認してください。\n\n"
                              "  [外字フォントファイル]\n     M.ttc\n  [詳細情報]\n     ffffffff-00000001\n");
  ui.shown.clear();
  ui.replies = {Button::Yes};
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port, "-e", "2", "-f", "C:\\FONTS\\TTF\\EMPTY.TTE"}), kPrinterFailed);
  // An empty file is noticed only when it is opened, which is after the user has said Yes, so the
  // error is the second box.
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[1].text.rfind("外字フォントファイルが異常です。", 0), 0u);
  EXPECT_EQ(detail, 0xFFFFFFFFu);
  EXPECT_TRUE(printer->Loads().empty());
}

TEST_F(Fonts, AnUnreachablePrinterIsAFailureWithItsDetail) {
  StartPrinter("");
  // The port number stays in `port`, so the section written next points to an address where
  // nothing listens any more.
  printer->Stop();
  Definition(Section("127.0.0.1", ""));
  EXPECT_EQ(RunIt({"-d", "C:\\FONTS\\reg.ini"}), kPrinterFailed);
  ASSERT_EQ(ui.shown.size(), 1u);
  // 0x274d is 10061, the Winsock code for a refused connection. The same detail has to reach the
  // END line of the output file.
  EXPECT_EQ(ui.shown[0].text, "プリンタ装置アクセス中にエラーが発生したため、処理を中止します。" + printerPart("127.0.0.1", 1) +
                                  "\n  [詳細情報]\n     30000004-0000274d\n");
  EXPECT_NE(Output().find("END TTF-LOAD/ERASE(0000274d)"), std::string::npos) << Output();
}

TEST_F(Fonts, APrinterThatCannotTakeFontsSaysSo) {
  // The status makes the detail word 0x2C00D114, one of those the command reports as a setting
  // problem instead of an access error.
  StartPrinter("at OPEN status 0x1002 0x2C00 0xD1 0x14 for 1\n");
  EXPECT_EQ(RunIt({"-i", "127.0.0.1", "-p", port}), kPrinterFailed);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "プリンタ装置では外字フォントは処理できません。\nプリンタ装置および論理プリンタの設定を確認してください。" +
                                  printerPart("127.0.0.1", 1));
}

// Each case ends before a printer is contacted, so no simulator is started.
TEST_F(Fonts, ResultCodesShowTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string start;
  };
  Definition("");
  // The folder has 253 characters, over the limit of 240. It is rejected while COMINFO is read,
  // before the printer section is used.
  WriteFile(Win("C:\\FONTS\\long.ini"), "[COMINFO]\r\nTRCDIR=C:\\" + std::string(250, 'd') + "\r\n[10.0.0.1]\r\n");
  // A folder with the name of a definition file exists but cannot be read as one, which separates
  // this case from a missing file.
  std::filesystem::create_directories(Win("C:\\FONTS\\dir.ini"));
  const std::vector<Case> cases = {
      {{"-d", "C:\\FONTS\\missing.ini"}, kNoDefinitionFile, "指定の登録情報定義ファイルが見つかりません。\n  指定ファイル:\"C:\\FONTS\\missing.ini\"\n"},
      {{"-d", "C:\\FONTS\\reg.ini"}, kNoPrinterSection, "登録情報定義ファイルの記述に誤りがあります。\nＩＰアドレスセクションを記述してください。\n"},
      {{"-d", "C:\\FONTS\\long.ini"}, kTraceDirTooLong, "トレースログファイルの格納先フォルダは240文字以内で指定してください。\n"},
      {{"-d", "C:\\FONTS\\dir.ini"}, kDefinitionUnreadable, "登録情報定義ファイルにアクセスできません。"},
      {{"-d", "C:\\" + std::string(260, 'x')}, kDefinitionPathTooLong, "登録情報定義ファイル名（フルパス）は259文字以内で指定してください。\n"},
      {{"-f", "C:\\" + std::string(260, 'x')}, kFontPathTooLong, "外字フォントファイル名（フルパス）は256文字以内で指定してください。\n"},
      {{"-e", "1"}, kNoPrinterAddress, "登録情報定義ファイル名を指定してください。\n"},
      {{"-i", "127.0.0.1", "-e", "2"}, kNoFontFolder, "指定ﾊﾟﾗﾒﾀに誤りがあります。\n外字フォントファイル(-f/F ﾌﾙﾊﾟｽ)を指定してください。\n"},
  };
  for (const Case& c : cases) {
    ui.shown.clear();
    EXPECT_EQ(RunIt(c.args), c.code) << c.start;
    ASSERT_EQ(ui.shown.size(), 1u) << c.start;
    // Only the beginning is compared, since some messages go on with a path or detail words.
    EXPECT_EQ(ui.shown[0].text.rfind(c.start, 0), 0u) << ui.shown[0].text;
  }
  // With -a 2 only the command line's own messages show.
  ui.shown.clear();
  EXPECT_EQ(RunIt({"-d", "C:\\FONTS\\missing.ini", "-a", "2"}), kNoDefinitionFile);
  EXPECT_TRUE(ui.shown.empty());
  // A path that is too long is a mistake on the command line itself, so its box appears in silent
  // mode too.
  EXPECT_EQ(RunIt({"-d", "C:\\" + std::string(260, 'x'), "-a", "2"}), kDefinitionPathTooLong);
  EXPECT_EQ(ui.shown.size(), 1u);
  ui.shown.clear();
  EXPECT_EQ(RunIt({}), kDone);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, kUsageText);
}

TEST(FontRecords, ChunkSizesAndRecords) {
  // 4,096 and 32,768 are both still in range and lose 64 bytes. One byte above the upper limit, or
  // any size below the lower one, gives the fixed 4,544.
  EXPECT_EQ(FontChunkSize(4096), 4032u);
  EXPECT_EQ(FontChunkSize(32768), 32704u);
  EXPECT_EQ(FontChunkSize(32769), 4544u);
  EXPECT_EQ(FontChunkSize(1000), 4544u);
  EXPECT_EQ(FontChunkSize(0), 4544u);
  // The name has 17 characters, so its last letter, Q, is dropped and the 16 bytes are filled
  // without a closing zero.
  const auto r = FontRecord("ABCDEFGHIJKLMNOPQ", 0x01020304, true, false);
  EXPECT_EQ(ktr::bytes::GetBe32(r.data()), 0x88200100u);
  EXPECT_EQ(std::string(r.begin() + 4, r.begin() + 20), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(ktr::bytes::GetBe32(r.data() + 20), 0x01020304u);
}

}  // namespace
}  // namespace ktr::util::tfld
