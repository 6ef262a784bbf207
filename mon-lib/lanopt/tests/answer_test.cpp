// A LAN-option job whose printer runs out of paper: the operator's answer,
// through the stand-in sender or through the installed sender and the
// message service's mailslot side, decides how the job goes on and ends,
// and no page is lost or printed twice after the printer reported it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Mon/ktrsndmg/nt/tests/service_peer.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/lanopt/tests/lan_linked_fixture.h"
#include "platform/spooler/winspool.h"
#include "tests/page_check.h"

namespace ktr::lantest {
namespace {

using ktr::grtest::CheckPrinted;
using ktr::grtest::DescribePrinted;

struct PaperOutAnswer {
  const char* name;
  std::uint8_t kind;   // the operator's answer as the service sends it (1 continue, 3 delete, 4 hold)
  const char* reply;   // the same answer from the stand-in sender
  const char* script;  // when the paper runs out, and what clears it
  bool whole;          // the job is printed whole
  DWORD statusSet;     // the spooler's job status bits at the end (0: the job is gone)
};

void PrintTo(const PaperOutAnswer& a, std::ostream* os) { *os << a.name; }

class LanPaperOut : public LanLinkedJob,
                    public ::testing::WithParamInterface<std::tuple<PaperOutAnswer, bool>> {};

TEST_P(LanPaperOut, TheOperatorsAnswerDecidesAndNoPageIsLost) {
  const auto& [a, throughService] = GetParam();
  std::unique_ptr<ktr::sndtest::ServicePeer> service;
  if (throughService) {
    ktr::sndtest::PeerScript script;
    script.kind = a.kind;
    script.sub = a.kind == 1 ? 1 : 0;
    script.page = 0;
    service = std::make_unique<ktr::sndtest::ServicePeer>(script);
    ASSERT_TRUE(service->Ok());
  }
  LanJobOptions o;
  o.script = a.script;
  o.replies = a.reply;
  o.realSender = throughService;
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const LanJob job = MakeJob(6, 1500);
  Write(job.stream);
  ASSERT_FALSE(HasFatalFailure());
  End();
  if (service) {
    EXPECT_FALSE(service->Seen().sndm.empty()) << "the message reached the service";
  }
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(Port());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 1060u) << "paper out";
  const auto printed = sim_->Printed();
  SCOPED_TRACE(DescribePrinted(printed, job.pages) + " " + CommandsText());
  if (a.whole) {
    EXPECT_EQ(CheckPrinted(printed, job.pages), "");
  } else {
    // Only pages before the paper ran out, each once.
    ASSERT_LT(printed.size(), job.pages.size());
    for (std::size_t i = 0; i < printed.size(); ++i) EXPECT_EQ(printed[i].bytes, job.pages[i]) << i;
  }
  const DWORD status = SpoolStatus();
  if (a.statusSet == 0) {
    EXPECT_TRUE(status == ~DWORD{0} || (status & JOB_STATUS_DELETING)) << std::hex << status;
    EXPECT_EQ(status & JOB_STATUS_PAUSED, 0u) << std::hex << status;
  } else {
    ASSERT_NE(status, ~DWORD{0});
    EXPECT_EQ(status & a.statusSet, a.statusSet) << std::hex << status;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LanPaperOut,
    ::testing::Combine(
        // After a continue the printer's own status ends the wait: the operator
        // has loaded paper, and the paper-out status is gone some polls later.
        // A hold or a delete answers a printer that stays out of paper until it
        // is opened anew.
        ::testing::Values(PaperOutAnswer{"Continue", 1, "10000", "at WRT#4 paper-out for 6\n", true, 0},
                          PaperOutAnswer{"Hold", 4, "10003", "at WRT#4 paper-out until ICTL/INIT\n", false,
                                         JOB_STATUS_PAUSED},
                          PaperOutAnswer{"Delete", 3, "10001", "at WRT#4 paper-out until ICTL/INIT\n", false,
                                         JOB_STATUS_DELETING}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "ThroughTheService" : "");
    });

}  // namespace
}  // namespace ktr::lantest

namespace ktr::lantest {
namespace {

// The operator answers the paper-out at page 3 with a page to go on from:
// the pages before it are not sent again (their records are skipped in the
// resend from the record file), the rest is printed once, and the job ends
// printed.
struct PageAnswer {
  const char* name;
  const char* reply;
  std::vector<int> printed;  // the job's pages as they come out
  bool asks1100 = false;     // the printed restart page is shown to the operator
};
void PrintTo(const PageAnswer& a, std::ostream* os) { *os << a.name; }
class LanPageAnswer : public LanLinkedJob, public ::testing::WithParamInterface<PageAnswer> {};

TEST_P(LanPageAnswer, TheJobGoesOnFromThatPage) {
  const PageAnswer& a = GetParam();
  LanJobOptions o;
  o.script = "at WRT#6 paper-out until ICTL/INIT\n";
  o.replies = a.reply;
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const LanJob job = MakeJob(6, 300);
  Write(job.stream);
  ASSERT_FALSE(HasFatalFailure());
  End();
  std::vector<int> printed;
  for (const auto& p : sim_->Printed()) {
    const auto it = std::find(job.pages.begin(), job.pages.end(), p.bytes);
    printed.push_back(it == job.pages.end() ? 0 : static_cast<int>(it - job.pages.begin()) + 1);
  }
  EXPECT_EQ(printed, a.printed) << CommandsText();
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(Port());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), DWORD{1100}), a.asks1100 ? 1 : 0);
  const DWORD status = SpoolStatus();
  EXPECT_TRUE(status == ~DWORD{0} || (status & JOB_STATUS_DELETING)) << std::hex << status;
  EXPECT_EQ(status & JOB_STATUS_PAUSED, 0u) << std::hex << status;
}
INSTANTIATE_TEST_SUITE_P(Answers, LanPageAnswer,
                         // A restart from page 5 prints that page, then asks (message 1100)
                         // before the job goes on; a resend from a page goes on at once.
                         // The last page: the end of the job asks.
                         ::testing::Values(PageAnswer{"RestartFromPage5", "10004@5,10000", {1, 2, 5, 6}, true},
                                           PageAnswer{"RestartFromTheLastPage", "10004@6,10000", {1, 2, 6}, true},
                                           PageAnswer{"ResendFromPage5", "10005@5", {1, 2, 5, 6}},
                                           PageAnswer{"ResendFromPage2", "10005@2", {1, 2, 2, 3, 4, 5, 6}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ktr::lantest

namespace ktr::lantest {
namespace {

// A job of n-up sheets restarted from a page: the job-end trailer of n-up
// jobs (ESC "%-12345X") goes as its own "WRT " before the printer is told
// to print what it holds.
TEST_F(LanLinkedJob, AnNupJobRestartedFromAPageSendsItsTrailerBeforeTheTermination) {
  LanJobOptions o;
  o.script = "at WRT#6 paper-out until ICTL/INIT\n";
  o.replies = "10004@5,10000";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  LanJob job = MakeJob(6, 300);
  const Bytes header = JobHeader("", 2);
  std::copy(header.begin(), header.end(), job.stream.begin());
  Write(job.stream);
  ASSERT_FALSE(HasFatalFailure());
  End();
  const auto log = sim_->Log();
  std::size_t trailers = 0;
  for (std::size_t i = 0; i + 1 < log.size(); ++i)
    if (log[i].Name() == "WRT" && log[i].dataLength == 9) {
      ++trailers;
      EXPECT_EQ(log[i + 1].Name(), "ICTL TERM") << CommandsText();
    }
  EXPECT_EQ(trailers, 1u) << CommandsText();
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(Port());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), DWORD{1100}), 1);
}

}  // namespace
}  // namespace ktr::lantest
