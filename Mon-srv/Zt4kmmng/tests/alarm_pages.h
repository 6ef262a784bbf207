// The web alarm component as an installation leaves it ("ComponentPath" of
// the service's component key and the three pages below it), without which
// the message service does not start: for the tests that start the service
// in a root that ktrsetup did not make.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include "Mon-srv/Zt4kmmng/svc_alarm.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace zt4k::testing {

inline bool InstallAlarmPages(const std::string& folder = "C:\\KTR") {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kComponentKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const LONG rc = RegSetValueExA(key, "ComponentPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>(folder.size() + 1));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return false;
  const std::filesystem::path pages = ktr::MapWindowsPath(folder + "\\alarmer");
  std::error_code ec;
  std::filesystem::create_directories(pages, ec);
  std::ofstream(pages / "default.js", std::ios::binary) << "var SERVERPORT = \"9929\";\n";
  for (const char* page : {"default.htm", "default2.htm"})
    std::ofstream(pages / page, std::ios::binary) << "<param name=\"serverPort\" VALUE=\"9929\">\n";
  return std::filesystem::exists(pages / "default2.htm");
}

}  // namespace zt4k::testing
