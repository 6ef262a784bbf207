/*
 * Converts the store's index header between its host struct and its 64-byte little-endian image.
 * Encoding and decoding walk the same offset table, so a header encoded and then decoded compares
 * equal to the original. Both work purely on the caller's memory, and a field added to one side
 * has to be added to the other.
 */
#include "Mon-srv/msgfmt/msg_store.h"

#include <algorithm>
#include <cstring>

#include "platform/base/byte_order.h"

namespace ktr::msg {

void EncodeStoreHeader(const StoreHeader& h, std::span<BYTE, kStoreHeaderSize> out) {
  namespace At = StoreHeaderAt;
  // The gaps at bytes 32, 48 to 55 and 60 have no field to write them, so without this fill they
  // would keep whatever the caller's buffer held.
  std::fill(out.begin(), out.end(), BYTE{0});
  BYTE* p = out.data();
  std::memcpy(p + At::Magic, h.magic.data(), h.magic.size());
  bytes::PutLe32(p + At::Version, h.version);
  bytes::PutLe32(p + At::IndexSize, h.indexSize);
  bytes::PutLe32(p + At::Capacity, h.capacity);
  bytes::PutLe32(p + At::EntrySize, h.entrySize);
  bytes::PutLe32(p + At::EmptyMarker, h.emptyMarker);
  bytes::PutLe32(p + At::LastOffset, h.lastOffset);
  bytes::PutLe32(p + At::NewestOffset, h.newestOffset);
  bytes::PutLe32(p + At::InfoSize, h.infoSize);
  bytes::PutLe32(p + At::RecordSize, h.recordSize);
  bytes::PutLe32(p + At::Capacity2, h.capacity2);
  bytes::PutLe32(p + At::MsgMngFileSize, h.msgMngFileSize);
}

// Takes the bytes as they are: magic, version and sizes are returned unchecked, so judging them is
// left to the caller.
StoreHeader DecodeStoreHeader(std::span<const BYTE, kStoreHeaderSize> in) {
  namespace At = StoreHeaderAt;
  const BYTE* p = in.data();
  StoreHeader h;
  std::memcpy(h.magic.data(), p + At::Magic, h.magic.size());
  h.version = bytes::GetLe32(p + At::Version);
  h.indexSize = bytes::GetLe32(p + At::IndexSize);
  h.capacity = bytes::GetLe32(p + At::Capacity);
  h.entrySize = bytes::GetLe32(p + At::EntrySize);
  h.emptyMarker = bytes::GetLe32(p + At::EmptyMarker);
  h.lastOffset = bytes::GetLe32(p + At::LastOffset);
  h.newestOffset = bytes::GetLe32(p + At::NewestOffset);
  h.infoSize = bytes::GetLe32(p + At::InfoSize);
  h.recordSize = bytes::GetLe32(p + At::RecordSize);
  h.capacity2 = bytes::GetLe32(p + At::Capacity2);
  h.msgMngFileSize = bytes::GetLe32(p + At::MsgMngFileSize);
  return h;
}

}  // namespace ktr::msg
