// Ini files as the system's programs read them through the profile
// functions, in the three encodings a file may have (code page 932, UTF-16LE
// and UTF-8 with their marks): section and key lists, whole sections, values
// and numbers in both the wide and the ANSI form, with large and small
// buffers (the result never passes the buffer and always ends in its NULs);
// then a value written into the file's first key must read back.
//
// Input: one byte choosing the encoding, one byte for the small buffer size,
// then the file's bytes (behind the encoding's mark).
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "platform/base/codepage.h"
#include "platform/profile/profile.h"

namespace {

// Large enough for any list or value of the file (set for each input).
DWORD g_large = 0;
constexpr std::size_t kMostNames = 4;

// A null-separated list: its names.
template <class C>
std::vector<std::basic_string<C>> Names(const std::basic_string<C>& list, DWORD n) {
  std::vector<std::basic_string<C>> out;
  for (std::size_t at = 0; at < n;) {
    const std::size_t end = list.find(C{0}, at);
    if (end == at || end == std::basic_string<C>::npos) break;
    out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A list function's result: within the buffer, every name NUL-ended and the
// list ended by one more NUL (a cut list by two).
template <class C>
void CheckList(const std::basic_string<C>& buf, DWORD size, DWORD n) {
  if (size == 0) return;
  FUZZ_CHECK(n < size && buf[n] == C{0});
  FUZZ_CHECK(n == 0 || buf[n - 1] == C{0} || (n + 1 < size && buf[n + 1] == C{0}));
}

// A string function's result: within the buffer and NUL-ended.
template <class C>
void CheckString(const std::basic_string<C>& buf, DWORD size, DWORD n) {
  if (size == 0) return;
  FUZZ_CHECK(n < size && buf[n] == C{0});
}

std::u16string ListW(const char16_t* app, const char16_t* key, DWORD size, const std::u16string& file) {
  std::u16string buf(size + 1, u'\x7777');
  const DWORD n = GetPrivateProfileStringW(app, key, u"", buf.data(), size, file.c_str());
  CheckList(buf, size, n);
  FUZZ_CHECK(buf[size] == u'\x7777');
  buf.resize(std::min(n + 1, size));
  return buf;
}

std::string ListA(const char* app, const char* key, DWORD size, const std::string& file) {
  std::string buf(size + 1, '\x77');
  const DWORD n = GetPrivateProfileStringA(app, key, "", buf.data(), size, file.c_str());
  CheckList(buf, size, n);
  FUZZ_CHECK(buf[size] == '\x77');
  buf.resize(std::min(n + 1, size));
  return buf;
}

void ReadSection(const std::u16string& section, DWORD small, const std::string& fileA, const std::u16string& fileW) {
  for (DWORD size : {g_large, small}) {
    std::u16string lines(size + 1, u'\x7777');
    const DWORD n = GetPrivateProfileSectionW(section.c_str(), lines.data(), size, fileW.c_str());
    CheckList(lines, size, n);
    FUZZ_CHECK(lines[size] == u'\x7777');
  }
  const std::string sectionA = ktr::WideToAnsi(section);
  std::string linesA(g_large, '\0');
  const DWORD na = GetPrivateProfileSectionA(sectionA.c_str(), linesA.data(), g_large, fileA.c_str());
  CheckList(linesA, g_large, na);

  const std::u16string keys = ListW(section.c_str(), nullptr, g_large, fileW);
  ListW(section.c_str(), nullptr, small, fileW);
  ListA(sectionA.c_str(), nullptr, g_large, fileA);
  const auto names = Names(keys, static_cast<DWORD>(keys.size()));
  for (std::size_t i = 0; i < names.size() && i < kMostNames; ++i) {
    const std::u16string& key = names[i];
    for (DWORD size : {g_large, small}) {
      std::u16string value(size + 1, u'\x7777');
      CheckString(value, size,
                  GetPrivateProfileStringW(section.c_str(), key.c_str(), u"def", value.data(), size, fileW.c_str()));
      FUZZ_CHECK(value[size] == u'\x7777');
      std::string valueA(size + 1, '\x77');
      const std::string keyA = ktr::WideToAnsi(key);
      CheckString(valueA, size, GetPrivateProfileStringA(sectionA.c_str(), keyA.c_str(), "def", valueA.data(), size,
                                                         fileA.c_str()));
      FUZZ_CHECK(valueA[size] == '\x77');
    }
    GetPrivateProfileIntW(section.c_str(), key.c_str(), -1, fileW.c_str());
    GetPrivateProfileIntA(sectionA.c_str(), ktr::WideToAnsi(key).c_str(), -1, fileA.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = [] {
    std::filesystem::create_directories(ktr::fuzz::Root() / "ini");
    return ktr::fuzz::Root() / "ini" / "fuzz.ini";
  }();
  static const std::string fileA = file.string();
  static const std::u16string fileW = ktr::Utf8ToWide(fileA);

  ktr::fuzz::Input in(data, size);
  const std::uint8_t encoding = in.U8() % 3;
  const DWORD small = in.U8() % 24;
  const auto text = in.Rest();
  g_large = static_cast<DWORD>(text.size()) + 16;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (encoding == 1) out.write("\xFF\xFE", 2);
    if (encoding == 2) out.write("\xEF\xBB\xBF", 3);
    out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
  }

  const std::u16string sections = ListW(nullptr, nullptr, g_large, fileW);
  ListW(nullptr, nullptr, small, fileW);
  {
    std::u16string names(small + 1, u'\x7777');
    const DWORD n = GetPrivateProfileSectionNamesW(names.data(), small, fileW.c_str());
    CheckList(names, small, n);
    FUZZ_CHECK(names[small] == u'\x7777');
    std::string namesA(g_large, '\0');
    CheckList(namesA, g_large, GetPrivateProfileSectionNamesA(namesA.data(), g_large, fileA.c_str()));
  }
  ListA(nullptr, nullptr, g_large, fileA);
  ListA(nullptr, nullptr, small, fileA);
  const auto sectionNames = Names(sections, static_cast<DWORD>(sections.size()));
  for (std::size_t i = 0; i < sectionNames.size() && i < kMostNames; ++i) ReadSection(sectionNames[i], small, fileA, fileW);

  // A value written into the file's first key is read back.
  if (!sectionNames.empty()) {
    const std::u16string& section = sectionNames[0];
    const std::u16string keys = ListW(section.c_str(), nullptr, g_large, fileW);
    const auto keyNames = Names(keys, static_cast<DWORD>(keys.size()));
    const std::u16string key = keyNames.empty() ? u"FuzzKey" : keyNames[0];
    if (WritePrivateProfileStringW(section.c_str(), key.c_str(), u"written 1", fileW.c_str())) {
      std::u16string value(64, u'\0');
      const DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), u"", value.data(), 64, fileW.c_str());
      FUZZ_CHECK(value.substr(0, n) == u"written 1");
    }
  }
  return 0;
}
