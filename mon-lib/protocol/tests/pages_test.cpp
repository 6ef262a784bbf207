// Page counting from the printer's counters, and taking the printer-information block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "mon-lib/protocol/np_pages.h"
#include "mon-lib/protocol/tests/hex.h"

namespace ktr::protocol {
namespace {

constexpr std::uint32_t kFirst = 0x30000000;  // page counter in the first counter
constexpr std::uint32_t kThird = 0x50000000;  // page counter in the third counter

// The rows below fill this struct by position, so the order of the fields is part of the table:
// inserting or moving one shifts the meaning of each value after it. The fourteen values from name
// to portGroup are the inputs, then come the expected results, and prevTaken may be left off.
struct Scenario {
  const char* name;
  // given
  std::uint32_t family;
  // Both are unsigned counter readings. The pages to count are their difference, 13 - 10 = 3 in
  // the first row, and the 2^31 rows expect a jump from 0 to 0x80000000 to count as growth.
  std::uint32_t previous, now;  // the page counter slot's values
  std::int32_t printed;
  std::uint32_t flags;
  std::int32_t counted = 0;
  // A held conversation stops counting for the job at allJobPage: 8 printed plus a delta of 5
  // becomes 10, while the group still receives the full 5. In copy mode a delta of 2 goes entirely
  // to the extra pages and the printed count stays at 2.
  bool held = false, copy = false;
  // With an end banner, pages beyond limit are extra. In the row with limit 5 and 4 pages counted,
  // a delta of 2 gives one job page and one extra page, and the expected flags gain 0x80000000;
  // the row that stays below the limit expects that bit to be cleared.
  std::int32_t limit = 0, allJobPage = 0, resendPage = 0;
  std::uint32_t session = 0;
  // A negative value is raised to 0 in the rows that start with -3 and -1, but it stays -1 while
  // actions are pending, because nothing is touched then.
  std::int32_t portGroup = 0;
  // expected
  std::int32_t printedAfter;
  std::uint32_t flagsAfter;
  std::int32_t extraAfter, groupAfter, groupExtraAfter, countedAfter, portGroupAfter;
  // Expected number of PageCounted calls. It can be 1 without a counter change, as in the resend
  // page row, where the printed count is raised from 3 to 7.
  int traces;
  bool prevTaken = false;
};

// Each row is one independent call of PrtCountPages. The call gets the settings by value and the
// running totals by pointer, and the test compares all the totals after it.
TEST(PageCounting, Scenarios) {
  const Scenario cases[] = {
      {"first counter grows by 3", kFirst, 10, 13, 0, 0, 0, false, false, 0, 0, 0, 0, 0,
       /*after*/ 3, 0, 0, 3, 0, 0, 0, 1},
      {"first counter going backwards is not counted", kFirst, 10, 8, 5, 0, 0, false, false, 0, 0, 0, 0, 0,
       5, 0, 0, 0, 0, 0, 0, 0},
      {"third counter unchanged: nothing", kThird, 5, 5, 4, 0, 0, false, false, 0, 0, 0, 0, 0,
       4, 0, 0, 0, 0, 0, 0, 0},
      {"third counter going backwards lowers the counts", kThird, 5, 3, 5, 0, 0, false, false, 0, 0, 0, 0, 0,
       3, 0, 0, -2, 0, 0, 0, 1},
      {"front banner: first delta 3 is 2 job pages and 1 extra", kFirst, 0, 3, 0, 0x1, 0, false, false, 0, 0, 0, 0, 0,
       2, 0x1, 1, 2, 1, 3, 0, 1},
      {"front banner counted already", kFirst, 3, 5, 2, 0x1, 3, false, false, 0, 0, 0, 0, 0,
       4, 0x1, 0, 2, 0, 5, 0, 1},
      {"end banner past the last page", kFirst, 4, 6, 4, 0x2, 4, false, false, 5, 0, 0, 0, 0,
       5, 0x80000002, 1, 1, 1, 6, 0, 1},
      {"end banner not reached", kThird, 1, 2, 1, 0x80000002, 1, false, false, 5, 0, 0, 0, 0,
       2, 0x2, 0, 1, 0, 2, 0, 1},
      {"copies: only extra pages", kFirst, 2, 4, 2, 0x1, 1, false, true, 0, 0, 0, 0, 0,
       2, 0x1, 2, 0, 2, 3, 0, 1},
      {"held conversation complete: only the group follows", kFirst, 7, 9, 10, 0, 0, true, false, 0, 10, 0, 0, -3,
       10, 0, 0, 2, 0, 0, 0, 0, true},
      {"held conversation, third counter", kThird, 0, 3, 2, 0, 0, true, false, 0, 10, 0, 0, 0,
       5, 0, 0, 3, 0, 0, 0, 1},
      // Its pages are counted for the job: the next delta counts no extra page.
      {"held conversation, third counter, front banner", kThird, 0, 3, 0, 0x1, 0, true, false, 0, 10, 0, 0, 0,
       2, 0x1, 1, 3, 0, 3, 0, 1},
      {"held conversation caps at the job's pages", kFirst, 0, 5, 8, 0, 0, true, false, 0, 10, 0, 0, 0,
       10, 0, 0, 5, 0, 0, 0, 1},
      {"restart decided: floor at the resend page", kFirst, 3, 3, 3, 0, 0, false, false, 0, 0, 7,
       NP_SESSION_RESTART_DECIDED, 0, 7, 0, 0, 0, 0, 0, 0, 1},
      {"negative count floors at 0", kFirst, 3, 3, -2, 0, 0, false, false, 0, 0, 0, 0, -1,
       0, 0, 0, 0, 0, 0, 0, 1},
      {"paused while actions are pending", kFirst, 0, 9, 1, 0, 0, false, false, 0, 0, 0,
       NP_SESSION_PENDING_ACTIONS, -1, 1, 0, 0, 0, 0, 0, -1, 0},
      // A counter that jumps by 2^31 before the front banner is counted: the
      // banner's page comes off a delta that is already the lowest number.
      {"front banner, first counter jumps by 2^31", kFirst, 0, 0x80000000, 0, 0x1, 0, false, false, 0, 0, 0, 0, 0,
       INT32_MAX, 0x1, 1, INT32_MAX, 1, INT32_MIN, 0, 1},
      {"front banner, third counter jumps by 2^31", kThird, 0, 0x80000000, 0, 0x1, 0, false, false, 0, 0, 0, 0, 0,
       INT32_MAX, 0x1, 1, INT32_MAX, 1, INT32_MIN, 0, 1},
  };
  for (const Scenario& s : cases) {
    SCOPED_TRACE(s.name);
    NP_COUNTERS counters, previous;
    // The family's bits select slot 0 or 2, so 2 - slot below names the other one.
    const std::size_t slot = (s.family & NP_FAMILY_THIRD_COUNTER) ? 2 : 0;
    previous.Count[slot] = s.previous;
    counters.Count[slot] = s.now;
    // The other slot moves too: only the family's slot may count.
    previous.Count[2 - slot] = 100;
    counters.Count[2 - slot] = 150;
    // The extra and group totals start at 0, so their expected values are what this single call
    // added.
    std::int32_t printed = s.printed, counted = s.counted, extra = 0, group = 0, groupExtra = 0;
    std::int32_t portGroup = s.portGroup;
    std::uint32_t flags = s.flags;
    int traces = 0;
    NP_PAGE_COUNT c;
    c.PrinterFamily = s.family;
    c.Counters = &counters;
    c.PrevCounters = &previous;
    c.SessionFlags = s.session;
    c.Held = s.held;
    c.CopyMode = s.copy;
    c.Limit = s.limit;
    c.AllJobPage = s.allJobPage;
    c.ResendPage = s.resendPage;
    c.PrintedPages = &printed;
    c.PageFlags = &flags;
    c.CountedPages = &counted;
    c.ExtraPages = &extra;
    c.GroupPages = &group;
    c.GroupExtraPages = &groupExtra;
    c.PortGroupPages = &portGroup;
    // The callback runs inside PrtCountPages and captures the local counter by reference, so it
    // must not be kept beyond this loop pass.
    c.PageCounted = [&] { ++traces; };
    PrtCountPages(c);
    EXPECT_EQ(printed, s.printedAfter);
    EXPECT_EQ(flags, s.flagsAfter);
    EXPECT_EQ(extra, s.extraAfter);
    EXPECT_EQ(group, s.groupAfter);
    EXPECT_EQ(groupExtra, s.groupExtraAfter);
    EXPECT_EQ(counted, s.countedAfter);
    EXPECT_EQ(portGroup, s.portGroupAfter);
    EXPECT_EQ(traces, s.traces);
    // The unused slot holds 100 in one block and 150 in the other, so the two can be equal only
    // when the call itself stored the new counters in previous. The completed held conversation on
    // the first counter is the row that expects this.
    EXPECT_EQ(previous == counters, s.prevTaken);
  }
}

// Offsets in the block: 7 is the printer type, 36 the model name, 76 the buffer size and 80 the
// effective buffer size.
TEST(PrinterInfo, TakenOnlyFromAnExactBlock) {
  const NP_MODELFAMILY table[] = {{"KTR62", 0x30000000}};
  std::vector<std::uint8_t> block(NP_PRTINFO_SIZE, 0);
  block[7] = 0x90;
  // The name is longer than the row's "KTR62", so the match is by prefix. The zeros left around it
  // end the text.
  std::memcpy(block.data() + 36, "KTR6255", 7);
  ktr::bytes::PutBe32(block.data() + 76, 20000);
  // The block's own effective size is 1, yet 20000 is expected below: taking the block replaces
  // this value with the buffer size from offset 76.
  ktr::bytes::PutBe32(block.data() + 80, 1);

  ProtocolWorkArea area;
  NP_REPLY reply;
  reply.Data = block.data();
  reply.DataLength = NP_PRTINFO_SIZE;
  ASSERT_TRUE(PrtTakePrinterInfo(reply, area, table));
  EXPECT_EQ(area.PrtInfo.PrinterType, 0x90);
  EXPECT_EQ(area.PrinterFamily, 0x30000000u) << "the model row wins over the type";
  EXPECT_EQ(area.PrtInfo.EffBufferSize, 20000u) << "the buffer size is copied";

  ProtocolWorkArea other;
  // The vector still holds 84 bytes, so it is the announced length alone that causes the refusal.
  // A refused block must leave the work area at its defaults, without a partly filled PrtInfo.
  reply.DataLength = 83;
  EXPECT_FALSE(PrtTakePrinterInfo(reply, other, table));
  EXPECT_EQ(other.PrtInfo.PrinterType, 0);
  EXPECT_EQ(other.PrinterFamily, 0u);
}

}  // namespace
}  // namespace ktr::protocol
