// The recovery settings store: per printer address an ini file in the PCODE
// folder with the ports and monitors that use the printer and its printer
// code, every read-modify-write under the file's system-wide named mutex.
#pragma once
#include <cstddef>

#include "mon-lib/monitor.h"
#include "platform/ipc/named_mutex.h"

namespace ktr::mon {

struct RecoveryEntry {
  char16_t Path[260] = {};
  ktr::NamedMutex Mutex;
  char16_t Section[8] = {};
  DWORD Created = 0;
  ~RecoveryEntry();  // releases a held mutex
  bool Held = false;
};

// The longest wait for another holder of a recovery file (a holder that ended
// without releasing hands the mutex on at once).
inline constexpr DWORD kRecoveryMutexWaitMs = 30000;

// Opens the entry of `key`; with `create` false a missing file or entry is
// not made (result 0, error 2 in the detail record). Non-zero: the mutex is held.
int OpenRecoveryEntry(PortInfo* port, const char16_t* folder, const char16_t* key, RecoveryEntry* entry,
                      std::byte* detail, bool create);
int MakeRecoveryFileName(const char16_t* key, char16_t* name, std::byte* detail);
int CreateRecoveryEntry(const char16_t* path, DWORD section, const char16_t* key, const char16_t* monitorId,
                        std::byte* detail);
int ReadRecoveryIni(PortInfo* port, const char16_t* folder, const char16_t* key);
int WriteRecoveryIni(PortInfo* port, const char16_t* folder, const char16_t* key);
DWORD AddRecoveryPort(PortInfo* port, const char16_t* folder, const char16_t* key, std::byte* detail);
DWORD RemoveRecoveryPort(PortInfo* port, const char16_t* folder, const char16_t* key, std::byte* detail);
int RenameRecoveryMonitor(PortInfo* port, const char16_t* oldId, const char16_t* newId);

// The holder check: 0 when the holder that the printer's 84-byte
// information block names is this monitor or one that shares the printer.
int FindRecoveryEntry(PortInfo* port, const std::byte* printerInfo);

// The full path of the recovery file of `key` (empty when it does not fit).
std::u16string RecoveryFilePath(const PortInfo* port, const char16_t* folder, const char16_t* key);

}  // namespace ktr::mon
