// The monitor's working folders: base folder, monitor folder (with the
// cluster suffix), PCODE folder and port folders, and their access rights.
//
// The folders hold other users' print data, redirections and recovery files:
// only the monitor's own identity writes there. "Users access" gives every
// account read access (to read the logs) on folders the monitor made itself;
// it never adds write access and never touches a folder the monitor's
// identity does not own.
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

DWORD CreatePortFolders(const char16_t* name, const char16_t* address, DWORD* status, PortInfo* port);
DWORD RemovePortFolders(const char16_t* name, DWORD* status, PortInfo* port);
DWORD AppendClsFolder(char16_t* path, DWORD capacityBytes, const PortInfo* port);
int SetUsersAccess(const char16_t* folder);
int GetVolumeRoot(const char16_t* path, char16_t* root, DWORD* flags);

}  // namespace ktr::mon
