// The service's three small mailslot operations: write a message with its
// header, read into a given buffer or an allocated block, and read only when
// something waits (to drain a mailslot without waiting).
#pragma once
#include <span>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "platform/base/types.h"

namespace zt4k {

// Fills the header (total = payload + 16, word 2 and the extra word 0), puts
// the payload behind it (in `build` when given, which must hold total bytes,
// else in a block of exactly that size) and writes total bytes. 0 or the
// error of the write; a build buffer too small or a payload over 65,519
// bytes gives 87.
DWORD MscpMslotWrite(HANDLE write, std::span<BYTE> build, WORD code, WORD argument, WORD srcClass, WORD dstClass,
                     std::span<const BYTE> payload);

// With a buffer and a non-zero size: reads into it (size out = bytes read).
// Otherwise reads into a zero-filled block that it allocates (*buffer, freed
// by the caller with GlobalFree).
DWORD MscpMslotRead(HANDLE read, LPVOID* buffer, DWORD* size);

// As MscpMslotRead, but only when a message waits: 0 with *waiting 0 and
// nothing read otherwise.
DWORD MscpMslotRead2(HANDLE read, LPVOID* buffer, DWORD* size, DWORD* waiting);

}  // namespace zt4k
