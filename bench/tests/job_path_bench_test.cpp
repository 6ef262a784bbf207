// The job path bench on a job too small to time: it shows no rate or ratio
// that a time too short to measure would give ("-" in their place), and
// never a ratio of zero or an infinite one.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/testing/temp_root.h"

namespace {

constexpr double kMb = 1048576 / 1e6;  // the 1 MiB job in MB
constexpr double kShortestTimed = 0.01;

std::vector<std::string> Fields(const std::string& part) {
  std::istringstream in(part);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (auto at = line.find(sep); at != std::string::npos; at = line.find(sep, start)) {
    out.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(line.substr(start));
  return out;
}

}  // namespace

TEST(JobPathBench, FiguresOfTimesTooShortAreNotShown) {
  const auto bench = ktr::testing::BinDir().parent_path() / "bench" / "job_path_bench";
  const ktr::testing::ProgramResult r = ktr::testing::RunProgram(
      bench, {"--sizes", "1", "--runs", "1", "--printer-cpus", "0", "--dir", ktr::SystemRoot().string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  int rows = 0;
  bool summary = false;
  for (const std::string& line : Split(r.out, '\n')) {
    const std::vector<std::string> parts = Split(line, '|');
    const std::vector<std::string> head = Fields(parts[0]);
    if (head.empty() || head[0] != "1") continue;
    SCOPED_TRACE(line);
    if (head.size() == 2) {  // a run: rates, ratios, times, memory
      ASSERT_EQ(parts.size(), 5u);
      ++rows;
      const std::vector<std::string> rates = Fields(parts[1]), ratios = Fields(parts[2]), times = Fields(parts[3]);
      ASSERT_EQ(rates.size(), 4u);
      ASSERT_EQ(ratios.size(), 3u);
      // first byte, printed, left the queue, ktrprint returned: in that order.
      ASSERT_EQ(times.size(), 4u);
      EXPECT_LE(std::stod(times[0]), std::stod(times[1]));
      EXPECT_LE(std::stod(times[2]), std::stod(times[3]));
      // A rate is shown only for a time long enough to measure.
      for (const std::string& rate : rates) {
        if (rate != "-") {
          EXPECT_LE(std::stod(rate), kMb / kShortestTimed + 0.1) << rate;
        }
      }
      // job/bare, job/bare over the file, bare/copy: from the rates beside them.
      const std::pair<int, int> of[] = {{0, 1}, {0, 2}, {1, 3}};
      for (int i = 0; i < 3; ++i) {
        const bool both = rates[of[i].first] != "-" && rates[of[i].second] != "-";
        EXPECT_EQ(ratios[i] != "-", both) << "ratio " << i;
        if (ratios[i] != "-") {
          EXPECT_GT(std::stod(ratios[i]), 0.0);
        }
      }
    } else {  // the medians
      summary = true;
      for (const std::string& word : Fields(parts[1]))
        EXPECT_TRUE(word.find("inf") == std::string::npos && word.find("nan") == std::string::npos &&
                    word.rfind("0.00", 0) != 0 && word.rfind("(0.00", 0) != 0)
            << word;
    }
  }
  EXPECT_EQ(rows, 1) << r.out;
  EXPECT_TRUE(summary) << r.out;
}
