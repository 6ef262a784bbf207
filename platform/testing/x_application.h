// A Qt application on an X server of the test program's own (Xvfb), for
// window tests that must run on a real X display, and shots of its whole
// screen. Included only by Qt test programs.
#pragma once

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <memory>
#include <string>

#include "platform/testing/xserver.h"

namespace ktr::testing {

class XApplication {
 public:
  XApplication(const std::string& xvfb, std::string program) : x_(xvfb), name_(std::move(program)) {
    if (!x_.Running()) return;
    qputenv("DISPLAY", QByteArray::fromStdString(x_.Display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    argv_[0] = name_.data();
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  bool Running() const { return app_ != nullptr; }

 private:
  XServer x_;
  std::string name_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;  // ends before its X server
};

// The whole screen, as a person would see it, saved as `dir`/`name`.
inline bool SaveScreen(const QString& dir, const QString& name) {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const QPixmap pixmap = QGuiApplication::primaryScreen()->grabWindow(0);
  QDir().mkpath(dir);
  return !pixmap.isNull() && pixmap.save(dir + QStringLiteral("/") + name);
}

}  // namespace ktr::testing
