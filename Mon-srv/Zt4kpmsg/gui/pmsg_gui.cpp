#include "Mon-srv/Zt4kpmsg/gui/pmsg_gui.h"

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
#include <cstring>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "platform/base/paths.h"
#include "platform/session/session.h"

namespace zt4kpmsg::gui {

QString Q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }
std::u16string U(const QString& text) { return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), text.size()); }

namespace {

std::u16string Str(const uint16_t* p) {
  std::u16string s;
  for (; p && *p; ++p) s.push_back(static_cast<char16_t>(*p));
  return s;
}

// Button texts carry "&" for their access keys, as Qt's do.
QString ButtonLabel(BYTE code) { return Q(ButtonText(code)); }

QIcon IconFor(IconKind kind, QStyle* style) {
  switch (kind) {
    case IconKind::Exclamation: return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case IconKind::Information: return style->standardIcon(QStyle::SP_MessageBoxInformation);
    default: return style->standardIcon(QStyle::SP_MessageBoxCritical);
  }
}

void Centre(QWidget& w) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    w.adjustSize();
    w.move(area.center() - w.rect().center());
  }
}

void ErrorBox(QWidget* owner, const std::u16string& text) {
  QMessageBox box(QMessageBox::Critical, Q(kBoxTitle), Q(text), QMessageBox::Ok, owner);
  box.exec();
}

}  // namespace

QFont MessageFont() {
  QFont f;
  f.setFamilies({QStringLiteral("ＭＳ ゴシック"), QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans Mono CJK JP"),
                 QStringLiteral("monospace")});
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  return f;
}

void QtBoxPresenter::ShowBox(void* owner, const std::u16string& text, BoxIcon icon) {
  const QMessageBox::Icon i = icon == BoxIcon::Information ? QMessageBox::Information
                              : icon == BoxIcon::Warning   ? QMessageBox::Warning
                                                           : QMessageBox::Critical;
  QMessageBox box(i, Q(kBoxTitle), Q(text), QMessageBox::Ok, static_cast<QWidget*>(owner));
  box.activateWindow();
  box.exec();
}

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

  if (model_.HasCopiesOrFiles()) {
    auto* copies = new QGroupBox(QStringLiteral("部数"), this);
    auto* cg = new QGridLayout(copies);
    cg->addWidget(new QLabel(QStringLiteral("印刷済み:")), 0, 0);
    cg->addWidget(new QLabel(Q(model_.CopiesPrintedText())), 0, 1);
    copy_ = new QLineEdit(Q(model_.CopyText()), copies);
    copy_->setMaxLength(10);
    cg->addWidget(copy_, 1, 1);
    copies->setEnabled(model_.CopyGroupEnabled());
    layout->addWidget(copies);
    auto* files = new QGroupBox(QStringLiteral("ファイル"), this);
    auto* fg = new QGridLayout(files);
    fg->addWidget(new QLabel(QStringLiteral("印刷済み:")), 0, 0);
    fg->addWidget(new QLabel(Q(model_.FilesPrintedText())), 0, 1);
    file_ = new QLineEdit(Q(model_.FileText()), files);
    file_->setMaxLength(10);
    fg->addWidget(file_, 1, 1);
    files->setEnabled(model_.FileGroupEnabled());
    layout->addWidget(files);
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
  const ButtonSlots s = LayoutButtons(notice.head.ChoiceButtonCount, notice.head.ChoiceButtons,
                                      notice.head.ChoiceDefault, false);
  for (int i = 0; i < 5; ++i) {
    slots_[i] = new QPushButton(this);
    slots_[i]->setVisible(s.codes[i] != 0);
    if (s.codes[i]) {
      slots_[i]->setText(ButtonLabel(s.codes[i]));
      const BYTE code = s.codes[i];
      connect(slots_[i], &QPushButton::clicked, this, [this, code] { Press(code); });
    }
    buttons->addWidget(slots_[i]);
  }
  if (s.focus >= 0) slots_[s.focus]->setDefault(true);
  layout->addLayout(buttons);
  Centre(*this);
}

void OperationDialog::Press(BYTE code) {
  if (code == static_cast<BYTE>(ButtonCode::Cancel)) {
    QDialog::reject();
    return;
  }
  const auto out = model_.Press(code, copy_ ? U(copy_->text()) : u"", file_ ? U(file_->text()) : u"",
                                static_cast<DWORD>(std::max(0, destination_->currentIndex())));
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
  reply = out.reply;
  accept();
}

// --- Message window ---------------------------------------------------------------

MessageWindow::MessageWindow(PanelWindow& panel, MsgPtr entry) : QDialog(nullptr), panel_(panel), entry_(std::move(entry)) {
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
  text_->setPlainText(Q(MessageBody(n.head.MsgNumber, n.product, n.text)).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  text_->setMinimumSize(520, 170);
  top->addWidget(text_);
  layout->addLayout(top);
  auto* buttons = new QHBoxLayout;
  bool fullLevel;
  {
    std::lock_guard guard(entry_->server->lock);
    fullLevel = entry_->server->fullLevel;
  }
  if (fullLevel) {
    previous_ = new QPushButton(QStringLiteral("上(&P)"), this);
    next_ = new QPushButton(QStringLiteral("下(&N)"), this);
    previous_->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    next_->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    buttons->addWidget(previous_);
    buttons->addWidget(next_);
    connect(previous_, &QPushButton::clicked, this, [this] {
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
    std::lock_guard guard(panel_.context().settingsLock);
    buttonOption = panel_.context().options.button;
  }
  const ButtonSlots s = LayoutButtons(n.head.ButtonCount, n.head.Buttons, n.head.DefaultButton,
                                      (buttonOption & kButtonShowList) != 0);
  for (int i = 0; i < 5; ++i) {
    slots_[i] = new QPushButton(this);
    slots_[i]->setVisible(s.codes[i] != 0);
    if (s.codes[i]) {
      slots_[i]->setText(ButtonLabel(s.codes[i]));
      const BYTE code = s.codes[i];
      connect(slots_[i], &QPushButton::clicked, this, [this, code] { Press(code); });
    }
    buttons->addWidget(slots_[i]);
  }
  if (s.focus >= 0) {
    slots_[s.focus]->setDefault(true);
    slots_[s.focus]->setFocus();
  }
  layout->addLayout(buttons);
  Centre(*this);
}

void MessageWindow::EnableButtons(bool on) {
  for (auto* b : slots_) b->setEnabled(on);
  if (!on && previous_) {
    previous_->setEnabled(false);
    next_->setEnabled(false);
  }
}

void MessageWindow::SetArrows(bool p, bool n) {
  if (previous_) previous_->setEnabled(p);
  if (next_) next_->setEnabled(n);
}

void MessageWindow::Press(BYTE code) {
  switch (static_cast<ButtonCode>(code)) {
    case ButtonCode::Operation: {
      EnableButtons(false);
      operation = new OperationDialog(entry_->notice, this);
      operation->exec();
      const auto reply = operation ? operation->reply : std::nullopt;
      delete operation;
      if (reply) {
        panel_.client().Reply(*reply);
        return;
      }
      EnableButtons(true);
      return;
    }
    case ButtonCode::List:
      panel_.OpenListWindow();
      return;
    case ButtonCode::Cancel:
      closing_ = true;
      close();
      return;
    default:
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
  if (operation) operation->reject();
  QDialog::closeEvent(event);
}

// --- Message list and detail ----------------------------------------------------------

ListWindow::ListWindow(PanelWindow& panel, std::shared_ptr<ServerEntry> server) : QDialog(nullptr), panel_(panel) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(Q(kListTitle));
  auto* layout = new QVBoxLayout(this);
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
  list_->setHeaderLabels({QStringLiteral("プリンタ名"), QStringLiteral("番号"), QStringLiteral("メッセージ"),
                          QStringLiteral("発生日時")});
  list_->setColumnWidth(0, 150);
  list_->setColumnWidth(1, 60);
  list_->setColumnWidth(2, 300);
  list_->setColumnWidth(3, 150);
  list_->setMinimumSize(700, 300);
  layout->addWidget(list_);
  status_ = new QStatusBar(this);
  status_->setSizeGripEnabled(false);
  layout->addWidget(status_);
  prev_->setEnabled(false);
  nextPage_->setEnabled(false);
  connect(prev_, &QPushButton::clicked, this, [this] { ChangePage(false); });
  connect(nextPage_, &QPushButton::clicked, this, [this] { ChangePage(true); });
  connect(servers_, &QComboBox::activated, this, [this](int index) {
    std::optional<std::pair<WORD, std::u16string>> filter = std::pair<WORD, std::u16string>{0, u""};
    if (index > 0 && requests_) {
      const std::u16string name = U(servers_->itemText(index));
      for (uint32_t i = 0; i < requests_->Count; ++i)
        if (SameName(Str(requests_->Entries[i].Name), name))
          filter = std::pair<WORD, std::u16string>{static_cast<WORD>(requests_->Entries[i].Index), name};
    }
    panel_.client().PostListRequest(kListRequests | kListMessages, 1, filter);
  });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (!messages_ || !item) return;
    if (!detail_) {
      detail_ = new DetailWindow(*this);
      detail_->show();
    }
    const int index = list_->indexOfTopLevelItem(item);
    std::array<BYTE, 16> id{};
    std::memcpy(id.data(), messages_->Entries[index].MessageId, 16);
    panel_.client().PostListRequest(kListDetail, std::nullopt, std::nullopt,
                                    std::pair<DWORD, std::array<BYTE, 16>>{page_.first + index, id});
  });
  panel_.client().StartListWorker(server);
  WriteStatus();
  Centre(*this);
  Refresh(1);
}

ListWindow::~ListWindow() {
  if (detail_) detail_->close();
  panel_.client().StopListWorker();
}

void ListWindow::Refresh(DWORD first) { panel_.client().PostListRequest(kListRequests | kListMessages, first); }

void ListWindow::RefreshIfAuto() {
  if (autoUpdate_) Refresh(page_.first);
}

void ListWindow::ChangePage(bool next) {
  const auto first = next ? page_.NextFirst() : page_.PreviousFirst();
  if (!first) return;
  autoUpdate_ = false;
  panel_.client().PostListRequest(kListRequests | kListMessages, *first);
}

void ListWindow::WriteStatus() {
  auto server = panel_.client().ListServer();
  status_->showMessage(Q(kStatusServerLabel) + (server ? Q(server->name) : QString()) +
                       (autoUpdate_ ? QStringLiteral("    ") + Q(kStatusAutoUpdate) : QString()) +
                       (replying_ ? QStringLiteral("    ") + Q(kStatusReplying) : QString()));
}

void ListWindow::OnRequests(std::shared_ptr<KLORPNTC_REQUEST_LIST> block) {
  if (!block) return;
  std::vector<QString> names;
  for (uint32_t i = 0; i < block->Count; ++i) names.push_back(Q(Str(block->Entries[i].Name)));
  for (int i = servers_->count() - 1; i >= 1; --i)
    if (std::find(names.begin(), names.end(), servers_->itemText(i)) == names.end()) servers_->removeItem(i);
  for (const QString& n : names)
    if (servers_->findText(n, Qt::MatchFixedString) < 1) servers_->addItem(n);
  requests_ = std::move(block);
}

void ListWindow::OnMessages(std::shared_ptr<KLORPNTC_LIST> block, int kind) {
  if (kind == 104 || kind == 105) replying_ = false;
  if (!block) {
    WriteStatus();
    count_->setText(Q(page_.CountText()));
    return;
  }
  const DWORD first = block->First == 0 ? 1 : block->First;
  if (first > ListPage::kPageSize && first > block->Kind) {
    // The page vanished: show the one before it.
    panel_.client().PostListRequest(kListRequests | kListMessages, first - ListPage::kPageSize);
    return;
  }
  page_ = ListPage{block->Kind, block->Count, first};
  count_->setText(Q(page_.CountText()));
  prev_->setEnabled(page_.PreviousEnabled());
  nextPage_->setEnabled(page_.NextEnabled());
  list_->clear();
  for (uint32_t i = 0; i < block->Count; ++i) {
    const KLORPNTC_LIST_ENTRY& e = block->Entries[i];
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, Q(TrimIdeographic(Str(e.Name))));
    item->setText(1, e.MsgNumber == 0 ? QStringLiteral("----") : Q(Pad(e.MsgNumber, 4)));
    item->setText(2, Q(TrimIdeographic(Str(e.Text))));
    item->setText(3, Q(ShortTime(e.MessageId + 8)));
    item->setIcon(0, style()->standardIcon(e.ReplyCode != 0      ? QStyle::SP_DialogApplyButton
                                           : e.NoticeFlag == 1 ? QStyle::SP_MessageBoxInformation
                                                               : QStyle::SP_MessageBoxWarning));
  }
  messages_ = std::move(block);
  WriteStatus();
}

void ListWindow::OnDetail(DWORD position, std::shared_ptr<KLORPNTC_DETAIL> block) {
  if (detail_ && block) {
    auto server = panel_.client().ListServer();
    detail_->Show(position, *block, server ? server->name : u"");
  }
}

DetailWindow::DetailWindow(ListWindow& list) : QDialog(&list) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(Q(kDetailTitle));
  auto* grid = new QGridLayout(this);
  server_ = new QLabel(this);
  printerServer_ = new QLabel(this);
  time_ = new QLabel(this);
  released_ = new QLabel(this);
  reason_ = new QLabel(this);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setFont(MessageFont());
  grid->addWidget(new QLabel(QStringLiteral("QSメッセージ管理サーバ:")), 0, 0);
  grid->addWidget(server_, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("印刷サーバ:")), 1, 0);
  grid->addWidget(printerServer_, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("発生日時:")), 2, 0);
  grid->addWidget(time_, 2, 1);
  grid->addWidget(text_, 3, 0, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("解除日時:")), 4, 0);
  grid->addWidget(released_, 4, 1);
  grid->addWidget(new QLabel(QStringLiteral("解除理由:")), 5, 0);
  grid->addWidget(reason_, 5, 1);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  connect(ok, &QPushButton::clicked, this, &QDialog::close);
  grid->addWidget(ok, 6, 1, Qt::AlignRight);
}

void DetailWindow::Show(DWORD, const KLORPNTC_DETAIL& d, std::u16string_view server) {
  const std::u16string text = Str(d.Text);
  server_->setText(Q(server));
  printerServer_->setText(Q(Str(d.Requester)));
  time_->setText(Q(ShortTime(d.MessageId + 8)));
  const auto printer = PrinterOfText(text);
  text_->setPlainText(Q(MessageBody(d.MsgNumber, printer.value_or(u""), text)).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  released_->setText(d.ReplyCode == 0 ? Q(kNotAvailable) : Q(ShortTime(d.AnswerTime)));
  reason_->setText(Q(ReasonText(d.ReplyCode)));
  setWindowTitle(Q(TitleWithPrinter(kDetailTitle, text)));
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
  BuildMenu();
  PanelMessages(false, false);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(minimisedMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger && hasMessages_) client_.OpenFromPanel(true);
    });
  }
  // A second copy in this session asks us to come to the front.
  KLOR_CreateMailslot(FrontMailslotName(ktr::session::CurrentSessionId()).c_str(), 0, &frontSlot_);
  front_ = new QTimer(this);
  connect(front_, &QTimer::timeout, this, [this] {
    BYTE ask = 0;
    DWORD got = 0;
    if (frontSlot_ && KLOR_ReadMailslot(frontSlot_, &ask, 1, &got) == 0) {
      showNormal();
      raise();
      activateWindow();
    }
  });
  front_->start(300);
  ctx_.errors.SetPanelPoster([](DWORD code, const ErrorReport*) {
    if (code != 200) return true;
    return QtPoster()([] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<PanelWindow*>(w)) panel->FatalError();
    });
  });
}

PanelWindow::~PanelWindow() {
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
      if (self && !shutDown_) client_.OnServerNotice(n);
    });
  };
  hooks.uniqueId = [this](const std::array<BYTE, 16>& id) {
    std::lock_guard guard(ctx_.sessionLock);
    ctx_.uniqueId = id;
    ctx_.uniqueIdKnown = true;
  };
  hooks.writerIsService = writerIsService ? std::move(writerIsService) : [](const KLOR_SENDER& w) {
    const DWORD service = LocalServiceProcessId();
    return service != 0 && w.processId == service;
  };
  hooks.trace = [this](std::span<const BYTE> data, DWORD kind) {
    LogSetting trace;
    {
      std::lock_guard guard(ctx_.settingsLock);
      trace = ctx_.logs[static_cast<int>(ClientLog::Trace)];
    }
    static std::mutex unused;
    WriteClientLog(unused, trace, data, kind);
  };
  hooks.fatal = [this](const ErrorReport& r) { ctx_.errors.PostFatalError(r); };
  registration_ = std::make_unique<Registration>(std::move(hooks));
  registration_->Start();

  // Place the panel: the saved position, else the bottom right of the work area.
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    QPoint at = area.bottomRight() - QPoint(width(), height());
    if (const auto p = ReadPanelPlacement()) at = QPoint(p->left, p->top);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    move(at);
  }
  DWORD options;
  {
    std::lock_guard guard(ctx_.settingsLock);
    options = ctx_.options.panel;
  }
  topmost_ = options & kPanelTopmost;
  toFront_ = options & kPanelToFront;
  restoreOnArrival_ = options & kPanelRestoreOnArrival;
  if (topmost_) setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (ctx_.autoStart && (options & kPanelAutoMinimised)) showMinimized();
  else show();
}

void PanelWindow::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  // Settings first, then the threads; failures are only logged.
  PanelOptions options;
  {
    std::lock_guard guard(ctx_.settingsLock);
    options = ctx_.options;
  }
  options.panel = (options.panel & ~0x70u) | (topmost_ ? kPanelTopmost : 0) | (toFront_ ? kPanelToFront : 0) |
                  (restoreOnArrival_ ? kPanelRestoreOnArrival : 0);
  if (WrtPanelReg(options) != ERROR_SUCCESS || lists_.SaveServerSettings(listMutex_) != ERROR_SUCCESS)
    ctx_.errors.LogClientError(ErrorReport{kMsgSystemCall, where::kPanel, 1, 0, -3, {}});
  const QRect g = normalGeometry();
  WritePanelPlacement({g.left(), g.top(), g.right() + 1, g.bottom() + 1});
  if (registration_) registration_->Stop();
  CloseMessageWindow();
  if (list_) list_->close();
  client_.StopListWorker();
  client_.StopAllWorkers();
  client_.RemoveAll();
  client_.SetView(nullptr);
  if (tray_) tray_->hide();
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
      connect(a, &QAction::toggled, this, [state](bool on) { *state = on; });
    }
    if (fn) connect(a, &QAction::triggered, this, std::move(fn));
    return a;
  };
  add(normalMenu_, "最小化(&N)", [this] { showMinimized(); });
  add(normalMenu_, "ヘルプ(&H)", [this] { ShowHelp(); });
  add(normalMenu_, "バージョン情報(&A)...", [this] { OpenVersion(); });
  normalMenu_->addSeparator();
  add(normalMenu_, "メッセージ一覧(&L)...", [this] { OpenListWindow(); });
  normalMenu_->addSeparator();
  QAction* top = add(normalMenu_, "常に手前に表示(&T)", {}, true, &topmost_);
  QAction* front = add(normalMenu_, "到着時に手前に表示(&V)", {}, true, &toFront_);
  // The two options exclude each other.
  connect(top, &QAction::toggled, this, [this, front](bool on) {
    if (on) front->setChecked(false);
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    show();
  });
  connect(front, &QAction::toggled, this, [top](bool on) {
    if (on) top->setChecked(false);
  });
  normalMenu_->addSeparator();
  add(normalMenu_, "動作環境設定(&E)...", [this] { OpenSettings(); });
  normalMenu_->addSeparator();
  add(normalMenu_, "終了(&X)", [this] { close(); });

  add(minimisedMenu_, "メッセージ表示(&M)...", [this] { client_.OpenFromPanel(true); });
  add(minimisedMenu_, "元のサイズに戻す(&R)", [this] { showNormal(); });
  minimisedMenu_->addSeparator();
  add(minimisedMenu_, "ヘルプ(&H)", [this] { ShowHelp(); });
  add(minimisedMenu_, "バージョン情報(&A)...", [this] { OpenVersion(); });
  add(minimisedMenu_, "メッセージ一覧(&L)...", [this] { OpenListWindow(); });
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
  hasMessages_ = on;
  button_->setEnabled(on);
  button_->setIcon(style()->standardIcon(on ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation));
  button_->setDefault(on);
  UpdateTray();
  if (flash) QApplication::alert(this, 0);
}

void PanelWindow::Presence(DWORD word, DWORD arrivals) {
  (void)word;
  DWORD options;
  {
    std::lock_guard guard(ctx_.settingsLock);
    options = ctx_.options.panel;
  }
  for (DWORD i = 0; i < arrivals; ++i) {
    if (i == 0) {
      if (restoreOnArrival_ && isMinimized()) showNormal();
      if (toFront_) {
        raise();
        activateWindow();
      }
    }
    if (options & kPanelBeep) {
      QApplication::beep();
      ++beeps;
    }
  }
  if (list_) list_->RefreshIfAuto();
}

void PanelWindow::OpenMessageWindow(const MsgPtr& entry, bool bringToFront) {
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
  message_->SetArrows(client_.HasEarlier(entry) || client_.AnyServerHasMessages(), client_.HasLater(entry));
  message_->raise();
  message_->activateWindow();
}

void PanelWindow::CloseMessageWindow() {
  if (!message_) return;
  MessageWindow* w = message_;
  message_ = nullptr;
  w->closing_ = true;
  w->close();
}

void PanelWindow::SetArrows(bool p, bool n) {
  if (message_) message_->SetArrows(p, n);
}

void PanelWindow::ShowWorkerError(const ErrorReport& report) {
  QWidget* owner = message_ ? static_cast<QWidget*>(message_) : list_ ? static_cast<QWidget*>(list_) : this;
  ctx_.errors.ShowClientError(owner, report);
}

void PanelWindow::FatalError() {
  // The recorded report, shown once over the panel; then the client ends.
  if (const auto fatal = ctx_.errors.FirstFatal()) ctx_.errors.ShowClientError(this, *fatal);
  close();
}

void PanelWindow::ListRequests(std::shared_ptr<KLORPNTC_REQUEST_LIST> block) {
  if (list_) list_->OnRequests(std::move(block));
}
void PanelWindow::ListMessages(std::shared_ptr<KLORPNTC_LIST> block, int kind) {
  if (list_) list_->OnMessages(std::move(block), kind);
}
void PanelWindow::ListDetail(DWORD position, std::shared_ptr<KLORPNTC_DETAIL> block) {
  if (list_) list_->OnDetail(position, std::move(block));
}

void PanelWindow::OpenListWindow() {
  if (list_) {
    list_->raise();
    list_->activateWindow();
    return;
  }
  list_ = new ListWindow(*this, client_.CurrentServer(true));
  list_->show();
}

void PanelWindow::OpenSettings() {
  PanelOptions options;
  if (ReadPanelReg(options) != ERROR_SUCCESS) {
    ctx_.errors.PostFatalError(ErrorReport{kMsgSystemCall, where::kSettingsDialog, 1, 0, -3, {}});
    return;
  }
  QDialog dialog(this);
  dialog.setWindowTitle(Q(kSettingsTitle));
  auto* layout = new QVBoxLayout(&dialog);
  auto* panelGroup = new QGroupBox(QStringLiteral("QSメッセージ通知パネル"), &dialog);
  auto* pl = new QVBoxLayout(panelGroup);
  SettingsSwitches s = SettingsSwitches::From(options);
  auto* tray = new QCheckBox(QStringLiteral("最小化時にタスクトレイに表示する(&I)"));
  auto* beep = new QCheckBox(QStringLiteral("メッセージ受信時にブザーを鳴らす(&B)"));
  auto* autoStart = new QCheckBox(QStringLiteral("ログオン時に自動起動する(&A)"));
  auto* size = new QComboBox;
  size->addItems({QStringLiteral("通常のウィンドウ"), QStringLiteral("最小化")});
  tray->setChecked(s.toTray);
  beep->setChecked(s.beep);
  autoStart->setChecked(s.autoStart);
  size->setCurrentIndex(s.startMinimised ? 1 : 0);
  size->setEnabled(s.autoStart);
  connect(autoStart, &QCheckBox::toggled, size, &QWidget::setEnabled);
  pl->addWidget(tray);
  pl->addWidget(beep);
  pl->addWidget(autoStart);
  auto* sizeRow = new QHBoxLayout;
  sizeRow->addWidget(new QLabel(QStringLiteral("実行時の大きさ(&R):")));
  sizeRow->addWidget(size);
  pl->addLayout(sizeRow);
  layout->addWidget(panelGroup);
  auto* msgGroup = new QGroupBox(QStringLiteral("QSメッセージ"), &dialog);
  auto* ml = new QVBoxLayout(msgGroup);
  auto* listButton = new QCheckBox(QStringLiteral("メッセージ一覧ボタンを表示する(&L)"));
  listButton->setChecked(s.listButton);
  ml->addWidget(listButton);
  layout->addWidget(msgGroup);
  auto* buttons = new QHBoxLayout;
  auto* ok = new QPushButton(QStringLiteral("OK"));
  auto* cancel = new QPushButton(QStringLiteral("キャンセル"));
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) return;
  s = {tray->isChecked(), beep->isChecked(), autoStart->isChecked(), size->currentIndex() == 1, listButton->isChecked()};
  const PanelOptions changed = s.Apply(options);
  if (WrtPanelReg(changed) != ERROR_SUCCESS) {
    ctx_.errors.PostFatalError(ErrorReport{kMsgSystemCall, where::kSettingsDialog, 2, 0, -3, {}});
    return;
  }
  std::lock_guard guard(ctx_.settingsLock);
  ctx_.options = changed;
}

void PanelWindow::OpenVersion() {
  std::u16string version;
  QMessageBox box(QMessageBox::NoIcon, Q(kVersionTitle), QString(), QMessageBox::Ok, this);
  if (ReadVersionLevel(version) != ERROR_SUCCESS) {
    ctx_.errors.ShowClientError(this, ErrorReport{kMsgVersionRegistry, where::kVersionDialog, 1, 0, 0, {}});
  }
  box.setText(QStringLiteral("QSメッセージクライアント\n") + Q(version));
  box.exec();
}

void PanelWindow::ShowHelp() {
  // The help beside the program (the Windows help viewer does not exist here).
  const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/Zt4kpmsg.html");
  if (!QFileInfo::exists(path) || !QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
    ctx_.errors.ShowClientError(this, ErrorReport{kMsgSystemCall, where::kHelp, 1, ERROR_FILE_NOT_FOUND, -3, {}});
}

}  // namespace zt4kpmsg::gui
