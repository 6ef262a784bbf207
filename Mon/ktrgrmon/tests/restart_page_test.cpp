// The operator's restart from a page: after a printer fault the operator
// answers with a restart page, and the printer gets, on a new print file,
// the printer state in force at that page (its setup commands) and the job's
// data from that page on, byte for byte, read back from the record file.
// Each way the job's data can end a page: a form feed, a page-setup command
// after the page's content, the page-break command ESC Q 1 SP [.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/page_model.h"
#include "tests/gr_job_fixture.h"

using namespace ktr::grtest;

namespace {

enum class PageEnd { FormFeed, PageSetup, PageBreak };

const char* PageEndName(PageEnd e) {
  switch (e) {
    case PageEnd::FormFeed: return "FormFeed";
    case PageEnd::PageSetup: return "PageSetup";
    case PageEnd::PageBreak: return "PageBreak";
  }
  return "?";
}

constexpr int kPages = 6;
const std::string kResolution = "\x1BQ240!A";
std::string Font(int n) { return "\x1BQ" + std::to_string(n) + "!D"; }
const std::string kPageSetup = "\x1BQ!H";
const std::string kPageBreak = "\x1BQ1 [";

// A job of kPages pages: a resolution command at its start, then each page
// selects its own font (a command that replaces the one before it) and
// carries its text; `starts` gets the offset where each page begins (the
// byte after the end of the page before it).
std::string JobOf(PageEnd kind, std::vector<std::size_t>& starts) {
  std::string data = kResolution;
  starts.clear();
  for (int page = 1; page <= kPages; ++page) {
    if (kind == PageEnd::PageSetup) {
      // The page-setup command ends the page before it (one with content);
      // the page begins behind it.
      data += kPageSetup;
    }
    starts.push_back(page == 1 ? 0 : data.size());
    data += Font(page) + "page " + std::to_string(page) + ":" + Body(1400 + 100 * page);
    if (kind == PageEnd::FormFeed) data += "\f";
    if (kind == PageEnd::PageBreak) data += kPageBreak;
  }
  return data;
}

// What the printer must get for a restart before page `page` + 1 (page: the
// pages before it): the state commands in force there, then the data on.
std::string Resent(PageEnd kind, const std::string& data, const std::vector<std::size_t>& starts, int page) {
  if (page == 0) return data;
  std::string prologue = kResolution + Font(page);
  if (kind == PageEnd::PageSetup) prologue += kPageSetup;
  if (kind == PageEnd::PageBreak) prologue += kPageBreak;
  return prologue + data.substr(starts[static_cast<std::size_t>(page)]);
}

struct RestartCase {
  PageEnd kind;
  int reply;     // the restart page the operator gives
  int expected;  // the page the printer gets first (1-based)
  bool atTerm;   // the fault comes at the job's end (else in its middle)
};

void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << PageEndName(c.kind) << "_Page" << c.reply << (c.atTerm ? "_AtTerm" : "_MidJob");
}

class RestartPage : public GrJobFixture, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartPage, ThePrinterGetsTheSetupAndThePagesFromThereByteForByte) {
  const RestartCase& c = GetParam();
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\n";
  o.script += c.atTerm ? "at ICTL/TERM#1 paper-out until ICTL/INIT\n" : "at WRT#2 paper-out until ICTL/INIT\n";
  const std::string reply = "10005@" + std::to_string(c.reply);
  o.replies = reply.c_str();
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::size_t> starts;
  const std::string data = JobOf(c.kind, starts);
  Write(data, {65536});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;

  // The restart went on a print file of its own: the last one the printer
  // opened holds exactly the setup and the pages from the restart page on.
  const auto jobs = sim_->Jobs();
  ASSERT_GE(jobs.size(), 2u);
  const std::string expected = Resent(c.kind, data, starts, c.expected - 1);
  const std::string got = PrinterData();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the resent data differ from the setup and pages " << c.expected << " on";

  // What came out of the printer on that print file: with form feeds each
  // page on its own (the first behind the setup), else the whole as one
  // sheet at the job's end.
  std::vector<std::string> out;
  for (const auto& p : sim_->Printed())
    if (p.job == jobs.back().number) out.push_back(p.bytes);
  if (c.kind == PageEnd::FormFeed) {
    std::vector<std::string> want = ktr::sim::SplitPages(expected);
    EXPECT_EQ(out, want);
    EXPECT_EQ(want.size(), static_cast<std::size_t>(kPages - c.expected + 1));
  } else {
    EXPECT_EQ(out, std::vector<std::string>{expected});
  }
}

std::vector<RestartCase> Cases() {
  std::vector<RestartCase> cases;
  for (PageEnd kind : {PageEnd::FormFeed, PageEnd::PageSetup, PageEnd::PageBreak}) {
    for (int page : {1, 2, 4, kPages}) cases.push_back({kind, page, page, true});
    // Page 0 is the first page; a page beyond the last is the last one.
    cases.push_back({kind, 0, 1, true});
    cases.push_back({kind, kPages + 3, kPages, true});
    // The fault in the middle: the restart page may lie beyond the data
    // that came so far, and is found as they come.
    cases.push_back({kind, 2, 2, false});
    cases.push_back({kind, 5, 5, false});
    cases.push_back({kind, kPages + 3, kPages, false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RestartPage, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::ostringstream name;
  PrintTo(info.param, &name);
  return name.str();
});

// Regions (an overlay's data between ESC Q 1;1!j and the next ESC Q ...!j)
// before the restart page are sent again whole from the record file, each
// at the place of its own start mark among the setup commands. An end mark
// that closes no region (one at the job's start, or a second one behind a
// region) is no region of its own: it neither stands in the setup nor
// takes the place of a later region.
struct RegionCase {
  const char* name;
  std::vector<std::string> marks;  // in turn: a region's body, or "" for an end mark alone
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

const std::string kRegionOpen = "\x1BQ1;1!j";
const std::string kRegionEnd = "\x1BQ0!j";

class RestartRegions : public GrJobFixture, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(RestartRegions, EachRegionIsSentAgainAtItsOwnPlace) {
  const RegionCase& c = GetParam();
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\nat ICTL/TERM#1 paper-out until ICTL/INIT\n";
  o.replies = "10005@4";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  // Page 1 carries the marks of the case, each region behind a font
  // command of its own (so that its place among the setup shows); pages 2
  // to 5 plain text. The restart is before page 4.
  std::string data = kResolution;
  std::string prologue = kResolution;
  int font = 10;
  for (const std::string& body : c.marks) {
    if (body.empty()) {
      data += kRegionEnd;
      continue;
    }
    const std::string region = kRegionOpen + body + kRegionEnd;
    data += "\x1BQ" + std::to_string(font) + "!C" + region;
    prologue += "\x1BQ" + std::to_string(font) + "!C" + region;
    ++font;
  }
  std::vector<std::size_t> starts;
  for (int page = 1; page <= 5; ++page) {
    starts.push_back(page == 1 ? 0 : data.size());
    data += Font(page) + "page " + std::to_string(page) + ":" + Body(1000 + 100 * page) + "\f";
  }
  Write(data, {65536});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;

  ASSERT_GE(sim_->Jobs().size(), 2u);
  const std::string expected = prologue + Font(3) + data.substr(starts[3]);
  const std::string got = PrinterData();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the resent setup and regions differ";
}

INSTANTIATE_TEST_SUITE_P(
    Marks, RestartRegions,
    ::testing::Values(RegionCase{"OneRegion", {Body(700)}},
                      RegionCase{"TwoRegions", {Body(700), Body(5000)}},
                      RegionCase{"EndMarkFirst", {"", Body(700)}},
                      RegionCase{"EndMarkBetween", {Body(700), "", Body(5000)}},
                      RegionCase{"EndMarksEverywhere", {"", "", Body(700), "", Body(300), ""}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
