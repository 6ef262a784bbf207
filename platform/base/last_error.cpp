/*
 * Keeps one last-error code per thread and turns errno values into the Windows codes stored there,
 * so a failure in one thread never overwrites another's.
 */
#include "platform/base/last_error.h"

#include <cerrno>

#include "platform/base/error.h"

namespace {
thread_local DWORD t_lastError = 0;
}

void SetLastError(DWORD code) { t_lastError = code; }
DWORD GetLastError() { return t_lastError; }

namespace ktr {

// Pure mapping that leaves the last error untouched; several errno values share a code, so it
// cannot be reversed.
DWORD WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EBUSY: return ERROR_BUSY;
    case ENAMETOOLONG: return ERROR_INVALID_PARAMETER;
    // Any unlisted errno lands here, even from a read: EIO gives ERROR_CANTWRITE.
    default: return ERROR_CANTWRITE;
  }
}

// An err of 0 stores ERROR_SUCCESS, clearing an earlier error.
DWORD SetLastErrorFromErrno(int err) {
  DWORD code = WinErrorFromErrno(err);
  SetLastError(code);
  return code;
}

}  // namespace ktr
