// Tokens of GR printer-language byte strings, the same for every cut of the data.
#include <gtest/gtest.h>

#include "feed_harness.h"
#include "ktrgrcat/tokenizer.h"

namespace ktr::grcat {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;
using testing::AllSplits;
using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::FeedWithCarry;
using testing::Repeat;

// Copy of a token that owns its strings. The tests hand the same CtrlToken to each scan, so the
// values must be taken out before the next call fills it again.
struct Tok {
  std::uint32_t Code = 0;
  std::vector<std::string> Params;
  std::string Text;  // stored bytes; compared only when the case gives it
  std::uint32_t Overlong = 0;
  bool operator==(const Tok& o) const {
    return Code == o.Code && Params == o.Params && Text == o.Text && Overlong == o.Overlong;
  }
};

// Used by the test framework when a comparison fails. The stored bytes show as a length only,
// since a pattern token holds well over a hundred raw bytes.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  os << std::hex << "{0x" << t.Code << std::dec << " params[";
  for (const auto& p : t.Params) os << "'" << p << "' ";
  return os << "] len " << t.Text.size() << " over " << t.Overlong << "}";
}

// Turns the scanner's token into a Tok with the parameters as text, so that the table can write
// them as plain strings.
Tok View(const CtrlToken& t) {
  Tok v{t.Code, {}, std::string(t.Text()), t.Overlong};
  for (std::uint32_t i = 0; i < t.ParamCount; ++i) {
    if (t.Code >= 0x141 && t.Code <= 0x14D) {
      // FS numbers: show the digits carried in the low four bits
      std::string d;
      // The bytes 0x21 0x72 give "12": the high four bits only mark the place within the number,
      // so the low four are put on top of '0'.
      for (char c : t.ParamText(i)) d += static_cast<char>('0' + (c & 0x0F));
      v.Params.push_back(d);
    } else {
      v.Params.emplace_back(t.ParamText(i));
    }
  }
  return v;
}

// Runs the scanner over the data as cut by the split and collects the tokens. The scan state, the
// token and the configuration live outside the callback, because data still owed and pattern sizes
// must carry over from one buffer to the next.
std::vector<Tok> Tokenize(const Bytes& data, const testing::Split& split, TokenConfig cfg = {}) {
  ScanState s;
  CtrlToken t;
  std::vector<Tok> out;
  FeedWithCarry(data, split, [&](std::span<std::uint8_t> buf, std::uint64_t) -> long {
    s.Data = buf.data();
    s.Length = static_cast<std::int32_t>(buf.size());
    s.Pos = 0;
    // Data owed by a token of an earlier buffer come first. A result other than 0 means that this
    // buffer was used up by them and holds no new token.
    if (ContinuePending(s, t) != 0) return s.Pos;
    while (s.Pos < s.Length) {
      const int rc = GetCtrlToken(t, s, cfg);
      // A result of 1 with HeadDone set is a whole token whose data run past the buffer. It is
      // recorded now, since ContinuePending later passes over the data without giving the token
      // again. With HeadDone 0 there is no token to record.
      if (rc == 0 || s.HeadDone) out.push_back(View(t));
      if (rc != 0) break;
    }
    // The position tells how much of the buffer was used. After a sequence was taken back it is
    // the sequence's first byte, so those bytes have to come again with the next buffer.
    return s.Pos;
  });
  return out;
}

// Expected token without a stored-bytes check.
Tok T(std::uint32_t code, std::vector<std::string> params = {}) { return Tok{code, std::move(params), "", 0}; }

struct TokCase {
  const char* Name;
  Bytes Data;
  std::vector<Tok> Expected;
};

// Makes scanned tokens comparable with those of T: the text is dropped and the over-long count
// becomes 0 or 1. As T gives 0, a row also fails when one of its tokens outgrew the store.
std::vector<Tok> Strip(std::vector<Tok> v) {
  for (auto& t : v) {
    t.Text.clear();
    t.Overlong = t.Overlong != 0;
  }
  return v;
}

// Rows with data behind a token mostly fill them with ESC or FS bytes and put a plain byte or
// another sequence behind. A length that is off by one then shows as an extra, missing or
// malformed token.
std::vector<TokCase> Cases() {
  const Bytes pattern144 = Repeat(0x1B, 144);  // pattern bytes that look like ESC must stay data
  // Some lengths traced: "2 V" passes over 3 x 2 = 6 bytes; "!e" with the length byte 1 passes
  // over 1 x 64 + 4 = 68 bytes and then ends at the byte 0; "1;100" before the DEL key ends after
  // 20 zero bytes, while "0;25" runs through all 25. ESC J takes a byte only between ESC A x,
  // which turns text mode on, and ESC A 0x0A, which turns it off.
  return {
      {"single bytes", B("\x80" "A \x01\x0C\x7F"sv),
       {T(tok::Printable), T(tok::Printable), T(tok::Blank), T(tok::OtherControl), T(tok::Ff), T(tok::Del)}},
      {"control table", B("\x07\x08\x09\x0A\x0B\x0D\x11\x13\x18"sv),
       {T(tok::Bel), T(tok::Bs), T(tok::Ht), T(tok::Lf), T(tok::Vt), T(tok::Cr), T(tok::Dc1), T(tok::Dc3),
        T(tok::Can)}},
      {"esc q parameters", B("\x1BQ0;0001;;5/s"sv), {T(escq::Sls, {"0", "1", "", "5"})}},
      {"esc q all-zero parameter", B("\x1BQ000;10!D"sv), {T(escq::ExD, {"0", "10"})}},
      {"esc q unknown key", B("\x1BQ1!Zx"sv), {T(tok::Malformed), T(tok::Printable)}},
      {"esc q bad byte before key", B("\x1BQ1:2!D"sv), {T(tok::Malformed)}},
      {"esc q n with 2", B("\x1BQ2;0 n\x1BQ1;0 n"sv), {T(escq::Spn2, {"2", "0"}), T(escq::Spn, {"1", "0"})}},
      {"fs numbers", B("\x1C&\x20\x20\x60\x20\x20\x70"sv), {T(tok::FsAmp, {"0", "0"})}},
      {"fs numbers padded to expected", B("\x1C)\x21\x72"sv), {T(tok::FsRParen, {"12", "", "", ""})}},
      {"fs number bad byte ends token", B("\x1C$\x21\x1BQ1!D"sv), {T(tok::Malformed), T(escq::ExD, {"1"})}},
      {"fs plain", B("\x1CN\x1C]\x1C@\x1C" "D\x1C" "E"sv),
       {T(tok::FsN), T(tok::FsRBracket), T(0x150), T(0x154), T(0x156)}},
      {"fs unknown", B("\x1C~"sv), {T(tok::Malformed)}},
      {"fs pattern", Cat({B("\x1C" "20\x24\x21"sv), pattern144, B("Z")}),
       {T(tok::FsPattern, {"0", "\x24", "\x21"}), T(tok::Printable)}},
      {"esc l data passed over", Cat({B("\x1BL\x10\x00"sv), Repeat(0x1B, 16), B("\x0C")}),
       {T(tok::EscL, {"\x10\x00"s}), T(tok::Ff)}},
      {"esc q raster data", Cat({B("\x1BQ2 V"sv), Repeat(0x1C, 6), B("\x1BQ1!D")}),
       {T(escq::SpV, {"2"}), T(escq::ExD, {"1"})}},
      {"esc q #@ data", Cat({B("\x1BQ0;0;2#@"sv), Repeat(0x1B, 6), B("x")}),
       {T(escq::HashAt, {"0", "0", "2"}), T(tok::Printable)}},
      {"esc q !p stored", Cat({B("\x1BQ1!p"sv), Repeat('x', 32), B("y")}), {T(escq::Exp, {"1"}), T(tok::Printable)}},
      {"esc q !O with 0", Cat({B("\x1BQ0;3!O"sv), B("\x1B\x1B\x1B"sv), B("\x1BQ1;3!O"sv), B("y")}),
       {T(escq::ExO, {"0", "3"}), T(escq::ExO, {"1", "3"}), T(tok::Printable)}},
      {"esc q /~ data", Cat({B("\x1BQ1;2;3;4;5/~"sv), Repeat(0x1C, 5), B("y")}),
       {T(escq::SlTilde, {"1", "2", "3", "4", "5"}), T(tok::Printable)}},
      {"esc q block run", Cat({B("\x1BQ!e"sv), B("\x01"sv), Repeat(0x1B, 68), B("\x00"sv), B("y")}),
       {T(escq::Exe), T(tok::Printable)}},
      {"esc q zero run ends data", Cat({B("\x1BQ1;100!\x7F"sv), Repeat(0, 20), B("y")}),
       {T(escq::ExDel, {"1", "100"}), T(tok::Printable)}},
      {"esc q zeros do not end without p0", Cat({B("\x1BQ0;25!\x7F"sv), Repeat(0, 25), B("y")}),
       {T(escq::ExDel, {"0", "25"}), T(tok::Printable)}},
      {"esc q pattern", Cat({B("\x1BQ1 D\x24\x30"sv), Repeat(0x1B, 128), B("y")}),
       {T(escq::SpD, {"1", "\x24", "\x30"}), T(tok::Printable)}},
      {"esc q data mark", B("\x1BQ0;3/`abc"sv),
       {T(tok::Malformed), T(tok::Printable), T(tok::Printable), T(tok::Printable)}},
      {"esc y p", B("\x1BYp\x1B\x1B\x71Z"sv), {T(tok::EscY), T(tok::Printable)}},
      {"esc forms", B("\x1B$@\x1B$B\x1B$F\x1B$X\x1B(H\x1B(J\x1B" "E\x1BH\x1B" "c\x1B" "7ab\x1BKz\x1B\x7F" "abcdZ"sv),
       {T(tok::EscDollarAt), T(tok::EscDollarB), T(tok::EscDollarF), T(tok::Malformed), T(tok::EscParenH),
        T(tok::Malformed), T(tok::EscE), T(tok::EscH), T(tok::EscReset), T(tok::Esc7), T(tok::EscK),
        T(tok::EscDel), T(tok::Printable)}},
      {"esc question", B("\x1B?\x03" "abZ"sv), {T(tok::EscQuestion, {"\x03"}), T(tok::Printable)}},
      {"esc a and text mode j", B("\x1B" "Ax\x1BJq\x1B" "A\x0A\x1BJ"sv),
       {T(tok::EscA, {"x"}), T(tok::EscJText, {"q"}), T(tok::EscA, {"\x0A"}), T(tok::EscJ)}},
      {"esc unknown", B("\x1B\x01\x02@Z"sv), {T(tok::Malformed), T(tok::Printable)}},
      {"csi", B("\x1B[1;22m\x1B[ E\x1B[3g\x1B[5z\x1B[1?m"sv),
       {T(tok::CsiM, {"1", "22"}), T(tok::CsiE), T(tok::CsiSmallG, {"3"}), T(tok::Malformed), T(tok::Malformed)}},
  };
}

// The first split gives the reference run, which is checked against the table. The other splits
// are then checked against that run and not the table.
TEST(GrTokenizer, TableGivesTokensForEverySplit) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.Name);
    const auto whole = Tokenize(c.Data, AllSplits(c.Data.size())[0]);
    EXPECT_EQ(Strip(whole), c.Expected);
    for (const auto& split : AllSplits(c.Data.size())) {
      SCOPED_TRACE(split.Name);
      // Compared without Strip, so the stored bytes and the exact over-long count must also be the
      // same however the data are cut.
      EXPECT_EQ(Tokenize(c.Data, split), whole);
    }
  }
}

// Pins the code of a key by its number. The values are written out, so that changing a constant in
// the header fails here even if scanner and header still agree.
TEST(GrTokenizer, EscQKeyCodes) {
  struct Case {
    std::string_view Key;
    std::uint32_t Code;
  };
  const Case cases[] = {
      {" @"sv, 0x1A1}, {" \\"sv, 0x1AF}, {" `"sv, 0x1B0}, {" h"sv, 0x1B4}, {" l"sv, 0x1DD}, {" p"sv, 0x1B5},
      {" |"sv, 0x1BA}, {" ~"sv, 0x1BC}, {" o"sv, 0x1E6}, {"!@"sv, 0x1BD}, {"!E"sv, 0x1C2},
      {"!F"sv, 0x1DC}, {"!G"sv, 0x1C4}, {"!I"sv, 0x1DE}, {"!J"sv, 0x1DF}, {"!L"sv, 0x1C6}, {"!Y"sv, 0x1FF},
      {"!a"sv, 0x1C8}, {"!k"sv, 0x1CA}, {"!l"sv, 0x1CB}, {"!s"sv, 0x1D0}, {"!~"sv, 0x1DA}, {"!\x7F"sv, 0x1DB},
      {"!W"sv, 0x1E7}, {"!Q"sv, 0x1E8}, {"!K"sv, 0x1EA}, {"!\\"sv, 0x1F0}, {"!f"sv, 0x1F5}, {"#@"sv, 0x1E0},
      {"#A"sv, 0x1E1}, {"/~"sv, 0x1E5}, {"/|"sv, 0x1F6}, {"/p"sv, 0x1F7}, {"/w"sv, 0x1FD}, {"/}"sv, 0x1FE},
      {"/s"sv, 0x200}, {"!g"sv, tok::Malformed}, {"#B"sv, tok::Malformed}, {"/a"sv, tok::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Key));
    // Keys with data behind them get none here: their counts are 0.
    const Bytes data = Cat({B("\x1BQ"sv), B(c.Key), B("Z")});
    // Just the first token matters. The "Z" behind the key shows up as a token of its own, also
    // after the three unknown keys at the end of the table.
    const auto toks = Tokenize(data, AllSplits(data.size())[0]);
    ASSERT_FALSE(toks.empty());
    EXPECT_EQ(toks[0].Code, c.Code);
  }
}

// The head of a pattern token is five bytes: FS, '2', the selector '0' or '1', and two code bytes.
// The pattern follows in the same store, so the sizes here are 5 + 256 and 5 + 144.
TEST(GrTokenizer, StoredBytesOfPatternAndPageBlock) {
  const Bytes pat = Repeat(0xAA, 144);
  const Bytes data = Cat({B("\x1C" "21\x24\x21"sv), Repeat(0x55, 256), B("\x1C" "20\x24\x22"sv), pat});
  const auto toks = Tokenize(data, AllSplits(data.size())[0]);
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0].Code, tok::FsPatternWide);
  EXPECT_EQ(toks[0].Text.size(), 5u + 256u);
  EXPECT_EQ(toks[1].Code, tok::FsPattern);
  EXPECT_EQ(toks[1].Text.substr(5), std::string(pat.begin(), pat.end()));
}

// The length of a wide pattern is not in the stream; it follows from tokens read before it. For 22
// dots it is 22 x ((44 + 7) / 8) = 22 x 6 = 132 bytes, for 66 dots 66 x 17 = 1122. A size that is
// not accepted, or !A 400 in text mode, leaves 256.
TEST(GrTokenizer, PatternSizesFollowFsZeroAndResolution) {
  struct Case {
    const char* Name;
    Bytes Setup;
    std::size_t WideBytes;
  };
  const Case cases[] = {
      {"default", {}, 256},
      {"fs 0 with 22 dots", B("\x1C" "0\x22\x72"sv), 132},
      {"fs 0 with 36 dots", B("\x1C" "0\x23\x76"sv), 324},
      {"fs 0 with an unknown size", B("\x1C" "0\x22\x73"sv), 256},
      {"!A 400", B("\x1BQ400!A"sv), 900},
      {"!A 400 then fs 0 with 66", B("\x1BQ400!A\x1C" "0\x26\x76"sv), 1122},
      {"!A 400 in text mode", B("\x1B" "Ax\x1BQ400!A"sv), 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The pattern is all ESC bytes, so a size that is too small would start false sequences, and
    // one too large would swallow the "Z".
    const Bytes data = Cat({c.Setup, B("\x1C" "21\x24\x21"sv), Repeat(0x1B, c.WideBytes), B("Z")});
    for (const auto& split : AllSplits(data.size())) {
      SCOPED_TRACE(split.Name);
      const auto toks = Tokenize(data, split);
      ASSERT_GE(toks.size(), 2u);
      // Counted from the back, because the setups give none, one or two tokens before the pattern.
      EXPECT_EQ(toks[toks.size() - 2].Code, tok::FsPatternWide);
      EXPECT_EQ(toks[toks.size() - 2].Text.size(), 5 + c.WideBytes);
      EXPECT_EQ(toks.back().Code, tok::Printable);
    }
  }
}

// Drives the scanner by hand to see the state between two buffers, which Tokenize hides.
TEST(GrTokenizer, CutInsidePassedOverDataLeavesPendingSkip) {
  // ESC L with a count of 16 and only 6 of the data bytes in the buffer.
  Bytes data = Cat({B("\x1BL\x10\x00"sv), Repeat('d', 6)});
  ScanState s;
  CtrlToken t;
  TokenConfig c;
  s.Data = data.data();
  s.Length = static_cast<std::int32_t>(data.size());
  // The result is 1 although the token is whole: HeadDone tells this case from a sequence that was
  // taken back. Of the 16 data bytes 6 were there, so 10 stay owed.
  EXPECT_EQ(GetCtrlToken(t, s, c), 1);
  EXPECT_EQ(s.HeadDone, 1);
  EXPECT_EQ(t.Code, tok::EscL);
  EXPECT_EQ(s.SkipFlag, 1);
  EXPECT_EQ(s.SkipCount, 10);
  EXPECT_EQ(s.Pos, s.Length);
  // The next buffer: the 10 bytes still owed, then a form feed.
  Bytes next = Cat({Repeat(0x1B, 10), B("\x0C")});
  s.Data = next.data();
  s.Length = static_cast<std::int32_t>(next.size());
  s.Pos = 0;
  // Result 0 with Pos at 10 means that the debt is paid and the next token begins right there. The
  // ESC bytes among the owed data started nothing.
  EXPECT_EQ(ContinuePending(s, t), 0);
  EXPECT_EQ(s.Pos, 10);
  EXPECT_EQ(GetCtrlToken(t, s, c), 0);
  EXPECT_EQ(t.Code, tok::Ff);
}

TEST(GrTokenizer, CutInsideSequenceTakesTheTokenBack) {
  Bytes data = B("AB\x1BQ12;3"sv);
  ScanState s;
  CtrlToken t;
  TokenConfig c;
  s.Data = data.data();
  s.Length = static_cast<std::int32_t>(data.size());
  EXPECT_EQ(GetCtrlToken(t, s, c), 0);
  EXPECT_EQ(GetCtrlToken(t, s, c), 0);
  // The third call meets ESC Q without a key. Pos goes back to 2, the place of the ESC, and not to
  // the start of the buffer, so "AB" is not given twice.
  EXPECT_EQ(GetCtrlToken(t, s, c), 1);
  EXPECT_EQ(s.HeadDone, 0);
  EXPECT_EQ(s.Pos, 2);
  // No debt may be left behind: the whole sequence is read again, and a pending skip or wait would
  // eat its first bytes.
  EXPECT_EQ(s.SkipFlag + s.WaitFlag + s.BlockState, 0);
}

// A count that wrapped round would end the data early and turn the ESC bytes into tokens.
TEST(GrTokenizer, DecimalParametersSaturate) {
  // p0 far beyond 32 bits: the value saturates and the raster data run to the end.
  const Bytes data = Cat({B("\x1BQ"), Repeat('9', 40), B(" V"), Repeat(0x1B, 50)});
  for (const auto& split : AllSplits(data.size())) {
    SCOPED_TRACE(split.Name);
    ScanState s;
    CtrlToken t;
    TokenConfig c;
    std::vector<std::uint32_t> values;
    FeedWithCarry(data, split, [&](std::span<std::uint8_t> buf, std::uint64_t) -> long {
      s.Data = buf.data();
      s.Length = static_cast<std::int32_t>(buf.size());
      s.Pos = 0;
      if (ContinuePending(s, t) != 0) return s.Pos;
      while (s.Pos < s.Length) {
        const int rc = GetCtrlToken(t, s, c);
        // The value is read at once, since the token object is used for the next scan as well.
        if (rc == 0 || s.HeadDone) values.push_back(t.ParamValue(0));
        if (rc != 0) break;
      }
      return s.Pos;
    });
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], 0xFFFFFFFFu);
    EXPECT_EQ(s.SkipFlag, 1);
    // Three times 0xFFFFFFFF is 12884901885, which needs 64 bits. The 50 bytes present are taken
    // off it, whatever the cut.
    EXPECT_EQ(s.SkipCount, 3 * std::int64_t{0xFFFFFFFF} - 50);
  }
}

// Heads longer than the store. The scanner has to keep within the store, call the sequence
// malformed and still find where it ends.
TEST(GrTokenizer, OverlongSequencesAreMarkedAndNeverOverrunTheStore) {
  struct Case {
    const char* Name;
    Bytes Data;
    std::uint32_t FirstCode;
  };
  const Case cases[] = {
      {"esc q digits", Cat({B("\x1BQ"), Repeat('1', 3000), B("!D")}), tok::Malformed},
      {"esc q raster head", Cat({B("\x1BQ"), Repeat('0', 3000), B("2 V"), Repeat('x', 6)}), tok::Malformed},
      {"csi", Cat({B("\x1B["), Repeat(';', 2000), B("m")}), tok::Malformed},
      {"fs numbers", Cat({B("\x1C#"), Repeat(0x21, 2000), B("\x70"sv)}), tok::Malformed},
      {"unknown esc", Cat({B("\x1B\x01"), Repeat(0x02, 2000), B("@")}), tok::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes data = Cat({c.Data, B("\x0C")});
    const auto whole = Tokenize(data, AllSplits(data.size())[0]);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.front().Code, c.FirstCode);
    EXPECT_GT(whole.front().Overlong, 0u);
    // The store is filled to its last byte and the rest only counted, so the size is exactly the
    // limit.
    EXPECT_EQ(whole.front().Text.size(), kCtrlTokenBytes);
    // The form feed behind the over-long sequence is found in every cut; in a
    // cut one the over-long sequence itself is passed over without a token.
    for (const auto& split : AllSplits(data.size())) {
      SCOPED_TRACE(split.Name);
      const auto toks = Tokenize(data, split);
      ASSERT_FALSE(toks.empty());
      EXPECT_EQ(toks.back().Code, tok::Ff);
      for (const auto& t : toks) EXPECT_LE(t.Text.size(), kCtrlTokenBytes);
    }
  }
}

}  // namespace
}  // namespace ktr::grcat
