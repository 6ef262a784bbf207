// ktrsetup: makes a system root usable. It creates the install folder inside
// the root, links into it every program and shared library of the folder
// ktrsetup itself was built into, and writes the install key that the
// system's programs read to find that folder.
//
//   ktrsetup [--dir <Windows folder>] [--version <text>] [--update <text>] [--outside]
//
// --dir      the install folder as the system names it (default "C:\KTR")
// --version  the "VersionLevel" text (default "V05L10")
// --update   the "UpdateLevel" text (default "00")
// --outside  also install the stand-ins of the other products the system
//            binds when they are present (built into <program folder>/outside)
//            where the system looks for them: the document manager's libraries
//            in C:\Windows\System32 and its spool\prtprocs\w32x86; the message
//            manager's library, base process and dialog program and the cancel
//            programs in the install folder
//
// Exit status: 0 done, 1 a step failed, 2 bad arguments.
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "outside/install.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDefaultVersionLevel[] = "V05L10";
constexpr char kDefaultUpdateLevel[] = "00";

struct Options {
  std::string directory = ktr::kDefaultInstallDirectory;
  std::string versionLevel = kDefaultVersionLevel;
  std::string updateLevel = kDefaultUpdateLevel;
  bool outside = false;
};

void Usage() {
  std::cerr << "usage: ktrsetup [--dir <Windows folder>] [--version <text>] [--update <text>] [--outside]\n";
}

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--outside") {
      options.outside = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (arg == "--dir") options.directory = argv[++i];
    else if (arg == "--version") options.versionLevel = argv[++i];
    else if (arg == "--update") options.updateLevel = argv[++i];
    else return false;
  }
  return true;
}

// The install folder must be a drive-rooted Windows folder, which the system
// builds its file names on ("<folder>\ktrbtnnm.ini").
bool IsDriveRooted(std::string_view dir) {
  return dir.size() >= 3 && ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z')) &&
         dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
}

// Programs (executable files) and shared libraries.
bool IsDeliverable(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;
  std::string name = entry.path().filename().string();
  if (name.ends_with(".so") || name.find(".so.") != std::string::npos) return true;
  auto perms = entry.status(ec).permissions();
  return (perms & fs::perms::owner_exec) != fs::perms::none;
}

// Links every deliverable of binDir into install; links from an earlier run
// are replaced, files of another origin are left alone. Returns false on failure.
bool LinkPrograms(const fs::path& binDir, const fs::path& install) {
  std::error_code ec;
  if (fs::equivalent(binDir, install, ec)) return true;
  int linked = 0;
  for (const auto& entry : fs::directory_iterator(binDir, ec)) {
    if (!IsDeliverable(entry)) continue;
    fs::path link = install / entry.path().filename();
    std::error_code lec;
    auto status = fs::symlink_status(link, lec);
    if (fs::exists(status)) {
      if (!fs::is_symlink(status)) {
        std::cerr << "ktrsetup: kept " << link << ": not a link made by set-up\n";
        continue;
      }
      fs::remove(link, lec);
    }
    fs::create_symlink(entry.path(), link, lec);
    if (lec) {
      std::cerr << "ktrsetup: cannot link " << link << ": " << lec.message() << "\n";
      return false;
    }
    ++linked;
  }
  if (ec) {
    std::cerr << "ktrsetup: cannot read " << binDir << ": " << ec.message() << "\n";
    return false;
  }
  std::cout << "linked " << linked << " programs and libraries into " << install.string() << "\n";
  return true;
}

// Links the stand-ins of the other products into their folders; links
// from an earlier run are replaced, files of another origin are kept.
bool PlaceOutside(const fs::path& binDir, const fs::path& install) {
  for (const ktr::outside::StandInPlace& place : ktr::outside::StandIns()) {
    const fs::path built = binDir / "outside" / place.file;
    std::error_code ec;
    if (!fs::is_regular_file(built, ec)) {
      std::cerr << "ktrsetup: " << built << " is not built\n";
      return false;
    }
    if (!ktr::outside::PlaceStandIn(binDir, place, install, ec)) {
      std::cerr << "ktrsetup: cannot link " << place.file << " into \"" << place.folder << "\": " << ec.message()
                << "\n";
      return false;
    }
  }
  std::cout << "linked the other products' stand-ins into the system folder and the install folder\n";
  return true;
}

LSTATUS SetText(HKEY key, const char16_t* name, std::string_view utf8) {
  std::u16string value = ktr::Utf8ToWide(utf8);
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

bool WriteInstallKey(const Options& options) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_WRITE, nullptr, &key, nullptr);
  if (rc != 0) {
    std::cerr << "ktrsetup: cannot create the install key: error " << rc << "\n";
    return false;
  }
  // A fresh installation, not an update from an older version.
  const DWORD updateFromOldVer = 0;
  struct Step {
    const char* name;
    LSTATUS rc;
  };
  const Step steps[] = {
      {ktr::kInstallDirectoryValue, SetText(key, u"Directory", options.directory)},
      {ktr::kInstallVersionLevelValue, SetText(key, u"VersionLevel", options.versionLevel)},
      {ktr::kInstallUpdateLevelValue, SetText(key, u"UpdateLevel", options.updateLevel)},
      {ktr::kInstallUpdateFromOldVerValue,
       RegSetValueExW(key, u"UpdateFromOldVer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&updateFromOldVer),
                      sizeof updateFromOldVer)},
  };
  RegCloseKey(key);
  bool ok = true;
  for (const Step& s : steps) {
    if (s.rc != 0) {
      std::cerr << "ktrsetup: cannot write \"" << s.name << "\": error " << s.rc << "\n";
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options) || !IsDriveRooted(options.directory)) {
    Usage();
    return 2;
  }
  fs::path install = ktr::InstallDirFrom(options.directory);
  if (install.empty()) {
    std::cerr << "ktrsetup: the folder \"" << options.directory << "\" leaves its drive\n";
    return 2;
  }
  std::error_code ec;
  fs::create_directories(install, ec);
  if (ec) {
    std::cerr << "ktrsetup: cannot create " << install << ": " << ec.message() << "\n";
    return 1;
  }
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "ktrsetup: cannot find its own folder: " << ec.message() << "\n";
    return 1;
  }
  if (!LinkPrograms(self.parent_path(), install)) return 1;
  if (options.outside && !PlaceOutside(self.parent_path(), install)) return 1;
  if (!WriteInstallKey(options)) return 1;
  std::cout << "system root " << ktr::SystemRoot().string() << ": install folder \"" << options.directory
            << "\" is " << install.string() << "\n";
  return 0;
}
