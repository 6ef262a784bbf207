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

namespace {
// Made before main: nothing of a target may reach the registry or the files
// of a root before KTR_ROOT points at its own.
[[maybe_unused]] const std::filesystem::path& g_rootAtStart = Root();
}  // namespace

}  // namespace ktr::fuzz
