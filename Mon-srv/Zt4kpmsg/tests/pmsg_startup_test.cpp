// The start-up table: the checks at start with their exit codes, boxes and
// error log lines, the default server and the server lists.
#include "Mon-srv/Zt4kpmsg/pmsg_startup.h"

#include <gtest/gtest.h>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "Mon-srv/Zt4kpmsg/tests/pmsg_test_util.h"
#include "platform/base/codepage.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "platform/session/session.h"

namespace zt4kpmsg {
namespace {

// Runs the client's start-up against a registry that each test fills first, then checks the exit
// code, the boxes, the error log, the default server and the server lists. Settings, and where
// needed the mutex and mailslot of a first copy, must be in place before InitClient, which reads
// them. The box presenter is also set before that call, so that boxes are recorded instead of
// shown. This helper lets char16_t text go to the wide registry calls.
LPCWSTR W(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }

// Creates the key when it is missing, so a test needs no set-up of the path.
void SetDword(HKEY root, const char16_t* path, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, W(path), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  RegSetValueExW(key, W(name), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
}

void SetText(HKEY root, const std::u16string& path, const std::u16string& name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, W(path.c_str()), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminator: "srvA" gives 2 * (4 + 1) = 10.
  RegSetValueExW(key, W(name.c_str()), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(2 * (text.size() + 1)));
  RegCloseKey(key);
}

// Records boxes in place of showing them. A box is recognised by how its text begins, so details
// after the message text don't matter. Text that matches none of kNumbers is stored as 0, which
// fails the comparison with the expected list.
class Boxes : public BoxPresenter {
 public:
  void ShowBox(void*, const std::u16string& text, BoxIcon) override {
    const auto number = std::find_if(kNumbers.begin(), kNumbers.end(),
                                      [&](DWORD n) { return text.starts_with(MessageText(n)); });
    numbers.push_back(number == kNumbers.end() ? 0 : *number);
    // Kept whole for the failure output, where the number alone would not say enough.
    places += " " + ktr::WideToUtf8(text);
  }
  static constexpr std::array<DWORD, 3> kNumbers{kMsgAlreadyRunning, kMsgServiceMissing, kMsgSystemCall};
  std::vector<DWORD> numbers;
  std::string places;
};

struct StartCase {
  const char* name;
  bool installed;
  std::vector<std::string> args;
  // Without a value nothing is written, and the start-up meets an unset option.
  std::optional<DWORD> panelOption;
  bool secondCopy;
  bool runningPanel;  // the first copy listens for the second's request
  int exit;
  std::vector<DWORD> boxes;
  const char16_t* logged;  // in the error log, or null for an empty log
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartupTable : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartupTable, ExitCodeBoxesAndLogLines) {
  const StartCase& c = GetParam();
  // The port value stands for an installed service; cases without it must end with exit code 3.
  if (c.installed) SetDword(HKEY_LOCAL_MACHINE, kServiceSettingsKey, u"PortNumber", 9929);
  // Nothing here removes these values again, so a case with an unset option relies on a registry
  // without one from an earlier case.
  if (c.panelOption) SetDword(HKEY_CURRENT_USER, kClientKey, u"QSMsgPanel", *c.panelOption);
  // Declared outside the if so that the mutex lives until the test ends and InitClient finds it
  // taken.
  ktr::NamedMutex first;
  HANDLE front = nullptr;
  if (c.secondCopy) {
    first = ktr::NamedMutex::Create(kInstanceMutex, true);
    ASSERT_TRUE(first.Valid());
  }
  if (c.runningPanel) {
    // The timeout of 0 means the read below does not wait: the request has to be in the mailslot
    // by the time InitClient returns.
    ASSERT_EQ(KLOR_CreateMailslot(FrontMailslotName(ktr::session::CurrentSessionId()).c_str(), 0, &front), 0u);
  }
  ClientContext ctx;
  Boxes boxes;
  ctx.errors.SetPresenter(&boxes);
  ClientStartup start;
  EXPECT_EQ(start.InitClient(c.args, ctx), c.exit);
  EXPECT_EQ(boxes.numbers, c.boxes) << boxes.places;
  const std::u16string log = testutil::ReadLog(ctx.logs[0].path);
  if (c.logged) {
    EXPECT_TRUE(testutil::Has(log, c.logged)) << ktr::WideToUtf8(log);
  } else {
    EXPECT_TRUE(log.empty()) << ktr::WideToUtf8(log);
  }
  if (c.runningPanel) {
    BYTE ask = 0;
    DWORD got = 0;
    EXPECT_EQ(KLOR_ReadMailslot(front, &ask, 1, &got), 0u) << "the running copy was asked to come to the front";
    KLOR_CloseMailslot(front);
  }
  if (c.exit == 0) {
    EXPECT_TRUE(start.client);
  }
}

// Starts at the comma after the first field of the log line; what stands before it is not
// compared.
const char16_t* kMissingLine =
    u",2010,\"QSメッセージ通知パネルを使用する場合は、QSメッセージ管理が必要です。 "
    u"再インストールを実行し、QSメッセージ管理を追加してください。\",詳細：01010007 - 00000002 - 00000003";

// With /AUTO a missing service is still logged and still gives 3, but shows no box. The switch
// counts only as the first argument after the program name, in either case of letters. An option
// of 0x0B turns the start at logon off, which ends an /AUTO start with 1, while an unset option
// leaves it on. A second copy ends with 2 and shows a box only when no panel listens for its
// request.
INSTANTIATE_TEST_SUITE_P(
    Client, StartupTable,
    ::testing::Values(
        StartCase{"NotInstalled", false, {"Zt4kpmsg"}, std::nullopt, false, false, 3, {2010}, kMissingLine},
        StartCase{"NotInstalledAuto", false, {"Zt4kpmsg", "/AUTO"}, std::nullopt, false, false, 3, {}, kMissingLine},
        StartCase{"AutoWithStartAtLogonOff", true, {"Zt4kpmsg", "/AUTO"}, 0x0B, false, false, 1, {}, nullptr},
        StartCase{"LowerCaseAuto", true, {"Zt4kpmsg", "/auto"}, 0x0B, false, false, 1, {}, nullptr},
        StartCase{"AutoAsSecondArgumentIsNotRecognised", true, {"Zt4kpmsg", "x", "/AUTO"}, 0x0B, false, false, 0, {},
                  nullptr},
        StartCase{"AutoWithStartAtLogonOn", true, {"Zt4kpmsg", "/AUTO"}, std::nullopt, false, false, 0, {}, nullptr},
        StartCase{"SecondCopyWithoutPanel", true, {"Zt4kpmsg"}, std::nullopt, true, false, 2, {10}, nullptr},
        StartCase{"SecondCopyBringsThePanelToTheFront", true, {"Zt4kpmsg"}, std::nullopt, true, true, 2, {}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// No WebMessageServer value is set, so the default server has to be the computer's own name.
TEST(ClientStart, DefaultServerIsWebMessageServerElseTheComputer) {
  SetDword(HKEY_LOCAL_MACHINE, kServiceSettingsKey, u"PortNumber", 9930);
  {
    ClientContext ctx;
    Boxes boxes;
    ctx.errors.SetPresenter(&boxes);
    ClientStartup start;
    ASSERT_EQ(start.InitClient({"Zt4kpmsg"}, ctx), 0) << boxes.places;
    char host[256] = {};
    ktr::winsock::WSADATA wsa{};
    ASSERT_EQ(ktr::winsock::WSAStartup(ktr::winsock::MAKEWORD(2, 2), &wsa), 0);
    // One byte less than the buffer, so the zero at its end stays and the name is terminated.
    ktr::winsock::gethostname(host, sizeof host - 1);
    ktr::winsock::WSACleanup();
    EXPECT_EQ(start.client->DefaultServer()->name, ktr::AnsiToWide(host));
    EXPECT_EQ(ctx.port, 9930u);
    EXPECT_EQ(ctx.session.userName, ktr::AnsiToWide(ktr::session::UserName()));
  }
}

TEST(ClientStart, ListsAreReadIntoTheirStatesAndWrittenBackDensely) {
  // A port of 0 still counts as installed: InitClient is expected to return 0.
  SetDword(HKEY_LOCAL_MACHINE, kServiceSettingsKey, u"PortNumber", 0);
  SetText(HKEY_LOCAL_MACHINE, kWebClientKey, u"WebMessageServer", u"srvW");
  const std::u16string reg = std::u16string(kClientKey) + u"\\" + kRegisteredListKey;
  const std::u16string rec = std::u16string(kClientKey) + u"\\" + kRecentListKey;
  // Blanks around the name and the gap in the numbering are deliberate: the entry must be read as
  // "srvA" from number 03 and be saved later as number 01.
  SetText(HKEY_CURRENT_USER, reg, u"Name03", u"  srvA ");
  SetText(HKEY_CURRENT_USER, reg, u"IP03", u"127.0.0.3");
  SetText(HKEY_CURRENT_USER, rec, u"Name01", u"SRVA");  // registered already
  SetText(HKEY_CURRENT_USER, rec, u"Name02", u"srvB");
  SetText(HKEY_CURRENT_USER, rec, u"Name05", u"srvw");  // the default server
  // Differs from the stored "srvB" in case only; the current server must be the existing entry,
  // which keeps its own spelling.
  SetText(HKEY_CURRENT_USER, kClientKey, u"CurrentMsgServer", u"srvb");
  ClientContext ctx;
  Boxes boxes;
  ctx.errors.SetPresenter(&boxes);
  ClientStartup start;
  ASSERT_EQ(start.InitClient({"Zt4kpmsg"}, ctx), 0) << boxes.places;
  EXPECT_EQ(start.client->DefaultServer()->name, u"srvW");
  const auto registered = start.lists->Registered();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]->name, u"srvA");
  EXPECT_EQ(registered[0]->address, u"127.0.0.3");
  EXPECT_EQ(registered[0]->state, RegState::Registered);
  // Of the three recent names only srvB is left: SRVA is registered already and srvw is the
  // default server, both matched without regard to case.
  const auto recent = start.lists->Recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]->name, u"srvB");
  EXPECT_EQ(start.client->CurrentServer(false)->name, u"srvB");

  ASSERT_EQ(start.lists->Save(start.listMutex), ERROR_SUCCESS);
  std::vector<StoredServer> back;
  ASSERT_EQ(ReadStoredServerList(kRegisteredListKey, back), ERROR_SUCCESS);
  ASSERT_EQ(back.size(), 1u);
  HKEY key = nullptr;
  // Looks at the raw values, because reading the list back would not show under which numbers it
  // was saved.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, W(reg.c_str()), 0, KEY_READ, &key), ERROR_SUCCESS);
  char16_t buf[64] = {};
  DWORD size = sizeof buf, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, W(u"Name01"), nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"srvA");
  // The call before replaced size with the number of bytes it returned, so it is set to the whole
  // buffer again.
  size = sizeof buf;
  // The old number must be gone, or the next start would read srvA twice.
  EXPECT_EQ(RegQueryValueExW(key, W(u"Name03"), nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

}  // namespace
}  // namespace zt4kpmsg
