// The character-pattern responder of KTRIMMN2: the characters a printer asks
// for (reply item 0x1020) are looked up in the character-information library
// qd2mdsp, drawn 24 by 24 and sent back in LOAD "CGDT" blocks of about 4 KB.
#include <algorithm>
#include <cstring>

#include "immprint/glyph.h"
#include "immprint/session.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/module.h"

namespace ktr::imm {
namespace {

// QNDspGetCharInfo(code, 1, character out, glyph kind out): 0 success.
using QNDspGetCharInfoFn = std::int32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t*, std::uint32_t*);

// Windows' kPrecomposed: Shift-JIS has no combining forms, so it changes nothing here.
constexpr DWORD kPrecomposed = 0x1;
constexpr std::size_t kEntry = 6;
constexpr std::size_t kBlockLimit = 4096;

// Owns the loaded library; the function pointer is usable only while this object lives. It is null
// when either the library or its export is not found.
class CharInfoLibrary {
 public:
  CharInfoLibrary() {
    module_ = LoadLibraryW(u"qd2mdsp.dll");
    if (module_ != nullptr)
      fn_ = reinterpret_cast<QNDspGetCharInfoFn>(GetProcAddress(module_, "QNDspGetCharInfo"));
  }
  ~CharInfoLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  CharInfoLibrary(const CharInfoLibrary&) = delete;
  CharInfoLibrary& operator=(const CharInfoLibrary&) = delete;
  QNDspGetCharInfoFn get() const { return fn_; }

 private:
  HMODULE module_ = nullptr;
  QNDspGetCharInfoFn fn_ = nullptr;
};

// Bit 0x80 marks the first block and 0x40 the last. A lone block has both and gives 0xC0800000; a
// middle block has neither and gives 0x00800000.
std::uint32_t LoadWord(std::uint8_t position) {
  std::uint32_t w = 0x00800000;
  if (position & 0x80) w |= 0x80000000u;
  if (position & 0x40) w |= 0x40000000u;
  return w;
}

}  // namespace

void ImmTakeCGRequest(ImmSession& s, std::span<const std::uint8_t> itemData) {
  if (!s.CG) return;
  ImmCGWork& cg = *s.CG;
  const std::size_t n = std::min(itemData.size(), kReplyBuffer);
  cg.Request.assign(itemData.begin(), itemData.begin() + static_cast<std::ptrdiff_t>(n));
  // Entries beyond those the item carries are never read.
  const std::uint32_t count = n >= 2 ? bytes::GetBe16(cg.Request.data()) : 0;
  // The count is limited to the whole entries present: a 20-byte item claiming 5 entries holds (20
  // - 2) / 6 = 3, so Count is 3.
  cg.Count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(n >= 2 ? (n - 2) / kEntry : 0));
  cg.Answered = 0;
}

// Returns 0 on failure, and 1 with a length of 0 when the character has no glyph. The caller
// depends on the difference: a failure gets a blank pattern, a missing glyph none.
int ImmRenderGlyph(ImmSession& s, std::span<const std::uint8_t, 6> entry, std::size_t* length) {
  ImmCGWork& cg = *s.CG;
  *length = 0;
  CharInfoLibrary library;
  if (library.get() == nullptr) return 0;
  std::uint32_t character = 0, kind = 0;
  // The code is stored low byte first, unlike the big-endian count: bytes 34 12 give 0x1234.
  const std::uint32_t code = entry[4] | (static_cast<std::uint32_t>(entry[5]) << 8);
  if (library.get()(code, 1, &character, &kind) != 0) return 0;
  if (kind != 1 && kind != 3) return 1;  // no glyph: the entry goes without a pattern
  const std::filesystem::path font = GlyphFontFile(static_cast<int>(kind));
  if (font.empty()) return 0;
  const char ansi[2] = {static_cast<char>(character & 0xFF), static_cast<char>((character >> 8) & 0xFF)};
  char16_t wide[2] = {};
  // Exactly one character must come out; two bytes that convert as two separate characters are
  // refused.
  if (MultiByteToWideChar(CP_ACP, kPrecomposed, ansi, 2, wide, 2) != 1) return 0;
  Pattern24 pattern;
  if (!RenderPattern24(font, wide[0], s.Config.FontWeight, pattern)) return 0;
  std::copy(pattern.begin(), pattern.end(), cg.Pattern.begin());
  *length = pattern.size();
  return 1;
}

// Fills one block, continuing at Answered. Returns 2 when the block is full and entries remain, 1
// when the last entry is in.
int ImmBuildCGBlock(ImmSession& s) {
  ImmCGWork& cg = *s.CG;
  cg.BlockLength = 0;
  if (cg.Answered == 0) {
    // Only the first block carries the count; a request with no entries is answered by these two
    // bytes alone.
    bytes::PutBe16(cg.Block.data(), static_cast<std::uint16_t>(cg.Count));
    cg.BlockLength = 2;
  }
  while (cg.Answered < cg.Count) {
    // The previous pattern's length stands in for the next one's, not yet known. With 72-byte
    // patterns throughout, the first block closes after 52 entries at 2 + 52 * 78 = 4058 bytes.
    if (cg.BlockLength + cg.LastPatternLength > kBlockLimit) return 2;
    const std::uint8_t* e = cg.Request.data() + 2 + kEntry * cg.Answered;
    std::size_t length = 0;
    if (ImmRenderGlyph(s, std::span<const std::uint8_t, 6>(e, kEntry), &length) == 0) {
      // A blank 24 by 24 pattern, 72 bytes at one bit a dot, keeps one failed character from
      // stopping the whole answer.
      std::fill(cg.Pattern.begin(), cg.Pattern.begin() + 72, 0);
      length = 72;
    }
    std::uint8_t* out = cg.Block.data() + cg.BlockLength;
    out[0] = e[0] | 0x80;
    std::memcpy(out + 1, e + 1, kEntry - 1);
    std::memcpy(out + kEntry, cg.Pattern.data(), length);
    cg.BlockLength += kEntry + length;
    cg.LastPatternLength = length;
    ++cg.Answered;
  }
  return 1;
}

bool ImmAnswerCGRequest(ImmSession& s) {
  if (!s.CG) return false;
  ImmCGWork& cg = *s.CG;
  cg.Position = 0x80;
  auto block = [&] {
    // The span points into the shared Block, so each block must be sent before the next build
    // overwrites it.
    s.Tr.OutData = std::span(cg.Block.data(), cg.BlockLength);
    s.Tr.OutWord = LoadWord(cg.Position);
  };
  while (ImmBuildCGBlock(s) == 2) {
    block();
    if (!ImmSendCommand(s, LOAD, 0)) {
      cg.Answered = 0;
      return false;
    }
    cg.Position = 0;
  }
  // Added rather than assigned, so that an answer of one block keeps its first mark too.
  cg.Position |= 0x40;
  block();
  // Rewound so that a later build starts at the first entry and writes the count again.
  cg.Answered = 0;
  if (!ImmExchange(s, LOAD, 0)) {
    ImmReportTransportFailure(s);
    return false;
  }
  return true;
}

}  // namespace ktr::imm
