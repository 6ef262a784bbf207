/*
 * Shows a three-page settings dialog while a service is stopped, and starts the service again
 * afterwards. RunPrvtFunc guards the run with a named mutex, stops the service, runs the sheet and
 * restarts the service. In the sheet, one record holds the values: the Show functions copy it to
 * the controls, the Fields functions read them back, and Leave checks a page and takes it into the
 * record. Apply leaves the current page, checks the first page again and then writes the record
 * and sets the firewall. Controls are addressed by number throughout, so a number must agree
 * between its creation, its uses and its help topic.
 */
#include "Mon-srv/Zt4kmenv/gui/menv_sheet.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "Mon-srv/Zt4kmenv/menv_firewall.h"
#include "Mon-srv/Zt4kmenv/menv_service.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/ipc/named_mutex.h"
#include "platform/registry/registry.h"

namespace zt4kmenv {
namespace {

QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.c_str()); }
QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// Held in a function so that it exists on first use, whatever the order of static initialisation;
// every QtBoxes object shares it.
BoxHook& Hook() {
  static BoxHook hook;
  return hook;
}

std::string g_helpFolder;

// One number serves twice: in the object name, such as "c201", and as the property from which
// ContextHelp derives the topic.
void Tag(QWidget* w, int id) {
  w->setObjectName(QStringLiteral("c%1").arg(id));
  w->setProperty("helpId", id);
}

// Unless a parent is among the arguments the widget starts without one; Qt gives it a parent, and
// so an owner, once its layout belongs to a page.
template <typename W, typename... Args>
W* Make(int id, Args&&... args) {
  W* w = new W(std::forward<Args>(args)...);
  Tag(w, id);
  return w;
}

QLabel* Label(int id, const char* text) { return Make<QLabel>(id, Q(text)); }

// The help file of the help folder, at a topic (none: its contents). There
// is no HTML Help viewer here: the file is handed to the desktop.
HelpHook& TheHelpHook() {
  static HelpHook hook;
  return hook;
}

// A hook takes the place of the desktop call entirely. Otherwise a non-zero topic becomes the
// URL's fragment, so topic 12 gives "#topic12". The folder must have been set before, which
// RunPrvtFunc does ahead of the sheet.
void ShowHelp(DWORD topic) {
  if (TheHelpHook()) return TheHelpHook()(topic);
  std::string path = g_helpFolder + "\\KTRENVSET.CHM";
  QUrl url = QUrl::fromLocalFile(QString::fromStdString(ktr::MapWindowsPath(path).string()));
  if (topic) url.setFragment(QStringLiteral("topic%1").arg(topic));
  QDesktopServices::openUrl(url);
}

// F1 over a control, or the right-click menu's "ヘルプ(&W)": its topic. A
// right click over a hidden control or one without a topic shows nothing.
class ContextHelp : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    const bool f1 = event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1;
    const bool menu = event->type() == QEvent::ContextMenu;
    if (!f1 && !menu) return false;
    auto* control = qobject_cast<QWidget*>(watched);
    if (!control || (menu && !control->isVisible())) return false;
    // Climbs from the control to its parents until one has a topic, so the inner parts of a
    // control, which carry no number of their own, show the help of what surrounds them.
    for (auto* w = control; w; w = w->parentWidget()) {
      if (const DWORD topic = HelpTopicOf(w->property("helpId").toInt())) {
        if (f1) {
          ShowHelp(topic);
        } else {
          // popup() returns at once, so the menu must live on the heap and delete itself when
          // closed, and its action keeps its own copy of the topic.
          auto* popup = new QMenu(control);
          popup->setObjectName(QStringLiteral("contextHelp"));
          popup->setAttribute(Qt::WA_DeleteOnClose);
          QObject::connect(popup->addAction(Q("ヘルプ(&W)")), &QAction::triggered, popup, [topic] { ShowHelp(topic); });
          popup->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
        }
        // Consumes the event; otherwise a line edit, for one, would open its own context menu as
        // well.
        return true;
      }
    }
    return false;
  }
};

void ShowVersion(QWidget* owner) {
  std::string level;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the zero-filled last byte ends the string even
    // if the registry value has no terminator. If the key or value can't be read, the label stays
    // empty.
    DWORD type = 0, size = sizeof buf - 1;
    if (RegQueryValueExA(key, ktr::kInstallVersionLevelValue, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
        ERROR_SUCCESS)
      level = ktr::AnsiToUtf8(buf);
    RegCloseKey(key);
  }
  QDialog d(owner);
  d.setWindowTitle(Q("バージョン情報   QSメッセージ管理"));
  auto* v = new QVBoxLayout(&d);
  v->addWidget(Make<QLabel>(600, Q(level)));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  v->addWidget(buttons);
  d.exec();
}

// Dialog 115: shown while the service stops or starts.
class WaitWindow {
 public:
  // The window is not modal and show() does not block, so the caller goes straight on to its
  // lengthy service call. Without processEvents the window might not be painted before that call,
  // as no event loop runs in the meantime.
  WaitWindow(QWidget* owner, const char* text) : dialog_(owner) {
    dialog_.setWindowTitle(Q("しばらくおまちください"));
    auto* v = new QVBoxLayout(&dialog_);
    v->addWidget(Make<QLabel>(700, Q(text)));
    dialog_.setModal(false);
    dialog_.show();
    QApplication::processEvents();
  }
  ~WaitWindow() { dialog_.close(); }

 private:
  QDialog dialog_;
};

}  // namespace

void SetHelpHook(HelpHook hook) { TheHelpHook() = std::move(hook); }

void SetBoxHook(BoxHook hook) { Hook() = std::move(hook); }

// With a hook set, its answer is returned and no box opens. An icon or button set not named in the
// two chains falls to Information or to Yes and No, and a result other than Ok, Yes or No counts
// as Cancel.
BoxAnswer QtBoxes::Show(const std::string& title, BoxIcon icon, BoxButtons buttons, const std::string& text) {
  if (Hook()) return Hook()(title, icon, buttons, text);
  QMessageBox::Icon i = icon == BoxIcon::Error     ? QMessageBox::Critical
                        : icon == BoxIcon::Warning ? QMessageBox::Warning
                        : icon == BoxIcon::Question ? QMessageBox::Question
                                                    : QMessageBox::Information;
  QMessageBox::StandardButtons b = buttons == BoxButtons::Ok         ? QMessageBox::Ok
                                   : buttons == BoxButtons::OkCancel ? QMessageBox::Ok | QMessageBox::Cancel
                                                                     : QMessageBox::Yes | QMessageBox::No;
  QMessageBox box(i, Q(title), Q(text), b, owner_);
  switch (box.exec()) {
    case QMessageBox::Ok: return BoxAnswer::Ok;
    case QMessageBox::Yes: return BoxAnswer::Yes;
    case QMessageBox::No: return BoxAnswer::No;
    default: return BoxAnswer::Cancel;
  }
}

// Builds an edit field in a row of its own and hands the row back through the reference for the
// caller to place. A zero for up leaves out the arrow buttons, as for the port. The range limits
// only the arrows; typed text is checked when the page is left.
QLineEdit* SettingsSheet::NumberField(QWidget* page, int id, int up, int maxLength, int low, int high, QWidget*& row) {
  row = new QWidget(page);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* edit = Make<QLineEdit>(id);
  edit->setMaxLength(maxLength);
  edit->setFixedWidth(70);
  h->addWidget(edit);
  if (up) {
    auto* upDown = new QWidget;
    Tag(upDown, up);
    auto* v = new QVBoxLayout(upDown);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    for (int step : {1, -1}) {
      auto* b = new QToolButton;
      b->setArrowType(step > 0 ? Qt::UpArrow : Qt::DownArrow);
      b->setFixedSize(16, 11);
      connect(b, &QToolButton::clicked, edit, [edit, step, low, high] {
        // Text that is no number counts as 0, so with a range of 32 to 10240 the up arrow turns an
        // empty field into 32, and at 10240 it stays there.
        const int v = std::clamp(edit->text().toInt() + step, low, high);
        edit->setText(QString::number(v));
      });
      v->addWidget(b);
    }
    h->addWidget(upDown);
  }
  h->addStretch();
  connect(edit, &QLineEdit::textEdited, this, [this] { Changed(); });
  return edit;
}

// The order matters: the pages must exist before labels are tied to fields and help is attached,
// and the record must be read before the Show functions fill the pages from it.
SettingsSheet::SettingsSheet(SettingsRecord& record, QWidget* parent) : QDialog(parent), record_(record), boxes_(this) {
  setWindowTitle(Q(kSheetTitle));
  auto* v = new QVBoxLayout(this);
  tabs_ = new QTabWidget;
  tabs_->addTab(MakePage111(), Q("共通動作"));
  tabs_->addTab(MakePage112(), Q("QSメッセージ連携"));
  tabs_->addTab(MakePage113(), Q("Webメッセージ連携"));
  v->addWidget(tabs_);
  auto* buttons = new QDialogButtonBox;
  ok_ = buttons->addButton(Q("OK"), QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton(Q("キャンセル"), QDialogButtonBox::RejectRole);
  apply_ = buttons->addButton(Q("適用(&A)"), QDialogButtonBox::ApplyRole);
  apply_->setEnabled(false);
  v->addWidget(buttons);
  connect(ok_, &QPushButton::clicked, this, [this] {
    if (Apply()) accept();
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(apply_, &QPushButton::clicked, this, [this] {
    if (Apply()) apply_->setEnabled(false);
  });
  // Connected after the tabs are added, since adding the first one already reports a change. The
  // signal arrives when the new tab is showing, so a refused page has to be brought back. That
  // raises the signal again, and switching_ makes the inner call return at once. Until then
  // current_ still names the page being left.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (switching_) return;
    if (!Leave(current_)) {
      switching_ = true;
      tabs_->setCurrentIndex(current_);
      switching_ = false;
      return;
    }
    current_ = index;
  });
  // A label's "&" marks its field's key.
  for (auto [label, field] : {std::pair{200, 201}, std::pair{204, 205}, std::pair{209, 210}, std::pair{211, 212},
                              std::pair{308, 309}, std::pair{316, 317}, std::pair{322, 323}, std::pair{328, 329},
                              std::pair{506, 507}, std::pair{509, 510}})
    Control<QLabel>(label)->setBuddy(Control<QWidget>(field));
  auto* help = new ContextHelp(this);
  // findChildren lists only the widgets that exist now, so one added later would get no help.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(help);
  // Page 111's initialisation: every value, read into the record.
  ReadEnvReg(record_, boxes_);
  Show111();
  Show112();
  Show113();
  // Filling the pages toggled check boxes and the list, whose handlers switched this button on
  // although the user has changed nothing.
  apply_->setEnabled(false);
}

QWidget* SettingsSheet::MakePage111() {
  auto* page = new QWidget;
  auto* g = new QGridLayout(page);
  QWidget* row = nullptr;
  g->addWidget(Label(200, "QSメッセージ情報管理ファイルサイズ(&S):"), 0, 0);
  NumberField(page, 201, 202, 5, kSizeMin, kSizeMax, row);
  g->addWidget(row, 0, 1);
  g->addWidget(Label(203, "KB (32～10240)"), 0, 2);
  g->addWidget(Label(204, "TCP/IPポート番号(&P):"), 1, 0);
  NumberField(page, 205, 0, 5, kPortMin, kPortMax, row);
  g->addWidget(row, 1, 1);
  g->addWidget(Label(208, "イベントログ:"), 2, 0);
  auto* events = new QWidget;
  auto* eh = new QHBoxLayout(events);
  eh->setContentsMargins(0, 0, 0, 0);
  for (auto [id, text] : {std::pair{303, "エラー(&E)"}, std::pair{304, "警告(&W)"}, std::pair{305, "情報(&I)"}}) {
    auto* c = Make<QCheckBox>(id, Q(text));
    connect(c, &QCheckBox::toggled, this, [this] { Changed(); });
    eh->addWidget(c);
  }
  g->addWidget(events, 2, 1, 1, 2);
  auto* group = Make<QGroupBox>(302, Q("QSメッセージサービスのログ"));
  auto* gg = new QGridLayout(group);
  gg->addWidget(Label(209, "トレースログ(&T):"), 0, 0);
  // Each entry carries its stored value as data. Show111 looks entries up by it, Fields111 returns
  // it, and UpdateEnables takes 0 as logging off, so the order of entries may change but their
  // values may not.
  auto* mode = Make<QComboBox>(210);
  mode->addItem(Q("採取する"), QVariant::fromValue<uint>(0xC0000001));
  mode->addItem(Q("採取する（詳細）"), QVariant::fromValue<uint>(0xC0000002));
  mode->addItem(Q("採取しない"), QVariant::fromValue<uint>(0));
  // Connected only after the entries are in: the first one added changes the current index, and
  // the handler would reach apply_ before the constructor has made that button.
  connect(mode, &QComboBox::currentIndexChanged, this, [this] {
    UpdateEnables();
    Changed();
  });
  gg->addWidget(mode, 0, 1);
  gg->addWidget(Label(211, "サイズ(&L):"), 1, 0);
  NumberField(group, 212, 213, 5, kSizeMin, kSizeMax, row);
  gg->addWidget(row, 1, 1);
  gg->addWidget(Label(214, "KB (32～10240)"), 1, 2);
  g->addWidget(group, 3, 0, 1, 3);
  auto* buttons = new QHBoxLayout;
  auto* restore = Make<QPushButton>(206, Q("標準に戻す(&R)"));
  // Resets the record first and then refills the page from it. Changed is called outright because
  // controls that already show the standard values raise no signal. Nothing is passed on for
  // writing until Apply.
  connect(restore, &QPushButton::clicked, this, [this] {
    RestorePage111(record_);
    Show111();
    Changed();
  });
  auto* version = Make<QPushButton>(207, Q("バージョン情報(&V)"));
  connect(version, &QPushButton::clicked, this, [this] { ShowVersion(this); });
  auto* help = Make<QPushButton>(9, Q("ヘルプ(&H)"));
  connect(help, &QPushButton::clicked, this, [] { ShowHelp(0); });
  buttons->addWidget(restore);
  buttons->addWidget(version);
  buttons->addWidget(help);
  g->addLayout(buttons, 4, 0, 1, 3);
  g->setRowStretch(5, 1);
  return page;
}

QWidget* SettingsSheet::MakePage112() {
  auto* page = new QWidget;
  auto* g = new QGridLayout(page);
  QWidget* row = nullptr;
  g->addWidget(Label(308, "応答待ち合わせ時間(&W):"), 0, 0);
  NumberField(page, 309, 310, 3, kWaitMin, kWaitMax, row);
  g->addWidget(row, 0, 1);
  g->addWidget(Label(311, "秒 (10～180)"), 0, 2);
  auto* multi = Make<QCheckBox>(312, Q("マルチユーザーモードにする(&M)"));
  connect(multi, &QCheckBox::toggled, this, [this] { Changed(); });
  g->addWidget(multi, 1, 0, 1, 3);
  auto* group = Make<QGroupBox>(313, Q("QSメッセージ通知パネルのログ"));
  auto* gg = new QGridLayout(group);
  // The numbers follow a pattern that UpdateEnables depends on: the four after each check box are
  // its size label, field, unit and arrows, such as 316 to 319 after 315. A new log must keep them
  // consecutive.
  struct Log {
    int label, box, sizeLabel, size, up, unit;
    const char *labelText, *boxText, *sizeText;
  } logs[] = {{314, 315, 316, 317, 319, 318, "エラーログ:", "採取(&E)", "サイズ(&D):"},
              {320, 321, 322, 323, 325, 324, "トレースログ:", "採取(&T)", "サイズ(&U):"},
              {326, 327, 328, 329, 331, 330, "メッセージログ:", "採取(&C)", "サイズ(&O):"}};
  int r = 0;
  for (const Log& l : logs) {
    gg->addWidget(Label(l.label, l.labelText), r, 0);
    auto* box = Make<QCheckBox>(l.box, Q(l.boxText));
    connect(box, &QCheckBox::toggled, this, [this] {
      UpdateEnables();
      Changed();
    });
    gg->addWidget(box, r, 1);
    gg->addWidget(Label(l.sizeLabel, l.sizeText), r, 2);
    NumberField(group, l.size, l.up, 5, kSizeMin, kSizeMax, row);
    gg->addWidget(row, r, 3);
    gg->addWidget(Label(l.unit, "KB (32～10240)"), r, 4);
    ++r;
  }
  g->addWidget(group, 2, 0, 1, 3);
  auto* restore = Make<QPushButton>(306, Q("標準に戻す(&R)"));
  connect(restore, &QPushButton::clicked, this, [this] {
    RestorePage112(record_);
    Show112();
    Changed();
  });
  g->addWidget(restore, 3, 0);
  g->setRowStretch(4, 1);
  return page;
}

QWidget* SettingsSheet::MakePage113() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  for (auto [id, text] : {std::pair{300, "同一コンピュータでの複数クライアントの起動を可能とする(&M)"},
                          std::pair{301, "クライアント未起動で返答メッセージが発生した場合、クライアントの起動を待ち合わせる(&W)"},
                          std::pair{500, "メッセージ通知パネルを起動する(&T)"},
                          std::pair{501, "メッセージ受信時にブザーを鳴らす(&B)"},
                          std::pair{503, "メッセージ一覧ボタンを表示する(&D)"}}) {
    auto* c = Make<QCheckBox>(id, Q(text));
    connect(c, &QCheckBox::toggled, this, [this] {
      UpdateEnables();
      Changed();
    });
    v->addWidget(c);
  }
  // Each row holds one choice between two radio buttons, the first meaning false and the second
  // true in the page's fields.
  for (auto [label, a, aText, b, bText] :
       {std::tuple{506, 507, "新しいメッセージ順", 508, "古いメッセージ順"},
        std::tuple{509, 510, "送信元名", 511, "プリンタ名"}}) {
    auto* rowWidget = new QWidget;
    auto* h = new QHBoxLayout(rowWidget);
    h->setContentsMargins(24, 0, 0, 0);
    h->addWidget(Label(label, label == 506 ? "表示順序(&S):" : "表示内容(&C):"));
    // A group for each row keeps the two choices independent, so picking an order does not clear
    // the chosen content.
    auto* group = new QButtonGroup(rowWidget);
    for (auto [id, text] : {std::pair{a, aText}, std::pair{b, bText}}) {
      auto* radio = Make<QRadioButton>(id, Q(text));
      group->addButton(radio);
      connect(radio, &QRadioButton::toggled, this, [this] { Changed(); });
      h->addWidget(radio);
    }
    h->addStretch();
    v->addWidget(rowWidget);
  }
  auto* restore = Make<QPushButton>(504, Q("標準に戻す(&R)"));
  connect(restore, &QPushButton::clicked, this, [this] {
    RestorePage113(record_);
    Show113();
    Changed();
  });
  v->addWidget(restore, 0, Qt::AlignLeft);
  v->addStretch();
  return page;
}

void SettingsSheet::Show111() {
  const Page111Fields f = FieldsOf111(record_);
  Control<QLineEdit>(201)->setText(Q(f.storeSize));
  Control<QLineEdit>(205)->setText(Q(f.port));
  Control<QLineEdit>(212)->setText(Q(f.logSize));
  Control<QCheckBox>(303)->setChecked(f.eventError);
  Control<QCheckBox>(304)->setChecked(f.eventWarning);
  Control<QCheckBox>(305)->setChecked(f.eventInformation);
  auto* mode = Control<QComboBox>(210);
  // A missing mode and a value that no entry carries both select nothing, as findData gives -1
  // when it finds no match. Fields111 then leaves the mode unset rather than inventing one.
  mode->setCurrentIndex(f.logMode ? mode->findData(QVariant::fromValue<uint>(*f.logMode)) : -1);
  UpdateEnables();
}

void SettingsSheet::Show112() {
  const Page112Fields f = FieldsOf112(record_);
  Control<QLineEdit>(309)->setText(Q(f.wait));
  Control<QCheckBox>(312)->setChecked(f.multiUser);
  Control<QCheckBox>(315)->setChecked(f.errLog);
  Control<QCheckBox>(321)->setChecked(f.trcLog);
  Control<QCheckBox>(327)->setChecked(f.msgLog);
  Control<QLineEdit>(317)->setText(Q(f.errLogSize));
  Control<QLineEdit>(323)->setText(Q(f.trcLogSize));
  Control<QLineEdit>(329)->setText(Q(f.msgLogSize));
  // Without the message client its logs are none of the sheet's business.
  Control<QGroupBox>(313)->setVisible(record_.clientInstalled);
  // Disabling the whole group also holds its children disabled, even where UpdateEnables switches
  // one of them on by itself.
  Control<QGroupBox>(313)->setEnabled(record_.clientInstalled);
  UpdateEnables();
}

// Checking one radio button of a pair clears the other through their group, so only the chosen one
// is set here.
void SettingsSheet::Show113() {
  const Page113Fields f = FieldsOf113(record_);
  Control<QCheckBox>(300)->setChecked(f.multipleClients);
  Control<QCheckBox>(301)->setChecked(f.waitForClient);
  Control<QCheckBox>(500)->setChecked(f.startPanel);
  Control<QCheckBox>(501)->setChecked(f.buzzer);
  Control<QCheckBox>(503)->setChecked(f.listButton);
  (f.oldestFirst ? Control<QRadioButton>(508) : Control<QRadioButton>(507))->setChecked(true);
  (f.printerName ? Control<QRadioButton>(511) : Control<QRadioButton>(510))->setChecked(true);
  UpdateEnables();
}

// Works out every dependent state afresh from the controls, so it can be called after any change
// and in any order. With 0xC0000001 chosen, 211 to 214 are enabled; with 0 or no choice they are
// disabled.
void SettingsSheet::UpdateEnables() {
  auto* mode = Control<QComboBox>(210);
  const bool logging = mode && mode->currentIndex() >= 0 && mode->currentData().toUInt() != 0;
  for (int id : {211, 212, 213, 214})
    if (auto* w = Control<QWidget>(id)) w->setEnabled(logging);
  for (auto [box, first] : {std::pair{315, 316}, std::pair{321, 322}, std::pair{327, 328}}) {
    auto* c = Control<QCheckBox>(box);
    if (!c) continue;
    // Covers the four numbers from first on, so for check box 321 these are 322 to 325.
    for (int id = first; id < first + 4; ++id)
      if (auto* w = Control<QWidget>(id)) w->setEnabled(c->isChecked());
  }
  if (auto* list = Control<QCheckBox>(503))
    for (int id : {506, 507, 508, 509, 510, 511})
      if (auto* w = Control<QWidget>(id)) w->setEnabled(list->isChecked());
}

// Returns the text just as typed; CheckPage111 judges it against the record, so other callers must
// not take these values as valid numbers.
Page111Fields SettingsSheet::Fields111() const {
  Page111Fields f;
  f.storeSize = Control<QLineEdit>(201)->text().toStdString();
  f.port = Control<QLineEdit>(205)->text().toStdString();
  f.logSize = Control<QLineEdit>(212)->text().toStdString();
  f.eventError = Control<QCheckBox>(303)->isChecked();
  f.eventWarning = Control<QCheckBox>(304)->isChecked();
  f.eventInformation = Control<QCheckBox>(305)->isChecked();
  auto* mode = Control<QComboBox>(210);
  if (mode->currentIndex() >= 0) f.logMode = mode->currentData().toUInt();
  return f;
}

Page112Fields SettingsSheet::Fields112() const {
  Page112Fields f;
  f.wait = Control<QLineEdit>(309)->text().toStdString();
  f.multiUser = Control<QCheckBox>(312)->isChecked();
  f.errLog = Control<QCheckBox>(315)->isChecked();
  f.trcLog = Control<QCheckBox>(321)->isChecked();
  f.msgLog = Control<QCheckBox>(327)->isChecked();
  f.errLogSize = Control<QLineEdit>(317)->text().toStdString();
  f.trcLogSize = Control<QLineEdit>(323)->text().toStdString();
  f.msgLogSize = Control<QLineEdit>(329)->text().toStdString();
  return f;
}

Page113Fields SettingsSheet::Fields113() const {
  Page113Fields f;
  f.multipleClients = Control<QCheckBox>(300)->isChecked();
  f.waitForClient = Control<QCheckBox>(301)->isChecked();
  f.startPanel = Control<QCheckBox>(500)->isChecked();
  f.buzzer = Control<QCheckBox>(501)->isChecked();
  f.listButton = Control<QCheckBox>(503)->isChecked();
  // The second button of each pair alone decides, so a pair with nothing checked reads as false.
  f.oldestFirst = Control<QRadioButton>(508)->isChecked();
  f.printerName = Control<QRadioButton>(511)->isChecked();
  return f;
}

// Selects the whole text so that typing replaces the wrong value at once. A number that belongs to
// no line edit is ignored.
void SettingsSheet::Focus(int control) {
  if (auto* edit = Control<QLineEdit>(control)) {
    edit->setFocus();
    edit->selectAll();
  }
}

// Gives true if the page may be left. The two checks return the number of the offending control,
// which gets the focus, or nothing; the third page has only switches, so it is taken over without
// a check and is never refused.
bool SettingsSheet::Leave(int page) {
  CheckResult wrong;
  if (page == 0) wrong = CheckPage111(record_, Fields111(), boxes_);
  if (page == 1) wrong = CheckPage112(record_, Fields112(), boxes_);
  if (page == 2) TakePage113(record_, Fields113());
  if (wrong) Focus(*wrong);
  return !wrong;
}

// Gives false only when a page is refused, and the sheet then stays open. Pages that are not on
// top need no new reading, because switching tabs already took them into the record.
bool SettingsSheet::Apply() {
  // The page on top is left first, then page 111 is checked again.
  if (!Leave(current_)) return false;
  if (current_ != 0 && !Leave(0)) {
    // The first page was refused while another is on top, so it is brought forward. The guard
    // keeps the tab handler from leaving the current page a second time, and current_ is set by
    // hand because that handler returns early.
    switching_ = true;
    tabs_->setCurrentIndex(0);
    current_ = 0;
    switching_ = false;
    return false;
  }
  // Both port values are compared before WrtEnvReg gets the record, so the firewall step still
  // learns the old port. It receives 0 when the port is unchanged, and is skipped if WrtEnvReg
  // returns false.
  const DWORD storedPort = record_[V::PortNumber].stored;
  const bool portChanged = record_[V::PortNumber].edited != storedPort;
  if (WrtEnvReg(record_, boxes_)) ConfigureFirewall(this, portChanged ? storedPort : 0, boxes_);
  return true;
}

void SettingsSheet::Changed() { apply_->setEnabled(true); }

int RunPrvtFunc(void* parent, DWORD request, const char* helpFolder) {
  // Static because QApplication keeps referring to argc and argv for as long as it lives. An
  // application that already exists is used as it is.
  static int argc = 1;
  static char name[] = "Zt4kmenv";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
  // Any other request ends here with 0, before the mutex or the service is touched.
  if (request != 4) return 0;
  auto* owner = static_cast<QWidget*>(parent);
  QtBoxes boxes(owner);
  ktr::NamedMutex mutex = ktr::NamedMutex::Create("Local\\Quillstream/NX zt4kmenv.exe WebEnv Mutex", true);
  // Read at once, before another call can change it: creation can succeed and still report that
  // the mutex already existed, which only this value reveals.
  const DWORD created = GetLastError();
  if (!mutex.Valid() || created == ERROR_ALREADY_EXISTS) {
    // Being denied access to the mutex also counts as already running. If the sheet is visible in
    // this process it is brought to the front and the result is 0; otherwise a message is shown
    // and the result is -1.
    if (created == ERROR_ALREADY_EXISTS || created == ERROR_ACCESS_DENIED) {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle() == Q(kSheetTitle)) {
          w->raise();
          w->activateWindow();
          return 0;
        }
      }
      boxes.Show(kEnvTitle, BoxIcon::Error, BoxButtons::Ok, Format("%sがすでに起動されています。", kEnvTitle));
      return -1;
    }
    boxes.Show(kEnvTitle, BoxIcon::Error, BoxButtons::Ok,
               Format("%sの初期化処理で異常が発生しました。\n（詳細コード:%u-%u）", kEnvTitle, 10u, created));
    return -1;
  }
  SettingsRecord record;
  record.request = request;
  record.helpFolder = helpFolder ? ktr::AnsiToUtf8(helpFolder) : "";
  // Kept outside the record too, because the help handlers call ShowHelp without having the record
  // at hand.
  g_helpFolder = record.helpFolder;
  ServiceRestart service;
  ServiceResult stopped;
  {
    record.waitState = 1;
    // The inner block ends this window's life before a message box or the sheet appears.
    WaitWindow wait(owner, "サービスを停止中です。");
    stopped = service.Stop();
  }
  if (stopped.result != 0) {
    // A result of -1 gets the text about administrator rights. Others are shown as 100 minus the
    // result, so -2 with error 5 reads "(102-5)"; a failed restart counts from 200 in the same
    // way.
    boxes.Error(kSheetTitle, stopped.result == -1
                                 ? std::string("サービスの停止に失敗しました。\nサービスを停止するためにはシステムのAdministrator権限が必要です。")
                                 : Format("サービスの停止に失敗しました。(%d-%d)", 100 - stopped.result,
                                          static_cast<int>(stopped.error)));
  } else {
    SettingsSheet sheet(record, owner);
    // The outcome is not looked at: after OK and Cancel alike the service is started again.
    sheet.exec();
  }
  {
    record.waitState = 2;
    WaitWindow wait(owner, "サービスを再起動中です。");
    // Also reached when stopping failed. It uses the same object as Stop, so whatever that call
    // recorded there is still available.
    const ServiceResult started = service.Restart();
    if (started.result != 0)
      boxes.Error(kSheetTitle, Format("サービスの起動に失敗しました。(%d-%d)", 200 - started.result,
                                      static_cast<int>(started.error)));
  }
  // Given up last, so that a second start is turned away until the restart has been attempted.
  mutex.Release();
  mutex.Close();
  return 0;
}

}  // namespace zt4kmenv
