// The pages on a real X display (an Xvfb of the test's own), drawn with the
// X platform's Japanese fonts: every page in its full and reduced form, as
// a person sees it, without cut text. Whole-screen shots go to the build
// folder's "screenshots".
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QWindow>

#include "MonEnv/ktrmonui/pages/tests/pages_views.h"
#include "MonEnv/ktrmonui/pages/tests/pages_daemon.h"
#include "platform/testing/helpers.h"
#include "platform/testing/x_application.h"

// Qt's X platform leaves what the D-Bus library allocated for its connection
// to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace ktrmonui::pages {
namespace {

class PagesOnAScreen : public test::PagesDaemon {
 protected:
  static void SetUpTestSuite() {
    x_ = std::make_unique<ktr::testing::XApplication>(KTR_XVFB, "ktrmonui_pages_screen_tests");
  }
  static void TearDownTestSuite() { x_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(x_->Running()) << "Xvfb (" KTR_XVFB ") did not start";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    test::PagesDaemon::SetUp();
    SetBoxHook([this](BoxIcon, BoxButtons, const std::string& text) {
      shown_.push_back(text);
      return BoxAnswer::Ok;
    });
  }
  void TearDown() override {
    SetBoxHook(nullptr);
    test::PagesDaemon::TearDown();
  }
  static inline std::unique_ptr<ktr::testing::XApplication> x_;
  std::vector<std::string> shown_;
};

TEST_F(PagesOnAScreen, EveryPageInItsFullAndReducedForm) {
  for (const test::Form& form : test::kForms) {
    test::PortSession s;
    ASSERT_TRUE(s.Opened());
    PortSheet sheet(s.rec, form.layout);
    ASSERT_FALSE(sheet.CancelledEarly());
    sheet.move(60, 40);
    sheet.show();
    ASSERT_TRUE(ktr::testing::WaitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      return sheet.windowHandle() && sheet.windowHandle()->isExposed();
    }));
    for (int tab = 1; tab < 7; ++tab) {
      sheet.SelectTab(tab);
      ASSERT_EQ(sheet.Tabs()->currentIndex(), tab) << form.name;
      const int templateId = form.layout.templates[static_cast<std::size_t>(tab)];
      EXPECT_TRUE(ktr::testing::SaveScreen(QStringLiteral(KTR_SCREENSHOT_DIR),
                                           QStringLiteral("xvfb-ktrmonui-page%1.png").arg(templateId)));
      EXPECT_EQ(test::CutTexts(sheet.CurrentPage()), std::vector<std::string>{}) << templateId;
    }
    sheet.CancelButton()->click();
  }
  EXPECT_EQ(shown_, std::vector<std::string>{});
}

}  // namespace
}  // namespace ktrmonui::pages
