#include "mon-lib/folders.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>
#include <system_error>

#include "mon-lib/env.h"
#include "mon-lib/events.h"
#include "mon-lib/recovery.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"

namespace fs = std::filesystem;

namespace ktr::mon {
namespace {

constexpr std::size_t kMaxPath = 259;

// The fixed files of a port folder; each with its rotated twin.
constexpr std::u16string_view kPortFiles[] = {u"KTRTRC.LOG", u"KTRPACCT.LOG", u"KTRMSG.LOG", u"ChangedAddress",
                                              u"ZT4KPSPR.LOG"};

std::u16string Twin(std::u16string_view file) {
  std::size_t dot = file.find(u'.');
  return std::u16string(file.substr(0, dot)) + u".OLD";
}

bool FolderIsEmpty(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && fs::is_empty(p, ec) && !ec;
}

// The folders this process made: the only ones whose access it changes.
std::mutex g_createdMutex;
std::set<fs::path> g_created;

bool MadeByMonitor(const fs::path& p) {
  std::lock_guard lock(g_createdMutex);
  return g_created.count(p.lexically_normal()) != 0;
}

}  // namespace

bool IsSafeFileName(std::u16string_view name) {
  if (name.empty() || name == u"." || name.find(u"..") != std::u16string_view::npos) return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'\\' || c == u'/' || c == u':') return false;
  return true;
}

std::u16string SystemFolder() {
  char16_t buf[261] = {};
  if (!GetComponentPath(buf, sizeof buf)) return {};
  return std::u16string(TextOf(buf, 260));
}

std::u16string DefaultBaseFolder() { return SystemFolder() + u"\\KTRMON"; }

std::u16string BaseFolder(const PortInfo* port) {
  std::u16string_view spool = TextOf(port->Common().SpoolDir, 256);
  return spool.empty() ? DefaultBaseFolder() : std::u16string(spool);
}

std::u16string MonitorFolder(const PortInfo* port, std::u16string_view base) {
  std::u16string path(base);
  std::u16string_view cluster = TextOf(port->Common().ClusterServerName, 260);
  if (!port->IsLocal && !cluster.empty()) path += u"\\" + std::u16string(cluster) + u"_CLS";
  return path;
}
std::u16string MonitorFolder(const PortInfo* port) { return MonitorFolder(port, BaseFolder(port)); }
std::u16string PcodeFolder(const PortInfo* port) { return MonitorFolder(port) + u"\\PCODE"; }
std::u16string PortFolder(const PortInfo* port) {
  return MonitorFolder(port) + u"\\" + std::u16string(TextOf(port->PortName));
}

bool CreateFolder(std::u16string_view windowsPath) {
  if (windowsPath.empty() || windowsPath.size() > kMaxPath) return false;
  fs::path p = ktr::MapWindowsPath(windowsPath);
  if (p.empty()) return false;
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path q = p.lexically_normal(); !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  fs::create_directories(p, ec);
  if (!fs::is_directory(p, ec)) return false;
  std::lock_guard lock(g_createdMutex);
  for (const fs::path& q : missing) g_created.insert(q);
  return true;
}

bool InsideWorkingFolders(const PortInfo* port, std::u16string_view windowsPath) {
  fs::path file = ktr::MapWindowsPath(windowsPath).lexically_normal();
  for (const std::u16string& folder : {MonitorFolder(port), DefaultBaseFolder()}) {
    if (folder.empty()) continue;
    fs::path base = ktr::MapWindowsPath(folder).lexically_normal();
    if (base.empty() || file.empty()) continue;
    auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (b == base.end() && f != file.end()) return true;
  }
  return false;
}

bool GetVolumeRoot(const char16_t* path, char16_t* root, DWORD* flags) {
  if (!path || !root || !flags) return false;
  std::u16string_view p = TextOf(path);
  *flags = 0;
  std::size_t end = 0;
  auto isSep = [](char16_t c) { return c == u'\\' || c == u'/'; };
  if (p.size() >= 2 && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) && p[1] == u':') {
    if (p.size() > 2 && p[2] != u'\\') return false;
    end = 3;
  } else if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    std::size_t server = p.find(u'\\', 2);
    if (server == std::u16string_view::npos || server + 1 >= p.size()) return false;
    std::size_t share = p.find(u'\\', server + 1);
    std::size_t shareEnd = share == std::u16string_view::npos ? p.size() : share;
    std::u16string_view shareName = p.substr(server + 1, shareEnd - server - 1);
    while (!shareName.empty() && (shareName.back() == u' ' || shareName.back() == u'.')) shareName.remove_suffix(1);
    if (shareName.empty()) return false;
    std::u16string r(p.substr(0, server + 1));
    r += shareName;
    r += u'\\';
    end = shareEnd + (share == std::u16string_view::npos ? 0 : 1);
    *flags |= 2;
    std::u16string_view rest = p.substr(std::min(end, p.size()));
    if (rest.find_first_not_of(u"\\/. ") == std::u16string_view::npos) *flags |= 1;
    CopyText(root, 260, r);
    return true;
  } else {
    return false;
  }
  std::u16string r(p.substr(0, 2));
  r += u'\\';
  while (end < p.size() && (isSep(p[end]) || p[end] == u'.')) ++end;
  std::u16string_view rest = p.substr(std::min(end, p.size()));
  if (rest.find_first_not_of(u"\\/. ") == std::u16string_view::npos) *flags |= 1;
  CopyText(root, 260, r);
  return true;
}

DWORD SetUsersAccess(const char16_t* folder) {
  char16_t root[260];
  DWORD flags = 0;
  if (!GetVolumeRoot(folder, root, &flags)) return kNoVolumeRoot;
  fs::path p = ktr::MapWindowsPath(TextOf(folder));
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) return ktr::WinErrorFromErrno(ec.value());
  if (fs::is_directory(st) && (flags & 1)) return 0;  // the volume root itself
  // Read access for every account on what the monitor made; never write, and
  // never a change to what another identity owns.
  if (!MadeByMonitor(p)) return 0;
  const fs::perms read = fs::is_directory(st)
                             ? (fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec)
                             : (fs::perms::group_read | fs::perms::others_read);
  fs::permissions(p, read, fs::perm_options::add, ec);
  if (!ec) fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
  return ec ? ktr::WinErrorFromErrno(ec.value()) : 0;
}

bool AppendClsFolder(char16_t* path, DWORD capacityBytes, const PortInfo* port) {
  if (!path || !port) return false;
  std::u16string_view cluster = TextOf(port->Common().ClusterServerName, 260);
  if (port->IsLocal || cluster.empty()) return true;
  AppendText(path, capacityBytes, u"\\");
  std::u16string c(cluster);
  AppendText(path, capacityBytes, c.c_str());
  return AppendText(path, capacityBytes, u"_CLS") == ERROR_SUCCESS;
}

bool CreatePortFolders(const char16_t* name, const char16_t* address, PortInfo* port) {
  if (!name || !port || !IsSafeFileName(TextOf(name))) return false;
  std::u16string base = BaseFolder(port);
  if (base.empty()) return false;
  std::u16string monitor = MonitorFolder(port, base);
  if (!CreateFolder(monitor)) return false;
  const DWORD os = GetOsKind();
  if ((os & OsKindMask::NoUsersAccess) == 0) {
    if (const DWORD r = SetUsersAccess(monitor.c_str()); r != 0) {
      auto data = DetailRecord(0x21, 1, 1, 1, "SCP1", r);
      const char16_t* strings[3] = {kUnknown, kUnknown, kUnknown};
      DWORD err = 0;
      WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1001, 0, 3, 16, strings, data.data(), &err);
    }
  }
  if (!CreateFolder(monitor + u"\\" + std::u16string(TextOf(name)))) return false;
  if (!CreateFolder(monitor + u"\\PCODE")) return false;
  std::array<std::byte, 16> detail{};
  const bool ok = AddRecoveryPort(port, TextOf(port->Common().SpoolDir, 256).empty() ? base.c_str() : port->Common().SpoolDir,
                             address ? address : u"", detail.data());
  if (!ok) {
    std::memcpy(detail.data() + 8, "PCA1", 4);
    const char16_t* strings[3] = {kUnknown, kUnknown, kUnknown};
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, 16, strings, detail.data(), &err);
  }
  return ok;
}

bool RemovePortFolders(const char16_t* name, DWORD* status, PortInfo* port) {
  if (status) *status = 0;
  if (!name || !port) return false;
  if (TextOf(port->Common().SpoolDir, 256).empty())
    CopyText(port->Common().SpoolDir, 256, DefaultBaseFolder().substr(0, 255));
  std::u16string monitor = MonitorFolder(port, TextOf(port->Common().SpoolDir, 256));
  if (!IsSafeFileName(TextOf(name))) {
    if (status) *status = 8;
    return false;
  }
  std::u16string portFolder = monitor + u"\\" + std::u16string(TextOf(name));
  for (std::u16string_view file : kPortFiles) {
    ktr::DeleteSharedFile(ktr::MapWindowsPath(portFolder + u"\\" + std::u16string(file)));
    ktr::DeleteSharedFile(ktr::MapWindowsPath(portFolder + u"\\" + Twin(file)));
  }
  std::array<std::byte, 16> detail{};
  if (!RemoveRecoveryPort(port, port->Common().SpoolDir, port->Port().IPAddress, detail.data())) {
    std::memcpy(detail.data() + 8, "PCD1", 4);
    const char16_t* strings[3] = {kUnknown, kUnknown, kUnknown};
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, 16, strings, detail.data(), &err);
  }
  std::error_code ec;
  fs::path pcode = ktr::MapWindowsPath(monitor + u"\\PCODE");
  if (monitor.size() + 8 < 260 && FolderIsEmpty(pcode)) fs::remove(pcode, ec);
  fs::path folder = ktr::MapWindowsPath(portFolder);
  if (fs::exists(folder, ec)) {
    if (!FolderIsEmpty(folder) || !fs::remove(folder, ec)) {
      if (status) *status = 8;
      SetLastError(145);  // the folder is not empty
      return false;
    }
  }
  if (!port->IsLocal) {
    fs::path mon = ktr::MapWindowsPath(monitor);
    if (FolderIsEmpty(mon)) fs::remove(mon, ec);
  }
  return true;
}

}  // namespace ktr::mon
