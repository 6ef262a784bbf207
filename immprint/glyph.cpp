/*
 * Turns one character of a glyph font into a packed 24 by 24 dot pattern. GlyphFontFile resolves a
 * glyph kind to an existing font file, by the registry first and a fixed default second, and
 * RenderPattern24 has FreeType load, embolden and rasterize the character from such a file, then
 * copies the dots into the cell. Each RenderPattern24 call sets up and releases its own FreeType
 * library, so no font state is shared between calls.
 */
#include "immprint/glyph.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <system_error>

#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace ktr::imm {
namespace {

class Library {
 public:
  Library() { ok_ = FT_Init_FreeType(&lib_) == 0; }
  ~Library() {
    // The face goes first: FT_Done_FreeType also destroys the faces still open in the library.
    if (face_ != nullptr) FT_Done_Face(face_);
    if (ok_) FT_Done_FreeType(lib_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  FT_Face Open(const std::filesystem::path& file) {
    if (!ok_ || FT_New_Face(lib_, file.c_str(), 0, &face_) != 0) face_ = nullptr;
    return face_;
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  bool ok_ = false;
};

}  // namespace

std::filesystem::path GlyphFontFile(int kind) {
  const char16_t* face = kind == 1 ? kGlyphFace1 : kind == 3 ? kGlyphFace3 : nullptr;
  if (face == nullptr) return {};
  std::filesystem::path file;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFontsKey, 0, KEY_READ, &key) == 0) {
    std::u16string name = std::u16string(face) + u" (TrueType)";
    char16_t buffer[261] = {};
    // 520 of the 522 bytes are offered, so the last character stays 0 and ends a value stored
    // without a terminator.
    DWORD type = 0, size = sizeof buffer - 2;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == 0)
      file = MapWindowsPath(std::u16string_view(buffer));
    RegCloseKey(key);
  }
  if (file.empty()) file = kind == 1 ? kDefaultFace1File : kDefaultFace3File;
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) ? file : std::filesystem::path();
}

bool RenderPattern24(const std::filesystem::path& fontFile, char16_t character, DWORD weight, Pattern24& out) {
  out.fill(0);
  Library lib;
  FT_Face face = lib.Open(fontFile);
  if (face == nullptr) return false;
  // The cell's height is 24 dots, as a font asked for with height 24.
  FT_Size_RequestRec request{FT_SIZE_REQUEST_TYPE_CELL, 0, 24 * 64, 0, 0};
  if (FT_Request_Size(face, &request) != 0) return false;
  const FT_UInt index = FT_Get_Char_Index(face, character);
  // Index 0 is the font's missing-glyph shape, which is refused rather than drawn.
  if (index == 0) return false;
  if (FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_MONO) != 0) return false;
  FT_GlyphSlot slot = face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return false;
  // Bolder weights draw wider strokes (400 is the regular weight).
  if (weight > 400) FT_Outline_Embolden(&slot->outline, static_cast<FT_Pos>((weight - 400) * 64 / 300));
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) != 0) return false;
  const FT_Bitmap& bm = slot->bitmap;
  const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
  const int left = slot->bitmap_left;
  // Rows count down from the cell's top: with ascender 21 and bitmap_top 18, the bitmap starts at
  // row 3.
  const int top = ascender - slot->bitmap_top;
  for (unsigned row = 0; row < bm.rows; ++row) {
    const int y = top + static_cast<int>(row);
    // Dots outside the cell are dropped, which keeps the index below within the 72 bytes.
    if (y < 0 || y >= 24) continue;
    const unsigned char* line = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
    for (unsigned col = 0; col < bm.width; ++col) {
      const int x = left + static_cast<int>(col);
      if (x < 0 || x >= 24) continue;
      // Dot x 10, y 2 lands in byte 2 * 3 + 1 = 7 under mask 0x20.
      if (line[col / 8] & (0x80 >> (col % 8))) out[static_cast<std::size_t>(y * 3 + x / 8)] |= 0x80 >> (x % 8);
    }
  }
  return true;
}

}  // namespace ktr::imm
