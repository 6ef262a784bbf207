/*
 * Shows launcher errors as modal Qt boxes, blocking until the user closes each; an existing
 * QApplication is reused.
 */
#include "UNINST/UninstKTR/box_qt.h"

#include <QApplication>
#include <QMessageBox>

namespace tlwuninst {

QtBoxPresenter::QtBoxPresenter(int& argc, char** argv) : argc_(argc), argv_(argv) {}
// Defined here, where QApplication is a complete type, as unique_ptr needs to delete it.
QtBoxPresenter::~QtBoxPresenter() = default;

void QtBoxPresenter::ErrorBox(const std::string& text) {
  if (!QApplication::instance()) app_ = std::make_unique<QApplication>(argc_, argv_);
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kBoxTitle), QString::fromUtf8(text.c_str()), QMessageBox::Ok);
  box.exec();
}

}  // namespace tlwuninst
