// The operator's one-page reprint (reply 10004) of a plain job: the printer
// prints the chosen page again on a print file of its own, that file ends
// (ICTL TERM) right behind the page, message 1100 asks where to go on, and
// the operator's continue sends the pages behind it. However the job's data
// come over the WritePort calls: the data of the calls after the reprint
// wait for the operator's answer and never join the reprint's print file.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "mon-lib/converse/converse.h"
#include "platform/testing/helpers.h"
#include "sim/page_model.h"
#include "tests/gr_job_fixture.h"
#include "tests/page_check.h"

using namespace ktr::grtest;

namespace {

constexpr int kPages = 6;

// A plain job of kPages pages, each ended by a form feed and told apart by
// its number.
std::string PlainJob() {
  std::string data;
  for (int p = 1; p <= kPages; ++p) data += "page " + std::to_string(p) + ":" + Body(1300 + 50 * p) + "\f";
  return data;
}

// The printed pages as the job's page numbers ("?" for none of the job's).
std::string Numbers(const std::vector<ktr::sim::PrintedPage>& printed, const std::vector<std::string>& pages) {
  std::string out;
  for (const auto& p : printed) {
    std::size_t n = 0;
    while (n < pages.size() && pages[n] != p.bytes) ++n;
    out += (out.empty() ? "" : " ") + (n < pages.size() ? std::to_string(n + 1) : std::string("?"));
  }
  return out;
}

struct PlainReprintCase {
  int page;           // the page the operator reprints
  std::size_t chunk;  // the size of the WritePort calls
  bool delay = false;  // under the release delay
};
void PrintTo(const PlainReprintCase& c, std::ostream* os) {
  *os << "Page" << c.page << "_CallsOf" << c.chunk << (c.delay ? "_Delay" : "");
}

class PlainReprint : public GrJobFixture, public ::testing::WithParamInterface<PlainReprintCase> {};

TEST_P(PlainReprint, TheReprintedPageAloneEndsItsPrintFileAndTheRestFollowsTheOperatorsAnswer) {
  const PlainReprintCase& c = GetParam();
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\nat WRT#2 paper-out until ICTL/INIT\n";
  const std::string replies = "10004@" + std::to_string(c.page) + ",10000";
  o.replies = replies.c_str();
  if (c.delay) o.relsDelay = u"2";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const std::string data = PlainJob();
  const std::vector<std::string> pages = ktr::sim::SplitPages(data);
  ASSERT_EQ(pages.size(), static_cast<std::size_t>(kPages));
  Write(data, {c.chunk});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  // Under the release delay the watch thread ends the job at the printer
  // and releases it once the delay has passed.
  if (c.delay) {
    EXPECT_TRUE(ktr::testing::WaitUntil([&] {
      const auto names = sim_->Commands();
      return std::find(names.begin(), names.end(), "RELS") != names.end();
    }));
  }

  // Pages 1 and 2 came out before the paper ran out; then the reprinted
  // page, then the pages behind it.
  std::string want = "1 2 " + std::to_string(c.page);
  for (int p = c.page + 1; p <= kPages; ++p) want += " " + std::to_string(p);
  EXPECT_EQ(Numbers(sim_->Printed(), pages), want);
  // The reprint's print file holds the page alone and ends behind it.
  const auto jobs = sim_->Jobs();
  ASSERT_GE(jobs.size(), 3u);
  const std::string reprint = ktr::testing::ReadFile(jobs[1].dataFile);
  EXPECT_EQ(ktr::sim::SplitPages(reprint), std::vector<std::string>{pages[static_cast<std::size_t>(c.page - 1)]});
  EXPECT_EQ(RequestAfterWrites(2), "ICTL TERM");
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(port_);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], 1100u);
}

INSTANTIATE_TEST_SUITE_P(Calls, PlainReprint,
                         ::testing::Values(PlainReprintCase{2, 65536}, PlainReprintCase{2, 1000},
                                           PlainReprintCase{1, 1000}, PlainReprintCase{2, 333},
                                           PlainReprintCase{5, 1000}, PlainReprintCase{6, 700},
                                           PlainReprintCase{2, 65536, true}, PlainReprintCase{2, 1000, true}),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

}  // namespace
