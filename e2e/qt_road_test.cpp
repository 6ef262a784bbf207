// The operator-message road end to end with the desktop message client as
// the operator's client: the site's programs (message service under the
// service control, printer simulator running out of paper, spooler daemon
// with the GR port monitor) as in the road's other tests, and the message
// client with its windows in this process under Qt's offscreen platform.
// The client registers its panel with the service, the printer's message
// lights the panel, the operator answers "保留" in the message window, and
// the monitor holds the job in the spooler; resumed, the job prints to its
// end.
#include "platform/net/net.h"  // first: the socket names

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <memory>
#include <fstream>
#include <iostream>
#include <thread>

#include "Mon-srv/Zt4kpmsg/tests/offscreen_app.h"
#include "Mon-srv/Zt4kpmsg/gui/pmsg_gui.h"
#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "Mon-srv/Zt4kpmsg/tests/pmsg_test_util.h"
#include "e2e/road.h"
#include "e2e/site.h"
#include "platform/base/codepage.h"
#include "platform/base/root.h"
#include "platform/testing/helpers.h"

namespace ktr::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The operator's codes of the buttons the test presses.
constexpr BYTE kOperationButton = 2;
constexpr BYTE kHoldButton = 4;

class NoBoxes : public zt4kpmsg::BoxPresenter {
 public:
  void ShowBox(void*, const std::u16string& text, zt4kpmsg::BoxIcon) override { shown.push_back(text); }
  std::vector<std::u16string> shown;
};


class QtRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = std::make_unique<zt4kpmsg::testutil::OffscreenApp>("ktr_e2e_qt_tests"); }
  static void TearDownTestSuite() { app_.reset(); }
  void SetUp() override {
    site_ = std::make_unique<Site>(ktr::SystemRoot());
    ASSERT_TRUE(site_->Install());
  }
  void TearDown() override {
    if (HasFailure()) std::cout << site_->Trail();
    site_.reset();
  }

  // Waits with the client's windows running until `done`.
  static bool PumpUntil(const std::function<bool()>& done) {
    return testing::WaitUntil(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
          return done();
        },
        kRoadBound);
  }
  // Waits, the windows running, until the job's spooler status is one of
  // `ends` (nullopt: the job has left the queue); the status it has then.
  std::optional<std::string> WaitJob(unsigned job, const std::vector<std::optional<std::string>>& ends) {
    std::optional<std::string> status;
    PumpUntil([&] {
      status = site_->JobStatus(job);
      for (const auto& e : ends)
        if (e == status) return true;
      return false;
    });
    return status;
  }

  static inline std::unique_ptr<zt4kpmsg::testutil::OffscreenApp> app_;
  net::WinsockSession winsock_;
  std::unique_ptr<Site> site_;
};

TEST_F(QtRoad, APrintersMessageReachesThePanelAndHoldHoldsTheMonitorsJob) {
  // The port's messages go to the panels registered on this computer.
  ASSERT_NE(site_->StartService(), 0);
  ASSERT_NE(site_->StartPrinter(kPaperOutScript), 0);
  MessageRoute route;
  route.linkage = Linkage::Qs;
  ASSERT_TRUE(site_->StartSpooler(route));

  zt4kpmsg::ClientContext ctx;
  NoBoxes boxes;
  ctx.errors.SetPresenter(&boxes);
  zt4kpmsg::ClientStartup start;
  start.poster = zt4kpmsg::gui::QtPoster();
  ASSERT_EQ(start.InitClient({"Zt4kpmsg"}, ctx), 0);
  {
    zt4kpmsg::gui::PanelWindow panel(ctx, *start.client, *start.lists, start.listMutex);
    panel.Start();
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard guard(ctx.sessionLock);
      return ctx.uniqueIdKnown;
    })) << "the service answered the panel's registration";

    const TestJob job = MakeJob(kPages, kPageSize);
    const fs::path file = site_->Root() / "road-job.prn";
    std::ofstream(file, std::ios::binary) << job.Data();
    const unsigned id = site_->Print(file, "road job");
    ASSERT_NE(id, 0u);

    // The printer's message lights the panel; the operator opens it and
    // answers hold.
    ASSERT_TRUE(PumpUntil([&] { return panel.HasMessages(); })) << "the printer's message reaches the panel";
    panel.panelButton()->click();
    ASSERT_TRUE(panel.messageWindow());
    zt4kpmsg::gui::MessageWindow& w = *panel.messageWindow();
    const QString shown = w.text()->toPlainText();
    EXPECT_TRUE(shown.contains(QString::fromUtf8(kPrinter))) << "the message names the printer\n"
                                                            << shown.toStdString();
    const QString holdText = zt4kpmsg::gui::Q(zt4kpmsg::ButtonText(kHoldButton));
    QPushButton* hold = nullptr;
    QPushButton* operation = nullptr;
    QString offered;
    for (int i = 0; i < 5; ++i) {
      if (!w.slot(i)->isVisibleTo(&w)) continue;
      offered += w.slot(i)->text() + u' ';
      if (w.slot(i)->text() == holdText) hold = w.slot(i);
      if (w.slot(i)->text() == zt4kpmsg::gui::Q(zt4kpmsg::ButtonText(kOperationButton))) operation = w.slot(i);
    }
    if (hold) {
      hold->click();
    } else {
      // Hold is among the choices of the operation dialog.
      ASSERT_TRUE(operation) << "the message offers hold or the operation dialog; it offers "
                             << offered.toStdString() << "\n" << shown.toStdString();
      bool held = false;
      QString choices;
      QTimer::singleShot(0, [&] {
        ASSERT_TRUE(w.operation);
        zt4kpmsg::gui::OperationDialog& op = *w.operation;
        for (int i = 0; i < 5; ++i) {
          if (!op.slot(i)->isVisibleTo(&op)) continue;
          choices += op.slot(i)->text() + u' ';
          if (!held && op.slot(i)->text() == holdText) {
            held = true;
            op.slot(i)->click();
          }
        }
        if (!held) op.reject();
      });
      operation->click();
      ASSERT_TRUE(held) << "the operation dialog offers hold; it offers " << choices.toStdString();
    }

    // The answer goes back through the service and the sender; the message
    // leaves the client and the monitor holds the job before its end.
    ASSERT_TRUE(PumpUntil([&] { return start.client->Messages().empty(); }));
    EXPECT_FALSE(panel.messageWindow());
    EXPECT_EQ(WaitJob(id, {"paused", "printed", "deleted", std::nullopt}), "paused");
    EXPECT_EQ(SenderResults(site_->SenderLog()), std::vector<int>{0}) << "the sender delivered the answer";
    const auto before = site_->PrintedPages(job);
    EXPECT_FALSE(before.empty()) << "the pages before the paper ran out were printed";
    EXPECT_EQ(Numbers(before), Numbers(Range(1, static_cast<int>(before.size()))));
    EXPECT_LT(before.size(), static_cast<std::size_t>(kPages)) << "held before its end";

    // The operator releases the job in the spooler: it prints to its end,
    // from a page at or before the first one missing.
    ASSERT_EQ(site_->JobCommand("resume", id), 0);
    EXPECT_EQ(WaitJob(id, {"printed", "deleted", std::nullopt}), "printed");
    const auto after = site_->PrintedPages(job);
    ASSERT_GT(after.size(), before.size());
    const std::vector<int> rest(after.begin() + static_cast<long>(before.size()), after.end());
    EXPECT_LE(rest.front(), static_cast<int>(before.size()) + 1) << Numbers(after);
    EXPECT_EQ(Numbers(rest), Numbers(Range(rest.front(), kPages))) << Numbers(after);
  }
  // The client's message log has the message and the operator's answer.
  const std::u16string log = zt4kpmsg::testutil::ReadLog(ctx.logs[1].path);
  EXPECT_TRUE(zt4kpmsg::testutil::Has(log, u",保留\r\n")) << ktr::WideToUtf8(log);
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_FALSE(ctx.errors.FirstFatal());
}

}  // namespace
}  // namespace ktr::e2e
