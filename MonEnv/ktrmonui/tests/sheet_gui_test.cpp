// The port property sheet's widgets, run by the port functions against the
// GR monitor in the spooler daemon: under Qt's offscreen platform (help,
// restore all, the version dialog) and on a real X display (Xvfb) with a
// Japanese font, where each page is shot as a person sees it. Screenshots
// go to the build folder's "screenshots".
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QWindow>
#include <memory>

#include "MonEnv/ktrmonui/gui/sheet.h"
#include "MonEnv/ktrmonui/pages/tests/pages_views.h"
#include "MonEnv/ktrmonui/port_info_page.h"
#include "MonEnv/ktrmonui/sheet_rules.h"
#include "MonEnv/ktrmonui/tests/scripted_spooler.h"
#include "MonEnv/ktrmonui/tests/ui_daemon.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/testing/helpers.h"
#include "platform/testing/x_application.h"
#include "mon-lib/env.h"

// Qt's X platform leaves what the D-Bus library allocated for its connection
// to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace ktrmonui {
namespace {

using namespace test;
using namespace PortInfo;

// The sheet as the port functions run it, with its boxes and help recorded.
class SheetFixture : public GrMonitorDaemon {
 protected:
  void SetUp() override {
    GrMonitorDaemon::SetUp();
    SetBoxHook([this](BoxIcon icon, BoxButtons buttons, const std::string& text) {
      boxes_.push_back({icon, buttons, text});
      return buttons == BoxButtons::Ok ? BoxAnswer::Ok : BoxAnswer::Yes;
    });
    SetHelpHook([this](const std::u16string& path) { help_.push_back(ktr::WideToUtf8(path)); });
  }
  void TearDown() override {
    SetBoxHook(nullptr);
    SetHelpHook(nullptr);
    SetSheetHook(nullptr);
    SetForegroundHook(nullptr);
    GrMonitorDaemon::TearDown();
  }
  // Runs ConfigurePortUI (or AddPortUI with an empty port) with `user`
  // acting on the sheet once it is shown.
  BOOL Run(const std::u16string& port, std::function<void(PortSheet&)> user) {
    SetSheetHook([user](PortSheet& sheet) {
      ktr::testing::WaitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return sheet.isVisible() && sheet.windowHandle() && sheet.windowHandle()->isExposed();
      });
      user(sheet);
      // A check that failed (or a sheet that stayed) never leaves the
      // sheet waiting for a user who is not there.
      if (sheet.isVisible()) sheet.CancelButton()->click();
    });
    RecordingBoxes unused;  // the port functions' own boxes go through the hook as well
    QtBoxes boxes(nullptr);
    if (port.empty()) return AddPortUI(nullptr, nullptr, kGrMonitor, nullptr, &RunPortPropertySheet, boxes);
    return ConfigurePortUI(nullptr, nullptr, port.c_str(), &RunPortPropertySheet, boxes);
  }
  std::vector<RecordedBox> boxes_;
  std::vector<std::string> help_;
};

class SheetOffscreen : public SheetFixture {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "ktrmonui_gui_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  static void TearDownTestSuite() { app_.reset(); }
  static inline std::unique_ptr<QApplication> app_;
};

TEST_F(SheetOffscreen, AnExistingPortsSheetWithItsTitlesAndControls) {
  const BOOL ok = Run(u"GRBASE01", [](PortSheet& sheet) {
    EXPECT_EQ(sheet.windowTitle(), QStringLiteral("ポート設定 - KTR Network GRPort"));
    EXPECT_EQ(sheet.Tabs()->tabText(0), QStringLiteral("ポート情報"));
    auto* name = sheet.Control<QLineEdit>(NameEdit);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), QStringLiteral("GRBASE01"));
    EXPECT_FALSE(name->isEnabled());
    auto* printer = sheet.Control<QComboBox>(PrinterList);
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ(printer->count(), 8);
    EXPECT_EQ(printer->currentText(), QStringLiteral("プリンタ５"));
    QWidget* address = sheet.Control<QLineEdit>(HostEdit) ? static_cast<QWidget*>(sheet.Control<QLineEdit>(HostEdit))
                                                          : sheet.Control<QLineEdit>(Ipv4Edit);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(static_cast<QLineEdit*>(address)->text(), QStringLiteral("127.0.0.10"));
    EXPECT_TRUE(sheet.grab().save(QStringLiteral(KTR_SCREENSHOT_DIR "/offscreen-ktrmonui-port-info.png")));
    printer->setCurrentIndex(6);
    emit printer->activated(6);
    sheet.OkButton()->click();
  });
  EXPECT_TRUE(ok) << GetLastError();
  EXPECT_EQ(ktr::utiltest::ReadDword(PortKey(u"GRBASE01"), u"LogicalPrint"), 7u);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(SheetOffscreen, HelpOnF1TheRightClickMenuAndTheHelpButton) {
  ktr::utiltest::SetInstallDirectory(u"C:\\KTR");
  Run(u"GRBASE01", [&](PortSheet& sheet) {
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QApplication::sendEvent(sheet.Control<QWidget>(NameEdit), &f1);
    ASSERT_EQ(help_, std::vector<std::string>{"C:\\KTR\\ktrmon.chm::/_RESOURCE/HID00000021.htm"});
    // Right click over the logical printer's label: the one-item menu.
    QWidget* label = sheet.Control<QWidget>(PrinterLabel);
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(label, &click);
    auto* menu = label->findChild<QMenu*>(QStringLiteral("contextHelp"));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("ヘルプ(&W)"));
    EXPECT_EQ(menu->actions()[0]->data().toInt(), 40001);
    menu->actions()[0]->trigger();
    menu->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(sheet.findChild<QMenu*>(QStringLiteral("contextHelp")), nullptr);
    EXPECT_EQ(help_.back(), "C:\\KTR\\ktrmon.chm::/_RESOURCE/HID00000023.htm");
    // Over the tabs themselves (no help entry): nothing.
    QContextMenuEvent none(QContextMenuEvent::Mouse, QPoint(2, 2), sheet.Tabs()->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(sheet.Tabs(), &none);
    EXPECT_EQ(sheet.findChild<QMenu*>(QStringLiteral("contextHelp")), nullptr);
    sheet.Control<QPushButton>(Help)->click();
    EXPECT_EQ(help_.back(), "C:\\KTR\\ktrmon.chm");
    EXPECT_EQ(help_.size(), 3u);
    sheet.CancelButton()->click();
  });
}

TEST_F(SheetOffscreen, TheSheetComesToTheFrontAndTheMenuKeyCentresTheHelpMenu) {
  ktr::utiltest::SetInstallDirectory(u"C:\\KTR");
  // Qt activates every new window itself, so what counts is that the sheet
  // asks for the front: once, when it is shown.
  std::vector<std::pair<QWidget*, bool>> fronted;  // the window, and whether it was visible
  SetForegroundHook([&](QWidget& w) {
    fronted.emplace_back(&w, w.isVisible());
    w.raise();
    w.activateWindow();
  });
  Run(u"GRBASE01", [&](PortSheet& sheet) {
    EXPECT_EQ(fronted, (std::vector<std::pair<QWidget*, bool>>{{&sheet, true}}));
    EXPECT_TRUE(ktr::testing::WaitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      return QApplication::activeWindow() == &sheet;
    }));
    // The menu key (no pointer): the menu on the middle of the control.
    QWidget* printer = sheet.Control<QWidget>(PrinterList);
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(0, 0), printer->mapToGlobal(QPoint(0, 0)));
    QApplication::sendEvent(printer, &key);
    auto* menu = printer->findChild<QMenu*>(QStringLiteral("contextHelp"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->pos(), printer->mapToGlobal(printer->rect().center()));
    menu->close();
    // A right click over the name of an existing port, which is disabled
    // (it gets no events itself): its own help.
    QWidget* name = sheet.Control<QWidget>(NameEdit);
    ASSERT_FALSE(name->isEnabled());
    const QPoint over = name->mapToGlobal(QPoint(3, 3));
    QContextMenuEvent click(QContextMenuEvent::Mouse, sheet.CurrentPage()->mapFromGlobal(over), over);
    QApplication::sendEvent(sheet.CurrentPage(), &click);
    auto* nameMenu = name->findChild<QMenu*>(QStringLiteral("contextHelp"));
    ASSERT_NE(nameMenu, nullptr);
    EXPECT_EQ(nameMenu->pos(), over);
    nameMenu->actions()[0]->trigger();
    nameMenu->close();
    EXPECT_EQ(help_, std::vector<std::string>{"C:\\KTR\\ktrmon.chm::/_RESOURCE/HID00000021.htm"});
    sheet.CancelButton()->click();
  });
}

TEST_F(SheetOffscreen, RestoreAllThenCancelSendsNothing) {
  const BOOL ok = Run(u"GRBASE01", [&](PortSheet& sheet) {
    sheet.Control<QPushButton>(RestoreAll)->click();
    PortUiRecord& rec = sheet.RulesOfTab(0)->Rec();
    EXPECT_EQ(rec.Word(Ofs::ResultFlags) & SheetBit::AllReload, SheetBit::AllReload);
    EXPECT_EQ(rec.Word(Ofs::LogicalPrint), 1u);
    EXPECT_EQ(rec.Word(Ofs::PortNumber), 9313u);
    EXPECT_EQ(rec.Word(Ofs::ResetTime), 300u);
    EXPECT_EQ(rec.Word(Ofs::Msgkind) & 0x83, 0x83u);
    EXPECT_EQ(rec.Text(Ofs::FormChk, Width::FormChk).substr(0, 12), u"A3,A4,B5,B4,");
    EXPECT_EQ(rec.Word(Ofs::ExAutoRetry3000Interval), 300u);
    EXPECT_EQ(rec.Word(Ofs::JobAttribute), 1u);
    EXPECT_EQ(rec.Word(Ofs::TrcSize), 5120u);
    EXPECT_EQ(sheet.Control<QComboBox>(PrinterList)->currentText(), QStringLiteral("プリンタ１"));
    EXPECT_EQ(QApplication::focusWidget(), sheet.Control<QWidget>(RestoreAll));
    sheet.CancelButton()->click();
    EXPECT_EQ(rec.Word(Ofs::ResultFlags) & SheetBit::TopByte, 0u);
    EXPECT_EQ(rec.Word(Ofs::FillMode), 0u);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_EQ(ktr::utiltest::ReadDword(PortKey(u"GRBASE01"), u"LogicalPrint"), 5u);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(SheetOffscreen, TheVersionDialog) {
  Run(u"GRBASE01", [&](PortSheet& sheet) {
    QString monitor, version, title;
    QTimer::singleShot(0, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* d = qobject_cast<QDialog*>(w);
        if (!d || d->objectName() != QStringLiteral("version")) continue;
        title = d->windowTitle();
        monitor = d->findChild<QLabel*>(QStringLiteral("c502"))->text();
        version = d->findChild<QLabel*>(QStringLiteral("c503"))->text();
        d->accept();
      }
    });
    sheet.Control<QPushButton>(Version)->click();
    EXPECT_EQ(title, QStringLiteral("バージョン情報   Quillstream/NX"));
    EXPECT_EQ(monitor, QStringLiteral("KTR Network GRPort"));
    // No install key with a version here: the monitor's message came first.
    const QString expected = QString::fromStdU16String(
        std::u16string(sheet.RulesOfTab(0)->Rec().Text(Ofs::VersionLevel, Width::VersionLevel)));
    EXPECT_EQ(version.left(expected.size()), expected);
    if (expected.isEmpty()) EXPECT_EQ(boxes_.size(), 1u);
    sheet.CancelButton()->click();
  });
}

// On a real X display.
class SheetOnScreen : public SheetFixture {
 protected:
  static void SetUpTestSuite() { x_ = std::make_unique<ktr::testing::XApplication>(KTR_XVFB, "ktrmonui_gui_tests"); }
  static void TearDownTestSuite() { x_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(x_->Running()) << "Xvfb (" KTR_XVFB ") did not start";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    SheetFixture::SetUp();
  }
  static inline std::unique_ptr<ktr::testing::XApplication> x_;
};

TEST_F(SheetOnScreen, EachPageOfANewAndOfAnExistingPort) {
  for (const std::u16string port : {u"", u"GRBASE01"}) {
    const std::string form = port.empty() ? "add" : "configure";
    Run(port, [&](PortSheet& sheet) {
      sheet.move(40, 40);
      for (int tab = 0; tab < sheet.Tabs()->count(); ++tab) {
        sheet.SelectTab(tab);
        ASSERT_EQ(sheet.Tabs()->currentIndex(), tab)
            << "every page is left without a box: " << (boxes_.empty() ? std::string() : boxes_.back().text);
        const QString name = QStringLiteral("xvfb-ktrmonui-%1-%2.png")
                                 .arg(QString::fromStdString(form), sheet.CurrentPage()->objectName());
        EXPECT_TRUE(ktr::testing::SaveScreen(QStringLiteral(KTR_SCREENSHOT_DIR), name));
      }
      sheet.CancelButton()->click();
    });
  }
  EXPECT_TRUE(boxes_.empty()) << boxes_[0].text;
}


// The address-family probe as a computer with and without an IPv6
// loopback answers it, whatever this one has.
int Probe(std::u16string_view text) {
  const std::u16string z(text);
  return ktr::mon::ProbeAddrFamily(z.c_str());
}
int Ipv6Here(std::u16string_view text) { return text == u"::1" ? 23 : Probe(text); }
int NoIpv6Here(std::u16string_view text) { return text == u"::1" ? 0 : Probe(text); }

// The port information page in each of its templates: the host-or-address
// form (with the host name open or closed by this computer's IPv6), the
// address form and the local port's, over a monitor that hands the port's
// record back as it is.
TEST_F(SheetOnScreen, ThePortInformationPageOfEachTemplate) {
  struct Case {
    const char* shot;
    PortKind kind;
    DWORD flags;
    FamilyProbe probe;
    int templateId;
    bool hostRadio;  // the host name radio button can be chosen
  };
  const Case cases[] = {
      {"110-ipv6", PortKind::Gr, UiFlag::Ipv6, &Ipv6Here, 110, true},
      {"110-ipv4", PortKind::Gr, UiFlag::Ipv6, &NoIpv6Here, 110, false},
      {"122", PortKind::Gr, 0, &Ipv6Here, 122, false},
      {"117", PortKind::Local, 0, &Ipv6Here, 117, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    SetFamilyProbe(c.probe);
    ScriptedSpooler monitor;
    PortUiRecord rec;
    rec.xcv = &monitor;
    rec.monitorVersion = kVersion16;
    rec.SetWord(Ofs::Operation, xcv::kOperationConfigure);
    rec.SetKind(static_cast<WORD>(c.kind));
    rec.SetText(Ofs::PortName, Width::PortName, c.kind == PortKind::Local ? u"MW_LPT2" : u"GRPORT01");
    rec.SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.15");
    rec.SetWord(Ofs::LogicalPrint, 3);
    rec.Or(Ofs::StatusFlags, c.flags);
    const std::optional<SheetLayout> layout = ChooseSheet(rec);
    ASSERT_TRUE(layout.has_value());
    ASSERT_EQ(layout->templates[0], c.templateId);
    PortSheet sheet(rec, *layout);
    ASSERT_FALSE(sheet.CancelledEarly());
    sheet.move(40, 40);
    sheet.show();
    ASSERT_TRUE(ktr::testing::WaitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      return sheet.windowHandle() && sheet.windowHandle()->isExposed();
    }));
    ASSERT_EQ(sheet.CurrentPage()->objectName(), QStringLiteral("page%1").arg(c.templateId));
    EXPECT_EQ(sheet.Control<QComboBox>(PrinterList)->currentText(), QStringLiteral("プリンタ３"));
    if (c.kind == PortKind::Local) {
      EXPECT_EQ(sheet.Control<QComboBox>(NameList)->currentText(), QStringLiteral("MW_LPT2"));
    } else {
      const int edit = c.templateId == 110 ? HostEdit : Ipv4Edit;
      ASSERT_NE(sheet.Control<QLineEdit>(edit), nullptr);
      EXPECT_EQ(sheet.Control<QLineEdit>(edit)->text(), QStringLiteral("127.0.0.15"));
    }
    if (c.templateId == 110) {
      ASSERT_NE(sheet.Control<QWidget>(HostRadio), nullptr);
      EXPECT_EQ(sheet.Control<QWidget>(HostRadio)->isEnabled(), c.hostRadio);
    }
    EXPECT_TRUE(ktr::testing::SaveScreen(QStringLiteral(KTR_SCREENSHOT_DIR),
                                         QStringLiteral("xvfb-ktrmonui-page%1.png").arg(QString::fromLatin1(c.shot))));
    EXPECT_EQ(pages::test::CutTexts(sheet.CurrentPage()), std::vector<std::string>{});
    sheet.CancelButton()->click();
    SetFamilyProbe(nullptr);
  }
  EXPECT_TRUE(boxes_.empty()) << boxes_[0].text;
}

}  // namespace
}  // namespace ktrmonui
