/*
 * Serves memory blocks from the C heap with a 16-byte head before each; callers hold the address
 * just past it, and resizing, freeing and size queries step back over it, so they accept only null
 * or a live pointer obtained here.
 */
#include "Mon-srv/ZT4KSLOT/globalmem.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/last_error.h"

namespace {

// Each block keeps its size in front of it, so that a reallocation knows how
// much it gains.
struct alignas(16) BlockHead {
  SIZE_T size;
};

BlockHead* Head(HGLOBAL block) { return static_cast<BlockHead*>(block) - 1; }

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  // Without this test the sum with the head could wrap round and yield a block far too small.
  if (bytes > static_cast<SIZE_T>(-1) - sizeof(BlockHead)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* head = static_cast<BlockHead*>((flags & GMEM_ZEROINIT) ? std::calloc(1, sizeof(BlockHead) + bytes)
                                                                : std::malloc(sizeof(BlockHead) + bytes));
  if (head == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  head->size = bytes;
  return head + 1;
}

HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags) {
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (bytes > static_cast<SIZE_T>(-1) - sizeof(BlockHead)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Read before realloc, which may release the old head.
  const SIZE_T old = Head(block)->size;
  auto* head = static_cast<BlockHead*>(std::realloc(Head(block), sizeof(BlockHead) + bytes));
  // On failure the old block stays valid and still belongs to the caller.
  if (head == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  head->size = bytes;
  // Growing from 100 to 150 bytes clears bytes 100 to 149; shrinking clears nothing.
  if ((flags & GMEM_ZEROINIT) && bytes > old) std::memset(reinterpret_cast<BYTE*>(head + 1) + old, 0, bytes - old);
  return head + 1;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  if (block != nullptr) std::free(Head(block));
  return nullptr;
}

LPVOID GlobalLock(HGLOBAL block) { return block; }
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }  // no lock count is kept: the block stays where it is
SIZE_T GlobalSize(HGLOBAL block) { return block ? Head(block)->size : 0; }

}  // extern "C"
