/*
 * Converts texts between code page 932, UTF-16 and UTF-8, using iconv for code page 932 and its
 * own coding for UTF-8. The Impl functions take a view, go on to its end whatever it holds, put a
 * replacement where something does not convert and report that through an optional flag. The two
 * Win32-style functions check their arguments, convert into a temporary string and only then look
 * at the caller's buffer. The functions in ktr use the same converters without the flag. The iconv
 * descriptors are the only state kept between calls, and they belong to one thread.
 */
#include "platform/base/codepage.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/last_error.h"

static_assert(std::endian::native == std::endian::little, "wide text is handed to iconv as UTF-16LE");

namespace {

// One iconv descriptor, closed with its owner.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    // iconv_open reports failure as -1, not as null. Throwing here means the destructor does not
    // run, so iconv_close never gets that value; the thread_local owner stays uninitialised and
    // the next call tries again.
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw std::runtime_error(std::string("code page conversion not available: ") + from + " to " + to);
    }
  }
  ~IconvHandle() { iconv_close(cd_); }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  iconv_t get() const {
    // A text that stopped halfway may leave shift state behind, which would otherwise colour the
    // next text on this thread.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return cd_;
  }

 private:
  iconv_t cd_;
};

// Descriptors are not safe to share between threads; each thread keeps its own.
IconvHandle& AnsiToWideHandle() {
  // "UTF-16LE" names the byte order, so iconv writes no byte order mark in front of the text.
  thread_local IconvHandle handle("UTF-16LE", "CP932");
  return handle;
}
IconvHandle& WideToAnsiHandle() {
  thread_local IconvHandle handle("CP932", "UTF-16LE");
  return handle;
}

std::u16string AnsiToWideImpl(std::string_view in, bool* invalid) {
  std::u16string out;
  out.reserve(in.size());
  iconv_t cd = AnsiToWideHandle().get();
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char16_t buffer[256];
  while (srcLeft > 0) {
    char* dst = reinterpret_cast<char*>(buffer);
    size_t dstLeft = sizeof(buffer);
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // What iconv converted before it stopped is kept, so this append comes before the result is
    // examined.
    out.append(buffer, (sizeof(buffer) - dstLeft) / sizeof(char16_t));
    if (r != static_cast<size_t>(-1)) continue;
    // The buffer was full: src and srcLeft already stand behind the converted part, and the next
    // round goes on with an empty buffer.
    if (errno == E2BIG) continue;
    // A byte that starts no character, or a lead byte without its trail byte:
    // one replacement character, and the next byte is taken on its own.
    if (invalid) *invalid = true;
    out.push_back(ktr::kAnsiInvalidReplacement);
    // Only one byte is skipped, even after a lead byte: 0x82 0x20 gives the replacement and then a
    // space, so the space is not lost.
    ++src;
    --srcLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string WideToAnsiImpl(std::u16string_view in, std::string_view defaultChar, bool* usedDefault) {
  std::string out;
  // Two bytes for each unit are enough, as a character of code page 932 has at most two and so
  // does the default character.
  out.reserve(in.size() * 2);
  iconv_t cd = WideToAnsiHandle().get();
  char* src = reinterpret_cast<char*>(const_cast<char16_t*>(in.data()));
  size_t srcLeft = in.size() * sizeof(char16_t);
  char buffer[512];
  while (srcLeft > 0) {
    char* dst = buffer;
    size_t dstLeft = sizeof(buffer);
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buffer, sizeof(buffer) - dstLeft);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // A character the code page lacks, or a lone surrogate: the default
    // character in its place; a surrogate pair is one character.
    if (usedDefault) *usedDefault = true;
    out.append(defaultChar);
    size_t skip = sizeof(char16_t);
    char16_t unit;
    std::memcpy(&unit, src, sizeof unit);
    // The length test keeps a high surrogate at the very end of the text from reading past it;
    // such a unit is skipped alone.
    if (unit >= 0xD800 && unit <= 0xDBFF && srcLeft >= 2 * sizeof(char16_t)) {
      char16_t next;
      std::memcpy(&next, src + sizeof(char16_t), sizeof next);
      if (next >= 0xDC00 && next <= 0xDFFF) skip = 2 * sizeof(char16_t);
    }
    src += skip;
    srcLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

constexpr char32_t kReplacement = 0xFFFD;

// Writes one code point in the shortest form: U+3042 becomes E3 81 82. It does not test for
// surrogates; WideToUtf8Impl replaces lone ones before calling.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string WideToUtf8Impl(std::u16string_view in, bool* invalid) {
  std::string out;
  // The worst case is three bytes for a single unit; a surrogate pair takes four for two units.
  out.reserve(in.size() * 3);
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // Each surrogate carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (invalid) *invalid = true;
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToWideImpl(std::string_view in, bool* invalid) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  // True for a continuation byte (10xxxxxx) that lies inside the text, so a sequence cut off at
  // the end fails here instead of being read past.
  auto cont = [&](size_t at) { return at < in.size() && (static_cast<unsigned char>(in[at]) & 0xC0) == 0x80; };
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    char32_t c = kReplacement;
    // Replacement and length 1 stand until a sequence proves valid. A bad one therefore costs one
    // byte, and its remaining bytes are judged again: ED A0 80, a coded surrogate, gives three
    // U+FFFD.
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      c = ((b & 0x1F) << 6) | (in[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      char32_t v = ((b & 0x0F) << 12) | ((in[i + 1] & 0x3F) << 6) | (in[i + 2] & 0x3F);
      // Refuses values that two bytes or fewer could hold, and surrogates, which are not
      // characters.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        c = v;
        len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      char32_t v = ((b & 0x07) << 18) | ((in[i + 1] & 0x3F) << 12) | ((in[i + 2] & 0x3F) << 6) | (in[i + 3] & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        c = v;
        len = 4;
      }
    }
    // A correctly coded U+FFFD (EF BF BD) also leaves c equal to kReplacement, but with length 3,
    // so it does not count as invalid.
    if (c == kReplacement && len == 1 && b >= 0x80 && invalid) *invalid = true;
    if (c >= 0x10000) {
      // The reverse of the pairing in WideToUtf8Impl: U+1F600 less 0x10000 is 0xF600, giving D83D
      // and DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return out;
}

enum class CodePage { Ansi, Utf8 };

std::optional<CodePage> Resolve(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
    case CP_SHIFT_JIS: return CodePage::Ansi;
    case CP_UTF8: return CodePage::Utf8;
    default: return std::nullopt;
  }
}

// Gives 0, the failure result of both conversion functions, so that they can return it directly.
int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength) {
  auto page = Resolve(codePage);
  if (!page || !multiByte || multiByteLength == 0 || multiByteLength < -1 || wideLength < 0 ||
      (wideLength > 0 && !wide)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // With -1 the terminator is converted and counted too: "AB" gives 3, but 2 with an explicit
  // length of 2, and then the output has no terminator.
  size_t length = multiByteLength == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteLength);
  std::string_view in(multiByte, length);
  bool invalid = false;
  std::u16string out = *page == CodePage::Ansi ? AnsiToWideImpl(in, &invalid) : Utf8ToWideImpl(in, &invalid);
  if (invalid && (flags & MB_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  if (out.size() > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  int needed = static_cast<int>(out.size());
  // A size query comes after the full conversion, so it fails for invalid input under the flag
  // just as the real call would.
  if (wideLength == 0) return needed;
  if (needed > wideLength) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(wide, out.data(), out.size() * sizeof(char16_t));
  return needed;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, BOOL* usedDefaultChar) {
  auto page = Resolve(codePage);
  if (!page || !wide || wideLength == 0 || wideLength < -1 || multiByteLength < 0 ||
      (multiByteLength > 0 && !multiByte)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // UTF-8 has every character: a default character makes no sense there.
  if (*page == CodePage::Utf8 && (defaultChar || usedDefaultChar)) return Fail(ERROR_INVALID_PARAMETER);
  size_t length = wideLength == -1 ? static_cast<size_t>(lstrlenW(wide)) + 1 : static_cast<size_t>(wideLength);
  std::u16string_view in(wide, length);
  std::string out;
  bool invalid = false;
  if (*page == CodePage::Ansi) {
    std::string_view fallback(&ktr::kAnsiDefaultChar, 1);
    // Up to two bytes are taken, so the default may be a double-byte character; an empty one
    // leaves the question mark in force.
    if (defaultChar && *defaultChar) fallback = std::string_view(defaultChar, strnlen(defaultChar, 2));
    out = WideToAnsiImpl(in, fallback, &invalid);
    // Written before the size checks, so the caller gets it from a size query and from a call
    // whose buffer is too small.
    if (usedDefaultChar) *usedDefaultChar = invalid ? TRUE : FALSE;
  } else {
    out = WideToUtf8Impl(in, &invalid);
    if (invalid && (flags & WC_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  if (out.size() > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  int needed = static_cast<int>(out.size());
  if (multiByteLength == 0) return needed;
  if (needed > multiByteLength) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(multiByte, out.data(), out.size());
  return needed;
}

int lstrlenW(LPCWSTR text) {
  if (!text) return 0;
  return static_cast<int>(std::char_traits<char16_t>::length(text));
}

namespace ktr {

std::u16string AnsiToWide(std::string_view cp932) { return AnsiToWideImpl(cp932, nullptr); }

std::string WideToAnsi(std::u16string_view wide) {
  return WideToAnsiImpl(wide, std::string_view(&kAnsiDefaultChar, 1), nullptr);
}

std::string WideToUtf8(std::u16string_view wide) { return WideToUtf8Impl(wide, nullptr); }

std::u16string Utf8ToWide(std::string_view utf8) { return Utf8ToWideImpl(utf8, nullptr); }

std::string AnsiToUtf8(std::string_view cp932) { return WideToUtf8(AnsiToWide(cp932)); }

std::string Utf8ToAnsi(std::string_view utf8) { return WideToAnsi(Utf8ToWide(utf8)); }

// Walks from the start because a trail byte can have the value of a lead byte, so the cut cannot
// be judged from the end. For 82 A0 41 a limit of 1 gives 0, and a limit of 2 gives 2. A lead byte
// that ends the text counts as one byte.
std::size_t AnsiCutLength(std::string_view cp932, std::size_t maxBytes) {
  std::size_t i = 0;
  while (i < cp932.size()) {
    std::size_t len = IsAnsiLeadByte(static_cast<unsigned char>(cp932[i])) && i + 1 < cp932.size() ? 2 : 1;
    if (i + len > maxBytes) break;
    i += len;
  }
  return i;
}

}  // namespace ktr
