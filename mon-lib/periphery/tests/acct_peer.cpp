// A second writer of an accounting log for the rotation tests:
//   ktrperiphery_acct_peer <folder> <writer> <count> <size setting> <go>
// appends <count> records whose user is "w<writer>" and whose document is
// "doc-<writer>-<n>" into the job accounting log of the Windows folder
// <folder>, starting when the file <go> exists so that two writers started
// one after the other write at the same time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mon-lib/periphery/acct.h"
#include "platform/base/codepage.h"
#include "platform/testing/helpers.h"

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::u16string folder = ktr::Utf8ToWide(argv[1]);
  const std::string writer = argv[2];
  const int count = std::atoi(argv[3]);
  const DWORD size = static_cast<DWORD>(std::atoi(argv[4]));
  const std::filesystem::path go = argv[5];
  if (!ktr::testing::WaitUntil([&] { return std::filesystem::exists(go); })) return 4;
  ktr::mon::LibWorkArea work;
  for (int i = 0; i < count; ++i) {
    ktr::mon::StartJobAccounting(work, ktr::Utf8ToWide("w" + writer), u"P", u"C",
                                 ktr::Utf8ToWide("doc-" + writer + "-" + std::to_string(i)));
    work.JobId = static_cast<DWORD>(i + 1);
    DWORD error = 0;
    const int r = ktr::mon::WrtAcctLog(folder, size, work, &error);
    if (r != ktr::mon::AcctLogResult::Written) {
      std::fprintf(stderr, "record %d: %d (%u)\n", i, r, error);
      return 1;
    }
  }
  return 0;
}
