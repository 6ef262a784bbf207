// Zt4kpmsg: the operators' message client. One copy runs in each logon
// session; "/AUTO" starts it at logon.
#include <QApplication>

#include "Mon-srv/Zt4kpmsg/gui/pmsg_gui.h"

int main(int argc, char** argv) {
  using namespace zt4kpmsg;
  std::vector<std::string> args(argv, argv + argc);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  gui::QtBoxPresenter boxes;
  ClientContext ctx;
  ctx.errors.SetPresenter(&boxes);
  ClientStartup start;
  start.poster = gui::QtPoster();
  if (const int rc = start.InitClient(args, ctx); rc != 0) return rc;
  int loop = 0;
  {
    gui::PanelWindow panel(ctx, *start.client, *start.lists, start.listMutex);
    panel.Start();
    loop = app.exec();
  }
  if (loop != 0) return kExitSystemCall;
  return ClientStartup::ExitCodeAfterLoop(ctx);
}
