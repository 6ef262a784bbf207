// What the settings sheet's tests share: boxes recorded with a scripted
// answer, and registry values set and read.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmenv/menv_boxes.h"
#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/Zt4kmenv/menv_settings.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_root.h"

namespace zt4kmenv::testutil {

// One call to RecordedBoxes::Show. The member order matters, because Show fills the record by
// position with a braced list.
struct Shown {
  std::string title;
  BoxIcon icon;
  BoxButtons buttons;
  std::string text;
};

// Replaces the real boxes in a test: Show blocks on nothing, records what it was given and takes
// its answer from the front of `answers`, one for each box. A test queues its answers in the order
// in which it expects the boxes.
class RecordedBoxes : public Boxes {
 public:
  BoxAnswer Show(const std::string& title, BoxIcon icon, BoxButtons buttons, const std::string& text) override {
    shown.push_back({title, icon, buttons, text});
    if (!answers.empty()) {
      const BoxAnswer a = answers.front();
      answers.pop_front();
      return a;
    }
    // With the queue empty, a yes/no box is answered Yes and other boxes Ok, so a test scripts
    // only the answers that differ.
    return buttons == BoxButtons::YesNo ? BoxAnswer::Yes : BoxAnswer::Ok;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const Shown& s : shown) t.push_back(s.text);
    return t;
  }
  std::vector<Shown> shown;
  std::deque<BoxAnswer> answers;
};

// Creates the key if it is missing. A failed ASSERT leaves only this helper, not the calling test,
// which goes on unless it checks for a fatal failure itself.
inline void SetDword(const char* keyPath, const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Empty when the key or the value is missing, and also when the data is longer than four bytes,
// since the query then fails instead of cutting it.
inline std::optional<DWORD> GetDword(const char* keyPath, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD value = 0, type = 0, size = 4;
  const LSTATUS rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// The service control tool; its exit code (9999: it did not end).
inline DWORD ServiceTool(const std::vector<std::string>& args) {
  // A tool that could not be started also gives 9999, so a caller comparing with 0 sees both
  // failures.
  auto p = ktr::Process::Start(ktr::testing::BinDir() / "ktrsc", args);
  if (!p.Valid() || p.Wait(60000) != 0) return 9999;
  return p.ExitCode();
}

// The message service program under the service control, on a port of the
// system's choice, with its log folder.
inline void CreateMessageService(const char* serviceName) {
  SetDword(kServiceKey, "PortNumber", 0);
  const std::string logPath = "C:\\KTR\\SvcLog";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // REG_SZ data counts its terminating null: the 13 characters of this path are stored as 14
  // bytes.
  RegSetValueExA(key, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(logPath.c_str()),
                 static_cast<DWORD>(logPath.size() + 1));
  RegCloseKey(key);
  // The settings, the log folder and the pages are put in place before the service is created, so
  // that a later start finds them.
  std::filesystem::create_directories(ktr::MapWindowsPath(logPath));
  ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
  ASSERT_EQ(ServiceTool({"create", serviceName, (ktr::testing::BinDir() / "Zt4kmmng").string()}), 0u);
}

}  // namespace zt4kmenv::testutil
