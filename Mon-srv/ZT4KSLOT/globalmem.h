// Movable-memory blocks as the messaging programs hand them across library
// boundaries (a block read by KLOR_ReadMailslot2 is freed by its caller).
// A handle is the block's address here; GlobalLock gives it back.
#pragma once
#include "platform/base/types.h"

using HGLOBAL = void*;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

extern "C" {
// Null with the last error 8 when no memory is left.
__attribute__((visibility("default"))) HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// GMEM_ZEROINIT clears what the block gains.
__attribute__((visibility("default"))) HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags);
// Null on success, the block when it could not be freed.
__attribute__((visibility("default"))) HGLOBAL GlobalFree(HGLOBAL block);
__attribute__((visibility("default"))) LPVOID GlobalLock(HGLOBAL block);
__attribute__((visibility("default"))) BOOL GlobalUnlock(HGLOBAL block);
__attribute__((visibility("default"))) SIZE_T GlobalSize(HGLOBAL block);
}
