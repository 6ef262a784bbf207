// Test helper: bytes written out by hand as hexadecimal text.
#pragma once
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ktr::protocol::testing {

// "00 01 | 4F" -> {0x00, 0x01, 0x4F}; blanks, '|' and line ends are ignored.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The first digit of a pair waits here and -1 means none is waiting, so separators may stand
  // even between the two digits of one byte.
  int high = -1;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == '|') continue;
    if (!std::isxdigit(static_cast<unsigned char>(ch))) throw std::invalid_argument("bad hex text");
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      // For "4F", high is 4 and v is 15, giving 4 * 16 + 15 = 79, which is 0x4F.
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex text");
  return out;
}

inline std::string ToHex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // Separators go before a byte, never after the last one, and each 16th byte starts a new line
    // so long mismatches stay readable.
    if (i != 0) s += (i % 16 == 0) ? '\n' : ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const std::vector<std::uint8_t>& v) { return ToHex(v.data(), v.size()); }

}  // namespace ktr::protocol::testing
