// The message client on the real road: the message service program under
// the service control, the sender ktrsndwa started on a record filled as a
// port monitor fills it for a printer's message, and the client with its
// windows under Qt's offscreen platform. The message lights the panel, the
// operator answers "保留" in the message window, and the sender writes the
// hold reply word into the record that the monitor acts on. A change of the
// session's connection, reported to the session layer, registers the panel
// again, and the next message reaches it there.
#include "Mon-srv/Zt4kpntc/tests/service_road.h"

#include <memory>
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>

#include "Mon-srv/Zt4kpmsg/tests/offscreen_app.h"
#include "Mon-srv/Zt4kpmsg/gui/pmsg_gui.h"
#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "Mon-srv/Zt4kpmsg/tests/pmsg_test_util.h"
#include "platform/base/codepage.h"
#include "platform/session/session.h"

namespace zt4kpmsg {
namespace {

using testutil::PumpUntil;

namespace Ofs = ktr::sndmsg::Ofs;

class NoBoxes : public BoxPresenter {
 public:
  void ShowBox(void*, const std::u16string& text, BoxIcon) override { shown.push_back(text); }
  std::vector<std::u16string> shown;
};

class ClientRoad : public ktr::ntctest::ServiceRoad {
 protected:
  static void SetUpTestSuite() { app_ = std::make_unique<zt4kpmsg::testutil::OffscreenApp>("zt4kpmsg_road_tests"); }
  static void TearDownTestSuite() { app_.reset(); }
  // A printer's message through ktrsndwa reaches the panel, and the
  // operator holds it in the message window: the monitor's reply word.
  void HoldAMessage(gui::PanelWindow& panel, Client& client, const std::string& tid, const char* text) {
    ktr::ntctest::RecordSpec spec;
    spec.qsLinkage = true;
    spec.destination = ktr::AnsiToWide(ktr::ntctest::LocalHostName());
    spec.text = text;
    ktr::ntctest::SharedRecord record(tid, spec);
    record.Rec().SetHalf(Ofs::BtnPtn, 2);  // continue, hold, delete
    ktr::Process sender = StartSender(tid);
    ASSERT_TRUE(sender.Valid());
    ASSERT_TRUE(PumpUntil([&] { return panel.HasMessages() && !client.Messages().empty(); }))
        << "the printer's message reaches the panel";
    panel.panelButton()->click();
    ASSERT_TRUE(panel.messageWindow());
    gui::MessageWindow& w = *panel.messageWindow();
    EXPECT_TRUE(w.text()->toPlainText().contains(QString::fromUtf8(text)));
    QPushButton* hold = nullptr;
    for (int i = 0; i < 5; ++i)
      if (w.slot(i)->isVisibleTo(&w) && w.slot(i)->text() == gui::Q(ButtonText(4))) hold = w.slot(i);
    ASSERT_TRUE(hold) << "the message offers hold";
    hold->click();
    ASSERT_TRUE(PumpUntil([&] { return sender.Wait(0) == WAIT_OBJECT_0; }));
    EXPECT_EQ(sender.ExitCode(), 0u);
    EXPECT_EQ(record.Rec().Word(Ofs::Reply), 10003u) << "hold";
    ASSERT_TRUE(PumpUntil([&] { return client.Messages().empty(); }));
    EXPECT_FALSE(panel.messageWindow());
  }
  // The client's start as the program makes it, its boxes kept.
  void InitClient() {
    ctx_.errors.SetPresenter(&boxes_);
    start_.poster = gui::QtPoster();
    ASSERT_EQ(start_.InitClient({"Zt4kpmsg"}, ctx_), 0);
  }
  static inline std::unique_ptr<zt4kpmsg::testutil::OffscreenApp> app_;
  ClientContext ctx_;
  NoBoxes boxes_;
  ClientStartup start_;
};

TEST_F(ClientRoad, APrintersMessageLightsThePanelAndHoldBecomesTheMonitorsReplyWord) {
  ASSERT_NO_FATAL_FAILURE(InitClient());
  ClientContext& ctx = ctx_;
  ClientStartup& start = start_;
  {
    gui::PanelWindow panel(ctx, *start.client, *start.lists, start.listMutex);
    panel.Start();  // only the running service's records are taken
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard guard(ctx.sessionLock);
      return ctx.uniqueIdKnown;
    })) << "the service answered the registration with its unique id";

    HoldAMessage(panel, *start.client, "72001", "Paper out");
  }
  const std::u16string log = testutil::ReadLog(ctx.logs[1].path);
  EXPECT_TRUE(testutil::Has(log, u"Paper out")) << ktr::WideToUtf8(log);
  EXPECT_TRUE(testutil::Has(log, u",保留\r\n")) << ktr::WideToUtf8(log);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_FALSE(ctx.errors.FirstFatal());
}

TEST_F(ClientRoad, ASessionChangeRegistersThePanelAgainAndTheNextMessageReachesIt) {
  using ktr::session::SessionEvent;
  const DWORD session = ktr::session::CurrentSessionId();
  ktr::session::SessionChange remote;
  remote.event = SessionEvent::RemoteConnect;
  remote.sessionId = session;
  remote.client = ktr::session::ParseClientAddress("127.0.0.2");
  ASSERT_TRUE(ktr::session::ReportSessionChange(remote)) << "the session starts connected from 127.0.0.2";
  ASSERT_NO_FATAL_FAILURE(InitClient());
  ClientContext& ctx = ctx_;
  ClientStartup& start = start_;
  {
    std::lock_guard guard(ctx.sessionLock);
    EXPECT_EQ(ctx.session.console, 0u);
    EXPECT_EQ(ctx.session.clientAddress, 0x7F000002u);
  }
  gui::PanelWindow panel(ctx, *start.client, *start.lists, start.listMutex);
  panel.Start();
  ASSERT_TRUE(PumpUntil([&] { return panel.registration()->UniqueIdsTaken() == 1; }));
  HoldAMessage(panel, *start.client, "72002", "Paper out before");
  std::shared_ptr<ServerEntry> server;
  for (const auto& s : start.client->Servers())
    if (s->running) server = s;
  ASSERT_TRUE(server) << "the message's server keeps its notice worker";

  ktr::session::SessionChange console;
  console.event = SessionEvent::ConsoleConnect;
  console.sessionId = session;
  ASSERT_TRUE(ktr::session::ReportSessionChange(console));
  // The service took the unregistration and answers the new registration
  // with its unique id again; the old notice worker has stopped.
  ASSERT_TRUE(PumpUntil([&] { return panel.registration()->UniqueIdsTaken() == 2 && !server->running; }));
  {
    std::lock_guard guard(ctx.sessionLock);
    EXPECT_EQ(ctx.session.console, 1u);
    EXPECT_EQ(ctx.session.clientAddress, 0u);
  }
  EXPECT_EQ(panel.registration()->RegistrationsWritten(), 2u);
  HoldAMessage(panel, *start.client, "72003", "Paper out after");
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_FALSE(ctx.errors.FirstFatal());
}

}  // namespace
}  // namespace zt4kpmsg
