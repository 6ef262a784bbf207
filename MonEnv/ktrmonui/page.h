// The protocol that every page of the port property sheet follows.
//
// A page is two things: its rules (a plain object that tests drive without a
// display) and its controls (Qt widgets that the sheet binds to the rules).
// The rules never see a widget: they read and write a model of the page's
// controls (`Controls`, by control id), and the sheet copies the model to
// the widgets after every rule ran and the user's input back before.
//
// The sheet calls a page's rules in this order:
//   Create()            once, when the page is first shown (the port
//                       information page at once): control limits and lists,
//                       then Load(Defaults) for a new port or Load(Display)
//                       for an existing one. false: the loading failed (its
//                       message shown): the sheet is cancelled.
//   Activate()          each time the page comes to the front: the title,
//                       and Load(Display) again when its reload bit is set.
//   Check(Leave)        when the page is left, also before OK: the controls
//                       are checked and stored into the record. A refusal
//                       names the control the focus goes to (its message has
//                       been shown) and keeps the page in front.
//   Ok()                on OK, for every page that was created, in page
//                       order; false keeps the sheet open.
//   Cancel()            on Cancel or the close button (the base does it all).
//   Command(id)         a button of the page was pressed.
//   Changed(id)         the user changed a control (a radio, a list, an edit).
// Each page's "標準に戻す(&X)" button is Command(id) with the id the page
// gives as RestoreButton(): the base loads the defaults (Load(Defaults)) and
// puts the focus back on the button.
//
// Only controls that are visible and enabled are checked: a value that a
// page hides (a control of another kind) never keeps the user on the page.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MonEnv/ktrmonui/boxes.h"
#include "MonEnv/ktrmonui/ui_record.h"

class QWidget;

namespace ktrmonui {

// One control of a page, as the rules see it.
struct Control {
  std::u16string text;               // an edit's or an editable list's text; a label's text when set
  bool checked = false;              // a radio button or a check box
  int index = -1;                    // the selection of a list (-1: none)
  std::vector<std::u16string> items; // the entries of a list
  bool enabled = true;
  bool visible = true;
  int maxLength = 0;                 // an edit's limit (0: the widget's own)
};

class Controls {
 public:
  Control& operator[](int id) { return map_[id]; }
  const Control* Find(int id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }
  // A control that the user can see and change: the only ones checked.
  bool Active(int id) const {
    const Control* c = Find(id);
    return c && c->visible && c->enabled;
  }
  std::u16string_view Text(int id) const {
    const Control* c = Find(id);
    return c ? std::u16string_view(c->text) : std::u16string_view();
  }
  bool Checked(int id) const {
    const Control* c = Find(id);
    return c && c->checked;
  }
  // A list's selected text (empty when nothing is selected).
  std::u16string_view Selected(int id) const {
    const Control* c = Find(id);
    if (!c || c->index < 0 || static_cast<std::size_t>(c->index) >= c->items.size()) return {};
    return c->items[static_cast<std::size_t>(c->index)];
  }
  // Selects the entry equal to `text` (none when it is not in the list).
  void Select(int id, std::u16string_view text);
  // Checks one radio of a group and clears the others.
  void CheckRadio(std::initializer_list<int> group, int checked);
  const std::map<int, Control>& All() const { return map_; }

 private:
  std::map<int, Control> map_;
};

enum class LoadMode { Defaults = 2, Display = 3 };
enum class CheckMode { Ok = 1, Leave = 2 };

// The page table's entries (the index of a page in the sheet).
enum PageIndex : int {
  kPortInfoPage = 0,
  kOperationPage = 1,
  kMessagePage = 2,
  kPaperPage = 3,
  kRetryPage = 4,
  kMaintenancePage = 5,
  kSpecificPage = 6,
  kPageCount = 7,
};

// What a page may ask of the sheet it belongs to.
class SheetControl {
 public:
  virtual ~SheetControl() = default;
  // Presses the sheet's Cancel button: the sheet ends cancelled.
  virtual void PressCancel() = 0;
  // Brings the page of `templateId` to the front and focuses `control`
  // (the OK processing stops there and the sheet stays open).
  virtual void ShowPage(int templateId, int control) = 0;
  // Whether the page of that entry has been created.
  virtual bool PageCreated(int index) const = 0;
  // The sheet's title for the page in front (SetSheetTitle).
  virtual void SetTitle(bool withPortName) = 0;
  // The sheet comes to the foreground when it is shown (the port
  // information page asks it as it is created).
  virtual void BringToFront() {}
  // The sheet becomes visible (the port information page, once loaded).
  virtual void ShowSheet() {}
  // The help file at a topic (0: without one).
  virtual void ShowHelp(DWORD /*topic*/) {}
  // The version dialog of the port information page.
  virtual void ShowVersion() {}
};

// Everything a page's rules work with.
struct PageEnv {
  PortUiRecord& rec;
  Boxes& boxes;
  SheetControl& sheet;
  int templateId;  // the dialog template chosen for this sheet
};

// The reload bit of a page (0 for the port information page).
constexpr DWORD ReloadBit(int index) {
  return index <= 0 || index >= kPageCount ? 0 : static_cast<DWORD>(0x100000000ull >> index);
}
static_assert(ReloadBit(kOperationPage) == 0x80000000 && ReloadBit(kSpecificPage) == 0x4000000);

class PageRules {
 public:
  PageRules(PageEnv env, int index) : env_(env), index_(index) {}
  virtual ~PageRules() = default;
  PageRules(const PageRules&) = delete;
  PageRules& operator=(const PageRules&) = delete;

  int Index() const { return index_; }
  int TemplateId() const { return env_.templateId; }
  Controls& Ctl() { return controls_; }
  const Controls& Ctl() const { return controls_; }
  PortUiRecord& Rec() { return env_.rec; }
  const PortUiRecord& Rec() const { return env_.rec; }
  Boxes& Box() { return env_.boxes; }
  SheetControl& Sheet() { return env_.sheet; }

  // Limits, lists, then the load by the port's state.
  virtual bool Create() { return Load(Rec().IsNew() ? LoadMode::Defaults : LoadMode::Display); }
  // Displays the record (Display) or puts the page's defaults into the
  // record and displays them (Defaults). false: failed, its message shown.
  virtual bool Load(LoadMode mode) = 0;
  // Checks the active controls and stores them into the record; a refusal
  // names the control to focus (its message has been shown; 0: the focus
  // stays where it is).
  virtual std::optional<int> Check(CheckMode mode) = 0;
  // The OK processing; false keeps the sheet open.
  virtual bool Ok() { return true; }
  // A button other than the restore button.
  virtual void Command(int /*control*/) {}
  virtual void Changed(int /*control*/) {}
  // The id of the page's "標準に戻す(&X)" button (0: none).
  virtual int RestoreButton() const { return 0; }

  // The protocol's common steps.
  // Activation: the title; the record shown again when the reload bit is
  // set. false: the reload failed (the sheet is cancelled).
  bool Activate();
  // The button press: the restore button loads the defaults; any other goes
  // to Command. Returns the control to focus afterwards (0: leave it).
  int Press(int control);
  // Cancel: the sheet's marks and the applied word are cleared.
  void Cancel();
  // The control that a refusal of Ok() or a command wants focused (0:
  // none); taken once.
  void Focus(int control) { focus_ = control; }
  int TakeFocus() { return std::exchange(focus_, 0); }

 private:
  PageEnv env_;
  int index_;
  int focus_ = 0;
  Controls controls_;
};

// How a page is made: its rules, and its controls on a page widget. The
// controls carry their ids (TagControl, page_widgets.h); the sheet binds
// them to the rules' model.
struct PageFactory {
  int index;  // the page table entry
  std::unique_ptr<PageRules> (*makeRules)(PageEnv env);
  void (*buildControls)(QWidget* page, int templateId);
};

// A page's source registers its factory once, at load time:
//   static const ktrmonui::PageRegistration registration{{kRetryPage, &MakeRules, &Build}};
// (the sources of the pages are linked whole: see the target ktrmonui_pages).
class PageRegistration {
 public:
  explicit PageRegistration(const PageFactory& factory);
};
// The factory of an entry; null when no such page is built.
const PageFactory* FindPage(int index);

// The linkage availability check of the message notification page, which
// the port information page's OK runs as well. Registered by the page that
// builds it; 1 go on, 0 the user chose to review the setting.
using LinkageCheck = int (*)(PortUiRecord& rec, DWORD linkageBits, Boxes& boxes);
class LinkageCheckRegistration {
 public:
  explicit LinkageCheckRegistration(LinkageCheck check);
};
LinkageCheck FindLinkageCheck();

}  // namespace ktrmonui
