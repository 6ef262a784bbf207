// Asks the system to stay awake (or lets it sleep again) through the kernel's
// SetThreadExecutionState, looked up by name when it is needed; an OS class
// word with any of the bits 0x31 (systems without it) skips the call, and so
// does a kernel that does not offer it.
#pragma once
#include "mon-lib/jobstate_bits.h"
#include "platform/base/module.h"
#include "platform/base/system.h"

namespace ktr::mon {

inline constexpr EXECUTION_STATE kKeepAwake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;  // 0x80000001
inline constexpr EXECUTION_STATE kMaySleep = ES_CONTINUOUS;                        // 0x80000000

inline void SetExecutionStateByName(DWORD osKind, EXECUTION_STATE state) {
  if (osKind & OsKindMask::NoExecutionState) return;
  HMODULE kernel = GetModuleHandleW(u"kernel32.dll");
  if (!kernel) return;
  using SetStateFn = EXECUTION_STATE (*)(EXECUTION_STATE);
  if (auto set = reinterpret_cast<SetStateFn>(GetProcAddress(kernel, "SetThreadExecutionState"))) set(state);
}

}  // namespace ktr::mon
