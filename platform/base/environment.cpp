/*
 * Keeps variables in the C library's environment as UTF-8, converting names and values from code
 * page 932 on the way in and values back on the way out.
 */
#include "platform/base/environment.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"

BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
  if (!lpName || !*lpName || std::strchr(lpName, '=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string name = ktr::AnsiToUtf8(lpName);
  const int rc = lpValue ? ::setenv(name.c_str(), ktr::AnsiToUtf8(lpValue).c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) {
    ktr::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  const char* value = lpName ? std::getenv(ktr::AnsiToUtf8(lpName).c_str()) : nullptr;
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::string ansi = ktr::Utf8ToAnsi(value);
  // The value "abc" gives 3 with room for 4 characters; with room for 3 it gives 4 and leaves the
  // buffer untouched. No last error is set then.
  if (!lpBuffer || ansi.size() + 1 > nSize) return static_cast<DWORD>(ansi.size() + 1);
  std::memcpy(lpBuffer, ansi.c_str(), ansi.size() + 1);
  return static_cast<DWORD>(ansi.size());
}
