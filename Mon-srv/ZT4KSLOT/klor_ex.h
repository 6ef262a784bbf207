// Additions of this build to the mailslot functions: the reads that also give
// the writer's identity as the platform verified it, so that a reader can
// check who wrote a message before acting on it; and the look of a writer
// at the reader its handle reached, so that a writer waiting for replies can
// tell that its reader went (even when a new reader has taken the name since).
#pragma once
#include "Mon-srv/ZT4KSLOT/klor.h"

struct KLOR_SENDER {
  DWORD processId;  // of the writing process
  DWORD userId;     // the account the writer ran under
};

extern "C" {
ZT4KSLOT_API DWORD KLOR_ReadMailslotFrom(HANDLE handle, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead,
                                         KLOR_SENDER* sender);
ZT4KSLOT_API DWORD KLOR_ReadMailslot2From(HANDLE handle, UINT flags, HGLOBAL* block, LPDWORD bytesRead,
                                          KLOR_SENDER* sender);
// 0 while the reader that the write handle reached is there; 2 once it has
// gone; 6 for a handle that is no write handle.
ZT4KSLOT_API DWORD KLOR_CheckMailslotReader(HANDLE handle);
}
