// The windows under Qt's offscreen platform, against a scripted server:
// a notice lights the panel and opens in the message window, the operation
// dialog's fields give the reply, the list pages through 45 messages; the
// panel, the message window and the list are kept as screenshots.
#include <memory>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenuBar>
#include <QDir>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>

#include "Mon-srv/Zt4kpmsg/tests/offscreen_app.h"
#include "Mon-srv/Zt4kpmsg/tests/pmsg_fake_server.h"
#include "Mon-srv/Zt4kpmsg/gui/pmsg_gui.h"
#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "platform/testing/helpers.h"

namespace zt4kpmsg {
namespace {

using testutil::PumpUntil;

using gui::Q;

using testutil::FakeServer;
using testutil::kText;

// Drives the real panel, message, list, detail and dialog windows against a scripted server, with
// no operator present. A test acts on a widget, then pumps the event loop until the expected state
// appears, because a server's reply reaches the windows through posted events. Checks that follow
// an action without pumping cover what the window does at once. Boxes and help requests go to
// hooks that record them in boxes_ and help_, where the tests look for them.
class Windows : public ::testing::Test {
 protected:
  // Qt widgets need a living application object, so it is made once for the suite and outlasts the
  // windows of the single tests.
  static void SetUpTestSuite() { app_ = std::make_unique<zt4kpmsg::testutil::OffscreenApp>("zt4kpmsg_gui_tests"); }
  static void TearDownTestSuite() { app_.reset(); }
  void SetUp() override {
    ctx_.session = PanelSession{1, 1, 1, 0, u"alice"};
    ctx_.errors.SetPresenter(&presenter_);
    // The order matters: the lists are built on the client, and the panel on the context, the
    // client, the lists and the mutex.
    client_ = std::make_unique<Client>(ctx_, api_, gui::QtPoster());
    lists_ = std::make_unique<ServerLists>(*client_);
    mutex_ = ktr::NamedMutex::Create("Global\\zt4kpmsg gui test lists", false);
    panel_ = std::make_unique<gui::PanelWindow>(ctx_, *client_, *lists_, mutex_);
    panel_->Start([](const KLOR_SENDER&) { return false; });
    // Keeps the address instead of starting a browser; returning true reports the help as opened.
    panel_->SetHelpOpener([this](const QUrl& url) {
      help_.push_back(url);
      return true;
    });
    // A real box would wait for an operator and hang the test. The hook answers Yes at once, so a
    // question such as the one before a removal takes its confirming path, and the text is kept
    // for checking.
    gui::SetBoxHook([this](QWidget*, QMessageBox::Icon, const QString& text) {
      boxes_.push_back(text);
      return QMessageBox::Yes;
    });
  }
  void TearDown() override {
    // The hook captures this fixture and is set through a free function, so it has to go before
    // the fixture does.
    gui::SetBoxHook({});
    // The panel goes first because it was built on the client and the lists, which must still
    // exist while its windows close.
    panel_.reset();
    // What the workers posted last goes (with its blocks) while the client and the server are there.
    QCoreApplication::processEvents();
    client_.reset();
  }
  // Pending events are handled before the grab so that layout and text changes still in the queue
  // show in the picture. The directory is created when it is missing, and an empty or unsaved
  // picture fails the test.
  static void Shot(QWidget& w, const char* name) {
    const QString dir = QStringLiteral(KTR_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    QCoreApplication::processEvents();
    const QPixmap pixmap = w.grab();
    EXPECT_FALSE(pixmap.isNull());
    EXPECT_TRUE(pixmap.save(dir + QStringLiteral("/") + QString::fromUtf8(name)));
  }

  static inline std::unique_ptr<zt4kpmsg::testutil::OffscreenApp> app_;
  gui::QtBoxPresenter presenter_;
  ClientContext ctx_;
  // Members are destroyed in reverse order, so the context and the server, declared before the
  // client, outlast it even when TearDown did not reset it.
  FakeServer api_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<ServerLists> lists_;
  ktr::NamedMutex mutex_;
  std::unique_ptr<gui::PanelWindow> panel_;
  std::vector<QUrl> help_;
  QStringList boxes_;
};

// Delivers the press synchronously to the given widget, whether or not it has the focus; the
// effects of the handler can be checked on return. Qt passes a key that the widget ignores on to
// its parent. No release follows.
void PressKey(QWidget* w, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
}

// Runs `fn` on the modal dialog of type D once it is shown (its exec() waits meanwhile).
template <class D>
void OnModal(std::function<void(D&)> fn, bool* ran) {
  // Must be called before the action that opens the dialog: exec() blocks the caller, and the zero
  // timer then fires inside the dialog's own event loop. `fn` has to close the dialog, or exec()
  // does not return. `ran` is written from the timer, so it must live until then.
  QTimer::singleShot(0, [fn, ran] {
    auto* d = qobject_cast<D*>(QApplication::activeModalWidget());
    // A failed assertion leaves just this lambda, so *ran stays false and the caller's check of it
    // fails too.
    ASSERT_TRUE(d);
    fn(*d);
    *ran = true;
  });
}

// Follows one message the whole way: the notice makes the client hold a message, the panel button
// opens it, a slot opens the operation dialog, and the filled fields arrive at the server as an
// answer.
TEST_F(Windows, ANoticeLightsThePanelAndTheOperationDialogGivesTheReply) {
  EXPECT_FALSE(panel_->panelButton()->isEnabled());
  EXPECT_EQ(panel_->windowTitle(), Q(kPanelTitle));
  // The notice carries a server name alone: no address, and port 0.
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt, 0});
  // The panel lights as soon as the server says it holds messages; the
  // notice itself comes a moment later, and the button opens only that.
  ASSERT_TRUE(PumpUntil([&] { return panel_->HasMessages() && !client_->Messages().empty(); }));
  EXPECT_TRUE(panel_->panelButton()->isEnabled());
  Shot(*panel_, "panel.png");

  panel_->panelButton()->click();
  ASSERT_TRUE(panel_->messageWindow());
  gui::MessageWindow& w = *panel_->messageWindow();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("QSメッセージ ウィンドウ - GR1"));
  EXPECT_TRUE(w.text()->toPlainText().startsWith(QStringLiteral("3000\tQuillstream/NX\n\n用紙がありません。")));
  // Four codes and the list button fill the five slots.
  const char16_t* expected[5] = {u"続行(&C)", u"操作(&O)...", u"保留(&H)", u"削除(&D)", u"一覧(&L)..."};
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(w.slot(i)->isVisibleTo(&w));
    EXPECT_EQ(w.slot(i)->text(), Q(expected[i]));
  }
  Shot(w, "message.png");

  // The operation dialog: relative "-3" from 10 pages printed is page 7.
  bool filled = false;
  // Queued before the click on slot 1 below, because that click runs the modal dialog and returns
  // after it has ended. The lambda therefore runs while the dialog is open.
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(w.operation);
    gui::OperationDialog& op = *w.operation;
    // The two fields show the same place in two ways, counted from the 10 printed pages: +1 is
    // page 11, and -3 gives 10 - 3 = 7.
    EXPECT_EQ(op.absoluteField()->text(), QStringLiteral("11"));
    EXPECT_EQ(op.relativeField()->text(), QStringLiteral("+1"));
    op.relativeField()->setText(QStringLiteral("-3"));
    // QLineEdit::setText does not emit textEdited, which Qt reserves for typing, so the signal is
    // emitted by hand to make the dialog recompute the absolute field.
    emit op.relativeField()->textEdited(QStringLiteral("-3"));
    EXPECT_EQ(op.absoluteField()->text(), QStringLiteral("7"));
    Shot(op, "operation.png");
    // The slot is found by its text, not by its position, so the test does not depend on how the
    // dialog arranges its buttons.
    for (int i = 0; i < 5; ++i)
      if (op.slot(i)->text() == Q(ButtonText(1))) op.slot(i)->click();
    filled = true;
  });
  // Returns once the dialog has closed, which is why `filled` can be checked on the next line
  // without pumping.
  w.slot(1)->click();
  EXPECT_TRUE(filled);
  // The lock is taken anew for each poll and released in between; holding it across the wait would
  // keep out whoever adds the answer under it.
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard guard(api_.lock);
    return !api_.answers.empty();
  }));
  std::lock_guard guard(api_.lock);
  // The answer is the form with parameters, and it carries the absolute page 7 although the
  // relative field was the one edited.
  EXPECT_EQ(api_.answers[0].Form, 2);
  EXPECT_EQ(api_.answers[0].Button, 1);
  EXPECT_EQ(api_.answers[0].WithParameters, 1);
  EXPECT_EQ(api_.answers[0].Page, 7);
}

// Pages hold 20 messages, so 45 make the ranges 1 to 20, 21 to 40 and 41 to 45. The arrows must be
// disabled at the two ends.
TEST_F(Windows, TheListPagesThroughFortyFiveMessages) {
  client_->SetDefaultServer(client_->FindOrAddServer(u"srvA"));
  panel_->OpenListWindow();
  ASSERT_TRUE(panel_->listWindow());
  gui::ListWindow& list = *panel_->listWindow();
  ASSERT_TRUE(PumpUntil([&] { return list.list()->topLevelItemCount() == 20; }));
  EXPECT_EQ(list.countText()->text(), QStringLiteral("1 ～ 20 件 （ 45 件中 ）"));
  EXPECT_FALSE(list.previousPage()->isEnabled());
  list.nextPage()->click();
  // The first message number is awaited, not the row count: the first and second page both have 20
  // rows, so a count could not tell them apart.
  ASSERT_TRUE(PumpUntil([&] { return list.page().first == 21; }));
  list.nextPage()->click();
  ASSERT_TRUE(PumpUntil([&] { return list.page().first == 41; }));
  EXPECT_EQ(list.countText()->text(), QStringLiteral("41 ～ 45 件 （ 45 件中 ）"));
  EXPECT_FALSE(list.nextPage()->isEnabled());
  EXPECT_TRUE(list.previousPage()->isEnabled());
  ASSERT_EQ(list.list()->topLevelItemCount(), 5);
  // The scripted messages are numbered from 1 with codes from 3000, so message 41, the first row
  // here, has code 3000 + 40 = 3040 and its time ends in second 40.
  EXPECT_EQ(list.list()->topLevelItem(0)->text(1), QStringLiteral("3040"));
  EXPECT_EQ(list.list()->topLevelItem(0)->text(2), QStringLiteral("用紙切れ 41"));
  EXPECT_EQ(list.list()->topLevelItem(0)->text(3), QStringLiteral("25/06/01 10:20:40"));
  list.resize(760, 420);
  Shot(list, "list.png");
}

TEST_F(Windows, TheListsMenuRefreshesKeepsItselfUpdatedAndRepliesToNotices) {
  client_->SetDefaultServer(client_->FindOrAddServer(u"srvA"));
  panel_->OpenListWindow();
  gui::ListWindow& list = *panel_->listWindow();
  // The printer servers are awaited as well as the rows, since the checks below read both; the
  // three entries include the one that stands for all of them.
  ASSERT_TRUE(PumpUntil([&] { return list.list()->topLevelItemCount() == 20 && list.printerServers()->count() == 3; }));
  EXPECT_EQ(list.printerServers()->itemText(0), Q(kAllPrinterServers));
  EXPECT_EQ(list.printerServers()->itemText(1), QStringLiteral("PS1"));
  EXPECT_EQ(list.StatusText(0), QStringLiteral("QSメッセージ管理サーバ：srvA"));
  EXPECT_FALSE(list.showAction()->isEnabled()) << "nothing is selected";

  // F5 in the list refreshes it.
  const int loaded = api_.lists;
  PressKey(list.list(), Qt::Key_F5);
  ASSERT_TRUE(PumpUntil([&] { return api_.lists == loaded + 1; }));
  // Automatic update: checked, shown in the status bar, a refresh at once and one on each arrival.
  list.autoAction()->trigger();
  EXPECT_TRUE(list.AutoUpdate());
  EXPECT_TRUE(list.autoAction()->isChecked());
  EXPECT_EQ(list.StatusText(1), Q(kStatusAutoUpdate));
  ASSERT_TRUE(PumpUntil([&] { return api_.lists == loaded + 2; }));
  // The second argument is the number of arrivals: one arrival, one refresh.
  panel_->Presence(3, 1);
  ASSERT_TRUE(PumpUntil([&] { return api_.lists == loaded + 3; }));
  // Choosing a message ends it.
  list.list()->topLevelItem(2)->setSelected(true);
  EXPECT_FALSE(list.AutoUpdate());
  EXPECT_FALSE(list.autoAction()->isChecked());
  EXPECT_EQ(list.StatusText(1), QString());
  EXPECT_TRUE(list.showAction()->isEnabled());

  // Replying to the notices from the list: everything waits for the answer.
  list.replyAction()->trigger();
  // Nothing has been pumped since the trigger, so the window must enter the replying state by
  // itself, before an answer can be delivered to it.
  EXPECT_TRUE(list.Replying());
  EXPECT_EQ(list.StatusText(1), Q(kStatusReplying));
  EXPECT_FALSE(list.list()->isEnabled());
  EXPECT_FALSE(list.printerServers()->isEnabled());
  for (QAction* a : {list.showAction(), list.replyAction(), list.refreshAction(), list.autoAction(), list.switchAction()})
    EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
  ASSERT_TRUE(PumpUntil([&] { return !list.Replying(); }));
  EXPECT_EQ(api_.replies, 1);
  EXPECT_TRUE(list.list()->isEnabled());
  EXPECT_TRUE(list.refreshAction()->isEnabled());
  // The list is still on its first page of 45 messages, so the next arrow comes back enabled and
  // the count text is the same as before the reply.
  EXPECT_TRUE(list.nextPage()->isEnabled());
  EXPECT_EQ(list.StatusText(1), QString());
  EXPECT_EQ(list.countText()->text(), QStringLiteral("1 ～ 20 件 （ 45 件中 ）"));
}

// Checks that the list and the detail window stay in step in both directions: a selection moves
// the open detail, and the detail's arrows move the selection, loading another page where needed.
TEST_F(Windows, TheDetailFollowsTheSelectionAndItsArrowsCrossPages) {
  client_->SetDefaultServer(client_->FindOrAddServer(u"srvA"));
  panel_->OpenListWindow();
  gui::ListWindow& list = *panel_->listWindow();
  ASSERT_TRUE(PumpUntil([&] { return list.list()->topLevelItemCount() == 20; }));
  // Row 19 is message 20, the last of the first page, so the next step has to leave the page.
  list.list()->setCurrentItem(list.list()->topLevelItem(19));
  EXPECT_FALSE(list.detailWindow()) << "a selection alone opens no detail window";
  PressKey(list.list(), Qt::Key_Return);
  ASSERT_TRUE(list.detailWindow());
  gui::DetailWindow& detail = *list.detailWindow();
  ASSERT_TRUE(PumpUntil([&] { return detail.position() == 20; }));
  EXPECT_TRUE(detail.text()->toPlainText().startsWith(QStringLiteral("3019\t\n\n用紙切れ 20")));
  EXPECT_TRUE(detail.previous()->isEnabled());
  EXPECT_TRUE(detail.next()->isEnabled());
  EXPECT_EQ(detail.reason()->text(), Q(kNotAvailable));
  Shot(detail, "detail.png");

  // Down from the page's last item: the next page, its first item, its detail.
  detail.next()->click();
  // Both conditions are needed: the page and the detail are loaded by separate requests, and the
  // checks below read both windows.
  ASSERT_TRUE(PumpUntil([&] { return list.page().first == 21 && detail.position() == 21; }));
  EXPECT_EQ(list.list()->currentItem(), list.list()->topLevelItem(0));
  EXPECT_TRUE(detail.text()->toPlainText().startsWith(QStringLiteral("3020\t")));
  // Up again: the previous page's last item.
  detail.previous()->click();
  ASSERT_TRUE(PumpUntil([&] { return list.page().first == 1 && detail.position() == 20; }));
  EXPECT_EQ(list.list()->currentItem(), list.list()->topLevelItem(19));
  // Another selection in the list shows its detail in the open window.
  list.list()->setCurrentItem(list.list()->topLevelItem(3));
  ASSERT_TRUE(PumpUntil([&] { return detail.position() == 4; }));
  EXPECT_EQ(detail.reason()->text(), QStringLiteral("続行")) << "message 4 was answered with continue";
  // One request for each step, in order: Return on 20, down to 21, up to 20, then the selection of
  // message 4. A page change that asked twice, or for a row in passing, would show here.
  EXPECT_EQ(api_.DetailAsked(), (std::vector<DWORD>{20, 21, 20, 4}));

  // The list emptied meanwhile: the arrow finds no detail, says so and closes the window.
  api_.total = 0;
  list.refreshAction()->trigger();
  ASSERT_TRUE(PumpUntil([&] { return list.list()->topLevelItemCount() == 0; }));
  // The detail's arrows stay as its own position set them.
  ASSERT_TRUE(detail.next()->isEnabled());
  // Message 4 had a successor when it was loaded, so the arrow is still enabled although the list
  // is now empty. The step must end in a box and a closed window.
  detail.next()->click();
  ASSERT_TRUE(PumpUntil([&] { return !list.detailWindow(); }));
  ASSERT_FALSE(boxes_.isEmpty());
  EXPECT_EQ(boxes_.back(), Q(MessageText(kMsgNoDisplayInfo)));
}

TEST_F(Windows, ThePanelsMenusMoveShowOnlyWaitingMessagesAndArrivalsBeepApart) {
  QStringList normal;
  // Separators are left out, so the comparison covers the texts and the order of the commands but
  // not their grouping.
  for (QAction* a : panel_->normalMenu()->actions())
    if (!a->isSeparator()) normal << a->text();
  EXPECT_EQ(normal, (QStringList{QStringLiteral("移動(&M)"), QStringLiteral("最小化(&N)"), QStringLiteral("ヘルプ(&H)"),
                                 QStringLiteral("バージョン情報(&A)..."), QStringLiteral("メッセージ一覧(&L)..."),
                                 QStringLiteral("常に手前に表示(&T)"), QStringLiteral("到着時に手前に表示(&V)"),
                                 QStringLiteral("動作環境設定(&E)..."), QStringLiteral("終了(&X)")}));
  QAction* show = panel_->minimisedMenu()->actions().front();
  ASSERT_EQ(show->text(), QStringLiteral("メッセージ表示(&M)..."));
  EXPECT_FALSE(show->isEnabled()) << "no message waits";
  panel_->PanelMessages(true, false);
  EXPECT_TRUE(show->isEnabled());
  panel_->PanelMessages(false, false);
  EXPECT_FALSE(show->isEnabled());

  // Three arrivals with the beep option on: three beeps, each at least 50 ms after the one before.
  panel_->Presence(3, 3);
  // Presence reports three arrivals in one call, yet the beeps must come one after another, so the
  // event loop has to run until the third. `beeps` holds the time of each.
  ASSERT_TRUE(PumpUntil([&] { return panel_->beeps.size() == 3; }));
  // The bound is 49.5 ms, half a millisecond under the nominal spacing, so that a small rounding
  // of the timer does not fail the test.
  for (std::size_t i = 1; i < 3; ++i)
    EXPECT_GE(panel_->beeps[i] - panel_->beeps[i - 1], std::chrono::microseconds(49500)) << i;
  {
    // The options are shared under this lock. The block releases it before Presence is called, and
    // clearing the single bit leaves the other panel options as they were.
    std::lock_guard guard(ctx_.settingsLock);
    ctx_.options.panel &= ~kPanelBeep;
  }
  panel_->Presence(3, 2);
  bool waited = false;
  // The absence of a beep cannot be waited for, so the test lets three spacings pass, more than
  // two arrivals would need.
  QTimer::singleShot(3 * gui::PanelWindow::kAlertSpacingMs, [&] { waited = true; });
  ASSERT_TRUE(PumpUntil([&] { return waited; }));
  EXPECT_EQ(panel_->beeps.size(), 3u) << "the option off: no beep";
}

// Closes and reopens the windows to check that place, size and column widths are kept, first for a
// place on the screen and then for one that hangs over its edge.
TEST_F(Windows, TheListAndItsDetailReopenWhereTheyWereWithTheirColumns) {
  client_->SetDefaultServer(client_->FindOrAddServer(u"srvA"));
  panel_->OpenListWindow();
  gui::ListWindow* list = panel_->listWindow();
  ASSERT_TRUE(PumpUntil([&] { return list->list()->topLevelItemCount() == 20; }));
  EXPECT_EQ(list->list()->columnWidth(2), 300) << "the first opening: the default widths";
  // Qt's offscreen screen is 800 by 600.
  list->setGeometry(30, 40, 740, 430);
  list->list()->setColumnWidth(0, 210);
  list->list()->setColumnWidth(2, 240);
  list->list()->setCurrentItem(list->list()->topLevelItem(1));
  list->OpenDetail();
  ASSERT_TRUE(list->detailWindow());
  ASSERT_TRUE(PumpUntil([&] { return list->detailWindow()->position() == 2; }));
  list->detailWindow()->setGeometry(80, 150, 680, 380);
  list->detailWindow()->okButton()->click();
  ASSERT_TRUE(PumpUntil([&] { return !list->detailWindow(); }));
  list->close();
  // The panel drops its window while events are pumped, not within close(); reopening earlier
  // could meet the old window. The pointer is fetched again afterwards.
  ASSERT_TRUE(PumpUntil([&] { return !panel_->listWindow(); }));

  panel_->OpenListWindow();
  list = panel_->listWindow();
  ASSERT_TRUE(list);
  ASSERT_TRUE(PumpUntil([&] { return list->list()->topLevelItemCount() == 20; }));
  EXPECT_EQ(list->geometry(), QRect(30, 40, 740, 430));
  EXPECT_EQ(list->list()->columnWidth(0), 210);
  // Column 1 was not resized, so it has to keep its own width beside the two changed ones.
  EXPECT_EQ(list->list()->columnWidth(1), 60);
  EXPECT_EQ(list->list()->columnWidth(2), 240);
  list->list()->setCurrentItem(list->list()->topLevelItem(1));
  list->OpenDetail();
  ASSERT_TRUE(list->detailWindow());
  EXPECT_EQ(list->detailWindow()->geometry(), QRect(80, 150, 680, 380));
  list->detailWindow()->close();
  ASSERT_TRUE(PumpUntil([&] { return !list->detailWindow(); }));

  // A place that the screen no longer holds is pulled back inside the work area.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // Starts 100 pixels from the right edge and 50 from the bottom, so most of the 740 by 430 window
  // lies outside the work area.
  list->setGeometry(area.right() - 100, area.bottom() - 50, 740, 430);
  list->close();
  ASSERT_TRUE(PumpUntil([&] { return !panel_->listWindow(); }));
  panel_->OpenListWindow();
  list = panel_->listWindow();
  ASSERT_TRUE(list);
  EXPECT_TRUE(area.contains(list->geometry())) << "inside " << area.width() << "x" << area.height();
  // The window is moved, not shrunk, since its size fits the area.
  EXPECT_EQ(list->geometry().size(), QSize(740, 430));
}

TEST_F(Windows, AFailedDetailCallIsShownOverTheDetailWindowWhichCloses) {
  client_->SetDefaultServer(client_->FindOrAddServer(u"srvA"));
  panel_->OpenListWindow();
  gui::ListWindow& list = *panel_->listWindow();
  ASSERT_TRUE(PumpUntil([&] { return list.list()->topLevelItemCount() == 20; }));
  list.list()->setCurrentItem(list.list()->topLevelItem(0));
  list.OpenDetail();
  ASSERT_TRUE(PumpUntil([&] { return list.detailWindow() && list.detailWindow()->position() == 1; }));
  // The server refuses the next detail.
  api_.refuseDetail = true;
  // Counted before the refusal so that exactly one box can be demanded for it, not one for the
  // call and another for the closing window.
  const int boxes = boxes_.size();
  list.list()->setCurrentItem(list.list()->topLevelItem(1));
  ASSERT_TRUE(PumpUntil([&] { return !list.detailWindow(); }));
  ASSERT_EQ(boxes_.size(), boxes + 1);
  EXPECT_EQ(list.list()->topLevelItemCount(), 20) << "the list itself is left as it was";
}

// Runs from the registration dialog through the stored list to the two ways of choosing a server:
// the panel's command and the list's own switch.
TEST_F(Windows, ServersAreRegisteredAndTheListSwitchesBetweenThem) {
  // Registration: trimmed, a duplicate in another case refused, two removed after the question.
  {
    gui::ServerRegistrationDialog reg(*panel_, nullptr);
    reg.show();
    // Four attempts leave three rows: the first is stored without its spaces, "SRVB" then equals
    // it apart from case and raises the one box, and the last two are new.
    for (const char* name : {"  srvB ", "SRVB", "srvC", "srvD"}) {
      reg.nameField()->setText(QString::fromUtf8(name));
      reg.addButton()->click();
    }
    ASSERT_EQ(boxes_.size(), 1);
    EXPECT_EQ(boxes_[0], Q(kServerListed));
    ASSERT_EQ(reg.list()->topLevelItemCount(), 3);
    EXPECT_EQ(reg.list()->topLevelItem(0)->text(0), QStringLiteral("srvB"));
    EXPECT_TRUE(reg.nameField()->text().isEmpty());
    Shot(reg, "registration.png");
    reg.list()->topLevelItem(1)->setSelected(true);
    reg.list()->topLevelItem(2)->setSelected(true);
    // Row 0 is deselected explicitly, so that srvB stays out of the removal whatever the dialog
    // had selected.
    reg.list()->topLevelItem(0)->setSelected(false);
    reg.removeButton()->click();
    EXPECT_EQ(boxes_.back(), Q(kDeleteAllSelected));
    ASSERT_EQ(reg.list()->topLevelItemCount(), 1);
    reg.reject();  // "閉じる" saves the change
  }
  std::vector<StoredServer> stored;
  // Read back from storage, not from the dialog, to show that closing it wrote the one remaining
  // server.
  ASSERT_EQ(ReadStoredServerList(kRegisteredListKey, stored), ERROR_SUCCESS);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, u"srvB");

  // The panel's list command offers the choice among srvA (current) and srvB; Cancel opens no list.
  client_->SelectServer(client_->FindOrAddServer(u"srvA"));
  bool ran = false;
  // Armed before OpenListWindow, which blocks in the dialog until it is rejected.
  OnModal<gui::ServerSwitchDialog>([](gui::ServerSwitchDialog& d) { d.reject(); }, &ran);
  panel_->OpenListWindow(true);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(panel_->listWindow());
  ran = false;
  OnModal<gui::ServerSwitchDialog>(
      [this](gui::ServerSwitchDialog& d) {
        ASSERT_EQ(d.list()->topLevelItemCount(), 2) << "removed servers are not offered";
        EXPECT_EQ(d.list()->topLevelItem(0)->text(0), QStringLiteral("srvA"));
        EXPECT_EQ(d.list()->topLevelItem(0)->text(1), Q(kAutomaticMode));
        EXPECT_EQ(d.list()->topLevelItem(1)->text(1), Q(kManualMode));
        EXPECT_TRUE(d.list()->topLevelItem(0)->isSelected()) << "the current server";
        EXPECT_EQ(d.list()->header()->sortIndicatorOrder(), Qt::AscendingOrder);
        Shot(d, "switch.png");
        // Emits the header's click signal without a mouse event. The order must turn from
        // ascending to descending, which puts srvB in row 0, and the selection further down relies
        // on that.
        d.list()->header()->sectionClicked(0);
        EXPECT_EQ(d.list()->header()->sortIndicatorOrder(), Qt::DescendingOrder);
        EXPECT_EQ(d.list()->topLevelItem(0)->text(0), QStringLiteral("srvB"));
        d.list()->clearSelection();
        EXPECT_FALSE(d.okButton()->isEnabled());
        d.list()->topLevelItem(0)->setSelected(true);
        d.okButton()->click();
      },
      &ran);
  panel_->OpenListWindow(true);
  EXPECT_TRUE(ran);
  ASSERT_TRUE(panel_->listWindow());
  gui::ListWindow& list = *panel_->listWindow();
  // Choosing in the panel's dialog changes both the server whose list is shown and the client's
  // current server.
  EXPECT_EQ(client_->ListServer()->name, u"srvB");
  EXPECT_EQ(client_->CurrentServer(false)->name, u"srvB");
  ASSERT_TRUE(PumpUntil([&] { return list.list()->topLevelItemCount() == 20; }));

  // The list's own switch: back to srvA, from its first page.
  list.nextPage()->click();
  ASSERT_TRUE(PumpUntil([&] { return list.page().first == 21; }));
  ran = false;
  OnModal<gui::ServerSwitchDialog>(
      [](gui::ServerSwitchDialog& d) {
        d.list()->clearSelection();
        // This is a new dialog, sorted ascending again, so row 0 is srvA although it was srvB
        // after the click in the one before.
        d.list()->topLevelItem(0)->setSelected(true);  // srvA
        d.okButton()->click();
      },
      &ran);
  list.switchAction()->trigger();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(PumpUntil([&] { return list.page().first == 1 && list.list()->topLevelItemCount() == 20; }));
  EXPECT_EQ(client_->ListServer()->name, u"srvA");
  EXPECT_EQ(list.StatusText(0), QStringLiteral("QSメッセージ管理サーバ：srvA"));
}

TEST_F(Windows, F1InTheSettingsGivesTheTopicOfTheFocusedControl) {
  gui::SettingsDialog dialog(*panel_, PanelOptions{}, panel_.get());
  dialog.show();
  // The key is sent straight to a control, so the topic must follow from the control that receives
  // it.
  PressKey(dialog.beepBox(), Qt::Key_F1);
  PressKey(dialog.registrationButton(), Qt::Key_F1);
  ASSERT_EQ(help_.size(), 2u);
  EXPECT_EQ(help_[0].fragment(), QStringLiteral("topic422"));
  EXPECT_EQ(help_[1].fragment(), QStringLiteral("topic461"));
  EXPECT_TRUE(help_[0].toLocalFile().endsWith(QStringLiteral("/Zt4kpmsg.html")));
  // OK has no topic: nothing is shown.
  for (QPushButton* b : dialog.findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("OK")) PressKey(b, Qt::Key_F1);
  // Still the two entries from above: F1 on OK must not reach the help opener.
  EXPECT_EQ(help_.size(), 2u);
  Shot(dialog, "settings.png");
}

}  // namespace
}  // namespace zt4kpmsg
