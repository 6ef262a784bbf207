// The font command's message boxes as Qt message boxes, caption
// "ZT4KTFLD.EXE". The application object is made at the first box, so that
// a run without boxes (-a 2) needs no display.
#pragma once
#include <memory>

#include "Mon/Utility/EXE/Zt4ktfld/tfld.h"

class QApplication;

namespace ktr::util::tfld {

class QtMessageUi : public MessageUi {
 public:
  QtMessageUi(int& argc, char** argv) : argc_(argc), argv_(argv) {}
  ~QtMessageUi() override;
  Button Show(const std::string& textUtf8, BoxType type) override;

 private:
  int& argc_;
  char** argv_;
  std::unique_ptr<QApplication> app_;
};

}  // namespace ktr::util::tfld
