// ktrini: reads and writes ini files through the profile functions.
//
//   ktrini get <file> <section> <key> [default]   prints the value
//   ktrini keys <file> <section>                  prints the section's key names, one a line
//   ktrini sections <file>                        prints the section names, one a line
//   ktrini section <file> <section>               prints the section's key=value lines
//   ktrini set <file> <section> <key>=<value>...  writes each pair in turn
//   ktrini delete <file> <section> [key]          deletes the key, or the whole section
//
// <file> is a POSIX path, a Windows path ("C:\KTR\x.ini") or a bare name (in
// the Windows folder). Arguments and output are UTF-8.
#include <iostream>
#include <string>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/profile/profile.h"

namespace {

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

int Usage() {
  std::cerr << "usage: ktrini get <file> <section> <key> [default]\n"
               "       ktrini keys <file> <section>\n"
               "       ktrini sections <file>\n"
               "       ktrini section <file> <section>\n"
               "       ktrini set <file> <section> <key>=<value>...\n"
               "       ktrini delete <file> <section> [key]\n";
  return 2;
}

int Failed(const char* what) {
  std::cerr << "ktrini: " << what << " failed (error " << GetLastError() << ")\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  const std::u16string file = ktr::Utf8ToWide(argv[2]);
  std::vector<std::u16string> args;
  for (int i = 3; i < argc; ++i) args.push_back(ktr::Utf8ToWide(argv[i]));

  if (cmd == "get" && (args.size() == 2 || args.size() == 3)) {
    std::u16string def = args.size() == 3 ? args[2] : u"";
    auto v = ReadAll(
        [&](LPWSTR b, DWORD n) {
          return GetPrivateProfileStringW(args[0].c_str(), args[1].c_str(), def.c_str(), b, n, file.c_str());
        },
        1);
    std::cout << ktr::WideToUtf8(v) << "\n";
    return 0;
  }
  if (cmd == "keys" && args.size() == 1) {
    PrintList(ReadAll(
        [&](LPWSTR b, DWORD n) {
          return GetPrivateProfileStringW(args[0].c_str(), nullptr, u"", b, n, file.c_str());
        },
        2));
    return 0;
  }
  if (cmd == "sections" && args.empty()) {
    PrintList(ReadAll([&](LPWSTR b, DWORD n) { return GetPrivateProfileSectionNamesW(b, n, file.c_str()); }, 2));
    return 0;
  }
  if (cmd == "section" && args.size() == 1) {
    PrintList(ReadAll(
        [&](LPWSTR b, DWORD n) { return GetPrivateProfileSectionW(args[0].c_str(), b, n, file.c_str()); }, 2));
    return 0;
  }
  if (cmd == "set" && args.size() >= 2) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      std::size_t eq = args[i].find(u'=');
      if (eq == std::u16string::npos) return Usage();
      std::u16string key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
      if (!WritePrivateProfileStringW(args[0].c_str(), key.c_str(), value.c_str(), file.c_str())) return Failed("write");
    }
    return 0;
  }
  if (cmd == "delete" && (args.size() == 1 || args.size() == 2)) {
    LPCWSTR key = args.size() == 2 ? args[1].c_str() : nullptr;
    if (!WritePrivateProfileStringW(args[0].c_str(), key, nullptr, file.c_str())) return Failed("delete");
    return 0;
  }
  return Usage();
}
