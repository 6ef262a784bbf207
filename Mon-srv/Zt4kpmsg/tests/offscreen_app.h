// The Qt application of a test program whose windows run without a display
// (Qt's offscreen platform), made once per test suite, and the wait for what
// the windows' events bring about.
#pragma once
#include <QApplication>
#include <QByteArray>

#include <functional>

#include "platform/testing/helpers.h"

namespace zt4kpmsg::testutil {

class OffscreenApp {
 public:
  explicit OffscreenApp(const char* programName) : name_(programName) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    argv_[0] = name_.data();
    app_ = new QApplication(argc_, argv_);
  }
  ~OffscreenApp() { delete app_; }
  OffscreenApp(const OffscreenApp&) = delete;
  OffscreenApp& operator=(const OffscreenApp&) = delete;

 private:
  QByteArray name_;
  int argc_ = 1;  // QApplication keeps references to both
  char* argv_[2] = {nullptr, nullptr};
  QApplication* app_ = nullptr;
};

// Runs the Qt events until `done` holds (bounded as every wait of a test).
inline bool PumpUntil(const std::function<bool()>& done) {
  return ktr::testing::WaitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
  });
}

}  // namespace zt4kpmsg::testutil
