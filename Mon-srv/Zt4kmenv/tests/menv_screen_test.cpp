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
#include "platform/testing/x_application.h"

// Qt's X platform leaves what the D-Bus library allocated for its connection
// to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace zt4kmenv {
namespace {

class MenvScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = std::make_unique<ktr::testing::XApplication>(KTR_XVFB, "zt4kmenv_screen_tests"); }
  static void TearDownTestSuite() { x_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(x_->Running()) << "Xvfb (" KTR_XVFB ") did not start";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    SetBoxHook([this](const std::string& title, BoxIcon icon, BoxButtons buttons, const std::string& text) {
      shown_.push_back({title, icon, buttons, text});
      return BoxAnswer::Ok;
    });
  }
  void TearDown() override { SetBoxHook(nullptr); }

  static inline std::unique_ptr<ktr::testing::XApplication> x_;
  std::vector<testutil::Shown> shown_;
};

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
  for (int i = 0; i < 3; ++i) {
    sheet.Tabs()->setCurrentIndex(i);
    ASSERT_EQ(sheet.Tabs()->currentIndex(), i) << "every page is left without a box";
    EXPECT_TRUE(ktr::testing::SaveScreen(QStringLiteral(KTR_SCREENSHOT_DIR),
                                         QStringLiteral("xvfb-Zt4kmenv-page%1.png").arg(111 + i)));
  }
  EXPECT_TRUE(shown_.empty());
}

}  // namespace
}  // namespace zt4kmenv
