// What the settings sheet's tests share: boxes recorded with a scripted
// answer, and registry values set and read.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmenv/menv_boxes.h"
#include "Mon-srv/Zt4kmenv/menv_settings.h"
#include "platform/base/error.h"
#include "platform/registry/registry.h"

namespace zt4kmenv::testutil {

struct Shown {
  std::string title;
  BoxIcon icon;
  BoxButtons buttons;
  std::string text;
};

class RecordedBoxes : public Boxes {
 public:
  BoxAnswer Show(const std::string& title, BoxIcon icon, BoxButtons buttons, const std::string& text) override {
    shown.push_back({title, icon, buttons, text});
    if (!answers.empty()) {
      const BoxAnswer a = answers.front();
      answers.pop_front();
      return a;
    }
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

inline void SetDword(const char* keyPath, const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
  RegCloseKey(key);
}

inline std::optional<DWORD> GetDword(const char* keyPath, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD value = 0, type = 0, size = 4;
  const LSTATUS rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return value;
}

}  // namespace zt4kmenv::testutil
