#include "mon-lib/env.h"

#include <gtest/gtest.h>

#include <string>

#include "mon-lib/monitor.h"
#include "platform/registry/registry.h"

using namespace ktr::mon;

namespace {

void SetInstallValue(const char16_t* name, std::u16string_view text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  std::u16string t(text);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()), static_cast<DWORD>((t.size() + 1) * 2));
  RegCloseKey(key);
}

TEST(OsKind, ThisSystemIsOtherNtWithoutTheOldClassBits) {
  DWORD kind = 1;
  ASSERT_TRUE(GetOsKind(&kind));
  EXPECT_EQ(kind, 0x20000000u);
  EXPECT_EQ(kind & 0x31u, 0u);
  EXPECT_EQ(kind & 0x73u, 0u);
  EXPECT_EQ(kind & 0x80000000u, 0u);
  EXPECT_EQ(kind & 0x20000030u, 0x20000000u);  // reads the component path
}

TEST(VersionLevel, WithoutTheInstallKeyTheDefaultsStand) {
  char16_t version[16] = u"junk";
  char16_t update[16] = u"kept";
  DWORD word = 0;
  EXPECT_EQ(EnumVersionLevel(version, update, &word), 0);
  EXPECT_EQ(std::u16string(version), u"V00L00");
  EXPECT_EQ(std::u16string(update), u"kept");
  EXPECT_EQ(word, 1u);
}

TEST(VersionLevel, LongLevelsAreCutTo15Characters) {
  SetInstallValue(u"VersionLevel", u"V12L34567890123456789");
  SetInstallValue(u"UpdateLevel", u"U01");
  char16_t version[16] = {};
  char16_t update[16] = {};
  DWORD word = 0;
  EXPECT_EQ(EnumVersionLevel(version, update, &word), 1);
  EXPECT_EQ(std::u16string(version), u"V12L34567890123");
  EXPECT_EQ(std::u16string(update), u"U01");
  char text[160];
  GetOsProductTextA(text, sizeof text);
  EXPECT_EQ(std::string(text), "Win Ver=6.2.9200[x64], SP=0.0, Type=1, Suite=0x0100, NX=V12L34567890123456789 U01");
  char16_t ver[32];
  GetOsVerText(ver, 32);
  EXPECT_EQ(std::u16string(ver), u"Win6.2 SP0.0");
}

TEST(ProbeAddrFamily, NumericAddressesOnly) {
  struct Case {
    const char16_t* text;
    int family;
  };
  for (Case c : {Case{u"127.0.0.1", 2}, Case{u"::1", 23}, Case{u"printer.example", 0}, Case{u"", 0}})
    EXPECT_EQ(ProbeAddrFamily(c.text), c.family) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
}

TEST(AppendText, AppendsWhatFitsAndTellsWhenCut) {
  struct Case {
    std::u16string start;
    DWORD capacityBytes;
    const char16_t* add;
    DWORD result;
    std::u16string after;
  };
  const Case cases[] = {{u"ab", 12, u"cd", 0, u"abcd"},
                        {u"ab", 10, u"cdef", 122, u"abcd"},
                        {u"abcd", 10, u"x", 122, u"abcd"},  // already full
                        {u"abcde", 10, u"x", 122, u"abcde"}};
  for (const Case& c : cases) {
    char16_t buf[16] = {};
    std::copy(c.start.begin(), c.start.end(), buf);
    EXPECT_EQ(AppendText(buf, c.capacityBytes, c.add), c.result);
    EXPECT_EQ(std::u16string(buf), c.after);
  }
  EXPECT_EQ(AppendText(nullptr, 10, u"x"), 87u);
}

}  // namespace
