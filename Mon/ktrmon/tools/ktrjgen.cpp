// ktrjgen: a sample host print data stream for a J port, or what a J
// printer is to receive of it.
//
//   ktrjgen [--pages N] [--blocks]
//
// Writes to standard output a stream of N pages (default 3): a lead record,
// one code-1 data record a page (each starting a new page) and an end
// record. With --blocks it writes instead the blocks the J monitor's parser
// makes of that stream, one after the other: the data a J printer receives
// in the job's "WRT " requests.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "engine/j_parse.h"
#include "platform/base/usage.h"
#include "tests/host_stream.h"
#include "tests/printer_blocks.h"

namespace {

constexpr ktr::Usage kUsage("ktrjgen",
                            "usage: ktrjgen [--pages N] [--blocks]\n"
                            "Writes a sample host print data stream of N pages (default 3, at most 9999) to\n"
                            "standard output; with --blocks, the blocks a J printer receives of it.\n");

ktr::j::test::Bytes SampleStream(int pages) {
  using namespace ktr::j::test;
  Stream s;
  s.Lead();
  for (int p = 1; p <= pages; ++p) {
    std::string text = "page " + std::to_string(p) + " of the sample job\r\n";
    for (int line = 1; line <= 20; ++line) text += "line " + std::to_string(line) + " of page " + std::to_string(p) + "\r\n";
    s.Code1(Text(text), kOnly, 0x02);
  }
  s.End();
  return s.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  int pages = 3;
  bool blocks = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--blocks") {
      blocks = true;
    } else if (arg == "--pages" && i + 1 < argc) {
      const std::string value = argv[++i];
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 9999) return kUsage.Bad("not a page count (1 to 9999)", value);
      pages = static_cast<int>(n);
    } else {
      return kUsage.Bad("unknown argument", arg);
    }
  }
  const ktr::j::test::Bytes stream = SampleStream(pages);
  if (!blocks) {
    std::fwrite(stream.data(), 1, stream.size(), stdout);
    return std::ferror(stdout) ? 1 : 0;
  }
  const std::string sent = ktr::j::test::SentBytes(stream);
  if (sent.empty()) {
    std::cerr << "ktrjgen: the sample stream does not parse\n";
    return 1;
  }
  std::fwrite(sent.data(), 1, sent.size(), stdout);
  return std::ferror(stdout) ? 1 : 0;
}
