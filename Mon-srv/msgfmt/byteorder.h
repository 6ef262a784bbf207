// Little- and big-endian reads and writes of unaligned fields.
#pragma once
#include <cstddef>

#include "platform/base/types.h"

namespace ktr::bytes {

// Fields are put together byte by byte, so p needs no alignment and the host's own order does not
// matter. The caller guarantees that the bytes exist.
inline WORD GetLe16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD GetLe32(const BYTE* p) {
  // Each byte widens to DWORD before its shift, since 0x80 << 24 does not fit a signed int.
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
inline WORD GetBe16(const BYTE* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }
inline DWORD GetBe32(const BYTE* p) {
  return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) | (static_cast<DWORD>(p[2]) << 8) |
         static_cast<DWORD>(p[3]);
}
inline void PutLe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline void PutBe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v >> 8);
  p[1] = static_cast<BYTE>(v);
}
inline void PutBe32(BYTE* p, DWORD v) {
  // i = 0 shifts by 24, so 0x12345678 is stored as 12 34 56 78.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (24 - 8 * i));
}

}  // namespace ktr::bytes
