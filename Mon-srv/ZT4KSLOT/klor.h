// The mailslot functions of the messaging programs (library ZT4KSLOT). Every
// function returns 0 or a Win32 error number; results come back through the
// out-arguments. A mailslot has one reader (its creator) and any number of
// writers; each write is one message.
#pragma once
#include "Mon-srv/ZT4KSLOT/globalmem.h"
#include "platform/base/types.h"
#include "platform/ipc/mailslot.h"

#if defined(ZT4KSLOT_BUILD)
#define ZT4KSLOT_API __attribute__((visibility("default")))
#else
#define ZT4KSLOT_API
#endif

extern "C" {

// Creates the mailslot (no size limit, the given read time-out) readable by
// its creator and writable by the creator's account.
ZT4KSLOT_API DWORD KLOR_CreateMailslot(LPCSTR name, DWORD readTimeout, HANDLE* handle);
// The same, but writable by every account.
ZT4KSLOT_API DWORD KLOR_CreateMailslot_AllowAnyAccess(LPCSTR name, DWORD readTimeout, HANDLE* handle);
// Opens an existing mailslot for writing: 2 when nobody has created the name.
ZT4KSLOT_API DWORD KLOR_OpenMailslot(LPCSTR name, HANDLE* handle);
// Closes a mailslot or write handle; a null handle does nothing.
ZT4KSLOT_API DWORD KLOR_CloseMailslot(HANDLE handle);
// Reads the next message: 121 when none came within the read time-out, 122
// when the buffer is too small (the message stays). The fifth argument is the
// older library's wait for a platform without mailslot time-outs; it has no
// effect here.
ZT4KSLOT_API DWORD KLOR_ReadMailslot(HANDLE handle, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead,
                                     DWORD wait9x = 0);
// Reads the next message into a block it allocates with `flags` (GlobalAlloc
// flags); the caller frees the block with GlobalFree. No block on failure.
ZT4KSLOT_API DWORD KLOR_ReadMailslot2(HANDLE handle, UINT flags, HGLOBAL* block, LPDWORD bytesRead);
// Writes one message. Errors 8 and 121 (no resources for the moment) are
// retried every 10 ms for at most 30 s in all; then, or on any other error,
// the error is returned.
ZT4KSLOT_API DWORD KLOR_WriteMailslot(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written);
ZT4KSLOT_API DWORD KLOR_GetMailslotInfo(HANDLE handle, LPDWORD maxMessageSize, LPDWORD nextSize,
                                        LPDWORD messageCount, LPDWORD readTimeout);
ZT4KSLOT_API DWORD KLOR_SetMailslotInfo(HANDLE handle, DWORD readTimeout);

}  // extern "C"
