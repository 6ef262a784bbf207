// Character patterns drawn with FreeType, in place of the platform's font
// drawing: one character of a glyph font, 24 by 24 dots in a cell of height
// 24 (the font's ascender and descender together), drawn at the cell's top
// left corner.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>

#include "platform/base/types.h"

namespace ktr::imm {

// 24 rows of 3 bytes, the leftmost dot in the top bit, 1 for ink.
using Pattern24 = std::array<std::uint8_t, 72>;

// The face names of the two glyph fonts (glyph kinds 1 and 3).
inline constexpr char16_t kGlyphFace1[] = u"ＲＭ特殊１１２";
inline constexpr char16_t kGlyphFace3[] = u"ＲＭ特殊１１３";
// Where a face's file is named: HKLM "<kFontsKey>" value "<face> (TrueType)",
// a Windows path inside the system root. A face not named there is drawn
// with the Japanese font the install step puts on the machine.
inline constexpr char16_t kFontsKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
inline constexpr char kDefaultFace1File[] = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";
inline constexpr char kDefaultFace3File[] = "/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf";

// The font file of glyph kind 1 or 3; empty when the face is not installed.
std::filesystem::path GlyphFontFile(int kind);

// Draws one character; false when the font cannot be opened or has no
// outline for it.
bool RenderPattern24(const std::filesystem::path& fontFile, char16_t character, DWORD weight, Pattern24& out);

}  // namespace ktr::imm
