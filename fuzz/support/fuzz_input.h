// Reading a fuzz input as a sequence of small fields. Every read past the
// end gives zeros (or an empty piece), so a target never has to check
// lengths itself: the input simply ends.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace ktr::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}

  bool Empty() const { return at_ >= data_.size(); }
  std::size_t Left() const { return data_.size() - at_; }

  std::uint8_t U8() { return Empty() ? 0 : data_[at_++]; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) | static_cast<std::uint32_t>(U16()) << 16; }
  bool Bit() { return (U8() & 1) != 0; }

  // Up to n bytes (fewer at the end of the input).
  std::span<const std::uint8_t> Bytes(std::size_t n) {
    n = std::min(n, Left());
    auto piece = data_.subspan(at_, n);
    at_ += n;
    return piece;
  }
  // A piece with a 16-bit little-endian length in front.
  std::span<const std::uint8_t> Piece() { return Bytes(U16()); }
  std::span<const std::uint8_t> Rest() { return Bytes(Left()); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

// A broken invariant is a finding: say which and stop with a crash, so that
// libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace ktr::fuzz

#define FUZZ_CHECK(cond)                                        \
  do {                                                          \
    if (!(cond)) ::ktr::fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)
