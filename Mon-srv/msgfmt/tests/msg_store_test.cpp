/*
 * Pins the byte layout of the message store's header record by encoding one filled-in header and
 * decoding the same literal bytes back.
 */
#include <gtest/gtest.h>

#include "Mon-srv/msgfmt/msg_store.h"

namespace ktr::msg {
namespace {

using Bytes = std::vector<BYTE>;

TEST(StoreHeaderRecord, HasItsExactBytesAndReadsBack) {
  // Magic, version, entry size and record size are not set here but are expected in the output, so
  // the type or its encoder supplies them. The info size is 780 records of 1,024 bytes, 0xC3000.
  StoreHeader h;
  h.indexSize = 0x0000F440;
  h.capacity = 780;
  h.emptyMarker = 0x0000F3F0;
  h.lastOffset = 0x0000F3F0;
  h.newestOffset = 0x50;
  h.infoSize = 0x000C3000;
  h.capacity2 = 780;
  h.msgMngFileSize = 1024;
  const Bytes expected = {'W',  'I', 'N', 'I', 0x44, 0x58, 0x10, 0x30, 0x40, 0xF4, 0, 0,  // magic, version, index size
                          0x0C, 3,   0,   0,   0x50, 0,    0,    0,                      // capacity, entry size
                          0xF0, 0xF3, 0,  0,   0xF0, 0xF3, 0,    0,    0x50, 0, 0, 0,   // empty, last, newest
                          0,    0,   0,   0,                                              // unused
                          0,    0x30, 0x0C, 0, 0,    4,    0,    0,    0x0C, 3, 0, 0,   // info size, record size, capacity
                          0,    0,   0,   0,   0,    0,    0,    0,                      // unused
                          0,    4,   0,   0,   0,    0,    0,    0};                     // MsgMngFileSize, unused
  ASSERT_EQ(expected.size(), kStoreHeaderSize);
  // The 0xEE filling shows that the encoder writes the unused words as zero instead of skipping
  // them.
  Bytes out(kStoreHeaderSize, 0xEE);
  EncodeStoreHeader(h, std::span<BYTE, kStoreHeaderSize>(out.data(), kStoreHeaderSize));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(DecodeStoreHeader(std::span<const BYTE, kStoreHeaderSize>(expected.data(), kStoreHeaderSize)), h);
}

}  // namespace
}  // namespace ktr::msg
