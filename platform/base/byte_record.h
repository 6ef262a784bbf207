// A fixed record that crosses a process, a file or an exported function: its
// bytes, with little-endian numbers and UTF-16 / ANSI texts at fixed offsets.
// Accessors never read or write past a field; texts written always keep their
// terminator.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/base/byte_order.h"
#include "platform/base/types.h"

namespace ktr {

template <std::size_t N, std::size_t Align = 4>
struct ByteRecord {
  alignas(Align) std::byte Bytes[N];

  static constexpr std::size_t kSize = N;

  std::uint8_t Byte(std::size_t offset) const { return static_cast<std::uint8_t>(Bytes[offset]); }
  void SetByte(std::size_t offset, std::uint8_t v) { Bytes[offset] = std::byte{v}; }
  WORD Half(std::size_t offset) const { return bytes::GetLe16(Bytes + offset); }
  void SetHalf(std::size_t offset, WORD v) { bytes::PutLe16(Bytes + offset, v); }
  DWORD Word(std::size_t offset) const { return bytes::GetLe32(Bytes + offset); }
  void SetWord(std::size_t offset, DWORD v) { bytes::PutLe32(Bytes + offset, v); }
  std::int32_t Int(std::size_t offset) const { return static_cast<std::int32_t>(Word(offset)); }
  void SetInt(std::size_t offset, std::int32_t v) { SetWord(offset, static_cast<DWORD>(v)); }

  // A UTF-16 text field in place (every text offset of these records is even).
  char16_t* Text(std::size_t offset) { return reinterpret_cast<char16_t*>(Bytes + offset); }
  const char16_t* Text(std::size_t offset) const { return reinterpret_cast<const char16_t*>(Bytes + offset); }
  // The text of a field of `widthBytes`, up to its terminator or the end of
  // the field (a field filled to the brim by another process is never read past).
  std::u16string_view TextView(std::size_t offset, std::size_t widthBytes) const {
    const std::size_t chars = widthBytes / 2;
    std::size_t n = 0;
    while (n < chars && (Byte(offset + 2 * n) | Byte(offset + 2 * n + 1)) != 0) ++n;
    return {Text(offset), n};
  }
  // Copies at most `maxChars` of `text` into a field of `widthBytes`, always
  // leaving its terminator; the rest of the field is zeroed.
  void SetText(std::size_t offset, std::size_t widthBytes, std::u16string_view text,
               std::size_t maxChars = static_cast<std::size_t>(-1)) {
    std::memset(Bytes + offset, 0, widthBytes);
    const std::size_t n = std::min({text.size(), widthBytes / 2 - 1, maxChars});
    std::memcpy(Bytes + offset, text.data(), n * 2);
  }
  // An ANSI text field, read to its terminator or its end.
  std::string_view AnsiView(std::size_t offset, std::size_t widthBytes) const {
    const char* p = reinterpret_cast<const char*>(Bytes + offset);
    return {p, static_cast<std::size_t>(std::find(p, p + widthBytes, '\0') - p)};
  }
  void Clear(std::size_t offset, std::size_t widthBytes) { std::memset(Bytes + offset, 0, widthBytes); }
};

}  // namespace ktr
