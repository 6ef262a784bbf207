// The launcher's error boxes as Qt message boxes. The application is made
// at the first box, so that a silent run needs no display.
#pragma once
#include <memory>

#include "UNINST/UninstKTR/uninst.h"

class QApplication;

namespace tlwuninst {

class QtBoxPresenter : public BoxPresenter {
 public:
  QtBoxPresenter(int& argc, char** argv);
  ~QtBoxPresenter() override;
  void ErrorBox(const std::string& text) override;

 private:
  int& argc_;
  char** argv_;
  std::unique_ptr<QApplication> app_;
};

}  // namespace tlwuninst
