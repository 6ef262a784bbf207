// UUIDs as the system keeps them: the Windows GUID record, its text form and
// its network byte order.
#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/types.h"

// Data1..Data3 are host-order (little-endian) numbers in memory; the record
// crosses files and exported functions as these 16 bytes.
struct UUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
  friend bool operator==(const UUID&, const UUID&) = default;
};
using GUID = UUID;
static_assert(sizeof(UUID) == 16);
static_assert(offsetof(UUID, Data2) == 4 && offsetof(UUID, Data3) == 6 && offsetof(UUID, Data4) == 8);

using RPC_STATUS = LONG;
using RPC_CSTR = unsigned char*;
using RPC_WSTR = WCHAR*;

// A new random UUID; RPC_S_OK.
RPC_STATUS UuidCreate(UUID* uuid);
// The text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower case) in a string the
// caller frees with RpcStringFree.
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text);
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
// Parses the 36-character text (either case); a null text gives the nil UUID.
// Anything else gives RPC_S_INVALID_STRING_UUID (1705).
RPC_STATUS UuidFromStringA(RPC_CSTR text, UUID* uuid);
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);
RPC_STATUS RpcStringFreeA(RPC_CSTR* text);
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);

namespace ktr {

inline constexpr std::size_t kUuidTextLength = 36;

std::string UuidToString(const UUID& uuid);
std::u16string UuidToWideString(const UUID& uuid);
// RPC_S_OK, or RPC_S_INVALID_STRING_UUID with uuid unchanged.
RPC_STATUS UuidFromString(std::string_view text, UUID& uuid);
RPC_STATUS UuidFromString(std::u16string_view text, UUID& uuid);

// Network order: Data1, Data2, Data3 big-endian, then Data4 (the order of the text).
std::array<std::byte, 16> UuidToWire(const UUID& uuid);
UUID UuidFromWire(std::span<const std::byte, 16> bytes);

}  // namespace ktr
