#include "fuzz/support/fuzz_root.h"

#include <cstdlib>

#include "platform/testing/temp_root.h"

namespace ktr::fuzz {

namespace {

// The root lies in memory where the machine has a memory file system: the
// targets write and sync files for every input.
ktr::testing::TempRoot MakeRoot() {
  std::error_code ec;
  if (!std::getenv("TMPDIR") && std::filesystem::is_directory("/dev/shm", ec)) setenv("TMPDIR", "/dev/shm", 1);
  return ktr::testing::TempRoot();
}

}  // namespace

const std::filesystem::path& Root() {
  static ktr::testing::TempRoot root = MakeRoot();
  return root.path();
}

}  // namespace ktr::fuzz
