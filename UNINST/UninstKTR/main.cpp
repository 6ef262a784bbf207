// tlwuninst [-SMS] [-s] [-f1 <path>] [-f2 <result file>] [MsgDsp]
#include <string>
#include <vector>

#include "UNINST/UninstKTR/box_qt.h"
#include "UNINST/UninstKTR/uninst.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  tlwuninst::QtBoxPresenter boxes(argc, argv);
  return tlwuninst::RunLauncher(args, boxes);
}
