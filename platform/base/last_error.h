// The thread's last error, as the system's functions report failures.
// One instance per thread in a process: it lives in this shared library.
#pragma once
#include "platform/base/types.h"

void SetLastError(DWORD code);
DWORD GetLastError();

namespace ktr {
// Maps an errno value to the Windows error number the system expects.
DWORD WinErrorFromErrno(int err);
// Sets the last error from errno (or from the given value) and returns it.
DWORD SetLastErrorFromErrno(int err);
}  // namespace ktr
