// What the tests of the spooler's command share: the test monitor "MonT"
// with its port "T1", registered before the daemon starts.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "platform/registry/registry.h"
#include "platform/spooler/monitor_host.h"

namespace ktr::spooler::testing {

inline void RegisterTestMonitor() {
  HKEY key = nullptr;
  std::u16string path = std::u16string(kMonitorsKey) + u"\\MonT";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  std::u16string name = u"MonT";
  ASSERT_EQ(RegSetValueExW(key, u"TestName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()), 10), 0);
  HKEY port = nullptr;
  ASSERT_EQ(RegCreateKeyExW(key, u"Ports\\T1", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &port, nullptr), 0);
  RegCloseKey(port);
  RegCloseKey(key);
}

}  // namespace ktr::spooler::testing
