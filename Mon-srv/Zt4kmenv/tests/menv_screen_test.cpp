// The settings sheet on a real X display (Xvfb, started by the test): each
// of its three pages as a person sees it, with the Japanese texts drawn by
// the X platform's own fonts. Screenshots of the whole screen go to the build
// folder's "screenshots".
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QWindow>
#include <memory>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmenv/gui/menv_sheet.h"
#include "Mon-srv/Zt4kmenv/tests/menv_test_util.h"
#include "platform/testing/helpers.h"
#include "platform/testing/xserver.h"

// Qt's X platform leaves what the D-Bus library allocated for its connection
// to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace zt4kmenv {
namespace {

class MenvScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = std::make_unique<ktr::testing::XServer>(KTR_XVFB);
    if (!x_->Running()) return;
    qputenv("DISPLAY", QByteArray::fromStdString(x_->Display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  static void TearDownTestSuite() {
    app_.reset();
    x_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(x_->Running()) << "Xvfb (" KTR_XVFB ") did not start";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    SetBoxHook([this](const std::string& title, BoxIcon icon, BoxButtons buttons, const std::string& text) {
      shown_.push_back({title, icon, buttons, text});
      return BoxAnswer::Ok;
    });
  }
  void TearDown() override { SetBoxHook(nullptr); }

  static std::unique_ptr<ktr::testing::XServer> x_;
  static std::unique_ptr<QApplication> app_;
  static int argc_;
  static char name_[];
  static char* argv_[];
  std::vector<testutil::Shown> shown_;
};
std::unique_ptr<ktr::testing::XServer> MenvScreen::x_;
std::unique_ptr<QApplication> MenvScreen::app_;
int MenvScreen::argc_ = 1;
char MenvScreen::name_[] = "zt4kmenv_screen_tests";
char* MenvScreen::argv_[] = {name_, nullptr};

TEST_F(MenvScreen, EachPageOnARealDisplay) {
  SettingsRecord record;
  SettingsSheet sheet(record);
  sheet.move(80, 60);
  sheet.show();
  ASSERT_TRUE(ktr::testing::WaitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return sheet.isVisible() && sheet.windowHandle() && sheet.windowHandle()->isExposed();
  }));
  ASSERT_EQ(sheet.Tabs()->count(), 3);
  QDir().mkpath(QStringLiteral(KTR_SCREENSHOT_DIR));
  for (int i = 0; i < 3; ++i) {
    sheet.Tabs()->setCurrentIndex(i);
    for (int n = 0; n < 5; ++n) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(sheet.Tabs()->currentIndex(), i) << "every page is left without a box";
    // The whole screen, as a person would see it.
    const QPixmap pixmap = QGuiApplication::primaryScreen()->grabWindow(0);
    ASSERT_FALSE(pixmap.isNull());
    const QString file = QStringLiteral(KTR_SCREENSHOT_DIR "/xvfb-Zt4kmenv-page%1.png").arg(111 + i);
    EXPECT_TRUE(pixmap.save(file)) << file.toStdString();
  }
  EXPECT_TRUE(shown_.empty());
}

}  // namespace
}  // namespace zt4kmenv
