/*
 * Writes and reads protocol records field by field within one bounded buffer. Each operation
 * checks its width against Limit, works at Done and then advances, so calls must follow the order
 * of the fields on the wire. PutBytes, Skip and GetBytes take their width from NextLength, which
 * the caller sets beforehand. A refused call leaves the position unchanged.
 */
#include <algorithm>
#include <cstring>

#include "mon-lib/protocol/np_records.h"

namespace ktr::protocol {

// The smaller length wins: 100 declared bytes over a 64-byte span give a Limit of 64.
NP_CURSOR::NP_CURSOR(std::span<std::uint8_t> out, std::uint64_t declaredLength)
    : Start(out.data()),
      Pos(out.data()),
      Limit(static_cast<std::size_t>(std::min<std::uint64_t>(declaredLength, out.size()))),
      out_(out.data()) {}

NP_CURSOR::NP_CURSOR(std::span<const std::uint8_t> in, std::uint64_t receivedLength)
    : Start(in.data()),
      Pos(in.data()),
      Limit(static_cast<std::size_t>(std::min<std::uint64_t>(receivedLength, in.size()))) {}

// A reading cursor has no out_, so the Put methods refuse it with the same code as a full record.
int NP_CURSOR::PutU32(std::uint32_t v) {
  if (out_ == nullptr || !Fits(4)) return NPERR_OVERLIMIT;
  ktr::bytes::PutBe32(out_ + Done, v);
  Advance(4);
  return NP_OK;
}

int NP_CURSOR::PutU16(std::uint16_t v) {
  if (out_ == nullptr || !Fits(2)) return NPERR_OVERLIMIT;
  ktr::bytes::PutBe16(out_ + Done, v);
  Advance(2);
  return NP_OK;
}

// Text longer than the width is cut without an error; "AB" in width 4 becomes 41 42 00 00.
int NP_CURSOR::PutText(std::string_view text, std::size_t width) {
  if (out_ == nullptr || !Fits(width)) return NPERR_OVERLIMIT;
  const std::size_t n = std::min(text.size(), width);
  if (n != 0) std::memcpy(out_ + Done, text.data(), n);
  std::memset(out_ + Done + n, 0, width - n);
  Advance(width);
  return NP_OK;
}

int NP_CURSOR::PutZero(std::size_t width) {
  if (out_ == nullptr || !Fits(width)) return NPERR_OVERLIMIT;
  if (width != 0) std::memset(out_ + Done, 0, width);
  Advance(width);
  return NP_OK;
}

int NP_CURSOR::PutBytes(std::span<const std::uint8_t> source) {
  // A longer source is accepted, but only NextLength bytes are taken; memmove allows it to overlap
  // the target.
  if (out_ == nullptr || !Fits(NextLength) || source.size() < NextLength) return NPERR_OVERLIMIT;
  // The source may be the very bytes behind the header (data placed by the caller).
  if (NextLength != 0 && source.data() != out_ + Done) std::memmove(out_ + Done, source.data(), NextLength);
  Advance(NextLength);
  return NP_OK;
}

// Needs no out_, so it serves both kinds of cursor; when writing, the skipped bytes keep their
// contents.
int NP_CURSOR::Skip() {
  if (!Fits(NextLength)) return NPERR_OVERLIMIT;
  Advance(NextLength);
  return NP_OK;
}

int NP_CURSOR::GetU32(std::uint32_t& v) {
  if (!Fits(4)) return NPERR_OVERLIMIT;
  v = ktr::bytes::GetBe32(Start + Done);
  Advance(4);
  return NP_OK;
}

int NP_CURSOR::GetChars4(std::array<char, 4>& v) {
  if (!Fits(4)) return NPERR_OVERLIMIT;
  std::memcpy(v.data(), Start + Done, 4);
  Advance(4);
  return NP_OK;
}

int NP_CURSOR::GetBytes(std::span<std::uint8_t> dest) {
  if (!Fits(NextLength) || dest.size() < NextLength) return NPERR_OVERLIMIT;
  if (NextLength != 0) std::memcpy(dest.data(), Start + Done, NextLength);
  Advance(NextLength);
  return NP_OK;
}

}  // namespace ktr::protocol
