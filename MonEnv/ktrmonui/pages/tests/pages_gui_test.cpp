// The pages on the port sheet under Qt's offscreen platform, over the GR
// monitor in the spooler daemon: every page in its full and reduced form
// (screenshots in the build folder's "screenshots"), each control with its
// help topic, and a refusal that keeps its page in front.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QPushButton>
#include <QRadioButton>

#include "MonEnv/ktrmonui/pages/maintenance_pages.h"
#include "MonEnv/ktrmonui/pages/operation_page.h"
#include "MonEnv/ktrmonui/pages/tests/pages_views.h"
#include "MonEnv/ktrmonui/pages/tests/pages_daemon.h"

namespace ktrmonui::pages {
namespace {

class PagesOnTheSheet : public test::PagesDaemon {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "ktrmonui_pages_gui_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    test::PagesDaemon::SetUp();
    AnswerQuestions(BoxAnswer::No);
  }
  // The boxes are recorded; a question gets `answer`.
  void AnswerQuestions(BoxAnswer answer) {
    SetBoxHook([this, answer](BoxIcon, BoxButtons buttons, const std::string& text) {
      shown_.push_back(text);
      return buttons == BoxButtons::Ok ? BoxAnswer::Ok : answer;
    });
  }
  void TearDown() override {
    SetBoxHook(nullptr);
    test::PagesDaemon::TearDown();
  }
  static QApplication* app_;
  std::vector<std::string> shown_;
};
QApplication* PagesOnTheSheet::app_ = nullptr;

TEST_F(PagesOnTheSheet, EveryPageInItsFullAndReducedForm) {
  QDir().mkpath(QStringLiteral(KTR_SCREENSHOT_DIR));
  for (const test::Form& form : test::kForms) {
    test::PortSession s;
    ASSERT_TRUE(s.Opened());
    PortSheet sheet(s.rec, form.layout);
    ASSERT_FALSE(sheet.CancelledEarly()) << (shown_.empty() ? "" : shown_.back());
    sheet.show();
    ASSERT_EQ(sheet.Tabs()->count(), 7);
    for (int tab = 1; tab < 7; ++tab) {
      sheet.SelectTab(tab);
      QApplication::processEvents();
      ASSERT_EQ(sheet.Tabs()->currentIndex(), tab) << form.name << ": every page is left without a refusal: "
                                                   << (shown_.empty() ? "" : shown_.back());
      QWidget* page = sheet.CurrentPage();
      const int templateId = form.layout.templates[static_cast<std::size_t>(tab)];
      EXPECT_EQ(page->objectName(), QStringLiteral("page%1").arg(templateId));
      EXPECT_EQ(test::CutTexts(page), std::vector<std::string>{}) << templateId;
      // Every control but the two frames has its help topic.
      for (QWidget* w : page->findChildren<QWidget*>()) {
        const int id = ControlId(w);
        if (id == 0 || id == 909 || id == 913) continue;
        EXPECT_NE(HelpTopicOf(id), 0u) << "control " << id << " of template " << templateId;
      }
      const QString file = QStringLiteral(KTR_SCREENSHOT_DIR "/ktrmonui-page%1.png").arg(templateId);
      EXPECT_TRUE(sheet.grab().save(file)) << file.toStdString();
    }
    EXPECT_EQ(shown_, std::vector<std::string>{});
    sheet.CancelButton()->click();
  }
}

TEST_F(PagesOnTheSheet, AWrongSizeKeepsTheMaintenancePageInFront) {
  test::PortSession s;
  ASSERT_TRUE(s.Opened());
  PortSheet sheet(s.rec, test::kForms[0].layout);
  ASSERT_FALSE(sheet.CancelledEarly());
  sheet.show();
  sheet.SelectTab(kMaintenancePage);
  ASSERT_EQ(sheet.Tabs()->currentIndex(), kMaintenancePage);
  auto* on = sheet.Control<QRadioButton>(Maint::kTraceOn);
  ASSERT_NE(on, nullptr);
  on->click();
  auto* size = sheet.Control<QLineEdit>(Maint::kTraceSize);
  ASSERT_TRUE(size->isEnabled()) << "the trace log switched on opens its size";
  size->setText(QStringLiteral("0"));
  emit size->textEdited(size->text());
  sheet.SelectTab(kRetryPage);
  EXPECT_EQ(sheet.Tabs()->currentIndex(), kMaintenancePage);
  EXPECT_EQ(shown_, std::vector<std::string>{MaintText::kTraceSize});
  // Switching the log off puts the default size back; the page may be left.
  sheet.Control<QRadioButton>(Maint::kTraceOff)->click();
  EXPECT_EQ(size->text().toStdString(), "5120");
  EXPECT_FALSE(size->isEnabled());
  EXPECT_FALSE(sheet.Control<QCheckBox>(Maint::kTraceDetail)->isEnabled());
  sheet.SelectTab(kRetryPage);
  EXPECT_EQ(sheet.Tabs()->currentIndex(), kRetryPage);
  // The up-down steps the edit as typing does.
  sheet.SelectTab(kOperationPage);
  auto* watch = sheet.Control<QLineEdit>(Op::kWatch);
  ASSERT_NE(watch, nullptr);
  const int before = watch->text().toInt();
  QWidget* upDown = sheet.Control<QWidget>(Op::kWatchUpDown);
  ASSERT_NE(upDown, nullptr);
  upDown->findChildren<QAbstractButton*>().front()->click();
  EXPECT_EQ(watch->text().toInt(), before + 1);
  sheet.CancelButton()->click();
}

// The fallback printer list scrolls sideways exactly as far as its widest
// name needs (its width plus 6 pixels), and no further once it is deleted.
TEST_F(PagesOnTheSheet, TheListScrollsAsFarAsItsWidestName) {
  test::PortSession s;
  ASSERT_TRUE(s.Opened());
  PortSheet sheet(s.rec, test::kForms[0].layout);
  ASSERT_FALSE(sheet.CancelledEarly());
  sheet.show();
  sheet.SelectTab(kOperationPage);
  auto* combo = sheet.Control<QComboBox>(Op::kPrinters);
  auto* list = sheet.Control<QListWidget>(Op::kList);
  ASSERT_TRUE(combo && list);
  ASSERT_EQ(list->count(), 0);
  auto add = [&](const QString& name) {
    combo->setEditText(name);
    sheet.Control<QPushButton>(Op::kAdd)->click();
    QApplication::processEvents();
  };
  auto farthest = [&](const QString& name) {
    return std::max(0, list->fontMetrics().horizontalAdvance(name) + 6 - list->viewport()->width());
  };
  const QString wide = QStringLiteral("Fallback printer with a name far wider than its list ") + QString(40, u'W');
  add(wide);
  add(QStringLiteral("P2"));
  ASSERT_EQ(list->count(), 2);
  ASSERT_GT(farthest(wide), 0) << "the name is wider than the list";
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), farthest(wide));
  EXPECT_EQ(list->horizontalScrollBar()->pageStep(), list->viewport()->width());
  // Deleted (Yes to the question): the extent is that of the names left.
  AnswerQuestions(BoxAnswer::Yes);
  list->setCurrentRow(0);
  sheet.Control<QPushButton>(Op::kDelete)->click();
  QApplication::processEvents();
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(shown_.back(), wide.toStdString() + " を削除してもよろしいですか。");
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
  sheet.CancelButton()->click();
}

}  // namespace
}  // namespace ktrmonui::pages
