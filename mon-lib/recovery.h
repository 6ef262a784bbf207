// The recovery settings store: per printer address an ini file in the PCODE
// folder with the ports and monitors that use the printer and its printer
// code, every read-modify-write under the file's system-wide named mutex.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "mon-lib/monitor.h"
#include "platform/ipc/named_mutex.h"

namespace ktr::mon {

struct RecoveryEntry {
  char16_t Path[260] = {};
  ktr::NamedMutex Mutex;
  char16_t Section[8] = {};
  bool Created = false;  // the entry was made by this opening
  ~RecoveryEntry();      // releases a held mutex
  bool Held = false;
};

// The longest wait for another holder of a recovery file (a holder that ended
// without releasing hands the mutex on at once).
inline constexpr DWORD kRecoveryMutexWaitMs = 30000;

// Opens the entry of `key` and holds the file's mutex; with `create` false a
// missing file or entry is not made. False with the 16-byte detail record
// (location, error; error 2 when the entry does not exist) in `detail`.
bool OpenRecoveryEntry(PortInfo* port, const char16_t* folder, const char16_t* key, RecoveryEntry* entry,
                       std::byte* detail, bool create);
// The file name of `key`'s entry (the SHA-1 of its UTF-16 text in hex and
// ".ini") into `name` (260 units); false when it does not fit.
bool MakeRecoveryFileName(const char16_t* key, char16_t* name, std::byte* detail);
// Writes a new counted entry into section `section` of the file at `path`;
// false (the section removed again, the step in `detail`) when a write failed.
bool CreateRecoveryEntry(const char16_t* path, DWORD section, const char16_t* key, const char16_t* monitorId,
                         std::byte* detail);
// The printer code of `key`'s entry into the port's PrinterCode; false when
// it could not be read (a missing entry is not reported).
bool ReadRecoveryIni(PortInfo* port, const char16_t* folder, const char16_t* key);
// The port's PrinterCode into `key`'s entry; false after its event.
bool WriteRecoveryIni(PortInfo* port, const char16_t* folder, const char16_t* key);
// The same at a job's end, saved by a thread of the process's own so that
// the job leaves the queue without waiting for the disk: the port's form is
// taken now, and every later opening of the file in this process waits for
// the save first. False (after its event) only when the entry's path cannot
// be made; a failed save is reported by its own event 1001 when it runs.
bool WriteRecoveryIniLater(PortInfo* port, const char16_t* folder, const char16_t* key);
// Waits until the saves of WriteRecoveryIniLater are all written.
void WaitRecoverySaves();
// Counts the port (and its monitor) in `key`'s entry, made when missing;
// false with the detail record.
bool AddRecoveryPort(PortInfo* port, const char16_t* folder, const char16_t* key, std::byte* detail);
// Counts the port out; the entry goes with its last port and the file with
// its last entry. True also when there was nothing to count out.
bool RemoveRecoveryPort(PortInfo* port, const char16_t* folder, const char16_t* key, std::byte* detail);
// Moves one count of the port's entry from the monitor id `oldId` to `newId`;
// false after its event.
bool RenameRecoveryMonitor(PortInfo* port, const char16_t* oldId, const char16_t* newId);

// The holder check: true when the holder that the printer's 84-byte
// information block names is this monitor or one that shares the printer
// (the port may go on), false otherwise.
bool FindRecoveryEntry(PortInfo* port, const std::byte* printerInfo);

// The name of the system-wide mutex of the recovery file at `path`.
std::string RecoveryMutexName(std::u16string_view path);

// The full path of the recovery file of `key` (empty when it does not fit).
std::u16string RecoveryFilePath(const PortInfo* port, const char16_t* folder, const char16_t* key);

}  // namespace ktr::mon
