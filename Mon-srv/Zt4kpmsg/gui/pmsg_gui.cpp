/*
 * Shows the operators' message client with Qt widgets, while the decisions lie mostly in the
 * models and the Client the widgets call. PanelWindow is the centre: it makes itself the Client's
 * view, starts the registration with the service and opens the message, list, settings and server
 * windows. Requests such as Navigate, Reply and PostListRequest go out through the Client, and
 * answers return later through the panel's methods, which hand them to whichever window is still
 * open. Work from other threads is queued to the application's thread by QtPoster. Shutdown must
 * take the parts down in its fixed order, because the windows reach the Client until they are
 * gone.
 */
#include "Mon-srv/Zt4kpmsg/gui/pmsg_gui.h"

#include <functional>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QKeyEvent>
#include <QMessageBox>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <cstring>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "platform/base/paths.h"
#include "platform/session/session.h"

namespace zt4kpmsg::gui {

QString Q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }
// The units are copied, so the result stays valid after the QString is gone. No conversion takes
// place: both sides hold UTF-16.
std::u16string U(const QString& text) { return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), text.size()); }

namespace {

// Copies up to the first zero unit, so the field passed in must be terminated. A null pointer
// gives an empty text.
std::u16string Str(const uint16_t* p) {
  std::u16string s;
  for (; p && *p; ++p) s.push_back(static_cast<char16_t>(*p));
  return s;
}

// Button texts carry "&" for their access keys, as Qt's do.
QString ButtonLabel(BYTE code) { return Q(ButtonText(code)); }

// The five reply slots of a window: a button for each valid code laid out,
// hidden where a slot has none; a press runs `press` with the slot's code.
void MakeSlotButtons(QWidget* owner, std::array<QPushButton*, 5>& buttons, QHBoxLayout* row, const ButtonSlots& s,
                     const std::function<void(BYTE)>& press) {
  for (int i = 0; i < 5; ++i) {
    // A slot without a code still gets a button, hidden, so that all five pointers are set and
    // callers can go through the array without testing for null.
    buttons[i] = new QPushButton(owner);
    buttons[i]->setVisible(s.codes[i] != 0);
    if (s.codes[i]) {
      buttons[i]->setText(ButtonLabel(s.codes[i]));
      // The slots are a local of the calling constructor, so the press handler takes its own copy
      // of the code.
      const BYTE code = s.codes[i];
      QObject::connect(buttons[i], &QPushButton::clicked, owner, [press, code] { press(code); });
    }
    row->addWidget(buttons[i]);
  }
}

// Any kind other than exclamation and information gets the critical icon.
QIcon IconFor(IconKind kind, QStyle* style) {
  switch (kind) {
    case IconKind::Exclamation: return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case IconKind::Information: return style->standardIcon(QStyle::SP_MessageBoxInformation);
    default: return style->standardIcon(QStyle::SP_MessageBoxCritical);
  }
}

ScreenRect WorkArea(const QScreen& screen) {
  // QRect's right and bottom name the last pixel inside, while ScreenRect's edges lie one past it,
  // as its width is their difference. A screen 1920 wide from 0 has right() 1919 and becomes 0 to
  // 1920.
  const QRect a = screen.availableGeometry();
  return {a.left(), a.top(), a.right() + 1, a.bottom() + 1};
}

// A window's normal rectangle, and a remembered one put back: kept inside the
// work area, shown normally even when it was minimised.
ScreenRect NormalRect(const QWidget& w) {
  // normalGeometry is the rectangle the window has when neither minimised nor maximised. Where Qt
  // has no valid one, the current geometry stands in.
  const QRect g = w.normalGeometry().isValid() ? w.normalGeometry() : w.geometry();
  return {g.left(), g.top(), g.right() + 1, g.bottom() + 1};
}
void PlaceAt(QWidget& w, const ScreenRect& r) {
  ScreenRect at = r;
  // Without a primary screen there is no work area to keep to, and the rectangle is used as it
  // stands.
  if (QScreen* screen = QGuiApplication::primaryScreen()) at = KeepInside(r, WorkArea(*screen));
  w.setGeometry(at.left, at.top, at.Width(), at.Height());
}

void Centre(QWidget& w) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // The size must be settled before the middle is worked out, so callers centre a window after
    // its layout is filled.
    w.adjustSize();
    w.move(area.center() - w.rect().center());
  }
}

// Returned by reference so that SetBoxHook can replace the one hook that AskBox looks at. The
// local static is made on first use, free of any start order between source files.
BoxHook& Hook() {
  static BoxHook hook;
  return hook;
}

void ErrorBox(QWidget* owner, const std::u16string& text) { AskBox(owner, QMessageBox::Critical, Q(text)); }

// F1 on a control of a dialog: the topic of the control (or of the
// control it is part of); a control without a topic shows nothing.
class ContextHelp : public QObject {
 public:
  // The dialog is the parent of the filter object and deletes it, so the reference to the dialog
  // holds as long as the filter can be called.
  ContextHelp(QWidget& dialog, std::function<void(DWORD)> show) : QObject(&dialog), dialog_(dialog), show_(std::move(show)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_F1) return false;
    // Walks from the control with the focus up through its parents and stops short of the dialog.
    // The first one with a help id ends the search even if that id has no topic, so a control does
    // not borrow the topic of the group around it.
    for (auto* w = qobject_cast<QWidget*>(watched); w && w != &dialog_; w = w->parentWidget()) {
      const DWORD id = w->property("helpId").toUInt();
      if (id == 0) continue;
      if (const DWORD topic = HelpTopicOf(id)) show_(topic);
      break;
    }
    // The key is used up whether or not a topic was shown, so F1 does not go on to the control
    // itself.
    return true;
  }

 private:
  QWidget& dialog_;
  std::function<void(DWORD)> show_;
};

}  // namespace

QFont MessageFont() {
  QFont f;
  f.setFamilies({QStringLiteral("ＭＳ ゴシック"), QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans Mono CJK JP"),
                 QStringLiteral("monospace")});
  // The families are tried in order. The hint and the fixed pitch steer Qt to another font of even
  // width when none of them is installed.
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  return f;
}

// The owner travels as a plain pointer and is cast back unchecked, so it must have been a QWidget
// pointer or null when it was handed over.
void QtBoxPresenter::ShowBox(void* owner, const std::u16string& text, BoxIcon icon) {
  const QMessageBox::Icon i = icon == BoxIcon::Information ? QMessageBox::Information
                              : icon == BoxIcon::Warning   ? QMessageBox::Warning
                                                           : QMessageBox::Critical;
  AskBox(static_cast<QWidget*>(owner), i, Q(text));
}

QMessageBox::StandardButton AskBox(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                                   QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
  // An installed hook answers in place of the box, so nothing blocks. It gets the owner, icon and
  // text but not the buttons, so its answer has to be one the caller understands.
  if (Hook()) return Hook()(owner, icon, text);
  QMessageBox box(icon, Q(kBoxTitle), text, buttons, owner);
  if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
  box.activateWindow();
  // exec runs its own event loop: queued calls and timers go on while the box is open, and windows
  // may close before it returns.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetBoxHook(BoxHook hook) { Hook() = std::move(hook); }

QUrl HelpUrl(DWORD topic) {
  QUrl url = QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/Zt4kpmsg.html"));
  // Topic 0 opens the help page at its top; topic 12 would add the fragment "topic12".
  if (topic != 0) url.setFragment(QStringLiteral("topic%1").arg(topic));
  return url;
}

// The id is kept as a property of the widget. F1 reads it at the moment of the press, but the
// right-click menu reads it once in InstallContextHelp, so ids must be set before that call.
void SetHelpId(QWidget* control, DWORD controlId) {
  control->setProperty("helpId", static_cast<uint>(controlId));
}

// Call this when the dialog is complete: it covers the children that exist at that time, and
// controls made without a parent become children only when their layout is put in place.
void InstallContextHelp(QWidget& dialog, std::function<void(DWORD topic)> show) {
  auto* help = new ContextHelp(dialog, show);
  dialog.installEventFilter(help);
  for (QWidget* w : dialog.findChildren<QWidget*>()) {
    // Key presses go to the control that has the focus, so a filter on the dialog alone would miss
    // them.
    w->installEventFilter(help);
    const DWORD topic = HelpTopicOf(w->property("helpId").toUInt());
    // Controls without an id, or with an id that has no topic, keep their usual right-click
    // behaviour.
    if (topic == 0) continue;
    // The right click: one item, "ヘルプ(&W)", with the control's topic.
    w->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(w, &QWidget::customContextMenuRequested, w, [w, topic, show](const QPoint& at) {
      QMenu menu(w);
      menu.addAction(QStringLiteral("ヘルプ(&W)"));
      if (menu.exec(w->mapToGlobal(at))) show(topic);
    });
  }
}

// The function is queued and runs on the application's thread in a later turn of the event loop,
// also when posted from that same thread. It may thus run after a window has gone, so callers
// capture a guarded pointer and test it. False means the function was not queued.
Poster QtPoster() {
  return [](std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    return QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  };
}

// --- Operation dialog -------------------------------------------------------------

OperationDialog::OperationDialog(const NoticeData& notice, QWidget* owner) : QDialog(owner), model_(notice) {
  setWindowTitle(Q(TitleWithPrinter(kOperationTitle, notice.text)));
  setWindowFlag(Qt::WindowCloseButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  auto* header = new QPlainTextEdit(Q(model_.HeaderText()), this);
  header->setReadOnly(true);
  header->setFont(MessageFont());
  header->setMaximumHeight(70);
  layout->addWidget(header);

  auto* pages = new QGroupBox(QStringLiteral("ページ"), this);
  auto* pg = new QGridLayout(pages);
  pg->addWidget(new QLabel(QStringLiteral("印刷済み:")), 0, 0);
  pg->addWidget(new QLabel(Q(model_.PagesPrintedText())), 0, 1);
  relative_ = new QLineEdit(Q(model_.RelativeText()), pages);
  relative_->setMaxLength(11);
  absolute_ = new QLineEdit(Q(model_.AbsoluteText()), pages);
  absolute_->setMaxLength(10);
  auto* relativeLabel = new QLabel(QStringLiteral("相対ページ(&R):"));
  auto* absoluteLabel = new QLabel(QStringLiteral("絶対ページ(&A):"));
  relativeLabel->setBuddy(relative_);
  absoluteLabel->setBuddy(absolute_);
  pg->addWidget(relativeLabel, 1, 0);
  pg->addWidget(relative_, 1, 1);
  pg->addWidget(absoluteLabel, 2, 0);
  pg->addWidget(absolute_, 2, 1);
  layout->addWidget(pages);
  // textEdited reports typing and not setText, so filling in the other field does not come back as
  // an edit. The other field is rewritten only while the model finds the page valid; a half-typed
  // number leaves it as it was.
  connect(relative_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (updating_) return;
    model_.EditRelative(U(t));
    if (!model_.PageInvalid()) {
      updating_ = true;
      absolute_->setText(Q(model_.AbsoluteText()));
      updating_ = false;
    }
  });
  connect(absolute_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (updating_) return;
    model_.EditAbsolute(U(t));
    if (!model_.PageInvalid()) {
      updating_ = true;
      relative_->setText(Q(model_.RelativeText()));
      updating_ = false;
    }
  });

  // Without copies or files neither field is made, and Press then hands empty texts to the model.
  if (model_.HasCopiesOrFiles()) {
    // A count group: what is printed so far and the field to change it.
    auto countGroup = [&](const QString& title, const QString& printed, const QString& value, bool enabled) {
      auto* group = new QGroupBox(title, this);
      auto* grid = new QGridLayout(group);
      grid->addWidget(new QLabel(QStringLiteral("印刷済み:")), 0, 0);
      grid->addWidget(new QLabel(printed), 0, 1);
      auto* field = new QLineEdit(value, group);
      field->setMaxLength(10);
      grid->addWidget(field, 1, 1);
      // A disabled group still has its field with the value, and Press reads that text as it does
      // an enabled one.
      group->setEnabled(enabled);
      layout->addWidget(group);
      return field;
    };
    copy_ = countGroup(QStringLiteral("部数"), Q(model_.CopiesPrintedText()), Q(model_.CopyText()),
                       model_.CopyGroupEnabled());
    file_ = countGroup(QStringLiteral("ファイル"), Q(model_.FilesPrintedText()), Q(model_.FileText()),
                       model_.FileGroupEnabled());
  }
  auto* dest = new QHBoxLayout;
  auto* destLabel = new QLabel(QStringLiteral("異常時の出力先(&D):"));
  dest->addWidget(destLabel);
  destination_ = new QComboBox(this);
  destLabel->setBuddy(destination_);
  for (const auto& d : model_.Destinations()) destination_->addItem(Q(d));
  destination_->setCurrentIndex(0);
  dest->addWidget(destination_);
  layout->addLayout(dest);

  auto* buttons = new QHBoxLayout;
  // The last argument is where the message window passes its option for the list button; here it
  // is off.
  const ButtonSlots s = LayoutButtons(notice.head.ChoiceButtonCount, notice.head.ChoiceButtons,
                                      notice.head.ChoiceDefault, false);
  MakeSlotButtons(this, slots_, buttons, s, [this](BYTE code) { Press(code); });
  // A negative focus means that no slot is the default one.
  if (s.focus >= 0) slots_[s.focus]->setDefault(true);
  layout->addLayout(buttons);
  Centre(*this);
}

void OperationDialog::Press(BYTE code) {
  // Cancel goes round the model, so fields with invalid text do not hold the operator back. The
  // reply stays empty, which tells the message window that nothing was chosen.
  if (code == static_cast<BYTE>(ButtonCode::Cancel)) {
    QDialog::reject();
    return;
  }
  // A combo box without entries has the index -1, which is raised to 0 before it becomes unsigned.
  const auto out = model_.Press(code, copy_ ? U(copy_->text()) : u"", file_ ? U(file_->text()) : u"",
                                static_cast<DWORD>(std::max(0, destination_->currentIndex())));
  // No reply means the model refused the input: the reason is shown and the dialog stays open,
  // with the faulty field selected for retyping. When neither copies nor files are named, the
  // model's invalid field decides between the relative and the absolute page.
  if (!out.reply) {
    lastBox = out.box;
    ErrorBox(this, out.box);
    using F = OperationModel::Outcome::Focus;
    QLineEdit* field = out.focus == F::Copy ? copy_
                       : out.focus == F::File ? file_
                       : model_.InvalidField() == OperationModel::Field::Relative ? relative_
                                                                                   : absolute_;
    if (field) {
      field->setFocus();
      field->selectAll();
    }
    return;
  }
  // Set before accept, because the message window reads the reply as soon as exec has returned.
  reply = out.reply;
  accept();
}

// --- Message window ---------------------------------------------------------------

MessageWindow::MessageWindow(PanelWindow& panel, MsgPtr entry) : QDialog(nullptr), panel_(panel), entry_(std::move(entry)) {
  // The window deletes itself after an accepted close, so nobody may use a pointer to it beyond
  // that.
  setAttribute(Qt::WA_DeleteOnClose);
  const NoticeData& n = entry_->notice;
  setWindowTitle(Q(TitleWithPrinter(kMsgWindowTitle, n.text)));
  // Replies are the only way out: no close item.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(IconFor(IconOf(n.head.ClassByte), style()).pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  top->addWidget(icon);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setFont(MessageFont());
  // The message body uses carriage return and line feed, while the text widget works with a plain
  // line feed.
  text_->setPlainText(Q(MessageBody(n.head.MsgNumber, n.product, n.text)).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  text_->setMinimumSize(520, 170);
  top->addWidget(text_);
  layout->addLayout(top);
  auto* buttons = new QHBoxLayout;
  bool fullLevel;
  {
    // The flag is copied under the server's lock, which is released before any widget is built.
    std::lock_guard guard(entry_->server->lock);
    fullLevel = entry_->server->fullLevel;
  }
  // The arrows exist only for a server with the full level. Otherwise both pointers stay null,
  // which is why the arrow methods test them.
  if (fullLevel) {
    previous_ = new QPushButton(QStringLiteral("上(&P)"), this);
    next_ = new QPushButton(QStringLiteral("下(&N)"), this);
    previous_->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    next_->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    buttons->addWidget(previous_);
    buttons->addWidget(next_);
    connect(previous_, &QPushButton::clicked, this, [this] {
      // Everything is switched off before the request goes out, so a second press cannot send
      // another one while the first is under way. Navigate takes 1 for the previous message and 2
      // for the next.
      EnableButtons(false);
      panel_.client().Navigate(1);
    });
    connect(next_, &QPushButton::clicked, this, [this] {
      EnableButtons(false);
      panel_.client().Navigate(2);
    });
  }
  buttons->addStretch();
  DWORD buttonOption;
  {
    // Other threads use settings under this lock too, so the option is copied out and the lock
    // dropped at once.
    std::lock_guard guard(panel_.context().settingsLock);
    buttonOption = panel_.context().options.button;
  }
  const ButtonSlots s = LayoutButtons(n.head.ButtonCount, n.head.Buttons, n.head.DefaultButton,
                                      (buttonOption & kButtonShowList) != 0);
  MakeSlotButtons(this, slots_, buttons, s, [this](BYTE code) { Press(code); });
  if (s.focus >= 0) {
    slots_[s.focus]->setDefault(true);
    slots_[s.focus]->setFocus();
  }
  layout->addLayout(buttons);
  Centre(*this);
}

void MessageWindow::EnableButtons(bool on) {
  for (auto* b : slots_) b->setEnabled(on);
  // Switching off takes the arrows along, switching on does not: which neighbours exist is for the
  // client to say, through SetArrows. The two arrows are made together, so one test covers both.
  if (!on && previous_) {
    previous_->setEnabled(false);
    next_->setEnabled(false);
  }
}

void MessageWindow::SetArrows(bool p, bool n) {
  if (previous_) previous_->setEnabled(p);
  if (next_) next_->setEnabled(n);
}

void MessageWindow::SetPreviousArrow(bool p) {
  if (previous_) previous_->setEnabled(p);
}

void MessageWindow::Press(BYTE code) {
  switch (static_cast<ButtonCode>(code)) {
    case ButtonCode::Operation: {
      EnableButtons(false);
      operation = new OperationDialog(entry_->notice, this);
      // exec runs an event loop of its own, in which the panel may close this window; closeEvent
      // then rejects the dialog. That is why the pointer is tested again before the reply is read.
      operation->exec();
      const auto reply = operation ? operation->reply : std::nullopt;
      // The dialog would otherwise live on as a child of this window, one more for each press.
      delete operation;
      if (reply) {
        panel_.client().Reply(*reply);
        return;
      }
      // Cancelled without a reply: the message is still open, so its buttons come back.
      EnableButtons(true);
      return;
    }
    case ButtonCode::List:
      panel_.OpenListWindow();
      return;
    case ButtonCode::Cancel:
      // closeEvent refuses a close unless this flag is set, so it comes first. No reply is sent,
      // and the message is left unanswered.
      closing_ = true;
      close();
      return;
    default:
      // The remaining codes are plain replies. The buttons stay off afterwards, so one message is
      // not answered twice from this window.
      EnableButtons(false);
      panel_.client().Reply(PlainReply(code));
      return;
  }
}

void MessageWindow::closeEvent(QCloseEvent* event) {
  // Only the panel (or "操作取消") closes the window; replies are the way out.
  if (!closing_) {
    event->ignore();
    return;
  }
  // The operation dialog runs its own loop inside Press, so it is ended before its owner closes.
  if (operation) operation->reject();
  QDialog::closeEvent(event);
}

// --- Message list and detail ----------------------------------------------------------

ListWindow::ListWindow(PanelWindow& panel, std::shared_ptr<ServerEntry> server) : QDialog(nullptr), panel_(panel) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(Q(kListTitle));
  auto* layout = new QVBoxLayout(this);

  // Menu 2002.
  auto* bar = new QMenuBar(this);
  QMenu* operate = bar->addMenu(QStringLiteral("操作(&O)"));
  show_ = operate->addAction(QStringLiteral("メッセージ表示(&V)..."), this, [this] { OpenDetail(); });
  reply_ = operate->addAction(QStringLiteral("通知メッセージに応答(&R)"), this, [this] { ReplyToNotices(); });
  refresh_ = operate->addAction(QStringLiteral("最新の状態に更新(&F)"), this, [this] { Refresh(page_.first); });
  auto_ = operate->addAction(QStringLiteral("自動更新(&A)"));
  auto_->setCheckable(true);
  // triggered comes from the operator's choice and not from setChecked, so SetAutoUpdate can set
  // the mark without landing here again. Switching on also fetches the page at once instead of
  // waiting for the next arrival.
  connect(auto_, &QAction::triggered, this, [this](bool on) {
    SetAutoUpdate(on);
    if (on) Refresh(page_.first);
  });
  settings_ = operate->addAction(QStringLiteral("動作環境設定(&E)..."), this, [this] { panel_.OpenSettings(); });
  operate->addSeparator();
  operate->addAction(QStringLiteral("終了（&X)"), this, [this] { close(); });
  QMenu* change = bar->addMenu(QStringLiteral("切替え(&C)"));
  switch_ = change->addAction(QStringLiteral("QSメッセージ管理サーバ(&M)..."), this, [this] { SwitchServer(); });
  QMenu* help = bar->addMenu(QStringLiteral("ヘルプ(&H)"));
  help->addAction(QStringLiteral("トピックの検索(&C)"), this, [this] { panel_.ShowHelp(); });
  help->addSeparator();
  help->addAction(QStringLiteral("バージョン情報(&A)..."), this, [this] { panel_.OpenVersion(this); });
  layout->setMenuBar(bar);
  // Nothing is selected yet; the selection handler switches the action on.
  show_->setEnabled(false);

  auto* top = new QHBoxLayout;
  auto* serversLabel = new QLabel(QStringLiteral("印刷サーバ(&S):"));
  top->addWidget(serversLabel);
  servers_ = new QComboBox(this);
  serversLabel->setBuddy(servers_);
  servers_->addItem(Q(kAllPrinterServers));
  top->addWidget(servers_, 1);
  prev_ = new QPushButton(QStringLiteral("前(&P)"), this);
  nextPage_ = new QPushButton(QStringLiteral("次(&N)"), this);
  prev_->setIcon(style()->standardIcon(QStyle::SP_ArrowLeft));
  nextPage_->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
  top->addWidget(prev_);
  top->addWidget(nextPage_);
  layout->addLayout(top);
  count_ = new QLabel(Q(page_.CountText()), this);
  layout->addWidget(count_);
  list_ = new QTreeWidget(this);
  list_->setRootIsDecorated(false);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setContextMenuPolicy(Qt::PreventContextMenu);  // a right click in the list is swallowed
  list_->setHeaderLabels({QStringLiteral("プリンタ名"), QStringLiteral("番号"), QStringLiteral("メッセージ"),
                          QStringLiteral("発生日時")});
  const std::array<int, 4> widths = panel_.context().listColumns.value_or(std::array<int, 4>{150, 60, 300, 150});
  for (int c = 0; c < 4; ++c) list_->setColumnWidth(c, widths[static_cast<std::size_t>(c)]);
  list_->setMinimumSize(700, 300);
  // The list takes F5 and Enter itself when it has the focus, so they are caught on the way to it.
  list_->installEventFilter(this);
  layout->addWidget(list_);
  status_ = new QStatusBar(this);
  status_->setSizeGripEnabled(false);
  statusRight_ = new QLabel(this);
  // Room for the text shown while replying is kept from the start, so the status line does not
  // shift when that text appears. A permanent widget also stays visible beside the message on the
  // left.
  statusRight_->setMinimumWidth(QFontMetrics(statusRight_->font()).horizontalAdvance(Q(kStatusReplying)) +
                                QFontMetrics(statusRight_->font()).averageCharWidth() +
                                style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  status_->addPermanentWidget(statusRight_);
  layout->addWidget(status_);
  prev_->setEnabled(false);
  nextPage_->setEnabled(false);
  connect(prev_, &QPushButton::clicked, this, [this] { ChangePage(false); });
  connect(nextPage_, &QPushButton::clicked, this, [this] { ChangePage(true); });
  // activated reports the operator's choice alone, so changes that OnRequests makes to the entries
  // do not start a request.
  connect(servers_, &QComboBox::activated, this, [this](int index) {
    // Index 0 with an empty name stands for all printer servers and is the starting value. A
    // chosen name is looked up in the last block received; if it is not found there, the request
    // goes out for all.
    std::optional<std::pair<WORD, std::u16string>> filter = std::pair<WORD, std::u16string>{0, u""};
    if (index > 0 && requests_) {
      const std::u16string name = U(servers_->itemText(index));
      for (uint32_t i = 0; i < requests_->Count; ++i)
        if (SameName(Str(requests_->Entries[i].Name), name))
          filter = std::pair<WORD, std::u16string>{static_cast<WORD>(requests_->Entries[i].Index), name};
    }
    // A new filter makes the old position meaningless, so the list starts again at message 1.
    panel_.client().PostListRequest(kListRequests | kListMessages, 1, filter);
  });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*) { OpenDetail(); });
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    // Clearing and filling the list changes the selection as well; the flag keeps those changes
    // from ending the automatic update or asking for a detail.
    if (filling_) return;
    const bool selected = Selected().has_value();
    show_->setEnabled(selected && !replying_);
    if (!selected) return;
    // Choosing a message ends the automatic update and shows its detail.
    SetAutoUpdate(false);
    AskDetail();
  });
  // The worker starts before the status line asks for its server and before the first Refresh
  // posts to it.
  panel_.client().StartListWorker(server);
  WriteStatus();
  Centre(*this);
  // The remembered place overrides the centring, which serves the first opening.
  if (const auto& placement = panel_.context().listPlacement) PlaceAt(*this, *placement);
  list_->setFocus();
  Refresh(1);
}

ListWindow::~ListWindow() {
  // The place and the columns for the next opening.
  ClientContext& ctx = panel_.context();
  // The place and widths go into the client's context, which outlives this window. They are read
  // here because the base class takes the widgets down after this body.
  ctx.listPlacement = NormalRect(*this);
  std::array<int, 4> widths{};
  for (int c = 0; c < 4; ++c) widths[static_cast<std::size_t>(c)] = list_->columnWidth(c);
  ctx.listColumns = widths;
  // The detail window works through this list, so it is closed first, and the worker stops once no
  // window is left to ask it.
  if (detail_) detail_->close();
  panel_.client().StopListWorker();
}

bool ListWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_F5) {
      // While a reply is running the refresh action is off. The key is then swallowed without a
      // request, so F5 cannot do what the menu forbids.
      if (refresh_->isEnabled()) Refresh(page_.first);
      return true;
    }
    // Without a selection Enter goes on to the dialog's usual handling.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && Selected()) {
      OpenDetail();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// The result is the row within the page shown, counted from 0, not the position in the whole list.
std::optional<int> ListWindow::Selected() const {
  const auto items = list_->selectedItems();
  if (items.isEmpty()) return std::nullopt;
  return list_->indexOfTopLevelItem(items.front());
}

QString ListWindow::StatusText(int part) const { return part == 0 ? status_->currentMessage() : statusRight_->text(); }

void ListWindow::Refresh(DWORD first) { panel_.client().PostListRequest(kListRequests | kListMessages, first); }

void ListWindow::RefreshIfAuto() {
  // Arrivals during a reply do not refresh the list; the answer to the reply brings its own block.
  if (autoUpdate_ && !replying_) Refresh(page_.first);
}

void ListWindow::SetAutoUpdate(bool on) {
  autoUpdate_ = on;
  auto_->setChecked(on);
  WriteStatus();
}

void ListWindow::ChangePage(bool next) {
  const auto first = next ? page_.NextFirst() : page_.PreviousFirst();
  // At either end of the list there is no page to go to, and neither the list nor the automatic
  // update changes.
  if (!first) return;
  // An automatic refresh would be asking for the page being left, so turning a page ends it.
  SetAutoUpdate(false);
  panel_.client().PostListRequest(kListRequests | kListMessages, *first);
}

void ListWindow::OpenDetail() {
  if (!Selected()) return;
  // There is one detail window at a time. Once open it follows the selection, so asking again just
  // brings it forward.
  if (detail_) {
    detail_->raise();
    detail_->activateWindow();
    return;
  }
  // The window must exist before AskDetail, which does nothing while detail_ is empty.
  detail_ = new DetailWindow(*this, panel_.context());
  detail_->show();
  AskDetail();
}

void ListWindow::AskDetail() {
  const auto index = Selected();
  // The rows come from messages_, so a row is also the index of its entry. The block may be gone
  // after a change of server, and the count is checked before the entry is read.
  if (!detail_ || !index || !messages_ || *index >= static_cast<int>(messages_->Count)) return;
  std::array<BYTE, 16> id{};
  std::memcpy(id.data(), messages_->Entries[*index].MessageId, 16);
  detail_->Loading();
  // Position and id go together: the position counts through the whole list, so row 3 of a page
  // that starts at 21 is message 24.
  panel_.client().PostListRequest(kListDetail, std::nullopt, std::nullopt,
                                  std::pair<DWORD, std::array<BYTE, 16>>{page_.first + *index, id});
}

void ListWindow::StepDetail(bool down) {
  const ListStep step = StepInList(Selected(), page_, down);
  switch (step.kind) {
    case ListStep::Kind::Select:
      list_->setCurrentItem(list_->topLevelItem(step.index));
      list_->topLevelItem(step.index)->setSelected(true);
      AskDetail();  // the same item again still asks
      return;
    case ListStep::Kind::PreviousPage:
    case ListStep::Kind::NextPage:
      // The new page arrives later, in OnMessages. What to select there is noted before the
      // request goes out: the first row after a step down, the last after a step up.
      afterPage_ = step.kind == ListStep::Kind::NextPage ? After::SelectFirst : After::SelectLast;
      ChangePage(step.kind == ListStep::Kind::NextPage);
      return;
    case ListStep::Kind::Missing:
      // A null detail makes the window report that there is nothing to show and close.
      if (detail_) detail_->Show(0, nullptr, u"");
      return;
    case ListStep::Kind::Stay:
      return;
  }
}

void ListWindow::ReplyToNotices() {
  if (replying_) return;
  // Remembered before the controls go off, because a disabled control loses the focus.
  focusBeforeReply_ = QApplication::focusWidget();
  replying_ = true;
  // A page change, refresh or change of server must not mix with the running reply. EndReply
  // switches these back on when OnMessages gets the closing answer.
  for (QAction* a : {show_, reply_, refresh_, auto_, switch_}) a->setEnabled(false);
  for (QWidget* w : {static_cast<QWidget*>(servers_), static_cast<QWidget*>(prev_), static_cast<QWidget*>(nextPage_),
                     static_cast<QWidget*>(list_)})
    w->setEnabled(false);
  if (detail_) detail_->EnableArrows(false);
  WriteStatus();
  panel_.client().PostListRequest(kListReply | kListRequests);
}

void ListWindow::EndReply() {
  replying_ = false;
  for (QAction* a : {reply_, refresh_, auto_, switch_}) a->setEnabled(true);
  // The other actions simply come back, but this one needs a selected row and the page buttons
  // need a page in their direction.
  show_->setEnabled(Selected().has_value());
  servers_->setEnabled(true);
  list_->setEnabled(true);
  prev_->setEnabled(page_.PreviousEnabled());
  nextPage_->setEnabled(page_.NextEnabled());
  if (detail_) detail_->EnableArrows(true);
  // Where the control may still be off, as a page button at the end of the list is, the focus
  // stays where it is.
  if (focusBeforeReply_ && focusBeforeReply_->isEnabled()) focusBeforeReply_->setFocus();
}

void ListWindow::SwitchServer() {
  auto chosen = panel_.ChooseServer(this);
  if (!chosen) return;
  // The chosen server's list, from its first page, for all printer servers.
  requests_.reset();
  // The old server's blocks are dropped at once, so that no entry of theirs can be asked of the
  // new server before its first answer comes.
  messages_.reset();
  // Emptying the list would otherwise count as a change of selection by the operator.
  filling_ = true;
  while (servers_->count() > 1) servers_->removeItem(1);
  servers_->setCurrentIndex(0);
  list_->clear();
  filling_ = false;
  show_->setEnabled(false);
  panel_.client().PostListRequest(kListSwitch | kListRequests | kListMessages, 1,
                                  std::pair<WORD, std::u16string>{0, u""}, std::nullopt, chosen);
  WriteStatus();
}

// Replying takes precedence over the automatic update in the right-hand part. Without a list
// server the left part shows the label alone.
void ListWindow::WriteStatus() {
  auto server = panel_.client().ListServer();
  status_->showMessage(Q(kStatusServerLabel) + (server ? Q(server->name) : QString()));
  statusRight_->setText(replying_ ? Q(kStatusReplying) : autoUpdate_ ? Q(kStatusAutoUpdate) : QString());
}

void ListWindow::OnRequests(std::shared_ptr<KLORPNTC_REQUEST_LIST> block) {
  // No block means no news: the present entries and the last block stay.
  if (!block) return;
  // The box is brought into line entry by entry rather than refilled, so the operator's choice
  // survives as long as its server is still reported. Removal runs from the end, because taking an
  // entry out moves those behind it.
  std::vector<QString> names;
  for (uint32_t i = 0; i < block->Count; ++i) names.push_back(Q(Str(block->Entries[i].Name)));
  // "全印刷サーバのメッセージを表示する" always stays first.
  for (int i = servers_->count() - 1; i >= 1; --i) {
    const std::u16string item = U(servers_->itemText(i));
    if (std::none_of(names.begin(), names.end(), [&](const QString& n) { return SameName(U(n), item); }))
      servers_->removeItem(i);
  }
  for (const QString& n : names) {
    // The entries are compared afresh for each name, so a name that occurs twice in the block is
    // added once.
    bool listed = false;
    for (int i = 1; i < servers_->count(); ++i) listed = listed || SameName(U(servers_->itemText(i)), U(n));
    if (!listed) servers_->addItem(n);
  }
  // An empty choice falls back to the entry for all servers.
  if (servers_->currentIndex() < 0) servers_->setCurrentIndex(0);
  requests_ = std::move(block);
}

void ListWindow::OnMessages(std::shared_ptr<KLORPNTC_LIST> block, int kind) {
  const bool afterReply = kind == 104 || kind == 105;
  // Kinds 104 and 105 close a reply. The controls are released before the block is looked at, so
  // they come back also when there is none.
  if (afterReply) EndReply();
  if (!block) {
    WriteStatus();
    // Without a block the old page stays on show, with its count.
    count_->setText(Q(page_.CountText()));
    return;
  }
  const DWORD first = block->First == 0 ? 1 : block->First;
  // Kind is used here as the number of messages in all. If the page began at 41 and 40 are left,
  // it no longer exists; the answer to the new request comes through here again and may step back
  // further, ending at the first page at the latest.
  if (first > ListPage::kPageSize && first > block->Kind) {
    // The page vanished: show the one before it.
    panel_.client().PostListRequest(kListRequests | kListMessages, first - ListPage::kPageSize);
    return;
  }
  // Set before anything below, as the count, the page buttons and the position of a detail are
  // worked out from it.
  page_ = ListPage{block->Kind, block->Count, first};
  count_->setText(Q(page_.CountText()));
  prev_->setEnabled(page_.PreviousEnabled() && !replying_);
  nextPage_->setEnabled(page_.NextEnabled() && !replying_);
  if (prev_->hasFocus() && !prev_->isEnabled()) nextPage_->setFocus();
  if (nextPage_->hasFocus() && !nextPage_->isEnabled()) prev_->setFocus();
  filling_ = true;
  list_->clear();
  for (uint32_t i = 0; i < block->Count; ++i) {
    const KLORPNTC_LIST_ENTRY& e = block->Entries[i];
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, Q(TrimIdeographic(Str(e.Name))));
    // Messages without a number show dashes.
    item->setText(1, e.MsgNumber == 0 ? QStringLiteral("----") : Q(Pad(e.MsgNumber, 4)));
    item->setText(2, Q(TrimIdeographic(Str(e.Text))));
    // The time of the message is held inside its id, from offset 8.
    item->setText(3, Q(ShortTime(e.MessageId + 8)));
    // An answered message gets the apply icon whatever its kind; of the others, a notice flag of 1
    // gives the information icon.
    item->setIcon(0, style()->standardIcon(e.ReplyCode != 0      ? QStyle::SP_DialogApplyButton
                                           : e.NoticeFlag == 1 ? QStyle::SP_MessageBoxInformation
                                                               : QStyle::SP_MessageBoxWarning));
  }
  // Stored after the rows are built, since the move leaves the local pointer empty.
  messages_ = std::move(block);
  filling_ = false;
  show_->setEnabled(false);
  // Taken and reset in one step, so a noted selection applies to this answer and not to a later
  // refresh, even when the page has no rows.
  const After after = std::exchange(afterPage_, After::Nothing);
  if (after != After::Nothing && list_->topLevelItemCount() > 0) {
    // A step of the detail window crossed the page.
    QTreeWidgetItem* item = list_->topLevelItem(after == After::SelectFirst ? 0 : list_->topLevelItemCount() - 1);
    // filling_ is off again, so selecting the row runs the ordinary handler, which switches on the
    // display action and asks for the detail.
    list_->setCurrentItem(item);
    item->setSelected(true);
  }
  WriteStatus();
}

void ListWindow::OnDetail(DWORD position, std::shared_ptr<KLORPNTC_DETAIL> block) {
  // The window gets a bare pointer below; keeping the block here holds the data alive after this
  // call.
  detailBlock_ = block;
  if (detail_) {
    auto server = panel_.client().ListServer();
    detail_->Show(position, block.get(), server ? server->name : u"");
  }
}

void ListWindow::OnDetailFailed(const std::optional<ErrorReport>& report) {
  if (!detail_) return;
  // The box runs an event loop in which the detail window can go away, hence the second test
  // before the close.
  if (report) panel_.context().errors.ShowClientError(detail_.data(), *report);
  if (detail_) detail_->close();
}

// Saved on destruction, so the place is kept however the window came to close.
DetailWindow::~DetailWindow() { ctx_.detailPlacement = NormalRect(*this); }

DetailWindow::DetailWindow(ListWindow& list, ClientContext& ctx) : QDialog(&list), list_(list), ctx_(ctx) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(Q(kDetailTitle));
  // The frame has no close item, so the OK button is the visible way out.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* grid = new QGridLayout(this);
  server_ = new QLabel(this);
  printerServer_ = new QLabel(this);
  time_ = new QLabel(this);
  released_ = new QLabel(this);
  reason_ = new QLabel(this);
  icon_ = new QLabel(this);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setFont(MessageFont());
  text_->setMinimumSize(480, 150);
  grid->addWidget(new QLabel(QStringLiteral("QSメッセージ管理サーバ:")), 0, 0);
  grid->addWidget(server_, 0, 1, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("印刷サーバ:")), 1, 0);
  grid->addWidget(printerServer_, 1, 1, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("発生日時:")), 2, 0);
  grid->addWidget(time_, 2, 1, 1, 2);
  grid->addWidget(icon_, 3, 0, Qt::AlignTop);
  grid->addWidget(text_, 3, 1, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("解除日時:")), 4, 0);
  grid->addWidget(released_, 4, 1, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("解除理由:")), 5, 0);
  grid->addWidget(reason_, 5, 1, 1, 2);
  auto* buttons = new QHBoxLayout;
  previous_ = new QPushButton(QStringLiteral("上(&P)"), this);
  next_ = new QPushButton(QStringLiteral("下(&N)"), this);
  previous_->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
  next_->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
  ok_ = new QPushButton(QStringLiteral("OK"), this);
  buttons->addWidget(previous_);
  buttons->addWidget(next_);
  buttons->addStretch();
  buttons->addWidget(ok_);
  grid->addLayout(buttons, 6, 0, 1, 3);
  connect(previous_, &QPushButton::clicked, this, [this] { list_.StepDetail(false); });
  connect(next_, &QPushButton::clicked, this, [this] { list_.StepDetail(true); });
  connect(ok_, &QPushButton::clicked, this, &QDialog::close);
  // There is no position yet to step from; Show works the arrows out when the first detail
  // arrives.
  previous_->setEnabled(false);
  next_->setEnabled(false);
  Centre(*this);
  if (ctx_.detailPlacement) PlaceAt(*this, *ctx_.detailPlacement);
}

void DetailWindow::Loading() {
  // Noted before the buttons go off and take the focus with them, and only when the focus lies in
  // this window. Show puts it back.
  if (QWidget* f = QApplication::focusWidget(); f && f->window() == this) focusBeforeLoading_ = f;
  for (QPushButton* b : {previous_, next_, ok_}) b->setEnabled(false);
}

void DetailWindow::EnableArrows(bool on) {
  // The arrows depend on the place in the whole list, not on the page, so a step can cross to
  // another page.
  const DetailArrows arrows = DetailArrowsAt(position_, list_.page().total);
  previous_->setEnabled(on && arrows.previous);
  next_->setEnabled(on && arrows.next);
}

void DetailWindow::Show(DWORD position, const KLORPNTC_DETAIL* d, std::u16string_view server) {
  // Nothing to show: the operator is told and the window closes, so the fields below can rely on
  // d.
  if (!d) {
    ErrorBox(this, std::u16string(MessageText(kMsgNoDisplayInfo)));
    close();
    return;
  }
  // EnableArrows reads the position, so it is set first. While the list is replying the arrows
  // stay off.
  position_ = position;
  EnableArrows(!list_.Replying());
  ok_->setEnabled(true);
  QWidget* focus = focusBeforeLoading_;
  // Stepping down to the last message switches the lower arrow off, and the focus goes to the
  // upper one, and the other way round. If that is off too, as in a list of one message, it goes
  // to OK.
  if (focus && !focus->isEnabled()) focus = focus == previous_ ? next_ : focus == next_ ? previous_ : nullptr;
  if (!focus || !focus->isEnabled()) focus = ok_;
  focus->setFocus();
  const std::u16string text = Str(d->Text);
  server_->setText(Q(server));
  printerServer_->setText(Q(Str(d->Requester)));
  time_->setText(Q(ShortTime(d->MessageId + 8)));
  icon_->setPixmap(IconFor(IconOf(d->ClassByte), style()).pixmap(32, 32));
  // The detail names no printer of its own; it is taken from the text, and where none is found an
  // empty name goes into the body.
  const auto printer = PrinterOfText(text);
  text_->setPlainText(Q(MessageBody(d->MsgNumber, printer.value_or(u""), text)).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  // Reply code 0 means not yet answered, so there is no time to show.
  released_->setText(d->ReplyCode == 0 ? Q(kNotAvailable) : Q(ShortTime(d->AnswerTime)));
  reason_->setText(Q(ReasonText(d->ReplyCode)));
  setWindowTitle(Q(TitleWithPrinter(kDetailTitle, text)));
}

// --- Settings and server dialogs -------------------------------------------------------

SettingsDialog::SettingsDialog(PanelWindow& panel, const PanelOptions& options, QWidget* owner) : QDialog(owner) {
  setWindowTitle(Q(kSettingsTitle));
  auto* layout = new QVBoxLayout(this);
  auto* panelGroup = new QGroupBox(QStringLiteral("QSメッセージ通知パネル"), this);
  SetHelpId(panelGroup, 1401);
  auto* pl = new QVBoxLayout(panelGroup);
  // The stored options become plain switches here; Switches reads them back from the controls, and
  // the panel applies and saves them. The dialog itself changes no setting.
  const SettingsSwitches s = SettingsSwitches::From(options);
  tray_ = new QCheckBox(QStringLiteral("最小化時にタスクトレイに表示する(&I)"));
  beep_ = new QCheckBox(QStringLiteral("メッセージ受信時にブザーを鳴らす(&B)"));
  autoStart_ = new QCheckBox(QStringLiteral("ログオン時に自動起動する(&A)"));
  size_ = new QComboBox;
  // The order matters: index 1 stands for minimised both when the choice is set and when it is
  // read.
  size_->addItems({QStringLiteral("通常のウィンドウ"), QStringLiteral("最小化")});
  auto* sizeLabel = new QLabel(QStringLiteral("実行時の大きさ(&R):"));
  sizeLabel->setBuddy(size_);
  SetHelpId(tray_, 1402);
  SetHelpId(beep_, 1403);
  SetHelpId(autoStart_, 1404);
  SetHelpId(sizeLabel, 1405);
  SetHelpId(size_, 1406);
  tray_->setChecked(s.toTray);
  beep_->setChecked(s.beep);
  autoStart_->setChecked(s.autoStart);
  size_->setCurrentIndex(s.startMinimised ? 1 : 0);
  // The size at start matters only with the automatic start. The state is set by hand once,
  // because the connections below report changes and not the present value.
  size_->setEnabled(s.autoStart);
  sizeLabel->setEnabled(s.autoStart);
  connect(autoStart_, &QCheckBox::toggled, size_, &QWidget::setEnabled);
  connect(autoStart_, &QCheckBox::toggled, sizeLabel, &QWidget::setEnabled);
  pl->addWidget(tray_);
  pl->addWidget(beep_);
  pl->addWidget(autoStart_);
  auto* sizeRow = new QHBoxLayout;
  sizeRow->addWidget(sizeLabel);
  sizeRow->addWidget(size_);
  pl->addLayout(sizeRow);
  layout->addWidget(panelGroup);
  auto* msgGroup = new QGroupBox(QStringLiteral("QSメッセージ"), this);
  SetHelpId(msgGroup, 1407);
  auto* ml = new QVBoxLayout(msgGroup);
  listButton_ = new QCheckBox(QStringLiteral("メッセージ一覧ボタンを表示する(&L)"));
  SetHelpId(listButton_, 1408);
  listButton_->setChecked(s.listButton);
  ml->addWidget(listButton_);
  layout->addWidget(msgGroup);
  auto* listGroup = new QGroupBox(QStringLiteral("QSメッセージ一覧"), this);
  SetHelpId(listGroup, 1602);
  auto* gl = new QVBoxLayout(listGroup);
  registration_ = new QPushButton(QStringLiteral("QSメッセージ管理サーバ登録(&S)..."));
  SetHelpId(registration_, 1601);
  gl->addWidget(registration_);
  layout->addWidget(listGroup);
  connect(registration_, &QPushButton::clicked, this, [this, &panel] { panel.OpenRegistration(this); });
  auto* buttons = new QHBoxLayout;
  auto* ok = new QPushButton(QStringLiteral("OK"));
  auto* cancel = new QPushButton(QStringLiteral("キャンセル"));
  ok->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Comes after the layouts are filled, since the controls made without a parent belong to the
  // dialog only then.
  InstallContextHelp(*this, [&panel](DWORD topic) { panel.ShowHelp(topic); });
}

SettingsSwitches SettingsDialog::Switches() const {
  // The values go in by position, so this order must match the order of the fields in
  // SettingsSwitches.
  return {tray_->isChecked(), beep_->isChecked(), autoStart_->isChecked(), size_->currentIndex() == 1,
          listButton_->isChecked()};
}

ServerSwitchDialog::ServerSwitchDialog(PanelWindow& panel, QWidget* owner)
    : QDialog(owner), model_(panel.client()) {
  setWindowTitle(Q(kSwitchTitle));
  auto* layout = new QVBoxLayout(this);
  list_ = new QTreeWidget(this);
  SetHelpId(list_, 1107);
  list_->setRootIsDecorated(false);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHeaderLabels({QStringLiteral("サーバ名"), QStringLiteral("登録モード")});
  list_->setMinimumSize(360, 200);
  // Sorting is the model's: the header shows its direction on the sorted column only.
  list_->header()->setSortIndicatorShown(true);
  list_->header()->setSectionsClickable(true);
  connect(list_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
    // Sorting changes the row numbers, so the chosen server itself is remembered and looked for
    // again afterwards. With no current row the number is the largest possible, which fails the
    // size test and gives no server.
    const auto chosen = list_->currentItem() ? list_->currentItem()->data(0, Qt::UserRole).toULongLong() : ~0ull;
    const auto server = chosen < model_.Items().size() ? model_.Items()[chosen].server : nullptr;
    model_.ClickHeader(column);
    Fill();
    for (std::size_t i = 0; i < model_.Items().size(); ++i)
      if (model_.Items()[i].server == server) list_->setCurrentItem(list_->topLevelItem(static_cast<int>(i)));
  });
  layout->addWidget(list_);
  auto* buttons = new QHBoxLayout;
  ok_ = new QPushButton(QStringLiteral("OK"));
  auto* cancel = new QPushButton(QStringLiteral("キャンセル"));
  ok_->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok_, &QPushButton::clicked, this, [this] { Accept(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // OK follows the selection, which also covers the moment when Fill empties the list.
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { ok_->setEnabled(!list_->selectedItems().isEmpty()); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    // A double click counts as OK only for the selected row.
    if (item && item->isSelected()) Accept();
  });
  Fill();
  if (const auto at = model_.InitialSelection()) {
    // The rows were filled in the model's order, so the model's index is the row number.
    QTreeWidgetItem* item = list_->topLevelItem(static_cast<int>(*at));
    list_->setCurrentItem(item);
    item->setSelected(true);
    list_->scrollToItem(item);
  }
  ok_->setEnabled(!list_->selectedItems().isEmpty());
  InstallContextHelp(*this, [&panel](DWORD topic) { panel.ShowHelp(topic); });
  Centre(*this);
  // The columns share the list's width: 76 and 20 per cent.
  layout->activate();
  // The layout is worked out first so that the width is the real one. A viewport of 350 gives
  // columns of 266 and 70, which leaves a little room at the right.
  list_->setColumnWidth(0, list_->viewport()->width() * 76 / 100);
  list_->setColumnWidth(1, list_->viewport()->width() * 20 / 100);
}

void ServerSwitchDialog::Fill() {
  list_->clear();
  for (std::size_t i = 0; i < model_.Items().size(); ++i) {
    auto* item = new QTreeWidgetItem(list_, {Q(model_.Items()[i].name), Q(model_.Items()[i].mode)});
    // The row carries its index in the model. After a sort the list has to be filled again, or
    // these numbers would point to the wrong servers.
    item->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
  }
  list_->header()->setSortIndicator(model_.SortColumn(), model_.Ascending() ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void ServerSwitchDialog::Accept() {
  const auto items = list_->selectedItems();
  if (items.isEmpty()) return;
  chosen = model_.Choose(items.front()->data(0, Qt::UserRole).toULongLong());
  // The model may refuse the choice, and then the dialog stays open.
  if (chosen) accept();
}

ServerRegistrationDialog::ServerRegistrationDialog(PanelWindow& panel, QWidget* owner)
    : QDialog(owner), panel_(panel), model_(panel.client(), panel.lists()) {
  setWindowTitle(Q(kRegistrationTitle));
  auto* layout = new QVBoxLayout(this);
  auto* nameRow = new QHBoxLayout;
  auto* nameLabel = new QLabel(QStringLiteral("QSメッセージ管理サーバ名(&N):"));
  name_ = new QLineEdit(this);
  name_->setMaxLength(static_cast<int>(ServerRegistrationModel::kMaxNameLength));
  nameLabel->setBuddy(name_);
  add_ = new QPushButton(QStringLiteral("追加(&A)"), this);
  SetHelpId(nameLabel, 1603);
  SetHelpId(name_, 1604);
  SetHelpId(add_, 1605);
  nameRow->addWidget(nameLabel);
  nameRow->addWidget(name_, 1);
  nameRow->addWidget(add_);
  layout->addLayout(nameRow);
  auto* listLabel = new QLabel(QStringLiteral("登録済みサーバ(&L):"));
  list_ = new QTreeWidget(this);
  listLabel->setBuddy(list_);
  SetHelpId(listLabel, 1606);
  SetHelpId(list_, 1607);
  list_->setRootIsDecorated(false);
  list_->setHeaderHidden(true);
  // Several servers can be marked and deleted in one go.
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setMinimumSize(360, 200);
  for (const auto& n : model_.Names()) new QTreeWidgetItem(list_, {Q(n)});
  if (list_->topLevelItemCount() > 0) {
    list_->setCurrentItem(list_->topLevelItem(0));
    list_->topLevelItem(0)->setSelected(true);
  }
  layout->addWidget(listLabel);
  layout->addWidget(list_);
  auto* buttons = new QHBoxLayout;
  remove_ = new QPushButton(QStringLiteral("削除(&D)"), this);
  SetHelpId(remove_, 1608);
  auto* close = new QPushButton(QStringLiteral("閉じる"), this);
  buttons->addWidget(remove_);
  buttons->addStretch();
  buttons->addWidget(close);
  layout->addLayout(buttons);
  remove_->setEnabled(!list_->selectedItems().isEmpty());
  connect(list_, &QTreeWidget::itemSelectionChanged, this,
          [this] { remove_->setEnabled(!list_->selectedItems().isEmpty()); });
  connect(add_, &QPushButton::clicked, this, [this] { Add(); });
  connect(remove_, &QPushButton::clicked, this, [this] { Remove(); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // Enter in the name field presses this button, so names can be added one after another from the
  // keyboard.
  add_->setDefault(true);
  InstallContextHelp(*this, [&panel](DWORD topic) { panel.ShowHelp(topic); });
  Centre(*this);
  layout->activate();
  list_->setColumnWidth(0, list_->viewport()->width() * 76 / 100);
}

void ServerRegistrationDialog::Add() {
  const auto out = model_.Add(U(name_->text()));
  if (!out.added) {
    AskBox(this, QMessageBox::Critical, Q(out.box));
    // The refused name stays in the field, selected, so it can be corrected or overtyped.
    name_->setFocus();
    name_->selectAll();
    return;
  }
  // The new name is read back from the end of the model's list and shown as the model holds it.
  // Rows and names stay in the same order, which Remove depends on.
  auto* item = new QTreeWidgetItem(list_, {Q(model_.Names().back())});
  list_->clearSelection();
  list_->setCurrentItem(item);
  item->setSelected(true);
  name_->clear();
}

void ServerRegistrationDialog::Remove() {
  std::vector<std::size_t> indexes;
  // Row numbers serve as indexes into the model's names. They are all collected before anything is
  // removed, as the later ones would shift otherwise.
  for (QTreeWidgetItem* item : list_->selectedItems())
    indexes.push_back(static_cast<std::size_t>(list_->indexOfTopLevelItem(item)));
  if (indexes.empty()) return;
  // The model decides by the number of rows whether to ask. The default answer is No, so a hasty
  // Enter deletes nothing.
  if (ServerRegistrationModel::AsksBeforeRemoving(indexes.size()) &&
      AskBox(this, QMessageBox::Question, Q(kDeleteAllSelected), QMessageBox::Yes | QMessageBox::No,
             QMessageBox::No) != QMessageBox::Yes)
    return;
  model_.Remove(indexes);
  // The rows are built anew from the model, so they match its indexes again.
  list_->clear();
  for (const auto& n : model_.Names()) new QTreeWidgetItem(list_, {Q(n)});
  list_->resizeColumnToContents(0);
  if (list_->topLevelItemCount() > 0) {
    add_->setFocus();
  } else {
    name_->setFocus();
  }
}

// The button and Esc both end in reject, which calls done, so saving here covers either way out.
// The dialog closes even when the save fails.
void ServerRegistrationDialog::done(int result) {
  // "閉じる" or Esc: what changed is saved; a failure ends the client.
  if (model_.Close(panel_.listMutex()) != ERROR_SUCCESS)
    panel_.context().errors.PostFatalError(ErrorReport{kMsgSystemCall, where::kRegistrationDialog, 1, 0, -3, {}});
  QDialog::done(result);
}

// --- Panel ----------------------------------------------------------------------------

PanelWindow::PanelWindow(ClientContext& ctx, Client& client, ServerLists& lists, ktr::NamedMutex& listMutex)
    : QWidget(nullptr), ctx_(ctx), client_(client), lists_(lists), listMutex_(listMutex) {
  setWindowTitle(Q(kPanelTitle));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  button_ = new QPushButton(this);
  button_->setIconSize(QSize(48, 48));
  button_->setMinimumSize(72, 72);
  layout->addWidget(button_);
  connect(button_, &QPushButton::clicked, this, [this] { client_.OpenFromPanel(true); });
  client_.SetView(this);
  // The menus come before the tray icon, which uses the minimised menu, and before PanelMessages,
  // which sets the state of the display action.
  BuildMenu();
  PanelMessages(false, false);
  // On a desktop without a tray the pointer stays null, and a minimised panel remains an ordinary
  // minimised window.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(minimisedMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      // A click on the tray icon opens a message only when one waits, like the panel's button,
      // which is off otherwise.
      if (r == QSystemTrayIcon::Trigger && hasMessages_) client_.OpenFromPanel(true);
    });
  }
  // A second copy in this session asks us to come to the front.
  KLOR_CreateMailslot(FrontMailslotName(ktr::session::CurrentSessionId()).c_str(), 0, &frontSlot_);
  front_ = new QTimer(this);
  connect(front_, &QTimer::timeout, this, [this] {
    BYTE ask = 0;
    DWORD got = 0;
    // The slot is looked at every 300 ms, so the panel answers within about that time. The byte's
    // value does not matter, just that one was read.
    if (frontSlot_ && KLOR_ReadMailslot(frontSlot_, &ask, 1, &got) == 0) {
      showNormal();
      raise();
      activateWindow();
    }
  });
  front_->start(300);
  ctx_.errors.SetPanelPoster([](DWORD code, const ErrorReport*) {
    // Code 200 asks for the fatal error; other codes are answered as done without any action.
    if (code != 200) return true;
    return QtPoster()([] {
      // The panel is looked up when the queued function runs, not captured, so a panel that has
      // gone meanwhile is simply not found.
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<PanelWindow*>(w)) panel->FatalError();
    });
  });
}

PanelWindow::~PanelWindow() {
  // Does nothing if closing the window has already run it; it covers a panel destroyed without
  // having been closed.
  Shutdown();
  ctx_.errors.SetPanelPoster({});
  KLOR_CloseMailslot(frontSlot_);
}

void PanelWindow::Start(std::function<bool(const KLOR_SENDER&)> writerIsService) {
  Registration::Hooks hooks;
  hooks.session = [this] {
    std::lock_guard guard(ctx_.sessionLock);
    return ctx_.session;
  };
  // Queued functions can run after the panel is destroyed. The guarded pointer is null by then,
  // and they test it before touching a member.
  QPointer<PanelWindow> self(this);
  hooks.registered = [this, self] {
    return QtPoster()([this, self] {
      if (!self) return;
      // The service is (again) there: its port and the log settings may have changed.
      DWORD port = 0;
      ReadServicePort(port);
      std::lock_guard guard(ctx_.settingsLock);
      ctx_.port = port;
      for (int log = 0; log < 3; ++log) {
        DWORD e = 0;
        GetClientLogSetting(static_cast<ClientLog>(log), ctx_.logs[log], e);
      }
    });
  };
  hooks.serverNotice = [this, self](const ServerNotice& n) {
    return QtPoster()([this, self, n] {
      // After Shutdown the panel may still exist while its workers are stopped, so a late notice
      // is dropped on the flag as well.
      if (self && !shutDown_) client_.OnServerNotice(n);
    });
  };
  // Runs directly in the calling thread, not queued, so the id and its flag are set together under
  // the session lock.
  hooks.uniqueId = [this](const std::array<BYTE, 16>& id) {
    std::lock_guard guard(ctx_.sessionLock);
    ctx_.uniqueId = id;
    ctx_.uniqueIdKnown = true;
  };
  // A caller can supply its own test. The usual one accepts a writer whose process is the local
  // service; process id 0 means none was found and matches nobody.
  hooks.writerIsService = writerIsService ? std::move(writerIsService) : [](const KLOR_SENDER& w) {
    const DWORD service = LocalServiceProcessId();
    return service != 0 && w.processId == service;
  };
  hooks.trace = [this](std::span<const BYTE> data, DWORD kind) {
    LogSetting trace;
    {
      // The setting is copied under the lock and the log written outside it, so slow disk work
      // does not hold up others who need the settings.
      std::lock_guard guard(ctx_.settingsLock);
      trace = ctx_.logs[static_cast<int>(ClientLog::Trace)];
    }
    static std::mutex unused;
    WriteClientLog(unused, trace, data, kind);
  };
  hooks.fatal = [this](const ErrorReport& r) { ctx_.errors.PostFatalError(r); };
  registration_ = std::make_unique<Registration>(std::move(hooks));
  // The session's changes reach the panel as the terminal services' notices
  // reach its window: on the panel's thread, one at a time.
  sessionWatch_ = std::make_unique<ktr::session::SessionNotification>(
      ktr::session::CurrentSessionId(), [self](const ktr::session::SessionChange& change) {
        QtPoster()([self, change] {
          if (self) self->OnSessionChange(change);
        });
      });
  // Started once all hooks and the session watch are in place, since its calls may come at once.
  registration_->Start();

  // Place the panel: the saved position, else the bottom right of the work area.
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // The size goes into the placing, so adjustSize has to come first.
    const ScreenRect at = PlacePanel(ReadPanelPlacement(), width(), height(), WorkArea(*screen));
    move(at.left, at.top);
    screen_ = screen->geometry();
    // A new screen size scales the panel's place with it.
    connect(screen, &QScreen::geometryChanged, this, [this, screen](const QRect& now) {
      const QRect g = normalGeometry();
      const ScreenRect r = ScaleForDisplay({g.left(), g.top(), g.right() + 1, g.bottom() + 1}, screen_.width(),
                                           screen_.height(), now.width(), now.height(), WorkArea(*screen));
      move(r.left, r.top);
      // The next change is scaled from this size, so it is updated after each one.
      screen_ = now;
    });
  }
  DWORD options;
  {
    std::lock_guard guard(ctx_.settingsLock);
    options = ctx_.options.panel;
  }
  // These three states now belong to the panel: the menu changes them and Shutdown writes them
  // back to the options.
  topmost_ = options & kPanelTopmost;
  toFront_ = options & kPanelToFront;
  restoreOnArrival_ = options & kPanelRestoreOnArrival;
  // Set before the window is shown, because Qt hides a visible window when its flags change.
  if (topmost_) setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (ctx_.autoStart && (options & kPanelAutoMinimised)) showMinimized();
  else show();
}

void PanelWindow::Shutdown() {
  // closeEvent and the destructor both come here; the flag lets the second call pass and also
  // stops late alerts, notices and session changes.
  if (shutDown_) return;
  shutDown_ = true;
  // Settings first, then the threads; failures are only logged.
  PanelOptions options;
  {
    std::lock_guard guard(ctx_.settingsLock);
    options = ctx_.options;
  }
  // The mask clears the bits 0x70 and leaves the rest, so 0x75 becomes 0x05 before the present
  // menu states are put in.
  options.panel = (options.panel & ~0x70u) | (topmost_ ? kPanelTopmost : 0) | (toFront_ ? kPanelToFront : 0) |
                  (restoreOnArrival_ ? kPanelRestoreOnArrival : 0);
  if (WrtPanelReg(options) != ERROR_SUCCESS || lists_.SaveServerSettings(listMutex_) != ERROR_SUCCESS)
    ctx_.errors.LogClientError(ErrorReport{kMsgSystemCall, where::kPanel, 1, 0, -3, {}});
  const QRect g = normalGeometry();
  WritePanelPlacement({g.left(), g.top(), g.right() + 1, g.bottom() + 1});
  // The watch goes before the registration stops, so a change of session cannot start it again.
  sessionWatch_.reset();
  if (registration_) registration_->Stop();
  CloseMessageWindow();
  // The list window and its detail go now: they reach the client, which ends with the panel.
  delete list_.data();
  client_.StopListWorker();
  client_.StopAllWorkers();
  client_.RemoveAll();
  // The view is cleared last, so that the client still has one while its workers stop and its
  // messages are removed.
  client_.SetView(nullptr);
  if (tray_) tray_->hide();
}

void PanelWindow::OnSessionChange(const ktr::session::SessionChange& change) {
  if (shutDown_) return;
  // The old registration thread unregisters with its last record, the new
  // one registers with the session's new values.
  if (client_.OnSessionChange(change) && registration_) registration_->Start();
}

void PanelWindow::BuildMenu() {
  normalMenu_ = new QMenu(this);
  minimisedMenu_ = new QMenu(this);
  auto add = [this](QMenu* menu, const char* text, std::function<void()> fn, bool checkable = false,
                    bool* state = nullptr) {
    QAction* a = menu->addAction(QString::fromUtf8(text));
    if (checkable) {
      a->setCheckable(true);
      a->setChecked(*state);
      // The state lives in a member of the panel, and its address stays valid as long as the
      // actions, which are the panel's children.
      connect(a, &QAction::toggled, this, [state](bool on) { *state = on; });
    }
    if (fn) connect(a, &QAction::triggered, this, std::move(fn));
    return a;
  };
  // The system's move: the window follows the pointer (or the keys) until placed.
  add(normalMenu_, "移動(&M)", [this] {
    if (QWindow* w = windowHandle()) w->startSystemMove();
  });
  add(normalMenu_, "最小化(&N)", [this] { showMinimized(); });
  add(normalMenu_, "ヘルプ(&H)", [this] { ShowHelp(); });
  add(normalMenu_, "バージョン情報(&A)...", [this] { OpenVersion(); });
  normalMenu_->addSeparator();
  add(normalMenu_, "メッセージ一覧(&L)...", [this] { OpenListWindow(true); });
  normalMenu_->addSeparator();
  QAction* top = add(normalMenu_, "常に手前に表示(&T)", {}, true, &topmost_);
  QAction* front = add(normalMenu_, "到着時に手前に表示(&V)", {}, true, &toFront_);
  // The two options exclude each other.
  connect(top, &QAction::toggled, this, [this, front](bool on) {
    // Clearing the other option makes it report a change in turn, but with false, so the exchange
    // ends there.
    if (on) front->setChecked(false);
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    // The change of flag has hidden the window, so it is shown again.
    show();
  });
  connect(front, &QAction::toggled, this, [top](bool on) {
    if (on) top->setChecked(false);
  });
  normalMenu_->addSeparator();
  add(normalMenu_, "動作環境設定(&E)...", [this] { OpenSettings(); });
  normalMenu_->addSeparator();
  add(normalMenu_, "終了(&X)", [this] { close(); });

  showMessage_ = add(minimisedMenu_, "メッセージ表示(&M)...", [this] { client_.OpenFromPanel(true); });
  showMessage_->setEnabled(hasMessages_);
  add(minimisedMenu_, "元のサイズに戻す(&R)", [this] { showNormal(); });
  minimisedMenu_->addSeparator();
  add(minimisedMenu_, "ヘルプ(&H)", [this] { ShowHelp(); });
  add(minimisedMenu_, "バージョン情報(&A)...", [this] { OpenVersion(); });
  add(minimisedMenu_, "メッセージ一覧(&L)...", [this] { OpenListWindow(true); });
  add(minimisedMenu_, "到着時に元のサイズに戻す(&V)", {}, true, &restoreOnArrival_);
  add(minimisedMenu_, "動作環境設定(&E)...", [this] { OpenSettings(); });
  minimisedMenu_->addSeparator();
  add(minimisedMenu_, "終了(&X)", [this] { close(); });
}

void PanelWindow::contextMenuEvent(QContextMenuEvent* event) { normalMenu_->exec(event->globalPos()); }

void PanelWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && tray_) {
    DWORD options;
    {
      std::lock_guard guard(ctx_.settingsLock);
      options = ctx_.options.panel;
    }
    // With the tray option a minimised panel leaves the task bar for the tray. The icon is brought
    // up to date before it appears, and the hiding waits until this event has been dealt with.
    if (isMinimized() && (options & kPanelToTray)) {
      UpdateTray();
      tray_->show();
      QTimer::singleShot(0, this, &QWidget::hide);
    } else if (!isMinimized()) {
      tray_->hide();
    }
  }
  QWidget::changeEvent(event);
}

void PanelWindow::closeEvent(QCloseEvent* event) {
  // Settings are saved and threads stopped while the window still exists. main has turned off the
  // ending with the last window, so the quit is asked for here.
  Shutdown();
  QWidget::closeEvent(event);
  QCoreApplication::quit();
}

void PanelWindow::UpdateTray() {
  if (!tray_) return;
  tray_->setIcon(style()->standardIcon(hasMessages_ ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation));
  tray_->setToolTip(Q(hasMessages_ ? kTipWithMessages : kTipNoMessages));
}

void PanelWindow::PanelMessages(bool on, bool flash) {
  // Comes first because UpdateTray chooses its icon and tip from it.
  hasMessages_ = on;
  if (showMessage_) showMessage_->setEnabled(on);
  button_->setEnabled(on);
  button_->setIcon(style()->standardIcon(on ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation));
  button_->setDefault(on);
  UpdateTray();
  // A duration of 0 keeps the alert going until the window is activated.
  if (flash) QApplication::alert(this, 0);
}

void PanelWindow::Presence(DWORD word, DWORD arrivals) {
  (void)word;
  // No arrivals means that something else changed, so an automatic list refreshes without beep or
  // raising.
  if (arrivals == 0) {
    if (list_) list_->RefreshIfAuto();
    return;
  }
  Alert(0, arrivals);
}

void PanelWindow::Alert(DWORD i, DWORD arrivals) {
  // One alert per arrival, each 50 ms after the one before; the first also
  // restores the panel and brings it to the front when the options say so.
  // The message list refreshes itself after them when its automatic update is on.
  if (shutDown_) return;
  // Read afresh for each alert, so switching the beep off takes effect in the middle of a series.
  DWORD options;
  {
    std::lock_guard guard(ctx_.settingsLock);
    options = ctx_.options.panel;
  }
  if (i == 0) {
    if (restoreOnArrival_ && isMinimized()) showNormal();
    if (toFront_) {
      raise();
      activateWindow();
    }
  }
  if (options & kPanelBeep) {
    QApplication::beep();
    beeps.push_back(std::chrono::steady_clock::now());
  }
  // Three arrivals run this with 0, 1 and 2, at about 0, 50 and 100 ms; the list refreshes after
  // the last one, once for the whole series.
  if (i + 1 < arrivals) {
    QTimer::singleShot(kAlertSpacingMs, Qt::PreciseTimer, this, [this, i, arrivals] { Alert(i + 1, arrivals); });
  } else if (list_) {
    list_->RefreshIfAuto();
  }
}

void PanelWindow::OpenMessageWindow(const MsgPtr& entry, bool bringToFront) {
  // One message window is open at a time: while there is one, the entry passed in is not shown and
  // the window at most comes forward.
  if (message_) {
    if (bringToFront) {
      message_->raise();
      message_->activateWindow();
    }
    return;
  }
  if (!entry) return;
  if (entry->server) lists_.AddRecent(entry->server);
  message_ = new MessageWindow(*this, entry);
  message_->show();
  // The upper arrow is also on when any server has messages, not just when this one has an earlier
  // one.
  message_->SetArrows(client_.HasEarlier(entry) || client_.AnyServerHasMessages(), client_.HasLater(entry));
  message_->raise();
  message_->activateWindow();
}

void PanelWindow::CloseMessageWindow() {
  if (!message_) return;
  MessageWindow* w = message_;
  // Cleared before the close, so that calls made while the window closes find none. The flag then
  // lets closeEvent accept.
  message_ = nullptr;
  w->closing_ = true;
  w->close();
}

void PanelWindow::SetArrows(bool p, bool n) {
  if (message_) message_->SetArrows(p, n);
}

void PanelWindow::SetPreviousArrow(bool p) {
  if (message_) message_->SetPreviousArrow(p);
}

void PanelWindow::ShowWorkerError(const ErrorReport& report) {
  // The box goes over the window the operator is most likely working in: the message, then the
  // list, then the panel. The casts give the three choices one common type.
  QWidget* owner = message_ ? static_cast<QWidget*>(message_) : list_ ? static_cast<QWidget*>(list_) : this;
  ctx_.errors.ShowClientError(owner, report);
}

void PanelWindow::FatalError() {
  // The recorded report, shown once over the panel; then the client ends.
  if (const auto fatal = ctx_.errors.FirstFatal()) ctx_.errors.ShowClientError(this, *fatal);
  // Goes through closeEvent, so settings are saved and workers stopped here as on an ordinary
  // exit.
  close();
}

void PanelWindow::ListRequests(std::shared_ptr<KLORPNTC_REQUEST_LIST> block) {
  // Answers come some time after their request; if the list was closed in between, they are
  // dropped here and in the three methods below.
  if (list_) list_->OnRequests(std::move(block));
}
void PanelWindow::ListMessages(std::shared_ptr<KLORPNTC_LIST> block, int kind) {
  if (list_) list_->OnMessages(std::move(block), kind);
}
void PanelWindow::ListDetail(DWORD position, std::shared_ptr<KLORPNTC_DETAIL> block) {
  if (list_) list_->OnDetail(position, std::move(block));
}

void PanelWindow::DetailFailed(const std::optional<ErrorReport>& report) {
  if (list_) list_->OnDetailFailed(report);
}

void PanelWindow::OpenListWindow(bool offerChoice) {
  if (list_) {
    list_->raise();
    list_->activateWindow();
    return;
  }
  std::shared_ptr<ServerEntry> server;
  // The choice is offered only from the menus and only with two or more servers; the message
  // window's list button goes straight to the current server.
  if (offerChoice && ServerSwitchModel(client_).Items().size() >= 2) {
    server = ChooseServer(this);
    if (!server) return;  // Cancel: no list
  }
  list_ = new ListWindow(*this, server ? server : client_.CurrentServer(true));
  list_->show();
}

std::shared_ptr<ServerEntry> PanelWindow::ChooseServer(QWidget* owner) {
  ServerSwitchDialog dialog(*this, owner);
  if (dialog.exec() != QDialog::Accepted) return nullptr;
  return dialog.chosen;
}

void PanelWindow::OpenSettings() {
  PanelOptions options;
  // The dialog starts from the saved options, not from those in memory.
  if (ReadPanelReg(options) != ERROR_SUCCESS) {
    ctx_.errors.PostFatalError(ErrorReport{kMsgSystemCall, where::kSettingsDialog, 1, 0, -3, {}});
    return;
  }
  SettingsDialog dialog(*this, options, this);
  if (dialog.exec() != QDialog::Accepted) return;
  const PanelOptions changed = dialog.Switches().Apply(options);
  // Written first and taken over in memory second, so after a failed write the running client
  // keeps its old options. The lock is taken after the dialog has closed, so it is not held while
  // the operator thinks.
  if (WrtPanelReg(changed) != ERROR_SUCCESS) {
    ctx_.errors.PostFatalError(ErrorReport{kMsgSystemCall, where::kSettingsDialog, 2, 0, -3, {}});
    return;
  }
  std::lock_guard guard(ctx_.settingsLock);
  ctx_.options = changed;
}

void PanelWindow::OpenRegistration(QWidget* owner) {
  ServerRegistrationDialog dialog(*this, owner);
  dialog.exec();
}

void PanelWindow::OpenVersion(QWidget* owner) {
  if (!owner) owner = this;
  std::u16string version;
  QMessageBox box(QMessageBox::NoIcon, Q(kVersionTitle), QString(), QMessageBox::Ok, owner);
  if (ReadVersionLevel(version) != ERROR_SUCCESS) {
    // The failure is reported first, and the version box still opens afterwards.
    ctx_.errors.ShowClientError(owner, ErrorReport{kMsgVersionRegistry, where::kVersionDialog, 1, 0, 0, {}});
  }
  box.setText(QStringLiteral("QSメッセージクライアント\n") + Q(version));
  box.exec();
}

void PanelWindow::ShowHelp(DWORD topic) {
  // The help beside the program (the Windows help viewer does not exist here).
  const QUrl url = HelpUrl(topic);
  // An opener set from outside replaces the desktop's. Otherwise the page must exist as a file
  // before the desktop is asked, and a failure of either kind is shown as file not found.
  const bool shown = helpOpener_ ? helpOpener_(url)
                                 : QFileInfo::exists(url.toLocalFile()) && QDesktopServices::openUrl(url);
  if (!shown) ctx_.errors.ShowClientError(this, ErrorReport{kMsgSystemCall, where::kHelp, 1, ERROR_FILE_NOT_FOUND, -3, {}});
}

}  // namespace zt4kpmsg::gui
