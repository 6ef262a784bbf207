// ktrsetup: makes a system root usable. It creates the install folder inside
// the root, links into it every program and shared library of the folder
// ktrsetup itself was built into (links that are only run and loaded
// through: no writer of the system follows a link), writes the install key
// that the system's programs read to find that folder, and puts in place
// what an installed system holds besides its programs (install_data.h): the
// data files of the install folder (message texts, button names, error maps)
// with the product key that names their folder, the monitors' product
// settings, the message service's settings key and the registration of the
// port monitors.
//
//   ktrsetup [--dir <Windows folder>] [--version <text>] [--update <text>] [--outside]
//
// --dir      the install folder as the system names it (default "C:\KTR")
// --version  the "VersionLevel" text (default "V05L10")
// --update   the "UpdateLevel" text (default "00")
// --outside  also install the stand-ins of the other products the system
//            binds when they are present (built into <program folder>/outside)
//            where the system looks for them: the document manager's libraries
//            in C:\Windows\System32 and its spool\prtprocs\w32x86; the status
//            notice library and the printed-log library in their products'
//            folders below C:\Program Files\Halvern, with the registry values
//            that name them; the print-status service library, the message
//            manager's library, base process and dialog program and the cancel
//            programs in the install folder
//
// Run again, it replaces its links and keys but keeps what a site has made
// its own: data files that exist, settings values that are set, monitors
// that are registered.
//
// Exit status: 0 done, 1 a step failed, 2 bad arguments.
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "outside/install.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/error_text.h"
#include "platform/base/fileshare.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/base/usage.h"
#include "platform/registry/registry.h"
#include "platform/spooler/monitor_host.h"
#include "setup/install_data.h"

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

constexpr ktr::Usage kUsage(
    "ktrsetup",
    "usage: ktrsetup [--dir <Windows folder>] [--version <text>] [--update <text>] [--outside]\n"
    "Makes the system root ($KTR_ROOT) usable: the install folder (default \"C:\\KTR\") with links to the\n"
    "built programs, the install key \"VersionLevel\" (default V05L10) and \"UpdateLevel\" (default 00),\n"
    "the data files, product keys and monitor registration of an installed system; --outside also\n"
    "installs the stand-ins of the other products. Run again, it keeps what a site has changed.\n");

// 0 when the options are good, else the exit status of a wrong command line
// (the bad argument named).
int Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--outside") {
      options.outside = true;
      continue;
    }
    if (arg != "--dir" && arg != "--version" && arg != "--update") return kUsage.Bad("unknown argument", arg);
    if (i + 1 >= argc) return kUsage.Bad("a value is missing after", arg);
    if (arg == "--dir") options.directory = argv[++i];
    else if (arg == "--version") options.versionLevel = argv[++i];
    else options.updateLevel = argv[++i];
  }
  return 0;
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
    std::cerr << "ktrsetup: cannot create the install key: error " << ktr::DescribeError(static_cast<DWORD>(rc)) << "\n";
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
      std::cerr << "ktrsetup: cannot write \"" << s.name << "\": error " << ktr::DescribeError(static_cast<DWORD>(s.rc)) << "\n";
      ok = false;
    }
  }
  return ok;
}

// An open key that closes itself.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

std::string Utf8(std::u16string_view text) { return ktr::WideToUtf8(text); }

// The data files of the install folder, in the encoding their readers
// expect; a file that exists is a site's and is kept.
bool WriteDataFiles(const fs::path& install) {
  bool ok = true;
  int written = 0;
  for (const ktr::setup::DataFile& file : ktr::setup::DataFiles()) {
    const fs::path path = install / file.name;
    std::error_code ec;
    if (fs::exists(path, ec)) continue;
    fs::create_directories(path.parent_path(), ec);
    const std::u16string wide = ktr::Utf8ToWide(file.text);
    BOOL lossy = FALSE;
    const int size =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
    std::string ansi(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size <= 0 || lossy ||
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(), size, nullptr,
                            nullptr) != size) {
      std::cerr << "ktrsetup: the text of " << file.name << " does not fit code page 932\n";
      ok = false;
      continue;
    }
    std::string bytes;
    for (char c : ansi) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
    // Written beside and renamed into place, so that a reader never sees half
    // a file; through the system's writer, which follows no link.
    const fs::path partial = install / (file.name + ".~setup");
    {
      ktr::SharedFile out;
      DWORD done = 0;
      DWORD rc = out.Open(partial, GENERIC_WRITE, 0, CREATE_ALWAYS);
      if (rc == ERROR_SUCCESS) rc = out.Write(std::as_bytes(std::span(bytes.data(), bytes.size())), done);
      if (rc != ERROR_SUCCESS) {
        std::cerr << "ktrsetup: cannot write " << partial << ": " << ktr::DescribeError(rc) << "\n";
        ok = false;
        continue;
      }
    }
    fs::rename(partial, path, ec);
    if (ec) {
      std::cerr << "ktrsetup: cannot write " << path << ": " << ec.message() << "\n";
      fs::remove(partial, ec);
      ok = false;
      continue;
    }
    ++written;
  }
  std::cout << "wrote " << written << " data files into " << install.string() << "\n";
  return ok;
}

LSTATUS CreateKey(std::u16string_view path, Key& key) {
  const std::u16string p(path);
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         key.out(), nullptr);
}

LSTATUS SetDword(HKEY key, std::u16string_view name, DWORD value) {
  const std::u16string n(name);
  return RegSetValueExW(key, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

bool ValueExists(HKEY key, std::u16string_view name) {
  const std::u16string n(name);
  return RegQueryValueExW(key, n.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool Report(LSTATUS rc, const std::string& what) {
  if (rc == ERROR_SUCCESS) return true;
  std::cerr << "ktrsetup: cannot write " << what << ": error " << ktr::DescribeError(static_cast<DWORD>(rc)) << "\n";
  return false;
}

// The values that name the install folder, the product settings (a value
// that is set is kept) and the keys of an installed system.
bool WriteProductKeys(const Options& options) {
  bool ok = true;
  for (const ktr::setup::FolderValue& v : ktr::setup::FolderValues()) {
    Key key;
    if (!Report(CreateKey(v.key, key), Utf8(v.key))) {
      ok = false;
      continue;
    }
    const std::u16string name(v.name);
    const std::string value = v.file.empty() ? options.directory : options.directory + "\\" + Utf8(v.file);
    ok &= Report(SetText(key.get(), name.c_str(), value), Utf8(v.name));
  }
  for (const ktr::setup::DwordValue& v : ktr::setup::DefaultValues()) {
    Key key;
    if (!Report(CreateKey(v.key, key), Utf8(v.key))) {
      ok = false;
      continue;
    }
    if (!ValueExists(key.get(), v.name)) ok &= Report(SetDword(key.get(), v.name, v.value), Utf8(v.name));
  }
  for (std::u16string_view path : ktr::setup::InstalledKeys()) {
    Key key;
    ok &= Report(CreateKey(path, key), Utf8(path));
  }
  return ok;
}

// Registers the port monitors of this build with the spooler, as their
// installer does. A fresh installation has no printer codes of an older
// version to carry over, which the monitor's "PcodeFileVer" records. A
// monitor that is registered already is left as it is.
bool RegisterMonitors(const fs::path& binDir) {
  bool ok = true;
  for (const ktr::setup::MonitorRegistration& m : ktr::setup::Monitors()) {
    std::error_code ec;
    if (!fs::exists(binDir / m.builtFile, ec)) continue;
    const std::u16string path = std::u16string(ktr::spooler::kMonitorsKey) + u"\\" + std::u16string(m.name);
    {
      Key existing;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, existing.out()) == ERROR_SUCCESS) continue;
    }
    Key monitor, common;
    if (!Report(CreateKey(path, monitor), Utf8(path)) ||
        !Report(CreateKey(path + u"\\Common", common), Utf8(path) + "\\Common")) {
      ok = false;
      continue;
    }
    ok &= Report(SetDword(common.get(), u"PcodeFileVer", 1), "\"PcodeFileVer\"");
    const std::u16string library(m.library);
    ok &= Report(RegSetValueExW(monitor.get(), ktr::spooler::kDriverValue, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(library.c_str()),
                                static_cast<DWORD>((library.size() + 1) * sizeof(char16_t))),
                 "\"Driver\"");
    std::cout << "registered the port monitor \"" << Utf8(m.name) << "\" (" << Utf8(m.library) << ")\n";
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  Options options;
  if (const int bad = Parse(argc, argv, options)) return bad;
  // The install folder must be an absolute Windows folder, which the system
  // builds its program and file names on ("<folder>\ktrsndwa.exe").
  if (!ktr::IsAbsoluteWindowsPath(options.directory))
    return kUsage.Bad("not a folder on a drive (\"C:\\KTR\")", options.directory);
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
  if (!WriteDataFiles(install) || !WriteProductKeys(options) || !RegisterMonitors(self.parent_path())) return 1;
  std::cout << "system root " << ktr::SystemRoot().string() << ": install folder \"" << options.directory
            << "\" is " << install.string() << "\n";
  return 0;
}
