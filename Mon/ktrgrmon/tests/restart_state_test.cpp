// The restart and resend paths of a GR job as one state machine, pinned by
// the port's trace of its moves ("RST <from>><to>") for the printer
// simulator's faults and the operator's answers: a restart from a page the
// record file holds, one the job's data have not brought yet (sought as they
// come, plain and page-split), a one-page reprint, and a page-split job
// queued under the release delay, resent after its end; none of them makes
// a move the machine does not allow ("RST!").
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/helpers.h"
#include "tests/gr_job_fixture.h"

using namespace ktr::grtest;

namespace {

std::string Frame(char kind, const std::string& data) {
  char len[16];
  std::snprintf(len, sizeof len, "%08zu", data.size() + 10);
  return std::string("\x1bQ") + kind + ";" + len + "/a" + data;
}

// The machine's moves in the port's trace, in order ("Printing>Resending").
std::vector<std::string> Moves(const std::string& trace) {
  std::vector<std::string> moves;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RST", 0) != 0) continue;
    std::istringstream words(line);
    std::string tag, move;
    words >> tag >> move;
    moves.push_back(tag == "RST!" ? "!" + move : move);
  }
  return moves;
}

// The moves with repeated rounds of a seek folded into one.
std::vector<std::string> Folded(const std::vector<std::string>& moves) {
  std::vector<std::string> out;
  for (const std::string& m : moves) {
    const bool seekRound = m == "SeekingPage>Resending" || m == "Resending>SeekingPage";
    if (seekRound && out.size() >= 2 && (out.back() == "Resending>SeekingPage" || out.back() == "SeekingPage>Resending") &&
        (out[out.size() - 2] == "Resending>SeekingPage" || out[out.size() - 2] == "SeekingPage>Resending")) {
      if (out.back() == "SeekingPage>Resending" && m == "Resending>SeekingPage") out.pop_back();
      continue;
    }
    out.push_back(m);
  }
  return out;
}

struct PathCase {
  const char* name;
  bool split;
  const char* replies;
  std::size_t chunk;
  bool delay;  // the port's release delay: the job is queued at its end
  std::vector<std::string> moves;  // folded
  const char* fault = "at WRT#2 paper-out until ICTL/INIT\n";
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
class RestartPaths : public GrJobFixture, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RestartPaths, TheMachineMovesAsTheAnswerAndTheDataHaveIt) {
  const PathCase& c = GetParam();
  GrJobOptions o;
  o.script = std::string("pages frames\nmodel KTR-GR7\nbuffer-size 4096\n") + c.fault;
  o.replies = c.replies;
  o.trace = true;
  if (c.delay) o.relsDelay = u"1";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  std::string data = c.split ? Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n") : "";
  for (int p = 1; p <= 10; ++p) {
    const std::string page = "R" + std::to_string(p) + ":" + Body(1500);
    data += c.split ? Frame('2', page) : page + "\f";
  }
  Write(data, {c.chunk});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  // Under the release delay the watch thread ends the queued job.
  if (c.delay) {
    EXPECT_TRUE(ktr::testing::WaitUntil([&] {
      const DWORD st = SpoolStatus();
      return st == ~DWORD{0} || (st & (JOB_STATUS_DELETING | JOB_STATUS_DELETED | JOB_STATUS_PRINTED));
    })) << std::hex << SpoolStatus();
  }
  const std::vector<std::string> moves = Moves(PortTrace());
  EXPECT_EQ(Folded(moves), c.moves) << ::testing::PrintToString(moves);
  for (const std::string& m : moves) EXPECT_NE(m[0], '!') << m;
}

using Moves_ = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Answers, RestartPaths,
    ::testing::Values(
        // The restart page is in the record file: its pages go from there.
        PathCase{"RestartFromARecordedPage", false, "10005@2", 65536, false,
                 Moves_{"Printing>Resending", "Resending>Printing", "Printing>Ended"}},
        // The restart page lies beyond the data recorded when the operator
        // chose it: it is sought in the data to come, then its pages go.
        PathCase{"RestartFromAPageStillToCome", false, "10005@9", 1000, false,
                 Moves_{"Printing>Resending", "Resending>SeekingPage", "SeekingPage>Resending",
                        "Resending>Printing", "Printing>Ended"}},
        // A page-split job seeks the page in its data path, which sends
        // from it when it comes.
        PathCase{"APageSplitJobSeeksInItsDataPath", true, "10005@9", 1000, false,
                 Moves_{"Printing>Resending", "Resending>SeekingPage", "SeekingPage>Printing",
                        "Printing>Ended"}},
        // One page printed again: its print file ends, message 1100, then
        // the pages behind it.
        PathCase{"AReprint", false, "10004@2,10000", 1000, false,
                 Moves_{"Printing>Resending", "Resending>Reprinting", "Reprinting>AwaitingAnswer",
                        "AwaitingAnswer>Resending", "Resending>Printing", "Printing>Ended"}},
        // A page-split job queued under the release delay: its pages from
        // the restart page on go again through its data path.
        PathCase{"AQueuedPageSplitJob", true, "10005@4", 65536, true,
                 Moves_{"Printing>Ended", "Ended>Resending", "Resending>Ended"},
                 "at ICTL/POLL#1 paper-out until ICTL/INIT\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
