#include "mon-lib/folders.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>
#include <system_error>

#include "mon-lib/env.h"
#include "mon-lib/events.h"
#include "mon-lib/recovery.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"
#include "platform/spooler/spoolclient.h"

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

// The modes of Users' full access (read, write and search for a folder), the
// inheritance of a folder's group to what is made in it, the restricted
// deletion of a shared folder, and the bits of every other account.
constexpr unsigned kUsersFullFolder = 0070;
constexpr unsigned kUsersFullFile = 0060;
constexpr unsigned kInheritGroup = 02000;
constexpr unsigned kRestrictedDeletion = 01000;
constexpr unsigned kOthersAll = 0007;

// A folder path and a name joined by one separator (a drive root ends in one).
std::u16string Below(std::u16string_view folder, std::u16string_view name) {
  std::u16string path(folder);
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  return path + u"\\" + std::u16string(name);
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
  if (!port->IsLocal && !cluster.empty()) path = Below(path, std::u16string(cluster) + u"_CLS");
  return path;
}
std::u16string MonitorFolder(const PortInfo* port) { return MonitorFolder(port, BaseFolder(port)); }
std::u16string PcodeFolder(const PortInfo* port) { return Below(MonitorFolder(port), u"PCODE"); }
std::u16string PortFolder(const PortInfo* port) { return Below(MonitorFolder(port), TextOf(port->PortName)); }

bool CreateFolder(std::u16string_view windowsPath) {
  if (windowsPath.empty() || windowsPath.size() > kMaxPath) return false;
  fs::path p = ktr::MapWindowsPath(windowsPath);
  if (p.empty()) return false;
  std::error_code ec;
  std::vector<fs::path> made;
  for (fs::path q = p.lexically_normal(); !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
    made.push_back(q);
    if (q == q.parent_path()) break;
  }
  fs::create_directories(p, ec);
  if (!fs::is_directory(p, ec)) return false;
  // A folder made inside a folder of the Users takes their full access, as
  // an inherited access entry would give it (the group itself comes with the
  // setgid bit; its modes do not).
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    ktr::FileAccess parent, folder;
    if (ktr::ReadFileAccess(it->parent_path(), parent) != 0 || ktr::ReadFileAccess(*it, folder) != 0) continue;
    const std::optional<unsigned> users = ktr::LookupUsersGroup();
    const unsigned inherited = kInheritGroup | kUsersFullFolder;
    if (users && parent.group == *users && (parent.mode & inherited) == inherited && folder.group == *users &&
        folder.owner == ktr::EffectiveUserId())
      ktr::WriteFileAccess(*it, folder.group, folder.mode | inherited | kRestrictedDeletion);
  }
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

bool IsBareDriveRoot(std::u16string_view p) {
  if (p.size() < 3 || !((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) || p[1] != u':')
    return false;
  return p.find_first_not_of(u'\\', 2) == std::u16string_view::npos;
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

DWORD GrantUsersFullAccess(const char16_t* path, DWORD inheritance) {
  if (!path) return ERROR_INVALID_PARAMETER;
  // The access list is changed as the spooler itself.
  ktr::spooler::PrinterSelfScope self;
  const fs::path p = ktr::MapWindowsPath(TextOf(path));
  ktr::FileAccess access;
  if (const DWORD e = ktr::ReadFileAccess(p, access); e != 0) return e;
  const std::optional<unsigned> users = ktr::LookupUsersGroup();
  if (!users) return 0;  // no Users on this host: nothing to grant
  const unsigned full = access.folder ? kUsersFullFolder : kUsersFullFile;
  const bool inherits = (inheritance & kInheritToObjects) != 0 && (inheritance & kInheritToFolders) != 0;
  const unsigned wanted = full | (access.folder && inherits ? kInheritGroup : 0);
  const bool usersEntry = access.group == *users;
  // Users reach a folder of another group through its bits for every
  // account: an entry, but never a full one.
  const bool throughOthers = !usersEntry && (access.mode & kOthersAll) != 0;
  if (usersEntry && (access.mode & wanted) == wanted) return 0;  // a full entry: nothing to do
  if (!usersEntry && !throughOthers) return 0;                     // no entry for Users: left as it is
  // Only what the monitor's own identity owns is changed; a folder of
  // another owner keeps its access. An identity outside the Users group
  // cannot give it a folder (the spooler's account is to be one of them).
  if (access.owner != ktr::EffectiveUserId() || !ktr::MayGiveGroup(*users)) return 0;
  // The merged entry grants Users full access; the restricted deletion of a
  // shared folder keeps them from removing or replacing files they do not own.
  const unsigned mode = access.mode | wanted | (access.folder ? kRestrictedDeletion : 0);
  return ktr::WriteFileAccess(p, *users, mode);
}

DWORD SetUsersAccess(const char16_t* folder) {
  char16_t root[260];
  DWORD flags = 0;
  if (!GetVolumeRoot(folder, root, &flags)) return kNoVolumeRoot;
  DWORD fsFlags = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &fsFlags, nullptr, 0)) return GetLastError();
  if (!(fsFlags & FILE_PERSISTENT_ACLS)) return 0;  // a volume that keeps no access
  const fs::path p = ktr::MapWindowsPath(TextOf(folder));
  ktr::FileAccess access;
  if (const DWORD e = ktr::ReadFileAccess(p, access); e != 0) return e;
  if (access.folder && (flags & 1)) return 0;  // the volume root itself
  return GrantUsersFullAccess(folder, access.folder ? kInheritToObjects | kInheritToFolders : kInheritOnly);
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
  // A drive root cannot be made (it is there or it is not): its failure is
  // taken, and the port's folders are made below it.
  if (!CreateFolder(monitor) && !IsBareDriveRoot(monitor)) return false;
  const DWORD os = GetOsKind();
  if ((os & OsKindMask::NoUsersAccess) == 0) {
    if (const DWORD r = SetUsersAccess(monitor.c_str()); r != 0) {
      auto data = DetailRecord(0x21, 1, 1, 1, "SCP1", r);
      const char16_t* strings[3] = {kUnknown, kUnknown, kUnknown};
      DWORD err = 0;
      WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1001, 0, 3, 16, strings, data.data(), &err);
    }
  }
  if (!CreateFolder(Below(monitor, TextOf(name)))) return false;
  if (!CreateFolder(Below(monitor, u"PCODE"))) return false;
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
  std::u16string portFolder = Below(monitor, TextOf(name));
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
  fs::path pcode = ktr::MapWindowsPath(Below(monitor, u"PCODE"));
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
