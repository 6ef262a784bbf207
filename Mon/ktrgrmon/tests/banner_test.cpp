// Banner pages: the frames byte for byte for a given resolution, paper and
// time, the title wrap, the paper commands, the end banner over the job's
// trailer frame, and a banner that does not fit composed not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/gr_banner.h"
#include "platform/base/codepage.h"

using namespace ktr::gr;

namespace {

// ESC (0x1b) goes in front, so the expected strings below spell out only the readable part of each
// command.
std::string E(const std::string& s) { return "\x1b" + s; }
// Takes numbers because in a literal a hex escape swallows the hex digits behind it: "\x1ca" would
// be one escape, not 0x1c and 'a'.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}
// n is the length the composer returned. The buffers are larger than a page, so without it the
// unused tail would enter the comparison; n must not exceed v.size().
std::string AsString(const std::vector<std::uint8_t>& v, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(v.data()), n);
}
// All fields but the seconds and milliseconds are fixed single digits, so the expected pages also
// prove the zero padding: Time(5, 6) prints as 2024/01/02 03:04:05.006.
SYSTEMTIME Time(int s, int ms) {
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 1;
  t.wDay = 2;
  t.wHour = 3;
  t.wMinute = 4;
  t.wSecond = static_cast<WORD>(s);
  t.wMilliseconds = static_cast<WORD>(ms);
  return t;
}

// Resolution is left at its default, which the front page test shows to be 240 dots. Each test
// takes its own copy, since composing and BannerGeometry write into the job.
BannerJob A4Job() {
  BannerJob j;
  j.UserName = u"taro";
  j.MachineName = u"PC01";
  j.DocumentName = u"report.txt";
  j.PrinterName = u"GR Printer";
  j.Submitted = Time(5, 6);
  j.Start = Time(6, 7);
  j.JobNumber = 17;
  j.PrintWidth = 78;
  j.FormLength = 116;
  return j;
}

// The eight digits in a frame header count the frame from behind its first four bytes (ESC, 'Q', a
// digit, ';'). This frame is 86 bytes long, hence 00000082. Whoever adds or drops a command here
// must change that number too.
const std::string kSetup240A4 = E("Q2;00000082/a") + E("Q1;0240!C") + E("Q049;049;01920;02688!H") +
                                Bytes({0x1c, '(', 0x61, 0x71}) + Bytes({0x1c, '&', 0x21, 0x22, 0x60, 0x21, 0x22, 0x70}) +
                                Bytes({0x1c, '$', 0x20, 0x20, 0x24, 0x70}) + Bytes({0x1c, '%', 0x20, 0x20, 0x24, 0x78}) +
                                E("$@") + E("Q1!D") + E("Q0;1/b");

// The header is 14 bytes and the form feed one, so the frame is the text plus 15, and the count,
// four less, is the text plus 11. The size is in UTF-8 bytes, not characters: one "あ" adds three.
std::string TextFrame(const std::string& utf8) {
  char len[16];
  std::snprintf(len, sizeof len, "%08zu", utf8.size() + 11);
  return E("Q0;") + len + "/a" + utf8 + "\f";
}

TEST(BannerFrames, FrontBannerAt240DotsOnA4IsTheGoldenPage) {
  BannerSettings s;
  BannerPrinter p;
  BannerJob j = A4Job();
  std::vector<std::uint8_t> out(8192);
  // The time passed, 03:04:09.009, must not show up on a front page: its Start line comes from the
  // job's own Start.
  const std::size_t n = ComposeBannerPage(BannerKind::Front, s, p, j, Time(9, 9), out);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(kSetup240A4.size(), 86u);
  // Columns and Rows are results: the composer leaves the layout it worked out in the job.
  EXPECT_EQ(j.Columns, 73u);
  EXPECT_EQ(j.Rows, 56u);
  const std::string text =
      "####\n####\n"
      "####　　      User：taro@PC01\n"
      "####　　     Title：report.txt\n"
      "####　　   Printer：GR Printer\n"
      "####　　    Submit：2024/01/02 03:04:05.006\n"
      "####　　     Start：2024/01/02 03:04:06.007\n"
      "####　　Job number：00017\n"
      "####\n"
      "####　　        ≪ＪＯＢ　ＳＴＡＲＴ≫\n"
      "####\n####\n";
  // The low digits of 0x24 and 0x70 read 4 and 0: 40 dots, which is six lines an inch at 240 dots.
  // The setup frame had set 48 (0x24, 0x78), so this puts the pitch back for the job's data. The
  // frame is 14 + 6 = 20 bytes, counted as 16.
  const std::string restore = E("Q0;00000016/a") + Bytes({0x1c, '%', 0x20, 0x20, 0x24, 0x70});
  EXPECT_EQ(AsString(out, n), kSetup240A4 + TextFrame(text) + restore);
}

TEST(BannerFrames, EndBannerBeginsWithTheResetFrameAndShowsTheEndTime) {
  BannerSettings s;
  BannerPrinter p;
  BannerJob j = A4Job();
  // The same values the front page test finds in its job after composing; no front page is
  // composed here, so they are set by hand.
  j.Columns = 73;
  j.Rows = 56;
  std::vector<std::uint8_t> out(8192);
  const std::size_t n = ComposeBannerPage(BannerKind::End, s, p, j, Time(30, 999), out);
  ASSERT_GT(n, 0u);
  const std::string reset = E("Q0;00000061/a") + E("Q9/I") + Bytes({0x1c, '*', 0x60, 0x70}) + Bytes({0x1c, 'K'}) +
                            E("Q0/E") + E("[1d") + E("[1") + Bytes({0x60}) + Bytes({0x1c, '\'', 0x60, 0x60, 0x70}) +
                            E("[ E") + E("Q0 p") + E("Q2 y") + E("Q!f") + E("Q!l");
  // Checks the expectation itself before it is used: 65 bytes less the four uncounted ones give
  // the 61 in the header.
  ASSERT_EQ(reset.size(), 65u);
  const std::string text =
      "####\n####\n"
      "####　　      User：taro@PC01\n"
      "####　　     Title：report.txt\n"
      "####　　   Printer：GR Printer\n"
      "####　　    Submit：2024/01/02 03:04:05.006\n"
      "####　　     Start：2024/01/02 03:04:06.007\n"
      "####　　       End：2024/01/02 03:04:30.999\n"
      "####　　Job number：00017\n"
      "####\n"
      "####　　        ≪ＪＯＢ　ＥＮＤ≫\n"
      "####\n####\n";
  EXPECT_EQ(AsString(out, n), reset + kSetup240A4 + TextFrame(text)) << "no restore frame behind an end banner";
}

TEST(BannerFrames, ResolutionPaperAndFeedCommands) {
  BannerSettings s;
  s.PaperSetting = 1;
  s.PaperSize = "B4";
  s.Orientation = 1;
  s.Feed = 2;
  BannerPrinter p;
  p.PaperCommands = true;
  BannerJob j = A4Job();
  j.Resolution = 400;
  j.FeedChar = '1';
  // The empty data means the size can come only from the settings. The 78 by 116 of A4Job is
  // overwritten, and a width above the length shows the B4 sheet lying sideways.
  BannerGeometry(s, p, j, {});
  EXPECT_EQ(j.PrintWidth, 139u);
  EXPECT_EQ(j.FormLength, 101u);
  std::vector<std::uint8_t> out(8192);
  const std::size_t n = ComposeBannerPage(BannerKind::Front, s, p, j, Time(0, 0), out);
  const std::string page = AsString(out, n);
  EXPECT_NE(page.find(E("Q1;0400!C")), std::string::npos);
  // The paper commands follow a header whose count is zero, so they stand outside any frame's
  // data. The closing ESC "Q0;" makes sure the next command comes directly behind them.
  EXPECT_NE(page.find(E("Q0;00000000/a") + E("Q0;0;0;0!W") + E("Q0;1;0;0/}") + E("Q1;4;1;1!@") + E("Q0;")),
            std::string::npos);
  // The restore frame at 400 dots: six lines an inch is 66 dots.
  EXPECT_EQ(page.substr(page.size() - 20), E("Q0;00000016/a") + Bytes({0x1c, '%', 0x20, 0x20, 0x26, 0x76}));

  // Without a feed: the "!F" form; a paper name outside the table: "04".
  s.Feed = 0;
  s.PaperSize = "Legal";
  s.Orientation = 7;  // out of range: portrait
  // The buffer still holds the page before; cutting at m keeps its leftover bytes out of the
  // search.
  const std::size_t m = ComposeBannerPage(BannerKind::Front, s, p, j, Time(0, 0), out);
  EXPECT_NE(AsString(out, m).find(E("Q0;4;0!F")), std::string::npos);
}

TEST(BannerFrames, ALongTitleIsCutTo256ColumnsAndWrapped) {
  BannerSettings s;
  BannerPrinter p;
  BannerJob j = A4Job();
  // 200 characters of two columns are 400 columns. The cut at 256 leaves 128 characters, and the
  // job's own DocumentName is shortened to that.
  j.DocumentName = std::u16string(200, u'あ');
  std::vector<std::uint8_t> out(16384);
  const std::size_t n = ComposeBannerPage(BannerKind::Front, s, p, j, Time(0, 0), out);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(j.DocumentName.size(), 128u);
  const std::string page = AsString(out, n);
  // A continuation line has 12 blanks as its label, as wide as "     Title：" with its two-column
  // colon, so the wrapped title stays aligned.
  auto line = [](const char* label, std::size_t chars) {
    std::string l = std::string("####　　") + label;
    for (std::size_t i = 0; i < chars; ++i) l += "あ";
    return l + "\n";
  };
  // A line of 73 columns takes 36 two-column characters and leaves one column empty, so 128
  // characters make 36 + 36 + 36 + 20. Including the Printer label proves that no further title
  // line follows.
  EXPECT_NE(page.find(line("     Title：", 36) + line("            ", 36) + line("            ", 36) +
                      line("            ", 20) + "####　　   Printer："),
            std::string::npos);
}

TEST(BannerFrames, AUserNameOfOneColumnLessThanTheLineHasNoMachine) {
  BannerSettings s;
  BannerPrinter p;
  BannerJob j = A4Job();
  j.UserName = std::u16string(72, u'u');  // 73 columns less one
  std::vector<std::uint8_t> out(8192);
  // AsString takes the buffer by reference, so it reads the page that the call in its second
  // argument has just composed.
  std::string page = AsString(out, ComposeBannerPage(BannerKind::Front, s, p, j, Time(0, 0), out));
  EXPECT_NE(page.find(std::string(72, 'u') + "@\n"), std::string::npos);
  // 70 columns and the "@" make 71 of 73, so "PC01" is cut to "PC". With 72 the "@" itself took
  // the last column.
  j.UserName = std::u16string(70, u'u');
  page = AsString(out, ComposeBannerPage(BannerKind::Front, s, p, j, Time(0, 0), out));
  EXPECT_NE(page.find(std::string(70, 'u') + "@PC\n"), std::string::npos) << "two columns left for the machine";
}

TEST(BannerFrames, ABannerThatDoesNotFitIsNotComposedAtAll) {
  BannerSettings s;
  BannerPrinter p;
  BannerJob j = A4Job();
  std::vector<std::uint8_t> full(8192);
  const std::size_t n = ComposeBannerPage(BannerKind::Front, s, p, j, Time(0, 0), full);
  ASSERT_GT(n, 0u);
  // n - 20 has room for everything except the 20-byte restore frame, and 100 for the 86-byte setup
  // frame but not the text. Neither may yield a page that is cut off at a frame boundary.
  for (std::size_t room : {n - 1, n - 20, std::size_t{100}, std::size_t{0}}) {
    std::vector<std::uint8_t> out(room);
    BannerJob k = A4Job();
    EXPECT_EQ(ComposeBannerPage(BannerKind::Front, s, p, k, Time(0, 0), out), 0u) << room;
  }
}

TEST(BannerFrames, TheEndBannerGoesOverTheJobsTrailerFrame) {
  // The literal is split behind the first escape because 'c' is a hex digit and would join it. The
  // length is given because the trailer contains zero bytes.
  const std::string trailer = std::string("\x1b" "c\x1b\x7f\x00\x00\x01\x00", 8);
  const std::string job = E("Q1;00000014/a") + "printed data";
  // A last frame that holds nothing but the trailer: its 22 bytes go.
  {
    // Header and trailer are 14 + 8 = 22 bytes, counted as 18. With the trailer gone the frame
    // would be empty, so the cut falls before its header.
    std::string d = job + E("Q0;00000018/a") + trailer;
    std::vector<std::uint8_t> v(d.begin(), d.end());
    const auto cut = CutJobTrailer(v);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, job.size());
  }
  // A frame of data and the trailer: the trailer goes and the frame is shorter.
  {
    std::string d = E("Q1;00000028/a") + "0123456789" + trailer;
    std::vector<std::uint8_t> v(d.begin(), d.end());
    const auto cut = CutJobTrailer(v);
    ASSERT_TRUE(cut);
    // The result is the new length, and the header is rewritten in place: 14 + 10 bytes remain, so
    // 28 becomes 20.
    EXPECT_EQ(AsString(v, *cut), E("Q1;00000020/a") + "0123456789");
  }
  // No end mark: nothing to cut.
  {
    std::vector<std::uint8_t> v(job.begin(), job.end());
    EXPECT_FALSE(CutJobTrailer(v));
  }
}

TEST(BannerFrames, TheLastFrameIsAWholeFrameReachingTheEnd) {
  const std::string mark = std::string("\x1b\x7f\x00\x00\x01\x00", 6);
  // "/a" inside the data of the last frame is passed over.
  const std::string last = E("Q0;00000020/a") + "/a/a" + mark;
  const std::string d = E("Q1;00000012/a") + "page" + last;
  const std::vector<std::uint8_t> v(d.begin(), d.end());
  const auto start = LastFrameStart(v, 0);
  ASSERT_TRUE(start);
  // The last frame is 14 + 4 + 6 = 24 bytes and its count 20 reaches exactly to the end. That
  // match tells its real header from the "/a" pairs in the data.
  EXPECT_EQ(*start, d.size() - last.size());
  // A length that does not reach the end: no frame to hold.
  const std::string bad = E("Q0;00000099/a") + "x" + mark;
  EXPECT_FALSE(LastFrameStart(std::vector<std::uint8_t>(bad.begin(), bad.end()), 0));
  // Job data with a stray "/a" and no frame header before it.
  const std::string stray = std::string("12/a") + mark;
  EXPECT_FALSE(LastFrameStart(std::vector<std::uint8_t>(stray.begin(), stray.end()), 0));
}

TEST(BannerFrames, ControlSequencesAreFoundPastTheDataOfCommands) {
  // The data of ESC Q ;6/` hold what looks like an "!H" command; the real
  // last one is before it.
  const std::string d = E("Q1;2;3;4!H") + E("Q;6/`") + E("Q9!H") + "x" + Bytes({0x1c, '&', 0x21, 0x70}) +
                        E("(H") + E("Q2;0;1/|") + "tail";
  const std::vector<std::uint8_t> v(d.begin(), d.end());
  // The six data bytes are ESC "Q9!H" and the "x". A plain search backwards would stop at them;
  // commands have to be walked from the front, skipping each one's data.
  const auto h = FindLastCtrlSeq(v, SeqKind::Geometry);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Offset, 0u);
  EXPECT_EQ(h->Length, 11u);
  const auto fs = FindLastCtrlSeq(v, SeqKind::FsSize);
  ASSERT_TRUE(fs);
  EXPECT_EQ(d.substr(fs->Offset, fs->Length), Bytes({0x1c, '&', 0x21, 0x70}));
  const auto at = FindLastCtrlSeq(v, SeqKind::EscAtOrH);
  ASSERT_TRUE(at);
  EXPECT_EQ(d.substr(at->Offset, at->Length), E("(H"));
  const auto po = FindLastCtrlSeq(v, SeqKind::PaperOut);
  ASSERT_TRUE(po);
  EXPECT_EQ(d.substr(po->Offset, po->Length), E("Q2;0;1/|"));
  EXPECT_FALSE(FindLastCtrlSeq(v, SeqKind::Direction));
}

TEST(BannerFrames, TwoUpRestoreTakesTheLastOfEachKindOrItsDefault) {
  const std::string saved = E("Q1;2;3;4!H") + Bytes({0x1c, '(', 0x61, 0x71}) + E("Q1!D");
  std::vector<std::uint8_t> out(256);
  // Saved are only the geometry, one FS "(" command and the direction; the other kinds must come
  // out as defaults. The 400 is the resolution that the block switches back to after its line
  // pitch.
  const std::size_t n = Build2UpRestore(std::vector<std::uint8_t>(saved.begin(), saved.end()), 400, out);
  const std::string body = E("Q1;2;3;4!H") + Bytes({0x1c, '(', 0x61, 0x71}) +
                           Bytes({0x1c, '&', 0x21, 0x20, 0x65, 0x21, 0x20, 0x75}) + E("Q1;7200!C") +
                           Bytes({0x1c, '%', 0x21, 0x22, 0x20, 0x70}) + E("Q1;0400!C") + E("(H") + E("Q1!D");
  char len[16];
  // The body is 57 bytes, so the count is 14 + 57 - 4 = 67.
  std::snprintf(len, sizeof len, "%08zu", 14 + body.size() - 4);
  EXPECT_EQ(AsString(out, n), E("Q9;") + len + "/a" + body);
}

TEST(BannerFrames, ContinuousFormsTakeTheirGeometryFromTheJobsLastFormat) {
  BannerSettings s;
  BannerPrinter p;
  p.ContinuousForms = true;
  BannerJob j;
  const std::string d = E("Q0;150;120!\\") + "data" + E("Q0;1;088/P");
  // The later command decides alone: "/P" gives the length 88, and the 150 of the earlier format
  // is not mixed in.
  BannerGeometry(s, p, j, std::vector<std::uint8_t>(d.begin(), d.end()));
  EXPECT_EQ(j.PrintWidth, 136u) << "\"/P\" stands later: the width stays defaulted";
  EXPECT_EQ(j.FormLength, 88u);
  BannerJob k;
  const std::string e = E("Q0;1;088/P") + E("Q0;160;120!\\");
  BannerGeometry(s, p, k, std::vector<std::uint8_t>(e.begin(), e.end()));
  EXPECT_EQ(k.PrintWidth, 146u) << "the defaulted width from the format less 14";
  EXPECT_EQ(k.FormLength, 120u);
}

TEST(BannerFrames, ColumnsOfHalfAndFullWidthCharacters) {
  std::size_t cols = 0;
  // A limit of 0 means no limit: the half-width katakana counts one column and the hiragana two,
  // so four characters fill five columns.
  EXPECT_EQ(FitColumns(u"abｱあ", 0, &cols), 4u);
  EXPECT_EQ(cols, 5u);
  EXPECT_EQ(FitColumns(u"abあ", 3, &cols), 2u) << "a two-column character does not take the last column alone";
  EXPECT_EQ(cols, 2u);
}

}  // namespace
