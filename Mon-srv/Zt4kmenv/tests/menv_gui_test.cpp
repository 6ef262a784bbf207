// The sheet's widgets under Qt's offscreen platform: the pages and their
// screenshots, a wrong field kept on its page, an apply with its firewall
// step, and PrvtFunc with the real message service stopped and started.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmenv/gui/menv_sheet.h"
#include "Mon-srv/Zt4kmenv/menv_firewall.h"
#include "Mon-srv/Zt4kmenv/menv_service.h"
#include "Mon-srv/Zt4kmenv/tests/menv_test_util.h"
#include "outside/common/standin.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/process/process.h"
#include "platform/service/service.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace zt4kmenv {
namespace {
namespace fs = std::filesystem;
using testutil::GetDword;
using testutil::SetDword;
using testutil::Shown;

// The application object is shared by the whole suite, since Qt allows one per process, while the
// box hook and the recorded boxes belong to each test.
class MenvSheet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt chooses its platform while the application is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, which therefore have to outlive this
    // function.
    static int argc = 1;
    static char name[] = "zt4kmenv_gui_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    SetBoxHook([this](const std::string& title, BoxIcon icon, BoxButtons buttons, const std::string& text) {
      shown_.push_back({title, icon, buttons, text});
      // Answering No to a question means the firewall step ends right after asking, so tests that
      // apply see just the question.
      return buttons == BoxButtons::YesNo ? BoxAnswer::No : BoxAnswer::Ok;
    });
    const fs::path system = ktr::MapWindowsPath(std::string_view("C:\\Windows\\System32"));
    fs::create_directories(system);
    fs::create_symlink(ktr::testing::BinDir() / "outside" / "Zt4kfwml.so", system / "Zt4kfwml.so");
  }
  // The hook captures this fixture and must be gone before the fixture is destroyed.
  void TearDown() override { SetBoxHook(nullptr); }

  static QApplication* app_;
  std::vector<Shown> shown_;
};
QApplication* MenvSheet::app_ = nullptr;

TEST_F(MenvSheet, ThreePagesAndTheirScreenshots) {
  // This value marks the client as installed, which is what makes group 313 appear. It has to be
  // stored before the sheet is built.
  SetDword(kClientKey, "Default TrcLogSize", 1024);
  SetDword(kServiceKey, "LogMode", 0);
  SettingsRecord record;
  // The record goes in blank; the values checked below show that the sheet itself fills it from
  // the registry.
  SettingsSheet sheet(record);
  sheet.resize(620, 460);
  sheet.show();
  ASSERT_EQ(sheet.Tabs()->count(), 3);
  EXPECT_EQ(sheet.windowTitle().toStdString(), kSheetTitle);
  const char* titles[] = {"共通動作", "QSメッセージ連携", "Webメッセージ連携"};
  fs::create_directories(KTR_SCREENSHOT_DIR);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sheet.Tabs()->tabText(i).toStdString(), titles[i]);
    sheet.Tabs()->setCurrentIndex(i);
    // Lets the page lay itself out and paint before the grab.
    QApplication::processEvents();
    // Leaving a page checks its fields, and a refused change would put the index back.
    ASSERT_EQ(sheet.Tabs()->currentIndex(), i) << "every page is left without a box";
    const std::string file = std::string(KTR_SCREENSHOT_DIR) + "/Zt4kmenv-page" + std::to_string(111 + i) + ".png";
    ASSERT_TRUE(sheet.grab().save(QString::fromStdString(file))) << file;
  }
  EXPECT_TRUE(shown_.empty());
  // The values as read: the log size follows the log mode, the client's logs are there.
  EXPECT_EQ(sheet.Control<QLineEdit>(205)->text().toStdString(), "9929");
  EXPECT_FALSE(sheet.Control<QLineEdit>(212)->isEnabled()) << "no trace log, no size";
  EXPECT_FALSE(sheet.Control<QGroupBox>(313)->isHidden());
  // "Mode" is built in as 2: bit 1 checks 301, and the clear bit 0 leaves 300 unchecked.
  EXPECT_TRUE(sheet.Control<QCheckBox>(301)->isChecked());
  EXPECT_FALSE(sheet.Control<QCheckBox>(300)->isChecked());
}

// Help by control: F1 and the right-click menu's "ヘルプ(&W)" give the
// control's topic; a right click over a hidden control shows nothing.
TEST_F(MenvSheet, F1AndTheRightClickMenuGiveTheControlsHelpTopic) {
  std::vector<DWORD> topics;
  SetHelpHook([&](DWORD topic) { topics.push_back(topic); });
  SettingsRecord record;
  SettingsSheet sheet(record);
  sheet.show();
  QApplication::processEvents();
  // Sends the event straight to the widget and looks the menu up by its object name; nullptr means
  // that none was opened.
  auto rightClick = [&](QWidget* w) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), w->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(w, &event);
    QApplication::processEvents();
    return sheet.findChild<QMenu*>(QStringLiteral("contextHelp"));
  };
  QMenu* menu = rightClick(sheet.Control<QLineEdit>(205));
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions().front()->text().toStdString(), "ヘルプ(&W)");
  menu->actions().front()->trigger();
  // The last lookup expects no menu, so this one has to be closed and its events processed before
  // then.
  menu->close();
  QApplication::processEvents();
  QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
  QApplication::sendEvent(sheet.Control<QLineEdit>(201), &f1);
  // Topic 11 came from the menu on 205 and 10 from F1 on 201, in that order.
  EXPECT_EQ(topics, (std::vector<DWORD>{11, 10}));
  ASSERT_TRUE(sheet.Control<QGroupBox>(313)->isHidden()) << "no message client installed";
  EXPECT_EQ(rightClick(sheet.Control<QGroupBox>(313)), nullptr);
  EXPECT_EQ(topics.size(), 2u);
  SetHelpHook(nullptr);
}

TEST_F(MenvSheet, AWrongFieldKeepsItsPageAndAnApplyWritesAndKeepsTheException) {
  SettingsRecord record;
  SettingsSheet sheet(record);
  sheet.show();
  EXPECT_TRUE(sheet.Control<QGroupBox>(313)->isHidden()) << "no message client installed";
  // One above the highest port, so the attempt to change pages must be refused.
  sheet.Control<QLineEdit>(205)->setText("65536");
  sheet.Tabs()->setCurrentIndex(1);
  EXPECT_EQ(sheet.Tabs()->currentIndex(), 0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, kTextPort);
  EXPECT_EQ(shown_[0].title, kSheetTitle);
  EXPECT_EQ(sheet.Control<QLineEdit>(205)->selectedText().toStdString(), "65536") << "the field, its text selected";

  // Drops the port box, so that the later count covers the apply alone.
  shown_.clear();
  sheet.Control<QLineEdit>(205)->setText("10000");
  sheet.Tabs()->setCurrentIndex(2);
  ASSERT_EQ(sheet.Tabs()->currentIndex(), 2);
  sheet.Control<QCheckBox>(300)->setChecked(true);
  ASSERT_TRUE(sheet.ApplyButton()->isEnabled());
  sheet.ApplyButton()->click();
  EXPECT_EQ(GetDword(kServiceKey, "PortNumber"), 10000u);
  // Checking 300 adds bit 0 to the built-in 2, which gives 3.
  EXPECT_EQ(GetDword(kServiceKey, "Mode"), 3u);
  EXPECT_FALSE(GetDword(kServiceKey, "MsgMngFileSize")) << "unchanged, not written";
  // The firewall step followed the write and asked (answered No here).
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, kTextFwQuestion);
  // After the write nothing differs from the stored values, so there is nothing left to apply.
  EXPECT_FALSE(sheet.ApplyButton()->isEnabled());
}

using testutil::ServiceTool;
DWORD Tool(const std::vector<std::string>& args) { return ServiceTool(args); }

TEST_F(MenvSheet, PrvtFuncStopsTheServiceWhileTheSheetIsOpenAndStartsItAfter) {
  testutil::CreateMessageService(kServiceName);
  ASSERT_EQ(Tool({"start", kServiceName}), 0u);
  // The library exports PrvtFunc and nothing else of its own; its body is
  // run here from the test's copy, whose boxes the test's hook answers.
  fs::create_symlink(ktr::testing::BinDir() / "Zt4kmenv.so",
                     ktr::MapWindowsPath(std::string_view("C:\\Windows\\System32\\Zt4kmenv.so")));
  HMODULE library = LoadLibraryA("Zt4kmenv.dll");
  ASSERT_NE(library, nullptr);
  EXPECT_NE(GetProcAddress(library, "PrvtFunc"), nullptr);
  // This is the mangled name of ReadEnvReg with its two parameters. If that signature changes, the
  // string has to change with it, or the check no longer tests anything.
  EXPECT_EQ(GetProcAddress(library, "_ZN8zt4kmenv10ReadEnvRegERNS_14SettingsRecordERNS_5BoxesE"), nullptr);
  FreeLibrary(library);
  const auto prvtFunc = &RunPrvtFunc;
  // Request 3 returns 0 without touching the service, which the next check finds still running.
  EXPECT_EQ(prvtFunc(nullptr, 3, "C:\\KTR"), 0) << "another request does nothing";
  EXPECT_EQ(QueryMsgServiceState(), SERVICE_RUNNING);

  DWORD stateWhileOpen = 0;
  // Starts at a value other than the expected 0, so a nested call that never ran is noticed.
  int second = -2;
  // Declared before it is assigned because the lambda hands itself to the timer again by
  // reference.
  std::function<void()> whenOpen;
  whenOpen = [&] {
    QWidget* sheet = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->windowTitle().toStdString() == kSheetTitle) sheet = w;
    if (!sheet) {
      // The sheet is not up yet; tries again in 20 ms from inside the event loop.
      QTimer::singleShot(20, whenOpen);
      return;
    }
    stateWhileOpen = QueryMsgServiceState();
    // Made while the outer call is still running, so it must return 0 at once instead of opening a
    // second sheet.
    second = prvtFunc(nullptr, 4, "C:\\KTR");  // finds the open sheet
    // Closing the sheet lets the outer call return and start the service again.
    static_cast<QDialog*>(sheet)->reject();
  };
  // Must be queued before the call below, which blocks until the sheet closes; otherwise nothing
  // would close it.
  QTimer::singleShot(0, whenOpen);
  EXPECT_EQ(prvtFunc(nullptr, 4, "C:\\KTR"), 0);
  EXPECT_EQ(stateWhileOpen, SERVICE_STOPPED);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(shown_.empty()) << (shown_.empty() ? "" : shown_[0].text);
  EXPECT_EQ(QueryMsgServiceState(), SERVICE_RUNNING) << "started again when the sheet closed";
  Tool({"stop", kServiceName});
  Tool({"delete", kServiceName});
}

}  // namespace
}  // namespace zt4kmenv
