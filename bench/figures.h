// The figures the benchmarks show: rates and ratios only where the times
// they come from are long enough to give one, "-" in their place otherwise,
// and medians over the figures there are.
#pragma once
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ktr::bench {

// A time shorter than this gives no rate or ratio worth showing: a part of a
// few milliseconds is mostly its own start, and the end of a job is seen by
// polls a fraction of a millisecond apart.
inline constexpr double kShortestTimed = 0.01;

// The rate of `mb` megabytes in `seconds`, when the time is long enough.
inline std::optional<double> Rate(double mb, double seconds) {
  if (!(seconds >= kShortestTimed)) return std::nullopt;
  return mb / seconds;
}

// The pace of a part that took `seconds` against one that took `against`
// over the same work (against / seconds), when both are long enough.
inline std::optional<double> Ratio(double seconds, double against) {
  if (!(seconds >= kShortestTimed) || !(against >= kShortestTimed)) return std::nullopt;
  return against / seconds;
}

// A figure in a column of `width`, or "-" where there is none.
inline std::string Shown(std::optional<double> v, int width, int precision) {
  char text[64];
  if (v) std::snprintf(text, sizeof text, "%*.*f", width, precision, *v);
  else std::snprintf(text, sizeof text, "%*s", width, "-");
  return text;
}

// The median of the figures there are.
inline std::optional<double> Median(const std::vector<std::optional<double>>& figures) {
  std::vector<double> v;
  for (const std::optional<double>& f : figures)
    if (f) v.push_back(*f);
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace ktr::bench
