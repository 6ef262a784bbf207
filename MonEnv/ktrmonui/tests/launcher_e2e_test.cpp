// End to end: ktrportui in a root made by ktrsetup asks the GR monitor in
// the spooler daemon for its user-interface library, loads KtrmonUI from
// the install folder and runs its sheet (Qt's offscreen platform), played
// by a script; the monitor then holds what was entered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "MonEnv/ktrmonui/sheet_rules.h"
#include "MonEnv/ktrmonui/tests/ui_daemon.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/base/codepage.h"
#include "platform/spooler/spoolclient.h"
#include "platform/sync/sync.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace ktrmonui {
namespace {

using namespace test;
using ktr::utiltest::ReadDword;
using ktr::utiltest::ReadText;
using ktr::utiltest::RunProgram;

class PortSheetThroughTheLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunProgram("ktrsetup", {}).exitCode, 0);
    // The document manager is there as well: every linkage kind is usable.
    for (const char16_t* key : kDocumentManagerKeys) ktr::utiltest::SetText(key, u"Path", u"C:\\KTR");
    daemon_ = ktr::Process::Start(ktr::testing::BinDir() / "ktrspoold", std::vector<std::string>{});
    ASSERT_TRUE(daemon_.Valid());
    ASSERT_TRUE(ktr::testing::WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    script_ = (std::filesystem::path(std::getenv("KTR_ROOT")) / "sheet.script").string();
    setenv("KTRMONUI_SCRIPT", script_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KTRMONUI_SCRIPT");
    if (daemon_.Valid()) {
      ktr::spooler::ShutdownSpooler();
      EXPECT_EQ(daemon_.Wait(60000), WAIT_OBJECT_0);
    }
  }
  ktr::testing::ProgramResult Run(const std::vector<std::string>& steps, const std::vector<std::string>& args) {
    std::ofstream out(script_, std::ios::trunc);
    for (const auto& s : steps) out << s << "\n";
    out.close();
    return RunProgram("ktrportui", args);
  }
  ktr::Process daemon_;
  std::string script_;
};

// The lines of the system's own programs (Qt adds notes of its own).
std::string Ours(const std::string& err) {
  std::string ours, line;
  bool inBox = false;
  for (std::size_t i = 0; i <= err.size(); ++i) {
    if (i < err.size() && err[i] != '\n') {
      line += err[i];
      continue;
    }
    // A box's text runs on over its line breaks.
    if (line.rfind("ktr", 0) == 0) inBox = line.rfind("ktrmonui: box: ", 0) == 0;
    else if (!inBox) line.clear();
    if (!line.empty() && (line.rfind("ktr", 0) == 0 || inBox)) ours += line + "\n";
    line.clear();
  }
  return ours;
}

TEST_F(PortSheetThroughTheLauncher, AddConfigureAndDeleteAGrPort) {
  // The address goes into the edit this computer's template has (125 with
  // IPv6, 104 without); the other line finds no control.
  auto added = Run({"text 103 GRPORT05", "text 125 127.0.0.25", "text 104 127.0.0.25", "select 105 3", "ok"},
                   {"add", "KTR Network GRPort"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(added.out, "GRPORT05\n");
  EXPECT_EQ(Ours(added.err), "");
  EXPECT_EQ(ReadText(PortKey(u"GRPORT05"), u"IP Address"), u"127.0.0.25");
  EXPECT_EQ(ReadDword(PortKey(u"GRPORT05"), u"LogicalPrint"), 4u);
  EXPECT_EQ(Ports(), std::vector<std::string>{"GRPORT05"});

  auto configured = Run({"select 105 1", "text 125 127.0.0.26", "text 104 127.0.0.26", "ok"},
                        {"configure", "GRPORT05"});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  EXPECT_EQ(ReadText(PortKey(u"GRPORT05"), u"IP Address"), u"127.0.0.26");
  EXPECT_EQ(ReadDword(PortKey(u"GRPORT05"), u"LogicalPrint"), 2u);

  // Through every page of the sheet: each is left without a refusal, and
  // what the pages store reaches the monitor with OK (the operation
  // management page writes the record then).
  auto walked = Run({"tab 1", "text 212 600", "tab 2", "tab 3", "tab 4", "tab 5", "tab 6", "tab 0", "select 105 2",
                     "ok"},
                    {"configure", "GRPORT05"});
  ASSERT_EQ(walked.exitCode, 0) << walked.err;
  EXPECT_EQ(Ours(walked.err), "");
  EXPECT_EQ(ReadDword(PortKey(u"GRPORT05"), u"LogicalPrint"), 3u);
  EXPECT_EQ(ReadText(std::u16string(kGrKey) + u"\\Common", u"ResetTime"), u"600");

  auto cancelled = Run({"select 105 6", "cancel"}, {"configure", "GRPORT05"});
  EXPECT_EQ(cancelled.exitCode, 1);
  EXPECT_EQ(Ours(cancelled.err), "ktrportui: configure: error 1223\n");
  EXPECT_EQ(ReadDword(PortKey(u"GRPORT05"), u"LogicalPrint"), 3u);

  auto deleted = Run({}, {"delete", "GRPORT05"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_TRUE(Ports().empty());
}

// The LAN-option and local monitors (six pages each): a port added,
// configured through every page and deleted. The local kind names its port
// from its list and has no address.
TEST_F(PortSheetThroughTheLauncher, AddConfigureAndDeleteLanOptionAndLocalPorts) {
  struct Case {
    std::u16string monitor;
    std::vector<std::string> addSteps;
    std::u16string port;
    std::optional<std::u16string> address;
    WORD kind;
    std::vector<int> templates;  // 0: the host-or-address form or the IPv4 one, as this computer has
  };
  const Case cases[] = {
      {kLanOptionMonitor,
       {"text 103 LANPORT1", "text 125 127.0.0.31", "text 104 127.0.0.31", "select 105 2", "ok"},
       u"LANPORT1",
       u"127.0.0.31",
       2,
       {0, 111, 112, 113, 114, 115}},
      {kLocalMonitor, {"select 106 1", "select 105 2", "ok"}, u"MW_LPT2", std::nullopt, 3,
       {117, 118, 112, 119, 120, 115}},
  };
  for (const Case& c : cases) {
    const std::string monitor = ktr::WideToUtf8(c.monitor), port = ktr::WideToUtf8(c.port);
    SCOPED_TRACE(monitor);
    auto added = Run(c.addSteps, {"add", monitor});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out, port + "\n");
    EXPECT_EQ(Ours(added.err), "");
    EXPECT_EQ(Ports(), std::vector<std::string>{port});
    EXPECT_EQ(ReadDword(PortKey(c.port, c.monitor), u"LogicalPrint"), 3u);
    if (c.address) {
      EXPECT_EQ(ReadText(PortKey(c.port, c.monitor), u"IP Address"), *c.address);
    }

    // The sheet of an existing port is chosen by the kind the monitor
    // names for it.
    RecordingBoxes boxes;
    std::optional<SheetLayout> layout;
    WORD kind = 0xFFFF;
    SheetRunner looking = [&](HWND, PortUiRecord& rec) {
      kind = rec.KindWord();
      layout = ChooseSheet(rec);
      rec.cancelled |= 1;
      return 0;
    };
    EXPECT_FALSE(ConfigurePortUI(nullptr, nullptr, c.port.c_str(), looking, boxes));
    EXPECT_EQ(kind, c.kind);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->pages, static_cast<int>(c.templates.size()));
    for (std::size_t i = 0; i < c.templates.size(); ++i) {
      if (c.templates[i]) {
        EXPECT_EQ(layout->templates[i], c.templates[i]) << i;
      } else {
        EXPECT_TRUE(layout->templates[i] == 110 || layout->templates[i] == 122) << layout->templates[i];
      }
    }
    EXPECT_TRUE(boxes.shown.empty());

    // Every page is left without a refusal; the maintenance page's message
    // log size and the logical printer reach the monitor with OK.
    auto walked = Run({"tab 1", "tab 2", "tab 3", "tab 4", "tab 5", "text 723 1024", "tab 0",
                       "select 105 4", "ok"},
                      {"configure", port});
    ASSERT_EQ(walked.exitCode, 0) << walked.err;
    EXPECT_EQ(Ours(walked.err), "");
    EXPECT_EQ(ReadDword(PortKey(c.port, c.monitor), u"LogicalPrint"), 5u);
    EXPECT_EQ(ReadText(PortKey(c.port, c.monitor), u"MsgLogSize"), u"1024");
    if (c.address) {
      EXPECT_EQ(ReadText(PortKey(c.port, c.monitor), u"IP Address"), *c.address);
    }

    auto deleted = Run({}, {"delete", port});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
    EXPECT_TRUE(Ports().empty());
  }
}

TEST_F(PortSheetThroughTheLauncher, ARefusedNameIsToldAndTheSheetStays) {
  auto run = Run({"text 103 com3", "text 125 127.0.0.27", "text 104 127.0.0.27", "ok", "text 103 GRPORT07", "ok"},
                 {"add", "KTR Network GRPort"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "GRPORT07\n");
  EXPECT_EQ(Ours(run.err), "ktrmonui: box: ポート名の指定が正しくありません。\n有効なポート名を入力してください。\n");
  EXPECT_EQ(Ports(), std::vector<std::string>{"GRPORT07"});
}

TEST_F(PortSheetThroughTheLauncher, WrongCommandLinesAndUnknownNames) {
  auto usage = RunProgram("ktrportui", {"list"});
  EXPECT_EQ(usage.exitCode, 2);
  auto unknown = Run({}, {"configure", "NOSUCH01"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("ktrportui: the monitor cannot be reached: error"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace ktrmonui
