// The program itself under Qt's offscreen platform: a second copy in the
// session finds the running one and ends with 2, and the starts that end
// at once end with their codes, silently (a box would wait for an operator
// and the program would not end).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kpmsg/pmsg_errors.h"
#include "Mon-srv/Zt4kpmsg/pmsg_settings.h"
#include "Mon-srv/Zt4kpmsg/pmsg_startup.h"
#include "Mon-srv/Zt4kpmsg/tests/pmsg_test_util.h"
#include "platform/base/codepage.h"
#include "platform/registry/registry.h"
#include "platform/session/session.h"
#include "platform/testing/child_program.h"

namespace zt4kpmsg {
namespace {

std::filesystem::path ProgramPath() {
  const char* bin = std::getenv("KTR_BIN_DIR");
  return std::filesystem::path(bin ? bin : ".") / "Zt4kpmsg";
}

void SetDword(HKEY root, const char16_t* path, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, reinterpret_cast<LPCWSTR>(path), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, reinterpret_cast<LPCWSTR>(name), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

std::u16string ErrorLog() {
  LogSetting setting;
  DWORD error = 0;
  if (!GetClientLogSetting(ClientLog::Error, setting, error)) return u"<no log setting>";
  return testutil::ReadLog(setting.path);
}

// True while a copy of the program listens for a second one in this session.
bool FirstCopyListens() {
  HANDLE front = nullptr;
  if (KLOR_OpenMailslot(FrontMailslotName(ktr::session::CurrentSessionId()).c_str(), &front) != 0) return false;
  KLOR_CloseMailslot(front);
  return true;
}

class ClientProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(ProgramPath())) << ProgramPath();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
};

TEST_F(ClientProgram, ASecondCopyFindsTheRunningOneAndEndsWithTwo) {
  SetDword(HKEY_LOCAL_MACHINE, kServiceSettingsKey, u"PortNumber", 9929);
  auto first = std::make_unique<ktr::testing::Child>(ProgramPath(), std::vector<std::string>{});
  ASSERT_TRUE(ktr::testing::WaitUntil(FirstCopyListens)) << "the first copy's panel is up";

  const ktr::testing::ProgramResult second = ktr::testing::RunProgram(ProgramPath(), {});
  EXPECT_EQ(second.exitCode, kExitRunning) << second.err;
  // It asked the running copy to come to the front instead of showing the
  // box of message 10, and logged nothing.
  EXPECT_TRUE(ErrorLog().empty()) << ktr::WideToUtf8(ErrorLog());
  EXPECT_TRUE(FirstCopyListens()) << "the first copy still runs";

  // A copy that dies leaves the session free: the next start gets past the
  // single-instance check (and ends at the "/AUTO" check after it).
  first.reset();  // killed
  SetDword(HKEY_CURRENT_USER, kClientKey, u"QSMsgPanel", 0x0B);
  EXPECT_EQ(ktr::testing::RunProgram(ProgramPath(), {"/AUTO"}).exitCode, kExitAutoOff);
}

struct QuickEnd {
  const char* name;
  bool installed;
  std::optional<DWORD> panelOption;
  const char* argument;
  int exit;
  const char16_t* logged;  // part of the error log's line, or null for none
};
void PrintTo(const QuickEnd& c, std::ostream* os) { *os << c.name; }

class QuickEnds : public ClientProgram, public ::testing::WithParamInterface<QuickEnd> {};

TEST_P(QuickEnds, EndWithTheirCodeWithoutAWindowOrABox) {
  const QuickEnd& c = GetParam();
  if (c.installed) SetDword(HKEY_LOCAL_MACHINE, kServiceSettingsKey, u"PortNumber", 9929);
  if (c.panelOption) SetDword(HKEY_CURRENT_USER, kClientKey, u"QSMsgPanel", *c.panelOption);
  const ktr::testing::ProgramResult r = ktr::testing::RunProgram(ProgramPath(), {c.argument});
  EXPECT_EQ(r.exitCode, c.exit) << r.err;
  const std::u16string log = ErrorLog();
  if (c.logged) {
    EXPECT_TRUE(testutil::Has(log, c.logged)) << ktr::WideToUtf8(log);
  } else {
    EXPECT_TRUE(log.empty()) << ktr::WideToUtf8(log);
  }
  EXPECT_FALSE(FirstCopyListens()) << "no panel was made";
}

INSTANTIATE_TEST_SUITE_P(
    Zt4kpmsg, QuickEnds,
    ::testing::Values(QuickEnd{"AutoWithStartAtLogonOff", true, 0x0B, "/AUTO", kExitAutoOff, nullptr},
                      QuickEnd{"LowerCaseAutoWithStartAtLogonOff", true, 0x0B, "/auto", kExitAutoOff, nullptr},
                      QuickEnd{"AutoWithoutTheService", false, std::nullopt, "/AUTO", kExitNotInstalled,
                               u",2010,\"QSメッセージ通知パネルを使用する場合は"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt4kpmsg
