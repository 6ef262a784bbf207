// Zt4kpmsg: the operators' message client. One copy runs in each logon
// session; "/AUTO" starts it at logon.
#include <QApplication>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kpmsg/gui/pmsg_gui.h"
#include "platform/base/usage.h"

namespace {

constexpr ktr::Usage kUsage(
    "Zt4kpmsg",
    "usage: Zt4kpmsg [/AUTO] [Qt options such as -platform offscreen]\n"
    "The operators' message client of this logon session: registers with the message service of this\n"
    "computer, lights its panel when a message waits and shows it with its reply buttons. /AUTO starts\n"
    "it at logon (it ends with 1 when \"start at logon\" is off); another copy in the session ends with 2.\n");

// The client takes "/AUTO" as its first argument and passes over the others;
// a person is told which were passed over.
void TellIgnored(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string upper = a;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (i == 1 && upper == "/AUTO") continue;
    std::fprintf(stderr, "Zt4kpmsg: argument passed over: \"%s\" (see Zt4kpmsg --help)\n", a.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zt4kpmsg;
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  std::vector<std::string> args(argv, argv + argc);
  QApplication app(argc, argv);
  TellIgnored(argc, argv);  // what Qt has not taken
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
