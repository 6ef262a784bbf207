/*
 * Moves log settings and port-specific settings between the shared PortUiRecord and the controls
 * of two property pages. Create sets text limits, fills lists and hides what the port kind lacks
 * before handing on to PageRules::Create; Load fills the controls from the record, first writing
 * defaults into it in Defaults mode. Changed keeps the enabled state in step with the user's
 * choices, and Check writes the controls back or refuses a bad number. The log page runs over a
 * table of three Log rows, while the specific page branches on port kind, template and record
 * version. Check writes as it goes, so a refusal leaves the earlier fields already stored.
 */
#include "MonEnv/ktrmonui/pages/maintenance_pages.h"

#include "MonEnv/ktrmonui/pages/page_defaults.h"
#include "MonEnv/ktrmonui/pages/page_util.h"

namespace ktrmonui::pages {

namespace {

// Values of a log's on/off word. Detail is a third state that implies on, so the page splits it
// into the "on" radio plus a check box, and Check joins them again.
constexpr DWORD kLogOn = 1, kLogOff = 2, kLogDetail = 3;

// One log's controls, record fields, limit, default size and message.
struct Log {
  // Control ids. A detail of 0 means the log has no detail box, and code must test for that before
  // using it as an id.
  int on, off, detail, size, upDown;
  std::size_t onOfs, sizeOfs;
  // The limit is the highest size accepted, with 1 as the lowest; defaultSize has to lie within
  // that range, because Changed uses it to replace a bad entry.
  DWORD limit, defaultSize;
  const char* message;
};
constexpr Log kTrace{Maint::kTraceOn, Maint::kTraceOff, Maint::kTraceDetail, Maint::kTraceSize, Maint::kTraceUpDown,
                     Ofs::TrcOn, Ofs::TrcSize, 2097152, 5120, MaintText::kTraceSize};
constexpr Log kMessage{Maint::kMsgOn, Maint::kMsgOff, Maint::kMsgDetail, Maint::kMsgSize, Maint::kMsgUpDown,
                       Ofs::MsgLogOn, Ofs::MsgLogSize, 10240, 512, MaintText::kMsgSize};
// The job log has no detail level, hence the 0, so Check can store just 1 or 2 for it.
constexpr Log kJob{Maint::kJobOn, Maint::kJobOff, 0, Maint::kJobSize, Maint::kJobUpDown,
                   Ofs::JobLogOn, Ofs::JobLogSize, 10240, 512, MaintText::kJobSize};
// Load, Changed and Check walk this table. Its order also decides which bad size is reported
// first: trace, then message, then job.
constexpr const Log* kLogs[] = {&kTrace, &kMessage, &kJob};

// The up-down control follows its size field, so a disabled size cannot be changed through the
// arrows.
void EnableSize(Controls& c, const Log& log, bool on) {
  c[log.size].enabled = c[log.upDown].enabled = on;
  if (log.detail) c[log.detail].enabled = on;
}

}  // namespace

// The trace log starts off while the other two start on; sizes come from the table, 5120 for trace
// and 512 for the others.
void SetMaintenanceDefaults(PortUiRecord& rec) {
  rec.SetWord(Ofs::TrcOn, kLogOff);
  rec.SetWord(Ofs::MsgLogOn, kLogOn);
  rec.SetWord(Ofs::JobLogOn, kLogOn);
  for (const Log* log : kLogs) rec.SetWord(log->sizeOfs, log->defaultSize);
}

void SetSpecificDefaults(PortUiRecord& rec) {
  rec.SetWord(Ofs::PrtRelsDelayTime, 0);
  rec.SetWord(Ofs::BannerPrint, 0);
  // The banner paper fields are written just for monitors above kVersion14; for others this part
  // of the record is left untouched.
  if (rec.monitorVersion > kVersion14) {
    rec.SetWord(Ofs::BannerPaperSetting, 0);
    rec.SetText(Ofs::BannerPaperSize, Width::BannerPaperSize, u"A4");
    rec.SetWord(Ofs::BannerPaperOrientation, 0);
    rec.SetWord(Ofs::BannerPaperFeed, 0);
  }
  rec.SetWord(Ofs::JobAttribute, 1);
}

// ---- the maintenance page -------------------------------------------------

bool MaintenancePage::Create() {
  Controls& c = Ctl();
  // The lengths fit the digits of the limits: 2097152 has seven, 10240 has five. The range itself
  // is still tested in Check, since 9999999 also fits in seven.
  c[Maint::kTraceSize].maxLength = 7;
  c[Maint::kMsgSize].maxLength = 5;
  c[Maint::kJobSize].maxLength = 5;
  return PageRules::Create();
}

bool MaintenancePage::Load(LoadMode mode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  if (mode == LoadMode::Defaults) SetMaintenanceDefaults(rec);
  const DWORD trc = rec.Word(Ofs::TrcOn);
  // Detail counts as on here. A word outside 1 to 3 shows the trace log as off.
  c.CheckRadio({Maint::kTraceOn, Maint::kTraceOff}, trc == kLogOn || trc == kLogDetail ? Maint::kTraceOn : Maint::kTraceOff);
  c[Maint::kTraceDetail].checked = trc == kLogDetail;
  EnableSize(c, kTrace, trc != kLogOff);
  const DWORD msg = rec.Word(Ofs::MsgLogOn);
  // Unlike the trace log, an unknown word shows as on here, because kLogOff alone selects the off
  // radio.
  c.CheckRadio({Maint::kMsgOn, Maint::kMsgOff}, msg == kLogOff ? Maint::kMsgOff : Maint::kMsgOn);
  c[Maint::kMsgDetail].checked = msg == kLogDetail;
  EnableSize(c, kMessage, msg != kLogOff);
  const DWORD job = rec.Word(Ofs::JobLogOn);
  // The job log has no detail state, so a stored 3 shows as off, and its size field is disabled to
  // match.
  c.CheckRadio({Maint::kJobOn, Maint::kJobOff}, job == kLogOn ? Maint::kJobOn : Maint::kJobOff);
  EnableSize(c, kJob, job == kLogOn);
  for (const Log* log : kLogs) c[log->size].text = Decimal(rec.Word(log->sizeOfs));
  return true;
}

// Reacts to a radio just when it is the one now checked, so a notice from the radio that lost its
// mark changes nothing.
void MaintenancePage::Changed(int control) {
  Controls& c = Ctl();
  for (const Log* log : kLogs) {
    if (control == log->on && c.Checked(log->on)) {
      EnableSize(c, *log, true);
    } else if (control == log->off && c.Checked(log->off)) {
      if (log->detail) c[log->detail].checked = false;
      // Check tests sizes even for a log that is off, and the field is about to be disabled. A bad
      // entry is therefore replaced now, or the user could be held on a field they cannot edit:
      // "99999" for the message log becomes "512", while "800" stays.
      if (!ReadNumberIn(c.Text(log->size), 1, log->limit)) c[log->size].text = Decimal(log->defaultSize);
      Rec().SetWord(log->sizeOfs, log->defaultSize);
      EnableSize(c, *log, false);
    }
  }
}

std::optional<int> MaintenancePage::Check(CheckMode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  for (const Log* log : kLogs) {
    DWORD on = kLogOff;
    // The detail box matters only under "on"; with the log off, the word is 2 whatever the box
    // says.
    if (c.Checked(log->on)) on = log->detail && c.Checked(log->detail) ? kLogDetail : kLogOn;
    rec.SetWord(log->onOfs, on);
  }
  // The sizes are checked whether their log is on or not.
  for (const Log* log : kLogs) {
    const auto size = ReadNumberIn(c.Text(log->size), 1, log->limit);
    // Stops at the first bad size. The three on/off words and the sizes before it are already in
    // the record by then.
    if (!size) return RefuseField(Box(), log->message, log->size);
    rec.SetWord(log->sizeOfs, *size);
  }
  return std::nullopt;
}

// ---- the specific settings page -------------------------------------------

bool SpecificPage::HasDelay() {
  return Rec().Kind() == PortKind::Gr || Rec().Kind() == PortKind::LanOption;
}
bool SpecificPage::HasBanner() { return Rec().Kind() == PortKind::Gr; }
bool SpecificPage::HasDocNotice() {
  return Rec().Kind() == PortKind::Gr || Rec().Kind() == PortKind::Network;
}

void SpecificPage::EnableBannerPaper(bool on) {
  // Relies on the ids from kSizeLabel to kCutNote being consecutive; a new control numbered inside
  // that range would be switched along with them.
  for (int id = Spec::kSizeLabel; id <= Spec::kCutNote; ++id) Ctl()[id].enabled = on;
}

bool SpecificPage::Create() {
  Controls& c = Ctl();
  auto hide = [&](std::initializer_list<int> ids) {
    for (int id : ids) {
      c[id].visible = false;
      // Hidden controls are disabled too. Check asks Active for the delay field, so this is what
      // keeps a hidden delay from being checked.
      c[id].enabled = false;
    }
  };
  if (Rec().Kind() == PortKind::Gr) {
    // The note fits on one line for this kind, so the second line is emptied; the LanOption note
    // needs both lines.
    c[Spec::kNote1].text = U16(MaintText::kNoteGr);
    c[Spec::kNote2].text.clear();
    // The old template has two check boxes in place of these lists, so there is nothing to fill.
    if (!OldForm()) {
      c[Spec::kBanner].items.clear();
      for (const char* t : MaintText::kBanners) c[Spec::kBanner].items.push_back(U16(t));
      c[Spec::kSize].items.clear();
      for (const char* t : MaintText::kSizes) c[Spec::kSize].items.push_back(U16(t));
      c[Spec::kFeed].items.clear();
      for (const char* t : MaintText::kFeeds) c[Spec::kFeed].items.push_back(U16(t));
    }
  } else if (Rec().Kind() == PortKind::LanOption) {
    c[Spec::kNote1].text = U16(MaintText::kNoteLan1);
    c[Spec::kNote2].text = U16(MaintText::kNoteLan2);
  }
  // The notes explain the delay and go with it. The kinds that get note texts above are the same
  // two for which HasDelay is true.
  if (!HasDelay())
    hide({Spec::kDelayLabel, Spec::kDelay, Spec::kDelayUpDown, Spec::kDelayUnit, Spec::kNote1, Spec::kNote2});
  if (!HasBanner()) {
    hide({Spec::kBannerFrame});
    if (OldForm()) hide({Spec::kOldBannerLabel, Spec::kFront, Spec::kBack, Spec::kOldNote});
    else
      for (int id = Spec::kBannerLabel; id <= Spec::kCutNote; ++id) hide({id});
  }
  if (!HasDocNotice()) hide({Spec::kDocFrame, Spec::kDocLabel, Spec::kDocNotice, Spec::kDocNote});
  c[Spec::kDelay].maxLength = 3;
  return PageRules::Create();
}

bool SpecificPage::Load(LoadMode mode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  // Without paper fields in the record, or controls for them, Load shows fixed values instead:
  // setting off, A4, portrait and the first feed.
  const bool paperFields = !rec.OldVersion() && !OldForm();
  if (mode == LoadMode::Defaults) SetSpecificDefaults(rec);
  c[Spec::kDelay].text = Decimal(rec.Word(Ofs::PrtRelsDelayTime));
  if (HasBanner()) {
    const DWORD banner = rec.Word(Ofs::BannerPrint);
    if (OldForm()) {
      // Bit 1 is the front banner and bit 2 the back one. The newer list uses the same numbers as
      // indexes, so 3 means both in either form.
      c[Spec::kFront].checked = banner & 0x1;
      c[Spec::kBack].checked = banner & 0x2;
    } else {
      // A value outside the list shows as "しない".
      c[Spec::kBanner].index = banner < MaintText::kBanners.size() ? static_cast<int>(banner) : 0;
      const bool setting = paperFields && rec.Word(Ofs::BannerPaperSetting) == 1;
      c[Spec::kPaperSetting].checked = setting;
      c.Select(Spec::kSize, paperFields ? rec.Text(Ofs::BannerPaperSize, Width::BannerPaperSize) : u"A4");
      // A stored size that is not in the list leaves no selection, so A4 is chosen instead.
      if (c[Spec::kSize].index < 0) c.Select(Spec::kSize, u"A4");
      const bool landscape = paperFields && rec.Word(Ofs::BannerPaperOrientation) == 1;
      c.CheckRadio({Spec::kPortrait, Spec::kLandscape}, landscape ? Spec::kLandscape : Spec::kPortrait);
      const DWORD feed = paperFields ? rec.Word(Ofs::BannerPaperFeed) : 0;
      c[Spec::kFeed].index = feed < MaintText::kFeeds.size() ? static_cast<int>(feed) : 0;
      // Two levels of enabling: the setting box needs a banner, and the paper controls need both a
      // banner and the box checked. Changed applies the same rule.
      c[Spec::kPaperSetting].enabled = c[Spec::kBanner].index != 0;
      EnableBannerPaper(c[Spec::kBanner].index != 0 && setting);
    }
  }
  if (HasDocNotice()) c[Spec::kDocNotice].checked = rec.Word(Ofs::JobAttribute) == 2;
  return true;
}

void SpecificPage::Changed(int control) {
  Controls& c = Ctl();
  if (!HasBanner() || OldForm()) return;
  if (control == Spec::kBanner) {
    const bool none = c[Spec::kBanner].index == 0;
    c[Spec::kPaperSetting].enabled = !none;
    // The box keeps its mark while disabled, so choosing a banner again brings the paper controls
    // back as they were.
    EnableBannerPaper(!none && c.Checked(Spec::kPaperSetting));
  } else if (control == Spec::kPaperSetting) {
    EnableBannerPaper(c.Checked(Spec::kPaperSetting));
  }
}

std::optional<int> SpecificPage::Check(CheckMode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  // A hidden release delay (a kind without it) keeps the record's value and
  // is not checked: it never holds the user on the page.
  if (c.Active(Spec::kDelay)) {
    // Zero is accepted here, unlike the log sizes, so the range is 0 to 300.
    const auto delay = ReadNumberIn(c.Text(Spec::kDelay), 0, 300);
    if (!delay) return RefuseField(Box(), MaintText::kDelay, Spec::kDelay);
    rec.SetWord(Ofs::PrtRelsDelayTime, *delay);
  }
  if (HasBanner()) {
    if (OldForm()) {
      rec.SetWord(Ofs::BannerPrint, (c.Checked(Spec::kFront) ? 1 : 0) | (c.Checked(Spec::kBack) ? 2 : 0));
    } else {
      // An index of -1, meaning no selection, is stored as 0; without the max the cast would turn
      // it into a huge DWORD.
      rec.SetWord(Ofs::BannerPrint, static_cast<DWORD>(std::max(c[Spec::kBanner].index, 0)));
      if (!rec.OldVersion()) {
        rec.SetWord(Ofs::BannerPaperSetting, c.Checked(Spec::kPaperSetting) ? 1 : 0);
        const std::u16string_view size = c.Selected(Spec::kSize);
        rec.SetText(Ofs::BannerPaperSize, Width::BannerPaperSize, size.empty() ? u"A4" : size);
        rec.SetWord(Ofs::BannerPaperOrientation, c.Checked(Spec::kPortrait) ? 0 : 1);
        rec.SetWord(Ofs::BannerPaperFeed, static_cast<DWORD>(std::max(c[Spec::kFeed].index, 0)));
      }
    }
  }
  // The word is 2 with the notice and 1 without it, so 0 is not written; port kinds without the
  // notice keep their stored value.
  if (HasDocNotice()) rec.SetWord(Ofs::JobAttribute, c.Checked(Spec::kDocNotice) ? 2 : 1);
  return std::nullopt;
}

std::unique_ptr<PageRules> MakeMaintenancePage(PageEnv env) { return std::make_unique<MaintenancePage>(env); }
std::unique_ptr<PageRules> MakeSpecificPage(PageEnv env) { return std::make_unique<SpecificPage>(env); }

}  // namespace ktrmonui::pages
