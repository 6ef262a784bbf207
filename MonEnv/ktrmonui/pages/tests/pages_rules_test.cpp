// The pages' rules without a display: what each page shows from the record,
// what it stores back, its defaults, its limits and every refusal with its
// message, for the full and the reduced form of its template.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "MonEnv/ktrmonui/pages/maintenance_pages.h"
#include "MonEnv/ktrmonui/pages/message_pages.h"
#include "MonEnv/ktrmonui/pages/operation_page.h"
#include "MonEnv/ktrmonui/pages/page_util.h"
#include "MonEnv/ktrmonui/pages/retry_page.h"
#include "MonEnv/ktrmonui/pages/tests/pages_fixture.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"

namespace ktrmonui::pages {
namespace {

using test::Harness;
using test::Record;

// ---- numbers -----------------------------------------------------------------

TEST(PageNumbers, ReadAsTheDialogReadsThem) {
  // Leading blanks are skipped, but a trailing one spoils the number: "  42" reads as 42, "1 " as
  // nothing. Without the sign flag the range ends at 4294967295 and "-5" is refused; with it
  // -2147483648 is still read and 2147483648 is not.
  struct Case {
    std::u16string text;
    bool isSigned;
    // The 64-bit value holds both ranges, since 4294967295 does not fit a signed 32-bit integer.
    // No value means that the text is no number in range, which keeps an empty or wrong edit apart
    // from a real 0.
    std::optional<std::int64_t> value;
  } cases[] = {
      {u"300", false, 300},         {u"  42", false, 42},     {u"", false, std::nullopt},
      {u"12a", false, std::nullopt}, {u"-5", false, std::nullopt}, {u"-5", true, -5},
      {u"4294967295", false, 4294967295}, {u"4294967296", false, std::nullopt},
      {u"2147483648", true, std::nullopt}, {u"-2147483648", true, -2147483648LL}, {u"1 ", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadNumber(c.text, c.isSigned), c.value) << Utf8(c.text);
}

// ---- maintenance -------------------------------------------------------------

TEST(MaintenancePage, NewPortGetsTheDefaultsAndLeavesWithThem) {
  // Record(false) sets Operation to 0, a new port, so Create puts the page's defaults into the
  // record. The words are read straight after Create and before Check: the defaults must be in the
  // record from loading, not from leaving the page.
  PortUiRecord rec = Record(false);
  // Harness keeps a reference to the record, so the record is declared first and must outlive it.
  // What the page writes can then be read from rec directly.
  Harness<MaintenancePage> h(rec, Maint::kTemplate);
  ASSERT_TRUE(h.page.Create());
  // The trace and message log words hold 1 for on, 3 for on with detail and 2 for off; the job log
  // uses 1 and 2. A new port thus starts with the trace off and the other two logs on.
  EXPECT_EQ(rec.Word(Ofs::TrcOn), 2u);
  EXPECT_EQ(rec.Word(Ofs::TrcSize), 5120u);
  EXPECT_EQ(rec.Word(Ofs::MsgLogOn), 1u);
  EXPECT_EQ(rec.Word(Ofs::MsgLogSize), 512u);
  EXPECT_EQ(rec.Word(Ofs::JobLogOn), 1u);
  EXPECT_EQ(rec.Word(Ofs::JobLogSize), 512u);
  const Controls& c = h.page.Ctl();
  EXPECT_TRUE(c.Checked(Maint::kTraceOff));
  EXPECT_FALSE(c.Find(Maint::kTraceSize)->enabled);
  EXPECT_FALSE(c.Find(Maint::kTraceDetail)->enabled);
  EXPECT_TRUE(c.Checked(Maint::kMsgOn));
  EXPECT_TRUE(c.Find(Maint::kMsgSize)->enabled);
  EXPECT_EQ(c.Text(Maint::kTraceSize), u"5120");
  // The edit lengths follow from the largest sizes: 2097152 has seven digits and 10240 has five.
  EXPECT_EQ(c.Find(Maint::kTraceSize)->maxLength, 7);
  EXPECT_EQ(c.Find(Maint::kMsgSize)->maxLength, 5);
  // Check returns the id of the control at fault, or nullopt when the page may be left.
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_TRUE(h.boxes.shown.empty());
}

TEST(MaintenancePage, DisplayAndStoreByLogValues) {
  // Each row gives the three log words, the radio button each must check and the state of the
  // detail boxes. The trace word 3 checks both kTraceOn and kTraceDetail, while 1 checks kTraceOn
  // alone. The job log has no detail column.
  struct Case {
    DWORD trc, msg, job;
    int trcRadio, msgRadio, jobRadio;
    bool trcDetail, msgDetail;
  } cases[] = {
      {1, 1, 1, Maint::kTraceOn, Maint::kMsgOn, Maint::kJobOn, false, false},
      {3, 3, 2, Maint::kTraceOn, Maint::kMsgOn, Maint::kJobOff, true, true},
      {2, 2, 2, Maint::kTraceOff, Maint::kMsgOff, Maint::kJobOff, false, false},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = Record(true);
    rec.SetWord(Ofs::TrcOn, k.trc);
    rec.SetWord(Ofs::MsgLogOn, k.msg);
    rec.SetWord(Ofs::JobLogOn, k.job);
    rec.SetWord(Ofs::TrcSize, 100);
    rec.SetWord(Ofs::MsgLogSize, 200);
    rec.SetWord(Ofs::JobLogSize, 300);
    Harness<MaintenancePage> h(rec, Maint::kTemplate);
    ASSERT_TRUE(h.page.Create());
    const Controls& c = h.page.Ctl();
    EXPECT_TRUE(c.Checked(k.trcRadio) && c.Checked(k.msgRadio) && c.Checked(k.jobRadio)) << k.trc;
    EXPECT_EQ(c.Checked(Maint::kTraceDetail), k.trcDetail);
    EXPECT_EQ(c.Checked(Maint::kMsgDetail), k.msgDetail);
    // The values 1 and 3 both mean a running trace, so its size is open for anything but 2. The
    // job log is on for 1 only in these rows.
    EXPECT_EQ(c.Find(Maint::kTraceSize)->enabled, k.trc != 2);
    EXPECT_EQ(c.Find(Maint::kJobSize)->enabled, k.job == 1);
    // The words are cleared once the page has shown them. Check must then rebuild them from the
    // controls; without this step a Check that stored nothing would still pass.
    rec.SetWord(Ofs::TrcOn, 0);
    rec.SetWord(Ofs::MsgLogOn, 0);
    rec.SetWord(Ofs::JobLogOn, 0);
    ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
    EXPECT_EQ(rec.Word(Ofs::TrcOn), k.trc);
    EXPECT_EQ(rec.Word(Ofs::MsgLogOn), k.msg);
    EXPECT_EQ(rec.Word(Ofs::JobLogOn), k.job);
    // The size is stored for a log that is off as well: the last row has the message log at 2 and
    // still expects 200.
    EXPECT_EQ(rec.Word(Ofs::MsgLogSize), 200u);
  }
}

TEST(MaintenancePage, SizesOutOfRangeAreRefusedWithTheirMessage) {
  // The rows lie just outside the limits: 0 and 2097153 for the trace, 0 or 10241 for the other
  // logs. Text that is no number, or no text, draws the same message as a wrong size.
  struct Case {
    int edit;
    std::u16string text;
    const char* message;
  } cases[] = {
      {Maint::kTraceSize, u"0", MaintText::kTraceSize},       {Maint::kTraceSize, u"2097153", MaintText::kTraceSize},
      {Maint::kTraceSize, u"abc", MaintText::kTraceSize},     {Maint::kMsgSize, u"10241", MaintText::kMsgSize},
      {Maint::kMsgSize, u"", MaintText::kMsgSize},            {Maint::kJobSize, u"0", MaintText::kJobSize},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = Record(false);
    // Each row gets a page and boxes of its own. The recorded boxes and beeps add up over a
    // harness's life, so a shared one would break the exact comparisons below.
    Harness<MaintenancePage> h(rec, Maint::kTemplate);
    ASSERT_TRUE(h.page.Create());
    // The text goes into the control without a call to Changed, so the refusal comes from Check
    // reading the edit itself.
    h.page.Ctl()[k.edit].text = k.text;
    EXPECT_EQ(h.page.Check(CheckMode::Leave), std::optional<int>(k.edit)) << Utf8(k.text);
    ASSERT_EQ(h.boxes.Texts(), std::vector<std::string>{k.message});
    EXPECT_EQ(h.boxes.shown[0].icon, BoxIcon::Error);
    EXPECT_EQ(h.boxes.beeps, 1);
  }
  // The largest sizes are taken.
  PortUiRecord rec = Record(false);
  Harness<MaintenancePage> h(rec, Maint::kTemplate);
  ASSERT_TRUE(h.page.Create());
  h.page.Ctl()[Maint::kTraceSize].text = u"2097152";
  h.page.Ctl()[Maint::kJobSize].text = u"10240";
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::TrcSize), 2097152u);
  EXPECT_EQ(rec.Word(Ofs::JobLogSize), 10240u);
}

// The size of a log that is off is still checked on leaving, so a wrong one would hold the user on
// the page. Changed for the off button therefore replaces a wrong size with the default. The
// record starts with the trace at 3, so that its detail box is checked and its clearing can be
// seen.
TEST(MaintenancePage, SwitchingALogOffPutsBackAWrongSize) {
  PortUiRecord rec = Record(true);
  rec.SetWord(Ofs::TrcOn, 3);
  rec.SetWord(Ofs::TrcSize, 100);
  rec.SetWord(Ofs::MsgLogOn, 2);
  rec.SetWord(Ofs::MsgLogSize, 10241);  // out of range, from the monitor
  rec.SetWord(Ofs::JobLogOn, 1);
  rec.SetWord(Ofs::JobLogSize, 512);
  Harness<MaintenancePage> h(rec, Maint::kTemplate);
  ASSERT_TRUE(h.page.Create());
  Controls& c = h.page.Ctl();
  // A message log that is off still has its size checked.
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::optional<int>(Maint::kMsgSize));
  EXPECT_EQ(h.boxes.Texts(), std::vector<std::string>{MaintText::kMsgSize});
  // Trace off with a size of 0 in the edit: the default comes back.
  c[Maint::kTraceSize].text = u"0";
  c.CheckRadio({Maint::kTraceOn, Maint::kTraceOff}, Maint::kTraceOff);
  // Setting a control here only alters its state; nothing is signalled. The test has to do both
  // steps a user's click would cause, first the new state and then Changed with the control's id,
  // because the page reads the new state while handling the call.
  h.page.Changed(Maint::kTraceOff);
  EXPECT_EQ(c.Text(Maint::kTraceSize), u"5120");
  EXPECT_FALSE(c.Checked(Maint::kTraceDetail));
  EXPECT_FALSE(c.Find(Maint::kTraceDetail)->enabled);
  EXPECT_FALSE(c.Find(Maint::kTraceUpDown)->enabled);
  // Switching the message log on and off again mends its size too.
  c.CheckRadio({Maint::kMsgOn, Maint::kMsgOff}, Maint::kMsgOn);
  // Turning the log on opens its size and detail. The 10241 from the record is replaced at the
  // latest by the step to off that follows, after which the edit shows 512 and Check lets the page
  // go.
  h.page.Changed(Maint::kMsgOn);
  EXPECT_TRUE(c.Find(Maint::kMsgSize)->enabled);
  EXPECT_TRUE(c.Find(Maint::kMsgDetail)->enabled);
  c.CheckRadio({Maint::kMsgOn, Maint::kMsgOff}, Maint::kMsgOff);
  h.page.Changed(Maint::kMsgOff);
  EXPECT_EQ(c.Text(Maint::kMsgSize), u"512");
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::TrcOn), 2u);
  EXPECT_EQ(rec.Word(Ofs::TrcSize), 5120u);
  EXPECT_EQ(rec.Word(Ofs::MsgLogOn), 2u);
  EXPECT_EQ(rec.Word(Ofs::MsgLogSize), 512u);
  // "標準に戻す(&X)" puts the defaults back and keeps the focus on the button.
  rec.SetWord(Ofs::JobLogOn, 2);
  // Press returns the id of the control to focus. The job log word goes from 2 back to 1 during
  // the press, before any Check, so the defaults reach the record at once.
  EXPECT_EQ(h.page.Press(Maint::kRestore), Maint::kRestore);
  EXPECT_EQ(rec.Word(Ofs::JobLogOn), 1u);
  EXPECT_TRUE(c.Checked(Maint::kJobOn));
}

// ---- specific settings -------------------------------------------------------

TEST(SpecificPage, WhatEachKindShows) {
  // The three flags tell which groups a kind shows. The first note goes with the release delay, so
  // its text is compared only where delay is true and the empty string in the Network row is not
  // looked at.
  struct Case {
    PortKind kind;
    int templateId;
    bool delay, banner, doc;
    const char* note1;
  } cases[] = {
      {PortKind::Gr, Spec::kTemplateFull, true, true, true, MaintText::kNoteGr},
      {PortKind::Network, Spec::kTemplateFull, false, false, true, ""},
      {PortKind::LanOption, Spec::kTemplateFull, true, false, false, MaintText::kNoteLan1},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = Record(false, k.kind);
    Harness<SpecificPage> h(rec, k.templateId);
    ASSERT_TRUE(h.page.Create());
    const Controls& c = h.page.Ctl();
    EXPECT_EQ(c.Active(Spec::kDelay), k.delay) << static_cast<int>(k.kind);
    EXPECT_EQ(c.Active(Spec::kNote1), k.delay);
    EXPECT_EQ(c.Active(Spec::kBanner), k.banner);
    // Find gives null for a control the template lacks. A missing frame passes where the group is
    // shown, but where the group is hidden the frame must exist and be invisible. The cut note
    // below is stricter the other way: it must exist and be visible when the banner is shown, and
    // may be missing otherwise.
    EXPECT_EQ(!c.Find(Spec::kBannerFrame) || c.Find(Spec::kBannerFrame)->visible, k.banner);
    EXPECT_EQ(c.Find(Spec::kCutNote) && c.Find(Spec::kCutNote)->visible, k.banner);
    EXPECT_EQ(c.Active(Spec::kDocNotice), k.doc);
    EXPECT_EQ(!c.Find(Spec::kDocFrame) || c.Find(Spec::kDocFrame)->visible, k.doc);
    if (k.delay) {
      EXPECT_EQ(c.Text(Spec::kNote1), U16(k.note1));
    }
  }
  // The second note is compared for the LAN option kind alone, so it needs a page of its own
  // outside the loop.
  PortUiRecord rec = Record(false, PortKind::LanOption);
  Harness<SpecificPage> h(rec, Spec::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  EXPECT_EQ(h.page.Ctl().Text(Spec::kNote2), U16(MaintText::kNoteLan2));
}

TEST(SpecificPage, NewGrPortDefaultsAndBannerPaper) {
  PortUiRecord rec = Record(false);
  // The attribute and the delay start at 2 and 9, values that differ from the defaults 1 and 0.
  // The checks after Create thus show that a new port's load overwrites them.
  rec.SetWord(Ofs::JobAttribute, 2);
  rec.SetWord(Ofs::PrtRelsDelayTime, 9);
  Harness<SpecificPage> h(rec, Spec::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  EXPECT_EQ(rec.Word(Ofs::PrtRelsDelayTime), 0u);
  EXPECT_EQ(rec.Word(Ofs::JobAttribute), 1u);
  EXPECT_EQ(rec.Text(Ofs::BannerPaperSize, Width::BannerPaperSize), u"A4");
  Controls& c = h.page.Ctl();
  // The position in the banner list is the value stored in BannerPrint: index 0 is "しない", and
  // index 3 chosen below is stored as 3.
  EXPECT_EQ(c.Find(Spec::kBanner)->items.size(), 4u);
  EXPECT_EQ(c.Selected(Spec::kBanner), u"しない");
  EXPECT_FALSE(c.Find(Spec::kPaperSetting)->enabled);
  EXPECT_FALSE(c.Find(Spec::kSize)->enabled);
  // A banner enables the paper choice; the paper controls follow 917.
  c[Spec::kBanner].index = 3;
  h.page.Changed(Spec::kBanner);
  // Two conditions stand in a row. The banner choice opens only kPaperSetting; the size and the
  // controls after it wait until that box is checked too.
  EXPECT_TRUE(c.Find(Spec::kPaperSetting)->enabled);
  EXPECT_FALSE(c.Find(Spec::kSize)->enabled);
  c[Spec::kPaperSetting].checked = true;
  h.page.Changed(Spec::kPaperSetting);
  // The loop counts through the control ids, so the ids from kSizeLabel to kCutNote must stay
  // consecutive and all exist in the full template. Find would give null for a gap, and the line
  // would read through it.
  for (int id = Spec::kSizeLabel; id <= Spec::kCutNote; ++id) EXPECT_TRUE(c.Find(id)->enabled) << id;
  c.Select(Spec::kSize, u"B5");
  c.CheckRadio({Spec::kPortrait, Spec::kLandscape}, Spec::kLandscape);
  c[Spec::kFeed].index = 4;
  c[Spec::kDocNotice].checked = true;
  c[Spec::kDelay].text = u"300";
  // One Check stores the whole page. The paper size is kept as text, the feed as its list
  // position, landscape as 1 and the checked document notice as 2 in JobAttribute. The delay of
  // 300 is the largest that passes, as 301 is refused in a later test.
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::BannerPrint), 3u);
  EXPECT_EQ(rec.Word(Ofs::BannerPaperSetting), 1u);
  EXPECT_EQ(rec.Text(Ofs::BannerPaperSize, Width::BannerPaperSize), u"B5");
  EXPECT_EQ(rec.Word(Ofs::BannerPaperOrientation), 1u);
  EXPECT_EQ(rec.Word(Ofs::BannerPaperFeed), 4u);
  EXPECT_EQ(rec.Word(Ofs::JobAttribute), 2u);
  EXPECT_EQ(rec.Word(Ofs::PrtRelsDelayTime), 300u);
  // "しない" again disables everything below it.
  c[Spec::kBanner].index = 0;
  // Going back to no banner closes the feed although kPaperSetting was checked before: the banner
  // choice outranks that box.
  h.page.Changed(Spec::kBanner);
  EXPECT_FALSE(c.Find(Spec::kPaperSetting)->enabled);
  EXPECT_FALSE(c.Find(Spec::kFeed)->enabled);
}

TEST(SpecificPage, PaperSizeByText) {
  // The size is looked up in the list by its text. "Tabloid" is not found and an empty field names
  // nothing, so both show A4; "Letter" is found at position 5.
  for (const auto& [size, shown] : {std::pair<std::u16string, std::u16string>{u"Letter", u"Letter"},
                                    {u"A3", u"A3"}, {u"Tabloid", u"A4"}, {u"", u"A4"}}) {
    PortUiRecord rec = Record(true);
    rec.SetText(Ofs::BannerPaperSize, Width::BannerPaperSize, size);
    // The feed is kept as a position, and 9 lies outside the list, so the first entry is shown
    // instead.
    rec.SetWord(Ofs::BannerPaperFeed, 9);
    Harness<SpecificPage> h(rec, Spec::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    EXPECT_EQ(h.page.Ctl().Selected(Spec::kSize), shown) << Utf8(size);
    if (size == u"Letter") {
      EXPECT_EQ(h.page.Ctl().Find(Spec::kSize)->index, 5);
    }
    EXPECT_EQ(h.page.Ctl().Find(Spec::kFeed)->index, 0);
  }
}

TEST(SpecificPage, ReleaseDelayLimitsAndTheHiddenDelayOfKindOne) {
  // 301 is one above the limit. "-1", "x" and the empty text do not read as an unsigned number at
  // all, yet all four draw the same message and beep.
  for (const std::u16string bad : {u"301", u"-1", u"x", u""}) {
    PortUiRecord rec = Record(true);
    Harness<SpecificPage> h(rec, Spec::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    h.page.Ctl()[Spec::kDelay].text = bad;
    EXPECT_EQ(h.page.Check(CheckMode::Leave), std::optional<int>(Spec::kDelay)) << Utf8(bad);
    EXPECT_EQ(h.boxes.Texts(), std::vector<std::string>{MaintText::kDelay});
    EXPECT_EQ(h.boxes.beeps, 1);
  }
  // Kind 1: only the document-name notice is there; a release delay out of
  // range in the record neither holds the user nor changes.
  PortUiRecord rec = Record(true, PortKind::Network);
  rec.SetWord(Ofs::PrtRelsDelayTime, 999);
  // The banner group is hidden for this kind, so its stored value must survive leaving the page.
  // Check stores the notice alone here: BannerPrint stays 2 and the delay 999, while JobAttribute
  // becomes 2.
  rec.SetWord(Ofs::BannerPrint, 2);
  Harness<SpecificPage> h(rec, Spec::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  h.page.Ctl()[Spec::kDocNotice].checked = true;
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_TRUE(h.boxes.shown.empty());
  EXPECT_EQ(rec.Word(Ofs::PrtRelsDelayTime), 999u);
  EXPECT_EQ(rec.Word(Ofs::BannerPrint), 2u);
  EXPECT_EQ(rec.Word(Ofs::JobAttribute), 2u);
}

TEST(SpecificPage, OldFormBannerCheckBoxes) {
  PortUiRecord rec = Record(true, PortKind::Gr, kVersion14);
  // The two check boxes share one word: front counts 1 and back counts 2. A stored 2 therefore
  // checks the back box only, and checking the front one as well gives 3.
  rec.SetWord(Ofs::BannerPrint, 2);
  Harness<SpecificPage> h(rec, Spec::kTemplateOld);
  ASSERT_TRUE(h.page.Create());
  Controls& c = h.page.Ctl();
  EXPECT_FALSE(c.Checked(Spec::kFront));
  EXPECT_TRUE(c.Checked(Spec::kBack));
  EXPECT_EQ(c.Find(Spec::kBanner), nullptr) << "the old form has no banner list";
  c[Spec::kFront].checked = true;
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::BannerPrint), 3u);
  // The defaults of a version 0x14 monitor leave the paper fields alone.
  rec.SetWord(Ofs::BannerPaperFeed, 7);
  EXPECT_EQ(h.page.Press(Spec::kRestore), Spec::kRestore);
  EXPECT_EQ(rec.Word(Ofs::BannerPrint), 0u);
  EXPECT_EQ(rec.Word(Ofs::BannerPaperFeed), 7u);
}

// ---- retry behaviour -----------------------------------------------------------

TEST(RetryPage, DefaultsShownAndStored) {
  PortUiRecord rec = Record(false);
  // With purge at 2 the class 1 list has no entry for following the reply. That leaves two
  // entries, and the default shown is to notify and retry.
  rec.SetWord(Ofs::ExAutoRetryPurge, 2);
  Harness<RetryPage> h(rec, Retry::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  const Controls& c = h.page.Ctl();
  EXPECT_EQ(c.Find(Retry::kClass1)->items.size(), 2u);
  EXPECT_EQ(c.Selected(Retry::kClass1), U16(RetryText::kNotify));
  EXPECT_EQ(c.Selected(Retry::kClass2), U16(RetryText::kFollow));
  EXPECT_EQ(c.Selected(Retry::kClass3), U16(RetryText::kFollow));
  EXPECT_FALSE(c.Find(Retry::kInterval2)->enabled);
  EXPECT_FALSE(c.Find(Retry::kNonResumable)->enabled);
  EXPECT_EQ(c.Text(Retry::kInterval2), u"300");
  EXPECT_EQ(c.Text(Retry::kTimes3), u"0");
  // A copy of the record as Create left it. Leaving without touching a control must write back the
  // same values.
  PortUiRecord before = rec;
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  // The fields are four bytes wide, so the loop steps by 4 from the first retry word to the last
  // count. Any field placed within that span is compared as well.
  for (std::size_t ofs = Ofs::ExAutoRetry; ofs <= Ofs::ExAutoRetry3020Times; ofs += 4)
    EXPECT_EQ(rec.Word(ofs), before.Word(ofs)) << ofs;
  // In the retry words 1 stands for retrying and 2 for following the reply message. The new port
  // thus retries for class 1 and follows for class 2, whose interval still holds a valid 300.
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry), 1u);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3000), 2u);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3000Interval), 300u);
}

TEST(RetryPage, ClassOneByPurge) {
  // The first three columns are what the record holds, the rest what is shown and stored. MsgDisp
  // tells notify (1, or 3 with the undelivered box checked) from silent (2). In the first row the
  // retry word asks to follow, which purge 2 does not offer, so MsgDisp decides and leaving turns
  // the 2 into 1.
  struct Case {
    DWORD purge, retry, disp;
    std::size_t items;
    const char* shown;
    DWORD storedRetry, storedDisp;
  } cases[] = {
      {2, 2, 1, 2, RetryText::kNotify, 1, 1},  // purge 2 never follows the reply
      {2, 2, 2, 2, RetryText::kSilent, 1, 2},
      {1, 2, 1, 3, RetryText::kFollow, 2, 1},
      {1, 1, 2, 3, RetryText::kSilent, 1, 2},
      {1, 1, 3, 3, RetryText::kNotify, 1, 3},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = Record(true);
    rec.SetWord(Ofs::ExAutoRetryPurge, k.purge);
    rec.SetWord(Ofs::ExAutoRetry, k.retry);
    rec.SetWord(Ofs::ExAutoRetryMsgDisp, k.disp);
    // An existing port is shown from its record without defaults, so the intervals must be given
    // here. Check refuses an interval of 0 even where the class follows the reply, and the rows
    // are about class 1 alone.
    rec.SetWord(Ofs::ExAutoRetry3000Interval, 300);
    rec.SetWord(Ofs::ExAutoRetry3020Interval, 300);
    Harness<RetryPage> h(rec, Retry::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    const Controls& c = h.page.Ctl();
    EXPECT_EQ(c.Find(Retry::kClass1)->items.size(), k.items);
    EXPECT_EQ(c.Selected(Retry::kClass1), U16(k.shown)) << k.purge << k.retry << k.disp;
    // The watch time matters only when the class retries, so following the reply is the one choice
    // that closes it.
    EXPECT_EQ(c.Find(Retry::kWatch)->enabled, std::string(k.shown) != RetryText::kFollow);
    EXPECT_EQ(c.Checked(Retry::kRetry1Undelivered), k.disp == 3 && std::string(k.shown) == RetryText::kNotify);
    ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt) << h.boxes.Texts().size();
    EXPECT_EQ(rec.Word(Ofs::ExAutoRetry), k.storedRetry);
    EXPECT_EQ(rec.Word(Ofs::ExAutoRetryMsgDisp), k.storedDisp);
  }
}

// A new choice in the class 1 list: what it opens and closes, and what
// leaving the page then stores.
TEST(RetryPage, ANewClassOneChoice) {
  // The same position means different things by purge: position 0 is follow with purge 1, but
  // notify with purge 2, whose list lacks the follow entry. The expected stored words are
  // therefore given with each pair.
  struct Case {
    DWORD purge;
    int position;
    bool checksOpen, watchOpen;
    DWORD storedRetry, storedDisp;
  } cases[] = {
      {1, 0, false, false, 2, 1},  // follow the reply message
      {1, 1, true, true, 1, 3},    // notify and retry
      {1, 2, false, true, 1, 2},   // retry without a message
      {2, 0, true, true, 1, 3},
      {2, 1, false, true, 1, 2},
      {0, 1, true, true, 1, 3},    // neither 1 nor 2: every position notifies
  };
  for (const Case& k : cases) {
    PortUiRecord rec = Record(true);
    rec.SetWord(Ofs::ExAutoRetryPurge, k.purge);
    // The record starts as notify with both check boxes set, by MsgDisp 3 and HIDE3010 2. Only
    // then can a choice that closes the boxes be seen to clear them too.
    rec.SetWord(Ofs::ExAutoRetry, 1);
    rec.SetWord(Ofs::ExAutoRetryMsgDisp, 3);
    rec.SetWord(Ofs::ExAutoRetryHIDE3010, 2);
    rec.SetWord(Ofs::ExAutoRetry3000Interval, 300);
    rec.SetWord(Ofs::ExAutoRetry3020Interval, 300);
    Harness<RetryPage> h(rec, Retry::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    Controls& c = h.page.Ctl();
    ASSERT_TRUE(c.Checked(Retry::kNoInUseMsg) && c.Checked(Retry::kRetry1Undelivered));
    c[Retry::kClass1].index = k.position;
    h.page.Changed(Retry::kClass1);
    const std::string what = std::to_string(k.purge) + "/" + std::to_string(k.position);
    // One flag serves both checks. Open boxes keep the mark they had, and closed ones lose it, so
    // a mark that no longer applies cannot be stored.
    for (int id : {Retry::kNoInUseMsg, Retry::kRetry1Undelivered}) {
      EXPECT_EQ(c.Find(id)->enabled, k.checksOpen) << what << " " << id;
      EXPECT_EQ(c.Checked(id), k.checksOpen) << what << ": closed check boxes are cleared";
    }
    EXPECT_EQ(c.Find(Retry::kWatch)->enabled, k.watchOpen) << what;
    EXPECT_EQ(c.Find(Retry::kWatchUpDown)->enabled, k.watchOpen) << what;
    // What Check stores follows from the cleared boxes. In the first row MsgDisp drops from 3 to 1
    // because the undelivered mark went; in the notify rows the mark stayed and so does the 3.
    ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt) << what;
    EXPECT_EQ(rec.Word(Ofs::ExAutoRetry), k.storedRetry) << what;
    EXPECT_EQ(rec.Word(Ofs::ExAutoRetryMsgDisp), k.storedDisp) << what;
    // Retrying without a message also sets HIDE3010 back from 2 to 1, in line with its cleared
    // check box.
    if (k.storedDisp == 2) {
      EXPECT_EQ(rec.Word(Ofs::ExAutoRetryHIDE3010), 1u) << what;
    }
  }
}

// The record gives classes 2 and 3 different settings, so that a change to one can be seen to
// leave the other alone. Class 2 notifies with an interval of 60; class 3 is silent, with 30 and a
// count of 9.
TEST(RetryPage, FollowResetsWrongEditsAndLeaving) {
  PortUiRecord rec = Record(true);
  rec.SetWord(Ofs::ExAutoRetryPurge, 2);
  rec.SetWord(Ofs::ExAutoRetry, 1);
  rec.SetWord(Ofs::ExAutoRetry3000, 1);
  rec.SetWord(Ofs::ExAutoRetry3000MsgDisp, 3);
  rec.SetWord(Ofs::ExAutoRetry3000Interval, 60);
  rec.SetWord(Ofs::ExAutoRetry3000Times, 5);
  // The word carries two things: 1 for retrying and 0x10 for the kNonResumable box. With the box
  // cleared later in the test, 0x11 becomes 1.
  rec.SetWord(Ofs::ExAutoRetry3020, 0x11);
  rec.SetWord(Ofs::ExAutoRetry3020MsgDisp, 2);
  rec.SetWord(Ofs::ExAutoRetry3020Interval, 30);
  rec.SetWord(Ofs::ExAutoRetry3020Times, 9);
  Harness<RetryPage> h(rec, Retry::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  Controls& c = h.page.Ctl();
  EXPECT_EQ(c.Selected(Retry::kClass2), U16(RetryText::kNotify));
  EXPECT_TRUE(c.Checked(Retry::kRetry2Undelivered));
  EXPECT_EQ(c.Selected(Retry::kClass3), U16(RetryText::kSilent));
  EXPECT_TRUE(c.Checked(Retry::kNonResumable));
  EXPECT_FALSE(c.Find(Retry::kRetry3Undelivered)->enabled);
  // Class 2 set to follow with an interval of 0: the edit shows 300 and the
  // page may be left.
  c[Retry::kInterval2].text = u"0";
  c[Retry::kClass2].index = 0;
  // The handler looks at the interval and the count separately. The interval of 0 is out of range
  // and becomes 300, while the count of 5 is valid and stays.
  h.page.Changed(Retry::kClass2);
  EXPECT_EQ(c.Text(Retry::kInterval2), u"300");
  EXPECT_EQ(c.Text(Retry::kTimes2), u"5") << "a valid count stays in the edit";
  EXPECT_FALSE(c.Checked(Retry::kRetry2Undelivered));
  EXPECT_FALSE(c.Find(Retry::kInterval2)->enabled);
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3000), 2u);
  // The undelivered mark was cleared along with the change to follow, so MsgDisp goes from 3 to 1.
  // The class 3 words below come back as they were read.
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3000MsgDisp), 1u);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3000Interval), 300u);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3020), 0x11u);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3020MsgDisp), 2u);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3020Times), 9u);
  // Class 3 notify and retry with 703 checked, without 805.
  c[Retry::kClass3].index = 1;
  h.page.Changed(Retry::kClass3);
  EXPECT_TRUE(c.Find(Retry::kRetry3Undelivered)->enabled);
  c[Retry::kRetry3Undelivered].checked = true;
  c[Retry::kNonResumable].checked = false;
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3020), 1u);
  // Notify with the undelivered box checked is stored as 3, the same coding as for classes 1 and
  // 2.
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3020MsgDisp), 3u);
}

TEST(RetryPage, LimitsAndMessages) {
  // The rows lie just outside the ranges: 1441 for the watch time, 0 and 601 for an interval, 1000
  // for a count. Intervals and counts share one message, so the returned id is what tells which
  // edit is wrong. A new port has class 2 on follow, and its closed edits are checked all the
  // same.
  struct Case {
    int edit;
    std::u16string text;
    const char* message;
  } cases[] = {
      {Retry::kWatch, u"1441", RetryText::kWatch},           {Retry::kWatch, u"-1", RetryText::kWatch},
      {Retry::kInterval2, u"0", RetryText::kIntervalTimes},   {Retry::kInterval2, u"601", RetryText::kIntervalTimes},
      {Retry::kTimes2, u"1000", RetryText::kIntervalTimes},   {Retry::kInterval3, u"", RetryText::kIntervalTimes},
      {Retry::kTimes3, u"1000", RetryText::kIntervalTimes},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = Record(false);
    Harness<RetryPage> h(rec, Retry::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    h.page.Ctl()[k.edit].text = k.text;
    EXPECT_EQ(h.page.Check(CheckMode::Leave), std::optional<int>(k.edit)) << k.edit << " " << Utf8(k.text);
    EXPECT_EQ(h.boxes.Texts(), std::vector<std::string>{k.message});
  }
  PortUiRecord rec = Record(false);
  Harness<RetryPage> h(rec, Retry::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  h.page.Ctl()[Retry::kWatch].text = u"0";
  h.page.Ctl()[Retry::kTimes3].text = u"999";
  // A watch time of 0 and a count of 999 pass. The same page is then left again with 1440, and the
  // record holds the values of that last Check.
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  h.page.Ctl()[Retry::kWatch].text = u"1440";
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetryTimeOut), 1440u);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3020Times), 999u);
}

// The template for this kind has no class 2 controls, so Find gives null for them. Its interval in
// the record is neither checked nor rewritten: the 0 set here would be refused on the full form
// and is still there at the end.
TEST(RetryPage, LocalKindHasNoSecondClassAndItsCountWaitsFor805) {
  PortUiRecord rec = Record(true, PortKind::Local);
  rec.SetWord(Ofs::ExAutoRetryPurge, 2);
  rec.SetWord(Ofs::ExAutoRetry, 1);
  rec.SetWord(Ofs::ExAutoRetry3000Interval, 0);  // out of range, never looked at
  rec.SetWord(Ofs::ExAutoRetry3020, 1);
  rec.SetWord(Ofs::ExAutoRetry3020MsgDisp, 1);
  rec.SetWord(Ofs::ExAutoRetry3020Interval, 300);
  rec.SetWord(Ofs::ExAutoRetry3020Times, 5000);
  Harness<RetryPage> h(rec, Retry::kTemplateLocal);
  ASSERT_TRUE(h.page.Create());
  Controls& c = h.page.Ctl();
  EXPECT_EQ(c.Find(Retry::kClass2), nullptr);
  EXPECT_TRUE(c.Find(Retry::kInterval3)->enabled);
  // The interval of class 3 is open at once, but the count waits for kNonResumable. The record's
  // count of 5000 is beyond 999, so it has to be mended when the box is cleared.
  EXPECT_FALSE(c.Find(Retry::kTimes3)->enabled);
  c[Retry::kNonResumable].checked = true;
  h.page.Changed(Retry::kNonResumable);
  EXPECT_TRUE(c.Find(Retry::kTimes3)->enabled);
  // Unchecked again: the wrong count goes back to 0, also in the record.
  c[Retry::kNonResumable].checked = false;
  h.page.Changed(Retry::kNonResumable);
  EXPECT_FALSE(c.Find(Retry::kTimes3)->enabled);
  EXPECT_EQ(c.Text(Retry::kTimes3), u"0");
  // The 0 is in the record right after Changed, before any Check has run. This handler writes to
  // the record itself and does not wait for the page to be left.
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3020Times), 0u);
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3000Interval), 0u);
  EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3020), 1u);
}

// ---- message notification -------------------------------------------------

TEST(MessagePage, LinkageListByFlags) {
  // The linkage list depends on two fields. QsAndWebOnly takes out the panel entry, and a record
  // updated from an old version loses the web entry. The ten reply choices are the same in all
  // three rows.
  struct Case {
    DWORD flags, oldVer;
    std::vector<std::u16string> items;
  } cases[] = {
      {UiFlag::QsAndWebOnly, 0, {U16(MsgText::kLinkageQs), U16(MsgText::kLinkageWeb)}},
      {0, 1, {U16(MsgText::kLinkagePanel), U16(MsgText::kLinkageQs)}},
      {0, 0, {U16(MsgText::kLinkagePanel), U16(MsgText::kLinkageQs), U16(MsgText::kLinkageWeb)}},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = Record(true);
    rec.SetWord(Ofs::StatusFlags, k.flags);
    rec.SetWord(Ofs::UpdateFromOldVer, k.oldVer);
    rec.SetWord(Ofs::Msgkind, 0x84);
    Harness<MessagePage> h(rec, Msg::kTemplate);
    ASSERT_TRUE(h.page.Create());
    EXPECT_EQ(h.page.Ctl().Find(Msg::kLinkage)->items, k.items);
    EXPECT_EQ(h.page.Ctl().Find(Msg::kChoices)->items.size(), 10u);
  }
}

TEST(MessagePage, DisplayAndStore) {
  PortUiRecord rec = Record(true);
  // With the message service flag set, both the Qs and the web linkage count as usable. That is
  // why leaving the page further down raises no question.
  rec.SetWord(Ofs::StatusFlags, UiFlag::MessageService);
  rec.SetText(Ofs::MsgAddress, Width::MsgAddress, u"host-a");
  rec.SetWord(Ofs::Msgkind, 0x80 | Kind::Qs | Kind::NoticePopup);
  // The notice words do not share one coding: MsgPrtResp 1 leaves kStopNotice unchecked and 2
  // checks it, while MsgPrtStart 1 checks kStartNotice. MsgCtl 2 selects the requester and 1 the
  // given computer.
  rec.SetWord(Ofs::MsgPrtResp, 1);
  rec.SetWord(Ofs::MsgButton, 11);
  rec.SetWord(Ofs::MsgCtl, 2);
  rec.SetWord(Ofs::MsgPrtStart, 1);
  rec.SetWord(Ofs::MsgPrtEnd, 2);
  Harness<MessagePage> h(rec, Msg::kTemplate);
  ASSERT_TRUE(h.page.Create());
  Controls& c = h.page.Ctl();
  EXPECT_EQ(c.Text(Msg::kComputer1), u"host-a");
  EXPECT_EQ(c.Selected(Msg::kLinkage), U16(MsgText::kLinkageQs));
  EXPECT_TRUE(c.Checked(Msg::kRequester));
  EXPECT_FALSE(c.Checked(Msg::kReplyPopup));
  EXPECT_TRUE(c.Checked(Msg::kNoticePopup));
  EXPECT_FALSE(c.Checked(Msg::kStopNotice));
  EXPECT_TRUE(c.Checked(Msg::kStartNotice));
  // The correction is made in the record while loading, so it holds even before the page is left.
  EXPECT_EQ(rec.Word(Ofs::MsgButton), 1u) << "a choice outside 1 to 10 becomes 1";
  EXPECT_EQ(c.Find(Msg::kChoices)->index, 0);
  EXPECT_EQ(c.Find(Msg::kComputer1)->maxLength, 255);
  // Web linkage, the third choice, pop-ups and the notices.
  c[Msg::kLinkage].index = 2;
  c[Msg::kChoices].index = 2;
  c[Msg::kReplyPopup].checked = true;
  c[Msg::kStopNotice].checked = true;
  c.CheckRadio({Msg::kThisComputer, Msg::kGivenComputer, Msg::kRequester}, Msg::kGivenComputer);
  c[Msg::kComputer2].text = u"host-b";
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  // The linkage bits exclude each other: the web choice sets its own bit and drops the Qs bit the
  // record came with. The pop-up bits are added on their own.
  EXPECT_EQ(rec.Word(Ofs::Msgkind), 0x80u | Kind::ReplyPopup | Kind::NoticePopup | Kind::Web);
  // MsgButton counts from 1 and the list from 0, so index 2 is stored as 3.
  EXPECT_EQ(rec.Word(Ofs::MsgButton), 3u);
  EXPECT_EQ(rec.Word(Ofs::MsgPrtResp), 2u);
  EXPECT_EQ(rec.Word(Ofs::MsgCtl), 1u);
  EXPECT_EQ(rec.Word(Ofs::MsgPrtStart), 1u);
  EXPECT_EQ(rec.Word(Ofs::MsgPrtEnd), 2u);
  EXPECT_EQ(rec.Text(Ofs::MsgAddress2, Width::MsgAddress2), u"host-b");
  EXPECT_TRUE(h.boxes.shown.empty());
}

TEST(MessagePage, GivenComputerNeedsAComputer) {
  PortUiRecord rec = Record(true);
  Harness<MessagePage> h(rec, Msg::kTemplate);
  ASSERT_TRUE(h.page.Create());
  Controls& c = h.page.Ctl();
  c.CheckRadio({Msg::kThisComputer, Msg::kGivenComputer, Msg::kRequester}, Msg::kGivenComputer);
  // Only when both computer edits are empty is the page refused, with the focus meant for the
  // first of them. A name in the second alone is enough to leave.
  c[Msg::kComputer1].text.clear();
  c[Msg::kComputer2].text.clear();
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::optional<int>(Msg::kComputer1));
  EXPECT_EQ(h.boxes.Texts(), std::vector<std::string>{MsgText::kNoComputer});
  EXPECT_EQ(h.boxes.beeps, 1);
  c[Msg::kComputer2].text = u"second";
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
}

TEST(MessagePage, AnUnusableLinkageIsAskedOnceUntilItChanges) {
  PortUiRecord rec = Record(true);  // no message service, no remote web server
  rec.SetWord(Ofs::Msgkind, 0x80 | Kind::Qs);
  Harness<MessagePage> h(rec, Msg::kTemplate);
  ASSERT_TRUE(h.page.Create());
  // Yes means that the user wants to look at the linkage again, so Check names the linkage list
  // and the page stays. No means to go on with it as it is.
  h.boxes.answers = {BoxAnswer::Yes};
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::optional<int>(Msg::kLinkage)) << "Yes: the user reviews it";
  ASSERT_EQ(h.boxes.shown.size(), 1u);
  EXPECT_EQ(h.boxes.shown[0].text, MsgText::kQsUnusable);
  EXPECT_EQ(h.boxes.shown[0].icon, BoxIcon::Question);
  EXPECT_EQ(h.boxes.shown[0].buttons, BoxButtons::YesNo);
  h.boxes.answers = {BoxAnswer::No};
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  // The overridden warning is kept in the record, not in the page. The later check that works on
  // the record alone can therefore see it and stay silent too.
  EXPECT_EQ(rec.linkageWarning, LinkageWarning::Qs);
  EXPECT_EQ(rec.Word(Ofs::Msgkind) & Kind::Qs, Kind::Qs);
  // Leaving again and the first page's OK check do not ask again.
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  // CheckLinkageAvailable returns 1 to go on and 0 to stay. The count of two boxes below stems
  // from the two answers above; neither of the later checks added one.
  EXPECT_EQ(CheckLinkageAvailable(rec, rec.Word(Ofs::Msgkind), h.boxes), 1);
  EXPECT_EQ(h.boxes.shown.size(), 2u);
  // Web linkage under the same condition is another warning.
  h.page.Ctl()[Msg::kLinkage].index = 2;
  h.boxes.answers = {BoxAnswer::No};
  // The record remembers which linkage was overridden, not merely that one was. Changing from Qs
  // to web asks again although the condition behind it is the same.
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(h.boxes.shown.back().text, MsgText::kWebUnusable);
  EXPECT_EQ(rec.linkageWarning, LinkageWarning::Web);
  // A usable linkage forgets the overridden warning.
  h.page.Ctl()[Msg::kLinkage].index = 0;
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.linkageWarning, LinkageWarning::None);
  // The panel linkage where it cannot be used.
  rec.SetWord(Ofs::StatusFlags, UiFlag::NoPanelLinkage | UiFlag::MessageService);
  // A kind without the Qs and web bits is the panel linkage. The answers are used up by now, so
  // the boxes reply Yes, and the result is 0. The Qs linkage in the last check is usable through
  // the message service and passes without a box.
  EXPECT_EQ(CheckLinkageAvailable(rec, 0x80, h.boxes), 0);
  EXPECT_EQ(h.boxes.shown.back().text, MsgText::kPanelUnusable);
  EXPECT_EQ(CheckLinkageAvailable(rec, 0x80 | Kind::Qs, h.boxes), 1);
}

// ---- paper change message ---------------------------------------------------

TEST(PaperPage, FormCodeShownAndStored) {
  // Two of the codes share a radio button: 1 and 2 both select kOnChange, and 1 also checks
  // kAfterOtherHost. 3 selects kNever and 4 kAlways. The list of names is open only for kOnChange.
  struct Case {
    PortKind kind;
    int templateId;
    DWORD code;
    int radio;
    bool after, afterEnabled, listEnabled;
  } cases[] = {
      {PortKind::Gr, Paper::kTemplateFull, 3, Paper::kNever, false, false, false},
      {PortKind::Gr, Paper::kTemplateFull, 2, Paper::kOnChange, false, true, true},
      {PortKind::Gr, Paper::kTemplateFull, 1, Paper::kOnChange, true, true, true},
      {PortKind::Gr, Paper::kTemplateFull, 4, Paper::kAlways, false, false, false},
      {PortKind::Local, Paper::kTemplateLocal, 1, Paper::kNever, false, false, false},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = Record(true, k.kind, kVersion15);
    rec.SetWord(Ofs::FormCode, k.code);
    Harness<PaperPage> h(rec, k.templateId);
    ASSERT_TRUE(h.page.Create());
    const Controls& c = h.page.Ctl();
    EXPECT_TRUE(c.Checked(k.radio)) << k.code;
    EXPECT_EQ(c.Checked(Paper::kAfterOtherHost), k.after);
    if (k.kind != PortKind::Local) {
      EXPECT_EQ(c.Find(Paper::kAfterOtherHost)->enabled, k.afterEnabled);
    }
    EXPECT_EQ(c.Find(Paper::kList)->enabled, k.listEnabled);
    // The code is cleared after display so that Check must work it out from the radio button and
    // the check box again.
    rec.SetWord(Ofs::FormCode, 0);
    ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
    // The local kind shows code 1 as kNever, so leaving its page turns the 1 into 3. The other
    // rows get back the code they began with.
    EXPECT_EQ(rec.Word(Ofs::FormCode), k.kind == PortKind::Local && k.code == 1 ? 3u : k.code);
  }
}

// The LAN option kind shows its list with version 0x15 but not with 0x16, so kind and version must
// be looked at together.
TEST(PaperPage, ExemptNamesByKindAndVersion) {
  struct Case {
    PortKind kind;
    DWORD version;
    bool shown;
  } cases[] = {
      {PortKind::Gr, kVersion16, true},         {PortKind::Network, kVersion16, false},
      {PortKind::LanOption, kVersion15, true},  {PortKind::LanOption, kVersion16, false},
      {PortKind::Local, 0, true},               {PortKind::Escp, kVersion14, false},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = Record(true, k.kind, k.version);
    // The empty name between the commas serves as a marker. Reading the list drops it, so "A4,B5"
    // in the record means that the page rewrote the field, and "A4,,B5" that it left the field
    // alone.
    rec.SetText(Ofs::FormChk, Width::FormChk, u"A4,,B5");
    Harness<PaperPage> h(rec, k.kind == PortKind::Local ? Paper::kTemplateLocal : Paper::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    EXPECT_EQ(h.page.Ctl().Find(Paper::kList)->visible, k.shown) << static_cast<int>(k.kind);
    // FormCode 0 shows 205 with 206 for the network kinds, 204 for the local one.
    EXPECT_EQ(h.page.Ctl().Active(Paper::kName), k.shown && k.kind != PortKind::Local);
    // Whether the list is visible does not decide whether it is stored: for the LAN option kind at
    // version 0x16 it is hidden, yet the field is rewritten without the empty name.
    ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
    // Kinds 1 and 4 leave the list as it was; the others store the list.
    const bool keeps = k.kind == PortKind::Network || k.kind == PortKind::Escp;
    EXPECT_EQ(rec.Text(Ofs::FormChk, Width::FormChk), keeps ? u"A4,,B5" : u"A4,B5");
  }
}

TEST(PaperPage, DefaultsAndTheSixteenNames) {
  PortUiRecord rec = Record(false);
  Harness<PaperPage> h(rec, Paper::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  EXPECT_EQ(rec.Word(Ofs::FormCode), 3u);
  EXPECT_EQ(rec.Text(Ofs::FormChk, Width::FormChk), MsgText::kDefaultFormChk);
  Controls& c = h.page.Ctl();
  EXPECT_EQ(c.Find(Paper::kList)->items.size(), 12u);
  // A name may contain a blank, so the default text is split at commas alone.
  EXPECT_EQ(c.Find(Paper::kList)->items[4], u"A4 Small");
  // For this kind the defaults hold no exempt names: the X put into the field must be gone after
  // Create.
  PortUiRecord escp = Record(false, PortKind::Escp);
  escp.SetText(Ofs::FormChk, Width::FormChk, u"X");
  Harness<PaperPage> he(escp, Paper::kTemplateFull);
  ASSERT_TRUE(he.page.Create());
  EXPECT_TRUE(escp.Text(Ofs::FormChk, Width::FormChk).empty());

  // The helpers cut what the field cannot take. Of twenty names the first sixteen are kept, so the
  // last is P16, and a name of 70 characters is cut to 64. Sixteen full names joined make 16 x 64
  // characters plus 15 commas, 1039 in all.
  std::u16string twenty;
  for (int i = 1; i <= 20; ++i) twenty += (i > 1 ? u"," : u"") + U16("P" + std::to_string(i));
  EXPECT_EQ(SplitPaperNames(twenty).size(), 16u);
  EXPECT_EQ(SplitPaperNames(twenty).back(), u"P16");
  EXPECT_EQ(SplitPaperNames(std::u16string(70, u'x')).front().size(), 64u);
  std::vector<std::u16string> many(16, std::u16string(64, u'y'));
  EXPECT_EQ(JoinPaperNames(many).size(), 1039u);

  // Radio 205 opens the list for editing: add, refusals, delete.
  c.CheckRadio({Paper::kNever, Paper::kOnChange, Paper::kAlways}, Paper::kOnChange);
  h.page.Changed(Paper::kOnChange);
  EXPECT_TRUE(c.Active(Paper::kName));
  EXPECT_FALSE(c.Find(Paper::kDelete)->enabled);
  c[Paper::kName].text = u"letter";
  // "letter" is refused because the list already has the name in other letter case. The empty name
  // is refused next, each with a message of its own.
  h.page.Command(Paper::kAdd);
  c[Paper::kName].text.clear();
  h.page.Command(Paper::kAdd);
  // The default list has twelve names, so these four fill it to sixteen. N9 is then refused as one
  // too many.
  for (int i = 0; i < 4; ++i) {
    c[Paper::kName].text = U16("N" + std::to_string(i));
    h.page.Command(Paper::kAdd);
  }
  c[Paper::kName].text = u"N9";
  h.page.Command(Paper::kAdd);
  EXPECT_EQ(h.boxes.Texts(), (std::vector<std::string>{MsgText::kPaperListed, MsgText::kPaperEmpty,
                                                       MsgText::kPapersFull}));
  EXPECT_EQ(c.Find(Paper::kList)->items.size(), 16u);
  c[Paper::kList].index = 0;
  h.page.Changed(Paper::kList);
  EXPECT_TRUE(c.Find(Paper::kDelete)->enabled);
  // Answering No keeps the name but drops the selection, leaving the index at -1. The row must be
  // selected again before the second try.
  h.boxes.answers = {BoxAnswer::No};
  h.page.Command(Paper::kDelete);
  EXPECT_EQ(h.boxes.shown.back().text, "A3 を削除してもよろしいですか。");
  EXPECT_EQ(c.Find(Paper::kList)->items.size(), 16u);
  EXPECT_EQ(c.Find(Paper::kList)->index, -1);
  c[Paper::kList].index = 0;
  h.boxes.answers = {BoxAnswer::Yes};
  h.page.Command(Paper::kDelete);
  EXPECT_EQ(c.Find(Paper::kList)->items.size(), 15u);
  EXPECT_FALSE(c.Find(Paper::kDelete)->enabled);
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::FormCode), 2u);
  // A3 was the first name and is gone, so the stored text now starts with the second and third
  // defaults.
  EXPECT_EQ(rec.Text(Ofs::FormChk, Width::FormChk).substr(0, 6), u"A4,B5,");
  // 204 closes the group again.
  c.CheckRadio({Paper::kNever, Paper::kOnChange, Paper::kAlways}, Paper::kNever);
  h.page.Changed(Paper::kNever);
  EXPECT_FALSE(c.Active(Paper::kName));
  EXPECT_FALSE(c.Find(Paper::kAfterOtherHost)->enabled);
}

// ---- operation management -------------------------------------------------

// An existing port whose record the monitor filled, with a folder that exists.
PortUiRecord OperationRecord() {
  PortUiRecord rec = Record(true);
  // The page accepts only a folder that exists, so it is made first, at the place in the file
  // system to which the Windows path maps.
  std::filesystem::create_directories(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\work")));
  rec.SetText(Ofs::SpoolDir, Width::SpoolDir, u"C:\\KTR\\work");
  rec.SetWord(Ofs::ResetTime, 600);
  rec.SetWord(Ofs::PortNumber, 9314);
  // The value 0x10 marks the watch time as overridden and the port number not, which the two mark
  // controls show after display.
  rec.SetWord(Ofs::PortKeyOverrides, 0x10);
  rec.SetWord(Ofs::ChgPrtValid, 1);
  // Slot 2 stays empty between the two printers, so that closing the gap on store can be seen.
  rec.SetText(xcv::ChgPrtOfs(1), Width::ChgPrtSlot, u"Printer A");
  rec.SetText(xcv::ChgPrtOfs(3), Width::ChgPrtSlot, u"Printer C");
  return rec;
}

TEST(OperationPage, DisplaysTheRecordAndStoresItBack) {
  PortUiRecord rec = OperationRecord();
  Harness<OperationPage> h(rec, Op::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  const Controls& c = h.page.Ctl();
  // Creating the page leaves a bit in the record's result flags, where other users of the record
  // can see that the page was created.
  EXPECT_NE(rec.Word(Ofs::ResultFlags) & SheetBit::OperationCreated, 0u);
  EXPECT_EQ(c.Text(Op::kFolder), u"C:\\KTR\\work");
  EXPECT_EQ(c.Find(Op::kFolder)->maxLength, 200);
  EXPECT_EQ(c.Text(Op::kWatch), u"600");
  EXPECT_EQ(c.Text(Op::kPort), u"9314");
  EXPECT_TRUE(c.Find(Op::kWatchMark)->visible);
  EXPECT_FALSE(c.Find(Op::kPortMark)->visible);
  EXPECT_EQ(c.Find(Op::kList)->items, (std::vector<std::u16string>{u"Printer A", u"Printer C"}));
  EXPECT_TRUE(c.Checked(Op::kKeep));
  EXPECT_FALSE(c.Find(Op::kDelete)->enabled);
  EXPECT_FALSE(c.Find(Op::kRestoreAddress)->enabled) << "no changed address without a monitor";
  // The keep box is stored as 1 when checked and 2 when not, so clearing it must change the 1 of
  // the record into 2.
  h.page.Ctl()[Op::kKeep].checked = false;
  h.page.Ctl()[Op::kFolder].text = u"C:\\KTR\\work. .";
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Text(xcv::ChgPrtOfs(2), Width::ChgPrtSlot), u"Printer C") << "filled from the front";
  EXPECT_TRUE(rec.Text(xcv::ChgPrtOfs(3), Width::ChgPrtSlot).empty());
  EXPECT_EQ(rec.Word(Ofs::ChgPrtValid), 2u);
  // "C:\KTR\work. ." is trimmed to the folder already in the record. The comparison is made after
  // trimming, so the folder does not count as changed.
  EXPECT_EQ(rec.Text(Ofs::SpoolDir, Width::SpoolDir), u"C:\\KTR\\work");
  EXPECT_EQ(rec.Word(Ofs::ResultFlags) & SheetBit::FolderChanged, 0u) << "trailing periods and blanks are dropped";
}

TEST(OperationPage, WatchTimeAndPortLimits) {
  // The rows lie just outside the limits: 59 and 7201 for the watch time, 5000 and 32768 for the
  // port. 7200 and 5001, tried after the loop, are inside.
  struct Case {
    int edit;
    std::u16string text;
    const char* message;
  } cases[] = {
      {Op::kWatch, u"59", OpText::kWatch},  {Op::kWatch, u"7201", OpText::kWatch}, {Op::kWatch, u"", OpText::kWatch},
      {Op::kPort, u"5000", OpText::kPort},  {Op::kPort, u"32768", OpText::kPort},  {Op::kPort, u"-1", OpText::kPort},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = OperationRecord();
    Harness<OperationPage> h(rec, Op::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    h.page.Ctl()[k.edit].text = k.text;
    EXPECT_EQ(h.page.Check(CheckMode::Leave), std::optional<int>(k.edit)) << Utf8(k.text);
    EXPECT_EQ(h.boxes.Texts(), std::vector<std::string>{k.message});
  }
  PortUiRecord rec = OperationRecord();
  Harness<OperationPage> h(rec, Op::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  h.page.Ctl()[Op::kWatch].text = u"7200";
  h.page.Ctl()[Op::kPort].text = u"5001";
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::ResetTime), 7200u);
  EXPECT_EQ(rec.Word(Ofs::PortNumber), 5001u);
}

TEST(OperationPage, RecoveryFolderChecks) {
  namespace fs = std::filesystem;
  // The drive and its backslash take three characters, so 137 more make 140 and 197 more make 200,
  // the two folder limits.
  const std::u16string deep = u"C:\\" + std::u16string(137, u'd');  // 140 characters
  const std::u16string deep200 = u"C:\\" + std::u16string(197, u'e');
  // All four folders are made, the ones that are one character too long as well. Length is then
  // the only reason left for a refusal.
  for (const std::u16string& f : {deep, deep + u"x", deep200, deep200 + u"x"})
    fs::create_directories(ktr::MapWindowsPath(std::u16string_view(f)));
  // A path without a drive is refused like a missing folder. The same folder of 141 characters is
  // refused on a cluster monitor and taken elsewhere, where the limit is 200.
  struct Case {
    DWORD flags;
    std::u16string folder;
    const char* message;  // null: accepted
  } cases[] = {
      {0, u"", OpText::kFolder},
      {0, u"C:\\KTR\\missing", OpText::kFolder},
      {0, u"KTR\\work", OpText::kFolder},
      {UiFlag::Cluster, deep, nullptr},
      {UiFlag::Cluster, deep + u"x", OpText::kTooLong140},
      {0, deep + u"x", nullptr},
      {0, deep200, nullptr},
      {0, deep200 + u"x", OpText::kTooLong200},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = OperationRecord();
    rec.SetWord(Ofs::StatusFlags, k.flags);
    Harness<OperationPage> h(rec, Op::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    h.page.Ctl()[Op::kFolder].text = k.folder;
    const auto result = h.page.Check(CheckMode::Leave);
    if (k.message) {
      EXPECT_EQ(result, std::optional<int>(Op::kFolder)) << Utf8(k.folder);
      EXPECT_EQ(h.boxes.Texts(), std::vector<std::string>{k.message});
    } else {
      EXPECT_EQ(result, std::nullopt) << Utf8(k.folder) << (h.boxes.shown.empty() ? "" : h.boxes.shown[0].text);
      EXPECT_EQ(rec.Text(Ofs::SpoolDir, Width::SpoolDir), k.folder);
      // The folder differs from the record's C:\KTR\work, so storing it also sets the changed bit.
      // The drive questions on OK depend on that bit.
      EXPECT_NE(rec.Word(Ofs::ResultFlags) & SheetBit::FolderChanged, 0u);
    }
  }
}

TEST(OperationPage, NetworkAndRootFoldersDrawAQuestionOnOk) {
  namespace fs = std::filesystem;
  // The shared folder must exist, or the page would be refused as a wrong folder before any
  // question came up.
  fs::create_directories(ktr::MapWindowsPath(std::u16string_view(u"\\\\files\\share\\work")));
  PortUiRecord rec = OperationRecord();
  rec.SetWord(Ofs::Operation, 0);  // a new port: OK writes nothing
  rec.SetWord(Ofs::StatusFlags, UiFlag::DriveRootQuestion);
  Harness<OperationPage> h(rec, Op::kTemplateFull);
  // Load with the display mode is used in place of Create, because creating the page of a new port
  // asks the monitor, and this record has no connection to one.
  ASSERT_TRUE(h.page.Load(LoadMode::Display));
  h.page.Ctl()[Op::kFolder].text = u"\\\\files\\share\\work";
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt) << "leaving asks nothing";
  EXPECT_TRUE(h.boxes.shown.empty());
  h.boxes.answers = {BoxAnswer::No};
  // The earlier Check marked the folder as changed, and OK now asks about it. No makes Ok return
  // false, and the focus it wants is fetched separately with TakeFocus.
  EXPECT_FALSE(h.page.Ok());
  ASSERT_EQ(h.boxes.Texts(), std::vector<std::string>{OpText::kNotLocalDisk});
  EXPECT_EQ(h.boxes.shown[0].icon, BoxIcon::Warning);
  EXPECT_EQ(h.page.TakeFocus(), Op::kFolder) << "the sheet stays with the folder focused";
  // Yes: asked once only, although the path is remote as well.
  h.boxes.answers = {BoxAnswer::Yes};
  EXPECT_TRUE(h.page.Ok());
  // The count covers both attempts: one box for the No before and one for this Yes.
  EXPECT_EQ(h.boxes.shown.size(), 2u);
  EXPECT_EQ(rec.Word(Ofs::FillMode), 1u);
  EXPECT_EQ(rec.Word(Ofs::ResultFlags) & SheetBit::TopByte, 0u);

  // A drive root on this computer draws the other question.
  rec.SetText(Ofs::SpoolDir, Width::SpoolDir, u"C:\\KTR\\work");
  h.page.Ctl()[Op::kFolder].text = u"C:\\";
  // The record was set back to the work folder just before, so the root counts as a change once
  // more and OK has something to ask about.
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  h.boxes.answers = {BoxAnswer::No};
  EXPECT_FALSE(h.page.Ok());
  EXPECT_EQ(h.boxes.shown.back().text, OpText::kNotLocalFolder);
  // A CD-ROM drive never serves.
  SetDriveTypeHook([](std::u16string_view) { return DriveType::CdRom; });
  // This drive type is refused with an error at once; there is no question whose answer could let
  // it pass.
  EXPECT_FALSE(h.page.Ok());
  EXPECT_EQ(h.boxes.shown.back().text, OpText::kFolder);
  // The hook is global to the process and must be removed, or later tests would see a CD-ROM in
  // every drive. Nothing between setting and removing it may leave the test early, which is why
  // the checks there are EXPECT and not ASSERT.
  SetDriveTypeHook(nullptr);
}

TEST(OperationPage, FallbackPrintersAndTheRemoteMonitor) {
  PortUiRecord rec = OperationRecord();
  Harness<OperationPage> h(rec, Op::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  Controls& c = h.page.Ctl();
  // The list starts with two printers. "printer a" is already there in other letter case and the
  // empty name is refused, so P3 to P8 fill it to eight and P9 is one too many. That gives three
  // messages, in this order.
  for (const char16_t* name : {u"printer a", u"", u"P3", u"P4", u"P5", u"P6", u"P7", u"P8", u"P9"}) {
    c[Op::kPrinters].text = name;
    h.page.Command(Op::kAdd);
  }
  EXPECT_EQ(h.boxes.Texts(), (std::vector<std::string>{OpText::kPrinterListed, OpText::kPrinterEmpty,
                                                       OpText::kPrintersFull}));
  EXPECT_EQ(c.Find(Op::kList)->items.size(), 8u);
  EXPECT_EQ(c.Text(Op::kPrinters), u"P9") << "a refused name stays to be mended";
  ASSERT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Text(xcv::ChgPrtOfs(8), Width::ChgPrtSlot), u"P8");
  // "元に戻す(&V)" asks the monitor to return to the configured address.
  c[Op::kRestoreAddress].enabled = true;
  h.page.Command(Op::kRestoreAddress);
  EXPECT_NE(rec.Word(Ofs::ChangeMaskB) & xcv::MaskB::DeleteChangedAddress, 0u);
  EXPECT_FALSE(c.Find(Op::kRestoreAddress)->enabled);

  // A monitor on another computer: the folder is neither checked nor changed.
  PortUiRecord remote = OperationRecord();
  remote.SetWord(Ofs::StatusFlags, UiFlag::RemoteMonitor);
  remote.SetText(Ofs::SpoolDir, Width::SpoolDir, u"D:\\there");
  Harness<OperationPage> hr(remote, Op::kTemplateFull);
  ASSERT_TRUE(hr.page.Create());
  EXPECT_FALSE(hr.page.Ctl().Find(Op::kFolder)->enabled);
  EXPECT_FALSE(hr.page.Ctl().Find(Op::kList)->enabled);
  // An empty folder would be refused on a local monitor. Here even the check for OK passes, and
  // the folder in the record stays.
  hr.page.Ctl()[Op::kFolder].text = u"";
  EXPECT_EQ(hr.page.Check(CheckMode::Ok), std::nullopt);
  EXPECT_EQ(remote.Text(Ofs::SpoolDir, Width::SpoolDir), u"D:\\there");
}

TEST(OperationPage, LocalKindHasTheFolderOnly) {
  PortUiRecord rec = OperationRecord();
  rec.SetKind(static_cast<WORD>(PortKind::Local));
  rec.SetWord(Ofs::ResetTime, 1);  // out of range, never looked at
  Harness<OperationPage> h(rec, Op::kTemplateLocal);
  ASSERT_TRUE(h.page.Create());
  // Either form is accepted: a template without the printer list, or one whose list was never
  // filled.
  EXPECT_TRUE(h.page.Ctl().Find(Op::kPrinters) == nullptr || h.page.Ctl().Find(Op::kPrinters)->items.empty());
  EXPECT_EQ(h.page.Check(CheckMode::Leave), std::nullopt);
  EXPECT_EQ(rec.Word(Ofs::ResetTime), 1u);
}

TEST(OperationPage, BrowsedFolders) {
  namespace fs = std::filesystem;
  const fs::path root = ktr::SystemRoot();
  EXPECT_EQ(WindowsFolderOf(root / "drives" / "c" / "KTR" / "work"), u"C:\\KTR\\work");
  EXPECT_EQ(WindowsFolderOf(root / "drives" / "d"), u"D:\\");
  EXPECT_EQ(WindowsFolderOf(root / "unc" / "files" / "share" / "x"), u"\\\\files\\share\\x");
  EXPECT_EQ(WindowsFolderOf(root / "unc" / "files"), u"");
  EXPECT_EQ(WindowsFolderOf("/tmp"), u"");

  // What the dialog's choice may be: a place the monitor can write to, and
  // within the folder limit (140 on a cluster monitor, else 200).
  const std::u16string long200 = u"C:\\" + std::u16string(197, u'l');
  struct Case {
    DWORD flags;
    std::u16string folder;
    std::optional<DriveType> drive;  // the drive's type, when not the real one
    const char* message;             // null: taken into the edit
  } cases[] = {
      {0, u"", std::nullopt, OpText::kCannotCreate},
      {0, u"C:\\KTR", std::nullopt, nullptr},
      {0, u"\\\\files\\share\\x", std::nullopt, nullptr},
      {0, u"E:\\disc", DriveType::CdRom, OpText::kCannotCreate},
      {0, u"E:\\what", DriveType::Unknown, OpText::kCannotCreate},
      {0, u"F:\\stick", DriveType::Removable, nullptr},
      {0, long200, std::nullopt, nullptr},
      {0, long200 + u"l", std::nullopt, OpText::kTooLong200},
      {UiFlag::Cluster, long200.substr(0, 140), std::nullopt, nullptr},
      {UiFlag::Cluster, long200.substr(0, 141), std::nullopt, OpText::kTooLong140},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = OperationRecord();
    rec.SetWord(Ofs::StatusFlags, k.flags);
    Harness<OperationPage> h(rec, Op::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    // The hook copies the type by value and is taken away right after the call, before the results
    // are compared, so a row without a type sees the real drives.
    if (k.drive) SetDriveTypeHook([t = *k.drive](std::u16string_view) { return t; });
    const std::optional<std::string> refused = h.page.TakeBrowsedFolder(k.folder);
    SetDriveTypeHook(nullptr);
    if (k.message) {
      EXPECT_EQ(refused, std::optional<std::string>(k.message)) << Utf8(k.folder);
      EXPECT_EQ(h.page.Ctl().Text(Op::kFolder), u"C:\\KTR\\work") << "a refused folder leaves the edit alone";
    } else {
      EXPECT_EQ(refused, std::nullopt) << Utf8(k.folder);
      EXPECT_EQ(h.page.Ctl().Text(Op::kFolder), k.folder);
    }
  }

  // "参照(&U)...": the dialog's folder of this computer as the monitor reads it.
  PortUiRecord rec = OperationRecord();
  Harness<OperationPage> h(rec, Op::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  std::string title;
  fs::path started;
  // The chooser below captures this variable by reference. Assigning a new path later changes what
  // the same chooser returns at the next press.
  fs::path answer = ktr::DrivesDir() / "c" / "KTR" / "work";
  SetFolderChooser([&](const char* t, const fs::path& start) -> std::optional<fs::path> {
    title = t;
    started = start;
    return answer;
  });
  h.page.Command(Op::kBrowse);
  EXPECT_EQ(title, OpText::kBrowseTitle);
  EXPECT_EQ(started, ktr::DrivesDir()) << "the dialog starts at the computer's drives";
  EXPECT_EQ(h.page.Ctl().Text(Op::kFolder), u"C:\\KTR\\work");
  EXPECT_TRUE(h.boxes.shown.empty());
  // A place outside the drives: refused with a beep, the browse button focused.
  answer = "/tmp";
  // "/tmp" has no Windows name, so the page gets an empty folder and refuses it as in the first
  // row of the table above.
  h.page.Command(Op::kBrowse);
  EXPECT_EQ(h.boxes.Texts(), std::vector<std::string>{OpText::kCannotCreate});
  EXPECT_EQ(h.boxes.beeps, 1);
  EXPECT_EQ(h.page.TakeFocus(), Op::kBrowse);
  // A chooser that returns no path stands for a cancelled dialog, which differs from a bad choice:
  // no box, no beep and no wish for the focus. The count of one box is the refusal before.
  SetFolderChooser([](const char*, const fs::path&) { return std::optional<fs::path>(); });
  h.page.Command(Op::kBrowse);
  EXPECT_EQ(h.page.Ctl().Text(Op::kFolder), u"C:\\KTR\\work") << "cancelled: nothing changes";
  EXPECT_EQ(h.boxes.shown.size(), 1u);
  EXPECT_EQ(h.page.TakeFocus(), 0);
  SetFolderChooser(nullptr);
}

// The browse button without a folder dialog to show, or without the drives
// folder to start it from: the failure box with its detail code.
TEST(OperationPage, BrowseFailsVisiblyWithoutADialogOrTheDrives) {
  namespace fs = std::filesystem;
  PortUiRecord rec = OperationRecord();
  Harness<OperationPage> h(rec, Op::kTemplateFull);
  ASSERT_TRUE(h.page.Create());
  const std::string failure =
      "表示情報獲得処理中に異常が発生しました。\n当メッセージと操作内容を記録した後、システム管理者に連絡してください。\n";
  SetFolderChooser(nullptr);
  h.page.Command(Op::kBrowse);
  // The detail code tells the two failures apart: 401 when there is no dialog to show, 402 when
  // the drives folder cannot be had.
  EXPECT_EQ(h.boxes.Texts(), std::vector<std::string>{failure + "（詳細コード：401-0）"});
  EXPECT_EQ(h.boxes.shown[0].icon, BoxIcon::Error);
  EXPECT_EQ(h.boxes.beeps, 1);
  EXPECT_EQ(h.page.TakeFocus(), Op::kBrowse);

  // A system root whose drives folder cannot be made (a file in its place).
  const std::string saved = std::getenv("KTR_ROOT") ? std::getenv("KTR_ROOT") : "";
  const fs::path other = ktr::SystemRoot() / "nodrives";
  // The new root gets a regular file named "drives", so a folder of that name can be neither found
  // nor made there.
  fs::create_directories(other);
  { std::ofstream(other / "drives") << "not a folder"; }
  bool asked = false;
  SetFolderChooser([&](const char*, const fs::path&) {
    asked = true;
    return std::optional<fs::path>();
  });
  // The root is changed after the page was created, and the page still notices: it looks up the
  // drives folder when the button is pressed, not earlier.
  setenv("KTR_ROOT", other.c_str(), 1);
  h.page.Command(Op::kBrowse);
  setenv("KTR_ROOT", saved.c_str(), 1);
  SetFolderChooser(nullptr);
  EXPECT_FALSE(asked) << "no dialog without its starting place";
  EXPECT_EQ(h.boxes.shown.back().text, failure + "（詳細コード：402-0）");
  EXPECT_EQ(h.page.TakeFocus(), Op::kBrowse);
  EXPECT_EQ(h.page.Ctl().Text(Op::kFolder), u"C:\\KTR\\work");
}

// The drive type decides what is asked on OK once the folder was changed.
TEST(OperationPage, RecoveryFolderDriveQuestionsOnOk) {
  struct Case {
    const char* what;
    DWORD flags;
    std::u16string folder;
    std::optional<DriveType> drive;  // the drive's type, when not the real one
    std::vector<BoxAnswer> answers;
    std::vector<std::string> asked;  // the boxes in order
    bool accepted;
  } cases[] = {
      {"removable, No", 0, u"C:\\KTR\\work", DriveType::Removable, {BoxAnswer::No}, {OpText::kNotLocalDisk}, false},
      {"removable, Yes", 0, u"C:\\KTR\\work", DriveType::Removable, {BoxAnswer::Yes}, {OpText::kNotLocalDisk}, true},
      {"CD-ROM", 0, u"C:\\KTR\\work", DriveType::CdRom, {}, {OpText::kFolder}, false},
      {"unknown", 0, u"C:\\KTR\\work", DriveType::Unknown, {}, {OpText::kFolder}, false},
      {"a fixed disk", UiFlag::DriveRootQuestion, u"C:\\KTR\\work", std::nullopt, {}, {}, true},
      {"a fixed root", UiFlag::DriveRootQuestion, u"C:\\ .", std::nullopt, {BoxAnswer::Yes}, {OpText::kNotLocalFolder},
       true},
      {"a root, not asked", 0, u"C:\\", std::nullopt, {}, {}, true},
      // A drive without a root is no unknown drive: its root is asked about
      // like any other, and then it does not exist.
      {"no root, Yes", UiFlag::DriveRootQuestion, u"Z:\\", std::nullopt, {BoxAnswer::Yes},
       {OpText::kNotLocalFolder, OpText::kFolder}, false},
      {"no root, No", UiFlag::DriveRootQuestion, u"Z:\\", std::nullopt, {BoxAnswer::No}, {OpText::kNotLocalFolder},
       false},
      {"no root, a folder", UiFlag::DriveRootQuestion, u"Z:\\work", std::nullopt, {}, {OpText::kFolder}, false},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = OperationRecord();
    rec.SetWord(Ofs::StatusFlags, k.flags);
    Harness<OperationPage> h(rec, Op::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    // CheckRecoveryFolder is called directly, without a Check that would have stored a new folder.
    // The changed bit must be set by hand, since the questions are asked only for a changed
    // folder.
    rec.Or(Ofs::ResultFlags, SheetBit::FolderChanged);
    h.boxes.answers.assign(k.answers.begin(), k.answers.end());
    if (k.drive) SetDriveTypeHook([t = *k.drive](std::u16string_view) { return t; });
    const bool accepted = h.page.CheckRecoveryFolder(k.folder, CheckMode::Ok);
    SetDriveTypeHook(nullptr);
    EXPECT_EQ(accepted, k.accepted) << k.what;
    EXPECT_EQ(h.boxes.Texts(), k.asked) << k.what;
    for (const auto& box : h.boxes.shown) {
      if (box.buttons == BoxButtons::YesNo) {
        EXPECT_EQ(box.icon, BoxIcon::Warning) << k.what;
      }
    }
    // Leaving the page asks nothing.
    h.boxes.shown.clear();
    // The boxes of the first call are cleared beforehand. Leaving may still refuse a folder with
    // an OK box, so only the kind of box is checked, not that there is none.
    h.page.CheckRecoveryFolder(k.folder, CheckMode::Leave);
    for (const auto& box : h.boxes.shown) EXPECT_EQ(box.buttons, BoxButtons::Ok) << k.what;
  }
}

// Creation by the port's state: which load runs, what a failed one does, and
// the folder edit's limit.
TEST(OperationPage, CreationByThePortsState) {
  // A new port whose page was asked to reload (restore all came first)
  // shows the record as it is: the monitor is not asked (this record has no
  // connection, and a query would fail).
  PortUiRecord reloaded = Record(false);
  reloaded.SetText(Ofs::SpoolDir, Width::SpoolDir, u"C:\\KTR\\restored");
  reloaded.SetWord(Ofs::ResetTime, 300);
  // The reload bit is what sets this page apart from the fresh one below: both are new ports
  // without a connection, but only the one without the bit asks the monitor.
  reloaded.Or(Ofs::ResultFlags, ReloadBit(kOperationPage));
  Harness<OperationPage> hr(reloaded, Op::kTemplateFull);
  ASSERT_TRUE(hr.page.Create());
  EXPECT_TRUE(hr.boxes.shown.empty()) << hr.boxes.shown[0].text;
  EXPECT_EQ(hr.page.Ctl().Text(Op::kFolder), u"C:\\KTR\\restored");
  EXPECT_EQ(hr.page.Ctl().Text(Op::kWatch), u"300");
  EXPECT_EQ(hr.sheet.cancels, 0);

  // A new port's first display asks the monitor; when that fails, its
  // message has been shown, the folder is displayed and Cancel is pressed.
  PortUiRecord fresh = Record(false);
  fresh.SetText(Ofs::SpoolDir, Width::SpoolDir, u"C:\\KTR\\before");
  Harness<OperationPage> hf(fresh, Op::kTemplateFull);
  // Create returns false after the failed query and has already pressed Cancel on the sheet, once.
  EXPECT_FALSE(hf.page.Create());
  EXPECT_EQ(hf.sheet.cancels, 1);
  EXPECT_EQ(hf.page.Ctl().Text(Op::kFolder), u"C:\\KTR\\before");

  // The folder edit takes the folder limit once the loaded folder fits it.
  struct Case {
    DWORD flags;
    std::size_t folderChars;
    // A folder longer than the limit gets a length of 220 instead: 141 characters on a cluster
    // monitor or 201 elsewhere. At exactly 140 or 200 the limit itself applies.
    int maxLength;
  } cases[] = {
      {0, 11, 200}, {UiFlag::Cluster, 11, 140}, {UiFlag::Cluster, 140, 140}, {UiFlag::Cluster, 141, 220},
      {0, 200, 200}, {0, 201, 220},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = OperationRecord();
    rec.SetWord(Ofs::StatusFlags, k.flags);
    // Three characters are taken off for "C:\", so the whole path has the length given in the row.
    // These folders are not made, as displaying a folder does not need it to exist.
    rec.SetText(Ofs::SpoolDir, Width::SpoolDir, u"C:\\" + std::u16string(k.folderChars - 3, u'f'));
    Harness<OperationPage> h(rec, Op::kTemplateFull);
    ASSERT_TRUE(h.page.Create());
    EXPECT_EQ(h.page.Ctl().Find(Op::kFolder)->maxLength, k.maxLength) << k.flags << " " << k.folderChars;
  }
}

// OK after "全体を標準に戻す(&R)" on the first page: the page shows the record
// the restore put there before it is checked, so that what the user had
// typed on it before does not hold the sheet.
TEST(OperationPage, OkShowsAReloadedRecordFirst) {
  PortUiRecord rec = OperationRecord();
  rec.SetWord(Ofs::Operation, 0);  // a new port: OK writes nothing
  Harness<OperationPage> h(rec, Op::kTemplateFull);
  ASSERT_TRUE(h.page.Load(LoadMode::Display));
  // 59 is below the limit of 60. If OK checked the controls before reloading them, this edit would
  // be refused; the reload replaces it with the record's 300 first.
  h.page.Ctl()[Op::kWatch].text = u"59";
  rec.SetWord(Ofs::ResetTime, 300);
  rec.Or(Ofs::ResultFlags, ReloadBit(kOperationPage));
  ASSERT_TRUE(h.page.Ok()) << (h.boxes.shown.empty() ? "" : h.boxes.shown[0].text);
  EXPECT_TRUE(h.boxes.shown.empty());
  EXPECT_EQ(h.page.Ctl().Text(Op::kWatch), u"300");
  EXPECT_EQ(rec.Word(Ofs::ResetTime), 300u);
  // A successful OK clears the top byte, the reload bit with it. The next OK therefore takes the
  // edits as they stand, and the 59 typed again is refused.
  EXPECT_EQ(rec.Word(Ofs::ResultFlags) & SheetBit::TopByte, 0u);
  EXPECT_EQ(rec.Word(Ofs::FillMode), 1u);
  // Without the bit the same edit is refused and OK keeps the sheet.
  h.page.Ctl()[Op::kWatch].text = u"59";
  EXPECT_FALSE(h.page.Ok());
  EXPECT_EQ(h.boxes.Texts(), std::vector<std::string>{OpText::kWatch});
  EXPECT_EQ(h.page.TakeFocus(), Op::kWatch);
}

// "標準に戻す(&X)" of the two pages that ask the monitor for their defaults:
// a failed query has shown its message and presses the sheet's Cancel.
TEST(PageRestore, AFailedQueryPressesCancel) {
  // The pages are made through their factory functions and used through PageRules, so one loop can
  // serve both page types.
  struct Case {
    const char* page;
    std::unique_ptr<PageRules> (*make)(PageEnv);
    int templateId, restore;
  } cases[] = {
      {"operation", &MakeOperationPage, Op::kTemplateFull, Op::kRestore},
      {"message", &MakeMessagePage, Msg::kTemplate, Msg::kRestore},
  };
  for (const Case& k : cases) {
    // For an existing port Create shows the record and asks nothing, so the page opens without a
    // connection. The query, and with it the failure, comes only with the restore button.
    PortUiRecord rec = OperationRecord();  // an existing port without a connection
    // The boxes and the sheet are declared before the page that uses them, so they are destroyed
    // after it.
    test::RecordingBoxes boxes;
    test::RecordingSheet sheet;
    std::unique_ptr<PageRules> page = k.make(PageEnv{rec, boxes, sheet, k.templateId});
    ASSERT_TRUE(page->Create()) << k.page;
    ASSERT_TRUE(boxes.shown.empty()) << k.page;
    int focus = page->Press(k.restore);
    // A page can name the control to focus in two ways, by the result of Press or by a request
    // kept for TakeFocus. A request that is not 0 takes precedence.
    if (const int asked = page->TakeFocus()) focus = asked;
    EXPECT_EQ(sheet.cancels, 1) << k.page;
    EXPECT_EQ(focus, 0) << k.page << ": the sheet goes; nothing is focused";
    ASSERT_EQ(boxes.shown.size(), 1u) << k.page;
    // Only the start of the message is compared: rfind with position 0 gives 0 exactly when the
    // text begins with it. What follows the first sentence is left open.
    EXPECT_EQ(boxes.shown[0].text.rfind("ポートの操作中に異常が発生しました。", 0), 0u) << boxes.shown[0].text;

    // A new port's page asks at once when it is created: the same.
    PortUiRecord fresh = Record(false);
    test::RecordingBoxes freshBoxes;
    test::RecordingSheet freshSheet;
    std::unique_ptr<PageRules> created = k.make(PageEnv{fresh, freshBoxes, freshSheet, k.templateId});
    EXPECT_FALSE(created->Create()) << k.page;
    EXPECT_EQ(freshSheet.cancels, 1) << k.page;
    EXPECT_EQ(freshBoxes.shown.size(), 1u) << k.page;
  }
}

// "標準に戻す(&X)" of the pages whose defaults are their own: the record and
// the controls get them back and the focus stays on the button.
TEST(PageRestore, ThePagesOwnDefaultsComeBack) {
  // Each row names one word of the record, a valid value that is not the default, and the default
  // that must come back. An empty shown text means that the control is a radio button to be
  // checked, not an edit whose text is compared.
  struct Case {
    const char* page;
    std::unique_ptr<PageRules> (*make)(PageEnv);
    int templateId, restore;
    std::size_t ofs;
    DWORD spoiled, restored;
    int control;  // shows the restored value
    std::u16string shown;
  } cases[] = {
      {"paper", &MakePaperPage, Paper::kTemplateFull, Paper::kRestore, Ofs::FormCode, 4, 3, Paper::kNever, u""},
      {"retry", &MakeRetryPage, Retry::kTemplateFull, Retry::kRestore, Ofs::ExAutoRetry3000Interval, 60, 300,
       Retry::kInterval2, u"300"},
      {"maintenance", &MakeMaintenancePage, Maint::kTemplate, Maint::kRestore, Ofs::TrcSize, 99, 5120,
       Maint::kTraceSize, u"5120"},
      {"specific", &MakeSpecificPage, Spec::kTemplateFull, Spec::kRestore, Ofs::PrtRelsDelayTime, 30, 0, Spec::kDelay,
       u"0"},
  };
  for (const Case& k : cases) {
    PortUiRecord rec = OperationRecord();
    rec.SetWord(k.ofs, k.spoiled);
    // The exempt names are cut to a single one, so that the paper page's restore has a list to
    // refill from one name to twelve. For the other pages the field has no bearing on what is
    // checked.
    rec.SetText(Ofs::FormChk, Width::FormChk, u"A4");
    test::RecordingBoxes boxes;
    test::RecordingSheet sheet;
    std::unique_ptr<PageRules> page = k.make(PageEnv{rec, boxes, sheet, k.templateId});
    ASSERT_TRUE(page->Create()) << k.page;
    int focus = page->Press(k.restore);
    if (const int asked = page->TakeFocus()) focus = asked;
    EXPECT_EQ(focus, k.restore) << k.page;
    // The word is read right after the press, without a Check in between, so the restore itself
    // must write to the record.
    EXPECT_EQ(rec.Word(k.ofs), k.restored) << k.page;
    if (k.shown.empty()) {
      EXPECT_TRUE(page->Ctl().Checked(k.control)) << k.page;
    } else {
      EXPECT_EQ(page->Ctl().Text(k.control), k.shown) << k.page;
    }
    EXPECT_EQ(sheet.cancels, 0);
    EXPECT_TRUE(boxes.shown.empty()) << k.page;
    // The factory function's address picks out the paper row, the only one whose defaults include
    // a list.
    if (k.make == &MakePaperPage) {
      EXPECT_EQ(rec.Text(Ofs::FormChk, Width::FormChk), MsgText::kDefaultFormChk);
      EXPECT_EQ(page->Ctl().Find(Paper::kList)->items.size(), 12u) << "the list is refilled";
    }
  }
}

}  // namespace
}  // namespace ktrmonui::pages
