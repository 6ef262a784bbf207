// The platform's mailslots as the KLOR_ functions use them; results are 0
// or the Win32 error.
#pragma once
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "platform/base/types.h"

namespace zt4kslot {

DWORD OsCreate(LPCSTR name, DWORD readTimeout, bool anyAccess, HANDLE* handle);
DWORD OsOpen(LPCSTR name, HANDLE* handle);  // 2 when no mailslot of the name exists
DWORD OsClose(HANDLE handle);
DWORD OsRead(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD bytesRead, KLOR_SENDER* sender);
DWORD OsWrite(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written);
DWORD OsReaderPresent(HANDLE handle);
DWORD OsGetInfo(HANDLE handle, LPDWORD maxMessageSize, LPDWORD nextSize, LPDWORD count, LPDWORD readTimeout);
DWORD OsSetInfo(HANDLE handle, DWORD readTimeout);

}  // namespace zt4kslot
