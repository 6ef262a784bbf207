// The font command's Qt message boxes under Qt's offscreen platform, and
// the built program's silent runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "Mon/Utility/EXE/Zt4ktfld/tfld_qt.h"
#include "Mon/Utility/tests/util_testing.h"

namespace ktr::util::tfld {
namespace {

using namespace ktr::utiltest;

// Filled by AnswerNextBox while the box is still open, so the test can check it after Show has
// returned.
struct SeenBox {
  QString title, text;
  QMessageBox::StandardButtons buttons;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Presses `press` on the box once it is up, noting what it showed.
void AnswerNextBox(SeenBox& seen, QMessageBox::StandardButton press) {
  // Show blocks until the box is answered, so the answer comes from a timer running in the box's
  // own event loop. Call this before each Show, because one timer serves one box.
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [timer, &seen, press] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    // Copy everything before the click, since the click ends the box. `seen` is held by reference
    // and has to outlive the timer.
    seen = {box->windowTitle(), box->text(), box->standardButtons(), box->icon()};
    timer->stop();
    // The timer is deleted later because its own callback is still running here.
    timer->deleteLater();
    box->button(press)->click();
  });
  timer->start(10);
}

TEST(FontBoxes, AreQtMessageBoxesWithTheCaptionAndTheAnswer) {
  // Must come before QApplication is constructed, which is when Qt picks its platform.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "Zt4ktfld";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QtMessageUi ui(argc, argv);
  SeenBox seen;
  AnswerNextBox(seen, QMessageBox::Yes);
  EXPECT_EQ(ui.Show("登録します。\n", BoxType::Question), Button::Yes);
  EXPECT_EQ(seen.title, QString("ZT4KTFLD.EXE"));
  EXPECT_EQ(seen.text, QString::fromUtf8("登録します。\n"));
  EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(seen.icon, QMessageBox::Question);
  AnswerNextBox(seen, QMessageBox::No);
  EXPECT_EQ(ui.Show("x", BoxType::Question), Button::No);
  AnswerNextBox(seen, QMessageBox::Ok);
  EXPECT_EQ(ui.Show("エラー", BoxType::Error), Button::Ok);
  EXPECT_EQ(seen.buttons, QMessageBox::Ok);
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
}

TEST(FontProgram, ASilentRunNeedsNoDisplayAndExitsWithItsResultCode) {
  auto printer = StartPrinter("font M1.TTE 0\n", "127.0.0.1", 0);
  const std::string port = std::to_string(printer->Port());
  // With -a 2 the run asks nothing, so the erase goes out at once.
  const auto run = RunProgram("Zt4ktfld", {"-i", "127.0.0.1", "-p", port, "-e", "3", "-t", "M", "-a", "2"});
  EXPECT_EQ(run.exitCode, kDone) << run.err;
  EXPECT_EQ(printer->Loads().size(), 1u);
  // Neither -d, -i nor -h is given, so the run ends before a printer is contacted.
  EXPECT_EQ(RunProgram("Zt4ktfld", {"-e", "1", "-a", "2"}).exitCode, kNoPrinterAddress);
  printer->Stop();
  EXPECT_EQ(RunProgram("Zt4ktfld", {"-i", "127.0.0.1", "-p", port, "-a", "2"}).exitCode, kPrinterFailed);
}

}  // namespace
}  // namespace ktr::util::tfld
