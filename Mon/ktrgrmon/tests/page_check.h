// What the printer simulator printed, compared with the pages of a job.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "sim/page_model.h"

namespace ktr::grtest {

// "" when every page of the job came out, in order, a page coming out again
// only when the printer had not reported it printed (the monitor resends
// from the page after the last one it knows to be printed); else what is wrong.
inline std::string CheckPrinted(const std::vector<ktr::sim::PrintedPage>& printed,
                                const std::vector<std::string>& pages) {
  std::size_t next = 0;      // the job's page expected next
  std::size_t reported = 0;  // the job's pages the printer reported printed
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const std::string& bytes = printed[i].bytes;
    std::size_t at = pages.size();
    if (next < pages.size() && pages[next] == bytes) {
      at = next;
    } else {
      for (std::size_t j = next; j-- > 0;)
        if (pages[j] == bytes) {
          at = j;
          break;
        }
      if (at == pages.size())
        return "printed page " + std::to_string(i + 1) + " is not the job's next page " + std::to_string(next + 1) +
               " nor one before it";
      if (at < reported)
        return "page " + std::to_string(at + 1) + " came out again after the printer reported page " +
               std::to_string(reported) + " printed";
    }
    next = at + 1;
    if (printed[i].reported) reported = std::max(reported, next);
  }
  if (next != pages.size())
    return "the last page out is page " + std::to_string(next) + " of " + std::to_string(pages.size());
  return "";
}

// The job's page numbers in the order they came out ("?" for none of the job's).
inline std::string DescribePrinted(const std::vector<ktr::sim::PrintedPage>& printed,
                                   const std::vector<std::string>& pages) {
  std::string out = "printed:";
  for (const ktr::sim::PrintedPage& p : printed) {
    const auto it = std::find(pages.begin(), pages.end(), p.bytes);
    out += ' ';
    out += it == pages.end() ? std::string("?") : std::to_string(it - pages.begin() + 1);
    if (!p.reported) out += '*';
  }
  return out + " (of " + std::to_string(pages.size()) + "; * not reported)";
}

}  // namespace ktr::grtest
