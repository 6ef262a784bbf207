#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"

namespace {

struct AnsiCase {
  const char* utf8;
  std::string cp932;
};

// Japanese text as the system's ANSI files hold it, with the characters whose
// second byte is "\" (0x5C), the half-width katakana (one byte each) and the
// NEC special characters.
const std::vector<AnsiCase> kAnsiCases = {
    {"用紙切れです", "\x97\x70\x8E\x86\x90\xD8\x82\xEA\x82\xC5\x82\xB7"},
    {"ｱｲｳ", "\xB1\xB2\xB3"},
    {"ソ表", "\x83\x5C\x95\x5C"},
    {"①", "\x87\x40"},
    {"C:\\KTR\\~", "C:\\KTR\\~"},
    {"プリンタ1 Paper", "\x83\x76\x83\x8A\x83\x93\x83\x5E" "1 Paper"},
    {"", ""},
};

TEST(CodePage, JapaneseTextRoundTripsThroughCodePage932AndUtf16) {
  for (const auto& c : kAnsiCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(ktr::Utf8ToAnsi(c.utf8), c.cp932);
    EXPECT_EQ(ktr::AnsiToUtf8(c.cp932), c.utf8);
    std::u16string wide = ktr::AnsiToWide(c.cp932);
    EXPECT_EQ(wide, ktr::Utf8ToWide(c.utf8));
    EXPECT_EQ(ktr::WideToAnsi(wide), c.cp932);
    EXPECT_EQ(ktr::WideToUtf8(wide), c.utf8);
  }
}

TEST(CodePage, CutNeverSplitsADoubleByteCharacter) {
  const std::string text = "A" "\x97\x70\x8E\x86" "B";  // "A用紙B"
  struct Case {
    size_t maxBytes;
    size_t expected;
  };
  for (auto c : std::vector<Case>{{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 5}, {6, 6}, {100, 6}}) {
    SCOPED_TRACE(c.maxBytes);
    size_t cut = ktr::AnsiCutLength(text, c.maxBytes);
    EXPECT_EQ(cut, c.expected);
    // What is kept still converts without a broken character.
    EXPECT_EQ(ktr::AnsiToWide(text.substr(0, cut)).find(ktr::kAnsiInvalidReplacement), std::u16string::npos);
  }
  // A trail byte in the ASCII range ("\" of "ソ") is not taken for a character of its own.
  EXPECT_EQ(ktr::AnsiCutLength("\x83\x5C\x83\x5C", 3), 2u);
  // A lead byte at the very end stands alone.
  EXPECT_EQ(ktr::AnsiCutLength("ab\x83", 3), 3u);
}

TEST(CodePage, InvalidInputIsReplacedNotDropped) {
  // Bytes that start no character, and a lead byte without its trail byte.
  EXPECT_EQ(ktr::AnsiToWide("a\x80" "b"), u"a\u30FB" "b");
  EXPECT_EQ(ktr::AnsiToWide("a\xFD"), u"a\u30FB");
  EXPECT_EQ(ktr::AnsiToWide("a\x82"), u"a\u30FB");
  // Characters code page 932 lacks become "?", a surrogate pair one "?".
  EXPECT_EQ(ktr::WideToAnsi(u"x\u00E9y"), "x?y");
  EXPECT_EQ(ktr::WideToAnsi(u"\U00020BB7z"), "?z");
  EXPECT_EQ(ktr::WideToAnsi(std::u16string(1, char16_t(0xD800)) + u"z"), "?z");
  // UTF-8: a surrogate pair round trips, broken sequences become U+FFFD.
  EXPECT_EQ(ktr::Utf8ToWide("\xF0\xA0\xAE\xB7"), u"\U00020BB7");
  EXPECT_EQ(ktr::WideToUtf8(u"\U00020BB7"), "\xF0\xA0\xAE\xB7");
  EXPECT_EQ(ktr::Utf8ToWide("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(ktr::Utf8ToWide("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(ktr::Utf8ToWide("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(ktr::WideToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

TEST(CodePage, MultiByteToWideCharFollowsTheWin32SizeRules) {
  const char* text = "\x97\x70\x8E\x86";  // "用紙", 4 bytes, 2 characters
  for (UINT page : {CP_ACP, CP_SHIFT_JIS}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(MultiByteToWideChar(page, 0, text, 4, nullptr, 0), 2);
    EXPECT_EQ(MultiByteToWideChar(page, 0, text, -1, nullptr, 0), 3);  // with the terminator
    WCHAR out[3] = {u'x', u'x', u'x'};
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(page, 0, text, -1, out, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(page, 0, text, -1, out, 3), 3);
    EXPECT_EQ(std::u16string(out, 3), std::u16string(u"用紙\0", 3));
  }
  WCHAR out[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "用紙", -1, out, 8), 3);
  EXPECT_EQ(std::u16string(out), u"用紙");

  struct Bad {
    UINT page;
    DWORD flags;
    const char* in;
    int inLength;
    DWORD error;
  };
  for (auto b : std::vector<Bad>{{1252, 0, "a", 1, ERROR_INVALID_PARAMETER},
                                 {CP_ACP, 0, nullptr, 1, ERROR_INVALID_PARAMETER},
                                 {CP_ACP, 0, "a", 0, ERROR_INVALID_PARAMETER},
                                 {CP_ACP, 0, "a", -2, ERROR_INVALID_PARAMETER},
                                 {CP_ACP, MB_ERR_INVALID_CHARS, "a\x80", 2, ERROR_NO_UNICODE_TRANSLATION},
                                 {CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, ERROR_NO_UNICODE_TRANSLATION}}) {
    SCOPED_TRACE(b.page);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(b.page, b.flags, b.in, b.inLength, out, 8), 0);
    EXPECT_EQ(GetLastError(), b.error);
  }
}

TEST(CodePage, WideCharToMultiByteFollowsTheWin32SizeRules) {
  const WCHAR* text = u"用紙A";
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 3, nullptr, 0, nullptr, nullptr), 5);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr), 6);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 8);
  char out[8] = {};
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 5, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  BOOL usedDefault = TRUE;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 6, nullptr, &usedDefault), 6);
  EXPECT_EQ(std::string(out), "\x97\x70\x8E\x86" "A");
  EXPECT_EQ(usedDefault, FALSE);

  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\u00E9", 2, out, 8, "*", &usedDefault), 2);
  EXPECT_EQ(std::string(out, 2), "a*");
  EXPECT_EQ(usedDefault, TRUE);

  // UTF-8 takes no default character.
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 8, nullptr, &usedDefault), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(lstrlenW(u"用紙A"), 3);
  EXPECT_EQ(lstrlenW(nullptr), 0);
}

}  // namespace
