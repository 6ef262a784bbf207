/*
 * Copies a component's setup folder into a new folder under the Windows folder's TEMP, starts
 * setup.exe from that copy and marks the copy for deletion at the next restart. RunLauncher parses
 * the options and hands them to a Launcher, whose Run makes its checks before it creates anything
 * on disk. A step that fails goes through Launcher::Fail, which reports by box or result file and
 * then removes the folders this run made. Paths are held as UTF-8 Windows paths, turned into the
 * ANSI code page for the "A" calls and mapped to host paths for std::filesystem.
 */
#include "UNINST/UninstKTR/uninst.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/base/codepage.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"
#include "platform/base/time.h"
#include "platform/base/uuid.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/registry/pending_moves.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/session/session.h"
#include "platform/sync/sync.h"

namespace tlwuninst {
namespace fs = std::filesystem;

namespace {

constexpr LSTATUS kLockFailed = 167;  // ERROR_LOCK_FAILED

// Callers take 0 as success, so an error of a category that cannot be translated through errno
// becomes ERROR_ACCESS_DENIED.
DWORD ErrorOf(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? ktr::WinErrorFromErrno(ec.value())
             : ERROR_ACCESS_DENIED;
}

bool StartsWithDot(const fs::path& p) {
  const std::string name = p.filename().string();
  return !name.empty() && name[0] == '.';
}

// An option's path: present, and at most kMaxOptionPath characters in the
// program's code page.
bool TakePath(std::span<const std::string> args, size_t& i, std::optional<std::string>& slot) {
  // An option that is the last argument has no path, and i stays where it is.
  if (i + 1 >= args.size()) return false;
  // Moving i past the path keeps ParseOptions from reading it as an option: in "-f1 -s", "-s" is
  // the path and silent stays false.
  const std::string& path = args[++i];
  // The size is taken after conversion, so a character of two bytes in the code page counts as
  // two. A refused path leaves the slot as it was.
  if (path.empty() || ktr::Utf8ToAnsi(path).size() > kMaxOptionPath) return false;
  slot = path;
  return true;
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

// Parsing goes on after a bad option, because a later "-s", "-f2" or "MsgDsp" still decides how
// that error is reported. When an option is repeated, the last good path wins, but paramError
// stays set.
Options ParseOptions(std::span<const std::string> args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-SMS") {
      o.sms = true;
    } else if (a == "-s") {
      o.silent = true;
    } else if (a == "MsgDsp") {
      o.msgDsp = true;
    } else if (a == "-f1") {
      if (!TakePath(args, i, o.f1)) o.paramError = true;
    } else if (a == "-f2") {
      if (!TakePath(args, i, o.f2)) o.paramError = true;
    }
  }
  return o;
}

std::string ResultFileText(const Failure& f) {
  // Message M at location 162 with error 0 gives "Message=M(162:0)". A message that holds a line
  // end itself, such as kTextSystemError, runs over two lines of the file.
  std::string text = "[ResponseResult]\nResultCode=-1\nDetailCode=-1\nMessage=" + f.message + "(" +
                     std::to_string(f.location) + ":" + std::to_string(f.error) + ")\n";
  std::string out;
  for (char c : text) {
    // Done while the text is still UTF-8, where a '\n' byte cannot be part of a longer character.
    if (c == '\n') out += '\r';
    out += c;
  }
  return ktr::Utf8ToAnsi(out);
}

void ReportUninstallError(const Options& options, const Failure& failure, BoxPresenter& boxes) {
  if (!options.silent) {
    boxes.ErrorBox(failure.message);
    return;
  }
  if (!options.f2) {
    if (options.msgDsp) boxes.ErrorBox(kTextBadOptions);
    return;
  }
  const fs::path path = ktr::MapWindowsPath(*options.f2);
  // Binary mode leaves the "\r\n" from ResultFileText as it is, and an existing file is emptied. A
  // path that maps to nothing is handled like a failed open.
  std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
  if (!file) {
    if (options.msgDsp) boxes.ErrorBox(kTextResultOpen);
    return;
  }
  const std::string text = ResultFileText(failure);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered text may reach the disk only here, so a full disk can show up in fclose alone. The
  // file is closed even when the write fell short.
  const bool closed = std::fclose(file) == 0;
  if ((!written || !closed) && options.msgDsp) boxes.ErrorBox(kTextResultWrite);
}

namespace {

// Calls visit(entry, its own status) for each entry of the folder, a link
// seen as the link; the first error (of the walk or of visit) ends it.
template <typename Visit>
DWORD ForEachEntry(const fs::path& folder, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ErrorOf(ec);
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is picked up by the return after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return ErrorOf(ec);
    if (const DWORD rc = visit(it->path(), st)) return rc;
  }
  return ec ? ErrorOf(ec) : 0;
}

// Decides whether to descend. It needs a status from symlink_status, in which a link to a folder
// has the type of a link.
bool IsRealFolder(const fs::file_status& st) { return fs::is_directory(st) && !fs::is_symlink(st); }

}  // namespace

// The target folder must exist already. The first error stops the copy and leaves what was copied
// so far, which Launcher::Fail clears away. Entries that are neither link, folder nor regular file
// are passed over without an error.
DWORD CopyFolderTree(const fs::path& source, const fs::path& target) {
  return ForEachEntry(source, [&](const fs::path& from, const fs::file_status& st) -> DWORD {
    std::error_code ec;
    const fs::path to = target / from.filename();
    if (fs::is_symlink(st)) {
      // The link itself, never what it points at.
      if (fs::exists(fs::symlink_status(to, ec))) fs::remove(to, ec);
      fs::copy_symlink(from, to, ec);
    } else if (fs::is_directory(st)) {
      // Applies to folders alone: a regular file whose name begins with "." is copied.
      if (StartsWithDot(from)) return 0;
      const fs::file_status there = fs::symlink_status(to, ec);
      // Going on through a link here would put the copies in the folder it points at.
      if (fs::is_symlink(there)) return ERROR_ACCESS_DENIED;
      if (!fs::exists(there)) fs::create_directory(to, ec);
      if (ec) return ErrorOf(ec);
      return CopyFolderTree(from, to);
    } else if (fs::is_regular_file(st)) {
      // Overwriting would write through a link into its target, so the link is taken away first.
      if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to, ec);
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    }
    return ec ? ErrorOf(ec) : 0;
  });
}

// Empties the folder but leaves the folder itself to the caller. Contents go before their
// subfolder, since fs::remove takes a folder only when it is empty.
DWORD DeleteFolderTree(const fs::path& folder) {
  return ForEachEntry(folder, [](const fs::path& p, const fs::file_status& st) -> DWORD {
    if (IsRealFolder(st)) {
      if (StartsWithDot(p)) return 0;
      if (const DWORD rc = DeleteFolderTree(p)) return rc;
    }
    std::error_code ec;
    fs::remove(p, ec);  // a link goes as the link
    return ec ? ErrorOf(ec) : 0;
  });
}

// Walks the mapped host path but builds each name as a Windows path, which MoveFileExA needs.
// Children are marked before their folder because a folder is deleted at restart only if it is
// empty by then. The top folder is left for the caller to mark.
DWORD ScheduleTreeDeletion(const std::string& windowsFolder) {
  return ForEachEntry(ktr::MapWindowsPath(windowsFolder), [&](const fs::path& p, const fs::file_status& st) -> DWORD {
    const std::string child = windowsFolder + "\\" + p.filename().string();
    if (IsRealFolder(st)) {
      if (StartsWithDot(p)) return 0;
      if (const DWORD rc = ScheduleTreeDeletion(child)) return rc;
    }
    return MoveFileExA(ktr::Utf8ToAnsi(child).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? 0 : GetLastError();
  });
}

DWORD CreateWorkFolder(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec)) || fs::is_symlink(fs::symlink_status(folder, ec)))
    return ERROR_ALREADY_EXISTS;
  // create_directory answers false for a name that appeared meanwhile: a
  // folder someone else made is never taken over.
  if (!fs::create_directory(folder, ec)) return ec ? ErrorOf(ec) : ERROR_ALREADY_EXISTS;
  // If the rights cannot be set, the folder is removed right here: Run has not set createdWork_
  // yet, so Fail would leave it behind.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    const DWORD rc = ErrorOf(ec);
    fs::remove(folder, ec);
    return rc;
  }
  return 0;
}

// With "-s" and "-f2 C:\r.log" the line is the program's path followed by LFile="C:\r.log" -s
// -f2"C:\r.log". The result path is given twice, and no blank stands between "-f1" or "-f2" and
// its quoted path. "MsgDsp" is not passed on.
std::string BuildSetupCommandLine(const std::string& setupWindowsPath, const Options& o) {
  std::string line = setupWindowsPath;
  if (o.f2) line += " LFile=" + Quoted(*o.f2);
  if (o.sms) line += " -SMS";
  if (o.silent) line += " -s";
  if (o.f1) line += " -f1" + Quoted(*o.f1);
  if (o.f2) line += " -f2" + Quoted(*o.f2);
  return line;
}

std::string UniqueWorkFolderName() {
  UUID uuid{};
  UuidCreate(&uuid);
  std::string text = ktr::UuidToString(uuid);
  std::erase(text, '-');
  return std::string(kWorkFolderName) + "_" + text;
}

namespace {

// Reads the component folder (ANSI text, at most 520 bytes), retrying while
// the registry is locked or busy.
LSTATUS QueryRegValueRetry(HKEY key, const char* name, std::string& value) {
  LSTATUS rc = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // One zeroed byte more than the call may fill keeps the text terminated even when the stored
    // value has no end mark.
    char buffer[521] = {};
    // Set anew for each attempt, because the call overwrites the size.
    DWORD size = 520, type = 0;
    rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (rc == ERROR_SUCCESS) {
      value.assign(buffer, ::strnlen(buffer, size));
      return rc;
    }
    // Other errors return at once, among them a value longer than 520 bytes. Lock and busy errors
    // are tried ten times, 50 ms apart, so the wait is about half a second at most.
    if (rc != kLockFailed && rc != ERROR_BUSY) return rc;
    Sleep(50);
  }
  return rc;
}

// A missing key and a missing value both come back as ERROR_FILE_NOT_FOUND, which Run reports as a
// missing component.
LSTATUS GetRegValue(std::string& componentAnsi) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kComponentKey, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = QueryRegValueRetry(key, kComponentValue, componentAnsi);
  RegCloseKey(key);
  return rc;
}

using GetDiskSpaceExFn = int (*)(const char* root);

// The run after the options: each step's failure, or the started setup.
class Launcher {
 public:
  Launcher(const Options& options, BoxPresenter& boxes, const LauncherHooks& hooks)
      : o_(options), boxes_(boxes), hooks_(hooks) {}

  int Run() {
    OSVERSIONINFOW version{};
    // GetVersionExW fails unless the structure's size is filled in first.
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(&version)) return Fail(kTextSystemError, 149, GetLastError());
    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) return Fail(kTextNotNt, 156, version.dwPlatformId);
    if (!ktr::session::IsAdministrator()) return Fail(kTextNotAdmin, 162, 0);
    if (!CheckSingleInstance()) return Fail(kTextRunning, 169, 0);

    std::string componentAnsi;
    if (const LSTATUS rc = GetRegValue(componentAnsi); rc != ERROR_SUCCESS)
      return rc == ERROR_FILE_NOT_FOUND ? Fail(kTextNoComponent, 181, 2) : Fail(kTextSystemError, 185, rc);
    std::string component = ktr::AnsiToUtf8(componentAnsi);
    // File names are appended with their own backslash later, so "C:\X\" becomes "C:\X" here.
    if (!component.empty() && component.back() == '\\') component.pop_back();

    char windows[261] = {};
    const UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    // With too small a buffer the call returns the size it needs and sets no error, so that case
    // gets an error number of its own.
    if (n == 0 || n >= sizeof windows) return Fail(kTextSystemError, 200, n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    std::string workBase = ktr::AnsiToUtf8(windows);
    // "C:\WINDOWS" gives "C:\WINDOWS\TEMP"; a Windows folder at the drive's root, "C:\", gives
    // "C:\TEMP".
    if (workBase.empty() || workBase.back() != '\\') workBase += '\\';
    workBase += "TEMP";
    workBaseDir_ = ktr::MapWindowsPath(workBase);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(workBaseDir_, ec))) {
      if (!fs::create_directory(workBaseDir_, ec)) return Fail(kTextSystemError, 222, ec ? ErrorOf(ec) : ERROR_ALREADY_EXISTS);
      // Lets Fail and the restart marks touch a TEMP folder only when this run made it.
      createdBase_ = true;
    }

    // CheckFreeSpace has already reported its failure through Fail, so its result is passed on
    // without a second report.
    if (const int rc = CheckFreeSpace(component, workBase); rc != 0) return rc;
    // No installer's window can be open here: there are no other programs'
    // windows on this host to look for.

    fs::current_path(ktr::MapWindowsPath(std::string_view("\\")), ec);

    const std::string work = workBase + "\\" + (hooks_.workFolderName ? hooks_.workFolderName() : UniqueWorkFolderName());
    workDir_ = ktr::MapWindowsPath(work);
    if (const DWORD rc = CreateWorkFolder(workDir_)) return Fail(kTextSystemError, 293, rc);
    // Set only after the folder was made: a refused name belongs to someone else, and Fail must
    // not empty it.
    createdWork_ = true;
    const std::string workAnsi = ktr::Utf8ToAnsi(work);
    // Changes this process's own environment, before the start, so that a child inheriting it puts
    // its temporary files in the work folder.
    if (!SetEnvironmentVariableA("TEMP", workAnsi.c_str()) || !SetEnvironmentVariableA("TMP", workAnsi.c_str()))
      return Fail(kTextSystemError, 305, GetLastError());
    if (const DWORD rc = CopyFolderTree(ktr::MapWindowsPath(component), workDir_)) return Fail(kTextSystemError, 317, rc);

    const std::string setup = work + "\\setup.exe";
    const std::string commandLine = BuildSetupCommandLine(setup, o_);

    // Must follow the copy, since it marks what it finds in the folder at that moment. The order
    // runs from the inside out: contents, work folder, then TEMP. A mark that fails does not stop
    // the run.
    ScheduleTreeDeletion(work);
    MoveFileExA(workAnsi.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    if (createdBase_) MoveFileExA(ktr::Utf8ToAnsi(workBase).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);

    // Without "-SMS" the run ends as soon as setup.exe has started. With it the run waits for the
    // end, but the setup's own exit code is not looked at.
    if (const DWORD rc = StartSetup(o_.sms, commandLine)) return Fail(kTextSystemError, 380, rc);
    return kExitStarted;
  }

 private:
  bool CheckSingleInstance() {
    instance_ = ktr::FileMapping::Create(kSingleInstanceName, 1024);
    // Only a failed creation with ERROR_ALREADY_EXISTS counts as another run; if the mapping fails
    // for another reason, this run goes on.
    return instance_.Valid() || GetLastError() != ERROR_ALREADY_EXISTS;
  }

  int CheckFreeSpace(const std::string& component, const std::string& workBase) {
    const std::string library = ktr::Utf8ToAnsi(component + "\\diskfree.dll");
    HMODULE module = LoadLibraryA(library.c_str());
    if (!module) return Fail(kTextSystemError, 238, GetLastError());
    auto getSpace = reinterpret_cast<GetDiskSpaceExFn>(GetProcAddress(module, "GetDiskSpaceEx"));
    if (!getSpace) {
      // Read before FreeLibrary, which may change the last error.
      const DWORD error = GetLastError();
      FreeLibrary(module);
      return Fail(kTextSystemError, 238, error);
    }
    // "C:\WINDOWS\TEMP" gives "C:\". This relies on the path starting with a drive letter and a
    // colon.
    const std::string root = workBase.substr(0, 2) + "\\";
    // Clears what an earlier call left, so that the number reported with a result of -1 comes from
    // this query.
    SetLastError(0);
    const int free = getSpace(ktr::Utf8ToAnsi(root).c_str());
    const DWORD error = GetLastError();
    FreeLibrary(module);
    if (free == -1) return Fail(kTextSystemError, 251, error);
    // A missing file or entry gives 0, which sets no lower limit. With 150 needed and 100 free,
    // the run ends with kTextNoSpace.
    const UINT needed = GetPrivateProfileIntA("Startup", "FreeDiskSpace", 0,
                                              ktr::Utf8ToAnsi(component + "\\setup.ini").c_str());
    if (static_cast<UINT>(free) < needed) return Fail(kTextNoSpace, 266, 0);
    return 0;
  }

  // The command line is split as a Windows program splits its own.
  DWORD StartSetup(bool wait, const std::string& commandLine) {
    std::vector<std::string> argv = ktr::service::SplitCommandLine(commandLine);
    if (argv.empty()) return ERROR_INVALID_PARAMETER;
    const fs::path program = ktr::ProgramPath(argv.front());
    if (program.empty()) return ERROR_FILE_NOT_FOUND;
    // Splitting drops the quotes, so -f2"C:\a b.log" reaches the setup as the single argument
    // -f2C:\a b.log.
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    ktr::Process process = ktr::Process::Start(program, rest);
    // A last error of 0 would read as success in Run, so a nonzero number takes its place; the
    // wait below does the same.
    if (!process.Valid()) return GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND;
    if (wait && process.Wait(INFINITE) != WAIT_OBJECT_0) return GetLastError() ? GetLastError() : ERROR_INVALID_HANDLE;
    return 0;
  }

  // Returns kExitFailed so that a step can end the run with "return Fail(...)". Folders are
  // removed from the inside out, and errors in the removal are dropped because the failure has
  // been reported by then.
  int Fail(const char* message, int location, DWORD error) {
    ReportUninstallError(o_, Failure{message, location, error}, boxes_);
    std::error_code ec;
    if (createdWork_) {
      DeleteFolderTree(workDir_);
      fs::remove(workDir_, ec);
    }
    if (createdBase_) fs::remove(workBaseDir_, ec);  // only when nothing else is in it
    return kExitFailed;
  }

  // References, not copies: the options, presenter and hooks must outlive the Launcher.
  const Options& o_;
  BoxPresenter& boxes_;
  const LauncherHooks& hooks_;
  ktr::FileMapping instance_;  // kept for the program's life
  fs::path workBaseDir_, workDir_;
  bool createdBase_ = false, createdWork_ = false;
};

}  // namespace

int RunLauncher(std::span<const std::string> args, BoxPresenter& boxes, const LauncherHooks& hooks) {
  const Options options = ParseOptions(args);
  // Checked before a Launcher exists, so nothing has to be undone. With "-s" and an "-f2" that
  // lacks its path there is no result file to write, and the error shows only with "MsgDsp".
  if (options.paramError) {
    ReportUninstallError(options, Failure{kTextBadOptions, 142, 0}, boxes);
    return kExitFailed;
  }
  Launcher launcher(options, boxes, hooks);
  return launcher.Run();
}

}  // namespace tlwuninst
