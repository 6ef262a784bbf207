// The simulator's pages ("pages form-feed") through a bare client: pages end
// at form feeds and at TERM, a condition holds them, RTRY prints what was
// held once the printer is well, a re-open or a lost connection drops what
// was not printed, a slow printer prints each page some requests later, and
// the replies' counters count the pages printed since ASGN; what the host was
// told of is marked reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/testing/helpers.h"
#include "sim/printer_sim.h"
#include "sim/tests/sim_client.h"

namespace ktr::sim {
namespace {

using testing::BE32;
using testing::Client;
using testing::MakeRequest;
using testing::RawReply;

std::vector<std::uint8_t> Bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// The page counter of a reply (the status item is in its short form).
std::uint32_t Counter(const RawReply& r) {
  const std::vector<std::uint8_t> data = r.Data();
  EXPECT_GE(data.size(), 29u);
  return data.size() >= 29 ? BE32(data.data() + 9 + 4) : 0;
}

class PageModelTest : public ::testing::Test {
 protected:
  void StartWith(const std::string& script) {
    PrinterSimulator::Options options;
    options.folder = ktr::SystemRoot() / "sim";
    options.script = ParseScript("pages form-feed\n" + script);
    sim_ = std::make_unique<PrinterSimulator>(std::move(options));
    sim_->Start();
  }
  RawReply Write(Client& c, std::string_view data) {
    return c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes(data)));
  }
  // The printer assigned and a print file opened on the client's connection.
  void AssignAndOpen(Client& c) {
    c.Exchange(MakeRequest("ASGN", "    "));
    c.Exchange(MakeRequest("OPEN", "    "));
  }
  RawReply Ictl(Client& c, const char* sub) { return c.Exchange(MakeRequest("ICTL", sub, 0x80000000, 0, {0, 0, 0, 0})); }
  std::vector<std::string> PrintedBytes() {
    std::vector<std::string> out;
    for (const PrintedPage& p : sim_->Printed()) out.push_back(p.bytes);
    return out;
  }
  std::unique_ptr<PrinterSimulator> sim_;
};

using Pages = std::vector<std::string>;

TEST_F(PageModelTest, PagesEndAtFormFeedsAndAtTheEndOfThePrintFile) {
  StartWith("");
  Client c(sim_->Port());
  c.Exchange(MakeRequest("ASGN", "    "));
  c.Exchange(MakeRequest("OPEN", "    "));
  EXPECT_EQ(Counter(Write(c, "one\ftw")), 1u);
  EXPECT_EQ(Counter(Write(c, "o\fthr")), 2u);
  EXPECT_EQ(PrintedBytes(), (Pages{"one\f", "two\f"}));
  EXPECT_EQ(Counter(Ictl(c, "TERM")), 3u);
  EXPECT_EQ(PrintedBytes(), (Pages{"one\f", "two\f", "thr"}));
  for (const PrintedPage& p : sim_->Printed()) {
    EXPECT_EQ(p.job, 1u);
    EXPECT_TRUE(p.reported);
  }
  EXPECT_EQ(sim_->Pages(), 3u);
  // The printed pages are logged too.
  const std::string log = ktr::testing::ReadFile(ktr::SystemRoot() / "sim" / "printed.log");
  EXPECT_NE(log.find("3 job=1 connection=1 bytes=3"), std::string::npos) << log;
  // A new assignment counts from 0 again.
  EXPECT_EQ(Counter(c.Exchange(MakeRequest("CLOS", "    "))), 3u);
  c.Exchange(MakeRequest("ASGN", "    "));
  c.Exchange(MakeRequest("OPEN", "    "));
  EXPECT_EQ(Counter(Write(c, "four\f")), 1u);
}

// "pages frames": the pages of framed data end where their page blocks end
// (ESC Q 2 ; 8 digits / a and the bytes its length counts), however the
// writes cut the frames; the frames before a page block (set-up, kept
// frames, a text block, whose form feeds end nothing) belong to its page,
// plain data between frames end their pages at form feeds, and TERM ends
// what is left when it has something to print: frames alone wait for the
// next page.
TEST_F(PageModelTest, FramedDataMakePagesOfTheirPageBlocks) {
  StartWith("pages frames\n");
  Client c(sim_->Port());
  AssignAndOpen(c);
  auto frame = [](char kind, const std::string& data) {
    char len[16];
    std::snprintf(len, sizeof len, "%08zu", data.size() + 10);
    return std::string("\x1bQ") + kind + ";" + len + "/a" + data;
  };
  const std::string text = "\x1bQ0;12/`%%%=PjI\f\x1bQ2;";  // a text block that looks like a frame's start
  const std::string one = text + frame('1', "\x1bQ1;0240!C") + frame('2', "page one\f\f");
  const std::string two = frame('9', "kept") + frame('2', std::string(5000, 'x'));
  const std::string plain = "plain\f";
  const std::string tail = frame('0', "trailer");
  const std::string all = one + two + plain + tail;
  for (std::size_t at = 0; at < all.size(); at += 7) Write(c, all.substr(at, 7));
  EXPECT_EQ(PrintedBytes(), (Pages{one, two, plain}));
  EXPECT_EQ(Counter(Ictl(c, "TERM")), 3u);
  EXPECT_EQ(PrintedBytes(), (Pages{one, two, plain}));
  EXPECT_EQ(SplitFramePages(all), (Pages{one, two, plain}));
  // The frames kept at TERM begin the next page, whose plain data TERM ends.
  Write(c, "last");
  EXPECT_EQ(Counter(Ictl(c, "TERM")), 4u);
  EXPECT_EQ(PrintedBytes(), (Pages{one, two, plain, tail + "last"}));
}

// "copies header": the copies a job-attribute header at the start of the
// print data asks for come out at its TERM, the whole print data again for
// each; print data without such a header, or asking for one copy, come out
// once, and the next print data after a TERM are read for their own header.
struct HeaderCopiesCase {
  const char* name;
  std::string lines;  // the header's text lines ("" no header)
  std::uint32_t copies;
};
void PrintTo(const HeaderCopiesCase& c, std::ostream* os) { *os << c.name; }
class PageModelCopies : public PageModelTest, public ::testing::WithParamInterface<HeaderCopiesCase> {};

TEST_P(PageModelCopies, ThePrintDataComeOutAsOftenAsTheHeaderAsks) {
  const HeaderCopiesCase& c = GetParam();
  StartWith("copies header\n");
  Client cl(sim_->Port());
  cl.Exchange(MakeRequest("ASGN", "    "));
  cl.Exchange(MakeRequest("OPEN", "    "));
  const std::string head =
      c.lines.empty() ? "" : "\x1bQ0;" + std::to_string(c.lines.size()) + "/`" + c.lines;
  Write(cl, head + "one\ftw");
  Write(cl, "o\f");
  EXPECT_EQ(Counter(Ictl(cl, "TERM")), 2 * c.copies);
  Pages expected;
  for (std::uint32_t copy = 0; copy < c.copies; ++copy)
    for (const std::string& p : {head + "one\f", std::string("two\f")}) expected.push_back(p);
  EXPECT_EQ(PrintedBytes(), expected);
  // Print data without a header behind the TERM: once.
  Write(cl, "three\f");
  Ictl(cl, "TERM");
  expected.push_back("three\f");
  EXPECT_EQ(PrintedBytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Headers, PageModelCopies,
                         ::testing::Values(HeaderCopiesCase{"Three", "%%%=PjI,JOB,SJIS\nEMU=FNP\nMPY=3\n", 3},
                                           HeaderCopiesCase{"One", "%%%=PjI,JOB,SJIS\nMPY=1\n", 1},
                                           HeaderCopiesCase{"NoCopies", "%%%=PjI,JOB,SJIS\n", 1},
                                           HeaderCopiesCase{"NotAHeader", "%%%=XXX\nMPY=3\n", 1},
                                           HeaderCopiesCase{"NoHeader", "", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// While paper is out pages are held; after it cleared by itself, RTRY
// prints them, and the pages behind them follow in order.
TEST_F(PageModelTest, HeldPagesPrintAtRtryOnceTheConditionHasCleared) {
  StartWith("at WRT#2 paper-out for 2\n");
  Client c(sim_->Port());
  c.Exchange(MakeRequest("ASGN", "    "));
  c.Exchange(MakeRequest("OPEN", "    "));
  EXPECT_EQ(Counter(Write(c, "a\f")), 1u);
  EXPECT_EQ(Counter(Write(c, "b\fc\f")), 1u);  // paper out: held
  EXPECT_EQ(Counter(Ictl(c, "RTRY")), 1u);     // still out: nothing printed
  EXPECT_EQ(Counter(Write(c, "d\f")), 1u);     // well again, but waits behind the held pages
  EXPECT_EQ(PrintedBytes(), (Pages{"a\f"}));
  EXPECT_EQ(Counter(Ictl(c, "RTRY")), 4u);
  EXPECT_EQ(PrintedBytes(), (Pages{"a\f", "b\f", "c\f", "d\f"}));
}

// A re-open drops what the last print file did not print; the host sends it again.
TEST_F(PageModelTest, AReopenOrALostConnectionDropsWhatWasNotPrinted) {
  StartWith("at WRT#2 paper-out until OPEN\nat WRT#5 drop\n");
  {
    Client c(sim_->Port());
    c.Exchange(MakeRequest("ASGN", "    "));
    c.Exchange(MakeRequest("OPEN", "    "));
    Write(c, "a\f");
    Write(c, "b\fc");  // held, with a page begun
    c.Exchange(MakeRequest("CLOS", "    "));
    c.Exchange(MakeRequest("OPEN", "    "));  // the paper is in: the condition ends here
    EXPECT_EQ(Counter(Write(c, "b\fc\f")), 3u);
    Write(c, "d");  // an unterminated page ...
    const RawReply lost = Write(c, "\f");  // ... whose end is dropped with the connection
    EXPECT_TRUE(lost.closed);
  }
  Client again(sim_->Port());
  again.Exchange(MakeRequest("ASGN", "    "));
  again.Exchange(MakeRequest("OPEN", "    "));
  Write(again, "d\f");
  EXPECT_EQ(PrintedBytes(), (Pages{"a\f", "b\f", "c\f", "d\f"}));
  const auto printed = sim_->Printed();
  EXPECT_EQ(printed[0].job, 1u);
  EXPECT_EQ(printed[1].job, 2u);
  EXPECT_EQ(printed[3].connection, 2u);
}

// A page printed by a request whose reply never reached the host is not reported.
TEST_F(PageModelTest, PagesOfAnUnansweredRequestAreNotReported) {
  StartWith("at WRT#2 silence\n");
  Client c(sim_->Port());
  c.Exchange(MakeRequest("ASGN", "    "));
  c.Exchange(MakeRequest("OPEN", "    "));
  Write(c, "a\f");
  c.Send(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("b\f")));
  ASSERT_TRUE(sim_->WaitForRequests(4, std::chrono::seconds(60)));
  const auto printed = sim_->Printed();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_TRUE(printed[0].reported);
  EXPECT_FALSE(printed[1].reported);
}

// A slow printer: each complete page comes out only once the printer has
// answered two further requests, in order, and the replies' counters tell of
// it then; what has not come out when the print file closes is dropped.
TEST_F(PageModelTest, ASlowPrinterPrintsEachPageSomeRequestsLater) {
  StartWith("print-lag 2\n");
  Client c(sim_->Port());
  AssignAndOpen(c);
  EXPECT_EQ(Counter(Write(c, "one\ftwo\f")), 0u);
  EXPECT_EQ(Counter(Ictl(c, "POLL")), 0u);
  EXPECT_EQ(PrintedBytes(), Pages{});
  EXPECT_EQ(Counter(Write(c, "three\f")), 2u);  // the first two are out
  EXPECT_EQ(PrintedBytes(), (Pages{"one\f", "two\f"}));
  EXPECT_EQ(Counter(Ictl(c, "POLL")), 2u);
  EXPECT_EQ(Counter(Ictl(c, "POLL")), 3u);
  EXPECT_EQ(Counter(Write(c, "four\f")), 3u);
  c.Exchange(MakeRequest("CLOS", "    "));
  c.Exchange(MakeRequest("OPEN", "    "));
  EXPECT_EQ(Counter(Ictl(c, "POLL")), 3u);
  EXPECT_EQ(Counter(Ictl(c, "POLL")), 3u);
  EXPECT_EQ(PrintedBytes(), (Pages{"one\f", "two\f", "three\f"})) << "the fourth was dropped with its file";
}

TEST(PageModel, SplitPagesEndsEachAtItsFormFeed) {
  EXPECT_EQ(SplitPages("a\fb\f"), (Pages{"a\f", "b\f"}));
  EXPECT_EQ(SplitPages("a\fbc"), (Pages{"a\f", "bc"}));
  EXPECT_EQ(SplitPages(""), Pages{});
  EXPECT_EQ(SplitPages("\f\f"), (Pages{"\f", "\f"}));
}

TEST(PageModel, ScriptNamesTheModelAndTheConditionsEnd) {
  const Script s = ParseScript("pages form-feed\nat WRT#2 paper-out until OPEN\nat WRT#3 offline until ICTL/INIT\n");
  EXPECT_TRUE(s.formFeedPages);
  ASSERT_EQ(s.faults.size(), 2u);
  EXPECT_EQ(s.faults[0].until, "OPEN");
  EXPECT_EQ(s.faults[0].untilSub, "");
  EXPECT_EQ(s.faults[1].until, "ICTL");
  EXPECT_EQ(s.faults[1].untilSub, "INIT");
  EXPECT_FALSE(ParseScript("model X\n").formFeedPages);
  EXPECT_EQ(ParseScript("model X\n").printLag, 0u);
  EXPECT_EQ(ParseScript("pages form-feed\nprint-lag 3\n").printLag, 3u);
  EXPECT_THROW(ParseScript("print-lag\n"), std::invalid_argument);
  EXPECT_THROW(ParseScript("print-lag 1001\n"), std::invalid_argument);
  EXPECT_THROW(ParseScript("pages sideways\n"), std::invalid_argument);
  EXPECT_THROW(ParseScript("at WRT paper-out until TOOLONG\n"), std::invalid_argument);
}

}  // namespace
}  // namespace ktr::sim
