/*
 * Pins the small calculations behind a LAN-option job with tables of plain values, so no printer,
 * port or spooler is needed. They cover the sheet count of an n-up job, the page and copy shown
 * for a running job, the reading of spooler status bits, the sorting of a printer reply into a
 * class, and the attributes a record file gets. Each test stands alone and shares no state with
 * the others.
 */
#include <gtest/gtest.h>

#include "mon-lib/lanopt/lan_end.h"
#include "mon-lib/lanopt/lan_kind.h"
#include "mon-lib/lanopt/lan_run.h"
#include "mon-lib/lanopt/lan_write.h"
#include "platform/spooler/winspool.h"

namespace {

using namespace ktr::lanopt;

TEST(LanFigures, JobTotalByNup) {
  struct Case {
    DWORD total, nup, sheets;
  };
  // A part-filled sheet counts as a whole one: 10 pages at 4 per sheet give 3. An n-up of 0 or 1
  // leaves the total as it is, and an empty total at 4-up still gives 1 sheet.
  for (const Case c : {Case{10, 4, 3}, Case{3, 4, 1}, Case{10, 0, 10}, Case{10, 1, 10}, Case{8, 2, 4}, Case{0, 4, 1}})
    EXPECT_EQ(NupSheets(c.total, c.nup), c.sheets) << c.total << "/" << c.nup;
}

TEST(LanFigures, PageFigureOfThePrintStatusRecord) {
  struct Case {
    const char* name;
    // The rows are filled by position and these fields are all DWORD, so swapping two columns
    // still compiles and silently tests something else.
    DWORD printed, nup, total, copyCount, copyNo, perCopy, flags, first, last;
    PsprFigure out;
  };
  // With n-up the printed count is in sheets: 3 sheets of 4 make 12 pages, held to the total of
  // 10. With copies the page restarts in each copy, so 13 printed at 10 per copy is page 3 of copy
  // 2, but exactly 10 stays page 10 and does not become 0. Without a copy number the count is not
  // reduced, and 13 stays 13.
  const Case cases[] = {
      {"one copy", 7, 0, 10, 1, 0, 10, 0, 0, 0, {7, 0}},
      {"n-up pages", 3, 4, 10, 1, 0, 10, 0, 0, 0, {10, 0}},
      {"within a copy", 13, 0, 10, 2, 2, 10, 0, 0, 0, {3, 2}},
      {"end of the first copy", 10, 0, 10, 2, 1, 10, 0, 0, 0, {10, 1}},
      {"no copy number", 13, 0, 10, 2, 0, 10, 0, 0, 0, {13, 0}},
      {"ended record", 4, 0, 10, 2, 0, 10, 128, 2, 0xFFFFFFFFu, {9, 1}},
      // No pages per copy known: counted as one, never a division by zero.
      {"no pages per copy", 5, 0, 0, 2, 1, 0, 0, 0, 0, {1, 1}},
      {"n-up without a total", 5, 2, 0, 2, 1, 0, 0, 0, 0, {1, 1}},
  };
  for (const Case& c : cases) {
    const PsprFigure f =
        LanPsprPageFigure(c.printed, c.nup, c.total, c.copyCount, c.copyNo, c.perCopy, c.flags, c.first, c.last);
    EXPECT_EQ(f.Page, c.out.Page) << c.name;
    EXPECT_EQ(f.CopyNo, c.out.CopyNo) << c.name;
  }
}

// The spooler's status bits as Windows has them: 0x100 is deleted, 0x80 printed.
TEST(LanSpoolState, DeletedPrintedPausedRestarted) {
  struct Case {
    DWORD status;
    bool deleted, paused, restarted, printed;
  };
  // The flags are independent of each other: 0x100 with 0x80 reports both deleted and printed. A
  // job still being deleted already counts as deleted.
  const Case cases[] = {
      {JOB_STATUS_DELETED, true, false, false, false},   {JOB_STATUS_DELETING, true, false, false, false},
      {JOB_STATUS_PRINTED, false, false, false, true},   {JOB_STATUS_PAUSED, false, true, false, false},
      {JOB_STATUS_RESTART, false, false, true, false},   {0x100 | 0x80, true, false, false, true},
      {0, false, false, false, false},
  };
  for (const Case& c : cases) {
    const LanSpoolState s = LanSpoolStateOf(c.status);
    EXPECT_EQ(s.Deleted, c.deleted) << std::hex << c.status;
    EXPECT_EQ(s.Paused, c.paused) << std::hex << c.status;
    EXPECT_EQ(s.Restarted, c.restarted) << std::hex << c.status;
    EXPECT_EQ(s.Printed, c.printed) << std::hex << c.status;
  }
}

TEST(LanClassifyReply, FlagWordsToClasses) {
  struct Case {
    const char* name;
    std::uint32_t f1, f2, f3;
    bool open;
    int cls;
    bool clearSession, clearOpen;
  };
  // Bits are counted from 0. When bit 30 of the second word is set, the third word decides: bit 26
  // gives class 3, bit 24 class 2, nothing class 4. Bit 8 beside bit 30 overrides bit 26, giving
  // class 4 and clearing the session. The last two rows differ only in the open flag, which
  // changes ClearOpen but not the class.
  const Case cases[] = {
      {"normal", 0, 0, 0, false, 0, false, false},
      {"not ready", 0x10000000, 0, 0, false, 5, false, false},
      {"busy", 0x20000000, 0x80000000u, 0, false, 1, false, false},
      {"status fault", 0x20000000, 0x100, 0, false, 4, false, false},
      {"status 0x3000", 0x20000000, 0x1000, 0, false, 4, false, false},
      {"error with operator", 0x20000000, 0x40000000, 0x04000000, false, 3, false, false},
      {"error then retry", 0x20000000, 0x40000000, 0x01000000, false, 2, false, false},
      {"bit 17 with 26", 0x20000000, 0x40020000, 0x04000000, false, 3, false, false},
      {"bit 10 with 27", 0x20000000, 0x40000400, 0x08000000, false, 4, false, false},
      {"bit 8 with 26", 0x20000000, 0x40000100, 0x04000000, false, 4, true, false},
      {"bit 30 alone", 0x20000000, 0x40000000, 0, false, 4, false, false},
      {"no action 6", 0, 0x80, 0, false, 6, false, false},
      {"no action 7", 0, 0x20, 0, false, 7, false, false},
      {"release with 12 on OPEN", 0x01000000, 0x1000, 0, true, 4, false, true},
      {"release with 12 on WRT", 0x01000000, 0x1000, 0, false, 4, false, false},
  };
  for (const Case& c : cases) {
    const LanClass got = LanClassifyReply(c.f1, c.f2, c.f3, c.open);
    EXPECT_EQ(got.Class, c.cls) << c.name;
    EXPECT_EQ(got.ClearSession, c.clearSession) << c.name;
    EXPECT_EQ(got.ClearOpen, c.clearOpen) << c.name;
  }
}

TEST(LanRecFileAttributes, NormalOrTemporaryAlwaysSequentialAndDeleteOnCloseUnlessKept) {
  // Setting 1 selects the normal attribute (0x80); 0 and 2 both give temporary (0x100).
  EXPECT_EQ(LanRecFileAttributes(1, false), 0x80u | 0x08000000u | 0x04000000u);
  EXPECT_EQ(LanRecFileAttributes(0, false), 0x100u | 0x08000000u | 0x04000000u);
  EXPECT_EQ(LanRecFileAttributes(2, false), 0x100u | 0x08000000u | 0x04000000u);
  // In a kept session the delete-on-close flag (0x04000000) is left off, so closing the file does
  // not remove data a later resend may read.
  EXPECT_EQ(LanRecFileAttributes(1, true), 0x80u | 0x08000000u);
  EXPECT_EQ(LanRecFileAttributes(0, true), 0x100u | 0x08000000u);
}

}  // namespace
