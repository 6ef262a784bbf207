// Cutting job data into WritePort buffers the way the fuzz input says: a
// seed picks the largest piece and the random sizes below it, so that one
// input gives one fixed cut (single bytes, small pieces, large ones).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ktr::fuzz {

inline std::vector<std::size_t> CutSizes(std::size_t length, std::uint32_t seed) {
  static constexpr std::size_t kLargest[] = {1, 2, 3, 7, 16, 64, 300, 4096};
  const std::size_t largest = kLargest[seed % std::size(kLargest)];
  std::uint32_t x = seed | 1u;
  std::vector<std::size_t> sizes;
  for (std::size_t left = length; left > 0;) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const std::size_t n = std::min(left, std::size_t{1} + x % largest);
    sizes.push_back(n);
    left -= n;
  }
  return sizes;
}

}  // namespace ktr::fuzz
