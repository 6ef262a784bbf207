// ktrportui: adds, configures or deletes a port as the print user interface
// does. It asks the port's monitor, through the spooler daemon, for the name
// of its user-interface library ("MonitorUI"), loads that library from the
// install folder and calls the library's AddPortUI, ConfigurePortUI or
// DeletePortUI.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/usage.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spoolclient.h"

namespace {

constexpr ktr::Usage kUsage(
    "ktrportui",
    "usage: ktrportui add <monitor name> [--server <server>]\n"
    "       ktrportui configure <port name> [--server <server>]\n"
    "       ktrportui delete <port name> [--server <server>]\n"
    "Asks the monitor, through the spooler daemon, for its user-interface library (\"MonitorUI\"),\n"
    "loads it from the install folder and calls its AddPortUI, ConfigurePortUI or DeletePortUI,\n"
    "as the print user interface does: add and configure show the port's property sheet.\n"
    "add prints the new port's name. Exit: 0 done; 1 failed or cancelled (the Windows error on\n"
    "standard error); 2 a wrong command line.\n");

int Failed(const char* what, DWORD error) {
  std::fprintf(stderr, "ktrportui: %s: error %u\n", what, static_cast<unsigned>(error));
  return 1;
}

// The install folder as a Windows path (the install key's "Directory").
bool InstallFolder(std::u16string& folder) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  char16_t buf[261] = {};
  DWORD type = 0, size = sizeof buf - sizeof buf[0];
  const bool ok = RegQueryValueExW(key, u"Directory", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
                      ERROR_SUCCESS &&
                  type == REG_SZ;
  RegCloseKey(key);
  folder.assign(buf, std::char_traits<char16_t>::length(buf));
  return ok && ktr::IsAbsoluteWindowsPath(folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  if (argc < 3) return kUsage.Bad("needs an action and a name");
  const std::string_view action = argv[1];
  if (action != "add" && action != "configure" && action != "delete") return kUsage.Bad("unknown action", action);
  const std::u16string name = ktr::Utf8ToWide(argv[2]);
  std::u16string server;
  bool hasServer = false;
  for (int i = 3; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--server" && i + 1 < argc) {
      server = ktr::Utf8ToWide(argv[++i]);
      hasServer = true;
    } else {
      return kUsage.Bad("unknown argument", argv[i]);
    }
  }
  // The monitor's user-interface library, by its own answer.
  std::u16string open = hasServer ? server + u"\\" : u"";
  open += action == "add" ? u",XcvMonitor " : u",XcvPort ";
  open += name;
  HANDLE xcv = nullptr;
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
  if (!OpenPrinterW(open.data(), &xcv, &defaults)) return Failed("the monitor cannot be reached", GetLastError());
  char16_t library[130] = {};
  DWORD needed = 0, status = 0;
  const BOOL asked = XcvDataW(xcv, u"MonitorUI", nullptr, 0, reinterpret_cast<BYTE*>(library),
                              sizeof library - sizeof library[0], &needed, &status);
  const DWORD askError = GetLastError();
  ClosePrinter(xcv);
  if (!asked) return Failed("MonitorUI", askError);
  if (status != 0) return Failed("MonitorUI", status);
  const std::u16string_view file(library, std::char_traits<char16_t>::length(library));
  // The monitor names a file of the install folder, never a path of its own.
  if (file.empty() || file.find_first_of(u"\\/:") != std::u16string_view::npos || file == u"." || file == u"..")
    return Failed("MonitorUI names no library of the install folder", ERROR_BAD_PATHNAME);
  std::u16string folder;
  if (!InstallFolder(folder)) return Failed("the install folder is not set", ERROR_PATH_NOT_FOUND);
  std::u16string path = folder;
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  path += file;
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return Failed(ktr::WideToUtf8(path).c_str(), GetLastError());
  auto init = reinterpret_cast<PFN_InitializePrintMonitorUI>(GetProcAddress(module, kInitializePrintMonitorUIName));
  if (!init) return Failed(kInitializePrintMonitorUIName, GetLastError());
  PMONITORUI ui = init();
  if (!ui || ui->dwMonitorUISize < sizeof(MONITORUI)) return Failed(kInitializePrintMonitorUIName, ERROR_INVALID_DATA);
  const char16_t* serverArg = hasServer ? server.c_str() : nullptr;
  BOOL ok = FALSE;
  if (action == "add") {
    char16_t* added = nullptr;
    ok = ui->pfnAddPortUI(serverArg, nullptr, name.c_str(), &added);
    if (ok && added) {
      std::printf("%s\n", ktr::WideToUtf8(added).c_str());
      std::free(added);
    }
  } else if (action == "configure") {
    ok = ui->pfnConfigurePortUI(serverArg, nullptr, name.c_str());
  } else {
    ok = ui->pfnDeletePortUI(serverArg, nullptr, name.c_str());
  }
  const DWORD error = GetLastError();
  // The library stays loaded to the end: the Qt libraries it brought are
  // not made to be unloaded under a running process.
  if (!ok) return Failed(action.data(), error);
  return 0;
}
