// The header of the message store's index file ("wmsgix"): 64 bytes,
// little-endian, written by the message service and read by it and by
// anything else that opens the store.
#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "platform/base/types.h"

namespace ktr::msg {

inline constexpr std::size_t kStoreHeaderSize = 64;
inline constexpr std::size_t kIndexEntrySize = 80;
inline constexpr std::size_t kMsgRecordSize = 1024;
inline constexpr DWORD kStoreVersion = 0x30105844;

// Offsets of the header's fields; the bytes between them are 0.
namespace StoreHeaderAt {
inline constexpr std::size_t Magic = 0;
inline constexpr std::size_t Version = 4;
inline constexpr std::size_t IndexSize = 8;
inline constexpr std::size_t Capacity = 12;
inline constexpr std::size_t EntrySize = 16;
inline constexpr std::size_t EmptyMarker = 20;
inline constexpr std::size_t LastOffset = 24;
inline constexpr std::size_t NewestOffset = 28;
inline constexpr std::size_t InfoSize = 36;
inline constexpr std::size_t RecordSize = 40;
inline constexpr std::size_t Capacity2 = 44;
inline constexpr std::size_t MsgMngFileSize = 56;
}  // namespace StoreHeaderAt
static_assert(StoreHeaderAt::MsgMngFileSize + 4 <= kStoreHeaderSize);

struct StoreHeader {
  std::array<BYTE, 4> magic{{'W', 'I', 'N', 'I'}};
  DWORD version = kStoreVersion;
  DWORD indexSize = 0;
  DWORD capacity = 0;
  DWORD entrySize = kIndexEntrySize;
  DWORD emptyMarker = 0;  // the last entry's offset while the store is empty, then 0
  DWORD lastOffset = 0;
  DWORD newestOffset = 0;
  DWORD infoSize = 0;
  DWORD recordSize = kMsgRecordSize;
  DWORD capacity2 = 0;
  DWORD msgMngFileSize = 0;

  bool operator==(const StoreHeader&) const = default;
};
void EncodeStoreHeader(const StoreHeader& h, std::span<BYTE, kStoreHeaderSize> out);
StoreHeader DecodeStoreHeader(std::span<const BYTE, kStoreHeaderSize> in);

}  // namespace ktr::msg
