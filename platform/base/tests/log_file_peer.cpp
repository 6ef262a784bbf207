// A second writer of a shared log for the log writer's tests:
//   ktrbase_log_peer <Windows path> <writer> <count> <limit> <go>
// appends <count> records "w<writer>-<n>" (padded to 40 bytes with CR LF)
// with the size limit <limit>, starting when the file <go> exists so that
// two writers started one after the other write at the same time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/base/codepage.h"
#include "platform/base/log_file.h"

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::u16string path = ktr::Utf8ToWide(argv[1]);
  const std::string writer = argv[2];
  const int count = std::atoi(argv[3]);
  ktr::logfile::Rules rules;
  rules.limit = std::strtoull(argv[4], nullptr, 10);
  rules.firstLine = [] { return std::string("FIRST"); };
  const std::filesystem::path go = argv[5];
  for (int waited = 0; !std::filesystem::exists(go); ++waited) {
    if (waited > 60000) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < count; ++i) {
    std::string record = "w" + writer + "-" + std::to_string(i);
    record.resize(38, '.');
    record += "\r\n";
    if (!ktr::logfile::AppendRecord(path, rules, record)) {
      std::fprintf(stderr, "record %d was dropped\n", i);
      return 1;
    }
  }
  return 0;
}
