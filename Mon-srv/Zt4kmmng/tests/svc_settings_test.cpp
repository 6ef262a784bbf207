/*
 * Checks ReadSvcReg against a registry key: a test creates kSettingsKey, writes values through the
 * fixture's setters, then calls Read and compares the SvcSettings that come back. The open handle
 * key_ is the shared state, so CreateKey has to run before a setter. Together the cases fix how a
 * setting gets its value: the built-in default first, then the "Default ..." value where that form
 * exists, then the plain value, with limits on type, size and range.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Mon-srv/Zt4kmmng/svc_settings.h"
#include "platform/base/error.h"
#include "platform/registry/registry.h"

namespace zt4k {
namespace {

class SvcSettingsTest : public ::testing::Test {
 protected:
  // An ASSERT in a void helper leaves only the helper, so after a failure here the test body still
  // runs on, with key_ not usable.
  void CreateKey() {
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (key_) RegCloseKey(key_);
  }
  void SetDword(const char* name, DWORD v) {
    ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
  }
  void SetText(const char* name, const std::string& v) {
    // The length counts the terminator, so a text of n characters takes n + 1 bytes; the size
    // limits tested below depend on this.
    ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>(v.size() + 1)),
              ERROR_SUCCESS);
  }
  void SetBinary(const char* name, std::initializer_list<BYTE> v) {
    const std::vector<BYTE> b(v);
    ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_BINARY, b.data(), static_cast<DWORD>(b.size())), ERROR_SUCCESS);
  }
  SvcSettings Read() {
    // Starts from a fresh struct at each call, so nothing from an earlier Read can show up in the
    // result.
    SvcSettings s;
    s.Mode = 0xDEAD;  // whatever came before is replaced
    LONG error = -1;
    EXPECT_TRUE(ReadSvcReg(s, error));
    EXPECT_EQ(error, ERROR_SUCCESS);
    return s;
  }

  HKEY key_ = nullptr;
};

TEST_F(SvcSettingsTest, MissingKeyIsAFailureWithTheRegistryError) {
  SvcSettings s;
  LONG error = 0;
  EXPECT_FALSE(ReadSvcReg(s, error));
  EXPECT_EQ(error, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(s.EventLogMode, 1u) << "the built-in gate stays for the failure event";
}

TEST_F(SvcSettingsTest, EmptyKeyGivesTheBuiltInDefaults) {
  CreateKey();
  const SvcSettings s = Read();
  EXPECT_EQ(s.MsgMngFileSize, 1024u);
  EXPECT_EQ(s.PortNumber, 9929);
  EXPECT_EQ(s.Mode, 2u);
  EXPECT_EQ(s.QSMode, 0u);
  EXPECT_EQ(s.EventLogMode, 1u);
  EXPECT_EQ(s.ClientEnv, 10u);
  EXPECT_EQ(s.TimeOut, 30u);
  EXPECT_EQ(s.OpenTimeOut, 10u);
  EXPECT_EQ(s.LogMode, 0xC0000001u);
  EXPECT_EQ(s.LogFileSize, 1024u);
  EXPECT_EQ(s.LogPath, "");
  EXPECT_EQ(s.AdminHost, "");
  EXPECT_EQ(s.AdminIpAdr, 0u);
  EXPECT_EQ(s.MsgReplyWaitTime, 30u);
  EXPECT_EQ(s.ThreadStackSize, 0u);
  EXPECT_EQ(s.threadCreationFlags, 0u);
  EXPECT_EQ(s.address_family, 0u);
  EXPECT_EQ(s.IPv6_priority, 0u);
}

TEST_F(SvcSettingsTest, DefaultValuesComeFirstAndTheValuesOverwriteThem) {
  CreateKey();
  SetDword("Default Mode", 5);
  SetDword("Default QSMode", 1);
  // A plain value of 0 still counts as present: it replaces the 1 from "Default QSMode" instead of
  // being taken for unset.
  SetDword("QSMode", 0);
  SetDword("Default EventLogMode", 7);
  SetDword("Default LogMode", 2);
  SetDword("LogMode", 3);
  SetDword("Default MsgReplyWaitTime", 44);
  SetText("Default LogPath", "C:\\Default");
  SetText("LogPath", "C:\\Log");
  SetDword("Default LogFileSize", 8);
  SetDword("Default TimeOut", 99);  // has no default form: ignored
  SetDword("Default OpenTimeOut", 98);  // nor has this
  SetDword("OpenTimeOut", 3);
  SetDword("Default PortNumber", 0x12345);
  const SvcSettings s = Read();
  EXPECT_EQ(s.Mode, 5u);
  EXPECT_EQ(s.QSMode, 0u);
  EXPECT_EQ(s.EventLogMode, 7u);
  EXPECT_EQ(s.LogMode, 3u);
  EXPECT_EQ(s.MsgReplyWaitTime, 44u);
  EXPECT_EQ(s.LogPath, "C:\\Log");
  EXPECT_EQ(s.LogFileSize, 8u);
  EXPECT_EQ(s.TimeOut, 30u);
  EXPECT_EQ(s.OpenTimeOut, 3u);
  EXPECT_EQ(s.PortNumber, 0x2345) << "the port keeps its low 16 bits";
}

TEST_F(SvcSettingsTest, ValuesOutsideTheirRangeAreMended) {
  struct Case {
    const char* name;
    DWORD value;
    DWORD stack, flags, family;
  };
  // The largest stack size kept is 0x100000; one byte more falls back to 0, and the creation flag
  // 0x10000 is set only along with a kept size. For address_family 2 and 23 pass, while 5 and 10
  // become 0.
  const Case cases[] = {
      {"ThreadStackSize", 0x100001, 0, 0, 0},
      {"ThreadStackSize", 0x100000, 0x100000, 0x10000, 0},
      {"ThreadStackSize", 0x8000, 0x8000, 0x10000, 0},
      {"address_family", 5, 0, 0, 0},
      {"address_family", 2, 0, 0, 2},
      {"address_family", 23, 0, 0, 23},
      {"address_family", 10, 0, 0, 0},
  };
  for (const auto& c : cases) {
    CreateKey();
    SetDword(c.name, c.value);
    const SvcSettings s = Read();
    EXPECT_EQ(s.ThreadStackSize, c.stack) << c.name << " " << c.value;
    EXPECT_EQ(s.threadCreationFlags, c.flags) << c.name << " " << c.value;
    EXPECT_EQ(s.address_family, c.family) << c.name << " " << c.value;
    // The key is deleted so that the value of this case cannot reach the next one, and key_ is
    // cleared so that TearDown does not close the handle a second time.
    RegCloseKey(key_);
    key_ = nullptr;
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
  }
}

TEST_F(SvcSettingsTest, TextsAndAddressKeepTheirSizeLimits) {
  CreateKey();
  SetText("Default LogPath", "C:\\Short");
  SetText("LogPath", std::string(300, 'p'));  // does not fit: the earlier text stays
  SetText("AdminHost", "admin-host");
  SetBinary("AdminIpAdr", {192, 168, 0, 9});
  SetDword("IPv6_priority", 1);
  SetText("Mode", "7");  // a text where a number belongs is not taken
  SvcSettings s = Read();
  EXPECT_EQ(s.LogPath, "C:\\Short");
  EXPECT_EQ(s.AdminHost, "admin-host");
  BYTE ip[4];
  std::memcpy(ip, &s.AdminIpAdr, 4);
  EXPECT_EQ(ip[0], 192);
  EXPECT_EQ(ip[3], 9);
  EXPECT_EQ(s.IPv6_priority, 1u);
  EXPECT_EQ(s.Mode, 2u);

  SetText("AdminHost", std::string(32, 'h'));
  // 259 characters and the terminator make 260 bytes, which fits, so this time LogPath wins over
  // the default text.
  SetText("LogPath", std::string(259, 'q'));
  s = Read();
  EXPECT_EQ(s.AdminHost, "") << "32 bytes and the terminator do not fit 32";
  EXPECT_EQ(s.LogPath, std::string(259, 'q'));
}

}  // namespace
}  // namespace zt4k
