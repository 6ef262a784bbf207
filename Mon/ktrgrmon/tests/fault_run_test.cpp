// The randomized fault run: GR jobs through the printer simulator, each run
// drawn from its seed alone (the test's name carries it, so any run is
// repeated by its name): a job of 1 to 40 pages, plain or page-split, on a
// port with or without the release delay, written in calls cut at random;
// at a random request the printer runs out of paper, drops the connection
// or falls silent; the operator answers continue, restart from a page,
// reprint one page, hold or delete. After the run the printer's pages are
// every page of the job in order (from the restart page on, for a restart
// or a reprint), or the job is held or deleted as answered, and the
// spooler's end state of the job agrees, and the job's restart machine made
// only the moves its table allows.
//
// KTR_FAULT_RUN_SEEDS (default 200) and KTR_FAULT_RUN_FIRST (default 1) set
// the seeds, read when the program starts (and when ctest lists its tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mon-lib/converse/converse.h"
#include "platform/base/time.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "sim/page_model.h"
#include "tests/gr_job_fixture.h"

using namespace ktr::grtest;

namespace {

enum class Fault { PaperOut, Drop, Silence };
enum class Answer { Continue, Restart, Reprint, Hold, Delete };

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::PaperOut: return "paper-out";
    case Fault::Drop: return "drop";
    case Fault::Silence: return "silence";
  }
  return "?";
}
const char* AnswerName(Answer a) {
  switch (a) {
    case Answer::Continue: return "continue";
    case Answer::Restart: return "restart";
    case Answer::Reprint: return "reprint";
    case Answer::Hold: return "hold";
    case Answer::Delete: return "delete";
  }
  return "?";
}

// One run, drawn from its seed.
struct Scenario {
  int pages = 1;
  bool split = false;
  bool delay = false;
  std::vector<std::size_t> pageBytes;
  std::vector<std::size_t> chunks;
  Fault fault = Fault::PaperOut;
  std::string trigger;  // the request the fault comes at
  Answer answer = Answer::Continue;
  int page = 1;  // the page of a restart or a reprint

  explicit Scenario(unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    pages = pick(1, 40);
    split = pick(0, 1) == 1;
    delay = pick(0, 1) == 1;
    std::size_t total = 0;
    for (int p = 0; p < pages; ++p) {
      pageBytes.push_back(static_cast<std::size_t>(pick(40, 3000)));
      total += pageBytes.back() + 16;
    }
    for (int n = pick(1, 3); n > 0; --n) chunks.push_back(static_cast<std::size_t>(pick(1, 9000)));
    fault = static_cast<Fault>(pick(0, 2));
    const int writes = static_cast<int>(total / 3968) + 2;
    switch (pick(0, 5)) {
      case 0: trigger = "ICTL/TERM#1"; break;
      case 1: trigger = "ASGN#1"; break;
      default: trigger = "WRT#" + std::to_string(pick(1, writes)); break;
    }
    answer = static_cast<Answer>(pick(0, 4));
    page = pick(1, pages);
  }
  std::string Describe() const {
    std::ostringstream s;
    s << pages << " pages, " << (split ? "page-split" : "plain") << (delay ? ", release delay" : "") << ", calls of";
    for (std::size_t c : chunks) s << ' ' << c;
    s << ", " << FaultName(fault) << " at " << trigger << ", " << AnswerName(answer);
    if (answer == Answer::Restart || answer == Answer::Reprint) s << " page " << page;
    return s.str();
  }
};

std::string Frame(char kind, const std::string& data) {
  char len[16];
  std::snprintf(len, sizeof len, "%08zu", data.size() + 10);
  return std::string("\x1bQ") + kind + ";" + len + "/a" + data;
}

// The job's data: each page carries its number ("R<n>:").
std::string JobData(const Scenario& r) {
  std::string data = r.split ? Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n") : "";
  for (int p = 1; p <= r.pages; ++p) {
    const std::string page = "R" + std::to_string(p) + ":" + Body(r.pageBytes[static_cast<std::size_t>(p - 1)]);
    data += r.split ? Frame('2', page) : page + "\f";
  }
  return data;
}

// The job's page numbers of the printed pages (0 for none of the job's).
std::vector<int> Numbers(const std::vector<ktr::sim::PrintedPage>& printed, int pages) {
  std::vector<int> out;
  for (const auto& p : printed) {
    int n = 0;
    for (int k = pages; k >= 1 && n == 0; --k)
      if (p.bytes.find("R" + std::to_string(k) + ":") != std::string::npos) n = k;
    out.push_back(n);
  }
  return out;
}

std::string Show(const std::vector<int>& numbers) {
  std::string s = "printed:";
  for (int n : numbers) s += " " + (n ? std::to_string(n) : std::string("?"));
  return s;
}

// "" when the pages came in the job's order: each the next one, or one the
// printer had not reported printed coming again (the monitor resends from
// the page after the last it knows printed); `whole`: up to the last page.
std::string InOrder(const std::vector<ktr::sim::PrintedPage>& printed, const std::vector<int>& numbers, int pages,
                    bool whole) {
  int next = 1, reported = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const int n = numbers[i];
    if (n == 0) return "printed page " + std::to_string(i + 1) + " is none of the job's";
    if (n > next) return "page " + std::to_string(next) + " is missing before page " + std::to_string(n);
    if (n <= reported) return "page " + std::to_string(n) + " came again after it was reported printed";
    next = n + 1;
    if (printed[i].reported) reported = std::max(reported, n);
  }
  if (whole && next != pages + 1) return "the last page out is page " + std::to_string(next - 1);
  return "";
}

// "" when the printed pages end with every page from `from` to the last, once.
std::string FromPageOn(const std::vector<int>& numbers, int from, int pages) {
  const std::size_t tail = static_cast<std::size_t>(pages - from + 1);
  if (numbers.size() < tail) return "fewer pages came out than the restart prints";
  for (std::size_t i = 0; i < tail; ++i)
    if (numbers[numbers.size() - tail + i] != from + static_cast<int>(i))
      return "the pages from the restart on are not pages " + std::to_string(from) + " to " + std::to_string(pages);
  return "";
}

int SeedsWanted(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

class FaultRun : public GrJobFixture, public ::testing::WithParamInterface<int> {
 protected:
  // The monitor's clock moves only when it waits (silent printers, the
  // operator's messages): each wait gives the sender and the simulator a
  // little real time.
  void UseTestClock() {
    clock_ = std::make_unique<ktr::ManualClock>(1000, 0);
    scope_ = std::make_unique<ktr::ScopedTestClock>(*clock_);
    clock_->SetSleepHook([](DWORD ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms == 300 ? 20 : 1));
    });
  }
  void TearDown() override {
    GrJobFixture::TearDown();
    scope_.reset();
    clock_.reset();
  }
  std::unique_ptr<ktr::ManualClock> clock_;
  std::unique_ptr<ktr::ScopedTestClock> scope_;
};

TEST_P(FaultRun, ThePrintersPagesAndTheSpoolersEndAgreeWithTheAnswer) {
  const Scenario r(static_cast<unsigned>(GetParam()));
  SCOPED_TRACE(r.Describe());
  std::printf("run %d: %s\n", GetParam(), r.Describe().c_str());
  std::fflush(stdout);
  std::string replies;
  switch (r.answer) {
    case Answer::Continue: replies = "10000"; break;
    case Answer::Restart: replies = "10005@" + std::to_string(r.page) + ",10000"; break;
    case Answer::Reprint: replies = "10004@" + std::to_string(r.page) + ",10000"; break;
    case Answer::Hold: replies = "10003"; break;
    case Answer::Delete: replies = "10001"; break;
  }
  GrJobOptions o;
  o.script = std::string("pages frames\nmodel KTR-GR7\nbuffer-size 4096\nat ") + r.trigger + " " + FaultName(r.fault) +
             (r.fault == Fault::PaperOut ? " until ICTL/INIT\n" : "\n");
  o.replies = replies.c_str();
  // The operator's answer decides after a paper-out: the port does not wait
  // for the printer by itself.
  o.portNumbers = {{u"ExAutoRetry", 2}, {u"ExAutoRetryPurge", 1}};
  o.trace = true;  // the port's trace, for a run to look into
  if (r.delay) o.relsDelay = u"1";
  o.resetTime = u"60";
  UseTestClock();
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const std::string data = JobData(r);
  Write(data, r.chunks);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  // Under the release delay the watch thread ends the job, and lets the
  // printer go once the delay has passed: the job's end is in the spooler
  // and every connection to the printer has ended.
  if (r.delay) {
    EXPECT_TRUE(ktr::testing::WaitUntil([&] {
      const DWORD s = SpoolStatus();
      const bool ended =
          s == ~DWORD{0} || (s & (JOB_STATUS_DELETING | JOB_STATUS_DELETED | JOB_STATUS_PAUSED | JOB_STATUS_PRINTED));
      return ended && sim_->WaitForClosedConnections(sim_->Connections(), std::chrono::milliseconds(1));
    })) << std::hex << SpoolStatus();
  }
  const auto printed = sim_->Printed();
  const std::vector<int> numbers = Numbers(printed, r.pages);
  const bool asked = !ktr::mon::MessagesAsked(port_).empty();
  const Answer answer = asked ? r.answer : Answer::Continue;
  const DWORD status = SpoolStatus();
  const bool gone = status == ~DWORD{0} || (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED));
  switch (answer) {
    case Answer::Continue:
      EXPECT_EQ(InOrder(printed, numbers, r.pages, true), "") << Show(numbers);
      EXPECT_TRUE(gone && !(status & JOB_STATUS_PAUSED)) << "printed: " << std::hex << status;
      break;
    case Answer::Restart:
    case Answer::Reprint:
      EXPECT_EQ(FromPageOn(numbers, r.page, r.pages), "") << Show(numbers);
      EXPECT_TRUE(gone && !(status & JOB_STATUS_PAUSED)) << "printed: " << std::hex << status;
      break;
    case Answer::Hold:
      EXPECT_EQ(InOrder(printed, numbers, r.pages, false), "") << Show(numbers);
      EXPECT_TRUE(status != ~DWORD{0} && (status & JOB_STATUS_PAUSED)) << "held: " << std::hex << status;
      break;
    case Answer::Delete:
      EXPECT_EQ(InOrder(printed, numbers, r.pages, false), "") << Show(numbers);
      EXPECT_TRUE(gone) << "deleted: " << std::hex << status;
      break;
  }
  // The restart machine made only the moves its table allows, and it saw
  // the job's end.
  const std::string trace = PortTrace();
  const std::size_t bad = trace.find("RST!");
  EXPECT_EQ(bad, std::string::npos) << trace.substr(bad == std::string::npos ? 0 : bad, 200);
  EXPECT_NE(trace.find(">Ended"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultRun,
                         ::testing::Range(SeedsWanted("KTR_FAULT_RUN_FIRST", 1),
                                          SeedsWanted("KTR_FAULT_RUN_FIRST", 1) +
                                              SeedsWanted("KTR_FAULT_RUN_SEEDS", 200)),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
