// The client's windows in Qt 6 Widgets: the notification panel (with its
// notification-area icon where the desktop has one), the message window
// and its operation dialog, the message list and detail windows, and the
// settings and version dialogs. Every window runs on the panel's thread;
// the rules they follow live in the plain classes they are built on.
#pragma once
#include <QDialog>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <array>
#include <memory>

#include "Mon-srv/Zt4kpmsg/pmsg_client.h"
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
  const ListPage& page() const { return page_; }

  void OnRequests(std::shared_ptr<KLORPNTC_REQUEST_LIST> block);
  void OnMessages(std::shared_ptr<KLORPNTC_LIST> block, int kind);
  void OnDetail(DWORD position, std::shared_ptr<KLORPNTC_DETAIL> block);
  void Refresh(DWORD first);
  void RefreshIfAuto();

 private:
  void WriteStatus();
  void ChangePage(bool next);
  PanelWindow& panel_;
  QComboBox* servers_ = nullptr;
  QPushButton *prev_ = nullptr, *nextPage_ = nullptr;
  QLabel* count_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QStatusBar* status_ = nullptr;
  ListPage page_;
  bool autoUpdate_ = false;
  bool replying_ = false;
  std::shared_ptr<KLORPNTC_LIST> messages_;
  std::shared_ptr<KLORPNTC_REQUEST_LIST> requests_;
  QPointer<DetailWindow> detail_;
  friend class DetailWindow;
};

class DetailWindow : public QDialog {
  Q_OBJECT
 public:
  explicit DetailWindow(ListWindow& list);
  void Show(DWORD position, const KLORPNTC_DETAIL& detail, std::u16string_view server);

 private:
  QLabel *server_ = nullptr, *printerServer_ = nullptr, *time_ = nullptr, *released_ = nullptr, *reason_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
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
  void PanelMessages(bool on, bool flash) override;
  void Presence(DWORD word, DWORD arrivals) override;
  void ShowWorkerError(const ErrorReport& report) override;
  void FatalError() override;
  void ListRequests(std::shared_ptr<KLORPNTC_REQUEST_LIST> block) override;
  void ListMessages(std::shared_ptr<KLORPNTC_LIST> block, int kind) override;
  void ListDetail(DWORD position, std::shared_ptr<KLORPNTC_DETAIL> block) override;

  void OpenListWindow();
  void OpenSettings();
  void OpenVersion();
  void ShowHelp();

  Client& client() { return client_; }
  ClientContext& context() { return ctx_; }
  QPushButton* panelButton() const { return button_; }
  MessageWindow* messageWindow() const { return message_; }
  ListWindow* listWindow() const { return list_; }
  Registration* registration() const { return registration_.get(); }
  bool HasMessages() const { return hasMessages_; }
  int beeps = 0;  // for tests: beeps given

 protected:
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildMenu();
  void UpdateTray();
  ClientContext& ctx_;
  Client& client_;
  ServerLists& lists_;
  ktr::NamedMutex& listMutex_;
  QPushButton* button_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* normalMenu_ = nullptr;
  QMenu* minimisedMenu_ = nullptr;
  QTimer* front_ = nullptr;
  HANDLE frontSlot_ = nullptr;
  std::unique_ptr<Registration> registration_;
  QPointer<MessageWindow> message_;
  QPointer<ListWindow> list_;
  bool hasMessages_ = false;
  bool topmost_ = false, toFront_ = false, restoreOnArrival_ = false;
  bool shutDown_ = false;
};

}  // namespace zt4kpmsg::gui
