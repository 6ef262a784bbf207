// The monitor's working folders: base folder, monitor folder (with the
// cluster suffix), PCODE folder and port folders, and their access rights.
//
// "Users access" gives the host's Users group (ktr::LookupUsersGroup) full
// access to a working folder, so that the users who print (the senders they
// run write their message logs there) can write where the monitor lets them:
// the folder gets that group, read, write and search for it, and the setgid
// bit, so that what is made in it keeps the group. A folder whose group is
// Users with those bits is left alone; one of another group that gives
// every account nothing has no entry for Users and is left alone too; one
// that gives every account some access (Users reach it so) is changed.
// Only what the monitor's own identity owns is changed, and a changed
// folder also gets the restricted deletion bit, so that no user removes or
// replaces a file another account made there.
#pragma once
#include <string>
#include <string_view>

#include "mon-lib/monitor.h"

namespace ktr::mon {

// A name that may become one component of a file path: not empty, no
// separators, no "..", no ":" and no control characters.
bool IsSafeFileName(std::u16string_view name);

// The system folder ("ComponentPath" on this OS class; empty when unreadable)
// and the default base folder (system folder + "\KTRMON").
std::u16string SystemFolder();
std::u16string DefaultBaseFolder();
// The port's base folder (SpoolDir, else the default base folder).
std::u16string BaseFolder(const PortInfo* port);
// Base folder plus the cluster suffix when it applies.
std::u16string MonitorFolder(const PortInfo* port, std::u16string_view base);
std::u16string MonitorFolder(const PortInfo* port);
std::u16string PcodeFolder(const PortInfo* port);
std::u16string PortFolder(const PortInfo* port);

// Creates a folder (and its parents); true when it exists afterwards.
bool CreateFolder(std::u16string_view windowsPath);
// Whether the path lies inside one of the port's working folders.
bool InsideWorkingFolders(const PortInfo* port, std::u16string_view windowsPath);

// Creates the monitor, port and PCODE folders of port `name` and counts the
// port in the recovery store under `address`; true when both are done.
bool CreatePortFolders(const char16_t* name, const char16_t* address, PortInfo* port);
// Deletes the port's files and removes its folder (and an empty PCODE or
// cluster folder) and its recovery count; true when the port folder is gone,
// false with *status 8 and the last error when it could not be removed.
bool RemovePortFolders(const char16_t* name, DWORD* status, PortInfo* port);
// Appends the cluster suffix ("\<ClusterServerName>_CLS") when the port has
// one; true when it fitted or none was needed.
bool AppendClsFolder(char16_t* path, DWORD capacityBytes, const PortInfo* port);
// The inheritance flags of an access entry: to the files made in a folder,
// to its folders; a file's entry (the Part's 4).
inline constexpr DWORD kInheritToObjects = 0x1;
inline constexpr DWORD kInheritToFolders = 0x2;
inline constexpr DWORD kInheritOnly = 0x4;
// Gives Users full access to a file or folder as the spooler itself: 0 when
// done or nothing had to be done, or the Windows error.
DWORD GrantUsersFullAccess(const char16_t* path, DWORD inheritance);
// Whether a path is a bare drive root: a letter, a colon, a backslash and
// nothing but further backslashes.
bool IsBareDriveRoot(std::u16string_view path);
// What SetUsersAccess answers for a path without a drive or UNC root: the
// word -1 as the events carry it.
inline constexpr DWORD kNoVolumeRoot = 0xFFFFFFFF;
// Users access to a working folder: nothing on a volume that keeps no
// access (FAT) and for the volume root itself; 0 when done or nothing had to
// be done, kNoVolumeRoot, or the Windows error.
DWORD SetUsersAccess(const char16_t* folder);
// The drive or UNC root of `path` into `root` (260 units) with the root
// flags (1 the path is the root itself, 2 a UNC root); false without a root.
bool GetVolumeRoot(const char16_t* path, char16_t* root, DWORD* flags);

}  // namespace ktr::mon
