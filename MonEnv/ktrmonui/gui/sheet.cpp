/*
 * Shows the port pages as tabs of a modal Qt dialog and keeps the widgets in step with the rules
 * behind each page. A user's action goes one way round: Pull copies the widgets into the page's
 * control model, the rules work on that model, and Push writes it back. Rules and widgets are
 * built for all pages at the start, but a page's Create runs when its tab is first opened, and OK
 * and Cancel reach just the created pages. The pages share one PortUiRecord. Hooks or a script can
 * stand in for the user, the message boxes and the help viewer.
 */
#include "MonEnv/ktrmonui/gui/sheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "MonEnv/ktrmonui/page_widgets.h"
#include "MonEnv/ktrmonui/port_info_page.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"

namespace ktrmonui {

namespace {

// A static inside the function exists from its first use, whatever order the program's other
// statics are built in. An empty hook means the normal behaviour.
BoxHook& TheBoxHook() {
  static BoxHook hook;
  return hook;
}
HelpHook& TheHelpHook() {
  static HelpHook hook;
  return hook;
}
ForegroundHook& TheForegroundHook() {
  static ForegroundHook hook;
  return hook;
}

SheetHook& TheSheetHook() {
  static SheetHook hook;
  return hook;
}

std::u16string U(const QString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), s.size()); }

// KTRMONUI_SCRIPT names a file of steps that play the user, one a line:
//   tab <n> | text <id> <text> | select <id> <n> | click <id> | ok | cancel
// (ids of the page in front). Its message boxes are written to standard
// error and answered Yes/OK instead of shown. A sheet still open after the
// last step is cancelled.
const char* ScriptFile() {
  // A variable that is set but empty counts as no script.
  const char* file = std::getenv("KTRMONUI_SCRIPT");
  return file && *file ? file : nullptr;
}

// The id is read as part of each condition, so a step with a missing or malformed id, such as "tab
// x", falls through to the message at the end.
void PlayStep(PortSheet& sheet, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  int id = 0;
  if (verb == "tab" && in >> id) {
    sheet.SelectTab(id);
  } else if (verb == "text" && in >> id) {
    std::string text;
    // Leading blanks are skipped and the rest of the line is taken with its inner blanks; a step
    // without text empties the field.
    std::getline(in >> std::ws, text);
    const QString t = QString::fromStdString(text);
    if (auto* edit = sheet.Control<QLineEdit>(id)) {
      edit->setText(t);
      // setText does not emit textEdited, the signal Bind listens to, so it is sent by hand;
      // otherwise the rules would not hear of the change.
      emit edit->textEdited(t);
    } else if (auto* combo = sheet.Control<QComboBox>(id)) {
      combo->setEditText(t);
    }
  } else if (verb == "select" && in >> id) {
    int n = 0;
    in >> n;
    if (auto* combo = sheet.Control<QComboBox>(id)) {
      combo->setCurrentIndex(n);
      // Setting the index from code does not emit activated, so this too is sent by hand. The list
      // below needs no such help: its currentRowChanged comes with any change of row.
      emit combo->activated(n);
    } else if (auto* list = sheet.Control<QListWidget>(id)) {
      list->setCurrentRow(n);
    }
  } else if (verb == "click" && in >> id) {
    if (auto* button = sheet.Control<QAbstractButton>(id)) button->click();
  } else if (verb == "ok") {
    sheet.OkButton()->click();
  } else if (verb == "cancel") {
    sheet.CancelButton()->click();
  } else if (!verb.empty()) {
    std::fprintf(stderr, "ktrmonui: script step not understood: %s\n", line.c_str());
  }
}

// Plays one step per turn of the event loop and queues the next when the step has returned, so
// each step sees the finished effects of the one before. The sheet is the timer's context: once it
// is destroyed, pending steps are dropped.
void PlayScript(PortSheet* sheet, std::shared_ptr<std::vector<std::string>> steps, std::size_t next) {
  QTimer::singleShot(0, sheet, [sheet, steps, next] {
    // An earlier ok or cancel has closed the sheet; the remaining steps are not played.
    if (!sheet->isVisible()) return;
    if (next >= steps->size()) {
      std::fprintf(stderr, "ktrmonui: the script ended with the sheet open: cancelled\n");
      sheet->CancelButton()->click();
      return;
    }
    PlayStep(*sheet, (*steps)[next]);
    PlayScript(sheet, steps, next + 1);
  });
}

// The factory of an entry: the port information page is the library's own.
PageFactory PortInfoFactory() { return PageFactory{kPortInfoPage, &MakePortInfoPage, &BuildPortInfoControls}; }

}  // namespace

void SetBoxHook(BoxHook hook) { TheBoxHook() = std::move(hook); }
void SetHelpHook(HelpHook hook) { TheHelpHook() = std::move(hook); }
void SetSheetHook(SheetHook hook) { TheSheetHook() = std::move(hook); }
void SetForegroundHook(ForegroundHook hook) { TheForegroundHook() = std::move(hook); }

// The hook comes before the script, and the script before a real box, so with either one no window
// waits for a user.
BoxAnswer QtBoxes::Show(BoxIcon icon, BoxButtons buttons, const std::string& text) {
  if (TheBoxHook()) return TheBoxHook()(icon, buttons, text);
  if (ScriptFile()) {
    std::fprintf(stderr, "ktrmonui: box: %s\n", text.c_str());
    return buttons == BoxButtons::Ok ? BoxAnswer::Ok : BoxAnswer::Yes;
  }
  const QMessageBox::Icon i = icon == BoxIcon::Error      ? QMessageBox::Critical
                              : icon == BoxIcon::Warning  ? QMessageBox::Warning
                              : icon == BoxIcon::Question ? QMessageBox::Question
                                                          : QMessageBox::Information;
  const QMessageBox::StandardButtons b =
      buttons == BoxButtons::Ok ? QMessageBox::Ok : (QMessageBox::Yes | QMessageBox::No);
  QMessageBox box(i, Q(kCaption), QString::fromStdString(text), b, owner_);
  switch (box.exec()) {
    case QMessageBox::Yes: return BoxAnswer::Yes;
    case QMessageBox::No: return BoxAnswer::No;
    default: return BoxAnswer::Ok;
  }
}

void QtBoxes::Beep() {
  if (!TheBoxHook() && !ScriptFile()) QApplication::beep();
}

// One tab: its rules, its widgets and where it stands between being built and being opened.
struct PortSheet::Page {
  // The place among all pages of the layout, used for templates and titles. It is not the tab
  // number: if page 1 is not in the build, page 2 sits on tab 1.
  int index = 0;
  PageFactory factory{};
  std::unique_ptr<PageRules> rules;
  // Belongs to the tab widget once added, not to this struct.
  QWidget* widget = nullptr;
  // Set as soon as Create is called, even if that fails; pages without it are left out of Check,
  // Ok and Cancel.
  bool created = false;
  // True while Push writes to the widgets, so that signals this raises are not taken for the
  // user's.
  bool pushing = false;
};

// Builds the pages in layout order, then connects the tab signal, then creates the first page. If
// that fails or asks for a cancel, cancelledEarly_ tells RunPortPropertySheet not to run the
// dialog.
PortSheet::PortSheet(PortUiRecord& rec, const SheetLayout& layout, QWidget* parent)
    : QDialog(parent), rec_(rec), layout_(layout), boxes_(this) {
  setWindowTitle(Q(kCaption));
  setModal(true);
  auto* v = new QVBoxLayout(this);
  tabs_ = new QTabWidget;
  // Every page's title stays in sight: the sheet is as wide as its tabs.
  tabs_->setUsesScrollButtons(false);
  tabs_->setElideMode(Qt::ElideNone);
  v->addWidget(tabs_);
  auto* buttons = new QDialogButtonBox;
  ok_ = buttons->addButton(Q("OK"), QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton(Q("キャンセル"), QDialogButtonBox::RejectRole);
  v->addWidget(buttons);
  connect(ok_, &QPushButton::clicked, this, [this] { Ok(); });
  // Escape and the window's close button also end in the virtual reject(), so every cancel takes
  // the same way.
  connect(cancel_, &QPushButton::clicked, this, &PortSheet::reject);
  for (int i = 0; i < layout_.pages; ++i) {
    const PageFactory* f = i == kPortInfoPage ? nullptr : FindPage(i);
    if (i != kPortInfoPage && !f) continue;  // a page this build does not have
    auto page = std::make_unique<Page>();
    page->index = i;
    page->factory = f ? *f : PortInfoFactory();
    page->rules = page->factory.makeRules(PageEnv{rec_, boxes_, *this, layout_.templates[static_cast<std::size_t>(i)]});
    page->widget = new QWidget;
    page->widget->setObjectName(QStringLiteral("page%1").arg(layout_.templates[static_cast<std::size_t>(i)]));
    page->factory.buildControls(page->widget, layout_.templates[static_cast<std::size_t>(i)]);
    // A page is 235 by 205 dialog units at the least.
    const QFontMetrics fm(page->widget->font());
    // A dialog unit is a quarter of the average character width and an eighth of the height: with
    // an 8 by 16 pixel font the page is at least 470 by 410 pixels.
    page->widget->setMinimumSize(kPageWidthDlu * fm.averageCharWidth() / 4, kPageHeightDlu * fm.height() / 8);
    // Bind looks up the page's child widgets, so the controls must have been built by now.
    Bind(*page);
    tabs_->addTab(page->widget, Q(kPageTitles[static_cast<std::size_t>(i)]));
    pages_.push_back(std::move(page));
  }
  // Keys and context menus arrive at the child widget first, so the filter sits on each one.
  // Widgets made later, such as the help menu, are not covered.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
  // Connected after all tabs are in: adding the first one already emits currentChanged and would
  // open its page too early.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int tab) { TabChanged(tab); });
  // The first page loads the record; the sheet is shown only then.
  if (!CreatePage(*pages_.front()) || cancelledEarly_) {
    cancelledEarly_ = true;
    return;
  }
  pages_.front()->rules->Activate();
  Push(*pages_.front());
}

PortSheet::~PortSheet() = default;

// Gives null for a number outside the tabs, such as the -1 Qt sends when no tab is current.
PortSheet::Page* PortSheet::PageOfTab(int tab) const {
  return tab >= 0 && static_cast<std::size_t>(tab) < pages_.size() ? pages_[static_cast<std::size_t>(tab)].get()
                                                                    : nullptr;
}

PageRules* PortSheet::RulesOfTab(int tab) const {
  Page* p = PageOfTab(tab);
  return p ? p->rules.get() : nullptr;
}

QWidget* PortSheet::CurrentPage() const { return tabs_->currentWidget(); }

// Marks the page before calling Create, so that PageCreated already answers true from inside it.
// The model is pushed even on failure.
bool PortSheet::CreatePage(Page& page) {
  page.created = true;
  if (page.index == kOperationPage) rec_.Or(Ofs::ResultFlags, SheetBit::OperationCreated);
  const bool ok = page.rules->Create();
  Push(page);
  return ok;
}

// Takes the page's index, not its tab; a page that is not in this sheet counts as not created.
bool PortSheet::PageCreated(int index) const {
  for (const auto& p : pages_)
    if (p->index == index) return p->created;
  return false;
}

// Writes the model into the widgets. A widget without an id or without an entry in the model stays
// as it was built.
void PortSheet::Push(Page& page) {
  page.pushing = true;
  const Controls& model = page.rules->Ctl();
  for (QWidget* w : page.widget->findChildren<QWidget*>()) {
    const int id = ControlId(w);
    if (id == 0) continue;
    const ktrmonui::Control* c = model.Find(id);
    if (!c) continue;
    // Some of the signals bound in Bind, such as valueChanged and currentRowChanged, also come
    // from changes made by code; blocked here, they cannot call the rules again.
    const QSignalBlocker block(w);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      if (c->maxLength > 0) edit->setMaxLength(c->maxLength);
      // Equal text is not set again: setText moves the cursor to the end, which would disturb a
      // user typing in the middle of a field.
      if (U(edit->text()) != c->text) edit->setText(Q(c->text));
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      QStringList items;
      for (const auto& item : c->items) items << Q(item);
      QStringList now;
      for (int i = 0; i < combo->count(); ++i) now << combo->itemText(i);
      // The list is refilled when it differs; clearing drops the selection, so the index is set
      // after this.
      if (now != items) {
        combo->clear();
        combo->addItems(items);
      }
      combo->setCurrentIndex(c->index);
      // Choosing an index also changes the text of an editable box, so the model's text is written
      // last.
      if (combo->isEditable() && U(combo->currentText()) != c->text) combo->setEditText(Q(c->text));
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
      QStringList items;
      for (const auto& item : c->items) items << Q(item);
      QStringList now;
      for (int i = 0; i < list->count(); ++i) now << list->item(i)->text();
      if (now != items) {
        list->clear();
        list->addItems(items);
      }
      list->setCurrentRow(c->index);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->isCheckable()) {
      // In an exclusive group Qt ignores unchecking the checked button; it goes off when its
      // partner is checked, so the model must have one button of the group on.
      button->setChecked(c->checked);
    } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
      // Text that is not a number counts as 0, which the box then fits into its range.
      spin->setValue(QString(Q(c->text)).toInt());
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      // An empty model text keeps the wording the page was built with; the group box below follows
      // the same rule.
      if (!c->text.empty()) label->setText(Q(c->text));
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      if (!c->text.empty()) group->setTitle(Q(c->text));
    }
    w->setEnabled(c->enabled);
    w->setVisible(c->visible);
  }
  page.pushing = false;
}

// Copies back what a user can alter: text, choice and check marks. Items, enabled and visible
// states belong to the rules and are not read.
void PortSheet::Pull(Page& page) {
  Controls& model = page.rules->Ctl();
  for (QWidget* w : page.widget->findChildren<QWidget*>()) {
    const int id = ControlId(w);
    if (id == 0) continue;
    ktrmonui::Control& c = model[id];
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      c.text = U(edit->text());
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      c.index = combo->currentIndex();
      if (combo->isEditable()) c.text = U(combo->currentText());
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
      c.index = list->currentRow();
    } else if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->isCheckable()) {
      c.checked = button->isChecked();
    } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
      c.text = U(QString::number(spin->value()));
    }
  }
}

void PortSheet::Bind(Page& page) {
  // The handlers keep this pointer. It stays valid when pages_ grows, as the vector holds
  // unique_ptrs and the Page itself does not move.
  Page* p = &page;
  auto changed = [this, p](int id) {
    if (p->pushing) return;
    Pull(*p);
    p->rules->Changed(id);
    Push(*p);
  };
  for (QWidget* w : page.widget->findChildren<QWidget*>()) {
    const int id = ControlId(w);
    if (id == 0) continue;
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      connect(edit, &QLineEdit::textEdited, this, [changed, id] { changed(id); });
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      connect(combo, &QComboBox::activated, this, [changed, id] { changed(id); });
      if (combo->isEditable())
        connect(combo, &QComboBox::editTextChanged, this, [changed, id] { changed(id); });
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
      connect(list, &QListWidget::currentRowChanged, this, [changed, id] { changed(id); });
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      if (button->isCheckable()) {
        // clicked, unlike toggled, is not sent when code or the exclusive group changes the
        // button, so one click makes one call.
        connect(button, &QAbstractButton::clicked, this, [changed, id] { changed(id); });
      } else {
        connect(button, &QAbstractButton::clicked, this, [this, p, id] {
          Pull(*p);
          int focus = p->rules->Press(id);
          Push(*p);
          // A focus the rules asked for during Press wins over the one Press returned; 0 from both
          // leaves the focus alone. It is moved after Push, when the control has its new enabled
          // state.
          if (const int asked = p->rules->TakeFocus()) focus = asked;
          if (focus) FocusControl(*p, focus);
        });
      }
    } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
      connect(spin, &QSpinBox::valueChanged, this, [changed, id] { changed(id); });
    }
  }
}

// Controls are found by object name, "c" and the id: 1001 is "c1001". The text is selected, so
// that typing replaces the refused value.
void PortSheet::FocusControl(Page& page, int control) {
  auto* w = page.widget->findChild<QWidget*>(QStringLiteral("c%1").arg(control));
  if (!w) return;
  w->setFocus();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->selectAll();
  if (auto* combo = qobject_cast<QComboBox*>(w); combo && combo->lineEdit()) combo->lineEdit()->selectAll();
}

// Check answers with no value when the page may be left, with 0 when it refuses without naming a
// control, or with the id of the control to focus. Push follows either way, as Check may have
// changed the model. A page never opened has nothing to check.
bool PortSheet::Leave(int tab) {
  Page* p = PageOfTab(tab);
  if (!p || !p->created) return true;
  Pull(*p);
  const std::optional<int> refused = p->rules->Check(CheckMode::Leave);
  Push(*p);
  if (refused && *refused) FocusControl(*p, *refused);
  return !refused;
}

void PortSheet::TabChanged(int tab) {
  if (switching_) return;
  // Qt reports the change after it has happened, so the page to check is the one current_ still
  // names. On a refusal the old tab is brought back, and switching_ swallows the second signal
  // this causes.
  if (!Leave(current_)) {
    switching_ = true;
    tabs_->setCurrentIndex(current_);
    switching_ = false;
    return;
  }
  current_ = tab;
  Page* p = PageOfTab(tab);
  if (!p) return;
  if (!p->created && !CreatePage(*p)) return;  // its Cancel has been pressed
  // A page that cannot be activated cancels the whole sheet, not just the change of tab.
  if (!p->rules->Activate()) {
    PressCancel();
    return;
  }
  Push(*p);
}

// Takes the same way as a user's click on the tab, so the page in front may refuse.
void PortSheet::SelectTab(int tab) { tabs_->setCurrentIndex(tab); }

// Checks the page in front, then calls Ok on the created pages in tab order and stops at the first
// refusal. Pages before it have then already done their Ok and are called again on the next press,
// so a page's Ok must bear repeating.
void PortSheet::Ok() {
  if (!Leave(current_)) return;
  for (auto& p : pages_) {
    if (!p->created) continue;
    Pull(*p);
    const bool ok = p->rules->Ok();
    Push(*p);
    if (!ok) {
      // The page that refused comes to the front (unless it chose another).
      const int focus = p->rules->TakeFocus();
      if (!switching_ && focus) {
        const int tab = tabs_->indexOf(p->widget);
        if (tab != tabs_->currentIndex()) {
          // With switching_ set TabChanged returns at once: the page in front is not checked
          // again, and current_ has to be set by hand.
          switching_ = true;
          tabs_->setCurrentIndex(tab);
          current_ = tab;
          switching_ = false;
        }
        FocusControl(*p, focus);
      }
      return;
    }
  }
  accept();
}

void PortSheet::reject() {
  for (auto& p : pages_)
    if (p->created) p->rules->Cancel();
  // Comes after the pages' Cancel, so that nothing they put into these fields remains as an
  // applied result.
  rec_.Clear(Ofs::ResultFlags, SheetBit::TopByte);
  rec_.SetWord(Ofs::FillMode, 0);
  QDialog::reject();
}

void PortSheet::PressCancel() {
  // Set at once because the constructor reads it right after creating the first page. In that case
  // the dialog is not run, and the queued reject is dropped along with the sheet.
  cancelledEarly_ = true;
  // Pressed while the sheet is being built or runs: it ends once control
  // is back in its loop.
  QTimer::singleShot(0, this, [this] { reject(); });
}

void PortSheet::ShowPage(int templateId, int control) {
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    if (layout_.templates[static_cast<std::size_t>(pages_[i]->index)] != templateId) continue;
    tabs_->setCurrentIndex(static_cast<int>(i));
    // The page in front may have refused to be left; the focus then stays with the field it
    // complained about.
    if (tabs_->currentIndex() == static_cast<int>(i)) FocusControl(*pages_[i], control);
    return;
  }
}

void PortSheet::SetTitle(bool withPortName) { setWindowTitle(Q(SheetTitle(rec_, withPortName))); }

void PortSheet::ShowHelp(DWORD topic) {
  // Topic 0 asks for the help file without a topic.
  const std::u16string path = BuildHelpPath(rec_, topic ? std::optional<DWORD>(topic) : std::nullopt);
  if (TheHelpHook()) return TheHelpHook()(path);
  // No HTML Help viewer here: the help file is handed to the desktop.
  const std::string file = ktr::WideToUtf8(path.substr(0, path.find(u"::")));
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(ktr::MapWindowsPath(file).string())));
}

void PortSheet::ShowVersion() {
  const VersionTexts t = PrepareVersion(rec_, boxes_);
  // Lives on the stack with its children; exec() returns once it is closed.
  QDialog d(this);
  d.setObjectName(QStringLiteral("version"));
  d.setWindowTitle(Q("バージョン情報   Quillstream/NX"));
  auto* v = new QVBoxLayout(&d);
  v->addWidget(new QLabel(Q(kCaption)));
  v->addWidget(MakeControl<QLabel>(502, Q(t.monitorName)));
  v->addWidget(MakeControl<QLabel>(503, Q(t.version)));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  v->addWidget(buttons);
  d.exec();
}

void PortSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (foreground_) {
    if (TheForegroundHook()) {
      TheForegroundHook()(*this);
    } else {
      raise();
      activateWindow();
    }
  }
}

namespace {

// The control a widget belongs to (an edit inside a list box belongs to
// the list): the nearest widget up to the sheet that carries an id.
QWidget* ControlOf(QWidget* w, const QWidget* sheet) {
  for (; w && w != sheet; w = w->parentWidget())
    if (ControlId(w)) return w;
  return nullptr;
}

}  // namespace

bool PortSheet::eventFilter(QObject* watched, QEvent* event) {
  // Returning true ends the event here, false or the base class lets it go on. Apart from F1 and
  // context menus, events pass through untouched.
  const bool f1 = event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1;
  const bool menu = event->type() == QEvent::ContextMenu;
  if (!f1 && !menu) return QDialog::eventFilter(watched, event);
  auto* receiver = qobject_cast<QWidget*>(watched);
  if (!receiver) return false;
  if (f1) {
    QWidget* control = ControlOf(receiver, this);
    const DWORD topic = control ? HelpTopicOf(ControlId(control)) : 0;
    if (topic) ShowHelp(topic);
    return true;  // F1 goes no further: a control without help shows nothing
  }
  // The control under the pointer, a disabled one as well (it gets no
  // events of its own); without a pointer (the keyboard's menu key) or
  // with none under it, the window the event came to, the menu centred on
  // it. A control that is not shown gets nothing.
  auto* ev = static_cast<QContextMenuEvent*>(event);
  QWidget* control = nullptr;
  QPoint at;
  if (ev->reason() == QContextMenuEvent::Mouse) {
    // childAt expects coordinates of the sheet, while the event brings those of the screen.
    if (QWidget* under = childAt(mapFromGlobal(ev->globalPos()))) control = ControlOf(under, this);
    at = ev->globalPos();
  }
  if (!control) {
    control = ControlOf(receiver, this);
    if (control) at = control->mapToGlobal(control->rect().center());
  }
  const DWORD topic = control && control->isVisible() ? HelpTopicOf(ControlId(control)) : 0;
  if (!topic) return true;
  // popup() returns while the menu is still open, so it cannot live on the stack; it deletes
  // itself on closing. Its handler therefore holds the topic by value.
  auto* popup = new QMenu(control);
  popup->setObjectName(QStringLiteral("contextHelp"));
  popup->setAttribute(Qt::WA_DeleteOnClose);
  QAction* help = popup->addAction(Q("ヘルプ(&W)"));
  help->setData(40001);
  connect(help, &QAction::triggered, this, [this, topic] { ShowHelp(topic); });
  popup->popup(at);
  return true;
}

int RunPortPropertySheet(HWND parent, PortUiRecord& rec) {
  // QApplication keeps referring to argc and argv as long as it lives, so they are static.
  static int argc = 1;
  static char name[] = "ktrmonui";
  static char* argv[] = {name, nullptr};
  // Made when the calling process has no application yet, and gone again on return. The sheet has
  // a block of its own below, so that its widgets are destroyed before the application.
  std::unique_ptr<QApplication> app;
  if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
  // Clears a cancel left by an earlier run; the callers read this bit to choose their error.
  rec.cancelled &= ~DWORD{1};
  const std::optional<SheetLayout> layout = ChooseSheet(rec);
  if (!layout) {
    // The cancelled bit stays clear here, so AddPortUI and ConfigurePortUI pass on this error
    // instead of ERROR_CANCELLED.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int result = 0;
  {
    PortSheet sheet(rec, *layout, reinterpret_cast<QWidget*>(parent));
    if (!sheet.CancelledEarly()) {
      if (TheSheetHook()) {
        // The timer fires once exec() runs its event loop, so the hook meets a sheet that is
        // already shown.
        QTimer::singleShot(0, &sheet, [&sheet] { TheSheetHook()(sheet); });
      } else if (const char* file = ScriptFile()) {
        auto steps = std::make_shared<std::vector<std::string>>();
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) steps->push_back(line);
        PlayScript(&sheet, steps, 0);
      }
      // OK alone is not enough: the fill mode must also be set. Accepted with a fill mode of 0
      // gives 0 and is marked as cancelled below.
      result = sheet.exec() == QDialog::Accepted && rec.Word(Ofs::FillMode) != 0 ? 1 : 0;
    }
  }
  if (!result) rec.cancelled |= 1;
  return result;
}

}  // namespace ktrmonui
