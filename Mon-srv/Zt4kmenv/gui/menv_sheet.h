// The settings sheet's widgets (Qt): the three pages over the rules of
// menv_rules.h, the wait and version windows, and PrvtFunc's run.
#pragma once
#include <QDialog>
#include <functional>
#include <string>

#include "Mon-srv/Zt4kmenv/menv_boxes.h"
#include "Mon-srv/Zt4kmenv/menv_rules.h"
#include "Mon-srv/Zt4kmenv/menv_settings.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace zt4kmenv {

// Boxes as Qt message boxes; a test puts a hook in their place.
class QtBoxes : public Boxes {
 public:
  explicit QtBoxes(QWidget* owner) : owner_(owner) {}
  BoxAnswer Show(const std::string& title, BoxIcon icon, BoxButtons buttons, const std::string& text) override;

 private:
  QWidget* owner_;
};
using BoxHook = std::function<BoxAnswer(const std::string& title, BoxIcon, BoxButtons, const std::string& text)>;
void SetBoxHook(BoxHook hook);
// Where the help goes instead of the desktop's viewer (tests): the topic
// asked for, 0 for the contents.
using HelpHook = std::function<void(DWORD topic)>;
void SetHelpHook(HelpHook hook);

class SettingsSheet : public QDialog {
  Q_OBJECT
 public:
  SettingsSheet(SettingsRecord& record, QWidget* parent = nullptr);
  QTabWidget* Tabs() const { return tabs_; }
  // The sheet's buttons (tests press them).
  QPushButton* OkButton() const { return ok_; }
  QPushButton* ApplyButton() const { return apply_; }
  QPushButton* CancelButton() const { return cancel_; }
  // A control by its id (objectName "c<id>").
  template <typename W>
  W* Control(int id) const {
    return findChild<W*>(QStringLiteral("c%1").arg(id));
  }

 private:
  QWidget* MakePage111();
  QWidget* MakePage112();
  QWidget* MakePage113();
  void Show111();
  void Show112();
  void Show113();
  Page111Fields Fields111() const;
  Page112Fields Fields112() const;
  Page113Fields Fields113() const;
  void UpdateEnables();
  // PSN_KILLACTIVE of a page: false keeps the sheet on it.
  bool Leave(int page);
  void Focus(int control);
  // PSN_APPLY.
  bool Apply();
  void Changed();
  QLineEdit* NumberField(QWidget* page, int id, int up, int maxLength, int low, int high, QWidget*& row);

  SettingsRecord& record_;
  QtBoxes boxes_;
  QTabWidget* tabs_ = nullptr;
  int current_ = 0;
  bool switching_ = false;
  QPushButton *ok_ = nullptr, *cancel_ = nullptr, *apply_ = nullptr;
};

// PrvtFunc's body: the mutex, the service stop, the sheet, the restart.
int RunPrvtFunc(void* parent, DWORD request, const char* helpFolder);

}  // namespace zt4kmenv
