/*
 * Checks how the monitor library reads its surroundings: the system class and version texts, the
 * installed product level, address and host names, and a bounded text append. The level comes from
 * values under the install key in the registry, which SetInstallValue writes. The case for missing
 * values therefore needs a registry in which that key was not yet made. The host and client checks
 * at the end open a Windows Sockets session of their own first, as the functions they call expect
 * it to be running.
 */
#include "mon-lib/env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mon-lib/monitor.h"
#include "platform/base/system.h"
#include "platform/registry/registry.h"

using namespace ktr::mon;

namespace {

// The ASSERT ends only this helper, not the calling test, which then goes on without the value.
// The size is in bytes and includes the terminating zero: "U01" is stored as 8 bytes.
void SetInstallValue(const char16_t* name, std::u16string_view text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  std::u16string t(text);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()), static_cast<DWORD>((t.size() + 1) * 2));
  RegCloseKey(key);
}

TEST(OsKind, ThisSystemIsOtherNtWithoutTheOldClassBits) {
  const DWORD kind = GetOsKind();
  EXPECT_EQ(kind, 0x20000000u);
  EXPECT_EQ(kind & 0x31u, 0u);
  EXPECT_EQ(kind & 0x73u, 0u);
  EXPECT_EQ(kind & 0x80000000u, 0u);
  EXPECT_EQ(kind & 0x20000030u, 0x20000000u);  // reads the component path
  EXPECT_EQ(kind, OsKindOf(GetOsVersion())) << "the class comes from the platform's version answer";
}

TEST(OsKind, ClassesFollowTheVersionRecord) {
  struct Case {
    DWORD platform, major, minor;
    BYTE product;
    DWORD kind;
  };
  // Columns are platform, major, minor, product type and expected class. The product type splits
  // equal versions: 5.2 gives 0x20000080 for type 1 but 0x20000100 for type 3. From 6.1 on only
  // the general bit 0x20000000 is left, and a platform other than 1 or 2 gives 0.
  const Case cases[] = {
      {1, 4, 0, 0, 0x10000001},  {1, 4, 10, 0, 0x10000002}, {2, 3, 51, 1, 0x20000010}, {2, 4, 0, 1, 0x20000020},
      {2, 5, 0, 1, 0x20000040},  {2, 5, 1, 1, 0x20000080},  {2, 5, 2, 1, 0x20000080},  {2, 5, 2, 3, 0x20000100},
      {2, 6, 0, 1, 0x20000200},  {2, 6, 0, 3, 0x20000400},  {2, 6, 1, 1, 0x20000000},  {2, 6, 2, 1, 0x20000000},
      {2, 10, 0, 1, 0x20000000}, {0, 3, 1, 0, 0},           {3, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof v;
    v.dwPlatformId = c.platform;
    v.dwMajorVersion = c.major;
    v.dwMinorVersion = c.minor;
    v.wProductType = c.product;
    EXPECT_EQ(OsKindOf(v), c.kind) << c.platform << " " << c.major << "." << c.minor << " type " << int{c.product};
  }
}

TEST(OsVersion, TheTraceTextsShowThePlatformsOneAnswer) {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExW(&v));
  char expected[160];
  // The line ends in a space because the update level, which follows the version level, is empty
  // without the install key.
  std::snprintf(expected, sizeof expected, "Win Ver=%u.%u.%u[%s], SP=%u.%u, Type=%u, Suite=0x%04x, NX=V00L00 ",
                v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber, ktr::ArchitectureText(), v.wServicePackMajor,
                v.wServicePackMinor, v.wProductType, v.wSuiteMask);
  char text[160];
  GetOsProductTextA(text, sizeof text);
  EXPECT_STREQ(text, expected);
  char16_t ver[32];
  GetOsVerText(ver, 32);
  char shortLine[32];
  std::snprintf(shortLine, sizeof shortLine, "Win%u.%u SP%u.%u", v.dwMajorVersion, v.dwMinorVersion,
                v.wServicePackMajor, v.wServicePackMinor);
  EXPECT_EQ(std::u16string(ver), std::u16string(shortLine, shortLine + std::strlen(shortLine)));
  // Both sides above come from the same version call, so a record full of zeros would match too;
  // this line rules that out.
  EXPECT_NE(v.dwMajorVersion, 0u) << "a version, not zeros";
}

TEST(VersionLevel, WithoutTheInstallKeyTheDefaultsStand) {
  // The two start texts show what a failed read does: the version is overwritten with its default,
  // while the update level is left as the caller had it.
  char16_t version[16] = u"junk";
  char16_t update[16] = u"kept";
  DWORD word = 0;
  EXPECT_FALSE(EnumVersionLevel(version, update, &word));
  EXPECT_EQ(std::u16string(version), u"V00L00");
  EXPECT_EQ(std::u16string(update), u"kept");
  EXPECT_EQ(word, 1u);
}

TEST(VersionLevel, LongLevelsAreCutTo15Characters) {
  // The value has 21 characters, more than the 15 and a terminating zero that the caller's
  // 16-character buffer can take.
  SetInstallValue(u"VersionLevel", u"V12L34567890123456789");
  SetInstallValue(u"UpdateLevel", u"U01");
  char16_t version[16] = {};
  char16_t update[16] = {};
  DWORD word = 0;
  EXPECT_TRUE(EnumVersionLevel(version, update, &word));
  EXPECT_EQ(std::u16string(version), u"V12L34567890123");
  EXPECT_EQ(std::u16string(update), u"U01");
  char text[160];
  // The product line shows the level uncut, so it does not go through the 15-character limit of
  // EnumVersionLevel.
  const std::string product = "Win Ver=6.2.9200[x64], SP=0.0, Type=1, Suite=0x0100, NX=V12L34567890123456789 U01";
  EXPECT_EQ(GetOsProductTextA(text, sizeof text), product.size());
  EXPECT_EQ(std::string(text), product);
  char16_t ver[32];
  // The answer is the length without the terminating zero.
  EXPECT_EQ(GetOsVerText(ver, 32), 12u);
  EXPECT_EQ(std::u16string(ver), u"Win6.2 SP0.0");
}

TEST(ProbeAddrFamily, NumericAddressesOnly) {
  struct Case {
    const char16_t* text;
    int family;
  };
  // Families use the Windows numbers: 2 is IPv4 and 23 is IPv6, which Linux itself numbers 10. A
  // host name or an empty text gives 0.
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
  // The capacity is in bytes and includes the terminating zero. 12 bytes are 6 characters, so
  // "abcd" fits; 10 bytes are 5, so "ab" takes only "cd" of "cdef" and the answer is 122,
  // ERROR_INSUFFICIENT_BUFFER. In the last case the text already fills all 5 places and must stay
  // unchanged.
  const Case cases[] = {{u"ab", 12, u"cd", 0, u"abcd"},
                        {u"ab", 10, u"cdef", 122, u"abcd"},
                        {u"abcd", 10, u"x", 122, u"abcd"},  // already full
                        {u"abcde", 10, u"x", 122, u"abcde"}};
  for (const Case& c : cases) {
    // Larger than any capacity in the table, so even the overfull "abcde" still has a zero behind
    // it.
    char16_t buf[16] = {};
    std::copy(c.start.begin(), c.start.end(), buf);
    EXPECT_EQ(AppendText(buf, c.capacityBytes, c.add), c.result);
    EXPECT_EQ(std::u16string(buf), c.after);
  }
  EXPECT_EQ(AppendText(nullptr, 10, u"x"), 87u);
}

}  // namespace

#include "mon-lib/events.h"
#include "mon-lib/tests/port_fixture.h"
#include "platform/net/net.h"

namespace {

TEST(IsLocalHost, OwnNameInAnotherCaseWithoutResolving) {
  ktr::net::WinsockSession sockets;  // the monitor start has Windows Sockets running
  char self[256] = {};
  ASSERT_EQ(ktr::winsock::gethostname(self, sizeof self), 0);
  std::string upper(self);
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(IsLocalHost(upper.c_str()), HostCheck::ThisComputer);
  // The .invalid domain is reserved and does not resolve; the result is a failure, not "another
  // computer".
  EXPECT_EQ(IsLocalHost("no-such-host.invalid"), HostCheck::Failed);
}

TEST(GetCltIP, AddressKeptWhenTheClientDoesNotResolveToIt) {
  ktr::net::WinsockSession sockets;
  ktr::montest::TestPort tp;
  SndMsgRec rec{};
  // The port keeps only this pointer, so the record has to outlive both calls.
  tp.port.MsgRec = &rec;
  CopyText(rec.Text(SndMsg::PrtClt), 256, u"localhost");
  char address[22] = "192.0.2.44";
  int wsa = 0;
  EXPECT_TRUE(GetCltIP(&tp.port, address, &wsa, nullptr, 1));
  EXPECT_STREQ(address, "192.0.2.44");
  CopyText(rec.Text(SndMsg::PrtClt), 256, u"no-such-host.invalid");
  // An unknown name fails and sets the socket error, yet the address again stays as it was.
  EXPECT_FALSE(GetCltIP(&tp.port, address, &wsa, nullptr, 1));
  EXPECT_NE(wsa, 0);
  EXPECT_STREQ(address, "192.0.2.44");
}

TEST(EnumPrinterInfo, ServerWithoutPrinterPartAndMissingPlaces) {
  // The 9s are markers that tell a written 0 from a place left alone.
  DWORD step = 9, error = 9;
  EXPECT_TRUE(EnumPrinterInfo(u"\\\\server", &step, &error).empty());
  EXPECT_EQ(step, 5u);
  EXPECT_EQ(error, 0u);
  step = 9;
  EXPECT_TRUE(EnumPrinterInfo(nullptr, &step, &error).empty());
  EXPECT_EQ(step, 9u);  // places untouched
}

}  // namespace
