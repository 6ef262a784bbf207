#include "fuzz/support/fuzz_root.h"

#include "platform/testing/temp_root.h"

namespace ktr::fuzz {

const std::filesystem::path& Root() {
  static ktr::testing::TempRoot root;
  return root.path();
}

}  // namespace ktr::fuzz
