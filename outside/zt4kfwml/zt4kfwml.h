// The firewall helper Zt4kfwml as the settings sheet calls it: the
// exception record both ends use, and the entries (C, native pointers).
// Each entry gives non-zero for success and leaves the error words in the
// record otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

namespace ktr::fw {

struct FwRecord {
  char displayName[32];     // ANSI
  std::uint32_t port;
  char name[260];           // ANSI: the exception's name
  std::int16_t state;       // -1 for a new exception
  std::uint16_t reserved;
  std::uint32_t protocol;   // 6: TCP
  std::uint32_t isNew;      // 1 for a new exception
  std::uint32_t block;      // a block the library allocated for the record (its handle; 0: none)
  std::uint32_t detail1;
  std::uint32_t detail2;
  std::uint32_t error;      // an HRESULT
};
static_assert(sizeof(FwRecord) == 324);
static_assert(offsetof(FwRecord, port) == 32 && offsetof(FwRecord, name) == 36 && offsetof(FwRecord, state) == 296 &&
              offsetof(FwRecord, protocol) == 300 && offsetof(FwRecord, isNew) == 304 &&
              offsetof(FwRecord, block) == 308 && offsetof(FwRecord, detail1) == 312 &&
              offsetof(FwRecord, detail2) == 316 && offsetof(FwRecord, error) == 320);

inline constexpr std::uint32_t kNoInterface = 0x80004002;   // E_NOINTERFACE
inline constexpr std::uint32_t kNotRegistered = 0x80040154; // REGDB_E_CLASSNOTREG
inline constexpr std::uint32_t kNoService = 0x800706D9;     // no endpoint: the firewall service is not running
inline constexpr std::uint32_t kNotFound = 0x80070002;      // no exception matches
inline constexpr std::uint32_t kProtocolTcp = 6;

extern "C" {
using KlorFwInitializeFn = int (*)(HANDLE* session, FwRecord* record);
using KlorFwRecordFn = int (*)(HANDLE session, FwRecord* record);  // Get, Add, Set, Delete
using KlorFwDialogFn = int (*)(void* parent, HANDLE session, FwRecord* record);
using KlorFwCleanupFn = int (*)(HANDLE session);
}

}  // namespace ktr::fw
