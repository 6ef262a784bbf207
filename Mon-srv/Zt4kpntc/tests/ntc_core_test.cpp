// The sessions' connection settings: the address families read from the
// message client's key, and the order in which a host's addresses are tried.
#include <gtest/gtest.h>

#include <vector>

#include "Mon-srv/Zt4kpntc/ntc_session.h"
#include "platform/base/error.h"
#include "platform/registry/registry.h"

namespace ktr::ntc {
namespace {

constexpr int kV4 = 2, kV6 = 23;

// The expected values are indices into the families list. With no fixed family the preferred one
// moves to the front and each family keeps its own order, so IPv4 first gives 0, 2, 1, 3. A fixed
// family leaves even this mixed list unsorted and unfiltered.
TEST(NtcConnect, AddressesAreTriedByTheFamilySettings) {
  const std::vector<int> families = {kV4, kV6, kV4, kV6};
  const struct {
    const char* what;
    FamilySettings settings;
    std::vector<std::size_t> order;
  } cases[] = {{"any family: IPv4 first", {0, false}, {0, 2, 1, 3}},
               {"any family, IPv6 priority: IPv6 first", {0, true}, {1, 3, 0, 2}},
               {"IPv4 only: as they come", {kV4, false}, {0, 1, 2, 3}},
               {"IPv6 with priority: as they come", {kV6, true}, {0, 1, 2, 3}}};
  for (const auto& c : cases) EXPECT_EQ(ConnectOrder(families, c.settings), c.order) << c.what;
}

TEST(NtcConnect, TheFamilySettingsComeFromTheMessageClientsKey) {
  // This has to come before the key is created below, since it checks the default.
  EXPECT_EQ(ReadFamilySettings().family, 0) << "no key";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\C0A4\\ZT4KPMSG", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  auto set = [&](const char* name, DWORD v) {
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  };
  // Values outside the known ones fall back: family 5 reads as 0, any family, and a priority of 2
  // does not count as set.
  const struct {
    DWORD family;
    DWORD priority;
    int expectedFamily;
    bool expectedV6First;
  } cases[] = {{23, 1, 23, true}, {2, 0, 2, false}, {5, 1, 0, true}, {0, 2, 0, false}};
  for (const auto& c : cases) {
    set("address_family", c.family);
    set("IPv6_priority", c.priority);
    const FamilySettings s = ReadFamilySettings();
    EXPECT_EQ(s.family, c.expectedFamily) << c.family;
    EXPECT_EQ(s.ipv6First, c.expectedV6First) << c.priority;
  }
  // The key and its last values, 0 and 2, stay in the registry after the test.
  RegCloseKey(key);
}

}  // namespace
}  // namespace ktr::ntc
