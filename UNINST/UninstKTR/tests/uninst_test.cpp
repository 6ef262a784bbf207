// The uninstall launcher against a component folder holding the stand-ins
// of its setup program and disk-free library, in the test's system root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "UNINST/UninstKTR/box_qt.h"
#include "UNINST/UninstKTR/uninst.h"
#include "outside/common/standin.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/ipc/file_mapping.h"
#include "platform/profile/profile.h"
#include "platform/registry/pending_moves.h"
#include "platform/registry/registry.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace tlwuninst {
namespace {
namespace fs = std::filesystem;

constexpr char kComponent[] = "C:\\Program Files\\Halvern\\S004";
// SetUp creates C:\Windows but not this folder, so the launcher makes it, and the tests can check
// that it is removed or marked along with the work folder.
constexpr char kWorkBase[] = "C:\\Windows\\TEMP";

struct Recorded : BoxPresenter {
  std::vector<std::string> boxes;
  void ErrorBox(const std::string& text) override { boxes.push_back(text); }
};

void Touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A failed ASSERT leaves this helper but not the test that called it. The size passed includes the
// terminating zero, as REG_SZ expects.
void SetComponentPath(const std::string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kComponentKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, kComponentValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void Setting(const char* library, const char* key, const char* value) {
  ASSERT_TRUE(WritePrivateProfileStringA(library, key, value, ktr::outside::SettingsPath(library).c_str()));
}

// A log that does not exist gives an empty list, which is how a test sees that the program did not
// run.
std::vector<std::string> LogLines(const char* library) {
  std::vector<std::string> lines;
  std::ifstream in(ktr::outside::LogPath(library));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits at tabs and keeps empty fields: n tabs give n + 1 fields, so two tabs between a and b
// give a, an empty string and b, and an empty line gives one empty field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

class UninstLauncher : public ::testing::Test {
 protected:
  // Also called by the failure table between its rows. The component folder must have been removed
  // before such a repeat, because copy_file fails on a file that exists.
  void SetUp() override {
    component_ = ktr::MapWindowsPath(std::string_view(kComponent));
    fs::create_directories(ktr::MapWindowsPath(std::string_view("C:\\Windows")));
    const fs::path outside = ktr::testing::BinDir() / "outside";
    ASSERT_TRUE(fs::exists(outside / "setup")) << outside;
    // Copies, not links: a link in the component folder is copied as the link.
    fs::create_directories(component_);
    fs::copy_file(outside / "setup", component_ / "setup");
    fs::copy_file(outside / "diskfree.so", component_ / "diskfree.so");
    // The failure table sets a free space of 499 to fall one short of this 500.
    Touch(component_ / "setup.ini", "[Startup]\r\nFreeDiskSpace=500\r\n");
    Touch(component_ / "data" / "one.cab", "cab");
    Touch(component_ / "data" / "deep" / "two.txt", "two");
    Touch(component_ / ".cache" / "skip.txt");
    Touch(component_ / ".hidden", "hidden");
    SetComponentPath(std::string(kComponent) + "\\");
    hooks_.workFolderName = [] { return std::string(kWorkFolderName) + "_test"; };
    work_ = ktr::MapWindowsPath(std::string(kWorkBase) + "\\" + kWorkFolderName + "_test");
  }

  int Run(std::vector<std::string> args) { return RunLauncher(args, boxes_, hooks_); }

  fs::path component_, work_;
  LauncherHooks hooks_;
  Recorded boxes_;
};

TEST(UninstOptions, ParseTable) {
  // 259 characters is the longest path accepted; at 260 the parse reports an error and leaves the
  // option unset.
  const std::string p259(259, 'a'), p260(260, 'a');
  struct Case {
    std::vector<std::string> args;
    bool error, sms, silent, msgDsp;
    std::optional<std::string> f1, f2;
  } cases[] = {
      {{}, false, false, false, false, {}, {}},
      {{"-SMS", "-s", "MsgDsp"}, false, true, true, true, {}, {}},
      {{"-f2", "a.txt", "-f2", "b.txt"}, false, false, false, false, {}, "b.txt"},  // the second is kept
      {{"-f1", p259}, false, false, false, false, p259, {}},
      {{"-f1", p260}, true, false, false, false, {}, {}},
      {{"-f2", p260}, true, false, false, false, {}, {}},
      {{"-s", "-f2", "r.txt", "-f1"}, true, false, true, false, {}, "r.txt"},
      {{"-f2"}, true, false, false, false, {}, {}},
      {{"-sms", "/s", "-S", "msgdsp", "other"}, false, false, false, false, {}, {}},  // exact spellings only
  };
  for (const Case& c : cases) {
    // Options read before an error are kept: -s -f2 r.txt -f1 fails for the missing value but
    // still gives silent and r.txt, so the error can go to that file.
    const Options o = ParseOptions(c.args);
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front() + " ... (" + std::to_string(c.args.size()) + ")");
    EXPECT_EQ(o.paramError, c.error);
    EXPECT_EQ(o.sms, c.sms);
    EXPECT_EQ(o.silent, c.silent);
    EXPECT_EQ(o.msgDsp, c.msgDsp);
    EXPECT_EQ(o.f1, c.f1);
    EXPECT_EQ(o.f2, c.f2);
  }
}

// The order of the options on the line is fixed, whatever order they came in: LFile, -SMS, -s,
// -f1, -f2. The -f2 path goes in twice, the paths are quoted and MsgDsp is not passed on.
TEST(UninstOptions, SetupCommandLineTable) {
  const std::string setup = "C:\\Windows\\TEMP\\W\\setup.exe";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, setup},
      {{"-s", "-SMS"}, setup + " -SMS -s"},
      {{"-f1", "C:\\a b\\in.txt", "-f2", "C:\\r.txt", "-SMS", "-s"},
       setup + " LFile=\"C:\\r.txt\" -SMS -s -f1\"C:\\a b\\in.txt\" -f2\"C:\\r.txt\""},
      {{"-f2", "r.txt", "MsgDsp"}, setup + " LFile=\"r.txt\" -f2\"r.txt\""},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildSetupCommandLine(setup, ParseOptions(c.args)), c.line);
}

TEST(UninstResultFile, TheProgramWritesTheBadParameterResultExactly) {
  const fs::path folder = ktr::MapWindowsPath(std::string_view("C:\\Results"));
  fs::create_directories(folder);
  fs::current_path(folder);
  // The trailing -f1 has no value, which is the parameter error; -f2 comes before it and so still
  // names the result file. The relative r.txt is resolved against the folder the program inherits.
  const ktr::testing::ProgramResult r =
      ktr::testing::RunProgram(ktr::testing::BinDir() / "tlwuninst", {"-s", "-f2", "r.txt", "-f1"});
  EXPECT_EQ(r.exitCode, 255) << r.err;  // -1 in the 8 bits of an exit status
  EXPECT_EQ(ktr::testing::ReadFile(folder / "r.txt"),
            "[ResponseResult]\r\nResultCode=-1\r\nDetailCode=-1\r\nMessage=" + ktr::Utf8ToAnsi(kTextBadOptions) +
                "(142:0)\r\n");
}

TEST_F(UninstLauncher, CopiesTheSetupFolderAndStartsSetupFromTheCopy) {
  // The space in the -f1 path tests the quoting: setup must receive it as one argument.
  ASSERT_EQ(Run({"-SMS", "-s", "-f1", "C:\\in put.txt", "-f2", "C:\\res.txt"}), kExitStarted) << boxes_.boxes.size();
  EXPECT_TRUE(boxes_.boxes.empty());

  // The copy: every file and folder but the dot folders; dot files are copied.
  EXPECT_EQ(ktr::testing::ReadFile(work_ / "data" / "deep" / "two.txt"), "two");
  EXPECT_EQ(ktr::testing::ReadFile(work_ / ".hidden"), "hidden");
  EXPECT_TRUE(fs::exists(work_ / "setup.ini"));
  EXPECT_FALSE(fs::exists(work_ / ".cache"));
  // Only this account may enter the work folder.
  struct stat st{};
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0700.
  ASSERT_EQ(::stat(work_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // setup.exe ran from the copy, with TEMP and TMP on the work folder and
  // the options as its command line carries them.
  const std::vector<std::string> lines = LogLines("setup");
  ASSERT_EQ(lines.size(), 1u);
  const std::string work = std::string(kWorkBase) + "\\" + kWorkFolderName + "_test";
  // The log doubles backslashes, so C:\res.txt appears as C:\\res.txt. The quotes are gone, since
  // setup logs its arguments as parsed.
  EXPECT_EQ(Fields(lines[0]),
            (std::vector<std::string>{"setup", fs::canonical(work_).string(), "TEMP=" + ktr::outside::EscapeField(work),
                                      "TMP=" + ktr::outside::EscapeField(work), "LFile=C:\\\\res.txt", "-SMS", "-s",
                                      "-f1C:\\\\in put.txt", "-f2C:\\\\res.txt", "0"}));
  // The disk-free library was asked about the work base's drive.
  const std::vector<std::string> asked = LogLines("diskfree");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Fields(asked[0]), (std::vector<std::string>{"GetDiskSpaceEx", "C:\\\\", "100000"}));

  // Everything is marked for deletion at restart, depth first, then the
  // work folder and the work base this run created.
  const std::vector<std::string> pending = ktr::PendingDeletions();
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending[pending.size() - 2], work);
  EXPECT_EQ(pending.back(), kWorkBase);
  // The position of a path in the list, or pending.size() when it is absent, which is what the
  // .cache check below relies on.
  const auto at = [&](const std::string& p) { return std::find(pending.begin(), pending.end(), p) - pending.begin(); };
  // Restart deletions run in list order and a folder can go only once it is empty, so contents
  // come first.
  EXPECT_LT(at(work + "\\data\\deep\\two.txt"), at(work + "\\data\\deep"));
  EXPECT_LT(at(work + "\\data\\deep"), at(work + "\\data"));
  EXPECT_EQ(at(work + "\\.cache"), static_cast<long>(pending.size())) << "never copied, never marked";
}

TEST_F(UninstLauncher, AWorkFolderOrALinkInItsPlaceIsRefused) {
  const fs::path elsewhere = ktr::MapWindowsPath(std::string_view("C:\\Elsewhere"));
  Touch(elsewhere / "keep.txt", "keep");
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a folder");
    boxes_.boxes.clear();
    fs::create_directories(work_.parent_path());
    if (link) fs::create_directory_symlink(elsewhere, work_);
    else Touch(work_ / "planted.dll", "planted");
    ASSERT_EQ(Run({}), kExitFailed);
    ASSERT_EQ(boxes_.boxes, std::vector<std::string>{kTextSystemError});
    EXPECT_TRUE(LogLines("setup").empty()) << "setup.exe is not started";
    // What was there stays as it was: nothing copied into it, nothing removed.
    EXPECT_EQ(ktr::testing::ReadFile(elsewhere / "keep.txt"), "keep");
    EXPECT_EQ(fs::exists(elsewhere / "setup.ini"), false);
    if (link) {
      EXPECT_TRUE(fs::is_symlink(work_));
    } else {
      EXPECT_EQ(ktr::testing::ReadFile(work_ / "planted.dll"), "planted");
      EXPECT_FALSE(fs::exists(work_ / "setup.ini"));
    }
    // remove_all takes away the link itself and not its target, and clears the place for the next
    // pass.
    fs::remove_all(work_);
  }
}

// Calls the tree functions directly, without the launcher. Copy and delete take mapped host paths,
// while scheduling takes a Windows path.
TEST(UninstFolderTree, CopyAndRemovalNeverFollowLinks) {
  const fs::path root = ktr::MapWindowsPath(std::string_view("C:\\Tree"));
  const fs::path outside = ktr::MapWindowsPath(std::string_view("C:\\Outside"));
  Touch(outside / "precious.txt", "precious");
  Touch(root / "src" / "a.txt", "a");
  fs::create_directory_symlink(outside, root / "src" / "linked");
  fs::create_directories(root / "dst");
  ASSERT_EQ(CopyFolderTree(root / "src", root / "dst"), 0u);
  EXPECT_TRUE(fs::is_symlink(root / "dst" / "linked")) << "copied as the link";
  EXPECT_EQ(fs::read_symlink(root / "dst" / "linked"), outside);

  ASSERT_EQ(DeleteFolderTree(root / "dst"), 0u);
  // DeleteFolderTree empties the folder and leaves it in place; is_empty would throw if it were
  // gone.
  EXPECT_TRUE(fs::is_empty(root / "dst"));
  EXPECT_EQ(ktr::testing::ReadFile(outside / "precious.txt"), "precious") << "the link went, not what it named";

  ASSERT_EQ(ScheduleTreeDeletion("C:\\Tree\\src"), 0u);
  // Sorted because the order among siblings is not part of the check. C:\Tree\src itself is not in
  // the list: the function marks the contents and leaves the top folder to its caller.
  std::vector<std::string> pending = ktr::PendingDeletions();
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"C:\\Tree\\src\\a.txt", "C:\\Tree\\src\\linked"}))
      << "the link is marked itself, nothing behind it";
}

TEST_F(UninstLauncher, FailuresAreReportedWithTheirLocationAndCleanUp) {
  // location and error are the two numbers expected in the result file. Error 2 is a file or key
  // not found, 126 a module not found and 21 a device not ready; a lack of space is no system
  // error and gives 0.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* text;
    int location;
    DWORD error;
  } cases[] = {
      {"no component value", [] { RegDeleteKeyA(HKEY_LOCAL_MACHINE, kComponentKey); }, kTextNoComponent, 181, 2},
      {"no disk-free library", [&] { fs::remove(component_ / "diskfree.so"); }, kTextSystemError, 238, 126},
      {"disk-free failure", [] { Setting("diskfree", "FreeSpace", "-1"); }, kTextSystemError, 251, 21},
      {"too little space", [] { Setting("diskfree", "FreeSpace", "499"); }, kTextNoSpace, 266, 0},
      {"setup cannot start", [&] { fs::remove(component_ / "setup"); }, kTextSystemError, 380, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(component_);
    SetUp();  // a fresh component folder and key
    // Otherwise the 499 of the fourth row would still be in force in the fifth, which has to get
    // as far as starting setup.
    fs::remove(ktr::outside::SettingsPath("diskfree"));
    c.arrange();
    const fs::path result = ktr::MapWindowsPath(std::string_view("C:\\res.txt"));
    fs::remove(result);
    ASSERT_EQ(Run({"-s", "-f2", "C:\\res.txt"}), kExitFailed);
    EXPECT_TRUE(boxes_.boxes.empty());
    EXPECT_EQ(ktr::testing::ReadFile(result),
              ResultFileText({c.text, c.location, c.error}));
    // The work folder (and the work base this run made) are gone again.
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_)));
    EXPECT_FALSE(fs::exists(work_.parent_path()));
  }
}

TEST_F(UninstLauncher, ASecondLauncherIsRefused) {
  // Holds the single-instance name as a running launcher would; it must stay alive until Run
  // returns.
  ktr::FileMapping first = ktr::FileMapping::Create(kSingleInstanceName, 1024);
  ASSERT_TRUE(first.Valid());
  ASSERT_EQ(Run({}), kExitFailed);
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{kTextRunning});
}

TEST_F(UninstLauncher, SilentWithoutResultFileShowsOnlyTheParameterTextAndOnlyWithMsgDsp) {
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kComponentKey);
  ASSERT_EQ(Run({"-s"}), kExitFailed);
  EXPECT_TRUE(boxes_.boxes.empty());
  ASSERT_EQ(Run({"-s", "MsgDsp"}), kExitFailed);
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{kTextBadOptions}) << "whatever the failure";
  boxes_.boxes.clear();
  // The missing folder keeps the result file from being opened, so the box tells of that instead
  // of the missing component.
  ASSERT_EQ(Run({"-s", "MsgDsp", "-f2", "C:\\No Such Folder\\r.txt"}), kExitFailed);
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{kTextResultOpen});
}

TEST_F(UninstLauncher, WithSmsASetupFailureIsInTheResultFileSetupWrote) {
  Setting("setup", "Exit", "1");
  Setting("setup", "ResultCode", "-3");
  const fs::path result = ktr::MapWindowsPath(std::string_view("C:\\res.txt"));
  // The launcher itself started setup.exe and waited for it: its part is done.
  ASSERT_EQ(Run({"-SMS", "-s", "-f2", "C:\\res.txt"}), kExitStarted);
  // The launcher returns kExitStarted although setup exits with 1, and leaves setup's -3 in the
  // file as written.
  EXPECT_EQ(ktr::testing::ReadFile(result), "[ResponseResult]\r\nResultCode=-3\r\nDetailCode=0\r\n");
}

// The program's own box: a Qt message box with the launcher's title.
TEST_F(UninstLauncher, TheBoxIsAQtMessageBoxWithTheLaunchersTitle) {
  // Must be set before the QApplication is made, since the platform plugin is loaded then.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "tlwuninst";
  char* argv[] = {name, nullptr};
  // Made here so that a timer can be queued before the launcher runs; the presenter finds this
  // instance and makes none of its own.
  QApplication app(argc, argv);
  QString title, text;
  std::function<void()> closeBox;
  // Looks for the open box and, if there is none yet, tries again in 10 ms. The retry goes through
  // closeBox, so closeBox must stay in scope until the box is closed.
  closeBox = [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      box->icon() == QMessageBox::Critical ? box->accept() : box->reject();
      return;
    }
    QTimer::singleShot(10, closeBox);
  };
  // Queued before RunLauncher, which blocks in the box's own event loop; the timer fires inside
  // that loop.
  QTimer::singleShot(0, closeBox);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kComponentKey);
  QtBoxPresenter boxes(argc, argv);
  EXPECT_EQ(RunLauncher({}, boxes, hooks_), kExitFailed);
  EXPECT_EQ(title.toStdString(), kBoxTitle);
  EXPECT_EQ(text.toStdString(), kTextNoComponent);
}

}  // namespace
}  // namespace tlwuninst
