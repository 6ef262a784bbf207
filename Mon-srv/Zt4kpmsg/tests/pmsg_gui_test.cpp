// The windows under Qt's offscreen platform, against a scripted server:
// a notice lights the panel and opens in the message window, the operation
// dialog's fields give the reply, the list pages through 45 messages; the
// panel, the message window and the list are kept as screenshots.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "Mon-srv/Zt4kpmsg/gui/pmsg_gui.h"
#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "platform/testing/helpers.h"

namespace zt4kpmsg {
namespace {

using gui::Q;

std::u16string_view kText = u"用紙がありません。用紙を補給してください。\nプリンタ名：GR1\n";

class FakeServer : public NoticeApi {
 public:
  FakeServer() {
    for (int i = 0; i < 45; ++i) {
      names[i] = Utf16("GR" + std::to_string(i + 1));
      texts[i] = u"用紙切れ " + Utf16(std::to_string(i + 1));
      KLORPNTC_LIST_ENTRY& e = entries[i];
      e.MsgNumber = static_cast<uint16_t>(3000 + i);
      const uint8_t time[6] = {25, 6, 1, 10, 20, static_cast<uint8_t>(i)};
      std::memcpy(e.MessageId + 8, time, 6);
      e.ReplyCode = i % 3 == 0 ? 1 : 0;
      e.Name = reinterpret_cast<const uint16_t*>(names[i].c_str());
      e.Text = reinterpret_cast<const uint16_t*>(texts[i].c_str());
    }
  }
  int Open(KLORPNTC_HANDLE* h, const OpenArgs&, uint32_t* d) override {
    *h = this;
    *d = 0;
    return 0;
  }
  int Close(KLORPNTC_HANDLE, uint32_t, uint32_t*) override { return 0; }
  int Recv(KLORPNTC_HANDLE, uint32_t, uint32_t* words, KLORPNTC_NOTICE* n, uint32_t* d) override {
    std::lock_guard guard(lock);
    *d = 0;
    if (pushed) return 0;
    pushed = true;
    n->MsgNumber = 3000;
    n->ClassByte = 2;
    n->ButtonCount = 4;
    const BYTE buttons[4] = {1, 2, 4, 3};
    std::memcpy(n->Buttons, buttons, 4);
    n->DefaultButton = 1;
    n->ChoiceButtonCount = 4;
    const BYTE choice[4] = {1, 3, 4, 6};
    std::memcpy(n->ChoiceButtons, choice, 4);
    n->PageWords[0] = 20;
    n->PageWords[1] = 10;
    n->Product = product;
    n->Text = reinterpret_cast<const uint16_t*>(text.c_str());
    n->Printer = reinterpret_cast<const uint16_t*>(u"GR1");
    n->Document = reinterpret_cast<const uint16_t*>(u"月次報告書");
    n->Owner = reinterpret_cast<const uint16_t*>(u"alice");
    words[0] = 3;
    words[1] = 1;
    return KLORPNTC_EVENT_NEW;
  }
  int Send(KLORPNTC_HANDLE, uint32_t type, const KLORPNTC_ANSWER* a, const KLORPNTC_NOTICE*, uint32_t* d) override {
    std::lock_guard guard(lock);
    *d = 0;
    if (type == KLORPNTC_SEND_ANSWER) answers.push_back(*a);
    return 0;
  }
  int GetList(KLORPNTC_HANDLE, const KLORPNTC_REQUEST* r, KLORPNTC_LIST** block, uint32_t* d) override {
    *d = 0;
    auto* list = new KLORPNTC_LIST{};
    list->Kind = 45;
    list->First = r->First;
    list->Count = r->First > 45 ? 0 : std::min<uint32_t>(r->Kind, 45 - (r->First - 1));
    list->Entries = entries + (r->First - 1);
    *block = list;
    return 0;
  }
  int ReplyNotices(KLORPNTC_HANDLE, const KLORPNTC_REQUEST*, KLORPNTC_LIST**, uint32_t*) override { return -8; }
  int GetDetail(KLORPNTC_HANDLE, const KLORPNTC_DETAIL_REQUEST*, KLORPNTC_DETAIL**, uint32_t*) override { return -8; }
  int GetReqList(KLORPNTC_HANDLE, KLORPNTC_REQUEST_LIST**, uint32_t*) override { return -8; }
  int FreeInfo(void* block, uint32_t*) override {
    delete static_cast<KLORPNTC_LIST*>(block);
    return 0;
  }

  std::mutex lock;
  bool pushed = false;
  std::vector<KLORPNTC_ANSWER> answers;
  std::u16string text{kText};
  const uint16_t product[15] = {'Q', 'u', 'i', 'l', 'l', 's', 't', 'r', 'e', 'a', 'm', '/', 'N', 'X', 0};
  std::u16string names[45], texts[45];
  KLORPNTC_LIST_ENTRY entries[45] = {};
};

class Windows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "zt4kpmsg_gui_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    ctx_.session = PanelSession{1, 1, 1, 0, u"alice"};
    client_ = std::make_unique<Client>(ctx_, api_, gui::QtPoster());
    lists_ = std::make_unique<ServerLists>(*client_);
    mutex_ = ktr::NamedMutex::Create("Global\\zt4kpmsg gui test lists", false);
    panel_ = std::make_unique<gui::PanelWindow>(ctx_, *client_, *lists_, mutex_);
    panel_->Start([](const KLOR_SENDER&) { return false; });
  }
  void TearDown() override {
    panel_.reset();
    client_.reset();
  }
  static bool PumpUntil(const std::function<bool()>& done) {
    return ktr::testing::WaitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      return done();
    });
  }
  static void Shot(QWidget& w, const char* name) {
    const QString dir = QStringLiteral(KTR_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    QCoreApplication::processEvents();
    const QPixmap pixmap = w.grab();
    EXPECT_FALSE(pixmap.isNull());
    EXPECT_TRUE(pixmap.save(dir + QStringLiteral("/") + QString::fromUtf8(name)));
  }

  static inline QApplication* app_ = nullptr;
  ClientContext ctx_;
  FakeServer api_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<ServerLists> lists_;
  ktr::NamedMutex mutex_;
  std::unique_ptr<gui::PanelWindow> panel_;
};

TEST_F(Windows, ANoticeLightsThePanelAndTheOperationDialogGivesTheReply) {
  EXPECT_FALSE(panel_->panelButton()->isEnabled());
  EXPECT_EQ(panel_->windowTitle(), Q(kPanelTitle));
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt, 0});
  ASSERT_TRUE(PumpUntil([&] { return panel_->HasMessages(); }));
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
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(w.operation);
    gui::OperationDialog& op = *w.operation;
    EXPECT_EQ(op.absoluteField()->text(), QStringLiteral("11"));
    EXPECT_EQ(op.relativeField()->text(), QStringLiteral("+1"));
    op.relativeField()->setText(QStringLiteral("-3"));
    emit op.relativeField()->textEdited(QStringLiteral("-3"));
    EXPECT_EQ(op.absoluteField()->text(), QStringLiteral("7"));
    Shot(op, "operation.png");
    for (int i = 0; i < 5; ++i)
      if (op.slot(i)->text() == Q(ButtonText(1))) op.slot(i)->click();
    filled = true;
  });
  w.slot(1)->click();
  EXPECT_TRUE(filled);
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard guard(api_.lock);
    return !api_.answers.empty();
  }));
  std::lock_guard guard(api_.lock);
  EXPECT_EQ(api_.answers[0].Form, 2);
  EXPECT_EQ(api_.answers[0].Button, 1);
  EXPECT_EQ(api_.answers[0].WithParameters, 1);
  EXPECT_EQ(api_.answers[0].Page, 7);
}

TEST_F(Windows, TheListPagesThroughFortyFiveMessages) {
  client_->SetDefaultServer(client_->FindOrAddServer(u"srvA"));
  panel_->OpenListWindow();
  ASSERT_TRUE(panel_->listWindow());
  gui::ListWindow& list = *panel_->listWindow();
  ASSERT_TRUE(PumpUntil([&] { return list.list()->topLevelItemCount() == 20; }));
  EXPECT_EQ(list.countText()->text(), QStringLiteral("1 ～ 20 件 （ 45 件中 ）"));
  EXPECT_FALSE(list.previousPage()->isEnabled());
  list.nextPage()->click();
  ASSERT_TRUE(PumpUntil([&] { return list.page().first == 21; }));
  list.nextPage()->click();
  ASSERT_TRUE(PumpUntil([&] { return list.page().first == 41; }));
  EXPECT_EQ(list.countText()->text(), QStringLiteral("41 ～ 45 件 （ 45 件中 ）"));
  EXPECT_FALSE(list.nextPage()->isEnabled());
  EXPECT_TRUE(list.previousPage()->isEnabled());
  ASSERT_EQ(list.list()->topLevelItemCount(), 5);
  EXPECT_EQ(list.list()->topLevelItem(0)->text(1), QStringLiteral("3040"));
  EXPECT_EQ(list.list()->topLevelItem(0)->text(2), QStringLiteral("用紙切れ 41"));
  EXPECT_EQ(list.list()->topLevelItem(0)->text(3), QStringLiteral("25/06/01 10:20:40"));
  list.resize(760, 420);
  Shot(list, "list.png");
}

}  // namespace
}  // namespace zt4kpmsg
