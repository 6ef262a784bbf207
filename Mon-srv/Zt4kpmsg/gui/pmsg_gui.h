// The client's windows in Qt 6 Widgets: the notification panel (with its
// notification-area icon where the desktop has one), the message window
// and its operation dialog, the message list and detail windows, and the
// settings and version dialogs. Every window runs on the panel's thread;
// the rules they follow live in the plain classes they are built on.
#pragma once
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "Mon-srv/Zt4kpmsg/pmsg_client.h"
#include "Mon-srv/Zt4kpmsg/pmsg_dialogs.h"
#include "Mon-srv/Zt4kpmsg/pmsg_registration.h"
#include "Mon-srv/Zt4kpmsg/pmsg_startup.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QLineEdit;
class QSpinBox;
class QComboBox;
class QTreeWidget;
class QStatusBar;
class QTimer;
class QMenu;
class QAction;
class QCheckBox;

namespace zt4kpmsg::gui {

QString Q(std::u16string_view text);
std::u16string U(const QString& text);
// The fixed-pitch font of the message texts.
QFont MessageFont();

// Boxes: "QSメッセージ" with the icon of the number range.
class QtBoxPresenter : public BoxPresenter {
 public:
  void ShowBox(void* owner, const std::u16string& text, BoxIcon icon) override;
};

// Runs closures on the panel's thread.
Poster QtPoster();

// A box of the dialogs ("QSメッセージ" over `owner`); the button pressed.
QMessageBox::StandardButton AskBox(QWidget* owner, QMessageBox::Icon icon, const QString& text,
                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
// Tests answer the boxes themselves (a box would wait for an operator).
using BoxHook = std::function<QMessageBox::StandardButton(QWidget* owner, QMessageBox::Icon, const QString& text)>;
void SetBoxHook(BoxHook hook);

// The help beside the program, at a topic (0: its start).
using HelpOpener = std::function<bool(const QUrl&)>;
QUrl HelpUrl(DWORD topic);
// Context help of a dialog: F1 gives the topic of the control with the
// focus, a right click on a control the menu "ヘルプ(&W)" with the control's
// topic; a control gets its topic from its control id (property "helpId").
void SetHelpId(QWidget* control, DWORD controlId);
void InstallContextHelp(QWidget& dialog, std::function<void(DWORD topic)> show);

class PanelWindow;

class OperationDialog : public QDialog {
  Q_OBJECT
 public:
  OperationDialog(const NoticeData& notice, QWidget* owner);
  // The reply chosen; none when the dialog was closed without one.
  std::optional<ReplyRecord> reply;
  // For tests: the fields.
  QLineEdit* relativeField() const { return relative_; }
  QLineEdit* absoluteField() const { return absolute_; }
  QLineEdit* copyField() const { return copy_; }
  QLineEdit* fileField() const { return file_; }
  QPushButton* slot(int i) const { return slots_[i]; }
  // The box the last refused press showed (tests).
  std::u16string lastBox;

 private:
  void Press(BYTE code);
  void Refresh();
  OperationModel model_;
  QLineEdit *relative_ = nullptr, *absolute_ = nullptr, *copy_ = nullptr, *file_ = nullptr;
  QComboBox* destination_ = nullptr;
  std::array<QPushButton*, 5> slots_{};
  bool updating_ = false;
};

class MessageWindow : public QDialog {
  Q_OBJECT
 public:
  MessageWindow(PanelWindow& panel, MsgPtr entry);
  const MsgPtr& entry() const { return entry_; }
  QPushButton* slot(int i) const { return slots_[i]; }
  QPushButton* previous() const { return previous_; }
  QPushButton* next() const { return next_; }
  QPlainTextEdit* text() const { return text_; }
  void SetArrows(bool previousEnabled, bool nextEnabled);
  void SetPreviousArrow(bool enabled);
  // The operation dialog while it is open (tests).
  QPointer<OperationDialog> operation;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override {}

 private:
  void Press(BYTE code);
  void EnableButtons(bool on);
  PanelWindow& panel_;
  MsgPtr entry_;
  QPlainTextEdit* text_ = nullptr;
  std::array<QPushButton*, 5> slots_{};
  QPushButton *previous_ = nullptr, *next_ = nullptr;
  bool closing_ = false;
  friend class PanelWindow;
};

class DetailWindow;

class ListWindow : public QDialog {
  Q_OBJECT
 public:
  ListWindow(PanelWindow& panel, std::shared_ptr<ServerEntry> server);
  ~ListWindow() override;
  QLabel* countText() const { return count_; }
  QPushButton* previousPage() const { return prev_; }
  QPushButton* nextPage() const { return nextPage_; }
  QTreeWidget* list() const { return list_; }
  QComboBox* printerServers() const { return servers_; }
  const ListPage& page() const { return page_; }
  DetailWindow* detailWindow() const { return detail_; }
  bool AutoUpdate() const { return autoUpdate_; }
  bool Replying() const { return replying_; }
  QString StatusText(int part) const;
  // The menu's commands (menu ids in the names' order of the menu).
  QAction* showAction() const { return show_; }        // 40011
  QAction* replyAction() const { return reply_; }      // 40021
  QAction* refreshAction() const { return refresh_; }  // 40014
  QAction* autoAction() const { return auto_; }        // 40015
  QAction* switchAction() const { return switch_; }    // 40016

  void OnRequests(std::shared_ptr<KLORPNTC_REQUEST_LIST> block);
  void OnMessages(std::shared_ptr<KLORPNTC_LIST> block, int kind);
  void OnDetail(DWORD position, std::shared_ptr<KLORPNTC_DETAIL> block);
  // The detail could not be had: its error (if any) over the detail window, which closes.
  void OnDetailFailed(const std::optional<ErrorReport>& report);
  void Refresh(DWORD first);
  void RefreshIfAuto();
  void OpenDetail();
  // The detail window's arrows.
  void StepDetail(bool down);
  void SwitchServer();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void WriteStatus();
  void ChangePage(bool next);
  void ReplyToNotices();
  void EndReply();
  void AskDetail();
  void SetAutoUpdate(bool on);
  std::optional<int> Selected() const;
  PanelWindow& panel_;
  QComboBox* servers_ = nullptr;
  QPushButton *prev_ = nullptr, *nextPage_ = nullptr;
  QLabel* count_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QStatusBar* status_ = nullptr;
  QLabel* statusRight_ = nullptr;
  QAction *show_ = nullptr, *reply_ = nullptr, *refresh_ = nullptr, *auto_ = nullptr, *settings_ = nullptr,
          *switch_ = nullptr;
  ListPage page_;
  bool autoUpdate_ = false;
  bool replying_ = false;
  bool filling_ = false;
  enum class After { Nothing, SelectFirst, SelectLast } afterPage_ = After::Nothing;
  QPointer<QWidget> focusBeforeReply_;
  std::shared_ptr<KLORPNTC_LIST> messages_;
  std::shared_ptr<KLORPNTC_REQUEST_LIST> requests_;
  std::shared_ptr<KLORPNTC_DETAIL> detailBlock_;
  QPointer<DetailWindow> detail_;
  friend class DetailWindow;
};

class DetailWindow : public QDialog {
  Q_OBJECT
 public:
  DetailWindow(ListWindow& list, ClientContext& ctx);
  ~DetailWindow() override;
  // A detail (null: it is missing, which shows the box of message 1 and closes the window).
  void Show(DWORD position, const KLORPNTC_DETAIL* detail, std::u16string_view server);
  // A detail is asked for: the arrows and OK wait for it.
  void Loading();
  // A reply from the list started (off) or ended (on).
  void EnableArrows(bool on);
  QPushButton* previous() const { return previous_; }
  QPushButton* next() const { return next_; }
  QPushButton* okButton() const { return ok_; }
  QPlainTextEdit* text() const { return text_; }
  QLabel* reason() const { return reason_; }
  DWORD position() const { return position_; }

 private:
  ListWindow& list_;
  ClientContext& ctx_;
  QLabel *server_ = nullptr, *printerServer_ = nullptr, *time_ = nullptr, *released_ = nullptr, *reason_ = nullptr,
         *icon_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QPushButton *previous_ = nullptr, *next_ = nullptr, *ok_ = nullptr;
  QPointer<QWidget> focusBeforeLoading_;
  DWORD position_ = 0;
};

// The settings dialog (the panel options).
class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  SettingsDialog(PanelWindow& panel, const PanelOptions& options, QWidget* owner);
  SettingsSwitches Switches() const;
  QPushButton* registrationButton() const { return registration_; }
  QCheckBox* beepBox() const { return beep_; }

 private:
  QCheckBox *tray_ = nullptr, *beep_ = nullptr, *autoStart_ = nullptr, *listButton_ = nullptr;
  QComboBox* size_ = nullptr;
  QPushButton* registration_ = nullptr;
};

// The server switch dialog: which server the message list shows.
class ServerSwitchDialog : public QDialog {
  Q_OBJECT
 public:
  ServerSwitchDialog(PanelWindow& panel, QWidget* owner);
  QTreeWidget* list() const { return list_; }
  QPushButton* okButton() const { return ok_; }
  // After OK: the server chosen.
  std::shared_ptr<ServerEntry> chosen;

 private:
  void Fill();
  void Accept();
  ServerSwitchModel model_;
  QTreeWidget* list_ = nullptr;
  QPushButton* ok_ = nullptr;
};

// The server registration dialog of the settings.
class ServerRegistrationDialog : public QDialog {
  Q_OBJECT
 public:
  ServerRegistrationDialog(PanelWindow& panel, QWidget* owner);
  QLineEdit* nameField() const { return name_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* removeButton() const { return remove_; }
  QTreeWidget* list() const { return list_; }
  void done(int result) override;

 private:
  void Add();
  void Remove();
  PanelWindow& panel_;
  ServerRegistrationModel model_;
  QLineEdit* name_ = nullptr;
  QPushButton *add_ = nullptr, *remove_ = nullptr;
  QTreeWidget* list_ = nullptr;
};

class PanelWindow : public QWidget, public ClientView {
  Q_OBJECT
 public:
  PanelWindow(ClientContext& ctx, Client& client, ServerLists& lists, ktr::NamedMutex& listMutex);
  ~PanelWindow() override;

  // Starts the registration thread (with the service check given, or the
  // local service's process id) and shows the panel.
  void Start(std::function<bool(const KLOR_SENDER&)> writerIsService = {});
  void Shutdown();

  // ClientView
  void OpenMessageWindow(const MsgPtr& entry, bool bringToFront) override;
  void CloseMessageWindow() override;
  bool MessageWindowOpen() const override { return message_ != nullptr; }
  void SetArrows(bool previousEnabled, bool nextEnabled) override;
  void SetPreviousArrow(bool enabled) override;
  void PanelMessages(bool on, bool flash) override;
  void Presence(DWORD word, DWORD arrivals) override;
  void ShowWorkerError(const ErrorReport& report) override;
  void FatalError() override;
  void ListRequests(std::shared_ptr<KLORPNTC_REQUEST_LIST> block) override;
  void ListMessages(std::shared_ptr<KLORPNTC_LIST> block, int kind) override;
  void ListDetail(DWORD position, std::shared_ptr<KLORPNTC_DETAIL> block) override;
  void DetailFailed(const std::optional<ErrorReport>& report) override;

  // `offerChoice`: with two servers or more, the server switch dialog first.
  void OpenListWindow(bool offerChoice = false);
  void OpenSettings();
  void OpenVersion(QWidget* owner = nullptr);
  void OpenRegistration(QWidget* owner);
  // Runs the server switch dialog; the server chosen, null after Cancel.
  std::shared_ptr<ServerEntry> ChooseServer(QWidget* owner);
  void ShowHelp(DWORD topic = 0);
  // Tests see the help instead of a browser.
  void SetHelpOpener(HelpOpener opener) { helpOpener_ = std::move(opener); }
  ServerLists& lists() { return lists_; }
  ktr::NamedMutex& listMutex() { return listMutex_; }

  Client& client() { return client_; }
  ClientContext& context() { return ctx_; }
  QPushButton* panelButton() const { return button_; }
  MessageWindow* messageWindow() const { return message_; }
  ListWindow* listWindow() const { return list_; }
  Registration* registration() const { return registration_.get(); }
  // A change of this session's connection (the session layer's notice, on
  // the panel's thread).
  void OnSessionChange(const ktr::session::SessionChange& change);
  bool HasMessages() const { return hasMessages_; }
  // The menus of the panel (normal) and of its notification-area icon (minimised).
  QMenu* normalMenu() const { return normalMenu_; }
  QMenu* minimisedMenu() const { return minimisedMenu_; }
  // The alerts of arrivals come 50 ms apart; tests see when each beep was given.
  static constexpr int kAlertSpacingMs = 50;
  std::vector<std::chrono::steady_clock::time_point> beeps;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildMenu();
  void UpdateTray();
  void Alert(DWORD arrival, DWORD arrivals);
  ClientContext& ctx_;
  Client& client_;
  ServerLists& lists_;
  ktr::NamedMutex& listMutex_;
  QPushButton* button_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* normalMenu_ = nullptr;
  QMenu* minimisedMenu_ = nullptr;
  QAction* showMessage_ = nullptr;  // 40011: only while messages wait
  QTimer* front_ = nullptr;
  HANDLE frontSlot_ = nullptr;
  std::unique_ptr<Registration> registration_;
  std::unique_ptr<ktr::session::SessionNotification> sessionWatch_;
  QPointer<MessageWindow> message_;
  QPointer<ListWindow> list_;
  bool hasMessages_ = false;
  bool topmost_ = false, toFront_ = false, restoreOnArrival_ = false;
  bool shutDown_ = false;
  HelpOpener helpOpener_;
  QRect screen_;
};

}  // namespace zt4kpmsg::gui
