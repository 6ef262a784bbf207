// Job-attribute header: recognition at the head of the data, decoding of its
// lines, and the same result for every cut of the data into WritePort buffers.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "feed_harness.h"
#include "ktrgrcat/scanner.h"

namespace ktr::grcat {
namespace {

using namespace std::string_view_literals;
using testing::AllSplits;
using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::FeedPieces;
using testing::Repeat;

// Puts the decimal length of the text in front of it: 12 bytes of text get 4 bytes of lead-in, 2
// digits and 2 closing bytes, 20 bytes in all.
Bytes Header(std::string_view text, int digits = 0) {
  std::string len = std::to_string(text.size());
  if (digits > 0 && static_cast<int>(len.size()) < digits) len.insert(0, static_cast<std::size_t>(digits) - len.size(), '0');
  return Cat({B("\x1BQ0;"sv), B(len), B("/`"sv), B(text)});
}

std::u16string Wide(const char16_t* p) { return std::u16string(p); }
std::string Narrow(const char* p) { return std::string(p); }

// Folds decoded attributes into one string, so that two cuts compare with a single check. A field
// missing here is not compared between cuts. Text fields are read up to their first zero, but the
// loop over FormName writes every element as a number and so also shows leftovers behind the end
// of the name.
std::string Summary(const JobAttrInfo& a) {
  std::ostringstream o;
  o << a.HeaderState << ' ' << a.HeaderFound << ' ' << a.HeaderLength << ' ' << a.FormFlag << ' '
    << a.FflFlag << a.FflValue << ' ' << a.MsgFlags << ' ' << Narrow(a.MsgText.data()) << ' ' << a.MsgExtraFlag
    << ' ' << Narrow(a.Msg2Name.data()) << ' ' << a.CopyFlag << a.CopyCount << ' ' << a.CpsFlag << a.CpsValue << ' '
    << a.NupFlag << a.NupCount << ' ' << a.NapFlag << a.NapValue << ' ' << a.DchFlag << a.DchValue << ' '
    << a.DuplexMode << ' ' << a.OverlayFlag << ' ' << a.MpyFlag << a.MpyCount << ' ' << a.MupValue << ' '
    << a.Emulation << ' ' << a.BannerRequest << ' ' << a.PaperSizeFlag << Narrow(a.PaperSize.data()) << ' '
    << a.PawFlag << a.PawValue;
  for (char16_t c : a.FormName) o << ' ' << static_cast<int>(c);
  return o.str();
}

// Stands in for the caller of the header scan and notes what the scan passes to its services. The
// callbacks capture this, so a Reader has to stay where it was built and must not be copied.
struct Reader {
  bool ReleaseDelay = false;
  std::vector<std::int32_t> ContEmulation;
  GrScanArea Port;
  Bytes Sent;  // what would go to the printer: the buffer the header was read from

  Reader() {
    // ReleaseDelay is looked up at each call, so a test can still set it after construction.
    Port.Services.ReleaseDelayInForce = [this] { return ReleaseDelay; };
    Port.Services.SetContJobEmulation = [this](std::int32_t e) { ContEmulation.push_back(e); };
    Port.Services.AnsiToWide = [](std::string_view s) { return std::u16string(s.begin(), s.end()); };
  }

  // As the WritePort worker reads the header: from the first buffer, or from
  // the hold that gathers the buffers while the header is incomplete.
  JobAttrInfo ReadAcross(const Bytes& data, const testing::Split& split) {
    Bytes hold;
    bool finished = false;
    Port.Attr = JobAttrInfo{};
    FeedPieces(data, split, [&](std::span<std::uint8_t> buf, std::uint64_t) {
      if (finished) return;
      JobAttrInfo& a = Port.Attr;
      Bytes* scanned;
      // The scan works on a copy that outlives it within this call, because it may rewrite header
      // bytes in place and Sent is taken from the same bytes afterwards.
      Bytes first(buf.begin(), buf.end());
      // State 0 means that nothing has been scanned yet. Later buffers come this far only with
      // state 2, since any other result sets finished.
      if (a.HeaderState == 0) {
        scanned = &first;
      } else {
        // The hold never grows past kHeaderHoldBytes by appending; what does not fit is left out
        // of the scan.
        const std::size_t room = kHeaderHoldBytes - hold.size();
        hold.insert(hold.end(), buf.begin(), buf.begin() + static_cast<long>(std::min(room, buf.size())));
        scanned = &hold;
      }
      Port.ScanData = scanned->data();
      Port.ScanLength = static_cast<std::int32_t>(scanned->size());
      // Set before the scan, which changes it to 2 when it needs more data. A state that stays 1
      // is the final answer, whether a header was found or not.
      a.HeaderState = 1;
      ScanJobData(Port, ScanMode::Header);
      if (a.HeaderState == 2) {
        // Only the first incomplete buffer is stored here, as later ones were appended above. Each
        // new scan therefore starts again at the first byte of the data.
        if (hold.empty()) hold = first;
        return;
      }
      finished = true;
      // Taken after the scan, so that bytes rewritten in place show up. When the data ends with
      // the header still incomplete, this is not reached and Sent stays empty.
      Sent = *scanned;
    });
    return Port.Attr;
  }
};

// Returns the result of the uncut data after checking that each cut gives the same attributes, the
// same emulation calls and the same bytes to send.
JobAttrInfo ReadAllSplits(const Bytes& data, bool releaseDelay = false, Bytes* sent = nullptr) {
  const auto splits = AllSplits(data.size());
  Reader whole;
  whole.ReleaseDelay = releaseDelay;
  const JobAttrInfo w = whole.ReadAcross(data, splits[0]);
  for (const auto& split : splits) {
    SCOPED_TRACE(split.Name);
    Reader r;
    r.ReleaseDelay = releaseDelay;
    EXPECT_EQ(Summary(r.ReadAcross(data, split)), Summary(w));
    EXPECT_EQ(r.ContEmulation, whole.ContEmulation);
    // The lengths of Sent differ: uncut data is there as a whole, while one-byte pieces stop at
    // the byte that settles the header. Only the common front can be compared.
    const std::size_t n = std::min(r.Sent.size(), whole.Sent.size());
    EXPECT_TRUE(std::equal(r.Sent.begin(), r.Sent.begin() + static_cast<long>(n), whole.Sent.begin()));
  }
  if (sent) *sent = whole.Sent;
  return w;
}

// State 1 with Found 0 means settled without a header, state 2 means that the data ended too early
// to tell. The length is known as soon as the lead-in is complete, so the incomplete text already
// reports 20 with 5 of its 12 bytes there.
TEST(GrHeader, RecognitionAndLength) {
  struct Case {
    const char* Name;
    Bytes Data;
    std::int32_t State;
    std::int32_t Found;
    std::uint16_t Length;
  };
  const std::string twelve = "%%%=PjI,,X\n";  // 11 bytes + 1
  // The expected length is 4 bytes of lead-in, the digits, 2 closing bytes and the text. 9999
  // gives 4 + 4 + 2 + 9999 = 10009 and is accepted. Sixteen digits before 12 bytes give 34, but
  // before 9990 bytes they give 10012, which is refused although the text is shorter.
  const Case cases[] = {
      {"incomplete text", Cat({B("\x1BQ0;12/`"sv), B("%%%=P")}), 2, 0, 20},
      {"whole text", Cat({B("\x1BQ0;12/`"sv), B("CPY=3\nNUP=2\n"), B("data")}), 1, 1, 20},
      {"no header", B("plain data"), 1, 0, 0},
      {"other lead-in", B("\x1BQ1;12/`CPY=3\nNUP=2\n"sv), 1, 0, 0},
      {"length 10000", Cat({B("\x1BQ0;10000/`"sv), Repeat('A', 10000)}), 1, 0, 0},
      {"length 9999 fills the hold", Cat({B("\x1BQ0;9999/`"sv), Repeat('A', 9999)}), 1, 1, 10009},
      {"16 digits, short text", Cat({B("\x1BQ0;0000000000000012/`"sv), B("CPY=3\nNUP=2\n")}), 1, 1, 34},
      {"16 digits beyond the hold", Cat({B("\x1BQ0;0000000000009990/`"sv), Repeat('A', 9990)}), 1, 0, 0},
      {"17 digits", Cat({B("\x1BQ0;00000000000000012/`"sv), B("CPY=3\nNUP=2\n")}), 1, 0, 0},
      {"no grave accent", B("\x1BQ0;12/aCPY=3\nNUP=2\n"sv), 1, 0, 0},
      {"letter in the length", B("\x1BQ0;1x/`CPY=3\nNUP=2\n"sv), 1, 0, 0},
      {"lead-in only", B("\x1BQ0;"sv), 2, 0, 0},
      {"length cut", B("\x1BQ0;1"sv), 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const JobAttrInfo a = ReadAllSplits(c.Data);
    EXPECT_EQ(a.HeaderState, c.State);
    EXPECT_EQ(a.HeaderFound, c.Found);
    EXPECT_EQ(a.HeaderLength, c.Length);
  }
}

// Each case decodes one small header and checks the fields it is about. Values and flags are
// separate: without a valid code line CPY still fills CopyCount, but CopyFlag stays 0.
// BannerRequest and MupValue keep their values even then.
TEST(GrHeader, LinesDecodeIntoAttributes) {
  using Check = std::function<void(const JobAttrInfo&, const Reader&)>;
  struct Case {
    const char* Name;
    std::string Text;
    Check Expect;
  };
  // The code is what follows the second comma of this line, which is why a line with one comma
  // leaves the earlier code in force and a carriage return behind SJIS makes it invalid.
  const std::string pji = "%%%=PjI,JOB,SJIS\n";
  // Under this code FRM and OVD values are UTF-16 with the low byte first. The literals using it
  // carry explicit lengths, because a std::string built from a plain literal would end at its
  // first zero byte.
  const std::string unic = "%%%=PjI,JOB,UNIC\n";
  // Numbers skip blanks, take a sign and end at the first other character, so "  +42x" gives 42.
  // Only 12 characters are looked at: 000000000001234 is read as 000000000001, which is 1.
  // Keywords such as BOTH and FNP match as prefixes, so BOTHX gives 3 and FNP2 gives 2.
  const Case cases[] = {
      {"copies with a valid code", pji + "CPY=3\n", [](auto& a, auto&) { EXPECT_EQ(a.CopyFlag, 1); EXPECT_EQ(a.CopyCount, 3); }},
      {"copies without the code line", "CPY=3\n", [](auto& a, auto&) { EXPECT_EQ(a.CopyFlag, 0); EXPECT_EQ(a.CopyCount, 3); }},
      {"carriage return spoils the code", "%%%=PjI,JOB,SJIS\r\nCPY=3\n", [](auto& a, auto&) { EXPECT_EQ(a.CopyFlag, 0); }},
      {"code line with one comma changes nothing", pji + "%%%=PjI,SJIS\nNUP=2\n", [](auto& a, auto&) { EXPECT_EQ(a.NupFlag, 1); }},
      {"last code line wins", pji + "%%%=PjI,,XXXX\nNUP=2\n", [](auto& a, auto&) { EXPECT_EQ(a.NupFlag, 0); EXPECT_EQ(a.NupCount, 2); }},
      {"banner prefix", pji + "BNR=BOTHX\n", [](auto& a, auto&) { EXPECT_EQ(a.BannerRequest, 3); }},
      {"banner front", pji + "BNR=FRONT\n", [](auto& a, auto&) { EXPECT_EQ(a.BannerRequest, 1); }},
      {"banner end", pji + "BNR=END\n", [](auto& a, auto&) { EXPECT_EQ(a.BannerRequest, 2); }},
      {"banner none", pji + "BNR=NON\n", [](auto& a, auto&) { EXPECT_EQ(a.BannerRequest, -1); }},
      {"banner port setting", pji + "BNR=NX\n", [](auto& a, auto&) { EXPECT_EQ(a.BannerRequest, 4); }},
      {"banner other", pji + "BNR=B\n", [](auto& a, auto&) { EXPECT_EQ(a.BannerRequest, 0); }},
      {"banner kept when the header is invalid", "BNR=END\nCPY=2\n", [](auto& a, auto&) { EXPECT_EQ(a.BannerRequest, 2); EXPECT_EQ(a.CopyFlag, 0); }},
      {"cps 0", pji + "CPS=0\n", [](auto& a, auto&) { EXPECT_EQ(a.CpsValue, 1); EXPECT_EQ(a.CpsFlag, 0); }},
      {"cps 4", pji + "CPS=4\n", [](auto& a, auto&) { EXPECT_EQ(a.CpsValue, 4); EXPECT_EQ(a.CpsFlag, 1); }},
      {"nap -2", pji + "NAP=-2\n", [](auto& a, auto&) { EXPECT_EQ(a.NapValue, 1); EXPECT_EQ(a.NapFlag, 0); }},
      {"number with blanks and sign", pji + "DCH=  +42x\n", [](auto& a, auto&) { EXPECT_EQ(a.DchValue, 42); EXPECT_EQ(a.DchFlag, 1); }},
      {"number saturates", pji + "CPY=99999999999999\n", [](auto& a, auto&) { EXPECT_EQ(a.CopyCount, INT_MAX); }},
      {"number from 12 characters only", pji + "NUP=000000000001234\n", [](auto& a, auto&) { EXPECT_EQ(a.NupCount, 1); }},
      {"duplex", pji + "DUP=1\n", [](auto& a, auto&) { EXPECT_EQ(a.DuplexMode, 2); }},
      {"simplex", pji + "DUP=0\n", [](auto& a, auto&) { EXPECT_EQ(a.DuplexMode, 1); }},
      {"emulation GR", pji + "EMU=GR\n", [](auto& a, auto& r) { EXPECT_EQ(a.Emulation, 1); EXPECT_TRUE(r.ContEmulation.empty()); }},
      {"emulation FNP", pji + "EMU=FNP2\n", [](auto& a, auto&) { EXPECT_EQ(a.Emulation, 2); }},
      {"emulation other", pji + "EMU=PS\n", [](auto& a, auto&) { EXPECT_EQ(a.Emulation, -1); }},
      {"form length and width", pji + "FFL=116\nPAW=78\n", [](auto& a, auto& r) {
         // Form length and print width go to the port as well as to the attributes, which is why a
         // check also receives the Reader.
         EXPECT_EQ(a.FflValue, 116); EXPECT_EQ(r.Port.FormLength, 116); EXPECT_EQ(a.PawValue, 78); EXPECT_EQ(r.Port.PrintWidth, 78); }},
      {"form name", pji + "FRM=A4 PLAIN\n", [](auto& a, auto&) { EXPECT_EQ(Wide(a.FormName.data()), u"A4 PLAIN"); EXPECT_EQ(a.FormFlag, 1); }},
      {"form name cut at 35 characters", pji + "FRM=" + std::string(70, 'F') + "\n", [](auto& a, auto&) {
         EXPECT_EQ(Wide(a.FormName.data()), std::u16string(35, u'F')); }},
      {"form before the code line has no effect", "FRM=A4\n" + pji, [](auto& a, auto&) { EXPECT_EQ(a.FormFlag, 0); EXPECT_EQ(a.FormName[0], 0); }},
      {"form in UTF-16", unic + std::string("FRM=B\0" "5\0\0\0X\0\n", 11), [](auto& a, auto&) { EXPECT_EQ(Wide(a.FormName.data()), u"B5"); }},
      {"overlay in UTF-16", unic + std::string("OVD=O\0V\0\n", 9), [](auto& a, auto&) { EXPECT_EQ(a.OverlayFlag, 1); EXPECT_EQ(a.OverlayName[1], u'V'); }},
      {"empty overlay", pji + "OVD=\n", [](auto& a, auto&) { EXPECT_EQ(a.OverlayFlag, 0); }},
      {"message text", pji + "MSG=01,Load paper\n", [](auto& a, auto&) {
         EXPECT_EQ(Narrow(a.MsgText.data()), "Load paper"); EXPECT_EQ(a.MsgFlags, 1); EXPECT_EQ(a.MsgExtraFlag, 0); }},
      {"message text and extra", pji + "MSG=01,Load,Extra,more\n", [](auto& a, auto&) {
         // The second comma parts the text from the extra text, and later commas belong to the
         // extra text.
         EXPECT_EQ(Narrow(a.MsgText.data()), "Load"); EXPECT_EQ(Wide(a.MsgExtraText.data()), u"Extra,more"); EXPECT_EQ(a.MsgExtraFlag, 1); }},
      {"message without comma", pji + "MSG=abcde\n", [](auto& a, auto&) { EXPECT_EQ(a.MsgFlags, 0); }},
      {"message too short", pji + "MSG=a,b\n", [](auto& a, auto&) { EXPECT_EQ(a.MsgFlags, 0); }},
      {"message text cut at 255", pji + "MSG=0," + std::string(300, 'm') + "\n", [](auto& a, auto&) { EXPECT_EQ(Narrow(a.MsgText.data()).size(), 255u); }},
      {"second name", pji + "MSG2=NAME,Operator\n", [](auto& a, auto&) { EXPECT_EQ(Narrow(a.Msg2Name.data()), "Operator"); EXPECT_EQ(a.MsgFlags, 2); }},
      {"paper size", pji + "PSZ=A4LONGNAME\n", [](auto& a, auto&) { EXPECT_EQ(Narrow(a.PaperSize.data()), "A4LONGN"); EXPECT_EQ(a.PaperSizeFlag, 1); }},
      {"line outside the key range", pji + "cpy=3\n", [](auto& a, auto&) { EXPECT_EQ(a.CopyFlag, 0); }},
      {"key twice, later wins", pji + "NUP=2\nNUP=4\n", [](auto& a, auto&) { EXPECT_EQ(a.NupCount, 4); }},
      {"mup kept when the header is invalid", "MUP=3\n", [](auto& a, auto&) { EXPECT_EQ(a.MupValue, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Reader r;
    // The form feed is job data behind the header, so the decoding has to stop at the stated
    // length.
    const Bytes data = Cat({Header(c.Text), B("\x0C")});
    r.ReadAcross(data, AllSplits(data.size())[0]);
    EXPECT_EQ(r.Port.Attr.HeaderFound, 1);
    c.Expect(r.Port.Attr, r);
    ReadAllSplits(data);  // every cut gives the same
  }
}

// With a release delay in force, an MPY count above 1 moves to CopyCount and the header itself is
// changed to ask for 1. Without the delay, or with FNP emulation, the header goes out unchanged
// and CopyCount stays 0.
TEST(GrHeader, CopyRewriteWithReleaseDelay) {
  struct Case {
    const char* Name;
    bool ReleaseDelay;
    std::string Text;
    std::int32_t CopyCount;
    std::string SentText;
  };
  const std::string pji = "%%%=PjI,JOB,SJIS\n";
  // The rewrite keeps the number of bytes, since the lead-in states the length of the text. MPY=12
  // becomes a 1 and a zero byte; MPY=123 gets the same two bytes over its 1 and 2, and the 3
  // remains behind the zero.
  const Case cases[] = {
      {"one digit", true, pji + "MPY=3\n", 3, pji + "MPY=1\n"},
      {"two digits", true, pji + "MPY=12\n", 12, pji + std::string("MPY=1\0\n", 7)},
      {"three digits", true, pji + "MPY=123\n", 123, pji + std::string("MPY=1\0" "3\n", 8)},
      {"one copy stays", true, pji + "MPY=1\n", 0, pji + "MPY=1\n"},
      {"no release delay", false, pji + "MPY=3\n", 0, pji + "MPY=3\n"},
      {"printer emulation FNP", true, pji + "EMU=FNP\nMPY=3\n", 0, pji + "EMU=FNP\nMPY=3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes data = Cat({Header(c.Text), B("rest")});
    Bytes sent;
    const JobAttrInfo a = ReadAllSplits(data, c.ReleaseDelay, &sent);
    EXPECT_EQ(a.CopyCount, c.CopyCount);
    EXPECT_EQ(a.MpyFlag, 1);
    // SentText is as long as Text, so the header built here carries the same length digits as the
    // one that was read.
    const Bytes expected = Header(c.SentText);
    ASSERT_GE(sent.size(), expected.size());
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<long>(expected.size())), expected);
  }
}

// With a release delay, EMU=FNP is handed to SetContJobEmulation as 2. Comparing the whole vector
// also checks that the call is made exactly once.
TEST(GrHeader, EmulationGoesToTheContinuousSendEntry) {
  Reader r;
  r.ReleaseDelay = true;
  const Bytes data = Header("%%%=PjI,,SJIS\nEMU=FNP\n");
  r.ReadAcross(data, AllSplits(data.size())[0]);
  EXPECT_EQ(r.ContEmulation, std::vector<std::int32_t>{2});
}

}  // namespace
}  // namespace ktr::grcat
