// The other process of the recovery-store tests:
//   add <count> <monitor id> [<go>]     counts a port in the entry of 127.9.9.1 <count> times
//   remove <count> <monitor id> [<go>]  counts it out <count> times
//   hold <monitor id> <marker>          holds the entry's mutex, creates <marker> and waits to be killed
// With <go>, the counting starts when that file exists, so that two peers
// started one after the other count at the same time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mon-lib/recovery.h"
#include "mon-lib/tests/port_fixture.h"
#include "platform/base/codepage.h"
#include "platform/testing/helpers.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  ktr::montest::TestPort tp;
  const char16_t* folder = u"C:\\KTR\\REC";
  const char16_t* key = u"127.9.9.1";
  if (mode == "hold") {
    tp.SetMonitorId(ktr::Utf8ToWide(argv[2]));
    ktr::mon::RecoveryEntry entry;
    std::byte detail[16] = {};
    if (!ktr::mon::OpenRecoveryEntry(&tp.port, folder, key, &entry, detail, true)) return 3;
    { std::ofstream(argv[3]) << "held"; }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const int count = std::atoi(argv[2]);
  tp.SetMonitorId(ktr::Utf8ToWide(argv[3]));
  if (argc > 4) {
    const std::filesystem::path go = argv[4];
    if (!ktr::testing::WaitUntil([&] { return std::filesystem::exists(go); })) return 4;
  }
  for (int i = 0; i < count; ++i) {
    std::byte detail[16] = {};
    const bool ok = mode == "add" ? ktr::mon::AddRecoveryPort(&tp.port, folder, key, detail)
                                  : ktr::mon::RemoveRecoveryPort(&tp.port, folder, key, detail);
    if (!ok) {
      std::fprintf(stderr, "%s %d failed\n", mode.c_str(), i);
      return 1;
    }
  }
  return 0;
}
