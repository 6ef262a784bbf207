// The process's environment variables, as programs started from it get them.
#pragma once
#include "platform/base/types.h"

inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;

// Sets (or, with a null value, removes) a variable of this process; texts in
// code page 932, kept as UTF-8 as the host's programs read them. FALSE with
// ERROR_INVALID_PARAMETER for an empty name or one holding "=".
BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
// The length copied (terminator not counted) when the value fits in nSize
// characters, else the size the buffer needs; 0 with ERROR_ENVVAR_NOT_FOUND
// (203) when the variable is not set.
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
