// Stand-in for the message manager's base process TLBASE.EXE: while it runs,
// the manager counts as running. It keeps the manager's mapping VC8SSTMMF
// with the manager's folder and does nothing else.
//
//   TLBASE [<manager folder>]
//
// The folder (a Windows path) is the argument, else the setting "Folder" of
// [TLBASE] in <root>/outside/TLBASE.ini, else the system's install folder;
// it is kept ending in "\". The process ends when the file TLBASE.stop
// appears in the outside folder, or after "LifeMs" (default 600000).
//
// Log lines: "TLBASE  start  <folder>  <process id>", "TLBASE  end".
// Exit: 0, 1 when the mapping cannot be made (another base process runs).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "outside/common/standin.h"
#include "outside/msgmgr/msgmgr.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/usage.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace fs = std::filesystem;

namespace {

constexpr char kProgram[] = "TLBASE";

std::string InstallFolder() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char buffer[521] = {};
  DWORD type = 0, size = 520;
  const LSTATUS rc = RegQueryValueExA(key, ktr::kInstallDirectoryValue, nullptr, &type,
                                      reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(buffer) : std::string();
}

}  // namespace

constexpr ktr::Usage kUsage("TLBASE",
                            "usage: TLBASE [<manager folder>]\n"
                            "Stand-in of the message manager's base process: keeps the mapping VC8SSTMMF with "
                            "the manager's folder\nuntil <root>/outside/TLBASE.stop appears (or LifeMs). Exit 1 "
                            "when another base process runs.\n");

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  if (argc > 2) return kUsage.Bad("takes one folder, not also", argv[2]);
  std::string folder = argc > 1 ? ktr::Utf8ToAnsi(argv[1]) : ktr::outside::SettingAnsi(kProgram, "Folder");
  if (folder.empty()) folder = InstallFolder();
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  if (folder.size() >= ktr::msgmgr::kMappingFolderSize) folder.resize(ktr::AnsiCutLength(folder, ktr::msgmgr::kMappingFolderSize - 1));

  ktr::FileMapping mapping = ktr::FileMapping::Create(ktr::msgmgr::kMappingName, ktr::msgmgr::kMappingSize);
  if (!mapping.Valid()) {
    ktr::outside::LogCall(kProgram, {"TLBASE", "mapping", std::to_string(GetLastError())});
    return 1;
  }
  {
    ktr::MappedView view = mapping.Map(ktr::MapAccess::Write);
    if (!view.Valid()) return 1;
    std::memcpy(view.Data().data(), folder.data(), folder.size());
  }
  ktr::outside::LogCall(kProgram, {"TLBASE", "start", ktr::AnsiToUtf8(folder), std::to_string(GetCurrentProcessId())});

  const fs::path stop = ktr::outside::Folder() / "TLBASE.stop";
  const auto life = std::chrono::milliseconds(ktr::outside::SettingInt(kProgram, "LifeMs", 600000));
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  while (!fs::exists(stop, ec) && std::chrono::steady_clock::now() - start < life)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ktr::outside::LogCall(kProgram, {"TLBASE", "end"});
  return 0;
}
