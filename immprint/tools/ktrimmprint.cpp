// ktrimmprint: prints a file of immediate print records straight to a
// printer through one of the immediate print libraries, loaded by name as an
// application loads it.
//
//   ktrimmprint [--library KTRIMMN2|KTRIMMON] [--job <id>] [--document <name>]
//               [--piece <bytes>] [--wait <seconds>] <printer> <file>
//
// The file is written with ImmWritePort in pieces of --piece bytes (default
// 4096); --wait calls ImmWaitPort once after the data. On a failure the
// program names the call and prints the 16-byte error record in hex; it
// ends with 0 when every call succeeded, 1 otherwise, 2 for a bad command line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "immprint/imm.h"
#include "platform/base/codepage.h"
#include "platform/base/module.h"
#include "platform/base/usage.h"

namespace {

constexpr ktr::Usage kUsage("ktrimmprint",
                            "usage: ktrimmprint [--library KTRIMMN2|KTRIMMON] [--job <id>] [--document <name>]\n"
                            "                   [--piece <bytes>] [--wait <seconds>] <printer> <file>\n");

struct Entries {
  ImmOpenPortFn open = nullptr;
  ImmHandleFn close = nullptr, start = nullptr, end = nullptr;
  ImmWritePortFn write = nullptr;
  ImmWaitPortFn wait = nullptr;
  ImmGetLastErrorFn lastError = nullptr;
};

void PrintError(const Entries& e, HANDLE h, const char* call) {
  unsigned char record[16] = {};
  DWORD length = 0;
  std::fprintf(stderr, "ktrimmprint: %s failed", call);
  if (h != nullptr && e.lastError(h, record, sizeof record, &length) == 1) {
    std::fprintf(stderr, ": error record");
    for (unsigned char b : record) std::fprintf(stderr, " %02x", b);
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  std::string library = "KTRIMMN2", document;
  DWORD job = 0, piece = 4096, wait = 0;
  bool waitGiven = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--library" || a == "--job" || a == "--document" || a == "--piece" || a == "--wait") {
      const char* v = value();
      if (v == nullptr) return kUsage.Bad("missing value", a);
      if (a == "--library") {
        library = v;
      } else if (a == "--document") {
        document = v;
      } else {
        char* endp = nullptr;
        const unsigned long n = std::strtoul(v, &endp, 10);
        if (*v == '\0' || *endp != '\0') return kUsage.Bad("not a number", v);
        if (a == "--job") job = static_cast<DWORD>(n);
        if (a == "--piece") piece = static_cast<DWORD>(n == 0 ? 1 : n);
        if (a == "--wait") {
          wait = static_cast<DWORD>(n);
          waitGiven = true;
        }
      }
    } else if (!a.empty() && a[0] == '-') {
      return kUsage.Bad("unknown argument", a);
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 2) return kUsage.Bad("a printer and a file are needed");
  if (library != "KTRIMMN2" && library != "KTRIMMON") return kUsage.Bad("unknown library", library);

  std::ifstream in(rest[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "ktrimmprint: cannot read %s\n", rest[1].c_str());
    return 1;
  }
  const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  HMODULE module = LoadLibraryA((library + ".dll").c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "ktrimmprint: cannot load %s\n", library.c_str());
    return 1;
  }
  Entries e;
  e.open = reinterpret_cast<ImmOpenPortFn>(GetProcAddress(module, "ImmOpenPort"));
  e.close = reinterpret_cast<ImmHandleFn>(GetProcAddress(module, "ImmClosePort"));
  e.start = reinterpret_cast<ImmHandleFn>(GetProcAddress(module, "ImmStartDocPort"));
  e.end = reinterpret_cast<ImmHandleFn>(GetProcAddress(module, "ImmEndDocPort"));
  e.write = reinterpret_cast<ImmWritePortFn>(GetProcAddress(module, "ImmWritePort"));
  e.wait = reinterpret_cast<ImmWaitPortFn>(GetProcAddress(module, "ImmWaitPort"));
  e.lastError = reinterpret_cast<ImmGetLastErrorFn>(GetProcAddress(module, "ImmGetLastError"));
  if (!e.open || !e.close || !e.start || !e.end || !e.write || !e.wait || !e.lastError) {
    std::fprintf(stderr, "ktrimmprint: %s lacks an entry\n", library.c_str());
    return 1;
  }

  // With a job id the name goes as UTF-16, without one in the ANSI code page.
  const std::u16string wideName = ktr::Utf8ToWide(rest[0]);
  const std::string ansiName = ktr::Utf8ToAnsi(rest[0]);
  const std::u16string docName = ktr::Utf8ToWide(document);
  ImmDocInfo info{static_cast<std::int32_t>(sizeof(ImmDocInfo)), docName.c_str(), nullptr, nullptr, 0};
  HANDLE h = nullptr;
  const void* name = job != 0 ? static_cast<const void*>(wideName.c_str()) : ansiName.c_str();
  if (e.open(&h, name, job, document.empty() ? nullptr : &info) != 1) {
    PrintError(e, nullptr, "ImmOpenPort");
    return 1;
  }
  int status = 0;
  if (e.start(h) != 1) {
    PrintError(e, h, "ImmStartDocPort");
    status = 1;
  }
  for (std::size_t at = 0; status == 0 && at < data.size(); at += piece) {
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(piece, data.size() - at));
    DWORD taken = 0;
    if (e.write(h, data.data() + at, n, &taken) != 1) {
      PrintError(e, h, "ImmWritePort");
      status = 1;
    }
  }
  if (status == 0 && waitGiven && e.wait(h, wait) != 1) {
    PrintError(e, h, "ImmWaitPort");
    status = 1;
  }
  if (e.end(h) != 1 && status == 0) {
    PrintError(e, h, "ImmEndDocPort");
    status = 1;
  }
  e.close(h);
  FreeLibrary(module);
  return status;
}
