// The message manager's stand-ins (library, base process, dialog program) and
// the cancel programs, as the sender and the monitors reach them: placed in
// the install folder, every call recorded with what it was handed, the
// answers taken from the settings.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "outside/common/standin.h"
#include "outside/install.h"
#include "outside/msgmgr/msgmgr.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/module.h"
#include "platform/ipc/file_mapping.h"
#include "platform/ipc/mailslot.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using namespace ktr::msgmgr;

namespace {

// A log that does not exist yet gives an empty list instead of an error, so a test can poll the
// line count while a program is still starting.
std::vector<std::string> LogLines(std::string_view name) {
  std::ifstream in(ktr::outside::LogPath(name), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void SetSetting(const char* name, const char* key, const std::string& utf8) {
  const std::string file = ktr::outside::SettingsPath(name).string();
  ASSERT_TRUE(WritePrivateProfileStringA(name, key, ktr::Utf8ToAnsi(utf8).c_str(), file.c_str()));
}

fs::path InstallDir() { return ktr::MapWindowsPath(std::string_view("C:\\KTR")); }

// The system's install key names C:\KTR, and every stand-in is placed.
void Install() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char dir[] = "C:\\KTR";
  // The size of a REG_SZ value includes the ending zero, which sizeof an array counts: 7 bytes for
  // the six characters of C:\KTR.
  ASSERT_EQ(RegSetValueExA(key, "Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir), ERROR_SUCCESS);
  RegCloseKey(key);
  for (const auto& place : ktr::outside::StandIns()) {
    std::error_code ec;
    ASSERT_TRUE(ktr::outside::PlaceStandIn(ktr::testing::BinDir(), place, InstallDir(), ec)) << place.file;
  }
}

// Loads the placed library the way a sender does, by Windows path and entry names, and keeps
// everything the calls point to in members. Pointers handed over in SetEnv or SendChoice therefore
// stay good during a later Receive, which may still need the dialog's text. A second SendChoice
// overwrites the first one's blocks.
class MessageManagerStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    Install();
    // This comes after Install, which puts the library's file at this path.
    module_ = LoadLibraryA("C:\\KTR\\VC8SST00.dll");
    ASSERT_NE(module_, nullptr) << GetLastError();
    setEnv_ = reinterpret_cast<PFN_MsgmiSetEnv>(GetProcAddress(module_, kSetEnvEntry));
    send_ = reinterpret_cast<PFN_MsgmiSendMessage>(GetProcAddress(module_, kSendMessageEntry));
    receive_ = reinterpret_cast<PFN_MsgmiReceiveMessage>(GetProcAddress(module_, kReceiveMessageEntry));
    ASSERT_TRUE(setEnv_ && send_ && receive_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp gave up early, so the handle may still be null.
    if (module_) FreeLibrary(module_);
  }

  int SetEnv(const char* host, std::uint32_t flags = HostFlag::PrtClt) {
    // The second field is the size word: 28 is the form the library accepts, and
    // RefusesBlocksThatAreNotOfItsForm shows 40 refused.
    details_ = {3, 28, "GR Printer", 12, flags, 2, "127.0.0.2"};
    MsgmiEnv env{};
    env.linkage = 1;
    env.one = 1;
    // The block was zeroed and the last byte is left alone, so a host name that is too long is cut
    // but still ends with a zero.
    std::strncpy(env.host, host, sizeof env.host - 1);
    std::strcpy(env.owner, "alice");
    env.details = &details_;
    return setEnv_(&env);
  }
  // A reply message with the buttons of a choice list: continue, operation, delete.
  int SendChoice(const std::string& dialogText) {
    // The last field is the label's length without its ending zero, 2 for "Go" and 3 for "Del".
    // The library checks that the zero stands exactly there. The array position is the button
    // index that Receive gives back, so Operate is button 1.
    buttons_[0] = {ButtonKind::Continue, 'C', "Go", 2};
    buttons_[1] = {ButtonKind::Operate, 'E', "Op", 2};
    buttons_[2] = {ButtonKind::Delete, 'D', "Del", 3};
    dialog_ = dialogText;
    list_ = {3, buttons_, kDialogProgram, dialog_.c_str()};
    block_ = {BlockKind::Choice, &list_, {}};
    MsgmiSendArgs args{kCodeReply, {3000, 0, "Quillstream/NX"}, 0, &block_, "Paper out\nPrinter"};
    // The result is the message id to pass to Receive, or a negative number when the send is
    // refused.
    return send_(&args);
  }
  int SendNotice() {
    // A zeroed block has no button list; it is logged as a count of 0 with the button and dialog
    // fields empty.
    static const MsgmiButtonBlock none{};
    MsgmiSendArgs args{kCodeNotice, {12, 3, nullptr}, 0, &none, "Printing"};
    return send_(&args);
  }
  int Receive(int id, std::uint32_t& button, std::string& answer) {
    char text[kAnswerTextSize];
    // Filling the buffer with x makes a missing end visible: an answer written without its zero
    // would come back with x's behind it. The strnlen below keeps the read inside the buffer even
    // then.
    std::memset(text, 'x', sizeof text);
    MsgmiAnswer a{};
    a.answerText = text;
    MsgmiReceiveArgs args{id, &a};
    const int result = receive_(&args);
    button = a.buttonIndex;
    answer = ktr::AnsiToUtf8(std::string(text, strnlen(text, sizeof text)));
    return result;
  }

  HMODULE module_ = nullptr;
  PFN_MsgmiSetEnv setEnv_ = nullptr;
  PFN_MsgmiSendMessage send_ = nullptr;
  PFN_MsgmiReceiveMessage receive_ = nullptr;
  MsgmiRequestDetails details_{};
  MsgmiButton buttons_[3]{};
  MsgmiButtonList list_{};
  MsgmiButtonBlock block_{};
  std::string dialog_;
};

// The ids run on over both kinds of message, so the notice after the first choice gets 2.
TEST_F(MessageManagerStandIn, RecordsWhatItWasHandedAndCountsMessageIds) {
  EXPECT_EQ(SetEnv("127.0.0.2"), 0);
  EXPECT_EQ(SendChoice("P:GR\nF:x\n"), 1);
  EXPECT_EQ(SendNotice(), 2);
  std::uint32_t button = 9;
  std::string answer;
  // These are written after the sends and still take effect, as the library looks them up when the
  // answer is asked for. Button 2 also differs from the 0 that Receive starts with, so it can only
  // come from the settings.
  SetSetting("VC8SST00", "Button", "2");
  SetSetting("VC8SST00", "Answer", "S:D");
  EXPECT_EQ(Receive(1, button, answer), 0);
  EXPECT_EQ(button, 2u);
  EXPECT_EQ(answer, "S:D");
  // One line for each call, in call order, with the result as the last field. Buttons are logged
  // as kind:key:label, and line breaks in texts as a backslash and n, so that a call stays on one
  // line. A null string in the message heading shows as (null).
  const std::vector<std::string> expected = {
      "MsgmiSetEnv_d\t1\t127.0.0.2\talice\tGR Printer\t12\t0x4\t127.0.0.2\t0",
      "MsgmiSendMessage_d\t3874\t3000\t0\tQuillstream/NX\t3\t1:C:Go;5:E:Op;0:D:Del\tktrdlg.exe\tP:GR\\nF:x\\n\t"
      "Paper out\\nPrinter\t1",
      "MsgmiSendMessage_d\t2850\t12\t3\t(null)\t0\t\t\t\tPrinting\t2",
      "MsgmiReceiveMessage_d\t1\t2\tS:D\t0",
  };
  EXPECT_EQ(LogLines("VC8SST00"), expected);
}

TEST_F(MessageManagerStandIn, AnswersAsItsSettingsSay) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> settings;
    int setEnv, send, receive;
  } cases[] = {
      {"defaults", {}, 0, 1, 0},
      {"environment refused", {{"SetEnv", "5"}}, 5, 1, 0},
      {"every send refused", {{"Send", "-4"}}, 0, -4, -3},
      {"sends to this host refused", {{"Send.127.0.0.2", "-7"}}, 0, -7, -3},
      {"sends to another host refused", {{"Send.127.0.0.9", "-7"}}, 0, 1, 0},
      {"answer wait failed", {{"Receive", "1"}}, 0, 1, 1},
      {"ids from 40", {{"FirstId", "40"}}, 0, 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh library: the ids count from the start again.
    FreeLibrary(module_);
    // Settings of the row before must not leak into this one. The error code form is used because
    // the first row has no file to remove.
    std::error_code ec;
    fs::remove(ktr::outside::SettingsPath("VC8SST00"), ec);
    // Loading again also renews the three entry pointers, which belong to the library just freed.
    SetUp();
    for (const auto& [key, value] : c.settings) SetSetting("VC8SST00", key, value);
    EXPECT_EQ(SetEnv("127.0.0.2"), c.setEnv);
    const int id = SendChoice("P:x\n");
    EXPECT_EQ(id, c.send);
    std::uint32_t button = 0;
    std::string answer;
    EXPECT_EQ(Receive(id, button, answer), c.receive);
  }
}

// Each malformed argument is refused with -87, the negative of ERROR_INVALID_PARAMETER.
TEST_F(MessageManagerStandIn, RefusesBlocksThatAreNotOfItsForm) {
  MsgmiEnv env{};
  env.one = 1;  // no request details
  EXPECT_EQ(setEnv_(&env), -87);
  details_ = {3, 40, "p", 1, 4, 2, "h"};  // the size word of another form
  env.details = &details_;
  EXPECT_EQ(setEnv_(&env), -87);
  EXPECT_EQ(setEnv_(nullptr), -87);
  // With length 2 the library finds '!' at label[2] where the zero should be.
  MsgmiButton unterminated{ButtonKind::Continue, 'C', "Go!", 2};  // the length does not end the label
  MsgmiButtonList list{1, &unterminated, nullptr, nullptr};
  MsgmiButtonBlock block{BlockKind::Plain, &list, {}};
  MsgmiSendArgs args{kCodeReply, {3000, 0, nullptr}, 0, &block, "x"};
  EXPECT_EQ(send_(&args), -87);
  args.code = 1;
  // The block points to this button, so correcting it here corrects what args sends, and the code
  // is the only thing left to refuse.
  unterminated.labelLength = 3;
  EXPECT_EQ(send_(&args), -87) << "an unknown code";
  MsgmiReceiveArgs none{1, nullptr};
  EXPECT_EQ(receive_(&none), -87);
}

// The dialog of a choice-list message runs from the manager's folder, which
// its base process keeps in the mapping; its answer is the answer text.
TEST_F(MessageManagerStandIn, OperationButtonRunsTheDialogWithTheParameterText) {
  SetSetting("VC8SST00", "Dialog", "1");
  // Button 1 is the Operate button of SendChoice, the one that has a dialog.
  SetSetting("VC8SST00", "Button", "1");
  SetSetting("ktrdlg", "Answer", "S:T,R:+12");
  const std::vector<std::string> args = {"C:\\KTR"};
  ktr::Process base = ktr::Process::Start(InstallDir() / "TLBASE", args);
  ASSERT_TRUE(base.Valid());
  // The first log line is the sign that the base process is up and its mapping can be read.
  ASSERT_TRUE(ktr::testing::WaitUntil([] { return LogLines("TLBASE").size() == 1; }));
  EXPECT_EQ(SetEnv("127.0.0.2"), 0);
  // The entry takes ANSI text while the logs are UTF-8, so the Japanese characters in the expected
  // line show that the text passes through both conversions unharmed.
  const std::string text = ktr::Utf8ToAnsi("P:GR\nD:無題\nF:（変更しない）,1) GR2\n");
  const int id = SendChoice(text);
  std::uint32_t button = 0;
  std::string answer;
  EXPECT_EQ(Receive(id, button, answer), 0);
  EXPECT_EQ(button, 1u);
  EXPECT_EQ(answer, "S:T,R:+12");
  const auto dialog = LogLines("ktrdlg");
  ASSERT_EQ(dialog.size(), 1u);
  EXPECT_EQ(dialog[0], "ktrdlg\tP:GR\\nD:無題\\nF:（変更しない）,1) GR2\\n\tS:T,R:+12\t0");

  // A dialog that fails is a failed wait; without the base process the
  // dialog is not found.
  SetSetting("ktrdlg", "Exit", "3");
  EXPECT_EQ(Receive(id, button, answer), 1);
  // The temporary stream leaves an empty file and closes it at once; the base process ends when it
  // sees that file.
  std::ofstream(ktr::outside::Folder() / "TLBASE.stop");
  ASSERT_EQ(base.Wait(60000), WAIT_OBJECT_0);
  EXPECT_EQ(base.ExitCode(), 0u);
  // The dialog is set to succeed again, so the next failure can only come from the missing base
  // process.
  SetSetting("ktrdlg", "Exit", "0");
  EXPECT_EQ(Receive(id, button, answer), 1);
  // Two lines, from the good run and the run with exit code 3: the last Receive started no dialog.
  EXPECT_EQ(LogLines("ktrdlg").size(), 2u);
}

TEST_F(MessageManagerStandIn, HeldAnswerEndsWithTheCancelProgram) {
  SetSetting("VC8SST00", "Hold", "1");
  EXPECT_EQ(SetEnv("127.0.0.2"), 0);
  const int id = SendChoice("P:x\n");
  // The cancel program below is given the id as a literal 1, so the test cannot go on with another
  // one.
  ASSERT_EQ(id, 1);
  // The cancel comes before the wait begins and must still be there when Receive looks for it.
  // This keeps the test in one thread.
  const auto cancel = ktr::testing::RunProgram(InstallDir() / "ktrcanmg", {"1", "4000000001"});
  EXPECT_EQ(cancel.exitCode, 0);
  std::uint32_t button = 0;
  std::string answer;
  EXPECT_EQ(Receive(id, button, answer), kReceiveCancelled);
  EXPECT_EQ(LogLines("ktrcanmg"), std::vector<std::string>{"ktrcanmg\t1\t4000000001\t0"});

  // A release answers as scripted; a hold that is never ended gives up.
  const int second = SendChoice("P:x\n");
  // The file name carries the message id, so the release reaches this message alone.
  std::ofstream(ktr::outside::Folder() / ("VC8SST00.release." + std::to_string(second)));
  EXPECT_EQ(Receive(second, button, answer), 0);
  // The third message has neither a cancel nor a release, so its wait runs into this short limit.
  SetSetting("VC8SST00", "HoldLimitMs", "100");
  const int third = SendChoice("P:x\n");
  EXPECT_EQ(Receive(third, button, answer), kReceiveFailed);
}

TEST(BaseProcessStandIn, KeepsTheMappingWhileItRunsAndIsFoundByName) {
  Install();
  // No folder is given on the command line, so this setting supplies it. The mapping holds it with
  // a backslash added at the end.
  SetSetting("TLBASE", "Folder", "D:\\TLOW");
  ktr::Process base = ktr::Process::Start(InstallDir() / "TLBASE", {});
  ASSERT_TRUE(base.Valid());
  ASSERT_TRUE(ktr::testing::WaitUntil([] { return LogLines("TLBASE").size() == 1; }));
  {
    // The inner block closes the view and the handle before the base process is stopped. A handle
    // kept open here would keep the named mapping alive and spoil the later check that it is gone.
    ktr::FileMapping mapping = ktr::FileMapping::Open(kMappingName, ktr::MapAccess::Read);
    ASSERT_TRUE(mapping.Valid());
    EXPECT_EQ(mapping.Size(), kMappingSize);
    ktr::MappedView view = mapping.Map(ktr::MapAccess::Read);
    ASSERT_TRUE(view.Valid());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.Data().data())), "D:\\TLOW\\");
  }
  const auto found = ktr::FindProcessesByName(kBaseProcessName);
  EXPECT_NE(std::find(found.begin(), found.end(), base.Id()), found.end());
  // A second base process finds the mapping taken.
  EXPECT_EQ(ktr::testing::RunProgram(InstallDir() / "TLBASE", {}).exitCode, 1);
  std::ofstream(ktr::outside::Folder() / "TLBASE.stop");
  ASSERT_EQ(base.Wait(60000), WAIT_OBJECT_0);
  EXPECT_EQ(base.ExitCode(), 0u);
  EXPECT_FALSE(ktr::FileMapping::Open(kMappingName, ktr::MapAccess::Read).Valid());
  const auto lines = LogLines("TLBASE");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "TLBASE\tstart\tD:\\TLOW\\\t" + std::to_string(base.Id()));
  // 183 is ERROR_ALREADY_EXISTS. The second process logs only this line, between the start and the
  // end of the first.
  EXPECT_EQ(lines[1], "TLBASE\tmapping\t183");
  EXPECT_EQ(lines[2], "TLBASE\tend");
}

// ktrcanwa as the sender meets it: the cancel request in the sender's inbox,
// the sender's answer on the cancel program's own mailslot.
TEST(CancelProgramStandIn, AsksTheSenderAndEndsByItsAnswer) {
  Install();
  const struct {
    const char* what;
    // Whether the sender's inbox exists at all.
    bool sender;
    // Whether the sender replies to the request it has read.
    bool answer;
    WORD argument;
    DWORD detail;
    int exitCode;
    // The end of the log line: argument and detail of the answer, or dashes when none came, then
    // the exit code.
    std::string logged;
  } cases[] = {
      {"withdrawn", true, true, 0, 0, 0, "0\t0\t0"},
      {"too late", true, true, 1, 246, 1, "1\t246\t1"},
      {"no answer", true, false, 0, 0, 2, "-\t-\t2"},
      {"no sender", false, false, 0, 0, 3, "-\t-\t3"},
  };
  SetSetting("ktrcanwa", "WaitMs", "300");  // only the case without an answer waits it out
  // The log is not cleared between cases, so each run must add exactly one line.
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Living inside the loop, the inbox closes after each case, so the last one really finds no
    // sender.
    ktr::MailslotReader inbox;
    if (c.sender) {
      // The inbox must exist before the program starts, or the run would end as "no sender". Its
      // name is the program's second argument with .snd.
      ASSERT_EQ(inbox.Create("\\\\.\\mailslot\\zt4kktr\\4000000007.snd", 0, 60000), 0u);
    }
    // The program runs beside the test, which plays the sender meanwhile.
    ktr::testing::Child canceller(InstallDir() / "ktrcanwa", {"55", "4000000007"});
    if (c.sender) {
      std::vector<std::byte> buffer(256);
      DWORD got = 0;
      ASSERT_EQ(inbox.Read(buffer, got), 0u);
      const auto bytes = std::span(reinterpret_cast<const BYTE*>(buffer.data()), got);
      const auto h = ktr::msg::DecodeMslotHeader(bytes);
      ASSERT_TRUE(h);
      EXPECT_EQ(got, 16u);
      EXPECT_EQ(h->code, 0xF000);
      EXPECT_EQ(h->srcClass, 63);
      EXPECT_EQ(h->dstClass, 48);
      if (c.answer) {
        ktr::MailslotWriter can;
        // The cancel program creates this mailslot itself, so opening it is tried until it
        // succeeds.
        ASSERT_TRUE(ktr::testing::WaitUntil(
            [&] { return can.Open("\\\\.\\mailslot\\zt4kktr\\4000000007.can") == 0; }));
        std::vector<BYTE> detail(4);
        // The detail travels as four bytes, low byte first: 246 is F6 00 00 00.
        ktr::bytes::PutLe32(detail.data(), c.detail);
        // The answer carries the two classes of the request the other way round, 48 before 63.
        const auto answer = ktr::msg::BuildMslotMessage(0xF001, c.argument, 48, 63, detail);
        ASSERT_EQ(can.Write(std::as_bytes(std::span(*answer))), 0u);
      }
    }
    EXPECT_EQ(canceller.Wait().exitCode, c.exitCode);
    const auto log = LogLines("ktrcanwa");
    ASSERT_EQ(log.size(), ++lines);
    EXPECT_EQ(log.back(), "ktrcanwa\t55\t4000000007\t" + c.logged);
  }
  // Arguments that are not numbers name nothing.
  EXPECT_EQ(ktr::testing::RunProgram(InstallDir() / "ktrcanwa", {"55", "..\\x"}).exitCode, 4);
  EXPECT_EQ(ktr::testing::RunProgram(InstallDir() / "ktrcanmg", {"x", "1"}).exitCode, 4);
  // The id would become part of the cancel file's name, so a refused id must leave no such file
  // behind.
  EXPECT_FALSE(fs::exists(ktr::outside::Folder() / "VC8SST00.cancel.x"));
}

TEST(OutsidePlaces, EveryStandInIsPlacedAndReplacedWhereTheSystemLooks) {
  // The second round meets the links of the first, so placing must also work over what is already
  // there.
  for (int round = 0; round < 2; ++round) Install();
  for (const auto& place : ktr::outside::StandIns()) {
    // A place without a folder belongs in the install folder; the others name their own Windows
    // folder.
    const fs::path folder = place.folder.empty() ? InstallDir() : ktr::MapWindowsPath(place.folder);
    SCOPED_TRACE(std::string(place.file));
    EXPECT_TRUE(fs::is_symlink(folder / place.file));
    EXPECT_TRUE(fs::equivalent(folder / place.file, ktr::testing::BinDir() / "outside" / place.file));
  }
  EXPECT_FALSE(ktr::FindLibrary("C:\\KTR\\VC8SST00.dll").empty());
}

}  // namespace
