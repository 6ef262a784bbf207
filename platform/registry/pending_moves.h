// Files and folders to delete at the next restart of the machine, kept
// where Windows keeps them: the REG_MULTI_SZ value
// "PendingFileRenameOperations" of HKLM
// "SYSTEM\CurrentControlSet\Control\Session Manager", a pair of texts for
// each: "\??\" and the path, then an empty target. Nothing here restarts the
// machine or carries the list out; the list is what a program asked for.
#pragma once
#include <string>
#include <vector>

#include "platform/base/types.h"

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;

// Only the deletion at restart is served: lpNewFileName null and
// MOVEFILE_DELAY_UNTIL_REBOOT. Any other move fails with
// ERROR_CALL_NOT_IMPLEMENTED. The path (code page 932) must exist (else 2).
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);

namespace ktr {
inline constexpr char kSessionManagerKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr char kPendingMovesValue[] = "PendingFileRenameOperations";
// The paths marked for deletion at restart, in the order they were marked
// (UTF-8, the Windows paths as given, without "\??\").
std::vector<std::string> PendingDeletions();
}  // namespace ktr
