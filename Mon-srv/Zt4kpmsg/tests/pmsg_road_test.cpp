// The message client on the real road: the message service program under
// the service control, the sender ktrsndwa started on a record filled as a
// port monitor fills it for a printer's message, and the client with its
// windows under Qt's offscreen platform. The message lights the panel, the
// operator answers "保留" in the message window, and the sender writes the
// hold reply word into the record that the monitor acts on.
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

namespace zt4kpmsg {
namespace {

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
  static bool PumpUntil(const std::function<bool()>& done) {
    return ktr::testing::WaitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      return done();
    });
  }
  static inline std::unique_ptr<zt4kpmsg::testutil::OffscreenApp> app_;
};

TEST_F(ClientRoad, APrintersMessageLightsThePanelAndHoldBecomesTheMonitorsReplyWord) {
  ClientContext ctx;
  NoBoxes boxes;
  ctx.errors.SetPresenter(&boxes);
  ClientStartup start;
  start.poster = gui::QtPoster();
  ASSERT_EQ(start.InitClient({"Zt4kpmsg"}, ctx), 0);
  {
    gui::PanelWindow panel(ctx, *start.client, *start.lists, start.listMutex);
    panel.Start();  // only the running service's records are taken
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard guard(ctx.sessionLock);
      return ctx.uniqueIdKnown;
    })) << "the service answered the registration with its unique id";

    ktr::ntctest::RecordSpec spec;
    spec.qsLinkage = true;
    spec.destination = ktr::AnsiToWide(ktr::ntctest::LocalHostName());
    spec.text = "Paper out";
    const std::string tid = "72001";
    ktr::ntctest::SharedRecord record(tid, spec);
    record.Rec().SetHalf(Ofs::BtnPtn, 2);  // continue, hold, delete
    ktr::Process sender = StartSender(tid);
    ASSERT_TRUE(sender.Valid());

    ASSERT_TRUE(PumpUntil([&] { return panel.HasMessages() && !start.client->Messages().empty(); }))
        << "the printer's message reaches the panel";
    panel.panelButton()->click();
    ASSERT_TRUE(panel.messageWindow());
    gui::MessageWindow& w = *panel.messageWindow();
    EXPECT_TRUE(w.text()->toPlainText().contains(QStringLiteral("Paper out")));
    QPushButton* hold = nullptr;
    for (int i = 0; i < 5; ++i)
      if (w.slot(i)->isVisibleTo(&w) && w.slot(i)->text() == gui::Q(ButtonText(4))) hold = w.slot(i);
    ASSERT_TRUE(hold) << "the message offers hold";
    hold->click();

    ASSERT_TRUE(PumpUntil([&] { return sender.Wait(0) == WAIT_OBJECT_0; }));
    EXPECT_EQ(sender.ExitCode(), 0u);
    EXPECT_EQ(record.Rec().Word(Ofs::Reply), 10003u) << "hold";
    ASSERT_TRUE(PumpUntil([&] { return start.client->Messages().empty(); }));
    EXPECT_FALSE(panel.messageWindow());
  }
  const std::u16string log = testutil::ReadLog(ctx.logs[1].path);
  EXPECT_TRUE(testutil::Has(log, u"Paper out")) << ktr::WideToUtf8(log);
  EXPECT_TRUE(testutil::Has(log, u",保留\r\n")) << ktr::WideToUtf8(log);
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_FALSE(ctx.errors.FirstFatal());
}

}  // namespace
}  // namespace zt4kpmsg
