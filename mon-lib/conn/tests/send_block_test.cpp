// The send block's block size and block buffer, and the page and count
// areas the reply evaluation books into.
#include <gtest/gtest.h>

#include <cstring>

#include "mon-lib/conn/tests/conn_fixture.h"

namespace ktr::mon::testing {
namespace {

TEST(PrtBlockSizeOf, FollowsThePrinterBufferWithinItsRange) {
  struct Case {
    DWORD buffer;
    DWORD block;
  };
  const Case cases[] = {{0, 4480},      {4095, 4480},   {4096, 3968}, {8192, 8064},
                        {32768, 32640}, {32769, 4480}, {0xFFFFFFFF, 4480}};
  for (const Case& c : cases) EXPECT_EQ(PrtBlockSizeOf(c.buffer), c.block) << c.buffer;
  EXPECT_EQ(PrtBlockBufferBytes(3968), 2u * 3968 + 16);
}

// A port whose kind's send block has the block size `blockSize` and, when
// asked, a block buffer (as the kind makes it at the job's first data).
struct BlockPort {
  explicit BlockPort(DWORD blockSize, bool withBuffer) : send(port.Send()) {
    send.BlockSize = blockSize;
    if (withBuffer) {
      EXPECT_TRUE(send.BlockBuffer.Allocate(PrtBlockBufferBytes(blockSize)));
      std::memset(send.BlockBuffer.data(), 0x5A, send.BlockBuffer.size());
    }
  }
  ConnPort port;
  PrtSendBlock& send;
};

TEST(PrtResizeSendBlock, GrowsTheBlockBufferOnlyWhenTheNewBlockNeedsMoreRoom) {
  struct Case {
    DWORD from;
    bool buffer;
    DWORD to;
    DWORD bufferSizeAfter;  // 0: no buffer
  };
  const Case cases[] = {
      {4480, true, 32640, 2 * 32640 + 16},  // larger printer buffer: grows
      {8064, true, 3968, 2 * 8064 + 16},    // smaller: the buffer stays, the block shrinks
      {4480, false, 32640, 0},              // no buffer held: only the size
  };
  for (const Case& c : cases) {
    BlockPort p(c.from, c.buffer);
    DWORD error = 99;
    ASSERT_EQ(PrtResizeSendBlock(p.port.get(), c.to, &error), 1);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(p.send.BlockSize, c.to);
    EXPECT_EQ(p.send.BlockBuffer.size(), c.bufferSizeAfter);
    EXPECT_EQ(static_cast<bool>(p.send.BlockBuffer), c.buffer);
    if (c.buffer) {
      // The bytes that were waiting are still there.
      const std::size_t old = PrtBlockBufferBytes(c.from);
      std::size_t same = 0;
      while (same < old && p.send.BlockBuffer.data()[same] == 0x5A) ++same;
      EXPECT_EQ(same, old);
    }
  }
}

TEST(PrtResizeSendBlock, APortWithoutASendBlockHasNothingToResize) {
  ConnPort port({.sendBlock = false});
  ASSERT_EQ(port.Work().SendBlock, nullptr);
  DWORD error = 99;
  EXPECT_EQ(PrtResizeSendBlock(port.get(), 8064, &error), 1);
  EXPECT_EQ(error, 0u);
}

// A reply's sheet item marks the port's count area; its page counting books
// a front banner page into the port's page and count areas.
TEST(PrtDecodeItems, BooksIntoThePortsPageAndCountAreas) {
  ConnPort port;
  PageAreaRecord page;
  CountAreaRecord count;
  port->PageArea = &page;
  port->CountArea = &count;
  port.Work().PrinterFamily = 0x30000000;  // the first counter counts pages
  page.Flags = PageAreaFlags::FrontBanner;
  // Items: the counters (first counter at 3 pages) and the sheets.
  const std::uint8_t data[] = {0x10, 0x30, 0x00, 0x10, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0x10, 0x31, 0x00, 0x04, 0, 0, 0, 2};
  protocol::NP_REPLY reply;
  reply.DataLength = sizeof data;
  reply.Data = data;
  PrtDecodeItems(port.get(), reply);
  EXPECT_EQ(count.Flags & protocol::NP_COUNTAREA_SHEETS, protocol::NP_COUNTAREA_SHEETS);
  EXPECT_EQ(port.Work().SheetItem.Value, 2u);
  EXPECT_EQ(port.Work().Counters.Count[0], 3u);
  // Three pages: the first is the banner, two are the job's.
  EXPECT_EQ(port.State().PrintedPages, 2u);
  EXPECT_EQ(count.ExtraPages, 1);
  EXPECT_EQ(page.CountedPages, 3);
}

}  // namespace
}  // namespace ktr::mon::testing
