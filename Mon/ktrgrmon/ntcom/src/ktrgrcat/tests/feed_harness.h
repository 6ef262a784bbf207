// Feeding job data to the scanner parts in every way WritePort may cut it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ktr::grcat::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::string_view s);  // bytes of a literal (embedded zeros kept with sv literals)
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Repeat(std::uint8_t b, std::size_t n);

// One way of cutting the data into WritePort buffers.
struct Split {
  std::string Name;
  std::vector<std::size_t> Sizes;
};

// Whole, one byte at a time, and random sizes from fixed seeds.
std::vector<Split> AllSplits(std::size_t length);

// Feeds the pieces as a caller does that keeps the unconsumed tail of each
// buffer and presents it again in front of the next piece. `consume` gets the
// buffer (writable) and the absolute position of its first byte and answers
// how many bytes it used, or -1 to stop feeding.
void FeedWithCarry(std::span<const std::uint8_t> data, const Split& split,
                   const std::function<long(std::span<std::uint8_t> buffer, std::uint64_t base)>& consume);

// Feeds the pieces as separate buffers (no carry), calling `each` per buffer.
void FeedPieces(std::span<const std::uint8_t> data, const Split& split,
                const std::function<void(std::span<std::uint8_t> buffer, std::uint64_t base)>& each);

std::string Hex(std::span<const std::uint8_t> b);

}  // namespace ktr::grcat::testing
