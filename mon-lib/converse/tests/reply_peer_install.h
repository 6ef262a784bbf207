// Installs the stand-in sender (ktrconv_reply_peer) under every sender and
// cancel program name in the install folder of the test's system root (the
// one the product's set-up named, else "C:\PEER"), and scripts its replies.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_root.h"

namespace ktr::convtest {

// `replies`: a comma list of reply codes, the last one repeating; with
// `overwrite` false a list the test set before is kept. The list starts
// again from its beginning.
inline void InstallReplyPeer(const char* replies, bool overwrite = true) {
  std::u16string folder;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    char16_t value[260] = {};
    DWORD type = 0, size = sizeof value - sizeof(char16_t);
    if (RegQueryValueExW(key, u"Directory", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
      folder = value;
    if (folder.empty()) {
      folder = u"C:\\PEER";
      RegSetValueExW(key, u"Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     static_cast<DWORD>((folder.size() + 1) * 2));
    }
    RegCloseKey(key);
  }
  const std::filesystem::path dir = ktr::MapWindowsPath(std::u16string_view(folder));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path peer = ktr::testing::BinDir().parent_path() / "tests" / "ktrconv_reply_peer";
  for (const char* name : {"ktrsndsv", "ktrsndwa", "ktrsndmg", "ktrcanwa", "ktrcanmg"})
    if (!std::filesystem::exists(dir / name, ec)) std::filesystem::create_symlink(peer, dir / name, ec);
  setenv("KTR_CONVPEER_REPLIES", replies, overwrite ? 1 : 0);
  std::filesystem::remove(ktr::SystemRoot() / "convpeer.count", ec);
  std::filesystem::remove(ktr::SystemRoot() / "convpeer.posted", ec);
  std::filesystem::remove(ktr::SystemRoot() / "convpeer.cancel.pid", ec);
}

}  // namespace ktr::convtest
