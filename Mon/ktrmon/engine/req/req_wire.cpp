/*
 * Lays out the client's REQ requests in a caller's buffer and turns font and size codes into a
 * pattern name. Each builder first has the shared header step zero the request and write its
 * length, marker and code, then puts its own fields on top, so bytes it does not set go out as
 * zero. Nothing is sent and no state is kept here.
 */
#include "engine/req/req_wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ktr::j::req {

namespace {

struct FontChars {
  std::uint8_t code;
  char chars[3];
};
constexpr FontChars kFonts[] = {{0x00, "A1"}, {0x20, "A2"}, {0x01, "A3"}, {0x21, "A4"}, {0x02, "A5"}, {0x22, "A6"},
                                {0x08, "B1"}, {0x28, "B2"}, {0x09, "B3"}, {0x29, "B4"}, {0x0A, "B5"}, {0x2A, "B6"}};
struct SizeChars {
  std::uint8_t code;
  char chars[3];
  std::uint32_t bytes;
};
// Codes 0x00 and 0x01 give the same characters and pattern size, so a pattern name does not tell
// which of them was asked for.
constexpr SizeChars kSizes[] = {{0x00, "24", 72}, {0x11, "30", 128}, {0x01, "24", 72}};

// Must run before any other field is written, since it clears the whole request. The length leaves
// out the 4 header bytes: a 92-byte RSCREQ carries 88.
void Header(std::span<std::uint8_t> out, std::size_t size, ReqCode code) {
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size), std::uint8_t{0});
  PutU16(out, Off::Length, static_cast<std::uint16_t>(size - kHeaderSize));
  PutU16(out, Off::Marker, kMarker);
  PutU32(out, Off::Code, static_cast<std::uint32_t>(code));
}

}  // namespace

std::string_view CodeName(std::uint32_t code) {
  switch (static_cast<ReqCode>(code)) {
    case ReqCode::DEVCON: return "DEVCON";
    case ReqCode::RSCREQ: return "RSCREQ";
    case ReqCode::RSCDWN: return "RSCDWN";
    case ReqCode::NXTDWN: return "NXTDWN";
    case ReqCode::DISCON: return "DISCON";
  }
  // Reached by values outside the enum, which the cast lets through unchanged.
  return "?";
}

std::size_t BuildDevCon(std::span<std::uint8_t> out, std::uint32_t deviceNo) {
  Header(out, kDevConSize, ReqCode::DEVCON);
  PutU32(out, Off::Word8, kDevConWord);
  PutU32(out, Off::DevNameLength, kDevNameLength);
  char name[16];
  // Ten digits hold any 32-bit number, so the text is always 13 characters: device 7 gives
  // KTR0000000007. The terminator is not copied.
  std::snprintf(name, sizeof name, "KTR%010u", deviceNo);
  std::memcpy(out.data() + Off::DevName, name, kDevNameLength);
  return kDevConSize;
}

std::size_t BuildRscReq(std::span<std::uint8_t> out, std::uint32_t handle, std::uint32_t kind,
                        std::span<const std::uint8_t> name, std::array<std::uint8_t, 4> range) {
  Header(out, kRscReqSize, ReqCode::RSCREQ);
  PutU32(out, Off::Word8, handle);
  PutU32(out, Off::ReqKind, kind);
  PutU32(out, Off::NameLength, kNameLength);
  // A longer name is cut to eight bytes; a shorter one keeps zeros behind it, though the length
  // field still says 8.
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), kNameLength), out.begin() + Off::Name);
  PutU32(out, Off::DateLength, static_cast<std::uint32_t>(kDate.size()));
  std::copy(kDate.begin(), kDate.end(), out.begin() + Off::Date);
  std::copy(range.begin(), range.end(), out.begin() + Off::Range);
  return kRscReqSize;
}

std::size_t BuildShort(std::span<std::uint8_t> out, ReqCode code, std::uint32_t word) {
  Header(out, kShortSize, code);
  PutU32(out, Off::Word8, word);
  return kShortSize;
}

bool PatternName(std::uint8_t font, std::uint8_t size, std::array<std::uint8_t, 8>& name, std::uint32_t& patternSize) {
  const FontChars* f = std::find_if(std::begin(kFonts), std::end(kFonts), [&](const FontChars& c) { return c.code == font; });
  const SizeChars* s = std::find_if(std::begin(kSizes), std::end(kSizes), [&](const SizeChars& c) { return c.code == size; });
  // Both codes must be known before anything is written, so on false the caller's name and size
  // are unchanged.
  if (f == std::end(kFonts) || s == std::end(kSizes)) return false;
  // Font 0x20 with size 0x11 gives XXXXA230 and a pattern size of 128.
  const char text[9] = {'X', 'X', 'X', 'X', f->chars[0], f->chars[1], s->chars[0], s->chars[1], 0};
  std::copy_n(text, 8, name.begin());
  patternSize = s->bytes;
  return true;
}

}  // namespace ktr::j::req
