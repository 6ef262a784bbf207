// Little- and big-endian reads and writes of unaligned fields, and UTF-16LE
// texts as bytes: the one set of these helpers for every record, file and
// wire format of the system (byte_record.h builds its accessors on them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace ktr::bytes {

inline WORD GetLe16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD GetLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
inline std::uint64_t GetLe64(const BYTE* p) {
  return static_cast<std::uint64_t>(GetLe32(p)) | (static_cast<std::uint64_t>(GetLe32(p + 4)) << 32);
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
inline void PutLe64(BYTE* p, std::uint64_t v) {
  PutLe32(p, static_cast<DWORD>(v));
  PutLe32(p + 4, static_cast<DWORD>(v >> 32));
}
inline void PutBe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v >> 8);
  p[1] = static_cast<BYTE>(v);
}
inline void PutBe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (24 - 8 * i));
}

// The same for std::byte storage.
inline WORD GetLe16(const std::byte* p) { return GetLe16(reinterpret_cast<const BYTE*>(p)); }
inline DWORD GetLe32(const std::byte* p) { return GetLe32(reinterpret_cast<const BYTE*>(p)); }
inline WORD GetBe16(const std::byte* p) { return GetBe16(reinterpret_cast<const BYTE*>(p)); }
inline DWORD GetBe32(const std::byte* p) { return GetBe32(reinterpret_cast<const BYTE*>(p)); }
inline void PutLe16(std::byte* p, WORD v) { PutLe16(reinterpret_cast<BYTE*>(p), v); }
inline void PutLe32(std::byte* p, DWORD v) { PutLe32(reinterpret_cast<BYTE*>(p), v); }
inline void PutBe16(std::byte* p, WORD v) { PutBe16(reinterpret_cast<BYTE*>(p), v); }
inline void PutBe32(std::byte* p, DWORD v) { PutBe32(reinterpret_cast<BYTE*>(p), v); }

// Appends to a growing buffer.
inline void AppendLe16(std::vector<BYTE>& out, WORD v) {
  out.push_back(static_cast<BYTE>(v));
  out.push_back(static_cast<BYTE>(v >> 8));
}
inline void AppendLe32(std::vector<BYTE>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}
inline void AppendBe16(std::vector<BYTE>& out, WORD v) {
  out.push_back(static_cast<BYTE>(v >> 8));
  out.push_back(static_cast<BYTE>(v));
}
inline void AppendBe32(std::vector<BYTE>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (24 - 8 * i)));
}

// UTF-16LE: a wide text as its little-endian bytes (no terminator), and
// back (an odd last byte is not part of any character and is left out).
inline void AppendUtf16Le(std::vector<BYTE>& out, std::u16string_view text) {
  out.reserve(out.size() + 2 * text.size());
  for (char16_t c : text) AppendLe16(out, static_cast<WORD>(c));
}
inline std::vector<BYTE> ToUtf16Le(std::u16string_view text) {
  std::vector<BYTE> out;
  AppendUtf16Le(out, text);
  return out;
}
inline std::u16string FromUtf16Le(std::span<const BYTE> bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(GetLe16(bytes.data() + 2 * i));
  return s;
}

}  // namespace ktr::bytes
