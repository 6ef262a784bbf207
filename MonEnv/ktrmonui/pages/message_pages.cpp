/*
 * Carries the message notification and paper change settings between the PortUiRecord and their
 * two pages. On both, Load decodes the record's words into radios, boxes and lists, and Check
 * encodes them back. The message page also looks up a default server name, which can fail and
 * cancel the sheet, and asks the user before accepting a linkage that cannot be used. The paper
 * page keeps its names as one comma-separated text in the record and as separate rows in the list.
 * Its port kind decides whether the name group is visible and whether the stored names are
 * touched.
 */
#include "MonEnv/ktrmonui/pages/message_pages.h"

#include "MonEnv/ktrmonui/pages/page_defaults.h"
#include "MonEnv/ktrmonui/pages/page_util.h"
#include "MonEnv/ktrmonui/xcv_client.h"

namespace ktrmonui::pages {

using namespace Msg;

namespace {

// The notice words use 2 for off, not 0, so they must be compared with kOn rather than tested as
// true or false.
constexpr DWORD kOn = 1, kOff = 2;
constexpr std::size_t kComputerChars = 259;

// Ties the shared add and delete helpers to this page's controls, its name limit and its messages.
const NameList kPaperList{Paper::kName, Paper::kList, Paper::kAdd, Paper::kDelete, Paper::kMaxNames,
                          MsgText::kPapersFull, MsgText::kPaperEmpty, MsgText::kPaperListed,
                          MsgText::kConfirmDelete};

// The linkage items of the list, in order, with their `Msgkind` bits (0: the
// arrival-notice panel).
struct LinkageItem {
  const char* text;
  DWORD bits;
};
// The order matters beyond display: Check turns the selected index back into bits by position, so
// a change here needs the same change there.
std::vector<LinkageItem> LinkageItems(const PortUiRecord& rec) {
  if (rec.HasUiFlag(UiFlag::QsAndWebOnly)) return {{MsgText::kLinkageQs, Kind::Qs}, {MsgText::kLinkageWeb, Kind::Web}};
  // An updated port is offered no Web entry; the two entries it has keep the positions they hold
  // in the full list.
  if (rec.Word(Ofs::UpdateFromOldVer) == 1) return {{MsgText::kLinkagePanel, 0}, {MsgText::kLinkageQs, Kind::Qs}};
  return {{MsgText::kLinkagePanel, 0}, {MsgText::kLinkageQs, Kind::Qs}, {MsgText::kLinkageWeb, Kind::Web}};
}

}  // namespace

// Returns 1 to go on and 0 to keep the user on the page. Qs is tested before Web, and the panel
// case is reached just when neither bit is set.
int CheckLinkageAvailable(PortUiRecord& rec, DWORD bits, Boxes& boxes) {
  LinkageWarning warning = LinkageWarning::None;
  // Either flag is enough, and the same test serves both Qs and Web.
  const bool serviceReachable = rec.HasUiFlag(UiFlag::MessageService) || rec.HasUiFlag(UiFlag::RemoteWebServer);
  const char* text = nullptr;
  if (bits & Kind::Qs) {
    if (!serviceReachable) warning = LinkageWarning::Qs, text = MsgText::kQsUnusable;
  } else if (bits & Kind::Web) {
    if (!serviceReachable) warning = LinkageWarning::Web, text = MsgText::kWebUnusable;
  } else if (rec.HasUiFlag(UiFlag::NoPanelLinkage)) {
    warning = LinkageWarning::Panel, text = MsgText::kPanelUnusable;
  }
  if (warning == LinkageWarning::None) {
    // A usable choice forgets the earlier override, so returning to the unusable linkage later
    // asks again.
    rec.linkageWarning = LinkageWarning::None;
    return 1;
  }
  // A warning the user has already overridden is not asked again.
  if (warning == rec.linkageWarning) return 1;
  // Yes means go back and change the choice. Another answer accepts the linkage and remembers the
  // warning, so the next Check with the same problem passes without asking.
  if (boxes.AskYes(BoxIcon::Question, text)) return 0;
  rec.linkageWarning = warning;
  return 1;
}

// ---- the message notification page ------------------------------------------

bool SetMessageDefaults(PortUiRecord& rec, Boxes& boxes) {
  DlgItemServer server;
  // The query comes before the first write, so when it fails none of the defaults below are set.
  if (!UiGetDlgItemServer(rec, server, 260, 2, boxes)) return false;
  rec.SetText(Ofs::MsgAddress, Width::MsgAddress, server.text);
  rec.config.Clear(Ofs::MsgAddress2, Width::MsgAddress2);
  rec.SetWord(Ofs::MsgPrtResp, 3);
  rec.SetWord(Ofs::MsgButton, 1);
  // The Qs bit is added under the DefaultQs flag; otherwise the default carries just the fixed
  // bits.
  rec.SetWord(Ofs::Msgkind, 0x83 | (rec.HasUiFlag(UiFlag::DefaultQs) ? Kind::Qs : 0));
  rec.SetWord(Ofs::MsgCtl, kOn);
  rec.SetWord(Ofs::MsgPrtStart, kOff);
  rec.SetWord(Ofs::MsgPrtEnd, kOff);
  return true;
}

bool MessagePage::Create() {
  Controls& c = Ctl();
  c[kComputer1].maxLength = 255;
  c[kComputer2].maxLength = 255;
  c[kChoices].items.clear();
  for (const char* choice : MsgText::kChoices) c[kChoices].items.push_back(U16(choice));
  c[kLinkage].items.clear();
  // Filled from the record's flags, so the list can hold two or three entries.
  for (const LinkageItem& item : LinkageItems(Rec())) c[kLinkage].items.push_back(U16(item.text));
  if (PageRules::Create()) return true;
  Sheet().PressCancel();  // the failed query has shown its message
  return false;
}

bool MessagePage::Load(LoadMode mode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  // A failed default query ends the load before the controls are touched; Command then cancels the
  // sheet.
  if (mode == LoadMode::Defaults && !SetMessageDefaults(rec, Box())) return false;
  c[kComputer1].text = std::u16string(rec.Text(Ofs::MsgAddress, Width::MsgAddress));
  c[kComputer2].text = std::u16string(rec.Text(Ofs::MsgAddress2, Width::MsgAddress2));
  const DWORD kind = rec.Word(Ofs::Msgkind);
  c[kReplyPopup].checked = kind & Kind::ReplyPopup;
  c[kNoticePopup].checked = kind & Kind::NoticePopup;
  const char* linkage = nullptr;
  // Qs wins if both bits are set. A list without the panel entry has nothing to show when neither
  // bit is set, so the selection is cleared below.
  if (QsWebList())
    linkage = (kind & Kind::Qs) ? MsgText::kLinkageQs : (kind & Kind::Web) ? MsgText::kLinkageWeb : nullptr;
  else
    linkage = (kind & Kind::Qs) ? MsgText::kLinkageQs : (kind & Kind::Web) ? MsgText::kLinkageWeb : MsgText::kLinkagePanel;
  if (linkage) c.Select(kLinkage, U16(linkage));
  else c[kLinkage].index = -1;
  c[kStopNotice].checked = rec.Word(Ofs::MsgCtl) == kOn;
  c[kStartNotice].checked = rec.Word(Ofs::MsgPrtStart) == kOn;
  c[kEndNotice].checked = rec.Word(Ofs::MsgPrtEnd) == kOn;
  const DWORD resp = rec.Word(Ofs::MsgPrtResp);
  // 1 is the requester and 2 the given computer; 3 and unknown values show as this computer.
  c.CheckRadio({kThisComputer, kGivenComputer, kRequester},
               resp == 1 ? kRequester : resp == 2 ? kGivenComputer : kThisComputer);
  DWORD button = rec.Word(Ofs::MsgButton);
  // An out-of-range button is corrected in the record too, not just on screen. The word counts
  // from 1 and the list from 0, so 10 selects index 9 and a stored 0 becomes 1, index 0.
  if (button < 1 || button > 10) rec.SetWord(Ofs::MsgButton, button = 1);
  c[kChoices].index = static_cast<int>(button) - 1;
  return true;
}

std::optional<int> MessagePage::Check(CheckMode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  rec.SetWord(Ofs::MsgPrtResp, c.Checked(kGivenComputer) ? 2 : c.Checked(kRequester) ? 1 : 3);
  const std::u16string first(c.Text(kComputer1).substr(0, kComputerChars));
  const std::u16string second(c.Text(kComputer2).substr(0, kComputerChars));
  // Both names are stored before the test below, so a refused page still leaves them in the
  // record.
  rec.SetText(Ofs::MsgAddress, Width::MsgAddress, first);
  rec.SetText(Ofs::MsgAddress2, Width::MsgAddress2, second);
  // One name is enough: with the given computer chosen, an empty first field passes if the second
  // is filled.
  if (second.empty() && c.Checked(kGivenComputer) && first.empty())
    return RefuseField(Box(), MsgText::kNoComputer, kComputer1);
  DWORD kind = Kind::Always | (c.Checked(kReplyPopup) ? Kind::ReplyPopup : 0) |
               (c.Checked(kNoticePopup) ? Kind::NoticePopup : 0);
  // Stored without linkage bits at first; they are added once the linkage has been accepted.
  rec.SetWord(Ofs::Msgkind, kind);
  const int item = c.Find(kLinkage) ? c.Find(kLinkage)->index : -1;
  DWORD linkage;
  // Undoes the order of LinkageItems. Index 1 is Web in the two-entry Qs/Web list but Qs in the
  // others; no selection gives Qs in the former and the panel in the latter.
  if (QsWebList()) linkage = item == 1 ? Kind::Web : Kind::Qs;
  else linkage = item == 1 ? Kind::Qs : item == 2 ? Kind::Web : 0;
  if (!CheckLinkageAvailable(rec, linkage, Box())) return kLinkage;
  rec.SetWord(Ofs::Msgkind, kind | linkage);
  rec.SetWord(Ofs::MsgCtl, c.Checked(kStopNotice) ? kOn : kOff);
  rec.SetWord(Ofs::MsgPrtStart, c.Checked(kStartNotice) ? kOn : kOff);
  rec.SetWord(Ofs::MsgPrtEnd, c.Checked(kEndNotice) ? kOn : kOff);
  const std::u16string_view chosen = c.Selected(kChoices);
  // The button is found by comparing texts, so an empty or unknown selection falls back to 1.
  DWORD button = 1;
  for (std::size_t i = 0; i < MsgText::kChoices.size(); ++i)
    if (chosen == U16(MsgText::kChoices[i])) button = static_cast<DWORD>(i) + 1;
  rec.SetWord(Ofs::MsgButton, button);
  return std::nullopt;
}

void MessagePage::Command(int control) {
  if (control != kRestore) return;
  if (!Load(LoadMode::Defaults)) Sheet().PressCancel();
  else Focus(kRestore);
}

// ---- the paper change message page ------------------------------------------

std::vector<std::u16string> SplitPaperNames(std::u16string_view list) {
  std::vector<std::u16string> names;
  // Empty pieces are skipped and do not count towards the limit: "A,,B" gives A and B. Names
  // beyond kMaxNames are dropped, and long ones are cut to kNameChars.
  while (!list.empty() && names.size() < Paper::kMaxNames) {
    const std::size_t comma = list.find(u',');
    const std::u16string_view piece = list.substr(0, comma);
    if (!piece.empty()) names.emplace_back(piece.substr(0, Paper::kNameChars));
    // Without a comma the piece was the last one; going on would add 1 to npos, wrap to 0 and loop
    // on the same text.
    if (comma == std::u16string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

// The reverse of SplitPaperNames. A name is cut at 255 characters, and the joined text at
// kFormChkChars, commas included.
std::u16string JoinPaperNames(const std::vector<std::u16string>& names) {
  std::u16string out;
  for (const std::u16string& n : names) {
    if (!out.empty()) out += u',';
    out += n.substr(0, 255);
  }
  if (out.size() > Paper::kFormChkChars) out.resize(Paper::kFormChkChars);
  return out;
}

std::u16string_view DefaultFormChk(const PortUiRecord& rec) {
  return rec.Kind() == PortKind::Escp ? std::u16string_view(u"") : std::u16string_view(MsgText::kDefaultFormChk);
}

void SetPaperDefaults(PortUiRecord& rec) {
  // Code 3 is "never", so the default list is stored even though the name group starts disabled.
  rec.SetWord(Ofs::FormCode, 3);
  rec.SetText(Ofs::FormChk, Width::FormChk, DefaultFormChk(rec));
}

// For LanOption and Local ports the group depends on the monitor version, up to and including
// kVersion15; Gr ports show it at every version.
bool PaperPage::GroupShown() {
  const PortKind kind = Rec().Kind();
  if (kind == PortKind::Gr) return true;
  if (kind == PortKind::LanOption || kind == PortKind::Local) return Rec().monitorVersion <= kVersion15;
  return false;
}

// For these kinds the names in the record are neither shown nor written back, so Check leaves the
// stored text as it was.
bool PaperPage::KeepsList() { return Rec().Kind() == PortKind::Network || Rec().Kind() == PortKind::Escp; }

// Delete is separate because it also needs a selected row: switching the group off may include it,
// but switching on must leave it alone.
void PaperPage::EnableGroup(bool on, bool withDelete) {
  if (!GroupShown()) return;
  Controls& c = Ctl();
  for (int id : {Paper::kGroup, Paper::kNameLabel, Paper::kName, Paper::kAdd, Paper::kListLabel, Paper::kList})
    c[id].enabled = on;
  if (withDelete) c[Paper::kDelete].enabled = on;
}

bool PaperPage::Create() {
  Controls& c = Ctl();
  if (GroupShown()) {
    c[Paper::kName].maxLength = static_cast<int>(Paper::kNameChars);
  } else {
    for (int id : {Paper::kGroup, Paper::kNameLabel, Paper::kName, Paper::kAdd, Paper::kListLabel, Paper::kList,
                   Paper::kDelete}) {
      c[id].visible = false;
      c[id].enabled = false;
    }
  }
  return PageRules::Create();
}

bool PaperPage::Load(LoadMode mode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  const bool local = rec.IsLocal();
  if (mode == LoadMode::Defaults) SetPaperDefaults(rec);
  for (int id : {Paper::kNever, Paper::kOnChange, Paper::kAfterOtherHost, Paper::kAlways}) c[id].checked = false;
  const DWORD code = rec.Word(Ofs::FormCode);
  // Codes: 1 is on change and also after another host, 2 on change, 3 never, 4 always. Another
  // value is read as 1, except that local ports, which do not use the after-other-host box, show
  // it and 1 itself as never.
  int radio = Paper::kOnChange;
  bool afterOtherHost = false, groupOn = true;
  if (code == 3) {
    radio = Paper::kNever, groupOn = false;
  } else if (code == 4) {
    radio = Paper::kAlways, groupOn = false;
  } else if (code != 2) {
    if (local) radio = Paper::kNever, groupOn = false;
    else afterOtherHost = true;
  }
  c.CheckRadio({Paper::kNever, Paper::kOnChange, Paper::kAlways}, radio);
  if (!local) {
    c[Paper::kAfterOtherHost].checked = afterOtherHost;
    c[Paper::kAfterOtherHost].enabled = radio == Paper::kOnChange;
  }
  EnableGroup(groupOn, false);
  // This does not ask GroupShown: a port whose group is hidden by its version still has its names
  // loaded into the hidden list, from which Check writes them.
  if (!KeepsList()) {
    c[Paper::kName].text.clear();
    c[Paper::kDelete].enabled = false;
    c[Paper::kList].items = SplitPaperNames(rec.Text(Ofs::FormChk, Width::FormChk));
    c[Paper::kList].index = -1;
  }
  return true;
}

void PaperPage::Changed(int control) {
  Controls& c = Ctl();
  const bool local = Rec().IsLocal();
  switch (control) {
    case Paper::kNever:
    case Paper::kAlways:
      // The radio that loses its mark may report as well; acting on it would disable the group
      // just after another choice enabled it.
      if (!c.Checked(control)) return;
      if (!local) {
        c[Paper::kAfterOtherHost].checked = false;
        c[Paper::kAfterOtherHost].enabled = false;
      }
      // Delete goes off with the group, and the selection is cleared so that no row is left marked
      // when the group returns.
      EnableGroup(false, true);
      c[Paper::kList].index = -1;
      break;
    case Paper::kOnChange:
      if (!c.Checked(control)) return;
      if (!local) c[Paper::kAfterOtherHost].enabled = true;
      // Delete stays disabled until a row is selected, which the kList case handles.
      EnableGroup(true, false);
      break;
    case Paper::kList:
      c[Paper::kDelete].enabled = c[Paper::kList].index >= 0;
      break;
    default:
      break;
  }
}

void PaperPage::Command(int control) {
  // AddName returns the control that should get the focus, while DeleteName needs no focus change
  // here.
  if (control == Paper::kAdd) Focus(AddName(Ctl(), Box(), kPaperList));
  else if (control == Paper::kDelete) DeleteName(Ctl(), Box(), kPaperList);
  else Changed(control);
}

std::optional<int> PaperPage::Check(CheckMode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  DWORD code = 3;
  // The after-other-host box counts just under "on change" and on ports that are not local. With
  // no radio checked, the code stays 3.
  if (c.Checked(Paper::kOnChange)) code = !rec.IsLocal() && c.Checked(Paper::kAfterOtherHost) ? 1 : 2;
  else if (c.Checked(Paper::kAlways)) code = 4;
  rec.SetWord(Ofs::FormCode, code);
  if (!KeepsList()) rec.SetText(Ofs::FormChk, Width::FormChk, JoinPaperNames(ListedNames(c, kPaperList, 255)));
  return std::nullopt;
}

std::unique_ptr<PageRules> MakeMessagePage(PageEnv env) { return std::make_unique<MessagePage>(env); }
std::unique_ptr<PageRules> MakePaperPage(PageEnv env) { return std::make_unique<PaperPage>(env); }

}  // namespace ktrmonui::pages
