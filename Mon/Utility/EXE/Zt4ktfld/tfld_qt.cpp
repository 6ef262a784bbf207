/*
 * Puts the font command's questions and notices on screen. FontCommandMain passes the arguments
 * after the program name to FontCommand, which calls back into Show for a box and gets the pressed
 * button as its answer.
 */
#include "Mon/Utility/EXE/Zt4ktfld/tfld_qt.h"

#include <QApplication>
#include <QMessageBox>

namespace ktr::util::tfld {

// Defined here, where QApplication is a complete type: unique_ptr cannot delete the class that the
// header merely declares.
QtMessageUi::~QtMessageUi() = default;

Button QtMessageUi::Show(const std::string& textUtf8, BoxType type) {
  if (QApplication::instance() == nullptr) app_ = std::make_unique<QApplication>(argc_, argv_);
  const QMessageBox::Icon icon = type == BoxType::Question ? QMessageBox::Question
                                 : type == BoxType::Error  ? QMessageBox::Critical
                                                           : QMessageBox::Information;
  const QMessageBox::StandardButtons buttons =
      type == BoxType::Question ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok;
  QMessageBox box(icon, QString::fromUtf8(kCaption), QString::fromUtf8(textUtf8.c_str()), buttons);
  // Enter pressed without reading declines the question.
  if (type == BoxType::Question) box.setDefaultButton(QMessageBox::No);
  const int answer = box.exec();
  if (answer == QMessageBox::Yes) return Button::Yes;
  if (answer == QMessageBox::No) return Button::No;
  return Button::Ok;
}

int FontCommandMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  QtMessageUi ui(argc, argv);
  FontCommand command(ui);
  return command.Main(args);
}

}  // namespace ktr::util::tfld
