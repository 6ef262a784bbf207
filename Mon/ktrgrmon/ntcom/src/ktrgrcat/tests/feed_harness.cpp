/*
 * Builds byte strings and cuts them into pieces, so that a test can hand the same data to a
 * consumer in several ways and compare the results. AllSplits yields the cuts, and either feeder
 * walks one of them over the data. FeedWithCarry keeps what the consumer left, while FeedPieces
 * gives each piece a buffer of its own. Both copy the data, so a consumer may write to its buffer.
 */
#include "feed_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace ktr::grcat::testing {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

std::vector<Split> AllSplits(std::size_t length) {
  std::vector<Split> out;
  out.push_back({"whole", {length}});
  out.push_back({"1-byte", std::vector<std::size_t>(length, 1)});
  for (unsigned seed : {7u, 1234u, 99991u}) {
    std::mt19937 rng(seed);
    // Pieces run up to a third of the data plus one, within 2 to 5000: length 20 gives 7, length
    // 30000 gives 5000.
    const std::size_t maxPiece = std::max<std::size_t>(2, std::min<std::size_t>(length / 3 + 1, 5000));
    std::uniform_int_distribution<std::size_t> dist(1, maxPiece);
    Split s{"random-" + std::to_string(seed), {}};
    std::size_t left = length;
    while (left > 0) {
      const std::size_t n = std::min(left, dist(rng));
      s.Sizes.push_back(n);
      left -= n;
    }
    out.push_back(std::move(s));
  }
  return out;
}

void FeedWithCarry(std::span<const std::uint8_t> data, const Split& split,
                   const std::function<long(std::span<std::uint8_t>, std::uint64_t)>& consume) {
  Bytes buffer;
  std::uint64_t base = 0;
  std::size_t at = 0;
  for (std::size_t piece : split.Sizes) {
    buffer.insert(buffer.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + piece));
    at += piece;
    const long used = consume(buffer, base);
    if (used < 0) return;
    ASSERT_LE(static_cast<std::size_t>(used), buffer.size());
    // The tail stays in front of the next piece, so base moves by the same count to remain the
    // position of buffer[0].
    buffer.erase(buffer.begin(), buffer.begin() + used);
    base += static_cast<std::uint64_t>(used);
  }
}

void FeedPieces(std::span<const std::uint8_t> data, const Split& split,
                const std::function<void(std::span<std::uint8_t>, std::uint64_t)>& each) {
  std::size_t at = 0;
  for (std::size_t piece : split.Sizes) {
    Bytes buffer(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + piece));
    each(buffer, at);
    at += piece;
  }
}

std::string Hex(std::span<const std::uint8_t> b) {
  std::string s;
  char t[4];
  for (std::uint8_t c : b) {
    std::snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  return s;
}

}  // namespace ktr::grcat::testing
