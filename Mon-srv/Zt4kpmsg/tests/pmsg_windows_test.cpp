// The rules of the message window, the operation dialog, the list's paging,
// the panel's state and the settings dialog.
#include "Mon-srv/Zt4kpmsg/pmsg_windows.h"

#include <gtest/gtest.h>

#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"

namespace zt4kpmsg {
namespace {

// Checks the rules behind the client's windows without opening any: plain values go into layout
// functions, text functions and small models, and the results are compared. Where a test has a
// table, SCOPED_TRACE adds the row to a failure. Rows are independent except in the page field
// test, where one model goes through the whole table and each row starts from what the row before
// left. The reply test builds a new model for each row, so that no edit carries over.
TEST(MessageWindowButtons, CodesFillTheLastSlotsAndTheFirstFiveValidAreShown) {
  // The first slot used is 5 minus the number of codes, the list button included: two codes start
  // at slot 3, and with the list button at slot 2. Invalid codes count for this start but take no
  // slot, so {1, 9, 4} starts at slot 2, puts 4 in slot 3 and leaves slot 4 empty. With more than
  // five codes filling starts at slot 0. Focus goes to the slot of the default code, or to slot 0
  // when that code is not shown, as with 8 in the sixth row.
  const struct {
    const char* what;
    BYTE count;
    BYTE codes[8];
    BYTE defaultCode;
    bool listButton;
    std::array<BYTE, 5> slots;
    int focus;
  } cases[] = {
      {"two codes in the last two slots", 2, {1, 3}, 3, false, {0, 0, 0, 1, 3}, 4},
      {"the list button goes after them", 2, {1, 3}, 1, true, {0, 0, 1, 3, 5}, 2},
      {"no second list button", 2, {1, 5}, 1, true, {0, 0, 0, 1, 5}, 3},
      {"test print is code 6", 3, {6, 1, 3}, 6, false, {0, 0, 6, 1, 3}, 2},
      {"an invalid code is skipped and leaves a slot hidden at the end", 3, {1, 9, 4}, 4, false, {0, 0, 1, 4, 0}, 3},
      {"more than five: the first five valid codes", 8, {1, 0, 2, 3, 4, 6, 7, 8}, 8, false, {1, 2, 3, 4, 6}, 0},
      {"eight codes get no list button", 8, {1, 2, 3, 4, 6, 7, 8, 1}, 1, true, {1, 2, 3, 4, 6}, 0},
      {"an information notice: OK", 1, {8}, 8, false, {0, 0, 0, 0, 8}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ButtonSlots s = LayoutButtons(c.count, c.codes, c.defaultCode, c.listButton);
    EXPECT_EQ(s.codes, c.slots);
    EXPECT_EQ(s.focus, c.focus);
  }
  // One code has two texts: the button's caption with its access key, and the plain wording of
  // ReasonText.
  EXPECT_EQ(ButtonText(6), u"ﾃｽﾄﾌﾟﾘﾝﾄ(&T)");
  EXPECT_EQ(ReasonText(6), u"テストプリント");
  EXPECT_EQ(ReasonText(4), u"保留");
}

TEST(MessageWindowText, NumberProductAndLineBreaks) {
  // A lone line feed becomes CR LF, while an existing CR LF is not doubled.
  EXPECT_EQ(MessageBody(3000, u"Quillstream/NX", u"a\nb\r\nc"), u"3000\tQuillstream/NX\r\n\r\na\r\nb\r\nc");
  // Number 0 is shown as four blanks, which keeps the column before the tab.
  EXPECT_EQ(MessageBody(0, u"P", u"x"), u"    \tP\r\n\r\nx");
  EXPECT_EQ(TitleWithPrinter(kMsgWindowTitle, u"用紙切れです。\nプリンタ名：GR1\n"), u"QSメッセージ ウィンドウ - GR1");
  // A printer line without a name is passed over and the search goes on to the next one.
  EXPECT_EQ(TitleWithPrinter(kMsgWindowTitle, u"プリンタ名：\nプリンタ名：second"), u"QSメッセージ ウィンドウ - second");
  EXPECT_EQ(TitleWithPrinter(kMsgWindowTitle, u"no printer here"), kMsgWindowTitle);
  // A printer name of 40 characters is cut to 32.
  EXPECT_EQ(PrinterOfText(u"プリンタ名：" + std::u16string(40, u'X'))->size(), 32u);
  EXPECT_EQ(IconOf(2), IconKind::Exclamation);
  EXPECT_EQ(IconOf(4), IconKind::Information);
  EXPECT_EQ(IconOf(1), IconKind::Error);
}

// Arguments follow the order of the page words. Notice(20, 10, 3, 1, 5, 2) means 10 of 20 pages
// printed, file 1 of 3 and copy 2 of 5.
NoticeData Notice(DWORD total, DWORD printed, DWORD files, DWORD file, DWORD copies, DWORD copy) {
  NoticeData n;
  n.head.PageWords[0] = total;
  n.head.PageWords[1] = printed;
  n.head.PageWords[2] = files;
  n.head.PageWords[3] = file;
  n.head.PageWords[4] = copies;
  n.head.PageWords[5] = copy;
  n.printer = u"GR1";
  n.choices = {u"1) PRT2"};
  return n;
}

TEST(OperationDialog, PageFieldsFollowTheirRules) {
  // Printing resumes after the last printed page: 10 printed gives page 11, shown as +1. Zero
  // files and zero copies leave that part of the dialog out.
  OperationModel m(Notice(20, 10, 0, 0, 0, 0));
  EXPECT_FALSE(m.HasCopiesOrFiles());
  EXPECT_EQ(m.AbsoluteText(), u"11");
  EXPECT_EQ(m.RelativeText(), u"+1");
  EXPECT_EQ(m.PagesPrintedText(), u"10 / 20");
  // The relative value is the absolute page minus the pages printed, so page 3 is 3 - 10 = -7. A
  // refused edit sets PageInvalid and keeps the last valid page: after -3 the page is 7, and -10,
  // which would give page 0, leaves it at 7. The next valid edit clears the flag. Changing the
  // order of the rows changes the values expected.
  const struct {
    const char* what;
    bool relative;
    std::u16string text;
    bool invalid;
    DWORD absolute;
    std::u16string relativeText;
  } cases[] = {
      {"relative -3 from 10", true, u"-3", false, 7, u"-3"},
      {"relative -10 makes page 0", true, u"-10", true, 7, u"-3"},
      {"relative +5", true, u"+5", false, 15, u"+5"},
      {"relative not a number", true, u"5a", true, 15, u"+5"},
      {"absolute 3", false, u"3", false, 3, u"-7"},
      {"absolute 0", false, u"0", true, 3, u"-7"},
      {"absolute empty", false, u"", true, 3, u"-7"},
      {"absolute 10 is relative 0", false, u"10", false, 10, u"0"},
      {"absolute beyond the range", false, u"2147483648", true, 10, u"0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.relative) m.EditRelative(c.text);
    else m.EditAbsolute(c.text);
    EXPECT_EQ(m.PageInvalid(), c.invalid);
    EXPECT_EQ(m.Absolute(), c.absolute);
    EXPECT_EQ(m.RelativeText(), c.relativeText);
  }
  // The up-down: overflow gives the top for a positive step and 1 for a
  // negative one; 0 or less gives 1.
  m.Step(-100);
  EXPECT_EQ(m.Absolute(), 1u);
  // The LL makes the product a 64-bit value; as int it would overflow before the call.
  m.Step(2147483647LL * 2);
  EXPECT_EQ(m.Absolute(), 2147483647u);
  m.Step(-3);
  EXPECT_EQ(m.Absolute(), 2147483644u);
  EXPECT_EQ(m.AbsoluteText(), u"2147483644");
}

TEST(OperationDialog, CopyFileAndPageChecksDecideTheReply) {
  const NoticeData n = Notice(20, 10, 3, 1, 5, 2);
  using F = OperationModel::Outcome::Focus;
  // Text that is no number falls back to the current value plus 1: copy 2 becomes 3 and file 1
  // becomes 2. Numbers outside 1 to the count are refused, and focus goes to the field at fault.
  // Delete (3) takes 9 and 9 although both are out of range. Hold (4) is checked here because
  // HeadByte8 is 0.
  const struct {
    const char* what;
    BYTE code;
    std::u16string copy, file;
    bool sent;
    F focus;
    DWORD copyOut, fileOut;
  } cases[] = {
      {"defaults: current + 1", 1, u"x", u"y", true, F::None, 3, 2},
      {"copy 0", 1, u"0", u"2", false, F::Copy, 0, 0},
      {"copy above the count", 6, u"6", u"2", false, F::Copy, 0, 0},
      {"negative copy", 1, u"-1", u"2", false, F::Copy, 0, 0},
      {"file above the count", 1, u"5", u"4", false, F::File, 0, 0},
      {"hold is checked too", 4, u"9", u"1", false, F::Copy, 0, 0},
      {"delete is not checked", 3, u"9", u"9", true, F::None, 9, 9},
      {"in range", 6, u"5", u"3", true, F::None, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OperationModel m(n);
    EXPECT_TRUE(m.HasCopiesOrFiles());
    // The last argument is an index into Destinations(), where 0 means no change; 1 is therefore
    // the first choice, PRT2.
    const auto out = m.Press(c.code, c.copy, c.file, 1);
    EXPECT_EQ(out.reply.has_value(), c.sent);
    EXPECT_EQ(out.focus, c.focus);
    // The box names the valid range, whose upper end is the notice's own count: 5 copies here and
    // 3 files below.
    if (c.focus == F::Copy) {
      EXPECT_EQ(out.box, u"部数指定が正しくありません。\n指定可能範囲は、1 ～ 5 です。");
    }
    if (c.focus == F::File) {
      EXPECT_EQ(out.box, u"ファイル指定が正しくありません。\n指定可能範囲は、1 ～ 3 です。");
    }
    if (out.reply) {
      EXPECT_EQ(out.reply->form, 2);
      EXPECT_EQ(out.reply->button, c.code);
      EXPECT_EQ(out.reply->withParameters, 1);
      // No row edits the page, so each reply carries the starting page, 10 + 1.
      EXPECT_EQ(out.reply->page, 11u);
      EXPECT_EQ(out.reply->copy, c.copyOut);
      EXPECT_EQ(out.reply->file, c.fileOut);
      EXPECT_EQ(out.reply->destination, 1u);
    }
  }
  // With a copy count of 1 any copy is taken; an invalid page field refuses
  // continue but not delete; hold skips the checks when byte 8 is 1.
  NoticeData one = Notice(20, 10, 0, 0, 1, 0);
  OperationModel m(one);
  EXPECT_FALSE(m.CopyGroupEnabled());
  EXPECT_TRUE(m.Press(1, u"77", u"", 0).reply);
  // Leads to page 0, so the page field stays invalid for the presses that follow.
  m.EditRelative(u"-10");
  const auto refused = m.Press(1, u"1", u"", 0);
  EXPECT_FALSE(refused.reply);
  EXPECT_EQ(refused.focus, F::Page);
  EXPECT_EQ(refused.box, kPageRangeText);
  EXPECT_TRUE(m.Press(3, u"1", u"", 0).reply);
  one.head.HeadByte8 = 1;
  OperationModel held(one);
  // Page 0 is invalid, yet hold must still give a reply because HeadByte8 is 1.
  held.EditAbsolute(u"0");
  EXPECT_TRUE(held.Press(4, u"1", u"", 0).reply);
  EXPECT_EQ(held.Destinations(), (std::vector<std::u16string>{u"（変更しない）", u"1) PRT2"}));
}

TEST(MessageListPaging, CountTextAndButtonsFollowThePosition) {
  // The last number shown is first + count - 1: 41 + 5 - 1 = 45. Previous goes back a full page of
  // 20, whatever the current count: from 41 with 5 items it leads to 21. A full page that ends at
  // the total has no next page. An empty list shows 0 to 0 although its first is 1.
  const struct {
    DWORD total, count, first;
    std::u16string text;
    bool previous, next;
    std::optional<DWORD> previousFirst, nextFirst;
  } cases[] = {
      {45, 20, 1, u"1 ～ 20 件 （ 45 件中 ）", false, true, std::nullopt, 21},
      {45, 20, 21, u"21 ～ 40 件 （ 45 件中 ）", true, true, 1, 41},
      {45, 5, 41, u"41 ～ 45 件 （ 45 件中 ）", true, false, 21, std::nullopt},
      {0, 0, 1, u"0 ～ 0 件 （ 0 件中 ）", false, false, std::nullopt, std::nullopt},
      {20, 20, 1, u"1 ～ 20 件 （ 20 件中 ）", false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ListPage p{c.total, c.count, c.first};
    SCOPED_TRACE(c.first);
    EXPECT_EQ(p.CountText(), c.text);
    EXPECT_EQ(p.PreviousEnabled(), c.previous);
    EXPECT_EQ(p.NextEnabled(), c.next);
    EXPECT_EQ(p.PreviousFirst(), c.previousFirst);
    EXPECT_EQ(p.NextFirst(), c.nextFirst);
  }
  // The year byte has no century, and each part is padded to two digits.
  const uint8_t t[6] = {25, 1, 5, 9, 4, 3};
  EXPECT_EQ(ShortTime(t), u"25/01/05 09:04:03");
  // The escape \x3000 ends at the G, which is no hex digit; a name starting with A to F would be
  // drawn into it.
  EXPECT_EQ(TrimIdeographic(u"\x3000GR1\x3000\x3000"), u"GR1");
}

TEST(PanelStateAndSettings, FlashOnceAndSwitchesKeepOtherBits) {
  PanelState s;
  // The first argument reports waiting messages and the second that nothing is left. Only the
  // second clears the state, so (false, false) changes nothing.
  auto c = s.Set(true, false);
  EXPECT_TRUE(c.changed && c.flash);
  EXPECT_EQ(s.TrayTip(), kTipWithMessages);
  c = s.Set(true, false);
  EXPECT_FALSE(c.changed || c.flash) << "a second report does not flash again";
  c = s.Set(false, false);
  EXPECT_FALSE(c.changed) << "other notices still wait";
  c = s.Set(false, true);
  EXPECT_TRUE(c.changed && !c.flash);
  EXPECT_EQ(s.TrayTip(), kTipNoMessages);

  // All the switches start on, so each one turned off must clear just its own bit: beep takes 0x7F
  // to 0x7D and the list button takes 0x3 to 0x2. The other bits come from the options given to
  // Apply.
  PanelOptions o{0x7F, 0x3};
  SettingsSwitches w = SettingsSwitches::From(o);
  EXPECT_TRUE(w.toTray && w.beep && w.autoStart && w.startMinimised && w.listButton);
  w.beep = false;
  w.listButton = false;
  const PanelOptions out = w.Apply(o);
  EXPECT_EQ(out.panel, 0x7Du);
  EXPECT_EQ(out.button, 0x2u);
  EXPECT_EQ(HelpTopicOf(1406), 424u);
  EXPECT_EQ(HelpTopicOf(1108), 327u);
  // An id without a help topic gives 0.
  EXPECT_EQ(HelpTopicOf(1022), 0u);
}

TEST(DetailStepping, TheArrowsMoveTheSelectionAndCrossPages) {
  using K = ListStep::Kind;
  // Pages of one list of 45 items, given as total, count and first. The middle page holds items 21
  // to 40, which are indexes 0 to 19 in the rows below.
  const ListPage first{45, 20, 1}, middle{45, 20, 21}, last{45, 5, 41}, one{1, 1, 1}, empty{0, 0, 1};
  // Without a selection, down acts as if the first item were selected and goes to index 1, or
  // stays at 0 when there is just one item; up goes to index 0. An empty list gives Missing in
  // both directions, even with a selected index.
  const struct {
    const char* name;
    ListPage page;
    std::optional<int> selected;
    bool down;
    K kind;
    int index;
  } cases[] = {
      {"up inside the page", middle, 5, false, K::Select, 4},
      {"down inside the page", middle, 5, true, K::Select, 6},
      {"up from the first item goes to the previous page", middle, 0, false, K::PreviousPage, 0},
      {"down from the last item goes to the next page", middle, 19, true, K::NextPage, 0},
      {"up at the very first item stays", first, 0, false, K::Stay, 0},
      {"down at the very last item stays", last, 4, true, K::Stay, 0},
      {"nothing selected, up: the first item", middle, std::nullopt, false, K::Select, 0},
      {"nothing selected, down: the second item", middle, std::nullopt, true, K::Select, 1},
      {"nothing selected, down with one item: that item", one, std::nullopt, true, K::Select, 0},
      {"an empty list: a missing detail", empty, std::nullopt, true, K::Missing, 0},
      {"an empty list going up: a missing detail", empty, 0, false, K::Missing, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ListStep step = StepInList(c.selected, c.page, c.down);
    EXPECT_EQ(step.kind, c.kind);
    // The index has a meaning only for Select; the 0 in the other rows is a filler.
    if (c.kind == K::Select) {
      EXPECT_EQ(step.index, c.index);
    }
  }
  // The detail's arrows by its position in the whole list.
  EXPECT_FALSE(DetailArrowsAt(1, 45).previous);
  EXPECT_TRUE(DetailArrowsAt(1, 45).next);
  EXPECT_TRUE(DetailArrowsAt(21, 45).previous);
  EXPECT_FALSE(DetailArrowsAt(45, 45).next);
  EXPECT_FALSE(DetailArrowsAt(1, 1).previous || DetailArrowsAt(1, 1).next);
}

TEST(PanelPlacement, SavedCornerKeptInsideTheWorkAreaElseBottomRight) {
  const ScreenRect area{0, 0, 1920, 1040};
  // For a panel of 100 by 80 the bottom right corner is 1920 - 100 = 1820 and 1040 - 80 = 960. A
  // placement of zero width counts as none. One that sticks out is moved, not cut: left 1900
  // becomes 1820 and the size stays.
  const struct {
    const char* name;
    std::optional<Placement> saved;
    ScreenRect expected;
  } cases[] = {
      {"no placement: bottom right", std::nullopt, {1820, 960, 1920, 1040}},
      {"an empty placement is no placement", Placement{300, 300, 300, 380}, {1820, 960, 1920, 1040}},
      {"inside: where it was", Placement{300, 200, 400, 280}, {300, 200, 400, 280}},
      {"off the right and bottom: pulled back", Placement{1900, 1030, 2000, 1110}, {1820, 960, 1920, 1040}},
      {"off the left and top: pulled back", Placement{-250, -40, -150, 40}, {0, 0, 100, 80}},
      {"the saved size does not count, the panel's does", Placement{10, 10, 900, 900}, {10, 10, 110, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlacePanel(c.saved, 100, 80, area), c.expected);
  }
  // Wider than the work area: the right edge is fitted first, then the left wins.
  EXPECT_EQ(KeepInside({500, 10, 2500, 50}, area), (ScreenRect{0, 10, 2000, 50}));
  // A work area that does not start at 0 (a task bar at the top).
  EXPECT_EQ(KeepInside({10, 5, 110, 85}, ScreenRect{0, 40, 1920, 1080}), (ScreenRect{10, 40, 110, 120}));
}

// Upwards refers to rounding, not to a direction: a fraction takes the scaled corner to the next
// whole pixel. Only the corner is scaled, so the panel stays 100 by 80.
TEST(PanelPlacement, AScreenSizeChangeScalesTheCornerUpwards) {
  const ScreenRect panel{1001, 700, 1101, 780};
  // 1001 * 1280 / 1920 = 667.33 -> 668; 700 * 720 / 1080 = 466.67 -> 467; the size stays.
  EXPECT_EQ(ScaleForDisplay(panel, 1920, 1080, 1280, 720, {0, 0, 1280, 720}), (ScreenRect{668, 467, 768, 547}));
  // Growing the screen moves it outwards in proportion.
  EXPECT_EQ(ScaleForDisplay(panel, 1920, 1080, 3840, 2160, {0, 0, 3840, 2160}), (ScreenRect{2002, 1400, 2102, 1480}));
  // Scaled, it would stick out of the smaller work area: it is kept inside.
  EXPECT_EQ(ScaleForDisplay({1800, 980, 1900, 1060}, 1920, 1080, 800, 600, {0, 0, 800, 560}),
            (ScreenRect{700, 480, 800, 560}));
}

}  // namespace
}  // namespace zt4kpmsg
