// What the road scenarios share: the job, the printer's paper-out script,
// the bound of their waits and the way they write page numbers.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ktr::e2e {

// A bound that only keeps a broken build from hanging the run.
inline constexpr std::chrono::seconds kRoadBound{120};

// The job: ten pages of about 10 KB, so that the printer gets them over
// several WRT requests.
inline constexpr int kPages = 10;
inline constexpr std::size_t kPageSize = 10000;

// The printer makes pages of the job's form feeds and runs out of paper at
// the second WRT of the job; the paper stays out until the operator has
// answered and the host opens its conversation with the printer anew.
inline constexpr char kPaperOutScript[] =
    "pages form-feed\n"
    "model KTR-GR7\n"
    "at WRT#2 paper-out until ICTL/INIT\n";

// Page numbers as "1 2 3", for comparisons that show the pages.
inline std::string Numbers(const std::vector<int>& pages) {
  std::string s;
  for (int p : pages) s += (s.empty() ? "" : " ") + std::to_string(p);
  return s;
}
// The pages from `from` to `to`.
inline std::vector<int> Range(int from, int to) {
  std::vector<int> r;
  for (int p = from; p <= to; ++p) r.push_back(p);
  return r;
}

}  // namespace ktr::e2e
