// The port property sheet (Qt): the pages of the port, each bound to its
// rules, the sheet's OK and Cancel, context help and the version dialog.
#pragma once
#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MonEnv/ktrmonui/boxes.h"
#include "MonEnv/ktrmonui/page.h"
#include "MonEnv/ktrmonui/sheet_rules.h"
#include "platform/spooler/winspool.h"

class QPushButton;
class QTabWidget;

namespace ktrmonui {

// Boxes as Qt message boxes with the caption "Quillstream/NX"; a test puts
// a hook in their place.
class QtBoxes : public Boxes {
 public:
  explicit QtBoxes(QWidget* owner) : owner_(owner) {}
  BoxAnswer Show(BoxIcon icon, BoxButtons buttons, const std::string& text) override;
  void Beep() override;

 private:
  QWidget* owner_;
};
using BoxHook = std::function<BoxAnswer(BoxIcon, BoxButtons, const std::string& text)>;
void SetBoxHook(BoxHook hook);
// Where the help goes instead of the desktop's viewer (tests): the help
// file's path with its topic.
using HelpHook = std::function<void(const std::u16string& path)>;
void SetHelpHook(HelpHook hook);
// Called once the sheet is on the screen, before the user acts (tests drive
// it from there); null: nothing.
using SheetHook = std::function<void(class PortSheet& sheet)>;
void SetSheetHook(SheetHook hook);
// Brings a shown window to the front and gives it the focus instead of the
// window system (tests: Qt activates every new window on its own, so only
// the call tells whether the sheet asked); null: raise and activate.
using ForegroundHook = std::function<void(QWidget& window)>;
void SetForegroundHook(ForegroundHook hook);

// Builds the port information page's controls.
void BuildPortInfoControls(QWidget* page, int templateId);

class PortSheet : public QDialog, public SheetControl {
  Q_OBJECT
 public:
  PortSheet(PortUiRecord& rec, const SheetLayout& layout, QWidget* parent = nullptr);
  ~PortSheet() override;
  bool CancelledEarly() const { return cancelledEarly_; }

  QTabWidget* Tabs() const { return tabs_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }
  // The rules of the page in tab `tab` (tests).
  PageRules* RulesOfTab(int tab) const;
  // A control by its id on the page in front (objectName "c<id>").
  template <typename W>
  W* Control(int id) const {
    return CurrentPage() ? CurrentPage()->findChild<W*>(QStringLiteral("c%1").arg(id)) : nullptr;
  }
  QWidget* CurrentPage() const;
  // Goes to the tab as the user's click does (the page left is checked).
  void SelectTab(int tab);

  // SheetControl.
  void PressCancel() override;
  void ShowPage(int templateId, int control) override;
  bool PageCreated(int index) const override;
  void SetTitle(bool withPortName) override;
  void ShowHelp(DWORD topic) override;
  void ShowVersion() override;
  void BringToFront() override { foreground_ = true; }

 protected:
  void reject() override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Page;
  Page* PageOfTab(int tab) const;
  bool CreatePage(Page& page);
  void Push(Page& page);
  void Pull(Page& page);
  void Bind(Page& page);
  void FocusControl(Page& page, int control);
  bool Leave(int tab);
  void TabChanged(int tab);
  void Ok();

  PortUiRecord& rec_;
  SheetLayout layout_;
  QtBoxes boxes_;
  QTabWidget* tabs_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::vector<std::unique_ptr<Page>> pages_;
  int current_ = 0;
  bool switching_ = false;
  bool cancelledEarly_ = false;
  bool foreground_ = false;
};

// RunPortPropertySheet: 1 when the sheet ended with OK, else 0 (the
// cancelled flag set when it was cancelled).
int RunPortPropertySheet(HWND parent, PortUiRecord& rec);

}  // namespace ktrmonui
