// The panel and the message list on a real X display (Xvfb, started by the
// test): the panel's menu as it pops up, and the list window closed and
// opened again at the place it was left, columns and all. Screenshots of the
// whole screen go to the build folder's "screenshots".
#include <memory>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Mon-srv/Zt4kpmsg/gui/pmsg_gui.h"
#include "Mon-srv/Zt4kpmsg/tests/offscreen_app.h"
#include "Mon-srv/Zt4kpmsg/tests/pmsg_fake_server.h"
#include "platform/process/process.h"
#include "platform/testing/helpers.h"
#include "platform/testing/x_application.h"

// Qt's X platform leaves what the D-Bus library allocated for its connection
// to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace zt4kpmsg {
namespace {

using testutil::PumpUntil;

class Screen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = std::make_unique<ktr::testing::XApplication>(KTR_XVFB, "zt4kpmsg_screen_tests"); }
  static void TearDownTestSuite() { x_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(x_->Running()) << "Xvfb (" KTR_XVFB ") did not start";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ctx_.session = PanelSession{1, 1, 1, 0, u"alice"};
    client_ = std::make_unique<Client>(ctx_, api_, gui::QtPoster());
    lists_ = std::make_unique<ServerLists>(*client_);
    mutex_ = ktr::NamedMutex::Create("Global\\zt4kpmsg screen test lists", false);
    panel_ = std::make_unique<gui::PanelWindow>(ctx_, *client_, *lists_, mutex_);
    panel_->Start([](const KLOR_SENDER&) { return false; });
    client_->SetDefaultServer(client_->FindOrAddServer(u"srvA"));
  }
  void TearDown() override {
    panel_.reset();
    QCoreApplication::processEvents();
    client_.reset();
  }
  static void ShotOfScreen(const char* name) {
    EXPECT_TRUE(ktr::testing::SaveScreen(QStringLiteral(KTR_SCREENSHOT_DIR), QString::fromUtf8(name))) << name;
  }

  static inline std::unique_ptr<ktr::testing::XApplication> x_;
  ClientContext ctx_;
  testutil::FakeServer api_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<ServerLists> lists_;
  ktr::NamedMutex mutex_;
  std::unique_ptr<gui::PanelWindow> panel_;
};

TEST_F(Screen, ThePanelsMenuPopsUpBesideIt) {
  ASSERT_TRUE(PumpUntil([&] { return panel_->isVisible(); }));
  QMenu* menu = panel_->normalMenu();
  const QPoint at = panel_->geometry().topLeft() - QPoint(menu->sizeHint().width(), 0);
  menu->popup(at);
  ASSERT_TRUE(PumpUntil([&] { return menu->isVisible(); }));
  EXPECT_EQ(menu->actions().front()->text(), QStringLiteral("移動(&M)"));
  ShotOfScreen("xvfb-panel-menu.png");
  menu->hide();
}

TEST_F(Screen, TheListReopensWhereItWasLeft) {
  panel_->OpenListWindow();
  gui::ListWindow* list = panel_->listWindow();
  ASSERT_TRUE(list);
  ASSERT_TRUE(PumpUntil([&] { return list->isVisible() && list->list()->topLevelItemCount() == 20; }));
  list->setGeometry(120, 90, 760, 420);
  list->list()->setColumnWidth(2, 230);
  ASSERT_TRUE(PumpUntil([&] { return list->geometry() == QRect(120, 90, 760, 420); }));
  list->close();
  ASSERT_TRUE(PumpUntil([&] { return !panel_->listWindow(); }));

  panel_->OpenListWindow();
  list = panel_->listWindow();
  ASSERT_TRUE(list);
  ASSERT_TRUE(PumpUntil([&] { return list->isVisible() && list->list()->topLevelItemCount() == 20; }));
  EXPECT_EQ(list->geometry(), QRect(120, 90, 760, 420));
  EXPECT_EQ(list->list()->columnWidth(2), 230);
  ShotOfScreen("xvfb-list-reopened.png");
}

}  // namespace
}  // namespace zt4kpmsg
