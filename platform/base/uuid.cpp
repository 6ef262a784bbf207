/*
 * Converts UUIDs between the in-memory record, the 16 network-order bytes and the 36-character
 * text. The byte form sits in the middle: text is parsed into bytes and then into the record, and
 * printed by the reverse path, so both directions share one byte order. The Win32-style functions
 * at the end check pointers, call these conversions and hand out strings from malloc, which the
 * RpcStringFree pair releases.
 */
#include "platform/base/uuid.h"

#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>

#include "platform/base/byte_order.h"
#include "platform/base/error.h"

namespace ktr {
namespace {

// Taking char32_t lets narrow and wide text share the function; a character outside the three
// ranges gives -1, which no digit does.
int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Walks the text by pairs of digits, stepping over the hyphens at 8, 13, 18 and 23. The other 32
// of the 36 characters fill exactly 16 bytes, so out stays within wire. uuid is written only after
// the whole text has passed.
template <typename Char>
RPC_STATUS Parse(std::basic_string_view<Char> text, UUID& uuid) {
  if (text.size() != kUuidTextLength) return RPC_S_INVALID_STRING_UUID;
  std::array<std::byte, 16> wire{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != Char('-')) return RPC_S_INVALID_STRING_UUID;
      ++i;
      continue;
    }
    int high = HexValue(static_cast<char32_t>(text[i]));
    int low = i + 1 < text.size() ? HexValue(static_cast<char32_t>(text[i + 1])) : -1;
    if (high < 0 || low < 0 || i + 1 == 8 || i + 1 == 13 || i + 1 == 18 || i + 1 == 23) {
      return RPC_S_INVALID_STRING_UUID;
    }
    // For example, "1f" gives 1 * 16 + 15 = 31.
    wire[out++] = static_cast<std::byte>(high * 16 + low);
    i += 2;
  }
  uuid = UuidFromWire(wire);
  return RPC_S_OK;
}

// malloc is needed because RpcStringFreeA and RpcStringFreeW release the text with free; the extra
// element holds the terminator.
template <typename Char>
Char* CopyToMalloc(std::basic_string_view<Char> text) {
  auto* p = static_cast<Char*>(std::malloc((text.size() + 1) * sizeof(Char)));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size() * sizeof(Char));
  p[text.size()] = Char(0);
  return p;
}

}  // namespace

std::array<std::byte, 16> UuidToWire(const UUID& uuid) {
  std::array<std::byte, 16> w{};
  bytes::PutBe32(w.data(), uuid.Data1);
  bytes::PutBe16(w.data() + 4, uuid.Data2);
  bytes::PutBe16(w.data() + 6, uuid.Data3);
  for (int i = 0; i < 8; ++i) w[8 + i] = static_cast<std::byte>(uuid.Data4[i]);
  return w;
}

UUID UuidFromWire(std::span<const std::byte, 16> w) {
  auto b = [&](int i) { return std::to_integer<DWORD>(w[i]); };
  UUID u{};
  u.Data1 = bytes::GetBe32(w.data());
  u.Data2 = bytes::GetBe16(w.data() + 4);
  u.Data3 = bytes::GetBe16(w.data() + 6);
  for (int i = 0; i < 8; ++i) u.Data4[i] = static_cast<BYTE>(b(8 + i));
  return u;
}

std::string UuidToString(const UUID& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto wire = UuidToWire(uuid);
  std::string text;
  text.reserve(kUuidTextLength);
  for (std::size_t i = 0; i < wire.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    auto v = std::to_integer<unsigned>(wire[i]);
    text.push_back(kHex[v >> 4]);
    text.push_back(kHex[v & 15]);
  }
  return text;
}

std::u16string UuidToWideString(const UUID& uuid) {
  std::string narrow = UuidToString(uuid);
  // Widening char by char is enough, as the text holds only ASCII digits, letters and hyphens.
  return std::u16string(narrow.begin(), narrow.end());
}

RPC_STATUS UuidFromString(std::string_view text, UUID& uuid) { return Parse(text, uuid); }
RPC_STATUS UuidFromString(std::u16string_view text, UUID& uuid) { return Parse(text, uuid); }

}  // namespace ktr

RPC_STATUS UuidCreate(UUID* uuid) {
  if (!uuid) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
  uuid_t raw;
  uuid_generate_random(raw);
  std::array<std::byte, 16> wire;
  // libuuid's uuid_t is already 16 bytes in network order, so UuidFromWire can read it as it
  // stands.
  std::memcpy(wire.data(), raw, wire.size());
  *uuid = ktr::UuidFromWire(wire);
  return RPC_S_OK;
}

RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text) {
  if (!uuid || !text) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
  std::string s = ktr::UuidToString(*uuid);
  *text = reinterpret_cast<RPC_CSTR>(ktr::CopyToMalloc(std::string_view(s)));
  return *text ? RPC_S_OK : static_cast<RPC_STATUS>(ERROR_NOT_ENOUGH_MEMORY);
}

RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) {
  if (!uuid || !text) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
  std::u16string s = ktr::UuidToWideString(*uuid);
  *text = ktr::CopyToMalloc(std::u16string_view(s));
  return *text ? RPC_S_OK : static_cast<RPC_STATUS>(ERROR_NOT_ENOUGH_MEMORY);
}

RPC_STATUS UuidFromStringA(RPC_CSTR text, UUID* uuid) {
  if (!uuid) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
  if (!text) {
    *uuid = UUID{};
    return RPC_S_OK;
  }
  return ktr::UuidFromString(std::string_view(reinterpret_cast<const char*>(text)), *uuid);
}

RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid) {
  if (!uuid) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
  if (!text) {
    *uuid = UUID{};
    return RPC_S_OK;
  }
  return ktr::UuidFromString(std::u16string_view(text), *uuid);
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* text) {
  if (text) {
    // free accepts null, and the pointer is cleared afterwards, so freeing the same variable twice
    // does no harm.
    std::free(*text);
    *text = nullptr;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* text) {
  if (text) {
    std::free(*text);
    *text = nullptr;
  }
  return RPC_S_OK;
}
