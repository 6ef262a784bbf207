// ktrini: reads and writes ini files through the profile functions.
//
//   ktrini get <file> <section> <key> [default]   prints the value (a missing
//                                                 file, section or key fails
//                                                 unless a default is given)
//   ktrini keys <file> <section>                  prints the section's key names, one a line
//   ktrini sections <file>                        prints the section names, one a line
//   ktrini section <file> <section>               prints the section's key=value lines
//   ktrini set <file> <section> <key>=<value>...  writes each pair in turn
//   ktrini delete <file> <section> [key]          deletes the key, or the whole section
//
// <file> is a path as the shell gives it (relative to the current folder),
// or a Windows path ("C:\KTR\x.ini", "C:\Windows\win.ini") mapped into the
// system root. The system's programs name some files bare ("win.ini"), which
// the profile functions find in the Windows folder; here that folder is
// written out ("C:\Windows\win.ini"), so that a name means what a person
// expects. A file that is not text in one of the encodings the profile
// functions know (code page 932, UTF-16LE or UTF-8 with its byte order mark)
// is refused and left as it is. Arguments and output are UTF-8.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/error_text.h"
#include "platform/base/last_error.h"
#include "platform/base/usage.h"
#include "platform/profile/profile.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsageText[] =
    "usage: ktrini get <file> <section> <key> [default]\n"
    "       ktrini keys <file> <section>\n"
    "       ktrini sections <file>\n"
    "       ktrini section <file> <section>\n"
    "       ktrini set <file> <section> <key>=<value>...\n"
    "       ktrini delete <file> <section> [key]\n"
    "<file>: a path, relative to the current folder (\"site.ini\", \"conf/site.ini\"), or a Windows\n"
    "path mapped into the system root (\"C:\\KTR\\ktrbtnnm.ini\"); the files the system names bare\n"
    "are in its Windows folder: \"C:\\Windows\\<name>\". Files are code page 932 text (new files),\n"
    "UTF-16LE or UTF-8 with a byte order mark; `set` and `delete` refuse any other file.\n"
    "`get`, `keys`, `section` and `sections` fail (exit 1, with a message) when the file, the section\n"
    "or the key is not there; `get` with a default prints the default instead.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments.\n";

// Reads a result, growing the buffer while the functions report it cut.
template <class Call>
std::u16string ReadAll(Call call, DWORD cut) {
  for (DWORD size = 1024;; size *= 4) {
    std::u16string buf(size, u'\0');
    DWORD n = call(buf.data(), size);
    if (n != size - cut || size >= (1u << 26)) {
      buf.resize(n);
      return buf;
    }
  }
}

void PrintList(const std::u16string& list) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(u'\0', pos);
    if (end == std::u16string::npos) end = list.size();
    std::cout << ktr::WideToUtf8(list.substr(pos, end - pos)) << "\n";
    pos = end + 1;
  }
}

constexpr ktr::Usage kUsage("ktrini", kUsageText);

bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The names of a null-separated list.
std::vector<std::u16string> Names(const std::u16string& list) {
  std::vector<std::u16string> out;
  for (std::size_t pos = 0; pos < list.size();) {
    std::size_t end = list.find(u'\0', pos);
    if (end == std::u16string::npos) end = list.size();
    if (end > pos) out.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

int Failed(const char* what) {
  std::cerr << "ktrini: " << what << " failed: error " << ktr::DescribeError(GetLastError()) << "\n";
  return 1;
}

// The file name handed to the profile functions: Windows paths as given,
// any other name made absolute from the current folder.
std::string ProfileName(const std::string& given) {
  const bool drive = given.size() >= 2 && given[1] == ':' &&
                     ((given[0] >= 'A' && given[0] <= 'Z') || (given[0] >= 'a' && given[0] <= 'z'));
  if (drive || given.find('\\') != std::string::npos) return given;
  return fs::absolute(given).lexically_normal().string();
}

// True when the characters are text: no control characters but tab, line
// ends, form feed and the end-of-file mark.
bool IsText(std::u16string_view text) {
  for (char16_t c : text) {
    if (c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == 0x1A) continue;
    if (c < 0x20 || c == 0x7F || c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

bool IsUtf16Text(std::string_view bytes) {
  if (bytes.size() % 2) return false;
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return IsText(text);
}

bool IsMultiByteText(UINT codePage, std::string_view bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > 0x7FFFFFFF) return false;
  const int length = static_cast<int>(bytes.size());
  const int needed = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
  if (needed <= 0) return false;
  std::u16string text(static_cast<std::size_t>(needed), u'\0');
  if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, text.data(), needed) != needed)
    return false;
  return IsText(text);
}

// Why the file may not be written as an ini file; nullopt when it may (also
// when it does not exist yet).
std::optional<std::string> NotAnIniFile(const std::string& name) {
  const fs::path path = ktr::profile::ProfilePath(name);
  std::error_code ec;
  if (path.empty()) return std::nullopt;  // the profile function reports the bad name
  if (!fs::exists(path, ec)) return std::nullopt;
  if (fs::is_directory(path, ec)) return "is a folder";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be read";
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  bool text;
  if (bytes.rfind("\xFF\xFE", 0) == 0) text = IsUtf16Text(std::string_view(bytes).substr(2));
  else if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) text = IsMultiByteText(CP_UTF8, std::string_view(bytes).substr(3));
  else text = IsMultiByteText(CP_SHIFT_JIS, bytes);
  if (text) return std::nullopt;
  return "is not an ini file (not text in code page 932, or in UTF-16LE or UTF-8 with a byte order mark)";
}

// Why a read finds nothing: the file, the section or the key (when given) is
// not there; nullopt when it is.
std::optional<std::string> Missing(const std::string& shown, const std::string& name, const std::u16string& file,
                                   const std::u16string* section, const std::u16string* key) {
  std::error_code ec;
  const fs::path path = ktr::profile::ProfilePath(name);
  if (path.empty() || !fs::exists(path, ec)) return shown + ": no such file";
  if (fs::is_directory(path, ec)) return shown + " is a folder";
  if (!section) return std::nullopt;
  const auto sections =
      Names(ReadAll([&](LPWSTR b, DWORD n) { return GetPrivateProfileSectionNamesW(b, n, file.c_str()); }, 2));
  if (std::none_of(sections.begin(), sections.end(), [&](const std::u16string& s) { return SameName(s, *section); }))
    return shown + " has no section [" + ktr::WideToUtf8(*section) + "]";
  if (!key) return std::nullopt;
  const auto keys = Names(ReadAll(
      [&](LPWSTR b, DWORD n) { return GetPrivateProfileStringW(section->c_str(), nullptr, u"", b, n, file.c_str()); },
      2));
  if (std::none_of(keys.begin(), keys.end(), [&](const std::u16string& k) { return SameName(k, *key); }))
    return shown + " has no key \"" + ktr::WideToUtf8(*key) + "\" in section [" + ktr::WideToUtf8(*section) + "]";
  return std::nullopt;
}

int NotThere(const std::string& why) {
  std::cerr << "ktrini: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  if (argc < 2) return kUsage.Bad("no command given");
  const std::string cmd = argv[1];
  // The arguments each command takes after the file: at least, at most (-1: any number).
  const struct {
    const char* name;
    int least, most;
  } kCommands[] = {{"get", 2, 3}, {"keys", 1, 1}, {"sections", 0, 0}, {"section", 1, 1}, {"set", 2, -1},
                   {"delete", 1, 2}};
  const auto* known = std::find_if(std::begin(kCommands), std::end(kCommands), [&](const auto& c) { return cmd == c.name; });
  if (known == std::end(kCommands)) return kUsage.Bad("unknown command", cmd);
  const int after = argc - 3;
  if (argc < 3 || after < known->least) return kUsage.Bad(cmd + ": missing arguments");
  if (known->most >= 0 && after > known->most) return kUsage.Bad(cmd + ": unexpected argument", argv[3 + known->most]);
  const std::string name = ProfileName(argv[2]);
  const std::u16string file = ktr::Utf8ToWide(name);
  std::vector<std::u16string> args;
  for (int i = 3; i < argc; ++i) args.push_back(ktr::Utf8ToWide(argv[i]));

  if (cmd == "get") {
    // Without a default, a value that is not there is a failure, not an empty value.
    if (args.size() == 2)
      if (const std::optional<std::string> why = Missing(argv[2], name, file, &args[0], &args[1])) return NotThere(*why);
    std::u16string def = args.size() == 3 ? args[2] : u"";
    auto v = ReadAll(
        [&](LPWSTR b, DWORD n) {
          return GetPrivateProfileStringW(args[0].c_str(), args[1].c_str(), def.c_str(), b, n, file.c_str());
        },
        1);
    std::cout << ktr::WideToUtf8(v) << "\n";
    return 0;
  }
  if (cmd == "keys" || cmd == "section") {
    if (const std::optional<std::string> why = Missing(argv[2], name, file, &args[0], nullptr)) return NotThere(*why);
  }
  if (cmd == "sections") {
    if (const std::optional<std::string> why = Missing(argv[2], name, file, nullptr, nullptr)) return NotThere(*why);
  }
  if (cmd == "keys") {
    PrintList(ReadAll(
        [&](LPWSTR b, DWORD n) {
          return GetPrivateProfileStringW(args[0].c_str(), nullptr, u"", b, n, file.c_str());
        },
        2));
    return 0;
  }
  if (cmd == "sections") {
    PrintList(ReadAll([&](LPWSTR b, DWORD n) { return GetPrivateProfileSectionNamesW(b, n, file.c_str()); }, 2));
    return 0;
  }
  if (cmd == "section") {
    PrintList(ReadAll(
        [&](LPWSTR b, DWORD n) { return GetPrivateProfileSectionW(args[0].c_str(), b, n, file.c_str()); }, 2));
    return 0;
  }
  const bool set = cmd == "set";
  if (set) {
    for (std::size_t i = 1; i < args.size(); ++i)
      if (args[i].find(u'=') == std::u16string::npos)
        return kUsage.Bad("set: not <key>=<value>", argv[3 + i]);
  }
  if (const std::optional<std::string> why = NotAnIniFile(name)) {
    std::cerr << "ktrini: " << argv[2] << " " << *why << "; it is left as it is\n";
    return 1;
  }
  if (set) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::size_t eq = args[i].find(u'=');
      const std::u16string key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
      if (!WritePrivateProfileStringW(args[0].c_str(), key.c_str(), value.c_str(), file.c_str()))
        return Failed("writing the file");
    }
    return 0;
  }
  LPCWSTR key = args.size() == 2 ? args[1].c_str() : nullptr;
  if (!WritePrivateProfileStringW(args[0].c_str(), key, nullptr, file.c_str())) return Failed("deleting");
  return 0;
}
