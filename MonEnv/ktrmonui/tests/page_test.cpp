// The page protocol's common steps: the reload bits, the restore button and
// Cancel, over a small page of the test's own.
#include <gtest/gtest.h>

#include "MonEnv/ktrmonui/page.h"

namespace ktrmonui {
namespace {

// Answers each box with Ok at once and keeps its text, so a test runs on without a user.
struct RecordingBoxes : Boxes {
  std::vector<std::string> texts;
  BoxAnswer Show(BoxIcon, BoxButtons, const std::string& text) override {
    texts.push_back(text);
    return BoxAnswer::Ok;
  }
};

// Stands in for the sheet around the page: it counts Cancel presses and keeps the argument of each
// title change in call order.
struct TestSheet : SheetControl {
  int cancels = 0;
  std::vector<bool> titles;
  void PressCancel() override { ++cancels; }
  void ShowPage(int, int) override {}
  bool PageCreated(int) const override { return false; }
  void SetTitle(bool withPortName) override { titles.push_back(withPortName); }
};

// A page whose load counts its modes and shows the record's port number.
class CountingPage : public PageRules {
 public:
  using PageRules::PageRules;
  // One entry per Load call, oldest first, so a test can tell both whether a load ran and in which
  // mode.
  std::vector<LoadMode> loads;
  bool Load(LoadMode mode) override {
    loads.push_back(mode);
    // The defaults go into the record first and the control is filled from the record after, so a
    // Defaults load of 9313 shows 9313 % 10, the digit 3.
    if (mode == LoadMode::Defaults) Rec().SetWord(Ofs::PortNumber, 9313);
    Ctl()[213].text = std::u16string(1, static_cast<char16_t>(u'0' + Rec().Word(Ofs::PortNumber) % 10));
    return true;
  }
  std::optional<int> Check(CheckMode) override { return std::nullopt; }
  int RestoreButton() const override { return 1126; }
};

// The bits run downwards from bit 31 in page order, one per page, to bit 26 for the specific page.
// The port information page has no bit, so no flag can ask it to reload.
TEST(PageProtocol, ReloadBitsByEntry) {
  EXPECT_EQ(ReloadBit(kPortInfoPage), 0u);
  EXPECT_EQ(ReloadBit(kOperationPage), 0x80000000u);
  EXPECT_EQ(ReloadBit(kMessagePage), 0x40000000u);
  EXPECT_EQ(ReloadBit(kPaperPage), 0x20000000u);
  EXPECT_EQ(ReloadBit(kRetryPage), 0x10000000u);
  EXPECT_EQ(ReloadBit(kMaintenancePage), 0x8000000u);
  EXPECT_EQ(ReloadBit(kSpecificPage), 0x4000000u);
}

TEST(PageProtocol, ActivationReloadsOnlyWhenItsBitIsSetAndClearsIt) {
  PortUiRecord rec;
  RecordingBoxes boxes;
  TestSheet sheet;
  CountingPage page(PageEnv{rec, boxes, sheet, 114}, kRetryPage);
  // Neither bit is the retry page's 0x10000000, so the first activation must load nothing.
  rec.SetWord(Ofs::ResultFlags, 0x80000001);  // another page's bit and the monitor's bit 0
  ASSERT_TRUE(page.Activate());
  EXPECT_TRUE(page.loads.empty());
  // The word is now 0x90000001. The activation takes out just the page's own 0x10000000 and leaves
  // 0x80000001, so another page's pending reload is not lost.
  rec.Or(Ofs::ResultFlags, ReloadBit(kRetryPage));
  ASSERT_TRUE(page.Activate());
  ASSERT_EQ(page.loads.size(), 1u);
  EXPECT_EQ(page.loads[0], LoadMode::Display);
  EXPECT_EQ(rec.Word(Ofs::ResultFlags), 0x80000001u);
  // Both activations set the title with the port name, whether the page reloaded or not.
  EXPECT_EQ(sheet.titles, (std::vector<bool>{true, true}));
}

TEST(PageProtocol, RestoreButtonLoadsDefaultsAndKeepsTheFocus) {
  PortUiRecord rec;
  // A record with operation 1 makes Create load in Display mode; the defaults then come from the
  // button alone.
  rec.SetWord(Ofs::Operation, 1);
  RecordingBoxes boxes;
  TestSheet sheet;
  CountingPage page(PageEnv{rec, boxes, sheet, 111}, kOperationPage);
  ASSERT_TRUE(page.Create());
  EXPECT_EQ(page.loads, (std::vector<LoadMode>{LoadMode::Display}));
  EXPECT_EQ(page.Press(1126), 1126);
  EXPECT_EQ(page.loads.back(), LoadMode::Defaults);
  EXPECT_EQ(rec.Word(Ofs::PortNumber), 9313u);
  EXPECT_EQ(page.Ctl().Text(213), u"3");
  // A button other than the page's restore button gives 0, which tells the caller that the press
  // was not handled here.
  EXPECT_EQ(page.Press(741), 0);
}

TEST(PageProtocol, NewPortCreatesWithDefaults) {
  PortUiRecord rec;  // add 0
  RecordingBoxes boxes;
  TestSheet sheet;
  CountingPage page(PageEnv{rec, boxes, sheet, 111}, kOperationPage);
  ASSERT_TRUE(page.Create());
  EXPECT_EQ(page.loads, (std::vector<LoadMode>{LoadMode::Defaults}));
}

TEST(PageProtocol, CancelClearsTheSheetMarksAndTheAppliedWord) {
  PortUiRecord rec;
  RecordingBoxes boxes;
  TestSheet sheet;
  CountingPage page(PageEnv{rec, boxes, sheet, 111}, kOperationPage);
  // The top byte covers the six reload bits (together 0xFC000000). Cancel clears that whole byte
  // and keeps bit 0, which belongs to the monitor.
  rec.SetWord(Ofs::ResultFlags, 0xFF000001);
  rec.SetWord(Ofs::FillMode, 1);
  page.Cancel();
  EXPECT_EQ(rec.Word(Ofs::ResultFlags), 1u);
  EXPECT_EQ(rec.Word(Ofs::FillMode), 0u);
}

TEST(PageProtocol, ControlsModel) {
  Controls c;
  c[105].items = {u"プリンタ１", u"プリンタ２"};
  c.Select(105, u"プリンタ２");
  EXPECT_EQ(c.Selected(105), u"プリンタ２");
  // A text that is not in the list drops the former selection to index -1 instead of keeping it,
  // and the selected text is then empty.
  c.Select(105, u"プリンタ９");
  EXPECT_EQ(c[105].index, -1);
  EXPECT_TRUE(c.Selected(105).empty());
  c.CheckRadio({108, 109}, 109);
  EXPECT_FALSE(c.Checked(108));
  EXPECT_TRUE(c.Checked(109));
  // Active needs a control that exists and is visible: 104 is hidden, and 999 was never made.
  c[104].visible = false;
  EXPECT_FALSE(c.Active(104));
  EXPECT_TRUE(c.Active(109));
  EXPECT_FALSE(c.Active(999));
}

}  // namespace
}  // namespace ktrmonui
